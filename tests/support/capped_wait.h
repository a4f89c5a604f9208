#pragma once

// Waits on another process, thread, pipe or socket, each with a cap. A wait
// whose other side hangs fails the case at the cap with a sentence saying
// what it waited for, instead of holding the whole test program until
// CTest's time-out. The caps are safety nets, far beyond what the waits take
// under the sanitizers on a machine whose every core is busy: no verdict
// rests on them.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::testing_support {

// The cap of a wait that names no other.
inline constexpr std::chrono::seconds kWaitCap{300};

// Waits until the child pid ends and returns its wait status. At the cap the
// case fails ("<what> did not end within <n> s; it was killed"), the child
// is killed (with its process group when it leads one) and -1 is returned:
// no exit and no signal.
int wait_child(pid_t pid, const std::string& what, std::chrono::seconds cap = kWaitCap);

// Kills the child pid (SIGKILL) and reaps it; the case fails when even then
// it does not end within the cap.
void kill_child(pid_t pid, const std::string& what, std::chrono::seconds cap = std::chrono::seconds(30));

// Runs the command with /bin/sh, in a process group of its own, and returns
// its wait status, as std::system does. Its standard streams are this
// process's. At the cap the case fails, the whole group is killed and -1 is
// returned.
int run_shell(const std::string& command, std::chrono::seconds cap = kWaitCap);

// What a shell command wrote on standard output, and its wait status (-1
// when it was killed at the cap, as above). Its standard error is this
// process's, as with popen.
struct ShellOutput {
  int status = -1;
  std::string out;
};
ShellOutput run_shell_output(const std::string& command, std::chrono::seconds cap = kWaitCap);

// Reads up to size bytes of fd, waiting at most until the cap for the first
// of them: the count read, 0 at the end of the stream, -1 on an error or at
// the cap (the case then fails, "<what> did not come within <n> s").
long read_within(int fd, void* buffer, std::size_t size, const std::string& what,
                 std::chrono::seconds cap = kWaitCap);

// One line of fd, without its newline (or what came before the end of the
// stream), within the cap (at the cap the case fails, and what came so far
// is returned). Reads a byte at a time: nothing after the line is taken.
std::string read_line_within(int fd, const std::string& what, std::chrono::seconds cap = kWaitCap);

// Everything fd gives until the end of the stream, within the cap (at the
// cap the case fails, and what came so far is returned).
std::string read_to_end_within(int fd, const std::string& what, std::chrono::seconds cap = kWaitCap);

// Ends the test program at once after a wait whose other side still runs on
// the case's own objects (a thread that does not end): nothing the case
// would do next is safe. The case fails with the sentence, which is also
// written on standard error, and the program exits with 1.
[[noreturn]] void end_after_hung_wait(const std::string& sentence);

// For the statement of a death test, which runs in a child that the test
// framework waits for without a limit: ends this process at the cap with
// "<what> did not end within <n> s" on standard error and exit code 125, so
// a statement that hangs fails its death test instead (unless the test takes
// any unsuccessful end as death).
void end_this_process_after(std::chrono::seconds cap, const std::string& what);

// Joins the thread once it has ended. At the cap the program ends through
// end_after_hung_wait: "<what> did not end within <n> s".
void join_within(std::thread& thread, const std::string& what, std::chrono::seconds cap = kWaitCap);

// Waits until the future is ready; false at the cap, where the case fails
// ("<what> did not happen within <n> s").
bool ready_within(const std::future<void>& future, const std::string& what, std::chrono::seconds cap = kWaitCap);
bool ready_within(const std::shared_future<void>& future, const std::string& what,
                  std::chrono::seconds cap = kWaitCap);

// Waits on the condition variable until done() holds; false at the cap,
// where the case fails ("<what> did not happen within <n> s"). From any
// thread: a helper thread of the code under test may wait here too.
template <typename Done>
bool wait_within(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Done done,
                 const std::string& what, std::chrono::seconds cap = kWaitCap);

// Waits whose caller words the failure itself (a child that reports a step
// through a pipe and then waits to be told to go on):
// the cap of such a helper process or thread on a machine whose every core is
// busy.
inline constexpr std::chrono::seconds kChildCap{60};

// The wait status of the child once it ends, or no value when the cap passed
// first: the child is then killed and reaped.
std::optional<int> wait_child_status(pid_t pid, std::chrono::milliseconds cap = kChildCap);

// The next byte from fd, or no value at its end or when the cap passed first.
std::optional<char> read_byte(int fd, std::chrono::milliseconds cap = kChildCap);

// The failure of a wait that passed its cap ("<what> <verb> within <n> s").
void fail_at_cap(const std::string& what, const char* verb, std::chrono::seconds cap);

template <typename Done>
bool wait_within(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Done done,
                 const std::string& what, std::chrono::seconds cap) {
  if (changed.wait_for(lock, cap, done)) return true;
  fail_at_cap(what, "did not happen", cap);
  return false;
}

}  // namespace velmora::testing_support
