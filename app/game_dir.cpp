#include "app/game_dir.h"

#include <cstddef>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/disc_check.h"
#include "app/folders.h"
#include "app/installer.h"
#include "app/installer_ui.h"
#include "base/env.h"
#include "base/error.h"
#include "base/replace.h"
#include "core/game_profile.h"
#include "kernel/boot/hle_boot.h"
#include "system/save_store.h"
#include "texpack/pack_installer.h"
#include "ui/menu_state.h"

namespace velmora {

namespace {

// The text shown when an installation's disc image has gone.
std::string missing_image_message(const Installation& installation) {
  const GameProfile& profile = game_profile();
  const std::string path = path_to_utf8(installation.disc_image);
  if (installation.copied_by_setup) {
    return std::string("The copy of the disc image ") + profile.title_word + " made is missing:\n" + path +
           "\n\nSet up again to restore it (" + profile.product_id + " --install).";
  }
  return std::string("The disc image ") + profile.title_word + " was set up with is no longer at:\n" + path +
         "\n\nPut it back there, or set up again to choose where it is now (" + profile.product_id + " --install).";
}

// The text shown when a setup that has not finished putting its files in
// place (interrupted, or another run's right now) cannot be finished.
std::string unfinished_setup_message(const std::filesystem::path& data_folder, const std::string& reason) {
  const GameProfile& profile = game_profile();
  return "A setup has not finished putting the game's files in place, and this start could not finish it:\n" +
         reason + "\n\nThe game files in " + path_to_utf8(data_folder) +
         " may be part of one setup, part of the other. Make the folder writable (or free space on its disk), let " +
         "any other run of " + profile.product_id + " end, and start it again.";
}

// How long a notice of the start stays over the game once it shows: the
// player has a path to read.
constexpr double kStartNoticeSeconds = 30.0;

// The notices of this start, kept until the game window can show them: the
// boot starts the window's menu and notices afresh.
std::vector<std::string>& start_notices() {
  static std::vector<std::string> notices;
  return notices;
}

void print_setup_hint(const std::filesystem::path& data_folder) {
  const GameProfile& profile = game_profile();
  std::cerr << "No game data found in " << path_to_utf8(data_folder) << ".\n"
            << "Set up from your disc image of " << profile.full_title << " (" << profile.display_disc_id << ") with:\n"
            << "  " << profile.product_id << " --install /path/to/image.iso" << std::endl;
}

// The word as a shell reads it: quoted unless it is made only of characters
// that need none.
std::string shell_word(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_-+.,/:@%=") == std::string::npos;
  if (plain) return word;
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Nothing is there (a link to nothing counts as nothing). The empty path is
// the current folder, and a path the system cannot look at is left to the
// executable's check, which names what went wrong.
bool missing(const std::filesystem::path& path) {
  if (path.empty()) return false;
  std::error_code error;
  return std::filesystem::status(path, error).type() == std::filesystem::file_type::not_found;
}

}  // namespace

void start_notice(const std::string& text, bool on_console) {
  if (on_console) std::cerr << "warning: " << text << std::endl;
  start_notices().push_back(text);
}

void show_start_notices() {
  for (std::string& text : start_notices()) ui::queue_notice(std::move(text), kStartNoticeSeconds);
  start_notices().clear();
}

void reset_start_notices() { start_notices().clear(); }

GameFiles game_dir_layout(const std::filesystem::path& dir) {
  GameFiles files;
  files.executable = dir / "EBOOT.ELF";
  files.saves_root = tandril::ms0_root_path(dir);
  files.found = true;
  const std::filesystem::path image = dir / "disc.iso";
  std::error_code error;
  if (std::filesystem::exists(std::filesystem::symlink_status(image, error))) {
    files.disc_image = image;
  } else {
    std::cerr << "warning: " << image.string() << " not found; disc0: is unavailable" << std::endl;
  }
  return files;
}

std::filesystem::path saves_directory(const std::filesystem::path& data_folder) {
  return tandril::ms0_root_path(data_folder);
}

void report_refused_save_notes(const std::filesystem::path& saves_root, const std::filesystem::path& data_folder) {
  const std::string what = "The saves stay as they are.";
  for (const RefusedSaveNote& refused : refused_save_notes(saves_root)) {
    // The installation's memory stick.
    if (!data_folder.empty() && saves_root == saves_directory(data_folder)) {
      start_notice(refused_note_advice(ReplaceNoteRefused("", refused.note, refused.readable), data_folder, what));
      continue;
    }
    // A memory stick of a game folder played from where it is.
    const std::filesystem::path game = saves_root.parent_path();
    const std::string name = path_to_utf8(refused.note.lexically_relative(game));
    const std::string head =
        refused.readable
            ? "The file \"" + name + "\" in the game folder \"" + path_to_utf8(game) +
                  "\" asks to move files that no replace of its kind moves; nothing it asks was done. "
            : "\"" + name + "\" in the game folder \"" + path_to_utf8(game) +
                  "\" stands where the program keeps a note of files it is replacing, and is no such note; nothing "
                  "was done by it. ";
    start_notice(head + what + " Move \"" + name + "\" out of the game folder, then try again.");
  }
}

GameFiles resolve_game_dir(const CommandLineOptions& options) {
  const GameProfile& profile = game_profile();
  if (options.game_dir) {
    const std::string word = options.game_dir->string();
    // A disc image here is most likely the user's own: point to setup, or
    // say why setup would refuse it. Any other file is neither what this
    // argument takes nor an image to set up from.
    if (is_file(*options.game_dir)) {
      if (install::looks_like_disc_image(*options.game_dir)) {
        if (const std::optional<std::string> refusal = install::disc_image_refusal(*options.game_dir)) {
          throw tandril::Error("\"" + word + "\" is a file, not a game directory. " + *refusal);
        }
        throw tandril::Error("\"" + word + "\" is a file, not a game directory. To set up from this disc image " +
                             "file, run: " + profile.product_id + " --install " + shell_word(word));
      }
      throw tandril::Error("\"" + word + "\" is neither a game folder nor a disc image. Play from the folder that " +
                           "holds EBOOT.ELF, or set up from your disc image with: " + profile.product_id +
                           " --install /path/to/image.iso");
    }
    if (missing(*options.game_dir)) {
      throw tandril::Error("\"" + word + "\" does not exist. Play from the folder that holds EBOOT.ELF, or set up " +
                           "from your disc image with: " + profile.product_id + " --install /path/to/image.iso");
    }
    return game_dir_layout(*options.game_dir);
  }
  const char* from_env = env_value("GAME_DIR");
  if (from_env != nullptr && from_env[0] != '\0') {
    if (is_file(from_env)) {
      throw tandril::Error(env_name("GAME_DIR") + " names a file, not a game directory: \"" + from_env +
                           "\". Set it to the folder that holds EBOOT.ELF.");
    }
    if (missing(from_env)) {
      throw tandril::Error(env_name("GAME_DIR") + " names a folder that does not exist: \"" + from_env +
                           "\". Set it to the folder that holds EBOOT.ELF.");
    }
    return game_dir_layout(std::filesystem::path(from_env));
  }

  const std::filesystem::path data_folder = data_directory();
  // Where the notice about the installation's refused note stands among the
  // start's notices (past their end: there is none).
  std::size_t installation_note_notice = std::numeric_limits<std::size_t>::max();
  // A setup or a texture-pack import interrupted while it put its files in
  // place is finished (or undone) before they are looked at.
  try {
    install::finish_interrupted_installation(data_folder);
  } catch (const ReplaceNoteRefused& refused) {
    // No setup wrote it: the installation is as the last setup left it.
    installation_note_notice = start_notices().size();
    start_notice(refused_note_advice(refused, data_folder, "The game's files stay as they are."));
  } catch (const tandril::Error& failure) {
    // While the setup's files are part earlier, part new, nothing is played
    // from them: an executable beside another release's disc image.
    if (replace_unfinished(data_folder, install::kInstallationTag, install::installation_names,
                           install::installation_leaves)) {
      install::report_setup_problem("Setup not finished", unfinished_setup_message(data_folder, failure.what()),
                                    false);
      return {};
    }
    std::cerr << "warning: " << failure.what() << std::endl;
  }
  try {
    finish_interrupted_pack_imports(data_folder / "textures");
  } catch (const ReplaceNoteRefused& refused) {
    start_notice(refused_note_advice(refused, data_folder, "The texture packs stay as they are."));
  } catch (const tandril::Error& failure) {
    std::cerr << "[texpack] warning: " << failure.what() << std::endl;
  }
  bool force_setup = options.install;
  for (;;) {
    if (!force_setup) {
      const Installation installation = find_installation(data_folder);
      if (installation.found) {
        if (std::filesystem::is_regular_file(installation.disc_image)) {
          GameFiles files;
          files.executable = installation.executable;
          files.disc_image = installation.disc_image;
          files.saves_root = saves_directory(data_folder);
          files.found = true;
          return files;
        }
        if (!install::report_setup_problem("Disc image not found", missing_image_message(installation), true)) {
          return {};
        }
        force_setup = true;
        continue;
      }
    }
    std::unique_ptr<install::InstallerUi> ui = install::create_installer_ui();
    if (!ui) {
      print_setup_hint(data_folder);
      return {};
    }
    const bool installed = install::run_installer(*ui, data_folder);
    ui.reset();
    if (!installed) return {};
    // A setup puts nothing in place while the note is there: its own pages
    // had the player move it, so the game is not shown the start's word on a
    // file that has gone.
    if (installation_note_notice < start_notices().size()) {
      start_notices().erase(start_notices().begin() + static_cast<std::ptrdiff_t>(installation_note_notice));
    }
    installation_note_notice = std::numeric_limits<std::size_t>::max();
    force_setup = false;
  }
}

}  // namespace velmora
