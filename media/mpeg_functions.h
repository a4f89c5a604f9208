#pragma once

// The sceMpeg functions in their four groups (ring buffer, library, decoding,
// sceJpegCsc), the answers of a build without decoders, and the guest ring
// buffer that feeds a context's demuxer. register_mpeg (media/register_media.h)
// binds them. Emulation thread only.

#include <cstdint>

#include "core/context.h"
#include "core/guest_memory.h"
#include "media/mpeg_context.h"

namespace tandril {
class HleRegistrar;
}

namespace velmora::movie {

// The guest ring record (32-bit little-endian words, 44 bytes): its fields'
// offsets. Packet i of the ring lies at data + i × 2048.
struct RingbufferRecord {
  static constexpr std::uint32_t packets = 0;       // capacity in packets
  static constexpr std::uint32_t read_index = 4;    // the next packet the demuxer takes
  static constexpr std::uint32_t write_index = 8;   // the next packet the callback fills
  static constexpr std::uint32_t filled = 12;       // written and not yet taken
  static constexpr std::uint32_t packet_size = 16;  // always 2048
  static constexpr std::uint32_t data = 20;
  static constexpr std::uint32_t callback = 24;
  static constexpr std::uint32_t callback_argument = 28;
  static constexpr std::uint32_t data_end = 32;  // data + packets × 2048
  static constexpr std::uint32_t reserved = 36;
  static constexpr std::uint32_t mpeg_handle = 40;  // stored by sceMpegCreate
  static constexpr std::uint32_t size = 44;
};

// Guest bytes a ring of that many packets needs (record and packets).
inline constexpr std::uint32_t kRingbufferBytesPerPacket = 2152;

void register_ringbuffer(tandril::HleRegistrar& registrar);
void register_library(tandril::HleRegistrar& registrar);
void register_decoding(tandril::HleRegistrar& registrar);
void register_jpeg(tandril::HleRegistrar& registrar);
// A build without an H.264 decoder or audio decoding: the game sees every
// movie end at once.
void register_movie_skip(tandril::HleRegistrar& registrar);

// One round of sceMpegRingbufferPut: asks the guest callback to fill up to
// wanted packets (never across the ring's end) and sets the call's result
// when the callback has returned (done: packets filled by earlier rounds).
void ringbuffer_put(tandril::GuestMemory& memory, tandril::AllegrexContext& ctx, std::uint32_t record,
                    std::uint32_t wanted, std::uint32_t done);
// The continuation of a round, given the callback's return value; n is what
// the round wanted in all, chunk what it asked the callback for.
void ringbuffer_put_done(tandril::GuestMemory& memory, tandril::AllegrexContext& ctx, std::uint32_t record,
                         std::uint32_t n, std::uint32_t chunk, std::uint32_t done, std::uint32_t result);

// Feed packets from the context's ring into its demuxer until a video access
// unit (an audio frame) is queued; false when none can be had now. At most
// the ring's packet count is taken per call.
bool demux_next_avc_au(tandril::GuestMemory& memory, MpegContext& context);
bool demux_next_atrac_au(tandril::GuestMemory& memory, MpegContext& context);

}  // namespace velmora::movie
