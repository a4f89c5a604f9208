/*
 * Decides whether a chosen folder can be imported as a texture pack for one disc id, and sums up
 * an installed pack. A check locates the pack folder, compares its name and [games] keys with the
 * id, loads the index, lists the files and looks up each image path of the index in that listing.
 * The first step that fails writes refusal and returns, so later fields keep their defaults. Ids
 * and image paths are compared without regard to ASCII case.
 */
#include "texpack/pack_check.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "base/paths.h"
#include "texpack/pack_discovery.h"
#include "texpack/textures_ini.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 characters stay intact;
// "É" and "é" still differ afterwards.
std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string name_of(const fs::path& path) { return path_to_utf8(path.filename()); }

bool is_regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_folder_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Entries of a folder; one that cannot be opened for lack of permission has none.
std::vector<fs::directory_entry> folder_entries(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  return entries;
}

}  // namespace

bool holds_pack_file(const fs::path& folder) {
  // An empty path joined with "textures.ini" would name a file in the working directory.
  // child_folder_named returns an empty path for no match, and locate_pack_folder passes it here
  // unchecked.
  if (folder.empty()) return false;
  // textures.zip counts as well, so that a zipped pack is located and gets the loader's specific
  // refusal rather than the message that no pack was found.
  return is_regular_file_at(folder / "textures.ini") || is_regular_file_at(folder / "textures.zip");
}

bool games_list_contains(const std::vector<std::string>& keys, const std::string& disc_id) {
  const std::string wanted = lowered(disc_id);
  return std::any_of(keys.begin(), keys.end(), [&](const std::string& key) { return lowered(key) == wanted; });
}

// Four ASCII letters of either case, then five digits: "ABCD12345" passes, while "ABCD-12345" has
// ten characters and fails the size test, which also keeps the indexing below in range.
bool looks_like_disc_id(const std::string& text) {
  if (text.size() != 9) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  for (std::size_t i = 4; i < 9; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

bool is_skipped_pack_name(const std::string& name) {
  if (name.empty() || name[0] == '.') return true;
  const std::string low = lowered(name);
  return low == "thumbs.db" || low == "desktop.ini";
}

bool is_image_file(const fs::path& path) {
  const std::string extension = lowered(path_to_utf8(path.extension()));
  return extension == ".png" || extension == ".dds" || extension == ".ktx2" || extension == ".zim" ||
         extension == ".jpg" || extension == ".jpeg";
}

// Recognises causes by pieces of their text, two of which come from find_texture_pack: "zipped"
// and the opening "textures.ini names no images". Rewording a message there without changing the
// test here drops it to the general text at the end.
std::string describe_pack_load_error(const std::string& error) {
  if (lowered(error).find("hash = quick") != std::string::npos) {
    return "The pack uses the old \"quick\" hash, which is not supported. Only packs that use xxh64 or xxh32 work.";
  }
  if (error.find("zipped") != std::string::npos) {
    return "The pack is zipped (textures.zip). Unpack it first, then choose the unpacked folder.";
  }
  if (error.rfind("textures.ini names no images", 0) == 0) {
    return "This pack has no images: its textures.ini names none, and its folder holds no images named by texture "
           "hashes.";
  }
  return "textures.ini cannot be used: " + error;
}

fs::path child_folder_named(const fs::path& folder, const std::string& name) {
  if (folder.empty()) return {};
  const std::string wanted = lowered(name);
  fs::path first;
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string entry_name = name_of(it->path());
    if (lowered(entry_name) != wanted) continue;
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec)) continue;
    // An exact name ends the search at once, while one differing in case is only remembered, since
    // a case-sensitive file system can hold both "PSP" and "psp".
    if (entry_name == name) return it->path();
    if (first.empty()) first = it->path();
  }
  return first;
}

// A chosen folder that itself holds a pack is returned without looking at the id;
// check_texture_pack_folder tests that later. Below it, a folder named for the id wins over one
// that merely lists it, because the name lookups run first.
fs::path locate_pack_folder(const fs::path& chosen, const std::string& disc_id, std::string& found_where,
                            std::string& made_for) {
  if (holds_pack_file(chosen)) {
    found_where = "The folder holds textures.ini.";
    return chosen;
  }
  const fs::path textures = child_folder_named(chosen, "textures");
  const fs::path psp = child_folder_named(chosen, "PSP");
  const fs::path psp_textures = child_folder_named(psp, "TEXTURES");
  const struct {
    fs::path base;
    const char* where;
  } candidates[] = {
      {textures, "Found in its textures folder."},
      {chosen, "Found in the folder."},
      {psp_textures, "Found in an emulator's PSP/TEXTURES folder."},
  };
  for (const auto& candidate : candidates) {
    const fs::path folder = child_folder_named(candidate.base, disc_id);
    if (holds_pack_file(folder)) {
      found_where = candidate.where;
      return folder;
    }
  }
  for (const fs::path& base : {chosen, textures, psp_textures}) {
    if (base.empty()) continue;
    std::vector<fs::path> subfolders;
    for (const fs::directory_entry& entry : folder_entries(base)) {
      std::error_code ec;
      if (!entry.is_directory(ec)) continue;
      if (is_regular_file_at(entry.path() / "textures.ini")) subfolders.push_back(entry.path());
    }
    // Directory iteration has no defined order; sorting makes the same folder win each time when
    // several list the id.
    std::sort(subfolders.begin(), subfolders.end());
    for (const fs::path& folder : subfolders) {
      if (!games_list_contains(read_games_keys(folder / "textures.ini"), disc_id)) continue;
      const std::string name = name_of(folder);
      found_where = "Found as " + name + ", whose textures.ini lists " + disc_id + ".";
      if (looks_like_disc_id(name)) made_for = name;
      return folder;
    }
  }
  return {};
}

std::vector<PackFile> list_pack_files(const fs::path& folder, std::string& error) {
  std::vector<PackFile> files;
  error.clear();
  std::error_code ec;
  // The walk never follows folder links (the default), so every relative path
  // stays inside the folder.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  const fs::recursive_directory_iterator end;
  while (!ec && it != end) {
    const fs::directory_entry& entry = *it;
    const std::string name = name_of(entry.path());
    std::error_code kind_ec;
    // symlink_status describes the link itself, so a linked file or folder is neither regular nor
    // a directory here and is left out of the list.
    const fs::file_status status = entry.symlink_status(kind_ec);
    if (is_skipped_pack_name(name)) {
      // Has to come before the increment below, which would otherwise descend into the skipped
      // folder and list its files.
      if (fs::is_directory(status)) it.disable_recursion_pending();
    } else if (fs::is_regular_file(status)) {
      PackFile file;
      file.path = entry.path();
      std::string relative = path_to_utf8(entry.path().lexically_relative(folder));
      std::replace(relative.begin(), relative.end(), '\\', '/');
      file.relative_path = std::move(relative);
      std::error_code size_ec;
      const std::uintmax_t size = entry.file_size(size_ec);
      file.size = size_ec ? 0 : static_cast<std::uint64_t>(size);
      files.push_back(std::move(file));
    }
    it.increment(ec);
  }
  if (ec) error = "cannot read " + path_to_utf8(folder) + ": " + ec.message();
  std::sort(files.begin(), files.end(),
            [](const PackFile& a, const PackFile& b) { return a.relative_path < b.relative_path; });
  return files;
}

PackCheck check_texture_pack_folder(const fs::path& chosen, const std::string& disc_id) {
  PackCheck check;
  check.chosen_folder = chosen;
  check.pack_folder = locate_pack_folder(chosen, disc_id, check.found_where, check.made_for);
  if (check.pack_folder.empty()) {
    bool zip_seen = false;
    for (const fs::directory_entry& entry : folder_entries(chosen)) {
      if (lowered(path_to_utf8(entry.path().extension())) == ".zip") zip_seen = true;
    }
    check.refusal = "No texture pack for " + disc_id +
                    " was found here. Choose the folder that holds textures.ini, or one that holds it in textures/" +
                    disc_id + ", " + disc_id + " or PSP/TEXTURES/" + disc_id + ".";
    if (zip_seen) check.refusal += " A .zip file is not read: unpack it first.";
    return check;
  }

  const std::string name = name_of(check.pack_folder);
  const std::vector<std::string> keys = read_games_keys(check.pack_folder / "textures.ini");
  const bool named_for_game = lowered(name) == lowered(disc_id);
  const bool for_game = named_for_game || games_list_contains(keys, disc_id);
  // A folder named for another id is refused unless its keys list this one. With any other name,
  // say "MyPack", keys that omit the id refuse it, but an empty key list lets it through, since
  // nothing then contradicts the choice.
  if (!for_game) {
    if (looks_like_disc_id(name)) {
      check.refusal = "This pack is for " + name + ", and its textures.ini does not list " + disc_id +
                      " under [games], so its textures would not match this release.";
      return check;
    }
    if (!keys.empty()) {
      check.refusal = "This pack's textures.ini lists other games under [games] (" + keys.front() +
                      (keys.size() > 1 ? ", \u2026" : "") + ") but not " + disc_id + ".";
      return check;
    }
  } else if (!named_for_game && looks_like_disc_id(name)) {
    // Needed for a pack chosen directly, where locate_pack_folder returns before it sets made_for.
    check.made_for = name;
  }

  TexturePackIndex index;
  std::string load_error;
  if (!load_texture_pack_index(check.pack_folder, disc_id, index, load_error)) {
    check.refusal = describe_pack_load_error(load_error);
    return check;
  }
  check.hash_kind = index.hash_kind;
  check.ignore_address = index.ignore_address;
  check.keys = index.key_count;

  std::string list_error;
  const std::vector<PackFile> files = list_pack_files(check.pack_folder, list_error);
  // A partial listing would report images as missing that were merely not reached, so the check
  // stops here.
  if (!list_error.empty()) {
    check.refusal = "The folder cannot be read completely: " + list_error;
    return check;
  }
  std::unordered_set<std::string> present;
  present.reserve(files.size());
  for (const PackFile& file : files) {
    ++check.files;
    check.bytes += file.size;
    if (is_image_file(file.path)) ++check.images;
    // Lower case on both sides lets an index path "Tex/A.PNG" find the file "tex/a.png".
    present.insert(lowered(file.relative_path));
  }
  for (const std::string& image : index.image_paths) {
    if (present.count(lowered(image)) != 0) continue;
    ++check.missing;
    if (check.missing_names.size() < 3) check.missing_names.push_back(image);
  }
  return check;
}

PackFolderInfo inspect_pack_folder(const fs::path& folder, const std::string& disc_id) {
  PackFolderInfo info;
  if (folder.empty() || !is_folder_at(folder)) return info;
  info.exists = true;
  std::string list_error;
  for (const PackFile& file : list_pack_files(folder, list_error)) {
    ++info.files;
    info.bytes += file.size;
  }
  TexturePackIndex index;
  std::string load_error;
  // A pack that cannot be loaded still has exists true and its file totals, with keys left at 0
  // and the reason in error.
  if (load_texture_pack_index(folder, disc_id, index, load_error)) {
    info.keys = index.key_count;
  } else {
    info.error = load_error;
  }
  return info;
}

}  // namespace velmora
