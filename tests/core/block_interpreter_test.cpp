// The interpreter's two paths: translated blocks (the default) against the
// stepper (TANDRIL_INTERPRETER_STEPPER), which stays the reference. Code that
// changes while it is translated must run in its new form whichever way it
// changed, and both paths must count, stop and fail alike.

#include "core/block_interpreter.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/dispatcher.h"
#include "core/guest_memory.h"
#include "core/interpreter.h"
#include "core/interpreter_options.h"
#include "core/runtime.h"
#include "core/vfpu.h"

namespace tandril {
namespace {

constexpr u32 kBlockInterpreterBase = 0x08804000;
constexpr u32 kRoutine = 0x08808000;
constexpr u32 kBlockInterpreterData = 0x08900000;
constexpr u32 kBack = 0x0880F000;  // a registered function the routines return to

constexpr u32 kBlockInterpreterV0 = 2, kV1 = 3, kBlockInterpreterA0 = 4, kBlockInterpreterA1 = 5, kA2 = 6, kT0 = 8, kT1 = 9, kBlockInterpreterRa = 31;

constexpr u32 block_interpreter_itype(u32 opcode, u32 rs, u32 rt, u32 imm) {
  return (opcode << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
constexpr u32 addiu(u32 rt, u32 rs, u32 imm) { return block_interpreter_itype(9, rs, rt, imm); }
constexpr u32 lui(u32 rt, u32 imm) { return block_interpreter_itype(15, 0, rt, imm); }
constexpr u32 ori(u32 rt, u32 rs, u32 imm) { return block_interpreter_itype(13, rs, rt, imm); }
constexpr u32 lw(u32 rt, u32 base, u32 offset) { return block_interpreter_itype(35, base, rt, offset); }
constexpr u32 sw(u32 rt, u32 base, u32 offset) { return block_interpreter_itype(43, base, rt, offset); }
constexpr u32 beq(u32 rs, u32 rt, i32 offset) { return block_interpreter_itype(4, rs, rt, static_cast<u32>(offset)); }
constexpr u32 bne(u32 rs, u32 rt, i32 offset) { return block_interpreter_itype(5, rs, rt, static_cast<u32>(offset)); }
constexpr u32 beql(u32 rs, u32 rt, i32 offset) { return block_interpreter_itype(20, rs, rt, static_cast<u32>(offset)); }
constexpr u32 jal(u32 target) { return (3u << 26) | ((target >> 2) & 0x03FFFFFF); }
constexpr u32 cache_icache(u32 base, u32 offset) { return block_interpreter_itype(47, base, 0x08, offset); }  // icache hit invalidate
constexpr u32 addu(u32 rd, u32 rs, u32 rt) { return (rs << 21) | (rt << 16) | (rd << 11) | 33; }
constexpr u32 sll(u32 rd, u32 rt, u32 sa) { return (rt << 16) | (rd << 11) | (sa << 6); }
constexpr u32 kNop = 0;
constexpr u32 kJrRa = 0x03E00008;

void back(Runtime*, AllegrexContext*) {}

enum class Path { blocks, stepper };

std::string path_name(const ::testing::TestParamInfo<Path>& info) {
  return info.param == Path::blocks ? "Blocks" : "Stepper";
}

// Selects the interpreter's path for the next interpret calls.
void use_path(Path path) {
  if (path == Path::stepper) {
    setenv("TANDRIL_INTERPRETER_STEPPER", "1", 1);
  } else {
    unsetenv("TANDRIL_INTERPRETER_STEPPER");
  }
  reset_interpreter_state();
}

// The test programs start every case from the environment and process-wide
// state they started with, so a case may switch paths freely.
class BlockInterpreterTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime.register_function(kBack, back, "back"); }

  // Writes words through guest memory's bounds-tested stores.
  void put(u32 address, std::initializer_list<u32> words) {
    for (u32 w : words) {
      memory().store32(address, w);
      address += 4;
    }
  }
  // Writes words behind guest memory's back, as recompiled code's own RAM
  // stores do: nothing hears of them.
  void put_unnoticed(u32 address, std::initializer_list<u32> words) {
    for (u32 w : words) {
      std::memcpy(memory().ram_base() + (address - kRamStart), &w, 4);
      address += 4;
    }
  }
  int run_at(u32 pc, u64 limit = 0) {
    c.pc = pc;
    return interpret(runtime, c, limit);
  }
  // Calls the routine at kRoutine, which returns to kBack; answers v0.
  u32 call_routine() {
    c.gpr[kBlockInterpreterRa] = kBack;
    EXPECT_EQ(run_at(kRoutine), kInterpretHandBack);
    EXPECT_EQ(c.pc, kBack);
    return c.gpr[kBlockInterpreterV0];
  }
  u64 flushes() { return block_cache_statistics(runtime).flushes; }
  GuestMemory& memory() { return runtime.memory(); }

  Runtime runtime{0x02000000};
  AllegrexContext& c = runtime.context();
};

class CodeChangeTest : public BlockInterpreterTest, public ::testing::WithParamInterface<Path> {
 protected:
  void SetUp() override {
    BlockInterpreterTest::SetUp();
    use_path(GetParam());
  }
};

// A store runs over an instruction later in the same block, and a loop
// rewrites its own first instruction for the passes after the first.
TEST_P(CodeChangeTest, SelfModifyingCodeRunsItsNewForm) {
  put(kBlockInterpreterBase, {
                 lui(kT1, 0x2442),         // t1 = addiu v0, v0, 100
                 ori(kT1, kT1, 0x0064),    //
                 sw(kT1, kBlockInterpreterA0, 0x10),       // over the instruction at +0x10, not yet run
                 kNop,                     //
                 addiu(kBlockInterpreterV0, kBlockInterpreterV0, 1),       // +0x10: runs as addiu v0, v0, 100
                 lui(kT1, 0x2442),         // t1 = addiu v0, v0, 1000
                 ori(kT1, kT1, 0x03E8),    //
                 addiu(kA2, 0, 3),         //
                 addiu(kBlockInterpreterV0, kBlockInterpreterV0, 1),       // +0x20 loop: +1 the first time, +1000 after
                 sw(kT1, kBlockInterpreterA0, 0x20),       //
                 addiu(kA2, kA2, 0xFFFF),  //
                 bne(kA2, 0, -4),          //
                 kNop,                     //
             });
  runtime.register_function(kBlockInterpreterBase + 0x34, back, "end");
  c.gpr[kBlockInterpreterA0] = kBlockInterpreterBase;
  c.gpr[kBlockInterpreterV0] = 0;
  EXPECT_EQ(run_at(kBlockInterpreterBase, 1000), kInterpretHandBack);
  EXPECT_EQ(c.pc, kBlockInterpreterBase + 0x34);
  EXPECT_EQ(c.gpr[kBlockInterpreterV0], 100u + 1 + 1000 + 1000);
  EXPECT_EQ(interpreted_instruction_total(), 8u + 3 * 5);

  // Run again: the code as it now stands.
  c.gpr[kBlockInterpreterV0] = 0;
  EXPECT_EQ(run_at(kBlockInterpreterBase, 1000), kInterpretHandBack);
  EXPECT_EQ(c.gpr[kBlockInterpreterV0], 100u + 3 * 1000);
}

// An overlay replaced in place: bulk copies, fills and writes through a
// mutable host pointer (how file reads land in memory) over translated code.
TEST_P(CodeChangeTest, BulkWritesOverCodeRunTheNewCode) {
  const auto image = [](u32 value) {
    const std::array<u32, 3> words{addiu(kBlockInterpreterV0, 0, value), kJrRa, kNop};
    return words;
  };
  put(kRoutine, {addiu(kBlockInterpreterV0, 0, 1), kJrRa, kNop});
  EXPECT_EQ(call_routine(), 1u);

  const auto copy = image(2);
  memory().copy_in(kRoutine, std::span(reinterpret_cast<const u8*>(copy.data()), sizeof copy));
  EXPECT_EQ(call_routine(), 2u);

  const auto read = image(3);
  u8* target = memory().host_pointer(kRoutine, sizeof read);
  ASSERT_NE(target, nullptr);
  std::memcpy(target, read.data(), sizeof read);
  EXPECT_EQ(call_routine(), 3u);

  // The uncached view of the same bytes.
  const auto uncached = image(4);
  memory().copy_in(kRoutine | 0x40000000, std::span(reinterpret_cast<const u8*>(uncached.data()), sizeof uncached));
  EXPECT_EQ(call_routine(), 4u);

  memory().zero(kRoutine, 4);  // the first instruction becomes a nop
  c.gpr[kBlockInterpreterV0] = 77;
  EXPECT_EQ(call_routine(), 77u);
}

// Code changed behind guest memory's back runs in its new form once the
// instruction cache is invalidated over it: by range, by a guest CACHE
// instruction on its line, or wholly.
TEST_P(CodeChangeTest, InstructionCacheInvalidationRunsTheNewCode) {
  put(kRoutine, {addiu(kBlockInterpreterV0, 0, 1), kJrRa, kNop});
  EXPECT_EQ(call_routine(), 1u);

  // An invalidation elsewhere keeps the translations.
  put_unnoticed(kRoutine, {addiu(kBlockInterpreterV0, 0, 2)});
  const u64 before = flushes();
  memory().invalidate_code(kRoutine + 0x1000, 0x100);
  if (GetParam() == Path::blocks) {
    EXPECT_EQ(call_routine(), 1u);  // still the translation: nothing said the code changed
    EXPECT_EQ(flushes(), before);
  }
  memory().invalidate_code(kRoutine, 4);
  EXPECT_EQ(call_routine(), 2u);

  // The guest's own CACHE instruction, then a call of the routine.
  put(kBlockInterpreterBase, {cache_icache(kBlockInterpreterA1, 0), jal(kRoutine), kNop});
  runtime.register_function(kBlockInterpreterBase + 12, back, "end");
  put_unnoticed(kRoutine, {addiu(kBlockInterpreterV0, 0, 3)});
  c.gpr[kBlockInterpreterA1] = kRoutine + 8;  // any address of the routine's 64-byte line
  EXPECT_EQ(run_at(kBlockInterpreterBase), kInterpretHandBack);
  EXPECT_EQ(c.pc, kBlockInterpreterBase + 12);
  EXPECT_EQ(c.gpr[kBlockInterpreterV0], 3u);

  put_unnoticed(kRoutine, {addiu(kBlockInterpreterV0, 0, 4)});
  memory().invalidate_all_code();
  EXPECT_EQ(call_routine(), 4u);
}

// Registering a function inside a loop that ran (and was linked) before
// makes the next run hand back there.
TEST_P(CodeChangeTest, RegistrationInsideARunningLoopHandsBackThere) {
  put(kBlockInterpreterBase, {
                 addiu(kA2, 0, 100),       //
                 addiu(kBlockInterpreterV0, kBlockInterpreterV0, 1),       // +4 loop
                 addiu(kV1, kV1, 2),       // +8
                 addiu(kA2, kA2, 0xFFFF),  // +12
                 bne(kA2, 0, -4),          // +16
                 kNop,                     // +20
             });
  runtime.register_function(kBlockInterpreterBase + 24, back, "end");
  // The first instruction and seven passes: the loop has run as linked blocks.
  EXPECT_EQ(run_at(kBlockInterpreterBase, 36), kInterpretBudget);
  EXPECT_EQ(c.pc, kBlockInterpreterBase + 4);
  runtime.register_function(kBlockInterpreterBase + 12, back, "inside");
  EXPECT_EQ(interpret(runtime, c, 0), kInterpretHandBack);
  EXPECT_EQ(c.pc, kBlockInterpreterBase + 12);
  EXPECT_EQ(interpreted_instruction_total(), 36u + 2);
}

// A call through a function pointer to an overlay's routine, made often
// enough that the call site knows its target: the overlay is then loaded
// again with other code in the same place (a bulk write, as file reads do),
// and later replaced by recompiled code registered at its entry. Each run
// takes the overlay as it stands.
TEST_P(CodeChangeTest, OverlaySwappedUnderACalledTargetRunsTheNewOne) {
  constexpr u32 kPointer = kBlockInterpreterData + 0x40;
  put(kBlockInterpreterBase, {
                 addiu(kA2, 0, 3),         // 0x00
                 lui(kT0, kPointer >> 16), // 0x04
                 lw(kT1, kT0, kPointer & 0xFFFF),
                 (kT1 << 21) | (kBlockInterpreterRa << 11) | 9,  // 0x0C loop: jalr t1
                 kNop,                     // 0x10
                 addu(kV1, kV1, kBlockInterpreterV0),      // 0x14
                 addiu(kA2, kA2, 0xFFFF),  // 0x18
                 bne(kA2, 0, -5),          // 0x1C -> 0x0C
                 kNop,                     // 0x20
             });
  runtime.register_function(kBlockInterpreterBase + 0x24, back, "end");
  memory().store32(kPointer, kRoutine);
  const auto load_overlay = [&](u32 value) {
    const std::array<u32, 3> words{addiu(kBlockInterpreterV0, 0, value), kJrRa, kNop};
    memory().copy_in(kRoutine, std::span(reinterpret_cast<const u8*>(words.data()), sizeof words));
  };
  const auto run_program = [&] {
    c.gpr[kV1] = 0;
    EXPECT_EQ(run_at(kBlockInterpreterBase, 1000), kInterpretHandBack);
    return c.gpr[kV1];
  };
  load_overlay(5);
  EXPECT_EQ(run_program(), 15u);
  EXPECT_EQ(run_program(), 15u);
  load_overlay(7);
  EXPECT_EQ(run_program(), 21u);
  EXPECT_EQ(c.pc, kBlockInterpreterBase + 0x24);

  // Recompiled code for the overlay: the call hands back at its entry, even
  // though a translation of the entry exists (the interpreter was entered
  // there once).
  runtime.register_function(kRoutine, back, "overlay");
  c.gpr[kBlockInterpreterRa] = kBack;
  EXPECT_EQ(run_at(kRoutine), kInterpretHandBack);
  EXPECT_EQ(c.pc, kBack);
  c.gpr[kV1] = 0;
  EXPECT_EQ(run_at(kBlockInterpreterBase, 1000), kInterpretHandBack);
  EXPECT_EQ(c.pc, kRoutine);
}

// A call interrupted inside its callee (the budget ends there); before the
// run goes on, the return site is written from outside (a bulk write) and
// the run returns into the new code. Then the same with the callee's first
// instruction rewritten while the caller waits at the call.
TEST_P(CodeChangeTest, CodeWrittenWhileACallIsUnderWayRuns) {
  put(kBlockInterpreterBase, {
                 addiu(kA2, 0, 2),        // 0x00
                 jal(kRoutine),           // 0x04 loop
                 kNop,                    // 0x08
                 addiu(kV1, kV1, 1),      // 0x0C the return site
                 addiu(kA2, kA2, 0xFFFF), // 0x10
                 bne(kA2, 0, -5),         // 0x14 -> 0x04
                 kNop,                    // 0x18
             });
  runtime.register_function(kBlockInterpreterBase + 0x1C, back, "end");
  put(kRoutine, {addiu(kBlockInterpreterV0, kBlockInterpreterV0, 1), addiu(kBlockInterpreterV0, kBlockInterpreterV0, 1), kJrRa, kNop});
  // A whole run first: every block and link exists.
  EXPECT_EQ(run_at(kBlockInterpreterBase, 1000), kInterpretHandBack);
  EXPECT_EQ(c.gpr[kV1], 2u);

  c.gpr[kV1] = 0;
  c.gpr[kBlockInterpreterV0] = 0;
  EXPECT_EQ(run_at(kBlockInterpreterBase, 4), kInterpretBudget);  // stops after the callee's first instruction
  EXPECT_EQ(c.pc, kRoutine + 4);
  const u32 replaced = addiu(kV1, kV1, 50);
  memory().copy_in(kBlockInterpreterBase + 0x0C, std::span(reinterpret_cast<const u8*>(&replaced), 4));
  EXPECT_EQ(interpret(runtime, c, 1000), kInterpretHandBack);
  EXPECT_EQ(c.pc, kBlockInterpreterBase + 0x1C);
  EXPECT_EQ(c.gpr[kV1], 100u);
  EXPECT_EQ(c.gpr[kBlockInterpreterV0], 4u);

  c.gpr[kV1] = 0;
  EXPECT_EQ(run_at(kBlockInterpreterBase, 2), kInterpretBudget);  // stops at the callee's entry
  EXPECT_EQ(c.pc, kRoutine);
  put(kRoutine, {addiu(kBlockInterpreterV0, kBlockInterpreterV0, 10)});
  EXPECT_EQ(interpret(runtime, c, 1000), kInterpretHandBack);
  EXPECT_EQ(c.gpr[kV1], 100u);
  EXPECT_EQ(c.gpr[kBlockInterpreterV0], 4u + 2 * 11);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, CodeChangeTest, ::testing::Values(Path::blocks, Path::stepper), path_name);

// ---- Both paths side by side ----

struct Outcome {
  int result = 0;
  u32 pc = 0;
  u64 count = 0;
  u32 last_pc = 0;
  std::array<u32, 32> gpr{};
  u32 hi = 0, lo = 0;
  std::string stop;
  std::string error;

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  out << "result " << o.result << " pc " << std::hex << o.pc << " last " << o.last_pc << std::dec << " count "
      << o.count << " stop '" << o.stop << "' error '" << o.error << "' v0 " << o.gpr[kBlockInterpreterV0] << " v1 " << o.gpr[kV1];
  return out;
}

// The program every budget is tried on: straight code, a taken and a
// not-taken branch, a likely branch that skips its slot, a loop and a call.
const std::vector<u32> kMixedProgram = {
    addiu(kBlockInterpreterV0, 0, 1),         // 0x00
    addiu(kV1, 0, 2),         // 0x04
    addu(kT0, kBlockInterpreterV0, kV1),      // 0x08
    sll(kT0, kT0, 3),         // 0x0C
    beq(kBlockInterpreterV0, kV1, 3),         // 0x10 not taken
    addiu(kBlockInterpreterV0, kBlockInterpreterV0, 5),       // 0x14 slot
    beql(kBlockInterpreterV0, kV1, 3),        // 0x18 likely, not taken: slot skipped
    addiu(kV1, kV1, 100),     // 0x1C slot
    addiu(kA2, 0, 4),         // 0x20
    addu(kV1, kV1, kA2),      // 0x24 loop
    sw(kV1, kBlockInterpreterA0, 0),          // 0x28
    lw(kT1, kBlockInterpreterA0, 0),          // 0x2C
    addiu(kA2, kA2, 0xFFFF),  // 0x30
    bne(kA2, 0, -5),          // 0x34
    addu(kBlockInterpreterV0, kBlockInterpreterV0, kT1),      // 0x38 slot
    jal(kRoutine),            // 0x3C
    kNop,                     // 0x40
    addiu(kBlockInterpreterV0, kBlockInterpreterV0, 1),       // 0x44
    beq(0, 0, -18),           // 0x48 back to 0x04 (and so on)
    kNop,                     // 0x4C
};

class BothPathsTest : public BlockInterpreterTest {
 protected:
  void SetUp() override {
    BlockInterpreterTest::SetUp();
    u32 address = kBlockInterpreterBase;
    for (u32 word : kMixedProgram) {
      memory().store32(address, word);
      address += 4;
    }
    put(kRoutine, {addu(kBlockInterpreterV0, kBlockInterpreterV0, kBlockInterpreterV0), kJrRa, addiu(kV1, kV1, 1)});
  }

  // Runs one interpret call from pc on the given path with fresh registers.
  Outcome run_on(Path path, u32 pc, u64 limit) {
    use_path(path);
    c = AllegrexContext{};
    c.gpr[kBlockInterpreterA0] = kBlockInterpreterData;
    memory().store32(kBlockInterpreterData, 0);
    c.pc = pc;
    set_last_dispatch_pc(0);
    Outcome o;
    try {
      o.result = interpret(runtime, c, limit);
    } catch (const Error& error) {
      o.error = error.what();
    }
    o.pc = c.pc;
    o.count = interpreted_instruction_total();
    o.last_pc = last_dispatch_pc();
    std::copy(std::begin(c.gpr), std::end(c.gpr), o.gpr.begin());
    o.hi = c.hi;
    o.lo = c.lo;
    o.stop = runtime.stop_message();
    return o;
  }

  // Compares run(path, budget) on both paths with every budget from 1 to last.
  template <typename Run>
  void expect_same_at_every_budget(Run&& run, u64 last, const std::string& what = "") {
    for (u64 budget = 1; budget <= last; ++budget) {
      SCOPED_TRACE(what + "budget " + std::to_string(budget));
      const Outcome reference = run(Path::stepper, budget);
      EXPECT_EQ(run(Path::blocks, budget), reference);
    }
  }
  // Runs from pc on both paths with every budget from 1 to last.
  void expect_same_at_every_budget(u32 pc, u64 last, const std::string& what = "") {
    expect_same_at_every_budget([&](Path path, u64 budget) { return run_on(path, pc, budget); }, last, what);
  }
};

// Wherever the budget ends (inside blocks, in branches, after a likely
// branch's skipped slot), both paths stop at the same instruction with the
// same count and registers; the translations stay cached between the calls.
TEST_F(BothPathsTest, EveryBudgetStopsAtTheSameInstruction) {
  for (u64 budget = 1; budget <= 130; ++budget) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    const Outcome reference = run_on(Path::stepper, kBlockInterpreterBase, budget);
    EXPECT_EQ(run_on(Path::blocks, kBlockInterpreterBase, budget), reference);
    EXPECT_EQ(reference.result, kInterpretBudget);
  }
  // From inside the program, where a block starts at the entry pc.
  for (u32 pc = kBlockInterpreterBase + 4; pc < kBlockInterpreterBase + 0x48; pc += 4) {
    for (u64 budget : {1u, 2u, 3u, 7u, 30u}) {
      SCOPED_TRACE("pc " + std::to_string(pc - kBlockInterpreterBase) + " budget " + std::to_string(budget));
      const Outcome reference = run_on(Path::stepper, pc, budget);
      EXPECT_EQ(run_on(Path::blocks, pc, budget), reference);
    }
  }
}

// A failing load leaves the exact pc (a delay slot's own) on both paths, and
// the run stops at an unmapped pc or delay slot alike.
TEST_F(BothPathsTest, FailuresLeaveTheSameState) {
  put(kBlockInterpreterBase + 0x100, {addiu(kBlockInterpreterV0, 0, 9), addiu(kBlockInterpreterA1, 0, 0x10), lw(kT0, kBlockInterpreterA1, 0), addiu(kBlockInterpreterV0, 0, 10)});
  put(kBlockInterpreterBase + 0x200, {addiu(kBlockInterpreterV0, 0, 9), beq(0, 0, 4), lw(kT0, 0, 0x20), kNop});
  put(kBlockInterpreterBase + 0x280, {addiu(kBlockInterpreterV0, 0, 9), jal(kRoutine), lw(kT0, 0, 0x20), kNop});  // the call has written ra
  for (u32 pc : {kBlockInterpreterBase + 0x100, kBlockInterpreterBase + 0x200, kBlockInterpreterBase + 0x280}) {
    const Outcome reference = run_on(Path::stepper, pc, 100);
    EXPECT_NE(reference.error, "");
    EXPECT_EQ(run_on(Path::blocks, pc, 100), reference);
  }
  EXPECT_EQ(run_on(Path::blocks, kBlockInterpreterBase + 0x200, 100).pc, kBlockInterpreterBase + 0x208);

  // A branch in the last word of RAM and a jump to unmapped memory.
  const u32 last = kRamStart + 0x02000000 - 4;
  put(last, {beq(0, 0, 1)});
  put(kBlockInterpreterBase + 0x300, {addiu(kBlockInterpreterV0, 0, 1), lui(kT0, 0x0C00), addiu(kBlockInterpreterRa, kT0, 0), kJrRa, kNop});
  for (u32 pc : {last, kBlockInterpreterBase + 0x300}) {
    const Outcome reference = run_on(Path::stepper, pc, 100);
    EXPECT_EQ(reference.result, kInterpretStopped);
    EXPECT_EQ(run_on(Path::blocks, pc, 100), reference);
  }

  // An overflowing ADD and an unsupported instruction in a block.
  put(kBlockInterpreterBase + 0x400,
      {lui(kT0, 0x7FFF), ori(kT0, kT0, 0xFFFF), addiu(kT1, 0, 1), (kT0 << 21) | (kT1 << 16) | (kBlockInterpreterV0 << 11) | 32});
  put(kBlockInterpreterBase + 0x500, {addiu(kBlockInterpreterV0, 0, 1), 0x0000000D /* break */, addiu(kBlockInterpreterV0, 0, 2)});
  for (u32 pc : {kBlockInterpreterBase + 0x400, kBlockInterpreterBase + 0x500}) {
    const Outcome reference = run_on(Path::stepper, pc, 100);
    EXPECT_EQ(reference.result, kInterpretStopped);
    EXPECT_EQ(run_on(Path::blocks, pc, 100), reference);
  }
}

// Shifts paired with the addition or subtraction after them (a
// multiplication by a constant written out, in every operand order) stop at
// every budget, between the two included, as the stepper does.
TEST_F(BothPathsTest, ShiftAndAddPairsStopAtEveryInstruction) {
  constexpr u32 kT2 = 10;
  const auto subu = [](u32 rd, u32 rs, u32 rt) { return (rs << 21) | (rt << 16) | (rd << 11) | 35; };
  put(kBlockInterpreterBase + 0x600, {
                         addiu(kV1, 0, 0x1234),
                         addiu(kBlockInterpreterA1, 0, 3),
                         sll(kBlockInterpreterV0, kV1, 2),       // loop: v0 = v1 << 2
                         addu(kBlockInterpreterV0, kBlockInterpreterV0, kV1),    //       v0 += v1        (shift result as s)
                         sll(kBlockInterpreterV0, kBlockInterpreterV0, 3),       //       forwarded shift
                         addu(kBlockInterpreterV0, kV1, kBlockInterpreterV0),    //       shift result as t
                         sll(kT2, kBlockInterpreterV0, 5),       //
                         subu(kBlockInterpreterV0, kT2, kBlockInterpreterV0),    //       shifted minus the other
                         sll(kT2, kBlockInterpreterV0, 4),       //
                         subu(kBlockInterpreterV0, kV1, kT2),    //       the other minus shifted
                         sll(kV1, kBlockInterpreterV0, 1),       //
                         addu(kV1, kV1, kV1),    //       the shift's own register twice
                         addu(kBlockInterpreterV0, kBlockInterpreterV0, kBlockInterpreterA1),    //
                         sll(kT2, kBlockInterpreterV0, 2),       //       the other operand is the one shifted:
                         addu(kBlockInterpreterV0, kBlockInterpreterV0, kT2),    //         forwarded, added
                         sll(kT2, kBlockInterpreterV0, 3),       //
                         subu(kBlockInterpreterV0, kBlockInterpreterV0, kT2),    //         forwarded, minus the shifted
                         sll(kT2, kV1, 3),       //
                         subu(kT2, kT2, kV1),    //         from its register, shifted minus it
                         sll(kT0, kV1, 4),       //
                         subu(kV1, kV1, kT0),    //         from its register, it minus shifted
                         sll(kV1, kV1, 1),       //       a shift over its own operand
                         addu(kV1, kV1, kV1),    //         then added to itself
                         addiu(kBlockInterpreterA1, kBlockInterpreterA1, 0xFFFF),
                         bne(kBlockInterpreterA1, 0, -23),
                         kNop,
                         kJrRa,
                         kNop,
                     });
  expect_same_at_every_budget(kBlockInterpreterBase + 0x600, 90);
}

// Runs of shifts, additions, subtractions and moves that only combine one
// register (worked out as products of it): the source overwritten inside the
// run, $zero as an operand, a fifth register written (where a run stops),
// a source taken forwarded, a run cut by an unrelated operation and resumed,
// a run of two, a run into a delay slot and one ending in a register the
// next operation reads forwarded. Every budget and every start agrees with
// the stepper.
TEST_F(BothPathsTest, ProductRunsStopAtEveryInstruction) {
  constexpr u32 kT2 = 10, kT3 = 11, kT4 = 12;
  constexpr u32 kProgram = kBlockInterpreterBase + 0xA00;
  const auto subu = [](u32 rd, u32 rs, u32 rt) { return (rs << 21) | (rt << 16) | (rd << 11) | 35; };
  const auto or_ = [](u32 rd, u32 rs, u32 rt) { return (rs << 21) | (rt << 16) | (rd << 11) | 37; };
  const auto andi = [](u32 rt, u32 rs, u32 imm) { return block_interpreter_itype(12, rs, rt, imm); };
  const std::vector<u32> program = {
      lui(kV1, 0x9E37),       // 0
      ori(kV1, kV1, 0x79B9),  // 1
      addiu(kBlockInterpreterA1, 0, 3),       // 2
      sll(kBlockInterpreterV0, kV1, 2),       // 3 loop: a run with its source overwritten
      addu(kV1, kBlockInterpreterV0, kV1),    // 4   v1 = 5 v1
      sll(kBlockInterpreterV0, kV1, 3),       // 5
      subu(kBlockInterpreterV0, kBlockInterpreterV0, kV1),    // 6
      subu(kT0, 0, kBlockInterpreterV0),      // 7   $zero minus it
      addu(kT1, kT0, 0),      // 8   a move
      sll(kT2, kT1, 1),       // 9   a fifth register: the run ends before
      addu(kT2, kT2, kV1),    // 10
      addiu(kV1, kV1, 7),     // 11  the next source, forwarded
      sll(kT3, kV1, 4),       // 12
      subu(kT3, kT3, kV1),    // 13
      sll(kT3, kT3, 2),       // 14
      addu(kBlockInterpreterV0, kT3, kBlockInterpreterV0),    // 15  another register: not a multiple, the run ends
      andi(kT4, kBlockInterpreterV0, 0xFF),   // 16
      sll(kT4, kT4, 2),       // 17  a run of two
      addu(kT4, kT4, kT4),    // 18
      or_(kBlockInterpreterV0, kBlockInterpreterV0, kT4),     // 19
      sll(kT0, kBlockInterpreterV0, 5),       // 20  a run ending in the branch's slot
      addu(kT0, kT0, kBlockInterpreterV0),    // 21
      sll(kT1, kT0, 3),       // 22
      addiu(kBlockInterpreterA1, kBlockInterpreterA1, 0xFFFF),// 23
      bne(kBlockInterpreterA1, 0, -22),       // 24  -> 3
      subu(kT1, kT1, kT0),    // 25  slot
      sll(kBlockInterpreterV0, kT1, 1),       // 26
      addu(kBlockInterpreterV0, kBlockInterpreterV0, kT1),    // 27
      subu(kBlockInterpreterV0, kBlockInterpreterV0, kT0),    // 28
      addu(kV1, kBlockInterpreterV0, kV1),    // 29  the last written, read forwarded
      kJrRa,                  // 30
      kNop,                   // 31
  };
  for (u32 i = 0; i < program.size(); ++i) memory().store32(kProgram + 4 * i, program[i]);
  expect_same_at_every_budget(kProgram, 100);
  for (u32 start : {3u, 4u, 7u, 9u, 12u, 13u, 20u, 26u}) {
    for (u64 budget : {1u, 2u, 3u, 5u, 8u, 13u, 40u}) {
      SCOPED_TRACE("start " + std::to_string(start) + " budget " + std::to_string(budget));
      const Outcome reference = run_on(Path::stepper, kProgram + 4 * start, budget);
      EXPECT_EQ(run_on(Path::blocks, kProgram + 4 * start, budget), reference);
    }
  }
}

// Branches whose delay slot runs first and that end their block in the same
// operation (each conditional kind taken and not taken, jumps, a slot that
// loads, multiplies or does nothing), branches whose slot writes what they
// test and so keep the usual order, and a slot that overflows: every budget
// and start stops at the same instruction with the same state.
TEST_F(BothPathsTest, BranchesAfterTheirSlotStopAtEveryInstruction) {
  constexpr u32 kT2 = 10, kT3 = 11, kT4 = 12, kT5 = 13;
  constexpr u32 kProgram = kBlockInterpreterBase + 0x800;
  const auto rtype = [](u32 rs, u32 rt, u32 rd, u32 function) {
    return (rs << 21) | (rt << 16) | (rd << 11) | function;
  };
  const auto andi = [](u32 rt, u32 rs, u32 imm) { return block_interpreter_itype(12, rs, rt, imm); };
  const auto blez = [](u32 rs, i32 offset) { return block_interpreter_itype(6, rs, 0, static_cast<u32>(offset)); };
  const auto bgtz = [](u32 rs, i32 offset) { return block_interpreter_itype(7, rs, 0, static_cast<u32>(offset)); };
  const auto bltz = [](u32 rs, i32 offset) { return block_interpreter_itype(1, rs, 0, static_cast<u32>(offset)); };
  const auto bgez = [](u32 rs, i32 offset) { return block_interpreter_itype(1, rs, 1, static_cast<u32>(offset)); };
  const auto bc1 = [](bool when, i32 offset) { return block_interpreter_itype(17, 8, when ? 1 : 0, static_cast<u32>(offset)); };
  const auto at = [&](u32 index) { return kProgram + 4 * index; };
  constexpr u32 kCompareEqual = (17u << 26) | (16u << 21) | 0x32;      // c.eq.s f0, f0: true
  constexpr u32 kCompareUnordered = (17u << 26) | (16u << 21) | 0x31;  // c.un.s f0, f0: false
  put(kProgram, {
                    addiu(kBlockInterpreterA1, 0, 3),                                   // 0
                    andi(kT0, kBlockInterpreterA1, 1),                                  // 1 loop: t0 = a1 & 1
                    beq(kT0, 0, 2),                                     // 2 -> 5
                    addiu(kBlockInterpreterV0, kBlockInterpreterV0, 1),                                 // 3 slot
                    addiu(kV1, kV1, 7),                                 // 4
                    bne(kT0, 0, 2),                                     // 5 -> 8
                    sll(kV1, kV1, 1),                                   // 6 slot
                    addiu(kV1, kV1, 3),                                 // 7
                    blez(kT0, 2),                                       // 8 -> 11
                    lw(kT1, kBlockInterpreterA0, 0),                                    // 9 slot: a load
                    addu(kBlockInterpreterV0, kBlockInterpreterV0, kT1),                                // 10
                    bgtz(kT0, 2),                                       // 11 -> 14
                    kNop,                                               // 12 slot: nothing
                    addiu(kBlockInterpreterV0, kBlockInterpreterV0, 11),                                // 13
                    bltz(kT0, 2),                                       // 14 -> 17, never
                    rtype(kV1, kBlockInterpreterA1, kV1, 38),                           // 15 slot: xor v1, v1, a1
                    addiu(kV1, kV1, 1),                                 // 16
                    bgez(kT0, 2),                                       // 17 -> 20, always
                    rtype(kBlockInterpreterA1, kBlockInterpreterA1, 0, 24),                             // 18 slot: mult a1, a1
                    addiu(kBlockInterpreterV0, kBlockInterpreterV0, 100),                               // 19
                    rtype(0, 0, kT2, 18),                               // 20 mflo t2
                    addu(kBlockInterpreterV0, kBlockInterpreterV0, kT2),                                // 21
                    lui(kT3, at(28) >> 16),                             // 22
                    ori(kT3, kT3, at(28) & 0xFFFF),                     // 23
                    rtype(kT3, 0, 0, 8),                                // 24 jr t3 -> 28
                    addiu(kBlockInterpreterV0, kBlockInterpreterV0, 5),                                 // 25 slot
                    addiu(kBlockInterpreterV0, kBlockInterpreterV0, 1000),                              // 26
                    addiu(kBlockInterpreterV0, kBlockInterpreterV0, 2000),                              // 27
                    (2u << 26) | ((at(31) >> 2) & 0x03FFFFFF),          // 28 j 31
                    rtype(kV1, kBlockInterpreterA1, kV1, 35),                           // 29 slot: subu v1, v1, a1
                    addiu(kV1, kV1, 1000),                              // 30
                    kCompareEqual,                                      // 31
                    bc1(true, 2),                                       // 32 bc1t -> 35
                    addiu(kBlockInterpreterV0, kBlockInterpreterV0, 1),                                 // 33 slot
                    addiu(kBlockInterpreterV0, kBlockInterpreterV0, 1000),                              // 34
                    bc1(false, 2),                                      // 35 bc1f -> 38, not taken
                    addiu(kV1, kV1, 9),                                 // 36 slot
                    addiu(kV1, kV1, 1),                                 // 37
                    addiu(kV1, kV1, 2),                                 // 38
                    bne(kBlockInterpreterA1, 0, -39),                                   // 39 -> 1
                    addiu(kBlockInterpreterA1, kBlockInterpreterA1, 0xFFFF),                            // 40 slot writes what bne tests
                    bne(kBlockInterpreterV0, kV1, 2),                                   // 41 -> 44
                    addu(kBlockInterpreterV0, kV1, 0),                                  // 42 slot writes what bne tests
                    addiu(kBlockInterpreterV0, kBlockInterpreterV0, 1000),                              // 43
                    lui(kT4, 0x7FFF),                                   // 44
                    ori(kT4, kT4, 0xFFFF),                              // 45
                    beq(0, 0, 2),                                       // 46 -> 49
                    rtype(kT4, kT4, kT5, 32),                           // 47 slot: add t5, t4, t4 overflows
                    kNop,                                               // 48
                    kNop,                                               // 49
                });
  // FPU branches whose slot changes the condition they test.
  put(at(64), {kCompareEqual, bc1(true, 2), kCompareUnordered, addiu(kBlockInterpreterV0, kBlockInterpreterV0, 1), bc1(false, 2), kCompareEqual,
               addiu(kV1, kV1, 1), addiu(kBlockInterpreterV0, kBlockInterpreterV0, 5), 0x0000000D /* break */});
  expect_same_at_every_budget(at(64), 10, "condition in the slot, ");
  // A MOVZ in the slot writing what the branch tests, and a store in the
  // slot over translated code (the slot itself, with its own word, so that
  // every run finds the same code): both keep the usual order.
  put(at(80), {addiu(kBlockInterpreterA1, 0, 1), addiu(kT0, 0, 0), bne(kBlockInterpreterA1, 0, 2), rtype(0, kT0, kBlockInterpreterA1, 10) /* movz a1, zero, t0 */,
               addiu(kBlockInterpreterV0, kBlockInterpreterV0, 1000), addiu(kV1, kV1, 1), 0x0000000D});
  expect_same_at_every_budget(at(80), 8, "movz in the slot, ");
  static_assert(sw(kT0, kT1, 0) == 0xAD280000);
  put(at(96), {lui(kT1, at(101) >> 16), ori(kT1, kT1, at(101) & 0xFFFF), lui(kT0, 0xAD28), kNop, bne(kT1, 0, 1),
               sw(kT0, kT1, 0), addiu(kV1, kV1, 1), 0x0000000D});
  expect_same_at_every_budget(at(96), 10, "store in the slot, ");
  // Comparisons with $zero written either way round (BEQZ/BNEZ read one
  // register; BEQ/BNE with $zero first read the other), taken and not.
  put(at(112), {addiu(kBlockInterpreterA1, 0, 2), andi(kT0, kBlockInterpreterA1, 1), beq(0, kT0, 2),
                addiu(kBlockInterpreterV0, kBlockInterpreterV0, 1), addiu(kV1, kV1, 7), bne(0, kT0, 2),
                addiu(kBlockInterpreterV0, kBlockInterpreterV0, 3), addiu(kV1, kV1, 5),
                addiu(kBlockInterpreterA1, kBlockInterpreterA1, 0xFFFF), bgtz(kBlockInterpreterA1, -9), kNop,
                0x0000000D});
  expect_same_at_every_budget(at(112), 40, "zero on the left, ");
  const Outcome whole = run_on(Path::stepper, kProgram, 1000);
  EXPECT_EQ(whole.result, kInterpretStopped);
  EXPECT_EQ(whole.pc, at(47));
  expect_same_at_every_budget(kProgram, 150);
  for (u32 index = 1; index < 48; ++index) {
    for (u64 budget : {1u, 2u, 3u, 5u, 40u, 1000u}) {
      SCOPED_TRACE("start " + std::to_string(index) + " budget " + std::to_string(budget));
      const Outcome reference = run_on(Path::stepper, at(index), budget);
      EXPECT_EQ(run_on(Path::blocks, at(index), budget), reference);
    }
  }
}

// MFHI and MFLO taken together after a multiply or divide, in both orders,
// into one register or two, after MTHI and MTLO, and split by a delay slot:
// every budget stops at the same instruction with the same state.
TEST_F(BothPathsTest, HiAndLoTakenTogetherStopAtEveryInstruction) {
  constexpr u32 kT2 = 10, kT3 = 11;
  const auto rtype = [](u32 rs, u32 rt, u32 rd, u32 function) {
    return (rs << 21) | (rt << 16) | (rd << 11) | function;
  };
  const auto mfhi = [&](u32 rd) { return rtype(0, 0, rd, 16); };
  const auto mflo = [&](u32 rd) { return rtype(0, 0, rd, 18); };
  put(kBlockInterpreterBase + 0xA00, {
                         addiu(kBlockInterpreterA1, 0, 3),
                         lui(kT0, 0x8765),
                         ori(kT0, kT0, 0x4321),
                         addiu(kT1, 0, 0xFFF9),      // loop: t1 = -7
                         rtype(kT0, kT1, 0, 26),     //       div t0, t1
                         mfhi(kBlockInterpreterV0),                  //       both, forwarded
                         mflo(kV1),
                         rtype(kT0, kT1, 0, 25),     //       multu t0, t1
                         mflo(kT2),                  //       the other order
                         mfhi(kT3),
                         addu(kBlockInterpreterV0, kBlockInterpreterV0, kT2),
                         rtype(kV1, 0, 0, 17),       //       mthi v1
                         rtype(kT3, 0, 0, 19),       //       mtlo t3
                         mfhi(kT2),                  //       both from the registers
                         mflo(kT2),                  //       into one register
                         addu(kV1, kV1, kT2),
                         rtype(kT0, kT1, 0, 24),     //       mult t0, t1
                         addiu(kBlockInterpreterA1, kBlockInterpreterA1, 0xFFFF),
                         mfhi(kT3),
                         bne(kBlockInterpreterA1, 0, -17),
                         mflo(kT0),                  //       slot: split from its partner
                         kJrRa,
                         kNop,
                     });
  expect_same_at_every_budget(kBlockInterpreterBase + 0xA00, 70);
}

// Operations that run as pairs (the first going straight to the second's
// code): constants built in two, loads and stores in a row, an address
// scaled then loaded from, byte loads, a multiply then its result, compares
// and counts before their branches, a branch whose slot it must run, likely
// branches taken and not, FPU loads, arithmetic, compares and stores, a
// jump's slot, and a store over the block's own code (written back
// unchanged) that makes the run go on by the slow way from inside a pair.
// Every budget and every start agrees with the stepper.
TEST_F(BothPathsTest, PairsStopAtEveryInstruction) {
  constexpr u32 kT2 = 10, kT3 = 11, kT4 = 12, kT5 = 13, kT6 = 14, kT7 = 15, kS0 = 16, kS1 = 17, kT8 = 24;
  constexpr u32 kProgram = kBlockInterpreterBase + 0xC00;
  const auto rtype = [](u32 rs, u32 rt, u32 rd, u32 function) {
    return (rs << 21) | (rt << 16) | (rd << 11) | function;
  };
  const auto andi = [](u32 rt, u32 rs, u32 imm) { return block_interpreter_itype(12, rs, rt, imm); };
  const auto sltiu = [](u32 rt, u32 rs, u32 imm) { return block_interpreter_itype(11, rs, rt, imm); };
  const auto lbu = [](u32 rt, u32 base, u32 offset) { return block_interpreter_itype(36, base, rt, offset); };
  const auto lwc1 = [](u32 ft, u32 base, u32 offset) { return block_interpreter_itype(49, base, ft, offset); };
  const auto swc1 = [](u32 ft, u32 base, u32 offset) { return block_interpreter_itype(57, base, ft, offset); };
  const auto bnel = [](u32 rs, u32 rt, i32 offset) { return block_interpreter_itype(21, rs, rt, static_cast<u32>(offset)); };
  const auto cop1 = [](u32 fmt, u32 ft, u32 fs, u32 fd, u32 function) {
    return (17u << 26) | (fmt << 21) | (ft << 16) | (fs << 11) | (fd << 6) | function;
  };
  const auto mtc1 = [&](u32 rt, u32 fs) { return cop1(4, rt, fs, 0, 0); };
  const auto mfc1 = [&](u32 rt, u32 fs) { return cop1(0, rt, fs, 0, 0); };
  const auto bc1f = [](i32 offset) { return block_interpreter_itype(17, 8, 0, static_cast<u32>(offset)); };
  const auto at = [&](u32 index) { return kProgram + 4 * index; };
  const std::vector<u32> program = {
      lui(kT0, kBlockInterpreterData >> 16),             // 0  a constant in two: li, then ori forwarded
      ori(kT0, kT0, 0x40),               // 1
      lui(kT1, 0x1234),                  // 2
      addiu(kT1, kT1, 0x5678),           // 3  li, then addiu forwarded
      addiu(kBlockInterpreterA1, 0, 4),                  // 4
      lui(kT2, at(0) >> 16),             // 5  the program's own address
      ori(kT2, kT2, at(0) & 0xFFFF),     // 6
      lw(kT3, kT2, 4 * 20),              // 7  loop: the word at 20, to write back
      sw(kT1, kT0, 0),                   // 8  stores in a row
      sw(kBlockInterpreterA1, kT0, 4),                   // 9
      lw(kBlockInterpreterV0, kT0, 0),                   // 10 loads in a row, the second's base forwarded
      lw(kV1, kT0, 4),                   // 11
      addiu(kV1, kV1, 3),                // 12
      sll(kT4, kBlockInterpreterA1, 2),                  // 13 an address scaled, added, loaded from
      addu(kT4, kT0, kT4),               // 14
      lw(kT5, kT4, 0),                   // 15
      lbu(kT6, kT0, 1),                  // 16 a byte, then a shift
      rtype(0, kT1, kT7, (4 << 6) | 2),  // 17 srl t7, t1, 4
      lbu(kT6, kT7, 0xFFFF),             // 18 a byte from a forwarded base (never mapped: skipped below)
      andi(kT6, kT6, 0x0F),              // 19
      sw(kT3, kT2, 4 * 20),              // 20 the word written back over itself: code changed
      rtype(kT1, kBlockInterpreterA1, 0, 25),            // 21 multu t1, a1, then the low word
      rtype(0, 0, kS0, 18),              // 22 mflo s0
      sltiu(kT8, kS0, 0x100),            // 23 a compare, then its branch (slot empty)
      bne(kT8, 0, 2),                    // 24 -> 27
      kNop,                              // 25
      addiu(kS1, kS1, 1),                // 26
      rtype(kBlockInterpreterV0, kV1, kT8, 43),          // 27 sltu t8, v0, v1
      beq(kT8, 0, 2),                    // 28 -> 31
      kNop,                              // 29
      addiu(kS1, kS1, 2),                // 30
      mtc1(kBlockInterpreterA1, 0),                      // 31 f0 = a1 as a float
      cop1(20, 0, 0, 0, 32),             // 32 cvt.s.w f0, f0
      swc1(0, kT0, 8),                   // 33
      lwc1(2, kT0, 8),                   // 34 FPU loads in a row
      lwc1(4, kT0, 8),                   // 35
      cop1(16, 4, 2, 6, 2),              // 36 mul.s f6, f2, f4
      cop1(16, 2, 6, 8, 0),              // 37 add.s f8, f6, f2
      swc1(8, kT0, 12),                  // 38
      cop1(16, 6, 8, 0, 0x3C),           // 39 c.lt.s f8, f6: false
      kNop,                              // 40 the FPU compare's customary gap
      bc1f(2),                           // 41 -> 44
      addiu(kS1, kS1, 32),               // 42 slot
      addiu(kS1, kS1, 4),                // 43
      mfc1(kT6, 8),                      // 44
      addu(kS1, kS1, kT6),               // 45
      bnel(kBlockInterpreterA1, kV1, 2),                 // 46 likely: taken while a1 != v1, -> 49
      cop1(16, 2, 2, 2, 2),              // 47 slot: mul.s f2, f2, f2
      addiu(kS1, kS1, 8),                // 48
      mfc1(kT7, 2),                      // 49
      addu(kS1, kS1, kT7),               // 50
      addiu(kBlockInterpreterA1, kBlockInterpreterA1, 0xFFFF),           // 51
      bne(kBlockInterpreterA1, 0, -46),                  // 52 -> 7
      addiu(kBlockInterpreterV0, kBlockInterpreterV0, 1),                // 53 slot, run before the branch's end
      bne(kBlockInterpreterA1, kBlockInterpreterV0, 2),                  // 54 -> 57
      addiu(kBlockInterpreterA1, kBlockInterpreterA1, 1),                // 55 slot writing what the branch reads
      addiu(kS1, kS1, 16),               // 56
      kJrRa,                             // 57
      addiu(kV1, kV1, 5),                // 58 slot, run before the jump
  };
  for (u32 i = 0; i < program.size(); ++i) memory().store32(at(i), program[i]);
  // The byte load from an unmapped address fails; the run from there on is
  // tried once without it.
  expect_same_at_every_budget(kProgram, 40, "with the failing load: ");
  memory().store32(at(18), kNop);
  expect_same_at_every_budget(kProgram, 240);
  for (u32 start : {1u, 3u, 8u, 11u, 15u, 21u, 23u, 27u, 32u, 35u, 39u, 42u, 46u, 51u, 54u, 57u}) {
    for (u64 budget : {1u, 2u, 3u, 4u, 7u, 12u, 60u}) {
      SCOPED_TRACE("start " + std::to_string(start) + " budget " + std::to_string(budget));
      const Outcome reference = run_on(Path::stepper, at(start), budget);
      EXPECT_EQ(run_on(Path::blocks, at(start), budget), reference);
    }
  }
}

// Loads and stores through RAM's mirrors (the uncached and the kernel view)
// and at its last bytes, in every width; a misaligned store from the page
// before a routine that rewrites the routine's first word; and a jump through
// a register to more targets than the site keeps. Every budget stops where
// the stepper stops.
TEST_F(BothPathsTest, MemoryEdgesAndManyJumpTargetsStopAtEveryInstruction) {
  constexpr u32 kT2 = 10, kT3 = 11, kT4 = 12;
  const auto sb = [](u32 rt, u32 base, u32 offset) { return block_interpreter_itype(40, base, rt, offset); };
  const auto sh = [](u32 rt, u32 base, u32 offset) { return block_interpreter_itype(41, base, rt, offset); };
  const auto lb = [](u32 rt, u32 base, u32 offset) { return block_interpreter_itype(32, base, rt, offset); };
  const auto lh = [](u32 rt, u32 base, u32 offset) { return block_interpreter_itype(33, base, rt, offset); };
  const auto lbu = [](u32 rt, u32 base, u32 offset) { return block_interpreter_itype(36, base, rt, offset); };
  const auto lhu = [](u32 rt, u32 base, u32 offset) { return block_interpreter_itype(37, base, rt, offset); };
  const auto sltiu = [](u32 rt, u32 rs, u32 imm) { return block_interpreter_itype(11, rs, rt, imm); };
  const auto jr_reg = [](u32 rs) { return (rs << 21) | 8u; };
  const auto jalr_reg = [](u32 rs) { return (rs << 21) | (kBlockInterpreterRa << 11) | 9u; };
  const auto jump = [](u32 target) { return (2u << 26) | ((target >> 2) & 0x03FFFFFF); };

  // Each store comes before the loads of its bytes, so every run sees the
  // values it wrote itself.
  constexpr u32 kEdges = kBlockInterpreterBase + 0x2000;
  put(kEdges, {
                  lui(kT0, 0x4890),                   // the uncached view of the data
                  addiu(kT1, 0, 0x1234 | 0x8000),     // a value with the sign bits set
                  sw(kT1, kT0, 0x10),                 //
                  lw(kBlockInterpreterV0, kBlockInterpreterA0, 0x10),  // read back through the plain view
                  lui(kT2, 0x8890),                   // the kernel view
                  lw(kV1, kT2, 0x10),                 //
                  sh(kBlockInterpreterV0, kT2, 0x16), //
                  lh(kA2, kT0, 0x16),                 //
                  lhu(kBlockInterpreterA1, kBlockInterpreterA0, 0x16),  //
                  sb(kT1, kT0, 0x13),                 //
                  lb(kT4, kT2, 0x13),                 //
                  lui(kT3, 0x0A00),                   // the end of RAM
                  sb(kT1, kT3, 0xFFFF),               // its last byte
                  lbu(kBlockInterpreterV0, kT3, 0xFFFF),  //
                  lb(kV1, kT3, 0xFFFF),               //
                  sh(kT4, kT3, 0xFFFE),               // its last half
                  lhu(kA2, kT3, 0xFFFE),              //
                  lh(kT0, kT3, 0xFFFE),               //
                  sw(kT1, kT3, 0xFFFC),               // its last word
                  lw(kT2, kT3, 0xFFFC),               //
                  kJrRa,                              // ra 0: unmapped, the run stops
                  kNop,
              });
  expect_same_at_every_budget(kEdges, 24, "edges: ");

  // The routine starts a page; the store at two bytes before it reaches its
  // first word (little-endian: the store's upper half becomes the word's
  // lower half) and turns "addiu v0, v0, 1" into "addiu v0, v0, 0x100".
  constexpr u32 kRewriter = kBlockInterpreterBase + 0x2100, kRewritten = kBlockInterpreterBase + 0x2200;
  put(kRewritten, {addiu(kBlockInterpreterV0, kBlockInterpreterV0, 1), kJrRa, kNop});
  put(kRewriter, {
                     lui(kT0, kRewritten >> 16),
                     ori(kT0, kT0, kRewritten & 0xFFFF),
                     jalr_reg(kT0),     // the routine as it is
                     kNop,
                     lui(kT1, 0x0100),  //
                     sw(kT1, kT0, 0xFFFE),  // misaligned, from the page before
                     jalr_reg(kT0),     // the routine as it is now
                     kNop,
                     kJrRa,             // back to the nop above, and again
                     kNop,
                 });
  const auto rewriter_from_the_start = [&](Path path, u64 budget) {
    put(kRewritten, {addiu(kBlockInterpreterV0, kBlockInterpreterV0, 1)});
    Outcome o = run_on(path, kRewriter, budget);
    o.hi = memory().read32(kRewritten);  // the routine's first word as the run left it
    return o;
  };
  expect_same_at_every_budget(rewriter_from_the_start, 20, "rewriter: ");
  EXPECT_EQ(rewriter_from_the_start(Path::blocks, 12).gpr[kBlockInterpreterV0], 0x101u);

  // Forty targets of one jump, in turn: more than the site keeps, so they
  // also displace each other.
  constexpr u32 kTargets = 40;
  constexpr u32 kLoop = kBlockInterpreterBase + 0x2400, kStubs = kBlockInterpreterBase + 0x2800;
  put(kLoop, {
                 lui(kT0, kStubs >> 16),
                 ori(kT0, kT0, kStubs & 0xFFFF),
                 addiu(kBlockInterpreterA1, kBlockInterpreterA1, 1),  // loop: the next target
                 sltiu(kT1, kBlockInterpreterA1, kTargets),
                 bne(kT1, 0, 2),
                 kNop,
                 addiu(kBlockInterpreterA1, 0, 0),
                 sll(kT2, kBlockInterpreterA1, 4),
                 addu(kT2, kT2, kT0),
                 jr_reg(kT2),
                 kNop,
             });
  for (u32 i = 0; i < kTargets; ++i) {
    put(kStubs + 16 * i, {addiu(kBlockInterpreterV0, kBlockInterpreterV0, i + 1), jump(kLoop + 8), kNop, kNop});
  }
  expect_same_at_every_budget(kLoop, 500, "targets: ");
  const Outcome long_run = run_on(Path::blocks, kLoop, 20000);
  EXPECT_EQ(long_run, run_on(Path::stepper, kLoop, 20000));
}

// Loads and stores in a row through one base register (saving and restoring
// registers, copying fields), integer and FPU: the run ends at a load into
// its base; a run next to the end of RAM, one that fails in its second
// access, and one whose first store rewrites the run's own later words all
// behave as the stepper does, wherever the budget ends.
TEST_F(BothPathsTest, LoadAndStoreRunsStopAtEveryInstruction) {
  constexpr u32 kT2 = 10, kT3 = 11, kT4 = 12, kT5 = 13, kT6 = 14, kT7 = 15, kS0 = 16, kS1 = 17, kT9 = 25;
  const auto cop1 = [](u32 fmt, u32 ft, u32 fs, u32 fd, u32 function) {
    return (17u << 26) | (fmt << 21) | (ft << 16) | (fs << 11) | (fd << 6) | function;
  };
  const auto mtc1 = [&](u32 rt, u32 fs) { return cop1(4, rt, fs, 0, 0); };
  const auto mfc1 = [&](u32 rt, u32 fs) { return cop1(0, rt, fs, 0, 0); };
  const auto lwc1 = [](u32 ft, u32 base, u32 offset) { return block_interpreter_itype(49, base, ft, offset); };
  const auto swc1 = [](u32 ft, u32 base, u32 offset) { return block_interpreter_itype(57, base, ft, offset); };
  constexpr u32 kRuns = kBlockInterpreterBase + 0x3000;
  const std::vector<u32> runs = {
      addiu(kBlockInterpreterA1, kBlockInterpreterA0, 0x100),  // 0
      addiu(kT0, 0, 11),                                        // 1
      addiu(kT1, 0, 22),                                        // 2
      sw(kT0, kBlockInterpreterA1, 0),                          // 3  six stores, offsets either side
      sw(kT1, kBlockInterpreterA1, 4),                          // 4
      sw(kT0, kBlockInterpreterA1, 0xFFF8),                     // 5
      sw(kT1, kBlockInterpreterA1, 56),                         // 6
      sw(kT0, kBlockInterpreterA1, 0xFFC8),                     // 7
      sw(kT1, kBlockInterpreterA1, 8),                          // 8
      sw(kT1, kBlockInterpreterA1, 124),                        // 9  a seventh, further off
      lw(kBlockInterpreterV0, kBlockInterpreterA1, 4),          // 10 loads; the last writes the base
      lw(kV1, kBlockInterpreterA1, 0xFFF8),                     // 11
      lw(kA2, kBlockInterpreterA1, 56),                         // 12
      lw(kS1, kBlockInterpreterA1, 0xFFC8),                     // 13
      lw(kT9, kBlockInterpreterA1, 8),                          // 14
      lw(kBlockInterpreterA1, kBlockInterpreterA1, 0),          // 15 a1 = 11
      lw(kT2, kBlockInterpreterA1, 0),                          // 16 fails (a1 = 11), or is a move in its place
      addiu(kBlockInterpreterA1, kBlockInterpreterA0, 0x200),   // 17
      mtc1(kT0, 0),                                             // 18
      mtc1(kT1, 2),                                             // 19
      swc1(0, kBlockInterpreterA1, 0),                          // 20 FPU stores and loads in a row
      swc1(2, kBlockInterpreterA1, 8),                          // 21
      swc1(2, kBlockInterpreterA1, 16),                         // 22
      lwc1(4, kBlockInterpreterA1, 8),                          // 23
      lwc1(6, kBlockInterpreterA1, 0),                          // 24
      lwc1(8, kBlockInterpreterA1, 16),                         // 25
      mfc1(kT3, 4),                                             // 26
      mfc1(kT4, 6),                                             // 27
      mfc1(kT5, 8),                                             // 28
      lui(kT6, 0x0A00),                                         // 29 the end of RAM
      lw(kT7, kT6, 0xFFFC),                                     // 30 its last words, one at a time
      lw(kS0, kT6, 0xFFF8),                                     // 31
      kJrRa,                                                    // 32 ra 0: the run stops
      kNop,
  };
  constexpr u32 kFailing = 16;
  // Every run starts from the program (with or without the failing load)
  // and from cleared data, so that a store left out shows.
  const auto runs_from_the_start = [&](Path path, u32 pc, u64 budget, bool failing) {
    for (u32 i = 0; i < runs.size(); ++i) {
      memory().store32(kRuns + 4 * i, i != kFailing ? runs[i] : failing ? runs[i] : addu(kT2, kBlockInterpreterA1, 0));
    }
    for (u32 offset = 0; offset < 0x240; offset += 4) memory().store32(kBlockInterpreterData + offset, 0);
    Outcome o = run_on(path, pc, budget);
    o.hi = memory().read32(kBlockInterpreterData + 0x108);  // the sixth store's word
    o.lo = memory().read32(kBlockInterpreterData + 0x210);  // the third FPU store's word
    return o;
  };
  for (const bool failing : {false, true}) {
    expect_same_at_every_budget(
        [&](Path path, u64 budget) { return runs_from_the_start(path, kRuns, budget, failing); }, 40,
        std::string(failing ? "failing " : "") + "runs: ");
  }
  for (u32 start : {3u, 4u, 6u, 9u, 10u, 11u, 14u, 20u, 23u, 30u}) {
    for (u64 budget : {1u, 2u, 3u, 5u, 30u}) {
      SCOPED_TRACE("start " + std::to_string(start) + " budget " + std::to_string(budget));
      const Outcome reference = runs_from_the_start(Path::stepper, kRuns + 4 * start, budget, false);
      EXPECT_EQ(runs_from_the_start(Path::blocks, kRuns + 4 * start, budget, false), reference);
    }
  }
  const Outcome whole = runs_from_the_start(Path::blocks, kRuns, 100, false);
  EXPECT_EQ(whole.gpr[kBlockInterpreterV0], 22u);
  EXPECT_EQ(whole.gpr[kV1], 11u);
  EXPECT_EQ(whole.gpr[kA2], 22u);
  EXPECT_EQ(whole.gpr[kS1], 11u);
  EXPECT_EQ(whole.gpr[kT9], 22u);
  EXPECT_EQ(whole.gpr[kT2], 11u);  // the base the last load of the run wrote
  EXPECT_EQ(whole.gpr[kBlockInterpreterA1], 0x08900200u);
  EXPECT_EQ(whole.gpr[kT3], 22u);
  EXPECT_EQ(whole.gpr[kT4], 11u);
  EXPECT_EQ(whole.hi, 22u);
  EXPECT_EQ(whole.lo, 22u);
  EXPECT_NE(runs_from_the_start(Path::blocks, kRuns, 100, true).error, "");

  // A run whose second load is past the end of RAM fails there.
  constexpr u32 kPastTheEnd = kBlockInterpreterBase + 0x3100;
  put(kPastTheEnd, {lui(kT6, 0x0A00), lw(kT7, kT6, 0xFFFC), lw(kS0, kT6, 0), lw(kS1, kT6, 0xFFF8), kJrRa, kNop});
  expect_same_at_every_budget(kPastTheEnd, 8, "past the end: ");
  EXPECT_EQ(run_on(Path::blocks, kPastTheEnd, 8).pc, kPastTheEnd + 8);

  // A load into the base register ends its run: the load after it uses the
  // new base.
  constexpr u32 kNewBase = kBlockInterpreterBase + 0x3300;
  put(kNewBase, {
                    addiu(kBlockInterpreterA1, kBlockInterpreterA0, 0x300),
                    addiu(kT0, kBlockInterpreterA0, 0x380),
                    addiu(kT1, 0, 33),
                    sw(kT0, kBlockInterpreterA1, 4),
                    sw(kT1, kT0, 0),
                    lw(kBlockInterpreterV0, kBlockInterpreterA1, 0),
                    lw(kBlockInterpreterA1, kBlockInterpreterA1, 4),
                    lw(kV1, kBlockInterpreterA1, 0),
                    kJrRa,
                    kNop,
                });
  for (u32 offset = 0x300; offset < 0x384; offset += 4) memory().store32(kBlockInterpreterData + offset, 0);
  expect_same_at_every_budget(kNewBase, 12, "new base: ");
  EXPECT_EQ(run_on(Path::blocks, kNewBase, 12).gpr[kV1], 33u);

  // The first store of a run writes the run's third and fourth words (an
  // "addiu s0, s0, 7" over a store), which must run in their new form.
  constexpr u32 kOverItself = kBlockInterpreterBase + 0x3200;
  const std::vector<u32> over_itself = {
      lui(kT9, kOverItself >> 16),
      ori(kT9, kT9, (kOverItself + 16) & 0xFFFF),  // t9: the first store's address
      lui(kT0, addiu(kS0, kS0, 7) >> 16),
      ori(kT0, kT0, addiu(kS0, kS0, 7) & 0xFFFF),
      sw(kT0, kT9, 8),   // 4 over 6
      sw(kT0, kT9, 12),  // 5 over 7
      sw(kT0, kT9, 0xFFF0),
      sw(kT0, kT9, 0xFFF4),
      kJrRa,
      kNop,
  };
  const auto over_itself_from_the_start = [&](Path path, u64 budget) {
    for (u32 i = 0; i < over_itself.size(); ++i) memory().store32(kOverItself + 4 * i, over_itself[i]);
    Outcome o = run_on(path, kOverItself, budget);
    o.hi = memory().read32(kOverItself);  // what the run left in its first words
    o.lo = memory().read32(kOverItself + 4);
    return o;
  };
  expect_same_at_every_budget(over_itself_from_the_start, 14, "over itself: ");
  EXPECT_EQ(over_itself_from_the_start(Path::blocks, 14).gpr[kS0], 14u);
}

// A run of stores through one base register that starts in the code page
// before a routine's page and ends on the routine's first word (not the
// page's): the routine, called (and so translated) before, runs in its new
// form when called again. The page before holds no code, so only the
// routine's page tells of the write.
TEST_F(BothPathsTest, AStoreRunIntoTheNextPageRewritesATranslatedRoutine) {
  constexpr u32 kProgram = 0x08860000;
  constexpr u32 kRewritten = 0x08860210;  // 16 bytes into a code page
  constexpr u32 kPage = 1u << GuestMemory::kCodePageShift;
  static_assert(kRewritten % kPage == 16);
  constexpr u32 kBefore = kRewritten - 32;  // the run's base, in the page before
  static_assert(kBefore / kPage + 1 == kRewritten / kPage);
  static_assert(addiu(kBlockInterpreterV0, kBlockInterpreterV0, 0x100) == 0x24420100);
  put(kProgram, {
                    lui(kT0, kBefore >> 16),                   // 0x00
                    ori(kT0, kT0, kBefore & 0xFFFF),           // 0x04
                    jal(kRewritten),                           // 0x08 the routine as it is: v0 += 1
                    kNop,                                      // 0x0C
                    lui(kT1, 0x2442),                          // 0x10 t1 = addiu v0, v0, 0x100
                    ori(kT1, kT1, 0x0100),                     // 0x14
                    sw(kT1, kT0, 0),                           // 0x18 the page before
                    sw(kT1, kT0, 12),                          // 0x1C its last word
                    sw(kT1, kT0, 32),                          // 0x20 the routine's first word
                    jal(kRewritten),                           // 0x24 the routine as it is now: v0 += 0x100
                    kNop,                                      // 0x28
                    (2u << 26) | ((kBack >> 2) & 0x03FFFFFF),  // 0x2C j back
                    kNop,                                      // 0x30
                });
  const auto from_the_start = [&](Path path, u64 budget) {
    put(kRewritten, {addiu(kBlockInterpreterV0, kBlockInterpreterV0, 1), kJrRa, kNop});
    for (u32 offset = 0; offset < 16; offset += 4) memory().store32(kBefore + offset, 0);
    Outcome o = run_on(path, kProgram, budget);
    o.hi = memory().read32(kRewritten);                               // the routine's first word as the run left it
    o.lo = memory().read32(kBefore) + memory().read32(kBefore + 12);  // the page before's two words
    return o;
  };
  // 4 to the call, 3 in the routine, 2 for the word, 3 stores, 2 to the
  // call, 3 in the routine, 2 back: 19 instructions.
  expect_same_at_every_budget(from_the_start, 20, "store run: ");
  for (const Path path : {Path::stepper, Path::blocks}) {
    SCOPED_TRACE(path == Path::blocks ? "blocks" : "stepper");
    const Outcome whole = from_the_start(path, 20);
    EXPECT_EQ(whole.result, kInterpretHandBack);
    EXPECT_EQ(whole.pc, kBack);
    EXPECT_EQ(whole.gpr[kBlockInterpreterV0], 0x101u);
    EXPECT_EQ(whole.hi, 0x24420100u);
    EXPECT_EQ(whole.lo, 2 * 0x24420100u);
    EXPECT_EQ(whole.count, 19u);
  }
}

// Calls through a register whose delay slot may run before the call: the
// link in ra, in another register, and in the target's own register; a
// slot that writes the target's register; a slot load that fails after the
// link was written. Every budget stops where the stepper stops.
TEST_F(BothPathsTest, CallsThroughRegistersStopAtEveryInstruction) {
  constexpr u32 kT8 = 24, kT9 = 25, kT2 = 10;
  const auto jalr_to = [](u32 rd, u32 rs) { return (rs << 21) | (rd << 11) | 9u; };
  const auto jr_reg = [](u32 rs) { return (rs << 21) | 8u; };
  constexpr u32 kCaller = kBlockInterpreterBase + 0x3400;
  constexpr u32 kByRa = kBlockInterpreterBase + 0x3500, kByT0 = kByRa + 0x40, kByT9 = kByRa + 0x80;
  put(kByRa, {addiu(kBlockInterpreterV0, kBlockInterpreterV0, 1), kJrRa, kNop});
  put(kByT0, {addiu(kBlockInterpreterV0, kBlockInterpreterV0, 0x10), jr_reg(kT0), kNop});
  put(kByT9, {addiu(kBlockInterpreterV0, kBlockInterpreterV0, 0x100), jr_reg(kT9), kNop});
  put(kCaller, {
                   lui(kT8, kByT0 >> 16),                                // 0
                   ori(kT8, kT8, kByT0 & 0xFFFF),                        // 1
                   lui(kT9, kByRa >> 16),                                // 2
                   ori(kT9, kT9, kByRa & 0xFFFF),                        // 3
                   jalr_to(kBlockInterpreterRa, kT9),                    // 4 link in ra
                   addiu(kBlockInterpreterA1, kBlockInterpreterA1, 1),   // 5 slot
                   jalr_to(kT0, kT8),                                    // 6 link in t0
                   addu(kA2, kBlockInterpreterA1, 0),                    // 7 slot: a move
                   ori(kT9, kT9, kByT9 & 0xFFFF),                        // 8
                   jalr_to(kT9, kT9),                                    // 9 link in the target's register
                   addiu(kBlockInterpreterA1, kBlockInterpreterA1, 2),   // 10 slot
                   lui(kT9, kByRa >> 16),                                // 11
                   ori(kT9, kT9, kByRa & 0xFFFF),                        // 12
                   jalr_to(kBlockInterpreterRa, kT9),                    // 13 the slot writes the target's register
                   addiu(kT9, kT9, 0x40),                                //  14 slot
                   beq(0, 0, -16),                                       // 15 again, from 0
                   kNop,                                                 // 16
               });
  expect_same_at_every_budget(kCaller, 120);
  for (u32 start : {4u, 5u, 6u, 9u, 13u}) {
    for (u64 budget : {1u, 2u, 3u, 4u, 9u, 40u}) {
      SCOPED_TRACE("start " + std::to_string(start) + " budget " + std::to_string(budget));
      const Outcome reference = run_on(Path::stepper, kCaller + 4 * start, budget);
      EXPECT_EQ(run_on(Path::blocks, kCaller + 4 * start, budget), reference);
    }
  }
  const Outcome once = run_on(Path::blocks, kCaller, 25);
  EXPECT_EQ(once.gpr[kBlockInterpreterV0], 0x112u);

  // The slot's load fails: the link register has been written, nothing else.
  constexpr u32 kFailing = kBlockInterpreterBase + 0x3600;
  put(kFailing, {lui(kT8, kByT0 >> 16), ori(kT8, kT8, kByT0 & 0xFFFF), jalr_to(kT1, kT8), lw(kT2, 0, 0x20), kNop});
  const Outcome reference = run_on(Path::stepper, kFailing, 100);
  EXPECT_NE(reference.error, "");
  EXPECT_EQ(reference.gpr[kT1], kFailing + 16);
  EXPECT_EQ(run_on(Path::blocks, kFailing, 100), reference);
}

// Blocks are translated once and reused; a run that never writes code keeps
// them all.
TEST_F(BothPathsTest, TranslationsAreKeptWhileTheCodeStaysTheSame) {
  run_on(Path::blocks, kBlockInterpreterBase, 500);
  const BlockCacheStatistics first = block_cache_statistics(runtime);
  EXPECT_GT(first.translated, 0u);
  run_on(Path::blocks, kBlockInterpreterBase, 500);
  const BlockCacheStatistics second = block_cache_statistics(runtime);
  EXPECT_EQ(second.translated, first.translated);
  EXPECT_EQ(second.flushes, 0u);
}

// ---- Calls, returns and jumps to registers ----

constexpr u32 kS0 = 16, kS1 = 17, kS2 = 18, kS3 = 19, kT2 = 10, kT3 = 11, kT4 = 12, kT6 = 14, kT9 = 25, kSp = 29;
constexpr u32 jr(u32 rs) { return (rs << 21) | 8; }
constexpr u32 jalr(u32 rs) { return (rs << 21) | (kBlockInterpreterRa << 11) | 9; }
constexpr u32 j(u32 target) { return (2u << 26) | ((target >> 2) & 0x03FFFFFF); }
constexpr u32 or_(u32 rd, u32 rs, u32 rt) { return (rs << 21) | (rt << 16) | (rd << 11) | 37; }
constexpr u32 divu(u32 rs, u32 rt) { return (rs << 21) | (rt << 16) | 27; }
constexpr u32 mfhi(u32 rd) { return (rd << 11) | 16; }
constexpr u32 bgezal(u32 rs, i32 offset) { return block_interpreter_itype(1, rs, 17, static_cast<u32>(offset)); }

// A program of calls: through a table of function pointers (six entries,
// five functions, one call site), a leaf, a nested call, a tail call into a
// recursion 36 deep (one return site, many returns in a row), a
// switch through a jump table with six cases in rotation, a return whose
// delay slot overwrites ra, a callee that returns past its caller (popping
// the caller's frame), and a longjmp-like return to an address saved two
// calls up. Every budget stops where the stepper stops.
TEST_F(BothPathsTest, CallsAndReturnsStopAtEveryInstruction) {
  constexpr u32 kCalls = 0x08840000;
  constexpr u32 kLeaf = kCalls + 0x200, kNested = kCalls + 0x300, kTail = kCalls + 0x400, kRecurse = kCalls + 0x500;
  constexpr u32 kSwitch = kCalls + 0x600, kSlotRa = kCalls + 0x700, kPopper = kCalls + 0x800,
                kPopped = kCalls + 0x880;
  constexpr u32 kLong = kCalls + 0x900, kLongInner = kCalls + 0x980, kLongJump = kCalls + 0xA00;
  constexpr u32 kTable = kBlockInterpreterData + 0x100, kJumpTable = kBlockInterpreterData + 0x200;
  put(kCalls, {
                  lui(kSp, 0x0890),           // 0x00
                  ori(kSp, kSp, 0x7000),      // 0x04
                  addiu(kS0, 0, 14),          // 0x08 passes
                  lui(kS1, kTable >> 16),     // 0x0C
                  ori(kS1, kS1, kTable & 0xFFFF),
                  addiu(kT3, 0, 6),           // 0x14 loop
                  divu(kS0, kT3),             // 0x18
                  mfhi(kT0),                  // 0x1C
                  sll(kT0, kT0, 2),           // 0x20
                  addu(kT0, kT0, kS1),        // 0x24
                  lw(kT9, kT0, 0),            // 0x28
                  jalr(kT9),                  // 0x2C through the table
                  addu(kBlockInterpreterA0, kS0, 0),          // 0x30 slot
                  addu(kV1, kV1, kBlockInterpreterV0),        // 0x34
                  jal(kPopper),               // 0x38
                  kNop,                       // 0x3C
                  addiu(kV1, kV1, 7),         // 0x40 where the popped call comes back
                  jal(kLong),                 // 0x44
                  addu(kBlockInterpreterA0, kS0, 0),          // 0x48
                  addu(kV1, kV1, kBlockInterpreterV0),        // 0x4C where the long jump comes back
                  addiu(kS0, kS0, 0xFFFF),    // 0x50
                  bne(kS0, 0, -17),           // 0x54 -> 0x14
                  kNop,                       // 0x58
                  j(kBack),                   // 0x5C
                  kNop,                       // 0x60
              });
  put(kLeaf, {addu(kBlockInterpreterV0, kBlockInterpreterA0, kBlockInterpreterA0), kJrRa, addiu(kBlockInterpreterV0, kBlockInterpreterV0, 1)});
  put(kNested, {
                   addiu(kSp, kSp, 0xFFF8),
                   sw(kBlockInterpreterRa, kSp, 0),
                   jal(kLeaf),
                   addiu(kBlockInterpreterA0, kBlockInterpreterA0, 3),
                   lw(kBlockInterpreterRa, kSp, 0),
                   addiu(kBlockInterpreterV0, kBlockInterpreterV0, 1),
                   kJrRa,
                   addiu(kSp, kSp, 8),
               });
  put(kTail, {j(kRecurse), addiu(kBlockInterpreterA0, 0, 35)});
  put(kRecurse, {
                    addiu(kSp, kSp, 0xFFF8),  // 0x00
                    sw(kBlockInterpreterRa, kSp, 0),          // 0x04
                    sw(kBlockInterpreterA0, kSp, 4),          // 0x08
                    beq(kBlockInterpreterA0, 0, 5),           // 0x0C -> 0x24
                    addiu(kBlockInterpreterV0, 0, 0),         // 0x10
                    jal(kRecurse),            // 0x14
                    addiu(kBlockInterpreterA0, kBlockInterpreterA0, 0xFFFF),  // 0x18
                    lw(kBlockInterpreterA0, kSp, 4),          // 0x1C
                    addu(kBlockInterpreterV0, kBlockInterpreterV0, kBlockInterpreterA0),      // 0x20
                    lw(kBlockInterpreterRa, kSp, 0),          // 0x24
                    kJrRa,                    // 0x28
                    addiu(kSp, kSp, 8),       // 0x2C
                });
  put(kSwitch, {
                   addiu(kT4, 0, 9),                // 0x00
                   addiu(kBlockInterpreterV0, 0, 0),                // 0x04
                   addiu(kT3, 0, 6),                // 0x08 loop
                   divu(kT4, kT3),                  // 0x0C
                   mfhi(kT1),                       // 0x10
                   sll(kT1, kT1, 2),                // 0x14
                   lui(kT2, kJumpTable >> 16),      // 0x18
                   addu(kT1, kT1, kT2),             // 0x1C
                   lw(kT1, kT1, kJumpTable & 0xFFFF),  // 0x20
                   kNop,                            // 0x24
                   jr(kT1),                         // 0x28 six cases
                   kNop,                            // 0x2C
                   addiu(kT4, kT4, 0xFFFF),         // 0x30 after each case
                   bne(kT4, 0, -12),                // 0x34 -> 0x08
                   kNop,                            // 0x38
                   kJrRa,                           // 0x3C
                   kNop,                            // 0x40
               });
  for (u32 i = 0; i < 6; ++i) {
    put(kSwitch + 0x80 + 0x10 * i, {addiu(kBlockInterpreterV0, kBlockInterpreterV0, (i + 1) * (i + 1)), j(kSwitch + 0x30), kNop});
    memory().store32(kJumpTable + 4 * i, kSwitch + 0x80 + 0x10 * i);
  }
  put(kSlotRa, {addiu(kBlockInterpreterV0, kBlockInterpreterA0, 100), kJrRa, or_(kBlockInterpreterRa, 0, 0)});  // the slot clears ra after the jump read it
  put(kPopper, {
                   addiu(kSp, kSp, 0xFFF8),
                   sw(kBlockInterpreterRa, kSp, 0),
                   jal(kPopped),
                   kNop,
                   addiu(kV1, kV1, 999),  // never: the callee returns past this function
                   lw(kBlockInterpreterRa, kSp, 0),
                   kJrRa,
                   addiu(kSp, kSp, 8),
               });
  put(kPopped, {lw(kBlockInterpreterRa, kSp, 0), addiu(kSp, kSp, 8), kJrRa, addiu(kV1, kV1, 100)});
  put(kLong, {
                 or_(kS2, kBlockInterpreterRa, 0),  // the return address and the stack, saved as setjmp does
                 or_(kS3, kSp, 0),
                 addiu(kSp, kSp, 0xFFF0),
                 jal(kLongInner),
                 kNop,
                 addiu(kV1, kV1, 5555),  // never
                 kJrRa,
                 kNop,
             });
  put(kLongInner, {
                      addiu(kSp, kSp, 0xFFF8),
                      sw(kBlockInterpreterRa, kSp, 0),
                      jal(kLongJump),
                      addiu(kBlockInterpreterV0, kBlockInterpreterA0, 1),
                      lw(kBlockInterpreterRa, kSp, 0),  // never
                      kJrRa,
                      addiu(kSp, kSp, 8),
                  });
  put(kLongJump, {addiu(kBlockInterpreterV0, kBlockInterpreterV0, 3), or_(kBlockInterpreterRa, kS2, 0), kJrRa, or_(kSp, kS3, 0)});
  for (u32 i = 0; i < 6; ++i) {
    static constexpr u32 kTargets[6] = {kLeaf, kNested, kTail, kSwitch, kSlotRa, kLeaf};
    memory().store32(kTable + 4 * i, kTargets[i]);
  }

  const Outcome whole = run_on(Path::stepper, kCalls, 100000);
  ASSERT_EQ(whole.result, kInterpretHandBack);
  ASSERT_EQ(whole.pc, kBack);
  const Outcome blocks = run_on(Path::blocks, kCalls, 100000);
  EXPECT_EQ(blocks, whole);
  expect_same_at_every_budget(kCalls, whole.count + 1);
  // Again with everything translated and linked, and whatever the runs
  // before left behind.
  for (u64 budget : {5u, 40u, 333u, 1000u}) {
    SCOPED_TRACE("again, budget " + std::to_string(budget));
    EXPECT_EQ(run_on(Path::blocks, kCalls, budget), run_on(Path::stepper, kCalls, budget));
  }
  // From inside the functions, with whatever ra the fresh registers hold.
  for (u32 pc : {kLeaf, kNested, kRecurse + 0x14, kSwitch, kPopped, kLongJump}) {
    SCOPED_TRACE("from " + std::to_string(pc - kCalls));
    EXPECT_EQ(run_on(Path::blocks, pc, 300), run_on(Path::stepper, pc, 300));
  }
}

// A callee that rewrites the instruction its call returns to (through ra),
// a different one each time: every return runs the word just written,
// although the return and the block after it were known from the calls
// before. A conditional call (bgezal) joins in.
TEST_F(BothPathsTest, CodeWrittenBetweenACallAndItsReturnRuns) {
  constexpr u32 kProgram = 0x08850000, kWriter = 0x08850100;
  put(kProgram, {
                    addiu(kS0, 0, 5),         // 0x00
                    addiu(kBlockInterpreterV0, 0, 0),         // 0x04
                    jal(kWriter),             // 0x08 loop
                    addiu(kBlockInterpreterA1, kS0, 0),       // 0x0C
                    addiu(kBlockInterpreterV0, kBlockInterpreterV0, 1),       // 0x10 rewritten by each call
                    bgezal(kS0, 0x3A),        // 0x14 -> kWriter as well
                    addiu(kBlockInterpreterA1, kS0, 0x40),    // 0x18
                    addiu(kBlockInterpreterV0, kBlockInterpreterV0, 2),       // 0x1C rewritten too
                    addiu(kS0, kS0, 0xFFFF),  // 0x20
                    bne(kS0, 0, -8),          // 0x24 -> 0x08
                    kNop,                     // 0x28
                    j(kBack),                 // 0x2C
                    kNop,                     // 0x30
                });
  put(kWriter, {
                   lui(kT6, 0x2442),    // addiu v0, v0, a1
                   or_(kT6, kT6, kBlockInterpreterA1),  //
                   sw(kT6, kBlockInterpreterRa, 0),     // over the return site
                   kJrRa,
                   kNop,
               });
  const Outcome whole = run_on(Path::stepper, kProgram, 1000);
  ASSERT_EQ(whole.pc, kBack);
  EXPECT_EQ(whole.gpr[kBlockInterpreterV0], (5u + 4 + 3 + 2 + 1) + (0x45u + 0x44 + 0x43 + 0x42 + 0x41));
  expect_same_at_every_budget(kProgram, whole.count + 1);
}

// ---- VFPU operations: blocks against the stepper ----

// Encoders for the VFPU forms the blocks run themselves. size: 1 single to
// 4 quad.
constexpr u32 vfpu_size_bits(u32 size) { return ((size - 1) & 1) << 7 | ((size - 1) >> 1) << 15; }
constexpr u32 block_interpreter_vop3(u32 opcode, u32 op, u32 size, u32 vd, u32 vs, u32 vt) {
  return (opcode << 26) | (op << 23) | (vt << 16) | (vs << 8) | vd | vfpu_size_bits(size);
}
constexpr u32 block_interpreter_vop4(u32 group, u32 function, u32 size, u32 vd, u32 vs) {
  return (52u << 26) | (group << 21) | (function << 16) | (vs << 8) | vd | vfpu_size_bits(size);
}
constexpr u32 vfpu_memory(u32 opcode, u32 base, u32 reg, u32 offset) {
  const u32 high = opcode == 54 || opcode == 62 ? (reg >> 5) & 1 : (reg >> 5) & 3;
  return (opcode << 26) | (base << 21) | ((reg & 31) << 16) | (offset & 0xFFFC) | high;
}
constexpr u32 vpfx(u32 which, u32 value) { return (55u << 26) | (which << 24) | value; }
constexpr u32 mfv(u32 rt, u32 x) { return (18u << 26) | (3u << 21) | (rt << 16) | x; }
constexpr u32 block_interpreter_mtv(u32 rt, u32 x) { return (18u << 26) | (7u << 21) | (rt << 16) | x; }

// Lane values: the special ones (zeros, ones, NaNs of both signs and a
// signalling one, infinities, the largest and smallest magnitudes) and a few
// ordinary and integral ones.
constexpr u32 kLaneValues[] = {
    0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x7FC00000, 0xFFC00000, 0x7F800001, 0x7F800000,
    0xFF800000, 0x7F7FFFFF, 0xFF7FFFFF, 0x00000001, 0x80800000, 0x3F000000, 0x40200000, 0xC0200000,
    0x4F000000, 0xCF000000, 0x3EAAAAAB, 0x42F60000, 0x00000007, 0xFFFFFFF9, 0x12345678, 0x40490FDB,
};

class VfpuBlocksTest : public BlockInterpreterTest {
 protected:
  struct Snapshot {
    int result = 0;
    std::string error, stop;
    u64 count = 0;
    std::vector<u8> context;
    std::vector<u8> data;
    bool operator==(const Snapshot&) const = default;
  };

  u32 next() {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<u32>(seed >> 33);
  }

  // A fresh random state: every VFPU register one of kLaneValues or random
  // bits, the condition bits random, a0 pointing into the data.
  void randomise() {
    state = AllegrexContext{};
    for (u32& lane : state.vfpr) lane = next() % 4 == 0 ? next() : kLaneValues[next() % std::size(kLaneValues)];
    state.vfpu_ctrl[0] = kVfpuNeutralPrefix;
    state.vfpu_ctrl[1] = kVfpuNeutralPrefix;
    state.vfpu_ctrl[3] = next() & 0x3F;
    for (u32 i = 0; i < 32; ++i) state.gpr[i] = i == 0 ? 0 : next();
    state.gpr[kBlockInterpreterA0] = kBlockInterpreterData + 0x40;
    for (u32 i = 0; i < 32; ++i) data[i] = next() % 2 == 0 ? next() : kLaneValues[next() % std::size(kLaneValues)];
  }

  Snapshot run_program(Path path, const std::vector<u32>& program, u64 budget) {
    use_path(path);
    u32 address = kRoutine;
    for (u32 word : program) {
      memory().store32(address, word);
      address += 4;
    }
    memory().store32(address, kJrRa);
    memory().store32(address + 4, kNop);
    for (u32 i = 0; i < 32; ++i) memory().store32(kBlockInterpreterData + 4 * i, data[i]);
    c = state;
    c.gpr[kBlockInterpreterRa] = kBack;
    c.pc = kRoutine;
    Snapshot snapshot;
    const u64 before = interpreted_instruction_total();
    try {
      snapshot.result = interpret(runtime, c, budget);
    } catch (const Error& error) {
      snapshot.error = error.what();
    }
    snapshot.count = interpreted_instruction_total() - before;
    snapshot.stop = runtime.stop_message();
    const auto* bytes = reinterpret_cast<const u8*>(&c);
    snapshot.context.assign(bytes, bytes + sizeof c);
    snapshot.data.resize(128);
    for (u32 i = 0; i < 128; ++i) snapshot.data[i] = memory().read8(kBlockInterpreterData + i);
    return snapshot;
  }

  // Runs the program on both paths from the same state; a failure names the
  // first difference.
  void expect_same(const std::vector<u32>& program, u64 budget = 1000) {
    const Snapshot reference = run_program(Path::stepper, program, budget);
    const Snapshot blocks = run_program(Path::blocks, program, budget);
    if (blocks == reference) return;
    std::string where;
    if (blocks.result != reference.result || blocks.error != reference.error || blocks.stop != reference.stop) {
      where = "result " + std::to_string(blocks.result) + " '" + blocks.error + blocks.stop + "', reference " +
              std::to_string(reference.result) + " '" + reference.error + reference.stop + "'";
    } else if (blocks.count != reference.count) {
      where = "count " + std::to_string(blocks.count) + ", reference " + std::to_string(reference.count);
    } else if (blocks.data != reference.data) {
      where = "memory";
    } else {
      for (u32 i = 0; i < sizeof(AllegrexContext); i += 4) {
        u32 ours = 0, theirs = 0;
        std::memcpy(&ours, blocks.context.data() + i, 4);
        std::memcpy(&theirs, reference.context.data() + i, 4);
        if (ours != theirs) {
          char text[96];
          std::snprintf(text, sizeof text, "context byte %u: %08X, reference %08X", i, ours, theirs);
          where = text;
          break;
        }
      }
    }
    std::string words;
    for (u32 word : program) {
      char text[12];
      std::snprintf(text, sizeof text, " %08X", word);
      words += text;
    }
    ADD_FAILURE() << "program" << words << ": " << where;
  }

  u64 seed = 0x9E3779B97F4A7C15ull;
  AllegrexContext state{};
  u32 data[32]{};
};

// Every form with its own operation, in every size, on random registers
// (rows and columns, wrapping starts, shared lanes, whole columns) holding
// the special values, with no prefix, then with each prefix set by the instruction
// before; one case also leaves a prefix pending from the previous block.
TEST_F(VfpuBlocksTest, EveryOperationMatchesTheStepper) {
  struct Form {
    const char* name;
    u32 (*word)(u32 size, u32 vd, u32 vs, u32 vt, u32 extra);
  };
  static const Form kForms[] = {
      {"vadd", [](u32 n, u32 d, u32 s, u32 t, u32) { return block_interpreter_vop3(24, 0, n, d, s, t); }},
      {"vsub", [](u32 n, u32 d, u32 s, u32 t, u32) { return block_interpreter_vop3(24, 1, n, d, s, t); }},
      {"vdiv", [](u32 n, u32 d, u32 s, u32 t, u32) { return block_interpreter_vop3(24, 7, n, d, s, t); }},
      {"vmul", [](u32 n, u32 d, u32 s, u32 t, u32) { return block_interpreter_vop3(25, 0, n, d, s, t); }},
      {"vdot", [](u32 n, u32 d, u32 s, u32 t, u32) { return block_interpreter_vop3(25, 1, n, d, s, t); }},
      {"vscl", [](u32 n, u32 d, u32 s, u32 t, u32) { return block_interpreter_vop3(25, 2, n, d, s, t); }},
      {"vcmp", [](u32 n, u32, u32 s, u32 t, u32 x) { return block_interpreter_vop3(27, 0, n, x & 15, s, t); }},
      {"vmov", [](u32 n, u32 d, u32 s, u32, u32 x) { return block_interpreter_vop4(0, x % 3, n, d, s); }},
      {"vzero", [](u32 n, u32 d, u32 s, u32, u32 x) { return block_interpreter_vop4(0, 6 + x % 2, n, d, s); }},
      {"vi2f", [](u32 n, u32 d, u32 s, u32, u32 x) { return block_interpreter_vop4(20, x & 31, n, d, s); }},
      {"vf2i", [](u32 n, u32 d, u32 s, u32, u32 x) { return block_interpreter_vop4(16 + x % 4, (x >> 2) & 31, n, d, s); }},
      {"vcmov", [](u32 n, u32 d, u32 s, u32, u32 x) { return block_interpreter_vop4(21, x & 15, n, d, s); }},
      {"vmmul", [](u32 n, u32 d, u32 s, u32 t, u32) { return block_interpreter_vop3(60, 0, n, d, s, t); }},
      {"vtfm", [](u32 n, u32 d, u32 s, u32 t, u32) { return block_interpreter_vop3(60, n - 1, n, d, s, t); }},
      {"vhtfm", [](u32 n, u32 d, u32 s, u32 t, u32) { return block_interpreter_vop3(60, n, n, d, s, t); }},
      {"vtfm-any", [](u32 n, u32 d, u32 s, u32 t, u32 x) { return block_interpreter_vop3(60, 1 + x % 3, n, d, s, t); }},
      {"vcrsp", [](u32 n, u32 d, u32 s, u32 t, u32) { return block_interpreter_vop3(60, 5, n, d, s, t); }},
      {"lv.s", [](u32, u32 d, u32, u32, u32 x) { return vfpu_memory(50, kBlockInterpreterA0, d, (x & 15) * 4 - 32); }},
      {"sv.s", [](u32, u32 d, u32, u32, u32 x) { return vfpu_memory(58, kBlockInterpreterA0, d, (x & 15) * 4 - 32); }},
      {"lv.q", [](u32, u32 d, u32, u32, u32 x) { return vfpu_memory(54, kBlockInterpreterA0, d, (x & 3) * 16 - 32); }},
      {"sv.q", [](u32, u32 d, u32, u32, u32 x) { return vfpu_memory(62, kBlockInterpreterA0, d, (x & 3) * 16 - 32); }},
      {"mfv", [](u32, u32 d, u32, u32, u32 x) { return mfv(x & 31, d | (x & 0x80)); }},
      {"mtv", [](u32, u32 d, u32, u32, u32 x) { return block_interpreter_mtv(x & 31, d | (x & 0x80)); }},
  };
  for (const Form& form : kForms) {
    for (u32 size = 1; size <= 4; ++size) {
      for (u32 round = 0; round < 12; ++round) {
        SCOPED_TRACE(std::string(form.name) + " size " + std::to_string(size) + " round " + std::to_string(round));
        randomise();
        // Every fourth round takes whole columns (lanes in register order).
        const u32 mask = round % 4 == 3 ? 0x1C : 0x7F;
        const u32 vd = next() & mask, vs = next() & mask, vt = next() & mask, extra = next();
        // Some rounds share registers between the operands.
        const u32 word = form.word(size, vd, round % 4 == 1 ? vd : vs, round % 4 == 2 ? vs : vt, extra);
        expect_same({word});
        expect_same({word, word});
        expect_same({vpfx(0, next() & 0xFFFFF), word});
        expect_same({vpfx(1, next() & 0xFFFFF), word});
        expect_same({vpfx(2, next() & 0xFFF), word});
        expect_same({vpfx(0, next() & 0xFFFFF), vpfx(1, next() & 0xFFFFF), vpfx(2, next() & 0xFFF), word, word});
        // A prefix pending from before the block: set it in the state.
        state.vfpu_ctrl[next() % 3] = next() & (round % 2 == 0 ? 0xFFF : 0xFFFFF);
        expect_same({word});
      }
    }
  }
}

// The forms the blocks work out four lanes at once (quad registers whose
// lanes run on in order: vdot.q, vmmul.q, vtfm4.q, vhtfm4.t, vadd.q) on
// ordinary values, on signed zeros, and with infinities and NaNs among them,
// where the blocks hand over to the shared reference.
TEST_F(VfpuBlocksTest, QuadFormsMatchTheStepper) {
  constexpr u32 kOrdinary[] = {0x3FC00000, 0xC0100000, 0x00000000, 0x80000000, 0x50DF8475, 0x8DA24260,
                               0x40E00000, 0x3DCCCCCD, 0xBF800000, 0x3F800000, 0x7149F2CA, 0xF149F2CA};
  const std::vector<u32> words = {
      block_interpreter_vop3(25, 1, 4, 0x10, 0, 4),  // vdot.q S400, C000, C100
      block_interpreter_vop3(60, 0, 4, 16, 0, 4),    // vmmul.q M400, M000, M100
      block_interpreter_vop3(60, 0, 4, 0, 0, 4),     // vmmul.q M000, M000, M100: the result over an operand
      block_interpreter_vop3(60, 0, 4, 0x30, 0, 4),  // vmmul.q E400, M000, M100: the result transposed
      block_interpreter_vop3(60, 3, 4, 8, 0, 4),     // vtfm4.q C200, M000, C100
      block_interpreter_vop3(60, 3, 3, 8, 0, 4),     // vhtfm4.t C200, M000, C100
      block_interpreter_vop3(60, 3, 4, 0x21, 0, 4),  // vtfm4.q R001, M000, C100: the result in a row
      block_interpreter_vop3(24, 0, 4, 8, 0, 4),     // vadd.q C200, C000, C100
  };
  for (u32 round = 0; round < 60; ++round) {
    randomise();
    // Two rounds in three hold ordinary values only (zeros of both signs
    // among them); the others keep the special values too.
    if (round % 3 != 2) {
      for (u32& lane : state.vfpr) lane = kOrdinary[next() % std::size(kOrdinary)];
    }
    for (u32 word : words) {
      SCOPED_TRACE("round " + std::to_string(round));
      expect_same({word});
      expect_same({word, word});
    }
  }
  // Every product -0 (the sums from +0 give +0), and sums whose order
  // decides what is left (1e30 - 1e30 + 1).
  for (const std::array<u32, 4> quad : {std::array<u32, 4>{0x80000000, 0x80000000, 0x80000000, 0x80000000},
                                        std::array<u32, 4>{0x7149F2CA, 0xF149F2CA, 0x3F800000, 0x40400000}}) {
    randomise();
    for (u32 i = 0; i < 16; ++i) state.vfpr[i] = quad[i % 4];
    for (u32 i = 16; i < 32; ++i) state.vfpr[i] = 0x3F800000;
    for (u32 word : words) expect_same({word});
  }
}

// A chain of VFPU operations that feed each other (loads, a transform, a
// dot product, stores over the block's own code and out of RAM), stopped at
// every budget, ends the same on both paths.
TEST_F(VfpuBlocksTest, ChainsStopAndFailAlike) {
  randomise();
  const std::vector<u32> chain = {
      vfpu_memory(54, kBlockInterpreterA0, 0, 0),         // lv.q C000, 0(a0)
      vfpu_memory(54, kBlockInterpreterA0, 1, 16),        // lv.q C010, 16(a0)
      vfpu_memory(54, kBlockInterpreterA0, 2, 32),        // lv.q C020
      vfpu_memory(54, kBlockInterpreterA0, 3, 48),        // lv.q C030
      vfpu_memory(54, kBlockInterpreterA0, 0x20 | 4, 0),  // lv.q R100
      block_interpreter_vop3(60, 3, 4, 8, 0, 4),            // vtfm4.q C200, M000, C100
      block_interpreter_vop3(60, 3, 3, 9, 0x20, 4),         // vhtfm4.t C210, E000, C100
      block_interpreter_vop3(25, 1, 4, 12, 8, 4),           // vdot.q S300, C200, C100
      block_interpreter_vop3(60, 0, 4, 16, 0, 0x20),        // vmmul.q M400, M000, E000
      vpfx(0, 0x0001B),                   // vpfxs [w, z, y, x]
      block_interpreter_vop3(24, 0, 4, 20, 16, 8),          // vadd.q C500, C400, C200
      block_interpreter_vop3(27, 0, 4, 2, 20, 8),           // vcmp.q lt, C500, C200
      block_interpreter_vop4(21, 6, 4, 24, 20),             // vcmovt.q C600, C500 (each lane)
      vfpu_memory(62, kBlockInterpreterA0, 24, 64),       // sv.q C600, 64(a0)
      mfv(kBlockInterpreterV0, 128 + 3),                  // mfvc v0, CC
      mfv(kV1, 24),                       // mfv v1, S600
      vfpu_memory(58, kBlockInterpreterA0, 12, 80),       // sv.s S300, 80(a0)
  };
  for (u64 budget = 1; budget <= chain.size() + 3; ++budget) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    expect_same(chain, budget);
  }
  // The quad store over the next instruction: the block runs the new word.
  std::vector<u32> self = {lui(kT0, kRoutine >> 16), ori(kT0, kT0, kRoutine & 0xFFFF),
                           vfpu_memory(62, kT0, 0, 12), block_interpreter_vop4(0, 7, 4, 4, 0), block_interpreter_vop4(0, 7, 4, 5, 0),
                           block_interpreter_vop4(0, 7, 4, 6, 0),          block_interpreter_vop4(0, 7, 4, 7, 0)};
  state.vfpr[0] = block_interpreter_vop4(0, 6, 1, 0x10, 0);  // vzero.s S400 once stored
  state.vfpr[1] = state.vfpr[2] = state.vfpr[3] = kNop;
  expect_same(self);
  // Quads and singles out of RAM fail at their own instruction.
  for (u32 opcode : {50u, 54u, 58u, 62u}) {
    SCOPED_TRACE("opcode " + std::to_string(opcode));
    expect_same({addiu(kBlockInterpreterV0, 0, 1), vfpu_memory(opcode, 0, 5, 0x40), addiu(kBlockInterpreterV0, 0, 2)});
    expect_same({lui(kT1, 0x0A00), vfpu_memory(opcode, kT1, 5, 0xFFF8), addiu(kBlockInterpreterV0, 0, 2)});
  }
}

}  // namespace
}  // namespace tandril
