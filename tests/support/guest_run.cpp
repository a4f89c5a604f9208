#include "guest_run.h"

#include <gtest/gtest.h>

#include <exception>

#include "core/game_profile.h"
#include "core/nid_names.h"
#include "core/psp_executable.h"
#include "kernel/boot/hle_boot.h"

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

}  // namespace velmora::testing_support
