#pragma once

// The load trace (FARROW_TRACE_LOAD): attributes real time to guest threads,
// interrupts and idling, counts disc and memory-stick bytes, frames, pacing
// sleeps and audio output, and prints one "[loadtrace]" line per window of at
// least 250 ms of real time. Emulation thread only.

#include <string>

#include "core/context.h"

namespace tandril {

// ---- Load trace (every entry returns at once while FARROW_TRACE_LOAD is unset) ----

// Whether FARROW_TRACE_LOAD is set; read once.
bool load_trace_enabled();
// Forgets the trace; the next use starts a new one (empty windows and
// totals from then).
void reset_load_trace();
void loadtrace_note_audio(i32 level);
void loadtrace_note_disc(u64 bytes);
void loadtrace_note_ms0(u64 bytes);
void loadtrace_note_flip();
void loadtrace_note_pace(double ms);
// Closes the current phase and starts the named one.
void loadtrace_phase(const std::string& name);
// Per vblank, with the virtual clock: prints and starts a new window once
// 250 ms of real time have passed.
void loadtrace_vblank(u64 now_us);

}  // namespace tandril
