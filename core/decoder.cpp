/*
 * Turns one 32-bit guest instruction word into a DecodedInstruction: a kind, a mnemonic and the
 * raw operand fields. decode_instruction tests first for the all-zero word, then for the extra
 * instructions, and only then walks main_opcode, which switches on the top six bits and hands
 * shared opcodes to one helper per group. The helpers rely on that order, since encodings claimed
 * by classify_extra_instruction have no case of their own and would come out as unknown. Nothing
 * here keeps state or touches guest memory, so the result depends on the word alone.
 */
#include "core/decoder.h"

#include "core/vfpu.h"

namespace tandril {

namespace {

using K = InstructionKind;

// Indexed by the value classify_extra_instruction returns, so the order here and the numbers there
// must change together. Slot 0 means "not an extra instruction" and stays empty.
constexpr std::string_view kExtraNames[24] = {"",      "ll",    "sc",    "lvl.q", "lvr.q", "svl.q", "svr.q",  "vsbn",
                                              "vdet",  "vwbn",  "vrnds", "vsbz",  "vlgb",  "vi2c",  "vi2us",  "vsrt1",
                                              "vsrt2", "vsrt3", "vsrt4", "vbfy2", "vmfvc", "vmtvc", "vt4444", "vt5551"};

// What a group helper returns. The mnemonic views string literals, so it outlives the call. It can
// be finer than the kind: several mnemonics may share one kind, and code that switches on the kind
// must then look at the word or the mnemonic to tell them apart.
struct Entry {
  K kind;
  std::string_view mnemonic;
};

// Opcode 0 is selected by the low six bits. The all-zero word would land on sll here, but
// decode_instruction has already returned nop for it.
Entry special(u32 word) {
  const u32 function = word & 0x3F;
  const u32 rs = (word >> 21) & 31;
  const u32 sa = (word >> 6) & 31;
  switch (function) {
    case 0:
      return {K::sll, "sll"};
    case 2:
      // The rotate shares its function code with the shift and differs only in the otherwise
      // unused rs field: 0x00021042 is srl v0, v0, 1, and 0x00221042, with rs = 1, is rotr. Any
      // other rs value is taken as srl.
      return rs == 1 ? Entry{K::rotr, "rotr"} : Entry{K::srl, "srl"};
    case 3:
      return {K::sra, "sra"};
    case 4:
      return {K::sllv, "sllv"};
    case 6:
      // Here the amount comes from a register, so rs is in use and the sa field marks the rotate
      // instead.
      return sa == 1 ? Entry{K::rotrv, "rotrv"} : Entry{K::srlv, "srlv"};
    case 7:
      return {K::srav, "srav"};
    case 8:
      return {K::jr, "jr"};
    case 9:
      return {K::jalr, "jalr"};
    case 10:
      return {K::movz, "movz"};
    case 11:
      return {K::movn, "movn"};
    case 12:
      return {K::syscall, "syscall"};
    case 13:
      return {K::break_, "break"};
    case 15:
      return {K::sync, "sync"};
    case 16:
      return {K::mfhi, "mfhi"};
    case 17:
      return {K::mthi, "mthi"};
    case 18:
      return {K::mflo, "mflo"};
    case 19:
      return {K::mtlo, "mtlo"};
    case 22:
      return {K::clz, "clz"};
    case 23:
      return {K::clo, "clo"};
    case 24:
      return {K::mult, "mult"};
    case 25:
      return {K::multu, "multu"};
    case 26:
      return {K::div, "div"};
    case 27:
      return {K::divu, "divu"};
    case 28:
      return {K::madd, "madd"};
    case 29:
      return {K::maddu, "maddu"};
    case 32:
      return {K::add, "add"};
    case 33:
      return {K::addu, "addu"};
    case 34:
      return {K::sub, "sub"};
    case 35:
      return {K::subu, "subu"};
    case 36:
      return {K::and_, "and"};
    case 37:
      return {K::or_, "or"};
    case 38:
      return {K::xor_, "xor"};
    case 39:
      return {K::nor, "nor"};
    case 42:
      return {K::slt, "slt"};
    case 43:
      return {K::sltu, "sltu"};
    case 44:
      return {K::max, "max"};
    case 45:
      return {K::min, "min"};
    case 46:
      return {K::msub, "msub"};
    case 47:
      return {K::msubu, "msubu"};
    default:
      return {K::unknown, "special?"};
  }
}

// Opcode 1 keeps its selector where other formats hold rt, so the rt of these instructions is not
// a register number. In the selector, bit 0 picks bgez over bltz, bit 1 the likely form and bit 4
// the linking form.
Entry regimm(u32 word) {
  switch ((word >> 16) & 31) {
    case 0:
      return {K::bltz, "bltz"};
    case 1:
      return {K::bgez, "bgez"};
    case 2:
      return {K::bltzl, "bltzl"};
    case 3:
      return {K::bgezl, "bgezl"};
    case 16:
      return {K::bltzal, "bltzal"};
    case 17:
      return {K::bgezal, "bgezal"};
    case 18:
      return {K::bltzall, "bltzall"};
    case 19:
      return {K::bgezall, "bgezall"};
    default:
      return {K::unknown, "regimm?"};
  }
}

// FPU arithmetic on single-precision operands, reached from cop1 with format 16.
Entry cop1_single(u32 word) {
  const u32 function = word & 0x3F;
  // Functions 48 to 63 are the sixteen compares. They share one kind and one mnemonic, so the
  // condition has to be read from the low four bits of the word: function 60 is condition 12.
  if (function >= 48) return {K::c_cond_s, "c.cond.s"};
  switch (function) {
    case 0:
      return {K::add_s, "add.s"};
    case 1:
      return {K::sub_s, "sub.s"};
    case 2:
      return {K::mul_s, "mul.s"};
    case 3:
      return {K::div_s, "div.s"};
    case 4:
      return {K::sqrt_s, "sqrt.s"};
    case 5:
      return {K::abs_s, "abs.s"};
    case 6:
      return {K::mov_s, "mov.s"};
    case 7:
      return {K::neg_s, "neg.s"};
    case 12:
      return {K::round_w_s, "round.w.s"};
    case 13:
      return {K::trunc_w_s, "trunc.w.s"};
    case 14:
      return {K::ceil_w_s, "ceil.w.s"};
    case 15:
      return {K::floor_w_s, "floor.w.s"};
    case 36:
      return {K::cvt_w_s, "cvt.w.s"};
    default:
      return {K::unknown, "cop1.s?"};
  }
}

// The field that normally holds rs selects the operation or the operand format here.
Entry cop1(u32 word) {
  switch ((word >> 21) & 31) {
    case 0:
      return {K::mfc1, "mfc1"};
    case 2:
      return {K::cfc1, "cfc1"};
    case 4:
      return {K::mtc1, "mtc1"};
    case 6:
      return {K::ctc1, "ctc1"};
    // Bit 16 selects branch on true and bit 17 the likely form, so the two bits cover all four
    // branches and default stands for value 3. Bits 18 to 20 are not examined.
    case 8:
      switch ((word >> 16) & 3) {
        case 0:
          return {K::bc1f, "bc1f"};
        case 1:
          return {K::bc1t, "bc1t"};
        case 2:
          return {K::bc1fl, "bc1fl"};
        default:
          return {K::bc1tl, "bc1tl"};
      }
    case 16:
      return cop1_single(word);
    // Format 20 marks an integer word operand, for which only the conversion to single is
    // recognised.
    case 20:
      if ((word & 0x3F) == 32) return {K::cvt_s_w, "cvt.s.w"};
      return {K::unknown, "cop1?"};
    default:
      return {K::unknown, "cop1?"};
  }
}

Entry cop2(u32 word) {
  switch ((word >> 21) & 31) {
    case 3:
      return {K::mfv, "mfv"};
    case 7:
      return {K::mtv, "mtv"};
    // Same two-bit scheme as the FPU branches in cop1. Bits 18 to 20 do not affect the kind, so
    // the condition bit they number must be taken from the word.
    case 8:
      switch ((word >> 16) & 3) {
        case 0:
          return {K::bvf, "bvf"};
        case 1:
          return {K::bvt, "bvt"};
        case 2:
          return {K::bvfl, "bvfl"};
        default:
          return {K::bvtl, "bvtl"};
      }
    default:
      return {K::unknown_vfpu, "cop2/vfpu"};
  }
}

// In ext and ins the sa and rd fields carry the position and size. For functions 24 and 32, sa is
// a second selector instead, and both functions share one table.
Entry special3(u32 word) {
  const u32 function = word & 0x3F;
  if (function == 0) return {K::ext, "ext"};
  if (function == 4) return {K::ins, "ins"};
  if (function == 24 || function == 32) {
    switch ((word >> 6) & 31) {
      case 2:
        return {K::wsbh, "wsbh"};
      case 3:
        return {K::wsbw, "wsbw"};
      case 16:
        return {K::seb, "seb"};
      case 20:
        return {K::bitrev, "bitrev"};
      case 24:
        return {K::seh, "seh"};
      default:
        return {K::unknown, "allegrex0?"};
    }
  }
  return {K::unknown, "special3?"};
}

// Bits 23 to 25 select the operation. Value 2 is vsbn, which is caught as an extra instruction
// before this runs.
Entry vfpu0(u32 word) {
  switch ((word >> 23) & 7) {
    case 0:
      return {K::vadd, "vadd"};
    case 1:
      return {K::vsub, "vsub"};
    // Division sits under this opcode and multiplication under opcode 25, yet both give the same
    // kind, so a handler has to tell them apart by the word or the mnemonic.
    case 7:
      return {K::vmul_vdiv, "vdiv"};
    default:
      return {K::unknown_vfpu, "vfpu0"};
  }
}

Entry vfpu1(u32 word) {
  switch ((word >> 23) & 7) {
    case 0:
      return {K::vmul_vdiv, "vmul"};
    case 1:
      return {K::vdot, "vdot"};
    case 2:
      return {K::vscl, "vscl"};
    case 4:
      return {K::vhdp, "vhdp"};
    // The cross product exists only for three-element operands, so any other size is reported as
    // an unknown VFPU operation. Value 6, vdet, never gets here through decode_instruction.
    case 5:
      if (vfpu_size(word) == 3) return {K::vcrs_t, "vcrs.t"};
      return {K::unknown_vfpu, "vfpu1"};
    default:
      return {K::unknown_vfpu, "vfpu1"};
  }
}

Entry vfpu3(u32 word) {
  switch ((word >> 23) & 7) {
    case 0:
      return {K::vcmp, "vcmp"};
    case 2:
      return {K::vmin_vmax, "vmin"};
    case 3:
      return {K::vmin_vmax, "vmax"};
    case 5:
      return {K::vscmp_vsge_vslt, "vscmp"};
    case 6:
      return {K::vscmp_vsge_vslt, "vsge"};
    case 7:
      return {K::vscmp_vsge_vslt, "vslt"};
    default:
      return {K::unknown_vfpu, "vfpu3"};
  }
}

// Bits 24 and 25 alone choose among the three prefix operations, so each takes two values of the
// three-bit selector. Only when both are set does bit 23 matter, splitting viim.s from vfim.s.
Entry vfpu5(u32 word) {
  switch ((word >> 23) & 7) {
    case 0:
    case 1:
      return {K::vpfx, "vpfxs"};
    case 2:
    case 3:
      return {K::vpfx, "vpfxt"};
    case 4:
    case 5:
      return {K::vpfx, "vpfxd"};
    case 6:
      return {K::viim_s, "viim.s"};
    default:
      return {K::vfim_s, "vfim.s"};
  }
}

// Bits 21 to 25 pick a group. In groups 0 to 2 the rt field is a further selector; in groups 3 and
// 16 to 20 it is not examined, which leaves it to the handler as an operand. The gaps in groups 1
// and 2, and groups 24 and up, include encodings that classify_extra_instruction takes first.
Entry vfpu4(u32 word) {
  const u32 group = (word >> 21) & 31;
  const u32 rt = (word >> 16) & 31;
  constexpr Entry unknown{K::unknown_vfpu, "vfpu4"};
  switch (group) {
    case 0:
      switch (rt) {
        case 0:
          return {K::vunary, "vmov"};
        case 1:
          return {K::vunary, "vabs"};
        case 2:
          return {K::vunary, "vneg"};
        case 3:
          return {K::vidt, "vidt"};
        case 4:
          return {K::vunary, "vsat0"};
        case 5:
          return {K::vunary, "vsat1"};
        case 6:
          return {K::vzero_vone, "vzero"};
        case 7:
          return {K::vzero_vone, "vone"};
        case 16:
          return {K::vunary, "vrcp"};
        case 17:
          return {K::vunary, "vrsq"};
        case 18:
          return {K::vunary, "vsin"};
        case 19:
          return {K::vunary, "vcos"};
        case 20:
          return {K::vunary, "vexp2"};
        case 21:
          return {K::vunary, "vlog2"};
        case 22:
          return {K::vunary, "vsqrt"};
        case 23:
          return {K::vunary, "vasin"};
        case 24:
          return {K::vunary, "vnrcp"};
        case 26:
          return {K::vunary, "vnsin"};
        case 28:
          return {K::vunary, "vrexp2"};
        default:
          return unknown;
      }
    case 1:
      switch (rt) {
        case 1:
          return {K::vrnd, "vrndi"};
        case 2:
          return {K::vrnd, "vrndf1"};
        case 3:
          return {K::vrnd, "vrndf2"};
        case 18:
          return {K::vf2h, "vf2h"};
        case 19:
          return {K::vh2f, "vh2f"};
        case 24:
          return {K::vc2i, "vuc2i"};
        case 25:
          return {K::vc2i, "vc2i"};
        case 26:
          return {K::vc2i, "vus2i"};
        case 27:
          return {K::vc2i, "vs2i"};
        // vi2uc and vi2s share a kind, while rt 29 and 30 between them are the extra instructions
        // vi2c and vi2us.
        case 28:
          return {K::vi2uc, "vi2uc"};
        case 31:
          return {K::vi2uc, "vi2s"};
        default:
          return unknown;
      }
    case 2:
      switch (rt) {
        case 2:
          return {K::vbfy1, "vbfy1"};
        case 4:
          return {K::vocp, "vocp"};
        case 5:
          return {K::vsocp, "vsocp"};
        case 6:
          return {K::vfad_vavg, "vfad"};
        case 7:
          return {K::vfad_vavg, "vavg"};
        case 10:
          return {K::vsgn, "vsgn"};
        case 27:
          return {K::vt5650, "vt5650"};
        default:
          return unknown;
      }
    case 3:
      return {K::vcst, "vcst"};
    case 16:
      return {K::vf2i, "vf2in"};
    case 17:
      return {K::vf2i, "vf2iz"};
    case 18:
      return {K::vf2i, "vf2iu"};
    case 19:
      return {K::vf2i, "vf2id"};
    case 20:
      return {K::vi2f, "vi2f"};
    case 21:
      // Bit 19 inverts the condition: rt values 0 to 7 give vcmovt and 8 to 15 give vcmovf. The
      // low three bits of rt are left for the handler.
      return ((word >> 19) & 1) ? Entry{K::vcmov, "vcmovf"} : Entry{K::vcmov, "vcmovt"};
    default:
      return unknown;
  }
}

// Matrix operations and a few vector ones, selected by bits 23 to 25.
Entry vfpu6(u32 word) {
  switch ((word >> 23) & 7) {
    case 0:
      return {K::vmmul, "vmmul"};
    // The three values share one kind and mnemonic, so the selector must be read again from the
    // word to tell the transforms apart.
    case 1:
    case 2:
    case 3:
      return {K::vtfm, "vtfm"};
    case 4:
      return {K::vmscl, "vmscl"};
    // One encoding serves two operations, told apart by operand size: three elements make a cross
    // product, four a quaternion product. Other sizes keep the shared kind under a combined name
    // rather than becoming unknown.
    case 5: {
      const u32 n = vfpu_size(word);
      if (n == 3) return {K::vcrsp_vqmul, "vcrsp"};
      if (n == 4) return {K::vcrsp_vqmul, "vqmul"};
      return {K::vcrsp_vqmul, "vcrsp/vqmul"};
    }
    // Two more levels of selection: bits 21 and 22 give the form, and form 0 then uses bits 16 to
    // 19. Bit 20 is ignored there.
    case 7: {
      const u32 form = (word >> 21) & 3;
      if (form == 0) {
        switch ((word >> 16) & 15) {
          case 0:
            return {K::vmmov, "vmmov"};
          case 3:
            return {K::vmidt, "vmidt"};
          case 6:
            return {K::vmzero_vmone, "vmzero"};
          case 7:
            return {K::vmzero_vmone, "vmone"};
          default:
            return {K::unknown_vfpu, "vfpu-matrix1"};
        }
      }
      if (form == 1) return {K::vrot, "vrot"};
      return {K::unknown_vfpu, "vfpu6"};
    }
    default:
      return {K::unknown_vfpu, "vfpu6"};
  }
}

Entry main_opcode(u32 word) {
  switch (word >> 26) {
    case 0:
      return special(word);
    case 1:
      return regimm(word);
    case 2:
      return {K::j, "j"};
    case 3:
      return {K::jal, "jal"};
    case 4:
      return {K::beq, "beq"};
    case 5:
      return {K::bne, "bne"};
    case 6:
      return {K::blez, "blez"};
    case 7:
      return {K::bgtz, "bgtz"};
    case 8:
      // addi decodes to the kind of addiu, so code that switches on the kind cannot treat an
      // overflow differently; only the mnemonic keeps the distinction. The register forms add and
      // addu do have separate kinds.
      return {K::addiu, "addi"};
    case 9:
      return {K::addiu, "addiu"};
    case 10:
      return {K::slti, "slti"};
    case 11:
      return {K::sltiu, "sltiu"};
    case 12:
      return {K::andi, "andi"};
    case 13:
      return {K::ori, "ori"};
    case 14:
      return {K::xori, "xori"};
    case 15:
      return {K::lui, "lui"};
    case 17:
      return cop1(word);
    case 18:
      return cop2(word);
    case 20:
      return {K::beql, "beql"};
    case 21:
      return {K::bnel, "bnel"};
    case 22:
      return {K::blezl, "blezl"};
    case 23:
      return {K::bgtzl, "bgtzl"};
    case 24:
      return vfpu0(word);
    case 25:
      return vfpu1(word);
    case 27:
      return vfpu3(word);
    case 31:
      return special3(word);
    case 32:
      return {K::lb, "lb"};
    case 33:
      return {K::lh, "lh"};
    case 34:
      return {K::lwl, "lwl"};
    case 35:
      return {K::lw, "lw"};
    case 36:
      return {K::lbu, "lbu"};
    case 37:
      return {K::lhu, "lhu"};
    case 38:
      return {K::lwr, "lwr"};
    case 40:
      return {K::sb, "sb"};
    case 41:
      return {K::sh, "sh"};
    case 42:
      return {K::swl, "swl"};
    case 43:
      return {K::sw, "sw"};
    case 46:
      return {K::swr, "swr"};
    case 47:
      return {K::cache, "cache"};
    case 49:
      return {K::lwc1, "lwc1"};
    case 50:
      return {K::lv_s, "lv.s"};
    case 52:
      return vfpu4(word);
    case 54:
      return {K::lv_q, "lv.q"};
    case 55:
      return vfpu5(word);
    case 57:
      return {K::swc1, "swc1"};
    case 58:
      return {K::sv_s, "sv.s"};
    case 60:
      return vfpu6(word);
    case 62:
      return {K::sv_q, "sv.q"};
    case 63:
      return {K::vflush, "vflush"};
    // Opcodes 48, 53, 56 and 61 are extra instructions, caught before this.
    default:
      return {K::unknown, "unknown"};
  }
}

}  // namespace

// Returns an index into kExtraNames from 1 to 23, or 0 when the word is not an extra instruction.
// For example, 0xD0590000 has opcode 52, group 2 and rt 25, which gives 22, vt4444. A new case
// needs a matching name in the table and takes precedence over whatever main_opcode would answer.
u32 classify_extra_instruction(u32 word) {
  const u32 opcode = word >> 26;
  switch (opcode) {
    case 48:
      return 1;
    case 56:
      return 2;
    case 53:
      // Bit 1 separates the left and right forms, for the loads here and for the stores under
      // opcode 61.
      return (word & 2) ? 4 : 3;
    case 61:
      return (word & 2) ? 6 : 5;
    case 24:
      return ((word >> 23) & 7) == 2 ? 7 : 0;
    case 25:
      return ((word >> 23) & 7) == 6 ? 8 : 0;
    case 52: {
      const u32 group = (word >> 21) & 31;
      const u32 rt = (word >> 16) & 31;
      // Tested before the rt selectors because groups 24 to 31 are all vwbn: bits 24 and 25
      // identify it, and bits 16 to 23 are not examined.
      if (group >= 24) return 9;
      if (group == 1) {
        switch (rt) {
          case 0:
            return 10;
          case 22:
            return 11;
          case 23:
            return 12;
          case 29:
            return 13;
          case 30:
            return 14;
          default:
            return 0;
        }
      }
      if (group == 2) {
        switch (rt) {
          case 0:
            return 15;
          case 1:
            return 16;
          case 8:
            return 17;
          case 9:
            return 18;
          case 3:
            return 19;
          case 16:
            return 20;
          case 17:
            return 21;
          case 25:
            return 22;
          case 26:
            return 23;
          default:
            return 0;
        }
      }
      return 0;
    }
    default:
      return 0;
  }
}

// Index 0 and any index past the table both give an empty name, so a caller cannot tell them apart
// by the result.
std::string_view extra_instruction_name(u32 extra_kind) {
  return extra_kind < 24 ? kExtraNames[extra_kind] : std::string_view{};
}

// Accepts any word: one that matches nothing still returns with kind unknown or unknown_vfpu and a
// placeholder mnemonic.
DecodedInstruction decode_instruction(u32 word) {
  DecodedInstruction d;
  d.word = word;
  // The fields are cut out whatever the format, so the kind decides which of them mean anything.
  // For addiu sp, sp, -16 (0x27BDFFF0), rs and rt are 29 as expected, but rd and sa both read 31,
  // which are just bits of the immediate.
  d.rs = (word >> 21) & 31;
  d.rt = (word >> 16) & 31;
  d.rd = (word >> 11) & 31;
  d.sa = (word >> 6) & 31;
  // The whole word is assigned without a mask, so the declared type of imm decides how much of it
  // is kept and how it extends.
  d.imm = word;
  // The raw 26-bit field, neither shifted to a byte address nor combined with the pc.
  d.target = word & 0x03FFFFFF;
  // Only the exact zero word becomes nop. Other shifts into r0 keep the kind sll.
  if (word == 0) {
    d.kind = K::nop;
    d.mnemonic = "nop";
    return d;
  }
  // Must come before main_opcode, which answers unknown for these encodings. The index is not
  // stored in the result; a caller that needs it can classify the word again.
  if (const u32 extra = classify_extra_instruction(word); extra != 0) {
    d.kind = K::extra;
    d.mnemonic = kExtraNames[extra];
    return d;
  }
  const Entry e = main_opcode(word);
  d.kind = e.kind;
  d.mnemonic = e.mnemonic;
  return d;
}

}  // namespace tandril
