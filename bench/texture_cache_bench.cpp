// The texture cache runs inside every textured draw: a lookup hit (the last
// lookup's seven values and a generation check) against the content key a
// miss would compute, and the decode pool's throughput with 1, 2 and 3
// workers.

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "ge/texture_decode.h"
#include "gpu/decode_pool.h"
#include "gpu/renderer_impl.h"

namespace {

using namespace velmora;

constexpr std::uint32_t kAt = 0x08800000;

tandril::GuestMemory& bench_memory() {
  static tandril::GuestMemory memory(0x02000000);
  static const bool filled = [] {
    std::mt19937 random(5);
    std::vector<std::uint8_t> bytes(0x200000);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    memory.copy_in(kAt, bytes);
    return true;
  }();
  (void)filled;
  return memory;
}

// 0: 8888 64x64 (16 KiB, every byte hashed); 1: CLUT8 256x256 (64 KiB);
// 2: 8888 256x256 (256 KiB, sampled).
gpu::TextureState shape(int which) {
  gpu::TextureState t;
  t.enabled = 1;
  t.address = kAt;
  t.format = which == 1 ? 5 : 3;
  t.width = t.height = which == 0 ? 64 : 256;
  t.buffer_width = t.width;
  t.clut_address = kAt + 0x180000;
  t.clut_format = 3;
  t.clut_mask = 0xFF;
  return t;
}

void BM_TextureLookupHit(benchmark::State& state) {
  // A hit touches no Vulkan object: a renderer record without a device will do.
  tandril::GuestMemory& memory = bench_memory();
  auto impl = std::make_unique<gpu::VulkanRenderer::Impl>();
  gpu::DrawCall draw;
  draw.texture = shape(static_cast<int>(state.range(0)));
  draw.through = 1;
  impl->texture_cache[gpu::texture_content_key(memory, draw.texture)] = gpu::TextureEntry{};
  impl->lookup_texture(memory, draw);  // resolves the lookup
  for (auto _ : state) benchmark::DoNotOptimize(impl->lookup_texture(memory, draw));
  impl->texture_cache.clear();
}
BENCHMARK(BM_TextureLookupHit)->Arg(0)->Arg(1)->Arg(2);

void BM_TextureContentKey(benchmark::State& state) {
  tandril::GuestMemory& memory = bench_memory();
  const gpu::TextureState t = shape(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(gpu::texture_content_key(memory, t));
}
BENCHMARK(BM_TextureContentKey)->Arg(0)->Arg(1)->Arg(2);

// 64 CLUT8 256x256 textures decoded by the pool's workers alone (the
// benchmark thread only waits); bytes are decoded pixel bytes.
void BM_DecodePool(benchmark::State& state) {
  tandril::GuestMemory& memory = bench_memory();
  const gpu::TextureState t = shape(1);
  gpu::DecodeJob source;
  if (!gpu::prepare_decode_job(memory, t, source)) {
    state.SkipWithError("the texture cannot be captured");
    return;
  }
  constexpr int kJobs = 64;
  auto pool = gpu::make_decode_pool(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::shared_ptr<gpu::DecodeJob>> jobs;
    for (int i = 0; i < kJobs; ++i) jobs.push_back(std::make_shared<gpu::DecodeJob>(source));
    state.ResumeTiming();
    for (auto& job : jobs) gpu::push_decode_job(*pool, job);
    std::unique_lock lock(pool->mutex);
    pool->done.wait(lock, [&] {
      for (const auto& job : jobs) {
        if (job->done == 0) return false;
      }
      return true;
    });
  }
  state.SetBytesProcessed(state.iterations() * kJobs * std::int64_t{t.width} * t.height * 4);
}
BENCHMARK(BM_DecodePool)->Arg(1)->Arg(2)->Arg(3)->UseRealTime();

}  // namespace
