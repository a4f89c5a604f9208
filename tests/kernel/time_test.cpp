/*
 * Checks the kernel's virtual clock and what hangs on it: vblanks, delays, virtual timers and the
 * stop when no thread can run. Some tests move the clock by hand and then call process_timers,
 * which handles everything that has come due. The others place small guest steps that block
 * through stubs and let the scheduler jump from event to event. Those steps append text with the
 * clock value to the shared event list, so wake-up times are compared exactly.
 */
#include "kernel_fixture.h"

namespace tandril::test {
namespace {

constexpr u32 kTimeMain = 0x08A00000;
constexpr u32 kTimeOther = 0x08A01000;
constexpr u32 kTimeHandler = 0x08A02000;
constexpr u32 kDelayStub = 0x08A80000;   // a0 microseconds
constexpr u32 kVblankStub = 0x08A80010;  // a0 vblanks
constexpr u32 kSemaStub = 0x08A80020;    // a0 sema uid

class TimeTest : public KernelTest {
 protected:
  void SetUp() override {
    setenv("FARROW_STARVATION_INTERVAL", "0", 1);
    KernelTest::SetUp();
    bind(kDelayStub, [](Runtime&, AllegrexContext& c) { Kernel::instance().delay(c, c.gpr[reg::a0], 0); });
    bind(kVblankStub, [](Runtime&, AllegrexContext& c) {
      WaitRecord w;
      w.kind = kWaitVblank;
      // For a vblank wait the object field holds the number of vblanks still to pass, not a uid.
      w.object = static_cast<i32>(c.gpr[reg::a0]);
      Kernel::instance().block(c, std::move(w), 0);
    });
    bind(kSemaStub, [](Runtime&, AllegrexContext& c) {
      WaitRecord w;
      w.kind = kWaitSema;
      w.object = static_cast<i32>(c.gpr[reg::a0]);
      // The number of units the thread wants from the semaphore.
      w.count_or_pattern = 1;
      Kernel::instance().block(c, std::move(w), 0);
    });
  }
  void call_with(u32 pc, u32 stub, u32 a0, u32 next) {
    // Places a step that calls a stub and continues at next when the wait ends. Everything is
    // captured by value because the step runs long after this function has returned.
    on(pc, [=](AllegrexContext& c) {
      c.gpr[reg::a0] = a0;
      c.gpr[reg::ra] = next;
      c.pc = stub;
    });
  }
  void clock_note(u32 pc, const std::string& name, u32 next) {
    on(pc, [name, next](AllegrexContext& c) {
      events().push_back(name + " clock=" + std::to_string(Kernel::instance().clock));
      c.pc = next;
    });
  }
};

TEST_F(TimeTest, VblanksFallEvery16683Microseconds) {
  // One microsecond short of the first vblank, so none may be counted yet.
  kernel().advance_clock(16682);
  kernel().process_timers();
  EXPECT_EQ(kernel().vblank_count, 0u);
  kernel().advance_clock(16683);
  kernel().process_timers();
  EXPECT_EQ(kernel().vblank_count, 1u);
  // The next vblank is kept as an absolute time, not as a distance from now.
  EXPECT_EQ(kernel().next_vblank, 2u * 16683);
  kernel().advance_clock(1000000);
  kernel().process_timers();
  // 59 * 16683 = 984297 has passed, while 60 * 16683 = 1000980 has not. One call catches up on all
  // the vblanks skipped.
  EXPECT_EQ(kernel().vblank_count, 59u);
  // The argument is a target time, not a step; one that lies in the past is ignored.
  kernel().advance_clock(500);  // never backwards
  EXPECT_EQ(kernel().clock, 1000000u);
}

TEST_F(TimeTest, VblankHooksAndSubInterruptsRunEachVblank) {
  int hook_calls = 0;
  kernel().add_vblank_hook([&] { ++hook_calls; });
  // Only this handler qualifies. The next is not enabled, and the third belongs to interrupt 31,
  // which a vblank does not raise. Two vblanks therefore give two calls.
  kernel().sub_interrupts[30][1] = SubInterruptHandler{kTimeHandler, 0x55, true};
  kernel().sub_interrupts[30][2] = SubInterruptHandler{kTimeHandler + 4, 0x66, false};
  kernel().sub_interrupts[31][1] = SubInterruptHandler{kTimeHandler + 8, 0x77, true};
  kernel().advance_clock(2 * 16683);
  kernel().process_timers();
  EXPECT_EQ(hook_calls, 2);
  ASSERT_EQ(kernel().pending_calls.size(), 2u);
  for (const GuestCall& call : kernel().pending_calls) {
    EXPECT_EQ(call.pc, kTimeHandler);
    EXPECT_EQ(call.arguments[0], 1u);
    EXPECT_EQ(call.arguments[1], 0x55u);
    EXPECT_EQ(call.count, 4u);
  }
}

TEST_F(TimeTest, LongSleepWakesExactlyAtItsDeadline) {
  // The deadline falls between vblank 59 at 984297 and vblank 60 at 1000980, so the clock must
  // stop at 1000000 and not run on to the next vblank.
  call_with(kTimeMain, kDelayStub, 1000000, kTimeMain + 4);
  on(kTimeMain + 4, [](AllegrexContext& c) {
    const Kernel& k = Kernel::instance();
    events().push_back("main clock=" + std::to_string(k.clock) + " vblanks=" + std::to_string(k.vblank_count));
    c.pc = kTimeMain + 8;
  });
  // Main loops here and stays runnable, so the run does not end in the deadlock stop.
  on(kTimeMain + 8, [](AllegrexContext& c) { c.pc = kTimeMain + 8; });
  start_main(kTimeMain);
  run(10);
  EXPECT_EQ(events(), std::vector<std::string>{"main clock=1000000 vblanks=59"});
}

TEST_F(TimeTest, VblankWaitEndsAtTheThirdVblank) {
  call_with(kTimeMain, kVblankStub, 3, kTimeMain + 4);
  clock_note(kTimeMain + 4, "main", kTimeMain + 8);
  // After its note main keeps sleeping for about 1074 seconds at a time, so it adds no further
  // events.
  call_with(kTimeMain + 8, kDelayStub, 1u << 30, kTimeMain + 8);
  start_main(kTimeMain);
  run(10);
  EXPECT_EQ(events(), std::vector<std::string>{"main clock=" + std::to_string(3 * 16683)});
}

TEST_F(TimeTest, VirtualTimerHandlerSetsItsNextExpiry) {
  const i32 uid = kernel().next_uid++;
  VirtualTimer& timer = kernel().timers[uid];
  timer.uid = uid;
  timer.running = true;
  timer.schedule = 10000;
  timer.handler = kTimeHandler;
  timer.handler_argument = 0xAB;
  static int fired = 0;
  // Cleared again because a static keeps its value if the test is repeated in the same process.
  fired = 0;
  on(kTimeHandler, [this](AllegrexContext& c) {
    const u32 schedule = memory().read32(c.gpr[reg::a1]);
    events().push_back("timer clock=" + std::to_string(kernel().clock) + " schedule=" + std::to_string(schedule) +
                       " arg=" + std::to_string(c.gpr[reg::a3]));
    // The return value is the distance to the next expiry in microseconds. The first three calls
    // return 5000, moving the expiry from 10000 to 15000, 20000 and 25000; the fourth returns 0.
    c.gpr[reg::v0] = ++fired < 4 ? 5000 : 0;
    c.pc = c.gpr[reg::ra];
  });
  call_with(kTimeMain, kDelayStub, 30000, kTimeMain + 4);
  clock_note(kTimeMain + 4, "main", kTimeMain + 8);
  call_with(kTimeMain + 8, kDelayStub, 1u << 30, kTimeMain + 8);
  start_main(kTimeMain);
  run(100);
  EXPECT_EQ(events(), (std::vector<std::string>{"timer clock=10000 schedule=10000 arg=171",
                                                "timer clock=15000 schedule=15000 arg=171",
                                                "timer clock=20000 schedule=20000 arg=171",
                                                "timer clock=25000 schedule=25000 arg=171", "main clock=30000"}));
  EXPECT_EQ(kernel().timers[uid].handler, 0u);  // 0 stops it
  // Returning 0 removes the handler but does not stop the timer's own counting.
  EXPECT_TRUE(kernel().timers[uid].running);
}

TEST_F(TimeTest, TimersDueTogetherAreQueuedInUidOrder) {
  // The larger uid is inserted first, so the expected order cannot come from insertion.
  for (const i32 uid : {300, 290}) {
    VirtualTimer& t = kernel().timers[uid];
    t.uid = uid;
    t.running = true;
    t.schedule = 500;
    t.handler = kTimeHandler + static_cast<u32>(uid);
  }
  EXPECT_EQ(kernel().next_event(), std::optional<u64>{500});
  kernel().advance_clock(700);
  kernel().process_timers();
  ASSERT_EQ(kernel().pending_calls.size(), 2u);
  EXPECT_EQ(kernel().pending_calls[0].arguments[0], 290u);
  EXPECT_EQ(kernel().pending_calls[1].arguments[0], 300u);
  // The time handed to the handlers is the moment of processing, 700, not the 500 they were
  // scheduled for.
  EXPECT_EQ(memory().read32(kTimerTimeWords), 700u);
  // The largest value marks a timer whose handler has been queued but has not answered yet. It
  // keeps the timer from firing twice.
  EXPECT_EQ(kernel().timers[290].schedule, ~u64{0});
  EXPECT_EQ(kernel().next_event(), std::optional<u64>{16683});  // outstanding handlers are not events
}

TEST_F(TimeTest, DeadlockStopsWithTheThreadLines) {
  const i32 sema = kernel().next_uid++;
  // The lookup alone creates the semaphore, and nothing ever signals it.
  kernel().semaphores[sema];
  call_with(kTimeMain, kSemaStub, static_cast<u32>(sema), kTimeMain + 4);
  call_with(kTimeOther, kSemaStub, static_cast<u32>(sema), kTimeOther + 4);
  start_main(kTimeMain);
  const i32 main_uid = kernel().current_uid;
  const i32 other = spawn("other", kTimeOther, 40);
  // Created but never started, to show that dormant threads are listed too.
  const u32 dormant = kernel().create_thread("sleeper", kTimeOther, 40, 0x1000, 0, kMainGp);
  run(100);
  ASSERT_TRUE(runtime->stopped());
  // Threads are listed in uid order. The resume address is the ra each step set before blocking,
  // so main shows its entry + 4.
  EXPECT_EQ(runtime->stop_message(), "PSP scheduler deadlock: no runnable thread\n  uid=" + std::to_string(main_uid) +
                                         " name=module_start status=waiting wait=sema object=" + std::to_string(sema) +
                                         " resume=0x08A00004\n  uid=" + std::to_string(other) +
                                         " name=other status=waiting wait=sema object=" + std::to_string(sema) +
                                         " resume=0x08A01004\n  uid=" + std::to_string(dormant) +
                                         " name=sleeper status=dormant");
  EXPECT_EQ(ctx().pc, kIdleAddress);
  EXPECT_EQ(current_guest_thread_uid(), -3);
  // The stop comes only after a long idle stretch: 18001 * 16683 microseconds is about 300 seconds
  // of virtual time. These vblanks do not count against the 100 given to run().
  EXPECT_EQ(kernel().idle_vblank_count, 18001u);
  EXPECT_EQ(kernel().vblank_count, 18001u);
}

}  // namespace
}  // namespace tandril::test
