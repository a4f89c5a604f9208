#include "system/save_management.h"

#include <cstddef>
#include <ctime>
#include <iostream>
#include <system_error>

#include "base/error.h"
#include "base/folder_lock.h"
#include "base/part_file.h"
#include "base/paths.h"
#include "base/replace.h"
#include "core/game_profile.h"
#include "system/save_store.h"

namespace velmora {
namespace fs = std::filesystem;

namespace {

// Whether anything, a dangling link included, lies at path. A status that
// cannot be read counts as nothing.
bool something_at(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Puts right the game's saves that were stopped part-way, so that they are
// listed and copied as a load would read them.
void finish_interrupted_saves(const fs::path& root) {
  if (root.empty()) return;
  for (const SaveFolderSpec& row : game_profile().save_folders) {
    (void)finish_interrupted_save(root, {row.folder, "", ""});
  }
}

// The nearest folder above path that stands (its parent when that does).
fs::path standing_parent(const fs::path& path) {
  fs::path at = path;
  std::error_code error;
  do {
    const fs::path parent = at.parent_path();
    if (parent.empty()) return ".";
    if (parent == at) return at;
    at = parent;
  } while (!fs::is_directory(at, error));
  return at;
}

std::string with_system_text(const std::string& head, const fs::path& path, const std::error_code& error) {
  return head + path_to_utf8(path) + ": " + error.message();
}

// The hidden names a backup of a save folder uses in the destination: the
// partial folder the copy is made in, and the earlier backup's name while
// the new one takes its place.
fs::path partial_backup_path(const fs::path& destination, const std::string& name) {
  return destination / utf8_to_path("." + name + ".partial");
}
fs::path replaced_backup_path(const fs::path& destination, const std::string& name) {
  return destination / utf8_to_path("." + name + ".replaced");
}

// Removes what a backup made at path: a flat folder of files, one name at a
// time and then the folder, or a file.
std::error_code remove_backup(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error) return status.type() == fs::file_type::not_found ? std::error_code() : error;
  if (status.type() != fs::file_type::directory) return remove_file(path);
  for (fs::directory_iterator entry(path, error), end; !error && entry != end; entry.increment(error)) {
    std::error_code entry_error;
    if (entry->is_directory(entry_error) && !entry->is_symlink(entry_error)) {
      fs::remove_all(entry->path(), entry_error);
    } else {
      entry_error = remove_file(entry->path());
    }
    if (entry_error) return entry_error;
  }
  if (!error) fs::remove(path, error);
  return error;
}

// The tag of the note of a backup of the save folder name (base/replace.h).
std::string backup_tag(const std::string& name) { return "backup-" + name; }

// Puts right what a backup of the save folder name into destination left
// without a note: a partial folder is a copy that never finished and goes.
// An earlier version of the program renamed the earlier backup to its hidden
// name without a note; while it lies there the copy is complete: the copy
// takes the backup's name (or, without it, the earlier backup goes back) and
// the earlier one goes. The error of a rename or removal that failed.
std::error_code finish_interrupted_backup(const fs::path& destination, const std::string& name) {
  const fs::path target = destination / utf8_to_path(name);
  const fs::path partial = partial_backup_path(destination, name);
  const fs::path replaced = replaced_backup_path(destination, name);
  std::error_code ignored;
  if (!something_at(replaced)) {
    if (something_at(partial)) fs::remove_all(partial, ignored);
    return {};
  }
  if (!something_at(target)) {
    const bool copied = fs::is_directory(fs::symlink_status(partial, ignored));
    if (const std::error_code error = rename_file(copied ? partial : replaced, target)) return error;
    if (const std::error_code error = flush_folder(destination)) return error;
  }
  if (const std::error_code error = remove_backup(replaced)) return error;
  fs::remove_all(partial, ignored);
  return {};
}

}  // namespace

namespace {

// Whether no note of a backup of the save folder name stands in destination,
// or the one there is a backup's own: it names only the save folder, its
// partial copy and the hidden earlier backup.
// What a backup of the save folder name moves: the save folder, its partial
// copy and the hidden earlier backup.
ReplaceNoteNames backup_note_names(const std::string& name) {
  return [name](std::string_view item, std::string_view incoming, std::string_view aside, bool keep_aside) {
    return !keep_aside && fs::path(item) == utf8_to_path(name) && fs::path(incoming) == partial_backup_path({}, name) &&
           fs::path(aside) == replaced_backup_path({}, name);
  };
}

ReplaceNames backup_names(const std::string& name) {
  return replace_names_of(backup_tag(name), backup_note_names(name));
}

bool backup_note_is_own(const fs::path& destination, const std::string& name) {
  return replace_note_names_only(destination, backup_tag(name), backup_note_names(name));
}

}  // namespace

std::string finish_interrupted_backups(const fs::path& destination) {
  // An empty path would name the working folder.
  if (destination.empty()) return {};
  for (const SaveFolderSpec& row : game_profile().save_folders) {
    const std::string name = row.folder;
    const bool own = backup_note_is_own(destination, name);
    try {
      if (own) finish_replace(destination, backup_tag(name), backup_names(name));
    } catch (const ReplaceError& failure) {
      return with_system_text("cannot write ", destination / utf8_to_path(row.folder), failure.code);
    } catch (const tandril::Error& failure) {
      // A note that is not a backup's (it names a path elsewhere or through a
      // link) is left alone, and nothing of it is done.
      std::cerr << "[savedata] " << failure.what() << "\n";
    }
    if (const std::error_code error = finish_interrupted_backup(destination, row.folder)) {
      return with_system_text("cannot write ", destination / utf8_to_path(row.folder), error);
    }
  }
  return {};
}

// ---- listing and folder operations ----

std::vector<std::string> list_game_saves(const fs::path& root) {
  std::vector<std::string> names;
  // An empty root would name the working folder.
  if (root.empty()) return names;
  const fs::path saves = savedata_folder(root);
  for (const SaveFolderSpec& row : game_profile().save_folders) {
    // An import stopped part-way may have left no save under the name yet.
    (void)finish_interrupted_import(root, row.folder);
    if (has_param_sfo(saves / row.folder)) names.emplace_back(row.folder);
  }
  return names;
}

bool has_param_sfo(const fs::path& folder) {
  std::error_code error;
  return fs::is_regular_file(fs::status(folder / "PARAM.SFO", error));
}

std::string save_folder_label(const std::string& name) {
  for (const SaveFolderSpec& row : game_profile().save_folders) {
    if (name == row.folder) return row.label;
  }
  return name;
}

FolderSummary folder_summary(const fs::path& path) {
  FolderSummary summary;
  std::error_code error;
  if (!fs::is_directory(fs::status(path, error))) return summary;
  summary.exists = true;
  bool have_time = false;
  fs::file_time_type newest{};
  fs::directory_iterator entry(path, error);
  for (const fs::directory_iterator end; !error && entry != end; entry.increment(error)) {
    std::error_code entry_error;
    if (!entry->is_regular_file(entry_error)) continue;
    const std::uintmax_t size = entry->file_size(entry_error);
    if (!entry_error) summary.total_bytes += size;
    std::error_code time_error;
    const fs::file_time_type time = entry->last_write_time(time_error);
    if (time_error) continue;
    if (!have_time || time > newest) newest = time;
    have_time = true;
  }
  if (have_time) {
    summary.newest = std::chrono::time_point_cast<WallClockTime::duration>(fs::file_time_type::clock::to_sys(newest));
  }
  return summary;
}

std::string display_time(WallClockTime time) { return format_local_time(time, "%Y-%m-%d %H:%M"); }

fs::path unique_path(const fs::path& folder, const std::string& name) {
  fs::path candidate = folder / utf8_to_path(name);
  for (unsigned long number = 2; something_at(candidate); ++number) {
    candidate = folder / utf8_to_path(name + "-" + std::to_string(number));
  }
  return candidate;
}

bool copy_folder(const fs::path& source, const fs::path& destination, std::string& error) {
  // Made, as every folder on the way, and synced into its parent.
  std::error_code failure = make_folders(destination);
  if (failure) {
    error = with_system_text("cannot create ", destination, failure);
    return false;
  }
  fs::directory_iterator entry(source, failure);
  if (failure) {
    error = with_system_text("cannot read ", source, failure);
    return false;
  }
  for (const fs::directory_iterator end; entry != end;) {
    std::error_code status_error;
    if (entry->is_regular_file(status_error)) {
      const fs::path name = entry->path().filename();
      const fs::path copy = destination / name;
      // Created afresh: whatever stood at the name (a link included) is
      // replaced, never written through.
      if (const std::error_code copy_error = copy_to_new_file(entry->path(), copy)) {
        error = with_system_text("cannot copy ", name, copy_error);
        return false;
      }
      std::error_code time_error;
      const fs::file_time_type time = fs::last_write_time(entry->path(), time_error);
      if (!time_error) fs::last_write_time(copy, time, time_error);
    }
    entry.increment(failure);
    if (failure) {
      error = with_system_text("cannot read ", source, failure);
      return false;
    }
  }
  return true;
}

// ---- backup ----

fs::path backup_destination(const fs::path& folder, std::optional<WallClockTime> time) {
  if (!time) return folder;
  return unique_path(folder, backup_timestamp(*time));
}

std::vector<std::string> saves_in_destination(const fs::path& root, const fs::path& destination) {
  std::vector<std::string> names;
  (void)finish_interrupted_backups(destination);
  for (std::string& name : list_game_saves(root)) {
    if (something_at(destination / utf8_to_path(name))) names.push_back(std::move(name));
  }
  return names;
}

BackupResult back_up_saves(const fs::path& root, const fs::path& destination, bool replace) {
  BackupResult result;
  result.destination = destination;
  // The saves are copied whole (no other run's save half in place), and no
  // other run's backup into the same folder takes this one's partial copies
  // for leftovers.
  const FolderLock saves_lock = lock_save_data(root);
  if (saves_lock.state == LockState::busy) {
    result.message = save_data_busy_text(root);
    return result;
  }
  finish_interrupted_saves(root);
  const std::vector<std::string> saves = list_game_saves(root);
  if (saves.empty()) {
    result.message = "There is no save to back up yet.";
    return result;
  }
  // The destination is made first (each new folder synced into its parent),
  // so that its lock can be taken before anything is copied there; a folder
  // that cannot be made is named by the copy into it. Meanwhile the nearest
  // folder above it that stands is locked too: another run backing up into
  // the same folder waits for this one from its first step, also while the
  // destination is being made.
  const std::string busy_text = "Another run of the program is backing up into " + path_to_utf8(destination) +
                                " right now. Try again once it is done.";
  FolderLock making_lock = lock_folder_itself(standing_parent(destination), kSaveDataLockWait);
  if (making_lock.state == LockState::busy) {
    result.message = busy_text;
    return result;
  }
  (void)make_folders(destination);
  const FolderLock destination_lock = lock_folder_itself(destination, kSaveDataLockWait);
  making_lock = FolderLock();
  if (destination_lock.state == LockState::busy) {
    result.message = busy_text;
    return result;
  }
  if (std::string failed = finish_interrupted_backups(destination); !failed.empty()) {
    result.message = std::move(failed);
    return result;
  }
  if (!replace && !saves_in_destination(root, destination).empty()) {
    result.message = "An earlier backup is in the way.";
    return result;
  }
  for (const std::string& name : saves) {
    const fs::path source = savedata_folder(root) / utf8_to_path(name);
    const fs::path target = destination / utf8_to_path(name);
    if (same_folder(source, target)) {
      result.message = "The backup would replace the save itself.";
      return result;
    }
    // A note that is not a backup's own was left alone: the replace below
    // would carry it out before its own.
    if (!backup_note_is_own(destination, name)) {
      result.message = "cannot write " + path_to_utf8(target) + ": the note " +
                       path_to_utf8(destination / replace_note_name(backup_tag(name))) + " is in the way";
      return result;
    }
    const fs::path partial = partial_backup_path(destination, name);
    std::error_code ignored;
    fs::remove_all(partial, ignored);
    if (!copy_folder(source, partial, result.message)) {
      fs::remove_all(partial, ignored);
      return result;
    }
    // The copy's files are on the disk before it takes the backup's name.
    if (const std::error_code failure = flush_folder(partial)) {
      fs::remove_all(partial, ignored);
      result.message = with_system_text("cannot write ", target, failure);
      return result;
    }
    // The complete copy replaces the earlier backup through one replace
    // (base/replace.h): the earlier one keeps a hidden name until the new one
    // has taken its place, and from the note on a stop (a crash, a power cut)
    // is taken forward by the next backup or look into the folder.
    ReplaceSet replacement{destination, backup_tag(name), {}, backup_names(name)};
    replacement.items.push_back(
        {utf8_to_path(name), partial.filename(), replaced_backup_path(destination, name).filename(), false});
    // Something else than a folder in the way (a file or a link the player
    // put there; never a backup) is removed first.
    const fs::file_status status = fs::symlink_status(target, ignored);
    if (fs::exists(status) && !fs::is_directory(status)) {
      if (const std::error_code failure = remove_file(target)) {
        result.message = with_system_text("cannot write ", target, failure);
        return result;
      }
    }
    try {
      replace_together(replacement);
    } catch (const ReplaceUnconfirmed& failure) {
      // The backup is in place, but the disk did not confirm it: said so
      // (the first such word), and the other saves go on.
      std::cerr << "[savedata] backed up " << path_to_utf8(target) << ", but " << failure.what() << "\n";
      if (result.message.empty()) {
        result.message = unconfirmed_advice("The backup " + path_to_utf8(target) + " is", failure,
                                            "the next backup into that folder finishes it if a power cut undid part "
                                            "of it");
      }
    } catch (const ReplaceLeftover& failure) {
      // The backup is made; the earlier one's removal waits for the next one.
      std::cerr << "[savedata] backed up " << path_to_utf8(target) << ", but " << failure.what() << "\n";
    } catch (const ReplaceError& failure) {
      result.message = with_system_text("cannot write ", target, failure.code);
      return result;
    } catch (const tandril::Error& failure) {
      result.message = failure.what();
      return result;
    }
    result.copied.push_back(name);
  }
  result.ok = true;
  return result;
}

// ---- export ----

ExportResult export_saves(const fs::path& root, const fs::path& destination, WallClockTime time) {
  ExportResult result;
  std::vector<std::string> saves;
  // The saves are copied whole: no other run's save half in place.
  const FolderLock saves_lock = lock_save_data(root);
  if (saves_lock.state == LockState::busy) {
    result.message = save_data_busy_text(root);
    return result;
  }
  finish_interrupted_saves(root);
  if (!root.empty()) {
    for (const SaveFolderSpec& row : game_profile().save_folders) {
      if (row.game_saves != 0 && has_param_sfo(savedata_folder(root) / row.folder)) saves.emplace_back(row.folder);
    }
  }
  if (saves.empty()) {
    result.message = "There is no save to export yet.";
    return result;
  }
  std::error_code error;
  if (!fs::is_directory(fs::status(destination, error))) {
    result.message = "The folder " + path_to_utf8(destination) + " does not exist.";
    return result;
  }
  result.folder = unique_path(destination, std::string(game_profile().title_word) + " saves " + backup_timestamp(time));
  for (const std::string& name : saves) {
    const fs::path source = savedata_folder(root) / utf8_to_path(name);
    if (!copy_folder(source, result.folder / "PSP" / "SAVEDATA" / utf8_to_path(name), result.message)) return result;
    result.exported.push_back(name);
  }
  result.ok = true;
  return result;
}

}  // namespace velmora
