// The SAS mixer's cost per grain of 256 frames (5.8 ms of sound) with all 32
// voices sounding: VAG voices (a block decoded every 28 source samples), PCM
// voices and noise voices at several pitches, with the simple envelope on
// some; and the same grain through __sceSasCore, which also stores it in
// guest memory.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/guest_memory.h"
#include "core/nid_names.h"
#include "core/runtime.h"
#include "ge/bridge/sas_functions.h"
#include "kernel/boot/hle_registrar.h"
#include "media/sas_core.h"

namespace {

constexpr std::uint32_t kCore = 0x08A00000;
constexpr std::uint32_t kVag = 0x08900000;
constexpr std::uint32_t kVagBlocks = 1024;
constexpr std::uint32_t kPcm = 0x08980000;
constexpr std::uint32_t kPcmSamples = 16384;
constexpr std::uint32_t kGrain = 256;

// Looping sources for the 32 voices: VAG on voices 0-13, PCM on 14-27,
// noise on 28-31.
void set_up(tandril::GuestMemory& memory, velmora::SasCore& core) {
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245 + 12345;
    return seed >> 16;
  };
  for (std::uint32_t b = 0; b < kVagBlocks; ++b) {
    memory.store8(kVag + b * 16, static_cast<std::uint8_t>(((b % 5) << 4) | (4 + b % 8)));
    memory.store8(kVag + b * 16 + 1, 0);
    for (std::uint32_t i = 2; i < 16; ++i) memory.store8(kVag + b * 16 + i, static_cast<std::uint8_t>(next()));
  }
  for (std::uint32_t i = 0; i < kPcmSamples; ++i) {
    memory.store16(kPcm + i * 2, static_cast<std::uint16_t>(static_cast<std::int16_t>(next() & 0x3FFF) - 0x2000));
  }
  core.init(kGrain, 32, 0);
  for (std::uint32_t v = 0; v < 32; ++v) {
    if (v < 14) {
      core.set_voice(v, kVag, kVagBlocks * 16, true);
    } else if (v < 28) {
      core.set_voice_pcm(v, kPcm, kPcmSamples * 2, 0);
    } else {
      core.set_noise(v, v * 7);
    }
    core.set_pitch(v, 2048 + v * 200);
    core.set_volume(v, 1024, 900);
    if (v % 3 == 0) core.set_simple_adsr(v, 0x0A24, 0x1FC5);
    core.key_on(v);
  }
}

void BM_SasMix32VoicesGrain256(benchmark::State& state) {
  velmora::reset_sas_cores();
  tandril::GuestMemory memory(0x02000000);
  velmora::SasCore& core = velmora::sas_core(kCore);
  set_up(memory, core);
  std::int16_t out[kGrain * 2];
  for (auto _ : state) {
    core.mix(memory, out, kGrain);
    benchmark::DoNotOptimize(out[0]);
  }
  if (core.end_flags() != 0) state.SkipWithError("a voice ended");
  state.SetItemsProcessed(state.iterations() * kGrain);
  velmora::reset_sas_cores();
}
BENCHMARK(BM_SasMix32VoicesGrain256);

void BM_SasCoreCall32VoicesGrain256(benchmark::State& state) {
  velmora::reset_sas_functions();
  tandril::Runtime runtime(0x02000000);
  set_up(runtime.memory(), velmora::sas_core(kCore));
  for (auto _ : state) {
    velmora::output_sas_grain(runtime, kCore, 0x08A80000, false, 0, 0);
    benchmark::DoNotOptimize(runtime.memory().read16(0x08A80000));
  }
  if (velmora::sas_core(kCore).end_flags() != 0) state.SkipWithError("a voice ended");
  state.SetItemsProcessed(state.iterations() * kGrain);
  velmora::reset_sas_functions();
}
BENCHMARK(BM_SasCoreCall32VoicesGrain256);

}  // namespace
