#pragma once

// PNG files in and out: the decoder of pack images and the writer of texture
// dumps, screenshots and captures. Both are stb's (stb_image and
// stb_image_write); nothing here touches stb's process-wide settings, so
// several threads may decode and write at once.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace velmora {

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // 8-bit RGBA, rows from the top
};

// True when bytes begin with the eight-byte PNG signature.
bool has_png_signature(std::span<const std::uint8_t> bytes);

// Decodes a PNG image of any colour type and depth to 8-bit RGBA (alpha 255
// where the image has none, 16-bit channels cut to 8). Only PNG data is
// decoded. The size is read first: an image wider or higher than max_side, or
// empty, gives "too large" without being decoded. On failure reason receives
// the decoder's text and the result is false.
bool decode_png_rgba(std::span<const std::uint8_t> bytes, std::uint32_t max_side, DecodedImage& image,
                     std::string& reason);

// Writes width x height pixels of 4 bytes (R, G, B, A) as an 8-bit RGBA PNG.
// With swap_red_blue bytes 0 and 2 of each pixel change places, with opaque
// every alpha becomes 255 (both on a copy). False, writing nothing, for a zero
// size, more than 0x1FFFFFFF pixels or a span that is not width x height x 4
// bytes; false when encoding or writing fails. The file is written under its
// name plus ".part" and then moved over the target (never through a link at
// either name), so no half-written image is ever left under the final name.
bool write_png_rgba(const std::filesystem::path& file, std::span<const std::uint8_t> pixels, std::uint32_t width,
                    std::uint32_t height, bool swap_red_blue, bool opaque);

}  // namespace velmora
