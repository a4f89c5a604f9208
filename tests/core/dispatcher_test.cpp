/*
 * Exercises the loop behind Runtime::run, which looks up host code for the guest pc, calls it and
 * goes round again until a body stops the runtime, the dispatch limit is used up or an exception
 * escapes. Other tests call chain_dispatch and chain_dispatch_page directly, the way one unit
 * enters another without going back to that loop. Bodies are small lambdas registered at guest
 * addresses, and results are read from the stop message, the counters or captured stderr.
 * Handlers, hooks and the current guest thread are set without naming a Runtime, so the fixture
 * resets that shared state around each test.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/error.h"
#include "core/dispatcher.h"
#include "core/interpreter_options.h"
#include "core/runtime.h"
#include "tests/core/fake_code.h"

namespace tandril {
namespace {

using testing::jump_to;
using testing::register_fake;
using testing::ScopedEnv;

constexpr u32 kDispatcher32MiB = 0x02000000;

class Dispatcher : public ::testing::Test {
 protected:
  // Several tests install hooks that capture locals by reference, so a hook must not be called
  // once its test body has returned.
  void SetUp() override { testing::reset_execution_core(); }
  void TearDown() override { testing::reset_execution_core(); }
  // Built with the fixture, before SetUp and the test body. A ScopedEnv inside a test comes too
  // late for this object's constructor, so tests that need the variable set by then build a second
  // Runtime.
  Runtime runtime{kDispatcher32MiB};
};

// A body that stops the run with a message.
testing::FakeBody stop_with(std::string message) {
  // The message is captured by value because the body runs long after stop_with has returned.
  return [message](Runtime& rt, AllegrexContext&) { rt.stop(message); };
}

TEST_F(Dispatcher, ZeroLimitReturnsAtOnce) {
  runtime.stop("old");
  int calls = 0;
  register_fake(runtime, 0x08804000, [&](Runtime&, AllegrexContext& c) { ++calls, c.pc += 4; });
  // Even with nothing to dispatch, run clears the old stop and moves pc to the start address. It
  // leaves no limit message in this case.
  runtime.run(0x08804000, 0);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(runtime.stopped());
  EXPECT_EQ(runtime.stop_message(), "");
  EXPECT_EQ(runtime.context().pc, 0x08804000u);
}

TEST_F(Dispatcher, RunsUntilAFunctionStops) {
  std::string order;
  register_fake(runtime, 0x08804000, [&](Runtime&, AllegrexContext& c) { order += "a", c.pc = 0x08804100; });
  register_fake(runtime, 0x08804100, [&](Runtime&, AllegrexContext& c) { order += "b", c.pc = 0x00010000; });
  // This body leaves pc on itself, so the stop alone ends the run, well before the limit of 100.
  register_fake(runtime, 0x00010000, [&](Runtime& rt, AllegrexContext&) { order += "c", rt.stop("done"); });
  runtime.run(0x08804000, 100);
  EXPECT_EQ(order, "abc");
  EXPECT_EQ(runtime.stop_message(), "done");
  EXPECT_EQ(last_dispatch_pc(), 0x00010000u);
}

TEST_F(Dispatcher, DispatchLimit) {
  int calls = 0;
  register_fake(runtime, 0x08804000, [&](Runtime&, AllegrexContext&) { ++calls; });  // leaves pc alone
  // By default an unchanged pc is no error: the same body is entered again until the five
  // dispatches are used up, and the message names the pc that would come next.
  runtime.run(0x08804000, 5);
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(runtime.stop_message(), "Dispatch limit reached at 0x08804000");
}

TEST_F(Dispatcher, StrictPcProgress) {
  ScopedEnv strict("TANDRIL_STRICT_PC_PROGRESS", "");
  // The first body changes pc and passes the check. The second returns with pc still at its own
  // entry and stops the run on its first call, not at the limit.
  register_fake(runtime, 0x08804000, jump_to(0x08804010), "moves_on");
  register_fake(
      runtime, 0x08804010, [](Runtime&, AllegrexContext&) {}, "spin_func");
  runtime.run(0x08804000, 100);
  EXPECT_EQ(runtime.stop_message(), "Recompiled function returned without changing PC: spin_func at 0x08804010");
}

TEST_F(Dispatcher, MissingCodeWithInterpreterOff) {
  ScopedEnv off("TANDRIL_NO_INTERPRETER", "");
  int misses = 0;
  // After a true result the lookup is tried again. It fails here, and the count of 1 shows that
  // the handler is not asked a second time for the same miss, which could otherwise loop without
  // end.
  set_miss_handler([&](Runtime*, AllegrexContext*, u32 pc) {
    EXPECT_EQ(pc, 0x08900000u);
    ++misses;
    return true;  // claims code may exist now, but registers nothing
  });
  register_fake(runtime, 0x08804000, jump_to(0x08900000));
  runtime.run(0x08804000, 100);
  EXPECT_EQ(misses, 1);
  EXPECT_EQ(runtime.stop_message(), "No recompiled function registered at 0x08900000");
}

TEST_F(Dispatcher, MissHandlerMayRegisterCode) {
  // The handler registers a body at the very pc that missed, so the repeated lookup finds it and
  // the run goes on there.
  set_miss_handler([](Runtime* rt, AllegrexContext*, u32 pc) {
    register_fake(*rt, pc, stop_with("overlay ran"));
    return true;
  });
  runtime.run(0x08A00000, 10);
  EXPECT_EQ(runtime.stop_message(), "overlay ran");
}

TEST_F(Dispatcher, PageUnitComesFirst) {
  // Static because the entry lambdas below capture nothing. It is set to zero on each run since a
  // static outlives the test when tests are repeated in one process.
  static int unit_calls = 0;
  unit_calls = 0;
  host_register_page_unit(
      &runtime, 0, 0x08804000, 0x4000,
      [](Runtime* rt, AllegrexContext*) {
        ++unit_calls;
        rt->stop("unit");
      },
      [](Runtime*, AllegrexContext*, u32, void*) {});
  // The same address now has both a page unit and a table entry; the stop message tells which of
  // the two was entered.
  register_fake(runtime, 0x08804000, stop_with("address table"), "recomp_unit_08804000");
  runtime.run(0x08804000, 10);
  EXPECT_EQ(unit_calls, 1);
  EXPECT_EQ(runtime.stop_message(), "unit");
}

// The wrapper must name the body that threw, not the one that jumped to it, so "caller" does not
// appear in the expected text.
TEST_F(Dispatcher, ErrorsAreWrappedWithContextAndRegisters) {
  register_fake(runtime, 0x08804000, jump_to(0x08900000), "caller");
  register_fake(
      runtime, 0x08900000,
      [](Runtime&, AllegrexContext& c) {
        // Each register gets a different value, so a swapped pair would show in the text. They are
        // set inside the body to prove that the state at the throw is reported, not the state at
        // entry.
        c.gpr[reg::a0] = 1;
        c.gpr[reg::a1] = 2;
        c.gpr[reg::a2] = 3;
        c.gpr[reg::a3] = 4;
        c.gpr[reg::sp] = 0x09FFFF00;
        c.gpr[reg::ra] = 0x08804008;
        c.pc = 0x08900010;
        throw Error("boom");
      },
      "recomp_func_08900000");
  try {
    runtime.run(0x08804000, 100);
    FAIL() << "no error";
  } catch (const Error& error) {
    const std::string zero = "=0x00000000";
    // The thrown message comes first, then name, entry and current pc. Entry and pc differ by 0x10
    // here, which keeps the two fields apart.
    EXPECT_EQ(std::string(error.what()),
              "boom while executing recomp_func_08900000 dispatch=0x08900000 guest_pc=0x08900010 (a0=0x00000001, "
              "a1=0x00000002, a2=0x00000003, a3=0x00000004, sp=0x09FFFF00, ra=0x08804008)"
              "\n  gpr:"
              "\n    zero=0x00000000 at=0x00000000 v0=0x00000000 v1=0x00000000 a0=0x00000001 a1=0x00000002 "
              "a2=0x00000003 a3=0x00000004"
              "\n    t0=0x00000000 t1=0x00000000 t2=0x00000000 t3=0x00000000 t4=0x00000000 t5=0x00000000 "
              "t6=0x00000000 t7=0x00000000"
              "\n    s0=0x00000000 s1=0x00000000 s2=0x00000000 s3=0x00000000 s4=0x00000000 s5=0x00000000 "
              "s6=0x00000000 s7=0x00000000"
              "\n    t8=0x00000000 t9=0x00000000 k0=0x00000000 k1=0x00000000 gp=0x00000000 sp=0x09FFFF00 "
              "fp=0x00000000 ra=0x08804008"
              "\n  (r2/r4-r7/r29/r31 may be stale: hot-register cache not flushed on unwind)");
  }
}

// Only Error gains the dispatch context. Another exception type has to reach the caller with its
// type and text intact.
TEST_F(Dispatcher, OtherExceptionsPassUnchanged) {
  register_fake(runtime, 0x08804000, [](Runtime&, AllegrexContext&) { throw std::logic_error("plain"); });
  try {
    runtime.run(0x08804000, 10);
    FAIL() << "no exception";
  } catch (const Error&) {
    FAIL() << "wrapped";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "plain");
  }
}

TEST_F(Dispatcher, RunClearsAnEarlierStop) {
  runtime.stop("earlier");
  register_fake(runtime, 0x08804000, stop_with("now"));
  runtime.run(0x08804000, 10);
  EXPECT_EQ(runtime.stop_message(), "now");
}

TEST_F(Dispatcher, ProgressLine) {
  ScopedEnv every("TANDRIL_PROGRESS_EVERY", "0x2");
  register_fake(runtime, 0x08804000, [](Runtime&, AllegrexContext& c) { c.pc = 0x08804004; });
  register_fake(runtime, 0x08804004, [](Runtime&, AllegrexContext& c) { c.pc = 0x08804000; });
  ::testing::internal::CaptureStderr();
  // The bodies swap pc between two addresses, so after two and after four dispatches it is back at
  // 0x08804000. The fifth completes no further pair and prints nothing.
  runtime.run(0x08804000, 5);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[progress] dispatch=2 pc=0x08804000\n[progress] dispatch=4 pc=0x08804000\n");
}

TEST_F(Dispatcher, DispatchCountLine) {
  ScopedEnv report("TANDRIL_REPORT_DISPATCH_COUNT", "");
  // Created after the variable is set, unlike the fixture's runtime. No body chains, so the total
  // equals the three dispatches made by the loop.
  Runtime counting(kDispatcher32MiB);
  register_fake(counting, 0x08804000, [](Runtime&, AllegrexContext&) {});
  ::testing::internal::CaptureStderr();
  counting.run(0x08804000, 3);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[dispatch-count] executed=3 chained=0 total=3 pc=0x08804000\n");
}

TEST_F(Dispatcher, PeriodicHookInTheLoop) {
  std::vector<u64> remainders;
  // With an interval of 3, ten dispatches fire the hook after the 3rd, 6th and 9th, each time with
  // nothing left over. The 10th leaves the counter at 1.
  set_periodic_hook([&](Runtime*, AllegrexContext*, u64 remainder) { remainders.push_back(remainder); }, 3);
  EXPECT_EQ(dispatch_state().periodic_interval, 3u);
  register_fake(runtime, 0x08804000, [](Runtime&, AllegrexContext&) {});
  runtime.run(0x08804000, 10);
  EXPECT_EQ(remainders, (std::vector<u64>{0, 0, 0}));
  EXPECT_EQ(runtime.periodic_counter(), 1u);
}

TEST_F(Dispatcher, PeriodicCounterKeepsItsRemainder) {
  u64 seen = 99;
  set_periodic_hook([&](Runtime*, AllegrexContext*, u64 remainder) { seen = remainder; }, 20000);
  // The counter may overshoot the interval: 20003 - 20000 leaves 3, which is passed to the hook
  // and kept as the start of the next interval.
  runtime.set_periodic_counter(20003);
  EXPECT_TRUE(run_periodic_hook(&runtime, &runtime.context()));
  EXPECT_EQ(seen, 3u);
  EXPECT_EQ(runtime.periodic_counter(), 3u);
  // Changing the uid makes run_periodic_hook return false, which tells its caller that another
  // guest thread is now current.
  set_periodic_hook(
      [](Runtime*, AllegrexContext*, u64) { set_current_guest_thread(current_guest_thread_uid() + 1, "t"); }, 20000);
  EXPECT_FALSE(run_periodic_hook(&runtime, &runtime.context()));
  EXPECT_EQ(runtime.periodic_counter(), 0u);
  // An interval of 0 turns the hook off. Since seen is cleared afterwards, a call would show up as
  // 1234, yet the result is still true because no thread changed.
  set_periodic_hook([&](Runtime*, AllegrexContext*, u64) { seen = 1234; }, 0);
  EXPECT_EQ(dispatch_state().periodic_interval, 0u);
  seen = 0;
  EXPECT_TRUE(run_periodic_hook(&runtime, &runtime.context()));
  EXPECT_EQ(seen, 0u);
}

TEST_F(Dispatcher, ChainingEntersOnlyUnitEntries) {
  int unit_runs = 0;
  register_fake(
      runtime, 0x08804000, [&](Runtime&, AllegrexContext& c) { ++unit_runs, c.pc = 0x08804100; },
      "recomp_unit_08804000");
  // Registered, but not under a unit name. chain_dispatch must refuse it and leave pc there for
  // the caller.
  register_fake(
      runtime, 0x08804100, [](Runtime&, AllegrexContext&) { FAIL() << "not a unit"; }, "sceIo::0x00000000");
  AllegrexContext& c = runtime.context();
  c.pc = 0x08804000;
  EXPECT_TRUE(chain_dispatch(&runtime, &c, nullptr));
  EXPECT_EQ(unit_runs, 1);
  EXPECT_EQ(c.pc, 0x08804100u);
  EXPECT_FALSE(chain_dispatch(&runtime, &c, nullptr));
  c.pc = 0x08A00000;  // outside the dense tables
  EXPECT_FALSE(chain_dispatch(&runtime, &c, nullptr));
  // Without its top bit this is 0x08804000, so the lookup has to reduce the address before it
  // searches.
  c.pc = 0x88804000;  // another view of the unit
  EXPECT_TRUE(chain_dispatch(&runtime, &c, nullptr));
  EXPECT_EQ(runtime.chain_depth(), 0u);
}

TEST_F(Dispatcher, ChainDepthLimit) {
  int runs = 0;
  u32 deepest = 0;
  // The body chains into itself. The loop enters it at depth 0 and chaining adds depths 1 to 48,
  // which makes 49 runs; the next attempt is refused and the body stops the runtime.
  register_fake(
      runtime, 0x08804000,
      [&](Runtime& rt, AllegrexContext& c) {
        ++runs;
        deepest = std::max(deepest, rt.chain_depth());
        c.pc = 0x08804000;
        if (!chain_dispatch(&rt, &c, nullptr)) rt.stop("unwound");
      },
      "recomp_unit_08804000");
  // One loop dispatch is enough, since the other 48 runs happen inside it.
  runtime.run(0x08804000, 1);
  EXPECT_EQ(runs, 49);
  EXPECT_EQ(deepest, 48u);
  EXPECT_EQ(runtime.chain_depth(), 0u);
}

TEST_F(Dispatcher, ChainLimitZeroRefusesAtOnce) {
  ScopedEnv off("TANDRIL_NO_CHAIN", "");
  Runtime no_chain(kDispatcher32MiB);
  register_fake(
      no_chain, 0x08804000, [](Runtime&, AllegrexContext&) { FAIL(); }, "recomp_unit_08804000");
  // pc names a registered unit, so the refusal comes from the switch and not from a failed lookup.
  no_chain.context().pc = 0x08804000;
  EXPECT_FALSE(chain_dispatch(&no_chain, &no_chain.context(), nullptr));
  EXPECT_FALSE(chain_dispatch_page(&no_chain, &no_chain.context(), 0, nullptr));
}

// The depth has to be put back while the exception unwinds. Otherwise every error thrown in a
// chain would use up one of the 48 levels for good.
TEST_F(Dispatcher, ChainDepthRestoredAfterException) {
  register_fake(
      runtime, 0x08804000, [](Runtime&, AllegrexContext&) { throw Error("x"); }, "recomp_unit_08804000");
  runtime.context().pc = 0x08804000;
  EXPECT_THROW(chain_dispatch(&runtime, &runtime.context(), nullptr), Error);
  EXPECT_EQ(runtime.chain_depth(), 0u);
}

TEST_F(Dispatcher, ThreadSwitchInsideAChainReturnsFalse) {
  // The interval is far too long to fire here. The body itself changes the thread, and the entry
  // is still counted, which leaves the counter at 1.
  set_periodic_hook([](Runtime*, AllegrexContext*, u64) {}, 20000);
  register_fake(
      runtime, 0x08804000,
      [](Runtime&, AllegrexContext&) { set_current_guest_thread(current_guest_thread_uid() + 7, "other"); },
      "recomp_unit_08804000");
  runtime.context().pc = 0x08804000;
  EXPECT_FALSE(chain_dispatch(&runtime, &runtime.context(), nullptr));
  EXPECT_EQ(runtime.periodic_counter(), 1u);
}

TEST_F(Dispatcher, ChainRunsThePeriodicHookAtTheInterval) {
  int hooks = 0;
  set_periodic_hook([&](Runtime*, AllegrexContext*, u64) { ++hooks; }, 2);
  register_fake(
      runtime, 0x08804000, [](Runtime&, AllegrexContext&) {}, "recomp_unit_08804000");
  runtime.context().pc = 0x08804000;
  // The first entry raises the counter to 1, short of the interval. The second reaches 2, fires
  // the hook and leaves 0.
  EXPECT_TRUE(chain_dispatch(&runtime, &runtime.context(), nullptr));
  EXPECT_EQ(hooks, 0);
  EXPECT_TRUE(chain_dispatch(&runtime, &runtime.context(), nullptr));
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(runtime.periodic_counter(), 0u);
}

// The page entries are plain functions without captures, so they report through globals, which
// each test using them must clear first.
void* g_seen_pointer = nullptr;
u32 g_unit_calls = 0;
void page_unit(Runtime*, AllegrexContext*) { ++g_unit_calls; }
void page_alternate(Runtime*, AllegrexContext*, u32 word, void* pointer) {
  EXPECT_EQ(word, 0u);
  g_seen_pointer = pointer;
}

TEST_F(Dispatcher, ChainingIntoPageUnits) {
  g_seen_pointer = nullptr;
  g_unit_calls = 0;
  host_register_page_unit(&runtime, 0, 0x08804000, 0x4000, page_unit, page_alternate);
  AllegrexContext& c = runtime.context();
  int token = 0;
  // This lies 0x40 bytes past the start of the page, so the page unit is found by the range it
  // covers. page_unit leaves pc alone, which lets the same pc serve the later calls.
  c.pc = 0x08804040;
  EXPECT_TRUE(chain_dispatch(&runtime, &c, nullptr));
  EXPECT_EQ(g_unit_calls, 1u);
  // A null last argument enters the unit; a pointer selects the alternate entry and is handed on
  // to it.
  EXPECT_TRUE(chain_dispatch(&runtime, &c, &token));
  EXPECT_EQ(g_seen_pointer, &token);
  EXPECT_TRUE(chain_dispatch_page(&runtime, &c, 0, nullptr));
  EXPECT_EQ(g_unit_calls, 2u);
  // Only page 0 has a unit. Other page numbers must be refused without entering anything, so the
  // count stays at 2.
  EXPECT_FALSE(chain_dispatch_page(&runtime, &c, 512, &token));
  EXPECT_FALSE(chain_dispatch_page(&runtime, &c, 1, &token));
  EXPECT_EQ(g_unit_calls, 2u);
}

// A page unit registered without an alternate entry is entered through its
// unit even when the caller passes a pointer.
TEST_F(Dispatcher, ChainingWithoutAnAlternateEntryUsesTheUnit) {
  g_unit_calls = 0;
  host_register_page_unit(&runtime, 0, 0x08804000, 0x4000, page_unit, nullptr);
  int token = 0;
  runtime.context().pc = 0x08804040;
  // Both ways in must test the alternate entry for null before they let the pointer choose it, or
  // they would call through a null function pointer.
  EXPECT_TRUE(chain_dispatch(&runtime, &runtime.context(), &token));
  EXPECT_TRUE(chain_dispatch_page(&runtime, &runtime.context(), 0, &token));
  EXPECT_EQ(g_unit_calls, 2u);
}

TEST_F(Dispatcher, UnsupportedInstructionReport) {
  EXPECT_FALSE(unsupported_instruction(&runtime, 0x08804010, 0x7C000000, "special3?"));
  EXPECT_EQ(runtime.stop_message(), "Unsupported Allegrex instruction 0x7C000000 at 0x08804010: special3?");
  // The first runtime is already stopped, so a new one is needed to show that a handled word
  // causes no stop.
  Runtime other(kDispatcher32MiB);
  set_unsupported_instruction_handler([](Runtime*, AllegrexContext*, u32, u32 word) { return word == 0x7C000000; });
  other.context().pc = 0x08000000;
  // The handler accepts just this one word. pc ends at the address of the instruction, not at the
  // 0x08000000 set before; the next word, 0x7C000001, is declined and stops the runtime.
  EXPECT_TRUE(unsupported_instruction(&other, 0x08804010, 0x7C000000, "special3?"));
  EXPECT_FALSE(other.stopped());
  EXPECT_EQ(other.context().pc, 0x08804010u);
  EXPECT_FALSE(unsupported_instruction(&other, 0x08804010, 0x7C000001, "x"));
  EXPECT_TRUE(other.stopped());
}

TEST_F(Dispatcher, ArithmeticOverflowStops) {
  // The word encodes add v0, a0, a1, the MIPS addition that traps on signed overflow. No operands
  // are set up because the call only reports.
  arithmetic_overflow(&runtime, 0x08804020, 0x00851020);
  EXPECT_EQ(runtime.stop_message(), "Allegrex arithmetic overflow for 0x00851020 at 0x08804020");
}

TEST_F(Dispatcher, InterpreterRunsCodeWithoutARecompiledForm) {
  // The interpreter reads its switches once per process (CTest gives each case its own).
  if (!interpreter_enabled()) GTEST_SKIP() << "the interpreter was switched off earlier in this process";
  // addiu v0, zero, 42 at 0x08804000, then a registered function at 0x08804004.
  runtime.memory().store32(0x08804000, 0x2402002A);
  // The interpreter has to give way when pc reaches a registered body. This one puts the
  // interpreted result into the stop message.
  register_fake(runtime, 0x08804004,
                [](Runtime& rt, AllegrexContext& c) { rt.stop("v0=" + std::to_string(c.gpr[reg::v0])); });
  ::testing::internal::CaptureStderr();
  runtime.run(0x08804000, 10);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(runtime.stop_message(), "v0=42");
}

// Needs no skip: with the interpreter on or off, the run ends with the same message and without an
// exception.
TEST_F(Dispatcher, InterpreterFindsNothingAtAnUnmappedPc) {
  runtime.run(0x00000000, 10);
  EXPECT_EQ(runtime.stop_message(), "No recompiled function registered at 0x00000000");
}

TEST_F(Dispatcher, InterpreterErrorsCarryTheEntry) {
  // The interpreter reads its switches once per process (CTest gives each case its own).
  if (!interpreter_enabled()) GTEST_SKIP() << "the interpreter was switched off earlier in this process";
  runtime.memory().store32(0x08804000, 0x8C020000);  // lw v0, 0(zero)
  runtime.context().gpr[reg::a0] = 0x10;
  ::testing::internal::CaptureStderr();
  try {
    runtime.run(0x08804000, 10);
    ::testing::internal::GetCapturedStderr();
    FAIL() << "no error";
  } catch (const Error& error) {
    ::testing::internal::GetCapturedStderr();
    const std::string text = error.what();
    // rfind with position 0 returns 0 only if the text starts with the given string, so the
    // register dump that follows is left unchecked.
    EXPECT_EQ(text.rfind("Guest memory access outside PSP RAM/EDRAM at 0x00000000 while interpreting from 0x08804000 "
                         "guest_pc=0x08804000 (a0=0x00000010, a1=0x00000000, sp=0x00000000, ra=0x00000000)\n  gpr:",
                         0),
              0u)
        << text;
  }
}

TEST_F(Dispatcher, ProfileWindow) {
  ScopedEnv profile("TANDRIL_PROFILE_DISPATCH", "");
  ScopedEnv start("TANDRIL_PROFILE_DISPATCH_START", "1000");
  register_fake(
      runtime, 0x08804000, [](Runtime&, AllegrexContext&) {}, "spin");
  ::testing::internal::CaptureStderr();
  // The first 1000 dispatches are left out, so 5000 - 1000 = 4000 are sampled. They all fall on
  // one address, hence a single entry.
  runtime.run(0x08804000, 5000);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            "[profile-window] start=1000 executed=5000 sampled=4000 pc=0x08804000 unique=1\n"
            "[profile-window] 0x08804000 count=4000 name=spin\n");
  EXPECT_EQ(runtime.stop_message(), "Dispatch profile window complete at 0x08804000");
}

TEST_F(Dispatcher, DiagnosticLoopTraceAndLimit) {
  ScopedEnv trace("TANDRIL_TRACE", "");
  // The body overwrites register 0, which reads as zero on MIPS. The loop has to clear it again,
  // and the check after the run relies on that.
  register_fake(
      runtime, 0x08804000, [](Runtime&, AllegrexContext& c) { c.gpr[0] = 5; }, "spin");
  ::testing::internal::CaptureStderr();
  runtime.run(0x08804000, 2);
  const std::string out = ::testing::internal::GetCapturedStderr();
  const std::string line =
      "[dispatch] 0x08804000 spin a0=0x00000000 a1=0x00000000 a2=0x00000000 a3=0x00000000 sp=0x00000000 "
      "ra=0x00000000\n";
  EXPECT_EQ(out, line + line);
  EXPECT_EQ(runtime.context().gpr[0], 0u);
  EXPECT_EQ(runtime.stop_message(), "Dispatch limit reached at 0x08804000");
}

}  // namespace
}  // namespace tandril
