/*
 * Turns reported device limits and player settings into concrete Vulkan choices, then words the
 * console lines about them. Most choices follow one pattern: a preferred value is cut down to what
 * the device or surface allows, with a fixed fallback when nothing matches. Results feed one
 * another: a chosen present mode sets the image count, a first render size can stand in for a
 * swapchain extent that has a zero side, and the extent then yields the final render size. No call
 * leaves state behind, so the order matters only where one answer is another's input.
 */
#include "gpu/renderer_decisions.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "gpu/renderer_settings.h"

namespace velmora::gpu {

// On success error is left untouched, so a caller can pass the same string through a series of
// calls and keep the first failure. Vulkan's error codes are negative, hence the signed cast: a
// lost device prints as -4.
bool vk_check(VkResult result, const char* call, std::string& error) {
  if (result == VK_SUCCESS) return true;
  error = std::string(call) + " failed with VkResult " + std::to_string(static_cast<std::int32_t>(result));
  return false;
}

std::uint32_t frames_in_flight_from_switch(const char* value) {
  if (value == nullptr) return 2;
  char* end = nullptr;
  long long n = std::strtoll(value, &end, 10);
  // strtoll stops at the first character that is no digit, so "2x" still counts as 2. Only a text
  // without any leading number leaves end at value. Negative numbers and numbers too large for the
  // type fall through to the final 2.
  if (end == value) n = 0;
  if (n == 0) return 1;
  if (n == 1 || n == 2) return static_cast<std::uint32_t>(n);
  return 2;
}

std::uint32_t clamp_window_scale(std::uint32_t scale) { return std::clamp<std::uint32_t>(scale, 1, 4); }

VkExtent2D window_size_for_scale(std::uint32_t scale) {
  const std::uint32_t s = clamp_window_scale(scale);
  return {s * 480, s * 272};
}

// Scale 4 in a 1920 x 1040 area: 1920 x 1088 is too tall, so the loop steps down to 3, which is
// 1440 x 816. It stops at 1 even when that does not fit.
std::uint32_t fitting_window_scale(std::uint32_t scale, std::uint32_t room_width, std::uint32_t room_height) {
  std::uint32_t s = clamp_window_scale(scale);
  // Without this exit an area of 0 would fit nothing and drive every setting down to 1.
  if (room_width == 0 || room_height == 0) return s;
  while (s > 1 && (s * 480 > room_width || s * 272 > room_height)) --s;
  return s;
}

std::uint32_t clamp_internal_scale(std::uint32_t scale) { return std::min<std::uint32_t>(scale, 8); }

VkExtent2D initial_render_size(std::uint32_t scale) {
  const std::uint32_t s = scale == 0 ? 2 : clamp_internal_scale(scale);
  return {s * 480, s * 272};
}

VkSampleCountFlagBits choose_msaa_samples(std::uint32_t wanted, VkSampleCountFlags colour_counts,
                                          VkSampleCountFlags depth_counts) {
  // Colour and depth are drawn together with one sample count, so a count offered by only one of
  // them is no use.
  const VkSampleCountFlags both = colour_counts & depth_counts;
  for (VkSampleCountFlagBits count : {VK_SAMPLE_COUNT_8_BIT, VK_SAMPLE_COUNT_4_BIT, VK_SAMPLE_COUNT_2_BIT}) {
    // Each of these flag bits has the numeric value of its sample count, which is what allows the
    // comparison with the setting. A setting of 6 tries 4 first; 0 and 1 match nothing here.
    if (static_cast<std::uint32_t>(count) <= wanted && (both & count) != 0) return count;
  }
  return VK_SAMPLE_COUNT_1_BIT;
}

AnisotropyChoice choose_anisotropy(std::uint32_t wanted, bool feature, float limit) {
  if (wanted <= 1 || !feature) return {};
  return {true, std::min(static_cast<float>(wanted), limit)};
}

std::size_t choose_physical_device(std::span<const VkPhysicalDeviceType> types) {
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (types[i] == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) return i;
  }
  // An empty list gives 0 as well, so the index alone does not prove that a device exists.
  return 0;
}

VkSurfaceFormatKHR choose_surface_format(std::span<const VkSurfaceFormatKHR> formats) {
  // The surface's own order decides between the two accepted formats; neither is preferred here.
  for (const VkSurfaceFormatKHR& f : formats) {
    if ((f.format == VK_FORMAT_B8G8R8A8_UNORM || f.format == VK_FORMAT_R8G8B8A8_UNORM) &&
        f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
      return f;
    }
  }
  // This has to come before front(), which is undefined on an empty list.
  if (formats.empty()) return {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  return formats.front();
}

VkFormat choose_depth_format(const std::function<bool(VkFormat)>& usable_as_depth) {
  // The order is the preference, and the test is not called again after the first format it
  // accepts.
  for (VkFormat format : {VK_FORMAT_D32_SFLOAT, VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_X8_D24_UNORM_PACK32,
                          VK_FORMAT_D16_UNORM, VK_FORMAT_D32_SFLOAT_S8_UINT}) {
    if (usable_as_depth(format)) return format;
  }
  return VK_FORMAT_UNDEFINED;
}

bool depth_format_has_stencil(VkFormat format) {
  return format == VK_FORMAT_D24_UNORM_S8_UINT || format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

VkImageAspectFlags depth_aspect(VkFormat format) {
  return depth_format_has_stencil(format) ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT
                                          : VK_IMAGE_ASPECT_DEPTH_BIT;
}

VkPresentModeKHR choose_present_mode(std::int32_t setting, std::span<const VkPresentModeKHR> offered) {
  VkPresentModeKHR wanted = VK_PRESENT_MODE_FIFO_KHR;
  if (setting == kPresentImmediate) wanted = VK_PRESENT_MODE_IMMEDIATE_KHR;
  if (setting == kPresentMailbox) wanted = VK_PRESENT_MODE_MAILBOX_KHR;
  // Vulkan requires FIFO of every surface that can present, so it is returned without being looked
  // up, even for an empty list.
  if (std::find(offered.begin(), offered.end(), wanted) == offered.end()) return VK_PRESENT_MODE_FIFO_KHR;
  return wanted;
}

std::uint32_t choose_image_count(VkPresentModeKHR mode, const VkSurfaceCapabilitiesKHR& caps) {
  std::uint32_t count = mode == VK_PRESENT_MODE_MAILBOX_KHR ? 3 : 2;
  count = std::max(count, caps.minImageCount);
  // A maximum of 0 means that the surface sets no limit; taking the minimum with it would ask for
  // 0 images. The maximum is applied last, so MAILBOX with a maximum of 2 gets 2 images.
  if (caps.maxImageCount != 0) count = std::min(count, caps.maxImageCount);
  return count;
}

VkExtent2D choose_swapchain_extent(const VkSurfaceCapabilitiesKHR& caps, int window_width, int window_height,
                                   VkExtent2D render_size) {
  VkExtent2D extent = caps.currentExtent;
  // This width is Vulkan's marker for a surface that takes its size from the swapchain.
  if (extent.width == 0xFFFFFFFFu) {
    const auto w = static_cast<std::uint32_t>(std::max(window_width, 0));
    const auto h = static_cast<std::uint32_t>(std::max(window_height, 0));
    // std::clamp is undefined when the upper bound is below the lower, so the upper bound is
    // raised to at least the minimum.
    extent.width = std::clamp(w, caps.minImageExtent.width, std::max(caps.minImageExtent.width, caps.maxImageExtent.width));
    extent.height =
        std::clamp(h, caps.minImageExtent.height, std::max(caps.minImageExtent.height, caps.maxImageExtent.height));
  }
  // A swapchain cannot be created with a zero side, and the surface itself may report one, so this
  // check covers both paths above.
  if (extent.width == 0 || extent.height == 0) extent = render_size;
  return extent;
}

const char* present_mode_name(VkPresentModeKHR mode) {
  switch (mode) {
    case VK_PRESENT_MODE_IMMEDIATE_KHR:
      return "IMMEDIATE";
    case VK_PRESENT_MODE_MAILBOX_KHR:
      return "MAILBOX";
    case VK_PRESENT_MODE_FIFO_KHR:
      return "FIFO";
    case VK_PRESENT_MODE_FIFO_RELAXED_KHR:
      return "FIFO_RELAXED";
    default:
      return "OTHER";
  }
}

VkExtent2D compute_render_size(std::int32_t aspect, std::uint32_t scale, VkExtent2D swapchain, VkExtent2D current) {
  VkExtent2D source = swapchain;
  if (source.width == 0 || source.height == 0) source = current;
  const double w = source.width;
  const double h = source.height;
  if (aspect == kAspectFill) {
    // The lower bound of 1 avoids a division by zero when both the swapchain and the current size
    // are empty.
    const double r = std::clamp(w / std::max(h, 1.0), 0.25, 8.0);
    // The automatic range is 1 to 6 times 272, the same steps the other aspect modes allow below.
    // At 1920 x 1080, automatic keeps 1920 x 1080, while scale 2 gives 967 x 544.
    double height = scale == 0 ? std::clamp(h, 272.0, 1632.0) : scale * 272.0;
    // Limiting the height, not just the width, keeps the picture's shape: at a ratio of 8 and
    // scale 8, 2176 becomes 1024 and the width is exactly 8192.
    height = std::min(height, 8192.0 / r);
    const double rounded_height = std::max(std::round(height), 1.0);
    const double width = std::clamp(std::round(height * r), 1.0, 8192.0);
    return {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(rounded_height)};
  }
  std::uint32_t s = scale;
  if (s == 0) {
    const double a = h / 272.0;
    const double b = w / 480.0;
    // Stretch follows the side that needs more pixels, the other modes the side that needs fewer.
    // At 1920 x 1200 the factors are 4.41 and 4, giving scale 5 for stretch and 4 otherwise.
    const double f = aspect == kAspectStretch ? std::max(a, b) : std::min(a, b);
    // The 0.01 keeps a window a pixel or so over a step from jumping to the next: 962 x 545 gives
    // about 2.004 and stays at 2 instead of 3.
    s = static_cast<std::uint32_t>(std::clamp(std::ceil(f - 0.01), 1.0, 6.0));
  }
  return {s * 480, s * 272};
}

std::uint32_t texture_mip_levels(std::uint32_t width, std::uint32_t height, float max_anisotropy) {
  if (max_anisotropy <= 1.0f) return 1;
  std::uint32_t side = std::max(width, height);
  std::uint32_t levels = 1;
  // 480 x 272 halves 480 eight times (240, 120, 60, 30, 15, 7, 3, 1) and so gets 9 levels. An
  // empty size gets 1.
  while (side > 1) {
    side >>= 1;
    ++levels;
  }
  return levels;
}

std::string timestamp_unavailable_reason(bool switched_off, const std::string& switch_name, std::uint32_t valid_bits,
                                         float period) {
  if (switched_off) return "turned off (" + switch_name + ")";
  if (valid_bits == 0) return "the graphics queue has no timestamps";
  // Written as a negated comparison so that a NaN period is refused too.
  if (!(period > 0.0f)) return "the device reports no timestamp period";
  return {};
}

std::uint64_t timestamp_mask(std::uint32_t valid_bits) {
  // Shifting a 64-bit value by 64 is undefined, so the full width needs its own answer. 36 valid
  // bits give 0xFFFFFFFFF.
  if (valid_bits >= 64) return ~std::uint64_t{0};
  return (std::uint64_t{1} << valid_bits) - 1;
}

std::string robust_buffer_line(bool on) { return std::string("[render] robust buffer access ") + (on ? "on" : "off"); }

std::string multisampling_line(VkSampleCountFlagBits samples, float anisotropy) {
  // A stream prints a float of 16 as "16", where std::to_string would give "16.000000".
  std::ostringstream line;
  line << "[render] multisampling x" << static_cast<std::uint32_t>(samples) << ", anisotropic filtering x"
       << anisotropy;
  return line.str();
}

std::string swapchain_line(VkExtent2D extent, std::uint32_t images, VkPresentModeKHR mode) {
  return "[render] swapchain " + std::to_string(extent.width) + "x" + std::to_string(extent.height) + ", " +
         std::to_string(images) + " images, " + present_mode_name(mode);
}

std::string frames_in_flight_line(std::uint32_t frames) {
  return "[render] " + std::to_string(frames) + (frames == 1 ? " frame" : " frames") + " in flight";
}

std::string timestamps_line(std::uint32_t valid_bits, float period) {
  std::ostringstream line;
  line << "[perf] GPU timestamps: " << valid_bits << " bits, " << period << " ns per tick";
  return line.str();
}

std::string no_gpu_time_line(const std::string& reason) { return "[perf] no GPU time: " + reason; }

std::string vulkan_line(const VkPhysicalDeviceProperties& properties, std::uint32_t vertex_memory_type,
                        VkMemoryPropertyFlags vertex_memory_flags, VkFormat depth_format) {
  std::ostringstream line;
  // std::hex stays in force until std::dec, which must come before the memory type and the depth
  // format or both would print in hexadecimal. The 108 MiB is fixed text and has to be changed
  // along with kVertexBufferBytes.
  line << "[render] Vulkan " << VK_API_VERSION_MAJOR(properties.apiVersion) << '.'
       << VK_API_VERSION_MINOR(properties.apiVersion) << '.' << VK_API_VERSION_PATCH(properties.apiVersion)
       << ", driver 0x" << std::hex << properties.driverVersion << ", vendor 0x" << properties.vendorID
       << ", device 0x" << properties.deviceID << std::dec << "; vertex buffer 108 MiB in memory type "
       << vertex_memory_type << " ("
       << ((vertex_memory_flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0 ? "device local, " : "")
       << ((vertex_memory_flags & VK_MEMORY_PROPERTY_HOST_CACHED_BIT) != 0 ? "cached" : "uncached")
       << "); depth format " << static_cast<std::int32_t>(depth_format);
  return line.str();
}

std::string renderer_line(const std::string& device_name, VkExtent2D render_size) {
  return "Renderer: Vulkan on " + device_name + ", target " + std::to_string(render_size.width) + "x" +
         std::to_string(render_size.height);
}

std::vector<std::string> device_lost_report(const std::string& where, bool breadcrumbs, std::uint32_t finished,
                                            std::uint32_t reached, std::uint32_t recorded,
                                            const BreadcrumbLabels& labels) {
  std::vector<std::string> lines;
  lines.push_back("[render] the GPU stopped responding (VK_ERROR_DEVICE_LOST) in " + where);
  if (!breadcrumbs) return lines;
  // The remainder keeps the index inside the array whatever number arrives. Markers 1024 apart
  // share a label, so a number far behind the last recorded one can show a newer marker's text.
  auto label = [&](std::uint64_t n) -> const std::string& { return labels[n % kBreadcrumbLabelCount]; };
  lines.push_back("[render] breadcrumbs: last finished " + std::to_string(finished) + " " + label(finished) +
                  "; last reached " + std::to_string(reached) + " " + label(reached) + "; last recorded " +
                  std::to_string(recorded));
  // The numbers come from memory the GPU wrote and may be garbage: the range
  // is worked out in 64 bits so that it cannot wrap.
  const std::uint64_t f = finished;
  const std::uint64_t first = f > 8 ? f - 8 : 1;
  // With the start above this bounds the list to 33 lines, however far apart the counters are. If
  // recorded lies below first, no marker line is printed.
  const std::uint64_t last = std::min<std::uint64_t>(recorded, f + 24);
  for (std::uint64_t i = first; i <= last; ++i) {
    // Done is tested first, so it wins even if reached is lower than finished. With finished 100,
    // reached 102 and recorded 110, markers 92 to 100 are done, 101 and 102 busy, 103 to 110
    // queued.
    const char* state = i <= f ? " done " : (i > reached ? " queued " : " busy ");
    lines.push_back("[render]   " + std::to_string(i) + state + label(i));
  }
  return lines;
}

}  // namespace velmora::gpu
