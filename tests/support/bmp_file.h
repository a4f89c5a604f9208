#pragma once

// The 24-bit bottom-up BMP files the program writes for captures, read back.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace velmora::testing_support {

// Pixels as RGBA words (red in the low byte, alpha 0xFF), top row first.
struct Bitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return pixels.at(std::size_t{y} * width + x); }
};

// The file at path; width 0 when it is not a 24-bit BMP.
Bitmap read_bmp(const std::filesystem::path& path);

}  // namespace velmora::testing_support
