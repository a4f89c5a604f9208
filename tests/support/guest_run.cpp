/*
 * Runs a guest program inside the test process and bounds the real time it may sleep.
 * bound_guest_real_waits resets the shared RealWaits and puts bounded_real_sleep into the kernel's
 * services. From then on, a real sleep that comes too late in virtual time stops the runtime
 * instead of sleeping, and the sentence it stops with is passed to the runtime as the reason.
 */
#include "guest_run.h"

#include <gtest/gtest.h>

#include <exception>
#include <thread>

#include "core/game_profile.h"
#include "core/nid_names.h"
#include "core/psp_executable.h"
#include "kernel/boot/hle_boot.h"
#include "kernel/threads/kernel.h"

namespace velmora::testing_support {

GuestRun run_guest_program(const std::filesystem::path& program, const std::filesystem::path& disc,
                           const std::filesystem::path& ms0, tandril::u64 budget,
                           const std::function<void(tandril::Runtime&)>& before_run) {
  const tandril::PspExecutable executable = tandril::read_psp_executable(program);
  const tandril::u32 base = game_profile().load_address;
  tandril::Runtime runtime(executable.memory_needed(base));
  tandril::add_generated_nid_rows(runtime.nid_names());
  executable.load(runtime.memory(), base);
  GuestRun run;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // A std::exception from the boot, the hook or the run ends up in failure, so both captures are
  // still collected below. Left open, they would clash with the next capture, since the test
  // framework allows one per stream.
  try {
    tandril::boot_hle(runtime, executable, disc, ms0);
    if (before_run) before_run(runtime);
    runtime.run(executable.entry_point(base), budget);
  } catch (const std::exception& error) {
    run.failure = error.what();
  }
  run.out = ::testing::internal::GetCapturedStdout();
  run.err = ::testing::internal::GetCapturedStderr();
  run.stop_message = runtime.stop_message();
  return run;
}

namespace {

// The case's real sleeps: the virtual time at the first one, and whether
// the cap has passed.
struct RealWaits {
  tandril::u64 cap = kGuestRealWaitCapUs;
  bool anchored = false;
  tandril::u64 first_clock = 0;
  bool over = false;
};

RealWaits& real_waits() {
  static RealWaits waits;
  return waits;
}

// Whole milliseconds, rounded down: 20'000'000 gives "20000 ms" and 1'999 gives "1 ms".
std::string ms_text(tandril::u64 microseconds) { return std::to_string(microseconds / 1000) + " ms"; }

// The kernel's real sleep, bounded: past the cap the run stops instead, and
// so does every later run of the case that would sleep.
void bounded_real_sleep(tandril::TimePoint target) {
  tandril::Kernel& kernel = tandril::Kernel::instance();
  RealWaits& waits = real_waits();
  // A fresh kernel starts its clock again.
  if (!waits.anchored || kernel.clock < waits.first_clock) {
    waits.anchored = true;
    waits.first_clock = kernel.clock;
  }
  // The anchor above is never later than the clock, so this unsigned difference cannot wrap to a
  // huge value and stop a fresh kernel at its first sleep.
  const tandril::u64 spent = kernel.clock - waits.first_clock;
  if (spent > waits.cap && kernel.runtime != nullptr) {
    if (!kernel.runtime->stopped()) {
      const std::string sentence = "The guest still waited on real time after " + ms_text(spent) +
                                   " of virtual time (its cap " + ms_text(waits.cap) +
                                   ") in which the kernel slept for a host condition or for pacing; " +
                                   kernel.dump_threads();
      // Once over is set, a later run past the cap is still stopped with its sentence, but adds no
      // second failure to the case.
      if (!waits.over) ADD_FAILURE() << sentence;
      kernel.runtime->stop(sentence);
    }
    waits.over = true;
    return;
  }
  std::this_thread::sleep_until(target);
}

}  // namespace

void bound_guest_real_waits() {
  // This also brings back the default cap, so set_guest_real_wait_cap has to be called after it.
  real_waits() = RealWaits{};
  tandril::kernel_services().sleep_until = bounded_real_sleep;
}

void set_guest_real_wait_cap(tandril::u64 microseconds) { real_waits().cap = microseconds; }

std::string guest_threads_text() {
  const std::string threads = tandril::Kernel::instance().dump_threads();
  // A thread's row is known by its "uid=" at the start of an indented line; a dump without one
  // holds no thread.
  return threads.find("\n  uid=") == std::string::npos ? std::string() : threads;
}

}  // namespace velmora::testing_support
