#include "app/log_file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "app/folders.h"
#include "base/env.h"
#include "base/part_file.h"
#include "core/game_profile.h"

// The copy is made by a small child process: standard output and standard
// error are redirected into pipes, and the child writes every byte it reads to
// the log file first and then to the console the descriptor had before. A
// separate process (rather than a thread) still delivers the last words of a
// program that crashes or aborts: the pipes stay readable after the writer is
// gone. When both descriptors lead to the same console file they share one
// pipe, so the log keeps the exact order of the two streams.

namespace velmora {
namespace {

struct LogState {
  bool attempted = false;
  bool active = false;
  int saved_out = -1;  // the console descriptors standard output and error had
  int saved_err = -1;
  int control = -1;  // closing it tells the copier to drain and end
  pid_t copier = -1;
};

LogState log_state;

// The copier runs after fork and must not allocate: its buffer is static.
char copy_buffer[1 << 16];

void flush_streams() {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

void write_fully(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a console or log that fails to take bytes loses them
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes every descriptor of the child except the given ones.
void close_other_descriptors(int* keep, int count) {
  std::sort(keep, keep + count);
  unsigned int next = 0;
  for (int i = 0; i < count; ++i) {
    unsigned int fd = static_cast<unsigned int>(keep[i]);
    if (fd > next) ::close_range(next, fd - 1, 0);
    next = fd + 1;
  }
  ::close_range(next, ~0U, 0);
}

struct Source {
  int pipe;     // read end, -1 once it reached its end
  int console;  // where the bytes went before the log opened
};

// Copies one read's worth; returns false at the end of the pipe or when
// nothing is waiting on a non-blocking pipe.
bool copy_once(Source& source, int log) {
  ssize_t n = ::read(source.pipe, copy_buffer, sizeof copy_buffer);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    if (n == 0 || errno != EAGAIN) close_fd(source.pipe);
    return false;
  }
  write_fully(log, copy_buffer, static_cast<std::size_t>(n));
  write_fully(source.console, copy_buffer, static_cast<std::size_t>(n));
  return true;
}

[[noreturn]] void run_copier(Source* sources, int source_count, int control, int log) {
  // The program's own end decides when copying ends; terminal signals aimed at
  // the whole process group must not cut its last output short.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);

  for (;;) {
    pollfd fds[3];
    int count = 0;
    for (int i = 0; i < source_count; ++i) fds[count++] = {sources[i].pipe, POLLIN, 0};
    fds[count++] = {control, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool open_sources = false;
    for (int i = 0; i < source_count; ++i) {
      if (sources[i].pipe >= 0 && fds[i].revents != 0) copy_once(sources[i], log);
      if (sources[i].pipe >= 0) open_sources = true;
    }
    if (!open_sources) ::_exit(0);
    if (fds[count - 1].revents != 0) break;  // the program closed the log
  }
  // Take what is still in the pipes without waiting for writers that may
  // linger (processes the program started).
  for (int i = 0; i < source_count; ++i) {
    if (sources[i].pipe < 0) continue;
    ::fcntl(sources[i].pipe, F_SETFL, ::fcntl(sources[i].pipe, F_GETFL) | O_NONBLOCK);
    while (sources[i].pipe >= 0 && copy_once(sources[i], log)) {
    }
  }
  ::_exit(0);
}

bool same_open_file(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Opens <data>/<product>.log after moving the old one aside; -1 when there
// is no usable data folder or the file cannot be created.
int open_rotated_log() {
  try {
    const std::filesystem::path data = data_directory();
    const std::string product = game_profile().product_id;
    const std::filesystem::path log = data / (product + ".log");
    std::error_code ignored;
    std::filesystem::rename(log, data / (product + "-previous.log"), ignored);
    // Whatever the rename left there (it fails on a folder or a read-only
    // previous log) is removed, a link itself and never what it points to,
    // and the log is made afresh: writing never follows a link.
    return create_part_file(log);
  } catch (const std::exception&) {
    return -1;
  }
}

void start_copy(int log) {
  flush_streams();
  int saved_out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  int saved_err = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  const bool shared = saved_out >= 0 && saved_err >= 0 && same_open_file(saved_out, saved_err);
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int control_pipe[2] = {-1, -1};
  bool ready = saved_out >= 0 && saved_err >= 0 && ::pipe2(out_pipe, O_CLOEXEC) == 0 &&
               (shared || ::pipe2(err_pipe, O_CLOEXEC) == 0) && ::pipe2(control_pipe, O_CLOEXEC) == 0;
  pid_t child = ready ? ::fork() : -1;
  if (child == 0) {
    Source sources[2] = {{out_pipe[0], saved_out}, {err_pipe[0], saved_err}};
    int source_count = shared ? 1 : 2;
    int keep[] = {out_pipe[0], shared ? out_pipe[0] : err_pipe[0], saved_out, saved_err, control_pipe[0], log};
    close_other_descriptors(keep, 6);
    run_copier(sources, source_count, control_pipe[0], log);
  }
  close_fd(out_pipe[0]);
  close_fd(err_pipe[0]);
  close_fd(control_pipe[0]);
  ::close(log);
  if (child < 0) {
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    close_fd(control_pipe[1]);
    close_fd(saved_out);
    close_fd(saved_err);
    return;
  }
  ::dup2(out_pipe[1], 1);
  ::dup2(shared ? out_pipe[1] : err_pipe[1], 2);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  // Standard output now looks like a pipe to the C library; keep the line
  // buffering a terminal gets so the console sees lines as they come.
  if (::isatty(saved_out)) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

  log_state.saved_out = saved_out;
  log_state.saved_err = saved_err;
  log_state.control = control_pipe[1];
  log_state.copier = child;
  log_state.active = true;
  std::atexit(close_log_file);
}

}  // namespace

void open_log_file() {
  if (log_state.attempted) return;
  if (env_value("NO_LOG_FILE") != nullptr) return;
  log_state.attempted = true;
  int log = open_rotated_log();
  if (log < 0) return;
  start_copy(log);
}

void close_log_file() {
  if (!log_state.active) return;
  log_state.active = false;
  flush_streams();
  ::dup2(log_state.saved_out, 1);
  ::dup2(log_state.saved_err, 2);
  close_fd(log_state.saved_out);
  close_fd(log_state.saved_err);
  close_fd(log_state.control);
  while (::waitpid(log_state.copier, nullptr, 0) < 0 && errno == EINTR) {
  }
  log_state.copier = -1;
}

void reset_log_file() {
  close_log_file();
  log_state = LogState{};
}
}  // namespace velmora
