// Texture-pack replacements on the GPU, on lavapipe with the validation layer
// on (any "Validation Error" fails the case) and without a window: a pack
// without loader threads stands in for a real one, its replacements given
// decoded RGBA pixels in memory as the loaders would leave them.

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/switches.h"
#include "gpu/pack_residency.h"
#include "test_environment.h"
#include "texpack/replacement_loading.h"

namespace velmora::gpu {
namespace {

constexpr std::uint64_t kMiB = 1048576;

// A Vulkan device of its own: lavapipe, one graphics queue, and the texture
// descriptor-set layout the renderer gives the residency.
struct HeadlessDevice {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t family = 0;
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;

  bool up(std::string& error) {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) {
      instance = VK_NULL_HANDLE;
      error = "no instance";
      return false;
    }
    std::uint32_t count = 1;
    if (vkEnumeratePhysicalDevices(instance, &count, &physical) < 0 || count == 0) {
      error = "no device";
      return false;
    }
    std::uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
    std::vector<VkQueueFamilyProperties> list(families);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, list.data());
    while (family < families && (list[family].queueFlags & VK_QUEUE_GRAPHICS_BIT) == 0) ++family;
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{};
    queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue_info.queueFamilyIndex = family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    VkDeviceCreateInfo device_info{};
    device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    if (vkCreateDevice(physical, &device_info, nullptr, &device) != VK_SUCCESS) {
      device = VK_NULL_HANDLE;
      error = "no logical device";
      return false;
    }
    vkGetDeviceQueue(device, family, 0, &queue);
    VkDescriptorSetLayoutBinding binding{};
    binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    layout_info.bindingCount = 1;
    layout_info.pBindings = &binding;
    return vkCreateDescriptorSetLayout(device, &layout_info, nullptr, &layout) == VK_SUCCESS;
  }

  ~HeadlessDevice() {
    if (layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, layout, nullptr);
    if (device != VK_NULL_HANDLE) vkDestroyDevice(device, nullptr);
    if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
  }
};

// A decoded replacement of one colour, as a loader leaves it (state 2).
std::shared_ptr<Replacement> decoded(const std::string& file, std::uint32_t width, std::uint32_t height,
                                     std::uint8_t filtering = 0) {
  auto r = std::make_shared<Replacement>();
  r->file = file;
  r->filtering = filtering;
  r->width = width;
  r->height = height;
  r->pixels.assign(std::size_t{width} * height * 4, 0x7F);
  r->state.store(kReplacementDecoded);
  return r;
}

// width x height replacement images of n MiB.
constexpr std::uint32_t kWidth20 = 2560, kHeight20 = 2048;  // 20 MiB
constexpr std::uint32_t kWidth48 = 4096, kHeight48 = 3072;  // 48 MiB

TEST(PackResidencyRules, MipLevelsBudgetAndSampling) {
  EXPECT_EQ(replacement_mip_levels(256, 128), 9u);
  EXPECT_EQ(replacement_mip_levels(1, 1), 1u);
  EXPECT_EQ(replacement_mip_levels(3, 1), 2u);
  EXPECT_EQ(replacement_mip_levels(1, 1024), 11u);

  struct Case {
    const char* value;
    std::uint64_t mib;
  };
  const Case budgets[] = {{nullptr, 1024}, {"", 1024}, {"32", 1024},   {"63", 1024},      {"64", 64},
                          {"2048", 2048},  {"text", 1024}, {"512MB", 512}, {" 512", 1024}, {"-100", 1024}};
  for (const Case& c : budgets) {
    EXPECT_EQ(replacement_budget_bytes(c.value), c.mib * kMiB) << (c.value != nullptr ? c.value : "(unset)");
  }

  // Filter mode 1 is always nearest, 2 always linear; the rest follow the
  // sharp-textures setting.
  for (bool sharp : {false, true}) {
    EXPECT_TRUE(replacement_samples_nearest(1, sharp));
    EXPECT_FALSE(replacement_samples_nearest(2, sharp));
    EXPECT_EQ(replacement_samples_nearest(0, sharp), sharp);
    EXPECT_EQ(replacement_samples_nearest(7, sharp), sharp);
  }
}

TEST(PackResidencyOnLavapipe, UploadsMipChainsOneFrameAllowanceAtATime) {
  FARROW_REQUIRE_WINDOW();  // lavapipe and the validation layer; no window is made
  testing_support::set_environment("FARROW_TEXTURE_PACK_MEMORY", "2048");
  testing_support::set_environment("FARROW_TRACE_TEXTURE_PACK", "1");
  reset_cached_switches();
  HeadlessDevice gpu;
  std::string error;
  ASSERT_TRUE(gpu.up(error)) << error;
  TexturePack pack;  // no loaders: requests only queue
  TexturePackResidency residency;
  ASSERT_TRUE(residency.open(gpu.physical, gpu.device, gpu.queue, gpu.family, gpu.layout, error)) << error;
  EXPECT_EQ(residency.budget, 2048 * kMiB);

  // 256x128: nine levels; the pixels go back to the pack.
  auto wide = decoded("wide.png", 256, 128);
  ::testing::internal::CaptureStdout();
  const VkDescriptorSet wide_set = residency.resident_descriptor(*wide, pack, 1);
  const std::string trace = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(wide_set, VK_NULL_HANDLE);
  ASSERT_NE(wide->gpu, nullptr);
  EXPECT_EQ(wide->gpu->levels, 9u);
  EXPECT_EQ(wide->state.load(), kReplacementUploaded);
  EXPECT_TRUE(wide->pixels.empty());
  EXPECT_EQ(residency.bytes_resident, wide->gpu->size);
  EXPECT_EQ(trace, "[texpack] frame 1: uploaded wide.png (" + std::to_string(wide->gpu->size / 1024) +
                       " KiB with mips)\n");
  // Drawn again: the same set, stamped with the frame.
  EXPECT_EQ(residency.resident_descriptor(*wide, pack, 3), wide_set);
  EXPECT_EQ(wide->gpu->last_used, 3u);

  // 1x1: one level, nothing blitted.
  auto dot = decoded("dot.png", 1, 1);
  ASSERT_NE(residency.resident_descriptor(*dot, pack, 4), VK_NULL_HANDLE);
  EXPECT_EQ(dot->gpu->levels, 1u);

  // Not requested yet: asked of the pack; queued or failed: nothing.
  auto fresh = std::make_shared<Replacement>();
  EXPECT_EQ(residency.resident_descriptor(*fresh, pack, 4), VK_NULL_HANDLE);
  EXPECT_EQ(fresh->state.load(), kReplacementQueued);
  ASSERT_EQ(pack.queue.size(), 1u);
  EXPECT_EQ(pack.queue.front(), fresh.get());
  EXPECT_EQ(residency.resident_descriptor(*fresh, pack, 4), VK_NULL_HANDLE);
  EXPECT_EQ(pack.queue.size(), 1u);
  fresh->state.store(kReplacementFailed);
  EXPECT_EQ(residency.resident_descriptor(*fresh, pack, 4), VK_NULL_HANDLE);

  // Three of 20 MiB ready in one frame: one a frame.
  std::vector<std::shared_ptr<Replacement>> big;
  for (int i = 0; i < 3; ++i) big.push_back(decoded("big" + std::to_string(i) + ".png", kWidth20, kHeight20));
  ::testing::internal::CaptureStdout();
  for (std::uint64_t frame = 10; frame < 13; ++frame) {
    for (int i = 0; i < 3; ++i) {
      const bool set = residency.resident_descriptor(*big[i], pack, frame) != VK_NULL_HANDLE;
      EXPECT_EQ(set, i <= static_cast<int>(frame - 10)) << "frame " << frame << ", image " << i;
    }
  }
  ::testing::internal::GetCapturedStdout();
  for (const auto& r : big) EXPECT_EQ(r->state.load(), kReplacementUploaded);
  EXPECT_EQ(big[2]->gpu->levels, 12u);

  // 48 MiB goes as its frame's first upload; nothing more fits that frame.
  auto huge = decoded("huge.png", kWidth48, kHeight48);
  auto late = decoded("late.png", 4, 4);
  ::testing::internal::CaptureStdout();
  EXPECT_NE(residency.resident_descriptor(*huge, pack, 13), VK_NULL_HANDLE);
  EXPECT_EQ(residency.resident_descriptor(*late, pack, 13), VK_NULL_HANDLE);
  EXPECT_EQ(late->state.load(), kReplacementDecoded);
  EXPECT_NE(residency.resident_descriptor(*late, pack, 14), VK_NULL_HANDLE);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(residency.images_resident(), 7u);

  // The sharp setting reaches the sets of every resident image.
  residency.set_sharp(true);
  EXPECT_EQ(residency.sharp, 1);

  // Finished uploads are collected at the next trim.
  vkDeviceWaitIdle(gpu.device);
  EXPECT_FALSE(residency.pending.empty());
  residency.trim(15);
  EXPECT_TRUE(residency.pending.empty());
  for (const auto& [replacement, image] : residency.images) EXPECT_EQ(image->upload_fence, VK_NULL_HANDLE);

  // Stopped: every image released, back to "not requested", a new residency.
  residency.stop();
  EXPECT_FALSE(residency.is_open());
  EXPECT_EQ(residency.bytes_resident, 0u);
  EXPECT_EQ(wide->gpu, nullptr);
  EXPECT_EQ(wide->state.load(), kReplacementNew);
  residency.stop();  // nothing left to do
}

TEST(PackResidencyOnLavapipe, EvictsWhatWasNotDrawnLatelyAndWarnsOnceWhenNothingCanGo) {
  FARROW_REQUIRE_WINDOW();
  testing_support::set_environment("FARROW_TEXTURE_PACK_MEMORY", "abc");
  reset_cached_switches();
  HeadlessDevice gpu;
  std::string error;
  ASSERT_TRUE(gpu.up(error)) << error;
  TexturePack pack;
  TexturePackResidency residency;
  ASSERT_TRUE(residency.open(gpu.physical, gpu.device, gpu.queue, gpu.family, gpu.layout, error)) << error;
  EXPECT_EQ(residency.budget, 1024 * kMiB);

  // Four images of 4 MiB (plus mips), drawn in frames 1 to 4.
  std::vector<std::shared_ptr<Replacement>> images;
  for (std::uint64_t i = 0; i < 4; ++i) {
    images.push_back(decoded("image" + std::to_string(i) + ".png", 1024, 1024));
    ASSERT_NE(residency.resident_descriptor(*images[i], pack, i + 1), VK_NULL_HANDLE);
  }
  const std::uint64_t size = images[0]->gpu->size;
  EXPECT_EQ(residency.bytes_resident, 4 * size);

  // Within the budget nothing goes.
  residency.trim(9);
  EXPECT_EQ(residency.images_resident(), 4u);

  // One byte over: the images not drawn in the last four frames are
  // candidates (frames 1 and 2 at frame 7), oldest first, until 7/8 of the
  // budget is reached.
  residency.budget = 4 * size - 1;
  vkDeviceWaitIdle(gpu.device);
  ::testing::internal::CaptureStderr();
  residency.trim(7);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(residency.images_resident(), 3u);
  EXPECT_EQ(images[0]->gpu, nullptr);
  EXPECT_EQ(images[0]->state.load(), kReplacementNew);
  EXPECT_NE(images[1]->gpu, nullptr);
  EXPECT_EQ(residency.bytes_resident, 3 * size);
  EXPECT_LE(residency.bytes_resident, residency.budget * 7 / 8);

  // Drawn again, the evicted image is asked of the pack anew; the game's
  // texture shows until it is back.
  EXPECT_EQ(residency.resident_descriptor(*images[0], pack, 8), VK_NULL_HANDLE);
  EXPECT_EQ(images[0]->state.load(), kReplacementQueued);

  // Everything drawn in the current frame: nothing can go, one warning.
  residency.budget = 4 * kMiB;
  for (int i = 1; i < 4; ++i) residency.resident_descriptor(*images[i], pack, 20);
  ::testing::internal::CaptureStderr();
  residency.trim(20);
  residency.trim(21);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[texpack] the replacements drawn right now need " + std::to_string(3 * size / kMiB) +
                " MB, over the 4 MB budget (FARROW_TEXTURE_PACK_MEMORY)\n");
  EXPECT_EQ(residency.images_resident(), 3u);
  EXPECT_TRUE(residency.warned);

  // Cleared for a new pack: nothing on the GPU, the counts at 0.
  residency.clear();
  EXPECT_EQ(residency.images_resident(), 0u);
  EXPECT_EQ(residency.bytes_resident, 0u);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(images[i]->gpu, nullptr);
    EXPECT_EQ(images[i]->state.load(), kReplacementNew);
  }
  residency.stop();
}

}  // namespace
}  // namespace velmora::gpu
