#pragma once

// A child process held at one step of its file work, through the file-fault
// seam (base/part_file.h): at step `at` (counting every step the seam is
// asked about) it writes 'p' on its pipe and waits for a word on the other,
// or is killed there. Other runs can then be started beside it.

#include <filesystem>
#include <system_error>

#include "base/part_file.h"

namespace velmora::testing_support {

struct HeldStep {
  int at = 0;
  bool kill = false;
  int steps = 0;
  int paused_fd = -1;
  int go_fd = -1;
};

// The child's hold; set it, then set_file_fault(hold_at_step).
HeldStep& held_step();

// The seam: counts the step, and holds or kills the child at held_step().at.
// A child whose pipes fail ends with exit code 3.
std::error_code hold_at_step(FileStep step, const std::filesystem::path& path);

}  // namespace velmora::testing_support
