// The sound path's own cost, per buffer of 1024 stereo frames (23.2 ms of
// sound): one producer block mixed into the ring and the consumer step taking
// it out again (the output without a device drains itself inside mix_in,
// which is then exactly one mix and one take); and one whole
// sceAudioOutputPannedBlocking call on a reserved channel: the copy out of
// guest memory, the peak measure, the mix and the take, and the timing.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "core/nid_names.h"
#include "core/runtime.h"
#include "ge/bridge/display_ge_audio.h"
#include "ge/bridge/register_ge.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/threads/kernel.h"
#include "media/audio_output.h"

namespace {

constexpr std::uint32_t kFrames = 1024;
constexpr std::uint32_t kBuffer = 0x08900000;

std::int16_t square(std::uint32_t i) { return (i / 50) & 1 ? 6000 : -6000; }

void BM_MixInAndTake1024Frames(benchmark::State& state) {
  velmora::AudioOutput output;  // no stream: the producer drains what lies beyond the lead
  std::vector<std::int16_t> block(kFrames * 2);
  for (std::uint32_t i = 0; i < kFrames; ++i) block[i * 2] = block[i * 2 + 1] = square(i);
  std::uint64_t cursor = 0;
  output.mix_in(cursor, block.data(), kFrames, 0x8000, 0x4000);  // the late start
  for (auto _ : state) {
    output.mix_in(cursor, block.data(), kFrames, 0x8000, 0x4000);
    benchmark::DoNotOptimize(output.ring[0]);
  }
  if (output.total_dropped != 0 || output.read_position + 2048 != cursor) state.SkipWithError("not one mix and one take");
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_MixInAndTake1024Frames);

void BM_ChannelOutput1024Frames(benchmark::State& state) {
  ::setenv("FARROW_NO_AUDIO", "1", 1);
  velmora::reset_display_ge_audio();
  velmora::reset_audio_output();
  tandril::Runtime runtime(0x02000000);
  tandril::add_generated_nid_rows(runtime.nid_names());
  tandril::Kernel& kernel = tandril::Kernel::instance();
  kernel.start(runtime, 0x08890000, 0x08900000);
  tandril::HleRegistrar registrar(runtime);
  std::streambuf* saved = std::cout.rdbuf(nullptr);  // the "Audio: disabled" line
  velmora::register_audio(registrar);
  std::cout.rdbuf(saved);
  tandril::HleHandler output;
  for (const tandril::NidListRow& row : tandril::generated_nid_rows()) {
    if (row.module == "sceAudio" && row.name == "sceAudioOutputPannedBlocking") {
      output = registrar.find(row.module, row.nid);
    }
  }
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    runtime.memory().store16(kBuffer + 4 * i, static_cast<std::uint16_t>(square(i)));
    runtime.memory().store16(kBuffer + 4 * i + 2, static_cast<std::uint16_t>(square(i)));
  }
  velmora::AudioChannel& channel = velmora::DisplayGeAudioState::instance().channels[0];
  channel.reserved = 1;
  channel.sample_count = kFrames;
  tandril::AllegrexContext& ctx = runtime.context();
  for (auto _ : state) {
    // Each call after the last buffer has played: it returns at once.
    kernel.clock += 23220;
    ctx.gpr[tandril::reg::a0] = 0;
    ctx.gpr[tandril::reg::a1] = 0x8000;
    ctx.gpr[tandril::reg::a2] = 0x4000;
    ctx.gpr[tandril::reg::a3] = kBuffer;
    output(runtime, ctx);
  }
  if (ctx.gpr[tandril::reg::v0] != kFrames) state.SkipWithError("the output did not return its count");
  state.SetItemsProcessed(state.iterations() * kFrames);
  velmora::reset_audio_output();
  velmora::reset_display_ge_audio();
  ::unsetenv("FARROW_NO_AUDIO");
}
BENCHMARK(BM_ChannelOutput1024Frames);

}  // namespace
