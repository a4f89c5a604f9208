#pragma once

// Crash at every step: work runs in a child process whose file-fault seam
// counts the file steps and kills the child (SIGKILL, no clean-up of any
// kind) at step n. A test loops n from 1 until a run ends without being
// killed, and checks after each what the next start finds.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/part_file.h"
#include "capped_wait.h"

namespace velmora::kill_test {

struct KillSeam {
  int stop_at = 0;  // the step at which the child is killed (1 = the first)
  int steps = 0;
  int fail_at = 0;  // instead, the step that fails with "no space" (0: none)
};

inline KillSeam& kill_seam() {
  static KillSeam seam;
  return seam;
}

inline std::error_code kill_seam_step(FileStep, const std::filesystem::path&) {
  KillSeam& seam = kill_seam();
  ++seam.steps;
  if (seam.steps == seam.stop_at) ::raise(SIGKILL);
  if (seam.steps == seam.fail_at) return std::make_error_code(std::errc::no_space_on_device);
  return {};
}

// How a child's run ended (broken: in another way, or not within the cap,
// when it is killed).
enum class ChildEnd { killed, finished, failed, broken };

// Runs work in a child with the seam killing it at step stop_at. work returns
// normally (finished) or throws (failed: the child exits 1).
template <typename Work>
ChildEnd run_killed_at(int stop_at, Work&& work) {
  const pid_t pid = ::fork();
  if (pid < 0) return ChildEnd::broken;
  if (pid == 0) {
    kill_seam() = KillSeam{stop_at, 0, 0};
    set_file_fault(kill_seam_step);
    int code = 0;
    try {
      work();
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  const int status =
      testing_support::wait_child(pid, "the child to be killed at file step " + std::to_string(stop_at));
  if (status == -1) return ChildEnd::broken;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ChildEnd::killed;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ChildEnd::finished;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) return ChildEnd::failed;
  return ChildEnd::broken;
}

// Counts of what the next start found after a kill at each step.
struct KillCounts {
  int steps = 0;
  int earlier = 0;
  int fresh = 0;
  int mixed = 0;
  int none = 0;
  std::string text() const {
    return std::to_string(steps) + " steps: " + std::to_string(earlier) + " earlier, " + std::to_string(fresh) +
           " new, " + std::to_string(mixed) + " mixed, " + std::to_string(none) + " none";
  }
};

}  // namespace velmora::kill_test
