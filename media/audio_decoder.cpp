/*
 * Wraps one libavcodec decoder: open() builds context, packet and frame, and decode() then pushes
 * one coded frame through them and has convert_decoded_frame turn the float result into 16-bit
 * stereo. The three objects exist together or not at all, as a failure in open() after they are
 * allocated goes through close(). That lets decode() and flush() test context_ alone. The codec
 * keeps history between frames, so frames go in playing order, with flush() after a jump.
 */
#include "media/audio_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace velmora {

namespace {

// The zeroed bytes FFmpeg's bit readers may read past the end of extradata.
constexpr std::size_t kExtradataPadding = AV_INPUT_BUFFER_PADDING_SIZE;
static_assert(kExtradataPadding == 64);

}  // namespace

std::unique_ptr<AudioDecoder> AudioDecoder::create() { return std::make_unique<AudioDecoder>(); }

void AudioDecoder::destroy(std::unique_ptr<AudioDecoder> decoder) { decoder.reset(); }

AudioDecoder::~AudioDecoder() { close(); }

void AudioDecoder::close() {
  // The free functions accept null and set the pointer to null, so close() may run twice or on a
  // half-built decoder.
  avcodec_free_context(&context_);  // also frees the extradata
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  kind_ = 0;
  channels_ = 0;
}

bool AudioDecoder::open(bool plus, unsigned channels, std::uint32_t block_align,
                        std::span<const std::uint8_t> extradata) {
  close();
  // FFmpeg reports refused frames itself ("Invalid start bit!"); here a refusal
  // is a count of 0 that the caller reports, so only fatal errors may print.
  av_log_set_level(AV_LOG_FATAL);
  if (channels != 1 && channels != 2) return false;
  if (block_align == 0 || block_align > static_cast<std::uint32_t>(INT32_MAX)) return false;
  // Subtracting on the limit's side avoids an overflow in size plus padding, and the size must fit
  // FFmpeg's int.
  if (extradata.size() > static_cast<std::size_t>(INT32_MAX) - kExtradataPadding) return false;

  const AVCodec* codec = avcodec_find_decoder(plus ? AV_CODEC_ID_ATRAC3P : AV_CODEC_ID_ATRAC3);
  if (codec == nullptr) return false;
  context_ = avcodec_alloc_context3(codec);
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  if (context_ == nullptr || packet_ == nullptr || frame_ == nullptr) {
    close();
    return false;
  }
  // Bare frames carry no file header, so layout, rate and frame size have to be set before
  // avcodec_open2 reads them.
  av_channel_layout_default(&context_->ch_layout, static_cast<int>(channels));
  context_->sample_rate = 44100;
  context_->block_align = static_cast<int>(block_align);
  if (!extradata.empty()) {
    // Must come from FFmpeg's allocator, since avcodec_free_context frees it; once it is assigned
    // below, close() covers it.
    auto* bytes = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + kExtradataPadding));
    if (bytes == nullptr) {
      close();
      return false;
    }
    std::memcpy(bytes, extradata.data(), extradata.size());
    context_->extradata = bytes;
    context_->extradata_size = static_cast<int>(extradata.size());
  }
  if (avcodec_open2(context_, codec, nullptr) < 0) {
    close();
    return false;
  }
  kind_ = plus ? 1 : 0;
  channels_ = static_cast<std::int32_t>(channels);
  return true;
}

std::uint64_t AudioDecoder::decode(std::span<const std::uint8_t> frame, std::span<std::int16_t> output) {
  if (context_ == nullptr || frame.empty()) return 0;
  if (frame.size() > static_cast<std::size_t>(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) return 0;
  // av_new_packet overwrites the packet's fields, so the previous buffer has to be released first
  // or it would leak.
  av_packet_unref(packet_);
  if (av_new_packet(packet_, static_cast<int>(frame.size())) < 0) return 0;
  std::memcpy(packet_->data, frame.data(), frame.size());
  if (avcodec_send_packet(context_, packet_) < 0) return 0;
  // A decoder that wants more input also answers with a negative value here, which counts as no
  // samples.
  if (avcodec_receive_frame(context_, frame_) < 0) return 0;
  const std::uint64_t count = convert_decoded_frame(*frame_, kind_, output);
  av_frame_unref(frame_);
  return count;
}

void AudioDecoder::flush() {
  if (context_ != nullptr) avcodec_flush_buffers(context_);
}

std::int16_t float_to_s16(float x) {
  const float value = std::nearbyintf(x * 32768.0f);
  // Tested before the clamp, which would let not-a-number through to a cast with no defined
  // result. 0.5 gives 16384; 1.0 gives 32768 and is clamped to 32767.
  if (std::isnan(value)) return 0;
  return static_cast<std::int16_t>(std::clamp(value, -32768.0f, 32767.0f));
}

std::uint64_t convert_decoded_frame(const AVFrame& frame, std::int32_t kind, std::span<std::int16_t> output) {
  const bool planar = frame.format == AV_SAMPLE_FMT_FLTP;
  if (!planar && frame.format != AV_SAMPLE_FMT_FLT) return 0;
  if (frame.nb_samples <= 0 || frame.extended_data == nullptr || frame.extended_data[0] == nullptr) return 0;
  const std::uint64_t limit = kind == 1 ? kAtrac3PlusSamplesPerFrame : kAtrac3SamplesPerFrame;
  const std::uint64_t count =
      std::min({static_cast<std::uint64_t>(frame.nb_samples), limit, static_cast<std::uint64_t>(output.size() / 2)});
  const int channels = frame.ch_layout.nb_channels;
  std::int16_t* out = output.data();

  if (planar) {
    const auto* left = reinterpret_cast<const float*>(frame.extended_data[0]);
    const auto* right = channels >= 2 ? reinterpret_cast<const float*>(frame.extended_data[1]) : left;
    if (right == nullptr) return 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      out[2 * i] = float_to_s16(left[i]);
      out[2 * i + 1] = float_to_s16(right[i]);
    }
    return count;
  }
  const auto* samples = reinterpret_cast<const float*>(frame.extended_data[0]);
  // Packed channels alternate: for i = 3, stereo reads samples 6 and 7, while one channel reads
  // sample 3 for both sides.
  const std::uint64_t stride = static_cast<std::uint64_t>(std::max(channels, 1));
  const std::uint64_t right_offset = channels >= 2 ? 1 : 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    out[2 * i] = float_to_s16(samples[stride * i]);
    out[2 * i + 1] = float_to_s16(samples[stride * i + right_offset]);
  }
  return count;
}

bool audio_decoding_built_in() { return true; }

}  // namespace velmora
