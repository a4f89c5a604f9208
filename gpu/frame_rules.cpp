/*
 * Holds the decisions of the frame path as functions that work from their arguments: when to
 * resize, which rate to aim for, where the picture and the overlay go, and which pixels or memory
 * words to look at. Only resize_due carries state from call to call, in the watch its caller owns.
 * The geometry functions report through a clear flag when their rectangle leaves a border.
 */
#include "gpu/frame_rules.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/guest_memory.h"
#include "gpu/perf_overlay.h"

namespace velmora::gpu {

namespace {

bool same(VkExtent2D a, VkExtent2D b) { return a.width == b.width && a.height == b.height; }

}  // namespace

// Returns true once the same new size has been wanted for kStableFlipsBeforeResize calls in a row,
// so dragging a window does not rebuild the targets at each step. A forced watch skips both the
// count and the hold.
bool resize_due(ResizeWatch& watch, VkExtent2D wanted, VkExtent2D current, bool held) {
  if (same(wanted, current)) {
    watch.stable = 0;
    watch.forced = false;
    return false;
  }
  if (held && !watch.forced) return false;
  if (!watch.forced) {
    // A different wanted size restarts the count.
    if (!same(wanted, watch.candidate)) {
      watch.candidate = wanted;
      watch.stable = 0;
    }
    if (++watch.stable < kStableFlipsBeforeResize) return false;
  }
  watch.stable = 0;
  watch.forced = false;
  return true;
}

double present_rate_target(std::int32_t mode, double game_rate, double refresh_rate, bool fifo) {
  double value = game_rate;
  switch (mode) {
    case 1:
      value = 45.0;
      break;
    case 2:
      value = 60.0;
      break;
    case 3:
      value = 90.0;
      break;
    case 4:
      value = 120.0;
      break;
    case 5:
      // A refresh rate below 1 means it is not known, and 60 is assumed.
      value = refresh_rate >= 1.0 ? refresh_rate : 60.0;
      break;
    default:
      break;
  }
  if (fifo && refresh_rate >= 1.0) value = std::min(value, refresh_rate);
  // The game's rate is the floor and wins over the cap: mode 4 on a 60 Hz FIFO display gives 60,
  // and mode 1 with a 60 fps game also gives 60 rather than 45.
  return std::max(game_rate, value);
}

bool interpolation_active(std::int32_t mode, bool unthrottled, bool held, bool fast_mode, double ladder_rate,
                          double game_rate) {
  return mode != 0 && !unthrottled && !held && !fast_mode && ladder_rate > game_rate + 0.5;
}

bool fast_mode_skips(std::int64_t now_ns, std::int64_t last_present_ns) {
  // A last present of 0 stands for none yet, so the first frame is not skipped.
  return last_present_ns != 0 && now_ns - last_present_ns < kFastModeSpacingNs;
}

PlacedRect picture_rect(std::int32_t aspect_mode, VkRect2D view, VkExtent2D window) {
  const std::int32_t vx = view.offset.x;
  const std::int32_t vy = view.offset.y;
  const std::int32_t vw = static_cast<std::int32_t>(view.extent.width);
  const std::int32_t vh = static_cast<std::int32_t>(view.extent.height);
  // A view smaller than the window leaves pixels outside it, so clear is set even when the picture
  // fills the view.
  const bool partial = view.extent.width < window.width || view.extent.height < window.height;
  PlacedRect r;
  if (aspect_mode != 0 && !partial) {
    r.x0 = vx;
    r.y0 = vy;
    r.x1 = vx + vw;
    r.y1 = vy + vh;
    return r;
  }
  std::int32_t w = vw;
  std::int32_t h = vh;
  if (aspect_mode == 0) {
    // The smaller factor keeps the 480 by 272 shape inside the view. For 1920 by 1080 it is about
    // 3.97, giving a width of 1906 and a left edge at 7. The limits keep each side between one
    // pixel and the view's size.
    const double k = std::min(static_cast<double>(vh) / 272.0, static_cast<double>(vw) / 480.0);
    w = std::min<std::int32_t>(vw, std::max<std::int32_t>(static_cast<std::int32_t>(std::lround(k * 480.0)), 1));
    h = std::min<std::int32_t>(vh, std::max<std::int32_t>(static_cast<std::int32_t>(std::lround(k * 272.0)), 1));
  }
  r.x0 = vx + (vw - w) / 2;
  r.y0 = vy + (vh - h) / 2;
  r.x1 = r.x0 + w;
  r.y1 = r.y0 + h;
  r.clear = partial || w < vw || h < vh;
  return r;
}

PlacedRect upload_rect(std::int32_t aspect_mode, VkExtent2D render) {
  PlacedRect r;
  r.x1 = static_cast<std::int32_t>(render.width);
  r.y1 = static_cast<std::int32_t>(render.height);
  if (aspect_mode != 2 || render.width == 0 || render.height == 0) return r;
  const double sy = static_cast<double>(render.height) / 272.0;
  const double sx = static_cast<double>(render.width) / 480.0;
  const double s = std::min(sx, sy);
  const double fx = s / sx;
  const double fy = s / sy;
  // The tolerance avoids borders that come only from rounding. A 1920 by 1080 target has fx of
  // about 0.9926, so the rectangle runs from 7 to 1913.
  if (fx < 0.999 || fy < 0.999) {
    const auto x0 = static_cast<std::int32_t>(std::lround((1.0 - fx) * 0.5 * render.width));
    const auto y0 = static_cast<std::int32_t>(std::lround((1.0 - fy) * 0.5 * render.height));
    r.x0 = x0;
    r.y0 = y0;
    r.x1 = static_cast<std::int32_t>(render.width) - x0;
    r.y1 = static_cast<std::int32_t>(render.height) - y0;
    r.clear = true;
  }
  return r;
}

OverlayPlacement overlay_placement(VkRect2D view, bool fps_only) {
  OverlayPlacement p;
  p.scale = perf_overlay_scale(view.extent.height);
  p.width = fps_only ? 64 : 196;
  p.height = fps_only ? 11 : 72;
  p.margin = 4 * p.scale;
  // Only the left and top margins are counted. At scale 1 the full overlay needs a view of at
  // least 200 by 76; in a smaller one it is not shown.
  p.shown = view.extent.width >= p.margin + p.width * p.scale && view.extent.height >= p.margin + p.height * p.scale;
  p.x = view.offset.x + static_cast<std::int32_t>(p.margin);
  p.y = view.offset.y + static_cast<std::int32_t>(p.margin);
  return p;
}

// Lists, row by row, the stretches whose top byte is not zero. The end column is exclusive and a
// run does not cross rows: pixels 2 to 4 of row 0 give {0, 2, 5}.
std::vector<PixelRun> opaque_runs(std::span<const std::uint32_t> pixels, std::uint32_t row_pixels, std::uint32_t width,
                                  std::uint32_t height) {
  std::vector<PixelRun> runs;
  for (std::uint32_t j = 0; j < height; ++j) {
    std::uint32_t k = 0;
    while (k < width) {
      const std::size_t at = static_cast<std::size_t>(j) * row_pixels + k;
      // Positions past the end of the span count as empty, so a short buffer is not read beyond
      // its end.
      if (at >= pixels.size() || pixels[at] <= 0x00FFFFFFu) {
        ++k;
        continue;
      }
      std::uint32_t l = k + 1;
      while (l < width) {
        const std::size_t next = static_cast<std::size_t>(j) * row_pixels + l;
        if (next >= pixels.size() || pixels[next] <= 0x00FFFFFFu) break;
        ++l;
      }
      runs.push_back({j, k, l});
      k = l;
    }
  }
  return runs;
}

std::uint32_t pass_variant(std::uint32_t clear_bits, const std::array<VkRenderPass, 4>& variants) {
  const std::uint32_t mask = clear_bits & 3u;
  // Falls back to variant 0 when the wanted render pass was not created.
  return mask != 0 && variants[mask] != VK_NULL_HANDLE ? mask : 0u;
}

std::uint64_t signature_bytes(std::uint32_t stride, std::uint32_t format) {
  // Widened to 64 bits before multiplying so a large stride cannot overflow. The factors are 272
  // rows of 4 or 2 bytes: stride 512 in format 3 gives 557056.
  return std::uint64_t{stride} * (format == 3 ? 1088u : 544u);
}

// Samples one 32-bit word in each 256 bytes, so 557056 bytes give 2176 words. A change between the
// samples goes unseen. The signature is left empty if the range is invalid or shorter than one
// word.
void take_signature(const tandril::GuestMemory& memory, std::uint32_t address, std::uint32_t stride,
                    std::uint32_t format, std::vector<std::uint32_t>& signature) {
  signature.clear();
  const std::uint64_t length = signature_bytes(stride, format);
  if (length < 4 || !memory.valid(address, length)) return;
  signature.reserve(static_cast<std::size_t>(length / 256 + 1));
  const std::uint8_t* bytes = memory.host_pointer_const(address, length);
  for (std::uint64_t offset = 0; offset + 4 <= length; offset += 256) {
    std::uint32_t word;
    // Without a direct host pointer for the whole range, the words are read one at a time through
    // the memory object.
    if (bytes != nullptr) {
      std::memcpy(&word, bytes + offset, 4);
    } else {
      word = memory.read32(static_cast<std::uint32_t>(address + offset));
    }
    signature.push_back(word);
  }
}

bool upload_size_allowed(std::uint32_t width, std::uint32_t height, std::uint32_t device_limit) {
  // A device limit of 0 is taken as not given, leaving kLargestUpload as the only bound.
  const std::uint32_t limit = device_limit != 0 ? std::min(kLargestUpload, device_limit) : kLargestUpload;
  return width <= limit && height <= limit;
}

}  // namespace velmora::gpu
