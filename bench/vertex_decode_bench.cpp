// Vertices per second of the CPU vertex decoder: the specialised decoders
// against the generic path, for a common through-mode type, a transform-mode
// type and a skinned one.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/guest_memory.h"
#include "ge/vertex_decode.h"

namespace {

constexpr std::uint32_t kBase = 0x08800000;
constexpr std::uint32_t kCount = 4096;

struct Setup {
  tandril::GuestMemory memory{0x02000000};
  float bones[96] = {};
  Setup() {
    std::mt19937 rng(7);
    for (std::uint32_t i = 0; i < kCount * 68; i += 4) memory.store32(kBase + i, rng() & 0x3F7F7F7F);
    for (int b = 0; b < 8; ++b) bones[12 * b] = bones[12 * b + 4] = bones[12 * b + 8] = 1.0f;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

template <bool Fast>
void decode(benchmark::State& state) {
  const auto type = static_cast<std::uint32_t>(state.range(0));
  std::vector<velmora::gpu::DecodedVertex> out;
  Setup& s = setup();
  for (auto _ : state) {
    if (Fast) {
      velmora::gpu::decode_vertices(s.memory, kBase, type, kCount, out, s.bones);
    } else {
      velmora::gpu::decode_vertices_generic(s.memory, kBase, type, kCount, out, s.bones);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kCount);
}

// 0x80011E: through, 16-bit uv, 8888 colour, 16-bit position.
// 0x1BF: float uv, 8888 colour, 8-bit normal, float position.
// 0xC320: four 8-bit weights, 8-bit normal, 16-bit position (skinned).
BENCHMARK(decode<true>)->Name("VertexDecode/specialised")->Arg(0x80011E)->Arg(0x1BF)->Arg(0xC320);
BENCHMARK(decode<false>)->Name("VertexDecode/generic")->Arg(0x80011E)->Arg(0x1BF)->Arg(0xC320);

}  // namespace
