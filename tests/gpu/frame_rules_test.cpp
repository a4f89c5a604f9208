// The frame's rules without a GPU: the render-size update, present rates,
// interpolation, fast-mode spacing, where pictures land, the overlay, the
// choice of render pass, the guest signature and the upload size limit.

#include "gpu/frame_rules.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/guest_memory.h"

namespace velmora::gpu {
namespace {

TEST(FrameRules, RenderSizeFollowsAfterTwelveStableFlipsOrAtOnceWhenForced) {
  const VkExtent2D current{960, 544};
  const VkExtent2D dragged_a{1000, 560};
  const VkExtent2D dragged_b{1440, 816};
  ResizeWatch watch;
  // The window is dragged: the size changes before it settles.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(resize_due(watch, dragged_a, current, false)) << i;
  for (int i = 1; i < 12; ++i) EXPECT_FALSE(resize_due(watch, dragged_b, current, false)) << i;
  EXPECT_TRUE(resize_due(watch, dragged_b, current, false)) << "the 12th flip with the same size";
  EXPECT_EQ(watch.stable, 0u);

  // The same size as now: nothing, and the count and force are cleared.
  watch.forced = true;
  watch.stable = 7;
  EXPECT_FALSE(resize_due(watch, current, current, false));
  EXPECT_FALSE(watch.forced);
  EXPECT_EQ(watch.stable, 0u);

  // A forced change resizes at the next flip, also while a picture is held.
  watch.forced = true;
  EXPECT_TRUE(resize_due(watch, dragged_b, current, false));
  EXPECT_FALSE(watch.forced);
  watch.forced = true;
  EXPECT_TRUE(resize_due(watch, dragged_b, current, true));

  // Held without force: never.
  ResizeWatch held;
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(resize_due(held, dragged_b, current, true));
}

TEST(FrameRules, PresentRateTarget) {
  struct Case {
    std::int32_t mode;
    double game;
    double refresh;
    bool fifo;
    double want;
  };
  const Case cases[] = {
      {5, 30.0, 50.0, true, 50.0},    // the display's rate
      {4, 30.0, 50.0, false, 120.0},  // MAILBOX: not held to the display
      {4, 30.0, 50.0, true, 50.0},    // FIFO lowers it to the display
      {5, 30.0, 0.0, true, 60.0},     // display rate unknown: 60, nothing to lower it to
      {1, 20.0, 60.0, true, 45.0},   {2, 20.0, 0.0, true, 60.0},
      {3, 20.0, 144.0, true, 90.0},  {0, 20.0, 60.0, true, 20.0},  // the game's own rate
      {9, 30.0, 60.0, false, 30.0},                                // unknown modes: the game's
      {2, 30.0, 24.0, true, 30.0},                                 // never below the game's rate
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(present_rate_target(c.mode, c.game, c.refresh, c.fifo), c.want)
        << c.mode << " " << c.refresh << " " << c.fifo;
  }
}

TEST(FrameRules, InterpolationActive) {
  EXPECT_TRUE(interpolation_active(2, false, false, false, 60.0, 20.0));
  EXPECT_FALSE(interpolation_active(0, false, false, false, 60.0, 20.0));  // mode 0
  EXPECT_FALSE(interpolation_active(2, true, false, false, 60.0, 20.0));   // unthrottled
  EXPECT_FALSE(interpolation_active(2, false, true, false, 60.0, 20.0));   // held
  EXPECT_FALSE(interpolation_active(2, false, false, true, 60.0, 20.0));   // fast mode
  EXPECT_FALSE(interpolation_active(2, false, false, false, 20.5, 20.0));  // not 0.5 above
  EXPECT_TRUE(interpolation_active(2, false, false, false, 20.6, 20.0));
}

TEST(FrameRules, FastModePresentsOneFlipInThree) {
  std::int64_t last = 0;
  std::vector<std::int64_t> presented;
  for (std::int64_t ms = 0; ms <= 112; ms += 16) {
    const std::int64_t now = 5000000000 + ms * 1000000;
    if (!fast_mode_skips(now, last)) {
      presented.push_back(ms);
      last = now;
    }
  }
  EXPECT_EQ(presented, (std::vector<std::int64_t>{0, 48, 96}));
  EXPECT_FALSE(fast_mode_skips(123, 0)) << "no present yet";
}

TEST(FrameRules, PictureRectangleInTheWindow) {
  const VkExtent2D window{1280, 720};
  const VkRect2D whole{{0, 0}, window};
  const PlacedRect original = picture_rect(0, whole, window);
  EXPECT_EQ(original.x0, 4);
  EXPECT_EQ(original.y0, 0);
  EXPECT_EQ(original.x1 - original.x0, 1271);
  EXPECT_EQ(original.y1 - original.y0, 720);
  EXPECT_TRUE(original.clear);
  for (std::int32_t mode : {1, 2}) {
    const PlacedRect r = picture_rect(mode, whole, window);
    EXPECT_EQ(r.x0, 0);
    EXPECT_EQ(r.y0, 0);
    EXPECT_EQ(r.x1, 1280);
    EXPECT_EQ(r.y1, 720);
    EXPECT_FALSE(r.clear) << mode;
  }
  // A picture of exactly the window's shape needs no clear.
  const PlacedRect exact = picture_rect(0, {{0, 0}, {960, 544}}, {960, 544});
  EXPECT_EQ(exact.x1, 960);
  EXPECT_FALSE(exact.clear);
  // A partial view is centred and cleared around, whatever the mode.
  const PlacedRect partial = picture_rect(1, {{100, 50}, {1000, 600}}, window);
  EXPECT_EQ(partial.x0, 100);
  EXPECT_EQ(partial.y0, 50);
  EXPECT_EQ(partial.x1, 1100);
  EXPECT_EQ(partial.y1, 650);
  EXPECT_TRUE(partial.clear);
}

TEST(FrameRules, UploadRectangle) {
  const PlacedRect fill = upload_rect(2, {1280, 544});
  EXPECT_EQ(fill.x0, 160);
  EXPECT_EQ(fill.y0, 0);
  EXPECT_EQ(fill.x1, 1120);
  EXPECT_EQ(fill.y1, 544);
  EXPECT_TRUE(fill.clear);
  for (std::int32_t mode : {0, 1}) {
    const PlacedRect r = upload_rect(mode, {1280, 544});
    EXPECT_EQ(r.x0, 0);
    EXPECT_EQ(r.x1, 1280);
    EXPECT_EQ(r.y1, 544);
    EXPECT_FALSE(r.clear);
  }
  // Fill mode at the picture's own shape fills the target.
  const PlacedRect same = upload_rect(2, {960, 544});
  EXPECT_EQ(same.x0, 0);
  EXPECT_FALSE(same.clear);
  // Taller than the picture: bars above and below.
  const PlacedRect tall = upload_rect(2, {480, 400});
  EXPECT_EQ(tall.x0, 0);
  EXPECT_EQ(tall.y0, 64);
  EXPECT_EQ(tall.y1, 336);
}

TEST(FrameRules, OverlayPlacementAndScale) {
  const OverlayPlacement small = overlay_placement({{0, 0}, {640, 300}}, false);
  EXPECT_TRUE(small.shown);
  EXPECT_EQ(small.scale, 1u);
  EXPECT_EQ(small.margin, 4u);
  const OverlayPlacement big = overlay_placement({{10, 20}, {1920, 1080}}, false);
  EXPECT_EQ(big.scale, 3u);
  EXPECT_EQ(big.margin, 12u);
  EXPECT_EQ(big.x, 22);
  EXPECT_EQ(big.y, 32);
  EXPECT_EQ(big.width, 196u);
  EXPECT_EQ(big.height, 72u);
  EXPECT_FALSE(overlay_placement({{0, 0}, {199, 300}}, false).shown) << "narrower than 4 + 196";
  EXPECT_TRUE(overlay_placement({{0, 0}, {200, 300}}, false).shown);
  const OverlayPlacement fps = overlay_placement({{0, 0}, {100, 300}}, true);
  EXPECT_TRUE(fps.shown);
  EXPECT_EQ(fps.width, 64u);
  EXPECT_EQ(fps.height, 11u);
}

TEST(FrameRules, OpaqueRunsSkipTransparentPixels) {
  std::vector<std::uint32_t> pixels(196 * 72, 0);
  pixels[0] = 0xFF0000FFu;
  pixels[1] = 0x010000FFu;  // any alpha counts
  pixels[3] = 0xFFFFFFFFu;
  pixels[196 * 2 + 63] = 0xFF00FF00u;
  pixels[196 * 2 + 64] = 0xFF00FF00u;  // outside the 64-wide corner
  pixels[196 * 11] = 0xFFFFFFFFu;      // below it
  pixels[5] = 0x00FFFFFFu;             // alpha 0: transparent
  const std::vector<PixelRun> runs = opaque_runs(pixels, 196, 64, 11);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].row, 0u);
  EXPECT_EQ(runs[0].first, 0u);
  EXPECT_EQ(runs[0].end, 2u);
  EXPECT_EQ(runs[1].first, 3u);
  EXPECT_EQ(runs[1].end, 4u);
  EXPECT_EQ(runs[2].row, 2u);
  EXPECT_EQ(runs[2].first, 63u);
  EXPECT_EQ(runs[2].end, 64u);
}

TEST(FrameRules, PassVariantByClearBits) {
  const auto pass = [](std::uintptr_t n) { return reinterpret_cast<VkRenderPass>(n); };
  const std::array<VkRenderPass, 4> all{VK_NULL_HANDLE, pass(1), pass(2), pass(3)};
  EXPECT_EQ(pass_variant(0, all), 0u);
  EXPECT_EQ(pass_variant(1, all), 1u);
  EXPECT_EQ(pass_variant(2, all), 2u);
  EXPECT_EQ(pass_variant(3, all), 3u);
  EXPECT_EQ(pass_variant(7, all), 3u) << "bits above 1 do not count";
  const std::array<VkRenderPass, 4> none{};  // FARROW_NO_CLEAR_LOAD
  for (std::uint32_t bits = 0; bits < 4; ++bits) EXPECT_EQ(pass_variant(bits, none), 0u);
  const std::array<VkRenderPass, 4> some{VK_NULL_HANDLE, pass(1), VK_NULL_HANDLE, pass(3)};
  EXPECT_EQ(pass_variant(2, some), 0u) << "a missing variant: the main pass";
}

TEST(FrameRules, GuestSignature) {
  tandril::GuestMemory memory{0x02000000};
  EXPECT_EQ(signature_bytes(512, 3), 557056u);
  EXPECT_EQ(signature_bytes(512, 1), 278528u);
  EXPECT_EQ(signature_bytes(0xFFFFFFFFu, 3), 0xFFFFFFFFull * 1088) << "64 bits";
  memory.store32(0x04000000, 0x11223344);
  memory.store32(0x04000100, 0x55667788);
  memory.store32(0x04000000 + 2175 * 256, 0xCAFEF00D);
  std::vector<std::uint32_t> signature{1, 2, 3};
  take_signature(memory, 0x04000000, 512, 3, signature);
  ASSERT_EQ(signature.size(), 2176u);
  EXPECT_EQ(signature[0], 0x11223344u);
  EXPECT_EQ(signature[1], 0x55667788u);
  EXPECT_EQ(signature[2175], 0xCAFEF00Du);
  take_signature(memory, 0x04000000, 512, 0, signature);
  EXPECT_EQ(signature.size(), 1088u);
  // A range past the end of VRAM and its mirrors (0x04800000): empty.
  take_signature(memory, 0x04780000, 512, 3, signature);
  EXPECT_TRUE(signature.empty());
  take_signature(memory, 0x04000000, 0xFFFFFFFFu, 3, signature);
  EXPECT_TRUE(signature.empty());
  // Main RAM works as well.
  take_signature(memory, 0x08800000, 480, 1, signature);
  EXPECT_EQ(signature.size(), 480u * 544 / 256);
}

TEST(FrameRules, UploadSizeLimit) {
  EXPECT_TRUE(upload_size_allowed(480, 272, 16384));
  EXPECT_TRUE(upload_size_allowed(4096, 4096, 16384));
  EXPECT_FALSE(upload_size_allowed(4097, 16, 16384));
  EXPECT_FALSE(upload_size_allowed(16, 4097, 0));
  EXPECT_FALSE(upload_size_allowed(2049, 16, 2048)) << "the device's limit";
}

}  // namespace
}  // namespace velmora::gpu
