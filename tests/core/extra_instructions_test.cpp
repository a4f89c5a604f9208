/*
 * Runs single instruction words through execute_extra_instruction and compares the guest
 * registers, VFPU lanes and memory they leave behind. Small helpers assemble each word from its
 * bit fields, the fixture supplies a fresh runtime with a base address in a0, and most tests call
 * its run shortcut. The executor prints a notice the first time it meets a kind of instruction and
 * remembers that in a mask outside the runtime, so the mask is cleared before each test and stderr
 * is captured around the calls. Some tests also go through the interpreter or the host call table
 * to show that these reach the same service.
 */
#include "core/extra_instructions.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/decoder.h"
#include "core/guest_memory.h"
#include "core/host_calls.h"
#include "core/interpreter.h"
#include "core/runtime.h"
#include "core/vfpu.h"

namespace tandril {
namespace {

// Nothing is stored at this address: words are passed to the executor directly, and the pc appears
// in the first-use notices.
constexpr u32 kPc = 0x08804000;
constexpr u32 kExtraInstructionsData = 0x08900000;

// Stores n - 1 in two separate bits, the low one at bit 7 and the high one at bit 15. For n = 3, n
// - 1 is 2, which gives 0x8000; n = 4 gives 0x8080. n must be 1 to 4, as 5 would already spill
// into bit 16.
constexpr u32 extra_instructions_size_bits(u32 n) { return (((n - 1) & 1) << 7) | (((n - 1) >> 1) << 15); }
// Only the immediate is masked, so a negative offset can be given as its low 16 bits. The other
// fields must already fit.
constexpr u32 extra_instructions_itype(u32 opcode, u32 rs, u32 rt, u32 imm) {
  return (opcode << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
// Opcode 52 forms: group in bits 21-25, function in bits 16-20.
constexpr u32 extra_instructions_vop4(u32 group, u32 function, u32 n, u32 vd, u32 vs) {
  return (52u << 26) | (group << 21) | (function << 16) | (vs << 8) | vd | extra_instructions_size_bits(n);
}
// The unaligned quad forms: opcode 53 (loads) or 61 (stores), bit 1 = right.
constexpr u32 quad(u32 opcode, bool right, u32 reg, u32 rs, u32 offset) {
  // A VFPU register number needs more than the five bits at 16, so its bit 5 goes to bit 0 of the
  // word: register 0x24 becomes field 4 with bit 0 set. The low two offset bits are taken for this
  // and for the side, so offsets must be multiples of 4.
  return (opcode << 26) | (rs << 21) | ((reg & 31) << 16) | (offset & 0xFFFC) | (right ? 2u : 0u) | ((reg >> 5) & 1);
}

// Lanes are held and compared as raw bits, so float operands and results are written as bit
// patterns; 1.0f becomes 0x3F800000.
u32 fb(float value) { return std::bit_cast<u32>(value); }

constexpr u32 kLl = extra_instructions_itype(48, 4, 2, 8);  // ll v0, 8(a0)
constexpr u32 kSc = extra_instructions_itype(56, 4, 5, 8);  // sc a1, 8(a0)
// A column and a single can share a number, as C100 and S100 are both 4. The lane count, not the
// number, decides which is meant.
constexpr u32 ExtraInstructionsC000 = 0x00, ExtraInstructionsC100 = 0x04, ExtraInstructionsC200 = 0x08, ExtraInstructionsS000 = 0x00, ExtraInstructionsS100 = 0x04;

// The hook is a plain function and cannot capture, so its calls are collected in a global that
// SetUp empties.
std::vector<std::pair<Runtime*, u32>> g_icache_calls;
void extra_instructions_record_icache(Runtime* runtime, u32 address) { g_icache_calls.emplace_back(runtime, address); }

class ExtraInstructionTest : public ::testing::Test {
 protected:
  // Prefixes are reset so that no operand or result is changed by one left behind, and the mask so
  // that each test sees its own first uses.
  void SetUp() override {
    reset_extra_first_use_mask();
    reset_prefixes(c);
    set_icache_hook(nullptr);
    g_icache_calls.clear();
    // a0 is the base register of kLl, kSc, the cache words and the quad load table.
    c.gpr[4] = kExtraInstructionsData;
  }
  void TearDown() override { set_icache_hook(nullptr); }

  void run(u32 word) { execute_extra_instruction(runtime, c, kPc, word); }
  void set(u32 reg, u32 n, VfpuLanes v) { write_vector_raw(c, reg, n, v); }
  VfpuLanes get(u32 reg, u32 n) { return read_vector(c, reg, n); }

  Runtime runtime{0x02000000};
  // Refers into runtime, so it has to be declared after it: members are initialised in order of
  // declaration.
  AllegrexContext& c = runtime.context();
};

TEST_F(ExtraInstructionTest, FirstUsePrintsOnePerKind) {
  runtime.memory().store32(kExtraInstructionsData + 8, 0xCAFEF00D);
  ::testing::internal::CaptureStderr();
  run(kLl);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[instruction] first use of ll (0xC0820008) at 0x08804000: UNVERIFIED, not yet exercised by a real game; "
            "check the result and update docs/INSTRUCTION_COVERAGE.md\n");
  EXPECT_EQ(c.gpr[2], 0xCAFEF00Du);
  ::testing::internal::CaptureStderr();
  // The same kind at another pc prints nothing. The mask goes by kind, not by address, and sc
  // below still gets a notice of its own.
  execute_extra_instruction(runtime, c, kPc + 8, kLl);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  execute_extra_instruction(runtime, c, kPc + 16, kSc);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[instruction] first use of sc (0xE0850008) at 0x08804010: UNVERIFIED, not yet exercised by a real game; "
            "check the result and update docs/INSTRUCTION_COVERAGE.md\n");
  // Each kind owns one bit; ll has bit 1 and sc bit 2, so the mask is 6.
  EXPECT_EQ(extra_first_use_mask(), (1u << 1) | (1u << 2));
}

TEST_F(ExtraInstructionTest, StoreConditionalAlwaysSucceeds) {
  c.gpr[5] = 0x12345678;
  ::testing::internal::CaptureStderr();
  // No ll came before this, yet the store happens. a1 is both the source and the result, so the
  // stored value has to be read before the 1 is written.
  run(kSc);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(runtime.memory().read32(kExtraInstructionsData + 8), 0x12345678u);
  EXPECT_EQ(c.gpr[5], 1u);
  // With rt = 0 the store happens and no register is written.
  run(extra_instructions_itype(56, 4, 0, 12));
  EXPECT_EQ(runtime.memory().read32(kExtraInstructionsData + 12), 0u);
  EXPECT_EQ(c.gpr[0], 0u);
}

TEST_F(ExtraInstructionTest, NotAnExtraInstructionThrows) {
  ::testing::internal::CaptureStderr();
  // v0 is the destination of the addu below, so 77 would be replaced if the word were executed
  // after all.
  c.gpr[2] = 77;
  try {
    run(0x00851021);  // addu v0, a0, a1
    FAIL() << "no exception";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "execute_extra_instruction: not an extra instruction");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(c.gpr[2], 77u);
  // An empty mask and no output show that the word is rejected before the notice and before any
  // state changes.
  EXPECT_EQ(extra_first_use_mask(), 0u);
  // Through host call 9 as well.
  EXPECT_THROW(kHostCallTable.extra_instruction(&runtime, &c, kPc, 0x00851021), Error);
}

TEST_F(ExtraInstructionTest, InstructionCacheForm) {
  // The offset is sign-extended: 0xFFF0 is -16, so the hook must receive 0x088FFFF0.
  const u32 cache_icache = extra_instructions_itype(47, 4, 0x08, 0xFFF0);  // operation bits 16-17 = 0
  ::testing::internal::CaptureStderr();
  run(cache_icache);  // no hook: nothing
  set_icache_hook(extra_instructions_record_icache);
  run(cache_icache);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // One entry for two runs: the first had no hook to call. Neither run printed a first-use notice.
  ASSERT_EQ(g_icache_calls.size(), 1u);
  EXPECT_EQ(g_icache_calls[0].first, &runtime);
  EXPECT_EQ(g_icache_calls[0].second, kExtraInstructionsData - 16);
  // A data-cache operation is not served here.
  EXPECT_THROW(run(extra_instructions_itype(47, 4, 0x19, 0)), Error);
}

TEST_F(ExtraInstructionTest, UnalignedQuadLoads) {
  for (u32 i = 0; i < 8; ++i) runtime.memory().store32(kExtraInstructionsData + 4 * i, 0x100 + i);
  struct Case {
    bool right;
    u32 offset;
    VfpuLanes expected;
  };
  // k is the place of the addressed word in its 16-byte block. The left form fills lanes 3 - k to
  // 3 with the words from the start of the block up to the address; the right form fills lanes 0
  // to 3 - k with the words from the address to the end of the block. Left at offset 4 has k = 1,
  // so words 0 and 1 land in lanes 2 and 3. The lanes outside that range must keep 0xA to 0xD.
  const Case cases[] = {
      {false, 0, {0xA, 0xB, 0xC, 0x100}},         // k = 0: lane 3 only
      {false, 12, {0x100, 0x101, 0x102, 0x103}},  // k = 3: all four, a - 12 to a
      {false, 4, {0xA, 0xB, 0x100, 0x101}},       // k = 1
      {true, 0, {0x100, 0x101, 0x102, 0x103}},    // k = 0: all four
      {true, 12, {0x103, 0xB, 0xC, 0xD}},         // k = 3: lane 0 only
      {true, 8, {0x102, 0x103, 0xC, 0xD}},        // k = 2
  };
  ::testing::internal::CaptureStderr();
  for (const Case& k : cases) {
    set(ExtraInstructionsC100, 4, {0xA, 0xB, 0xC, 0xD});
    run(quad(53, k.right, ExtraInstructionsC100, 4, k.offset));
    EXPECT_EQ(get(ExtraInstructionsC100, 4), k.expected) << k.right << " " << k.offset;
  }
  ::testing::internal::GetCapturedStderr();
}

TEST_F(ExtraInstructionTest, UnalignedQuadPairsRoundTrip) {
  ::testing::internal::CaptureStderr();
  // A right form at a and a left form at a + 12 together move one quad at any word alignment. With
  // start = 4 the right form handles lanes 0 to 2 and the left form lane 3; with start = 0 each of
  // them moves all four.
  for (u32 start = 0; start < 16; start += 4) {
    const u32 a = kExtraInstructionsData + 0x40 + start;
    // The fill pattern marks the neighbouring words, so a store that reaches outside the quad is
    // noticed.
    for (u32 i = 0; i < 12; ++i) runtime.memory().store32(kExtraInstructionsData + 0x40 + 4 * i, 0xEEEEEEEE);
    set(ExtraInstructionsC200, 4, {1, 2, 3, 4});
    c.gpr[6] = a;
    run(quad(61, true, ExtraInstructionsC200, 6, 0));    // svr.q at a
    run(quad(61, false, ExtraInstructionsC200, 6, 12));  // svl.q at a + 12
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(runtime.memory().read32(a + 4 * i), i + 1) << start;
    EXPECT_EQ(runtime.memory().read32(a + 16), 0xEEEEEEEEu);
    // With start = 0 the word before a lies ahead of the filled range and holds no pattern to
    // compare.
    if (start > 0) {
      EXPECT_EQ(runtime.memory().read32(a - 4), 0xEEEEEEEEu);
    }
    set(ExtraInstructionsC000, 4, {0, 0, 0, 0});
    run(quad(53, true, ExtraInstructionsC000, 6, 0));
    run(quad(53, false, ExtraInstructionsC000, 6, 12));
    EXPECT_EQ(get(ExtraInstructionsC000, 4), (VfpuLanes{1, 2, 3, 4})) << start;
  }
  ::testing::internal::GetCapturedStderr();
  // Prefixes are neither applied nor reset.
  c.vfpu_ctrl[0] = 0x1B;
  run(quad(53, true, ExtraInstructionsC000, 6, 0));
  EXPECT_EQ(c.vfpu_ctrl[0], 0x1Bu);
}

// One row of the table. Operands and results are raw bits, t is used only by the forms with a
// second source, and n_out is separate because packing forms such as vi2c.q turn four lanes into
// one.
struct LaneCase {
  const char* name;
  u32 word;
  VfpuLanes s, t;
  u32 dest, n_out;
  VfpuLanes expected;
};

// The exponent rows follow from 3.0 being 1.5 * 2^1: vsbn with 0 leaves 1.5, and -3.0 with 2 gives
// -1.5 * 4 = -6. vlgb returns the exponent, so 8.0 gives 3 and zero gives minus infinity. vdet is
// 3 * 4 - 2 * 1 = 10. For vwbn down, the exponent field goes from 128 to 129, so the mantissa with
// its leading one, 0xC00000, is shifted right once to 0x600000 and the result is 0x40E00000.
TEST_F(ExtraInstructionTest, VfpuOperationsTable) {
  // Comparing bits lets a NaN result be checked; as floats, two NaNs would not be equal.
  const u32 nan = 0x7FC00000;
  // vi2c keeps the top byte of each lane, first lane lowest. vi2us turns negatives into 0 and
  // shifts the rest right by 15, so 0x00010000 becomes 2. vt4444 keeps the top four bits of each
  // byte: 0x12345678 becomes 0x1357. vsrt1 and vsrt3 order lanes 0 with 1 and 2 with 3, ascending
  // and descending; vsrt2 and vsrt4 pair lane 0 with 3 and 1 with 2 in the same two directions.
  // vbfy2.q gives sums, then differences: 1 + 3, 2 + 5, 1 - 3, 2 - 5.
  const LaneCase cases[] = {
      // vsbn: exponent replaced by t0 + 127.
      {"vsbn 3.0", (24u << 26) | (2u << 23) | (ExtraInstructionsS100 << 16) | (ExtraInstructionsS000 << 8) | ExtraInstructionsC200, {fb(3.0f)}, {0}, ExtraInstructionsC200, 1, {fb(1.5f)}},
      {"vsbn 0.0", (24u << 26) | (2u << 23) | (ExtraInstructionsS100 << 16) | (ExtraInstructionsS000 << 8) | ExtraInstructionsC200, {0}, {5}, ExtraInstructionsC200, 1, {0}},
      {"vsbn.p -3.0 by 2",
       (24u << 26) | (2u << 23) | (ExtraInstructionsC100 << 16) | (ExtraInstructionsC000 << 8) | ExtraInstructionsC200 | extra_instructions_size_bits(2),
       {fb(-3.0f), fb(7.0f)},
       {2, 0},
       ExtraInstructionsC200,
       2,
       {fb(-6.0f), fb(7.0f)}},
      {"vdet",
       (25u << 26) | (6u << 23) | (ExtraInstructionsC100 << 16) | (ExtraInstructionsC000 << 8) | ExtraInstructionsS000 | extra_instructions_size_bits(2) | 0x08,
       {fb(3.0f), fb(2.0f)},
       {fb(1.0f), fb(4.0f)},
       0x08,
       1,
       {fb(10.0f)}},
      {"vsbz -6.0", extra_instructions_vop4(1, 22, 1, ExtraInstructionsC200, ExtraInstructionsS000), {fb(-6.0f)}, {}, ExtraInstructionsC200, 1, {fb(1.5f)}},
      {"vsbz inf", extra_instructions_vop4(1, 22, 1, ExtraInstructionsC200, ExtraInstructionsS000), {0x7F800000}, {}, ExtraInstructionsC200, 1, {fb(1.0f)}},
      {"vsbz nan", extra_instructions_vop4(1, 22, 1, ExtraInstructionsC200, ExtraInstructionsS000), {nan}, {}, ExtraInstructionsC200, 1, {nan}},
      {"vlgb 8.0", extra_instructions_vop4(1, 23, 1, ExtraInstructionsC200, ExtraInstructionsS000), {fb(8.0f)}, {}, ExtraInstructionsC200, 1, {fb(3.0f)}},
      {"vlgb 0.0", extra_instructions_vop4(1, 23, 1, ExtraInstructionsC200, ExtraInstructionsS000), {0}, {}, ExtraInstructionsC200, 1, {0xFF800000}},
      {"vlgb nan", extra_instructions_vop4(1, 23, 1, ExtraInstructionsC200, ExtraInstructionsS000), {nan}, {}, ExtraInstructionsC200, 1, {nan}},
      {"vlgb.p 0.25", extra_instructions_vop4(1, 23, 2, ExtraInstructionsC200, ExtraInstructionsC000), {fb(0.25f), 99}, {}, ExtraInstructionsC200, 2, {fb(-2.0f), 99}},
      // vwbn with m = 128 keeps a value of exponent 128, shifts others.
      {"vwbn same", (52u << 26) | (3u << 24) | (128u << 16) | (ExtraInstructionsS000 << 8) | ExtraInstructionsC200, {fb(3.0f)}, {}, ExtraInstructionsC200, 1, {fb(3.0f)}},
      {"vwbn down",
       (52u << 26) | (3u << 24) | (129u << 16) | (ExtraInstructionsS000 << 8) | ExtraInstructionsC200,
       {fb(3.0f)},
       {},
       ExtraInstructionsC200,
       1,
       {0x40E00000}},
      {"vwbn zero", (52u << 26) | (3u << 24) | (127u << 16) | (ExtraInstructionsS000 << 8) | ExtraInstructionsC200, {0}, {}, ExtraInstructionsC200, 1, {fb(1.0f)}},
      {"vi2c.q",
       extra_instructions_vop4(1, 29, 4, ExtraInstructionsC200, ExtraInstructionsC000),
       {0x11000000, 0x22000000, 0x33000000, 0x44000000},
       {},
       ExtraInstructionsC200,
       1,
       {0x44332211}},
      {"vi2c.p", extra_instructions_vop4(1, 29, 2, ExtraInstructionsC200, ExtraInstructionsC000), {0x11ABCDEF, 0xFF000000}, {}, ExtraInstructionsC200, 1, {0x0000FF11}},
      {"vi2us.q",
       extra_instructions_vop4(1, 30, 4, ExtraInstructionsC200, ExtraInstructionsC000),
       {0xFFFFFFFB, 0x7FFFFFFF, 0x00010000, 0},
       {},
       ExtraInstructionsC200,
       2,
       {0xFFFF0000, 0x00000002}},
      {"vi2us.t",
       extra_instructions_vop4(1, 30, 3, ExtraInstructionsC200, ExtraInstructionsC000),
       {0x00008000, 0x00018000, 0x7FFFFFFF},
       {},
       ExtraInstructionsC200,
       2,
       {0x00030001, 0x0000FFFF}},
      {"vt5551.s", extra_instructions_vop4(2, 26, 1, ExtraInstructionsC200, ExtraInstructionsS000), {0xFFFFFFFF}, {}, ExtraInstructionsC200, 1, {0x0000FFFF}},
      // Each field from its own bits: red 0x20 >> 3 = 4, green 0x40 >> 3 = 8,
      // blue 0x10 >> 3 = 2, alpha 1; then red 0, green 0x08 >> 3 = 1, blue
      // 0xF8 >> 3 = 31, alpha 0 in the high half.
      {"vt5551.p",
       extra_instructions_vop4(2, 26, 2, ExtraInstructionsC200, ExtraInstructionsC000),
       {0x80104020, 0x00F80800},
       {},
       ExtraInstructionsC200,
       1,
       {0x7C208904}},
      {"vt4444.s", extra_instructions_vop4(2, 25, 1, ExtraInstructionsC200, ExtraInstructionsS000), {0x80FF00FF}, {}, ExtraInstructionsC200, 1, {0x00008F0F}},
      {"vt4444.q",
       extra_instructions_vop4(2, 25, 4, ExtraInstructionsC200, ExtraInstructionsC000),
       {0xFFFFFFFF, 0, 0x12345678, 0xF0F0F0F0},
       {},
       ExtraInstructionsC200,
       2,
       {0x0000FFFF, 0xFFFF1357}},
      {"vsrt1.q", extra_instructions_vop4(2, 0, 4, ExtraInstructionsC200, ExtraInstructionsC000), {fb(4), fb(3), fb(1), fb(2)}, {}, ExtraInstructionsC200, 4, {fb(3), fb(4), fb(1), fb(2)}},
      {"vsrt2.q", extra_instructions_vop4(2, 1, 4, ExtraInstructionsC200, ExtraInstructionsC000), {fb(4), fb(3), fb(1), fb(2)}, {}, ExtraInstructionsC200, 4, {fb(2), fb(1), fb(3), fb(4)}},
      {"vsrt3.q", extra_instructions_vop4(2, 8, 4, ExtraInstructionsC200, ExtraInstructionsC000), {fb(4), fb(3), fb(1), fb(2)}, {}, ExtraInstructionsC200, 4, {fb(4), fb(3), fb(2), fb(1)}},
      {"vsrt4.q", extra_instructions_vop4(2, 9, 4, ExtraInstructionsC200, ExtraInstructionsC000), {fb(4), fb(3), fb(1), fb(2)}, {}, ExtraInstructionsC200, 4, {fb(4), fb(3), fb(1), fb(2)}},
      {"vsrt1 nan loses",
       extra_instructions_vop4(2, 0, 4, ExtraInstructionsC200, ExtraInstructionsC000),
       {nan, fb(3), fb(1), nan},
       {},
       ExtraInstructionsC200,
       4,
       {fb(3), fb(3), fb(1), fb(1)}},
      {"vbfy2.q", extra_instructions_vop4(2, 3, 4, ExtraInstructionsC200, ExtraInstructionsC000), {fb(1), fb(2), fb(3), fb(5)}, {}, ExtraInstructionsC200, 4, {fb(4), fb(7), fb(-2), fb(-3)}},
      {"vbfy2.p", extra_instructions_vop4(2, 3, 2, ExtraInstructionsC200, ExtraInstructionsC000), {fb(1), fb(2)}, {}, ExtraInstructionsC200, 4, {fb(1), fb(2), 0, 0}},
  };
  ::testing::internal::CaptureStderr();
  for (const LaneCase& k : cases) {
    // Clearing the whole register file keeps one row's results out of the next, so lanes an
    // operation does not write read back as zero.
    for (u32& r : c.vfpr) r = 0;
    reset_prefixes(c);
    const u32 n = vfpu_size(k.word);
    set((k.word >> 8) & 0x7F, n, k.s);
    const u32 opcode = k.word >> 26;
    // With opcode 52 these bits hold the function or a constant, so writing t there would change
    // an unrelated register.
    if (opcode == 24 || opcode == 25) set((k.word >> 16) & 0x7F, n, k.t);  // the forms with a vt
    run(k.word);
    EXPECT_EQ(get(k.dest, k.n_out), k.expected) << k.name;
  }
  ::testing::internal::GetCapturedStderr();
}

TEST_F(ExtraInstructionTest, DestinationPrefixApplies) {
  ::testing::internal::CaptureStderr();
  // vdet saturated by lane 0's mode 1 and then reset.
  set(ExtraInstructionsC000, 2, {fb(3.0f), fb(2.0f)});
  set(ExtraInstructionsC100, 2, {fb(1.0f), fb(4.0f)});
  // The determinant is 3 * 4 - 2 * 1 = 10, which mode 1 clamps to 1.0. The prefix serves one
  // instruction only, hence the zero afterwards.
  c.vfpu_ctrl[2] = 1;
  run((25u << 26) | (6u << 23) | (ExtraInstructionsC100 << 16) | (ExtraInstructionsC000 << 8) | ExtraInstructionsS100 | extra_instructions_size_bits(2));
  EXPECT_EQ(c.vfpr[vfpu_single_index(ExtraInstructionsS100)], fb(1.0f));
  EXPECT_EQ(c.vfpu_ctrl[2], 0u);
  // A masked lane of vsrt1 keeps its value.
  set(ExtraInstructionsC000, 4, {fb(4), fb(3), fb(1), fb(2)});
  set(ExtraInstructionsC200, 4, {9, 9, 9, 9});
  // Bit 8 masks lane 0. The sort yields 3, 4, 1, 2, but lane 0 keeps its 9 and only the other
  // three are written.
  c.vfpu_ctrl[2] = 0x100;
  run(extra_instructions_vop4(2, 0, 4, ExtraInstructionsC200, ExtraInstructionsC000));
  EXPECT_EQ(get(ExtraInstructionsC200, 4), (VfpuLanes{9, fb(4), fb(1), fb(2)}));
  ::testing::internal::GetCapturedStderr();
}

TEST_F(ExtraInstructionTest, RandomSeedRepeatsTheSequence) {
  ::testing::internal::CaptureStderr();
  const u32 vrnds = extra_instructions_vop4(1, 0, 1, ExtraInstructionsS100, 0);  // seed from ExtraInstructionsS100 (bits 0-6)
  const u32 vrndi_q = extra_instructions_vop4(1, 1, 4, ExtraInstructionsC200, 0);
  c.vfpr[vfpu_single_index(ExtraInstructionsS100)] = 0x12345678;
  run(vrnds);
  // The seed fills control registers 8 to 11, each by a formula of its own in wrapping 32-bit
  // arithmetic. A change to any of them changes the sequence guests see for a given seed.
  EXPECT_EQ(c.vfpu_ctrl[8], 0x12345678u ^ 0x9E3779B9u);
  EXPECT_EQ(c.vfpu_ctrl[9], 0x243F6A88u + 0x12345678u * 0x85EBCA6Bu);
  EXPECT_EQ(c.vfpu_ctrl[10], ~0x12345678u);
  EXPECT_EQ(c.vfpu_ctrl[11], 0x12345678u + 0xB7E15162u);
  ASSERT_TRUE(execute_instruction(runtime, c, decode_instruction(vrndi_q), kPc));
  const VfpuLanes first = get(ExtraInstructionsC200, 4);
  // A second draw without a new seed must differ, which shows that drawing advances the state.
  ASSERT_TRUE(execute_instruction(runtime, c, decode_instruction(vrndi_q), kPc));
  EXPECT_NE(get(ExtraInstructionsC200, 4), first);
  // The draws write only C200, so S100 still holds the seed, and seeding again must bring back the
  // first four values.
  run(vrnds);
  ASSERT_TRUE(execute_instruction(runtime, c, decode_instruction(vrndi_q), kPc));
  EXPECT_EQ(get(ExtraInstructionsC200, 4), first);
  // Under an S prefix the seed is the prefixed lane 0: the constant 2.
  c.vfpu_ctrl[0] = 0x1002;
  run(vrnds);
  EXPECT_EQ(c.vfpu_ctrl[11], 0x40000000u + 0xB7E15162u);
  EXPECT_EQ(c.vfpu_ctrl[0], 0xE4u);
  ::testing::internal::GetCapturedStderr();
}

TEST_F(ExtraInstructionTest, ControlRegisterMoves) {
  ::testing::internal::CaptureStderr();
  c.vfpu_ctrl[3] = 0x2A;
  // A prefix is left pending through all the moves below to show that they do not reset it.
  c.vfpu_ctrl[0] = 0x1B;
  run(extra_instructions_vop4(2, 16, 1, ExtraInstructionsS100, 3));  // vmfvc ExtraInstructionsS100, control 3
  EXPECT_EQ(c.vfpr[vfpu_single_index(ExtraInstructionsS100)], 0x2Au);
  // The earlier 0x2A is still in the register, so reading 0 proves that the move writes a zero and
  // does not skip the write.
  run(extra_instructions_vop4(2, 16, 1, ExtraInstructionsS100, 16));  // control 16 and beyond: 0
  EXPECT_EQ(c.vfpr[vfpu_single_index(ExtraInstructionsS100)], 0u);
  c.vfpr[vfpu_single_index(ExtraInstructionsS000)] = 0x55;
  // The two moves place the control number differently: vmfvc takes it from the source field,
  // vmtvc from the destination field.
  run(extra_instructions_vop4(2, 17, 1, 4, ExtraInstructionsS000));  // vmtvc control 4 = ExtraInstructionsS000
  EXPECT_EQ(c.vfpu_ctrl[4], 0x55u);
  run(extra_instructions_vop4(2, 17, 1, 20, ExtraInstructionsS000));     // control 20: nothing
  EXPECT_EQ(c.vfpu_ctrl[0], 0x1Bu);  // prefixes untouched
  ::testing::internal::GetCapturedStderr();
}

TEST_F(ExtraInstructionTest, InterpreterAndHostCallUseTheService) {
  runtime.memory().store32(kExtraInstructionsData + 8, 0xABCD);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(execute_instruction(runtime, c, decode_instruction(kLl), kPc));
  EXPECT_EQ(c.gpr[2], 0xABCDu);
  c.gpr[5] = 0x77;
  // The host call takes the pc as an argument, and kPc + 4 lets the notice prove that this value
  // was passed on.
  kHostCallTable.extra_instruction(&runtime, &c, kPc + 4, kSc);
  EXPECT_EQ(runtime.memory().read32(kExtraInstructionsData + 8), 0x77u);
  EXPECT_EQ(c.gpr[5], 1u);
  const std::string text = ::testing::internal::GetCapturedStderr();
  // Only part of each notice is searched for, so the check does not depend on the rest of the
  // wording.
  EXPECT_NE(text.find("first use of ll (0xC0820008) at 0x08804000"), std::string::npos);
  EXPECT_NE(text.find("first use of sc (0xE0850008) at 0x08804004"), std::string::npos);
}

}  // namespace
}  // namespace tandril
