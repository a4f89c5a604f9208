// One run of the built program per data folder and per memory stick: a
// second run (started twice, a second game folder whose ms0 is the same
// stick, or the same game folder with another data folder) says which run
// holds it and ends with 1, before it has written a byte there (the first
// run's log stays where it is); a console setup beside a run says so too;
// the ad hoc server mode is not held back. Nothing planted at the lock file's
// name stops or fools a run, a read-only data folder still plays, and the
// start removes its own leftovers and nothing else.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/folders.h"
#include "capped_wait.h"
#include "install_fixture.h"
#include "other_program.h"
#include "required_tools.h"
#include "test_environment.h"
#include "test_support.h"
#include "window_grab.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;

const fs::path kLockedProgram = fs::path(FARROW_TEST_BINARY_DIR) / "FarrowNative";

fs::path locked_guest(const std::string& name) { return fs::path(FARROW_GUEST_DIR) / (name + ".elf"); }

// The built program as a child, its streams in files of the folder.
struct LockedRun {
  LockedRun(const fs::path& folder, const std::string& name, const std::vector<std::string>& args,
            const std::vector<std::string>& changes, const fs::path& program = kLockedProgram)
      : out_file(folder / (name + ".out")), err_file(folder / (name + ".err")) {
    pid = testing_support::start_child(program, args, testing_support::child_environment(changes), out_file, err_file);
  }
  ~LockedRun() {
    if (pid > 0 && !ended) {
      ::kill(pid, SIGKILL);
      (void)testing_support::wait_child_status(pid);
    }
  }
  LockedRun(const LockedRun&) = delete;
  LockedRun& operator=(const LockedRun&) = delete;

  std::string out() const { return read_file(out_file); }
  std::string err() const { return read_file(err_file); }

  // True once the text shows in its streams; false when it ends or the cap
  // passes first.
  bool shows(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + testing_support::kChildCap;
    while (std::chrono::steady_clock::now() < end) {
      if ((out() + err()).find(text) != std::string::npos) return true;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return (out() + err()).find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Its exit code (minus the signal that ended it) once it ends, sent the
  // signal first when one is given; -1000 when it outlives the cap.
  int finish(int signal_number = 0) {
    if (ended) return code;
    if (signal_number != 0) ::kill(pid, signal_number);
    const std::optional<int> status = testing_support::wait_child_status(pid);
    ended = true;
    if (!status) return -1000;
    code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
    return code;
  }

  fs::path out_file;
  fs::path err_file;
  pid_t pid = -1;
  bool ended = false;
  int code = -1000;
};

// A game folder with the guest program as its executable; with stick, its
// ms0 is a link to that folder.
fs::path make_locked_game(const fs::path& folder, const std::string& guest, const fs::path& stick = {}) {
  fs::create_directories(folder);
  fs::copy_file(locked_guest(guest), folder / "EBOOT.ELF", fs::copy_options::overwrite_existing);
  if (!stick.empty()) {
    fs::create_directories(stick);
    fs::create_directory_symlink(stick, folder / "ms0");
  }
  return folder;
}

::testing::AssertionResult holds_text(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << part << "\" not found in:\n" << text;
}

constexpr const char* kSpinning = "[guest] endless: spinning\n";
constexpr const char* kEnded = "Runtime stopped: guest called sceKernelExitGame\n";

TEST(RunLock, ASecondRunIsToldWhichRunHoldsItsDataFolderOrMemoryStickAndEndsWithOne) {
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("endless"));
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("hello"));
  struct Case {
    const char* name;
    bool same_data;      // the second run's data folder is the first's
    bool shared_stick;   // the two game folders' ms0 are links to one folder
    bool same_game;      // the second run plays the first's game folder
    const char* what;    // what the second run is told is in use
  };
  const Case cases[] = {
      {"the program started twice", true, false, false, "data folder"},
      {"two game folders sharing one memory stick", false, true, false, "memory stick"},
      {"one game folder with two data folders", false, false, true, "memory stick"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    const fs::path stick = c.shared_stick ? folder.path / "stick" : fs::path();
    const fs::path first_game = make_locked_game(folder.path / "first", "endless", stick);
    const fs::path second_game = c.same_game ? first_game : make_locked_game(folder.path / "second", "hello", stick);
    const fs::path first_data = folder.path / "data-1";
    const fs::path second_data = c.same_data ? first_data : folder.path / "data-2";
    fs::create_directories(first_data);
    fs::create_directories(second_data);
    LockedRun first(folder.path, "first", {first_game.string()},
                    {"FARROW_DATA_DIR=" + first_data.string(), "FARROW_NO_LOG_FILE"});
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(first.shows(kSpinning)) << first.out() << first.err();
    const std::string first_log = read_file(first_data / "FarrowNative.log");
    ASSERT_TRUE(holds_text(first_log, kSpinning));

    LockedRun second(folder.path, "second", {second_game.string()},
                     {"FARROW_DATA_DIR=" + second_data.string(), "FARROW_NO_LOG_FILE"});
    ASSERT_GT(second.pid, 0);
    EXPECT_EQ(second.finish(), 1) << second.out() << second.err();
    const fs::path place = std::string(c.what) == "data folder" ? second_data : second_game / "ms0";
    const std::string told = "FarrowNative error: Another run of FarrowNative (process " + std::to_string(first.pid) +
                             ", started 20";
    EXPECT_TRUE(holds_text(second.err(), told));
    EXPECT_TRUE(holds_text(second.err(), std::string(") is using the ") + c.what + " \"" + place.string() +
                                             "\". Only one run can use a " + c.what +
                                             " at a time: end that run, then start FarrowNative again.\n"));
    EXPECT_FALSE(holds_text(second.out() + second.err(), "Runtime stopped"));
    // The first run's log is neither moved aside nor cut.
    EXPECT_FALSE(fs::exists(first_data / "FarrowNative-previous.log"));
    EXPECT_TRUE(read_file(first_data / "FarrowNative.log").starts_with(first_log));

    EXPECT_EQ(first.finish(SIGTERM), 4) << first.out() << first.err();
    // Once the first run has ended, the second plays (the endless game for a
    // bounded number of steps).
    LockedRun again(folder.path, "again", {second_game.string()},
                    {"FARROW_DATA_DIR=" + second_data.string(), "FARROW_NO_LOG_FILE", "TANDRIL_MAX_DISPATCHES=200000"});
    const int code = again.finish();
    EXPECT_TRUE(code == 4 || code == 0) << code << again.out() << again.err();
    EXPECT_FALSE(holds_text(again.err(), "Another run"));
    if (!c.same_game) {
      EXPECT_TRUE(holds_text(again.out(), kEnded));
    }
  }
}

// With a display, the second run says it in a message box too, and ends
// with 1 once the box is closed. A terminate signal while the box shows ends
// it the same way, and it says on the console which run holds the folder,
// and nothing of a setup: none ran.
TEST(RunLock, WithADisplayASecondRunSaysItInABox) {
  FARROW_REQUIRE_WINDOW();
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("endless"));
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("hello"));
  const std::vector<std::string> window = testing_support::window_child_environment();
  std::string display;
  for (const std::string& entry : window) {
    if (entry.starts_with("DISPLAY=")) display = entry.substr(8);
  }
  TempDir folder;
  const fs::path data = folder.path / "data";
  fs::create_directories(data);
  LockedRun first(folder.path, "first", {make_locked_game(folder.path / "first", "endless").string()},
                  {"FARROW_DATA_DIR=" + data.string()});
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(first.shows(kSpinning)) << first.out() << first.err();
  std::vector<std::string> changes = window;
  changes.push_back("FARROW_DATA_DIR=" + data.string());
  const fs::path second_game = make_locked_game(folder.path / "second", "hello");
  for (const bool signalled : {false, true}) {
    SCOPED_TRACE(signalled ? "a terminate signal while the box shows" : "the box closed");
    LockedRun second(folder.path, signalled ? "signalled" : "second", {second_game.string()}, changes);
    ASSERT_GT(second.pid, 0);
    const std::string title = "Farrow is already running";
    const bool ended = testing_support::holds_within_cap([&] {
      return gpu::window_viewable(display, title) &&
             (signalled ? ::kill(second.pid, SIGTERM) == 0 : gpu::request_window_close(display, title));
    });
    EXPECT_TRUE(ended) << "no box titled \"" << title << "\" came up\n" << second.out() << second.err();
    EXPECT_EQ(second.finish(), 1) << second.out() << second.err();
    EXPECT_TRUE(holds_text(second.err(), "FarrowNative error: Another run of FarrowNative (process " +
                                             std::to_string(first.pid) + ", started 20"));
    EXPECT_FALSE(holds_text(second.err(), "Setup")) << second.err();
  }
  EXPECT_EQ(first.finish(SIGTERM), 4) << first.out() << first.err();
}

// A second run started while the first is in its setup pages: with a
// display it says which run holds the data folder in a box, and without one
// on the console alone, with no word about a box it could not show; it ends
// with 1 either way.
TEST(RunLock, ASecondRunBesideASetupSaysWhichRunHoldsTheDataFolder) {
  FARROW_REQUIRE_WINDOW();
  const std::vector<std::string> window = testing_support::window_child_environment();
  std::string display;
  std::vector<std::string> no_display;
  for (const std::string& entry : window) {
    if (entry.starts_with("DISPLAY=")) {
      display = entry.substr(8);
      no_display.push_back("DISPLAY");
    } else {
      no_display.push_back(entry);
    }
  }
  TempDir folder;
  const fs::path data = folder.path / "data";
  fs::create_directories(data);
  std::vector<std::string> first_changes = window;
  first_changes.push_back("FARROW_DATA_DIR=" + data.string());
  LockedRun first(folder.path, "first", {}, first_changes);
  ASSERT_GT(first.pid, 0);
  const auto shown = std::chrono::steady_clock::now() + testing_support::kChildCap;
  while (!gpu::window_viewable(display, "FarrowNative") && std::chrono::steady_clock::now() < shown) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(gpu::window_viewable(display, "FarrowNative")) << "the setup pages never came up\n" << first.err();
  const std::string told = "FarrowNative error: Another run of FarrowNative (process " + std::to_string(first.pid) +
                           ", started 20";
  const std::string then = ") is using the data folder \"" + data.string() +
                           "\". Only one run can use a data folder at a time: end that run, then start FarrowNative "
                           "again.\n";
  {
    SCOPED_TRACE("without a display");
    no_display.push_back("FARROW_DATA_DIR=" + data.string());
    LockedRun second(folder.path, "console", {}, no_display);
    ASSERT_GT(second.pid, 0);
    EXPECT_EQ(second.finish(), 1) << second.out() << second.err();
    EXPECT_TRUE(second.err().starts_with(told)) << second.err();
    EXPECT_TRUE(holds_text(second.err(), then));
    EXPECT_FALSE(holds_text(second.err(), "cannot show a dialog"));
  }
  {
    SCOPED_TRACE("with a display");
    std::vector<std::string> changes = window;
    changes.push_back("FARROW_DATA_DIR=" + data.string());
    LockedRun second(folder.path, "window", {}, changes);
    ASSERT_GT(second.pid, 0);
    const std::string title = "Farrow is already running";
    const auto end = std::chrono::steady_clock::now() + testing_support::kChildCap;
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < end) {
      closed = gpu::window_viewable(display, title) && gpu::request_window_close(display, title);
      if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(closed) << "no box titled \"" << title << "\" came up\n" << second.out() << second.err();
    EXPECT_EQ(second.finish(), 1) << second.out() << second.err();
    EXPECT_TRUE(holds_text(second.err(), told));
    EXPECT_TRUE(holds_text(second.err(), then));
  }
  // The setup itself goes on: the terminate signal ends its pages.
  EXPECT_EQ(first.finish(SIGTERM), 1) << first.out() << first.err();
  EXPECT_FALSE(fs::exists(data / "EBOOT.ELF"));
}

// A note in the memory stick's save-data folder that no finish of a save's
// import or delete will carry out is named at the start, with what to do,
// and left where it is; the game plays.
TEST(RunLock, TheStartNamesARefusedSaveNoteAndPlays) {
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("hello"));
  TempDir folder;
  const fs::path game = make_locked_game(folder.path / "game", "hello");
  const fs::path data = folder.path / "data";
  fs::create_directories(data);
  const fs::path note = game / "ms0" / "PSP" / "SAVEDATA" / ".replace-import-TQWZ73461";
  fs::create_directories(note.parent_path());
  testing_support::write_file(note, "replace 1\nstate done\nitem\t1\t0\tTQWZ73461\t\t../../../outside\n");
  LockedRun run(folder.path, "run", {game.string()}, {"FARROW_DATA_DIR=" + data.string()});
  ASSERT_GT(run.pid, 0);
  const int code = run.finish();
  EXPECT_TRUE(code == 0 || code == 4) << code << run.out() << run.err();
  EXPECT_TRUE(holds_text(run.err(), "warning: The file \"ms0/PSP/SAVEDATA/.replace-import-TQWZ73461\" in the game "
                                    "folder \"" + game.string() +
                                    "\" asks to move files that no replace of its kind moves; nothing it asks was "
                                    "done. The saves stay as they are. Move \"ms0/PSP/SAVEDATA/.replace-import-"
                                    "TQWZ73461\" out of the game folder, then try again.\n"));
  EXPECT_TRUE(holds_text(run.out(), kEnded));
  EXPECT_EQ(read_file(note), "replace 1\nstate done\nitem\t1\t0\tTQWZ73461\t\t../../../outside\n");
}

// Beside a run: a console setup of the same data folder says which run holds
// it and touches nothing; the ad hoc server mode needs no data folder and is
// not held back (a port it refuses shows it got past the start).
TEST(RunLock, AConsoleSetupBesideARunIsToldAndTheAdhocServerModeIsNotHeldBack) {
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("endless"));
  FARROW_REQUIRE_GUEST_PROGRAM(testing_support::hello_elf());
  FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
  TempDir folder;
  const fs::path game = make_locked_game(folder.path / "game", "endless");
  const fs::path data = folder.path / "data";
  fs::create_directories(data);
  testing_support::write_file(data / "settings.ini", "disc_image=disc.iso\n");
  const fs::path image = folder.path / "game.iso";
  testing_support::make_game_image(image);
  LockedRun run(folder.path, "run", {game.string()}, {"FARROW_DATA_DIR=" + data.string()});
  ASSERT_GT(run.pid, 0);
  ASSERT_TRUE(run.shows(kSpinning)) << run.out() << run.err();

  LockedRun setup(folder.path, "setup", {"--install", image.string()}, {"FARROW_DATA_DIR=" + data.string()});
  EXPECT_EQ(setup.finish(), 1) << setup.out() << setup.err();
  // (after the release warning of a build without the game's digests)
  EXPECT_TRUE(holds_text(setup.err(), "\nSetup failed: Another run of FarrowNative (process " +
                                          std::to_string(run.pid) + ", started 20"));
  EXPECT_TRUE(setup.err().ends_with(") is using the data folder \"" + data.string() +
                                    "\". Only one run can use a data folder at a time: end that run, then set up "
                                    "again.\n"))
      << setup.err();
  EXPECT_EQ(testing_support::file_names(data), (std::vector<std::string>{"settings.ini"}));
  EXPECT_EQ(read_file(data / "settings.ini"), "disc_image=disc.iso\n");

  LockedRun server(folder.path, "server", {"--adhoc-server", "80"}, {"FARROW_DATA_DIR=" + data.string()});
  EXPECT_EQ(server.finish(), 2) << server.out() << server.err();
  EXPECT_EQ(server.err(), "FarrowNative: --adhoc-server takes a port from 1024 to 65534\n");

  EXPECT_EQ(run.finish(SIGTERM), 4) << run.out() << run.err();
  LockedRun after(folder.path, "after", {"--install", image.string()}, {"FARROW_DATA_DIR=" + data.string()});
  EXPECT_EQ(after.finish(), 0) << after.out() << after.err();
  EXPECT_TRUE(holds_text(after.out(), "Game data is ready in " + data.string()));
}

// What may stand at the lock file's name: a lock file of a run that is gone,
// a link (to a file of the player's, or to nothing), or something that is no
// lock file.
TEST(RunLock, NothingAtTheLockFilesNameStopsOrFoolsARun) {
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("hello"));
  struct Case {
    const char* name;
    int plant;  // 0 a stale lock file, 1 a link to a file, 2 a link to nothing, 3 a folder
  };
  for (const Case c : {Case{"a lock file left by a run that is gone", 0}, Case{"a link to the player's file", 1},
                       Case{"a link to nothing", 2}, Case{"a folder", 3}}) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    const fs::path game = make_locked_game(folder.path / "game", "hello");
    const fs::path data = folder.path / "data";
    fs::create_directories(data);
    const fs::path victim = folder.path / "victim.txt";
    testing_support::write_file(victim, "the player's");
    const fs::path at = data / "FarrowNative.lock";
    if (c.plant == 0) testing_support::write_file(at, "pid 1\nstarted 2020-01-01 00:00:00\nhost nowhere\n");
    if (c.plant == 1) fs::create_symlink(victim, at);
    if (c.plant == 2) fs::create_symlink(folder.path / "nothing", at);
    if (c.plant == 3) fs::create_directories(at / "inside");
    LockedRun run(folder.path, "run", {game.string()}, {"FARROW_DATA_DIR=" + data.string(), "FARROW_NO_LOG_FILE"});
    const int code = run.finish();
    EXPECT_EQ(read_file(victim), "the player's");
    EXPECT_FALSE(fs::exists(folder.path / "nothing"));
    if (c.plant == 3) {
      EXPECT_EQ(code, 1) << run.out() << run.err();
      EXPECT_TRUE(holds_text(run.err(), "FarrowNative error: \"" + at.string() +
                                            "\" is in the way of FarrowNative's lock of the data folder \"" +
                                            data.string() +
                                            "\": it is not the lock file FarrowNative makes there. Move it away, then "
                                            "start FarrowNative again.\n"));
      EXPECT_TRUE(fs::is_directory(at / "inside"));
      continue;
    }
    EXPECT_EQ(code, 4) << run.out() << run.err();
    EXPECT_TRUE(holds_text(run.out(), kEnded));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
  }
}

// A data folder and a game folder mounted read-only (in a mount namespace of
// the test's own; the tests run as root) still play: no lock can be had
// there, and none is waited for.
TEST(RunLock, AReadOnlyDataFolderAndGameFolderStillPlay) {
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("hello"));
  if (std::system("unshare -m true >/dev/null 2>&1") != 0 && std::system("unshare -rm true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no mount namespace here (unshare -m failed)";
  }
  TempDir folder;
  const fs::path game = make_locked_game(folder.path / "game", "hello");
  fs::create_directories(game / "ms0" / "PSP" / "SAVEDATA");
  const fs::path data = folder.path / "data";
  fs::create_directories(data);
  const std::string script = "mount --bind '" + data.string() + "' '" + data.string() + "' && mount -o remount,bind,ro '" +
                             data.string() + "' && mount --bind '" + game.string() + "' '" + game.string() +
                             "' && mount -o remount,bind,ro '" + game.string() + "' && exec '" + kLockedProgram.string() +
                             "' '" + game.string() + "'";
  const char* unshare_words = std::system("unshare -m true >/dev/null 2>&1") == 0 ? "-m" : "-rm";
  LockedRun run(folder.path, "run", {unshare_words, "sh", "-c", script},
                {"FARROW_DATA_DIR=" + data.string()}, "/usr/bin/unshare");
  EXPECT_EQ(run.finish(), 4) << run.out() << run.err();
  EXPECT_TRUE(holds_text(run.out(), kEnded));
  EXPECT_TRUE(fs::is_empty(data));
  EXPECT_FALSE(fs::exists(game / "ms0" / "FarrowNative.lock"));
}

// A process beside the run that holds the flocks of the given files and
// folders (a writer at its partial files, another run in a folder) until it
// is let go, or the cap of a helper process passes.
struct FlockHolder {
  explicit FlockHolder(const std::vector<fs::path>& paths) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(go) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid = ::fork();
    if (pid == 0) {
      // Its descriptors stay open, and the locks held, until it ends.
      char answer = 'h';
      for (const fs::path& path : paths) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) answer = 'n';
      }
      if (::write(ready[1], &answer, 1) != 1) ::_exit(2);
      ::_exit(testing_support::read_byte(go[0]) ? 0 : 3);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go[0] = -1;
    if (pid > 0) held = testing_support::read_byte(ready[0]) == 'h';
    ::close(ready[0]);
  }
  ~FlockHolder() { let_go(); }
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;

  // Ends it; false when it does not end within the cap.
  bool let_go() {
    if (go[1] < 0) return true;
    (void)!::write(go[1], "e", 1);
    ::close(go[1]);
    go[1] = -1;
    return pid <= 0 || testing_support::wait_child_status(pid).has_value();
  }

  int go[2] = {-1, -1};
  pid_t pid = -1;
  bool held = false;  // every lock was taken
};

// With its locks held, the start removes what the program's own writers leave
// when a run ends part-way, by their names, and nothing else; a setup's
// partial files, and the empty folders of a backup or pack import, stay while
// a note of a replace not finished yet stands beside them.
TEST(RunLock, TheStartRemovesItsOwnLeftoversAndNothingElse) {
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("hello"));
  for (const bool noted : {false, true}) {
    SCOPED_TRACE(noted ? "an unfinished setup's note stands" : "no note");
    TempDir folder;
    const fs::path game = make_locked_game(folder.path / "game", "hello");
    const fs::path data = folder.path / "data";
    const fs::path saves = game / "ms0" / "PSP" / "SAVEDATA";
    const std::vector<fs::path> own = {
        data / "pipeline_cache.bin.partial",
        data / "pipeline_keys.bin.partial",
        data / "screenshots" / "screenshot-2026-12-17_10-00-00.png.part",
        // A fresh lock file in place of one that is also another folder's,
        // from a run killed before it was renamed into place.
        data / "FarrowNative.lock.part",
        game / "ms0" / "FarrowNative.lock.part",
    };
    const std::vector<fs::path> setup_parts = {data / "EBOOT.ELF.part", data / "settings.ini.part",
                                               data / "disc.iso.part"};
    const std::vector<fs::path> empty_folders = {data / "textures" / ".backup" / "2026-12-17_10-00-00",
                                                 saves / ".backup" / "2026-12-17_10-00-01"};
    const std::vector<fs::path> others = {
        data / "screenshots" / "mine.png.part",
        data / "screenshots" / "screenshot-1.png",
        data / "notes.part",
        data / "textures" / ".backup" / "kept" / "pack" / "x.png",
        saves / ".backup" / "kept" / "TQWZ73461" / "PARAM.SFO",
        saves / "TQWZ73461" / "DATA.BIN.part",
    };
    for (const auto* list : {&own, &setup_parts, &others}) {
      for (const fs::path& path : *list) {
        fs::create_directories(path.parent_path());
        testing_support::write_file(path, "left");
      }
    }
    for (const fs::path& path : empty_folders) fs::create_directories(path);
    if (noted) {
      // Notes of replaces not finished yet: what they set aside may need the
      // empty folders.
      testing_support::write_file(data / ".replace-installation", "replace 1\n");
      testing_support::write_file(data / "textures" / ".replace-pack-p", "replace 1\n");
      testing_support::write_file(saves / ".replace-import-TQWZ73461", "replace 1\n");
    }
    LockedRun run(folder.path, "run", {game.string()}, {"FARROW_DATA_DIR=" + data.string(), "FARROW_NO_LOG_FILE"});
    EXPECT_EQ(run.finish(), 4) << run.out() << run.err();
    for (const fs::path& path : own) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    for (const fs::path& path : empty_folders) EXPECT_EQ(fs::exists(fs::symlink_status(path)), noted) << path;
    for (const fs::path& path : setup_parts) EXPECT_EQ(fs::exists(fs::symlink_status(path)), noted) << path;
    for (const fs::path& path : others) EXPECT_EQ(read_file(path), "left") << path;
  }
}

// A leftover's name that a writer is writing right now (it holds the file's
// lock, as the program's own writers do while they write a partial file) is
// no leftover: the start leaves it, and says nothing of it. Once the writer
// lets go, the next start removes it.
TEST(RunLock, TheStartLeavesAPartialFileAWriterIsWritingRightNow) {
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("hello"));
  TempDir folder;
  const fs::path game = make_locked_game(folder.path / "game", "hello");
  const fs::path data = folder.path / "data";
  const std::vector<fs::path> written = {
      data / "pipeline_cache.bin.partial",     data / "screenshots" / "screenshot-2026-12-17_10-00-00.png.part",
      data / "FarrowNative.lock.part",         data / "EBOOT.ELF.part",
      game / "ms0" / "FarrowNative.lock.part",
  };
  for (const fs::path& path : written) {
    fs::create_directories(path.parent_path());
    testing_support::write_file(path, "being written");
  }
  {
    FlockHolder writer(written);
    EXPECT_TRUE(writer.held) << "the writer never took the files' locks";
    LockedRun run(folder.path, "beside", {game.string()}, {"FARROW_DATA_DIR=" + data.string(), "FARROW_NO_LOG_FILE"});
    EXPECT_EQ(run.finish(), 4) << run.out() << run.err();
    for (const fs::path& path : written) EXPECT_EQ(read_file(path), "being written") << path;
    EXPECT_EQ(run.err().find("left by an earlier run"), std::string::npos) << run.err();
    EXPECT_TRUE(writer.let_go()) << "the writer did not end within the cap";
  }
  LockedRun after(folder.path, "after", {game.string()}, {"FARROW_DATA_DIR=" + data.string(), "FARROW_NO_LOG_FILE"});
  EXPECT_EQ(after.finish(), 4) << after.out() << after.err();
  for (const fs::path& path : written) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
}

// An installation that plays its disc image where it is, and that image is
// named like a setup's partial file in the data folder: the start removes
// the other partial files and never the image.
TEST(RunLock, TheStartNeverRemovesTheImageAnInstallationPlaysWhereItIs) {
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("hello"));
  // The settings name the image by its own path, through a link elsewhere,
  // or by another spelling of its path.
  for (const char* named : {"its path", "a link to it", "another spelling"}) {
    SCOPED_TRACE(named);
    TempDir folder;
    const fs::path game = make_locked_game(folder.path / "game", "hello");
    const fs::path data = folder.path / "data";
    fs::create_directories(data);
    testing_support::write_file(data / "EBOOT.ELF", "executable");
    testing_support::write_file(data / "disc.iso.part", "the player's image");
    fs::path image = data / "disc.iso.part";
    if (std::string_view(named) == "a link to it") {
      image = folder.path / "image.iso";
      fs::create_symlink(data / "disc.iso.part", image);
    } else if (std::string_view(named) == "another spelling") {
      image = data / ".." / "data" / "." / "disc.iso.part";
    }
    testing_support::write_file(data / "settings.ini", "disc_image=" + image.string() + "\n");
    testing_support::write_file(data / "EBOOT.ELF.part", "left");
    LockedRun run(folder.path, "run", {game.string()}, {"FARROW_DATA_DIR=" + data.string(), "FARROW_NO_LOG_FILE"});
    EXPECT_EQ(run.finish(), 4) << run.out() << run.err();
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "EBOOT.ELF.part")));
    EXPECT_EQ(read_file(data / "disc.iso.part"), "the player's image");
  }
}

// The start says what it removed on the console by a name a terminal shows
// as it is: a leftover's name with escape sequences in it (a title, a
// clear-screen) is shown with '?' in place of each control character.
TEST(RunLock, TheStartNamesTheLeftoversItRemovesWithoutTheirControlCharacters) {
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("hello"));
  TempDir folder;
  const fs::path game = make_locked_game(folder.path / "game", "hello");
  const fs::path data = folder.path / "data";
  const fs::path screenshot = data / "screenshots" / "screenshot-\x1b]0;taken\x07.png.part";
  const fs::path empty = data / "textures" / ".backup" / "\x1b[2J\x1b[31m";
  fs::create_directories(screenshot.parent_path());
  testing_support::write_file(screenshot, "left");
  fs::create_directories(empty);
  LockedRun run(folder.path, "run", {game.string()}, {"FARROW_DATA_DIR=" + data.string(), "FARROW_NO_LOG_FILE"});
  EXPECT_EQ(run.finish(), 4) << run.out() << run.err();
  EXPECT_FALSE(fs::exists(fs::symlink_status(screenshot)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(empty)));
  const std::string err = run.err();
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_EQ(err.find('\x07'), std::string::npos) << err;
  EXPECT_TRUE(
      holds_text(err, "note: removed " + path_to_utf8(data / "screenshots") + "/screenshot-?]0;taken?.png.part"));
  EXPECT_TRUE(
      holds_text(err, "note: removed the empty folder " + path_to_utf8(data / "textures" / ".backup") + "/?[2J?[31m"));
}

// A ".backup" that is a link (to a folder of the player's elsewhere) is no
// backup folder of the program's: the start removes no empty folder through
// it, in the textures folder or the memory stick's save-data folder.
TEST(RunLock, TheStartRemovesNoEmptyFolderThroughALinkAtABackupFoldersName) {
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("hello"));
  TempDir folder;
  const fs::path game = make_locked_game(folder.path / "game", "hello");
  const fs::path data = folder.path / "data";
  const fs::path saves = game / "ms0" / "PSP" / "SAVEDATA";
  const fs::path outside = folder.path / "outside";
  for (const char* kept : {"empty", "2026-12-17_10-00-00"}) fs::create_directories(outside / kept);
  for (const fs::path& parent : {data / "textures", saves}) {
    fs::create_directories(parent);
    fs::create_directory_symlink(outside, parent / ".backup");
  }
  LockedRun run(folder.path, "run", {game.string()}, {"FARROW_DATA_DIR=" + data.string(), "FARROW_NO_LOG_FILE"});
  EXPECT_EQ(run.finish(), 4) << run.out() << run.err();
  for (const char* kept : {"empty", "2026-12-17_10-00-00"}) EXPECT_TRUE(fs::is_directory(outside / kept)) << kept;
  for (const fs::path& parent : {data / "textures", saves}) EXPECT_TRUE(fs::is_symlink(parent / ".backup"));
}

// Two game folders whose memory sticks share one save-data folder (a link at
// PSP/SAVEDATA) run side by side, taking turns in it through its own lock.
// While the other run works there (an import makes its empty
// .backup/<stamp> folder just before it moves the save into it), the start
// leaves that folder's empty backup folders alone; once it is done, they go.
TEST(RunLock, TheStartLeavesTheEmptyBackupFoldersOfASaveDataFolderAnotherRunWorksIn) {
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("hello"));
  TempDir folder;
  const fs::path game = make_locked_game(folder.path / "game", "hello");
  const fs::path shared = folder.path / "shared" / "SAVEDATA";
  const fs::path empty = shared / ".backup" / "2026-12-17_10-00-00";
  fs::create_directories(empty);
  fs::create_directories(game / "ms0" / "PSP");
  fs::create_directory_symlink(shared, game / "ms0" / "PSP" / "SAVEDATA");
  {
    FlockHolder other(std::vector<fs::path>{shared});
    EXPECT_TRUE(other.held) << "the other run never took the save-data folder's lock";
    LockedRun run(folder.path, "beside", {game.string()},
                  {"FARROW_DATA_DIR=" + (folder.path / "data").string(), "FARROW_NO_LOG_FILE"});
    EXPECT_EQ(run.finish(), 4) << run.out() << run.err();
    EXPECT_TRUE(fs::is_directory(empty)) << "removed while another run worked in the save-data folder";
    EXPECT_TRUE(other.let_go()) << "the other run did not end within the cap";
  }
  LockedRun after(folder.path, "after", {game.string()},
                  {"FARROW_DATA_DIR=" + (folder.path / "data").string(), "FARROW_NO_LOG_FILE"});
  EXPECT_EQ(after.finish(), 4) << after.out() << after.err();
  EXPECT_FALSE(fs::exists(fs::symlink_status(empty)));
}

// ---- Where the lock file cannot be had, and who holds a folder ----

constexpr const char* kNobody = "65534";

// The words that run the program (or setpriv, for another user) as the
// unprivileged user nobody: setpriv and its options before the program.
std::vector<std::string> as_nobody(const std::vector<std::string>& words) {
  std::vector<std::string> all{std::string("--reuid=") + kNobody, std::string("--regid=") + kNobody,
                               "--clear-groups", kLockedProgram.string()};
  all.insert(all.end(), words.begin(), words.end());
  return all;
}

const fs::path kSetpriv = "/usr/bin/setpriv";

void give_to_nobody(const fs::path& path) {
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
  }
}

// Runs body in a child process with a mount namespace of its own (mounts it
// makes are seen by the programs it starts, and by nobody else); its exit
// code, 10 to 19 when no such namespace can be had here.
int in_own_mount_namespace(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(10);
    if (std::system("mount --make-rprivate / 2>/dev/null") != 0) ::_exit(11);
    ::_exit(body());
  }
  const std::optional<int> status = testing_support::wait_child_status(child, std::chrono::seconds(240));
  EXPECT_TRUE(status) << "the child in its own mount namespace did not end within the cap";
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Where the lock file cannot be had, the data folder's own lock keeps a
// second run and a setup out, each told which run holds the folder, and the
// data folder stays as it was: the lock file another user's, readable by
// that user alone (a run under sudo with a strict umask, a data folder shared
// between accounts), the runs here by the unprivileged user nobody; or no
// inode left on the disk for it (a small memory file system, in a mount
// namespace of the test's own).
TEST(RunLock, ASecondRunAndASetupAreToldWhereTheLockFileCannotBeHad) {
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("endless"));
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("hello"));
  FARROW_REQUIRE_GUEST_PROGRAM(testing_support::hello_elf());
  FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
  FARROW_REQUIRE_TOOL("setpriv", "util-linux");
  for (const bool no_inodes : {false, true}) {
    SCOPED_TRACE(no_inodes ? "no inode left for the lock file" : "the lock file another user's");
    TempDir folder;
    const fs::path image = folder.path / "game.iso";
    testing_support::make_game_image(image);
    const fs::path first_game = make_locked_game(folder.path / "first", "endless");
    const fs::path second_game = make_locked_game(folder.path / "second", "hello");
    const fs::path disk = folder.path / "disk";
    const fs::path data = (no_inodes ? disk : folder.path) / "data";
    fs::create_directories(data);
    const fs::path program = no_inodes ? kLockedProgram : kSetpriv;
    const auto words = [&](const std::vector<std::string>& args) { return no_inodes ? args : as_nobody(args); };
    if (!no_inodes) {
      for (const fs::path& path : {first_game, second_game, data}) give_to_nobody(path);
      testing_support::write_file(data / "FarrowNative.lock", "");
      ASSERT_EQ(::chmod((data / "FarrowNative.lock").c_str(), 0600), 0);
    }
    std::string first_pid;
    const int code = in_own_mount_namespace([&] {
      if (no_inodes) {
        // A disk of 16 inodes, every one used but by the data folder.
        fs::create_directories(disk);
        if (std::system(("mount -t tmpfs -o size=4m,nr_inodes=16 none '" + disk.string() + "' 2>/dev/null").c_str()) !=
            0) {
          return 12;
        }
        std::error_code error;
        fs::create_directories(data, error);
        testing_support::write_file(data / "settings.ini", "disc_image=disc.iso\n");
        for (int n = 0; n < 32; ++n) {
          const int fd = ::open((disk / ("filler-" + std::to_string(n))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          if (fd < 0) break;
          ::close(fd);
        }
        if (::open((data / "FarrowNative.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644) >= 0 || errno != ENOSPC) {
          return 13;
        }
      } else {
        testing_support::write_file(data / "settings.ini", "disc_image=disc.iso\n");
      }
      LockedRun first(folder.path, "first", words({first_game.string()}),
                      {"FARROW_DATA_DIR=" + data.string()}, program);
      testing_support::write_file(folder.path / "first.pid", std::to_string(first.pid));
      if (first.pid <= 0 || !first.shows(kSpinning)) return 2;
      LockedRun second(folder.path, "second", words({second_game.string()}),
                       {"FARROW_DATA_DIR=" + data.string()}, program);
      LockedRun setup(folder.path, "setup", words({"--install", image.string()}),
                      {"FARROW_DATA_DIR=" + data.string()}, program);
      const int second_code = second.finish();
      const int setup_code = setup.finish();
      testing_support::write_file(folder.path / "left", read_file(data / "settings.ini"));
      for (const std::string& name : testing_support::file_names(data)) {
        testing_support::write_file(folder.path / "left", read_file(folder.path / "left") + name + "\n");
      }
      const int first_code = first.finish(SIGTERM);
      const int wrong = (second_code == 1 ? 0 : 1) + (setup_code == 1 ? 0 : 2) + (first_code == 4 ? 0 : 4);
      return wrong == 0 ? 0 : 20 + wrong;
    });
    if (code >= 10 && code < 20) GTEST_SKIP() << "no small memory file system in a namespace here (step " << code << ")";
    first_pid = read_file(folder.path / "first.pid");
    EXPECT_EQ(code, 0) << "2: the first run never played; 20 + 1: the second run's exit, + 2: the setup's exit, "
                          "+ 4: the first run's exit\n"
                       << read_file(folder.path / "first.err") << read_file(folder.path / "second.err")
                       << read_file(folder.path / "setup.err");
    const std::string told = "Another run of FarrowNative (process " + first_pid;
    EXPECT_TRUE(holds_text(read_file(folder.path / "second.err"),
                           "FarrowNative error: " + told + ") is using the data folder \"" + data.string() +
                               "\". Only one run can use a data folder at a time: end that run, then start "
                               "FarrowNative again.\n"));
    EXPECT_TRUE(holds_text(read_file(folder.path / "setup.err"), "Setup failed: " + told));
    EXPECT_FALSE(holds_text(read_file(folder.path / "second.out"), "Runtime stopped"));
    EXPECT_EQ(read_file(folder.path / "left"), "disc_image=disc.iso\nsettings.ini\n");
  }
}

// Where no lock of the data folder can be had at all (its lock file another
// user's, and the folder not readable to lock it), the run plays and says so
// once, with the file and what to do.
TEST(RunLock, ARunWithoutAnyLockOfItsDataFolderSaysSoOnceAndPlays) {
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("hello"));
  FARROW_REQUIRE_TOOL("setpriv", "util-linux");
  TempDir folder;
  const fs::path game = make_locked_game(folder.path / "game", "hello");
  give_to_nobody(game);
  const fs::path data = folder.path / "data";
  fs::create_directories(data);
  testing_support::write_file(data / "FarrowNative.lock", "");
  ASSERT_EQ(::chmod((data / "FarrowNative.lock").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0733), 0);
  LockedRun run(folder.path, "run", as_nobody({game.string()}),
                {"FARROW_DATA_DIR=" + data.string(), "FARROW_NO_LOG_FILE"}, kSetpriv);
  EXPECT_EQ(run.finish(), 4) << run.out() << run.err();
  EXPECT_TRUE(holds_text(run.out(), kEnded));
  const std::string note =
      "note: FarrowNative cannot lock its data folder \"" + data.string() + "\": its lock file \"" +
      (data / "FarrowNative.lock").string() +
      "\" cannot be had (Permission denied), and the folder itself cannot be locked (Permission denied). A second "
      "run of FarrowNative could use it at the same time and spoil its files: start only one run at a time, and "
      "give the lock file to this user (or remove it) so that the next start can lock the folder.\n";
  const std::string err = run.err();
  EXPECT_TRUE(holds_text(err, note));
  EXPECT_EQ(err.find("cannot lock"), err.rfind("cannot lock")) << "said more than once:\n" << err;
  EXPECT_EQ(err.find("cannot be locked ("), err.rfind("cannot be locked (")) << "said more than once:\n" << err;
}

// Who holds the data folder, in true words: a run that is stopped is said to
// be, with how to go on; another program holding the folder's lock is named
// as what it is, not as a run of FarrowNative.
TEST(RunLock, ASecondRunIsToldTheHolderIsStoppedOrAnotherProgram) {
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("endless"));
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("hello"));
  TempDir folder;
  const fs::path data = folder.path / "data";
  fs::create_directories(data);
  const fs::path second_game = make_locked_game(folder.path / "second", "hello");
  {
    SCOPED_TRACE("a stopped run");
    LockedRun first(folder.path, "first", {make_locked_game(folder.path / "first", "endless").string()},
                    {"FARROW_DATA_DIR=" + data.string(), "FARROW_NO_LOG_FILE"});
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(first.shows(kSpinning)) << first.out() << first.err();
    ASSERT_EQ(::kill(first.pid, SIGSTOP), 0);
    ASSERT_TRUE(testing_support::holds_within_cap(
        [&] { return testing_support::process_state_letter(first.pid) == 'T'; }))
        << "the first run was not stopped within the cap";
    LockedRun second(folder.path, "second", {second_game.string()},
                     {"FARROW_DATA_DIR=" + data.string(), "FARROW_NO_LOG_FILE"});
    EXPECT_EQ(second.finish(), 1) << second.out() << second.err();
    const std::string pid = std::to_string(first.pid);
    EXPECT_TRUE(holds_text(second.err(), "FarrowNative error: Another run of FarrowNative (process " + pid +
                                             ", started 20"));
    EXPECT_TRUE(holds_text(second.err(), ") is stopped, and holds the data folder \"" + data.string() +
                                             "\". Only one run can use a data folder at a time: continue that run "
                                             "and end it (fg in its terminal, or kill -CONT " + pid +
                                             "), or end it where it stands (kill -KILL " + pid +
                                             "; what it has not saved is lost), then start FarrowNative again.\n"));
    ASSERT_EQ(::kill(first.pid, SIGCONT), 0);
    EXPECT_EQ(first.finish(SIGTERM), 4) << first.out() << first.err();
  }
  {
    SCOPED_TRACE("another program");
    const pid_t sleeper = testing_support::start_folder_lock_holder(data);
    ASSERT_GT(sleeper, 0);
    LockedRun second(folder.path, "beside", {second_game.string()},
                     {"FARROW_DATA_DIR=" + data.string(), "FARROW_NO_LOG_FILE"});
    EXPECT_EQ(second.finish(), 1) << second.out() << second.err();
    EXPECT_TRUE(holds_text(second.err(), "FarrowNative error: Another program, \"sleep\" (process " +
                                             std::to_string(sleeper) + "), holds the lock of the data folder \"" +
                                             data.string() +
                                             "\". FarrowNative takes that lock to keep two of its runs apart: end "
                                             "that program, then start FarrowNative again.\n"));
    EXPECT_FALSE(holds_text(second.err(), "Another run of FarrowNative")) << second.err();
    testing_support::end_folder_lock_holder(sleeper);
  }
  {
    SCOPED_TRACE("another program, left the lock by the process that took it");
    pid_t taker = -1;
    const pid_t sleeper = testing_support::start_left_lock_holder(data, taker);
    ASSERT_GT(sleeper, 0);
    LockedRun second(folder.path, "left", {second_game.string()},
                     {"FARROW_DATA_DIR=" + data.string(), "FARROW_NO_LOG_FILE"});
    EXPECT_EQ(second.finish(), 1) << second.out() << second.err();
    EXPECT_TRUE(holds_text(second.err(), "FarrowNative error: Another program holds the lock of the data folder \"" +
                                             data.string() + "\". The process that took it, " + std::to_string(taker) +
                                             ", has ended and left it to another process (one it started, for "
                                             "example). FarrowNative takes that lock to keep two of its runs apart: "
                                             "end that process, then start FarrowNative again.\n"));
    testing_support::end_left_lock_holder(sleeper);
  }
}

// Who holds the data folder where this system hides other users' processes
// from this one (/proc mounted with hidepid, in a mount namespace of the
// test's own): a run is named as its lock file names it, with its start;
// another program is not called a run of FarrowNative, since nothing here
// says which it is.
TEST(RunLock, AHolderThisSystemHidesIsNamedInTrueWords) {
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("endless"));
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("hello"));
  FARROW_REQUIRE_TOOL("setpriv", "util-linux");
  TempDir folder;
  const fs::path data = folder.path / "data";
  fs::create_directories(data);
  const fs::path first_game = make_locked_game(folder.path / "first", "endless");
  const fs::path second_game = make_locked_game(folder.path / "second", "hello");
  const std::vector<std::string> changes{"FARROW_DATA_DIR=" + data.string(), "FARROW_NO_LOG_FILE"};
  const int code = in_own_mount_namespace([&] {
    if (std::system("mount -t proc -o hidepid=2 proc /proc 2>/dev/null") != 0) return 12;
    LockedRun first(folder.path, "first", {first_game.string()}, changes);
    testing_support::write_file(folder.path / "first.pid", std::to_string(first.pid));
    if (first.pid <= 0 || !first.shows(kSpinning)) return 2;
    LockedRun second(folder.path, "second", as_nobody({second_game.string()}), changes, kSetpriv);
    const int second_code = second.finish();
    const int first_code = first.finish(SIGTERM);
    const pid_t sleeper = testing_support::start_folder_lock_holder(data);
    if (sleeper <= 0) return 3;
    testing_support::write_file(folder.path / "sleeper.pid", std::to_string(sleeper));
    LockedRun beside(folder.path, "beside", as_nobody({second_game.string()}), changes, kSetpriv);
    const int beside_code = beside.finish();
    testing_support::end_folder_lock_holder(sleeper);
    const int wrong = (second_code == 1 ? 0 : 1) + (beside_code == 1 ? 0 : 2) + (first_code == 4 ? 0 : 4);
    return wrong == 0 ? 0 : 20 + wrong;
  });
  if (code >= 10 && code < 20) GTEST_SKIP() << "no proc mount of its own in a namespace here (step " << code << ")";
  EXPECT_EQ(code, 0) << "2: the first run never played, 3: the other program never took the lock; 20 + 1: the "
                        "second run's exit, + 2: the exit of the run beside the other program, + 4: the first run's "
                        "exit\n"
                     << read_file(folder.path / "first.err") << read_file(folder.path / "second.err")
                     << read_file(folder.path / "beside.err");
  EXPECT_TRUE(
      holds_text(read_file(folder.path / "second.err"), "FarrowNative error: Another run of FarrowNative (process " +
                                                            read_file(folder.path / "first.pid") + ", started 20"));
  EXPECT_TRUE(holds_text(read_file(folder.path / "beside.err"),
                         "FarrowNative error: Another run of FarrowNative, or another program (process " +
                             read_file(folder.path / "sleeper.pid") + "), holds the lock of the data folder \"" +
                             data.string() +
                             "\". This system does not show that process to this user. Only one run can use a data "
                             "folder at a time: end that run or that program, then start FarrowNative again.\n"));
}

// Two runs each in a process namespace of its own (two sandboxed launches):
// the second names the first as a process of another sandbox or container,
// whose number there is not this system's; a run outside both names it by
// the number it has here.
TEST(RunLock, ARunInAnotherSandboxIsNamedAsSuch) {
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("endless"));
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("hello"));
  if (testing_support::run_shell("unshare -pf --kill-child --mount-proc true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no process namespace here (unshare -pf --mount-proc failed)";
  }
  TempDir folder;
  const fs::path data = folder.path / "data";
  fs::create_directories(data);
  const std::vector<std::string> sandbox{"-pf", "--kill-child", "--mount-proc", kLockedProgram.string()};
  auto in_sandbox = [&](const fs::path& game) {
    std::vector<std::string> words = sandbox;
    words.push_back(game.string());
    return words;
  };
  LockedRun first(folder.path, "first", in_sandbox(make_locked_game(folder.path / "first", "endless")),
                  {"FARROW_DATA_DIR=" + data.string(), "FARROW_NO_LOG_FILE"}, "/usr/bin/unshare");
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(first.shows(kSpinning)) << first.out() << first.err();
  const fs::path second_game = make_locked_game(folder.path / "second", "hello");
  LockedRun second(folder.path, "second", in_sandbox(second_game),
                   {"FARROW_DATA_DIR=" + data.string(), "FARROW_NO_LOG_FILE"}, "/usr/bin/unshare");
  EXPECT_EQ(second.finish(), 1) << second.out() << second.err();
  EXPECT_TRUE(holds_text(second.err(), "FarrowNative error: Another run of FarrowNative (process 1 of another "
                                       "sandbox or container, not this system's process 1, started 20"));
  // The program is the sandbox's first process, unshare's child here.
  const std::string children =
      read_file("/proc/" + std::to_string(first.pid) + "/task/" + std::to_string(first.pid) + "/children");
  const std::string here = children.substr(0, children.find(' '));
  ASSERT_FALSE(here.empty()) << "the sandboxed run has no process here";
  LockedRun outside(folder.path, "outside", {second_game.string()},
                    {"FARROW_DATA_DIR=" + data.string(), "FARROW_NO_LOG_FILE"});
  EXPECT_EQ(outside.finish(), 1) << outside.out() << outside.err();
  EXPECT_TRUE(holds_text(outside.err(), "FarrowNative error: Another run of FarrowNative (process " + here +
                                            ", started 20"));
  // unshare waits for its child, which ends at the signal as a run does.
  ASSERT_EQ(::kill(std::stoi(here), SIGTERM), 0);
  EXPECT_EQ(first.finish(), 4) << first.out() << first.err();
}

// A data folder whose lock file is a hard link of another folder's (copied
// with cp -al, or joined by a de-duplicating tool) is not in use while the
// other folder is: a run plays there, and the other folder's run still keeps
// its own folder.
TEST(RunLock, ALockFileThatIsAnotherFoldersHoldsNoRunBack) {
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("endless"));
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("hello"));
  TempDir folder;
  const fs::path data = folder.path / "data";
  const fs::path copied = folder.path / "copied";
  fs::create_directories(data);
  fs::create_directories(copied);
  LockedRun first(folder.path, "first", {make_locked_game(folder.path / "first", "endless").string()},
                  {"FARROW_DATA_DIR=" + data.string(), "FARROW_NO_LOG_FILE"});
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(first.shows(kSpinning)) << first.out() << first.err();
  fs::create_hard_link(data / "FarrowNative.lock", copied / "FarrowNative.lock");
  const fs::path game = make_locked_game(folder.path / "second", "hello");
  LockedRun second(folder.path, "second", {game.string()},
                   {"FARROW_DATA_DIR=" + copied.string(), "FARROW_NO_LOG_FILE"});
  EXPECT_EQ(second.finish(), 4) << second.out() << second.err();
  EXPECT_TRUE(holds_text(second.out(), kEnded));
  EXPECT_TRUE(holds_text(read_file(data / "FarrowNative.lock"), "pid " + std::to_string(first.pid) + "\n"));
  LockedRun third(folder.path, "third", {make_locked_game(folder.path / "third", "hello").string()},
                  {"FARROW_DATA_DIR=" + data.string(), "FARROW_NO_LOG_FILE"});
  EXPECT_EQ(third.finish(), 1) << third.out() << third.err();
  EXPECT_TRUE(holds_text(third.err(), "Another run of FarrowNative (process " + std::to_string(first.pid)));
  EXPECT_EQ(first.finish(SIGTERM), 4) << first.out() << first.err();
}

// Other programs' locks on the same disk cost a start nothing: it opens none
// of their files, watched with inotify while two hundred of them are held.
// (On a memory file system of a mount namespace of the test's own, which no
// other program on this computer looks into.)
TEST(RunLock, TheStartOpensNoFileOtherProgramsLock) {
  FARROW_REQUIRE_GUEST_PROGRAM(locked_guest("hello"));
  TempDir folder;
  const fs::path disk = folder.path / "disk";
  const fs::path game = make_locked_game(folder.path / "game", "hello");
  fs::create_directories(disk);
  const int code = in_own_mount_namespace([&] {
    if (std::system(("mount -t tmpfs none '" + disk.string() + "' 2>/dev/null").c_str()) != 0) return 12;
    const fs::path others = disk / "others";
    const fs::path data = disk / "data";
    fs::create_directories(others);
    fs::create_directories(data);
    int ready[2];
    int go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return 2;
    const pid_t holder = ::fork();
    if (holder < 0) return 2;
    if (holder == 0) {
      char held = 'h';
      for (int n = 0; n < 200; ++n) {
        const int fd = ::open((others / (std::to_string(n) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) held = 'n';
      }
      if (::write(ready[1], &held, 1) != 1) ::_exit(2);
      ::_exit(testing_support::read_byte(go[0]) ? 0 : 3);
    }
    ::close(ready[1]);
    ::close(go[0]);
    if (testing_support::read_byte(ready[0]) != 'h') return 3;
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, others.c_str(), IN_OPEN | IN_ACCESS) < 0) return 4;
    LockedRun run(folder.path, "run", {game.string()}, {"FARROW_DATA_DIR=" + data.string()});
    const int run_code = run.finish();
    alignas(inotify_event) char events[4096];
    const ssize_t got = ::read(watch, events, sizeof events);
    std::string opened;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0) opened += std::string(event->name) + " ";
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    testing_support::write_file(folder.path / "opened", opened);
    (void)!::write(go[1], "e", 1);
    (void)testing_support::wait_child_status(holder);
    return (run_code == 4 ? 0 : 1) + (opened.empty() ? 0 : 32);
  });
  if (code >= 10 && code < 20) GTEST_SKIP() << "no memory file system in a namespace here (step " << code << ")";
  EXPECT_EQ(code, 0) << "2-4: the other program never took its locks; +1: the run did not play; +32: the start "
                        "opened other programs' locked files: "
                     << read_file(folder.path / "opened") << "\n"
                     << read_file(folder.path / "run.err");
}

}  // namespace
}  // namespace velmora
