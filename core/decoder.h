#pragma once

// The Allegrex instruction decoder: one 32-bit word in, the operation the
// interpreter executes, the word's fixed fields and the mnemonic out.

#include <string_view>

#include "core/context.h"

namespace tandril {

// One value per operation the interpreter distinguishes. Mnemonics that the
// interpreter treats alike share a value (addi/addiu, the VFPU groups).
enum class InstructionKind : u8 {
  unknown,       // not an instruction we know ("unknown", "special?", "cop1?", ...)
  unknown_vfpu,  // an unrecognised VFPU form ("cop2/vfpu", "vfpu0", ...)
  nop,           // the word 0
  extra,         // one of the 23 extra instructions (classify_extra_instruction)

  // Control transfers: every instruction that owns a delay slot. Kept together
  // (and followed by syscall) so that the delay-slot tests are range checks.
  j,
  jal,
  jr,
  jalr,
  beq,
  bne,
  blez,
  bgtz,
  beql,
  bnel,
  blezl,
  bgtzl,
  bltz,
  bgez,
  bltzl,
  bgezl,
  bltzal,
  bgezal,
  bltzall,
  bgezall,
  bc1f,
  bc1t,
  bc1fl,
  bc1tl,
  bvf,
  bvt,
  bvfl,
  bvtl,
  syscall,  // not a control transfer, but never allowed in a delay slot

  // Main opcode space.
  addiu,  // addi and addiu: neither traps
  slti,
  sltiu,
  andi,
  ori,
  xori,
  lui,
  lb,
  lh,
  lwl,
  lw,
  lbu,
  lhu,
  lwr,
  sb,
  sh,
  swl,
  sw,
  swr,
  cache,
  lwc1,
  swc1,
  lv_s,
  lv_q,
  sv_s,
  sv_q,
  vflush,  // every opcode-63 word (vnop, vsync, vflush)

  // SPECIAL.
  sll,
  srl,
  rotr,
  sra,
  sllv,
  srlv,
  rotrv,
  srav,
  movz,
  movn,
  break_,
  sync,
  mfhi,
  mthi,
  mflo,
  mtlo,
  clz,
  clo,
  mult,
  multu,
  div,
  divu,
  madd,
  maddu,
  add,
  addu,
  sub,
  subu,
  and_,
  or_,
  xor_,
  nor,
  slt,
  sltu,
  max,
  min,
  msub,
  msubu,

  // REGIMM.

  // COP1.
  mfc1,
  cfc1,
  mtc1,
  ctc1,
  add_s,
  sub_s,
  mul_s,
  div_s,
  sqrt_s,
  abs_s,
  mov_s,
  neg_s,
  round_w_s,
  trunc_w_s,
  ceil_w_s,
  floor_w_s,
  cvt_w_s,
  c_cond_s,  // the condition is bits 0-3 of the word
  cvt_s_w,

  // COP2 (VFPU transfers and branches).
  mfv,
  mtv,

  // SPECIAL3.
  ext,
  ins,
  wsbh,
  wsbw,
  seb,
  seh,
  bitrev,

  // VFPU arithmetic.
  vadd,
  vsub,
  vmul_vdiv,  // vmul and vdiv
  vdot,
  vscl,
  vhdp,
  vcrs_t,
  vcmp,
  vmin_vmax,
  vscmp_vsge_vslt,
  vpfx,  // vpfxs, vpfxt, vpfxd
  viim_s,
  vfim_s,
  vunary,  // the single-operand group (vmov ... vrexp2)
  vidt,
  vzero_vone,
  vrnd,  // vrndi, vrndf1, vrndf2
  vf2h,
  vh2f,
  vc2i,   // vuc2i, vc2i, vus2i, vs2i
  vi2uc,  // vi2uc, vi2s
  vbfy1,
  vocp,
  vsocp,
  vfad_vavg,
  vsgn,
  vt5650,
  vcst,
  vf2i,  // vf2in, vf2iz, vf2iu, vf2id
  vi2f,
  vcmov,  // vcmovt, vcmovf
  vmmul,
  vtfm,
  vmscl,
  vcrsp_vqmul,
  vmmov,
  vmidt,
  vmzero_vmone,
  vrot,

  count_  // number of kinds; not a kind
};

// The kinds the VFPU unit carries out by itself: its transfers, its loads,
// vflush and every arithmetic kind (its stores also tell guest memory, so the
// interpreters treat them apart).
constexpr bool is_vfpu_operation(InstructionKind kind) {
  return (kind >= InstructionKind::vadd && kind <= InstructionKind::vrot) || kind == InstructionKind::mfv ||
         kind == InstructionKind::mtv || kind == InstructionKind::lv_s || kind == InstructionKind::lv_q ||
         kind == InstructionKind::vflush;
}

// One decoded word. Every field is filled whatever the kind.
struct DecodedInstruction {
  InstructionKind kind = InstructionKind::unknown;
  u32 word = 0;
  u32 rs = 0;                 // bits 21-25
  u32 rt = 0;                 // bits 16-20
  u32 rd = 0;                 // bits 11-15
  u32 sa = 0;                 // bits 6-10
  u32 imm = 0;                // the word; users take its low 16 bits
  u32 target = 0;             // bits 0-25
  std::string_view mnemonic;  // static text, for messages only
};

// Decodes one word; never fails (unrecognised words give kind unknown or
// unknown_vfpu).
DecodedInstruction decode_instruction(u32 word);

// True for the instructions that own a delay slot: every branch and jump.
inline bool is_control_transfer(InstructionKind kind) {
  return kind >= InstructionKind::j && kind <= InstructionKind::bvtl;
}
inline bool is_control_transfer(const DecodedInstruction& instruction) { return is_control_transfer(instruction.kind); }

// The control transfers plus SYSCALL: what may not sit in a delay slot.
inline bool is_delay_slot_forbidden(InstructionKind kind) {
  return kind >= InstructionKind::j && kind <= InstructionKind::syscall;
}
inline bool is_delay_slot_forbidden(const DecodedInstruction& instruction) {
  return is_delay_slot_forbidden(instruction.kind);
}

// The extra-instruction kind 1 to 23 of a word, or 0 when the word is not one.
u32 classify_extra_instruction(u32 word);

// The mnemonic of an extra kind; empty for 0 and for numbers above 23.
std::string_view extra_instruction_name(u32 extra_kind);

// Sign-extends the low 16 bits of a decoded immediate.
inline u32 signed_immediate(u32 imm) { return static_cast<u32>(static_cast<i32>(static_cast<i16>(imm & 0xFFFFu))); }

}  // namespace tandril
