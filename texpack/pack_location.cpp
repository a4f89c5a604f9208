/*
 * Picks the pack folder by trying the environment value, then the configured folder, then
 * root/disc_id, and records which of them won.
 */
#include "texpack/pack_location.h"

#include <array>
#include <string_view>

#include "base/env.h"
#include "base/paths.h"

namespace velmora {

TexturePackLocation resolve_texture_pack_folder(const std::filesystem::path& root, const std::string& disc_id,
                                                const std::string& configured_folder) {
  if (const char* value = env_value("TEXTURE_PACK")) {
    std::string lower(value);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    static constexpr std::array<std::string_view, 8> kWords = {"0", "1", "on", "off", "yes", "no", "true", "false"};
    // An empty value counts as a word too. "Off" lowers to "off" and falls through to the setting,
    // while "MyPack" is taken as a folder, with its own letter case kept.
    bool word = lower.empty();
    for (std::string_view w : kWords) word = word || lower == w;
    if (!word) return TexturePackLocation{utf8_to_path(value), 2};
  }
  if (!configured_folder.empty()) return TexturePackLocation{utf8_to_path(configured_folder), 1};
  return TexturePackLocation{root / disc_id, 0};
}

}  // namespace velmora
