#pragma once

// The extra-instruction service: the rare Allegrex instructions that
// recompiled code hands to the runtime (host call 9) and that the interpreter
// sends here too: LL/SC, the unaligned quad loads and stores, and the
// seldom-used VFPU operations. It also serves the instruction-cache form of
// CACHE for recompiled code. Each kind warns once per process, at its first
// use, that its result has not yet been confirmed with a real game.

#include "core/context.h"

namespace tandril {

class Runtime;

// Executes one extra instruction at pc. Throws Error "execute_extra_instruction:
// not an extra instruction" for any other word (an instruction-cache CACHE
// aside), changing nothing.
void execute_extra_instruction(Runtime& runtime, AllegrexContext& context, u32 pc, u32 word);

// Bit k set: extra kind k has printed its first-use warning.
u32 extra_first_use_mask();

// Forgets which kinds have warned.
void reset_extra_first_use_mask();

}  // namespace tandril
