// Texture decoding throughput in texels per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/guest_memory.h"
#include "ge/texture_decode.h"

namespace {

using velmora::gpu::TextureState;

// The palette lies 2 MiB above the texture, well clear of the largest fill here, 256 KiB.
constexpr std::uint32_t kTex = 0x08400000;
constexpr std::uint32_t kClut = 0x08600000;

// The fixed seed gives the same bytes on every run, which keeps results comparable. Bits 16 to 23
// are stored because the low bits of such a generator repeat after short periods.
void fill(tandril::GuestMemory& memory, std::uint32_t address, std::uint32_t length) {
  std::uint32_t x = 12345;
  for (std::uint32_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    memory.store8(address + i, std::uint8_t(x >> 16));
  }
}

TextureState clut8_swizzled() {
  TextureState t;
  t.address = kTex;
  t.width = 256;
  t.height = 256;
  t.format = 5;
  t.swizzled = 1;
  t.clut_address = kClut;
  t.clut_format = 3;
  // Lets all 256 values of an 8-bit index through.
  t.clut_mask = 0xFF;
  return t;
}

void BM_Clut8SwizzledSync(benchmark::State& state) {
  tandril::GuestMemory memory{0x02000000};
  fill(memory, kTex, 256 * 256);
  fill(memory, kClut, 2048);
  const TextureState t = clut8_swizzled();
  // Declared outside the loop so that its storage can be reused from round to round.
  std::vector<std::uint32_t> pixels;
  for (auto _ : state) {
    velmora::gpu::check_texture_decode(memory, t, pixels);
    benchmark::DoNotOptimize(pixels.data());
  }
  // Items are texels, 65536 a round, so the items rate reads as texels per second.
  state.SetItemsProcessed(state.iterations() * 256 * 256);
}
BENCHMARK(BM_Clut8SwizzledSync);

void BM_Clut8SwizzledJob(benchmark::State& state) {
  tandril::GuestMemory memory{0x02000000};
  fill(memory, kTex, 256 * 256);
  fill(memory, kClut, 2048);
  velmora::gpu::DecodeJob job;
  // The job is prepared once, before timing starts, so the loop measures decode_texture alone,
  // which is handed the job and no guest memory.
  velmora::gpu::prepare_decode_job(memory, clut8_swizzled(), job);
  for (auto _ : state) {
    velmora::gpu::decode_texture(job, job.pixels);
    benchmark::DoNotOptimize(job.pixels.data());
  }
  state.SetItemsProcessed(state.iterations() * 256 * 256);
}
BENCHMARK(BM_Clut8SwizzledJob);

void BM_Dxt1(benchmark::State& state) {
  tandril::GuestMemory memory{0x02000000};
  // DXT1 packs a 4x4 block into 8 bytes, half a byte per texel, so the texture takes 32768 bytes.
  fill(memory, kTex, 256 * 256 / 2);
  TextureState t;
  t.address = kTex;
  t.width = 256;
  t.height = 256;
  t.format = 8;
  std::vector<std::uint32_t> pixels;
  for (auto _ : state) {
    velmora::gpu::check_texture_decode(memory, t, pixels);
    benchmark::DoNotOptimize(pixels.data());
  }
  state.SetItemsProcessed(state.iterations() * 256 * 256);
}
BENCHMARK(BM_Dxt1);

// Other formats through the synchronous road: 8888 linear, 5650 swizzled, DXT5.
void BM_Format(benchmark::State& state, unsigned format, bool swizzled) {
  tandril::GuestMemory memory{0x02000000};
  // Sized for the widest format, 8888 at four bytes per texel; 5650 needs half of it and DXT5 a
  // quarter.
  fill(memory, kTex, 256 * 256 * 4);
  TextureState t;
  t.address = kTex;
  t.width = 256;
  t.height = 256;
  t.format = std::uint8_t(format);
  t.swizzled = swizzled ? 1 : 0;
  std::vector<std::uint32_t> pixels;
  for (auto _ : state) {
    velmora::gpu::check_texture_decode(memory, t, pixels);
    benchmark::DoNotOptimize(pixels.data());
  }
  state.SetItemsProcessed(state.iterations() * 256 * 256);
}
// The second argument only names the case; the values after it are passed on as format and
// swizzled.
BENCHMARK_CAPTURE(BM_Format, 8888, 3, false);
BENCHMARK_CAPTURE(BM_Format, 5650_swizzled, 0, true);
BENCHMARK_CAPTURE(BM_Format, dxt5, 10, false);

}  // namespace
