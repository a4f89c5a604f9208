/*
 * Checks how guest addresses turn into host storage, through the GuestMemory methods and through
 * the memory_op functions that take a GuestMemory pointer, often running the same access both ways
 * so that the two paths must agree. Tests build their own memory, and many expected values rely on
 * it starting out as zeros. Failures are mostly compared by full message text, which pins down the
 * reported address as well as the throw. The write watch tests at the end also depend on
 * environment variables and on thread and pc state kept outside the memory object, so they set
 * these before constructing it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/hex.h"
#include "core/guest_memory.h"
#include "core/runtime.h"

namespace tandril {
namespace {

constexpr u32 k32MiB = 0x02000000;
constexpr u32 k64MiB = 0x04000000;

// Turns a throw into a comparable string. A call that unexpectedly succeeds yields "(no error)",
// so the caller's EXPECT_EQ fails with a readable difference. Exceptions other than Error pass
// through to the test framework.
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(GuestMemory, RefusesOtherRamSizes) {
  // 0x03000000 is 48 MiB, between the two accepted sizes, so a plain range check would not be
  // enough to refuse it.
  EXPECT_EQ(error_text([] { GuestMemory memory(0x03000000); }), "PSP RAM size must be 32 MiB or 64 MiB");
  EXPECT_EQ(error_text([] { Runtime runtime(0); }), "PSP RAM size must be 32 MiB or 64 MiB");
  GuestMemory memory(k64MiB);
  EXPECT_EQ(memory.ram_size(), k64MiB);
  // The highest offset at which a 4-byte access still fits, 0x03FFFFFC for 64 MiB.
  EXPECT_EQ(memory.ram_limit4(), k64MiB - 4);
}

TEST(GuestMemory, AllViewsReachTheSameByte) {
  GuestMemory memory(k32MiB);
  memory.store8(0xA8800000, 0x5A);
  // These addresses differ only in their top three bits, which select a view and play no part in
  // choosing the byte.
  for (u32 address : {0x08800000u, 0x48800000u, 0x88800000u, 0xA8800000u}) {
    EXPECT_EQ(memory.read8(address), 0x5A) << std::hex << address;
    EXPECT_EQ(memory_op_read8(&memory, address), 0x5A) << std::hex << address;
  }
  memory_op_store32(&memory, 0x48800004, 0x11223344);
  EXPECT_EQ(memory.read32(0x88800004), 0x11223344u);
  EXPECT_EQ(memory.read8(0x08800004), 0x44);  // little-endian
}

TEST(GuestMemory, RamEndDependsOnSize) {
  GuestMemory small(k32MiB);
  // RAM starts at 0x08000000, so 32 MiB ends just before 0x0A000000. The word has two bytes inside
  // and two outside, and the error names the first byte outside rather than the start of the
  // access. The next check shows that the view bits stay in the reported address.
  EXPECT_EQ(error_text([&] { small.read32(0x09FFFFFE); }), "Guest memory access outside PSP RAM/EDRAM at 0x0A000000");
  EXPECT_EQ(error_text([&] { memory_op_read32(&small, 0x89FFFFFE); }),
            "Guest memory access outside PSP RAM/EDRAM at 0x8A000000");
  GuestMemory large(k64MiB);
  large.store8(0x0A000000, 0x77);
  large.store8(0x0A000001, 0x66);
  // With 64 MiB the same word lies wholly inside. Its two low bytes are still zero and the stores
  // above supply the high ones, 0x77 then 0x66, giving 0x66770000.
  EXPECT_EQ(large.read32(0x09FFFFFE), 0x66770000u);
  EXPECT_EQ(memory_op_read32(&large, 0x09FFFFFE), 0x66770000u);
}

TEST(GuestMemory, StoreAcrossRamEndWritesNothing) {
  GuestMemory memory(k32MiB);
  // The whole range has to be checked before the first byte is written. A bytewise store that
  // failed halfway would leave 0xFF in the last two bytes of RAM, which the reads below would
  // find.
  EXPECT_EQ(error_text([&] { memory.store32(0x09FFFFFE, 0xFFFFFFFF); }),
            "Guest memory access outside PSP RAM/EDRAM at 0x0A000000");
  EXPECT_EQ(error_text([&] { memory_op_store32(&memory, 0x09FFFFFE, 0xFFFFFFFF); }),
            "Guest memory access outside PSP RAM/EDRAM at 0x0A000000");
  EXPECT_EQ(memory.read8(0x09FFFFFE), 0);
  EXPECT_EQ(memory.read8(0x09FFFFFF), 0);
}

// A host access that runs past either end of RAM or EDRAM, as a faulty fast
// path would make, stops the process instead of reaching other memory.
void touch_host_byte(const u8* p) { (void)*static_cast<const volatile u8*>(p); }

TEST(GuestMemoryDeathTest, HostAccessesPastEitherEndStopTheProcess) {
  GuestMemory memory(k32MiB);
  const std::pair<const u8*, u32> areas[] = {{memory.ram_base(), memory.ram_size()},
                                              {memory.edram_base(), kEdramSize}};
  for (const auto& [base, size] : areas) {
    // The first and last bytes must be readable, so that the deaths below can only come from
    // crossing the boundary. EXPECT_DEATH runs its statement in a child process, which lets the
    // loop go on, and the empty pattern accepts any output.
    touch_host_byte(base);
    touch_host_byte(base + size - 1);
    EXPECT_DEATH(touch_host_byte(base + size), "");
    EXPECT_DEATH(touch_host_byte(base - 1), "");
  }
}

TEST(GuestMemory, VramMirrorsWrap) {
  GuestMemory memory(k32MiB);
  memory.store8(0x04000000, 0xAB);
  for (u32 address : {0x04200000u, 0x04400000u, 0x04600000u, 0x44000000u}) {
    EXPECT_EQ(memory.read8(address), 0xAB) << std::hex << address;
  }
  // VRAM repeats every 2 MiB, so the word at 0x041FFFFE takes its low half from the last two bytes
  // and its high half from the first two: 0x2211 and 0x4433 make 0x44332211.
  memory.store16(0x041FFFFE, 0x2211);
  memory.store16(0x04000000, 0x4433);
  EXPECT_EQ(memory.read32(0x041FFFFE), 0x44332211u);
  EXPECT_EQ(memory_op_read32(&memory, 0x041FFFFE), 0x44332211u);
  // Wrapping stops at the end of the fourth mirror. The second byte would be at 0x04800000, which
  // is unmapped.
  EXPECT_EQ(error_text([&] { memory.read16(0x047FFFFF); }), "Guest memory access outside PSP RAM/EDRAM at 0x04800000");
}

TEST(GuestMemory, UnmappedAddressesThrow) {
  GuestMemory memory(k32MiB);
  // Mostly edges: just below and just past the scratchpad, just past the last VRAM mirror and just
  // below RAM.
  for (u32 address : {0x00000000u, 0x0000FFFFu, 0x00014000u, 0x04800000u, 0x07FFFFFFu, 0x1FFFFFFCu}) {
    EXPECT_EQ(error_text([&] { memory.read8(address); }),
              "Guest memory access outside PSP RAM/EDRAM at " + velmora::hex_u32(address))
        << std::hex << address;
  }
}

TEST(GuestMemory, ScratchpadIsSeparateFromVram) {
  GuestMemory memory(k32MiB);
  memory_op_store32(&memory, 0x00010000, 0xCAFEBABE);
  EXPECT_EQ(memory_op_read32(&memory, 0x00010000), 0xCAFEBABEu);
  EXPECT_EQ(memory.read32(0x40010000), 0xCAFEBABEu);
  // Guards against the scratchpad sharing storage with the start of VRAM.
  EXPECT_EQ(memory.read32(0x04000000), 0u);
  memory_op_store16(&memory, 0x00013FFE, 0xBEEF);
  EXPECT_EQ(memory_op_read16(&memory, 0x00013FFE), 0xBEEF);
  EXPECT_EQ(error_text([&] { memory_op_read32(&memory, 0x00013FFE); }),
            "Guest memory access outside PSP RAM/EDRAM at 0x00014000");
}

TEST(GuestMemory, ValidAndHostPointer) {
  GuestMemory memory(k32MiB);
  // The two flags differ when a range is mapped throughout but not contiguous in host memory. 0x20
  // bytes from 0x041FFFF0 are valid, yet they wrap to the start of VRAM halfway, so no single
  // pointer can cover them.
  struct Case {
    u32 address;
    u64 length;
    bool valid;
    bool pointer;
  };
  const Case cases[] = {
      {0x00013FF0, 0x10, true, true},         {0x00013FF0, 0x11, false, false},
      {0x041FFFF0, 0x20, true, false},        {0x047FFFF0, 0x10, true, true},
      {0x047FFFF0, 0x11, false, false},       {0x08000000, 0x02000000, true, true},
      {0x08000000, 0x02000001, false, false}, {0x88001000, 16, true, true},
      {0x00000000, 1, false, false},          {0x1FFFFFFF, 0xFFFFFFFFull, false, false},
      {0x08000000, ~0ull, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memory.valid(c.address, c.length), c.valid) << std::hex << c.address << " " << c.length;
    EXPECT_EQ(memory.host_pointer_const(c.address, c.length) != nullptr, c.pointer) << std::hex << c.address;
  }
  EXPECT_EQ(memory.host_pointer(0x08000010, 4), memory.ram_base() + 0x10);
  // 0x04200010 is in the second mirror, and its offset is folded back to 0x10.
  const GuestLocation location = memory.locate(0x04200010, 4);
  EXPECT_EQ(location.buffer, GuestBuffer::edram);
  EXPECT_EQ(location.offset, 0x10u);
  // Scratchpad offsets begin at 0x200000, after the 2 MiB used by VRAM, so 0x00010004 gives
  // 0x200004.
  EXPECT_EQ(memory.locate(0x00010004, 4).offset, 0x200004u);
  EXPECT_EQ(memory.locate(0x88000008, 4).buffer, GuestBuffer::ram);
  EXPECT_THROW(memory.locate(0x00000000, 4), Error);
}

TEST(GuestMemory, CopyInSplitsAtMirrorBoundary) {
  GuestMemory memory(k32MiB);
  std::vector<u8> bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i + 1);
  // Sixteen bytes fit before the mirror boundary, so values 1 to 16 end at 0x041FFFFF and value 17
  // lands at 0x04000000.
  memory.copy_in(0x041FFFF0, bytes);
  EXPECT_EQ(memory.read8(0x041FFFF0), 1);
  EXPECT_EQ(memory.read8(0x04000000), 17);
  EXPECT_EQ(memory.read8(0x0400000F), 32);
  // A copy that ran straight on instead of wrapping would reach offset 0x200000, the one locate
  // gives to the scratchpad.
  EXPECT_EQ(memory.read32(0x00010000), 0u);
  std::vector<u8> back(32);
  memory.copy_out(0x041FFFF0, back);
  EXPECT_EQ(back, bytes);
  // Clears values 9 to 24, eight on either side of the boundary. The neighbours 8 and 25 must
  // survive.
  memory.zero(0x041FFFF8, 16);
  EXPECT_EQ(memory.read8(0x041FFFF7), 8);
  EXPECT_EQ(memory.read8(0x041FFFF8), 0);
  EXPECT_EQ(memory.read8(0x04000007), 0);
  EXPECT_EQ(memory.read8(0x04000008), 25);
  // Only 16 of the 32 bytes fit. Unlike a word access, a refused bulk copy reports the start of
  // the range, and it too leaves memory untouched.
  EXPECT_EQ(error_text([&] { memory.copy_in(0x09FFFFF0, bytes); }),
            "Guest memory access outside PSP RAM/EDRAM at 0x09FFFFF0");
  EXPECT_EQ(memory.read8(0x09FFFFF0), 0);
}

TEST(GuestMemory, ReadString) {
  GuestMemory memory(k32MiB);
  const std::string text = "hello";
  // The extra byte copies the terminator that std::string keeps after its text.
  memory.copy_in(0x08001000, std::span(reinterpret_cast<const u8*>(text.data()), text.size() + 1));
  EXPECT_EQ(memory.read_string(0x08001000, 64), "hello");
  EXPECT_EQ(memory.read_string(0x08001000, 6), "hello");  // terminator at the last allowed byte
  // The limit counts the terminator, so five letters need a limit of 6.
  EXPECT_EQ(error_text([&] { memory.read_string(0x08001000, 5); }), "Unterminated guest string at 0x08001000");
  EXPECT_EQ(error_text([&] { memory.read_string(0x88001000, 0); }), "Unterminated guest string at 0x88001000");
  // With no terminator in the last byte of RAM, the scan leaves memory before using up its limit
  // of 8, so the access error wins over the unterminated one.
  memory.store8(0x09FFFFFF, 'x');
  EXPECT_EQ(error_text([&] { memory.read_string(0x09FFFFFF, 8); }),
            "Guest memory access outside PSP RAM/EDRAM at 0x0A000000");
}

TEST(GuestMemory, CopyGuestBytes) {
  GuestMemory memory(k32MiB);
  memory.store32(0x08000100, 0x04030201);
  EXPECT_EQ(copy_guest_bytes(memory, 0x08000100, 4), (std::vector<u8>{1, 2, 3, 4}));
  EXPECT_EQ(error_text([&] { copy_guest_bytes(memory, 0x09FFFFFE, 4); }),
            "Guest memory access outside PSP RAM/EDRAM at 0x0A000000");
}

// LWL/LWR/SWL/SWR against the aligned word 0x44332211 at 0x08000100 and the
// register value 0xAABBCCDD, for all four byte offsets.
TEST(GuestMemory, UnalignedWordMerges) {
  // lwl and lwr are the register values after the loads; swl and swr are the memory words after
  // the stores.
  struct Case {
    u32 offset;
    u32 lwl, lwr, swl, swr;
  };
  // At offset 1, the left load puts bytes 0x22 and 0x11 in the register's upper half and keeps
  // 0xCCDD. The right load brings in 0x443322 and keeps 0xAA. The left store writes 0xAABB over
  // the low half of the word, and the right store writes 0xBBCCDD over its top three bytes,
  // keeping 0x11.
  const Case cases[] = {
      {0, 0x11BBCCDD, 0x44332211, 0x443322AA, 0xAABBCCDD},
      {1, 0x2211CCDD, 0xAA443322, 0x4433AABB, 0xBBCCDD11},
      {2, 0x332211DD, 0xAABB4433, 0x44AABBCC, 0xCCDD2211},
      {3, 0x44332211, 0xAABBCC44, 0xAABBCCDD, 0xDD332211},
  };
  // Runs the table against both RAM and the scratchpad.
  for (bool in_ram : {true, false}) {
    const u32 base = in_ram ? 0x08000100 : 0x00010100;
    for (const Case& c : cases) {
      GuestMemory memory(k32MiB);
      memory.store32(base, 0x44332211);
      EXPECT_EQ(memory.read_unaligned_left(base + c.offset, 0xAABBCCDD), c.lwl) << c.offset;
      EXPECT_EQ(memory.read_unaligned_right(base + c.offset, 0xAABBCCDD), c.lwr) << c.offset;
      memory.store_unaligned_left(base + c.offset, 0xAABBCCDD);
      EXPECT_EQ(memory.read32(base), c.swl) << c.offset;
      // The left store has changed the word, so it is restored before the right store merges into
      // it.
      memory.store32(base, 0x44332211);
      memory.store_unaligned_right(base + c.offset, 0xAABBCCDD);
      EXPECT_EQ(memory.read32(base), c.swr) << c.offset;
    }
  }
}

TEST(GuestMemory, UnalignedOutsideMemoryThrows) {
  GuestMemory memory(k32MiB);
  // The merge works on the aligned word holding the address, so the error names 0x00000000 rather
  // than 0x00000003.
  EXPECT_EQ(error_text([&] { memory.read_unaligned_left(0x00000003, 0); }),
            "Guest memory access outside PSP RAM/EDRAM at 0x00000000");
  EXPECT_THROW(memory.store_unaligned_right(0x0A000001, 0), Error);
}

TEST(MemoryOps, TableOrder) {
  EXPECT_EQ(kMemoryOps.read8, &memory_op_read8);
  EXPECT_EQ(kMemoryOps.read16, &memory_op_read16);
  EXPECT_EQ(kMemoryOps.read32, &memory_op_read32);
  EXPECT_EQ(kMemoryOps.store8, &memory_op_store8);
  EXPECT_EQ(kMemoryOps.store16, &memory_op_store16);
  EXPECT_EQ(kMemoryOps.store32, &memory_op_store32);
  GuestMemory memory(k32MiB);
  kMemoryOps.store16(&memory, 0x08000002, 0xBEEF);
  EXPECT_EQ(kMemoryOps.read16(&memory, 0x88000002), 0xBEEF);
}

// The write watch, each case in a fresh process (the settings are read once).
class WriteWatch : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, so the settings do not leak into a later one.
  void TearDown() override {
    unsetenv("TANDRIL_WATCH_WRITE");
    unsetenv("TANDRIL_WATCH_WRITE_SIZE");
  }
};

TEST_F(WriteWatch, ReportsOverlappingStores) {
  setenv("TANDRIL_WATCH_WRITE", "0x08000100", 1);
  // These two calls supply the uid, name and pc that appear in the expected log lines.
  set_current_guest_thread(257, "main");
  set_last_dispatch_pc(0x08804000);
  GuestMemory memory(k32MiB);
  ASSERT_TRUE(memory.watch_flag());
  ::testing::internal::CaptureStderr();
  // The default range is four bytes, 0x08000100 to 0x08000103. This store touches only the first
  // of them, with its top byte 0x12, which is why the byte store below reports old=0x12.
  memory_op_store32(&memory, 0x080000FD, 0x12345678);  // watch address - 3: overlaps
  memory_op_store32(&memory, 0x08000104, 1);           // watch address + 4: does not
  // Matches through another view, while the log prints the address as the caller gave it.
  memory_op_store8(&memory, 0x88000100, 0xAB);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            "[watch-write] uid=257 name=main pc=0x08804000 op=store32 address=0x080000FD size=4 old=0x0 "
            "new=0x12345678\n"
            "[watch-write] uid=257 name=main pc=0x08804000 op=store8 address=0x88000100 size=1 old=0x12 new=0xab\n");
  EXPECT_EQ(memory.read32(0x08000104), 1u);
  ::testing::internal::CaptureStderr();
  // A size of 0 falls back to 4 bytes. The zero call is then reported once, with its full size of
  // 8, although the old and new values are equal.
  arm_write_watch(0x08000200, 0);
  memory.zero(0x08000200, 8);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[watch-write] now watching 0x8000200 for 4 bytes\n"
            "[watch-write] uid=257 name=main pc=0x08804000 op=zero address=0x08000200 size=8 old=0x0 new=0x0\n");
}

TEST_F(WriteWatch, UnparsableAddressLeavesWatchDisarmed) {
  setenv("TANDRIL_WATCH_WRITE", "nonsense", 1);
  GuestMemory memory(k32MiB);
  // The flag is set even though the address did not parse, so it does not by itself mean that a
  // range is being watched.
  ASSERT_TRUE(memory.watch_flag());
  ::testing::internal::CaptureStderr();
  memory_op_store32(&memory, 0x08000000, 7);
  memory_op_store16(&memory, 0x00010000, 9);
  EXPECT_EQ(memory.read32(0x08000000), 7u);
  EXPECT_EQ(memory.read16(0x00010000), 9);
  // Arming later is refused. The captured text must hold nothing but this refusal, which also
  // proves that the two stores above printed nothing.
  arm_write_watch(0x08000000, 4);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[watch-write] not armed at start-up, so 0x8000000 cannot be watched; set TANDRIL_WATCH_WRITE to any "
            "address to arm it\n");
}

TEST_F(WriteWatch, SizeSwitchWidensTheRange) {
  setenv("TANDRIL_WATCH_WRITE", "134217984", 1);  // 0x08000100 in decimal
  setenv("TANDRIL_WATCH_WRITE_SIZE", "0x10", 1);
  GuestMemory memory(k32MiB);
  ::testing::internal::CaptureStderr();
  // Sixteen bytes from 0x08000100 end at 0x0800010F, so this store hits the last watched byte and
  // the next one falls just outside.
  memory_op_store8(&memory, 0x0800010F, 1);
  memory_op_store8(&memory, 0x08000110, 1);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("address=0x0800010F"), std::string::npos);
  EXPECT_EQ(out.find("address=0x08000110"), std::string::npos);
}

}  // namespace
}  // namespace tandril
