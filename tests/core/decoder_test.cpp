/*
 * Checks the instruction decoder against a hand-kept table of words and against objdump. One
 * shared table pairs each word with the kind and name the decoder must give. The first test walks
 * it whole, the delay-slot test counts the branches and jumps in it, and the last test writes its
 * flagged rows to a binary file, has objdump disassemble them and compares the names. The tests in
 * between check the raw bit fields and the numbering of the extra instructions with word lists of
 * their own. No state passes between the tests.
 */
#include "core/decoder.h"
#include "capped_wait.h"
#include "required_tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tandril {
namespace {

using K = InstructionKind;

// One expected decoding; the table's initialisers depend on this field order. A new row is checked
// for kind and name with no further work, but a row for a branch or jump also raises the total
// that DelaySlotRules expects, and a row flagged standard joins the objdump run.
struct Case {
  // Several rows differ in one small field, to pin where the decoder picks between two
  // instructions. For shifts it is rs: 0x00231202 has (word >> 21) & 31 = 1 and is rotr, while
  // 0x00431202 has 2 and stays srl.
  u32 word;
  // Coarser than the name: addi and addiu both expect K::addiu, and vmul and vdiv share
  // K::vmul_vdiv. A right kind alone does not show that the name is right, so a row states both.
  K kind;
  // Words of unknown kind have a name too, and it varies with the instruction group: special? for
  // 0x00850034, regimm? for 0x04840001, cop1.s? for 0x46000808.
  const char* mnemonic;
  // False only keeps the row out of the objdump comparison. It has to be false where the two names
  // differ, as for 0x00850034, which is teq in MIPS32 but special? here.
  bool standard;  // a MIPS32 word that objdump disassembles to the same name
};

// Standard words come from mipsel-linux-gnu-as; the Allegrex and VFPU words are
// encoded by hand from the instruction tables.
const Case kCases[] = {
    {0x00000000, K::nop, "nop", false},
    {0x00000040, K::sll, "sll", true},
    {0x00031140, K::sll, "sll", true},
    {0x000311C2, K::srl, "srl", true},
    {0x00031202, K::srl, "srl", true},
    {0x00231202, K::rotr, "rotr", true},
    {0x00431202, K::srl, "srl", false},  // rs = 2 is still srl
    {0x000527C3, K::sra, "sra", true},
    {0x00831004, K::sllv, "sllv", true},
    {0x00831006, K::srlv, "srlv", true},
    {0x00831046, K::rotrv, "rotrv", true},
    {0x00831007, K::srav, "srav", true},
    {0x03E00008, K::jr, "jr", true},
    {0x0080F809, K::jalr, "jalr", true},
    {0x00C02809, K::jalr, "jalr", true},
    {0x0064100A, K::movz, "movz", true},
    {0x0064100B, K::movn, "movn", true},
    {0x0000000C, K::syscall, "syscall", true},
    {0x00048D0C, K::syscall, "syscall", true},
    {0x0000000D, K::break_, "break", true},
    {0x0000000F, K::sync, "sync", true},
    {0x00004010, K::mfhi, "mfhi", true},
    {0x01200011, K::mthi, "mthi", true},
    {0x00005012, K::mflo, "mflo", true},
    {0x01600013, K::mtlo, "mtlo", true},
    {0x00601016, K::clz, "clz", false},
    {0x00601017, K::clo, "clo", false},
    {0x00850018, K::mult, "mult", true},
    {0x00850019, K::multu, "multu", true},
    {0x0085001A, K::div, "div", true},
    {0x0085001B, K::divu, "divu", true},
    {0x0085001C, K::madd, "madd", false},
    {0x0085001D, K::maddu, "maddu", false},
    {0x00641020, K::add, "add", true},
    {0x00641021, K::addu, "addu", true},
    {0x00641022, K::sub, "sub", true},
    {0x00641023, K::subu, "subu", true},
    {0x00641024, K::and_, "and", true},
    {0x00641025, K::or_, "or", true},
    {0x00641026, K::xor_, "xor", true},
    {0x00641027, K::nor, "nor", true},
    {0x0064102A, K::slt, "slt", true},
    {0x0064102B, K::sltu, "sltu", true},
    {0x0064102C, K::max, "max", false},
    {0x0064102D, K::min, "min", false},
    {0x0085002E, K::msub, "msub", false},
    {0x0085002F, K::msubu, "msubu", false},
    {0x00850034, K::unknown, "special?", false},  // teq
    {0x04800001, K::bltz, "bltz", true},
    {0x0481FFFE, K::bgez, "bgez", true},
    {0x04820001, K::bltzl, "bltzl", true},
    {0x04830001, K::bgezl, "bgezl", true},
    {0x04900001, K::bltzal, "bltzal", true},
    {0x04910001, K::bgezal, "bgezal", true},
    {0x04920001, K::bltzall, "bltzall", true},
    {0x04930001, K::bgezall, "bgezall", true},
    {0x04840001, K::unknown, "regimm?", false},
    {0x0A201000, K::j, "j", true},
    {0x0E201004, K::jal, "jal", true},
    {0x10850003, K::beq, "beq", true},
    {0x14850003, K::bne, "bne", true},
    {0x18800003, K::blez, "blez", true},
    {0x1C800003, K::bgtz, "bgtz", true},
    {0x2062FFFF, K::addiu, "addi", true},
    {0x27BDFFE0, K::addiu, "addiu", true},
    {0x28620064, K::slti, "slti", true},
    {0x2C62FFFF, K::sltiu, "sltiu", true},
    {0x3062FFFF, K::andi, "andi", true},
    {0x34628000, K::ori, "ori", true},
    {0x38621234, K::xori, "xori", true},
    {0x3C020880, K::lui, "lui", true},
    {0x40000000, K::unknown, "unknown", false},  // COP0
    {0x4C000000, K::unknown, "unknown", false},
    {0x50850003, K::beql, "beql", true},
    {0x54850003, K::bnel, "bnel", true},
    {0x58800003, K::blezl, "blezl", true},
    {0x5C800003, K::bgtzl, "bgtzl", true},
    {0x70850000, K::unknown, "unknown", false},  // MIPS32 SPECIAL2 madd
    {0x83A2FFFC, K::lb, "lb", true},
    {0x87A20002, K::lh, "lh", true},
    {0x88820003, K::lwl, "lwl", true},
    {0x8FBF001C, K::lw, "lw", true},
    {0x90820000, K::lbu, "lbu", true},
    {0x94820000, K::lhu, "lhu", true},
    {0x98820000, K::lwr, "lwr", true},
    {0xA0820001, K::sb, "sb", true},
    {0xA4820002, K::sh, "sh", true},
    {0xA8820003, K::swl, "swl", true},
    {0xAFBF001C, K::sw, "sw", true},
    {0xB8820000, K::swr, "swr", true},
    {0xBC880000, K::cache, "cache", true},
    {0xBC9A0040, K::cache, "cache", true},
    {0xC4820008, K::lwc1, "lwc1", true},
    {0xE483000C, K::swc1, "swc1", true},
    // COP1.
    {0x44022000, K::mfc1, "mfc1", true},
    {0x4442F800, K::cfc1, "cfc1", true},
    {0x44822000, K::mtc1, "mtc1", true},
    {0x44C2F800, K::ctc1, "ctc1", true},
    {0x45000001, K::bc1f, "bc1f", true},
    {0x45010001, K::bc1t, "bc1t", true},
    {0x45020001, K::bc1fl, "bc1fl", true},
    {0x45030001, K::bc1tl, "bc1tl", true},
    {0x46020800, K::add_s, "add.s", true},
    {0x46020801, K::sub_s, "sub.s", true},
    {0x46020802, K::mul_s, "mul.s", true},
    {0x46020803, K::div_s, "div.s", true},
    {0x46000804, K::sqrt_s, "sqrt.s", true},
    {0x46000805, K::abs_s, "abs.s", true},
    {0x46000806, K::mov_s, "mov.s", true},
    {0x46000807, K::neg_s, "neg.s", true},
    {0x4600080C, K::round_w_s, "round.w.s", true},
    {0x4600080D, K::trunc_w_s, "trunc.w.s", true},
    {0x4600080E, K::ceil_w_s, "ceil.w.s", true},
    {0x4600080F, K::floor_w_s, "floor.w.s", true},
    {0x46000824, K::cvt_w_s, "cvt.w.s", true},
    {0x46800820, K::cvt_s_w, "cvt.s.w", true},
    {0x46020830, K::c_cond_s, "c.cond.s", true},
    {0x46020831, K::c_cond_s, "c.cond.s", true},
    {0x46020832, K::c_cond_s, "c.cond.s", true},
    {0x4602083C, K::c_cond_s, "c.cond.s", true},
    {0x4602083E, K::c_cond_s, "c.cond.s", true},
    {0x4602083F, K::c_cond_s, "c.cond.s", true},
    {0x46000808, K::unknown, "cop1.s?", false},
    {0x46800800, K::unknown, "cop1?", false},
    {0x44200000, K::unknown, "cop1?", false},
    // SPECIAL3.
    {0x7C623900, K::ext, "ext", true},
    {0x7C62F800, K::ext, "ext", true},
    {0x7C625904, K::ins, "ins", true},
    {0x7C031420, K::seb, "seb", true},
    {0x7C031620, K::seh, "seh", true},
    {0x7C0310A0, K::wsbh, "wsbh", true},
    {0x7C0310E0, K::wsbw, "wsbw", false},
    {0x7C031520, K::bitrev, "bitrev", false},
    {0x7C031418, K::seb, "seb", false},  // function 24 form
    {0x7C031160, K::unknown, "allegrex0?", false},
    {0x7C031001, K::unknown, "special3?", false},
    // COP2.
    {0x48600000, K::mfv, "mfv", false},
    {0x48E00000, K::mtv, "mtv", false},
    {0x49000001, K::bvf, "bvf", false},
    {0x49010001, K::bvt, "bvt", false},
    {0x49020001, K::bvfl, "bvfl", false},
    {0x49030001, K::bvtl, "bvtl", false},
    {0x49050001, K::bvt, "bvt", false},
    {0x48000000, K::unknown_vfpu, "cop2/vfpu", false},
    // Extra instructions.
    {0xC0000000, K::extra, "ll", false},
    {0xC3FFFFFF, K::extra, "ll", false},
    {0xE0000000, K::extra, "sc", false},
    {0xD4000000, K::extra, "lvl.q", false},
    {0xD4000002, K::extra, "lvr.q", false},
    {0xF4000000, K::extra, "svl.q", false},
    {0xF4000002, K::extra, "svr.q", false},
    {0x61000000, K::extra, "vsbn", false},
    {0x67000000, K::extra, "vdet", false},
    {0xD3000000, K::extra, "vwbn", false},
    {0xD3E00000, K::extra, "vwbn", false},
    {0xD0200000, K::extra, "vrnds", false},
    {0xD0360000, K::extra, "vsbz", false},
    {0xD0370000, K::extra, "vlgb", false},
    {0xD03D0000, K::extra, "vi2c", false},
    {0xD03E0000, K::extra, "vi2us", false},
    {0xD0400000, K::extra, "vsrt1", false},
    {0xD0410000, K::extra, "vsrt2", false},
    {0xD0480000, K::extra, "vsrt3", false},
    {0xD0490000, K::extra, "vsrt4", false},
    {0xD0430000, K::extra, "vbfy2", false},
    {0xD0500000, K::extra, "vmfvc", false},
    {0xD0510000, K::extra, "vmtvc", false},
    {0xD0590000, K::extra, "vt4444", false},
    {0xD05A0000, K::extra, "vt5551", false},
    // VFPU.
    {0x60000000, K::vadd, "vadd", false},
    {0x60800000, K::vsub, "vsub", false},
    {0x63800000, K::vmul_vdiv, "vdiv", false},
    {0x61800000, K::unknown_vfpu, "vfpu0", false},
    {0x64000000, K::vmul_vdiv, "vmul", false},
    {0x64800000, K::vdot, "vdot", false},
    {0x65000000, K::vscl, "vscl", false},
    {0x65800000, K::unknown_vfpu, "vfpu1", false},
    {0x66000000, K::vhdp, "vhdp", false},
    {0x66808000, K::vcrs_t, "vcrs.t", false},
    {0x66808080, K::unknown_vfpu, "vfpu1", false},
    {0x6C000000, K::vcmp, "vcmp", false},
    {0x6C800000, K::unknown_vfpu, "vfpu3", false},
    {0x6D000000, K::vmin_vmax, "vmin", false},
    {0x6D800000, K::vmin_vmax, "vmax", false},
    {0x6E000000, K::unknown_vfpu, "vfpu3", false},
    {0x6E800000, K::vscmp_vsge_vslt, "vscmp", false},
    {0x6F000000, K::vscmp_vsge_vslt, "vsge", false},
    {0x6F800000, K::vscmp_vsge_vslt, "vslt", false},
    {0xC8000000, K::lv_s, "lv.s", false},
    {0xD8000000, K::lv_q, "lv.q", false},
    {0xE8000000, K::sv_s, "sv.s", false},
    {0xF8000000, K::sv_q, "sv.q", false},
    {0xDC000000, K::vpfx, "vpfxs", false},
    {0xDC800000, K::vpfx, "vpfxs", false},
    {0xDD000000, K::vpfx, "vpfxt", false},
    {0xDE800000, K::vpfx, "vpfxd", false},
    {0xDF000000, K::viim_s, "viim.s", false},
    {0xDF800000, K::vfim_s, "vfim.s", false},
    {0xD0000000, K::vunary, "vmov", false},
    {0xD0030000, K::vidt, "vidt", false},
    {0xD0060000, K::vzero_vone, "vzero", false},
    {0xD0070000, K::vzero_vone, "vone", false},
    {0xD0100000, K::vunary, "vrcp", false},
    {0xD01C0000, K::vunary, "vrexp2", false},
    {0xD0080000, K::unknown_vfpu, "vfpu4", false},
    {0xD0190000, K::unknown_vfpu, "vfpu4", false},
    {0xD0210000, K::vrnd, "vrndi", false},
    {0xD0230000, K::vrnd, "vrndf2", false},
    {0xD0320000, K::vf2h, "vf2h", false},
    {0xD0330000, K::vh2f, "vh2f", false},
    {0xD0380000, K::vc2i, "vuc2i", false},
    {0xD03B0000, K::vc2i, "vs2i", false},
    {0xD03C0000, K::vi2uc, "vi2uc", false},
    {0xD03F0000, K::vi2uc, "vi2s", false},
    {0xD0240000, K::unknown_vfpu, "vfpu4", false},
    {0xD0420000, K::vbfy1, "vbfy1", false},
    {0xD0440000, K::vocp, "vocp", false},
    {0xD0450000, K::vsocp, "vsocp", false},
    {0xD0460000, K::vfad_vavg, "vfad", false},
    {0xD0470000, K::vfad_vavg, "vavg", false},
    {0xD04A0000, K::vsgn, "vsgn", false},
    {0xD05B0000, K::vt5650, "vt5650", false},
    {0xD04B0000, K::unknown_vfpu, "vfpu4", false},
    {0xD0600000, K::vcst, "vcst", false},
    {0xD0650000, K::vcst, "vcst", false},
    {0xD0800000, K::unknown_vfpu, "vfpu4", false},
    {0xD2000000, K::vf2i, "vf2in", false},
    {0xD2200000, K::vf2i, "vf2iz", false},
    {0xD2400000, K::vf2i, "vf2iu", false},
    {0xD2600000, K::vf2i, "vf2id", false},
    {0xD2800000, K::vi2f, "vi2f", false},
    {0xD2A00000, K::vcmov, "vcmovt", false},
    {0xD2A80000, K::vcmov, "vcmovf", false},
    {0xF0000000, K::vmmul, "vmmul", false},
    {0xF0800000, K::vtfm, "vtfm", false},
    {0xF1800000, K::vtfm, "vtfm", false},
    {0xF2000000, K::vmscl, "vmscl", false},
    {0xF2808000, K::vcrsp_vqmul, "vcrsp", false},
    {0xF2808080, K::vcrsp_vqmul, "vqmul", false},
    {0xF2800000, K::vcrsp_vqmul, "vcrsp/vqmul", false},
    {0xF3000000, K::unknown_vfpu, "vfpu6", false},
    {0xF3800000, K::vmmov, "vmmov", false},
    {0xF3830000, K::vmidt, "vmidt", false},
    {0xF3860000, K::vmzero_vmone, "vmzero", false},
    {0xF3870000, K::vmzero_vmone, "vmone", false},
    {0xF3810000, K::unknown_vfpu, "vfpu-matrix1", false},
    {0xF3A00000, K::vrot, "vrot", false},
    {0xF3C00000, K::unknown_vfpu, "vfpu6", false},
    {0xFFFF0000, K::vflush, "vflush", false},
    {0xFFFF0320, K::vflush, "vflush", false},
    {0xFFFF040D, K::vflush, "vflush", false},
};

TEST(Decoder, KindsAndMnemonicsFollowTheTables) {
  for (const Case& c : kCases) {
    const DecodedInstruction d = decode_instruction(c.word);
    // Names the word in hex if either expectation below fails; the kind and name alone would not
    // tell which row it was.
    SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << c.word);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.mnemonic, c.mnemonic);
  }
}

TEST(Decoder, FillsEveryFieldForEveryWord) {
  // A load, a jump, an unknown word, an extra instruction and all ones: the fields must be filled
  // whether or not the word was recognised.
  for (u32 word : {0x8FBF001Cu, 0x0A201000u, 0x4C000000u, 0xD3E00000u, 0xFFFFFFFFu}) {
    const DecodedInstruction d = decode_instruction(word);
    EXPECT_EQ(d.word, word);
    EXPECT_EQ(d.rs, (word >> 21) & 31);
    EXPECT_EQ(d.rt, (word >> 16) & 31);
    EXPECT_EQ(d.rd, (word >> 11) & 31);
    EXPECT_EQ(d.sa, (word >> 6) & 31);
    // imm keeps the whole word, not its low 16 bits. Code that wants the number has to go through
    // signed_immediate, which drops the upper half: 0x8FBF001C gives 28 below.
    EXPECT_EQ(d.imm, word);
    EXPECT_EQ(d.target, word & 0x03FFFFFF);
  }
  const DecodedInstruction lw = decode_instruction(0x8FBF001C);  // lw ra, 28(sp)
  EXPECT_EQ(lw.rs, 29u);
  EXPECT_EQ(lw.rt, 31u);
  EXPECT_EQ(signed_immediate(lw.imm), 28u);
  // 0xFFE0 has bit 15 set, so it sign-extends to 0xFFFFFFE0; the 28 above is the case with that
  // bit clear.
  EXPECT_EQ(signed_immediate(decode_instruction(0x27BDFFE0).imm), 0xFFFFFFE0u);  // addiu sp, sp, -32
  // The target is still a word index: 0x0A201000 & 0x03FFFFFF = 0x02201000, and a shift left by 2
  // gives the byte address 0x08804000.
  EXPECT_EQ(decode_instruction(0x0A201000).target, 0x2201000u);                  // j 0x08804000
}

TEST(Decoder, ExtraInstructionsAreClassifiedInOrder) {
  // The position in the array is the expected kind number, so the order of entries is part of the
  // test. Entry 0 is a filler, because 0 is the answer for a word that is not extra. The order
  // does not follow the encoding: 0xD0430000 stands at 19, after 0xD0490000 at 18.
  const u32 words[24] = {0,          0xC0000000, 0xE0000000, 0xD4000000, 0xD4000002, 0xF4000000,
                         0xF4000002, 0x61000000, 0x67000000, 0xD3000000, 0xD0200000, 0xD0360000,
                         0xD0370000, 0xD03D0000, 0xD03E0000, 0xD0400000, 0xD0410000, 0xD0480000,
                         0xD0490000, 0xD0430000, 0xD0500000, 0xD0510000, 0xD0590000, 0xD05A0000};
  for (u32 k = 1; k < 24; ++k) {
    EXPECT_EQ(classify_extra_instruction(words[k]), k) << k;
    EXPECT_EQ(decode_instruction(words[k]).mnemonic, extra_instruction_name(k));
  }
  EXPECT_EQ(extra_instruction_name(0), "");
  EXPECT_EQ(extra_instruction_name(24), "");
  EXPECT_EQ(classify_extra_instruction(0x00641021), 0u);
  // Differs from vsbn, 0x61000000, only in bit 23, so the classifier has to look below the opcode
  // bits as well.
  EXPECT_EQ(classify_extra_instruction(0x61800000), 0u);  // vfpu0, not vsbn
  EXPECT_EQ(classify_extra_instruction(0xBC880000), 0u);  // cache is not an extra kind
  // Every word of opcodes 48, 53, 56 and 61 is an extra instruction.
  for (u32 opcode : {48u, 53u, 56u, 61u}) {
    // Small values vary bit 1, which tells lvl.q from lvr.q; 0x03FFFFFF fills all 26 bits under
    // the opcode. A larger value would spill into the opcode itself.
    for (u32 low : {0u, 1u, 2u, 3u, 0x03FFFFFFu, 0x01234567u}) {
      // The opcode is the top 6 bits: 53 << 26 = 0xD4000000, the lvl.q word.
      EXPECT_EQ(decode_instruction((opcode << 26) | low).kind, K::extra) << opcode << " " << low;
    }
  }
}

// Covers two separate questions: whether an instruction transfers control, and whether it is
// barred from a delay slot. The listed transfers are barred as well, but syscall shows that the
// second set is larger than the first.
TEST(Decoder, DelaySlotRules) {
  const std::vector<u32> transfers = {0x10850003, 0x14850003, 0x50850003, 0x54850003, 0x18800003, 0x1C800003,
                                      0x58800003, 0x5C800003, 0x04800001, 0x0481FFFE, 0x04820001, 0x04830001,
                                      0x04900001, 0x04910001, 0x04920001, 0x04930001, 0x0A201000, 0x0E201004,
                                      0x03E00008, 0x0080F809, 0x45000001, 0x45010001, 0x45020001, 0x45030001,
                                      0x49000001, 0x49010001, 0x49020001, 0x49030001};
  for (u32 word : transfers) {
    const DecodedInstruction d = decode_instruction(word);
    EXPECT_TRUE(is_control_transfer(d)) << std::hex << word;
    EXPECT_TRUE(is_delay_slot_forbidden(d)) << std::hex << word;
  }
  // Checks the other direction: the loop above shows that the listed words are transfers, and this
  // total shows that no further kind in the table counts as one.
  int transfer_kinds = 0;
  for (const Case& c : kCases) {
    if (is_control_transfer(c.kind)) ++transfer_kinds;
  }
  EXPECT_EQ(transfer_kinds, 30);  // the 28 above, a second jalr and a bvt with another condition code

  const DecodedInstruction syscall = decode_instruction(0x0000000C);
  EXPECT_FALSE(is_control_transfer(syscall));
  EXPECT_TRUE(is_delay_slot_forbidden(syscall));
  // break is the contrast to syscall: it raises an exception too, yet these rules let it sit in a
  // delay slot.
  const DecodedInstruction brk = decode_instruction(0x0000000D);
  EXPECT_FALSE(is_control_transfer(brk));
  EXPECT_FALSE(is_delay_slot_forbidden(brk));
  // A nop, an ALU operation, a load, an extra instruction and an unknown word; being undecodable
  // does not bar a word from a delay slot.
  for (u32 word : {0x00000000u, 0x00641021u, 0x8FBF001Cu, 0xC0000000u, 0x4C000000u}) {
    EXPECT_FALSE(is_delay_slot_forbidden(decode_instruction(word))) << std::hex << word;
  }
}

// A second opinion on the standard MIPS words: the names binutils gives them.
TEST(Decoder, StandardWordsAgreeWithObjdump) {
  FARROW_REQUIRE_TOOL("mipsel-linux-gnu-objdump", "binutils-mipsel-linux-gnu");
  // The process id keeps two runs at the same time from writing to one file.
  const std::string path =
      std::string(FARROW_TEST_BINARY_DIR) + "/decoder_test_words_" + std::to_string(::getpid()) + ".bin";
  // Only the flagged words, in file order. Entry i sits at byte offset 4 * i, which links a line
  // of the listing to its word.
  std::vector<u32> words;
  {
    // The block ends the stream's life, so the file is flushed and closed before objdump opens it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const Case& c : kCases) {
      if (!c.standard) continue;
      words.push_back(c.word);
      // Shifts put the lowest byte first on any host, as -EL expects: 0x8FBF001C becomes 1C 00 BF
      // 8F.
      const unsigned char bytes[4] = {static_cast<unsigned char>(c.word), static_cast<unsigned char>(c.word >> 8),
                                      static_cast<unsigned char>(c.word >> 16),
                                      static_cast<unsigned char>(c.word >> 24)};
      out.write(reinterpret_cast<const char*>(bytes), 4);
    }
  }
  // A raw file has no headers, so format, architecture and byte order are given here, and -D is
  // needed because nothing marks the data as code. no-aliases asks for real instruction names in
  // place of aliases such as move. Error text is discarded; a failed run shows up below as a wrong
  // number of names.
  const std::string command =
      "mipsel-linux-gnu-objdump -D -b binary -m mips:isa32r2 -EL -M no-aliases " + path + " 2>/dev/null";
  std::istringstream listing(velmora::testing_support::run_shell_output(command).out);
  std::map<u32, std::string> names;  // offset -> objdump mnemonic
  for (std::string line; std::getline(listing, line);) {
    unsigned offset = 0, word = 0;
    char name[64] = {};
    // All three conversions must succeed, which drops the headings: in "00000000 <.data>:" no
    // colon follows the number, so only one value is read.
    if (std::sscanf(line.c_str(), " %x: %x %63s", &offset, &word, name) == 3) names[offset] = name;
  }
  // Comes before the assertion, which leaves the test at once on failure and would leave the file
  // behind.
  std::remove(path.c_str());
  // Guards the lookups below: operator[] would insert a blank name for a missing offset, and a
  // failed objdump run would show as one mismatch per word.
  ASSERT_EQ(names.size(), words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    std::string theirs = names[static_cast<u32>(i * 4)];
    // binutils calls the rotates ror and rorv, so its spelling is mapped to the decoder's before
    // the comparison.
    if (theirs == "ror") theirs = "rotr";
    if (theirs == "rorv") theirs = "rotrv";
    // The decoder has one name for the whole compare family, so c.f.s, c.eq.s and the rest fold
    // into c.cond.s. The length test demands a condition between prefix and suffix: c.f.s has 5
    // characters, the two affixes alone 4.
    if (theirs.size() > 4 && theirs.starts_with("c.") && theirs.ends_with(".s")) theirs = "c.cond.s";
    EXPECT_EQ(std::string(decode_instruction(words[i]).mnemonic), theirs) << std::hex << words[i];
  }
}

}  // namespace
}  // namespace tandril
