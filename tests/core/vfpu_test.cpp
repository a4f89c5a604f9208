#include "core/vfpu.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

#include "base/error.h"
#include "capped_wait.h"
#include "core/dispatcher.h"
#include "core/guest_memory.h"
#include "core/interpreter.h"
#include "core/psp_executable.h"
#include "core/runtime.h"
#include "required_tools.h"

namespace tandril {
namespace {

constexpr u32 kVfpuPc = 0x08804000;
constexpr u32 kVfpuData = 0x08900000;

// Encoders for the VFPU forms.
constexpr u32 size_bits(u32 n) { return (((n - 1) & 1) << 7) | (((n - 1) >> 1) << 15); }
// Opcodes 24, 25, 27 and 60: the operation in bits 23-25.
constexpr u32 vop3(u32 opcode, u32 op, u32 n, u32 vd, u32 vs, u32 vt) {
  return (opcode << 26) | (op << 23) | (vt << 16) | (vs << 8) | vd | size_bits(n);
}
// Opcode 52: the group in bits 21-25, the function in bits 16-20.
constexpr u32 vop4(u32 group, u32 function, u32 n, u32 vd, u32 vs) {
  return (52u << 26) | (group << 21) | (function << 16) | (vs << 8) | vd | size_bits(n);
}
constexpr u32 vfpu_vpfx(u32 which, u32 value) { return (55u << 26) | (which << 24) | value; }
constexpr u32 vadd(u32 n, u32 vd, u32 vs, u32 vt) { return vop3(24, 0, n, vd, vs, vt); }
constexpr u32 vmmul(u32 n, u32 vd, u32 vs, u32 vt) { return vop3(60, 0, n, vd, vs, vt); }
constexpr u32 vmidt(u32 n, u32 vd) { return (60u << 26) | (7u << 23) | (3u << 16) | vd | size_bits(n); }
constexpr u32 vrot(u32 n, u32 vd, u32 vs, u32 code) {
  return (60u << 26) | (29u << 21) | (code << 16) | (vs << 8) | vd | size_bits(n);
}
constexpr u32 vfpu_mfv(u32 rt, u32 x) { return (18u << 26) | (3u << 21) | (rt << 16) | x; }
constexpr u32 mtv(u32 rt, u32 x) { return (18u << 26) | (7u << 21) | (rt << 16) | x; }
constexpr u32 lv_q(u32 reg, u32 rs, u32 offset) {
  return (54u << 26) | (rs << 21) | ((reg & 31) << 16) | (offset & 0xFFFC) | ((reg >> 5) & 1);
}
constexpr u32 sv_q(u32 reg, u32 rs, u32 offset) { return lv_q(reg, rs, offset) ^ (54u << 26) ^ (62u << 26); }
constexpr u32 lv_s(u32 reg, u32 rs, u32 offset) {
  return (50u << 26) | (rs << 21) | ((reg & 31) << 16) | (offset & 0xFFFC) | ((reg >> 5) & 3);
}

u32 vfpu_fb(float value) { return std::bit_cast<u32>(value); }
float bf(u32 bits) { return std::bit_cast<float>(bits); }

// Register numbers used below (matrix 0 to 7 by the standard names).
constexpr u32 C000 = 0x00, C010 = 0x01, C020 = 0x02, C030 = 0x03;  // columns of matrix 0
constexpr u32 C100 = 0x04, C110 = 0x05, C200 = 0x08, C300 = 0x0C;
constexpr u32 R000 = 0x20;  // row 0 of matrix 0
constexpr u32 S000 = 0x00, S100 = 0x04, S200 = 0x08;
constexpr u32 M000 = 0x00, M100 = 0x04, M200 = 0x08, M300 = 0x0C;

class VfpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_unsupported_instruction_handler({});
    reset_prefixes(c);
  }
  void TearDown() override { set_unsupported_instruction_handler({}); }

  bool exec(u32 word) { return execute_instruction(runtime, c, decode_instruction(word), kVfpuPc); }
  void set(u32 reg, u32 n, std::initializer_list<float> values) {
    VfpuLanes v{};
    u32 i = 0;
    for (float x : values) v[i++] = vfpu_fb(x);
    write_vector_raw(c, reg, n, v);
  }
  void set_bits(u32 reg, u32 n, VfpuLanes v) { write_vector_raw(c, reg, n, v); }
  VfpuLanes get(u32 reg, u32 n) { return read_vector(c, reg, n); }
  float single(u32 reg) { return bf(c.vfpr[vfpu_single_index(reg)]); }
  bool prefixes_neutral() { return c.vfpu_ctrl[0] == 0xE4 && c.vfpu_ctrl[1] == 0xE4 && c.vfpu_ctrl[2] == 0; }

  Runtime runtime{0x02000000};
  AllegrexContext& c = runtime.context();
};

// ---- Register numbering ----

struct NumberingCase {
  u32 reg, n;
  u32 expected[4];  // indices into vfpr, lane by lane
};

TEST_F(VfpuTest, VectorNumbering) {
  const NumberingCase cases[] = {
      {0x00, 1, {0}},                 // S000
      {0x21, 1, {5}},                 // column 1, row 1
      {0x7F, 1, {127}},               // matrix 7, column 3, row 3
      {0x00, 4, {0, 1, 2, 3}},        // C000.q: a column
      {0x20, 4, {0, 4, 8, 12}},       // R000.q: a row
      {0x05, 4, {20, 21, 22, 23}},    // C110.q
      {0x40, 2, {2, 3}},              // pair with bit 6: rows 2 and 3
      {0x40, 3, {1, 2, 3}},           // triple with bit 6: rows 1 to 3
      {0x40, 4, {2, 3, 0, 1}},        // quad with bit 6 wraps
      {0x61, 3, {5, 9, 13}},          // row triple of row 1 from column 1
      {0x63, 2, {11, 15}},            // row pair of row 3 from column 2
      {0x1E, 3, {0x78, 0x79, 0x7A}},  // matrix 7, column 2
  };
  for (const NumberingCase& k : cases) {
    for (u32 i = 0; i < k.n; ++i) {
      EXPECT_EQ(vfpu_vector_index(k.reg, k.n, i), k.expected[i]) << "reg " << k.reg << " n " << k.n << " lane " << i;
    }
  }
}

TEST_F(VfpuTest, MatrixNumbering) {
  for (u32 i = 0; i < 4; ++i) {
    for (u32 j = 0; j < 4; ++j) {
      EXPECT_EQ(vfpu_matrix_index(M100, 4, i, j), 16 + i * 4 + j);
      EXPECT_EQ(vfpu_matrix_index(M100 | 0x20, 4, i, j), 16 + j * 4 + i);  // E100: transposed
    }
  }
  // A 2x2 matrix with bit 6 uses rows 2 and 3 of columns 2 and 3 (M022).
  EXPECT_EQ(vfpu_matrix_index(0x42, 2, 0, 0), 10u);
  EXPECT_EQ(vfpu_matrix_index(0x42, 2, 1, 1), 15u);
  // A 3x3 matrix at column 1, row 1 (M011).
  EXPECT_EQ(vfpu_matrix_index(0x41, 3, 0, 0), 5u);
  EXPECT_EQ(vfpu_matrix_index(0x41, 3, 2, 2), 15u);
  EXPECT_EQ(vfpu_matrix_index(S200, 1, 0, 0), 32u);
}

TEST_F(VfpuTest, AddRunsAlongColumnsOrRows) {
  for (u32 i = 0; i < 16; ++i) c.vfpr[i] = vfpu_fb(static_cast<float>(i));
  ASSERT_TRUE(exec(vadd(4, C100, C000, C010)));  // columns 0 and 1
  EXPECT_EQ(get(C100, 4), (VfpuLanes{vfpu_fb(4), vfpu_fb(6), vfpu_fb(8), vfpu_fb(10)}));
  ASSERT_TRUE(exec(vadd(4, C200, R000, R000 | 1)));  // rows 0 and 1
  EXPECT_EQ(get(C200, 4), (VfpuLanes{vfpu_fb(1), vfpu_fb(9), vfpu_fb(17), vfpu_fb(25)}));
}

// ---- Prefixes ----

struct PrefixCase {
  const char* name;
  u32 prefix;
  u32 n;
  float expected[4];
};

TEST_F(VfpuTest, SourcePrefixes) {
  const PrefixCase cases[] = {
      {"constants", 0x0000F0E4, 4, {0.0f, 1.0f, 2.0f, 0.5f}},
      {"constants with abs", 0x0000FFE4, 4, {3.0f, 1.0f / 3, 0.25f, 1.0f / 6}},
      {"constants negated", 0x000FF0E4, 4, {-0.0f, -1.0f, -2.0f, -0.5f}},
      {"reverse swizzle", 0x0000001B, 4, {-4.0f, 3.0f, -2.0f, 1.0f}},
      {"abs", 0x00000FE4, 4, {1.0f, 2.0f, 3.0f, 4.0f}},
      {"negate lane 1", 0x000200E4, 4, {1.0f, 2.0f, 3.0f, -4.0f}},
      {"pair takes lane 3", 0x0000000C, 2, {1.0f, 0.0f}},
      {"broadcast lane 2", 0x000000AA, 3, {3.0f, 3.0f, 3.0f}},
  };
  for (const PrefixCase& k : cases) {
    VfpuLanes v{vfpu_fb(1.0f), vfpu_fb(-2.0f), vfpu_fb(3.0f), vfpu_fb(-4.0f)};
    apply_prefix(v, k.n, k.prefix);
    for (u32 i = 0; i < k.n; ++i) EXPECT_EQ(v[i], vfpu_fb(k.expected[i])) << k.name << " lane " << i;
  }
  // The prefix constants as bits: 1/3 and 1/6 are rounded up.
  VfpuLanes v{};
  apply_prefix(v, 4, 0x0000FFE4);
  EXPECT_EQ(v, (VfpuLanes{0x40400000, 0x3EAAAAAB, 0x3E800000, 0x3E2AAAAB}));
}

TEST_F(VfpuTest, DestinationPrefixSaturatesAndMasks) {
  const u32 nan = 0x7FC00000;
  // Mode 1 on every lane.
  c.vfpu_ctrl[2] = 0x55;
  write_vector(c, C000, 4, VfpuLanes{vfpu_fb(-2.0f), vfpu_fb(0.5f), nan, vfpu_fb(7.0f)});
  EXPECT_EQ(get(C000, 4), (VfpuLanes{0, vfpu_fb(0.5f), 0, vfpu_fb(1.0f)}));
  EXPECT_TRUE(prefixes_neutral());
  // Mode 3 on every lane.
  c.vfpu_ctrl[2] = 0xFF;
  write_vector(c, C000, 4, VfpuLanes{vfpu_fb(-2.0f), vfpu_fb(0.5f), nan, vfpu_fb(7.0f)});
  EXPECT_EQ(get(C000, 4), (VfpuLanes{vfpu_fb(-1.0f), vfpu_fb(0.5f), vfpu_fb(-1.0f), vfpu_fb(1.0f)}));
  // Lane 2 masked keeps the old value; mode 2 saturates nothing.
  set(C010, 4, {9, 9, 9, 9});
  c.vfpu_ctrl[2] = 0x400 | 0xAA;
  write_vector(c, C010, 4, VfpuLanes{vfpu_fb(-2.0f), vfpu_fb(5.0f), vfpu_fb(6.0f), vfpu_fb(7.0f)});
  EXPECT_EQ(get(C010, 4), (VfpuLanes{vfpu_fb(-2.0f), vfpu_fb(5.0f), vfpu_fb(9.0f), vfpu_fb(7.0f)}));
  // Through vmov.q: mode 1 gives +0 for -0 and -infinity, mode 3 keeps -0.
  const VfpuLanes signed_zero{0x80000000, 0xFF800000, 0x3F000000, 0x40400000};
  set_bits(C020, 4, signed_zero);
  ASSERT_TRUE(exec(vfpu_vpfx(2, 0x55)));
  ASSERT_TRUE(exec(vop4(0, 0, 4, C030, C020)));  // vmov.q C030, C020
  EXPECT_EQ(get(C030, 4), (VfpuLanes{0, 0, 0x3F000000, 0x3F800000}));
  ASSERT_TRUE(exec(vfpu_vpfx(2, 0xFF)));
  ASSERT_TRUE(exec(vop4(0, 0, 4, C030, C020)));
  EXPECT_EQ(get(C030, 4), (VfpuLanes{0x80000000, 0xBF800000, 0x3F000000, 0x3F800000}));
}

TEST_F(VfpuTest, PrefixesResetAfterArithmeticOnly) {
  const u32 s = 0x000F00E4, t = 0x0000F055, d = 0x00000F00;
  const auto set_prefixes = [&] {
    ASSERT_TRUE(exec(vfpu_vpfx(0, s)));
    ASSERT_TRUE(exec(vfpu_vpfx(1, t)));
    ASSERT_TRUE(exec(vfpu_vpfx(2, d)));
  };
  set_prefixes();
  EXPECT_EQ(c.vfpu_ctrl[0], s);
  EXPECT_EQ(c.vfpu_ctrl[1], t);
  EXPECT_EQ(c.vfpu_ctrl[2], d);

  // Moves, loads and stores leave them.
  c.gpr[4] = kVfpuData;
  c.gpr[5] = 0x3F800000;
  for (u32 word : {mtv(5, S000), vfpu_mfv(6, S000), lv_q(C100, 4, 0), sv_q(C100, 4, 16), lv_s(S100, 4, 0)}) {
    ASSERT_TRUE(exec(word));
    EXPECT_EQ(c.vfpu_ctrl[0], s) << std::hex << word;
    EXPECT_EQ(c.vfpu_ctrl[1], t) << std::hex << word;
    EXPECT_EQ(c.vfpu_ctrl[2], d) << std::hex << word;
  }
  // VPFXS changes only S.
  ASSERT_TRUE(exec(vfpu_vpfx(0, 0xFFFFFFFF & 0x00FFFFFF)));
  EXPECT_EQ(c.vfpu_ctrl[0], 0xFFFFFu);
  EXPECT_EQ(c.vfpu_ctrl[1], t);
  EXPECT_EQ(c.vfpu_ctrl[2], d);

  // Arithmetic resets them, even with every lane masked.
  ASSERT_TRUE(exec(vadd(4, C200, C000, C000)));
  EXPECT_TRUE(prefixes_neutral());
  // VNOP leaves them; another opcode-63 word resets them.
  set_prefixes();
  ASSERT_TRUE(exec(0xFFFF0000));
  EXPECT_EQ(c.vfpu_ctrl[0], s);
  ASSERT_TRUE(exec(0xFC000000));
  EXPECT_TRUE(prefixes_neutral());
}

// ---- Lane arithmetic ----

struct ArithmeticCase {
  const char* name;
  u32 word;
  u32 s_prefix, t_prefix;
  std::initializer_list<float> s, t;
  u32 dest, n_out;
  std::initializer_list<float> expected;
};

TEST_F(VfpuTest, LaneArithmeticTable) {
  const ArithmeticCase cases[] = {
      {"vadd.q", vadd(4, C200, C000, C100), 0xE4, 0xE4, {1, 2, 3, 4}, {10, 20, 30, 40}, C200, 4, {11, 22, 33, 44}},
      {"vsub.t", vop3(24, 1, 3, C200, C000, C100), 0xE4, 0xE4, {1, 2, 3}, {10, 20, 30}, C200, 3, {-9, -18, -27}},
      {"vdiv.p", vop3(24, 7, 2, C200, C000, C100), 0xE4, 0xE4, {1, 9}, {4, 3}, C200, 2, {0.25f, 3}},
      {"vmul.q", vop3(25, 0, 4, C200, C000, C100), 0xE4, 0xE4, {1, 2, 3, 4}, {2, 2, 2, -2}, C200, 4, {2, 4, 6, -8}},
      {"vdot.q", vop3(25, 1, 4, S200, C000, C100), 0xE4, 0xE4, {1, 2, 3, 4}, {5, 6, 7, 8}, S200, 1, {70}},
      // Lane 2 of the pair comes from the prefixes: S constant 1, T constant 2.
      {"vdot.p prefixed", vop3(25, 1, 2, S200, C000, C100), 0x000040D4, 0x000040E4, {1, 2}, {3, 4}, S200, 1, {13}},
      {"vscl.t", vop3(25, 2, 3, C200, C000, S100), 0xE4, 0xE4, {1, 2, 3}, {3}, C200, 3, {3, 6, 9}},
      {"vhdp.q", vop3(25, 4, 4, S200, C000, C100), 0xE4, 0xE4, {1, 2, 3, 99}, {1, 1, 1, 5}, S200, 1, {11}},
      {"vhdp.p", vop3(25, 4, 2, S200, C000, C100), 0xE4, 0xE4, {4, 99}, {2, 3}, S200, 1, {11}},
      {"vcrs.t", vop3(25, 5, 3, C200, C000, C100), 0xE4, 0xE4, {1, 2, 3}, {4, 5, 6}, C200, 3, {12, 12, 5}},
      {"vfad.t", vop4(2, 6, 3, S200, C000), 0xE4, 0xE4, {1, 2, 3}, {}, S200, 1, {6}},
      {"vavg.s", vop4(2, 7, 1, S200, C000), 0xE4, 0xE4, {5}, {}, S200, 1, {0}},
      {"vavg.p", vop4(2, 7, 2, S200, C000), 0xE4, 0xE4, {1, 2}, {}, S200, 1, {1.5f}},
      {"vavg.q", vop4(2, 7, 4, S200, C000), 0xE4, 0xE4, {1, 2, 3, 4}, {}, S200, 1, {2.5f}},
      {"vocp.t", vop4(2, 4, 3, C200, C000), 0xE4, 0xE4, {0.25f, 2, -1}, {}, C200, 3, {0.75f, -1, 2}},
      {"vsocp.p", vop4(2, 5, 2, C200, C000), 0xE4, 0xE4, {0.25f, 2}, {}, C200, 4, {0.75f, 0.25f, 0, 1}},
      {"vsgn.q", vop4(2, 10, 4, C200, C000), 0xE4, 0xE4, {-3, 0, 7, -0.0f}, {}, C200, 4, {-1, 0, 1, 0}},
      {"vbfy1.q", vop4(2, 2, 4, C200, C000), 0xE4, 0xE4, {1, 2, 3, 5}, {}, C200, 4, {3, -1, 8, -2}},
      {"vidt.q lane 2", vop4(0, 3, 4, C020, C000), 0xE4, 0xE4, {}, {}, C020, 4, {0, 0, 1, 0}},
      {"vidt.p lane 1", vop4(0, 3, 2, C030, C000), 0xE4, 0xE4, {}, {}, C030, 2, {0, 1}},
      {"vzero.t", vop4(0, 6, 3, C200, C000), 0xE4, 0xE4, {}, {}, C200, 3, {0, 0, 0}},
      {"vone.q", vop4(0, 7, 4, C200, C000), 0xE4, 0xE4, {}, {}, C200, 4, {1, 1, 1, 1}},
      {"vmov.q", vop4(0, 0, 4, C200, C000), 0xE4, 0xE4, {1, -2, 3, -4}, {}, C200, 4, {1, -2, 3, -4}},
      {"vabs.q", vop4(0, 1, 4, C200, C000), 0xE4, 0xE4, {1, -2, 3, -4}, {}, C200, 4, {1, 2, 3, 4}},
      {"vneg.p", vop4(0, 2, 2, C200, C000), 0xE4, 0xE4, {1, -2}, {}, C200, 2, {-1, 2}},
      {"vsat0.q", vop4(0, 4, 4, C200, C000), 0xE4, 0xE4, {-1, 0.5f, 3, -0.0f}, {}, C200, 4, {0, 0.5f, 1, 0}},
      {"vsat1.q", vop4(0, 5, 4, C200, C000), 0xE4, 0xE4, {-3, 0.5f, 3, -0.5f}, {}, C200, 4, {-1, 0.5f, 1, -0.5f}},
      {"vrcp.p", vop4(0, 16, 2, C200, C000), 0xE4, 0xE4, {4, -0.5f}, {}, C200, 2, {0.25f, -2}},
      {"vrsq.s", vop4(0, 17, 1, S200, S000), 0xE4, 0xE4, {16}, {}, S200, 1, {0.25f}},
      {"vsin.t", vop4(0, 18, 3, C200, C000), 0xE4, 0xE4, {0, 1, 2}, {}, C200, 3, {0, 1, std::sin(2 * bf(0x3FC90FDB))}},
      {"vcos.s", vop4(0, 19, 1, S200, S000), 0xE4, 0xE4, {0}, {}, S200, 1, {1}},
      {"vexp2.p", vop4(0, 20, 2, C200, C000), 0xE4, 0xE4, {3, -1}, {}, C200, 2, {8, 0.5f}},
      {"vlog2.p", vop4(0, 21, 2, C200, C000), 0xE4, 0xE4, {8, 0.25f}, {}, C200, 2, {3, -2}},
      {"vsqrt.p", vop4(0, 22, 2, C200, C000), 0xE4, 0xE4, {9, -0.0f}, {}, C200, 2, {3, 0}},
      {"vasin.s", vop4(0, 23, 1, S200, S000), 0xE4, 0xE4, {1}, {}, S200, 1, {std::asin(1.0f) * bf(0x3F22F983)}},
      {"vnrcp.s", vop4(0, 24, 1, S200, S000), 0xE4, 0xE4, {4}, {}, S200, 1, {-0.25f}},
      {"vnsin.s", vop4(0, 26, 1, S200, S000), 0xE4, 0xE4, {1}, {}, S200, 1, {-1}},
      {"vrexp2.s", vop4(0, 28, 1, S200, S000), 0xE4, 0xE4, {2}, {}, S200, 1, {0.25f}},
      {"vmin.q",
       vop3(27, 2, 4, C200, C000, C100),
       0xE4,
       0xE4,
       {1, -2, 3, -0.5f},
       {2, -3, 3, 4},
       C200,
       4,
       {1, -3, 3, -0.5f}},
      {"vmax.q",
       vop3(27, 3, 4, C200, C000, C100),
       0xE4,
       0xE4,
       {1, -2, 3, -0.5f},
       {2, -3, 3, 4},
       C200,
       4,
       {2, -2, 3, 4}},
      {"vscmp.q", vop3(27, 5, 4, C200, C000, C100), 0xE4, 0xE4, {1, 2, 3, 4}, {2, 2, 1, 4}, C200, 4, {-1, 0, 1, 0}},
      {"vsge.t", vop3(27, 6, 3, C200, C000, C100), 0xE4, 0xE4, {1, 2, 3}, {2, 2, 1}, C200, 3, {0, 1, 1}},
      {"vslt.t", vop3(27, 7, 3, C200, C000, C100), 0xE4, 0xE4, {1, 2, 3}, {2, 2, 1}, C200, 3, {1, 0, 0}},
      // A prefix that takes a lane outside the pair gives +0 in VMIN.
      {"vmin.p outside", vop3(27, 2, 2, C200, C000, C100), 0x000000FC, 0xE4, {-5, -6}, {-7, -8}, C200, 2, {-7, 0}},
  };
  for (const ArithmeticCase& k : cases) {
    reset_prefixes(c);
    for (u32 i = 0; i < 128; ++i) c.vfpr[i] = 0;
    const u32 n_in = vfpu_size(k.word);
    set(k.word >> 8 & 0x7F, n_in, k.s);
    if (k.t.size() > 0) set(k.word >> 16 & 0x7F, k.t.size() == 1 ? 1 : n_in, k.t);
    c.vfpu_ctrl[0] = k.s_prefix;
    c.vfpu_ctrl[1] = k.t_prefix;
    ASSERT_TRUE(exec(k.word)) << k.name;
    const VfpuLanes out = get(k.dest, k.n_out);
    u32 i = 0;
    for (float expected : k.expected) {
      EXPECT_EQ(out[i], vfpu_fb(expected)) << k.name << " lane " << i << ": " << bf(out[i]);
      ++i;
    }
    EXPECT_TRUE(prefixes_neutral()) << k.name;
  }
}

TEST_F(VfpuTest, HdpClearsTheSignOfNan) {
  set(C000, 4, {INFINITY, 0, 0, 0});
  set(C100, 4, {0, 0, 0, 0});
  ASSERT_TRUE(exec(vop3(25, 4, 4, S200, C000, C100)));  // inf x 0 = NaN
  EXPECT_TRUE(std::isnan(single(S200)));
  EXPECT_EQ(c.vfpr[vfpu_single_index(S200)] & 0x80000000u, 0u);
}

TEST_F(VfpuTest, VcstUsesTheTableBits) {
  const u32 expected[32] = {0x00000000, 0x7F7FFFFF, 0x3FB504F3, 0x3F3504F3, 0x3F906EBA, 0x3F22F983, 0x3EA2F983,
                            0x3F490FDB, 0x3FC90FDB, 0x40490FDB, 0x402DF854, 0x3FB8AA3B, 0x3EDE5BD9, 0x3F317218,
                            0x40135D8E, 0x40C90FDB, 0x3F060A92, 0x3E9A209B, 0x40549A78, 0x3F5DB3D7};
  for (u32 index = 0; index < 32; ++index) {
    ASSERT_TRUE(exec(vop4(3, index, 4, C200, 0)));
    EXPECT_EQ(get(C200, 4), (VfpuLanes{expected[index], expected[index], expected[index], expected[index]})) << index;
    EXPECT_EQ(vfpu_constant(index), expected[index]);
  }
  // 2/sqrt(pi) is kept as the table has it, one unit below the rounded value.
  EXPECT_NE(vfpu_constant(4), vfpu_fb(static_cast<float>(2.0 / std::sqrt(3.14159265358979323846))));
}

// ---- Comparisons and selection ----

TEST_F(VfpuTest, CompareSetsConditionBits) {
  struct Case {
    u32 condition, n;
    std::initializer_list<float> s, t;
    u32 before, after;
  };
  const float nan = NAN;
  const Case cases[] = {
      // LT of (1, 2, NaN, 4) and (2, 2, 1, 5): lanes 0 and 3, any, not all.
      {2, 4, {1, 2, nan, 4}, {2, 2, 1, 5}, 0x00, 0x19},
      {4, 4, {1, 2, 3, 4}, {0, 0, 0, 0}, 0x00, 0x3F},  // true: all
      {0, 2, {1, 2}, {1, 2}, 0xFF, 0xCC},              // false: bits 2, 3, 6, 7 kept
      {1, 3, {1, nan, 3}, {1, nan, 4}, 0x00, 0x11},    // EQ is ordered
      {5, 2, {1, nan}, {1, nan}, 0x00, 0x12},          // NE or unordered
      {6, 2, {2, 1}, {1, 2}, 0x00, 0x11},              // GE
      {7, 2, {2, 2}, {1, 2}, 0x00, 0x11},              // GT
      {3, 2, {2, 2}, {1, 2}, 0x00, 0x12},              // LE
      {8, 4, {0, -0.0f, nan, 1}, {}, 0x00, 0x13},      // EZ
      {9, 2, {nan, 1}, {}, 0x00, 0x11},                // EN
      {10, 2, {INFINITY, nan}, {}, 0x00, 0x11},        // EI
      {11, 3, {INFINITY, nan, 1}, {}, 0x00, 0x13},     // ES
      {12, 3, {0, nan, 1}, {}, 0x00, 0x16},            // NZ: NaN counts as non-zero
      {13, 2, {nan, 1}, {}, 0x00, 0x12},               // NN
      {14, 2, {-INFINITY, nan}, {}, 0x00, 0x12},       // NI: NaN counts
      {15, 3, {-INFINITY, nan, 7}, {}, 0x00, 0x14},    // NS
  };
  for (const Case& k : cases) {
    set(C000, k.n, k.s);
    set(C100, k.n, k.t);
    const VfpuLanes before = get(C000, 4);
    c.vfpu_ctrl[3] = k.before;
    c.vfpu_ctrl[2] = 0x3;  // reset by VCMP
    // The condition takes the place of vd's low bits; vd (C000) is not written.
    ASSERT_TRUE(exec(vop3(27, 0, k.n, 0, C000, C100) | k.condition));
    EXPECT_EQ(c.vfpu_ctrl[3], k.after) << "condition " << k.condition;
    EXPECT_TRUE(prefixes_neutral());
    EXPECT_EQ(get(C000, 4), before);
  }
}

TEST_F(VfpuTest, MinMaxOrderInfinitiesAndNans) {
  struct Case {
    bool maximum;
    u32 s, t, expected;
  };
  const Case cases[] = {
      {false, 0x7F800000, 0x7FC00000, 0x7F800000},  // min(+inf, +NaN) = +inf
      {true, 0x7F800000, 0x7FC00000, 0x7FC00000},   // max(+inf, +NaN) = NaN
      {true, vfpu_fb(-1.0f), 0xFF800000, vfpu_fb(-1.0f)},     // max(-1, -inf) = -1
      {false, vfpu_fb(-1.0f), 0xFF800000, 0xFF800000},   // min(-1, -inf) = -inf
      {false, 0xFFC00000, 0xFF800000, 0xFFC00000},  // min(-NaN, -inf) = -NaN
      {true, vfpu_fb(3.0f), 0xFF800000, vfpu_fb(3.0f)},
  };
  for (const Case& k : cases) {
    set_bits(S000, 1, {k.s});
    set_bits(S100, 1, {k.t});
    ASSERT_TRUE(exec(vop3(27, k.maximum ? 3 : 2, 1, S200, S000, S100)));
    EXPECT_EQ(c.vfpr[vfpu_single_index(S200)], k.expected) << std::hex << k.s << " " << k.t;
  }
}

TEST_F(VfpuTest, ConditionalMoves) {
  struct Case {
    bool on_false;
    u32 which, condition;
    std::initializer_list<float> expected;
  };
  const Case cases[] = {
      {false, 1, 0x02, {1, 2, 3, 4}},                                  // vcmovt bit 1 set: moved
      {false, 1, 0x00, {9, 9, 9, 9}},                                  // not set: kept
      {true, 1, 0x00, {1, 2, 3, 4}},                                   // vcmovf bit 1 clear: moved
      {false, 6, 0x05, {1, 9, 3, 9}},                                  // per lane
      {true, 6, 0x05, {9, 2, 9, 4}},  {false, 7, 0x3F, {9, 9, 9, 9}},  // never
  };
  for (const Case& k : cases) {
    set(C000, 4, {1, 2, 3, 4});
    set(C200, 4, {9, 9, 9, 9});
    c.vfpu_ctrl[3] = k.condition;
    ASSERT_TRUE(exec(vop4(21, (k.on_false ? 8 : 0) | k.which, 4, C200, C000)));
    const VfpuLanes out = get(C200, 4);
    u32 i = 0;
    for (float e : k.expected) EXPECT_EQ(out[i++], vfpu_fb(e)) << k.which << " " << k.condition;
  }
}

// ---- Rotation and random numbers ----

TEST_F(VfpuTest, RotationPlacesSineAndCosine) {
  set(S100, 1, {1.0f});
  ASSERT_TRUE(exec(vrot(2, C000, S100, 0x11)));  // -sine in lane 0, cosine in lane 1
  const VfpuLanes out = get(C000, 2);
  EXPECT_EQ(bf(out[0]), -1.0f);
  EXPECT_NEAR(bf(out[1]), 0.0f, 1e-6);
  // si = ci = 1: every lane but lane 1 holds the sine.
  set(S100, 1, {1.0f});
  ASSERT_TRUE(exec(vrot(4, C200, S100, 0x05)));
  const VfpuLanes all = get(C200, 4);
  EXPECT_EQ(bf(all[0]), 1.0f);
  EXPECT_NEAR(bf(all[1]), 0.0f, 1e-6);
  EXPECT_EQ(bf(all[2]), 1.0f);
  EXPECT_EQ(bf(all[3]), 1.0f);
  EXPECT_TRUE(prefixes_neutral());
}

TEST_F(VfpuTest, RandomNumbersSeedThemselves) {
  for (u32 i = 8; i < 12; ++i) c.vfpu_ctrl[i] = 0;
  ASSERT_TRUE(exec(vop4(1, 1, 1, S000, 0)));  // vrndi.s
  // The first xorshift output from the fixed seed.
  u32 x = 0x85EBCA6B, w = 0x9E3779B9;
  u32 u = x ^ (x << 11);
  const u32 first = u ^ (u >> 8) ^ w ^ (w >> 19);
  EXPECT_EQ(c.vfpr[0], first);
  EXPECT_EQ(c.vfpu_ctrl[8], first);
  EXPECT_EQ(c.vfpu_ctrl[11], 0xB7E15162u);

  // vrndf1 and vrndf2 give singles in [1, 2) and [2, 4).
  ASSERT_TRUE(exec(vop4(1, 2, 4, C100, 0)));
  for (u32 v : get(C100, 4)) EXPECT_TRUE(bf(v) >= 1.0f && bf(v) < 2.0f);
  ASSERT_TRUE(exec(vop4(1, 3, 4, C100, 0)));
  for (u32 v : get(C100, 4)) EXPECT_TRUE(bf(v) >= 2.0f && bf(v) < 4.0f);
}

// ---- Conversions ----

// float_to_half against numpy's float16 on values that are not ties (numpy
// rounds ties to even, the VFPU away from zero), and the VFPU's own rules on
// ties and NaNs.
TEST_F(VfpuTest, FloatToHalf) {
  const std::pair<u32, u32> cases[] = {
      // From numpy.
      {0x00000000, 0x0000},
      {0x80000000, 0x8000},
      {0x3F800000, 0x3C00},
      {0xBF800000, 0xBC00},
      {0x3F000000, 0x3800},
      {0x477FE000, 0x7BFF},
      {0x477FEF00, 0x7BFF},
      {0xC77FEF00, 0xFBFF},
      {0x322BCC77, 0x0000},
      {0x3300D959, 0x0001},
      {0x3380D959, 0x0001},
      {0x3727C5AC, 0x00A8},
      {0xB627C5AC, 0x802A},
      {0x387FDA40, 0x03FF},
      {0x388205FF, 0x0410},
      {0x3DCCCCCD, 0x2E66},
      {0x3EAAAA3B, 0x3555},
      {0x40490FD0, 0x4248},
      {0x447A1333, 0x63D1},
      {0xC640E666, 0xF207},
      {0x47C35000, 0x7C00},
      {0x7149F2CA, 0x7C00},
      {0x7F800000, 0x7C00},
      {0xFF800000, 0xFC00},
      {0x38800000, 0x0400},
      {0x33800000, 0x0001},
      {0x337D6730, 0x0001},
      {0x3A378034, 0x11BC},
      {0xBF7FFF58, 0xBC00},
      {0x44FFF666, 0x6800},
      // The VFPU's own rules: ties away from zero, NaN payloads.
      {0x477FF000, 0x7C00},  // 65520 rounds up to infinity
      {0x33000000, 0x0001},  // 2^-25 rounds up to the smallest subnormal
      {0x3F801000, 0x3C01},  // 1 + 2^-11: a tie, away from zero (numpy: 0x3C00)
      {0x34200000, 0x0003},  // 2.5 x 2^-24: a subnormal tie (numpy: 0x0002)
      {0x7FC00000, 0x7E00},
      {0xFF800123, 0xFE00 | 0x123},
  };
  for (const auto& [single_bits, half] : cases) {
    EXPECT_EQ(float_to_half(single_bits), half) << std::hex << single_bits;
  }
}

TEST_F(VfpuTest, HalfToFloat) {
  // From numpy.
  const std::pair<u32, u32> cases[] = {
      {0x0000, 0x00000000}, {0x8000, 0x80000000}, {0x0001, 0x33800000}, {0x03FF, 0x387FC000},
      {0x0400, 0x38800000}, {0x3C00, 0x3F800000}, {0xBC00, 0xBF800000}, {0x7BFF, 0x477FE000},
      {0x7C00, 0x7F800000}, {0xFC00, 0xFF800000}, {0x3555, 0x3EAAA000}, {0x0200, 0x38000000},
      {0x8001, 0xB3800000}, {0x1234, 0x3A468000}, {0xC123, 0xC0246000}, {0x5640, 0x42C80000},
  };
  for (const auto& [half, single_bits] : cases) {
    EXPECT_EQ(half_to_float(half), single_bits) << std::hex << half;
    EXPECT_EQ(half_to_float_low(half), single_bits) << std::hex << half;
  }
  EXPECT_EQ(half_to_float(0x7E00), 0x7FC00000u);
  EXPECT_EQ(half_to_float_low(0x7E00), 0x7F800200u);
  EXPECT_EQ(half_to_float_low(0xFC01), 0xFF800001u);
}

TEST_F(VfpuTest, HalfInstructions) {
  // vf2h.q packs four halves into a pair.
  set(C000, 4, {1.0f, -2.0f, 65520.0f, 65504.0f});
  ASSERT_TRUE(exec(vop4(1, 18, 4, C100, C000)));
  EXPECT_EQ(get(C100, 2), (VfpuLanes{0xC0003C00, 0x7BFF7C00, 0, 0}));
  // vh2f.p unpacks two words into a quad; the NaN keeps its low fraction.
  set_bits(C000, 2, {0xC0003C00, 0x7E000000});
  ASSERT_TRUE(exec(vop4(1, 19, 2, C200, C000)));
  EXPECT_EQ(get(C200, 4), (VfpuLanes{0x3F800000, 0xC0000000, 0x00000000, 0x7F800200}));
  // vfim.s 0x7E00 is the quiet NaN; viim.s -3 is -3.0.
  ASSERT_TRUE(exec((55u << 26) | (7u << 23) | (S100 << 16) | 0x7E00));
  EXPECT_EQ(c.vfpr[vfpu_single_index(S100)], 0x7FC00000u);
  ASSERT_TRUE(exec((55u << 26) | (6u << 23) | (S100 << 16) | 0xFFFD));
  EXPECT_EQ(single(S100), -3.0f);
}

TEST_F(VfpuTest, FloatToIntegerModes) {
  struct Case {
    u32 input, scale;
    u32 expected[4];  // nearest (ties to even), toward zero, up, down
  };
  // From numpy (rint, trunc, ceil, floor of the scaled single).
  const Case cases[] = {
      {0x40200000, 0, {0x00000002, 0x00000002, 0x00000003, 0x00000002}},
      {0x40600000, 0, {0x00000004, 0x00000003, 0x00000004, 0x00000003}},
      {0xC0200000, 0, {0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFD}},
      {0xBF000000, 0, {0x00000000, 0x00000000, 0x00000000, 0xFFFFFFFF}},
      {0x3FE00000, 1, {0x00000004, 0x00000003, 0x00000004, 0x00000003}},
      {0xBFA66666, 3, {0xFFFFFFF6, 0xFFFFFFF6, 0xFFFFFFF6, 0xFFFFFFF5}},
      {0x3E99999A, 4, {0x00000005, 0x00000004, 0x00000005, 0x00000004}},
      {0x42F6E979, 8, {0x00007B75, 0x00007B74, 0x00007B75, 0x00007B74}},
      {0xC0F00000, 0, {0xFFFFFFF8, 0xFFFFFFF9, 0xFFFFFFF9, 0xFFFFFFF8}},
      {0x3EFFFFFF, 0, {0x00000000, 0x00000000, 0x00000001, 0x00000000}},
      {0x4E6E6B28, 1, {0x77359400, 0x77359400, 0x77359400, 0x77359400}},
      {0xCE6E6B28, 1, {0x88CA6C00, 0x88CA6C00, 0x88CA6C00, 0x88CA6C00}},
      // Saturation and NaN.
      {0x7FC00000, 0, {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}},
      {0x4F000000, 0, {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}},
      {0xCF000000, 0, {0x80000000, 0x80000000, 0x80000000, 0x80000000}},
      {0x3F800000, 31, {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}},
      {0xFF800000, 0, {0x80000000, 0x80000000, 0x80000000, 0x80000000}},
  };
  for (const Case& k : cases) {
    for (u32 mode = 0; mode < 4; ++mode) {
      set_bits(S000, 1, {k.input});
      c.vfpu_ctrl[2] = 0x1;  // saturation does not apply
      ASSERT_TRUE(exec(vop4(16 + mode, k.scale, 1, S100, S000)));
      EXPECT_EQ(c.vfpr[vfpu_single_index(S100)], k.expected[mode]) << std::hex << k.input << " mode " << mode;
      EXPECT_TRUE(prefixes_neutral());
    }
  }
  // The mask applies.
  set_bits(C000, 2, {vfpu_fb(1.0f), vfpu_fb(2.0f)});
  set_bits(C100, 2, {7, 7});
  c.vfpu_ctrl[2] = 0x200;
  ASSERT_TRUE(exec(vop4(17, 0, 2, C100, C000)));
  EXPECT_EQ(get(C100, 2), (VfpuLanes{1, 7, 0, 0}));
}

TEST_F(VfpuTest, IntegerToFloat) {
  // From numpy: float32(int32) x float32(2^-scale).
  const std::tuple<u32, u32, u32> cases[] = {
      {0x00010000, 16, 0x3F800000}, {0x00000001, 0, 0x3F800000},  {0xFFFFFFFF, 0, 0xBF800000},
      {0x7FFFFFFF, 0, 0x4F000000},  {0x80000000, 31, 0xBF800000}, {0x075BCD15, 0, 0x4CEB79A3},
      {0xFFFFFED4, 2, 0xC2960000},  {0x01000001, 0, 0x4B800000},  {0x00000005, 31, 0x31200000},
  };
  for (const auto& [input, scale, expected] : cases) {
    set_bits(S000, 1, {input});
    ASSERT_TRUE(exec(vop4(20, scale, 1, S100, S000)));
    EXPECT_EQ(c.vfpr[vfpu_single_index(S100)], expected) << std::hex << input;
  }
}

TEST_F(VfpuTest, IntegerPackingTable) {
  struct Case {
    const char* name;
    u32 word;
    VfpuLanes s;
    u32 n_out;
    VfpuLanes expected;
  };
  const Case cases[] = {
      {"vi2uc.q", vop4(1, 28, 4, C100, C000), {0x3F800000, 0x80000000, 0x12345678, 0x7FFFFFFF}, 1, {0xFF24007F}},
      {"vi2s.q",
       vop4(1, 31, 4, C100, C000),
       {0x12345678, 0x9ABCDEF0, 0x00010000, 0xFFFF0000},
       2,
       {0x9ABC1234, 0xFFFF0001}},
      {"vi2s.t", vop4(1, 31, 3, C100, C000), {0x12345678, 0x9ABCDEF0, 0x00010000}, 2, {0x9ABC1234, 0x00000001}},
      {"vuc2i.s", vop4(1, 24, 1, C100, C000), {0x80FF0001}, 4, {0x00808080, 0, 0x7FFFFFFF, 0x40404040}},
      {"vc2i.s", vop4(1, 25, 1, C100, C000), {0x80FF0001}, 4, {0x01000000, 0, 0xFF000000, 0x80000000}},
      {"vus2i.s", vop4(1, 26, 1, C100, C000), {0xFFFF8000}, 2, {0x40000000, 0x7FFF8000}},
      {"vus2i.p",
       vop4(1, 26, 2, C100, C000),
       {0x00010002, 0x80000001},
       4,
       {0x00010000, 0x00008000, 0x00008000, 0x40000000}},
      {"vs2i.p",
       vop4(1, 27, 2, C100, C000),
       {0x00010002, 0x80000001},
       4,
       {0x00020000, 0x00010000, 0x00010000, 0x80000000}},
      {"vt5650.q",
       vop4(2, 27, 4, C100, C000),
       {0xFFFFFFFF, 0x00FF0000, 0x0000FF00, 0x000000FF},
       2,
       {0xF800FFFF, 0x001F07E0}},
  };
  for (const Case& k : cases) {
    set_bits(C000, vfpu_size(k.word), k.s);
    set_bits(C100, 4, {0, 0, 0, 0});
    ASSERT_TRUE(exec(k.word)) << k.name;
    EXPECT_EQ(get(C100, k.n_out), k.expected) << k.name;
  }
}

// ---- Matrices ----

TEST_F(VfpuTest, MatrixMultiplyWithIdentity) {
  for (u32 i = 0; i < 16; ++i) c.vfpr[16 + i] = vfpu_fb(static_cast<float>(i + 1));  // M100
  ASSERT_TRUE(exec(vmidt(4, M000)));
  for (u32 i = 0; i < 4; ++i) {
    for (u32 j = 0; j < 4; ++j) EXPECT_EQ(bf(c.vfpr[i * 4 + j]), i == j ? 1.0f : 0.0f);
  }
  ASSERT_TRUE(exec(vmmul(4, M200, M000, M100)));  // identity in vs: vt unchanged
  ASSERT_TRUE(exec(vmmul(4, M300, M100, M000)));  // identity in vt: vs transposed
  for (u32 i = 0; i < 4; ++i) {
    for (u32 j = 0; j < 4; ++j) {
      EXPECT_EQ(c.vfpr[32 + i * 4 + j], c.vfpr[16 + i * 4 + j]);
      EXPECT_EQ(c.vfpr[48 + i * 4 + j], c.vfpr[16 + j * 4 + i]);
    }
  }
  // vmzero and vmone.
  ASSERT_TRUE(exec((60u << 26) | (7u << 23) | (7u << 16) | M200 | size_bits(3)));
  EXPECT_EQ(read_matrix(c, M200, 3)[2], (VfpuLanes{vfpu_fb(1), vfpu_fb(1), vfpu_fb(1), 0}));
  EXPECT_EQ(bf(c.vfpr[32 + 3]), 4.0f);  // outside the 3x3 block: untouched
  ASSERT_TRUE(exec((60u << 26) | (7u << 23) | (6u << 16) | M200 | size_bits(3)));
  EXPECT_EQ(read_matrix(c, M200, 3)[1], (VfpuLanes{0, 0, 0, 0}));
}

TEST_F(VfpuTest, TransformsAndHomogeneousForm) {
  ASSERT_TRUE(exec(vmidt(4, M000)));
  set(C100, 4, {2, 3, 4, 5});
  ASSERT_TRUE(exec(vop3(60, 3, 4, C200, M000, C100)));  // vtfm4.q
  EXPECT_EQ(get(C200, 4), (VfpuLanes{vfpu_fb(2), vfpu_fb(3), vfpu_fb(4), vfpu_fb(5)}));
  // vhtfm4.q: a triple with 1 appended; a translation in vector 3.
  for (u32 i = 0; i < 16; ++i) c.vfpr[i] = 0;
  c.vfpr[0] = c.vfpr[5] = c.vfpr[10] = c.vfpr[15] = vfpu_fb(1);
  // Rows of the transform are the vectors of vs: row i = (M[i][0..3]).
  c.vfpr[3] = vfpu_fb(10);  // row 0, element 3: x += 10
  c.vfpr[7] = vfpu_fb(20);  // row 1: y += 20
  set(C100, 4, {2, 3, 4, 99});
  ASSERT_TRUE(exec(vop3(60, 3, 3, C200, M000, C100)));
  EXPECT_EQ(get(C200, 4), (VfpuLanes{vfpu_fb(12), vfpu_fb(23), vfpu_fb(4), vfpu_fb(1)}));
  // vtfm2.p with a 2x2 matrix.
  set(C000, 2, {1, 2});
  set(C010, 2, {3, 4});
  set(C100, 2, {1, 1});
  ASSERT_TRUE(exec(vop3(60, 1, 2, C200, M000, C100)));
  EXPECT_EQ(get(C200, 2), (VfpuLanes{vfpu_fb(3), vfpu_fb(7), 0, 0}));
}

TEST_F(VfpuTest, MatrixScaleMoveAndCrossProducts) {
  for (u32 i = 0; i < 16; ++i) c.vfpr[16 + i] = vfpu_fb(static_cast<float>(i + 1));
  set(S000, 1, {2.0f});
  ASSERT_TRUE(exec(vop3(60, 4, 4, M200, M100, S000)));  // vmscl.q
  for (u32 i = 0; i < 16; ++i) EXPECT_EQ(bf(c.vfpr[32 + i]), 2.0f * (i + 1)) << i;
  ASSERT_TRUE(exec((60u << 26) | (7u << 23) | (M200 << 8) | M300 | size_bits(4)));  // vmmov.q M300, M200
  for (u32 i = 0; i < 16; ++i) EXPECT_EQ(c.vfpr[48 + i], c.vfpr[32 + i]) << i;
  // vcrsp.t and vqmul.q.
  set(C000, 3, {1, 0, 0});
  set(C010, 3, {0, 1, 0});
  ASSERT_TRUE(exec(vop3(60, 5, 3, C200, C000, C010)));
  EXPECT_EQ(get(C200, 3), (VfpuLanes{0, 0, vfpu_fb(1), 0}));
  // The third lane of a triple never reaches a fourth lane: an infinite z
  // leaves it finite.
  struct CrossCase {
    VfpuLanes s, t;
    u32 z;
  };
  const CrossCase crosses[] = {
      {{0x3F800000, 0x40000000, 0x40400000, 0}, {0xBDCCCCCD, 0x447A0000, 0x7F800000, 0}, 0x447A0CCD},
      {{0xBDCCCCCD, 0x447A0000, 0x7F800000, 0}, {0xBDCCCCCD, 0x447A0000, 0x7F800000, 0}, 0x00000000},
  };
  for (const CrossCase& x : crosses) {
    set_bits(C000, 3, x.s);
    set_bits(C010, 3, x.t);
    ASSERT_TRUE(exec(vop3(60, 5, 3, C200, C000, C010)));
    EXPECT_EQ(get(C200, 3)[2], x.z) << std::hex << x.s[0];
  }
  set(C000, 4, {1, 2, 3, 4});
  set(C010, 4, {5, 6, 7, 8});
  ASSERT_TRUE(exec(vop3(60, 5, 4, C200, C000, C010)));
  // Quaternion product with (x, y, z, w) lanes.
  EXPECT_EQ(get(C200, 4), (VfpuLanes{vfpu_fb(24), vfpu_fb(48), vfpu_fb(48), vfpu_fb(-6)}));
  EXPECT_TRUE(prefixes_neutral());
}

// Under a D prefix that masks lane 0, VMIDT, VMMOV and VMSCL leave element
// (vector 3, lane 0) of vd as it was and write every other element, whether
// vd names the matrix (M300) or its transpose (E300).
TEST_F(VfpuTest, MaskedLaneOfTheLastVectorKeepsItsOwnOldValue) {
  constexpr u32 kMask0 = 0x100;
  const u32 vmmov_q = (60u << 26) | (7u << 23) | (M200 << 8) | size_bits(4);
  struct Case {
    const char* name;
    u32 word;  // without vd
    float expected[4][4];  // [vector][lane] as vd sees it
  };
  const Case cases[] = {
      {"vmidt.q", vmidt(4, 0), {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},
      {"vmmov.q", vmmov_q, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}}},
      {"vmscl.q", vop3(60, 4, 4, 0, M200, S000), {{2, 4, 6, 8}, {10, 12, 14, 16}, {18, 20, 22, 24}, {26, 28, 30, 32}}},
  };
  for (const Case& k : cases) {
    for (const u32 vd : {M300, M300 | 0x20u}) {
      SCOPED_TRACE(std::string(k.name) + (vd == M300 ? " M300" : " E300"));
      reset_prefixes(c);
      // M200 holds 1 to 16 (vector i, lane j of M200 = 4i + j + 1); every
      // element of matrix 3 a different old value.
      for (u32 i = 0; i < 16; ++i) c.vfpr[32 + i] = vfpu_fb(static_cast<float>(i + 1));
      for (u32 i = 0; i < 16; ++i) c.vfpr[48 + i] = vfpu_fb(100.0f + static_cast<float>(i));
      set(S000, 1, {2.0f});
      const u32 kept = c.vfpr[vfpu_matrix_index(vd, 4, 3, 0)];
      ASSERT_TRUE(exec(vfpu_vpfx(2, kMask0)));
      ASSERT_TRUE(exec(k.word | vd));
      for (u32 i = 0; i < 4; ++i) {
        for (u32 j = 0; j < 4; ++j) {
          const u32 got = c.vfpr[vfpu_matrix_index(vd, 4, i, j)];
          if (i == 3 && j == 0) {
            EXPECT_EQ(got, kept) << "vector 3, lane 0: " << bf(got) << " instead of the old " << bf(kept);
          } else {
            EXPECT_EQ(bf(got), k.expected[i][j]) << "vector " << i << ", lane " << j;
          }
        }
      }
      EXPECT_TRUE(prefixes_neutral());
    }
  }
}

// ---- Moves, loads and stores ----

TEST_F(VfpuTest, MovesLoadsAndStores) {
  c.gpr[4] = kVfpuData;
  for (u32 i = 0; i < 4; ++i) runtime.memory().store32(kVfpuData + 4 * i, vfpu_fb(static_cast<float>(i + 1)));
  ASSERT_TRUE(exec(lv_q(C100 | 0x20, 4, 0)));  // R100: a row
  EXPECT_EQ(get(C100 | 0x20, 4), (VfpuLanes{vfpu_fb(1), vfpu_fb(2), vfpu_fb(3), vfpu_fb(4)}));
  ASSERT_TRUE(exec(sv_q(C100 | 0x20, 4, 0x20 | 3)));  // the low two bits are ignored
  EXPECT_EQ(runtime.memory().read32(kVfpuData + 0x2C), vfpu_fb(4));
  ASSERT_TRUE(exec(lv_s(0x61, 4, 8)));  // S211? column 1, row 3 of matrix 0
  EXPECT_EQ(c.vfpr[vfpu_single_index(0x61)], vfpu_fb(3));
  c.gpr[5] = 0x12345678;
  ASSERT_TRUE(exec(mtv(5, 0x83)));  // control register 3
  EXPECT_EQ(c.vfpu_ctrl[3], 0x12345678u);
  ASSERT_TRUE(exec(vfpu_mfv(6, 0x83)));
  EXPECT_EQ(c.gpr[6], 0x12345678u);
  ASSERT_TRUE(exec(vfpu_mfv(6, 0x90)));  // beyond the 16 control registers
  EXPECT_EQ(c.gpr[6], 0u);
  ASSERT_TRUE(exec(vfpu_mfv(0, S000)));
  EXPECT_EQ(c.gpr[0], 0u);
  // A load outside the map throws and leaves the vector.
  const VfpuLanes before = get(C100, 4);
  c.gpr[4] = 0x00001000;
  EXPECT_THROW(exec(lv_q(C100, 4, 0)), Error);
  EXPECT_EQ(get(C100, 4), before);
}

// ---- Unsupported forms ----

TEST_F(VfpuTest, UnsupportedFormsStopTheRun) {
  ASSERT_FALSE(exec(vop4(2, 2, 1, C100, C000)));  // vbfy1.s
  EXPECT_EQ(c.pc, kVfpuPc);
  EXPECT_TRUE(runtime.stopped());
  EXPECT_NE(runtime.stop_message().find("vbfy1 with single/triple source"), std::string::npos);
}

TEST_F(VfpuTest, UnsupportedSocpSizeIsReported) {
  u32 seen_word = 0;
  set_unsupported_instruction_handler([&](Runtime*, AllegrexContext*, u32, u32 word) {
    seen_word = word;
    return true;
  });
  const u32 word = vop4(2, 5, 3, C100, C000);  // vsocp.t
  EXPECT_FALSE(exec(word));
  EXPECT_EQ(seen_word, word);
  EXPECT_FALSE(runtime.stopped());
}

// ---- A guest program of hand-encoded VFPU code ----

std::string g_output;

void vfpu_stand_in_io_write(Runtime* runtime, AllegrexContext* c) {
  const u32 length = c->gpr[6];
  for (u32 i = 0; i < length; ++i) g_output += static_cast<char>(runtime->memory().read8(c->gpr[5] + i));
  c->gpr[2] = length;
  c->pc = c->gpr[31];
}

void vfpu_stand_in_exit_game(Runtime* runtime, AllegrexContext*) { runtime->stop("guest exited"); }

// The data cache needs nothing; an instruction-cache invalidation tells guest
// memory, as the system service does.
void stand_in_dcache_writeback(Runtime*, AllegrexContext* c) { c->pc = c->gpr[31]; }
void stand_in_icache_invalidate(Runtime* runtime, AllegrexContext* c) {
  runtime->memory().invalidate_code(c->gpr[4], c->gpr[5]);
  c->gpr[2] = 0;
  c->pc = c->gpr[31];
}

// Loads a kit program, binds its imports to the stand-ins and runs it.
// Returns false when the program has not been built.
bool run_kit_program(Runtime& runtime, const char* name) {
  const std::filesystem::path path = std::filesystem::path(FARROW_GUEST_DIR) / (std::string(name) + ".elf");
  if (!std::filesystem::exists(path)) return false;
  const PspExecutable executable = read_psp_executable(path);
  executable.load(runtime.memory(), kVfpuPc);
  const std::optional<PspModuleInfo> info = executable.module_info(runtime.memory(), kVfpuPc);
  EXPECT_TRUE(info.has_value());
  if (!info) return true;
  for (const PspImport& import : read_psp_imports(runtime.memory(), *info, executable.image_range(kVfpuPc))) {
    RecompiledFunction stand_in = nullptr;
    if (import.nid == 0x42EC03AC) stand_in = vfpu_stand_in_io_write;
    if (import.nid == 0x05572A5F) stand_in = vfpu_stand_in_exit_game;
    if (import.nid == 0x3EE30821) stand_in = stand_in_dcache_writeback;
    if (import.nid == 0xC2DF770E) stand_in = stand_in_icache_invalidate;
    EXPECT_NE(stand_in, nullptr) << import.module << " " << std::hex << import.nid;
    if (stand_in != nullptr) runtime.register_function(import.stub_address, stand_in, "stand-in");
  }
  runtime.context().gpr[29] = 0x09F00000;
  runtime.context().gpr[28] = info->gp;
  g_output.clear();
  runtime.run(executable.entry_point(kVfpuPc), 10'000'000);
  return true;
}

TEST_F(VfpuTest, GuestProgramPrintsExpectedResults) {
  FARROW_REQUIRE_GUEST_PROGRAM(std::filesystem::path(FARROW_GUEST_DIR) / "vfputest.elf");
  ASSERT_TRUE(run_kit_program(runtime, "vfputest"));
  EXPECT_EQ(runtime.stop_message(), "guest exited");
  EXPECT_EQ(g_output,
            "vadd 0x41300000\n"              // 11
            "vdot 0x42200000\n"              // 40
            "vhdp 0x41300000\n"              // 11
            "vavg 0x40200000\n"              // 2.5
            "vcmp 0x00000019\n"              // lanes 0 and 3, any lane
            "bvt taken\n"                    //
            "vf2in 0x00000002\n"             // 2.5 to even
            "vf2h 0x7BFF7C00\n"              // 65520 is infinity, 65504 the largest half
            "vcst 0x3F906EBA\n"              // 2/sqrt(pi) as the table has it
            "vmmul 0x40400000\n"             // the identity in vs keeps vt
            "vmmul-transposed 0x41100000\n"  // the identity in vt transposes vs
            "vi2c 0x44332211\n"              //
            "vpfx 0x40400000\n"              // the constant 3
            // 0x80104020: alpha bit 31 = 1, blue bits 19-23 = 0x10 >> 3 = 2,
            // green bits 11-15 = 0x40 >> 3 = 8, red bits 3-7 = 0x20 >> 3 = 4:
            // 1 << 15 | 2 << 10 | 8 << 5 | 4.
            "vt5551 0x00008904\n");
}

// Half floats converted at run time and loaded by code generated into a
// buffer that is rewritten between runs: the same lines as the host build.
TEST_F(VfpuTest, GeneratedHalfFloatCodeMatchesNative) {
  FARROW_REQUIRE_GUEST_PROGRAM(std::filesystem::path(FARROW_GUEST_DIR) / "halfcode.elf");
  ASSERT_TRUE(run_kit_program(runtime, "halfcode"));
  EXPECT_EQ(runtime.stop_message(), "guest exited");
  const std::string native = std::string(FARROW_GUEST_DIR) + "/guest_halfcode_native";
  ASSERT_TRUE(std::filesystem::exists(native));
  const std::string expected = velmora::testing_support::run_shell_output(native).out;
  EXPECT_EQ(g_output, expected);
  EXPECT_NE(g_output.find("half 0x42C80000 0x00005640\n"), std::string::npos);  // 100.0
  EXPECT_NE(g_output.find("vfim 0x00005640 0x42C80000\n"), std::string::npos);
  EXPECT_TRUE(g_output.ends_with("halfcode done\n"));
}

}  // namespace
}  // namespace tandril
