#pragma once

// Texture-pack replacements on the GPU. The pack's loader threads decode
// replacement images into RGBA8 pixels; the residency uploads a decoded
// image as a Vulkan image with a full mip chain made on the GPU, gives it a
// descriptor set with the sampler its filtering asks for, spreads uploads
// over frames (32 MiB of pixels a frame, the first upload of a frame always
// allowed), keeps the total under a memory budget by evicting the images
// drawn least recently, and releases everything when the pack is reopened or
// the renderer stops. It lives in the renderer and runs on the emulation
// thread only.
//
// The renderer's side:
//   open(...)                        at start
//   resident_descriptor(r, pack, n)  per draw that has a replacement; null:
//                                    draw the game's own texture this time
//   trim(n)                          once at every frame begin
//   clear()                          with the device idle, before the pack
//                                    is closed
//   stop()                           at shutdown
//   set_sharp(on)                    at start and when the setting changes

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora {
struct Replacement;
struct TexturePack;
}  // namespace velmora

namespace velmora::gpu {

// Uploads of one frame: at most this much replacement pixels, except that
// the first upload of a frame always goes.
inline constexpr std::uint64_t kReplacementUploadBytesPerFrame = 33554432;  // 32 MiB
// The descriptor pool holds this many sets: no more images are resident.
inline constexpr std::uint32_t kMaxResidentReplacements = 4096;
// The budget without FARROW_TEXTURE_PACK_MEMORY, and the smallest it takes.
inline constexpr std::uint64_t kDefaultReplacementBudgetMiB = 1024;
inline constexpr std::uint64_t kSmallestReplacementBudgetMiB = 64;
// An image drawn within this many frames is never evicted.
inline constexpr std::uint64_t kReplacementKeepFrames = 4;

// One replacement on the GPU.
struct ResidentImage {
  Replacement* replacement = nullptr;
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkDescriptorSet descriptor = VK_NULL_HANDLE;
  std::uint64_t size = 0;       // the image memory, every level
  std::uint64_t last_used = 0;  // frame number
  VkFence upload_fence = VK_NULL_HANDLE;  // while the upload runs
  std::uint32_t levels = 0;
};

// An upload whose command buffer may still run, with what it holds.
struct PendingUpload {
  VkFence fence = VK_NULL_HANDLE;
  VkCommandBuffer command_buffer = VK_NULL_HANDLE;
  VkBuffer staging_buffer = VK_NULL_HANDLE;
  VkDeviceMemory staging_memory = VK_NULL_HANDLE;
};

// The number of mip levels of a width x height image: a full chain down to
// 1x1.
std::uint32_t replacement_mip_levels(std::uint32_t width, std::uint32_t height);

// Whether a replacement is sampled with nearest filtering: its own filtering
// (1 nearest, 2 linear) or, automatic, the sharp-textures setting.
bool replacement_samples_nearest(std::uint8_t filtering, bool sharp);

// The budget FARROW_TEXTURE_PACK_MEMORY gives, in bytes: a value beginning
// with a decimal number of at least 64 is that many MiB; anything else (or
// nothing) gives 1024 MiB.
std::uint64_t replacement_budget_bytes(const char* value);

struct TexturePackResidency {
  // What the renderer gives at open.
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t queue_family = 0;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;  // one combined image sampler at binding 0

  VkPhysicalDeviceMemoryProperties memory_properties{};

  VkCommandPool command_pool = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
  VkSampler linear_sampler = VK_NULL_HANDLE;
  VkSampler nearest_sampler = VK_NULL_HANDLE;
  std::uint8_t sharp = 0;

  std::unordered_map<Replacement*, std::unique_ptr<ResidentImage>> images;
  std::vector<PendingUpload> pending;

  std::uint64_t bytes_resident = 0;
  std::uint64_t budget = kDefaultReplacementBudgetMiB * 1048576;
  std::uint64_t upload_frame = 0;    // the frame of the latest upload
  std::uint64_t bytes_uploaded = 0;  // replacement pixels uploaded in that frame
  bool warned = false;

  // Draws that used a replacement since the texture-pack trace line last
  // reported them.
  std::uint64_t replacement_draws = 0;

  TexturePackResidency() = default;
  TexturePackResidency(const TexturePackResidency&) = delete;
  TexturePackResidency& operator=(const TexturePackResidency&) = delete;
  TexturePackResidency(TexturePackResidency&&) = default;
  TexturePackResidency& operator=(TexturePackResidency&&) = default;

  // Sets the residency up; false with "<call> failed (<code>)" in error when
  // a Vulkan object cannot be made (what was made stays for stop).
  bool open(VkPhysicalDevice physical, VkDevice logical, VkQueue graphics_queue, std::uint32_t family,
            VkDescriptorSetLayout layout, std::string& error);
  bool is_open() const { return device != VK_NULL_HANDLE; }

  // The set to draw the replacement with at frame, or null when it is not on
  // the GPU yet: a new image is asked of the pack, a decoded one uploaded
  // within the frame's allowance. A failed upload marks the replacement
  // failed for good.
  VkDescriptorSet resident_descriptor(Replacement& replacement, TexturePack& pack, std::uint64_t frame);

  // Once a frame: collects finished uploads and, over the budget or the
  // image limit, evicts images not drawn in the last four frames, oldest
  // first, down to 7/8 of the budget.
  void trim(std::uint64_t frame);

  // Waits for every upload and releases every image; their replacements go
  // back to "not requested".
  void clear();

  // Waits for the device, releases everything and returns to the state of a
  // new residency. Nothing happens when it was never opened.
  void stop();

  // Nearest (on) or linear sampling for images without their own filtering;
  // rewrites every resident image's set.
  void set_sharp(bool on);

  std::size_t images_resident() const { return images.size(); }

  // Internal steps.
  bool upload(Replacement& replacement, ResidentImage& image, std::string& error);
  void write_descriptor(ResidentImage& image);
  void destroy_image(ResidentImage& image);
  void collect_finished_uploads();
  std::uint32_t find_memory_type(std::uint32_t allowed, VkMemoryPropertyFlags wanted) const;
};

}  // namespace velmora::gpu
