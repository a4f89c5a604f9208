#pragma once

// Waits on another process or a pipe that end by themselves after a cap, so
// that a case whose other side never answers fails with a sentence instead
// of hanging until CTest's limit. The caps are safety nets only: a verdict
// never rests on how long something took.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace velmora::testing_support {

// What a cap allows on a machine whose every core is busy: a helper process
// or thread of a case, and a whole run of the built program (a guest program
// under the sanitizers included).
inline constexpr std::chrono::seconds kChildCap{60};
inline constexpr std::chrono::seconds kProgramCap{600};

// The wait status of the child once it ends, or no value when the cap passed
// first: the child is then killed and reaped.
inline std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds cap = kChildCap) {
  const auto end = std::chrono::steady_clock::now() + cap;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The next byte from the descriptor, or no value at its end or when the cap
// passed first.
inline std::optional<char> read_byte(int fd, std::chrono::milliseconds cap = kChildCap) {
  const auto end = std::chrono::steady_clock::now() + cap;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    char byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got == 1) return byte;
    if (got < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

// Everything the descriptor gives up to its end; false when the cap passed
// first (text then holds what came).
inline bool read_to_end(int fd, std::string& text, std::chrono::milliseconds cap = kChildCap) {
  const auto end = std::chrono::steady_clock::now() + cap;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace velmora::testing_support
