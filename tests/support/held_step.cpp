/*
 * Counts file steps in one static HeldStep and lets each pass without an error, except that the
 * chosen one first blocks or kills the process.
 */
#include "held_step.h"

#include <signal.h>
#include <unistd.h>

#include "capped_wait.h"

namespace velmora::testing_support {

HeldStep& held_step() {
  static HeldStep seam;
  return seam;
}

std::error_code hold_at_step(FileStep, const std::filesystem::path&) {
  HeldStep& seam = held_step();
  // The first step counts as 1, so at 0 holds none.
  if (++seam.steps != seam.at) return {};
  if (seam.kill) ::raise(SIGKILL);
  if (::write(seam.paused_fd, "p", 1) != 1 || !read_byte(seam.go_fd)) ::_exit(3);
  return {};
}

}  // namespace velmora::testing_support
