/*
 * Exercises HLE imports from both sides. Handlers are registered by module name and nid, then
 * reached by a direct call, by a call with a call-site number, or by dispatching to a stub address
 * where import_stub_trampoline looks up what was bound. Handlers mark that they ran by writing v0,
 * and the tests read v0, pc and the stop message afterwards. A stop stays in force until the next
 * run, so tests that go on after one either call run(0, 0) or rely on calls working while stopped.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "core/hle_registry.h"
#include "core/runtime.h"
#include "tests/core/fake_code.h"

namespace tandril {
namespace {

using testing::register_fake;
using testing::ScopedEnv;

constexpr u32 kHle32MiB = 0x02000000;
constexpr u32 kIoOpen = 0x109F50BC;  // IoFileMgrForUser::sceIoOpen

class Hle : public ::testing::Test {
 protected:
  // Hooks, the current thread and the fake bodies belong to the process, not to the Runtime
  // member, so a fresh Runtime alone would not separate the tests.
  void SetUp() override { testing::reset_execution_core(); }
  void TearDown() override { testing::reset_execution_core(); }
  Runtime runtime{kHle32MiB};
};

// The value is captured by copy, so the handler outlives this call. Different values show which of
// several registrations ran.
HleHandler set_v0(u32 value) {
  return [value](Runtime&, AllegrexContext& c) { c.gpr[reg::v0] = value; };
}

TEST_F(Hle, RegistrationReplacesAndCachedSitesSeeIt) {
  AllegrexContext& c = runtime.context();
  EXPECT_FALSE(runtime.has_hle_handler("IoFileMgrForUser", kIoOpen));
  runtime.register_hle_handler("IoFileMgrForUser", kIoOpen, set_v0(1));
  EXPECT_TRUE(runtime.has_hle_handler("IoFileMgrForUser", kIoOpen));
  // Module names match by exact case.
  EXPECT_FALSE(runtime.has_hle_handler("iofilemgrforuser", kIoOpen));
  runtime.call_hle_cached(5, "IoFileMgrForUser", kIoOpen, c);
  EXPECT_EQ(c.gpr[reg::v0], 1u);
  runtime.register_hle_handler("IoFileMgrForUser", kIoOpen, set_v0(2));
  // Site 5 has already called the first handler. Getting 2 here shows that a cached site does not
  // hold on to a handler that was replaced.
  runtime.call_hle_cached(5, "IoFileMgrForUser", kIoOpen, c);
  EXPECT_EQ(c.gpr[reg::v0], 2u);
  runtime.call_hle("IoFileMgrForUser", kIoOpen, c);
  EXPECT_EQ(c.gpr[reg::v0], 2u);
  EXPECT_FALSE(runtime.stopped());
}

// Site 1000 lies beyond the initial 256 entries. A miss leaves the size alone, while a hit grows
// the cache to just hold the index, 1000 + 1 = 1001.
TEST_F(Hle, CallSiteCacheGrowsOnlyOnSuccess) {
  AllegrexContext& c = runtime.context();
  EXPECT_EQ(runtime.call_site_cache_size(), 256u);
  runtime.call_hle_cached(1000, "sceCtrl", 0x12345678, c);
  EXPECT_EQ(runtime.call_site_cache_size(), 256u);
  EXPECT_EQ(runtime.stop_message(), "Missing HLE import sceCtrl::0x12345678");
  runtime.register_hle_handler("sceCtrl", 0x12345678, set_v0(9));
  // No run has cleared the stop left by the miss, and the handler is still called.
  runtime.call_hle_cached(1000, "sceCtrl", 0x12345678, c);
  EXPECT_EQ(runtime.call_site_cache_size(), 1001u);
  EXPECT_EQ(c.gpr[reg::v0], 9u);
}

// The name lookup needs module and nid together: the same nid under an unknown module is printed
// as eight hex digits. The second stop also replaces the message of the first.
TEST_F(Hle, MissingImportNamesTheFunction) {
  runtime.call_hle("IoFileMgrForUser", kIoOpen, runtime.context());
  EXPECT_EQ(runtime.stop_message(), "Missing HLE import IoFileMgrForUser::sceIoOpen");
  runtime.call_hle("UnknownModule", kIoOpen, runtime.context());
  EXPECT_EQ(runtime.stop_message(), "Missing HLE import UnknownModule::0x109F50BC");
}

TEST_F(Hle, PostHleHookRunsWhileNotStopped) {
  // Static because the hook lambda captures nothing. It is set to zero again below since a static
  // keeps its count if the test is repeated in one process.
  static int post_calls = 0;
  post_calls = 0;
  dispatch_state().post_hle_hook = [](Runtime*, AllegrexContext*) { ++post_calls; };
  runtime.register_hle_handler("M", 1, set_v0(0));
  runtime.register_hle_handler("M", 2, [](Runtime& rt, AllegrexContext&) { rt.stop("exit"); });
  runtime.call_hle("M", 1, runtime.context());
  runtime.call_hle_cached(0, "M", 1, runtime.context());
  runtime.call_hle("M", 2, runtime.context());
  runtime.call_hle("M", 3, runtime.context());  // missing: no hook
  // The direct and the cached call of nid 1 count one each; nid 2 stops the runtime and nid 3 has
  // no handler, so neither adds to the 2.
  EXPECT_EQ(post_calls, 2);
}

TEST_F(Hle, HistogramCountsEveryCallOnce) {
  ScopedEnv on("TANDRIL_HLE_HISTOGRAM", "");
  // Built while the variable is set; the fixture's runtime was constructed before that.
  Runtime counted(kHle32MiB);
  counted.register_hle_handler("M", 1, set_v0(0));
  counted.call_hle("M", 1, counted.context());
  counted.call_hle_cached(3, "M", 1, counted.context());
  // Nid 2 has no handler, yet the attempt is counted.
  counted.call_hle("M", 2, counted.context());
  EXPECT_EQ(counted.hle_histogram().at("M:0x00000001"), 2u);
  EXPECT_EQ(counted.hle_histogram().at("M:0x00000002"), 1u);
  // The fixture's runtime made no calls, so an empty map shows that counts are not shared between
  // runtimes.
  EXPECT_TRUE(runtime.hle_histogram().empty());
}

TEST_F(Hle, BindImportStub) {
  EXPECT_FALSE(runtime.bind_import_stub(0, "IoFileMgrForUser", kIoOpen));
  register_fake(runtime, 0x08810000, testing::jump_to(0));
  // 0x88810000 and 0x08810000 differ only in the top address bits, and the function registered at
  // the lower one blocks the binding. A refused binding must leave no entry in the map.
  EXPECT_FALSE(runtime.bind_import_stub(0x88810000, "IoFileMgrForUser", kIoOpen));  // code answers there
  EXPECT_EQ(import_stub_map().count(0x88810000), 0u);
  EXPECT_EQ(import_stub_map().count(0), 0u);

  // Unlike a registered function, a page unit covering the address does not block a binding. The
  // stub takes over its address: the unit lookup there now gives null and page 0 is marked as
  // changed.
  host_register_page_unit(&runtime, 0, 0x08820000, 0x4000, testing::fake_function,
                          [](Runtime*, AllegrexContext*, u32, void*) {});
  ASSERT_TRUE(runtime.bind_import_stub(0x08820010, "IoFileMgrForUser", kIoOpen));
  const FunctionRegistration* stub = runtime.find_registration(0x08820010);
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->function, &import_stub_trampoline);
  // The registration name keeps the nid in hex even for an import whose function name is known.
  EXPECT_EQ(stub->name, "IoFileMgrForUser::0x109F50BC");
  EXPECT_EQ(runtime.lookup_unit(0x08820010), nullptr);
  EXPECT_TRUE(runtime.page_changed(0));
  EXPECT_EQ(import_stub_map().at(0x08820010).module, "IoFileMgrForUser");
  EXPECT_EQ(import_stub_map().at(0x08820010).nid, kIoOpen);
}

// The game calls an import: a dispatch at the stub runs the handler and returns
// to the ra seen at the stub.
TEST_F(Hle, TrampolineReturnsToTheCaller) {
  ASSERT_TRUE(runtime.bind_import_stub(0x08830000, "IoFileMgrForUser", kIoOpen));
  runtime.register_hle_handler("IoFileMgrForUser", kIoOpen, [](Runtime&, AllegrexContext& c) {
    c.gpr[reg::v0] = 3;
    c.gpr[reg::ra] = 0x0BADBAD0;  // the handler's own use of ra does not matter
  });
  // The caller sets ra to 0x08804008 and jumps to the stub. The trampoline must take ra before the
  // handler overwrites it, or the run would go to 0x0BADBAD0 and never reach the body that reports
  // v0.
  register_fake(runtime, 0x08804000, [](Runtime&, AllegrexContext& c) {
    c.gpr[reg::ra] = 0x08804008;
    c.pc = 0x08830000;
  });
  register_fake(runtime, 0x08804008,
                [](Runtime& rt, AllegrexContext& c) { rt.stop("back with v0=" + std::to_string(c.gpr[reg::v0])); });
  runtime.run(0x08804000, 10);
  EXPECT_EQ(runtime.stop_message(), "back with v0=3");
}

// The trampoline moves pc to ra only if the handler left the thread, the stop flag and pc as they
// were. Otherwise pc already says where to go on and must be kept.
TEST_F(Hle, TrampolineLeavesPcAfterSwitchStopOrJump) {
  AllegrexContext& c = runtime.context();
  ASSERT_TRUE(runtime.bind_import_stub(0x08830000, "M", 1));
  struct Case {
    const char* what;
    HleHandler handler;
    u32 expected_pc;
  };
  // The fourth case needs the thread check: pc still equals the stub address, so comparing pc
  // alone would look like a plain return and send the new thread to the old thread's ra. Adding 1
  // to the current uid makes each switch a real one whatever earlier cases did.
  const Case cases[] = {
      {"thread switch",
       [](Runtime&, AllegrexContext& ctx) {
         set_current_guest_thread(current_guest_thread_uid() + 1, "other");
         ctx.pc = 0x08850000;  // the other thread's registers
       },
       0x08850000},
      {"same thread, stopped", [](Runtime& rt, AllegrexContext&) { rt.stop("x"); }, 0x08830000},
      {"handler jumps", [](Runtime&, AllegrexContext& ctx) { ctx.pc = 0x08860000; }, 0x08860000},
      {"switch back to the same pc",
       [](Runtime&, AllegrexContext&) { set_current_guest_thread(current_guest_thread_uid() + 1, "third"); },
       0x08830000},
      {"plain return", [](Runtime&, AllegrexContext&) {}, 0x08804008},
  };
  for (const Case& each : cases) {
    runtime.register_hle_handler("M", 1, each.handler);
    // Without this, the stop from the second case would still hold in the later ones and the plain
    // return would leave pc at the stub.
    runtime.run(0, 0);  // clears the stop flag
    c.pc = 0x08830000;
    c.gpr[reg::ra] = 0x08804008;
    import_stub_trampoline(&runtime, &c);
    EXPECT_EQ(c.pc, each.expected_pc) << each.what;
  }
}

TEST_F(Hle, UnboundStubStops) {
  // Registers the trampoline without a binding. No other test here binds 0x08840000, and that must
  // stay so for the lookup to fail.
  runtime.register_function(0x08840000, import_stub_trampoline, "M::0x00000001");
  runtime.run(0x08840000, 10);
  EXPECT_EQ(runtime.stop_message(), "No import bound at 0x08840000");
}

TEST_F(Hle, StubWithoutHandlerStopsTheRun) {
  ASSERT_TRUE(runtime.bind_import_stub(0x08830000, "sceCtrl", 0x1F803938));
  runtime.run(0x08830000, 10);
  EXPECT_EQ(runtime.stop_message(), "Missing HLE import sceCtrl::sceCtrlReadBufferPositive");
  // A handler registered afterwards is found at the next call.
  runtime.register_hle_handler("sceCtrl", 0x1F803938, set_v0(7));
  // Clears the stop from the miss, so that the stopped() check below speaks for the second call
  // only.
  runtime.run(0, 0);
  AllegrexContext& c = runtime.context();
  c.pc = 0x08830000;
  c.gpr[reg::ra] = 0x08804008;
  import_stub_trampoline(&runtime, &c);
  EXPECT_FALSE(runtime.stopped());
  EXPECT_EQ(c.gpr[reg::v0], 7u);
}

// The binding is made once but used by two runtimes. Going back and forth catches a stub that
// remembers a handler without checking whose it is: the second call would give 1, or the third 2.
TEST_F(Hle, AStubKeepsItsHandlerPerRuntime) {
  ASSERT_TRUE(runtime.bind_import_stub(0x08830000, "M", 1));
  runtime.register_hle_handler("M", 1, set_v0(1));
  AllegrexContext c{};
  c.pc = 0x08830000;
  import_stub_trampoline(&runtime, &c);
  EXPECT_EQ(c.gpr[reg::v0], 1u);
  // Another runtime calling through the same binding uses its own handler.
  Runtime other(kHle32MiB);
  other.register_hle_handler("M", 1, set_v0(2));
  // ra is zero in this context, so the previous call returned to pc 0. The trampoline finds its
  // binding by pc, which has to be set again each time.
  c.pc = 0x08830000;
  import_stub_trampoline(&other, &c);
  EXPECT_EQ(c.gpr[reg::v0], 2u);
  c.pc = 0x08830000;
  import_stub_trampoline(&runtime, &c);
  EXPECT_EQ(c.gpr[reg::v0], 1u);
}

TEST_F(Hle, HandlerErrorsPassThrough) {
  runtime.register_hle_handler("M", 1, [](Runtime&, AllegrexContext&) { throw Error("handler failed"); });
  try {
    runtime.call_hle("M", 1, runtime.context());
    // Reached only if call_hle swallowed the exception.
    FAIL();
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "handler failed");
  }
}

}  // namespace
}  // namespace tandril
