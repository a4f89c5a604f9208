#include "app/run_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <mutex>
#include <system_error>
#include <vector>

#include "app/folders.h"
#include "app/installer.h"
#include "base/part_file.h"
#include "base/replace.h"
#include "core/game_profile.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// The run locks this run keeps to its end.
struct KeptRunLocks {
  std::mutex mutex;
  std::vector<FolderLock> locks;
};

KeptRunLocks& kept_run_locks() {
  static KeptRunLocks* kept = new KeptRunLocks;  // never destroyed: the locks last to the process's end
  return *kept;
}

[[noreturn]] void refuse_run_lock(const FolderLock& lock, const fs::path& folder, std::string_view what,
                                  std::string_view then) {
  const std::string product = game_profile().product_id;
  const std::string place = path_to_utf8(folder);
  if (lock.state == LockState::in_the_way) {
    const std::string name = path_to_utf8(lock.path);
    throw RunLockRefused(
        "\"" + name + "\" is in the way of " + product + "'s lock of the " + std::string(what) + " \"" + place +
            "\": it is not the lock file " + product + " makes there. Move it away, then " + std::string(then) + ".",
        "This is in the way of " + product + "'s lock of its " + std::string(what) + ":\n" + name +
            "\n\nIt is not the lock file " + product + " makes there. Move it away, then " + std::string(then) + ".");
  }
  const std::string holder = holder_text(lock.holder);
  const std::string who = "Another run of " + product + (holder.empty() ? "" : " (" + holder + ")");
  const std::string advice =
      "Only one run can use a " + std::string(what) + " at a time: end that run, then " + std::string(then) + ".";
  throw RunLockRefused(who + " is using the " + std::string(what) + " \"" + place + "\". " + advice,
                       who + " is using the " + std::string(what) + ":\n" + place + "\n\n" + advice);
}

bool leftover_present(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Removes the file (a link itself, never a folder) when one stands there.
void remove_left_file(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return;
  if (!remove_file(path)) std::cerr << "note: removed " << shown_path(path) << ", left by an earlier run\n";
}

bool leftover_same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  const bool same = fs::equivalent(a, b, error);
  return !error && same;
}

// Whether a replace note (".replace-*") stands in folder: what it names may
// be set aside in an empty-looking place, and is left to its finish.
bool replace_note_in(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    if (path_to_utf8(it->path().filename()).starts_with(".replace")) return true;
  }
  return false;
}

// The empty folders under folder/.backup (one per time stamp): made for what
// a replace set aside, and left empty when it ended before anything was
// moved there. rmdir takes only an empty folder, and never a link; a link at
// ".backup" itself (to a folder elsewhere) is no backup folder of the
// program's and is never gone through. Only under the folder's own lock, the
// one its replaces take: another run whose memory stick or data folder leads
// to the same folder (a link to it) may be about to move something into the
// empty folder it has just made; its folders stay until a later start.
void remove_empty_backup_folders(const fs::path& folder) {
  const FolderLock lock = lock_folder_itself(folder, std::chrono::milliseconds(0));
  if (lock.state == LockState::busy || replace_note_in(folder)) return;
  struct stat status {};
  if (::lstat((folder / ".backup").c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
  std::error_code error;
  std::vector<fs::path> empty;
  for (fs::directory_iterator it(folder / ".backup", error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    std::error_code kind_error;
    if (it->symlink_status(kind_error).type() != fs::file_type::directory) continue;
    if (fs::is_empty(it->path(), kind_error) && !kind_error) empty.push_back(it->path());
  }
  for (const fs::path& path : empty) {
    if (file_fault_at(FileStep::remove, path)) continue;
    if (::rmdir(path.c_str()) == 0) std::cerr << "note: removed the empty folder " << shown_path(path) << "\n";
  }
  if (!empty.empty()) flush_folder(folder / ".backup");
}

}  // namespace

fs::path run_lock_path(const fs::path& folder) {
  return folder / (std::string(game_profile().product_id) + ".lock");
}

FolderLock take_run_lock(const fs::path& folder, std::string_view what, std::string_view then) {
  FolderLock lock = lock_file_lock(run_lock_path(folder), LockScope::thread, std::chrono::milliseconds(0));
  if (lock.state == LockState::busy || lock.state == LockState::in_the_way) refuse_run_lock(lock, folder, what, then);
  return lock;
}

void hold_run_lock(const fs::path& folder, std::string_view what, std::string_view then) {
  FolderLock lock = lock_file_lock(run_lock_path(folder), LockScope::process, std::chrono::milliseconds(0));
  if (lock.state == LockState::busy || lock.state == LockState::in_the_way) refuse_run_lock(lock, folder, what, then);
  if (!lock) return;
  KeptRunLocks& kept = kept_run_locks();
  std::lock_guard<std::mutex> guard(kept.mutex);
  kept.locks.push_back(std::move(lock));
}

bool run_lock_held(const fs::path& folder) { return lock_file_held(run_lock_path(folder)); }

void remove_start_leftovers(const fs::path& data_folder, const fs::path& memory_stick) {
  if (!data_folder.empty() && run_lock_held(data_folder)) {
    // A setup interrupted while its files were put in place and not finished
    // yet: its note names its partial files, which are the new installation.
    if (!leftover_present(data_folder / replace_note_name(install::kInstallationTag))) {
      remove_left_file(data_folder / install::kExecutablePartName);
      remove_left_file(data_folder / install::kSettingsPartName);
      // Never the image the installation plays where it is.
      const fs::path partial = data_folder / install::kDiscImagePartName;
      const Installation installation = find_installation(data_folder);
      if (!(installation.found && leftover_same_file(installation.disc_image, partial))) remove_left_file(partial);
    }
    remove_left_file(data_folder / "pipeline_cache.bin.partial");
    remove_left_file(data_folder / "pipeline_keys.bin.partial");
    std::error_code error;
    std::vector<fs::path> screenshots;
    for (fs::directory_iterator it(data_folder / "screenshots", error); !error && it != fs::directory_iterator();
         it.increment(error)) {
      const std::string name = path_to_utf8(it->path().filename());
      if (name.starts_with("screenshot-") && name.ends_with(".png.part")) screenshots.push_back(it->path());
    }
    for (const fs::path& path : screenshots) remove_left_file(path);
    remove_empty_backup_folders(data_folder / "textures");
  }
  if (!memory_stick.empty() && run_lock_held(memory_stick)) {
    remove_empty_backup_folders(memory_stick / "PSP" / "SAVEDATA");
  }
}

}  // namespace velmora
