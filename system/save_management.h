#pragma once

// The back end of the menu's saves screens: which of the game's save folders
// exist, their labels, sizes and ages, time-stamp texts, free names for new
// folders and the flat folder copy; backing the saves up into a chosen
// folder, exporting them as a memory-stick tree, and checking and importing
// saves from elsewhere.
//
// Everything works on host folders; the screens pass the memory-stick root
// from memory_stick_root(). Texts for people are UTF-8. No function here
// throws for file-system trouble: failures come back in the result records,
// as a complete sentence or a "cannot ..." text with the path and the
// system's text.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/local_time.h"

namespace velmora {

using WallClockTime = std::chrono::system_clock::time_point;

// ---- listing and folder operations ----

struct FolderSummary {
  bool exists = false;            // the path is a folder
  std::uint64_t total_bytes = 0;  // regular files directly inside it
  WallClockTime newest{};         // their newest modification time; zero when none was read
};

// The profile's save folders, in table order, that hold a PARAM.SFO under
// <root>/PSP/SAVEDATA (an import of one stopped part-way is finished first).
// An empty root has none.
std::vector<std::string> list_game_saves(const std::filesystem::path& root);
// True when <folder>/PARAM.SFO is a regular file (links followed).
bool has_param_sfo(const std::filesystem::path& folder);
// The profile's label of the save folder name ("Game data"), else the name.
std::string save_folder_label(const std::string& name);
// Size and age of the regular files directly inside path.
FolderSummary folder_summary(const std::filesystem::path& path);
// Local time as "2026-03-07 09:05".
std::string display_time(WallClockTime time);
// backup_timestamp (base/local_time.h) names backups by their local time.
// folder/name, or folder/name-2, name-3, ... : the first at which nothing
// exists.
std::filesystem::path unique_path(const std::filesystem::path& folder, const std::string& name);
// Copies the regular files directly inside source into destination (created
// with its parents), replacing files of the same name (each copy is created
// afresh and forced to the disk, never written through a link) and keeping
// their modification times; subfolders are skipped. On failure sets error and
// returns false; what was copied before stays.
bool copy_folder(const std::filesystem::path& source, const std::filesystem::path& destination, std::string& error);

// ---- backup ----

struct BackupResult {
  bool ok = false;
  std::string message;
  std::filesystem::path destination;
  std::vector<std::string> copied;
};

// With a time, a new sub-folder of folder named by its time stamp; without
// one, folder itself.
std::filesystem::path backup_destination(const std::filesystem::path& folder, std::optional<WallClockTime> time);
// The game's saves (in list_game_saves order) of which something already
// lies in destination under the same name. A backup into destination that
// was stopped part-way is put right first, as back_up_saves does.
std::vector<std::string> saves_in_destination(const std::filesystem::path& root,
                                              const std::filesystem::path& destination);
// Puts right every backup into destination that was stopped part-way (see
// back_up_saves): the earlier backup or the new one whole under the save's
// name, no hidden name left. Every listing of a folder that may hold backups
// (saves_in_destination, find_importable_saves) runs it first. The message
// of the first that cannot be put right, or the empty text.
std::string finish_interrupted_backups(const std::filesystem::path& destination);
// Copies each save folder of the game into destination/<name>, through a
// hidden .<name>.partial folder and one replace (base/replace.h, note
// ".replace-backup-<name>" in destination). Earlier backups in the way are
// replaced only with replace set: the earlier one is renamed to a hidden
// .<name>.replaced until the new one has its name, then removed. A backup
// stopped part-way (a crash, a power cut) is finished first: the folder holds
// the earlier backup or, once the note stands, the new one whole, and no
// hidden name. A backup put in place that the disk did not confirm counts as
// made (ok), and the message says so and what to do.
BackupResult back_up_saves(const std::filesystem::path& root, const std::filesystem::path& destination, bool replace);

// ---- export ----

struct ExportResult {
  bool ok = false;
  std::string message;
  std::filesystem::path folder;
  std::vector<std::string> exported;
};

// Copies the game's own save into a new folder "<title word> saves <time
// stamp>" in destination, laid out as PSP/SAVEDATA/<name>.
ExportResult export_saves(const std::filesystem::path& root, const std::filesystem::path& destination,
                          WallClockTime time);

// ---- import check ----

struct ImportCandidate {
  std::filesystem::path path;
  std::string name;     // the save folder name it is stored under
  std::string problem;  // empty when it can be imported
  bool other_game = false;
};

// The save folders in the chosen folder: the folder itself when it is one,
// else those directly in it, in its SAVEDATA and in its PSP/SAVEDATA folder,
// in that order. Folders whose names begin with "." are never candidates. A
// backup into any of these folders that was stopped part-way is put right
// first, so that a restore sees it.
std::vector<ImportCandidate> find_importable_saves(const std::filesystem::path& folder);
// Judges one folder that holds a PARAM.SFO.
ImportCandidate check_import(const std::filesystem::path& folder);
// All bytes of the file, or no value when it cannot be read.
std::optional<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

// ---- import ----

struct ImportResult {
  bool ok = false;
  std::string message;
  std::filesystem::path target;
  std::filesystem::path replaced;  // where the save that was there lies now
};

// A folder not there yet for the saves an import replaces:
// folder/.backup/<time stamp>.
std::filesystem::path backup_path(const std::filesystem::path& folder, WallClockTime time);
// True when both exist and are the same file-system object.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);
// Puts the candidate in place of <root>/PSP/SAVEDATA/<name>, moving the save
// that was there into replaced_folder/<name>, which must be
// <root>/PSP/SAVEDATA/.backup/<one name> with no link on the way (else the
// import is refused before anything moves). The copy is written to disk in
// full before it takes the save's name through one replace, whose note lets
// the next load, listing, backup or import finish an import stopped
// part-way (see import_staging_path in system/save_store.h). An imported save
// put in place that the disk did not confirm counts as imported (ok), and the
// message says so and what to do.
ImportResult import_save(const ImportCandidate& candidate, const std::filesystem::path& root,
                         const std::filesystem::path& replaced_folder);

}  // namespace velmora
