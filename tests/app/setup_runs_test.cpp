// Two setups of one data folder at once: one installation whole, and a true
// sentence from each. A console setup started while another setup is held at
// any step of its installation says which run holds the data folder and ends
// without touching it, and the held one then ends ready and whole; one
// started after the other was killed at any step installs whole.

#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/folders.h"
#include "app/installer.h"
#include "app/settings_ini.h"
#include "base/folder_lock.h"
#include "base/part_file.h"
#include "capped_wait.h"
#include "held_step.h"
#include "install_fixture.h"
#include "required_tools.h"
#include "test_environment.h"
#include "test_support.h"

namespace velmora::install {
namespace {

namespace fs = std::filesystem;
using testing_support::hold_at_step;
using testing_support::held_step;
using testing_support::read_byte;
using testing_support::read_file;
using testing_support::wait_child_status;

const fs::path kSetupProgram = fs::path(FARROW_TEST_BINARY_DIR) / "FarrowNative";

// A console setup of the built program: its exit code and streams.
struct ConsoleSetupRun {
  int code = -1000;
  std::string out;
  std::string err;
  pid_t pid = -1;
};

// With as_nobody, run by the unprivileged user nobody (through setpriv).
ConsoleSetupRun start_console_setup(const fs::path& folder, const std::string& name, const fs::path& image,
                                    const fs::path& data, bool as_nobody = false) {
  ConsoleSetupRun run;
  std::vector<std::string> words{"--install", image.string()};
  if (as_nobody) {
    words.insert(words.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", kSetupProgram.string()});
  }
  run.pid = testing_support::start_child(as_nobody ? fs::path("/usr/bin/setpriv") : kSetupProgram, words,
                                         testing_support::child_environment({"FARROW_DATA_DIR=" + data.string()}),
                                         folder / (name + ".out"), folder / (name + ".err"));
  return run;
}

// The data folder made, given to the user nobody, with a lock file of this
// user's (root's) that nobody else may open (a run under sudo with a strict
// umask left it, or the folder is shared between accounts).
void make_folder_with_foreign_lock_file(const fs::path& data) {
  fs::create_directories(data);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(data)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
  }
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  std::error_code ignored;
  fs::remove(data / "FarrowNative.lock", ignored);
  testing_support::write_file(data / "FarrowNative.lock", "");
  ASSERT_EQ(::chmod((data / "FarrowNative.lock").c_str(), 0600), 0);
}

void finish_console_setup(ConsoleSetupRun& run, const fs::path& folder, const std::string& name) {
  const std::optional<int> status = wait_child_status(run.pid);
  EXPECT_TRUE(status) << "a console setup did not end within the cap";
  if (status) run.code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
  run.out = read_file(folder / (name + ".out"));
  run.err = read_file(folder / (name + ".err"));
}

// A first setup in a child process, which its body holds at a step (through
// the file-fault seam: 'p' on paused, then a word awaited on go) or lets run;
// the child ends with the body's result.
struct FirstSetup {
  pid_t pid = -1;
  int paused = -1;  // this end reads the child's 'p'
  int go = -1;      // a word on this end lets the child go on
};

FirstSetup start_first_setup(const std::function<int(int paused, int go)>& body) {
  FirstSetup setup;
  int paused_pipe[2];
  int go_pipe[2];
  if (::pipe(paused_pipe) != 0 || ::pipe(go_pipe) != 0) return setup;
  setup.pid = ::fork();
  if (setup.pid == 0) {
    ::close(paused_pipe[0]);
    ::close(go_pipe[1]);
    ::_exit(body(paused_pipe[1], go_pipe[0]));
  }
  ::close(paused_pipe[1]);
  ::close(go_pipe[0]);
  setup.paused = paused_pipe[0];
  setup.go = go_pipe[1];
  return setup;
}

// A setup's installation, in the child: 0 once installed, 1 when it failed.
int install_in_child(const fs::path& image, const fs::path& data) {
  try {
    install_game(image, ImageStorage::copy, data, nullptr, nullptr);
  } catch (const std::exception& failure) {
    std::cerr << failure.what() << std::endl;
    return 1;
  }
  return 0;
}

// Which installation the data folder holds: the letter of the image whose
// copy disc.iso is, whose executable EBOOT.ELF is and which settings.ini
// names; 'm' for a mix, '-' for none.
char installation_of(const fs::path& data, const std::vector<std::pair<char, fs::path>>& images) {
  const Installation found = find_installation(data);
  std::error_code error;
  if (!found.found || !fs::is_regular_file(found.disc_image, error)) return '-';
  const IniValues settings = read_settings_ini(data);
  const auto setting = settings.find("disc_image");
  for (const auto& [letter, image] : images) {
    const std::string eboot = read_file(image.parent_path() / (image.filename().string() + ".eboot"));
    if (read_file(found.disc_image) == read_file(image) && read_file(data / "EBOOT.ELF") == eboot &&
        setting != settings.end() && setting->second == "disc.iso") {
      return letter;
    }
  }
  return 'm';
}

// An image of the game whose executable carries the letter; its executable's
// bytes beside it, for installation_of. padding makes the image that many
// bytes larger, so that a copy takes a while.
fs::path make_lettered_image(const fs::path& folder, char letter, std::size_t padding = 0) {
  const fs::path image = folder / (std::string(1, letter) + ".iso");
  const std::string eboot = testing_support::hello_elf_bytes() + std::string(64, letter);
  std::map<std::string, std::string> files{{"PSP_GAME/SYSDIR/EBOOT.BIN", eboot}};
  if (padding > 0) files.emplace("PSP_GAME/USRDIR/PAD.BIN", std::string(padding, letter));
  testing_support::make_game_image(image, files);
  testing_support::write_file(folder / (image.filename().string() + ".eboot"), eboot);
  return image;
}


// A folder on the memory file system when there is one (the copies of the
// round test are large), else in the build tree.
struct SetupRunsScratch {
  SetupRunsScratch() {
    static int counter = 0;
    std::error_code error;
    const fs::path base = fs::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0
                              ? fs::path("/dev/shm/farrow-test-tmp")
                              : fs::path(FARROW_TEST_BINARY_DIR) / "test-tmp";
    path = base / ("setup-runs-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~SetupRunsScratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

class SetupRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    FARROW_REQUIRE_GUEST_PROGRAM(testing_support::hello_elf());
    FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
    profile_.profile.allow_unknown_executables = 1;
  }
  void two_setups_at_once(bool foreign);
  testing_support::TempDir dir_;
  testing_support::TestProfile profile_;
};

// The steps are shared among parts that run as cases of their own (part k
// takes every kSetupStepParts-th step from k + 1), so that the table, which
// starts the program twice at every step, spreads over the test shards.
constexpr int kSetupStepParts = 4;

class SetupRunsAtSteps : public SetupRuns, public ::testing::WithParamInterface<int> {};

TEST_P(SetupRunsAtSteps, ASecondSetupAtAnyStepOfAnotherIsToldOrInstallsWholeAfterAKill) {
  const int part = GetParam();
  const fs::path earlier_image = make_lettered_image(dir_.path, 'E');
  const fs::path first_image = make_lettered_image(dir_.path, 'A');
  const fs::path second_image = make_lettered_image(dir_.path, 'B');
  const std::vector<std::pair<char, fs::path>> images = {
      {'E', earlier_image}, {'A', first_image}, {'B', second_image}};
  const fs::path earlier = dir_.path / "earlier";
  install_game(earlier_image, ImageStorage::copy, earlier, nullptr, nullptr);
  ASSERT_EQ(installation_of(earlier, images), 'E');
  const fs::path data = dir_.path / "data";
  // Per step, with the first setup held there: what the second said ('t' it
  // was told another run holds the folder, 'r' ready, '?' anything else) and
  // the installation once the first ended; with the first killed there: the
  // installation after the second.
  std::string told, held_installed, killed_installed;
  bool finished = false;
  for (int step = 1 + part; !finished; step += kSetupStepParts) {
    SCOPED_TRACE("the first setup at step " + std::to_string(step));
    ASSERT_LT(step, 400) << "the setup never ran to its end";
    for (const bool kill : {false, true}) {
      SCOPED_TRACE(kill ? "killed there" : "held there");
      fs::remove_all(data);
      fs::copy(earlier, data, fs::copy_options::recursive);
      const FirstSetup first = start_first_setup([&](int paused, int go) {
        held_step() = {step, kill, 0, paused, go};
        set_file_fault(hold_at_step);
        return install_in_child(first_image, data);
      });
      ASSERT_GT(first.pid, 0);
      std::optional<int> first_status;
      if (kill) {
        first_status = wait_child_status(first.pid);
        ASSERT_TRUE(first_status) << "the first setup did not end within the cap";
        finished = !WIFSIGNALED(*first_status);
      } else if (read_byte(first.paused) != 'p') {
        first_status = wait_child_status(first.pid);
        finished = true;
      }
      if (finished) {
        EXPECT_TRUE(first_status && WIFEXITED(*first_status) && WEXITSTATUS(*first_status) == 0);
        EXPECT_EQ(installation_of(data, images), 'A');
        ::close(first.paused);
        ::close(first.go);
        break;
      }
      ConsoleSetupRun second = start_console_setup(dir_.path, "second", second_image, data);
      ASSERT_GT(second.pid, 0);
      finish_console_setup(second, dir_.path, "second");
      const bool ready = second.code == 0 && second.out.find("Game data is ready in " + data.string()) !=
                                                 std::string::npos;
      if (!kill) {
        const std::string sentence =
            "Setup failed: Another run of FarrowNative (process " + std::to_string(first.pid) + ", started ";
        const bool refused = second.code == 1 && second.err.find(sentence) != std::string::npos &&
                             second.err.find(") is using the data folder \"" + data.string() + "\".") !=
                                 std::string::npos;
        told += refused ? 't' : ready ? 'r' : '?';
        EXPECT_TRUE(refused) << second.code << "\n" << second.out << second.err;
        ASSERT_EQ(::write(first.go, "g", 1), 1);
        first_status = wait_child_status(first.pid);
        ASSERT_TRUE(first_status) << "the first setup did not end within the cap";
        EXPECT_TRUE(WIFEXITED(*first_status) && WEXITSTATUS(*first_status) == 0) << "the first setup failed";
        const char installed = installation_of(data, images);
        held_installed += installed;
        EXPECT_EQ(installed, 'A');
      } else {
        EXPECT_TRUE(ready) << second.code << "\n" << second.out << second.err;
        const char installed = installation_of(data, images);
        killed_installed += installed;
        EXPECT_EQ(installed, 'B');
      }
      for (const std::string& name : testing_support::file_names(data)) {
        EXPECT_FALSE(name.ends_with(".part") || name.ends_with(".previous") || name.starts_with(".replace")) << name;
      }
      ::close(first.paused);
      ::close(first.go);
    }
  }
  std::cout << "[ second setup ] the first held at each of " << told.size() << " steps from step " << part + 1
            << " on, every " << kSetupStepParts << "th, the second: " << told << "\n"
            << "[ second setup ]   then installed:                   " << held_installed << "\n"
            << "[ second setup ] the first killed there, installed:  " << killed_installed << "\n";
  // The setup has about 30 steps.
  EXPECT_GT(told.size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Parts, SetupRunsAtSteps, ::testing::Range(0, kSetupStepParts));

// Where the first setup is held: at the creation of its partial copy.
struct HeldCopy {
  static inline int paused_fd = -1;
  static inline int go_fd = -1;
};

std::error_code hold_at_the_copy(FileStep step, const fs::path& path) {
  if (step == FileStep::create && path.filename() == kDiscImagePartName && HeldCopy::paused_fd >= 0) {
    const int paused = std::exchange(HeldCopy::paused_fd, -1);
    if (::write(paused, "p", 1) != 1 || !read_byte(HeldCopy::go_fd)) ::_exit(3);
  }
  return {};
}

// A data folder whose lock file is another user's, that only that user may
// open (a run under sudo with a strict umask left it, or the folder is shared
// between accounts): a console setup started while another is held at its
// copy says which run holds the folder and touches nothing, and the held one
// then ends ready and whole. Both run as the unprivileged user nobody.
TEST_F(SetupRuns, ASecondSetupIsToldWhereTheLockFileIsAnotherUsers) {
  FARROW_REQUIRE_TOOL("setpriv", "util-linux");
  ASSERT_EQ(::chmod(dir_.path.c_str(), 0755), 0);
  const fs::path earlier_image = make_lettered_image(dir_.path, 'E');
  const fs::path first_image = make_lettered_image(dir_.path, 'A');
  const fs::path second_image = make_lettered_image(dir_.path, 'B');
  const std::vector<std::pair<char, fs::path>> images = {
      {'E', earlier_image}, {'A', first_image}, {'B', second_image}};
  const fs::path data = dir_.path / "data";
  install_game(earlier_image, ImageStorage::copy, data, nullptr, nullptr);
  make_folder_with_foreign_lock_file(data);
  const FirstSetup first = start_first_setup([&](int paused, int go) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      return 4;
    }
    HeldCopy::paused_fd = paused;
    HeldCopy::go_fd = go;
    set_file_fault(hold_at_the_copy);
    return install_in_child(first_image, data);
  });
  ASSERT_GT(first.pid, 0);
  ASSERT_EQ(read_byte(first.paused), 'p') << "the first setup never came to its copy";
  ConsoleSetupRun second = start_console_setup(dir_.path, "second", second_image, data, true);
  ASSERT_GT(second.pid, 0);
  finish_console_setup(second, dir_.path, "second");
  // The first is this test program, not the built one: it is named by its
  // process, as the holder of the data folder's lock.
  EXPECT_EQ(second.code, 1) << second.out << second.err;
  EXPECT_NE(second.err.find("Setup failed: Another "), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("(process " + std::to_string(first.pid) + ")"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find(" the data folder \"" + data.string() + "\". "), std::string::npos) << second.err;
  ASSERT_EQ(::write(first.go, "g", 1), 1);
  const std::optional<int> status = wait_child_status(first.pid);
  ASSERT_TRUE(status) << "the first setup did not end within the cap";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the first setup failed: " << *status;
  EXPECT_EQ(installation_of(data, images), 'A');
  for (const std::string& name : testing_support::file_names(data)) {
    EXPECT_FALSE(name.ends_with(".part") || name.ends_with(".previous") || name.starts_with(".replace")) << name;
  }
  ::close(first.paused);
  ::close(first.go);
}

// Where no lock of the data folder can be had at all (a file system without
// locks), a second setup never removes the partial copy the first is writing
// right now: it says so and ends, and the first's file stays as it is.
struct UnlockedData {
  static inline fs::path folder;
};

TEST_F(SetupRuns, ASecondSetupNeverRemovesThePartialCopyAnotherWrites) {
  const fs::path image = make_lettered_image(dir_.path, 'B');
  const fs::path data = dir_.path / "data";
  fs::create_directories(data);
  const fs::path partial = data / kDiscImagePartName;
  const FirstSetup writer = start_first_setup([&](int paused, int go) {
    const int fd = create_part_file(partial);
    const bool written = fd >= 0 && !write_all(fd, std::string_view("the first setup's copy, so far"));
    if (::write(paused, written ? "p" : "n", 1) != 1 || !read_byte(go)) return 3;
    struct stat opened {};
    struct stat named {};
    const bool still = ::fstat(fd, &opened) == 0 && ::lstat(partial.c_str(), &named) == 0 &&
                       opened.st_ino == named.st_ino && opened.st_dev == named.st_dev;
    return still ? 0 : 5;
  });
  ASSERT_GT(writer.pid, 0);
  ASSERT_EQ(read_byte(writer.paused), 'p') << "the first setup never began its copy";
  UnlockedData::folder = data;
  set_lock_fault([](const fs::path& path) {
    const bool unlocked = path == UnlockedData::folder || path.parent_path() == UnlockedData::folder;
    return unlocked && path.extension() != ".part" ? std::make_error_code(std::errc::no_lock_available)
                                                   : std::error_code();
  });
  std::string refusal;
  try {
    install_game(image, ImageStorage::copy, data, nullptr, nullptr);
  } catch (const InstallError& failure) {
    refusal = failure.what();
  }
  set_lock_fault(nullptr);
  EXPECT_EQ(refusal, "\"" + partial.string() +
                         "\" is being written by another setup right now. Let it finish, then set up again.");
  EXPECT_EQ(read_file(partial), "the first setup's copy, so far");
  EXPECT_FALSE(fs::exists(data / "EBOOT.ELF"));
  ASSERT_EQ(::write(writer.go, "g", 1), 1);
  const std::optional<int> status = wait_child_status(writer.pid);
  ASSERT_TRUE(status) << "the first setup did not end within the cap";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "its copy lost its name: " << *status;
  ::close(writer.paused);
  ::close(writer.go);
}

// Two console setups started together, over and over: every round leaves one
// installation whole, each setup that says "ready" installed its image (the
// later of two that both ran), and one that does not names the run that held
// the folder. Also where the lock file cannot be had: another user's, the
// setups run by the unprivileged user nobody.
TEST_F(SetupRuns, TwoConsoleSetupsAtOnceLeaveOneInstallationWholeAndSayWhatHappened) {
  for (const bool foreign : {false, true}) {
    SCOPED_TRACE(foreign ? "the lock file another user's" : "the lock file the setups'");
    two_setups_at_once(foreign);
  }
}

void SetupRuns::two_setups_at_once(bool foreign) {
  const SetupRunsScratch scratch;
  if (foreign) {
    ASSERT_EQ(::chmod(scratch.path.c_str(), 0755), 0);
  }
  const fs::path a = make_lettered_image(scratch.path, 'A', 8u << 20);
  const fs::path b = make_lettered_image(scratch.path, 'B', 8u << 20);
  const std::vector<std::pair<char, fs::path>> images = {{'A', a}, {'B', b}};
  constexpr int kRounds = 10;
  int whole = 0;
  int refused = 0;
  std::string kept;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path data = scratch.path / ("data-" + std::to_string(round));
    if (foreign) make_folder_with_foreign_lock_file(data);
    ConsoleSetupRun first = start_console_setup(scratch.path, "a", a, data, foreign);
    ConsoleSetupRun second = start_console_setup(scratch.path, "b", b, data, foreign);
    ASSERT_GT(first.pid, 0);
    ASSERT_GT(second.pid, 0);
    finish_console_setup(first, scratch.path, "a");
    finish_console_setup(second, scratch.path, "b");
    const char installed = installation_of(data, images);
    whole += installed == 'A' || installed == 'B';
    kept += installed;
    for (const auto* run : {&first, &second}) {
      const pid_t other = run == &first ? second.pid : first.pid;
      if (run->code == 0) {
        EXPECT_NE(run->out.find("Game data is ready in " + data.string()), std::string::npos) << run->out;
        continue;
      }
      ++refused;
      EXPECT_EQ(run->code, 1) << run->out << run->err;
      // A run that cannot write the lock file is named without its start.
      EXPECT_NE(run->err.find("Setup failed: Another run of FarrowNative (process " + std::to_string(other) +
                              (foreign ? ")" : ", started ")),
                std::string::npos)
          << run->err;
    }
    // The one that said ready last is the one installed.
    if (first.code == 0 && second.code != 0) {
      EXPECT_EQ(installed, 'A');
    }
    if (second.code == 0 && first.code != 0) {
      EXPECT_EQ(installed, 'B');
    }
    EXPECT_TRUE(first.code == 0 || second.code == 0) << "neither setup installed";
  }
  std::cout << "[ two setups ] " << kRounds << " rounds: " << whole << " whole, " << refused
            << " setups told another run held the folder; installed: " << kept << "\n";
  EXPECT_EQ(whole, kRounds);
}

}  // namespace
}  // namespace velmora::install
