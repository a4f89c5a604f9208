// The SAS voice mixer: VAG blocks against a small reference decoder of the
// ADPCM formulas (loop flags, the end marker, filters and shifts), checked
// once from outside with FFmpeg's PSX ADPCM decoder; PCM and noise sources;
// pitch, volumes, key-on, grain and output mode; the mix with its clipping,
// FARROW_SAS_CLAMP_EACH and the statistics line; and both envelope models.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/switches.h"
#include "capped_wait.h"
#include "core/guest_memory.h"
#include "media/sas_core.h"
#include "required_tools.h"
#include "vag_reference.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using Block = std::array<std::uint8_t, 16>;

// This is a size of 32 MiB. With RAM starting at 0x08000000 it ends at 0x0A000000, which the
// unmapped-data test relies on.
constexpr std::uint32_t kRam = 0x02000000;
constexpr std::uint32_t kData = 0x08900000;
// The address picks a core in sas_core(); no test stores anything there.
constexpr std::uint32_t kCoreAddress = 0x08A00000;

using Reference = VagReference;

// What a voice at full level and unit volume outputs for a source sample.
int at_full_level(int sample) { return (sample * 0x7FFF) >> 15; }

Block make_block(std::uint8_t head, std::uint8_t flags, unsigned seed) {
  // The high nibble of head is the filter and the low nibble the shift. The 14 bytes after the
  // flags hold 28 four-bit samples.
  Block b{};
  b[0] = head;
  b[1] = flags;
  // The filler depends on seed and position alone, so a failure repeats exactly. Seed 1 gives 97 +
  // 62 + 0 = 159 for byte 2.
  for (int i = 2; i < 16; ++i) b[i] = static_cast<std::uint8_t>((seed * 97 + i * 31 + (seed >> 3)) & 0xFF);
  return b;
}

// Tests write source data into guest memory, set up voices on the core, key them on and then pull
// frames through left(). Envelope tests skip the mixer and step a voice directly, one step for one
// frame. The expected values come from separate arithmetic or the reference decoder, not from the
// mixer.
class SasCoreTest : public ::testing::Test {
 protected:
  SasCoreTest() : memory(kRam) {}

  void put_blocks(std::uint32_t address, const std::vector<Block>& blocks) {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      // Blocks lie back to back, 16 bytes apart, which is how a voice walks through them.
      for (int k = 0; k < 16; ++k) memory.store8(address + static_cast<std::uint32_t>(i * 16 + k), blocks[i][k]);
    }
  }
  void put_pcm(std::uint32_t address, const std::vector<std::int16_t>& samples) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      memory.store16(address + static_cast<std::uint32_t>(i * 2), static_cast<std::uint16_t>(samples[i]));
    }
  }

  // Mixes one grain and answers the left samples.
  std::vector<int> left(std::uint32_t frames) {
    // The output is interleaved stereo, so a grain needs two values per frame. It stays in out
    // after the call, where a test can still read the right side at odd indexes.
    out.assign(frames * 2, 0);
    // Mixing moves the voices on, so a second call continues where the first one stopped.
    core().mix(memory, out.data(), frames);
    std::vector<int> values;
    for (std::uint32_t j = 0; j < frames; ++j) values.push_back(out[j * 2]);
    return values;
  }

  // The core is looked up on each call. Tests ask again after reset_sas_cores() and do not carry a
  // reference across it.
  SasCore& core() { return sas_core(kCoreAddress); }

  tandril::GuestMemory memory;
  std::vector<std::int16_t> out;
};

// The left outputs of a voice that plays samples at unit pitch: the voice
// ends on the fetch after its last sample, so that one is not heard.
std::vector<int> expected_plain(const std::vector<int>& samples, std::size_t frames, bool ends) {
  std::vector<int> values;
  // A voice that ends must have at least one sample, since the subtraction would wrap on an empty
  // list. With 28 samples, 27 are heard and frame 27 is already silent.
  const std::size_t heard = ends ? samples.size() - 1 : samples.size();
  // Full level is 0x7FFF and not 0x8000, so a positive sample loses one: 1000 comes out as 999.
  // The shift rounds down, so -200 stays -200.
  for (std::size_t j = 0; j < frames; ++j) values.push_back(j < heard ? at_full_level(samples[j]) : 0);
  return values;
}

// ---- Sources ----

TEST_F(SasCoreTest, VagLoopFlagsAndTheEndMarker) {
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    bool loop;
    std::vector<int> order;  // the blocks decoded, in order
    bool ends;
  };
  // The three heads use filters 1, 2 and 3, which feed earlier samples into later ones. A block
  // played out of order therefore also disturbs the blocks that follow it.
  const Block b0 = make_block(0x18, 0, 1);
  const Block b1 = make_block(0x2A, 0, 2);
  const Block b2 = make_block(0x39, 0, 3);
  // The block is taken by value, so b0, b1 and b2 keep flag 0 for the other cases.
  auto with_flags = [](Block b, std::uint8_t flags) {
    b[1] = flags;
    return b;
  };
  const Case cases[] = {
      // The end marker is not decoded; the block before it plays out.
      {"end marker", {b0, with_flags(b1, 7)}, false, {0}, true},
      // Loop end with repeat jumps back to the last loop start.
      {"repeat", {b0, with_flags(b1, 4), with_flags(b2, 3)}, false, {0, 1, 2, 1, 2, 1, 2}, false},
      // Loop end alone plays its block and ends the voice.
      {"loop end", {b0, with_flags(b1, 1), b2}, false, {0, 1}, true},
      // A looping voice without loop flags restarts at byte 0.
      {"loop without flags", {b0, b1}, true, {0, 1, 0, 1, 0, 1, 0}, false},
      // ... and at the last loop-start block when one was seen.
      {"loop to the loop start", {b0, with_flags(b1, 4), b2}, true, {0, 1, 2, 1, 2, 1, 2}, false},
      // Without loop the data simply runs out.
      {"runs out", {b0, b1}, false, {0, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share voice 0, so its position, decoder history and end flag must not carry over.
    reset_sas_cores();
    put_blocks(kData, c.blocks);
    SasCore& sas = core();
    sas.set_voice(0, kData, static_cast<std::uint32_t>(c.blocks.size() * 16), c.loop);
    sas.key_on(0);
    Reference reference;
    // One reference decodes the whole order, so its history runs on across a loop jump. A mixer
    // that cleared the history at the loop start would fail here.
    for (const int index : c.order) reference.decode(c.blocks[static_cast<std::size_t>(index)].data());
    // This is 192 frames. The looping cases list seven blocks, or 196 samples, so the mixer can
    // fetch one sample ahead without leaving the list. The ending cases have at most 56 samples
    // and show a long silent tail.
    const std::size_t frames = 7 * 28 - 4;
    EXPECT_EQ(left(static_cast<std::uint32_t>(frames)), expected_plain(reference.samples, frames, c.ends));
    // Bit 0 of the end flags belongs to voice 0.
    EXPECT_EQ((sas.end_flags() & 1) != 0, c.ends);
  }
}

TEST_F(SasCoreTest, OutOfRangeFilterAndShiftDecodeAsZeroAndNine) {
  Block odd = make_block(0x5D, 0, 9);  // filter 5, shift 13
  Block plain = odd;
  plain[0] = 0x09;  // filter 0, shift 9
  // The decoder takes the history by reference and updates it, so each call needs its own copy.
  // The values are not zero because filter 0 must ignore them; a filter 5 that still used them
  // would change the samples.
  std::int32_t h1 = 1000, h2 = -500, p1 = 1000, p2 = -500;
  std::int16_t a[28], b[28];
  decode_vag_samples(odd.data(), h1, h2, a);
  decode_vag_samples(plain.data(), p1, p2, b);
  EXPECT_EQ(std::vector<int>(a, a + 28), std::vector<int>(b, b + 28));
  Reference reference;
  reference.h1 = 1000;
  reference.h2 = -500;
  // The reference gets the block with the legal head, so the test does not depend on how it treats
  // filter 5 or shift 13.
  reference.decode(plain.data());
  EXPECT_EQ(std::vector<int>(a, a + 28), reference.samples);
}

TEST_F(SasCoreTest, EveryFilterWithHistoryMatchesTheReference) {
  std::int32_t h1 = 0, h2 = 0;
  Reference reference;
  for (unsigned i = 0; i < 40; ++i) {
    // 5 and 13 have no common factor, so the 40 blocks have 40 different pairs of filter and
    // shift. Each filter comes up eight times and each shift at least three times.
    const Block b = make_block(static_cast<std::uint8_t>(((i % 5) << 4) | (i % 13)), 0, i);
    std::int16_t samples[28];
    decode_vag_samples(b.data(), h1, h2, samples);
    // The reference appends to one list, so the old size marks where this block's 28 samples
    // begin.
    const std::size_t from = reference.samples.size();
    reference.decode(b.data());
    EXPECT_EQ(std::vector<int>(samples, samples + 28),
              std::vector<int>(reference.samples.begin() + static_cast<long>(from), reference.samples.end()))
        << "block " << i;
  }
}

// FFmpeg's PSX ADPCM decoder (through its VAG reader) agrees on nibble
// order and shift for blocks of filter 0.
TEST_F(SasCoreTest, FfmpegDecodesFilterZeroBlocksTheSameWay) {
  FARROW_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  // The process id keeps test runs that happen at the same time out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("farrow-sas-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::vector<Block> blocks;
  // A head below 16 means filter 0. The twelve blocks use shifts 0 to 11, and flag 0 keeps loop
  // and end handling out of the comparison.
  for (unsigned i = 0; i < 12; ++i) blocks.push_back(make_block(static_cast<std::uint8_t>(i % 13), 0, i + 5));
  // A VAG header: magic, version, data size and sample rate big-endian,
  // the data at 0x30.
  std::vector<std::uint8_t> file(0x30, 0);
  const char magic[4] = {'V', 'A', 'G', 'p'};
  std::copy(magic, magic + 4, file.begin());
  auto put_be32 = [&file](std::size_t at, std::uint32_t value) {
    // The highest byte goes first: for i = 0 the shift is 24, for i = 3 it is 0.
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  };
  put_be32(4, 0x20);
  put_be32(12, static_cast<std::uint32_t>(blocks.size() * 16));
  put_be32(16, 44100);
  for (const Block& b : blocks) file.insert(file.end(), b.begin(), b.end());
  const fs::path vag = folder / "blocks.vag";
  const fs::path raw = folder / "blocks.raw";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before ffmpeg opens it.
  std::ofstream(vag, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                             static_cast<std::streamsize>(file.size()));
  const std::string command = "ffmpeg -loglevel error -y -f vag -i '" + vag.string() + "' -f s16le -acodec pcm_s16le '" +
                              raw.string() + "'";
  ASSERT_EQ(testing_support::run_shell(command), 0) << command;
  std::ifstream in(raw, std::ios::binary);
  // The whole output is read into memory before the folder is removed.
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove_all(folder);

  std::vector<int> ours;
  std::int32_t h1 = 0, h2 = 0;
  for (const Block& b : blocks) {
    std::int16_t samples[28];
    decode_vag_samples(b.data(), h1, h2, samples);
    ours.insert(ours.end(), samples, samples + 28);
  }
  std::vector<int> theirs;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The low byte comes first. Both bytes pass through an unsigned type, because a negative char
    // would otherwise fill the upper bits with ones.
    theirs.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                               (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
  }
  // Comparing the vectors also compares their length, 12 * 28 = 336 samples.
  EXPECT_EQ(theirs, ours);
}

TEST_F(SasCoreTest, PcmLoopsRestartAtByteZeroAndMinusOnePlaysOnce) {
  const std::vector<std::int16_t> pcm = {100, -200, 300, -400, 500, -600, 700, -800, 900, -1000};
  put_pcm(kData, pcm);
  std::vector<int> samples(pcm.begin(), pcm.end());
  {
    SasCore& sas = core();
    // The size is in bytes, so 20 covers the ten samples. If position 6 were used as the restart
    // point, the second pass would not begin with sample 100 and the comparison would fail.
    sas.set_voice_pcm(0, kData, 20, 6);  // the loop position only says "loop"
    sas.key_on(0);
    std::vector<int> looped;
    for (int i = 0; i < 3; ++i) looped.insert(looped.end(), samples.begin(), samples.end());
    EXPECT_EQ(left(30), expected_plain(looped, 30, false));
    EXPECT_EQ(sas.end_flags() & 1, 0u);
  }
  reset_sas_cores();
  SasCore& sas = core();
  sas.set_voice_pcm(0, kData, 20, -1);
  sas.key_on(0);
  // Nine of the ten samples are heard, and frames 9 to 29 are silent.
  EXPECT_EQ(left(30), expected_plain(samples, 30, true));
  EXPECT_EQ(sas.end_flags() & 1, 1u);
}

TEST_F(SasCoreTest, ANoiseVoiceNeverEndsByItself) {
  SasCore& sas = core();
  sas.set_noise(0, 0x7F);
  // The clock 0x7F is stored as 0x3F.
  EXPECT_EQ(sas.voices[0].noise_clock, 0x3Fu);
  sas.key_on(0);
  int nonzero = 0;
  // These are 102400 frames, more than two seconds at 44100 Hz. Non-zero values are counted over
  // the whole run, so single zeros in the noise do no harm.
  for (int g = 0; g < 50; ++g) {
    for (const int value : left(2048)) nonzero += value != 0 ? 1 : 0;
  }
  EXPECT_EQ(sas.end_flags() & 1, 0u);
  EXPECT_GT(nonzero, 0);
}

TEST_F(SasCoreTest, UnmappedVoiceDataEndsTheVoice) {
  SasCore& sas = core();
  // One block of 16 bytes is still inside RAM. The fetch after it fails, and the loop setting must
  // not keep the voice alive.
  sas.set_voice(0, 0x0A000000 - 16, 64, true);  // runs off the end of RAM
  sas.set_voice_pcm(1, 0x00100000, 64, -1);     // nothing is mapped there: silence
  sas.key_on(0);
  sas.key_on(1);
  EXPECT_EQ(left(256), std::vector<int>(256, 0));
  // Bits 0 and 1 stand for the two voices, so 3 means that both have ended.
  EXPECT_EQ(sas.end_flags() & 3, 3u);
}

// ---- Settings ----

TEST_F(SasCoreTest, PitchIsCappedAndHalfPitchInterpolates) {
  SasCore& sas = core();
  sas.set_pitch(0, 0x5000);
  EXPECT_EQ(sas.voices[0].pitch, 0x4000u);
  const std::vector<std::int16_t> pcm = {0, 1000, 3000, -2000, 4000, 4000, 0, 10};
  put_pcm(kData, pcm);
  sas.set_voice_pcm(0, kData, 16, 0);
  // 4096 is unit pitch, so 2048 moves half a source sample per frame. The cap of 0x4000 is four
  // times unit pitch.
  sas.set_pitch(0, 2048);
  sas.key_on(0);
  std::vector<int> expected;
  // Even frames hit a source sample and odd ones lie halfway to the next. For j = 3 the neighbours
  // are 1000 and 3000, so the value is 1000 + ((2000 * 2048) >> 12) = 2000, or 1999 at full level.
  // Twelve frames reach sample 6 of 8, so the loop plays no part.
  for (int j = 0; j < 12; ++j) {
    const int previous = pcm[static_cast<std::size_t>(j / 2)];
    const int current = pcm[static_cast<std::size_t>(j / 2 + 1)];
    const int fraction = (j % 2) * 2048;
    expected.push_back(at_full_level(previous + (((current - previous) * fraction) >> 12)));
  }
  EXPECT_EQ(left(12), expected);
}

TEST_F(SasCoreTest, SettingsAndTheirCodes) {
  SasCore& sas = core();
  // Volumes are limited to 4096 either way, and a negative volume keeps its sign.
  sas.set_volume(0, 5000, -5000);
  EXPECT_EQ(sas.voices[0].volume_left, 4096);
  EXPECT_EQ(sas.voices[0].volume_right, -4096);
  EXPECT_EQ(sas.set_grain(100), kSasBadGrain);
  // A refused grain leaves the earlier one in place.
  EXPECT_EQ(sas.grain, 256u);
  EXPECT_EQ(sas.set_grain(96), 0u);
  EXPECT_EQ(sas.grain, 96u);
  EXPECT_EQ(sas.set_grain(4096), kSasBadGrain);
  // init() is more lenient than the setters. It takes the grain 100 that set_grain() has just
  // refused, raises a voice count of 0 to 1, and stores output mode 7 unchecked.
  sas.init(100, 0, 7);
  EXPECT_EQ(sas.grain, 100u);
  EXPECT_EQ(sas.voice_count, 1u);
  EXPECT_EQ(sas.output_mode, 7u);
  sas.init(4096, 40, 0);  // too large a grain falls back to 256
  EXPECT_EQ(sas.grain, 256u);
  // The count is cut from 40 to 32, while voice numbers of 32 and above are refused below.
  EXPECT_EQ(sas.voice_count, 32u);
  EXPECT_EQ(sas.set_output_mode(2), kSasBadOutputMode);
  EXPECT_EQ(sas.set_output_mode(1), 0u);
  EXPECT_EQ(sas.output_mode, 1u);
  // Out-of-range voices are refused with the voice code.
  EXPECT_EQ(sas.set_pitch(32, 1), kSasBadVoice);
  EXPECT_EQ(sas.key_on(40), kSasBadVoice);
  EXPECT_EQ(sas.set_pitch(31, 1), 0u);
  EXPECT_EQ(sas.key_on(31), 0u);
  sas.set_pause(0x80000001u, true);
  EXPECT_EQ(sas.paused_mask(), 0x80000001u);
  sas.init(256, 4, 0);
  sas.set_pause(0x80000001u, true);
  // With four voices, bit 31 is missing from pause_flags() and bit 0 remains.
  EXPECT_EQ(sas.pause_flags(), 1u);
}

TEST_F(SasCoreTest, KeyOnWithoutDataEndsAtOnceAndVoicesBeyondTheCountAreNotMixed) {
  SasCore& sas = core();
  sas.key_on(0);
  // The end flag is set by key_on() itself; no frame has been mixed yet.
  EXPECT_EQ(sas.end_flags() & 1, 1u);
  put_pcm(kData, {20000, 20000, 20000, 20000});
  sas.init(256, 2, 0);
  sas.set_voice_pcm(3, kData, 8, 0);
  // Setting up and keying on voice 3 works although the count is 2. The mix covers voices 0 and 1,
  // so voice 3 neither sounds nor ends.
  sas.key_on(3);
  EXPECT_EQ(left(64), std::vector<int>(64, 0));
  EXPECT_EQ(sas.end_flags() & 8, 0u) << "keyed on, never mixed";
  EXPECT_EQ(sas.voices[3].primed, false);
}

// ---- Mix ----

class SasMixTest : public SasCoreTest {
 protected:
  // Voices 0..n-1 each play one PCM sample of the given values, then silence.
  void start_voices(const std::vector<std::int16_t>& firsts) {
    SasCore& sas = core();
    for (std::size_t i = 0; i < firsts.size(); ++i) {
      // Each voice uses 16 bytes, so steps of 0x100 keep the data apart.
      const std::uint32_t address = kData + static_cast<std::uint32_t>(i * 0x100);
      // The zeros after the first sample confine the sum of all voices to frame 0 at unit pitch.
      put_pcm(address, {firsts[i], 0, 0, 0, 0, 0, 0, 0});
      sas.set_voice_pcm(static_cast<std::uint32_t>(i), address, 16, -1);
      // The right volume is 0, so clipping can occur on the left side alone.
      sas.set_volume(static_cast<std::uint32_t>(i), 4096, 0);
      sas.key_on(static_cast<std::uint32_t>(i));
    }
  }
};

TEST_F(SasMixTest, LoudVoicesClipOnceAtTheEnd) {
  setenv("FARROW_TRACE_AUDIO", "1", 1);
  reset_cached_switches();
  start_voices({20001, 20001});
  const std::vector<int> values = left(64);
  // This checks the example itself: 20001 loses one at full level, and twice 20000 is beyond the
  // 16-bit limit of 32767.
  EXPECT_EQ(at_full_level(20001) * 2, 40000);
  EXPECT_EQ(values[0], 32767);
  EXPECT_EQ(out[1], 0) << "right volume 0";
  // One clipped output value counts once, however many voices went into it.
  EXPECT_EQ(sas_statistics().clipped, 1u);
  EXPECT_EQ(sas_statistics().key_ons, 2u);
}

TEST_F(SasMixTest, ClampEachClampsTheSumAfterEveryVoice) {
  // The plain sum is 19999 + 19999 - 20000 = 19998, which needs no clipping at the end. With a
  // clamp after every voice, 39998 is first cut to 32767 and the result is 12767. The negative
  // voice must come last for the two to differ.
  const int plain = at_full_level(20000) * 2 + at_full_level(-20000);
  const int clamped = 32767 + at_full_level(-20000);
  // The plain pass has to come first, because nothing in the loop removes the variable again.
  for (const bool each : {false, true}) {
    reset_sas_cores();
    if (each) setenv("FARROW_SAS_CLAMP_EACH", "1", 1);
    reset_cached_switches();
    start_voices({20000, 20000, -20000});
    EXPECT_EQ(left(8)[0], each ? clamped : plain) << each;
  }
}

TEST_F(SasMixTest, TheStatisticsLineFollows44100Frames) {
  setenv("FARROW_TRACE_AUDIO", "1", 1);
  reset_cached_switches();
  SasCore& sas = core();
  sas.set_noise(0, 20);
  // Half volume keeps the noise below the clipping limit, so the line can be expected to say
  // clipped=0.
  sas.set_volume(0, 2048, 2048);
  sas.key_on(0);
  ::testing::internal::CaptureStdout();
  // 21 grains make 43008 frames, just short of 44100, so nothing may be printed yet. The next
  // grain brings the total to 45056, and the line reports that number, not 44100.
  for (int g = 0; g < 21; ++g) left(2048);
  const std::string before = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(before, "");
  ::testing::internal::CaptureStdout();
  left(2048);
  const std::string line = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(line.starts_with("[sas] frames=45056 peak=")) << line;
  EXPECT_TRUE(line.ends_with(" voices=1 key_ons=1 clipped=0\n")) << line;
  EXPECT_EQ(sas_statistics().frames, 0u) << "zeroed after the line";
}

// ---- Envelopes ----

TEST_F(SasCoreTest, BadEnvelopeModesAndRatesChangeNothing) {
  SasCore& sas = core();
  struct ModeCase {
    std::uint32_t flags;
    std::array<std::uint32_t, 4> modes;
  };
  // Bit i of the flags selects entry i, in the order attack, decay, sustain, release. Each row
  // selects one entry and gives it a mode that phase refuses, such as mode 1 for attack or mode 2
  // for decay.
  const ModeCase bad[] = {{1, {1, 1, 0, 1}}, {2, {0, 2, 0, 1}}, {4, {0, 1, 6, 1}}, {8, {0, 1, 0, 6}},
                          {1, {6, 1, 0, 1}}};
  for (const ModeCase& c : bad) {
    // The call takes the modes by reference and may change them, so it gets a copy of the constant
    // row.
    std::array<std::uint32_t, 4> modes = c.modes;
    EXPECT_EQ(sas.set_adsr_mode(0, c.flags, modes), kSasBadEnvelopeMode);
  }
  EXPECT_FALSE(sas.voices[0].detailed_adsr);
  // Modes 1, 2 and 6 would be refused if they were selected. With no flag set they pass, but the
  // call still rewrites the caller's array.
  std::array<std::uint32_t, 4> unflagged = {1, 2, 6, 0x80000003u};
  EXPECT_EQ(sas.set_adsr_mode(0, 0, unflagged), 0u);
  EXPECT_EQ(unflagged[3], 3u) << "reduced to 31 bits";
  std::array<std::uint32_t, 4> good = {4, 5, 2, 3};
  EXPECT_EQ(sas.set_adsr_mode(1, 0xF, good), 0u);
  EXPECT_EQ(sas.voices[1].modes, (std::array<std::uint8_t, 4>{4, 5, 2, 3}));
  EXPECT_EQ(sas.set_adsr_mode(32, 0, good), kSasBadVoice);

  EXPECT_EQ(sas.set_adsr(2, 8, 1, 2, 3, 0xFFFFFFFFu), kSasBadEnvelopeRate);
  EXPECT_FALSE(sas.voices[2].detailed_adsr);
  // The same rate is harmless once its flag is clear. Release keeps its start value of 0x40000000
  // while the other three rates are stored.
  EXPECT_EQ(sas.set_adsr(2, 7, 1, 2, 3, 0xFFFFFFFFu), 0u);
  EXPECT_EQ(sas.voices[2].rates, (std::array<std::int64_t, 4>{1, 2, 3, 0x40000000}));
  EXPECT_EQ(sas.set_adsr(32, 0, 0, 0, 0, 0), kSasBadVoice);
  EXPECT_EQ(sas.set_sustain_level(32, 0), kSasBadVoice);
  // This getter answers 0 for a bad voice number and not an error code.
  EXPECT_EQ(sas.envelope_height(40), 0u);
}

TEST_F(SasCoreTest, WithoutAnEnvelopeAVoicePlaysAtFullLevelAndStopsAtKeyOff) {
  SasCore& sas = core();
  // Two equal samples in a loop make every interpolated value 1000, so any change in the output
  // would come from the envelope.
  put_pcm(kData, {1000, 1000});
  sas.set_voice_pcm(0, kData, 4, 0);
  sas.key_on(0);
  EXPECT_EQ(left(16), std::vector<int>(16, at_full_level(1000)));
  // The height is the level shifted up by 15 bits.
  EXPECT_EQ(sas.envelope_height(0), 0x7FFFu << 15);
  sas.key_off(0);
  // With no release to play, key_off() ends the voice at once, before the next mix.
  EXPECT_EQ(sas.end_flags() & 1, 1u);
  EXPECT_EQ(left(16), std::vector<int>(16, 0));
}

TEST_F(SasCoreTest, NoEnvSwitchPlaysFullLevelAndStopsAtKeyOff) {
  setenv("FARROW_SAS_NO_ENV", "1", 1);
  reset_cached_switches();
  SasCore& sas = core();
  put_pcm(kData, {1000, 1000});
  sas.set_voice_pcm(0, kData, 4, 0);
  // Without the switch, this envelope would start from silence and the first frames would be
  // quieter.
  sas.set_simple_adsr(0, 0x0F00, 0x0000);
  sas.key_on(0);
  EXPECT_EQ(left(4), std::vector<int>(4, at_full_level(1000)));
  sas.key_off(0);
  EXPECT_EQ(sas.end_flags() & 1, 1u);
}

TEST_F(SasCoreTest, TheSlowestSimpleAttackAddsFourEvery2To20Frames) {
  SasCore& sas = core();
  sas.set_noise(0, 0);
  // Bits 8 to 14 of the first word hold the attack rate, here the maximum of 0x7F.
  sas.set_simple_adsr(0, 0x7F00, 0);
  sas.key_on(0);
  SasVoice& v = sas.voices[0];
  EXPECT_EQ(v.phase, static_cast<std::uint32_t>(kSasAttack));
  v.envelope_step();
  EXPECT_EQ(v.level, 4);
  // The first step acts at once and the next one 2^20 frames later. The loop makes 2^20 - 1 calls
  // that change nothing, and the call after it adds the second 4.
  for (int i = 1; i < (1 << 20); ++i) v.envelope_step();
  EXPECT_EQ(v.level, 4);
  v.envelope_step();
  EXPECT_EQ(v.level, 8);
}

TEST_F(SasCoreTest, SimpleEnvelopeRunsThroughItsPhases) {
  SasCore& sas = core();
  sas.set_noise(0, 0);
  // Fastest linear attack, decay rate 4, sustain level 7 (0x4000), no
  // sustain change, fast linear release.
  sas.set_simple_adsr(0, 0x0047, 0x1FC0 | 0x0004);
  sas.key_on(0);
  SasVoice& v = sas.voices[0];
  int frames = 0;
  // The frame limits in these loops turn an envelope that never leaves its phase into a failure
  // and not a hang.
  while (v.phase == kSasAttack && frames < 100) {
    v.envelope_step();
    ++frames;
  }
  EXPECT_EQ(v.level, 0x7FFF);
  // The levels are 0x3800, 0x7000 and then 0x7FFF, because the third step is cut at full level.
  EXPECT_EQ(frames, 3) << "steps of 0x3800 up to full";
  while (v.phase == kSasDecay && frames < 100000) {
    v.envelope_step();
    ++frames;
  }
  EXPECT_EQ(v.phase, static_cast<std::uint32_t>(kSasSustain));
  // The sustain field 7 stands for (7 + 1) * 0x800 = 0x4000.
  EXPECT_EQ(v.level, 0x4000);
  sas.key_off(0);
  // With an envelope, key_off() merely starts the release. The voice stays on until the level
  // reaches 0.
  EXPECT_TRUE(v.on);
  while (v.on && frames < 200000) {
    v.envelope_step();
    ++frames;
  }
  EXPECT_FALSE(v.on);
  EXPECT_EQ(v.level, 0);
  EXPECT_EQ(v.phase, static_cast<std::uint32_t>(kSasOff));
}

TEST_F(SasCoreTest, EnvelopeRateSteps) {
  struct Case {
    std::uint32_t rate;
    bool increase;
    bool exponential;
    std::int32_t level;
    std::int32_t step;
    std::int32_t period;
  };
  // The low two bits of a rate choose the size and the rest the shift. For 0x7F that is 7 - 3 = 4
  // and 31, which is 20 above 11, so the period is 2^20. Rate 0x30 gives a period of 2, and an
  // exponential rise at level 0x7000 makes it four times longer. An exponential fall scales with
  // the level: at 0x4000 the step of -8 << 11 is halved, and at 0x100 rounding down leaves -1.
  const Case cases[] = {
      {0x00, true, false, 0, 7 << 11, 1},        {0x7F, true, false, 0, 4, 1 << 20},
      {0x30, true, true, 0x7000, 7, 8},          {0x2C, false, false, 0, -8, 1},
      {0x00, false, true, 0x4000, -8 << 10, 1},  {0x7F, false, true, 0x100, -1, 1 << 20},
  };
  for (const Case& c : cases) {
    const EnvelopeRate r = envelope_rate(c.rate, c.increase, c.exponential, c.level);
    EXPECT_EQ(r.step, c.step) << c.rate;
    EXPECT_EQ(r.period, c.period) << c.rate;
  }
}

TEST_F(SasCoreTest, SetSlDerivesFromThePackedWordsFirst) {
  SasCore& sas = core();
  // Attack 0x21 exponential, decay 5, sustain level 3; sustain rate 0x12,
  // decreasing exponential; release 6 exponential.
  const std::uint32_t word1 = 0x8000 | (0x21 << 8) | (5 << 4) | 3;
  const std::uint32_t word2 = 0xC000 | (0x12 << 6) | 0x20 | 6;
  sas.set_simple_adsr(0, word1, word2);
  // The level passed here wins over the packed sustain level 3, while the rates and modes come
  // from the packed words.
  EXPECT_EQ(sas.set_sustain_level(0, 0x12345), 0u);
  const SasVoice& v = sas.voices[0];
  EXPECT_TRUE(v.detailed_adsr);
  // Rate 0x21 splits into 1 in the low two bits and 8 above them, so the result is (6 << 26) >> 8
  // = 0x180000. The sustain rate 0x12 splits into 2 and 4 in the same way.
  EXPECT_EQ(v.rates[0], ((7 - 1) << 26) >> 8);
  EXPECT_EQ(v.rates[1], 0x80000000ll >> 5);
  EXPECT_EQ(v.rates[2], ((7 - 2) << 24) >> 4);
  EXPECT_EQ(v.rates[3], 0x80000000ll >> 6);
  // Exponential attack becomes mode 2, and the three exponential falls become mode 3.
  EXPECT_EQ(v.modes, (std::array<std::uint8_t, 4>{2, 3, 3, 3}));
  EXPECT_EQ(v.sustain_level, 0x12345);

  // Without packed words: the fixed start values.
  EXPECT_EQ(sas.set_sustain_level(1, 0xFFFFFFFFu), 0u);
  EXPECT_EQ(sas.voices[1].rates, (std::array<std::int64_t, 4>{0x40000000, 0, 0, 0x40000000}));
  EXPECT_EQ(sas.voices[1].modes, (std::array<std::uint8_t, 4>{5, 1, 1, 1}));
  // The level is stored as a signed number without a range check, so all bits set reads as -1.
  EXPECT_EQ(sas.voices[1].sustain_level, -1);
}

TEST_F(SasCoreTest, SetSimpleAdsrReturnsToTheSimpleModel) {
  SasCore& sas = core();
  sas.set_noise(0, 0);
  // Setting one detailed rate moves the voice to the detailed model. The next call has to undo
  // that.
  EXPECT_EQ(sas.set_adsr(0, 1, 0x1000, 0, 0, 0), 0u);
  sas.set_simple_adsr(0, 0x0F00, 0x0000);  // attack rate 0x0F
  SasVoice& v = sas.voices[0];
  EXPECT_FALSE(v.detailed_adsr);
  EXPECT_EQ(v.rates[0], 0x1000) << "kept, without effect";
  sas.key_on(0);
  v.envelope_step();
  // Rate 0x0F has 3 in its low two bits and 3 above them: size 7 - 3 = 4, shifted by 11 - 3 = 8.
  EXPECT_EQ(v.level, 4 << 8) << "the simple attack";
  EXPECT_EQ(sas.envelope_height(0), static_cast<std::uint32_t>(4 << 8) << 15);
  // The next detailed call recomputes from the packed words.
  EXPECT_EQ(sas.set_sustain_level(0, 0), 0u);
  // The old 0x1000 is replaced by (4 << 26) >> 3 = 0x2000000.
  EXPECT_EQ(v.rates[0], ((7 - 3) << 26) >> 3);
}

TEST_F(SasCoreTest, DetailedEnvelopeAttacksDecaysAndReleases) {
  SasCore& sas = core();
  sas.set_noise(0, 0);
  EXPECT_EQ(sas.set_adsr(0, 0xF, 0x10000000, 0x08000000, 0, 0x20000000), 0u);
  // Mode 0 adds the rate and mode 1 subtracts it, so the attack needs four steps of 0x10000000 to
  // reach the top at 0x40000000.
  std::array<std::uint32_t, 4> modes = {0, 1, 1, 1};
  EXPECT_EQ(sas.set_adsr_mode(0, 0xF, modes), 0u);
  EXPECT_EQ(sas.set_sustain_level(0, 0x30000000), 0u);
  sas.key_on(0);
  SasVoice& v = sas.voices[0];
  std::vector<std::int64_t> seen;
  std::vector<std::uint32_t> seen_phases;
  for (int i = 0; i < 6; ++i) {
    v.envelope_step();
    seen.push_back(v.height);
    seen_phases.push_back(v.phase);
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0x10000000, 0x20000000, 0x30000000, 0x40000000, 0x38000000,
                                             0x30000000}));
  // The step that reaches the top also switches to decay. Standing exactly on the sustain level of
  // 0x30000000 does not yet end the decay.
  EXPECT_EQ(seen_phases, (std::vector<std::uint32_t>{kSasAttack, kSasAttack, kSasAttack, kSasDecay, kSasDecay,
                                                     kSasDecay}));
  v.envelope_step();
  // The decay must fall below the sustain level to finish, and the height is not pulled back up to
  // it.
  EXPECT_EQ(v.height, 0x28000000);
  EXPECT_EQ(v.phase, static_cast<std::uint32_t>(kSasSustain));
  EXPECT_EQ(v.level, 0x28000000 >> 15);
  EXPECT_EQ(sas.envelope_height(0), 0x28000000u);
  sas.key_off(0);
  v.envelope_step();
  EXPECT_EQ(v.height, 0x08000000);
  v.envelope_step();
  // 0x08000000 minus the rate would be negative. The height stops at 0, and the same step turns
  // the voice off.
  EXPECT_EQ(v.height, 0);
  EXPECT_FALSE(v.on);
  EXPECT_EQ(v.phase, static_cast<std::uint32_t>(kSasOff));
}

// The curve modes of the detailed envelope, each in a phase that accepts it,
// step by step from a chosen height. The heights are worked out from the
// curve formulas: mode 2 adds the rate up to 0x30000000 and a quarter of it
// above; mode 3 adds ((0x40000000 - h) * r >> 32) - (r + 3) / 4; mode 4 adds
// ((0x40000000 - h) * r >> 32) + 0x4000; mode 5 sets the height to the rate.
TEST_F(SasCoreTest, DetailedCurveModesStepByStep) {
  struct Case {
    const char* name;
    std::uint32_t phase;
    std::uint32_t mode;
    std::uint32_t rate;
    std::int64_t start;
    std::vector<std::int64_t> heights;  // after each step
    std::uint32_t phase_after;
  };
  // For mode 3 from the top, the product is 0 and (0x10000001 + 3) / 4 is 0x4000001, which leaves
  // 0x3BFFFFFF. For mode 4 from 0, the product shifted down is 0x08000000 and the constant adds
  // 0x4000. Mode 2 still adds the full rate at exactly 0x30000000, giving 0x38000000, and a
  // quarter after that.
  const Case cases[] = {
      {"mode 2 attack: the rate, then a quarter of it above 0x30000000",
       kSasAttack,
       2,
       0x08000000,
       0,
       {0x08000000, 0x10000000, 0x18000000, 0x20000000, 0x28000000, 0x30000000, 0x38000000, 0x3A000000, 0x3C000000,
        0x3E000000, 0x40000000},
       kSasDecay},
      {"mode 2 attack: a quarter truncated",
       kSasAttack,
       2,
       0x00000007,
       0x30000001,
       {0x30000002, 0x30000003},
       kSasAttack},
      {"mode 3 decay from the top, (r + 3) / 4 truncated",
       kSasDecay,
       3,
       0x10000001,
       0x40000000,
       {0x3BFFFFFF, 0x383FFFFE, 0x34BBFFFD, 0x31703FFC},
       kSasDecay},
      {"mode 3 release to the end", kSasRelease, 3, 0x7FFFFFFF, 4, {1, 0}, kSasOff},
      {"mode 4 attack from nothing", kSasAttack, 4, 0x20000000, 0, {0x08004000, 0x0F007800, 0x1520A900, 0x1A7CD3E0},
       kSasAttack},
      {"mode 4 attack near the top, product truncated",
       kSasAttack,
       4,
       0x7FFFFFFF,
       0x3FF00000,
       {0x3FF83FFF, 0x3FFC5FFF},
       kSasAttack},
      {"mode 5 decay sets the height", kSasDecay, 5, 0x12345678, 0x40000000, {0x12345678, 0x12345678}, kSasDecay},
      {"mode 5 sustain above the top is capped", kSasSustain, 5, 0x50000000, 0x20000000, {0x40000000}, kSasSustain},
      {"mode 5 release to zero ends the voice", kSasRelease, 5, 0, 0x20000000, {0}, kSasOff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SasCore& sas = core();
    sas.set_noise(0, 0);
    // The phases count from 1 at attack, so phase - 1 is both the flag bit and the index into
    // rates and modes. Entries for the other phases are not flagged and have no effect.
    const std::uint32_t flag = 1u << (c.phase - 1);
    std::uint32_t rates[4] = {};
    rates[c.phase - 1] = c.rate;
    ASSERT_EQ(sas.set_adsr(0, flag, rates[0], rates[1], rates[2], rates[3]), 0u);
    std::array<std::uint32_t, 4> modes = {0, 1, 1, 1};
    modes[c.phase - 1] = c.mode;
    ASSERT_EQ(sas.set_adsr_mode(0, flag, modes), 0u);
    // The sustain level lies below every height in the decay cases, the lowest being 0x12345678,
    // so those cases stay in decay.
    ASSERT_EQ(sas.set_sustain_level(0, 0x08000000), 0u);
    sas.key_on(0);
    SasVoice& v = sas.voices[0];
    // The phase and the height are set after key_on(), because that call puts the voice into
    // attack.
    v.phase = c.phase;
    v.height = c.start;
    std::vector<std::int64_t> heights;
    for (std::size_t i = 0; i < c.heights.size(); ++i) {
      v.envelope_step();
      heights.push_back(v.height);
    }
    EXPECT_EQ(heights, c.heights);
    EXPECT_EQ(v.phase, c.phase_after);
    // The top height 0x40000000 shifted down is 0x8000, one more than the highest level, hence the
    // limit.
    EXPECT_EQ(v.level, std::min<std::int32_t>(static_cast<std::int32_t>(c.heights.back() >> 15), 0x7FFF));
    EXPECT_EQ(v.on, c.phase_after != kSasOff);
  }
}

}  // namespace
}  // namespace velmora::test
