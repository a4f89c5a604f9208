// SHA-256 over one buffer: BM_Sha256 with the block function every digest
// uses (the CPU's SHA instructions where it has them), BM_Sha256Portable with
// the plain C++ one, for comparison.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/sha256.h"

namespace {

std::vector<std::uint8_t> bench_bytes(std::int64_t size) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131);
  return data;
}

void BM_Sha256(benchmark::State& state) {
  const std::vector<std::uint8_t> data = bench_bytes(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(tandril::sha256_hex(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(4096)->Arg(4 << 20);

void BM_Sha256Portable(benchmark::State& state) {
  const std::vector<std::uint8_t> data = bench_bytes(state.range(0));
  for (auto _ : state) {
    tandril::Sha256 hash(tandril::sha256_blocks_portable);
    hash.update(data);
    benchmark::DoNotOptimize(hash.hex_digest());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256Portable)->Arg(4 << 20);

}  // namespace
