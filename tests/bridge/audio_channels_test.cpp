// The sceAudio functions: reserving and releasing channels, the SRC channel,
// the one output path with its copy, volumes and peak, its pacing in virtual
// time with one buffer of lead, the rest length, unmapped buffers, the trace
// statistics and fast loading. The host output runs without a device
// (FARROW_NO_AUDIO), so it drains itself and the ring is the test's to read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/switches.h"
#include "bridge_fixture.h"
#include "ge/bridge/audio_channels.h"
#include "kernel/threads/fast_loading.h"
#include "media/audio_output.h"
#include "test_environment.h"

namespace velmora::test {
namespace {

constexpr u32 kAudioChannelsEntry = 0x08A00000;
constexpr u32 kBuffer = 0x08900000;
// One error code for several refusals: a channel number out of range, a channel already reserved,
// none free, or no SRC channel.
constexpr u32 kBad = 0x80260002;

// Registers the audio functions on top of the bridge fixture and offers two ways to call them:
// audio() for a single direct call, and run_calls() for a sequence on a guest thread, where
// waiting shows in the clock.
class AudioChannelTest : public BridgeTest {
 protected:
  void SetUp() override {
    // Must come before register_audio(), which opens the output and reads this setting while doing
    // so.
    setenv("FARROW_NO_AUDIO", "1", 1);
    BridgeTest::SetUp();
    ::testing::internal::CaptureStdout();
    register_audio(*registrar);
    // Kept for the case that checks the opening line, because registration is over before a test
    // body starts.
    opened = ::testing::internal::GetCapturedStdout();
  }

  u32 audio(const std::string& name, std::initializer_list<u32> args = {}) { return call("sceAudio", name, args); }

  // Writes 16-bit samples at address.
  void write_samples(u32 address, const std::vector<std::int16_t>& samples) {
    for (const std::int16_t s : samples) {
      // The cast keeps the bit pattern: -200 is stored as 0xFF38.
      memory().store16(address, static_cast<std::uint16_t>(s));
      address += 2;
    }
  }

  // A fake main thread that makes the calls in order, each returning to the
  // next, and records "<v0> at <clock>" after each one.
  struct Call {
    std::string name;
    std::vector<u32> args;
  };
  // Each call takes 8 bytes of guest address space: the call sits at pc and returns to pc + 4,
  // where a handler records the result and jumps to pc + 8, the next call. Events and threads are
  // cleared first, so a run reports its own calls alone.
  std::vector<std::string> run_calls(const std::vector<Call>& calls) {
    tandril::test::events().clear();
    drop_threads();
    start_main(kAudioChannelsEntry);
    u32 pc = kAudioChannelsEntry;
    for (const Call& c : calls) {
      call_at(pc, "sceAudio", c.name, c.args, pc + 4);
      // pc is captured by value because the loop moves it on before the handler runs. The handler
      // reads v0 before the next call can overwrite it.
      on(pc + 4, [this, pc](tandril::AllegrexContext& ctx) {
        tandril::test::events().push_back(hex(ctx.gpr[tandril::reg::v0]) + " at " + std::to_string(kernel().clock));
        ctx.pc = pc + 8;
      });
      pc += 8;
    }
    // pc now lies just past the last call, so the sequence ends by stopping the runtime there.
    on(pc, [this](tandril::AllegrexContext&) { runtime->stop("test done"); });
    run(10000);
    return tandril::test::events();
  }

  std::string opened;
};

TEST_F(AudioChannelTest, RegistrationOpensTheOutputFirst) {
  EXPECT_EQ(opened, "Audio: disabled by FARROW_NO_AUDIO\n");
  EXPECT_TRUE(audio_output().opened);
  EXPECT_EQ(audio("sceAudioChangeChannelVolume", {0, 1, 2}), 0u);
}

TEST_F(AudioChannelTest, ReservingRefusesBadChannelsAndRunsOut) {
  // Channels run from 0 to 7, so 8 is the first number refused. Success returns the channel
  // number, not zero.
  EXPECT_EQ(audio("sceAudioChReserve", {8, 256, 0}), kBad);
  EXPECT_EQ(audio("sceAudioChReserve", {3, 256, 0x10}), 3u);
  EXPECT_EQ(audio("sceAudioChReserve", {3, 256, 0}), kBad) << "already reserved";
  EXPECT_EQ(state().channels[3].sample_count, 256u);
  EXPECT_EQ(state().channels[3].format, 0x10u);
  // 0xFFFFFFFF, which is -1, asks for any free channel and gets the lowest one; 3 is passed over
  // because it is held.
  for (const u32 expected : {0u, 1u, 2u, 4u, 5u, 6u, 7u}) {
    EXPECT_EQ(audio("sceAudioChReserve", {0xFFFFFFFF, 64, 0}), expected);
  }
  EXPECT_EQ(audio("sceAudioChReserve", {0xFFFFFFFF, 64, 0}), kBad) << "all eight reserved";
  EXPECT_EQ(audio("sceAudioChRelease", {5}), 0u);
  // Releasing a channel that does not exist also reports success.
  EXPECT_EQ(audio("sceAudioChRelease", {99}), 0u);
  EXPECT_EQ(audio("sceAudioChReserve", {0xFFFFFFFF, 64, 0}), 5u);

  EXPECT_EQ(audio("sceAudioSetChannelDataLen", {5, 1024}), 0u);
  EXPECT_EQ(audio("sceAudioChangeChannelConfig", {5, 0x10}), 0u);
  // The setter answers 0 for a bad channel and changes nothing on channel 5, whereas the rest
  // length and output calls below return the error.
  EXPECT_EQ(audio("sceAudioSetChannelDataLen", {8, 1024}), 0u) << "ignored";
  EXPECT_EQ(state().channels[5].sample_count, 1024u);
  EXPECT_EQ(state().channels[5].format, 0x10u);
  EXPECT_EQ(audio("sceAudioGetChannelRestLength", {8}), kBad);
  EXPECT_EQ(audio("sceAudioOutputPannedBlocking", {8, 0x8000, 0x8000, kBuffer}), kBad);
}

// 1024 frames at 44100 Hz last 23219 us, rounded down. The first output returns at once and keeps
// the channel busy until start + 23219; the second waits for that moment, and the third for start
// + 46438.
TEST_F(AudioChannelTest, OutputKeepsOneBufferOfLeadInVirtualTime) {
  ASSERT_EQ(audio("sceAudioChReserve", {0, 1024, 0}), 0u);
  kernel().clock = 1000;
  const std::vector<std::string> events = run_calls({
      {"sceAudioOutputPannedBlocking", {0, 0x8000, 0x8000, kBuffer}},
      {"sceAudioGetChannelRestLength", {0}},
      {"sceAudioOutputPannedBlocking", {0, 0x8000, 0x8000, kBuffer}},
      {"sceAudioOutputBlocking", {0, 0x8000, kBuffer}},
  });
  // The start is taken from the first event instead of being assumed. The check for an empty list
  // lets a failed run reach the comparison below rather than index into nothing.
  const tandril::u64 start = events.empty() ? 0 : std::stoull(events[0].substr(events[0].find(" at ") + 4));
  EXPECT_EQ(events, (std::vector<std::string>{
                        "0x00000400 at " + std::to_string(start),          // idle: at once
                        "0x000003FF at " + std::to_string(start),          // 23219 us = 1023 frames queued
                        "0x00000400 at " + std::to_string(start + 23219),  // until the first has played
                        "0x00000400 at " + std::to_string(start + 2 * 23219),
                    }));
  // The last call returned at start + 2 * 23219 with its own buffer still to play, which is the
  // one buffer of lead.
  EXPECT_EQ(state().channels[0].busy_until, start + 3 * 23219);
}

// The channel's sample count is still zero, so the call returns 0, adds no playing time and writes
// nothing to the ring.
TEST_F(AudioChannelTest, ANeverReservedChannelReturnsItsCountAndMixesNothing) {
  EXPECT_EQ(audio("sceAudioOutputPannedBlocking", {6, 0x8000, 0x8000, kBuffer}), 0u);
  EXPECT_EQ(audio_output().written_end, 0u);
  EXPECT_EQ(state().channels[6].busy_until, kernel().clock);
}

TEST_F(AudioChannelTest, MonoPlaysOnBothSidesAndStereoKeepsItsSides) {
  write_samples(kBuffer, {100, -200, 300, -400});
  ASSERT_EQ(audio("sceAudioChReserve", {0, 4, 0x10}), 0u);
  ASSERT_EQ(audio("sceAudioChReserve", {1, 2, 0}), 1u);
  // Volume 0x8000 leaves a sample as it is and 0x4000 halves it, so the mono sample 100 becomes
  // 100 on the left and 50 on the right.
  EXPECT_EQ(audio("sceAudioOutputPannedBlocking", {0, 0x8000, 0x4000, kBuffer}), 4u);
  AudioOutput& output = audio_output();
  EXPECT_EQ(state().channels[0].ring_cursor, 2052u) << "a late start lands 2048 frames ahead";
  // The ring holds left and right samples in turn, so a frame number is doubled to get its index.
  const std::int16_t* at = output.ring + 2048 * 2;
  EXPECT_EQ(std::vector<std::int16_t>(at, at + 8), (std::vector<std::int16_t>{100, 50, -200, -100, 300, 150, -400, -200}));
  EXPECT_EQ(audio("sceAudioOutputPannedBlocking", {1, 0x8000, 0x8000, kBuffer}), 2u);
  // Channel 1 starts at frame 4 + 2048 = 2052, right behind channel 0's four frames, so the two do
  // not mix into each other and each can be read back alone.
  EXPECT_EQ(state().channels[1].ring_cursor, 4u + 2048 + 2);
  at = output.ring + (4 + 2048) * 2;
  EXPECT_EQ(std::vector<std::int16_t>(at, at + 4), (std::vector<std::int16_t>{100, -200, 300, -400}));
}

TEST_F(AudioChannelTest, AFullVolumeAboveTheLimitPeaksLikeTheLimitAndIsTraced) {
  setenv("FARROW_TRACE_AUDIO", "1", 1);
  // Switches are read once and cached, so the trace setting takes effect only after this reset.
  reset_cached_switches();
  write_samples(kBuffer, {-30000, 20000, 1000, 1000});
  ASSERT_EQ(audio("sceAudioChReserve", {2, 2, 0}), 2u);
  EXPECT_EQ(audio("sceAudioOutputPannedBlocking", {2, 0x10000, 0x4000, kBuffer}), 2u);
  const AudioChannelTrace& trace = audio_channel_path().trace[2];
  EXPECT_EQ(trace.calls, 1u);
  // The raw peak is measured before the volumes and the other after them: the left side stays at
  // 30000 and the right drops from 20000 to 10000, so both peaks are 30000.
  EXPECT_EQ(trace.raw_peak, 30000);
  EXPECT_EQ(trace.peak, 30000) << "0x10000 measures as 0x8000";
  EXPECT_EQ(audio_output().ring[2048 * 2], -30000) << "and mixes as 0x8000";
  EXPECT_EQ(audio_output().ring[2048 * 2 + 1], 10000);

  ::testing::internal::CaptureStdout();
  // One microsecond short of a second after the first call; the single microsecond added below
  // completes it and brings the line out.
  kernel().clock += 999999;
  audio("sceAudioOutputPannedBlocking", {2, 0x8000, 0x4000, kBuffer + 4});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "less than a virtual second since the start";
  ::testing::internal::CaptureStdout();
  kernel().clock += 1;
  audio("sceAudioOutputPannedBlocking", {2, 0x8000, 0x4000, kBuffer + 4});
  // The peaks still come from the first call, as the two later ones play samples of 1000, while
  // volumes and buffer address are those of the latest call.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[audio] ch2 calls=3 vol=32768/16384 buf=08900004 raw=30000 peak=30000\n");
  // Printing the line starts the statistics over.
  EXPECT_EQ(audio_channel_path().trace[2].calls, 0u);
  ::testing::internal::CaptureStdout();
  kernel().clock += 500000;
  audio("sceAudioOutputPannedBlocking", {2, 0x8000, 0x4000, kBuffer + 4});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "once a virtual second";
}

TEST_F(AudioChannelTest, AnUnmappedBufferIsDroppedOnceNotedAndStillTimed) {
  ASSERT_EQ(audio("sceAudioChReserve", {0, 1024, 0}), 0u);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(audio("sceAudioOutputPannedBlocking", {0, 0x8000, 0x8000, 0x00000040}), 1024u);
  // Longer than the 23219 us of the first buffer, so the channel is idle again before the next
  // output.
  kernel().clock += 30000;
  // A buffer that begins in RAM and runs past its end.
  EXPECT_EQ(audio("sceAudioOutputPannedBlocking", {0, 0x8000, 0x8000, 0x09FFFF00}), 1024u);
  // Both buffers are dropped but the note appears once.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[audio] output buffer is not a single mapped range; dropping it\n");
  // A dropped buffer still takes up its playing time, so the guest's timing does not depend on
  // whether its buffer could be read.
  EXPECT_EQ(state().channels[0].busy_until, kernel().clock + 23219);
  EXPECT_EQ(audio_output().written_end, 0u);
  // A sample count no buffer can hold allocates nothing.
  EXPECT_EQ(audio("sceAudioSetChannelDataLen", {0, 0xFFFFFFFF}), 0u);
  kernel().clock += 1000000000;
  EXPECT_EQ(audio("sceAudioOutputPannedBlocking", {0, 0x8000, 0x8000, kBuffer}), 0xFFFFFFFFu);
  EXPECT_TRUE(audio_channel_path().staging.empty());
  // The product needs 64 bits, hence the ull suffix: 0xFFFFFFFF frames last about 27 hours.
  EXPECT_EQ(state().channels[0].busy_until, kernel().clock + 0xFFFFFFFFull * 1000000 / 44100);
}

TEST_F(AudioChannelTest, TheSrcChannelIsReservedOnceAndReleased) {
  EXPECT_EQ(audio("sceAudioOutput2OutputBlocking", {0x8000, kBuffer}), kBad) << "no SRC channel";
  EXPECT_EQ(audio("sceAudioOutput2ChangeLength", {512}), kBad);
  ASSERT_EQ(audio("sceAudioChReserve", {0, 64, 0}), 0u);
  EXPECT_EQ(audio("sceAudioOutput2Reserve", {256}), 0u);
  // Channel 0 is taken, so the SRC channel gets the lowest free one, 1.
  EXPECT_EQ(state().src_channel, 1);
  // A second reservation succeeds on the same channel and only replaces the sample count, 256 by
  // 512.
  EXPECT_EQ(audio("sceAudioOutput2Reserve", {512}), 0u);
  EXPECT_EQ(state().src_channel, 1) << "kept";
  EXPECT_EQ(state().channels[1].sample_count, 512u);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(audio("sceAudioOutput2ChangeLength", {128}), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[audio] sceAudioOutput2ChangeLength (UNVERIFIED: no game traced yet)\n");
  // 256 samples make the 128 stereo frames set above. The single volume 0x4000 applies to both
  // sides and turns 1000 into 500.
  write_samples(kBuffer, std::vector<std::int16_t>(256, 1000));
  EXPECT_EQ(audio("sceAudioOutput2OutputBlocking", {0x4000, kBuffer}), 128u);
  EXPECT_EQ(audio_output().ring[2048 * 2], 500);
  EXPECT_EQ(audio_output().ring[2048 * 2 + 1], 500);
  EXPECT_EQ(audio("sceAudioOutput2Release"), 0u);
  EXPECT_EQ(state().src_channel, -1);
  EXPECT_EQ(state().channels[1].reserved, 0u);
  // Releasing again with no SRC channel held still returns 0.
  EXPECT_EQ(audio("sceAudioOutput2Release"), 0u);
  // The SRC channel comes out of the same eight channels, so taking them all leaves none for it.
  for (u32 i = 0; i < 8; ++i) audio("sceAudioChReserve", {i, 64, 0});
  EXPECT_EQ(audio("sceAudioOutput2Reserve", {256}), kBad) << "no free channel";
}

TEST_F(AudioChannelTest, FastLoadingDropsSilenceAndEndsAtSound) {
  // Fast loading is brought about by hand: the settings are cleared and reread, then a disc read
  // is noted and a vblank follows. The ASSERT stops the case if that did not start it, since the
  // checks below would mean nothing.
  testing_support::set_environment("FARROW_NO_RENDER", nullptr);
  reset_cached_switches();
  tandril::kernel_services().unthrottled = nullptr;
  tandril::fast_loading_note_disc_read();
  tandril::fast_loading_vblank();
  ASSERT_TRUE(tandril::fast_loading_active());
  ASSERT_EQ(audio("sceAudioChReserve", {0, 2, 0}), 0u);
  // Four zero samples are two silent stereo frames; the loud ones begin 8 bytes later, at kBuffer
  // + 8.
  write_samples(kBuffer, {0, 0, 0, 0, 500, 500, 500, 500});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(audio("sceAudioOutputPannedBlocking", {0, 0x8000, 0x8000, kBuffer}), 2u);
  EXPECT_EQ(state().channels[0].ring_cursor, 0u) << "silence left out of the mix";
  EXPECT_TRUE(tandril::fast_loading_active());
  // Two frames last about 45 us, so 100 us leave the channel idle again.
  kernel().clock += 100;  // each call after the last has played
  EXPECT_EQ(audio("sceAudioOutputPannedBlocking", {0, 0x8000, 0x8000, kBuffer + 8}), 2u);
  EXPECT_FALSE(tandril::fast_loading_active());
  EXPECT_EQ(state().channels[0].ring_cursor, 2050u) << "sound mixed";
  kernel().clock += 100;
  EXPECT_EQ(audio("sceAudioOutputPannedBlocking", {0, 0x8000, 0x8000, kBuffer}), 2u);
  // Follows straight on from 2050, without another jump of 2048 frames, because the channel
  // already has its place in the ring.
  EXPECT_EQ(state().channels[0].ring_cursor, 2052u) << "silence mixed once it is over";
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("[load] fast "), std::string::npos);
}

}  // namespace
}  // namespace velmora::test
