// The main function of every test program. Each test case starts from the
// state a fresh process has: the environment the program started with (plus
// the switches every case runs under) and the program's process-wide objects
// at their start (reset_process_state). So the cases of one program pass
// alone, together and in any order.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <utility>

#include "app/process_state.h"
#include "guest_run.h"
#include "test_environment.h"

extern char** environ;

namespace {

using Environment = std::map<std::string, std::string>;

Environment current_environment() {
  Environment variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  return variables;
}

void restore_environment(const Environment& wanted) {
  for (const auto& [name, value] : current_environment()) {
    if (!wanted.contains(name)) ::unsetenv(name.c_str());
  }
  for (const auto& [name, value] : wanted) ::setenv(name.c_str(), value.c_str(), 1);
}

class ProcessStateReset : public ::testing::EmptyTestEventListener {
 public:
  explicit ProcessStateReset(Environment start) : start_(std::move(start)) {}

  void OnTestStart(const ::testing::TestInfo&) override {
    restore_environment(start_);
    velmora::reset_process_state();
    velmora::testing_support::bound_guest_real_waits();
  }

  // A case that failed with guest threads says where they were at its end
  // (the run may have ended at its dispatch budget or with every thread
  // waiting). Also SDL's own copy of what a case changed through
  // set_environment.
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (info.result() != nullptr && info.result()->Failed()) {
      const std::string threads = velmora::testing_support::guest_threads_text();
      if (!threads.empty()) {
        std::cout << "[ guest    ] where the guest's threads were at the end: " << threads << std::endl;
      }
    }
    velmora::testing_support::restore_environment();
  }

 private:
  Environment start_;
};

// A case that skipped itself for something this machine lacks or has (no
// namespaces, too few descriptors, zenity, no window focus, a RADV device,
// a switch read earlier in the process) did not run. With
// FARROW_TESTS_NOT_RUN_FILE naming a file, each such case adds one line to
// it, "Suite.Case: reason", which the test command (scripts/test.sh) lists
// at its end. A case that runs only as the child process of another case
// (its reason begins "runs only ") is no gap and is left out.
class NotRunNotes : public ::testing::EmptyTestEventListener {
 public:
  explicit NotRunNotes(std::string file) : file_(std::move(file)) {}

  void OnTestEnd(const ::testing::TestInfo& info) override {
    const ::testing::TestResult& result = *info.result();
    if (!result.Skipped()) return;
    std::string reason;
    for (int i = 0; i < result.total_part_count(); ++i) {
      if (result.GetTestPartResult(i).skipped()) {
        reason = result.GetTestPartResult(i).message();
        break;
      }
    }
    if (reason.starts_with("runs only ")) return;
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    const std::string line = std::string(info.test_suite_name()) + "." + info.name() + ": " + reason + "\n";
    // One write on a file opened to append: the lines of shards running at
    // once never mix.
    const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());  // a lost note loses no result
    ::close(fd);
  }

 private:
  std::string file_;
};

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// What the third-party libraries (Mesa's drivers, LLVM, the Vulkan loader,
// the X libraries) keep until the end is theirs, not a leak of the program.
extern "C" const char* __lsan_default_suppressions() {
  return velmora::testing_support::third_party_leak_suppressions();
}
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // No log file, kernel time that does not follow the host's clock, SDL's
  // silent audio driver and no renderer (headless and unpaced: a boot makes
  // no window), unless the caller chose otherwise (as in every child process
  // the tests start, test_environment.h). A test that wants a window asks for
  // one (FARROW_REQUIRE_WINDOW), which also sets the X server, the Vulkan
  // driver and the validation layer.
  ::setenv("FARROW_NO_RENDER", "1", 0);
  ::setenv("FARROW_NO_LOG_FILE", "1", 0);
  ::setenv("FARROW_NO_BUSY_CLOCK", "1", 0);
  ::setenv("SDL_AUDIO_DRIVER", "dummy", 0);
  // CTest runs a program in shards through GoogleTest's sharding variables,
  // which GoogleTest reads before the first case. Every case starts without
  // them, so the test programs that a case starts as child processes (with a
  // filter naming the case they run) do not shard themselves.
  Environment start = current_environment();
  for (const char* name : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"}) start.erase(name);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateReset(std::move(start)));
  if (const char* notes = std::getenv("FARROW_TESTS_NOT_RUN_FILE"); notes != nullptr && *notes != '\0') {
    ::testing::UnitTest::GetInstance()->listeners().Append(new NotRunNotes(notes));
  }
  const int result = RUN_ALL_TESTS();
  // The last case's window, Vulkan device and threads go here, as the
  // program's own end does it, not in exit handlers after main.
  velmora::reset_process_state();
  return result;
}
