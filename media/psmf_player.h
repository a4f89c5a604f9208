#pragma once

// scePsmfPlayer: the game names a PSMF movie file, starts it and, once a
// frame, takes the current picture (written into a guest framebuffer) and
// blocks of sound. The player reads the file itself through the guest file
// devices, demuxes, decodes H.264 and ATRAC3plus, and times its pictures
// against the delivered sound (or the kernel's virtual clock before any
// sound was fetched). Emulation thread only; nothing is locked.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/guest_memory.h"
#include "media/audio_decoder.h"
#include "media/h264_decoder.h"
#include "media/ps_demuxer.h"

namespace tandril {
class HleRegistrar;
}

namespace velmora::movie {

inline constexpr std::uint32_t kPlayerErrorStatus = 0x80616001;     // no player, or not in this status
inline constexpr std::uint32_t kPlayerErrorBuffer = 0x80616005;     // create buffer too small
inline constexpr std::uint32_t kPlayerErrorMode = 0x80616006;       // stream number or mode out of range
inline constexpr std::uint32_t kPlayerErrorValue = 0x80616008;      // play mode or configuration value
inline constexpr std::uint32_t kPlayerErrorNoData = 0x8061600C;     // no picture or sound to give
inline constexpr std::uint32_t kPlayerErrorBadAddress = 0x800200D2;  // guest record outside memory; not a movie
inline constexpr std::uint32_t kPlayerBufferSize = 0x285800;
inline constexpr std::uint32_t kPlayerAudioBytes = 8192;

inline constexpr std::uint32_t kPlayerStatusCreated = 1;
inline constexpr std::uint32_t kPlayerStatusSet = 2;
inline constexpr std::uint32_t kPlayerStatusPlaying = 4;
inline constexpr std::uint32_t kPlayerStatusFinished = 0x200;

struct PsmfPlayer {
  std::uint32_t status = kPlayerStatusCreated;
  std::uint32_t pixel_format = 3;  // 0 RGB 5650, 1 RGBA 5551, 2 RGBA 4444, 3 RGBA 8888
  bool loop = false;
  std::uint32_t play_mode = 0;  // 0-5; in mode 3 nothing advances
  std::uint32_t play_speed = 0;
  std::string path;
  std::uint64_t stream_offset = 0;
  std::uint64_t stream_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t video_streams = 0;
  std::uint32_t audio_streams = 0;
  std::uint64_t read_position = 0;
  std::unique_ptr<PsDemuxer> demuxer = std::make_unique<PsDemuxer>();
  std::unique_ptr<H264Decoder> video = H264Decoder::create();
  std::unique_ptr<AudioDecoder> audio = AudioDecoder::create();
  std::optional<DecodedPicture> picture;  // the picture shown, with its own time stamp
  // Pictures the decoder gave that are not due yet (at most one: the decoder
  // is asked for the next picture only once the shown one has been passed).
  std::deque<DecodedPicture> waiting_pictures;
  std::int64_t pts_base = -1;
  std::int64_t last_pts = -1;  // time of the last picture taken from the decoder
  bool video_ended = false;
  bool audio_ended = false;
  std::uint64_t audio_samples = 0;  // the sound clock, samples at 44100 Hz
  std::uint64_t start_time = 0;     // kernel virtual clock (µs) at the last reset
  bool audio_clock_started = false;
};

// Players by the guest address of their handle word.
std::map<std::uint32_t, std::unique_ptr<PsmfPlayer>>& psmf_players();
// Drops every player: the state of a new process.
void reset_psmf_players();

// The player whose key is the word at handle; null when there is none or the
// word is not guest memory.
PsmfPlayer* find_psmf_player(const tandril::GuestMemory& memory, std::uint32_t handle);
// Ends a handler: with FARROW_TRACE_MPEG set, "[psmfplayer] name(args) ->
// result note" on standard error; then the result goes to the game.
void psmf_player_trace(tandril::AllegrexContext& ctx, const char* name, std::uint32_t result, const std::string& note,
                       unsigned shown);

// Reads the header of the movie file at path into the player: 0, or
// 0x800200D2 when it is no PSMF movie.
std::uint32_t read_player_psmf_header(PsmfPlayer& player, const std::string& path);
// Back to the start of the movie: reading, demuxing, decoders, picture, clock.
void reset_player_decoding(PsmfPlayer& player);
// Reads the file in chunks of at most 64 KiB into the demuxer until a unit of
// the kind is queued or the stream is read.
void feed_player_video(PsmfPlayer& player);
void feed_player_audio(PsmfPlayer& player);
// The player's clock in 90 kHz ticks.
std::uint64_t psmf_player_clock(const PsmfPlayer& player);
// Brings the shown picture up to the clock: the first picture at once, then
// each picture once the clock reaches its own time stamp (the latest that is
// due), decoding units as pictures are needed. The decoder gives pictures in
// presentation order, units later than it takes them; at the end of the
// stream the pictures it still holds come out one by one, and video ended is
// set once it holds none.
void decode_player_video(PsmfPlayer& player);
// The picture in the player's pixel format, rows frame_width pixels apart.
void write_player_frame(tandril::GuestMemory& memory, const PsmfPlayer& player, std::uint32_t address,
                        std::uint32_t frame_width);

void register_player(tandril::HleRegistrar& registrar);

}  // namespace velmora::movie
