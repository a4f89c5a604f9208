// The developer memory tools' searches over all of guest RAM: one 32 MiB
// scan for a 32-bit integer and one for a float (each a first-frame scan).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/memory_tools.h"

namespace {

void scan(benchmark::State& state, const char* name, const char* value) {
  tandril::Runtime runtime(0x02000000);
  runtime.memory().store32(0x08100000, 42);
  ::setenv(name, value, 1);
  // The scan lines go to /dev/null while the benchmark runs.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  for (auto _ : state) {
    velmora::reset_memory_tools();
    velmora::run_memory_tools_with_probe(runtime, nullptr);
  }
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null);
  ::unsetenv(name);
  velmora::reset_memory_tools();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 0x02000000);
}

void BM_MemoryToolsIntScan(benchmark::State& state) { scan(state, "FARROW_FIND_INT32", "42"); }
BENCHMARK(BM_MemoryToolsIntScan)->Unit(benchmark::kMillisecond);

void BM_MemoryToolsFloatScan(benchmark::State& state) { scan(state, "FARROW_FIND_FLOAT", "1.5"); }
BENCHMARK(BM_MemoryToolsFloatScan)->Unit(benchmark::kMillisecond);

}  // namespace
