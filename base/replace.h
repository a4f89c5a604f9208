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
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"

namespace velmora {

// A step of a replace failed; code is the system's reason (for callers that
// word the failure their own way).
struct ReplaceError : tandril::Error {
  ReplaceError(const std::string& message, std::error_code reason) : tandril::Error(message), code(reason) {}
  std::error_code code;
};

// One name of a replace. All three paths are relative to the replace's
// folder.
struct ReplaceItem {
  std::filesystem::path name;      // what is replaced: a file or a folder
  std::filesystem::path incoming;  // the new one, whole; empty: name is only removed
  std::filesystem::path aside;     // where the earlier one waits (its parent folders are made)
  bool keep_aside = false;         // the earlier one stays at aside (a backup) instead of being removed
};

// A set of items replaced as one.
struct ReplaceSet {
  std::filesystem::path folder;  // where every path is; never left through a link below it
  std::string tag;               // names the note, ".replace-<tag>": a plain name
  std::vector<ReplaceItem> items;
};

// The note's name for a tag.
std::string replace_note_name(std::string_view tag);

// Replaces every item as one. A file is never replaced by a folder nor a
// folder by a file. Throws ReplaceError with a sentence naming the step that
// failed (tandril::Error for paths it refuses); when it throws, the earlier items are back at their
// names (or, when even putting them back failed, the note stays and the next
// finish_replace completes the replace) and the new ones are at their own
// names again.
void replace_together(const ReplaceSet& replacement);

// Completes or undoes the replace of folder's note for tag, if one was
// interrupted, and removes what it set aside. Nothing happens without a note.
// One replace or finish works in a folder at a time among every run of the
// program (an flock of the folder, dropped when a run ends however it ends):
// replace_together waits for its turn; a finish throws ReplaceError (code
// device_or_resource_busy) while another run holds the folder, leaving that
// run's replace alone: a step that cannot be taken now, as a failing one.
// Throws tandril::Error for a note it refuses (a path that leaves the folder
// or passes through a link, a note that is not a regular file, text it cannot
// read) or a step that fails; a refused note is left as it is.
void finish_replace(const std::filesystem::path& folder, std::string_view tag);

// finish_replace for every note in folder (and removes half-written notes).
// Throws the first failure after trying every note.
void finish_replaces(const std::filesystem::path& folder);

// True while folder holds tag's note of a replace interrupted while its items
// moved: until a finish completes it, the items may be part earlier, part
// new. False without a note, for one marked done (every new item is in), and
// for one that cannot be read as a note (a note is put in place whole: that
// is none this program wrote).
bool replace_unfinished(const std::filesystem::path& folder, std::string_view tag);

// Removes folder/name (a file or a whole folder; a link itself, never what it
// names) so that a crash leaves it whole or gone: it is renamed aside to a
// hidden name first, with a note, and then removed. Nothing at the name is no
// failure. Throws tandril::Error as replace_together does.
void remove_whole(const std::filesystem::path& folder, const std::filesystem::path& name);

// folder/relative after checking relative as a note's paths are checked (a
// plain relative path, every component below folder that exists a real
// folder); throws tandril::Error naming what for otherwise.
std::filesystem::path checked_below(const std::filesystem::path& folder, const std::filesystem::path& relative,
                                    std::string_view what);

}  // namespace velmora
