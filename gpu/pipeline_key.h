#pragma once

// The render state that picks a draw's graphics pipeline, its order, how its
// GE codes become Vulkan state, and the two files that carry pipelines across
// runs: the driver's pipeline cache (pipeline_cache.bin) and the list of keys
// made so far (pipeline_keys.bin). All pure functions.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::gpu {

struct PipelineKey {
  std::uint8_t blend = 0;        // colour blending on
  std::uint32_t src_factor = 0;  // GE factor code 0-10, or 16 one, 17 zero, 18 one minus the constant colour
  std::uint32_t dst_factor = 0;
  std::uint32_t blend_op = 0;  // GE blend equation 0-5
  std::uint8_t depth_test = 0;
  std::uint8_t depth_write = 0;
  std::uint32_t depth_func = 0;  // GE depth function 0-7
  std::uint8_t cull = 0;
  std::uint8_t front_clockwise = 0;
  std::uint32_t color_mask = 0;  // Vulkan colour write mask, R G B A bits
  std::uint8_t alpha_test = 0;   // the fragment shader's kAlphaTest
  std::uint8_t raw_vertices = 0; // the vertex-decode shader reads raw guest vertices
};

// The twelve fields in declared order, each compared as an unsigned number;
// the first difference decides.
bool pipeline_key_less(const PipelineKey& a, const PipelineKey& b);
// Every draw asks this of the last key: kept inline.
inline bool pipeline_keys_equal(const PipelineKey& a, const PipelineKey& b) {
  return a.blend == b.blend && a.src_factor == b.src_factor && a.dst_factor == b.dst_factor &&
         a.blend_op == b.blend_op && a.depth_test == b.depth_test && a.depth_write == b.depth_write &&
         a.depth_func == b.depth_func && a.cull == b.cull && a.front_clockwise == b.front_clockwise &&
         a.color_mask == b.color_mask && a.alpha_test == b.alpha_test && a.raw_vertices == b.raw_vertices;
}


struct PipelineKeyLess {
  bool operator()(const PipelineKey& a, const PipelineKey& b) const { return pipeline_key_less(a, b); }
};

// A GE blend factor code on the source or the destination side.
VkBlendFactor vk_blend_factor(std::uint32_t code, bool source_side);
// GE depth function: 0 never, 1 always, 2 equal, 3 not equal, 4 less, 5 less
// or equal, 6 greater, anything else greater or equal.
VkCompareOp vk_depth_compare(std::uint32_t func);
// GE blend equation: 1 subtract, 2 reverse subtract, 3 min, 4 max, anything
// else add.
VkBlendOp vk_blend_op(std::uint32_t op);

// pipeline_keys.bin: the header "YKPK", version 1, 12 words a key, the key
// count, then twelve little-endian words per key in field order.
inline constexpr std::uint32_t kPipelineKeysMagic = 0x4B504B59u;  // "YKPK"
inline constexpr std::uint32_t kPipelineKeysVersion = 1;
inline constexpr std::uint32_t kPipelineKeyWords = 12;
inline constexpr std::size_t kPipelineKeysMax = 4096;
inline constexpr std::size_t kPipelineKeysFileMax = 16 + kPipelineKeysMax * kPipelineKeyWords * 4;  // 196,624
static_assert(kPipelineKeysFileMax == 196624);

// The file's bytes for the keys: the first 4,096 in the order given.
std::vector<std::uint8_t> pipeline_keys_file(std::span<const PipelineKey> keys);
// The keys of a file, in file order; none when the file is not one (size
// outside 16..196,624 or not a multiple of 4, another magic, version or key
// size, or a count that does not match the size). Byte fields read 1 for any
// word not 0; color_mask keeps its low 4 bits.
std::optional<std::vector<PipelineKey>> read_pipeline_keys_file(std::span<const std::uint8_t> bytes);

// The driver's cache file is not read past this size: a larger file counts
// as unreadable, and a new cache is started.
inline constexpr std::uintmax_t kPipelineCacheFileMax = 256u * 1024u * 1024u;

// Why cache data cannot be used for this device: "too short" (below 32
// bytes), "made by another device or driver" (header length below 32,
// version not 1, another vendor, device or cache UUID); empty when it fits.
// Empty data fits (there is nothing to use).
std::string pipeline_cache_rejection(std::span<const std::uint8_t> data, std::uint32_t vendor_id,
                                     std::uint32_t device_id, const std::uint8_t (&uuid)[VK_UUID_SIZE]);

// Console lines, without the line end.
std::string pipeline_cache_loaded_line(std::size_t bytes, const std::string& path);  // "... 2 KiB from <path>"
std::string pipeline_cache_new_line(const std::string& reason);
std::string new_pipelines_line(std::uint32_t count, double ms, std::uint32_t total, bool cache_saved);
std::string prewarm_done_line(std::uint32_t count, double ms);

}  // namespace velmora::gpu
