#pragma once

// The monotonic clock every part of the program reads real time through.
// Tests put a clock of their own in its place; nothing else calls the steady
// clock directly.

#include <chrono>

namespace tandril {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using SteadyClockSource = TimePoint (*)();

// Now on the program's monotonic clock. Safe from any thread.
TimePoint steady_now();

// Replaces the clock (null: the real steady clock again). Safe from any
// thread, but replace it only while no other thread measures a span.
void set_steady_clock(SteadyClockSource source);

}  // namespace tandril
