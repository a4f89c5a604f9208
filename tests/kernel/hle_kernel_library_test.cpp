// The kernel library: interrupt flag, copy and fill, stack queries, profiler
// records and the stack extension.

#include <string>
#include <vector>

#include "base/error.h"
#include "kernel_hle_fixture.h"

namespace tandril::test {
namespace {

// The record address lies 0x800 bytes above kData, well clear of the buffers that the copy tests
// use there.
constexpr u32 kHleKernelLibraryMain = 0x08A00000;
constexpr u32 kFunction = 0x08A03000;
constexpr u32 kData = 0x08A40000;
constexpr u32 kRecordAddress = 0x08A40800;

using Strings = std::vector<std::string>;

// Reaches two libraries, since some calls under test, such as sceKernelCheckThreadStack, are
// available through both.
class KernelLibraryTest : public KernelHleTest {
 protected:
  u32 lib(const std::string& name, std::initializer_list<u32> args = {}) { return call("Kernel_Library", name, args); }
  u32 tm(const std::string& name, std::initializer_list<u32> args = {}) { return call("ThreadManForUser", name, args); }
  void fill(u32 address, u32 count, u8 value) {
    for (u32 i = 0; i < count; ++i) memory().store8(address + i, value);
  }
  // Counts the temporary stacks that are still allocated, recognised by block name. Zero after a
  // call means that its stack was released.
  std::size_t extend_blocks() {
    std::size_t n = 0;
    for (const auto& [uid, block] : kernel().user_memory.blocks) n += block.name == "ExtendStack" ? 1 : 0;
    return n;
  }
};

// Suspend returns the previous state, 1 and then 0 when nested, and resume sets the state from its
// argument. Handing the saved value back therefore keeps interrupts off until the outermost pair
// ends. Any non-zero argument enables them, as 5 shows.
TEST_F(KernelLibraryTest, InterruptFlag) {
  EXPECT_EQ(lib("sceKernelCpuSuspendIntr"), 1u);
  EXPECT_EQ(lib("sceKernelCpuSuspendIntr"), 0u);
  EXPECT_EQ(lib("sceKernelIsCpuIntrEnable"), 0u);
  EXPECT_EQ(lib("sceKernelCpuResumeIntr", {1}), 0u);
  EXPECT_EQ(lib("sceKernelIsCpuIntrEnable"), 1u);
  EXPECT_EQ(lib("sceKernelCpuResumeIntrWithSync", {0}), 0u);
  EXPECT_EQ(lib("sceKernelIsCpuIntrEnable"), 0u);
  EXPECT_EQ(lib("sceKernelCpuResumeIntr", {5}), 0u);
  EXPECT_TRUE(kernel().interrupts_enabled);
}

// With the destination one byte above the source, each byte written is the next one read, so 0x10
// spreads over offsets 1 to 4 and offset 5 keeps 0x15. A copy that handled overlap like memmove
// would fail here. The call returns the destination.
TEST_F(KernelLibraryTest, MemcpyCopiesByteWiseFromTheLowestAddress) {
  for (u32 i = 0; i < 8; ++i) memory().store8(kData + i, static_cast<u8>(0x10 + i));
  EXPECT_EQ(lib("sceKernelMemcpy", {kData + 1, kData, 4}), kData + 1);
  const u8 repeated[] = {0x10, 0x10, 0x10, 0x10, 0x10, 0x15};
  for (u32 i = 0; i < 6; ++i) EXPECT_EQ(memory().read8(kData + i), repeated[i]) << i;

  // Moving down reads each byte before it is overwritten, so the four bytes arrive intact and
  // offsets 4 and 5 keep their old values.
  for (u32 i = 0; i < 8; ++i) memory().store8(kData + i, static_cast<u8>(0x10 + i));
  EXPECT_EQ(lib("sceKernelMemcpy", {kData, kData + 2, 4}), kData);
  const u8 moved_down[] = {0x12, 0x13, 0x14, 0x15, 0x14, 0x15};
  for (u32 i = 0; i < 6; ++i) EXPECT_EQ(memory().read8(kData + i), moved_down[i]) << i;

  // The uncached view of the same bytes overlaps just the same.
  for (u32 i = 0; i < 8; ++i) memory().store8(kData + i, static_cast<u8>(0x10 + i));
  // The bit 0x40000000 selects the uncached view and stays in the returned address. Three bytes
  // are copied, so offset 3 becomes 0x10 and offset 4 keeps 0x14.
  EXPECT_EQ(lib("sceKernelMemcpy", {(kData + 1) | 0x40000000u, kData, 3}), (kData + 1) | 0x40000000u);
  EXPECT_EQ(memory().read8(kData + 3), 0x10);
  EXPECT_EQ(memory().read8(kData + 4), 0x14);

  // A count of zero writes nothing but still returns the destination.
  fill(kData + 0x100, 4, 0xAA);
  EXPECT_EQ(lib("sceKernelMemcpy", {kData + 0x100, kData, 0}), kData + 0x100);
  EXPECT_EQ(memory().read32(kData + 0x100), 0xAAAAAAAAu);

  // From the scratchpad into RAM.
  memory().store32(kScratchpadStart, 0x01020304);
  EXPECT_EQ(lib("sceKernelMemcpy", {kData + 0x200, kScratchpadStart, 4}), kData + 0x200);
  EXPECT_EQ(memory().read32(kData + 0x200), 0x01020304u);
}

// Of 0x1FF only 0xFF is used. The zero bytes on either side show that exactly four bytes are
// written.
TEST_F(KernelLibraryTest, MemsetUsesTheLowByte) {
  fill(kData, 6, 0);
  EXPECT_EQ(lib("sceKernelMemset", {kData + 1, 0x1FF, 4}), kData + 1);
  const u8 expected[] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  for (u32 i = 0; i < 6; ++i) EXPECT_EQ(memory().read8(kData + i), expected[i]) << i;
  EXPECT_EQ(lib("sceKernelMemset", {kData, 0x12, 0}), kData);
  EXPECT_EQ(memory().read8(kData), 0);
}

TEST_F(KernelLibraryTest, CopyOutsideGuestMemoryRaisesTheMemoryError) {
  // Two bytes below the end of RAM, so the four-byte operations start inside it and run past it.
  const u32 end = kRamEnd - 2;
  EXPECT_THROW(lib("sceKernelMemcpy", {end, kData, 4}), Error);
  EXPECT_THROW(lib("sceKernelMemset", {end, 0, 4}), Error);
  EXPECT_THROW(tm("sceKernelReferThreadProfiler", {end}), Error);
}

// The result is the distance from the stack's lowest address to sp, here 0x1230.
TEST_F(KernelLibraryTest, StackQueries) {
  EXPECT_EQ(lib("sceKernelCheckThreadStack"), 0u);  // no current thread
  start_main(kHleKernelLibraryMain);
  const ThreadRecord* self = kernel().current_thread();
  const u32 base = self->stack_address;
  ctx().gpr[reg::sp] = base + 0x1230;
  EXPECT_EQ(lib("sceKernelCheckThreadStack"), 0x1230u);
  EXPECT_EQ(tm("sceKernelCheckThreadStack"), 0x1230u);
  ctx().gpr[reg::sp] = base;
  EXPECT_EQ(lib("sceKernelCheckThreadStack"), 0u);
  // With sp below the stack the answer is 0. A plain unsigned subtraction would wrap to a huge
  // number.
  ctx().gpr[reg::sp] = base - 16;
  EXPECT_EQ(tm("sceKernelCheckThreadStack"), 0u);

  EXPECT_EQ(hex(tm("sceKernelGetThreadStackFreeSize", {0x7777})), hex(kErrorUnknownThread));
}

// The free size is a high-water mark: the bytes above the 16-byte header
// that still hold the fill byte, whatever sp is now.
TEST_F(KernelLibraryTest, StackFreeSizeIsTheHighWaterMark) {
  start_main(kHleKernelLibraryMain);
  const i32 other = spawn("other", kHleKernelLibraryMain, 40);
  const ThreadRecord* t = kernel().find_thread(other);
  const u32 untouched = t->stack_size - 256 - 16;  // below the zeroed top area
  EXPECT_EQ(tm("sceKernelGetThreadStackFreeSize", {static_cast<u32>(other)}), untouched);
  memory().store32(t->stack_address + 0x800, 0x12345678);  // the deepest use so far
  // The scan starts above the header and stops at the first byte that differs from the fill,
  // giving 0x800 - 16 = 2032. The untouched bytes above that point no longer count.
  EXPECT_EQ(tm("sceKernelGetThreadStackFreeSize", {static_cast<u32>(other)}), 0x800u - 16);
  // The first byte after the header is now used, which leaves nothing free.
  memory().store8(t->stack_address + 16, 0);
  EXPECT_EQ(tm("sceKernelGetThreadStackFreeSize", {static_cast<u32>(other)}), 0u);
  const ThreadRecord* self = kernel().current_thread();
  // A uid of 0 stands for the current thread.
  EXPECT_EQ(tm("sceKernelGetThreadStackFreeSize", {0}), tm("sceKernelGetThreadStackFreeSize", {static_cast<u32>(self->uid)}));
  // Without stack filling there is no mark.
  put_string(0x08A40000, "plain");
  const u32 plain = tm("sceKernelCreateThread", {0x08A40000, kHleKernelLibraryMain, 40, 0x1000, kThreadAttrNoFillStack});
  EXPECT_EQ(tm("sceKernelGetThreadStackFreeSize", {plain}), 0u);
}

TEST_F(KernelLibraryTest, ProfilerRecordsAreZeroedAndNotedOnce) {
  // Four bytes more than the 80-byte record are filled, so a write past its end would show.
  fill(kData, 84, 0xEE);
  ::testing::internal::CaptureStderr();
  // A null pointer is accepted and still logs the notice. The second call to the same function
  // then adds no line, while the thread profiler gets a notice of its own.
  EXPECT_EQ(tm("sceKernelReferGlobalProfiler", {0}), 0u);
  EXPECT_EQ(tm("sceKernelReferGlobalProfiler", {kData}), 0u);
  EXPECT_EQ(tm("sceKernelReferThreadProfiler", {0}), 0u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (u32 i = 0; i < 80; ++i) EXPECT_EQ(memory().read8(kData + i), 0) << i;
  EXPECT_EQ(memory().read8(kData + 80), 0xEE);
  EXPECT_EQ(err,
            "[kernel] sceKernelReferGlobalProfiler (UNVERIFIED: no game traced yet)\n"
            "[kernel] sceKernelReferThreadProfiler (UNVERIFIED: no game traced yet)\n");
}

// The function runs on a temporary stack that exists only during the call. Its result becomes the
// result of the call, and sp and the memory return to what they were.
TEST_F(KernelLibraryTest, ExtendThreadStackRunsTheFunctionOnANewStack) {
  start_main(kHleKernelLibraryMain);
  const u32 caller_sp = ctx().gpr[reg::sp];
  const u32 free_before = kernel().total_free_memory();
  // The three refusals are a null entry, a size of 511, which is too small, and a size larger than
  // guest memory. They must leave free memory and sp unchanged, as the two checks after them
  // confirm.
  EXPECT_EQ(hex(tm("sceKernelExtendThreadStack", {0x4000, 0, 7})), hex(kErrorIllegalEntry));
  EXPECT_EQ(hex(tm("sceKernelExtendThreadStack", {511, kFunction, 7})), hex(kErrorIllegalStackSize));
  EXPECT_EQ(hex(tm("sceKernelExtendThreadStack", {0x7FFFFF00, kFunction, 7})), hex(0x80020190));
  EXPECT_EQ(kernel().total_free_memory(), free_before);
  EXPECT_EQ(ctx().gpr[reg::sp], caller_sp);

  // The block is looked up inside the function because it is gone once the call returns. sp must
  // start at the block's top end, aligned to 16 bytes.
  on(kFunction, [this](AllegrexContext& c) {
    const MemoryBlock* block = nullptr;
    for (const auto& [uid, b] : kernel().user_memory.blocks) {
      if (b.name == "ExtendStack") block = &b;
    }
    ASSERT_NE(block, nullptr);
    events().push_back("f a0=" + hex(c.gpr[reg::a0]) + " a1=" + hex(c.gpr[reg::a1]) + " size=" + hex(block->size) +
                       " sp at top=" + std::to_string(c.gpr[reg::sp] == block->address + block->size) +
                       " aligned=" + std::to_string(c.gpr[reg::sp] % 16 == 0));
    // Meanwhile the thread's status record shows the temporary stack.
    memory().store32(kRecordAddress, 104);
    // The nested status call works on the same register context, so its arguments overwrite a0 and
    // a1. ra is saved as well, because the function returns through it.
    const u32 saved_a0 = c.gpr[reg::a0], saved_a1 = c.gpr[reg::a1], saved_ra = c.gpr[reg::ra];
    c.gpr[reg::a0] = 0;
    c.gpr[reg::a1] = kRecordAddress;
    runtime->call_hle("ThreadManForUser", nid_of("ThreadManForUser", "sceKernelReferThreadStatus"), c);
    // The words at offsets 48 and 52 of the record are compared with the temporary block's address
    // and size.
    events().push_back("status stack=" + std::to_string(memory().read32(kRecordAddress + 48) == block->address) +
                       " size=" + hex(memory().read32(kRecordAddress + 52)));
    c.gpr[reg::a0] = saved_a0;
    c.gpr[reg::a1] = saved_a1;
    c.gpr[reg::ra] = saved_ra;
    c.gpr[reg::sp] -= 32;  // the function's own frame; the kernel restores sp
    c.gpr[reg::v0] = 0x1234;
    c.pc = c.gpr[reg::ra];
  });
  thread_call(kHleKernelLibraryMain, "sceKernelExtendThreadStack", {0x4000, kFunction, 7}, kHleKernelLibraryMain + 4);
  // Back on the thread's own stack, this step checks that sp has its old value and that no
  // ExtendStack block is left.
  on(kHleKernelLibraryMain + 4, [this, caller_sp](AllegrexContext& c) {
    events().push_back("v0=" + hex(c.gpr[reg::v0]) + " sp restored=" + std::to_string(c.gpr[reg::sp] == caller_sp) +
                       " blocks=" + std::to_string(extend_blocks()));
    c.pc = kHleKernelLibraryMain + 8;
  });
  // Sizes are rounded up to a multiple of 256: 0x4001 becomes 0x4100, while the 0x4000 of the
  // first call stays as it is.
  thread_call(kHleKernelLibraryMain + 8, "sceKernelExtendThreadStack", {0x4001, kFunction, 8}, kHleKernelLibraryMain + 12);
  record_v0(kHleKernelLibraryMain + 12, "second", kHleKernelLibraryMain + 16);
  stop_at(kHleKernelLibraryMain + 16, "main");
  run(100);
  EXPECT_EQ(events(), (Strings{"f a0=0x00000007 a1=0x00000000 size=0x00004000 sp at top=1 aligned=1",
                               "status stack=1 size=0x00004000", "v0=0x00001234 sp restored=1 blocks=0",
                               "f a0=0x00000008 a1=0x00000000 size=0x00004100 sp at top=1 aligned=1",
                               "status stack=1 size=0x00004100", "second=0x00001234", "main clock=0"}));
  // Afterwards the record shows the thread's own stack again.
  memory().store32(kRecordAddress, 104);
  EXPECT_EQ(tm("sceKernelReferThreadStatus", {0, kRecordAddress}), 0u);
  EXPECT_EQ(memory().read32(kRecordAddress + 48), kernel().current_thread()->stack_address);
  // Free memory matches the figure taken before the first call, so neither the refused nor the
  // completed calls leave anything allocated.
  EXPECT_EQ(kernel().total_free_memory(), free_before);
}

}  // namespace
}  // namespace tandril::test
