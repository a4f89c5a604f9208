#pragma once

// Picture tests name pixels and the colours worked out for them by hand from
// what was drawn. The same table is fed a blank frame (only the clear colour,
// or black), which it must refuse: a check that a blank frame passes proves
// nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include "bmp_file.h"
#include "window_grab.h"

namespace velmora::testing_support {

struct PixelExpectation {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t rgb = 0;  // 0xRRGGBB
  int tolerance = 2;      // on each channel
  const char* what = "";  // what is drawn there, for the failure message
};

// Empty when every named pixel holds its colour; else one line per pixel that
// does not (or lies outside the picture).
std::string check_pixels(const Bitmap& picture, std::span<const PixelExpectation> expected);
std::string check_pixels(const gpu::Grab& picture, std::span<const PixelExpectation> expected);
// A picture read back from the renderer: width x height RGBA words (red in
// the low byte), top row first.
std::string check_pixels(std::span<const std::uint32_t> rgba, std::uint32_t width, std::uint32_t height,
                         std::span<const PixelExpectation> expected);

// A text's named pixel: the brightest pixel of the box (left, top, right,
// bottom: on the picture) a text was painted in, where one of its glyphs'
// stems covers a pixel whole and shows the text's colour (0xRRGGBB) as it
// is, within 3 on each channel.
PixelExpectation text_pixel(const gpu::Grab& picture, float left, float top, float right, float bottom,
                            std::uint32_t rgb, const char* what);

// A picture of width x height pixels all of one colour (0xRRGGBB).
Bitmap blank_bitmap(std::uint32_t width, std::uint32_t height, std::uint32_t rgb);

// Success when the table refuses both a frame of only the clear colour and a
// black frame of the picture's size.
::testing::AssertionResult refuses_blank_frames(std::span<const PixelExpectation> expected, std::uint32_t width,
                                                std::uint32_t height, std::uint32_t clear_rgb);

}  // namespace velmora::testing_support
