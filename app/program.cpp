#include "app/program.h"

#include <SDL3/SDL.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "adhoc/adhoc_shutdown.h"
#include "app/adhoc_server_mode.h"
#include "app/builtin_profile.h"
#include "app/command_line.h"
#include "app/console_setup.h"
#include "app/corpus.h"
#include "app/folders.h"
#include "app/game_dir.h"
#include "app/installer_ui.h"
#include "app/log_file.h"
#include "app/restart.h"
#include "app/run_lock.h"
#include "app/start_up.h"
#include "base/error.h"
#include "base/folder_lock.h"
#include "base/hex.h"
#include "base/part_file.h"
#include "base/stop_request.h"
#include "base/switches.h"
#include "core/diagnostics.h"
#include "core/game_profile.h"
#include "core/guest_memory.h"
#include "core/interpreter_options.h"
#include "core/nid_names.h"
#include "core/psp_executable.h"
#include "core/runtime.h"
#include "core/sha256.h"
#include "ge/bridge/display_ge_audio.h"
#include "ge/ge_report.h"
#include "kernel/boot/hle_boot.h"
#include "kernel/diagnostics/stall_watchdog.h"
#include "kernel/threads/kernel.h"
#include "media/audio_output.h"

namespace velmora {

namespace {

constexpr std::uint64_t kDefaultMaxDispatches = 4'000'000'000ull;

// TANDRIL_MAX_DISPATCHES: unset or empty gives the default; otherwise a whole
// unsigned number in decimal, "0x" hexadecimal or leading-zero octal, above 0
// and within 64 bits. A sign or leading blanks are refused as well.
std::uint64_t max_dispatches() {
  const char* text = std::getenv("TANDRIL_MAX_DISPATCHES");
  if (text == nullptr || text[0] == '\0') return kDefaultMaxDispatches;
  const auto invalid = [text] { return tandril::Error(std::string("Invalid TANDRIL_MAX_DISPATCHES value: ") + text); };
  std::uint64_t value = 0;
  if (!parse_switch_number(text, value) || value == 0) throw invalid();
  return value;
}

// Ends the host threads a run starts (the stall watchdog, the renderer's
// decode, prewarm, capture and texture-pack threads, the audio device's) and
// shuts the window, the menu's drawing and Vulkan down, here on the main
// thread. Returning from main runs exit handlers and destroys statics; a
// thread still running then reads freed memory, and a driver torn down under
// the renderer never finishes its last wait. Safe to call again.
void end_host_threads() {
  tandril::stop_stall_watchdog();
  if (gpu::VulkanRenderer* renderer = active_renderer()) renderer->shutdown();
  close_audio_output();
}

// Step 6: the executable must be a regular file.
void require_executable(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw std::filesystem::filesystem_error("cannot query the executable", path, error);
  }
  if (!std::filesystem::is_regular_file(status)) {
    throw tandril::Error("Missing " + path.string() + " (run " + game_profile().product_id +
                         " --install /path/to/image.iso)");
  }
}

// With a display and no game window the player would see nothing of a game
// running on headless: the reason goes into an error box (and, through the
// exception, on standard error), and the start-up ends with exit code 1.
[[noreturn]] void stop_without_window(const std::string& failure) {
  const GameProfile& profile = game_profile();
  const std::string title = profile.title_word;
  const std::string message =
      title + " cannot open its game window: " + failure + "\n\n" + title +
      " draws its window with Vulkan. Install or update the Vulkan driver for your graphics card (on Debian or "
      "Ubuntu the mesa-vulkan-drivers package, or your card maker's driver), and check that other programs can open "
      "windows on this display.";
  install::show_message_box(SDL_MESSAGEBOX_ERROR, title.c_str(), message, {{0, "Quit", 3}});
  throw tandril::Error(message);
}

// The data folder, or an empty path when none can be found (the game folder
// may come from the command line; the search for it reports the failure).
std::filesystem::path data_folder_if_any() {
  try {
    return data_directory();
  } catch (const std::exception&) {
    return {};
  }
}

// Takes the folder's run lock for the run. A second run ends here, before it
// has written anything there, and says which run holds the folder: in a box
// when there is a display, and (through the exception) on standard error; a
// signal that ends it while the box shows says the same on standard error. A
// folder where no lock can be had is named in the game window's notice too.
void hold_run_lock_or_end(const std::filesystem::path& folder, std::string_view what) {
  const GameProfile& profile = game_profile();
  try {
    const std::string unlocked = hold_run_lock(folder, what, std::string("start ") + profile.product_id + " again");
    // Said on the console already; over the game once the boot has made
    // the window.
    if (!unlocked.empty()) start_notice(unlocked, false);
  } catch (const RunLockRefused& refused) {
    const std::string title = std::string(profile.title_word) + " is already running";
    install::show_box_if_display(title, refused.box_text,
                                 profile.product_id + std::string(" error: ") + refused.what() + "\n");
    throw;
  }
}

// Step 12, the branch that loads the edition's corpus library.
void register_corpus_library(tandril::Runtime& runtime, const Edition& edition, const std::string& digest) {
  const std::filesystem::path path = corpus_library_path(edition);
  std::error_code error;
  if (path.empty() || !std::filesystem::exists(path, error)) {
    std::cout << "No recompiled code for " << edition.label << " (" << path.string()
              << "); it runs under the interpreter." << std::endl;
    return;
  }
  std::string reason;
  const CorpusLibrary library = load_corpus_library(path, digest, reason);
  if (!library.ok) {
    std::cerr << "warning: cannot use " << path.string() << ": " << reason << std::endl;
    return;
  }
  library.register_function(&runtime);
}

int run(int argc, char** argv) {
  const GameProfile& profile = game_profile();
  keep_handed_over_locks();

  if (argc >= 2 && std::strcmp(argv[1], "--adhoc-server") == 0) return run_adhoc_server(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << profile.product_id << ' ' << version_text() << std::endl;
    return 0;
  }

  CommandLineOptions options;
  try {
    options = parse_command_line(argc, argv);
  } catch (const UsageError& usage) {
    const std::string message = usage.what() != nullptr ? usage.what() : "Unknown exception";
    if (message.empty()) {
      std::cout << usage_text() << std::flush;
      return 0;
    }
    std::cerr << profile.product_id << ": " << message << '\n' << usage_text() << std::flush;
    return 2;
  }
  if (options.image) return install_from_command_line(options);

  // From here SIGINT and SIGTERM end the setup pages or the run as closing
  // the window does, through this one handler: SDL is told to put none of
  // its own (which would only make quit events).
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  install_stop_request_handlers();
  // One run per data folder: the log is moved aside and begun only under its
  // lock, so a second start never takes the first run's log away.
  const std::filesystem::path data_folder = data_folder_if_any();
  if (!data_folder.empty()) hold_run_lock_or_end(data_folder, "data folder");
  open_log_file();
  const GameFiles files = resolve_game_dir(options);
  if (!files.found) {
    // A signal ended the setup's pages: say so (no game data, exit code 1).
    if (stop_requested()) std::cerr << "Setup: " << stop_request_message() << std::endl;
    return 1;
  }
  // A setup may have made the data folder only now. And one run per memory
  // stick, wherever it is reached from (its lock file is in the folder it
  // resolves to); its folder is made as the file system's start would.
  if (!data_folder.empty()) hold_run_lock_or_end(data_folder, "data folder");
  if (!files.saves_root.empty()) {
    // Made as every folder of the player's is, synced into its parent (a
    // failure shows at its lock).
    (void)make_folders(files.saves_root);
    hold_run_lock_or_end(files.saves_root, "memory stick");
  }
  remove_start_leftovers(data_folder, files.saves_root);
  report_refused_save_notes(files.saves_root, data_folder);
  require_executable(files.executable);

  // Read once, within the guest memory it has to fit in (no larger file could
  // be loaded), and never waiting on a FIFO or a device: the digest and the
  // load then see the same bytes.
  const std::uint32_t load_address = profile.load_address;
  const std::uint32_t memory_size = profile.memory_size;
  const std::uint64_t memory_end = std::uint64_t{tandril::kRamStart} + memory_size;
  const std::uint64_t room = load_address < memory_end ? memory_end - load_address : 0;
  std::vector<std::uint8_t> image = tandril::read_psp_executable_file(files.executable, room);
  const std::string digest = tandril::sha256_hex(image);
  const Edition* edition = set_current_edition(find_edition_by_executable(digest));
  const bool known = is_known_executable(digest);
  if (!known) {
    std::cerr << "warning: " << files.executable.string() << " (SHA-256 " << digest
              << ") is not an executable this build knows; it runs under the interpreter, without recompiled code"
              << std::endl;
  } else if (edition != nullptr) {
    std::cout << "Edition:    " << edition->label << std::endl;
  }

  const tandril::PspExecutable executable(std::move(image), files.executable.string());
  if (executable.memory_needed(load_address) > memory_size) {
    throw tandril::Error("The executable needs more than the " + std::to_string(memory_size >> 20) +
                         " MiB of guest memory this profile declares");
  }
  tandril::Runtime runtime(memory_size);
  tandril::add_generated_nid_rows(runtime.nid_names());
  executable.load(runtime.memory(), load_address);

  if (std::getenv("TANDRIL_NO_AOT") != nullptr) {
    std::cout << "TANDRIL_NO_AOT: recompiled code not registered; it runs under the interpreter." << std::endl;
  } else if (known && (edition == nullptr || edition->linked != 0)) {
    register_linked_corpus(runtime);
    check_recompiled_code(runtime, digest);
  } else if (edition != nullptr) {
    register_corpus_library(runtime, *edition, digest);
  }
  // Recompiled code only: the boot adds import stubs and kernel functions to
  // the same registry, and those run no game code.
  const std::uint64_t recompiled = runtime.registered_function_count();

  // Services the kernel and the HLE families reach through seams: the
  // settings it asks while pacing, the performance counters, the
  // framebuffer-texture record and the families above the kernel.
  install_start_up_services();

  tandril::boot_hle(runtime, executable, files.disc_image, files.saves_root);
  if (const std::string& failure = renderer_window_failure(); !failure.empty()) stop_without_window(failure);
  // What the start found shows over the game now that its window is up.
  show_start_notices();

  const std::uint32_t entry = executable.entry_point(load_address);
  std::cout << profile.product_id << " PSP bootstrap\n"
            << "Executable: " << files.executable.string() << '\n'
            << "SHA-256:    " << digest << '\n'
            << "Disc image: " << (files.disc_image.empty() ? std::string("<none>") : files.disc_image.string()) << '\n'
            << "Entry:      " << hex_u32(entry) << '\n'
            << "Functions:  " << recompiled << std::endl;
  if (recompiled == 0) {
    if (tandril::interpreter_enabled()) {
      std::cout << "No recompiled code is linked; running under the interpreter." << std::endl;
    } else {
      std::cout << "No recompiled code is linked, and the interpreter is off (TANDRIL_NO_INTERPRETER). Generate the "
                   "corpus and rebuild."
                << std::endl;
      return 3;
    }
  }

  const std::uint64_t limit = max_dispatches();
  runtime.run(entry, limit);

  std::cout << "Runtime stopped: " << runtime.stop_message() << std::endl;
  adhoc::adhoc_shutdown();
  end_host_threads();
  if (restart_for_setup_requested()) return restart_for_setup(argv[0]);
  if (restart_for_save_requested()) return restart_for_save(argv);

  std::cout << tandril::Kernel::instance().dump_threads() << std::endl;
  tandril::print_hle_histogram(runtime, 25);
  print_ignored_ge_commands();
  return runtime.stop_message().empty() ? 0 : 4;
}

}  // namespace

int program_main(int argc, char** argv) {
  install_game_profile(builtin_game_profile());
  int code = 1;
  try {
    code = run(argc, argv);
  } catch (const std::exception& failure) {
    adhoc::adhoc_shutdown();
    std::cerr << game_profile().product_id << " error: " << failure.what() << std::endl;
  }
  end_host_threads();
  return code;
}

}  // namespace velmora
