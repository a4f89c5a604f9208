#pragma once

// A guest test kit program run in process, booted as main boots the game.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/runtime.h"

namespace velmora::testing_support {

// What one run did: why the runtime stopped, what it printed (the guest's
// lines go to standard error) and the message of an exception that ended it
// (empty when none did).
struct GuestRun {
  std::string stop_message;
  std::string out;
  std::string err;
  std::string failure;
};

// Loads program at the profile's load address, boots the HLE kernel on the
// disc image (none when empty) with the memory stick at ms0, and dispatches
// at most budget blocks from the entry point, with standard output and
// standard error captured. before_run, when given, sees the booted runtime
// before the first dispatch (to bind extra functions or install seams).
GuestRun run_guest_program(const std::filesystem::path& program, const std::filesystem::path& disc,
                           const std::filesystem::path& ms0, tandril::u64 budget,
                           const std::function<void(tandril::Runtime&)>& before_run = {});

}  // namespace velmora::testing_support
