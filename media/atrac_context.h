#pragma once

// One ATRAC track of the sceAtrac3plus functions: the layout read from its AT3
// header, where the game keeps it, the play position, the decoder and the
// streaming state. Members start at the values a new context has. The six
// context slots the game addresses by id 0-5 live in atrac_contexts().
// Emulation thread only.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "media/audio_decoder.h"

namespace velmora {

// Error codes the ATRAC functions answer the game with.
inline constexpr std::uint32_t kAtracErrorStreamRequest = 0x80630001;       // AddStreamData refused; no info pointer
inline constexpr std::uint32_t kAtracErrorNoFreeSlot = 0x80630003;          // all six slots are taken
inline constexpr std::uint32_t kAtracErrorUnknownFormat = 0x80630004;       // the fmt chunk names another codec
inline constexpr std::uint32_t kAtracErrorBadId = 0x80630005;               // an id of 6 or more
inline constexpr std::uint32_t kAtracErrorBadHeader = 0x80630006;           // not RIFF/WAVE, no fmt or data, no samples
inline constexpr std::uint32_t kAtracErrorBadCodecParameters = 0x80630008;  // channels not 1-2, block align 0, refused
inline constexpr std::uint32_t kAtracErrorNoData = 0x80630010;          // an empty slot, or a context without a track
inline constexpr std::uint32_t kAtracErrorSizeTooSmall = 0x80630011;    // the header runs past the bytes read
inline constexpr std::uint32_t kAtracErrorBadSample = 0x80630015;       // a sample outside the track
inline constexpr std::uint32_t kAtracErrorNoLoop = 0x80630021;          // SetLoopNum on a track without a loop
inline constexpr std::uint32_t kAtracErrorNoSecondBuffer = 0x80630022;  // a second buffer is never needed
inline constexpr std::uint32_t kAtracErrorAllDecoded = 0x80630024;      // everything has been decoded

inline constexpr std::size_t kAtracSlots = 6;
// The codec types sceAtracGetAtracID is given.
inline constexpr std::uint32_t kAtracCodecAtrac3Plus = 0x1000;
inline constexpr std::uint32_t kAtracCodecAtrac3 = 0x1001;

// What a context decodes with: the operations of an AudioDecoder it owns.
// Tests put a stand-in in its place (set_atrac_decoder_factory) whose frames
// carry samples they can recognise.
struct AtracDecoder {
  std::function<bool(bool plus, unsigned channels, std::uint32_t block_align, std::span<const std::uint8_t> extradata)>
      open;
  // Stereo frames written into output; 0 when nothing came out.
  std::function<std::uint64_t(std::span<const std::uint8_t> frame, std::span<std::int16_t> output)> decode;
  std::function<void()> flush;
};

// An AtracDecoder over a new AudioDecoder of its own.
AtracDecoder make_audio_decoder_for_atrac();

using AtracDecoderFactory = std::function<AtracDecoder()>;
// Replaces how new contexts get their decoder; an empty factory puts the
// AudioDecoder back (reset_atrac_state does too).
void set_atrac_decoder_factory(AtracDecoderFactory factory);

struct AtracContext {
  // A context with a decoder from the current factory.
  static std::unique_ptr<AtracContext> create();

  // A track was set with one of the SetData functions.
  bool has_data = false;
  // Layout from the AT3 header.
  std::uint32_t atrac3plus = 0;  // 1 ATRAC3plus, 0 ATRAC3
  std::uint32_t channels = 0;
  std::uint32_t block_align = 0;        // bytes per coded frame
  std::vector<std::uint8_t> extradata;  // ATRAC3's 14 codec setup bytes; empty for ATRAC3plus
  std::uint32_t file_size = 0;          // the RIFF size + 8
  std::uint32_t data_offset = 0;        // file offset of the data chunk's payload
  std::uint32_t data_size = 0;
  std::int32_t end_sample = 0;  // index of the last playable sample
  std::int32_t loop_start = -1;
  std::int32_t loop_end = -1;
  std::uint32_t skip = 0;  // decoder delay in samples
  // The game's buffer.
  std::uint32_t buffer_address = 0;
  std::uint32_t buffer_size = 0;
  // Loops still to play; negative loops forever.
  std::int32_t loop_count = 0;
  std::int32_t next_sample = 0;
  // Empty (decodes nothing) until create() fills it.
  AtracDecoder decoder;
  // The frame index that continues the decoder without a flush, and the frame
  // whose stereo samples are in samples.
  std::uint64_t next_frame = 0;
  std::int64_t last_frame = -1;
  std::vector<std::int16_t> samples;
  bool streamed = false;
  // Streaming state: the store holds the file's bytes from file offset
  // store_base on; stored_end is just past the last stored byte, stream_next
  // the next byte the game is to supply; the wraps count the passes of the
  // supply and of the decoder back to the loop.
  std::uint32_t stored_end = 0;
  std::uint32_t stream_next = 0;
  std::uint32_t supply_wraps = 0;
  std::uint32_t decode_wraps = 0;
  std::uint32_t store_base = 0;
  std::vector<std::uint8_t> store;
  // The codec type given to sceAtracGetAtracID (0x1000 ATRAC3plus, 0x1001 ATRAC3).
  std::uint32_t codec_type = kAtracCodecAtrac3Plus;
  // The low-level decoder.
  bool low_level_open = false;
  std::uint32_t low_level_frame_size = 0;
  std::uint32_t low_level_channels = 2;
};

// Samples per frame: 2048 for ATRAC3plus, 1024 for ATRAC3.
inline std::uint32_t atrac_samples_per_frame(const AtracContext& context) {
  return context.atrac3plus != 0 ? kAtrac3PlusSamplesPerFrame : kAtrac3SamplesPerFrame;
}

// The six slots, ids 0-5; an empty pointer is a free slot.
using AtracSlots = std::array<std::unique_ptr<AtracContext>, kAtracSlots>;
AtracSlots& atrac_contexts();

// Empties every slot and puts the AudioDecoder back as the decoder of new
// contexts. The boot and the tests run it.
void reset_atrac_state();

}  // namespace velmora
