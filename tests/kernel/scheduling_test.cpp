/*
 * Checks when the kernel changes threads and how its virtual clock advances. Control passes to
 * another thread as an import call returns: a handler ends in set_return, which stores v0 and may
 * then switch to a more urgent ready thread, a lower number being more urgent. Fake threads are
 * small handlers placed at guest addresses that log to events(). Tests that set the starvation
 * interval must do so before starting the kernel again.
 */
#include "kernel_fixture.h"

namespace tandril::test {
namespace {

constexpr u32 kNoOpStub = 0x08A80000;
constexpr u32 kStartStub = 0x08A80010;

class SchedulingTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // Each call of this stub goes through set_return, giving the scheduler a chance to switch on
    // every pass of a loop.
    bind(kNoOpStub, [](Runtime&, AllegrexContext& c) { Kernel::instance().set_return(c, 7); });
  }

  // A thread that loops: note its name, call the no-op import, repeat.
  void looping_thread(u32 base, const std::string& name) {
    // Nothing ends this loop, so the step limit given to run() has to stop it.
    note(base, name, base + 4);
    call(base + 4, kNoOpStub, base);
  }
};

TEST_F(SchedulingTest, EqualPrioritiesDoNotPreemptAtReturns) {
  setenv("FARROW_STARVATION_INTERVAL", "0", 1);
  kernel().start(*runtime, kMainGp, kImageEnd);  // reads the interval again: no tick
  looping_thread(0x08A00000, "main");
  looping_thread(0x08A01000, "other");
  start_main(0x08A00000);
  spawn("other", 0x08A01000, 32);
  // The other thread is ready all along at the same priority, yet 300 steps must not give it a
  // turn.
  run(300);
  EXPECT_EQ(std::count(events().begin(), events().end(), "other"), 0);
  EXPECT_EQ(kernel().clock, 0u);
}

TEST_F(SchedulingTest, StarvationTickNeverSlicesBetweenEqualPriorities) {
  setenv("FARROW_STARVATION_INTERVAL", "0x10", 1);
  kernel().start(*runtime, kMainGp, kImageEnd);
  looping_thread(0x08A00000, "main");
  looping_thread(0x08A01000, "other");
  start_main(0x08A00000);
  spawn("other", 0x08A01000, 32);
  // With an interval of 16, these 96 steps hold six ticks, hence 6 * 1000 = 6000 us below.
  run(16 * 6);
  // The tick moves the clock on, but the thread that never blocks keeps the
  // processor.
  EXPECT_EQ(std::count(events().begin(), events().end(), "other"), 0);
  EXPECT_EQ(kernel().clock, 6000u);  // 1000 us per tick
}

TEST_F(SchedulingTest, MoreUrgentThreadTakesOverAtTheNextReturn) {
  setenv("FARROW_STARVATION_INTERVAL", "0", 1);
  kernel().start(*runtime, kMainGp, kImageEnd);
  constexpr u32 kMain = 0x08A00000, kUrgent = 0x08A01000;
  // Static, so that the lambda below can use it without a capture; it is assigned separately
  // because a static is initialized once.
  static i32 urgent_uid = 0;
  urgent_uid = static_cast<i32>(kernel().create_thread("urgent", kUrgent, 16, 0x1000, 0, kMainGp));
  bind(kStartStub, [](Runtime&, AllegrexContext& c) {
    Kernel& k = Kernel::instance();
    k.set_return(c, k.start_thread(c, urgent_uid, 0, 0));
  });
  static u32 seen_v0 = 0;
  call(kMain, kStartStub, kMain + 4);
  on(kMain + 4, [](AllegrexContext& c) {
    events().push_back("main resumed");
    seen_v0 = c.gpr[reg::v0];
    // Moves on to a loop at kMain + 8, so the resumption is logged once.
    c.pc = kMain + 8;
  });
  call(kMain + 8, kNoOpStub, kMain + 8);
  on(kUrgent, [](AllegrexContext& c) {
    events().push_back("urgent");
    c.gpr[reg::v0] = 0;
    c.pc = c.gpr[reg::ra];  // returns: exits
  });
  start_main(kMain);
  run(20);
  EXPECT_EQ(events(), (std::vector<std::string>{"urgent", "main resumed"}));
  EXPECT_EQ(seen_v0, 0u);  // start_thread's result, set before the switch
  EXPECT_EQ(kernel().find_thread(urgent_uid)->state, kThreadDormant);
}

TEST_F(SchedulingTest, LessUrgentReadyThreadWaitsForTheCurrentOne) {
  setenv("FARROW_STARVATION_INTERVAL", "0", 1);
  kernel().start(*runtime, kMainGp, kImageEnd);
  start_main(0x08A00000);
  spawn("lazy", 0x08A01000, 50);
  const i32 main_uid = kernel().current_uid;
  kernel().set_return(ctx(), 1);
  EXPECT_EQ(kernel().current_uid, main_uid);
  // Must be off before the urgent thread is made ready, or the next set_return could switch to it.
  kernel().dispatch_enabled = false;
  spawn("urgent", 0x08A02000, 8);
  kernel().set_return(ctx(), 1);
  EXPECT_EQ(kernel().current_uid, main_uid);  // dispatch disabled: no preemption
}

TEST_F(SchedulingTest, Return64SplitsTheValue) {
  start_main(0x08A00000);
  kernel().set_return64(ctx(), 0x1122334455667788ull);
  EXPECT_EQ(ctx().gpr[reg::v0], 0x55667788u);
  EXPECT_EQ(ctx().gpr[reg::v1], 0x11223344u);
}

TEST_F(SchedulingTest, BusyClockTurnsRealTimeIntoVirtualTime) {
  // Real time moves here only when the test adds to this value.
  static TimePoint fake{};
  set_steady_clock([] { return fake; });
  kernel().no_busy_clock = false;
  start_main(0x08A00000);
  kernel().set_return(ctx(), 0);  // remembers (uid, block count, now)
  fake += std::chrono::milliseconds(50);
  // The 50 ms are not lost: the starting point stays, so the next call sees 50 + 60 = 110 ms.
  kernel().set_return(ctx(), 0);
  EXPECT_EQ(kernel().clock, 0u);  // below 100 ms
  fake += std::chrono::milliseconds(60);
  kernel().set_return(ctx(), 0);
  EXPECT_EQ(kernel().clock, 110000u);
  fake += std::chrono::seconds(3);
  kernel().set_return(ctx(), 0);
  EXPECT_EQ(kernel().clock, 360000u);  // at most 250 ms a step
  // 360000 / 16683 gives 21 whole periods.
  EXPECT_EQ(kernel().vblank_count, 360000u / 16683);
}

}  // namespace
}  // namespace tandril::test
