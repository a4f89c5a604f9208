#pragma once

// Reading switches: the one number rule every numeric switch follows, and the
// caches of switches the program reads only once.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace velmora {

// The number rule of every switch: the whole text is one unsigned number
// within 64 bits that begins with a digit (no sign, no blank). Base 0 accepts
// "0x" hexadecimal, leading-zero octal and decimal; base 10 decimal only. On
// success stores the number and answers true; otherwise value is untouched.
bool parse_switch_number(const char* text, std::uint64_t& value, int base = 0);

// The same rule for a number at the start of text: answers the position just
// after it, or null when text does not begin with a number.
const char* parse_switch_number_prefix(const char* text, std::uint64_t& value, int base = 0);

// Switches read only once keep their value until reset_cached_switches(); the
// next use then reads the environment again.
void reset_cached_switches();

// Counts the resets; starts at 1. Safe from any thread.
std::uint32_t cached_switch_generation();

// Whether the switch FARROW_<name> is set (any value, the empty one
// included), read once. Safe from any thread.
class CachedFlag {
 public:
  constexpr explicit CachedFlag(const char* name) : name_(name) {}
  bool get();

 private:
  const char* name_;
  std::atomic<std::uint32_t> state_{0};  // generation << 1 | value; 0: never read
};

// A value computed from switches by read, computed once. Safe from any thread.
template <typename T>
class CachedSwitch {
 public:
  explicit CachedSwitch(T (*read)()) : read_(read) {}

  T get() {
    const std::lock_guard lock(mutex_);
    const std::uint32_t generation = cached_switch_generation();
    if (generation_ != generation) {
      value_ = read_();
      generation_ = generation;
    }
    return value_;
  }

 private:
  T (*read_)();
  std::mutex mutex_;
  std::uint32_t generation_ = 0;
  T value_{};
};

}  // namespace velmora
