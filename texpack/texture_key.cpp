/*
 * Derives a texture's pack key by hashing its texels in place in guest memory and packing address,
 * size and palette into the upper part. texture_key settles the pitch and hashed area first, then
 * any reduction, hashes the texels row by row or as one block, and mixes in the palette last. It
 * keeps no state between calls. The key is written on success alone, though the hashed size may
 * already be set when it returns false.
 */
#include "texpack/texture_key.h"

#include <algorithm>
#include <bit>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace velmora {

namespace {

std::uint32_t data_hash(const void* data, std::size_t length, std::uint8_t kind) {
  if (kind == 0) return XXH32(data, length, kTextureDataSeed);
  return static_cast<std::uint32_t>(XXH64(data, length, kTextureDataSeed));
}

// Where an empty range is hashed from.
constexpr std::uint8_t kNothing = 0;

// length × fraction, truncated; a whole fraction leaves the length exact.
std::uint64_t scaled(std::uint64_t length, float fraction) {
  if (fraction >= 1.0f) return length;
  return static_cast<std::uint64_t>(static_cast<float>(length) * fraction);
}

}  // namespace

std::uint32_t bits_per_texel(std::uint8_t format) {
  switch (format) {
    case 0:
    case 1:
    case 2:
    case 6:
      return 16;
    case 3:
    case 7:
      return 32;
    case 4:
    case 8:
      return 4;
    case 5:
    case 9:
    case 10:
      return 8;
    default:
      return 0;
  }
}

bool texture_key(const tandril::GuestMemory& memory, const gpu::TextureState& texture, std::uint16_t hash_rows,
                 const TextureKeyOptions& options, TextureKey& key, std::uint32_t& hashed_width,
                 std::uint32_t& hashed_height) {
  const std::uint32_t bpp = bits_per_texel(texture.format);
  if (bpp == 0 || texture.width == 0 || texture.height == 0) return false;
  const std::uint32_t addr = texture.address & 0x0FFFFFF0u;
  // Rounds the pitch down to whole 16-byte units: at 16 bits a texel the unit is 8 texels, so 100
  // becomes 96. A pitch that comes out as 0 is taken as one unit.
  std::uint32_t pitch = texture.buffer_width & ~(128 / bpp - 1) & 0x7FF;
  if (pitch == 0) pitch = 128 / bpp;

  std::uint32_t w = texture.width;
  std::uint32_t h = texture.height;
  bool ranged = false;
  if (!options.hash_ranges.empty()) {
    const auto it = options.hash_ranges.find(hash_range_key(addr, texture.width, texture.height));
    if (it != options.hash_ranges.end()) {
      w = it->second.first;
      h = it->second.second;
      ranged = true;
    }
  }
  hashed_width = w;
  hashed_height = h;
  std::uint32_t rows = h;
  // A configured range wins over hash_rows. With hash_rows 272, only 272 rows are hashed and
  // looked up in the reduce table, while hashed_height stays 512.
  if (!ranged && texture.height == 512 && hash_rows >= 1 && hash_rows <= 511) rows = hash_rows;

  float fraction = 1.0f;
  if (options.reduce_hash) {
    fraction = options.reduce_hash_default;
    const auto it = options.reduce_hash_ranges.find(reduce_range_key(w, rows));
    if (it != options.reduce_hash_ranges.end()) fraction = it->second;
    fraction = std::clamp(fraction, 0.0f, 1.0f);
  }

  std::uint32_t hash = 0;
  if (pitch > w) {
    // Rows lie further apart than the hashed width: hash them one by one.
    const std::uint64_t row_bytes = scaled(std::uint64_t{bpp} * w / 8, fraction);
    const std::uint64_t pitch_bytes = std::uint64_t{pitch} * bpp / 8;
    // Ends at the last hashed byte, not after a whole last pitch: 4 rows of 128 bytes lying 256
    // apart need 3 * 256 + 128 = 896.
    const std::uint64_t span = std::uint64_t{rows - 1} * pitch_bytes + row_bytes;
    const std::uint8_t* data = span == 0 ? &kNothing : memory.host_pointer_const(addr, span);
    if (data == nullptr) return false;
    for (std::uint32_t row = 0; row < rows; ++row) {
      // Multiplying before each XOR makes the order of the rows count.
      hash = hash * 11u ^ data_hash(data + row * pitch_bytes, row_bytes, options.hash_kind);
    }
  } else {
    std::uint64_t length = scaled((std::uint64_t{rows - 1} * pitch + w) * bpp / 8, fraction);
    // Skipped blocks are 8 bytes each and come off after the reduction: 2 blocks of an unreduced
    // 128x64 texture leave 4096 - 16 = 4080 bytes.
    if (texture.format == 8 && texture.width == 128) {
      std::uint64_t skip = 0;
      if (texture.height == 64) skip = std::uint64_t{options.skip_last_dxt1_blocks_128x64} * 8;
      if (texture.height == 128) skip = std::uint64_t{options.skip_last_dxt1_blocks_128x128} * 8;
      length = skip >= length ? 0 : length - skip;
    }
    const std::uint8_t* data = length == 0 ? &kNothing : memory.host_pointer_const(addr, length);
    if (data == nullptr) return false;
    hash = data_hash(data, length, options.hash_kind);
  }

  std::uint64_t upper = options.ignore_address ? 0 : std::uint64_t{addr} << 32;
  // For powers of two the trailing zero count is the logarithm, so 256x128 gives 0x708. The
  // texture's own size counts here, even under a hash range.
  upper |= std::uint64_t{static_cast<std::uint32_t>(std::countr_zero(texture.height))} << 8;
  upper |= static_cast<std::uint32_t>(std::countr_zero(texture.width));

  if (texture.format >= 4 && texture.format <= 7) {
    std::uint32_t n =
        ((texture.clut_command >> 16) & 0x1F) * (texture.clut_format == 3 ? 64 : 32) + texture.clut_load_bytes;
    n = std::min(n, texture.clut_load_max);
    const std::uint8_t* palette = nullptr;
    if (n > 0) palette = memory.host_pointer_const(texture.clut_address & 0x0FFFFFF0u, n);
    // An unreadable palette does not fail the key as unreadable texels do; it counts as zero
    // bytes.
    const std::uint32_t palette_hash =
        palette != nullptr ? XXH32(palette, n, kTexturePaletteSeed) : XXH32(&kNothing, 0, kTexturePaletteSeed);
    upper ^= std::uint64_t{palette_hash ^ texture.clut_command};
  }
  key = TextureKey{upper, hash};
  return true;
}

}  // namespace velmora
