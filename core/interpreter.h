#pragma once

// The Allegrex interpreter: runs guest code that has no recompiled form, one
// instruction at a time on the register block, honouring delay slots, until
// recompiled code exists at pc again, the budget is used up or the run stops.

#include "core/context.h"
#include "core/decoder.h"
#include "core/interpreter_options.h"
#include "core/runtime.h"

namespace tandril {

class Runtime;

// Results of interpret.
enum InterpretResult : int {
  kInterpretHandBack = 0,  // recompiled code exists at pc, or an instruction handed control back
  kInterpretBudget = 1,    // the budget is used up; pc is the next instruction to run
  kInterpretStopped = 2,   // the run has been stopped; pc is where it happened
  kInterpretUnmapped = 3,  // nothing ran: the entry pc is not mapped guest memory
};

// Interprets from the context's pc. A limit of 0 stands for the configured
// budget (1024 instructions by default). Guest memory failures (Error) leave
// as they are.
int interpret(Runtime& runtime, AllegrexContext& context, u64 limit);

// Executes one decoded instruction that is not a branch or jump. true: carry
// on with the next one; false: the interpreter must return (the instruction
// was reported unsupported or stopped the run). Sets the context pc only when
// it reports a failure.
bool execute_instruction(Runtime& runtime, AllegrexContext& context, const DecodedInstruction& instruction, u32 pc);

// The instruction-cache hook: called with the effective address of every
// instruction-cache CACHE operation; null until the code-change check is
// installed at boot.
using ICacheHook = void (*)(Runtime*, u32 address);
void set_icache_hook(ICacheHook hook);
ICacheHook icache_hook();
// An instruction-cache CACHE operation at address: drops translated code in
// the 64-byte line that holds it, then calls the hook.
void invalidate_icache_line(Runtime& runtime, u32 address);

// The deferred half of the code-change check. A guest invalidates code line
// by line, so the CACHE hook only marks what changed and asks for a settle;
// the settle hook then runs once at the next boundary where a stale
// translation could be entered: when the interpreter returns to the
// dispatcher, and before an HLE handler runs.
using ICacheSettleHook = void (*)(Runtime*);
void set_icache_settle_hook(ICacheSettleHook hook);
void request_icache_settle();
namespace detail {
inline bool icache_settle_requested = false;
void run_icache_settle(Runtime& runtime);
}  // namespace detail
inline void settle_icache(Runtime& runtime) {
  if (detail::icache_settle_requested) detail::run_icache_settle(runtime);
}

// The reference stepper: runs instructions one at a time from pc, with count
// instructions already counted by this interpret call, until the budget,
// recompiled code or a stop; watching turns on the address watch. Returns the
// interpret result; count is updated unless an exception leaves.
int step_instructions(Runtime& runtime, AllegrexContext& context, u32 pc, u64 budget, u64& count, bool watching);

// Whether a function is registered at address (the dense tables answer for
// all of RAM without the map).
inline bool has_code(const Runtime& runtime, u32 address) { return runtime.has_function(address); }

// The float-to-integer conversions of the FPU, shared with the VFPU: the
// integer bits of value rounded by mode (0 nearest with ties to even, 1 toward
// zero, 2 toward plus infinity, 3 toward minus infinity), saturated to 32 bits.
u32 float_to_int_saturated(float value, u32 mode);
// ROUND.W.S: floor(value + 0.5) in double precision, saturated.
u32 float_round_half_up(float value);

}  // namespace tandril
