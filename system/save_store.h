#pragma once

// The save-data store: the only code that reads or writes a save folder's
// files. It keeps the game's saves in the PSP's memory-stick layout under a
// root folder given by the caller (R/PSP/SAVEDATA/<game name><save name>),
// holds no state of its own, writes every file through a temporary file, and
// keeps a copy of a readable save's PARAM.SFO and data file in
// R/PSP/SAVEDATA/.previous/ before overwriting it, so that a later load can
// fall back to it when the save on disk is broken. While the files of a save
// are renamed into place a note naming them stands in R/PSP/SAVEDATA
// (".commit.<folder>", ".undo.<folder>" while it is undone); an import or a
// delete of a save folder goes through the one replace of base/replace.h
// (".replace-import-<folder>", ".replace-delete-<folder>"). These names,
// like every name beginning with '.' there, are never a save.
//
// Game, save and file names come from guest memory and become host paths, so
// every function that touches the disk refuses a request that breaks the
// store's name rule (see save_folder_problem and save_file_problem) or whose
// paths below R/PSP/SAVEDATA pass through a link (R/PSP/SAVEDATA itself may
// be one): nothing below it is followed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/folder_lock.h"
#include "base/replace.h"

namespace velmora {

// One save: its folder is the game name followed directly by the save name;
// the file name names the game's data file in it.
struct SaveRequest {
  std::string game_name;  // the game's product code (at most 13 characters from a guest request)
  std::string save_name;  // at most 20 characters; may be empty
  std::string file_name;  // the data file (at most 13 characters)
};

// What a save holds. Empty icon, picture and sound members are not written.
struct SaveContent {
  std::vector<std::uint8_t> data;  // the data file
  std::string title;               // TITLE
  std::string savedata_title;      // SAVEDATA_TITLE
  std::string detail;              // SAVEDATA_DETAIL
  std::int32_t parental_level = 0;  // PARENTAL_LEVEL
  std::vector<std::uint8_t> icon0;  // ICON0.PNG
  std::vector<std::uint8_t> icon1;  // ICON1.PMF
  std::vector<std::uint8_t> pic1;   // PIC1.PNG
  std::vector<std::uint8_t> snd0;   // SND0.AT3
};

inline constexpr std::uint32_t kSaveOk = 0;       // read
inline constexpr std::uint32_t kSaveMissing = 1;  // no save
inline constexpr std::uint32_t kSaveBroken = 2;   // present but unusable
inline constexpr std::uint32_t kSaveBusy = 3;     // in use by another run: nothing was read, try again later

// The answer of a read. A read fills the data, the three texts and the
// parental level, never the pictures and sound.
struct SaveResult {
  std::uint32_t status = kSaveMissing;
  SaveContent content;
  std::string message;  // why a save is broken, or a note on an ok one
};

// The size of the SAVEDATA_FILE_LIST record: 99 entries of 32 bytes.
inline constexpr std::size_t kSaveFileListSize = 3168;
// The size of the SAVEDATA_PARAMS record.
inline constexpr std::size_t kSaveParamsSize = 128;

// root/PSP/SAVEDATA.
std::filesystem::path savedata_folder(const std::filesystem::path& root);
// savedata_folder(root) / (game name + save name).
std::filesystem::path save_folder_path(const std::filesystem::path& root, const SaveRequest& request);
// savedata_folder(root) / ".previous" / (game name + save name).
std::filesystem::path previous_save_path(const std::filesystem::path& root, const SaveRequest& request);

// The name rule every caller shares. A save folder name and a file name are
// each one plain path element: not empty, no '/', '\\', ':' or NUL, not "."
// or ".."; a save folder name also does not begin with '.', so the store's
// own folders (.previous and the like) are never a save.
bool is_plain_save_folder_name(std::string_view name);
bool is_plain_save_file_name(std::string_view name);
// Why the store refuses to work on the request's save folder under root, or
// the empty text when it accepts it: an empty root, a folder name that breaks
// the rule, or a save folder that is a link or lies in one.
std::string save_folder_problem(const std::filesystem::path& root, const SaveRequest& request);
// Why the store refuses the request's file name, or the empty text.
std::string save_file_problem(const SaveRequest& request);

// The whole file, or no value when path is not a regular file or cannot be
// opened or read.
std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);

// Writes path safely: the bytes go to path + ".tmp" (created afresh: a link
// there is removed, never written through), are forced to the disk and
// closed, then the temporary file is renamed over path (up to 10 attempts,
// 50 ms apart) and the folder is forced to the disk so that the rename
// survives a power cut. Any failure removes the temporary file, leaves the
// old file as it was and returns false.
bool write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// What waits between two rename attempts of write_file_atomic (null: a real
// sleep of the given span). Tests count the attempts with it instead of
// timing them. Replace it only while no save is being written.
using RenamePause = void (*)(std::chrono::milliseconds);
void set_rename_pause(RenamePause pause);

// The save-data folder's lock (root/PSP/SAVEDATA's own lock, the one its
// replaces take): every load, save, delete and import of the store holds it,
// so that two runs of the program whose memory sticks lead to one folder (a
// link, or two game folders sharing one stick) never work on it at once; a
// caller that works on several saves (a backup, an import) holds it across
// them. Waits up to kSaveDataLockWait for another run; busy when that run
// held it longer (nothing is done then), unavailable where no lock can be had
// (no such folder yet, a file system without locks: the work goes on). Once
// a wait has run out, the calls after it do not wait until one has the lock
// again: a game asking about many saves waits once.
inline constexpr std::chrono::milliseconds kSaveDataLockWait = std::chrono::seconds(30);
FolderLock lock_save_data(const std::filesystem::path& root);
// For tests: the longest wait of lock_save_data (kSaveDataLockWait unless
// set).
void set_save_data_lock_wait(std::chrono::milliseconds wait);
// Back to the start: the longest wait kSaveDataLockWait, and no folder
// remembered as held through a wait. reset_system_state runs it.
void reset_save_data_locks();
// Why nothing was done while another run held the lock, for the player.
std::string save_data_busy_text(const std::filesystem::path& root);

// Whether the request's save folder is a directory holding a regular
// PARAM.SFO (a save stopped part-way is finished or undone first, as a load
// would). False too while another run holds the save-data lock past the
// wait: then busy (when given) is set, and nothing is known of the save.
bool param_sfo_of(const std::filesystem::path& root, const SaveRequest& request, bool* busy = nullptr);
// The sum of the sizes of the regular files directly in the request's save
// folder, leaving out the temporary names ("*.tmp") of a save under way or
// stopped; 0 when it is not a directory.
std::uint64_t save_folder_bytes(const std::filesystem::path& root, const SaveRequest& request);

// Reads the save in folder: status 1 when its data file does not exist,
// 2 when the data file cannot be read or PARAM.SFO is unreadable, else 0.
SaveResult read_save(const std::filesystem::path& folder, const SaveRequest& request);
// Reads the request's save under root; a broken save, a PARAM.SFO whose
// data file is gone, or a save folder that is gone falls back to its
// previous copy. A save or an import that was stopped part-way is finished
// (or undone) first. The read every caller uses. While another run holds
// the save-data lock past the wait the status is kSaveBusy (the save is
// neither missing nor broken, only not readable now) and the message says
// so.
SaveResult load_save_with_fallback(const std::filesystem::path& root, const SaveRequest& request);
// Writes the request's save under root: keeps a previous copy of a readable
// save, writes the icons, picture and sound that content holds, the data file
// and PARAM.SFO last. Every new file is written under its temporary name and
// forced to the disk before any replaces a file; a note naming them
// (PSP/SAVEDATA/.commit.<folder>) stands while they are renamed into place,
// so that a save stopped part-way (a crash, a power cut) is finished by the
// next load or save of that save, and one that fails (a full disk) puts every
// earlier file of the save and of its previous copy back. The note records
// each new file's length and digest: undoing a stopped save removes or
// replaces only files it wrote, and a note beside which no temporary or
// second name stands is dropped without touching the save. A previous copy
// that cannot be made is reported and the save goes on. On failure returns
// false and sets error to the reason.
bool write_save(const std::filesystem::path& root, const SaveRequest& request, const SaveContent& content,
                std::string& error);
// Finishes or undoes an import or a save of the request's folder that was
// stopped part-way (the file name is not needed), and removes the temporary names
// ("<name>.tmp") a save stopped earlier still left in the folder and its
// previous copy (of PARAM.SFO, the pictures and sound, and the files that
// stand there; a game's own file whose name ends in ".tmp" stays). Every
// load, save and delete of the store finishes such a save first, and anything
// else that copies or moves a save folder's files calls this before. False
// when the request is refused or the save could not be put right (it is tried
// again next time).
bool finish_interrupted_save(const std::filesystem::path& root, const SaveRequest& request);
// An import puts a save from elsewhere in place of a save folder: it copies
// the save into import_staging_path (savedata_folder(root)/.import-<folder>)
// and forces it to the disk, then replaces the folder with the copy through
// replace_together (base/replace.h) in savedata_folder(root) under the tag
// save_import_tag(folder), keeping the save that stood there at
// savedata_folder(root)/.backup/<time stamp>/<folder>. An import stopped
// part-way is finished by finish_interrupted_import, which every load, save,
// delete and listing of the folder runs first (through
// finish_interrupted_save and the store's own calls): once the note stands
// the copy takes the folder's name and the earlier save goes aside; a copy
// without a note never finished and is removed. An import stopped by an
// earlier version of the program (its note ".importing.<folder>" names
// where the replaced save went) is finished from that note. False when root
// is empty or a rename failed (tried again next time).
//
// The place a replaced save goes is savedata_folder(root)/.backup/<one
// name>/<folder>, written as such, with nothing on the way a link (a note
// naming any other place, or a path through a link, is refused: no move
// crosses the save-data folder's edge or takes another save's name);
// import_aside_problem tells why a path is not such a place.
std::filesystem::path import_staging_path(const std::filesystem::path& root, const std::string& folder);
std::string save_import_tag(const std::string& folder);
// Whether the note of the replace tag in folder (base/replace.h), if there
// is one, names only paths that allowed lets through (name, new one, where
// the earlier one waits, each as written in the note, and whether the
// earlier one is kept there or removed). A note planted or left by something
// else, naming another save or another place, or removing what the replace
// keeps, is left alone and nothing of it done: callers finish a replace only
// after this.
using ReplaceNoteNames =
    std::function<bool(std::string_view name, std::string_view incoming, std::string_view aside, bool keep_aside)>;
bool replace_note_names_only(const std::filesystem::path& folder, std::string_view tag,
                             const ReplaceNoteNames& allowed);
// The same rule for the replace itself (base/replace.h): a note of tag that
// names only what allowed lets through, and no other tag.
ReplaceNames replace_names_of(std::string tag, ReplaceNoteNames allowed);
// What an import of folder moves, under its tag (save_import_tag).
ReplaceNames save_import_names(const std::string& folder);
std::error_code import_aside_problem(const std::filesystem::path& root, const std::string& folder,
                                     const std::filesystem::path& path);
// Whether no note of an import of folder stands, or the one there names only
// the import's own paths (one left alone must not be carried out by the next
// import, whose replace would finish it first).
bool import_note_is_own(const std::filesystem::path& root, const std::string& folder);
// A note at the name of an import's or a delete's note of one of the game's
// save folders that no finish will carry out: it names what no such replace
// moves (readable), or is no note (a folder, a FIFO, a link, a file too
// large to be one). Nothing is done to it; the saves it names stay as they
// are.
struct RefusedSaveNote {
  std::filesystem::path note;
  bool readable = true;
};
std::vector<RefusedSaveNote> refused_save_notes(const std::filesystem::path& root);
bool finish_interrupted_import(const std::filesystem::path& root, const std::string& folder);
// The tag of a delete's note (see delete_save): "delete-<folder>", with a ':'
// after a folder name ending in ".part" (no tag is another's followed by
// ".part", the name of a half-written note).
std::string save_delete_tag(const std::string& folder);
// Removes the previous copy and the save folder as one (replace_together
// under save_delete_tag: each is renamed to a hidden name, then removed, and
// a delete stopped part-way is finished by the next load, save or delete of
// the folder); true when the save folder was removed. False, with busy set
// (when given), while another run holds the save-data lock past the wait:
// nothing was removed.
bool delete_save(const std::filesystem::path& root, const SaveRequest& request, bool* busy = nullptr);
// Removes the request's data file from the save folder, and from its previous
// copy so that no later load falls back to it; true when the save folder's
// file was removed (a folder of that name is left alone). Busy as for
// delete_save.
bool delete_save_file(const std::filesystem::path& root, const SaveRequest& request, bool* busy = nullptr);

}  // namespace velmora
