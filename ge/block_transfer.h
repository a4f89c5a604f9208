#pragma once

// GE block transfers and movie pictures written into VRAM: guest memory the
// renderer may hold as a render target changes by copying rather than drawing.

#include <cstdint>
#include <functional>

#include "core/guest_memory.h"
#include "ge/ge_state.h"

namespace tandril {
class Runtime;
}

namespace velmora::gpu {

// What the copy code needs from the renderer. Installed by the renderer when it
// starts; an unset `ready` (or one answering false) means there is no ready
// renderer and only guest memory is touched.
struct TransferRenderer {
  std::function<bool()> ready;
  // Writes the render target holding the frame buffer at address back into guest memory.
  std::function<void(std::uint32_t address, tandril::GuestMemory& memory)> read_back_for_transfer;
  // Textures must be looked up again: guest memory changed.
  std::function<void()> invalidate_texture_lookups;
  // Hands a 32-bit picture in VRAM to the renderer; pixels is null when the
  // range is not wholly mapped.
  std::function<void(std::uint32_t address, const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                     std::uint32_t buffer_width)>
      upload_frame;
};

// Installs (or, with an empty record, removes) the renderer hooks. Emulation thread only.
void set_transfer_renderer(TransferRenderer renderer);

// Copies the transfer's rectangle row by row in guest memory (rows may overlap).
// A row outside guest memory stops the copy with a note printed once.
void run_block_transfer(tandril::Runtime& runtime, const BlockTransfer& transfer);

// Same, on guest memory directly (the runtime form forwards here).
void run_block_transfer(tandril::GuestMemory& memory, const BlockTransfer& transfer);

// Hands a movie picture decoded into VRAM to the renderer (32-bit pictures only).
void upload_picture_to_vram(tandril::Runtime& runtime, std::uint32_t address, std::uint32_t width, std::uint32_t height,
                            std::uint32_t buffer_width, std::uint32_t pixel_format);
void upload_picture_to_vram(tandril::GuestMemory& memory, std::uint32_t address, std::uint32_t width,
                            std::uint32_t height, std::uint32_t buffer_width, std::uint32_t pixel_format);

}  // namespace velmora::gpu
