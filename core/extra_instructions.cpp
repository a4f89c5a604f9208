/*
 * Executes the less common Allegrex instructions: linked load and store, unaligned quad transfers
 * and a set of VFPU operations. execute_extra_instruction is the way in: it handles the cache case
 * itself, classifies the word, reports the first use of each kind and then picks the handler. The
 * vector operations copy their sources into local lanes, apply the prefixes and only then write
 * the result, so source and destination registers may overlap. Apart from the process-wide
 * first-use mask, all state lives in the context and guest memory.
 */
#include "core/extra_instructions.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "base/error.h"
#include "core/decoder.h"
#include "core/guest_memory.h"
#include "core/interpreter.h"
#include "core/runtime.h"
#include "core/vfpu.h"

namespace tandril {

namespace {

// One bit per kind, at position kind. Relaxed loads are enough because no other data depends on
// the mask.
std::atomic<u32> g_first_use_mask{0};

// Extra kinds, as classify_extra_instruction numbers them.
enum ExtraKind : u32 {
  // The numbers must match the classifier. 0 is kept for words that are not extra, and a kind
  // above 31 would not fit the mask.
  kLl = 1,
  kSc,
  kLvlQ,
  kLvrQ,
  kSvlQ,
  kSvrQ,
  kVsbn,
  kVdet,
  kVwbn,
  kVrnds,
  kVsbz,
  kVlgb,
  kVi2c,
  kVi2us,
  kVsrt1,
  kVsrt2,
  kVsrt3,
  kVsrt4,
  kVbfy2,
  kVmfvc,
  kVmtvc,
  kVt4444,
  kVt5551,
};

[[gnu::noinline, gnu::cold]] void warn_first_use(u32 kind, u32 pc, u32 word) {
  const u32 bit = 1u << kind;
  u32 seen = g_first_use_mask.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, and a successful one leaves the mask as it was before. When
  // threads race, just the one that found its bit clear goes on to print.
  while (!g_first_use_mask.compare_exchange_weak(seen, seen | bit, std::memory_order_acq_rel)) {
  }
  if ((seen & bit) != 0) return;
  const std::string_view name = extra_instruction_name(kind);
  std::fprintf(stderr,
               "[instruction] first use of %.*s (0x%08X) at 0x%08X: UNVERIFIED, not yet exercised by a real game; "
               "check the result and update docs/INSTRUCTION_COVERAGE.md\n",
               static_cast<int>(name.size()), name.data(), word, pc);
  std::fflush(stderr);
}

// minNum and maxNum: a NaN operand loses to a number.
inline float min_num(float a, float b) { return std::fmin(a, b); }
inline float max_num(float a, float b) { return std::fmax(a, b); }

// The quad vector of the unaligned loads and stores (numbered as for LV.Q).
inline u32 quad_register(u32 word) { return ((word >> 16) & 31) | ((word & 1) << 5); }

void unaligned_quad(Runtime& runtime, AllegrexContext& c, u32 kind, u32 word) {
  GuestMemory* const memory = &runtime.memory();
  const u32 reg = quad_register(word);
  // The mask drops the low two bits of the offset, since bit 0 belongs to the register number.
  const u32 a = c.gpr[(word >> 21) & 31] + signed_immediate(word & 0xFFFC);
  // The word's position in its 16-byte block. The loops below stay inside that block: for an
  // address ending in 8, k is 2, the left forms move lanes 3, 2, 1 at 8, 4, 0 and the right forms
  // lanes 0, 1 at 8, C. Loads keep the other lanes.
  const u32 k = (a >> 2) & 3;
  VfpuLanes q = read_vector(c, reg, 4);
  switch (kind) {
    case kLvlQ: {
      VfpuLanes loaded = q;  // every word is read before the register changes
      for (u32 j = 0; j <= k; ++j) loaded[3 - j] = memory_op_read32(memory, a - 4 * j);
      write_vector_raw(c, reg, 4, loaded);
      return;
    }
    case kLvrQ: {
      VfpuLanes loaded = q;
      for (u32 j = 0; j <= 3 - k; ++j) loaded[j] = memory_op_read32(memory, a + 4 * j);
      write_vector_raw(c, reg, 4, loaded);
      return;
    }
    case kSvlQ:
      for (u32 j = 0; j <= k; ++j) memory_op_store32(memory, a - 4 * j, q[3 - j]);
      return;
    default:  // kSvrQ
      for (u32 j = 0; j <= 3 - k; ++j) memory_op_store32(memory, a + 4 * j, q[j]);
      return;
  }
}

// The packing of VT4444 and VT5551: (n + 1) / 2 lanes of two packed colours.
template <typename Pack>
void pack_pairs(AllegrexContext& c, u32 word, u32 n, const VfpuLanes& s, Pack pack) {
  const u32 lanes = (n + 1) / 2;
  VfpuLanes d{};
  // pack must return at most 16 bits. With n = 3 there are two lanes, and the upper half of the
  // second is zero.
  for (u32 j = 0; j < lanes; ++j) d[j] = pack(s[2 * j]) + 65536 * (2 * j + 1 < n ? pack(s[2 * j + 1]) : 0);
  write_vector(c, vfpu_vd(word), lanes, d);
}

void execute_vfpu_extra(AllegrexContext& c, u32 kind, u32 word) {
  const u32 n = vfpu_size(word);
  VfpuLanes s = read_vector(c, vfpu_vs(word), n);
  apply_prefix(s, n, c.vfpu_ctrl[kVfpuPrefixS]);
  const auto read_t = [&] {
    VfpuLanes t = read_vector(c, vfpu_vt(word), n);
    apply_prefix(t, n, c.vfpu_ctrl[kVfpuPrefixT]);
    return t;
  };
  // Operations that change only lane 0 pass the other lanes through from the prefixed source.
  VfpuLanes d = s;
  switch (kind) {
    case kVsbn: {
      const VfpuLanes t = read_t();
      const u32 e = (s[0] >> 23) & 0xFF;
      // Replaces the exponent with t as an integer plus the bias 127: 1.5 with t = 3 gives 12.
      // Zero, denormals, infinities and NaN pass through.
      if (e != 0 && e != 255) d[0] = (s[0] & 0x807FFFFFu) | (((t[0] + 127) & 0xFF) << 23);
      write_vector(c, vfpu_vd(word), n, d);
      return;
    }
    case kVdet: {
      const VfpuLanes t = read_t();
      write_single(c, vfpu_vd(word),
                   bits_from_float(float_from_bits(s[0]) * float_from_bits(t[1]) -
                                   float_from_bits(t[0]) * float_from_bits(s[1])));
      return;
    }
    case kVwbn: {
      const u32 m = (word >> 16) & 0xFF;
      const u32 e = (s[0] >> 23) & 0xFF;
      if (e == 0 || e == 255) {
        d[0] = s[0] | (m << 23);
      } else {
        u32 fraction = (s[0] & 0x7FFFFF) | 0x800000;
        // The shift distance is taken modulo 16, and bits above the fraction are lost in the mask
        // below: 3.0 with m = 127 shifts left by 1 and gives 1.0.
        fraction = e < m ? fraction >> ((m - e) & 15) : fraction << ((e - m) & 15);
        d[0] = (s[0] & 0x80000000u) | (fraction & 0x7FFFFF) | (m << 23);
      }
      write_vector(c, vfpu_vd(word), n, d);
      return;
    }
    case kVsbz: {
      const bool nan = (s[0] & 0x7F800000u) == 0x7F800000u && (s[0] & 0x7FFFFF) != 0;
      // Drops the sign and sets the exponent to 127, so -6.0 becomes 1.5 and an infinity 1.0.
      if (!nan && ((s[0] >> 23) & 0xFF) != 0) d[0] = (s[0] & 0x7FFFFF) | 0x3F800000u;
      write_vector(c, vfpu_vd(word), n, d);
      return;
    }
    case kVlgb: {
      const u32 e = (s[0] >> 23) & 0xFF;
      // Zero and denormals give minus infinity. Otherwise the unbiased exponent is returned, 3.0
      // for 10.0, while infinities and NaN stay as they are.
      if (e == 0) {
        d[0] = 0xFF800000u;
      } else if (e != 255) {
        d[0] = bits_from_float(static_cast<float>(static_cast<i32>(e) - 127));
      }
      write_vector(c, vfpu_vd(word), n, d);
      return;
    }
    case kVi2c: {
      u32 packed = 0;
      for (u32 i = 0; i < n; ++i) packed |= (s[i] >> 24) << (8 * i);
      write_vector(c, vfpu_vd(word), 1, VfpuLanes{packed, 0, 0, 0});
      return;
    }
    case kVi2us: {
      // Negative values clamp to 0. For the rest bit 31 is clear, so the shift fits 16 bits:
      // 0x7FFFFFFF gives 0xFFFF.
      const auto half = [](u32 v) { return static_cast<i32>(v) < 0 ? 0u : v >> 15; };
      const u32 lanes = (n + 1) / 2;
      VfpuLanes r{};
      for (u32 j = 0; j < lanes; ++j) {
        const u32 high = 2 * j + 1 < n ? half(s[2 * j + 1]) : 0;
        r[j] = high * 65536 + half(s[2 * j]);
      }
      write_vector(c, vfpu_vd(word), lanes, r);
      return;
    }
    case kVsrt1:
    case kVsrt2:
    case kVsrt3:
    case kVsrt4:
    case kVbfy2: {
      const float s0 = float_from_bits(s[0]), s1 = float_from_bits(s[1]), s2 = float_from_bits(s[2]),
                  s3 = float_from_bits(s[3]);
      float r[4];
      // For lanes 4, 3, 2, 1 the first form gives 3, 4, 1, 2 and the second 1, 2, 3, 4. The third
      // and fourth use the same pairs with the larger value first.
      if (kind == kVsrt1) {
        r[0] = min_num(s0, s1), r[1] = max_num(s0, s1), r[2] = min_num(s2, s3), r[3] = max_num(s2, s3);
      } else if (kind == kVsrt2) {
        r[0] = min_num(s0, s3), r[1] = min_num(s1, s2), r[2] = max_num(s1, s2), r[3] = max_num(s0, s3);
      } else if (kind == kVsrt3) {
        r[0] = max_num(s0, s1), r[1] = min_num(s0, s1), r[2] = max_num(s2, s3), r[3] = min_num(s2, s3);
      } else if (kind == kVsrt4) {
        r[0] = max_num(s0, s3), r[1] = max_num(s1, s2), r[2] = min_num(s1, s2), r[3] = min_num(s0, s3);
      } else {
        r[0] = s0 + s2, r[1] = s1 + s3, r[2] = s0 - s2, r[3] = s1 - s3;
      }
      write_vector(
          c, vfpu_vd(word), n,
          VfpuLanes{bits_from_float(r[0]), bits_from_float(r[1]), bits_from_float(r[2]), bits_from_float(r[3])});
      return;
    }
    case kVt4444:
      pack_pairs(c, word, n, s, [](u32 x) {
        // Keeps the top four bits of each byte: 0xFF804020 becomes 0xF842.
        return ((x >> 4) & 0xF) | (((x >> 12) & 0xF) << 4) | (((x >> 20) & 0xF) << 8) | ((x >> 28) << 12);
      });
      return;
    default:  // kVt5551
      pack_pairs(c, word, n, s, [](u32 x) {
        // Keeps the top five bits of the lower three bytes and bit 31: 0xFF804020 becomes 0xC104.
        return ((x >> 3) & 0x1F) | (((x >> 11) & 0x1F) << 5) | (((x >> 19) & 0x1F) << 10) | ((x >> 31) << 15);
      });
      return;
  }
}

}  // namespace

void execute_extra_instruction(Runtime& runtime, AllegrexContext& c, u32 pc, u32 word) {
  // Handled before classification, so it neither warns nor sets a mask bit.
  if ((word >> 26) == 47 && ((word >> 16) & 3) == 0) {
    invalidate_icache_line(runtime, c.gpr[(word >> 21) & 31] + signed_immediate(word));
    return;
  }
  const u32 kind = classify_extra_instruction(word);
  if (kind == 0) throw Error("execute_extra_instruction: not an extra instruction");
  // This cheap test spares the atomic exchange once a kind has been seen.
  if ((g_first_use_mask.load(std::memory_order_relaxed) & (1u << kind)) == 0) warn_first_use(kind, pc, word);

  const u32 rt = (word >> 16) & 31;
  switch (kind) {
    case kLl: {
      const u32 value = memory_op_read32(&runtime.memory(), c.gpr[(word >> 21) & 31] + signed_immediate(word));
      // Register 0 stays zero, but the memory read is still made.
      if (rt != 0) c.gpr[rt] = value;
      return;
    }
    case kSc:
      // Stores before rt is overwritten with the success flag.
      memory_op_store32(&runtime.memory(), c.gpr[(word >> 21) & 31] + signed_immediate(word), c.gpr[rt]);
      if (rt != 0) c.gpr[rt] = 1;  // the store always succeeds
      return;
    case kLvlQ:
    case kLvrQ:
    case kSvlQ:
    case kSvrQ:
      unaligned_quad(runtime, c, kind, word);
      return;
    case kVrnds: {
      // The seed comes from the register in the vd field, not vs.
      VfpuLanes seed{c.vfpr[vfpu_single_index(vfpu_vd(word))], 0, 0, 0};
      apply_prefix(seed, 1, c.vfpu_ctrl[kVfpuPrefixS]);
      const u32 x = seed[0];
      c.vfpu_ctrl[8] = x ^ 0x9E3779B9u;
      c.vfpu_ctrl[9] = 0x243F6A88u + x * 0x85EBCA6Bu;
      c.vfpu_ctrl[10] = ~x;
      c.vfpu_ctrl[11] = x + 0xB7E15162u;
      // The seed used the S prefix, which must not act on the next vector instruction.
      reset_prefixes(c);
      return;
    }
    case kVmfvc: {
      const u32 control = vfpu_vs(word);
      // Control numbers from 16 up read as 0 here, and kVmtvc ignores writes to them.
      c.vfpr[vfpu_single_index(vfpu_vd(word))] = control < 16 ? c.vfpu_ctrl[control] : 0;
      return;
    }
    case kVmtvc: {
      const u32 control = vfpu_vd(word);
      if (control < 16) c.vfpu_ctrl[control] = c.vfpr[vfpu_single_index(vfpu_vs(word))];
      return;
    }
    default:
      execute_vfpu_extra(c, kind, word);
      return;
  }
}

u32 extra_first_use_mask() { return g_first_use_mask.load(std::memory_order_relaxed); }

// Each kind will warn again on its next use.
void reset_extra_first_use_mask() { g_first_use_mask.store(0, std::memory_order_relaxed); }

}  // namespace tandril
