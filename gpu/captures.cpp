// Screenshots and captures: window captures copied by the present (PNG on a
// background task, anything else BMP at once), F12 screenshots named by the
// local time, frame captures of the displayed target with the performance
// overlay drawn in, and the BMP writer they share.

#include "gpu/captures.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/local_time.h"
#include "base/part_file.h"
#include "base/paths.h"
#include "ge/perf_stats.h"
#include "gpu/perf_overlay.h"
#include "gpu/renderer_impl.h"
#include "gpu/renderer_settings.h"
#include "texpack/png_image.h"

namespace velmora::gpu {

namespace {

// Writes the value low byte first, as BMP headers store numbers, whatever the host's byte order:
// 0x136 becomes 36 01 00 00.
void put32(std::vector<char>& file, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) file[at + i] = static_cast<char>(value >> (8 * i));
}

void put16(std::vector<char>& file, std::size_t at, std::uint16_t value) {
  file[at] = static_cast<char>(value);
  file[at + 1] = static_cast<char>(value >> 8);
}

// Anything at the path, a dangling link included; a status that cannot be
// read throws.
bool something_at(const std::filesystem::path& path) {
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

}  // namespace

// Sizes the whole file first, fills in the headers, then converts row by row into the zeroed
// buffer, so the padding after a row needs no write of its own.
bool write_bmp(const std::filesystem::path& path, const std::uint32_t* pixels, std::uint32_t width,
               std::uint32_t height, bool bgra) {
  if (width == 0 || height == 0 || pixels == nullptr) return false;
  // Three bytes a pixel, rounded up to a multiple of 4: width 5 gives (15 + 3) & ~3 = 16, one byte
  // of padding. Computed in 64 bits so that a large width cannot wrap before the size check.
  const std::uint64_t row = (std::uint64_t{3} * width + 3) & ~std::uint64_t{3};
  const std::uint64_t image = row * height;
  // The header holds the file size in 32 bits, so a larger file could not be described.
  if (54 + image > 0xFFFFFFFFu) return false;
  std::vector<char> file(static_cast<std::size_t>(54 + image), 0);
  file[0] = 'B';
  file[1] = 'M';
  // A 14-byte file header and a 40-byte info header put the first pixel at byte 54. Header fields
  // not set here keep the vector's 0, which for the compression field means uncompressed.
  put32(file, 2, static_cast<std::uint32_t>(54 + image));
  put32(file, 10, 54);
  put32(file, 14, 40);
  put32(file, 18, width);
  put32(file, 22, height);
  put16(file, 26, 1);
  put16(file, 28, 24);
  put32(file, 34, static_cast<std::uint32_t>(image));
  // Byte positions of blue and red within a pixel word; green is byte 1 in both orders. BMP stores
  // blue first, so R, G, B, A input takes its first output byte from bits 16-23.
  const int blue = bgra ? 0 : 2;
  const int red = bgra ? 2 : 0;
  for (std::uint32_t k = 0; k < height; ++k) {
    // A positive height in the header means bottom row first: with height 3, output rows 0, 1, 2
    // come from source rows 2, 1, 0.
    const std::uint32_t* source = pixels + std::size_t{height - 1 - k} * width;
    char* out = file.data() + 54 + k * row;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t p = source[x];
      out[3 * x] = static_cast<char>(p >> (8 * blue));
      out[3 * x + 1] = static_cast<char>(p >> 8);
      out[3 * x + 2] = static_cast<char>(p >> (8 * red));
    }
  }
  // Under the name plus ".part", then moved over the path: never through a
  // link, never half-written under the final name.
  return !replace_file(path, std::string_view(file.data(), file.size()));
}

// write_capture calls this directly for a BMP and from the background task for a PNG, so it must
// not touch renderer state.
void report_window_capture(bool ok, const std::string& path, std::uint32_t width, std::uint32_t height) {
  if (ok) {
    std::cout << "[render] window " << width << 'x' << height << " -> " << path << '\n';
  } else {
    std::cout << "[render] cannot write " << path << '\n';
  }
  std::cout.flush();
}

std::filesystem::path next_screenshot_path(const std::filesystem::path& folder, const std::string& stamp,
                                           const std::string& last) {
  std::filesystem::path candidate = folder / utf8_to_path("screenshot-" + stamp + ".png");
  // The last name is skipped even when nothing exists there, because its PNG may still be on the
  // way to disk in the background task. Two shots within one stamp thus get
  // "screenshot-<stamp>.png" and "screenshot-<stamp>-1.png".
  for (unsigned long n = 1; something_at(candidate) || path_to_utf8(candidate) == last; ++n) {
    candidate = folder / utf8_to_path("screenshot-" + stamp + "-" + std::to_string(n) + ".png");
  }
  return candidate;
}

// ---- The renderer's side ----

void VulkanRenderer::Impl::request_window_capture(const std::string& path) {
  if (!ready) return;
  // Vulkan allows a copy out of an image only if it was created with transfer-source usage.
  if ((swapchain_usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) == 0) {
    std::cout << "[render] this swapchain cannot be read back; no window capture\n";
    return;
  }
  // Only marks the capture as wanted; a second request before write_capture clears the path
  // replaces the first.
  capture_path = path;
}

// Picks a free name in the screenshots folder and requests a window capture under it. Exceptions
// end here as a console message, so a full disk or an unreadable folder does not stop the
// renderer.
void VulkanRenderer::Impl::screenshot_key() {
  // A path still set means a capture is pending; the key must not redirect it.
  if (!capture_path.empty()) return;
  try {
    const std::filesystem::path data = renderer_data_directory();
    if (data.empty()) throw std::runtime_error("there is no data folder");
    const std::filesystem::path folder = data / "screenshots";
    // Made and synced into the data folder: a power cut after the shot
    // cannot lose the folder.
    if (const std::error_code error = make_folders(folder)) {
      throw std::runtime_error("cannot create " + path_to_utf8(folder) + ": " + error.message());
    }
    const std::string stamp = backup_timestamp(std::chrono::system_clock::now());
    const std::filesystem::path candidate = next_screenshot_path(folder, stamp, last_screenshot_path);
    if (ready) request_window_capture(path_to_utf8(candidate));
  } catch (const std::exception& failure) {
    std::cerr << "[render] cannot save screenshot: " << failure.what() << '\n';
  }
}

// Also the cleanup after a half-finished setup, so each handle is tested on its own. Resetting
// both to null makes a second call harmless.
void VulkanRenderer::Impl::destroy_capture_buffer() {
  if (device == VK_NULL_HANDLE) return;
  if (capture_buffer != VK_NULL_HANDLE) vkDestroyBuffer(device, capture_buffer, nullptr);
  if (capture_memory != VK_NULL_HANDLE) vkFreeMemory(device, capture_memory, nullptr);
  capture_buffer = VK_NULL_HANDLE;
  capture_memory = VK_NULL_HANDLE;
}

// First half of a window capture: creates the buffer and records the copy into cb. After true, cb
// has to be submitted and write_capture called with a fence that covers it. Each failure returns
// before anything is recorded and leaves no buffer behind.
bool VulkanRenderer::Impl::copy_window_for_capture(VkCommandBuffer cb, VkImage image, VkImageLayout layout) {
  const std::uint32_t w = swapchain_extent.width;
  const std::uint32_t h = swapchain_extent.height;
  if (w == 0 || h == 0) return false;
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = VkDeviceSize{w} * h * 4;
  info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (vkCreateBuffer(device, &info, nullptr, &capture_buffer) != VK_SUCCESS) {
    capture_buffer = VK_NULL_HANDLE;
    return false;
  }
  VkMemoryRequirements needs{};
  vkGetBufferMemoryRequirements(device, capture_buffer, &needs);
  VkMemoryAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  allocate.allocationSize = needs.size;
  // Host-visible so that write_capture can map it, coherent so that it can read the pixels without
  // invalidating the mapped range first.
  allocate.memoryTypeIndex = find_memory_type(
      needs.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  if (vkAllocateMemory(device, &allocate, nullptr, &capture_memory) != VK_SUCCESS ||
      vkBindBufferMemory(device, capture_buffer, capture_memory, 0) != VK_SUCCESS) {
    destroy_capture_buffer();
    return false;
  }
  // The image is left in kSource, so whatever is recorded after the copy must transition it from
  // there.
  transition_image(cb, image, layout, kSource, kColourAspect);
  VkBufferImageCopy copy{};
  copy.imageSubresource = {kColourAspect, 0, 0, 1};
  copy.imageExtent = {w, h, 1};
  vkCmdCopyImageToBuffer(cb, image, kSource, capture_buffer, 1, &copy);
  // write_capture takes the size from here, since the swapchain extent may have changed by the
  // time the pixels are read.
  capture_width = w;
  capture_height = h;
  return true;
}

// Second half of a window capture: waits until the GPU has filled the buffer, hands the pixels to
// a file writer, then frees the buffer. The fence must belong to the submission that holds the
// recorded copy, or the pixels may be read too early.
void VulkanRenderer::Impl::write_capture(VkFence f) {
  const VkResult waited = vkWaitForFences(device, 1, &f, VK_TRUE, UINT64_MAX);
  if (waited == VK_ERROR_DEVICE_LOST) report_device_lost("a window capture");
  void* mapped = nullptr;
  const bool mapped_ok = capture_memory != VK_NULL_HANDLE &&
                         vkMapMemory(device, capture_memory, 0, VK_WHOLE_SIZE, 0, &mapped) == VK_SUCCESS;
  // The copy keeps the swapchain's byte order, so the writers have to be told which one it is;
  // formats other than these two are taken as R, G, B, A.
  const bool bgra =
      surface_format.format == VK_FORMAT_B8G8R8A8_UNORM || surface_format.format == VK_FORMAT_B8G8R8A8_SRGB;
  const std::uint32_t w = capture_width;
  const std::uint32_t h = capture_height;
  const std::string path = capture_path;
  if (mapped_ok && std::filesystem::path(utf8_to_path(path)).extension() == ".png") {
    // The task owns copies of the pixels and the path: the buffer goes at once.
    std::vector<std::uint8_t> pixels(std::size_t{w} * h * 4);
    std::memcpy(pixels.data(), mapped, pixels.size());
    // Recorded before the file exists, so that next_screenshot_path avoids the name at once.
    last_screenshot_path = path;
    png_task = std::async(std::launch::async, [pixels = std::move(pixels), path, w, h, bgra] {
      const bool ok = write_png_rgba(utf8_to_path(path), pixels, w, h, bgra, true);
      report_window_capture(ok, path, w, h);
      return ok;
    });
  } else {
    // A .png path also lands here when mapping failed; the && then skips the writer and only the
    // failure is reported.
    const bool ok = mapped_ok && write_bmp(utf8_to_path(path), static_cast<const std::uint32_t*>(mapped), w, h, bgra);
    report_window_capture(ok, path, w, h);
  }
  if (mapped_ok) vkUnmapMemory(device, capture_memory);
  destroy_capture_buffer();
  // An empty path lets screenshot_key accept the next press.
  capture_path.clear();
}

std::string VulkanRenderer::Impl::take_screenshot_result() {
  // The zero wait only polls, so the caller is not held up by a PNG still being written; an empty
  // string means there is nothing to announce yet.
  if (!png_task.valid() || png_task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return {};
  const bool ok = png_task.get();
  const std::string name = path_to_utf8(utf8_to_path(last_screenshot_path).filename());
  return ok ? "Screenshot saved: " + name : "Cannot save the screenshot " + name;
}

// Unlike a window capture, this runs to the end before it returns: it reads the displayed render
// target itself, at render size, through a command buffer and host buffer of its own.
bool VulkanRenderer::Impl::save_frame_bmp(const std::string& path) {
  if (!ready) return false;
  // Work already submitted must finish first, both for a complete picture and because the image's
  // layout is changed below.
  vkDeviceWaitIdle(device);
  auto shown = targets.find(displayed_address);
  if (shown == targets.end()) return false;
  const VkImage image = shown->second.colour_image;
  const std::uint32_t w = render_size.width;
  const std::uint32_t h = render_size.height;
  HostBuffer buffer;
  std::string error;
  if (!create_host_buffer(VkDeviceSize{w} * h * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, buffer, error)) return false;
  VkCommandBufferAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  allocate.commandPool = command_pool;
  allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate.commandBufferCount = 1;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  if (vkAllocateCommandBuffers(device, &allocate, &cb) != VK_SUCCESS) {
    destroy_host_buffer(buffer);
    return false;
  }
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cb, &begin);
  transition_image(cb, image, kColour, kSource, kColourAspect);
  VkBufferImageCopy copy{};
  copy.imageSubresource = {kColourAspect, 0, 0, 1};
  copy.imageExtent = {w, h, 1};
  vkCmdCopyImageToBuffer(cb, image, kSource, buffer.buffer, 1, &copy);
  // Back to the layout the target was found in, which later rendering into it relies on.
  transition_image(cb, image, kSource, kColour, kColourAspect);
  vkEndCommandBuffer(cb);
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cb;
  VkResult result = vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE);
  // Waiting for the queue stands in for a fence; until it returns, neither the command buffer nor
  // the host buffer may be freed.
  if (result == VK_SUCCESS) result = vkQueueWaitIdle(queue);
  if (result == VK_ERROR_DEVICE_LOST) report_device_lost("a frame capture");
  vkFreeCommandBuffers(device, command_pool, 1, &cb);
  std::vector<std::uint32_t> pixels(std::size_t{w} * h);
  // The buffer holds a picture only if the submission succeeded; the cleanup after it runs either
  // way.
  if (result == VK_SUCCESS) std::memcpy(pixels.data(), buffer.mapped, pixels.size() * 4);
  destroy_host_buffer(buffer);
  if (result != VK_SUCCESS) return false;

  if (overlay_visible && overlay_pixels.size() >= std::size_t{kOverlayWidth} * kOverlayHeight) {
    const std::uint32_t s = perf_overlay_scale(h);
    // The margin grows with the scale: at s = 2 the overlay starts 8 pixels from the left and top
    // edges.
    const std::uint32_t m = 4 * s;
    const std::uint32_t ow = perf_overlay_width();
    const std::uint32_t oh = perf_overlay_height();
    // Drawn whole or not at all, which also keeps the writes below inside pixels.
    if (w >= m + s * ow && h >= m + s * oh) {
      for (std::uint32_t y = 0; y < oh; ++y) {
        for (std::uint32_t x = 0; x < ow; ++x) {
          const std::uint32_t p = overlay_pixels[std::size_t{y} * kOverlayWidth + x];
          // A zero top byte means a fully transparent pixel, so the frame shows through. Other
          // pixels replace the frame without blending.
          if (p <= 0x00FFFFFFu) continue;
          for (std::uint32_t dy = 0; dy < s; ++dy) {
            for (std::uint32_t dx = 0; dx < s; ++dx) {
              // Each overlay pixel becomes an s by s block: with s = 2 and m = 8, overlay column 3
              // fills picture columns 14 and 15.
              pixels[std::size_t{m + s * y + dy} * w + m + s * x + dx] = p;
            }
          }
        }
      }
    }
  }
  return write_bmp(utf8_to_path(path), pixels.data(), w, h, false);
}

}  // namespace velmora::gpu
