#pragma once

// The performance overlay picture: the once-a-second summary as four lines of
// a built-in 5x7 font and a bar graph of the last 192 presented-frame times,
// or, in the FPS-only mode, one small counter on a transparent background.
// Drawn in software into a 196x72 RGBA8 array (red in the low byte); the
// present scales it by perf_overlay_scale and places it over the picture.

#include <cstdint>
#include <span>
#include <string_view>

#include "ge/perf_stats.h"

namespace velmora::gpu {

inline constexpr std::uint32_t kPerfOverlayWidth = 196;
inline constexpr std::uint32_t kPerfOverlayHeight = 72;
// video.performance "fps": only the frame-rate corner of the overlay.
inline constexpr std::int32_t kPerformanceFps = 4;

// What one drawing of the overlay shows.
struct PerfOverlayInput {
  const PerfSummary* summary = nullptr;
  const float* history = nullptr;  // kFrameHistorySize frame times in ms
  std::uint64_t head = 0;          // the slot the next frame time goes to
  std::int32_t performance = 0;    // video.performance; 4 is the FPS-only mode
};

// Redraws the whole 196x72 array from PerfStats and video.performance.
void draw_perf_overlay(std::span<std::uint32_t> pixels);
// The same from given facts.
void draw_perf_overlay(std::span<std::uint32_t> pixels, const PerfOverlayInput& input);

// One text line with its top-left corner at (x, y). Lower-case letters are
// drawn upper-case; a character the font lacks leaves its cell untouched.
void draw_overlay_text(std::span<std::uint32_t> pixels, std::int32_t x, std::int32_t y, std::string_view text);

// The part of the array shown: 64x11 in the FPS-only mode, else 196x72.
std::uint32_t perf_overlay_width();
std::uint32_t perf_overlay_height();
// How many window pixels one overlay pixel covers: window height / 360, at least 1.
std::uint32_t perf_overlay_scale(std::uint32_t window_height);

}  // namespace velmora::gpu
