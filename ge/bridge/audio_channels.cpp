/*
 * Serves the sceAudio calls: it reserves channels, mixes the buffers the game hands over and makes
 * the calling thread wait as long as playback would. The output calls meet in
 * audio_channel_output, where mix_buffer turns guest samples into 16-bit stereo in a shared
 * staging buffer, measures the peak and passes the frames to the audio output. Waiting is worked
 * out from the kernel's clock and each channel's busy_until, not from the host's playback. The
 * Output2 calls borrow a channel from the same pool and remember it in src_channel.
 */
#include "ge/bridge/audio_channels.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/note_once.h"
#include "base/switches.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "ge/bridge/register_ge.h"
#include "ge/bridge/sas_functions.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/diagnostics/load_trace.h"
#include "kernel/threads/fast_loading.h"
#include "kernel/system/hle_system_services.h"
#include "kernel/threads/kernel.h"
#include "media/audio_output.h"

namespace velmora {

namespace {

using tandril::AllegrexContext;
using tandril::Kernel;
using tandril::Runtime;
namespace reg = tandril::reg;

CachedFlag trace_audio("TRACE_AUDIO");

constexpr std::uint32_t kMonoFormat = 0x10;
// Full volume: a sample times 0x8000, shifted right by 15, gives the sample back.
constexpr std::uint32_t kLargestVolume = 0x8000;

// Null for a number out of range. A negative number from the guest arrives as a large unsigned one
// and is refused by the same test.
AudioChannel* channel_at(std::uint32_t channel) {
  return channel < kAudioChannelCount ? &DisplayGeAudioState::instance().channels[channel] : nullptr;
}

// A freshly reserved channel.
void start_channel(AudioChannel& channel, std::uint32_t sample_count, std::uint32_t format) {
  channel.reserved = 1;
  channel.sample_count = sample_count;
  channel.format = format;
  // A zero end time lets the first output return without waiting, whatever the channel's previous
  // user had queued.
  channel.busy_until = 0;
  channel.ring_cursor = 0;
}

// The first channel not reserved, or -1.
std::int32_t first_free_channel() {
  const DisplayGeAudioState& state = DisplayGeAudioState::instance();
  for (std::uint32_t i = 0; i < kAudioChannelCount; ++i) {
    if (state.channels[i].reserved == 0) return static_cast<std::int32_t>(i);
  }
  return -1;
}

// The FARROW_TRACE_AUDIO statistics of one call; once a virtual second the
// channels that had calls are reported and the statistics start again.
void trace_call(std::uint32_t channel, std::uint32_t left_volume, std::uint32_t right_volume, std::uint32_t buffer,
                std::int32_t raw_peak, std::int32_t peak) {
  AudioChannelPath& path = audio_channel_path();
  AudioChannelTrace& trace = path.trace[channel];
  ++trace.calls;
  trace.left_volume = left_volume;
  trace.right_volume = right_volume;
  trace.buffer = buffer;
  // Peaks keep the largest value since the last report, while volumes and buffer show the latest
  // call.
  trace.raw_peak = std::max(trace.raw_peak, raw_peak);
  trace.peak = std::max(trace.peak, peak);
  const std::uint64_t clock = Kernel::instance().clock;
  if (clock - path.last_report < 1000000) return;
  path.last_report = clock;
  for (std::size_t i = 0; i < kAudioChannelCount; ++i) {
    const AudioChannelTrace& t = path.trace[i];
    if (t.calls == 0) continue;
    std::printf("[audio] ch%zu calls=%u vol=%u/%u buf=%08x raw=%d peak=%d\n", i, t.calls, t.left_volume,
                t.right_volume, t.buffer, t.raw_peak, t.peak);
  }
  std::fflush(stdout);
  for (AudioChannelTrace& t : path.trace) t = AudioChannelTrace{};
}

// Copies, measures and mixes one buffer of n frames.
void mix_buffer(Runtime& runtime, std::uint32_t index, AudioChannel& channel, std::uint32_t left_volume,
                std::uint32_t right_volume, std::uint32_t buffer) {
  const std::uint64_t n = channel.sample_count;
  const bool mono = (channel.format & kMonoFormat) != 0;
  // 64-bit sizes: no sample count can wrap them, and the staging buffer
  // grows only once the whole range is known to lie in guest memory.
  const std::uint64_t bytes = n * (mono ? 2 : 4);
  const std::uint8_t* source = runtime.memory().host_pointer_const(buffer, bytes);
  if (source == nullptr) {
    tandril::note_once("audio-buffer", "[audio] output buffer is not a single mapped range; dropping it");
    return;
  }
  AudioChannelPath& path = audio_channel_path();
  // The staging buffer grows and does not shrink, and it holds two samples per frame for mono
  // input too.
  if (path.staging.size() < n * 2) path.staging.resize(n * 2);
  std::int16_t* stereo = path.staging.data();
  const auto sample_at = [source](std::uint64_t i) {
    // Built from single bytes, low byte first, so neither the host's byte order nor the alignment
    // of the guest address matters.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(source[i * 2] | (source[i * 2 + 1] << 8)));
  };
  if (mono) {
    // Mono samples go to both sides, so the code below deals with stereo only.
    for (std::uint64_t i = 0; i < n; ++i) stereo[i * 2] = stereo[i * 2 + 1] = sample_at(i);
  } else {
    for (std::uint64_t i = 0; i < n * 2; ++i) stereo[i] = sample_at(i);
  }

  // With the volume capped at 0x8000 the largest product is 2^30, which fits in 32 bits.
  const std::int32_t left = static_cast<std::int32_t>(std::min(left_volume, kLargestVolume));
  const std::int32_t right = static_cast<std::int32_t>(std::min(right_volume, kLargestVolume));
  std::int32_t peak = 0;
  std::int32_t raw_peak = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::int32_t l = stereo[i * 2];
    const std::int32_t r = stereo[i * 2 + 1];
    raw_peak = std::max({raw_peak, std::abs(l), std::abs(r)});
    // The peak after volume: a sample of -20000 at volume 0x4000 gives 10000. Loud samples at
    // volume 0 therefore count as silence for fast loading, while raw_peak still shows them.
    peak = std::max({peak, std::abs((l * left) >> 15), std::abs((r * right) >> 15)});
  }
  tandril::loadtrace_note_audio(peak);
  if (trace_audio.get()) trace_call(index, left_volume, right_volume, buffer, raw_peak, peak);
  // While fast loading runs, a silent buffer is left out of the mix; an
  // audible one ends fast loading.
  if (tandril::fast_loading_update(peak)) return;
  audio_output().mix_in(channel.ring_cursor, stereo, n, left_volume, right_volume);
}

void audio_ch_reserve(Runtime&, AllegrexContext& ctx) {
  Kernel& kernel = Kernel::instance();
  std::int32_t requested = static_cast<std::int32_t>(ctx.gpr[reg::a0]);
  // A negative number asks for a free channel. A number given outright must be in range and not
  // reserved, and both forms answer with the channel taken.
  if (requested < 0) {
    requested = first_free_channel();
    if (requested < 0) {
      kernel.set_return(ctx, kAudioBadChannel);
      return;
    }
  }
  AudioChannel* channel = channel_at(static_cast<std::uint32_t>(requested));
  if (channel == nullptr || channel->reserved != 0) {
    kernel.set_return(ctx, kAudioBadChannel);
    return;
  }
  start_channel(*channel, ctx.gpr[reg::a1], ctx.gpr[reg::a2]);
  kernel.set_return(ctx, static_cast<std::uint32_t>(requested));
}

void audio_ch_release(Runtime&, AllegrexContext& ctx) {
  // Only the reservation is cleared; the end time and the cursor are reset when the channel is
  // next reserved.
  if (AudioChannel* channel = channel_at(ctx.gpr[reg::a0])) channel->reserved = 0;
  Kernel::instance().set_return(ctx, 0);
}

void audio_set_channel_data_len(Runtime&, AllegrexContext& ctx) {
  // Counts from the next output on: the end time of buffers already queued was worked out with the
  // old length.
  if (AudioChannel* channel = channel_at(ctx.gpr[reg::a0])) channel->sample_count = ctx.gpr[reg::a1];
  Kernel::instance().set_return(ctx, 0);
}

void audio_change_channel_config(Runtime&, AllegrexContext& ctx) {
  if (AudioChannel* channel = channel_at(ctx.gpr[reg::a0])) channel->format = ctx.gpr[reg::a1];
  Kernel::instance().set_return(ctx, 0);
}

void audio_get_channel_rest_length(Runtime&, AllegrexContext& ctx) {
  Kernel& kernel = Kernel::instance();
  const AudioChannel* channel = channel_at(ctx.gpr[reg::a0]);
  if (channel == nullptr) {
    kernel.set_return(ctx, kAudioBadChannel);
    return;
  }
  const std::uint64_t left = channel->busy_until > kernel.clock ? channel->busy_until - kernel.clock : 0;
  // Turns the microseconds left into frames, rounded down. At 44100 frames a second, 10000
  // microseconds are 441 frames. The product is taken in 64 bits before the division.
  kernel.set_return(ctx, static_cast<std::uint32_t>(left * kAudioSampleRate / 1000000));
}

void audio_output_panned(Runtime& runtime, AllegrexContext& ctx) {
  audio_channel_output(runtime, ctx, ctx.gpr[reg::a0], ctx.gpr[reg::a1], ctx.gpr[reg::a2], ctx.gpr[reg::a3]);
}

void audio_output_blocking(Runtime& runtime, AllegrexContext& ctx) {
  // This form has a single volume in a1, used for both sides, so the buffer sits in a2 and not in
  // a3.
  audio_channel_output(runtime, ctx, ctx.gpr[reg::a0], ctx.gpr[reg::a1], ctx.gpr[reg::a1], ctx.gpr[reg::a2]);
}

void audio_output2_reserve(Runtime&, AllegrexContext& ctx) {
  DisplayGeAudioState& state = DisplayGeAudioState::instance();
  Kernel& kernel = Kernel::instance();
  std::int32_t index = state.src_channel;
  // A second reserve without a release starts the same channel afresh and does not take another
  // from the pool.
  if (index < 0) index = first_free_channel();
  if (index < 0) {
    kernel.set_return(ctx, kAudioBadChannel);
    return;
  }
  // Format 0 has the mono bit clear, so these buffers are read as stereo.
  start_channel(state.channels[index], ctx.gpr[reg::a0], 0);
  state.src_channel = index;
  kernel.set_return(ctx, 0);
}

void audio_output2_change_length(Runtime&, AllegrexContext& ctx) {
  DisplayGeAudioState& state = DisplayGeAudioState::instance();
  Kernel& kernel = Kernel::instance();
  if (state.src_channel < 0) {
    kernel.set_return(ctx, kAudioBadChannel);
    return;
  }
  tandril::note_once("audio-output2-length", "[audio] sceAudioOutput2ChangeLength (UNVERIFIED: no game traced yet)");
  state.channels[state.src_channel].sample_count = ctx.gpr[reg::a0];
  kernel.set_return(ctx, 0);
}

void audio_output2_release(Runtime&, AllegrexContext& ctx) {
  DisplayGeAudioState& state = DisplayGeAudioState::instance();
  if (state.src_channel >= 0) {
    state.channels[state.src_channel].reserved = 0;
    // Needed because the freed channel may go to sceAudioChReserve next; a kept index would let
    // the Output2 calls play on that channel.
    state.src_channel = -1;
  }
  Kernel::instance().set_return(ctx, 0);
}

void audio_output2_output_blocking(Runtime& runtime, AllegrexContext& ctx) {
  const DisplayGeAudioState& state = DisplayGeAudioState::instance();
  if (state.src_channel < 0) {
    Kernel::instance().set_return(ctx, kAudioBadChannel);
    return;
  }
  audio_channel_output(runtime, ctx, static_cast<std::uint32_t>(state.src_channel), ctx.gpr[reg::a0],
                       ctx.gpr[reg::a0], ctx.gpr[reg::a1]);
}

}  // namespace

AudioChannelPath& audio_channel_path() {
  static AudioChannelPath path;
  return path;
}

// Drops the staging buffer and the trace statistics. The channels themselves live in
// DisplayGeAudioState and are not touched.
void reset_audio_channel_path() { audio_channel_path() = AudioChannelPath{}; }

void audio_channel_output(Runtime& runtime, AllegrexContext& ctx, std::uint32_t index, std::uint32_t left_volume,
                          std::uint32_t right_volume, std::uint32_t buffer) {
  Kernel& kernel = Kernel::instance();
  AudioChannel* channel = channel_at(index);
  if (channel == nullptr) {
    kernel.set_return(ctx, kAudioBadChannel);
    return;
  }
  const std::uint32_t n = channel->sample_count;
  // A null buffer or a zero length mixes nothing, but the timing below still runs, so a null
  // buffer takes as long as a full one.
  if (buffer != 0 && n != 0) mix_buffer(runtime, index, *channel, left_volume, right_volume, buffer);

  // One buffer of lead: the caller waits only until the buffer queued before
  // this one has played.
  const std::uint64_t now = kernel.clock;
  // For 1024 frames at 44100 a second this is 23219 microseconds. Starting with clock and end time
  // at 0, the first call returns at once and sets the end to 23219. A second call at 100 moves the
  // end to 46438 and waits 23119, until the first buffer is over.
  const std::uint64_t duration = std::uint64_t{n} * 1000000 / kAudioSampleRate;
  const std::uint64_t previous = channel->busy_until;
  // The channel ran dry, so the new buffer starts now. Adding to the old end time would count the
  // gap as time already played and let later calls return too early.
  if (previous < now) {
    channel->busy_until = now + duration;
    kernel.set_return(ctx, n);
    return;
  }
  channel->busy_until = previous + duration;
  if (previous > now) {
    kernel.delay(ctx, previous - now, n);
  } else {
    kernel.set_return(ctx, n);
  }
}

void register_audio(tandril::HleRegistrar& registrar) {
  audio_output().open();
  const char* module = "sceAudio";
  registrar.bind(module, "sceAudioChReserve", audio_ch_reserve);
  registrar.bind(module, "sceAudioChRelease", audio_ch_release);
  registrar.bind(module, "sceAudioSetChannelDataLen", audio_set_channel_data_len);
  registrar.bind(module, "sceAudioChangeChannelConfig", audio_change_channel_config);
  // No channel volume is stored in this code; each output call brings its own.
  registrar.bind(module, "sceAudioChangeChannelVolume", tandril::hle_return_zero);
  registrar.bind(module, "sceAudioGetChannelRestLength", audio_get_channel_rest_length);
  registrar.bind(module, "sceAudioOutputPannedBlocking", audio_output_panned);
  registrar.try_bind(module, "sceAudioOutputPanned", audio_output_panned);
  registrar.bind(module, "sceAudioOutputBlocking", audio_output_blocking);
  registrar.bind(module, "sceAudioOutput2Reserve", audio_output2_reserve);
  registrar.bind(module, "sceAudioOutput2ChangeLength", audio_output2_change_length);
  registrar.bind(module, "sceAudioOutput2Release", audio_output2_release);
  registrar.bind(module, "sceAudioOutput2OutputBlocking", audio_output2_output_blocking);
  register_sas(registrar);
}

}  // namespace velmora
