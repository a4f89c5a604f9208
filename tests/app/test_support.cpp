/*
 * Supports the tests with temporary folders, whole-file reads and writes, and child processes
 * whose output goes to files. By default run_child starts this same test program again; a variable
 * in the child's environment then makes a static initializer run one small job and exit before
 * main is entered. write_helper_output produces the streams in such a child, and log_helper_output
 * gives a test the matching expected text, so the two must be changed together.
 */
#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "app/builtin_profile.h"
#include "app/folders.h"
#include "app/log_file.h"
#include "capped_wait.h"
#include "core/game_profile.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace velmora::testing_support {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  path = std::filesystem::path(FARROW_TEST_BINARY_DIR) / "test-tmp" /
         ("app-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // The process id keeps parallel test processes apart and the counter keeps folders within one
  // process apart. Ids are reused, so a folder left by an earlier process may have to go first.
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code form does not throw on file system errors; an exception leaving a destructor
  // would end the program.
  std::filesystem::remove_all(path, ignored);
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string volume_start() {
  std::string bytes(17 * 2048, '\0');
  // The six bytes start at offset 32768, in the last of 17 blocks. The literal is split because C
  // and D are hex digits and would otherwise be taken into the \x01 escape.
  bytes.replace(16 * 2048, 6,
                "\x01"
                "CD001");
  return bytes;
}

int run_child(const ChildRun& run) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const std::string& change : run.environment) {
      // Any mention of a name drops the inherited entry. "A=1" then adds the new value below,
      // while a bare "A" only removes it.
      if (change.substr(0, change.find('=')) == name) changed = true;
    }
    if (!changed) env.push_back(entry);
  }
  for (const std::string& change : run.environment) {
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  const pid_t pid = start_child(run.program.empty() ? program_path() : run.program, {}, std::move(env), run.out,
                                run.err);
  if (pid < 0) throw std::runtime_error("cannot start the child");
  return wait_child(pid, "the child " + (run.program.empty() ? program_path() : run.program).string());
}

// Starts the program without waiting and returns its process id, or -1 on failure; the caller has
// to wait for it. The environment given is the child's complete one, with nothing inherited added.
int start_child(const std::filesystem::path& program, const std::vector<std::string>& words,
                std::vector<std::string> environment, const std::filesystem::path& out_path,
                const std::filesystem::path& err_path, const ChildStart& how) {
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{program.string()};
  args.insert(args.end(), words.begin(), words.end());
  std::vector<char*> argv;
  // The pointers refer into args, so args must be complete before this loop; growing it later
  // could move the strings.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Equal paths share one descriptor and so one file position. Two separate opens would let the
  // streams overwrite each other.
  const int err = err_path == out_path ? out : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = -1;
  if (out >= 0 && err >= 0) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 stay open across exec, while the originals close there because of
    // O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    if (!how.working_folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, how.working_folder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (how.own_process_group) {
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
      // Group 0 means a new group numbered after the child itself.
      posix_spawnattr_setpgroup(&attributes, 0);
    }
    // An ignored signal stays ignored across exec: set it here for the spawn.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    if (how.interrupt_ignored) ::sigaction(SIGINT, &ignore, &previous);
    // posix_spawn returns an error number and may leave pid unspecified, so a failure is turned
    // into -1 here.
    if (::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
    if (how.interrupt_ignored) ::sigaction(SIGINT, &previous, nullptr);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  if (out >= 0) ::close(out);
  if (err >= 0 && err != out) ::close(err);
  return pid;
}

// Builds the expected text per stream and, in both, the two interleaved in writing order.
HelperOutput log_helper_output(const std::string& tag) {
  HelperOutput o;
  auto out = [&](const std::string& s) {
    o.out += s;
    o.both += s;
  };
  auto err = [&](const std::string& s) {
    o.err += s;
    o.both += s;
  };
  out("cout " + tag + "\n");
  err("cerr " + tag + "\n");
  err("clog " + tag + "\n");
  out("printf " + tag + "\n");
  err("fprintf " + tag + "\n");
  out("write " + tag + "\n");
  out(std::string(200000, 'x') + "\n");
  out("tail " + tag);
  return o;
}

namespace {

// Writes what log_helper_output describes, each piece flushed so that the
// order between the two streams is the order written.
void write_helper_output(const std::string& tag) {
  std::cout << "cout " << tag << "\n" << std::flush;
  std::cerr << "cerr " << tag << "\n";
  std::clog << "clog " << tag << "\n" << std::flush;
  std::printf("printf %s\n", tag.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "fprintf %s\n", tag.c_str());
  std::string raw = "write " + tag + "\n";
  // This bypasses the cout and stdio buffers, so earlier text had to be flushed to stay ahead of
  // it.
  if (::write(1, raw.data(), raw.size()) < 0) std::abort();
  std::cout << std::string(200000, 'x') << "\n" << std::flush;
  std::cout << "tail " << tag;  // left for the exit to flush
}

// Child modes of this test program, entered before the tests are set up.
const bool child_mode_ran = [] {
  const char* mode = std::getenv(kChildModeVariable);
  if (mode == nullptr) return false;
  install_game_profile(builtin_game_profile());
  std::string text = mode;
  // The match is on the prefix: "log:abc" passes "abc" on as the tag. "log-abort:" does not match,
  // since its fourth character is not a colon.
  if (text.rfind("log:", 0) == 0) {
    open_log_file();
    open_log_file();  // a second call changes nothing
    write_helper_output(text.substr(4));
    std::exit(0);
  }
  if (text.rfind("log-abort:", 0) == 0) {
    // The abort below is intended, so it should leave no core file.
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    open_log_file();
    std::cout << "before abort " << text.substr(10) << "\n" << std::flush;
    std::cerr << "last words " << text.substr(10) << "\n";
    // abort does not flush cout, hence the explicit flush above.
    std::abort();
  }
  if (text == "font-files") {
    for (const auto& file : font_files()) std::cout << path_to_utf8(file) << "\n";
    std::exit(0);
  }
  if (text == "data-dir") {
    std::cout << path_to_utf8(data_directory()) << std::flush;
    std::exit(0);
  }
  // An unknown mode ends here instead of running the whole test suite inside the child.
  std::exit(99);
}();

}  // namespace
}  // namespace velmora::testing_support
