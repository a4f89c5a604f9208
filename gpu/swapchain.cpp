// The swapchain: its build and rebuild, the display facts the performance
// counters show, and the render size that follows from the window.

#include <imgui_impl_vulkan.h>

#include <iostream>

#include "ge/perf_stats.h"
#include "gpu/renderer_impl.h"
#include "gpu/renderer_settings.h"

namespace velmora::gpu {

// Builds the swapchain, its images, semaphores, views and, once the UI render pass exists, the
// framebuffers. Views are appended to swapchain_views, so those of an earlier swapchain must be
// gone before the call. False leaves the build incomplete, with the reason in error.
bool VulkanRenderer::Impl::build_swapchain(std::string& error) {
  VkSurfaceCapabilitiesKHR caps{};
  if (!vk_check(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical_device, surface, &caps),
                "vkGetPhysicalDeviceSurfaceCapabilitiesKHR", error)) {
    return false;
  }
  int window_width = 0;
  int window_height = 0;
  window_pixel_size(window, window_width, window_height);
  const VkExtent2D extent = choose_swapchain_extent(caps, window_width, window_height, render_size);
  present_mode_in_use = choose_present_mode(present_mode, present_modes);
  const std::uint32_t image_count = choose_image_count(present_mode_in_use, caps);
  VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  // Reading back from the images is optional for a surface, so it is requested only where
  // supported; swapchain_usage records the outcome.
  if ((caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;

  VkSwapchainCreateInfoKHR info{};

  info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
  info.surface = surface;
  info.minImageCount = image_count;
  info.imageFormat = surface_format.format;
  info.imageColorSpace = surface_format.colorSpace;
  info.imageExtent = extent;
  info.imageArrayLayers = 1;
  info.imageUsage = usage;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = caps.currentTransform;
  info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  info.presentMode = present_mode_in_use;
  info.clipped = VK_TRUE;
  const VkSwapchainKHR old = swapchain;
  // Naming the old swapchain retires it even when creation fails, so it is destroyed below in both
  // cases and is never used again.
  info.oldSwapchain = old;
  swapchain = VK_NULL_HANDLE;
  const VkResult result = vkCreateSwapchainKHR(device, &info, nullptr, &swapchain);
  if (old != VK_NULL_HANDLE) vkDestroySwapchainKHR(device, old, nullptr);
  swapchain_images.clear();
  if (!vk_check(result, "vkCreateSwapchainKHR", error)) {
    swapchain = VK_NULL_HANDLE;
    return false;
  }

  // This is the minimum asked for; the driver may create more images, which is why the real count
  // is queried separately.
  requested_image_count = image_count;
  swapchain_extent = extent;
  swapchain_usage = usage;
  present_area = {{0, 0}, extent};
  std::uint32_t count = 0;
  if (!vk_check(vkGetSwapchainImagesKHR(device, swapchain, &count, nullptr), "vkGetSwapchainImagesKHR", error)) {
    return false;
  }
  swapchain_images.resize(count);
  if (!vk_check(vkGetSwapchainImagesKHR(device, swapchain, &count, swapchain_images.data()),
                "vkGetSwapchainImagesKHR", error)) {
    return false;
  }
  // The second call writes back how many images it filled in, so the list is trimmed to that.
  swapchain_images.resize(count);
  // Every image needs its own semaphore to present with; a build that cannot
  // make one fails.
  while (image_semaphores.size() < swapchain_images.size()) {
    VkSemaphoreCreateInfo semaphore_info{};
    semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkSemaphore semaphore = VK_NULL_HANDLE;
    if (!vk_check(vkCreateSemaphore(device, &semaphore_info, nullptr, &semaphore), "vkCreateSemaphore", error)) {
      return false;
    }
    image_semaphores.push_back(semaphore);
  }
  for (VkImage image : swapchain_images) {
    VkImageViewCreateInfo view_info{};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = surface_format.format;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    if (!vk_check(vkCreateImageView(device, &view_info, nullptr, &view), "vkCreateImageView", error)) return false;
    swapchain_views.push_back(view);
  }
  if (ui_render_pass != VK_NULL_HANDLE && !create_ui_framebuffers(error)) return false;

  // Cleared only after every step has succeeded, so a failed build does not withdraw a pending
  // rebuild request.
  rebuild_swapchain = false;
  refresh_display_info();
  std::cout << swapchain_line(swapchain_extent, count, present_mode_in_use) << std::endl;
  return true;
}

void VulkanRenderer::Impl::recreate_swapchain() {
  int width = 0;
  int height = 0;
  window_pixel_size(window, width, height);
  if (width <= 0 || height <= 0) return;  // minimised: the flag stays for later
  // Submitted work may still use the views and the old swapchain, so the device must be idle
  // before they are destroyed.
  vkDeviceWaitIdle(device);
  destroy_swapchain_views();
  // Saved first because build_swapchain overwrites it; ImGui is told only when the minimum really
  // changes.
  const std::uint32_t previous_count = requested_image_count;
  std::string error;
  if (!build_swapchain(error)) {
    std::cout << "[render] cannot recreate the swapchain: " << error << std::endl;
    return;
  }
  if (ui_attached && requested_image_count != previous_count) ImGui_ImplVulkan_SetMinImageCount(requested_image_count);
}

void VulkanRenderer::Impl::refresh_display_info() {
  // The gpu:: qualifier is needed because the member display_refresh_rate hides the free function
  // of that name.
  const float rate = gpu::display_refresh_rate(window);
  display_refresh_rate = rate;
  PerfStats::set_display_info(present_mode_name(present_mode_in_use), swapchain_extent.width, swapchain_extent.height,
                              rate);
}

// Only computes: the current render_size goes in as an input, and storing the result is left to
// the caller. It depends on swapchain_extent, so a rebuild can change the answer.
VkExtent2D VulkanRenderer::Impl::compute_render_size() const {
  return gpu::compute_render_size(aspect_mode, internal_scale, swapchain_extent, render_size);
}

}  // namespace velmora::gpu
