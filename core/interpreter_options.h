#pragma once

// The interpreter's switches (TANDRIL_NO_INTERPRETER, TANDRIL_INTERPRETER_*),
// its statistics about guest code that ran without a recompiled form, and the
// address watch. Process-wide; everything runs on the emulation thread.

#include <vector>

#include "core/context.h"

namespace tandril {

class Runtime;

struct InterpreterOptions {
  bool read = false;       // the switches have been read
  bool enabled = true;     // TANDRIL_NO_INTERPRETER not set
  bool verbose = false;    // TANDRIL_INTERPRETER_VERBOSE set
  bool blocks = true;      // TANDRIL_INTERPRETER_STEPPER not set: code runs as translated blocks
  u64 budget = 1024;       // instructions per interpret call whose caller passes 0
  std::vector<u32> watch;  // ascending, without duplicates
  u64 watch_limit = 40;    // reports per watched address; 0 = unlimited
  u32 watch_words = 0;     // words dumped from the address in a0 (at most 64)
};

// Reads the switches once per process; later calls return at once.
void read_interpreter_options();
// The options as read (read_interpreter_options first).
const InterpreterOptions& interpreter_options();
// Reads the options, then answers whether the interpreter may run.
bool interpreter_enabled();

// Counts an interpret call whose entry pc was mapped; remembers new entry
// addresses (at most 4096) and announces the first one (every one when verbose).
void record_interpreter_entry(u32 pc);
// Adds the instructions of one interpret call that returned normally.
void account_interpreted(u64 count, u32 entry);
// True when pc is in the watch list.
bool is_watched(u32 pc);
// Counts a visit of a watched address and prints the "[watch] " line.
void print_watch_report(Runtime& runtime, AllegrexContext& context, u32 pc);
// Prints the totals and the top entry addresses; nothing when no instruction
// was interpreted.
void print_interpreter_report(u64 top);

// Statistics so far.
u64 interpreted_instruction_total();
u64 interpreter_entry_count();

// Forgets the options and the statistics, so that the next call reads the
// switches again.
void reset_interpreter_state();

}  // namespace tandril
