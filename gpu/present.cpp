// Presenting a picture to the window: acquire a swapchain image, scale the
// picture into the game view (letterboxed, or turned to keep the horizon
// level), put the performance overlay and the user interface over it, submit
// the command buffer and present the image.

#include <imgui.h>
#include <imgui_impl_vulkan.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "ge/perf_stats.h"
#include "gpu/level_horizon.h"
#include "gpu/perf_overlay.h"
#include "gpu/renderer_impl.h"

namespace velmora::gpu {

namespace {

// Records the copy to the window into a command buffer the caller has already begun, then ends,
// submits and presents it. present_picture drives the rest: it settles which swapchain image to
// use, moves that image through its layouts step by step, and calls the helpers in between.
// blit_picture stores the rectangle it filled in last_blit, and draw_level_pass reads it, so the
// blit must be recorded first. The same path serves game frames and the presents between them,
// which may bring an image they acquired beforehand.
constexpr VkImageSubresourceRange kWholeColour{kColourAspect, 0, 1, 0, 1};

// With no query installed the answer is false, which selects the full overlay rather than the
// frame-rate corner.
bool fps_only() {
  const auto query = perf_stats_queries().performance;
  return query != nullptr && query() == kPerformanceFps;
}

}  // namespace

// The command buffer must be recording on entry, and the fence must be unsignalled and not in use.
// Without an image the window steps are skipped, but the buffer is still submitted, so the fence
// signals and a later wait on it can end.
void VulkanRenderer::Impl::present_picture(VkCommandBuffer cb, VkFence f, VkImage picture, bool game_present,
                                           bool frame_buffer) {
  // 1. A rebuild asked for earlier happens before anything is acquired.
  if (!image_pre_acquired) {
    // A suboptimal swapchain can still present, so its rebuild is put off until here, where no
    // image is held. With a pre-acquired image this block is skipped, because a rebuild would
    // invalidate that image's index.
    if (swapchain_suboptimal) {
      swapchain_suboptimal = false;
      if (swapchain != VK_NULL_HANDLE) rebuild_swapchain = true;
    }
    if (rebuild_swapchain || swapchain == VK_NULL_HANDLE) recreate_swapchain();
  }

  // 2-3. The user interface's draw data, and whether an image is needed.
  ImDrawData* ui = ui_attached ? ui_draw_data : nullptr;
  // Draw data serves one present only. A later present shows no interface unless new data is
  // handed over.
  ui_draw_data = nullptr;
  const bool ui_wanted = ui != nullptr && ui->CmdListsCount > 0;
  // Only a game present with neither picture nor interface goes without an image. Any other
  // present wants one, if only to show the background colour.
  const bool need_image = picture != VK_NULL_HANDLE || !game_present || ui_wanted;

  // 4. The frame's end timestamp.
  if (frame_buffer) write_end_timestamp();

  // 5. Acquire. Frame slots use semaphores and staging buffers 0 and 1, the
  // presents between game frames 2 and 3.
  bool capture_pending = false;
  // For the presents between frames this must match the semaphore present_interpolated acquired
  // with, which is 2 + slot: slot 1 gives 3, slot 0 gives 2. Otherwise the submit would wait on a
  // semaphore that the acquire never signals.
  const std::uint32_t own = frame_buffer ? current_frame : (cb == present_command_buffers[1] ? 3u : 2u);
  bool acquired = false;
  std::uint32_t index = 0;
  if (image_pre_acquired) {
    index = pre_acquired_index;
    // The handed-over image is used up here, so the next present acquires its own.
    image_pre_acquired = false;
    acquired = true;
  } else if (need_image && swapchain != VK_NULL_HANDLE) {
    const std::int64_t start = steady_ns();
    const VkResult result =
        vkAcquireNextImageKHR(device, swapchain, UINT64_MAX, acquire_semaphores[own], VK_NULL_HANDLE, &index);
    PerfStats::add_stall(elapsed_ns(start), StallKind::acquire);
    if (result == VK_ERROR_OUT_OF_DATE_KHR) {
      rebuild_swapchain = true;
    } else if (result == VK_SUBOPTIMAL_KHR) {
      // Suboptimal counts as success: the image is acquired and has to be presented, so only the
      // next present acts on the flag.
      swapchain_suboptimal = true;
      acquired = true;
    } else {
      acquired = result == VK_SUCCESS;
    }
  }
  if (acquired && index >= swapchain_images.size()) acquired = false;

  // 6-7. The copy to the window.
  mark_breadcrumb(cb, frame_buffer ? "the frame's copy to the window" : "a present's copy to the window");
  if (acquired) {
    const VkImage image = swapchain_images[index];
    transition_image(cb, image, VK_IMAGE_LAYOUT_UNDEFINED, kDestination, kColourAspect);
    if (picture != VK_NULL_HANDLE) {
      // The picture is lent out as a blit source and goes back to kColour below, the layout the
      // next present of the same picture starts from.
      transition_image(cb, picture, kColour, kSource, kColourAspect);
      const float angle = level_horizon_angle();
      // The angle is in degrees, and a tilt of up to 0.01 counts as level. If the level pass can't
      // be prepared or has no picture for this index, the picture is shown unturned.
      if (std::fabs(angle) > 0.01f && prepare_level_pass() && index < level.pictures.size()) {
        // A blit can scale but not rotate, so the picture is first scaled into an intermediate
        // image, which the level pass then samples.
        transition_image(cb, level.pictures[index].image, VK_IMAGE_LAYOUT_UNDEFINED, kDestination, kColourAspect);
        blit_picture(cb, picture, level.pictures[index].image);
        draw_level_pass(cb, index, angle);
      } else {
        blit_picture(cb, picture, image);
      }
      transition_image(cb, picture, kSource, kColour, kColourAspect);
    } else {
      const VkClearColorValue background{{0.075f, 0.055f, 0.045f, 1.0f}};
      vkCmdClearColorImage(cb, image, kDestination, &background, 1, &kWholeColour);
    }
    if (game_present && overlay_visible) {
      const std::int64_t start = steady_ns();
      blit_perf_overlay(cb, image, own);
      PerfStats::add_overlay_time(elapsed_ns(start));
    }
    // Follows the image's layout to the last transition. Both the plain blit and the level pass
    // must leave the image in kDestination, and the interface's render pass must leave it in
    // kColour, or the next barrier would name the wrong old layout.
    VkImageLayout layout = kDestination;
    if (ui_wanted && index < ui_framebuffers.size()) {
      transition_image(cb, image, kDestination, kColour, kColourAspect);
      VkRenderPassBeginInfo info{};
      info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
      info.renderPass = ui_render_pass;
      info.framebuffer = ui_framebuffers[index];
      info.renderArea = {{0, 0}, swapchain_extent};
      vkCmdBeginRenderPass(cb, &info, VK_SUBPASS_CONTENTS_INLINE);
      PerfStats::count_pass();
      ImGui_ImplVulkan_RenderDrawData(ui, cb);
      vkCmdEndRenderPass(cb);
      layout = kColour;
    }
    // Reading the window back needs swapchain images created with transfer-source usage. No new
    // capture starts while capture_buffer is still set.
    if (!capture_path.empty() && (swapchain_usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0 &&
        capture_buffer == VK_NULL_HANDLE) {
      capture_pending = copy_window_for_capture(cb, image, layout);
      if (capture_pending) layout = kSource;
    }
    transition_image(cb, image, layout, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, kColourAspect);
  }

  // 8-9. Submit.
  vkEndCommandBuffer(cb);
  std::array<VkCommandBuffer, 2> buffers{};
  const std::uint32_t count = collect_command_buffers(buffers, cb);
  const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = count;
  submit.pCommandBuffers = buffers.data();
  if (acquired) {
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &acquire_semaphores[own];
    submit.pWaitDstStageMask = &wait_stage;
    submit.signalSemaphoreCount = 1;
    // The semaphore belongs to the image, not the frame slot. The present may still be waiting on
    // it after the slot's fence has signalled; getting the same image again shows that the wait is
    // over.
    submit.pSignalSemaphores = &image_semaphores[index];
  }
  std::int64_t start = steady_ns();
  const VkResult submitted = vkQueueSubmit(queue, 1, &submit, f);
  if (submitted == VK_ERROR_DEVICE_LOST) report_device_lost("a frame's submit");
  PerfStats::add_stall(elapsed_ns(start), StallKind::submit);

  // 10. Present.
  if (acquired) {
    VkPresentInfoKHR present{};
    present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &image_semaphores[index];
    present.swapchainCount = 1;
    present.pSwapchains = &swapchain;
    present.pImageIndices = &index;
    start = steady_ns();
    const VkResult presented = vkQueuePresentKHR(queue, &present);
    PerfStats::add_stall(elapsed_ns(start), StallKind::present);
    // An out-of-date swapchain showed nothing, so repaint_wanted keeps its value and the next
    // present rebuilds first.
    if (presented == VK_ERROR_OUT_OF_DATE_KHR) rebuild_swapchain = true;
    if (presented == VK_SUBOPTIMAL_KHR) swapchain_suboptimal = true;
    // The window shows a whole picture again.
    if (presented == VK_SUCCESS || presented == VK_SUBOPTIMAL_KHR) {
      repaint_wanted = false;
      ui_on_screen = ui_wanted;
    }
  }

  // 11. The frame is closed.
  if (frame_buffer) frame_open = false;

  // 12. The window capture, once the copy is done.
  if (capture_pending) write_capture(f);
}

// Expects the picture in kSource and the destination in kDestination, and leaves both that way.
// The destination is either the window image or the level pass's intermediate image.
void VulkanRenderer::Impl::blit_picture(VkCommandBuffer cb, VkImage picture, VkImage destination) {
  const PlacedRect r = picture_rect(aspect_mode, present_area, swapchain_extent);
  if (r.clear) {
    const VkClearColorValue black{{0.0f, 0.0f, 0.0f, 1.0f}};
    vkCmdClearColorImage(cb, destination, kDestination, &black, 1, &kWholeColour);
    // The layout stays the same; this is here as a barrier, so that the clear's writes are
    // finished before the blit writes over them.
    transition_image(cb, destination, kDestination, kDestination, kColourAspect);
  }
  // Kept for draw_level_pass, which needs the same rectangle for its viewport and shader values.
  last_blit = r;
  VkImageBlit blit{};
  blit.srcSubresource = {kColourAspect, 0, 0, 1};
  blit.srcOffsets[1] = {static_cast<std::int32_t>(render_size.width), static_cast<std::int32_t>(render_size.height), 1};
  blit.dstSubresource = {kColourAspect, 0, 0, 1};
  blit.dstOffsets[0] = {r.x0, r.y0, 0};
  blit.dstOffsets[1] = {r.x1, r.y1, 1};
  vkCmdBlitImage(cb, picture, kSource, destination, kDestination, 1, &blit,
                 sharp_screen ? VK_FILTER_NEAREST : VK_FILTER_LINEAR);
  PerfStats::count_copy();
}

// Draws the intermediate image turned by the angle, within the rectangle of the last blit.
void VulkanRenderer::Impl::draw_level_pass(VkCommandBuffer cb, std::uint32_t index, float angle) {
  const LevelPicture& picture = level.pictures[index];
  transition_image(cb, picture.image, kDestination, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, kColourAspect);
  const float t = angle * 3.1415927f / 180.0f;
  const float c = std::cos(t);
  const float s = std::sin(t);
  // At least 1 pixel each way, so that the divisions by h and by aspect below can't hit zero.
  const float w = static_cast<float>(std::max(last_blit.x1 - last_blit.x0, 1));
  const float h = static_cast<float>(std::max(last_blit.y1 - last_blit.y0, 1));
  const float aspect = w / h;
  // The smallest enlargement at which the turned rectangle still covers its unturned self, so no
  // empty corners show. At 16:9 and 10 degrees, the width needs 1.778 * 0.174 + 0.985 = 1.29 and
  // the height 0.174 / 1.778 + 0.985 = 1.08, so 1.29 is used. At 0 degrees it is 1.
  const float zoom = std::max(aspect * std::fabs(s) + c, std::fabs(s) / aspect + c);
  const float W = static_cast<float>(swapchain_extent.width);
  const float H = static_cast<float>(swapchain_extent.height);
  const float x0 = static_cast<float>(last_blit.x0);
  const float y0 = static_cast<float>(last_blit.y0);
  // The rectangle goes in as fractions of the window. A 1920x1080 picture at y 60 in a 1920x1200
  // window gives 0, 0.05, 1, 0.9. The order must match the fragment shader's push constants.
  const float push[8] = {x0 / W, y0 / H, w / W, h / H, c, s, zoom, aspect};

  VkRenderPassBeginInfo info{};
  info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  info.renderPass = level.render_pass;
  info.framebuffer = picture.framebuffer;
  info.renderArea = {{0, 0}, swapchain_extent};
  const VkClearValue clear{{{0.0f, 0.0f, 0.0f, 1.0f}}};
  info.clearValueCount = 1;
  info.pClearValues = &clear;
  vkCmdBeginRenderPass(cb, &info, VK_SUBPASS_CONTENTS_INLINE);
  PerfStats::count_pass();
  const VkViewport viewport{x0, y0, w, h, 0.0f, 1.0f};
  // Keeps the triangle drawn below from reaching outside the picture's rectangle.
  const VkRect2D scissor{{last_blit.x0, last_blit.y0}, {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)}};
  vkCmdSetViewport(cb, 0, 1, &viewport);
  vkCmdSetScissor(cb, 0, 1, &scissor);
  vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, level.pipeline);
  vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, level.pipeline_layout, 0, 1, &picture.descriptor_set, 0,
                          nullptr);
  vkCmdPushConstants(cb, level.pipeline_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push, push);
  vkCmdDraw(cb, 3, 1, 0, 0);
  vkCmdEndRenderPass(cb);
}

// Draws the overlay on the CPU, uploads it through the caller's staging buffer and blits it over
// the destination, which must be in kDestination and stays there. Every early return keeps that
// layout too.
void VulkanRenderer::Impl::blit_perf_overlay(VkCommandBuffer cb, VkImage destination, std::uint32_t staging_index) {
  const bool corner = fps_only();
  const OverlayPlacement p = overlay_placement(present_area, corner);
  if (!p.shown || staging_index >= overlay_staging.size() || overlay_staging[staging_index].mapped == nullptr ||
      overlay_pixels.size() < kOverlayWidth * kOverlayHeight) {
    return;
  }
  draw_perf_overlay(overlay_pixels);
  // Each slot writes its own staging buffer, since the GPU may still be reading the one from the
  // other slot's present.
  std::memcpy(overlay_staging[staging_index].mapped, overlay_pixels.data(), kOverlayBytes);
  transition_image(cb, overlay_image, VK_IMAGE_LAYOUT_UNDEFINED, kDestination, kColourAspect);
  VkBufferImageCopy copy{};
  copy.imageSubresource = {kColourAspect, 0, 0, 1};
  copy.imageExtent = {kOverlayWidth, kOverlayHeight, 1};
  vkCmdCopyBufferToImage(cb, overlay_staging[staging_index].buffer, overlay_image, kDestination, 1, &copy);
  transition_image(cb, overlay_image, kDestination, kSource, kColourAspect);
  // A barrier without a layout change: the overlay's blit must come after the picture's writes to
  // the same image.
  transition_image(cb, destination, kDestination, kDestination, kColourAspect);

  const auto b = static_cast<std::int32_t>(p.scale);
  // Maps a rectangle of overlay pixels to the window, enlarged by the whole-number scale. With
  // scale 2 and p.x 10, columns 3 to 7 land on 16 to 24. End coordinates are exclusive.
  auto region = [&](std::uint32_t k, std::uint32_t j, std::uint32_t l, std::uint32_t j1) {
    VkImageBlit blit{};
    blit.srcSubresource = {kColourAspect, 0, 0, 1};
    blit.srcOffsets[0] = {static_cast<std::int32_t>(k), static_cast<std::int32_t>(j), 0};
    blit.srcOffsets[1] = {static_cast<std::int32_t>(l), static_cast<std::int32_t>(j1), 1};
    blit.dstSubresource = {kColourAspect, 0, 0, 1};
    blit.dstOffsets[0] = {p.x + b * static_cast<std::int32_t>(k), p.y + b * static_cast<std::int32_t>(j), 0};
    blit.dstOffsets[1] = {p.x + b * static_cast<std::int32_t>(l), p.y + b * static_cast<std::int32_t>(j1), 1};
    return blit;
  };
  if (corner) {
    // A blit copies pixels without blending, so transparent ones would overwrite the picture. Only
    // the opaque runs are copied, each as a region one row high.
    const std::vector<PixelRun> runs = opaque_runs(overlay_pixels, kOverlayWidth, p.width, p.height);
    // Vulkan doesn't allow a blit with zero regions.
    if (runs.empty()) return;
    std::vector<VkImageBlit> regions;
    regions.reserve(runs.size());
    for (const PixelRun& run : runs) regions.push_back(region(run.first, run.row, run.end, run.row + 1));
    vkCmdBlitImage(cb, overlay_image, kSource, destination, kDestination, static_cast<std::uint32_t>(regions.size()),
                   regions.data(), VK_FILTER_NEAREST);
  } else {
    const VkImageBlit blit = region(0, 0, p.width, p.height);
    vkCmdBlitImage(cb, overlay_image, kSource, destination, kDestination, 1, &blit, VK_FILTER_NEAREST);
  }
}

}  // namespace velmora::gpu
