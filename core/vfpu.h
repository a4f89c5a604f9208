#pragma once

// The VFPU: register numbering for singles, vectors and matrices, the S, T and
// D operand prefixes, and the execution of every VFPU instruction that the
// interpreter runs. Lanes are handled as raw 32-bit patterns; arithmetic works
// on them as single-precision values.

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/context.h"
#include "core/decoder.h"

namespace tandril {

class Runtime;

// VFPU control register numbers.
inline constexpr u32 kVfpuPrefixS = 0;
inline constexpr u32 kVfpuPrefixT = 1;
inline constexpr u32 kVfpuPrefixD = 2;
inline constexpr u32 kVfpuCondition = 3;
inline constexpr u32 kVfpuRandom0 = 8;  // 8 to 11: the random-number state

// S = T = this (every lane takes its own source lane), D = 0.
inline constexpr u32 kVfpuNeutralPrefix = 0xE4;

// Up to four lanes of a vector (or a row of a matrix), as raw bits.
using VfpuLanes = std::array<u32, 4>;
using VfpuMatrix = std::array<VfpuLanes, 4>;

// The VFPU size field of an instruction word: 1 single, 2 pair, 3 triple,
// 4 quad.
inline u32 vfpu_size(u32 word) { return ((word >> 15) & 1) * 2 + ((word >> 7) & 1) + 1; }

// The register fields of a VFPU instruction word: vd, vs and vt.
inline u32 vfpu_vd(u32 word) { return word & 0x7F; }
inline u32 vfpu_vs(u32 word) { return (word >> 8) & 0x7F; }
inline u32 vfpu_vt(u32 word) { return (word >> 16) & 0x7F; }

// The float a register's bits hold, and the bits of a float.
inline float float_from_bits(u32 bits) { return std::bit_cast<float>(bits); }
inline u32 bits_from_float(float value) { return std::bit_cast<u32>(value); }

// x rounded to the nearest integer, halves to the even one.
inline double round_ties_even(double x) {
  const double low = std::floor(x);
  const double fraction = x - low;
  if (fraction > 0.5) return low + 1.0;
  if (fraction < 0.5) return low;
  return std::fmod(low, 2.0) == 0.0 ? low : low + 1.0;
}

// Index into AllegrexContext::vfpr of the single register numbered reg.
inline u32 vfpu_single_index(u32 reg) { return ((reg >> 2) & 7) * 16 + (reg & 3) * 4 + ((reg >> 5) & 3); }

// Index of lane `lane` of the vector reg of size n (2 to 4; 1 is the single).
// Bit 5 of the number selects a row vector, bit 6 the starting row (or
// column); lanes wrap within the 4x4 matrix.
inline u32 vfpu_vector_index(u32 reg, u32 n, u32 lane) {
  if (n == 1) return vfpu_single_index(reg);
  const u32 offset = (reg >> 6) & 1;
  const u32 start = n == 3 ? offset : offset * 2;
  const u32 k = (start + lane) & 3;
  const u32 base = ((reg >> 2) & 7) * 16;
  if ((reg & 0x20) == 0) return base + (reg & 3) * 4 + k;
  return base + k * 4 + (reg & 3);
}

// Index of element `element` of vector `vector` of the n x n matrix reg.
inline u32 vfpu_matrix_index(u32 reg, u32 n, u32 vector, u32 element) {
  if (n == 1) return vfpu_single_index(reg);
  const u32 offset = (reg >> 6) & 1;
  const u32 start = n == 3 ? offset : offset * 2;
  const u32 line = ((reg & 3) + vector) & 3;
  const u32 k = (start + element) & 3;
  const u32 base = ((reg >> 2) & 7) * 16;
  if ((reg & 0x20) == 0) return base + line * 4 + k;
  return base + k * 4 + line;
}

// Reads n lanes of vector reg without prefixes; the other lanes are 0.
VfpuLanes read_vector(const AllegrexContext& context, u32 reg, u32 n);
// Writes n lanes without prefixes; the prefixes stay as they are.
void write_vector_raw(AllegrexContext& context, u32 reg, u32 n, const VfpuLanes& values);
// Writes n lanes through the D prefix (saturation, then the write mask) and
// resets the prefixes.
void write_vector(AllegrexContext& context, u32 reg, u32 n, const VfpuLanes& values);
// Writes one single through lane 0 of the D prefix (saturation; nothing when
// its mask bit is set) and resets the prefixes.
void write_single(AllegrexContext& context, u32 reg, u32 value);

// n vectors of n elements; elements beyond n are 0.
VfpuMatrix read_matrix(const AllegrexContext& context, u32 reg, u32 n);
void write_matrix(AllegrexContext& context, u32 reg, u32 n, const VfpuMatrix& values);

// Applies an S or T prefix word to the first min(n, 4) lanes: constants,
// swizzle (a lane at or beyond n reads +0), absolute value and negation. Lanes
// from n on are left alone; the neutral prefix changes nothing.
void apply_prefix(VfpuLanes& values, u32 n, u32 prefix);
// The same with the S (which = 0) or T (which = 1) prefix in force.
void apply_source_prefix(const AllegrexContext& context, VfpuLanes& values, u32 n, u32 which);
// S = T = 0xE4, D = 0.
void reset_prefixes(AllegrexContext& context);
// The D prefix saturation modes: 1 clamps to [0, 1], 3 to [-1, 1] (a NaN
// becomes the lower bound); 0 and 2 leave the value.
u32 saturate(u32 value, u32 mode);

// The half-precision conversions. float_to_half rounds ties away from zero;
// half_to_float is the IEEE one (NaN fractions move to the top of the single's
// fraction); half_to_float_low keeps the fraction of an all-ones exponent in
// the single's lowest ten bits (VH2F).
u32 float_to_half(u32 bits);
u32 half_to_float(u32 half);
u32 half_to_float_low(u32 half);

// x + y and x * y, with a pair of NaNs giving the first (quieted) whichever
// way round the compiler puts the operands, so that both interpreters give
// the same bits.
inline float vfpu_nan_of(float x, float y, float result) {
  const auto quiet = [](float v) { return std::bit_cast<float>(std::bit_cast<u32>(v) | 0x00400000u); };
  if (x != x) return quiet(x);
  if (y != y) return quiet(y);
  return result;
}
inline float vfpu_add(float x, float y) {
  const float result = x + y;
  if (result != result) [[unlikely]]
    return vfpu_nan_of(x, y, result);
  return result;
}
inline float vfpu_multiply(float x, float y) {
  const float result = x * y;
  if (result != result) [[unlikely]]
    return vfpu_nan_of(x, y, result);
  return result;
}

// Four single lanes at once (the vector extensions GCC and clang share), and
// a mask of four.
using VfpuQuad = float __attribute__((vector_size(16)));
using VfpuQuadMask = int __attribute__((vector_size(16)));

// The columns of a 4 x 4 matrix held as four rows of four lanes in order:
// columns[k] holds element k of every row.
inline void vfpu_columns(const u32* rows16, VfpuQuad columns[4]) {
  VfpuQuad rows[4];
  std::memcpy(rows, rows16, sizeof rows);
  const VfpuQuad low01 = __builtin_shufflevector(rows[0], rows[1], 0, 4, 1, 5);
  const VfpuQuad low23 = __builtin_shufflevector(rows[2], rows[3], 0, 4, 1, 5);
  const VfpuQuad high01 = __builtin_shufflevector(rows[0], rows[1], 2, 6, 3, 7);
  const VfpuQuad high23 = __builtin_shufflevector(rows[2], rows[3], 2, 6, 3, 7);
  columns[0] = __builtin_shufflevector(low01, low23, 0, 1, 4, 5);
  columns[1] = __builtin_shufflevector(low01, low23, 2, 3, 6, 7);
  columns[2] = __builtin_shufflevector(high01, high23, 0, 1, 4, 5);
  columns[3] = __builtin_shufflevector(high01, high23, 2, 3, 6, 7);
}

// The sums of products both interpreters use, compiled once so that they
// agree bit for bit, down to which NaN a sum of two NaNs passes on.
// (((s0 t0 + 0) + s1 t1) + s2 t2) + s3 t3, single precision throughout: the
// dot product of VDOT and of the last row of VTFM.
float vfpu_dot_from_zero(const VfpuLanes& s, const VfpuLanes& t);
// The same on lanes held as values.
float vfpu_dot_from_zero(float s0, float s1, float s2, float s3, float t0, float t1, float t2, float t3);
// VMMUL of n x n matrices: element j of out[i] is the dot product of a[j]
// and m[i] summed from +0 in order.
void vfpu_matrix_product(u32 n, const VfpuMatrix& a, const VfpuMatrix& m, VfpuMatrix& out);
// VTFM's rows before the last: out[i] for i < rows is the dot product of
// matrix[i] and v over m lanes, summed from +0 in order.
void vfpu_transform_rows(u32 rows, u32 m, const VfpuMatrix& matrix, const VfpuLanes& v, VfpuLanes& out);
// VCRSP's first two lanes from the unprefixed triples (s1 t2 - t1 s2 and
// t0 s2 - s0 t2) and its third from the prefixed ones (s0 t0 + s1 t1).
void vfpu_cross_first(const VfpuLanes& s, const VfpuLanes& t, VfpuLanes& out);
float vfpu_cross_last(const VfpuLanes& s, const VfpuLanes& t);

// VCMP's condition (bits 0-3 of the word) on one pair of lanes.
bool vfpu_compare(u32 condition, u32 s, u32 t);

// VF2I on one lane: the single x times scale, rounded by mode (0 nearest with
// ties to even, 1 towards zero, 2 up, 3 down) and saturated; a NaN gives
// 0x7FFFFFFF.
u32 vfpu_float_to_int(u32 x, float scale, u32 mode);

// The bits of VCST constant index (0 to 31).
u32 vfpu_constant(u32 index);

// Executes one VFPU instruction of the given decoded kind (moves, loads,
// stores, prefixes, arithmetic). false only for the two forms the VFPU does
// not define (VBFY1 and VSOCP of the wrong size): they are reported as
// unsupported with the context pc at the instruction.
bool execute_vfpu(Runtime& runtime, AllegrexContext& context, InstructionKind kind, u32 word, u32 pc);

}  // namespace tandril
