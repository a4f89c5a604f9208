// The guest test kit's SAS program in process, booted as main boots the
// game, without an audio device and with the mix written to a WAV file: the
// program's VAG voice, mixed by __sceSasCore and played through its audio
// channel, reaches the file as the reference decoding of its blocks at full
// level after the late start's silence, and the end flag shows the voice
// ended after its last block. The voice setters' refusals of voices 32 and
// above reach the program and leave that voice and its sound as they were.

#include <unistd.h>

#include <gtest/gtest.h>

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
#include "core/game_profile.h"
#include "core/nid_names.h"
#include "core/psp_executable.h"
#include "guest/programs/sastest/sastest_vag.h"
#include "guest_run.h"
#include "kernel/boot/hle_boot.h"
#include "kernel/io_test_support.h"
#include "media/audio_output.h"
#include "required_tools.h"
#include "test_environment.h"
#include "vag_reference.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

const fs::path kSasGuestProgram = fs::path(FARROW_GUEST_DIR) / "sastest.elf";

constexpr int kSasGuestGrain = 256;
constexpr int kGrains = 12;  // sastest.c
constexpr int kLateStart = 2048;

using testing_support::guest_lines;

class SasGuestTest : public BridgeTest {
 protected:
  void SetUp() override {
    FARROW_REQUIRE_GUEST_PROGRAM(kSasGuestProgram);
    BridgeTest::SetUp();
  }

  tandril::test::TempFolder folder;
};

TEST_F(SasGuestTest, TheVoiceReachesTheDumpAsItsReferenceDecoding) {
  const fs::path dump = folder.path / "mix.wav";
  const testing_support::GuestRun outcome = run_with_mix_dump(kSasGuestProgram, folder.path);
  const std::string& out = outcome.out;
  const std::string& err = outcome.err;
  ASSERT_EQ(outcome.stop_message, "guest called sceKernelExitGame") << out << err;

  // The voice's last sample would be heard in the frame after the block
  // ran out: it ends in the third grain.
  EXPECT_EQ(guest_lines(err),
            "reserved 0\ninit 0\nvoice 0\npitch 0\nvolume 0\n"
            "adsr flagged 0x80420019\nadsr unflagged 0x00000000\nkey on 0\n"
            "voice 32 0x80420010\nnoise 32 0x80420010\npitch 32 0x80420010\nvolume 40 0x80420010\n"
            "simple adsr 32 0x80420010\nkey on 32 0x80420010\nkey off -1 0x80420010\n"
            "end flags 0xFFFFFFFE\nend flags after grain 2 0xFFFFFFFF\nrelease 0\n");

  close_audio_output();
  std::ifstream in(dump, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The late start's silence, then the grains; the last 2048 frames were
  // still in the ring at the end.
  const int frames = kGrains * kSasGuestGrain;
  ASSERT_EQ(bytes.size(), 44u + frames * 4u);
  std::vector<std::int16_t> samples(frames * 2);
  std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);

  VagReference reference;
  for (int b = 0; b < SASTEST_VAG_BLOCKS; ++b) reference.decode(sastest_vag + b * 16);
  const int heard = static_cast<int>(reference.samples.size()) - 1;
  int mismatches = 0;
  int nonzero = 0;
  for (int f = 0; f < frames && mismatches < 5; ++f) {
    const int k = f - kLateStart;
    const int expected = k >= 0 && k < heard ? (reference.samples[k] * 0x7FFF) >> 15 : 0;
    nonzero += expected != 0 ? 1 : 0;
    if (samples[f * 2] != expected || samples[f * 2 + 1] != expected) {
      ADD_FAILURE() << "frame " << f << ": " << samples[f * 2] << "/" << samples[f * 2 + 1] << ", expected "
                    << expected;
      ++mismatches;
    }
  }
  EXPECT_GT(nonzero, 500);
}

}  // namespace
}  // namespace velmora::test
