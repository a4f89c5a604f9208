#pragma once

// The SAS voice mixer: the PSP's software voice synthesiser. A game creates a
// core in its own memory, gives each of up to 32 voices a source (VAG ADPCM
// data, 16-bit PCM data or the noise generator), a pitch, two volumes and an
// envelope, keys voices on and off, and asks for one grain (a block of
// stereo frames) at a time. Here a core is a host object found by the guest
// address of the game's core structure, which itself is never read. Sample
// data is read from guest memory while mixing, one VAG block or one PCM
// sample at a time; data that is not mapped ends the voice. The mixed grain
// goes into a host buffer; the sceSasCore handlers store it in guest memory
// and the game plays it through its own sceAudio channel. There is no effect
// (reverb) processing. Emulation thread only.

#include <array>
#include <cstdint>
#include <vector>

namespace tandril {
class GuestMemory;
}

namespace velmora {

inline constexpr std::uint32_t kSasVoices = 32;
// A grain is at most this many frames (so the accumulator stays bounded);
// init falls back to the default for anything outside 1 to this.
inline constexpr std::uint32_t kSasLargestGrain = 2048;
inline constexpr std::uint32_t kSasDefaultGrain = 256;
inline constexpr std::int32_t kSasUnitVolume = 4096;
inline constexpr std::uint32_t kSasLargestPitch = 0x4000;
inline constexpr std::int32_t kSasFullLevel = 0x7FFF;
inline constexpr std::int32_t kVagBlockSamples = 28;
inline constexpr std::uint32_t kVagBlockBytes = 16;
inline constexpr std::int64_t kSasFullHeight = 0x40000000;

// The guest-visible error codes.
inline constexpr std::uint32_t kSasBadGrain = 0x80420001;
inline constexpr std::uint32_t kSasBadOutputMode = 0x80420003;
inline constexpr std::uint32_t kSasBadVoice = 0x80420010;
inline constexpr std::uint32_t kSasBadEnvelopeMode = 0x80420013;
inline constexpr std::uint32_t kSasBadEnvelopeRate = 0x80420019;

// Envelope phases.
enum SasPhase : std::uint32_t { kSasOff = 0, kSasAttack = 1, kSasDecay = 2, kSasSustain = 3, kSasRelease = 4 };

struct SasVoice {
  std::uint32_t address = 0;  // guest address of the sample data
  std::uint32_t size = 0;     // bytes
  bool loop = false;
  bool pcm = false;
  bool noise = false;
  std::uint32_t noise_clock = 0;  // 0-63
  std::int32_t noise_counter = 0;
  std::uint16_t noise_register = 1;
  std::uint32_t pitch = 4096;  // source samples per output frame x 4096
  std::int32_t volume_left = kSasUnitVolume;
  std::int32_t volume_right = kSasUnitVolume;
  bool on = false;  // sounding
  bool paused = false;
  std::uint32_t position = 0;       // byte offset of the next VAG block or PCM sample
  std::uint32_t loop_position = 0;  // byte offset of the VAG loop start
  std::int32_t block_index = kVagBlockSamples;  // 28: the next fetch decodes a block
  std::uint32_t pitch_fraction = 0;             // 0-4095
  std::int32_t history1 = 0;                    // last decoded VAG sample
  std::int32_t history2 = 0;                    // the one before
  std::array<std::int16_t, kVagBlockSamples> block{};
  std::int16_t previous_sample = 0;
  std::int16_t current_sample = 0;
  bool ended = false;   // the source ran out
  bool primed = false;  // the first two source samples were fetched since key-on
  // The envelope.
  bool simple_adsr = false;  // the packed words were given
  std::uint32_t adsr1 = 0;
  std::uint32_t adsr2 = 0;
  std::uint32_t phase = kSasOff;
  std::int32_t level = 0;  // 0-0x7FFF, applied as sample x level >> 15
  std::int32_t envelope_counter = 0;
  bool detailed_adsr = false;
  std::array<std::int64_t, 4> rates{};  // attack, decay, sustain, release
  std::array<std::uint8_t, 4> modes{};  // curve modes in the same order
  std::int64_t sustain_level = 0;       // on the 0x40000000 scale
  std::int64_t height = 0;              // 0-0x40000000

  // Moves to the next source sample: previous_sample takes current_sample,
  // current_sample the next sample of the source (0 once it has ended).
  void next_sample(const tandril::GuestMemory& memory);
  // One output frame's envelope update (may clear on).
  void envelope_step();
  // Switches to the detailed envelope model (once), starting from values
  // derived from the packed words.
  void enable_detailed_adsr();
  // One step of the noise generator; answers its sample.
  std::int16_t noise_sample();
};

// Decodes the 16-byte VAG block at the voice's position into its block and
// moves the position on (loop flags included); data that has run out, is
// not mapped, or is marked as the end ends the voice without decoding.
void decode_vag_block(SasVoice& voice, const tandril::GuestMemory& memory);

// The 28 samples of one VAG block (16 bytes) with the decoder's history,
// newest first, which it updates.
void decode_vag_samples(const std::uint8_t* bytes, std::int32_t& history1, std::int32_t& history2,
                        std::int16_t* samples);

// One step of the envelope for a rate of 0-0x7F.
struct EnvelopeRate {
  std::int32_t step = 0;
  std::int32_t period = 1;
};
EnvelopeRate envelope_rate(std::uint32_t rate, bool increase, bool exponential, std::int32_t level);

struct SasCore {
  std::uint32_t grain = kSasDefaultGrain;  // frames per mix call
  std::uint32_t voice_count = kSasVoices;  // voices mixed, 1-32
  std::uint32_t output_mode = 0;
  std::array<SasVoice, kSasVoices> voices{};
  std::vector<std::int32_t> accumulator;  // two sums per frame; reused

  void init(std::uint32_t grain_frames, std::uint32_t count, std::uint32_t mode);
  void reset_voices();
  // The voice setters answer 0, or kSasBadVoice for a voice of 32 or more,
  // which changes nothing.
  std::uint32_t set_voice(std::uint32_t voice, std::uint32_t address, std::uint32_t size, bool loop);
  std::uint32_t set_voice_pcm(std::uint32_t voice, std::uint32_t address, std::uint32_t size,
                              std::int32_t loop_position);
  std::uint32_t set_noise(std::uint32_t voice, std::uint32_t clock);
  std::uint32_t set_pitch(std::uint32_t voice, std::uint32_t pitch);
  std::uint32_t set_volume(std::uint32_t voice, std::int32_t left, std::int32_t right);
  std::uint32_t key_on(std::uint32_t voice);
  std::uint32_t key_off(std::uint32_t voice);
  void set_pause(std::uint32_t mask, bool paused);
  std::uint32_t set_grain(std::uint32_t frames);
  std::uint32_t set_output_mode(std::uint32_t mode);
  std::uint32_t end_flags() const;
  std::uint32_t paused_mask() const;
  std::uint32_t pause_flags() const;
  // The envelope.
  std::uint32_t set_simple_adsr(std::uint32_t voice, std::uint32_t word1, std::uint32_t word2);
  std::uint32_t set_adsr(std::uint32_t voice, std::uint32_t flags, std::uint32_t attack, std::uint32_t decay,
                         std::uint32_t sustain, std::uint32_t release);
  // The modes are reduced to their low 31 bits in place.
  std::uint32_t set_adsr_mode(std::uint32_t voice, std::uint32_t flags, std::array<std::uint32_t, 4>& modes);
  std::uint32_t set_sustain_level(std::uint32_t voice, std::uint32_t level);
  std::uint32_t envelope_height(std::uint32_t voice) const;
  // Mixes one grain of frames (at most kSasLargestGrain) into out (2 x frames
  // samples, left then right) and advances the voices.
  void mix(const tandril::GuestMemory& memory, std::int16_t* out, std::uint32_t frames);
};

// The core bound to a guest address, created on first use.
SasCore& sas_core(std::uint32_t address);

// The statistics of all cores, reported once per 44100 mixed frames with
// FARROW_TRACE_AUDIO.
struct SasStatistics {
  std::uint64_t frames = 0;
  std::uint64_t clipped = 0;
  std::uint64_t key_ons = 0;
  std::uint32_t peak = 0;
  std::uint32_t voices = 0;  // most voices sounding at the start of a grain
};
SasStatistics& sas_statistics();

// FARROW_TRACE_AUDIO (read once).
bool sas_trace_enabled();
// FARROW_SAS_NO_ENV (read once).
bool sas_envelope_disabled();

// Forgets every core and the statistics. The boot and the tests run it.
void reset_sas_cores();

}  // namespace velmora
