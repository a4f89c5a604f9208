#pragma once

// One ATRAC track of the sceAtrac3plus functions: the layout read from its AT3
// header, where the game keeps it, the play position, the decoder and the
// streaming state. Members start at the values a new context has.

#include <cstdint>
#include <memory>
#include <vector>

#include "media/audio_decoder.h"

namespace velmora {

// Error codes the ATRAC functions answer the game with.
inline constexpr std::uint32_t kAtracErrorUnknownFormat = 0x80630004;        // the fmt chunk names another codec
inline constexpr std::uint32_t kAtracErrorBadHeader = 0x80630006;            // not RIFF/WAVE, no fmt or data, no samples
inline constexpr std::uint32_t kAtracErrorBadCodecParameters = 0x80630008;  // channels not 1-2, block align 0
inline constexpr std::uint32_t kAtracErrorSizeTooSmall = 0x80630011;        // the header runs past the bytes read

struct AtracContext {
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
  std::unique_ptr<AudioDecoder> decoder = AudioDecoder::create();
  // The frame index that continues the decoder without a flush, and the frame
  // whose stereo samples are in samples.
  std::uint64_t next_frame = 0;
  std::int64_t last_frame = -1;
  std::vector<std::int16_t> samples;
  bool streamed = false;
  // Streaming state.
  std::uint32_t stored_end = 0;
  std::uint32_t stream_next = 0;
  std::uint32_t supply_wraps = 0;
  std::uint32_t decode_wraps = 0;
  std::uint32_t store_base = 0;
  std::vector<std::uint8_t> store;
  // The codec type given to sceAtracGetAtracID (0x1000 ATRAC3plus, 0x1001 ATRAC3).
  std::uint32_t codec_type = 0x1000;
  // The low-level decoder.
  bool low_level_open = false;
  std::uint32_t low_level_frame_size = 0;
  std::uint32_t low_level_channels = 2;
};

}  // namespace velmora
