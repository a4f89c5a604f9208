/*
 * Carries the game's sceSasCore calls to the voice mixer of media. Each handler finds its core
 * through the guest address in a0, passes on the remaining argument registers and hands a result
 * back through done. The two output handlers meet in output_sas_grain, which mixes into one shared
 * host buffer and then writes the samples to guest memory. That buffer and the last end-flag mask
 * live in sas_output_state for the whole process. register_sas ties the handlers to their function
 * names, and reset_sas_functions clears the shared state together with the cores.
 */
#include "ge/bridge/sas_functions.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <string>

#include "base/env.h"
#include "base/hex.h"
#include "base/note_once.h"
#include "base/switches.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/system/hle_system_services.h"
#include "kernel/threads/kernel.h"
#include "media/sas_core.h"

namespace velmora {

namespace {

using tandril::AllegrexContext;
using tandril::Kernel;
using tandril::Runtime;
namespace reg = tandril::reg;

CachedFlag trace_sas("TRACE_SAS");

// 0x1000 is unit gain for the mixing store.
constexpr std::uint32_t kUnitMixVolume = 0x1000;

// Arguments one to four come in a0-a3 and the fifth to seventh in t0-t2, so no handler reads the
// guest stack.
std::uint32_t arg(const AllegrexContext& ctx, unsigned r) { return ctx.gpr[r]; }
SasCore& core_of(const AllegrexContext& ctx) { return sas_core(ctx.gpr[reg::a0]); }
void done(AllegrexContext& ctx, std::uint32_t result) { Kernel::instance().set_return(ctx, result); }

// Tests the switch itself, but callers that build a longer line test it first so that no string is
// made while tracing is off.
void trace_line(const std::string& line) {
  if (trace_sas.get()) std::cerr << line << '\n';
}

void sas_init(Runtime&, AllegrexContext& ctx) {
  core_of(ctx).init(arg(ctx, reg::a1), arg(ctx, reg::a2), arg(ctx, reg::a3));
  done(ctx, 0);
}

// Any nonzero fifth argument turns looping on. The trace is written before the core judges the
// arguments, so a refused voice shows up in it too.
void sas_set_voice(Runtime&, AllegrexContext& ctx) {
  const std::uint32_t voice = arg(ctx, reg::a1);
  const std::uint32_t address = arg(ctx, reg::a2);
  const std::uint32_t size = arg(ctx, reg::a3);
  const std::uint32_t loop = arg(ctx, reg::t0);
  if (trace_sas.get()) {
    trace_line("[sas] voice " + std::to_string(voice) + " vag=" + hex_u32(address) + " size=" + std::to_string(size) +
               " loop=" + std::to_string(loop));
  }
  done(ctx, core_of(ctx).set_voice(voice, address, size, loop != 0));
}

// The fifth argument goes on as a signed number, not as a yes or no as in sas_set_voice:
// 0xFFFFFFFF reaches the core as -1.
void sas_set_voice_pcm(Runtime&, AllegrexContext& ctx) {
  done(ctx, core_of(ctx).set_voice_pcm(arg(ctx, reg::a1), arg(ctx, reg::a2), arg(ctx, reg::a3),
                                       static_cast<std::int32_t>(arg(ctx, reg::t0))));
}

void sas_set_noise(Runtime&, AllegrexContext& ctx) {
  const std::uint32_t voice = arg(ctx, reg::a1);
  const std::uint32_t clock = arg(ctx, reg::a2);
  const std::uint32_t result = core_of(ctx).set_noise(voice, clock);
  // Read at every call, unlike the other traces.
  if (env_is_set("TRACE_AUDIO")) {
    std::cout << "[sas] noise voice " << voice << " clock " << clock << '\n';
  }
  done(ctx, result);
}

void sas_set_pitch(Runtime&, AllegrexContext& ctx) {
  const std::uint32_t voice = arg(ctx, reg::a1);
  const std::uint32_t pitch = arg(ctx, reg::a2);
  const std::uint32_t result = core_of(ctx).set_pitch(voice, pitch);
  if (trace_sas.get()) trace_line("[sas] pitch " + std::to_string(voice) + " " + std::to_string(pitch));
  done(ctx, result);
}

// Both volumes are reinterpreted as signed, so 0xFFFFF000 reaches the core as -4096 and not as a
// huge gain.
void sas_set_volume(Runtime&, AllegrexContext& ctx) {
  done(ctx, core_of(ctx).set_volume(arg(ctx, reg::a1), static_cast<std::int32_t>(arg(ctx, reg::a2)),
                                    static_cast<std::int32_t>(arg(ctx, reg::a3))));
}

void sas_set_simple_adsr(Runtime&, AllegrexContext& ctx) {
  done(ctx, core_of(ctx).set_simple_adsr(arg(ctx, reg::a1), arg(ctx, reg::a2), arg(ctx, reg::a3)));
}

void sas_set_key_on(Runtime&, AllegrexContext& ctx) {
  const std::uint32_t voice = arg(ctx, reg::a1);
  if (trace_sas.get()) trace_line("[sas] key on " + std::to_string(voice));
  done(ctx, core_of(ctx).key_on(voice));
}

void sas_set_key_off(Runtime&, AllegrexContext& ctx) {
  const std::uint32_t voice = arg(ctx, reg::a1);
  if (trace_sas.get()) trace_line("[sas] key off " + std::to_string(voice));
  done(ctx, core_of(ctx).key_off(voice));
}

// Any nonzero a2 pauses and zero resumes; the game gets 0 whatever a1 holds.
void sas_set_pause(Runtime&, AllegrexContext& ctx) {
  core_of(ctx).set_pause(arg(ctx, reg::a1), arg(ctx, reg::a2) != 0);
  done(ctx, 0);
}

void sas_set_adsr(Runtime&, AllegrexContext& ctx) {
  done(ctx, core_of(ctx).set_adsr(arg(ctx, reg::a1), arg(ctx, reg::a2), arg(ctx, reg::a3), arg(ctx, reg::t0),
                                  arg(ctx, reg::t1), arg(ctx, reg::t2)));
}

void sas_set_adsr_mode(Runtime&, AllegrexContext& ctx) {
  // The core takes the four modes as one array, in argument order: a3 first, then t0, t1 and t2.
  std::array<std::uint32_t, 4> modes = {arg(ctx, reg::a3), arg(ctx, reg::t0), arg(ctx, reg::t1), arg(ctx, reg::t2)};
  done(ctx, core_of(ctx).set_adsr_mode(arg(ctx, reg::a1), arg(ctx, reg::a2), modes));
}

void sas_set_sl(Runtime&, AllegrexContext& ctx) {
  done(ctx, core_of(ctx).set_sustain_level(arg(ctx, reg::a1), arg(ctx, reg::a2)));
}

// Writes one 32-bit height per voice, in voice order. The whole array is checked before the first
// store, so a bad address leaves guest memory untouched, and the game still gets 0.
void sas_get_all_envelope_heights(Runtime& runtime, AllegrexContext& ctx) {
  const SasCore& core = core_of(ctx);
  const std::uint32_t array = arg(ctx, reg::a1);
  tandril::GuestMemory& memory = runtime.memory();
  if (memory.valid(array, kSasVoices * 4)) {
    for (std::uint32_t i = 0; i < kSasVoices; ++i) memory.store32(array + i * 4, core.envelope_height(i));
  }
  done(ctx, 0);
}

void sas_get_grain(Runtime&, AllegrexContext& ctx) { done(ctx, core_of(ctx).grain); }

void sas_set_grain(Runtime&, AllegrexContext& ctx) { done(ctx, core_of(ctx).set_grain(arg(ctx, reg::a1))); }

void sas_set_output_mode(Runtime&, AllegrexContext& ctx) {
  done(ctx, core_of(ctx).set_output_mode(arg(ctx, reg::a1)));
}

void sas_get_pause_flag(Runtime&, AllegrexContext& ctx) { done(ctx, core_of(ctx).paused_mask()); }

void sas_get_envelope_height(Runtime&, AllegrexContext& ctx) {
  done(ctx, core_of(ctx).envelope_height(arg(ctx, reg::a1)));
}

void sas_get_output_mode(Runtime&, AllegrexContext& ctx) { done(ctx, core_of(ctx).output_mode); }

void sas_get_end_flag(Runtime&, AllegrexContext& ctx) {
  // Read once, so the traced mask and the returned one are the same.
  const std::uint32_t mask = core_of(ctx).end_flags();
  SasOutputState& state = sas_output_state();
  // Games may poll this often, so a line appears only when the mask differs from the last one
  // returned. That memory is a single value for all cores and affects nothing but the trace.
  if (mask != state.last_end_flags) trace_line("[sas] end flags " + hex_u32(mask));
  state.last_end_flags = mask;
  done(ctx, mask);
}

// Overwrites the buffer; the two zero volumes are not used without mix. The result is 0 even when
// the grain was dropped.
void sas_core_output(Runtime& runtime, AllegrexContext& ctx) {
  output_sas_grain(runtime, arg(ctx, reg::a0), arg(ctx, reg::a1), false, 0, 0);
  done(ctx, 0);
}

// Adds to the buffer, with a2 as the left volume and a3 as the right.
void sas_core_with_mix(Runtime& runtime, AllegrexContext& ctx) {
  output_sas_grain(runtime, arg(ctx, reg::a0), arg(ctx, reg::a1), true, arg(ctx, reg::a2), arg(ctx, reg::a3));
  done(ctx, 0);
}

}  // namespace

SasOutputState& sas_output_state() {
  static SasOutputState state;
  return state;
}

void reset_sas_functions() {
  // Assigns into the same object, so references to the state stay good, but a pointer taken
  // earlier from its grain vector does not.
  sas_output_state() = SasOutputState{};
  reset_sas_cores();
}

void output_sas_grain(Runtime& runtime, std::uint32_t core_address, std::uint32_t buffer, bool mix,
                      std::uint32_t left_volume, std::uint32_t right_volume) {
  SasCore& core = sas_core(core_address);
  // The core keeps its grain within 1-2048 frames.
  const std::uint32_t n = std::min(core.grain, kSasLargestGrain);
  SasOutputState& state = sas_output_state();
  // Two samples per frame: 256 frames need 512 entries. The data pointer is taken after this step
  // because growing can move the storage.
  if (state.grain.size() < std::size_t{n} * 2) state.grain.resize(std::size_t{n} * 2);
  std::int16_t* grain = state.grain.data();
  // Has to stay ahead of the buffer check, or the voices would stand still whenever a grain is
  // dropped.
  core.mix(runtime.memory(), grain, n);

  // Four bytes per frame, a 16-bit sample for each side: 256 frames cover 1024 bytes.
  std::uint8_t* out = runtime.memory().host_pointer(buffer, std::uint64_t{n} * 4);
  if (out == nullptr) {
    tandril::note_once("sas-output", "[sas] output buffer is not a single mapped range; dropping the grain");
    return;
  }
  if (!mix) {
    // k counts samples, not frames. Each goes out low byte first, one byte at a time, so neither
    // the host's byte order nor the alignment of the guest address matters.
    for (std::uint32_t k = 0; k < n * 2; ++k) {
      const auto value = static_cast<std::uint16_t>(grain[k]);
      out[k * 2] = static_cast<std::uint8_t>(value & 0xFF);
      out[k * 2 + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    return;
  }
  // The cap works on unsigned values: 0xFFFFFFFF becomes 0x1000, not -1. It also keeps the product
  // below within 32 bits, as 32768 * 4096 is 2^27.
  const std::int32_t volumes[2] = {static_cast<std::int32_t>(std::min(left_volume, kUnitMixVolume)),
                                   static_cast<std::int32_t>(std::min(right_volume, kUnitMixVolume))};
  for (std::uint32_t k = 0; k < n * 2; ++k) {
    // Joins the two bytes and restores the sign: 0x00 then 0x80 gives 0x8000, which is -32768.
    const std::int32_t existing =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(out[k * 2] | (out[k * 2 + 1] << 8)));
    // Even k is left and odd k right. The shift divides by 0x1000: a sample of 10000 at volume
    // 0x800 adds 5000. On top of an existing 30000 that makes 35000, which is held at 32767
    // instead of wrapping to a negative sample.
    const std::int32_t sum = std::clamp<std::int32_t>(existing + ((grain[k] * volumes[k & 1]) >> 12), -32768, 32767);
    const auto value = static_cast<std::uint16_t>(sum);
    out[k * 2] = static_cast<std::uint8_t>(value & 0xFF);
    out[k * 2 + 1] = static_cast<std::uint8_t>(value >> 8);
  }
}

void register_sas(tandril::HleRegistrar& registrar) {
  const char* module = "sceSasCore";
  registrar.bind(module, "__sceSasInit", sas_init);
  registrar.bind(module, "__sceSasSetVoice", sas_set_voice);
  registrar.try_bind(module, "__sceSasSetVoicePCM", sas_set_voice_pcm);
  registrar.try_bind(module, "__sceSasSetNoise", sas_set_noise);
  registrar.bind(module, "__sceSasSetPitch", sas_set_pitch);
  registrar.bind(module, "__sceSasSetVolume", sas_set_volume);
  registrar.bind(module, "__sceSasSetSimpleADSR", sas_set_simple_adsr);
  registrar.bind(module, "__sceSasSetKeyOn", sas_set_key_on);
  registrar.bind(module, "__sceSasSetKeyOff", sas_set_key_off);
  registrar.try_bind(module, "__sceSasSetPause", sas_set_pause);
  registrar.try_bind(module, "__sceSasSetADSR", sas_set_adsr);
  registrar.try_bind(module, "__sceSasSetADSRmode", sas_set_adsr_mode);
  registrar.try_bind(module, "__sceSasSetSL", sas_set_sl);
  registrar.try_bind(module, "__sceSasGetAllEnvelopeHeights", sas_get_all_envelope_heights);
  registrar.try_bind(module, "__sceSasGetGrain", sas_get_grain);
  registrar.try_bind(module, "__sceSasSetGrain", sas_set_grain);
  registrar.try_bind(module, "__sceSasSetOutputmode", sas_set_output_mode);
  registrar.try_bind(module, "__sceSasGetPauseFlag", sas_get_pause_flag);
  registrar.try_bind(module, "__sceSasGetEnvelopeHeight", sas_get_envelope_height);
  // The four Rev rows go to a shared kernel handler, so none of the handlers above passes their
  // settings to a core.
  registrar.bind(module, "__sceSasRevType", tandril::hle_return_zero);
  registrar.bind(module, "__sceSasRevParam", tandril::hle_return_zero);
  registrar.bind(module, "__sceSasRevEVOL", tandril::hle_return_zero);
  registrar.bind(module, "__sceSasRevVON", tandril::hle_return_zero);
  registrar.bind(module, "__sceSasGetOutputmode", sas_get_output_mode);
  registrar.bind(module, "__sceSasGetEndFlag", sas_get_end_flag);
  registrar.bind(module, "__sceSasCore", sas_core_output);
  registrar.try_bind(module, "__sceSasCoreWithMix", sas_core_with_mix);
}

}  // namespace velmora
