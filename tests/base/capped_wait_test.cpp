// The tests' capped waits (support/capped_wait.h): what ends in time gives
// its result, and what never ends fails the case at the cap with a sentence
// naming it, its processes killed, instead of holding the test program until
// CTest's time-out. The other sides here never end, so the one-second caps
// decide nothing about speed.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "capped_wait.h"

extern char** environ;

namespace velmora::testing_support {
namespace {

namespace fs = std::filesystem;
constexpr auto kShortCap = std::chrono::seconds(1);

// Whether the process (not necessarily a child of this one) ends within a
// cap far beyond what dying after SIGKILL takes: one left running sleeps on
// for 1000 s.
bool ends_soon(pid_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH;
  pollfd entry{pidfd, POLLIN, 0};
  const bool ended = ::poll(&entry, 1, 60'000) == 1;
  ::close(pidfd);
  return ended;
}

pid_t start_sleeper() {
  std::string program = "/bin/sleep", seconds = "1000";
  char* argv[] = {program.data(), seconds.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

TEST(CappedWait, WhatEndsInTimeGivesItsResult) {
  const int status = run_shell("exit 3");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);

  const ShellOutput printed = run_shell_output("printf 'two\\nlines'");
  EXPECT_EQ(printed.status, 0);
  EXPECT_EQ(printed.out, "two\nlines");

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "1234\nab", 7), 7);
  ::close(fds[1]);
  EXPECT_EQ(read_line_within(fds[0], "the number"), "1234");
  char buffer[8];
  EXPECT_EQ(read_within(fds[0], buffer, sizeof buffer, "the bytes"), 2);
  EXPECT_EQ(read_within(fds[0], buffer, sizeof buffer, "the end"), 0);
  ::close(fds[0]);

  std::thread quick([] {});
  join_within(quick, "the quick thread");
  EXPECT_FALSE(quick.joinable());
}

TEST(CappedWait, AChildThatNeverEndsFailsTheCaseAndIsKilled) {
  const pid_t sleeper = start_sleeper();
  ASSERT_GT(sleeper, 0);
  int status = 0;
  EXPECT_NONFATAL_FAILURE(status = wait_child(sleeper, "the sleeper", kShortCap),
                          "the sleeper did not end within 1 s; it was killed");
  EXPECT_EQ(status, -1);
  EXPECT_TRUE(ends_soon(sleeper));
}

// A shell command is killed with everything it started: its process group.
TEST(CappedWait, AShellCommandThatNeverEndsFailsTheCaseAndItsGroupIsKilled) {
  const fs::path folder = fs::temp_directory_path() / ("capped_wait_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path pid_file = folder / "pid";
  const std::string command = "sleep 1000 & echo $! > '" + pid_file.string() + "'; wait";
  const auto background_pid = [&] {
    std::ifstream in(pid_file);
    pid_t pid = -1;
    in >> pid;
    return pid;
  };

  int status = 0;
  EXPECT_NONFATAL_FAILURE(status = run_shell(command, kShortCap),
                          "the command \"" + command + "\" did not end within 1 s; it was killed");
  EXPECT_EQ(status, -1);
  ASSERT_GT(background_pid(), 0);
  EXPECT_TRUE(ends_soon(background_pid())) << "the command's own child still runs";

  fs::remove(pid_file);
  ShellOutput output;
  EXPECT_NONFATAL_FAILURE(output = run_shell_output("echo started; " + command, kShortCap),
                          "did not end within 1 s; it was killed");
  EXPECT_EQ(output.status, -1);
  EXPECT_EQ(output.out, "started\n");
  ASSERT_GT(background_pid(), 0);
  EXPECT_TRUE(ends_soon(background_pid())) << "the command's own child still runs";
  fs::remove_all(folder);
}

TEST(CappedWait, APipeNobodyWritesFailsTheCase) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  char byte = 0;
  long got = 0;
  EXPECT_NONFATAL_FAILURE(got = read_within(fds[0], &byte, 1, "the helper's answer", kShortCap),
                          "the helper's answer did not come within 1 s");
  EXPECT_EQ(got, -1);
  std::string text;
  ASSERT_EQ(::write(fds[1], "12", 2), 2);
  EXPECT_NONFATAL_FAILURE(text = read_line_within(fds[0], "the helper's port", kShortCap),
                          "the helper's port did not come within 1 s");
  EXPECT_EQ(text, "12");
  ASSERT_EQ(::write(fds[1], "so far", 6), 6);
  EXPECT_NONFATAL_FAILURE(text = read_to_end_within(fds[0], "the helper's report", kShortCap),
                          "the helper's report did not end within 1 s");
  EXPECT_EQ(text, "so far");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(CappedWait, AConditionNobodySignalsFailsTheCase) {
  std::mutex mutex;
  std::condition_variable changed;
  std::unique_lock<std::mutex> lock(mutex);
  bool done = false;
  EXPECT_NONFATAL_FAILURE(done = wait_within(changed, lock, [] { return false; }, "the release", kShortCap),
                          "the release did not happen within 1 s");
  EXPECT_FALSE(done);

  std::promise<void> never;
  EXPECT_NONFATAL_FAILURE(done = ready_within(never.get_future(), "the answer", kShortCap),
                          "the answer did not happen within 1 s");
  EXPECT_FALSE(done);
}

// A thread that never ends still runs on the case's objects: the program
// ends with the sentence rather than going on.
TEST(CappedWait, AThreadThatNeverEndsEndsTheProgramWithASentence) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread stuck([] {
          for (;;) ::pause();
        });
        join_within(stuck, "the stuck thread", kShortCap);
      },
      ::testing::ExitedWithCode(1), "the stuck thread did not end within 1 s");
}

// A death test's statement that hangs ends at its cap with the sentence and
// an exit code of its own, which fails a test waiting for another.
TEST(CappedWait, ADeathTestStatementThatHangsEndsAtItsCap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        end_this_process_after(kShortCap, "the report");
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(125), "the report did not end within 1 s");
}

}  // namespace
}  // namespace velmora::testing_support
