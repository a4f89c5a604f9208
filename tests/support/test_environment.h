#pragma once

// What the tests set up around the program: the environment of the child
// processes they start, and the X server and Vulkan driver of the tests that
// open a window.
//
// Every child process starts with:
// - FARROW_NO_RENDER=1: no window, no renderer, unpaced; a test that wants a
//   window adds window_child_environment(), which removes it again;
// - SDL_AUDIO_DRIVER=dummy: SDL's silent driver (unset, SDL picks ALSA and
//   fails noisily on a machine without a sound card);
// - FARROW_NO_LOG_FILE=1 and FARROW_NO_BUSY_CLOCK=1: no log in the data
//   folder, and virtual time that does not follow the host's clock inside
//   HLE calls;
// - under the sanitizers, LeakSanitizer told to leave the third-party
//   libraries' allocations alone.
//
// A test with a window gets its own Xvfb (on a display it picks), DISPLAY,
// a private XDG_RUNTIME_DIR, Mesa's software Vulkan driver lavapipe as the
// only driver (VK_ICD_FILENAMES) and the Khronos validation layer
// (VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation; the program asks for no
// layer itself). The layer prints "Validation Error" on standard output for
// every misuse, also for objects still alive when the device is destroyed;
// CTest fails such a case on that text.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "required_tools.h"

namespace velmora::testing_support {

// An X server of our own: Xvfb on a display it picks, killed when the object
// goes. display is empty when Xvfb could not be started.
struct Xvfb {
  explicit Xvfb(const char* screen = "1920x1200x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  pid_t pid = -1;
  std::string display;
};

// True on a CI machine (CI=true): there a missing Xvfb, lavapipe or
// validation layer fails a window test instead of skipping it.
bool ci_run();

// Starts this process's Xvfb on first use and sets DISPLAY, XDG_RUNTIME_DIR,
// SDL_VIDEO_DRIVER=x11, VK_ICD_FILENAMES and VK_INSTANCE_LAYERS in this
// process's environment, and removes FARROW_NO_RENDER and WAYLAND_DISPLAY.
// Returns empty text when a window can be opened, else why not (naming the
// package to install when something is missing).
std::string prepare_window_environment();

// Why an Xvfb object has no display: Xvfb is not installed (with the package
// to install), or it did not start.
std::string xvfb_failure_text();

// Sets (value not null) or removes a variable of this process's environment,
// both the C library's and the copy SDL took of it at its first use (SDL
// reads its hints from that copy). The first change of each variable in a
// test is remembered for restore_environment.
void set_environment(const char* name, const char* value);

// Puts back every variable set_environment changed since the last call; the
// test programs call it at the end of every test case.
void restore_environment();

// lavapipe's manifest, or empty text when it is not installed.
std::string lavapipe_manifest();

// The environment of a child process: this process's own without the
// TANDRIL_ and FARROW_ switches, plus the entries listed above, then the
// changes ("NAME=value" sets, a bare "NAME" removes). The result is a list of
// "NAME=value" entries.
std::vector<std::string> child_environment(const std::vector<std::string>& changes = {});

// Changes for a child process that opens a window: the variables of
// prepare_window_environment (which it calls) and FARROW_NO_RENDER removed;
// under the sanitizers also LD_PRELOAD, which keeps the third-party libraries
// loaded in the child as in this process.
// Empty when a window cannot be opened (the caller skips or fails first).
std::vector<std::string> window_child_environment();

// One run of the built program: its exit status (-1 when it did not exit
// normally) and what it wrote on standard output and standard error.
struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the built FarrowNative on the game folder with child_environment of
// the changes, waits for it, and answers what it did; its two streams pass
// through "out.txt" and "err.txt" in the folder. Its data folder is "data" in
// the folder (FARROW_DATA_DIR; not made) unless the changes say otherwise:
// every run of the program holds its data folder's lock, and many run at
// once. Fails the test when the program cannot be started.
ProgramRun run_built_program(const std::filesystem::path& game_folder, const std::vector<std::string>& changes = {});

// The same for any program (arguments[0] is its path), its two streams
// passing through "out.txt" and "err.txt" in output_folder, its data folder
// "data" there.
ProgramRun run_command(const std::vector<std::string>& arguments, const std::filesystem::path& output_folder,
                       const std::vector<std::string>& changes = {});

// The text of the "[guest] " lines (what the guest program printed), without
// their tag.
std::string guest_lines(const std::string& err);

// The third-party libraries the window tests use, by file name.
std::vector<const char*> third_party_libraries();

// The LeakSanitizer suppressions of the third-party libraries (Mesa's
// drivers, LLVM, the Vulkan loader and layer, the X libraries, D-Bus), one
// "leak:<library>" a line. The window tests also keep these libraries loaded
// until the process ends: an unloaded library's allocations could no longer
// be told apart.
const char* third_party_leak_suppressions();

}  // namespace velmora::testing_support

// In a test body: skips the test when no window can be opened; fails it on
// CI and under the test command (required_tools.h).
#define FARROW_REQUIRE_WINDOW()                                                                        \
  do {                                                                                                 \
    const std::string farrow_window_reason = ::velmora::testing_support::prepare_window_environment(); \
    if (!farrow_window_reason.empty()) {                                                               \
      if (::velmora::testing_support::ci_run()) FAIL() << farrow_window_reason;                        \
      FARROW_SKIP_FOR_MISSING(farrow_window_reason);                                                   \
    }                                                                                                  \
  } while (0)
