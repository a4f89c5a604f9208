#pragma once

// Texture decoding: turns the GE texture a draw names into RGBA8 pixels (red
// in the low byte, alpha in the high byte), row after row. The asynchronous
// road copies the bytes on the emulation thread (prepare_decode_job) and
// converts them on a decode-pool thread (decode_texture); the synchronous road
// (check_texture_decode) reads guest memory and also handles the compressed
// formats.

#include <cstdint>
#include <vector>

#include "core/guest_memory.h"
#include "ge/color16.h"
#include "ge/ge_state.h"

namespace velmora::gpu {

// One texture conversion for the renderer's decode pool.
struct DecodeJob {
  TextureState texture;
  std::uint32_t row_bytes = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> clut;  // 1024 bytes (2048 for 8888 tables) for index formats
  std::vector<std::uint32_t> pixels;
  std::uint8_t decoded = 0;
  std::uint8_t done = 0;
};

// Bits per pixel of a texture format: 16 for 0, 1, 2, 6; 32 for 3, 7; 4 for 4;
// 8 for 5; 0 for the compressed formats 8-10 and anything above.
unsigned texture_bits_per_pixel(unsigned format);

// Bytes of one texture row: (buffer_width, or width when 0) x bits per pixel / 8.
std::uint32_t texture_row_bytes(const TextureState& texture);

// False unless FARROW_NO_BUFFER_REUSE is unset and the "reuse" alternate is not active.
bool buffer_reuse_enabled();

// Copies the texture's bytes and colour table into the job. False when the
// texture cannot take the asynchronous road (too large, empty, compressed, or
// not wholly mapped guest memory).
bool prepare_decode_job(tandril::GuestMemory& memory, const TextureState& texture, DecodeJob& job);

// Converts the job's copies into pixels. Touches no guest memory. Always true.
bool decode_texture(DecodeJob& job, std::vector<std::uint32_t>& pixels);

// Reads guest memory and converts at once. False when the texture cannot be read.
// A colour-table read outside guest memory throws the guest-memory Error.
bool check_texture_decode(tandril::GuestMemory& memory, const TextureState& texture,
                          std::vector<std::uint32_t>& pixels);

// A 64-bit key of the texture's parameters and contents for the texture cache.
std::uint64_t texture_content_key(tandril::GuestMemory& memory, const TextureState& texture);

// Undoes the GE's 16-byte x 8-row swizzle in place. Does nothing unless
// row_bytes is a multiple of 16 and rows a multiple of 8.
void unswizzle_texture(std::vector<std::uint8_t>& bytes, unsigned row_bytes, unsigned rows);

// Decodes one compressed 4 x 4 block (format 8, 9 or 10) into out[16], row by row.
void decode_compressed_block(const std::uint8_t* block, unsigned format, std::uint32_t* out);

// The reference converter: byte by byte from guest memory, pixel by pixel,
// without the colour-table cache. pixels must already hold width x height values.
bool reference_texture_decode(tandril::GuestMemory& memory, const TextureState& texture,
                              std::vector<std::uint32_t>& pixels);

// The counts of the decode check (FARROW_CHECK_TEXTURE_DECODE).
struct TextureCheckCounts {
  std::uint64_t comparisons = 0;
  std::uint64_t differences = 0;
};
TextureCheckCounts texture_check_counts();
// Sets the texture decode check's counts back to 0.
void reset_texture_check();

}  // namespace velmora::gpu
