#pragma once

// Which folder the texture pack is read from.

#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora {

struct TexturePackLocation {
  std::filesystem::path folder;
  std::uint8_t source = 0;  // 0 the default folder, 1 the setting, 2 FARROW_TEXTURE_PACK
};

// FARROW_TEXTURE_PACK when it names a folder (not empty and no boolean word in
// any case), else the configured folder (UTF-8) when not empty, else
// root/disc_id. Touches no file; read afresh at every call. A text that is not
// valid UTF-8 throws the path conversion's error.
TexturePackLocation resolve_texture_pack_folder(const std::filesystem::path& root, const std::string& disc_id,
                                                const std::string& configured_folder);

}  // namespace velmora
