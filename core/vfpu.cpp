/*
 * Executes single VFPU instructions on the registers of an AllegrexContext. execute_vfpu picks a
 * handler by instruction kind; the handler cuts its operands from the instruction word, reads
 * lanes as raw 32-bit patterns, applies the S and T prefixes and computes. Results mostly leave
 * through write_vector or write_single, which apply the D prefix and then reset all three
 * prefixes, so a prefix serves one arithmetic instruction. Handlers that write registers another
 * way call reset_prefixes themselves, while moves, loads and stores leave the prefixes pending.
 * Sources are copied to locals before the destination is written, so the registers may overlap.
 */
#include "core/vfpu.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "core/dispatcher.h"
#include "core/guest_memory.h"
#include "core/runtime.h"

namespace tandril {

namespace {

using K = InstructionKind;

// Reinterprets the bits without converting: f(0x3F800000) is 1.0. Lanes stay u32 between
// operations, and b goes the other way.
inline float f(u32 bits) { return std::bit_cast<float>(bits); }
inline u32 b(float value) { return std::bit_cast<u32>(value); }

constexpr u32 kSign = 0x80000000u;
constexpr u32 kOne = 0x3F800000u;
constexpr u32 kMinusOne = 0xBF800000u;
constexpr u32 kHalfPi = 0x3FC90FDBu;     // pi/2 as a single
constexpr u32 kTwoOverPi = 0x3F22F983u;  // 2/pi as a single

// The prefix constants, by swizzle + 4 x absolute-value bit:
// 0, 1, 2, 1/2, 3, 1/3, 1/4, 1/6.
constexpr u32 kPrefixConstants[8] = {0x00000000, 0x3F800000, 0x40000000, 0x3F000000,
                                     0x40400000, 0x3EAAAAAB, 0x3E800000, 0x3E2AAAAB};

// The VCST table, bit for bit. Several entries are not the correctly rounded
// values of their formulas (2/sqrt(pi) among them): never compute them.
constexpr u32 kVcstTable[32] = {
    0x00000000,  // 0
    0x7F7FFFFF,  // largest finite single
    0x3FB504F3,  // sqrt(2)
    0x3F3504F3,  // sqrt(1/2)
    0x3F906EBA,  // 2/sqrt(pi)
    0x3F22F983,  // 2/pi
    0x3EA2F983,  // 1/pi
    0x3F490FDB,  // pi/4
    0x3FC90FDB,  // pi/2
    0x40490FDB,  // pi
    0x402DF854,  // e
    0x3FB8AA3B,  // log2(e)
    0x3EDE5BD9,  // log10(e)
    0x3F317218,  // ln 2
    0x40135D8E,  // ln 10
    0x40C90FDB,  // 2 pi
    0x3F060A92,  // pi/6
    0x3E9A209B,  // log10(2)
    0x40549A78,  // log2(10)
    0x3F5DB3D7,  // sqrt(3)/2
    0,          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

// Tests the pattern itself: exponent bits all ones and a fraction that is not zero. 0x7F800000 is
// infinity and does not count.
inline bool is_nan_bits(u32 v) { return (v & 0x7F800000u) == 0x7F800000u && (v & 0x7FFFFFu) != 0; }
inline u32 exponent_of(u32 v) { return (v >> 23) & 0xFF; }

// True when the prefix takes lane `lane` from a source lane at or beyond n
// (not from a constant).
inline bool selects_outside(u32 prefix, u32 lane, u32 n) {
  // Bit 12 + lane marks a constant, and two bits at 2 * lane name the source lane. With n = 2 and
  // prefix 0x0E, lane 0 asks for source lane 2, so the answer is true.
  return ((prefix >> (12 + lane)) & 1) == 0 && ((prefix >> (2 * lane)) & 3) >= n;
}

// vs read with n lanes and the S prefix applied over `lanes` lanes; the same
// for vt and the T prefix.
inline VfpuLanes source_s(const AllegrexContext& c, u32 word, u32 n, u32 lanes) {
  // With lanes above n, the extra lanes start as the zeros from read_vector, but the prefix can
  // fill them with constants or with other source lanes. The four-lane dot products rely on this.
  VfpuLanes v = read_vector(c, vfpu_vs(word), n);
  apply_prefix(v, lanes, c.vfpu_ctrl[kVfpuPrefixS]);
  return v;
}
inline VfpuLanes source_t(const AllegrexContext& c, u32 word, u32 n, u32 lanes) {
  VfpuLanes v = read_vector(c, vfpu_vt(word), n);
  apply_prefix(v, lanes, c.vfpu_ctrl[kVfpuPrefixT]);
  return v;
}

inline float dot_from_zero(const VfpuLanes& s, const VfpuLanes& t) { return vfpu_dot_from_zero(s, t); }
// ((s0 t0 + s1 t1) + s2 t2) + s3 t3.
inline float dot_plain(const VfpuLanes& s, const VfpuLanes& t) {
  // No zero is added at the start, so four products of -0 sum to -0, where dot_from_zero gives +0.
  float x = f(s[0]) * f(t[0]) + f(s[1]) * f(t[1]);
  x = x + f(s[2]) * f(t[2]);
  return x + f(s[3]) * f(t[3]);
}

// Moves lane 0's saturation and mask bits of the D prefix to lane `lane`;
// no other lane is saturated or masked.
inline void move_d_lane0_to(AllegrexContext& c, u32 lane) {
  // The D prefix has two saturation bits per lane from bit 0 and one mask bit per lane from bit 8.
  // For lane 3, 0x101 becomes 0x840.
  const u32 d = c.vfpu_ctrl[kVfpuPrefixD];
  c.vfpu_ctrl[kVfpuPrefixD] = ((d & 3) << (2 * lane)) | (((d >> 8) & 1) << (8 + lane));
}

// Stores pc in the context before reporting, and returns false so that execute_vfpu can pass the
// result straight on.
[[gnu::noinline, gnu::cold]] bool report(Runtime& runtime, AllegrexContext& c, u32 pc, u32 word, const char* text) {
  c.pc = pc;
  unsupported_instruction(&runtime, pc, word, std::string(text));
  return false;
}

inline u32 vfpu_address(const AllegrexContext& c, u32 word) {
  // The two lowest bits are cut from the offset because load and store words keep part of the
  // register number there.
  return c.gpr[(word >> 21) & 31] + signed_immediate(word & 0xFFFC);
}

// ---- Moves, loads, stores, prefixes ----

void execute_mfv(AllegrexContext& c, u32 word) {
  const u32 rt = (word >> 16) & 31;
  const u32 x = word & 0xFF;
  u32 value;
  if ((x & 0x80) == 0) {
    value = c.vfpr[vfpu_single_index(x)];
  } else {
    // Numbers from 128 up name control registers. Sixteen exist here; a higher number reads as 0,
    // and execute_mtv drops a write to it.
    value = x - 128 < 16 ? c.vfpu_ctrl[x - 128] : 0;
  }
  // General register 0 is always zero on MIPS, so a move into it is dropped.
  if (rt != 0) c.gpr[rt] = value;
}

void execute_mtv(AllegrexContext& c, u32 word) {
  const u32 value = c.gpr[(word >> 16) & 31];
  const u32 x = word & 0xFF;
  if ((x & 0x80) == 0) {
    c.vfpr[vfpu_single_index(x)] = value;
  } else if (x - 128 < 16) {
    c.vfpu_ctrl[x - 128] = value;
  }
}

void execute_prefix(AllegrexContext& c, u32 word) {
  // S and T keep 20 bits, four per-lane fields: swizzle (8), absolute value (4), constant (4) and
  // negate (4). D keeps 12: saturation (8) and mask (4). The value waits in the control register
  // until an instruction resets it.
  switch ((word >> 24) & 3) {
    case 0:
      c.vfpu_ctrl[kVfpuPrefixS] = word & 0xFFFFF;
      break;
    case 1:
      c.vfpu_ctrl[kVfpuPrefixT] = word & 0xFFFFF;
      break;
    default:
      c.vfpu_ctrl[kVfpuPrefixD] = word & 0xFFF;
      break;
  }
}

// ---- Lane-wise arithmetic ----

void execute_binary(AllegrexContext& c, K kind, u32 word) {
  const u32 n = vfpu_size(word);
  const VfpuLanes s = source_s(c, word, n, n);
  const VfpuLanes t = source_t(c, word, n, n);
  VfpuLanes d{};
  // vmul and vdiv share one kind, so the major opcode tells them apart.
  const u32 opcode = word >> 26;
  for (u32 i = 0; i < n; ++i) {
    const float x = f(s[i]);
    const float y = f(t[i]);
    float r;
    if (kind == K::vadd) {
      r = vfpu_add(x, y);
    } else if (kind == K::vsub) {
      r = x - y;
    } else if (opcode == 24) {
      r = x / y;  // vdiv
    } else {
      r = vfpu_multiply(x, y);  // vmul
    }
    d[i] = b(r);
  }
  write_vector(c, vfpu_vd(word), n, d);
}

void execute_vdot(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const VfpuLanes s = source_s(c, word, n, 4);
  const VfpuLanes t = source_t(c, word, n, 4);
  // The sum is a single lane, so only lane 0 of the D prefix affects it.
  write_vector(c, vfpu_vd(word), 1, VfpuLanes{b(dot_from_zero(s, t)), 0, 0, 0});
}

void execute_vscl(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const VfpuLanes s = source_s(c, word, n, n);
  VfpuLanes t{c.vfpr[vfpu_single_index(vfpu_vt(word))], 0, 0, 0};
  // Clearing the swizzle bits makes each lane select lane 0, where the scalar sits. The absolute,
  // constant and negate bits still act per lane.
  apply_prefix(t, n, c.vfpu_ctrl[kVfpuPrefixT] & ~0xFFu);
  VfpuLanes d{};
  for (u32 i = 0; i < n; ++i) d[i] = b(vfpu_multiply(f(s[i]), f(t[i])));
  write_vector(c, vfpu_vd(word), n, d);
}

void execute_vhdp(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const u32 last = n - 1;
  u32 prefix = c.vfpu_ctrl[kVfpuPrefixS];
  // Forces the last source lane to the constant 1 and leaves the other lanes' bits alone. For a
  // triple, prefix 0xE4 becomes 0x40D4 and the result is s0 t0 + s1 t1 + t2.
  prefix = (prefix & ~(3u << (2 * last))) | (1u << (2 * last)) | (1u << (12 + last));
  VfpuLanes s = read_vector(c, vfpu_vs(word), n);
  apply_prefix(s, 4, prefix);
  const VfpuLanes t = source_t(c, word, n, 4);
  u32 x = b(dot_from_zero(s, t));
  // A NaN result always leaves with its sign bit clear.
  if (is_nan_bits(x)) x &= ~kSign;
  write_single(c, vfpu_vd(word), x);
}

void execute_vcrs_t(AllegrexContext& c, u32 word) {
  const VfpuLanes s = source_s(c, word, 3, 3);
  const VfpuLanes t = source_t(c, word, 3, 3);
  // Only one product per component, half of a cross product: (1, 2, 3) and (4, 5, 6) give (12, 12,
  // 5).
  const VfpuLanes d{b(f(s[1]) * f(t[2])), b(f(s[2]) * f(t[0])), b(f(s[0]) * f(t[1])), 0};
  write_vector(c, vfpu_vd(word), 3, d);
}

// The T prefix of VFAD and VOCP: every lane the constant 1 (1/3 with abs).
inline u32 constant_one_prefix(u32 prefix) { return (prefix & ~0xF0FFu) | 0xF055u; }

void execute_vfad_vavg(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const bool average = ((word >> 16) & 31) == 7;
  const VfpuLanes s = source_s(c, word, n, 4);
  const u32 prefix = c.vfpu_ctrl[kVfpuPrefixT];
  u32 t_prefix;
  if (average) {
    // Indexed by n, these bits make the prefix yield the weights 1/2, 1/3 and 1/4 for two, three
    // and four lanes, and 0 for one. The last two need the absolute-value bits to reach the upper
    // half of kPrefixConstants.
    static constexpr u32 kAverageBits[5] = {0, 0xF000, 0xF0FF, 0xFF55, 0xFFAA};
    t_prefix = (prefix & ~0xFFFFu) | kAverageBits[n];
  } else {
    t_prefix = constant_one_prefix(prefix);
  }
  VfpuLanes t{};
  // t has no register behind it; its lanes come entirely from prefix constants. The sum therefore
  // becomes a dot product with ones or with the average's weights.
  apply_prefix(t, 4, t_prefix);
  write_single(c, vfpu_vd(word), b(dot_from_zero(s, t)));
}

void execute_vocp(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const u32 s_prefix = c.vfpu_ctrl[kVfpuPrefixS];
  const u32 t_prefix = c.vfpu_ctrl[kVfpuPrefixT];
  VfpuLanes s = read_vector(c, vfpu_vs(word), n);
  // Setting the four negate bits turns the sum below into 1 - s: 0.25 becomes -0.25 + 1 = 0.75.
  apply_prefix(s, n, s_prefix | 0xF0000u);
  VfpuLanes t{};
  apply_prefix(t, n, constant_one_prefix(t_prefix));
  VfpuLanes d{};
  for (u32 i = 0; i < n; ++i) {
    // The test uses the prefixes as they were set, including the T swizzle that
    // constant_one_prefix replaces for the arithmetic. Such a lane gives 0 instead of 1.
    if (selects_outside(s_prefix, i, n) || selects_outside(t_prefix, i, n)) {
      d[i] = 0;
    } else if (is_nan_bits(s[i])) {
      // A NaN skips the addition and keeps its payload; clearing the sign also hides the forced
      // negation.
      d[i] = s[i] & ~kSign;
    } else {
      d[i] = b(f(s[i]) + f(t[i]));
    }
  }
  write_vector(c, vfpu_vd(word), n, d);
}

inline u32 clamp_unit(u32 v) {
  // A NaN passes through unchanged, unlike in saturate. -0 is not below 0, so it passes as well.
  if (is_nan_bits(v)) return v;
  const float x = f(v);
  if (x < 0.0f) return 0;
  if (x > 1.0f) return kOne;
  return v;
}

void execute_vsocp(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const VfpuLanes s = source_s(c, word, n, n);
  VfpuLanes d{};
  for (u32 i = 0; i < n; ++i) {
    // Each source lane fills two result lanes, so n may be at most 2; execute_vfpu refuses larger
    // sizes. (0.25, 0.5) gives (0.75, 0.25, 0.5, 0.5).
    d[2 * i] = clamp_unit(b(1.0f - f(s[i])));
    d[2 * i + 1] = clamp_unit(s[i]);
  }
  write_vector(c, vfpu_vd(word), 2 * n, d);
}

void execute_vsgn(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const VfpuLanes s = source_s(c, word, n, n);
  VfpuLanes d{};
  for (u32 i = 0; i < n; ++i) {
    const float x = f(s[i]);
    // Both comparisons fail for a NaN and for either zero, so these give +0.
    d[i] = x > 0.0f ? kOne : x < 0.0f ? kMinusOne : 0;
  }
  write_vector(c, vfpu_vd(word), n, d);
}

void execute_vbfy1(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const VfpuLanes s = source_s(c, word, n, n);
  VfpuLanes d{};
  d[0] = b(f(s[0]) + f(s[1]));
  d[1] = b(f(s[0]) - f(s[1]));
  // Pairs work within themselves: (5, 3) gives (8, 2), and a quad does the same for its upper two
  // lanes. Other sizes are refused by execute_vfpu.
  if (n == 4) {
    d[2] = b(f(s[2]) + f(s[3]));
    d[3] = b(f(s[2]) - f(s[3]));
  }
  write_vector(c, vfpu_vd(word), n, d);
}

void execute_vidt(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const u32 vd = vfpu_vd(word);
  // The low bits of the register number choose the lane of the 1, so four quads with consecutive
  // numbers form an identity matrix. A triple whose low bits are 3 has no such lane and becomes
  // all zero.
  const u32 lane = n >= 3 ? (vd & 3) : (vd & 1);
  VfpuLanes d{};
  if (lane < n) d[lane] = kOne;
  write_vector(c, vd, n, d);
}

void execute_vzero_vone(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const u32 value = ((word >> 16) & 31) == 7 ? kOne : 0;
  write_vector(c, vfpu_vd(word), n, VfpuLanes{value, value, value, value});
}

void execute_vcst(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  // The five-bit index cannot leave the table; entries from 20 on are 0.
  const u32 value = kVcstTable[(word >> 16) & 31];
  write_vector(c, vfpu_vd(word), n, VfpuLanes{value, value, value, value});
}

u32 unary(u32 function, u32 v) {
  const float x = f(v);
  const float half_pi = f(kHalfPi);
  switch (function) {
    case 0:  // vmov
      return v;
    case 1:  // vabs
      // Sign changes are made on the bits, so a NaN keeps its payload.
      return v & ~kSign;
    case 2:  // vneg
      return v ^ kSign;
    case 4:  // vsat0
      // The comparison also turns -0 into +0. A NaN fails both tests and is returned as it is,
      // whereas saturate would map it to the lower bound.
      if (x <= 0.0f) return 0;
      return x > 1.0f ? kOne : v;
    case 5:  // vsat1
      if (x < -1.0f) return kMinusOne;
      return x > 1.0f ? kOne : v;
    case 16:  // vrcp
      return b(1.0f / x);
    case 17:  // vrsq
      return b(1.0f / std::sqrt(x));
    case 18:  // vsin
      // Angles count in quarter turns: an input of 1 is pi/2 and gives a sine of 1. vasin scales
      // back by 2/pi, so its result for 1 is 1 again.
      return b(std::sin(x * half_pi));
    case 19:  // vcos
      return b(std::cos(x * half_pi));
    case 20:  // vexp2
      return b(std::exp2(x));
    case 21:  // vlog2
      return b(std::log2(x));
    case 22:  // vsqrt
      // Clearing the sign turns the -0 root of -0 into +0 and gives the NaN of a negative input a
      // clear sign bit.
      return b(std::sqrt(x)) & ~kSign;
    case 23:  // vasin
      return b(std::asin(x) * f(kTwoOverPi));
    case 24:  // vnrcp
      return b(-1.0f / x);
    case 26:  // vnsin
      return b(-std::sin(x * half_pi));
    default:  // 28: vrexp2
      return b(1.0f / std::exp2(x));
  }
}

void execute_vunary(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const u32 function = (word >> 16) & 31;
  const VfpuLanes s = source_s(c, word, n, n);
  VfpuLanes d{};
  for (u32 i = 0; i < n; ++i) d[i] = unary(function, s[i]);
  write_vector(c, vfpu_vd(word), n, d);
}

// ---- Comparisons and selection ----


void execute_vcmp(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const VfpuLanes s = source_s(c, word, n, n);
  const VfpuLanes t = source_t(c, word, n, n);
  u32 bits = 0;
  u32 any = 0;
  u32 all = 1;
  for (u32 i = 0; i < n; ++i) {
    const u32 r = vfpu_compare(word & 15, s[i], t[i]) ? 1 : 0;
    bits |= r << i;
    any |= r;
    all &= r;
  }
  // Only the n lane bits, the any bit (4) and the all bit (5) are replaced; bits of unused lanes
  // keep older results. A pair comparing true, false has mask 0x33 and stores 0x11.
  const u32 mask = ((1u << n) - 1) | 0x30u;
  c.vfpu_ctrl[kVfpuCondition] = (c.vfpu_ctrl[kVfpuCondition] & ~mask) | bits | (any << 4) | (all << 5);
  // No vector is written here, so the prefixes have to be reset explicitly.
  reset_prefixes(c);
}

void execute_vmin_vmax(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const bool maximum = ((word >> 23) & 7) == 3;
  const u32 s_prefix = c.vfpu_ctrl[kVfpuPrefixS];
  const u32 t_prefix = c.vfpu_ctrl[kVfpuPrefixT];
  const VfpuLanes s = source_s(c, word, n, n);
  const VfpuLanes t = source_t(c, word, n, n);
  VfpuLanes d{};
  for (u32 i = 0; i < n; ++i) {
    // A lane whose prefix reaches outside the source gives 0 outright, without a comparison
    // against the zero it would read.
    if (selects_outside(s_prefix, i, n) || selects_outside(t_prefix, i, n)) {
      d[i] = 0;
      continue;
    }
    if (exponent_of(s[i]) == 0xFF || exponent_of(t[i]) == 0xFF) {
      // Ordered by sign and magnitude, NaNs beyond the infinities.
      const i32 x = static_cast<i32>(s[i]);
      const i32 y = static_cast<i32>(t[i]);
      // As signed integers, negative floats sort backwards, so the choice flips when both are
      // negative. The maximum of 0xFF800000 (-infinity) and 0xBF800000 (-1) takes the smaller
      // integer, which is -1.
      const bool both_negative = x < 0 && y < 0;
      const bool take_smaller = maximum ? both_negative : !both_negative;
      d[i] = static_cast<u32>(take_smaller ? (x < y ? x : y) : (x > y ? x : y));
      continue;
    }
    const float x = f(s[i]);
    const float y = f(t[i]);
    if (maximum) {
      // The second operand wins only when strictly greater, so for equal values, such as +0 and
      // -0, the first one's bits are kept.
      d[i] = y > x ? t[i] : s[i];
    } else {
      d[i] = y < x ? t[i] : s[i];
    }
  }
  write_vector(c, vfpu_vd(word), n, d);
}

// Maps float bits to integers that sort as the floats do. Both zeros become 0, and the magnitude
// is at most 0x7FFFFFFF, so the negation cannot overflow.
inline i32 signed_magnitude(u32 v) {
  const i32 magnitude = static_cast<i32>(v & 0x7FFFFFFFu);
  return (v & kSign) != 0 ? -magnitude : magnitude;
}

void execute_vscmp_vsge_vslt(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const u32 op = (word >> 23) & 7;
  const u32 s_prefix = c.vfpu_ctrl[kVfpuPrefixS];
  const u32 t_prefix = c.vfpu_ctrl[kVfpuPrefixT];
  const VfpuLanes s = source_s(c, word, n, n);
  const VfpuLanes t = source_t(c, word, n, n);
  VfpuLanes d{};
  for (u32 i = 0; i < n; ++i) {
    // The skipped lane keeps the 0 that d was initialised with.
    if (selects_outside(s_prefix, i, n) || selects_outside(t_prefix, i, n)) continue;
    const float x = f(s[i]);
    const float y = f(t[i]);
    if (op == 5) {
      const float diff = x - y;
      int sign;
      // The difference is a NaN when an operand is one, or for two infinities of equal sign. The
      // bit patterns then decide: equal infinities give 0, and a positive NaN ranks above
      // +infinity.
      if (!std::isnan(diff)) {
        sign = diff > 0.0f ? 1 : diff < 0.0f ? -1 : 0;
      } else {
        const i32 p = signed_magnitude(s[i]);
        const i32 q = signed_magnitude(t[i]);
        sign = p > q ? 1 : p < q ? -1 : 0;
      }
      d[i] = sign > 0 ? kOne : sign < 0 ? kMinusOne : 0;
    } else if (op == 6) {
      d[i] = x >= y ? kOne : 0;  // false when either is a NaN
    } else {
      d[i] = x < y ? kOne : 0;
    }
  }
  write_vector(c, vfpu_vd(word), n, d);
}

void execute_vcmov(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const u32 wanted = ((word >> 19) & 1) != 0 ? 0 : 1;  // vcmovf moves on 0, vcmovt on 1
  const u32 which = (word >> 16) & 7;
  const u32 condition = c.vfpu_ctrl[kVfpuCondition];
  const VfpuLanes s = source_s(c, word, n, n);
  VfpuLanes r = read_vector(c, vfpu_vd(word), n);
  // The T prefix acts on vd's old value. These lanes are written back even when the condition
  // fails, so a T or D prefix changes vd without a move.
  apply_prefix(r, n, c.vfpu_ctrl[kVfpuPrefixT]);
  // Values 0 to 5 test one condition bit for the whole vector, 4 and 5 being the any and all bits
  // of vcmp. 6 tests bit i for lane i, and 7 moves nothing.
  if (which < 6) {
    if (((condition >> which) & 1) == wanted) r = s;
  } else if (which == 6) {
    for (u32 i = 0; i < n; ++i) {
      if (((condition >> i) & 1) == wanted) r[i] = s[i];
    }
  }
  write_vector(c, vfpu_vd(word), n, r);
}

// ---- Rotation and random numbers ----

void execute_vrot(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const u32 vd = vfpu_vd(word);
  const u32 vs = vfpu_vs(word);
  const u32 code = (word >> 16) & 31;
  const float half_pi = f(kHalfPi);
  const u32 angle = c.vfpr[vfpu_single_index(vs)];
  VfpuLanes a{angle, 0, 0, 0};
  // The S prefix changes the angle for the sine only; the cosine starts from the register as read.
  apply_prefix(a, 1, c.vfpu_ctrl[kVfpuPrefixS]);
  u32 sine = b(std::sin(f(a[0]) * half_pi));
  if ((code & 16) != 0) sine ^= kSign;
  u32 cosine = b(std::cos(f(angle) * half_pi));
  const u32 si = (code >> 2) & 3;
  const u32 ci = code & 3;
  VfpuLanes d{};
  // Equal lane numbers spread the sine over the whole vector before the cosine takes its own lane.
  // Otherwise the lanes named by neither stay 0: code 4 on a pair gives (cosine, sine).
  if (si == ci) {
    for (u32 i = 0; i < n; ++i) d[i] = sine;
  } else if (si < n) {
    d[si] = sine;
  }
  // When vd and vs share a matrix and a result lane is the angle's own register, the cosine is
  // taken of the value just placed in that lane, as if the sine lanes had been written first.
  if (((vd >> 2) & 7) == ((vs >> 2) & 7)) {
    const u32 source = vfpu_single_index(vs);
    for (u32 i = 0; i < n; ++i) {
      if (vfpu_vector_index(vd, n, i) == source) {
        cosine = b(std::cos(f(d[i]) * half_pi));
        break;
      }
    }
  }
  if (ci < n) d[ci] = cosine;
  // Frees the cosine's lane from saturation and masking; the other lanes still follow the D
  // prefix.
  c.vfpu_ctrl[kVfpuPrefixD] &= ~((3u << (2 * ci)) | (1u << (8 + ci)));
  write_vector(c, vd, n, d);
}

void execute_vrnd(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const u32 form = (word >> 16) & 31;  // 1 vrndi, 2 vrndf1, 3 vrndf2
  // The generator's four state words are control registers 8 to 11, so mtv can seed them and mfv
  // can read them under numbers 136 to 139.
  u32 x = c.vfpu_ctrl[11];
  u32 y = c.vfpu_ctrl[10];
  u32 z = c.vfpu_ctrl[9];
  u32 w = c.vfpu_ctrl[8];
  VfpuLanes d{};
  for (u32 i = 0; i < n; ++i) {
    // An all-zero state would produce zeros forever, so fixed words replace it.
    if ((x | y | z | w) == 0) {
      x = 0x85EBCA6Bu;
      y = 0xB7E15162u;
      z = 0x243F6A88u;
      w = 0x9E3779B9u;
    }
    const u32 u = x ^ (x << 11);
    const u32 r = u ^ (u >> 8) ^ w ^ (w >> 19);
    x = y;
    y = z;
    z = w;
    w = r;
    if (form == 1) {
      d[i] = r;
    } else if (form == 2) {
      // The low 23 bits become a fraction under a fixed exponent, giving a float from 1 up to but
      // not including 2. The other float form lies from 2 up to 4.
      d[i] = (r & 0x7FFFFFu) | 0x3F800000u;
    } else {
      d[i] = (r & 0x7FFFFFu) | 0x40000000u;
    }
  }
  c.vfpu_ctrl[11] = x;
  c.vfpu_ctrl[10] = y;
  c.vfpu_ctrl[9] = z;
  c.vfpu_ctrl[8] = w;
  write_vector(c, vfpu_vd(word), n, d);
}

// ---- Conversions ----

void execute_vf2i(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  // Subtracting 16 gives the mode numbers vfpu_float_to_int expects.
  const u32 mode = ((word >> 21) & 31) - 16;  // nearest, zero, up, down
  // The five-bit field scales by a power of two: 1.5 with 4 becomes 24. execute_vi2f divides by
  // the same power to undo it.
  const float scale = std::ldexp(1.0f, static_cast<int>((word >> 16) & 31));
  const VfpuLanes s = source_s(c, word, n, n);
  VfpuLanes d{};
  for (u32 i = 0; i < n; ++i) d[i] = vfpu_float_to_int(s[i], scale, mode);
  // The mask applies, saturation does not.
  const u32 mask = c.vfpu_ctrl[kVfpuPrefixD] >> 8;
  // The results are integers, which saturation would misread as floats. write_vector therefore
  // cannot be used; the lanes are stored directly and the prefixes reset at the end.
  const u32 vd = vfpu_vd(word);
  for (u32 i = 0; i < n; ++i) {
    if (((mask >> i) & 1) == 0) c.vfpr[vfpu_vector_index(vd, n, i)] = d[i];
  }
  reset_prefixes(c);
}

void execute_vi2f(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const float scale = std::ldexp(1.0f, -static_cast<int>((word >> 16) & 31));
  const VfpuLanes s = source_s(c, word, n, n);
  VfpuLanes d{};
  // The cast may round to 24 significant bits; the scaling after it is exact.
  for (u32 i = 0; i < n; ++i) d[i] = b(static_cast<float>(static_cast<i32>(s[i])) * scale);
  write_vector(c, vfpu_vd(word), n, d);
}

void execute_vf2h(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const VfpuLanes s = source_s(c, word, n, 4);
  VfpuLanes d{};
  // The lower lane goes into the low half: 1.0 and 2.0 pack to 0x40003C00. Missing source lanes
  // were read as 0.
  d[0] = float_to_half(s[0]) | (float_to_half(s[1]) << 16);
  if ((word & 0x8000) != 0) d[1] = float_to_half(s[2]) | (float_to_half(s[3]) << 16);
  write_vector(c, vfpu_vd(word), n <= 2 ? 1 : 2, d);
}

void execute_vh2f(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const VfpuLanes s = source_s(c, word, n, n);
  VfpuLanes d{};
  // Uses the variant that leaves a NaN's fraction in the low bits, unlike vfim_s, which shifts it
  // up.
  d[0] = half_to_float_low(s[0] & 0xFFFF);
  d[1] = half_to_float_low(s[0] >> 16);
  if (n != 1) {
    d[2] = half_to_float_low(s[1] & 0xFFFF);
    d[3] = half_to_float_low(s[1] >> 16);
  }
  write_vector(c, vfpu_vd(word), n == 1 ? 2 : 4, d);
}

void execute_vi2uc_vi2s(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const VfpuLanes s = source_s(c, word, n, n);
  VfpuLanes d{};
  if (((word >> 16) & 31) == 28) {  // vi2uc
    u32 packed = 0;
    for (u32 i = 0; i < n; ++i) {
      // Negative values clamp to 0; others give the eight bits below the sign, so 0x40000000
      // becomes 0x80 and 0x7FFFFFFF becomes 0xFF.
      const u32 byte = static_cast<i32>(s[i]) < 0 ? 0 : (s[i] >> 23) & 0xFF;
      packed |= byte << (8 * i);
    }
    d[0] = packed;
    write_vector(c, vfpu_vd(word), 1, d);
    return;
  }
  const u32 lanes = (n + 1) / 2;  // vi2s
  for (u32 j = 0; j < lanes; ++j) {
    // Only the upper halves are kept. A triple fills two words, the second with a zero upper half.
    const u32 high = 2 * j + 1 < n ? s[2 * j + 1] & 0xFFFF0000u : 0;
    d[j] = (s[2 * j] >> 16) | high;
  }
  write_vector(c, vfpu_vd(word), lanes, d);
}

void execute_vc2i_group(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const u32 form = (word >> 16) & 31;
  const VfpuLanes s = source_s(c, word, n, n);
  VfpuLanes d{};
  if (form == 24 || form == 25) {  // vuc2i, vc2i
    const u32 x = s[0];
    for (u32 k = 0; k < 4; ++k) {
      const u32 byte = (x >> (8 * k)) & 0xFF;
      // The unsigned form repeats the byte through the word and shifts once to keep the sign
      // clear: 0xFF becomes 0x7FFFFFFF. The signed form puts 0x80 at the top as 0x80000000.
      d[k] = form == 24 ? (byte * 0x01010101u) >> 1 : byte << 24;
    }
    write_vector(c, vfpu_vd(word), 4, d);
    return;
  }
  const u32 count = n < 2 ? n : 2;  // vus2i, vs2i
  for (u32 i = 0; i < count; ++i) {
    if (form == 26) {
      // Unsigned halves land just below the sign bit: 0xFFFF becomes 0x7FFF8000 in either
      // position.
      d[2 * i] = (s[i] & 0xFFFF) << 15;
      d[2 * i + 1] = (s[i] >> 1) & 0x7FFF8000u;
    } else {
      d[2 * i] = s[i] << 16;
      d[2 * i + 1] = s[i] & 0xFFFF0000u;
    }
  }
  write_vector(c, vfpu_vd(word), n == 1 ? 2 : 4, d);
}

void execute_vt5650(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const VfpuLanes s = source_s(c, word, n, n);
  // Keeps the top 5, 6 and 5 bits of the three low bytes and drops the highest byte, so 0x00FFFFFF
  // becomes 0xFFFF.
  const auto p = [](u32 x) { return ((x >> 3) & 0x1F) | (((x >> 10) & 0x3F) << 5) | (((x >> 19) & 0x1F) << 11); };
  const u32 lanes = (n + 1) / 2;
  VfpuLanes d{};
  for (u32 j = 0; j < lanes; ++j) d[j] = p(s[2 * j]) + 65536 * (2 * j + 1 < n ? p(s[2 * j + 1]) : 0);
  write_vector(c, vfpu_vd(word), lanes, d);
}

// ---- Matrices ----

void execute_vmmul(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const VfpuMatrix a = read_matrix(c, vfpu_vs(word), n);
  const VfpuMatrix m = read_matrix(c, vfpu_vt(word), n);
  VfpuMatrix d{};
  // No prefix affects the product; pending ones are just discarded below.
  vfpu_matrix_product(n, a, m, d);
  write_matrix(c, vfpu_vd(word), n, d);
  reset_prefixes(c);
}

void execute_vtfm(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const u32 last = (word >> 23) & 3;
  const u32 m = last + 1;
  const VfpuMatrix matrix = read_matrix(c, vfpu_vs(word), m);
  VfpuLanes v = read_vector(c, vfpu_vt(word), m);
  // A vector shorter than the matrix is padded with zeros and a final 1. A triple with a 4 x 4
  // matrix is transformed as (x, y, z, 1).
  for (u32 k = n; k < 4; ++k) v[k] = 0;
  if (n <= last) v[last] = kOne;
  VfpuLanes d{};
  vfpu_transform_rows(last, m, matrix, v, d);
  VfpuLanes row = matrix[last];
  // Only the last row sees the S and T prefixes. The earlier rows were computed from the plain
  // values, so v must not be changed before that call.
  apply_prefix(row, 4, c.vfpu_ctrl[kVfpuPrefixS]);
  apply_prefix(v, 4, c.vfpu_ctrl[kVfpuPrefixT]);
  d[last] = b(dot_from_zero(row, v));
  move_d_lane0_to(c, last);
  write_vector(c, vfpu_vd(word), m, d);
}

// The last vector of a matrix result under the D prefix: masked lanes keep
// vd's old value, the others are saturated when `saturating`.
void finish_last_vector(const AllegrexContext& c, u32 vd, u32 n, VfpuLanes& lanes, bool saturating) {
  // Masked lanes read vd's old registers, so this has to run before write_matrix replaces them.
  const u32 d = c.vfpu_ctrl[kVfpuPrefixD];
  for (u32 j = 0; j < n; ++j) {
    if (((d >> (8 + j)) & 1) != 0) {
      lanes[j] = c.vfpr[vfpu_matrix_index(vd, n, n - 1, j)];
    } else if (saturating) {
      lanes[j] = saturate(lanes[j], (d >> (2 * j)) & 3);
    }
  }
}

void execute_vmscl(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const u32 vt = vfpu_vt(word);
  const u32 vd = vfpu_vd(word);
  VfpuMatrix matrix = read_matrix(c, vfpu_vs(word), n);
  const u32 x = c.vfpr[vfpu_single_index(vt)];
  // All vectors but the last are scaled without prefixes.
  for (u32 i = 0; i + 1 < n; ++i) {
    for (u32 j = 0; j < n; ++j) matrix[i][j] = b(f(matrix[i][j]) * f(x));
  }
  const u32 lane = (vt >> 5) & 3;
  VfpuLanes s = matrix[n - 1];
  apply_prefix(s, 4, c.vfpu_ctrl[kVfpuPrefixS]);
  VfpuLanes t{};
  t[lane] = x;
  // Each lane selects the scalar's own lane number, not 0, because that number also picks the
  // constant when a constant bit is set. For lane 2 the swizzle is 0xAA, and such a lane becomes
  // 2.
  apply_prefix(t, 4, (c.vfpu_ctrl[kVfpuPrefixT] & ~0xFFu) | (lane * 0x55u));
  VfpuLanes& result = matrix[n - 1];
  for (u32 j = 0; j < 4; ++j) result[j] = b(f(s[j]) * f(t[j]));
  finish_last_vector(c, vd, n, result, true);
  write_matrix(c, vd, n, matrix);
  reset_prefixes(c);
}

void execute_vcrsp_vqmul(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  VfpuLanes s = read_vector(c, vfpu_vs(word), n);
  VfpuLanes t = read_vector(c, vfpu_vt(word), n);
  const u32 s_prefix = c.vfpu_ctrl[kVfpuPrefixS];
  const u32 t_prefix = c.vfpu_ctrl[kVfpuPrefixT];
  // Captures s and t by reference, so it must be used before the prefixes below change them.
  const auto m = [&](u32 i, u32 j) { return f(s[i]) * f(t[j]); };
  VfpuLanes d{};
  if (n == 1) {
    // A single has no product here. Clearing D makes sure the 0 is stored, whatever mask was
    // pending.
    c.vfpu_ctrl[kVfpuPrefixD] = 0;
    write_vector(c, vfpu_vd(word), 1, d);
    return;
  }
  u32 changed_t = t_prefix;
  if (n == 3) {
    vfpu_cross_first(s, t, d);
    // Only the last component goes through the prefixes. This swizzle turns t into (t1, -t0, ...),
    // so a plain sum of products gives s0 t1 - s1 t0. The program's absolute and constant bits
    // survive.
    changed_t = (t_prefix & 0x0FF00u) | 0xB1u | (1u << 17);
  } else if (n == 4) {
    d[0] = b(((m(0, 3) + m(1, 2)) - m(2, 1)) + m(3, 0));
    d[1] = b(((m(1, 3) - m(0, 2)) + m(2, 0)) + m(3, 1));
    d[2] = b(((m(0, 1) - m(1, 0)) + m(2, 3)) + m(3, 2));
    // Keeps the lanes in place and negates the first three, which makes the four-lane sum s3 t3 -
    // s0 t0 - s1 t1 - s2 t2, the real part of the quaternion product.
    changed_t = (t_prefix & 0x0FF00u) | 0xE4u | 0x70000u;
  } else {
    changed_t = t_prefix & 0x0FF00u;
  }
  apply_prefix(s, 4, s_prefix);
  apply_prefix(t, 4, changed_t);
  if (n == 2) {
    // Lane 2 of s lies beyond the pair and holds 0 unless the S prefix brings something there;
    // d[0] stays 0.
    d[1] = b(f(s[2]) * f(t[2]));
  } else if (n == 3) {
    // The third component takes the triple's own lanes only: an infinite z
    // must not meet the zero that stands in for a fourth lane.
    d[2] = b(vfpu_cross_last(s, t));
  } else {
    d[3] = b(dot_plain(s, t));
  }
  move_d_lane0_to(c, n - 1);
  write_vector(c, vfpu_vd(word), n, d);
}

void execute_vmmov(AllegrexContext& c, u32 word) {
  const u32 n = vfpu_size(word);
  const u32 vd = vfpu_vd(word);
  VfpuMatrix matrix = read_matrix(c, vfpu_vs(word), n);
  apply_prefix(matrix[n - 1], 4, c.vfpu_ctrl[kVfpuPrefixS]);
  finish_last_vector(c, vd, n, matrix[n - 1], true);
  write_matrix(c, vd, n, matrix);
  reset_prefixes(c);
}

// VMIDT, VMZERO and VMONE: every vector but the last from `fill`, the last
// from the S prefix's constants with the given swizzle bits.
void execute_matrix_constant(AllegrexContext& c, u32 word, u32 swizzle, bool identity, u32 fill) {
  const u32 n = vfpu_size(word);
  const u32 vd = vfpu_vd(word);
  VfpuMatrix matrix{};
  for (u32 i = 0; i < n; ++i) {
    for (u32 j = 0; j < n; ++j) matrix[i][j] = identity ? (i == j ? kOne : 0) : fill;
  }
  // Keeps the absolute and negate bits of the pending S prefix, so they still alter the last
  // vector, and forces the four lanes to constants.
  const u32 prefix = (c.vfpu_ctrl[kVfpuPrefixS] & 0xF0F00u) | 0xF000u | swizzle;
  VfpuLanes last{};
  apply_prefix(last, 4, prefix);
  matrix[n - 1] = last;
  finish_last_vector(c, vd, n, matrix[n - 1], false);
  write_matrix(c, vd, n, matrix);
  reset_prefixes(c);
}

// ---- Loads and stores ----

void execute_load_store(Runtime& runtime, AllegrexContext& c, K kind, u32 word) {
  GuestMemory* const memory = &runtime.memory();
  const u32 address = vfpu_address(c, word);
  switch (kind) {
    case K::lv_s: {
      const u32 value = memory_op_read32(memory, address);
      // The register number takes its upper two bits from the lowest bits of the word; the quad
      // forms use only one of them.
      c.vfpr[vfpu_single_index(((word >> 16) & 31) | ((word & 3) << 5))] = value;
      return;
    }
    case K::sv_s:
      memory_op_store32(memory, address, c.vfpr[vfpu_single_index(((word >> 16) & 31) | ((word & 3) << 5))]);
      return;
    case K::lv_q: {
      VfpuLanes v;
      for (u32 i = 0; i < 4; ++i) v[i] = memory_op_read32(memory, address + 4 * i);
      // Written raw, so a load neither obeys a pending D prefix nor uses it up.
      write_vector_raw(c, ((word >> 16) & 31) | ((word & 1) << 5), 4, v);
      return;
    }
    default: {  // sv_q
      const VfpuLanes v = read_vector(c, ((word >> 16) & 31) | ((word & 1) << 5), 4);
      for (u32 i = 0; i < 4; ++i) memory_op_store32(memory, address + 4 * i, v[i]);
      return;
    }
  }
}

}  // namespace

VfpuLanes read_vector(const AllegrexContext& context, u32 reg, u32 n) {
  // Lanes from n on stay 0, which the operations over four lanes depend on.
  VfpuLanes v{};
  for (u32 i = 0; i < n; ++i) v[i] = context.vfpr[vfpu_vector_index(reg, n, i)];
  return v;
}

void write_vector_raw(AllegrexContext& context, u32 reg, u32 n, const VfpuLanes& values) {
  for (u32 i = 0; i < n; ++i) context.vfpr[vfpu_vector_index(reg, n, i)] = values[i];
}

void write_vector(AllegrexContext& context, u32 reg, u32 n, const VfpuLanes& values) {
  const u32 d = context.vfpu_ctrl[kVfpuPrefixD];
  for (u32 i = 0; i < n; ++i) {
    // Masked lanes keep their old register. With D = 0x201, lane 0 is clamped to 0 to 1 and lane 1
    // is left alone.
    if (((d >> (8 + i)) & 1) != 0) continue;
    context.vfpr[vfpu_vector_index(reg, n, i)] = saturate(values[i], (d >> (2 * i)) & 3);
  }
  reset_prefixes(context);
}

void write_single(AllegrexContext& context, u32 reg, u32 value) {
  const u32 d = context.vfpu_ctrl[kVfpuPrefixD];
  if ((d & 0x100) == 0) context.vfpr[vfpu_single_index(reg)] = saturate(value, d & 3);
  reset_prefixes(context);
}

VfpuMatrix read_matrix(const AllegrexContext& context, u32 reg, u32 n) {
  VfpuMatrix m{};
  for (u32 i = 0; i < n; ++i) {
    for (u32 j = 0; j < n; ++j) m[i][j] = context.vfpr[vfpu_matrix_index(reg, n, i, j)];
  }
  return m;
}

void write_matrix(AllegrexContext& context, u32 reg, u32 n, const VfpuMatrix& values) {
  for (u32 i = 0; i < n; ++i) {
    // Applies and resets no prefix; callers finish the last vector before this and reset
    // afterwards.
    for (u32 j = 0; j < n; ++j) context.vfpr[vfpu_matrix_index(reg, n, i, j)] = values[i][j];
  }
}

void apply_prefix(VfpuLanes& values, u32 n, u32 prefix) {
  if (n == 0 || prefix == kVfpuNeutralPrefix) return;
  const u32 lanes = n < 4 ? n : 4;
  // Swizzling reads lanes that earlier steps of the loop have already replaced, so it works from a
  // copy. Prefix 0x1001B turns (1, 2, 3, 4) into (-4, 3, 2, 1).
  VfpuLanes copy{};
  for (u32 i = 0; i < lanes; ++i) copy[i] = values[i];
  for (u32 i = 0; i < lanes; ++i) {
    const u32 swizzle = (prefix >> (2 * i)) & 3;
    const u32 abs = (prefix >> (8 + i)) & 1;
    u32 v;
    if (((prefix >> (12 + i)) & 1) != 0) {
      v = kPrefixConstants[swizzle + 4 * abs];
    } else {
      // A lane beyond the operand reads as 0.
      v = swizzle < n ? copy[swizzle] : 0;
      if (abs != 0) v &= ~kSign;
    }
    // Negation comes after the absolute value, so both bits together give -|x|. It also applies to
    // constants.
    if (((prefix >> (16 + i)) & 1) != 0) v ^= kSign;
    values[i] = v;
  }
}

void apply_source_prefix(const AllegrexContext& context, VfpuLanes& values, u32 n, u32 which) {
  apply_prefix(values, n, context.vfpu_ctrl[which == 0 ? kVfpuPrefixS : kVfpuPrefixT]);
}

void reset_prefixes(AllegrexContext& context) {
  context.vfpu_ctrl[kVfpuPrefixS] = kVfpuNeutralPrefix;
  context.vfpu_ctrl[kVfpuPrefixT] = kVfpuNeutralPrefix;
  context.vfpu_ctrl[kVfpuPrefixD] = 0;
}

u32 saturate(u32 value, u32 mode) {
  if (mode == 1) {
    // A NaN goes to the lower bound, here 0 and in mode 3 -1. Modes 0 and 2 change nothing.
    if (is_nan_bits(value) || f(value) <= 0.0f) return 0;  // -0 becomes +0 too
    return f(value) > 1.0f ? kOne : value;
  }
  if (mode == 3) {
    if (is_nan_bits(value) || f(value) < -1.0f) return kMinusOne;
    return f(value) > 1.0f ? kOne : value;
  }
  return value;
}

u32 float_to_half(u32 bits) {
  const u32 sign = (bits >> 16) & 0x8000;
  const u32 e = (bits >> 23) & 0xFF;
  const u32 fraction = bits & 0x7FFFFF;
  // A NaN becomes quiet and keeps the low nine bits of its fraction.
  if (e == 255) return fraction != 0 ? sign | 0x7E00 | (fraction & 0x1FF) : sign | 0x7C00;
  // Magnitudes from 2^16 up become infinity. Those under 2^-25, less than half the smallest
  // subnormal half, become a signed zero.
  if (e > 142) return sign | 0x7C00;
  if (e < 102) return sign;
  if (e >= 113) {
    u32 exponent = e - 112;
    // Ties round away from zero, not to even. 65520 (0x477FF000) has fraction 0x3FF plus an exact
    // half, carries to 1024, raises the exponent to 31 and so becomes infinity.
    u32 h = (fraction >> 13) + ((fraction & 0x1FFF) >= 0x1000 ? 1 : 0);
    if (h == 1024) {
      h = 0;
      if (++exponent == 31) return sign | 0x7C00;
    }
    return sign | (exponent << 10) | h;
  }
  const u32 k = 126 - e;  // 14 to 24
  const u32 mantissa = fraction | 0x800000;
  u32 q = mantissa >> k;
  // The same rounding for subnormals: 2^-25 has k = 24 and q = 0 with exactly half left over, so
  // it becomes 1, the smallest subnormal.
  if ((mantissa & ((1u << k) - 1)) >= (1u << (k - 1))) ++q;
  return q == 1024 ? sign | 0x0400 : sign | q;
}

namespace {

u32 half_to_float_with(u32 half, bool low_nan_fraction) {
  const u32 sign = (half & 0x8000) << 16;
  const u32 e = (half >> 10) & 0x1F;
  u32 fraction = half & 0x3FF;
  if (e == 31) return sign | 0x7F800000u | (low_nan_fraction ? fraction : fraction << 13);
  if (e == 0) {
    if (fraction == 0) return sign;
    // A subnormal: normalise.
    u32 exponent = 113;
    // Shifts until the leading bit reaches position 10; fraction 1 takes ten shifts and ends at
    // exponent 103, which is 2^-24. The loop ends because zero was handled above.
    while ((fraction & 0x400) == 0) {
      fraction <<= 1;
      --exponent;
    }
    return sign | (exponent << 23) | ((fraction & 0x3FF) << 13);
  }
  return sign | ((e + 112) << 23) | (fraction << 13);
}

}  // namespace

u32 half_to_float(u32 half) { return half_to_float_with(half & 0xFFFF, false); }
u32 half_to_float_low(u32 half) { return half_to_float_with(half & 0xFFFF, true); }

bool vfpu_compare(u32 condition, u32 sb, u32 tb) {
  const float s = f(sb);
  const float t = f(tb);
  const bool s_nan = std::isnan(s);
  const bool s_inf = std::isinf(s);
  switch (condition & 15) {
    case 0:
      return false;
    case 1:
      return s == t;
    case 2:
      return s < t;
    case 3:
      return s <= t;
    case 4:
      return true;
    case 5:
      // Written as a negated equality so that a NaN counts as not equal; the not-zero case does
      // the same.
      return !(s == t);
    case 6:
      return s >= t;
    case 7:
      return s > t;
    case 8:
      return s == 0.0f;
    case 9:
      return s_nan;
    case 10:
      return s_inf;
    case 11:
      return s_nan || s_inf;
    case 12:
      return !(s == 0.0f);
    case 13:
      return !s_nan;
    case 14:
      return !s_inf;
    default:
      return !s_nan && !s_inf;
  }
}

u32 vfpu_float_to_int(u32 bits, float scale, u32 mode) {
  const float x = f(bits);
  if (std::isnan(x)) return 0x7FFFFFFFu;
  // The product is rounded as a float and then widened, because the limit 2147483647 has no exact
  // float. The limits below keep the final cast within range.
  const double v = static_cast<double>(x * scale);
  if (v > 2147483647.0) return 0x7FFFFFFFu;
  if (v <= -2147483648.0) return 0x80000000u;
  double rounded;
  switch (mode) {
    case 0:
      // 2.5 gives 2 here, 2 by truncation, 3 upwards and 2 downwards.
      rounded = round_ties_even(v);
      break;
    case 1:
      rounded = std::trunc(v);
      break;
    case 2:
      rounded = std::ceil(v);
      break;
    default:
      rounded = std::floor(v);
      break;
  }
  return static_cast<u32>(static_cast<i32>(rounded));
}

[[gnu::noinline]] float vfpu_dot_from_zero(float s0, float s1, float s2, float s3, float t0, float t1, float t2,
                                            float t3) {
  // Kept out of line: a copy inlined into one interpreter might order a NaN
  // pair differently from the other's.
  float x = s0 * t0 + 0.0f;
  // Terms are added strictly left to right, since float addition gives other results in another
  // order. The zero added first turns a -0 product into +0.
  x = x + s1 * t1;
  x = x + s2 * t2;
  return x + s3 * t3;
}

float vfpu_dot_from_zero(const VfpuLanes& s, const VfpuLanes& t) {
  return vfpu_dot_from_zero(f(s[0]), f(s[1]), f(s[2]), f(s[3]), f(t[0]), f(t[1]), f(t[2]), f(t[3]));
}

namespace {

template <u32 N>
inline void matrix_product(const VfpuMatrix& a, const VfpuMatrix& m, VfpuMatrix& out) {
  for (u32 i = 0; i < N; ++i) {
    for (u32 j = 0; j < N; ++j) {
      float sum = 0.0f;
      // Element j of result vector i combines vector j of a with vector i of m. out is written
      // while both are still read, so it must be a separate matrix.
      for (u32 k = 0; k < N; ++k) sum = sum + f(a[j][k]) * f(m[i][k]);
      out[i][j] = b(sum);
    }
  }
}

using Quad = VfpuQuad;

// columns[k] holds element k of every vector of the 4 x 4 matrix.
inline void columns_of(const VfpuMatrix& matrix, Quad columns[4]) { vfpu_columns(matrix[0].data(), columns); }

// Lane j: ((((0 + c0 x0) + c1 x1) + c2 x2) + c3 x3) with c the columns.
inline Quad combine(const Quad columns[4], float x0, float x1, float x2, float x3) {
  Quad sum = Quad{0.0f, 0.0f, 0.0f, 0.0f};
  sum = sum + columns[0] * x0;
  sum = sum + columns[1] * x1;
  sum = sum + columns[2] * x2;
  return sum + columns[3] * x3;
}

}  // namespace

[[gnu::noinline]] void vfpu_matrix_product(u32 n, const VfpuMatrix& a, const VfpuMatrix& m, VfpuMatrix& out) {
  switch (n) {
    case 4: {
      Quad columns[4];
      columns_of(a, columns);
      for (u32 i = 0; i < 4; ++i) {
        // Computes four elements at once, with the same terms in the same order as the scalar
        // loop.
        const Quad row = combine(columns, f(m[i][0]), f(m[i][1]), f(m[i][2]), f(m[i][3]));
        std::memcpy(out[i].data(), &row, sizeof row);
      }
      return;
    }
    case 3:
      return matrix_product<3>(a, m, out);
    case 2:
      return matrix_product<2>(a, m, out);
    default:
      return matrix_product<1>(a, m, out);
  }
}

[[gnu::noinline]] void vfpu_transform_rows(u32 rows, u32 m, const VfpuMatrix& matrix, const VfpuLanes& v,
                                           VfpuLanes& out) {
  if (rows == 3 && m == 4) {
    Quad columns[4];
    columns_of(matrix, columns);
    const Quad sums = combine(columns, f(v[0]), f(v[1]), f(v[2]), f(v[3]));
    // Copies three lanes only; the caller computes the fourth under the prefixes.
    std::memcpy(out.data(), &sums, 3 * sizeof(float));
    return;
  }
  for (u32 i = 0; i < rows; ++i) {
    float sum = 0.0f;
    for (u32 k = 0; k < m; ++k) sum = sum + f(matrix[i][k]) * f(v[k]);
    out[i] = b(sum);
  }
}

// Needs the operands before any prefix and leaves out[2] alone. For (1, 2, 3) and (4, 5, 6) it
// gives -3 and 6.
[[gnu::noinline]] void vfpu_cross_first(const VfpuLanes& s, const VfpuLanes& t, VfpuLanes& out) {
  out[0] = b(f(s[1]) * f(t[2]) - f(t[1]) * f(s[2]));
  out[1] = b(f(t[0]) * f(s[2]) - f(s[0]) * f(t[2]));
}

// t must already hold the swapped, negated lanes. In the same example it starts (5, -4), so the
// result is 5 - 8 = -3.
[[gnu::noinline]] float vfpu_cross_last(const VfpuLanes& s, const VfpuLanes& t) { return f(s[0]) * f(t[0]) + f(s[1]) * f(t[1]); }

u32 vfpu_constant(u32 index) { return kVcstTable[index & 31]; }

// Returns true once the instruction has run and false when it was reported as unsupported.
bool execute_vfpu(Runtime& runtime, AllegrexContext& c, InstructionKind kind, u32 word, u32 pc) {
  switch (kind) {
    case K::mfv:
      execute_mfv(c, word);
      return true;
    case K::mtv:
      execute_mtv(c, word);
      return true;
    case K::lv_s:
    case K::sv_s:
    case K::lv_q:
    case K::sv_q:
      execute_load_store(runtime, c, kind, word);
      return true;
    case K::vpfx:
      execute_prefix(c, word);
      return true;
    case K::viim_s:
      // The immediate is sign-extended first, so 0xFFFF becomes -1.0. The destination sits in the
      // vt field.
      write_single(c, vfpu_vt(word), b(static_cast<float>(static_cast<i16>(word & 0xFFFF))));
      return true;
    case K::vfim_s:
      write_single(c, vfpu_vt(word), half_to_float(word & 0xFFFF));
      return true;
    case K::vflush:
      // A word whose upper half is 0xFFFF leaves the prefixes pending.
      if ((word >> 16) != 0xFFFF) reset_prefixes(c);
      return true;
    case K::vadd:
    case K::vsub:
    case K::vmul_vdiv:
      execute_binary(c, kind, word);
      return true;
    case K::vdot:
      execute_vdot(c, word);
      return true;
    case K::vscl:
      execute_vscl(c, word);
      return true;
    case K::vhdp:
      execute_vhdp(c, word);
      return true;
    case K::vcrs_t:
      execute_vcrs_t(c, word);
      return true;
    case K::vcmp:
      execute_vcmp(c, word);
      return true;
    case K::vmin_vmax:
      execute_vmin_vmax(c, word);
      return true;
    case K::vscmp_vsge_vslt:
      execute_vscmp_vsge_vslt(c, word);
      return true;
    case K::vunary:
      execute_vunary(c, word);
      return true;
    case K::vidt:
      execute_vidt(c, word);
      return true;
    case K::vzero_vone:
      execute_vzero_vone(c, word);
      return true;
    case K::vrnd:
      execute_vrnd(c, word);
      return true;
    case K::vf2h:
      execute_vf2h(c, word);
      return true;
    case K::vh2f:
      execute_vh2f(c, word);
      return true;
    case K::vc2i:
      execute_vc2i_group(c, word);
      return true;
    case K::vi2uc:
      execute_vi2uc_vi2s(c, word);
      return true;
    case K::vbfy1: {
      const u32 n = vfpu_size(word);
      // Refused before any register or prefix changes.
      if (n == 1 || n == 3) return report(runtime, c, pc, word, "vbfy1 with single/triple source");
      execute_vbfy1(c, word);
      return true;
    }
    case K::vocp:
      execute_vocp(c, word);
      return true;
    case K::vsocp:
      if (vfpu_size(word) > 2) return report(runtime, c, pc, word, "vsocp with triple/quad source");
      execute_vsocp(c, word);
      return true;
    case K::vfad_vavg:
      execute_vfad_vavg(c, word);
      return true;
    case K::vsgn:
      execute_vsgn(c, word);
      return true;
    case K::vt5650:
      execute_vt5650(c, word);
      return true;
    case K::vcst:
      execute_vcst(c, word);
      return true;
    case K::vf2i:
      execute_vf2i(c, word);
      return true;
    case K::vi2f:
      execute_vi2f(c, word);
      return true;
    case K::vcmov:
      execute_vcmov(c, word);
      return true;
    case K::vmmul:
      execute_vmmul(c, word);
      return true;
    case K::vtfm:
      execute_vtfm(c, word);
      return true;
    case K::vmscl:
      execute_vmscl(c, word);
      return true;
    case K::vcrsp_vqmul:
      execute_vcrsp_vqmul(c, word);
      return true;
    case K::vmmov:
      execute_vmmov(c, word);
      return true;
    case K::vmidt: {
      const u32 n = vfpu_size(word);
      // The last vector takes constant 1 in lane n - 1 and constant 0 elsewhere; for n = 4 the
      // swizzle is 0x40.
      execute_matrix_constant(c, word, 1u << (2 * (n - 1)), true, 0);
      return true;
    }
    case K::vmzero_vmone: {
      const bool one = ((word >> 16) & 15) == 7;
      execute_matrix_constant(c, word, one ? 0x55u : 0u, false, one ? kOne : 0);
      return true;
    }
    case K::vrot:
      execute_vrot(c, word);
      return true;
    default:
      return report(runtime, c, pc, word, "vfpu instruction not interpreted");
  }
}

}  // namespace tandril
