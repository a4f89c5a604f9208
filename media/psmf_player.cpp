// scePsmfPlayer: players by guest handle, the movie file read through the
// guest file devices, the picture and sound steps and the status rules.

#include "media/psmf_player.h"
#include "media/call_trace.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "base/note_once.h"
#include "core/runtime.h"
#include "ge/block_transfer.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/io/io_state.h"
#include "kernel/threads/kernel.h"
#include "media/mpeg_context.h"
#include "media/mpeg_decoding.h"
#include "media/psmf_header.h"
#include "media/register_media.h"

namespace velmora::movie {

namespace {

using tandril::AllegrexContext;
using tandril::GuestMemory;
using tandril::HleHandler;
using tandril::Runtime;
namespace reg = tandril::reg;

// 32 whole packs, so a full read in feed_player ends on a pack boundary and the next one starts at
// a pack.
constexpr std::uint64_t kReadChunk = 65536;
constexpr std::uint32_t kPackSize = 2048;
constexpr std::uint32_t kPathLimit = 256;
constexpr std::uint32_t kMaxStreams = 128;
// One frame at about 29.97 per second in 90 kHz ticks: 90000 * 1001 / 30000. It spaces only those
// pictures that come without a time stamp.
constexpr std::int64_t kFrameTicks = 3003;
// What each delivered audio block adds to the audio clock: 2048 / 44100 s, about 46 ms.
constexpr std::uint32_t kSamplesPerBlock = 2048;

// Counts microseconds; the conversions to 90 kHz ticks below divide by 1000000 on that ground.
std::uint64_t virtual_clock() { return tandril::Kernel::instance().clock; }

// Columns and rows of a picture written into a frame: the picture clipped to
// the frame width and to the movie's size when the header gave one.
std::pair<std::uint32_t, std::uint32_t> player_frame_extent(const PsmfPlayer& player, const DecodedPicture& picture,
                                                            std::uint32_t frame_width) {
  // A 480x272 picture with a frame width of 256 gives 256 columns and 272 rows. The frame writer
  // and the VRAM upload both take their rectangle from here, so they cover the same area.
  std::uint32_t rows = picture.height;
  if (player.height != 0) rows = std::min(rows, player.height);
  std::uint32_t columns = std::min(picture.width, frame_width);
  if (player.width != 0) columns = std::min(columns, player.width);
  return {columns, rows};
}

std::uint32_t read_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The player of a0 when its status is at least minimum; otherwise the call
// has been ended with 0x80616001.
PsmfPlayer* player_for(Runtime& runtime, AllegrexContext& ctx, const char* name, unsigned shown,
                       std::uint32_t minimum) {
  // The status is compared as a number, so the order of the status constants matters. A minimum of
  // 0 lets through whatever player exists, and a caller that gets null must return without ending
  // the call again.
  PsmfPlayer* player = find_psmf_player(runtime.memory(), ctx.gpr[reg::a0]);
  if (player == nullptr || player->status < minimum) {
    psmf_player_trace(ctx, name, kPlayerErrorStatus, "", shown);
    return nullptr;
  }
  return player;
}

// Feeds until the wanted kind of unit is queued or the stream is read.
void feed_player(PsmfPlayer& player, bool (PsDemuxer::*has)() const) {
  // Packs read for one kind also queue units of the other, so a later request for that one may be
  // met without touching the file. Picture and sound share a single read position for this reason.
  std::vector<std::uint8_t> chunk;
  while (!((*player.demuxer).*has)() && player.read_position < player.stream_size) {
    // A stream of 100000 bytes is read as 65536 and then 34464 bytes.
    const std::uint64_t n = std::min(player.stream_size - player.read_position, kReadChunk);
    chunk.assign(static_cast<std::size_t>(n), 0);
    const std::int64_t r = tandril::read_guest_file(player.path, player.stream_offset + player.read_position, chunk);
    if (r <= 0) {
      // An error or the end of the file moves the position to the end of the stream, so later
      // calls do not try the file again and finish still runs below.
      player.read_position = player.stream_size;
      break;
    }
    const auto got = static_cast<std::uint64_t>(r);
    // Only whole packs reach the demuxer: 34464 bytes give 16 packs, and the 1696 bytes after them
    // are passed over.
    for (std::uint64_t at = 0; at + kPackSize <= got; at += kPackSize) {
      player.demuxer->feed(std::span<const std::uint8_t>(chunk.data() + at, kPackSize));
    }
    player.read_position += got;
    if (got < n) player.read_position = player.stream_size;
  }
  // Without this the last unit would stay in the demuxer's buffer and never be queued. It runs
  // again on later calls once the stream is read.
  if (player.read_position >= player.stream_size) player.demuxer->finish();
}

// ---- Handlers ----

void create_player(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfPlayerCreate";
  GuestMemory& memory = runtime.memory();
  const std::uint32_t handle = ctx.gpr[reg::a0];
  const std::uint32_t record = ctx.gpr[reg::a1];
  if (!memory.valid(handle, 4) || !memory.valid(record, 12)) {
    psmf_player_trace(ctx, name, kPlayerErrorBadAddress, "", 2);
    return;
  }
  // An offered size that is too small also clears the handle word, so an older handle kept there
  // no longer leads to its player.
  if (memory.read32(record + 4) < kPlayerBufferSize) {
    memory.store32(handle, 0);
    psmf_player_trace(ctx, name, kPlayerErrorBuffer, "", 2);
    return;
  }
  auto player = std::make_unique<PsmfPlayer>();
  reset_player_decoding(*player);
  // The key is the address of the handle word. Creating again at the same address destroys the
  // player that was there, with its demuxer and decoders.
  psmf_players()[handle] = std::move(player);
  // The word holds its own address, and lookups go by the word's content, so a game may copy the
  // handle elsewhere and still reach the same player.
  memory.store32(handle, handle);
  psmf_player_trace(ctx, name, 0, "", 2);
}

void delete_player(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfPlayerDelete";
  if (player_for(runtime, ctx, name, 1, 0) == nullptr) return;
  GuestMemory& memory = runtime.memory();
  // The key has to be read before the next line clears the word. The erase destroys the player, so
  // no pointer to it may be used from here on.
  psmf_players().erase(memory.read32(ctx.gpr[reg::a0]));
  memory.store32(ctx.gpr[reg::a0], 0);
  psmf_player_trace(ctx, name, 0, "", 1);
}

// One body serves two exported names, and name is there for the trace line. It is kept as a bare
// pointer, so the string must outlive the handler.
HleHandler set_player_psmf(const char* name) {
  return [name](Runtime& runtime, AllegrexContext& ctx) {
    PsmfPlayer* player = player_for(runtime, ctx, name, 2, 0);
    if (player == nullptr) return;
    // player_for tests only a lower limit, but a movie may be set only in exactly this status. A
    // player that already has one must go through scePsmfPlayerReleasePsmf first.
    if (player->status != kPlayerStatusCreated) {
      psmf_player_trace(ctx, name, kPlayerErrorStatus, "", 2);
      return;
    }
    const std::string path = tandril::read_guest_string(runtime.memory(), ctx.gpr[reg::a1], kPathLimit);
    const std::uint32_t result = read_player_psmf_header(*player, path);
    // On failure the status stays as it was, so the game can try another path on the same player.
    if (result == 0) player->status = kPlayerStatusSet;
    const std::string note = path + " " + std::to_string(player->width) + "x" + std::to_string(player->height) +
                             " video=" + std::to_string(player->video_streams) +
                             " audio=" + std::to_string(player->audio_streams) +
                             " size=" + std::to_string(player->stream_size);
    psmf_player_trace(ctx, name, result, note, 2);
  };
}

void release_psmf(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfPlayerReleasePsmf";
  PsmfPlayer* player = player_for(runtime, ctx, name, 1, kPlayerStatusSet);
  if (player == nullptr) return;
  // Drops queued units, pictures and decoder state. The status set next is the one
  // scePsmfPlayerSetPsmf asks for, which makes the player ready for another movie.
  reset_player_decoding(*player);
  player->status = kPlayerStatusCreated;
  psmf_player_trace(ctx, name, 0, "", 1);
}

void start(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfPlayerStart";
  PsmfPlayer* player = player_for(runtime, ctx, name, 3, kPlayerStatusSet);
  if (player == nullptr) return;
  GuestMemory& memory = runtime.memory();
  const std::uint32_t record = ctx.gpr[reg::a1];
  if (!memory.valid(record, 24)) {
    psmf_player_trace(ctx, name, kPlayerErrorBadAddress, "", 3);
    return;
  }
  // Mode and stream number are checked before a field of the player changes, so a refused start
  // does not disturb a movie that is already playing.
  const std::uint32_t mode = memory.read32(record + 16);
  if (mode > 5) {
    psmf_player_trace(ctx, name, kPlayerErrorValue, "", 3);
    return;
  }
  // The stream count is the exclusive upper limit: with one video stream, number 0 passes and 1 is
  // refused. The value is compared as signed, so a negative number passes too.
  if (static_cast<std::int32_t>(memory.read32(record + 4)) >= player->video_streams) {
    psmf_player_trace(ctx, name, kPlayerErrorMode, "", 3);
    return;
  }
  if (ctx.gpr[reg::a2] != 0) {
    tandril::note_once("psmfplayer-seek",
                       "[psmfplayer] starting a movie part-way through is not implemented; it starts from the "
                       "beginning");
  }
  player->play_mode = mode;
  player->play_speed = memory.read32(record + 20);
  // Each start begins anew at position 0 with fresh decoders and a fresh clock, also after
  // scePsmfPlayerStop, which keeps no place to resume from.
  reset_player_decoding(*player);
  player->status = kPlayerStatusPlaying;
  psmf_player_trace(ctx, name, 0, "mode=" + std::to_string(mode), 3);
}

void stop(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfPlayerStop";
  PsmfPlayer* player = player_for(runtime, ctx, name, 1, kPlayerStatusPlaying);
  if (player == nullptr) return;
  // Only the status changes, which is enough to refuse the data calls. The decoding state stays in
  // memory until the next reset or until the player is deleted.
  player->status = kPlayerStatusSet;
  psmf_player_trace(ctx, name, 0, "", 1);
}

void break_player(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfPlayerBreak";
  // Checks that the player exists and reports success; its state is left alone.
  if (player_for(runtime, ctx, name, 1, 0) == nullptr) return;
  psmf_player_trace(ctx, name, 0, "", 1);
}

void update(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfPlayerUpdate";
  PsmfPlayer* player = player_for(runtime, ctx, name, 1, kPlayerStatusPlaying);
  if (player == nullptr) return;
  // Sound delays the end of the movie only if the game has begun to take it. A movie without audio
  // streams, or a game that never received a block, ends with the picture alone. get_audio_data
  // sets audio_ended when it finds no more frames, and decode_player_video sets video_ended.
  const bool sound_done = player->audio_streams == 0 || !player->audio_clock_started || player->audio_ended;
  if (player->status == kPlayerStatusPlaying && player->video_ended && sound_done) {
    if (player->loop) {
      // Looping rebuilds the decoding state, which also clears both end flags and restarts the
      // clock. The status stays at playing, so the game's next request gets the first picture
      // again.
      reset_player_decoding(*player);
    } else {
      player->status = kPlayerStatusFinished;
    }
  }
  psmf_player_trace(ctx, name, 0, "", 1);
}

// A picture written into VRAM goes to the renderer too, as the MPEG
// decoder's do: the same rectangle write_player_frame wrote.
void show_player_frame(GuestMemory& memory, const PsmfPlayer& player, std::uint32_t address,
                       std::uint32_t frame_width) {
  // Needs player.picture to be set; get_video_data returns before this point when it is not.
  const auto [columns, rows] = player_frame_extent(player, *player.picture, frame_width);
  if (columns == 0 || rows == 0) return;
  gpu::upload_picture_to_vram(memory, address, columns, rows, frame_width, player.pixel_format);
}

void get_video_data(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfPlayerGetVideoData";
  PsmfPlayer* player = player_for(runtime, ctx, name, 2, kPlayerStatusPlaying);
  if (player == nullptr) return;
  GuestMemory& memory = runtime.memory();
  const std::uint32_t record = ctx.gpr[reg::a1];
  if (!memory.valid(record, 12)) {
    psmf_player_trace(ctx, name, kPlayerErrorBadAddress, "", 2);
    return;
  }
  // Mode 3 holds the movie: nothing is decoded and the picture already present is written again.
  // The other modes share the same clock-driven decoding.
  if (player->play_mode != 3) decode_player_video(*player);
  if (!player->picture) {
    psmf_player_trace(ctx, name, kPlayerErrorNoData, "no picture yet", 2);
    return;
  }
  const std::uint32_t width_word = memory.read32(record);
  // A width of 0 means 512, and an odd one is rounded down: 481 becomes 480. A width of 1 becomes
  // 0, which gives no columns, so no pixels are written.
  const std::uint32_t frame_width = width_word == 0 ? 512 : (width_word & ~1u);
  const std::uint32_t frame = memory.read32(record + 4);
  write_player_frame(memory, *player, frame, frame_width);
  show_player_frame(memory, *player, frame, frame_width);
  // The picture's own time stamp: the decoder gives pictures out units later
  // than it takes them.
  const std::int64_t pts = player->picture->pts;
  // The record has no way to say that a time is unknown, so a negative stamp is stored as 0.
  memory.store32(record + 8, pts < 0 ? 0 : static_cast<std::uint32_t>(pts));
  psmf_player_trace(ctx, name, 0, "pts=" + std::to_string(pts), 2);
}

void get_audio_data(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfPlayerGetAudioData";
  PsmfPlayer* player = player_for(runtime, ctx, name, 2, kPlayerStatusPlaying);
  if (player == nullptr) return;
  GuestMemory& memory = runtime.memory();
  const std::uint32_t buffer = ctx.gpr[reg::a1];
  if (!memory.valid(buffer, kPlayerAudioBytes)) {
    psmf_player_trace(ctx, name, kPlayerErrorBadAddress, "", 2);
    return;
  }
  // Leaves audio_ended alone, so update does not mistake a held movie for the end of its sound.
  if (player->play_mode == 3 || player->audio_streams == 0) {
    psmf_player_trace(ctx, name, kPlayerErrorNoData, "", 2);
    return;
  }
  feed_player_audio(*player);
  std::optional<ElementaryFrame> frame = player->demuxer->pop_audio();
  // feed_player_audio returns with either a frame queued or the stream read to its end, so an
  // empty queue here means the sound is over. update relies on the flag to finish or loop the
  // movie.
  if (!frame) {
    player->audio_ended = true;
    psmf_player_trace(ctx, name, kPlayerErrorNoData, "end", 2);
    return;
  }
  std::array<std::int16_t, kPlayerAudioBytes / 2> samples{};
  const PsDemuxer& demuxer = *player->demuxer;
  // The decoder is opened here because the channel code and frame size are known only after the
  // demuxer has cut a frame. atrac_frame_size includes the 8-byte header, which is taken off
  // again, and a channel code of 0 is raised to 1.
  if (!player->audio->is_open() && demuxer.atrac_frame_size > 8) {
    player->audio->open(true, std::max<std::uint32_t>(demuxer.atrac_channels, 1),
                        static_cast<std::uint32_t>(demuxer.atrac_frame_size - 8), {});
  }
  bool sound = false;
  // samples starts as zeros, so with a decoder that is not open the game gets a silent block. The
  // call still succeeds and the clock still moves on, so the pictures do not stall.
  if (player->audio->is_open()) sound = player->audio->decode(frame->bytes, samples) != 0;
  std::array<std::uint8_t, kPlayerAudioBytes> bytes{};
  // Writes each sample low byte first whatever the host's byte order: -2 is 0xFFFE and goes out as
  // 0xFE, 0xFF.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto s = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<std::uint8_t>(s);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(s >> 8);
  }
  memory.copy_in(buffer, bytes);
  // The first block moves the player from the virtual clock to counted samples without a jump, by
  // turning the time so far into samples. After 500000 microseconds that is 45000 ticks, or 22050
  // samples, and the block added below makes it 24098.
  if (!player->audio_clock_started) {
    player->audio_samples = ((virtual_clock() - player->start_time) * 90000 / 1000000) * 44100 / 90000;
    player->audio_clock_started = true;
  }
  player->audio_samples += kSamplesPerBlock;
  psmf_player_trace(ctx, name, 0, sound ? "" : "silent", 2);
}

void get_audio_out_size(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfPlayerGetAudioOutSize";
  if (player_for(runtime, ctx, name, 1, 0) == nullptr) return;
  psmf_player_trace(ctx, name, kPlayerAudioBytes, "", 1);
}

void get_current_status(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfPlayerGetCurrentStatus";
  // The status itself is the return value. With a minimum of 1, a status of 0 would be answered
  // with the error code.
  PsmfPlayer* player = player_for(runtime, ctx, name, 1, 1);
  if (player == nullptr) return;
  psmf_player_trace(ctx, name, player->status, "", 1);
}

void get_psmf_info(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfPlayerGetPsmfInfo";
  PsmfPlayer* player = player_for(runtime, ctx, name, 4, kPlayerStatusSet);
  if (player == nullptr) return;
  GuestMemory& memory = runtime.memory();
  const std::uint32_t record = ctx.gpr[reg::a1];
  if (!memory.valid(record, 20)) {
    psmf_player_trace(ctx, name, kPlayerErrorBadAddress, "", 4);
    return;
  }
  memory.store32(record, 0);
  memory.store32(record + 4, static_cast<std::uint32_t>(player->video_streams));
  memory.store32(record + 8, player->audio_streams);
  memory.store32(record + 12, 0);
  memory.store32(record + 16, 0);
  const std::uint32_t width_out = ctx.gpr[reg::a2];
  const std::uint32_t height_out = ctx.gpr[reg::a3];
  // The two size addresses are optional: a zero or invalid one is skipped and the call still
  // succeeds, unlike a bad record address.
  if (width_out != 0 && memory.valid(width_out, 4)) memory.store32(width_out, player->width);
  if (height_out != 0 && memory.valid(height_out, 4)) memory.store32(height_out, player->height);
  psmf_player_trace(ctx, name, 0, std::to_string(player->width) + "x" + std::to_string(player->height), 4);
}

void config_player(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfPlayerConfigPlayer";
  PsmfPlayer* player = player_for(runtime, ctx, name, 3, 0);
  if (player == nullptr) return;
  const std::uint32_t mode = ctx.gpr[reg::a1];
  const std::uint32_t value = ctx.gpr[reg::a2];
  std::uint32_t result = 0;
  // Here 0 switches looping on and 1 switches it off, the reverse of a usual flag. A refused mode
  // or value leaves the player's settings as they were.
  if (mode == 0) {
    if (value == 0) {
      player->loop = true;
    } else if (value == 1) {
      player->loop = false;
    } else {
      result = kPlayerErrorValue;
    }
  } else if (mode == 1) {
    // A value of -1 selects format 3, the same as passing 3.
    if (value == 0xFFFFFFFF) {
      player->pixel_format = 3;
    } else if (value <= 3) {
      player->pixel_format = value;
    } else {
      result = kPlayerErrorValue;
    }
  } else {
    result = kPlayerErrorMode;
  }
  psmf_player_trace(ctx, name, result, "", 3);
}

void change_play_mode(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfPlayerChangePlayMode";
  PsmfPlayer* player = player_for(runtime, ctx, name, 3, kPlayerStatusPlaying);
  if (player == nullptr) return;
  // Accepts the same range as start, but reports a bad mode with kPlayerErrorMode where start uses
  // kPlayerErrorValue. The new mode takes effect at the next request for a picture or sound.
  if (ctx.gpr[reg::a1] > 5) {
    psmf_player_trace(ctx, name, kPlayerErrorMode, "", 3);
    return;
  }
  player->play_mode = ctx.gpr[reg::a1];
  psmf_player_trace(ctx, name, 0, "", 3);
}

}  // namespace

// Each player sits behind a unique_ptr, so its address stays the same while others are added or
// removed. Erasing or replacing an entry destroys the player.
std::map<std::uint32_t, std::unique_ptr<PsmfPlayer>>& psmf_players() {
  static std::map<std::uint32_t, std::unique_ptr<PsmfPlayer>> players;
  return players;
}

void reset_psmf_players() { psmf_players().clear(); }

// handle is the address of a guest word, and the word's content is the key. An unreadable address,
// a cleared word or an unknown key all end in null, which player_for reports as a status error.
PsmfPlayer* find_psmf_player(const GuestMemory& memory, std::uint32_t handle) {
  if (!memory.valid(handle, 4)) return nullptr;
  auto& players = psmf_players();
  auto it = players.find(memory.read32(handle));
  return it == players.end() ? nullptr : it->second.get();
}

// Hands the result to the guest even with tracing off, so every handler path has to end here once.
void psmf_player_trace(AllegrexContext& ctx, const char* name, std::uint32_t result, const std::string& note,
                       unsigned shown) {
  if (mpeg_trace_enabled()) write_media_call_trace("[psmfplayer]", name, ctx, result, note, shown);
  tandril::Kernel::instance().set_return(ctx, result);
}

std::uint32_t read_player_psmf_header(PsmfPlayer& player, const std::string& path) {
  std::vector<std::uint8_t> header(kPsmfHeaderReadSize, 0);
  const std::int64_t got = tandril::read_guest_file(path, 0, header);
  // 144 bytes are needed because the first table entry's size bytes, at 142 and 143, are read
  // below. A shorter file would leave them at the zeros the buffer was filled with.
  if (got < 144 || (header[0] | header[1] << 8 | header[2] << 16 | std::uint32_t{header[3]} << 24) != kPsmfMagic) {
    return kPlayerErrorBadAddress;
  }
  player.path = path;
  player.stream_offset = read_be32(&header[8]);
  player.stream_size = read_be32(&header[12]);
  const std::uint32_t count = std::uint32_t{header[128]} << 8 | header[129];
  if (count > kMaxStreams) return kPlayerErrorBadAddress;
  player.video_streams = 0;
  player.audio_streams = 0;
  // Counts just the entries that lie within the 2048 bytes read: the one at i = 118 ends at 2034,
  // while i = 119 would end at 2050 and stops the loop.
  for (std::uint32_t i = 0; i < count && 130 + 16 * i + 16 < kPsmfHeaderReadSize; ++i) {
    const std::uint8_t id = header[130 + 16 * i];
    if (id >= 0xE0) {
      ++player.video_streams;
    } else if (id == 0xBD) {
      ++player.audio_streams;
    }
  }
  // Bytes 12 and 13 of the first table entry, at 130 + 12 and 130 + 13, in units of 16 pixels: 30
  // and 17 give 480 by 272.
  player.width = header[142] * 16u;
  player.height = header[143] * 16u;
  return 0;
}

// Puts the player at the start of its stream; creating, starting, looping and releasing all come
// through here. Status, play mode, loop setting, path and sizes are left alone, so callers set the
// status themselves.
void reset_player_decoding(PsmfPlayer& player) {
  player.read_position = 0;
  player.demuxer = std::make_unique<PsDemuxer>();
  player.video = H264Decoder::create();
  player.video->open();
  player.audio = AudioDecoder::create();
  player.picture.reset();
  player.waiting_pictures.clear();
  // -1 marks that no time stamp or picture has been seen yet. A base left from an earlier run
  // would shift the times of the new one.
  player.pts_base = -1;
  player.last_pts = -1;
  player.video_ended = false;
  player.audio_ended = false;
  player.audio_samples = 0;
  player.audio_clock_started = false;
  // Restarted with the decoding state, or the time spent in an earlier run would make the first
  // pictures of this one look overdue.
  player.start_time = virtual_clock();
}

void feed_player_video(PsmfPlayer& player) { feed_player(player, &PsDemuxer::has_video); }
void feed_player_audio(PsmfPlayer& player) { feed_player(player, &PsDemuxer::has_audio); }

// Time since the start in 90 kHz ticks. Once sound has begun, it follows the samples handed out,
// so the pictures keep pace with the sound the game takes: 24098 samples give 49179 ticks. Before
// that it follows the virtual clock, where 500000 microseconds give 45000.
std::uint64_t psmf_player_clock(const PsmfPlayer& player) {
  if (player.audio_clock_started) return player.audio_samples * 90000 / 44100;
  return (virtual_clock() - player.start_time) * 90000 / 1000000;
}

namespace {

// The next picture from the decoder: units are sent, each with its time
// relative to the first time stamp, until one comes out; at the end of the
// stream the decoder is drained. A picture whose unit had no time stamp
// follows the picture before it by one frame (in presentation order, which
// is not the order of the units). False when the stream and the decoder are
// both exhausted.
bool next_player_picture(PsmfPlayer& player, DecodedPicture& picture) {
  bool got = false;
  while (!got) {
    feed_player_video(player);
    const std::optional<ElementaryFrame> unit = player.demuxer->pop_video();
    // No unit after feeding means the stream has been read to its end. The decoder may still hold
    // pictures, so each further call drains one until none is left.
    if (!unit) {
      got = player.video->drain(picture);
      if (!got) return false;
      break;
    }
    std::int64_t t = -1;
    if (unit->pts >= 0) {
      // The first stamp becomes time zero, to match a player clock that also starts at 0: with a
      // base of 90000, a unit stamped 93003 is sent as 3003.
      if (player.pts_base < 0) player.pts_base = unit->pts;
      t = unit->pts - player.pts_base;
    } else if (player.pts_base < 0) {
      player.pts_base = 0;  // a stream without a first time stamp starts at 0
    }
    got = player.video->send(unit->bytes, picture, t);
  }
  // With the previous picture at 6006, one without a stamp gets 9009; the first picture of a run
  // gets 0.
  if (picture.pts < 0) picture.pts = player.last_pts < 0 ? 0 : player.last_pts + kFrameTicks;
  player.last_pts = picture.pts;
  return true;
}

}  // namespace

void decode_player_video(PsmfPlayer& player) {
  // Read once, so all pictures in this call are measured against the same moment.
  const auto now = static_cast<std::int64_t>(psmf_player_clock(player));
  for (;;) {
    // Moves player.picture on to the latest picture that is due and leaves the first early one
    // waiting. With now at 7000 and pictures at 0, 3003, 6006 and 9009, the first three pass
    // through, 6006 stays as the picture and 9009 waits. Late pictures are decoded but not shown.
    if (player.waiting_pictures.empty()) {
      // After the end the last picture stays in place, so the game can go on fetching it until
      // update changes the status.
      if (player.video_ended) return;
      DecodedPicture picture;
      if (!next_player_picture(player, picture)) {
        player.video_ended = true;
        return;
      }
      player.waiting_pictures.push_back(std::move(picture));
    }
    DecodedPicture& next = player.waiting_pictures.front();
    // Without a current picture the first one is taken whatever its time, so there is something to
    // show.
    if (player.picture && next.pts > now) return;  // not due yet
    player.picture = std::move(next);
    player.waiting_pictures.pop_front();
  }
}

void write_player_frame(GuestMemory& memory, const PsmfPlayer& player, std::uint32_t address,
                        std::uint32_t frame_width) {
  if (!player.picture) return;
  const DecodedPicture& picture = *player.picture;
  const auto [columns, rows] = player_frame_extent(player, picture, frame_width);
  if (columns == 0) return;
  const std::uint32_t bpp = bytes_per_pixel(player.pixel_format);
  // Holds one row at 4 bytes per pixel, which is then packed in this same buffer. packed views the
  // front of it, so row must not be resized inside the loop.
  std::vector<std::uint8_t> row(std::size_t{columns} * 4);
  const std::span<const std::uint8_t> packed(row.data(), std::size_t{columns} * bpp);
  for (std::uint32_t y = 0; y < rows; ++y) {
    // Worked out in 64 bits, so a frame near the top of the address space cannot wrap round to low
    // addresses. The first row outside guest memory ends the writing, and the rows above it stay
    // written. At width 512 and 4 bytes per pixel, row 10 starts 20480 bytes in.
    const std::uint64_t at = address + std::uint64_t{y} * frame_width * bpp;
    if (at > 0xFFFFFFFFu || !memory.valid(static_cast<std::uint32_t>(at), packed.size())) return;
    convert_row_rgba(picture, y, columns, row);
    pack_row_pixels(player.pixel_format, row, columns);
    memory.copy_in(static_cast<std::uint32_t>(at), packed);
  }
}

void register_player(tandril::HleRegistrar& registrar) {
  constexpr const char* kModule = "scePsmfPlayer";
  registrar.bind(kModule, "scePsmfPlayerCreate", create_player);
  registrar.bind(kModule, "scePsmfPlayerDelete", delete_player);
  // The name is given both to the binding and to the handler, which prints it in the trace; keep
  // the two alike.
  registrar.bind(kModule, "scePsmfPlayerSetPsmf", set_player_psmf("scePsmfPlayerSetPsmf"));
  registrar.try_bind(kModule, "scePsmfPlayerSetPsmfCB", set_player_psmf("scePsmfPlayerSetPsmfCB"));
  registrar.bind(kModule, "scePsmfPlayerReleasePsmf", release_psmf);
  registrar.bind(kModule, "scePsmfPlayerStart", start);
  registrar.bind(kModule, "scePsmfPlayerStop", stop);
  registrar.bind(kModule, "scePsmfPlayerBreak", break_player);
  registrar.bind(kModule, "scePsmfPlayerUpdate", update);
  registrar.bind(kModule, "scePsmfPlayerGetVideoData", get_video_data);
  registrar.bind(kModule, "scePsmfPlayerGetAudioData", get_audio_data);
  registrar.bind(kModule, "scePsmfPlayerGetAudioOutSize", get_audio_out_size);
  registrar.bind(kModule, "scePsmfPlayerGetCurrentStatus", get_current_status);
  registrar.bind(kModule, "scePsmfPlayerGetPsmfInfo", get_psmf_info);
  registrar.bind(kModule, "scePsmfPlayerConfigPlayer", config_player);
  registrar.bind(kModule, "scePsmfPlayerChangePlayMode", change_play_mode);
}

}  // namespace velmora::movie

namespace velmora {

void register_psmf_player(tandril::HleRegistrar& registrar) {
  // Creating a player opens an H.264 decoder at once, so without one the whole module stays
  // unbound.
  if (h264_decoder_available()) movie::register_player(registrar);
}

}  // namespace velmora
