/*
 * Exercises the kernel's user memory allocator: rounding sizes up to 256-byte units, placing
 * blocks from the low end, from the high end or at a given address, refusing bad requests and
 * merging freed ranges. Allocation answers either a uid or an error code in the same u32, and
 * address_of turns a uid into the block's address. The tests count on the free range running from
 * kImageEnd to kRamEnd at the start, so expected addresses are offsets from those two ends.
 */
#include <algorithm>
#include <array>

#include "kernel_fixture.h"

namespace tandril::test {
namespace {

using UserMemoryTest = KernelTest;

// A uid that names no block gives 0, so a refused allocation shows up as a failed address
// comparison, not as a null dereference.
u32 address_of(Kernel& k, u32 uid) {
  const MemoryBlock* block = k.find_memory_block(static_cast<i32>(uid));
  return block != nullptr ? block->address : 0;
}

TEST_F(UserMemoryTest, OneByteReservesOneUnitFromEitherEnd) {
  const u32 initial = kernel().total_free_memory();
  EXPECT_EQ(initial, kRamEnd - kImageEnd);

  const u32 low = kernel().allocate_memory("low", kAllocLow, 1, 0);
  // Error codes have the top bit set and turn negative as i32. This is an ASSERT because the next
  // check dereferences the block found.
  ASSERT_GT(static_cast<i32>(low), 0);
  EXPECT_EQ(kernel().find_memory_block(static_cast<i32>(low))->size, 256u);
  EXPECT_EQ(address_of(kernel(), low), kImageEnd);

  const u32 high = kernel().allocate_memory("high", kAllocHigh, 1, 0);
  EXPECT_EQ(address_of(kernel(), high), kRamEnd - 256);
  EXPECT_EQ(high, low + 1);
  EXPECT_EQ(kernel().total_free_memory(), initial - 512);
}

TEST_F(UserMemoryTest, ImageEndIsRoundedUpToAPage) {
  // Starting again with an end one byte past a page boundary tells page rounding from unit
  // rounding, which would give only kImageEnd + 0x100.
  kernel().start(*runtime, kMainGp, kImageEnd + 1);
  const u32 uid = kernel().allocate_memory("low", kAllocLow, 16, 0);
  EXPECT_EQ(address_of(kernel(), uid), kImageEnd + 0x1000);
}

TEST_F(UserMemoryTest, RefusalsChangeNothingAndTakeNoUid) {
  struct Case {
    u32 type, size, arg, code;
  };
  // 0xFFFFFF01 is the smallest size that wraps: adding 255 gives 0x100000000, which is 0 in 32
  // bits.
  const Case cases[] = {
      {kAllocLow, 0, 0, 0x800200D2},               // zero size
      {kAllocLowAligned, 16, 0x300, 0x800200D2},   // alignment not a power of two
      {kAllocHighAligned, 16, 0x300, 0x800200D2},  //
      {5, 16, 0, 0x800200D8},                      // unknown type
      {kAllocLow, 0xFFFFFFFF, 0, 0x80020190},      // would wrap to 0 when rounded
      {kAllocHigh, 0xFFFFFF01, 0, 0x80020190},     //
      {kAllocLowAligned, 0xFFFFFFFF, 0x1000, 0x80020190},
      {kAllocAddress, 0xFFFFFFFF, kImageEnd, 0x80020190},
      {kAllocLow, kRamEnd - kImageEnd + 1, 0, 0x80020190},  // one unit too many
  };
  const i32 uid_before = kernel().next_uid;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(kernel().allocate_memory("x", c.type, c.size, c.arg), c.code);
  }
  EXPECT_EQ(kernel().next_uid, uid_before);
  EXPECT_EQ(kernel().total_free_memory(), kRamEnd - kImageEnd);
  EXPECT_EQ(kernel().user_memory.free_list.size(), 1u);
  EXPECT_EQ(kernel().free_memory(12345), 0x800201B6u);
}

TEST_F(UserMemoryTest, AlignmentsAndPlacement) {
  // Move the low end off any 4 KiB boundary first.
  kernel().allocate_memory("pad", kAllocLow, 0x100, 0);
  const u32 aligned = kernel().allocate_memory("a", kAllocLowAligned, 16, 0x1000);
  EXPECT_EQ(address_of(kernel(), aligned) % 0x1000, 0u);
  EXPECT_EQ(address_of(kernel(), aligned), kImageEnd + 0x1000);

  // The aligned block left a hole from kImageEnd + 0x100 to kImageEnd + 0x1000, and this request
  // lands at its start.
  const u32 small = kernel().allocate_memory("b", kAllocLowAligned, 16, 16);  // behaves like 256
  EXPECT_EQ(address_of(kernel(), small), kImageEnd + 0x100);

  // The start of the block is aligned, not its end, so 0xFF00 bytes stay free above it.
  const u32 high = kernel().allocate_memory("c", kAllocHighAligned, 0x100, 0x10000);
  EXPECT_EQ(address_of(kernel(), high), kRamEnd - 0x10000);

  // At an address: inside a block fails; 0x80 above a boundary lands on it.
  EXPECT_EQ(kernel().allocate_memory("d", kAllocAddress, 16, kImageEnd + 0x1080), 0x80020190u);
  const u32 placed = kernel().allocate_memory("e", kAllocAddress, 16, kImageEnd + 0x2080);
  EXPECT_EQ(address_of(kernel(), placed), kImageEnd + 0x2000);
}

TEST_F(UserMemoryTest, FreeingNeighboursInAnyOrderMerges) {
  // next_permutation visits all six orders only when it starts from the sorted one.
  std::array<int, 3> order = {0, 1, 2};
  do {
    kernel().start(*runtime, kMainGp, kImageEnd);
    u32 uids[3];
    for (u32& uid : uids) uid = kernel().allocate_memory("n", kAllocLow, 0x300, 0);
    // A fourth block keeps the three apart from the rest of the free range.
    kernel().allocate_memory("fence", kAllocLow, 0x100, 0);
    for (int i : order) EXPECT_EQ(kernel().free_memory(static_cast<i32>(uids[i])), 0u);
    const auto& list = kernel().user_memory.free_list;
    // The two ranges are the merged hole, 3 * 0x300 = 0x900 bytes, and everything above the fence.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].address, kImageEnd);
    EXPECT_EQ(list[0].size, 0x900u);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(UserMemoryTest, EverythingFreedGivesTheWholeRangeBack) {
  std::vector<u32> uids;
  for (u32 i = 0; i < 8; ++i)
    uids.push_back(kernel().allocate_memory("m", i % 2 ? kAllocHigh : kAllocLow, 1000 + i, 0));
  for (u32 i = 0; i < uids.size(); i += 2) kernel().free_memory(static_cast<i32>(uids[i]));
  for (u32 i = 1; i < uids.size(); i += 2) kernel().free_memory(static_cast<i32>(uids[i]));
  // The largest block equals the total only if the free memory is one unbroken range.
  EXPECT_EQ(kernel().max_free_block(), kernel().total_free_memory());
  EXPECT_EQ(kernel().total_free_memory(), kRamEnd - kImageEnd);
}

TEST_F(UserMemoryTest, TraceShowsTheRequestedSize) {
  kernel().trace_kernel = true;  // the switch is read once, when the kernel is built
  ::testing::internal::CaptureStderr();
  const u32 uid = kernel().allocate_memory("one", kAllocLow, 1, 0);
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, "[kernel] alloc one size=0x00000001 -> 0x08900000 uid=" + std::to_string(uid) + "\n");
}

}  // namespace
}  // namespace tandril::test
