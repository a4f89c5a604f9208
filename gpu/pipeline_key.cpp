/*
 * Translates GE state codes into Vulkan enums, orders pipeline keys, and converts lists of them to
 * and from the bytes of the keys file. Writer and reader share one layout: a 16-byte header, then
 * twelve words a key, built and taken apart with the same little-endian word helpers. The reader
 * checks the header and the exact size before it makes any key. The rest judges whether stored
 * driver cache data suits the current device and words the console lines. Nothing here touches
 * files or keeps state, so the callers do the reading, writing and printing.
 */
#include "gpu/pipeline_key.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace velmora::gpu {

namespace {

// The twelve fields as words, in declared order.
std::array<std::uint32_t, kPipelineKeyWords> key_words(const PipelineKey& k) {
  // This order is the file format. read_pipeline_keys_file picks fields by the same positions, so
  // a change here needs the same change there and a new kPipelineKeysVersion.
  return {k.blend,      k.src_factor,      k.dst_factor, k.blend_op,   k.depth_test,  k.depth_write,
          k.depth_func, k.cull,            k.front_clockwise, k.color_mask, k.alpha_test, k.raw_vertices};
}

// Appends the low byte first whatever the host's byte order, so 0x0102 is stored as 02 01 00 00.
void put_word(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Does no bounds check: the caller must make sure that at + 3 lies inside the span.
std::uint32_t get_word(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::string one_decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace

// A strict order, as an ordered map needs. It has to look at the same fields as
// pipeline_keys_equal: with one left out, two keys differing just there would count as the same
// key and share a pipeline.
bool pipeline_key_less(const PipelineKey& a, const PipelineKey& b) {
  if (a.blend != b.blend) return a.blend < b.blend;
  if (a.src_factor != b.src_factor) return a.src_factor < b.src_factor;
  if (a.dst_factor != b.dst_factor) return a.dst_factor < b.dst_factor;
  if (a.blend_op != b.blend_op) return a.blend_op < b.blend_op;
  if (a.depth_test != b.depth_test) return a.depth_test < b.depth_test;
  if (a.depth_write != b.depth_write) return a.depth_write < b.depth_write;
  if (a.depth_func != b.depth_func) return a.depth_func < b.depth_func;
  if (a.cull != b.cull) return a.cull < b.cull;
  if (a.front_clockwise != b.front_clockwise) return a.front_clockwise < b.front_clockwise;
  if (a.color_mask != b.color_mask) return a.color_mask < b.color_mask;
  if (a.alpha_test != b.alpha_test) return a.alpha_test < b.alpha_test;
  return a.raw_vertices < b.raw_vertices;
}

// Codes 0 and 1 mean the colour of the opposite side, which is why the side matters. Codes 6 to 9
// give the same factors as 2 to 5.
VkBlendFactor vk_blend_factor(std::uint32_t code, bool source_side) {
  switch (code) {
    case 0:
      return source_side ? VK_BLEND_FACTOR_DST_COLOR : VK_BLEND_FACTOR_SRC_COLOR;
    case 1:
      return source_side ? VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR : VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case 2:
    case 6:
      return VK_BLEND_FACTOR_SRC_ALPHA;
    case 3:
    case 7:
      return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case 4:
    case 8:
      return VK_BLEND_FACTOR_DST_ALPHA;
    case 5:
    case 9:
      return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    case 10:
      return VK_BLEND_FACTOR_CONSTANT_COLOR;
    case 16:
      return VK_BLEND_FACTOR_ONE;
    case 17:
      return VK_BLEND_FACTOR_ZERO;
    case 18:
      return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
    default:
      // An unknown code, such as 11, acts as one on the source side and zero on the destination
      // side, so with an add the source colour replaces the old one.
      return source_side ? VK_BLEND_FACTOR_ONE : VK_BLEND_FACTOR_ZERO;
  }
}

VkCompareOp vk_depth_compare(std::uint32_t func) {
  switch (func) {
    case 0:
      return VK_COMPARE_OP_NEVER;
    case 1:
      return VK_COMPARE_OP_ALWAYS;
    case 2:
      return VK_COMPARE_OP_EQUAL;
    case 3:
      return VK_COMPARE_OP_NOT_EQUAL;
    case 4:
      return VK_COMPARE_OP_LESS;
    case 5:
      return VK_COMPARE_OP_LESS_OR_EQUAL;
    case 6:
      return VK_COMPARE_OP_GREATER;
    default:
      return VK_COMPARE_OP_GREATER_OR_EQUAL;
  }
}

// Vulkan ignores the blend factors for min and max.
VkBlendOp vk_blend_op(std::uint32_t op) {
  switch (op) {
    case 1:
      return VK_BLEND_OP_SUBTRACT;
    case 2:
      return VK_BLEND_OP_REVERSE_SUBTRACT;
    case 3:
      return VK_BLEND_OP_MIN;
    case 4:
      return VK_BLEND_OP_MAX;
    default:
      return VK_BLEND_OP_ADD;
  }
}

std::vector<std::uint8_t> pipeline_keys_file(std::span<const PipelineKey> keys) {
  const std::size_t n = keys.size() < kPipelineKeysMax ? keys.size() : kPipelineKeysMax;
  std::vector<std::uint8_t> out;
  // The exact final size: 16 header bytes and 48 a key, so two keys take 112.
  out.reserve(16 + n * kPipelineKeyWords * 4);
  put_word(out, kPipelineKeysMagic);
  put_word(out, kPipelineKeysVersion);
  put_word(out, kPipelineKeyWords);
  put_word(out, static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::uint32_t word : key_words(keys[i])) put_word(out, word);
  }
  return out;
}

std::optional<std::vector<PipelineKey>> read_pipeline_keys_file(std::span<const std::uint8_t> bytes) {
  // Comes before any get_word, which relies on at least 16 bytes. Empty input, as from a missing
  // file, ends here too.
  if (bytes.size() < 16 || bytes.size() > kPipelineKeysFileMax || bytes.size() % 4 != 0) return std::nullopt;
  if (get_word(bytes, 0) != kPipelineKeysMagic || get_word(bytes, 4) != kPipelineKeysVersion ||
      get_word(bytes, 8) != kPipelineKeyWords) {
    return std::nullopt;
  }
  const std::uint64_t n = get_word(bytes, 12);
  // Ties the count to the real size before memory is taken for it: 112 bytes are 28 words, which
  // fits 4 + 12 * 2. The count is 64 bits wide, so the product cannot wrap. A count of 0 yields an
  // empty list, not a rejection.
  if (bytes.size() / 4 != 4 + kPipelineKeyWords * n) return std::nullopt;
  std::vector<PipelineKey> keys(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::size_t at = 16 + i * kPipelineKeyWords * 4;
    auto word = [&](std::size_t field) { return get_word(bytes, at + 4 * field); };
    // Tests the whole word before narrowing; a plain cast would turn 256 into 0. Making every set
    // flag 1 also lets equal states compare equal.
    auto flag = [&](std::size_t field) { return static_cast<std::uint8_t>(word(field) != 0 ? 1 : 0); };
    PipelineKey& k = keys[i];
    k.blend = flag(0);
    k.src_factor = word(1);
    k.dst_factor = word(2);
    k.blend_op = word(3);
    k.depth_test = flag(4);
    k.depth_write = flag(5);
    k.depth_func = word(6);
    k.cull = flag(7);
    k.front_clockwise = flag(8);
    k.color_mask = word(9) & 0xFu;
    k.alpha_test = flag(10);
    k.raw_vertices = flag(11);
  }
  return keys;
}

// The 32 bytes are four words (header length, version, vendor, device) and the 16-byte cache UUID.
// The length test must come first, because the reads after it reach up to byte 31.
std::string pipeline_cache_rejection(std::span<const std::uint8_t> data, std::uint32_t vendor_id,
                                     std::uint32_t device_id, const std::uint8_t (&uuid)[VK_UUID_SIZE]) {
  if (data.empty()) return {};
  if (data.size() < 32) return "too short";
  if (get_word(data, 0) < 32 || get_word(data, 4) != 1 || get_word(data, 8) != vendor_id ||
      get_word(data, 12) != device_id || std::memcmp(data.data() + 16, uuid, VK_UUID_SIZE) != 0) {
    return "made by another device or driver";
  }
  return {};
}

std::string pipeline_cache_loaded_line(std::size_t bytes, const std::string& path) {
  // Rounds up, so 1025 bytes are shown as 2 KiB and a tiny cache does not show as 0.
  return "[render] pipeline cache: " + std::to_string((bytes + 1023) / 1024) + " KiB from " + path;
}

std::string pipeline_cache_new_line(const std::string& reason) {
  std::string line = "[render] pipeline cache: new";
  if (!reason.empty()) line += ", the old one was " + reason;
  return line;
}

// Gives, for example, "[render] 1 new pipeline in 3.2 ms, 5 so far", with the note about the cache
// added on request.
std::string new_pipelines_line(std::uint32_t count, double ms, std::uint32_t total, bool cache_saved) {
  std::string line = "[render] " + std::to_string(count) + " new pipeline" + (count == 1 ? "" : "s") + " in " +
                     one_decimal(ms) + " ms, " + std::to_string(total) + " so far";
  if (cache_saved) line += "; pipeline cache saved";
  return line;
}

std::string prewarm_done_line(std::uint32_t count, double ms) {
  return "[render] " + std::to_string(count) + " pipelines of earlier runs made in the background in " +
         one_decimal(ms) + " ms";
}

}  // namespace velmora::gpu
