/*
 * Keeps replacement textures on the GPU within a memory budget. resident_descriptor moves each
 * Replacement along: a new one is requested from the pack, a decoded one is uploaded within a
 * per-frame limit, and a resident one has its last-used frame stamped. upload records the copy and
 * the mip chain and leaves its temporaries in pending until their fence signals. trim collects
 * those and evicts images that have gone undrawn, putting them back to new so that a later draw
 * loads them again. open must come first, and stop waits for the device before it releases
 * everything.
 */
#include "gpu/pack_residency.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <limits>

#include "base/env.h"
#include "texpack/pack_discovery.h"
#include "texpack/replacement_loading.h"

namespace velmora::gpu {

namespace {

constexpr std::uint32_t kNoMemoryType = std::numeric_limits<std::uint32_t>::max();

// The residency's own check: "<call> failed (<code>)".
bool residency_check(VkResult result, const char* call, std::string& error) {
  if (result == VK_SUCCESS) return true;
  error = std::string(call) + " failed (" + std::to_string(static_cast<std::int32_t>(result)) + ")";
  return false;
}

// One barrier on the colour aspect of layer 0, no queue-family transfer.
void image_barrier(VkCommandBuffer cb, VkImage image, std::uint32_t first_level, std::uint32_t level_count,
                   VkImageLayout old_layout, VkImageLayout new_layout, VkAccessFlags source_access,
                   VkAccessFlags destination_access, VkPipelineStageFlags source_stage,
                   VkPipelineStageFlags destination_stage) {
  VkImageMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  barrier.srcAccessMask = source_access;
  barrier.dstAccessMask = destination_access;
  barrier.oldLayout = old_layout;
  barrier.newLayout = new_layout;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, first_level, level_count, 0, 1};
  vkCmdPipelineBarrier(cb, source_stage, destination_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

std::uint64_t pixel_bytes(const Replacement& r) { return r.pixels.size(); }

}  // namespace

std::uint32_t replacement_mip_levels(std::uint32_t width, std::uint32_t height) {
  // The longer side is halved, rounding down, until it is 1: 256x64 gives 9 levels, and so does
  // 300x20. A zero size counts as 1 and gives one level.
  std::uint32_t side = std::max(std::max(width, height), 1u);
  std::uint32_t levels = 1;
  while (side > 1) {
    side >>= 1;
    ++levels;
  }
  return levels;
}

// The replacement's own setting wins: 1 means nearest and 2 means linear whatever sharp says.
// Other values follow sharp.
bool replacement_samples_nearest(std::uint8_t filtering, bool sharp) {
  if (filtering == 1) return true;
  if (filtering == 2) return false;
  return sharp;
}

// Takes the leading digits as MiB and stops at the first other character, so "4096MB" reads as
// 4096 and "-1" has no digits. Null, no digits and a number below the smallest budget all give the
// default, not the smallest. Later digits of a very long number are dropped, which keeps the
// product in bytes from overflowing.
std::uint64_t replacement_budget_bytes(const char* value) {
  std::uint64_t mib = 0;
  bool digits = false;
  if (value != nullptr) {
    for (const char* p = value; *p >= '0' && *p <= '9'; ++p) {
      digits = true;
      // Past a million MiB the value is as good as unlimited.
      if (mib < 1000000000ull) mib = mib * 10 + static_cast<std::uint64_t>(*p - '0');
    }
  }
  if (!digits || mib < kSmallestReplacementBudgetMiB) mib = kDefaultReplacementBudgetMiB;
  return mib * 1048576;
}

// Returns the lowest index whose bit is set in allowed and whose type has all the wanted flags;
// extra flags don't matter. With allowed 0b1010 only types 1 and 3 are considered.
std::uint32_t TexturePackResidency::find_memory_type(std::uint32_t allowed, VkMemoryPropertyFlags wanted) const {
  for (std::uint32_t i = 0; i < memory_properties.memoryTypeCount; ++i) {
    if ((allowed & (1u << i)) != 0 && (memory_properties.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
  }
  return kNoMemoryType;
}

// On failure the objects already made stay in their members, and since device is set first, stop
// can release a half-finished open. The layout must have one combined image sampler at binding 0,
// as the pool and write_descriptor assume.
bool TexturePackResidency::open(VkPhysicalDevice physical, VkDevice logical, VkQueue graphics_queue,
                                std::uint32_t family, VkDescriptorSetLayout layout, std::string& error) {
  physical_device = physical;
  device = logical;
  queue = graphics_queue;
  queue_family = family;
  set_layout = layout;
  budget = replacement_budget_bytes(env_value("TEXTURE_PACK_MEMORY"));
  vkGetPhysicalDeviceMemoryProperties(physical_device, &memory_properties);

  VkCommandPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pool_info.queueFamilyIndex = queue_family;
  if (!residency_check(vkCreateCommandPool(device, &pool_info, nullptr, &command_pool), "vkCreateCommandPool", error)) {
    // A failed create call leaves its output undefined in Vulkan, so the handle is nulled; stop
    // tests for null before destroying.
    command_pool = VK_NULL_HANDLE;
    return false;
  }

  // One sampler descriptor per set, so descriptors and sets run out together; resident_descriptor
  // stops at the same number of images.
  const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kMaxResidentReplacements};
  VkDescriptorPoolCreateInfo descriptor_info{};
  descriptor_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  // Needed because destroy_image gives sets back one at a time.
  descriptor_info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  descriptor_info.maxSets = kMaxResidentReplacements;
  descriptor_info.poolSizeCount = 1;
  descriptor_info.pPoolSizes = &size;
  if (!residency_check(vkCreateDescriptorPool(device, &descriptor_info, nullptr, &descriptor_pool),
                       "vkCreateDescriptorPool", error)) {
    descriptor_pool = VK_NULL_HANDLE;
    return false;
  }

  VkSamplerCreateInfo sampler{};
  sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  sampler.magFilter = VK_FILTER_LINEAR;
  sampler.minFilter = VK_FILTER_LINEAR;
  sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  sampler.minLod = 0.0f;
  sampler.maxLod = 1000.0f;
  if (!residency_check(vkCreateSampler(device, &sampler, nullptr, &linear_sampler), "vkCreateSampler", error)) {
    linear_sampler = VK_NULL_HANDLE;
    return false;
  }
  sampler.magFilter = VK_FILTER_NEAREST;
  sampler.minFilter = VK_FILTER_NEAREST;
  sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  if (!residency_check(vkCreateSampler(device, &sampler, nullptr, &nearest_sampler), "vkCreateSampler", error)) {
    nearest_sampler = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

// Returns a null set while there is nothing to sample: still loading, failed, held back by a
// limit, or not opened. A decoded replacement is uploaded only from here, so it takes another call
// to make it resident.
VkDescriptorSet TexturePackResidency::resident_descriptor(Replacement& replacement, TexturePack& pack,
                                                          std::uint64_t frame) {
  if (replacement.gpu != nullptr) {
    // trim goes by this stamp, so a descriptor kept and used without calling here would not
    // protect its image from eviction.
    replacement.gpu->last_used = frame;
    return replacement.gpu->descriptor;
  }
  // The acquire load makes the pixels and sizes written before a release store of the decoded
  // state visible here.
  const std::uint8_t state = replacement.state.load(std::memory_order_acquire);
  if (state == kReplacementNew) {
    pack.request_load(replacement);
    return VK_NULL_HANDLE;
  }
  // The failed state ends here too, so an upload that failed is not tried again on each draw.
  if (state != kReplacementDecoded || device == VK_NULL_HANDLE) return VK_NULL_HANDLE;

  if (frame != upload_frame) {
    upload_frame = frame;
    bytes_uploaded = 0;
  }
  const std::uint64_t bytes = pixel_bytes(replacement);
  // The first upload of a frame passes whatever its size; otherwise an image larger than the limit
  // could never load. Later ones must fit in what is left. The state stays decoded, so a
  // replacement held back gets another chance later.
  if ((bytes_uploaded != 0 && bytes_uploaded + bytes > kReplacementUploadBytesPerFrame) ||
      images.size() >= kMaxResidentReplacements) {
    return VK_NULL_HANDLE;
  }

  auto image = std::make_unique<ResidentImage>();
  image->replacement = &replacement;
  std::string error;
  if (!upload(replacement, *image, error)) {
    // upload may stop half-way; destroy_image skips the handles that are still null.
    destroy_image(*image);
    pack.finish_upload(replacement);
    replacement.state.store(kReplacementFailed, std::memory_order_release);
    return VK_NULL_HANDLE;
  }
  if (trace_texture_pack_enabled()) {
    std::cout << ("[texpack] frame " + std::to_string(frame) + ": uploaded " + replacement.file + " (" +
                  std::to_string(image->size / 1024) + " KiB with mips)\n")
              << std::flush;
  }
  // Two different measures: the frame limit counts the decoded pixels of level 0, while the budget
  // counts the memory the driver asked for, mips and padding included.
  bytes_uploaded += bytes;
  image->last_used = frame;
  bytes_resident += image->size;
  pack.finish_upload(replacement);
  replacement.gpu = image.get();
  // Copied out before the move below empties the pointer. The object itself stays put, so
  // replacement.gpu remains valid until trim or clear drops it.
  const VkDescriptorSet set = image->descriptor;
  images.emplace(&replacement, std::move(image));
  return set;
}

// Fills in the image, view and set, then records and submits the copy without waiting for it. On
// failure the caller cleans up image, while the temporaries are released here by fail; on success
// they are handed to pending.
bool TexturePackResidency::upload(Replacement& replacement, ResidentImage& image, std::string& error) {
  const std::uint32_t width = replacement.width;
  const std::uint32_t height = replacement.height;
  const std::uint64_t bytes = pixel_bytes(replacement);
  // RGBA8 needs four bytes a pixel. Starting from a 64-bit value keeps the product from wrapping:
  // 65536x65536 would come out as 0 in 32 bits.
  if (width == 0 || height == 0 || bytes < std::uint64_t{width} * height * 4) {
    error = "the replacement has no pixels";
    return false;
  }
  const std::uint32_t levels = replacement_mip_levels(width, height);
  image.levels = levels;

  // 1-3. The image and its memory.
  VkImageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = VK_FORMAT_R8G8B8A8_UNORM;
  info.extent = {width, height, 1};
  info.mipLevels = levels;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  // Each level but the last is also a blit source, so transfer source is needed beside destination
  // and sampled.
  info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (!residency_check(vkCreateImage(device, &info, nullptr, &image.image), "vkCreateImage", error)) {
    image.image = VK_NULL_HANDLE;
    return false;
  }
  VkMemoryRequirements requirements{};
  vkGetImageMemoryRequirements(device, image.image, &requirements);
  std::uint32_t type = find_memory_type(requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (type == kNoMemoryType) type = 0;
  VkMemoryAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  allocate.allocationSize = requirements.size;
  allocate.memoryTypeIndex = type;
  if (!residency_check(vkAllocateMemory(device, &allocate, nullptr, &image.memory), "vkAllocateMemory", error)) {
    image.memory = VK_NULL_HANDLE;
    std::cerr << ("[texpack] no GPU memory for " + replacement.file + ": " + error + "\n") << std::flush;
    return false;
  }
  if (!residency_check(vkBindImageMemory(device, image.image, image.memory, 0), "vkBindImageMemory", error))
    return false;
  image.size = requirements.size;

  // 4. View and descriptor set.
  VkImageViewCreateInfo view_info{};
  view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view_info.image = image.image;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view_info.format = VK_FORMAT_R8G8B8A8_UNORM;
  view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, 1};
  if (!residency_check(vkCreateImageView(device, &view_info, nullptr, &image.view), "vkCreateImageView", error)) {
    image.view = VK_NULL_HANDLE;
    return false;
  }
  VkDescriptorSetAllocateInfo set_info{};
  set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  set_info.descriptorPool = descriptor_pool;
  set_info.descriptorSetCount = 1;
  set_info.pSetLayouts = &set_layout;
  if (!residency_check(vkAllocateDescriptorSets(device, &set_info, &image.descriptor), "vkAllocateDescriptorSets",
                       error)) {
    image.descriptor = VK_NULL_HANDLE;
    return false;
  }
  write_descriptor(image);

  // 5-6. Staging buffer, command buffer and fence.
  PendingUpload up;
  // Only the temporaries go here. vkQueueSubmit is the last step that can fail, so the GPU is not
  // using them when this runs.
  const auto fail = [&] {
    if (up.staging_buffer != VK_NULL_HANDLE) vkDestroyBuffer(device, up.staging_buffer, nullptr);
    if (up.staging_memory != VK_NULL_HANDLE) vkFreeMemory(device, up.staging_memory, nullptr);
    if (up.command_buffer != VK_NULL_HANDLE) vkFreeCommandBuffers(device, command_pool, 1, &up.command_buffer);
    if (up.fence != VK_NULL_HANDLE) vkDestroyFence(device, up.fence, nullptr);
    return false;
  };
  VkBufferCreateInfo buffer_info{};
  buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  buffer_info.size = bytes;
  buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (!residency_check(vkCreateBuffer(device, &buffer_info, nullptr, &up.staging_buffer), "vkCreateBuffer", error)) {
    up.staging_buffer = VK_NULL_HANDLE;
    return fail();
  }
  VkMemoryRequirements buffer_requirements{};
  vkGetBufferMemoryRequirements(device, up.staging_buffer, &buffer_requirements);
  // Coherent memory makes the memcpy below visible to the GPU at submit without a flush.
  const std::uint32_t staging_type =
      find_memory_type(buffer_requirements.memoryTypeBits,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  if (staging_type == kNoMemoryType) {
    error = "no host-visible memory for the staging buffer";
    return fail();
  }
  VkMemoryAllocateInfo staging_allocate{};
  staging_allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  staging_allocate.allocationSize = buffer_requirements.size;
  staging_allocate.memoryTypeIndex = staging_type;
  if (!residency_check(vkAllocateMemory(device, &staging_allocate, nullptr, &up.staging_memory), "vkAllocateMemory",
                       error)) {
    up.staging_memory = VK_NULL_HANDLE;
    return fail();
  }
  if (!residency_check(vkBindBufferMemory(device, up.staging_buffer, up.staging_memory, 0), "vkBindBufferMemory",
                       error)) {
    return fail();
  }
  void* mapped = nullptr;
  if (!residency_check(vkMapMemory(device, up.staging_memory, 0, bytes, 0, &mapped), "vkMapMemory", error))
    return fail();
  std::memcpy(mapped, replacement.pixels.data(), bytes);
  vkUnmapMemory(device, up.staging_memory);

  VkCommandBufferAllocateInfo cb_info{};
  cb_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  cb_info.commandPool = command_pool;
  cb_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cb_info.commandBufferCount = 1;
  if (!residency_check(vkAllocateCommandBuffers(device, &cb_info, &up.command_buffer), "vkAllocateCommandBuffers",
                       error)) {
    up.command_buffer = VK_NULL_HANDLE;
    return fail();
  }
  VkFenceCreateInfo fence_info{};
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  if (!residency_check(vkCreateFence(device, &fence_info, nullptr, &up.fence), "vkCreateFence", error)) {
    up.fence = VK_NULL_HANDLE;
    return fail();
  }

  // 7. Level 0 from the staging buffer, each further level blitted from the
  // one above it; every level ends readable by the fragment shader.
  const VkCommandBuffer cb = up.command_buffer;
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (!residency_check(vkBeginCommandBuffer(cb, &begin), "vkBeginCommandBuffer", error)) return fail();
  // All levels become transfer destinations at once. Their old contents are discarded, which loses
  // nothing because each level is then written in full.
  image_barrier(cb, image.image, 0, levels, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {width, height, 1};
  vkCmdCopyBufferToImage(cb, up.staging_buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
  std::int32_t w = static_cast<std::int32_t>(width);
  std::int32_t h = static_cast<std::int32_t>(height);
  for (std::uint32_t j = 0; j + 1 < levels; ++j) {
    // Level j has just been written, by the copy or by the previous blit; that write must finish
    // before the next blit reads it.
    image_barrier(cb, image.image, j, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT);
    // The short side reaches 1 first and must stay there: 256x64 gets to 4x1, then 2x1, then 1x1.
    // Without the max its height would become 0.
    const std::int32_t next_w = std::max(w / 2, 1);
    const std::int32_t next_h = std::max(h / 2, 1);
    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, j, 0, 1};
    blit.srcOffsets[1] = {w, h, 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, j + 1, 0, 1};
    blit.dstOffsets[1] = {next_w, next_h, 1};
    vkCmdBlitImage(cb, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
    image_barrier(cb, image.image, j, 1, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    w = next_w;
    h = next_h;
  }
  // The last level was never a blit source and is still in the destination layout, so it gets its
  // own barrier. For a 1x1 image this is level 0.
  image_barrier(cb, image.image, levels - 1, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);

  // 8. Submit; the staging buffer goes once the fence signals.
  if (!residency_check(vkEndCommandBuffer(cb), "vkEndCommandBuffer", error)) return fail();
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cb;
  if (!residency_check(vkQueueSubmit(queue, 1, &submit, up.fence), "vkQueueSubmit", error)) return fail();
  // The image and the pending entry share the fence: trim leaves the image alone while it is set,
  // and collect_finished_uploads clears it by matching the handle.
  image.upload_fence = up.fence;
  pending.push_back(up);
  return true;
}

void TexturePackResidency::write_descriptor(ResidentImage& image) {
  if (image.descriptor == VK_NULL_HANDLE || image.view == VK_NULL_HANDLE || image.replacement == nullptr) return;
  const VkSampler sampler =
      replacement_samples_nearest(image.replacement->filtering, sharp != 0) ? nearest_sampler : linear_sampler;
  VkDescriptorImageInfo info{};
  info.sampler = sampler;
  info.imageView = image.view;
  info.imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  VkWriteDescriptorSet write{};
  write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  write.dstSet = image.descriptor;
  write.dstBinding = 0;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = &info;
  vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
}

// The set goes before its view, the view before the image and the image before its memory. Nulled
// handles make a second call do nothing. Neither bytes_resident nor the GPU's use of the image is
// looked at; both are up to the caller.
void TexturePackResidency::destroy_image(ResidentImage& image) {
  if (image.descriptor != VK_NULL_HANDLE) vkFreeDescriptorSets(device, descriptor_pool, 1, &image.descriptor);
  if (image.view != VK_NULL_HANDLE) vkDestroyImageView(device, image.view, nullptr);
  if (image.image != VK_NULL_HANDLE) vkDestroyImage(device, image.image, nullptr);
  if (image.memory != VK_NULL_HANDLE) vkFreeMemory(device, image.memory, nullptr);
  image.descriptor = VK_NULL_HANDLE;
  image.view = VK_NULL_HANDLE;
  image.image = VK_NULL_HANDLE;
  image.memory = VK_NULL_HANDLE;
}

// Releases the signalled uploads and packs the others to the front in place: with busy, done, busy
// the third entry moves to index 1 and the size becomes 2. kept never passes i, so no unread entry
// is overwritten.
void TexturePackResidency::collect_finished_uploads() {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    PendingUpload& up = pending[i];
    if (vkGetFenceStatus(device, up.fence) != VK_SUCCESS) {
      pending[kept++] = up;
      continue;
    }
    for (auto& [replacement, image] : images) {
      // Cleared before the fence is destroyed; a leftover handle would keep trim from evicting the
      // image.
      if (image->upload_fence == up.fence) image->upload_fence = VK_NULL_HANDLE;
    }
    vkDestroyBuffer(device, up.staging_buffer, nullptr);
    vkFreeMemory(device, up.staging_memory, nullptr);
    vkFreeCommandBuffers(device, command_pool, 1, &up.command_buffer);
    vkDestroyFence(device, up.fence, nullptr);
  }
  pending.resize(kept);
}

void TexturePackResidency::trim(std::uint64_t frame) {
  if (device == VK_NULL_HANDLE) return;
  collect_finished_uploads();
  // Reaching the image limit also starts an eviction, since resident_descriptor refuses uploads at
  // that count even with memory to spare.
  if (bytes_resident <= budget && images.size() < kMaxResidentReplacements) return;

  std::vector<ResidentImage*> candidates;
  for (auto& [replacement, image] : images) {
    // Leaves out images whose copy may still be running and those used in the last few frames,
    // which submitted work may still sample. If kReplacementKeepFrames were 3, an image last used
    // in frame 100 could go from frame 104 on.
    if (image->upload_fence == VK_NULL_HANDLE && image->last_used + kReplacementKeepFrames < frame) {
      candidates.push_back(image.get());
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ResidentImage* a, const ResidentImage* b) { return a->last_used < b->last_used; });
  // Aiming at seven eighths of the budget leaves some room, so the next small upload need not
  // start another round. Handling the remainder apart keeps the rounding exact: 100 gives 12 * 7 +
  // 4 * 7 / 8 = 87.
  const std::uint64_t goal = budget / 8 * 7 + budget % 8 * 7 / 8;
  for (ResidentImage* image : candidates) {
    if (bytes_resident <= goal && images.size() < kMaxResidentReplacements) break;
    bytes_resident -= std::min(bytes_resident, image->size);
    destroy_image(*image);
    // Read before the erase, which destroys image; the pointer is also the map's key.
    Replacement* replacement = image->replacement;
    replacement->gpu = nullptr;
    replacement->state.store(kReplacementNew, std::memory_order_release);
    images.erase(replacement);  // frees image
  }
  // Still being over budget means that the images left were used too recently or are still
  // uploading. The message is given once, until stop resets the flag.
  if (bytes_resident > budget && !warned) {
    warned = true;
    std::cerr << ("[texpack] the replacements drawn right now need " + std::to_string(bytes_resident / 1048576) +
                  " MB, over the " + std::to_string(budget / 1048576) + " MB budget (" +
                  env_name("TEXTURE_PACK_MEMORY") + ")\n")
              << std::flush;
  }
}

// Drops all images but keeps the pools and samplers, so uploads can go on afterwards. It waits for
// uploads only, not for draws that sample the images; those must have finished before the call, as
// stop ensures by idling the device.
void TexturePackResidency::clear() {
  if (device == VK_NULL_HANDLE) return;
  for (PendingUpload& up : pending) {
    vkWaitForFences(device, 1, &up.fence, VK_TRUE, UINT64_MAX);
    vkDestroyBuffer(device, up.staging_buffer, nullptr);
    vkFreeMemory(device, up.staging_memory, nullptr);
    vkFreeCommandBuffers(device, command_pool, 1, &up.command_buffer);
    vkDestroyFence(device, up.fence, nullptr);
  }
  pending.clear();
  for (auto& [replacement, image] : images) {
    destroy_image(*image);
    replacement->gpu = nullptr;
    replacement->state.store(kReplacementNew, std::memory_order_release);
  }
  images.clear();
  bytes_resident = 0;
}

// clear gives back sets and command buffers before the pools they came from are destroyed. The
// assignment at the end puts the object back to its state before open, so a second stop returns at
// once and sharp must be set again.
void TexturePackResidency::stop() {
  if (device == VK_NULL_HANDLE) return;
  vkDeviceWaitIdle(device);
  clear();
  if (linear_sampler != VK_NULL_HANDLE) vkDestroySampler(device, linear_sampler, nullptr);
  if (nearest_sampler != VK_NULL_HANDLE) vkDestroySampler(device, nearest_sampler, nullptr);
  if (descriptor_pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, descriptor_pool, nullptr);
  if (command_pool != VK_NULL_HANDLE) vkDestroyCommandPool(device, command_pool, nullptr);
  *this = TexturePackResidency();
}

void TexturePackResidency::set_sharp(bool on) {
  sharp = on ? 1 : 0;
  // The sampler is part of the descriptor, so a change has to rewrite the sets that exist; later
  // uploads read sharp themselves.
  for (auto& [replacement, image] : images) write_descriptor(*image);
}

}  // namespace velmora::gpu
