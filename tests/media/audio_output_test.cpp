// The host audio output: opening on SDL's silent driver, without audio and
// with a driver that does not exist; the gain; the mixing ring's rules (long
// blocks, late producers, saturation, volumes, overruns, the drain without a
// device, consumer requests); the statistics lines; the WAV dump, its size
// limit and a full disk; and the frames SDL's disk driver wrote.
//
// The ring cases run on an output whose stream no device reads (a plain SDL
// audio stream), so nothing drains the ring behind the test's back.

#include <SDL3/SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/part_file.h"
#include "base/switches.h"
#include "media/audio_output.h"
#include "test_environment.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::uint32_t le32(const std::vector<char>& bytes, std::size_t at) {
  std::uint32_t value = 0;
  // The bytes are taken from the highest address down, as the least significant comes first in the
  // file. The cast keeps a char above 0x7F from being sign-extended over the bytes already
  // gathered.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

std::vector<char> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The 16-bit samples after a WAV file's 44-byte header.
std::vector<std::int16_t> wav_samples(const std::vector<char>& bytes) {
  std::vector<std::int16_t> samples;
  // The condition at + 1 < size skips an odd last byte instead of reading past the end.
  for (std::size_t at = 44; at + 1 < bytes.size(); at += 2) {
    // Both bytes pass through an unsigned type first; a negative low byte would otherwise set all
    // the bits of the high one.
    samples.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                                (static_cast<std::uint8_t>(bytes[at + 1]) << 8)));
  }
  return samples;
}

// The fixture gives each test its own folder and a fresh output. audio_output() returns one shared
// object, so state left by a test would reach the next without the reset in TearDown().
class AudioOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder.
    folder = fs::temp_directory_path() / ("farrow-audio-" + std::to_string(::getpid()));
    fs::create_directories(folder);
  }
  void TearDown() override {
    // The reset comes before the folder is removed, because the dump and the disk driver's file
    // lie inside it.
    reset_audio_output();
    fs::remove_all(folder);
  }

  void set_switch(const char* name, const char* value) {
    testing_support::set_environment(name, value);
    // Switch values are cached, so a changed environment variable counts only after this reset.
    // Tests call set_switch() before open(), which acts on the switches.
    reset_cached_switches();
  }

  // The output with a stream that no device reads: no drain, and the
  // consumer runs only when the test calls it.
  AudioOutput& undrained() {
    AudioOutput& output = audio_output();
    const SDL_AudioSpec spec{SDL_AUDIO_S16LE, 2, 44100};
    // Having a stream is what keeps mix_in() from draining the ring itself, as it does when there
    // is none. Both ends use the same format, so nothing is converted and the bytes available can
    // be counted as frames of 4 bytes.
    output.stream = SDL_CreateAudioStream(&spec, &spec);
    EXPECT_NE(output.stream, nullptr) << SDL_GetError();
    return output;
  }

  // count stereo frames: frame i is (first + i, -(first + i)).
  static std::vector<std::int16_t> ramp(std::int32_t first, std::size_t count) {
    // The two sides have opposite signs and each frame its own value, so a swapped side or a
    // shifted position shows up in a comparison.
    std::vector<std::int16_t> frames;
    for (std::size_t i = 0; i < count; ++i) {
      frames.push_back(static_cast<std::int16_t>(first + static_cast<std::int32_t>(i)));
      frames.push_back(static_cast<std::int16_t>(-(first + static_cast<std::int32_t>(i))));
    }
    return frames;
  }

  static std::int16_t left_at(const AudioOutput& output, std::uint64_t position) {
    // Positions keep growing and are masked into the ring, which holds 8192 frames: position 10599
    // is in slot 2407. Each slot has a left and a right sample, hence the factor of 2. A position
    // is meaningful here only while the ring still holds it.
    return output.ring[(position & kAudioRingMask) * 2];
  }
  static std::int16_t right_at(const AudioOutput& output, std::uint64_t position) {
    return output.ring[(position & kAudioRingMask) * 2 + 1];
  }

  fs::path folder;
};

// ---- Opening ----

TEST_F(AudioOutputTest, TheSilentDriverOpensOncePrintingOneLine) {
  ::testing::internal::CaptureStdout();
  AudioOutput& output = audio_output();
  output.open();
  // The second open() must find the stream in place and do nothing, so the line is printed once.
  output.open();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Audio: 44100 Hz stereo playback open\n");
  EXPECT_TRUE(output.is_open());
  EXPECT_TRUE(output.enabled);
  EXPECT_FALSE(SDL_AudioStreamDevicePaused(output.stream));
  output.set_paused(true);
  EXPECT_TRUE(SDL_AudioStreamDevicePaused(output.stream));
  output.set_paused(false);
  EXPECT_FALSE(SDL_AudioStreamDevicePaused(output.stream));
}

TEST_F(AudioOutputTest, NoAudioStartsNoSdlAudio) {
  set_switch("FARROW_NO_AUDIO", "1");
  ::testing::internal::CaptureStdout();
  AudioOutput& output = audio_output();
  output.open();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Audio: disabled by FARROW_NO_AUDIO\n");
  EXPECT_FALSE(output.is_open());
  EXPECT_FALSE(output.enabled);
  EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
  output.set_paused(true);  // nothing to pause
}

TEST_F(AudioOutputTest, AnUnknownDriverRunsSilent) {
  // SDL reads this variable when its audio subsystem starts, and a driver name it does not know
  // makes that start fail.
  set_switch("SDL_AUDIO_DRIVER", "farrow-no-such-driver");
  ::testing::internal::CaptureStderr();
  AudioOutput& output = audio_output();
  output.open();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Only the text around SDL's own error message is checked, as the wording in the brackets
  // belongs to SDL.
  EXPECT_THAT(err, HasSubstr("Audio: SDL_InitSubSystem failed ("));
  EXPECT_THAT(err, HasSubstr("); running silent\n"));
  EXPECT_FALSE(output.is_open());
}

TEST_F(AudioOutputTest, TheGainIsClampedAndReportedOnlyWithAStream) {
  AudioOutput& output = audio_output();
  ::testing::internal::CaptureStdout();
  // The gain is held between 0 and 1 and is stored even with no stream.
  output.set_gain(1.5f);
  EXPECT_EQ(output.gain, 1.0f);
  output.set_gain(-1.0f);
  EXPECT_EQ(output.gain, 0.0f);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "no stream, nothing printed";

  output.open();
  ::testing::internal::CaptureStdout();
  // The printed value is the one after clamping: 1.5 is reported as 1 and -1 as 0.
  output.set_gain(1.5f);
  EXPECT_EQ(output.gain, 1.0f);
  output.set_gain(-1.0f);
  EXPECT_EQ(output.gain, 0.0f);
  output.set_gain(0.5f);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Audio: output gain 1\nAudio: output gain 0\nAudio: output gain 0.5\n");
}

TEST_F(AudioOutputTest, TheVolumeSettingsGiveTheStartingGain) {
  // No stream is needed here: open() takes the gain from the settings even when playback is
  // disabled.
  set_switch("FARROW_NO_AUDIO", "1");
  struct Case {
    AudioSettings settings;
    float gain;
  };
  // Static, so that the lambda below can read it without a capture.
  static AudioSettings current;
  // The volume is a percentage, so 50 gives 0.5; mute wins over it, so 80 with mute gives 0.
  for (const Case& c : {Case{{100, false}, 1.0f}, Case{{50, false}, 0.5f}, Case{{80, true}, 0.0f}}) {
    current = c.settings;
    audio_output_queries().settings = [] { return current; };
    ::testing::internal::CaptureStdout();
    AudioOutput& output = audio_output();
    output.open();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(output.gain, c.gain) << c.settings.volume << " " << c.settings.mute;
    // Each case needs an output that has not been opened, or the next open() would keep the
    // earlier state.
    reset_audio_output();
  }
}

// ---- The ring ----

TEST_F(AudioOutputTest, ALongBlockKeepsItsLastFramesAndMovesTheCursorByAll) {
  AudioOutput& output = undrained();
  const std::vector<std::int16_t> block = ramp(0, 10000);
  // 600 is far enough ahead of read position 0 for the cursor to be accepted as it stands, with no
  // restart.
  std::uint64_t cursor = 600;
  // The volumes for left and right come last; 0x8000 is full volume. The block is longer than the
  // ring: of 10000 frames just the last 8192 can stay, so 10000 - 8192 = 1808 are skipped. The
  // cursor still moves by all 10000, which keeps the producer in step with its own time.
  output.mix_in(cursor, block.data(), 10000, 0x8000, 0x8000);
  EXPECT_EQ(cursor, 10600u);
  // Frame i of the block belongs at position 600 + i; the first 1808 were
  // skipped, and making room for the rest dropped 2408 frames of the ring.
  EXPECT_EQ(output.read_position, 2408u);
  EXPECT_EQ(output.total_dropped, 2408u);
  EXPECT_EQ(output.written_end, 10600u);
  // The stride of 997 checks nine places spread over the ring; it ends at 10384, so the last frame
  // gets its own check below.
  for (std::uint64_t position = 2408; position < 10600; position += 997) {
    EXPECT_EQ(left_at(output, position), static_cast<std::int16_t>(position - 600)) << position;
    EXPECT_EQ(right_at(output, position), static_cast<std::int16_t>(-(static_cast<int>(position) - 600)));
  }
  EXPECT_EQ(left_at(output, 10599), 9999);
}

TEST_F(AudioOutputTest, ALateProducerRestartsAheadAndOneFarEnoughAheadContinues) {
  AudioOutput& output = undrained();
  const std::vector<std::int16_t> frame = ramp(7, 1);
  // Position 100 is too close to the read position 0, so the producer is moved to 0 + 2048 and its
  // single frame leaves the cursor at 2049.
  std::uint64_t late = 100;
  output.mix_in(late, frame.data(), 1, 0x8000, 0x8000);
  EXPECT_EQ(late, 2049u) << "restarted at read + 2048";
  EXPECT_EQ(left_at(output, 2048), 7);
  EXPECT_EQ(left_at(output, 100), 0);
  // 600 is short of the 2048 lead and yet accepted: the lead applies on a restart and is not a
  // minimum for producers already far enough ahead. It also lies before the end written so far,
  // which is allowed, since blocks are added into the ring.
  std::uint64_t ahead = 600;
  output.mix_in(ahead, frame.data(), 1, 0x8000, 0x8000);
  EXPECT_EQ(ahead, 601u);
  EXPECT_EQ(left_at(output, 600), 7);
  // A cursor of 5 would count as late, but with no frames to mix it is not even restarted.
  std::uint64_t none = 5;
  output.mix_in(none, frame.data(), 0, 0x8000, 0x8000);
  EXPECT_EQ(none, 5u) << "an empty block changes nothing";
}

TEST_F(AudioOutputTest, ProducersAddUpAndSaturate) {
  AudioOutput& output = undrained();
  const std::vector<std::int16_t> loud = {30000, -30000, 1000, -1000};
  // Each producer has its own cursor. Both start at 1000, so their frames are added at the same
  // positions: 30000 + 30000 stops at 32767 rather than wrapping, while 1000 + 1000 gives 2000.
  std::uint64_t first = 1000;
  std::uint64_t second = 1000;
  output.mix_in(first, loud.data(), 2, 0x8000, 0x8000);
  output.mix_in(second, loud.data(), 2, 0x8000, 0x8000);
  EXPECT_EQ(left_at(output, 1000), 32767);
  EXPECT_EQ(right_at(output, 1000), -32768);
  EXPECT_EQ(left_at(output, 1001), 2000);
  EXPECT_EQ(right_at(output, 1001), -2000);
}

TEST_F(AudioOutputTest, VolumesScaleWithAnArithmeticShiftAndStopAtFull) {
  struct Case {
    std::int16_t sample;
    std::uint32_t volume;
    std::int16_t mixed;
  };
  // A volume above 0x8000 counts as 0x8000, so 0x10000 does not double the sample. The product is
  // shifted right by 15: 1000 * 0x4000 gives 500. The shift rounds down, so -1 at half volume
  // stays -1, where a division would give 0.
  const Case cases[] = {
      {1000, 0x8000, 1000}, {1000, 0x10000, 1000}, {1000, 0x4000, 500}, {-1, 0x4000, -1},
      {-1000, 0x4000, -500}, {-1000, 0xFFFFFFFF, -1000}, {1000, 0, 0},
  };
  AudioOutput& output = undrained();
  std::uint64_t position = 1000;
  for (const Case& c : cases) {
    const std::int16_t frame[2] = {c.sample, c.sample};
    std::uint64_t cursor = position;
    output.mix_in(cursor, frame, 1, c.volume, 0x8000);
    EXPECT_EQ(left_at(output, position), c.mixed) << c.sample << " at volume " << c.volume;
    EXPECT_EQ(right_at(output, position), c.sample) << "the other side has its own volume";
    // Each case moves to a fresh position, because mixing at the same one would add to the case
    // before.
    ++position;
  }
}

TEST_F(AudioOutputTest, AnOverrunIsDroppedAndStillDumped) {
  const fs::path dump = folder / "overrun.wav";
  set_switch("FARROW_AUDIO_DUMP", dump.c_str());
  set_switch("FARROW_NO_AUDIO", "1");
  ::testing::internal::CaptureStdout();
  AudioOutput& output = audio_output();
  output.open();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Audio: writing the mix to " + dump.string() + "\nAudio: disabled by FARROW_NO_AUDIO\n");
  const SDL_AudioSpec spec{SDL_AUDIO_S16LE, 2, 44100};
  // Put in after open() so that the dump is already running, yet mix_in() sees a stream and leaves
  // the draining to a device that is not there.
  output.stream = SDL_CreateAudioStream(&spec, &spec);  // no drain

  const std::vector<std::int16_t> a = ramp(1, 1000);
  std::uint64_t first = 600;
  // Fills positions 600 to 1599, with silence before it.
  output.mix_in(first, a.data(), 1000, 0x8000, 0x8000);
  const std::vector<std::int16_t> b = ramp(5000, 1000);
  std::uint64_t second = 8000;
  // The block ends at 9000, so the ring must begin at 9000 - 8192 = 808 and the frames at 0 to 807
  // are pushed out unread. They still count in total_frames and go to the dump, at two samples
  // each: 1616.
  output.mix_in(second, b.data(), 1000, 0x8000, 0x8000);
  EXPECT_EQ(output.read_position, 808u);
  EXPECT_EQ(output.total_dropped, 808u);
  EXPECT_EQ(output.total_frames, 808u);
  EXPECT_EQ(output.dump_samples, 1616u);
  // The file is read after the close, when its header carries the final sizes. What still lay in
  // the ring is not added to the dump: it holds the 808 frames pushed out and no more.
  close_audio_output();

  const std::vector<char> bytes = read_file(dump);
  ASSERT_EQ(bytes.size(), 44u + 808 * 4);
  EXPECT_EQ(le32(bytes, 4), 36u + 808 * 4);
  EXPECT_EQ(le32(bytes, 40), 808u * 4);
  const std::vector<std::int16_t> samples = wav_samples(bytes);
  EXPECT_EQ(samples[0], 0);
  EXPECT_EQ(samples[599 * 2], 0);
  EXPECT_EQ(samples[600 * 2], 1) << "the first frame of the first block";
  // Position 807 holds frame 207 of a ramp that starts at 1, hence 208.
  EXPECT_EQ(samples[807 * 2], 208);
  EXPECT_EQ(samples[807 * 2 + 1], -208);
}

TEST_F(AudioOutputTest, WithoutADeviceTheProducerDrainsWhatLiesBeyondTheLead) {
  set_switch("FARROW_NO_AUDIO", "1");
  ::testing::internal::CaptureStdout();
  AudioOutput& output = audio_output();
  output.open();
  ::testing::internal::GetCapturedStdout();
  const std::vector<std::int16_t> block = ramp(1, 100);
  std::uint64_t cursor = 0;
  // A cursor of 0 is late, so the block goes to 2048 and ends at 2148. Lacking a device, mix_in()
  // then consumes frames itself until the read position is 2048 behind the cursor, here at 100.
  output.mix_in(cursor, block.data(), 100, 0x8000, 0x8000);
  EXPECT_EQ(cursor, 2148u);
  EXPECT_EQ(output.read_position, 100u) << "2048 + 100 ahead drains 100";
  EXPECT_EQ(output.total_frames, 100u);
  EXPECT_EQ(output.total_dropped, 0u);
  // The count covers reads beyond the written end, not frames that happen to be zero.
  EXPECT_EQ(output.total_silent, 0u) << "the frames before the block were written as silence";
  output.mix_in(cursor, block.data(), 100, 0x8000, 0x8000);
  EXPECT_EQ(output.read_position, 200u) << "a producer that keeps its pace never falls behind";
  EXPECT_EQ(cursor, 2248u);
}

TEST_F(AudioOutputTest, TheDeviceTakesWholeFramesAndReadsPastTheEndAsSilence) {
  AudioOutput& output = undrained();
  // This is called as SDL would call it, with amounts in bytes. A frame has 4 bytes and is not
  // split: 7 gives one frame, 3 gives none, and zero or a negative amount is ignored.
  AudioOutput::fill_device(&output, output.stream, 7, 7);
  EXPECT_EQ(SDL_GetAudioStreamAvailable(output.stream), 4) << "7 bytes take one frame";
  AudioOutput::fill_device(&output, output.stream, 3, 3);
  AudioOutput::fill_device(&output, output.stream, 0, 0);
  AudioOutput::fill_device(&output, output.stream, -4, 0);
  EXPECT_EQ(SDL_GetAudioStreamAvailable(output.stream), 4) << "3 bytes take none";
  EXPECT_EQ(output.read_position, 1u);
  // Nothing had been written, so the one frame delivered was already past the end.
  EXPECT_EQ(output.total_silent, 1u);

  // The end is set by hand. With the read position at 1, a take of 100 covers positions 1 to 100:
  // 1 to 49 are written, 50 to 100 are not.
  output.written_end = 50;
  std::vector<std::int16_t> taken(200);
  {
    // take_frames() is called with the output's mutex already held; mix_in() and fill_device() are
    // called without it.
    const std::lock_guard lock(output.mutex);
    output.take_frames(100, taken.data(), true);
  }
  EXPECT_EQ(output.total_silent, 1u + 51) << "49 written frames, 51 beyond the end";
  EXPECT_EQ(output.total_frames, 101u);
  EXPECT_EQ(output.read_position, 101u);
}

// ---- Statistics and the dump ----

TEST_F(AudioOutputTest, TheSecondLineComesAfterASecondOfFramesAndTheTotalsAtExit) {
  AudioOutput& output = undrained();
  output.trace = true;
  const std::int16_t frame[2] = {1000, -2000};
  std::uint64_t cursor = 0;
  output.mix_in(cursor, frame, 1, 0x8000, 0x8000);  // at 2048
  // Room for one second of stereo, as take_frames() fills two samples for each frame.
  std::vector<std::int16_t> taken(2 * 44100);
  ::testing::internal::CaptureStdout();
  {
    const std::lock_guard lock(output.mutex);
    // One frame short of a second, so no line may appear yet.
    output.take_frames(44099, taken.data(), true);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ::testing::internal::CaptureStdout();
    // The false marks the frame as dropped instead of delivered, which gives dropped=1; it still
    // counts towards the second and completes it. The single mixed frame sits at 2048, so the
    // written end is 2049 and 44100 - 2049 = 42051 frames are silent.
    output.take_frames(1, taken.data(), false);
  }
  // rms = sqrt((1000² + 2000²) / 88200).
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[audio] 1s frames=44100 peak=2000 rms=7.5 silent=42051 dropped=1\n");
  // The figures for the second start again at zero after each line, while the totals go on.
  EXPECT_EQ(output.second_frames, 0u);
  EXPECT_EQ(output.second_peak, 0);
  ::testing::internal::CaptureStdout();
  {
    const std::lock_guard lock(output.mutex);
    // With no destination the frames are consumed and counted but not copied. A take that runs
    // past a second is reported whole: one line with 44101 frames, not one of 44100 and a
    // remainder.
    output.take_frames(44101, nullptr, true);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[audio] 2s frames=44101 peak=0 rms=0.0 silent=44101 dropped=0\n");
  ::testing::internal::CaptureStdout();
  close_audio_output();
  // The totals add up both takes: 44100 + 44101 = 88201 frames and 42051 + 44101 = 86152 silent
  // ones.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[audio] total frames=88201 silent=86152 dropped=1\n");
}

TEST_F(AudioOutputTest, AnEmptyDumpIsAValidWavFile) {
  const fs::path dump = folder / "empty.wav";
  set_switch("FARROW_AUDIO_DUMP", dump.c_str());
  set_switch("FARROW_NO_AUDIO", "1");
  ::testing::internal::CaptureStdout();
  audio_output().open();
  ::testing::internal::GetCapturedStdout();
  close_audio_output();
  const std::vector<char> bytes = read_file(dump);
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(std::string(bytes.data(), 4), "RIFF");
  // The RIFF size leaves out its own 8 leading bytes, so an empty file of 44 bytes says 36.
  EXPECT_EQ(le32(bytes, 4), 36u);
  EXPECT_EQ(std::string(bytes.data() + 8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(bytes, 16), 16u);
  // Two 16-bit fields are read as one number: the lower half comes first in the file.
  EXPECT_EQ(le32(bytes, 20), 1u | (2u << 16));  // PCM, two channels
  EXPECT_EQ(le32(bytes, 24), 44100u);
  // Bytes per second: 44100 frames of 4 bytes.
  EXPECT_EQ(le32(bytes, 28), 176400u);
  EXPECT_EQ(le32(bytes, 32), 4u | (16u << 16));  // 4 bytes a frame, 16 bits
  EXPECT_EQ(std::string(bytes.data() + 36, 4), "data");
  EXPECT_EQ(le32(bytes, 40), 0u);
}

TEST_F(AudioOutputTest, ADumpThatCannotBeWrittenIsReportedAndPlayGoesOn) {
  // The folder "missing" is not created, so the file cannot be opened.
  const fs::path dump = folder / "missing" / "x.wav";
  set_switch("FARROW_AUDIO_DUMP", dump.c_str());
  set_switch("FARROW_NO_AUDIO", "1");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  AudioOutput& output = audio_output();
  output.open();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Audio: cannot write " + dump.string() + "\n");
  const std::vector<std::int16_t> block = ramp(1, 3000);
  std::uint64_t cursor = 0;
  output.mix_in(cursor, block.data(), 3000, 0x8000, 0x8000);
  // The block restarts at 2048 and ends at 5048; draining down to a lead of 2048 takes 3000
  // frames. The failed dump changes nothing in that, and its sample count stays at 0.
  EXPECT_EQ(output.total_frames, 3000u);
  EXPECT_EQ(output.dump_samples, 0u);
}

TEST_F(AudioOutputTest, TheDumpStopsAtTheWavSizeLimitWithOneNote) {
  const fs::path dump = folder / "full.wav";
  set_switch("FARROW_AUDIO_DUMP", dump.c_str());
  set_switch("FARROW_NO_AUDIO", "1");
  ::testing::internal::CaptureStdout();
  AudioOutput& output = audio_output();
  output.open();
  ::testing::internal::GetCapturedStdout();
  // Ten frames short of the limit, as if hours had been written already.
  output.dump_samples = kWavDataLimit / 2 - 20;
  std::vector<std::int16_t> taken(2 * 30, 1);
  ::testing::internal::CaptureStderr();
  {
    const std::lock_guard lock(output.mutex);
    // Ten of these 30 frames still fit and are written; the rest and the whole next take are left
    // out, and the note appears once.
    output.take_frames(30, taken.data(), true);
    output.take_frames(30, taken.data(), true);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[audio] the WAV dump reached the 4 GiB size limit of its format; later sound is not written\n");
  EXPECT_EQ(output.dump_samples, kWavDataLimit / 2);
  close_audio_output();
  const std::vector<char> bytes = read_file(dump);
  // The file really holds ten frames, while its header follows the counter, which was set by hand
  // to stand for hours of sound.
  ASSERT_EQ(bytes.size(), 44u + 10 * 4);
  EXPECT_EQ(le32(bytes, 4), 36u + kWavDataLimit) << "no wrap";
  EXPECT_EQ(le32(bytes, 40), kWavDataLimit);
}

TEST_F(AudioOutputTest, AFullDiskStopsTheDumpWithOneNoteAndAnHonestHeader) {
  const fs::path dump = folder / "disk-full.wav";
  set_switch("FARROW_AUDIO_DUMP", dump.c_str());
  set_switch("FARROW_NO_AUDIO", "1");
  ::testing::internal::CaptureStdout();
  AudioOutput& output = audio_output();
  output.open();
  ::testing::internal::GetCapturedStdout();
  std::vector<std::int16_t> taken(2 * 30, 1);
  ::testing::internal::CaptureStderr();
  {
    const std::lock_guard lock(output.mutex);
    output.take_frames(30, taken.data(), true);
    // The disk fills up: the next write fails, and the dump ends there.
    set_file_fault([](FileStep step, const fs::path&) {
      return step == FileStep::write ? std::make_error_code(std::errc::no_space_on_device) : std::error_code();
    });
    output.take_frames(30, taken.data(), true);
    // The fault is gone before the third take, and still nothing more is written: a dump that
    // failed once stays stopped, which also keeps the note to one.
    set_file_fault(nullptr);
    output.take_frames(30, taken.data(), true);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[audio] cannot write the WAV dump (No space left on device); later sound is not written\n");
  // Just the first take counts: 30 frames of two samples. The failed write must not move the
  // counter, because the header sizes follow from it.
  EXPECT_EQ(output.dump_samples, 60u);
  close_audio_output();
  const std::vector<char> bytes = read_file(dump);
  ASSERT_EQ(bytes.size(), 44u + 30 * 4);
  EXPECT_EQ(le32(bytes, 40), 30u * 4) << "the header counts what reached the file";
}

TEST_F(AudioOutputTest, TheDiskDriverWritesTheFramesMixedIn) {
  const fs::path disk = folder / "disk.raw";
  set_switch("SDL_AUDIO_DRIVER", "disk");
  set_switch("SDL_AUDIO_DISK_OUTPUT_FILE", disk.c_str());
  // SDL's disk driver multiplies the pause between its writes by this, so the test runs about ten
  // times faster than real playback.
  set_switch("SDL_AUDIO_DISK_TIMESCALE", "0.1");
  ::testing::internal::CaptureStdout();
  AudioOutput& output = audio_output();
  output.open();
  ASSERT_EQ(::testing::internal::GetCapturedStdout(), "Audio: 44100 Hz stereo playback open\n");
  const std::vector<std::int16_t> block = ramp(1, 4000);
  std::uint64_t cursor = 0;
  output.mix_in(cursor, block.data(), 4000, 0x8000, 0x8000);
  // A limit on the wait, so that a device that stopped asking for sound fails the test instead of
  // hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      // The device reads on a thread of its own, so its position is looked at under the mutex. The
      // lock ends before the sleep below; otherwise the device would have to wait for it.
      const std::lock_guard lock(output.mutex);
      if (output.read_position >= cursor) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the device did not take the block";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The output is closed before the file is read, so that the driver is no longer writing to it.
  close_audio_output();

  const std::vector<char> bytes = read_file(disk);
  ASSERT_EQ(bytes.size() % 4, 0u);
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), bytes.size());
  // The block appears whole, in order, with silence before it.
  const auto start = std::search(samples.begin(), samples.end(), block.begin(), block.end());
  ASSERT_NE(start, samples.end()) << "the block is not in the " << bytes.size() << " bytes written";
  // The cursor started late and was moved 2048 frames ahead of the read position, so at least that
  // many silent frames, of two samples each, come first.
  EXPECT_GE(start - samples.begin(), 2 * 2048);
  EXPECT_EQ(*(start - 1), 0);
}

}  // namespace
}  // namespace velmora::test
