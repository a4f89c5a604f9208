#pragma once

// H.264 access units (as the program-stream demuxer cuts them) decoded through
// libavcodec into 4:2:0 pictures in host memory. The MPEG contexts and the
// PSMF player each own one decoder per movie. Emulation thread only. No
// operation throws or prints: every failure is a false, which callers show as
// a black movie.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace velmora {

// One decoded picture, rows tightly packed: Y width × height bytes, Cb and Cr
// ((width + 1) / 2) × ((height + 1) / 2) bytes each.
struct DecodedPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool full_range = false;  // samples use 0-255 rather than the video range
  std::int64_t pts = -1;    // the time stamp its access unit was sent with; -1 none
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> cb;
  std::vector<std::uint8_t> cr;
};

// The largest picture a decoder makes: a damaged stream cannot ask FFmpeg for
// giant pictures (PSP movies are at most 480 × 272).
inline constexpr std::int64_t kMaxDecodedPixels = 1024 * 1024;

class H264Decoder {
 public:
  // An empty decoder: nothing open, not drained.
  static std::unique_ptr<H264Decoder> create();
  // Frees the codec objects and the decoder; nothing for null.
  static void destroy(std::unique_ptr<H264Decoder> decoder);

  H264Decoder() = default;
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;
  ~H264Decoder();

  // Opens the H.264 decoder with one thread and low delay, closing whatever
  // was open. False when there is none or it cannot be opened.
  bool open();
  // Decodes one access unit; true when a picture came out into picture. False
  // when nothing is open, the span is empty or the decoder is drained. The
  // unit's time stamp (-1 none) comes back with the picture made from it,
  // which may be a later call's picture: the decoder holds units back.
  bool send(std::span<const std::uint8_t> unit, DecodedPicture& picture, std::int64_t pts = -1);
  // Ends the stream (the first time after open or flush) and takes the next
  // picture still inside the decoder; false when none is left.
  bool drain(DecodedPicture& picture);
  // Takes one picture that is ready; pictures in any format but 4:2:0 are dropped.
  bool receive(DecodedPicture& picture);
  // Forgets the stream (after a seek) and accepts sends again.
  void flush();
  // Frees the codec objects; the decoder may be opened again.
  void close();
  bool is_open() const { return context_ != nullptr; }
  bool drained() const { return drained_; }

  // Copies rows of width bytes, linesize apart, into out (sized to rows × width).
  static void copy_plane(const std::uint8_t* data, int linesize, std::uint32_t width, std::uint32_t rows,
                         std::vector<std::uint8_t>& out);

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool drained_ = false;
};

// Whether libavcodec here has an H.264 decoder (the movie functions register
// only when it does).
bool h264_decoder_available();
// Makes h264_decoder_available answer the given value (none: ask libavcodec
// again), so that tests can run the movie functions of a build without one.
void set_h264_decoder_available_for_testing(std::optional<bool> answer);

}  // namespace velmora
