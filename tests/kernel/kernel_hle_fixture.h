#pragma once

// Set-up of the tests of the thread, time, callback, timer and kernel-library
// handlers: the services fixture with the kernel families registered, and
// fake-thread steps that call those handlers through real import stubs.

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "kernel/io/io.h"
#include "kernel/memory/memory.h"
#include "kernel/sync/sync.h"
#include "kernel/system/system.h"
#include "kernel/threads/threads.h"
#include "services_fixture.h"

namespace tandril::test {

inline constexpr u32 kStubBase = 0x08A80000;

class KernelHleTest : public ServicesTest {
 protected:
  void SetUp() override {
    setenv("FARROW_STARVATION_INTERVAL", "0", 1);
    ServicesTest::SetUp();
    register_kernel(*registrar);
  }

  // The import stub bound to module::name, bound on first use.
  u32 stub(const std::string& module, const std::string& name) {
    auto [it, added] = stubs_.try_emplace({module, name}, kStubBase + 16 * static_cast<u32>(stubs_.size()));
    if (added) bind_import(it->second, module, name);
    return it->second;
  }

  // A step at pc that loads args into a0, a1, ... and calls module::name,
  // which returns to next.
  void call_at(u32 pc, const std::string& module, const std::string& name, std::vector<u32> args, u32 next) {
    const u32 target = stub(module, name);
    on(pc, [target, args, next](AllegrexContext& c) {
      unsigned r = reg::a0;
      for (const u32 value : args) c.gpr[r++] = value;
      c.gpr[reg::ra] = next;
      c.pc = target;
    });
  }
  // The same under ThreadManForUser.
  void thread_call(u32 pc, const std::string& name, std::vector<u32> args, u32 next) {
    call_at(pc, "ThreadManForUser", name, std::move(args), next);
  }

  // A step that records "<label>=<v0 in hex>" and continues at next.
  void record_v0(u32 pc, const std::string& label, u32 next) {
    on(pc, [label, next](AllegrexContext& c) {
      events().push_back(label + "=" + velmora::hex_u32(c.gpr[reg::v0]));
      c.pc = next;
    });
  }
  // A step that records text with the clock and stops the run.
  void stop_at(u32 pc, const std::string& label) {
    on(pc, [this, label](AllegrexContext&) {
      events().push_back(label + " clock=" + std::to_string(kernel().clock));
      runtime->stop("test done");
    });
  }

  // v0 of a direct call, written as hex for readable failures.
  std::string hex(u32 value) { return velmora::hex_u32(value); }

 private:
  std::map<std::pair<std::string, std::string>, u32> stubs_;
};

}  // namespace tandril::test
