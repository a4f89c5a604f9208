// The FFmpeg audio decoder adapter: parameter checks, real ATRAC3 and
// ATRAC3plus decoding of frames the tests build (Debian's FFmpeg encodes
// neither codec), and the float-to-16-bit conversion on frames made here.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "media/audio_decoder.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The tests open stereo ATRAC3plus with this block size, and the frame builders use the same size,
// so a built frame fills one block exactly.
constexpr std::uint32_t kPlusAlign = 744;
// A fill value that is not zero, so a sample the decoder left alone can be told from decoded
// silence.
constexpr std::int16_t kUntouched = 0x5A5A;

// An ATRAC3plus frame of one terminator unit (start bit 0, unit type 3): silence.
Bytes silent_plus_frame(std::uint32_t size = kPlusAlign) {
  Bytes frame(size, 0);
  // 0x60 is 0110 0000 in binary: the top bit is the start bit, 0, and the next two bits, 11, give
  // unit type 3.
  frame[0] = 0x60;
  return frame;
}

// Start bit 1: the decoder refuses the frame.
Bytes refused_plus_frame() {
  Bytes frame(kPlusAlign, 0);
  // 0x80 sets just the top bit, so the frame differs from a silent one in its very first bit.
  frame[0] = 0x80;
  return frame;
}

// The 14 setup bytes of a WAV-style ATRAC3 stream (mode 1 is joint stereo).
Bytes atrac3_setup(std::uint8_t mode) { return {1, 0, 0, 4, 0, 0, mode, 0, mode, 0, 1, 0, 0, 0}; }

// A stereo ATRAC3 frame (no joint stereo) of two empty sound units: silence.
Bytes silent_atrac3_frame(std::uint32_t size) {
  Bytes frame(size, 0);
  frame[0] = 0xA0;
  // The second sound unit starts halfway through the frame and needs the same first byte as the
  // first one; with 384 bytes the two land at offsets 0 and 192.
  frame[size / 2] = 0xA0;
  return frame;
}

// The size is in stereo frames, two interleaved samples each. The default of 4096 is twice an
// ATRAC3plus frame, which leaves a tail where a write past the end would show.
std::vector<std::int16_t> output_buffer(std::size_t frames = 4096) {
  return std::vector<std::int16_t>(frames * 2, kUntouched);
}

TEST(AudioDecoder, RefusesChannelsAndBlockAlignBeforeFfmpeg) {
  // FFmpeg's ATRAC3plus decoder itself accepts three channels: refusing them
  // shows the adapter's own check.
  struct Case {
    bool plus;
    unsigned channels;
    std::uint32_t block_align;
  } cases[] = {{true, 0, kPlusAlign}, {true, 3, kPlusAlign}, {true, 2, 0}, {false, 3, 384}, {false, 2, 0}};
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    auto decoder = AudioDecoder::create();
    // Each case starts from an open decoder, so the checks below also prove that a refused open()
    // leaves no earlier stream open.
    ASSERT_TRUE(decoder->open(true, 2, kPlusAlign, {}));
    // The setup bytes are valid in each case; an ATRAC3 refusal must therefore come from the
    // channel count or the block size.
    EXPECT_FALSE(decoder->open(c.plus, c.channels, c.block_align, atrac3_setup(0)))
        << c.plus << " " << c.channels << " " << c.block_align;
    EXPECT_FALSE(decoder->is_open());
    EXPECT_EQ(decoder->kind(), 0);
  }
  // FFmpeg logs to stderr by default, so an empty capture shows that these refusals produced no
  // library message.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(AudioDecoder, Atrac3NeedsItsSetupBytes) {
  ::testing::internal::CaptureStderr();
  auto decoder = AudioDecoder::create();
  EXPECT_FALSE(decoder->is_open());
  EXPECT_TRUE(decoder->open(true, 2, kPlusAlign, {}));
  EXPECT_EQ(decoder->kind(), 1);
  EXPECT_EQ(decoder->channels(), 2);
  // open() is called again with no close() between: the new stream replaces the old one, and
  // kind() goes from 1 to 0.
  EXPECT_TRUE(decoder->open(false, 2, 192, atrac3_setup(1)));
  // 0 is the kind of ATRAC3 but also what kind() gives after a refused open(), so is_open() has to
  // tell the two apart.
  EXPECT_EQ(decoder->kind(), 0);
  EXPECT_TRUE(decoder->open(false, 2, 384, atrac3_setup(0)));
  EXPECT_TRUE(decoder->is_open());
  // Missing setup bytes make ATRAC3 fail, and the stream that was open a moment ago is closed as
  // well.
  EXPECT_FALSE(decoder->open(false, 2, 384, {}));
  EXPECT_FALSE(decoder->is_open());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  AudioDecoder::destroy(std::move(decoder));
  AudioDecoder::destroy(nullptr);
}

TEST(AudioDecoder, ClosedDecoderOrEmptyFrameDecodesNothing) {
  auto decoder = AudioDecoder::create();
  auto out = output_buffer();
  const Bytes frame = silent_plus_frame();
  EXPECT_EQ(decoder->decode(frame, out), 0u);
  // flush() must be harmless on a decoder that was not opened yet.
  decoder->flush();
  ASSERT_TRUE(decoder->open(true, 2, kPlusAlign, {}));
  decoder->close();
  EXPECT_FALSE(decoder->is_open());
  EXPECT_EQ(decoder->decode(frame, out), 0u);
  EXPECT_EQ(out[0], kUntouched);
  // An empty frame must not reach FFmpeg, where it would start draining the
  // decoder and refuse every frame after it.
  ASSERT_TRUE(decoder->open(true, 2, kPlusAlign, {}));
  EXPECT_EQ(decoder->decode({}, out), 0u);
  // The same decoder must still give a whole frame after the empty one, which shows that it did
  // not begin to drain.
  EXPECT_EQ(decoder->decode(frame, out), kAtrac3PlusSamplesPerFrame);
}

TEST(AudioDecoder, DecodesRealFramesAndRecoversFromRefusedOnes) {
  ::testing::internal::CaptureStderr();
  auto decoder = AudioDecoder::create();
  ASSERT_TRUE(decoder->open(true, 2, kPlusAlign, {}));
  auto out = output_buffer();
  EXPECT_EQ(decoder->decode(silent_plus_frame(), out), 2048u);
  for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ(out[i], 0) << i;
  // 2048 stereo frames fill samples 0 to 4095, so index 4096 is the first one that must keep its
  // fill value.
  EXPECT_EQ(out[4096], kUntouched);

  EXPECT_EQ(decoder->decode(refused_plus_frame(), out), 0u);
  // A refused frame costs only itself: the next good one decodes in full without a flush() or a
  // new open().
  EXPECT_EQ(decoder->decode(silent_plus_frame(), out), 2048u);
  decoder->flush();
  EXPECT_EQ(decoder->decode(silent_plus_frame(), out), 2048u);

  // Mono: the one channel goes to both sides.
  ASSERT_TRUE(decoder->open(true, 1, 376, {}));
  out = output_buffer();
  EXPECT_EQ(decoder->decode(silent_plus_frame(376), out), 2048u);
  for (std::size_t i = 0; i < 2048; ++i) ASSERT_EQ(out[2 * i], out[2 * i + 1]) << i;

  // ATRAC3: 1024 frames.
  ASSERT_TRUE(decoder->open(false, 2, 384, atrac3_setup(0)));
  out = output_buffer();
  EXPECT_EQ(decoder->decode(silent_atrac3_frame(384), out), 1024u);
  EXPECT_EQ(out[2047], 0);
  EXPECT_EQ(out[2048], kUntouched);
  // Without the leading 0xA0 bytes the sound units are not recognised, so a frame of zeros is
  // refused rather than decoded as silence.
  EXPECT_EQ(decoder->decode(Bytes(384, 0), out), 0u);

  // A buffer too small for a whole frame takes only what fits.
  ASSERT_TRUE(decoder->open(true, 2, kPlusAlign, {}));
  // decode() counts stereo frames, not samples: 100 samples of room hold 50 frames.
  std::vector<std::int16_t> small(100, kUntouched);
  EXPECT_EQ(decoder->decode(silent_plus_frame(), small), 50u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(AudioConversion, FloatSamplesRoundAndClamp) {
  // One unit of the 16-bit output. Halfway values go to the even neighbour: 0.5 steps give 0,
  // while 1.5 and 2.5 steps both give 2. 1.0 would be 32768, one too many, and is cut to 32767;
  // -1.0 fits exactly. NaN has no nearest value and becomes 0.
  const float step = 1.0f / 32768.0f;
  struct Case {
    float in;
    std::int16_t out;
  } cases[] = {
      {1.0f, 32767},          {-1.0f, -32768},       {0.5f, 16384},        {-0.5f, -16384},
      {0.0f, 0},              {0.5f * step, 0},      {1.5f * step, 2},     {2.5f * step, 2},
      {-1.5f * step, -2},     {-2.5f * step, -2},    {2.0f, 32767},        {-3.0f, -32768},
      {std::numeric_limits<float>::infinity(), 32767}, {-std::numeric_limits<float>::infinity(), -32768},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(float_to_s16(c.in), c.out) << c.in;
}

struct FrameDeleter {
  // av_frame_free() takes the address of the pointer and clears it; the by-value parameter gives
  // it a local copy to clear.
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A frame of channels × samples float values, value(c, i) for channel c.
template <typename Value>
FramePtr make_frame(AVSampleFormat format, int channels, int samples, Value value) {
  FramePtr frame(av_frame_alloc());
  // Format, sample count and channel layout must be set before av_frame_get_buffer(), which works
  // out the buffer sizes from them.
  frame->format = format;
  frame->nb_samples = samples;
  av_channel_layout_default(&frame->ch_layout, channels);
  // An ASSERT macro returns without a value and so cannot be used in a function that returns a
  // frame.
  EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
  for (int c = 0; c < channels; ++c) {
    for (int i = 0; i < samples; ++i) {
      if (format == AV_SAMPLE_FMT_FLTP) {
        reinterpret_cast<float*>(frame->extended_data[c])[i] = value(c, i);
      } else {
        // Packed samples share one plane, interleaved by channel: with three channels, sample 2 of
        // channel 1 is at index 2 * 3 + 1 = 7.
        reinterpret_cast<float*>(frame->data[0])[i * channels + c] = value(c, i);
      }
    }
  }
  return frame;
}

TEST(AudioConversion, PlanarAndPackedGiveTheSameStereo) {
  // The left side is positive and the others negative, so swapped channels would show. The values
  // climb to 1.5, which also exercises clamping: i % 7 == 5 gives 1.25, hence 32767 on the left
  // and -32768 on the right.
  const auto value = [](int c, int i) { return (c == 0 ? 1.0f : -1.0f) * static_cast<float>(i % 7) / 4.0f; };
  for (int channels : {1, 2, 3}) {
    auto planar = output_buffer();
    auto packed = output_buffer();
    ASSERT_EQ(convert_decoded_frame(*make_frame(AV_SAMPLE_FMT_FLTP, channels, 2048, value), 1, planar), 2048u);
    ASSERT_EQ(convert_decoded_frame(*make_frame(AV_SAMPLE_FMT_FLT, channels, 2048, value), 1, packed), 2048u);
    EXPECT_EQ(planar, packed) << channels;
    for (int i = 0; i < 2048; ++i) {
      ASSERT_EQ(planar[2 * i], float_to_s16(value(0, i)));
      // Mono repeats channel 0 on the right; with three channels the third is left out of the
      // stereo result.
      ASSERT_EQ(planar[2 * i + 1], float_to_s16(value(channels == 1 ? 0 : 1, i))) << channels << " " << i;
    }
  }
}

TEST(AudioConversion, LongFramesAreCutAndOtherFormatsRefused) {
  const auto value = [](int, int) { return 0.25f; };
  // Both the frame and the buffer hold 3000 frames, so the limit can come only from the kind: 2048
  // for 1 and 1024 for 0.
  for (auto [kind, limit] : {std::pair{1, 2048u}, std::pair{0, 1024u}}) {
    auto out = output_buffer(3000);
    EXPECT_EQ(convert_decoded_frame(*make_frame(AV_SAMPLE_FMT_FLTP, 2, 3000, value), kind, out), limit);
    // 0.25 * 32768 = 8192, found in the last sample before the cut.
    EXPECT_EQ(out[2 * limit - 1], 8192);
    EXPECT_EQ(out[2 * limit], kUntouched);
  }
  // Built by hand because make_frame() writes floats, which would overrun 16-bit planes. The frame
  // is otherwise complete, leaving its sample format as the reason for the refusal.
  FramePtr other(av_frame_alloc());
  other->format = AV_SAMPLE_FMT_S16P;
  other->nb_samples = 16;
  av_channel_layout_default(&other->ch_layout, 2);
  ASSERT_EQ(av_frame_get_buffer(other.get(), 0), 0);
  auto out = output_buffer();
  EXPECT_EQ(convert_decoded_frame(*other, 1, out), 0u);
  EXPECT_EQ(out[0], kUntouched);
}

// The decoding tests above depend on a build with FFmpeg; this one names the cause when it is
// absent.
TEST(AudioDecoder, BuiltWithFfmpeg) { EXPECT_TRUE(audio_decoding_built_in()); }

}  // namespace
}  // namespace velmora
