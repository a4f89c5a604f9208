// The store of a written-back frame into guest memory, done at every flip:
// 480x272 RGBA pixels into a 512-wide framebuffer in VRAM, per pixel format,
// the fast form (eight pixels at a time into a row buffer) against the plain
// per-pixel one.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/guest_memory.h"
#include "gpu/write_back.h"

namespace {

using velmora::gpu::WriteBackRecord;

// state.range(0): pixel format (0 5650, 1 5551, 2 4444, 3 8888); range(1): 1
// for the fast form.
void store_frame(benchmark::State& state) {
  tandril::GuestMemory memory{0x02000000};
  std::vector<std::uint32_t> pixels(velmora::gpu::kWriteBackPixels);
  std::mt19937 random(7);
  for (std::uint32_t& p : pixels) p = random();
  const WriteBackRecord record{0x04000000, 512, static_cast<std::uint32_t>(state.range(0))};
  const bool fast = state.range(1) != 0;
  for (auto _ : state) {
    const bool stored = fast ? velmora::gpu::store_frame_fast(memory, record, pixels.data())
                             : velmora::gpu::store_frame_plain(memory, record, pixels.data());
    benchmark::DoNotOptimize(stored);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(velmora::gpu::kWriteBackBytes));
  state.SetLabel(fast ? "fast" : "plain");
}
BENCHMARK(store_frame)->ArgsProduct({{0, 1, 2, 3}, {1, 0}})->Unit(benchmark::kMicrosecond);

}  // namespace
