#pragma once

// Storing a rendered frame into guest memory: 480x272 RGBA pixels (red in the
// low byte) converted into the guest framebuffer's own pixel format, row by
// row at the framebuffer's stride. The renderer's write-back at the flip and
// its read-back before a block transfer both end here.

#include <cstdint>

namespace tandril {
class GuestMemory;
}

namespace velmora::gpu {

inline constexpr std::uint32_t kWriteBackWidth = 480;
inline constexpr std::uint32_t kWriteBackHeight = 272;
inline constexpr std::uint32_t kWriteBackPixels = kWriteBackWidth * kWriteBackHeight;  // 130,560
inline constexpr std::uint64_t kWriteBackBytes = std::uint64_t{kWriteBackPixels} * 4;  // 522,240

// Where a picture goes: the framebuffer's guest address, its stride in pixels
// and its format (0 5650, 1 5551, 2 4444, 3 8888).
struct WriteBackRecord {
  std::uint32_t address = 0;
  std::uint32_t stride = 0;
  std::uint32_t format = 0;
};

// The guest bytes a framebuffer of that stride and format covers
// (stride x 272 x bytes per pixel), in 64 bits.
std::uint64_t framebuffer_bytes(std::uint32_t stride, std::uint32_t format);

// One pixel in a 16-bit format (0, 1 or 2); low bits are dropped.
std::uint16_t pack_pixel16(std::uint32_t rgba, std::uint32_t format);

// Stores the 480x272 pixels at the record: 480 pixels a row, rows stride
// pixels apart; the pixels right of 480 keep their bytes. Nothing is stored
// when the framebuffer's range is not wholly valid guest memory in one mapped
// area, or when the stride is below 480 (the rows would overlap). True when
// stored. The fast form converts eight pixels at a time into a row buffer;
// the plain form goes pixel by pixel; both write the same bytes.
bool store_frame_fast(tandril::GuestMemory& memory, const WriteBackRecord& record, const std::uint32_t* pixels);
bool store_frame_plain(tandril::GuestMemory& memory, const WriteBackRecord& record, const std::uint32_t* pixels);

// The form the program uses: the plain one with FARROW_NO_FAST_STORE (read
// once) or while FARROW_PERF_ALTERNATE names "store", else the fast one.
bool store_frame_pixels(tandril::GuestMemory& memory, const WriteBackRecord& record, const std::uint32_t* pixels);

}  // namespace velmora::gpu
