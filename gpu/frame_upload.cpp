// Frame uploads: a picture the CPU wrote into guest memory (a frame buffer
// shown from main RAM, a movie picture decoded into VRAM) copied into the
// render target of its address, scaled to the internal resolution, inside
// the current frame's command buffer.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>

#include "ge/perf_stats.h"
#include "gpu/renderer_impl.h"
#include "kernel/boot/hle_registrar.h"

namespace velmora::gpu {

void VulkanRenderer::Impl::upload_frame(std::uint32_t address, const std::uint8_t* pixels, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t stride) {
  if (!ready || pixels == nullptr || width == 0 || height == 0 || stride < width) return;
  // The size comes from the guest (display mode, movie size): a picture no
  // image can hold is refused before anything is recorded.
  if (!upload_size_allowed(width, height, max_image_dimension)) {
    tandril::note_once("render-upload-size", "[render] a frame of " + std::to_string(width) + "x" +
                                                 std::to_string(height) +
                                                 " is larger than the renderer can upload; such frames are not shown");
    return;
  }
  if (!frame_open) begin_frame();
  if (!frame_open) return;
  content_changed = true;
  recording_frame.complete = false;  // a CPU-written frame cannot be blended
  end_pass();

  FrameSlot& slot = frames[current_frame];
  if (width != upload_size.width || height != upload_size.height) {
    const auto start = std::chrono::steady_clock::now();
    vkDeviceWaitIdle(device);
    PerfStats::add_kind_time(
        StallKind::idle,
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()));
    // The open frame may already hold copies from the old image and buffers:
    // they go when this slot's fence has signalled.
    retire_upload_resources(slot);
    std::string error;
    if (!create_frame_upload_resources(width, height, error)) {
      std::cerr << "Renderer: cannot upload frames (" << error << ")" << std::endl;
      destroy_upload_resources();
      return;
    }
  }
  std::string error;
  RenderTarget* target = find_or_create_target(address, error);
  if (target == nullptr) return;

  // Rows packed to the picture's width; the rest of each guest row is not read.
  auto* out = static_cast<std::uint8_t*>(slot.upload_staging.mapped);
  const std::size_t row_bytes = std::size_t{width} * 4;
  for (std::size_t y = 0; y < height; ++y) {
    std::memcpy(out + y * row_bytes, pixels + y * std::size_t{stride} * 4, row_bytes);
  }

  const VkCommandBuffer cb = command_buffer;
  transition_image(cb, upload_image.image, VK_IMAGE_LAYOUT_UNDEFINED, kDestination, kColourAspect);
  VkBufferImageCopy copy{};
  copy.imageSubresource = {kColourAspect, 0, 0, 1};
  copy.imageExtent = {width, height, 1};
  vkCmdCopyBufferToImage(cb, slot.upload_staging.buffer, upload_image.image, kDestination, 1, &copy);
  transition_image(cb, upload_image.image, kDestination, kSource, kColourAspect);

  transition_image(cb, target->colour_image, target->initialised ? kColour : VK_IMAGE_LAYOUT_UNDEFINED, kDestination,
                   kColourAspect);
  if (!target->initialised) {
    set_depth_layouts(cb, *target);
    target->initialised = true;
  }
  const PlacedRect r = upload_rect(aspect_mode, render_size);
  if (r.clear) {
    const VkClearColorValue black{{0.0f, 0.0f, 0.0f, 1.0f}};
    const VkImageSubresourceRange range{kColourAspect, 0, 1, 0, 1};
    vkCmdClearColorImage(cb, target->colour_image, kDestination, &black, 1, &range);
    transition_image(cb, target->colour_image, kDestination, kDestination, kColourAspect);
  }
  VkImageBlit blit{};
  blit.srcSubresource = {kColourAspect, 0, 0, 1};
  blit.srcOffsets[1] = {static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), 1};
  blit.dstSubresource = {kColourAspect, 0, 0, 1};
  blit.dstOffsets[0] = {r.x0, r.y0, 0};
  blit.dstOffsets[1] = {r.x1, r.y1, 1};
  vkCmdBlitImage(cb, upload_image.image, kSource, target->colour_image, kDestination, 1, &blit, VK_FILTER_LINEAR);

  target->needs_sample_copy = msaa_samples != VK_SAMPLE_COUNT_1_BIT;
  transition_image(cb, target->colour_image, kDestination, kColour, kColourAspect);
  last_written_target = address;
  ++target->draw_serial;
  target->guest_signature.clear();
}

bool VulkanRenderer::Impl::create_frame_upload_resources(std::uint32_t width, std::uint32_t height,
                                                         std::string& error) {
  destroy_upload_resources();
  if (!create_image(width, height, VK_FORMAT_R8G8B8A8_UNORM,
                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, upload_image.image,
                    upload_image.memory, upload_image.view, kColourAspect, error)) {
    return false;
  }
  const VkDeviceSize bytes = VkDeviceSize{width} * height * 4;
  for (FrameSlot& slot : frames) {
    if (!create_host_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, slot.upload_staging, error)) return false;
  }
  upload_size = {width, height};
  return true;
}

void VulkanRenderer::Impl::retire_upload_resources(FrameSlot& slot) {
  if (upload_image.image != VK_NULL_HANDLE || upload_image.memory != VK_NULL_HANDLE) {
    TextureEntry retired;
    retired.image = upload_image.image;
    retired.memory = upload_image.memory;
    retired.view = upload_image.view;
    slot.retired_textures.push_back(retired);
  }
  upload_image = PlainImage{};
  for (FrameSlot& each : frames) {
    if (each.upload_staging.buffer != VK_NULL_HANDLE || each.upload_staging.memory != VK_NULL_HANDLE) {
      slot.retired_buffers.push_back(each.upload_staging);
    }
    each.upload_staging = HostBuffer{};
  }
  upload_size = {0, 0};
}

}  // namespace velmora::gpu
