#pragma once

// The Saves section of the System page and the screens it opens: importing
// saves from another folder, exporting them, backing them up, and opening the
// saves and backups folders. While a screen is up it replaces the System
// page's own rows.
//
// The copies and moves themselves belong to the save service
// (system/save_management.h); these screens call it in the frame that asks,
// show its results and print one "[saves] " line for each operation.
//
// Emulation thread only, inside the menu frame.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "system/save_management.h"

namespace velmora::ui {

struct FileBrowser;
struct MenuState;

// The current screen; closed: the System page draws itself.
enum class Stage : int {
  closed = 0,
  import_browse = 1,
  import_choice = 2,
  import_result = 3,
  export_browse = 4,
  export_result = 5,
  backup_page = 6,
  backup_browse = 7,
  replace_confirm = 8,
  backup_result = 9,
};

// One save found for import.
struct SaveCandidateRow {
  std::filesystem::path path;
  std::string name;     // the save folder name it is stored under
  std::string verdict;  // empty when it can be imported
  bool other_game = false;
  FolderSummary found;    // the candidate folder
  FolderSummary current;  // this installation's save of that name (importable rows only)
};

// The outcome of importing one candidate.
struct SaveImportRow {
  std::string name;
  bool ok = false;
  std::string error;  // why it failed, or what a success that the disk did not confirm has to say
  std::filesystem::path placed_at;
  std::filesystem::path replaced_in;  // empty when nothing was replaced
};

// The state the screens share: one record for the whole run.
struct SavesScreens {
  Stage stage = Stage::closed;
  std::unique_ptr<FileBrowser> browser;  // only in the chooser stages
  std::filesystem::path last_folder;     // where the next chooser starts
  std::filesystem::path import_source;
  std::vector<SaveCandidateRow> candidates;
  std::uint64_t other_game_count = 0;
  std::vector<SaveImportRow> import_rows;
  std::filesystem::path import_backup_folder;
  bool export_ok = false;
  std::string export_error;
  std::filesystem::path export_folder;
  std::vector<std::string> exported;
  std::filesystem::path backup_destination;
  std::vector<std::string> backup_existing;
  bool backup_ok = false;
  std::string backup_error;  // why it failed, or what a success that the disk did not confirm has to say
  std::filesystem::path backup_folder;
  std::vector<std::string> backed_up;
  bool focus_pending = false;
  bool restart_requested = false;
  bool refocus_section = false;

  SavesScreens();
  ~SavesScreens();
  SavesScreens(SavesScreens&&) noexcept;
  SavesScreens& operator=(SavesScreens&&) noexcept;
};
SavesScreens& saves_screens();

// The rows of the System page's Saves section.
void draw_saves_section();
// Draws the current screen; false when none is up (also in the frame in
// which the import or export chooser was left). back: the menu's back input
// of this frame.
bool draw_saves_screen(bool back);
bool saves_screens_active();
// Whether "Restart now" was chosen; clears it.
bool take_save_restart_request();
// Opens the folder chooser of Stage::import_browse, export_browse or
// backup_browse.
void open_browser(Stage stage);
void close_saves_screens();

// <memory-stick root>/PSP/SAVEDATA.
std::filesystem::path saves_folder();
// <data folder>/save-backups; without a data folder, save-backups beside the
// memory-stick root.
std::filesystem::path backups_folder();

// ---- Shared texts ----

// The saves' labels: "A", "A and B", "A, B and C".
std::string joined_labels(const std::vector<std::string>& names);
// "Saved <time>, <size>", or "None" for a missing folder.
std::string summary_text(const FolderSummary& summary);
// "1 save belongs to other games and is left out." and its plural.
std::string other_games_note(std::uint64_t count);
// The import row's label and description for that many importable saves,
// of which replacing replace a current one.
std::string import_row_label(std::size_t importable, std::size_t replacing);
std::string import_row_description(std::size_t importable, std::size_t replacing, const std::string& title_word);
// The hint for failed back-ups and exports under Flatpak; empty elsewhere.
std::string flatpak_note();

// The wall clock that names backups and exports (tests put a fixed one in;
// null: the system clock).
using SavesWallClock = WallClockTime (*)();
void set_saves_wall_clock(SavesWallClock clock);

// Puts the Saves screens into the System page's slots.
void install_saves_screens();
// Back to the start: closed, nothing remembered (boot and tests).
void reset_saves_screens();

}  // namespace velmora::ui
