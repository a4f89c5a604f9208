/*
 * Checks the semaphore calls in two ways. Direct calls run a handler at once on the main thread's
 * registers and suit cases where nothing blocks. Scripts let threads A and B, at priorities 20 and
 * 21, block before the main thread's script acts on the semaphore. Both are more urgent than the
 * main thread, so when a call wakes them they log their results before that call's own result is
 * logged. The order of events() is therefore part of what is checked, together with the count and
 * queue length seen at that moment.
 */
#include "sync_fixture.h"

namespace tandril::test {
namespace {

constexpr u32 kSemaphoreName = 0x08800100;
constexpr u32 kSemaphoreWordA = 0x08800200;
// Directly follows the first word, so two threads can have separate timeout words.
constexpr u32 kWordB = 0x08800204;
constexpr u32 kCallbackCode = 0x08A40000;

// These codes have the top bit set and are negative as i32, which is how create() tells them from
// a uid.
constexpr u32 kUnknown = 0x80020199;
constexpr u32 kSemaphoreIllegalCount = 0x800201BD;
constexpr u32 kOverflow = 0x800201AE;
constexpr u32 kZero = 0x800201AD;
constexpr u32 kSemaphoreDeleted = 0x800201B5;
constexpr u32 kSemaphoreTimeout = 0x800201A8;

class SemaphoreTest : public SyncTest {
 protected:
  i32 create(i32 initial, i32 maximum) {
    const u32 uid = call("sceKernelCreateSema", {0, 0, static_cast<u32>(initial), static_cast<u32>(maximum)});
    // Uids start at 256, so this catches both an error code and a uid that is too small.
    EXPECT_GE(static_cast<i32>(uid), 256);
    return static_cast<i32>(uid);
  }
  // Throws for a uid that is no longer in the map; state() is the one to use once a semaphore may
  // be deleted.
  Semaphore& sema(i32 uid) { return kernel().semaphores.at(uid); }
  // "count=<n> waiters=<n>" of the semaphore, or "gone".
  std::function<std::string()> state(i32 uid) {
    // Captures the uid and looks it up when the observation runs, so it reports the semaphore as
    // it is after the call and copes with one deleted in between.
    return [uid] {
      auto& map = Kernel::instance().semaphores;
      auto it = map.find(uid);
      if (it == map.end()) return std::string("gone");
      return "count=" + std::to_string(it->second.count) + " waiters=" + std::to_string(it->second.waiters.size());
    };
  }
};

TEST_F(SemaphoreTest, CreateChecksCountsAndKeepsNameAndAttributes) {
  struct Case {
    i32 initial;
    i32 maximum;
    bool accepted;
  };
  // Accepted are a maximum of at least 1 and an initial count from 0 up to that maximum, both ends
  // included.
  const Case cases[] = {{0, 0, false}, {0, -1, false}, {-1, 1, false}, {2, 1, false},
                        {1, 1, true},  {0, 5, true},   {5, 5, true}};
  for (const Case& c : cases) {
    const u32 r = call("sceKernelCreateSema", {0, 0, static_cast<u32>(c.initial), static_cast<u32>(c.maximum)});
    if (!c.accepted) {
      EXPECT_EQ(r, kSemaphoreIllegalCount) << c.initial << "/" << c.maximum;
      continue;
    }
    ASSERT_TRUE(kernel().semaphores.count(static_cast<i32>(r))) << c.initial << "/" << c.maximum;
    EXPECT_EQ(sema(static_cast<i32>(r)).count, c.initial);
    EXPECT_EQ(sema(static_cast<i32>(r)).maximum, c.maximum);
  }
  // The three accepted rows are the only entries; a refused creation leaves nothing behind.
  EXPECT_EQ(kernel().semaphores.size(), 3u);

  // Forty characters are more than the kernel keeps, so the cut to 31 can be seen.
  write_guest_string(memory(), kSemaphoreName, std::string(40, 'n'), 64);
  const i32 uid = static_cast<i32>(call("sceKernelCreateSema", {kSemaphoreName, 0x100, 0, 1}));
  EXPECT_EQ(sema(uid).name, std::string(31, 'n'));  // names keep 31 characters
  EXPECT_EQ(sema(uid).attributes, 0x100u);
  // One uid counter for everything: the main thread took 256.
  EXPECT_GT(uid, 256);
}

// A count below 1 is refused before the uid is looked up.
TEST_F(SemaphoreTest, CountsAreCheckedBeforeTheUid) {
  // With uid 0 in both calls, only the count differs: 0 gives the count error, 1 gets as far as
  // the failed lookup.
  EXPECT_EQ(call("sceKernelPollSema", {0, 0}), kSemaphoreIllegalCount);
  EXPECT_EQ(call("sceKernelPollSema", {0, 1}), kUnknown);
  EXPECT_EQ(call("sceKernelWaitSema", {0, 0, 0}), kSemaphoreIllegalCount);
  // The count is read as signed, so all ones is -1 and refused although the uid is unknown too.
  EXPECT_EQ(call("sceKernelWaitSemaCB", {12345, 0xFFFFFFFF, 0}), kSemaphoreIllegalCount);
  EXPECT_EQ(call("sceKernelWaitSema", {12345, 1, 0}), kUnknown);
}

// Each row gets a new semaphore, so no count carries over. The calls pass two arguments; the
// fixture loads 0 into the other argument registers, which leaves the waits without a timeout
// word.
TEST_F(SemaphoreTest, CallsWithoutWaitersFollowTheCountRules) {
  struct Case {
    const char* function;
    i32 count;
    i32 maximum;
    i32 argument;
    u32 result;
    i32 count_after;
  };
  // A signal is refused when the sum passes the maximum: 1 + 2 > 2 leaves the count at 1. Asking
  // for 6 of at most 5 separates the two ways of taking: a poll just finds too little, while a
  // wait is refused as an illegal count because it could never be met.
  const Case cases[] = {
      {"sceKernelSignalSema", 1, 2, 1, 0, 2},
      {"sceKernelSignalSema", 1, 2, 2, kOverflow, 1},
      {"sceKernelSignalSema", 2, 2, -1, 0, 1},  // the sign is not checked
      {"sceKernelPollSema", 2, 5, 2, 0, 0},
      {"sceKernelPollSema", 1, 5, 2, kZero, 1},
      {"sceKernelPollSema", 1, 5, 0, kSemaphoreIllegalCount, 1},
      {"sceKernelPollSema", 5, 5, 6, kZero, 5},  // the maximum is not consulted
      {"sceKernelWaitSema", 3, 5, 2, 0, 1},
      {"sceKernelWaitSema", 5, 5, 6, kSemaphoreIllegalCount, 5},
      {"sceKernelWaitSema", 5, 5, 0, kSemaphoreIllegalCount, 5},
      {"sceKernelWaitSema", 5, 5, -1, kSemaphoreIllegalCount, 5},
      {"sceKernelWaitSemaCB", 3, 5, 3, 0, 0},
  };
  for (const Case& c : cases) {
    const i32 uid = create(c.count, c.maximum);
    EXPECT_EQ(call(c.function, {static_cast<u32>(uid), static_cast<u32>(c.argument)}), c.result)
        << c.function << " count=" << c.count << " max=" << c.maximum << " arg=" << c.argument;
    EXPECT_EQ(sema(uid).count, c.count_after) << c.function << " arg=" << c.argument;
    EXPECT_TRUE(sema(uid).waiters.empty());
  }
  // The 1 is a valid count, so the calls get past that check and fail on the uid.
  for (const char* f : {"sceKernelSignalSema", "sceKernelPollSema", "sceKernelWaitSema", "sceKernelDeleteSema"}) {
    EXPECT_EQ(call(f, {12345, 1}), kUnknown) << f;
  }
}

// A blocks on an empty semaphore and the signal hands it the single unit. A therefore already sees
// count 0 and an empty queue, and the main thread sees the same once its signal returns.
TEST_F(SemaphoreTest, SignalWakesTheWaiterAndCountsItAgainstTheMaximum) {
  const i32 s = create(0, 1);
  const u32 su = static_cast<u32>(s);
  script(kScriptA, {{"sceKernelWaitSema", {su, 1, 0}, "A wait", state(s)}});
  script(kMainScript, {{"sceKernelSignalSema", {su, 1}, "signal", state(s)}});
  spawn("A", kScriptA, 20);
  run_all();
  EXPECT_EQ(events(), (std::vector<std::string>{"A wait=0x00000000", "count=0 waiters=0", "signal=0x00000000",
                                                "count=0 waiters=0"}));
}

// The queue is served from the front. A wants 3 of 2, so B queues behind it although its 1 is
// there, and even the poll for 1 fails. The first signal makes 3, which A takes whole; the second
// gives B its unit.
TEST_F(SemaphoreTest, ALargeWaitHoldsBackLaterSmallerOnes) {
  const i32 s = create(2, 5);
  const u32 su = static_cast<u32>(s);
  script(kScriptA, {{"sceKernelWaitSema", {su, 3, 0}, "A"}});
  script(kScriptB, {{"sceKernelWaitSema", {su, 1, 0}, "B"}});
  script(kMainScript, {{"sceKernelPollSema", {su, 1}, "poll", state(s)},
                       {"sceKernelSignalSema", {su, 1}, "signal", state(s)},
                       {"sceKernelSignalSema", {su, 1}, "signal", state(s)}});
  spawn("A", kScriptA, 20);
  spawn("B", kScriptB, 21);
  run_all();
  EXPECT_EQ(events(),
            (std::vector<std::string>{"poll=0x800201AD", "count=2 waiters=2", "A=0x00000000", "signal=0x00000000",
                                      "count=0 waiters=1", "B=0x00000000", "signal=0x00000000", "count=0 waiters=0"}));
}

// The limit subtracts the number of waiting threads, not the units they want: two waiters count as
// 2 although they ask for 7 in all. The refused signal changes neither the count nor the queue.
TEST_F(SemaphoreTest, QueuedWaitersLeaveRoomForASignalAboveTheMaximum) {
  const i32 s = create(2, 5);
  const u32 su = static_cast<u32>(s);
  script(kScriptA, {{"sceKernelWaitSema", {su, 4, 0}, "A"}});
  script(kScriptB, {{"sceKernelWaitSema", {su, 3, 0}, "B"}});
  // 2 + 6 - 2 > 5 is refused; 2 + 5 - 2 is not: A takes 4, B waits for 3 of 3.
  script(kMainScript, {{"sceKernelSignalSema", {su, 6}, "signal6", state(s)},
                       {"sceKernelSignalSema", {su, 5}, "signal5", state(s)}});
  spawn("A", kScriptA, 20);
  spawn("B", kScriptB, 21);
  run_all();
  EXPECT_EQ(events(), (std::vector<std::string>{"signal6=0x800201AE", "count=2 waiters=2", "A=0x00000000",
                                                "B=0x00000000", "signal5=0x00000000", "count=0 waiters=0"}));
}

// Both kinds of wait end with the deleted code before the delete returns. From then on the uid is
// unknown, so even a wait comes back at once instead of blocking.
TEST_F(SemaphoreTest, DeleteWakesEveryWaiterAndForgetsTheUid) {
  const i32 s = create(0, 1);
  const u32 su = static_cast<u32>(s);
  script(kScriptA, {{"sceKernelWaitSema", {su, 1, 0}, "A"}});
  script(kScriptB, {{"sceKernelWaitSemaCB", {su, 1, 0}, "B"}});
  script(kMainScript, {{"sceKernelDeleteSema", {su}, "delete", state(s)},
                       {"sceKernelSignalSema", {su, 1}, "signal"},
                       {"sceKernelWaitSema", {su, 1, 0}, "wait"},
                       {"sceKernelPollSema", {su, 1}, "poll"},
                       {"sceKernelDeleteSema", {su}, "delete"}});
  spawn("A", kScriptA, 20);
  spawn("B", kScriptB, 21);
  run_all();
  EXPECT_EQ(events(), (std::vector<std::string>{"A=" + hex(kSemaphoreDeleted), "B=" + hex(kSemaphoreDeleted), "delete=0x00000000", "gone",
                                                "signal=" + hex(kUnknown), "wait=" + hex(kUnknown),
                                                "poll=" + hex(kUnknown), "delete=" + hex(kUnknown)}));
}

TEST_F(SemaphoreTest, TimeoutsLeaveTheQueueAndWakesReportTheTimeLeft) {
  const i32 s1 = create(0, 1);
  const i32 s2 = create(0, 1);
  memory().store32(kSemaphoreWordA, 1000);
  memory().store32(kWordB, 1000);
  // The label is kept as a plain pointer, which is fine for the string literals passed here. The
  // guest word is read when the observation runs, after the wait has ended.
  auto word = [this](const char* name, u32 address) {
    return [this, name, address] { return std::string(name) + " word=" + std::to_string(memory().read32(address)); };
  };
  script(kScriptA, {{"sceKernelWaitSema", {static_cast<u32>(s1), 1, kSemaphoreWordA}, "A", word("A", kSemaphoreWordA)}});
  script(kScriptB, {{"sceKernelWaitSema", {static_cast<u32>(s2), 1, kWordB}, "B", word("B", kWordB)}});
  // B is signalled at 400 us and finds 1000 - 400 = 600 in its word. The second delay lasts until
  // 2400, well past the end of A's wait at 1000, so the final state shows that the timed-out
  // thread has left the queue.
  script(kMainScript, {{"delay", {400}},
                       {"sceKernelSignalSema", {static_cast<u32>(s2), 1}, "signal"},
                       {"delay", {2000}, "", state(s1)}});
  spawn("A", kScriptA, 20);
  spawn("B", kScriptB, 21);
  run_all();
  EXPECT_EQ(events(), (std::vector<std::string>{"B=0x00000000", "B word=600", "signal=0x00000000", "A=" + hex(kSemaphoreTimeout),
                                                "A word=0", "count=0 waiters=0"}));
}

TEST_F(SemaphoreTest, WaitWithCallbacksRunsTheNotifiedCallbackFirst) {
  const i32 s = create(1, 1);
  // The callback is put into the kernel's table by hand, owned by the main thread, and notified
  // before the run. It is already pending when the wait begins.
  CallbackRecord cb;
  cb.uid = kernel().next_uid++;
  cb.name = "cb";
  cb.function = kCallbackCode;
  cb.owner = kernel().current_uid;
  kernel().callbacks[cb.uid] = cb;
  kernel().notify_callback(cb.uid, 7);
  // The notify argument 7 arrives in a1. Jumping to ra ends the callback and lets the interrupted
  // wait finish.
  on(kCallbackCode, [](AllegrexContext& c) {
    events().push_back("callback arg=" + std::to_string(c.gpr[reg::a1]));
    c.pc = c.gpr[reg::ra];
  });
  // The unit is available, so the wait has no need to block, yet the callback must still come
  // before its result.
  script(kMainScript, {{"sceKernelWaitSemaCB", {static_cast<u32>(s), 1, 0}, "wait", state(s)}});
  run_all();
  EXPECT_EQ(events(), (std::vector<std::string>{"callback arg=7", "wait=0x00000000", "count=0 waiters=0"}));
}

// A wants 5 and B wants 4 of the 2 units, so both are queued when the cancels begin. A count of 11
// is above the maximum of 10 and is refused with the queue intact. The next cancel ends both waits
// without giving them units, so the count is the full 3 afterwards.
TEST_F(SemaphoreTest, CancelEndsEveryWaitAndSetsTheCount) {
  constexpr u32 kCanceled = 0x800201A9;
  constexpr u32 kWaiting = 0x08800208;
  const i32 s = create(2, 10);
  const u32 su = static_cast<u32>(s);
  script(kScriptA, {{"sceKernelWaitSema", {su, 5, 0}, "A"}});
  script(kScriptB, {{"sceKernelWaitSemaCB", {su, 4, 0}, "B"}});
  script(kMainScript, {{"sceKernelCancelSema", {su, 11, kWaiting}, "too many", state(s)},
                       {"sceKernelCancelSema", {su, 3, kWaiting}, "cancel", state(s)},
                       {"sceKernelCancelSema", {su, 0xFFFFFFFF, 0}, "back to the start", state(s)},
                       {"sceKernelCancelSema", {4242, 1, 0}, "unknown"}});
  spawn("A", kScriptA, 20);
  spawn("B", kScriptB, 21);
  // A filler that differs from the expected number of waiters. The last two cancels pass 0 as the
  // address, so the 2 stored by the successful one is still there at the end.
  memory().store32(kWaiting, 0xEEEE);
  run_all();
  // Both waiters end inside the cancel and, more urgent, run before it
  // returns; a count of -1 restores the count given at creation.
  EXPECT_EQ(events(), (std::vector<std::string>{"too many=" + hex(kSemaphoreIllegalCount), "count=2 waiters=2",
                                                "A=" + hex(kCanceled), "B=" + hex(kCanceled), "cancel=0x00000000",
                                                "count=3 waiters=0", "back to the start=0x00000000",
                                                "count=2 waiters=0", "unknown=" + hex(kUnknown)}));
  EXPECT_EQ(memory().read32(kWaiting), 2u);
}

// No signal is sent here: T1 leaving the queue is enough to serve T2. T1 wants 5 of 1 and blocks
// T2, which wants just 1. When T1 gives up at 200 us, T2 gets its unit at that same moment with
// 1000 - 200 = 800 left.
TEST_F(SemaphoreTest, AFrontWaiterThatTimesOutLetsTheNextOneTakeTheCount) {
  const i32 s = create(1, 10);
  const u32 su = static_cast<u32>(s);
  memory().store32(kSemaphoreWordA, 200);
  memory().store32(kWordB, 1000);
  script(kScriptA, {{"sceKernelWaitSema", {su, 5, kSemaphoreWordA}, "T1"}});
  script(kScriptB, {{"sceKernelWaitSema", {su, 1, kWordB}, "T2", [this] {
                       return "T2 at " + std::to_string(kernel().clock) + " left " +
                              std::to_string(memory().read32(kWordB));
                     }}});
  // Holds the main thread back until both waits are over, so the state shows T2's unit taken.
  script(kMainScript, {{"delay", {2000}, "", state(s)}});
  spawn("T1", kScriptA, 20);
  spawn("T2", kScriptB, 21);
  run_all();
  EXPECT_EQ(events(), (std::vector<std::string>{"T1=" + hex(kSemaphoreTimeout), "T2=0x00000000", "T2 at 200 left 800",
                                                "count=0 waiters=0"}));
}

TEST_F(SemaphoreTest, CallsThatCouldWaitAreRefusedWhileNoSwitchMayHappen) {
  const i32 s = create(1, 1);
  const u32 su = static_cast<u32>(s);
  for (const bool interrupts : {false, true}) {
    // The first pass turns off dispatching alone and the second turns off interrupts alone,
    // showing that either one is enough to refuse a wait.
    kernel().dispatch_enabled = interrupts;
    kernel().interrupts_enabled = !interrupts;
    // Refused before anything else: also for a count that is there, or an
    // unknown uid; the count is left alone.
    EXPECT_EQ(call("sceKernelWaitSema", {su, 1, 0}), kErrorCannotWait);
    EXPECT_EQ(call("sceKernelWaitSemaCB", {su, 1, 0}), kErrorCannotWait);
    EXPECT_EQ(call("sceKernelWaitSema", {4242, 1, 0}), kErrorCannotWait);
    EXPECT_EQ(sema(s).count, 1);
    // Polls and signals remain allowed. The poll takes the single unit and the signal returns it,
    // so the second pass starts from count 1 again.
    EXPECT_EQ(call("sceKernelPollSema", {su, 1}), 0u);
    EXPECT_EQ(call("sceKernelSignalSema", {su, 1}), 0u);
  }
}

}  // namespace
}  // namespace tandril::test
