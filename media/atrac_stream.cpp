/*
 * Keeps the books of a streamed track in two running totals of file bytes: what the game has
 * supplied (stream_next plus supply_wraps loop lengths) and what the decoder has passed (the frame
 * of next_sample plus decode_wraps loop lengths). Their difference gives the room offered to the
 * game and the frames that remain. A piece is asked for with atrac_stream_data_info, copied into
 * the store by atrac_store_stream_data, and dropped by atrac_trim_store once decoding has moved
 * on. A reset clears the store and both wrap counts and starts again from one frame.
 */
#include "media/atrac_stream.h"

#include <algorithm>
#include <limits>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/hex.h"
#include "core/guest_memory.h"

namespace velmora {

namespace {

// Clamps instead of cutting off the high bits, so an oversized offset stays large rather than
// wrapping to a small one.
std::uint32_t narrow(std::uint64_t value) { return static_cast<std::uint32_t>(std::min(value, kU32Max)); }

// The length of one pass from the loop back to the file's end.
std::uint64_t loop_length(const AtracContext& c) { return c.file_size - atrac_loop_offset(c); }

// File bytes the game has supplied up to offset p, counting every loop pass.
std::uint64_t supplied(const AtracContext& c, std::uint64_t p) { return p + c.supply_wraps * loop_length(c); }

// File bytes the decoder has gone through, counting every loop pass.
std::uint64_t consumed(const AtracContext& c) {
  return atrac_frame_offset(c, c.next_sample) + c.decode_wraps * loop_length(c);
}

std::uint64_t ring_capacity(const AtracContext& c) { return atrac_ring_frames(c) * c.block_align; }

// Two frames before the frame of sample, or 0.
std::uint64_t warm_up_start(const AtracContext& c, std::int64_t sample) {
  const std::uint64_t offset = atrac_frame_offset(c, sample);
  const std::uint64_t two = 2 * std::uint64_t{c.block_align};
  return offset > two ? offset - two : 0;
}

}  // namespace

std::uint64_t atrac_frame_offset(const AtracContext& c, std::int64_t sample) {
  // The skip samples come before sample 0 in the coded data. With 2048 samples per frame, skip
  // 368, block_align 376 and data_offset 100, sample 2000 is position 2368 in frame 1, at offset
  // 476.
  const std::uint64_t position = static_cast<std::uint64_t>(std::max<std::int64_t>(sample, 0)) + c.skip;
  return c.data_offset + (position / atrac_samples_per_frame(c)) * c.block_align;
}

std::uint64_t atrac_loop_offset(const AtracContext& c) {
  return std::min<std::uint64_t>(c.file_size, atrac_frame_offset(c, std::max(c.loop_start, 0)));
}

std::uint64_t atrac_ring_frames(const AtracContext& c) {
  if (c.block_align == 0) return 0;
  // The min turns a buffer smaller than the header into 0 frames. A buffer of 16484 bytes with
  // data_offset 100 and block_align 376 gives 16384 / 376 = 43 frames; the last 216 bytes stay
  // unused.
  return (c.buffer_size - std::min(c.buffer_size, c.data_offset)) / c.block_align;
}

std::uint64_t atrac_ring_address(const AtracContext& c, std::uint64_t p, std::uint64_t frames) {
  const std::uint64_t align = std::max<std::uint64_t>(c.block_align, 1);
  const std::uint64_t r = p - std::min<std::uint64_t>(p, c.data_offset);
  return std::uint64_t{c.buffer_address} + c.data_offset + ((r / align) % std::max<std::uint64_t>(frames, 1)) * align +
         r % align;
}

AtracStreamInfo atrac_stream_data_info(const AtracContext& c) {
  const std::uint64_t frames = atrac_ring_frames(c);
  if (frames == 0) return {c.buffer_address, 0, c.stream_next};
  const std::uint64_t capacity = ring_capacity(c);
  const std::uint64_t p = std::max(c.stream_next, c.data_offset);
  // Both totals must count the wraps: after a loop back stream_next can lie below the decode
  // position though the game is ahead.
  const std::uint64_t supplied_p = supplied(c, p);
  const std::uint64_t ahead = supplied_p - std::min(consumed(c), supplied_p);
  std::uint64_t room = ahead < capacity ? capacity - ahead : 0;
  // A piece has to be contiguous: with a capacity of 16168 bytes and p 16000 bytes past
  // data_offset, at most 168 bytes are offered.
  room = std::min(room, capacity - (p - c.data_offset) % capacity);
  room = std::min(room, c.file_size - std::min<std::uint64_t>(p, c.file_size));
  return {atrac_ring_address(c, p, frames), room, p};
}

void atrac_store_stream_data(tandril::GuestMemory& memory, AtracContext& c, std::uint64_t address,
                             std::uint64_t count) {
  if (c.stream_next >= c.stored_end) {
    if (c.store.empty()) c.store_base = c.stored_end;
    // The store never holds more than the file.
    const std::uint64_t fresh = std::min<std::uint64_t>(count, c.file_size - std::min(c.stored_end, c.file_size));
    if (fresh > 0) {
      // Checked before the resize, so a throw leaves the stored bytes, stored_end and stream_next
      // as they were.
      if (address + fresh > kU32Max + 1 || !memory.valid(static_cast<std::uint32_t>(address), fresh)) {
        throw tandril::Error("The ATRAC stream data of " + std::to_string(fresh) + " bytes at " +
                             hex_u32(static_cast<std::uint32_t>(address)) + " lies outside guest memory.");
      }
      const std::size_t old_size = c.store.size();
      c.store.resize(old_size + fresh);
      memory.copy_out(static_cast<std::uint32_t>(address), std::span(c.store).subspan(old_size));
    }
    c.stored_end = narrow(std::uint64_t{c.stored_end} + count);
  }
  c.stream_next = narrow(std::uint64_t{c.stream_next} + count);
  // Going back keeps the supplied total: with a file of 10000 bytes and the loop at 4000,
  // stream_next falls from 10000 to 4000 while one more wrap adds 6000. Bytes counted past the
  // file's end are dropped here.
  if (c.stream_next >= c.file_size && c.loop_start >= 0 && c.loop_count != 0) {
    ++c.supply_wraps;
    c.stream_next = narrow(atrac_loop_offset(c));
  }
}

std::int32_t atrac_remain_frames(const AtracContext& c) {
  if (!c.streamed || c.stream_next >= c.file_size || c.block_align == 0) return -1;
  const std::uint64_t supplied_next = supplied(c, c.stream_next);
  const std::uint64_t done = consumed(c);
  if (supplied_next <= done) return 0;
  return static_cast<std::int32_t>(
      std::min<std::uint64_t>((supplied_next - done) / c.block_align, std::numeric_limits<std::int32_t>::max()));
}

void atrac_rewind_supply_for_loop(AtracContext& c) {
  if (c.stream_next >= c.file_size && c.loop_start >= 0 && c.loop_count != 0) {
    c.stream_next = narrow(atrac_loop_offset(c));
    ++c.supply_wraps;
  }
}

void atrac_trim_store(AtracContext& c) {
  std::uint64_t keep = warm_up_start(c, c.next_sample);
  // Repeated loop passes are not stored again, so the stored bytes from the loop start on have to
  // stay for later passes.
  if (c.loop_start >= 0) keep = std::min(keep, warm_up_start(c, c.loop_start));
  if (c.store_base >= keep) return;
  const std::uint64_t drop = std::min<std::uint64_t>(keep - c.store_base, c.store.size());
  c.store.erase(c.store.begin(), c.store.begin() + static_cast<std::ptrdiff_t>(drop));
  c.store_base = narrow(c.store_base + drop);
}

void atrac_reset_stream(tandril::GuestMemory& memory, AtracContext& c, std::int32_t sample, std::uint32_t bytes) {
  const std::uint64_t p = atrac_frame_offset(c, sample);
  c.store.clear();
  // Equal ends make the piece below count as new, so it is copied into the emptied store.
  c.stored_end = c.stream_next = narrow(p);
  c.supply_wraps = c.decode_wraps = 0;
  atrac_store_stream_data(memory, c, atrac_ring_address(c, p, atrac_ring_frames(c)), std::min(bytes, c.buffer_size));
  // No frame carries these numbers, so neither the cached samples nor the decoder's history can
  // pass for the new position.
  c.last_frame = -1;
  c.next_frame = std::numeric_limits<std::uint64_t>::max();
}

std::array<std::uint32_t, 8> atrac_buffer_info_for_resetting(const AtracContext& c, std::int32_t sample) {
  if (!c.streamed) return {c.buffer_address, 0, 0, c.file_size, c.buffer_address, 0, 0, 0};
  const std::uint64_t p = atrac_frame_offset(c, sample);
  const std::uint64_t address = atrac_ring_address(c, p, atrac_ring_frames(c));
  const std::uint64_t ring_end = std::uint64_t{c.buffer_address} + c.data_offset + ring_capacity(c);
  const std::uint64_t to_file_end = c.file_size - std::min<std::uint64_t>(p, c.file_size);
  const std::uint64_t to_ring_end = ring_end - std::min(address, ring_end);
  const std::uint64_t room = std::min(to_file_end, to_ring_end);
  return {static_cast<std::uint32_t>(address),
          narrow(room),
          narrow(std::min<std::uint64_t>(room, c.block_align)),
          narrow(p),
          c.buffer_address,
          0,
          0,
          0};
}

}  // namespace velmora
