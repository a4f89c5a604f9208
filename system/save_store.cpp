#include "system/save_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>

#include "base/bounded_read.h"
#include "base/error.h"
#include "base/folder_lock.h"
#include "base/part_file.h"
#include "base/paths.h"
#include "base/replace.h"
#include "core/game_profile.h"
#include "core/sha256.h"
#include "system/param_sfo.h"

namespace velmora {
namespace fs = std::filesystem;

namespace {

constexpr int kRenameAttempts = 10;
constexpr auto kRenamePause = std::chrono::milliseconds(50);

std::atomic<RenamePause> rename_pause{nullptr};

// The picture and sound files of a save, in the order they are written.
struct MediaFile {
  const char* name;
  std::vector<std::uint8_t> SaveContent::*member;
};
constexpr MediaFile kMediaFiles[] = {
    {"ICON0.PNG", &SaveContent::icon0},
    {"ICON1.PMF", &SaveContent::icon1},
    {"PIC1.PNG", &SaveContent::pic1},
    {"SND0.AT3", &SaveContent::snd0},
};

std::string folder_name(const SaveRequest& request) { return request.game_name + request.save_name; }

// A name as it may be shown: control bytes (NUL included) become '?'.
std::string shown(std::string_view name) {
  std::string text(name);
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return text;
}

bool plain_element(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Whether path is folder followed by one or more plain names (no "." or
// "..") of which none that exists is a link, and all but the last are real
// folders: nothing below folder is followed, so the path resolves to what it
// says. Folder itself may be reached through links (a memory stick the player
// keeps elsewhere on purpose). A name below a component that does not exist
// does not exist either, and may be made there.
bool lies_below(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  if (p == path.end()) return false;
  fs::path walked = folder;
  for (; p != path.end(); ++p) {
    if (!plain_element(p->native())) return false;
    walked /= *p;
    struct stat status {};
    if (::lstat(walked.c_str(), &status) != 0) return errno == ENOENT;
    if (S_ISLNK(status.st_mode)) return false;
    if (std::next(p) != path.end() && !S_ISDIR(status.st_mode)) return false;
  }
  return true;
}

std::string outside_problem(const fs::path& path, const fs::path& folder) {
  return path_to_utf8(path) + " leads outside " + path_to_utf8(folder);
}

void report_refusal(const std::string& problem) {
  std::cerr << "[savedata] refusing the save request: " << problem << "\n";
}

void report_not_kept(const fs::path& previous) {
  std::cerr << "[savedata] cannot keep the previous save in " << path_to_utf8(previous) << "\n";
}

// Why the store refuses to read or write the request's data file, or empty.
std::string request_problem(const fs::path& root, const SaveRequest& request) {
  std::string problem = save_folder_problem(root, request);
  if (problem.empty()) problem = save_file_problem(request);
  return problem;
}

bool is_regular(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// Whether anything, a link or a folder included, stands at path.
bool entry_at(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// A file's temporary name: the name plus ".tmp" (PARAM.SFO.tmp).
fs::path temporary_path(const fs::path& path) {
  fs::path temporary = path;
  temporary += ".tmp";
  return temporary;
}

// The second name an earlier file keeps while the files of a save replace
// theirs, so that it can be put back: the name plus ".old.tmp".
fs::path aside_path(const fs::path& path) {
  fs::path aside = path;
  aside += ".old.tmp";
  return aside;
}

// Whether a file (anything but a folder) stands at path; a link there counts
// as a file and is never followed.
bool file_at(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

// Removes a file this store made, when one is there (never a folder in the
// way).
void remove_own_file(const fs::path& path) {
  if (file_at(path)) (void)remove_file(path);
}

// Whether two names are the same file (hard links of one another), links
// never followed.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat first {};
  struct stat second {};
  return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Writes bytes under the temporary name of path (created afresh, never
// through a link there) and forces them to the disk; on failure nothing of
// this write is left at the temporary name (another writer's file stays).
bool write_temporary(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return !write_part_file(temporary_path(path), bytes);
}

// Renames from over to, up to 10 attempts, 50 ms apart.
bool rename_with_retries(const fs::path& from, const fs::path& to) {
  for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
    if (!rename_file(from, to)) return true;
    if (const RenamePause pause = rename_pause.load(std::memory_order_acquire)) {
      pause(kRenamePause);
    } else {
      std::this_thread::sleep_for(kRenamePause);
    }
  }
  return false;
}

bool without_hard_links(const std::error_code& error) {
  return error == std::errc::operation_not_permitted || error == std::errc::operation_not_supported ||
         error == std::errc::function_not_supported;
}

// The two folders a save writes: its previous copy and the save folder.
enum class SaveSide : char { previous = 'P', save = 'S' };

// One file of a save, written under its temporary name and waiting to
// replace its target.
struct StagedFile {
  SaveSide side = SaveSide::save;
  std::string name;  // the file's name in its folder
  std::uint64_t size = 0;  // the new file's length ...
  std::string digest;      // ... and SHA-256; empty in a note of the first format, which has neither
  fs::path target;
  bool had_earlier = false;   // an earlier file stood at target when the commit began
  bool linked_aside = false;  // ... and got a second name at aside_path(target)
  bool moved_aside = false;   // ... and was moved there (the file system makes no second names)
  bool committed = false;     // the temporary file took target's place
};

// The files of a save and of its previous copy, which replace their earlier
// files together: all of them or none. Every new file is written under its
// temporary name first and the folders are forced to the disk; then a note
// naming the files is put in the save-data folder, the files are renamed
// into place (the previous copy's first, PARAM.SFO last in each folder), and
// the note goes again. A commit stopped on the way (a crash, a power cut) is
// finished from its note by the next load or save of that save; one that
// failed is undone, every earlier file put back.
struct SaveCommit {
  fs::path saves;      // the save-data folder, which holds the note
  std::string folder;  // the save folder's name
  fs::path previous;   // the previous copy's folder
  fs::path save;       // the save folder
  std::vector<StagedFile> files;
};

// The note of a commit under way, the same note once the commit is being
// undone, and the note's own temporary name. No save folder's name begins
// with '.', and the three names differ before the folder's name, so none of
// them is ever a save folder, a previous copy or another save's note.
fs::path commit_note_path(const fs::path& saves, const std::string& folder) {
  return saves / fs::path(".commit." + folder);
}
fs::path undo_note_path(const fs::path& saves, const std::string& folder) {
  return saves / fs::path(".undo." + folder);
}
fs::path note_part_path(const fs::path& saves, const std::string& folder) {
  return saves / fs::path(".commit-part." + folder);
}

// The note: this head, then for each file in the order they are renamed its
// side ('P' or 'S'), '1' when an earlier file stood at its target when the
// commit began (else '0'), the new file's length in decimal digits, a blank,
// its SHA-256 in 64 lower-case hex digits, a blank, its name and a NUL. The
// length and digest tell the commit's own files from any other file under
// the same name, so that a stopped commit is undone without removing or
// replacing a file it did not write.
constexpr std::string_view kNoteHead = "farrow save commit 2\n";
// The first format, without lengths and digests: side, '0' or '1', name and
// a NUL. A commit stopped by a program that wrote it is still finished; its
// undo, which cannot tell the commit's files, deletes nothing.
constexpr std::string_view kFirstNoteHead = "farrow save commit 1\n";
constexpr std::uint64_t kNoteLimit = 64 * 1024;
constexpr std::size_t kDigestLength = 64;

std::string note_text(const SaveCommit& commit) {
  std::string text(kNoteHead);
  for (const StagedFile& file : commit.files) {
    text += static_cast<char>(file.side);
    text += file.had_earlier ? '1' : '0';
    text += std::to_string(file.size);
    text += ' ';
    text += file.digest;
    text += ' ';
    text += file.name;
    text += '\0';
  }
  return text;
}

// The files a note names and whether it records their lengths and digests.
struct ParsedNote {
  std::vector<StagedFile> files;
  bool verifiable = false;
};

bool lower_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The length, digest and name of a file in a note of the current format
// (after its side and mark); false when the entry is not one.
bool parse_checked_entry(std::string_view entry, StagedFile& file) {
  const std::size_t blank = entry.find(' ');
  if (blank == 0 || blank == std::string_view::npos || blank > 20) return false;
  const std::string_view size = entry.substr(0, blank);
  if (!std::ranges::all_of(size, [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::uint64_t value = 0;
  for (const char c : size) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  entry.remove_prefix(blank + 1);
  if (entry.size() < kDigestLength + 1 || entry[kDigestLength] != ' ' || !lower_hex(entry.substr(0, kDigestLength))) {
    return false;
  }
  file.size = value;
  file.digest = std::string(entry.substr(0, kDigestLength));
  file.name = std::string(entry.substr(kDigestLength + 1));
  return true;
}

// The files a note names, or no value when it is not such a note.
std::optional<ParsedNote> parse_note(std::string_view text) {
  ParsedNote note;
  if (text.starts_with(kNoteHead)) {
    note.verifiable = true;
    text.remove_prefix(kNoteHead.size());
  } else if (text.starts_with(kFirstNoteHead)) {
    text.remove_prefix(kFirstNoteHead.size());
  } else {
    return std::nullopt;
  }
  while (!text.empty()) {
    const std::size_t end = text.find('\0');
    if (end == std::string_view::npos || end < 3) return std::nullopt;
    StagedFile file;
    const char side = text[0];
    const char had = text[1];
    const std::string_view entry = text.substr(2, end - 2);
    if (note.verifiable) {
      if (!parse_checked_entry(entry, file)) return std::nullopt;
    } else {
      file.name = std::string(entry);
    }
    if ((side != 'P' && side != 'S') || (had != '0' && had != '1') || !is_plain_save_file_name(file.name)) {
      return std::nullopt;
    }
    file.side = static_cast<SaveSide>(side);
    file.had_earlier = had == '1';
    note.files.push_back(std::move(file));
    text.remove_prefix(end + 1);
  }
  return note;
}

// Whether the regular file at path (never a link) holds exactly the bytes
// the note recorded for file.
bool holds_new_bytes(const fs::path& path, const StagedFile& file) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  if (static_cast<std::uint64_t>(status.st_size) != file.size) return false;
  const std::optional<std::vector<std::uint8_t>> bytes = read_file(path);
  return bytes && bytes->size() == file.size && tandril::sha256_hex(*bytes) == file.digest;
}

const fs::path& side_folder(const SaveCommit& commit, SaveSide side) {
  return side == SaveSide::previous ? commit.previous : commit.save;
}

// Forces the renames made in the commit's folders to the disk (the previous
// copy's only when it has files in the commit).
// The first error, or none.
std::error_code flush_commit_folders(const SaveCommit& commit) {
  std::error_code error;
  if (std::ranges::any_of(commit.files, [](const StagedFile& file) { return file.side == SaveSide::previous; })) {
    error = flush_folder(commit.previous);
  }
  const std::error_code save_error = flush_folder(commit.save);
  return error ? error : save_error;
}

// Writes the bytes under the temporary name of the side's folder / name;
// false on failure. A name staged twice keeps the later bytes.
bool stage(SaveCommit& commit, SaveSide side, const std::string& name, std::span<const std::uint8_t> bytes) {
  const fs::path target = side_folder(commit, side) / fs::path(name);
  std::erase_if(commit.files, [&](const StagedFile& file) { return file.target == target; });
  if (!write_temporary(target, bytes)) return false;
  commit.files.push_back({side, name, bytes.size(), tandril::sha256_hex(bytes), target});
  return true;
}

// Removes the temporary files that took no target's place and drops the
// files from the commit: those of one side, or all.
void drop_staged(SaveCommit& commit, std::optional<SaveSide> side) {
  std::erase_if(commit.files, [&](const StagedFile& file) {
    if (side && file.side != *side) return false;
    if (!file.committed) remove_own_file(temporary_path(file.target));
    return true;
  });
}

// Puts the earlier files back in place, newest change first, and removes
// what the commit made: for the files of one side, or for all.
void put_back(SaveCommit& commit, std::optional<SaveSide> side) {
  for (auto it = commit.files.rbegin(); it != commit.files.rend(); ++it) {
    StagedFile& file = *it;
    if (side && file.side != *side) continue;
    const fs::path aside = aside_path(file.target);
    if (file.committed) {
      if (file.had_earlier) {
        (void)rename_file(aside, file.target);
      } else {
        remove_own_file(file.target);
      }
    } else if (file.moved_aside) {
      (void)rename_file(aside, file.target);
    } else if (file.linked_aside) {
      remove_own_file(aside);
    }
    file.linked_aside = file.moved_aside = file.committed = false;
  }
  flush_commit_folders(commit);
  drop_staged(commit, side);
}

// Renames one file into place. An earlier file first gets a second name (or,
// where the file system has no such names, is moved aside) so that it can be
// put back.
bool put_in_place(StagedFile& file) {
  const fs::path aside = aside_path(file.target);
  if (file.had_earlier) {
    remove_own_file(aside);
    if (const std::error_code error = link_file(file.target, aside)) {
      // A file system without hard links (FAT): the earlier file stands only
      // under its second name until the new one is in place.
      if (!without_hard_links(error) || rename_file(file.target, aside)) return false;
      file.moved_aside = true;
    } else {
      file.linked_aside = true;
    }
  }
  if (!rename_with_retries(temporary_path(file.target), file.target)) return false;
  file.committed = true;
  return true;
}

// Puts the note in place: written under its temporary name, forced to the
// disk, renamed, and the save-data folder flushed.
bool put_note(const SaveCommit& commit) {
  const fs::path part = note_part_path(commit.saves, commit.folder);
  const fs::path note = commit_note_path(commit.saves, commit.folder);
  if (write_part_file(part, note_text(commit)) || !rename_with_retries(part, note)) {
    remove_own_file(part);
    return false;
  }
  // A note that may not be on the disk is no note to move files by: nothing
  // has moved yet, and it goes.
  if (const std::error_code error = flush_folder(commit.saves)) {
    std::cerr << "[savedata] cannot write " << path_to_utf8(note) << " to the disk: " << error.message() << "\n";
    remove_own_file(note);
    return false;
  }
  return true;
}

// Renames every staged file over its target. A failure in the previous copy
// puts that copy's earlier files back, reports it and goes on with the save;
// any other failure puts every earlier file back and answers the name of the
// file that failed. An empty text on success.
std::string commit_files(SaveCommit& commit) {
  std::stable_partition(commit.files.begin(), commit.files.end(),
                        [](const StagedFile& file) { return file.side == SaveSide::previous; });
  for (StagedFile& file : commit.files) file.had_earlier = file_at(file.target);
  // The temporary files' names reach the disk before the note that relies on
  // them.
  fs::path note = commit_note_path(commit.saves, commit.folder);
  // A previous copy whose folder cannot be flushed is not kept, as one that
  // cannot be written; the save goes on.
  if (std::ranges::any_of(commit.files, [](const StagedFile& file) { return file.side == SaveSide::previous; }) &&
      flush_folder(commit.previous)) {
    drop_staged(commit, SaveSide::previous);
    report_not_kept(commit.previous);
  }
  if (flush_folder(commit.save) || !put_note(commit)) {
    drop_staged(commit, std::nullopt);
    return path_to_utf8(note.filename());
  }
  // From here on a stop undoes the commit instead of finishing it.
  auto turn_to_undo = [&] {
    const fs::path undo = undo_note_path(commit.saves, commit.folder);
    if (note != undo && !rename_file(note, undo)) {
      note = undo;
      flush_folder(commit.saves);
    }
  };
  for (std::size_t i = 0; i < commit.files.size();) {
    StagedFile& file = commit.files[i];
    if (put_in_place(file)) {
      ++i;
      continue;
    }
    if (file.side == SaveSide::previous) {
      // The previous copy's files come first: none of the save's is in place
      // yet, and they go on alone, under a note of their own (under the
      // undo note, a stop after some of their second names were removed
      // would put back only the others).
      turn_to_undo();
      put_back(commit, SaveSide::previous);
      report_not_kept(commit.previous);
      const fs::path commit_note = commit_note_path(commit.saves, commit.folder);
      if (!put_note(commit)) {
        put_back(commit, std::nullopt);
        remove_own_file(note);
        return path_to_utf8(commit_note.filename());
      }
      if (note != commit_note) {
        remove_own_file(note);
        flush_folder(commit.saves);
        note = commit_note;
      }
      i = 0;
      continue;
    }
    const std::string name = file.name;
    turn_to_undo();
    put_back(commit, std::nullopt);
    remove_own_file(note);
    return name;
  }
  // The renames reach the disk before the note goes. When the save's cannot
  // be forced there the save has failed: every earlier file is put back (the
  // game is never told a save is made that a power cut could take). The
  // previous copy's is only reported: the save stands without it.
  if (const std::error_code error = flush_folder(commit.save)) {
    std::cerr << "[savedata] cannot write the save in " << path_to_utf8(commit.save)
              << " to the disk: " << error.message() << "\n";
    turn_to_undo();
    put_back(commit, std::nullopt);
    remove_own_file(note);
    return path_to_utf8(commit.save.filename());
  }
  if (std::ranges::any_of(commit.files, [](const StagedFile& file) { return file.side == SaveSide::previous; }) &&
      flush_folder(commit.previous)) {
    report_not_kept(commit.previous);
  }
  for (const StagedFile& file : commit.files) {
    if (file.linked_aside || file.moved_aside) remove_own_file(aside_path(file.target));
  }
  remove_own_file(note);
  commit.files.clear();
  return {};
}

// ---- Imports and deletes ----

// Finishes the replace of the save-data folder that tag names, if one was
// stopped (see base/replace.h). False when a step of it failed (it is tried
// again next time); a note that is refused (it names another path than
// allowed lets through, or a path outside the folder or through a link) is
// reported and left alone, and nothing of it is done.
bool finish_replace_of(const fs::path& saves, const std::string& tag, const ReplaceNoteNames& allowed) {
  if (!replace_note_names_only(saves, tag, allowed)) return true;
  try {
    finish_replace(saves, tag, replace_names_of(tag, allowed));
  } catch (const ReplaceError& failure) {
    std::cerr << "[savedata] " << failure.what() << "\n";
    return false;
  } catch (const tandril::Error& failure) {
    std::cerr << "[savedata] " << failure.what() << "\n";
  }
  return true;
}

// The names a save folder's earlier self takes while a delete removes it.
fs::path deleting_name(const fs::path& parent, const std::string& folder) {
  return parent / fs::path("." + folder + ".deleting");
}

// The paths a delete of folder names: the folder and its previous copy, each
// set aside under its hidden name.
bool delete_names(const std::string& folder, std::string_view name, std::string_view incoming, std::string_view aside,
                  bool /*keep_aside*/) {
  if (!incoming.empty()) return false;
  return (fs::path(name) == fs::path(folder) && fs::path(aside) == deleting_name({}, folder)) ||
         (fs::path(name) == fs::path(".previous") / folder && fs::path(aside) == deleting_name(".previous", folder));
}

// The paths an import of folder names: the folder, its staging folder, and
// a place below .backup of the folder's own name (or, with no save in the
// way, the hidden name that stands for none).
bool import_names(const std::string& folder, std::string_view name, std::string_view incoming, std::string_view aside,
                  bool keep_aside) {
  // An import keeps the save it replaces: a note that would remove it is not
  // an import's.
  if (!keep_aside) return false;
  if (fs::path(name) != fs::path(folder) || fs::path(incoming) != fs::path(".import-" + folder)) return false;
  const fs::path place(aside);
  if (place == fs::path("." + folder + ".replaced")) return true;
  const std::vector<fs::path> names(place.begin(), place.end());
  return names.size() == 3 && names[0] == ".backup" && plain_element(names[1].native()) && names[2] == fs::path(folder);
}

// The import notes of an earlier version of the program, which named the
// place the replaced save went in a note of their own. An import stopped by
// that version is still finished from them.

// The note of an import under way, and its own temporary name. Neither
// begins like the import's staging folder (".import-"), a commit's note or
// another save's import note.
fs::path import_note_path(const fs::path& saves, const std::string& folder) {
  return saves / fs::path(".importing." + folder);
}
fs::path import_note_part_path(const fs::path& saves, const std::string& folder) {
  return saves / fs::path(".importing-part." + folder);
}

// The import note: this head, then the path the save standing at the
// folder's name is moved to (empty when none stood there) and a NUL.
constexpr std::string_view kImportNoteHead = "farrow save import 1\n";

// Why path cannot take the save the import of folder replaces, or no error:
// it must be saves/.backup/<one name>/<folder> as written (no other place,
// not another save's name) with nothing on the way a link, so that no move
// crosses the save-data folder's edge or takes another save's name.
std::error_code aside_problem(const fs::path& saves, const std::string& folder, const fs::path& path) {
  const fs::path relative = path.lexically_relative(saves);
  const std::vector<fs::path> names(relative.begin(), relative.end());
  if (names.size() != 3 || names[0] != ".backup" || names[2] != fs::path(folder)) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  if (!lies_below(saves, path)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  return {};
}

// Where the note says the replaced save goes, when it says so and the path
// is one the import may use (see aside_problem: a note names no other place
// the import would move a save to or from).
std::optional<fs::path> replaced_save_of(const fs::path& saves, const std::string& folder, const fs::path& note) {
  struct stat status {};
  if (::lstat(note.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  const FileBytes bytes = read_regular_file(note, kNoteLimit);
  if (!bytes) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes.bytes.data()), bytes.bytes.size());
  if (!text.starts_with(kImportNoteHead) || !text.ends_with('\0')) return std::nullopt;
  text.remove_prefix(kImportNoteHead.size());
  text.remove_suffix(1);
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path replaced(text);
  if (aside_problem(saves, folder, replaced)) {
    std::cerr << "[savedata] ignoring the import note " << path_to_utf8(note) << ": it names " << path_to_utf8(replaced)
              << "\n";
    return std::nullopt;
  }
  return replaced;
}

// Finishes an import into the folder that was stopped part-way. Once its
// note stands, the staging folder holds the whole copy: the save standing at
// the folder's name is moved where the note says and the copy renamed into
// its place (when the save cannot be moved there, the copy is dropped
// instead). Without the staging folder, a save missing from the folder's
// name comes back from where the note says it went. Without a note, a
// staging folder is a copy that never finished, and goes. Answers the
// folder's name when a rename failed (the note stays for the next try), else
// the empty text.
std::string finish_import(const fs::path& root, const std::string& folder) {
  if (!is_plain_save_folder_name(folder)) return {};
  const fs::path saves = savedata_folder(root);
  // A delete or an import stopped part-way is taken forward from its note
  // (see base/replace.h); a rename that fails is tried again next time.
  using namespace std::placeholders;
  if (!finish_replace_of(saves, save_delete_tag(folder), std::bind(delete_names, folder, _1, _2, _3, _4)) ||
      !finish_replace_of(saves, save_import_tag(folder), std::bind(import_names, folder, _1, _2, _3, _4))) {
    return folder;
  }
  const fs::path note = import_note_path(saves, folder);
  const fs::path staging = import_staging_path(root, folder);
  const fs::path target = saves / fs::path(folder);
  remove_own_file(import_note_part_path(saves, folder));
  std::error_code ignored;
  if (!file_at(note)) {
    if (entry_at(staging)) {
      fs::remove_all(staging, ignored);
      std::cerr << "[savedata] removed the unfinished import " << path_to_utf8(staging) << "\n";
    }
    return {};
  }
  const std::optional<fs::path> replaced = replaced_save_of(saves, folder, note);
  bool finished = false;
  bool undone = false;
  struct stat status {};
  if (::lstat(staging.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    if (entry_at(target)) {
      if (replaced && !entry_at(*replaced)) {
        if (make_folders(replaced->parent_path()) || rename_file(target, *replaced) ||
            flush_folder(replaced->parent_path())) {
          return folder;
        }
      } else {
        fs::remove_all(staging, ignored);
        undone = true;
      }
    }
    if (!undone) {
      if (rename_file(staging, target)) return folder;
      finished = true;
    }
  } else if (!entry_at(target) && replaced && ::lstat(replaced->c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    if (rename_file(*replaced, target)) return folder;
    undone = true;
  }
  // The renames reach the disk before the note goes (else it stays for the
  // next try).
  if (flush_folder(saves)) return folder;
  remove_own_file(note);
  (void)flush_folder(saves);
  if (finished || undone) {
    std::cerr << "[savedata] " << (finished ? "finished" : "undid") << " an interrupted import of "
              << path_to_utf8(target) << "\n";
  }
  return {};
}

// Finishes a commit of the request's save that was stopped on the way, from
// its note: the files still under their temporary names are renamed into
// place (PARAM.SFO last), or, when the commit was being undone or a new file
// of it is gone, every earlier file is put back. An undo removes or replaces
// only files it can tell are the commit's own (by the length and digest the
// note records; a note of the first format records none, and its undo
// deletes nothing). A note none of whose files has a temporary or second
// name is left from a commit that ran to its end, or belongs to other files
// (a copy of the folder, a restore by hand): it is dropped and the files are
// not touched. Answers the name of a file that could not be put in place
// (the note then stays for the next try), or the empty text, also when there
// was nothing to finish.
std::string finish_interrupted_commit(const fs::path& root, const SaveRequest& request) {
  SaveCommit commit{savedata_folder(root),
                    folder_name(request),
                    previous_save_path(root, request),
                    save_folder_path(root, request),
                    {}};
  // An import of the folder stopped part-way first: the save it leaves is
  // the one a commit note was written for.
  if (std::string failed = finish_import(root, commit.folder); !failed.empty()) return failed;
  // A note that never reached its name: nothing was moved yet.
  remove_own_file(note_part_path(commit.saves, commit.folder));
  const fs::path undo_note = undo_note_path(commit.saves, commit.folder);
  fs::path note = undo_note;
  bool undo = file_at(note);
  if (!undo) {
    note = commit_note_path(commit.saves, commit.folder);
    if (!file_at(note)) return {};
  }
  // Only a regular file there is a note; a link is never followed.
  struct stat status {};
  std::optional<ParsedNote> parsed;
  if (::lstat(note.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    const FileBytes bytes = read_regular_file(note, kNoteLimit);
    if (bytes) {
      parsed = parse_note(std::string_view(reinterpret_cast<const char*>(bytes.bytes.data()), bytes.bytes.size()));
    }
  }
  if (!parsed) {
    std::cerr << "[savedata] ignoring the unreadable note of an interrupted save " << path_to_utf8(note) << "\n";
    remove_own_file(note);
    return {};
  }
  // A previous copy's folder that now leads elsewhere is not touched.
  const bool previous_inside = lies_below(commit.saves, commit.previous);
  for (StagedFile& file : parsed->files) {
    if (file.side == SaveSide::previous && !previous_inside) continue;
    file.target = side_folder(commit, file.side) / fs::path(file.name);
    commit.files.push_back(std::move(file));
  }
  if (std::ranges::none_of(commit.files, [](const StagedFile& file) {
        return file_at(temporary_path(file.target)) || file_at(aside_path(file.target));
      })) {
    std::cerr << "[savedata] ignoring the stale note of an interrupted save " << path_to_utf8(note) << "\n";
    remove_own_file(note);
    return {};
  }
  const bool verifiable = parsed->verifiable;
  // Whether the commit's new file stands at path.
  auto new_file_at = [&](const fs::path& path, const StagedFile& file) {
    return verifiable ? holds_new_bytes(path, file) : file_at(path);
  };
  if (!undo) {
    undo = std::ranges::any_of(commit.files, [&](const StagedFile& file) {
      return !new_file_at(temporary_path(file.target), file) && !new_file_at(file.target, file);
    });
    if (undo && !rename_file(note, undo_note)) note = undo_note;
  }
  if (undo) {
    for (auto it = commit.files.rbegin(); it != commit.files.rend(); ++it) {
      const fs::path aside = aside_path(it->target);
      if (it->had_earlier) {
        // The earlier file goes back over nothing, over itself, or over the
        // commit's new file; never over a file the commit did not write.
        if (file_at(aside) && (!file_at(it->target) || same_file(aside, it->target) ||
                               (verifiable && holds_new_bytes(it->target, *it)))) {
          if (!rename_with_retries(aside, it->target)) return it->name;
        }
      } else if (verifiable && !file_at(temporary_path(it->target)) && holds_new_bytes(it->target, *it)) {
        remove_own_file(it->target);
      }
    }
  } else {
    for (const StagedFile& file : commit.files) {
      const fs::path temporary = temporary_path(file.target);
      if (new_file_at(temporary, file) && !rename_with_retries(temporary, file.target)) return file.name;
    }
  }
  for (const StagedFile& file : commit.files) remove_own_file(temporary_path(file.target));
  flush_commit_folders(commit);
  // A second name that is a link to the file itself outlives a rename onto
  // it. After an undo a second name that stands for another file than the
  // one in place is kept.
  for (const StagedFile& file : commit.files) {
    const fs::path aside = aside_path(file.target);
    if (!undo || same_file(aside, file.target)) remove_own_file(aside);
  }
  remove_own_file(note);
  std::cerr << "[savedata] " << (undo ? "undid" : "finished") << " an interrupted save of " << path_to_utf8(commit.save)
            << "\n";
  return {};
}

// Which leftovers remove_leftovers takes: the temporary names alone, or the
// second names ("*.old.tmp") as well.
enum class Leftovers : bool { temporary, all };

// Removes the temporary names ("<name>.tmp") that a save stopped before its
// note was in place left in the save folder and its previous copy: outside a
// call of the store no such name stands there. Only the temporary names of
// files a save writes are taken: of the data file asked for (file_name, when
// there is one), PARAM.SFO, the pictures and the sound, and the other files
// of the folder. A file whose own name ends in ".tmp" and that is no such
// temporary name is a file of the game's (a game names its files as it
// likes), and stays. Second names are made only while a note stands, and
// finishing the note takes them away; a load leaves any other alone (it may
// be the only copy of an earlier file), a save, which writes every file
// afresh, removes them too.
void remove_leftovers(const SaveCommit& commit, const std::string& file_name, Leftovers which) {
  const bool previous_inside = lies_below(commit.saves, commit.previous);
  for (const fs::path& folder : {commit.save, commit.previous}) {
    if (folder == commit.previous && !previous_inside) continue;
    std::vector<std::string> names = {"PARAM.SFO"};
    for (const MediaFile& media : kMediaFiles) names.emplace_back(media.name);
    if (is_plain_save_file_name(file_name)) names.push_back(file_name);
    std::error_code error;
    fs::directory_iterator it(folder, error);
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
      const fs::path& path = it->path();
      std::error_code entry_error;
      if (path.extension() != ".tmp" && !it->is_symlink(entry_error) && it->is_regular_file(entry_error)) {
        names.push_back(path_to_utf8(path.filename()));
      }
    }
    auto is_named = [&](const fs::path& path) {
      return std::ranges::find(names, path_to_utf8(path.filename())) != names.end();
    };
    for (const std::string& name : names) {
      const fs::path file = folder / utf8_to_path(name);
      if (!is_named(temporary_path(file))) remove_own_file(temporary_path(file));
      if (which == Leftovers::all && !is_named(aside_path(file))) remove_own_file(aside_path(file));
    }
  }
}

}  // namespace

fs::path savedata_folder(const fs::path& root) { return root / "PSP" / "SAVEDATA"; }

fs::path save_folder_path(const fs::path& root, const SaveRequest& request) {
  return savedata_folder(root) / fs::path(folder_name(request));
}

fs::path previous_save_path(const fs::path& root, const SaveRequest& request) {
  return savedata_folder(root) / ".previous" / fs::path(folder_name(request));
}

bool is_plain_save_folder_name(std::string_view name) { return plain_element(name) && name.front() != '.'; }

bool is_plain_save_file_name(std::string_view name) { return plain_element(name); }

std::string save_folder_problem(const fs::path& root, const SaveRequest& request) {
  if (root.empty()) return "no memory-stick folder is set";
  const std::string name = folder_name(request);
  if (!is_plain_save_folder_name(name)) return "\"" + shown(name) + "\" is not a plain save folder name";
  const fs::path folder = save_folder_path(root, request);
  if (!lies_below(savedata_folder(root), folder)) return outside_problem(folder, savedata_folder(root));
  return {};
}

std::string save_file_problem(const SaveRequest& request) {
  if (!is_plain_save_file_name(request.file_name)) {
    return "\"" + shown(request.file_name) + "\" is not a plain save file name";
  }
  return {};
}

// A save's file is read into the game's memory, so none can be larger than
// the most memory a PSP game has; anything larger (or not a regular file: a
// FIFO would block the emulation thread) is no save file.
constexpr std::uint64_t kSaveFileLimit = std::uint64_t{64} << 20;

std::optional<std::vector<std::uint8_t>> read_file(const fs::path& path) {
  const RegularFile file = open_regular_file(path, kSaveFileLimit);
  if (!file) return std::nullopt;
  // The bytes go straight from the file into a buffer of its size, plus one
  // byte that shows a file grown since the open; one that keeps growing is
  // read on up to the limit.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (bytes.size() > kSaveFileLimit) return std::nullopt;
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kSaveFileLimit + 1, bytes.size() * 2)));
    }
    const ssize_t n = ::read(file.fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

bool write_file_atomic(const fs::path& path, std::span<const std::uint8_t> bytes) {
  if (!write_temporary(path, bytes)) return false;
  if (!rename_with_retries(temporary_path(path), path)) {
    remove_own_file(temporary_path(path));
    return false;
  }
  flush_folder(path.parent_path());
  return true;
}

void set_rename_pause(RenamePause pause) { rename_pause.store(pause, std::memory_order_release); }

namespace {

std::atomic<std::chrono::milliseconds::rep> save_data_lock_wait{kSaveDataLockWait.count()};

// The save-data folders whose lock another run (or another program) kept
// through a whole wait: until the lock is had again, no call waits for it
// again, so that a game that asks about many saves at once (a list of its
// slots, a save and the load after it) waits once, and not once for each
// question, with its emulation stopped all along.
struct HeldThroughAWait {
  std::mutex mutex;
  std::vector<fs::path> folders;
};

HeldThroughAWait& held_through_a_wait() {
  static HeldThroughAWait* held = new HeldThroughAWait;  // never destroyed: a save may be made at exit
  return *held;
}

}  // namespace

FolderLock lock_save_data(const fs::path& root) {
  if (root.empty()) return {};
  const fs::path folder = savedata_folder(root);
  HeldThroughAWait& held = held_through_a_wait();
  bool waited_out = false;
  {
    std::lock_guard<std::mutex> guard(held.mutex);
    waited_out = std::find(held.folders.begin(), held.folders.end(), folder) != held.folders.end();
  }
  const std::chrono::milliseconds wait(waited_out ? 0 : save_data_lock_wait.load(std::memory_order_relaxed));
  FolderLock lock = lock_folder_itself(folder, wait);
  std::lock_guard<std::mutex> guard(held.mutex);
  std::erase(held.folders, folder);
  // A bound on what is remembered: past it a folder may be waited for again.
  if (lock.state == LockState::busy && held.folders.size() < 64) held.folders.push_back(folder);
  return lock;
}

void set_save_data_lock_wait(std::chrono::milliseconds wait) {
  save_data_lock_wait.store(wait.count(), std::memory_order_relaxed);
}

void reset_save_data_locks() {
  set_save_data_lock_wait(kSaveDataLockWait);
  HeldThroughAWait& held = held_through_a_wait();
  std::lock_guard<std::mutex> guard(held.mutex);
  held.folders.clear();
}

std::string save_data_busy_text(const fs::path& root) {
  return "the saves in " + path_to_utf8(savedata_folder(root)) +
         " are in use by another run of the program (its memory stick is this one too); try again once it is done";
}

bool param_sfo_of(const fs::path& root, const SaveRequest& request, bool* busy) {
  if (busy != nullptr) *busy = false;
  if (const std::string problem = save_folder_problem(root, request); !problem.empty()) {
    report_refusal(problem);
    return false;
  }
  const FolderLock lock = lock_save_data(root);
  if (lock.state == LockState::busy) {
    report_refusal(save_data_busy_text(root));
    if (busy != nullptr) *busy = true;
    return false;
  }
  // A save stopped part-way (its PARAM.SFO perhaps not in place) is finished
  // first, so that the answer is about the save a load will read.
  (void)finish_interrupted_commit(root, request);
  const fs::path folder = save_folder_path(root, request);
  const fs::path sfo = folder / "PARAM.SFO";
  if (!lies_below(folder, sfo)) {
    report_refusal(outside_problem(sfo, folder));
    return false;
  }
  return is_folder(folder) && is_regular(sfo);
}

std::uint64_t save_folder_bytes(const fs::path& root, const SaveRequest& request) {
  if (const std::string problem = save_folder_problem(root, request); !problem.empty()) {
    report_refusal(problem);
    return 0;
  }
  const fs::path folder = save_folder_path(root, request);
  std::uint64_t total = 0;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return 0;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    // Links are not followed: only the folder's own files count, and not
    // the temporary and second names of a save under way or stopped.
    std::error_code entry_error;
    if (it->path().extension() == ".tmp") continue;
    if (!it->is_symlink(entry_error) && it->is_regular_file(entry_error)) {
      const std::uintmax_t size = it->file_size(entry_error);
      if (!entry_error) total += size;
    }
  }
  return total;
}

namespace {

// The PARAM.SFO a read of a save came to, for a save that works on the same
// bytes further (it keeps a copy and carries the file list over): whether
// the read came to the file, and its bytes when they read.
struct SfoImage {
  bool tried = false;
  std::optional<std::vector<std::uint8_t>> bytes;
};

// read_save, keeping the PARAM.SFO bytes in sfo_image.
SaveResult read_save_keeping(const fs::path& folder, const SaveRequest& request, SfoImage& sfo_image) {
  SaveResult result;
  if (const std::string problem = save_file_problem(request); !problem.empty()) {
    report_refusal(problem);
    return result;
  }
  const fs::path sfo_path = folder / "PARAM.SFO";
  const fs::path data_path = folder / fs::path(request.file_name);
  for (const fs::path& path : {sfo_path, data_path}) {
    if (!lies_below(folder, path)) {
      report_refusal(outside_problem(path, folder));
      return result;
    }
  }

  std::optional<ParamSfo> sfo;
  sfo_image.tried = true;
  sfo_image.bytes = read_file(sfo_path);
  if (sfo_image.bytes) sfo = parse_param_sfo(*sfo_image.bytes);
  std::optional<std::vector<std::uint8_t>> data = read_file(data_path);

  if (!data) {
    std::error_code error;
    const fs::file_status status = fs::status(data_path, error);
    if (error || !fs::exists(status)) return result;
    result.status = kSaveBroken;
    result.message = request.file_name + " cannot be read";
    return result;
  }
  if (!sfo) {
    result.status = kSaveBroken;
    result.message = "PARAM.SFO is unreadable";
    return result;
  }
  const std::vector<std::uint8_t>* params = sfo->find("SAVEDATA_PARAMS");
  if (params != nullptr && !params->empty() && (*params)[0] != 0) {
    // Only plain saves are kept here; a protected one cannot be read.
    result.status = kSaveBroken;
    result.message = "PARAM.SFO marks a protected save, which cannot be read";
    return result;
  }
  result.status = kSaveOk;
  result.content.data = std::move(*data);
  result.content.title = sfo->text("TITLE").value_or("");
  result.content.savedata_title = sfo->text("SAVEDATA_TITLE").value_or("");
  result.content.detail = sfo->text("SAVEDATA_DETAIL").value_or("");
  result.content.parental_level = static_cast<std::int32_t>(sfo->integer("PARENTAL_LEVEL").value_or(0));
  return result;
}

}  // namespace

SaveResult read_save(const fs::path& folder, const SaveRequest& request) {
  SfoImage unused;
  return read_save_keeping(folder, request, unused);
}

SaveResult load_save_with_fallback(const fs::path& root, const SaveRequest& request) {
  if (const std::string problem = request_problem(root, request); !problem.empty()) {
    report_refusal(problem);
    return {};
  }
  // Never a save another run is writing right now: part of it would be new.
  const FolderLock lock = lock_save_data(root);
  if (lock.state == LockState::busy) {
    SaveResult busy;
    busy.status = kSaveBusy;
    busy.message = save_data_busy_text(root);
    return busy;
  }
  if (const std::string failed = finish_interrupted_commit(root, request); !failed.empty()) {
    SaveResult stuck;
    stuck.status = kSaveBroken;
    stuck.message = "an interrupted save cannot be finished: cannot write " + failed;
    return stuck;
  }
  // What a save stopped before its note stood left goes too: after a load no
  // temporary name of a save stays.
  remove_leftovers({savedata_folder(root),
                    folder_name(request),
                    previous_save_path(root, request),
                    save_folder_path(root, request),
                    {}},
                   request.file_name, Leftovers::temporary);
  // The previous copy when it reads, else the answer given.
  auto previous_or = [&](SaveResult answer, const std::string& reason) {
    const fs::path previous = previous_save_path(root, request);
    if (!lies_below(savedata_folder(root), previous)) return answer;
    SaveResult before = read_save(previous, request);
    if (before.status != kSaveOk) return answer;
    before.message = reason + "; loaded the save before it instead";
    return before;
  };
  const fs::path folder = save_folder_path(root, request);
  // A save folder gone as a whole (removed by hand, or lost while it was
  // replaced) falls back to its previous copy.
  if (!entry_at(folder)) return previous_or({}, folder_name(request) + " is missing");
  if (!is_folder(folder)) return {};
  // So does a save folder that lost its PARAM.SFO.
  const fs::path sfo = folder / "PARAM.SFO";
  if (!entry_at(sfo)) return previous_or({}, "PARAM.SFO is missing");
  if (!lies_below(folder, sfo) || !is_regular(sfo)) return previous_or({}, "PARAM.SFO is unreadable");
  SaveResult current = read_save(folder, request);
  if (current.status == kSaveOk) return current;

  // A PARAM.SFO without its data file has lost that file: the previous copy
  // is tried as for a broken save, and when it does not read either the
  // answer stays "no save" (a game keeping several files in one folder asks
  // for files it has not written yet).
  const std::string reason = current.status == kSaveBroken ? current.message : request.file_name + " is missing";
  return previous_or(std::move(current), reason);
}

bool write_save(const fs::path& root, const SaveRequest& request, const SaveContent& content, std::string& error) {
  if (std::string problem = request_problem(root, request); !problem.empty()) {
    error = std::move(problem);
    return false;
  }
  const fs::path folder = save_folder_path(root, request);
  // One save of the memory stick at a time, among every run of the program
  // whose memory stick leads here: another run's temporary files and note are
  // never taken for this one's, nor this one's files mixed with its. The
  // lock is taken before the save folder is made (a delete another run makes
  // meanwhile may take it away). ms0/PSP/SAVEDATA and the save's folder are
  // each synced into their parent.
  std::error_code create_error = make_folders(savedata_folder(root));
  const FolderLock lock = create_error ? FolderLock() : lock_save_data(root);
  if (lock.state == LockState::busy) {
    error = save_data_busy_text(root);
    return false;
  }
  // A save, import or delete of the folder stopped part-way is finished
  // before the folder is made: a delete's finish takes the folder away.
  if (!create_error) {
    if (const std::string failed = finish_interrupted_commit(root, request); !failed.empty()) {
      error = "cannot write " + failed;
      return false;
    }
    create_error = make_folders(folder);
  }
  if (create_error) {
    error = "cannot create " + path_to_utf8(folder) + ": " + create_error.message();
    return false;
  }
  // Something at a note's name that no save wrote (a folder, a link) would
  // fail every save of the folder: it is named to the player.
  for (const fs::path& note : {commit_note_path(savedata_folder(root), folder_name(request)),
                               undo_note_path(savedata_folder(root), folder_name(request)),
                               note_part_path(savedata_folder(root), folder_name(request))}) {
    struct stat status {};
    if (::lstat(note.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
      error = "cannot write " + path_to_utf8(folder) + ": " + in_the_way_advice(note, root.parent_path());
      return false;
    }
  }

  // Nothing replaces a file until every new file is written: a save that
  // fails (a full disk) leaves the earlier save and its previous copy as they
  // were. The previous copy is written first, then the save's own files.
  SaveCommit commit{savedata_folder(root), folder_name(request), previous_save_path(root, request), folder, {}};
  remove_leftovers(commit, request.file_name, Leftovers::all);
  // The earlier save's files are read once: the read that finds it readable
  // gives the bytes of its previous copy and the file list carried over.
  SfoImage former_sfo;
  if (const SaveResult earlier = read_save_keeping(folder, request, former_sfo); earlier.status == kSaveOk) {
    bool made = lies_below(commit.saves, commit.previous);
    if (made) made = !make_folders(commit.previous);
    made = made && stage(commit, SaveSide::previous, request.file_name, earlier.content.data) &&
           stage(commit, SaveSide::previous, "PARAM.SFO", *former_sfo.bytes);
    if (!made) {
      drop_staged(commit, SaveSide::previous);
      report_not_kept(commit.previous);
    }
  }

  // The file list of the former PARAM.SFO is carried over unchanged.
  std::vector<std::uint8_t> file_list(kSaveFileListSize, 0);
  const fs::path sfo_path = folder / "PARAM.SFO";
  if (lies_below(folder, sfo_path)) {
    if (!former_sfo.tried) former_sfo.bytes = read_file(sfo_path);
    if (const auto& image = former_sfo.bytes) {
      if (const auto former = parse_param_sfo(*image)) {
        if (const std::vector<std::uint8_t>* list = former->find("SAVEDATA_FILE_LIST")) {
          std::copy_n(list->begin(), std::min(list->size(), kSaveFileListSize), file_list.begin());
        }
      }
    }
  }

  ParamSfo sfo;
  sfo.set_text("CATEGORY", "MS", 4);
  sfo.set_int("PARENTAL_LEVEL", static_cast<std::uint32_t>(content.parental_level));
  sfo.set_text("SAVEDATA_DETAIL", content.detail, 1024);
  sfo.set_text("SAVEDATA_DIRECTORY", folder_name(request), 64);
  sfo.set_binary("SAVEDATA_FILE_LIST", std::move(file_list), kSaveFileListSize);
  sfo.set_binary("SAVEDATA_PARAMS", std::vector<std::uint8_t>(kSaveParamsSize, 0), kSaveParamsSize);
  sfo.set_text("SAVEDATA_TITLE", content.savedata_title, 128);
  sfo.set_text("TITLE", content.title, 128);
  const std::vector<std::uint8_t> image = sfo.serialize();

  // Why a file of the save could not be written: a folder at its temporary
  // or second name (no save leaves one, and none removes one) fails every
  // save of the folder until it is moved away, and is named to the player.
  auto failure_of = [&](const std::string& name) {
    for (const fs::path& path : {temporary_path(folder / fs::path(name)), aside_path(folder / fs::path(name))}) {
      struct stat status {};
      if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        return "cannot write " + path_to_utf8(folder) + ": " + in_the_way_advice(path, root.parent_path());
      }
    }
    return "cannot write " + name;
  };
  // The pictures and sound, the data file and PARAM.SFO, in the order they
  // replace their files: PARAM.SFO last.
  auto stage_or_fail = [&](const std::string& name, std::span<const std::uint8_t> bytes) {
    if (stage(commit, SaveSide::save, name, bytes)) return true;
    drop_staged(commit, std::nullopt);
    error = failure_of(name);
    return false;
  };
  for (const MediaFile& media : kMediaFiles) {
    const std::vector<std::uint8_t>& bytes = content.*media.member;
    if (!bytes.empty() && !stage_or_fail(media.name, bytes)) return false;
  }
  if (!stage_or_fail(request.file_name, content.data)) return false;
  if (!stage_or_fail("PARAM.SFO", image)) return false;

  if (const std::string failed = commit_files(commit); !failed.empty()) {
    error = failure_of(failed);
    return false;
  }
  return true;
}

bool finish_interrupted_save(const fs::path& root, const SaveRequest& request) {
  if (const std::string problem = save_folder_problem(root, request); !problem.empty()) {
    report_refusal(problem);
    return false;
  }
  // A save another run is making right now is not an interrupted one.
  const FolderLock lock = lock_save_data(root);
  if (lock.state == LockState::busy) return false;
  if (!finish_interrupted_commit(root, request).empty()) return false;
  remove_leftovers({savedata_folder(root),
                    folder_name(request),
                    previous_save_path(root, request),
                    save_folder_path(root, request),
                    {}},
                   request.file_name, Leftovers::all);
  return true;
}

fs::path import_staging_path(const fs::path& root, const std::string& folder) {
  return savedata_folder(root) / fs::path(".import-" + folder);
}

std::error_code import_aside_problem(const fs::path& root, const std::string& folder, const fs::path& path) {
  if (root.empty() || !is_plain_save_folder_name(folder)) return std::make_error_code(std::errc::invalid_argument);
  return aside_problem(savedata_folder(root), folder, path);
}

bool replace_note_names_only(const fs::path& folder, std::string_view tag, const ReplaceNoteNames& allowed) {
  const fs::path note = folder / replace_note_name(tag);
  struct stat status {};
  if (::lstat(note.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return true;
  const FileBytes bytes = read_regular_file(note, kNoteLimit);
  if (!bytes) return true;
  std::string_view text = bytes.bytes;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.starts_with("item\t")) continue;
    // item, had an earlier one, keeps it, name, new one, aside.
    std::string_view fields[6];
    std::size_t count = 0;
    for (; count < 6; ++count) {
      const std::size_t tab = line.find('\t');
      fields[count] = line.substr(0, tab);
      if (tab == std::string_view::npos) {
        line = {};
        ++count;
        break;
      }
      line.remove_prefix(tab + 1);
    }
    if (count != 6 || !line.empty() || (fields[2] != "0" && fields[2] != "1") ||
        !allowed(fields[3], fields[4], fields[5], fields[2] == "1")) {
      std::cerr << "[savedata] leaving alone the note " << path_to_utf8(note)
                << ": it names a path no such replace uses\n";
      return false;
    }
  }
  return true;
}

ReplaceNames replace_names_of(std::string tag, ReplaceNoteNames allowed) {
  return [tag = std::move(tag), allowed = std::move(allowed)](std::string_view note_tag, const ReplaceItem& item) {
    return note_tag == tag && allowed && allowed(path_to_utf8(item.name), path_to_utf8(item.incoming),
                                                  path_to_utf8(item.aside), item.keep_aside);
  };
}

ReplaceNames save_import_names(const std::string& folder) {
  using namespace std::placeholders;
  return replace_names_of(save_import_tag(folder), std::bind(import_names, folder, _1, _2, _3, _4));
}

std::string save_import_tag(const std::string& folder) { return "import-" + folder; }

std::string save_delete_tag(const std::string& folder) {
  // A note's half-written copy is its name followed by ".part", so the tag of
  // a folder named like another followed by ".part" would name that other
  // delete's half-written note (which finishing the other removes). Such a
  // folder's tag ends in ':', which no folder name holds.
  std::string tag = "delete-" + folder;
  if (tag.ends_with(".part")) tag += ':';
  return tag;
}

bool import_note_is_own(const fs::path& root, const std::string& folder) {
  if (root.empty() || !is_plain_save_folder_name(folder)) return false;
  using namespace std::placeholders;
  return replace_note_names_only(savedata_folder(root), save_import_tag(folder),
                                 std::bind(import_names, folder, _1, _2, _3, _4));
}

std::vector<RefusedSaveNote> refused_save_notes(const fs::path& root) {
  std::vector<RefusedSaveNote> refused;
  if (root.empty()) return refused;
  const fs::path saves = savedata_folder(root);
  using namespace std::placeholders;
  for (const SaveFolderSpec& row : game_profile().save_folders) {
    const std::string folder = row.folder;
    if (!is_plain_save_folder_name(folder)) continue;
    const std::pair<std::string, ReplaceNoteNames> kinds[] = {
        {save_delete_tag(folder), std::bind(delete_names, folder, _1, _2, _3, _4)},
        {save_import_tag(folder), std::bind(import_names, folder, _1, _2, _3, _4)},
    };
    for (const auto& [tag, allowed] : kinds) {
      const fs::path note = saves / replace_note_name(tag);
      struct stat status {};
      if (::lstat(note.c_str(), &status) != 0) continue;
      if (!S_ISREG(status.st_mode) || !read_regular_file(note, kNoteLimit)) {
        refused.push_back({note, false});
      } else if (!replace_note_names_only(saves, tag, allowed)) {
        refused.push_back({note, true});
      }
    }
  }
  return refused;
}

bool finish_interrupted_import(const fs::path& root, const std::string& folder) {
  if (root.empty()) return false;
  const FolderLock lock = lock_save_data(root);
  if (lock.state == LockState::busy) return false;
  return finish_import(root, folder).empty();
}

bool delete_save(const fs::path& root, const SaveRequest& request, bool* busy) {
  if (busy != nullptr) *busy = false;
  if (const std::string problem = save_folder_problem(root, request); !problem.empty()) {
    report_refusal(problem);
    return false;
  }
  const FolderLock lock = lock_save_data(root);
  if (lock.state == LockState::busy) {
    report_refusal(save_data_busy_text(root));
    if (busy != nullptr) *busy = true;
    return false;
  }
  (void)finish_interrupted_commit(root, request);
  const fs::path saves = savedata_folder(root);
  const std::string folder = folder_name(request);
  // The save folder and its previous copy go as one: each is renamed to a
  // hidden name under a note, then removed, so that a stop at any step
  // leaves both or neither (the next load or save of it finishes the delete).
  // A note of the delete that is not the delete's own was left alone; the
  // replace below would carry it out first.
  using namespace std::placeholders;
  if (!replace_note_names_only(saves, save_delete_tag(folder), std::bind(delete_names, folder, _1, _2, _3, _4))) {
    std::cerr << "[savedata] cannot delete " << path_to_utf8(saves / folder)
              << ": a note of another delete is in the way\n";
    return false;
  }
  ReplaceSet removal{saves, save_delete_tag(folder), {},
                     replace_names_of(save_delete_tag(folder), std::bind(delete_names, folder, _1, _2, _3, _4))};
  const bool had_save = entry_at(save_folder_path(root, request));
  if (had_save) removal.items.push_back({fs::path(folder), {}, deleting_name({}, folder)});
  const fs::path previous = fs::path(".previous") / fs::path(folder);
  if (lies_below(saves, saves / previous) && entry_at(saves / previous)) {
    removal.items.push_back({previous, {}, deleting_name(".previous", folder)});
  }
  if (!removal.items.empty()) {
    try {
      replace_together(removal);
    } catch (const ReplaceLeftover& failure) {
      // The save is gone; what it left waits for the next look at the folder.
      std::cerr << "[savedata] deleted " << path_to_utf8(saves / folder) << ", but " << failure.what() << "\n";
    } catch (const tandril::Error& failure) {
      std::cerr << "[savedata] cannot delete " << path_to_utf8(saves / folder) << ": " << failure.what() << "\n";
      return false;
    }
  }
  // A note that could not be finished names files that are gone now.
  for (const fs::path& note : {commit_note_path(saves, folder), undo_note_path(saves, folder)}) remove_own_file(note);
  return had_save;
}

bool delete_save_file(const fs::path& root, const SaveRequest& request, bool* busy) {
  if (busy != nullptr) *busy = false;
  if (const std::string problem = request_problem(root, request); !problem.empty()) {
    report_refusal(problem);
    return false;
  }
  const FolderLock lock = lock_save_data(root);
  if (lock.state == LockState::busy) {
    report_refusal(save_data_busy_text(root));
    if (busy != nullptr) *busy = true;
    return false;
  }
  (void)finish_interrupted_commit(root, request);
  const fs::path previous = previous_save_path(root, request);
  if (lies_below(savedata_folder(root), previous)) {
    remove_own_file(previous / fs::path(request.file_name));
    flush_folder(previous);
  }
  const fs::path file = save_folder_path(root, request) / fs::path(request.file_name);
  return file_at(file) && !remove_file(file);
}

}  // namespace velmora
