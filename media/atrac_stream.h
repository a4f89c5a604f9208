#pragma once

// Streamed ATRAC tracks: the game's buffer does not hold the whole AT3 file,
// so the game feeds it piece by piece. Its buffer is the header area
// (data_offset bytes) followed by a ring of whole frames; the context keeps
// its own copy of every supplied byte (the store) and decodes only from it,
// so the game may overwrite a ring slot as soon as it has reported the piece.
// When a looping track has been supplied to its end, the supply goes back to
// the frame that holds the loop start; the repeated bytes are only counted.
//
// Every file offset, ring address and store position is computed in 64 bits;
// a buffer that holds less than the header and one frame has no ring frames.
// Emulation thread only.

#include <array>
#include <cstdint>

#include "media/atrac_context.h"

namespace tandril {
class GuestMemory;
}

namespace velmora {

// The largest 32-bit value, widened: guest counts and offsets are clamped to it.
inline constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;

// File offset of the frame that holds sample (negative samples count as 0).
std::uint64_t atrac_frame_offset(const AtracContext& context, std::int64_t sample);
// min(file_size, frame offset of the loop start, or of sample 0 without a loop).
std::uint64_t atrac_loop_offset(const AtracContext& context);
// Whole frames that fit in the buffer after the header area.
std::uint64_t atrac_ring_frames(const AtracContext& context);
// The guest address where file offset p (at least data_offset) lies in a ring
// of frames frames (taken as at least 1).
std::uint64_t atrac_ring_address(const AtracContext& context, std::uint64_t p, std::uint64_t frames);

// Where the game is to put its next piece: the address in the ring, how many
// bytes fit (never past the ring's end, never more than the ring holds ahead
// of the decoder, never past the file's end) and the file offset to read from.
struct AtracStreamInfo {
  std::uint64_t write_address = 0;
  std::uint64_t room = 0;
  std::uint64_t file_offset = 0;
};
AtracStreamInfo atrac_stream_data_info(const AtracContext& context);

// Takes count bytes the game placed at address: new file bytes are copied into
// the store (never past the file's end), bytes of a repeated loop pass are only
// counted; then the supply goes back to the loop when it reached the file's end
// and loops remain. Throws the memory's Error when new bytes lie outside guest
// memory.
void atrac_store_stream_data(tandril::GuestMemory& memory, AtracContext& context, std::uint64_t address,
                             std::uint64_t count);

// Frames supplied ahead of the decoder; -1 when the track is not streamed or
// the whole file has been supplied.
std::int32_t atrac_remain_frames(const AtracContext& context);

// sceAtracSetLoopNum on a streamed track: a supply that reached the file's end
// goes back to the loop when loops remain.
void atrac_rewind_supply_for_loop(AtracContext& context);

// Drops the stored bytes more than two frames before the decode position and
// before the loop start (the decoder's warm-up stays available).
void atrac_trim_store(AtracContext& context);

// sceAtracResetPlayPosition on a streamed track: the bookkeeping starts afresh
// at the frame of sample, with the bytes the game has just placed at that
// frame's ring slot; the next decode flushes and warms up.
void atrac_reset_stream(tandril::GuestMemory& memory, AtracContext& context, std::int32_t sample, std::uint32_t bytes);

// The eight words of sceAtracGetBufferInfoForResetting for a sample inside the
// track: address, room, minimum and file offset of the first buffer, then the
// second buffer's (always the buffer address and three zeros).
std::array<std::uint32_t, 8> atrac_buffer_info_for_resetting(const AtracContext& context, std::int32_t sample);

}  // namespace velmora
