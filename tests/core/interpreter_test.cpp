#include "core/interpreter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capped_wait.h"
#include "core/dispatcher.h"
#include "core/block_interpreter.h"
#include "core/guest_memory.h"
#include "core/interpreter_options.h"
#include "core/psp_executable.h"
#include "core/runtime.h"
#include "required_tools.h"

namespace tandril {
namespace {

// Code goes at kBase and test data at kData, 0xFC000 bytes higher, so stores in the tests do not
// reach the instructions being run.
constexpr u32 kBase = 0x08804000;
constexpr u32 kData = 0x08900000;
// First address past RAM: 0x08000000 plus the 0x02000000 bytes each Runtime here is created with.
// Tests use it to place accesses on the edge.
constexpr u32 kRamEnd32 = 0x0A000000;

// Encoders for the instruction forms the tests use.
constexpr u32 special(u32 function, u32 rs, u32 rt, u32 rd, u32 sa = 0) {
  // The opcode field is zero, so only the other fields are combined. Nothing is masked, so
  // register numbers and sa must stay below 32. For example special(32, 4, 5, 2) gives 0x00851020,
  // the add word quoted in the overflow test.
  return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | function;
}
constexpr u32 itype(u32 opcode, u32 rs, u32 rt, u32 imm) {
  // The mask matters for negative immediates: an offset of -4 arrives as 0xFFFFFFFC and must
  // shrink to 0xFFFC, or its upper bits would overwrite the opcode and register fields.
  return (opcode << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
// The rd and sa fields change meaning with the function. For ext they are size - 1 and the lowest
// bit, for ins the highest and lowest bit, and for function 32 sa picks the operation, such as 16
// for seb or 24 for seh.
constexpr u32 special3(u32 function, u32 rs, u32 rt, u32 rd, u32 sa) {
  return (31u << 26) | (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | function;
}
// Arguments follow the fields from high bits to low, so the second operand ft comes before the
// first operand fs. fpu_s(1, 2, 1, 0) is therefore f0 = f1 - f2.
constexpr u32 fpu_s(u32 function, u32 ft, u32 fs, u32 fd) {
  return 0x46000000u | (ft << 16) | (fs << 11) | (fd << 6) | function;
}
// Here rs selects the transfer: 0 is mfc1, 2 is cfc1, 4 is mtc1 and 6 is ctc1. rt is the integer
// register and fs the FPU or control register.
constexpr u32 cop1(u32 rs, u32 rt, u32 fs) { return 0x44000000u | (rs << 21) | (rt << 16) | (fs << 11); }
constexpr u32 interpreter_addiu(u32 rt, u32 rs, u32 imm) { return itype(9, rs, rt, imm); }
// The offset counts instructions from the delay slot, not from the branch. A branch at kBase + 4
// with offset 3 goes to kBase + 8 + 12.
constexpr u32 branch(u32 opcode, u32 rs, u32 rt, i32 offset) { return itype(opcode, rs, rt, static_cast<u32>(offset)); }
// These branches share opcode 1 and keep their condition in the rt field: 0 bltz, 1 bgez, 2 and 3
// their likely forms, 16 bltzal, 17 bgezal, 18 bltzall.
constexpr u32 regimm(u32 rt_code, u32 rs, i32 offset) { return itype(1, rs, rt_code, static_cast<u32>(offset)); }

constexpr u32 kA0 = 4, kA1 = 5, kInterpreterA2 = 6, kV0 = 2, kInterpreterV1 = 3, kInterpreterT0 = 8, kRa = 31;
constexpr u32 kInterpreterNop = 0;
constexpr u32 kInterpreterJrRa = 0x03E00008;
constexpr u32 kSyscall = 0x0000000C;

// Comparing bit patterns keeps +0 and -0 apart and lets a NaN equal itself, which a float
// comparison would not do.
u32 fbits(float f) { return std::bit_cast<u32>(f); }

// Only the registration of this function matters. When pc reaches its address, interpret() returns
// kInterpretHandBack with pc standing there, so the body has nothing to do.
void end_marker(Runtime*, AllegrexContext*) {}

class InterpreterTest : public ::testing::Test {
 protected:
  // The hook, the handler and the counters are set through free functions and outlive a Runtime,
  // so each test starts by clearing what an earlier one may have left.
  void SetUp() override {
    reset_interpreter_state();
    set_icache_hook(nullptr);
    set_unsupported_instruction_handler({});
  }
  // A handler may capture locals of the test by reference, as the syscall test does with its
  // vector. Removing it here keeps it from being called after those locals are gone.
  void TearDown() override {
    set_icache_hook(nullptr);
    set_unsupported_instruction_handler({});
  }

  // Writes words at address and points pc at them.
  void load(std::initializer_list<u32> words, u32 address = kBase) {
    // Words beyond the list keep whatever an earlier load in the same test wrote, so a run without
    // an end marker needs a budget that stops it within the loaded words.
    u32 a = address;
    for (u32 w : words) {
      memory().store32(a, w);
      a += 4;
    }
    c.pc = address;
  }
  // Writes words and a registered function right after them, so the run
  // hands back there.
  void program(std::initializer_list<u32> words, u32 address = kBase) {
    load(words, address);
    // Three words at kBase put the marker at kBase + 12. Earlier registrations stay in place, so a
    // later load in the same test can still run into this one.
    runtime.register_function(address + 4 * static_cast<u32>(words.size()), end_marker, "end");
  }
  // A limit of 0 does not mean unlimited: the budget from the options applies, 1024 by default.
  int run(u64 limit = 0) { return interpret(runtime, c, limit); }
  GuestMemory& memory() { return runtime.memory(); }

  // Must be declared before c, because members are initialised in declaration order and c binds to
  // the context inside this object.
  Runtime runtime{0x02000000};
  AllegrexContext& c = runtime.context();
};

// ---- Integer instructions ----

struct AluCase {
  // Shown by SCOPED_TRACE when a check fails, since a row of the table has no other label in the
  // failure output.
  const char* name;
  u32 word;
  // Starting values of the two source registers. For ext and ins, a1 is also the destination, so
  // its value is what the instruction inserts into or replaces.
  u32 a0, a1;
  u32 dest;  // register that receives the result
  u32 expected;
};

TEST_F(InterpreterTest, IntegerInstructionsTable) {
  // Variable shifts use the low five bits: sllv by 36 shifts by 4 and turns 1 into 16. Rotates
  // share function codes with the right shifts and differ by one extra bit, in rs for rotr and in
  // sa for rotrv. For "ins field", the low eight bits of 0xABC, 0xBC, replace bits 4 to 11 of
  // 0xFFFFFFFF and give 0xFFFFFBCF. When msb is below lsb, ins leaves the register alone.
  const AluCase cases[] = {
      {"addu", special(33, kA0, kA1, kV0), 0x7FFFFFFF, 1, kV0, 0x80000000},
      {"subu", special(35, kA0, kA1, kV0), 0, 1, kV0, 0xFFFFFFFF},
      {"and", special(36, kA0, kA1, kV0), 0xF0F0, 0xFF00, kV0, 0xF000},
      {"or", special(37, kA0, kA1, kV0), 0xF0F0, 0xFF00, kV0, 0xFFF0},
      {"xor", special(38, kA0, kA1, kV0), 0xF0F0, 0xFF00, kV0, 0x0FF0},
      {"nor", special(39, kA0, kA1, kV0), 0xF0F0, 0xFF00, kV0, 0xFFFF000F},
      {"slt", special(42, kA0, kA1, kV0), 0xFFFFFFFF, 1, kV0, 1},
      {"sltu", special(43, kA0, kA1, kV0), 0xFFFFFFFF, 1, kV0, 0},
      {"max", special(44, kA0, kA1, kV0), 0xFFFFFFFE, 3, kV0, 3},
      {"min", special(45, kA0, kA1, kV0), 0xFFFFFFFE, 3, kV0, 0xFFFFFFFE},
      {"movz taken", special(10, kA0, kA1, kV0), 77, 0, kV0, 77},
      {"movz kept", special(10, kA0, kA1, kV0), 77, 1, kV0, 0x5555},
      {"movn taken", special(11, kA0, kA1, kV0), 77, 1, kV0, 77},
      {"movn kept", special(11, kA0, kA1, kV0), 77, 0, kV0, 0x5555},
      {"sll", special(0, 0, kA1, kV0, 4), 0, 0x80000001, kV0, 0x00000010},
      {"srl", special(2, 0, kA1, kV0, 4), 0, 0x80000010, kV0, 0x08000001},
      {"sra", special(3, 0, kA1, kV0, 4), 0, 0x80000010, kV0, 0xF8000001},
      {"rotr", special(2, 1, kA1, kV0, 4), 0, 0x80000013, kV0, 0x38000001},
      {"sllv", special(4, kA0, kA1, kV0), 36, 1, kV0, 16},
      {"srlv", special(6, kA0, kA1, kV0), 33, 0x80000000, kV0, 0x40000000},
      {"srav", special(7, kA0, kA1, kV0), 33, 0x80000000, kV0, 0xC0000000},
      {"rotrv", special(6, kA0, kA1, kV0, 1), 36, 0x80000013, kV0, 0x38000001},
      {"clz of 0", special(22, kA0, 0, kV0), 0, 0, kV0, 32},
      {"clz", special(22, kA0, 0, kV0), 0x00010000, 0, kV0, 15},
      {"clo of ~0", special(23, kA0, 0, kV0), 0xFFFFFFFF, 0, kV0, 32},
      {"clo", special(23, kA0, 0, kV0), 0xFFF00000, 0, kV0, 12},
      {"ext whole", special3(0, kA0, kA1, 31, 0), 0x12345678, 0, kA1, 0x12345678},
      {"ext field", special3(0, kA0, kA1, 7, 4), 0x12345678, 0, kA1, 0x67},
      {"ins field", special3(4, kA0, kA1, 11, 4), 0xABC, 0xFFFFFFFF, kA1, 0xFFFFFBCF},
      {"ins msb < lsb", special3(4, kA0, kA1, 3, 4), 0xABC, 0x12345678, kA1, 0x12345678},
      {"ins whole", special3(4, kA0, kA1, 31, 0), 0xCAFEBABE, 0x12345678, kA1, 0xCAFEBABE},
      {"seb", special3(32, 0, kA1, kV0, 16), 0, 0x1280, kV0, 0xFFFFFF80},
      {"seh", special3(32, 0, kA1, kV0, 24), 0, 0x18001, kV0, 0xFFFF8001},
      {"bitrev", special3(32, 0, kA1, kV0, 20), 0, 0x00000001, kV0, 0x80000000},
      {"bitrev pattern", special3(32, 0, kA1, kV0, 20), 0, 0x12345678, kV0, 0x1E6A2C48},
      {"wsbh", special3(32, 0, kA1, kV0, 2), 0, 0x11223344, kV0, 0x22114433},
      {"wsbw", special3(32, 0, kA1, kV0, 3), 0, 0x11223344, kV0, 0x44332211},
      {"addi does not trap", itype(8, kA0, kV0, 1), 0x7FFFFFFF, 0, kV0, 0x80000000},
      {"addiu negative", interpreter_addiu(kV0, kA0, 0xFFFF), 0, 0, kV0, 0xFFFFFFFF},
      {"slti", itype(10, kA0, kV0, 0xFFFF), 0xFFFFFFFE, 0, kV0, 1},
      {"sltiu sign-extends", itype(11, kA0, kV0, 0xFFFF), 0xFFFFFFFE, 0, kV0, 1},
      {"sltiu", itype(11, kA0, kV0, 0xFFFF), 0xFFFFFFFF, 0, kV0, 0},
      {"andi zero-extends", itype(12, kA0, kV0, 0x8001), 0xFFFFFFFF, 0, kV0, 0x8001},
      {"ori", itype(13, kA0, kV0, 0x8000), 0x10000, 0, kV0, 0x18000},
      {"xori", itype(14, kA0, kV0, 0xFFFF), 0x1234FFFF, 0, kV0, 0x12340000},
      {"lui", itype(15, 0, kV0, 0x8880), 0, 0, kV0, 0x88800000},
  };
  for (const AluCase& t : cases) {
    SCOPED_TRACE(t.name);
    // Each case overwrites the word at kBase without a reset in between, so the loop also needs
    // interpret() to notice that code it has already run has changed.
    load({t.word});
    c.gpr[kA0] = t.a0;
    c.gpr[kA1] = t.a1;
    // A marker value that shows whether v0 was written: the "kept" rows of movz and movn expect it
    // unchanged. It is skipped when the destination is a1, because that would destroy an input.
    if (t.dest == kV0) c.gpr[kV0] = 0x5555;
    // No end marker follows the word, so using up a budget of one is the expected way out.
    EXPECT_EQ(run(1), kInterpretBudget);
    EXPECT_EQ(c.gpr[t.dest], t.expected);
    EXPECT_EQ(c.pc, kBase + 4);
  }
}

TEST_F(InterpreterTest, RegisterZeroIsNeverWritten) {
  // The addu would put 18 into register 0. The last instruction then reads register 0 as a source,
  // so a stored value would show up in v0 even if the register were cleared later.
  program({interpreter_addiu(0, 0, 5), special(33, kA0, kA0, 0), interpreter_addiu(kV0, 0, 1)});
  c.gpr[kA0] = 9;
  EXPECT_EQ(run(), kInterpretHandBack);
  EXPECT_EQ(c.gpr[0], 0u);
  EXPECT_EQ(c.gpr[kV0], 1u);
}

struct HiLoCase {
  const char* name;
  u32 word;
  // hi and lo before the instruction. They are the accumulator for madd and msub; elsewhere a
  // nonzero start shows that the instruction replaces both.
  u32 a0, a1, hi, lo;
  u32 expected_hi, expected_lo;
};

TEST_F(InterpreterTest, MultiplyAndDivideTable) {
  const u32 mult = special(24, kA0, kA1, 0), multu = special(25, kA0, kA1, 0);
  const u32 madd = special(28, kA0, kA1, 0), maddu = special(29, kA0, kA1, 0);
  const u32 msub = special(46, kA0, kA1, 0), msubu = special(47, kA0, kA1, 0);
  const u32 div = special(26, kA0, kA1, 0), divu = special(27, kA0, kA1, 0);
  // In "madd borrows", 2 times the signed 0x80000000 is -2^32, and adding it to 0x1_FFFFFFFF
  // leaves 0x0_FFFFFFFF. Division by zero does not trap: hi gets the dividend, and lo gets -1 for
  // a dividend of zero or more and 1 for a negative one. 0x80000000 by -1 has no 32-bit quotient
  // and must give 0x80000000 with remainder 0, a case C++ signed division leaves undefined.
  const HiLoCase cases[] = {
      {"mult", mult, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 1},
      {"mult mixed", mult, 0x80000000, 2, 0, 0, 0xFFFFFFFF, 0},
      {"multu", multu, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0xFFFFFFFE, 1},
      {"madd", madd, 0xFFFFFFFF, 3, 0, 5, 0, 2},
      {"madd borrows", madd, 2, 0x80000000, 1, 0xFFFFFFFF, 0, 0xFFFFFFFF},
      {"maddu", maddu, 0xFFFFFFFF, 2, 0, 2, 2, 0},
      {"msub", msub, 0xFFFFFFFF, 3, 0, 5, 0, 8},
      {"msubu", msubu, 1, 1, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF},
      {"div", div, static_cast<u32>(-7), 2, 0, 0, static_cast<u32>(-1), static_cast<u32>(-3)},
      {"div overflow", div, 0x80000000, 0xFFFFFFFF, 9, 9, 0, 0x80000000},
      {"div 7 by -1", div, 7, 0xFFFFFFFF, 9, 9, 0, static_cast<u32>(-7)},
      {"div -1 by -1", div, 0xFFFFFFFF, 0xFFFFFFFF, 9, 9, 0, 1},
      {"div 7 by 0", div, 7, 0, 0, 0, 7, 0xFFFFFFFF},
      {"div -7 by 0", div, static_cast<u32>(-7), 0, 0, 0, static_cast<u32>(-7), 1},
      {"div 0 by 0", div, 0, 0, 0, 0, 0, 0xFFFFFFFF},
      {"divu", divu, 0xFFFFFFFF, 16, 0, 0, 15, 0x0FFFFFFF},
      {"divu 7 by 0", divu, 7, 0, 0, 0, 7, 0xFFFFFFFF},
  };
  for (const HiLoCase& t : cases) {
    SCOPED_TRACE(t.name);
    load({t.word});
    c.gpr[kA0] = t.a0;
    c.gpr[kA1] = t.a1;
    c.hi = t.hi;
    c.lo = t.lo;
    EXPECT_EQ(run(1), kInterpretBudget);
    EXPECT_EQ(c.hi, t.expected_hi);
    EXPECT_EQ(c.lo, t.expected_lo);
  }
  // Moves a0 to hi and a1 to lo, then reads them back into v0 and v1. Two different values reveal
  // a swap of hi and lo.
  load({special(17, kA0, 0, 0), special(19, kA1, 0, 0), special(16, 0, 0, kV0), special(18, 0, 0, kInterpreterV1)});
  c.gpr[kA0] = 0x1111;
  c.gpr[kA1] = 0x2222;
  EXPECT_EQ(run(4), kInterpretBudget);
  EXPECT_EQ(c.gpr[kV0], 0x1111u);
  EXPECT_EQ(c.gpr[kInterpreterV1], 0x2222u);
}

// Unlike addu, and unlike addi in the table above, add stops the run when the signed sum
// overflows. pc stays on the add and the destination keeps its old value, so the state is the one
// just before the instruction.
TEST_F(InterpreterTest, AddOverflowStopsTheRunAtTheInstruction) {
  const u32 add = special(32, kA0, kA1, kV0);
  program({kInterpreterNop, add, kInterpreterNop});
  c.gpr[kA0] = 0x7FFFFFFF;
  c.gpr[kA1] = 1;
  c.gpr[kV0] = 0x1234;
  EXPECT_EQ(run(), kInterpretStopped);
  EXPECT_TRUE(runtime.stopped());
  EXPECT_EQ(runtime.stop_message(), "Allegrex arithmetic overflow for 0x00851020 at 0x08804004");
  EXPECT_EQ(c.pc, kBase + 4);
  EXPECT_EQ(c.gpr[kV0], 0x1234u);
}

TEST_F(InterpreterTest, SubOverflowStopsTheRun) {
  program({special(34, kA0, kA1, kV0)});
  // 0x80000000 is the smallest signed value, so subtracting 1 leaves the signed range. v0 is never
  // set in this test and must still hold the zero it began with.
  c.gpr[kA0] = 0x80000000;
  c.gpr[kA1] = 1;
  EXPECT_EQ(run(), kInterpretStopped);
  EXPECT_EQ(runtime.stop_message(), "Allegrex arithmetic overflow for 0x00851022 at 0x08804000");
  EXPECT_EQ(c.gpr[kV0], 0u);
}

// ---- Run loop, branches and delay slots ----

TEST_F(InterpreterTest, RunsToTheNextRegisteredFunction) {
  // A function registered at the entry pc does not prevent that one
  // instruction from running.
  runtime.register_function(kBase, end_marker, "entry");
  program({interpreter_addiu(kV0, 0, 1), interpreter_addiu(kV0, kV0, 1), interpreter_addiu(kV0, kV0, 1)});
  EXPECT_EQ(run(), kInterpretHandBack);
  EXPECT_EQ(c.pc, kBase + 12);
  EXPECT_EQ(c.gpr[kV0], 3u);
  EXPECT_EQ(interpreted_instruction_total(), 3u);
  EXPECT_EQ(interpreter_entry_count(), 1u);
  // The third and last instruction sits at kBase + 8, while pc has already moved on to the marker
  // at kBase + 12.
  EXPECT_EQ(last_dispatch_pc(), kBase + 8);
}

TEST_F(InterpreterTest, BudgetEndsTheCallBeforeAnInstruction) {
  // No marker is registered, and four instructions are loaded for a budget of two, so only the
  // budget can end the run. pc must point at the first instruction not yet run, so that another
  // call can continue there.
  load({interpreter_addiu(kV0, kV0, 1), interpreter_addiu(kV0, kV0, 1), interpreter_addiu(kV0, kV0, 1), interpreter_addiu(kV0, kV0, 1)});
  EXPECT_EQ(run(2), kInterpretBudget);
  EXPECT_EQ(c.pc, kBase + 8);
  EXPECT_EQ(c.gpr[kV0], 2u);
}

// A stop between a branch and its slot would lose the pending target, because pc alone cannot
// express it. With a budget of 2, the nop and the branch use it up, yet the slot still runs and
// the total becomes 3.
TEST_F(InterpreterTest, BranchAndSlotRunTogetherPastTheBudget) {
  load({kInterpreterNop, branch(4, 0, 0, 3), interpreter_addiu(kV0, 0, 7)});
  EXPECT_EQ(run(2), kInterpretBudget);
  EXPECT_EQ(interpreted_instruction_total(), 3u);
  // The branch is at kBase + 4, its slot 4 bytes further, and the offset of 3 instructions adds
  // 12.
  EXPECT_EQ(c.pc, kBase + 4 + 4 + 12);
  EXPECT_EQ(c.gpr[kV0], 7u);
}

TEST_F(InterpreterTest, TakenBranchIgnoresSlotChangesToItsOperands) {
  // beq a0, a1, +2 ; slot: interpreter_addiu a0, a0, 1 ; (skipped) ; target: interpreter_addiu v0, 0, 5
  program({branch(4, kA0, kA1, 2), interpreter_addiu(kA0, kA0, 1), interpreter_addiu(kV0, 0, 9), interpreter_addiu(kInterpreterV1, 0, 5)});
  // The comparison sees 3 and 3 before the slot raises a0 to 4. Evaluating the condition after the
  // slot would fall through and set v0 to 9.
  c.gpr[kA0] = 3;
  c.gpr[kA1] = 3;
  EXPECT_EQ(run(), kInterpretHandBack);
  EXPECT_EQ(c.gpr[kA0], 4u);
  EXPECT_EQ(c.gpr[kV0], 0u);
  EXPECT_EQ(c.gpr[kInterpreterV1], 5u);
}

struct BranchCase {
  const char* name;
  u32 word;
  u32 a0, a1;
  bool taken;
  // A likely branch skips its delay slot when it is not taken; an ordinary one runs the slot
  // either way.
  bool likely;
};

TEST_F(InterpreterTest, ConditionalBranchesTable) {
  const BranchCase cases[] = {
      {"beq", branch(4, kA0, kA1, 2), 1, 1, true, false},
      {"beq not", branch(4, kA0, kA1, 2), 1, 2, false, false},
      {"bne", branch(5, kA0, kA1, 2), 1, 2, true, false},
      {"blez zero", branch(6, kA0, 0, 2), 0, 0, true, false},
      {"blez positive", branch(6, kA0, 0, 2), 1, 0, false, false},
      {"bgtz", branch(7, kA0, 0, 2), 1, 0, true, false},
      {"bgtz negative", branch(7, kA0, 0, 2), 0x80000000, 0, false, false},
      {"beql not", branch(20, kA0, kA1, 2), 1, 2, false, true},
      {"beql", branch(20, kA0, kA1, 2), 1, 1, true, true},
      {"bnel not", branch(21, kA0, kA1, 2), 1, 1, false, true},
      {"blezl not", branch(22, kA0, 0, 2), 1, 0, false, true},
      {"bgtzl not", branch(23, kA0, 0, 2), 0, 0, false, true},
      {"bltz", regimm(0, kA0, 2), 0xFFFFFFFF, 0, true, false},
      {"bltz not", regimm(0, kA0, 2), 0, 0, false, false},
      {"bgez zero", regimm(1, kA0, 2), 0, 0, true, false},
      {"bltzl not", regimm(2, kA0, 2), 5, 0, false, true},
      {"bgezl not", regimm(3, kA0, 2), 0xFFFFFFFF, 0, false, true},
  };
  for (const BranchCase& t : cases) {
    SCOPED_TRACE(t.name);
    // branch ; slot: interpreter_addiu v0, 0, 1 ; fall-through: interpreter_addiu v1, 0, 1 ; target: nop
    load({t.word, interpreter_addiu(kV0, 0, 1), interpreter_addiu(kInterpreterV1, 0, 1), kInterpreterNop});
    c.gpr[kA0] = t.a0;
    c.gpr[kA1] = t.a1;
    // v0 and v1 record which instructions ran, so they must start from zero for each case.
    c.gpr[kV0] = c.gpr[kInterpreterV1] = 0;
    // Restarts the instruction total, which is checked per case at the end of the loop.
    reset_interpreter_state();
    EXPECT_EQ(run(2), kInterpretBudget);
    // A taken branch with offset 2 lands at kBase + 4 + 8. A likely branch not taken spends its
    // second instruction on the one at kBase + 8 and also ends at kBase + 12, so only v0 and v1
    // tell these two apart.
    EXPECT_EQ(c.pc, t.taken ? kBase + 12 : kBase + 8 + (t.likely ? 4 : 0));
    // A likely branch not taken skips its slot and does not count it: with a
    // budget of 2 the instruction after the slot runs instead.
    EXPECT_EQ(c.gpr[kV0], t.likely && !t.taken ? 0u : 1u);
    EXPECT_EQ(c.gpr[kInterpreterV1], t.likely && !t.taken ? 1u : 0u);
    EXPECT_EQ(interpreted_instruction_total(), 2u);
  }
}

// The link address is the instruction after the slot, kBase + 8, and it is written whatever the
// condition says. The cases cover not taken, taken, a test on ra itself and a likely form.
TEST_F(InterpreterTest, LinkingBranchesWriteRaEvenWhenNotTaken) {
  load({regimm(16, kA0, 4), kInterpreterNop});  // bltzal a0 with a0 >= 0
  c.gpr[kA0] = 5;
  EXPECT_EQ(run(2), kInterpretBudget);
  EXPECT_EQ(c.gpr[kRa], kBase + 8);
  EXPECT_EQ(c.pc, kBase + 8);

  load({regimm(17, kA0, 4), kInterpreterNop});  // bgezal taken
  c.gpr[kRa] = 0;
  EXPECT_EQ(run(2), kInterpretBudget);
  EXPECT_EQ(c.gpr[kRa], kBase + 8);
  EXPECT_EQ(c.pc, kBase + 4 + 16);

  // bltzal ra, with ra negative: the test uses ra as it was before the link.
  load({regimm(16, kRa, 4), kInterpreterNop});
  // This negative value makes the branch taken. Had the link been written first, ra would hold
  // kBase + 8, which is positive, and pc would end at kBase + 8 instead.
  c.gpr[kRa] = 0xFFFFFFF0;
  EXPECT_EQ(run(2), kInterpretBudget);
  EXPECT_EQ(c.pc, kBase + 4 + 16);

  load({regimm(18, kA0, 4), interpreter_addiu(kV0, 0, 1)});  // bltzall not taken: link, skip the slot
  c.gpr[kRa] = 0;
  c.gpr[kV0] = 0;
  // A budget of one is enough because the skipped slot is not counted. a0 still holds 5 from the
  // first case, so the branch is not taken.
  EXPECT_EQ(run(1), kInterpretBudget);
  EXPECT_EQ(c.gpr[kRa], kBase + 8);
  EXPECT_EQ(c.gpr[kV0], 0u);
  EXPECT_EQ(c.pc, kBase + 8);
}

TEST_F(InterpreterTest, JumpsAndLinks) {
  // The low 26 bits of the word, 0x02201010, times 4 give 0x08804040. The same field is used with
  // opcode 3 for the jal below.
  load({0x0A201010, kInterpreterNop});  // j 0x08804040
  EXPECT_EQ(run(2), kInterpretBudget);
  EXPECT_EQ(c.pc, 0x08804040u);

  load({0x0E201010, kInterpreterNop});  // jal 0x08804040
  EXPECT_EQ(run(2), kInterpretBudget);
  EXPECT_EQ(c.pc, 0x08804040u);
  EXPECT_EQ(c.gpr[kRa], kBase + 8);

  // The jump target keeps the top four bits of the slot's address.
  load({0x08000010, kInterpreterNop}, 0x88804000);  // j with target 0x40
  EXPECT_EQ(run(2), kInterpretBudget);
  // The field 0x10 gives 0x40, and the slot at 0x88804004 supplies the top digit 8. The budget
  // ends the call before anything is fetched from the target.
  EXPECT_EQ(c.pc, 0x80000040u);

  load({kInterpreterJrRa, interpreter_addiu(kV0, 0, 3)});
  c.gpr[kRa] = 0x08804100;
  EXPECT_EQ(run(2), kInterpretBudget);
  EXPECT_EQ(c.pc, 0x08804100u);
  EXPECT_EQ(c.gpr[kV0], 3u);

  // The target has to be read before the link is written, as both use a0. In the other order the
  // jump would go to kBase + 8.
  load({special(9, kA0, 0, kA0), kInterpreterNop});  // jalr a0, a0: old a0 is the target
  c.gpr[kA0] = 0x08804200;
  EXPECT_EQ(run(2), kInterpretBudget);
  EXPECT_EQ(c.pc, 0x08804200u);
  EXPECT_EQ(c.gpr[kA0], kBase + 8);

  // An rd field of 0 stands for ra here rather than for discarding the link, and register 0 itself
  // must remain zero.
  load({special(9, kA1, 0, 0), kInterpreterNop});  // jalr with an rd field of 0 links ra
  c.gpr[kA1] = 0x08804300;
  c.gpr[kRa] = 0;
  EXPECT_EQ(run(2), kInterpretBudget);
  EXPECT_EQ(c.pc, 0x08804300u);
  EXPECT_EQ(c.gpr[kRa], kBase + 8);
  EXPECT_EQ(c.gpr[0], 0u);
}

TEST_F(InterpreterTest, ControlFlowInADelaySlotIsReported) {
  // A jump inside the slot of a taken branch. pc is moved to the slot, the instruction that cannot
  // be run, and not left on the branch.
  load({branch(4, 0, 0, 4), kInterpreterJrRa});
  c.gpr[kRa] = 0x08805000;
  EXPECT_EQ(run(), kInterpretStopped);
  EXPECT_EQ(runtime.stop_message(),
            "Unsupported Allegrex instruction 0x03E00008 at 0x08804004: control flow in delay slot");
  EXPECT_EQ(c.pc, kBase + 4);
}

TEST_F(InterpreterTest, SyscallInADelaySlotIsReportedAndAHandlerMayTakeIt) {
  std::vector<u32> seen;
  // Returning true tells the interpreter that the instruction has been dealt with, so the call
  // ends with kInterpretHandBack and the Runtime is not stopped.
  set_unsupported_instruction_handler([&seen](Runtime*, AllegrexContext*, u32 pc, u32 word) {
    seen.push_back(pc);
    seen.push_back(word);
    return true;
  });
  // Register 0 is never negative, so this branch would be taken and would link. ra must still be 0
  // afterwards, which requires the slot to be examined before the link is written.
  load({regimm(17, 0, 4), kSyscall});  // bgezal zero: nothing of it may take effect
  c.gpr[kRa] = 0;
  EXPECT_EQ(run(), kInterpretHandBack);
  EXPECT_FALSE(runtime.stopped());
  EXPECT_EQ(c.pc, kBase + 4);
  EXPECT_EQ(c.gpr[kRa], 0u);
  // One pair in the vector means the handler was called exactly once, with the address and word of
  // the slot rather than of the branch.
  EXPECT_EQ(seen, (std::vector<u32>{kBase + 4, kSyscall}));
}

TEST_F(InterpreterTest, UnmappedDelaySlotStopsTheRun) {
  // The branch occupies the last word of RAM, so its slot would be at 0x0A000000, the first
  // address past the end.
  load({branch(4, 0, 0, 4)}, kRamEnd32 - 4);
  EXPECT_EQ(run(), kInterpretStopped);
  EXPECT_EQ(runtime.stop_message(), "Interpreter reached unmapped delay slot at 0x0A000000");
  EXPECT_EQ(c.pc, kRamEnd32);
}

// Reaching an unmapped address after some instructions have run stops the Runtime. Starting at
// one, in the next test, only returns kInterpretUnmapped, neither stops the Runtime nor counts an
// entry, and so leaves the decision to the caller.
TEST_F(InterpreterTest, UnmappedPcDuringTheRunStopsIt) {
  load({kInterpreterJrRa, kInterpreterNop});
  c.gpr[kRa] = 0x00000100;
  EXPECT_EQ(run(), kInterpretStopped);
  EXPECT_EQ(runtime.stop_message(), "Interpreter reached unmapped guest address 0x00000100");
  EXPECT_EQ(c.pc, 0x00000100u);
}

TEST_F(InterpreterTest, UnmappedEntryRunsNothing) {
  c.pc = 0x00000100;
  EXPECT_EQ(run(), kInterpretUnmapped);
  EXPECT_EQ(c.pc, 0x00000100u);
  EXPECT_FALSE(runtime.stopped());
  EXPECT_EQ(interpreter_entry_count(), 0u);
}

TEST_F(InterpreterTest, CodeRunsFromTheScratchpadAndUncachedViews) {
  // The marker is registered by hand because the scratchpad at 0x00010000 is outside the area
  // program() uses by default. Two instructions end at 0x00010008.
  runtime.register_function(0x00010008, end_marker, "scratch end");
  load({interpreter_addiu(kV0, 0, 4), interpreter_addiu(kV0, kV0, 4)}, 0x00010000);
  EXPECT_EQ(run(), kInterpretHandBack);
  EXPECT_EQ(c.gpr[kV0], 8u);
  EXPECT_EQ(c.pc, 0x00010008u);

  // Registered under the plain address, while the code below is written and run through the
  // uncached view at 0x48804000. The lookup has to ignore the view bits, yet pc keeps them when
  // the run ends.
  runtime.register_function(kBase + 8, end_marker, "end");
  load({interpreter_addiu(kV0, 0, 1), interpreter_addiu(kV0, kV0, 1)}, 0x48804000);
  EXPECT_EQ(run(), kInterpretHandBack);  // the registration answers under every view
  EXPECT_EQ(c.pc, 0x48804008u);
}

struct UnsupportedCase {
  u32 word;
  const char* text;
};

TEST_F(InterpreterTest, UnsupportedInstructionsStopWithTheirMnemonic) {
  const UnsupportedCase cases[] = {
      {kSyscall, "syscall not interpreted"},
      {0x0000000D, "break not interpreted"},
      {0x00850034, "special? not interpreted"},
      {0x4C000000, "unknown not interpreted"},
      {0x48000000, "cop2/vfpu not interpreted"},
      {cop1(2, kV0, 0), "unsupported CFC1 control register"},
      {cop1(6, kV0, 1), "unsupported CTC1 control register"},
  };
  for (const UnsupportedCase& t : cases) {
    SCOPED_TRACE(t.text);
    // A new Runtime for every case, because each one is expected to end up stopped and the stop
    // message must belong to this case alone.
    Runtime fresh{0x02000000};
    // The unsupported word comes second. The untouched word before it has to run as a nop (word
    // 0), so the message and pc must name kBase + 4 and not the entry address.
    fresh.memory().store32(kBase + 4, t.word);
    fresh.context().pc = kBase;
    fresh.context().gpr[kV0] = 0x77;
    EXPECT_EQ(interpret(fresh, fresh.context(), 0), kInterpretStopped);
    char word[16];
    std::snprintf(word, sizeof word, "0x%08X", t.word);
    EXPECT_EQ(fresh.stop_message(),
              std::string("Unsupported Allegrex instruction ") + word + " at 0x08804004: " + t.text);
    EXPECT_EQ(fresh.context().pc, kBase + 4);
    // The cfc1 case names v0 as its destination, so the marker 0x77 shows that a refused
    // instruction writes nothing.
    EXPECT_EQ(fresh.context().gpr[kV0], 0x77u);
  }
}

TEST_F(InterpreterTest, AHandlerThatTakesAnInstructionEndsTheCallWithoutStopping) {
  set_unsupported_instruction_handler([](Runtime*, AllegrexContext*, u32, u32) { return true; });
  load({kInterpreterNop, kSyscall, kInterpreterNop});
  EXPECT_EQ(run(), kInterpretHandBack);
  EXPECT_FALSE(runtime.stopped());
  // This handler does not move pc, so it stays on the syscall, and the nop after it has not run.
  EXPECT_EQ(c.pc, kBase + 4);
}

// ---- Memory ----

TEST_F(InterpreterTest, LoadsAndStores) {
  // Guest memory is little-endian, so the bytes are F3, F2, 81, 80. lb at offset 0 sees F3 and
  // extends its sign to 0xFFFFFFF3, while lh at offset 2 sees 0x8081 and gives 0xFFFF8081.
  memory().store32(kData, 0x8081F2F3);
  const u32 lb = itype(32, kA0, kV0, 0), lbu = itype(36, kA0, kInterpreterV1, 0);
  const u32 lh = itype(33, kA0, 8, 2), lhu = itype(37, kA0, 9, 2), lw = itype(35, kA0, 10, 0);
  const u32 sb = itype(40, kA0, kA1, 8), sh = itype(41, kA0, kA1, 12), sw = itype(43, kA0, kA1, 16);
  program({lb, lbu, lh, lhu, lw, sb, sh, sw});
  c.gpr[kA0] = kData;
  c.gpr[kA1] = 0xCAFEBABE;
  EXPECT_EQ(run(), kInterpretHandBack);
  EXPECT_EQ(c.gpr[kV0], 0xFFFFFFF3u);
  EXPECT_EQ(c.gpr[kInterpreterV1], 0xF3u);
  EXPECT_EQ(c.gpr[8], 0xFFFF8081u);
  EXPECT_EQ(c.gpr[9], 0x8081u);
  EXPECT_EQ(c.gpr[10], 0x8081F2F3u);
  // Reading back the whole word shows that sb changed one byte and left the three above it at
  // zero. The sh check works the same way for the upper half.
  EXPECT_EQ(memory().read32(kData + 8), 0xBEu);
  EXPECT_EQ(memory().read32(kData + 12), 0xBABEu);
  EXPECT_EQ(memory().read32(kData + 16), 0xCAFEBABEu);
}

TEST_F(InterpreterTest, MisalignedAccessesUseTheBytesAsGiven) {
  memory().store32(kData, 0x44332211);
  memory().store32(kData + 4, 0x88776655);
  // No address error is raised for these. lw at offset 1 takes bytes 22 33 44 55 and yields
  // 0x55443322, and lh at offset 3 crosses a word boundary to yield 0x5544.
  program({itype(35, kA0, kV0, 1), itype(33, kA0, kInterpreterV1, 3), itype(43, kA0, kA1, 9)});
  c.gpr[kA0] = kData;
  c.gpr[kA1] = 0xAABBCCDD;
  EXPECT_EQ(run(), kInterpretHandBack);
  EXPECT_EQ(c.gpr[kV0], 0x55443322u);
  EXPECT_EQ(c.gpr[kInterpreterV1], 0x5544u);
  EXPECT_EQ(memory().read32(kData + 9), 0xAABBCCDDu);
}

TEST_F(InterpreterTest, UnalignedWordInstructions) {
  // Bytes 0x00..0x0F at kData.
  for (u32 i = 0; i < 16; ++i) memory().store8(kData + i, static_cast<u8>(i));
  // The usual pairs: lwl at a + 3 and lwr at a load the word at any a.
  for (u32 offset = 0; offset < 4; ++offset) {
    SCOPED_TRACE(offset);
    // lwl with offset 3 fills the upper part of the register and lwr with offset 0 the lower part.
    // Together they must replace all four bytes of the marker 0xDEADBEEF.
    load({itype(34, kA0, kV0, 3), itype(38, kA0, kV0, 0)});
    // The four addresses have alignments 1, 2, 3 and 0, so every way of splitting a word between
    // the two instructions is covered.
    c.gpr[kA0] = kData + 1 + offset;
    c.gpr[kV0] = 0xDEADBEEF;
    EXPECT_EQ(run(2), kInterpretBudget);
    const u32 b = 1 + offset;
    // The byte at each address equals its offset from kData, so the expected word follows from the
    // address: at kData + 1 it is 0x04030201.
    EXPECT_EQ(c.gpr[kV0], b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24);
  }
  // And swl at a + 3 with swr at a store one.
  program({itype(42, kA0, kA1, 3), itype(46, kA0, kA1, 0)});
  // The word covers bytes 5 to 8 and straddles two aligned words. Bytes 4 and 9, its neighbours,
  // must keep their values.
  c.gpr[kA0] = kData + 5;
  c.gpr[kA1] = 0xA1B2C3D4;
  EXPECT_EQ(run(), kInterpretHandBack);
  EXPECT_EQ(memory().read32(kData + 5), 0xA1B2C3D4u);
  EXPECT_EQ(memory().read8(kData + 4), 4u);
  EXPECT_EQ(memory().read8(kData + 9), 9u);
  // Single halves merge into the register.
  load({itype(34, kA0, kV0, 0)});  // lwl at (address & 3) = 1
  c.gpr[kA0] = kData + 1;
  c.gpr[kV0] = 0x11223344;
  EXPECT_EQ(run(1), kInterpretBudget);
  // With the address one byte into its word, lwl loads bytes 1 and 0 into the top half as 0x0100
  // and keeps the lower half, 0x3344.
  EXPECT_EQ(c.gpr[kV0], 0x01003344u);
}

// A bad data address is reported by a thrown Error rather than by a stop. pc stays on the load and
// the target register is unchanged.
TEST_F(InterpreterTest, LoadFromUnmappedMemoryThrowsAndLeavesTheRegister) {
  load({itype(35, kA0, kV0, 0)});
  c.gpr[kA0] = 0x00000040;
  c.gpr[kV0] = 0x1234;
  try {
    run();
    FAIL() << "no exception";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "Guest memory access outside PSP RAM/EDRAM at 0x00000040");
  }
  EXPECT_EQ(c.gpr[kV0], 0x1234u);
  EXPECT_EQ(c.pc, kBase);
  EXPECT_EQ(interpreted_instruction_total(), 0u);  // an exception skips the accounting

  // The result would be discarded, but the access is still made and still throws. Skipping loads
  // into register 0 would hide the bad address.
  load({itype(35, kA0, 0, 0)});  // even into register 0
  EXPECT_THROW(run(), Error);
}

// Kept in globals because record_icache is a plain function with no captured state. Tests must
// reset the counter themselves.
u32 g_icache_address = 0;
int g_interpreter_icache_calls = 0;
void record_icache(Runtime*, u32 address) {
  g_icache_address = address;
  ++g_interpreter_icache_calls;
}

TEST_F(InterpreterTest, CacheCallsTheInstructionCacheHookOnlyForItsOperations) {
  // Both words are the cache instruction with a0 as base. Only operation 0x08 is expected to reach
  // the hook, with the address a0 + 16 = 0x08900010; operation 0x1a must pass without a call.
  load({0xBC880010, 0xBC9A0040});  // cache 0x08, 16(a0) ; cache 0x1a, 64(a0)
  c.gpr[kA0] = 0x08900000;
  EXPECT_EQ(run(2), kInterpretBudget);  // no hook: nothing happens
  g_interpreter_icache_calls = 0;
  set_icache_hook(record_icache);
  EXPECT_EQ(icache_hook(), &record_icache);
  // The first run moved pc past both instructions, so it has to be set back to run them again with
  // the hook in place.
  c.pc = kBase;
  EXPECT_EQ(run(2), kInterpretBudget);
  EXPECT_EQ(g_interpreter_icache_calls, 1);
  EXPECT_EQ(g_icache_address, 0x08900010u);
}

TEST_F(InterpreterTest, SyncAndCacheAreNotDelaySlotProblems) {
  // The slot holds sync (0x0000000F), which is allowed there. The branch target is kBase + 8, the
  // nop right after the slot, so the run ends at the marker at kBase + 12.
  program({branch(4, 0, 0, 1), 0x0000000F, kInterpreterNop});
  EXPECT_EQ(run(), kInterpretHandBack);
  EXPECT_EQ(c.pc, kBase + 12);
}

// ---- FPU ----

struct FpuCase {
  const char* name;
  u32 word;  // operands in f1 (fs) and f2 (ft), result in f0 (fd)
  // Raw register bits rather than floats, so that rows can hold infinities, NaNs, -0, and plain
  // integers for cvt.s.w.
  u32 fs, ft;
  // The low two bits choose the rounding of cvt.w.s: 0 nearest, 1 toward zero, 2 toward +infinity,
  // 3 toward -infinity.
  u32 fcr31;
  u32 expected;
};

TEST_F(InterpreterTest, FpuArithmeticAndConversionsTable) {
  const u32 inf = 0x7F800000, ninf = 0xFF800000, nan = 0x7FC00000;
  // Ties differ between two instructions: round.w.s sends halves upward, so 2.5 gives 3 and -2.5
  // gives -2, while cvt.w.s in mode 0 picks the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
  // Conversions saturate: NaN and values from 2^31 up give 0x7FFFFFFF, and large negative ones
  // give 0x80000000. Infinity times zero must give exactly 0x7FC00000, whatever the signs.
  const FpuCase cases[] = {
      {"add.s", fpu_s(0, 2, 1, 0), fbits(1.5f), fbits(2.25f), 0, fbits(3.75f)},
      {"sub.s", fpu_s(1, 2, 1, 0), fbits(1.5f), fbits(2.25f), 0, fbits(-0.75f)},
      {"mul.s", fpu_s(2, 2, 1, 0), fbits(1.5f), fbits(-2.0f), 0, fbits(-3.0f)},
      {"mul.s inf by -0", fpu_s(2, 2, 1, 0), inf, 0x80000000, 0, 0x7FC00000},
      {"mul.s 0 by -inf", fpu_s(2, 2, 1, 0), 0, ninf, 0, 0x7FC00000},
      {"mul.s inf by 2", fpu_s(2, 2, 1, 0), inf, fbits(2.0f), 0, inf},
      {"div.s", fpu_s(3, 2, 1, 0), fbits(1.0f), fbits(4.0f), 0, fbits(0.25f)},
      {"div.s by 0", fpu_s(3, 2, 1, 0), fbits(-1.0f), 0, 0, ninf},
      {"sqrt.s", fpu_s(4, 0, 1, 0), fbits(2.25f), 0, 0, fbits(1.5f)},
      {"abs.s", fpu_s(5, 0, 1, 0), fbits(-2.0f), 0, 0, fbits(2.0f)},
      {"abs.s nan", fpu_s(5, 0, 1, 0), 0xFFC00001, 0, 0, 0x7FC00001},
      {"mov.s", fpu_s(6, 0, 1, 0), 0x12345678, 0, 0, 0x12345678},
      {"neg.s", fpu_s(7, 0, 1, 0), fbits(2.0f), 0, 0, fbits(-2.0f)},
      {"neg.s zero", fpu_s(7, 0, 1, 0), 0, 0, 0, 0x80000000},
      {"round.w.s 2.5", fpu_s(12, 0, 1, 0), fbits(2.5f), 0, 0, 3},
      {"round.w.s -2.5", fpu_s(12, 0, 1, 0), fbits(-2.5f), 0, 0, static_cast<u32>(-2)},
      {"round.w.s -2.6", fpu_s(12, 0, 1, 0), fbits(-2.6f), 0, 0, static_cast<u32>(-3)},
      {"round.w.s nan", fpu_s(12, 0, 1, 0), nan, 0, 0, 0x7FFFFFFF},
      {"trunc.w.s", fpu_s(13, 0, 1, 0), fbits(-2.7f), 0, 0, static_cast<u32>(-2)},
      {"ceil.w.s", fpu_s(14, 0, 1, 0), fbits(-2.7f), 0, 0, static_cast<u32>(-2)},
      {"ceil.w.s up", fpu_s(14, 0, 1, 0), fbits(2.1f), 0, 0, 3},
      {"floor.w.s", fpu_s(15, 0, 1, 0), fbits(-2.1f), 0, 0, static_cast<u32>(-3)},
      {"floor.w.s -inf", fpu_s(15, 0, 1, 0), ninf, 0, 0, 0x80000000},
      {"cvt.w.s 2.5 nearest", fpu_s(36, 0, 1, 0), fbits(2.5f), 0, 0, 2},
      {"cvt.w.s 3.5 nearest", fpu_s(36, 0, 1, 0), fbits(3.5f), 0, 0, 4},
      {"cvt.w.s -2.5 nearest", fpu_s(36, 0, 1, 0), fbits(-2.5f), 0, 0, static_cast<u32>(-2)},
      {"cvt.w.s 2.5 toward zero", fpu_s(36, 0, 1, 0), fbits(2.5f), 0, 1, 2},
      {"cvt.w.s -2.5 toward +inf", fpu_s(36, 0, 1, 0), fbits(-2.5f), 0, 2, static_cast<u32>(-2)},
      {"cvt.w.s 2.5 toward +inf", fpu_s(36, 0, 1, 0), fbits(2.5f), 0, 2, 3},
      {"cvt.w.s -2.5 toward -inf", fpu_s(36, 0, 1, 0), fbits(-2.5f), 0, 3, static_cast<u32>(-3)},
      {"cvt.w.s 3e9", fpu_s(36, 0, 1, 0), fbits(3.0e9f), 0, 0, 0x7FFFFFFF},
      {"cvt.w.s -3e9", fpu_s(36, 0, 1, 0), fbits(-3.0e9f), 0, 0, 0x80000000},
      {"cvt.w.s 2^31", fpu_s(36, 0, 1, 0), fbits(2147483648.0f), 0, 0, 0x7FFFFFFF},
      {"cvt.w.s -2^31", fpu_s(36, 0, 1, 0), fbits(-2147483648.0f), 0, 0, 0x80000000},
      {"cvt.w.s nan", fpu_s(36, 0, 1, 0), nan, 0, 0, 0x7FFFFFFF},
      {"cvt.w.s +inf", fpu_s(36, 0, 1, 0), inf, 0, 0, 0x7FFFFFFF},
      {"cvt.w.s -inf", fpu_s(36, 0, 1, 0), ninf, 0, 0, 0x80000000},
      {"cvt.s.w", 0x46800820, static_cast<u32>(-7), 0, 0, fbits(-7.0f)},
      {"cvt.s.w rounds", 0x46800820, 0x7FFFFFFF, 0, 0, fbits(2147483648.0f)},
  };
  for (const FpuCase& t : cases) {
    SCOPED_TRACE(t.name);
    load({t.word});
    // A marker in the destination, so that an instruction that writes nothing cannot pass with a
    // value left by the previous case.
    c.fpr[0] = 0xDEADBEEF;
    c.fpr[1] = t.fs;
    c.fpr[2] = t.ft;
    c.fcr31 = t.fcr31;
    EXPECT_EQ(run(1), kInterpretBudget);
    EXPECT_EQ(c.fpr[0], t.expected);
  }
  // A negative square root gives a NaN.
  load({fpu_s(4, 0, 1, 0)});
  c.fpr[1] = fbits(-4.0f);
  run(1);
  // Only the NaN property is checked, not the bits, so its sign and payload are left open.
  EXPECT_TRUE(std::isnan(std::bit_cast<float>(c.fpr[0])));
}

struct CompareCase {
  const char* name;
  // Added to 48 to form the function code. Bit 0 makes the result true for unordered operands, bit
  // 1 for equal and bit 2 for less. Condition 5, c.ult, is thus true for a NaN, and 8 to 15 are
  // expected to give the same answers as 0 to 7.
  u32 condition;
  float fs, ft;
  bool result;
};

TEST_F(InterpreterTest, FpuComparesSetOnlyTheConditionBit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const CompareCase cases[] = {
      {"c.f", 0, 1.0f, 1.0f, false},        {"c.un nan", 1, nan, 1.0f, true},     {"c.un", 1, 1.0f, 1.0f, false},
      {"c.eq +0 -0", 2, 0.0f, -0.0f, true}, {"c.eq nan", 2, nan, nan, false},     {"c.ueq nan", 3, nan, 0.0f, true},
      {"c.lt", 4, 1.0f, 2.0f, true},        {"c.lt nan", 4, nan, 2.0f, false},    {"c.lt equal", 4, 2.0f, 2.0f, false},
      {"c.ult nan", 5, 1.0f, nan, true},    {"c.le", 6, 2.0f, 2.0f, true},        {"c.ule", 7, 3.0f, 2.0f, false},
      {"c.sf (8)", 8, 1.0f, 1.0f, false},   {"c.seq (10)", 10, 1.0f, 1.0f, true}, {"c.ngt (15)", 15, nan, 1.0f, true},
  };
  for (const CompareCase& t : cases) {
    SCOPED_TRACE(t.name);
    load({fpu_s(48 + t.condition, 2, 1, 0)});
    c.fpr[1] = fbits(t.fs);
    c.fpr[2] = fbits(t.ft);
    // The condition bit, 0x00800000, starts as the opposite of the expected result, so each case
    // has to change it. The two low rounding bits are set and must survive the compare.
    c.fcr31 = t.result ? 0x00000003 : 0x00800003;
    EXPECT_EQ(run(1), kInterpretBudget);
    EXPECT_EQ(c.fcr31, t.result ? 0x00800003u : 0x00000003u);
  }
}

TEST_F(InterpreterTest, FpuBranchesFollowTheConditionBit) {
  // c.lt.s f1, f2 ; bc1t +2 ; slot ; fall ; target
  const u32 bc1t = 0x45010002, bc1fl = 0x45020002;
  // Function 60 is 48 + 12, the signalling form of "less than". Since 1.0 < 2.0 the condition bit
  // becomes set and bc1t is taken. The branch is at kBase + 4, so its target is kBase + 8 + 8.
  load({fpu_s(60, 2, 1, 0), bc1t, interpreter_addiu(kV0, 0, 1), kInterpreterNop, kInterpreterNop});
  c.fpr[1] = fbits(1.0f);
  c.fpr[2] = fbits(2.0f);
  EXPECT_EQ(run(3), kInterpretBudget);
  EXPECT_EQ(c.pc, kBase + 4 + 4 + 8);
  EXPECT_EQ(c.gpr[kV0], 1u);

  // Relies on the condition bit still being set by the compare above, because load() changes only
  // memory and pc. A budget of one suffices since the skipped slot is not counted.
  load({bc1fl, interpreter_addiu(kInterpreterV1, 0, 1)});  // condition set: bc1fl not taken skips its slot
  EXPECT_EQ(run(1), kInterpretBudget);
  EXPECT_EQ(c.pc, kBase + 8);
  EXPECT_EQ(c.gpr[kInterpreterV1], 0u);
}

TEST_F(InterpreterTest, FpuTransfersAndControlWord) {
  // mtc1 a0, f3 ; mfc1 v0, f3 ; ctc1 a1, $31 ; cfc1 v1, $31 ; lwc1 f4, 0(a2) ; swc1 f3, 4(a2)
  program({cop1(4, kA0, 3), cop1(0, kV0, 3), cop1(6, kA1, 31), cop1(2, kInterpreterV1, 31), itype(49, kInterpreterA2, 4, 0),
           itype(57, kInterpreterA2, 3, 4)});
  c.gpr[kA0] = 0x3F800000;
  c.gpr[kA1] = 0xFFFFFFFF;
  c.gpr[kInterpreterA2] = kData;
  memory().store32(kData, 0x40490FDB);
  EXPECT_EQ(run(), kInterpretHandBack);
  EXPECT_EQ(c.fpr[3], 0x3F800000u);
  EXPECT_EQ(c.gpr[kV0], 0x3F800000u);
  // ctc1 stores only the bits the register has: writing all ones leaves 0x0181FFFF, and cfc1 reads
  // the masked value back. The mask keeps the condition bit 23 and the rounding bits 0 and 1.
  EXPECT_EQ(c.fcr31, 0x0181FFFFu);
  EXPECT_EQ(c.gpr[kInterpreterV1], 0x0181FFFFu);
  EXPECT_EQ(c.fpr[4], 0x40490FDBu);
  // swc1 writes the bits that mtc1 placed in f3. No step on this path converts the value, so
  // 0x3F800000 arrives unchanged.
  EXPECT_EQ(memory().read32(kData + 4), 0x3F800000u);
}

TEST(FloatConversions, SaturateAndRound) {
  EXPECT_EQ(float_to_int_saturated(2147483520.0f, 0), 2147483520u);  // largest float below 2^31
  EXPECT_EQ(float_to_int_saturated(-0.5f, 0), 0u);
  EXPECT_EQ(float_to_int_saturated(0.5f, 0), 0u);
  EXPECT_EQ(float_to_int_saturated(1.5f, 0), 2u);
  EXPECT_EQ(float_to_int_saturated(-1.5f, 0), static_cast<u32>(-2));
  // The largest float below one half. Computing floor(x + 0.5f) in float would round the sum up to
  // 1.0 and return 1, so this value catches that shortcut.
  EXPECT_EQ(float_round_half_up(0.49999997f), 0u);
  EXPECT_EQ(float_round_half_up(-0.5f), 0u);
  EXPECT_EQ(float_round_half_up(3.0e9f), 0x7FFFFFFFu);
}

// ---- A small program: a loop with calls and memory ----

TEST_F(InterpreterTest, SumLoopProgram) {
  // v0 = sum of the words at a0[0..a1); t0 counts down.
  program({
      special(37, kA1, 0, kInterpreterT0),    // or t0, a1, zero
      special(37, 0, 0, kV0),      // or v0, zero, zero
      branch(6, kInterpreterT0, 0, 6),        // blez t0, done
      kInterpreterNop,                        //
      itype(35, kA0, kInterpreterV1, 0),      // loop: lw v1, 0(a0)
      interpreter_addiu(kInterpreterT0, kInterpreterT0, 0xFFFF),     // interpreter_addiu t0, t0, -1
      interpreter_addiu(kA0, kA0, 4),          // interpreter_addiu a0, a0, 4
      branch(5, kInterpreterT0, 0, -4),       // bne t0, zero, loop
      special(33, kV0, kInterpreterV1, kV0),  // addu v0, v0, v1 (slot)
      kInterpreterNop,                        // done
  });
  // The words are 0, 3, 6 up to 27, which sum to 3 * 45 = 135. The addition sits in the slot of
  // the loop branch, so it also runs on the last pass, when the branch is not taken.
  for (u32 i = 0; i < 10; ++i) memory().store32(kData + 4 * i, i * 3);
  c.gpr[kA0] = kData;
  c.gpr[kA1] = 10;
  EXPECT_EQ(run(), kInterpretHandBack);
  EXPECT_EQ(c.gpr[kV0], 135u);
  EXPECT_EQ(c.gpr[kA0], kData + 40);
  // Four instructions before the loop, including the slot of blez, then five per pass with the
  // slot counted, and the final nop: 55 in total.
  EXPECT_EQ(interpreted_instruction_total(), 4u + 10 * 5 + 1);
}

// ---- Guest test kit programs, with stand-ins for the three system calls ----

std::string g_guest_output;

// Appends a2 bytes starting at a1 to g_guest_output and returns the length in v0 as if everything
// had been written. The first argument is ignored, so all handles end up in the same string.
void stand_in_io_write(Runtime* runtime, AllegrexContext* c) {
  const u32 length = c->gpr[6];
  for (u32 i = 0; i < length; ++i) g_guest_output += static_cast<char>(runtime->memory().read8(c->gpr[5] + i));
  c->gpr[2] = length;
  // Returns to the guest by jumping to ra. A registered function has to move pc itself; otherwise
  // it would still point at this stub.
  c->pc = c->gpr[31];
}

void stand_in_printf(Runtime* runtime, AllegrexContext* c) {
  // Enough of printf for the kit: %d takes the next argument register.
  const std::string format = runtime->memory().read_string(c->gpr[4], 4096);
  // The format is in register 4, so arguments start at 5 and go up by one for each %d. Any other
  // percent sequence is copied to the output as it stands.
  u32 next_argument = 5;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'd') {
      g_guest_output += std::to_string(static_cast<i32>(c->gpr[next_argument++]));
      ++i;
    } else {
      g_guest_output += format[i];
    }
  }
  c->gpr[2] = 0;
  c->pc = c->gpr[31];
}

// Stopping the Runtime ends the dispatcher's run, so pc is not moved. The tests check this message
// to tell a normal exit from any other stop.
void stand_in_exit_game(Runtime* runtime, AllegrexContext*) { runtime->stop("guest exited"); }

// Loads a kit program at 0x08804000, binds its imports to the stand-ins and
// runs it through the dispatcher, which interprets all of its own code.
// Returns false when the program has not been built.
bool run_guest_program(const char* name, Runtime& runtime) {
  const std::filesystem::path path = std::filesystem::path(FARROW_GUEST_DIR) / (std::string(name) + ".elf");
  if (!std::filesystem::exists(path)) return false;
  const PspExecutable executable = read_psp_executable(path);
  // The image has to be in guest memory before the next two steps, because module_info() and
  // read_psp_imports() read from there.
  executable.load(runtime.memory(), kBase);
  const std::optional<PspModuleInfo> info = executable.module_info(runtime.memory(), kBase);
  EXPECT_TRUE(info.has_value());
  // True means only that the program was found. The failed expectation above has already marked
  // the test as failed.
  if (!info) return true;
  for (const PspImport& import : read_psp_imports(runtime.memory(), *info, executable.image_range(kBase))) {
    // Stays null for an import that none of the three identifiers match. The test then fails with
    // the module name and identifier, and the stub is not registered.
    RecompiledFunction stand_in = nullptr;
    if (import.nid == 0x42EC03AC) stand_in = stand_in_io_write;
    if (import.nid == 0x13A5ABEF) stand_in = stand_in_printf;
    if (import.nid == 0x05572A5F) stand_in = stand_in_exit_game;
    EXPECT_NE(stand_in, nullptr) << import.module << " " << std::hex << import.nid;
    if (stand_in != nullptr) runtime.register_function(import.stub_address, stand_in, "stand-in");
  }
  AllegrexContext& c = runtime.context();
  // The stack starts 1 MiB below the end of RAM. The next line sets gp, which comes from the
  // module information and must be in place before the entry point runs.
  c.gpr[29] = 0x09F00000;
  c.gpr[28] = info->gp;
  // The buffer is shared by all guest tests, so it is emptied before every run; callers must copy
  // it before starting another program.
  g_guest_output.clear();
  runtime.run(executable.entry_point(kBase), 100'000'000);
  return true;
}

TEST_F(InterpreterTest, GuestHelloRunsToCompletion) {
  FARROW_REQUIRE_GUEST_PROGRAM(std::filesystem::path(FARROW_GUEST_DIR) / "hello.elf");
  ASSERT_TRUE(run_guest_program("hello", runtime));
  EXPECT_EQ(runtime.stop_message(), "guest exited");
  EXPECT_EQ(g_guest_output,
            "Hello from the guest\n"
            "Hello from the guest through sceKernelPrintf (0 bytes of arguments)\n");
  EXPECT_GT(interpreted_instruction_total(), 0u);
}

TEST_F(InterpreterTest, GuestCpubenchRunsToCompletionAndMatchesNative) {
  FARROW_REQUIRE_GUEST_PROGRAM(std::filesystem::path(FARROW_GUEST_DIR) / "cpubench.elf");
  ASSERT_TRUE(run_guest_program("cpubench", runtime));
  EXPECT_EQ(runtime.stop_message(), "guest exited");
  // The same source compiled for the host prints the same line.
  const std::string native = std::string(FARROW_GUEST_DIR) + "/guest_cpubench_native";
  FARROW_REQUIRE_BUILT_PROGRAM(native);
  const std::string expected = velmora::testing_support::run_shell_output(native).out;
  EXPECT_EQ(g_guest_output, expected);
  // Guards against a hollow match: if both sides were empty, the comparison above would still
  // succeed.
  EXPECT_TRUE(g_guest_output.starts_with("cpubench crc 0x"));
}

// The output of a program the build made for the host, or "" when it could
// not be started.
std::string host_program_output(const std::string& path) {
  return velmora::testing_support::run_shell_output(path).out;
}

// The kit's workloads of other shapes (calls and returns, a bytecode loop,
// sorting and searching, strings, float particles), each run to its end
// through translated blocks and through the stepper: both print what the
// program's host twin prints, after the same number of guest instructions.
class GuestWorkloadTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { set_icache_hook(nullptr); }

  struct Outcome {
    std::string stop_message;
    std::string output;
    u64 instructions = 0;
    // Number of translated blocks. It shows which way the program was run: above zero with blocks,
    // zero with the stepper.
    u64 translated = 0;
  };

  Outcome run_on(bool stepper) {
    // The variable is changed before both the reset and the creation of the Runtime, so whichever
    // of them leads to the switch being read sees the new value.
    if (stepper) {
      setenv("TANDRIL_INTERPRETER_STEPPER", "1", 1);
    } else {
      unsetenv("TANDRIL_INTERPRETER_STEPPER");
    }
    reset_interpreter_state();
    Runtime runtime{0x02000000};
    Outcome outcome;
    // Taken as a difference, so the count belongs to this program even if the total did not start
    // at zero.
    const u64 before = interpreted_instruction_total();
    EXPECT_TRUE(run_guest_program(GetParam(), runtime));
    outcome.instructions = interpreted_instruction_total() - before;
    outcome.stop_message = runtime.stop_message();
    outcome.output = g_guest_output;
    // Has to be read while the local Runtime still exists, since the statistics are looked up
    // through it.
    outcome.translated = block_cache_statistics(runtime).translated;
    return outcome;
  }
};

TEST_P(GuestWorkloadTest, BlocksAndStepperPrintWhatTheHostTwinPrints) {
  const std::string name = GetParam();
  FARROW_REQUIRE_GUEST_PROGRAM(std::filesystem::path(FARROW_GUEST_DIR) / (name + ".elf"));
  const std::string native = std::string(FARROW_GUEST_DIR) + "/guest_" + name + "_native";
  FARROW_REQUIRE_BUILT_PROGRAM(native);
  const std::string expected = host_program_output(native);
  // An assertion rather than an expectation: an empty or failed host run gives no reference, and
  // comparing guest output with it would prove nothing.
  ASSERT_TRUE(expected.starts_with(name + " ")) << expected;
  ASSERT_TRUE(expected.ends_with("\n")) << expected;

  const Outcome blocks = run_on(false);
  EXPECT_EQ(blocks.stop_message, "guest exited");
  EXPECT_EQ(blocks.output, expected);
  EXPECT_GT(blocks.translated, 0u);

  const Outcome stepper = run_on(true);
  EXPECT_EQ(stepper.stop_message, "guest exited");
  EXPECT_EQ(stepper.output, expected);
  EXPECT_EQ(stepper.translated, 0u);
  // Both ways must count alike, including slots and skipped likely slots, or budgets and reports
  // would depend on which one is in use.
  EXPECT_EQ(stepper.instructions, blocks.instructions);
  // Each workload is a few million instructions, like cpubench.
  EXPECT_GT(blocks.instructions, 5'000'000u);
}

// Every name needs two built files, name.elf and guest_name_native. The names also become part of
// the test names, where googletest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kit, GuestWorkloadTest,
                         ::testing::Values("callret", "bytecode", "sortsearch", "strings", "particles"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---- Second opinion: the same instruction sequences under qemu-mipsel ----

struct SequenceCase {
  std::string text;  // assembly; operands in $4/$5 and $f2/$f4, results in $2, $f0, HI, LO, FCR31
  // Loaded as bits into both register sets: a goes to $4 and $f2, b to $5 and $f4. Float cases
  // pass their values through fbits().
  u32 a, b;
};

std::string hex_word(u32 value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// Integer and FPU sequences that MIPS32 and the Allegrex define alike: no
// division by zero, no overflow traps, no conversion out of range, no NaN
// results, no ROUND.W.S ties.
std::vector<SequenceCase> second_opinion_cases() {
  std::vector<SequenceCase> cases;
  // Chosen to reach edges: a zero second operand for movz and movn, shift counts above 31 such as
  // 33 and 35, and sign bits in bytes, halves and words.
  const std::pair<u32, u32> integers[] = {{0x12345678, 0x9ABCDEF0}, {7, 3},          {0xFFFFFFF9, 2},
                                          {0x80000000, 0x7FFFFFFF}, {0x1234, 0},     {0xFFFF8001, 0x0000FFFF},
                                          {0x00000021, 0xFFFFFFE4}, {0x7FFF0000, 35}};
  // The memory sequences use addresses just below $16. Results are stored from $16 upward, so
  // these scratch words do not overwrite them. Sequences whose result is not in $2 move it there,
  // because $5 is not recorded.
  const char* integer_ops[] = {"addu $2,$4,$5",
                               "subu $2,$4,$5",
                               "and $2,$4,$5",
                               "or $2,$4,$5",
                               "xor $2,$4,$5",
                               "nor $2,$4,$5",
                               "slt $2,$4,$5",
                               "sltu $2,$4,$5",
                               "sllv $2,$5,$4",
                               "srlv $2,$5,$4",
                               "srav $2,$5,$4",
                               "rotrv $2,$5,$4",
                               "sll $2,$4,7",
                               "srl $2,$4,13",
                               "sra $2,$4,31",
                               "rotr $2,$4,9",
                               "movz $2,$4,$5",
                               "movn $2,$4,$5",
                               "mult $4,$5",
                               "multu $4,$5",
                               "seb $2,$4",
                               "seh $2,$4",
                               "wsbh $2,$4",
                               "ext $2,$4,3,9",
                               "ext $2,$4,0,32",
                               "ins $5,$4,5,11\n move $2,$5",
                               "addiu $2,$4,-1234",
                               "slti $2,$4,-5",
                               "sltiu $2,$4,-5",
                               "andi $2,$4,0x8f0f",
                               "ori $2,$4,0x8f0f",
                               "xori $2,$4,0x8f0f",
                               "sw $4,-16($16)\n sw $5,-12($16)\n move $2,$5\n lwl $2,-11($16)",
                               "sw $4,-16($16)\n sw $5,-12($16)\n move $2,$5\n lwr $2,-14($16)",
                               "sw $5,-16($16)\n sw $5,-12($16)\n swl $4,-14($16)\n lw $2,-16($16)",
                               "sw $5,-16($16)\n sw $5,-12($16)\n swr $4,-14($16)\n lw $2,-12($16)",
                               "sw $4,-16($16)\n lb $2,-15($16)",
                               "sw $4,-16($16)\n lhu $2,-14($16)",
                               "sw $4,-16($16)\n lh $2,-14($16)"};
  for (const char* op : integer_ops) {
    for (const auto& [a, b] : integers) cases.push_back({op, a, b});
  }
  // Naming $0 as the destination makes the assembler emit the bare divide. The usual form expands
  // into several instructions with a check for zero.
  for (const char* op : {"div $0,$4,$5", "divu $0,$4,$5"}) {
    for (const auto& [a, b] : integers) {
      // Skips the operands for which MIPS32 defines no result. The second condition matches no
      // pair in the present list but keeps the rule if one is added.
      if (b == 0 || (a == 0x80000000 && b == 0xFFFFFFFF)) continue;
      cases.push_back({op, a, b});
    }
  }
  const std::pair<float, float> floats[] = {{1.25f, 2.25f},  {-3.75f, 0.1f},  {1e10f, 3.0f},
                                            {0.001f, -7.0f}, {-2.7f, 100.5f}, {123456.78f, -0.5f},
                                            {2.0f, 2.0f},    {-0.0f, 0.0f},   {3.5f, 1e-30f}};
  const char* float_ops[] = {"add.s $f0,$f2,$f4", "sub.s $f0,$f2,$f4", "mul.s $f0,$f2,$f4", "div.s $f0,$f2,$f4",
                             "abs.s $f0,$f2",     "neg.s $f0,$f2",     "mov.s $f0,$f2",     "cvt.s.w $f0,$f2",
                             "c.eq.s $f2,$f4",    "c.lt.s $f2,$f4",    "c.le.s $f2,$f4",    "c.un.s $f2,$f4",
                             "c.ult.s $f2,$f4",   "c.ole.s $f2,$f4",   "c.f.s $f2,$f4"};
  // The ctc1 forms set the rounding mode. It does not leak into the next case, because every case
  // begins by clearing FCR31.
  const char* conversions[] = {"trunc.w.s $f0,$f2",
                               "ceil.w.s $f0,$f2",
                               "floor.w.s $f0,$f2",
                               "round.w.s $f0,$f2",
                               "cvt.w.s $f0,$f2",
                               "li $9,1\n ctc1 $9,$31\n cvt.w.s $f0,$f2",
                               "li $9,2\n ctc1 $9,$31\n cvt.w.s $f0,$f2",
                               "li $9,3\n ctc1 $9,$31\n cvt.w.s $f0,$f2"};
  for (const auto& [x, y] : floats) {
    for (const char* op : float_ops) {
      if (y == 0.0f && std::string_view(op).starts_with("div.s")) continue;  // 0/0 is a NaN
      cases.push_back({op, fbits(x), fbits(y)});
    }
    // Zero and negative operands are left out, so no NaN can arise here.
    if (x > 0) cases.push_back({"sqrt.s $f0,$f2", fbits(x), fbits(y)});
    // Drops values cvt cannot represent, such as 1e10, and exact halves such as 3.5. On halves
    // round.w.s goes upward here while MIPS32 picks the even neighbour, so the two sides would
    // rightly differ.
    if (std::fabs(x) < 2147483648.0f && std::fabs(x - std::trunc(x)) != 0.5f) {
      for (const char* op : conversions) cases.push_back({op, fbits(x), fbits(y)});
    }
  }
  // The fast float-to-half routine: mask, scale by 2^-112, round through the
  // bits, clamp at infinity, shift, sign back in.
  const char* float_to_half =
      "li $8,0x80000000\n and $9,$4,$8\n xor $10,$4,$9\n li $11,0xFFFFF000\n and $10,$10,$11\n"
      " mtc1 $10,$f6\n li $12,0x07800000\n mtc1 $12,$f8\n mul.s $f0,$f6,$f8\n mfc1 $10,$f0\n"
      " addiu $10,$10,0x1000\n li $12,0x0F800000\n sltu $13,$12,$10\n movn $10,$12,$13\n"
      " srl $2,$10,13\n srl $9,$9,16\n or $2,$2,$9";
  // 65504 is the largest finite half float, 70000 has to become infinity and 1e-5 falls among the
  // subnormal halves.
  for (float x : {100.0f, 1.0f, -2.25f, 65504.0f, 70000.0f, 0.1f, 1e-5f, -1000.5f}) {
    cases.push_back({float_to_half, fbits(x), 0});
  }
  return cases;
}

// The order is fixed in three places that must agree: the stores in second_opinion_program(), this
// count and the names array in the qemu test.
constexpr u32 kWordsPerCase = 5;  // $2, FCR31, $f0, HI, LO

std::string second_opinion_program(const std::vector<SequenceCase>& cases) {
  // noreorder keeps the assembler from moving or adding instructions around the sequences, and
  // noat forbids macros that need $at. The result area begins at $16, 0x10000 bytes below the
  // stack pointer.
  std::string s =
      ".set noreorder\n.set noat\n.set mips32r2\n.globl __start\n__start:\n"
      " li $8,0x10000\n subu $16,$29,$8\n";
  u32 offset = 0;
  for (const SequenceCase& c : cases) {
    s += " li $4," + hex_word(c.a) + "\n li $5," + hex_word(c.b) + "\n mtc1 $4,$f2\n mtc1 $5,$f4\n";
    // Gives every case the same start, so nothing carries over from the one before. The pattern in
    // $2 shows up when a movz or movn does not move.
    s += " li $2,0x5A5A5A5A\n mtc1 $0,$f0\n mthi $0\n mtlo $0\n ctc1 $0,$31\n";
    s += " " + c.text + "\n";
    s += " cfc1 $3,$31\n mfhi $6\n mflo $7\n";
    s += " sw $2," + std::to_string(offset) + "($16)\n sw $3," + std::to_string(offset + 4) + "($16)\n";
    s += " swc1 $f0," + std::to_string(offset + 8) + "($16)\n sw $6," + std::to_string(offset + 12) + "($16)\n";
    s += " sw $7," + std::to_string(offset + 16) + "($16)\n";
    // Each case takes 20 bytes. A store reaches at most 32767 bytes from $16 with its signed
    // 16-bit offset, and larger offsets need $at, which is forbidden above, so this layout holds
    // up to 1638 cases.
    offset += 4 * kWordsPerCase;
  }
  // System call 4004 is write: file 1, the buffer at $16 and the total length. All results go out
  // in one call at the end, followed by 4001, exit.
  s += " li $2,4004\n li $4,1\n move $5,$16\n li $6," + std::to_string(offset) + "\n syscall\n";
  s += " li $2,4001\n li $4,0\n syscall\n";
  return s;
}

std::string g_linux_output;

// The two Linux system calls the program makes: write and exit.
void stand_in_linux_syscall(Runtime* runtime, AllegrexContext* c) {
  if (c->gpr[2] == 4004) {
    for (u32 i = 0; i < c->gpr[6]; ++i) g_linux_output += static_cast<char>(runtime->memory().read8(c->gpr[5] + i));
    c->gpr[2] = c->gpr[6];
    // Linux on MIPS reports failure through $7, so zero here marks the call as successful.
    c->gpr[7] = 0;
    c->pc += 4;
  } else {
    runtime->stop("exit");
  }
}

std::string run_command(const std::string& command) {
  return velmora::testing_support::run_shell_output(command).out;
}

TEST_F(InterpreterTest, SequencesAgreeWithQemu) {
  FARROW_REQUIRE_TOOL("mipsel-linux-gnu-gcc", "gcc-mipsel-linux-gnu");
  FARROW_REQUIRE_TOOL("mipsel-linux-gnu-objcopy", "binutils-mipsel-linux-gnu");
  FARROW_REQUIRE_TOOL("qemu-mipsel", "qemu-user");
  const std::vector<SequenceCase> cases = second_opinion_cases();
  // The process id in the directory name keeps test processes running at the same time from
  // overwriting each other's files.
  const std::filesystem::path dir =
      std::filesystem::path(FARROW_TEST_BINARY_DIR) / ("interpreter_second_opinion_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string source = (dir / "sequences.S").string();
  const std::string program = (dir / "sequences").string();
  const std::string image = (dir / "sequences.bin").string();
  {
    // The inner block closes the stream, so the whole source is on disk before the compiler reads
    // it.
    std::ofstream out(source);
    out << second_opinion_program(cases);
  }
  // The text address must equal kBase, because objcopy reduces the program to the raw bytes of
  // .text and these are copied to kBase below.
  ASSERT_EQ(velmora::testing_support::run_shell("mipsel-linux-gnu-gcc -march=mips32r2 -nostdlib -static "
                                               "-Wl,-Ttext=0x08804000 -Wl,--build-id=none " +
                                               source + " -o " + program +
                                               " && mipsel-linux-gnu-objcopy -O binary -j .text " + program + " " +
                                               image),
            0);
  const std::string expected = run_command("qemu-mipsel " + program);
  std::string code;
  {
    std::ifstream in(image, std::ios::binary);
    code.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Deleted only after qemu has run the program and the image has been read into code, and before
  // the assertions that could end the test early.
  std::filesystem::remove_all(dir);
  // Five words of four bytes per case. A qemu that failed to start or stopped halfway is caught
  // here, before any output is indexed.
  ASSERT_EQ(expected.size(), cases.size() * kWordsPerCase * 4);

  memory().copy_in(kBase, std::span(reinterpret_cast<const u8*>(code.data()), code.size()));
  for (u32 offset = 0; offset + 4 <= code.size(); offset += 4) {
    if (memory().read32(kBase + offset) == kSyscall) {
      runtime.register_function(kBase + offset, stand_in_linux_syscall, "linux syscall");
    }
  }
  c.gpr[29] = 0x09F00000;
  g_linux_output.clear();
  runtime.run(kBase, 10'000'000);
  ASSERT_EQ(runtime.stop_message(), "exit");
  // The comparison below indexes both strings by case, so unequal lengths have to end the test
  // first.
  ASSERT_EQ(g_linux_output.size(), expected.size());

  const char* names[kWordsPerCase] = {"$2", "FCR31 bit 23", "$f0", "HI", "LO"};
  int mismatches = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (u32 k = 0; k < kWordsPerCase; ++k) {
      u32 ours, theirs;
      // Word k of case i starts at byte 4 * (5 * i + k); HI of case 2, for example, is at byte 52.
      std::memcpy(&ours, g_linux_output.data() + 4 * (i * kWordsPerCase + k), 4);
      std::memcpy(&theirs, expected.data() + 4 * (i * kWordsPerCase + k), 4);
      if (k == 1) {  // qemu also records cause and flag bits; only the condition is compared
        ours &= 0x00800000;
        theirs &= 0x00800000;
      }
      // Every mismatch is counted, but only the first 20 are printed. The final check on the count
      // covers the rest.
      if (ours != theirs && ++mismatches <= 20) {
        ADD_FAILURE() << cases[i].text << " with " << hex_word(cases[i].a) << ", " << hex_word(cases[i].b) << ": "
                      << names[k] << " is " << hex_word(ours) << ", qemu says " << hex_word(theirs);
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// ---- Options and diagnostics ----

class InterpreterOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is cleaned before the state is reset, so the next read of the options finds
    // none of these variables.
    for (const char* name : kNames) unsetenv(name);
    reset_interpreter_state();
  }
  void TearDown() override {
    for (const char* name : kNames) unsetenv(name);
    reset_interpreter_state();
  }
  static constexpr const char* kNames[] = {"TANDRIL_NO_INTERPRETER",          "TANDRIL_INTERPRETER_VERBOSE",
                                           "TANDRIL_INTERPRETER_BUDGET",      "TANDRIL_INTERPRETER_WATCH",
                                           "TANDRIL_INTERPRETER_WATCH_LIMIT", "TANDRIL_INTERPRETER_WATCH_WORDS"};
  // Reads the options with exactly one variable set, then removes it so it cannot affect the next
  // call. Each call resets the state, so check the returned options before calling again.
  const InterpreterOptions& read_with(const char* name, const char* value) {
    reset_interpreter_state();
    setenv(name, value, 1);
    read_interpreter_options();
    unsetenv(name);
    return interpreter_options();
  }
};

TEST_F(InterpreterOptionsTest, Defaults) {
  EXPECT_TRUE(interpreter_enabled());
  const InterpreterOptions& o = interpreter_options();
  EXPECT_FALSE(o.verbose);
  EXPECT_EQ(o.budget, 1024u);
  EXPECT_TRUE(o.watch.empty());
  EXPECT_EQ(o.watch_limit, 40u);
  EXPECT_EQ(o.watch_words, 0u);
}

TEST_F(InterpreterOptionsTest, SwitchesAreReadOnce) {
  EXPECT_TRUE(interpreter_enabled());
  setenv("TANDRIL_NO_INTERPRETER", "1", 1);
  // The first call has already read the environment, so the change goes unnoticed until
  // reset_interpreter_state().
  EXPECT_TRUE(interpreter_enabled());
}

TEST_F(InterpreterOptionsTest, EmptyNoInterpreterDisables) {
  // Being set is what counts, not the value: an empty string switches the interpreter off, and it
  // turns verbose on in the same way below.
  setenv("TANDRIL_NO_INTERPRETER", "", 1);
  EXPECT_FALSE(interpreter_enabled());
  EXPECT_TRUE(read_with("TANDRIL_INTERPRETER_VERBOSE", "").verbose);
}

TEST_F(InterpreterOptionsTest, BudgetParsing) {
  // Prefixes choose the base: 0x40 is 64 and 010 is octal 8. Text that is not a number from start
  // to end, such as "12abc", " 5" or "-5", falls back to 1024, and so does zero.
  struct {
    const char* text;
    u64 budget;
  } cases[] = {{"0x40", 64},    {"0X40", 64}, {"010", 8},   {"100", 100}, {"0", 1024},
               {"12abc", 1024}, {"", 1024},   {" 5", 1024}, {"-5", 1024}, {"0x", 1024}};
  for (const auto& t : cases) {
    EXPECT_EQ(read_with("TANDRIL_INTERPRETER_BUDGET", t.text).budget, t.budget) << t.text;
  }
}

TEST_F(InterpreterOptionsTest, WatchListParsing) {
  // Commas and spaces both separate addresses, and the result is sorted without duplicates.
  // Reading ends at the first item that is not a number, so "foo" also discards the 0x200 behind
  // it, and 0x108804000 is cut to its low 32 bits.
  EXPECT_EQ(read_with("TANDRIL_INTERPRETER_WATCH", "0x08804010, 0x08804000 0x08804010").watch,
            (std::vector<u32>{0x08804000, 0x08804010}));
  EXPECT_EQ(read_with("TANDRIL_INTERPRETER_WATCH", "0x100,foo,0x200").watch, (std::vector<u32>{0x100}));
  EXPECT_EQ(read_with("TANDRIL_INTERPRETER_WATCH", "0x108804000").watch, (std::vector<u32>{0x08804000}));
  EXPECT_TRUE(read_with("TANDRIL_INTERPRETER_WATCH", "").watch.empty());
  EXPECT_EQ(read_with("TANDRIL_INTERPRETER_WATCH_LIMIT", "0").watch_limit, 0u);
  // More lenient than the budget: leading digits are used and the rest is ignored, so "7 times" is
  // 7, while "x7" has none and gives the default 40. The word count is capped at 64.
  EXPECT_EQ(read_with("TANDRIL_INTERPRETER_WATCH_LIMIT", "7 times").watch_limit, 7u);
  EXPECT_EQ(read_with("TANDRIL_INTERPRETER_WATCH_LIMIT", "x7").watch_limit, 40u);
  EXPECT_EQ(read_with("TANDRIL_INTERPRETER_WATCH_WORDS", "100").watch_words, 64u);
  EXPECT_EQ(read_with("TANDRIL_INTERPRETER_WATCH_WORDS", "3words").watch_words, 3u);
}

TEST_F(InterpreterOptionsTest, BudgetSwitchAppliesWhenTheCallerPassesZero) {
  setenv("TANDRIL_INTERPRETER_BUDGET", "3", 1);
  Runtime runtime{0x02000000};
  for (u32 i = 0; i < 8; ++i) runtime.memory().store32(kBase + 4 * i, interpreter_addiu(kV0, kV0, 1));
  runtime.context().pc = kBase;
  EXPECT_EQ(interpret(runtime, runtime.context(), 0), kInterpretBudget);
  EXPECT_EQ(runtime.context().gpr[kV0], 3u);
  // An explicit limit overrides the switch. The call continues at kBase + 12 and runs five more
  // additions, so v0 goes from 3 to 8, which uses up the eight loaded words.
  EXPECT_EQ(interpret(runtime, runtime.context(), 5), kInterpretBudget);
  EXPECT_EQ(runtime.context().gpr[kV0], 8u);
}

TEST_F(InterpreterOptionsTest, FirstEntryIsAnnouncedOnceUnlessVerbose) {
  ::testing::internal::CaptureStderr();
  // Only the very first entry prints a line, and neither the second address nor the repeat adds
  // one, yet all three count as entries.
  record_interpreter_entry(0x08804000);
  record_interpreter_entry(0x08804100);
  record_interpreter_entry(0x08804000);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[interpreter] no recompiled function at 0x08804000; interpreting guest code instead\n");
  EXPECT_EQ(interpreter_entry_count(), 3u);

  // read_with() resets the state as well, so the first-entry notice is available again and both
  // addresses are announced.
  read_with("TANDRIL_INTERPRETER_VERBOSE", "1");
  ::testing::internal::CaptureStderr();
  record_interpreter_entry(0x08804000);
  record_interpreter_entry(0x08804100);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[interpreter] no recompiled function at 0x08804000; interpreting guest code instead\n"
            "[interpreter] no recompiled function at 0x08804100; interpreting guest code instead\n");
}

TEST_F(InterpreterOptionsTest, ReportListsTopEntriesAndIsSilentWhenNothingRan) {
  ::testing::internal::CaptureStderr();
  print_interpreter_report(20);
  record_interpreter_entry(0x08804000);  // an entry that ran nothing
  // An entry without instructions is not enough for a report, so the second print stays silent as
  // well. The captured text is only the announcement.
  account_interpreted(0, 0x08804000);
  print_interpreter_report(20);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[interpreter] no recompiled function at 0x08804000; interpreting guest code instead\n");

  record_interpreter_entry(0x08804200);
  record_interpreter_entry(0x08804100);
  account_interpreted(10, 0x08804200);
  account_interpreted(10, 0x08804100);
  account_interpreted(30, 0x08804000);
  // The total is 10 + 10 + 30 + 5 = 55. The report orders entries by instruction count, breaks the
  // tie at 10 in favour of the lower address, and ends after the two lines requested.
  account_interpreted(5, 0x09000000);  // not an entry: counts only in the total
  ::testing::internal::CaptureStderr();
  print_interpreter_report(2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[interpreter] instructions=55 entries=3 unique_addresses=3\n"
            "[interpreter] 0x08804000 instructions=30\n"
            "[interpreter] 0x08804100 instructions=10\n");
}

TEST_F(InterpreterOptionsTest, EntryTableHoldsAtMost4096Addresses) {
  ::testing::internal::CaptureStderr();
  // Four more addresses than the table holds. The first one without a place is 0x08900000 + 4 *
  // 4096 = 0x08904000, whose absence from the report is checked at the end.
  for (u32 i = 0; i < 4100; ++i) record_interpreter_entry(0x08900000 + 4 * i);
  // This address found no place in the table, so its seven instructions appear only in the total.
  account_interpreted(7, 0x08900000 + 4 * 4099);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(interpreter_entry_count(), 4100u);
  EXPECT_EQ(interpreted_instruction_total(), 7u);
  ::testing::internal::CaptureStderr();
  print_interpreter_report(1);
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(report.substr(0, report.find('\n')), "[interpreter] instructions=7 entries=4100 unique_addresses=4096");
  EXPECT_EQ(report.find("0x08904000"), std::string::npos);
}

TEST_F(InterpreterOptionsTest, WatchReportsRegistersAndLimitsItself) {
  setenv("TANDRIL_INTERPRETER_WATCH", "0x08804004", 1);
  setenv("TANDRIL_INTERPRETER_WATCH_LIMIT", "2", 1);
  Runtime runtime{0x02000000};
  AllegrexContext& c = runtime.context();
  // loop: interpreter_addiu v0, v0, 1 ; bne v0, a1, loop ; nop
  runtime.memory().store32(kBase, kInterpreterNop);
  runtime.memory().store32(kBase + 4, interpreter_addiu(kV0, kV0, 1));
  // Offset -2 from the slot at kBase + 12 leads back to the watched addiu at kBase + 4. With a1 =
  // 3 it is visited three times, one more than the limit of 2 allows to be printed.
  runtime.memory().store32(kBase + 8, branch(5, kV0, kA1, -2));
  runtime.memory().store32(kBase + 12, kInterpreterNop);
  runtime.register_function(kBase + 16, end_marker, "end");
  c.pc = kBase;
  c.gpr[kA1] = 3;
  c.gpr[kA0] = 0x11;
  c.gpr[kRa] = 0xABCDEF01;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(interpret(runtime, c, 0), kInterpretHandBack);
  const std::string out = ::testing::internal::GetCapturedStderr();
  // The registers are shown as they are before the watched instruction runs: the first line has v0
  // = 0 and the second v0 = 1.
  EXPECT_EQ(out,
            "[interpreter] no recompiled function at 0x08804000; interpreting guest code instead\n"
            "[watch] 0x08804004 #1 v0=0x00000000 a0=0x00000011 a1=0x00000003 a2=0x00000000 a3=0x00000000 "
            "s0=0x00000000 s1=0x00000000 s2=0x00000000 ra=0xABCDEF01\n"
            "[watch] 0x08804004 #2 v0=0x00000001 a0=0x00000011 a1=0x00000003 a2=0x00000000 a3=0x00000000 "
            "s0=0x00000000 s1=0x00000000 s2=0x00000000 ra=0xABCDEF01\n");
}

TEST_F(InterpreterOptionsTest, WatchDumpsWordsAtA0InRowsOfEight) {
  setenv("TANDRIL_INTERPRETER_WATCH", "0x08804000", 1);
  setenv("TANDRIL_INTERPRETER_WATCH_WORDS", "100", 1);
  // Read explicitly, because this test calls print_watch_report() directly and does not go through
  // interpret().
  read_interpreter_options();
  Runtime runtime{0x02000000};
  AllegrexContext& c = runtime.context();
  for (u32 i = 0; i < 64; ++i) runtime.memory().store32(kData + 4 * i, i);
  c.gpr[kA0] = kData;
  ::testing::internal::CaptureStderr();
  print_watch_report(runtime, c, kBase);
  const std::string out = ::testing::internal::GetCapturedStderr();
  std::string expected =
      "[watch] 0x08804000 #1 v0=0x00000000 a0=0x08900000 a1=0x00000000 a2=0x00000000 a3=0x00000000 "
      "s0=0x00000000 s1=0x00000000 s2=0x00000000 ra=0x00000000\n         [a0]";
  char item[40];
  for (u32 i = 0; i < 64; ++i) {
    // Starts a new row before items 8, 16 and so on, but not before the first. Offsets are bytes
    // in hexadecimal, so item 10 prints as +28=0x0000000A.
    if (i != 0 && i % 8 == 0) expected += "\n              ";
    std::snprintf(item, sizeof item, " +%x=0x%08X", 4 * i, i);
    expected += item;
  }
  expected += "\n";
  EXPECT_EQ(out, expected);

  // Words that are not all mapped: only the register line.
  c.gpr[kA0] = kRamEnd32 - 8;
  ::testing::internal::CaptureStderr();
  print_watch_report(runtime, c, kBase);
  const std::string short_out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(short_out.find("[a0]"), std::string::npos);
  EXPECT_NE(short_out.find("#2 "), std::string::npos);
}

TEST_F(InterpreterOptionsTest, WatchWithoutLimitPrintsEveryVisit) {
  setenv("TANDRIL_INTERPRETER_WATCH", "0x08804000", 1);
  setenv("TANDRIL_INTERPRETER_WATCH_LIMIT", "0", 1);
  read_interpreter_options();
  Runtime runtime{0x02000000};
  ::testing::internal::CaptureStderr();
  // 45 visits go past the default limit of 40, so seeing #45 proves that 0 means no limit and not
  // the default.
  for (int i = 0; i < 45; ++i) print_watch_report(runtime, runtime.context(), kBase);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("#45 "), std::string::npos);

  // Also restarts the visit numbering, so the second half counts from 1 again. The watched address
  // is still in the environment and is picked up by the next read.
  reset_interpreter_state();
  setenv("TANDRIL_INTERPRETER_WATCH_LIMIT", "40", 1);
  read_interpreter_options();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 41; ++i) print_watch_report(runtime, runtime.context(), kBase);
  const std::string limited = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(limited.find("#40 "), std::string::npos);
  EXPECT_EQ(limited.find("#41 "), std::string::npos);
}

}  // namespace
}  // namespace tandril
