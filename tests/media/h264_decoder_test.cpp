// H.264 access units of real streams decoded through the adapter, compared
// with FFmpeg's own decoding of the same stream.

#include <gtest/gtest.h>

#include "media/h264_decoder.h"
#include "movie_stream_support.h"

namespace velmora {
namespace {

using testing_support::Bytes;

// Decodes elementary streams through H264Decoder one access unit at a time and compares the Y, Cb
// and Cr planes with a raw reference file, byte for byte. Pictures can come out later than the
// units that hold them, so a run sends its units first and then drains until nothing is left. A
// drained decoder takes no more units until it is flushed or opened again. The row copy is checked
// alone, on made-up bytes.
constexpr std::size_t kY = 480 * 272;
constexpr std::size_t kC = 240 * 136;

// Leaves the decoder drained, so a caller must open or flush it before decoding another stream
// with it.
std::vector<DecodedPicture> decode_all(const char* stream, H264Decoder& decoder) {
  const auto units = testing_support::access_units(testing_support::read_bytes(testing_support::media_stream(stream)));
  std::vector<DecodedPicture> pictures;
  for (const Bytes& unit : units) {
    DecodedPicture picture;
    if (decoder.send(unit, picture)) pictures.push_back(std::move(picture));
  }
  for (DecodedPicture picture; decoder.drain(picture);) pictures.push_back(picture);
  return pictures;
}

TEST(H264DecoderTest, EveryPictureEqualsFfmpegsOwn) {
  ASSERT_TRUE(h264_decoder_available());
  const Bytes reference = testing_support::read_bytes(testing_support::media_stream("ref.yuv"));
  ASSERT_EQ(reference.size(), 12 * (kY + 2 * kC));
  const auto units = testing_support::access_units(testing_support::read_bytes(testing_support::media_stream("es.h264")));
  ASSERT_EQ(units.size(), 12u);

  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder->open());
  std::vector<DecodedPicture> pictures;
  // Counts the units sent when the first picture appeared: 1 would mean no delay, 0 that no
  // picture came before draining.
  std::size_t first_after = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    DecodedPicture picture;
    if (decoder->send(units[i], picture)) {
      if (pictures.empty()) first_after = i + 1;
      pictures.push_back(std::move(picture));
    }
  }
  const std::size_t sent = pictures.size();
  for (DecodedPicture picture; decoder->drain(picture);) pictures.push_back(picture);
  EXPECT_GT(first_after, 1u) << "the stream's B-frames hold the first picture back";
  EXPECT_GT(pictures.size(), sent) << "the last pictures come through drain";
  ASSERT_EQ(pictures.size(), 12u);
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const DecodedPicture& p = pictures[i];
    ASSERT_EQ(p.width, 480u);
    ASSERT_EQ(p.height, 272u);
    EXPECT_FALSE(p.full_range);
    ASSERT_EQ(p.y.size(), kY);
    ASSERT_EQ(p.cb.size(), kC);
    ASSERT_EQ(p.cr.size(), kC);
    // A picture takes 130560 + 2 × 32640 = 195840 bytes, so picture 1 starts at 195840, its Cb at
    // 326400 and its Cr at 359040.
    const auto* ref = reference.data() + i * (kY + 2 * kC);
    EXPECT_TRUE(std::equal(p.y.begin(), p.y.end(), ref)) << "Y of picture " << i;
    EXPECT_TRUE(std::equal(p.cb.begin(), p.cb.end(), ref + kY)) << "Cb of picture " << i;
    EXPECT_TRUE(std::equal(p.cr.begin(), p.cr.end(), ref + kY + kC)) << "Cr of picture " << i;
  }

  // Drained: sends are refused until a flush.
  DecodedPicture picture;
  EXPECT_FALSE(decoder->drain(picture));
  EXPECT_FALSE(decoder->send(units[0], picture));
  EXPECT_TRUE(decoder->drained());
  decoder->flush();
  EXPECT_FALSE(decoder->drained());
  bool any = false;
  // The send stands left of the || so that it still runs once any is true; the other way round,
  // units after the first picture would be skipped.
  for (const Bytes& unit : units) any = decoder->send(unit, picture) || any;
  EXPECT_TRUE(any) << "after flush the stream decodes again";
  H264Decoder::destroy(std::move(decoder));
}

TEST(H264DecoderTest, RangesFormatsAndRefusals) {
  H264Decoder decoder;
  DecodedPicture picture;
  const Bytes unit = {0, 0, 0, 1, 9, 0x10};
  EXPECT_FALSE(decoder.send(unit, picture)) << "closed";
  EXPECT_FALSE(decoder.drain(picture)) << "closed";
  ASSERT_TRUE(decoder.open());
  EXPECT_FALSE(decoder.send({}, picture)) << "empty span";

  const auto full = decode_all("full.h264", decoder);
  ASSERT_EQ(full.size(), 12u);
  EXPECT_TRUE(full[0].full_range);

  // The run above ended in a drain, so the decoder is opened again before the next stream.
  ASSERT_TRUE(decoder.open());
  EXPECT_TRUE(decode_all("yuv444.h264", decoder).empty()) << "4:4:4 pictures are dropped";

  decoder.close();
  EXPECT_FALSE(decoder.is_open());
  EXPECT_FALSE(decoder.send(unit, picture));
}

TEST(H264DecoderTest, PlaneCopyOfAnOddWidth) {
  // A synthetic 481 × 3 frame: chroma rows of 241 bytes from rows 256 apart.
  std::vector<std::uint8_t> plane(256 * 2);
  for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> out;
  H264Decoder::copy_plane(plane.data(), 256, (481 + 1) / 2, (3 + 1) / 2, out);
  ASSERT_EQ(out.size(), 241u * 2);
  EXPECT_EQ(out[240], 240);
  EXPECT_EQ(out[241], 0) << "the second row starts at the next linesize";
  // The last byte of row two comes from source index 496, which holds 496 mod 256 = 240; the 15
  // bytes after each row's 241 are left out.
  EXPECT_EQ(out[241 + 240], static_cast<std::uint8_t>(256 + 240));
}

}  // namespace
}  // namespace velmora
