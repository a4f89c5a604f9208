// 16-bit colour expansion shared by the texture decoder and the vertex decoder.
// Output is RGBA8 packed with red in the lowest byte and alpha in the highest.
#pragma once

#include <cstdint>

namespace velmora::gpu {

// 5650: red bits 0-4, green 5-10, blue 11-15; alpha is opaque.
constexpr std::uint32_t expand_5650(std::uint32_t v) {
  const std::uint32_t r = (v & 0x1F) * 255 / 31;
  const std::uint32_t g = ((v >> 5) & 0x3F) * 255 / 63;
  const std::uint32_t b = ((v >> 11) & 0x1F) * 255 / 31;
  return r | (g << 8) | (b << 16) | 0xFF000000u;
}

// 5551: red bits 0-4, green 5-9, blue 10-14, alpha bit 15.
constexpr std::uint32_t expand_5551(std::uint32_t v) {
  const std::uint32_t r = (v & 0x1F) * 255 / 31;
  const std::uint32_t g = ((v >> 5) & 0x1F) * 255 / 31;
  const std::uint32_t b = ((v >> 10) & 0x1F) * 255 / 31;
  const std::uint32_t a = (v & 0x8000) ? 255u : 0u;
  return r | (g << 8) | (b << 16) | (a << 24);
}

// 4444: red bits 0-3, green 4-7, blue 8-11, alpha 12-15.
constexpr std::uint32_t expand_4444(std::uint32_t v) {
  const std::uint32_t r = (v & 0xF) * 17;
  const std::uint32_t g = ((v >> 4) & 0xF) * 17;
  const std::uint32_t b = ((v >> 8) & 0xF) * 17;
  const std::uint32_t a = ((v >> 12) & 0xF) * 17;
  return r | (g << 8) | (b << 16) | (a << 24);
}

// Expands a 16-bit texture/CLUT colour of texture format 0 (5650), 1 (5551) or 2 (4444).
// Any other format returns the value unchanged (8888 is taken as it is).
constexpr std::uint32_t expand_texture_colour16(std::uint32_t value, std::uint32_t texture_format) {
  switch (texture_format) {
    case 0:
      return expand_5650(value);
    case 1:
      return expand_5551(value);
    case 2:
      return expand_4444(value);
    default:
      return value;
  }
}

// Vertex colour formats 4 (5650), 5 (5551) and 6 (4444) expand as texture formats 0, 1 and 2;
// any other format (7 = 8888) returns the value unchanged.
constexpr std::uint32_t expand_colour16(std::uint32_t value, std::uint32_t colour_format) {
  switch (colour_format) {
    case 4:
      return expand_5650(value);
    case 5:
      return expand_5551(value);
    case 6:
      return expand_4444(value);
    default:
      return value;
  }
}

static_assert(expand_4444(0x1234) == 0x11223344u);
static_assert(expand_5551(0x8000) == 0xFF000000u);
static_assert(expand_5551(0x7FFF) == 0x00FFFFFFu);
static_assert(expand_5650(0xFFFF) == 0xFFFFFFFFu);

}  // namespace velmora::gpu
