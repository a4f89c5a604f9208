/*
 * Runs small guest programs on the kernel and checks how threads wait, time out, wake up and take
 * delivered calls. A program is a chain of host lambdas placed at guest addresses; each one sets
 * pc to choose the next and may append to events(), whose order and clock values the tests
 * compare. WaitsTest binds stubs that act as kernel calls and lets the scheduler run.
 * WakeRulesTest runs no guest code: it writes wait records by hand and calls the wake routines
 * directly.
 */
#include <gtest/gtest-spi.h>

#include "base/hex.h"
#include "guest_run.h"
#include "kernel_fixture.h"

namespace tandril::test {
namespace {

constexpr u32 kMain = 0x08A00000;
constexpr u32 kOther = 0x08A01000;
constexpr u32 kCallbackA = 0x08A02000;
constexpr u32 kCallbackB = 0x08A03000;

constexpr u32 kWaitSemaStub = 0x08A80000;  // a0 sema uid, a1 time-out word address
constexpr u32 kSignalStub = 0x08A80010;    // a0 sema uid
constexpr u32 kWaitsDelayStub = 0x08A80020;     // a0 microseconds
constexpr u32 kQueueTwoStub = 0x08A80030;  // queues calls of A and B
constexpr u32 kCallGuestStub = 0x08A80040;
constexpr u32 kHostStub = 0x08A80050;  // waits until host_flag, time-out a0 (all ones: none)

constexpr u32 kTimeoutWord = 0x08800200;

// Globals, so that the capture-free lambdas in the stubs and steps can reach them. They outlive a
// case, so SetUp resets both.
bool host_flag = false;
int host_polls = 0;

// Records v0 under a name and continues at next.
Step record_v0(const std::string& name, u32 next) {
  return [name, next](AllegrexContext& c) {
    // v0 is logged as signed, so error codes come out negative: 0x800201A8 is logged as
    // -2147352152.
    events().push_back(name + "=" + std::to_string(static_cast<i32>(c.gpr[reg::v0])));
    c.pc = next;
  };
}

class WaitsTest : public KernelTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, so that the value is in place for anything read while that runs.
    setenv("FARROW_STARVATION_INTERVAL", "0", 1);
    KernelTest::SetUp();
    host_flag = false;
    host_polls = 0;
    // Parks the caller without looking at the count, so it suits only tests in which the semaphore
    // has nothing to give yet.
    bind(kWaitSemaStub, [](Runtime&, AllegrexContext& c) {
      WaitRecord w;
      w.kind = kWaitSema;
      w.object = static_cast<i32>(c.gpr[reg::a0]);
      w.count_or_pattern = 1;
      w.timeout_address = c.gpr[reg::a1];
      Kernel& k = Kernel::instance();
      // The uid must be in the queue for wake_semaphore_waiters to find the thread, and w.object
      // has to be read before w is moved from.
      k.semaphores[w.object].waiters.push_back(k.current_uid);
      k.block(c, std::move(w), 0);
    });
    bind(kSignalStub, [](Runtime&, AllegrexContext& c) {
      Kernel& k = Kernel::instance();
      const i32 uid = static_cast<i32>(c.gpr[reg::a0]);
      ++k.semaphores[uid].count;
      k.wake_semaphore_waiters(uid);
      k.set_return(c, 0);
    });
    bind(kWaitsDelayStub, [](Runtime&, AllegrexContext& c) { Kernel::instance().delay(c, c.gpr[reg::a0], 0); });
    // Queues two calls from inside one kernel call. A has a continuation that logs its result; B
    // has none but passes six arguments, the last of which is expected in t1.
    bind(kQueueTwoStub, [](Runtime&, AllegrexContext& c) {
      Kernel& k = Kernel::instance();
      GuestCall a;
      a.pc = kCallbackA;
      a.arguments[0] = 1;
      a.count = 1;
      a.continuation = [](unsigned r) { events().push_back("cont A=" + std::to_string(r)); };
      k.queue_guest_call(std::move(a));
      GuestCall b;
      b.pc = kCallbackB;
      b.arguments[0] = 2;
      b.arguments[5] = 55;
      b.count = 6;
      k.queue_guest_call(std::move(b));
      // This 3 must still be in v0 when the caller resumes, although callback A leaves 9 there in
      // between.
      k.set_return(c, 3);
    });
    bind(kHostStub, [](Runtime&, AllegrexContext& c) {
      std::optional<u64> timeout;
      // All ones leaves the optional empty, which means no time-out; 0 is a real time-out that has
      // already run out.
      if (c.gpr[reg::a0] != 0xFFFFFFFF) timeout = c.gpr[reg::a0];
      Kernel::instance().wait_host(c, timeout, [](bool timed_out) -> std::optional<unsigned> {
        ++host_polls;
        // The flag is looked at before timed_out, so a condition that holds at the final poll
        // still gives 77. An empty answer after the time-out leaves the result to the kernel,
        // which the tests expect to be 0x800201A8.
        if (host_flag) return 77u;
        if (timed_out) return std::nullopt;
        return std::nullopt;
      });
    });
  }

  // A step that loads a0 and a1 and calls stub, then continues at next.
  void call_with(u32 pc, u32 stub, u32 a0, u32 a1, u32 next) {
    on(pc, [=](AllegrexContext& c) {
      c.gpr[reg::a0] = a0;
      c.gpr[reg::a1] = a1;
      // The stub returns through ra, so next runs only once the kernel call has finished, however
      // long it parked the thread.
      c.gpr[reg::ra] = next;
      c.pc = stub;
    });
  }
  // A step that records the clock and the time-out word, then loops on delays.
  void finish(u32 pc, const std::string& name) {
    // The jump to kThreadExitAddress ends the thread, so this is its last entry in events().
    on(pc, [name](AllegrexContext& c) {
      events().push_back(name + " clock=" + std::to_string(Kernel::instance().clock));
      c.gpr[reg::ra] = c.pc;
      c.pc = kThreadExitAddress;
    });
  }
  i32 new_sema() {
    // Taking the uid from next_uid keeps it distinct from those the kernel hands out later. The
    // bare index below creates a default semaphore under it.
    const i32 uid = kernel().next_uid++;
    kernel().semaphores[uid];
    return uid;
  }
};

// Main parks at clock 0 with 1000 us to spend; the other thread sleeps until 400 and signals, so
// 1000 - 400 = 600 is written back. Main logs before the signalling thread because its priority,
// 0x20, goes ahead of 40.
TEST_F(WaitsTest, WakeWritesTheTimeLeftIntoTheTimeoutWord) {
  const i32 sema = new_sema();
  memory().store32(kTimeoutWord, 1000);
  call_with(kMain, kWaitSemaStub, static_cast<u32>(sema), kTimeoutWord, kMain + 4);
  on(kMain + 4, record_v0("main", kMain + 8));
  finish(kMain + 8, "main");
  call_with(kOther, kWaitsDelayStub, 400, 0, kOther + 4);
  call_with(kOther + 4, kSignalStub, static_cast<u32>(sema), 0, kOther + 8);
  finish(kOther + 8, "other");
  start_main(kMain);
  spawn("other", kOther, 40);
  run(100);
  EXPECT_EQ(events(), (std::vector<std::string>{"main=0", "main clock=400", "other clock=400"}));
  EXPECT_EQ(memory().read32(kTimeoutWord), 600u);
  EXPECT_TRUE(kernel().semaphores[sema].waiters.empty());
}

TEST_F(WaitsTest, TimeoutGivesItsCodeAndZeroInTheWord) {
  const i32 sema = new_sema();
  memory().store32(kTimeoutWord, 1000);
  call_with(kMain, kWaitSemaStub, static_cast<u32>(sema), kTimeoutWord, kMain + 4);
  on(kMain + 4, record_v0("main", kMain + 8));
  finish(kMain + 8, "main");
  start_main(kMain);
  run(100);
  EXPECT_EQ(events(),
            (std::vector<std::string>{"main=" + std::to_string(static_cast<i32>(0x800201A8)), "main clock=1000"}));
  EXPECT_EQ(memory().read32(kTimeoutWord), 0u);
  // A waiter that timed out must leave the queue, or a later signal would be spent on a thread
  // that no longer waits.
  EXPECT_TRUE(kernel().semaphores[sema].waiters.empty());
}

// Since even a zero delay moves the clock to 1, a guest that loops on such delays still makes
// virtual time pass.
TEST_F(WaitsTest, DelayOfZeroWaitsOneMicrosecond) {
  call_with(kMain, kWaitsDelayStub, 0, 0, kMain + 4);
  on(kMain + 4, record_v0("main", kMain + 8));
  finish(kMain + 8, "main");
  start_main(kMain);
  run(100);
  EXPECT_EQ(events(), (std::vector<std::string>{"main=0", "main clock=1"}));
}

// The stub queues both calls and sets 3 as its result. A then runs on the interrupt stack and its
// 9 goes to the continuation, B follows, and only then does main resume with its own 3. The clock
// stays at 0 throughout.
TEST_F(WaitsTest, PendingCallsRunBackToBackBeforeTheThreadResumes) {
  call(kMain, kQueueTwoStub, kMain + 4);
  on(kMain + 4, record_v0("main", kMain + 8));
  finish(kMain + 8, "main");
  on(kCallbackA, [](AllegrexContext& c) {
    events().push_back("A a0=" + std::to_string(c.gpr[reg::a0]) +
                       " sp=" + std::to_string(c.gpr[reg::sp] == kInterruptStackPointer));
    c.gpr[reg::v0] = 9;
    c.pc = c.gpr[reg::ra];
  });
  on(kCallbackB, [](AllegrexContext& c) {
    events().push_back("B a0=" + std::to_string(c.gpr[reg::a0]) + " t1=" + std::to_string(c.gpr[reg::t1]));
    c.pc = c.gpr[reg::ra];
  });
  start_main(kMain);
  run(100);
  EXPECT_EQ(events(), (std::vector<std::string>{"A a0=1 sp=1", "cont A=9", "B a0=2 t1=55", "main=3", "main clock=0"}));
  EXPECT_FALSE(kernel().in_interrupt);
}

TEST_F(WaitsTest, BlockingInsideADeliveredCallIsRefused) {
  call(kMain, kQueueTwoStub, kMain + 4);
  on(kMain + 4, record_v0("main", kMain + 8));
  finish(kMain + 8, "main");
  on(kCallbackA, [](AllegrexContext& c) {
    // The call to the stub overwrites ra, so the address that ends the delivered call is kept in
    // s0 until the next step.
    c.gpr[reg::s0] = c.gpr[reg::ra];
    c.gpr[reg::a0] = 100;
    c.gpr[reg::ra] = kCallbackA + 4;
    c.pc = kWaitsDelayStub;
  });
  // v0 still holds the refusal when A returns, so the continuation gets it too: 2147615143 is
  // 0x800201A7. The clock staying at 0 shows that the delay never began.
  on(kCallbackA + 4, [](AllegrexContext& c) {
    events().push_back("A delay=" + std::to_string(c.gpr[reg::v0]));
    c.pc = c.gpr[reg::s0];
  });
  on(kCallbackB, [](AllegrexContext& c) { c.pc = c.gpr[reg::ra]; });
  start_main(kMain);
  run(100);
  EXPECT_EQ(events(), (std::vector<std::string>{"A delay=" + std::to_string(0x800201A7u), "cont A=2147615143", "main=3",
                                                "main clock=0"}));
}

TEST_F(WaitsTest, UnmatchedGuestCallReturnStopsTheRun) {
  // The thread starts right at the address where guest calls return, with no call on record for
  // it, so the kernel must stop the run with a message.
  start_main(kGuestCallReturnAddress);
  run(10);
  EXPECT_EQ(runtime->stop_message(), "guest call returned in a thread that made none");
}

// A gets 10 and returns 11. Its continuation makes the second call before the stub has returned,
// and B adds its first and fifth arguments, a0 and t0: 20 + 24 = 44. The inner continuation sets
// 42, which is what main finally sees in v0.
TEST_F(WaitsTest, NestedGuestCallsReturnToTheFirstCaller) {
  bind(kCallGuestStub, [](Runtime&, AllegrexContext& c) {
    Kernel::instance().call_guest(
        c, kCallbackA, {10},
        [](AllegrexContext& c1, unsigned r1) {
          events().push_back("first=" + std::to_string(r1));
          Kernel::instance().call_guest(
              c1, kCallbackB, {20, 21, 22, 23, 24},
              [](AllegrexContext& c2, unsigned r2) {
                events().push_back("second=" + std::to_string(r2));
                Kernel::instance().set_return(c2, 42);
              },
              5);
        },
        1);
  });
  call(kMain, kCallGuestStub, kMain + 4);
  on(kMain + 4, record_v0("main", kMain + 8));
  finish(kMain + 8, "main");
  on(kCallbackA, [](AllegrexContext& c) {
    c.gpr[reg::v0] = c.gpr[reg::a0] + 1;
    c.pc = c.gpr[reg::ra];
  });
  on(kCallbackB, [](AllegrexContext& c) {
    c.gpr[reg::v0] = c.gpr[reg::a0] + c.gpr[reg::t0];
    c.pc = c.gpr[reg::ra];
  });
  start_main(kMain);
  run(100);
  EXPECT_EQ(events(), (std::vector<std::string>{"first=11", "second=44", "main=42", "main clock=0"}));
  // Each return must take its entry off, and a thread with no calls left must not keep an empty
  // stack here.
  EXPECT_TRUE(kernel().guest_call_stacks.empty());
}

// The first call finds the flag down and gives the time-out code at once. The second has the same
// zero time-out but finds the flag up and gives 77, so the condition is tested before the time-out
// counts.
TEST_F(WaitsTest, HostWaitWithZeroTimeoutNeverParks) {
  call_with(kMain, kHostStub, 0, 0, kMain + 4);
  on(kMain + 4, record_v0("main", kMain + 8));
  on(kMain + 8, [](AllegrexContext& c) {
    host_flag = true;
    c.gpr[reg::a0] = 0;
    c.gpr[reg::ra] = kMain + 12;
    c.pc = kHostStub;
  });
  on(kMain + 12, record_v0("main", kMain + 16));
  finish(kMain + 16, "main");
  start_main(kMain);
  run(100);
  EXPECT_EQ(events(), (std::vector<std::string>{"main=" + std::to_string(static_cast<i32>(0x800201A8)), "main=77",
                                                "main clock=0"}));
}

TEST_F(WaitsTest, HostWaitIsPolledUntilItsTimeout) {
  call_with(kMain, kHostStub, 5000, 0, kMain + 4);
  on(kMain + 4, record_v0("main", kMain + 8));
  finish(kMain + 8, "main");
  start_main(kMain);
  run(100);
  EXPECT_EQ(events(),
            (std::vector<std::string>{"main=" + std::to_string(static_cast<i32>(0x800201A8)), "main clock=5000"}));
  // The total pins the spacing as well as the end: polls every 500 us would make it 12.
  EXPECT_EQ(host_polls, 1 + 6);  // once at the call, then at 0, 1000, ... 5000 us
}

TEST_F(WaitsTest, HostWaitEndsWhenItsConditionHolds) {
  call_with(kMain, kHostStub, 0xFFFFFFFF, 0, kMain + 4);
  on(kMain + 4, record_v0("main", kMain + 8));
  finish(kMain + 8, "main");
  call_with(kOther, kWaitsDelayStub, 2500, 0, kOther + 4);
  // This step only sets the flag and tells the kernel nothing, so main can find out only by being
  // polled. That is why the other thread logs first although main has the better priority.
  on(kOther + 4, [](AllegrexContext& c) {
    host_flag = true;
    c.pc = kOther + 8;
  });
  finish(kOther + 8, "other");
  start_main(kMain);
  spawn("other", kOther, 40);
  run(100);
  EXPECT_EQ(events(), (std::vector<std::string>{"other clock=2500", "main=77", "main clock=2500"}));
}

// A host condition that never holds: the case's bound on virtual time spent
// sleeping for real (here cut to 200 ms) stops the run and fails the case,
// naming the waiting thread, its wait kind and where it resumes; a later run
// of the case stops again at once, without a second failure.
TEST_F(WaitsTest, AHostWaitThatNeverEndsStopsAtTheCasesCapSayingWhereItWaited) {
  velmora::testing_support::set_guest_real_wait_cap(200'000);
  call_with(kMain, kHostStub, 0xFFFFFFFF, 0, kMain + 4);
  on(kMain + 4, record_v0("main", kMain + 8));
  finish(kMain + 8, "main");
  start_main(kMain);
  // Read before the run, while main is the current thread; the stop message is checked against it
  // below.
  const i32 main_uid = kernel().current_uid;
  // EXPECT_NONFATAL_FAILURE runs its statement inside a static function, which can reach neither
  // locals nor members of the fixture, hence the static pointer. The macro also demands exactly
  // one failure containing the given text.
  static Runtime* running;
  running = runtime.get();
  EXPECT_NONFATAL_FAILURE(running->run(kMain, 100), "kernel slept for a host condition or for pacing");
  const std::string stopped = runtime->stop_message();
  EXPECT_TRUE(stopped.starts_with("The guest still waited on real time after ")) << stopped;
  EXPECT_NE(stopped.find("(its cap 200 ms)"), std::string::npos) << stopped;
  // The pc shown is the value of ra, where main would resume, not the address of the stub it
  // called.
  EXPECT_NE(stopped.find("\n  uid=" + std::to_string(main_uid) +
                         " module_start prio=0x00000020 waiting wait=host object=0 pc=" + velmora::hex_u32(kMain + 4)),
            std::string::npos)
      << stopped;
  EXPECT_TRUE(events().empty());

  // No failure is expected around this second run, so a repeated one would fail the case.
  running->run(kIdleAddress, 100);
  EXPECT_TRUE(runtime->stop_message().starts_with("The guest still waited on real time after "))
      << runtime->stop_message();
  EXPECT_TRUE(events().empty());
}

// ---- Wake routines on parked records ----

class WakeRulesTest : public KernelTest {
 protected:
  // Turns a fresh thread into one that looks blocked. It does not enter the uid in any waiter
  // queue; the caller has to do that.
  i32 parked(u32 kind, i32 object, u32 count, u32 mode = 0, u32 result = 0) {
    const i32 uid = spawn("t", 0x08A00000, 30);
    ThreadRecord* t = kernel().find_thread(uid);
    t->state = kThreadWaiting;
    t->wait.kind = kind;
    t->wait.object = object;
    t->wait.count_or_pattern = count;
    t->wait.mode = mode;
    t->wait.result_address = result;
    // A marker that only a wake should replace with a result.
    t->registers.gpr[reg::v0] = 0xDEAD;
    return uid;
  }
};

TEST_F(WakeRulesTest, SemaphoreServesWaitersInOrder) {
  const i32 sema = kernel().next_uid++;
  const i32 first = parked(kWaitSema, sema, 3);
  const i32 second = parked(kWaitSema, sema, 1);
  Semaphore& s = kernel().semaphores[sema];
  s.waiters = {first, second};
  // The second waiter needs just 1 and could be served from 2, but must not overtake the first,
  // which needs 3. With 4 both are served: 4 - 3 - 1 = 0.
  s.count = 2;
  kernel().wake_semaphore_waiters(sema);
  EXPECT_EQ(s.waiters.size(), 2u);  // the first waiter blocks the queue
  s.count = 4;
  kernel().wake_semaphore_waiters(sema);
  EXPECT_TRUE(s.waiters.empty());
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(kernel().find_thread(first)->state, kThreadReady);
  EXPECT_EQ(kernel().find_thread(second)->registers.gpr[reg::v0], 0u);
  kernel().wake_semaphore_waiters(9999);  // unknown: nothing
}

TEST_F(WakeRulesTest, EventFlagClearAllGivesLaterWaitersNothing) {
  const i32 flag = kernel().next_uid++;
  const u32 out1 = 0x08800300, out2 = 0x08800304;
  // Mode bit 0x01 accepts any bit of the pattern, and 0x10 clears the whole flag once this waiter
  // is served. The first waiter matches 0x7, gets the bits as they were before clearing, and
  // leaves 0 for the two behind it.
  const i32 first = parked(kWaitEventFlag, flag, 0x3, 0x01 | 0x10, out1);
  const i32 second = parked(kWaitEventFlag, flag, 0x1, 0x01, out2);
  const i32 all = parked(kWaitEventFlag, flag, 0x6, 0x00, 0);
  EventFlag& f = kernel().event_flags[flag];
  f.waiters = {first, second, all};
  f.bits = 0x7;
  kernel().wake_event_flag_waiters(flag);
  EXPECT_EQ(memory().read32(out1), 0x7u);
  EXPECT_EQ(f.bits, 0u);
  EXPECT_EQ(kernel().find_thread(first)->state, kThreadReady);
  EXPECT_EQ(kernel().find_thread(second)->state, kThreadWaiting);
  EXPECT_EQ(f.waiters, (std::deque<i32>{second, all}));
  // Unlike the semaphore queue, a waiter that does not match is passed over: 0x6 has no bit of the
  // second's 0x1 but both bits of the last one's 0x6.
  f.bits = 0x6;
  kernel().wake_event_flag_waiters(flag);
  EXPECT_EQ(f.waiters, (std::deque<i32>{second}));
  // Bit 0x4 alone satisfies the pattern 0x6 in any-bit mode, but not when all bits are needed.
  EXPECT_TRUE(event_flag_matches(0x4, 0x6, 1));
  EXPECT_FALSE(event_flag_matches(0x4, 0x6, 0));
}

TEST_F(WakeRulesTest, MutexAndMailboxHandOver) {
  const i32 mutex = kernel().next_uid++;
  // A uid with no thread behind it. The hand-over must drop it and go on to the next waiter, or
  // the mutex would belong to nobody.
  const i32 gone = 4242;
  const i32 waiter = parked(kWaitMutex, mutex, 2);
  Mutex& m = kernel().mutexes[mutex];
  m.waiters = {gone, waiter};
  kernel().hand_over_mutex(mutex);
  EXPECT_EQ(m.owner, waiter);
  // The new owner gets the count it asked for when it parked, not 1.
  EXPECT_EQ(m.lock_count, 2);
  EXPECT_TRUE(m.waiters.empty());

  const i32 box = kernel().next_uid++;
  const u32 out = 0x08800400;
  const i32 receiver = parked(kWaitMailbox, box, 0, 0, out);
  Mailbox& mb = kernel().mailboxes[box];
  mb.receivers = {receiver};
  kernel().wake_mailbox_receivers(box);
  EXPECT_EQ(kernel().find_thread(receiver)->state, kThreadWaiting);  // no message yet
  // The oldest message goes out, its address written to the receiver's result word, and the other
  // stays for a later receive.
  mb.messages = {0x08801000, 0x08802000};
  kernel().wake_mailbox_receivers(box);
  EXPECT_EQ(memory().read32(out), 0x08801000u);
  EXPECT_EQ(mb.messages.size(), 1u);
  EXPECT_EQ(kernel().find_thread(receiver)->state, kThreadReady);
}

TEST_F(WakeRulesTest, CallbackNotifiedTwiceRunsOnce) {
  start_main(0x08A00000);
  const i32 cb = kernel().next_uid++;
  CallbackRecord& r = kernel().callbacks[cb];
  r.uid = cb;
  r.function = 0x08A05000;
  r.argument = 0x99;
  // check_callbacks is called here for the current thread, so the callback has to belong to it.
  r.owner = kernel().current_uid;
  kernel().notify_callback(cb, 1);
  kernel().notify_callback(cb, 2);
  EXPECT_TRUE(kernel().check_callbacks());
  ASSERT_EQ(kernel().pending_calls.size(), 1u);
  const GuestCall& call = kernel().pending_calls.front();
  EXPECT_EQ(call.pc, 0x08A05000u);
  // The first argument is the number of notifications, the second the argument of the latest one,
  // and the third the callback's own value. Both 2s are thus different things: the 1 passed first
  // is lost.
  EXPECT_EQ(call.arguments[0], 2u);
  EXPECT_EQ(call.arguments[1], 2u);
  EXPECT_EQ(call.arguments[2], 0x99u);
  EXPECT_EQ(call.count, 4u);
  // Delivery resets the notification count, so a second check has nothing to queue.
  EXPECT_FALSE(kernel().check_callbacks());
  EXPECT_EQ(r.notification_count, 0u);
}

}  // namespace
}  // namespace tandril::test
