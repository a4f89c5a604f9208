#pragma once

// Copying a checked texture pack into the textures folder of the data folder:
// a worker copies into a staging folder, which then replaces the installed
// pack in two renames; the replaced pack goes to a time-stamped backup.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/replace.h"
#include "texpack/pack_check.h"

namespace velmora {

struct PackCopyProgress {
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::string current_file;
};

// The one copy worker of the import screens. state: 0 idle, 1 running, 2 done,
// 3 failed, 4 cancelled.
struct TexturePackCopy {
  std::thread worker;
  std::atomic<std::int32_t> state{0};
  std::atomic<bool> cancel{false};
  std::mutex mutex;  // guards the six fields that follow
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::string current_file;
  std::string error;
  std::filesystem::path staging_folder;  // set before the worker starts

  ~TexturePackCopy();

  PackCopyProgress progress();
  std::string error_text();
  // The worker's body: copies source into staging_folder.
  void run(const std::filesystem::path& source);
};

// Starts the copy of check.pack_folder into a new staging folder of
// textures_root and returns at once with state 1. When no thread can be
// started, state becomes 3 with the reason in error, and the error is thrown.
void install_texture_pack(TexturePackCopy& copy, const PackCheck& check, const std::filesystem::path& textures_root);

// Moves textures_root/pack_name aside into backup_folder (moved_to names
// where it went) and renames staging into its place, as one replace (see
// base/replace.h): a crash at any step leaves the earlier or the new pack at
// the name once finish_interrupted_pack_imports has run. staging and
// backup_folder lie below textures_root. False with error set on failure; a
// failure moves the old pack back.
bool put_pack_in_place(const std::filesystem::path& staging, const std::filesystem::path& textures_root,
                       const std::string& pack_name, const std::filesystem::path& backup_folder,
                       std::filesystem::path& moved_to, std::string& error);

// Names the replace note of the pack's import.
std::string pack_replace_tag(const std::string& pack_name);

// What a pack's import moves (base/replace.h), under the tag of the pack
// "<pack>": the pack's folder <pack> (a name no pack skips, one level
// below the textures folder), from a staging folder ".incomplete-*" beside
// it, with the earlier pack kept at ".backup/<time stamp>/<pack>"; nothing
// else.
bool pack_replace_names(std::string_view tag, const ReplaceItem& item);

// Completes an import interrupted while its pack was put in place (the new
// pack goes in, the earlier one into its backup). Run at the start and before
// each import; throws tandril::Error for a note it refuses
// (ReplaceNoteRefused for one that names what no pack's import moves: any
// other note in the textures folder).
void finish_interrupted_pack_imports(const std::filesystem::path& textures_root);

// textures_root/.backup/<time stamp>, unique; nothing is created.
std::filesystem::path backup_folder_for(const std::filesystem::path& folder,
                                        std::chrono::system_clock::time_point when);

// Removes path with everything in it, only when its name begins ".incomplete-".
void remove_unfinished_pack_copies(const std::filesystem::path& path);

// Bytes available in folder, or in its nearest existing ancestor.
std::optional<std::uint64_t> pack_folder_free_space(const std::filesystem::path& folder);

// Local time "%Y-%m-%d_%H-%M-%S".
std::string pack_timestamp_text(std::chrono::system_clock::time_point when);

// base/name, or base/name-2, -3, ... : the first that does not exist.
std::filesystem::path unique_folder_path(const std::filesystem::path& base, const std::string& name);

}  // namespace velmora

namespace velmora {

// For tests, process-wide until reset_pack_installer: when set, starting the
// copy worker fails as if the system had no thread to give; the file hook runs
// on the worker before each file is copied (set it before the copy starts).
void set_pack_copy_thread_start_fails(bool fails);
void set_pack_copy_file_hook(std::function<void(TexturePackCopy&, const PackFile&)> hook);
void reset_pack_installer();

}  // namespace velmora
