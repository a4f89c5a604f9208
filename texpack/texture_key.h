#pragma once

// The key of the texture a draw uses, computed bit for bit as packs were made,
// and the order in which a key is matched against a pack's maps.

#include <cstdint>
#include <unordered_map>

#include "core/guest_memory.h"
#include "ge/ge_state.h"
#include "texpack/textures_ini.h"

namespace velmora {

// Seeds of the data hash and the palette hash.
constexpr std::uint32_t kTextureDataSeed = 0xBACD7814u;
constexpr std::uint32_t kTexturePaletteSeed = 0xC0108888u;

// Bits per texel of the GE texture formats 0-10 (the DXT formats 8-10 as
// their blocks average: 4, 8 and 8); 0 for the rest.
std::uint32_t bits_per_texel(std::uint8_t format);

// The key of the texture in texture state under the pack's options. hash_rows
// (1-511) stands for the rows of a 512-high texture that a draw can reach.
// hashed_width and hashed_height receive the size the key covers. False, with
// no key, for a format without one, a zero size or texel data not wholly in
// guest memory. Reads guest memory in place; allocates nothing.
bool texture_key(const tandril::GuestMemory& memory, const gpu::TextureState& texture, std::uint16_t hash_rows,
                 const TextureKeyOptions& options, TextureKey& key, std::uint32_t& hashed_width,
                 std::uint32_t& hashed_height);

// The entry of a pack map for key, tried in the seven-step order (and, for
// the filtering map, the pack-wide (0, 0) last); null when none matches.
template <typename Value>
const Value* match_texture_key(const std::unordered_map<TextureKey, Value, TextureKeyHash>& map, const TextureKey& key,
                               bool ignore_address, bool pack_default) {
  if (map.empty()) return nullptr;
  const std::uint64_t k = key.upper;
  const std::uint64_t low = k & 0xFFFFFFFFull;
  const std::uint64_t high = k & ~0xFFFFFFFFull;
  const auto find = [&](std::uint64_t upper, std::uint32_t hash) -> const Value* {
    const auto it = map.find(TextureKey{upper, hash});
    return it == map.end() ? nullptr : &it->second;
  };
  if (const Value* v = find(k, key.hash)) return v;
  if (const Value* v = find(low, 0)) return v;
  if (!ignore_address) {
    if (const Value* v = find(k, 0)) return v;
  }
  if (const Value* v = find(low, key.hash)) return v;
  if (!ignore_address) {
    if (const Value* v = find(high, key.hash)) return v;
    if (const Value* v = find(high, 0)) return v;
  }
  if (const Value* v = find(0, key.hash)) return v;
  if (pack_default) return find(0, 0);
  return nullptr;
}

}  // namespace velmora
