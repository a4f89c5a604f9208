#include "base/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>

#include "base/bounded_read.h"
#include "base/error.h"
#include "base/folder_lock.h"
#include "base/part_file.h"
#include "base/paths.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotePrefix = ".replace-";
// A note is written under this name first. No note's name starts with it
// (whatever its tag): a note of a tag that ends in ".part" is never taken for
// a half-written one.
constexpr std::string_view kHalfNotePrefix = ".replace.part-";
constexpr std::string_view kNoteHeader = "replace 1\n";
// No real note comes near either: an installation has three items.
constexpr std::uint64_t kNoteLimit = 64 * 1024;
constexpr std::size_t kMaxItems = 64;

// What the note says of one item.
struct NotedItem {
  ReplaceItem item;
  bool had_earlier = false;  // something stood at the name when the note was written
};

struct Note {
  bool done = false;  // every rename was made; only removing the asides is left
  std::vector<NotedItem> items;
};

std::string quoted_path(const fs::path& path) { return "\"" + shown_path(path) + "\""; }

// True when something (a link included, never followed) stands at path.
bool present(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

enum class FileKind { file, folder, other };

// What stands at path, never following a link (a link is "other").
FileKind kind_of(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return FileKind::other;
  if (S_ISDIR(status.st_mode)) return FileKind::folder;
  return S_ISREG(status.st_mode) ? FileKind::file : FileKind::other;
}

bool is_plain_name(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (const char c : text) {
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Why relative is no plain path below a folder, or empty text.
std::string relative_problem(const fs::path& relative) {
  if (relative.empty()) return "is empty";
  if (relative.has_root_path()) return "is not relative";
  const std::string text = path_to_utf8(relative);
  if (text.back() == '/') return "ends with a slash";
  for (const fs::path& part : relative) {
    if (!is_plain_name(path_to_utf8(part))) return "has a component that is not a plain name";
  }
  // Nothing that reads differently once resolved ("a//b" is written one way
  // and resolved another).
  if (relative.lexically_normal().native() != relative.native()) return "is not in its plain form";
  return {};
}

// The folders below folder on the way to relative's last component, checked
// by lstat: each one that exists must be a real folder. With make, the
// missing ones are made.
void check_parents(const fs::path& folder, const fs::path& relative, std::string_view what, bool make) {
  fs::path at = folder;
  const fs::path parent = relative.parent_path();
  for (const fs::path& part : parent) {
    at /= part;
    struct stat status {};
    if (::lstat(at.c_str(), &status) == 0) {
      if (S_ISDIR(status.st_mode)) continue;
      throw tandril::Error("The " + std::string(what) + " " + quoted_path(folder / relative) + " passes through " +
                           quoted_path(at) + ", which is not a folder (a link is never followed there).");
    }
    if (errno != ENOENT || !make) return;
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) {
      const std::error_code error(errno, std::generic_category());
      throw ReplaceError("Cannot create the folder " + quoted_path(at) + ": " + error.message() + ".", error);
    }
    if (::lstat(at.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      throw tandril::Error("Cannot create the folder " + quoted_path(at) + ": something else is there.");
    }
    // The new folder is on the disk once its parent is.
    if (const std::error_code error = flush_folder(at.parent_path())) {
      throw ReplaceError("Cannot create the folder " + quoted_path(at) + " on the disk: " + error.message() + ".",
                         error);
    }
  }
}

fs::path checked_path(const fs::path& folder, const fs::path& relative, std::string_view what, bool make_parents) {
  if (const std::string problem = relative_problem(relative); !problem.empty()) {
    throw tandril::Error("The " + std::string(what) + " " + quoted_path(relative) + " " + problem +
                         ": only a plain path below " + quoted_path(folder) + " is taken.");
  }
  check_parents(folder, relative, what, make_parents);
  return folder / relative;
}

std::string note_text(const Note& note) {
  std::string text(kNoteHeader);
  text += note.done ? "state done\n" : "state moving\n";
  for (const NotedItem& noted : note.items) {
    text += "item\t";
    text += noted.had_earlier ? '1' : '0';
    text += '\t';
    text += noted.item.keep_aside ? '1' : '0';
    text += '\t' + path_to_utf8(noted.item.name) + '\t' + path_to_utf8(noted.item.incoming) + '\t' +
            path_to_utf8(noted.item.aside) + '\n';
  }
  return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

// The note's items, each path checked; nullopt for text that is no note.
std::optional<Note> parse_note(std::string_view text) {
  if (text.substr(0, kNoteHeader.size()) != kNoteHeader) return std::nullopt;
  text.remove_prefix(kNoteHeader.size());
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  const std::vector<std::string_view> lines = split(text, '\n');
  Note note;
  if (lines[0] == "state done") {
    note.done = true;
  } else if (lines[0] != "state moving") {
    return std::nullopt;
  }
  if (lines.size() < 2 || lines.size() - 1 > kMaxItems) return std::nullopt;
  for (std::size_t n = 1; n < lines.size(); ++n) {
    const std::vector<std::string_view> fields = split(lines[n], '\t');
    if (fields.size() != 6 || fields[0] != "item") return std::nullopt;
    if ((fields[1] != "0" && fields[1] != "1") || (fields[2] != "0" && fields[2] != "1")) return std::nullopt;
    NotedItem noted;
    noted.had_earlier = fields[1] == "1";
    noted.item.keep_aside = fields[2] == "1";
    noted.item.name = utf8_to_path(std::string(fields[3]));
    noted.item.incoming = utf8_to_path(std::string(fields[4]));
    noted.item.aside = utf8_to_path(std::string(fields[5]));
    note.items.push_back(std::move(noted));
  }
  return note;
}

bool is_tag(std::string_view tag) { return is_plain_name(tag) && tag.size() <= 200; }

void check_tag(std::string_view tag) {
  if (!is_tag(tag)) {
    throw tandril::Error("\"" + shown_text(tag) + "\" cannot name a replace note: only a plain name can.");
  }
}

// True when a's components begin b's, or b's begin a's: one is the other
// or lies inside it.
bool overlapping(const fs::path& a, const fs::path& b) {
  auto left = a.begin();
  auto right = b.begin();
  for (; left != a.end() && right != b.end(); ++left, ++right) {
    if (*left != *right) return false;
  }
  return true;
}

// True when relative's first component is a note's name (or a half-written
// note's): no replace moves a note.
bool names_a_note(const fs::path& relative) {
  if (relative.empty()) return false;
  const std::string first = path_to_utf8(*relative.begin());
  return first.starts_with(kNotePrefix) || first.starts_with(kHalfNotePrefix);
}

// Checks every path of the items: each a plain path below the folder, none a
// note, and no two the same place or one inside another (an item that moved
// a folder into itself, or two items that moved one name twice).
void check_items(const fs::path& folder, const std::vector<NotedItem>& items) {
  std::vector<const fs::path*> paths;
  for (const NotedItem& noted : items) {
    checked_path(folder, noted.item.name, "path", false);
    if (!noted.item.incoming.empty()) checked_path(folder, noted.item.incoming, "new path", false);
    checked_path(folder, noted.item.aside, "path set aside", false);
    for (const fs::path* path : {&noted.item.name, &noted.item.incoming, &noted.item.aside}) {
      if (path->empty()) continue;
      if (names_a_note(*path)) {
        throw tandril::Error("A replace of " + quoted_path(folder / noted.item.name) + " names " +
                             quoted_path(folder / *path) + ", a replace note.");
      }
      for (const fs::path* other : paths) {
        if (overlapping(*path, *other)) {
          throw tandril::Error("A replace of " + quoted_path(folder / noted.item.name) + " names " +
                               quoted_path(folder / *path) + " and " + quoted_path(folder / *other) +
                               ", one place twice.");
        }
      }
      paths.push_back(path);
    }
  }
}

// Refuses a note whose items its kind never moves, before anything of it is
// done.
void check_names(const fs::path& note_path, std::string_view tag, const std::vector<NotedItem>& items,
                 const ReplaceNames& names) {
  for (const NotedItem& noted : items) {
    if (names && names(tag, noted.item)) continue;
    const std::string named = shown_path(noted.item.name);
    throw ReplaceNoteRefused("The replace note " + quoted_path(note_path) + " names \"" + named +
                                 "\" with paths its kind of replace never moves; nothing of it was done and it was "
                                 "left where it is.",
                             note_path);
  }
}

// Refuses a note whose items together would leave missing what its kind
// must keep, before anything of it is done.
void check_outcome(const fs::path& note_path, const fs::path& folder, const std::vector<NotedItem>& noted,
                   const ReplaceOutcome& outcome) {
  if (!outcome) return;
  std::vector<ReplaceItem> items;
  for (const NotedItem& one : noted) items.push_back(one.item);
  if (const std::string problem = outcome(folder, items); !problem.empty()) {
    throw ReplaceNoteRefused("The replace note " + quoted_path(note_path) + " " + problem +
                                 "; nothing of it was done and it was left where it is.",
                             note_path, true, problem);
  }
}

// The folder's replace lock is the folder's own lock (base/folder_lock.h),
// which the system drops when the run that holds it ends, however it ends.
// One replace or finish works in a folder at a time, among every run of the
// program and every thread of this one (a caller that holds the lock already
// goes on under it): a finish never takes another run's replace in progress
// for an interrupted one. A folder that cannot be locked (a file system
// without locks) is worked in without.

// The folder's replace lock for a finish, which leaves a replace another run
// is making right now alone (or the folder to another program that holds
// its lock, named as what it is).
FolderLock lock_for_finish(const fs::path& folder) {
  FolderLock lock = lock_folder_itself(folder, std::chrono::milliseconds(0));
  if (lock.state == LockState::busy) {
    const std::optional<LockHolder> holder = folder_lock_holder(folder);
    const std::string who =
        holder && !holder->program.empty()
            ? "locked by another program, \"" + holder->program + "\" (process " + std::to_string(holder->pid) + "),"
        : holder && holder->ended ? "locked by another program (the process that took the lock, " +
                                        std::to_string(holder->pid) + ", has ended),"
        : holder && holder->unseen ? "locked by another run of the program or by another program (process " +
                                         std::to_string(holder->pid) + "),"
                                   : "being replaced by another run of the program";
    throw ReplaceError("Files in " + quoted_path(folder) + " are " + who + " right now; they were left to it.",
                       std::make_error_code(std::errc::device_or_resource_busy));
  }
  return lock;
}

// Where the note at note_path is written before it is renamed into place.
fs::path half_written_note(const fs::path& note_path) {
  const std::string name = path_to_utf8(note_path.filename());
  return note_path.parent_path() / utf8_to_path(std::string(kHalfNotePrefix) + name.substr(kNotePrefix.size()));
}

// Removes a half-written note (never a folder in its place): it was never
// acted on.
void remove_half_written(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) remove_file(path);
}

// With first (the note of a replace about to move its items), a note that
// cannot be flushed goes again: nothing has moved, and nothing will by it.
void write_note(const fs::path& note_path, const Note& note, bool first) {
  const fs::path half_written = half_written_note(note_path);
  std::error_code error = write_part_file(half_written, note_text(note));
  if (!error) error = rename_file(half_written, note_path);
  if (error) {
    remove_half_written(half_written);
    // A folder (or anything but a file) at the half-written note's name is
    // in the way; nothing of the program's would be there.
    const bool blocked = present(half_written) && kind_of(half_written) != FileKind::file;
    throw ReplaceError("Cannot write " + quoted_path(note_path) + ": " + error.message() + ".", error,
                       blocked ? half_written : fs::path());
  }
  if (const std::error_code flushed = flush_folder(note_path.parent_path())) {
    if (first) remove_file(note_path);
    throw ReplaceError("Cannot write " + quoted_path(note_path) + " to the disk: " + flushed.message() + ".", flushed);
  }
}

void rename_or_throw(const fs::path& from, const fs::path& to) {
  if (const std::error_code error = rename_file(from, to)) {
    throw ReplaceError("Cannot rename " + quoted_path(from) + " to " + quoted_path(to) + ": " + error.message() + ".",
                       error);
  }
}

// Removes what stands at path, a whole folder included; a link itself and
// never what it names.
std::error_code remove_tree(const fs::path& path) {
  if (const std::error_code error = file_fault_at(FileStep::remove, path)) return error;
  std::error_code error;
  fs::remove_all(path, error);
  return error;
}

// Flushes the folders the items' renames were made in; throws the first that
// fails (after trying all), as a Failure.
template <typename Failure = ReplaceError>
void flush_parents(const fs::path& folder, const std::vector<NotedItem>& items) {
  std::vector<fs::path> folders{folder};
  for (const NotedItem& noted : items) {
    if (noted.item.name.has_parent_path()) folders.push_back((folder / noted.item.name).parent_path());
    if (noted.item.aside.has_parent_path()) folders.push_back((folder / noted.item.aside).parent_path());
  }
  std::optional<Failure> first;
  for (const fs::path& at : folders) {
    const std::error_code error = flush_folder(at);
    // A folder that is not there had nothing renamed in it (an item with no
    // earlier one made no folder to set it aside in).
    if (error && error != std::errc::no_such_file_or_directory && !first) {
      first.emplace("Cannot write the changes in " + quoted_path(at) + " to the disk: " + error.message() + ".", error);
    }
  }
  if (first) throw *first;
}

// The last phase: every rename is made and noted so; what was set aside and
// is not kept goes, and then the note.
// Every failure is a ReplaceLeftover: the new items are in. The note goes
// only once what was removed is gone on the disk.
void finish_done(const fs::path& folder, const fs::path& note_path, const Note& note) {
  for (const NotedItem& noted : note.items) {
    if (!noted.had_earlier || noted.item.keep_aside) continue;
    const fs::path aside = folder / noted.item.aside;
    if (!present(aside)) continue;
    if (const std::error_code error = remove_tree(aside)) {
      throw ReplaceLeftover("Cannot remove " + quoted_path(aside) + ": " + error.message() + ".", error, aside);
    }
  }
  flush_parents<ReplaceLeftover>(folder, note.items);
  if (const std::error_code error = remove_file(note_path); error && error != std::errc::no_such_file_or_directory) {
    throw ReplaceLeftover("Cannot remove " + quoted_path(note_path) + ": " + error.message() + ".", error);
  }
  if (const std::error_code error = flush_folder(folder)) {
    throw ReplaceLeftover("Cannot write the changes in " + quoted_path(folder) + " to the disk: " + error.message() +
                              ".",
                          error);
  }
}

// Every new item is at its name: the note is marked done, so that a crash
// while the earlier items go is never taken for an interrupted move, and they
// go. When the mark cannot be written (a full disk, which what was set aside
// may be all that fills) they go all the same: a finish of the note as it
// stands finds every new item at its name and moves nothing, so nothing is
// left holding the space for good. A mark the disk failed to take for any
// other reason (an I/O error at its sync) is reported once they are gone.
void finish_moved(const fs::path& folder, const fs::path& note_path, Note& note) {
  note.done = true;
  std::optional<ReplaceError> unmarked;
  try {
    write_note(note_path, note, false);
  } catch (const ReplaceError& failure) {
    // The unmarked note stays until finish_done removes it.
    unmarked = failure;
  }
  finish_done(folder, note_path, note);
  if (unmarked && unmarked->code != std::errc::no_space_on_device && unmarked->code.value() != EDQUOT) {
    throw ReplaceUnconfirmed(unmarked->what(), unmarked->code);
  }
}

// Takes one noted item forward from whatever step a crash left it at.
void roll_forward(const fs::path& folder, const NotedItem& noted) {
  const fs::path name = folder / noted.item.name;
  const fs::path aside = folder / noted.item.aside;
  const bool at_name = present(name);
  const bool at_aside = present(aside);
  if (noted.item.incoming.empty()) {
    if (at_name && noted.had_earlier && !at_aside) rename_or_throw(name, aside);
    return;
  }
  const fs::path incoming = folder / noted.item.incoming;
  if (present(incoming)) {
    // Not moved in yet: the earlier one goes aside first (if it has not).
    if (at_name && noted.had_earlier && !at_aside) rename_or_throw(name, aside);
    rename_or_throw(incoming, name);
    return;
  }
  // Moved in already, unless the new one has gone (nothing the replace does):
  // then the earlier one comes back.
  if (!at_name && at_aside) rename_or_throw(aside, name);
}

void finish_note(const fs::path& folder, const fs::path& note_path, std::string_view tag, const ReplaceNames& names,
                 const ReplaceOutcome& outcome) {
  struct stat status {};
  if (::lstat(note_path.c_str(), &status) != 0) return;
  if (!S_ISREG(status.st_mode)) {
    throw ReplaceNoteRefused(
        "The replace note " + quoted_path(note_path) + " is not a regular file; it was left alone.", note_path, false);
  }
  const FileBytes file = read_regular_file(note_path, kNoteLimit);
  if (!file) {
    throw ReplaceNoteRefused("Cannot read the replace note " + quoted_path(note_path) + ": " + file.problem + ".",
                             note_path, false);
  }
  std::optional<Note> note = parse_note(file.bytes);
  if (!note) {
    throw ReplaceNoteRefused(
        "The replace note " + quoted_path(note_path) + " cannot be read as one; it was left alone.", note_path, false);
  }
  try {
    check_items(folder, note->items);
  } catch (const ReplaceError&) {
    throw;
  } catch (const tandril::Error& refused) {
    throw ReplaceNoteRefused(refused.what(), note_path);
  }
  check_names(note_path, tag, note->items, names);
  check_outcome(note_path, folder, note->items, outcome);
  if (!note->done) {
    for (const NotedItem& noted : note->items) roll_forward(folder, noted);
    flush_parents(folder, note->items);
    finish_moved(folder, note_path, *note);
    return;
  }
  finish_done(folder, note_path, *note);
}

// finish_replace with the folder's lock held.
void finish_locked(const fs::path& folder, std::string_view tag, const ReplaceNames& names,
                   const ReplaceOutcome& outcome = {}) {
  check_tag(tag);
  const fs::path note_path = folder / (std::string(kNotePrefix) + std::string(tag));
  // A half-written note (the crash came while it was written) was never
  // acted on.
  remove_half_written(half_written_note(note_path));
  finish_note(folder, note_path, tag, names, outcome);
}

}  // namespace

std::string replace_note_name(std::string_view tag) { return std::string(kNotePrefix) + std::string(tag); }

fs::path checked_below(const fs::path& folder, const fs::path& relative, std::string_view what) {
  return checked_path(folder, relative, what, false);
}

void replace_together(const ReplaceSet& replacement, const ReplaceOutcome& outcome) {
  check_tag(replacement.tag);
  const fs::path& folder = replacement.folder;
  const FolderLock lock = lock_folder_itself(folder, kWaitForever);
  const fs::path note_path = folder / replace_note_name(replacement.tag);
  // An interrupted replace of the same place is finished first: its note is
  // about to be overwritten. A note its kind never wrote stops the replace.
  finish_note(folder, note_path, replacement.tag, replacement.names, outcome);

  Note note;
  if (replacement.items.empty() || replacement.items.size() > kMaxItems) {
    throw tandril::Error("A replace takes between 1 and " + std::to_string(kMaxItems) + " items.");
  }
  for (const ReplaceItem& item : replacement.items) {
    NotedItem noted;
    noted.item = item;
    note.items.push_back(std::move(noted));
  }
  check_items(folder, note.items);
  for (const NotedItem& noted : note.items) {
    if (!replacement.names || !replacement.names(replacement.tag, noted.item)) {
      throw tandril::Error("A replace of " + quoted_path(folder / noted.item.name) +
                           " names paths its own kind of replace does not move.");
    }
  }
  if (outcome) {
    if (const std::string problem = outcome(folder, replacement.items); !problem.empty()) {
      throw tandril::Error("A replace of " + quoted_path(folder / note.items.front().item.name) + " " + problem + ".");
    }
  }
  for (NotedItem& noted : note.items) {
    noted.had_earlier = present(folder / noted.item.name);
    if (!noted.item.incoming.empty() && !present(folder / noted.item.incoming)) {
      throw ReplaceError("Cannot replace " + quoted_path(folder / noted.item.name) + ": the new " +
                             quoted_path(folder / noted.item.incoming) + " is missing.",
                         std::make_error_code(std::errc::no_such_file_or_directory));
    }
    // A file never takes a folder's place nor a folder a file's (a link, which
    // is neither, is set aside as it is).
    const FileKind earlier = kind_of(folder / noted.item.name);
    const FileKind incoming = noted.item.incoming.empty() ? FileKind::other : kind_of(folder / noted.item.incoming);
    if ((earlier == FileKind::folder && incoming == FileKind::file) ||
        (earlier == FileKind::file && incoming == FileKind::folder)) {
      const bool folder_there = earlier == FileKind::folder;
      throw ReplaceError("Cannot replace " + quoted_path(folder / noted.item.name) + ": a " +
                             (folder_there ? "folder" : "file") + " is there, and the new one is a " +
                             (folder_there ? "file." : "folder."),
                         std::make_error_code(folder_there ? std::errc::is_a_directory : std::errc::not_a_directory),
                         folder / noted.item.name);
    }
    if (noted.had_earlier && present(folder / noted.item.aside)) {
      throw ReplaceError("Cannot replace " + quoted_path(folder / noted.item.name) + ": " +
                             quoted_path(folder / noted.item.aside) + " is in the way.",
                         std::make_error_code(std::errc::file_exists), folder / noted.item.aside);
    }
  }
  // The folders the earlier ones are set aside into are made; nothing is
  // made for an item that had none.
  for (const NotedItem& noted : note.items) {
    if (noted.had_earlier) checked_path(folder, noted.item.aside, "path set aside", true);
  }
  write_note(note_path, note, true);

  // Each step taken, in order, so that a failure can take them back.
  struct Step {
    fs::path from;
    fs::path to;
  };
  std::vector<Step> taken;
  try {
    for (const NotedItem& noted : note.items) {
      const fs::path name = folder / noted.item.name;
      if (noted.had_earlier) {
        rename_or_throw(name, folder / noted.item.aside);
        taken.push_back({name, folder / noted.item.aside});
      }
      if (!noted.item.incoming.empty()) {
        rename_or_throw(folder / noted.item.incoming, name);
        taken.push_back({folder / noted.item.incoming, name});
      }
    }
  } catch (const tandril::Error&) {
    bool undone = true;
    for (auto step = taken.rbegin(); step != taken.rend(); ++step) {
      if (rename_file(step->to, step->from)) undone = false;
    }
    try {
      flush_parents(folder, note.items);
    } catch (const ReplaceError&) {
      // The failure reported is the step's own.
    }
    // Everything is back as it was: the note has nothing left to say. Else it
    // stays, and the next finish completes the replace.
    if (undone) remove_file(note_path);
    throw;
  }
  // Every new item is at its name. Until the folders are on the disk the
  // note stays (and the earlier items with it): the next finish completes
  // the replace. The caller hears that it is made but not confirmed.
  flush_parents<ReplaceUnconfirmed>(folder, note.items);
  finish_moved(folder, note_path, note);
}

void finish_replace(const fs::path& folder, std::string_view tag, const ReplaceNames& names,
                    const ReplaceOutcome& outcome) {
  check_tag(tag);
  const FolderLock lock = lock_for_finish(folder);
  finish_locked(folder, tag, names, outcome);
}

bool replace_unfinished(const fs::path& folder, std::string_view tag, const ReplaceNames& names,
                        const ReplaceOutcome& outcome) {
  const fs::path note_path = folder / replace_note_name(tag);
  struct stat status {};
  if (::lstat(note_path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  const FileBytes file = read_regular_file(note_path, kNoteLimit);
  if (!file) return false;
  const std::optional<Note> note = parse_note(file.bytes);
  if (!note || note->done) return false;
  try {
    check_items(folder, note->items);
    check_names(note_path, tag, note->items, names);
    check_outcome(note_path, folder, note->items, outcome);
  } catch (const tandril::Error&) {
    return false;  // a path this program never writes, or a note it refuses
  }
  return true;
}

void finish_replaces(const fs::path& folder, const ReplaceNames& names) {
  const FolderLock lock = lock_for_finish(folder);
  std::error_code error;
  std::vector<std::string> tags;
  std::vector<fs::path> half_written;
  std::vector<fs::path> misnamed;
  for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = path_to_utf8(it->path().filename());
    if (name.size() > kHalfNotePrefix.size() && name.starts_with(kHalfNotePrefix)) {
      half_written.push_back(it->path());
    } else if (name.size() > kNotePrefix.size() && name.starts_with(kNotePrefix)) {
      // A name no replace gives its note (a control character, a tag too
      // long) is no note of the program's, and is named as such.
      if (is_tag(name.substr(kNotePrefix.size()))) {
        tags.push_back(name.substr(kNotePrefix.size()));
      } else {
        misnamed.push_back(it->path());
      }
    }
  }
  // A half-written note (the crash came while it was written) was never
  // acted on.
  for (const fs::path& path : half_written) remove_half_written(path);
  // The first failure as it was thrown (a refused note stays one).
  std::exception_ptr first;
  if (!misnamed.empty()) {
    first = std::make_exception_ptr(ReplaceNoteRefused("The file " + quoted_path(misnamed.front()) +
                                                           " has a name no replace note of the program has; it "
                                                           "was left alone.",
                                                       misnamed.front(), false));
  }
  for (const std::string& tag : tags) {
    try {
      finish_locked(folder, tag, names);
    } catch (const tandril::Error&) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void remove_whole(const fs::path& folder, const fs::path& name) {
  if (const std::string problem = relative_problem(name); !problem.empty()) {
    throw tandril::Error("The path " + quoted_path(name) + " " + problem + ": only a plain path below " +
                         quoted_path(folder) + " is removed.");
  }
  check_parents(folder, name, "path", false);
  if (!present(folder / name)) return;
  const std::string leaf = path_to_utf8(name.filename());
  ReplaceSet replacement;
  replacement.folder = folder;
  // One note per name removed; a long name keeps its start.
  replacement.tag = "remove-" + leaf.substr(0, 160);
  ReplaceItem item;
  item.name = name;
  item.aside = name.parent_path() / utf8_to_path("." + leaf + ".removing");
  replacement.items.push_back(std::move(item));
  replacement.names = removal_names;
  replace_together(replacement);
}

bool removal_names(std::string_view tag, const ReplaceItem& item) {
  const std::string leaf = path_to_utf8(item.name.filename());
  return item.incoming.empty() && !item.keep_aside && !leaf.empty() && tag == "remove-" + leaf.substr(0, 160) &&
         item.aside == item.name.parent_path() / utf8_to_path("." + leaf + ".removing");
}

std::string unconfirmed_advice(std::string_view what, const ReplaceUnconfirmed& failure, std::string_view then) {
  return std::string(what) + " in place, but could not be confirmed on the disk (" + failure.code.message() +
         "). Check the disk for errors; " + std::string(then) + ".";
}

std::string in_the_way_advice(const fs::path& path, const fs::path& data_folder) {
  return "\"" + path_below(path, data_folder) + "\" in the data folder is in the way. Move it away, then try again.";
}

std::string path_below(const fs::path& path, const fs::path& data_folder) {
  const fs::path relative = path.lexically_relative(data_folder);
  // Below the data folder when no step of the relative form leaves it (a
  // name with a control character in it is below it too).
  bool below = !data_folder.empty() && !relative.empty() && !relative.has_root_path();
  for (const fs::path& part : relative) below = below && part != ".." && part != ".";
  return shown_path(below ? relative : path);
}

std::string refused_note_advice(const ReplaceNoteRefused& refused, const fs::path& data_folder,
                                const std::string& what) {
  const std::string note = path_below(refused.note, data_folder);
  const std::string wrong =
      refused.wrong.empty() ? std::string("asks to move files that no replace of its kind moves") : refused.wrong;
  std::string text = refused.readable ? "The file \"" + note + "\" in the data folder " + wrong +
                                            "; nothing it asks was done."
                                      : "\"" + note + "\" in the data folder stands where the program keeps a note " +
                                            "of files it is replacing, and is no such note; nothing was done by it.";
  if (!what.empty()) text += " " + what;
  text += " Move \"" + note + "\" out of the data folder, then try again.";
  // A file manager lists a name that begins with a dot only when it is set
  // to show hidden files: without this the player opens the folder and finds
  // nothing to move.
  if (path_to_utf8(refused.note.filename()).starts_with('.')) {
    text += refused.readable ? " It is a hidden file (its name begins with a dot): have the file manager show hidden "
                               "files to see it."
                             : " It is hidden (its name begins with a dot): have the file manager show hidden files to "
                               "see it.";
  }
  return text;
}

}  // namespace velmora
