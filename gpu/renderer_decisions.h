#pragma once

// The choices the renderer makes while it comes up and when the swapchain is
// rebuilt, and the console lines it prints about them. Each is a pure
// function of what the device, the surface, the window and the settings
// report, so that every rule can be checked without a GPU.

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace velmora::gpu {

// True for VK_SUCCESS; otherwise error becomes "<call> failed with VkResult
// <result>" (the result as a signed number) and the answer is false.
bool vk_check(VkResult result, const char* call, std::string& error);

// Frames in flight from the FRAMES_IN_FLIGHT switch (null: not set): 2
// without it; else the value read as a decimal number (a text that is no
// number reads as 0): 0 gives 1, 1 and 2 are taken, anything else gives 2.
std::uint32_t frames_in_flight_from_switch(const char* value);

// video.window_scale: 0 counts as 1, above 4 as 4.
std::uint32_t clamp_window_scale(std::uint32_t scale);
// The window of a (clamped) scale: scale x 480 by scale x 272.
VkExtent2D window_size_for_scale(std::uint32_t scale);
// The window scale to start at: the largest step not above the (clamped)
// setting whose window fits the display's usable area of room_width x
// room_height; 1 when none does, the clamped setting when the area is
// unknown (0).
std::uint32_t fitting_window_scale(std::uint32_t scale, std::uint32_t room_width, std::uint32_t room_height);
// video.internal_scale: at most 8 (0 stays: automatic).
std::uint32_t clamp_internal_scale(std::uint32_t scale);
// The render size before the swapchain is known: scale x 480 by scale x 272,
// 2 in place of 0.
VkExtent2D initial_render_size(std::uint32_t scale);

// The largest of 8, 4 and 2 samples not above the setting that both count
// masks offer; else 1.
VkSampleCountFlagBits choose_msaa_samples(std::uint32_t wanted, VkSampleCountFlags colour_counts,
                                          VkSampleCountFlags depth_counts);

// Anisotropic filtering: on when the setting is above 1 and the device has
// the feature; the maximum is then the smaller of the setting and the
// device's limit, else 1.
struct AnisotropyChoice {
  bool enable = false;
  float maximum = 1.0f;
};
AnisotropyChoice choose_anisotropy(std::uint32_t wanted, bool feature, float limit);

// The device of a list (not empty): the first, replaced by the first
// discrete GPU.
std::size_t choose_physical_device(std::span<const VkPhysicalDeviceType> types);

// The first format that is B8G8R8A8_UNORM or R8G8B8A8_UNORM in the sRGB
// non-linear colour space, else the first listed; the defaults for an empty
// list.
VkSurfaceFormatKHR choose_surface_format(std::span<const VkSurfaceFormatKHR> formats);

// The first of D32_SFLOAT, D24_UNORM_S8_UINT, X8_D24_UNORM_PACK32, D16_UNORM
// and D32_SFLOAT_S8_UINT that can be a depth attachment; UNDEFINED for none.
VkFormat choose_depth_format(const std::function<bool(VkFormat)>& usable_as_depth);
// Depth formats with a stencil part, whose views take both aspects.
bool depth_format_has_stencil(VkFormat format);
VkImageAspectFlags depth_aspect(VkFormat format);

// video.present_mode: "immediate" asks IMMEDIATE, "mailbox" MAILBOX, anything
// else FIFO; a mode the surface does not offer becomes FIFO.
VkPresentModeKHR choose_present_mode(std::int32_t setting, std::span<const VkPresentModeKHR> offered);
// 3 images for MAILBOX, else 2; at least the surface's minimum and at most
// its maximum (when that is not 0).
std::uint32_t choose_image_count(VkPresentModeKHR mode, const VkSurfaceCapabilitiesKHR& caps);
// The current extent, unless its width is 0xFFFFFFFF: then the window's size
// in pixels (negative as 0) clamped to the image extents. A zero width or
// height gives the render size.
VkExtent2D choose_swapchain_extent(const VkSurfaceCapabilitiesKHR& caps, int window_width, int window_height,
                                   VkExtent2D render_size);
// "IMMEDIATE", "MAILBOX", "FIFO", "FIFO_RELAXED", else "OTHER".
const char* present_mode_name(VkPresentModeKHR mode);

// The size of the render targets for a swapchain extent (the current size
// when either side is 0), an aspect mode and an internal scale (0:
// automatic).
VkExtent2D compute_render_size(std::int32_t aspect, std::uint32_t scale, VkExtent2D swapchain, VkExtent2D current);

// Mip levels of a texture: 1, or with anisotropic filtering one more than the
// number of times the larger side halves before it reaches 1.
std::uint32_t texture_mip_levels(std::uint32_t width, std::uint32_t height, float max_anisotropy);

// GPU timestamps: the reason they are unavailable, or empty text when the
// pools can be made.
std::string timestamp_unavailable_reason(bool switched_off, const std::string& switch_name, std::uint32_t valid_bits,
                                         float period);
// (1 << bits) - 1, all ones for 64 bits.
std::uint64_t timestamp_mask(std::uint32_t valid_bits);

// Console lines, without the line end.
std::string robust_buffer_line(bool on);
std::string multisampling_line(VkSampleCountFlagBits samples, float anisotropy);
std::string swapchain_line(VkExtent2D extent, std::uint32_t images, VkPresentModeKHR mode);
std::string frames_in_flight_line(std::uint32_t frames);
std::string timestamps_line(std::uint32_t valid_bits, float period);
std::string no_gpu_time_line(const std::string& reason);
std::string vulkan_line(const VkPhysicalDeviceProperties& properties, std::uint32_t vertex_memory_type,
                        VkMemoryPropertyFlags vertex_memory_flags, VkFormat depth_format);
std::string renderer_line(const std::string& device_name, VkExtent2D render_size);

// The labels of the last breadcrumbs: the label of marker n is at n % 1024.
inline constexpr std::size_t kBreadcrumbLabelCount = 1024;
using BreadcrumbLabels = std::array<std::string, kBreadcrumbLabelCount>;

// The report of a lost device: the first line naming where, then, with
// breadcrumbs, the summary and one line per marker around the last finished
// one (last finished F, last reached R, last recorded N).
std::vector<std::string> device_lost_report(const std::string& where, bool breadcrumbs, std::uint32_t finished,
                                            std::uint32_t reached, std::uint32_t recorded,
                                            const BreadcrumbLabels& labels);

}  // namespace velmora::gpu
