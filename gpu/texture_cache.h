#pragma once

// The texture cache's plain parts: the lookup key of a draw's texture and
// the lookup record of a display list, the decodes waiting for the pool, the
// seams of the texture pack (replacements) and the texture dumper, and the
// rules the cache follows (its limit, the eviction choice, the pack's lookup
// height, the white-texture trace line).

#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/guest_memory.h"
#include "ge/draw_call.h"
#include "ge/texture_decode.h"

namespace velmora {
struct Replacement;
}

namespace velmora::gpu {

struct TextureEntry;

// Seven values compared in this order: address, buffer width,
// width << 16 | height, format, CLUT address, CLUT format, swizzled.
struct TextureLookupKey {
  std::uint32_t address = 0;
  std::uint32_t buffer_width = 0;
  std::uint32_t size = 0;
  std::uint32_t format = 0;
  std::uint32_t clut_address = 0;
  std::uint32_t clut_format = 0;
  std::uint8_t swizzled = 0;
  bool operator==(const TextureLookupKey&) const = default;
};

struct TextureLookupKeyLess {
  bool operator()(const TextureLookupKey& a, const TextureLookupKey& b) const;
};

TextureLookupKey make_texture_lookup_key(const TextureState& texture);

// One lookup key of the current display list: its content key, and the
// entry it resolved to at a cache generation (null until resolved).
struct TextureLookup {
  std::uint64_t content_key = 0;
  TextureEntry* entry = nullptr;
  std::uint64_t generation = 0;
};

// A texture whose image exists and whose pixels the pool is decoding.
struct PendingDecode {
  std::shared_ptr<DecodeJob> job;
  VkImage image = VK_NULL_HANDLE;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The open texture pack as the cache asks it: the replacement for a texture
// at a lookup height (0: the texture's own height); empty when the pack has
// none. An empty function means no pack is open.
using ReplacementFinder =
    std::function<std::shared_ptr<Replacement>(tandril::GuestMemory&, const TextureState&, std::uint16_t)>;

// The texture dumper as the renderer holds it: dump takes every newly decoded
// texture with its lookup height; stop ends the dumper's work. Empty while no
// dumper runs.
struct TextureDumperSlot {
  std::function<void(tandril::GuestMemory&, const TextureState&, std::uint16_t, const std::vector<std::uint32_t>&)>
      dump;
  std::function<void()> stop;
  bool active() const { return static_cast<bool>(dump); }
};

// Puts a new dumper into the slot; the one it held before is stopped first.
void replace_texture_dumper(TextureDumperSlot& slot, TextureDumperSlot new_dumper);

// For a through-mode draw the largest v of its vertices, clamped to 0..512
// and cut to an integer (0 without vertices); 512 for any other draw.
std::uint16_t used_texture_height(const DrawCall& draw);

// The lookup height a new texture gets: 0 unless it is 512 high; then the
// used height, for through-mode draws 0 when that is 0 and else at least 272.
std::uint16_t initial_hash_height(const DrawCall& draw);

// The lookup height a cache hit asks the pack for, or 0 when it asks nothing:
// only for 512-high textures whose height is below 512 (Algorithms of the
// cache's touch).
std::uint16_t raised_hash_height(const DrawCall& draw, std::uint16_t current);

// FARROW_TEXTURE_CACHE_LIMIT read once: missing, unparsable, 0 or above
// 1,024 give 1,024.
std::uint32_t texture_cache_limit();

// Batched (asynchronous) uploads: unless FARROW_SYNC_UPLOADS is set or the
// "uploads" alternate is active.
bool async_uploads_enabled();

// The entry to evict: the smallest last use, ties to the smaller content key.
// The cache must not be empty.
std::uint64_t eviction_candidate(const std::map<std::uint64_t, TextureEntry>& cache);

// The line of FARROW_TRACE_WHITE_TEXTURES for a texture, without the line end.
std::string white_texture_line(const TextureState& texture, bool in_memory);

}  // namespace velmora::gpu
