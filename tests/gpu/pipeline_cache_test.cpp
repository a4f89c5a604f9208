// The draw pipelines, the driver's pipeline cache file and the keys file, and
// the background prewarm, on lavapipe with the validation layer on. Each case
// brings the renderer up a few times over one data folder of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/paths.h"
#include "capped_wait.h"
#include "gpu/renderer_impl.h"
#include "gpu/renderer_settings.h"
#include "planted_links.h"
#include "test_environment.h"

namespace velmora::gpu {
namespace {

namespace fs = std::filesystem;
using Impl = VulkanRenderer::Impl;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A data folder of the case's own, named to the renderer through its query.
struct DataFolder {
  explicit DataFolder(const char* name)
      : path(fs::temp_directory_path() / (std::string("farrow-") + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
    const fs::path folder = path;
    renderer_queries().data_directory = [folder] { return folder; };
  }
  ~DataFolder() { fs::remove_all(path); }
  fs::path cache() const { return path / "pipeline_cache.bin"; }
  fs::path keys() const { return path / "pipeline_keys.bin"; }
  fs::path path;
};

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint32_t w = 0;
  std::memcpy(&w, bytes.data() + at, 4);
  return w;
}

// Brings a renderer up and returns what init printed.
std::string init(Impl& impl) {
  std::string error;
  ::testing::internal::CaptureStdout();
  const bool ok = impl.init("Farrow pipelines", error);
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::cout << out;
  EXPECT_TRUE(ok) << error;
  return out;
}

std::string shutdown(Impl& impl) {
  ::testing::internal::CaptureStdout();
  impl.shutdown();
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::cout << out;
  return out;
}

PipelineKey key_number(std::uint32_t n) {
  PipelineKey key;
  key.color_mask = 15;
  key.depth_func = n % 8;
  key.blend = n % 2 != 0 ? 1 : 0;
  key.src_factor = 2;
  key.dst_factor = 3;
  key.alpha_test = (n / 8) % 2 != 0 ? 1 : 0;
  return key;
}

// Waits (at most 20 s) for the prewarm thread's map to hold n pipelines.
bool wait_for_prewarm(Impl& impl, std::size_t n) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    {
      const std::lock_guard lock(impl.prewarm->mutex);
      if (impl.prewarm->pipelines.size() >= n) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The injected clock of the save rule.
std::atomic<std::int64_t> fake_ns{1'000'000'000'000};
tandril::TimePoint fake_clock() { return tandril::TimePoint(std::chrono::nanoseconds(fake_ns.load())); }

TEST(PipelinesOnLavapipe, LookupsAndTheSaveAfterABurst) {
  FARROW_REQUIRE_WINDOW();
  DataFolder data("pipelines-burst");
  write_bytes(data.cache(), std::vector<std::uint8_t>(20, 7));
  tandril::set_steady_clock(fake_clock);
  Impl impl;
  const std::string out = init(impl);
  EXPECT_TRUE(contains(out, "[render] pipeline cache: new, the old one was too short\n")) << out;
  ASSERT_NE(impl.pipeline_cache, VK_NULL_HANDLE);
  EXPECT_EQ(impl.pipeline_keys_path, data.keys());
  EXPECT_FALSE(impl.prewarm->thread.joinable());  // no keys file yet

  // Lookups: made once, then found again through the map and the one-entry
  // cache.
  const VkPipeline first = impl.find_pipeline(key_number(0));
  ASSERT_NE(first, VK_NULL_HANDLE);
  EXPECT_EQ(impl.find_pipeline(key_number(0)), first);
  const VkPipeline second = impl.find_pipeline(key_number(1));
  ASSERT_NE(second, VK_NULL_HANDLE);
  EXPECT_NE(second, first);
  EXPECT_EQ(impl.find_pipeline(key_number(0)), first);
  PipelineKey raw = key_number(1);
  raw.raw_vertices = 1;
  const VkPipeline third = impl.find_pipeline(raw);
  ASSERT_NE(third, VK_NULL_HANDLE);
  EXPECT_EQ(impl.pipelines.size(), 3u);
  EXPECT_EQ(impl.new_pipelines, 3u);
  EXPECT_EQ(impl.last_pipeline, third);

  // The burst is saved once, no sooner than 3 s after its last pipeline.
  ::testing::internal::CaptureStdout();
  impl.save_pipeline_cache(false);
  fake_ns += 2'999'999'999;
  impl.save_pipeline_cache(false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(data.keys()));
  EXPECT_EQ(read_bytes(data.cache()).size(), 20u);
  fake_ns += 1;
  ::testing::internal::CaptureStdout();
  impl.save_pipeline_cache(false);
  impl.save_pipeline_cache(false);
  fake_ns += 10'000'000'000;
  impl.save_pipeline_cache(false);
  const std::string saved = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(saved.starts_with("[render] 3 new pipelines in ")) << saved;
  EXPECT_TRUE(saved.ends_with(" ms, 3 so far; pipeline cache saved\n")) << saved;
  EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 1) << saved;

  // What was written: the device's cache, and the three keys in key order.
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(impl.physical_device, &properties);
  const std::vector<std::uint8_t> cache = read_bytes(data.cache());
  ASSERT_GE(cache.size(), 32u);
  EXPECT_EQ(word_at(cache, 8), properties.vendorID);
  EXPECT_FALSE(fs::exists(fs::path(data.cache()) += ".partial"));
  const auto keys = read_pipeline_keys_file(read_bytes(data.keys()));
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_TRUE(pipeline_keys_equal((*keys)[0], key_number(0)));
  EXPECT_TRUE(pipeline_keys_equal((*keys)[1], key_number(1)));
  EXPECT_TRUE(pipeline_keys_equal((*keys)[2], raw));

  // Shutdown saves nothing more (nothing new) and releases every pipeline,
  // validation-clean.
  EXPECT_EQ(shutdown(impl), "");
  EXPECT_TRUE(impl.pipelines.empty());
  EXPECT_EQ(impl.pipeline_cache, VK_NULL_HANDLE);
}

TEST(PipelinesOnLavapipe, ForeignCacheIsReplacedAndTheNextRunPrewarms) {
  FARROW_REQUIRE_WINDOW();
  DataFolder data("pipelines-prewarm");
  // Run 1: another vendor's cache, and a keys file whose count (3) does not
  // match its two keys.
  std::vector<std::uint8_t> foreign(64, 0);
  const std::uint32_t header[4] = {32, 1, 0x10DE, 0x2204};
  std::memcpy(foreign.data(), header, sizeof header);
  write_bytes(data.cache(), foreign);
  std::vector<std::uint8_t> bad_keys = pipeline_keys_file(std::vector<PipelineKey>{key_number(4), key_number(5)});
  bad_keys[12] = 3;
  write_bytes(data.keys(), bad_keys);
  {
    Impl impl;
    const std::string out = init(impl);
    EXPECT_TRUE(contains(out, "[render] pipeline cache: new, the old one was made by another device or driver\n"))
        << out;
    EXPECT_FALSE(impl.prewarm->thread.joinable());  // the keys file is ignored
    EXPECT_FALSE(contains(out, "made in the background"));
    ASSERT_NE(impl.find_pipeline(key_number(2)), VK_NULL_HANDLE);
    ASSERT_NE(impl.find_pipeline(key_number(3)), VK_NULL_HANDLE);
    const std::string down = shutdown(impl);
    EXPECT_TRUE(contains(down, "[render] 2 new pipelines in ")) << down;
    EXPECT_FALSE(contains(down, "came from the background prewarm")) << down;
  }
  VkPhysicalDeviceProperties properties{};
  {
    // The cache now carries this device's header.
    const std::vector<std::uint8_t> cache = read_bytes(data.cache());
    ASSERT_GE(cache.size(), 32u);
    EXPECT_EQ(word_at(cache, 8), 0x10005u);  // lavapipe's vendor id
    const auto keys = read_pipeline_keys_file(read_bytes(data.keys()));
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(keys->size(), 2u);
  }

  // Run 2: the cache is used and the two pipelines come from the prewarm.
  {
    Impl impl;
    const std::string out = init(impl);
    EXPECT_TRUE(contains(out, " KiB from " + path_to_utf8(data.cache()) + "\n")) << out;
    ASSERT_TRUE(impl.prewarm->thread.joinable());
    ASSERT_TRUE(wait_for_prewarm(impl, 2));
    vkGetPhysicalDeviceProperties(impl.physical_device, &properties);
    const VkPipeline a = impl.find_pipeline(key_number(2));
    const VkPipeline b = impl.find_pipeline(key_number(3));
    EXPECT_NE(a, VK_NULL_HANDLE);
    EXPECT_NE(b, VK_NULL_HANDLE);
    EXPECT_EQ(impl.prewarm_used, 2u);
    EXPECT_EQ(impl.new_pipelines, 0u);
    const std::string down = shutdown(impl);
    EXPECT_TRUE(contains(down, "[render] 2 pipelines came from the background prewarm\n")) << down;
    EXPECT_FALSE(contains(down, "new pipeline")) << down;
  }

  // Run 3: a 1,025-byte cache with this device's header is reported as 2 KiB;
  // a bare keys header starts the thread, which makes nothing.
  std::vector<std::uint8_t> cache = read_bytes(data.cache());
  cache.resize(1025, 0);
  write_bytes(data.cache(), cache);
  write_bytes(data.keys(), pipeline_keys_file({}));
  {
    // The thread's line may come at any moment after init: one capture over
    // init and the end of the thread.
    Impl impl;
    std::string error;
    ::testing::internal::CaptureStdout();
    const bool ok = impl.init("Farrow pipelines", error);
    const bool started = impl.prewarm->thread.joinable();
    if (started) testing_support::join_within(impl.prewarm->thread, "the pipeline prewarm thread");
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::cout << out;
    ASSERT_TRUE(ok) << error;
    ASSERT_TRUE(started);
    EXPECT_TRUE(contains(out, "[render] pipeline cache: 2 KiB from " + path_to_utf8(data.cache()) + "\n")) << out;
    EXPECT_TRUE(contains(out, "[render] 0 pipelines of earlier runs made in the background in ")) << out;
    EXPECT_TRUE(impl.prewarm->pipelines.empty());
    shutdown(impl);
  }
}

TEST(PipelinesOnLavapipe, SwitchTurnsThePrewarmOff) {
  FARROW_REQUIRE_WINDOW();
  DataFolder data("pipelines-switches");
  // Without the prewarm the cache is written, the keys file neither read nor
  // written.
  const std::vector<std::uint8_t> keys = pipeline_keys_file(std::vector<PipelineKey>{key_number(6)});
  write_bytes(data.keys(), keys);
  testing_support::set_environment("FARROW_NO_PIPELINE_PREWARM", "1");
  {
    Impl impl;
    const std::string out = init(impl);
    EXPECT_TRUE(contains(out, "[render] pipeline cache: new\n")) << out;
    EXPECT_FALSE(impl.prewarm->thread.joinable());
    EXPECT_TRUE(impl.pipeline_keys_path.empty());
    ASSERT_NE(impl.find_pipeline(key_number(7)), VK_NULL_HANDLE);
    EXPECT_TRUE(contains(shutdown(impl), "[render] 1 new pipeline in "));
  }
  EXPECT_TRUE(fs::exists(data.cache()));
  EXPECT_EQ(read_bytes(data.keys()), keys);
}

TEST(PipelinesOnLavapipe, SwitchTurnsTheCacheOff) {
  FARROW_REQUIRE_WINDOW();
  DataFolder data("pipelines-nocache");
  // Without the cache: no cache, no file, no prewarm.
  testing_support::set_environment("FARROW_NO_PIPELINE_CACHE", "1");
  {
    Impl impl;
    const std::string out = init(impl);
    EXPECT_TRUE(contains(out, "[render] pipeline cache off (FARROW_NO_PIPELINE_CACHE)\n")) << out;
    EXPECT_EQ(impl.pipeline_cache, VK_NULL_HANDLE);
    EXPECT_FALSE(impl.prewarm->thread.joinable());
    ASSERT_NE(impl.find_pipeline(key_number(7)), VK_NULL_HANDLE);
    const std::string down = shutdown(impl);
    EXPECT_TRUE(contains(down, "[render] 1 new pipeline in ")) << down;
    EXPECT_FALSE(contains(down, "pipeline cache saved")) << down;
  }
  EXPECT_FALSE(fs::exists(data.cache()));
  EXPECT_FALSE(fs::exists(data.keys()));
  EXPECT_TRUE(fs::is_empty(data.path));
}

}  // namespace
TEST(PipelinesOnLavapipe, PlantedLinksAreNeverWrittenThrough) {
  FARROW_REQUIRE_WINDOW();
  DataFolder data("pipelines-links");
  // Both files are written under their name plus ".partial" and moved into
  // place; a link at either name is replaced, never followed.
  const testing_support::PlantedLinkWriter writer{
      "pipeline cache and keys",
      {{"pipeline_cache.bin", ".partial"}, {"pipeline_keys.bin", ".partial"}},
      [](const fs::path& folder) {
        renderer_queries().data_directory = [folder] { return folder; };
        Impl impl;
        init(impl);
        ASSERT_NE(impl.find_pipeline(key_number(3)), VK_NULL_HANDLE);
        EXPECT_FALSE(impl.pipeline_keys_path.empty());
        shutdown(impl);
        EXPECT_TRUE(fs::is_regular_file(folder / "pipeline_cache.bin"));
      }};
  testing_support::expect_planted_links_left_alone(writer, data.path / "links");
}

}  // namespace velmora::gpu
