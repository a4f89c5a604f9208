/*
 * Turns guest textures into 32-bit pixels and computes keys from their content. The deferred road
 * copies texture bytes and colour table into a job, which decode_texture converts without guest
 * memory; the synchronous road, check_texture_decode, reads guest memory itself and also handles
 * the 4x4 block formats 8 to 10. For formats 0 to 7 both undo swizzling first and share one row
 * converter, differing in how they fetch colour-table entries. A slower reference converter can
 * replace the synchronous conversion or run beside it, with mismatches counted in process-wide
 * atomics. Both roads prefill the output with opaque black, which stays wherever the source bytes
 * run out.
 */
#include "ge/texture_decode.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>

#include "base/env.h"
#include "base/switches.h"
#include "ge/perf_stats.h"

namespace velmora::gpu {

namespace {

// Alpha sits in the top byte and red in the lowest, the layout of every pixel written here.
constexpr std::uint32_t kOpaqueBlack = 0xFF000000u;
constexpr unsigned kMaxTextureSide = 1024;
// The 64-bit FNV-1a constants. mix takes up to eight bytes per step instead of one, so the keys
// differ from standard FNV-1a hashes of the same data.
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;

bool is_index_format(unsigned format) { return format >= 4 && format <= 7; }

bool switch_no_buffer_reuse() {
  static CachedFlag value("NO_BUFFER_REUSE");
  return value.get();
}
bool switch_no_fast_decode() {
  static CachedFlag value("NO_FAST_TEXTURE_DECODE");
  return value.get();
}
bool switch_check_decode() {
  static CachedFlag value("CHECK_TEXTURE_DECODE");
  return value.get();
}
bool switch_sampled_keys() {
  static CachedFlag value("SAMPLED_TEXTURE_KEYS");
  return value.get();
}

// Atomic because the totals are process-wide; the value returned by ++ is the calling comparison's
// own number.
std::atomic<std::uint64_t> g_check_comparisons{0};
std::atomic<std::uint64_t> g_check_differences{0};

// Per-thread reusable buffers: texture bytes of the synchronous road and the
// work copy of the unswizzle.
std::vector<std::uint8_t>& thread_texture_buffer() {
  // The vector keeps its capacity between calls, so later textures of similar size need no
  // allocation. Its contents last only until the next use on the same thread.
  thread_local std::vector<std::uint8_t> buffer;
  return buffer;
}
std::vector<std::uint8_t>& thread_unswizzle_buffer() {
  thread_local std::vector<std::uint8_t> buffer;
  return buffer;
}

// Shifts and masks the raw texel, then ORs in the start offset, so overlapping bits merge instead
// of adding: value 0x1F with shift 0, mask 0xFF and start 1 gives 0x1F | 0x10 = 31, not 47. The
// shift is cut to 0..31 because a larger one is undefined on 32 bits. The cap of 511 keeps the
// index inside the 512 slots of ClutCache and of a job's table copy.
std::uint32_t clut_index(std::uint32_t value, const TextureState& t) {
  const std::uint32_t index = ((value >> (t.clut_shift & 31)) & t.clut_mask) | (t.clut_start * 16);
  return std::min<std::uint32_t>(index, 511);
}

std::uint32_t expand_clut_entry(std::uint32_t raw, std::uint32_t clut_format) {
  return clut_format == 3 ? raw : expand_texture_colour16(raw, clut_format);
}

// Remembers each colour-table index's colour for one conversion. Fetch gives
// the raw entry of an index.
template <typename Fetch>
class ClutCache {
 public:
  // Keeps references only, so the texture state and the fetcher must outlive the cache. A new
  // cache is made for each conversion, which is why a colour table changed between two conversions
  // is picked up.
  ClutCache(const TextureState& t, Fetch& fetch) : t_(t), fetch_(fetch) {}
  // Stores what fetch_ returns without expanding it, so the fetcher must deliver the finished
  // colour. Texels that map to the same index after shift and mask share one slot.
  std::uint32_t colour(std::uint32_t value) {
    const std::uint32_t index = clut_index(value, t_);
    const std::uint64_t bit = 1ull << (index & 63);
    // One bit per index, 64 to a word: index 70 is bit 6 of word 1.
    std::uint64_t& word = known_[index >> 6];
    if (!(word & bit)) {
      colours_[index] = fetch_(index);
      word |= bit;
    }
    return colours_[index];
  }

 private:
  const TextureState& t_;
  Fetch& fetch_;
  std::uint64_t known_[8] = {};
  // Left uninitialised; a slot may be read only once its bit in known_ is set.
  std::uint32_t colours_[512];
};

inline std::uint32_t read_le16(const std::uint8_t* p) { return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8); }
inline std::uint32_t read_le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
inline std::uint64_t read_le64(const std::uint8_t* p) {
  return std::uint64_t(read_le32(p)) | (std::uint64_t(read_le32(p + 4)) << 32);
}

// The row converter shared by both fast paths. fetch(index) returns the colour
// of a colour-table entry (already expanded).
template <typename Fetch>
void convert_rows(const std::uint8_t* bytes, std::size_t size, const TextureState& t, std::uint32_t row_bytes,
                  std::uint32_t* pixels, Fetch& fetch) {
  // The output must already hold width * height prefilled pixels, since rows and texels beyond the
  // source are skipped, not written. Block formats, 8 and up, leave it untouched.
  const unsigned format = t.format;
  if (format >= 8) return;
  const unsigned width = t.width;
  ClutCache<Fetch> cache(t, fetch);
  for (unsigned y = 0; y < t.height; ++y) {
    const std::size_t start = std::size_t(y) * row_bytes;
    // Without this test the subtraction below would wrap around to a huge remaining size for rows
    // that start past the end.
    if (start >= size) continue;
    const std::size_t remaining = size - start;
    const std::uint8_t* src = bytes + start;
    std::uint32_t* out = pixels + std::size_t(y) * width;
    switch (format) {
      case 0: {
        // Only whole texels are converted: with 7 bytes remaining, a 16-bit format yields at most
        // 3. The limit is the end of the buffer, not of the row, so a row narrower than the
        // texture width reads on into the next one.
        const std::size_t n = std::min<std::size_t>(width, remaining / 2);
        for (std::size_t x = 0; x < n; ++x) out[x] = expand_5650(read_le16(src + 2 * x));
        break;
      }
      case 1: {
        const std::size_t n = std::min<std::size_t>(width, remaining / 2);
        for (std::size_t x = 0; x < n; ++x) out[x] = expand_5551(read_le16(src + 2 * x));
        break;
      }
      case 2: {
        const std::size_t n = std::min<std::size_t>(width, remaining / 2);
        for (std::size_t x = 0; x < n; ++x) out[x] = expand_4444(read_le16(src + 2 * x));
        break;
      }
      case 3: {
        const std::size_t n = std::min<std::size_t>(width, remaining / 4);
        // Guest pixels are little-endian and already in the output layout, so a plain copy is
        // enough on a little-endian host; other hosts overwrite it with the loop below.
        std::memcpy(out, src, n * 4);
        if constexpr (std::endian::native != std::endian::little) {
          for (std::size_t x = 0; x < n; ++x) out[x] = read_le32(src + 4 * x);
        }
        break;
      }
      case 4: {
        const std::size_t n = std::min<std::size_t>(width, remaining * 2);
        for (std::size_t x = 0; x < n; ++x) {
          // The low nibble is the left texel: byte 0x21 gives 1, then 2.
          const std::uint32_t v = (src[x >> 1] >> ((x & 1) * 4)) & 0xF;
          out[x] = cache.colour(v);
        }
        break;
      }
      case 5: {
        const std::size_t n = std::min<std::size_t>(width, remaining);
        for (std::size_t x = 0; x < n; ++x) out[x] = cache.colour(src[x]);
        break;
      }
      case 6: {
        const std::size_t n = std::min<std::size_t>(width, remaining / 2);
        for (std::size_t x = 0; x < n; ++x) out[x] = cache.colour(read_le16(src + 2 * x));
        break;
      }
      case 7: {
        const std::size_t n = std::min<std::size_t>(width, remaining / 4);
        // The full 32-bit value goes in; clut_index reduces it to a table index.
        for (std::size_t x = 0; x < n; ++x) out[x] = cache.colour(read_le32(src + 4 * x));
        break;
      }
      default:
        return;
    }
  }
}

// The colour of a colour-table entry read from guest memory (throws when outside it).
struct GuestClutFetch {
  const tandril::GuestMemory& memory;
  const TextureState& t;
  // Reads the table live at conversion time, 4 bytes per entry for colour-table format 3 and 2
  // bytes otherwise. Through ClutCache each index is read at most once per conversion.
  std::uint32_t operator()(std::uint32_t index) const {
    if (t.clut_format == 3) return memory.read32(t.clut_address + 4 * index);
    return expand_texture_colour16(memory.read16(t.clut_address + 2 * index), t.clut_format);
  }
};

// The colour of a colour-table entry from a job's copy; past its end opaque black.
struct CopiedClutFetch {
  const std::vector<std::uint8_t>& clut;
  std::uint32_t clut_format;
  std::uint32_t operator()(std::uint32_t index) const {
    if (clut_format == 3) {
      const std::size_t at = std::size_t(index) * 4;
      // The whole entry must fit: in a 1024-byte copy of 16-bit entries, index 511 ends exactly at
      // byte 1024.
      return at + 4 <= clut.size() ? read_le32(clut.data() + at) : kOpaqueBlack;
    }
    const std::size_t at = std::size_t(index) * 2;
    return at + 2 <= clut.size() ? expand_texture_colour16(read_le16(clut.data() + at), clut_format) : kOpaqueBlack;
  }
};

// One pixel of the reference converter from its raw value.
std::uint32_t reference_pixel(const tandril::GuestMemory& memory, const TextureState& t, std::uint32_t raw) {
  switch (t.format) {
    case 0:
    case 1:
    case 2:
      return expand_texture_colour16(raw, t.format);
    case 3:
      return raw;
    default: {
      const std::uint32_t index = clut_index(raw, t);
      if (t.clut_format == 3) return memory.read32(t.clut_address + 4 * index);
      return expand_clut_entry(memory.read16(t.clut_address + 2 * index), t.clut_format);
    }
  }
}

// Bounds the output at 1024 * 1024 pixels, 4 MiB, before anything is allocated.
bool texture_size_ok(const TextureState& t) {
  return t.width != 0 && t.height != 0 && t.width <= kMaxTextureSide && t.height <= kMaxTextureSide;
}

inline void mix(std::uint64_t& key, std::uint64_t x) { key = (key ^ x) * kFnvPrime; }

}  // namespace

// Measured in bits because format 4 packs two texels in a byte. Callers take 0 as "not a linear
// format": it covers the block formats 8 to 10 as well as unknown ones.
unsigned texture_bits_per_pixel(unsigned format) {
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
      return 4;
    case 5:
      return 8;
    default:
      return 0;
  }
}

// A buffer width of 0 falls back to the texture width. The division comes last so that 4-bit rows
// work out: 16 texels * 4 / 8 = 8 bytes.
std::uint32_t texture_row_bytes(const TextureState& texture) {
  const std::uint32_t pixels_per_row = texture.buffer_width != 0 ? texture.buffer_width : texture.width;
  return pixels_per_row * texture_bits_per_pixel(texture.format) / 8;
}

// Evaluated again on each call, so the answer may change between textures; it decides only where
// the work buffers live, not the decoded result.
bool buffer_reuse_enabled() { return !switch_no_buffer_reuse() && !perf_alternate(kAltReuse); }

// Swizzled data stores blocks of 16 bytes by 8 rows one after another; this puts them back into
// linear rows in place. Sizes that don't divide into whole blocks return with the bytes unchanged.
void unswizzle_texture(std::vector<std::uint8_t>& bytes, unsigned row_bytes, unsigned rows) {
  if (row_bytes == 0 || row_bytes % 16 != 0 || rows % 8 != 0) return;
  std::vector<std::uint8_t> local;
  // This buffer must be a different one from thread_texture_buffer, which the synchronous road may
  // pass in as bytes: source and destination cannot be the same vector here.
  std::vector<std::uint8_t>& work = buffer_reuse_enabled() ? thread_unswizzle_buffer() : local;
  work.assign(bytes.begin(), bytes.end());
  const std::size_t work_size = work.size();
  const std::size_t out_size = bytes.size();
  const unsigned block_columns = row_bytes / 16;
  const unsigned block_rows = rows / 8;
  std::size_t in = 0;
  for (unsigned br = 0; br < block_rows; ++br) {
    for (unsigned bc = 0; bc < block_columns; ++bc) {
      // Top left byte of the block in the linear image: with 32-byte rows, column 1 of block row 1
      // starts at 16 + 32 * 8 = 272.
      std::size_t out = std::size_t(bc) * 16 + std::size_t(row_bytes) * br * 8;
      // The input runs straight on while the output drops one row per step, so eight steps fill
      // one block.
      for (unsigned r = 0; r < 8; ++r, in += 16, out += row_bytes) {
        if (in + 16 > work_size || out + 16 > out_size) return;
        std::memcpy(bytes.data() + out, work.data() + in, 16);
      }
    }
  }
}

// Writes 16 pixels, row by row. Bytes 0 to 3 hold the 2-bit colour indices, one byte per row, and
// bytes 4 to 7 the two 5:6:5 end colours; formats 9 and 10 keep their alpha in bytes 8 to 15. The
// caller must supply 8 readable bytes for format 8 and 16 for the others.
void decode_compressed_block(const std::uint8_t* block, unsigned format, std::uint32_t* out) {
  const std::uint32_t c0 = read_le16(block + 4);
  const std::uint32_t c1 = read_le16(block + 6);
  auto channels = [](std::uint32_t c, std::uint32_t* ch) {
    // No mask is needed, as c comes from a 16-bit read. Scaling maps the full value to 255: 31 *
    // 255 / 31.
    ch[0] = (c >> 11) * 255 / 31;
    ch[1] = ((c >> 5) & 0x3F) * 255 / 63;
    ch[2] = (c & 0x1F) * 255 / 31;
  };
  std::uint32_t a[3], b[3];
  channels(c0, a);
  channels(c1, b);
  std::uint32_t colours[4];
  std::uint32_t alphas[4] = {255, 255, 255, 255};
  auto pack = [](std::uint32_t r, std::uint32_t g, std::uint32_t bl) { return r | (g << 8) | (bl << 16); };
  colours[0] = pack(a[0], a[1], a[2]);
  colours[1] = pack(b[0], b[1], b[2]);
  // The order of the end colours selects the mode, but in format 8 only: when c0 is not greater,
  // index 2 is the average and index 3 transparent black. Otherwise both are blends by thirds; red
  // 255 and 0 give 170 and 85.
  if (format == 8 && c0 <= c1) {
    colours[2] = pack((a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2);
    colours[3] = 0;
    alphas[3] = 0;
  } else {
    colours[2] = pack((2 * a[0] + b[0]) / 3, (2 * a[1] + b[1]) / 3, (2 * a[2] + b[2]) / 3);
    colours[3] = pack((a[0] + 2 * b[0]) / 3, (a[1] + 2 * b[1]) / 3, (a[2] + 2 * b[2]) / 3);
  }
  std::uint32_t alpha_table[8] = {};
  std::uint64_t alpha_codes = 0;
  if (format == 10) {
    const std::uint32_t a0 = block[14];
    const std::uint32_t a1 = block[15];
    alpha_table[0] = a0;
    alpha_table[1] = a1;
    // A greater first value selects six blends: 255 and 0 give (6 * 255 + 0) / 7 = 218 for code 2.
    // Otherwise there are four blends, and codes 6 and 7 mean fully transparent and fully opaque.
    if (a0 > a1) {
      for (std::uint32_t k = 2; k < 8; ++k) alpha_table[k] = ((8 - k) * a0 + (k - 1) * a1) / 7;
    } else {
      for (std::uint32_t k = 2; k < 6; ++k) alpha_table[k] = ((6 - k) * a0 + (k - 1) * a1) / 5;
      alpha_table[6] = 0;
      alpha_table[7] = 255;
    }
    // Six bytes form one 48-bit little-endian number with a 3-bit code per pixel; the last pixel,
    // i = 3 and j = 3, sits at bit 45.
    for (unsigned i = 0; i < 6; ++i) alpha_codes |= std::uint64_t(block[8 + i]) << (8 * i);
  }
  for (unsigned i = 0; i < 4; ++i) {
    const std::uint32_t row = block[i];
    for (unsigned j = 0; j < 4; ++j) {
      const std::uint32_t index = (row >> (2 * j)) & 3;
      std::uint32_t alpha;
      if (format == 8) {
        alpha = alphas[index];
      } else if (format == 9) {
        const std::uint32_t byte = block[8 + (4 * i + j) / 2];
        // Multiplying by 17 spreads 0..15 evenly over 0..255, since 15 * 17 = 255.
        alpha = ((j & 1) ? (byte >> 4) : (byte & 0xF)) * 17;
      } else {
        alpha = alpha_table[(alpha_codes >> (12 * i + 3 * j)) & 7];
      }
      out[4 * i + j] = colours[index] | (alpha << 24);
    }
  }
}

// Copies all that decode_texture needs, so later guest writes do not reach the job. Returns false
// for block formats and for memory without a direct host pointer, cases check_texture_decode can
// still handle. On false the job must not be decoded: it may still hold an earlier texture, with
// its colour table cleared.
bool prepare_decode_job(tandril::GuestMemory& memory, const TextureState& texture, DecodeJob& job) {
  if (!texture_size_ok(texture)) return false;
  const unsigned bpp = texture_bits_per_pixel(texture.format);
  if (bpp == 0) return false;
  const std::uint32_t row_bytes = texture_row_bytes(texture);
  const std::uint64_t size = std::uint64_t(row_bytes) * texture.height;
  if (size == 0 || !memory.valid(texture.address, size)) return false;
  const std::uint8_t* source = memory.host_pointer_const(texture.address, size);
  if (source == nullptr) return false;
  job.clut.clear();
  if (is_index_format(texture.format)) {
    // 512 entries of 4 or 2 bytes, matching the index limit of 511, because the indices in use
    // aren't known before decoding.
    const std::size_t clut_size = texture.clut_format == 3 ? 2048 : 1024;
    const std::uint8_t* clut = memory.host_pointer_const(texture.clut_address, clut_size);
    if (clut == nullptr) return false;
    job.clut.assign(clut, clut + clut_size);
  }
  job.texture = texture;
  job.row_bytes = row_bytes;
  job.bytes.assign(source, source + size);
  return true;
}

// Unswizzles the job's own bytes, so a swizzled job can be decoded only once per preparation; a
// second call would shuffle the rows again.
bool decode_texture(DecodeJob& job, std::vector<std::uint32_t>& pixels) {
  const TextureState& t = job.texture;
  pixels.assign(std::size_t(t.width) * t.height, kOpaqueBlack);
  if (t.swizzled) unswizzle_texture(job.bytes, job.row_bytes, t.height);
  CopiedClutFetch fetch{job.clut, t.clut_format};
  convert_rows(job.bytes.data(), job.bytes.size(), t, job.row_bytes, pixels.data(), fetch);
  return true;
}

// Builds each texel byte by byte from bounds-checked positions. It does not size or clear pixels:
// the caller must pass width * height prefilled entries. A format without a linear size returns
// true with the pixels as they were.
bool reference_texture_decode(tandril::GuestMemory& memory, const TextureState& t, std::vector<std::uint32_t>& pixels) {
  const unsigned bpp = texture_bits_per_pixel(t.format);
  if (bpp == 0) return true;
  const std::uint32_t row_bytes = texture_row_bytes(t);
  const std::size_t size = std::size_t(row_bytes) * t.height;
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = memory.read8(t.address + std::uint32_t(i));
  if (t.swizzled) unswizzle_texture(bytes, row_bytes, t.height);
  for (unsigned i = 0; i < t.height; ++i) {
    for (unsigned j = 0; j < t.width; ++j) {
      std::uint32_t raw = 0;
      if (bpp == 4) {
        const std::size_t at = std::size_t(i) * row_bytes + j / 2;
        if (at >= size) continue;
        raw = (j & 1) ? (bytes[at] >> 4) : (bytes[at] & 0xF);
      } else {
        const std::size_t width_bytes = bpp / 8;
        const std::size_t at = std::size_t(i) * row_bytes + std::size_t(j) * width_bytes;
        if (at + width_bytes > size) continue;
        for (std::size_t k = 0; k < width_bytes; ++k) raw |= std::uint32_t(bytes[at + k]) << (8 * k);
      }
      pixels[std::size_t(i) * t.width + j] = reference_pixel(memory, t, raw);
    }
  }
  return true;
}

// False means the size, format or address is unusable; pixels may by then be resized, blackened
// or, for block formats, partly filled.
bool check_texture_decode(tandril::GuestMemory& memory, const TextureState& t, std::vector<std::uint32_t>& pixels) {
  if (!texture_size_ok(t)) return false;
  pixels.assign(std::size_t(t.width) * t.height, kOpaqueBlack);

  if (t.format >= 8 && t.format <= 10) {
    const unsigned block_bytes = t.format == 8 ? 8 : 16;
    // Rounds up to whole blocks: width 10 takes 3, and the last block's two surplus columns are
    // dropped by the x test below.
    const unsigned blocks_across = (t.width + 3u) / 4u;
    const unsigned blocks_down = (t.height + 3u) / 4u;
    std::uint32_t address = t.address;
    std::uint8_t block[16];
    std::uint32_t decoded[16];
    for (unsigned by = 0; by < blocks_down; ++by) {
      // The address advances across row ends too, as the blocks lie one after another in memory.
      for (unsigned bx = 0; bx < blocks_across; ++bx, address += block_bytes) {
        if (!memory.valid(address, block_bytes)) return false;
        const std::uint8_t* host = memory.host_pointer_const(address, block_bytes);
        if (host != nullptr) {
          std::memcpy(block, host, block_bytes);
        } else {
          for (unsigned k = 0; k < block_bytes; ++k) block[k] = memory.read8(address + k);
        }
        decode_compressed_block(block, t.format, decoded);
        for (unsigned i = 0; i < 4; ++i) {
          const unsigned y = by * 4 + i;
          if (y >= t.height) break;
          for (unsigned j = 0; j < 4; ++j) {
            const unsigned x = bx * 4 + j;
            if (x >= t.width) break;
            pixels[std::size_t(y) * t.width + x] = decoded[4 * i + j];
          }
        }
      }
    }
    return true;
  }

  if (texture_bits_per_pixel(t.format) == 0) return false;
  const std::uint32_t row_bytes = texture_row_bytes(t);
  const std::uint64_t size = std::uint64_t(row_bytes) * t.height;
  if (size == 0 || !memory.valid(t.address, size)) return false;

  std::vector<std::uint8_t> local;
  std::vector<std::uint8_t>& bytes = buffer_reuse_enabled() ? thread_texture_buffer() : local;
  bytes.assign(size, 0);

  // The reference converter reads guest memory and unswizzles on its own, and the comparison
  // further down is not reached.
  if (switch_no_fast_decode()) return reference_texture_decode(memory, t, pixels);

  const std::uint8_t* host = memory.host_pointer_const(t.address, size);
  if (host != nullptr) {
    std::memcpy(bytes.data(), host, size);
  } else {
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = memory.read8(t.address + std::uint32_t(i));
  }
  if (t.swizzled) unswizzle_texture(bytes, row_bytes, t.height);
  GuestClutFetch fetch{memory, t};
  convert_rows(bytes.data(), bytes.size(), t, row_bytes, pixels.data(), fetch);

  if (switch_check_decode()) {
    // Prefilled like pixels, so texels that neither converter writes compare equal.
    std::vector<std::uint32_t> reference(std::size_t(t.width) * t.height, kOpaqueBlack);
    reference_texture_decode(memory, t, reference);
    const std::uint64_t comparisons = ++g_check_comparisons;
    const bool differed = reference != pixels;
    const std::uint64_t differences = differed ? ++g_check_differences : g_check_differences.load();
    // Each mismatch is reported at once, matching textures only through every 25th comparison.
    if (comparisons % 25 == 0 || differed) {
      std::printf("[texture-check] %llu textures compared, %llu differed\n", (unsigned long long)comparisons,
                  (unsigned long long)differences);
      std::fflush(stdout);
    }
  }
  return true;
}

TextureCheckCounts texture_check_counts() { return {g_check_comparisons.load(), g_check_differences.load()}; }

// Mixes the texture's layout first, then its data, so equal bytes read with another size or format
// give another key. Data up to 65536 bytes is hashed completely; larger textures are sampled with
// four bytes out of every 256.
std::uint64_t texture_content_key(tandril::GuestMemory& memory, const TextureState& t) {
  std::uint64_t key = kFnvBasis;
  mix(key, t.address);
  // Packs both sides into one value without overlap: 512 by 256 becomes 0x02000100.
  mix(key, (std::uint32_t(t.width) << 16) | t.height);
  mix(key, t.format);
  mix(key, t.buffer_width);
  mix(key, t.swizzled ? 1 : 0);
  const bool indexed = is_index_format(t.format);
  if (indexed) {
    mix(key, t.clut_address);
    mix(key, t.clut_format);
  }
  const std::uint32_t texels = std::uint32_t(t.width) * t.height;
  std::uint32_t n;
  if (t.format <= 7) {
    n = texels * texture_bits_per_pixel(t.format) / 8;
  } else if (t.format == 8) {
    n = texels / 2;
  } else {
    n = texels;
  }
  // Three extra bytes because a sampled read takes four: at the last possible offset, n - 1, it
  // ends at n + 3.
  const std::uint8_t* data = memory.host_pointer_const(t.address, std::uint64_t(n) + 3);
  if (data != nullptr) {
    if (n > 65536 || switch_sampled_keys()) {
      for (std::uint32_t offset = 0; offset < n; offset += 256) mix(key, read_le32(data + offset));
    } else {
      // Four lanes each take every fourth 8-byte word, so their multiplications do not wait for
      // one another. The different starting values make equal words in different lanes give
      // different results.
      std::uint64_t lanes[4] = {key, key ^ 0x9e3779b97f4a7c15ull, key ^ 0xc2b2ae3d27d4eb4full,
                                key ^ 0x165667b19e3779f9ull};
      // Only whole 32-byte steps go through the lanes: with n = 100 that is 96 bytes, and the last
      // 4 are mixed singly.
      const std::uint32_t whole = n / 32 * 32;
      for (std::uint32_t offset = 0; offset < whole; offset += 32) {
        for (unsigned l = 0; l < 4; ++l) mix(lanes[l], read_le64(data + offset + 8 * l));
      }
      for (unsigned l = 0; l < 4; ++l) mix(key, lanes[l]);
      for (std::uint32_t offset = whole; offset < n; ++offset) mix(key, data[offset]);
    }
  } else {
    for (std::uint64_t offset = 0; offset < n; offset += 256) {
      const std::uint32_t at = t.address + std::uint32_t(offset);
      // Stops at the first unreadable address, leaving a key built from the samples before it.
      if (!memory.valid(at, 4)) break;
      mix(key, memory.read32(at));
    }
  }
  if (indexed && t.clut_address != 0 && memory.valid(t.clut_address, 4)) mix(key, memory.read32(t.clut_address));
  return key;
}

void reset_texture_check() {
  g_check_comparisons.store(0);
  g_check_differences.store(0);
}
}  // namespace velmora::gpu
