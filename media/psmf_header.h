#pragma once

// The header at the start of a PSMF movie file: its version, where the
// program stream begins and how long it is, the presentation times and the
// stream table.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/guest_memory.h"

namespace velmora::movie {

struct PsmfStream {
  std::uint8_t stream_id = 0;          // 0xE0-0xEF video, 0xBD private stream 1
  std::uint8_t private_stream_id = 0;  // the sub-stream of a 0xBD stream
  std::uint8_t info0 = 0;              // video: width / 16; audio: channel configuration
  std::uint8_t info1 = 0;              // video: height / 16; audio: rate code (2: 44100 Hz)
};

struct PsmfHeader {
  std::uint32_t version = 0;      // bytes 4-7 as one little-endian word
  std::uint32_t header_size = 0;  // offset of the program stream
  std::uint32_t stream_size = 0;  // bytes of the program stream
  std::int64_t presentation_start = 0;
  std::int64_t presentation_end = 0;
  std::vector<PsmfStream> streams;
};

// The magic "PSMF" as a little-endian word.
inline constexpr std::uint32_t kPsmfMagic = 0x464D5350;
// What read_psmf_header reads from guest memory.
inline constexpr std::uint32_t kPsmfHeaderReadSize = 2048;

// None unless the bytes hold "PSMF", a stream count at 128 and all its entries.
std::optional<PsmfHeader> parse_psmf_header(std::span<const std::uint8_t> bytes);
// The header in the 2048 guest bytes at address; none when they are not all
// valid guest memory.
std::optional<PsmfHeader> read_psmf_header(const tandril::GuestMemory& memory, std::uint32_t address);

// 0 AVC video, 1 ATRAC, 2 PCM, 3 anything else.
int psmf_stream_kind(const PsmfStream& stream);
// The stream's number within its kind.
int psmf_stream_number(const PsmfStream& stream);

}  // namespace velmora::movie
