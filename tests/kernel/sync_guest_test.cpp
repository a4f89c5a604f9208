// The guest test kit's synctest program, booted as main boots the game and run
// under the interpreter: semaphores, mutexes and lightweight mutexes between
// real guest threads.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/env.h"
#include "core/game_profile.h"
#include "core/nid_names.h"
#include "core/psp_executable.h"
#include "core/runtime.h"
#include "guest_run.h"
#include "kernel/boot/hle_boot.h"
#include "required_tools.h"

namespace tandril::test {
namespace {

namespace fs = std::filesystem;

TEST(SyncGuest, ProducerConsumerAndMutexContentionPrintTheirExpectedOutput) {
  const fs::path program = fs::path(FARROW_GUEST_DIR) / "synctest.elf";
  FARROW_REQUIRE_GUEST_PROGRAM(program);
  setenv("FARROW_NO_RENDER", "1", 0);
  // No starvation ticks: the threads switch only where they wait.
  setenv("FARROW_STARVATION_INTERVAL", "0", 1);
  for (const char* name : {"STRICT_HLE", "LIST_STUBS", "TRACE_SYNC"}) unsetenv(velmora::env_name(name).c_str());
  const fs::path folder = fs::temp_directory_path() / ("farrow-synctest-" + std::to_string(getpid()));
  fs::create_directories(folder);

  const velmora::testing_support::GuestRun outcome =
      velmora::testing_support::run_guest_program(program, {}, ms0_root_path(folder), 3000000);
  const std::string& err = outcome.err;
  fs::remove_all(folder);

  // The producer fills the ring and parks; the consumer empties it, handing
  // one slot back at once; the producer then refills. Each worker holds the
  // lock across its delay, so the other waits and receives it at the unlock.
  const std::string expected =
      "produce 10\nproduce 20\nproduce 30\nproduce 40\n"
      "consume 10\nconsume 20\nconsume 30\nconsume 40\n"
      "produce 50\nproduce 60\nproduce 70\nproduce 80\n"
      "consume 50\nconsume 60\nconsume 70\nconsume 80\n"
      "consumer total 360\nmain wait 0\ndelete 0\n"
      "A 1 lock 0\nB 2 lock 0\nA 3 lock 0\nB 4 lock 0\nA 5 lock 0\nB 6 lock 0\n"
      "mutex counter 6 delete 0\nlw create 0\n"
      "C 1 lock 0\nD 2 lock 0\nC 3 lock 0\nD 4 lock 0\nC 5 lock 0\nD 6 lock 0\n"
      "lw counter 6 area 0 0 delete 0\nsynctest done\n";
  std::string guest;
  for (std::size_t at = 0, end; (at = err.find("[guest] ", at)) != std::string::npos; at = end) {
    end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    guest += err.substr(at + 8, end - at - 8);
  }
  EXPECT_EQ(guest, expected) << err;
}

}  // namespace
}  // namespace tandril::test
