#include "app/run_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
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
  std::vector<RunLock> locks;
};

KeptRunLocks& kept_run_locks() {
  static KeptRunLocks* kept = new KeptRunLocks;  // never destroyed: the locks last to the process's end
  return *kept;
}

// Ends the start (or the setup) with the sentence: lead, the folder, advice;
// one line for the console, lines for a box.
[[noreturn]] void refuse(const std::string& lead, const std::string& place, const std::string& advice) {
  throw RunLockRefused(lead + " \"" + place + "\". " + advice, lead + ":\n" + place + "\n\n" + advice);
}

[[noreturn]] void refuse_run_lock(const FolderLock& lock, const fs::path& folder, std::string_view what,
                                  std::string_view then) {
  const std::string product = game_profile().product_id;
  const std::string place = path_to_utf8(folder);
  const std::string folder_word(what);
  const std::string next(then);
  if (lock.state == LockState::in_the_way) {
    const std::string name = path_to_utf8(lock.path);
    throw RunLockRefused(
        "\"" + name + "\" is in the way of " + product + "'s lock of the " + folder_word + " \"" + place +
            "\": it is not the lock file " + product + " makes there. Move it away, then " + next + ".",
        "This is in the way of " + product + "'s lock of its " + folder_word + ":\n" + name +
            "\n\nIt is not the lock file " + product + " makes there. Move it away, then " + next + ".");
  }
  const LockHolder& holder = lock.holder;
  const std::string number = std::to_string(holder.pid);
  if (!holder.program.empty()) {
    refuse("Another program, \"" + holder.program + "\" (process " + number + "), holds the lock of the " +
               folder_word,
           place, product + " takes that lock to keep two of its runs apart: end that program, then " + next + ".");
  }
  if (holder.ended) {
    refuse("Another program holds the lock of the " + folder_word, place,
           "The process that took it, " + number +
               ", has ended and left it to another process (one it started, for example). " + product +
               " takes that lock to keep two of its runs apart: end that process, then " + next + ".");
  }
  if (holder.unseen) {
    refuse("Another run of " + product + ", or another program (process " + number + "), holds the lock of the " +
               folder_word,
           place,
           "This system does not show that process to this user. Only one run can use a " + folder_word +
               " at a time: end that run or that program, then " + next + ".");
  }
  const std::string text = holder_text(holder);
  const std::string who = "Another run of " + product + (text.empty() ? "" : " (" + text + ")");
  if (holder.stopped) {
    refuse(who + " is stopped, and holds the " + folder_word, place,
           "Only one run can use a " + folder_word + " at a time: continue that run and end it (fg in its terminal, "
           "or kill -CONT " + number + "), or end it where it stands (kill -KILL " + number +
               "; what it has not saved is lost), then " + next + ".");
  }
  refuse(who + " is using the " + folder_word, place,
         "Only one run can use a " + folder_word + " at a time: end that run, then " + next + ".");
}

// Who holds the folder's own lock: a run (its lock file at its name, or
// taken away from it, says which), a run that could not have the lock file,
// or another program. Its lock file's lock is never tried here: the run
// taking both right now would find it held. No value when nobody this
// system shows holds it (it may have let go since).
std::optional<LockHolder> held_folder_holder(const fs::path& folder) {
  std::optional<LockHolder> holder = folder_lock_holder(folder, run_lock_path(folder));
  if (!holder) holder = unlisted_lock_holder(run_lock_path(folder));
  return holder;
}

[[noreturn]] void refuse_held_folder(const std::optional<LockHolder>& holder, const fs::path& folder,
                                     std::string_view what, std::string_view then) {
  if (holder) {
    FolderLock held;
    held.state = LockState::busy;
    held.holder = *holder;
    refuse_run_lock(held, folder, what, then);
  }
  const std::string product = game_profile().product_id;
  refuse("Another run of " + product + ", or another program, holds the lock of the " + std::string(what),
         path_to_utf8(folder),
         "No process this system shows holds it: it may run in another sandbox or container. Only one run can use "
         "a " + std::string(what) + " at a time: end that run, then " + std::string(then) + ".");
}

std::string reason_text(int error) {
  return error != 0 ? " (" + std::generic_category().message(error) + ")" : std::string();
}

// The sentence that says no lock of the folder could be had, with why and
// what to do.
std::string without_lock_text(const RunLock& lock, const fs::path& folder, std::string_view what) {
  const std::string product = game_profile().product_id;
  const bool not_yours = lock.file.error == EACCES || lock.file.error == EPERM;
  const bool no_room = lock.file.error == ENOSPC || lock.file.error == EDQUOT;
  return product + " cannot lock its " + std::string(what) + " \"" + path_to_utf8(folder) + "\": its lock file \"" +
         path_to_utf8(run_lock_path(folder)) + "\" cannot be had" + reason_text(lock.file.error) +
         ", and the folder itself cannot be locked" + reason_text(lock.folder.error) + ". A second run of " + product +
         " could use it at the same time and spoil its files: start only one run at a time" +
         (not_yours ? ", and give the lock file to this user (or remove it) so that the next start can lock the folder"
          : no_room ? ", and free room on its disk so that the next start can lock the folder"
                    : "") +
         ".";
}

// Takes both locks of the folder, waiting for neither, for the scope.
RunLock take_both(const fs::path& folder, LockScope scope, std::string_view what, std::string_view then,
                  std::string& said) {
  struct stat status {};
  const bool present = ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  // Said here, in full, rather than by the flock's own note.
  const bool ours_to_say = present && claim_unlocked_note(folder);
  RunLock lock;
  // A holder that lets go before it could be named is tried again.
  for (int attempt = 0;; ++attempt) {
    lock.folder = lock_folder_itself(folder, std::chrono::milliseconds(0), scope);
    if (lock.folder.state != LockState::busy) break;
    const std::optional<LockHolder> holder = held_folder_holder(folder);
    if (holder || attempt == 3) refuse_held_folder(holder, folder, what, then);
  }
  lock.file = lock_file_lock(run_lock_path(folder), scope, std::chrono::milliseconds(0));
  if (lock.file.state == LockState::busy || lock.file.state == LockState::in_the_way) {
    refuse_run_lock(lock.file, folder, what, then);
  }
  if (!lock.folder && !lock.file && ours_to_say) {
    said = without_lock_text(lock, folder, what);
    std::cerr << "note: " << said << std::endl;
  }
  return lock;
}

bool leftover_present(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Removes the file (a link itself, never a folder) when one stands there,
// unless a writer is writing it right now.
void remove_left_file(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return;
  if (!remove_part_file(path)) std::cerr << "note: removed " << shown_path(path) << ", left by an earlier run\n";
}

// The fresh lock file made in place of one that is also another folder's
// (base/folder_lock.h) before it is renamed into place: left by a run that
// ended between the two.
fs::path lock_file_part(const fs::path& folder) {
  fs::path part = run_lock_path(folder);
  part += ".part";
  return part;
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

RunLock take_run_lock(const fs::path& folder, std::string_view what, std::string_view then) {
  std::string said;
  return take_both(folder, LockScope::thread, what, then, said);
}

std::string hold_run_lock(const fs::path& folder, std::string_view what, std::string_view then) {
  std::string said;
  RunLock lock = take_both(folder, LockScope::process, what, then, said);
  if (lock.folder || lock.file) {
    KeptRunLocks& kept = kept_run_locks();
    std::lock_guard<std::mutex> guard(kept.mutex);
    kept.locks.push_back(std::move(lock));
  }
  return said;
}

bool run_lock_held(const fs::path& folder) {
  return lock_file_held(run_lock_path(folder)) || folder_lock_held(folder);
}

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
    remove_left_file(lock_file_part(data_folder));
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
    remove_left_file(lock_file_part(memory_stick));
    remove_empty_backup_folders(memory_stick / "PSP" / "SAVEDATA");
  }
}

}  // namespace velmora
