#pragma once

// Movie pictures in guest memory: the fixed-point BT.601 conversion of a
// 4:2:0 picture into rows of one of the four pixel modes, and the YCbCr
// pictures the decoding functions store for the conversion functions to read.

#include <cstdint>
#include <span>

#include "core/guest_memory.h"
#include "media/h264_decoder.h"

namespace velmora::movie {

// Bytes per pixel of a pixel mode: 0 RGB 5650, 1 RGBA 5551, 2 RGBA 4444
// (2 bytes), 3 RGBA 8888 (4 bytes).
inline std::uint32_t bytes_per_pixel(std::uint32_t pixel_mode) { return pixel_mode == 3 ? 4 : 2; }

// The first count pixels of row as R, G, B, 255 bytes (output holds count × 4
// bytes; count is at most the picture's width, row below its height).
void convert_row_rgba(const DecodedPicture& picture, std::uint32_t row, std::uint32_t count,
                      std::span<std::uint8_t> output);

// Packs the first count RGBA pixels of row (as convert_row_rgba makes them)
// into the pixel mode, in place; the first count × bytes_per_pixel bytes
// then hold the row. Mode 3 leaves the row as it is.
void pack_row_pixels(std::uint32_t pixel_mode, std::span<std::uint8_t> row, std::uint32_t count);

// The whole picture as rows of the pixel mode: row r at destination + r ×
// buffer width × bytes per pixel, min(picture width, buffer width) pixels of
// each, every row of the picture.
void convert_picture_rows(tandril::GuestMemory& memory, std::uint32_t destination, std::uint32_t buffer_width,
                          std::uint32_t pixel_mode, const DecodedPicture& picture);

// Writes Y, Cb and Cr one after the other from destination and keeps a copy
// of the picture under that address for the conversion functions.
void store_ycbcr_picture(tandril::GuestMemory& memory, std::uint32_t destination, const DecodedPicture& picture);

}  // namespace velmora::movie
