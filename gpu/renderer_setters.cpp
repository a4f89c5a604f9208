// Settings changed while the renderer runs: each stores its value and either
// does the work at once or raises the flag that the frame begin, the present
// or the render-size update acts on. Also the attachment of the Dear ImGui
// backend and the question whether GPU vertex decoding is on.

#include <imgui.h>
#include <imgui_impl_vulkan.h>

#include <algorithm>
#include <string_view>

#include "base/env.h"
#include "base/switches.h"
#include "ge/perf_stats.h"
#include "gpu/renderer_impl.h"

namespace velmora::gpu {

namespace {

// The switches of GPU vertex decoding, read once: asked for, and no switch
// that wants CPU-decoded vertices set.
bool read_gpu_decode_switches() {
  const char* decode = env_value("GPU_DECODE");
  const bool asked = env_is_set("CHECK_GPU_DECODE") || (decode != nullptr && std::string_view(decode) == "1");
  if (!asked) return false;
  for (const char* name : {"NO_DIRECT_VERTICES", "CHECK_DIRECT_VERTICES", "TRACE_GE", "TRACE_3D", "TRACE_SPRITES",
                           "TRACE_LIGHTING", "TRACE_FB_TEXTURES"}) {
    if (env_is_set(name)) return false;
  }
  return true;
}

bool gpu_decode_switches() {
  static CachedSwitch<bool> value(read_gpu_decode_switches);
  return value.get();
}

// The UI backend's descriptor pool: sets for this many textures.
constexpr std::uint32_t kUiDescriptorPoolSize = 8;
// The UI backend keeps per-image buffers for at least this many images.
constexpr std::uint32_t kUiImageCount = 8;

}  // namespace

void VulkanRenderer::Impl::set_aspect(std::int32_t mode) {
  aspect_mode = effective_aspect(mode);
  resize_watch.forced = true;
  apply_pending_resize();
}

void VulkanRenderer::Impl::set_internal_scale(std::uint32_t scale) {
  internal_scale = std::min<std::uint32_t>(scale, 8);
  resize_watch.forced = true;
  apply_pending_resize();
}

void VulkanRenderer::Impl::set_window_scale(std::uint32_t scale) {
  if (window == nullptr) return;
  const std::uint32_t n = std::clamp<std::uint32_t>(scale, 1, 4);
  if ((window_flags(window) & SDL_WINDOW_FULLSCREEN) != 0) return;
  SDL_SetWindowSize(window, static_cast<int>(n * 480), static_cast<int>(n * 272));
  rebuild_swapchain = true;
}

void VulkanRenderer::Impl::set_fullscreen(bool on) {
  if (window == nullptr) return;
  SDL_SetWindowFullscreen(window, on);
  rebuild_swapchain = true;
}

void VulkanRenderer::Impl::set_present_mode(std::int32_t mode) {
  present_mode = mode;
  rebuild_swapchain = true;
}

// Not while a frame is being recorded (its draws already bound the sets):
// the caller asks again later.
void VulkanRenderer::Impl::set_sharp_textures(bool on) {
  if (!ready || frame_open || sharp_textures == on) return;
  sharp_textures = on;
  vkDeviceWaitIdle(device);
  rewrite_texture_descriptor(white_texture);
  for (auto& [key, entry] : texture_cache) rewrite_texture_descriptor(entry);
  pack_residency.set_sharp(on);
  const VkSampler clamp = on ? nearest_clamp : linear_clamp;
  for (auto& [address, target] : targets) {
    if (target.copy_sets[0] != VK_NULL_HANDLE) write_image_set(device, target.copy_sets[0], clamp, target.copy_view);
    if (target.copy_sets[1] != VK_NULL_HANDLE) {
      write_image_set(device, target.copy_sets[1], clamp, target.copy_opaque_view);
    }
  }
}

void VulkanRenderer::Impl::set_frame_rate(std::uint32_t mode) {
  const auto wanted = static_cast<std::int32_t>(mode);
  if (wanted == frame_rate_mode) return;
  frame_rate_mode = wanted;
  reset_interpolation();
  if (wanted != 0) {
    ladder.set_target(present_rate_target());
    PerfStats::set_interpolation(ladder.current_rate(), ladder.top_rate);
  } else {
    ladder.set_target(game_frame_rate());
    PerfStats::set_interpolation(0.0, 0.0);
  }
}

void VulkanRenderer::Impl::set_frame_rate_auto(bool on) {
  ladder.set_auto(on);
  if (frame_rate_mode != 0) PerfStats::set_interpolation(ladder.current_rate(), ladder.top_rate);
}

bool VulkanRenderer::Impl::gpu_decode_enabled() const {
  return ready && storage_range && gpu_decode_switches() && !perf_alternate(kAltDirect) &&
         !perf_alternate(kAltGpuDecode);
}

bool VulkanRenderer::Impl::present_mode_available(std::int32_t mode) const {
  VkPresentModeKHR wanted;
  if (mode == kPresentMailbox) {
    wanted = VK_PRESENT_MODE_MAILBOX_KHR;
  } else if (mode == kPresentImmediate) {
    wanted = VK_PRESENT_MODE_IMMEDIATE_KHR;
  } else {
    return true;
  }
  return std::find(present_modes.begin(), present_modes.end(), wanted) != present_modes.end();
}

bool VulkanRenderer::Impl::init_ui_backend(std::string& error) {
  if (!ready) {
    error = "no renderer";
    return false;
  }
  if (ui_attached) return true;
  if (ImGui::GetCurrentContext() == nullptr) {
    error = "the user interface has no Dear ImGui context";
    return false;
  }
  if (!create_ui_render_pass(error)) return false;
  if (ui_framebuffers.empty() && !create_ui_framebuffers(error)) return false;

  ImGui_ImplVulkan_InitInfo info{};
  info.ApiVersion = VK_API_VERSION_1_1;
  info.Instance = instance;
  info.PhysicalDevice = physical_device;
  info.Device = device;
  info.QueueFamily = queue_family;
  info.Queue = queue;
  info.DescriptorPool = VK_NULL_HANDLE;
  info.DescriptorPoolSize = kUiDescriptorPoolSize;
  info.MinImageCount = requested_image_count;
  info.ImageCount = std::max({static_cast<std::uint32_t>(swapchain_images.size()), requested_image_count,
                              kUiImageCount});
  info.RenderPass = ui_render_pass;
  info.Subpass = 0;
  info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
  if (!ImGui_ImplVulkan_Init(&info)) {
    error = "ImGui_ImplVulkan_Init failed";
    return false;
  }
  ui_attached = true;
  return true;
}

}  // namespace velmora::gpu
