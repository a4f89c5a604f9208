// Pipeline lookups per draw: the one-entry cache against the map alone
// (FARROW_NO_LOOKUP_CACHE), for a draw list whose state stays the same and
// one whose state changes every few draws. The map holds 64 made pipelines
// (stand-in handles: no device is needed, nothing is made).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "gpu/renderer_impl.h"

namespace {

using velmora::gpu::PipelineKey;
using Impl = velmora::gpu::VulkanRenderer::Impl;

PipelineKey key_number(std::uint32_t n) {
  PipelineKey key;
  key.blend = n % 2;
  key.src_factor = 2 + n % 3;
  key.dst_factor = 3;
  key.depth_test = 1;
  key.depth_write = (n / 2) % 2;
  key.depth_func = 4 + n % 4;
  key.color_mask = 15;
  key.alpha_test = (n / 8) % 2;
  key.cull = (n / 16) % 2;
  key.raw_vertices = (n / 32) % 2;
  return key;
}

// state.range(0): draws in a row with equal state; state.range(1): the
// one-entry cache on.
void find_pipeline(benchmark::State& state) {
  Impl impl;
  for (std::uint32_t n = 0; n < 64; ++n) {
    impl.pipelines.emplace(key_number(n), reinterpret_cast<VkPipeline>(static_cast<std::uintptr_t>(n + 1)));
  }
  impl.lookup_cache_on = state.range(1) != 0;
  const auto run = static_cast<std::uint32_t>(state.range(0));
  std::vector<PipelineKey> draws;
  for (std::uint32_t i = 0; i < 4096; ++i) draws.push_back(key_number((i / run) * 37 % 64));
  for (auto _ : state) {
    for (const PipelineKey& key : draws) benchmark::DoNotOptimize(impl.find_pipeline(key));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(draws.size()));
  impl.pipelines.clear();  // stand-ins, never destroyed
}

}  // namespace

BENCHMARK(find_pipeline)->Name("FindPipeline")->ArgNames({"run", "cache"})->ArgsProduct({{4096, 8, 1}, {1, 0}});
