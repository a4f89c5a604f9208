#pragma once

// The one host audio output: a mixing ring of 8192 stereo frames (signed
// 16-bit, 44100 Hz) into which the emulated sceAudio channels add their
// samples, and from which SDL's audio thread takes what the device asks for
// through an SDL audio stream. It keeps per-second and total statistics, can
// write the final mix into a WAV file (FARROW_AUDIO_DUMP), and carries the
// output gain and the pause state.
//
// Positions are absolute 64-bit frame counts since start; the ring index is
// the position modulo 8192. Two threads meet here: the emulation thread
// (mix_in, open, set_gain, set_paused, is_open) and SDL's audio thread
// (fill_device). mutex guards the ring, the positions, the statistics and the
// dump; the stream exists only after open has finished its other work.

#include <cstdint>
#include <mutex>
#include <vector>

#include "base/part_file.h"

struct SDL_AudioStream;

namespace velmora {

inline constexpr std::uint32_t kAudioRingFrames = 8192;
inline constexpr std::uint64_t kAudioRingMask = kAudioRingFrames - 1;
inline constexpr std::uint32_t kAudioSampleRate = 44100;
// A producer that falls behind the read position restarts this far ahead.
inline constexpr std::uint64_t kAudioRestartLead = 2048;
// ... once it is less than this far ahead.
inline constexpr std::uint64_t kAudioLateLead = 512;
// The largest data size a WAV file can state: the RIFF size (36 + data) is
// 32 bits, and the data holds whole frames.
inline constexpr std::uint64_t kWavDataLimit = (0xFFFFFFFFull - 36) / 4 * 4;

struct AudioOutput {
  std::mutex mutex;
  std::int16_t ring[kAudioRingFrames * 2] = {};  // left then right
  std::uint64_t read_position = 0;               // the next frame the consumer takes
  std::uint64_t written_end = 0;                 // highest position any producer wrote up to
  bool opened = false;
  bool torn_down = false;
  bool enabled = true;  // false with FARROW_NO_AUDIO
  bool trace = false;   // FARROW_TRACE_AUDIO
  UniqueFd dump;        // the WAV dump, created afresh at its name; none when closed
  std::uint64_t dump_samples = 0;  // 16-bit samples after the header
  bool dump_full = false;          // the dump reached the WAV size limit
  std::vector<std::int16_t> scratch;  // only grows
  std::uint64_t second_frames = 0;
  std::uint64_t second_silent = 0;
  std::uint64_t second_dropped = 0;
  std::int32_t second_peak = 0;
  double second_sum_squares = 0.0;
  std::uint64_t total_frames = 0;
  std::uint64_t total_silent = 0;
  std::uint64_t total_dropped = 0;
  std::uint64_t seconds = 0;
  float gain = 1.0f;
  SDL_AudioStream* stream = nullptr;

  // Opens the host output on the first call (later calls do nothing): reads
  // the switches and the volume settings, opens the dump, then SDL's audio
  // device stream. A failure prints one line and leaves the output silent
  // and draining itself.
  void open();
  // Adds one producer block of count stereo frames into the ring at the
  // producer's cursor, with the two volumes (at most 0x8000 counts), and
  // advances the cursor.
  void mix_in(std::uint64_t& cursor, const std::int16_t* frames, std::uint64_t count, std::uint32_t left_volume,
              std::uint32_t right_volume);
  // SDL's stream callback, on SDL's audio thread.
  static void fill_device(void* user_data, SDL_AudioStream* stream, int additional_amount, int total_amount);
  // The consumer step: takes n frames from the read position into
  // destination (2n samples, or null), zeroing them in the ring; played
  // false counts them as dropped. mutex must be held.
  void take_frames(std::uint64_t n, std::int16_t* destination, bool played);
  bool is_open() const { return stream != nullptr; }
  void set_paused(bool paused);
  // Clamps to [0, 1]; with a stream also sets the stream's gain and prints
  // the value read back.
  void set_gain(float value);
};

// The process-wide output, created on first use; close_audio_output runs at
// process exit.
AudioOutput& audio_output();

// The exit-time teardown: destroys the SDL stream (so the callback cannot
// run any more), completes and closes the dump, prints the totals when
// tracing, and frees the output. A later audio_output() makes a fresh one.
void close_audio_output();

// Fills in the dump's 44-byte header from dump_samples and flushes, when the
// dump is open. mutex must be held (or no other thread may reach output).
void write_wav_header(AudioOutput& output);

// Puts the output back to its start: the stream is destroyed, the dump
// completed and closed, SDL's audio subsystem released when the output
// started it. The boot and the tests run it.
void reset_audio_output();

// The volume settings the output reads when it opens. Start-up installs the
// settings' reader; null: full volume, not muted.
struct AudioSettings {
  std::uint32_t volume = 100;  // audio.volume, percent
  bool mute = false;           // audio.mute
};
struct AudioOutputQueries {
  AudioSettings (*settings)() = nullptr;
};
AudioOutputQueries& audio_output_queries();

}  // namespace velmora
