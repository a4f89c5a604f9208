/*
 * Turns the first bytes of a PSMF movie into a PsmfHeader and sorts its stream entries into kinds.
 * read_psmf_header copies a fixed block out of guest memory and passes it to parse_psmf_header,
 * which checks magic and length before it reads the fields behind them. Input that fails gives no
 * header at all, never a partly filled one. The kind and number helpers need just the two id bytes
 * of an entry.
 */
#include "media/psmf_header.h"

#include <array>

namespace velmora::movie {

namespace {

std::uint32_t big32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::int64_t big48(const std::uint8_t* p) {
  std::int64_t value = 0;
  for (int i = 0; i < 6; ++i) value = (value << 8) | p[i];
  return value;
}

}  // namespace

std::optional<PsmfHeader> parse_psmf_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 130) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  if (p[0] != 'P' || p[1] != 'S' || p[2] != 'M' || p[3] != 'F') return std::nullopt;
  const std::uint32_t count = (std::uint32_t{p[128]} << 8) | p[129];
  // Two streams need 130 + 32 = 162 bytes. A 2048-byte block has room for 119 entries, ending at
  // 2034, so a larger count is refused there.
  if (bytes.size() < 130 + std::uint64_t{16} * count) return std::nullopt;
  PsmfHeader header;
  header.version = std::uint32_t{p[4]} | (std::uint32_t{p[5]} << 8) | (std::uint32_t{p[6]} << 16) |
                   (std::uint32_t{p[7]} << 24);
  header.header_size = big32(p + 8);
  header.stream_size = big32(p + 12);
  header.presentation_start = big48(p + 84);
  header.presentation_end = big48(p + 90);
  header.streams.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = p + 130 + 16 * i;
    header.streams.push_back(PsmfStream{entry[0], entry[1], entry[12], entry[13]});
  }
  return header;
}

std::optional<PsmfHeader> read_psmf_header(const tandril::GuestMemory& memory, std::uint32_t address) {
  if (!memory.valid(address, kPsmfHeaderReadSize)) return std::nullopt;
  std::array<std::uint8_t, kPsmfHeaderReadSize> bytes;
  memory.copy_out(address, bytes);
  return parse_psmf_header(bytes);
}

int psmf_stream_kind(const PsmfStream& stream) {
  if ((stream.stream_id & 0xF0) == 0xE0) return 0;
  if (stream.stream_id != 0xBD) return 3;
  // For a 0xBD stream the sub-stream id decides: 0x12 is kind 2, and its low four bits make it
  // number 2.
  if (stream.private_stream_id <= 0x0F) return 1;
  if (stream.private_stream_id <= 0x1F) return 2;
  return 3;
}

int psmf_stream_number(const PsmfStream& stream) {
  return stream.stream_id == 0xBD ? stream.private_stream_id & 0x0F : stream.stream_id & 0x0F;
}

}  // namespace velmora::movie
