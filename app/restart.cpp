#include "app/restart.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/folders.h"
#include "app/log_file.h"
#include "base/env.h"
#include "base/folder_lock.h"

namespace velmora {

namespace {

// The running program's own file; executing it needs no search path.
constexpr const char* kSelf = "/proc/self/exe";

bool setup_requested = false;
bool save_requested = false;

void flush_output() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

// Every descriptor above the standard three closes when the new program
// starts.
void close_descriptors_on_exec() {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  std::error_code error;
  std::vector<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    open.push_back(std::atoi(entry.path().filename().c_str()));
  }
  for (const int fd : open) {
    if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
}

// Replaces this process with the program; returns only when that fails. The
// run locks of the data folder and the memory stick stay held across (the
// new program takes them over at its start), so no other run comes between.
void exec_self(char* const* argv) {
  close_log_file();
  close_descriptors_on_exec();
  keep_process_locks_on_exec(true);
  ::execv(kSelf, argv);
  keep_process_locks_on_exec(false);
}

// The setup options of a command line: --install with the image after it,
// --in-place and --patch with its value.
std::vector<char*> without_setup_options(char** argv) {
  std::vector<char*> kept;
  if (argv == nullptr || argv[0] == nullptr) return kept;
  kept.push_back(argv[0]);
  bool install = false;
  bool image = false;
  for (char** arg = argv + 1; *arg != nullptr; ++arg) {
    const std::string word = *arg;
    if (word == "--install") {
      install = true;
    } else if (word == "--in-place") {
    } else if (word == "--patch") {
      if (arg[1] != nullptr) ++arg;
    } else if (install && !image && (word.empty() || word[0] != '-')) {
      image = true;
    } else {
      kept.push_back(*arg);
    }
  }
  return kept;
}

}  // namespace

void request_restart_for_setup() { setup_requested = true; }
void request_restart_for_save() { save_requested = true; }
bool restart_for_setup_requested() { return setup_requested; }
bool restart_for_save_requested() { return save_requested; }

int restart_for_setup(const char* program) {
  flush_output();
  ::unsetenv(env_name("GAME_DIR").c_str());
  std::string name = program != nullptr ? program : program_path().string();
  std::string install = "--install";
  char* const argv[] = {name.data(), install.data(), nullptr};
  exec_self(argv);
  std::cerr << "Cannot restart " << name << " for the setup; start it with --install" << std::endl;
  return 1;
}

int restart_for_save(char** argv) {
  flush_output();
  std::string path = program_path().string();
  if (path.empty() && argv != nullptr && argv[0] != nullptr) path = argv[0];
  std::vector<char*> args = without_setup_options(argv);
  std::string name = path;
  if (args.empty()) args.push_back(name.data());
  args.push_back(nullptr);
  exec_self(args.data());
  std::cerr << "Cannot restart " << path << "; start it again to load the imported save" << std::endl;
  return 1;
}

void reset_restart_requests() {
  setup_requested = false;
  save_requested = false;
}
}  // namespace velmora
