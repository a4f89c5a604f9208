// The sceMpeg library and ring-buffer functions through their handlers: the
// contexts, the stream queries and registration, access units taken out of
// the guest ring, the put that runs the game's callback (scripted here), the
// call trace, and what a build without decoders answers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

#include "base/switches.h"
#include "media/movie_state.h"
#include "mpeg_test_support.h"

namespace velmora::movie::test {
namespace {

using R = RingbufferRecord;

// Creation writes a handle word only when it succeeds. With a work area of 0xFFFF bytes, one short
// of the 0x10000 that sceMpegQueryMemSize answers, the pattern at kHandle survives and no context
// exists.
TEST_F(MpegTest, CreateChecksTheWorkAreaAndReplacesAContextAtTheSameHandle) {
  memory().store32(kHandle, 0xA5A5A5A5);
  EXPECT_EQ(mpeg("sceMpegCreate", {kHandle, kWork, 0xFFFF, kRing, 512, 0, 0}), 0x80610022u);
  EXPECT_EQ(memory().read32(kHandle), 0xA5A5A5A5u);
  EXPECT_EQ(find_mpeg_context(kHandle), nullptr);
  EXPECT_FALSE(movie_active());

  EXPECT_EQ(mpeg("sceMpegCreate", {kHandle, kWork, 0x10000, kRing, 512, 0, 0}), 0u);
  // The word stored at the handle points 48 bytes into the work area, and the ring record gets the
  // handle's address back, which links the two both ways.
  EXPECT_EQ(memory().read32(kHandle), kWork + 48);
  EXPECT_EQ(ring_word(R::mpeg_handle), kHandle);
  EXPECT_TRUE(movie_active());

  // The second create uses the same handle with a new work area, no ring and a width of 480. The
  // count stays at one, so the old context is replaced rather than kept beside the new one.
  EXPECT_EQ(mpeg("sceMpegCreate", {kHandle, kWork + 0x20000, 0x10000, 0, 480, 0, 0}), 0u);
  EXPECT_EQ(mpeg_contexts().contexts.size(), 1u);
  EXPECT_EQ(context().data, kWork + 0x20000);
  EXPECT_EQ(context().ring, 0u);
  EXPECT_EQ(context().frame_width, 480u);

  // Two handles may share one work area here. Contexts are told apart by handle address, and a
  // movie counts as active until the last one is deleted.
  EXPECT_EQ(mpeg("sceMpegCreate", {kHandle + 4, kWork, 0x10000, 0, 512, 0, 0}), 0u);
  EXPECT_EQ(mpeg("sceMpegDelete", {kHandle}), 0u);
  EXPECT_TRUE(movie_active()) << "one context is left";
  EXPECT_EQ(mpeg("sceMpegDelete", {kHandle + 4}), 0u);
  EXPECT_FALSE(movie_active());
  EXPECT_EQ(mpeg("sceMpegDelete", {kHandle + 4}), 0u) << "deleting twice is harmless";
}

// The offset query does more than read the header: it also stores the packet count in the context
// and in the library-wide state, which later contexts copy.
TEST_F(MpegTest, StreamQueries) {
  create();
  put_header(1008, 0x1000);
  memory().store32(kOut, 0);
  EXPECT_EQ(mpeg("sceMpegQueryStreamOffset", {kHandle, kHeader, kOut}), 0u);
  EXPECT_EQ(memory().read32(kOut), 0x1000u);
  EXPECT_EQ(context().packet_limit, 1008u);
  EXPECT_EQ(mpeg_contexts().stream_packets, 1008u);
  // A context made afterwards starts with the same limit.
  EXPECT_EQ(mpeg("sceMpegCreate", {kHandle + 4, kWork, 0x10000, 0, 512, 0, 0}), 0u);
  EXPECT_EQ(find_mpeg_context(kHandle + 4)->packet_limit, 1008u);

  EXPECT_EQ(mpeg("sceMpegQueryStreamSize", {kHeader, kOut}), 0u);
  // The size is answered in bytes, here 1008 packets of 2048 bytes, or 2064384.
  EXPECT_EQ(memory().read32(kOut), 1008u * 2048);

  // Changing the fourth byte of the header makes the offset query refuse it. The 77 stored
  // beforehand shows that this failure writes 0 to the output word.
  memory().store8(kHeader + 3, 'X');
  memory().store32(kOut, 77);
  EXPECT_EQ(mpeg("sceMpegQueryStreamOffset", {kHandle, kHeader, kOut}), 0x806101FEu);
  EXPECT_EQ(memory().read32(kOut), 0u);

  // One byte above a whole number of packs.
  for (int i = 0; i < 4; ++i)
    memory().store8(kHeader + 12 + i, static_cast<std::uint8_t>((2048 * 5 + 1) >> (24 - 8 * i)));
  // The field at offset 12 is big-endian and now holds 10241, or 00 00 28 01. Unlike the offset
  // query, a failing size query leaves the output word as it was, so 77 must still be there.
  memory().store32(kOut, 77);
  EXPECT_EQ(mpeg("sceMpegQueryStreamSize", {kHeader, kOut}), 0x806101FEu);
  EXPECT_EQ(memory().read32(kOut), 77u);
}

// Stream ids are addresses in the work area, given out in order of registration whatever the type:
// 0x100, then 0x110, then 0x120. Without a context the answer is 0, which is not an error code.
TEST_F(MpegTest, StreamRegistrationAndSmallQueries) {
  EXPECT_EQ(mpeg("sceMpegRegistStream", {kHandle, 0, 0}), 0u) << "no context";
  create();
  EXPECT_EQ(mpeg("sceMpegRegistStream", {kHandle, 0, 0}), kWork + 0x100);
  EXPECT_EQ(mpeg("sceMpegRegistStream", {kHandle, 1, 0}), kWork + 0x110);
  EXPECT_EQ(mpeg("sceMpegRegistStream", {kHandle, 1, 1}), kWork + 0x120);
  EXPECT_EQ(context().streams.size(), 3u);
  // The map keeps the type passed at registration under the stream's id.
  EXPECT_EQ(context().streams.at(kWork + 0x110), 1u);
  EXPECT_EQ(mpeg("sceMpegUnRegistStream", {kHandle, kWork + 0x110}), 0u);
  EXPECT_EQ(context().streams.size(), 2u);

  EXPECT_EQ(mpeg("sceMpegQueryMemSize", {0}), 0x10000u);
  EXPECT_EQ(mpeg("sceMpegMallocAvcEsBuf", {kHandle}), 1u);
  EXPECT_EQ(mpeg("sceMpegFreeAvcEsBuf", {kHandle, 1}), 0u);
  EXPECT_EQ(mpeg("sceMpegInit"), 0u);
  EXPECT_EQ(mpeg("sceMpegFinish"), 0u);
  EXPECT_EQ(mpeg("sceMpegInitAu", {kHandle, 0x1234, kAu}), 0u);
  // A fresh access unit record has all ones in its four time stamp words, the given buffer in word
  // 4 and a size of 0 in word 5.
  for (u32 i = 0; i < 4; ++i) EXPECT_EQ(memory().read32(kAu + 4 * i), 0xFFFFFFFFu);
  EXPECT_EQ(memory().read32(kAu + 16), 0x1234u);
  EXPECT_EQ(memory().read32(kAu + 20), 0u);
  EXPECT_EQ(mpeg("sceMpegQueryAtracEsSize", {kHandle, kOut, kOut + 4}), 0u);
  EXPECT_EQ(memory().read32(kOut), 2112u);
  EXPECT_EQ(memory().read32(kOut + 4), 8192u);
}

TEST_F(MpegTest, AccessUnitsComeOutOfTheRing) {
  const std::vector<Bytes> packs = movie_packs(true);
  // All packs must fit in the 16-packet ring, because the test fills it just once.
  ASSERT_LE(packs.size(), 16u);
  construct_ring(16);
  create();
  put_header(static_cast<u32>(packs.size()));
  // This query is needed for its side effect: it sets the packet limit from the header, and the
  // limit lets the final unit out when no further unit follows it.
  ASSERT_EQ(mpeg("sceMpegQueryStreamOffset", {kHandle, kHeader, kOut}), 0u);

  // Nothing in the ring yet: no unit, the record untouched.
  for (u32 i = 0; i < 6; ++i) memory().store32(kAu + 4 * i, 0xC0DE0000 + i);
  // An empty ring gives the same code as a drained one further down, so a caller sees only that no
  // unit is ready.
  EXPECT_EQ(mpeg("sceMpegGetAvcAu", {kHandle, kWork + 0x100, kAu, kOut}), 0x80618001u);
  EXPECT_EQ(mpeg("sceMpegGetAtracAu", {kHandle, kWork + 0x110, kAu, kOut}), 0x80618001u);
  for (u32 i = 0; i < 6; ++i) EXPECT_EQ(memory().read32(kAu + 4 * i), 0xC0DE0000 + i);
  // An unknown handle has its own error code, distinct from the one for having no unit ready.
  EXPECT_EQ(mpeg("sceMpegGetAvcAu", {kHandle + 4, 0, kAu, kOut}), 0x806101FEu);

  fill_ring(packs);
  const auto units =
      testing_support::access_units(testing_support::read_bytes(testing_support::media_stream("es.h264")));
  for (std::size_t i = 0; i < units.size(); ++i) {
    // The 7 proves that the output word is really written: the video call stores 1 there and the
    // audio call stores 0.
    memory().store32(kOut, 7);
    ASSERT_EQ(mpeg("sceMpegGetAvcAu", {kHandle, kWork + 0x100, kAu, kOut}), 0u) << "unit " << i;
    EXPECT_EQ(memory().read32(kAu), 0u);
    // Stamps count a 90 kHz clock, and 3003 ticks make one picture at 29.97 per second. Unit 2
    // therefore carries 90000 + 6006 = 96006, in word 1 and again in word 3.
    EXPECT_EQ(memory().read32(kAu + 4), 90000 + 3003 * i);
    EXPECT_EQ(memory().read32(kAu + 12), 90000 + 3003 * i);
    // Neither call writes word 4, so the pattern stored before the ring was filled lasts through
    // the whole loop.
    EXPECT_EQ(memory().read32(kAu + 16), 0xC0DE0004u) << "the buffer word stays";
    EXPECT_EQ(memory().read32(kAu + 20), units[i].size());
    EXPECT_EQ(memory().read32(kOut), 1u);
    EXPECT_EQ(context().current_video_au->bytes, units[i]);

    memory().store32(kOut, 7);
    ASSERT_EQ(mpeg("sceMpegGetAtracAu", {kHandle, kWork + 0x110, kAu, kOut}), 0u) << "frame " << i;
    EXPECT_EQ(memory().read32(kAu + 4), 90000 + 3003 * i);
    EXPECT_EQ(memory().read32(kAu + 20), 744u);
    EXPECT_EQ(memory().read32(kOut), 0u);
  }
  EXPECT_EQ(mpeg("sceMpegGetAvcAu", {kHandle, kWork + 0x100, kAu, kOut}), 0x80618001u);
  EXPECT_EQ(mpeg("sceMpegGetAtracAu", {kHandle, kWork + 0x110, kAu, kOut}), 0x80618001u);
  EXPECT_EQ(context().packets_fed, packs.size());
  EXPECT_EQ(ring_word(R::filled), 0u);
  // The read index wraps at the ring's 16 packets, so exactly 16 packs would bring it back to 0.
  EXPECT_EQ(ring_word(R::read_index), packs.size() % 16);

  // Flushing drops what is buffered but keeps the count of packets fed.
  EXPECT_EQ(mpeg("sceMpegFlushAllStream", {kHandle}), 0u);
  EXPECT_FALSE(context().current_video_au.has_value());
  EXPECT_EQ(context().packets_fed, packs.size());
}

TEST_F(MpegTest, ATimeStampAbove32BitsFillsTheHighWord) {
  // The stamp is 2^32 + 0x12345678, so it splits into a high word of 1 and a low word of
  // 0x12345678. Both stamp pairs in the record must show the split.
  const std::int64_t pts = (std::int64_t{1} << 32) | 0x12345678;
  const std::vector<Bytes> packs =
      testing_support::pack_stream({{false, Bytes{0, 0, 0, 1, 9, 0x10, 0, 0, 1, 0x65, 1, 2, 3}, pts}});
  construct_ring(4);
  create();
  fill_ring(packs);
  // No header is read here, so the limit is set by hand. The stream holds a single unit with no
  // successor to mark its end, and the limit supplies that end.
  context().packet_limit = static_cast<u32>(packs.size());
  // The output pointer may be 0, in which case the unit is still delivered.
  ASSERT_EQ(mpeg("sceMpegGetAvcAu", {kHandle, 0, kAu, 0}), 0u);
  EXPECT_EQ(memory().read32(kAu), 1u);
  EXPECT_EQ(memory().read32(kAu + 4), 0x12345678u);
  EXPECT_EQ(memory().read32(kAu + 8), 1u);
  EXPECT_EQ(memory().read32(kAu + 12), 0x12345678u);
  EXPECT_EQ(memory().read32(kAu + 20), 13u);
}

TEST_F(MpegTest, ThePacketLimitFinishesTheStreamAtItsLastPacket) {
  // Ten packs, each filled by one access unit.
  std::vector<testing_support::StreamPiece> pieces;
  for (int i = 0; i < 10; ++i) {
    Bytes unit = {0, 0, 0, 1, 9, 0x10};
    // A 14-byte pack header and a 9-byte packet header leave 2025 of the 2048 bytes for the unit.
    // The filler runs from 0x20 to 0x29, so it can't form a start code.
    unit.resize(2048 - 14 - 9, static_cast<std::uint8_t>(0x20 + i));
    pieces.push_back({false, unit, -1});
  }
  const std::vector<Bytes> packs = testing_support::pack_stream(pieces);
  ASSERT_EQ(packs.size(), 10u);

  // With a limit of 0 the end of the stream is unknown, and the tenth unit stays back because no
  // later unit shows where it ends. With a limit of 10, feeding the tenth packet ends the stream
  // and releases it.
  for (const u32 limit : {0u, 10u}) {
    construct_ring(16);
    // Creating at the same handle gives each round a new context, so the counts of the first round
    // don't carry over. The limit has to be set after this, since a new context starts with the
    // library-wide one.
    create();
    context().packet_limit = limit;
    fill_ring(packs);
    int units = 0;
    while (mpeg("sceMpegGetAvcAu", {kHandle, 0, kAu, 0}) == 0) ++units;
    EXPECT_EQ(units, limit == 0 ? 9 : 10) << "limit " << limit;
    EXPECT_EQ(context().packets_fed, 10u);
    EXPECT_EQ(ring_word(R::filled), 0u);
  }
}

// The ring holds packs but the context was created with ring address 0, so nothing is taken and
// the filled count keeps its value.
TEST_F(MpegTest, AContextWithoutRingNeverFeeds) {
  construct_ring(4);
  const std::vector<Bytes> packs = movie_packs(false);
  ASSERT_LE(packs.size(), 4u);
  fill_ring(packs);
  create(0);
  EXPECT_EQ(mpeg("sceMpegGetAvcAu", {kHandle, 0, kAu, 0}), 0x80618001u);
  EXPECT_EQ(mpeg("sceMpegGetAtracAu", {kHandle, 0, kAu, 0}), 0x80618001u);
  EXPECT_EQ(context().packets_fed, 0u);
  EXPECT_EQ(ring_word(R::filled), packs.size());
}

TEST_F(MpegTest, AFilledCountAboveTheRingIsTakenOneRingAtATime) {
  construct_ring(4);
  create();
  // One call feeds at most the ring's 4 packets, however large the count. The count drops to
  // 0xFFFFFFEC, and the read index goes round once to 0.
  set_ring_word(R::filled, 0xFFFFFFF0);  // a damaged record: packets of padding
  EXPECT_EQ(mpeg("sceMpegGetAvcAu", {kHandle, 0, kAu, 0}), 0x80618001u);
  EXPECT_EQ(context().packets_fed, 4u);
  EXPECT_EQ(ring_word(R::filled), 0xFFFFFFF0u - 4);
  EXPECT_EQ(ring_word(R::read_index), 0u);
}

// The ring's guest callback, scripted: each call is recorded and answered
// from the script; a step may change the record first.
struct ScriptedCallback {
  struct Call {
    u32 pc, destination, count, argument;
  };
  std::vector<Call> calls;
  // Answers are functions, not plain values, so that a step can alter guest memory at the moment
  // the callback runs. They are used up front to back, one for each call.
  std::deque<std::function<u32()>> answers;
};

class RingTest : public MpegTest {
 protected:
  void SetUp() override {
    MpegTest::SetUp();
    // This replaces the hook that would run guest code. The continuation is called at once, so a
    // put has finished by the time mpeg() returns.
    mpeg_guest_call() = [this](tandril::AllegrexContext& c, u32 pc, const std::vector<u32>& arguments,
                               std::function<void(tandril::AllegrexContext&, unsigned)> continuation) {
      EXPECT_EQ(arguments.size(), 4u);
      EXPECT_EQ(arguments.at(3), 0u);
      script.calls.push_back({pc, arguments.at(0), arguments.at(1), arguments.at(2)});
      // On failure the macro leaves the lambda, so the continuation doesn't run and the put isn't
      // completed.
      ASSERT_FALSE(script.answers.empty()) << "an unexpected callback";
      const u32 answer = script.answers.front()();
      // The answer is removed before the continuation runs, because the continuation may ask for
      // the next callback and enter this lambda again. Popping later would hand out the same
      // answer twice.
      script.answers.pop_front();
      continuation(c, answer);
    };
  }
  void answer(u32 value) {
    script.answers.push_back([value] { return value; });
  }

  ScriptedCallback script;
};

TEST_F(RingTest, ConstructionAndSizes) {
  // Each packet needs 2152 bytes, its 2048 of data and 104 more, so 100 packets need 215200.
  EXPECT_EQ(mpeg("sceMpegRingbufferQueryMemSize", {100}), 215200u);
  // The pattern shows that construction writes every one of the eleven words, including those that
  // must be 0.
  for (u32 i = 0; i < 11; ++i) memory().store32(kRing + 4 * i, 0xEEEEEEEE);
  construct_ring(100);
  // Word 8 is the end of the data area, 204800 bytes past its start.
  const u32 expected[] = {100, 0, 0, 0, 2048, kRingData, kCallback, 0x1234, kRingData + 100 * 2048, 0, 0};
  for (u32 i = 0; i < 11; ++i) EXPECT_EQ(ring_word(4 * i), expected[i]) << "word " << i;
  EXPECT_EQ(mpeg("sceMpegRingbufferAvailableSize", {kRing}), 100u);
  set_ring_word(R::filled, 30);
  EXPECT_EQ(mpeg("sceMpegRingbufferAvailableSize", {kRing}), 70u);
  set_ring_word(R::filled, 100);
  EXPECT_EQ(mpeg("sceMpegRingbufferAvailableSize", {kRing}), 0u);
  // A count above the ring's size answers 0. A plain unsigned 100 - 101 would wrap to a huge free
  // space.
  set_ring_word(R::filled, 101);
  EXPECT_EQ(mpeg("sceMpegRingbufferAvailableSize", {kRing}), 0u);
  EXPECT_EQ(mpeg("sceMpegRingbufferDestruct", {kRing}), 0u);
}

// The callback gets one contiguous destination, so a put that crosses the end is split. From slot
// 90 of 100, 20 packets become 10 at slot 90 and 10 at slot 0, leaving the write index at 110 -
// 100 = 10.
TEST_F(RingTest, APutWrapsAtTheEndOfTheRing) {
  construct_ring(100);
  set_ring_word(R::write_index, 90);
  set_ring_word(R::read_index, 90);
  answer(10);
  answer(10);
  EXPECT_EQ(mpeg("sceMpegRingbufferPut", {kRing, 20, 20}), 20u);
  ASSERT_EQ(script.calls.size(), 2u);
  EXPECT_EQ(script.calls[0].pc, kCallback);
  EXPECT_EQ(script.calls[0].destination, kRingData + 90 * 2048);
  EXPECT_EQ(script.calls[0].count, 10u);
  EXPECT_EQ(script.calls[0].argument, 0x1234u);
  EXPECT_EQ(script.calls[1].destination, kRingData);
  EXPECT_EQ(script.calls[1].count, 10u);
  EXPECT_EQ(ring_word(R::write_index), 10u);
  EXPECT_EQ(ring_word(R::filled), 20u);
}

TEST_F(RingTest, ShortAndOverlongAnswers) {
  construct_ring(100);
  set_ring_word(R::write_index, 90);
  answer(10);
  answer(0);  // the file ended
  // A 0 in the second part doesn't cancel the first: the 10 packets already delivered are the
  // result, and the write index has wrapped from 100 to 0.
  EXPECT_EQ(mpeg("sceMpegRingbufferPut", {kRing, 20, 20}), 10u);
  EXPECT_EQ(script.calls.size(), 2u);
  EXPECT_EQ(ring_word(R::write_index), 0u);
  EXPECT_EQ(ring_word(R::filled), 10u);

  answer(0);
  EXPECT_EQ(mpeg("sceMpegRingbufferPut", {kRing, 5, 5}), 0u);
  EXPECT_EQ(script.calls.size(), 3u);

  answer(3);  // fewer than asked: the put ends there
  EXPECT_EQ(mpeg("sceMpegRingbufferPut", {kRing, 5, 5}), 3u);
  EXPECT_EQ(ring_word(R::filled), 13u);

  // The answer is cut to the 5 requested, so the write index goes from 3 to 8 and the filled count
  // from 13 to 18.
  answer(500);  // more than asked counts as asked
  EXPECT_EQ(mpeg("sceMpegRingbufferPut", {kRing, 5, 5}), 5u);
  EXPECT_EQ(ring_word(R::write_index), 8u);
  EXPECT_EQ(ring_word(R::filled), 18u);
}

TEST_F(RingTest, AFullRingAnswersZeroWithoutACall) {
  construct_ring(100);
  set_ring_word(R::filled, 100);
  EXPECT_EQ(mpeg("sceMpegRingbufferPut", {kRing, 20, 0}), 0u);
  EXPECT_TRUE(script.calls.empty());
  // A ring of no packets takes the same early way out as a full one.
  construct_ring(0);
  EXPECT_EQ(mpeg("sceMpegRingbufferPut", {kRing, 20, 0}), 0u);
  EXPECT_TRUE(script.calls.empty());
}

// 0xFFFFFFFF is passed on as an error code. It isn't cut to the 20 requested, as the overlong
// answer of 500 is cut to its request, and neither the write index nor the filled count moves.
TEST_F(RingTest, AFailingCallbackEndsThePutWithItsCode) {
  construct_ring(100);
  setenv("FARROW_TRACE_MPEG", "1", 1);
  // Switch values are cached, so a change to the environment takes effect only after this reset.
  reset_cached_switches();
  answer(0xFFFFFFFF);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(mpeg("sceMpegRingbufferPut", {kRing, 20, 20}), 0xFFFFFFFFu);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[mpeg] ring callback 0x08A20000(0x08940000, 20, 0x00001234)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[mpeg] sceMpegRingbufferPut() -> 0xFFFFFFFF callback failed\n"), std::string::npos) << err;
  EXPECT_EQ(ring_word(R::write_index), 0u);
  EXPECT_EQ(ring_word(R::filled), 0u);
}

TEST_F(RingTest, ARingEmptiedDuringTheCallbackIsLeftAlone) {
  construct_ring(100);
  set_ring_word(R::write_index, 7);
  script.answers.push_back([this] {
    // The callback clears the packet count while the put is waiting for it. The put must read the
    // record again afterwards: it still returns 5 but leaves the write index at 7, as there is no
    // ring size left to wrap by.
    set_ring_word(R::packets, 0);
    return 5u;
  });
  EXPECT_EQ(mpeg("sceMpegRingbufferPut", {kRing, 20, 20}), 5u);
  EXPECT_EQ(ring_word(R::write_index), 7u);
  EXPECT_EQ(ring_word(R::filled), 0u);
}

TEST_F(MpegTest, TheTraceShowsEachCallWithItsResult) {
  setenv("FARROW_TRACE_MPEG", "1", 1);
  reset_cached_switches();
  ::testing::internal::CaptureStderr();
  mpeg("sceMpegQueryMemSize", {0});
  // The expected line below spells out what this helper passes: a work area of 0x10000 bytes, the
  // ring, and a frame width of 0x200, or 512.
  create();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[mpeg] sceMpegQueryMemSize(0x00000000) -> 0x00010000\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[mpeg] sceMpegCreate(0x08900000, 0x08910000, 0x00010000, 0x08930000, 0x00000200, 0x00000000, "
                     "0x00000000) -> 0x00000000\n"),
            std::string::npos)
      << err;
}

TEST_F(MpegTest, TheTraceIsQuietWithoutItsSwitch) {
  ::testing::internal::CaptureStderr();
  mpeg("sceMpegQueryMemSize", {0});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A build without an H.264 decoder.
class MovieSkipTest : public tandril::test::ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    // The decoder has to be switched off before registration, which then binds only a reduced set
    // of names.
    set_h264_decoder_available_for_testing(false);
    register_mpeg(*registrar);
  }
};

// Set-up and clean-up calls succeed silently, while calls that would deliver or decode data answer
// 0x80618001, the code of a drained stream. A game thus sees its movie as already over.
TEST_F(MovieSkipTest, EveryMovieEndsAtOnce) {
  const char* quiet[] = {"sceMpegInit",         "sceMpegFinish",         "sceMpegDelete",
                         "sceMpegRegistStream", "sceMpegUnRegistStream", "sceMpegFlushAllStream",
                         "sceMpegInitAu",       "sceMpegAvcInitYCbCr",   "sceMpegRingbufferDestruct",
                         "sceMpegFreeAvcEsBuf", "sceMpegAvcDecodeMode"};
  const char* finished[] = {"sceMpegGetAvcAu",        "sceMpegGetAtracAu",     "sceMpegAvcDecode",
                            "sceMpegAtracDecode",     "sceMpegAvcDecodeYCbCr", "sceMpegAvcDecodeStopYCbCr",
                            "sceMpegAvcDecodeDetail", "sceMpegAvcDecodeStop",  "sceMpegAvcConvertToYuv420"};
  setenv("FARROW_TRACE_MPEG", "1", 1);
  reset_cached_switches();
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  for (const char* name : quiet) EXPECT_EQ(call("sceMpeg", name, {kHandle, 0, 0, 0}), 0u) << name;
  // Ending the first capture here keeps the two groups apart, so the notice can be pinned to the
  // second group.
  const std::string quiet_err = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  for (const char* name : finished) EXPECT_EQ(call("sceMpeg", name, {kHandle, 0, 0, 0}), 0x80618001u) << name;
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(quiet_err, "");
  // Nine calls print this line once in total, and no call trace appears although the trace switch
  // is on.
  EXPECT_EQ(err, "[mpeg] built without FFmpeg; reporting the stream as finished\n");
  EXPECT_EQ(out, "");
  // These names stay unbound without a decoder, as does sceJpegCsc.
  for (const char* name : {"sceMpegCreate", "sceMpegRingbufferPut", "sceMpegAvcCsc", "sceMpegQueryMemSize"}) {
    EXPECT_FALSE(registrar->has("sceMpeg", nid_of("sceMpeg", name))) << name;
  }
  EXPECT_FALSE(registrar->has("sceJpeg", nid_of("sceJpeg", "sceJpegCsc")));
}

TEST(MpegRegistration, EveryNameIsBoundWithDecoders) {
  // Without a decoder fewer names are bound, so the count below would not hold.
  ASSERT_TRUE(h264_decoder_available());
  tandril::Runtime runtime(0x02000000);
  tandril::add_generated_nid_rows(runtime.nid_names());
  tandril::HleRegistrar registrar(runtime);
  register_mpeg(registrar);
  // The count covers everything register_mpeg binds, so adding or removing a handler means
  // changing this number.
  EXPECT_EQ(registrar.handler_count(), 34u);
}

}  // namespace
}  // namespace velmora::movie::test
