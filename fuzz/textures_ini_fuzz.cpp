// libFuzzer target for the texture-pack readers: a pack's textures.ini and the
// keys in it come from downloaded files. The readers must never crash or read
// out of bounds, and a path they keep must stay inside the pack.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "texpack/textures_ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  velmora::TexturePack pack;
  std::string error;
  (void)velmora::parse_textures_ini_text(pack, text, "textures.ini", (size & 1) != 0, error);
  for (const auto& [key, path] : pack.hashes) {
    if (!path.empty() && !velmora::pack_relative_path_is_inside(path)) __builtin_trap();
    if (path.find('\\') != std::string::npos) __builtin_trap();
  }
  (void)velmora::read_games_keys_text(text);
  velmora::TextureKey key;
  int level = 0;
  if (velmora::parse_texture_key(text, key, level)) {
    // A key read back from its own text is the same key.
    velmora::TextureKey again;
    int ignored = 0;
    if (!velmora::parse_texture_key(velmora::texture_key_text(key), again, ignored) || !(again == key)) {
      __builtin_trap();
    }
  }
  return 0;
}
