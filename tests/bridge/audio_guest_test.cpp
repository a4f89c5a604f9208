// The guest test kit's audio program in process, booted as main boots the
// game, without an audio device and with the mix written to a WAV file: the
// file holds the late start's silence and then the program's square wave
// sample for sample, and the program was paced with one buffer of lead.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/start_up.h"
#include "base/switches.h"
#include "bridge_fixture.h"
#include "capped_wait.h"
#include "core/game_profile.h"
#include "core/nid_names.h"
#include "core/psp_executable.h"
#include "guest_run.h"
#include "kernel/boot/hle_boot.h"
#include "kernel/io_test_support.h"
#include "media/audio_output.h"
#include "required_tools.h"
#include "test_environment.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

const fs::path kAudioGuestProgram = fs::path(FARROW_GUEST_DIR) / "audiotest.elf";

constexpr int kFrames = 1024;
constexpr int kBuffers = 20;

// The program's wave (audiotest.c).
std::int16_t wave_left(int s) { return (s / 50) & 1 ? 6000 : -6000; }
std::int16_t wave_right(int s) { return (s / 50) & 1 ? -3000 : 3000; }

using testing_support::guest_lines;

// What python3's wave module reads of the file: channels, sample width,
// rate and frame count; empty when python3 is missing.
std::string python_wave_view(const fs::path& path) {
  const std::string command =
      "python3 -c \"import sys, wave; w = wave.open(sys.argv[1], 'rb'); "
      "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())\" '" +
      path.string() + "' 2>&1";
  return testing_support::run_shell_output(command).out;
}

class AudioGuestTest : public BridgeTest {
 protected:
  void SetUp() override {
    FARROW_REQUIRE_GUEST_PROGRAM(kAudioGuestProgram);
    BridgeTest::SetUp();
  }

  tandril::test::TempFolder folder;
};

TEST_F(AudioGuestTest, TheWaveReachesTheDumpPacedByOneBufferOfLead) {
  const fs::path dump = folder.path / "mix.wav";
  const testing_support::GuestRun outcome = run_with_mix_dump(kAudioGuestProgram, folder.path);
  const std::string& out = outcome.out;
  const std::string& err = outcome.err;
  ASSERT_EQ(outcome.stop_message, "guest called sceKernelExitGame") << out << err;
  EXPECT_NE(out.find("Audio: writing the mix to " + dump.string() + "\nAudio: disabled by FARROW_NO_AUDIO\n"),
            std::string::npos)
      << out;

  const std::string lines = guest_lines(err);
  const std::size_t span_at = lines.find("span ");
  ASSERT_NE(span_at, std::string::npos) << lines;
  EXPECT_EQ(lines.substr(0, span_at), "reserved 0\nplayed 20 buffers\nrest 1023\nrelease 0\n");
  // Output k returns when buffer k - 1 has played: the last one 19 buffers
  // of 23219 us after the first, plus what the program's own work took.
  const long span = std::stol(lines.substr(span_at + 5));
  EXPECT_GE(span, 19 * 23219);
  EXPECT_LT(span, 19 * 23219 + 2000);

  close_audio_output();
  std::ifstream in(dump, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 2048 frames of silence, then the wave; the last 2048 frames of the wave
  // were still in the ring at the end.
  const int frames = kBuffers * kFrames;
  ASSERT_EQ(bytes.size(), 44u + frames * 4u);
  std::vector<std::int16_t> samples(frames * 2);
  std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  int mismatches = 0;
  for (int f = 0; f < frames && mismatches < 5; ++f) {
    const std::int16_t left = f < 2048 ? 0 : wave_left(f - 2048);
    const std::int16_t right = f < 2048 ? 0 : wave_right(f - 2048);
    if (samples[f * 2] != left || samples[f * 2 + 1] != right) {
      ADD_FAILURE() << "frame " << f << ": " << samples[f * 2] << "/" << samples[f * 2 + 1] << ", expected " << left
                    << "/" << right;
      ++mismatches;
    }
  }
  const std::string view = python_wave_view(dump);
  if (!view.empty()) {
    EXPECT_EQ(view, "2 2 44100 " + std::to_string(frames) + "\n");
  }
}

}  // namespace
}  // namespace velmora::test
