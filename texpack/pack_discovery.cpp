/*
 * Opens a folder as a texture pack for one disc id and condenses the result into an index. Images
 * come from three sources in a fixed order: textures.ini, the files its [games] lines name for the
 * id, and files in the folder whose names are texture keys. They fill one shared TexturePack,
 * where the scan adds just the keys still free, so it runs last. A failure in the first two drops
 * the half-filled pack and leaves its reason in error.
 */
#include "texpack/pack_discovery.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "base/bounded_read.h"
#include "base/env.h"
#include "base/switches.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;

// Follows links, so a dangling link counts as absent, while a folder named textures.ini counts as
// present and reaches the parser instead of being passed over.
bool exists_as_anything(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads the [games] lines of the pack's own textures.ini: every key goes to
// pack.games; the files named for disc_id are read over the pack.
bool read_games_section(TexturePack& pack, const fs::path& ini, const std::string& disc_id, std::string& error) {
  const FileBytes file = read_regular_file(ini, kTextFileLimit);
  if (file.refusal == FileRefusal::missing) return true;  // read a moment ago; nothing to add when it is gone now
  if (!file) {
    error = "cannot read textures.ini: " + file.problem;
    return false;
  }
  const std::string& text = file.bytes;
  bool inside = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = trim_ini_space(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // The whole trimmed line has to match, in any case: "[Games]" opens the section, and a
      // different line starting with "[" closes it.
      inside = lower_ascii(std::string(line)) == "[games]";
      continue;
    }
    if (!inside) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string key(trim_ini_space(line.substr(0, equals)));
    pack.games.push_back(key);
    if (key != disc_id) continue;
    const std::string value(trim_ini_space(line.substr(equals + 1)));
    // These values name no further file to read: find_texture_pack has parsed textures.ini itself
    // before calling this function.
    if (value.empty() || value == "true" || value == "textures.ini") continue;
    if (!pack_relative_path_is_inside(value)) {
      error = "textures.ini: [games] names a file outside the pack: " + value;
      return false;
    }
    if (!parse_textures_ini(pack, pack.folder / value, true, error)) return false;
  }
  return true;
}

}  // namespace

void scan_hash_named_images(TexturePack& pack) {
  std::error_code ec;
  fs::directory_iterator it(pack.folder, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    if (!entry.is_regular_file()) continue;
    const fs::path& path = entry.path();
    if (lower_ascii(path.extension().string()) != ".png") continue;
    const std::string stem = path.stem().string();
    // A name is 24 hex digits, optionally followed by "_" and one or two characters for the level.
    // With "_0" the level is 0 and the image is kept; "_1" and "_12" are skipped below.
    const bool named = stem.size() == 24 || ((stem.size() == 26 || stem.size() == 27) && stem[24] == '_');
    if (!named || !std::all_of(stem.begin(), stem.begin() + 24, is_hex)) continue;
    if (stem.size() > 24 && std::atoi(stem.c_str() + 25) != 0) continue;  // a further mip level
    TextureKey key;
    int level = 0;
    parse_texture_key(std::string_view(stem).substr(0, 24), key, level);
    pack.hashes.try_emplace(key, path.filename().string());
  }
}

std::unique_ptr<TexturePack> find_texture_pack(const fs::path& folder, const std::string& disc_id, std::string& error) {
  auto pack = std::make_unique<TexturePack>();
  pack->folder = folder;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    error = "no texture pack folder at " + folder.string();
    return nullptr;
  }
  const fs::path ini = folder / "textures.ini";
  const bool has_ini = exists_as_anything(ini);
  // The zip is refused only without a textures.ini beside it; when both are present it is ignored.
  if (exists_as_anything(folder / "textures.zip") && !has_ini) {
    error = "zipped packs (textures.zip) are not supported; unpack it into " + folder.string();
    return nullptr;
  }
  if (has_ini) {
    if (!parse_textures_ini(*pack, ini, false, error)) return nullptr;
    if (!read_games_section(*pack, ini, disc_id, error)) return nullptr;
  }
  scan_hash_named_images(*pack);
  // Tested after all sources, so a folder without textures.ini is still accepted when it has
  // hash-named images.
  if (pack->hashes.empty()) {
    error = has_ini ? "textures.ini names no images and there are no hash-named images in " + folder.string()
                    : "no textures.ini and no hash-named images in " + folder.string();
    return nullptr;
  }
  return pack;
}

bool load_texture_pack_index(const fs::path& folder, const std::string& disc_id, TexturePackIndex& index,
                             std::string& error) {
  index = TexturePackIndex{};
  const std::unique_ptr<TexturePack> pack = find_texture_pack(folder, disc_id, error);
  if (!pack) return false;
  static_cast<TextureKeyOptions&>(index) = pack->options;
  // Counts keys, not files: with two keys for a.png and a third with an empty path, key_count is 3
  // and image_paths ends with one entry.
  index.key_count = pack->hashes.size();
  index.games = pack->games;
  for (const auto& [key, path] : pack->hashes) {
    if (!path.empty()) index.image_paths.push_back(path);
  }
  std::sort(index.image_paths.begin(), index.image_paths.end());
  index.image_paths.erase(std::unique(index.image_paths.begin(), index.image_paths.end()), index.image_paths.end());
  return true;
}

bool trace_texture_pack_enabled() {
  static CachedSwitch<bool> enabled([] {
    const char* value = env_value("TRACE_TEXTURE_PACK");
    // The null test comes first because a string_view must not be built from a null pointer. Any
    // text but "0" turns tracing on, even "false".
    return value != nullptr && value[0] != '\0' && std::string_view(value) != "0";
  });
  return enabled.get();
}

}  // namespace velmora
