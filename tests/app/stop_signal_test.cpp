// SIGINT and SIGTERM end the built program the way closing its window does:
// the stop message, the exit reports and exit code 4, whether the game spins
// without a system call or waits in delays without a frame, headless and in a
// window; and they end the paused menu's loop and the setup pages too.
// Closing the window ends a game that shows no frame, and the paused menu,
// as "window closed". While the game shows no frame the pointer is free and
// Esc opens the paused menu; with a display and no Vulkan window the program
// says why in a box and exits with 1. A first run goes from the setup pages
// into the game in the same window, and the menu's "Close and set up" starts
// the program again in place, holding the locks and nothing else of the game.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pixel_check.h"
#include "capped_wait.h"
#include "install_fixture.h"
#include "required_tools.h"
#include "test_environment.h"
#include "test_support.h"
#include "texpack/png_image.h"
#include "window_grab.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;

const fs::path kBuiltProgram = fs::path(FARROW_TEST_BINARY_DIR) / "FarrowNative";

fs::path guest_program(const std::string& name) { return fs::path(FARROW_GUEST_DIR) / (name + ".elf"); }

// Safety caps only: a run that takes longer is a failure whatever the
// machine's load, and the verdict is the exit itself, its code and message.
constexpr auto kStartCap = std::chrono::seconds(120);
constexpr auto kExitCap = std::chrono::seconds(30);
constexpr auto kPoll = std::chrono::milliseconds(10);

// The built program as a running child, its two streams in files.
struct RunningProgram {
  RunningProgram(const fs::path& folder, const std::vector<std::string>& args, const std::vector<std::string>& changes,
                 const testing_support::ChildStart& how = {})
      : out_file(folder / "out.txt"), err_file(folder / "err.txt") {
    pid = testing_support::start_child(kBuiltProgram, args, testing_support::child_environment(changes), out_file,
                                       err_file, how);
  }
  ~RunningProgram() {
    if (pid > 0 && !exited) testing_support::kill_child(pid, "the program");
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  std::string out() const { return read_file(out_file); }
  std::string err() const { return read_file(err_file); }

  // Polls until the text shows in the streams, or the program ends or the cap
  // passes first.
  bool wait_for(const std::string& text, std::chrono::seconds cap = kStartCap) {
    const auto end = std::chrono::steady_clock::now() + cap;
    while (std::chrono::steady_clock::now() < end) {
      if ((out() + err()).find(text) != std::string::npos) return true;
      if (reap()) return false;
      std::this_thread::sleep_for(kPoll);
    }
    return false;
  }

  // Sends the signal (to the child's process group with whole_job) and waits
  // for the exit; false (the child then killed) when it outlives the cap.
  // elapsed is the time from signal to exit.
  bool stop_with(int signal_number, std::chrono::milliseconds& elapsed, bool whole_job = false) {
    const auto start = std::chrono::steady_clock::now();
    if (::kill(whole_job ? -pid : pid, signal_number) != 0) return false;
    while (std::chrono::steady_clock::now() - start < kExitCap) {
      if (reap()) {
        elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return true;
      }
      std::this_thread::sleep_for(kPoll);
    }
    return false;
  }

  // Asks the window titled title to close (again until it is there) and
  // waits for the exit; false (the child then killed) when it outlives the
  // cap. elapsed is the time from the close to the exit.
  bool close_window(const std::string& display, const std::string& title, std::chrono::milliseconds& elapsed) {
    const auto end = std::chrono::steady_clock::now() + kExitCap;
    std::optional<std::chrono::steady_clock::time_point> sent;
    while (std::chrono::steady_clock::now() < end) {
      if (!sent && gpu::request_window_close(display, title)) sent = std::chrono::steady_clock::now();
      if (reap()) {
        if (!sent) return false;
        elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *sent);
        return true;
      }
      std::this_thread::sleep_for(kPoll);
    }
    return false;
  }

  // True once the child has exited; code is then its exit code, or minus the
  // signal that ended it.
  bool reap() {
    if (exited) return true;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return false;
    exited = true;
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return true;
  }

  fs::path out_file;
  fs::path err_file;
  pid_t pid = -1;
  bool exited = false;
  int code = -1000;
};

::testing::AssertionResult contains_text(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << part << "\" not found in:\n" << text;
}

struct Game {
  const char* name;
  const char* started;  // the line the guest prints once it runs
};
constexpr Game kGames[] = {{"endless", "[guest] endless: spinning\n"}, {"waiting", "[guest] waiting: delaying\n"}};

struct Signal {
  int number;
  const char* message;
};
constexpr Signal kSignals[] = {{SIGINT, "interrupted (SIGINT)"}, {SIGTERM, "terminated (SIGTERM)"}};

// Each game, stopped by each signal once it runs: the exit code, the stop
// line, the exit reports after it, and the log file holding the same end.
void stop_each_game(const char* where, const std::vector<std::string>& extra) {
  for (const Game& game : kGames) {
    FARROW_REQUIRE_GUEST_PROGRAM(guest_program(game.name));
    for (const Signal& signal : kSignals) {
      SCOPED_TRACE(std::string(game.name) + ", " + signal.message + ", " + where);
      TempDir folder;
      const fs::path game_dir = folder.path / "game";
      const fs::path data_dir = folder.path / "data";
      fs::create_directories(game_dir);
      fs::create_directories(data_dir);
      fs::copy_file(guest_program(game.name), game_dir / "EBOOT.ELF");
      std::vector<std::string> changes{"FARROW_DATA_DIR=" + data_dir.string(), "FARROW_NO_LOG_FILE"};
      changes.insert(changes.end(), extra.begin(), extra.end());
      RunningProgram run(folder.path, {game_dir.string()}, changes);
      ASSERT_GT(run.pid, 0);
      ASSERT_TRUE(run.wait_for(game.started)) << run.out() << run.err();
      std::chrono::milliseconds elapsed{0};
      ASSERT_TRUE(run.stop_with(signal.number, elapsed))
          << "still running " << kExitCap.count() << " s after the signal\n"
          << run.out() << run.err();
      std::cout << "[stop-signal] " << game.name << ", " << signal.message << ", " << where << ": exit "
                << elapsed.count() << " ms after the signal\n";
      const std::string out = run.out();
      EXPECT_EQ(run.code, 4) << out << run.err();
      EXPECT_TRUE(contains_text(out, std::string("Runtime stopped: ") + signal.message + "\nthreads (virtual time "));
      // The log takes both streams, each in its own order.
      const std::string log = read_file(data_dir / "FarrowNative.log");
      EXPECT_TRUE(contains_text(log, std::string("Runtime stopped: ") + signal.message + "\n"));
      EXPECT_TRUE(contains_text(log, "threads (virtual time "));
      EXPECT_FALSE(contains_text(out + run.err(), "Validation Error"));
    }
  }
}

TEST(StopSignal, EndsAHeadlessRun) { stop_each_game("headless", {}); }

TEST(StopSignal, EndsARunInAWindow) {
  FARROW_REQUIRE_WINDOW();
  stop_each_game("in a window", testing_support::window_child_environment());
}

// Whether the process has a handler of its own for the signal (its caught
// mask in /proc).
bool catches(pid_t pid, int signal_number) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1) & 1) != 0;
  }
  return false;
}

// Whether the process ignores the signal (its ignored mask in /proc).
bool ignores(pid_t pid, int signal_number) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigIgn:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1) & 1) != 0;
  }
  return false;
}

// The handlers are taken once, for both kinds: with the starvation tick off,
// a game spinning without a system call never moves time on and cannot see
// the request, and the next signal, of either kind, ends the program by its
// default action.
TEST(StopSignal, ASecondSignalOfEitherKindEndsARunThatCannotStop) {
  FARROW_REQUIRE_GUEST_PROGRAM(guest_program("endless"));
  const struct {
    int first;
    int second;
  } pairs[] = {{SIGINT, SIGINT}, {SIGINT, SIGTERM}, {SIGTERM, SIGINT}, {SIGTERM, SIGTERM}};
  for (const auto& pair : pairs) {
    SCOPED_TRACE(std::to_string(pair.first) + " then " + std::to_string(pair.second));
    TempDir folder;
    const fs::path game_dir = folder.path / "game";
    fs::create_directories(game_dir);
    fs::copy_file(guest_program("endless"), game_dir / "EBOOT.ELF");
    RunningProgram run(folder.path, {game_dir.string()},
                       {"FARROW_DATA_DIR=" + (folder.path / "data").string(), "FARROW_STARVATION_INTERVAL=0"});
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(run.wait_for(kGames[0].started)) << run.out() << run.err();
    ASSERT_TRUE(catches(run.pid, SIGINT));
    ASSERT_TRUE(catches(run.pid, SIGTERM));
    ASSERT_EQ(::kill(run.pid, pair.first), 0);
    // The handler has run once the signal is no longer caught.
    const auto end = std::chrono::steady_clock::now() + kExitCap;
    while (catches(run.pid, pair.first) && !run.reap() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(kPoll);
    }
    ASSERT_FALSE(run.exited) << run.out() << run.err();
    EXPECT_FALSE(catches(run.pid, SIGINT));
    EXPECT_FALSE(catches(run.pid, SIGTERM));
    std::chrono::milliseconds elapsed{0};
    ASSERT_TRUE(run.stop_with(pair.second, elapsed)) << run.out() << run.err();
    EXPECT_EQ(run.code, -pair.second);
  }
}

// A shell starts a background job with SIGINT ignored: the program leaves it
// so (SIGTERM still ends the run as a stop request).
TEST(StopSignal, AnInheritedIgnoredInterruptStaysIgnored) {
  FARROW_REQUIRE_GUEST_PROGRAM(guest_program("waiting"));
  TempDir folder;
  const fs::path game_dir = folder.path / "game";
  fs::create_directories(game_dir);
  fs::copy_file(guest_program("waiting"), game_dir / "EBOOT.ELF");
  testing_support::ChildStart how;
  how.interrupt_ignored = true;
  RunningProgram run(folder.path, {game_dir.string()}, {"FARROW_DATA_DIR=" + (folder.path / "data").string()}, how);
  ASSERT_GT(run.pid, 0);
  ASSERT_TRUE(run.wait_for(kGames[1].started)) << run.out() << run.err();
  EXPECT_TRUE(ignores(run.pid, SIGINT));
  EXPECT_FALSE(catches(run.pid, SIGINT));
  EXPECT_TRUE(catches(run.pid, SIGTERM));
  ASSERT_EQ(::kill(run.pid, SIGINT), 0);
  std::chrono::milliseconds elapsed{0};
  ASSERT_TRUE(run.stop_with(SIGTERM, elapsed)) << run.out() << run.err();
  EXPECT_EQ(run.code, 4) << run.out() << run.err();
  EXPECT_TRUE(contains_text(run.out(), "Runtime stopped: terminated (SIGTERM)\n"));
}

// The paused menu runs its own loop inside the flip, where virtual time
// stands still: the signal ends it and the run.
TEST(StopSignal, EndsThePausedMenu) {
  FARROW_REQUIRE_WINDOW();
  FARROW_REQUIRE_GUEST_PROGRAM(guest_program("gespin"));
  TempDir folder;
  const fs::path game_dir = folder.path / "game";
  fs::create_directories(game_dir);
  fs::copy_file(guest_program("gespin"), game_dir / "EBOOT.ELF");
  std::vector<std::string> changes = testing_support::window_child_environment();
  changes.insert(changes.end(),
                 {"FARROW_DATA_DIR=" + (folder.path / "data").string(), "FARROW_INPUT_SCRIPT=10:key Escape"});
  RunningProgram run(folder.path, {game_dir.string()}, changes);
  ASSERT_GT(run.pid, 0);
  ASSERT_TRUE(run.wait_for("[menu] opened; the game is paused\n")) << run.out() << run.err();
  std::chrono::milliseconds elapsed{0};
  ASSERT_TRUE(run.stop_with(SIGTERM, elapsed)) << run.out() << run.err();
  std::cout << "[stop-signal] paused menu, SIGTERM: exit " << elapsed.count() << " ms after the signal\n";
  EXPECT_EQ(run.code, 4) << run.out() << run.err();
  EXPECT_TRUE(contains_text(run.out(), "Runtime stopped: terminated (SIGTERM)\n"));
}

// The value of DISPLAY in a child environment.
std::string display_of(const std::vector<std::string>& environment) {
  for (const std::string& entry : environment) {
    if (entry.starts_with("DISPLAY=")) return entry.substr(8);
  }
  return {};
}

// Whether any process of the group is left.
bool group_alive(pid_t group) { return ::kill(-group, 0) == 0 || errno != ESRCH; }

// Without game data the setup comes up: its pages in the window, or its
// message boxes when no Vulkan window can be made. A signal ends either with
// exit code 1 (no game data) and says so; the message box, which SDL shows
// from a process of its own, goes with the program, whether the signal
// reached the whole job (Ctrl+C) or the program alone (kill).
TEST(StopSignal, EndsTheSetupAndSaysSo) {
  FARROW_REQUIRE_WINDOW();
  const std::vector<std::string> window = testing_support::window_child_environment();
  const std::string display = display_of(window);
  const struct {
    const char* front_end;
    bool boxes;
    int number;
    bool whole_job;
    const char* said;
  } cases[] = {
      {"setup pages", false, SIGINT, false, "Setup: interrupted (SIGINT)\n"},
      {"setup pages", false, SIGTERM, true, "Setup: terminated (SIGTERM)\n"},
      {"message boxes", true, SIGINT, true, "Setup: interrupted (SIGINT)\n"},
      {"message boxes", true, SIGTERM, false, "Setup: terminated (SIGTERM)\n"},
  };
  for (const auto& c : cases) {
    const std::string said = c.said;
    const std::string what = std::string(c.front_end) + ", " + said.substr(0, said.size() - 1) +
                             (c.whole_job ? ", to the job" : ", to the program");
    SCOPED_TRACE(what);
    TempDir folder;
    std::vector<std::string> changes = window;
    changes.insert(changes.end(), {"FARROW_DATA_DIR=" + (folder.path / "data").string(), "FARROW_GAME_DIR"});
    if (c.boxes) changes.push_back("VK_ICD_FILENAMES=" + (folder.path / "no-driver.json").string());
    testing_support::ChildStart how;
    how.own_process_group = true;
    RunningProgram run(folder.path, {}, changes, how);
    ASSERT_GT(run.pid, 0);
    if (c.boxes) {
      const auto end = std::chrono::steady_clock::now() + kStartCap;
      while (!gpu::window_exists(display, "Farrow setup") && !run.reap() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(kPoll);
      }
      ASSERT_TRUE(gpu::window_exists(display, "Farrow setup")) << run.out() << run.err();
    } else {
      ASSERT_TRUE(run.wait_for("Renderer: Vulkan on ")) << run.out() << run.err();
    }
    std::chrono::milliseconds elapsed{0};
    ASSERT_TRUE(run.stop_with(c.number, elapsed, c.whole_job)) << run.out() << run.err();
    std::cout << "[stop-signal] " << what << ": exit " << elapsed.count() << " ms after the signal\n";
    const std::string err = run.err();
    EXPECT_EQ(run.code, 1) << run.out() << err;
    EXPECT_TRUE(contains_text(err, c.said));
    EXPECT_EQ(err.find(c.said), err.rfind(c.said)) << err;
    EXPECT_FALSE(contains_text(run.out(), "Runtime stopped"));
    const auto end = std::chrono::steady_clock::now() + kExitCap;
    while (group_alive(run.pid) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(kPoll);
    EXPECT_FALSE(group_alive(run.pid)) << "a process of the setup outlived it";
    if (group_alive(run.pid)) ::kill(-run.pid, SIGKILL);
  }
}

// ---- Closing the window ----

// A game that shows no frame (never, or not since its first few) still takes
// its window's events: closing the window ends the run as "window closed",
// with the stall watchdog at its default or off.
TEST(WindowClose, EndsAGameThatShowsNoFrame) {
  FARROW_REQUIRE_WINDOW();
  const std::vector<std::string> window = testing_support::window_child_environment();
  const std::string display = display_of(window);
  const struct {
    const char* game;
    const char* started;
    const char* watchdog;  // FARROW_STALL_WATCHDOG, null: unset
  } cases[] = {{"waiting", "[guest] waiting: delaying\n", nullptr},
               {"waiting", "[guest] waiting: delaying\n", "off"},
               {"flipwait", "[guest] flipwait: waiting\n", nullptr},
               {"flipwait", "[guest] flipwait: waiting\n", "off"}};
  for (const auto& c : cases) {
    FARROW_REQUIRE_GUEST_PROGRAM(guest_program(c.game));
    const std::string watchdog = c.watchdog != nullptr ? c.watchdog : "default";
    SCOPED_TRACE(std::string(c.game) + ", watchdog " + watchdog);
    TempDir folder;
    const fs::path game_dir = folder.path / "game";
    fs::create_directories(game_dir);
    fs::copy_file(guest_program(c.game), game_dir / "EBOOT.ELF");
    const std::string title = "Farrow close " + std::to_string(::getpid()) + " " + c.game + " " + watchdog;
    std::vector<std::string> changes = window;
    changes.insert(changes.end(), {"FARROW_DATA_DIR=" + (folder.path / "data").string(), "FARROW_NO_LOG_FILE",
                                   "FARROW_WINDOW_TITLE=" + title});
    if (c.watchdog != nullptr) changes.push_back(std::string("FARROW_STALL_WATCHDOG=") + c.watchdog);
    RunningProgram run(folder.path, {game_dir.string()}, changes);
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(run.wait_for(c.started)) << run.out() << run.err();
    std::chrono::milliseconds elapsed{0};
    if (!run.close_window(display, title, elapsed)) {
      ADD_FAILURE() << "still running " << kExitCap.count() << " s after the close\n" << run.out() << run.err();
      continue;
    }
    std::cout << "[window-close] " << c.game << ", watchdog " << watchdog << ": exit " << elapsed.count()
              << " ms after the close\n";
    EXPECT_EQ(run.code, 4) << run.out() << run.err();
    EXPECT_TRUE(contains_text(run.out(), "Runtime stopped: window closed\nthreads (virtual time "));
  }
}

// Closing the window while the paused menu is open is closing the window,
// not the menu's Quit.
TEST(WindowClose, EndsThePausedMenuAsWindowClosed) {
  FARROW_REQUIRE_WINDOW();
  FARROW_REQUIRE_GUEST_PROGRAM(guest_program("gespin"));
  const std::vector<std::string> window = testing_support::window_child_environment();
  TempDir folder;
  const fs::path game_dir = folder.path / "game";
  fs::create_directories(game_dir);
  fs::copy_file(guest_program("gespin"), game_dir / "EBOOT.ELF");
  const std::string title = "Farrow close " + std::to_string(::getpid()) + " paused menu";
  std::vector<std::string> changes = window;
  changes.insert(changes.end(), {"FARROW_DATA_DIR=" + (folder.path / "data").string(),
                                 "FARROW_INPUT_SCRIPT=10:key Escape", "FARROW_WINDOW_TITLE=" + title});
  RunningProgram run(folder.path, {game_dir.string()}, changes);
  ASSERT_GT(run.pid, 0);
  ASSERT_TRUE(run.wait_for("[menu] opened; the game is paused\n")) << run.out() << run.err();
  std::chrono::milliseconds elapsed{0};
  ASSERT_TRUE(run.close_window(display_of(window), title, elapsed)) << run.out() << run.err();
  std::cout << "[window-close] paused menu: exit " << elapsed.count() << " ms after the close\n";
  EXPECT_EQ(run.code, 4) << run.out() << run.err();
  EXPECT_TRUE(contains_text(run.out(), "Runtime stopped: window closed\n"));
}

// ---- Waiting for a frame ----

constexpr unsigned long kEscapeKeysym = 0xFF1B;  // XK_Escape

// Polls until the pointer is free of any grab; fails when the cap passes
// first, or when the probe cannot look at the pointer.
::testing::AssertionResult pointer_goes_free(const std::string& display) {
  const auto end = std::chrono::steady_clock::now() + kExitCap;
  for (;;) {
    const gpu::PointerProbe probe = gpu::probe_pointer_grab(display);
    if (!probe.looked) return ::testing::AssertionFailure() << probe.why;
    if (!probe.grabbed) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= end) {
      return ::testing::AssertionFailure() << "the pointer is still grabbed after " << kExitCap.count() << " s";
    }
    std::this_thread::sleep_for(kPoll);
  }
}

// The probe behind pointer_goes_free looks: it sees a grab another client
// holds, sees the pointer free once the grab is let go, and says so when it
// cannot look at all, instead of answering "free".
TEST(PointerProbe, SeesAHeldGrabAndSaysWhenItCannotLook) {
  FARROW_REQUIRE_WINDOW();
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr);
  {
    const gpu::HeldPointerGrab grab(display);
    ASSERT_TRUE(grab.held) << grab.why;
    const gpu::PointerProbe probe = gpu::probe_pointer_grab(display);
    EXPECT_TRUE(probe.looked) << probe.why;
    EXPECT_TRUE(probe.grabbed) << "the probe does not see the grab this test holds";
  }
  const gpu::PointerProbe after = gpu::probe_pointer_grab(display);
  EXPECT_TRUE(after.looked) << after.why;
  EXPECT_FALSE(after.grabbed) << "the probe still sees the grab after it was let go";

  const gpu::PointerProbe nowhere = gpu::probe_pointer_grab("no display here");
  EXPECT_FALSE(nowhere.looked) << "a probe that cannot open the display answered as if it had looked";
  EXPECT_EQ(nowhere.why, "the pointer probe cannot open the display \"no display here\"");
  const ::testing::AssertionResult free = pointer_goes_free("no display here");
  EXPECT_FALSE(free) << "the check passes without looking at the pointer";
  EXPECT_STREQ(free.message(), "the pointer probe cannot open the display \"no display here\"");
}

// Polls the window until its picture differs from before (the menu drawn
// over it), or the cap passes; the last picture taken.
gpu::Grab picture_other_than(const std::string& title, const gpu::Grab& before) {
  const auto end = std::chrono::steady_clock::now() + kExitCap;
  gpu::Grab now = gpu::grab_window(title);
  while (now.width == 0 || (now.width == before.width && now.height == before.height && now.rgb == before.rgb)) {
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(kPoll);
    now = gpu::grab_window(title);
  }
  return now;
}

// A game that shows no frame, never (waiting, at x1) or not since its first
// few (flipwait, at x2), with mouse look on: the pointer is free (mouse look
// takes it at a flip and the idle loop lets it go), Esc opens the paused
// menu over the last picture and Esc closes it again, after which the game
// waits on with the pointer free until the window is closed.
TEST(WindowWait, PointerIsFreeAndEscOpensThePausedMenu) {
  FARROW_REQUIRE_WINDOW();
  const std::vector<std::string> window = testing_support::window_child_environment();
  const std::string display = display_of(window);
  const struct {
    const char* game;
    const char* started;
    int scale;  // video.window_scale
    bool flips;
  } cases[] = {{"waiting", "[guest] waiting: delaying\n", 1, false},
               {"flipwait", "[guest] flipwait: waiting\n", 2, true}};
  for (const auto& c : cases) {
    FARROW_REQUIRE_GUEST_PROGRAM(guest_program(c.game));
    const std::string scale = "x" + std::to_string(c.scale);
    SCOPED_TRACE(std::string(c.game) + " at " + scale);
    TempDir folder;
    const fs::path game_dir = folder.path / "game";
    const fs::path data = folder.path / "data";
    fs::create_directories(game_dir);
    fs::create_directories(data);
    fs::copy_file(guest_program(c.game), game_dir / "EBOOT.ELF");
    testing_support::write_file(data / "settings.ini", "video.window_scale=" + std::to_string(c.scale) + "\n");
    const std::string title = "Farrow wait " + std::to_string(::getpid()) + " " + c.game;
    std::vector<std::string> changes = window;
    changes.insert(changes.end(), {"FARROW_DATA_DIR=" + data.string(), "FARROW_NO_LOG_FILE", "FARROW_TRACE_PAD=1",
                                   "FARROW_WINDOW_TITLE=" + title});
    RunningProgram run(folder.path, {game_dir.string()}, changes);
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(run.wait_for(c.started)) << run.out() << run.err();
    if (c.flips) {
      // Taken at the flips, then let go while the game waits.
      EXPECT_TRUE(run.wait_for("[pad] pointer free\n", kExitCap)) << run.out();
      const std::string out = run.out();
      EXPECT_LT(out.find("[pad] pointer captured\n"), out.find("[pad] pointer free\n")) << out;
    }
    const gpu::Grab waiting = gpu::grab_window(title);
    gpu::save_capture_png(waiting, "idle-pointer-free-" + scale);

    EXPECT_TRUE(gpu::press_key_in_window(display, title, kEscapeKeysym));
    const bool opened = run.wait_for("[menu] opened; the game is paused\n", kExitCap);
    EXPECT_TRUE(opened) << "Esc opened no menu while the game shows no frame\n" << run.out();
    if (opened) {
      gpu::save_capture_png(picture_other_than(title, waiting), "idle-menu-" + scale);
      EXPECT_TRUE(gpu::press_key_in_window(display, title, kEscapeKeysym));
      EXPECT_TRUE(run.wait_for("[menu] closed after ", kExitCap)) << run.out();
    }
    EXPECT_TRUE(pointer_goes_free(display)) << "the pointer stays grabbed while the game shows no frame";
    if (!c.flips) {
      EXPECT_FALSE(contains_text(run.out(), "[pad] pointer captured"));
    }

    // The game waits on: closing the window ends it.
    std::chrono::milliseconds elapsed{0};
    ASSERT_TRUE(run.close_window(display, title, elapsed)) << run.out() << run.err();
    EXPECT_EQ(run.code, 4) << run.out() << run.err();
    EXPECT_TRUE(contains_text(run.out(), "Runtime stopped: window closed\n"));
    // The menu drawn from the idle loop is drawn as Vulkan wants it.
    EXPECT_FALSE(contains_text(run.out() + run.err(), "Validation Error"));
  }
}

// Polls the window until check passes on a grab of it, or the cap passes;
// empty, or why the last grab failed.
std::string window_settles(const std::string& title, const std::function<std::string(const gpu::Grab&)>& check,
                           gpu::Grab& last, std::chrono::seconds cap = kExitCap) {
  const auto end = std::chrono::steady_clock::now() + cap;
  std::string why = "no grab of the window";
  for (;;) {
    last = gpu::grab_window(title);
    if (last.width != 0) {
      why = check(last);
      if (why.empty()) return why;
    }
    if (std::chrono::steady_clock::now() >= end) return why;
    std::this_thread::sleep_for(kPoll);
  }
}

// The window's background (0.075, 0.055, 0.045) in an 8-bit UNORM window.
constexpr std::uint32_t kWindowBackground = 0x130E0B;

// Named pixels of a window of width x height showing picturewait's frame
// (the top half 0xD07030, the bottom half 0x2060C0 left of the middle and
// 0x60B040 right of it, scaled to fill the window), away from the halves'
// edges, the corners and the hint at the bottom; or, for a game that never
// showed a frame, the window's background at the same places.
std::vector<testing_support::PixelExpectation> last_picture_pixels(std::uint32_t width, std::uint32_t height,
                                                                   bool picture) {
  const auto at = [&](double x, double y, std::uint32_t rgb, const char* what) {
    return testing_support::PixelExpectation{static_cast<std::uint32_t>(x * width), static_cast<std::uint32_t>(y * height),
                                             picture ? rgb : kWindowBackground, 3, what};
  };
  return {at(0.5, 0.1, 0xD07030, "the top half, where the menu's title was"),
          at(0.2, 0.35, 0xD07030, "the top half, where the menu's rows were"),
          at(0.85, 0.3, 0xD07030, "the top half, where the menu's values were"),
          at(0.15, 0.7, 0x2060C0, "the bottom left, where the menu's rows were"),
          at(0.85, 0.7, 0x60B040, "the bottom right, where the menu's values were"),
          at(0.1, 0.92, 0x2060C0, "the bottom left, where the menu's hints were"),
          at(0.9, 0.92, 0x60B040, "the bottom right, where the menu's hints were")};
}

// A game that shows a picture (or none) and then waits: Esc opens the paused
// menu from the idle loop and Esc closes it; the window then shows the
// game's last picture again (the window's background when there is none),
// not the menu, and does so again after the window was resized and after it
// was covered and uncovered.
TEST(WindowWait, TheClosedMenuLeavesTheGamesLastPicture) {
  FARROW_REQUIRE_WINDOW();
  const std::vector<std::string> window = testing_support::window_child_environment();
  const std::string display = display_of(window);
  const struct {
    const char* game;
    const char* started;
    int scale;  // video.window_scale
    bool picture;
  } cases[] = {{"picturewait", "[guest] picturewait: waiting\n", 1, true},
               {"picturewait", "[guest] picturewait: waiting\n", 2, true},
               {"waiting", "[guest] waiting: delaying\n", 1, false}};
  for (const auto& c : cases) {
    FARROW_REQUIRE_GUEST_PROGRAM(guest_program(c.game));
    const std::string scale = "x" + std::to_string(c.scale);
    SCOPED_TRACE(std::string(c.game) + " at " + scale);
    const std::uint32_t width = 480u * static_cast<std::uint32_t>(c.scale);
    const std::uint32_t height = 272u * static_cast<std::uint32_t>(c.scale);
    if (c.picture) {
      // A blank window cannot pass the table.
      EXPECT_TRUE(testing_support::refuses_blank_frames(last_picture_pixels(width, height, true), width, height,
                                                        kWindowBackground));
    }
    TempDir folder;
    const fs::path game_dir = folder.path / "game";
    const fs::path data = folder.path / "data";
    fs::create_directories(game_dir);
    fs::create_directories(data);
    fs::copy_file(guest_program(c.game), game_dir / "EBOOT.ELF");
    testing_support::write_file(data / "settings.ini", "video.window_scale=" + std::to_string(c.scale) + "\n");
    const std::string title = "Farrow last picture " + std::to_string(::getpid()) + " " + c.game + " " + scale;
    std::vector<std::string> changes = window;
    changes.insert(changes.end(), {"FARROW_DATA_DIR=" + data.string(), "FARROW_NO_LOG_FILE",
                                   "FARROW_WINDOW_TITLE=" + title});
    RunningProgram run(folder.path, {game_dir.string()}, changes);
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(run.wait_for(c.started)) << run.out() << run.err();
    const std::string name = std::string(c.game) + "-" + scale;
    const auto shows_last_picture = [&](std::uint32_t w, std::uint32_t h) {
      return [w, h, &c](const gpu::Grab& grab) -> std::string {
        if (grab.width != w || grab.height != h) {
          return "a window of " + std::to_string(grab.width) + "x" + std::to_string(grab.height);
        }
        const std::vector<testing_support::PixelExpectation> pixels = last_picture_pixels(w, h, c.picture);
        return testing_support::check_pixels(grab, pixels);
      };
    };
    gpu::Grab grab;
    const std::string before = window_settles(title, shows_last_picture(width, height), grab);
    gpu::save_capture_png(grab, "held-picture-before-menu-" + name);
    ASSERT_EQ(before, "") << "before the menu";

    // The menu over it, then closed.
    EXPECT_TRUE(gpu::press_key_in_window(display, title, kEscapeKeysym));
    ASSERT_TRUE(run.wait_for("[menu] opened; the game is paused\n", kExitCap)) << run.out();
    const std::string menu_drawn = window_settles(
        title, [&](const gpu::Grab& g) { return shows_last_picture(width, height)(g).empty() ? "no menu" : ""; }, grab);
    EXPECT_EQ(menu_drawn, "") << "the menu was not drawn";
    gpu::save_capture_png(grab, "held-picture-menu-open-" + name);
    EXPECT_TRUE(gpu::press_key_in_window(display, title, kEscapeKeysym));
    ASSERT_TRUE(run.wait_for("[menu] closed after ", kExitCap)) << run.out();
    EXPECT_EQ(window_settles(title, shows_last_picture(width, height), grab), "")
        << "the closed menu stays in the window";
    gpu::save_capture_png(grab, "held-picture-menu-closed-" + name);

    // Resized by the player: the picture fills the larger window.
    const std::uint32_t wide = width * 3 / 2, high = height * 3 / 2;
    EXPECT_TRUE(gpu::resize_window(display, title, wide, high));
    EXPECT_EQ(window_settles(title, shows_last_picture(wide, high), grab), "") << "after a resize to " << wide << "x"
                                                                                << high;
    gpu::save_capture_png(grab, "held-picture-resized-" + name);

    // Covered by another window and uncovered.
    EXPECT_TRUE(gpu::cover_and_uncover_window(display, title));
    EXPECT_EQ(window_settles(title, shows_last_picture(wide, high), grab), "") << "after the window was uncovered";
    gpu::save_capture_png(grab, "held-picture-uncovered-" + name);

    std::chrono::milliseconds elapsed{0};
    ASSERT_TRUE(run.close_window(display, title, elapsed)) << run.out() << run.err();
    EXPECT_EQ(run.code, 4) << run.out() << run.err();
    EXPECT_FALSE(contains_text(run.out() + run.err(), "Validation Error"));
  }
}

// ---- What the window shows over a game that draws nothing ----

constexpr unsigned long kF12Keysym = 0xFFC9;  // XK_F12

// The interface's font size F in the window at x1 and x2: whole(272 x
// 0.034) = 9 lies below the floor of 16; whole(544 x 0.034) = 18.
std::uint32_t font_at(int scale) { return scale == 1 ? 16 : 18; }

// A banner's background, the kit's ink (30, 21, 15) at alpha 246/255, over
// what lies under it.
constexpr std::uint32_t kInkOverTopHalf = 0x241810;     // picturewait's 0xD07030
constexpr std::uint32_t kInkOverBottomLeft = 0x1E1815;  // picturewait's 0x2060C0
constexpr std::uint32_t kInkOverBackground = 0x1E150F;  // the window's 0x130E0B
// The rule between two notices of one banner, the kit's separator colour
// (143, 93, 36) at alpha 90/255, over the banner's background over each.
constexpr std::uint32_t kRuleOverTopHalf = 0x4A3017;
constexpr std::uint32_t kRuleOverBottomLeft = 0x46301A;
constexpr std::uint32_t kRuleOverBackground = 0x462E16;

bool near_colour(std::uint32_t a, std::uint32_t b, int tolerance = 3) {
  for (int shift = 0; shift <= 16; shift += 8) {
    const int x = static_cast<int>((a >> shift) & 0xFF), y = static_cast<int>((b >> shift) & 0xFF);
    if (x - y > tolerance || y - x > tolerance) return false;
  }
  return true;
}

// The notice banner at the top centre of a window of width x height at F:
// its background at a point of its top padding (0.25F below its top edge at
// F), what lies above it, and how many rules part its notices, counted
// down column x from that point to where the banner ends (the first pixel
// of what lies under it); the banner's bottom border, a blend of the same
// colour, is left out. Empty when it matches, else what differs.
std::string notice_banner(const gpu::Grab& grab, std::uint32_t f, bool picture, int rules) {
  const std::uint32_t middle = grab.width / 2, x = middle - f;
  const std::uint32_t top = f + f / 4;
  const std::vector<testing_support::PixelExpectation> pixels = {
      {middle, f / 2, picture ? 0xD07030u : kWindowBackground, 3, "above the banner"},
      {middle, top, picture ? kInkOverTopHalf : kInkOverBackground, 3, "the banner's top padding"},
      {x, top, picture ? kInkOverTopHalf : kInkOverBackground, 3, "the banner's top padding, left of the middle"}};
  std::string why = testing_support::check_pixels(grab, pixels);
  if (!why.empty()) return why;
  // The rows where a run of the rule's colour begins, down to the banner's end.
  std::vector<std::uint32_t> runs;
  bool in_rule = false;
  std::uint32_t end = top;
  for (; end < grab.height; ++end) {
    const bool top_half = !picture || end < grab.height / 2;
    const std::uint32_t p = grab.pixel(x, end);
    if (near_colour(p, !picture ? kWindowBackground : top_half ? 0xD07030u : 0x2060C0u)) break;
    const bool on_rule =
        near_colour(p, !picture ? kRuleOverBackground : top_half ? kRuleOverTopHalf : kRuleOverBottomLeft);
    if (on_rule && !in_rule) runs.push_back(end);
    in_rule = on_rule;
  }
  // The bottom border's rows are no rule.
  while (!runs.empty() && runs.back() + 4 >= end) runs.pop_back();
  const int found = static_cast<int>(runs.size());
  if (end >= grab.height - f) {
    return "the banner reaches " + std::to_string(end) + ", into the window's bottom margin of " + std::to_string(f);
  }
  if (rules >= 0 && found != rules) {
    return std::to_string(found) + " rules between notices, not " + std::to_string(rules);
  }
  return {};
}

// The built program playing a game of the guest kit in a window titled
// title, at video.window_scale scale and with the further settings lines:
// the data folder "data" in folder holds settings.ini, and the game is in a
// game folder "game" there, whose path the program is given, or (installed)
// is the data folder's installation, beside an empty disc image.
struct GameInWindow {
  fs::path data;
  std::vector<std::string> args;
  std::vector<std::string> changes;
};
GameInWindow game_in_window(const fs::path& folder, const char* game, int scale, const std::string& settings,
                            const std::string& title, bool installed) {
  GameInWindow setup;
  setup.data = folder / "data";
  fs::create_directories(setup.data);
  testing_support::write_file(setup.data / "settings.ini",
                              "video.window_scale=" + std::to_string(scale) + "\n" + settings);
  if (installed) {
    fs::copy_file(guest_program(game), setup.data / "EBOOT.ELF");
    testing_support::write_file(setup.data / "disc.iso", testing_support::volume_start());
  } else {
    const fs::path game_dir = folder / "game";
    fs::create_directories(game_dir);
    fs::copy_file(guest_program(game), game_dir / "EBOOT.ELF");
    setup.args.push_back(game_dir.string());
  }
  setup.changes = testing_support::window_child_environment();
  setup.changes.insert(setup.changes.end(), {"FARROW_DATA_DIR=" + setup.data.string(), "FARROW_NO_LOG_FILE",
                                             "FARROW_WINDOW_TITLE=" + title});
  return setup;
}

// An installation in the data folder beside three notes that no replace of
// their kind carries out (one for the game's files, one in the texture
// packs' folder, one in the memory stick's save-data folder): each is named
// in the notice banner over the game once the window is up, with what to do,
// all three together where the window has the room (a rule between two
// notices), and at x1 as many as fit, inside the window; over a game that
// shows a picture and then draws nothing, and over one that never shows a
// frame. The notes stay where they are.
TEST(WindowWait, EveryRefusedNoteOfTheStartIsNamedOverTheGame) {
  FARROW_REQUIRE_WINDOW();
  const std::string display = display_of(testing_support::window_child_environment());
  const struct {
    const char* game;
    const char* started;
    int scale;
    bool picture;
    int rules;  // -1: as many notices as fit
  } cases[] = {{"picturewait", "[guest] picturewait: waiting\n", 1, true, -1},
               {"picturewait", "[guest] picturewait: waiting\n", 2, true, 2},
               {"waiting", "[guest] waiting: delaying\n", 2, false, 2}};
  const char* const notes[] = {".replace-installation", "textures/.replace-pack-TQWZ73461",
                               "ms0/PSP/SAVEDATA/.replace-import-TQWZ73461"};
  for (const auto& c : cases) {
    FARROW_REQUIRE_GUEST_PROGRAM(guest_program(c.game));
    const std::string scale = "x" + std::to_string(c.scale);
    SCOPED_TRACE(std::string(c.game) + " at " + scale);
    TempDir folder;
    const std::string title = "Farrow notes " + std::to_string(::getpid()) + " " + c.game + " " + scale;
    const GameInWindow setup = game_in_window(folder.path, c.game, c.scale, "ui.menu_hint_seen=1\n", title, true);
    const fs::path& data = setup.data;
    fs::create_directories(data / "textures");
    fs::create_directories(data / "ms0" / "PSP" / "SAVEDATA" / "TQWZ73461");
    testing_support::write_file(data / "ms0" / "PSP" / "SAVEDATA" / "TQWZ73461" / "DATA.BIN", "the save");
    testing_support::write_file(data / notes[0], "replace 1\nstate done\nitem\t1\t0\tdisc.iso\t\t../outside\n");
    testing_support::write_file(data / notes[1], "replace 1\nstate done\nitem\t1\t0\tdisc.iso\t\t../outside\n");
    testing_support::write_file(data / notes[2], "replace 1\nstate done\nitem\t1\t0\tTQWZ73461\t\t../../outside\n");
    RunningProgram run(folder.path, setup.args, setup.changes);
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(run.wait_for(c.started)) << run.out() << run.err();
    for (const char* note : notes) {
      EXPECT_TRUE(contains_text(run.err(), std::string("warning: The file \"") + note + "\" in the data folder"));
    }

    const std::uint32_t f = font_at(c.scale);
    gpu::Grab grab;
    const std::string shown = window_settles(
        title, [&](const gpu::Grab& g) { return notice_banner(g, f, c.picture, c.rules); }, grab);
    gpu::save_capture_png(grab, std::string("start-notes-") + c.game + "-" + scale);
    EXPECT_EQ(shown, "") << "the notes found at the start are not named over the game\n" << run.err();

    // Over the paused menu too, to be looked at.
    EXPECT_TRUE(gpu::press_key_in_window(display, title, kEscapeKeysym));
    if (run.wait_for("[menu] opened; the game is paused\n", kExitCap)) {
      const gpu::Grab before = grab;
      gpu::save_capture_png(picture_other_than(title, before), std::string("start-notes-menu-") + c.game + "-" + scale);
    } else {
      ADD_FAILURE() << "Esc opened no menu\n" << run.out();
    }

    std::chrono::milliseconds elapsed{0};
    ASSERT_TRUE(run.close_window(display, title, elapsed)) << run.out() << run.err();
    EXPECT_EQ(run.code, 4) << run.out() << run.err();
    EXPECT_FALSE(contains_text(run.out() + run.err(), "Validation Error"));
    for (const char* note : notes) EXPECT_TRUE(fs::exists(data / note)) << note;
    EXPECT_EQ(read_file(data / "ms0" / "PSP" / "SAVEDATA" / "TQWZ73461" / "DATA.BIN"), "the save");
  }
}

// A screenshot file as the window's grab is, for the pixel checks.
gpu::Grab screenshot_picture(const fs::path& file) {
  gpu::Grab picture;
  const std::string bytes = read_file(file);
  DecodedImage image;
  std::string reason;
  if (!decode_png_rgba(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 4096, image,
                       reason)) {
    ADD_FAILURE() << file << " is no PNG image: " << reason;
    return picture;
  }
  picture.width = image.width;
  picture.height = image.height;
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    picture.rgb.push_back(std::uint32_t{image.pixels[i]} << 16 | std::uint32_t{image.pixels[i + 1]} << 8 |
                          image.pixels[i + 2]);
  }
  return picture;
}

// The files in a folder, by name.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A game that shows a picture and then draws nothing, on a first run (the
// hint "Esc Settings and pause" at the bottom): F12 writes the screenshot
// then, holding the picture the window shows, and its notice follows at the
// top of the window; the hint and the notice go when their time is up, and
// the window shows the game's picture alone. Opening the menu afterwards
// writes no other screenshot.
TEST(WindowWait, F12AndTheHintOverAGameThatDrawsNothing) {
  FARROW_REQUIRE_WINDOW();
  FARROW_REQUIRE_GUEST_PROGRAM(guest_program("picturewait"));
  const std::string display = display_of(testing_support::window_child_environment());
  for (const int s : {1, 2}) {
    const std::string scale = "x" + std::to_string(s);
    SCOPED_TRACE(scale);
    const std::uint32_t width = 480u * static_cast<std::uint32_t>(s), height = 272u * static_cast<std::uint32_t>(s);
    const std::uint32_t f = font_at(s);
    TempDir folder;
    const std::string title = "Farrow idle shot " + std::to_string(::getpid()) + " " + scale;
    const GameInWindow setup = game_in_window(folder.path, "picturewait", s, "", title, false);
    RunningProgram run(folder.path, setup.args, setup.changes);
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(run.wait_for("[guest] picturewait: waiting\n")) << run.out() << run.err();
    // The hint's bottom padding, 0.25F above its bottom edge at the window's
    // height less F, left of the middle.
    const std::uint32_t hint_x = width / 2 - f, hint_y = height - f - f / 4;
    gpu::Grab grab = gpu::grab_window(title);
    gpu::save_capture_png(grab, "idle-first-run-" + scale);
    if (grab.width == width && near_colour(grab.pixel(hint_x, hint_y), kInkOverBottomLeft)) {
      std::cout << "[window-wait] " << scale << ": the hint shows over the waiting game\n";
    }

    // F12: the file, at once, with what the window shows.
    EXPECT_TRUE(gpu::press_key_in_window(display, title, kF12Keysym));
    const fs::path shots = setup.data / "screenshots";
    const std::string written = "[render] window " + std::to_string(width) + "x" + std::to_string(height) + " -> " +
                                (shots / "screenshot-").string();
    const bool saved = run.wait_for(written, kExitCap);
    EXPECT_TRUE(saved) << "F12 saved no screenshot while the game draws nothing\n" << run.out();
    if (saved) {
      const std::vector<std::string> files = names_in(shots);
      ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files);
      const gpu::Grab shot = screenshot_picture(shots / files[0]);
      gpu::save_capture_png(shot, "idle-screenshot-" + scale);
      ASSERT_EQ(shot.width, width);
      ASSERT_EQ(shot.height, height);
      EXPECT_EQ(testing_support::check_pixels(shot, last_picture_pixels(width, height, true)), "");
      // Its notice at the top of the window.
      EXPECT_EQ(window_settles(title, [&](const gpu::Grab& g) { return notice_banner(g, f, true, 0); }, grab), "")
          << "the screenshot's notice does not show";
      gpu::save_capture_png(grab, "idle-screenshot-notice-" + scale);
    }

    // The hint's 12 s and the notice's 3 s run out: the picture alone.
    std::vector<testing_support::PixelExpectation> alone = last_picture_pixels(width, height, true);
    alone.push_back({hint_x, hint_y, 0x2060C0, 3, "where the hint was"});
    alone.push_back({width / 2, f + f / 4, 0xD07030, 3, "where the notice was"});
    const std::string gone = window_settles(
        title,
        [&](const gpu::Grab& g) {
          return g.width != width ? "a window of " + std::to_string(g.width) : testing_support::check_pixels(g, alone);
        },
        grab, kStartCap);
    gpu::save_capture_png(grab, "idle-hint-gone-" + scale);
    EXPECT_EQ(gone, "") << "the hint or the notice stays over the game past its time";

    // The menu writes no screenshot.
    EXPECT_TRUE(gpu::press_key_in_window(display, title, kEscapeKeysym));
    ASSERT_TRUE(run.wait_for("[menu] opened; the game is paused\n", kExitCap)) << run.out();
    EXPECT_TRUE(gpu::press_key_in_window(display, title, kEscapeKeysym));
    ASSERT_TRUE(run.wait_for("[menu] closed after ", kExitCap)) << run.out();
    std::chrono::milliseconds elapsed{0};
    ASSERT_TRUE(run.close_window(display, title, elapsed)) << run.out() << run.err();
    EXPECT_EQ(run.code, 4) << run.out() << run.err();
    EXPECT_EQ(names_in(shots).size(), saved ? 1u : 0u) << ::testing::PrintToString(names_in(shots)) << run.out();
    EXPECT_FALSE(contains_text(run.out() + run.err(), "Validation Error"));
  }
}

// ---- The setup's boxes ----

constexpr unsigned long kReturnKeysym = 0xFF0D;  // XK_Return

// Waits until a box titled title is up, or the program ends or the cap
// passes first.
bool box_comes_up(RunningProgram& run, const std::string& display, const std::string& title) {
  const auto end = std::chrono::steady_clock::now() + kStartCap;
  while (!gpu::window_viewable(display, title)) {
    if (run.reap() || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

// A first run with a display but neither a Vulkan window nor a system file
// dialog: the setup's message boxes. "Choose image..." in the welcome box
// opens no dialog, and the box saying so has Quit alone: Quit ends the
// program with exit code 1, as the welcome box's Quit does, instead of
// bringing the welcome box back.
TEST(SetupBoxes, QuitAfterTheFileDialogFailsEndsTheProgram) {
  FARROW_REQUIRE_WINDOW();
  if (std::system("command -v zenity >/dev/null 2>&1") == 0) GTEST_SKIP() << "zenity would open a real dialog";
  const std::vector<std::string> window = testing_support::window_child_environment();
  const std::string display = display_of(window);
  TempDir folder;
  std::vector<std::string> changes = window;
  changes.insert(changes.end(), {"FARROW_DATA_DIR=" + (folder.path / "data").string(), "FARROW_NO_LOG_FILE",
                                 "VK_ICD_FILENAMES=" + (folder.path / "no-driver.json").string(),
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder.path / "no-bus").string()});
  RunningProgram run(folder.path, {}, changes);
  ASSERT_GT(run.pid, 0);
  ASSERT_TRUE(box_comes_up(run, display, "Farrow setup")) << "no welcome box\n" << run.out() << run.err();
  gpu::save_capture_png(gpu::grab_window("Farrow setup"), "setup-welcome-box");
  ASSERT_TRUE(gpu::press_key_in_window(display, "Farrow setup", kReturnKeysym));  // Choose image...
  ASSERT_TRUE(run.wait_for("Setup: the file dialog could not be opened (", kExitCap)) << run.out() << run.err();
  ASSERT_TRUE(box_comes_up(run, display, "Farrow setup")) << "no failure box\n" << run.out() << run.err();
  gpu::save_capture_png(gpu::grab_window("Farrow setup"), "setup-file-dialog-failure-box");
  ASSERT_TRUE(gpu::press_key_in_window(display, "Farrow setup", kReturnKeysym));  // Quit
  const auto end = std::chrono::steady_clock::now() + kExitCap;
  while (!run.reap() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(kPoll);
  ASSERT_TRUE(run.reap()) << "still running " << kExitCap.count() << " s after Quit"
                          << (gpu::window_viewable(display, "Farrow setup") ? ", with a box up" : "") << "\n"
                          << run.out() << run.err();
  EXPECT_EQ(run.code, 1) << run.out() << run.err();
  EXPECT_FALSE(contains_text(run.out(), "Runtime stopped"));
}

// ---- The window's start size ----

// The window opens at the stored step when the screen's usable area has
// room for it, else at the largest step below it that fits: a stored x2 on
// an 800x600 or a 600x1024 screen opens at x1, not cut by the screen. The
// setting stays as stored.
TEST(WindowStart, OpensAtTheLargestStepThatFitsTheScreen) {
  FARROW_REQUIRE_WINDOW();
  FARROW_REQUIRE_GUEST_PROGRAM(guest_program("waiting"));
  const struct {
    const char* screen;
    int stored;
    unsigned width, height;
    const char* said;  // the start's line, or null
  } cases[] = {{"800x600x24", 2, 480, 272, "[render] window at x1: x2 does not fit the screen's 800x600\n"},
               {"600x1024x24", 2, 480, 272, "[render] window at x1: x2 does not fit the screen's 600x1024\n"},
               {"1280x720x24", 2, 960, 544, nullptr},
               {"1280x720x24", 4, 960, 544, "[render] window at x2: x4 does not fit the screen's 1280x720\n"},
               {"1920x1080x24", 4, 1440, 816, "[render] window at x3: x4 does not fit the screen's 1920x1080\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.screen) + ", stored x" + std::to_string(c.stored));
    testing_support::Xvfb server(c.screen);
    ASSERT_FALSE(server.display.empty()) << testing_support::xvfb_failure_text();
    TempDir folder;
    const fs::path game_dir = folder.path / "game";
    const fs::path data = folder.path / "data";
    fs::create_directories(game_dir);
    fs::create_directories(data);
    fs::copy_file(guest_program("waiting"), game_dir / "EBOOT.ELF");
    const std::string stored = "video.window_scale=" + std::to_string(c.stored) + "\n";
    testing_support::write_file(data / "settings.ini", stored);
    const std::string title = "Farrow start size " + std::to_string(::getpid());
    std::vector<std::string> changes = testing_support::window_child_environment();
    changes.insert(changes.end(), {"DISPLAY=" + server.display, "FARROW_DATA_DIR=" + data.string(),
                                   "FARROW_NO_LOG_FILE", "FARROW_WINDOW_TITLE=" + title});
    RunningProgram run(folder.path, {game_dir.string()}, changes);
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(run.wait_for("[guest] waiting: delaying\n")) << run.out() << run.err();
    unsigned width = 0, height = 0;
    const auto end = std::chrono::steady_clock::now() + kExitCap;
    while (!(gpu::window_viewable(server.display, title) && gpu::window_size(server.display, title, width, height) &&
             width == c.width && height == c.height) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(kPoll);
    }
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    if (c.said != nullptr) {
      EXPECT_TRUE(contains_text(run.out(), c.said));
    } else {
      EXPECT_FALSE(contains_text(run.out(), "[render] window at x"));
    }
    std::chrono::milliseconds elapsed{0};
    ASSERT_TRUE(run.close_window(server.display, title, elapsed)) << run.out() << run.err();
    EXPECT_EQ(run.code, 4) << run.out() << run.err();
    EXPECT_FALSE(contains_text(run.out() + run.err(), "Validation Error"));
    EXPECT_TRUE(contains_text(testing_support::read_file(data / "settings.ini"), stored));
  }
}

// ---- No game window ----

// With a display but no Vulkan driver an installed game cannot open its
// window: an error box says why and what to install, and closing it ends the
// program with exit code 1 before the game runs, instead of a game running
// on headless where nobody sees it.
TEST(NoGameWindow, ShowsWhyInABoxAndExitsWithOne) {
  FARROW_REQUIRE_WINDOW();
  FARROW_REQUIRE_GUEST_PROGRAM(guest_program("hello"));
  const std::vector<std::string> window = testing_support::window_child_environment();
  const std::string display = display_of(window);
  TempDir folder;
  const fs::path game_dir = folder.path / "game";
  fs::create_directories(game_dir);
  fs::copy_file(guest_program("hello"), game_dir / "EBOOT.ELF");
  std::vector<std::string> changes = window;
  changes.insert(changes.end(), {"FARROW_DATA_DIR=" + (folder.path / "data").string(), "FARROW_NO_LOG_FILE",
                                 "VK_ICD_FILENAMES=" + (folder.path / "no-driver.json").string()});
  RunningProgram run(folder.path, {game_dir.string()}, changes);
  ASSERT_GT(run.pid, 0);
  const auto end = std::chrono::steady_clock::now() + kStartCap;
  while (!gpu::window_viewable(display, "Farrow") && !run.reap() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(kPoll);
  }
  ASSERT_TRUE(gpu::window_viewable(display, "Farrow")) << "no error box; exit code " << run.code << "\n"
                                                       << run.out() << run.err();
  gpu::save_capture_png(gpu::grab_window("Farrow"), "no-game-window-box");
  EXPECT_FALSE(run.reap()) << "the program ended with its box up";
  std::chrono::milliseconds elapsed{0};
  ASSERT_TRUE(run.close_window(display, "Farrow", elapsed)) << run.out() << run.err();
  const std::string err = run.err();
  EXPECT_EQ(run.code, 1) << run.out() << err;
  EXPECT_TRUE(contains_text(err, "Renderer: unavailable ("));
  EXPECT_FALSE(contains_text(err, "running headless"));
  EXPECT_TRUE(contains_text(err, "FarrowNative error: Farrow cannot open its game window: "));
  EXPECT_TRUE(contains_text(err, "Install or update the Vulkan driver for your graphics card"));
  EXPECT_FALSE(contains_text(run.out(), "Runtime stopped"));
  EXPECT_FALSE(contains_text(run.out() + err, "Hello from the guest"));
}

// ---- From the setup pages into the game ----

constexpr unsigned long kDownKeysym = 0xFF54;  // XK_Down
constexpr unsigned long kLeftKeysym = 0xFF51;  // XK_Left

// The share of the grab's pixels near the colour.
double share_near(const gpu::Grab& grab, std::uint32_t rgb, int tolerance) {
  if (grab.rgb.empty()) return 0.0;
  std::size_t count = 0;
  for (const std::uint32_t pixel : grab.rgb) count += near_colour(pixel, rgb, tolerance) ? 1 : 0;
  return static_cast<double>(count) / static_cast<double>(grab.rgb.size());
}

// A focused row of a page: the kit's focus fill (217, 166, 75) at alpha
// 64/255 over the page's ink (30, 21, 15 at 246/255 over the window's
// 0x130E0B, which is 30, 21, 15 again): 30 + 0.251 x 187 = 77, 21 + 0.251 x
// 145 = 57, 15 + 0.251 x 60 = 30. The pointer's hover wash over it adds at
// most 9, inside the tolerance of 12.
constexpr std::uint32_t kFocusedRow = 0x4D391E;
// A focused primary button is filled with the kit's light accent.
constexpr std::uint32_t kLightAccent = 0xFBE6A6;

// A row across the page (at least 3 % of the window: a focused button is
// under 2 %) has the focus.
bool focused_row_shows(const gpu::Grab& grab) { return share_near(grab, kFocusedRow, 12) > 0.03; }
// A focused primary button (Play: about 2 % of the window; the light titles
// and outlines of other pages stay under 0.5 %).
bool focused_button_shows(const gpu::Grab& grab) { return share_near(grab, kLightAccent, 8) > 0.01; }

// Polls the window until it shows a picture other than before that passes
// shows, the same in two grabs in a row (the page's first passes, which move
// the focus, are over); false when the cap passes first.
bool next_page_settles(const std::string& title, const gpu::Grab& before,
                       const std::function<bool(const gpu::Grab&)>& shows, gpu::Grab& now) {
  const auto end = std::chrono::steady_clock::now() + kExitCap;
  gpu::Grab last;
  while (std::chrono::steady_clock::now() < end) {
    now = gpu::grab_window(title);
    const bool other = now.width != 0 && (now.width != before.width || now.rgb != before.rgb);
    if (other && shows(now) && now.width == last.width && now.rgb == last.rgb) return true;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A first run on an empty data folder, started in the folder that holds the
// disc image: the image page lists that folder, Down and Enter choose the
// image, Enter on the found page copies it, and the ready page's Play starts
// the game the image holds (picturewait) in the same window. The game runs,
// its picture fills the window, and no notice of the setup or the start
// stands over it.
TEST(SetupToGame, PlayOnTheReadyPageStartsTheGameInTheWindow) {
  FARROW_REQUIRE_WINDOW();
  FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
  FARROW_REQUIRE_GUEST_PROGRAM(guest_program("picturewait"));
  const std::string display = display_of(testing_support::window_child_environment());
  TempDir folder;
  const fs::path images = folder.path / "images";
  const fs::path data = folder.path / "data";
  fs::create_directories(images);
  testing_support::make_game_image(images / "game.iso",
                                   {{"PSP_GAME/SYSDIR/EBOOT.BIN", read_file(guest_program("picturewait"))}});
  const std::string title = "Farrow setup to game " + std::to_string(::getpid());
  std::vector<std::string> changes = testing_support::window_child_environment();
  changes.insert(changes.end(), {"FARROW_DATA_DIR=" + data.string(), "FARROW_GAME_DIR", "FARROW_NO_LOG_FILE",
                                 "FARROW_WINDOW_TITLE=" + title});
  testing_support::ChildStart how;
  how.working_folder = images;
  RunningProgram run(folder.path, {}, changes, how);
  ASSERT_GT(run.pid, 0);

  // The image page, its first row (the parent folder) focused.
  gpu::Grab image_page;
  ASSERT_TRUE(next_page_settles(title, gpu::Grab{}, focused_row_shows, image_page)) << "no setup page came up\n"
                                                                                    << run.out() << run.err();
  gpu::save_capture_png(image_page, "setup-to-game-image-page");
  EXPECT_TRUE(gpu::press_key_in_window(display, title, kDownKeysym));
  const gpu::Grab image_focused = picture_other_than(title, image_page);
  gpu::save_capture_png(image_focused, "setup-to-game-image-focused");
  EXPECT_TRUE(gpu::press_key_in_window(display, title, kReturnKeysym));

  // The found page, its copy row focused.
  gpu::Grab found_page;
  ASSERT_TRUE(next_page_settles(title, image_focused, focused_row_shows, found_page)) << "the image was not taken\n"
                                                                                      << run.out() << run.err();
  gpu::save_capture_png(found_page, "setup-to-game-found-page");
  EXPECT_TRUE(gpu::press_key_in_window(display, title, kReturnKeysym));
  ASSERT_TRUE(run.wait_for("Preparing the executable: 100%\n", kExitCap)) << run.out() << run.err();

  // The ready page, Play focused.
  gpu::Grab ready_page;
  ASSERT_TRUE(next_page_settles(title, found_page, focused_button_shows, ready_page)) << "no ready page\n"
                                                                                      << run.out() << run.err();
  gpu::save_capture_png(ready_page, "setup-to-game-ready-page");
  EXPECT_TRUE(gpu::press_key_in_window(display, title, kReturnKeysym));
  ASSERT_TRUE(run.wait_for("[guest] picturewait: waiting\n", kExitCap)) << "Play did not start the game\n"
                                                                        << run.out() << run.err();

  gpu::Grab grab;
  const std::string shown = window_settles(
      title,
      [](const gpu::Grab& g) {
        std::vector<testing_support::PixelExpectation> pixels = last_picture_pixels(g.width, g.height, true);
        // Where a notice's banner would stand: its top padding at the top
        // centre, 1.25F down, F = whole(height x 0.034) but at least 16.
        const std::uint32_t f = std::max<std::uint32_t>(16, g.height * 34 / 1000);
        pixels.push_back({g.width / 2, f + f / 4, 0xD07030, 3, "the top centre, where a notice would stand"});
        return testing_support::check_pixels(g, pixels);
      },
      grab);
  gpu::save_capture_png(grab, "setup-to-game-playing");
  EXPECT_EQ(shown, "") << "the game's picture does not fill the window alone\n" << run.out() << run.err();
  EXPECT_TRUE(fs::is_regular_file(data / "EBOOT.ELF"));

  std::chrono::milliseconds elapsed{0};
  ASSERT_TRUE(run.close_window(display, title, elapsed)) << run.out() << run.err();
  EXPECT_EQ(run.code, 4) << run.out() << run.err();
  EXPECT_FALSE(contains_text(run.out() + run.err(), "Validation Error"));
}

// ---- A restart from the menu hands the locks over ----

constexpr unsigned long kQKeysym = 0x0071;  // XK_q

// A process's open descriptors: the number, what it names, and the device
// and inode behind it (which a new socket, pipe or file never shares with
// one its predecessor had; unset for the shared inode of anonymous objects
// and for devices, which any process may open anew).
struct Descriptor {
  int fd;
  std::string target;
  std::optional<std::pair<dev_t, ino_t>> object;
};
std::vector<Descriptor> descriptors_of(pid_t pid) {
  std::vector<Descriptor> found;
  const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    Descriptor d{std::atoi(entry.path().filename().c_str()), fs::read_symlink(entry.path(), error).string(), {}};
    struct stat info {};
    if (!d.target.starts_with("anon_inode:") && ::stat(entry.path().c_str(), &info) == 0 && !S_ISCHR(info.st_mode)) {
      d.object = std::make_pair(info.st_dev, info.st_ino);
    }
    found.push_back(std::move(d));
  }
  std::sort(found.begin(), found.end(), [](const Descriptor& a, const Descriptor& b) { return a.fd < b.fd; });
  return found;
}

std::string listed(const std::vector<Descriptor>& descriptors) {
  std::string text;
  for (const Descriptor& d : descriptors) text += std::to_string(d.fd) + " -> " + d.target + "\n";
  return text;
}

// Presses the key and waits until the window's picture changes from what
// it showed (the focus or the page moved); false when it stays.
bool press_and_see_change(const std::string& display, const std::string& title, unsigned long keysym) {
  const gpu::Grab before = gpu::grab_window(title);
  if (!gpu::press_key_in_window(display, title, keysym)) return false;
  const gpu::Grab after = picture_other_than(title, before);
  return after.width != 0 && (after.width != before.width || after.rgb != before.rgb);
}

// A game installed in the data folder, then the menu's System page, "Set up
// game data again…" and "Close and set up": the game ends, and the program
// starts again in its place (the same process, now with --install) and
// shows the setup pages. That program holds the data folder's and the
// memory stick's locks, each once: a second run started now is refused,
// naming it. Of the game run's descriptors only the standard three and the
// locks live on in it.
TEST(RestartFromTheMenu, TheProgramStartedInPlaceHoldsTheLocksAndNothingElseOfTheGame) {
  FARROW_REQUIRE_WINDOW();
  FARROW_REQUIRE_GUEST_PROGRAM(guest_program("picturewait"));
  const std::string display = display_of(testing_support::window_child_environment());
  TempDir folder;
  const std::string title = "Farrow restart " + std::to_string(::getpid());
  const GameInWindow setup = game_in_window(folder.path, "picturewait", 2, "ui.menu_hint_seen=1\n", title, true);
  // A descriptor its launcher left open to it, as a shell or a file manager
  // may: the game run has it, the program started in its place must not.
  const fs::path handed = folder.path / "from-the-launcher.txt";
  const int launcher_fd = ::open(handed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(launcher_fd, 0);
  RunningProgram run(folder.path, setup.args, setup.changes);
  ::close(launcher_fd);
  ASSERT_GT(run.pid, 0);
  ASSERT_TRUE(run.wait_for("[guest] picturewait: waiting\n")) << run.out() << run.err();
  const std::vector<Descriptor> game_run = descriptors_of(run.pid);
  std::cout << "[restart] the game run's descriptors:\n" << listed(game_run);
  ASSERT_TRUE(std::any_of(game_run.begin(), game_run.end(), [&](const Descriptor& d) { return d.target == handed; }))
      << listed(game_run);

  EXPECT_TRUE(gpu::press_key_in_window(display, title, kEscapeKeysym));
  ASSERT_TRUE(run.wait_for("[menu] opened; the game is paused\n", kExitCap)) << run.out();
  gpu::Grab menu;
  ASSERT_EQ(window_settles(
                title, [](const gpu::Grab& g) { return focused_row_shows(g) ? "" : "no focused row"; }, menu),
            "")
      << "the menu";
  // Q: the tab before the first, System; three rows down from Resume.
  ASSERT_TRUE(press_and_see_change(display, title, kQKeysym)) << "Q did not change the menu's page";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(press_and_see_change(display, title, kDownKeysym)) << "Down " << i + 1;
  gpu::save_capture_png(gpu::grab_window(title), "restart-set-up-again-row");
  ASSERT_TRUE(press_and_see_change(display, title, kReturnKeysym)) << "no confirmation";
  ASSERT_TRUE(press_and_see_change(display, title, kLeftKeysym)) << "the focus did not move to Close and set up";
  gpu::save_capture_png(gpu::grab_window(title), "restart-close-and-set-up");
  EXPECT_TRUE(gpu::press_key_in_window(display, title, kReturnKeysym));

  // The program started in place shows the setup pages.
  const auto started_again = [&] {
    const std::string out = run.out();
    const std::size_t first = out.find("Renderer: Vulkan on ");
    return first != std::string::npos && out.find("Renderer: Vulkan on ", first + 1) != std::string::npos;
  };
  const auto end = std::chrono::steady_clock::now() + kStartCap;
  while (!started_again() && !run.reap() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(kPoll);
  ASSERT_TRUE(started_again()) << "the program did not start again\n" << run.out() << run.err();
  gpu::Grab page;
  ASSERT_TRUE(next_page_settles(title, gpu::Grab{}, focused_row_shows, page)) << "no setup page\n"
                                                                              << run.out() << run.err();
  gpu::save_capture_png(page, "restart-setup-page");
  std::string command_line = read_file("/proc/" + std::to_string(run.pid) + "/cmdline");
  std::replace(command_line.begin(), command_line.end(), '\0', ' ');
  EXPECT_EQ(command_line, kBuiltProgram.string() + " --install ");

  // Its descriptors: the locks once each, and nothing else the game run had
  // but the streams this test gave it (the program copies them to tee its
  // output).
  const fs::path& data = setup.data;
  const std::vector<Descriptor> restarted = descriptors_of(run.pid);
  std::cout << "[restart] the restarted program's descriptors:\n" << listed(restarted);
  std::vector<std::string> locks;
  for (const Descriptor& d : restarted) {
    if (d.target.starts_with(data.string())) locks.push_back(d.target);
  }
  std::sort(locks.begin(), locks.end());
  std::vector<std::string> expected{data.string(), (data / "FarrowNative.lock").string(), (data / "ms0").string(),
                                    (data / "ms0" / "FarrowNative.lock").string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(locks, expected) << listed(restarted);
  for (const Descriptor& d : restarted) {
    const bool stream = d.target == run.out_file.string() || d.target == run.err_file.string();
    const bool lock = std::find(expected.begin(), expected.end(), d.target) != expected.end();
    if (d.fd <= 2 || !d.object || stream || lock) continue;
    for (const Descriptor& old : game_run) {
      EXPECT_FALSE(old.object == d.object)
          << "descriptor " << d.fd << " (" << d.target << ") is the game run's " << old.fd;
    }
  }

  // A second run on the same data folder is refused, naming it.
  const fs::path second = folder.path / "second";
  fs::create_directories(second);
  RunningProgram again(second, {}, {"FARROW_DATA_DIR=" + data.string(), "FARROW_NO_LOG_FILE"});
  ASSERT_GT(again.pid, 0);
  const auto again_end = std::chrono::steady_clock::now() + kExitCap;
  while (!again.reap() && std::chrono::steady_clock::now() < again_end) std::this_thread::sleep_for(kPoll);
  ASSERT_TRUE(again.exited) << "the second run did not end\n" << again.out() << again.err();
  EXPECT_EQ(again.code, 1) << again.out() << again.err();
  EXPECT_TRUE(contains_text(again.err(), "FarrowNative error: Another run of FarrowNative (process " +
                                             std::to_string(run.pid) + ", started 20"));
  EXPECT_TRUE(contains_text(again.err(), ") is using the data folder \"" + data.string() +
                                             "\". Only one run can use a data folder at a time: end that run, then "
                                             "start FarrowNative again.\n"));

  std::chrono::milliseconds elapsed{0};
  ASSERT_TRUE(run.stop_with(SIGTERM, elapsed)) << run.out() << run.err();
  EXPECT_EQ(run.code, 1) << run.out() << run.err();
  EXPECT_FALSE(contains_text(run.out() + run.err(), "Validation Error"));
}

}  // namespace
}  // namespace velmora
