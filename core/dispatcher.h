#pragma once

// The dispatcher's hooks and the entry points that recompiled code and the
// interpreter share with the loop of Runtime::run: chaining, the periodic
// hook, the unsupported-instruction and overflow reports, the register dump.

#include <functional>
#include <iosfwd>
#include <string>

#include "core/context.h"

namespace tandril {

// Asked when nothing is registered at pc; true means code may now be
// registered there and the lookup is repeated once.
using MissHandler = std::function<bool(Runtime*, AllegrexContext*, u32 pc)>;
// Runs every N dispatches (the kernel's starvation tick) with the counter's
// remainder beyond the interval.
using PeriodicHook = std::function<void(Runtime*, AllegrexContext*, u64 remainder)>;
// True means the hook dealt with the instruction.
using UnsupportedInstructionHandler = std::function<bool(Runtime*, AllegrexContext*, u32 pc, u32 word)>;

void set_miss_handler(MissHandler handler);
// Interval 0 removes the hook.
void set_periodic_hook(PeriodicHook hook, u64 interval);
void set_unsupported_instruction_handler(UnsupportedInstructionHandler handler);

// Host call 0: runs the unit entry or page unit for the context pc directly,
// within the chain depth limit. False when nothing ran, or when another guest
// thread became current during the call or the periodic hook that ran.
bool chain_dispatch(Runtime* runtime, AllegrexContext* context, void* pointer);
// Host call 1: the same for the page-unit slot page_index.
bool chain_dispatch_page(Runtime* runtime, AllegrexContext* context, u32 page_index, void* pointer);
// Host call 2: lowers the periodic counter by the interval and runs the hook;
// false when the current guest thread changed during it.
bool run_periodic_hook(Runtime* runtime, AllegrexContext* context);

// The hook may take the instruction (then the context pc = pc, result true);
// else the run stops with "Unsupported Allegrex instruction ...".
bool unsupported_instruction(Runtime* runtime, u32 pc, u32 word, const std::string& text);
// Stops the run with "Allegrex arithmetic overflow for ...".
void arithmetic_overflow(Runtime* runtime, u32 pc, u32 word);

// Appends "\n  gpr:" with the 32 general registers, four rows of eight, and the
// stale-register note.
void dump_registers(std::ostream& out, const AllegrexContext& context);

// Removes every hook and puts the dispatch state shared with recompiled code
// and the published guest thread back to their start values.
void reset_dispatcher_state();

// Number switch: absent or empty gives fallback; "0x" hex, leading-0 octal or
// decimal, counted only when the whole text parses.
u64 read_env_number(const char* name, u64 fallback);

}  // namespace tandril
