/*
 * Checks the system memory calls, the volatile-area lock and the DMA copy as a guest would reach
 * them: arguments go in through registers, the answer comes back in v0, and further results appear
 * in guest memory words. Most tests call a handler directly and compare its answer with the
 * kernel's own books, so a refusal must also leave the free total or the output word untouched.
 * The lock contention test instead scripts two guest threads whose steps jump into bound stubs and
 * log to a shared event list. The fixture registers the handlers before any call and writes the
 * block name that most allocations pass.
 */
#include "kernel/memory/hle_sysmem.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/hex.h"
#include "services_fixture.h"

namespace tandril::test {
namespace {

// Entry points of the two scripted threads. Their steps lie 4 bytes apart, up to +28 for main and
// +12 for the other, so the ranges must not meet.
constexpr u32 kSysmemMain = 0x08A00000;
constexpr u32 kSysmemOther = 0x08A01000;
constexpr u32 kLockStub = 0x08A80000;
constexpr u32 kTryLockStub = 0x08A80010;
constexpr u32 kUnlockStub = 0x08A80020;
constexpr u32 kSysmemDelayStub = 0x08A80030;
constexpr u32 kName = 0x08A40000;
// Output words start here: +0 and +4 serve the first lock, +8 and +12 the try-lock and the second
// thread's lock.
constexpr u32 kWord = 0x08A41000;
constexpr u32 kSysmemBuffer = 0x08A42000;
constexpr const char* kSysMem = "SysMemUserForUser";
constexpr const char* kSuspend = "sceSuspendForUser";

class SysmemTest : public ServicesTest {
 protected:
  void SetUp() override {
    // Without starvation ticks the threads switch only where they wait, which the exact event
    // order of the lock contention test depends on.
    setenv("FARROW_STARVATION_INTERVAL", "0", 1);
    ServicesTest::SetUp();
    // Has to follow the base set-up, which creates the registrar.
    register_sysmem(*registrar);
    put_string(kName, "block");
  }

  u32 dmac(u32 dst, u32 src, u32 n) { return call("sceDmac", "sceDmacMemcpy", {dst, src, n}); }

  void put_bytes(u32 address, const std::vector<u8>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) memory().store8(address + static_cast<u32>(i), bytes[i]);
  }
  std::vector<u8> bytes_at(u32 address, u32 n) {
    std::vector<u8> out;
    for (u32 i = 0; i < n; ++i) out.push_back(memory().read8(address + i));
    return out;
  }
};

TEST_F(SysmemTest, PartitionMemoryAllocatesReadsAndFrees) {
  const u32 total = call(kSysMem, "sceKernelTotalFreeMemSize");
  EXPECT_EQ(total, kernel().total_free_memory());
  EXPECT_EQ(call(kSysMem, "sceKernelMaxFreeMemSize"), kernel().max_free_block());

  const u32 uid = call(kSysMem, "sceKernelAllocPartitionMemory", {2, kName, 0, 1000, 0});
  // Error codes have the top bit set and so are negative as i32; one signed comparison rejects
  // them as well as uids below 256.
  ASSERT_GE(static_cast<i32>(uid), 256);
  const MemoryBlock* block = kernel().find_memory_block(static_cast<i32>(uid));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->name, "block");
  EXPECT_EQ(call(kSysMem, "sceKernelGetBlockHeadAddr", {uid}), block->address);
  // Sizes are charged in 256-byte units: 1000 bytes need four of them, 1024.
  EXPECT_EQ(call(kSysMem, "sceKernelTotalFreeMemSize"), total - 1024);

  EXPECT_EQ(call(kSysMem, "sceKernelFreePartitionMemory", {uid}), 0u);
  EXPECT_EQ(call(kSysMem, "sceKernelTotalFreeMemSize"), total);
  // The first free has dropped the uid, so a second one is refused by either free function instead
  // of releasing memory twice.
  EXPECT_EQ(call(kSysMem, "sceKernelFreePartitionMemory", {uid}), 0x800200CBu);  // unknown uid
  EXPECT_EQ(call(kSysMem, "sceKernelFreeMemoryBlock", {uid}), 0x800200CBu);
}

TEST_F(SysmemTest, PartitionMemoryRefusalsUseThePspCodes) {
  const u32 total = kernel().total_free_memory();
  struct Case {
    u32 partition, name, type, size, arg, result;
  };
  // Each row spoils one argument of an otherwise acceptable request, so the code it expects can
  // come only from that check.
  const Case cases[] = {
      {2, kName, 0, 0, 0, 0x800200D9},           // size 0
      {2, kName, 1, 0x7FFFFF00, 0, 0x800200D9},  // no room
      {2, kName, 5, 256, 0, 0x800200D8},         // no such type
      {2, kName, 3, 256, 3, 0x800200E4},         // alignment not a power of two
      {2, kName, 4, 256, 0, 0x800200E4},         // alignment 0
      {1, kName, 0, 256, 0, 0x800200D1},         // a kernel partition
      {0, kName, 0, 256, 0, 0x800200D6},         // no such partition
      {9, kName, 0, 256, 0, 0x800200D6},
      {2, 0, 0, 256, 0, 0x80020001},             // no name
  };
  for (const Case& c : cases) {
    // Both sides are compared as hex text so that a failure prints readable codes.
    EXPECT_EQ(velmora::hex_u32(call(kSysMem, "sceKernelAllocPartitionMemory", {c.partition, c.name, c.type, c.size, c.arg})),
              velmora::hex_u32(c.result))
        << c.partition << ' ' << c.type << ' ' << c.size << ' ' << c.arg;
  }
  EXPECT_EQ(kernel().total_free_memory(), total);
  for (const u32 partition : {5u, 6u}) {
    const u32 uid = call(kSysMem, "sceKernelAllocPartitionMemory", {partition, kName, 0, 256, 0});
    EXPECT_GE(static_cast<i32>(uid), 256);
    EXPECT_EQ(call(kSysMem, "sceKernelFreePartitionMemory", {uid}), 0u);
  }
  // A memory block's option record holds only its size word, which must be 4.
  memory().store32(kWord, 8);
  // A size word of 8 is refused here, and the same request passes below once the word is 4. An
  // option address of 0 is accepted too, as the next test shows.
  EXPECT_EQ(velmora::hex_u32(call(kSysMem, "sceKernelAllocMemoryBlock", {kName, 0, 256, kWord})), velmora::hex_u32(0x800200D2));
  memory().store32(kWord, 4);
  const u32 block = call(kSysMem, "sceKernelAllocMemoryBlock", {kName, 0, 256, kWord});
  EXPECT_GE(static_cast<i32>(block), 256);
  EXPECT_EQ(velmora::hex_u32(call(kSysMem, "sceKernelAllocMemoryBlock", {kName, 0, 0, 0})), velmora::hex_u32(0x800200D9));
  EXPECT_EQ(velmora::hex_u32(call(kSysMem, "sceKernelAllocMemoryBlock", {0, 0, 256, 0})), velmora::hex_u32(0x80020001));
  EXPECT_EQ(call(kSysMem, "sceKernelFreeMemoryBlock", {block}), 0u);

  // For type 4 the last argument is the alignment: a block of 0x100 bytes must still start on a
  // multiple of 0x10000.
  const u32 uid = call(kSysMem, "sceKernelAllocPartitionMemory", {2, kName, 4, 0x100, 0x10000});
  ASSERT_GE(static_cast<i32>(uid), 256);
  EXPECT_EQ(call(kSysMem, "sceKernelGetBlockHeadAddr", {uid}) % 0x10000, 0u);
}

TEST_F(SysmemTest, MemoryBlocksRefuseBadTypesAndUnknownUids) {
  const u32 total = kernel().total_free_memory();
  // Type 3 is refused here as an unknown type, while the partition call above gets as far as
  // checking its alignment.
  for (const u32 type : {2u, 3u, 0xFFFFFFFFu}) {
    EXPECT_EQ(call(kSysMem, "sceKernelAllocMemoryBlock", {kName, type, 0x100, 0}), 0x800200D8u) << type;
  }
  EXPECT_EQ(kernel().total_free_memory(), total);
  const std::size_t blocks_before = kernel().user_memory.blocks.size();

  const u32 uid = call(kSysMem, "sceKernelAllocMemoryBlock", {kName, 0, 1, 0});
  ASSERT_GE(static_cast<i32>(uid), 256);
  EXPECT_EQ(kernel().user_memory.blocks.size(), blocks_before + 1);
  // The filler is no multiple of 256, so the alignment check below fails if the call leaves the
  // word unwritten.
  memory().store32(kWord, 0x12345678);
  EXPECT_EQ(call(kSysMem, "sceKernelGetMemoryBlockAddr", {uid, kWord}), 0u);
  const u32 address = memory().read32(kWord);
  EXPECT_EQ(address % 256, 0u);
  EXPECT_EQ(address, kernel().find_memory_block(static_cast<i32>(uid))->address);
  EXPECT_EQ(call(kSysMem, "sceKernelGetMemoryBlockAddr", {uid, 0}), 0u);

  const u32 unknown = uid + 1000;
  memory().store32(kWord, 0x12345678);
  // This function reports an unknown uid as address 0, not as an error code; the next one answers
  // a code and leaves the output word alone.
  EXPECT_EQ(call(kSysMem, "sceKernelGetBlockHeadAddr", {unknown}), 0u);
  EXPECT_EQ(call(kSysMem, "sceKernelGetMemoryBlockAddr", {unknown, kWord}), 0x800201B6u);
  EXPECT_EQ(memory().read32(kWord), 0x12345678u);
  EXPECT_EQ(call(kSysMem, "sceKernelFreeMemoryBlock", {uid}), 0u);
}

TEST_F(SysmemTest, BlockNamesKeep31Characters) {
  put_string(kName, std::string(40, 'n'));
  const u32 uid = call(kSysMem, "sceKernelAllocMemoryBlock", {kName, 1, 0x100, 0});
  ASSERT_GE(static_cast<i32>(uid), 256);
  EXPECT_EQ(kernel().find_memory_block(static_cast<i32>(uid))->name, std::string(31, 'n'));
}

TEST_F(SysmemTest, VersionAndPowerTickFunctionsAnswerZero) {
  for (const char* name : {"sceKernelSetCompilerVersion", "sceKernelSetCompiledSdkVersion603_605",
                           "sceKernelSetCompiledSdkVersion", "sceKernelSetCompiledSdkVersion370"}) {
    EXPECT_EQ(call(kSysMem, name, {0x06060010}), 0u) << name;
  }
  EXPECT_EQ(call(kSuspend, "sceKernelPowerTick", {0}), 0u);
}

TEST_F(SysmemTest, TryLockHandsOutTheVolatileAreaOnce) {
  EXPECT_EQ(call(kSuspend, "sceKernelVolatileMemUnlock", {0}), 0u);  // unlocking a free lock is fine
  EXPECT_EQ(call(kSuspend, "sceKernelVolatileMemTryLock", {0, kWord, kWord + 4}), 0u);
  EXPECT_TRUE(volatile_memory_locked());
  EXPECT_EQ(memory().read32(kWord), 0x08400000u);
  EXPECT_EQ(memory().read32(kWord + 4), 0x00400000u);
  // Cleared so that a refused try-lock that still wrote the address would show.
  memory().store32(kWord, 0);
  EXPECT_EQ(call(kSuspend, "sceKernelVolatileMemTryLock", {0, kWord, 0}), 0x802B0200u);
  EXPECT_EQ(memory().read32(kWord), 0u);
  EXPECT_EQ(call(kSuspend, "sceKernelVolatileMemUnlock", {0}), 0u);
  EXPECT_FALSE(volatile_memory_locked());
  EXPECT_EQ(call(kSuspend, "sceKernelVolatileMemLock", {0, 0, 0}), 0u);  // zero addresses: nothing written
  EXPECT_TRUE(volatile_memory_locked());
}

// Logs the result of the stub call just made and moves on to next. It must sit at the return
// address of that call, while v0 still holds the answer.
Step sysmem_record_v0(const std::string& name, u32 next) {
  return [name, next](AllegrexContext& c) {
    events().push_back(name + "=" + velmora::hex_u32(c.gpr[reg::v0]));
    c.pc = next;
  };
}

// Main holds the lock while the other thread queues for it. The unlock passes the lock on, but
// main runs to its end before the other thread resumes.
TEST_F(SysmemTest, SecondLockerWaitsUntilUnlock) {
  bind_import(kLockStub, kSuspend, "sceKernelVolatileMemLock");
  bind_import(kTryLockStub, kSuspend, "sceKernelVolatileMemTryLock");
  bind_import(kUnlockStub, kSuspend, "sceKernelVolatileMemUnlock");
  bind(kSysmemDelayStub, [](Runtime&, AllegrexContext& c) { Kernel::instance().delay(c, 1000, 0); });
  // Makes a step that loads the arguments and jumps to the stub with the return address at pc + 4,
  // where the next step has to be bound. The values are captured by copy because the step runs
  // long after this call has returned.
  auto call_stub = [this](u32 pc, u32 stub, u32 a1, u32 a2) {
    on(pc, [=](AllegrexContext& c) {
      c.gpr[reg::a0] = 0;
      c.gpr[reg::a1] = a1;
      c.gpr[reg::a2] = a2;
      c.gpr[reg::ra] = pc + 4;
      c.pc = stub;
    });
  };
  // Both threads report the same two words. Main still reads zeros after its unlock, which shows
  // that its refused try-lock wrote nothing and that the waiter's words are not filled in by the
  // unlock itself.
  auto finish = [this](u32 pc, const std::string& name) {
    on(pc, [this, name](AllegrexContext& c) {
      events().push_back(name + " words=" + velmora::hex_u32(memory().read32(kWord + 8)) + "," +
                         velmora::hex_u32(memory().read32(kWord + 12)));
      c.gpr[reg::ra] = c.pc;
      c.pc = kThreadExitAddress;
    });
  };
  // main: lock, let the other thread run, try-lock, unlock.
  call_stub(kSysmemMain, kLockStub, kWord, kWord + 4);
  on(kSysmemMain + 4, sysmem_record_v0("main lock", kSysmemMain + 8));
  // The delay parks main while it holds the lock, which gives the other thread its turn to run
  // into the lock.
  call_stub(kSysmemMain + 8, kSysmemDelayStub, 0, 0);
  call_stub(kSysmemMain + 12, kTryLockStub, kWord + 8, kWord + 12);
  on(kSysmemMain + 16, sysmem_record_v0("main try", kSysmemMain + 20));
  call_stub(kSysmemMain + 20, kUnlockStub, 0, 0);
  on(kSysmemMain + 24, sysmem_record_v0("main unlock", kSysmemMain + 28));
  finish(kSysmemMain + 28, "main");
  // other: lock, which waits for main's unlock.
  on(kSysmemOther, [](AllegrexContext& c) {
    events().push_back("other locks");
    c.pc = kSysmemOther + 4;
  });
  call_stub(kSysmemOther + 4, kLockStub, kWord + 8, kWord + 12);
  on(kSysmemOther + 8, sysmem_record_v0("other lock", kSysmemOther + 12));
  finish(kSysmemOther + 12, "other");

  start_main(kSysmemMain);
  spawn("other", kSysmemOther, 40);
  run(200);
  EXPECT_EQ(events(), (std::vector<std::string>{"main lock=0x00000000", "other locks", "main try=0x802B0200",
                                                "main unlock=0x00000000", "main words=0x00000000,0x00000000",
                                                "other lock=0x00000000", "other words=0x08400000,0x00400000"}));
  // The other thread now owns the lock and ends without unlocking it.
  EXPECT_TRUE(volatile_memory_locked());
}

TEST_F(SysmemTest, DmacCopiesOverlappingRangesLikeMemmove) {
  put_bytes(kSysmemBuffer, {1, 2, 3, 4, 5, 6});
  // The destination overlaps the source one byte higher, so the copy has to start at the end; an
  // ascending byte copy would smear the first byte into 1, 1, 1, 1, 1, 6.
  EXPECT_EQ(dmac(kSysmemBuffer + 1, kSysmemBuffer, 4), 0u);  // backwards
  EXPECT_EQ(bytes_at(kSysmemBuffer, 6), (std::vector<u8>{1, 1, 2, 3, 4, 6}));
  put_bytes(kSysmemBuffer, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(dmac(kSysmemBuffer, kSysmemBuffer + 1, 4), 0u);  // forwards
  EXPECT_EQ(bytes_at(kSysmemBuffer, 6), (std::vector<u8>{2, 3, 4, 5, 5, 6}));
  put_bytes(kSysmemBuffer, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(dmac(kSysmemBuffer + 3, kSysmemBuffer, 0), 0u);
  EXPECT_EQ(bytes_at(kSysmemBuffer, 6), (std::vector<u8>{1, 2, 3, 4, 5, 6}));
  // Between RAM and VRAM, and through the uncached view.
  EXPECT_EQ(dmac(0x04000100, kSysmemBuffer, 6), 0u);
  EXPECT_EQ(bytes_at(0x04000100, 6), (std::vector<u8>{1, 2, 3, 4, 5, 6}));
  // Bit 0x40000000 selects the uncached view: 0x48A42100 is kSysmemBuffer + 0x100, and 0x44000100
  // is the VRAM just written.
  EXPECT_EQ(dmac(0x48A42100, 0x44000100, 3), 0u);
  EXPECT_EQ(bytes_at(kSysmemBuffer + 0x100, 3), (std::vector<u8>{1, 2, 3}));
}

TEST_F(SysmemTest, DmacOutsideGuestMemoryThrowsAfterTheBytesBefore) {
  // Only two of the four bytes fit below the end of RAM. They stay written when the third one
  // throws, so a failed copy is not undone.
  const u32 last = 0x08000000 + kRamSize - 2;
  put_bytes(kSysmemBuffer, {9, 8, 7, 6});
  EXPECT_THROW(dmac(last, kSysmemBuffer, 4), Error);
  EXPECT_EQ(bytes_at(last, 2), (std::vector<u8>{9, 8}));
}

// Shared by the whole program because the recorder receives only the range; the test clears it
// before use.
std::vector<std::vector<u32>> recorded_ranges;
void record_range(u32 dst, u32 src, u32 n) { recorded_ranges.push_back({dst, src, n}); }

// Both counts reach 400 by different routes. Printed are the one copy into VRAM and the 399 out of
// it; recorded are those 399 and the final copy, which comes after the print limit.
TEST_F(SysmemTest, DmacTraceStopsPrintingAfter400CopiesButKeepsRecording) {
  setenv("FARROW_TRACE_FB_TEXTURES", "", 1);
  recorded_ranges.clear();
  set_fb_texture_range_recorder(record_range);
  ::testing::internal::CaptureStdout();
  dmac(kSysmemBuffer, kSysmemBuffer + 0x10, 4);  // neither end in VRAM: not traced
  dmac(0x44000000, kSysmemBuffer, 16);     // into VRAM: traced, not recorded
  for (int i = 0; i < 399; ++i) dmac(kSysmemBuffer, 0x04000010, 0x20);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  dmac(kSysmemBuffer + 0x40, 0x04000020, 8);  // the 401st traced copy
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = printed.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(printed.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 400u);
  // The printed line puts the source first, the reverse of the argument order, and shows addresses
  // as passed, with the uncached bit kept.
  EXPECT_EQ(lines[0], "[fbtex] sceDmacMemcpy 0x8a42000 -> 0x44000000 (16 bytes)");
  EXPECT_EQ(lines[1], "[fbtex] sceDmacMemcpy 0x4000010 -> 0x8a42000 (32 bytes)");
  ASSERT_EQ(recorded_ranges.size(), 400u);
  EXPECT_EQ(recorded_ranges.back(), (std::vector<u32>{kSysmemBuffer + 0x40, 0x04000020, 8}));
}

}  // namespace
}  // namespace tandril::test
