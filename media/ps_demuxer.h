#pragma once

// The MPEG-2 program stream of a PSMF movie (2048-byte packs) cut into H.264
// access units (stream 0xE0) and ATRAC3plus frames (private stream 1,
// sub-stream 0), each with its 90 kHz time stamps. Knows nothing of guest
// memory: callers hand over one pack at a time. Emulation thread only.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace velmora {

// One demuxed unit. Time stamps are 90 kHz ticks, -1 when none is known;
// audio frames carry dts equal to pts.
struct ElementaryFrame {
  std::vector<std::uint8_t> bytes;
  std::int64_t pts = -1;
  std::int64_t dts = -1;
};

// A time stamp waiting for the unit its PES packet's payload begins.
struct PendingPts {
  std::uint64_t offset = 0;
  std::int64_t pts = -1;
  std::int64_t dts = -1;
};

// Bytes a demuxer keeps without cutting a unit out of them before it drops
// them: far above any access unit or audio frame a PSP movie holds, but a
// stream without delimiters or syncs cannot buffer a whole movie.
inline constexpr std::uint64_t kMaxPendingVideoBytes = 8u << 20;
inline constexpr std::uint64_t kMaxPendingAudioBytes = 1u << 20;

struct PsDemuxer {
  std::vector<std::uint8_t> video_buffer;
  std::uint64_t scan_position = 0;
  std::vector<std::uint64_t> delimiter_offsets;
  std::deque<PendingPts> video_timestamps;
  std::deque<ElementaryFrame> video_units;
  std::int64_t last_video_pts = -1;
  std::int64_t last_video_dts = -1;
  bool end_of_data = false;
  std::vector<std::uint8_t> audio_buffer;
  std::deque<PendingPts> audio_timestamps;
  std::deque<ElementaryFrame> audio_frames;
  std::int64_t last_audio_pts = -1;
  std::uint64_t atrac_frame_size = 0;  // the last ATRAC3plus frame, header included
  std::uint32_t atrac_channels = 0;    // channel code of the last frame's header

  // Takes one pack; false, changing nothing, for fewer than 14 bytes or no
  // pack start code.
  bool feed(std::span<const std::uint8_t> pack);
  // The last pack has been fed: what is buffered becomes the last unit.
  void finish();
  bool has_video() const { return !video_units.empty(); }
  bool has_audio() const { return !audio_frames.empty(); }
  std::optional<ElementaryFrame> pop_video();
  std::optional<ElementaryFrame> pop_audio();
  // Back to the start of a stream; everything buffered is dropped.
  void reset();

  void split_access_units();
  void split_atrac_frames();
};

}  // namespace velmora
