/*
 * Reads steady time through one atomic function pointer, null meaning the real clock.
 */
#include "base/clock.h"

#include <atomic>

namespace tandril {
namespace {

std::atomic<SteadyClockSource> clock_source{nullptr};

}  // namespace

TimePoint steady_now() {
  // Loaded once, so the pointer tested is the one called.
  const SteadyClockSource source = clock_source.load(std::memory_order_acquire);
  return source != nullptr ? source() : SteadyClock::now();
}

void set_steady_clock(SteadyClockSource source) { clock_source.store(source, std::memory_order_release); }

}  // namespace tandril
