// The font library functions answered with host fonts: handles and error
// words, the font and character records, glyphs merged into the game's
// buffer in each pixel format, the game's glyph cache emptied on a font
// change, and the trace lines.

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "app/builtin_profile.h"
#include "base/switches.h"
#include "core/game_profile.h"
#include "font_test_support.h"
#include "kernel/services_fixture.h"
#include "system/font_library.h"
#include "system/fonts.h"
#include "system/register_system.h"

namespace velmora {
namespace {

using namespace fonts;
using tandril::u32;
using testing_support::kDejaVuSans;
namespace reg = tandril::reg;

// Calls the sceLibFont functions by name through the runtime, as a game would, then compares
// return values, guest memory and printed text with what the in-process font functions give. A
// test lays out records and buffers at the fixed guest addresses below, makes the call, and reads
// the same addresses back. Buffers are usually filled with a known pattern first, so that both a
// missing write and a write too far show up. The chosen host font, the cached switches and the
// active game profile are state outside the fixture object, so tests that change them must do so
// before the call they want affected.
constexpr u32 kError = 0x08A00000;   // an error word
constexpr u32 kRecord = 0x08A00100;  // font or character information
constexpr u32 kImage = 0x08A00400;   // a glyph-image record
constexpr u32 kBuffer = 0x08A01000;  // the game's bitmap
constexpr u32 kCache = 0x08A08000;   // a game glyph cache
constexpr u32 kCallSite = 0x08812340;

// Holds what the tests share: a font chosen and the functions registered before each test, the
// game profile cleared after it, and short helpers over guest memory. Both font and word work on
// the memory and registers of the base fixture, so values written by one call are still there for
// the next call in the same test.
class FontLibraryTest : public tandril::test::ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    testing_support::use_fonts(kDejaVuSans, 1, {});
    ::testing::internal::CaptureStdout();
    register_font(*registrar);
    // The capture redirects the standard output descriptor, so text still held in std::cout's own
    // buffer has to be pushed out before the capture ends. Otherwise it would be missing from the
    // captured text and appear later in the test's output. The other captures of standard output
    // in these tests flush for the same reason.
    std::cout.flush();
    ::testing::internal::GetCapturedStdout();
  }
  void TearDown() override {
    // Some tests install a pointer to a GameProfile that is a local of the test body. That object
    // is gone by the time this runs, so the pointer is dropped before the base fixture is torn
    // down.
    set_game_profile_for_testing(nullptr);
    ServicesTest::TearDown();
  }

  u32 font(const std::string& name, std::initializer_list<u32> args = {}) { return call("sceLibFont", name, args); }
  u32 word(u32 address) { return memory().read32(address); }

  // A glyph-image record asking for the code point's glyph at the 26.6
  // position in a width x height buffer of the format.
  void set_image(u32 format, std::int32_t x64, std::int32_t y64, u32 width, u32 height, u32 bytes_per_line) {
    // The record's layout: 32-bit format at +0, x at +4 and y at +8, then 16-bit width at +12,
    // height at +14 and bytes per line at +16, and the 32-bit buffer address at +20. The two bytes
    // at +18 are not set. Positions count 64ths of a pixel, so pixel 8 is passed as 512; a
    // negative one is stored as its two's complement bits.
    memory().store32(kImage, format);
    memory().store32(kImage + 4, static_cast<u32>(x64));
    memory().store32(kImage + 8, static_cast<u32>(y64));
    memory().store16(kImage + 12, static_cast<std::uint16_t>(width));
    memory().store16(kImage + 14, static_cast<std::uint16_t>(height));
    memory().store16(kImage + 16, static_cast<std::uint16_t>(bytes_per_line));
    memory().store32(kImage + 20, kBuffer);
  }
  // Reads from kBuffer whatever address the image record holds, so a test that stores another
  // address at +20 has to read its pixels itself.
  std::vector<std::uint8_t> buffer_bytes(u32 length) {
    std::vector<std::uint8_t> bytes(length);
    memory().copy_out(kBuffer, bytes);
    return bytes;
  }
  void fill(u32 address, u32 length, std::uint8_t value) {
    for (u32 i = 0; i < length; ++i) memory().store8(address + i, value);
  }
};

// What a call printed on standard error.
template <typename F>
std::string stderr_of(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

TEST_F(FontLibraryTest, TheLibraryAndTheFontAnswerTheirHandlesAndClearTheErrorWords) {
  struct Case {
    const char* name;
    std::vector<u32> args;
    u32 result;
  };
  const std::vector<Case> cases = {
      {"sceFontNewLib", {0, kError}, kFontLibraryHandle},
      {"sceFontGetNumFontList", {kFontLibraryHandle, kError}, 1},
      {"sceFontFindOptimumFont", {kFontLibraryHandle, 0, kError}, 0},
      {"sceFontOpen", {kFontLibraryHandle, 0, 0, kError}, kFontHandle},
  };
  for (const Case& c : cases) {
    // All bits set beforehand, so that the 0 read after the call proves the function wrote the
    // word. The address of the word is a different argument in different functions: the second for
    // sceFontNewLib, the third for sceFontFindOptimumFont, the fourth for sceFontOpen.
    memory().store32(kError, 0xFFFFFFFF);
    unsigned r = reg::a0;
    // The arguments are in a vector, which the initializer_list parameter of font cannot take, so
    // they are put in consecutive registers from a0 up and the function is called directly. No
    // case has more than four, so a0 to a3 are enough.
    for (const u32 value : c.args) ctx().gpr[r++] = value;
    runtime->call_hle("sceLibFont", nid_of("sceLibFont", c.name), ctx());
    EXPECT_EQ(ctx().gpr[reg::v0], c.result) << c.name;
    EXPECT_EQ(word(kError), 0u) << c.name;
  }
  // No error word: nothing is written at address 0.
  EXPECT_EQ(font("sceFontNewLib", {0, 0}), kFontLibraryHandle);
  EXPECT_EQ(font("sceFontClose", {kFontHandle}), 0u);
  EXPECT_EQ(font("sceFontDoneLib", {kFontLibraryHandle}), 0u);
}

TEST_F(FontLibraryTest, WithoutAHostFontNothingIsDrawnAndTheCallsKeepTheirResults) {
  // SetUp has already chosen DejaVu Sans, so that state is dropped before the test sets up the
  // case with no game font. The assertion below makes sure of it, since the rest would mean
  // nothing with a font loaded.
  reset_font_state();
  testing_support::use_fonts("", 1, {});
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(has_game_font());
  std::cout.flush();
  ::testing::internal::GetCapturedStdout();

  memory().store32(kError, 0xFFFFFFFF);
  // Opening fails through the result alone: the handle is 0, yet the error word is still cleared.
  EXPECT_EQ(font("sceFontOpen", {kFontLibraryHandle, 0, 0, kError}), 0u);
  EXPECT_EQ(word(kError), 0u);
  fill(kRecord, 96, 0xAA);
  EXPECT_EQ(font("sceFontGetFontInfo", {kFontHandle, kRecord}), 0u);
  // The two record functions differ without a font. Font information leaves the record as it was,
  // while character information is still written, with zero metrics and the cell's ascender at
  // +24: 15 x 64 = 960.
  EXPECT_EQ(word(kRecord), 0xAAAAAAAAu) << "font information not written";
  EXPECT_EQ(font("sceFontGetCharInfo", {kFontHandle, 'A', kRecord}), 0u);
  EXPECT_EQ(word(kRecord), 0u);
  EXPECT_EQ(word(kRecord + 24), 960u);
  EXPECT_EQ(word(kRecord + 48), 0u);
  set_image(2, 0, 0, 32, 32, 32);
  fill(kBuffer, 32 * 32, 0);
  EXPECT_EQ(font("sceFontGetCharGlyphImage", {kFontHandle, 'A', kImage}), 0u);
  EXPECT_EQ(buffer_bytes(32 * 32), std::vector<std::uint8_t>(32 * 32, 0));
}

TEST_F(FontLibraryTest, TheFontInformationHoldsTheCellMetricsAndNothingElse) {
  fill(kRecord, 128, 0xAA);
  EXPECT_EQ(font("sceFontGetFontInfo", {kFontHandle, kRecord}), 0u);
  const float values[10] = {20, 20, 15, -5, 0, 15, 10, 15, 20, 20};
  // The ten values are stored twice: as 26.6 integers in bytes 0 to 39 and as floats in bytes 40
  // to 79. The fourth, -5, is -320 at +12 and the bits of -5.0f at +52. The integers are compared
  // as signed for the sake of that negative value.
  for (u32 i = 0; i < 10; ++i) {
    EXPECT_EQ(static_cast<std::int32_t>(word(kRecord + 4 * i)), static_cast<std::int32_t>(values[i] * 64)) << i;
    EXPECT_EQ(std::bit_cast<float>(word(kRecord + 40 + 4 * i)), values[i]) << i;
  }
  EXPECT_EQ(memory().read16(kRecord + 80), 20u);
  EXPECT_EQ(memory().read16(kRecord + 82), 20u);
  EXPECT_EQ(word(kRecord + 84), 0x10000u);
  EXPECT_EQ(word(kRecord + 88), 0u);
  // The record ends at 92 bytes, so the fill pattern must survive from there on.
  for (u32 at = 92; at < 128; ++at) EXPECT_EQ(memory().read8(kRecord + at), 0xAA) << at;
  // No address: nothing written, still 0.
  EXPECT_EQ(font("sceFontGetFontInfo", {kFontHandle, 0}), 0u);
}

// The advance word is the advance x 64 with its fraction. Box Eight (1000
// units per em) is drawn at a 17.5 px em, and its space (no outline, so
// nothing widens it) advances 300 units: 5.25 px, stored as 336.
TEST_F(FontLibraryTest, AFractionalAdvanceKeepsItsFraction) {
  reset_font_state();
  testing_support::use_fonts(testing_support::test_font("box-eight.ttf"), 1, {});
  ::testing::internal::CaptureStdout();
  const bool loaded = has_game_font();
  std::cout.flush();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(loaded);
  fill(kRecord, 64, 0xAA);
  EXPECT_EQ(font("sceFontGetCharInfo", {kFontHandle, ' ', kRecord}), 0u);
  EXPECT_EQ(word(kRecord + 48), 336u);
  reset_font_state();
}

TEST_F(FontLibraryTest, CharacterInformationComesFromTheGlyphMetrics) {
  fill(kRecord, 64, 0xAA);
  EXPECT_EQ(font("sceFontGetCharInfo", {kFontHandle, 'A', kRecord}), 0u);
  const GlyphMetrics a = glyph_metrics('A');
  ASSERT_TRUE(a.found);
  ASSERT_GT(a.width, 0);
  // Fourteen words from +0 to +52: the bitmap size and position in whole pixels, then the same
  // kind of values times 64. The constants come from the 20 x 20 cell and not from the glyph: 960
  // is 15 x 64, -320 is -5 x 64 and 1280 is 20 x 64. The cast of the advance cuts off anything
  // finer than 1/64 pixel.
  const std::vector<std::int32_t> expected = {
      a.width,       a.height,     a.left, a.top, a.width * 64,
      a.height * 64, 960,          -320,   a.left * 64, a.top * 64,
      0,             a.top * 64,   static_cast<std::int32_t>(a.advance * 64.0f), 1280};
  for (u32 i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(static_cast<std::int32_t>(word(kRecord + 4 * i)), expected[i]) << "+" << 4 * i;
  }
  EXPECT_EQ(word(kRecord + 56), 0u);
  EXPECT_EQ(word(kRecord + 60), 0xAAAAAAAAu) << "nothing after the record";

  // A code point in no face: zero metrics around the cell's constants, and
  // the trace says so (the switch set, also empty).
  ::setenv("FARROW_TRACE_FONT", "", 1);
  // Switch values are cached, so a change to the environment counts only after this reset; it has
  // to come after setenv and before the call that should trace.
  reset_cached_switches();
  fill(kRecord, 64, 0xAA);
  // The trace line ends with the return address register, so it is given a known value for the
  // exact comparison below.
  ctx().gpr[reg::ra] = 0x08804ABC;
  const std::string err = stderr_of([&] { font("sceFontGetCharInfo", {kFontHandle, 0xE000, kRecord}); });
  const std::vector<u32> missing = {0, 0, 0, 0, 0, 0, 960, static_cast<u32>(-320), 0, 0, 0, 0, 0, 1280};
  for (u32 i = 0; i < missing.size(); ++i) EXPECT_EQ(word(kRecord + 4 * i), missing[i]) << "+" << 4 * i;
  EXPECT_EQ(err, "[font] GetCharInfo code=E000 w=0 h=0 left=0 top=0 adv=0.00 missing ra=08804ABC\n");
}

// The merge rule per format, checked pixel by pixel against the glyph's own
// coverage: each pixel takes the larger of what was there and the glyph.
TEST_F(FontLibraryTest, GlyphsMergeIntoEveryPixelFormatByMaximum) {
  const GlyphBitmap glyph = render_glyph('W', 0.0f, 0.0f);
  ASSERT_GT(glyph.width, 4);
  // Placed at (8, 8): glyph pixel (r, c) lands at X = 8 + x_offset + c.
  const std::int32_t x0 = 8 + glyph.x_offset;
  const std::int32_t y0 = 8 + glyph.y_offset;
  // Turns a buffer pixel back into a glyph pixel and gives 0 outside the bitmap. With x_offset 1,
  // for example, x0 is 9, so buffer column 12 is glyph column 3. The glyph was rendered with no
  // shift, which matches the call only because it is placed on a whole pixel.
  const auto coverage = [&](std::int32_t x, std::int32_t y) -> std::uint8_t {
    const std::int32_t c = x - x0;
    const std::int32_t r = y - y0;
    if (c < 0 || r < 0 || c >= glyph.width || r >= glyph.height) return 0;
    return glyph.pixels[static_cast<std::size_t>(r) * glyph.width + c];
  };
  constexpr u32 kSize = 48;
  struct Case {
    u32 format;
    u32 bytes_per_pixel_times_2;
  };
  // Sizes are doubled so that half a byte per pixel stays a whole number. A line of 48 pixels
  // takes 48 x 1 / 2 = 24 bytes in formats 0 and 1, 48 in format 2, 144 in format 3 and 192 in
  // formats 4 and 7.
  for (const Case& c : std::vector<Case>{{0, 1}, {1, 1}, {2, 2}, {3, 6}, {4, 8}, {7, 8}}) {
    const u32 bytes_per_line = kSize * c.bytes_per_pixel_times_2 / 2;
    // A background with both nibbles and every byte at a middle level.
    fill(kBuffer, bytes_per_line * kSize, 0x77);
    set_image(c.format, 8 * 64, 8 * 64, kSize, kSize, bytes_per_line);
    font("sceFontGetCharGlyphImage", {kFontHandle, 'W', kImage});
    const std::vector<std::uint8_t> once = buffer_bytes(bytes_per_line * kSize);
    for (u32 y = 0; y < kSize; ++y) {
      for (u32 x = 0; x < kSize; ++x) {
        const std::uint8_t v = coverage(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
        const std::uint8_t* row = once.data() + y * bytes_per_line;
        switch (c.format) {
          case 0:
          case 1: {
            // Format 0 keeps even columns in the low nibble and format 1 keeps them in the high
            // one. For x = 3 the first comparison is false, which gives the high nibble in format
            // 0 and the low nibble in format 1.
            const bool low = ((x & 1) == 0) == (c.format == 0);
            const std::uint8_t nibble = low ? row[x / 2] & 0xF : row[x / 2] >> 4;
            // Coverage is cut to its top four bits before the comparison. Over the background's 7,
            // coverage 0x9C gives 9, while 0x6F gives 6 and leaves the 7.
            ASSERT_EQ(nibble, std::max(7, v >> 4)) << c.format << " at " << x << "," << y;
            break;
          }
          case 2: ASSERT_EQ(row[x], std::max<std::uint8_t>(0x77, v)) << x << "," << y; break;
          case 3:
            for (u32 i = 0; i < 3; ++i) ASSERT_EQ(row[3 * x + i], std::max<std::uint8_t>(0x77, v)) << x << "," << y;
            break;
          default: {
            // The pixel is put together lowest byte first. The top byte is widened to unsigned
            // before the shift, because shifting it as an int could reach the sign bit.
            const u32 pixel = row[4 * x] | row[4 * x + 1] << 8 | row[4 * x + 2] << 16 | u32{row[4 * x + 3]} << 24;
            // In the four-byte formats the maximum applies to the top byte alone, and the other
            // three become 0xFF wherever the glyph has any coverage. Coverage 0x20 over 0x77777777
            // gives 0x77FFFFFF: the top byte keeps its larger value but the rest still changes.
            // Coverage 0 leaves the whole pixel alone.
            ASSERT_EQ(pixel, v == 0 ? 0x77777777u : (u32{std::max<std::uint8_t>(0x77, v)} << 24) | 0xFFFFFF)
                << c.format << " at " << x << "," << y;
          }
        }
      }
    }
    // The same glyph again at the same place changes nothing.
    font("sceFontGetCharGlyphImage", {kFontHandle, 'W', kImage});
    // Taking the maximum with the same coverage twice gives the same result as once, so text drawn
    // again in place does not get heavier.
    EXPECT_EQ(buffer_bytes(bytes_per_line * kSize), once) << c.format;
  }
}

TEST_F(FontLibraryTest, TheNibbleFormatsPlaceColumnFourInByteTwo) {
  // One inked pixel of the glyph is placed on X = 4 of row 1.
  const GlyphBitmap glyph = render_glyph('W', 0.0f, 0.0f);
  std::int32_t column = -1, row = -1;
  for (std::int32_t r = 0; r < glyph.height && column < 0; ++r) {
    for (std::int32_t c = 0; c < glyph.width; ++c) {
      // Coverage below 0x10 would become 0 in a nibble and could not be told from an empty pixel,
      // so the search passes over it.
      if (glyph.pixels[static_cast<std::size_t>(r) * glyph.width + c] >= 0x10) {
        column = c;
        row = r;
        break;
      }
    }
  }
  ASSERT_GE(column, 0);
  // Every other pixel of the glyph is clipped away.
  const std::int32_t px = 4 - glyph.x_offset - column;
  // A glyph pixel lands at position + offset + its index, so the position is found by subtraction.
  // The line above does this for X = 4 and this one for row 1.
  const std::int32_t py = 1 - glyph.y_offset - row;
  for (const u32 format : {0u, 1u}) {
    fill(kBuffer, 64, 0);
    set_image(format, px * 64, py * 64, 16, 4, 8);
    call("sceLibFont", "sceFontGetCharGlyphImage_Clip", {kFontHandle, 'W', kImage, 4, 1, 1, 1});
    const std::vector<std::uint8_t> bytes = buffer_bytes(64);
    const std::uint8_t v = glyph.pixels[static_cast<std::size_t>(row) * glyph.width + column] >> 4;
    for (u32 i = 0; i < 64; ++i) {
      // Row 1 starts at byte 8, and with two pixels to a byte column 4 falls in byte 2 of the row,
      // so byte 10 alone may change. Column 4 is even, which puts the value in the low nibble for
      // format 0 and in the high nibble for format 1.
      const std::uint8_t expected = i != 8 + 2 ? 0 : format == 0 ? v : static_cast<std::uint8_t>(v << 4);
      EXPECT_EQ(bytes[i], expected) << "format " << format << " byte " << i;
    }
  }
}

TEST_F(FontLibraryTest, ClipRectanglesAndPositionsAtTheEdges) {
  constexpr u32 kSize = 40;
  // Clears the buffer, draws 'M' and returns the pixels; an empty clip list picks the function
  // without a clip rectangle. Starting from zeros each time keeps ink from an earlier case out of
  // the merge.
  const auto draw = [&](std::int32_t x64, std::int32_t y64, std::vector<u32> clip) {
    fill(kBuffer, kSize * kSize, 0);
    set_image(2, x64, y64, kSize, kSize, kSize);
    if (clip.empty()) {
      font("sceFontGetCharGlyphImage", {kFontHandle, 'M', kImage});
    } else {
      call("sceLibFont", "sceFontGetCharGlyphImage_Clip", {kFontHandle, 'M', kImage, clip[0], clip[1], clip[2], clip[3]});
    }
    return buffer_bytes(kSize * kSize);
  };
  const std::vector<std::uint8_t> unclipped = draw(10 * 64, 10 * 64, {});
  ASSERT_NE(unclipped, std::vector<std::uint8_t>(kSize * kSize, 0));

  struct Case {
    const char* name;
    std::vector<u32> clip;
    bool same;
  };
  const u32 big = 0x7FFFFFFF;
  // The extreme values check the clip edges as signed 32-bit numbers. From -5 the largest size
  // ends at 0x7FFFFFFA, far beyond the 40 columns, so nothing is cut. From 0x7FFFFFF0 the start is
  // already past the buffer, and the sum does not fit in 32 signed bits. From 0x80000000 the end
  // is -1, still left of column 0, so nothing is drawn.
  const std::vector<Case> cases = {
      {"width 0", {0, 0, 0, big}, false},
      {"height 0", {0, 0, big, 0}, false},
      {"whole buffer", {0, 0, kSize, kSize}, true},
      {"negative origin, largest size", {static_cast<u32>(-5), static_cast<u32>(-5), big, big}, true},
      {"ends past the 32-bit limit", {0x7FFFFFF0u, 0x7FFFFFF0u, big, big}, false},
      {"the lowest origin", {0x80000000u, 0x80000000u, big, big}, false},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> bytes = draw(10 * 64, 10 * 64, c.clip);
    if (c.same) {
      EXPECT_EQ(bytes, unclipped) << c.name;
    } else {
      EXPECT_EQ(bytes, std::vector<std::uint8_t>(kSize * kSize, 0)) << c.name;
    }
  }
  // A clip rectangle keeps exactly its pixels.
  const std::vector<std::uint8_t> part = draw(10 * 64, 10 * 64, {12, 14, 5, 3});
  for (u32 y = 0; y < kSize; ++y) {
    for (u32 x = 0; x < kSize; ++x) {
      // The end edges are exclusive: 12 + 5 keeps columns 12 to 16, and 14 + 3 keeps rows 14 to
      // 16.
      const bool inside = x >= 12 && x < 17 && y >= 14 && y < 17;
      EXPECT_EQ(part[y * kSize + x], inside ? unclipped[y * kSize + x] : 0) << x << "," << y;
    }
  }

  // x = -1 (26.6): drawn one pixel left with a shift of 63/64; the columns
  // left of the buffer are skipped.
  const std::vector<std::uint8_t> left = draw(-1, 10 * 64, {});
  // The position is split by rounding down: -1 = -1 x 64 + 63, so the pixel is -1 and the shift
  // 63/64. Rounding towards zero would give pixel 0 and a negative shift instead.
  const GlyphBitmap shifted = render_glyph('M', 63.0f / 64.0f, 0.0f);
  for (u32 y = 0; y < kSize; ++y) {
    for (u32 x = 0; x < kSize; ++x) {
      const std::int32_t c = static_cast<std::int32_t>(x) - (-1 + shifted.x_offset);
      const std::int32_t r = static_cast<std::int32_t>(y) - (10 + shifted.y_offset);
      const std::uint8_t v = c >= 0 && r >= 0 && c < shifted.width && r < shifted.height
                                 ? shifted.pixels[static_cast<std::size_t>(r) * shifted.width + c]
                                 : 0;
      ASSERT_EQ(left[y * kSize + x], v) << x << "," << y;
    }
  }

  // A buffer address of 0 draws nothing and is no error.
  set_image(2, 0, 0, kSize, kSize, kSize);
  memory().store32(kImage + 20, 0);
  EXPECT_EQ(font("sceFontGetCharGlyphImage", {kFontHandle, 'M', kImage}), 0u);
}

// A buffer that runs past the end of guest memory: the pixels inside are
// drawn, the first one outside ends the run with the guest-memory error.
TEST_F(FontLibraryTest, ABufferLeavingGuestMemoryEndsWithTheGuestMemoryError) {
  const u32 ram_end = 0x08000000 + memory().ram_size();
  const GlyphBitmap glyph = render_glyph('H', 0.0f, 0.0f);
  // The negated offsets cancel the glyph's own, so its first bitmap pixel lands exactly on the
  // buffer's first byte.
  set_image(2, -glyph.x_offset * 64, -glyph.y_offset * 64, 64, 32, 64);
  // The glyph's first row starts 2 bytes before the end.
  memory().store32(kImage + 20, ram_end - 2);
  // Drawing keeps the larger value, so a leftover byte here could hide the glyph's coverage in the
  // check at the end.
  memory().store8(ram_end - 2, 0);
  memory().store8(ram_end - 1, 0);
  try {
    font("sceFontGetCharGlyphImage", {kFontHandle, 'H', kImage});
    ADD_FAILURE() << "no error";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("Guest memory access outside PSP RAM/EDRAM"), std::string::npos)
        << error.what();
  }
  // The error does not undo what was drawn before it: this byte was written before the run reached
  // the end of memory.
  EXPECT_EQ(memory().read8(ram_end - 2), glyph.pixels[0]) << "the pixel inside is drawn";
}

TEST_F(FontLibraryTest, TheBuiltInProfileOnlySaysTheNewFontAppliesFromNowOn) {
  set_image(2, 64, 64, 32, 32, 32);
  font("sceFontGetCharGlyphImage", {kFontHandle, 'A', kImage});
  const std::vector<std::uint8_t> before = buffer_bytes(32 * 32);
  ::testing::internal::CaptureStdout();
  reload_fonts();
  std::cout.flush();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[font] the new font applies to text the game draws from now on\n"), std::string::npos) << out;
  // With no glyph cache described by the profile, text already drawn stays as it is in guest
  // memory.
  EXPECT_EQ(buffer_bytes(32 * 32), before);
  EXPECT_EQ(detected_font_cache(), 0u);
}

TEST_F(FontLibraryTest, AProfileWithAGlyphCacheHasTheGameRedrawItsText) {
  // The profile holds a pointer to this description, and being static it outlives every use of
  // that pointer. It places the cell width and height in the bytes at +4 and +5, the 16-bit glyph
  // count at +6 and eight 16-bit slots from +16 to +31.
  static const FontCacheDescription description{.call_site = kCallSite,
                                                .cache_register = reg::s1,
                                                .width_offset = 4,
                                                .height_offset = 5,
                                                .count_offset = 6,
                                                .slots_offset = 16,
                                                .slot_count = 8,
                                                .count_factor = 2,
                                                .cell_gap = 12};
  GameProfile profile = builtin_game_profile();
  profile.font_cache = &description;
  set_game_profile_for_testing(&profile);
  ::setenv("FARROW_TRACE_FONT", "1", 1);
  reset_cached_switches();

  const auto reload = [] {
    ::testing::internal::CaptureStdout();
    reload_fonts();
    std::cout.flush();
    return ::testing::internal::GetCapturedStdout();
  };
  EXPECT_NE(reload().find("[font] the game has not drawn any text yet; nothing to redraw\n"), std::string::npos);

  // The cache: cells of 20 x 20 pixels, (256 / 32) * 2 * 12 = 192 glyphs.
  fill(kCache, 64, 0x11);
  // The cell in the sum above is the 20 pixel width plus the gap of 12, which gives 32, and the
  // factor 2 is count_factor. The count stored at +6 must equal the result, 192, for the cache to
  // be accepted.
  memory().store8(kCache + 4, 20);
  memory().store8(kCache + 5, 20);
  memory().store16(kCache + 6, 192);
  set_image(2, 64, 64, 32, 32, 32);
  ctx().gpr[reg::s1] = kCache;

  // A glyph call from elsewhere, or with a count that does not fit, finds
  // nothing.
  ctx().gpr[reg::ra] = kCallSite + 8;
  // The count is right here and the return address is 8 bytes off; the next call has the right
  // address and a count of 191. Each condition is thus shown to be enough on its own to reject the
  // cache.
  EXPECT_EQ(stderr_of([&] { font("sceFontGetCharGlyphImage", {kFontHandle, 'A', kImage}); }).find("glyph cache"),
            std::string::npos);
  memory().store16(kCache + 6, 191);
  ctx().gpr[reg::ra] = kCallSite;
  font("sceFontGetCharGlyphImage", {kFontHandle, 'A', kImage});
  EXPECT_EQ(detected_font_cache(), 0u);

  // Putting the count back is the one change since the rejected call, as s1 and the return address
  // still hold their values.
  memory().store16(kCache + 6, 192);
  const std::string err = stderr_of([&] { font("sceFontGetCharGlyphImage", {kFontHandle, 'A', kImage}); });
  EXPECT_NE(err.find("[font] game glyph cache at 08A08000\n"), std::string::npos) << err;
  EXPECT_EQ(detected_font_cache(), kCache);

  const std::string out = reload();
  EXPECT_NE(out.find("[font] the game redraws its text with the new font\n"), std::string::npos) << out;
  // Reloading marks each slot with 0xFFFF, which makes the game draw its glyphs again. Eight slots
  // of two bytes end at +31, so the byte at +32 must keep its fill value.
  for (u32 i = 0; i < 8; ++i) EXPECT_EQ(memory().read16(kCache + 16 + 2 * i), 0xFFFFu) << i;
  EXPECT_EQ(memory().read8(kCache + 32), 0x11) << "nothing past the slots";
}

TEST_F(FontLibraryTest, ACellGapThatWrapsTheCellToZeroIsNoCache) {
  static const FontCacheDescription description{.call_site = kCallSite,
                                                .cache_register = reg::s1,
                                                .width_offset = 4,
                                                .height_offset = 5,
                                                .count_offset = 6,
                                                .slots_offset = 16,
                                                .slot_count = 8,
                                                .count_factor = 2,
                                                .cell_gap = 0xFFFFFFECu};
  GameProfile profile = builtin_game_profile();
  profile.font_cache = &description;
  set_game_profile_for_testing(&profile);
  // The width 20 plus the gap 0xFFFFFFEC is 0x100000000, which is 0 in 32 bits, and a cell of 0
  // cannot be used as a divisor. The count at +6 stays 0, so a computed count of 0 would match it;
  // the cache has to be refused because of the cell itself.
  fill(kCache, 64, 0);
  memory().store8(kCache + 4, 20);
  memory().store8(kCache + 5, 20);
  set_image(2, 64, 64, 32, 32, 32);
  ctx().gpr[reg::s1] = kCache;
  ctx().gpr[reg::ra] = kCallSite;
  EXPECT_EQ(font("sceFontGetCharGlyphImage", {kFontHandle, 'A', kImage}), 0u);
  EXPECT_EQ(detected_font_cache(), 0u);
}

TEST_F(FontLibraryTest, TraceLinesFollowTheirFormatsOnlyWithTheSwitch) {
  // Library parameters and a font style for the traced fields.
  constexpr u32 kParams = 0x08A02000;
  constexpr u32 kStyle = 0x08A03000;
  // Five different values, so that a field read from the wrong offset shows in the trace. The
  // second, 0x101, is printed in decimal as 257 and the others in hexadecimal.
  for (u32 i = 0; i < 5; ++i) memory().store32(kParams + 4 * i, 0x100 + i);
  memory().zero(kStyle, 164);
  memory().store32(kStyle, std::bit_cast<u32>(16.0f));
  memory().store32(kStyle + 4, std::bit_cast<u32>(16.5f));
  memory().store32(kStyle + 8, std::bit_cast<u32>(128.0f));
  memory().store32(kStyle + 12, std::bit_cast<u32>(128.0f));
  memory().store32(kStyle + 16, std::bit_cast<u32>(0.0f));
  // Six 16-bit values from 1 to 6 fill +20 to +31, in the order the trace prints them from family
  // to country. The name follows at +32, the file name at +96 and the attribute word at +160, the
  // last of the 164 bytes.
  for (u32 i = 0; i < 6; ++i) memory().store16(kStyle + 20 + 2 * i, static_cast<std::uint16_t>(i + 1));
  put_string(kStyle + 32, "FTT-NewRodin Pro DB");
  put_string(kStyle + 96, "jpn0.pgf");
  memory().store32(kStyle + 160, 0xABCD);
  set_image(2, -70, 130, 32, 24, 32);

  // The same calls run twice, first without the switch and then with it, so the empty output of
  // the first run is due to the switch and not to the arguments.
  const auto run_all = [&] {
    ctx().gpr[reg::ra] = 0x08812345;
    font("sceFontNewLib", {kParams, kError});
    font("sceFontDoneLib", {kFontLibraryHandle});
    font("sceFontGetNumFontList", {kFontLibraryHandle, kError});
    font("sceFontFindOptimumFont", {kFontLibraryHandle, kStyle, kError});
    font("sceFontOpen", {kFontLibraryHandle, 0, 2, kError});
    font("sceFontClose", {kFontHandle});
    font("sceFontGetFontInfo", {kFontHandle, kRecord});
    font("sceFontGetCharInfo", {kFontHandle, 'A', kRecord});
    font("sceFontGetCharGlyphImage", {kFontHandle, 'B', kImage});
    call("sceLibFont", "sceFontGetCharGlyphImage_Clip", {kFontHandle, 'A', kImage, 1, 2, 30, 20});
  };
  EXPECT_EQ(stderr_of(run_all), "") << "nothing without the switch";

  ::setenv("FARROW_TRACE_FONT", "1", 1);
  reset_cached_switches();
  const std::string err = stderr_of(run_all);
  // One pattern per call, in call order. The clipped draw must print its own line and not the
  // plain draw's line as well. The character's size and advance are left open because they depend
  // on the font.
  const std::vector<std::string> patterns = {
      R"(\[font\] NewLib params=08A02000 userData=00000100 numFonts=257 cache=00000102 alloc=00000103 free=00000104 ra=08812345)",
      R"(\[font\] DoneLib lib=00F0F000)",
      R"(\[font\] GetNumFontList lib=00F0F000)",
      R"(\[font\] FindOptimumFont style=08A03000 h=16 v=16\.5 hres=128 vres=128 weight=0 family=1 style=2 sub=3 lang=4 region=5 country=6 name='FTT-NewRodin Pro DB' file='jpn0\.pgf' attr=0000ABCD ra=08812345)",
      R"(\[font\] Open lib=00F0F000 index=0 mode=2 ra=08812345)",
      R"(\[font\] Close font=00F0F100)",
      R"(\[font\] GetFontInfo font=00F0F100 info=08A00100 max=20x20 ascender=15 ra=08812345)",
      R"(\[font\] GetCharInfo code=0041 w=\d+ h=\d+ left=-?\d+ top=\d+ adv=\d+\.\d\d ra=08812345)",
      R"(\[font\] GetCharGlyphImage code=0042 fmt=2 x64=-70 y64=130 buf=32x24 bpl=32 at=08A01000 ra=08812345)",
      R"(\[font\] GetCharGlyphImage_Clip code=0041 clip=1,2 30x20 ra=08812345)",
  };
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Collects the text before each line break; anything after the last break is not counted as a
  // line.
  for (std::size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(err.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), patterns.size()) << err;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    // regex_match has to cover the whole line, so extra text at either end fails too.
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << lines[i];
  }
}

}  // namespace
}  // namespace velmora
