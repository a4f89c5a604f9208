// Guest memory through the MemoryOps table (as recompiled code calls it) on
// RAM, VRAM and the scratchpad, and the registry lookup of every dispatch.

#include <benchmark/benchmark.h>

#include "core/guest_memory.h"
#include "core/runtime.h"

namespace {

using namespace tandril;

constexpr u32 kRamBytes = 0x02000000;

struct Region {
  const char* name;
  u32 base;
  u32 span;  // bytes walked, a power of two
};

constexpr Region kRegions[] = {
    {"ram", 0x08800000, 0x10000},
    {"vram", 0x04000000, 0x10000},
    {"scratchpad", 0x00010000, 0x4000},
};

// The table is read through a volatile pointer so that the calls stay
// indirect, as they are from recompiled code.
const MemoryOps* volatile g_ops = &kMemoryOps;

void BM_Read32(benchmark::State& state) {
  const Region& region = kRegions[state.range(0)];
  GuestMemory memory(kRamBytes);
  const MemoryOps* ops = g_ops;
  u32 offset = 0;
  u32 sum = 0;
  for (auto _ : state) {
    sum += ops->read32(&memory, region.base + offset);
    offset = (offset + 4) & (region.span - 1);
  }
  benchmark::DoNotOptimize(sum);
  state.SetLabel(region.name);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Read32)->DenseRange(0, 2);

void BM_Store32(benchmark::State& state) {
  const Region& region = kRegions[state.range(0)];
  GuestMemory memory(kRamBytes);
  const MemoryOps* ops = g_ops;
  u32 offset = 0;
  u32 value = 0;
  for (auto _ : state) {
    ops->store32(&memory, region.base + offset, value++);
    offset = (offset + 4) & (region.span - 1);
  }
  benchmark::ClobberMemory();
  state.SetLabel(region.name);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Store32)->DenseRange(0, 2);

// The inline fast path the interpreter uses (no table).
void BM_Read32InlineRam(benchmark::State& state) {
  GuestMemory memory(kRamBytes);
  u32 offset = 0;
  u32 sum = 0;
  for (auto _ : state) {
    sum += memory_op_read32(&memory, 0x08800000 + offset);
    offset = (offset + 4) & 0xFFFF;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Read32InlineRam);

void fn(Runtime*, AllegrexContext*) {}

// Runtime::lookup: 0 = a dense RAM hit, 1 = a dense miss, 2 = the map
// (scratchpad registration).
void BM_Lookup(benchmark::State& state) {
  Runtime runtime(kRamBytes);
  for (u32 a = 0x08804000; a < 0x08904000; a += 16) runtime.register_function(a, fn, "f");
  runtime.register_function(0x00010000, fn, "scratchpad");
  static constexpr const char* kLabels[] = {"dense hit", "dense miss", "map"};
  const u32 base = state.range(0) == 0 ? 0x08804000 : state.range(0) == 1 ? 0x08804004 : 0x00010000;
  const u32 stride = state.range(0) == 2 ? 0 : 16;
  u32 offset = 0;
  u64 found = 0;
  for (auto _ : state) {
    found += runtime.lookup(base + offset) != nullptr;
    offset = (offset + stride) & 0xFFFF0;
  }
  benchmark::DoNotOptimize(found);
  state.SetLabel(kLabels[state.range(0)]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup)->DenseRange(0, 2);

}  // namespace
