#pragma once

// What every step of the first-run setup shares: its failure type and its
// progress callback.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace velmora::install {

// Where a setup failure lies, which decides what the front ends offer: another
// image for a problem of the image, the image where it is for a copy short of
// space, and the same image again for a problem in the data folder (something
// in the way, another run's lock, a write that failed), once the player has
// seen to it.
enum class InstallProblem : int { image = 0, space = 1, data_folder = 2 };

// A setup failure whose text (one or more complete English sentences) is
// shown to the user unchanged.
struct InstallError : std::runtime_error {
  explicit InstallError(const std::string& message, InstallProblem where = InstallProblem::image)
      : std::runtime_error(message), problem(where) {}
  InstallProblem problem;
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
