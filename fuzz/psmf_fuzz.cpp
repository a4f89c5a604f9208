// libFuzzer target for PSMF movie files: the header (the game's buffer and the
// player's file both go through parse_psmf_header) and then the program
// stream from the header's offset, cut into 2048-byte packs for the demuxer.
// Neither may read past the bytes it is given; a header it accepts holds only
// the streams its table announces.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "media/ps_demuxer.h"

#include "media/psmf_header.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<velmora::movie::PsmfHeader> header = velmora::movie::parse_psmf_header(std::span(data, size));
  if (!header) return 0;
  check(size >= 4 && data[0] == 'P' && data[1] == 'S' && data[2] == 'M' && data[3] == 'F');
  for (const velmora::movie::PsmfStream& stream : header->streams) {
    const int kind = velmora::movie::psmf_stream_kind(stream);
    check(kind >= 0 && kind <= 3);
    (void)velmora::movie::psmf_stream_number(stream);
  }
  if (header->header_size >= size) return 0;
  velmora::PsDemuxer demuxer;
  const std::span<const std::uint8_t> stream(data + header->header_size, size - header->header_size);
  for (std::size_t at = 0; at < stream.size(); at += 2048) {
    demuxer.feed(stream.subspan(at, std::min<std::size_t>(2048, stream.size() - at)));
    while (demuxer.pop_video() || demuxer.pop_audio()) {
    }
  }
  demuxer.finish();
  while (demuxer.pop_video() || demuxer.pop_audio()) {
  }
  return 0;
}
