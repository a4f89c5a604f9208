/*
 * Starts "sleep" processes that keep a folder's flock, and watches processes through /proc. An
 * flock belongs to the open file description, so it survives fork and exec while a descriptor
 * stays open. A direct child is reaped when it ends; a sleeper left behind by its taker is not
 * this process's child and can only be polled.
 */
#include "other_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "capped_wait.h"

namespace velmora::testing_support {

namespace {

std::string command_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

pid_t start_folder_lock_holder(const std::filesystem::path& folder) {
  int ready[2];
  // Close-on-exec keeps the pipe's ends out of sleep.
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe for the other program";
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The descriptor stays open in sleep, which holds the lock so.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    // LOCK_NB makes a lock held elsewhere answer 'n' at once instead of blocking the child.
    const char held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'h' : 'n';
    if (::write(ready[1], &held, 1) != 1) ::_exit(2);
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(3);
  }
  ::close(ready[1]);
  const std::optional<char> held = pid > 0 ? read_byte(ready[0]) : std::nullopt;
  ::close(ready[0]);
  // After 'n' the child still goes on to become sleep, so it has to be killed and reaped here too.
  if (pid < 0 || held != 'h') {
    ADD_FAILURE() << "the other program never took the lock of " << folder;
    if (pid > 0) end_folder_lock_holder(pid);
    return -1;
  }
  // The byte is written before the exec, and until then the child bears the test program's name;
  // the new name shows that the exec is done.
  if (!holds_within_cap([pid] { return command_of(pid) == "sleep"; })) {
    ADD_FAILURE() << "the other program did not start within the cap";
    end_folder_lock_holder(pid);
    return -1;
  }
  return pid;
}

void end_folder_lock_holder(pid_t pid) {
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(wait_child_status(pid)) << "the other program did not end within the cap";
}

pid_t start_left_lock_holder(const std::filesystem::path& folder, pid_t& taker) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe for the other program";
    return -1;
  }
  taker = ::fork();
  if (taker == 0) {
    // Not closed on exec: sleep keeps it, and the lock with it.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(2);
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(3);
    }
    if (sleeper < 0 || ::write(ready[1], &sleeper, sizeof sleeper) != static_cast<ssize_t>(sizeof sleeper)) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  pid_t sleeper = -1;
  // A taker that fails before it writes closes the last write end as it exits, so the read ends
  // short and told is false.
  const bool told = taker > 0 && ::read(ready[0], &sleeper, sizeof sleeper) == static_cast<ssize_t>(sizeof sleeper);
  ::close(ready[0]);
  // Reaps the taker, so that the sleeper alone still holds the lock.
  const std::optional<int> status = taker > 0 ? wait_child_status(taker) : std::nullopt;
  if (!told || !status || !holds_within_cap([sleeper] { return command_of(sleeper) == "sleep"; })) {
    ADD_FAILURE() << "the other program never took the lock of " << folder << " and left it to sleep";
    if (told) end_left_lock_holder(sleeper);
    return -1;
  }
  return sleeper;
}

void end_left_lock_holder(pid_t pid) {
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(holds_within_cap([pid] {
    const char state = process_state_letter(pid);
    // A zombie counts as gone: its descriptors are closed and the lock with them, and reaping it
    // is up to its new parent.
    return state == '?' || state == 'Z';
  })) << "the other program did not end within the cap";
}

char process_state_letter(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The name in parentheses may itself hold spaces or parentheses, so the last ')' is sought: "12
  // (a) b) S 1" gives 'S'. A process that is gone gives an empty line and so '?'.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

bool holds_within_cap(const std::function<bool()>& what) {
  const auto end = std::chrono::steady_clock::now() + kChildCap;
  // Looks before it checks the time, so what() is asked at least once.
  while (!what()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velmora::testing_support
