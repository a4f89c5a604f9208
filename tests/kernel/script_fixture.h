#pragma once

// Shared set-up of the kernel object tests that run scripts: families
// registered over a fresh kernel, direct calls of their handlers on the live
// registers (the main thread's, before the run starts), and fake threads that
// run a script of import calls (arguments a0-a3, t0, t1) and record every
// result.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.h"
#include "core/nid_names.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/threads/threads.h"
#include "kernel_fixture.h"

namespace tandril::test {

inline constexpr u32 kMainScript = 0x08A00000;
inline constexpr u32 kScriptA = 0x08A10000;
inline constexpr u32 kScriptB = 0x08A20000;
inline constexpr u32 kScriptC = 0x08A30000;
inline constexpr u32 kFirstStub = 0x08A80000;
inline constexpr u32 kDelayStub = 0x08A8F000;   // a0 microseconds
inline constexpr u32 kData = 0x08870000;        // scratch guest memory below user memory
inline constexpr u32 kObjectName = 0x0886FF00;  // "object", a name for objects the tests create

// One call of a script: the function (by name, or "delay"), its arguments
// (a0-a3, t0, t1), and the label under which "label=<v0>" is recorded (none
// when empty). observe, when set, adds a line of its own after the call.
struct Op {
  std::string function;
  std::vector<u32> args = {};
  std::string label = {};
  std::function<std::string()> observe = {};
};

inline std::string hex(u32 value) { return velmora::hex_u32(value); }

class ScriptTest : public KernelTest {
 protected:
  // A fresh kernel with the families register_families registers, the delay
  // stub, and the main thread running an empty script.
  void start_scripts(const std::function<void(HleRegistrar&)>& register_families) {
    setenv("FARROW_STARVATION_INTERVAL", "0", 1);
    KernelTest::SetUp();
    events().clear();
    for (u32 i = 0; i < 7; ++i) memory().store8(kObjectName + i, static_cast<u8>("object"[i]));
    add_generated_nid_rows(runtime->nid_names());
    registrar = std::make_unique<HleRegistrar>(*runtime);
    register_families(*registrar);
    bind(kDelayStub, [](Runtime&, AllegrexContext& c) { Kernel::instance().delay(c, c.gpr[reg::a0], 0); });
    start_main(kMainScript);
    main_thread = kernel().current_uid;
    script(kMainScript, {});
  }

  static const char* module_of(const std::string& function) {
    return function.find("LwMutex") != std::string::npos && function.find("Create") == std::string::npos &&
                   function.find("Delete") == std::string::npos
               ? "Kernel_Library"
               : "ThreadManForUser";
  }

  static u32 nid_of(const std::string& function) {
    const std::string module = module_of(function);
    for (const NidListRow& row : generated_nid_rows()) {
      if (row.module == module && row.name == function) return row.nid;
    }
    ADD_FAILURE() << "no NID for " << function;
    return 0;
  }

  // The handler as registered.
  HleHandler handler(const std::string& function) {
    HleHandler h = registrar->find(module_of(function), nid_of(function));
    EXPECT_TRUE(h) << function << " is not registered";
    return h;
  }

  // Calls the handler at once on the live registers (the main thread's, before
  // the run starts) and answers v0.
  u32 call(const std::string& function, std::vector<u32> args = {}) {
    load(ctx(), args);
    handler(function)(*runtime, ctx());
    return ctx().gpr[reg::v0];
  }

  // The import stub of function, bound on first use.
  u32 stub(const std::string& function) {
    if (function == "delay") return kDelayStub;
    auto it = stubs_.find(function);
    if (it != stubs_.end()) return it->second;
    const u32 address = kFirstStub + 8 * static_cast<u32>(stubs_.size());
    EXPECT_TRUE(runtime->bind_import_stub(address, module_of(function), nid_of(function)));
    stubs_[function] = address;
    return address;
  }

  // A fake thread's code at base: the calls in order, then thread exit.
  void script(u32 base, const std::vector<Op>& ops) {
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const u32 pc = base + 16 * static_cast<u32>(i);
      const u32 target = stub(ops[i].function);
      const std::vector<u32> args = ops[i].args;
      on(pc, [target, args, pc](AllegrexContext& c) {
        load(c, args);
        c.gpr[reg::ra] = pc + 4;
        c.pc = target;
      });
      const std::string label = ops[i].label;
      const auto observe = ops[i].observe;
      on(pc + 4, [label, observe, pc](AllegrexContext& c) {
        if (!label.empty()) events().push_back(label + "=" + hex(c.gpr[reg::v0]));
        if (observe) events().push_back(observe());
        c.pc = pc + 16;
      });
    }
    on(base + 16 * static_cast<u32>(ops.size()), [](AllegrexContext& c) {
      c.gpr[reg::v0] = 0;
      c.gpr[reg::ra] = c.pc;
      c.pc = kThreadExitAddress;
    });
  }

  // Runs until every thread has ended or waits for good. Threads more urgent
  // than the main thread start first, as if the main thread had started them
  // through the kernel.
  void run_all() {
    ThreadRecord* best = kernel().pick_ready();
    ThreadRecord* current = kernel().current_thread();
    if (best != nullptr && current != nullptr && best->priority < current->priority) {
      kernel().save_current(ctx(), kThreadReady);
      kernel().switch_to(ctx(), *best);
    }
    run(10000);
  }

  static void load(AllegrexContext& c, const std::vector<u32>& args) {
    static constexpr int kArgs[] = {reg::a0, reg::a1, reg::a2, reg::a3, reg::t0, reg::t1};
    for (std::size_t i = 0; i < std::size(kArgs); ++i) c.gpr[kArgs[i]] = i < args.size() ? args[i] : 0;
  }

  // An observation: "<name>=<decimal word at address>".
  std::function<std::string()> word(const std::string& name, u32 address) {
    return [this, name, address] { return name + "=" + std::to_string(memory().read32(address)); };
  }

  std::unique_ptr<HleRegistrar> registrar;
  i32 main_thread = 0;  // uid of "module_start"

 private:
  std::map<std::string, u32> stubs_;
};

}  // namespace tandril::test
