/*
 * Puts time limits on child processes, shell commands, reads from descriptors and waits for
 * threads, so that something that hangs becomes a test failure and not a hung test run. Most calls
 * turn their cap into one deadline on the steady clock and loop in wait_until_ended or read_before
 * until then. A child that is too late is killed and reaped. A thread cannot be stopped from
 * outside, so join_within ends the whole test program instead. wait_child_status and read_byte
 * record no failure and leave the judgement to the caller.
 */
#include "capped_wait.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace velmora::testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, at least 0, for poll.
int milliseconds_left(Clock::time_point deadline) {
  // Rounded up, so 0 means that the deadline has really passed: with 0.3 ms left this gives 1.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // The upper limit keeps the value within an int. A deadline further off takes several polls,
  // which is why callers loop.
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits until the child ends or the deadline passes; true (with its status)
// when it ended.
bool wait_until_ended(pid_t pid, int& status, Clock::time_point deadline) {
  // The pidfd becomes readable when the child ends; without one (an old
  // kernel), look again every 20 ms.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  for (;;) {
    // Asked before the deadline is looked at, so a child that has already ended is found even when
    // no time is left.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // An error other than an interruption, such as a child that was reaped elsewhere, ends the
    // loop with false.
    if (done == pid || (done < 0 && errno != EINTR)) {
      ended = done == pid;
      break;
    }
    const int left = milliseconds_left(deadline);
    if (left == 0) break;
    pollfd entry{pidfd, POLLIN, 0};
    if (pidfd >= 0) {
      ::poll(&entry, 1, left);
    } else {
      ::poll(nullptr, 0, std::min(left, 20));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return ended;
}

// Starts /bin/sh -c command in a process group of its own, its standard
// output on out_fd when that is not -1; the pid, or -1.
pid_t start_shell(const std::string& command, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so the child keeps descriptor 1 while the pipe's own
  // descriptors close when the shell starts.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid; kill_child recognises a group leader by
  // that.
  posix_spawnattr_setpgroup(&attributes, 0);
  // argv needs writable strings, and these copies live until posix_spawn has returned.
  std::string shell = "/bin/sh", option = "-c", text = command;
  char* argv[] = {shell.data(), option.data(), text.data(), nullptr};
  pid_t pid = -1;
  // The pid is unspecified after a failed start, so it is set back to -1.
  if (::posix_spawn(&pid, argv[0], &actions, &attributes, argv, environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string command_what(const std::string& command) { return "the command \"" + command + "\""; }

// What read_before answers when the deadline passed first.
constexpr long kTooLate = -2;

// Reads up to size bytes of fd once some are there, or the end of the
// stream: the count, 0 at the end, -1 on an error, kTooLate when the
// deadline passed first.
long read_before(int fd, void* buffer, std::size_t size, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int left = milliseconds_left(deadline);
    const int ready = ::poll(&entry, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) {
      // Poll may have stopped at its own 60 s limit, so the deadline is looked at again.
      if (left > 0) continue;
      return kTooLate;
    }
    const ssize_t got = ::read(fd, buffer, size);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return got;
  }
}

}  // namespace

void fail_at_cap(const std::string& what, const char* verb, std::chrono::seconds cap) {
  ADD_FAILURE() << what << " " << verb << " within " << cap.count() << " s";
}

// Returns the raw wait status, to be read with WIFEXITED and WEXITSTATUS, or -1 when the child had
// to be killed.
int wait_child(pid_t pid, const std::string& what, std::chrono::seconds cap) {
  int status = 0;
  if (wait_until_ended(pid, status, Clock::now() + cap)) return status;
  ADD_FAILURE() << what << " did not end within " << cap.count() << " s; it was killed";
  kill_child(pid, what);
  return -1;
}

void kill_child(pid_t pid, const std::string& what, std::chrono::seconds cap) {
  // A child that leads a process group may have started others in it.
  const bool leads_group = ::getpgid(pid) == pid;
  ::kill(pid, SIGKILL);
  // A negative pid signals the whole group, so commands the shell started end with it. Leadership
  // is looked up before the first kill, while the child is sure to be there.
  if (leads_group) ::kill(-pid, SIGKILL);
  int status = 0;
  if (!wait_until_ended(pid, status, Clock::now() + cap)) {
    ADD_FAILURE() << what << " did not end within " << cap.count() << " s of being killed";
  }
}

int run_shell(const std::string& command, std::chrono::seconds cap) {
  const pid_t pid = start_shell(command, -1);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start /bin/sh for " << command_what(command);
    return -1;
  }
  return wait_child(pid, command_what(command), cap);
}

ShellOutput run_shell_output(const std::string& command, std::chrono::seconds cap) {
  ShellOutput result;
  int fds[2];
  // Close-on-exec keeps the write end out of other programs started meanwhile; held open there, it
  // would delay the end of the stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make a pipe for " << command_what(command);
    return result;
  }
  // The parent's write end must be closed right after the start, since the reads below see no end
  // of the stream while it is open.
  const pid_t pid = start_shell(command, fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    ADD_FAILURE() << "cannot start /bin/sh for " << command_what(command);
    return result;
  }
  // Reading and waiting share this deadline, so together they get one cap and not two.
  const Clock::time_point deadline = Clock::now() + cap;
  bool in_time = true;
  char buffer[65536];
  // Read to the end before waiting: a child that fills the pipe blocks until someone reads, and
  // would never end if waited for first.
  for (;;) {
    const long got = read_before(fds[0], buffer, sizeof buffer, deadline);
    in_time = got != kTooLate;
    if (got <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  if (!in_time || !wait_until_ended(pid, status, deadline)) {
    ADD_FAILURE() << command_what(command) << " did not end within " << cap.count() << " s; it was killed";
    kill_child(pid, command_what(command));
    // The output read so far is returned, but the status keeps its initial value.
    return result;
  }
  result.status = status;
  return result;
}

// Kills just the child, not its group, and then waits without a limit to reap it.
std::optional<int> wait_child_status(pid_t pid, std::chrono::milliseconds cap) {
  int status = 0;
  if (wait_until_ended(pid, status, Clock::now() + cap)) return status;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

// The end of the stream, an error and a late byte all give nullopt.
std::optional<char> read_byte(int fd, std::chrono::milliseconds cap) {
  char byte = 0;
  if (read_before(fd, &byte, 1, Clock::now() + cap) == 1) return byte;
  return std::nullopt;
}

// Gives -1 both for a read error and for a missed deadline; only the latter records a failure.
long read_within(int fd, void* buffer, std::size_t size, const std::string& what, std::chrono::seconds cap) {
  const long got = read_before(fd, buffer, size, Clock::now() + cap);
  if (got == kTooLate) {
    ADD_FAILURE() << what << " did not come within " << cap.count() << " s";
    return -1;
  }
  return got;
}

std::string read_to_end_within(int fd, const std::string& what, std::chrono::seconds cap) {
  const Clock::time_point deadline = Clock::now() + cap;
  std::string text;
  char buffer[65536];
  for (;;) {
    const long got = read_before(fd, buffer, sizeof buffer, deadline);
    if (got == kTooLate) ADD_FAILURE() << what << " did not end within " << cap.count() << " s";
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// Reads byte by byte so that nothing after the newline is taken from fd. The newline is left out,
// and a line cut short by the end or the deadline is returned as it stands.
std::string read_line_within(int fd, const std::string& what, std::chrono::seconds cap) {
  const Clock::time_point deadline = Clock::now() + cap;
  std::string line;
  for (;;) {
    char c = 0;
    const long got = read_before(fd, &c, 1, deadline);
    if (got == kTooLate) ADD_FAILURE() << what << " did not come within " << cap.count() << " s";
    if (got <= 0 || c == '\n') return line;
    line.push_back(c);
  }
}

// _Exit runs no destructors or exit handlers, which could wait for or clash with the thread still
// running. It need not flush streams either, so that is done by hand.
void end_after_hung_wait(const std::string& sentence) {
  ADD_FAILURE() << sentence << "; the test program ends here, as its other side still runs";
  std::fflush(stdout);
  std::fprintf(stderr, "\n[test] %s; the test program ends here, as its other side still runs\n", sentence.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

namespace {

// The sentence end_this_process_after writes, made before the alarm.
char hang_sentence[512];
// Kept in static storage so that the signal handler neither allocates nor builds text.
std::size_t hang_sentence_length = 0;

void end_at_alarm(int) {
  // Only async-signal-safe calls here.
  (void)!::write(2, hang_sentence, hang_sentence_length);
  ::_exit(125);
}

}  // namespace

void end_this_process_after(std::chrono::seconds cap, const std::string& what) {
  const std::string sentence = "\n[test] " + what + " did not end within " + std::to_string(cap.count()) + " s\n";
  // A sentence longer than 512 bytes is cut. It is stored before the handler is installed, so the
  // alarm finds it complete.
  hang_sentence_length = std::min(sentence.size(), sizeof hang_sentence);
  std::memcpy(hang_sentence, sentence.data(), hang_sentence_length);
  struct sigaction action {};
  action.sa_handler = end_at_alarm;
  ::sigaction(SIGALRM, &action, nullptr);
  ::alarm(static_cast<unsigned>(cap.count()));
}

void join_within(std::thread& thread, const std::string& what, std::chrono::seconds cap) {
  if (!thread.joinable()) return;
  // std::thread cannot be joined with a time limit: a helper thread joins
  // it, and this one waits for the helper with the cap.
  std::promise<void> joined;
  std::future<void> done = joined.get_future();
  // The helper uses local variables by reference. That holds because this function either joins it
  // before returning or ends the process.
  std::thread joiner([&thread, &joined] {
    thread.join();
    joined.set_value();
  });
  if (done.wait_for(cap) != std::future_status::ready) {
    end_after_hung_wait(what + " did not end within " + std::to_string(cap.count()) + " s");
  }
  joiner.join();
}

// Waiting does not take the result, so the caller can still call get. A deferred future is not
// started by wait_for and counts as not ready.
bool ready_within(const std::future<void>& future, const std::string& what, std::chrono::seconds cap) {
  if (future.wait_for(cap) == std::future_status::ready) return true;
  fail_at_cap(what, "did not happen", cap);
  return false;
}

bool ready_within(const std::shared_future<void>& future, const std::string& what, std::chrono::seconds cap) {
  if (future.wait_for(cap) == std::future_status::ready) return true;
  fail_at_cap(what, "did not happen", cap);
  return false;
}

}  // namespace velmora::testing_support
