// The restarts replace the process with this test program again; started so,
// it becomes a small helper that writes its arguments, environment and open
// descriptors into a file and exits.

#include "app/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/folders.h"
#include "app/log_file.h"
#include "app/run_lock.h"
#include "capped_wait.h"
#include "test_support.h"

// Each restart is tested across three stages of this one program. A parent test spawns it filtered
// to the child test, with a mode and a report path in the environment; the child sets the stage
// that mode asks for and calls the real restart. The program that replaces it finds the helper
// variable during static initialization, writes the report and exits before the test framework
// runs. The parent waits, then compares the report, the captured output and the exit status with
// what the restart should have passed on.
extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;

// Holds the report's path and turns a start into the helper. The child sets it only just before
// restarting; set any earlier, the child itself would become the helper and no restart would be
// tested.
constexpr const char* kHelperVariable = "RESTART_TEST_HELPER";
constexpr const char* kRestartChildFilter = "--gtest_filter=RestartChild.Run";

// The helper, entered before anything else of the program runs. C calls only.
const bool helper_ran = [] {
  const char* report = std::getenv(kHelperVariable);
  // Unset in ordinary runs and in the child, so those go on to the tests.
  if (report == nullptr) return false;
  FILE* file = std::fopen(report, "w");
  // Failures of the helper get exit codes of their own, 97 here and 98 below, so a test that
  // expects 0 shows which step failed.
  if (file == nullptr) std::_Exit(97);
  FILE* cmdline = std::fopen("/proc/self/cmdline", "r");
  std::string arg;
  for (int c; cmdline != nullptr && (c = std::fgetc(cmdline)) != EOF;) {
    // Every argument in cmdline ends with a zero byte, so that byte completes one:
    // "farrow-under-test", 0, "--install", 0 gives two arg lines.
    if (c != 0) {
      arg.push_back(static_cast<char>(c));
      continue;
    }
    std::fprintf(file, "arg:%s\n", arg.c_str());
    arg.clear();
  }
  if (cmdline != nullptr) std::fclose(cmdline);
  for (char** e = environ; *e != nullptr; ++e) std::fprintf(file, "env:%s\n", *e);
  DIR* fds = ::opendir("/proc/self/fd");
  for (dirent* entry; fds != nullptr && (entry = ::readdir(fds)) != nullptr;) {
    // The listing's own descriptor and the report's are left out, as the helper opened them
    // itself; what remains was inherited through the restart.
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(fds)) continue;
    if (std::atoi(entry->d_name) == ::fileno(file)) continue;
    std::fprintf(file, "fd:%s\n", entry->d_name);
    char link[4096];
    const std::string at = std::string("/proc/self/fd/") + entry->d_name;
    // readlink adds no terminating zero, so the length it returns bounds the print below.
    const ssize_t length = ::readlink(at.c_str(), link, sizeof link - 1);
    if (length > 0) std::fprintf(file, "link:%.*s\n", static_cast<int>(length), link);
  }
  if (fds != nullptr) ::closedir(fds);
  std::fclose(file);
  // Written straight to descriptor 1, so the text lands wherever the restart left standard output
  // pointing.
  const char line[] = "helper on standard output\n";
  if (::write(1, line, sizeof line - 1) < 0) std::_Exit(98);
  std::_Exit(0);
}();

struct Report {
  // The raw wait status, to be read with WIFEXITED and WEXITSTATUS. The initial -1 does not count
  // as exited, so a child that never started fails the tests' first assertion.
  int status = -1;
  std::string err;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<std::string> fds;
  std::vector<std::string> links;  // what each descriptor names
  std::string out;
};

// Runs this program as the child below in the given mode, with the
// environment changes ("NAME=value" sets, "NAME" removes).
Report restart_run_child(const std::string& mode, const std::vector<std::string>& changes = {}) {
  TempDir dir;
  std::vector<std::string> environment{"RESTART_TEST_CHILD=" + mode,
                                       "RESTART_TEST_REPORT=" + (dir.path / "report").string()};
  environment.insert(environment.end(), changes.begin(), changes.end());
  Report report;
  std::vector<std::string> env;
  // Entries are compared by the text before '='. A bare "FARROW_NO_LOG_FILE" has no '=', so the
  // whole string is the name: the inherited entry is dropped here and the loop below does not add
  // it back.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool changed = false;
    for (const std::string& change : environment) {
      if (change.substr(0, change.find('=')) == entry.substr(0, entry.find('='))) changed = true;
    }
    if (!changed) env.push_back(entry);
  }
  for (const std::string& change : environment) {
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  std::vector<char*> envp;
  // These pointers lead into the strings of env, which must not change until the spawn is done.
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = program_path().string();
  std::string filter = kRestartChildFilter;
  char* argv[] = {program.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output goes to files in the temporary folder, which must be read before this function returns
  // and the folder goes.
  posix_spawn_file_actions_addopen(&actions, 1, (dir.path / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (dir.path / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, 0 for success.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start the child";
    return report;
  }
  // Replacing a process keeps its pid, so this one wait covers child and helper. The status is the
  // helper's after a restart that worked, and otherwise the code the child exits with.
  report.status = testing_support::wait_child(pid, "the restart's child");
  report.err = read_file(dir.path / "err");
  report.out = read_file(dir.path / "out");
  std::istringstream lines(read_file(dir.path / "report"));
  // A line without a known prefix, such as the rest of a variable's value that contains a line
  // break, is ignored.
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("arg:")) report.args.push_back(line.substr(4));
    if (line.starts_with("env:")) report.env.push_back(line.substr(4));
    if (line.starts_with("fd:")) report.fds.push_back(line.substr(3));
    if (line.starts_with("link:")) report.links.push_back(line.substr(5));
  }
  return report;
}

bool has_variable(const Report& report, const std::string& name) {
  for (const std::string& entry : report.env) {
    if (entry.substr(0, entry.find('=')) == name) return true;
  }
  return false;
}

// The child: opens a descriptor that would be inherited, turns itself into
// the helper's starter and restarts as the mode says. Exits with the
// restart's result when it returns.
TEST(RestartChild, Run) {
  const char* mode_text = std::getenv("RESTART_TEST_CHILD");
  if (mode_text == nullptr) GTEST_SKIP() << "runs only as a child of the restart tests";
  const std::string mode = mode_text;
  ::setenv(kHelperVariable, std::getenv("RESTART_TEST_REPORT"), 1);
  // Without O_CLOEXEC this would survive into the new program, so a report listing only 0, 1 and 2
  // proves that the restart kept it back.
  const int inherited = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(inherited, 3);
  if (mode.ends_with("-log")) open_log_file();
  if (mode.ends_with("-locked")) {
    hold_run_lock(data_directory(), "data folder", "start again");
    hold_run_lock(std::getenv("RESTART_TEST_STICK"), "memory stick", "start again");
  }
  // Linux refuses a single environment string above 128 KiB, so these 200000 bytes make the start
  // of the new program fail and the restart return.
  if (mode.ends_with("-fail")) ::setenv("RESTART_TEST_TOO_LONG", std::string(200000, 'x').c_str(), 1);
  int code = 99;
  if (mode.starts_with("setup")) {
    code = restart_for_setup("farrow-under-test");
  } else {
    // A command line with setup options, of which a save restart must keep just the first two
    // words.
    std::vector<std::string> words{"farrow-under-test", "game-dir", "--install", "image.iso",
                                   "--in-place",        "--patch",  "sub"};
    if (mode.starts_with("save-plain")) words = {"farrow-under-test", "game-dir"};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    code = restart_for_save(argv.data());
  }
  // _Exit does not flush stdio, so without this a buffered message could be missing from the
  // parent's files.
  std::fflush(nullptr);
  std::_Exit(code);
}

using Words = std::vector<std::string>;

// The requests last for the whole process, so the first two checks hold only while no earlier test
// in it has made one. Neither request sets or clears the other.
TEST(Restart, FlagsStartClearAndStaySet) {
  EXPECT_FALSE(restart_for_setup_requested());
  EXPECT_FALSE(restart_for_save_requested());
  request_restart_for_save();
  EXPECT_FALSE(restart_for_setup_requested());
  EXPECT_TRUE(restart_for_save_requested());
  request_restart_for_setup();
  EXPECT_TRUE(restart_for_setup_requested());
  EXPECT_TRUE(restart_for_save_requested());
}

// Both variables are given to the child, and only the game folder's may be gone afterwards; the
// data folder's must pass through.
TEST(Restart, SetupRestartRunsInstallWithoutTheGameDirSwitch) {
  const Report r = restart_run_child("setup", {"FARROW_GAME_DIR=/somewhere/else", "FARROW_DATA_DIR=/data"});
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
  EXPECT_EQ(r.args, (Words{"farrow-under-test", "--install"}));
  EXPECT_FALSE(has_variable(r, "FARROW_GAME_DIR"));
  EXPECT_TRUE(has_variable(r, "FARROW_DATA_DIR"));
  EXPECT_EQ(r.fds, (Words{"0", "1", "2"}));
}

TEST(Restart, SaveRestartDropsTheSetupOptions) {
  Report r = restart_run_child("save", {"FARROW_GAME_DIR=/games/farrow"});
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
  EXPECT_EQ(r.args, (Words{"farrow-under-test", "game-dir"}));
  EXPECT_TRUE(has_variable(r, "FARROW_GAME_DIR"));
  EXPECT_EQ(r.fds, (Words{"0", "1", "2"}));

  r = restart_run_child("save-plain");
  EXPECT_EQ(r.args, (Words{"farrow-under-test", "game-dir"}));
}

// Removing FARROW_NO_LOG_FILE keeps a setting of the surrounding environment from reaching the
// child, and the log goes to a temporary data folder.
TEST(Restart, LogFileIsClosedFirst) {
  TempDir data;
  for (const char* mode : {"setup-log", "save-log"}) {
    const Report r = restart_run_child(mode, {"FARROW_NO_LOG_FILE", "FARROW_DATA_DIR=" + data.path.string()});
    ASSERT_TRUE(WIFEXITED(r.status)) << mode << " " << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << mode << r.err;
    // The helper's line must arrive in the original output file. Only the end is compared, since
    // the child's own test output may come before it.
    EXPECT_TRUE(r.out.ends_with("helper on standard output\n")) << mode << r.out;
    EXPECT_EQ(r.fds, (Words{"0", "1", "2"})) << mode;
  }
}

// The run locks of the data folder and the memory stick stay held across a
// restart: the program started in place of the run gets the descriptors that
// hold each (the folder's own lock and its lock file's, which it takes over
// at its start), and nothing else.
TEST(Restart, TheRunLocksStayHeldForTheProgramStartedInPlace) {
  TempDir data;
  TempDir stick;
  for (const char* mode : {"setup-locked", "save-locked"}) {
    const Report r = restart_run_child(mode, {"FARROW_NO_LOG_FILE", "FARROW_DATA_DIR=" + data.path.string(),
                                              "RESTART_TEST_STICK=" + stick.path.string()});
    ASSERT_TRUE(WIFEXITED(r.status)) << mode << " " << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << mode << r.err;
    // Three standard descriptors plus two for each of the two folders make 7. This must stop the
    // test on a mismatch, because the range below starts at the fourth link.
    ASSERT_EQ(r.fds.size(), 7u) << mode;
    std::vector<std::string> locks(r.links.begin() + 3, r.links.end());
    // Sorted on both sides, so the order in which the locks were opened does not matter.
    std::sort(locks.begin(), locks.end());
    std::vector<std::string> expected{data.path.string(), (data.path / "FarrowNative.lock").string(),
                                      stick.path.string(), (stick.path / "FarrowNative.lock").string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(locks, expected) << mode;
  }
}

// Here the restart returns, so the exit code 1 is its own result. The setup message names the
// program as it was passed in, the save message by its full path, and no arguments are reported
// because no helper ran.
TEST(Restart, FailedStartIsReported) {
  Report r = restart_run_child("setup-fail");
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_EQ(r.err, "Cannot restart farrow-under-test for the setup; start it with --install\n");
  EXPECT_TRUE(r.args.empty());

  r = restart_run_child("save-fail");
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_EQ(r.err, "Cannot restart " + program_path().string() + "; start it again to load the imported save\n");
}

}  // namespace
}  // namespace velmora
