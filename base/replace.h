#pragma once

// The one way the program replaces or removes a file or a folder of the
// player's (an installation, a texture pack, a folder the player deletes), or
// a set of them as one, so that a crash at any step leaves the earlier or the
// new one whole:
//
// 1. The new files or folders are made whole and on the disk under names of
//    their own (written with base/part_file.h) in the same folder.
// 2. An intent note, "<folder>/.replace-<tag>", is written with the safe
//    writer (first as ".replace.part-<tag>", a name no note has, whatever its
//    tag): it names every item, where its earlier self waits, and whether
//    something stood at its name.
// 3. Each earlier item is renamed aside, each new one renamed into its name.
// 4. The note is rewritten as done; the earlier items that are not kept (as
//    a backup) are removed, and then the note.
//
// finish_replace, run at the next start and at the next use of the same
// place, completes an interrupted replace from its note (every new item is
// still there, so the replace always goes forward; an item whose new self
// has gone is put back as it was) and removes what was set aside.
//
// Every path in a note is relative to the note's folder and is checked
// without following links: each component below the folder must be a real
// folder (lstat), "." and ".." are refused, and so is any path whose resolved
// form differs from its written form. The folder itself is the caller's (it
// may be a link the player made on purpose).

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"

namespace velmora {

// A step of a replace failed; code is the system's reason (for callers that
// word the failure their own way), in_the_way what stands where the replace
// has to put something (empty when nothing does).
struct ReplaceError : tandril::Error {
  ReplaceError(const std::string& message, std::error_code reason, std::filesystem::path blocking = {})
      : tandril::Error(message), code(reason), in_the_way(std::move(blocking)) {}
  std::error_code code;
  std::filesystem::path in_the_way;
};

// One name of a replace. All three paths are relative to the replace's
// folder.
struct ReplaceItem {
  std::filesystem::path name;      // what is replaced: a file or a folder
  std::filesystem::path incoming;  // the new one, whole; empty: name is only removed
  std::filesystem::path aside;     // where the earlier one waits (its parent folders are made)
  bool keep_aside = false;         // the earlier one stays at aside (a backup) instead of being removed
};

// What one kind of replace moves: true when a note of tag may name item (its
// name, new one and aside as written in the note, and whether the earlier one
// is kept). An empty function lets nothing through.
using ReplaceNames = std::function<bool(std::string_view tag, const ReplaceItem& item)>;

// What one kind of replace checks of a note's items together, before any of
// them is done: what the replace they describe would leave missing that must
// stay (the disc image an installation plays), as the words that follow the
// note's path in a sentence ("would leave ... missing"), or the empty text.
// folder is the replace's folder. An empty function checks nothing.
using ReplaceOutcome =
    std::function<std::string(const std::filesystem::path& folder, const std::vector<ReplaceItem>& items)>;

// A set of items replaced as one.
struct ReplaceSet {
  std::filesystem::path folder;  // where every path is; never left through a link below it
  std::string tag;               // names the note, ".replace-<tag>": a plain name
  std::vector<ReplaceItem> items;
  ReplaceNames names;  // what this kind of replace moves: its own items, and any note of its tag it finishes first
};

// A note that names what its kind of replace never moves (a name, a new one
// or an aside of another kind, or none of this program's, or a path no
// replace writes), whose items together would leave missing what its kind
// must keep (see ReplaceOutcome), or what stands at a note's name and is no
// note at all (not a regular file, or text no replace writes): nothing of it
// was done and it stands where it was. note is its path.
struct ReplaceNoteRefused : tandril::Error {
  ReplaceNoteRefused(const std::string& message, std::filesystem::path at, bool is_note = true,
                     std::string note_wrong = {})
      : tandril::Error(message), note(std::move(at)), readable(is_note), wrong(std::move(note_wrong)) {}
  std::filesystem::path note;
  bool readable = true;  // false: no note at all stands at the note's name
  // What the note would do wrong, for the player ("would leave ...
  // missing"); empty: it names files its kind never moves.
  std::string wrong;
};

// How the player is told of a refused note, with its path below the data
// folder (in full when it lies elsewhere): that nothing of it was done, that
// it is to be moved away and, when its name begins with a dot, that a file
// manager hides it. what says what is not done until then (a sentence of its
// own, or empty).
std::string refused_note_advice(const ReplaceNoteRefused& refused, const std::filesystem::path& data_folder,
                                const std::string& what = {});

// How the player is told that path stands where something has to go: its
// path below the data folder, and to move it away.
std::string in_the_way_advice(const std::filesystem::path& path, const std::filesystem::path& data_folder);

// path as the player finds it below the data folder ("textures/.backup"), or
// in full when it lies elsewhere.
std::string path_below(const std::filesystem::path& path, const std::filesystem::path& data_folder);

// The note's name for a tag.
std::string replace_note_name(std::string_view tag);

// Replaces every item as one. A file is never replaced by a folder nor a
// folder by a file. Throws ReplaceError with a sentence naming the step that
// failed (tandril::Error for paths of its items it refuses, ReplaceNoteRefused
// for a note of its tag that it will not finish); when it throws before the new items
// are in, the earlier items are back at their names (or, when even putting
// them back failed, the note stays and the next finish_replace completes the
// replace) and the new ones are at their own names again. When a step fails
// once every new item is at its name, it throws ReplaceLeftover: the replace
// is made, and what could not be cleaned up (the note, what was set aside)
// waits for the next finish; ReplaceUnconfirmed when the disk did not
// confirm the renames.
// outcome, when given, checks its items, and those of a note of its tag it
// finishes first, together.
void replace_together(const ReplaceSet& replacement, const ReplaceOutcome& outcome = {});

// The replace is made (every new item is at its name), but a step after that
// failed: a folder's flush, or removing what was set aside or the note.
struct ReplaceLeftover : ReplaceError {
  using ReplaceError::ReplaceError;
};

// The replace is made (every new item is at its name), but the disk did not
// confirm it: the sync of the folders right after the renames failed (the
// note stays, and the next finish completes the replace from it), or the
// note could not be marked done (the rest went on and the note is gone; a
// full disk, which leaves no room for the mark, is no such failure). Until a
// later sync succeeds a power cut may take back part of it.
struct ReplaceUnconfirmed : ReplaceLeftover {
  using ReplaceLeftover::ReplaceLeftover;
};

// How the player is told of it: "<what> in place, but could not be confirmed
// on the disk (<the system's text>). Check the disk for errors; <then>."
std::string unconfirmed_advice(std::string_view what, const ReplaceUnconfirmed& failure, std::string_view then);

// Completes or undoes the replace of folder's note for tag, if one was
// interrupted, and removes what it set aside. Nothing happens without a note.
// One replace or finish works in a folder at a time among every run of the
// program (an flock of the folder, dropped when a run ends however it ends):
// replace_together waits for its turn; a finish throws ReplaceError (code
// device_or_resource_busy) while another run holds the folder, leaving that
// run's replace alone: a step that cannot be taken now, as a failing one.
// Throws ReplaceNoteRefused for a note it refuses (a path that leaves the
// folder or passes through a link, one naming what names does not let
// through, one whose items outcome refuses together; not readable for a note
// that is not a regular file or text it cannot read) or ReplaceError for a
// step that fails; a refused note is left as it is.
void finish_replace(const std::filesystem::path& folder, std::string_view tag, const ReplaceNames& names,
                    const ReplaceOutcome& outcome = {});

// finish_replace for every note in folder (and removes half-written notes),
// each judged by names (a tag of another kind is refused). Throws the first
// failure after trying every note.
void finish_replaces(const std::filesystem::path& folder, const ReplaceNames& names);

// True while folder holds tag's note of a replace interrupted while its items
// moved: until a finish completes it, the items may be part earlier, part
// new. False without a note, for one marked done (every new item is in), and
// for one that cannot be read as a note (a note is put in place whole: that
// is none this program wrote), names what names does not let through, or
// would leave missing what outcome says must stay.
bool replace_unfinished(const std::filesystem::path& folder, std::string_view tag, const ReplaceNames& names,
                        const ReplaceOutcome& outcome = {});

// Removes folder/name (a file or a whole folder; a link itself, never what it
// names) so that a crash leaves it whole or gone: it is renamed aside to a
// hidden name first, with a note, and then removed. Nothing at the name is no
// failure. Throws tandril::Error as replace_together does.
void remove_whole(const std::filesystem::path& folder, const std::filesystem::path& name);
// What remove_whole's notes move: the name and its hidden name.
bool removal_names(std::string_view tag, const ReplaceItem& item);

// folder/relative after checking relative as a note's paths are checked (a
// plain relative path, every component below folder that exists a real
// folder); throws tandril::Error naming what for otherwise.
std::filesystem::path checked_below(const std::filesystem::path& folder, const std::filesystem::path& relative,
                                    std::string_view what);

}  // namespace velmora
