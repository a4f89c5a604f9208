// The texture cache, its uploads and the decode pool. The rules and the pool
// run without a device; everything that makes textures runs for real on
// lavapipe with the validation layer on (any "Validation Error" fails the
// case), one renderer per case, and reads the textures back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "base/switches.h"
#include "core/guest_memory.h"
#include "draw_bench.h"
#include "gpu/decode_pool.h"
#include "gpu/renderer_impl.h"
#include "gpu/renderer_settings.h"
#include "test_environment.h"

namespace velmora::gpu {
namespace {

using Impl = VulkanRenderer::Impl;
using testing::Draw;
using testing::DrawBench;
using testing::quad;
using testing::rgba;

// Follows texture bytes from guest memory to sampled texels. A test writes bytes, describes them
// with texture_at, wraps them in a draw and passes it to lookup_texture, which decodes at once
// when no frame is open and otherwise queues the decode until the frame is submitted. Results come
// back through read_level, which copies an image, or TextureReader, which draws it; both need the
// frame closed. The switches and the settings, replacement and upload-fault hooks steer the paths,
// so a test sets them before the step they affect.
constexpr std::uint32_t kTextures = 0x08800000;  // guest RAM where the tests put texture bytes
constexpr std::uint32_t kClut = 0x09F00000;
// Bytes in one MiB, a unit for the staging sizes below rather than a size of the cache.
constexpr VkDeviceSize kTextureCacheMiB = 1048576;

TextureState texture_at(std::uint32_t address, std::uint16_t width, std::uint16_t height, std::uint8_t format = 3) {
  TextureState t;
  t.enabled = 1;
  t.address = address;
  t.buffer_width = width;
  // Rows are packed without padding unless a test changes buffer_width afterwards.
  t.width = width;
  t.height = height;
  t.format = format;
  return t;
}

// A draw of the texture; through mode with vertices whose v reaches max_v,
// or a transformed draw.
DrawCall texture_cache_draw_of(const TextureState& t, bool through = true, float max_v = 0.0f) {
  DrawCall d;
  d.prim = 6;
  d.through = through ? 1 : 0;
  d.texture = t;
  DecodedVertex a;
  DecodedVertex b;
  // The first vertex keeps its default v, so max_v decides how much of the texture's height a
  // through-mode draw uses.
  b.v = max_v;
  d.vertices = {a, b};
  return d;
}

// width x height 8888 texels of one colour.
void fill_texture(tandril::GuestMemory& memory, std::uint32_t address, std::uint32_t count, std::uint32_t colour) {
  for (std::uint32_t i = 0; i < count; ++i) memory.store32(address + 4 * i, colour);
}

bool texture_cache_bring_up(Impl& impl) {
  std::string error;
  ::testing::internal::CaptureStdout();
  const bool ok = impl.init("Farrow texture test", error);
  std::cout << ::testing::internal::GetCapturedStdout();
  // Records the failure here; callers only have to return early when the result is false.
  EXPECT_TRUE(ok) << error;
  return ok;
}

// One level of a texture (in shader-read layout) read back; no frame open.
std::vector<std::uint32_t> read_level(Impl& impl, VkImage image, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t level = 0) {
  // Halves the side once per level and stops at 1: for a 300x20 texture, level 8 is 300 >> 8 = 1
  // wide, and 20 >> 8 = 0 is raised to 1.
  const std::uint32_t w = std::max<std::uint32_t>(width >> level, 1);
  const std::uint32_t h = std::max<std::uint32_t>(height >> level, 1);
  HostBuffer buffer;
  std::string error;
  EXPECT_TRUE(impl.create_host_buffer(VkDeviceSize{w} * h * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, buffer, error));
  // A submitted frame may still be writing or sampling the image, and the layout change below must
  // not overlap with that.
  vkDeviceWaitIdle(impl.device);
  EXPECT_TRUE(impl.submit_and_wait(
      [&](VkCommandBuffer cb) {
        transition_image(cb, image, kShaderRead, kSource, kColourAspect, level, 1);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {kColourAspect, level, 0, 1};
        copy.imageExtent = {w, h, 1};
        vkCmdCopyImageToBuffer(cb, image, kSource, buffer.buffer, 1, &copy);
        // Back to the shader-read layout, so the image can be read again or drawn, as the next
        // call expects.
        transition_image(cb, image, kSource, kShaderRead, kColourAspect, level, 1);
      },
      error))
      << error;
  std::vector<std::uint32_t> out(std::size_t{w} * h);
  // The copy has finished by now, since submit_and_wait returned, so the mapped memory holds the
  // whole level.
  std::memcpy(out.data(), buffer.mapped, out.size() * 4);
  impl.destroy_host_buffer(buffer);
  return out;
}

::testing::AssertionResult near_pixels(const std::vector<std::uint32_t>& got, const std::vector<std::uint32_t>& want) {
  // A size mismatch ends the comparison first, which keeps the indexing of want in range.
  if (got.size() != want.size()) return ::testing::AssertionFailure() << got.size() << " pixels, want " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    for (int c = 0; c < 4; ++c) {
      const int a = static_cast<int>((got[i] >> (8 * c)) & 0xFF);
      const int b = static_cast<int>((want[i] >> (8 * c)) & 0xFF);
      // Channels are compared one at a time with a slack of 1: 0x80 against 0x81 passes, 0x80
      // against 0x82 fails. Comparing whole words would let a small difference in a high channel
      // look huge.
      if (std::abs(a - b) > 1) {
        return ::testing::AssertionFailure() << "pixel " << i << " is " << std::hex << got[i] << ", want " << want[i];
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// The level 0 of a texture, read back by drawing it (textures are not copy
// sources) in tiles of up to 480x272 texels, each texel at its centre; no
// frame open.
struct TextureReader {
  explicit TextureReader(Impl& impl) : bench(std::make_unique<DrawBench>(impl)) {
    std::string error;
    ready = bench->ready(error);
    // A constructor cannot use the fatal ASSERT macros, so the failure is recorded here and read()
    // returns an empty list while ready is false.
    EXPECT_TRUE(ready) << error;
  }
  std::vector<std::uint32_t> read(VkDescriptorSet set, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint32_t> out(std::size_t{width} * height);
    if (!ready) return {};
    // A 1024x1024 texture takes 12 draws: columns of 480, 480 and 64 texels, rows of 272, 272, 272
    // and 208.
    for (std::uint32_t ty = 0; ty < height; ty += DrawBench::kHeight) {
      for (std::uint32_t tx = 0; tx < width; tx += DrawBench::kWidth) {
        const std::uint32_t tw = std::min(width - tx, DrawBench::kWidth);
        const std::uint32_t th = std::min(height - ty, DrawBench::kHeight);
        Draw d;
        d.key.color_mask = 15;
        d.key.depth_func = 1;
        d.push.viewport[2] = 1.0f;
        d.push.texture_params[0] = 1;
        d.push.texture_params[1] = 3;  // replace: the texel whole
        d.vertices = quad(0, 0, float(tw), float(th), 0, rgba(255, 255, 255, 255));
        for (testing::Vertex& v : d.vertices) {
          // Squeezes the quad's 0..1 range into this tile's part of the texture. For the second
          // column of a 1024-wide texture, u runs from 480 / 1024 to 960 / 1024 over 480 pixels,
          // so pixel centres land on texel centres.
          v.u = (float(tx) + v.u * float(tw)) / float(width);
          v.v = (float(ty) + v.v * float(th)) / float(height);
          v.nx = 0, v.ny = 0, v.nz = 1, v.w = 1;
        }
        d.texture = set;
        std::string error;
        const std::vector<std::uint32_t> pixels = bench->draw(d, error);
        EXPECT_FALSE(pixels.empty()) << error;
        if (pixels.empty()) return {};
        for (std::uint32_t y = 0; y < th; ++y) {
          for (std::uint32_t x = 0; x < tw; ++x) {
            // The two strides differ: the drawn image is kWidth wide even for a narrow tile, the
            // result is as wide as the texture. Pixel (3, 2) of the tile at (480, 272) goes to row
            // 274, column 483.
            out[std::size_t{ty + y} * width + tx + x] = pixels[std::size_t{y} * DrawBench::kWidth + x];
          }
        }
      }
    }
    return out;
  }
  // Owned through a pointer so that a test can release the bench before it shuts the renderer
  // down, even while the reader is still in scope.
  std::unique_ptr<DrawBench> bench;
  bool ready = false;
};

// The frame's submission as submit_frame makes it, with the command buffers
// it collected shown to the test.
std::vector<VkCommandBuffer> submit_collected(Impl& impl) {
  impl.write_end_timestamp();
  vkEndCommandBuffer(impl.command_buffer);
  std::array<VkCommandBuffer, 2> buffers{};
  // Asked with the frame's own command buffer, which is what makes the collected uploads join the
  // submission.
  const std::uint32_t count = impl.collect_command_buffers(buffers, impl.command_buffer);
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = count;
  submit.pCommandBuffers = buffers.data();
  EXPECT_EQ(vkQueueSubmit(impl.queue, 1, &submit, impl.fence), VK_SUCCESS);
  // Bypassing submit_frame means closing the frame here as well; the read-backs that follow rely
  // on no frame being open.
  impl.frame_open = false;
  return {buffers.begin(), buffers.begin() + count};
}

std::uint32_t count_lines(const std::string& text, const std::string& line) {
  std::uint32_t n = 0;
  // Counts occurrences anywhere in the text and resumes one character further on, so overlapping
  // matches count as well.
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// ---- Rules, without a device ----

TEST(TextureCacheRules, CacheLimitSwitch) {
  // Unset, zero, non-numeric and too large values all give 1024; 2 and 1024 are taken as written.
  const std::pair<const char*, std::uint32_t> cases[] = {{nullptr, 1024}, {"0", 1024}, {"abc", 1024}, {"5000", 1024},
                                                         {"1025", 1024},  {"2", 2},    {"1024", 1024}};
  for (const auto& [text, want] : cases) {
    testing_support::set_environment("FARROW_TEXTURE_CACHE_LIMIT", text);
    // The switch value is cached, so without this each round would still see the value from an
    // earlier one.
    reset_cached_switches();
    EXPECT_EQ(texture_cache_limit(), want) << (text != nullptr ? text : "unset");
  }
  // Read once: a later change is not seen until the switches are read afresh.
  testing_support::set_environment("FARROW_TEXTURE_CACHE_LIMIT", "7");
  // The loop ended with 1024 cached. 7 is within the accepted range, so a fresh read would have
  // returned it.
  EXPECT_EQ(texture_cache_limit(), 1024u);
}

TEST(TextureCacheRules, EvictionTakesTheLeastRecentlyUsedThenTheSmallerKey) {
  std::map<std::uint64_t, TextureEntry> cache;
  cache[30].last_use = 5;
  cache[10].last_use = 7;
  cache[20].last_use = 6;
  // Key 30 has the lowest last_use, 5. Key 10 is smaller but was used later, at 7, so it stays.
  EXPECT_EQ(eviction_candidate(cache), 30u);
  cache[40].last_use = 5;  // a tie: the smaller content key goes
  cache[25].last_use = 5;
  EXPECT_EQ(eviction_candidate(cache), 25u);
}

TEST(TextureCacheRules, LookupKeysCompareSevenValuesInOrder) {
  const TextureState base = texture_at(0x08800000, 64, 32, 5);
  const TextureLookupKey key = make_texture_lookup_key(base);
  // Width goes in the high 16 bits and height in the low 16, so both are compared as one value.
  EXPECT_EQ(key.size, (64u << 16) | 32u);
  const TextureLookupKeyLess less;
  TextureState t = base;
  t.swizzled = 1;
  EXPECT_TRUE(less(key, make_texture_lookup_key(t)));
  // t still has swizzled = 1, which on its own would sort it after key; the lower address outranks
  // that.
  t.address -= 4;  // an earlier value decides before a later one
  EXPECT_TRUE(less(make_texture_lookup_key(t), key));
  t = base;
  t.clut_format = 1;
  EXPECT_FALSE(make_texture_lookup_key(t) == key);
  // A key must not sort before itself, as ordered containers require of their comparison.
  EXPECT_FALSE(less(key, key));
}

TEST(TextureCacheRules, PackLookupHeights) {
  const TextureState tall = texture_at(kTextures, 512, 512);
  const TextureState short_one = texture_at(kTextures, 256, 256);
  // The largest v is cut to a whole number, 100.7 to 100, and held to 0..512. A transformed draw
  // counts as the full height whatever its v, and a through-mode draw without vertices uses
  // nothing.
  EXPECT_EQ(used_texture_height(texture_cache_draw_of(tall, true, 100.7f)), 100);
  EXPECT_EQ(used_texture_height(texture_cache_draw_of(tall, true, 900.0f)), 512);
  EXPECT_EQ(used_texture_height(texture_cache_draw_of(tall, true, -3.0f)), 0);
  EXPECT_EQ(used_texture_height(texture_cache_draw_of(tall, false, 10.0f)), 512);
  DrawCall empty = texture_cache_draw_of(tall, true);
  empty.vertices.clear();
  EXPECT_EQ(used_texture_height(empty), 0);

  // A new texture.
  EXPECT_EQ(initial_hash_height(texture_cache_draw_of(tall, true, 100)), 272);
  EXPECT_EQ(initial_hash_height(texture_cache_draw_of(tall, true, 300)), 300);
  EXPECT_EQ(initial_hash_height(texture_cache_draw_of(tall, true, 0)), 0);
  EXPECT_EQ(initial_hash_height(texture_cache_draw_of(tall, false)), 512);
  EXPECT_EQ(initial_hash_height(texture_cache_draw_of(short_one, false)), 0);
  // A cache hit (0: nothing asked).
  EXPECT_EQ(raised_hash_height(texture_cache_draw_of(tall, true, 300), 272), 512);
  EXPECT_EQ(raised_hash_height(texture_cache_draw_of(tall, true, 200), 272), 0);
  EXPECT_EQ(raised_hash_height(texture_cache_draw_of(tall, true, 100), 0), 272);
  EXPECT_EQ(raised_hash_height(texture_cache_draw_of(tall, true, 0), 0), 0);
  EXPECT_EQ(raised_hash_height(texture_cache_draw_of(tall, false), 300), 512);
  EXPECT_EQ(raised_hash_height(texture_cache_draw_of(tall, false), 512), 0);
  EXPECT_EQ(raised_hash_height(texture_cache_draw_of(short_one, false), 0), 0);
}

TEST(TextureCacheRules, TouchAsksTheOpenPackAgainOnlyForTallTextures) {
  // touch_texture needs no device.
  Impl impl;
  std::vector<std::uint16_t> asked;
  tandril::GuestMemory memory{0x02000000};
  TextureEntry entry;
  const TextureState tall = texture_at(kTextures, 512, 512);
  // With no find_replacement set, a touch advances the serial and stores it as last_use, leaving
  // hash_height alone.
  impl.touch_texture(memory, texture_cache_draw_of(tall, false), entry);
  EXPECT_EQ(entry.last_use, 1u) << "no pack: the serial only";
  EXPECT_EQ(entry.hash_height, 0);
  impl.find_replacement = [&](tandril::GuestMemory&, const TextureState&, std::uint16_t height) {
    asked.push_back(height);
    // An empty result means no replacement was found. The raised height is stored all the same, so
    // the same question is not repeated.
    return std::shared_ptr<Replacement>();
  };
  entry.hash_height = 272;
  // 200 rows fit in 272, so nothing is asked. The 300-row draw then raises the height to 512, and
  // the transformed draw finds it already there, which leaves a single entry in asked.
  impl.touch_texture(memory, texture_cache_draw_of(tall, true, 200), entry);
  impl.touch_texture(memory, texture_cache_draw_of(tall, true, 300), entry);
  impl.touch_texture(memory, texture_cache_draw_of(tall, false), entry);
  EXPECT_EQ(asked, std::vector<std::uint16_t>{512});
  EXPECT_EQ(entry.hash_height, 512);
  EXPECT_EQ(entry.last_use, 4u);
  TextureEntry low;
  const TextureState short_one = texture_at(kTextures, 256, 256);
  impl.touch_texture(memory, texture_cache_draw_of(short_one, false), low);
  impl.touch_texture(memory, texture_cache_draw_of(short_one, true, 300), low);
  EXPECT_EQ(asked.size(), 1u) << "a 256-high texture never asks";
}

TEST(TextureCacheRules, WhiteTextureLineAndTheDumperSlot) {
  TextureState t = texture_at(0x08812340, 1025, 16, 5);
  t.buffer_width = 1040;
  t.clut_address = 0x09ABCDE0;
  t.clut_format = 3;
  EXPECT_EQ(white_texture_line(t, true),
            "[white-texture] addr=0x08812340 buffer_width=1040 size=1025x16 format=5 swizzled=0 clut=0x09ABCDE0 "
            "clut_format=3 in_memory=1");
  t.swizzled = 1;
  // A format of ten shows that this field is printed in hexadecimal, as A.
  t.clut_format = 10;
  EXPECT_EQ(white_texture_line(t, false),
            "[white-texture] addr=0x08812340 buffer_width=1040 size=1025x16 format=5 swizzled=1 clut=0x09ABCDE0 "
            "clut_format=A in_memory=0");

  int stopped = 0;
  TextureDumperSlot slot;
  EXPECT_FALSE(slot.active());
  TextureDumperSlot first;
  first.dump = [](tandril::GuestMemory&, const TextureState&, std::uint16_t, const std::vector<std::uint32_t>&) {};
  first.stop = [&] { ++stopped; };
  // The slot was empty, so there is nothing to stop and the counter stays 0. Putting an empty slot
  // in place of a dumper, as below, is what ends dumping.
  replace_texture_dumper(slot, std::move(first));
  EXPECT_TRUE(slot.active());
  EXPECT_EQ(stopped, 0);
  replace_texture_dumper(slot, TextureDumperSlot{});
  EXPECT_EQ(stopped, 1) << "the dumper held before is stopped";
  EXPECT_FALSE(slot.active());
}

TEST(TextureCacheRules, MipLevelCounts) {
  // With a third argument of 1 there is a single level; above that the chain goes down to 1x1. 300
  // halves through 150, 75, 37, 18, 9, 4, 2 and 1, which makes nine levels, and the longer side
  // decides.
  EXPECT_EQ(texture_mip_levels(256, 256, 1.0f), 1u);
  EXPECT_EQ(texture_mip_levels(256, 256, 4.0f), 9u);
  EXPECT_EQ(texture_mip_levels(300, 20, 4.0f), 9u);
  EXPECT_EQ(texture_mip_levels(1, 1, 16.0f), 1u);
}

// ---- The decode pool, without a device ----

TEST(DecodePoolTest, ThreadCountFollowsTheHardware) {
  // The results equal half the hardware threads, rounded down and held to 1..3: 5 gives 2, 64
  // gives 3, and an unknown count of 0 still gives one worker.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 1}, {1, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 3}, {64, 3}};
  for (const auto& [hardware, want] : cases) EXPECT_EQ(decode_pool_threads(hardware), want) << hardware;
  set_hardware_thread_source([]() -> std::uint32_t { return 5; });
  EXPECT_EQ(hardware_thread_count(), 5u);
  // A null source goes back to the standard library's count; the replacement would otherwise stay
  // in force for later callers.
  set_hardware_thread_source(nullptr);
  EXPECT_EQ(hardware_thread_count(), std::thread::hardware_concurrency());
}

std::shared_ptr<DecodeJob> job_of(std::uint32_t colour, std::uint16_t side) {
  auto job = std::make_shared<DecodeJob>();
  job->texture = texture_at(kTextures, side, side);
  job->row_bytes = side * 4u;
  // The job carries its own bytes, so the pool needs no guest memory here. With format 3 the
  // decoded pixels equal the words stored, which lets the tests predict them.
  job->bytes.resize(std::size_t{side} * side * 4);
  for (std::size_t i = 0; i < job->bytes.size(); i += 4) std::memcpy(&job->bytes[i], &colour, 4);
  return job;
}

TEST(DecodePoolTest, TheWaitingThreadDecodesQueuedJobsItself) {
  // No worker at all: every job is decoded by the thread that waits for it.
  auto pool = make_decode_pool(0);
  EXPECT_TRUE(pool->workers.empty());
  auto first = job_of(0x11223344u, 8);
  auto second = job_of(0x55667788u, 8);
  push_decode_job(*pool, first);
  push_decode_job(*pool, second);
  // The waiting thread takes jobs from the front of the queue until the one it wants is done, so
  // waiting for the second also finishes the first.
  wait_for_decode_job(*pool, *second);
  EXPECT_EQ(first->done, 1) << "taken first, in queue order";
  EXPECT_EQ(second->done, 1);
  EXPECT_EQ(second->decoded, 1);
  ASSERT_EQ(second->pixels.size(), 64u);
  EXPECT_EQ(second->pixels[63], 0x55667788u);
  EXPECT_TRUE(pool->queue.empty());
}

TEST(DecodePoolTest, WorkersDecodeAndDestroyingJoinsWithJobsQueued) {
  auto pool = make_decode_pool(2);
  EXPECT_EQ(pool->workers.size(), 2u);
  std::vector<std::shared_ptr<DecodeJob>> jobs;
  for (int i = 0; i < 40; ++i) {
    // The index sits in the low byte of the colour, so a result that ended up in the wrong job
    // shows: job 5 must come out as 0xFF000005.
    jobs.push_back(job_of(0xFF000000u | static_cast<std::uint32_t>(i), 64));
    push_decode_job(*pool, jobs.back());
  }
  wait_for_decode_job(*pool, *jobs[5]);
  EXPECT_EQ(jobs[5]->pixels.at(100), 0xFF000005u);
  // More queued: the destructor stops and joins the workers; what was not
  // taken stays undecoded.
  for (int i = 0; i < 200; ++i) push_decode_job(*pool, job_of(0xFFFFFFFFu, 256));
  // After the join no worker runs any more, so the jobs' fields can be read below without a lock.
  pool.reset();
  // Either outcome is allowed for a job, but one marked done must hold its full 4096 pixels.
  for (const auto& job : jobs) EXPECT_TRUE(job->done == 0 || job->pixels.size() == 64u * 64u);
}

// ---- On lavapipe ----

TEST(TextureUploadsOnLavapipe, StagingRingOverflowAndTheSubmissionOrder) {
  FARROW_REQUIRE_WINDOW();
  Impl impl;
  if (!texture_cache_bring_up(impl)) return;
  EXPECT_TRUE(async_uploads_enabled());

  VkBuffer buffer = VK_NULL_HANDLE;
  // Starts at a value no upload should return, so the first expected offset of 0 has to be written
  // by stage_upload.
  VkDeviceSize offset = 99;
  std::vector<std::uint8_t> bytes(6 * kTextureCacheMiB, 0x5A);

  impl.begin_frame();
  // Kept because current_frame moves on with later frames, while the checks below follow this one
  // slot.
  const std::uint32_t slot = impl.current_frame;
  // Offsets are rounded up to 16: 4 bytes end at 4, so the next piece starts at 16; its 20 bytes
  // end at 36, so the third starts at 48 and ends at 112, where the 6 MiB piece then begins.
  for (const auto& [length, want] : {std::pair<VkDeviceSize, VkDeviceSize>{4, 0}, {20, 16}, {64, 48}}) {
    ASSERT_TRUE(impl.stage_upload(bytes.data(), length, buffer, offset));
    EXPECT_EQ(offset, want);
    EXPECT_EQ(buffer, impl.frames[slot].staging_ring.buffer);
  }
  EXPECT_EQ(impl.frames[slot].staging_ring.size, 8 * kTextureCacheMiB);
  // 6 MiB of the ring in use: a 4 MiB texture takes a buffer of its own.
  ASSERT_TRUE(impl.stage_upload(bytes.data(), 6 * kTextureCacheMiB, buffer, offset));
  EXPECT_EQ(offset, 112u);
  std::vector<std::uint32_t> big(1024 * 1024);
  // The odd multiplier gives each index a different 32-bit value, so a shifted row or a misplaced
  // tile cannot pass for the right one.
  for (std::uint32_t i = 0; i < big.size(); ++i) big[i] = i * 2654435761u;
  TextureEntry large = impl.create_uploaded_texture(1024, 1024, big.data());
  ASSERT_NE(large.descriptor_set, VK_NULL_HANDLE);
  EXPECT_EQ(impl.frames[slot].overflow_buffers.size(), 1u);
  EXPECT_EQ(impl.batched_uploads, 1u);
  EXPECT_TRUE(impl.upload_begun);
  // A small one still fits the ring.
  const std::vector<std::uint32_t> small(16, 0xFF00FF00u);
  // The large texture did not use up ring space, so just under 2 MiB is left and 64 bytes still go
  // there, leaving the overflow count at 1.
  TextureEntry little = impl.create_uploaded_texture(4, 4, small.data());
  EXPECT_EQ(impl.frames[slot].overflow_buffers.size(), 1u);
  EXPECT_EQ(impl.batched_uploads, 2u);

  // Another command buffer gets no uploads; the frame's own gets them first.
  std::array<VkCommandBuffer, 2> other{};
  EXPECT_EQ(impl.collect_command_buffers(other, impl.present_command_buffers[0]), 1u);
  EXPECT_EQ(other[0], impl.present_command_buffers[0]);
  // The uploads stay open after the present buffer was collected; they still have to go out ahead
  // of the frame's draws.
  EXPECT_TRUE(impl.upload_begun);
  const std::vector<VkCommandBuffer> submitted = submit_collected(impl);
  ASSERT_EQ(submitted.size(), 2u);
  // Uploads come first so that the copies are recorded ahead of the draws that sample the
  // textures.
  EXPECT_EQ(submitted[0], impl.frames[slot].upload_command_buffer);
  EXPECT_EQ(submitted[1], impl.frames[slot].command_buffer);
  EXPECT_FALSE(impl.upload_begun);
  {
    vkDeviceWaitIdle(impl.device);
    // Lives in its own scope, so the bench is gone before the next frame begins.
    TextureReader reader(impl);
    EXPECT_TRUE(near_pixels(reader.read(large.descriptor_set, 1024, 1024), big));
    EXPECT_EQ(reader.read(little.descriptor_set, 4, 4), small);
  }

  // The overflow buffer goes when the slot starts its next frame; the ring
  // starts again at 0.
  impl.begin_frame();
  // There are two frame slots, so one frame in the other slot is needed before this one comes
  // round. Until then the overflow buffer is kept, since the graphics queue may still be reading
  // from it.
  impl.submit_frame();
  EXPECT_EQ(impl.frames[slot].overflow_buffers.size(), 1u);
  impl.begin_frame();
  ASSERT_EQ(impl.current_frame, slot);
  EXPECT_TRUE(impl.frames[slot].overflow_buffers.empty());
  EXPECT_EQ(impl.ring_offset, 0u);
  EXPECT_EQ(impl.batched_uploads, 0u);
  ASSERT_TRUE(impl.stage_upload(bytes.data(), 4, buffer, offset));
  EXPECT_EQ(offset, 0u);

  // A texture retired while an interpolated present still runs waits for a
  // later release after that present's fence signalled.
  impl.retire_texture(large);
  ASSERT_EQ(impl.frames[slot].retired_textures.size(), 1u);
  // An unsignalled fence stands for a present that is still running; no such present is really
  // submitted.
  ASSERT_EQ(vkResetFences(impl.device, 1, &impl.present_fences[1]), VK_SUCCESS);
  impl.submit_frame();
  impl.begin_frame();
  impl.submit_frame();
  impl.begin_frame();
  ASSERT_EQ(impl.current_frame, slot);
  EXPECT_EQ(impl.frames[slot].retired_textures.size(), 1u) << "the present's fence has not signalled";
  VkSubmitInfo empty{};
  empty.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  // A submission without work whose one effect is to signal the fence, as the end of the present
  // would.
  ASSERT_EQ(vkQueueSubmit(impl.queue, 1, &empty, impl.present_fences[1]), VK_SUCCESS);
  ASSERT_EQ(vkWaitForFences(impl.device, 1, &impl.present_fences[1], VK_TRUE, UINT64_MAX), VK_SUCCESS);
  // Two more frames bring the same slot round again; with the fence signalled, its start now
  // releases the texture.
  impl.submit_frame();
  impl.begin_frame();
  impl.submit_frame();
  impl.begin_frame();
  EXPECT_TRUE(impl.frames[slot].retired_textures.empty());
  impl.submit_frame();
  vkDeviceWaitIdle(impl.device);
  // The large texture went through retirement and is already gone; this one was never retired or
  // put in the cache, so the test destroys it.
  impl.destroy_texture(little);
  impl.shutdown();
}

// The box filter of one level from the one above (w x h, both even or 1).
std::vector<std::uint32_t> box_filter(const std::vector<std::uint32_t>& above, std::uint32_t w, std::uint32_t h) {
  const std::uint32_t nw = std::max<std::uint32_t>(w / 2, 1);
  const std::uint32_t nh = std::max<std::uint32_t>(h / 2, 1);
  std::vector<std::uint32_t> out(std::size_t{nw} * nh);
  for (std::uint32_t y = 0; y < nh; ++y) {
    for (std::uint32_t x = 0; x < nw; ++x) {
      std::uint32_t pixel = 0;
      for (int c = 0; c < 4; ++c) {
        std::uint32_t sum = 0;
        std::uint32_t n = 0;
        // A side that is already 1 has no second texel to average, so n is 4, 2 or 1.
        for (std::uint32_t dy = 0; dy < (h > 1 ? 2u : 1u); ++dy) {
          for (std::uint32_t dx = 0; dx < (w > 1 ? 2u : 1u); ++dx) {
            sum += (above[(2 * y + dy) * w + 2 * x + dx] >> (8 * c)) & 0xFF;
            ++n;
          }
        }
        // Adding n / 2 rounds to nearest: channel values 1, 2, 2, 2 sum to 7, and (7 + 2) / 4
        // gives 2 where plain division would give 1.
        pixel |= ((sum + n / 2) / n) << (8 * c);
      }
      out[y * nw + x] = pixel;
    }
  }
  return out;
}

TEST(TextureUploadsOnLavapipe, MipChainsAreBoxFiltered) {
  FARROW_REQUIRE_WINDOW();
  RendererSettings settings;
  settings.anisotropy = 4;
  // Installed before init, so the renderer sees the anisotropy setting when it sets itself up; the
  // mip chain depends on it.
  renderer_queries().settings = [settings] { return settings; };
  Impl impl;
  if (!texture_cache_bring_up(impl)) return;
  ASSERT_GT(impl.max_anisotropy, 1.0f);

  std::mt19937 random(7);
  std::vector<std::uint32_t> pixels(256 * 256);
  for (std::uint32_t& p : pixels) p = random();
  // At once (no frame open), then batched into a frame.
  TextureEntry immediate = impl.create_uploaded_texture(256, 256, pixels.data());
  ASSERT_NE(immediate.descriptor_set, VK_NULL_HANDLE);
  impl.begin_frame();
  TextureEntry batched = impl.create_uploaded_texture(256, 256, pixels.data());
  ASSERT_NE(batched.descriptor_set, VK_NULL_HANDLE);
  EXPECT_EQ(impl.batched_uploads, 1u);
  impl.submit_frame();
  for (const TextureEntry* texture : {&immediate, &batched}) {
    std::vector<std::uint32_t> above = read_level(impl, texture->image, 256, 256, 0);
    // Level 0 is a plain copy and must match exactly; the filtered levels get a slack of 1 for
    // rounding.
    EXPECT_EQ(above, pixels);
    std::uint32_t side = 256;
    for (std::uint32_t level = 1; level < 9; ++level) {
      const std::vector<std::uint32_t> got = read_level(impl, texture->image, 256, 256, level);
      EXPECT_TRUE(near_pixels(got, box_filter(above, side, side))) << "level " << level;
      // The next level is predicted from the texels just read, not from a chain computed here, so
      // an allowed difference of 1 does not add up over eight levels.
      above = got;
      side /= 2;
    }
  }
  // A 300x20 texture: nine levels, down to 1x1.
  std::vector<std::uint32_t> odd(300 * 20, 0xFF336699u);
  TextureEntry wide = impl.create_uploaded_texture(300, 20, odd.data());
  ASSERT_NE(wide.descriptor_set, VK_NULL_HANDLE);
  EXPECT_TRUE(near_pixels(read_level(impl, wide.image, 300, 20, 8), {0xFF336699u}));
  vkDeviceWaitIdle(impl.device);
  for (TextureEntry* t : {&immediate, &batched, &wide}) impl.destroy_texture(*t);
  impl.shutdown();
}

TEST(TextureCacheOnLavapipe, LookupsContentEvictionAndWhiteTextures) {
  FARROW_REQUIRE_WINDOW();
  // With room for two textures, the third new one already forces an eviction.
  testing_support::set_environment("FARROW_TEXTURE_CACHE_LIMIT", "2");
  testing_support::set_environment("FARROW_TRACE_WHITE_TEXTURES", "1");
  Impl impl;
  if (!texture_cache_bring_up(impl)) return;
  tandril::GuestMemory memory{0x02000000};
  const TextureState a = texture_at(kTextures, 8, 8);
  const TextureState b = texture_at(kTextures + 0x1000, 8, 8);
  const TextureState c = texture_at(kTextures + 0x2000, 8, 8);
  fill_texture(memory, a.address, 64, 0xFF0000FFu);
  fill_texture(memory, b.address, 64, 0xFF00FF00u);
  fill_texture(memory, c.address, 64, 0xFFFF0000u);

  // No frame open: decoded and uploaded at once.
  TextureEntry* first = impl.lookup_texture(memory, texture_cache_draw_of(a));
  ASSERT_NE(first, &impl.white_texture);
  EXPECT_TRUE(impl.pending_decodes.empty());
  TextureReader reader(impl);
  EXPECT_EQ(reader.read(first->descriptor_set, 8, 8), std::vector<std::uint32_t>(64, 0xFF0000FFu));
  // Sharp textures: the set is pointed at the nearest sampler, same texels.
  impl.sharp_textures = true;
  // Changing sharp_textures does not by itself touch a descriptor set that exists; it has to be
  // rewritten. This happens with no frame open, so no recorded draw is using the set.
  impl.rewrite_texture_descriptor(*first);
  EXPECT_EQ(reader.read(first->descriptor_set, 8, 8), std::vector<std::uint32_t>(64, 0xFF0000FFu));
  impl.sharp_textures = false;
  impl.rewrite_texture_descriptor(*first);
  const std::uint64_t serial = impl.texture_serial;
  EXPECT_EQ(impl.lookup_texture(memory, texture_cache_draw_of(a)), first);
  EXPECT_EQ(impl.texture_serial, serial + 1) << "a hit is a use";

  // During a frame: decoded on the pool, uploaded before the submit.
  impl.begin_frame();
  TextureEntry* second = impl.lookup_texture(memory, texture_cache_draw_of(b));
  EXPECT_EQ(impl.pending_decodes.size(), 1u);
  // The pool does not exist until a lookup during a frame needs it.
  ASSERT_NE(impl.decode_pool, nullptr);
  EXPECT_EQ(impl.texture_cache.size(), 2u);
  EXPECT_EQ(impl.lookup_texture(memory, texture_cache_draw_of(a)), first);  // a is now the most recent
  const std::uint64_t generation = impl.cache_generation;
  // Copied out now, because the lookup of c evicts b's entry and the pointer must not be used
  // after that.
  const std::uint64_t b_use = second->last_use;
  const VkDescriptorSet b_set = second->descriptor_set;

  // The third new texture evicts the least recently used: b.
  TextureEntry* third = impl.lookup_texture(memory, texture_cache_draw_of(c));
  ASSERT_NE(third, &impl.white_texture);
  EXPECT_EQ(impl.texture_cache.size(), 2u);
  EXPECT_EQ(impl.cache_generation, generation + 1);
  EXPECT_EQ(impl.eviction_mark, b_use);
  ASSERT_EQ(impl.frames[impl.current_frame].retired_textures.size(), 1u);
  EXPECT_EQ(impl.frames[impl.current_frame].retired_textures[0].descriptor_set, b_set);
  // Both b and c are waiting. Evicting b dropped its entry but not its queued decode, so the image
  // has to stay alive until the upload has run.
  EXPECT_EQ(impl.pending_decodes.size(), 2u) << "b's decode still lands in its retired image";

  // Bytes changed within one list are not seen; after the list ends they are.
  fill_texture(memory, c.address, 64, 0xFF00FFFFu);
  // Within a list, the same description is answered from the earlier lookup without reading the
  // bytes again, which is why the changed colour goes unnoticed.
  EXPECT_EQ(impl.lookup_texture(memory, texture_cache_draw_of(c)), third);
  impl.invalidate_texture_lookups();
  EXPECT_EQ(impl.last_lookup, nullptr);
  EXPECT_TRUE(impl.texture_lookups.empty());
  // The new bytes give a new content key, so the old entry is not updated in place. The room comes
  // from a, last used before c, which leaves third valid for the comparison below.
  TextureEntry* changed = impl.lookup_texture(memory, texture_cache_draw_of(c));
  ASSERT_NE(changed, &impl.white_texture);
  EXPECT_NE(changed->descriptor_set, third->descriptor_set) << "a new entry for the new bytes";
  // Kept by value, since later lookups may evict the entry before its texels are read back after
  // the submit.
  const VkDescriptorSet changed_set = changed->descriptor_set;

  // A DXT1 texture is decoded at once even during a frame.
  const TextureState dxt = texture_at(kTextures + 0x3000, 8, 8, 8);
  for (std::uint32_t block = 0; block < 4; ++block) {
    memory.store32(dxt.address + block * 8, 0x001FF800u);  // colour 0 red, colour 1 blue... in 565
    memory.store32(dxt.address + block * 8 + 4, 0);
  }
  const std::size_t pending = impl.pending_decodes.size();
  TextureEntry* compressed = impl.lookup_texture(memory, texture_cache_draw_of(dxt));
  EXPECT_NE(compressed, &impl.white_texture);
  EXPECT_EQ(impl.pending_decodes.size(), pending);

  // Too wide: the white texture, traced once per content key.
  ::testing::internal::CaptureStderr();
  const TextureState wide = texture_at(kTextures, 1025, 4);
  const TextureState wide_elsewhere = texture_at(kTextures + 0x8000, 1025, 4);
  EXPECT_EQ(impl.lookup_texture(memory, texture_cache_draw_of(wide)), &impl.white_texture);
  EXPECT_EQ(impl.lookup_texture(memory, texture_cache_draw_of(wide)), &impl.white_texture);
  // Starting a new list makes the next lookup go by content again, and the line is still not
  // repeated. Four lookups give two lines, one for each address.
  impl.invalidate_texture_lookups();
  EXPECT_EQ(impl.lookup_texture(memory, texture_cache_draw_of(wide)), &impl.white_texture);
  EXPECT_EQ(impl.lookup_texture(memory, texture_cache_draw_of(wide_elsewhere)), &impl.white_texture);
  const std::string traced = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(traced,
            "[white-texture] addr=0x08800000 buffer_width=1025 size=1025x4 format=3 swizzled=0 clut=0x00000000 "
            "clut_format=0 in_memory=1\n"
            "[white-texture] addr=0x08808000 buffer_width=1025 size=1025x4 format=3 swizzled=0 clut=0x00000000 "
            "clut_format=0 in_memory=1\n");

  impl.submit_frame();
  // Submitting the frame waits for its queued decodes and uploads them, so none is left over.
  EXPECT_TRUE(impl.pending_decodes.empty());
  EXPECT_EQ(reader.read(changed_set, 8, 8), std::vector<std::uint32_t>(64, 0xFF00FFFFu));
  reader.bench.reset();
  impl.shutdown();
}

TEST(TextureCacheOnLavapipe, SyncUploadsEvictATextureTheFrameAlreadyDrew) {
  FARROW_REQUIRE_WINDOW();
  testing_support::set_environment("FARROW_TEXTURE_CACHE_LIMIT", "2");
  testing_support::set_environment("FARROW_SYNC_UPLOADS", "1");
  Impl impl;
  if (!texture_cache_bring_up(impl)) return;
  EXPECT_FALSE(async_uploads_enabled());
  tandril::GuestMemory memory{0x02000000};
  const TextureState a = texture_at(kTextures, 4, 4);
  const TextureState b = texture_at(kTextures + 0x1000, 4, 4);
  const TextureState c = texture_at(kTextures + 0x2000, 4, 4);
  fill_texture(memory, a.address, 16, rgba(255, 0, 0, 255));
  fill_texture(memory, b.address, 16, rgba(0, 255, 0, 255));
  fill_texture(memory, c.address, 16, rgba(0, 0, 255, 255));

  std::string error;
  // Held by pointer so that it can be released ahead of shutdown at the end of the test.
  auto bench_holder = std::make_unique<DrawBench>(impl);
  DrawBench& bench = *bench_holder;
  ASSERT_TRUE(bench.ready(error)) << error;
  auto textured = [](float x0, float x1, VkDescriptorSet set) {
    Draw d;
    d.key.color_mask = 15;
    d.key.depth_func = 1;
    d.push.viewport[2] = 1.0f;
    d.push.texture_params[0] = 1;
    d.push.texture_params[1] = 3;  // replace
    d.vertices = quad(x0, 0, x1, 272, 0, rgba(255, 255, 255, 255));
    for (testing::Vertex& v : d.vertices) v.nx = 0, v.ny = 0, v.nz = 1, v.w = 1;
    d.texture = set;
    return d;
  };

  impl.begin_frame();
  TextureEntry* red = impl.lookup_texture(memory, texture_cache_draw_of(a));
  ASSERT_NE(red, &impl.white_texture);
  ASSERT_TRUE(bench.record_draw(impl.command_buffer, textured(0, 240, red->descriptor_set), 0, true, error)) << error;
  // Saved before the next lookups, because the entry red points to is the one that gets evicted.
  const VkDescriptorSet drawn = red->descriptor_set;
  ASSERT_NE(impl.lookup_texture(memory, texture_cache_draw_of(b)), &impl.white_texture);
  // The third texture evicts the first, whose set the frame already bound.
  TextureEntry* blue = impl.lookup_texture(memory, texture_cache_draw_of(c));
  ASSERT_NE(blue, &impl.white_texture);
  ASSERT_EQ(impl.frames[impl.current_frame].retired_textures.size(), 1u);
  // The texture is retired, not destroyed: the draw recorded above still refers to its descriptor
  // set and is not submitted yet.
  EXPECT_EQ(impl.frames[impl.current_frame].retired_textures[0].descriptor_set, drawn);
  ASSERT_TRUE(bench.record_draw(impl.command_buffer, textured(240, 480, blue->descriptor_set), 65536, false, error))
      << error;
  // With synchronous uploads the texels were sent at lookup time, so the frame has no upload batch
  // to collect.
  EXPECT_FALSE(impl.upload_begun);
  EXPECT_EQ(impl.batched_uploads, 0u);
  const std::vector<VkCommandBuffer> submitted = submit_collected(impl);
  EXPECT_EQ(submitted, std::vector<VkCommandBuffer>{impl.command_buffer}) << "only the frame's own";
  vkDeviceWaitIdle(impl.device);
  const std::vector<std::uint32_t> pixels = bench.read_colour(error);
  ASSERT_FALSE(pixels.empty()) << error;
  // Column 100 lies in the left half, drawn with the evicted texture, and column 400 in the right
  // half. Red on the left shows that the evicted texture kept its texels until the frame ran.
  EXPECT_EQ(pixels[100 * DrawBench::kWidth + 100], rgba(255, 0, 0, 255));
  EXPECT_EQ(pixels[100 * DrawBench::kWidth + 400], rgba(0, 0, 255, 255));

  // An immediate upload whose submit (or staging buffer, or command buffer)
  // fails leaves the texture white and uncached, with one note.
  const TextureState d = texture_at(kTextures + 0x3000, 4, 4);
  const TextureState e = texture_at(kTextures + 0x4000, 4, 4);
  fill_texture(memory, d.address, 16, rgba(9, 9, 9, 255));
  fill_texture(memory, e.address, 16, rgba(7, 7, 7, 255));
  ::testing::internal::CaptureStderr();
  for (const char* step : {"submit", "staging", "command buffer"}) {
    // Static, so the hook below can read the current step without capturing it.
    static const char* failing = nullptr;
    failing = step;
    // Made afresh for each step: the kept staging buffer and command buffer
    // would skip those steps.
    vkDeviceWaitIdle(impl.device);
    impl.destroy_staging_buffer();
    if (impl.immediate_command_buffer != VK_NULL_HANDLE) {
      // The wait above matters here as well: a command buffer must not be freed while it is still
      // pending on the queue.
      vkFreeCommandBuffers(impl.device, impl.command_pool, 1, &impl.immediate_command_buffer);
      impl.immediate_command_buffer = VK_NULL_HANDLE;
    }
    impl.upload_fault = [](const char* s) { return std::strcmp(s, failing) == 0; };
    EXPECT_EQ(impl.lookup_texture(memory, texture_cache_draw_of(d)), &impl.white_texture) << step;
    EXPECT_EQ(impl.lookup_texture(memory, texture_cache_draw_of(e)), &impl.white_texture) << step;
    // Ends the list, so the next step looks both textures up afresh.
    impl.invalidate_texture_lookups();
  }
  // Six lookups failed at three different steps, yet one line appears. It names the submit because
  // that step came first.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[render] a texture upload failed (vkQueueSubmit); such textures draw white\n");
  // A failed texture must not stay under its content key, or later lookups would find it and never
  // try the upload again.
  EXPECT_FALSE(impl.texture_cache.contains(texture_content_key(memory, d)));
  EXPECT_FALSE(impl.texture_cache.contains(texture_content_key(memory, e)));
  impl.upload_fault = nullptr;
  TextureEntry* grey = impl.lookup_texture(memory, texture_cache_draw_of(d));
  ASSERT_NE(grey, &impl.white_texture) << "tried again at the next lookup";
  {
    TextureReader reader(impl);
    EXPECT_EQ(reader.read(grey->descriptor_set, 4, 4), std::vector<std::uint32_t>(16, rgba(9, 9, 9, 255)));
  }
  bench_holder.reset();
  impl.shutdown();
}

TEST(TextureCacheOnLavapipe, PoolDecodesMatchTheEmulationThreadAndPackHeights) {
  FARROW_REQUIRE_WINDOW();
  // Five hardware threads give two workers, whatever machine runs the test.
  set_hardware_thread_source([]() -> std::uint32_t { return 5; });
  Impl impl;
  if (!texture_cache_bring_up(impl)) return;
  tandril::GuestMemory memory{0x02000000};
  std::mt19937 random(11);
  std::vector<std::uint8_t> clut(2048);
  for (std::uint8_t& byte : clut) byte = static_cast<std::uint8_t>(random());
  memory.copy_in(kClut, clut);

  // Formats 0-7, swizzled or not: the same bytes at two addresses, one
  // decoded with no frame open (at once), one on the pool.
  struct Pair {
    TextureState at_once;
    TextureState pooled;
    // These pointers are kept across later lookups, which works as long as none of the textures is
    // evicted in between.
    TextureEntry* first = nullptr;
    TextureEntry* second = nullptr;
  };
  std::vector<Pair> pairs;
  std::uint32_t address = kTextures;
  for (std::uint8_t format = 0; format < 8; ++format) {
    for (std::uint8_t swizzled = 0; swizzled < 2; ++swizzled) {
      Pair p;
      p.at_once = texture_at(address, 32, 16, format);
      p.at_once.swizzled = swizzled;
      p.at_once.clut_address = kClut;
      // Goes through the four palette formats twice, so formats 4 and up meet each of them.
      p.at_once.clut_format = format & 3;
      p.at_once.clut_mask = 0xFF;
      // Enough for 4 bytes per texel, the widest case; smaller formats read just the start of it.
      const std::uint32_t length = 32 * 16 * 4;
      std::vector<std::uint8_t> texels(length);
      for (std::uint8_t& byte : texels) byte = static_cast<std::uint8_t>(random());
      memory.copy_in(address, texels);
      // The copy follows directly after the original. Its different address makes it a texture of
      // its own, so it is decoded again rather than found in the cache.
      memory.copy_in(address + length, texels);
      p.pooled = p.at_once;
      p.pooled.address = address + length;
      address += 2 * length;
      pairs.push_back(p);
    }
  }
  for (Pair& p : pairs) p.first = impl.lookup_texture(memory, texture_cache_draw_of(p.at_once));
  // With no frame open the decodes ran on the calling thread, so no pool was made.
  EXPECT_EQ(impl.decode_pool, nullptr);
  impl.begin_frame();
  for (Pair& p : pairs) p.second = impl.lookup_texture(memory, texture_cache_draw_of(p.pooled));
  EXPECT_EQ(impl.pending_decodes.size(), pairs.size());
  ASSERT_NE(impl.decode_pool, nullptr);
  EXPECT_EQ(impl.decode_pool->workers.size(), 2u) << "5 hardware threads";

  // A job that failed uploads transparent black.
  TextureEntry failed = impl.create_texture(4, 4);
  auto job = std::make_shared<DecodeJob>();
  // White pixels in a job marked as not decoded: had the upload used them, the read-back would be
  // white instead of zero.
  job->pixels.assign(16, 0xFFFFFFFFu);
  job->done = 1;
  job->decoded = 0;
  // Goes straight to the pending list without passing through the pool's queue. With done already
  // set, the submit has nothing to wait for.
  impl.pending_decodes.push_back(PendingDecode{job, failed.image, 4, 4});
  impl.submit_frame();
  {
    vkDeviceWaitIdle(impl.device);
    TextureReader reader(impl);
    for (const Pair& p : pairs) {
      ASSERT_NE(p.first, &impl.white_texture);
      ASSERT_NE(p.second, &impl.white_texture);
      const std::vector<std::uint32_t> pooled = reader.read(p.second->descriptor_set, 32, 16);
      EXPECT_EQ(pooled.size(), 32u * 16u);
      EXPECT_EQ(pooled, reader.read(p.first->descriptor_set, 32, 16))
          << "format " << int{p.at_once.format} << " swizzled " << int{p.at_once.swizzled};
    }
    EXPECT_EQ(reader.read(failed.descriptor_set, 4, 4), std::vector<std::uint32_t>(16, 0u));
  }
  // Made directly and not in the cache, so the test has to release it.
  impl.destroy_texture(failed);

  // A fake open pack: the heights it is asked for.
  std::vector<std::uint16_t> asked;
  impl.find_replacement = [&](tandril::GuestMemory&, const TextureState&, std::uint16_t height) {
    asked.push_back(height);
    return std::shared_ptr<Replacement>();
  };
  const TextureState tall = texture_at(kTextures, 512, 512);
  // A 512x512 texture with 4 bytes per texel fills 0x100000 bytes, so this one starts right behind
  // the first and does not overlap it.
  const TextureState other = texture_at(kTextures + 0x100000, 512, 512);
  const TextureState low = texture_at(kTextures + 0x200000, 256, 256);
  impl.lookup_texture(memory, texture_cache_draw_of(tall, true, 100));
  impl.lookup_texture(memory, texture_cache_draw_of(tall, true, 300));
  // The new texture uses 100 rows and is asked for at 272; the hit that uses 300 rows goes beyond
  // that and asks for the full 512.
  EXPECT_EQ(asked, (std::vector<std::uint16_t>{272, 512}));
  asked.clear();
  impl.lookup_texture(memory, texture_cache_draw_of(other, true, 300));
  impl.lookup_texture(memory, texture_cache_draw_of(other, false));
  // A new texture that already uses 300 rows starts at 300, and the transformed draw then raises
  // it to 512.
  EXPECT_EQ(asked, (std::vector<std::uint16_t>{300, 512}));
  asked.clear();
  impl.lookup_texture(memory, texture_cache_draw_of(low, true, 100));
  impl.lookup_texture(memory, texture_cache_draw_of(low, false));
  impl.lookup_texture(memory, texture_cache_draw_of(low, true, 300));
  EXPECT_EQ(asked, std::vector<std::uint16_t>{0}) << "asked once when made, with its own height";
  impl.shutdown();
}

TEST(TextureCacheOnLavapipe, ABurstOfRetiredTexturesGetsAnotherPool) {
  FARROW_REQUIRE_WINDOW();
  testing_support::set_environment("FARROW_TEXTURE_CACHE_LIMIT", "2");
  Impl impl;
  if (!texture_cache_bring_up(impl)) return;
  tandril::GuestMemory memory{0x02000000};
  constexpr std::uint32_t kBurst = 2300;  // more than the draw pool's sets
  // Textures are 2x2 texels, so 16 bytes apart; the index in the first texel makes the contents
  // differ as well.
  for (std::uint32_t i = 0; i < kBurst; ++i) memory.store32(kTextures + 16 * i, 0xFF000000u | i);
  // One frame stays open for the whole burst, so evicted textures pile up in its slot and their
  // descriptor sets cannot be reused yet.
  impl.begin_frame();
  ::testing::internal::CaptureStdout();
  std::uint32_t white = 0;
  for (std::uint32_t i = 0; i < kBurst; ++i) {
    if (impl.lookup_texture(memory, texture_cache_draw_of(texture_at(kTextures + 16 * i, 2, 2))) == &impl.white_texture) ++white;
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Running out of sets must lead to another pool, not to white textures.
  EXPECT_EQ(white, 0u);
  EXPECT_EQ(count_lines(out, "[render] the texture descriptor pool is full; another pool of 2114 sets was added\n"),
            1u);
  // With a limit of 2, all but the last two textures have been evicted: 2300 - 2 = 2298.
  EXPECT_EQ(impl.frames[impl.current_frame].retired_textures.size(), kBurst - 2);
  EXPECT_GE(impl.texture_set_pools.size(), 2u);
  impl.submit_frame();
  vkDeviceWaitIdle(impl.device);
  impl.shutdown();
}

}  // namespace
}  // namespace velmora::gpu
