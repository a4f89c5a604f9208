// Process tests of the built program: start-up modes, game files, the run of
// a guest test kit program, the dispatch limit, and corpus libraries (through
// a copy of the start-up built with a test game profile).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "adhoc/adhoc_server.h"
#include "app/command_line.h"
#include "capped_wait.h"
#include "core/game_profile.h"
#include "core/sha256.h"
#include "install_fixture.h"
#include "required_tools.h"
#include "test_environment.h"
#include "test_support.h"

// The environment of this process as a null-ended array of NAME=value strings, which run() walks.
extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::volume_start;
using testing_support::write_file;

const fs::path kProgram = fs::path(FARROW_TEST_BINARY_DIR) / "FarrowNative";
// Its folder also holds corpora, where MainCorpus::library() expects the libraries.
const fs::path kCorpusProgram = fs::path(FARROW_TEST_BINARY_DIR) / "corpus-test" / "farrow_corpus_test_program";
const fs::path kHello = fs::path(FARROW_GUEST_DIR) / "hello.elf";

struct MainResult {
  // Exit codes are 0 to 255, so a crash cannot pass for one: signal 11 gives -11. The -1 stays
  // when the program could not be started, which run() also records as a test failure.
  int code = -1;  // the exit code, or minus the signal number
  std::string out;
  std::string err;
};

// Runs a program with arguments. The child's environment is the tests'
// shared one (test_environment.h: this process's without the switches that
// would choose its game or change its run, headless, no log file) with the
// given changes ("NAME=value" sets, "NAME" removes).
MainResult run(const fs::path& program, const std::vector<std::string>& args,
           const std::vector<std::string>& changes = {}) {
  std::vector<std::string> all_changes;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The entry is cut at the equals sign because a bare name asks for removal. A CORPUS_TEST_
    // variable set in the outer shell would otherwise change the profile of the corpus program.
    if (entry.starts_with("CORPUS_TEST_")) all_changes.push_back(entry.substr(0, entry.find('=')));
  }
  // The caller's changes follow the removals in the list, so a CORPUS_TEST_ name that is dropped
  // above and set by run_edition() has its new value last.
  all_changes.insert(all_changes.end(), changes.begin(), changes.end());
  std::vector<std::string> env = testing_support::child_environment(all_changes);
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must not change until posix_spawn has
  // returned.
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program_text = program.string();
  // argv needs writable char pointers, which the const arguments cannot give. The copies must live
  // until the program has been started.
  std::vector<std::string> arg_text = args;
  std::vector<char*> argv{program_text.data()};
  for (std::string& arg : arg_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Output goes to files and not to pipes: a child can write as much as it likes without blocking
  // while this process does nothing but wait for it.
  TempDir outputs;
  const fs::path out_file = outputs.path / "out";
  const fs::path err_file = outputs.path / "err";
  // The child needs just the copies that dup2 makes as descriptors 1 and 2. Those do not inherit
  // O_CLOEXEC and stay open, while the originals close when the program starts.
  const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  MainResult result;
  if (out < 0 || err < 0) {
    ADD_FAILURE() << "cannot create the output files";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so rc is tested and not errno. It takes the path
  // as given, without a search through PATH.
  const int rc = ::posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out);
  ::close(err);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program_text;
    return result;
  }
  const int status = testing_support::wait_child(pid, program_text);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  // Read after the wait, when the child has ended and has written its last bytes.
  result.out = read_file(out_file);
  result.err = read_file(err_file);
  return result;
}

::testing::AssertionResult contains(const std::string& text, const std::string& part) {
  // The result carries the searched text, so a failed EXPECT_TRUE shows what the program really
  // printed.
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << part << "\" not found in:\n" << text;
}

// A game directory holding the demo guest program as EBOOT.ELF, and an empty
// data folder that every run uses.
class MainProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    FARROW_REQUIRE_GUEST_PROGRAM(kHello);
    fs::create_directories(game_.path);
    // copy_file throws when the target exists. A test that swaps the program later must ask to
    // overwrite it, as expect_same_report() does, or use write_file().
    fs::copy_file(kHello, eboot());
    data_dir_ = data_.path.string();
  }

  fs::path game() const { return game_.path; }
  fs::path eboot() const { return game_.path / "EBOOT.ELF"; }
  std::string data_env() const { return "FARROW_DATA_DIR=" + data_dir_; }

  // The tests expect 4 from such a run once the guest has started and stopped, be it by its own
  // exit or at the dispatch limit, 3 when there is nothing to execute it with, and 1 for an error
  // before that.
  MainResult run_game(const std::vector<std::string>& changes = {}) {
    std::vector<std::string> all{data_env()};
    all.insert(all.end(), changes.begin(), changes.end());
    return run(kProgram, {game().string()}, all);
  }

  // The banner of a run of the demo program from this game directory.
  std::string banner(std::uint64_t functions, const std::string& disc = "<none>") const {
    // One unbroken string, so a test that looks for it also shows that no other line comes between
    // these. The digest is taken from the file at the time of the call and follows a replaced
    // EBOOT.ELF. The entry address is that of the demo program. The functions are the recompiled
    // ones registered: 2 with the good test library, else 0 in these tests.
    return "FarrowNative PSP bootstrap\nExecutable: " + eboot().string() +
           "\nSHA-256:    " + tandril::sha256_file_hex(eboot()) + "\nDisc image: " + disc +
           "\nEntry:      0x08804000\nFunctions:  " + std::to_string(functions) + "\n";
  }

  // GoogleTest makes a new fixture object for each test, so both folders start fresh there. Runs
  // within one test share them, and what the first run leaves is seen by the second.
  TempDir game_;
  TempDir data_;
  std::string data_dir_;
};

const std::string kVersionLine = "FarrowNative v0.4.0-7-g3f5d2c1\n";

// ---- Modes and the command line ----

TEST(MainModes, VersionFirstPrintsTheVersionWhateverFollows) {
  // The second list holds an unknown option. Exit code 0 and an empty standard error show that it
  // is not looked at once --version stands first.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"--version", "game", "--bogus"}}) {
    const MainResult r = run(kProgram, args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kVersionLine);
    EXPECT_EQ(r.err, "");
  }
}

TEST(MainModes, VersionAfterAGameDirIsAUsageError) {
  // With a game directory before it, --version is treated like an option that does not exist.
  const MainResult r = run(kProgram, {"game", "--version"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  // usage_text() is the program's own function. This pins where the usage is printed and what
  // comes before it, not its wording.
  EXPECT_EQ(r.err, "FarrowNative: unknown option --version\n" + usage_text());
}

TEST(MainModes, HelpPrintsTheUsage) {
  // Help that was asked for goes to standard output with code 0. After a usage error the same text
  // goes to standard error with code 2.
  for (const char* option : {"-h", "--help"}) {
    const MainResult r = run(kProgram, {option});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, usage_text());
    EXPECT_EQ(r.err, "");
  }
}

TEST(MainModes, UsageErrorsExitWithTwo) {
  // --in-place changes how --install works and means nothing alone.
  const MainResult r = run(kProgram, {"--in-place"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "FarrowNative: --in-place needs --install image.iso\n" + usage_text());
}

// The ad hoc server mode's refusals; everything it does once it runs is
// shown inside a network namespace (adhoc_server_mode_test.cpp).
TEST(MainModes, AdhocServerRefusesPortsOutsideItsRange) {
  // 1023 and 65535 are the nearest values outside the range. The server also takes the port after
  // the given one, and 65535 has none.
  for (const char* port : {"1023", "65535", "abc"}) {
    const MainResult r = run(kProgram, {"--adhoc-server", port});
    EXPECT_EQ(r.code, 2) << port;
    EXPECT_EQ(r.out, "") << port;
    EXPECT_EQ(r.err, "FarrowNative: --adhoc-server takes a port from 1024 to 65534\n") << port;
  }
}

// A TCP port the kernel hands out now (bound to port 0 and let go), or 0.
std::uint16_t port_from_the_kernel() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  // The port field is zero from the braces above, which asks bind for a free port. getsockname
  // then tells which one it was.
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  // The port is stored in network byte order. It is free again by now, so another program may take
  // it before the caller does; callers need to be ready to try again.
  return bound ? ntohs(address.sin_port) : 0;
}

TEST(MainModes, AdhocServerOnABusyPortExitsWithOne) {
  // The server holds P and P + 1: the kernel's free P is tried until its
  // neighbour is free too, however busy the machine's ports are.
  adhoc::AdhocServer other;
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 200 && port == 0; ++attempt) {
    const std::uint16_t candidate = port_from_the_kernel();
    // A candidate of 0, from a failed lookup, falls to the range check and costs one attempt. For
    // 40000 the start succeeds if 40001 is free as well; if not, the loop asks for another port.
    if (candidate >= 1024 && candidate <= 65534 && other.start(adhoc::AdhocServerOptions{candidate, false})) {
      port = candidate;
    }
  }
  // Still 0 when 200 attempts found no free pair. Going on would test the refusal of port 0
  // instead of a busy port.
  ASSERT_NE(port, 0);
  const MainResult r = run(kProgram, {"--adhoc-server", std::to_string(port)});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "Cannot start the ad hoc server: TCP port " + std::to_string(port) +
                                  " is in use by another program\n"));
}

TEST(MainModes, ConsoleSetupRunsWithoutTheLogFile) {
  TempDir data;
  const fs::path image = data.path / "image.iso";
  // An unknown patch key ends before anything is written.
  MainResult r = run(kProgram, {"--install", image.string(), "--patch", "None"}, {"FARROW_DATA_DIR=" + data.path.string()});
  // The image does not exist either, yet the message is about the patch: patch keys are checked
  // before the image is opened. Unlike other mistakes on the command line, this one does not print
  // the usage.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "FarrowNative: unknown patch \"None\"\n");
  EXPECT_TRUE(fs::is_empty(data.path));
  // A failed setup exits with 1; no log file is opened in this mode.
  r = run(kProgram, {"--install", image.string()}, {"FARROW_DATA_DIR=" + data.path.string(), "FARROW_NO_LOG_FILE"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Setup failed: \"" + image.string() + "\" is not a file Farrow can open.\n");
  EXPECT_TRUE(fs::is_empty(data.path));
}

// ---- Game files ----

std::string setup_hint(const fs::path& data) {
  // Title and disc number come from the profile built in, so the expected text follows a change of
  // profile.
  const GameProfile& profile = game_profile();
  return "No game data found in " + data.string() + ".\nSet up from your disc image of " + profile.full_title + " (" +
         profile.display_disc_id + ") with:\n  FarrowNative --install /path/to/image.iso\n";
}

TEST(MainGameFiles, NoGameDataPrintsTheSetupHint) {
  TempDir data;
  // --install without an image ends in the same place as no arguments at all. The empty
  // FARROW_GAME_DIR counts as not set, and FARROW_NO_RENDER keeps the setup pages from opening.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"--install"}}) {
    const MainResult r =
        run(kProgram, args, {"FARROW_DATA_DIR=" + data.path.string(), "FARROW_GAME_DIR=", "FARROW_NO_RENDER=1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, setup_hint(data.path));
    EXPECT_EQ(r.out, "");
  }
}

// Without a display neither the setup pages' window nor the message boxes
// can be made: both reasons come before the hint.
TEST(MainGameFiles, NoDisplayPrintsTheReasonAndTheSetupHint) {
  TempDir data;
  // Bare names are removed: both display variables, and the switch that would keep the renderer
  // off. The x11 driver is forced because it cannot work without a display.
  const MainResult r = run(kProgram, {},
                       {"FARROW_DATA_DIR=" + data.path.string(), "DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEO_DRIVER=x11",
                        "FARROW_NO_RENDER"});
  EXPECT_EQ(r.code, 1);
  // The words in the parentheses come from outside the program, so just the text around them is
  // compared: the start, the join between the two reasons, and the end.
  EXPECT_TRUE(r.err.starts_with("Renderer: unavailable (")) << r.err;
  EXPECT_NE(r.err.find("); running headless\nSetup: no display for dialogs ("), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with(")\n" + setup_hint(data.path))) << r.err;
}

TEST_F(MainProgram, MissingExecutableIsAnError) {
  fs::remove(eboot());
  MainResult r = run_game();
  EXPECT_EQ(r.code, 1);
  // The missing disc image is a mere warning and comes first. The missing executable is what ends
  // the run.
  EXPECT_EQ(r.err, "warning: " + (game() / "disc.iso").string() + " not found; disc0: is unavailable\n" +
                       "FarrowNative error: Missing " + eboot().string() +
                       " (run FarrowNative --install /path/to/image.iso)\n");
  // A folder by that name counts as missing too, so a check that the path exists would not be
  // enough.
  fs::create_directory(eboot());
  r = run_game();
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, "FarrowNative error: Missing " + eboot().string()));
}

TEST_F(MainProgram, GameDirArgumentWinsOverTheSwitch) {
  // If the switch were used, this path would end the run with 1 before the banner.
  const MainResult r = run_game({"FARROW_GAME_DIR=/nonexistent"});
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(contains(r.out, "Executable: " + eboot().string() + "\n"));
}

TEST_F(MainProgram, GameDirSwitchIsUsedWhenNotEmpty) {
  MainResult r = run(kProgram, {}, {data_env(), "FARROW_GAME_DIR=" + game().string()});
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(contains(r.out, "Executable: " + eboot().string() + "\n"));
  // An empty value counts as not set. The search then goes on to the data folder, which holds no
  // game, and ends with the hint.
  r = run(kProgram, {}, {data_env(), "FARROW_GAME_DIR=", "FARROW_NO_RENDER=1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, setup_hint(data_.path));
}

TEST_F(MainProgram, InstallationWithoutItsDiscImageIsReported) {
  // EBOOT.ELF in the data folder makes it an installation. There a missing disc image is an error
  // with code 1, while a game directory without one runs with a warning.
  fs::copy_file(kHello, data_.path / "EBOOT.ELF");
  MainResult r = run(kProgram, {}, {data_env(), "FARROW_NO_RENDER=1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Disc image not found: The copy of the disc image Farrow made is missing:\n" +
                       (data_.path / "disc.iso").string() +
                       "\n\nSet up again to restore it (FarrowNative --install).\n");

  // Nothing is created at this path. With disc_image in the settings the image is one the user
  // keeps, so the message asks to put it back; without it the missing file is the program's own
  // copy, which a new setup restores.
  const fs::path elsewhere = game() / "moved.iso";
  write_file(data_.path / "settings.ini", "disc_image=" + elsewhere.string() + "\n");
  r = run(kProgram, {}, {data_env(), "FARROW_NO_RENDER=1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Disc image not found: The disc image Farrow was set up with is no longer at:\n" +
                       elsewhere.string() +
                       "\n\nPut it back there, or set up again to choose where it is now (FarrowNative --install).\n");
}

TEST_F(MainProgram, ExecutableLargerThanTheProfileMemoryIsRefused) {
  // One loadable segment ending beyond 32 MiB of RAM.
  std::string elf(52 + 32, '\0');
  // Low byte first, as the file declares itself little-endian.
  auto put16 = [&](std::size_t at, std::uint16_t v) { elf[at] = char(v), elf[at + 1] = char(v >> 8); };
  auto put32 = [&](std::size_t at, std::uint32_t v) { put16(at, v & 0xFFFF), put16(at + 2, v >> 16); };
  elf.replace(0, 7,
              "\x7F"
              "ELF\x01\x01\x01");
  // An executable for MIPS with its entry at 0x09F00000. The program header table begins at byte
  // 52, right after this header.
  put16(16, 2), put16(18, 8), put32(20, 1), put32(24, 0x09F00000), put32(28, 52);
  put16(40, 52), put16(42, 32), put16(44, 1);
  // Program header fields, counted from byte 52: a loadable segment at 0x09F00000 that takes
  // 0x200000 bytes in memory. It ends at 0x0A100000, which is 1 MiB past 0x0A000000, where 32 MiB
  // from 0x08000000 end. Its size in the file stays 0, so the refusal cannot be about missing file
  // content.
  put32(52, 1), put32(60, 0x09F00000), put32(64, 0x09F00000), put32(72, 0x200000);
  write_file(eboot(), elf);
  const MainResult r = run_game();
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err,
                       "FarrowNative error: The executable needs more than the 32 MiB of guest memory this profile "
                       "declares\n"));
}

// ---- The run ----

TEST_F(MainProgram, DemoProgramRunsToItsEndUnderTheInterpreter) {
  const MainResult r = run_game();
  // 4 is the code of a normal end here: the guest called sceKernelExitGame.
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(contains(r.err, "warning: " + eboot().string() + " (SHA-256 " + tandril::sha256_file_hex(eboot()) +
                                  ") is not an executable this build knows; it runs under the interpreter, without "
                                  "recompiled code\n"));
  EXPECT_TRUE(contains(r.out, banner(0) + "No recompiled code is linked; running under the interpreter.\n"));
  // Both outputs are searched together, so the test does not care which of the two carries the
  // guest's text.
  EXPECT_TRUE(contains(r.out + r.err, "Hello from the guest\n"));
  EXPECT_TRUE(contains(r.out + r.err, "Hello from the guest through sceKernelPrintf"));
  EXPECT_TRUE(contains(r.out, "Runtime stopped: guest called sceKernelExitGame\nthreads (virtual time "));
  // Neither line belongs in a plain run: the demo is not a known edition, and the histogram has to
  // be asked for.
  EXPECT_FALSE(contains(r.out, "Edition:"));
  EXPECT_FALSE(contains(r.err, "[hle-histogram]"));
}

// The renderer: off by the switch (as in every other run here), unavailable
// without a display, and neither stops the run.
TEST_F(MainProgram, HeadlessRunsSayWhyThereIsNoWindow) {
  MainResult r = run_game();
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(contains(r.out, "Renderer: disabled by FARROW_NO_RENDER\n"));
  // Bare names again: this removes the switch, both displays and the choice of driver, so SDL has
  // nothing left to open. The reason now comes on standard error, while the switched-off renderer
  // is reported on standard output.
  r = run_game({"FARROW_NO_RENDER", "DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEO_DRIVER"});
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(contains(r.err, "Renderer: unavailable (SDL_Init failed: No available video device); running headless\n"));
  EXPECT_TRUE(contains(r.out, "Runtime stopped: guest called sceKernelExitGame\n"));
}

// With a display the demo opens the window (Xvfb, lavapipe, the validation
// layer), and still runs to its end.
TEST_F(MainProgram, DemoOpensTheWindowAndRunsToItsEnd) {
  FARROW_REQUIRE_WINDOW();
  const MainResult r = run_game(testing_support::window_child_environment());
  std::cout << r.out;  // the layer's reports reach CTest's check
  EXPECT_EQ(r.code, 4) << r.err;
  // Some entries are parts of lines, such as the one that ends after the word Vulkan, so that
  // versions and device details may differ between machines. The window lines must all come before
  // the banner.
  const std::string lines[] = {
      "[render] robust buffer access on\n",
      "[render] multisampling x1, anisotropic filtering x1\n",
      "[render] swapchain 960x544, 3 images, FIFO\n",
      "[render] 2 frames in flight\n",
      "[perf] GPU timestamps: 64 bits, 1 ns per tick\n",
      "[render] Vulkan ",
      "Renderer: Vulkan on llvmpipe (",
      "), target 960x544\n",
      banner(0),
      "Runtime stopped: guest called sceKernelExitGame\n",
  };
  std::size_t from = 0;
  for (const std::string& line : lines) {
    // The search starts behind the previous match. This enforces the order but lets other lines
    // stand in between.
    const std::size_t at = r.out.find(line, from);
    ASSERT_NE(at, std::string::npos) << "\"" << line << "\" missing or out of order in:\n" << r.out << r.err;
    from = at + line.size();
  }
  EXPECT_FALSE(contains(r.out + r.err, "Validation Error"));
  EXPECT_FALSE(contains(r.err, "Renderer: unavailable"));
}

// The interpreter's report at the end of the run is the same whether guest
// code runs as translated blocks or on the stepper.
class MainProgramReport : public MainProgram {
 protected:
  void expect_same_report(const char* name) {
    const fs::path program = fs::path(FARROW_GUEST_DIR) / (std::string(name) + ".elf");
    // A failed ASSERT leaves this helper and not the calling test. The tests have nothing after
    // the call, so nothing runs on a wrong program.
    ASSERT_TRUE(fs::exists(program));
    // SetUp() has already put the demo program at this path.
    fs::copy_file(program, eboot(), fs::copy_options::overwrite_existing);
    const MainResult blocks = run_game();
    const MainResult stepper = run_game({"TANDRIL_INTERPRETER_STEPPER=1"});
    EXPECT_EQ(blocks.code, 4) << blocks.err;
    EXPECT_EQ(stepper.code, 4) << stepper.err;
    // Without this check two runs that print no report would compare as equal.
    EXPECT_TRUE(contains(report(blocks.err), "[interpreter] instructions="));
    EXPECT_EQ(report(blocks.err), report(stepper.err));
    EXPECT_TRUE(contains(blocks.out, "Runtime stopped: guest called sceKernelExitGame\n"));
    EXPECT_TRUE(contains(stepper.out, "Runtime stopped: guest called sceKernelExitGame\n"));
  }
  static std::string report(const std::string& err) {
    std::string lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
      // Other lines of standard error, such as the warning about an unknown executable, are left
      // out of the comparison.
      if (line.starts_with("[interpreter] ")) lines += line + "\n";
    }
    return lines;
  }
};

TEST_F(MainProgramReport, CpubenchIsTheSameOnBothPaths) { expect_same_report("cpubench"); }
TEST_F(MainProgramReport, ThreadsIsTheSameOnBothPaths) { expect_same_report("threads"); }
TEST_F(MainProgramReport, VfputestIsTheSameOnBothPaths) { expect_same_report("vfputest"); }

// A 200-byte font whose table directory points past the end of the file,
// named by FARROW_FONT: the program starts, names the font it refused and
// draws with the default font instead.
TEST_F(MainProgram, AHostileFontIsRefusedByName) {
  std::string font(200, '\0');
  const auto put16 = [&](std::size_t at, std::uint32_t v) {
    // High byte first, the byte order of font files and the reverse of the ELF helpers above.
    font[at] = static_cast<char>(v >> 8);
    font[at + 1] = static_cast<char>(v);
  };
  put16(0, 1);   // TrueType 1.0
  put16(4, 4);   // four tables
  const char* tags[] = {"cmap", "head", "hhea", "hmtx"};
  for (std::size_t i = 0; i < 4; ++i) {
    // The table records follow a 12-byte header and take 16 bytes each: cmap at 12, head at 28,
    // hhea at 44, hmtx at 60.
    const std::size_t record = 12 + 16 * i;
    font.replace(record, 4, tags[i]);
    // Writes the upper half of a 32-bit field; the lower half is already zero.
    put16(record + 8, 0x0010);  // offset 0x00100000, far past the end
    // The length is 32 bits at record + 12, so a small value goes into its lower half at record +
    // 14.
    put16(record + 14, 64);     // length 64
  }
  const fs::path path = data_.path / "hostile.ttf";
  write_file(path, font);
  const MainResult r = run_game({"FARROW_FONT=" + path.string()});
  // A font that cannot be used does not stop the game: the run ends as normal.
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_TRUE(contains(r.out, "[font] " + path.string() +
                                  " is not a TrueType or OpenType font stb_truetype can read (its cmap table lies "
                                  "outside the file); using the default font\n"));
  EXPECT_TRUE(contains(r.out, "Runtime stopped: guest called sceKernelExitGame\n"));
}

TEST_F(MainProgram, HleHistogramIsReportedAfterTheRun) {
  const MainResult r = run_game({"TANDRIL_HLE_HISTOGRAM=1"});
  EXPECT_EQ(r.code, 4);
  // These counts belong to hello.elf, which calls three different system functions once each. They
  // change when that program does.
  EXPECT_TRUE(contains(r.err, "[hle-histogram] unique=3 calls=3\n"));
  EXPECT_TRUE(contains(r.err, " name=sceKernelExitGame\n"));
}

// A small ISO 9660 image made with genisoimage; false when it fails.
bool make_disc_image(const fs::path& image) {
  TempDir content;
  // One text file is enough for disc0: to open. The image has no PSP_GAME folder, so setup refuses
  // it, which AGameDirectoryThatIsNotOne relies on.
  write_file(content.path / "README.TXT", "disc\n");
  // The quotes keep a path with blanks together in the shell.
  const std::string command =
      "genisoimage -quiet -o '" + image.string() + "' '" + content.path.string() + "' >/dev/null 2>&1";
  return testing_support::run_shell(command) == 0;
}

TEST_F(MainProgram, DiscImageBesideTheExecutableIsUsed) {
  FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
  ASSERT_TRUE(make_disc_image(game() / "disc.iso"));
  const MainResult r = run_game();
  EXPECT_EQ(r.code, 4);
  EXPECT_FALSE(contains(r.err, "disc0: is unavailable"));
  EXPECT_TRUE(contains(r.out, banner(0, (game() / "disc.iso").string())));
}

TEST_F(MainProgram, InstallationInTheDataFolderIsPlayed) {
  FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
  // Playing does not ask what is on the disc image: this one is not of the game, and the run still
  // starts.
  ASSERT_TRUE(make_disc_image(data_.path / "disc.iso"));
  fs::copy_file(kHello, data_.path / "EBOOT.ELF");
  // Neither a directory argument nor FARROW_GAME_DIR is given, so the program has to find the
  // installation by itself.
  const MainResult r = run(kProgram, {}, {data_env()});
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(contains(r.out, "Executable: " + (data_.path / "EBOOT.ELF").string() + "\n"));
  EXPECT_TRUE(contains(r.out, "Disc image: " + (data_.path / "disc.iso").string() + "\n"));
  EXPECT_TRUE(contains(r.out, "Runtime stopped: guest called sceKernelExitGame\n"));
}

TEST_F(MainProgram, InterpreterOffWithNothingRegisteredExitsWithThree) {
  const MainResult r = run_game({"TANDRIL_NO_INTERPRETER=1"});
  EXPECT_EQ(r.code, 3);
  // The banner is still printed, but the guest is not started: without recompiled code or an
  // interpreter nothing could execute it.
  EXPECT_TRUE(contains(r.out, banner(0) +
                                  "No recompiled code is linked, and the interpreter is off (TANDRIL_NO_INTERPRETER). "
                                  "Generate the corpus and rebuild.\n"));
  EXPECT_FALSE(contains(r.out, "Runtime stopped"));
}

TEST_F(MainProgram, NoAotWithAnEmptyValueStillSkipsRegistration) {
  // This switch counts as on when it is present, whatever its value. FARROW_GAME_DIR and
  // TANDRIL_MAX_DISPATCHES treat an empty value as not set.
  const MainResult r = run_game({"TANDRIL_NO_AOT="});
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(contains(r.out, "TANDRIL_NO_AOT: recompiled code not registered; it runs under the interpreter.\n"));
}

// The stop line of a run limited to the given number of dispatches.
std::string stop_line(const MainResult& r) {
  const std::size_t at = r.out.find("Runtime stopped: ");
  // Empty when the run did not reach a stop line. If no line end follows, the length passed to
  // substr is far too large, and substr cuts it at the end of the text.
  return at == std::string::npos ? std::string() : r.out.substr(at, r.out.find('\n', at) - at);
}

TEST_F(MainProgram, DispatchLimitInDecimalHexOrOctal) {
  const MainResult decimal = run_game({"TANDRIL_MAX_DISPATCHES=3"});
  EXPECT_EQ(decimal.code, 4);
  EXPECT_TRUE(stop_line(decimal).starts_with("Runtime stopped: Dispatch limit reached at 0x")) << decimal.out;
  // The whole line is compared, with the address in it, so the limit must take effect at the same
  // place as in decimal.
  EXPECT_EQ(stop_line(run_game({"TANDRIL_MAX_DISPATCHES=0x3"})), stop_line(decimal));
  EXPECT_EQ(stop_line(run_game({"TANDRIL_MAX_DISPATCHES=03"})), stop_line(decimal));
  // A limit of 2 stops elsewhere. This shows that the value matters and that the matches above are
  // not the same line for every limit.
  EXPECT_NE(stop_line(run_game({"TANDRIL_MAX_DISPATCHES=2"})), stop_line(decimal));
  // An empty value means no limit, and the demo runs to its own end.
  EXPECT_EQ(stop_line(run_game({"TANDRIL_MAX_DISPATCHES="})), "Runtime stopped: guest called sceKernelExitGame");
}

TEST_F(MainProgram, InvalidDispatchLimitsAreRefused) {
  // Zero in either notation, letters after the digits, signs, a leading blank, a prefix without
  // digits, and 2 to the power of 64, one more than 64 bits hold. strtoull alone would take -5, +5
  // and the blank, so the program needs checks of its own.
  for (const char* value : {"0", "0x0", "12abc", "-5", "+5", " 5", "0x", "18446744073709551616"}) {
    const MainResult r = run_game({std::string("TANDRIL_MAX_DISPATCHES=") + value});
    EXPECT_EQ(r.code, 1) << value;
    EXPECT_TRUE(
        contains(r.err, std::string("FarrowNative error: Invalid TANDRIL_MAX_DISPATCHES value: ") + value + "\n"));
    EXPECT_FALSE(contains(r.out, "Runtime stopped")) << value;
  }
}

// ---- What a new user meets first ----

// An ELF header of the given class, byte order and machine, padded to 64
// bytes (the size of a 64-bit header).
std::string elf_header(std::uint8_t elf_class, std::uint8_t order, std::uint16_t machine) {
  std::string elf(64, '\0');
  elf.replace(0, 4,
              "\x7F"
              "ELF");
  elf[4] = static_cast<char>(elf_class);
  elf[5] = static_cast<char>(order);
  elf[6] = 1;
  elf[16] = 2;
  // The machine is two bytes in the order the header declares: with order 2, machine 8 is stored
  // as 00 08; with order 1, machine 62 is stored as 3E 00.
  elf[18] = static_cast<char>(order == 2 ? machine >> 8 : machine & 0xFF);
  elf[19] = static_cast<char>(order == 2 ? machine & 0xFF : machine >> 8);
  return elf;
}

// A path given as the game directory that is not one: a disc image setup
// takes gets the way to set up from it, one that setup would refuse (or what
// looks like one by its first sectors) gets setup's reason instead, any other
// file is called neither, a folder without the executable is told what is
// missing, and a path where nothing is says so.
TEST_F(MainProgram, AGameDirectoryThatIsNotOne) {
  FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
  const fs::path image = game() / "small.iso";
  ASSERT_TRUE(make_disc_image(image));
  const fs::path game_image = game() / "game.iso";
  testing_support::make_game_image(game_image);
  const fs::path spaced = game() / "my game.iso";
  fs::copy_file(game_image, spaced);
  // The game's image without its last sectors, as a download cut short
  // leaves it: its first sectors still look like a disc image.
  const fs::path cut = game() / "cut-game.iso";
  fs::copy_file(game_image, cut);
  // Takes off four sectors of 2048 bytes, 8192 in total. The start is untouched, so what gives it
  // away is the size.
  fs::resize_file(cut, fs::file_size(game_image) - 4 * 2048);
  const fs::path nothing = game() / "missing-path.iso";
  const fs::path dangling = game() / "dangling";
  // The target is not created. The link itself exists, but following it leads nowhere, so the
  // answer must be the same as for a missing path.
  fs::create_symlink(game() / "gone", dangling);
  const fs::path notes = game() / "notes.txt";
  write_file(notes, "Remember the milk.\n");
  const fs::path empty = game() / "empty";
  write_file(empty, "");
  const fs::path short_volume = game() / "cut.iso";
  // The volume descriptor begins at sector 16, byte 32768. Six bytes of it remain, room for the
  // type byte and the CD001 mark of ISO 9660, so the mark alone must not make this a disc image.
  write_file(short_volume, volume_start().substr(0, 16 * 2048 + 6));
  const fs::path volume = game() / "volume.iso";
  write_file(volume, volume_start());
  const fs::path compressed = game() / "game.cso";
  // The mark of a compressed image and filler up to 64 bytes. The mark is enough to get the advice
  // to decompress it.
  write_file(compressed, std::string("CISO") + std::string(60, '\0'));
  const fs::path folder = game() / "folder";
  fs::create_directories(folder);
  const fs::path missing = game() / "missing";

  const auto neither = [](const fs::path& path) {
    return "FarrowNative error: \"" + path.string() +
           "\" is neither a game folder nor a disc image. Play from the folder that holds EBOOT.ELF, or set up from "
           "your disc image with: FarrowNative --install /path/to/image.iso\n";
  };
  const auto set_up = [](const fs::path& path) {
    return "FarrowNative error: \"" + path.string() +
           "\" is a file, not a game directory. To set up from this disc image file, run: FarrowNative --install " +
           path.string() + "\n";
  };
  // A folder passes the check for a directory and gets as far as the search for its files, so the
  // disc image warning comes first here.
  const auto no_executable = [](const fs::path& dir) {
    return "warning: " + (dir / "disc.iso").string() + " not found; disc0: is unavailable\nFarrowNative error: Missing " +
           (dir / "EBOOT.ELF").string() + " (run FarrowNative --install /path/to/image.iso)\n";
  };
  // The file is named twice: by its full path as the argument, then by its bare name at the start
  // of setup's reason.
  const auto refused = [](const fs::path& path, const std::string& reason) {
    return "FarrowNative error: \"" + path.string() + "\" is a file, not a game directory. \"" +
           path.filename().string() + "\" " + reason + "\n";
  };
  const auto not_there = [](const fs::path& path) {
    return "FarrowNative error: \"" + path.string() +
           "\" does not exist. Play from the folder that holds EBOOT.ELF, or set up from your disc image with: "
           "FarrowNative --install /path/to/image.iso\n";
  };
  // The case with a blank spells out its own text, because the command it suggests puts the path
  // in single quotes so that it works when pasted into a shell. Paths without blanks are printed
  // bare by set_up().
  const struct {
    const char* name;
    fs::path path;
    std::string err;
  } cases[] = {
      {"a text file", notes, neither(notes)},
      {"an empty file", empty, neither(empty)},
      {"a file that ends inside the volume descriptor", short_volume, neither(short_volume)},
      {"the game's disc image", game_image, set_up(game_image)},
      {"the same with a blank in its name", spaced,
       "FarrowNative error: \"" + spaced.string() +
           "\" is a file, not a game directory. To set up from this disc image file, run: FarrowNative --install '" +
           spaced.string() + "'\n"},
      {"an ISO 9660 image of another disc", image,
       refused(image, "is not a PSP game disc image: it has no PSP_GAME/PARAM.SFO.")},
      {"a compressed image", compressed,
       refused(compressed,
               "is a compressed image. Farrow needs an uncompressed .iso image of the disc; decompress it first.")},
      {"the game's image cut short", cut,
       refused(cut,
               "is incomplete: the file ends before the end of the disc it holds. It was probably cut short while "
               "being copied or downloaded; make the image again from your disc.")},
      {"the first sectors of a volume alone", volume,
       refused(volume, "is not a PSP game disc image: it has no PSP_GAME/PARAM.SFO.")},
      {"a folder without EBOOT.ELF", folder, no_executable(folder)},
      {"a missing folder", missing, not_there(missing)},
      {"a missing image", nothing, not_there(nothing)},
      {"a link to nothing", dangling, not_there(dangling)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // run() and not run_game(), which would pass the good game directory.
    const MainResult r = run(kProgram, {c.path.string()}, {data_env()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    // The refusal comes before the banner, so standard output stays empty.
    EXPECT_EQ(r.out, "");
  }
}

// Each message exactly as the program writes it: the whole standard error, or
// its last line when warnings come before it.
TEST_F(MainProgram, FirstRunMessages) {
  const fs::path image = game() / "game.iso";
  // For its case it matters just that this is a file and not a folder: FARROW_GAME_DIR gets the
  // same answer whatever the file holds.
  write_file(image, volume_start());
  const fs::path strings = game() / "strings";
  fs::create_directories(strings);
  // The colon is missing after "b", on the third line of the file, which is the line the message
  // must name.
  write_file(strings / "en.json", "{\n  \"a\": \"A\",\n  \"b\" \"B\"\n}\n");
  const std::string psp_elf = "; a PSP executable is a 32-bit little-endian MIPS ELF file\n";
  const std::string no_disc = "warning: " + (game() / "disc.iso").string() + " not found; disc0: is unavailable\n";

  // The headers each break what a PSP executable must be: elf_header(2, 1, 62) is 64-bit for
  // x86-64, elf_header(1, 2, 8) is MIPS but big-endian, and elf_header(1, 1, 40) is 32-bit
  // little-endian but for ARM. Cases that pass the game directory compare just the end of standard
  // error, since there is no disc.iso in it and the warning about that comes first.
  const struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> changes;
    std::string eboot;  // replaces EBOOT.ELF when not empty
    int code;
    std::string err;
    bool whole;  // err is all of standard error, else its end
  } cases[] = {
      {"a file in FARROW_GAME_DIR",
       {},
       {"FARROW_GAME_DIR=" + image.string()},
       "",
       1,
       "FarrowNative error: FARROW_GAME_DIR names a file, not a game directory: \"" + image.string() +
           "\". Set it to the folder that holds EBOOT.ELF.\n",
       true},
      {"a missing folder in FARROW_GAME_DIR",
       {},
       {"FARROW_GAME_DIR=" + (game() / "gone").string()},
       "",
       1,
       "FarrowNative error: FARROW_GAME_DIR names a folder that does not exist: \"" + (game() / "gone").string() +
           "\". Set it to the folder that holds EBOOT.ELF.\n",
       true},
      {"a malformed strings file",
       {game().string()},
       {"FARROW_STRINGS_DIR=" + strings.string()},
       "",
       1,
       "FarrowNative error: Strings file " + (strings / "en.json").string() + ", line 3: Expected ':' in JSON\n",
       false},
      {"a 64-bit executable",
       {game().string()},
       {},
       elf_header(2, 1, 62),
       1,
       "FarrowNative error: " + eboot().string() + " is a 64-bit ELF file for x86-64 processors" + psp_elf,
       false},
      {"a big-endian MIPS executable",
       {game().string()},
       {},
       elf_header(1, 2, 8),
       1,
       "FarrowNative error: " + eboot().string() + " is a 32-bit big-endian ELF file for MIPS processors" + psp_elf,
       false},
      {"an executable for another processor",
       {game().string()},
       {},
       elf_header(1, 1, 40),
       1,
       "FarrowNative error: " + eboot().string() + " is a 32-bit ELF file for ARM processors" + psp_elf,
       false},
  };
  const std::string hello = read_file(kHello);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case, so a header from one case does not stay for the next.
    write_file(eboot(), c.eboot.empty() ? hello : c.eboot);
    std::vector<std::string> changes{data_env()};
    changes.insert(changes.end(), c.changes.begin(), c.changes.end());
    const MainResult r = run(kProgram, c.args, changes);
    EXPECT_EQ(r.code, c.code);
    if (c.whole) {
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    }
  }
}

// Playing from a game directory needs no data folder: without HOME (and so
// without any user folder) the run still starts and ends normally.
TEST_F(MainProgram, GameDirectoryRunsWithoutAUserFolder) {
  // The second list also removes FARROW_NO_LOG_FILE: a log is then wanted but has no user folder
  // to go to, and this must not stop the run either.
  for (const std::vector<std::string>& changes : std::vector<std::vector<std::string>>{
           {"HOME", "XDG_DATA_HOME"}, {"HOME", "XDG_DATA_HOME", "FARROW_NO_LOG_FILE"}}) {
    const MainResult r = run(kProgram, {game().string()}, changes);
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_TRUE(contains(r.out, "Runtime stopped: guest called sceKernelExitGame\n"));
    EXPECT_FALSE(contains(r.err, "error")) << r.err;
  }
}

// ---- Recompiled code, through the start-up under a test profile ----

class MainCorpus : public MainProgram {
 protected:
  // Runs the corpus program on the demo with a profile described by the CORPUS_TEST_ variables.
  // The digest is that of the present EBOOT.ELF, so the profile knows this very file. The key
  // names both the edition and its library file.
  MainResult run_edition(const std::string& key, const std::vector<std::string>& extra = {}) {
    const std::string digest = tandril::sha256_file_hex(eboot());
    std::vector<std::string> changes{data_env(), "CORPUS_TEST_DIGEST=" + digest, "CORPUS_TEST_EXECUTABLE=" + digest,
                                     "CORPUS_TEST_EDITION=" + key};
    changes.insert(changes.end(), extra.begin(), extra.end());
    return run(kCorpusProgram, {game().string()}, changes);
  }
  static fs::path library(const std::string& key) { return kCorpusProgram.parent_path() / "corpora" / (key + ".so"); }
};

TEST_F(MainCorpus, GoodLibraryRegistersItsFunctions) {
  const MainResult r = run_edition("farrow-test-good");
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(contains(r.out, "Edition:    Test edition farrow-test-good\n"));
  // Two functions, registered from the library and counted before the banner is printed.
  EXPECT_TRUE(contains(r.out, banner(2)));
  EXPECT_FALSE(contains(r.out, "No recompiled code"));
  EXPECT_FALSE(contains(r.err, "warning: cannot use"));
  EXPECT_TRUE(contains(r.out, "Runtime stopped: guest called sceKernelExitGame\n"));
}

TEST_F(MainCorpus, UnusableLibrariesWarnAndRunUnderTheInterpreter) {
  // An ABI number that does not match, a library made from another executable, and one that is no
  // corpus library. Each costs a warning and the recompiled code, not the run: the count stays 0
  // and the interpreter takes over, with the usual code 4.
  const struct {
    const char* key;
    const char* reason;
  } cases[] = {
      {"farrow-test-abi2", "built for corpus ABI 2, this program speaks 1"},
      {"farrow-test-other",
       "generated from another executable (0000000000000000000000000000000000000000000000000000000000000001)"},
      {"farrow-test-noregister", "not a corpus library"},
  };
  for (const auto& c : cases) {
    const MainResult r = run_edition(c.key);
    EXPECT_EQ(r.code, 4) << c.key;
    EXPECT_TRUE(contains(r.err, "warning: cannot use " + library(c.key).string() + ": " + c.reason + "\n"));
    EXPECT_TRUE(contains(r.out, banner(0) + "No recompiled code is linked; running under the interpreter.\n"));
    EXPECT_TRUE(contains(r.out, "Runtime stopped: guest called sceKernelExitGame\n"));
  }
}

TEST_F(MainCorpus, MissingLibraryRunsUnderTheInterpreter) {
  const MainResult r = run_edition("farrow-test-missing");
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(contains(r.out, "No recompiled code for Test edition farrow-test-missing (" +
                                  library("farrow-test-missing").string() + "); it runs under the interpreter.\n"));
  // A library that is not there is normal and gets a note on standard output. The warning is kept
  // for one that exists but cannot be used.
  EXPECT_FALSE(contains(r.err, "warning: cannot use"));
}

TEST_F(MainCorpus, LinkedEditionRunsTheCodeCheck) {
  MainResult r = run_edition("farrow-test-good", {"CORPUS_TEST_LINKED=1"});
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(
      contains(r.out, "Code check: 0 recompiled unit(s) differ from the executable they were generated from\n"));
  // The good library exists and would give 2 functions. The 0 shows that it is not loaded for an
  // edition marked as linked.
  EXPECT_TRUE(contains(r.out, banner(0)));  // nothing is linked into this build
  // The empty value is enough to turn the check off.
  r = run_edition("farrow-test-good", {"CORPUS_TEST_LINKED=1", "FARROW_NO_CODE_CHECK="});
  EXPECT_TRUE(contains(r.out, "Code check off (FARROW_NO_CODE_CHECK)\n"));
}

TEST_F(MainCorpus, PlainKnownExecutableNeedsNoEdition) {
  // The digest is known, but there is no edition. So the warning about an unknown executable, the
  // edition line and the code check must all be absent.
  const MainResult r = run_edition("", {"CORPUS_TEST_PLAIN=1"});
  EXPECT_EQ(r.code, 4);
  EXPECT_FALSE(contains(r.err, "is not an executable this build knows"));
  EXPECT_FALSE(contains(r.out, "Edition:"));
  EXPECT_FALSE(contains(r.out, "Code check"));
}

}  // namespace
}  // namespace velmora
