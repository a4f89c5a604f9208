#pragma once

// Test material for the movie code: the streams made at build time by ffmpeg,
// the access units of an H.264 elementary stream, and a small program-stream
// packer that writes 2048-byte packs the way PSMF movies hold them (video in
// stream 0xE0, ATRAC3plus in private stream 1 sub-stream 0, padding packets),
// plus a PSMF header writer.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velmora::testing_support {

using Bytes = std::vector<std::uint8_t>;

inline std::filesystem::path media_stream(const char* name) {
  return std::filesystem::path(FARROW_MEDIA_STREAMS) / name;
}

inline Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The access units of an elementary stream: each begins at a delimiter NAL
// (00 00 01 09, or 00 00 00 01 09), the first one at the start of the stream.
inline std::vector<Bytes> access_units(const Bytes& es) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 4 <= es.size(); ++i) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && (es[i + 3] & 0x1F) == 9) {
      starts.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
      i += 3;
    }
  }
  std::vector<Bytes> units;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
    units.emplace_back(es.begin() + static_cast<std::ptrdiff_t>(starts[k]), es.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return units;
}

// One piece of a stream to pack: a video access unit or an audio block, and
// the time stamp its first PES packet carries (-1: none).
struct StreamPiece {
  bool audio = false;
  Bytes bytes;
  std::int64_t pts = -1;
  std::uint8_t sub_stream = 0;  // audio: private stream 1 sub-stream
};

inline void put_timestamp(Bytes& out, std::uint8_t prefix, std::int64_t ts) {
  out.push_back(static_cast<std::uint8_t>((prefix << 4) | (((ts >> 30) & 7) << 1) | 1));
  out.push_back(static_cast<std::uint8_t>(ts >> 22));
  out.push_back(static_cast<std::uint8_t>((((ts >> 15) & 0x7F) << 1) | 1));
  out.push_back(static_cast<std::uint8_t>(ts >> 7));
  out.push_back(static_cast<std::uint8_t>(((ts & 0x7F) << 1) | 1));
}

inline void put_pack_header(Bytes& pack) {
  const std::uint8_t header[14] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8};
  pack.insert(pack.end(), header, header + 14);  // byte 13: no stuffing
}

inline void put_padding(Bytes& pack, std::size_t total) {
  const std::size_t length = total - 6;
  pack.insert(pack.end(), {0, 0, 1, 0xBE, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
  pack.insert(pack.end(), length, 0xFF);
}

// Packs the pieces into 2048-byte packs, in order. A piece that does not fit
// goes on in the next pack in packets without a time stamp; the rest of a
// pack is a padding packet.
inline std::vector<Bytes> pack_stream(const std::vector<StreamPiece>& pieces) {
  constexpr std::size_t kPack = 2048;
  std::vector<Bytes> packs;
  Bytes pack;
  put_pack_header(pack);
  const auto close_pack = [&] {
    const std::size_t room = kPack - pack.size();
    if (room > 0) put_padding(pack, room);
    packs.push_back(pack);
    pack.clear();
    put_pack_header(pack);
  };
  for (const StreamPiece& piece : pieces) {
    std::size_t done = 0;
    bool first = true;
    while (done < piece.bytes.size()) {
      const bool with_pts = first && piece.pts >= 0;
      const std::size_t header = 9 + (with_pts ? 5 : 0) + (piece.audio ? 4 : 0);
      std::size_t room = kPack - pack.size();
      if (room < header + 1 + 6) {
        close_pack();
        room = kPack - pack.size();
      }
      std::size_t take = std::min(piece.bytes.size() - done, room - header);
      // Leave either nothing or room for a padding packet.
      const std::size_t left = room - header - take;
      if (left > 0 && left < 6) {
        if (take <= 6 - left) {
          close_pack();
          continue;
        }
        take -= 6 - left;
      }
      const std::size_t length = header - 6 + take;
      pack.insert(pack.end(), {0, 0, 1, static_cast<std::uint8_t>(piece.audio ? 0xBD : 0xE0),
                               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0x81,
                               static_cast<std::uint8_t>(with_pts ? 0x80 : 0), static_cast<std::uint8_t>(with_pts ? 5 : 0)});
      if (with_pts) put_timestamp(pack, 2, piece.pts);
      if (piece.audio) pack.insert(pack.end(), {piece.sub_stream, 0, 0, 0});
      pack.insert(pack.end(), piece.bytes.begin() + static_cast<std::ptrdiff_t>(done),
                  piece.bytes.begin() + static_cast<std::ptrdiff_t>(done + take));
      done += take;
      first = false;
      if (pack.size() == kPack) {
        packs.push_back(pack);
        pack.clear();
        put_pack_header(pack);
      }
    }
  }
  if (pack.size() > 14) close_pack();
  return packs;
}

// An ATRAC3plus frame: sync 0F D0, channel code 2 and size field 0x5C (752
// bytes in all), then data of 744 bytes.
inline Bytes atrac_frame(std::uint8_t fill) {
  Bytes frame = {0x0F, 0xD0, static_cast<std::uint8_t>((2 << 2) | (0x5C >> 8)), 0x5C, 0, 0, 0, 0};
  frame.insert(frame.end(), 744, fill);
  return frame;
}

struct PsmfStreamEntry {
  std::uint8_t stream_id;
  std::uint8_t private_id;
  std::uint8_t info0;
  std::uint8_t info1;
};

// A PSMF header of the given streams (size: the bytes written, at least the
// header itself).
inline Bytes psmf_header(const std::vector<PsmfStreamEntry>& streams, std::uint32_t header_size,
                         std::uint32_t stream_size, std::int64_t start, std::int64_t end, std::size_t size = 0) {
  Bytes b(std::max<std::size_t>(size, 130 + 16 * streams.size()), 0);
  b[0] = 'P', b[1] = 'S', b[2] = 'M', b[3] = 'F';
  b[4] = '0', b[5] = '0', b[6] = '1', b[7] = '5';
  for (int i = 0; i < 4; ++i) {
    b[8 + i] = static_cast<std::uint8_t>(header_size >> (24 - 8 * i));
    b[12 + i] = static_cast<std::uint8_t>(stream_size >> (24 - 8 * i));
  }
  for (int i = 0; i < 6; ++i) {
    b[84 + i] = static_cast<std::uint8_t>(start >> (40 - 8 * i));
    b[90 + i] = static_cast<std::uint8_t>(end >> (40 - 8 * i));
  }
  b[128] = static_cast<std::uint8_t>(streams.size() >> 8);
  b[129] = static_cast<std::uint8_t>(streams.size());
  for (std::size_t k = 0; k < streams.size(); ++k) {
    std::uint8_t* e = b.data() + 130 + 16 * k;
    e[0] = streams[k].stream_id;
    e[1] = streams[k].private_id;
    e[12] = streams[k].info0;
    e[13] = streams[k].info1;
  }
  return b;
}

}  // namespace velmora::testing_support
