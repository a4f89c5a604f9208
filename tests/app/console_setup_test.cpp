// The console setup as a process: the built program with its own profile,
// and this test program as a child running the same start-up under a test
// profile that knows the guest test kit's executable.

#include "app/console_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/folders.h"
#include "app/image_copy.h"
#include "app/program.h"
#include "app/settings_ini.h"
#include "base/part_file.h"
#include "capped_wait.h"
#include "install_fixture.h"
#include "required_tools.h"
#include "test_support.h"

// POSIX leaves the declaration of environ to the program. It is read here to build the environment
// of each spawned process.
extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::file_names;
using testing_support::make_game_image;
using testing_support::read_file;
using testing_support::TempDir;

// A full path, because posix_spawn does not search PATH for a program.
const fs::path kConsoleSetupProgram = fs::path(FARROW_TEST_BINARY_DIR) / "FarrowNative";
// Selects the child test alone. Without the filter the spawned copy would run the whole suite,
// whose tests would spawn further copies.
constexpr const char* kChildFilter = "--gtest_filter=ConsoleSetupChild.Run";

// What one finished process left behind. The code is the exit status, or the negated signal number
// when a signal ended the process; it stays -1, with both texts empty, when the process could not
// be started.
struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the program with the arguments, this environment without the
// program's own switches, plus the changes ("NAME=value").
Result console_setup_run(const fs::path& program, const std::vector<std::string>& args, const std::vector<std::string>& changes) {
  // These strings own the text that envp points into, so they have to stay in place until the
  // spawn is done.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // A switch set in the developer's shell must not change a test's outcome, so both prefixes are
    // dropped here. The changes are added after this loop, which is why they may use the same
    // prefixes.
    if (!entry.starts_with("FARROW_") && !entry.starts_with("CONSOLE_SETUP_")) env.push_back(entry);
  }
  // Added after the filter, which would otherwise drop it for its own prefix.
  env.push_back("FARROW_NO_LOG_FILE=1");
  // Appended without a search for duplicates. A change that names an inherited variable outside
  // the two prefixes would put that name into the environment twice.
  env.insert(env.end(), changes.begin(), changes.end());
  std::vector<char*> envp;
  // The pointers refer to the strings' own buffers, so env must be complete before this loop. A
  // later push_back could move the strings and leave the pointers dangling. The same holds for
  // words and argv below.
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The first word is both the path that is spawned and the argv[0] the program sees.
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // The output goes to files and not to pipes, since nothing is read until the process has ended
  // and a full pipe would block it for good.
  TempDir outputs;
  const fs::path out_file = outputs.path / "out";
  const fs::path err_file = outputs.path / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Carried out in the new process only, so descriptors 1 and 2 of this test program keep pointing
  // where they did.
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  Result result;
  // posix_spawn returns the error number itself, and pid is valid only when that is 0. A failure
  // found after the call has returned shows up as exit status 127 instead.
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // This failure does not stop the test, so the caller goes on with code -1 and two empty texts.
    ADD_FAILURE() << "cannot start " << program;
    return result;
  }
  const int status = testing_support::wait_child(pid, program.string());
  // Exit statuses run from 0 to 255, so a negative code can only mean a signal: exit(2) gives 2,
  // and a process ended by SIGTERM gives -15.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  result.out = read_file(out_file);
  result.err = read_file(err_file);
  return result;
}

// Runs this test program as the child below: the program's start-up with the
// given arguments under the test profile. Its own output goes to files the
// child takes over, so the test framework's lines stay out of it.
Result console_run_child(const std::vector<std::string>& args, std::vector<std::string> changes) {
  TempDir outputs;
  std::string joined;
  // An environment value is a single string, so the arguments travel as lines: "--install" and
  // "/x/game.iso" become "--install\n/x/game.iso\n". Spaces and empty arguments survive this, but
  // an argument that holds a line break would arrive as two.
  for (const std::string& arg : args) joined += arg + '\n';
  // The marker without which the child test skips itself. The output paths and the argument list
  // are set along with it, and the child relies on finding them.
  changes.push_back("CONSOLE_SETUP_CHILD=1");
  changes.push_back("CONSOLE_SETUP_ARGS=" + joined);
  changes.push_back("CONSOLE_SETUP_OUT=" + (outputs.path / "out").string());
  changes.push_back("CONSOLE_SETUP_ERR=" + (outputs.path / "err").string());
  // The texts captured here are the test framework's lines. They are replaced below by what the
  // child wrote after its redirection, and only the exit code is kept.
  Result result = console_setup_run(program_path(), {kChildFilter}, changes);
  result.out = read_file(outputs.path / "out");
  result.err = read_file(outputs.path / "err");
  return result;
}

// The signal CONSOLE_SETUP_SIGNAL_AT_WRITE names, raised in the child at its
// first file write (the copy's first chunk), once.
int signal_at_write = 0;

// Clears the number before raising, so a write made later, or from the handler itself, raises
// nothing. The empty error code lets the write go on as normal, which means a cancelled setup is
// the work of the signal and not of a failed write.
std::error_code raise_at_first_write(FileStep step, const fs::path&) {
  if (step == FileStep::write && signal_at_write != 0) ::raise(std::exchange(signal_at_write, 0));
  return {};
}

// The child: redirects its output, sets the test profile (with one disc patch
// when CONSOLE_SETUP_PATCH names a file of the patches folder) and runs the
// program's start-up; exits with its code.
TEST(ConsoleSetupChild, Run) {
  // In an ordinary run of the test program this test has nothing to do. The variables read below
  // without a null check are set by console_run_child together with this one.
  if (std::getenv("CONSOLE_SETUP_CHILD") == nullptr) GTEST_SKIP() << "runs only as a child of the console setup tests";
  // Lines of the test framework still in the buffer would otherwise be written after the dup2
  // calls and land in the file the tests compare.
  std::fflush(stdout);
  const int out = ::open(std::getenv("CONSOLE_SETUP_OUT"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = ::open(std::getenv("CONSOLE_SETUP_ERR"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(out, 1);
  ::dup2(err, 2);

  // Left empty when no patch file is named, which gives a profile that knows no patches at all.
  std::vector<DiscPatch> rows;
  const char* patch_file = std::getenv("CONSOLE_SETUP_PATCH");
  // Tests that expect a refusal name only the patch file, so this and the result digest may be
  // null.
  const char* source = std::getenv("CONSOLE_SETUP_SOURCE");
  const char* result = std::getenv("CONSOLE_SETUP_RESULT");
  if (patch_file != nullptr) {
    // The key is what --patch accepts, and the label appears in the progress text as "Applying
    // Test translation: 100%".
    rows.push_back({.key = "fix",
                    .label = "Test translation",
                    .description = "A test patch.",
                    .patch_file = patch_file,
                    .source_digest = source,
                    .result_digest = result,
                    .result_size = 0});
  }
  // Has to be in place before program_main runs, and stays alive until the process exits.
  testing_support::TestProfile profile(rows);
  if (const char* free = std::getenv("CONSOLE_SETUP_FREE")) {
    const std::uint64_t bytes = std::strtoull(free, nullptr, 10);
    // The replacement ignores the path, so every folder reports the same number of free bytes.
    install::set_free_space_for_testing([bytes](const fs::path&) { return std::optional<std::uint64_t>(bytes); });
  }
  if (const char* signal_number = std::getenv("CONSOLE_SETUP_SIGNAL_AT_WRITE")) {
    signal_at_write = std::atoi(signal_number);
    // Installed only when a signal was asked for, so the other child runs write files without the
    // hook.
    set_file_fault(&raise_at_first_write);
  }

  // Takes the place of argv[0]; the arguments proper start at the second word.
  std::vector<std::string> words{"FarrowNative"};
  std::istringstream args(std::getenv("CONSOLE_SETUP_ARGS"));
  // Undoes the joining in console_run_child. The text ends with a line break, so no empty word is
  // added after the last argument.
  for (std::string arg; std::getline(args, arg);) words.push_back(arg);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // The count leaves out the closing null pointer: "--install" with an image path gives 3.
  const int code = program_main(static_cast<int>(words.size()), argv.data());
  // _Exit flushes no streams and runs no destructors or exit handlers, so output still in a buffer
  // has to be written out here.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Leaves before the test framework can print its summary into the redirected files or put its
  // own exit code in place of the program's.
  std::_Exit(code);
}

// Gives each test a fresh temporary folder with an empty data folder and a valid game image beside
// it. A test passes data_env() to the runs it starts, then judges them by exit code, output text
// and what the data folder holds.
class ConsoleSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    FARROW_REQUIRE_GUEST_PROGRAM(testing_support::hello_elf());
    FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
    data_ = dir_.path / "data";
    fs::create_directories(data_);
    image_ = dir_.path / "game.iso";
    make_game_image(image_);
  }
  std::string data_env() const { return "FARROW_DATA_DIR=" + data_.string(); }
  // The last line of a successful setup. Tests that do not care about the progress lines before it
  // compare only the end of the output.
  std::string ready_line() const {
    return "Game data is ready in " + path_to_utf8(data_) + ". Start FarrowNative to play.\n";
  }
  // Reads the file again on each call, so it shows what the latest run stored: the bare name
  // "disc.iso" after a copy, a full path after an in-place setup.
  std::string disc_image_setting() const { return read_settings_ini(data_)["disc_image"]; }

  TempDir dir_;
  fs::path data_;
  fs::path image_;
};

// A patch name that is unknown or unavailable exits with 2, where the failures in the next test
// exit with 1. Case matters: "None" is refused here, while "none" is accepted in a later test.
TEST_F(ConsoleSetup, UnknownPatchWritesNothing) {
  // This build carries no patch files, so it offers no patch.
  Result r = console_setup_run(kConsoleSetupProgram, {"--install", image_.string(), "--patch", "None"}, {data_env()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "FarrowNative: unknown patch \"None\"\n");
  EXPECT_EQ(r.out, "");
  r = console_setup_run(kConsoleSetupProgram, {"--install", image_.string(), "--patch", "sub"}, {data_env()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "FarrowNative: the disc patch \"sub\" is not available in this build (its patch file is not included)\n");
  // The fixture created the folder, so an empty list shows that the name was refused before
  // anything was written there.
  EXPECT_EQ(file_names(data_), std::vector<std::string>{});

  // A profile without patches names none; one with a patch file lists it.
  Result child = console_run_child({"--install", image_.string(), "--patch", "sub"}, {data_env()});
  EXPECT_EQ(child.code, 2);
  EXPECT_EQ(child.err, "FarrowNative: unknown patch \"sub\"\n");
  // No a.xdelta is created for this: the refusal comes from comparing names, and the expected text
  // lists the profile's key followed by "none".
  child = console_run_child({"--install", image_.string(), "--patch", "sub"}, {data_env(), "CONSOLE_SETUP_PATCH=a.xdelta"});
  EXPECT_EQ(child.code, 2);
  EXPECT_EQ(child.err, "FarrowNative: unknown patch \"sub\" (expected one of: fix, none)\n");
  EXPECT_EQ(file_names(data_), std::vector<std::string>{});
}

TEST_F(ConsoleSetup, FailuresExitWithOne) {
  const fs::path missing = dir_.path / "missing.iso";
  Result r = console_setup_run(kConsoleSetupProgram, {"--install", missing.string()}, {data_env()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Setup failed: \"" + path_to_utf8(missing) + "\" is not a file Farrow can open.\n");
  EXPECT_EQ(r.out, "");

  // The patch file does not exist here either, yet the message is about the combination of
  // options, so that check comes before the file is needed.
  r = console_run_child({"--install", image_.string(), "--patch", "fix", "--in-place"},
                {data_env(), "CONSOLE_SETUP_PATCH=a.xdelta"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Setup failed: A disc patch cannot be applied in place. Copy the disc image instead.\n");
  EXPECT_EQ(file_names(data_), std::vector<std::string>{});

  // A profile with release digests still refuses an executable it does not
  // know.
  const fs::path other = dir_.path / "other.iso";
  // The extra bytes change the executable's digest, while the disc still identifies itself as the
  // right game. The refusal can therefore come only from the executable.
  make_game_image(other, {{"PSP_GAME/SYSDIR/EBOOT.BIN", testing_support::hello_elf_bytes() + "changed"}});
  r = console_run_child({"--install", other.string()}, {data_env()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Setup failed: \"other.iso\" is Moskel World Farrow (TQWZ-73461), but its executable is not the version "
            "Farrow supports. The image may be patched, modified or damaged; make it again from an unmodified disc.\n");
  EXPECT_EQ(file_names(data_), std::vector<std::string>{});
}

// A copy that finds too little room says how the console uses the image
// where it is, and that way works.
TEST_F(ConsoleSetup, ACopyShortOfSpaceNamesInPlace) {
  // The message counts in millions of bytes, so 40000000 is printed as 40 MB.
  Result r = console_run_child({"--install", image_.string()}, {data_env(), "CONSOLE_SETUP_FREE=40000000"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Setup failed: Not enough free space to copy the disc image: it needs 67 MB in \"" +
                       path_to_utf8(data_) +
                       "\" and 40 MB is free. Free up space, or use the image where it is with --in-place.\n");
  EXPECT_EQ(file_names(data_), std::vector<std::string>{});
  // With the same small amount of free space the in-place setup succeeds, because no image is
  // copied.
  r = console_run_child({"--install", image_.string(), "--in-place"}, {data_env(), "CONSOLE_SETUP_FREE=40000000"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(ready_line())) << r.out;
  EXPECT_EQ(disc_image_setting(), path_to_utf8(fs::absolute(image_)));
}

// The built program carries no release digests (they come with the game
// data): setup says once that it cannot verify the release and goes on.
TEST_F(ConsoleSetup, BuildWithoutDigestsSetsUpUnverified) {
  const std::string warning =
      "warning: this build carries no release digests, so it cannot verify that game.iso holds the supported "
      "release of Moskel World Farrow (TQWZ-73461); setup goes on, and the game will run under the interpreter\n";
  // In a build without patches, leaving out --patch and passing "none" must give the same result,
  // down to the output text.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--install", image_.string()}, {"--install", image_.string(), "--patch", "none"}}) {
    // Removes the folder itself, so the second round cannot pass on files from the first, and
    // setup has to create the folder.
    fs::remove_all(data_);
    const Result r = console_setup_run(kConsoleSetupProgram, args, {data_env()});
    EXPECT_EQ(r.code, 0) << r.err;
    // Compared as a whole, so a repeated warning or any further message fails the test.
    EXPECT_EQ(r.err, warning);
    EXPECT_EQ(r.out,
              "Copying the disc image: 0%\nCopying the disc image: 100%\nPreparing the executable: 0%\nPreparing the "
              "executable: 100%\n" +
                  ready_line());
    EXPECT_EQ(read_file(data_ / "disc.iso"), read_file(image_));
    EXPECT_EQ(read_file(data_ / "EBOOT.ELF"), testing_support::hello_elf_bytes());
    EXPECT_EQ(disc_image_setting(), "disc.iso");
  }
}

// Ctrl+C (or SIGTERM) during the copy cancels the setup as the window's
// Cancel does: the partial copy goes, nothing is installed, and the setup
// says why it ended.
TEST_F(ConsoleSetup, ASignalDuringTheCopyCancelsIt) {
  // Each signal with its full error text: the cancellation is reported first, then the signal that
  // caused it.
  const struct {
    int number;
    const char* said;
  } signals[] = {{SIGINT, "Setup: cancelled\nSetup: interrupted (SIGINT)\n"},
                 {SIGTERM, "Setup: cancelled\nSetup: terminated (SIGTERM)\n"}};
  for (const auto& signal : signals) {
    SCOPED_TRACE(signal.said);
    fs::remove_all(data_);
    const Result r = console_run_child({"--install", image_.string()},
                                       {data_env(), "CONSOLE_SETUP_SIGNAL_AT_WRITE=" + std::to_string(signal.number)});
    // An exit code of 1 also shows that the signal was handled: a process killed by it would give
    // -2 for SIGINT or -15 for SIGTERM.
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.err, signal.said);
    // The hook lets the interrupted write finish, so the progress still reaches 100%. What must
    // not follow is a line about preparing the executable.
    EXPECT_EQ(r.out, "Copying the disc image: 0%\nCopying the disc image: 100%\n");
    EXPECT_EQ(file_names(data_), std::vector<std::string>{});
  }
}

TEST_F(ConsoleSetup, CutImageIsRefusedAndPaddedOneInstalls) {
  const fs::path cut = dir_.path / "cut.iso";
  fs::copy_file(image_, cut);
  // Shorter by 2048 bytes, one sector of an ISO 9660 image, which is enough for the file to end
  // before the disc does.
  fs::resize_file(cut, fs::file_size(image_) - 2048);
  Result r = console_setup_run(kConsoleSetupProgram, {"--install", cut.string()}, {data_env()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Setup failed: \"cut.iso\" is incomplete: the file ends before the end of the disc it holds. It was "
            "probably cut short while being copied or downloaded; make the image again from your disc.\n");
  // No progress line was printed, so the image was refused before the copy began.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(file_names(data_), std::vector<std::string>{});

  const fs::path padded = dir_.path / "padded.iso";
  fs::copy_file(image_, padded);
  // Growing a file this way fills it with zeros. 300000 is no multiple of 2048 (146 sectors and
  // 992 bytes), so the padding does not have to end on a sector boundary.
  fs::resize_file(padded, fs::file_size(image_) + 300000);
  r = console_setup_run(kConsoleSetupProgram, {"--install", padded.string()}, {data_env()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(ready_line())) << r.out;
  // The padding is copied along and not trimmed to the size of the disc.
  EXPECT_EQ(read_file(data_ / "disc.iso"), read_file(padded));
}

TEST_F(ConsoleSetup, ImagePathSettingsCannotHoldFailsBeforeTheCopy) {
  // A line break is legal in a POSIX file name, but settings.ini keeps one setting per line. This
  // test starts the built program directly because console_run_child would split the argument at
  // the break.
  const fs::path odd = dir_.path / "line\nbreak.iso";
  fs::copy_file(image_, odd);
  const Result r = console_setup_run(kConsoleSetupProgram, {"--install", odd.string(), "--in-place"}, {data_env()});
  EXPECT_EQ(r.code, 1);
  // Only the end is compared, which leaves room for the warning about missing release digests
  // before it.
  EXPECT_TRUE(r.err.ends_with(
      "Setup failed: The disc image's path cannot be stored in settings.ini (key disc_image): it contains a line "
      "break. Rename the image or its folder, or let setup copy it.\n"))
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(file_names(data_), std::vector<std::string>{});
}

TEST_F(ConsoleSetup, FailureAfterTheImageRenameKeepsTheEarlierInstallation) {
  // Has to succeed, or the comparisons below would have no earlier installation to compare with.
  ASSERT_EQ(console_run_child({"--install", image_.string()}, {data_env()}).code, 0);
  const std::string eboot = read_file(data_ / "EBOOT.ELF");
  const std::string disc = read_file(data_ / "disc.iso");
  const std::string settings = read_file(data_ / "settings.ini");
  const fs::path newer = dir_.path / "newer.iso";
  // The added file makes this image differ from the installed one, so a replaced disc.iso would be
  // noticed.
  make_game_image(newer, {{"PSP_GAME/USRDIR/NEWER.BIN", std::string(100000, 'N')}});
  // A folder under the temporary name makes writing the new settings fail, even for a user whom
  // file permissions would not stop.
  fs::create_directory(data_ / "settings.ini.part");  // cannot be written

  const Result r = console_setup_run(kConsoleSetupProgram, {"--install", newer.string()}, {data_env()});
  EXPECT_EQ(r.code, 1);
  const std::string failure =
      "Setup failed: Setup could not put the game's files in place: \"settings.ini.part\" in the data folder is in "
      "the way. Move it away, then try again.\n";
  EXPECT_TRUE(r.err.ends_with(failure)) << r.err;
  // The first and the last occurrence are the same one, so the failure is reported exactly once.
  EXPECT_EQ(r.err.find("Setup failed"), r.err.rfind("Setup failed")) << r.err;
  EXPECT_EQ(read_file(data_ / "EBOOT.ELF"), eboot);
  EXPECT_EQ(read_file(data_ / "disc.iso"), disc);
  EXPECT_EQ(read_file(data_ / "settings.ini"), settings);
  // Nothing of the failed attempt stays behind: apart from the obstacle made above, these are the
  // files of the first installation.
  EXPECT_EQ(file_names(data_),
            (std::vector<std::string>{"EBOOT.ELF", "disc.iso", "settings.ini", "settings.ini.part"}));
}

TEST_F(ConsoleSetup, CopySetupSucceeds) {
  const Result r = console_run_child({"--install", image_.string()}, {data_env()});
  EXPECT_EQ(r.code, 0) << r.err;
  // The test profile knows this executable, so the warning that the built program prints for the
  // same image is absent.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Copying the disc image: 0%\nCopying the disc image: 100%\nPreparing the executable: 0%\nPreparing the "
            "executable: 100%\n" +
                ready_line());
  EXPECT_EQ(read_file(data_ / "disc.iso"), read_file(image_));
  EXPECT_EQ(read_file(data_ / "EBOOT.ELF"), testing_support::hello_elf_bytes());
  EXPECT_EQ(disc_image_setting(), "disc.iso");
  EXPECT_EQ(file_names(data_), (std::vector<std::string>{"EBOOT.ELF", "disc.iso", "settings.ini"}));
}

TEST_F(ConsoleSetup, InPlaceSetupStoresThePath) {
  const Result r = console_run_child({"--install", image_.string(), "--in-place"}, {data_env()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(ready_line())) << r.out;
  EXPECT_EQ(disc_image_setting(), path_to_utf8(image_));
  // There is no disc.iso in the list, since an in-place setup leaves the image where it is and
  // stores only its path.
  EXPECT_EQ(file_names(data_), (std::vector<std::string>{"EBOOT.ELF", "settings.ini"}));
}

TEST_F(ConsoleSetup, FirstPatchIsTheDefault) {
  FARROW_REQUIRE_TOOL("xdelta3", "xdelta3");
  const fs::path patched = dir_.path / "patched.iso";
  make_game_image(patched, {{"PSP_GAME/USRDIR/TRANSLATION.BIN", std::string(200000, 'T')}});
  // The patches folder is shared, unlike the temporary folder, so the process id keeps test
  // programs running at the same time from using one file.
  const std::string name = "console-setup-test-" + std::to_string(::getpid()) + ".xdelta";
  fs::create_directories(patches_directory());
  testing_support::make_patch(image_, patched, patches_directory() / name);
  const std::vector<std::string> patch_env{"CONSOLE_SETUP_PATCH=" + name,
                                           "CONSOLE_SETUP_SOURCE=" + testing_support::sha256_of(image_),
                                           "CONSOLE_SETUP_RESULT=" + testing_support::sha256_of(patched)};
  std::vector<std::string> changes = patch_env;
  changes.push_back(data_env());
  // No --patch is given, so the profile's first patch is applied, and disc.iso must equal the
  // patched image.
  Result r = console_run_child({"--install", image_.string()}, changes);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Verifying the disc image: 0%\n")) << r.out;
  EXPECT_NE(r.out.find("Applying Test translation: 100%\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(ready_line())) << r.out;
  EXPECT_EQ(read_file(data_ / "disc.iso"), read_file(patched));

  // --patch none installs the unpatched image; the patch cannot be applied in
  // place.
  r = console_run_child({"--install", image_.string(), "--patch", "none"}, changes);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(data_ / "disc.iso"), read_file(image_));
  r = console_run_child({"--install", image_.string(), "--patch", "fix", "--in-place"}, changes);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Setup failed: A disc patch cannot be applied in place. Copy the disc image instead.\n");
  // The refused run left the installation of the run before it untouched.
  EXPECT_EQ(read_file(data_ / "disc.iso"), read_file(image_));
  // The checks above are all EXPECT, so a failed one still lets the test get here and take its
  // file out of the shared folder.
  fs::remove(patches_directory() / name);
}

}  // namespace
}  // namespace velmora
