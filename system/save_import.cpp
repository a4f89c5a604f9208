// Checking saves found in a folder the player chose, and putting one in place
// of the game's save.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <system_error>

#include "base/bounded_read.h"
#include "base/error.h"
#include "base/part_file.h"
#include "base/paths.h"
#include "base/replace.h"
#include "core/game_profile.h"
#include "system/param_sfo.h"
#include "system/save_management.h"
#include "system/save_store.h"

namespace velmora {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMaxParamSfoSize = 65536;

// The last name of the path, also when it ends in a separator.
fs::path last_name(const fs::path& path) {
  if (path.has_filename()) return path.filename();
  return path.parent_path().filename();
}

// Names beginning with "." are the store's and the import's own: previous
// copies, replaced saves and staging folders.
bool hidden(const fs::path& name) {
  const std::string text = path_to_utf8(name);
  return text.empty() || text.front() == '.';
}

bool game_save_folder(const std::string& name) {
  return std::ranges::any_of(game_profile().save_folders,
                             [&](const SaveFolderSpec& row) { return name == row.folder; });
}

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

bool sync_path(const fs::path& path, int flags, std::error_code& error) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    error = last_error();
    return false;
  }
  const bool synced = ::fsync(fd) == 0;
  if (!synced) error = last_error();
  ::close(fd);
  return synced;
}

// Puts the regular files directly in folder, and the folder's own entries,
// on the disk.
bool sync_folder(const fs::path& folder, std::string& error) {
  std::error_code failure;
  fs::directory_iterator entry(folder, failure);
  for (const fs::directory_iterator end; !failure && entry != end; entry.increment(failure)) {
    std::error_code status_error;
    if (!entry->is_regular_file(status_error)) continue;
    std::error_code sync_error;
    if (!sync_path(entry->path(), O_RDONLY, sync_error)) {
      error = "cannot write " + path_to_utf8(entry->path()) + ": " + sync_error.message();
      return false;
    }
  }
  if (!failure) sync_path(folder, O_RDONLY | O_DIRECTORY, failure);
  if (failure) {
    error = "cannot write " + path_to_utf8(folder) + ": " + failure.message();
    return false;
  }
  return true;
}

void search_folder(const fs::path& folder, std::vector<ImportCandidate>& candidates) {
  // A backup stopped between its renames has its copy under a hidden name.
  (void)finish_interrupted_backups(folder);
  std::vector<fs::path> found;
  std::error_code failure;
  fs::directory_iterator entry(folder, failure);
  for (const fs::directory_iterator end; !failure && entry != end; entry.increment(failure)) {
    if (hidden(entry->path().filename())) continue;
    std::error_code status_error;
    if (!entry->is_directory(status_error) || !has_param_sfo(entry->path())) continue;
    found.push_back(entry->path());
  }
  std::ranges::sort(found);
  for (const fs::path& path : found) candidates.push_back(check_import(path));
}

}  // namespace

// ---- import check ----

std::vector<ImportCandidate> find_importable_saves(const fs::path& folder) {
  std::vector<ImportCandidate> candidates;
  // An empty path would name the working folder.
  if (folder.empty()) return candidates;
  // The chosen folder may be one backup, stopped before it took its name.
  if (const fs::path name = last_name(folder); game_save_folder(path_to_utf8(name))) {
    (void)finish_interrupted_backups(folder.has_filename() ? folder.parent_path() : folder.parent_path().parent_path());
  }
  if (has_param_sfo(folder)) {
    if (!hidden(last_name(folder))) candidates.push_back(check_import(folder));
    return candidates;
  }
  search_folder(folder, candidates);
  search_folder(folder / "SAVEDATA", candidates);
  search_folder(folder / "PSP" / "SAVEDATA", candidates);
  return candidates;
}

ImportCandidate check_import(const fs::path& folder) {
  ImportCandidate candidate;
  candidate.path = folder;
  candidate.name = path_to_utf8(last_name(folder));
  const fs::path file = folder / "PARAM.SFO";
  std::error_code error;
  if (!fs::is_regular_file(fs::status(file, error))) {
    candidate.problem = "This folder is not a save: it has no PARAM.SFO.";
    return candidate;
  }
  // The size first: a file of any size is never read whole.
  const std::uintmax_t size = fs::file_size(file, error);
  if (error || size > kMaxParamSfoSize) {
    candidate.problem = "PARAM.SFO is damaged.";
    return candidate;
  }
  const std::optional<std::vector<std::uint8_t>> bytes = read_whole_file(file);
  const std::optional<ParamSfo> sfo = bytes ? parse_param_sfo(*bytes) : std::nullopt;
  if (!sfo) {
    candidate.problem = "PARAM.SFO is damaged.";
    return candidate;
  }
  const std::optional<std::string> directory = sfo->text("SAVEDATA_DIRECTORY");
  if (!directory || directory->empty()) {
    candidate.problem = "PARAM.SFO does not name the save.";
    return candidate;
  }
  candidate.name = *directory;
  if (!game_save_folder(candidate.name)) {
    candidate.other_game = true;
    candidate.problem = "This save belongs to another game (" + candidate.name + ").";
    return candidate;
  }
  const std::vector<std::uint8_t>* params = sfo->find("SAVEDATA_PARAMS");
  if (params == nullptr || params->size() < kSaveParamsSize) {
    candidate.problem = "PARAM.SFO is damaged: its protection is missing.";
    return candidate;
  }
  // A record beginning with 0 is a plain save; the store reads the others as
  // they are too, so both are importable.
  return candidate;
}

std::optional<std::vector<std::uint8_t>> read_whole_file(const fs::path& path) {
  // Only a regular file: a FIFO in the chosen folder would wait for ever.
  const FileBytes file = read_regular_file(path, kNoSizeLimit);
  if (!file) return std::nullopt;
  return std::vector<std::uint8_t>(file.bytes.begin(), file.bytes.end());
}

// ---- import ----

fs::path backup_path(const fs::path& folder, WallClockTime time) {
  return unique_path(folder / ".backup", backup_timestamp(time));
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code error;
  const bool same = fs::equivalent(a, b, error);
  return !error && same;
}

ImportResult import_save(const ImportCandidate& candidate, const fs::path& root, const fs::path& replaced_folder) {
  ImportResult result;
  if (!candidate.problem.empty()) {
    result.message = candidate.problem;
    return result;
  }
  // An empty root would name the working folder.
  if (root.empty()) {
    result.message = "The memory stick folder is not known yet.";
    return result;
  }
  // Only the game's own folder names, so no import leaves PSP/SAVEDATA.
  if (!game_save_folder(candidate.name)) {
    result.message = "This save belongs to another game (" + candidate.name + ").";
    return result;
  }
  const fs::path saves = root / "PSP" / "SAVEDATA";
  const fs::path name = utf8_to_path(candidate.name);
  result.target = saves / name;
  // No other run of the program loads, saves or imports there meanwhile: its
  // save is never moved aside half-written, nor its staging copy removed.
  const FolderLock lock = lock_save_data(root);
  if (lock.state == LockState::busy) {
    result.message = save_data_busy_text(root);
    return result;
  }
  // A save stopped part-way is put right before it is moved aside whole.
  (void)finish_interrupted_save(root, {candidate.name, "", ""});
  if (same_folder(candidate.path, result.target)) {
    result.message = "This is the save " + std::string(game_profile().title_word) + " already uses.";
    return result;
  }

  // A note of an import that is not an import's own was left alone: the
  // replace would carry it out before its own.
  const fs::path note = saves / replace_note_name(save_import_tag(candidate.name));
  // The folder the player knows the memory stick by.
  const fs::path data_folder = root.parent_path();
  if (!import_note_is_own(root, candidate.name)) {
    result.message = "cannot move the current save aside: " + in_the_way_advice(note, data_folder);
    return result;
  }
  const fs::path staging = import_staging_path(root, candidate.name);
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  // The copy reaches the disk before it takes the save's name, so a power cut
  // cannot leave a save of unwritten files in place of the one moved aside.
  if (!copy_folder(candidate.path, staging, result.message) || !sync_folder(staging, result.message)) {
    fs::remove_all(staging, ignored);
    return result;
  }

  // The copy takes the save's name through one replace (base/replace.h):
  // from its note on, a stop (a crash, a power cut) is finished by the next
  // load, listing, backup or import of the save: the copy takes the save's
  // name and the current save lies in the folder for replaced saves.
  std::error_code failure;
  const fs::file_status status = fs::symlink_status(result.target, failure);
  if (failure && status.type() == fs::file_type::not_found) failure.clear();
  const bool current = !failure && fs::exists(status);
  const fs::path aside = replaced_folder / name;
  if (current) {
    // Checked before anything is made there: no folder is made, and no save
    // moved, through a link or outside PSP/SAVEDATA/.backup.
    failure = import_aside_problem(root, candidate.name, aside);
    if (!failure) {
      std::error_code status_error;
      if (fs::exists(fs::symlink_status(aside, status_error))) failure = std::make_error_code(std::errc::file_exists);
    }
  }
  if (failure) {
    fs::remove_all(staging, ignored);
    result.message = "cannot move the current save aside: " + failure.message();
    return result;
  }
  ReplaceSet replacement{saves, save_import_tag(candidate.name), {}, save_import_names(candidate.name)};
  // With no current save nothing is set aside, and the aside path is only
  // named.
  replacement.items.push_back({name, staging.filename(),
                               current ? aside.lexically_relative(saves) : fs::path("." + candidate.name + ".replaced"),
                               true});
  // Why the copy could not take the save's name, in the player's words.
  std::string why;
  // The copy is in place, but the disk did not confirm it: said so.
  std::string unconfirmed;
  try {
    replace_together(replacement);
  } catch (const ReplaceUnconfirmed& error) {
    std::cerr << "[savedata] imported " << path_to_utf8(result.target) << ", but " << error.what() << "\n";
    unconfirmed = unconfirmed_advice("The imported save is", error,
                                     "the next load of the save finishes the import if a power cut undid part of it");
  } catch (const ReplaceLeftover& error) {
    // The copy is in place; what was not cleaned up waits for the next look.
    std::cerr << "[savedata] imported " << path_to_utf8(result.target) << ", but " << error.what() << "\n";
  } catch (const ReplaceNoteRefused& error) {
    failure = std::make_error_code(std::errc::invalid_argument);
    // What is no note at all stands where the import's own goes.
    why = error.readable
              ? refused_note_advice(error, data_folder, "No save can be imported into this folder until then.")
              : in_the_way_advice(note, data_folder);
  } catch (const ReplaceError& error) {
    failure = error.code;
    if (!error.in_the_way.empty()) why = in_the_way_advice(error.in_the_way, data_folder);
  } catch (const tandril::Error& error) {
    failure = std::make_error_code(std::errc::invalid_argument);
    std::cerr << "[savedata] " << error.what() << "\n";
    // A note there that is no regular file or cannot be read as one stands
    // where the import's own goes.
    struct stat status {};
    why = ::lstat(note.c_str(), &status) == 0 ? in_the_way_advice(note, data_folder) : std::string(error.what());
  }
  if (failure) {
    // Put back as it was, the copy goes; a replace that could not be taken
    // back keeps its note and its copy, and the next load finishes it.
    const bool noted = replace_unfinished(saves, replacement.tag, replacement.names);
    if (!noted) fs::remove_all(staging, ignored);
    if (current && !fs::exists(fs::symlink_status(result.target, ignored))) result.replaced = aside;
    result.message = "cannot move the imported save into place: " + (why.empty() ? failure.message() : why);
    return result;
  }
  if (current) result.replaced = aside;
  result.ok = true;
  result.message = std::move(unconfirmed);
  return result;
}

}  // namespace velmora
