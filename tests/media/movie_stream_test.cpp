// The program-stream demuxer on packs of a real H.264 stream, its pack and
// PES edge cases, and the PSMF header.

#include <gtest/gtest.h>

#include <array>

#include "core/guest_memory.h"
#include "media/ps_demuxer.h"
#include "media/psmf_header.h"
#include "movie_stream_support.h"

namespace velmora {
namespace {

using testing_support::access_units;
using testing_support::Bytes;
using testing_support::StreamPiece;

// Feeds 2048-byte packs to PsDemuxer and collects the units it completes, popping after each pack
// and once more after finish, which releases the unit still waiting for its end. With finish set
// to false that last unit stays inside for the caller to check. The tests build their packs with
// pack_stream, so they know which bytes and time stamps went in, and look at the demuxer's buffers
// directly where no unit should come out. The PSMF tests do the same with psmf_header, parsing the
// result from a byte span and from guest memory.
std::vector<ElementaryFrame> feed_all(PsDemuxer& demuxer, const std::vector<Bytes>& packs, bool finish = true) {
  std::vector<ElementaryFrame> units;
  for (const Bytes& pack : packs) {
    EXPECT_TRUE(demuxer.feed(pack));
    while (auto unit = demuxer.pop_video()) units.push_back(std::move(*unit));
  }
  if (finish) {
    demuxer.finish();
    while (auto unit = demuxer.pop_video()) units.push_back(std::move(*unit));
  }
  return units;
}

TEST(PsDemuxerTest, UnitsOfARealStreamByteForByte) {
  const Bytes es = testing_support::read_bytes(testing_support::media_stream("es.h264"));
  const std::vector<Bytes> expected = access_units(es);
  ASSERT_EQ(expected.size(), 12u);
  ASSERT_EQ(expected[0][0], 0) << "the first unit keeps the zero byte of its four-byte start code";

  // Some junk before the first delimiter, then each unit with a time stamp
  // except units 5 and 6.
  std::vector<StreamPiece> pieces;
  // These three bytes belong to no unit, so they must not turn up at the front of the first one.
  pieces.push_back({false, Bytes{0x12, 0x34, 0x56}, -1});
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Stamps lie 6006 apart: unit 4 has 114024 and unit 7 has 132042. Units 5 and 6 carry none and
    // must be filled in by the demuxer.
    pieces.push_back({false, expected[i], (i == 5 || i == 6) ? -1 : static_cast<std::int64_t>(90000 + 3003 * i * 2)});
  }
  const std::vector<Bytes> packs = testing_support::pack_stream(pieces);
  ASSERT_GT(packs.size(), 1u) << "units are split across packs";

  PsDemuxer demuxer;
  const std::vector<ElementaryFrame> before_finish = feed_all(demuxer, packs, false);
  // A unit's end is known only when the next delimiter arrives, and nothing follows the last one.
  EXPECT_EQ(before_finish.size(), expected.size() - 1) << "the last unit waits for finish";
  demuxer.finish();
  auto last = demuxer.pop_video();
  ASSERT_TRUE(last.has_value());
  std::vector<ElementaryFrame> units = before_finish;
  units.push_back(*last);
  ASSERT_EQ(units.size(), expected.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(units[i].bytes, expected[i]) << "unit " << i;
    std::int64_t pts = 90000 + 3003 * static_cast<std::int64_t>(i) * 2;
    // An unstamped unit counts on by 3003 from the one before, giving 117027 and 120030 here. That
    // is half the spacing of the stamped units, so a filled-in value cannot be mistaken for a
    // stamp from the stream.
    if (i == 5) pts = units[4].pts + 3003;
    if (i == 6) pts = units[4].pts + 2 * 3003;
    EXPECT_EQ(units[i].pts, pts) << "unit " << i;
    EXPECT_EQ(units[i].dts, pts) << "unit " << i;
  }

  demuxer.reset();
  std::vector<StreamPiece> bare;
  for (const Bytes& unit : expected) bare.push_back({false, unit, -1});
  const std::vector<ElementaryFrame> again = feed_all(demuxer, testing_support::pack_stream(bare));
  ASSERT_EQ(again.size(), expected.size());
  // With no stamp seen since the reset there is nothing to count on from, so the unknown value -1
  // stays for the whole stream.
  EXPECT_EQ(again[0].pts, -1) << "after reset time stamps start unknown";
  EXPECT_EQ(again[11].pts, -1);
}

TEST(PsDemuxerTest, AMarkInsideAnEmittedUnitGoesToTheNext) {
  const Bytes a = {0, 0, 0, 1, 9, 0x10, 1, 2, 3, 4, 5, 6};
  const Bytes b = {0, 0, 0, 1, 9, 0x10, 7, 8};
  // The unit a is split: its second half comes in a packet with a time stamp.
  const Bytes a1(a.begin(), a.begin() + 7), a2(a.begin() + 7, a.end());
  // The stamp 5000 arrives with byte 7 of the 12-byte unit a, which already has 1000 from its
  // start. Unit b has no stamp of its own and takes the 5000.
  const auto packs = testing_support::pack_stream(
      {{false, a1, 1000}, {false, a2, 5000}, {false, b, -1}});
  PsDemuxer demuxer;
  const auto units = feed_all(demuxer, packs);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].pts, 1000);
  EXPECT_EQ(units[1].pts, 5000) << "the mark inside the first unit moved to the next one";
}

TEST(PsDemuxerTest, PackAndPesEdgeCases) {
  PsDemuxer demuxer;
  const Bytes unit = {0, 0, 1, 9, 0xF0, 0xAA, 0xBB};
  Bytes pack = testing_support::pack_stream({{false, unit, 3000}})[0];

  EXPECT_FALSE(demuxer.feed(std::span(pack).first(13))) << "under 14 bytes";
  Bytes no_start = pack;
  // The fourth byte turns the pack start code into a different one; the pack is refused and must
  // leave both the bytes and the stamps untouched.
  no_start[3] = 0xBB;
  EXPECT_FALSE(demuxer.feed(no_start));
  EXPECT_TRUE(demuxer.video_buffer.empty());
  EXPECT_TRUE(demuxer.video_timestamps.empty());

  // A broken chain: the padding packet's start code is damaged, then one
  // more video packet follows it. Only the first packet counts.
  Bytes broken = pack;
  // The pack header takes 14 bytes, the PES header 9, its time stamp 5 and the unit 7, so the
  // padding packet starts at byte 35 and its stream id is byte 38.
  const std::size_t padding_at = 14 + 9 + 5 + unit.size();
  ASSERT_EQ(broken[padding_at + 3], 0xBE);
  broken[padding_at] = 0x55;
  ASSERT_TRUE(demuxer.feed(broken));
  EXPECT_EQ(demuxer.video_buffer, unit);

  // A PES packet that claims more than the pack holds ends with the pack.
  demuxer.reset();
  Bytes long_packet = pack;
  // Bytes 4 and 5 of the PES packet are its length, which now reads 0x7FFF = 32767. The payload is
  // cut at the pack's end instead, 2048 - 28 = 2020 bytes, and so takes in the padding packet.
  long_packet[14 + 4] = 0x7F;
  long_packet[14 + 5] = 0xFF;
  ASSERT_TRUE(demuxer.feed(long_packet));
  EXPECT_EQ(demuxer.video_buffer.size(), 2048u - 14 - 9 - 5) << "the payload runs to the end of the pack";

  // Private stream packets that add nothing: sub-streams 1 and 0x10, and a
  // payload of only its 4-byte private header.
  demuxer.reset();
  const Bytes frame = testing_support::atrac_frame(0x33);
  for (std::uint8_t sub : {std::uint8_t{1}, std::uint8_t{0x10}}) {
    for (const Bytes& p : testing_support::pack_stream({{true, frame, 100, sub}})) demuxer.feed(p);
  }
  Bytes tiny;
  testing_support::put_pack_header(tiny);
  // The length 7 covers three PES header bytes and four payload bytes. The payload starts with
  // sub-stream 0, the one that is accepted, but nothing remains after the private header.
  const std::array<std::uint8_t, 13> short_private = {0, 0, 1, 0xBD, 0, 7, 0x81, 0, 0, 0, 0x11, 0x22, 0x33};
  tiny.insert(tiny.end(), short_private.begin(), short_private.end());
  testing_support::put_padding(tiny, 2048 - tiny.size());
  demuxer.feed(tiny);
  EXPECT_TRUE(demuxer.audio_buffer.empty());
  EXPECT_FALSE(demuxer.has_audio());
}

TEST(PsDemuxerTest, AtracFramesAcrossPacks) {
  // Three frames of 752 bytes: the third crosses into the second pack.
  std::vector<StreamPiece> pieces;
  // In the first pack the frames' packets start at bytes 14, 784 and 1549. That leaves 499 bytes
  // for the third: a 13-byte header and 486 of its 752 bytes, with 266 going to the next pack.
  for (std::uint8_t i = 0; i < 3; ++i) pieces.push_back({true, testing_support::atrac_frame(i), i == 0 ? 9000 : -1});
  const auto packs = testing_support::pack_stream(pieces);
  ASSERT_EQ(packs.size(), 2u);
  PsDemuxer demuxer;
  demuxer.feed(packs[0]);
  std::vector<ElementaryFrame> frames;
  while (auto f = demuxer.pop_audio()) frames.push_back(*f);
  EXPECT_EQ(frames.size(), 2u) << "the split frame waits for the second pack";
  demuxer.feed(packs[1]);
  while (auto f = demuxer.pop_audio()) frames.push_back(*f);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(demuxer.atrac_frame_size, 752u);
  EXPECT_EQ(demuxer.atrac_channels, 2u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The 8-byte frame header is stripped, which leaves the 744 data bytes; the first of them is
    // the fill value and shows the order.
    EXPECT_EQ(frames[i].bytes.size(), 744u);
    EXPECT_EQ(frames[i].bytes[0], i);
    // Only the first frame was stamped; the others count on by 4179, giving 13179 and 17358.
    EXPECT_EQ(frames[i].pts, 9000 + 4179 * static_cast<std::int64_t>(i));
    EXPECT_EQ(frames[i].dts, frames[i].pts);
  }
}

TEST(PsDemuxerTest, StreamsWithoutUnitsAreNotBufferedForever) {
  PsDemuxer demuxer;
  // 9 MiB of video bytes with no delimiter, and 1.5 MiB of audio without a sync.
  const Bytes video(1800, 0x11);
  std::vector<StreamPiece> pieces;
  // The added piece makes up for the rounded-down division: 5243 pieces of 1800 bytes are 9437400,
  // just over 9 MiB.
  for (int i = 0; i < 9 * 1024 * 1024 / 1800 + 1; ++i) pieces.push_back({false, video, -1});
  const Bytes audio(1800, 0x22);
  for (int i = 0; i < 1536 * 1024 / 1800 + 1; ++i) pieces.push_back({true, audio, -1});
  ::testing::internal::CaptureStderr();
  // Nothing is popped between packs, so feed itself has to keep the buffers within their limits.
  for (const Bytes& pack : testing_support::pack_stream(pieces)) demuxer.feed(pack);
  const std::string messages = ::testing::internal::GetCapturedStderr();
  EXPECT_LE(demuxer.video_buffer.size(), kMaxPendingVideoBytes);
  EXPECT_LE(demuxer.audio_buffer.size(), kMaxPendingAudioBytes);
  EXPECT_NE(messages.find("[mpeg] dropping"), std::string::npos) << messages;
}

TEST(PsmfHeaderTest, LayoutAndStreams) {
  using testing_support::psmf_header;
  const std::vector<testing_support::PsmfStreamEntry> three = {
      {0xE1, 0, 30, 17}, {0xBD, 0x11, 2, 2}, {0xBD, 0x20, 0, 0}};
  // The start time is a 48-bit big-endian field at byte 84. 90000 is 0x15F90, so bytes 87 to 89
  // hold 01, 5F and 90.
  Bytes header = psmf_header(three, 0x800, 0x10000, 90000, 0x015F90 * 2);
  header[84 + 0] = 0, header[84 + 1] = 0, header[84 + 2] = 0, header[84 + 3] = 1, header[84 + 4] = 0x5F,
  header[84 + 5] = 0x90;
  ASSERT_EQ(header.size(), 178u);
  const auto parsed = movie::parse_psmf_header(header);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->version, 0x35313030u) << "\"0015\" as one little-endian word";
  EXPECT_EQ(parsed->header_size, 0x800u);
  EXPECT_EQ(parsed->stream_size, 0x10000u);
  EXPECT_EQ(parsed->presentation_start, 90000);
  ASSERT_EQ(parsed->streams.size(), 3u);
  EXPECT_EQ(parsed->streams[0].info0, 30);
  EXPECT_EQ(parsed->streams[0].info1, 17);
  // The header counts three entries and needs 130 + 3 × 16 = 178 bytes; one byte less cuts the
  // last entry short, and the whole header is refused.
  EXPECT_FALSE(movie::parse_psmf_header(std::span(header).first(177)).has_value());

  Bytes bad = header;
  bad[3] = 'G';
  EXPECT_FALSE(movie::parse_psmf_header(bad).has_value());
  EXPECT_FALSE(movie::parse_psmf_header(Bytes(129, 0)).has_value());

  struct Kind {
    std::uint8_t id, private_id;
    int kind, number;
  };
  // Video ids give kind 0, and private stream 0xBD is split by the high half of its private id:
  // 0x00 is kind 1, 0x11 kind 2, 0x20 kind 3. The number is the low half of the id that decided,
  // so 0xE1 and 0x11 both give 1.
  for (const Kind& k : {Kind{0xE1, 0, 0, 1}, Kind{0xE0, 0, 0, 0}, Kind{0xBD, 0x00, 1, 0}, Kind{0xBD, 0x11, 2, 1},
                        Kind{0xBD, 0x20, 3, 0}, Kind{0xC0, 0, 3, 0}}) {
    const movie::PsmfStream s{k.id, k.private_id, 0, 0};
    EXPECT_EQ(movie::psmf_stream_kind(s), k.kind) << int(k.id) << "/" << int(k.private_id);
    EXPECT_EQ(movie::psmf_stream_number(s), k.number) << int(k.id) << "/" << int(k.private_id);
  }
}

TEST(PsmfHeaderTest, FromGuestMemory) {
  tandril::GuestMemory memory(0x02000000);
  const Bytes header = testing_support::psmf_header({{0xE0, 0, 30, 17}}, 0x800, 0x800, 0, 0);
  memory.copy_in(0x08800000, header);
  const auto parsed = movie::read_psmf_header(memory, 0x08800000);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->streams.size(), 1u);
  // Only 1000 bytes remain from here to the end of memory. The 146-byte header fits in them, yet
  // reading it is refused.
  const std::uint32_t near_end = 0x08000000 + 0x02000000 - 1000;
  memory.copy_in(near_end, header);
  EXPECT_FALSE(movie::read_psmf_header(memory, near_end).has_value()) << "2048 bytes must be in guest memory";
}

}  // namespace
}  // namespace velmora
