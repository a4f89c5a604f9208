#pragma once

// ATRAC3 and ATRAC3plus frames decoded through libavcodec into the one audio
// format of this program: 44100 Hz, interleaved signed 16-bit stereo, left
// first. The decoder knows nothing of guest memory; the ATRAC functions, the
// movie audio and the PSMF player each own their decoders. Emulation thread
// only. Every failure is a false or a count of 0 and prints nothing: callers
// report it in their own words and play silence.

#include <cstdint>
#include <memory>
#include <span>

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace velmora {

// Stereo frames one coded frame decodes into.
inline constexpr std::uint32_t kAtrac3PlusSamplesPerFrame = 2048;
inline constexpr std::uint32_t kAtrac3SamplesPerFrame = 1024;

class AudioDecoder {
 public:
  // An empty decoder: nothing open, kind 0.
  static std::unique_ptr<AudioDecoder> create();
  // Frees the codec objects and the decoder; nothing for null.
  static void destroy(std::unique_ptr<AudioDecoder> decoder);

  AudioDecoder() = default;
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;
  ~AudioDecoder();

  // Opens ATRAC3plus (plus) or ATRAC3 for 1 or 2 channels and frames of
  // block_align bytes; ATRAC3 needs its 14 setup bytes in extradata. Whatever
  // was open is closed first. False when the parameters or the stream are
  // refused; the decoder is then closed.
  bool open(bool plus, unsigned channels, std::uint32_t block_align, std::span<const std::uint8_t> extradata);
  // Decodes one coded frame into output (room for 2048 stereo frames for
  // ATRAC3plus, 1024 for ATRAC3; a smaller span takes fewer) and answers the
  // stereo frames written: 0 when nothing is open, the frame is empty or
  // refused, or the decoder gave no float samples.
  std::uint64_t decode(std::span<const std::uint8_t> frame, std::span<std::int16_t> output);
  // Frees the codec objects; the decoder is empty again (kind and channels 0).
  void close();
  // Forgets the decoder's history (after a seek), when open.
  void flush();
  bool is_open() const { return context_ != nullptr; }
  // 1 when opened for ATRAC3plus, 0 for ATRAC3 (set by a successful open).
  std::int32_t kind() const { return kind_; }
  // The channel count of the last successful open.
  std::int32_t channels() const { return channels_; }

 private:
  std::int32_t kind_ = 0;
  std::int32_t channels_ = 0;
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

// The conversion step of AudioDecoder::decode: the float samples of one decoded
// frame (planar or packed; a frame of one channel is written to left and right,
// channels after the second are dropped) into interleaved 16-bit stereo.
// Delivers at most 2048 frames for kind 1 (ATRAC3plus), 1024 otherwise, and no
// more than output holds; 0 for any sample format but float.
std::uint64_t convert_decoded_frame(const AVFrame& frame, std::int32_t kind, std::span<std::int16_t> output);

// One float sample as a 16-bit one: x × 32768 rounded to the nearest integer
// (ties to even) and clamped to -32768..32767; not-a-number gives 0.
std::int16_t float_to_s16(float x);

// Whether this build decodes audio through FFmpeg (the ATRAC and MPEG
// functions ask before they register).
bool audio_decoding_built_in();

}  // namespace velmora
