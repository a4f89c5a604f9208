// The sceMpeg decoding functions and sceJpegCsc through their handlers, and
// the colour conversion: fixed cases of the formula, and whole pictures of
// the test stream compared with the independent reference conversion of
// FFmpeg's reference YUV in every pixel mode.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "base/switches.h"
#include "ge/block_transfer.h"
#include "media/mpeg_decoding.h"
#include "mpeg_test_support.h"

namespace velmora::movie::test {
namespace {

// Calls the sceMpeg and sceJpeg handlers by name on guest memory and compares the pixels they
// leave there with reference rows made from FFmpeg's YUV. Units go in through the context's
// current_video_au, pictures come out at an address read from a guest word, and a second word
// tells whether there was one. The YCbCr calls instead keep a picture under its guest address for
// a later conversion to find. Tests that read the trace set the environment variable first and
// then reset the cached switches, or the setting would not be seen.
constexpr u32 kVram = 0x04000000;
constexpr std::size_t kReferenceIndex = 5;

// The reference rows of picture 5, made once per mode.
const Bytes& reference(u32 mode) {
  // The map lives as long as the process, and inserting into a std::map moves no existing entry,
  // so references returned earlier stay valid when another mode is added.
  static std::map<u32, Bytes> made;
  auto it = made.find(mode);
  if (it == made.end()) it = made.emplace(mode, reference_rows(kReferenceIndex, mode)).first;
  return it->second;
}

// Rows of width pixels at address, stride pixels apart, compared with
// reference rows (480 pixels each).
::testing::AssertionResult rows_match(tandril::GuestMemory& memory, u32 address, u32 stride, u32 mode,
                                      const Bytes& expected, u32 rows = kHeight, u32 width = kWidth) {
  const u32 bpp = bytes_per_pixel(mode);
  // The size is checked first because the comparison below would otherwise read past the end of a
  // short reference. Mode 3 needs 480 × 272 × 4 = 522240 bytes.
  if (expected.size() != std::size_t{kWidth} * kHeight * bpp) {
    return ::testing::AssertionFailure() << "the reference has " << expected.size() << " bytes";
  }
  Bytes row(std::size_t{width} * bpp);
  for (u32 r = 0; r < rows; ++r) {
    memory.copy_out(address + r * stride * bpp, row);
    // Guest rows advance by the stride, reference rows by 480 pixels even when fewer columns are
    // compared: with width 200, row 1 still starts at reference pixel 480.
    if (!std::equal(row.begin(), row.end(), expected.begin() + std::ptrdiff_t{r} * kWidth * bpp)) {
      return ::testing::AssertionFailure() << "row " << r << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

// How many colours the 8888 rows hold, up to 64: FFmpeg's test pattern has
// colour bars, a gradient and a counter, so a picture of a few colours is a
// blank (or broken) reference against which any blank output would match.
std::size_t colours_in(const Bytes& rgba) {
  std::set<std::uint32_t> seen;
  // Stops at 64 distinct colours, so a caller tests for exactly 64 to mean enough, not for the
  // picture's real count.
  for (std::size_t at = 0; at + 4 <= rgba.size() && seen.size() < 64; at += 4) {
    // The last byte is widened to unsigned before its shift, since a value of 128 or more shifted
    // by 24 would not fit a signed int.
    seen.insert(rgba[at] | rgba[at + 1] << 8 | rgba[at + 2] << 16 | std::uint32_t{rgba[at + 3]} << 24);
  }
  return seen.size();
}

// One chroma sample of each kind is right for a picture of one pixel, because (1 + 1) / 2 = 1.
DecodedPicture single_pixel(bool full, std::uint8_t y, std::uint8_t cb, std::uint8_t cr) {
  DecodedPicture p;
  p.width = 1;
  p.height = 1;
  p.full_range = full;
  p.y = {y};
  p.cb = {cb};
  p.cr = {cr};
  return p;
}

TEST(MpegColour, FormulaCases) {
  struct Case {
    bool full;
    std::uint8_t y, cb, cr;
    std::uint8_t r, g, b;
  };
  // The cases reach both clamps. Full-range Y 0 with Cr 255 gives red 1.402 × 127 = 178, while
  // green and blue fall below 0 and become 0; Y 128 with Cb 255 pushes blue past 255.
  // Limited-range Y 0 lies below black and also ends at 0.
  const Case cases[] = {
      {false, 16, 128, 128, 0, 0, 0},       {false, 235, 128, 128, 254, 254, 254}, {false, 81, 90, 240, 232, 8, 8},
      {true, 255, 128, 128, 255, 255, 255}, {true, 0, 0, 255, 178, 0, 0},          {false, 0, 128, 128, 0, 0, 0},
      {true, 128, 255, 0, 0, 175, 255},
  };
  for (const Case& c : cases) {
    std::uint8_t out[4] = {};
    convert_row_rgba(single_pixel(c.full, c.y, c.cb, c.cr), 0, 1, out);
    EXPECT_EQ(out[0], c.r) << int(c.y) << "/" << int(c.cb) << "/" << int(c.cr) << (c.full ? " full" : "");
    EXPECT_EQ(out[1], c.g) << int(c.y) << "/" << int(c.cb) << "/" << int(c.cr);
    EXPECT_EQ(out[2], c.b) << int(c.y) << "/" << int(c.cb) << "/" << int(c.cr);
    EXPECT_EQ(out[3], 255);
  }
}

TEST(MpegColour, SixteenBitModesAreOpaque) {
  tandril::GuestMemory memory(0x02000000);
  const DecodedPicture black = single_pixel(false, 16, 128, 128);
  const DecodedPicture white = single_pixel(true, 255, 128, 128);
  // Each pair is black, then white. Black shows the alpha bits alone: none in mode 0, the top bit
  // in mode 1, the top four bits in mode 2.
  const std::uint16_t expected[3][2] = {{0x0000, 0xFFFF}, {0x8000, 0xFFFF}, {0xF000, 0xFFFF}};
  for (u32 mode = 0; mode < 3; ++mode) {
    convert_picture_rows(memory, kFrame, 1, mode, black);
    // White goes two bytes on, into the next 16-bit pixel, so both results can be read after both
    // writes.
    convert_picture_rows(memory, kFrame + 2, 1, mode, white);
    EXPECT_EQ(memory.read16(kFrame), expected[mode][0]) << "mode " << mode;
    EXPECT_EQ(memory.read16(kFrame + 2), expected[mode][1]) << "mode " << mode;
  }
}

TEST(MpegColour, ThePatternCheckRefusesABlankPicture) {
  EXPECT_LT(colours_in(Bytes(std::size_t{kWidth} * kHeight * 4, 0)), 64u);
  Bytes black(std::size_t{kWidth} * kHeight * 4, 0);
  // With alpha set this is opaque black, still a single colour, as a blank picture from a working
  // conversion would be.
  for (std::size_t at = 3; at < black.size(); at += 4) black[at] = 0xFF;
  EXPECT_LT(colours_in(black), 64u);
}

TEST(MpegColour, WholePicturesInEveryModeMatchTheReference) {
  tandril::GuestMemory memory(0x02000000);
  const DecodedPicture picture = reference_picture(kReferenceIndex);
  ASSERT_EQ(picture.y.size(), std::size_t{kWidth} * kHeight);
  // Without this check a blank reference would let a blank conversion pass in all the modes below.
  EXPECT_EQ(colours_in(reference(3)), 64u) << "the reference picture is not the test pattern";
  for (u32 mode = 0; mode < 4; ++mode) {
    const u32 bpp = bytes_per_pixel(mode);
    // Clears four bytes for each pixel, which covers the 16-bit modes as well and leaves nothing
    // of the previous mode behind.
    memory.zero(kFrame, 512 * kHeight * 4);
    // The bytes past the picture's width in each row stay as they were.
    for (u32 r = 0; r < kHeight; ++r) memory.store8(kFrame + (r * 512 + kWidth) * bpp, 0x5A);
    convert_picture_rows(memory, kFrame, 512, mode, picture);
    EXPECT_TRUE(rows_match(memory, kFrame, 512, mode, reference(mode))) << "mode " << mode;
    // Column 480 of row 100 is the first pixel past the picture; in mode 3 that is byte (51200 +
    // 480) × 4 = 206720.
    EXPECT_EQ(memory.read8(kFrame + (100 * 512 + kWidth) * bpp), 0x5A) << "mode " << mode;
  }
  // A buffer narrower than the picture takes the first columns of every row.
  memory.zero(kFrame, 512 * kHeight * 4);
  // Here 200 is both the spacing of the rows and the limit on their width. Writing all 480 columns
  // would run over the rows that follow.
  convert_picture_rows(memory, kFrame, 200, 3, picture);
  EXPECT_TRUE(rows_match(memory, kFrame, 200, 3, reference(3), kHeight, 200));
}

// Fixture for the handler tests. It remembers how far the test stream has been sent, so a test can
// take one picture, check it, and go on from the next unit.
class MpegDecodingTest : public MpegTest {
 protected:
  // The renderer is global and the recorder fills a vector local to one test, so it has to be
  // removed before another test can reach it.
  void TearDown() override { gpu::set_transfer_renderer({}); }

  // Hands the test stream's units to the context one by one through the
  // decoding call until it reports a picture; answers the units used.
  int decode_until_picture(const std::string& name, std::initializer_list<u32> args, u32 out_word) {
    const auto units =
        testing_support::access_units(testing_support::read_bytes(testing_support::media_stream("es.h264")));
    // Starts where the last successful call stopped, because the decoder still holds what it was
    // given before.
    for (std::size_t i = next_unit; i < units.size(); ++i) {
      context().current_video_au = ElementaryFrame{units[i], -1, -1};
      // 7 is neither of the two answers, so reading 0 or 1 afterwards proves that the call wrote
      // the word.
      memory().store32(out_word, 7);
      EXPECT_EQ(mpeg(name, args), 0u);
      // The unit is used up whether or not a picture came out; a unit left in place would be
      // decoded twice.
      EXPECT_FALSE(context().current_video_au.has_value());
      if (memory().read32(out_word) == 1) {
        next_unit = i + 1;
        return static_cast<int>(i + 1);
      }
      EXPECT_EQ(memory().read32(out_word), 0u);
    }
    // The units ran out without a picture. next_unit is not moved here, so another call would send
    // the same last units again.
    return -1;
  }

  std::size_t next_unit = 0;
};

TEST_F(MpegDecodingTest, DecodedPicturesGoIntoTheFrameBufferAndToTheRenderer) {
  std::vector<Upload> uploads;
  const gpu::TransferRenderer recorder = upload_recorder(uploads);
  // Installed before the first decode, so that no upload is missed and the counts below are exact.
  gpu::set_transfer_renderer(recorder);

  setenv("FARROW_TRACE_MPEG", "1", 1);
  reset_cached_switches();
  create(kRing, 512);
  // The handler takes a pointer to the buffer address, not the address itself: kOut holds the
  // destination and kOut + 4 receives the picture flag.
  memory().store32(kOut, kVram);
  ::testing::internal::CaptureStderr();
  // a2 = 0: the context's frame width of 512 spaces the rows.
  const int used = decode_until_picture("sceMpegAvcDecode", {kHandle, 0, 0, kOut, kOut + 4}, kOut + 4);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_GT(used, 1) << "the stream's first picture waits for later units";
  EXPECT_NE(err.find("[mpeg] sceMpegAvcDecode(0x08900000, 0x00000000, 0x00000000, 0x08A10000, 0x08A10004) -> "
                     "0x00000000 none\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" -> 0x00000000 picture 1 width 512 mode 3 to 0x04000000\n"), std::string::npos) << err;
  EXPECT_EQ(context().picture_count, 1u);
  const Bytes first = reference_rows(0, 3);
  EXPECT_EQ(colours_in(first), 64u) << "the reference picture is not the test pattern";
  EXPECT_TRUE(rows_match(memory(), kVram, 512, 3, first));
  // The earlier units that gave no picture must not have uploaded anything either.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].address, kVram);
  EXPECT_EQ(uploads[0].width, kWidth);
  EXPECT_EQ(uploads[0].height, kHeight);
  EXPECT_EQ(uploads[0].buffer_width, 512u);
  EXPECT_TRUE(uploads[0].pixels);

  // No unit: no picture, the frame buffer kept.
  memory().store32(kOut + 4, 7);
  EXPECT_EQ(mpeg("sceMpegAvcDecode", {kHandle, 0, 0, kOut, kOut + 4}), 0u);
  EXPECT_EQ(memory().read32(kOut + 4), 0u);
  EXPECT_EQ(uploads.size(), 1u);
  // No context lives at kHandle + 4, so the call answers an error code instead of 0.
  EXPECT_EQ(mpeg("sceMpegAvcDecode", {kHandle + 4, 0, 0, kOut, kOut + 4}), 0x806101FEu);

  // The rest of the stream into main memory with frame width 0 and a2 = 0:
  // rows the picture's width apart, and nothing for the renderer (the flip
  // uploads frames in main memory).
  context().frame_width = 0;
  memory().store32(kOut, kFrame);
  // Each picture overwrites the one before in the same buffer, so when the units run out the
  // memory holds the last one decoded.
  while (decode_until_picture("sceMpegAvcDecode", {kHandle, 0, 0, kOut, kOut + 4}, kOut + 4) > 0) {
  }
  const std::size_t decoded = context().picture_count;
  ASSERT_GT(decoded, 1u);
  ASSERT_LT(decoded, 12u) << "the last pictures stay in the decoder until it is drained";
  // picture_count also includes the picture that went to VRAM, so the last one has index decoded -
  // 1 in the reference.
  EXPECT_TRUE(rows_match(memory(), kFrame, kWidth, 3, reference_rows(decoded - 1, 3)));
  EXPECT_EQ(uploads.size(), 1u);

  // The pictures still inside come out through sceMpegAvcDecodeStop, into
  // VRAM with the frame width it is given, and reach the renderer too.
  memory().store32(kOut, kVram);
  std::size_t drained = 0;
  // Twelve rounds are enough for a stream of twelve pictures and keep the loop finite if the flag
  // never drops to 0.
  for (int i = 0; i < 12; ++i) {
    memory().store32(kOut + 4, 7);
    EXPECT_EQ(mpeg("sceMpegAvcDecodeStop", {kHandle, 512, kOut, kOut + 4}), 0u);
    if (memory().read32(kOut + 4) == 0) break;
    ++drained;
  }
  EXPECT_EQ(decoded + drained, 12u);
  // One upload from the first decode and one for each drained picture; those decoded into main
  // memory added none.
  EXPECT_EQ(uploads.size(), 1 + drained);
  EXPECT_TRUE(rows_match(memory(), kVram, 512, 3, reference_rows(11, 3)));
  // Unlike sceMpegAvcDecode, stopping with an unknown handle answers 0.
  EXPECT_EQ(mpeg("sceMpegAvcDecodeStop", {kHandle + 4, 0, kOut, kOut + 4}), 0u) << "no context";
}

TEST_F(MpegDecodingTest, DecodeModeTakesOnlyTheFourModes) {
  setenv("FARROW_TRACE_MPEG", "1", 1);
  reset_cached_switches();
  create();
  // The mode is the second word of the structure; the first is filled with ones here and does not
  // affect the outcome.
  memory().store32(kOut, 0xFFFFFFFF);
  memory().store32(kOut + 4, 1);
  EXPECT_EQ(mpeg("sceMpegAvcDecodeMode", {kHandle, kOut}), 0u);
  EXPECT_EQ(context().pixel_mode, 1u);
  // 4 is the first value out of range. The call still answers 0 and traces it, but the context
  // keeps mode 1.
  memory().store32(kOut + 4, 4);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(mpeg("sceMpegAvcDecodeMode", {kHandle, kOut}), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[mpeg] sceMpegAvcDecodeMode(0x08900000, 0x08A10000) -> 0x00000000 pixel mode 4\n");
  EXPECT_EQ(context().pixel_mode, 1u);
  ::testing::internal::CaptureStderr();
  // A null structure and an unknown handle both answer 0xFFFFFFFF, not the error code of the
  // decode calls.
  EXPECT_EQ(mpeg("sceMpegAvcDecodeMode", {kHandle, 0}), 0xFFFFFFFFu);
  EXPECT_EQ(mpeg("sceMpegAvcDecodeMode", {kHandle + 4, kOut}), 0xFFFFFFFFu);
  ::testing::internal::GetCapturedStderr();
}

TEST_F(MpegDecodingTest, YCbCrSizeRoundsItsHalvingsUp) {
  memory().store32(kOut, 0);
  EXPECT_EQ(mpeg("sceMpegAvcQueryYCbCrSize", {kHandle, 0, 480, 272, kOut}), 0u);
  // 240 × 136 × 6 + 128 = 195968: four quarter-size blocks for Y, one each for Cb and Cr, and 128
  // bytes more.
  EXPECT_EQ(memory().read32(kOut), 195968u);
  EXPECT_EQ(mpeg("sceMpegAvcQueryYCbCrSize", {kHandle, 0, 481, 273, kOut}), 0u);
  const u32 odd = memory().read32(kOut);
  // The halves of 481 and 273 round up to 241 and 137, which gives 198230. The planes of such a
  // picture take 131313 + 2 × 33017 = 197347 bytes, so they fit.
  EXPECT_EQ(odd, 241u * 137 * 6 + 128);
  // An odd-sized picture stored there fits in what that answer allocates.
  DecodedPicture picture;
  picture.width = 481;
  picture.height = 273;
  picture.y.assign(481 * 273, 1);
  picture.cb.assign(241 * 137, 2);
  picture.cr.assign(241 * 137, 3);
  EXPECT_LE(picture.y.size() + picture.cb.size() + picture.cr.size(), odd);
  EXPECT_EQ(mpeg("sceMpegAvcInitYCbCr", {kHandle, 0, 480, 272, kPicture}), 0u);
}

TEST_F(MpegDecodingTest, YCbCrPicturesAreStoredAndConverted) {
  create(kRing, 512);
  // As with the RGB calls, kOut holds the destination address, here that of the stored planes.
  memory().store32(kOut, kPicture);
  setenv("FARROW_TRACE_MPEG", "1", 1);
  reset_cached_switches();
  ::testing::internal::CaptureStderr();
  ASSERT_GT(decode_until_picture("sceMpegAvcDecodeYCbCr", {kHandle, 0, kOut, kOut + 4}, kOut + 4), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("-> 0x00000000 picture 1\n"), std::string::npos) << err;
  EXPECT_NE(err.find("-> 0x00000000 none\n"), std::string::npos) << err;
  const DecodedPicture first = reference_picture(0);
  Bytes stored(first.y.size() + 2 * first.cb.size());
  memory().copy_out(kPicture, stored);
  EXPECT_TRUE(std::equal(first.y.begin(), first.y.end(), stored.begin()));
  // The planes lie without gaps: Y fills the first 130560 bytes and Cr the last 32640, which
  // leaves bytes 130560 to 163199 for Cb.
  EXPECT_TRUE(std::equal(first.cr.begin(), first.cr.end(), stored.end() - std::ptrdiff_t(first.cr.size())));
  ASSERT_TRUE(mpeg_contexts().pictures.contains(kPicture));

  EXPECT_EQ(mpeg("sceMpegAvcDecodeDetail", {kHandle, kOut + 16}), 0u);
  // Four words come back: 0, the number of pictures so far, the width and the height.
  EXPECT_EQ(memory().read32(kOut + 16), 0u);
  EXPECT_EQ(memory().read32(kOut + 20), 1u);
  EXPECT_EQ(memory().read32(kOut + 24), kWidth);
  EXPECT_EQ(memory().read32(kOut + 28), kHeight);

  // The stored copy is what the conversions read, in the context's mode.
  memory().zero(kPicture, 4);
  const u32 range = kOut + 64;
  const u32 whole[] = {0, 0, 480, 272};
  for (u32 i = 0; i < 4; ++i) memory().store32(range + 4 * i, whole[i]);
  EXPECT_EQ(mpeg("sceMpegAvcCsc", {kHandle, kPicture, range, 512, kFrame}), 0u);
  EXPECT_TRUE(rows_match(memory(), kFrame, 512, 3, reference_rows(0, 3)));

  // Copied elsewhere, the picture can be converted from there too.
  EXPECT_EQ(mpeg("sceMpegAvcConvertToYuv420", {kHandle, kPicture + 0x40000, kPicture, 0}), 0u);
  ASSERT_TRUE(mpeg_contexts().pictures.contains(kPicture + 0x40000));
  // The new address receives the original Y value although the bytes at kPicture were cleared
  // above, so the copy too is made from the stored picture.
  EXPECT_EQ(memory().read8(kPicture + 0x40000), first.y[0]);

  // Flushing forgets the unit held; sceMpegAvcDecodeStopYCbCr drains.
  context().current_video_au = ElementaryFrame{{1, 2, 3}, -1, -1};
  EXPECT_EQ(mpeg("sceMpegAvcDecodeFlush", {kHandle}), 0u);
  EXPECT_FALSE(context().current_video_au.has_value());
  EXPECT_EQ(mpeg("sceMpegAvcDecodeFlush", {kHandle + 4}), 0x806101FEu);
  memory().store32(kOut + 4, 7);
  EXPECT_EQ(mpeg("sceMpegAvcDecodeStopYCbCr", {kHandle, kOut, kOut + 4}), 0u);
  EXPECT_EQ(memory().read32(kOut + 4), 0u) << "the flush dropped what was inside";
  EXPECT_EQ(mpeg("sceMpegAvcDecodeYCbCr", {kHandle + 4, 0, kOut, kOut + 4}), 0x806101FEu);
}

TEST_F(MpegDecodingTest, CscConvertsWholePicturesAndNotesAPartialRange) {
  create();
  // Puts the picture under its address directly, so the conversion is tested without a decoder
  // run.
  store_ycbcr_picture(memory(), kPicture, reference_picture(kReferenceIndex));
  const u32 range = kOut;
  // Writes the range structure as four words in the order x, y, width, height.
  const auto set_range = [&](u32 x, u32 y, u32 w, u32 h) {
    memory().store32(range, x);
    memory().store32(range + 4, y);
    memory().store32(range + 8, w);
    memory().store32(range + 12, h);
  };
  set_range(0, 0, 480, 272);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(mpeg("sceMpegAvcCsc", {kHandle, kPicture, range, 512, kFrame}), 0u);
  set_range(0, 0, 240, 272);
  // Clears the result of the full conversion, which would otherwise satisfy the check on the right
  // half of the picture.
  memory().zero(kFrame, 512 * 4 * kHeight);
  EXPECT_EQ(mpeg("sceMpegAvcCsc", {kHandle, kPicture, range, 512, kFrame}), 0u);
  EXPECT_EQ(mpeg("sceMpegAvcCsc", {kHandle, kPicture, range, 512, kFrame}), 0u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Comparing the whole output shows two things: the full range is not noted, and the partial
  // range is noted once although it was converted twice.
  EXPECT_EQ(err,
            "[mpeg] sceMpegAvcCsc converts part of a picture: x=0 y=0 240x272 (UNVERIFIED: converting all of it)\n");
  EXPECT_TRUE(rows_match(memory(), kFrame, 512, 3, reference(3))) << "all 480 columns";

  // Mode 0 through the context's pixel mode.
  context().pixel_mode = 0;
  EXPECT_EQ(mpeg("sceMpegAvcCsc", {kHandle, kPicture, range, 512, kFrame}), 0u);
  EXPECT_TRUE(rows_match(memory(), kFrame, 512, 0, reference(0)));

  setenv("FARROW_TRACE_MPEG", "1", 1);
  reset_cached_switches();
  ::testing::internal::CaptureStderr();
  // Four refusals follow: an unknown picture address, a null range, a buffer width of 0 and an
  // unknown handle. Only the last answers an error code, but all four trace as no picture.
  EXPECT_EQ(mpeg("sceMpegAvcCsc", {kHandle, kPicture + 4, range, 512, kFrame}), 0u);
  EXPECT_EQ(mpeg("sceMpegAvcCsc", {kHandle, kPicture, 0, 512, kFrame}), 0u);
  EXPECT_EQ(mpeg("sceMpegAvcCsc", {kHandle, kPicture, range, 0, kFrame}), 0u);
  EXPECT_EQ(mpeg("sceMpegAvcCsc", {kHandle + 4, kPicture, range, 512, kFrame}), 0x806101FEu);
  EXPECT_EQ(mpeg("sceMpegAvcCsc", {kHandle, kPicture, range, 512, kFrame}), 0u);
  const std::string trace = ::testing::internal::GetCapturedStderr();
  std::size_t refused = 0;
  // Moving one character past each match keeps find from returning the same one again.
  for (std::size_t at = 0; (at = trace.find(" no picture\n", at)) != std::string::npos; ++at) ++refused;
  EXPECT_EQ(refused, 4u) << trace;
  EXPECT_NE(trace.find(", 0x08C00000) -> 0x00000000 0,0 240x272\n"), std::string::npos) << trace;
}

TEST_F(MpegDecodingTest, JpegCscWritesRgbaRows) {
  store_ycbcr_picture(memory(), kPicture, reference_picture(kReferenceIndex));
  memory().zero(kFrame, 512 * 4 * kHeight);
  setenv("FARROW_TRACE_MPEG", "1", 1);
  reset_cached_switches();
  ::testing::internal::CaptureStderr();
  // The third argument packs the width in its high half and the height in its low half: 480 and
  // 272 make 0x01E00110. A buffer width of 479 is less than the picture's 480 columns, so the call
  // is refused.
  EXPECT_EQ(call("sceJpeg", "sceJpegCsc", {kFrame, kPicture, (480u << 16) | 272, 479, 0}), 0u);
  // This time the buffer is wide enough, but no picture is stored at the source address.
  EXPECT_EQ(call("sceJpeg", "sceJpegCsc", {kFrame, kPicture + 8, (480u << 16) | 272, 512, 0}), 0u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[mpeg] sceJpegCsc(0x08C00000, 0x08B00000, 0x01E00110, 0x000001DF, 0x00000000) -> 0x00000000 "
                     "no picture\n"),
            std::string::npos)
      << err;
  // Rows are 2048 bytes, so a step of 4096 looks at the first pixel of every second row.
  for (u32 i = 0; i < 512 * 4 * kHeight; i += 4096) EXPECT_EQ(memory().read32(kFrame + i), 0u) << "nothing written";

  // Part of the picture; the context's pixel mode plays no part.
  EXPECT_EQ(call("sceJpeg", "sceJpegCsc", {kFrame, kPicture, (100u << 16) | 50, 512, 0}), 0u);
  EXPECT_TRUE(rows_match(memory(), kFrame, 512, 3, reference(3), 50, 100));
  // The two reads are the first pixel right of the 100 columns and the first pixel below the 50
  // rows; both must still be clear.
  EXPECT_EQ(memory().read32(kFrame + 100 * 4), 0u);
  EXPECT_EQ(memory().read32(kFrame + 50 * 512 * 4), 0u);
  EXPECT_EQ(call("sceJpeg", "sceJpegCsc", {kFrame, kPicture, (480u << 16) | 272, 512, 0}), 0u);
  EXPECT_TRUE(rows_match(memory(), kFrame, 512, 3, reference(3)));
}

TEST_F(MpegDecodingTest, ConvertToYuv420FromAnUnknownAddressWritesNothing) {
  setenv("FARROW_TRACE_MPEG", "1", 1);
  reset_cached_switches();
  // A marker at the destination shows that a refused copy leaves memory alone.
  memory().store32(kFrame, 0x11223344);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(mpeg("sceMpegAvcConvertToYuv420", {kHandle, kFrame, kPicture, 0}), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[mpeg] sceMpegAvcConvertToYuv420(0x08900000, 0x08C00000, 0x08B00000, 0x00000000) -> 0x00000000 no "
            "picture\n");
  EXPECT_EQ(memory().read32(kFrame), 0x11223344u);
  // The destination must not be recorded as a picture either, or a later conversion from it would
  // find one.
  EXPECT_FALSE(mpeg_contexts().pictures.contains(kFrame));
}

TEST_F(MpegDecodingTest, AtracDecodeWritesSilenceOrTheDecodedFrame) {
  setenv("FARROW_TRACE_MPEG", "1", 1);
  reset_cached_switches();
  create();
  // Fills one word more than the 8192 bytes of output, as a guard against writing too far.
  for (u32 i = 0; i < 8192 + 4; i += 4) memory().store32(kFrame + i, 0xAAAAAAAA);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(mpeg("sceMpegAtracDecode", {kHandle, kAu, kFrame, 1}), 0u);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("-> 0x00000000 silent\n"), std::string::npos) << err;
  for (u32 i = 0; i < 8192; i += 4) ASSERT_EQ(memory().read32(kFrame + i), 0u) << i;
  EXPECT_EQ(memory().read32(kFrame + 8192), 0xAAAAAAAAu);
  EXPECT_FALSE(context().audio->is_open()) << "no frame, no decoder";

  // A frame that decodes to silence, with the layout its header gave.
  Bytes frame = testing_support::atrac_frame(0);
  // No packs pass through the demuxer here, so the size of 752 and the two channels that it would
  // read from a frame header are set by hand.
  context().demuxer.atrac_frame_size = frame.size();
  context().demuxer.atrac_channels = 2;
  frame[8] = 0x60;
  // Only the data after the 8-byte header is handed over, the form in which pop_audio delivers a
  // frame.
  context().current_audio_au = ElementaryFrame{Bytes(frame.begin() + 8, frame.end()), -1, -1};
  // Filled again so that the zeros below come from the decoded frame and not from the silent call
  // before it.
  for (u32 i = 0; i < 8192; i += 4) memory().store32(kFrame + i, 0xAAAAAAAA);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(mpeg("sceMpegAtracDecode", {kHandle, kAu, kFrame, 1}), 0u);
  err = ::testing::internal::GetCapturedStderr();
  // The line now ends right after the result, without the word silent, so this silence came from
  // decoding.
  EXPECT_NE(err.find("(0x08900000, 0x08A10100, 0x08C00000, 0x00000001) -> 0x00000000\n"), std::string::npos) << err;
  EXPECT_TRUE(context().audio->is_open());
  EXPECT_FALSE(context().current_audio_au.has_value());
  for (u32 i = 0; i < 8192; i += 4) ASSERT_EQ(memory().read32(kFrame + i), 0u) << i;

  // An output buffer outside guest memory is skipped without a fault.
  ::testing::internal::CaptureStderr();
  // The address lies outside guest memory, yet the answer is still 0; only the unknown handle on
  // the next line gives an error.
  EXPECT_EQ(mpeg("sceMpegAtracDecode", {kHandle, kAu, 0x0BFFF000, 1}), 0u);
  EXPECT_EQ(mpeg("sceMpegAtracDecode", {kHandle + 4, kAu, kFrame, 1}), 0x806101FEu);
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace velmora::movie::test
