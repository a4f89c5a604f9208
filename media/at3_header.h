#pragma once

// The RIFF/WAVE header of an AT3 file (ATRAC3 or ATRAC3plus) that the game has
// loaded into its memory.

#include <cstdint>

#include "media/atrac_context.h"

namespace tandril {
class GuestMemory;
}

namespace velmora {

// Only this many bytes at the start of the file are looked at.
inline constexpr std::uint32_t kAt3HeaderReadLimit = 4096;

struct At3HeaderResult {
  std::uint32_t code = 0;  // an ATRAC error code when failed
  bool failed = false;
};

// Reads the header in the first min(loaded, 4096) bytes at address and fills
// the layout of context: atrac3plus, channels, block_align, extradata,
// file_size, data_offset, data_size, end_sample, loop_start, loop_end and skip.
// On failure the context is half filled and is to be discarded. An address
// range outside guest memory throws the memory's Error.
At3HeaderResult parse_at3_header(const tandril::GuestMemory& memory, std::uint32_t address, std::uint32_t loaded,
                                 AtracContext& context);

}  // namespace velmora
