// The picture the player last saw: held while a system dialog is shown over
// the game, presented under each pass of the paused menu and again while the
// game shows no frame (with the UI over it), and read back into host memory
// for comparisons.

#include <imgui.h>

#include <cstring>
#include <iostream>

#include "gpu/renderer_impl.h"

namespace velmora::gpu {

void VulkanRenderer::Impl::hold_frame(bool hold) {
  if (!ready || hold == frame_held) return;
  if (!hold) {
    frame_held = false;
    vkDeviceWaitIdle(device);
    destroy_target(held_frame);
    return;
  }
  auto shown = targets.find(displayed_address);
  if (displayed_address == 0 || shown == targets.end() || !shown->second.initialised) return;
  const VkImage source = shown->second.colour_image;
  std::string error;
  // Kept in the colour-attachment layout as the targets are, so it is made
  // usable as one.
  bool ok =
      create_image(render_size.width, render_size.height, VK_FORMAT_R8G8B8A8_UNORM,
                   VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                       VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                   held_frame.colour_image, held_frame.colour_memory, held_frame.colour_view, kColourAspect, error);
  if (ok) {
    const VkImage held = held_frame.colour_image;
    ok = submit_and_wait(
        [&](VkCommandBuffer cb) {
          transition_image(cb, source, kColour, kSource, kColourAspect);
          transition_image(cb, held, VK_IMAGE_LAYOUT_UNDEFINED, kDestination, kColourAspect);
          VkImageCopy region{};
          region.srcSubresource = {kColourAspect, 0, 0, 1};
          region.dstSubresource = {kColourAspect, 0, 0, 1};
          region.extent = {render_size.width, render_size.height, 1};
          vkCmdCopyImage(cb, source, kSource, held, kDestination, 1, &region);
          transition_image(cb, source, kSource, kColour, kColourAspect);
          transition_image(cb, held, kDestination, kColour, kColourAspect);
        },
        error);
  }
  if (!ok) {
    std::cerr << "Renderer: cannot hold the frame (" << error << ")\n";
    destroy_target(held_frame);
    return;
  }
  frame_held = true;
}

void VulkanRenderer::Impl::present_menu_frame(bool show_game) {
  if (!ready) return;
  if (!frame_open) begin_frame();
  if (!frame_open) return;
  end_pass();
  VkImage picture = VK_NULL_HANDLE;
  if (show_game) {
    if (auto shown = targets.find(displayed_address); shown != targets.end()) picture = shown->second.colour_image;
  }
  present_picture(command_buffer, fence, picture, false, true);
  apply_pending_resize();
}

void VulkanRenderer::Impl::present_last_picture(bool always) {
  if (!ready) return;
  // The UI drawn for this present: the hint, notices or the screenshot's
  // result while they show, faded frame by frame.
  const bool ui_waiting = ui_draw_data != nullptr && ui_draw_data->CmdListsCount > 0;
  // Otherwise the window keeps what it shows, unless that is to change: it
  // was resized or uncovered, a capture waits for a present to copy the
  // window, or the UI drawn last is to go.
  if (!always && !repaint_wanted && capture_path.empty() && !ui_waiting && !ui_on_screen) {
    ui_draw_data = nullptr;
    return;
  }
  if (!frame_open) begin_frame();
  if (!frame_open) return;
  end_pass();
  VkImage picture = VK_NULL_HANDLE;
  if (frame_held) {
    picture = held_frame.colour_image;
  } else if (auto shown = targets.find(displayed_address); shown != targets.end() && shown->second.initialised) {
    picture = shown->second.colour_image;
  }
  present_picture(command_buffer, fence, picture, false, true);
  apply_pending_resize();
}

std::vector<std::uint32_t> VulkanRenderer::Impl::read_image(VkImage image) {
  std::vector<std::uint32_t> pixels;
  const std::uint32_t w = render_size.width;
  const std::uint32_t h = render_size.height;
  if (!ready || image == VK_NULL_HANDLE || w == 0 || h == 0) return pixels;
  const VkDeviceSize bytes = VkDeviceSize{w} * h * 4;
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = bytes;
  info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkBuffer buffer = VK_NULL_HANDLE;
  if (vkCreateBuffer(device, &info, nullptr, &buffer) != VK_SUCCESS) return pixels;
  VkMemoryRequirements needs{};
  vkGetBufferMemoryRequirements(device, buffer, &needs);
  VkMemoryAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  allocate.allocationSize = needs.size;
  allocate.memoryTypeIndex = find_memory_type(
      needs.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  VkDeviceMemory memory = VK_NULL_HANDLE;
  if (vkAllocateMemory(device, &allocate, nullptr, &memory) != VK_SUCCESS) {
    vkDestroyBuffer(device, buffer, nullptr);
    return pixels;
  }
  std::string error;
  bool ok = vkBindBufferMemory(device, buffer, memory, 0) == VK_SUCCESS;
  if (ok) {
    ok = submit_and_wait(
        [&](VkCommandBuffer cb) {
          transition_image(cb, image, kColour, kSource, kColourAspect);
          VkBufferImageCopy copy{};
          copy.imageSubresource = {kColourAspect, 0, 0, 1};
          copy.imageExtent = {w, h, 1};
          vkCmdCopyImageToBuffer(cb, image, kSource, buffer, 1, &copy);
          transition_image(cb, image, kSource, kColour, kColourAspect);
        },
        error);
  }
  void* mapped = nullptr;
  if (ok && vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped) == VK_SUCCESS) {
    pixels.resize(std::size_t{w} * h);
    std::memcpy(pixels.data(), mapped, static_cast<std::size_t>(bytes));
    vkUnmapMemory(device, memory);
  }
  vkDestroyBuffer(device, buffer, nullptr);
  vkFreeMemory(device, memory, nullptr);
  return pixels;
}

}  // namespace velmora::gpu
