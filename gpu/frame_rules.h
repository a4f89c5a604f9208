#pragma once

// The small rules of the frame's life, the render targets, the frame uploads
// and the present, as pure functions so that each can be checked without a
// GPU: when the render targets follow a new size, the present rate aimed at,
// whether a frame is interpolated, the spacing of fast-mode presents, where
// the picture lands in the window and in a target, where the performance
// overlay goes, which render pass opens a target, and the guest signature.

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tandril {
class GuestMemory;
}

namespace velmora::gpu {

// ---- The render size ----

// What the render-size update remembers between flips.
struct ResizeWatch {
  VkExtent2D candidate{0, 0};  // the last wanted size that differed
  std::uint32_t stable = 0;    // flips in a row that wanted the candidate
  bool forced = false;         // a setting or the safe area changed: resize at once
};
inline constexpr std::uint32_t kStableFlipsBeforeResize = 12;

// One flip's look at the wanted size: true when the targets are to be
// rebuilt at wanted now. A window being dragged rebuilds only after 12 flips
// wanting the same size; a forced change at the next flip; while a picture is
// held only a forced change.
bool resize_due(ResizeWatch& watch, VkExtent2D wanted, VkExtent2D current, bool held);

// ---- Rates ----

// The present rate the frame-rate mode asks for (1 to 5: 45, 60, 90, 120, the
// display's rate or 60 while it is unknown; others the game's), lowered to
// the display's rate under FIFO, never below the game's rate.
double present_rate_target(std::int32_t mode, double game_rate, double refresh_rate, bool fifo);

// Whether a game frame is recorded for interpolation.
bool interpolation_active(std::int32_t mode, bool unthrottled, bool held, bool fast_mode, double ladder_rate,
                          double game_rate);

// Fast mode presents at most one flip every 33 ms: true when the flip at now
// (nanoseconds) is dropped after a present at last (0: none yet).
inline constexpr std::int64_t kFastModeSpacingNs = 33000000;
bool fast_mode_skips(std::int64_t now_ns, std::int64_t last_present_ns);

// ---- Rectangles ----

// A destination rectangle (x0, y0)-(x1, y1) and whether the image is cleared
// to black before the picture goes in.
struct PlacedRect {
  std::int32_t x0 = 0;
  std::int32_t y0 = 0;
  std::int32_t x1 = 0;
  std::int32_t y1 = 0;
  bool clear = false;
};

// The picture in the game view (x, y, width, height) of a window W x H.
PlacedRect picture_rect(std::int32_t aspect_mode, VkRect2D view, VkExtent2D window);

// A frame upload in a target of the render size: the whole target, or in the
// fill aspect mode the 480:272 picture centred over black.
PlacedRect upload_rect(std::int32_t aspect_mode, VkExtent2D render);

// The performance overlay in the game view.
struct OverlayPlacement {
  bool shown = false;
  std::uint32_t scale = 1;  // b
  std::uint32_t width = 0;  // of the overlay picture used
  std::uint32_t height = 0;
  std::uint32_t margin = 0;  // e
  std::int32_t x = 0;        // destination origin
  std::int32_t y = 0;
};
OverlayPlacement overlay_placement(VkRect2D view, bool fps_only);

// A run of pixels k .. l-1 of row j whose alpha is not 0.
struct PixelRun {
  std::uint32_t row = 0;
  std::uint32_t first = 0;
  std::uint32_t end = 0;
};
// The runs of the top-left width x height corner of the overlay's pixel array
// (rows of row_pixels), in row order.
std::vector<PixelRun> opaque_runs(std::span<const std::uint32_t> pixels, std::uint32_t row_pixels, std::uint32_t width,
                                  std::uint32_t height);

// ---- Targets ----

// The render pass a target opens with: the no-load variant of clear bits & 3
// when it exists, else the main pass (0).
std::uint32_t pass_variant(std::uint32_t clear_bits, const std::array<VkRenderPass, 4>& variants);

// The bytes of guest memory a target's signature covers: stride x 1088 for
// 8888, stride x 544 for the 16-bit formats.
std::uint64_t signature_bytes(std::uint32_t stride, std::uint32_t format);

// Refills the signature: one word every 256 bytes of the target's range, or
// nothing when the range is not wholly valid guest memory.
void take_signature(const tandril::GuestMemory& memory, std::uint32_t address, std::uint32_t stride,
                    std::uint32_t format, std::vector<std::uint32_t>& signature);

// ---- Frame uploads ----

// The largest picture a frame upload takes: 4096 on each side, or the
// device's image limit when that is smaller.
inline constexpr std::uint32_t kLargestUpload = 4096;
bool upload_size_allowed(std::uint32_t width, std::uint32_t height, std::uint32_t device_limit);

}  // namespace velmora::gpu
