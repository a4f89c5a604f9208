#pragma once

// What every step of the first-run setup shares: its failure type and its
// progress callback.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace velmora::install {

// A setup failure whose text (one or more complete English sentences) is
// shown to the user unchanged.
struct InstallError : std::runtime_error {
  explicit InstallError(const std::string& message) : std::runtime_error(message) {}
};

// Progress of a setup step: done and total count bytes, or are 0 of 1 for a
// step without a size. The callback may throw (a cancel); every operation
// lets that exception pass after its own clean-up.
using SetupProgress = std::function<void(const std::string& step, std::uint64_t done, std::uint64_t total)>;

// Tells progress, when there is a callback.
inline void report(const SetupProgress& progress, const std::string& step, std::uint64_t done, std::uint64_t total) {
  if (progress) progress(step, done, total);
}

}  // namespace velmora::install
