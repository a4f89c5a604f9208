// Movie pictures converted into a frame buffer in guest memory: one 480x272
// picture a round, in RGBA 8888 (mode 3) and RGB 5650 (mode 0).

#include <benchmark/benchmark.h>

#include "core/guest_memory.h"
#include "media/mpeg_decoding.h"

namespace {

using namespace velmora;

// A picture with varied samples, video range.
DecodedPicture make_picture() {
  DecodedPicture picture;
  picture.width = 480;
  picture.height = 272;
  picture.y.resize(480 * 272);
  picture.cb.resize(240 * 136);
  picture.cr.resize(240 * 136);
  for (std::size_t i = 0; i < picture.y.size(); ++i) picture.y[i] = static_cast<std::uint8_t>(16 + (i * 7) % 220);
  for (std::size_t i = 0; i < picture.cb.size(); ++i) {
    picture.cb[i] = static_cast<std::uint8_t>(16 + (i * 13) % 224);
    picture.cr[i] = static_cast<std::uint8_t>(16 + (i * 5) % 224);
  }
  return picture;
}

void BM_ConvertPictureRows(benchmark::State& state) {
  const auto mode = static_cast<std::uint32_t>(state.range(0));
  tandril::GuestMemory memory(0x02000000);
  const DecodedPicture picture = make_picture();
  for (auto _ : state) {
    movie::convert_picture_rows(memory, 0x04000000, 512, mode, picture);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 480 * 272);
  state.counters["pictures/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConvertPictureRows)->Arg(3)->Arg(0);

}  // namespace
