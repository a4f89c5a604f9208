// The renderer brought up for real: a window on this process's own Xvfb,
// Mesa's lavapipe as the Vulkan driver and the Khronos validation layer on
// (any "Validation Error" fails the case). A device costs a second or two, so
// each case makes one and checks what it can with it.

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/log_file.h"
#include "capped_wait.h"
#include "gpu/renderer_impl.h"
#include "gpu/renderer_settings.h"
#include "required_tools.h"
#include "test_environment.h"

namespace velmora::gpu {
namespace {

namespace fs = std::filesystem;

using Impl = VulkanRenderer::Impl;

// The positions of the parts in the text, in order; -1 from the first one
// that is missing or out of order.
::testing::AssertionResult appear_in_order(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t from = 0;
  for (const std::string& part : parts) {
    const std::size_t at = text.find(part, from);
    if (at == std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << part << "\" missing or out of order in:\n" << text;
    }
    from = at + part.size();
  }
  return ::testing::AssertionSuccess();
}

bool renderer_contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void renderer_use_settings(const RendererSettings& settings) {
  renderer_queries().settings = [settings] { return settings; };
}

// What every case checks after a shutdown: the record is back at its
// defaults.
void expect_defaults(const Impl& impl) {
  EXPECT_FALSE(impl.ready);
  EXPECT_EQ(impl.window, nullptr);
  EXPECT_EQ(impl.instance, VK_NULL_HANDLE);
  EXPECT_EQ(impl.device, VK_NULL_HANDLE);
  EXPECT_EQ(impl.swapchain, VK_NULL_HANDLE);
  EXPECT_EQ(impl.internal_scale, 2u);
  EXPECT_EQ(impl.frames_in_flight, 2u);
  EXPECT_EQ(impl.msaa_samples, VK_SAMPLE_COUNT_1_BIT);
  EXPECT_EQ(impl.max_anisotropy, 1.0f);
  EXPECT_EQ(impl.requested_image_count, 2u);
  EXPECT_EQ(impl.surface_format.format, VK_FORMAT_B8G8R8A8_UNORM);  // 44
  EXPECT_EQ(impl.depth_format, VK_FORMAT_D32_SFLOAT);              // 126
  EXPECT_EQ(impl.present_mode_in_use, VK_PRESENT_MODE_FIFO_KHR);
  EXPECT_EQ(impl.min_uniform_alignment, 256u);
  EXPECT_EQ(impl.title, "FarrowNative");
  EXPECT_TRUE(impl.image_semaphores.empty());
  EXPECT_TRUE(impl.targets.empty());
  ASSERT_NE(impl.prewarm, nullptr);
  EXPECT_FALSE(impl.prewarm->thread.joinable());
  EXPECT_FALSE(impl.prewarm->stop.load());
  for (const FrameSlot& slot : impl.frames) {
    EXPECT_EQ(slot.command_buffer, VK_NULL_HANDLE);
    EXPECT_EQ(slot.fence, VK_NULL_HANDLE);
    EXPECT_EQ(slot.image_index, -1);
  }
}

// Cases that watch SDL start and stop need a process where nothing else has
// started it: ctest runs each case in its own process, but a whole-binary run
// has other cases' shared renderers alive.
#define REQUIRE_SDL_NOT_STARTED()                                                                      \
  if (SDL_WasInit(0) != 0u) GTEST_SKIP() << "another case of this process holds SDL; run this case alone"

TEST(RendererState, ConstructedRecordTouchesNeitherSdlNorVulkan) {
  REQUIRE_SDL_NOT_STARTED();
  {
    Impl impl;
    expect_defaults(impl);
    EXPECT_EQ(impl.render_size.width, 0u);
    impl.shutdown();  // nothing to release
    expect_defaults(impl);
  }
  EXPECT_EQ(SDL_WasInit(0), 0u);
}

TEST(RendererOnLavapipe, BringsUpAndTearsDown) {
  FARROW_REQUIRE_WINDOW();
  REQUIRE_SDL_NOT_STARTED();
  Impl impl;
  std::string error;
  ::testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  const bool ok = impl.init("Farrow test window", error);
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::cout << out;
  std::cout << "[ info ] init took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";
  ASSERT_TRUE(ok) << error;
  EXPECT_TRUE(impl.ready);
  EXPECT_TRUE(appear_in_order(out, {
                                       "[render] robust buffer access on\n",
                                       "[render] multisampling x1, anisotropic filtering x1\n",
                                       "[render] swapchain 960x544, 3 images, FIFO\n",
                                       "[render] 2 frames in flight\n",
                                       "[perf] GPU timestamps: 64 bits, 1 ns per tick\n",
                                       "[render] Vulkan ",
                                       ", vendor 0x10005, device 0x0; vertex buffer 108 MiB in memory type 0 "
                                       "(device local, cached); depth format 126\n",
                                       "Renderer: Vulkan on llvmpipe (",
                                       "), target 960x544\n",
                                   }));
  EXPECT_TRUE(renderer_contains(out, ", driver 0x")) << out;
  EXPECT_FALSE(renderer_contains(out, "GPU breadcrumbs")) << out;

  // What init chose and made.
  EXPECT_EQ(impl.title, "Farrow test window");
  EXPECT_STREQ(SDL_GetWindowTitle(impl.window), "Farrow test window");
  EXPECT_EQ(impl.surface_format.format, VK_FORMAT_B8G8R8A8_UNORM);  // over the B8G8R8A8_SRGB listed first
  EXPECT_EQ(impl.surface_format.colorSpace, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
  EXPECT_EQ(impl.depth_format, VK_FORMAT_D32_SFLOAT);
  EXPECT_EQ(impl.swapchain_images.size(), 3u);
  EXPECT_EQ(impl.swapchain_views.size(), 3u);
  EXPECT_EQ(impl.image_semaphores.size(), 3u);
  EXPECT_EQ(impl.requested_image_count, 3u);
  EXPECT_NE(impl.swapchain_usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT, 0u);
  EXPECT_EQ(impl.present_area.extent.width, 960u);
  EXPECT_EQ(impl.render_size.width, 960u);
  EXPECT_EQ(impl.render_size.height, 544u);
  EXPECT_FALSE(impl.rebuild_swapchain);
  EXPECT_NE(impl.render_pass, VK_NULL_HANDLE);
  EXPECT_EQ(impl.no_load_passes[0], VK_NULL_HANDLE);
  for (int mask = 1; mask < 4; ++mask) EXPECT_NE(impl.no_load_passes[mask], VK_NULL_HANDLE) << mask;
  EXPECT_EQ(impl.upright.render_pass, VK_NULL_HANDLE);  // no multisampling
  EXPECT_NE(impl.frames[0].fence, VK_NULL_HANDLE);
  EXPECT_NE(impl.frames[1].fence, VK_NULL_HANDLE);
  EXPECT_EQ(impl.command_buffer, impl.frames[0].command_buffer);
  EXPECT_EQ(impl.fence, impl.frames[0].fence);
  EXPECT_EQ(vkGetFenceStatus(impl.device, impl.frames[1].fence), VK_SUCCESS);  // made signalled
  EXPECT_EQ(vkGetFenceStatus(impl.device, impl.present_fences[1]), VK_SUCCESS);
  for (VkSemaphore s : impl.acquire_semaphores) EXPECT_NE(s, VK_NULL_HANDLE);
  EXPECT_NE(impl.timestamp_pool, VK_NULL_HANDLE);
  EXPECT_NE(impl.present_timestamp_pool, VK_NULL_HANDLE);
  EXPECT_EQ(impl.timestamp_mask, ~std::uint64_t{0});
  EXPECT_EQ(impl.timestamp_period, 1.0);
  ASSERT_NE(impl.vertex_buffer.mapped, nullptr);
  ASSERT_NE(impl.index_buffer.mapped, nullptr);
  EXPECT_EQ(impl.vertex_buffer.size, 113246208u);
  EXPECT_EQ(impl.index_buffer.size, 12582912u);
  static_cast<std::uint8_t*>(impl.vertex_buffer.mapped)[113246207] = 1;  // all of it is mapped
  static_cast<std::uint8_t*>(impl.index_buffer.mapped)[12582911] = 1;
  EXPECT_TRUE(impl.storage_range);  // lavapipe binds 128 MiB
  EXPECT_GE(impl.min_uniform_alignment, 16u);
  EXPECT_NE(impl.draw_set, VK_NULL_HANDLE);
  EXPECT_NE(impl.white_texture.descriptor_set, VK_NULL_HANDLE);
  EXPECT_TRUE(impl.overlay_available);
  EXPECT_FALSE(impl.overlay_visible);
  EXPECT_EQ(impl.overlay_pixels.size(), 196u * 72u);
  for (const HostBuffer& staging : impl.overlay_staging) EXPECT_NE(staging.mapped, nullptr);
  EXPECT_TRUE(impl.device_name.starts_with("llvmpipe")) << impl.device_name;
  EXPECT_EQ(impl.frame_rate_mode, 0);
  EXPECT_EQ(vblanks_per_game_frame(), 3u);  // the profile's

  // Textures: one level without anisotropic filtering, serials counted.
  const std::uint64_t serial = impl.texture_serial;
  TextureEntry texture = impl.create_texture(300, 200);
  EXPECT_NE(texture.descriptor_set, VK_NULL_HANDLE);
  EXPECT_EQ(texture.last_use, serial + 1);
  impl.texture_cache[1] = texture;  // released by the shutdown

  // A render target and its release.
  RenderTarget target;
  ASSERT_TRUE(impl.create_target_images(target, error)) << error;
  EXPECT_NE(target.framebuffer, VK_NULL_HANDLE);
  EXPECT_EQ(target.multisample_image, VK_NULL_HANDLE);
  EXPECT_EQ(target.stride, 512u);
  EXPECT_EQ(target.format, 3u);
  RenderTarget kept;
  ASSERT_TRUE(impl.create_target_images(kept, error)) << error;
  impl.targets[0x04000000] = kept;  // released by the shutdown
  impl.destroy_target(target);
  EXPECT_EQ(target.colour_image, VK_NULL_HANDLE);
  EXPECT_EQ(target.framebuffer, VK_NULL_HANDLE);

  // The level-horizon pictures: one per swapchain image.
  ASSERT_TRUE(impl.prepare_level_pass());
  EXPECT_EQ(impl.level.pictures.size(), 3u);
  EXPECT_TRUE(impl.prepare_level_pass());

  // The UI pass and its framebuffers, one per swapchain image; a rebuild
  // makes them again.
  ASSERT_TRUE(impl.create_ui_render_pass(error)) << error;
  ASSERT_TRUE(impl.create_ui_framebuffers(error)) << error;
  EXPECT_EQ(impl.ui_framebuffers.size(), 3u);

  // A window made larger: the rebuild follows it.
  SDL_SetWindowSize(impl.window, 1280, 720);
  SDL_SyncWindow(impl.window);
  impl.rebuild_swapchain = true;
  ::testing::internal::CaptureStdout();
  impl.recreate_swapchain();
  std::string rebuilt = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(rebuilt, "[render] swapchain 1280x720, 3 images, FIFO\n");
  EXPECT_FALSE(impl.rebuild_swapchain);
  EXPECT_EQ(impl.swapchain_extent.width, 1280u);
  EXPECT_EQ(impl.swapchain_extent.height, 720u);
  EXPECT_EQ(impl.present_area.extent.height, 720u);
  EXPECT_EQ(impl.ui_framebuffers.size(), 3u);
  EXPECT_TRUE(impl.level.pictures.empty());
  EXPECT_EQ(impl.image_semaphores.size(), 3u);
  const VkExtent2D size = impl.compute_render_size();  // internal scale 2
  EXPECT_EQ(size.width, 960u);
  EXPECT_EQ(size.height, 544u);
  impl.internal_scale = 0;
  const VkExtent2D automatic = impl.compute_render_size();
  EXPECT_EQ(automatic.width, 1440u);
  EXPECT_EQ(automatic.height, 816u);
  ASSERT_TRUE(impl.prepare_level_pass());
  EXPECT_EQ(impl.level.pictures.size(), 3u);

  // Minimised (a window without pixels): the rebuild waits and the flag
  // stays.
  renderer_queries().window_pixel_size = [](SDL_Window*, int& w, int& h) { w = h = 0; };
  const VkSwapchainKHR before = impl.swapchain;
  impl.rebuild_swapchain = true;
  ::testing::internal::CaptureStdout();
  impl.recreate_swapchain();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(impl.rebuild_swapchain);
  EXPECT_EQ(impl.swapchain, before);
  renderer_queries().window_pixel_size = nullptr;
  impl.recreate_swapchain();
  EXPECT_FALSE(impl.rebuild_swapchain);

  // Shutdown: validation-clean (the layer would report every object left),
  // the defaults are back, and a second one does nothing.
  ::testing::internal::CaptureStdout();
  impl.shutdown();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  expect_defaults(impl);
  impl.shutdown();
  expect_defaults(impl);
  EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
}

TEST(RendererOnLavapipe, SettingsAndSwitchesShapeTheDevice) {
  FARROW_REQUIRE_WINDOW();
  RendererSettings settings;
  settings.present_mode = kPresentMailbox;
  settings.anisotropy = 16;
  settings.msaa = 8;
  settings.window_scale = 1;
  settings.internal_scale = 12;
  settings.sharp_textures = true;
  renderer_use_settings(settings);
  testing_support::set_environment("FARROW_GPU_BREADCRUMBS", "1");
  testing_support::set_environment("FARROW_FRAMES_IN_FLIGHT", "1");
  testing_support::set_environment("FARROW_NO_GPU_TIMESTAMPS", "");
  testing_support::set_environment("FARROW_NO_ROBUST_BUFFERS", "1");
  testing_support::set_environment("FARROW_NO_CLEAR_LOAD", "1");
  Impl impl;
  std::string error;
  ::testing::internal::CaptureStdout();
  const bool ok = impl.init("Farrow", error);
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::cout << out;
  ASSERT_TRUE(ok) << error;
  EXPECT_TRUE(appear_in_order(out, {
                                       "[render] FARROW_GPU_BREADCRUMBS needs VK_AMD_buffer_marker, which this "
                                       "device lacks\n",
                                       "[render] robust buffer access off\n",
                                       "[render] multisampling x4, anisotropic filtering x16\n",
                                       "[render] swapchain 480x272, ",
                                       " images, MAILBOX\n",
                                       "[render] 1 frame in flight\n",
                                       "[perf] no GPU time: turned off (FARROW_NO_GPU_TIMESTAMPS)\n",
                                       "Renderer: Vulkan on llvmpipe (",
                                   }));
  EXPECT_FALSE(impl.breadcrumbs_on);
  EXPECT_EQ(impl.write_buffer_marker, nullptr);
  EXPECT_EQ(impl.present_mode_in_use, VK_PRESENT_MODE_MAILBOX_KHR);
  EXPECT_EQ(impl.requested_image_count, 3u);  // Mesa may make more for MAILBOX
  EXPECT_GE(impl.swapchain_images.size(), 3u);
  EXPECT_EQ(impl.image_semaphores.size(), impl.swapchain_images.size());
  EXPECT_EQ(impl.frames_in_flight, 1u);
  EXPECT_NE(impl.frames[1].fence, VK_NULL_HANDLE);  // both slots exist
  EXPECT_EQ(impl.timestamp_pool, VK_NULL_HANDLE);
  EXPECT_EQ(impl.internal_scale, 8u);
  EXPECT_EQ(impl.msaa_samples, VK_SAMPLE_COUNT_4_BIT);
  EXPECT_EQ(impl.max_anisotropy, 16.0f);
  for (int mask = 0; mask < 4; ++mask) EXPECT_EQ(impl.no_load_passes[mask], VK_NULL_HANDLE) << mask;
  EXPECT_NE(impl.upright.render_pass, VK_NULL_HANDLE);
  EXPECT_NE(impl.upright.pipeline_layout, VK_NULL_HANDLE);
  // The render size of scale 8 for a 480x272 swapchain.
  EXPECT_EQ(impl.render_size.width, 3840u);
  EXPECT_EQ(impl.render_size.height, 2176u);

  // With anisotropic filtering textures get their mip chain; the white
  // texture stays at one level.
  TextureEntry texture = impl.create_texture(300, 200);
  EXPECT_NE(texture.descriptor_set, VK_NULL_HANDLE);
  impl.destroy_texture(texture);
  EXPECT_EQ(texture.image, VK_NULL_HANDLE);

  // A multisampled target: multisample image, its framebuffer for the
  // upright pass, and the main framebuffer with the resolve attachment.
  impl.render_size = {480, 272};
  RenderTarget target;
  ASSERT_TRUE(impl.create_target_images(target, error)) << error;
  EXPECT_NE(target.multisample_view, VK_NULL_HANDLE);
  EXPECT_NE(target.sample_framebuffer, VK_NULL_HANDLE);
  EXPECT_NE(target.framebuffer, VK_NULL_HANDLE);
  impl.destroy_target(target);

  impl.shutdown();
  expect_defaults(impl);
}

// Without a driver SDL refuses to make a Vulkan window (it asks the driver for
// its surface extensions first); nothing but SDL was started.
TEST(RendererOnLavapipe, MissingDriverFailsAtTheWindow) {
  FARROW_REQUIRE_WINDOW();
  REQUIRE_SDL_NOT_STARTED();
  const fs::path missing = fs::temp_directory_path() / ("farrow-no-driver-" + std::to_string(::getpid()) + ".json");
  testing_support::set_environment("VK_ICD_FILENAMES", missing.c_str());
  Impl impl;
  std::string error;
  EXPECT_FALSE(impl.init("Farrow", error));
  EXPECT_EQ(error, "SDL_CreateWindow failed: Installed Vulkan doesn't implement the VK_KHR_surface extension");
  EXPECT_EQ(impl.window, nullptr);
  impl.shutdown();
  expect_defaults(impl);
  EXPECT_EQ(SDL_WasInit(0), 0u);
}

// A driver that finds no device of its own (RADV on a machine without an
// AMD GPU): init fails after the instance and the surface were made, and
// shutdown releases them with the window, validation-clean; a second shutdown
// does nothing.
TEST(RendererOnLavapipe, NoDeviceReleasesTheInstanceAndTheWindow) {
  FARROW_REQUIRE_WINDOW();
  REQUIRE_SDL_NOT_STARTED();
  const std::string radv = "/usr/share/vulkan/icd.d/radeon_icd.x86_64.json";
  if (!fs::exists(radv))
    FARROW_SKIP_FOR_MISSING(
        testing_support::missing_tool_text("Mesa's RADV driver (" + radv + ")", "mesa-vulkan-drivers"));
  testing_support::set_environment("VK_ICD_FILENAMES", radv.c_str());
  Impl impl;
  std::string error;
  if (impl.init("Farrow", error)) {
    impl.shutdown();
    GTEST_SKIP() << "this machine has a device RADV drives";
  }
  // The loader answers an enumeration without devices with an error or with
  // an empty list.
  EXPECT_TRUE(error == "vkEnumeratePhysicalDevices failed with VkResult -3" || error == "no Vulkan device found")
      << error;
  EXPECT_FALSE(impl.ready);
  EXPECT_NE(impl.window, nullptr);
  EXPECT_NE(impl.instance, VK_NULL_HANDLE);
  EXPECT_NE(impl.surface, VK_NULL_HANDLE);
  EXPECT_EQ(impl.device, VK_NULL_HANDLE);
  impl.shutdown();
  expect_defaults(impl);
  EXPECT_EQ(SDL_WasInit(0), 0u);
  impl.shutdown();
  expect_defaults(impl);
}

TEST(RendererOnLavapipe, NoDisplayFailsAtSdl) {
  FARROW_REQUIRE_WINDOW();
  REQUIRE_SDL_NOT_STARTED();
  testing_support::set_environment("DISPLAY", nullptr);
  testing_support::set_environment("SDL_VIDEO_DRIVER", nullptr);
  Impl impl;
  std::string error;
  EXPECT_FALSE(impl.init("Farrow", error));
  EXPECT_EQ(error, "SDL_Init failed: No available video device");
  impl.shutdown();
  expect_defaults(impl);
  EXPECT_EQ(SDL_WasInit(0), 0u);
}

// A lost device: the report, then the end of the process with exit code 3,
// everything written reaching the log file first.
TEST(RendererDeathTest, LostDeviceReportsAndEndsWithThree) {
  const fs::path data = fs::temp_directory_path() / ("farrow-lost-" + std::to_string(::getpid()));
  fs::remove_all(data);
  fs::create_directories(data);
  const auto run = [&] {
    testing_support::end_this_process_after(std::chrono::seconds(120), "the lost device's report and exit");
    ::unsetenv("FARROW_NO_LOG_FILE");
    ::setenv("FARROW_DATA_DIR", data.c_str(), 1);
    open_log_file();
    Impl impl;
    std::uint32_t words[2] = {7, 5};  // last reached, last finished
    impl.breadcrumbs_on = true;
    impl.breadcrumb_buffer.mapped = words;
    impl.breadcrumb_count = 40;
    for (std::uint32_t n = 0; n <= 40; ++n) (*impl.breadcrumb_labels)[n] = "draw " + std::to_string(n);
    std::cerr << "before the report\n";  // unflushed C++ and C streams reach the log too
    std::printf("pending\n");
    impl.report_device_lost("the wait for a present slot");
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(3), "");

  // The log copier is a process of its own: wait for it to finish writing.
  const fs::path log = data / "FarrowNative.log";
  std::string text;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream in(log, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    if (renderer_contains(text, "[render]   29 queued draw 29\n") && renderer_contains(text, "before the report\n")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Standard error has a pipe of its own: its line is in the log, not
  // necessarily in the order written.
  EXPECT_TRUE(renderer_contains(text, "before the report\n")) << text;
  EXPECT_TRUE(appear_in_order(text, {"pending\n",
                                     "[render] the GPU stopped responding (VK_ERROR_DEVICE_LOST) in the wait for a "
                                     "present slot\n",
                                     "[render] breadcrumbs: last finished 5 draw 5; last reached 7 draw 7; last "
                                     "recorded 40\n",
                                     "[render]   1 done draw 1\n", "[render]   5 done draw 5\n",
                                     "[render]   6 busy draw 6\n", "[render]   7 busy draw 7\n",
                                     "[render]   8 queued draw 8\n", "[render]   29 queued draw 29\n"}));
  EXPECT_FALSE(renderer_contains(text, "[render]   30 "));
  fs::remove_all(data);
}

}  // namespace
}  // namespace velmora::gpu
