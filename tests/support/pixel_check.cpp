/*
 * Compares named pixels with expected colours and gathers a line of text for each mismatch. Every
 * check_pixels overload ends in check_with, which sees a picture only through a function giving
 * 0xRRGGBB, so the byte order of the source is settled before the comparison. refuses_blank_frames
 * runs the same check on made-up single-colour pictures and wants it to fail.
 */
#include "pixel_check.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace velmora::testing_support {
namespace {

std::string check_with(std::uint32_t width, std::uint32_t height,
                       const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& rgb_at,
                       std::span<const PixelExpectation> expected) {
  std::string failures;
  char line[200];
  for (const PixelExpectation& e : expected) {
    // Tested before rgb_at is called, which therefore gets only coordinates inside the picture.
    if (e.x >= width || e.y >= height) {
      std::snprintf(line, sizeof line, "(%u,%u) %s: outside the %ux%u picture\n", e.x, e.y, e.what, width, height);
      failures += line;
      continue;
    }
    const std::uint32_t got = rgb_at(e.x, e.y);
    bool near = true;
    // Blue, green, then red, each on its own. With a tolerance of 2, an expected 0x204060 accepts
    // 0x224060 but not 0x234060.
    for (int shift = 0; shift <= 16; shift += 8) {
      const int a = static_cast<int>((got >> shift) & 0xFF), b = static_cast<int>((e.rgb >> shift) & 0xFF);
      if (std::abs(a - b) > e.tolerance) near = false;
    }
    if (!near) {
      std::snprintf(line, sizeof line, "(%u,%u) %s: 0x%06X, expected 0x%06X (within %d)\n", e.x, e.y, e.what, got,
                    e.rgb, e.tolerance);
      failures += line;
    }
  }
  return failures;
}

}  // namespace

PixelExpectation text_pixel(const gpu::Grab& picture, float left, float top, float right, float bottom,
                            std::uint32_t rgb, const char* what) {
  // Only the place is searched for; the colour stays the caller's, so a text painted in another
  // colour still fails the later check.
  PixelExpectation brightest{0, 0, rgb, 3, what};
  // Below any sum, so even an all-black box yields its first pixel. Of equally bright pixels the
  // first in row order stays, and a box with no pixel in the picture leaves (0,0).
  int best = -1;
  // A negative float has no defined conversion to an unsigned type, so a box that starts off the
  // picture begins at 0; 10.7 becomes 10.
  const auto first = [](float at) { return static_cast<std::uint32_t>(at < 0.0f ? 0.0f : at); };
  for (std::uint32_t y = first(top); y < bottom && y < picture.height; ++y) {
    for (std::uint32_t x = first(left); x < right && x < picture.width; ++x) {
      const std::uint32_t p = picture.pixel(x, y);
      const int sum = static_cast<int>(((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF));
      if (sum > best) {
        best = sum;
        brightest.x = x;
        brightest.y = y;
      }
    }
  }
  return brightest;
}

std::string check_pixels(const Bitmap& picture, std::span<const PixelExpectation> expected) {
  return check_pixels(picture.pixels, picture.width, picture.height, expected);
}

std::string check_pixels(std::span<const std::uint32_t> rgba, std::uint32_t width, std::uint32_t height,
                         std::span<const PixelExpectation> expected) {
  // The product is taken in std::size_t, as 32 bits could overflow. A matching size keeps the
  // index below within the span.
  if (rgba.size() != std::size_t{width} * height) {
    char line[120];
    std::snprintf(line, sizeof line, "%zu pixels, expected a %ux%u picture\n", rgba.size(), width, height);
    return line;
  }
  return check_with(width, height,
                    [&](std::uint32_t x, std::uint32_t y) {
                      const std::uint32_t p = rgba[std::size_t{y} * width + x];  // red in the low byte
                      // Swaps red and blue and drops alpha: 0xFF332211 becomes 0x112233.
                      return ((p & 0xFF) << 16) | (p & 0xFF00) | ((p >> 16) & 0xFF);
                    },
                    expected);
}

std::string check_pixels(const gpu::Grab& picture, std::span<const PixelExpectation> expected) {
  return check_with(picture.width, picture.height, [&](std::uint32_t x, std::uint32_t y) { return picture.pixel(x, y); },
                    expected);
}

Bitmap blank_bitmap(std::uint32_t width, std::uint32_t height, std::uint32_t rgb) {
  Bitmap picture;
  picture.width = width;
  picture.height = height;
  // The reverse swap, with full alpha: 0x112233 becomes 0xFF332211.
  const std::uint32_t word = 0xFF000000u | ((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF);
  picture.pixels.assign(std::size_t{width} * height, word);
  return picture;
}

::testing::AssertionResult refuses_blank_frames(std::span<const PixelExpectation> expected, std::uint32_t width,
                                                std::uint32_t height, std::uint32_t clear_rgb) {
  for (const std::uint32_t rgb : {clear_rgb, 0u}) {
    // An empty result means that the blank frame passed. An empty table always gives that, so it
    // is reported as a failure as well.
    if (check_pixels(blank_bitmap(width, height, rgb), expected).empty()) {
      char text[120];
      std::snprintf(text, sizeof text, "a %ux%u frame of only 0x%06X passes the check", width, height, rgb);
      return ::testing::AssertionFailure() << text;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace velmora::testing_support
