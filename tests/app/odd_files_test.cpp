// Process tests of the built programs with local files that are no regular
// files or are absurdly large: a FIFO on the memory stick that the game
// opens, settings.ini as a FIFO, a 3 GiB sparse file or a link to /dev/zero,
// a 2 GiB textures.ini, an 8 GiB EBOOT.ELF, disc.iso as a FIFO and a strings
// file that is a FIFO. Each run must end by itself with a message naming the
// file and what is wrong with it, and leave the odd file as it was. A run
// still going after the hang bound is killed and fails its case; the bound
// only catches a hang and says nothing about speed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "required_tools.h"
#include "test_environment.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

const fs::path kOddFilesFarrow = fs::path(FARROW_TEST_BINARY_DIR) / "FarrowNative";
const fs::path kOddFilesStringsCheck = fs::path(FARROW_TEST_BINARY_DIR) / "farrow_strings_check";
const fs::path kOddFilesHello = fs::path(FARROW_GUEST_DIR) / "hello.elf";
const fs::path kOddFilesGuest = fs::path(FARROW_GUEST_DIR) / "oddfiles.elf";

// Far beyond what any of these runs needs, under the sanitizers on a machine
// whose every core is busy too.
constexpr auto kOddFilesHangBound = std::chrono::seconds(120);

struct OddFilesRun {
  bool hung = false;  // still running at the bound, then killed
  int code = -1;      // the exit code, or minus the signal number
  std::string out;
  std::string err;
};

// Waits until the child ends or the deadline passes; true when it ended.
bool odd_files_wait(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (pidfd >= 0) ::close(pidfd);
      return true;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (pidfd >= 0) ::close(pidfd);
      return false;
    }
    // The pidfd becomes readable when the child ends; without one, look
    // again now and then.
    pollfd entry{pidfd, POLLIN, 0};
    ::poll(pidfd >= 0 ? &entry : nullptr, pidfd >= 0 ? 1 : 0,
           pidfd >= 0 ? static_cast<int>(left.count()) : static_cast<int>(std::min<long long>(left.count(), 50)));
  }
}

// Runs a program in a process group of its own with the tests' child
// environment and the changes; kills the group at the hang bound.
OddFilesRun odd_files_run(const std::vector<std::string>& arguments, const std::vector<std::string>& changes = {}) {
  OddFilesRun result;
  std::vector<std::string> environment = testing_support::child_environment(changes);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argument_text = arguments;
  std::vector<char*> argv;
  for (std::string& argument : argument_text) argv.push_back(argument.data());
  argv.push_back(nullptr);

  TempDir outputs;
  const fs::path out_file = outputs.path / "out";
  const fs::path err_file = outputs.path / "err";
  const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || err < 0) {
    ADD_FAILURE() << "cannot create the output files";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out);
  ::close(err);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << arguments[0];
    return result;
  }
  int status = 0;
  if (!odd_files_wait(pid, status, std::chrono::steady_clock::now() + kOddFilesHangBound)) {
    result.hung = true;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  result.out = testing_support::read_file(out_file);
  result.err = testing_support::read_file(err_file);
  return result;
}

::testing::AssertionResult odd_files_ended(const OddFilesRun& run) {
  if (!run.hung) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "still running after " << kOddFilesHangBound.count() << " s; its output:\n"
                                       << run.out << run.err;
}

::testing::AssertionResult odd_files_says(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << part << "\" not found in:\n" << text;
}

void odd_files_make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; }

// A file of size bytes that takes no room on the disk.
void odd_files_make_sparse(const fs::path& path, std::uint64_t size) {
  write_file(path, "");
  fs::resize_file(path, size);
  ASSERT_EQ(fs::file_size(path), size);
}

// A game directory with a guest program as EBOOT.ELF and an empty data
// folder.
class OddFiles : public ::testing::Test {
 protected:
  // The program must be there (FARROW_REQUIRE_GUEST_PROGRAM in the test body
  // first, so that a missing one ends the test itself).
  void use_program(const fs::path& program) {
    fs::copy_file(program, game_.path / "EBOOT.ELF");
  }
  OddFilesRun run_game(std::vector<std::string> changes = {}) {
    changes.push_back("FARROW_DATA_DIR=" + data_.path.string());
    return odd_files_run({kOddFilesFarrow.string(), game_.path.string()}, changes);
  }
  TempDir game_;
  TempDir data_;
};

// ---- The memory stick ----

TEST_F(OddFiles, TheGameSeesAFifoOnTheMemoryStickAsMissing) {
  FARROW_REQUIRE_GUEST_PROGRAM(kOddFilesGuest);
  use_program(kOddFilesGuest);
  const fs::path ms0 = game_.path / "ms0";
  fs::create_directories(ms0);
  odd_files_make_fifo(ms0 / "PIPE");
  write_file(ms0 / "note.txt", "a plain note\n");

  const OddFilesRun run = run_game();
  ASSERT_TRUE(odd_files_ended(run));
  EXPECT_EQ(run.code, 4) << run.err;
  // Every sceIoWrite of the guest arrives with its own "[guest] " tag; the
  // file layer's own lines come in between.
  std::string guest = run.err;
  for (std::size_t at; (at = guest.find("[io] ")) != std::string::npos;) guest.erase(at, guest.find('\n', at) + 1 - at);
  for (std::size_t at; (at = guest.find("[guest] ")) != std::string::npos;) guest.erase(at, 8);
  EXPECT_TRUE(odd_files_says(guest,
                             "open pipe to read 0x80010002\nopen pipe to write 0x80010002\n"
                             "getstat pipe 0x80010002\nrename pipe 0x80010002\ndopen 0x00000000\n"));
  // The listing (in the host's order; the boot made PSP) holds the file, not the FIFO.
  EXPECT_TRUE(odd_files_says(guest, "entry note.txt\n"));
  EXPECT_FALSE(odd_files_says(guest, "entry PIPE"));
  EXPECT_TRUE(odd_files_says(guest, "read note 0x0000000D\na plain note\noddfiles done\n"));
  EXPECT_TRUE(odd_files_says(
      run.err, "[io] warning: ms0:/PIPE is neither a file nor a folder; the game is told it does not exist\n"));
  // Neither replaced, nor renamed.
  EXPECT_TRUE(fs::is_fifo(ms0 / "PIPE"));
  EXPECT_FALSE(fs::exists(ms0 / "PIPE2"));
}

// ---- settings.ini ----

TEST_F(OddFiles, AnOddSettingsFileIsReportedAndLeftAsItIs) {
  FARROW_REQUIRE_GUEST_PROGRAM(kOddFilesHello);
  use_program(kOddFilesHello);
  const fs::path settings = data_.path / "settings.ini";
  const struct {
    const char* name;
    void (*make)(const fs::path&);
    const char* problem;
  } cases[] = {
      {"a FIFO", [](const fs::path& path) { odd_files_make_fifo(path); },
       " is a FIFO (named pipe), not a regular file"},
      {"3 GiB", [](const fs::path& path) { odd_files_make_sparse(path, std::uint64_t{3} << 30); },
       " is 3 GiB, larger than the 16 MiB such a file can be"},
      {"a link to /dev/zero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); },
       " is a character device, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(settings);
    c.make(settings);
    const fs::file_status before = fs::symlink_status(settings);
    const OddFilesRun run = run_game();
    ASSERT_TRUE(odd_files_ended(run));
    EXPECT_EQ(run.code, 4) << run.err;
    EXPECT_TRUE(odd_files_says(run.err, "[settings] cannot read settings.ini: " + settings.string() + c.problem +
                                            "; the default settings are used and the file is left as it is\n"));
    EXPECT_TRUE(odd_files_says(run.out, "Runtime stopped: guest called sceKernelExitGame\n"));
    EXPECT_EQ(fs::symlink_status(settings).type(), before.type());
  }
  EXPECT_EQ(fs::read_symlink(settings), "/dev/zero");
}

// ---- The executable and the disc image ----

TEST_F(OddFiles, AnExecutableLargerThanGuestMemoryIsRefusedUnread) {
  odd_files_make_sparse(game_.path / "EBOOT.ELF", std::uint64_t{8} << 30);
  const OddFilesRun run = run_game();
  ASSERT_TRUE(odd_files_ended(run));
  EXPECT_EQ(run.code, 1);
  EXPECT_TRUE(odd_files_says(run.err,
                             "FarrowNative error: PSP executable is too large: " + (game_.path / "EBOOT.ELF").string() +
                                 " is 8 GiB, more than the 24 MiB of guest memory it could fill\n"));
  EXPECT_EQ(fs::file_size(game_.path / "EBOOT.ELF"), std::uint64_t{8} << 30);
}

TEST_F(OddFiles, ADiscImageThatIsAFifoEndsTheStartWithAMessage) {
  FARROW_REQUIRE_GUEST_PROGRAM(kOddFilesHello);
  use_program(kOddFilesHello);
  odd_files_make_fifo(game_.path / "disc.iso");
  const OddFilesRun run = run_game();
  ASSERT_TRUE(odd_files_ended(run));
  EXPECT_EQ(run.code, 1);
  EXPECT_TRUE(
      odd_files_says(run.err, "FarrowNative error: Cannot open disc image: " + (game_.path / "disc.iso").string() +
                                  " is a FIFO (named pipe), not a regular file\n"));
}

// ---- textures.ini and the live input file, in one run with a window ----

TEST_F(OddFiles, AHugeTexturesIniAndAFifoAsLiveInputAreRefused) {
  FARROW_REQUIRE_WINDOW();
  FARROW_REQUIRE_GUEST_PROGRAM(kOddFilesHello);
  use_program(kOddFilesHello);
  TempDir pack;
  odd_files_make_sparse(pack.path / "textures.ini", std::uint64_t{2} << 30);
  TempDir live;
  odd_files_make_fifo(live.path / "input");

  std::vector<std::string> changes = testing_support::window_child_environment();
  changes.push_back("FARROW_TEXTURE_PACK=" + pack.path.string());
  changes.push_back("FARROW_INPUT_LIVE=" + (live.path / "input").string());
  const OddFilesRun run = run_game(changes);
  std::cout << run.out;  // the validation layer's reports reach CTest's check
  ASSERT_TRUE(odd_files_ended(run));
  EXPECT_EQ(run.code, 4) << run.err;
  EXPECT_TRUE(odd_files_says(run.out, "[texpack] cannot read textures.ini: " + (pack.path / "textures.ini").string() +
                                          " is 2 GiB, larger than the 16 MiB such a file can be\n"));
  EXPECT_TRUE(odd_files_says(run.out, "[script] not following " + (live.path / "input").string() + ": " +
                                          (live.path / "input").string() +
                                          " is a FIFO (named pipe), not a regular file\n"));
  EXPECT_EQ(fs::file_size(pack.path / "textures.ini"), std::uint64_t{2} << 30);
}

// ---- The strings check program ----

TEST(OddFilesStrings, AStringsFileThatIsAFifoIsRefused) {
  FARROW_REQUIRE_BUILT_PROGRAM(kOddFilesStringsCheck);
  TempDir dir;
  odd_files_make_fifo(dir.path / "en.json");
  const OddFilesRun run = odd_files_run({kOddFilesStringsCheck.string(), "--load-dir", dir.path.string()});
  ASSERT_TRUE(odd_files_ended(run));
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "farrow_strings_check: Cannot read strings file: " + (dir.path / "en.json").string() +
                         " is a FIFO (named pipe), not a regular file\n");
}

}  // namespace
}  // namespace velmora
