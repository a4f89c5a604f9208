// The replay check of frame interpolation: the older recorded frame drawn
// again at t = 0 must give the picture the game drew, and the newer frame
// carried past itself by the smallest step must give the newer picture.
// Prints one line per comparison and, with a screenshot folder, writes the
// pictures as BMP files.

#include <cmath>
#include <cstdio>
#include <string>

#include "base/paths.h"
#include "gpu/captures.h"
#include "gpu/renderer_impl.h"

namespace velmora::gpu {

namespace {

// Counts over the common length only: {1, 2, 3} against {1, 5} gives 1, and the third pixel is not
// counted.
std::size_t differing(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += a[i] != b[i] ? 1 : 0;
  return count;
}

}  // namespace

// Every call draws into present target 0 and so replaces the picture of the call before; the
// returned vector is the copy that outlives it. check_replay makes sure the target has an image
// first. A failed submission gives an empty vector.
std::vector<std::uint32_t> VulkanRenderer::Impl::draw_and_read_back(float t) {
  std::string error;
  if (!submit_and_wait([&](VkCommandBuffer cb) { draw_interpolated(cb, 0, t); }, error)) return {};
  return read_image(present_targets[0].colour_image);
}

void VulkanRenderer::Impl::write_replay_bmp(const std::string& path, const std::vector<std::uint32_t>& pixels) {
  // An empty vector comes from a failed draw, and there is nothing to write. Otherwise the pixels
  // must fill the whole render size, which is where the BMP takes its dimensions from.
  if (pixels.empty()) return;
  write_bmp(utf8_to_path(path), pixels.data(), render_size.width, render_size.height, false);
}

void VulkanRenderer::Impl::check_replay() {
  // The two picture slots swap roles: newest 0 makes 1 the older, newest 1 makes 0. The value is
  // unsigned, so a newest_picture of 2 or more would wrap to a huge index; the range test below
  // therefore has to stand before picture_valid[older] is read.
  const std::uint32_t older = 1 - newest_picture;
  if (!older_frame.has_frame || !older_frame.complete || !newer_frame.complete || newest_picture > 1 ||
      !picture_valid[older] || matcher.result.reason != nullptr || older_frame.texture_serial < eviction_mark) {
    return;
  }
  RenderTarget& target = present_targets[0];
  // The target's images are made on first need. A failed creation may leave some of them behind,
  // so the target is destroyed before giving up.
  if (target.colour_image == VK_NULL_HANDLE) {
    std::string error;
    if (!create_target_images(target, error)) {
      destroy_target(target);
      return;
    }
  }
  // Earlier submissions may still be using the pictures or target 0, so the device has to be idle
  // before they are read and drawn over.
  vkDeviceWaitIdle(device);

  const std::vector<std::uint32_t> older_pixels = read_image(pictures[older].colour_image);
  const std::vector<std::uint32_t> again = draw_and_read_back(0.0f);
  std::printf("[interp] replay check at frame %llu: %zu of %zu pixels differ from the frame drawn again (%zu draw calls)\n",
              static_cast<unsigned long long>(frame_number), differing(older_pixels, again), older_pixels.size(),
              older_frame.draws.size());
  const std::vector<std::uint32_t> newer_pixels = read_image(pictures[newest_picture].colour_image);
  // The newer frame gets its own eviction test, so the older frame's result is printed even when
  // the newer one can't be drawn again.
  const bool newer_usable = newer_frame.texture_serial >= eviction_mark;
  if (newer_usable) {
    // The next float after 1 is about 1.00000012: past the newer frame, yet with practically no
    // motion, so the picture should match the newer one.
    const std::vector<std::uint32_t> carried = draw_and_read_back(std::nextafter(1.0f, 2.0f));
    std::printf(
        "[interp] carry check at frame %llu: %zu of %zu pixels differ from the newer frame drawn again past itself "
        "(%zu draw calls)\n",
        static_cast<unsigned long long>(frame_number), differing(newer_pixels, carried), newer_pixels.size(),
        newer_frame.draws.size());
  }
  std::fflush(stdout);

  const std::optional<std::string>& folder = diagnostic_switches().screenshot_dir;
  if (!folder) return;
  const std::string base = *folder + "/replay_" + std::to_string(frame_number);
  write_replay_bmp(base + "_older.bmp", older_pixels);
  write_replay_bmp(base + "_again.bmp", again);
  // The half-way picture, like the one at 1.5 below, is drawn for the files alone: the game drew
  // no picture to compare it with.
  write_replay_bmp(base + "_half.bmp", draw_and_read_back(0.5f));
  write_replay_bmp(base + "_newer.bmp", newer_pixels);
  if (newer_usable) write_replay_bmp(base + "_ahead.bmp", draw_and_read_back(1.5f));
}

}  // namespace velmora::gpu
