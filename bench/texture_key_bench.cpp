// Texture keys run inside every draw that a pack may replace: the key of
// common texture shapes with both hashes, and the matching look-ups.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "texpack/texture_key.h"

namespace {

using namespace velmora;

constexpr std::uint32_t kKeyTexturesAt = 0x08800000;

tandril::GuestMemory& key_bench_memory() {
  static tandril::GuestMemory memory(0x02000000);
  static const bool filled = [] {
    std::mt19937 random(3);
    std::vector<std::uint8_t> bytes(0x200000);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    memory.copy_in(kKeyTexturesAt, bytes);
    return true;
  }();
  (void)filled;
  return memory;
}

gpu::TextureState key_texture(int which) {
  gpu::TextureState t;
  t.address = kKeyTexturesAt;
  switch (which) {
    case 0:  // RGBA8888 256x256: one piece of 256 KiB
      t.format = 3;
      t.width = t.height = 256;
      t.buffer_width = 256;
      break;
    case 1:  // 4-bit palette 512x512 in a 1024-wide buffer: row by row
      t.format = 4;
      t.width = t.height = 512;
      t.buffer_width = 1024;
      t.clut_address = kKeyTexturesAt + 0x180000;
      t.clut_format = 3;
      t.clut_command = 0xC5000003;
      t.clut_load_bytes = 64;
      t.clut_load_max = 64;
      break;
    default:  // DXT1 256x256
      t.format = 8;
      t.width = t.height = 256;
      t.buffer_width = 256;
      break;
  }
  return t;
}

void BM_TextureKey(benchmark::State& state) {
  tandril::GuestMemory& memory = key_bench_memory();
  const gpu::TextureState t = key_texture(static_cast<int>(state.range(0)));
  TextureKeyOptions options;
  options.hash_kind = static_cast<std::uint8_t>(state.range(1));
  TextureKey key;
  std::uint32_t w = 0, h = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(texture_key(memory, t, 0, options, key, w, h));
    benchmark::DoNotOptimize(key);
  }
  const std::uint64_t bytes = std::uint64_t{t.width} * t.height * (t.format == 3 ? 32 : 4) / 8;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
// Shapes 0 RGBA8888 256x256, 1 4-bit palette 512x512 row by row, 2 DXT1;
// hash 0 XXH32, 1 XXH64.
BENCHMARK(BM_TextureKey)->ArgsProduct({{0, 1, 2}, {0, 1}});

// The seven look-ups of a key that no entry matches, in a pack of 5,000 keys.
void BM_MatchMiss(benchmark::State& state) {
  std::unordered_map<TextureKey, std::string, TextureKeyHash> map;
  std::mt19937_64 random(5);
  for (int i = 0; i < 5000; ++i) map[TextureKey{random(), static_cast<std::uint32_t>(random())}] = "a.png";
  const TextureKey key{0x0880000000000808ull, 0x12345678u};
  for (auto _ : state) benchmark::DoNotOptimize(match_texture_key(map, key, false, false));
}
BENCHMARK(BM_MatchMiss);

}  // namespace
