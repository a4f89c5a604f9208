/*
 * Interprets guest instructions one at a time until compiled code exists at the next pc, the
 * budget is used up or the run ends. interpret is the way in: it picks the block runner or
 * step_instructions and accounts for the instructions run. The stepper fetches a word, decodes it
 * through a small cache, and sends it to execute, or, for a branch, to evaluate_branch and then
 * its delay slot to execute. A false result from execute ends the loop, and the stopped flag
 * decides which code is returned. The instruction-cache hooks and the decode cache are
 * process-wide state.
 */
#include "core/interpreter.h"

#include <bit>
#include <cmath>
#include <string>

#include "base/hex.h"
#include "core/block_interpreter.h"
#include "core/dispatcher.h"
#include "core/extra_instructions.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "core/vfpu.h"

namespace tandril {

using velmora::hex_u32;

namespace {

using K = InstructionKind;

// Null means no hook is set; invalidate_icache_line and detail::run_icache_settle test for it
// before calling.
ICacheHook g_icache_hook = nullptr;
ICacheSettleHook g_icache_settle_hook = nullptr;

// The FPU compare writes this bit and the bc1 branches read it.
constexpr u32 kFcr31ConditionBit = 1u << 23;
// Keeps bits 0 to 16, 23 and 24, so CTC1 can set the rounding mode and the condition bit directly;
// other bits are stored as 0.
constexpr u32 kFcr31WritableMask = 0x0181FFFF;
constexpr u32 kFpuDefaultNan = 0x7FC00000;

// True when the 4 bytes at address are mapped guest memory. RAM, where all
// code normally lives, is settled with one compare.
inline bool word_mapped(const GuestMemory& memory, u32 address) {
  // The subtraction is unsigned, so an address below RAM wraps to a huge offset, fails the compare
  // and falls through to the full check.
  if ((address & kGuestAddressMask) - kRamStart <= memory.ram_limit4()) return true;
  return memory.valid(address, 4);
}

// Clamps before the cast, because converting an out-of-range double to i32 is undefined in C++.
// For example 3000000000.0 gives 0x7FFFFFFF. NaN has to be filtered out first, as it would pass
// both compares.
u32 saturate_rounded(double rounded) {
  if (rounded <= -2147483648.0) return 0x80000000u;
  if (rounded >= 2147483647.0) return 0x7FFFFFFFu;
  return static_cast<u32>(static_cast<i32>(rounded));
}

// NaN and infinities of the float-to-integer conversions.
inline bool special_conversion(float value, u32* result) {
  if (std::isnan(value)) {
    *result = 0x7FFFFFFFu;
    return true;
  }
  if (std::isinf(value)) {
    *result = value < 0 ? 0x80000000u : 0x7FFFFFFFu;
    return true;
  }
  return false;
}

// Bit 0 accepts unordered operands, bit 1 equal ones and bit 2 fs below ft; bit 3 is ignored.
// Condition 6 with 1.0 and 2.0 holds through bit 2, but with a NaN on either side it fails because
// bit 0 is clear.
bool fpu_condition_holds(u32 condition, float fs, float ft) {
  const u32 c = condition & 7;
  const bool unordered = std::isnan(fs) || std::isnan(ft);
  if (unordered) return (c & 1) != 0;
  return ((c & 2) && fs == ft) || ((c & 4) && fs < ft);
}

// The unsupported-instruction report: pc at the instruction, then the hook or
// the stop. Always ends the interpreter's run.
[[gnu::noinline, gnu::cold]] bool report_unsupported(Runtime& runtime, AllegrexContext& c, u32 pc, u32 word,
                                                     const std::string& text) {
  c.pc = pc;
  unsupported_instruction(&runtime, pc, word, text);
  return false;
}

// The mnemonic is looked up again from the word: records from the decode
// cache carry none.
[[gnu::noinline, gnu::cold]] bool report_not_interpreted(Runtime& runtime, AllegrexContext& c, u32 word, u32 pc) {
  return report_unsupported(runtime, c, pc, word, std::string(decode_instruction(word).mnemonic) + " not interpreted");
}
// Callers return through this before writing the destination, so the register keeps its old value
// on overflow.
[[gnu::noinline, gnu::cold]] bool report_overflow(Runtime& runtime, AllegrexContext& c, u32 pc, u32 word) {
  c.pc = pc;
  arithmetic_overflow(&runtime, pc, word);
  return false;
}

// Width 32 needs its own case, since shifting a 32-bit value by 32 is undefined. Width 8 gives
// 0xFF and width 0 gives 0.
inline u32 low_mask(u32 width) { return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1; }

// Swaps neighbouring bits, then pairs, nibbles, bytes and halfwords, which reverses all 32 bits in
// five steps: 0x00000001 becomes 0x80000000.
inline u32 reverse_bits(u32 v) {
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
  v = ((v >> 8) & 0x00FF00FFu) | ((v & 0x00FF00FFu) << 8);
  return (v >> 16) | (v << 16);
}

// The mask matters for rotrv, which passes a whole register as the count.
inline u32 rotate_right(u32 v, u32 n) { return std::rotr(v, static_cast<int>(n & 31)); }

inline u64 hilo(const AllegrexContext& c) { return (static_cast<u64>(c.hi) << 32) | c.lo; }
inline void set_hilo(AllegrexContext& c, u64 v) {
  c.lo = static_cast<u32>(v);
  c.hi = static_cast<u32>(v >> 32);
}
// Widens with the sign before multiplying: 0xFFFFFFFF times 2 is -2, so hi is 0xFFFFFFFF.
// multu_product gives hi 1 for the same inputs, with the same lo.
inline u64 mult_product(u32 a, u32 b) {
  return static_cast<u64>(static_cast<i64>(static_cast<i32>(a)) * static_cast<i64>(static_cast<i32>(b)));
}
inline u64 multu_product(u32 a, u32 b) { return static_cast<u64>(a) * static_cast<u64>(b); }

// One instruction that is not a branch or jump.
[[gnu::always_inline]] inline bool execute(Runtime& runtime, AllegrexContext& c, const DecodedInstruction& d, u32 pc) {
  u32* const r = c.gpr;
  // Both sources are copied before any write, so an instruction whose destination is also a source
  // still works on the old values.
  const u32 rs = r[d.rs];
  const u32 rt = r[d.rt];
  const u32 imm = signed_immediate(d.imm);
  // The mask is needed because decode_cached stores the whole instruction word in imm.
  const u32 uimm = d.imm & 0xFFFF;
  GuestMemory* const memory = &runtime.memory();
  // Drops writes to register 0, which keeps it reading as 0. Integer results in this switch have
  // to go through here instead of writing r directly.
  const auto set = [r](u32 index, u32 value) {
    if (index != 0) r[index] = value;
  };
  switch (d.kind) {
    case K::nop:
      return true;

    // Immediate arithmetic and logic.
    case K::addiu:
      set(d.rt, rs + imm);
      return true;
    case K::slti:
      set(d.rt, static_cast<i32>(rs) < static_cast<i32>(imm) ? 1 : 0);
      return true;
    // The immediate is sign-extended first and then compared as unsigned: 0xFFFF becomes
    // 0xFFFFFFFF, so the result is 1 for every rs except 0xFFFFFFFF.
    case K::sltiu:
      set(d.rt, rs < imm ? 1 : 0);
      return true;
    case K::andi:
      set(d.rt, rs & uimm);
      return true;
    case K::ori:
      set(d.rt, rs | uimm);
      return true;
    case K::xori:
      set(d.rt, rs ^ uimm);
      return true;
    case K::lui:
      set(d.rt, uimm << 16);
      return true;

    // Register arithmetic and logic.
    case K::add: {
      // Adds in 64 bits and checks that the sum survives truncation to 32. 0x7FFFFFFF plus 1 is
      // 2147483648, which truncates to -2147483648, so it is reported.
      const i64 sum = static_cast<i64>(static_cast<i32>(rs)) + static_cast<i32>(rt);
      if (sum != static_cast<i32>(sum)) return report_overflow(runtime, c, pc, d.word);
      set(d.rd, static_cast<u32>(sum));
      return true;
    }
    case K::sub: {
      const i64 difference = static_cast<i64>(static_cast<i32>(rs)) - static_cast<i32>(rt);
      if (difference != static_cast<i32>(difference)) return report_overflow(runtime, c, pc, d.word);
      set(d.rd, static_cast<u32>(difference));
      return true;
    }
    case K::addu:
      set(d.rd, rs + rt);
      return true;
    case K::subu:
      set(d.rd, rs - rt);
      return true;
    case K::and_:
      set(d.rd, rs & rt);
      return true;
    case K::or_:
      set(d.rd, rs | rt);
      return true;
    case K::xor_:
      set(d.rd, rs ^ rt);
      return true;
    case K::nor:
      set(d.rd, ~(rs | rt));
      return true;
    case K::slt:
      set(d.rd, static_cast<i32>(rs) < static_cast<i32>(rt) ? 1 : 0);
      return true;
    case K::sltu:
      set(d.rd, rs < rt ? 1 : 0);
      return true;
    case K::max:
      set(d.rd, static_cast<i32>(rs) > static_cast<i32>(rt) ? rs : rt);
      return true;
    case K::min:
      set(d.rd, static_cast<i32>(rs) < static_cast<i32>(rt) ? rs : rt);
      return true;
    // When the condition fails rd is left alone, not cleared; movn does the same.
    case K::movz:
      if (rt == 0) set(d.rd, rs);
      return true;
    case K::movn:
      if (rt != 0) set(d.rd, rs);
      return true;

    // Shifts and bit operations.
    case K::sll:
      set(d.rd, rt << d.sa);
      return true;
    case K::srl:
      set(d.rd, rt >> d.sa);
      return true;
    case K::sra:
      set(d.rd, static_cast<u32>(static_cast<i32>(rt) >> d.sa));
      return true;
    case K::rotr:
      set(d.rd, rotate_right(rt, d.sa));
      return true;
    // Only the low five bits of rs count, so a shift of 33 acts as 1. Without the mask a C++ shift
    // by 32 or more would be undefined.
    case K::sllv:
      set(d.rd, rt << (rs & 31));
      return true;
    case K::srlv:
      set(d.rd, rt >> (rs & 31));
      return true;
    case K::srav:
      set(d.rd, static_cast<u32>(static_cast<i32>(rt) >> (rs & 31)));
      return true;
    case K::rotrv:
      set(d.rd, rotate_right(rt, rs));
      return true;
    // A zero operand gives 32, which std::countl_zero defines.
    case K::clz:
      set(d.rd, static_cast<u32>(std::countl_zero(rs)));
      return true;
    case K::clo:
      set(d.rd, static_cast<u32>(std::countl_one(rs)));
      return true;
    // Here rd holds the field width minus one and sa its lowest bit. With rs 0x12345678, sa 8 and
    // rd 7, the shift gives 0x00123456 and the mask leaves 0x56.
    case K::ext:
      set(d.rt, (rs >> d.sa) & low_mask(d.rd + 1));
      return true;
    case K::ins: {
      const u32 msb = d.rd;
      const u32 lsb = d.sa;
      // An msb below lsb gets an empty mask and leaves rt unchanged. Otherwise the unsigned
      // subtraction would wrap: msb 3 and lsb 8 would yield a huge width and a full mask. The
      // normal case of msb 15 and lsb 8 replaces bits 8 to 15.
      const u32 m = msb >= lsb ? low_mask(msb - lsb + 1) : 0;
      set(d.rt, (rt & ~(m << lsb)) | ((rs & m) << lsb));
      return true;
    }
    case K::seb:
      set(d.rd, static_cast<u32>(static_cast<i32>(static_cast<i8>(rt))));
      return true;
    case K::seh:
      set(d.rd, static_cast<u32>(static_cast<i32>(static_cast<i16>(rt))));
      return true;
    case K::bitrev:
      set(d.rd, reverse_bits(rt));
      return true;
    // Swaps the bytes inside each halfword, so 0x11223344 becomes 0x22114433, while wsbw reverses
    // all four to 0x44332211.
    case K::wsbh:
      set(d.rd, ((rt & 0x00FF00FFu) << 8) | ((rt >> 8) & 0x00FF00FFu));
      return true;
    case K::wsbw:
      set(d.rd, __builtin_bswap32(rt));
      return true;
    case K::sync:
      fence();
      return true;

    // HI and LO.
    case K::mfhi:
      set(d.rd, c.hi);
      return true;
    case K::mflo:
      set(d.rd, c.lo);
      return true;
    case K::mthi:
      c.hi = rs;
      return true;
    case K::mtlo:
      c.lo = rs;
      return true;
    case K::mult:
      set_hilo(c, mult_product(rs, rt));
      return true;
    case K::multu:
      set_hilo(c, multu_product(rs, rt));
      return true;
    // The accumulation wraps modulo 2 to the 64th in unsigned arithmetic, which gives the right
    // bits for signed products too.
    case K::madd:
      set_hilo(c, hilo(c) + mult_product(rs, rt));
      return true;
    case K::maddu:
      set_hilo(c, hilo(c) + multu_product(rs, rt));
      return true;
    case K::msub:
      set_hilo(c, hilo(c) - mult_product(rs, rt));
      return true;
    case K::msubu:
      set_hilo(c, hilo(c) - multu_product(rs, rt));
      return true;
    case K::div: {
      const i32 n = static_cast<i32>(rs);
      const i32 m = static_cast<i32>(rt);
      // Division by zero and the most negative value divided by -1 are undefined in C++ and can
      // trap on the host, so both get fixed results. Dividing -7 by 0 leaves lo 1 and hi
      // 0xFFFFFFF9.
      if (m == 0) {
        c.lo = n < 0 ? 1u : 0xFFFFFFFFu;
        c.hi = rs;
      } else if (rs == 0x80000000u && m == -1) {
        c.lo = 0x80000000u;
        c.hi = 0;
      } else {
        // C++ truncates toward zero and the remainder takes the dividend's sign: -7 by 2 gives lo
        // -3 and hi -1.
        c.lo = static_cast<u32>(n / m);
        c.hi = static_cast<u32>(n % m);
      }
      return true;
    }
    case K::divu:
      if (rt == 0) {
        c.lo = 0xFFFFFFFFu;
        c.hi = rs;
      } else {
        c.lo = rs / rt;
        c.hi = rs % rt;
      }
      return true;

    // Loads and stores.
    case K::lb: {
      // The read comes before set, so a load into register 0 still touches memory and only its
      // result is dropped. The other integer loads follow the same order.
      const u32 v = static_cast<u32>(static_cast<i32>(static_cast<i8>(memory_op_read8(memory, rs + imm))));
      set(d.rt, v);
      return true;
    }
    case K::lbu: {
      const u32 v = memory_op_read8(memory, rs + imm);
      set(d.rt, v);
      return true;
    }
    case K::lh: {
      const u32 v = static_cast<u32>(static_cast<i32>(static_cast<i16>(memory_op_read16(memory, rs + imm))));
      set(d.rt, v);
      return true;
    }
    case K::lhu: {
      const u32 v = memory_op_read16(memory, rs + imm);
      set(d.rt, v);
      return true;
    }
    case K::lw: {
      const u32 v = memory_op_read32(memory, rs + imm);
      set(d.rt, v);
      return true;
    }
    case K::lwl: {
      // The old rt goes in because an unaligned load replaces only some of its bytes; a pair of
      // lwl and lwr builds the full word.
      const u32 v = memory->read_unaligned_left(rs + imm, rt);
      set(d.rt, v);
      return true;
    }
    case K::lwr: {
      const u32 v = memory->read_unaligned_right(rs + imm, rt);
      set(d.rt, v);
      return true;
    }
    case K::sb:
      interpreter_store8(memory, rs + imm, static_cast<u8>(rt));
      return true;
    case K::sh:
      interpreter_store16(memory, rs + imm, static_cast<u16>(rt));
      return true;
    case K::sw:
      interpreter_store32(memory, rs + imm, rt);
      return true;
    case K::swl:
      memory->store_unaligned_left(rs + imm, rt);
      return true;
    case K::swr:
      memory->store_unaligned_right(rs + imm, rt);
      return true;
    case K::lwc1:
      // Written directly, since FPU register 0 is an ordinary register and not fixed at zero.
      c.fpr[d.rt] = memory_op_read32(memory, rs + imm);
      return true;
    case K::swc1:
      interpreter_store32(memory, rs + imm, c.fpr[d.rt]);
      return true;
    case K::cache:
      // Only operations whose low two operation bits, 16 and 17 of the word, are 0 drop code; the
      // others do nothing here.
      if (((d.word >> 16) & 3) == 0) invalidate_icache_line(runtime, rs + imm);
      return true;

    // FPU transfers.
    case K::mfc1:
      set(d.rt, c.fpr[d.rd]);
      return true;
    case K::mtc1:
      c.fpr[d.rd] = rt;
      return true;
    case K::cfc1:
      if (d.rd != 31) return report_unsupported(runtime, c, pc, d.word, "unsupported CFC1 control register");
      set(d.rt, c.fcr31);
      return true;
    case K::ctc1:
      if (d.rd != 31) return report_unsupported(runtime, c, pc, d.word, "unsupported CTC1 control register");
      c.fcr31 = rt & kFcr31WritableMask;
      return true;

    // FPU arithmetic: ft = rt, fs = rd, fd = sa.
    case K::add_s:
      c.fpr[d.sa] = bits_from_float(float_from_bits(c.fpr[d.rd]) + float_from_bits(c.fpr[d.rt]));
      return true;
    case K::sub_s:
      c.fpr[d.sa] = bits_from_float(float_from_bits(c.fpr[d.rd]) - float_from_bits(c.fpr[d.rt]));
      return true;
    case K::mul_s: {
      const float a = float_from_bits(c.fpr[d.rd]);
      const float b = float_from_bits(c.fpr[d.rt]);
      // Infinity times zero gets a fixed NaN pattern, because the host's own may differ: x86
      // produces one with the sign bit set. The compare with 0.0f also accepts negative zero.
      if ((std::isinf(a) && b == 0.0f) || (a == 0.0f && std::isinf(b))) {
        c.fpr[d.sa] = kFpuDefaultNan;
      } else {
        c.fpr[d.sa] = bits_from_float(a * b);
      }
      return true;
    }
    case K::div_s:
      c.fpr[d.sa] = bits_from_float(float_from_bits(c.fpr[d.rd]) / float_from_bits(c.fpr[d.rt]));
      return true;
    case K::sqrt_s:
      c.fpr[d.sa] = bits_from_float(std::sqrt(float_from_bits(c.fpr[d.rd])));
      return true;
    case K::abs_s:
      // Works on the raw bits, so a NaN keeps its payload; neg_s flips the sign bit in the same
      // way.
      c.fpr[d.sa] = c.fpr[d.rd] & 0x7FFFFFFFu;
      return true;
    case K::mov_s:
      c.fpr[d.sa] = c.fpr[d.rd];
      return true;
    case K::neg_s:
      c.fpr[d.sa] = c.fpr[d.rd] ^ 0x80000000u;
      return true;
    case K::round_w_s:
      c.fpr[d.sa] = float_round_half_up(float_from_bits(c.fpr[d.rd]));
      return true;
    case K::trunc_w_s:
      c.fpr[d.sa] = float_to_int_saturated(float_from_bits(c.fpr[d.rd]), 1);
      return true;
    case K::ceil_w_s:
      c.fpr[d.sa] = float_to_int_saturated(float_from_bits(c.fpr[d.rd]), 2);
      return true;
    case K::floor_w_s:
      c.fpr[d.sa] = float_to_int_saturated(float_from_bits(c.fpr[d.rd]), 3);
      return true;
    case K::cvt_w_s:
      // The low two bits of fcr31 choose the rounding, in the same numbering that trunc, ceil and
      // floor pass as 1, 2 and 3.
      c.fpr[d.sa] = float_to_int_saturated(float_from_bits(c.fpr[d.rd]), c.fcr31 & 3);
      return true;
    case K::cvt_s_w:
      // Integers beyond 24 significant bits may not fit a float exactly and are rounded.
      c.fpr[d.sa] = bits_from_float(static_cast<float>(static_cast<i32>(c.fpr[d.rd])));
      return true;
    case K::c_cond_s:
      if (fpu_condition_holds(d.word & 15, float_from_bits(c.fpr[d.rd]), float_from_bits(c.fpr[d.rt]))) {
        c.fcr31 |= kFcr31ConditionBit;
      } else {
        c.fcr31 &= ~kFcr31ConditionBit;
      }
      return true;

    // The VFPU and the extra instructions.
    case K::sv_s:
    case K::sv_q: {
      const u32 address = rs + signed_immediate(d.word & 0xFFFC);  // read before the store runs
      const bool carry_on = execute_vfpu(runtime, c, d.kind, d.word, pc);
      // Reports 16 bytes for both forms, enough for the four words of the quad store and more than
      // the single one needs.
      memory->note_write(address, 16);
      return carry_on;
    }
    case K::extra: {
      // SC and the unaligned quad stores write near rs + imm.
      const u32 address = rs + signed_immediate(d.word);
      execute_extra_instruction(runtime, c, pc, d.word);
      // The window runs from 16 bytes below the address to 15 above: for 0x1000 it covers 0xFF0 to
      // 0x100F. That takes in an unaligned quad store on either side.
      if ((d.word >> 26) == 56 || (d.word >> 26) == 61) memory->note_write(address - 16, 32);
      return true;
    }

    // The rest of the VFPU; then SYSCALL, BREAK, unknown words and unknown
    // VFPU forms, and any control transfer, which the run loop never hands over.
    default:
      if (is_vfpu_operation(d.kind)) return execute_vfpu(runtime, c, d.kind, d.word, pc);
      return report_not_interpreted(runtime, c, d.word, pc);
  }
}

// Evaluates a branch or jump before its delay slot runs: writes the link
// register and sets next. Returns false when the slot is to be skipped (a
// likely branch not taken).
[[gnu::always_inline]] inline bool evaluate_branch(AllegrexContext& c, const DecodedInstruction& d, u32 pc, u32& next) {
  const u32 rs = c.gpr[d.rs];
  const u32 rt = c.gpr[d.rt];
  const i32 s = static_cast<i32>(rs);
  bool taken = false;
  bool likely = false;
  switch (d.kind) {
    case K::beq:
      taken = rs == rt;
      break;
    case K::bne:
      taken = rs != rt;
      break;
    case K::blez:
      taken = s <= 0;
      break;
    case K::bgtz:
      taken = s > 0;
      break;
    case K::beql:
      taken = rs == rt, likely = true;
      break;
    case K::bnel:
      taken = rs != rt, likely = true;
      break;
    case K::blezl:
      taken = s <= 0, likely = true;
      break;
    case K::bgtzl:
      taken = s > 0, likely = true;
      break;
    case K::bltz:
      taken = s < 0;
      break;
    case K::bgez:
      taken = s >= 0;
      break;
    case K::bltzl:
      taken = s < 0, likely = true;
      break;
    case K::bgezl:
      taken = s >= 0, likely = true;
      break;
    case K::bltzal:
      taken = s < 0, c.gpr[reg::ra] = pc + 8;
      break;
    case K::bgezal:
      taken = s >= 0, c.gpr[reg::ra] = pc + 8;
      break;
    case K::bltzall:
      taken = s < 0, likely = true, c.gpr[reg::ra] = pc + 8;
      break;
    case K::bgezall:
      taken = s >= 0, likely = true, c.gpr[reg::ra] = pc + 8;
      break;
    case K::bc1f:
      taken = (c.fcr31 & kFcr31ConditionBit) == 0;
      break;
    case K::bc1t:
      taken = (c.fcr31 & kFcr31ConditionBit) != 0;
      break;
    case K::bc1fl:
      taken = (c.fcr31 & kFcr31ConditionBit) == 0, likely = true;
      break;
    case K::bc1tl:
      taken = (c.fcr31 & kFcr31ConditionBit) != 0, likely = true;
      break;
    case K::bvf:
      // Bits 18 to 20 of the word pick which condition bit of vfpu_ctrl[3] is tested.
      taken = ((c.vfpu_ctrl[3] >> ((d.word >> 18) & 7)) & 1) == 0;
      break;
    case K::bvt:
      taken = ((c.vfpu_ctrl[3] >> ((d.word >> 18) & 7)) & 1) != 0;
      break;
    case K::bvfl:
      taken = ((c.vfpu_ctrl[3] >> ((d.word >> 18) & 7)) & 1) == 0, likely = true;
      break;
    case K::bvtl:
      taken = ((c.vfpu_ctrl[3] >> ((d.word >> 18) & 7)) & 1) != 0, likely = true;
      break;
    case K::j:
      // The target replaces the low 28 bits and the top four come from the slot's address. From pc
      // 0x08900000, a target field of 0x02201000 shifts to 0x08804000.
      next = ((pc + 4) & 0xF0000000u) | (d.target << 2);
      return true;
    case K::jal:
      c.gpr[reg::ra] = pc + 8;
      next = ((pc + 4) & 0xF0000000u) | (d.target << 2);
      return true;
    case K::jr:
      next = rs;
      return true;
    case K::jalr:
      c.gpr[d.rd != 0 ? d.rd : reg::ra] = pc + 8;
      next = rs;
      return true;
    default:
      break;
  }
  // The offset counts words from the delay slot: at pc 0x1000 an immediate of 0xFFFF gives 0x1004
  // - 4, a branch to itself. Not taken, next lies past the slot, which is also right when the slot
  // is skipped.
  next = taken ? pc + 4 + (signed_immediate(d.imm) << 2) : pc + 8;
  return taken || !likely;
}

// A memo of the decoder's kind for recently seen instruction words. The kind
// is a pure function of the word, so an entry is valid for as long as its word
// matches: code that changes needs no invalidation. The other fields are plain
// bit slices of the word; the mnemonic is looked up again only for messages.
struct DecodeCacheEntry {
  u32 word;
  InstructionKind kind;
};

// Gives 4096 entries; decode_cached shifts by 32 minus this value, so table size and index range
// change together.
constexpr u32 kDecodeCacheBits = 12;

struct DecodeCache {
  DecodeCacheEntry entries[1u << kDecodeCacheBits];
  constexpr DecodeCache() : entries{} {
    // Each entry has to be a true pair from the start, because a lookup trusts any entry whose
    // word matches. An unused entry therefore holds word 0 with its real kind.
    for (DecodeCacheEntry& entry : entries) entry = {0, K::nop};  // word 0 is "nop"
  }
};

constinit DecodeCache g_decode_cache;

[[gnu::always_inline]] inline DecodedInstruction decode_cached(u32 word) {
  // The multiplication wraps in 32 bits and its top 12 bits form the index, so it can't leave the
  // table. Two words with the same index evict each other, which costs a new decode but never a
  // wrong kind.
  DecodeCacheEntry& entry = g_decode_cache.entries[(word * 0x9E3779B1u) >> (32 - kDecodeCacheBits)];
  DecodedInstruction d;
  if (entry.word == word) [[likely]] {
    d.kind = entry.kind;
    d.word = word;
    d.rs = (word >> 21) & 31;
    d.rt = (word >> 16) & 31;
    d.rd = (word >> 11) & 31;
    d.sa = (word >> 6) & 31;
    d.imm = word;
    d.target = word & 0x03FFFFFF;
    return d;
  }
  d = decode_instruction(word);
  entry = {word, d.kind};
  return d;
}

// Used after execute returned false: without a stop, the caller gets control back instead of an
// error.
inline int stopped_or_handed_back(const Runtime& runtime) {
  return runtime.stopped() ? kInterpretStopped : kInterpretHandBack;
}

}  // namespace

// Clears any request made for the previous hook, so the new one isn't run for it.
void set_icache_settle_hook(ICacheSettleHook hook) {
  g_icache_settle_hook = hook;
  detail::icache_settle_requested = false;
}

// With no hook set this leaves the flag false, as there would be nothing to run.
void request_icache_settle() { detail::icache_settle_requested = g_icache_settle_hook != nullptr; }

void detail::run_icache_settle(Runtime& runtime) {
  // Cleared before the call, so a request made inside the hook stays pending for the next settle.
  icache_settle_requested = false;
  if (g_icache_settle_hook != nullptr) g_icache_settle_hook(&runtime);
}

void set_icache_hook(ICacheHook hook) { g_icache_hook = hook; }
ICacheHook icache_hook() { return g_icache_hook; }

void invalidate_icache_line(Runtime& runtime, u32 address) {
  // Rounds down to a 64-byte line: 0x08804074 drops 0x08804040 to 0x0880407F. The hook afterwards
  // receives the address as given, not rounded.
  runtime.memory().invalidate_code(address & ~63u, 64);
  if (g_icache_hook != nullptr) g_icache_hook(&runtime, address);
}

// Rounds in double, which holds every float exactly, then saturates. For -2.5, modes 0, 1 and 2
// give -2 and mode 3 gives -3; for 2.5, mode 2 gives 3 and the others 2.
u32 float_to_int_saturated(float value, u32 mode) {
  u32 result = 0;
  if (special_conversion(value, &result)) return result;
  const double x = value;
  double rounded;
  switch (mode & 3) {
    case 0:
      rounded = round_ties_even(x);
      break;
    case 1:
      rounded = std::trunc(x);
      break;
    case 2:
      rounded = std::ceil(x);
      break;
    default:
      rounded = std::floor(x);
      break;
  }
  return saturate_rounded(rounded);
}

u32 float_round_half_up(float value) {
  u32 result = 0;
  if (special_conversion(value, &result)) return result;
  // Adding in double avoids an early rounding: the float just below 0.5 plus 0.5 would become 1.0
  // in float arithmetic, but stays below 1 here and gives 0. Ties go upward, so 2.5 gives 3 and
  // -2.5 gives -2.
  return saturate_rounded(std::floor(static_cast<double>(value) + 0.5));
}

bool execute_instruction(Runtime& runtime, AllegrexContext& context, const DecodedInstruction& instruction, u32 pc) {
  return execute(runtime, context, instruction, pc);
}

// count_io is both input and output: the budget applies to the running total, not only to the
// instructions added here. The current pc lives in a local and is copied to the context before
// each instruction and on the exits.
int step_instructions(Runtime& runtime, AllegrexContext& context, u32 pc, u64 budget, u64& count_io, bool watching) {
  GuestMemory& memory = runtime.memory();
  u64 count = count_io;
  int result;
  for (;;) {
    // The check is skipped while count is 0, so a run that starts at an address with compiled code
    // still makes progress. It comes before the budget test, so hand-back wins when both apply.
    if (count > 0 && has_code(runtime, pc)) {
      context.pc = pc;
      result = kInterpretHandBack;
      break;
    }
    if (count >= budget) {
      context.pc = pc;
      result = kInterpretBudget;
      break;
    }
    // Published before anything can stop or report, so the context names the instruction being
    // run.
    context.pc = pc;
    if (!word_mapped(memory, pc)) [[unlikely]] {
      runtime.stop("Interpreter reached unmapped guest address " + hex_u32(pc));
      result = kInterpretStopped;
      break;
    }
    set_last_dispatch_pc(pc);
    if (watching && is_watched(pc)) [[unlikely]] {
      print_watch_report(runtime, context, pc);
    }
    const DecodedInstruction d = decode_cached(memory_op_read32(&memory, pc));
    ++count;

    if (!is_control_transfer(d.kind)) {
      if (!execute(runtime, context, d, pc)) [[unlikely]] {
        result = stopped_or_handed_back(runtime);
        break;
      }
      pc += 4;
      continue;
    }

    // A branch or jump and its delay slot.
    const u32 slot = pc + 4;
    // The slot is checked before the branch is evaluated, so an unmapped slot ends the run even
    // under a likely branch that would have skipped it.
    if (!word_mapped(memory, slot)) [[unlikely]] {
      context.pc = slot;
      runtime.stop("Interpreter reached unmapped delay slot at " + hex_u32(slot));
      result = kInterpretStopped;
      break;
    }
    const DecodedInstruction slot_instruction = decode_cached(memory_op_read32(&memory, slot));
    // Also ahead of evaluate_branch, so the link register is still unchanged when this is
    // reported.
    if (is_delay_slot_forbidden(slot_instruction.kind)) [[unlikely]] {
      report_unsupported(runtime, context, slot, slot_instruction.word, "control flow in delay slot");
      result = stopped_or_handed_back(runtime);
      break;
    }
    u32 next = 0;
    if (!evaluate_branch(context, d, pc, next)) {
      pc = next;  // a likely branch not taken skips its slot
      continue;
    }
    // The slot counts only when it runs. A pair is never split by the budget, so the total can
    // pass it by one: with budget 10 and count 9, a branch and its slot end at 11.
    ++count;
    context.pc = slot;
    if (!execute(runtime, context, slot_instruction, slot)) [[unlikely]] {
      // The computed next is dropped here, although a linking branch has already written its
      // register.
      result = stopped_or_handed_back(runtime);
      break;
    }
    pc = next;
  }
  // Each exit leaves the loop by break, so the total is stored on all of them.
  count_io = count;
  return result;
}

int interpret(Runtime& runtime, AllegrexContext& context, u64 limit) {
  read_interpreter_options();
  const InterpreterOptions& options = interpreter_options();
  // A limit of 0 means the configured budget, not zero instructions.
  const u64 budget = limit != 0 ? limit : options.budget;
  const bool watching = !options.watch.empty();
  GuestMemory& memory = runtime.memory();

  const u32 pc = context.pc;
  // A bad starting address is only returned as a code; one reached later in the stepper stops the
  // runtime with a message.
  if (!word_mapped(memory, pc)) return kInterpretUnmapped;
  record_interpreter_entry(pc);
  context.gpr[0] = 0;  // r0 reads as 0 whatever the block held

  // The address watch and the write watch publish every instruction's pc:
  // they run on the stepper.
  u64 count = 0;
  const int result = options.blocks && !watching && !memory.watch_flag()
                         ? run_blocks(runtime, context, pc, budget, count)
                         : step_instructions(runtime, context, pc, budget, count, watching);
  // The whole count is booked under the entry pc, whatever addresses the run went through.
  account_interpreted(count, pc);
  return result;
}

}  // namespace tandril
