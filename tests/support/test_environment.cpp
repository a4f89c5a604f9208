/*
 * Builds the surroundings in which tests open windows and start child processes. The first request
 * for a window looks for a software Vulkan driver and a validation layer, starts a private X
 * server and makes a runtime folder; the result, good or bad, is kept for the life of the process.
 * Changes to this process's own environment remember the first old value of each variable until a
 * restore. Children do not simply inherit that environment: their list is rebuilt from it,
 * filtered, given defaults and then the caller's changes. Running a command ties these together,
 * sending both output streams through files that are read once the child has ended.
 */
#include "test_environment.h"

#include "capped_wait.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>

#include "capped_wait.h"

extern char** environ;

namespace velmora::testing_support {

namespace fs = std::filesystem;

namespace {

constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

// How long Xvfb may take to start, or to end once asked.
constexpr auto kXvfbCap = std::chrono::seconds(120);

bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

// Folders are tried in the order given, so an earlier one wins. With the error code a folder that
// does not exist yields an empty iteration instead of an exception. The prefix leaves room for
// what follows it: "lvp_icd" also matches "lvp_icd.x86_64.json".
std::string first_existing(std::initializer_list<const char*> folders, std::string_view prefix) {
  for (const char* folder : folders) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix) && name.ends_with(".json")) return entry.path().string();
    }
  }
  return {};
}

std::string validation_layer_manifest() {
  return first_existing({"/usr/share/vulkan/explicit_layer.d", "/etc/vulkan/explicit_layer.d",
                         "/usr/local/share/vulkan/explicit_layer.d"},
                        "VkLayer_khronos_validation");
}

// What prepare_window_environment set up once for this process.
struct WindowState {
  // Set before the first attempt, so a failed set-up is not repeated: later calls get the same
  // reason back at once.
  bool tried = false;
  std::string reason;
  std::unique_ptr<Xvfb> server;
  std::string runtime_dir;
  std::string icd;

  ~WindowState() {
    // The server is ended before the runtime folder is removed; left to the members' own
    // destruction it would go only after this body.
    server.reset();
    if (!runtime_dir.empty()) {
      std::error_code ignored;
      fs::remove_all(runtime_dir, ignored);
    }
  }
};

// A function's static: made at first use and destroyed at normal process exit, which is when the
// server ends and the runtime folder goes.
WindowState& window_state() {
  static WindowState state;
  return state;
}

// The suppressions file handed to sanitized child processes, written once.
std::string leak_suppressions_file() {
  static const std::string path = [] {
    const fs::path folder = fs::temp_directory_path() / "farrow-test-lsan";
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path file = folder / "third-party.supp";
    // Test processes may run at once and share the final name, so each writes under a name with
    // its own process id and renames it into place. A reader then finds a whole file, never a
    // half-written one.
    const fs::path part = folder / ("third-party.supp." + std::to_string(::getpid()));
    {
      // The inner block closes the stream, and so flushes it, before the rename.
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out << third_party_leak_suppressions();
    }
    fs::rename(part, file, ec);
    return file.string();
  }();
  return path;
}

// The third-party libraries that SDL and the Vulkan loader load and unload
// again: kept loaded for the whole process, so that LeakSanitizer still
// knows whose allocations it finds at the end.
void keep_third_party_libraries_loaded() {
  // The handles are dropped on purpose: RTLD_NODELETE keeps a library mapped whatever is closed
  // later. A library that is not installed just gives null and is passed over.
  for (const char* name : third_party_libraries()) ::dlopen(name, RTLD_NOW | RTLD_NODELETE | RTLD_GLOBAL);
}

}  // namespace

// Each early return leaves display empty, which is how callers see that there is no server.
Xvfb::Xvfb(const char* screen) {
  if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) return;
  int fds[2];
  if (::pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The child gives up the read end and this process closes its write end after the spawn. Were
  // the write end kept open here, a server that died would never bring the end of the pipe to the
  // reader.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string fd_text = std::to_string(fds[1]);
  // -noreset: by default the server resets when its last client goes, and a
  // client that connects during the reset is refused ("x11 not available"),
  // which a busy machine hits between two windows of one test.
  const char* argv[] = {"Xvfb",   "-displayfd", fd_text.c_str(), "-noreset", "-nolisten",
                        "tcp",    "-screen",    "0",             screen,     nullptr};
  const int rc = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    // After a failed spawn the value of pid is unspecified; -1 keeps the destructor from
    // signalling some other process.
    pid = -1;
    ::close(fds[0]);
    return;
  }
  // Xvfb writes its display number once it accepts clients, and closes the
  // pipe when it fails.
  const std::string number = read_line_within(fds[0], "Xvfb's display number", kXvfbCap);
  ::close(fds[0]);
  // The server's "99" becomes ":99". If nothing came, pid stays set, so the destructor still ends
  // the process.
  if (!number.empty()) display = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    wait_child(pid, "Xvfb, asked to end,", kXvfbCap);
  }
}

namespace {

// Old values by variable name; an entry without a value means that the variable was not set, so
// restoring removes it.
std::map<std::string, std::optional<std::string>>& saved_environment() {
  static std::map<std::string, std::optional<std::string>> saved;
  return saved;
}

void put_environment(const char* name, const char* value) {
  SDL_Environment* sdl = SDL_GetEnvironment();
  if (value != nullptr) {
    ::setenv(name, value, 1);
    if (sdl != nullptr) SDL_SetEnvironmentVariable(sdl, name, value, true);
  } else {
    ::unsetenv(name);
    if (sdl != nullptr) SDL_UnsetEnvironmentVariable(sdl, name);
  }
}

}  // namespace

void set_environment(const char* name, const char* value) {
  auto& saved = saved_environment();
  // Only the first change records the old value: with DISPLAY going from ":0" to ":5" to ":6", a
  // restore gives ":0". The text is copied at once, since a later setenv may invalidate what
  // getenv returned.
  if (saved.find(name) == saved.end()) {
    const char* old = std::getenv(name);
    saved[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  }
  put_environment(name, value);
}

void restore_environment() {
  for (const auto& [name, value] : saved_environment()) put_environment(name.c_str(), value ? value->c_str() : nullptr);
  // Forgetting the saved values lets the next change of a variable record its value afresh.
  saved_environment().clear();
}

std::string xvfb_failure_text() { return have_tool("Xvfb") ? "Xvfb did not start" : missing_tool_text("Xvfb", "xvfb"); }

bool ci_run() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

std::string lavapipe_manifest() {
  return first_existing({"/usr/share/vulkan/icd.d", "/etc/vulkan/icd.d", "/usr/local/share/vulkan/icd.d"}, "lvp_icd");
}

std::string prepare_window_environment() {
  WindowState& state = window_state();
  // This part runs once per process; the variables further down are set on every successful call,
  // because restore_environment takes them away again between tests.
  if (!state.tried) {
    state.tried = true;
    keep_third_party_libraries_loaded();
    state.icd = lavapipe_manifest();
    if (state.icd.empty()) {
      state.reason = missing_tool_text("lavapipe, Mesa's software Vulkan driver,", "mesa-vulkan-drivers");
    } else if (validation_layer_manifest().empty()) {
      state.reason = missing_tool_text("the Khronos validation layer", "vulkan-validationlayers");
    } else {
      state.server = std::make_unique<Xvfb>();
      if (state.server->display.empty()) state.reason = xvfb_failure_text();
    }
    if (state.reason.empty()) {
      std::string pattern = (fs::temp_directory_path() / "farrow-xdg-XXXXXX").string();
      // mkdtemp replaces the X's in the buffer itself, so pattern holds the real path afterwards.
      // The folder is open to its owner alone.
      if (::mkdtemp(pattern.data()) == nullptr) {
        state.reason = "cannot make a runtime folder";
      } else {
        state.runtime_dir = pattern;
      }
    }
  }
  if (!state.reason.empty()) return state.reason;
  set_environment("DISPLAY", state.server->display.c_str());
  set_environment("XDG_RUNTIME_DIR", state.runtime_dir.c_str());
  set_environment("SDL_VIDEO_DRIVER", "x11");
  set_environment("VK_ICD_FILENAMES", state.icd.c_str());
  set_environment("VK_INSTANCE_LAYERS", kValidationLayer);
  set_environment("WAYLAND_DISPLAY", nullptr);
  set_environment("FARROW_NO_RENDER", nullptr);
  return {};
}

std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.starts_with("TANDRIL_") || entry.starts_with("FARROW_")) continue;
    env.push_back(entry);
  }
  // Defaults come before the caller's changes and are applied in order, so the later entry for a
  // name wins. A bare "FARROW_NO_RENDER" from the caller thus removes the "FARROW_NO_RENDER=1" put
  // in here.
  std::vector<std::string> all{"FARROW_NO_RENDER=1", "SDL_AUDIO_DRIVER=dummy", "FARROW_NO_LOG_FILE=1",
                               "FARROW_NO_BUSY_CLOCK=1"};
  if (sanitized_build()) {
    const char* existing = std::getenv("LSAN_OPTIONS");
    std::string options = existing != nullptr && *existing != '\0' ? std::string(existing) + ":" : std::string();
    all.push_back("LSAN_OPTIONS=" + options + "suppressions=" + leak_suppressions_file());
  }
  all.insert(all.end(), changes.begin(), changes.end());
  for (const std::string& change : all) {
    // Without a "=" find gives npos and the whole text is the name. Whole names are compared, so a
    // change of "PATH" leaves "PATH_EXTRA" alone.
    const std::string name = change.substr(0, change.find('='));
    std::erase_if(env, [&](const std::string& entry) { return entry.substr(0, entry.find('=')) == name; });
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

namespace {

// Under the sanitizers a window child keeps the third-party libraries loaded
// as this process does: they are preloaded (a preloaded library is never
// unloaded), after the AddressSanitizer runtime, which must come first. The
// paths are those this process loaded. Empty in a plain build.
std::string sanitizer_preload() {
  if (!sanitized_build()) return {};
  struct Found {
    std::string runtime;
    std::map<std::string, std::string> libraries;  // file name -> path
  } found;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        // The callback is a plain C function pointer and cannot capture, so the results travel
        // through data. Returning 0 continues the walk; objects without a name, such as the main
        // program, are passed over.
        auto& f = *static_cast<Found*>(data);
        if (info->dlpi_name == nullptr || *info->dlpi_name == '\0') return 0;
        const std::string path = info->dlpi_name;
        const std::string name = fs::path(path).filename().string();
        if (name.starts_with("libasan.so")) f.runtime = path;
        for (const char* library : third_party_libraries()) {
          if (name == library) f.libraries[name] = path;
        }
        return 0;
      },
      &found);
  // Without a shared AddressSanitizer runtime among the loaded objects there is nothing to put
  // first, so nothing is preloaded.
  if (found.runtime.empty()) return {};
  // In the list's order: the Vulkan loader before the layer, which needs it.
  std::string preload = found.runtime;
  for (const char* library : third_party_libraries()) {
    if (const auto it = found.libraries.find(library); it != found.libraries.end()) preload += ":" + it->second;
  }
  return preload;
}

}  // namespace

// The values name this process's server and runtime folder, so a child given them must finish
// before this process exits. The call also changes this process's own environment, through
// prepare_window_environment.
std::vector<std::string> window_child_environment() {
  if (!prepare_window_environment().empty()) return {};
  const WindowState& state = window_state();
  std::vector<std::string> changes{"DISPLAY=" + state.server->display,
                                   "XDG_RUNTIME_DIR=" + state.runtime_dir,
                                   "SDL_VIDEO_DRIVER=x11",
                                   "VK_ICD_FILENAMES=" + state.icd,
                                   std::string("VK_INSTANCE_LAYERS=") + kValidationLayer,
                                   "WAYLAND_DISPLAY",
                                   "FARROW_NO_RENDER"};
  if (const std::string preload = sanitizer_preload(); !preload.empty()) changes.push_back("LD_PRELOAD=" + preload);
  return changes;
}

// These names are both opened with dlopen and compared whole with the file names of loaded
// objects, so each must carry its exact version suffix. The order is also the preload order.
std::vector<const char*> third_party_libraries() {
  return {"libX11.so.6",       "libX11-xcb.so.1",  "libxcb.so.1",       "libXext.so.6",    "libXcursor.so.1",
          "libXi.so.6",        "libXrandr.so.2",   "libXfixes.so.3",    "libXss.so.1",     "libxkbcommon.so.0",
          "libdbus-1.so.3",    "libvulkan.so.1",   "libvulkan_lvp.so",  "libLLVM-15.so.1",
          "libVkLayer_khronos_validation.so"};
}

// LeakSanitizer matches each pattern as a part of the module's name, so "libLLVM" covers whatever
// version follows.
const char* third_party_leak_suppressions() {
  return "leak:libvulkan_lvp.so\n"
         "leak:libLLVM\n"
         "leak:libvulkan.so\n"
         "leak:libVkLayer_khronos_validation.so\n"
         "leak:libX11.so\n"
         "leak:libX11-xcb.so\n"
         "leak:libxcb\n"
         "leak:libdbus-1.so\n";
}

ProgramRun run_command(const std::vector<std::string>& arguments, const std::filesystem::path& output_folder,
                       const std::vector<std::string>& changes) {
  // A data folder of its own unless the changes name one: a run of the
  // program holds its data folder's lock, and tests run many at once.
  std::vector<std::string> with_data{"FARROW_DATA_DIR=" + (output_folder / "data").string()};
  with_data.insert(with_data.end(), changes.begin(), changes.end());
  std::vector<std::string> environment = child_environment(with_data);
  std::vector<char*> envp;
  // The pointers lead into the strings of environment, which must neither change nor go away
  // before the spawn. The same holds for words and argv below.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = arguments;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::filesystem::path out_file = output_folder / "out.txt";
  const std::filesystem::path err_file = output_folder / "err.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Files rather than pipes: a child with much output cannot block on a full pipe while this
  // process only waits. The output folder must exist already, as O_CREAT makes just the file.
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  ProgramRun run;
  // No search of PATH here, unlike the start of Xvfb, so the first argument has to be a path.
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // Records a failure without ending the test; the caller goes on with code -1 and empty texts.
    ADD_FAILURE() << "cannot start " << arguments.front();
    return run;
  }
  const int status = wait_child(pid, arguments.front() + " (" + output_folder.string() + ")");
  // A child ended by a signal has no exit status and gives -1.
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const auto read_text = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  run.out = read_text(out_file);
  run.err = read_text(err_file);
  return run;
}

// The game folder is also the output folder, so out.txt, err.txt and the default data folder land
// beside the game's files.
ProgramRun run_built_program(const std::filesystem::path& game_folder, const std::vector<std::string>& changes) {
  const std::string program = (std::filesystem::path(FARROW_TEST_BINARY_DIR) / "FarrowNative").string();
  return run_command({program, game_folder.string()}, game_folder, changes);
}

std::string guest_lines(const std::string& err) {
  std::string guest;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // 8 is the length of "[guest] ". From "[guest] hi" and "loading" only "hi" remains, and each
    // kept line ends with a newline even if the last one had none.
    if (line.starts_with("[guest] ")) guest += line.substr(8) + '\n';
  }
  return guest;
}

}  // namespace velmora::testing_support
