/*
 * Wraps one libavcodec H.264 context together with one packet and one frame that are reused from
 * unit to unit. open builds the three objects; send copies a unit into the packet, submits it and
 * then tries to take a picture through receive, which copies the planes into the caller's vectors.
 * drain ends the stream, and from then on send refuses units until flush, close or a new open
 * clears drained_.
 */
#include "media/h264_decoder.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}

namespace velmora {

std::unique_ptr<H264Decoder> H264Decoder::create() { return std::make_unique<H264Decoder>(); }

void H264Decoder::destroy(std::unique_ptr<H264Decoder> decoder) { decoder.reset(); }

H264Decoder::~H264Decoder() { close(); }

namespace {

std::optional<bool>& available_override() {
  static std::optional<bool> answer;
  return answer;
}

}  // namespace

bool h264_decoder_available() {
  if (available_override().has_value()) return *available_override();
  return avcodec_find_decoder(AV_CODEC_ID_H264) != nullptr;
}

void set_h264_decoder_available_for_testing(std::optional<bool> answer) { available_override() = answer; }

void H264Decoder::close() {
  // FFmpeg's free functions accept null and set the pointer to null, so close may run twice or on
  // a half-built decoder.
  avcodec_free_context(&context_);
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  drained_ = false;
}

bool H264Decoder::open() {
  close();
  // A damaged unit is a false here, which the caller shows; FFmpeg's own
  // complaints about it would only repeat that.
  av_log_set_level(AV_LOG_FATAL);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return false;
  context_ = avcodec_alloc_context3(codec);
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  if (context_ == nullptr || packet_ == nullptr || frame_ == nullptr) {
    close();
    return false;
  }
  context_->thread_count = 1;
  context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context_->max_pixels = kMaxDecodedPixels;
  if (avcodec_open2(context_, codec, nullptr) < 0) {
    close();
    return false;
  }
  return true;
}

bool H264Decoder::send(std::span<const std::uint8_t> unit, DecodedPicture& picture, std::int64_t pts) {
  if (context_ == nullptr || unit.empty() || drained_) return false;
  // av_new_packet takes an int and adds the padding to it, so a size above this bound could not be
  // passed on.
  if (unit.size() > static_cast<std::size_t>(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) return false;
  av_packet_unref(packet_);
  if (av_new_packet(packet_, static_cast<int>(unit.size())) < 0) return false;
  std::memcpy(packet_->data, unit.data(), unit.size());
  packet_->pts = pts >= 0 ? pts : AV_NOPTS_VALUE;
  if (avcodec_send_packet(context_, packet_) < 0) return false;
  return receive(picture);
}

bool H264Decoder::drain(DecodedPicture& picture) {
  if (context_ == nullptr) return false;
  if (!drained_) {
    // The null packet that ends the stream is sent once; later calls only collect the remaining
    // pictures.
    drained_ = true;
    avcodec_send_packet(context_, nullptr);
  }
  return receive(picture);
}

bool H264Decoder::receive(DecodedPicture& picture) {
  if (context_ == nullptr || avcodec_receive_frame(context_, frame_) < 0) return false;
  const int format = frame_->format;
  // Both accepted formats have the same plane layout; YUVJ420P differs in meaning full-range
  // samples.
  if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) {
    av_frame_unref(frame_);
    return false;
  }
  const auto width = static_cast<std::uint32_t>(frame_->width);
  const auto height = static_cast<std::uint32_t>(frame_->height);
  picture.width = width;
  picture.height = height;
  picture.full_range = format == AV_PIX_FMT_YUVJ420P || frame_->color_range == AVCOL_RANGE_JPEG;
  picture.pts = frame_->pts != AV_NOPTS_VALUE && frame_->pts >= 0 ? frame_->pts : -1;
  copy_plane(frame_->data[0], frame_->linesize[0], width, height, picture.y);
  // Chroma sizes round up: a picture 5 wide has 3 chroma samples per row.
  copy_plane(frame_->data[1], frame_->linesize[1], (width + 1) / 2, (height + 1) / 2, picture.cb);
  copy_plane(frame_->data[2], frame_->linesize[2], (width + 1) / 2, (height + 1) / 2, picture.cr);
  av_frame_unref(frame_);
  return true;
}

void H264Decoder::copy_plane(const std::uint8_t* data, int linesize, std::uint32_t width, std::uint32_t rows,
                             std::vector<std::uint8_t>& out) {
  out.resize(std::size_t{width} * rows);
  for (std::uint32_t row = 0; row < rows; ++row) {
    // linesize can exceed width because of padding, so rows are copied one by one; the signed
    // offset also allows a negative linesize.
    std::memcpy(out.data() + std::size_t{row} * width, data + static_cast<std::ptrdiff_t>(row) * linesize, width);
  }
}

void H264Decoder::flush() {
  if (context_ == nullptr) return;
  avcodec_flush_buffers(context_);
  drained_ = false;
}

}  // namespace velmora
