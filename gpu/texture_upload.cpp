// Texture uploads: decoded pixels reach their images batched into the frame
// slot's upload command buffer through the slot's 8 MiB staging ring (or a
// buffer of their own when the ring is full), or at once through one
// reusable staging buffer outside a frame. Also the mip chains, the order of
// a submission's command buffers, what a frame slot frees when it is used
// again, and the texture sets of the draw pools.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>

#include "base/note_once.h"
#include "ge/perf_stats.h"
#include "gpu/renderer_impl.h"

namespace velmora::gpu {

namespace {

constexpr VkDeviceSize kStagingRingBytes = 8388608;  // 8 MiB
constexpr VkDeviceSize kStagingStep = 1048576;       // reusable staging sizes: 1 MiB, 2 MiB, 4 MiB ...

void note_upload_failure(const std::string& what) {
  tandril::note_once("render-texture-upload",
                     "[render] a texture upload failed (" + what + "); such textures draw white");
}

}  // namespace

// ---- Uploads ----

void VulkanRenderer::Impl::generate_mipmaps(VkCommandBuffer cb, VkImage image, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t levels) {
  // Expects every level in the kDestination layout with level 0 filled, and levels of at least 2:
  // with 1, the first closing transition would cover zero levels. Each pass halves the level
  // before it, not below 1, so an 8 x 4 image goes 4 x 2, 2 x 1, 1 x 1.
  std::uint32_t w = width;
  std::uint32_t h = height;
  for (std::uint32_t i = 1; i < levels; ++i) {
    transition_image(cb, image, kDestination, kSource, kColourAspect, i - 1, 1);
    const std::uint32_t nw = std::max<std::uint32_t>(w / 2, 1);
    const std::uint32_t nh = std::max<std::uint32_t>(h / 2, 1);
    VkImageBlit blit{};
    blit.srcSubresource = {kColourAspect, i - 1, 0, 1};
    blit.srcOffsets[1] = {static_cast<std::int32_t>(w), static_cast<std::int32_t>(h), 1};
    blit.dstSubresource = {kColourAspect, i, 0, 1};
    blit.dstOffsets[1] = {static_cast<std::int32_t>(nw), static_cast<std::int32_t>(nh), 1};
    vkCmdBlitImage(cb, image, kSource, image, kDestination, 1, &blit, VK_FILTER_LINEAR);
    w = nw;
    h = nh;
  }
  // Levels 0 to levels - 2 have served as sources, but the last one was just written, so the two
  // groups leave from different layouts. With 4 levels, 0 to 2 come from kSource and 3 from
  // kDestination.
  transition_image(cb, image, kSource, kShaderRead, kColourAspect, 0, levels - 1);
  transition_image(cb, image, kDestination, kShaderRead, kColourAspect, levels - 1, 1);
}

// Copies the bytes into memory the current slot keeps until release_slot_resources, and returns
// where they are. False means nothing was staged, and upload_texture then takes its immediate
// path.
bool VulkanRenderer::Impl::stage_upload(const void* bytes, VkDeviceSize length, VkBuffer& buffer,
                                        VkDeviceSize& offset) {
  FrameSlot& slot = frames[current_frame];
  if (slot.upload_command_buffer == VK_NULL_HANDLE) return false;
  std::string ignored;
  if (slot.staging_ring.buffer == VK_NULL_HANDLE) {
    if (!create_host_buffer(kStagingRingBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, slot.staging_ring, ignored)) {
      return false;
    }
    ring_offset = 0;
  }
  // Rounds up to a multiple of 16, which also meets Vulkan's rule that a copy's buffer offset be a
  // multiple of the texel size (4 bytes here). An offset of 100 becomes 112; 112 stays.
  const VkDeviceSize at = (ring_offset + 15) & ~VkDeviceSize{15};
  // An upload that ends exactly at the ring's end still fits. ring_offset moves past the copied
  // bytes because the GPU reads them later, when the frame is submitted.
  if (at + length <= slot.staging_ring.size) {
    std::memcpy(static_cast<std::uint8_t*>(slot.staging_ring.mapped) + at, bytes, length);
    ring_offset = at + length;
    buffer = slot.staging_ring.buffer;
    offset = at;
    return true;
  }
  // The ring has no room, so this upload gets a buffer of its own length. ring_offset stays put,
  // which lets a smaller upload after it still use the rest of the ring.
  HostBuffer overflow;
  if (!create_host_buffer(length, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, overflow, ignored)) return false;
  std::memcpy(overflow.mapped, bytes, length);
  vkUnmapMemory(device, overflow.memory);
  overflow.mapped = nullptr;
  // The slot owns the buffer from here; it must outlive the submission that reads it and is
  // destroyed in release_slot_resources.
  slot.overflow_buffers.push_back(overflow);
  buffer = overflow.buffer;
  offset = 0;
  return true;
}

namespace {

// Level 0 from the buffer, then the other levels, all left readable by
// shaders.
void record_texture_copy(VulkanRenderer::Impl& impl, VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset,
                         VkImage image, std::uint32_t width, std::uint32_t height, std::uint32_t levels) {
  // Starting from the undefined layout drops whatever the image held, which is fine because level
  // 0 is written whole and the others are blitted from it.
  transition_image(cb, image, VK_IMAGE_LAYOUT_UNDEFINED, kDestination, kColourAspect, 0, levels);
  VkBufferImageCopy copy{};
  copy.bufferOffset = offset;
  copy.imageSubresource = {kColourAspect, 0, 0, 1};
  copy.imageExtent = {width, height, 1};
  vkCmdCopyBufferToImage(cb, buffer, image, kDestination, 1, &copy);
  if (levels == 1) {
    transition_image(cb, image, kDestination, kShaderRead, kColourAspect);
  } else {
    impl.generate_mipmaps(cb, image, width, height, levels);
  }
}

}  // namespace

// Returns true once the copy is recorded in the frame's upload buffer or, on the immediate path,
// has finished on the queue. The pixels are copied to staging memory first, so the caller need not
// keep them after the return.
bool VulkanRenderer::Impl::upload_texture(VkImage image, std::uint32_t width, std::uint32_t height,
                                          const std::uint32_t* pixels) {
  const std::uint32_t levels = texture_mip_levels(width, height, max_anisotropy);
  const VkDeviceSize length = VkDeviceSize{width} * height * 4;

  // Batched: the copy rides in the frame's submission, ahead of its draws.
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceSize offset = 0;
  // stage_upload stands last because it takes ring space; if it fails, the upload goes on below at
  // once.
  if (frame_open && async_uploads_enabled() && stage_upload(pixels, length, buffer, offset)) {
    // The frame's first batched upload begins the command buffer, so a frame without uploads has
    // nothing extra to submit. collect_command_buffers ends it and clears upload_begun.
    if (!upload_begun) {
      VkCommandBufferBeginInfo begin{};
      begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
      begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
      if (vkBeginCommandBuffer(upload_command_buffer, &begin) != VK_SUCCESS) {
        note_upload_failure("vkBeginCommandBuffer");
        return false;
      }
      upload_begun = true;
    }
    record_texture_copy(*this, upload_command_buffer, buffer, offset, image, width, height, levels);
    ++batched_uploads;
    return true;
  }

  // At once: a staging buffer, a command buffer, a submit and a wait; every
  // step is checked, and a failure leaves the texture to draw white.
  const bool reuse = buffer_reuse_enabled();
  HostBuffer own;
  HostBuffer* staging = &own;
  if (reuse && texture_staging.buffer != VK_NULL_HANDLE && texture_staging.size >= length) {
    staging = &texture_staging;
  } else {
    VkDeviceSize size = length;
    if (reuse) {
      // Doubling leaves room for later uploads: 1,500,000 bytes get 2 MiB, while exactly 1,048,576
      // bytes get 1 MiB.
      size = kStagingStep;
      while (size < length) size *= 2;
    }
    std::string error = "no staging buffer";
    // If upload_fault is set and returns true for a step's name, that step is skipped and counts
    // as failed.
    if ((upload_fault != nullptr && upload_fault("staging")) ||
        !create_host_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, own, error)) {
      note_upload_failure(error);
      return false;
    }
    if (reuse) {
      // The old buffer goes after the new one exists, so a failed creation leaves the old one in
      // place. Clearing own then leaves texture_staging as the one owner of the handles.
      destroy_staging_buffer();
      texture_staging = own;
      own = HostBuffer{};
      staging = &texture_staging;
    }
  }
  std::memcpy(staging->mapped, pixels, length);
  if (!reuse) {
    vkUnmapMemory(device, own.memory);
    own.mapped = nullptr;
  }

  VkCommandBuffer cb = reuse ? immediate_command_buffer : VK_NULL_HANDLE;
  // Empty while every step so far has worked. A failing step puts its name here, the later steps
  // are passed over, and the cleanup at the end still runs.
  std::string what;
  if (cb == VK_NULL_HANDLE) {
    VkCommandBufferAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate.commandPool = command_pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    if ((upload_fault != nullptr && upload_fault("command buffer")) ||
        vkAllocateCommandBuffers(device, &allocate, &cb) != VK_SUCCESS) {
      cb = VK_NULL_HANDLE;
      what = "vkAllocateCommandBuffers";
    } else if (reuse) {
      immediate_command_buffer = cb;
    }
  } else if (vkResetCommandBuffer(cb, 0) != VK_SUCCESS) {
    what = "vkResetCommandBuffer";
  }
  if (what.empty()) {
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(cb, &begin) != VK_SUCCESS) what = "vkBeginCommandBuffer";
  }
  if (what.empty()) {
    record_texture_copy(*this, cb, staging->buffer, 0, image, width, height, levels);
    if (vkEndCommandBuffer(cb) != VK_SUCCESS) what = "vkEndCommandBuffer";
  }
  if (what.empty()) {
    const std::int64_t start = steady_ns();
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    VkResult result = upload_fault != nullptr && upload_fault("submit")
                          ? VK_ERROR_OUT_OF_DEVICE_MEMORY
                          : vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE);
    if (result != VK_SUCCESS) {
      what = "vkQueueSubmit";
    } else {
      // Once the wait succeeds, the staging and command buffers can be reused or freed. It covers
      // the whole queue, not just this copy.
      result = vkQueueWaitIdle(queue);
      if (result != VK_SUCCESS) what = "vkQueueWaitIdle";
    }
    if (result == VK_ERROR_DEVICE_LOST) report_device_lost("a texture upload");
    PerfStats::add_stall(elapsed_ns(start), StallKind::upload);
  }
  if (!reuse) {
    if (cb != VK_NULL_HANDLE) vkFreeCommandBuffers(device, command_pool, 1, &cb);
    destroy_host_buffer(own);
  }
  if (!what.empty()) {
    note_upload_failure(what);
    return false;
  }
  return true;
}

// Null pixels give back the entry with its image unfilled, and an entry without a descriptor set
// comes back as create_texture made it. A failed upload gives an empty entry instead.
TextureEntry VulkanRenderer::Impl::create_uploaded_texture(std::uint32_t width, std::uint32_t height,
                                                           const std::uint32_t* pixels) {
  TextureEntry texture = create_texture(width, height);
  if (texture.descriptor_set == VK_NULL_HANDLE || pixels == nullptr) return texture;
  if (!upload_texture(texture.image, width, height, pixels)) {
    // Nothing of it reached a command buffer that still runs.
    destroy_texture(texture);
    return {};
  }
  return texture;
}

bool VulkanRenderer::Impl::upload_white_pixel(std::string& error) {
  const std::uint32_t white = 0xFFFFFFFFu;
  if (upload_texture(white_texture.image, 1, 1, &white)) return true;
  error = "the white texture's pixel could not be uploaded";
  return false;
}

// ---- Submission and slots ----

std::uint32_t VulkanRenderer::Impl::collect_command_buffers(std::array<VkCommandBuffer, 2>& out, VkCommandBuffer cb) {
  const bool frame_buffer = cb == command_buffer;
  // Comes before upload_begun is tested, so an upload batched during the call still goes out with
  // this frame.
  if (frame_buffer) finish_pending_decodes();
  std::uint32_t count = 0;
  if (frame_buffer && upload_begun) {
    mark_breadcrumb(upload_command_buffer, "texture uploads (" + std::to_string(batched_uploads) + ")");
    vkEndCommandBuffer(upload_command_buffer);
    upload_begun = false;
    // The uploads go first because the command buffers of one submission begin in array order and
    // the draws sample these images. The result is 2 entries with uploads, otherwise 1.
    out[count++] = upload_command_buffer;
  }
  out[count++] = cb;
  return count;
}

// Destroys the buffers without asking a fence, so the caller must know that the slot's last
// submission has finished.
void VulkanRenderer::Impl::release_slot_resources(std::uint32_t index) {
  FrameSlot& slot = frames[index];
  // Both counters belong to the slot in use, so releasing another slot must leave them alone.
  if (index == current_frame) {
    ring_offset = 0;
    batched_uploads = 0;
  }
  for (HostBuffer& buffer : slot.overflow_buffers) destroy_host_buffer(buffer);
  slot.overflow_buffers.clear();
  for (HostBuffer& buffer : slot.retired_buffers) destroy_host_buffer(buffer);
  slot.retired_buffers.clear();
  if (slot.retired_textures.empty()) return;
  // Interpolated presents replay recorded draws that may sample them.
  for (VkFence f : present_fences) {
    // One unfinished present keeps all of this slot's textures in retired_textures until a later
    // call; null fences are passed over.
    if (f != VK_NULL_HANDLE && vkGetFenceStatus(device, f) != VK_SUCCESS) return;
  }
  for (TextureEntry& texture : slot.retired_textures) destroy_texture(texture);
  slot.retired_textures.clear();
}

// ---- Texture sets ----

bool VulkanRenderer::Impl::allocate_texture_set(VkDescriptorSet& set, VkDescriptorPool& pool) {
  set = VK_NULL_HANDLE;
  pool = VK_NULL_HANDLE;
  if (descriptor_pool == VK_NULL_HANDLE) return false;
  // The draw pool: one set of its own (the draw set, which has no image),
  // and one image sampler for every texture set.
  if (texture_set_pools.empty()) texture_set_pools.push_back({descriptor_pool, 0, kDescriptorPoolImageSamplers});
  // used is counted here by hand, so a pool known to be full is skipped without asking the driver.
  auto try_pool = [&](TextureSetPool& candidate) {
    if (candidate.used >= candidate.capacity) return false;
    VkDescriptorSetAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    info.descriptorPool = candidate.pool;
    info.descriptorSetCount = 1;
    info.pSetLayouts = &texture_layout;
    const VkResult result = vkAllocateDescriptorSets(device, &info, &set);
    if (result != VK_SUCCESS) {
      set = VK_NULL_HANDLE;
      // A pool the driver finds full counts as full from now on.
      if (result == VK_ERROR_OUT_OF_POOL_MEMORY || result == VK_ERROR_FRAGMENTED_POOL)
        candidate.used = candidate.capacity;
      return false;
    }
    ++candidate.used;
    pool = candidate.pool;
    return true;
  };
  for (TextureSetPool& candidate : texture_set_pools) {
    if (try_pool(candidate)) return true;
  }
  // Every pool is full (a burst of retired textures, many target copies):
  // one more pool of the same size, never a white texture instead.
  const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kDescriptorPoolSets};
  VkDescriptorPoolCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  // free_texture_set returns sets one by one, which Vulkan allows just for pools created with this
  // flag.
  info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  info.maxSets = kDescriptorPoolSets;
  info.poolSizeCount = 1;
  info.pPoolSizes = &size;
  VkDescriptorPool added = VK_NULL_HANDLE;
  if (vkCreateDescriptorPool(device, &info, nullptr, &added) != VK_SUCCESS) return false;
  texture_set_pools.push_back({added, 0, kDescriptorPoolSets});
  if (!descriptor_pool_reported) {
    descriptor_pool_reported = true;
    std::cout << "[render] the texture descriptor pool is full; another pool of " << kDescriptorPoolSets
              << " sets was added" << std::endl;
  }
  return try_pool(texture_set_pools.back());
}

void VulkanRenderer::Impl::free_texture_set(VkDescriptorSet& set, VkDescriptorPool& pool) {
  const VkDescriptorPool from = pool != VK_NULL_HANDLE ? pool : descriptor_pool;
  if (set != VK_NULL_HANDLE && from != VK_NULL_HANDLE) {
    vkFreeDescriptorSets(device, from, 1, &set);
    // A pool that was marked full gets room again: with capacity 100 and used set to 100, one
    // freed set gives 99, and try_pool asks the driver once more. The zero test keeps the count
    // from going below zero.
    for (TextureSetPool& candidate : texture_set_pools) {
      if (candidate.pool == from && candidate.used > 0) --candidate.used;
    }
  }
  // With both handles cleared, a second call on the same variables frees nothing.
  set = VK_NULL_HANDLE;
  pool = VK_NULL_HANDLE;
}

void VulkanRenderer::Impl::rewrite_texture_descriptor(TextureEntry& entry) {
  if (entry.descriptor_set == VK_NULL_HANDLE) return;
  write_image_set(device, entry.descriptor_set, sharp_textures ? nearest_repeat : linear_repeat, entry.view);
}

}  // namespace velmora::gpu
