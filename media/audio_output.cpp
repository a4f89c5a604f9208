/*
 * Mixes the program's sound into one ring of 16-bit stereo frames and hands it to SDL. Sources add
 * their samples with mix_in at a cursor they keep; SDL's callback fill_device pulls them out
 * through take_frames, which also clears the slots, keeps the totals and feeds the WAV dump.
 * Positions count frames from the start and are masked into the ring, and the output's mutex
 * guards both sides. Without a stream mix_in drains the ring itself, so the dump and the totals
 * still work. audio_output() only creates the object; open() sets up tracing, gain, dump and
 * device.
 */
#include "media/audio_output.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "base/env.h"
#include "base/note_once.h"

namespace velmora {

namespace {

// The one output and what its owner knows besides: whether this output
// started SDL's audio subsystem, and whether the exit teardown is registered.
struct OutputHolder {
  std::mutex creation;
  std::unique_ptr<AudioOutput> output;
  bool sdl_audio_started = false;
  bool exit_registered = false;
};

OutputHolder& holder() {
  static OutputHolder* value = new OutputHolder;  // outlives every static destructor
  return *value;
}

void put_le16(char* at, std::uint16_t value) {
  at[0] = static_cast<char>(value & 0xFF);
  at[1] = static_cast<char>(value >> 8);
}

void put_le32(char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::int16_t saturate16(std::int32_t value) {
  return static_cast<std::int16_t>(std::clamp<std::int32_t>(value, -32768, 32767));
}

void exit_teardown() { close_audio_output(); }

// Destroys the stream (first, before the lock, so the callback cannot run
// any more), then completes the dump; with report, prints the totals when
// tracing.
void tear_down(AudioOutput& output, bool report) {
  if (output.torn_down) return;
  output.torn_down = true;
  // Not under output.mutex: fill_device waits for that mutex, so destroying the stream while
  // holding it could leave both threads waiting.
  if (output.stream != nullptr) {
    SDL_DestroyAudioStream(output.stream);
    output.stream = nullptr;
  }
  const std::lock_guard lock(output.mutex);
  if (output.dump) {
    write_wav_header(output);
    (void)sync_file(output.dump.get());
    output.dump.reset();
  }
  if (report && output.trace) {
    std::printf("[audio] total frames=%llu silent=%llu dropped=%llu\n",
                static_cast<unsigned long long>(output.total_frames),
                static_cast<unsigned long long>(output.total_silent),
                static_cast<unsigned long long>(output.total_dropped));
    std::fflush(stdout);
  }
}

}  // namespace

// Creates the output on first use, or anew after a close. close_audio_output and
// reset_audio_output destroy the object, so callers must not keep the reference past them.
AudioOutput& audio_output() {
  OutputHolder& owner = holder();
  const std::lock_guard lock(owner.creation);
  if (!owner.output) {
    owner.output = std::make_unique<AudioOutput>();
    if (!owner.exit_registered) {
      owner.exit_registered = true;
      std::atexit(exit_teardown);
    }
  }
  return *owner.output;
}

void close_audio_output() {
  OutputHolder& owner = holder();
  std::unique_ptr<AudioOutput> output;
  {
    // Only the pointer is taken under the creation lock; a second call finds it empty and returns,
    // and the teardown runs without the lock.
    const std::lock_guard lock(owner.creation);
    output = std::move(owner.output);
  }
  if (!output) return;
  tear_down(*output, true);
}

void reset_audio_output() {
  OutputHolder& owner = holder();
  std::unique_ptr<AudioOutput> output;
  {
    const std::lock_guard lock(owner.creation);
    output = std::move(owner.output);
  }
  if (output) tear_down(*output, false);
  output.reset();
  // The stream has to go before the subsystem it belongs to. close_audio_output leaves the
  // subsystem running.
  if (owner.sdl_audio_started) {
    owner.sdl_audio_started = false;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
}

AudioOutputQueries& audio_output_queries() {
  static AudioOutputQueries queries;
  return queries;
}

void write_wav_header(AudioOutput& output) {
  if (!output.dump) return;
  // Both sizes from the low 32 bits; the dump never grows past the limit.
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(output.dump_samples) * 2u;
  char header[44];
  std::copy_n("RIFF", 4, header);
  // dump_samples counts left and right separately, at two bytes apiece: one second is 88200
  // samples or 176400 data bytes, and 176436 here with the 36 header bytes that follow this field.
  put_le32(header + 4, 36u + data_bytes);
  std::copy_n("WAVEfmt ", 8, header + 8);
  put_le32(header + 16, 16);
  put_le16(header + 20, 1);
  put_le16(header + 22, 2);
  put_le32(header + 24, kAudioSampleRate);
  put_le32(header + 28, kAudioSampleRate * 4);
  put_le16(header + 32, 4);
  put_le16(header + 34, 16);
  std::copy_n("data", 4, header + 36);
  put_le32(header + 40, data_bytes);
  // At offset 0 without moving the file position, which stays at the end.
  (void)write_all_at(output.dump.get(), std::span(reinterpret_cast<const unsigned char*>(header), sizeof header), 0);
}

void AudioOutput::open() {
  if (opened) return;
  // Set before anything can fail, so a failed open is not tried again and the output runs on
  // without a stream.
  opened = true;
  trace = env_is_set("TRACE_AUDIO");
  enabled = !env_is_set("NO_AUDIO");

  const AudioSettings settings =
      audio_output_queries().settings != nullptr ? audio_output_queries().settings() : AudioSettings{};
  // A percentage: volume 50 gives 0.5. SDL applies the gain on playback, so the ring and the dump
  // stay at full level.
  gain = settings.mute ? 0.0f : static_cast<float>(std::min<std::uint32_t>(settings.volume, 100)) / 100.0f;

  if (const char* path = env_value("AUDIO_DUMP"); path != nullptr && *path != '\0') {
    // Created afresh at its name and written as the run goes (its header
    // is brought up to date every second, so a run that is killed still
    // leaves a playable file): never through a link planted there.
    dump.reset(create_part_file(path));
    // Holds the place of the 44 header bytes, so samples are appended after them and
    // write_wav_header can fill them in at offset 0.
    const unsigned char zeros[44] = {};
    if (dump && !write_all(dump.get(), zeros)) {
      std::cout << "Audio: writing the mix to " << path << '\n';
    } else {
      dump.reset();
      std::cerr << "Audio: cannot write " << path << '\n';
    }
  }

  // Tested after the dump is set up, so a run without sound can still record the mix.
  if (!enabled) {
    std::cout << "Audio: disabled by " << env_name("NO_AUDIO") << '\n';
    return;
  }
  if (!SDL_InitSubSystem(SDL_INIT_AUDIO)) {
    std::cerr << "Audio: SDL_InitSubSystem failed (" << SDL_GetError() << "); running silent\n";
    return;
  }
  holder().sdl_audio_started = true;
  SDL_AudioSpec spec{};
  spec.format = SDL_AUDIO_S16LE;
  spec.channels = 2;
  spec.freq = static_cast<int>(kAudioSampleRate);
  SDL_AudioStream* opened_stream =
      SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, &AudioOutput::fill_device, this);
  if (opened_stream == nullptr) {
    std::cerr << "Audio: SDL_OpenAudioDeviceStream failed (" << SDL_GetError() << "); running silent\n";
    return;
  }
  stream = opened_stream;
  SDL_SetAudioStreamGain(stream, gain);
  // SDL opens the device paused, which leaves time to set the gain before the first sound.
  SDL_ResumeAudioStreamDevice(stream);
  std::cout << "Audio: 44100 Hz stereo playback open\n";
}

void AudioOutput::mix_in(std::uint64_t& cursor, const std::int16_t* frames, std::uint64_t count,
                         std::uint32_t left_volume, std::uint32_t right_volume) {
  if (count == 0) return;
  const std::lock_guard lock(mutex);
  if (count > kAudioRingFrames) {
    const std::uint64_t skipped = count - kAudioRingFrames;
    frames += skipped * 2;
    cursor += skipped;
    count = kAudioRingFrames;
  }
  // A source that fell behind would write into slots already passed or about to be played. It
  // restarts kAudioRestartLead frames ahead of the reader instead, and the gap gets nothing from
  // it.
  if (cursor < read_position + kAudioLateLead) cursor = read_position + kAudioRestartLead;
  if (cursor + count > read_position + kAudioRingFrames) {
    // Makes room by taking the oldest frames as dropped. For a ring of 1000 frames, read_position
    // 5000, cursor 5700 and count 400, that is 100 frames. They still pass through scratch, so the
    // dump gets them.
    const std::uint64_t overrun = cursor + count - read_position - kAudioRingFrames;
    if (scratch.size() < overrun * 2) scratch.resize(overrun * 2);
    take_frames(overrun, scratch.data(), false);
  }
  // 0x8000 is full volume: a sample of 10000 at 0x4000 adds 5000. The bound keeps the product
  // within 32 bits.
  const std::int32_t left = static_cast<std::int32_t>(std::min<std::uint32_t>(left_volume, 0x8000));
  const std::int32_t right = static_cast<std::int32_t>(std::min<std::uint32_t>(right_volume, 0x8000));
  for (std::uint64_t i = 0; i < count; ++i) {
    std::int16_t* slot = ring + ((cursor + i) & kAudioRingMask) * 2;
    slot[0] = saturate16(slot[0] + ((frames[i * 2] * left) >> 15));
    slot[1] = saturate16(slot[1] + ((frames[i * 2 + 1] * right) >> 15));
  }
  cursor += count;
  written_end = std::max(written_end, cursor);
  // With no device nothing else empties the ring. The last kAudioRestartLead frames stay, so other
  // sources can still mix into them, and the drained ones count as played.
  if (stream == nullptr && written_end > read_position + kAudioRestartLead) {
    const std::uint64_t drained = written_end - read_position - kAudioRestartLead;
    if (scratch.size() < drained * 2) scratch.resize(drained * 2);
    take_frames(drained, scratch.data(), true);
  }
}

void AudioOutput::fill_device(void* user_data, SDL_AudioStream* stream, int additional_amount, int) {
  if (additional_amount <= 0) return;
  const std::uint64_t n = static_cast<std::uint64_t>(additional_amount) / 4;
  if (n == 0) return;
  AudioOutput& output = *static_cast<AudioOutput*>(user_data);
  const std::lock_guard lock(output.mutex);
  if (output.scratch.size() < n * 2) output.scratch.resize(n * 2);
  output.take_frames(n, output.scratch.data(), true);
  SDL_PutAudioStreamData(stream, output.scratch.data(), static_cast<int>(n * 4));
}

// The caller holds the mutex. Takes n frames whether or not that many were written: with
// written_end 300 past read_position and n 441, 141 frames count as silent and read_position ends
// beyond written_end, so a source that continues from there is late and restarts in mix_in.
void AudioOutput::take_frames(std::uint64_t n, std::int16_t* destination, bool played) {
  const std::uint64_t available = written_end > read_position ? written_end - read_position : 0;
  const std::uint64_t silent = n > available ? n - available : 0;
  std::int32_t peak = second_peak;
  double sum = second_sum_squares;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::int16_t* slot = ring + ((read_position + i) & kAudioRingMask) * 2;
    const std::int32_t l = slot[0];
    const std::int32_t r = slot[1];
    if (destination != nullptr) {
      destination[i * 2] = static_cast<std::int16_t>(l);
      destination[i * 2 + 1] = static_cast<std::int16_t>(r);
    }
    // mix_in adds to what a slot holds, so a slot not cleared would sound again one lap later.
    slot[0] = 0;
    slot[1] = 0;
    peak = std::max({peak, std::abs(l), std::abs(r)});
    sum += static_cast<double>(l) * l + static_cast<double>(r) * r;
  }
  second_peak = peak;
  second_sum_squares = sum;
  second_silent += silent;
  total_silent += silent;
  second_frames += n;
  total_frames += n;
  read_position += n;
  if (!played) {
    second_dropped += n;
    total_dropped += n;
  }
  if (dump && destination != nullptr && !dump_full) {
    // The WAV format states its sizes in 32 bits: past the limit the dump
    // stops rather than wrap them into a broken file.
    const std::uint64_t room = (kWavDataLimit - dump_samples * 2) / 4;
    const std::uint64_t frames = std::min(n, room);
    const auto bytes = std::span(reinterpret_cast<const unsigned char*>(destination), frames * 4);
    if (const std::error_code error = write_all(dump.get(), bytes)) {
      // A full disk: the header keeps counting only what reached the file.
      dump_full = true;
      tandril::note_once("audio-dump-write",
                         "[audio] cannot write the WAV dump (" + error.message() + "); later sound is not written");
    } else {
      dump_samples += frames * 2;
    }
    if (frames < n && !dump_full) {
      dump_full = true;
      tandril::note_once("audio-dump-full",
                         "[audio] the WAV dump reached the 4 GiB size limit of its format; later sound is not written");
    }
  }
  // Checked once per call, so a window can exceed a second: blocks of 1024 end it at 45056 frames.
  // The rms therefore divides by the frames counted, times two for the channels.
  if (second_frames >= kAudioSampleRate) {
    const double rms = std::sqrt(second_sum_squares / (2.0 * static_cast<double>(second_frames)));
    ++seconds;
    write_wav_header(*this);
    if (trace) {
      std::printf("[audio] %llus frames=%llu peak=%d rms=%.1f silent=%llu dropped=%llu\n",
                  static_cast<unsigned long long>(seconds), static_cast<unsigned long long>(second_frames),
                  second_peak, rms, static_cast<unsigned long long>(second_silent),
                  static_cast<unsigned long long>(second_dropped));
      std::fflush(stdout);
    }
    second_frames = 0;
    second_silent = 0;
    second_dropped = 0;
    second_peak = 0;
    second_sum_squares = 0.0;
  }
}

// A paused device stops calling fill_device; sources that keep mixing then push the oldest frames
// out as dropped once the ring is full.
void AudioOutput::set_paused(bool paused) {
  if (stream == nullptr) return;
  if (paused) {
    SDL_PauseAudioStreamDevice(stream);
  } else {
    SDL_ResumeAudioStreamDevice(stream);
  }
}

void AudioOutput::set_gain(float value) {
  gain = std::clamp(value, 0.0f, 1.0f);
  if (stream == nullptr) return;
  SDL_SetAudioStreamGain(stream, gain);
  std::cout << "Audio: output gain " << SDL_GetAudioStreamGain(stream) << '\n';
}

}  // namespace velmora
