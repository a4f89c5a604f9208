/*
 * Checks how guest event flags are created, polled, waited on, set, cleared, deleted and reported,
 * through the kernel calls a game would make. Simple cases call the functions directly and compare
 * the result, the out word and the flag's own bits. Blocking cases hand step lists to the main
 * script and to threads A and B, run them together and compare one shared event log of results and
 * probe readings. The order of that log is part of the check, since a woken thread is expected to
 * log before the set or delete that woke it returns.
 */
#include "sync_fixture.h"

namespace tandril::test {
namespace {

constexpr u32 kEventFlagName = 0x08800100;
constexpr u32 kEventFlagOutA = 0x08800200;
constexpr u32 kEventFlagOutB = 0x08800204;
constexpr u32 kOutMain = 0x08800208;
constexpr u32 kEventFlagWordA = 0x0880020C;
constexpr u32 kEventFlagRecord = 0x08800300;

constexpr u32 kEventFlagUnknown = 0x8002019A;
constexpr u32 kIllegalMode = 0x80020195;
constexpr u32 kPatternZero = 0x800201B1;
constexpr u32 kPollFailed = 0x800201AF;
constexpr u32 kMultipleWaiters = 0x800201B0;
constexpr u32 kEventFlagDeleted = 0x800201B5;
constexpr u32 kEventFlagTimeout = 0x800201A8;

// Probes are returned as closures because a script is written before it runs: they must read the
// flag or word at the moment their step finishes.
class EventFlagTest : public SyncTest {
 protected:
  // Error results such as 0x80020191 have the top bit set and turn negative as i32, so one lower
  // bound rejects them as well as uids below 256.
  i32 create(u32 attributes, u32 bits, u32 name = kObjectName) {
    const u32 uid = call("sceKernelCreateEventFlag", {name, attributes, bits});
    EXPECT_GE(static_cast<i32>(uid), 256);
    return static_cast<i32>(uid);
  }
  EventFlag& flag(i32 uid) { return kernel().event_flags.at(uid); }
  // "bits=<hex> waiters=<n>" of the flag, or "gone".
  std::function<std::string()> state(i32 uid) {
    // Only the uid is captured and looked up afresh, so a step that deletes the flag reads as gone
    // rather than through a dead reference.
    return [uid] {
      auto& map = Kernel::instance().event_flags;
      auto it = map.find(uid);
      if (it == map.end()) return std::string("gone");
      return "bits=" + hex(it->second.bits) + " waiters=" + std::to_string(it->second.waiters.size());
    };
  }
  std::function<std::string()> word(const char* name, u32 address) {
    return [this, name, address] { return std::string(name) + " out=" + hex(memory().read32(address)); };
  }
};

TEST_F(EventFlagTest, MalformedRequestsAreRefusedBeforeTheBitsAreTested) {
  // With all bits set a well-formed pattern would be met at once, so a refusal here can only come
  // from the argument checks.
  const i32 f = create(0, 0xFFFFFFFF);
  const u32 fu = static_cast<u32>(f);
  struct Case {
    u32 uid;
    u32 pattern;
    u32 mode;
    u32 result;
  };
  // The mode is judged first: 0x30 is refused as such even with pattern 0 or uid 999. It asks for
  // both kinds of clearing, 0x10 and 0x20, at once.
  const Case cases[] = {
      {fu, 1, 0x30, kIllegalMode}, {fu, 1, 0x31, kIllegalMode}, {fu, 1, 0x02, kIllegalMode},
      {fu, 1, 0x40, kIllegalMode}, {fu, 0, 0x00, kPatternZero}, {fu, 0, 0x11, kPatternZero},
      {fu, 0, 0x30, kIllegalMode}, {999, 0, 0x30, kIllegalMode}, {999, 1, 0x00, kEventFlagUnknown},
  };
  for (const char* function : {"sceKernelPollEventFlag", "sceKernelWaitEventFlag", "sceKernelWaitEventFlagCB"}) {
    for (const Case& c : cases) {
      memory().store32(kOutMain, 0xDEADBEEF);
      EXPECT_EQ(call(function, {c.uid, c.pattern, c.mode, kOutMain}), c.result)
          << function << " pattern=" << hex(c.pattern) << " mode=" << hex(c.mode);
      EXPECT_EQ(memory().read32(kOutMain), 0xDEADBEEFu);
    }
  }
  EXPECT_EQ(flag(f).bits, 0xFFFFFFFFu);
  EXPECT_TRUE(flag(f).waiters.empty());
  for (const char* function : {"sceKernelSetEventFlag", "sceKernelClearEventFlag", "sceKernelDeleteEventFlag",
                               "sceKernelReferEventFlagStatus"}) {
    EXPECT_EQ(call(function, {999, 1}), kEventFlagUnknown) << function;
  }
}

TEST_F(EventFlagTest, PollAnswersAndClearsByMode) {
  struct Case {
    u32 pattern;
    u32 mode;
    u32 result;
    u32 bits_after;
  };
  // All start from 0x0F. Mode 0 needs the whole pattern, so 0x11 fails for want of 0x10, while
  // mode 1 accepts any shared bit. Adding 0x10 clears the entire flag on success and 0x20 just the
  // pattern's bits: 0x0F without 0x11 leaves 0x0E. A failed poll clears nothing, even with 0x20.
  const Case cases[] = {
      {0x03, 0x00, 0, 0x0F}, {0x30, 0x00, kPollFailed, 0x0F}, {0x11, 0x00, kPollFailed, 0x0F},
      {0x11, 0x01, 0, 0x0F}, {0x30, 0x01, kPollFailed, 0x0F}, {0x03, 0x10, 0, 0x00},
      {0x03, 0x20, 0, 0x0C}, {0x11, 0x21, 0, 0x0E},           {0x30, 0x21, kPollFailed, 0x0F},
      {0x03, 0x11, 0, 0x00},
  };
  for (const Case& c : cases) {
    const i32 f = create(0, 0x0F);
    memory().store32(kOutMain, 0);
    EXPECT_EQ(call("sceKernelPollEventFlag", {static_cast<u32>(f), c.pattern, c.mode, kOutMain}), c.result)
        << "pattern=" << hex(c.pattern) << " mode=" << hex(c.mode);
    // The bits as they were, whether met or not.
    EXPECT_EQ(memory().read32(kOutMain), 0x0Fu) << "pattern=" << hex(c.pattern) << " mode=" << hex(c.mode);
    EXPECT_EQ(flag(f).bits, c.bits_after) << "pattern=" << hex(c.pattern) << " mode=" << hex(c.mode);
  }
  // Without an out address nothing is stored; clear keeps only the bits given.
  const i32 f = create(0, 0xF0);
  EXPECT_EQ(call("sceKernelPollEventFlag", {static_cast<u32>(f), 0x10, 0, 0}), 0u);
  // Clear is an AND with its argument: 0xF0 & 0x30 leaves 0x30, while the initial pattern stays
  // 0xF0.
  EXPECT_EQ(call("sceKernelClearEventFlag", {static_cast<u32>(f), 0x30}), 0u);
  EXPECT_EQ(flag(f).bits, 0x30u);
  EXPECT_EQ(flag(f).initial_pattern, 0xF0u);
}

TEST_F(EventFlagTest, OnlyOneThreadWaitsWithoutTheMultipleWaiterAttribute) {
  const i32 f = create(0, 0);
  const u32 fu = static_cast<u32>(f);
  memory().store32(kEventFlagOutA, 0);
  script(kScriptA, {{"sceKernelWaitEventFlag", {fu, 0x1, 0, kEventFlagOutA}, "A", word("A", kEventFlagOutA)}});
  // The first wait is unmet and would have to queue beside A, so it is refused. After 0x2 is set
  // the same wait succeeds although A still waits, because it is met at once and needs no place in
  // the queue. Setting 0x1 then gives 0x3, which is what A finds in its out word.
  script(kMainScript, {{"sceKernelWaitEventFlag", {fu, 0x2, 0, kOutMain}, "second"},
                       {"sceKernelSetEventFlag", {fu, 0x2}, "set", state(f)},
                       {"sceKernelWaitEventFlag", {fu, 0x2, 0, kOutMain}, "second met", word("main", kOutMain)},
                       {"sceKernelSetEventFlag", {fu, 0x1}, "set", state(f)}});
  spawn("A", kScriptA, 20);
  run_all();
  EXPECT_EQ(events(),
            (std::vector<std::string>{"second=" + hex(kMultipleWaiters), "set=0x00000000", "bits=0x00000002 waiters=1",
                                      "second met=0x00000000", "main out=0x00000002", "A=0x00000000",
                                      "A out=0x00000003", "set=0x00000000", "bits=0x00000003 waiters=0"}));
}

// Creation needs a name and knows only the attribute bits 0x2FF; a flag for
// one waiter that has one refuses a poll as it refuses a second wait.
TEST_F(EventFlagTest, CreationChecksAndPollingAFlagWithAWaiter) {
  EXPECT_EQ(call("sceKernelCreateEventFlag", {0, 0, 0}), 0x80020001u);
  // 0x2FF has a gap at 0x100, so a plain upper limit on the value would let that one through.
  for (const u32 attributes : {0x100u, 0x400u, 0x80000000u}) {
    EXPECT_EQ(call("sceKernelCreateEventFlag", {kObjectName, attributes, 0}), 0x80020191u) << hex(attributes);
  }
  EXPECT_GE(static_cast<i32>(call("sceKernelCreateEventFlag", {kObjectName, 0x2FF, 0})), 256);
  // Bit 0x1 is already set, so the poll is refused for the waiter alone and not for unmet bits.
  // This differs from a wait, which goes through when it is met.
  const i32 f = create(0, 0x1);
  const u32 fu = static_cast<u32>(f);
  script(kScriptA, {{"sceKernelWaitEventFlag", {fu, 0x2, 0, 0}, "A"}});
  script(kMainScript, {{"sceKernelPollEventFlag", {fu, 0x1, 0, kOutMain}, "poll"},
                       {"sceKernelSetEventFlag", {fu, 0x2}, "set"},
                       {"sceKernelPollEventFlag", {fu, 0x1, 0, kOutMain}, "poll alone"}});
  spawn("A", kScriptA, 20);
  run_all();
  EXPECT_EQ(events(), (std::vector<std::string>{"poll=" + hex(kMultipleWaiters), "A=0x00000000", "set=0x00000000",
                                                "poll alone=0x00000000"}));
}

TEST_F(EventFlagTest, ClearingWaitersTakeOneSetEach) {
  const i32 f = create(0x200, 0);
  const u32 fu = static_cast<u32>(f);
  script(kScriptA, {{"sceKernelWaitEventFlag", {fu, 0x1, 0x20, kEventFlagOutA}, "A", word("A", kEventFlagOutA)}});
  script(kScriptB, {{"sceKernelWaitEventFlagCB", {fu, 0x1, 0x20, kEventFlagOutB}, "B", word("B", kEventFlagOutB)}});
  // A's mode 0x20 takes bit 0x1 out of 0x3 before B is tested, so B keeps waiting on 0x2. The
  // second set makes 0x3 again, B takes its bit, and 0x2 remains. Both out words show 0x3, the
  // bits before clearing.
  script(kMainScript, {{"sceKernelSetEventFlag", {fu, 0x3}, "set", state(f)},
                       {"sceKernelSetEventFlag", {fu, 0x1}, "set", state(f)}});
  spawn("A", kScriptA, 20);
  spawn("B", kScriptB, 21);
  run_all();
  EXPECT_EQ(events(), (std::vector<std::string>{"A=0x00000000", "A out=0x00000003", "set=0x00000000",
                                                "bits=0x00000002 waiters=1", "B=0x00000000", "B out=0x00000003",
                                                "set=0x00000000", "bits=0x00000002 waiters=0"}));
}

TEST_F(EventFlagTest, ATimedOutWaitLeavesTheOutWordAndADeletedOneStoresZero) {
  // Both flags hold non-zero bits, so neither the untouched 0xDEADBEEF nor the stored zero can be
  // confused with a copy of a flag's bits.
  const i32 f = create(0x200, 0x10);
  const i32 g = create(0, 0x0000FFFF);
  memory().store32(kEventFlagOutA, 0xDEADBEEF);
  memory().store32(kEventFlagOutB, 0xDEADBEEF);
  // The wait's fifth argument points at this timeout, shorter than the main script's delay of
  // 1000, so A's wait ends first. The word reads 0 afterwards, as no time is left.
  memory().store32(kEventFlagWordA, 500);
  script(kScriptA,
         {{"sceKernelWaitEventFlag", {static_cast<u32>(g), 0xFFFFFFFF, 0, kEventFlagOutA, kEventFlagWordA}, "A", word("A", kEventFlagOutA)}});
  script(kScriptB, {{"sceKernelWaitEventFlag", {static_cast<u32>(f), 0x1, 0, kEventFlagOutB}, "B", word("B", kEventFlagOutB)}});
  script(kMainScript, {{"delay", {1000}, "", state(g)},
                       {"sceKernelDeleteEventFlag", {static_cast<u32>(f)}, "delete", state(f)},
                       {"sceKernelSetEventFlag", {static_cast<u32>(f), 1}, "set"}});
  spawn("A", kScriptA, 20);
  spawn("B", kScriptB, 21);
  run_all();
  EXPECT_EQ(events(), (std::vector<std::string>{"A=" + hex(kEventFlagTimeout), "A out=0xDEADBEEF", "bits=0x0000FFFF waiters=0",
                                                "B=" + hex(kEventFlagDeleted), "B out=0x00000000", "delete=0x00000000", "gone",
                                                "set=" + hex(kEventFlagUnknown)}));
  EXPECT_EQ(memory().read32(kEventFlagWordA), 0u);
}

TEST_F(EventFlagTest, StatusRecordIsCutToTheCallersSize) {
  write_guest_string(memory(), kEventFlagName, std::string(40, 'e'), 64);
  const i32 f = create(0x200, 0x55, kEventFlagName);
  call("sceKernelSetEventFlag", {static_cast<u32>(f), 0x100});
  flag(f).waiters.push_back(9999);  // an entry counts whatever it is

  struct Case {
    u32 size;
    u32 stored;
  };
  for (const Case c : {Case{52, 52}, Case{100, 52}, Case{8, 8}, Case{0, 0}}) {
    for (u32 i = 0; i < 64; ++i) memory().store8(kEventFlagRecord + i, 0xEE);
    memory().store32(kEventFlagRecord, c.size);
    EXPECT_EQ(call("sceKernelReferEventFlagStatus", {static_cast<u32>(f), kEventFlagRecord}), 0u);
    std::vector<u8> expected(64, 0xEE);
    std::vector<u8> full(52, 0);
    auto put = [&full](u32 at, u32 v) {
      for (int i = 0; i < 4; ++i) full[at + i] = static_cast<u8>(v >> (8 * i));
    };
    put(0, 52);  // the size word reads back as the record's size
    // The 40-character name is cut to 31, leaving byte 35 as the terminating zero.
    for (u32 i = 0; i < 31; ++i) full[4 + i] = 'e';
    put(36, 0x200);
    put(40, 0x55);
    put(44, 0x155);
    put(48, 1);
    for (u32 i = 0; i < c.stored; ++i) expected[i] = full[i];
    // The size word written above is zero and nothing is copied over it, so these four bytes hold
    // 0 instead of the 0xEE fill.
    if (c.size == 0) {
      for (u32 i = 0; i < 4; ++i) expected[i] = 0;
    }
    std::vector<u8> actual(64);
    for (u32 i = 0; i < 64; ++i) actual[i] = memory().read8(kEventFlagRecord + i);
    EXPECT_EQ(actual, expected) << "size " << c.size;
  }
  EXPECT_EQ(call("sceKernelReferEventFlagStatus", {static_cast<u32>(f), 0}), 0u);
}

TEST_F(EventFlagTest, TraceShowsCreateSetWaitAndTheUnmetPollOnce) {
  setenv("FARROW_TRACE_SYNC", "1", 1);
  unsetenv("FARROW_TRACE_SYNC_LIMIT");
  write_guest_string(memory(), kEventFlagName, "flag", 16);
  ::testing::internal::CaptureStderr();
  // Attribute 0x200 matters here: without it, A's waiting would make the polls fail with
  // kMultipleWaiters instead of kPollFailed.
  const i32 f = create(0x200, 0, kEventFlagName);
  const u32 fu = static_cast<u32>(f);
  const std::string id = std::to_string(f);
  script(kScriptA, {{"sceKernelWaitEventFlag", {fu, 0x4, 0}, "A"}});
  script(kMainScript, {{"sceKernelPollEventFlag", {fu, 0x1, 0}, "poll"},
                       {"sceKernelPollEventFlag", {fu, 0x1, 0}, "poll"},
                       {"sceKernelPollEventFlag", {fu, 0x2, 1}, "poll"},
                       {"sceKernelSetEventFlag", {fu, 0x4}, "set"}});
  spawn("A", kScriptA, 20);
  run_all();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The trace prints the requested pattern after "bits=" and the flag's current bits after
  // "pattern=".
  const std::string p1 = "[sync] PollEventFlag " + id + " flag bits=0x00000001 pattern=0x00000000 (not met)\n";
  const std::string p2 = "[sync] PollEventFlag " + id + " flag bits=0x00000002 pattern=0x00000000 (not met)\n";
  EXPECT_NE(err.find("[sync] module_start CreateEventFlag " + id + " flag\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[sync] A WaitEventFlag " + id + " flag bits=0x00000004 pattern=0x00000000\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[sync] module_start SetEventFlag " + id + " flag bits=0x00000004 -> 0x00000004\n"),
            std::string::npos)
      << err;
  // This must stop the test on a miss: npos + 1 wraps to 0, and the repeat search below would then
  // pass for a line that never appeared.
  ASSERT_NE(err.find(p1), std::string::npos) << err;
  EXPECT_EQ(err.find(p1, err.find(p1) + 1), std::string::npos) << err;
  EXPECT_NE(err.find(p2), std::string::npos) << err;
  EXPECT_EQ(events(), (std::vector<std::string>{"poll=" + hex(kPollFailed), "poll=" + hex(kPollFailed),
                                                "poll=" + hex(kPollFailed), "A=0x00000000", "set=0x00000000"}));
}

}  // namespace
}  // namespace tandril::test
