#pragma once

// The check run on a folder chosen in the texture-pack import screens: where
// its textures.ini lies, whether the pack is meant for this game, and what it
// holds. Also the file listing the pack installer copies from.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora {

struct PackCheck {
  std::filesystem::path chosen_folder;
  std::filesystem::path pack_folder;  // empty when none was found
  std::string found_where;            // how the pack folder was found
  std::string made_for;               // the pack folder's name when it is another disc id listing this game
  std::string refusal;                // empty when the pack can be imported
  std::uint8_t hash_kind = 1;         // 1 XXH64, 0 XXH32
  bool ignore_address = false;
  std::uint64_t keys = 0;
  std::uint64_t images = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t missing = 0;
  std::vector<std::string> missing_names;  // the first three, as the index writes them
};

struct PackFile {
  std::filesystem::path path;
  std::string relative_path;  // UTF-8, "/"-separated, below the listed folder
  std::uint64_t size = 0;
};

struct PackFolderInfo {
  bool exists = false;
  std::uint64_t keys = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::string error;
};

// Locates the pack folder in the chosen folder, makes sure it is for disc_id,
// loads its index and counts what it holds. Problems end in `refusal`.
PackCheck check_texture_pack_folder(const std::filesystem::path& chosen, const std::string& disc_id);

// The installed pack in the same terms; `exists` false for a missing folder.
PackFolderInfo inspect_pack_folder(const std::filesystem::path& folder, const std::string& disc_id);

// Every regular file below folder, sorted by relative path. Folder links are
// never followed; hidden names, thumbs.db and desktop.ini are left out. error
// stays empty unless the walk failed (what was found until then is kept).
std::vector<PackFile> list_pack_files(const std::filesystem::path& folder, std::string& error);

// The folder holding textures.ini: the chosen folder, textures/<id>, <id>,
// PSP/TEXTURES/<id>, or a subfolder whose [games] lists the id. Empty when
// none; fills found_where and made_for.
std::filesystem::path locate_pack_folder(const std::filesystem::path& chosen, const std::string& disc_id,
                                         std::string& found_where, std::string& made_for);

// The subfolder of folder named name, ignoring ASCII case (an exact match
// preferred); empty when none.
std::filesystem::path child_folder_named(const std::filesystem::path& folder, const std::string& name);
bool holds_pack_file(const std::filesystem::path& folder);
bool games_list_contains(const std::vector<std::string>& keys, const std::string& disc_id);
bool looks_like_disc_id(const std::string& text);
std::string describe_pack_load_error(const std::string& error);
bool is_image_file(const std::filesystem::path& path);
bool is_skipped_pack_name(const std::string& name);

}  // namespace velmora
