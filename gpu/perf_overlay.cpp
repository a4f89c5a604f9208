// The performance overlay picture, drawn in software.

#include "gpu/perf_overlay.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace velmora::gpu {

namespace {

// Bytes red, green, blue, alpha in memory order.
constexpr std::uint32_t rgba(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  // Nothing is masked, so each argument must be 0 to 255; a larger one would spill into the next
  // channel. kGreen's 80, 210, 90, 255 become 0xFF5AD250.
  return r | g << 8 | b << 16 | a << 24;
}

constexpr std::uint32_t kBackground = rgba(16, 16, 16, 255);
constexpr std::uint32_t kTransparent = rgba(0, 0, 0, 0);
constexpr std::uint32_t kText = rgba(235, 235, 235, 255);
constexpr std::uint32_t kReference = rgba(70, 70, 70, 255);
constexpr std::uint32_t kGreen = rgba(80, 210, 90, 255);
constexpr std::uint32_t kYellow = rgba(235, 200, 60, 255);
constexpr std::uint32_t kRed = rgba(235, 70, 60, 255);

// Lowest row of the graph. The tallest bar rises 30 rows to row 39, clear of the fourth text line,
// which starts at row 29 and ends at row 35.
constexpr std::int32_t kGraphBottom = 69;

struct Glyph {
  char c;
  std::array<std::uint8_t, 7> rows;  // bit 4 is the leftmost column
};

// The element count is part of the type and has to grow with the table. A space has no entry and
// so comes out as an empty cell.
constexpr std::array<Glyph, 41> kFont{{
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {'%', {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}},
}};

// Folds a to z to upper case, then scans the table in order. The pointer refers to static data;
// null tells the caller to leave the cell blank.
const Glyph* find_glyph(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const Glyph& g : kFont) {
    if (g.c == c) return &g;
  }
  return nullptr;
}

// Clips against the overlay's own size, so callers may draw partly outside it.
void set_pixel(std::span<std::uint32_t> pixels, std::int32_t x, std::int32_t y, std::uint32_t colour) {
  if (x < 0 || y < 0 || x >= static_cast<std::int32_t>(kPerfOverlayWidth) ||
      y >= static_cast<std::int32_t>(kPerfOverlayHeight)) {
    return;
  }
  const std::size_t at = static_cast<std::size_t>(y) * kPerfOverlayWidth + static_cast<std::size_t>(x);
  // The span may be shorter than the full array, so the index is checked against its real length
  // too.
  if (at < pixels.size()) pixels[at] = colour;
}

// Row of the graph for a time in ms, in single precision as the bars use it.
std::int32_t graph_row(float ms) {
  // Times above 50 ms are cut to the full height: 25 ms gives 15 rows and row 54, while 50 ms and
  // 80 ms both give row 39. A NaN must not get here, as its conversion to an integer is undefined.
  const float height = std::min(ms, 50.0f) / 50.0f * 30.0f;
  return kGraphBottom - static_cast<std::int32_t>(height);
}

std::int32_t current_performance() {
  // Without a registered query the mode counts as 0, which selects the full overlay.
  const auto query = perf_stats_queries().performance;
  return query != nullptr ? query() : 0;
}

}  // namespace

// Draws set bits only, so what lies under a glyph stays visible between its strokes. From x = 2,
// 32 characters fit: the last starts at 188, and the next would need columns 194 to 198.
void draw_overlay_text(std::span<std::uint32_t> pixels, std::int32_t x, std::int32_t y, std::string_view text) {
  for (const char c : text) {
    if (x + 5 > static_cast<std::int32_t>(kPerfOverlayWidth)) break;
    if (const Glyph* g = find_glyph(c)) {
      for (std::int32_t row = 0; row < 7; ++row) {
        for (std::int32_t column = 0; column < 5; ++column) {
          // Column 0 tests bit 4 and column 4 tests bit 0, so a row value of 0x10 sets just the
          // leftmost pixel.
          if ((g->rows[static_cast<std::size_t>(row)] >> (4 - column)) & 1u) set_pixel(pixels, x + column, y + row, kText);
        }
      }
    }
    // Five columns and a gap of one, also for a character without a glyph, which keeps the text
    // after it in place.
    x += 6;
  }
}

// Clears the array, then draws text and graph over it. The FPS-only mode returns before the graph,
// so the history is not read there.
void draw_perf_overlay(std::span<std::uint32_t> pixels, const PerfOverlayInput& input) {
  const bool fps_only = input.performance == kPerformanceFps;
  const std::size_t count = std::min<std::size_t>(pixels.size(), std::size_t{kPerfOverlayWidth} * kPerfOverlayHeight);
  std::fill_n(pixels.begin(), count, fps_only ? kTransparent : kBackground);
  const PerfSummary* s = input.summary;
  const bool valid = s != nullptr && s->valid != 0;
  char line[48];
  if (fps_only) {
    if (valid) {
      std::snprintf(line, sizeof line, "%.0f FPS", s->fps);
      draw_overlay_text(pixels, 2, 2, line);
    } else {
      draw_overlay_text(pixels, 2, 2, "-- FPS");
    }
    return;
  }
  // The graph below is drawn in this case as well, since it depends on the history and not on the
  // summary.
  if (!valid) {
    draw_overlay_text(pixels, 2, 2, "MEASURING");
  } else {
    std::snprintf(line, sizeof line, "FPS %.1f GAME %.1f SPD %.0f%%", s->fps, s->game_fps, s->speed * 100.0);
    draw_overlay_text(pixels, 2, 2, line);
    // Without a valid GPU time the figure is left out instead of being shown as 0.
    if (s->gpu_valid != 0) {
      std::snprintf(line, sizeof line, "FRAME %.1f MAX %.1f GPU %.1f", s->frame_avg_ms, s->frame_max_ms, s->gpu_avg_ms);
    } else {
      std::snprintf(line, sizeof line, "FRAME %.1f MAX %.1f MS", s->frame_avg_ms, s->frame_max_ms);
    }
    draw_overlay_text(pixels, 2, 11, line);
    std::snprintf(line, sizeof line, "GUEST %.1f RENDER %.1f WAIT %.1f", s->guest_ms, s->render_ms, s->wait_ms);
    draw_overlay_text(pixels, 2, 20, line);
    const auto width = static_cast<unsigned>(s->width);
    const auto height = static_cast<unsigned>(s->height);
    if (s->refresh_hz > 0) {
      std::snprintf(line, sizeof line, "%s %.0fHZ %uX%u", s->present_mode.c_str(), s->refresh_hz, width, height);
    } else {
      std::snprintf(line, sizeof line, "%s %uX%u", s->present_mode.c_str(), width, height);
    }
    draw_overlay_text(pixels, 2, 29, line);
  }

  // Dotted lines at the frame times of 60 and 30 frames a second. They come before the bars, which
  // then cover them.
  for (const float v : {16.666666f, 33.333332f}) {
    const std::int32_t row = graph_row(v);
    for (std::int32_t x = 2; x <= 192; x += 2) set_pixel(pixels, x, row, kReference);
  }
  if (input.history == nullptr) return;
  for (std::uint32_t j = 0; j < kFrameHistorySize; ++j) {
    // Head is the slot written next and thus the oldest entry, so time runs left to right. With
    // 192 slots and head 5, j = 0 reads slot 5 and j = 191 reads slot 4, the newest.
    const float v = input.history[(input.head + j) % kFrameHistorySize];
    // Written as a negation so that a NaN is skipped along with unfilled slots of 0.
    if (!(v > 0.0f)) continue;
    // The first limit sits just above 33.3 ms, so a steady 30 frames a second stays green; 40 ms
    // is yellow and 60 ms red.
    const std::uint32_t colour = v <= 34.0f ? kGreen : v <= 50.0f ? kYellow : kRed;
    // The bottom row is included, so even a 1 ms frame, whose height rounds down to 0, shows one
    // pixel.
    for (std::int32_t y = graph_row(v); y <= kGraphBottom; ++y) {
      set_pixel(pixels, static_cast<std::int32_t>(j) + 2, y, colour);
    }
  }
}

void draw_perf_overlay(std::span<std::uint32_t> pixels) {
  PerfOverlayInput input;
  input.summary = &PerfStats::summary();
  input.history = PerfStats::frame_history();
  input.head = PerfStats::history_head();
  input.performance = current_performance();
  draw_perf_overlay(pixels, input);
}

// Asks for the mode anew at each call, as the height and the drawing do. 64 columns hold ten
// characters of the counter from x = 2.
std::uint32_t perf_overlay_width() { return current_performance() == kPerformanceFps ? 64 : kPerfOverlayWidth; }

// 11 rows are the 7 of a glyph with 2 above and 2 below, matching the counter's start at y = 2.
std::uint32_t perf_overlay_height() { return current_performance() == kPerformanceFps ? 11 : kPerfOverlayHeight; }

// Integer division: 1080 gives 3, 719 gives 1, and 200 gives 0, which is raised to 1 so the
// overlay does not vanish.
std::uint32_t perf_overlay_scale(std::uint32_t window_height) { return std::max<std::uint32_t>(window_height / 360, 1); }

}  // namespace velmora::gpu
