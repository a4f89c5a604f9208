/*
 * Parses switch numbers strictly and caches environment lookups under a shared generation counter,
 * so one increment makes every cached value stale.
 */
#include "base/switches.h"

#include <cerrno>
#include <cstdlib>

#include "base/env.h"

namespace velmora {
namespace {

// Starts above 0 so that a zeroed cache never looks current.
std::atomic<std::uint32_t> generation{1};

}  // namespace

const char* parse_switch_number_prefix(const char* text, std::uint64_t& value, int base) {
  // strtoull alone would skip blanks and wrap "-1" to a huge value.
  if (text == nullptr || *text < '0' || *text > '9') return nullptr;
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text, &end, base);
  if (errno != 0 || end == text) return nullptr;
  value = parsed;
  return end;
}

bool parse_switch_number(const char* text, std::uint64_t& value, int base) {
  std::uint64_t parsed = 0;
  const char* end = parse_switch_number_prefix(text, parsed, base);
  if (end == nullptr || *end != '\0') return false;
  value = parsed;
  return true;
}

void reset_cached_switches() { generation.fetch_add(1, std::memory_order_acq_rel); }

std::uint32_t cached_switch_generation() { return generation.load(std::memory_order_acquire); }

bool CachedFlag::get() {
  // Taken before the environment is read: a reset in between leaves the stored state stale, so the
  // next call reads again.
  const std::uint32_t current = cached_switch_generation();
  const std::uint32_t state = state_.load(std::memory_order_acquire);
  if ((state >> 1) == current) return (state & 1) != 0;
  const bool value = env_is_set(name_);
  // Generation 1 with the switch set stores 3; after a reset, 3 >> 1 no longer equals 2.
  state_.store(current << 1 | (value ? 1u : 0u), std::memory_order_release);
  return value;
}

}  // namespace velmora
