/*
 * Tests the kernel's mutexes through the guest calls, both the ordinary ones addressed by uid and
 * the lightweight ones addressed by a five-word work area in guest memory. The lightweight calls
 * act on a kernel mutex whose uid is in the last word of the area, and successful ones copy its
 * state back. Single-thread rules are checked by direct calls made as the main thread. Waiting,
 * hand-over, timeout and deletion are checked by scripted threads, whose return values and probe
 * texts are compared in the order they were logged.
 */
#include <climits>
#include <utility>

#include "sync_fixture.h"

namespace tandril::test {
namespace {

constexpr u32 kMutexName = 0x08800100;
// The five words are the lock count, the owner's uid, the attributes, the number of waiting
// threads and the uid of the kernel mutex.
constexpr u32 kArea = 0x08800400;
constexpr u32 kMutexWordA = 0x08800200;

constexpr u32 kMutexUnknown = 0x800201C3;
// Lightweight calls have their own codes for an unknown mutex, for unlocking a free one and for
// locking again without attribute 0x200. The illegal count and underflow codes are shared with the
// ordinary calls.
constexpr u32 kLwUnknown = 0x800201CA;
constexpr u32 kLwUnlocked = 0x800201CC;
constexpr u32 kLwRecursive = 0x800201CF;
constexpr u32 kIllegalCount = 0x800201BD;
constexpr u32 kLocked = 0x800201C4;
constexpr u32 kNotOwner = 0x800201C5;
constexpr u32 kUnderflow = 0x800201C7;
constexpr u32 kRecursive = 0x800201C8;
constexpr u32 kMutexDeleted = 0x800201B5;
constexpr u32 kMutexTimeout = 0x800201A8;

// Gives the tests short access to a mutex's kernel state and to the work area. The probes return
// functions, so the values are read when the scripted step has run and not when the script is
// written.
class MutexTest : public SyncTest {
 protected:
  // Creates an unnamed mutex from the main thread. A positive initial count makes that thread the
  // owner. The signed check rejects error codes, which are negative as i32.
  i32 create(u32 attributes, i32 initial = 0) {
    const u32 uid = call("sceKernelCreateMutex", {0, attributes, static_cast<u32>(initial)});
    EXPECT_GE(static_cast<i32>(uid), 256);
    return static_cast<i32>(uid);
  }
  Mutex& mutex(i32 uid) { return kernel().mutexes.at(uid); }
  i32 main_uid() const { return main_thread; }
  // "owner=<uid> count=<n> waiters=<n>" of the mutex, or "gone".
  std::function<std::string()> state(i32 uid) {
    // Finds the mutex by uid on every call, so the probe can be used after a delete and answers
    // "gone" where mutex() would throw.
    return [uid] {
      auto& map = Kernel::instance().mutexes;
      auto it = map.find(uid);
      if (it == map.end()) return std::string("gone");
      return "owner=" + std::to_string(it->second.owner) + " count=" + std::to_string(it->second.lock_count) +
             " waiters=" + std::to_string(it->second.waiters.size());
    };
  }
  // The five words of the work area at kArea.
  std::vector<u32> area() {
    std::vector<u32> words;
    for (u32 i = 0; i < 5; ++i) words.push_back(memory().read32(kArea + 4 * i));
    return words;
  }
  std::function<std::string()> area_text() {
    return [this] {
      std::string text = "area";
      for (u32 w : area()) text += " " + std::to_string(static_cast<i32>(w));
      return text;
    };
  }
};

TEST_F(MutexTest, CreateTakesTheInitialCountAsTheCallersLock) {
  write_guest_string(memory(), kMutexName, "m", 8);
  const i32 held = static_cast<i32>(call("sceKernelCreateMutex", {kMutexName, 0x200, 2}));
  EXPECT_EQ(mutex(held).name, "m");
  EXPECT_EQ(mutex(held).owner, main_uid());
  EXPECT_EQ(mutex(held).lock_count, 2);
  // With an initial count of 0 nobody holds the mutex, and the owner is 0.
  const i32 free = create(0x200, 0);
  EXPECT_EQ(mutex(free).owner, 0);
  EXPECT_EQ(mutex(free).attributes, 0x200u);
  // A negative count, or above 1 without attribute 0x200, makes no mutex.
  const std::size_t count = kernel().mutexes.size();
  // The first pair exceeds the limit of 1 that applies without attribute 0x200. The others show
  // that 0x200 lifts that limit but does not admit negative counts.
  for (const auto& [attributes, initial] : {std::pair<u32, i32>{0, 2}, {0, -1}, {0x200, -1}, {0x200, INT32_MIN}}) {
    EXPECT_EQ(call("sceKernelCreateMutex", {kMutexName, attributes, static_cast<u32>(initial)}), kIllegalCount)
        << attributes << " " << initial;
    EXPECT_EQ(call("sceKernelCreateLwMutex", {kArea, kMutexName, attributes, static_cast<u32>(initial)}), kIllegalCount)
        << attributes << " " << initial;
  }
  EXPECT_EQ(kernel().mutexes.size(), count);
}

TEST_F(MutexTest, LockAndUnlockByTheOwnerFollowTheCountRules) {
  struct Case {
    u32 attributes;
    i32 initial;
    const char* function;
    i32 count;
    u32 result;
    i32 count_after;
  };
  // A refused call leaves the count as it was. Without 0x200, a count above 1 is illegal even on a
  // free mutex, and a second lock by the owner is recursive. With 0x200 counts add up, as in 2 + 2
  // = 4, and a sum beyond INT32_MAX is illegal. Unlocking 3 of 2 is an underflow and does not
  // release what is held.
  const Case cases[] = {
      {0, 0, "sceKernelLockMutex", 1, 0, 1},
      {0, 0, "sceKernelLockMutex", 3, kIllegalCount, 0},
      {0x200, 0, "sceKernelLockMutex", 3, 0, 3},
      {0, 1, "sceKernelLockMutex", 1, kRecursive, 1},
      {0x200, 1, "sceKernelLockMutex", 1, 0, 2},
      {0, 0, "sceKernelLockMutex", 0, kIllegalCount, 0},
      {0, 0, "sceKernelLockMutex", -1, kIllegalCount, 0},
      {0x200, 0, "sceKernelLockMutex", -1, kIllegalCount, 0},
      // The count never wraps: one more than the largest count is refused.
      {0x200, INT32_MAX, "sceKernelLockMutex", 1, kIllegalCount, INT32_MAX},
      {0x200, INT32_MAX - 1, "sceKernelLockMutex", 1, 0, INT32_MAX},
      {0, 0, "sceKernelTryLockMutex", 1, 0, 1},
      {0, 0, "sceKernelTryLockMutex", 2, kIllegalCount, 0},
      {0, 1, "sceKernelTryLockMutex", 1, kRecursive, 1},
      {0x200, 2, "sceKernelTryLockMutex", 2, 0, 4},
      {0x200, 2, "sceKernelTryLockMutex", INT32_MAX, kIllegalCount, 2},
      {0x200, 2, "sceKernelUnlockMutex", 1, 0, 1},
      {0x200, 2, "sceKernelUnlockMutex", 2, 0, 0},
      {0x200, 2, "sceKernelUnlockMutex", 3, kUnderflow, 2},
      {0, 1, "sceKernelUnlockMutex", 0, kIllegalCount, 1},
      {0, 0, "sceKernelUnlockMutex", 1, kNotOwner, 0},
  };
  for (const Case& c : cases) {
    // A fresh mutex for each row keeps the cases independent of their order.
    const i32 m = create(c.attributes, c.initial);
    EXPECT_EQ(call(c.function, {static_cast<u32>(m), static_cast<u32>(c.count)}), c.result)
        << c.function << " attr=" << c.attributes << " initial=" << c.initial << " count=" << c.count;
    EXPECT_EQ(mutex(m).lock_count, c.count_after) << c.function << " count=" << c.count;
    // The owner is reset to 0 exactly when the count reaches 0, so a partly unlocked mutex still
    // belongs to main.
    EXPECT_EQ(mutex(m).owner, c.count_after > 0 ? main_uid() : 0) << c.function << " count=" << c.count;
  }
  for (const char* f :
       {"sceKernelLockMutex", "sceKernelTryLockMutex", "sceKernelUnlockMutex", "sceKernelDeleteMutex"}) {
    EXPECT_EQ(call(f, {4242, 1}), kMutexUnknown) << f;
  }
}

TEST_F(MutexTest, OnlyTheFirstWaiterReceivesTheReleasedMutex) {
  const i32 m = create(0x200, 1);
  const u32 mu = static_cast<u32>(m);
  // A asks for a count of 2 and receives all of it at the hand-over, so its state shows count=2
  // although main held just 1. B and C keep waiting, hence waiters=2.
  script(kScriptA, {{"sceKernelLockMutex", {mu, 2, 0}, "A", state(m)}});
  script(kScriptB, {{"sceKernelLockMutex", {mu, 1, 0}, "B"}});
  script(kScriptC, {{"sceKernelLockMutex", {mu, 1, 0}, "C"}});
  script(kMainScript, {{"sceKernelUnlockMutex", {mu, 1}, "unlock", state(m)},
                       {"sceKernelUnlockMutex", {mu, 1}, "unlock again"}});
  const i32 a = spawn("A", kScriptA, 20);
  spawn("B", kScriptB, 21);
  spawn("C", kScriptC, 22);
  run_all();
  // A receives the mutex at the unlock and, more urgent, runs before it returns.
  const std::string owned_by_a = "owner=" + std::to_string(a) + " count=2 waiters=2";
  EXPECT_EQ(events(), (std::vector<std::string>{"A=0x00000000", owned_by_a, "unlock=0x00000000", owned_by_a,
                                                "unlock again=" + hex(kNotOwner)}));
}

TEST_F(MutexTest, RecursiveLockNeedsEveryUnlockBeforeAHandOver) {
  const i32 m = create(0x200, 0);
  const u32 mu = static_cast<u32>(m);
  // Main locks twice by direct calls before the threads run, so A finds a count of 2. The first
  // unlock leaves count=1 with A still waiting, and the second hands the mutex over.
  EXPECT_EQ(call("sceKernelLockMutex", {mu, 1}), 0u);
  EXPECT_EQ(call("sceKernelLockMutex", {mu, 1}), 0u);
  script(kScriptA, {{"sceKernelLockMutex", {mu, 1, 0}, "A"}});
  script(kMainScript,
         {{"sceKernelUnlockMutex", {mu, 1}, "unlock", state(m)}, {"sceKernelUnlockMutex", {mu, 1}, "unlock"}});
  const i32 a = spawn("A", kScriptA, 20);
  run_all();
  EXPECT_EQ(events(),
            (std::vector<std::string>{"unlock=0x00000000", "owner=" + std::to_string(main_uid()) + " count=1 waiters=1",
                                      "A=0x00000000", "unlock=0x00000000"}));
  // A still owns the mutex after its script has ended, since it never unlocks it.
  EXPECT_EQ(mutex(m).owner, a);
}

TEST_F(MutexTest, ATimedOutWaiterIsPassedOverAndDeleteWakesTheRest) {
  const i32 m = create(0, 1);
  const i32 n = create(0, 1);
  const u32 mu = static_cast<u32>(m);
  const u32 nu = static_cast<u32>(n);
  memory().store32(kMutexWordA, 100);
  script(kScriptA, {{"sceKernelLockMutex", {mu, 1, kMutexWordA}, "A"}});
  script(kScriptB, {{"sceKernelLockMutex", {mu, 1, 0}, "B"}});
  script(kScriptC, {{"sceKernelLockMutex", {nu, 1, 0}, "C"}});
  // The delay of 1000 outlasts A's timeout of 100. By then A has left the queue, so the probe
  // shows one waiter and the unlock goes to B, the next in line. The second mutex is separate, so
  // deleting it wakes C alone.
  script(kMainScript, {{"delay", {1000}, "", state(m)},
                       {"sceKernelUnlockMutex", {mu, 1}, "unlock"},
                       {"sceKernelDeleteMutex", {nu}, "delete", state(n)}});
  spawn("A", kScriptA, 20);
  const i32 b = spawn("B", kScriptB, 21);
  spawn("C", kScriptC, 22);
  run_all();
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "A=" + hex(kMutexTimeout), "owner=" + std::to_string(main_uid()) + " count=1 waiters=1",
                          "B=0x00000000", "unlock=0x00000000", "C=" + hex(kMutexDeleted), "delete=0x00000000", "gone"}));
  EXPECT_EQ(mutex(m).owner, b);
  EXPECT_EQ(memory().read32(kMutexWordA), 0u);
}

TEST_F(MutexTest, LightweightCreateFillsTheWorkArea) {
  write_guest_string(memory(), kMutexName, "lw", 8);
  for (i32 initial : {0, 1}) {
    // Filling the area with a pattern first makes a word that create failed to write stand out.
    for (u32 i = 0; i < 5; ++i) memory().store32(kArea + 4 * i, 0xEEEEEEEE);
    EXPECT_EQ(call("sceKernelCreateLwMutex", {kArea, kMutexName, 0x200, static_cast<u32>(initial)}), 0u);
    const std::vector<u32> words = area();
    const i32 uid = static_cast<i32>(words[4]);
    // Must hold before mutex(uid) is used, because that lookup throws on an unknown uid.
    ASSERT_TRUE(kernel().mutexes.count(uid));
    EXPECT_EQ(mutex(uid).name, "lw");
    EXPECT_EQ(words, (std::vector<u32>{static_cast<u32>(initial), initial > 0 ? static_cast<u32>(main_uid()) : 0, 0x200,
                                       0, static_cast<u32>(uid)}));
  }
  // The second create replaced the registry entry; the first mutex lives on.
  EXPECT_EQ(kernel().mutexes.size(), 2u);
}

TEST_F(MutexTest, LightweightCallsMirrorTheMutexAndShareItsUid) {
  ASSERT_EQ(call("sceKernelCreateLwMutex", {kArea, 0, 0, 0}), 0u);
  const u32 uid = area()[4];
  const u32 me = static_cast<u32>(main_uid());
  struct Case {
    const char* function;
    u32 first;  // 0: the work area, else the uid
    i32 count;
    u32 result;
    u32 count_after;
    u32 owner_after;
  };
  // The rows share one mutex and build on each other, so their order matters. Unlocking it while
  // free gives different codes by area and by uid. Near the end it is unlocked and locked by uid,
  // then unlocked through the area, which works because both routes reach the same kernel mutex.
  const Case cases[] = {
      {"sceKernelUnlockLwMutex", 0, 1, kLwUnlocked, 0, 0},
      {"sceKernelUnlockMutex", 1, 1, kNotOwner, 0, 0},
      {"sceKernelLockLwMutex", 0, 0, kIllegalCount, 0, 0},
      {"sceKernelLockLwMutex", 0, 2, kIllegalCount, 0, 0},
      {"sceKernelLockLwMutex", 0, 1, 0, 1, me},
      {"sceKernelLockLwMutexCB", 0, 1, kLwRecursive, 1, me},
      {"sceKernelUnlockLwMutex", 0, 3, kUnderflow, 1, me},
      {"sceKernelUnlockLwMutex", 0, -1, kIllegalCount, 1, me},
      {"sceKernelUnlockMutex", 1, 1, 0, 0, 0},
      {"sceKernelLockMutex", 1, 1, 0, 1, me},
      {"sceKernelUnlockLwMutex", 0, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The uid-based calls leave the work area alone; the sentinel in the
    // count word shows which calls write it.
    memory().store32(kArea, 0xEEEEEEEE);
    EXPECT_EQ(call(c.function, {c.first == 0 ? kArea : uid, static_cast<u32>(c.count)}), c.result)
        << c.function << " count=" << c.count;
    const Mutex& m = mutex(static_cast<i32>(uid));
    EXPECT_EQ(static_cast<u32>(m.lock_count), c.count_after) << c.function << " count=" << c.count;
    EXPECT_EQ(static_cast<u32>(m.owner), c.owner_after) << c.function << " count=" << c.count;
    // The area is updated by a lightweight call that succeeds. After a refused call or one made by
    // uid the sentinel is still there. Lightweight calls also succeed with the sentinel in the
    // count word, so they judge by the kernel's count and not by the area's.
    const bool mirrored = c.first == 0 && c.result == 0;
    EXPECT_EQ(memory().read32(kArea), mirrored ? c.count_after : 0xEEEEEEEE) << c.function << " count=" << c.count;
    if (mirrored) {
      EXPECT_EQ(memory().read32(kArea + 4), c.owner_after);
    }
  }
  EXPECT_EQ(call("sceKernelDeleteLwMutex", {kArea}), 0u);
  EXPECT_FALSE(kernel().mutexes.count(static_cast<i32>(uid)));
  // The area's memory still exists after the delete, but the mutex it referred to does not, so the
  // calls report an unknown lightweight mutex and not a bad address.
  for (const char* f : {"sceKernelDeleteLwMutex", "sceKernelLockLwMutex", "sceKernelUnlockLwMutex"}) {
    EXPECT_EQ(call(f, {kArea, 1}), kLwUnknown) << f;
  }
  // A work area outside guest memory is refused before it is looked up.
  for (const char* f : {"sceKernelCreateLwMutex", "sceKernelDeleteLwMutex", "sceKernelLockLwMutex",
                        "sceKernelUnlockLwMutex"}) {
    EXPECT_EQ(call(f, {0xDEADBEEF, 1}), 0x800200D3u) << f;
    EXPECT_EQ(call(f, {0, 1}), 0x800200D3u) << f;
  }
  // A mutex deleted by uid is no longer found through its work area either.
  ASSERT_EQ(call("sceKernelCreateLwMutex", {kArea, 0, 0, 0}), 0u);
  EXPECT_EQ(call("sceKernelDeleteMutex", {area()[4]}), 0u);
  EXPECT_EQ(call("sceKernelLockLwMutex", {kArea, 1}), kLwUnknown);
}

TEST_F(MutexTest, TheWorkAreaShowsAWaitingContenderAndTheNewOwner) {
  ASSERT_EQ(call("sceKernelCreateLwMutex", {kArea, 0, 0, 1}), 0u);
  const i32 uid = static_cast<i32>(area()[4]);
  // A is more urgent than main and parks on the mutex main holds. Main's probe then shows 1 in the
  // fourth word. After the hand-over the second word is A's uid and the fourth is back to 0.
  script(kScriptA, {{"sceKernelLockLwMutex", {kArea, 1, 0}, "A", area_text()}});
  script(kMainScript, {{"delay", {10}, "", area_text()}, {"sceKernelUnlockLwMutex", {kArea, 1}, "unlock"}});
  const i32 a = spawn("A", kScriptA, 20);
  run_all();
  const std::string ids = " " + std::to_string(uid);
  EXPECT_EQ(events(), (std::vector<std::string>{"area 1 " + std::to_string(main_uid()) + " 0 1" + ids, "A=0x00000000",
                                                "area 1 " + std::to_string(a) + " 0 0" + ids, "unlock=0x00000000"}));
}

TEST_F(MutexTest, LightweightUnlockIgnoresTheOwnerUnlikeAnOrdinaryUnlock) {
  const i32 m = create(0, 1);
  ASSERT_EQ(call("sceKernelCreateLwMutex", {kArea, 0, 0, 1}), 0u);
  // A owns neither mutex. The ordinary unlock is refused and changes nothing, while the
  // lightweight unlock releases main's lock and clears count and owner in the area. Repeating it
  // fails because the mutex is now free, not because of who calls.
  script(kScriptA, {{"sceKernelTryLockMutex", {static_cast<u32>(m), 1}, "try"},
                    {"sceKernelUnlockMutex", {static_cast<u32>(m), 1}, "unlock", state(m)},
                    {"sceKernelUnlockLwMutex", {kArea, 1}, "unlock lw", area_text()},
                    {"sceKernelUnlockLwMutex", {kArea, 1}, "unlock lw again"}});
  spawn("A", kScriptA, 20);
  run_all();
  // The uid word survives the unlock, so it can be read after the run.
  const std::string uid = std::to_string(area()[4]);
  EXPECT_EQ(events(), (std::vector<std::string>{"try=" + hex(kLocked), "unlock=" + hex(kNotOwner),
                                                "owner=" + std::to_string(main_uid()) + " count=1 waiters=0",
                                                "unlock lw=0x00000000", "area 0 0 0 0 " + uid,
                                                "unlock lw again=" + hex(kLwUnlocked)}));
}

}  // namespace
}  // namespace tandril::test
