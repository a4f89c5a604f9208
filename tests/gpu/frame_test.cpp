// Render targets, frames, uploads and the present, for real on lavapipe with
// the validation layer on (any "Validation Error" fails the case). Each case
// brings one renderer up and checks what it can with it; pictures are read
// back from the targets or grabbed from the window with xwd.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/guest_memory.h"
#include "ge/block_transfer.h"
#include "ge/perf_stats.h"
#include "gpu/level_horizon.h"
#include "gpu/renderer_impl.h"
#include "gpu/renderer_settings.h"
#include "pixel_check.h"
#include "test_environment.h"
#include "window_grab.h"

namespace velmora::gpu {
namespace {

using Impl = VulkanRenderer::Impl;

constexpr std::uint32_t kRed = 0xFF0000FFu;  // bytes R, G, B, A
constexpr std::uint32_t kGreen = 0xFF00FF00u;
constexpr std::uint32_t kBlue = 0xFFFF0000u;
constexpr std::uint32_t kWhite = 0xFFFFFFFFu;
constexpr std::uint32_t kMagenta = 0xFFFF00FFu;
constexpr std::uint32_t kBlack = 0xFF000000u;
constexpr std::uint32_t kShown = 0x09000000;  // a frame buffer in main RAM

// A 480x272 picture in four colours, rows 512 pixels apart; the 32 pixels
// past each row are magenta and must never be shown.
std::vector<std::uint32_t> four_colours() {
  std::vector<std::uint32_t> pixels(512 * 272, kMagenta);
  for (std::uint32_t y = 0; y < 272; ++y) {
    for (std::uint32_t x = 0; x < 480; ++x) {
      pixels[y * 512 + x] = y < 136 ? (x < 240 ? kRed : kGreen) : (x < 240 ? kBlue : kWhite);
    }
  }
  return pixels;
}

const std::uint8_t* bytes_of(const std::vector<std::uint32_t>& pixels) {
  return reinterpret_cast<const std::uint8_t*>(pixels.data());
}

using testing_support::check_pixels;
using testing_support::PixelExpectation;
using testing_support::refuses_blank_frames;

// four_colours() shown in the 960x544 window at twice its size: red, green,
// blue and white quarters, their middles at (240,136), (720,136), (240,408)
// and (720,408). Nothing is cleared: a blank frame would be black.
const PixelExpectation kFourColours[] = {
    {240, 136, 0xFF0000, 2, "the red quarter"},
    {720, 136, 0x00FF00, 2, "the green quarter"},
    {240, 408, 0x0000FF, 2, "the blue quarter"},
    {720, 408, 0xFFFFFF, 2, "the white quarter"},
};

// The same in a 1280x720 window, "original": 1271x720 at x 4 between black
// bars (x 0-3 and 1275-1279).
const PixelExpectation kOriginalAspect[] = {
    {1, 100, 0x000000, 2, "the left bar"},
    {1278, 600, 0x000000, 2, "the right bar"},
    {8, 100, 0xFF0000, 2, "the red quarter's left edge"},
    {1270, 600, 0xFFFFFF, 2, "the white quarter's right edge"},
};

// "stretch": the picture reaches the window's edges.
const PixelExpectation kStretched[] = {
    {1, 100, 0xFF0000, 2, "the red quarter at the left edge"},
    {1278, 600, 0xFFFFFF, 2, "the white quarter at the right edge"},
};

// The FPS-only overlay (scale 2, margin 8) leaves its transparent pixels
// alone: the red quarter shows through beside and between its letters.
const PixelExpectation kFpsOverlay[] = {
    {8, 8 + 2 * 10, 0xFF0000, 2, "below the text"},
    {8 + 2 * 40, 18, 0xFF0000, 2, "right of the text"},
    {4, 18, 0xFF0000, 2, "left of the margin"},
};

// The full overlay is opaque (background 0x101010): text (0xEBEBEB) from its
// corner, the dotted reference line (0x464646) at row 60; right of the
// overlay the red quarter.
const PixelExpectation kFullOverlay[] = {
    {8 + 2 * 2, 8 + 2 * 2, 0xEBEBEB, 2, "the first letter"},
    {8 + 2 * 10, 8 + 2 * 60, 0x464646, 2, "a dot of the reference line"},
    {8 + 2 * 11, 8 + 2 * 60, 0x101010, 2, "between two dots"},
    {8 + 2 * 100, 8 + 2 * 40, 0x101010, 2, "the background"},
    {8 + 2 * 200, 18, 0xFF0000, 2, "right of the overlay"},
};

// A game present without a picture keeps the stretched four colours.
const PixelExpectation kKeptPicture[] = {
    {700, 100, 0x00FF00, 2, "the green quarter"},
};

// A menu present without a picture: the menu background 0x130E0B everywhere,
// the middle and a corner.
const PixelExpectation kMenuBackground[] = {
    {640, 360, 0x130E0B, 1, "the middle"},
    {2, 2, 0x130E0B, 1, "the top left corner"},
};

TEST(FramePictures, EachCheckRefusesABlankFrame) {
  EXPECT_TRUE(refuses_blank_frames(kFourColours, 960, 544, 0x000000));
  EXPECT_TRUE(refuses_blank_frames(kOriginalAspect, 1280, 720, 0x000000));
  EXPECT_TRUE(refuses_blank_frames(kStretched, 1280, 720, 0x000000));
  EXPECT_TRUE(refuses_blank_frames(kFpsOverlay, 1280, 720, 0x000000));
  EXPECT_TRUE(refuses_blank_frames(kFullOverlay, 1280, 720, 0x101010));
  EXPECT_TRUE(refuses_blank_frames(kKeptPicture, 1280, 720, 0x000000));
  // The menu background is itself a frame of one colour: the check refuses
  // the picture left red (or black) instead.
  EXPECT_TRUE(refuses_blank_frames(kMenuBackground, 1280, 720, 0xFF0000));
}

void frame_use_settings(const RendererSettings& settings) {
  renderer_queries().settings = [settings] { return settings; };
}

bool bring_up(Impl& impl, const std::string& title) {
  std::string error;
  ::testing::internal::CaptureStdout();
  const bool ok = impl.init(title, error);
  std::cout << ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ok) << error;
  return ok;
}

// The colour image of a target (RGBA words), read back after the device is
// idle. No frame may be open.
std::vector<std::uint32_t> read_target(Impl& impl, VkImage image) {
  const VkExtent2D size = impl.render_size;
  std::vector<std::uint32_t> out;
  HostBuffer buffer;
  std::string error;
  EXPECT_TRUE(impl.create_host_buffer(VkDeviceSize{size.width} * size.height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                      buffer, error))
      << error;
  vkDeviceWaitIdle(impl.device);
  const bool ok = impl.submit_and_wait(
      [&](VkCommandBuffer cb) {
        transition_image(cb, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         VK_IMAGE_ASPECT_COLOR_BIT);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {size.width, size.height, 1};
        vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer.buffer, 1, &copy);
        transition_image(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_ASPECT_COLOR_BIT);
      },
      error);
  EXPECT_TRUE(ok) << error;
  out.resize(std::size_t{size.width} * size.height);
  std::memcpy(out.data(), buffer.mapped, out.size() * 4);
  impl.destroy_host_buffer(buffer);
  return out;
}

std::uint32_t at(const std::vector<std::uint32_t>& pixels, const Impl& impl, std::uint32_t x, std::uint32_t y) {
  return pixels.at(std::size_t{y} * impl.render_size.width + x);
}

void set_window(Impl& impl, int width, int height) {
  SDL_SetWindowSize(impl.window, width, height);
  SDL_SyncWindow(impl.window);
  ::testing::internal::CaptureStdout();
  impl.recreate_swapchain();
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(impl.swapchain_extent.width, static_cast<std::uint32_t>(width));
  ASSERT_EQ(impl.swapchain_extent.height, static_cast<std::uint32_t>(height));
}

TEST(FrameOnLavapipe, TargetsUploadsAndTheFlip) {
  FARROW_REQUIRE_WINDOW();
  testing_support::set_environment("FARROW_TRACE_FB_TEXTURES", "1");
  const std::string title = "Farrow frame test";
  Impl impl;
  if (!bring_up(impl, title)) return;
  ASSERT_EQ(impl.render_size.width, 960u);
  EXPECT_EQ(impl.arena.data_base, impl.vertex_buffer.mapped);
  EXPECT_EQ(impl.arena.index_base, impl.index_buffer.mapped);
  const std::vector<std::uint32_t> picture = four_colours();

  // Bad arguments record nothing and open no frame; so does a picture no
  // image can hold, with one note.
  impl.upload_frame(kShown, nullptr, 480, 272, 512);
  impl.upload_frame(kShown, bytes_of(picture), 0, 272, 512);
  impl.upload_frame(kShown, bytes_of(picture), 480, 0, 512);
  impl.upload_frame(kShown, bytes_of(picture), 480, 272, 479);
  ::testing::internal::CaptureStderr();
  impl.upload_frame(kShown, bytes_of(picture), 5000, 1, 5000);
  impl.upload_frame(kShown, bytes_of(picture), 5000, 1, 5000);
  const std::string refused = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused, "[render] a frame of 5000x1 is larger than the renderer can upload; such frames are not shown\n");
  EXPECT_FALSE(impl.frame_open);
  EXPECT_TRUE(impl.targets.empty());

  // The first pass into a new address makes the target.
  ::testing::internal::CaptureStdout();
  impl.begin_target_pass(0x04000000, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[fbtex] frame 0 new render target 0x4000000\n");
  ASSERT_EQ(impl.targets.size(), 1u);
  RenderTarget& vram = impl.targets.at(0x04000000);
  EXPECT_EQ(vram.stride, 512u);
  EXPECT_EQ(vram.format, 3u);
  EXPECT_TRUE(vram.initialised);
  EXPECT_TRUE(impl.frame_open);
  EXPECT_TRUE(impl.render_pass_open);
  EXPECT_EQ(impl.pass_target, 0x04000000u);
  EXPECT_EQ(impl.last_written_target, 0x04000000u);
  // The variants of clear bits 1, 2 and 3, into the same target.
  ::testing::internal::CaptureStdout();
  for (std::uint32_t bits : {1u, 2u, 3u}) impl.begin_target_pass(0x04000000, bits);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(impl.targets.size(), 1u);

  // Sampling: one copy per draw serial. A copy ends the open pass.
  const VkDescriptorSet first = impl.sample_render_target(vram, false);
  ASSERT_NE(first, VK_NULL_HANDLE);
  EXPECT_FALSE(impl.render_pass_open) << "the first sample copies";
  impl.begin_target_pass(0x04000000, 0);
  EXPECT_EQ(impl.sample_render_target(vram, false), first);
  EXPECT_TRUE(impl.render_pass_open) << "no draw since: no second copy";
  ++vram.draw_serial;  // what a draw into the target does
  const VkDescriptorSet opaque = impl.sample_render_target(vram, true);
  EXPECT_FALSE(impl.render_pass_open) << "a draw since: a second copy";
  EXPECT_NE(opaque, first);
  EXPECT_EQ(vram.copy_serial, vram.draw_serial);

  // The guest signature of a 512-wide 8888 target; a range past VRAM's end
  // gives none.
  tandril::GuestMemory memory{0x02000000};
  impl.take_guest_signature(memory, 0x04000000, vram);
  EXPECT_EQ(vram.guest_signature.size(), 2176u);
  RenderTarget past;
  impl.take_guest_signature(memory, 0x04780000, past);
  EXPECT_TRUE(past.guest_signature.empty());

  // The flip of a frame with nothing shown at its address shows the last
  // target written.
  EXPECT_TRUE(impl.end_frame(0x04088000, std::nullopt));
  EXPECT_EQ(impl.displayed_address, 0x04000000u);
  EXPECT_EQ(impl.frame_number, 1u);

  // An upload of the four colours, then the flip: the window shows them.
  impl.upload_frame(kShown, bytes_of(picture), 480, 272, 512);
  EXPECT_TRUE(impl.frame_open);
  ASSERT_EQ(impl.upload_size.width, 480u);
  ASSERT_EQ(impl.upload_size.height, 272u);
  const auto* packed = static_cast<const std::uint32_t*>(impl.frames[impl.current_frame].upload_staging.mapped);
  EXPECT_EQ(packed[479], kGreen);
  EXPECT_EQ(packed[480], kRed) << "row 1 follows row 0 at 480 pixels";
  EXPECT_EQ(packed[480 * 200 + 300], kWhite);
  RenderTarget& shown = impl.targets.at(kShown);
  EXPECT_EQ(shown.draw_serial, 1u);
  EXPECT_TRUE(shown.guest_signature.empty());
  EXPECT_EQ(impl.last_written_target, kShown);
  EXPECT_TRUE(impl.end_frame(kShown, std::nullopt));
  EXPECT_EQ(impl.frame_number, 2u);
  EXPECT_FALSE(impl.frame_open);
  EXPECT_TRUE(window_shows(impl.device, title, [](const Grab& g) { return check_pixels(g, kFourColours); }));

  // Nothing new: no present, the frame number stays.
  const VkImage presented = impl.last_presented;
  EXPECT_FALSE(impl.end_frame(kShown, std::nullopt));
  EXPECT_EQ(impl.frame_number, 2u);
  EXPECT_EQ(impl.last_presented, presented);
  EXPECT_FALSE(impl.frame_open);

  // A new size: the old image and buffers wait for the slot's fence, the
  // next upload of that size reuses the new ones.
  impl.upload_frame(kShown, bytes_of(picture), 240, 136, 512);
  const std::uint32_t slot = impl.current_frame;
  EXPECT_EQ(impl.frames[slot].retired_textures.size(), 1u);
  EXPECT_EQ(impl.frames[slot].retired_buffers.size(), 2u);
  const VkImage made = impl.upload_image.image;
  impl.upload_frame(kShown, bytes_of(picture), 240, 136, 512);
  EXPECT_EQ(impl.upload_image.image, made);
  EXPECT_EQ(impl.frames[slot].retired_buffers.size(), 2u);
  impl.submit_frame();
  for (int i = 0; i < 2; ++i) {
    impl.begin_frame();
    impl.submit_frame();
  }
  EXPECT_TRUE(impl.frames[slot].retired_textures.empty());
  EXPECT_TRUE(impl.frames[slot].retired_buffers.empty());

  // GPU time from the frame's timestamps.
  impl.upload_frame(kShown, bytes_of(picture), 480, 272, 512);
  const std::uint32_t timed = impl.current_frame;
  impl.submit_frame();
  vkWaitForFences(impl.device, 1, &impl.frames[timed].fence, VK_TRUE, UINT64_MAX);
  EXPECT_EQ(impl.frames[timed].query_count, 2u);
  EXPECT_GE(impl.read_gpu_time(impl.frames[timed], timed), 0.0);
  EXPECT_EQ(impl.frames[timed].query_count, 0u);

  // Fill mode at 1280x544: the picture in (160,0)-(1120,544) over black.
  impl.aspect_mode = kAspectFill;
  ::testing::internal::CaptureStdout();
  impl.resize_targets({1280, 544});
  const std::string resized = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(resized.find("[render] internal resolution 1280x544\n"), std::string::npos) << resized;
  impl.upload_frame(kShown, bytes_of(picture), 480, 272, 512);
  impl.submit_frame();
  std::vector<std::uint32_t> fill = read_target(impl, impl.targets.at(kShown).colour_image);
  EXPECT_EQ(at(fill, impl, 80, 100), kBlack);
  EXPECT_EQ(at(fill, impl, 1200, 500), kBlack);
  EXPECT_EQ(at(fill, impl, 170, 10), kRed);
  EXPECT_EQ(at(fill, impl, 1110, 10), kGreen);
  EXPECT_EQ(at(fill, impl, 170, 530), kBlue);
  // The other modes fill the target.
  for (std::int32_t mode : {kAspectOriginal, kAspectStretch}) {
    impl.aspect_mode = mode;
    impl.upload_frame(kShown, bytes_of(picture), 480, 272, 512);
    impl.submit_frame();
    fill = read_target(impl, impl.targets.at(kShown).colour_image);
    EXPECT_EQ(at(fill, impl, 2, 2), kRed) << mode;
    EXPECT_EQ(at(fill, impl, 1277, 2), kGreen) << mode;
    EXPECT_EQ(at(fill, impl, 2, 541), kBlue) << mode;
  }

  // A resize keeps what each target knew, and its picture, scaled.
  RenderTarget& before = impl.targets.at(kShown);
  before.stride = 480;
  before.format = 1;
  before.last_drawn_frame = 5;
  before.draw_serial = 9;
  before.guest_signature = {1, 2, 3};
  ::testing::internal::CaptureStdout();
  impl.resize_targets({1440, 816});
  const std::string larger = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(larger.find("[fbtex] frame 2 new render target 0x9000000\n"), std::string::npos) << larger;
  EXPECT_TRUE(larger.ends_with("[render] internal resolution 1440x816\n")) << larger;
  ASSERT_EQ(impl.render_size.width, 1440u);
  ASSERT_EQ(impl.targets.size(), 2u);
  const RenderTarget& after = impl.targets.at(kShown);
  EXPECT_EQ(after.stride, 480u);
  EXPECT_EQ(after.format, 1u);
  EXPECT_EQ(after.last_drawn_frame, 5u);
  EXPECT_EQ(after.draw_serial, 9u);
  EXPECT_EQ(after.guest_signature, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_TRUE(after.initialised);
  EXPECT_FALSE(after.needs_sample_copy);
  const std::vector<std::uint32_t> scaled = read_target(impl, after.colour_image);
  EXPECT_EQ(at(scaled, impl, 20, 20), kRed);
  EXPECT_EQ(at(scaled, impl, 1420, 20), kGreen);
  EXPECT_EQ(at(scaled, impl, 20, 800), kBlue);
  EXPECT_EQ(at(scaled, impl, 1420, 800), kWhite);
  // Nothing at the same size, nor while a frame is open.
  ::testing::internal::CaptureStdout();
  impl.resize_targets({1440, 816});
  impl.begin_frame();
  impl.resize_targets({960, 544});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(impl.render_size.width, 1440u);
  impl.submit_frame();

  ::testing::internal::CaptureStdout();
  impl.shutdown();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(FrameOnLavapipe, PresentsIntoTheWindow) {
  FARROW_REQUIRE_WINDOW();
  const std::string title = "Farrow present test";
  Impl impl;
  if (!bring_up(impl, title)) return;
  ASSERT_NO_FATAL_FAILURE(set_window(impl, 1280, 720));
  const std::vector<std::uint32_t> picture = four_colours();
  auto flip = [&] {
    impl.upload_frame(kShown, bytes_of(picture), 480, 272, 512);
    return impl.end_frame(kShown, std::nullopt);
  };

  // "original": 1271x720 at x 4, after a black clear.
  ASSERT_TRUE(flip());
  EXPECT_EQ(impl.last_blit.x0, 4);
  EXPECT_EQ(impl.last_blit.x1, 1275);
  EXPECT_EQ(impl.last_blit.y1, 720);
  EXPECT_TRUE(impl.last_blit.clear);
  EXPECT_TRUE(window_shows(impl.device, title, [](const Grab& g) { return check_pixels(g, kOriginalAspect); }));

  // "stretch" fills the window without a clear.
  impl.aspect_mode = kAspectStretch;
  ASSERT_TRUE(flip());
  EXPECT_EQ(impl.last_blit.x0, 0);
  EXPECT_EQ(impl.last_blit.x1, 1280);
  EXPECT_FALSE(impl.last_blit.clear);
  EXPECT_TRUE(window_shows(impl.device, title, [](const Grab& g) { return check_pixels(g, kStretched); }));

  // The level pass: 0.005 degrees draws none, 0.02 does.
  set_level_horizon_angle(0.005f);
  ASSERT_TRUE(flip());
  EXPECT_TRUE(impl.level.pictures.empty());
  set_level_horizon_angle(0.02f);
  ASSERT_TRUE(flip());
  EXPECT_EQ(impl.level.pictures.size(), impl.swapchain_images.size());
  set_level_horizon_angle(0.0f);
  ASSERT_TRUE(flip());

  // The performance overlay, drawn at each present. In its FPS-only form its
  // transparent pixels leave the picture alone. The view is 720 high: scale
  // 2, margin 8.
  perf_stats_queries().performance = [] { return 4; };
  impl.overlay_visible = true;
  ASSERT_TRUE(flip());
  EXPECT_TRUE(window_shows(impl.device, title, [](const Grab& g) { return check_pixels(g, kFpsOverlay); }));
  // The full overlay is opaque: text from its corner, the dotted reference
  // line at row 60 over the background.
  perf_stats_queries().performance = [] { return 1; };
  ASSERT_TRUE(flip());
  EXPECT_TRUE(window_shows(impl.device, title, [](const Grab& g) { return check_pixels(g, kFullOverlay); }));
  impl.overlay_visible = false;

  // A game present without a picture or UI acquires nothing and still
  // submits: the window keeps its picture.
  impl.begin_frame();
  const std::uint32_t slot = impl.current_frame;
  impl.present_picture(impl.command_buffer, impl.fence, VK_NULL_HANDLE, true, true);
  EXPECT_FALSE(impl.frame_open);
  EXPECT_EQ(vkWaitForFences(impl.device, 1, &impl.frames[slot].fence, VK_TRUE, UINT64_MAX), VK_SUCCESS);
  EXPECT_TRUE(window_shows(impl.device, title, [](const Grab& g) { return check_pixels(g, kKeptPicture); }));

  // A menu present without a picture clears the window to its background.
  impl.begin_frame();
  impl.present_picture(impl.command_buffer, impl.fence, VK_NULL_HANDLE, false, true);
  EXPECT_FALSE(impl.frame_open);
  EXPECT_TRUE(window_shows(impl.device, title, [](const Grab& g) { return check_pixels(g, kMenuBackground); }));

  ::testing::internal::CaptureStdout();
  impl.shutdown();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(FrameOnLavapipe, MultisampledTargetsWithOneFrameInFlight) {
  FARROW_REQUIRE_WINDOW();
  RendererSettings settings;
  settings.msaa = 4;
  frame_use_settings(settings);
  testing_support::set_environment("FARROW_FRAMES_IN_FLIGHT", "1");
  Impl impl;
  if (!bring_up(impl, "Farrow multisample test")) return;
  ASSERT_EQ(impl.msaa_samples, VK_SAMPLE_COUNT_4_BIT);
  ASSERT_EQ(impl.frames_in_flight, 1u);
  for (int i = 0; i < 3; ++i) {
    impl.begin_frame();
    EXPECT_EQ(impl.current_frame, 0u);
    EXPECT_EQ(impl.frames[0].arena_slot, 0u);
    impl.submit_frame();
  }

  const std::vector<std::uint32_t> picture = four_colours();
  impl.upload_frame(kShown, bytes_of(picture), 480, 272, 512);
  RenderTarget& target = impl.targets.at(kShown);
  EXPECT_TRUE(target.needs_sample_copy);
  // A pass that does not load colour skips the copy and clears the flag.
  impl.begin_target_pass(kShown, 1);
  EXPECT_FALSE(target.needs_sample_copy);
  EXPECT_EQ(target.upright_set, VK_NULL_HANDLE);
  impl.submit_frame();

  // The next pass that loads colour copies the picture into the samples; the
  // pass resolves them back into the picture, which therefore survives.
  impl.upload_frame(kShown, bytes_of(picture), 480, 272, 512);
  EXPECT_TRUE(target.needs_sample_copy);
  impl.begin_target_pass(kShown, 0);
  EXPECT_FALSE(target.needs_sample_copy);
  EXPECT_NE(target.upright_set, VK_NULL_HANDLE);
  impl.submit_frame();
  const std::vector<std::uint32_t> resolved = read_target(impl, target.colour_image);
  EXPECT_EQ(at(resolved, impl, 240, 136), kRed);
  EXPECT_EQ(at(resolved, impl, 720, 136), kGreen);
  EXPECT_EQ(at(resolved, impl, 240, 408), kBlue);
  EXPECT_EQ(at(resolved, impl, 720, 408), kWhite);

  // After a resize the samples wait for the next pass again.
  ::testing::internal::CaptureStdout();
  impl.resize_targets({480, 272});
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(impl.targets.at(kShown).needs_sample_copy);
  impl.begin_target_pass(kShown, 0);
  impl.submit_frame();
  const std::vector<std::uint32_t> small = read_target(impl, impl.targets.at(kShown).colour_image);
  EXPECT_EQ(at(small, impl, 120, 68), kRed);
  EXPECT_EQ(at(small, impl, 360, 204), kWhite);

  impl.shutdown();
}

// The program's renderer: while it is up, movie pictures in VRAM reach it
// through the GE layer's seam; after its shutdown the seam is empty again.
TEST(FrameOnLavapipe, TheRendererTakesPicturesThroughTheGeSeamWhileItIsUp) {
  FARROW_REQUIRE_WINDOW();
  tandril::GuestMemory memory{0x02000000};
  const std::vector<std::uint32_t> picture = four_colours();
  memory.copy_in(0x04000000, std::span(bytes_of(picture), picture.size() * 4));
  upload_picture_to_vram(memory, 0x04000000, 480, 272, 512, 3);  // no renderer: nothing
  VulkanRenderer renderer;
  std::string error;
  ::testing::internal::CaptureStdout();
  const bool ok = renderer.init("Farrow seam test", error);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok) << error;
  EXPECT_FALSE(renderer.end_frame(0x04000000, std::nullopt)) << "nothing new yet";
  upload_picture_to_vram(memory, 0x04000000, 480, 272, 512, 3);
  EXPECT_TRUE(renderer.end_frame(0x04000000, std::nullopt));
  EXPECT_EQ(renderer.frame_number(), 1u);
  EXPECT_TRUE(window_shows(VK_NULL_HANDLE, "Farrow seam test", [](const Grab& g) { return check_pixels(g, kFourColours); }));
  ::testing::internal::CaptureStdout();
  renderer.shutdown();
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(renderer.ready());
  upload_picture_to_vram(memory, 0x04000000, 480, 272, 512, 3);  // the seam is empty again
  EXPECT_EQ(renderer.frame_number(), 0u);
}

// The trace of textures read from frame buffers, without a device.
TEST(FrameTrace, FramebufferTextureLines) {
  Impl impl;
  impl.fb_trace_on = true;
  impl.targets[0x04000000] = RenderTarget{};
  impl.targets[0x04100000] = RenderTarget{};
  DrawCall draw;
  draw.prim = 6;
  draw.through = 1;
  draw.fb_address = 0x04088000;
  draw.fb_format = 3;
  draw.texture.address = 0x04000000;
  draw.texture.width = 256;
  draw.texture.height = 256;
  draw.texture.buffer_width = 512;
  draw.texture.format = 3;
  draw.texture.min_filter = 1;
  draw.texture.mag_filter = 1;
  DecodedVertex a;
  DecodedVertex b;
  b.x = 480;
  b.y = 272;
  b.u = 256;
  b.v = 256;
  draw.vertices = {a, b};
  ::testing::internal::CaptureStdout();
  impl.trace_fb_texture(draw);
  impl.trace_fb_texture(draw);  // each key once
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[fbtex] frame 0 large or copied texture 0x4000000 fmt=3 256x256 bufw=512 swizzled=0 drawn to 0x4088000 "
            "through\n"
            "[fbtex] frame 0 texture 0x4000000 fmt=3 256x256 bufw=512 swizzled=0 filter=1/1 wrap=0/0 in framebuffer "
            "0x4000000 (stride=512 fmt=3 last drawn frame 0, offset 0) drawn to 0x4088000 fmt=3 through prim=6 verts=2 "
            "pos=(0,0)-(480,272) uv=(0,0)-(256,256) uvscale=(1,1,0,0) blend=0 tfx=0\n");
  impl.fb_trace_on = false;
  ::testing::internal::CaptureStdout();
  draw.texture.address = 0x04100000;
  impl.trace_fb_texture(draw);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  impl.targets.clear();
}

}  // namespace
}  // namespace velmora::gpu
