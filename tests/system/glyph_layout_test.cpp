/*
 * Checks how the font service fits a character into its cell, from the choice of font through
 * layout and metrics to the rendered bitmap. Each test that needs a font points the service at
 * chosen files through use_fonts, then compares glyph_metrics, render_glyph and the cached layouts
 * in font_state() with numbers worked out by hand from the font's units. The service's state is
 * shared by the whole process, so the order of choosing, rendering and reloading inside a test
 * matters. The placing, emboldening and cache key functions are also called directly, without a
 * font.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "font_test_support.h"
#include "system/fonts.h"

namespace velmora {
namespace {

using namespace fonts;
using testing_support::kDejaVuSans;
using testing_support::kJapaneseGothic;
using testing_support::test_font;
using testing_support::use_fonts;

// Box Eight (1000 units per em) fits the cell at 17.5 px: a scale of 0.0175.
constexpr float kBoxScale = 0.0175f;

class GlyphLayoutTest : public ::testing::Test {
 protected:
  // Chooses the fonts with nothing of the choice left on standard output.
  void choose(const std::string& font, std::int32_t weight, std::vector<std::string> candidates = {}) {
    use_fonts(font, weight, std::move(candidates));
    ::testing::internal::CaptureStdout();
    // Asking for the font inside the capture makes the choice happen here, so its messages do not
    // land in the output a test captures later.
    ASSERT_TRUE(has_game_font());
    // The capture works on the file descriptor, so text still in the stream's buffer would come
    // out after the capture has ended.
    std::cout.flush();
    ::testing::internal::GetCapturedStdout();
  }
  void reload_with_weight(std::int32_t weight) {
    // The service reads the settings through a callback, so the new weight counts once
    // reload_fonts() has run; the fonts and candidates stay as choose() set them.
    testing_support::test_font_settings().weight = weight;
    ::testing::internal::CaptureStdout();
    reload_fonts();
    std::cout.flush();
    ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(GlyphLayoutTest, ASpaceIsFoundWithAnEmptyBoxAndItsAdvance) {
  choose(test_font("box-eight.ttf"), 1);
  const GlyphMetrics space = glyph_metrics(' ');
  EXPECT_TRUE(space.found);
  EXPECT_EQ(space.width, 0);
  EXPECT_EQ(space.height, 0);
  EXPECT_EQ(space.left, 0);
  EXPECT_EQ(space.top, 0);
  // 300 units at 0.0175 make 5.25 px: the advance keeps its fraction and is not rounded to whole
  // pixels.
  EXPECT_FLOAT_EQ(space.advance, 300 * kBoxScale);
  const GlyphBitmap bitmap = render_glyph(' ', 0.25f, 0.5f);
  EXPECT_TRUE(bitmap.pixels.empty());
  EXPECT_EQ(bitmap.width, 0);
  EXPECT_EQ(bitmap.height, 0);
  EXPECT_EQ(bitmap.x_offset, 0);
  EXPECT_EQ(bitmap.y_offset, 0);

  // The same in a real font: DejaVu Sans's space advances 651 units.
  reset_font_state();
  choose(kDejaVuSans, 0);
  const GlyphMetrics dejavu = glyph_metrics(' ');
  EXPECT_TRUE(dejavu.found);
  EXPECT_EQ(dejavu.width, 0);
  EXPECT_FLOAT_EQ(dejavu.advance, 651 * font_state().primary->scale);
}

TEST_F(GlyphLayoutTest, ACodePointNoFontHasIsReportedOnce) {
  choose(kDejaVuSans, 1, {kJapaneseGothic});
  ::testing::internal::CaptureStdout();
  const GlyphMetrics first = glyph_metrics(0xE000);
  const GlyphBitmap bitmap = render_glyph(0xE000, 0.0f, 0.0f);
  const GlyphMetrics second = glyph_metrics(0xE000);
  // A reload in between shows that the memory of reported code points is kept apart from what
  // reloading recomputes.
  reload_fonts();  // the reported code points last for the run
  glyph_metrics(0xE000);
  std::cout.flush();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Without any newline, npos + 1 wraps to 0 and the comparison is with an empty string, so
  // silence fails here too.
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "[font] no font has U+e000; it is left blank\n");
  // Searching from the first newline on lets the reload print lines of its own, as long as none
  // names the code point again.
  EXPECT_EQ(out.find("U+e000", out.find('\n')), std::string::npos) << out;
  for (const GlyphMetrics& m : {first, second}) {
    EXPECT_FALSE(m.found);
    EXPECT_EQ(m.width, 0);
    EXPECT_EQ(m.height, 0);
    EXPECT_EQ(m.left, 0);
    EXPECT_EQ(m.top, 0);
    EXPECT_EQ(m.advance, 0.0f);
  }
  EXPECT_TRUE(bitmap.pixels.empty());
  EXPECT_EQ(bitmap.width, 0);
}

TEST_F(GlyphLayoutTest, TheFallbackSuppliesWhatThePrimaryLacks) {
  choose(kDejaVuSans, 0, {kJapaneseGothic});
  FontState& state = font_state();
  // Comparing the face pointers shows which font supplied the glyph, which the metrics alone
  // cannot tell.
  EXPECT_EQ(state.glyph_layout('A').face, state.primary.get());
  EXPECT_EQ(state.glyph_layout(0x3042).face, state.fallback.get());
  const GlyphMetrics kana = glyph_metrics(0x3042);
  EXPECT_TRUE(kana.found);
  // The ink must stay within columns 1 to 18 of the cell and be at most 20 rows high, whichever
  // font it comes from.
  EXPECT_GE(kana.left, 1);
  EXPECT_LE(kana.left + kana.width, 19);
  EXPECT_LE(kana.height, 20);
}

TEST_F(GlyphLayoutTest, AGlyphTooTallOrTooWideIsShrunkToTheCell) {
  choose(test_font("box-eight.ttf"), 0);
  // "|" is 1360 units high: 24 rows at the face's scale, so the first
  // reduction is min(0.97, 20/24, 18/2) = 20/24, after which it fits.
  const GlyphLayout& bar = font_state().glyph_layout('|');
  // 1360 units at 0.0175 are 23.8 px, which takes 24 rows; after the reduction they are 19.83 px,
  // which takes 20.
  EXPECT_FLOAT_EQ(bar.scale_x, kBoxScale * (20.0f / 24.0f));
  // Both axes shrink by the same factor, so the glyph keeps its proportions.
  EXPECT_EQ(bar.scale_y, bar.scale_x);
  EXPECT_EQ(bar.height, 20);
  EXPECT_EQ(bar.y0, -20);
  EXPECT_EQ(bar.top, 16);
  // "W" is 1.4 em wide (25 columns): shrunk until it is at most 18 wide.
  const GlyphLayout& wide = font_state().glyph_layout('W');
  EXPECT_LT(wide.scale_x, kBoxScale);
  EXPECT_LE(wide.width, 18);
  EXPECT_EQ(wide.left, 1);
  EXPECT_GE(wide.advance, static_cast<float>(wide.left + wide.width));
}

TEST_F(GlyphLayoutTest, TheBoxLandsInTheCell) {
  // The left edge is raised to at least 1 and then lowered to at most 19 - width. For (5, 17), 5
  // passes the first bound and the second makes it 2.
  EXPECT_EQ(glyph_left(0, 10), 1);
  EXPECT_EQ(glyph_left(5, 17), 2);   // 19 - 17
  EXPECT_EQ(glyph_left(3, 5), 3);
  EXPECT_EQ(glyph_left(-4, 5), 1);
  EXPECT_EQ(glyph_left(0, 20), -1);  // the bounds cross: the right one wins
  EXPECT_EQ(glyph_left(-5, 20), -1);
  EXPECT_EQ(glyph_top(-13, 14, 16), 13);
  EXPECT_EQ(glyph_top(-18, 19, 16), 16);  // no higher than the baseline row
  EXPECT_EQ(glyph_top(-2, 20, 17), 16);   // the bottom stays inside the cell

  choose(test_font("box-eight.ttf"), 0);
  // "A": 50..600 wide and 0..800 high: columns 0..11, rows -14..0.
  const GlyphMetrics a = glyph_metrics('A');
  EXPECT_TRUE(a.found);
  // 50 units are 0.875 px, rounded down to column 0; 600 are 10.5 px, rounded up to 11.
  EXPECT_EQ(a.width, 11);
  EXPECT_EQ(a.height, 14);
  EXPECT_EQ(a.left, 1);
  EXPECT_EQ(a.top, 14);
  EXPECT_FLOAT_EQ(a.advance, 12.0f);  // left + width beats 650 units (11.375 px)
  const GlyphLayout& layout = font_state().glyph_layout('A');
  // The layout keeps the box as the outline gives it, starting at column 0, while the left of 1
  // above is the place in the cell.
  EXPECT_EQ(layout.x0, 0);
  EXPECT_EQ(layout.y0, -14);
}

TEST_F(GlyphLayoutTest, EmboldeningTakesTheRunningMaximum) {
  GlyphBitmap bitmap;
  bitmap.width = 10;
  bitmap.height = 2;
  // The values wrap past 255, so a row both rises and falls: the first is 0, 37, 74, 111, 148,
  // 185, 222, 3, 40, 77.
  for (int i = 0; i < 20; ++i) bitmap.pixels.push_back(static_cast<std::uint8_t>((i * 37) % 256));
  const GlyphBitmap before = bitmap;
  embolden(bitmap, 2);
  ASSERT_EQ(bitmap.width, 12);
  ASSERT_EQ(bitmap.height, 2);
  ASSERT_EQ(bitmap.pixels.size(), 24u);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 12; ++x) {
      int expected = 0;
      // Each pixel takes the largest of its own source and the two to the left. In the first row x
      // = 8 sees 222, 3 and 40 and gives 222; x = 11 sees only column 9 and gives 77. The bounds
      // on from keep the next row's pixels out.
      for (int from = x - 2; from <= x; ++from) {
        if (from >= 0 && from < 10) expected = std::max<int>(expected, before.pixels[y * 10 + from]);
      }
      EXPECT_EQ(bitmap.pixels[y * 12 + x], expected) << x << "," << y;
    }
  }
}

TEST_F(GlyphLayoutTest, WeightWidensTheGlyphAndReloadingRecomputesIt) {
  choose(test_font("box-eight.ttf"), 0);
  // "n" is 571 units wide: 10 columns at the face's scale.
  const GlyphMetrics regular = glyph_metrics('n');
  const GlyphBitmap thin = render_glyph('n', 0.0f, 0.0f);
  ASSERT_EQ(regular.width, 10);
  ASSERT_EQ(thin.width, 10);
  // The metrics and the bitmap above are held by value, so they can still be compared after the
  // reload.
  const std::uint64_t generation = font_generation();

  reload_with_weight(2);
  EXPECT_EQ(font_generation(), generation + 1);
  const GlyphMetrics heavy = glyph_metrics('n');
  EXPECT_EQ(heavy.width, 12);  // 10 <= 18 - 2: the scale stays
  EXPECT_EQ(heavy.height, regular.height);
  EXPECT_EQ(font_state().glyph_layout('n').scale_x, kBoxScale);
  const GlyphBitmap bold = render_glyph('n', 0.0f, 0.0f);
  GlyphBitmap expected = thin;
  // The bold bitmap must equal the thin one put through embolden(), so weight changes nothing but
  // this last step.
  embolden(expected, 2);
  EXPECT_EQ(bold.width, 12);
  EXPECT_EQ(bold.pixels, expected.pixels);
}

TEST_F(GlyphLayoutTest, ShiftsAreQuantisedToSixtyFourthsOfAPixel) {
  // The code point sits above two six-bit shifts, x then y. With 'A' and 0.5, 0.51 the steps are
  // 32 and 32 (32.64 rounded down), which gives 0x41820.
  const std::uint64_t a = static_cast<std::uint64_t>('A') << 12;
  EXPECT_EQ(glyph_bitmap_key('A', 0.5f, 0.51f), a | (32 << 6) | 32);
  EXPECT_EQ(glyph_bitmap_key('A', 1.0f, 7.0f), a | (63 << 6) | 63);
  EXPECT_EQ(glyph_bitmap_key('A', -0.25f, 0.0f), a);
  // NaN counts as no shift, and 0.015625 is exactly one step of 1/64.
  EXPECT_EQ(glyph_bitmap_key('A', std::numeric_limits<float>::quiet_NaN(), 0.015625f), a | 1);
  // The highest code point has 21 bits, so the key needs 33 and would not fit in 32.
  EXPECT_EQ(glyph_bitmap_key(0x10FFFF, 0.0f, 0.0f), 0x10FFFFull << 12);

  choose(kDejaVuSans, 0);
  const GlyphBitmap half = render_glyph('A', 0.5f, 0.51f);
  const GlyphBitmap same = render_glyph('A', 0.5f, 0.5f);
  // The number of cached bitmaps shows which requests shared a key: 0.51 and 0.5 are both step 32,
  // 1.0 and 63/64 both step 63, and negative shifts step 0.
  EXPECT_EQ(font_state().bitmaps.size(), 1u);
  EXPECT_EQ(half.pixels, same.pixels);
  EXPECT_FALSE(half.pixels.empty());
  const GlyphBitmap last = render_glyph('A', 1.0f, 0.0f);
  const GlyphBitmap also_last = render_glyph('A', 63.0f / 64.0f, 0.0f);
  EXPECT_EQ(font_state().bitmaps.size(), 2u);
  EXPECT_EQ(last.pixels, also_last.pixels);
  const GlyphBitmap negative = render_glyph('A', -0.5f, -3.0f);
  const GlyphBitmap zero = render_glyph('A', 0.0f, 0.0f);
  EXPECT_EQ(font_state().bitmaps.size(), 3u);
  EXPECT_EQ(negative.pixels, zero.pixels);
}

TEST_F(GlyphLayoutTest, AShiftedBitmapSitsBesideTheLayoutBox) {
  choose(kDejaVuSans, 0);
  const GlyphLayout& layout = font_state().glyph_layout('H');
  const GlyphBitmap still = render_glyph('H', 0.0f, 0.0f);
  EXPECT_EQ(still.width, layout.width);
  EXPECT_EQ(still.height, layout.height);
  EXPECT_EQ(still.x_offset, 0);
  EXPECT_EQ(still.y_offset, 0);
  ASSERT_EQ(still.pixels.size(), static_cast<std::size_t>(still.width * still.height));
  // The whole glyph moves by the shift: the ink stays about the same, and the
  // box starts in the same pixel or one further.
  const GlyphBitmap moved = render_glyph('H', 0.75f, 0.75f);
  EXPECT_GE(moved.x_offset, 0);
  EXPECT_LE(moved.x_offset, 1);
  EXPECT_GE(moved.y_offset, 0);
  EXPECT_LE(moved.y_offset, 1);
  long ink_still = 0, ink_moved = 0;
  for (std::uint8_t p : still.pixels) ink_still += p;
  for (std::uint8_t p : moved.pixels) ink_moved += p;
  EXPECT_GT(ink_still, 0);
  // The sum of the coverage stands for the ink. Moving by part of a pixel spreads it over other
  // pixels, so 5% is allowed for rounding.
  EXPECT_NEAR(static_cast<double>(ink_moved), static_cast<double>(ink_still), ink_still * 0.05);
}

TEST_F(GlyphLayoutTest, WithoutFontsEveryGlyphIsBlank) {
  // choose() would fail here, since it insists on a font being found.
  use_fonts("", 1, {});
  ::testing::internal::CaptureStdout();
  const GlyphMetrics m = glyph_metrics('A');
  const GlyphBitmap b = render_glyph('A', 0.0f, 0.0f);
  std::cout.flush();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(m.found);
  EXPECT_TRUE(b.pixels.empty());
  EXPECT_NE(out.find("[font] no TrueType font found"), std::string::npos) << out;
  // The code point is printed in hexadecimal without padding, so 'A' is U+41.
  EXPECT_NE(out.find("[font] no font has U+41; it is left blank\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace velmora
