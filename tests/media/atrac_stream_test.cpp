// Streamed ATRAC tracks with the stand-in decoder: the test plays the game,
// asking where to put each piece, copying it from the file into the ring and
// reporting it, while decoding; every delivered sample must be the one its
// position names.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>
#include <string>

#include "atrac_fixture.h"
#include "base/error.h"
#include "base/switches.h"
#include "media/atrac_stream.h"

namespace velmora::test {
namespace {

// The stream query writes three words here and the reset query eight words at the record address,
// so the two areas do not overlap.
constexpr u32 kInfoAt = kVars + 0x20;
constexpr u32 kRecordAt = kVars + 0x40;
constexpr u32 kHeader = 80;       // data offset of plus_track without a loop
constexpr u32 kLoopHeader = 148;  // with one
// Room for four whole frames, 2976 bytes. Frame n goes to slot n % 4 of this area, which starts
// right behind the header.
constexpr u32 kRing = 4 * kPlusAlign;
// Compared as the entire captured output in the underrun test, so a second note or any other line
// would fail it.
const std::string kUnderrun =
    "[atrac] a streamed track was decoded past the data the game had added; that frame is silent\n";

// Moves on by one character after a hit, so overlapping matches would count too.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Gives the tests the game's side of streaming: set_halfway starts a track from part of its file,
// info asks where the next piece belongs, and supply delivers that piece. Tests call info again
// before each supply, because the answer changes with every piece added and every frame decoded.
class AtracStreamTest : public AtracTest {
 protected:
  // The guest address to write to, the number of bytes there is room for, and the offset in the
  // file to read them from.
  struct Info {
    u32 write = 0, bytes = 0, from = 0;
  };

  Info info(u32 id) {
    EXPECT_EQ(atrac("sceAtracGetStreamDataInfo", {id, kInfoAt, kInfoAt + 4, kInfoAt + 8}), 0u);
    return {memory().read32(kInfoAt), memory().read32(kInfoAt + 4), memory().read32(kInfoAt + 8)};
  }

  // Copies the piece from the file into guest memory and reports it.
  u32 supply(u32 id, const Bytes& file, const Info& piece) {
    memory().copy_in(piece.write, std::span(file).subspan(piece.from, piece.bytes));
    return atrac("sceAtracAddStreamData", {id, piece.bytes});
  }

  // The track's header and frames loaded into a buffer of buffer_size bytes
  // at kFile, given with SetHalfwayBufferAndGetID.
  u32 set_halfway(const Bytes& file, u32 loaded, u32 buffer_size) {
    memory().copy_in(kFile, std::span(file).first(std::min<std::size_t>(loaded, file.size())));
    return atrac("sceAtracSetHalfwayBufferAndGetID", {kFile, loaded, buffer_size});
  }
};

TEST_F(AtracStreamTest, ARingOfFourFramesPlaysTheWholeTrack) {
  const Bytes file = plus_track(20);
  // The buffer is half a frame larger than the header and four frames. That rest cannot hold a
  // frame, so the ring must come out as 4 and pieces must not run into it.
  const u32 id = set_halfway(file, kHeader + 2 * kPlusAlign, kHeader + kRing + kPlusAlign / 2);
  ASSERT_EQ(id, 0u);
  EXPECT_TRUE(context(id).streamed);
  EXPECT_EQ(atrac_ring_frames(context(id)), 4u);

  // The header and two frames are in: the next piece goes to the ring slot of frame 2.
  Info piece = info(id);
  EXPECT_EQ(piece.write, kFile + kHeader + 2 * kPlusAlign);
  EXPECT_EQ(piece.from, kHeader + 2 * kPlusAlign);
  // Two of the four slots are filled and nothing has been decoded yet, so the two free ones, 1488
  // bytes, are offered.
  EXPECT_EQ(piece.bytes, 2 * kPlusAlign);

  ::testing::internal::CaptureStderr();
  std::int64_t total = 0;
  std::size_t largest_store = 0;
  Decoded d;
  for (int call = 0; call < 100; ++call) {
    piece = info(id);
    // Three rules for each piece: no larger than the ring, not over the header, and not past the
    // ring's end. A free area that wraps around therefore has to be asked for in two pieces.
    ASSERT_LE(piece.bytes, kRing);
    ASSERT_GE(piece.write, kFile + kHeader);
    ASSERT_LE(piece.write + piece.bytes, kFile + kHeader + kRing) << "a piece crossed the ring's end";
    if (piece.bytes > 0) {
      ASSERT_EQ(supply(id, file, piece), 0u);
    }
    // Supplying comes before decoding in each round, so the decoder has its frame and the check
    // for an empty trace below can hold.
    d = decode(id);
    ASSERT_EQ(d.result, 0u);
    ASSERT_EQ(d.first_left, static_cast<std::int16_t>((d.at + 368) / 2048)) << call;
    ASSERT_EQ(d.first_right, static_cast<std::int16_t>((d.at + 368) % 2048)) << call;
    // While part of the file is still to come, the remaining-frame count must not be negative; -1
    // is kept for a track supplied to its end.
    if (context(id).stream_next < file.size()) {
      ASSERT_GE(d.remain, 0);
    }
    largest_store = std::max(largest_store, context(id).store.size());
    total += d.count;
    if (d.finished != 0) break;
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(d.finished, 1u);
  // Twenty frames less the delay are 40592 samples, the same number a fully loaded track would
  // give.
  EXPECT_EQ(total, 20 * 2048 - 368);
  EXPECT_EQ(err.find("[atrac]"), std::string::npos) << err;
  // Frames behind the decoder's warm-up are dropped from the store.
  EXPECT_LE(largest_store, 8u * kPlusAlign);

  // Supplied to its end: nothing more to read, from the file's size.
  piece = info(id);
  EXPECT_EQ(piece.bytes, 0u);
  EXPECT_EQ(piece.from, file.size());
  EXPECT_EQ(word_of("sceAtracGetRemainFrame", id), 0xFFFFFFFFu);
  EXPECT_EQ(decode(id).result, 0x80630024u);
}

// Checks that the supply and the play position go round the loop separately. The game is sent back
// to the loop's frame once it has delivered the file to its end, while decoding wraps at sample
// 7999 again and again.
TEST_F(AtracStreamTest, ALoopingTrackIsSuppliedAgainFromTheLoopFrame) {
  const Bytes file = plus_track(20, std::pair{3000u, 7999u});
  const u32 id = set_halfway(file, kLoopHeader + 2 * kPlusAlign, kLoopHeader + kRing + kPlusAlign / 2);
  ASSERT_EQ(id, 0u);
  // Set before the first piece is asked for, so the track already counts as endless when the
  // supply reaches the end of the file.
  EXPECT_EQ(atrac("sceAtracSetLoopNum", {id, 0xFFFFFFFF}), 0u);
  const u32 loop_frame = kLoopHeader + kPlusAlign;  // (3000 + 368) / 2048 = frame 1

  ::testing::internal::CaptureStderr();
  int rewinds = 0;
  int wraps = 0;
  u32 last_end = 0;
  for (int call = 0; call < 120; ++call) {
    const Info piece = info(id);
    ASSERT_LE(piece.write + piece.bytes, kFile + kLoopHeader + kRing);
    // The last piece ended with the file, so the next offset has to be that of frame 1, 148 + 744
    // = 892.
    if (last_end == file.size()) {
      EXPECT_EQ(piece.from, loop_frame) << "the supply goes back to the loop's frame";
      ++rewinds;
    }
    if (piece.bytes > 0) {
      ASSERT_EQ(supply(id, file, piece), 0u);
      last_end = piece.from + piece.bytes;
    }
    const Decoded d = decode(id);
    ASSERT_EQ(d.result, 0u);
    ASSERT_EQ(d.finished, 0u);
    ASSERT_NE(d.remain, -1) << "a looping track is never supplied to its end";
    ASSERT_EQ(d.first_left, static_cast<std::int16_t>((d.at + 368) / 2048)) << call;
    ASSERT_EQ(d.first_right, static_cast<std::int16_t>((d.at + 368) % 2048)) << call;
    // Position 3000 can only come from a wrap: playing straight on stops at frame edges, which
    // here are 1680 and 3728.
    if (context(id).next_sample == 3000) ++wraps;
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(rewinds, 1);
  EXPECT_GE(wraps, 5);
  EXPECT_GE(context(id).supply_wraps, 1u);
  EXPECT_EQ(err.find("[atrac]"), std::string::npos) << err;
  // The store holds the file once, however often the loop was supplied.
  EXPECT_LE(context(id).store.size(), file.size());
}

// Without a loop count the fully supplied track wants no more data, hence the -1. Asking for a
// loop afterwards changes that: the supply has to restart at offset 892, the frame that holds
// sample 3000.
TEST_F(AtracStreamTest, SetLoopNumAfterTheEndRewindsTheSupply) {
  const Bytes file = plus_track(4, std::pair{3000u, 5000u});
  const u32 id = set_halfway(file, static_cast<u32>(file.size()), static_cast<u32>(file.size()));
  ASSERT_EQ(id, 0u);
  EXPECT_EQ(word_of("sceAtracGetRemainFrame", id), 0xFFFFFFFFu);
  EXPECT_EQ(atrac("sceAtracSetLoopNum", {id, 1}), 0u);
  EXPECT_EQ(context(id).stream_next, kLoopHeader + kPlusAlign);
  EXPECT_EQ(context(id).supply_wraps, 1u);
}

// With the trace on, each refusal can be checked by its reason as well as its code, since two of
// them share 0x80630001.
TEST_F(AtracStreamTest, AddStreamDataRefusals) {
  setenv("FARROW_TRACE_ATRAC", "1", 1);
  reset_cached_switches();
  const Bytes file = plus_track(20);
  const u32 whole = set_whole(file);
  place(file, kFile + 0x100000);
  // The streamed track gets its own area, so that it does not overwrite the buffer of the whole
  // track in slot 0.
  memory().copy_in(kFile + 0x200000, std::span(file).first(kHeader + 2 * kPlusAlign));
  const u32 streamed = atrac("sceAtracSetHalfwayBufferAndGetID",
                             {kFile + 0x200000, kHeader + 2 * kPlusAlign, kHeader + kRing + kPlusAlign / 2});
  ASSERT_EQ(streamed, 1u);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(atrac("sceAtracAddStreamData", {whole, 100}), 0x80630001u);
  // Zero bytes are accepted even for a track that takes no stream data; only a real amount is an
  // error.
  EXPECT_EQ(atrac("sceAtracAddStreamData", {whole, 0}), 0u);
  const Info not_streamed = info(whole);
  // Remembered so that the refused call can be shown to have moved nothing.
  const u32 next = context(streamed).stream_next;
  // One byte more than the two free frames. The piece is refused as a whole and not cut down to
  // the 1488 bytes that would fit.
  EXPECT_EQ(atrac("sceAtracAddStreamData", {streamed, 2 * kPlusAlign + 1}), 0x80630001u);
  EXPECT_EQ(context(streamed).stream_next, next);
  EXPECT_EQ(atrac("sceAtracAddStreamData", {streamed, 0}), 0u);
  EXPECT_EQ(atrac("sceAtracAddStreamData", {7, 0}), 0x80630005u);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(not_streamed.write, kFile);
  EXPECT_EQ(not_streamed.bytes, 0u);
  EXPECT_EQ(not_streamed.from, file.size());
  EXPECT_EQ(occurrences(err, "-> 0x80630001 not streamed\n"), 1u) << err;
  EXPECT_EQ(occurrences(err, "-> 0x00000000 not streamed\n"), 1u) << err;
  EXPECT_EQ(occurrences(err, "-> 0x80630001 more than the 1488 bytes there was room for\n"), 1u) << err;
  // The header and two frames make 80 + 1488 = 1568, and adding zero bytes leaves both numbers
  // there.
  EXPECT_EQ(occurrences(err, "-> 0x00000000 written=1568 next=1568\n"), 1u) << err;
}

// A game that falls behind gets silence and no error. The position still moves by whole frames,
// and three silent frames in a row produce a single note.
TEST_F(AtracStreamTest, DecodingPastTheSuppliedDataIsSilentWithOneNote) {
  const Bytes file = plus_track(20);
  const u32 id = set_halfway(file, kHeader + 2 * kPlusAlign, kHeader + kRing);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(decode(id).first_left, 0);
  EXPECT_EQ(decode(id).first_left, 1);
  for (int frame = 2; frame < 5; ++frame) {
    const Decoded d = decode(id);
    EXPECT_EQ(d.result, 0u);
    EXPECT_EQ(d.count, 2048u);
    EXPECT_EQ(d.first_left, 0);
    EXPECT_EQ(d.last_right, 0);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, kUnderrun);
}

// Jumping in a streamed track takes two steps: the game asks which data the new position needs,
// reads it into the ring, and then resets with the number of bytes it wrote.
TEST_F(AtracStreamTest, ResettingThePlayPosition) {
  const Bytes file = plus_track(20);
  const u32 id = set_halfway(file, kHeader + 2 * kPlusAlign, kHeader + kRing + kPlusAlign / 2);
  for (int call = 0; call < 6; ++call) {
    const Info piece = info(id);
    if (piece.bytes > 0) supply(id, file, piece);
    decode(id);
  }
  // Playing on has dropped frame 0 from the store, so going back to sample 0 really depends on
  // newly read data.
  EXPECT_GT(context(id).store_base, kHeader);

  EXPECT_EQ(atrac("sceAtracGetBufferInfoForResetting", {id, 0, 0}), 0x80630001u);
  // The track has 40592 samples, so this is the first index past its end.
  EXPECT_EQ(atrac("sceAtracGetBufferInfoForResetting", {id, 20 * 2048 - 368, kRecordAt}), 0x80630015u);
  EXPECT_EQ(atrac("sceAtracGetBufferInfoForResetting", {id, 0xFFFFFFFF, kRecordAt}), 0x80630015u);
  // Word 0 is the address to write to, word 1 the number of bytes and word 3 the file offset, as
  // the copy further down uses them.
  const auto record = [&] {
    std::array<u32, 8> words{};
    for (u32 i = 0; i < 8; ++i) words[i] = memory().read32(kRecordAt + 4 * i);
    return words;
  };
  // Frame 6 lies in ring slot 2; only two slots remain before the ring's end.
  EXPECT_EQ(atrac("sceAtracGetBufferInfoForResetting", {id, 6 * 2048 - 368, kRecordAt}), 0u);
  EXPECT_EQ(record(), (std::array<u32, 8>{kFile + kHeader + 2 * kPlusAlign, 2 * kPlusAlign, kPlusAlign,
                                          kHeader + 6 * kPlusAlign, kFile, 0, 0, 0}));
  EXPECT_EQ(atrac("sceAtracGetBufferInfoForResetting", {id, 0, kRecordAt}), 0u);
  const std::array<u32, 8> words = record();
  EXPECT_EQ(words, (std::array<u32, 8>{kFile + kHeader, kRing, kPlusAlign, kHeader, kFile, 0, 0, 0}));

  // The game reads what the record asks for, then resets to sample 0.
  memory().copy_in(words[0], std::span(file).subspan(words[3], words[1]));
  // Cleared here so that the log shows only what the reset and the decode after it cause.
  fake_log().events.clear();
  EXPECT_EQ(atrac("sceAtracResetPlayPosition", {id, 0, words[1], 0}), 0u);
  const AtracContext& c = context(id);
  EXPECT_EQ(c.store_base, kHeader) << "the store starts at the data, not at the file's start";
  // The store now holds just the four frames read for the reset. Nothing from before the jump is
  // kept, and the next data needed follows directly at offset 3056.
  EXPECT_EQ(c.store.size(), kRing);
  EXPECT_EQ(c.stored_end, kHeader + kRing);
  EXPECT_EQ(c.stream_next, kHeader + kRing);
  EXPECT_EQ(c.next_sample, 0);
  const Decoded d = decode(id);
  EXPECT_EQ(d.first_left, 0);
  EXPECT_EQ(d.first_right, 368);
  // The jump flushes the decoder, and frame 0 has no earlier frames to warm up with.
  EXPECT_EQ(fake_log().events, std::vector<std::string>({"flush", "decode 0"}));
  // Frame 4 comes next, and it goes to slot 0, which is free again now that frame 0 has been
  // decoded.
  const Info piece = info(id);
  EXPECT_EQ(piece.from, kHeader + kRing);
  EXPECT_EQ(piece.write, kFile + kHeader);

  // A track that is not streamed: the buffer and the file's size.
  const u32 whole = set_whole(file);
  EXPECT_EQ(atrac("sceAtracGetBufferInfoForResetting", {whole, 100, kRecordAt}), 0u);
  EXPECT_EQ(record(), (std::array<u32, 8>{kFile, 0, 0, static_cast<u32>(file.size()), kFile, 0, 0, 0}));
}

// Only 100 bytes follow the header, less than one frame, so the ring has zero slots. Any slot
// number taken modulo that count would divide by zero, and every call has to answer without doing
// so.
TEST_F(AtracStreamTest, ABufferWithoutRingFramesAnswersWithoutDividing) {
  const Bytes file = plus_track(20);
  const u32 id = set_halfway(file, kHeader + 100, kHeader + 100);
  ASSERT_EQ(id, 0u);
  EXPECT_EQ(atrac_ring_frames(context(id)), 0u);
  const Info piece = info(id);
  EXPECT_EQ(piece.write, kFile);
  EXPECT_EQ(piece.bytes, 0u);
  EXPECT_EQ(piece.from, kHeader + 100);
  EXPECT_EQ(atrac("sceAtracAddStreamData", {id, 1}), 0x80630001u);
  EXPECT_EQ(atrac("sceAtracGetBufferInfoForResetting", {id, 0, kRecordAt}), 0u);
  EXPECT_EQ(memory().read32(kRecordAt), kFile + kHeader);
  EXPECT_EQ(memory().read32(kRecordAt + 4), 0u);
  // The reset accepts the 100 bytes, but they are no complete frame, so the decode below succeeds
  // with silence. Its note is captured only to keep it out of the test's output.
  EXPECT_EQ(atrac("sceAtracResetPlayPosition", {id, 0, 100, 0}), 0u);
  ::testing::internal::CaptureStderr();
  const Decoded d = decode(id);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(d.result, 0u);
  EXPECT_EQ(d.first_left, 0);
}

TEST_F(AtracStreamTest, TheStoreNeverOutgrowsTheFile) {
  const Bytes file = plus_track(4);
  Bytes loaded = file;
  // The extra bytes stand for whatever lies behind the file in the game's buffer. The store must
  // stop at the file's 3056 bytes although 4056 were reported as loaded.
  loaded.resize(file.size() + 1000, 0xAA);
  place(loaded);
  const u32 id = atrac("sceAtracSetHalfwayBufferAndGetID",
                       {kFile, static_cast<u32>(loaded.size()), static_cast<u32>(loaded.size())});
  ASSERT_EQ(id, 0u);
  EXPECT_EQ(context(id).store.size(), file.size());
  EXPECT_EQ(info(id).bytes, 0u);
  EXPECT_EQ(atrac("sceAtracAddStreamData", {id, 1}), 0x80630001u);
  EXPECT_EQ(context(id).store.size(), file.size());
}

TEST_F(AtracStreamTest, BadPointersEndTheRun) {
  // A ring that reaches past the end of RAM: the piece it asks for cannot be taken.
  const Bytes file = plus_track(20);
  // Leaves 4096 bytes before the end of RAM. The header and two frames fit, but the buffer size
  // given below reaches far beyond.
  const u32 buffer = 0x0A000000 - 0x1000;
  memory().copy_in(buffer, std::span(file).first(kHeader + 2 * kPlusAlign));
  const u32 id = atrac("sceAtracSetHalfwayBufferAndGetID", {buffer, kHeader + 2 * kPlusAlign, 0x10000});
  ASSERT_EQ(id, 0u);
  const Info piece = info(id);
  EXPECT_EQ(piece.write, buffer + kHeader + 2 * kPlusAlign);
  // The size of the buffer is taken as the game states it, so the offer covers the rest of the
  // file, 14960 - 1568 = 13392 bytes.
  EXPECT_EQ(piece.bytes, file.size() - piece.from);
  // Caught by hand and not with EXPECT_THROW, because the message is checked too. It names the
  // size and the address, 0x09FFF000 + 0x620.
  try {
    atrac("sceAtracAddStreamData", {id, piece.bytes});
    ADD_FAILURE() << "no error";
  } catch (const tandril::Error& error) {
    EXPECT_EQ(std::string(error.what()),
              "The ATRAC stream data of 13392 bytes at 0x09FFF620 lies outside guest memory.");
  }
  // The error comes before anything is stored, so the context still holds just the first 1568
  // bytes.
  EXPECT_EQ(context(id).store.size(), kHeader + 2 * kPlusAlign);

  // The handlers' own words go through the memory's checks.
  EXPECT_THROW(atrac("sceAtracGetMaxSample", {id, 0}), tandril::Error);
  // Here the address for the sample count is bad, and that ends the run. A bad address for the
  // samples themselves is tolerated, as the test with unmapped output shows.
  EXPECT_THROW(atrac("sceAtracDecodeData", {id, kOutput, 0x00001000, 0, 0}), tandril::Error);
}

}  // namespace
}  // namespace velmora::test
