// Movie streams: demuxing packs, and decoding a 480x272 picture with its
// plane copy.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "media/h264_decoder.h"
#include "media/ps_demuxer.h"

namespace {

using namespace velmora;
using Bytes = std::vector<std::uint8_t>;

#ifdef FARROW_MEDIA_STREAMS
// A file that cannot be opened yields an empty buffer, just like the build without
// FARROW_MEDIA_STREAMS, so BM_DecodePicture has a single case to check: no units.
Bytes read_stream(const char* name) {
  std::ifstream in(std::filesystem::path(FARROW_MEDIA_STREAMS) / name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
#else
Bytes read_stream(const char*) { return {}; }
#endif

// Splits the stream before each start code whose NAL type (low five bits) is 9, the access unit
// delimiter. Bytes ahead of the first delimiter are dropped, and a stream without one gives no
// units.
std::vector<Bytes> units_of(const Bytes& es) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 4 <= es.size(); ++i) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && (es[i + 3] & 0x1F) == 9) {
      // A zero just before 0 0 1 belongs to a four-byte start code, so it goes with the new unit:
      // 0 0 0 1 9 at offset 100 matches at 101 but starts at 100.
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

// 64 packs of one video packet each (2025 payload bytes, a delimiter every
// 6000 bytes or so) and a padding packet.
std::vector<Bytes> make_packs() {
  std::vector<Bytes> packs;
  for (int n = 0; n < 64; ++n) {
    Bytes pack = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8};
    const std::size_t payload = 2048 - 14 - 9;
    // The length field counts the three header bytes after it too: 2025 + 3 = 2028, stored as 0x07
    // 0xEC.
    pack.insert(pack.end(), {0, 0, 1, 0xE0, static_cast<std::uint8_t>((payload + 3) >> 8),
                             static_cast<std::uint8_t>(payload + 3), 0x81, 0, 0});
    // The set high bit keeps zeros and ones out of the filler, so it cannot form a start code by
    // chance.
    for (std::size_t i = 0; i < payload; ++i) pack.push_back(static_cast<std::uint8_t>(0x80 | (i * 7)));
    if (n % 3 == 0) {
      const std::uint8_t aud[] = {0, 0, 0, 1, 9, 0x10};
      // Overwrites filler 100 bytes past the 23 header bytes, so the pack stays 2048 bytes long.
      std::copy(std::begin(aud), std::end(aud), pack.begin() + 23 + 100);
    }
    packs.push_back(pack);
  }
  return packs;
}

void BM_DemuxerFeed(benchmark::State& state) {
  const std::vector<Bytes> packs = make_packs();
  PsDemuxer demuxer;
  for (auto _ : state) {
    for (const Bytes& pack : packs) {
      demuxer.feed(pack);
      while (demuxer.has_video()) benchmark::DoNotOptimize(demuxer.pop_video());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packs.size() * 2048));
}
BENCHMARK(BM_DemuxerFeed);

// One picture a round: the 12 units of the test stream decoded in turn (the
// decoder is flushed and restarted at the end of the stream).
void BM_DecodePicture(benchmark::State& state) {
  const std::vector<Bytes> units = units_of(read_stream("es.h264"));
  if (units.empty()) {
    state.SkipWithError("the media test streams are not made");
    return;
  }
  H264Decoder decoder;
  decoder.open();
  DecodedPicture picture;
  std::size_t next = 0;
  std::int64_t pictures = 0;
  for (auto _ : state) {
    // A unit need not give a picture at once, so pictures are counted apart from rounds.
    if (decoder.send(units[next], picture)) ++pictures;
    if (++next == units.size()) {
      while (decoder.drain(picture)) ++pictures;
      decoder.flush();
      next = 0;
    }
  }
  state.counters["pictures"] = static_cast<double>(pictures);
}
BENCHMARK(BM_DecodePicture);

}  // namespace
