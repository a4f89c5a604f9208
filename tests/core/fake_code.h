#pragma once

// Stand-ins for recompiled code in tests: host functions registered as
// recompiled functions whose bodies are std::function objects looked up by the
// dispatch pc. A body sets registers, calls HLE handlers and moves pc as real
// recompiled code would.

#include <functional>
#include <string>
#include <unordered_map>

#include "core/dispatcher.h"
#include "core/runtime.h"

namespace tandril::testing {

using FakeBody = std::function<void(Runtime&, AllegrexContext&)>;

// Bodies by the exact pc they were registered at.
inline std::unordered_map<u32, FakeBody>& fake_bodies() {
  static std::unordered_map<u32, FakeBody> bodies;
  return bodies;
}

// The one RecompiledFunction behind every fake: runs the body for the pc the
// dispatch entered at.
inline void fake_function(Runtime* runtime, AllegrexContext* context) {
  const auto it = fake_bodies().find(context->pc);
  if (it == fake_bodies().end()) {
    runtime->stop("fake_function: no body at this pc");
    return;
  }
  const FakeBody body = it->second;  // a body may register further fakes
  body(*runtime, *context);
}

inline void register_fake(Runtime& runtime, u32 pc, FakeBody body, std::string name = "fake") {
  fake_bodies()[pc] = std::move(body);
  runtime.register_function(pc, fake_function, std::move(name));
}

// A body that moves pc to next.
inline FakeBody jump_to(u32 next) {
  return [next](Runtime&, AllegrexContext& context) { context.pc = next; };
}

// Puts the process-wide state of the execution core back to its start values
// (hooks, current thread, fake bodies) so test cases in one process do not see
// each other.
inline void reset_execution_core() {
  set_miss_handler(nullptr);
  set_periodic_hook(nullptr, 0);
  set_unsupported_instruction_handler(nullptr);
  set_current_guest_thread(-1, "");
  dispatch_state().post_hle_hook = nullptr;
  fake_bodies().clear();
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_.c_str()); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
};

}  // namespace tandril::testing
