/*
 * Copies rectangles inside guest memory and passes decoded pictures in VRAM to the renderer. The
 * renderer's hooks sit in one process-wide record, and each use asks renderer_ready before it
 * tests the single hook. A transfer keeps the order read back, copy, invalidate: the copy must see
 * what was drawn, and later texture lookups must see the copy.
 */
#include "ge/block_transfer.h"

#include <cstring>
#include <utility>

#include "base/env.h"
#include "base/switches.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"

namespace velmora::gpu {

namespace {

TransferRenderer& transfer_renderer() {
  static TransferRenderer renderer;
  return renderer;
}

bool renderer_ready() {
  const TransferRenderer& renderer = transfer_renderer();
  return renderer.ready && renderer.ready();
}

bool no_vram_upload() {
  static CachedFlag value("NO_VRAM_UPLOAD");
  return value.get();
}

}  // namespace

void set_transfer_renderer(TransferRenderer renderer) { transfer_renderer() = std::move(renderer); }

void run_block_transfer(tandril::Runtime& runtime, const BlockTransfer& transfer) {
  run_block_transfer(runtime.memory(), transfer);
}

void run_block_transfer(tandril::GuestMemory& memory, const BlockTransfer& t) {
  if (renderer_ready() && transfer_renderer().read_back_for_transfer) {
    transfer_renderer().read_back_for_transfer(t.src_address, memory);
  }
  const std::uint32_t row_length = t.width * t.bytes_per_pixel;
  // A zero row length skips the copy, but the hooks around it still run.
  if (row_length != 0) {
    for (std::uint32_t i = 0; i < t.height; ++i) {
      // Positions are in pixels until the multiplication: src_y 2, src_x 16, a buffer 512 pixels
      // wide and 4 bytes per pixel put the first row 4160 bytes past src_address.
      const std::uint32_t source = ((t.src_y + i) * t.src_buffer_width + t.src_x) * t.bytes_per_pixel + t.src_address;
      const std::uint32_t destination =
          ((t.dst_y + i) * t.dst_buffer_width + t.dst_x) * t.bytes_per_pixel + t.dst_address;
      const std::uint8_t* from = memory.host_pointer(source, row_length);
      std::uint8_t* to = memory.host_pointer(destination, row_length);
      if (from == nullptr || to == nullptr) {
        tandril::note_once("ge-transfer-range", "[ge] block transfer outside guest memory skipped");
        return;
      }
      // Source and destination may overlap within a row, which memcpy does not allow.
      std::memmove(to, from, row_length);
    }
  }
  if (renderer_ready() && transfer_renderer().invalidate_texture_lookups) {
    transfer_renderer().invalidate_texture_lookups();
  }
}

void upload_picture_to_vram(tandril::Runtime& runtime, std::uint32_t address, std::uint32_t width, std::uint32_t height,
                            std::uint32_t buffer_width, std::uint32_t pixel_format) {
  upload_picture_to_vram(runtime.memory(), address, width, height, buffer_width, pixel_format);
}

void upload_picture_to_vram(tandril::GuestMemory& memory, std::uint32_t address, std::uint32_t width,
                            std::uint32_t height, std::uint32_t buffer_width, std::uint32_t pixel_format) {
  // Bits 24 to 28 must equal 4, which accepts VRAM at 0x04000000 as well as its uncached mirror at
  // 0x44000000.
  if (no_vram_upload() || ((address >> 24) & 0x1F) != 4 || !renderer_ready()) return;
  if (pixel_format == 3) {
    const std::uint64_t length = std::uint64_t(height) * buffer_width * 4;
    const std::uint8_t* pixels = memory.host_pointer_const(address, length);
    if (transfer_renderer().upload_frame) {
      transfer_renderer().upload_frame(address | 0x04000000u, pixels, width, height, buffer_width);
    }
    return;
  }
  tandril::note_once("vram-upload-format", "[mpeg] a picture decoded into VRAM in a 16-bit format is not shown");
}

}  // namespace velmora::gpu
