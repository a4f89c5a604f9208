// The pipeline key's order, its mapping to Vulkan state, and the two files
// that carry pipelines across runs, checked without a GPU.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "gpu/pipeline_key.h"

namespace velmora::gpu {
namespace {

// Checks the key comparison first, then the translation of key codes to Vulkan enums, then the
// bytes of the keys file and the header of the driver's cache, and last the log texts. The parts
// meet in the file tests: keys are sorted with pipeline_key_less, written by pipeline_keys_file,
// read back by read_pipeline_keys_file and compared with pipeline_keys_equal. Malformed input is
// built from 32-bit words or by altering one header field at a time, so that a refusal can be
// traced to its cause. The tests share no state.
TEST(PipelineKeyOrder, FieldsCompareInDeclaredOrder) {
  PipelineKey a;
  PipelineKey b;
  // Equal keys must not be less than each other in either direction; std::sort, used further down,
  // requires such a strict order.
  EXPECT_FALSE(pipeline_key_less(a, b));
  EXPECT_TRUE(pipeline_keys_equal(a, b));

  // Only raw_vertices differs: the 0 key first.
  b.raw_vertices = 1;
  EXPECT_TRUE(pipeline_key_less(a, b));
  EXPECT_FALSE(pipeline_key_less(b, a));
  EXPECT_FALSE(pipeline_keys_equal(a, b));

  // blend 0 sorts before every blend 1, whatever the other fields hold.
  PipelineKey off;
  off.src_factor = 18;
  off.dst_factor = 18;
  off.blend_op = 5;
  off.depth_test = off.depth_write = off.cull = off.front_clockwise = off.alpha_test = off.raw_vertices = 1;
  off.depth_func = 7;
  off.color_mask = 15;
  PipelineKey on;
  // Every other field stays at its default, so only blend can put this key after the one filled
  // with high values.
  on.blend = 1;
  EXPECT_TRUE(pipeline_key_less(off, on));
  EXPECT_FALSE(pipeline_key_less(on, off));

  // Each field decides when the ones before it are equal.
  const auto differ_at = [](int field) {
    PipelineKey k;
    switch (field) {
      case 0: k.blend = 1; break;
      case 1: k.src_factor = 1; break;
      case 2: k.dst_factor = 1; break;
      case 3: k.blend_op = 1; break;
      case 4: k.depth_test = 1; break;
      case 5: k.depth_write = 1; break;
      case 6: k.depth_func = 1; break;
      case 7: k.cull = 1; break;
      case 8: k.front_clockwise = 1; break;
      case 9: k.color_mask = 1; break;
      case 10: k.alpha_test = 1; break;
      default: k.raw_vertices = 1; break;
    }
    return k;
  };
  // Covers all 66 pairs of the 12 fields. For earlier = 0 and later = 11, the first key still has
  // the default blend while the second has 1, so blend decides before raw_vertices is looked at.
  // This relies on each default sorting below 1.
  for (int earlier = 0; earlier < 12; ++earlier) {
    for (int later = earlier + 1; later < 12; ++later) {
      // A key set at a later field sorts before one set at an earlier field.
      EXPECT_TRUE(pipeline_key_less(differ_at(later), differ_at(earlier))) << earlier << " " << later;
    }
  }
}

TEST(PipelineKeyVulkan, BlendFactorsFollowTheirTable) {
  struct Row {
    std::uint32_t code;
    VkBlendFactor source;
    VkBlendFactor destination;
  };
  // Codes 0 and 1 depend on the side: each side is multiplied by the other side's colour. Codes 6
  // to 9 repeat 2 to 5. The last four rows are unknown codes, with 11 and 15 the ends of the gap
  // between 10 and 16; they fall back to ONE for the source and ZERO for the destination, which
  // under addition simply replaces the old colour.
  const Row rows[] = {
      {0, VK_BLEND_FACTOR_DST_COLOR, VK_BLEND_FACTOR_SRC_COLOR},
      {1, VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR, VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR},
      {2, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_SRC_ALPHA},
      {6, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_SRC_ALPHA},
      {3, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
      {7, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
      {4, VK_BLEND_FACTOR_DST_ALPHA, VK_BLEND_FACTOR_DST_ALPHA},
      {8, VK_BLEND_FACTOR_DST_ALPHA, VK_BLEND_FACTOR_DST_ALPHA},
      {5, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA},
      {9, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA},
      {10, VK_BLEND_FACTOR_CONSTANT_COLOR, VK_BLEND_FACTOR_CONSTANT_COLOR},
      {16, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE},
      {17, VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ZERO},
      {18, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR},
      {11, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO},
      {15, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO},
      {19, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO},
      {0xFFFFFFFFu, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(vk_blend_factor(row.code, true), row.source) << row.code;
    EXPECT_EQ(vk_blend_factor(row.code, false), row.destination) << row.code;
  }
}

TEST(PipelineKeyVulkan, DepthFunctionsAndBlendOperations) {
  // The position in this array is the key's code, which differs from Vulkan's own numbering: code
  // 1 is ALWAYS, while the Vulkan value 1 is LESS. A plain cast would therefore choose wrong
  // comparisons.
  const VkCompareOp compares[] = {VK_COMPARE_OP_NEVER,     VK_COMPARE_OP_ALWAYS,        VK_COMPARE_OP_EQUAL,
                                  VK_COMPARE_OP_NOT_EQUAL, VK_COMPARE_OP_LESS,          VK_COMPARE_OP_LESS_OR_EQUAL,
                                  VK_COMPARE_OP_GREATER,   VK_COMPARE_OP_GREATER_OR_EQUAL};
  for (std::uint32_t f = 0; f < 8; ++f) EXPECT_EQ(vk_depth_compare(f), compares[f]) << f;
  // Codes past the table take the same result as code 7.
  EXPECT_EQ(vk_depth_compare(8), VK_COMPARE_OP_GREATER_OR_EQUAL);
  EXPECT_EQ(vk_depth_compare(0xFFFFFFFFu), VK_COMPARE_OP_GREATER_OR_EQUAL);

  const VkBlendOp ops[] = {VK_BLEND_OP_ADD, VK_BLEND_OP_SUBTRACT, VK_BLEND_OP_REVERSE_SUBTRACT,
                           VK_BLEND_OP_MIN, VK_BLEND_OP_MAX,      VK_BLEND_OP_ADD};
  // Code 5 already gives ADD, like the out-of-range 6 below.
  for (std::uint32_t op = 0; op < 6; ++op) EXPECT_EQ(vk_blend_op(op), ops[op]) << op;
  EXPECT_EQ(vk_blend_op(6), VK_BLEND_OP_ADD);
}

// Copies the words in the host's byte order, which matches the little-endian file only on a
// little-endian host.
std::vector<std::uint8_t> words_file(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> bytes(words.size() * 4);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

TEST(PipelineKeysFile, ReadsKeysAndRefusesOtherFiles) {
  // One key with every field set; byte fields of any non-zero word read 1,
  // color_mask keeps its low four bits.
  const std::vector<std::uint32_t> one = {0x4B504B59u, 1, 12, 1, 7, 2, 3, 4, 9, 0x100, 5, 1, 1, 0x1F, 2, 3};
  // The words after the four-word header follow the key's field order. The 0x100 for depth_write
  // has a zero low byte, so cutting it to a byte would read 0; the reader has to test the whole
  // word.
  auto keys = read_pipeline_keys_file(words_file(one));
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 1u);
  const PipelineKey& k = keys->front();
  EXPECT_EQ(k.blend, 1);
  EXPECT_EQ(k.src_factor, 2u);
  EXPECT_EQ(k.dst_factor, 3u);
  EXPECT_EQ(k.blend_op, 4u);
  EXPECT_EQ(k.depth_test, 1);
  EXPECT_EQ(k.depth_write, 1);
  EXPECT_EQ(k.depth_func, 5u);
  EXPECT_EQ(k.cull, 1);
  EXPECT_EQ(k.front_clockwise, 1);
  EXPECT_EQ(k.color_mask, 15u);  // 0x1F
  EXPECT_EQ(k.alpha_test, 1);
  EXPECT_EQ(k.raw_vertices, 1);

  // A bare header with no keys is a file of zero keys.
  keys = read_pipeline_keys_file(words_file({0x4B504B59u, 1, 12, 0}));
  // Zero keys is a valid result, distinct from the empty optional that marks a refused file.
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->empty());

  // Refused: a count of 3 over 2 keys, other magic, version or key size, a
  // size that is no multiple of 4, too short.
  std::vector<std::uint32_t> three = {0x4B504B59u, 1, 12, 3};
  // Two keys make 4 + 24 = 28 words, while a count of 3 calls for 4 + 36 = 40.
  three.resize(4 + 24, 0);
  EXPECT_FALSE(read_pipeline_keys_file(words_file(three)).has_value());
  EXPECT_FALSE(read_pipeline_keys_file(words_file({0x4B504B58u, 1, 12, 0})).has_value());
  EXPECT_FALSE(read_pipeline_keys_file(words_file({0x4B504B59u, 2, 12, 0})).has_value());
  // With a count of 0 the length fits whatever the key size, so only the key size field can cause
  // this refusal.
  EXPECT_FALSE(read_pipeline_keys_file(words_file({0x4B504B59u, 1, 11, 0})).has_value());
  std::vector<std::uint8_t> odd = words_file({0x4B504B59u, 1, 12, 0});
  odd.push_back(0);
  EXPECT_FALSE(read_pipeline_keys_file(odd).has_value());
  EXPECT_FALSE(read_pipeline_keys_file(std::vector<std::uint8_t>(12, 0)).has_value());

  // Too long: 4,097 keys, even with a matching count.
  std::vector<std::uint32_t> long_file = {0x4B504B59u, 1, 12, 4097};
  // The length agrees with the count, which leaves the limit of 4,096 keys as the only reason to
  // refuse.
  long_file.resize(4 + 12 * 4097, 0);
  EXPECT_FALSE(read_pipeline_keys_file(words_file(long_file)).has_value());
}

TEST(PipelineKeysFile, WritesTheFirst4096KeysInTheirOrder) {
  std::vector<PipelineKey> keys(5000);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The pair i / 16 and i % 16 is different for each i, so no two keys are equal and a swapped
    // or skipped key cannot go unnoticed. The mask stays within 0 to 15, the four bits the reader
    // keeps.
    keys[i].src_factor = static_cast<std::uint32_t>(i / 16);
    keys[i].color_mask = static_cast<std::uint32_t>(i % 16);
    keys[i].blend = i % 3 == 0 ? 1 : 0;
  }
  // The 3,333 keys with blend 0 come first, so the 4,096 written also take in 763 keys with blend
  // 1.
  std::sort(keys.begin(), keys.end(), pipeline_key_less);
  const std::vector<std::uint8_t> file = pipeline_keys_file(keys);
  // 16 header bytes + 4,096 keys x 12 words x 4 bytes = 196,624.
  EXPECT_EQ(file.size(), 196624u);
  const auto back = read_pipeline_keys_file(file);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 4096u);
  for (std::size_t i = 0; i < back->size(); ++i) {
    ASSERT_TRUE(pipeline_keys_equal((*back)[i], keys[i])) << i;
  }
  // The header, little-endian.
  EXPECT_EQ(std::vector<std::uint8_t>(file.begin(), file.begin() + 16),
            (std::vector<std::uint8_t>{'Y', 'K', 'P', 'K', 1, 0, 0, 0, 12, 0, 0, 0, 0, 0x10, 0, 0}));

  const std::vector<std::uint8_t> empty = pipeline_keys_file({});
  EXPECT_EQ(empty.size(), 16u);
}

TEST(PipelineCacheFile, HeaderMustNameThisDevice) {
  std::uint8_t uuid[VK_UUID_SIZE];
  for (std::uint32_t i = 0; i < VK_UUID_SIZE; ++i) uuid[i] = static_cast<std::uint8_t>(0xA0 + i);
  // The bytes after the 32-byte header are filler, yet the data is accepted below: the check does
  // not judge the cache's contents.
  std::vector<std::uint8_t> data(1025, 0xEE);
  const std::uint32_t header[4] = {32, 1, 0x10005, 0x1234};
  // Vulkan's cache header holds its length, its version, the vendor id and the device id, followed
  // by the UUID at byte 16.
  std::memcpy(data.data(), header, 16);
  std::memcpy(data.data() + 16, uuid, VK_UUID_SIZE);
  EXPECT_EQ(pipeline_cache_rejection(data, 0x10005, 0x1234, uuid), "");
  // An empty cache gives no reason for rejection, and an empty reason makes
  // pipeline_cache_new_line print plain "new".
  EXPECT_EQ(pipeline_cache_rejection({}, 0x10005, 0x1234, uuid), "");
  EXPECT_EQ(pipeline_cache_rejection(std::vector<std::uint8_t>(20, 0), 0x10005, 0x1234, uuid), "too short");
  EXPECT_EQ(pipeline_cache_rejection(data, 0x10DE, 0x1234, uuid), "made by another device or driver");
  EXPECT_EQ(pipeline_cache_rejection(data, 0x10005, 0x1235, uuid), "made by another device or driver");
  // Each case starts again from the accepted data, so exactly one field is wrong at a time.
  std::vector<std::uint8_t> changed = data;
  changed[31] ^= 1;  // the UUID's last byte
  EXPECT_EQ(pipeline_cache_rejection(changed, 0x10005, 0x1234, uuid), "made by another device or driver");
  changed = data;
  changed[4] = 2;  // version
  EXPECT_EQ(pipeline_cache_rejection(changed, 0x10005, 0x1234, uuid), "made by another device or driver");
  changed = data;
  changed[0] = 31;  // header length
  EXPECT_EQ(pipeline_cache_rejection(changed, 0x10005, 0x1234, uuid), "made by another device or driver");
}

TEST(PipelineLines, Texts) {
  // Sizes round up to whole KiB: 1,025 bytes is 2, 1,024 is exactly 1.
  EXPECT_EQ(pipeline_cache_loaded_line(1025, "/d/pipeline_cache.bin"),
            "[render] pipeline cache: 2 KiB from /d/pipeline_cache.bin");
  EXPECT_EQ(pipeline_cache_loaded_line(1024, "x"), "[render] pipeline cache: 1 KiB from x");
  EXPECT_EQ(pipeline_cache_new_line(""), "[render] pipeline cache: new");
  EXPECT_EQ(pipeline_cache_new_line("too short"), "[render] pipeline cache: new, the old one was too short");
  // The arguments are the burst's count, its milliseconds, the running total and whether the cache
  // was saved. Only a count of 1 takes the singular; the 0 in the prewarm line is plural.
  EXPECT_EQ(new_pipelines_line(3, 12.345, 3, true), "[render] 3 new pipelines in 12.3 ms, 3 so far; pipeline cache saved");
  EXPECT_EQ(new_pipelines_line(1, 0.0, 7, false), "[render] 1 new pipeline in 0.0 ms, 7 so far");
  EXPECT_EQ(prewarm_done_line(0, 0.04), "[render] 0 pipelines of earlier runs made in the background in 0.0 ms");
}

}  // namespace
}  // namespace velmora::gpu
