// The sceAtrac3plus functions called through the registrar with a stand-in
// decoder: slots, setting tracks, decoding with loops and jumps, the queries,
// the low-level decoder and the trace.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "atrac_fixture.h"
#include "base/switches.h"
#include "core/runtime.h"

namespace velmora::test {
namespace {

// Ten frames hold 20480 samples and the decoder's first 368 are not part of the track, so 20112
// remain and the last one has index 20111. The trace test expects that same number as end=20111.
constexpr std::int32_t kEndOf10 = 10 * 2048 - 368 - 1;  // the last sample of a 10-frame track

// The search resumes one character after the last hit, so overlapping matches count separately:
// "aa" occurs twice in "aaa".
std::size_t atrac_functions_occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each name is looked up in the registrar, and a failed lookup prints the name, so a missing
// registration can be told apart from the others in the loop.
TEST_F(AtracTest, RegistersTheTwentyThreeFunctions) {
  for (const char* name : {"sceAtracSetDataAndGetID",
                           "sceAtracSetHalfwayBufferAndGetID",
                           "sceAtracGetAtracID",
                           "sceAtracSetData",
                           "sceAtracLowLevelInitDecoder",
                           "sceAtracLowLevelDecode",
                           "sceAtracReinit",
                           "sceAtracReleaseAtracID",
                           "sceAtracDecodeData",
                           "sceAtracGetRemainFrame",
                           "sceAtracGetSoundSample",
                           "sceAtracGetMaxSample",
                           "sceAtracGetBitrate",
                           "sceAtracSetLoopNum",
                           "sceAtracGetLoopStatus",
                           "sceAtracGetNextDecodePosition",
                           "sceAtracGetStreamDataInfo",
                           "sceAtracGetInternalErrorInfo",
                           "sceAtracGetSecondBufferInfo",
                           "sceAtracAddStreamData",
                           "sceAtracGetNextSample",
                           "sceAtracGetBufferInfoForResetting",
                           "sceAtracResetPlayPosition"}) {
    EXPECT_TRUE(static_cast<bool>(handler("sceAtrac3plus", name))) << name;
  }
  // Reinit is called without arguments and with no context set up, and must still succeed.
  EXPECT_EQ(atrac("sceAtracReinit"), 0u);
}

// Walks through the error codes of the slot table. An id outside 0 to 5 gives 0x80630005, while an
// id in range whose slot is empty or has no track gives 0x80630010. A full table gives 0x80630003.
TEST_F(AtracTest, SlotsAreHandedOutAndReleased) {
  // The ids come out in ascending order from 0, which the later tests rely on when they expect id
  // 0 for their first context and 1 for the second.
  for (u32 id = 0; id < 6; ++id) EXPECT_EQ(atrac("sceAtracGetAtracID", {0x1000}), id);
  EXPECT_EQ(atrac("sceAtracGetAtracID", {0x1000}), 0x80630003u);
  // A context without a track answers "no data" where a track is needed.
  EXPECT_EQ(atrac("sceAtracGetRemainFrame", {2, kWordAt}), 0x80630010u);
  // Id 6 is the first one past the table, so the range check answers before the question of a
  // track comes up.
  EXPECT_EQ(atrac("sceAtracGetRemainFrame", {6, kWordAt}), 0x80630005u);
  EXPECT_EQ(atrac("sceAtracReleaseAtracID", {6}), 0x80630005u);
  // All slots taken: a new track finds none.
  place(plus_track(10));
  // The track is well formed and completely loaded, so the refusal can only come from the lack of
  // a free slot.
  EXPECT_EQ(atrac("sceAtracSetDataAndGetID", {kFile, static_cast<u32>(plus_track(10).size())}), 0x80630003u);

  EXPECT_EQ(atrac("sceAtracReleaseAtracID", {3}), 0u);
  // Releasing empties the slot itself. A second release of 3 therefore gets the answer for an
  // empty slot, not the one for an id out of range.
  EXPECT_EQ(atrac_contexts()[3], nullptr);
  EXPECT_EQ(atrac("sceAtracReleaseAtracID", {3}), 0x80630010u);
  EXPECT_EQ(atrac("sceAtracSetData", {3, kFile, 4096}), 0x80630010u);
  // Slot 3 is the only free one, so it must be reused. The codec type differs from the first
  // round's 0x1000, which shows that the new context took its own argument and kept nothing of the
  // released one.
  EXPECT_EQ(atrac("sceAtracGetAtracID", {0x1001}), 3u);
  EXPECT_EQ(context(3).codec_type, 0x1001u);
}

// Covers how a track gets into a slot: SetData fills a context the caller already has,
// SetDataAndGetID takes a new one. On failure the first must leave the old track in place and the
// second must leave no slot occupied.
TEST_F(AtracTest, SetDataKeepsTheIdAndBadHeadersLeaveTheSlot) {
  const Bytes track = plus_track(10);
  place(track);
  EXPECT_EQ(atrac("sceAtracGetAtracID", {0x1000}), 0u);
  EXPECT_EQ(atrac("sceAtracGetAtracID", {0x1000}), 1u);
  // Slot 1 is filled while slot 0 stays without a track, so a SetData that ignored its id would be
  // caught by the check on context 1.
  EXPECT_EQ(atrac("sceAtracSetData", {1, kFile, static_cast<u32>(track.size())}), 0u);
  ASSERT_TRUE(context(1).has_data);
  EXPECT_EQ(context(1).end_sample, kEndOf10);
  EXPECT_FALSE(context(1).streamed);
  // One open so far: GetAtracID creates a context without opening a decoder, and the open happens
  // when the track's header is known.
  ASSERT_EQ(fake_log().opens.size(), 1u);
  EXPECT_TRUE(fake_log().opens[0].plus);
  EXPECT_EQ(fake_log().opens[0].channels, 2u);
  EXPECT_EQ(fake_log().opens[0].block_align, kPlusAlign);

  // A malformed header changes nothing in the slot.
  Bytes broken = track;
  broken[8] = 'X';  // no longer "WAVE"
  // The broken copy goes to another address, so that the buffer_address check below can tell
  // whether the failed call replaced the old track's values.
  place(broken, kFile + 0x100000);
  EXPECT_EQ(atrac("sceAtracSetData", {1, kFile + 0x100000, static_cast<u32>(broken.size())}), 0x80630006u);
  EXPECT_EQ(context(1).buffer_address, kFile);
  EXPECT_EQ(context(1).end_sample, kEndOf10);
  EXPECT_EQ(atrac("sceAtracSetDataAndGetID", {kFile + 0x100000, static_cast<u32>(broken.size())}), 0x80630006u);
  EXPECT_EQ(atrac_contexts()[2], nullptr);
  // Fewer bytes loaded than the header needs.
  EXPECT_EQ(atrac("sceAtracSetDataAndGetID", {kFile, 8}), 0x80630011u);
  // More loaded than the buffer holds.
  EXPECT_EQ(atrac("sceAtracSetHalfwayBufferAndGetID", {kFile, 2000, 1000}), 0x80630011u);
  // The decoder refusing the stream.
  fake_log().accept_open = false;
  // The header is good here, so the call gets as far as opening the decoder. The context made for
  // it has to be given up again, which the empty slot 2 shows.
  EXPECT_EQ(atrac("sceAtracSetDataAndGetID", {kFile, static_cast<u32>(track.size())}), 0x80630008u);
  EXPECT_EQ(atrac_contexts()[2], nullptr);

  // A buffer smaller than the file streams the track whatever the call.
  fake_log().accept_open = true;
  // Only 1568 of the file's 7520 bytes are in the buffer, so this is a streamed track even though
  // it was not set with the halfway call. Getting id 2 also shows that the refused calls above
  // used up no slot.
  EXPECT_EQ(atrac("sceAtracSetDataAndGetID", {kFile, 80 + 2 * kPlusAlign}), 2u);
  EXPECT_TRUE(context(2).streamed);
}

TEST_F(AtracTest, PlaysThroughWithMidFrameStartAndEnd) {
  const u32 id = set_whole(plus_track(10));
  ASSERT_EQ(id, 0u);
  // The first call starts at the decoder delay, in the middle of frame 0.
  Decoded d = decode(id);
  EXPECT_EQ(d.result, 0u);
  // Track sample 0 is decoder sample 368, so the first call delivers 2048 - 368 = 1680 samples,
  // with right values 368 to 2047.
  EXPECT_EQ(d.count, 2048u - 368u);
  EXPECT_EQ(d.first_left, 0);
  EXPECT_EQ(d.first_right, 368);
  EXPECT_EQ(d.last_right, 2047);
  EXPECT_EQ(d.finished, 0u);
  // The whole file is in memory, so there is nothing left to supply and the remaining-frame count
  // is -1 from the first call on.
  EXPECT_EQ(d.remain, -1);
  std::int64_t total = d.count;
  for (std::uint32_t frame = 1;; ++frame) {
    d = decode(id);
    ASSERT_EQ(d.result, 0u);
    ASSERT_EQ(d.first_left, static_cast<std::int16_t>(frame));
    ASSERT_EQ(d.first_right, 0);
    total += d.count;
    if (d.finished != 0) break;
    // Stops the test if the finished flag never comes. Frame 9 is the last one, so the loop must
    // have ended before the counter reaches 10.
    ASSERT_LT(frame, 10u);
  }
  // Frame 0 gives 1680 samples and the nine others 2048 each: 1680 + 18432 = 20112, which is the
  // last index plus one.
  EXPECT_EQ(total, kEndOf10 + 1);
  // The finished flag comes together with the last samples, not in an extra empty call afterwards.
  EXPECT_EQ(d.count, 2048u);

  // After the end: nothing, finished, "all decoded".
  d = decode(id);
  EXPECT_EQ(d.result, 0x80630024u);
  EXPECT_EQ(d.count, 0u);
  EXPECT_EQ(d.finished, 1u);
  EXPECT_EQ(atrac("sceAtracGetNextDecodePosition", {id, kWordAt}), 0x80630024u);
  EXPECT_EQ(word_of("sceAtracGetNextSample", id), 0u);

  // A position in the middle of a frame delivers the rest of that frame.
  EXPECT_EQ(atrac("sceAtracResetPlayPosition", {id, 100, 0, 0}), 0u);
  // Track sample 100 is decoder sample 468, so 1580 samples of frame 0 remain. Asking does not
  // move the position, since the next query still answers 100.
  EXPECT_EQ(word_of("sceAtracGetNextSample", id), 2048u - 468u);
  EXPECT_EQ(word_of("sceAtracGetNextDecodePosition", id), 100u);
  d = decode(id);
  EXPECT_EQ(d.count, 2048u - 468u);
  EXPECT_EQ(d.first_right, 468);
  // The first index past the end is refused, and so is 0xFFFFFFFF, which would be -1 as a signed
  // position.
  EXPECT_EQ(atrac("sceAtracResetPlayPosition", {id, static_cast<u32>(kEndOf10 + 1), 0, 0}), 0x80630015u);
  EXPECT_EQ(atrac("sceAtracResetPlayPosition", {id, 0xFFFFFFFF, 0, 0}), 0x80630015u);
  // The last sample alone.
  EXPECT_EQ(atrac("sceAtracResetPlayPosition", {id, static_cast<u32>(kEndOf10), 0, 0}), 0u);
  d = decode(id);
  EXPECT_EQ(d.count, 1u);
  EXPECT_EQ(d.finished, 1u);
  EXPECT_EQ(d.first_left, 9);
  EXPECT_EQ(d.first_right, 2047);
}

// The loop covers 5000 samples. In decoder samples it runs from 3368 to 8367, from the middle of
// frame 1 into frame 4, so both ends cut a frame.
TEST_F(AtracTest, LoopsForeverWithCountMinusOne) {
  const u32 id = set_whole(plus_track(10, std::pair{3000u, 7999u}));
  // The argument is an unsigned guest word, and 0xFFFFFFFF is read as the count -1.
  EXPECT_EQ(atrac("sceAtracSetLoopNum", {id, 0xFFFFFFFF}), 0u);
  int wraps = 0;
  for (int call = 0; call < 40; ++call) {
    const Decoded d = decode(id);
    ASSERT_EQ(d.result, 0u);
    ASSERT_EQ(d.finished, 0u);
    // Every delivered sample is the one its position names.
    ASSERT_EQ(d.first_left, static_cast<std::int16_t>((d.at + 368) / 2048)) << call;
    ASSERT_EQ(d.first_right, static_cast<std::int16_t>((d.at + 368) % 2048)) << call;
    const u32 next = static_cast<u32>(context(id).next_sample);
    // The loop end is inclusive: the pass stops after sample 7999 and the next call starts at
    // 3000. One call never joins the end of a pass to the start of the next.
    if (d.at + d.count > 7999) {
      ASSERT_EQ(d.at + d.count, 8000u) << "the loop end is the last sample of the pass";
      ASSERT_EQ(next, 3000u);
      ++wraps;
    } else {
      ASSERT_EQ(next, d.at + d.count);
    }
  }
  // The first pass takes five calls and each later one four (728, 2048, 2048 and 176 samples), so
  // 40 calls wrap nine times; five is a loose lower bound.
  EXPECT_GE(wraps, 5);
  // An endless count is not used up by wrapping, unlike the positive count in the next test.
  EXPECT_EQ(context(id).loop_count, -1);
  EXPECT_EQ(word_of("sceAtracGetLoopStatus", id), 0xFFFFFFFFu);
}

TEST_F(AtracTest, LoopCountTwoPlaysTheLoopTwiceMoreThenRunsToTheEnd) {
  const u32 id = set_whole(plus_track(10, std::pair{3000u, 7999u}));
  EXPECT_EQ(atrac("sceAtracSetLoopNum", {id, 2}), 0u);
  // Filled with a value the call would not write, so a status word left untouched shows up in the
  // check below.
  memory().store32(kWordAt + 4, 0xDEADBEEF);
  EXPECT_EQ(atrac("sceAtracGetLoopStatus", {id, kWordAt, kWordAt + 4}), 0u);
  EXPECT_EQ(memory().read32(kWordAt), 2u);
  EXPECT_EQ(memory().read32(kWordAt + 4), 1u);
  int wraps = 0;
  std::int64_t total = 0;
  for (int call = 0; call < 100; ++call) {
    const Decoded d = decode(id);
    // The last call delivers nothing and ends the loop; the limit of 100 calls only guards against
    // a track that does not end.
    if (d.result == 0x80630024u) break;
    ASSERT_EQ(d.result, 0u);
    total += d.count;
    // Both conditions are needed to count a real wrap: the call ended just behind sample 7999 and
    // the position went back to 3000.
    if (context(id).next_sample == 3000 && d.at + d.count == 8000) ++wraps;
  }
  EXPECT_EQ(wraps, 2);
  // The plain track is 20112 samples and each of the two repeats adds 5000, which makes 30112.
  EXPECT_EQ(total, kEndOf10 + 1 + 2 * 5000);
  EXPECT_EQ(atrac("sceAtracGetLoopStatus", {id, kWordAt, kWordAt + 4}), 0u);
  // Every wrap takes one from the count, and with the loops used up the second word has gone from
  // 1 to 0 as well.
  EXPECT_EQ(memory().read32(kWordAt), 0u);
  EXPECT_EQ(memory().read32(kWordAt + 4), 0u);
}

TEST_F(AtracTest, JumpsFlushAndWarmUpAndOneFrameIsDecodedOnce) {
  // A loop inside frame 0: every call stays in the frame.
  const u32 id = set_whole(plus_track(10, std::pair{100u, 199u}));
  EXPECT_EQ(atrac("sceAtracSetLoopNum", {id, 0xFFFFFFFF}), 0u);
  // The first pass starts at 0 and runs to the loop's end at 199, giving 200 samples. Later passes
  // run from 100 to 199, and 100 + 368 gives the right value 468.
  EXPECT_EQ(decode(id).count, 200u);
  for (int call = 0; call < 5; ++call) {
    const Decoded d = decode(id);
    EXPECT_EQ(d.count, 100u);
    EXPECT_EQ(d.first_right, 468);
  }
  // Six calls with five jumps back cost one decode and no flush, because the wanted frame is still
  // the one last decoded.
  EXPECT_EQ(fake_log().events, std::vector<std::string>({"decode 0"}));

  // A seek into frame 5: a flush, frames 3 and 4 as warm-up, then 5.
  fake_log().events.clear();
  // Position 9882 is decoder sample 10250, that is frame 5 at index 10. It lies behind the loop's
  // end, so the endless loop does not pull it back and the next call goes on to frame 6.
  EXPECT_EQ(atrac("sceAtracResetPlayPosition", {id, 5 * 2048 - 368 + 10, 0, 0}), 0u);
  Decoded d = decode(id);
  EXPECT_EQ(d.first_left, 5);
  EXPECT_EQ(d.first_right, 10);
  EXPECT_EQ(fake_log().events, std::vector<std::string>({"flush", "decode 3", "decode 4", "decode 5"}));
  // Going on needs no flush.
  fake_log().events.clear();
  decode(id);
  EXPECT_EQ(fake_log().events, std::vector<std::string>({"decode 6"}));
  // Into frame 1: only frame 0 comes before it.
  fake_log().events.clear();
  // Track sample 2048 is decoder sample 2416, in frame 1. The warm-up of two frames is cut short
  // at the start of the track.
  EXPECT_EQ(atrac("sceAtracResetPlayPosition", {id, 2048, 0, 0}), 0u);
  decode(id);
  EXPECT_EQ(fake_log().events, std::vector<std::string>({"flush", "decode 0", "decode 1"}));
}

TEST_F(AtracTest, UnmappedOutputStillAdvances) {
  const u32 id = set_whole(plus_track(10));
  // One address below guest memory, one just 16 bytes before the end of RAM where the first call's
  // output cannot fit, and null. None may fail the call, and the position has to advance by the
  // reported count each time.
  for (const u32 output : {0x00001000u, 0x0A000000u - 16u, 0u}) {
    const std::int32_t before = context(id).next_sample;
    const Decoded d = decode(id, output);
    EXPECT_EQ(d.result, 0u);
    EXPECT_GT(d.count, 0u);
    EXPECT_EQ(context(id).next_sample, before + static_cast<std::int32_t>(d.count));
  }
}

// Asks the same questions of an ATRAC3plus track with a loop and an ATRAC3 track without one,
// since frame length, decoder delay and setup bytes differ between the two.
TEST_F(AtracTest, QueriesAnswerFromTheTrack) {
  const u32 plus = set_whole(plus_track(10, std::pair{3000u, 7999u}));
  // At 44100 samples a second, 744 bytes per 2048 samples make about 128.2 kbit/s, which is cut to
  // 128.
  EXPECT_EQ(word_of("sceAtracGetBitrate", plus), 128u);
  EXPECT_EQ(word_of("sceAtracGetMaxSample", plus), 2048u);
  EXPECT_EQ(word_of("sceAtracGetNextSample", plus), 2048u - 368u);
  EXPECT_EQ(word_of("sceAtracGetNextDecodePosition", plus), 0u);
  EXPECT_EQ(word_of("sceAtracGetInternalErrorInfo", plus), 0u);
  EXPECT_EQ(word_of("sceAtracGetRemainFrame", plus), 0xFFFFFFFFu);
  EXPECT_EQ(atrac("sceAtracGetSoundSample", {plus, kVars, kVars + 4, kVars + 8}), 0u);
  EXPECT_EQ(memory().read32(kVars), static_cast<u32>(kEndOf10));
  EXPECT_EQ(memory().read32(kVars + 4), 3000u);
  EXPECT_EQ(memory().read32(kVars + 8), 7999u);
  // The sevens show that the call writes zeros to both words even though it answers with an error.
  memory().store32(kVars, 7);
  memory().store32(kVars + 4, 7);
  EXPECT_EQ(atrac("sceAtracGetSecondBufferInfo", {plus, kVars, kVars + 4}), 0x80630022u);
  EXPECT_EQ(memory().read32(kVars), 0u);
  EXPECT_EQ(memory().read32(kVars + 4), 0u);

  const Bytes atrac3 = At3Writer().fmt(0x0270, 2, 384, 32).numbered_frames(10, 384).finish();
  place(atrac3, kFile + 0x100000);
  // Placed away from the first track, whose buffer is still in use, and expected in slot 1.
  const u32 three = atrac("sceAtracSetDataAndGetID", {kFile + 0x100000, static_cast<u32>(atrac3.size())});
  ASSERT_EQ(three, 1u);
  ASSERT_EQ(fake_log().opens.size(), 2u);
  EXPECT_FALSE(fake_log().opens[1].plus);
  EXPECT_EQ(fake_log().opens[1].extradata.size(), 14u);
  // 384 bytes per 1024 samples at 44100 Hz are 132.3 kbit/s. The first call yields 1024 - 69 = 955
  // samples, because the delay skipped here is 69 and not 368.
  EXPECT_EQ(word_of("sceAtracGetBitrate", three), 132u);
  EXPECT_EQ(word_of("sceAtracGetMaxSample", three), 1024u);
  EXPECT_EQ(word_of("sceAtracGetNextSample", three), 1024u - 69u);
  // A track without a loop refuses a loop count, and its status word below is 0, written over the
  // 7 placed there.
  EXPECT_EQ(atrac("sceAtracSetLoopNum", {three, 1}), 0x80630021u);
  memory().store32(kVars + 4, 7);
  EXPECT_EQ(atrac("sceAtracGetLoopStatus", {three, kVars, kVars + 4}), 0u);
  EXPECT_EQ(memory().read32(kVars + 4), 0u);
  const Decoded d = decode(three);
  EXPECT_EQ(d.count, 1024u - 69u);
  EXPECT_EQ(d.first_right, 69);
}

// Drives the decoder without any file: the game passes channels, output channels and frame size in
// three words, and the ATRAC3 setup bytes have to be built from them.
TEST_F(AtracTest, LowLevelDecoderSetupAndMonoAverage) {
  const u32 id = atrac("sceAtracGetAtracID", {0x1001});
  ASSERT_EQ(id, 0u);
  const u32 params = kVars + 0x100;
  // Decoding before a successful setup is refused, and a parameter address that is not mapped
  // gives the same error code instead of ending the run.
  EXPECT_EQ(atrac("sceAtracLowLevelDecode", {id, kFile, kVars, kOutput, kVars + 4}), 0x80630008u);
  EXPECT_EQ(atrac("sceAtracLowLevelInitDecoder", {id, 0x00000010}), 0x80630008u);

  // The mode is the value expected at bytes 6 and 8 of the setup data. It is 1 for two channels in
  // 192 bytes and 0 for the other two cases.
  struct Case {
    u32 channels, out, frame;
    std::uint8_t mode;
  } cases[] = {{2, 2, 192, 1}, {2, 2, 384, 0}, {1, 1, 96, 0}};
  for (const Case& c : cases) {
    memory().store32(params, c.channels);
    memory().store32(params + 4, c.out);
    memory().store32(params + 8, c.frame);
    EXPECT_EQ(atrac("sceAtracLowLevelInitDecoder", {id, params}), 0u);
    // The reference points into the list of opens, which the next setup may reallocate, so it is
    // fetched anew in each round.
    const FakeOpen& open = fake_log().opens.back();
    EXPECT_FALSE(open.plus);
    EXPECT_EQ(open.channels, c.channels);
    EXPECT_EQ(open.block_align, c.frame);
    EXPECT_EQ(open.extradata, Bytes({1, 0, 0, 4, 0, 0, c.mode, 0, c.mode, 0, 1, 0, 0, 0})) << c.frame;
  }

  // One output channel: the average of left and right, truncated toward zero.
  fake_log().sample = [](std::uint32_t, std::uint32_t i) {
    return i % 2 == 0 ? std::pair<std::int16_t, std::int16_t>{3, -6} : std::pair<std::int16_t, std::int16_t>{-5, 0};
  };
  memory().store32(params, 2);
  memory().store32(params + 4, 1);
  memory().store32(params + 8, 192);
  EXPECT_EQ(atrac("sceAtracLowLevelInitDecoder", {id, params}), 0u);
  memory().zero(kFile, 192);
  EXPECT_EQ(atrac("sceAtracLowLevelDecode", {id, kFile, kVars, kOutput, kVars + 4}), 0u);
  EXPECT_EQ(memory().read32(kVars), 192u);
  // The second result counts bytes, not samples: 1024 samples of 16 bits for one channel, and
  // twice that for two channels further down.
  EXPECT_EQ(memory().read32(kVars + 4), 1024u * 2);
  EXPECT_EQ(static_cast<std::int16_t>(memory().read16(kOutput)), -1);
  EXPECT_EQ(static_cast<std::int16_t>(memory().read16(kOutput + 2)), -2);
  EXPECT_EQ(static_cast<std::int16_t>(memory().read16(kOutput + 2 * 1023)), -2);

  // Two output channels: left and right as they are.
  memory().store32(params + 4, 2);
  EXPECT_EQ(atrac("sceAtracLowLevelInitDecoder", {id, params}), 0u);
  EXPECT_EQ(atrac("sceAtracLowLevelDecode", {id, kFile, kVars, kOutput, kVars + 4}), 0u);
  EXPECT_EQ(memory().read32(kVars + 4), 1024u * 4);
  EXPECT_EQ(static_cast<std::int16_t>(memory().read16(kOutput)), 3);
  EXPECT_EQ(static_cast<std::int16_t>(memory().read16(kOutput + 2)), -6);
  EXPECT_EQ(static_cast<std::int16_t>(memory().read16(kOutput + 4)), -5);

  // A source that is not mapped decodes nothing; the counts still arrive.
  EXPECT_EQ(atrac("sceAtracLowLevelDecode", {id, 0x00001000, kVars, kOutput, kVars + 4}), 0u);
  EXPECT_EQ(memory().read32(kVars + 4), 0u);

  // An ATRAC3plus context opens without setup bytes.
  const u32 plus = atrac("sceAtracGetAtracID", {0x1000});
  EXPECT_EQ(atrac("sceAtracLowLevelInitDecoder", {plus, params}), 0u);
  EXPECT_TRUE(fake_log().opens.back().plus);
  EXPECT_TRUE(fake_log().opens.back().extradata.empty());
  fake_log().accept_open = false;
  // This context was set up successfully just before. A failed setup must not leave the earlier
  // decoder in use, so the decode that follows is refused too.
  EXPECT_EQ(atrac("sceAtracLowLevelInitDecoder", {plus, params}), 0x80630008u);
  EXPECT_EQ(atrac("sceAtracLowLevelDecode", {plus, kFile, kVars, kOutput, kVars + 4}), 0x80630008u);
}

TEST_F(AtracTest, LowLevelDecoderThroughFfmpeg) {
  // New contexts get FFmpeg's decoder again.
  set_atrac_decoder_factory(nullptr);
  const u32 params = kVars + 0x100;
  // All three parameter words are written again before each setup, so no case depends on what the
  // previous one left in memory.
  const auto init = [&](u32 id, u32 channels, u32 out, u32 frame) {
    memory().store32(params, channels);
    memory().store32(params + 4, out);
    memory().store32(params + 8, frame);
    return atrac("sceAtracLowLevelInitDecoder", {id, params});
  };
  // ATRAC3 opens only with setup bytes it accepts: joint stereo and not.
  const u32 atrac3 = atrac("sceAtracGetAtracID", {0x1001});
  EXPECT_EQ(init(atrac3, 2, 2, 192), 0u);
  EXPECT_EQ(init(atrac3, 2, 2, 384), 0u);
  EXPECT_EQ(init(atrac3, 1, 1, 192), 0u);

  // An ATRAC3plus frame of only its terminator: 2048 silent samples.
  const u32 plus = atrac("sceAtracGetAtracID", {0x1000});
  EXPECT_EQ(init(plus, 2, 1, kPlusAlign), 0u);
  memory().zero(kFile, kPlusAlign);
  memory().store8(kFile, 0x60);
  // Any value other than zero would do: it proves that the silence was written and not just found
  // there.
  memory().store16(kOutput, 0x1234);
  EXPECT_EQ(atrac("sceAtracLowLevelDecode", {plus, kFile, kVars, kOutput, kVars + 4}), 0u);
  EXPECT_EQ(memory().read32(kVars), kPlusAlign);
  // Two channels in and one out: 2048 samples of two bytes each.
  EXPECT_EQ(memory().read32(kVars + 4), 2048u * 2);
  EXPECT_EQ(memory().read16(kOutput), 0u);
}

TEST_F(AtracTest, TraceLinesShowArgumentsResultAndDetail) {
  // The switch is cached, so the environment has to be changed first and the cache dropped after
  // it; otherwise the earlier value would stay in force.
  setenv("FARROW_TRACE_ATRAC", "1", 1);
  reset_cached_switches();
  const Bytes track = plus_track(10);
  place(track);
  ::testing::internal::CaptureStderr();
  // A trace line shows four argument words, so all four are given here to make the expected text
  // definite.
  atrac("sceAtracSetDataAndGetID", {kFile, static_cast<u32>(track.size()), 0, 0});
  atrac("sceAtracGetMaxSample", {0, kWordAt, 0, 0});
  atrac("sceAtracGetAtracID", {0x1000, 0, 0, 0});
  const std::string err = ::testing::internal::GetCapturedStderr();
  // 0x1D60 is the file size 7520, an 80-byte header and ten frames of 744 bytes. The loop shows as
  // -1..-1 because the track has none.
  EXPECT_NE(err.find("[atrac] sceAtracSetDataAndGetID(0x09000000, 0x00001D60, 0x00000000, 0x00000000) -> "
                     "0x00000000 file=7520 align=744 channels=2 end=20111 loop=-1..-1 skip=368\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[atrac] sceAtracGetMaxSample(0x00000000, 0x09F0000C, 0x00000000, 0x00000000) -> 0x00000000 "
                     "samples=2048\n"),
            std::string::npos)
      << err;
  // A function with nothing to add ends its line right after the result. The result is 1 because
  // the track above holds slot 0.
  EXPECT_NE(err.find("[atrac] sceAtracGetAtracID(0x00001000, 0x00000000, 0x00000000, 0x00000000) -> 0x00000001\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(atrac_functions_occurrences(err, "[atrac] "), 3u);
}

TEST_F(AtracTest, NoTraceWithoutTheSwitch) {
  // The variable may still be set in this process, so it is removed before the cache is dropped.
  unsetenv("FARROW_TRACE_ATRAC");
  reset_cached_switches();
  ::testing::internal::CaptureStderr();
  atrac("sceAtracGetAtracID", {0x1000});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace velmora::test
