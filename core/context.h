#pragma once

// The guest register block and the signature of recompiled functions. Both are
// an interface with recompiled code built outside this program: the layout
// below must never change.

#include <cstddef>
#include <cstdint>

namespace tandril {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i8 = std::int8_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

// The Allegrex register block: 212 little-endian 32-bit words, nothing between
// them. VFPU register (matrix m, column c, row r) is vfpr[m * 16 + c * 4 + r];
// VFPU control register 0 is the S prefix, 1 the T prefix, 2 the D prefix, 3 the
// condition register, 8 to 11 the random-number state. In FCR31 bits 0-1 hold
// the rounding mode and bit 23 the compare condition.
struct AllegrexContext {
  u32 gpr[32];        // r0 to r31 (r0 reads as 0 by the guest's rules)
  u32 hi;             //
  u32 lo;             //
  u32 pc;             //
  u32 fpr[32];        // f0 to f31, single-precision bits
  u32 fcr31;          // FPU control and status word
  u32 vfpr[128];      // VFPU registers, single-precision bits
  u32 vfpu_ctrl[16];  // VFPU control registers
};

static_assert(sizeof(AllegrexContext) == 848);
static_assert(offsetof(AllegrexContext, gpr) == 0);
static_assert(offsetof(AllegrexContext, hi) == 128);
static_assert(offsetof(AllegrexContext, lo) == 132);
static_assert(offsetof(AllegrexContext, pc) == 136);
static_assert(offsetof(AllegrexContext, fpr) == 140);
static_assert(offsetof(AllegrexContext, fcr31) == 268);
static_assert(offsetof(AllegrexContext, vfpr) == 272);
static_assert(offsetof(AllegrexContext, vfpu_ctrl) == 784);

// General register numbers by their MIPS ABI names.
namespace reg {
inline constexpr unsigned zero = 0, at = 1, v0 = 2, v1 = 3, a0 = 4, a1 = 5, a2 = 6, a3 = 7;
inline constexpr unsigned t0 = 8, t1 = 9, t2 = 10, t3 = 11, t4 = 12, t5 = 13, t6 = 14, t7 = 15;
inline constexpr unsigned s0 = 16, s1 = 17, s2 = 18, s3 = 19, s4 = 20, s5 = 21, s6 = 22, s7 = 23;
inline constexpr unsigned t8 = 24, t9 = 25, k0 = 26, k1 = 27, gp = 28, sp = 29, fp = 30, ra = 31;
}  // namespace reg

// The ABI names of the general registers, in register order, as messages
// write them.
inline constexpr const char* kRegisterNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                                   "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                                   "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

class Runtime;

// A recompiled function: runs guest code starting at the context's pc and
// leaves in pc where guest execution continues.
using RecompiledFunction = void (*)(Runtime*, AllegrexContext*);

// A page unit's alternate entry: besides the runtime and the context it takes a
// word and the pointer that a chaining caller passes.
using PageAlternateEntry = void (*)(Runtime*, AllegrexContext*, u32, void*);

}  // namespace tandril
