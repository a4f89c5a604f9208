// The display-list walker: commands per second of a list shaped like a
// game's (per draw: texture and CLUT state, blend and depth, a world matrix,
// lighting, vertex address and type, a primitive), with a recording sink for
// the primitives, from RAM and from VRAM.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "core/guest_memory.h"
#include "ge/ge_processor.h"

namespace {

using velmora::gpu::GeProcessor;

std::uint32_t ge_command(std::uint32_t command, std::uint32_t data) { return (command << 24) | (data & 0xFFFFFF); }

// Returns the number of words written, the end command included.
std::uint32_t build_list(tandril::GuestMemory& memory, std::uint32_t address, int draws) {
  std::vector<std::uint32_t> words;
  words.push_back(ge_command(0x10, 0x080000));
  words.push_back(ge_command(0x9C, 0x000000));
  words.push_back(ge_command(0x9D, 0x000200));
  for (int i = 0; i < draws; ++i) {
    const std::uint32_t n = static_cast<std::uint32_t>(i);
    words.push_back(ge_command(0xA0, 0x100000 + n * 0x800));
    words.push_back(ge_command(0xA8, 0x090100));
    words.push_back(ge_command(0xB8, 0x0808));
    words.push_back(ge_command(0xC3, 5));
    words.push_back(ge_command(0xB0, 0x200000));
    words.push_back(ge_command(0xB1, 0x090000));
    words.push_back(ge_command(0xC4, 0x20));
    words.push_back(ge_command(0xC5, 0x00FF03));
    words.push_back(ge_command(0x1E, 1));
    words.push_back(ge_command(0x21, n & 1));
    words.push_back(ge_command(0xDF, 0x000032));
    words.push_back(ge_command(0x23, 1));
    words.push_back(ge_command(0xE7, 0));
    words.push_back(ge_command(0x3A, 0));
    for (int k = 0; k < 12; ++k) words.push_back(ge_command(0x3B, 0x3F8000 + k));
    words.push_back(ge_command(0x17, 1));
    words.push_back(ge_command(0x55, 0x808080));
    words.push_back(ge_command(0x56, 0xFFFFFF));
    words.push_back(ge_command(0x12, 0x00011F));
    words.push_back(ge_command(0x01, 0x400000 + n * 0x100));
    words.push_back(ge_command(0x04, 0x040006));
  }
  words.push_back(ge_command(0x0C, 0));
  for (std::uint32_t i = 0; i < words.size(); ++i) memory.store32(address + i * 4, words[i]);
  return static_cast<std::uint32_t>(words.size());
}

void BM_WalkList(benchmark::State& state) {
  tandril::GuestMemory memory(0x02000000);
  const std::uint32_t address = state.range(0) == 0 ? 0x08800000u : 0x04100000u;
  const std::uint32_t words = build_list(memory, address, 200);
  GeProcessor processor;
  std::vector<std::pair<unsigned, unsigned>> recorded;
  recorded.reserve(256);
  processor.primitive_recorder = [&recorded](unsigned command, unsigned data) { recorded.emplace_back(command, data); };
  for (auto _ : state) {
    recorded.clear();
    bool ended = false;
    benchmark::DoNotOptimize(processor.run(memory, address, 0, &ended));
    benchmark::DoNotOptimize(recorded.data());
  }
  // The end command is not counted by the walker but is read: count it.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * words);
  state.SetLabel(state.range(0) == 0 ? "ram" : "vram");
}
BENCHMARK(BM_WalkList)->Arg(0)->Arg(1);

}  // namespace
