#pragma once

// One run of the program per data folder and per memory stick. A run takes
// the run lock of each before it writes anything there, the log included,
// and keeps it to its end; a restart hands it to the program it starts in
// its place. A run lock is two locks (base/folder_lock.h), each held by
// every run: the folder's own (an flock of the folder as it resolves, so
// that a memory stick reached by two paths is one), and a lock file,
// "<product>.lock", in the folder, which says which run holds it. Either
// keeps a second run out: one that cannot have the lock file (another
// user's, a disk without room for it) is kept apart by the folder's lock. A
// second run says which run (or which other program) holds the folder and
// ends; a setup holds the data folder's lock from its first file to its last.
//
// A folder not made yet is used without a lock: nothing of it can be spoilt.
// Where neither lock can be had, the player is told once, with the lock file
// and what to do.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/folder_lock.h"

namespace velmora {

// A run lock another run holds, or that something else stands in the way of.
// The text is one line for the console; box_text the same with line breaks
// for a message box.
struct RunLockRefused : tandril::Error {
  RunLockRefused(const std::string& message, std::string box) : tandril::Error(message), box_text(std::move(box)) {}
  std::string box_text;
};

// <folder>/<product>.lock.
std::filesystem::path run_lock_path(const std::filesystem::path& folder);

// A folder's run lock, held while both members live; either may be had alone
// (see above).
struct RunLock {
  FolderLock folder;  // the folder's own lock
  FolderLock file;    // the lock file's
};

// Takes the folder's run lock for the rest of the run (what names the folder
// to the player: "data folder", "memory stick"; then what to do once the
// other run has ended: "start <product> again"). Throws RunLockRefused while
// another run (or another program) holds it or something else stands at the
// lock file's name. Where no lock of an existing folder can be had, the first
// time for the folder: says so on standard error ("note: ...") and returns
// the same sentence, for the window; otherwise returns empty text.
std::string hold_run_lock(const std::filesystem::path& folder, std::string_view what, std::string_view then);

// Takes the folder's run lock for as long as the result lives (a setup, a
// clean-up), waiting for nothing; throws RunLockRefused as hold_run_lock
// does, and says as it does (on standard error alone) where none can be had.
// A lock this run holds already is simply held once more.
RunLock take_run_lock(const std::filesystem::path& folder, std::string_view what, std::string_view then);

// Whether this run holds the folder's run lock.
bool run_lock_held(const std::filesystem::path& folder);

// With the run locks held: removes what the program's own writers leave
// behind when a run ends part-way (a kill, a crash, a power cut), by their
// own names only: a setup's partial files and settings.ini's (unless an
// interrupted setup's note still names them, or the image played is one of
// them), a screenshot's, the pipeline caches', the fresh lock file made in
// place of one that is also another folder's, and empty folders a backup or
// a pack import made for what it set aside (not while another run works in
// their folder). A folder whose lock this run does not hold is left alone.
void remove_start_leftovers(const std::filesystem::path& data_folder, const std::filesystem::path& memory_stick);

}  // namespace velmora
