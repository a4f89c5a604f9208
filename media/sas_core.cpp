/*
 * Software voice mixer: each SasCore turns VAG blocks, 16-bit PCM or generated noise into one
 * clipped interleaved stereo stream. The setters choose a voice's source, pitch and volume, key_on
 * rewinds it and starts its envelope, and mix then pulls samples through next_sample, which calls
 * decode_vag_block whenever the decoded block is used up. A source that runs out sets ended; mix
 * turns that into on = false, which end_flags reports. Cores live in one map keyed by an address,
 * and a single set of trace statistics is shared by them all.
 */
#include "media/sas_core.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "base/switches.h"
#include "core/guest_memory.h"

namespace velmora {

namespace {

CachedFlag trace_audio("TRACE_AUDIO");
CachedFlag clamp_each("SAS_CLAMP_EACH");

// Filter coefficients (a, b), applied as (a x history1 + b x history2) >> 6.
constexpr std::int32_t kFilters[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};

constexpr std::uint8_t kFlagLoopEnd = 0x01;
constexpr std::uint8_t kFlagRepeat = 0x02;
constexpr std::uint8_t kFlagLoopStart = 0x04;
// All three flag bits together mark a terminator, so this value has to be tested before the bits
// are looked at one by one.
constexpr std::uint8_t kEndOfData = 0x07;

constexpr std::uint32_t kStatisticsInterval = 44100;

std::int32_t clamp16(std::int32_t value) { return std::clamp<std::int32_t>(value, -32768, 32767); }

// An unordered_map keeps its elements in place when others are inserted, so a SasCore reference
// stays valid until reset_sas_cores clears the map.
std::unordered_map<std::uint32_t, SasCore>& cores() {
  static std::unordered_map<std::uint32_t, SasCore> map;
  return map;
}

SasVoice* voice_at(std::array<SasVoice, kSasVoices>& voices, std::uint32_t index) {
  return index < kSasVoices ? &voices[index] : nullptr;
}

}  // namespace

// ---- Sources ----

void decode_vag_samples(const std::uint8_t* bytes, std::int32_t& history1, std::int32_t& history2,
                        std::int16_t* samples) {
  std::uint32_t shift = bytes[0] & 0x0F;
  std::uint32_t filter = bytes[0] >> 4;
  // Out-of-range header values are replaced, not rejected. The filter must end up in 0-4 because
  // it indexes kFilters.
  if (shift > 12) shift = 9;
  if (filter > 4) filter = 0;
  const std::int32_t a = kFilters[filter][0];
  const std::int32_t b = kFilters[filter][1];
  std::int32_t h1 = history1;
  std::int32_t h2 = history2;
  for (int n = 0; n < kVagBlockSamples; ++n) {
    const std::uint8_t byte = bytes[2 + n / 2];
    // The low nibble of each byte comes first, then the high one.
    const std::uint32_t nibble = (n & 1) != 0 ? byte >> 4 : byte & 0x0F;
    // The nibble is moved to the top of a 16-bit word so that its own top bit becomes the sign.
    // With header byte 0x14 (shift 4, filter 1), nibble 0xF becomes 0xF000 = -4096, then -256;
    // with h1 = 100 the prediction is 6000 >> 6 = 93, giving -163.
    const std::int32_t raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(nibble << 12)) >> shift;
    const std::int32_t sample = clamp16(raw + ((a * h1 + b * h2) >> 6));
    samples[n] = static_cast<std::int16_t>(sample);
    // History holds the clamped output, and the caller's copies are updated after the loop, so
    // prediction runs on across block borders.
    h2 = h1;
    h1 = sample;
  }
  history1 = h1;
  history2 = h2;
}

// Decodes the block at position and then moves position to the block that follows in play order.
// If no whole block is left, the memory is not mapped or the block is a terminator, it only sets
// ended and leaves the old samples in place.
void decode_vag_block(SasVoice& voice, const tandril::GuestMemory& memory) {
  // Summed in 64 bits so that a position near the top of the 32-bit range cannot wrap and pass the
  // size check.
  const std::uint64_t end = std::uint64_t{voice.position} + kVagBlockBytes;
  const std::uint8_t* bytes =
      end > voice.size ? nullptr : memory.host_pointer_const(voice.address + voice.position, kVagBlockBytes);
  if (bytes == nullptr || bytes[1] == kEndOfData) {
    voice.ended = true;
    return;
  }
  const std::uint8_t flags = bytes[1];
  // Must be noted before position moves on, since the loop restarts at this very block.
  if ((flags & kFlagLoopStart) != 0) voice.loop_position = voice.position;
  decode_vag_samples(bytes, voice.history1, voice.history2, voice.block.data());
  voice.block_index = 0;
  if ((flags & kFlagLoopEnd) != 0) {
    // Without the repeat flag, position goes to size: the block just decoded still plays in full,
    // and the next decode finds no data and ends the voice.
    voice.position = (flags & kFlagRepeat) != 0 ? voice.loop_position : voice.size;
  } else {
    voice.position += kVagBlockBytes;
    // Data that runs out without an end flag still loops if the voice was set to; loop_position is
    // 0 unless a block marked a loop start.
    if (std::uint64_t{voice.position} + kVagBlockBytes > voice.size && voice.loop) voice.position = voice.loop_position;
  }
}

// Shifts current_sample into previous_sample and fetches a new current one, the pair mix
// interpolates between. At the end of the data the new sample is 0 and ended is set.
void SasVoice::next_sample(const tandril::GuestMemory& memory) {
  previous_sample = current_sample;
  if (pcm) {
    if (std::uint64_t{position} + 2 > size) {
      if (!loop) {
        ended = true;
        current_sample = 0;
        return;
      }
      position = 0;
    }
    const std::uint8_t* bytes = memory.host_pointer_const(address + position, 2);
    // An unmapped address gives silence, but position still advances, so the voice reaches its end
    // as usual.
    current_sample =
        bytes == nullptr ? 0 : static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)));
    position += 2;
    return;
  }
  if (block_index >= kVagBlockSamples) {
    decode_vag_block(*this, memory);
    if (ended) {
      current_sample = 0;
      return;
    }
  }
  current_sample = block[static_cast<std::size_t>(block_index)];
  ++block_index;
}

// Counts down by 4 to 7 per output sample and shifts the register once each time the counter goes
// below zero. With clock 0 the step is 0x20000 and the countdown 4, so the register changes every
// 32768 samples.
std::int16_t SasVoice::noise_sample() {
  noise_counter -= static_cast<std::int32_t>((noise_clock & 3) + 4);
  if (noise_counter < 0) {
    const std::uint32_t r = noise_register;
    const std::uint32_t feedback = ((r >> 15) ^ (r >> 12) ^ (r >> 11) ^ (r >> 10)) & 1;
    // The inverted feedback bit lets a register of 0 get going: it becomes 1 on the first shift.
    noise_register = static_cast<std::uint16_t>((r << 1) | (feedback ^ 1));
    const std::int32_t step = 0x20000 >> (noise_clock >> 2);
    const std::int32_t before = noise_counter;
    noise_counter += step;
    // The smallest step is 4 while the countdown can be 7, so one step may not be enough. With
    // clock 0x3F and counter 0: -7, then -3, so it is set to -7 + 8 = 1.
    if (noise_counter < 0) noise_counter = before + 2 * step;
  }
  return static_cast<std::int16_t>(noise_register);
}

// ---- Settings ----

void SasCore::reset_voices() {
  for (SasVoice& voice : voices) voice = SasVoice{};
}

// An unusable grain falls back to the default and the voice count is forced into 1 to kSasVoices,
// so init has no error result. All voice settings are lost.
void SasCore::init(std::uint32_t grain_frames, std::uint32_t count, std::uint32_t mode) {
  grain = grain_frames >= 1 && grain_frames <= kSasLargestGrain ? grain_frames : kSasDefaultGrain;
  voice_count = count == 0 ? 1 : std::min(count, kSasVoices);
  output_mode = mode;
  reset_voices();
}

std::uint32_t SasCore::set_voice(std::uint32_t index, std::uint32_t address, std::uint32_t size, bool loop) {
  SasVoice* voice = voice_at(voices, index);
  if (voice == nullptr) return kSasBadVoice;
  voice->address = address;
  // Rounds down to whole blocks; the mask works only while kVagBlockBytes is a power of two.
  voice->size = size & ~(kVagBlockBytes - 1);
  voice->loop = loop;
  voice->pcm = false;
  voice->noise = false;
  voice->loop_position = 0;
  voice->ended = address == 0 || voice->size < kVagBlockBytes;
  return 0;
}

std::uint32_t SasCore::set_voice_pcm(std::uint32_t index, std::uint32_t address, std::uint32_t size,
                                     std::int32_t loop_position) {
  SasVoice* voice = voice_at(voices, index);
  if (voice == nullptr) return kSasBadVoice;
  voice->address = address;
  voice->size = size;
  voice->loop = loop_position >= 0;  // PCM loops restart at byte 0
  voice->pcm = true;
  voice->noise = false;
  voice->loop_position = 0;
  voice->ended = address == 0 || size < 2;
  return 0;
}

// Noise needs no sample data, so ended is cleared here and key_on skips its address and size
// checks for such a voice.
std::uint32_t SasCore::set_noise(std::uint32_t index, std::uint32_t clock) {
  SasVoice* voice = voice_at(voices, index);
  if (voice == nullptr) return kSasBadVoice;
  voice->noise = true;
  voice->pcm = false;
  voice->noise_clock = clock & 0x3F;
  voice->ended = false;
  return 0;
}

std::uint32_t SasCore::set_pitch(std::uint32_t index, std::uint32_t pitch) {
  SasVoice* voice = voice_at(voices, index);
  if (voice == nullptr) return kSasBadVoice;
  voice->pitch = std::min(pitch, kSasLargestPitch);
  return 0;
}

std::uint32_t SasCore::set_volume(std::uint32_t index, std::int32_t left, std::int32_t right) {
  SasVoice* voice = voice_at(voices, index);
  if (voice == nullptr) return kSasBadVoice;
  // A negative volume is kept and inverts the waveform on that side.
  voice->volume_left = std::clamp(left, -kSasUnitVolume, kSasUnitVolume);
  voice->volume_right = std::clamp(right, -kSasUnitVolume, kSasUnitVolume);
  return 0;
}

// Restarts the voice with the source and settings it already has. A voice without usable data
// stays off, yet the result is still 0; the caller sees it through end_flags.
std::uint32_t SasCore::key_on(std::uint32_t index) {
  SasVoice* voice = voice_at(voices, index);
  if (voice == nullptr) return kSasBadVoice;
  SasVoice& v = *voice;
  v.position = 0;
  v.loop_position = 0;
  v.pitch_fraction = 0;
  v.history1 = 0;
  v.history2 = 0;
  v.previous_sample = 0;
  v.current_sample = 0;
  v.noise_counter = 0;
  v.envelope_counter = 0;
  // Marks the block as used up, so the first next_sample decodes afresh from position 0.
  v.block_index = kVagBlockSamples;
  v.primed = false;
  v.paused = false;
  v.ended = !v.noise && (v.address == 0 || v.size < (v.pcm ? 2u : kVagBlockBytes));
  v.on = !v.ended;
  if (sas_trace_enabled()) ++sas_statistics().key_ons;
  // The envelope starts.
  const bool envelopes = !sas_envelope_disabled();
  // Detailed envelope settings win over simple ones. With neither, or with envelopes disabled, the
  // voice holds full level from its first sample.
  if (envelopes && v.detailed_adsr) {
    v.height = 0;
    v.phase = kSasAttack;
    v.level = 0;
  } else if (envelopes && v.simple_adsr) {
    v.phase = kSasAttack;
    v.level = 0;
  } else {
    v.phase = kSasSustain;
    v.level = kSasFullLevel;
  }
  return 0;
}

void SasCore::set_pause(std::uint32_t mask, bool paused) {
  for (std::uint32_t i = 0; i < kSasVoices; ++i) {
    if ((mask >> i) & 1) voices[i].paused = paused;
  }
}

std::uint32_t SasCore::set_grain(std::uint32_t frames) {
  if (frames < 64 || frames > kSasLargestGrain || frames % 32 != 0) return kSasBadGrain;
  grain = frames;
  return 0;
}

std::uint32_t SasCore::set_output_mode(std::uint32_t mode) {
  if (mode > 1) return kSasBadOutputMode;
  output_mode = mode;
  return 0;
}

// Covers all kSasVoices voices, also those past voice_count, unlike pause_flags.
std::uint32_t SasCore::end_flags() const {
  std::uint32_t mask = 0;
  for (std::uint32_t i = 0; i < kSasVoices; ++i) {
    if (!voices[i].on) mask |= 1u << i;
  }
  return mask;
}

std::uint32_t SasCore::paused_mask() const {
  std::uint32_t mask = 0;
  for (std::uint32_t i = 0; i < kSasVoices; ++i) {
    if (voices[i].paused) mask |= 1u << i;
  }
  return mask;
}

std::uint32_t SasCore::pause_flags() const {
  const std::uint32_t count = std::min(voice_count, kSasVoices);
  // Shifting a 32-bit value by 32 is undefined, so a full count skips the mask.
  return count >= 32 ? paused_mask() : paused_mask() & ((1u << count) - 1);
}

// ---- Mixing ----

void SasCore::mix(const tandril::GuestMemory& memory, std::int16_t* out, std::uint32_t frames) {
  frames = std::min(frames, kSasLargestGrain);
  const bool clamp_each_voice = clamp_each.get();
  const bool statistics = sas_trace_enabled();
  const bool envelopes = !sas_envelope_disabled();
  const std::size_t samples = std::size_t{frames} * 2;
  accumulator.assign(samples, 0);
  std::int32_t* sums = accumulator.data();
  const std::uint32_t count = std::min(voice_count, kSasVoices);

  if (statistics) {
    const std::uint32_t mask = count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1;
    SasStatistics& stats = sas_statistics();
    stats.voices = std::max<std::uint32_t>(stats.voices, std::popcount(~end_flags() & mask));
  }

  for (std::uint32_t i = 0; i < count; ++i) {
    SasVoice& v = voices[i];
    if (!v.on || v.paused) continue;
    // Two fetches put the first sample in previous_sample and the second in current_sample, so
    // playback starts exactly on the first. Done here because key_on has no guest memory to read
    // from.
    if (!v.primed && !v.noise) {
      v.primed = true;
      v.next_sample(memory);
      v.next_sample(memory);
    }
    const std::int32_t left = v.volume_left;
    const std::int32_t right = v.volume_right;
    // Without an envelope model the level never changes.
    const bool enveloped = envelopes && (v.simple_adsr || v.detailed_adsr);
    // PCM data wholly in one mapped range is read directly.
    const std::uint8_t* pcm_data = v.pcm && !v.noise ? memory.host_pointer_const(v.address, v.size) : nullptr;
    for (std::uint32_t j = 0; j < frames && v.on; ++j) {
      std::int32_t s;
      if (v.noise) {
        s = v.noise_sample();
      } else {
        // Linear interpolation in 4096ths: between 100 and 200 with fraction 1024 the result is
        // 100 + 25 = 125.
        s = v.previous_sample +
            (((v.current_sample - v.previous_sample) * static_cast<std::int32_t>(v.pitch_fraction)) >> 12);
      }
      if (enveloped && v.phase != kSasOff) v.envelope_step();
      const std::int32_t value = (s * v.level) >> 15;
      std::int32_t& l = sums[j * 2];
      std::int32_t& r = sums[j * 2 + 1];
      l += (value * left) >> 12;
      r += (value * right) >> 12;
      // Clipping after each voice makes the result depend on voice order: 30000 + 10000 - 10000
      // gives 22767 here, but 30000 when clipped only at the end.
      if (clamp_each_voice) {
        l = clamp16(l);
        r = clamp16(r);
      }
      if (!v.noise) {
        // Pitch 4096 moves one source sample per frame. At 6144 the frames move one and two
        // samples in turn, with 2048 carried over after the first.
        v.pitch_fraction += v.pitch;
        while (v.pitch_fraction >= 4096) {
          v.pitch_fraction -= 4096;
          if (!v.pcm && v.block_index < kVagBlockSamples) {
            // Within a decoded VAG block: no guest memory to read.
            v.previous_sample = v.current_sample;
            v.current_sample = v.block[static_cast<std::size_t>(v.block_index++)];
          } else if (pcm_data != nullptr && std::uint64_t{v.position} + 2 <= v.size) {
            v.previous_sample = v.current_sample;
            v.current_sample = static_cast<std::int16_t>(
                static_cast<std::uint16_t>(pcm_data[v.position] | (pcm_data[v.position + 1] << 8)));
            v.position += 2;
          } else {
            // Reached when a block is used up, PCM data is at its end or not directly readable;
            // next_sample then handles decoding, looping and ending.
            v.next_sample(memory);
          }
        }
        // Clearing on also stops the frame loop, so the rest of this voice's grain adds nothing.
        if (v.ended) {
          v.on = false;
          v.phase = kSasOff;
          v.level = 0;
        }
      }
    }
  }

  std::uint64_t clipped = 0;
  std::uint32_t peak = 0;
  for (std::size_t k = 0; k < samples; ++k) {
    const std::int32_t sum = sums[k];
    const std::int32_t sample = clamp16(sum);
    // Left and right count separately, so one frame can add two.
    clipped += sample != sum ? 1 : 0;
    peak = std::max<std::uint32_t>(peak, static_cast<std::uint32_t>(std::abs(sample)));
    out[k] = static_cast<std::int16_t>(sample);
  }
  if (!statistics) return;
  SasStatistics& stats = sas_statistics();
  stats.clipped += clipped;
  stats.peak = std::max(stats.peak, peak);
  stats.frames += frames;
  if (stats.frames >= kStatisticsInterval) {
    std::printf("[sas] frames=%llu peak=%d voices=%u key_ons=%llu clipped=%llu\n",
                static_cast<unsigned long long>(stats.frames), static_cast<int>(stats.peak), stats.voices,
                static_cast<unsigned long long>(stats.key_ons), static_cast<unsigned long long>(stats.clipped));
    std::fflush(stdout);
    // Starting over makes each printed line cover only the frames since the one before.
    stats = SasStatistics{};
  }
}

// ---- Cores ----

SasCore& sas_core(std::uint32_t address) { return cores()[address]; }

SasStatistics& sas_statistics() {
  static SasStatistics statistics;
  return statistics;
}

bool sas_trace_enabled() { return trace_audio.get(); }

// References handed out by sas_core are invalid after this; the next call for an address creates a
// new core.
void reset_sas_cores() {
  cores().clear();
  sas_statistics() = SasStatistics{};
}

}  // namespace velmora
