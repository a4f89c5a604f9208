#pragma once

// Shared set-up of the kernel tests: a fresh Runtime with the kernel started
// over it, and fake guest threads made of host functions. A fake thread is a
// script: a host function registered at each guest pc it passes through, which
// does its work and moves pc on. A guest call to an import is a step that sets
// ra to the next step and pc to a bound stub, so the real import-stub
// trampoline runs the test's handler.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/hle_registry.h"
#include "core/runtime.h"
#include "kernel/threads/kernel.h"

namespace tandril::test {

inline constexpr u32 kImageEnd = 0x08900000;
inline constexpr u32 kMainGp = 0x08890000;
inline constexpr u32 kRamSize = 0x02000000;
inline constexpr u32 kRamEnd = 0x08000000 + kRamSize;

using Step = std::function<void(AllegrexContext&)>;

inline std::map<u32, Step>& steps() {
  static std::map<u32, Step> table;
  return table;
}

inline void run_step(Runtime*, AllegrexContext* ctx) {
  auto it = steps().find(ctx->pc);
  ASSERT_NE(it, steps().end());
  it->second(*ctx);
}

// What the fake threads did, in order.
inline std::vector<std::string>& events() {
  static std::vector<std::string> list;
  return list;
}

class KernelTest : public ::testing::Test {
 protected:
  // The program's process-wide state is reset before every case (the test
  // programs' main); the fakes' own tables are cleared here. Unpaced and
  // deterministic unless a test sets its own switches first.
  void SetUp() override {
    setenv("FARROW_NO_RENDER", "1", 0);
    setenv("FARROW_NO_BUSY_CLOCK", "1", 0);
    steps().clear();
    events().clear();
    runtime = std::make_unique<Runtime>(kRamSize);
    kernel().start(*runtime, kMainGp, kImageEnd);
  }

  Kernel& kernel() { return Kernel::instance(); }
  AllegrexContext& ctx() { return runtime->context(); }
  GuestMemory& memory() { return runtime->memory(); }

  // A step at pc.
  void on(u32 pc, Step step) {
    steps()[pc] = std::move(step);
    runtime->register_function(pc, run_step, "test_step");
  }
  // A step that records text and goes on to next.
  void note(u32 pc, std::string text, u32 next) {
    on(pc, [text, next](AllegrexContext& c) {
      events().push_back(text);
      c.pc = next;
    });
  }
  // Binds an import stub to a handler; the NID is the stub address.
  void bind(u32 stub, HleHandler handler) {
    runtime->register_hle_handler("Test", stub, std::move(handler));
    runtime->bind_import_stub(stub, "Test", stub);
  }
  // A step that calls the import at stub and continues at next.
  void call(u32 pc, u32 stub, u32 next) {
    on(pc, [stub, next](AllegrexContext& c) {
      c.gpr[reg::ra] = next;
      c.pc = stub;
    });
  }
  // Makes "module_start" the running thread at entry without running it.
  void start_main(u32 entry) { kernel().start_module(ctx(), entry); }
  // Creates and starts a thread; answers its uid.
  i32 spawn(const std::string& name, u32 entry, u32 priority) {
    const u32 uid = kernel().create_thread(name, entry, priority, 0x1000, 0, kMainGp);
    EXPECT_GT(static_cast<i32>(uid), 0);
    EXPECT_EQ(kernel().start_thread(ctx(), static_cast<i32>(uid), 0, 0), 0u);
    return static_cast<i32>(uid);
  }
  // Runs from the live pc for at most n dispatches.
  void run(u64 n) { runtime->run(ctx().pc, n); }

  std::unique_ptr<Runtime> runtime;
};

}  // namespace tandril::test
