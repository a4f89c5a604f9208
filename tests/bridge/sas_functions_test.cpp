// The sceSasCore functions through their import stubs: the mixing store of
// __sceSasCoreWithMix and its volumes, the envelope-height array at the end
// of RAM, the end-flag trace, independent cores, an unmapped output buffer,
// arguments in t0-t2, the codes that reach the game, and the traces.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/switches.h"
#include "bridge_fixture.h"
#include "ge/bridge/sas_functions.h"
#include "media/sas_core.h"

namespace velmora::test {
namespace {

constexpr u32 kCore = 0x08A00000;
constexpr u32 kOtherCore = 0x08A10000;
constexpr u32 kPcm = 0x08900000;
constexpr u32 kSasFunctionsBuffer = 0x08910000;
constexpr u32 kGrain = 64;

class SasFunctionsTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    register_sas(*registrar);
  }

  u32 sas(const std::string& name, std::initializer_list<u32> args) { return call("sceSasCore", name, args); }

  // Voice 0 plays a looping PCM voice whose samples all come out as value
  // (left and right) at full level and unit volume.
  void constant_voice(std::int16_t sample) {
    memory().store16(kPcm, static_cast<std::uint16_t>(sample));
    memory().store16(kPcm + 2, static_cast<std::uint16_t>(sample));
    ASSERT_EQ(sas("__sceSasInit", {kCore, kGrain, 32, 0}), 0u);
    ASSERT_EQ(sas("__sceSasSetVoicePCM", {kCore, 0, kPcm, 4, 0}), 0u);
    ASSERT_EQ(sas("__sceSasSetKeyOn", {kCore, 0}), 0u);
  }

  void fill_buffer(std::int16_t value) {
    for (u32 k = 0; k < kGrain * 2; ++k) memory().store16(kSasFunctionsBuffer + k * 2, static_cast<std::uint16_t>(value));
  }
  // Every sample of the buffer equals value.
  bool buffer_holds(std::int16_t value) {
    for (u32 k = 0; k < kGrain * 2; ++k) {
      if (static_cast<std::int16_t>(memory().read16(kSasFunctionsBuffer + k * 2)) != value) return false;
    }
    return true;
  }
};

TEST_F(SasFunctionsTest, PlainAndMixingStores) {
  constant_voice(10001);  // comes out as 10000
  fill_buffer(-5);
  EXPECT_EQ(sas("__sceSasCore", {kCore, kSasFunctionsBuffer}), 0u);
  EXPECT_TRUE(buffer_holds(10000));

  struct Case {
    std::int16_t before;
    u32 volume;
    std::int16_t after;
  };
  const Case cases[] = {{30000, 0x1000, 32767},   {-30000, 0x1000, -20000}, {1000, 0x800, 6000},
                        {1234, 0, 1234},          {1000, 0x2000, 11000},    {1000, 0xFFFFFFFF, 11000}};
  for (const Case& c : cases) {
    fill_buffer(c.before);
    EXPECT_EQ(sas("__sceSasCoreWithMix", {kCore, kSasFunctionsBuffer, c.volume, c.volume}), 0u);
    EXPECT_TRUE(buffer_holds(c.after)) << c.before << " at " << c.volume << ": "
                                       << static_cast<std::int16_t>(memory().read16(kSasFunctionsBuffer));
  }
}

// Each side is mixed at its own volume: a sound the game pans is louder in
// one ear. The grain is 10000 on both sides (the plain store below shows it)
// and the buffer holds 1000; a side adds (10000 * v) >> 12 for its volume v:
// 0x1000 adds 10000, 0x800 adds 5000, 0x400 adds 2500, 0 adds nothing.
TEST_F(SasFunctionsTest, EachSideMixesAtItsOwnVolume) {
  constant_voice(10001);  // comes out as 10000
  fill_buffer(0);
  ASSERT_EQ(sas("__sceSasCore", {kCore, kSasFunctionsBuffer}), 0u);
  ASSERT_TRUE(buffer_holds(10000));
  const struct {
    u32 left_volume;
    u32 right_volume;
    std::int16_t left;
    std::int16_t right;
  } rows[] = {
      {0x1000, 0, 11000, 1000},
      {0, 0x1000, 1000, 11000},
      {0x800, 0x400, 6000, 3500},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "left volume " << row.left_volume << ", right volume " << row.right_volume);
    fill_buffer(1000);
    EXPECT_EQ(sas("__sceSasCoreWithMix", {kCore, kSasFunctionsBuffer, row.left_volume, row.right_volume}), 0u);
    int wrong = 0;
    for (u32 frame = 0; frame < kGrain && wrong < 4; ++frame) {
      const auto left = static_cast<std::int16_t>(memory().read16(kSasFunctionsBuffer + frame * 4));
      const auto right = static_cast<std::int16_t>(memory().read16(kSasFunctionsBuffer + frame * 4 + 2));
      if (left != row.left || right != row.right) ++wrong;
      EXPECT_EQ(left, row.left) << "left of frame " << frame;
      EXPECT_EQ(right, row.right) << "right of frame " << frame;
    }
  }
}

TEST_F(SasFunctionsTest, EnvelopeHeightsAtTheEndOfRamAreNotWritten) {
  const u32 end = 0x08000000 + tandril::test::kRamSize;
  const u32 array = end - 64;
  for (u32 i = 0; i < 16; ++i) memory().store32(array + i * 4, 0xA5A5A5A5);
  EXPECT_EQ(sas("__sceSasGetAllEnvelopeHeights", {kCore, array}), 0u);
  for (u32 i = 0; i < 16; ++i) EXPECT_EQ(memory().read32(array + i * 4), 0xA5A5A5A5u);

  // Inside RAM every word is written: voice 0 keyed on without an envelope.
  constant_voice(100);
  const u32 inside = 0x08920000;
  EXPECT_EQ(sas("__sceSasGetAllEnvelopeHeights", {kCore, inside}), 0u);
  EXPECT_EQ(memory().read32(inside), 0x7FFFu << 15);
  EXPECT_EQ(memory().read32(inside + 4), 0u);
  EXPECT_EQ(sas("__sceSasGetEnvelopeHeight", {kCore, 0}), 0x7FFFu << 15);
  EXPECT_EQ(sas("__sceSasGetEnvelopeHeight", {kCore, 40}), 0u);
}

TEST_F(SasFunctionsTest, EndFlagsAreTracedOncePerChange) {
  setenv("FARROW_TRACE_SAS", "1", 1);
  reset_cached_switches();
  ::testing::internal::CaptureStderr();
  for (u32 voice = 1; voice < 32; ++voice) {
    sas("__sceSasSetNoise", {kCore, voice, 3});
    sas("__sceSasSetKeyOn", {kCore, voice});
  }
  EXPECT_EQ(sas("__sceSasGetEndFlag", {kCore}), 1u);
  EXPECT_EQ(sas("__sceSasGetEndFlag", {kCore}), 1u);
  sas("__sceSasSetNoise", {kCore, 0, 3});
  sas("__sceSasSetKeyOn", {kCore, 0});
  EXPECT_EQ(sas("__sceSasGetEndFlag", {kCore}), 0u);
  sas("__sceSasSetKeyOff", {kCore, 0});
  sas("__sceSasSetPitch", {kCore, 2, 0x5000});
  sas("__sceSasSetVoice", {kCore, 3, 0x08900000, 100, 1});
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::string expected;
  for (u32 voice = 1; voice < 32; ++voice) expected += "[sas] key on " + std::to_string(voice) + "\n";
  expected +=
      "[sas] end flags 0x00000001\n"
      "[sas] key on 0\n"
      "[sas] end flags 0x00000000\n"
      "[sas] key off 0\n"
      "[sas] pitch 2 20480\n"
      "[sas] voice 3 vag=0x08900000 size=100 loop=1\n";
  EXPECT_EQ(err, expected);
}

TEST_F(SasFunctionsTest, TheNoiseTraceReadsTheAudioSwitchAtEveryCall) {
  ::testing::internal::CaptureStdout();
  sas("__sceSasSetNoise", {kCore, 0, 5});
  setenv("FARROW_TRACE_AUDIO", "1", 1);
  sas("__sceSasSetNoise", {kCore, 1, 70});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[sas] noise voice 1 clock 70\n");
}

TEST_F(SasFunctionsTest, TwoCoreAddressesAreIndependent) {
  EXPECT_EQ(sas("__sceSasInit", {kCore, 128, 8, 1}), 0u);
  EXPECT_EQ(sas("__sceSasGetGrain", {kCore}), 128u);
  EXPECT_EQ(sas("__sceSasGetGrain", {kOtherCore}), 256u);
  EXPECT_EQ(sas("__sceSasGetOutputmode", {kCore}), 1u);
  EXPECT_EQ(sas("__sceSasGetOutputmode", {kOtherCore}), 0u);
  sas("__sceSasSetPause", {kOtherCore, 0x5, 1});
  EXPECT_EQ(sas("__sceSasGetPauseFlag", {kOtherCore}), 0x5u);
  EXPECT_EQ(sas("__sceSasGetPauseFlag", {kCore}), 0u);
}

TEST_F(SasFunctionsTest, AnUnmappedOutputDropsTheGrainOnceWhileTheVoicesAdvance) {
  for (u32 i = 0; i < 200; ++i) memory().store16(kPcm + i * 2, 100);
  ASSERT_EQ(sas("__sceSasInit", {kCore, kGrain, 32, 0}), 0u);
  ASSERT_EQ(sas("__sceSasSetVoicePCM", {kCore, 0, kPcm, 400, 0xFFFFFFFF}), 0u);
  ASSERT_EQ(sas("__sceSasSetKeyOn", {kCore, 0}), 0u);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sas("__sceSasCore", {kCore, 0x00100000}), 0u);
  EXPECT_EQ(sas("__sceSasCoreWithMix", {kCore, 0x09FFFF80, 0x1000, 0x1000}), 0u);  // past the end of RAM
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[sas] output buffer is not a single mapped range; dropping the grain\n");
  // Two grains at unit pitch: the two first samples and one more per frame.
  EXPECT_EQ(sas_core(kCore).voices[0].position, (2 + 2 * kGrain) * 2);
  EXPECT_EQ(sas("__sceSasGetEndFlag", {kCore}) & 1, 0u);
}

TEST_F(SasFunctionsTest, CodesReachTheGameWhereTheFunctionReturnsThem) {
  EXPECT_EQ(sas("__sceSasSetGrain", {kCore, 100}), 0x80420001u);
  EXPECT_EQ(sas("__sceSasSetGrain", {kCore, 96}), 0u);
  EXPECT_EQ(sas("__sceSasGetGrain", {kCore}), 96u);
  EXPECT_EQ(sas("__sceSasSetOutputmode", {kCore, 2}), 0x80420003u);
  EXPECT_EQ(sas("__sceSasSetADSRmode", {kCore, 0, 1, 1, 1, 0, 1}), 0x80420013u);
  EXPECT_EQ(sas("__sceSasSetADSRmode", {kCore, 0, 0xF, 4, 5, 0, 6}), 0x80420013u) << "release mode in t2";
  EXPECT_EQ(sas("__sceSasSetADSRmode", {kCore, 0, 0xF, 4, 5, 0, 3}), 0u);
  EXPECT_EQ(sas("__sceSasSetADSR", {kCore, 0, 8, 1, 2, 3, 0xFFFFFFFF}), 0x80420019u);
  EXPECT_EQ(sas("__sceSasSetADSR", {kCore, 0, 7, 1, 2, 3, 0xFFFFFFFF}), 0u);
  EXPECT_EQ(sas_core(kCore).voices[0].rates, (std::array<std::int64_t, 4>{1, 2, 3, 0x40000000}));
  EXPECT_EQ(sas("__sceSasSetADSR", {kCore, 32, 0, 0, 0, 0, 0}), 0x80420010u);
  EXPECT_EQ(sas("__sceSasSetSL", {kCore, 40, 0}), 0x80420010u);
  EXPECT_EQ(sas("__sceSasRevType", {kCore, 3}), 0u);
  EXPECT_EQ(sas("__sceSasGetEndFlag", {kCore}), 0xFFFFFFFFu);
}

// Every voice setter refuses a voice of 32 or more with the core's code and
// changes nothing: the sounding voice 0 goes on as before.
TEST_F(SasFunctionsTest, AVoiceOfThirtyTwoOrMoreIsRefusedAndChangesNothing) {
  constant_voice(10001);
  struct Case {
    const char* function;
    std::vector<u32> after_voice;
  };
  const Case cases[] = {
      {"__sceSasSetVoice", {kPcm, 16, 1}},
      {"__sceSasSetVoicePCM", {kPcm, 4, 0}},
      {"__sceSasSetNoise", {3}},
      {"__sceSasSetPitch", {2048}},
      {"__sceSasSetVolume", {0, 0}},
      {"__sceSasSetSimpleADSR", {0x0A24, 0x1FC5}},
      {"__sceSasSetKeyOn", {}},
      {"__sceSasSetKeyOff", {}},
      {"__sceSasSetADSR", {0xF, 1, 2, 3, 4}},
      {"__sceSasSetADSRmode", {0xF, 0, 1, 1, 1}},
      {"__sceSasSetSL", {0x100}},
  };
  for (const Case& c : cases) {
    for (u32 voice : {32u, 40u, 0xFFFFFFFFu}) {
      // a0 the core, a1 the voice, the rest from a2 on.
      ctx().gpr[tandril::reg::a0] = kCore;
      ctx().gpr[tandril::reg::a1] = voice;
      unsigned r = tandril::reg::a2;
      for (const u32 value : c.after_voice) ctx().gpr[r++] = value;
      EXPECT_EQ(sas(c.function, {}), 0x80420010u) << c.function << " voice " << voice;
    }
  }
  const SasVoice& v = sas_core(kCore).voices[0];
  EXPECT_EQ(sas("__sceSasGetEndFlag", {kCore}), 0xFFFFFFFEu);
  EXPECT_EQ(v.pitch, 4096u);
  EXPECT_EQ(v.volume_left, kSasUnitVolume);
  EXPECT_FALSE(v.simple_adsr || v.detailed_adsr || v.noise);
  fill_buffer(-5);
  EXPECT_EQ(sas("__sceSasCore", {kCore, kSasFunctionsBuffer}), 0u);
  EXPECT_TRUE(buffer_holds(10000));
  // The same calls on a voice below 32 are accepted.
  EXPECT_EQ(sas("__sceSasSetPitch", {kCore, 31, 2048}), 0u);
  EXPECT_EQ(sas("__sceSasSetKeyOff", {kCore, 31}), 0u) << "a silent voice";
}

}  // namespace
}  // namespace velmora::test
