// The performance overlay picture: text, bars, reference lines and its size.

#include "gpu/perf_overlay.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace velmora::gpu {
namespace {

// Draws the overlay into plain pixel arrays and compares single pixels and 5x7 character cells
// with the expected ones. The drawing tests build a Picture, pass its pixels to draw_perf_overlay
// or draw_overlay_text, then read them back through at and cell. Expected characters come from
// glyph_of, which uses the same text drawing, so two glyphs are also held against literal rows.
// The size test draws nothing: it swaps the shared performance query and clears it at its end.
constexpr std::uint32_t kBackground = 0xFF101010u;
constexpr std::uint32_t kText = 0xFFEBEBEBu;
constexpr std::uint32_t kReference = 0xFF464646u;
constexpr std::uint32_t kPerfOverlayGreen = 0xFF5AD250u;
constexpr std::uint32_t kYellow = 0xFF3CC8EBu;
constexpr std::uint32_t kPerfOverlayRed = 0xFF3C46EBu;

struct Picture {
  // The fill is neither 0 nor one of the colours above, so a pixel the overlay leaves unpainted
  // shows up as a mismatch.
  std::vector<std::uint32_t> pixels = std::vector<std::uint32_t>(kPerfOverlayWidth * kPerfOverlayHeight, 0x12345678u);
  // There is no range check: x = 196 would read column 0 of the next row.
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return pixels[y * kPerfOverlayWidth + x]; }
};

// The rows of one 5x7 cell as bit patterns (bit 4 the leftmost column).
std::array<std::uint8_t, 7> cell(const Picture& p, std::uint32_t x, std::uint32_t y) {
  std::array<std::uint8_t, 7> rows{};
  for (std::uint32_t r = 0; r < 7; ++r) {
    for (std::uint32_t c = 0; c < 5; ++c) {
      // Only the exact text colour counts as lit. Column 0 sets 1 << 4 = 0x10 and column 4 sets
      // 0x01.
      if (p.at(x + c, y + r) == kText) rows[r] = static_cast<std::uint8_t>(rows[r] | 1u << (4 - c));
    }
  }
  return rows;
}

// Draws on zeros, so a character without a glyph gives seven zero rows.
std::array<std::uint8_t, 7> glyph_of(char c) {
  Picture p;
  std::fill(p.pixels.begin(), p.pixels.end(), 0u);
  draw_overlay_text(p.pixels, 0, 0, std::string_view(&c, 1));
  return cell(p, 0, 0);
}

PerfSummary valid_summary() {
  PerfSummary s;
  s.valid = 1;
  // 59.6 tells the two formats apart: mode 1 prints "59.6", mode 4 rounds to "60".
  s.fps = 59.6;
  s.present_mode = "FIFO_RELAXED";
  s.width = 1280;
  s.height = 720;
  return s;
}

TEST(PerfOverlay, ShowsMeasuringBeforeTheFirstSummaryWithReferenceLinesAndNoBars) {
  Picture p;
  const PerfSummary s;
  std::array<float, kFrameHistorySize> history{};
  draw_perf_overlay(p.pixels, {&s, history.data(), 0, 1});
  const char* word = "MEASURING";
  for (int i = 0; i < 9; ++i) EXPECT_EQ(cell(p, 2 + 6 * i, 2), glyph_of(word[i])) << i;
  for (const std::uint32_t row : {60u, 50u}) {
    for (std::uint32_t x = 0; x < kPerfOverlayWidth; ++x) {
      const bool dotted = x >= 2 && x <= 192 && x % 2 == 0;
      EXPECT_EQ(p.at(x, row), dotted ? kReference : kBackground) << x << "," << row;
    }
  }
  // Bars stand on row 69, so a background row 69 means no column holds one.
  for (std::uint32_t x = 0; x < kPerfOverlayWidth; ++x) EXPECT_EQ(p.at(x, 69), kBackground) << x;
}

TEST(PerfOverlay, BarsTakeTheirColourAndHeightFromTheFrameTime) {
  Picture p;
  const PerfSummary s = valid_summary();
  std::array<float, kFrameHistorySize> history{};
  // head 5: the oldest frame sits in slot 5 and is drawn in column 2.
  history[5] = 100.0f;
  history[6] = 34.0f;
  history[7] = 34.5f;
  history[8] = -1.0f;
  draw_perf_overlay(p.pixels, {&s, history.data(), 5, 1});
  struct Case {
    std::uint32_t column;
    std::uint32_t colour;
    std::uint32_t top;
  };
  // 34 ms: 69 - trunc(20.4) = 49; 34.5 ms: 69 - trunc(20.7) = 49.
  for (const Case c : {Case{2, kPerfOverlayRed, 39}, Case{3, kPerfOverlayGreen, 49}, Case{4, kYellow, 49}}) {
    // 100 ms would reach row 69 - 60 = 9, but the expected top is 39: the bar is capped at 30
    // pixels above row 69.
    EXPECT_NE(p.at(c.column, c.top - 1), c.colour) << c.column;
    // Rows 50 and 60 have reference dots in columns 2 and 4, so this also requires the bars to
    // cover the lines.
    for (std::uint32_t y = c.top; y <= 69; ++y) EXPECT_EQ(p.at(c.column, y), c.colour) << c.column << "," << y;
    EXPECT_EQ(p.at(c.column, 70), kBackground);
  }
  EXPECT_EQ(p.at(5, 69), kBackground);  // a time of 0 or less draws no bar
}

TEST(PerfOverlay, FpsOnlyModeIsTransparentWithTheCounter) {
  Picture p;
  const PerfSummary before;
  std::array<float, kFrameHistorySize> history{};
  // Were bars drawn in mode 4, these 100 ms frames would leave red pixels and fail the loop below.
  history.fill(100.0f);
  draw_perf_overlay(p.pixels, {&before, history.data(), 0, 4});
  const char* text = "-- FPS";
  for (int i = 0; i < 6; ++i) EXPECT_EQ(cell(p, 2 + 6 * i, 2), glyph_of(text[i])) << i;
  std::size_t transparent = 0;
  for (const std::uint32_t px : p.pixels) {
    EXPECT_TRUE(px == 0u || px == kText);
    transparent += px == 0u;
  }
  // Five visible glyphs of at most 35 pixels light no more than 175, so 200 leaves room for any
  // glyph shapes.
  EXPECT_GT(transparent, p.pixels.size() - 200);

  const PerfSummary s = valid_summary();
  draw_perf_overlay(p.pixels, {&s, history.data(), 0, 4});
  EXPECT_EQ(cell(p, 2, 2), glyph_of('6'));
  EXPECT_EQ(cell(p, 8, 2), glyph_of('0'));
  EXPECT_EQ(cell(p, 20, 2), glyph_of('F'));
}

TEST(PerfOverlay, SummaryLinesAndPresentModeText) {
  Picture p;
  PerfSummary s = valid_summary();
  s.present_mode = "none";
  // A null history is allowed here: the text lines are still drawn.
  draw_perf_overlay(p.pixels, {&s, nullptr, 0, 1});
  // "FPS 59.6 ..." on row 2; "NONE 1280X720" on row 29.
  EXPECT_EQ(cell(p, 2, 2), glyph_of('F'));
  EXPECT_EQ(cell(p, 2 + 6 * 4, 2), glyph_of('5'));
  EXPECT_EQ(cell(p, 2 + 6 * 6, 2), glyph_of('.'));
  EXPECT_EQ(cell(p, 2, 11), glyph_of('F'));
  EXPECT_EQ(cell(p, 2, 20), glyph_of('G'));
  const char* mode = "NONE 1280X720";
  for (int i = 0; i < 13; ++i) EXPECT_EQ(cell(p, 2 + 6 * i, 29), glyph_of(mode[i])) << i;
  EXPECT_EQ(glyph_of('n'), glyph_of('N'));

  s.present_mode = "FIFO_RELAXED";
  draw_perf_overlay(p.pixels, {&s, nullptr, 0, 1});
  EXPECT_EQ(cell(p, 2 + 6 * 3, 29), glyph_of('O'));
  EXPECT_EQ(cell(p, 2 + 6 * 4, 29), (std::array<std::uint8_t, 7>{}));  // the underscore leaves a gap
  EXPECT_EQ(cell(p, 2 + 6 * 5, 29), glyph_of('R'));
}

TEST(PerfOverlay, TextStopsAtTheRightEdgeAndLeavesUnknownCellsAlone) {
  Picture p;
  std::fill(p.pixels.begin(), p.pixels.end(), kBackground);
  // The second 8 would start at 192 and end past the edge: it stops there.
  draw_overlay_text(p.pixels, 186, 0, "88");
  EXPECT_EQ(cell(p, 186, 0), glyph_of('8'));
  // Column 191 is the gap after the first 8; 192 to 195 are where a cut-off second 8 would show.
  for (std::uint32_t x = 191; x < kPerfOverlayWidth; ++x) {
    for (std::uint32_t y = 0; y < 7; ++y) EXPECT_EQ(p.at(x, y), kBackground) << x << "," << y;
  }
  draw_overlay_text(p.pixels, 0, 10, "a b");  // the blank leaves its cell alone
  EXPECT_EQ(cell(p, 0, 10), glyph_of('A'));
  for (std::uint32_t x = 6; x < 12; ++x) {
    for (std::uint32_t y = 10; y < 17; ++y) EXPECT_EQ(p.at(x, y), kBackground) << x << "," << y;
  }
  EXPECT_EQ(glyph_of('1'), (std::array<std::uint8_t, 7>{0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}));
  EXPECT_EQ(glyph_of('%'), (std::array<std::uint8_t, 7>{0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03}));
}

TEST(PerfOverlay, SizeFollowsTheModeAndScaleTheWindowHeight) {
  struct Case {
    std::uint32_t height;
    std::uint32_t scale;
  };
  // The cases fit height / 360 rounded down, with a minimum of 1: 719 gives 1, 720 gives 2.
  for (const Case c : {Case{0, 1}, Case{719, 1}, Case{720, 2}, Case{2160, 6}}) {
    EXPECT_EQ(perf_overlay_scale(c.height), c.scale) << c.height;
  }
  // Being static, the variable is usable in the lambda without a capture, and a later assignment
  // changes what the installed query returns.
  static std::int32_t mode;
  mode = 4;
  perf_stats_queries().performance = [] { return mode; };
  EXPECT_EQ(perf_overlay_width(), 64u);
  EXPECT_EQ(perf_overlay_height(), 11u);
  mode = 2;
  EXPECT_EQ(perf_overlay_width(), 196u);
  EXPECT_EQ(perf_overlay_height(), 72u);
  // The query is shared by the process, so it must not stay set for later tests. Without one the
  // full size applies.
  perf_stats_queries().performance = nullptr;
  EXPECT_EQ(perf_overlay_width(), 196u);
}

}  // namespace
}  // namespace velmora::gpu
