#pragma once

// AT3 (RIFF/WAVE) files built byte by byte for the ATRAC tests: chunks with
// their pad bytes, and data chunks of numbered frames.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& bytes, std::uint16_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value));
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

inline void put32(Bytes& bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline void put_tag(Bytes& bytes, std::string_view tag) { bytes.insert(bytes.end(), tag.begin(), tag.end()); }

// A RIFF/WAVE file: chunks with their pad bytes; the RIFF size is the bytes
// written (a data chunk's payload need not be written).
struct At3Writer {
  Bytes bytes;

  explicit At3Writer(std::string_view riff = "RIFF", std::string_view wave = "WAVE") {
    put_tag(bytes, riff);
    put32(bytes, 0);
    put_tag(bytes, wave);
  }

  At3Writer& chunk(std::string_view id, const Bytes& payload, std::optional<std::uint32_t> declared = {}) {
    put_tag(bytes, id);
    put32(bytes, declared.value_or(static_cast<std::uint32_t>(payload.size())));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    if (payload.size() % 2 == 1) bytes.push_back(0xEE);
    return *this;
  }

  At3Writer& fmt(std::uint16_t tag, std::uint16_t channels, std::uint16_t block_align, std::size_t size = 52) {
    Bytes payload;
    put16(payload, tag);
    put16(payload, channels);
    put32(payload, 44100);
    put32(payload, 16000);
    put16(payload, block_align);
    for (std::size_t i = payload.size(); i < size; ++i) payload.push_back(static_cast<std::uint8_t>(i));
    payload.resize(size);
    return chunk("fmt ", payload);
  }

  At3Writer& fact(std::uint32_t total, std::optional<std::uint32_t> delay = {}) {
    Bytes payload;
    put32(payload, total);
    if (delay) put32(payload, *delay);
    return chunk("fact", payload);
  }

  At3Writer& smpl(std::uint32_t start, std::uint32_t end, std::uint32_t loops = 1) {
    Bytes payload(28, 0);
    put32(payload, loops);
    put32(payload, 0);
    put32(payload, 0);  // loop record: id
    put32(payload, 0);  //   type
    put32(payload, start);
    put32(payload, end);
    put32(payload, 0);
    put32(payload, 0);
    return chunk("smpl", payload);
  }

  At3Writer& data(std::uint32_t size) { return chunk("data", {}, size); }

  // A data chunk of count frames of align bytes, each beginning with its
  // index as a little-endian word (the test decoders read it back).
  At3Writer& numbered_frames(std::uint32_t count, std::uint32_t align) {
    Bytes payload(std::size_t{count} * align, 0);
    for (std::uint32_t f = 0; f < count; ++f) {
      for (std::uint32_t i = 0; i < 4 && i < align; ++i)
        payload[std::size_t{f} * align + i] = static_cast<std::uint8_t>(f >> (8 * i));
    }
    return chunk("data", payload);
  }

  // A data chunk of count ATRAC3plus frames that hold only their terminator
  // (0x60, then zeros): each decodes to 2048 silent samples.
  At3Writer& terminator_frames(std::uint32_t count, std::uint32_t align) {
    Bytes payload(std::size_t{count} * align, 0);
    for (std::uint32_t f = 0; f < count; ++f) payload[std::size_t{f} * align] = 0x60;
    return chunk("data", payload);
  }

  Bytes finish() {
    Bytes out = bytes;
    const std::uint32_t riff = static_cast<std::uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
    return out;
  }
};

}  // namespace velmora
