// The interpreter's two paths: translated blocks (the default) against the
// stepper (TANDRIL_INTERPRETER_STEPPER), which stays the reference. Code that
// changes while it is translated must run in its new form whichever way it
// changed, and both paths must count, stop and fail alike.

#include "core/block_interpreter.h"

#include <gtest/gtest.h>

#include <array>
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

namespace tandril {
namespace {

constexpr u32 kBase = 0x08804000;
constexpr u32 kRoutine = 0x08808000;
constexpr u32 kData = 0x08900000;
constexpr u32 kBack = 0x0880F000;  // a registered function the routines return to

constexpr u32 kV0 = 2, kV1 = 3, kA0 = 4, kA1 = 5, kA2 = 6, kT0 = 8, kT1 = 9, kRa = 31;

constexpr u32 itype(u32 opcode, u32 rs, u32 rt, u32 imm) {
  return (opcode << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
constexpr u32 addiu(u32 rt, u32 rs, u32 imm) { return itype(9, rs, rt, imm); }
constexpr u32 lui(u32 rt, u32 imm) { return itype(15, 0, rt, imm); }
constexpr u32 ori(u32 rt, u32 rs, u32 imm) { return itype(13, rs, rt, imm); }
constexpr u32 lw(u32 rt, u32 base, u32 offset) { return itype(35, base, rt, offset); }
constexpr u32 sw(u32 rt, u32 base, u32 offset) { return itype(43, base, rt, offset); }
constexpr u32 beq(u32 rs, u32 rt, i32 offset) { return itype(4, rs, rt, static_cast<u32>(offset)); }
constexpr u32 bne(u32 rs, u32 rt, i32 offset) { return itype(5, rs, rt, static_cast<u32>(offset)); }
constexpr u32 beql(u32 rs, u32 rt, i32 offset) { return itype(20, rs, rt, static_cast<u32>(offset)); }
constexpr u32 jal(u32 target) { return (3u << 26) | ((target >> 2) & 0x03FFFFFF); }
constexpr u32 cache_icache(u32 base, u32 offset) { return itype(47, base, 0x08, offset); }  // icache hit invalidate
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
    c.gpr[kRa] = kBack;
    EXPECT_EQ(run_at(kRoutine), kInterpretHandBack);
    EXPECT_EQ(c.pc, kBack);
    return c.gpr[kV0];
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
  put(kBase, {
                 lui(kT1, 0x2442),         // t1 = addiu v0, v0, 100
                 ori(kT1, kT1, 0x0064),    //
                 sw(kT1, kA0, 0x10),       // over the instruction at +0x10, not yet run
                 kNop,                     //
                 addiu(kV0, kV0, 1),       // +0x10: runs as addiu v0, v0, 100
                 lui(kT1, 0x2442),         // t1 = addiu v0, v0, 1000
                 ori(kT1, kT1, 0x03E8),    //
                 addiu(kA2, 0, 3),         //
                 addiu(kV0, kV0, 1),       // +0x20 loop: +1 the first time, +1000 after
                 sw(kT1, kA0, 0x20),       //
                 addiu(kA2, kA2, 0xFFFF),  //
                 bne(kA2, 0, -4),          //
                 kNop,                     //
             });
  runtime.register_function(kBase + 0x34, back, "end");
  c.gpr[kA0] = kBase;
  c.gpr[kV0] = 0;
  EXPECT_EQ(run_at(kBase, 1000), kInterpretHandBack);
  EXPECT_EQ(c.pc, kBase + 0x34);
  EXPECT_EQ(c.gpr[kV0], 100u + 1 + 1000 + 1000);
  EXPECT_EQ(interpreted_instruction_total(), 8u + 3 * 5);

  // Run again: the code as it now stands.
  c.gpr[kV0] = 0;
  EXPECT_EQ(run_at(kBase, 1000), kInterpretHandBack);
  EXPECT_EQ(c.gpr[kV0], 100u + 3 * 1000);
}

// An overlay replaced in place: bulk copies, fills and writes through a
// mutable host pointer (how file reads land in memory) over translated code.
TEST_P(CodeChangeTest, BulkWritesOverCodeRunTheNewCode) {
  const auto image = [](u32 value) {
    const std::array<u32, 3> words{addiu(kV0, 0, value), kJrRa, kNop};
    return words;
  };
  put(kRoutine, {addiu(kV0, 0, 1), kJrRa, kNop});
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
  c.gpr[kV0] = 77;
  EXPECT_EQ(call_routine(), 77u);
}

// Code changed behind guest memory's back runs in its new form once the
// instruction cache is invalidated over it: by range, by a guest CACHE
// instruction on its line, or wholly.
TEST_P(CodeChangeTest, InstructionCacheInvalidationRunsTheNewCode) {
  put(kRoutine, {addiu(kV0, 0, 1), kJrRa, kNop});
  EXPECT_EQ(call_routine(), 1u);

  // An invalidation elsewhere keeps the translations.
  put_unnoticed(kRoutine, {addiu(kV0, 0, 2)});
  const u64 before = flushes();
  memory().invalidate_code(kRoutine + 0x1000, 0x100);
  if (GetParam() == Path::blocks) {
    EXPECT_EQ(call_routine(), 1u);  // still the translation: nothing said the code changed
    EXPECT_EQ(flushes(), before);
  }
  memory().invalidate_code(kRoutine, 4);
  EXPECT_EQ(call_routine(), 2u);

  // The guest's own CACHE instruction, then a call of the routine.
  put(kBase, {cache_icache(kA1, 0), jal(kRoutine), kNop});
  runtime.register_function(kBase + 12, back, "end");
  put_unnoticed(kRoutine, {addiu(kV0, 0, 3)});
  c.gpr[kA1] = kRoutine + 8;  // any address of the routine's 64-byte line
  EXPECT_EQ(run_at(kBase), kInterpretHandBack);
  EXPECT_EQ(c.pc, kBase + 12);
  EXPECT_EQ(c.gpr[kV0], 3u);

  put_unnoticed(kRoutine, {addiu(kV0, 0, 4)});
  memory().invalidate_all_code();
  EXPECT_EQ(call_routine(), 4u);
}

// Registering a function inside a loop that ran (and was linked) before
// makes the next run hand back there.
TEST_P(CodeChangeTest, RegistrationInsideARunningLoopHandsBackThere) {
  put(kBase, {
                 addiu(kA2, 0, 100),       //
                 addiu(kV0, kV0, 1),       // +4 loop
                 addiu(kV1, kV1, 2),       // +8
                 addiu(kA2, kA2, 0xFFFF),  // +12
                 bne(kA2, 0, -4),          // +16
                 kNop,                     // +20
             });
  runtime.register_function(kBase + 24, back, "end");
  // The first instruction and seven passes: the loop has run as linked blocks.
  EXPECT_EQ(run_at(kBase, 36), kInterpretBudget);
  EXPECT_EQ(c.pc, kBase + 4);
  runtime.register_function(kBase + 12, back, "inside");
  EXPECT_EQ(interpret(runtime, c, 0), kInterpretHandBack);
  EXPECT_EQ(c.pc, kBase + 12);
  EXPECT_EQ(interpreted_instruction_total(), 36u + 2);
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
      << o.count << " stop '" << o.stop << "' error '" << o.error << "' v0 " << o.gpr[kV0] << " v1 " << o.gpr[kV1];
  return out;
}

// The program every budget is tried on: straight code, a taken and a
// not-taken branch, a likely branch that skips its slot, a loop and a call.
const std::vector<u32> kMixedProgram = {
    addiu(kV0, 0, 1),         // 0x00
    addiu(kV1, 0, 2),         // 0x04
    addu(kT0, kV0, kV1),      // 0x08
    sll(kT0, kT0, 3),         // 0x0C
    beq(kV0, kV1, 3),         // 0x10 not taken
    addiu(kV0, kV0, 5),       // 0x14 slot
    beql(kV0, kV1, 3),        // 0x18 likely, not taken: slot skipped
    addiu(kV1, kV1, 100),     // 0x1C slot
    addiu(kA2, 0, 4),         // 0x20
    addu(kV1, kV1, kA2),      // 0x24 loop
    sw(kV1, kA0, 0),          // 0x28
    lw(kT1, kA0, 0),          // 0x2C
    addiu(kA2, kA2, 0xFFFF),  // 0x30
    bne(kA2, 0, -5),          // 0x34
    addu(kV0, kV0, kT1),      // 0x38 slot
    jal(kRoutine),            // 0x3C
    kNop,                     // 0x40
    addiu(kV0, kV0, 1),       // 0x44
    beq(0, 0, -18),           // 0x48 back to 0x04 (and so on)
    kNop,                     // 0x4C
};

class BothPathsTest : public BlockInterpreterTest {
 protected:
  void SetUp() override {
    BlockInterpreterTest::SetUp();
    u32 address = kBase;
    for (u32 word : kMixedProgram) {
      memory().store32(address, word);
      address += 4;
    }
    put(kRoutine, {addu(kV0, kV0, kV0), kJrRa, addiu(kV1, kV1, 1)});
  }

  // Runs one interpret call from pc on the given path with fresh registers.
  Outcome run_on(Path path, u32 pc, u64 limit) {
    use_path(path);
    c = AllegrexContext{};
    c.gpr[kA0] = kData;
    memory().store32(kData, 0);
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
};

// Wherever the budget ends (inside blocks, in branches, after a likely
// branch's skipped slot), both paths stop at the same instruction with the
// same count and registers; the translations stay cached between the calls.
TEST_F(BothPathsTest, EveryBudgetStopsAtTheSameInstruction) {
  for (u64 budget = 1; budget <= 130; ++budget) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    const Outcome reference = run_on(Path::stepper, kBase, budget);
    EXPECT_EQ(run_on(Path::blocks, kBase, budget), reference);
    EXPECT_EQ(reference.result, kInterpretBudget);
  }
  // From inside the program, where a block starts at the entry pc.
  for (u32 pc = kBase + 4; pc < kBase + 0x48; pc += 4) {
    for (u64 budget : {1u, 2u, 3u, 7u, 30u}) {
      SCOPED_TRACE("pc " + std::to_string(pc - kBase) + " budget " + std::to_string(budget));
      const Outcome reference = run_on(Path::stepper, pc, budget);
      EXPECT_EQ(run_on(Path::blocks, pc, budget), reference);
    }
  }
}

// A failing load leaves the exact pc (a delay slot's own) on both paths, and
// the run stops at an unmapped pc or delay slot alike.
TEST_F(BothPathsTest, FailuresLeaveTheSameState) {
  put(kBase + 0x100, {addiu(kV0, 0, 9), addiu(kA1, 0, 0x10), lw(kT0, kA1, 0), addiu(kV0, 0, 10)});
  put(kBase + 0x200, {addiu(kV0, 0, 9), beq(0, 0, 4), lw(kT0, 0, 0x20), kNop});
  for (u32 pc : {kBase + 0x100, kBase + 0x200}) {
    const Outcome reference = run_on(Path::stepper, pc, 100);
    EXPECT_NE(reference.error, "");
    EXPECT_EQ(run_on(Path::blocks, pc, 100), reference);
  }
  EXPECT_EQ(run_on(Path::blocks, kBase + 0x200, 100).pc, kBase + 0x208);

  // A branch in the last word of RAM and a jump to unmapped memory.
  const u32 last = kRamStart + 0x02000000 - 4;
  put(last, {beq(0, 0, 1)});
  put(kBase + 0x300, {addiu(kV0, 0, 1), lui(kT0, 0x0C00), addiu(kRa, kT0, 0), kJrRa, kNop});
  for (u32 pc : {last, kBase + 0x300}) {
    const Outcome reference = run_on(Path::stepper, pc, 100);
    EXPECT_EQ(reference.result, kInterpretStopped);
    EXPECT_EQ(run_on(Path::blocks, pc, 100), reference);
  }

  // An overflowing ADD and an unsupported instruction in a block.
  put(kBase + 0x400,
      {lui(kT0, 0x7FFF), ori(kT0, kT0, 0xFFFF), addiu(kT1, 0, 1), (kT0 << 21) | (kT1 << 16) | (kV0 << 11) | 32});
  put(kBase + 0x500, {addiu(kV0, 0, 1), 0x0000000D /* break */, addiu(kV0, 0, 2)});
  for (u32 pc : {kBase + 0x400, kBase + 0x500}) {
    const Outcome reference = run_on(Path::stepper, pc, 100);
    EXPECT_EQ(reference.result, kInterpretStopped);
    EXPECT_EQ(run_on(Path::blocks, pc, 100), reference);
  }
}

// Blocks are translated once and reused; a run that never writes code keeps
// them all.
TEST_F(BothPathsTest, TranslationsAreKeptWhileTheCodeStaysTheSame) {
  run_on(Path::blocks, kBase, 500);
  const BlockCacheStatistics first = block_cache_statistics(runtime);
  EXPECT_GT(first.translated, 0u);
  run_on(Path::blocks, kBase, 500);
  const BlockCacheStatistics second = block_cache_statistics(runtime);
  EXPECT_EQ(second.translated, first.translated);
  EXPECT_EQ(second.flushes, 0u);
}

}  // namespace
}  // namespace tandril
