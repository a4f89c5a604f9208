/*
 * Exercises fixed-size and variable-size guest memory pools through their system calls, checking
 * return codes, the addresses handed out and the registry state behind them. Immediate calls go
 * through call(); blocking ones are scripted on guest threads, which run_all() plays after the
 * scripts and threads are set up. The threads log events, and the order of those events shows
 * whether a woken waiter ran before or after the call that woke it. Lower priority numbers are
 * more urgent: threads at 20 to 22 run ahead of main, those at 40 and 50 behind it. Guest words
 * under kData carry outputs, time-outs and records between the calls and the checks.
 */
#include "kernel/sync/hle_pools.h"

#include "pools_fixture.h"

namespace tandril::test {
namespace {

// Guest addresses, spaced so that none overlaps another. The status record comes last because
// tests fill up to 64 bytes from its start.
constexpr u32 kPoolName = kData;
constexpr u32 kOption = kData + 0x40;
constexpr u32 kOutA = kData + 0x100;
constexpr u32 kOutB = kData + 0x104;
constexpr u32 kPoolOutMain = kData + 0x108;
constexpr u32 kWordA = kData + 0x10C;
constexpr u32 kCount = kData + 0x110;
constexpr u32 kRecord = kData + 0x200;

constexpr u32 kUnknownFpl = 0x8002019D;
constexpr u32 kUnknownVpl = 0x8002019C;
constexpr u32 kIllegalAttributes = 0x80020191;
constexpr u32 kIllegalShape = 0x800201B7;
constexpr u32 kIllegalSize = 0x800200D2;
// Answered in three situations below: a creation that finds no room, a request that cannot be met
// without waiting, and a fixed pool created without a name.
constexpr u32 kNoMemory = 0x80020190;
constexpr u32 kNotBlock = 0x800201B6;
constexpr u32 kCanceled = 0x800201A9;
constexpr u32 kPoolDeleted = 0x800201B5;
constexpr u32 kTimeout = 0x800201A8;

// Checks the size arithmetic on its own, without a kernel. The stride is the block size rounded up
// to the alignment, and the total is stride times count.
TEST(FplLayoutTest, StrideAndTotal) {
  struct Case {
    u32 block_size, count, alignment;
    bool ok;
    u32 stride, total;
  };
  // Alignment 0 means 4, so 10 becomes 12 and three blocks take 36 bytes; alignment 1 leaves 7 as
  // it is. 48 is refused because it is not a power of two. 0x80000000 x 2 overflows 32 bits, and
  // 0xFFFFFFFF overflows while being rounded up, whereas 0xFFFFFFFC is already a multiple of 4 and
  // just fits.
  const Case cases[] = {
      {10, 3, 0, true, 12, 36},
      {10, 3, 64, true, 64, 192},
      {7, 2, 1, true, 7, 14},
      {10, 3, 48, false, 0, 0},
      {0, 3, 0, false, 0, 0},
      {10, 0, 0, false, 0, 0},
      {0x80000000, 2, 0, false, 0, 0},
      {0xFFFFFFFF, 1, 0, false, 0, 0},
      {0xFFFFFFFC, 1, 0, true, 0xFFFFFFFC, 0xFFFFFFFC},
  };
  for (const Case& c : cases) {
    const std::optional<FplLayout> layout = fpl_layout(c.block_size, c.count, c.alignment);
    ASSERT_EQ(layout.has_value(), c.ok) << c.block_size << " x " << c.count << " align " << c.alignment;
    // A refused layout is an empty optional, so reading its stride or total would be undefined.
    if (!c.ok) continue;
    EXPECT_EQ(layout->stride, c.stride) << c.block_size;
    EXPECT_EQ(layout->total, c.total) << c.block_size;
  }
}

// Shorthands for both pool kinds. The helpers that allocate do not wait, so a test can drain a
// pool from its own body before it sets up threads that will block on it.
class PoolTest : public PoolsTest {
 protected:
  // A fixed pool; answers its uid.
  u32 create_fpl(u32 block_size, u32 count, u32 attributes = 0, u32 option = 0) {
    // The name is the fixture's kObjectName and the partition is 2; tests that vary either one
    // make the call themselves.
    return call("sceKernelCreateFpl", {kObjectName, 2, attributes, block_size, count, option});
  }
  // Hands back the live registry entry, so a test sees changes made by later calls. The uid must
  // name an existing pool; a deleted one has no entry to refer to.
  Fpl& fpl(u32 uid) { return fpl_registry().at(static_cast<i32>(uid)); }
  Vpl& vpl(u32 uid) { return vpl_registry().at(static_cast<i32>(uid)); }
  // Answers the block's address, or the error code if the call failed; both share one u32, so
  // compare the result with an expected address or code. The output word is cleared first so that
  // an address left by an earlier call cannot pass for a new one.
  u32 try_fpl(u32 uid) {
    memory().store32(kPoolOutMain, 0);
    const u32 r = call("sceKernelTryAllocateFpl", {uid, kPoolOutMain});
    return r == 0 ? memory().read32(kPoolOutMain) : r;
  }
  // Works as try_fpl does, with the wanted size added. The address points past the extent's 8-byte
  // header, so it is not the start of the extent.
  u32 try_vpl(u32 uid, u32 size) {
    memory().store32(kPoolOutMain, 0);
    const u32 r = call("sceKernelTryAllocateVpl", {uid, size, kPoolOutMain});
    return r == 0 ? memory().read32(kPoolOutMain) : r;
  }
  // The function uses this class's protected helpers from outside any test body, hence the
  // friendship.
  friend std::vector<std::string> serve_two_waiters(PoolTest& t, u32 attributes);

  // "waiters=<n>" of a pool, or "gone".
  std::function<std::string()> fpl_waiters(u32 uid) {
    // The lookup happens when the script reaches this probe, not when the script is built, and the
    // pool may have been deleted by then. That is why it captures the uid and not a reference to
    // the pool.
    return [uid] {
      auto it = fpl_registry().find(static_cast<i32>(uid));
      return it == fpl_registry().end() ? std::string("gone") : "waiters=" + std::to_string(it->second.waiters.size());
    };
  }
  std::function<std::string()> vpl_waiters(u32 uid) {
    return [uid] {
      auto it = vpl_registry().find(static_cast<i32>(uid));
      return it == vpl_registry().end() ? std::string("gone") : "waiters=" + std::to_string(it->second.waiters.size());
    };
  }
};

// ---- Fixed pools ----

std::vector<std::string> serve_two_waiters(PoolTest& t, u32 attributes) {
  // A single block, taken here, forces both threads to wait. One free can then satisfy just one of
  // them, and the cancel shows which one was left.
  const u32 p = t.create_fpl(16, 1, attributes);
  const u32 base = t.try_fpl(p);
  t.script(kScriptA, {{"sceKernelAllocateFpl", {p, kOutA, 0}, "A"}});
  t.script(kScriptB, {{"sceKernelAllocateFpl", {p, kOutB, 0}, "B"}});
  t.spawn("A", kScriptA, 50);
  // B is created but not started, because its start belongs in main's script after A has parked.
  // Starting both together would let B, at 40, queue ahead of A, at 50, and arrival order would no
  // longer differ from priority order.
  const u32 b = t.kernel().create_thread("B", kScriptB, 40, 0x1000, 0, kMainGp);
  // Main is more urgent than A and B, so they run just while it sleeps. The first delay lets A
  // park, the second B, and the later ones let the thread that was served or canceled log its
  // result. For the same reason "free" and "cancel" are logged before the waiter's own event.
  t.script(kMainScript, {{"delay", {100}},
                         {"sceKernelStartThread", {b, 0, 0}},
                         {"delay", {100}},
                         {"sceKernelFreeFpl", {p, base}, "free"},
                         {"delay", {100}},
                         {"sceKernelCancelFpl", {p, 0}, "cancel"},
                         {"delay", {100}}});
  t.run_all();
  return events();
}

// Blocks of 10 bytes lie 12 apart. After the third one the search wraps to block 0, so the two
// freed blocks come back in address order although they were freed in the reverse order.
TEST_F(PoolTest, FixedPoolBlocksFollowTheStrideNextFit) {
  const u32 p = create_fpl(10, 3);
  const u32 base = fpl(p).base;
  EXPECT_EQ(kernel().find_memory_block(fpl(p).memory_block)->name, "fpl:object");
  EXPECT_EQ(try_fpl(p), base);
  EXPECT_EQ(try_fpl(p), base + 12);
  EXPECT_EQ(try_fpl(p), base + 24);
  EXPECT_EQ(try_fpl(p), kNoMemory);
  EXPECT_EQ(call("sceKernelFreeFpl", {p, base + 12}), 0u);
  EXPECT_EQ(call("sceKernelFreeFpl", {p, base}), 0u);
  EXPECT_EQ(try_fpl(p), base);
  EXPECT_EQ(try_fpl(p), base + 12);
  // Anything but the start of one of its own blocks in use is refused
  // alike, and nothing changes: inside a block, past the end, before the
  // start, null, outside memory, another pool's block.
  const u32 other = create_fpl(10, 3);
  const u32 foreign = try_fpl(other);
  // base + 36 is the first byte past three strides of 12. base - 12 lies a whole stride away from
  // a block start, so a check of the remainder alone would accept it; the range has to be checked
  // too.
  for (u32 bad : {base + 6, base + 36, base - 12, 0u, 0xDEADBEEFu, foreign}) {
    EXPECT_EQ(call("sceKernelFreeFpl", {p, bad}), kNotBlock) << hex(bad);
    EXPECT_EQ(fpl(p).in_use, (std::vector<bool>{true, true, true})) << hex(bad);
  }
  // The foreign block must also stay in use in its own pool: a refused free touches neither pool.
  EXPECT_EQ(fpl(other).in_use, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(call("sceKernelFreeFpl", {p, base + 24}), 0u);
  EXPECT_EQ(call("sceKernelFreeFpl", {p, base + 24}), kNotBlock);  // already free
}

// A freed block is not handed out again at once: the search goes on from
// the block after the last one handed out.
TEST_F(PoolTest, FixedPoolHandsOutBlocksNextFit) {
  // Four blocks leave two untouched when block 0 is freed, so the policies give different answers:
  // next fit goes on to base + 32, where first fit would return to base.
  const u32 p = create_fpl(16, 4);
  const u32 base = fpl(p).base;
  const u32 a = try_fpl(p);
  const u32 b = try_fpl(p);
  EXPECT_EQ(a, base);
  EXPECT_EQ(b, base + 16);
  EXPECT_EQ(call("sceKernelFreeFpl", {p, a}), 0u);
  EXPECT_EQ(try_fpl(p), base + 32);  // block 2, not the freed block 0
  EXPECT_EQ(try_fpl(p), base + 48);
  EXPECT_EQ(try_fpl(p), base);  // wrapped around
  EXPECT_EQ(try_fpl(p), kNoMemory);
}

TEST_F(PoolTest, FixedPoolCreationChecks) {
  // The option record starts with its own size in bytes, and the alignment follows at offset 4.
  // Only a size that reaches past the alignment makes it count.
  memory().store32(kOption, 8);
  memory().store32(kOption + 4, 64);
  const u32 aligned = create_fpl(10, 2, 0, kOption);
  EXPECT_EQ(fpl(aligned).stride, 64u);
  // The alignment applies to the pool's base as well as to the stride. The earlier pool takes 2 x
  // 64 = 128 bytes, so a page-aligned base has to skip free memory after it.
  memory().store32(kOption + 4, 0x1000);
  const u32 page = create_fpl(10, 1, 0, kOption);
  EXPECT_EQ(fpl(page).base % 0x1000, 0u);
  EXPECT_NE(fpl(page).base, fpl(aligned).base + 256);  // not simply the next free byte
  memory().store32(kOption, 4);                        // too short: ignored
  // The alignment word still holds 0x1000 here; a stride of 12 shows that it was not read.
  EXPECT_EQ(fpl(create_fpl(10, 2, 0, kOption)).stride, 12u);
  // Attribute 0x4000 places the pool at the high end of memory, more than 16 MiB above one placed
  // from the low end.
  const u32 high = create_fpl(10, 2, 0x4000);
  EXPECT_GT(fpl(high).base, fpl(aligned).base + 0x01000000);

  struct Refusal {
    u32 attributes, block_size, count, alignment, result;
  };
  // Bad attribute bits, an empty shape and a bad size each have their own code. The last case has
  // a valid layout, 4 x 16 MiB = 64 MiB, and fails only because no free memory is that large.
  const Refusal refusals[] = {{0x2000, 10, 2, 0, kIllegalAttributes}, {0x14001, 10, 2, 0, kIllegalAttributes},
                              {0, 10, 0, 0, kIllegalShape},          {0, 0, 2, 0, kIllegalShape},
                              {0, 10, 2, 48, kIllegalSize},          {0, 0x80000000, 2, 0, kIllegalSize},
                              {0, 0x01000000, 4, 0, kNoMemory}};
  // Counted before the refusals and compared afterwards, to show that a failed creation leaves no
  // entry behind.
  const std::size_t pools = fpl_registry().size();
  for (const Refusal& r : refusals) {
    memory().store32(kOption, 8);
    memory().store32(kOption + 4, r.alignment);
    EXPECT_EQ(create_fpl(r.block_size, r.count, r.attributes, kOption), r.result) << hex(r.attributes);
  }
  EXPECT_EQ(fpl_registry().size(), pools);

  // A name and a user partition are needed.
  EXPECT_EQ(call("sceKernelCreateFpl", {0, 2, 0, 16, 2, 0}), kNoMemory);
  // Partitions that cannot hold a pool are not refused alike: the code depends on the partition
  // number.
  EXPECT_EQ(call("sceKernelCreateFpl", {kObjectName, 3, 0, 16, 2, 0}), 0x800200D1u);
  EXPECT_EQ(call("sceKernelCreateFpl", {kObjectName, 0, 0, 16, 2, 0}), 0x800200D6u);
  EXPECT_EQ(call("sceKernelCreateFpl", {kObjectName, 5, 0, 16, 2, 0}), 0x800200D2u);
  EXPECT_EQ(fpl_registry().size(), pools);
  // The status record's size word reads back as 56.
  const u32 shown = create_fpl(16, 2, 0x41FF);
  // A size word larger than the record is accepted, and the kernel replaces it with the record's
  // real size. The attributes 0x41FF also show which bits creation lets through.
  memory().store32(kRecord, 100);
  EXPECT_EQ(call("sceKernelReferFplStatus", {shown, kRecord}), 0u);
  EXPECT_EQ(memory().read32(kRecord), 56u);
  EXPECT_EQ(memory().read32(kRecord + 36), 0x41FFu);

  // Waiters by priority are served so: nothing to note.
  ::testing::internal::CaptureStderr();
  // The capture has to start before the creation, since it is the creation that must print
  // nothing.
  create_fpl(10, 2, 0x100);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(PoolTest, AFreedBlockGoesToTheFirstWaiterInsideTheFree) {
  const u32 p = create_fpl(16, 1);
  const u32 base = try_fpl(p);
  script(kScriptA, {{"sceKernelAllocateFpl", {p, kOutA, 0}, "A", word("A got", kOutA)}});
  // Main frees the block twice although A received it in between. The second free succeeds because
  // a pool tracks whether a block is in use, not which thread holds it. The try between them fails
  // because the block passed straight to A and was never free.
  script(kMainScript, {{"sceKernelFreeFpl", {p, base}, "free", fpl_waiters(p)},
                       {"sceKernelTryAllocateFpl", {p, kPoolOutMain}, "try"},
                       {"sceKernelFreeFpl", {p, base}, "free again"}});
  // Priority 20 puts A ahead of main, so it is already parked when main makes its first call.
  spawn("A", kScriptA, 20);
  run_all();
  // The more urgent waiter has its block and has run before the free returns.
  EXPECT_EQ(events(), (std::vector<std::string>{"A=0x00000000", "A got=" + std::to_string(base), "free=0x00000000",
                                                "waiters=0", "try=" + hex(kNoMemory), "free again=0x00000000"}));
}

TEST_F(PoolTest, CancelAndDeleteEndFixedPoolWaitsAtOnce) {
  const u32 p = create_fpl(16, 1);
  const u32 q = create_fpl(16, 1);
  try_fpl(p);
  try_fpl(q);
  // A and B wait on p and C on q, so canceling p must leave C waiting until q is deleted. B and C
  // can share an output word because neither of them receives a block.
  script(kScriptA, {{"sceKernelAllocateFpl", {p, kOutA, 0}, "A"}});
  script(kScriptB, {{"sceKernelAllocateFplCB", {p, kOutB, 0}, "B"}});
  script(kScriptC, {{"sceKernelAllocateFpl", {q, kOutB, 0}, "C"}});
  // The cancel reports through kCount how many waits it ended. The probe after the delete finds no
  // registry entry, while p is still there with an empty queue. The last call uses q's old uid,
  // which is now unknown.
  script(kMainScript, {{"sceKernelCancelFpl", {p, kCount}, "cancel", word("count", kCount)},
                       {"sceKernelDeleteFpl", {q}, "delete", fpl_waiters(q)},
                       {"delay", {2000}, "", fpl_waiters(p)},
                       {"sceKernelAllocateFpl", {q, 0, 0}, "unknown"}});
  spawn("A", kScriptA, 20);
  spawn("B", kScriptB, 21);
  spawn("C", kScriptC, 22);
  run_all();
  EXPECT_EQ(events(), (std::vector<std::string>{"A=" + hex(kCanceled), "B=" + hex(kCanceled), "cancel=0x00000000",
                                                "count=2", "C=" + hex(kPoolDeleted), "delete=0x00000000", "gone",
                                                "waiters=0", "unknown=" + hex(kUnknownFpl)}));
}

// A parks first, then the more urgent B (both less urgent than main); a
// free hands the block to one of them and a cancel ends the other's wait.
std::vector<std::string> serve_two_waiters(PoolTest& t, u32 attributes);

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  EXPECT_EQ(serve_two_waiters(*this, 0),
            (std::vector<std::string>{"free=0x00000000", "A=0x00000000", "cancel=0x00000000", "B=" + hex(kCanceled)}));
}

TEST_F(PoolTest, PriorityAttributeServesTheMostUrgentWaiterFirst) {
  // The block goes to B, at priority 40, although A, at 50, queued first; A is then the one
  // canceled.
  EXPECT_EQ(serve_two_waiters(*this, 0x100),
            (std::vector<std::string>{"free=0x00000000", "B=0x00000000", "cancel=0x00000000", "A=" + hex(kCanceled)}));
}

TEST_F(PoolTest, FixedPoolTimeouts) {
  const u32 p = create_fpl(16, 1);
  try_fpl(p);
  // A time-out word of 0 answers at once and leaves no ticket behind.
  memory().store32(kWordA, 0);
  EXPECT_EQ(call("sceKernelAllocateFpl", {p, kPoolOutMain, kWordA}), kTimeout);
  EXPECT_TRUE(fpl(p).waiters.empty());
  memory().store32(kWordA, 1000);
  // A marker value: a wait that times out must not write to its output word.
  memory().store32(kOutA, 0xAAAA);
  // The time-out word is also an output, holding the time left when the wait ends, which is 0
  // after a time-out.
  script(kScriptA, {{"sceKernelAllocateFpl", {p, kOutA, kWordA}, "A", word("A word", kWordA)}});
  spawn("A", kScriptA, 20);
  run_all();
  EXPECT_EQ(events(), (std::vector<std::string>{"A=" + hex(kTimeout), "A word=0"}));
  EXPECT_EQ(memory().read32(kOutA), 0xAAAAu);
  EXPECT_TRUE(fpl(p).waiters.empty());
}

TEST_F(PoolTest, FixedPoolStatusIsWrittenAsFarAsTheSizeWordAllows) {
  write_guest_string(memory(), kPoolName, "pool", 16);
  const u32 p = call("sceKernelCreateFpl", {kPoolName, 2, 0x4000, 10, 3, 0});
  try_fpl(p);
  // The fill makes any byte the call writes stand out from those it leaves alone.
  for (u32 i = 0; i < 64; ++i) memory().store8(kRecord + i, 0xEE);
  // 44 bytes cover the size word, the 32-byte name, the attributes and the block size, and stop
  // just before the block count at offset 44.
  memory().store32(kRecord, 44);
  EXPECT_EQ(call("sceKernelReferFplStatus", {p, kRecord}), 0u);
  EXPECT_EQ(memory().read_string(kRecord + 4, 32), "pool");
  // The last byte of the name field, which runs from offset 4 to 35: the rest of the field is
  // zeroed and not left as it was.
  EXPECT_EQ(memory().read8(kRecord + 35), 0u);
  EXPECT_EQ(memory().read32(kRecord + 36), 0x4000u);
  EXPECT_EQ(memory().read32(kRecord + 40), 10u);
  EXPECT_EQ(memory().read32(kRecord + 44), 0xEEEEEEEEu);
  memory().store32(kRecord, 56);
  EXPECT_EQ(call("sceKernelReferFplStatus", {p, kRecord}), 0u);
  EXPECT_EQ(memory().read32(kRecord + 44), 3u);
  // One of the three blocks was taken above, so two are free; the word after it counts the waiting
  // threads.
  EXPECT_EQ(memory().read32(kRecord + 48), 2u);
  EXPECT_EQ(memory().read32(kRecord + 52), 0u);
  memory().store32(kRecord, 6);  // only the first two name bytes
  // The previous call left the third letter of "pool" here, so a different value is needed to
  // notice an unwanted write.
  memory().store8(kRecord + 6, 0x77);
  EXPECT_EQ(call("sceKernelReferFplStatus", {p, kRecord}), 0u);
  EXPECT_EQ(memory().read8(kRecord + 6), 0x77u);
  // A uid that names no pool gets the same answer from each function in the list, whatever the
  // other arguments hold.
  for (const char* f :
       {"sceKernelDeleteFpl", "sceKernelAllocateFpl", "sceKernelAllocateFplCB", "sceKernelTryAllocateFpl",
        "sceKernelFreeFpl", "sceKernelCancelFpl", "sceKernelReferFplStatus"}) {
    EXPECT_EQ(call(f, {12345, kRecord, 0}), kUnknownFpl) << f;
  }
}

TEST_F(PoolTest, ATerminatedFixedPoolWaiterLeavesTheQueue) {
  const u32 p = create_fpl(16, 1);
  const u32 base = try_fpl(p);
  script(kScriptA, {{"sceKernelAllocateFpl", {p, kOutA, 0}, "A"}});
  script(kScriptB, {{"sceKernelAllocateFpl", {p, kOutB, 0}, "B", word("B got", kOutB)}});
  const u32 a = static_cast<u32>(spawn("A", kScriptA, 20));
  spawn("B", kScriptB, 21);
  // A is first in the queue. If its entry outlived it, the free would hand the block to a dead
  // thread and B would wait on.
  script(kMainScript, {{"sceKernelTerminateThread", {a}, "terminate", fpl_waiters(p)},
                       {"sceKernelFreeFpl", {p, base}, "free", fpl_waiters(p)}});
  run_all();
  EXPECT_EQ(events(), (std::vector<std::string>{"terminate=0x00000000", "waiters=1", "B=0x00000000",
                                                "B got=" + std::to_string(base), "free=0x00000000", "waiters=0"}));
}

// ---- Variable pools ----

// A pool asked for 96 bytes: 0x20 of them are its bookkeeping, 64 the pool.
// Extents are taken from the top down.
TEST_F(PoolTest, VariablePoolTakesExtentsFromTheTop) {
  // An extent is the request rounded up to 8 bytes plus an 8-byte header, and the address handed
  // out follows the header. A request for 1 byte takes 16, at offsets 48 to 64, and answers base +
  // 56. A request for 20 takes 24 + 8 = 32 below it and answers base + 24, which leaves 16 bytes
  // at the bottom.
  const u32 p = call("sceKernelCreateVpl", {kObjectName, 2, 0, 96, 0});
  const u32 base = vpl(p).base;
  EXPECT_EQ(vpl(p).size, 64u);
  EXPECT_EQ(base, kernel().find_memory_block(vpl(p).memory_block)->address + 0x20);
  EXPECT_EQ(kernel().find_memory_block(vpl(p).memory_block)->name, "vpl:object");
  EXPECT_EQ(try_vpl(p, 1), base + 56);   // 16 bytes at the top
  EXPECT_EQ(try_vpl(p, 20), base + 24);  // the 32 below them
  EXPECT_EQ(try_vpl(p, 20), kNoMemory);
  memory().store32(kWordA, 0);
  EXPECT_EQ(call("sceKernelAllocateVpl", {p, 20, kPoolOutMain, kWordA}), kTimeout);
  EXPECT_TRUE(vpl(p).waiters.empty());
  EXPECT_EQ(try_vpl(p, 8), base + 8);
  // Anything but an address this pool handed out is refused alike, and no
  // extent goes: inside an extent, the pool's ends, null, outside memory,
  // another pool's extent.
  const u32 other = call("sceKernelCreateVpl", {kObjectName, 2, 0, 96, 0});
  const u32 foreign = try_vpl(other, 8);
  // A copy, not a reference, so that it keeps the state from before the refused frees.
  const std::map<u32, u32> extents = vpl(p).extents;
  // base is where the lowest extent begins, but its header lies there; the address handed out for
  // it was base + 8.
  for (u32 bad : {base + 25, base, base + 64, 0u, 0xDEADBEEFu, foreign}) {
    EXPECT_EQ(call("sceKernelFreeVpl", {p, bad}), kNotBlock) << hex(bad);
    EXPECT_EQ(vpl(p).extents, extents) << hex(bad);
  }
  EXPECT_EQ(vpl(other).extents.size(), 1u);
  EXPECT_EQ(call("sceKernelFreeVpl", {p, base + 56}), 0u);
  EXPECT_EQ(call("sceKernelFreeVpl", {p, base + 56}), kNotBlock);
  EXPECT_EQ(try_vpl(p, 9), kNoMemory);   // 24 bytes do not fit the 16-byte gap
  EXPECT_EQ(try_vpl(p, 3), base + 56);   // the top gap is reused

  // Sizes of 0 and of the pool's size or more are refused.
  for (u32 size : {0u, 64u, 65u}) EXPECT_EQ(try_vpl(p, size), kIllegalShape) << size;
  // The bad size is reported even though the output address is null.
  EXPECT_EQ(call("sceKernelAllocateVpl", {p, 0, 0, 0}), kIllegalShape);
}

TEST_F(PoolTest, VariablePoolCreationAndStatus) {
  // 0x20 is refused because the bookkeeping would use it up and leave an empty pool.
  for (u32 size : {0u, 0x80000000u, 0x20u}) {
    EXPECT_EQ(call("sceKernelCreateVpl", {kObjectName, 2, 0, size, 0}), kIllegalSize) << size;
  }
  // This size passes the range check and fails later, when no free memory of that length is found.
  EXPECT_EQ(call("sceKernelCreateVpl", {kObjectName, 2, 0, 0x7FFFFFF0, 0}), kNoMemory);
  // A name, a user partition and known attribute bits.
  EXPECT_EQ(call("sceKernelCreateVpl", {0, 2, 0, 64, 0}), 0x80020001u);
  EXPECT_EQ(call("sceKernelCreateVpl", {kObjectName, 1, 0, 64, 0}), 0x800200D1u);
  EXPECT_EQ(call("sceKernelCreateVpl", {kObjectName, 7, 0, 64, 0}), 0x800200D6u);
  EXPECT_EQ(call("sceKernelCreateVpl", {kObjectName, 2, 0x800, 64, 0}), kIllegalAttributes);
  EXPECT_TRUE(vpl_registry().empty());

  write_guest_string(memory(), kPoolName, "heap", 16);
  // Partition 6 is accepted as well as 2.
  const u32 p = call("sceKernelCreateVpl", {kPoolName, 6, 0x4000, 4096, 0});
  EXPECT_EQ(kernel().find_memory_block(vpl(p).memory_block)->name, "vpl:heap");
  memory().zero(kRecord, 64);
  EXPECT_EQ(call("sceKernelReferVplStatus", {p, kRecord}), 0u);
  EXPECT_EQ(memory().read32(kRecord + 40), 0u);  // size word 0: nothing written
  EXPECT_EQ(memory().read32(kRecord), 0u);
  // With a size word of 1 just the low byte is written. It reads back as 52 because the upper
  // bytes were already zero, and the name field stays untouched.
  memory().store32(kRecord, 1);
  EXPECT_EQ(call("sceKernelReferVplStatus", {p, kRecord}), 0u);
  EXPECT_EQ(memory().read32(kRecord), 52u);  // the record's own size
  EXPECT_EQ(memory().read32(kRecord + 4), 0u);
  memory().store32(kRecord, 200);
  EXPECT_EQ(call("sceKernelReferVplStatus", {p, kRecord}), 0u);
  EXPECT_EQ(memory().read32(kRecord), 52u);
  EXPECT_EQ(memory().read_string(kRecord + 4, 32), "heap");
  EXPECT_EQ(memory().read32(kRecord + 36), 0x4000u);
  EXPECT_EQ(memory().read32(kRecord + 40), 4064u);  // 4096 - 0x20
  // The free size leaves out the header that the next extent would need: 4064 - 8 = 4056.
  EXPECT_EQ(memory().read32(kRecord + 44), 4056u);
  EXPECT_EQ(memory().read32(kRecord + 48), 0u);
  try_vpl(p, 4000);
  EXPECT_EQ(call("sceKernelReferVplStatus", {p, kRecord}), 0u);
  EXPECT_EQ(memory().read32(kRecord + 44), 48u);  // 4064 - 4008 - 8

  for (const char* f :
       {"sceKernelDeleteVpl", "sceKernelAllocateVpl", "sceKernelAllocateVplCB", "sceKernelTryAllocateVpl",
        "sceKernelFreeVpl", "sceKernelCancelVpl", "sceKernelReferVplStatus"}) {
    EXPECT_EQ(call(f, {12345, 8, kRecord, 0}), kUnknownVpl) << f;
  }
  // The pool still has an extent handed out at this point. Deleting it succeeds all the same and
  // gives its memory block back to the partition.
  const std::size_t blocks = kernel().user_memory.blocks.size();
  EXPECT_EQ(call("sceKernelDeleteVpl", {p}), 0u);
  EXPECT_EQ(kernel().user_memory.blocks.size(), blocks - 1);
}

TEST_F(PoolTest, VariablePoolWaitersAreServedInQueueOrder) {
  const u32 p = call("sceKernelCreateVpl", {kObjectName, 2, 0, 96, 0});
  const u32 base = vpl(p).base;
  EXPECT_EQ(try_vpl(p, 40), base + 24);  // the top 48 bytes
  EXPECT_EQ(try_vpl(p, 8), base + 8);    // the last 16
  // With headers, A needs 32 bytes, B 16 and C 48. The first free releases 16, too few for A at
  // the head of the queue. The second leaves all 64 free: A takes the top 32 and gets base + 40, B
  // takes the next 16 and gets base + 24, and the last 16 are too few for C.
  script(kScriptA, {{"sceKernelAllocateVpl", {p, 24, kOutA, 0}, "A", word("A got", kOutA)}});
  script(kScriptB, {{"sceKernelAllocateVplCB", {p, 8, kOutB, 0}, "B", word("B got", kOutB)}});
  script(kScriptC, {{"sceKernelAllocateVpl", {p, 40, kPoolOutMain, 0}, "C"}});
  script(kMainScript, {{"sceKernelFreeVpl", {p, base + 8}, "free small", vpl_waiters(p)},
                       {"sceKernelTryAllocateVpl", {p, 8, kCount}, "try"},
                       {"sceKernelFreeVpl", {p, base + 24}, "free big", vpl_waiters(p)},
                       {"sceKernelCancelVpl", {p, kCount}, "cancel", word("count", kCount)},
                       {"delay", {100}, "", vpl_waiters(p)}});
  spawn("A", kScriptA, 20);
  spawn("B", kScriptB, 21);
  spawn("C", kScriptC, 22);
  run_all();
  // B's 16 bytes fit after the first free, but A waits ahead of it, and so
  // does a non-blocking request; the second free serves A and B at once.
  EXPECT_EQ(events(), (std::vector<std::string>{"free small=0x00000000", "waiters=3", "try=" + hex(kNoMemory),
                                                "A=0x00000000", "A got=" + std::to_string(base + 40), "B=0x00000000",
                                                "B got=" + std::to_string(base + 24), "free big=0x00000000",
                                                "waiters=1", "C=" + hex(kCanceled), "cancel=0x00000000", "count=1",
                                                "waiters=0"}));
}

TEST_F(PoolTest, AVariablePoolWaiterThatTimesOutLetsTheNextOneInAtOnce) {
  const u32 p = call("sceKernelCreateVpl", {kObjectName, 2, 0, 96, 0});
  const u32 base = vpl(p).base;
  try_vpl(p, 40);  // 16 bytes left
  // Each thread has its own time-out word, because the time left is written back to it.
  memory().store32(kWordA, 200);
  memory().store32(kCount, 1000);
  // A needs 24 + 8 = 32 bytes and cannot fit in the 16 that are left; B needs exactly 16.
  script(kScriptA, {{"sceKernelAllocateVpl", {p, 24, kOutA, kWordA}, "A"}});
  script(kScriptB, {{"sceKernelAllocateVpl", {p, 8, kOutB, kCount}, "B", word("B got", kOutB)}});
  spawn("A", kScriptA, 20);
  spawn("B", kScriptB, 21);
  // Main sleeps past both time-outs, so the probe sees the queue after both waits have ended.
  script(kMainScript, {{"delay", {5000}, "", vpl_waiters(p)}});
  run_all();
  // B fits but waits behind A; when A gives up at 200 us, B gets its memory
  // right then, with 800 us of its time left.
  EXPECT_EQ(events(), (std::vector<std::string>{"A=" + hex(kTimeout), "B=0x00000000",
                                                "B got=" + std::to_string(base + 8), "waiters=0"}));
  EXPECT_EQ(memory().read32(kCount), 800u);
}

TEST_F(PoolTest, ATerminatedVariablePoolWaiterLeavesTheQueue) {
  const u32 p = call("sceKernelCreateVpl", {kObjectName, 2, 0, 96, 0});
  // 56 bytes plus the header fill the pool of 64, so neither waiter can be served.
  try_vpl(p, 56);
  script(kScriptA, {{"sceKernelAllocateVpl", {p, 24, kOutA, 0}, "A"}});
  script(kScriptB, {{"sceKernelAllocateVpl", {p, 24, kOutB, 0}, "B"}});
  const u32 a = static_cast<u32>(spawn("A", kScriptA, 20));
  const u32 b = static_cast<u32>(spawn("B", kScriptB, 21));
  // Removing A frees no memory, so B stays queued. Releasing B ends its wait with an error code of
  // its own, different from those for a cancel, a delete or a time-out, and B logs it before the
  // release returns to main.
  script(kMainScript, {{"sceKernelTerminateThread", {a}, "terminate", vpl_waiters(p)},
                       {"sceKernelReleaseWaitThread", {b}, "release", vpl_waiters(p)}});
  run_all();
  EXPECT_EQ(events(), (std::vector<std::string>{"terminate=0x00000000", "waiters=1", "B=0x800201AA",
                                                "release=0x00000000", "waiters=0"}));
}

}  // namespace
}  // namespace tandril::test
