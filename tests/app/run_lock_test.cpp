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
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    };
    const std::vector<fs::path> setup_parts = {data / "EBOOT.ELF.part", data / "settings.ini.part",
                                               data / "disc.iso.part"};
    const std::vector<fs::path> empty_folders = {data / "textures" / ".backup" / "2026-12-17_10-00-00",
                                                 saves / ".backup" / "2026-12-17_10-00-01"};
    const std::vector<fs::path> others = {
        data / "screenshots" / "mine.png.part",        data / "screenshots" / "screenshot-1.png",
        data / "notes.part",                            data / "textures" / ".backup" / "kept" / "pack" / "x.png",
        saves / ".backup" / "kept" / "TQWZ73461" / "PARAM.SFO", saves / "TQWZ73461" / "DATA.BIN.part",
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
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // The other run, holding the save-data folder's lock.
    const int fd = ::open(shared.c_str(), O_RDONLY | O_DIRECTORY);
    const char held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'h' : 'n';
    if (::write(ready[1], &held, 1) != 1) ::_exit(2);
    ::_exit(testing_support::read_byte(go[0]) ? 0 : 3);
  }
  ::close(ready[1]);
  ::close(go[0]);
  const std::optional<char> held = testing_support::read_byte(ready[0]);
  ::close(ready[0]);
  EXPECT_EQ(held, 'h') << "the other run never took the save-data folder's lock";
  {
    LockedRun run(folder.path, "beside", {game.string()},
                  {"FARROW_DATA_DIR=" + (folder.path / "data").string(), "FARROW_NO_LOG_FILE"});
    EXPECT_EQ(run.finish(), 4) << run.out() << run.err();
  }
  EXPECT_TRUE(fs::is_directory(empty)) << "removed while another run worked in the save-data folder";
  (void)!::write(go[1], "e", 1);
  ::close(go[1]);
  EXPECT_TRUE(testing_support::wait_child_status(other)) << "the other run did not end within the cap";
  LockedRun after(folder.path, "after", {game.string()},
                  {"FARROW_DATA_DIR=" + (folder.path / "data").string(), "FARROW_NO_LOG_FILE"});
  EXPECT_EQ(after.finish(), 4) << after.out() << after.err();
  EXPECT_FALSE(fs::exists(fs::symlink_status(empty)));
}

}  // namespace
}  // namespace velmora
