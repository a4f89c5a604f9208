#pragma once

// The sceMpeg family's shared state: one MpegContext per movie the game
// decodes itself (keyed by the guest address of its handle), the pack count
// of the stream last queried, and the YCbCr pictures written into guest
// memory. Beside it the helpers every group of the family uses: the guest
// access-unit record, big-endian guest words and the call trace. Emulation
// thread only; nothing here is locked.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/guest_memory.h"
#include "media/audio_decoder.h"
#include "media/h264_decoder.h"
#include "media/ps_demuxer.h"

namespace velmora::movie {

// Codes the family answers the game with.
inline constexpr std::uint32_t kMpegErrorBadHandle = 0x806101FE;  // no context, no "PSMF", size not whole packs
inline constexpr std::uint32_t kMpegErrorWorkArea = 0x80610022;   // a work area under kMpegWorkAreaSize
inline constexpr std::uint32_t kMpegErrorNoUnit = 0x80618001;     // no access unit can be had
inline constexpr std::uint32_t kMpegWorkAreaSize = 0x10000;
inline constexpr std::uint32_t kMpegPacketSize = 2048;

struct MpegContext {
  std::uint32_t handle = 0;        // guest address of the handle word; the key in the state's map
  std::uint32_t data = 0;          // the guest work area
  std::uint32_t ring = 0;          // guest address of the ring record, 0 when none
  std::uint32_t packet_limit = 0;  // packs in the stream; 0 while unknown
  std::uint32_t packets_fed = 0;
  std::map<std::uint32_t, std::uint32_t> streams;  // stream handle -> stream type
  std::uint32_t stream_count = 0;
  PsDemuxer demuxer;
  std::unique_ptr<H264Decoder> video = H264Decoder::create();
  std::unique_ptr<AudioDecoder> audio = AudioDecoder::create();
  std::optional<ElementaryFrame> current_video_au;
  std::optional<ElementaryFrame> current_audio_au;
  DecodedPicture picture;  // the last picture decoded
  std::uint64_t picture_count = 0;
  std::uint32_t frame_width = 0;
  std::uint32_t pixel_mode = 3;  // 0 RGB 5650, 1 RGBA 5551, 2 RGBA 4444, 3 RGBA 8888
};

struct MpegState {
  std::map<std::uint32_t, std::unique_ptr<MpegContext>> contexts;
  std::uint32_t stream_packets = 0;                  // packs of the stream last seen by sceMpegQueryStreamOffset
  std::map<std::uint32_t, DecodedPicture> pictures;  // YCbCr pictures by guest address
};

// The one state, made on first use.
MpegState& mpeg_contexts();
// The context of the guest handle address, or null.
MpegContext* find_mpeg_context(std::uint32_t handle);

// How the ring buffer runs its guest callback: Kernel::call_guest unless a
// test scripts it. The continuation receives the callback's return value.
using MpegGuestCall =
    std::function<void(tandril::AllegrexContext& ctx, std::uint32_t pc, const std::vector<std::uint32_t>& arguments,
                       std::function<void(tandril::AllegrexContext&, unsigned)> continuation)>;
MpegGuestCall& mpeg_guest_call();

// Drops every context and picture and the test seams: the state of a new
// process.
void reset_mpeg_state();

// The four bytes at address as a big-endian value, read byte by byte.
std::uint32_t read_guest_be32(const tandril::GuestMemory& memory, std::uint32_t address);

// The guest access-unit record: pts high and low, dts high and low, the
// elementary-stream buffer (+16, not written here) and the unit's size
// (+20). Nothing for address 0.
void write_au_record(tandril::GuestMemory& memory, std::uint32_t address, const ElementaryFrame& unit);

// Whether FARROW_TRACE_MPEG is set (read once).
bool mpeg_trace_enabled();
// Ends a handler of the family: with the trace on, one line "[mpeg] name(args)
// -> result detail" on standard error showing the first shown argument
// registers (a0-a3, t0-t2); then the result goes to the game.
void mpeg_trace(tandril::AllegrexContext& ctx, const char* name, std::uint32_t result, const std::string& detail,
                unsigned shown);

}  // namespace velmora::movie
