// The renderer's choices at bring-up and at swapchain builds, and the lines
// it prints about them, as tables of what a device, surface and window
// report.

#include "gpu/renderer_decisions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/game_profile.h"
#include "gpu/renderer_impl.h"
#include "gpu/renderer_profile.h"
#include "gpu/renderer_settings.h"

namespace velmora::gpu {
namespace {

// Checks the renderer's choices as plain functions, so no device or window is needed: each test
// passes in what a driver, surface or window might report and compares the answer with a table.
// The bring-up choices come first, from frames in flight to device and formats, then the swapchain
// and render sizes, then timestamps and the printed lines. The device-lost report is tested with
// made-up breadcrumb numbers. The last tests touch state shared by the process, the game profile
// and the settings query, and put it back before they end.
TEST(RendererDecisions, VkCheckNamesTheCallAndTheResult) {
  std::string error = "untouched";
  EXPECT_TRUE(vk_check(VK_SUCCESS, "vkCreateDevice", error));
  EXPECT_EQ(error, "untouched");
  EXPECT_FALSE(vk_check(VK_ERROR_INITIALIZATION_FAILED, "vkCreateDevice", error));
  EXPECT_EQ(error, "vkCreateDevice failed with VkResult -3");
  EXPECT_FALSE(vk_check(VK_ERROR_INCOMPATIBLE_DRIVER, "vkCreateInstance", error));
  EXPECT_EQ(error, "vkCreateInstance failed with VkResult -9");
  // VK_NOT_READY is positive, which Vulkan does not class as an error, yet it fails here: only
  // VK_SUCCESS passes.
  EXPECT_FALSE(vk_check(VK_NOT_READY, "vkGetQueryPoolResults", error));
  EXPECT_EQ(error, "vkGetQueryPoolResults failed with VkResult 1");
}

TEST(RendererDecisions, FramesInFlightFromTheSwitch) {
  const struct {
    const char* value;
    std::uint32_t frames;
  } cases[] = {{"0", 1}, {"abc", 1}, {"1", 1}, {"2", 2}, {"3", 2}, {"-1", 2}, {"", 1}, {nullptr, 2}};
  // The result stays within 1 and 2. Text that is not a number counts like 0 and gives 1, -1 ends
  // at the upper bound, and an unset switch gives 2.
  for (const auto& c : cases) {
    // Streaming a null char pointer is undefined behaviour, so the unset case is printed as a
    // word.
    EXPECT_EQ(frames_in_flight_from_switch(c.value), c.frames) << (c.value != nullptr ? c.value : "(unset)");
  }
  EXPECT_EQ(frames_in_flight_line(1), "[render] 1 frame in flight");
  EXPECT_EQ(frames_in_flight_line(2), "[render] 2 frames in flight");
}

TEST(RendererDecisions, WindowAndInternalScales) {
  const struct {
    std::uint32_t scale;
    std::uint32_t width, height;
  } windows[] = {{0, 480, 272}, {1, 480, 272}, {2, 960, 544}, {4, 1920, 1088}, {7, 1920, 1088}};
  // The size is 480x272 times the step, with the step held to 1 to 4: 0 acts as 1 and 7 as 4.
  for (const auto& c : windows) {
    const VkExtent2D size = window_size_for_scale(c.scale);
    EXPECT_EQ(size.width, c.width) << c.scale;
    EXPECT_EQ(size.height, c.height) << c.scale;
  }
  // The start step: the stored one, or the largest below it that fits the
  // display's usable area.
  const struct {
    std::uint32_t scale, room_width, room_height, start;
  } starts[] = {{2, 0, 0, 2},        {4, 0, 0, 4},          {7, 0, 0, 4},          {2, 800, 600, 1},
                {2, 800, 568, 1},    {2, 960, 544, 2},      {2, 959, 1000, 1},     {2, 1000, 543, 1},
                {4, 1920, 1080, 3},  {4, 1920, 1088, 4},    {3, 1280, 690, 2},     {1, 320, 240, 1},
                {0, 1920, 1080, 1},  {4, 600, 1024, 1},     {3, 1440, 816, 3},     {2, 1280, 720, 2}};
  // A room of 0x0 sets no limit, so only the clamp to 1 to 4 applies. Otherwise both sides must
  // fit: step 4 needs 1920x1088, so a 1920x1080 room brings it down to 3. Step 1 is kept even
  // where it does not fit, as in 320x240.
  for (const auto& c : starts) {
    EXPECT_EQ(fitting_window_scale(c.scale, c.room_width, c.room_height), c.start)
        << c.scale << " in " << c.room_width << "x" << c.room_height;
  }
  EXPECT_EQ(clamp_internal_scale(12), 8u);
  // Zero is kept rather than raised to 1, because it selects the automatic size.
  EXPECT_EQ(clamp_internal_scale(0), 0u);
  EXPECT_EQ(clamp_internal_scale(3), 3u);
  // The automatic scale starts at 2 x 480x272 = 960x544; compute_render_size can then follow the
  // swapchain.
  const VkExtent2D automatic = initial_render_size(0);
  EXPECT_EQ(automatic.width, 960u);
  EXPECT_EQ(automatic.height, 544u);
  const VkExtent2D three = initial_render_size(3);
  EXPECT_EQ(three.width, 1440u);
  EXPECT_EQ(three.height, 816u);
}

TEST(RendererDecisions, MultisamplingAndAnisotropy) {
  const VkSampleCountFlags all = VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_2_BIT | VK_SAMPLE_COUNT_4_BIT |
                                 VK_SAMPLE_COUNT_8_BIT;
  const VkSampleCountFlags lavapipe = VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
  const struct {
    std::uint32_t wanted;
    VkSampleCountFlags colour, depth;
    VkSampleCountFlagBits samples;
  } msaa[] = {
      {3, all, all, VK_SAMPLE_COUNT_2_BIT},       {0, all, all, VK_SAMPLE_COUNT_1_BIT},
      {1, all, all, VK_SAMPLE_COUNT_1_BIT},       {8, all, all, VK_SAMPLE_COUNT_8_BIT},
      {8, all, lavapipe, VK_SAMPLE_COUNT_4_BIT},  {2, lavapipe, lavapipe, VK_SAMPLE_COUNT_1_BIT},
      {16, all, all, VK_SAMPLE_COUNT_8_BIT},
  };
  // The choice is the largest count not above the wanted one that colour and depth both support.
  // Wanting 3 gives 2; wanting 8 with depth limited to 1 and 4 gives 4; wanting 2 where only 1 and
  // 4 exist falls to 1, never up to 4.
  for (const auto& c : msaa) {
    EXPECT_EQ(choose_msaa_samples(c.wanted, c.colour, c.depth), c.samples) << c.wanted;
  }

  const struct {
    std::uint32_t wanted;
    bool feature;
    float limit;
    bool enable;
    float maximum;
  } anisotropy[] = {
      {16, true, 8.0f, true, 8.0f}, {16, false, 16.0f, false, 1.0f}, {1, true, 16.0f, false, 1.0f},
      {4, true, 16.0f, true, 4.0f}, {0, true, 16.0f, false, 1.0f},
  };
  // Filtering is enabled only when the device has the feature and more than 1 is wanted, and is
  // then capped by the device limit: 16 wanted with a limit of 8 gives 8. When disabled, the
  // maximum reads 1.
  for (const auto& c : anisotropy) {
    const AnisotropyChoice choice = choose_anisotropy(c.wanted, c.feature, c.limit);
    EXPECT_EQ(choice.enable, c.enable) << c.wanted;
    EXPECT_EQ(choice.maximum, c.maximum) << c.wanted;
  }
  EXPECT_EQ(multisampling_line(VK_SAMPLE_COUNT_1_BIT, 1.0f), "[render] multisampling x1, anisotropic filtering x1");
  EXPECT_EQ(multisampling_line(VK_SAMPLE_COUNT_4_BIT, 16.0f), "[render] multisampling x4, anisotropic filtering x16");
  EXPECT_EQ(robust_buffer_line(true), "[render] robust buffer access on");
  EXPECT_EQ(robust_buffer_line(false), "[render] robust buffer access off");
}

TEST(RendererDecisions, DiscreteGpuWinsOverTheFirstListed) {
  using T = std::vector<VkPhysicalDeviceType>;
  // A discrete GPU is taken wherever it stands in the list. Without one the first entry is used,
  // even ahead of a CPU device, and among several discrete ones the first wins.
  EXPECT_EQ(choose_physical_device(T{VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU}), 1u);
  EXPECT_EQ(choose_physical_device(T{VK_PHYSICAL_DEVICE_TYPE_CPU}), 0u);
  EXPECT_EQ(choose_physical_device(T{VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, VK_PHYSICAL_DEVICE_TYPE_CPU}), 0u);
  EXPECT_EQ(choose_physical_device(T{VK_PHYSICAL_DEVICE_TYPE_CPU, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU,
                                     VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU}),
            1u);
}

TEST(RendererDecisions, SurfaceAndDepthFormats) {
  using F = std::vector<VkSurfaceFormatKHR>;
  const VkColorSpaceKHR srgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  const struct {
    F formats;
    VkFormat chosen;
  } surface[] = {
      {{{VK_FORMAT_B8G8R8A8_SRGB, srgb}, {VK_FORMAT_B8G8R8A8_UNORM, srgb}}, VK_FORMAT_B8G8R8A8_UNORM},
      {{{VK_FORMAT_R8G8B8A8_UNORM, srgb}, {VK_FORMAT_B8G8R8A8_UNORM, srgb}}, VK_FORMAT_R8G8B8A8_UNORM},
      {{{VK_FORMAT_A2B10G10R10_UNORM_PACK32, srgb}, {VK_FORMAT_R16G16B16A16_SFLOAT, srgb}},
       VK_FORMAT_A2B10G10R10_UNORM_PACK32},
      {{{VK_FORMAT_B8G8R8A8_SRGB, srgb}, {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT}},
       VK_FORMAT_B8G8R8A8_SRGB},
      {{}, VK_FORMAT_B8G8R8A8_UNORM},
  };
  // The first 8-bit UNORM format in the plain sRGB colour space wins, in the surface's own order,
  // so RGBA listed before BGRA is taken. A UNORM format in another colour space does not count.
  // With no match the first listed format is used as it is, and an empty list gives BGRA UNORM.
  for (const auto& c : surface) EXPECT_EQ(choose_surface_format(c.formats).format, c.chosen);

  const struct {
    std::vector<VkFormat> usable;
    VkFormat chosen;
  } depth[] = {
      {{VK_FORMAT_D16_UNORM, VK_FORMAT_D32_SFLOAT, VK_FORMAT_D24_UNORM_S8_UINT}, VK_FORMAT_D32_SFLOAT},
      {{VK_FORMAT_D16_UNORM, VK_FORMAT_D24_UNORM_S8_UINT}, VK_FORMAT_D24_UNORM_S8_UINT},
      {{VK_FORMAT_D16_UNORM, VK_FORMAT_X8_D24_UNORM_PACK32}, VK_FORMAT_X8_D24_UNORM_PACK32},
      {{VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D16_UNORM}, VK_FORMAT_D16_UNORM},
      {{VK_FORMAT_D32_SFLOAT_S8_UINT}, VK_FORMAT_D32_SFLOAT_S8_UINT},
      {{}, VK_FORMAT_UNDEFINED},
  };
  // D32_SFLOAT is preferred, then the 24-bit formats, then D16_UNORM. D32_SFLOAT_S8_UINT comes
  // last, so D16 beats it although it has fewer depth bits. VK_FORMAT_UNDEFINED tells the caller
  // that nothing is usable.
  for (const auto& c : depth) {
    // Stands in for asking the device whether a format can be used, so each row can list its own
    // answers.
    auto usable = [&](VkFormat f) { return std::find(c.usable.begin(), c.usable.end(), f) != c.usable.end(); };
    EXPECT_EQ(choose_depth_format(usable), c.chosen);
  }
  EXPECT_EQ(depth_aspect(VK_FORMAT_D32_SFLOAT), VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT));
  // The aspect has to include stencil exactly when the format carries it; the X8 in X8_D24 is
  // padding, so that format is depth only.
  EXPECT_EQ(depth_aspect(VK_FORMAT_D24_UNORM_S8_UINT),
            VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT));
  EXPECT_EQ(depth_aspect(VK_FORMAT_D32_SFLOAT_S8_UINT),
            VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT));
  EXPECT_EQ(depth_aspect(VK_FORMAT_X8_D24_UNORM_PACK32), VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT));
}

VkSurfaceCapabilitiesKHR caps(std::uint32_t min_images, std::uint32_t max_images) {
  VkSurfaceCapabilitiesKHR c{};
  c.minImageCount = min_images;
  // In Vulkan a maximum of 0 means no upper limit, so it must not be used as a cap.
  c.maxImageCount = max_images;
  // A real current extent fixes the swapchain size; the extent test replaces it where the window
  // should decide.
  c.currentExtent = {960, 544};
  c.minImageExtent = {1, 1};
  c.maxImageExtent = {16384, 16384};
  return c;
}

TEST(RendererDecisions, PresentModeAndImageCount) {
  using M = std::vector<VkPresentModeKHR>;
  // FIFO is the one mode Vulkan requires a surface to support, which makes it the fallback for
  // modes not offered and for unknown settings such as 7.
  const M fifo_only{VK_PRESENT_MODE_FIFO_KHR};
  const M xvfb{VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR,
               VK_PRESENT_MODE_FIFO_RELAXED_KHR};
  const struct {
    std::int32_t setting;
    M offered;
    VkPresentModeKHR mode;
    std::uint32_t min_images, max_images, images;
  } cases[] = {
      {kPresentMailbox, fifo_only, VK_PRESENT_MODE_FIFO_KHR, 2, 8, 2},
      {kPresentMailbox, fifo_only, VK_PRESENT_MODE_FIFO_KHR, 3, 8, 3},
      {kPresentMailbox, xvfb, VK_PRESENT_MODE_MAILBOX_KHR, 2, 8, 3},
      {kPresentMailbox, xvfb, VK_PRESENT_MODE_MAILBOX_KHR, 2, 2, 2},
      {kPresentMailbox, xvfb, VK_PRESENT_MODE_MAILBOX_KHR, 4, 0, 4},
      {kPresentImmediate, xvfb, VK_PRESENT_MODE_IMMEDIATE_KHR, 2, 0, 2},
      {kPresentImmediate, fifo_only, VK_PRESENT_MODE_FIFO_KHR, 1, 0, 2},
      {kPresentVsync, xvfb, VK_PRESENT_MODE_FIFO_KHR, 3, 0, 3},
      {7, xvfb, VK_PRESENT_MODE_FIFO_KHR, 2, 0, 2},
  };
  for (const auto& c : cases) {
    const VkPresentModeKHR mode = choose_present_mode(c.setting, c.offered);
    // The image count follows the mode actually chosen, not the setting. Mailbox asks for at least
    // 3 images and the other modes for at least 2; the surface minimum can raise that and a
    // non-zero maximum caps it. Mailbox with 2 to 8 gives 3, with 2 to 2 gives 2, and with a
    // minimum of 4 gives 4.
    EXPECT_EQ(mode, c.mode) << c.setting;
    EXPECT_EQ(choose_image_count(mode, caps(c.min_images, c.max_images)), c.images) << c.setting;
  }
  EXPECT_STREQ(present_mode_name(VK_PRESENT_MODE_IMMEDIATE_KHR), "IMMEDIATE");
  EXPECT_STREQ(present_mode_name(VK_PRESENT_MODE_MAILBOX_KHR), "MAILBOX");
  EXPECT_STREQ(present_mode_name(VK_PRESENT_MODE_FIFO_KHR), "FIFO");
  EXPECT_STREQ(present_mode_name(VK_PRESENT_MODE_FIFO_RELAXED_KHR), "FIFO_RELAXED");
  EXPECT_STREQ(present_mode_name(VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR), "OTHER");
  EXPECT_EQ(swapchain_line({1280, 720}, 3, VK_PRESENT_MODE_FIFO_KHR), "[render] swapchain 1280x720, 3 images, FIFO");
}

TEST(RendererDecisions, SwapchainExtent) {
  VkSurfaceCapabilitiesKHR special = caps(2, 0);
  // All bits set is Vulkan's way of saying that the swapchain decides the surface's size, so the
  // window size is used, clamped to the extents.
  special.currentExtent = {0xFFFFFFFFu, 0xFFFFFFFFu};
  special.maxImageExtent = {800, 800};
  const VkExtent2D render{960, 544};
  const struct {
    VkSurfaceCapabilitiesKHR caps;
    int window_width, window_height;
    std::uint32_t width, height;
  } cases[] = {
      {special, 1000, 600, 800, 600},
      {special, 300, 200, 300, 200},
      {special, -5, 200, 1, 200},
      {caps(2, 0), 1000, 600, 960, 544},
  };
  for (const auto& c : cases) {
    // A 1000x600 window under an 800x800 maximum becomes 800x600. A width of -5 must be clamped as
    // a signed number to the minimum of 1; as unsigned it would turn huge and end at 800. In the
    // last row the surface's own 960x544 overrides the window.
    const VkExtent2D e = choose_swapchain_extent(c.caps, c.window_width, c.window_height, render);
    EXPECT_EQ(e.width, c.width) << c.window_width;
    EXPECT_EQ(e.height, c.height) << c.window_width;
  }
  // A surface that reports no size (a minimised window) gets the render size.
  VkSurfaceCapabilitiesKHR zero = caps(2, 0);
  zero.currentExtent = {0, 0};
  const VkExtent2D e = choose_swapchain_extent(zero, 0, 0, render);
  EXPECT_EQ(e.width, 960u);
  EXPECT_EQ(e.height, 544u);
  // With a minimum of zero the clamp lets a 0x0 window through, so the fallback to the render size
  // has to come after clamping as well.
  special.minImageExtent = {0, 0};
  const VkExtent2D none = choose_swapchain_extent(special, 0, 0, render);
  EXPECT_EQ(none.width, 960u);
  EXPECT_EQ(none.height, 544u);
}

TEST(RendererDecisions, RenderSizeFollowsTheSwapchain) {
  const VkExtent2D current{960, 544};
  const struct {
    std::int32_t aspect;
    std::uint32_t scale;
    VkExtent2D swapchain;
    std::uint32_t width, height;
  } cases[] = {
      {kAspectOriginal, 0, {1280, 720}, 1440, 816}, {kAspectStretch, 0, {1280, 720}, 1440, 816},
      {kAspectFill, 0, {1280, 720}, 1280, 720},     {kAspectFill, 2, {1280, 720}, 967, 544},
      {kAspectOriginal, 2, {1280, 720}, 960, 544},  {kAspectOriginal, 0, {960, 544}, 960, 544},
      {kAspectOriginal, 0, {480, 272}, 480, 272},   {kAspectOriginal, 0, {100, 50}, 480, 272},
      {kAspectOriginal, 0, {8000, 8000}, 2880, 1632}, {kAspectStretch, 0, {1000, 272}, 1440, 816},
      {kAspectOriginal, 0, {0, 0}, 960, 544},       {kAspectFill, 0, {200, 100}, 544, 272},
  };
  // At scale 0 the original and stretch aspects use a whole multiple of 480x272, rounded up and
  // held to 1 to 6: 1280 / 480 = 2.67 gives 3, so 1440x816. Stretch takes the larger need of the
  // two axes, as 1000x272 shows. Fill takes the window's shape instead: at scale 2 the height is
  // 544 and the width 544 x 1280 / 720 = 967. An empty swapchain keeps the current size.
  for (const auto& c : cases) {
    const VkExtent2D size = compute_render_size(c.aspect, c.scale, c.swapchain, current);
    EXPECT_EQ(size.width, c.width) << c.aspect << " " << c.scale << " " << c.swapchain.width;
    EXPECT_EQ(size.height, c.height) << c.aspect << " " << c.scale << " " << c.swapchain.width;
  }
  // Fill has the same upper height as six whole steps: 6 x 272 = 1632.
  EXPECT_EQ(compute_render_size(kAspectFill, 0, {3000, 3000}, current).height, 1632u);
  // Very wide windows keep the width within 8192.
  const VkExtent2D wide = compute_render_size(kAspectFill, 8, {8000, 400}, current);
  EXPECT_LE(wide.width, 8192u);
  EXPECT_EQ(wide.height, 1024u);
}

TEST(RendererDecisions, TextureMipLevels) {
  const struct {
    std::uint32_t width, height;
    float anisotropy;
    std::uint32_t levels;
  } cases[] = {{1, 1, 16.0f, 1}, {300, 200, 16.0f, 9}, {256, 64, 2.0f, 9}, {300, 200, 1.0f, 1}, {2, 1, 4.0f, 2}};
  // A full chain has floor(log2(longer side)) + 1 levels: 300 gives 8 + 1 = 9, and 2x1 gives 2.
  // Without anisotropic filtering there is a single level.
  for (const auto& c : cases) {
    EXPECT_EQ(texture_mip_levels(c.width, c.height, c.anisotropy), c.levels) << c.width << "x" << c.height;
  }
}

TEST(RendererDecisions, GpuTimestamps) {
  // The switch is checked first, so its reason is reported even where the queue has valid
  // timestamps.
  EXPECT_EQ(timestamp_unavailable_reason(true, "FARROW_NO_GPU_TIMESTAMPS", 64, 1.0f),
            "turned off (FARROW_NO_GPU_TIMESTAMPS)");
  EXPECT_EQ(timestamp_unavailable_reason(false, "X", 0, 1.0f), "the graphics queue has no timestamps");
  EXPECT_EQ(timestamp_unavailable_reason(false, "X", 64, 0.0f), "the device reports no timestamp period");
  EXPECT_EQ(timestamp_unavailable_reason(false, "X", 36, 83.3f), "");
  // Shifting a 64-bit value by 64 is undefined in C++, so the full mask cannot come from the
  // formula that serves 36 bits.
  EXPECT_EQ(timestamp_mask(64), ~std::uint64_t{0});
  EXPECT_EQ(timestamp_mask(36), (std::uint64_t{1} << 36) - 1);
  EXPECT_EQ(timestamp_mask(0), 0u);
  EXPECT_EQ(timestamps_line(64, 1.0f), "[perf] GPU timestamps: 64 bits, 1 ns per tick");
  EXPECT_EQ(timestamps_line(36, 83.333f), "[perf] GPU timestamps: 36 bits, 83.333 ns per tick");
  EXPECT_EQ(no_gpu_time_line("the graphics queue has no timestamps"),
            "[perf] no GPU time: the graphics queue has no timestamps");
}

TEST(RendererDecisions, SummaryLines) {
  VkPhysicalDeviceProperties p{};
  p.apiVersion = VK_MAKE_API_VERSION(0, 1, 3, 230);
  p.driverVersion = 1;
  p.vendorID = 0x10005;
  p.deviceID = 0;
  // Only the device-local and cached properties are named; host visible and coherent are set in
  // both cases and not printed. Without the cached bit the line says uncached. The depth format
  // appears as its VkFormat number, 126 for D32_SFLOAT.
  EXPECT_EQ(vulkan_line(p, 0,
                        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                            VK_MEMORY_PROPERTY_HOST_COHERENT_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT,
                        VK_FORMAT_D32_SFLOAT),
            "[render] Vulkan 1.3.230, driver 0x1, vendor 0x10005, device 0x0; vertex buffer 108 MiB in memory type 0 "
            "(device local, cached); depth format 126");
  p.vendorID = 0x10DE;
  p.deviceID = 0x2484;
  // Vendors pack the driver version differently, so it is printed as raw hexadecimal rather than
  // split like the API version.
  p.driverVersion = 0x86E4C000;
  EXPECT_EQ(vulkan_line(p, 3, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                        VK_FORMAT_D24_UNORM_S8_UINT),
            "[render] Vulkan 1.3.230, driver 0x86e4c000, vendor 0x10de, device 0x2484; vertex buffer 108 MiB in "
            "memory type 3 (uncached); depth format 129");
  EXPECT_EQ(renderer_line("llvmpipe (LLVM 15.0.6, 256 bits)", {960, 544}),
            "Renderer: Vulkan on llvmpipe (LLVM 15.0.6, 256 bits), target 960x544");
}

BreadcrumbLabels numbered_labels() {
  BreadcrumbLabels labels;
  // Each label carries its own slot number, so a report line shows which slot it was read from.
  for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = "label " + std::to_string(i);
  return labels;
}

TEST(RendererDecisions, DeviceLostReport) {
  const BreadcrumbLabels labels = numbered_labels();
  std::vector<std::string> lines = device_lost_report("the wait for a present slot", true, 5, 7, 40, labels);
  // The range runs from 8 before the last finished breadcrumb to 24 after it. Here 5 - 8 is raised
  // to 1, as numbering starts there, and 5 + 24 = 29, so 29 lines follow the two headers.
  ASSERT_EQ(lines.size(), 2u + 29u);
  EXPECT_EQ(lines[0], "[render] the GPU stopped responding (VK_ERROR_DEVICE_LOST) in the wait for a present slot");
  EXPECT_EQ(lines[1],
            "[render] breadcrumbs: last finished 5 label 5; last reached 7 label 7; last recorded 40");
  for (std::uint32_t i = 1; i <= 29; ++i) {
    // Up to the last finished number is done, up to the last reached is busy, and everything later
    // is queued.
    const char* state = i <= 5 ? "done" : (i <= 7 ? "busy" : "queued");
    EXPECT_EQ(lines[1 + i], "[render]   " + std::to_string(i) + " " + state + " label " + std::to_string(i));
  }

  // Without breadcrumbs only the first line.
  lines = device_lost_report("the present", false, 5, 7, 40, labels);
  ASSERT_EQ(lines.size(), 1u);

  // Far from the start: eight before the last finished, 24 after it.
  lines = device_lost_report("x", true, 2000, 2001, 5000, labels);
  ASSERT_EQ(lines.size(), 2u + 33u);
  // Labels sit in a ring of 1024, so breadcrumb 1992 reads slot 1992 - 1024 = 968.
  EXPECT_EQ(lines[2], "[render]   1992 done label " + std::to_string(1992 % 1024));
  EXPECT_EQ(lines.back(), "[render]   2024 queued label " + std::to_string(2024 % 1024));

  // Numbers the GPU wrote may be garbage: near the top of the 32-bit range
  // the range must not wrap around to nothing or to everything.
  lines = device_lost_report("x", true, 0xFFFFFFF0u, 0xFFFFFFF8u, 0xFFFFFFFFu, labels);
  // The last finished number is 4294967280. Adding 24 in 32 bits would wrap to 8, below the start
  // at 4294967272; the end stops at the last recorded 4294967295 instead, leaving 24 lines.
  ASSERT_EQ(lines.size(), 2u + 24u);
  EXPECT_EQ(lines[2], "[render]   4294967272 done label " + std::to_string(4294967272ull % 1024));
  EXPECT_EQ(lines.back(), "[render]   4294967295 queued label " + std::to_string(4294967295ull % 1024));

  // Nothing recorded past the last finished one; nothing finished yet.
  EXPECT_EQ(device_lost_report("x", true, 3, 3, 3, labels).size(), 2u + 3u);
  lines = device_lost_report("x", true, 0, 0, 2, labels);
  ASSERT_EQ(lines.size(), 2u + 2u);
  EXPECT_EQ(lines[2], "[render]   1 queued label 1");
}

TEST(RendererState, WordListsCompareLikeText) {
  using W = std::vector<std::uint32_t>;
  const struct {
    W a, b;
    int order;
  } cases[] = {{{}, {}, 0},     {{1, 2}, {1, 2}, 0},    {{1}, {1, 2}, -1},       {{1, 2}, {1}, 1},
               {{1, 3}, {1, 2, 9}, 1}, {{0}, {0xFFFFFFFF}, -1}, {{}, {0}, -1}};
  // The first differing word decides before length does, so {1, 3} comes after {1, 2, 9}; a list
  // that is a prefix of the other comes first. Words compare as unsigned, since a signed view
  // would make 0xFFFFFFFF smaller than 0.
  for (const auto& c : cases) EXPECT_EQ(compare_word_lists(c.a, c.b), c.order);
}

TEST(RendererState, FillAspectNeedsTheProfile) {
  // A copy, so the edits below leave the real profile alone.
  GameProfile profile = game_profile();
  EXPECT_EQ(profile_window_title(), "FarrowNative");
  profile.product_id = "OtherGame";
  profile.wide_screen_hook = nullptr;
  profile.wide_screen_fill = 0;
  // The pointer is kept, not the contents: the changes made to the local profile after this call
  // are seen by the checks that follow.
  set_game_profile_for_testing(&profile);
  EXPECT_FALSE(fill_aspect_available());
  // Fill falls back to the original aspect when the profile offers neither a hook nor the fill
  // flag; other aspects pass through unchanged.
  EXPECT_EQ(effective_aspect(kAspectFill), kAspectOriginal);
  EXPECT_EQ(effective_aspect(kAspectStretch), kAspectStretch);
  EXPECT_EQ(profile_window_title(), "OtherGame");
  profile.wide_screen_fill = 1;
  EXPECT_TRUE(fill_aspect_available());
  EXPECT_EQ(effective_aspect(kAspectFill), kAspectFill);
  profile.wide_screen_fill = 0;
  // Having a hook is enough on its own, even one that does nothing, with the fill flag back at 0.
  profile.wide_screen_hook = [](tandril::Runtime&, float) {};
  EXPECT_TRUE(fill_aspect_available());
  // Must run before the local profile goes out of scope, or the stored pointer would dangle for
  // later tests.
  set_game_profile_for_testing(nullptr);
}

TEST(RendererState, SettingsComeThroughTheQuery) {
  // These are the defaults only while no query is installed, so earlier tests in the same process
  // must have removed theirs.
  const RendererSettings defaults = renderer_settings();
  EXPECT_EQ(defaults.internal_scale, 2u);
  EXPECT_EQ(defaults.window_scale, 2u);
  EXPECT_EQ(defaults.msaa, 1u);
  renderer_queries().settings = [] {
    RendererSettings s;
    s.msaa = 4;
    return s;
  };
  EXPECT_EQ(renderer_settings().msaa, 4u);
  // Removes the query, so the next read returns the default of 1 again and nothing leaks into
  // other tests.
  reset_renderer_queries();
  EXPECT_EQ(renderer_settings().msaa, 1u);
}

}  // namespace
}  // namespace velmora::gpu
