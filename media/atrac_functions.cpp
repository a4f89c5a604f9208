/*
 * Answers the game's sceAtrac3plus calls: handlers take their arguments from guest registers, work
 * on a context in one of the shared slots and hand the result back through atrac_trace. A track
 * begins in atrac_set_data, which parses the header, opens the decoder and fills a slot.
 * DecodeData then turns the play position into a coded frame and an offset, has atrac_decode_frame
 * fill the context's samples, copies a piece out and moves the position, looping where asked.
 * Streamed tracks read their frames from a store in the context that set-up and AddStreamData
 * fill; others read guest memory.
 */
#include "media/atrac_functions.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <limits>
#include <span>
#include <vector>

#include "base/hex.h"
#include "base/note_once.h"
#include "base/switches.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/threads/kernel.h"
#include "media/at3_header.h"
#include "media/atrac_stream.h"
#include "media/call_trace.h"

namespace velmora {

namespace {

using tandril::AllegrexContext;
using tandril::GuestMemory;
using tandril::Runtime;
namespace reg = tandril::reg;

CachedFlag trace_atrac("TRACE_ATRAC");

// Arguments one to four arrive in a0-a3 and the fifth in t0, so handlers with five parameters read
// t0 last.
std::uint32_t arg(const AllegrexContext& ctx, unsigned r) { return ctx.gpr[r]; }

// A value written for the game; skipped for address 0.
void put32(GuestMemory& memory, std::uint32_t address, std::uint32_t value) {
  if (address != 0) memory.store32(address, value);
}

// Keeps the bit pattern, so a loop_start of -1 reaches the game as 0xFFFFFFFF.
std::uint32_t as_u32(std::int32_t value) { return static_cast<std::uint32_t>(value); }

// The context of id: 0x80630005 for an id of 6 or more, 0x80630010 for an
// empty slot or, when a track is needed, a context without one.
struct Lookup {
  // Null exactly when error is nonzero, so handlers need to test only one of the two. The slot
  // keeps ownership, and the pointer dies when the slot is reset or refilled.
  AtracContext* context = nullptr;
  std::uint32_t error = 0;
};

// Calls that work before a track is set (SetData, ReleaseAtracID and the low-level pair) pass
// need_track as false. The id is compared before it indexes the slots, and being unsigned it
// cannot slip through as a negative number.
Lookup find_context(std::uint32_t id, bool need_track) {
  if (id >= kAtracSlots) return {nullptr, kAtracErrorBadId};
  AtracContext* context = atrac_contexts()[id].get();
  if (context == nullptr || (need_track && !context->has_data)) return {nullptr, kAtracErrorNoData};
  return {context, 0};
}

// The stereo frames the next DecodeData call delivers from sample next on,
// and whether the loop applies to it.
struct NextPiece {
  // Stereo frames to deliver, at most what is left of one coded frame; 0 when the position lies
  // past the end.
  std::uint64_t count = 0;
  // Index of the coded frame counted from the start of the data chunk, with the decoder delay
  // included.
  std::uint64_t frame = 0;
  // Stereo frames to pass over at the front of the decoded frame.
  std::uint64_t offset = 0;
  bool looping = false;
};

// Works from the position alone and changes nothing, so GetNextSample can announce the very count
// that DecodeData will deliver next.
NextPiece next_piece(const AtracContext& c) {
  NextPiece piece;
  // A position already beyond loop_end, reached by a seek or after the last repeat, no longer
  // loops and plays on to end_sample.
  piece.looping = c.loop_start >= 0 && c.loop_count != 0 && c.loop_end >= c.next_sample;
  const std::int64_t end = piece.looping ? c.loop_end : c.end_sample;
  const std::uint64_t spf = atrac_samples_per_frame(c);
  // Sample 0 of the track lies skip samples into the decoded output. With 2048 samples per frame
  // and a skip of 368, sample 0 gives frame 0, offset 368 and at most 1680 samples; the next call
  // starts at sample 1680, which is frame 1, offset 0.
  const std::uint64_t d = static_cast<std::uint64_t>(std::max(c.next_sample, 0)) + c.skip;
  piece.frame = d / spf;
  piece.offset = d % spf;
  // Both ends are inclusive, hence the + 1: at sample 4000 with an end of 4999 there are 1000
  // left. The sum is signed so that a position past the end goes negative and is raised to 0 below
  // instead of wrapping.
  const std::int64_t left = end - c.next_sample + 1;
  piece.count =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(left, 0)), spf - piece.offset);
  return piece;
}

// ---- Setting tracks and slots ----

void finish_set_data(AllegrexContext& ctx, std::string_view name, const AtracSetDataResult& result) {
  atrac_trace(ctx, name, result.code, result.detail);
}

// Passes a1 both as the bytes loaded and as the buffer size, since the buffer counts as full. The
// track still becomes streamed if its file is larger than that.
void atrac_set_data_and_get_id(Runtime& runtime, AllegrexContext& ctx) {
  finish_set_data(
      ctx, "sceAtracSetDataAndGetID",
      atrac_set_data(runtime.memory(), std::nullopt, arg(ctx, reg::a0), arg(ctx, reg::a1), arg(ctx, reg::a1), false));
}

// Here the buffer may be only partly filled: a1 is what has been read so far and a2 the whole
// size. The track is streamed even if the file would fit.
void atrac_set_halfway_buffer_and_get_id(Runtime& runtime, AllegrexContext& ctx) {
  finish_set_data(
      ctx, "sceAtracSetHalfwayBufferAndGetID",
      atrac_set_data(runtime.memory(), std::nullopt, arg(ctx, reg::a0), arg(ctx, reg::a1), arg(ctx, reg::a2), true));
}

// Reserves the lowest free slot with a context that has no track yet. Calls that need a track
// answer 0x80630010 for it until SetData succeeds.
void atrac_get_atrac_id(Runtime&, AllegrexContext& ctx) {
  AtracSlots& slots = atrac_contexts();
  for (std::size_t id = 0; id < slots.size(); ++id) {
    if (slots[id] != nullptr) continue;
    slots[id] = AtracContext::create();
    slots[id]->codec_type = arg(ctx, reg::a0);
    return atrac_trace(ctx, "sceAtracGetAtracID", static_cast<std::uint32_t>(id), "");
  }
  atrac_trace(ctx, "sceAtracGetAtracID", kAtracErrorNoFreeSlot, "");
}

void atrac_set_data_of_id(Runtime& runtime, AllegrexContext& ctx) {
  constexpr std::string_view name = "sceAtracSetData";
  const std::uint32_t id = arg(ctx, reg::a0);
  const Lookup found = find_context(id, false);
  if (found.context == nullptr) return atrac_trace(ctx, name, found.error, "");
  // A successful atrac_set_data puts a new context in the slot and frees the old one, so
  // found.context must not be used after this call. On failure the old context stays in place.
  AtracSetDataResult result =
      atrac_set_data(runtime.memory(), id, arg(ctx, reg::a1), arg(ctx, reg::a2), arg(ctx, reg::a2), false);
  // The shared set-up answers with the slot number, which suits the GetID calls; this one reports
  // plain success as 0.
  if (!result.failed) result.code = 0;
  finish_set_data(ctx, name, result);
}

void atrac_reinit(Runtime&, AllegrexContext& ctx) { atrac_trace(ctx, "sceAtracReinit", 0, ""); }

void atrac_release_atrac_id(Runtime&, AllegrexContext& ctx) {
  const std::uint32_t id = arg(ctx, reg::a0);
  const Lookup found = find_context(id, false);
  if (found.context == nullptr) return atrac_trace(ctx, "sceAtracReleaseAtracID", found.error, "");
  // Frees the context with its decoder and store; found.context dangles from here on.
  atrac_contexts()[id].reset();
  atrac_trace(ctx, "sceAtracReleaseAtracID", 0, "");
}

// ---- The low-level decoder ----

// ATRAC3's codec setup for the low-level decoder.
std::vector<std::uint8_t> low_level_atrac3_setup(std::uint32_t channels, std::uint32_t frame_size) {
  // Two channels in frames of 192 bytes or fewer give 1; two channels in 304 bytes, or a single
  // channel, give 0.
  const std::uint16_t mode = channels == 2 && frame_size <= 192 ? 1 : 0;  // 1: joint stereo
  std::vector<std::uint8_t> setup;
  const auto put16 = [&setup](std::uint16_t value) {
    setup.push_back(static_cast<std::uint8_t>(value));
    setup.push_back(static_cast<std::uint8_t>(value >> 8));
  };
  put16(1);
  put16(1024);  // samples per channel, a 32-bit value
  put16(0);
  put16(mode);
  put16(mode);
  put16(1);
  put16(0);
  return setup;
}

// Opens the context's own decoder from three words at a1: coded channels, output channels and
// frame size. It needs no track, only an id, and the codec comes from the type GetAtracID was
// given.
void atrac_low_level_init_decoder(Runtime& runtime, AllegrexContext& ctx) {
  constexpr std::string_view name = "sceAtracLowLevelInitDecoder";
  const Lookup found = find_context(arg(ctx, reg::a0), false);
  if (found.context == nullptr) return atrac_trace(ctx, name, found.error, "");
  AtracContext& c = *found.context;
  GuestMemory& memory = runtime.memory();
  const std::uint32_t params = arg(ctx, reg::a1);
  // The three words span 12 bytes, checked together before the first is read.
  if (!memory.valid(params, 12)) return atrac_trace(ctx, name, kAtracErrorBadCodecParameters, "");
  const std::uint32_t channels = memory.read32(params);
  const std::uint32_t out_channels = memory.read32(params + 4);
  const std::uint32_t frame_size = memory.read32(params + 8);
  // Any type other than 0x1001 is taken as ATRAC3plus.
  const bool plus = c.codec_type != kAtracCodecAtrac3;
  const std::vector<std::uint8_t> setup =
      plus ? std::vector<std::uint8_t>{} : low_level_atrac3_setup(channels, frame_size);
  // A refusal leaves the flag false even if an earlier init had succeeded, so low-level decoding
  // stays shut until an init works.
  c.low_level_open = c.decoder.open && c.decoder.open(plus, channels, frame_size, setup);
  c.low_level_frame_size = frame_size;
  // Everything except 1 counts as stereo, so the decode step has just two output layouts to
  // handle.
  c.low_level_channels = out_channels == 1 ? 1 : 2;
  std::string detail = std::string(plus ? "ATRAC3plus" : "ATRAC3") + " channels=" + std::to_string(channels) +
                       " out=" + std::to_string(out_channels) + " frame=" + std::to_string(frame_size);
  if (!c.low_level_open) detail += " (the decoder refused it)";
  atrac_trace(ctx, name, c.low_level_open ? 0 : kAtracErrorBadCodecParameters, detail);
}

// Decodes one coded frame from a1 into a3 with no play position, loop or store involved. Each call
// consumes exactly the frame size fixed at init.
void atrac_low_level_decode(Runtime& runtime, AllegrexContext& ctx) {
  constexpr std::string_view name = "sceAtracLowLevelDecode";
  const Lookup found = find_context(arg(ctx, reg::a0), false);
  if (found.context == nullptr) return atrac_trace(ctx, name, found.error, "");
  AtracContext& c = *found.context;
  if (!c.low_level_open) return atrac_trace(ctx, name, kAtracErrorBadCodecParameters, "");
  GuestMemory& memory = runtime.memory();
  const std::uint32_t source = arg(ctx, reg::a1);
  const std::uint32_t consumed_at = arg(ctx, reg::a2);
  const std::uint32_t output = arg(ctx, reg::a3);
  const std::uint32_t written_at = arg(ctx, reg::t0);

  const bool plus = c.codec_type != kAtracCodecAtrac3;
  // Room for one whole frame in stereo, 4096 values for ATRAC3plus or 2048 for ATRAC3, since the
  // decode operation yields stereo whatever the game asked for.
  std::vector<std::int16_t> samples(plus ? 2 * kAtrac3PlusSamplesPerFrame : 2 * kAtrac3SamplesPerFrame);
  std::uint64_t count = 0;
  // A source range that has no host pointer leaves count at 0; the call then still answers 0 and
  // reports 0 bytes written.
  if (const std::uint8_t* frame = memory.host_pointer_const(source, c.low_level_frame_size);
      frame != nullptr && c.decoder.decode) {
    count = c.decoder.decode(std::span(frame, c.low_level_frame_size), samples);
  }
  // Two bytes per sample and channel: 2048 stereo frames make 8192 bytes, or 4096 when mixed down
  // to mono.
  const std::uint64_t bytes = count * c.low_level_channels * 2;
  if (count > 0 && memory.valid(output, bytes)) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::int32_t left = samples[2 * i];
      const std::int32_t right = samples[2 * i + 1];
      if (c.low_level_channels == 1) {
        // The channels are held in 32 bits, so adding two loud samples cannot overflow before the
        // halving: 30000 and 32000 give 31000.
        memory.store16(static_cast<std::uint32_t>(output + 2 * i), static_cast<std::uint16_t>((left + right) / 2));
      } else {
        memory.store16(static_cast<std::uint32_t>(output + 4 * i), static_cast<std::uint16_t>(left));
        memory.store16(static_cast<std::uint32_t>(output + 4 * i + 2), static_cast<std::uint16_t>(right));
      }
    }
  }
  if (consumed_at != 0 && memory.valid(consumed_at, 4)) memory.store32(consumed_at, c.low_level_frame_size);
  if (written_at != 0 && memory.valid(written_at, 4)) memory.store32(written_at, static_cast<std::uint32_t>(bytes));
  atrac_trace(ctx, name, 0, count == 0 ? "nothing decoded" : "");
}

// ---- Decoding ----

void atrac_decode_data(Runtime& runtime, AllegrexContext& ctx) {
  constexpr std::string_view name = "sceAtracDecodeData";
  const Lookup found = find_context(arg(ctx, reg::a0), true);
  if (found.context == nullptr) return atrac_trace(ctx, name, found.error, "");
  AtracContext& c = *found.context;
  GuestMemory& memory = runtime.memory();
  const std::uint32_t output = arg(ctx, reg::a1);
  const std::uint32_t count_at = arg(ctx, reg::a2);
  const std::uint32_t finished_at = arg(ctx, reg::a3);
  const std::uint32_t remain_at = arg(ctx, reg::t0);

  // Written before the end test so that a call on a finished track reports it as well; after a
  // decode it is written again for the new position.
  put32(memory, remain_at, as_u32(atrac_remain_frames(c)));
  const std::int32_t at = c.next_sample;
  if (c.next_sample > c.end_sample) {
    put32(memory, count_at, 0);
    put32(memory, finished_at, 1);
    const std::string position = std::to_string(at);
    return atrac_trace(ctx, name, kAtracErrorAllDecoded, "at=" + position + " count=0 next=" + position + " end");
  }

  // Taken before the position moves, as the copy, the advance and the loop test all refer to this
  // one piece.
  const NextPiece piece = next_piece(c);
  // On failure the samples are zeros, yet the position still advances by the full count, so timing
  // is kept and the gap is heard as silence.
  const bool decoded = atrac_decode_frame(memory, c, piece.frame);
  if (!decoded && c.streamed) {
    tandril::note_once("atrac-underrun",
                       "[atrac] a streamed track was decoded past the data the game had added; that frame is silent");
  }
  if (output != 0) {
    // The one write that is skipped rather than ending the run: sound the
    // game cannot take is dropped and the track plays on.
    if (std::uint8_t* out = memory.host_pointer(output, piece.count * 4); out != nullptr) {
      // Two values per stereo frame. Offset plus count never exceeds the samples per frame, so the
      // copy stays inside the buffer atrac_decode_frame sized.
      const std::int16_t* from = c.samples.data() + 2 * piece.offset;
      for (std::uint64_t i = 0; i < 2 * piece.count; ++i) {
        // Stored low byte first, as the PSP reads it, whatever the byte order of the host.
        const auto value = static_cast<std::uint16_t>(from[i]);
        out[2 * i] = static_cast<std::uint8_t>(value);
        out[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
      }
    }
  }

  c.next_sample = static_cast<std::int32_t>(c.next_sample + static_cast<std::int64_t>(piece.count));
  // loop_end itself is played, hence the strict comparison. With a loop of 1000 to 4999 and a
  // position of 4000, a piece of 1000 moves to 5000, which turns back to 1000.
  if (piece.looping && c.next_sample > c.loop_end) {
    c.next_sample = c.loop_start;
    ++c.decode_wraps;
    // Only a positive count runs down; a negative one stays and loops forever. From 1, one jump
    // back leaves 0, and the next pass runs through loop_end to the end of the track.
    if (c.loop_count > 0) --c.loop_count;
  }
  // Runs after the loop has settled next_sample and decode_wraps, so the store is trimmed against
  // the position that will be played next.
  if (c.streamed) atrac_trim_store(c);

  // Set together with the last samples; a further call then takes the early exit with 0x80630024.
  const bool finished = c.next_sample > c.end_sample;
  put32(memory, count_at, static_cast<std::uint32_t>(piece.count));
  put32(memory, finished_at, finished ? 1 : 0);
  put32(memory, remain_at, as_u32(atrac_remain_frames(c)));
  std::string detail =
      "at=" + std::to_string(at) + " count=" + std::to_string(piece.count) + " next=" + std::to_string(c.next_sample);
  if (!decoded) detail += " (silent)";
  if (finished) detail += " end";
  atrac_trace(ctx, name, 0, detail);
}

// ---- Queries ----

void atrac_get_remain_frame(Runtime& runtime, AllegrexContext& ctx) {
  constexpr std::string_view name = "sceAtracGetRemainFrame";
  const Lookup found = find_context(arg(ctx, reg::a0), true);
  if (found.context == nullptr) return atrac_trace(ctx, name, found.error, "");
  const std::int32_t remain = atrac_remain_frames(*found.context);
  put32(runtime.memory(), arg(ctx, reg::a1), as_u32(remain));
  atrac_trace(ctx, name, 0, "remain=" + std::to_string(remain));
}

// Loop points of a track without a loop go out as -1 in both words.
void atrac_get_sound_sample(Runtime& runtime, AllegrexContext& ctx) {
  constexpr std::string_view name = "sceAtracGetSoundSample";
  const Lookup found = find_context(arg(ctx, reg::a0), true);
  if (found.context == nullptr) return atrac_trace(ctx, name, found.error, "");
  const AtracContext& c = *found.context;
  GuestMemory& memory = runtime.memory();
  put32(memory, arg(ctx, reg::a1), as_u32(c.end_sample));
  put32(memory, arg(ctx, reg::a2), as_u32(c.loop_start));
  put32(memory, arg(ctx, reg::a3), as_u32(c.loop_end));
  atrac_trace(ctx, name, 0, "");
}

void atrac_get_max_sample(Runtime& runtime, AllegrexContext& ctx) {
  constexpr std::string_view name = "sceAtracGetMaxSample";
  const Lookup found = find_context(arg(ctx, reg::a0), true);
  if (found.context == nullptr) return atrac_trace(ctx, name, found.error, "");
  const std::uint32_t spf = atrac_samples_per_frame(*found.context);
  runtime.memory().store32(arg(ctx, reg::a1), spf);
  atrac_trace(ctx, name, 0, "samples=" + std::to_string(spf));
}

void atrac_get_bitrate(Runtime& runtime, AllegrexContext& ctx) {
  constexpr std::string_view name = "sceAtracGetBitrate";
  const Lookup found = find_context(arg(ctx, reg::a0), true);
  if (found.context == nullptr) return atrac_trace(ctx, name, found.error, "");
  const AtracContext& c = *found.context;
  const std::uint32_t b = c.block_align * 352800u;  // in 32 bits, as the PSP computes it
  // ATRAC3plus rounds to a multiple of 16: a block align of 744 gives 262483200, then 128, and 136
  // with the low four bits cleared is 128. ATRAC3 rounds to the nearest unit instead: 384 gives
  // 135475200, then 135475, and 135986 / 1024 is 132.
  const std::uint32_t kbps = c.atrac3plus != 0 ? ((b / 2048000u) + 8u) & ~15u : (b / 1000u + 511u) / 1024u;
  runtime.memory().store32(arg(ctx, reg::a1), kbps);
  atrac_trace(ctx, name, 0, "kbps=" + std::to_string(kbps));
}

void atrac_set_loop_num(Runtime&, AllegrexContext& ctx) {
  constexpr std::string_view name = "sceAtracSetLoopNum";
  const Lookup found = find_context(arg(ctx, reg::a0), true);
  if (found.context == nullptr) return atrac_trace(ctx, name, found.error, "");
  AtracContext& c = *found.context;
  // A negative loop_start marks a track without a loop, for which even a count of 0 is refused.
  if (c.loop_start < 0) return atrac_trace(ctx, name, kAtracErrorNoLoop, "");
  // Read as signed, so 0xFFFFFFFF becomes -1 and loops without end. The count is of repeats still
  // to come, so 1 plays the looped part twice.
  c.loop_count = static_cast<std::int32_t>(arg(ctx, reg::a1));
  if (c.streamed) atrac_rewind_supply_for_loop(c);
  atrac_trace(ctx, name, 0, "");
}

void atrac_get_loop_status(Runtime& runtime, AllegrexContext& ctx) {
  constexpr std::string_view name = "sceAtracGetLoopStatus";
  const Lookup found = find_context(arg(ctx, reg::a0), true);
  if (found.context == nullptr) return atrac_trace(ctx, name, found.error, "");
  const AtracContext& c = *found.context;
  put32(runtime.memory(), arg(ctx, reg::a1), as_u32(c.loop_count));
  // The flag is 1 only while repeats remain, so it drops to 0 after the last jump back although
  // the track still has loop points.
  put32(runtime.memory(), arg(ctx, reg::a2), c.loop_start >= 0 && c.loop_count != 0 ? 1 : 0);
  atrac_trace(ctx, name, 0, "");
}

void atrac_get_next_decode_position(Runtime& runtime, AllegrexContext& ctx) {
  constexpr std::string_view name = "sceAtracGetNextDecodePosition";
  const Lookup found = find_context(arg(ctx, reg::a0), true);
  if (found.context == nullptr) return atrac_trace(ctx, name, found.error, "");
  const AtracContext& c = *found.context;
  // Past the end only the error is returned and the game's word is left as it was.
  if (c.next_sample > c.end_sample) return atrac_trace(ctx, name, kAtracErrorAllDecoded, "");
  put32(runtime.memory(), arg(ctx, reg::a1), as_u32(c.next_sample));
  atrac_trace(ctx, name, 0, "position=" + std::to_string(c.next_sample));
}

void atrac_get_stream_data_info(Runtime& runtime, AllegrexContext& ctx) {
  constexpr std::string_view name = "sceAtracGetStreamDataInfo";
  const Lookup found = find_context(arg(ctx, reg::a0), true);
  if (found.context == nullptr) return atrac_trace(ctx, name, found.error, "");
  const AtracContext& c = *found.context;
  // A track held whole in its buffer has no room to fill, and its next file offset is the end of
  // the file, which tells the game that nothing more is wanted.
  const AtracStreamInfo info =
      c.streamed ? atrac_stream_data_info(c) : AtracStreamInfo{c.buffer_address, 0, c.file_size};
  const auto write = static_cast<std::uint32_t>(info.write_address);
  // Clamped before narrowing, so a value beyond 32 bits becomes the largest one rather than a
  // small remainder.
  const auto room = static_cast<std::uint32_t>(std::min(info.room, kU32Max));
  const auto from = static_cast<std::uint32_t>(std::min(info.file_offset, kU32Max));
  GuestMemory& memory = runtime.memory();
  put32(memory, arg(ctx, reg::a1), write);
  put32(memory, arg(ctx, reg::a2), room);
  put32(memory, arg(ctx, reg::a3), from);
  atrac_trace(ctx, name, 0,
              "write=" + hex_u32(write) + " bytes=" + std::to_string(room) + " from=" + std::to_string(from));
}

void atrac_get_internal_error_info(Runtime& runtime, AllegrexContext& ctx) {
  constexpr std::string_view name = "sceAtracGetInternalErrorInfo";
  const Lookup found = find_context(arg(ctx, reg::a0), true);
  if (found.context == nullptr) return atrac_trace(ctx, name, found.error, "");
  put32(runtime.memory(), arg(ctx, reg::a1), 0);
  atrac_trace(ctx, name, 0, "");
}

void atrac_get_second_buffer_info(Runtime& runtime, AllegrexContext& ctx) {
  constexpr std::string_view name = "sceAtracGetSecondBufferInfo";
  const Lookup found = find_context(arg(ctx, reg::a0), true);
  if (found.context == nullptr) return atrac_trace(ctx, name, found.error, "");
  put32(runtime.memory(), arg(ctx, reg::a1), 0);
  put32(runtime.memory(), arg(ctx, reg::a2), 0);
  atrac_trace(ctx, name, kAtracErrorNoSecondBuffer, "");
}

void atrac_add_stream_data(Runtime& runtime, AllegrexContext& ctx) {
  constexpr std::string_view name = "sceAtracAddStreamData";
  const Lookup found = find_context(arg(ctx, reg::a0), true);
  if (found.context == nullptr) return atrac_trace(ctx, name, found.error, "");
  AtracContext& c = *found.context;
  const std::uint32_t n = arg(ctx, reg::a1);
  // A whole track needs no more data: adding 0 bytes succeeds, anything else is refused.
  if (!c.streamed) return atrac_trace(ctx, name, n != 0 ? kAtracErrorStreamRequest : 0, "not streamed");
  // Asks the same function that GetStreamDataInfo answers from, so the bytes are picked up where
  // the game was told to write them. The address is taken before the store changes the supply
  // state.
  const AtracStreamInfo info = atrac_stream_data_info(c);
  // Filling the room exactly is allowed; one byte more is refused and nothing is stored.
  if (n > info.room) {
    return atrac_trace(ctx, name, kAtracErrorStreamRequest,
                       "more than the " + std::to_string(info.room) + " bytes there was room for");
  }
  atrac_store_stream_data(runtime.memory(), c, info.write_address, n);
  atrac_trace(ctx, name, 0, "written=" + std::to_string(c.stored_end) + " next=" + std::to_string(c.stream_next));
}

void atrac_get_next_sample(Runtime& runtime, AllegrexContext& ctx) {
  constexpr std::string_view name = "sceAtracGetNextSample";
  const Lookup found = find_context(arg(ctx, reg::a0), true);
  if (found.context == nullptr) return atrac_trace(ctx, name, found.error, "");
  const AtracContext& c = *found.context;
  const std::uint64_t count = c.next_sample > c.end_sample ? 0 : next_piece(c).count;
  put32(runtime.memory(), arg(ctx, reg::a1), static_cast<std::uint32_t>(count));
  atrac_trace(ctx, name, 0, "samples=" + std::to_string(count));
}

void atrac_get_buffer_info_for_resetting(Runtime& runtime, AllegrexContext& ctx) {
  constexpr std::string_view name = "sceAtracGetBufferInfoForResetting";
  const Lookup found = find_context(arg(ctx, reg::a0), true);
  if (found.context == nullptr) return atrac_trace(ctx, name, found.error, "");
  const AtracContext& c = *found.context;
  const auto sample = static_cast<std::int32_t>(arg(ctx, reg::a1));
  const std::uint32_t record = arg(ctx, reg::a2);
  // The missing record is reported ahead of a bad sample when both are wrong.
  if (record == 0) return atrac_trace(ctx, name, kAtracErrorStreamRequest, "");
  if (sample < 0 || sample > c.end_sample) return atrac_trace(ctx, name, kAtracErrorBadSample, "");
  const std::array<std::uint32_t, 8> words = atrac_buffer_info_for_resetting(c, sample);
  // The record is eight consecutive words, 32 bytes, and is written only once the sample has been
  // accepted.
  for (std::size_t i = 0; i < words.size(); ++i) {
    runtime.memory().store32(static_cast<std::uint32_t>(record + 4 * i), words[i]);
  }
  atrac_trace(ctx, name, 0, "");
}

// Moves the play position to any sample from 0 to end_sample. For a track that is not streamed the
// decoder is left alone here; atrac_decode_frame notices the jump at the next decode and flushes
// then. The loop count is not changed here.
void atrac_reset_play_position(Runtime& runtime, AllegrexContext& ctx) {
  constexpr std::string_view name = "sceAtracResetPlayPosition";
  const Lookup found = find_context(arg(ctx, reg::a0), true);
  if (found.context == nullptr) return atrac_trace(ctx, name, found.error, "");
  AtracContext& c = *found.context;
  const auto sample = static_cast<std::int32_t>(arg(ctx, reg::a1));
  if (sample < 0 || sample > c.end_sample) return atrac_trace(ctx, name, kAtracErrorBadSample, "");
  // Only a streamed track uses a2, as the supply has to restart around the new sample too.
  if (c.streamed) atrac_reset_stream(runtime.memory(), c, sample, arg(ctx, reg::a2));
  c.next_sample = sample;
  atrac_trace(ctx, name, 0, "");
}

}  // namespace

bool atrac_trace_enabled() { return trace_atrac.get(); }

// Sets the game's return value whether or not tracing is on, so every path through a handler must
// end here; one that skipped it would leave the game without a result.
void atrac_trace(AllegrexContext& ctx, std::string_view name, std::uint32_t result, const std::string& detail) {
  if (atrac_trace_enabled()) movie::write_media_call_trace("[atrac]", name, ctx, result, detail, 4);
  tandril::Kernel::instance().set_return(ctx, result);
}

// Builds the new context aside and moves it into a slot as the last step. Every failure before
// that drops it and leaves the slots untouched. With no id it takes the lowest free slot, and on
// success the code is the slot number.
AtracSetDataResult atrac_set_data(GuestMemory& memory, std::optional<std::uint32_t> id, std::uint32_t buffer,
                                  std::uint32_t loaded, std::uint32_t buffer_size, bool streamed) {
  std::unique_ptr<AtracContext> context = AtracContext::create();
  AtracContext& c = *context;
  if (loaded > buffer_size) return {kAtracErrorSizeTooSmall, true, "read size past the buffer"};
  const At3HeaderResult header = parse_at3_header(memory, buffer, loaded, c);
  if (header.failed) return {header.code, true, "bad header"};
  // A buffer too small for the whole file forces streaming even if the caller did not ask for it.
  if (buffer_size < c.file_size) streamed = true;
  // Uses the layout parse_at3_header has just written into c, so it cannot move above the parse.
  if (!c.decoder.open || !c.decoder.open(c.atrac3plus != 0, c.channels, c.block_align, c.extradata)) {
    return {kAtracErrorBadCodecParameters, true, "decoder refused the stream"};
  }

  AtracSlots& slots = atrac_contexts();
  std::size_t slot = slots.size();
  if (id.has_value()) {
    // The SetData handler has already passed this id through find_context, so it is below 6 here.
    slot = *id;
  } else {
    slot = static_cast<std::size_t>(std::find(slots.begin(), slots.end(), nullptr) - slots.begin());
    if (slot == slots.size()) return {kAtracErrorNoFreeSlot, true, ""};
  }

  c.has_data = true;
  c.buffer_address = buffer;
  c.buffer_size = buffer_size;
  c.streamed = streamed;
  // The bytes read so far become the first supply; a streamed track decodes from the store, not
  // from the game's buffer.
  if (streamed) atrac_store_stream_data(memory, c, buffer, loaded);

  std::string detail = "file=" + std::to_string(c.file_size) + " align=" + std::to_string(c.block_align) +
                       " channels=" + std::to_string(c.channels) + " end=" + std::to_string(c.end_sample) +
                       " loop=" + std::to_string(c.loop_start) + ".." + std::to_string(c.loop_end) +
                       " skip=" + std::to_string(c.skip);
  if (streamed) {
    detail += " streamed, " + std::to_string(loaded) + " of it in a buffer of " + std::to_string(buffer_size);
  }
  // Replaces, and thereby frees, whatever context the slot held. c refers to the moved object,
  // which now belongs to the slot.
  slots[slot] = std::move(context);
  return {static_cast<std::uint32_t>(slot), false, detail};
}

// Decodes coded frame f into c.samples, which the caller must already have sized. Returns false
// without calling the decoder when the frame is not wholly at hand.
bool atrac_decode_packet(GuestMemory& memory, AtracContext& c, std::uint64_t f) {
  const std::uint64_t align = c.block_align;
  if (align == 0 || !c.decoder.decode) return false;
  // A file offset: with data at 100 and 744 bytes per frame, frame 2 starts at 1588. The 64-bit
  // product cannot wrap for large frame numbers as a 32-bit one would.
  const std::uint64_t p = c.data_offset + f * align;
  std::vector<std::uint8_t> packet;
  if (!c.streamed) {
    // The frame must end inside both the data chunk and the game's buffer, whichever stops first.
    const std::uint64_t limit = std::min<std::uint64_t>(std::uint64_t{c.data_offset} + c.data_size, c.buffer_size);
    const std::uint64_t address = std::uint64_t{c.buffer_address} + p;
    if (p + align > limit || address + align > kU32Max + 1) return false;
    packet.resize(align);
    memory.copy_out(static_cast<std::uint32_t>(address), packet);
  } else {
    // The store begins at file offset store_base, so p is checked against that window and then
    // made relative to it. A frame whose tail has not been supplied yet is refused whole.
    if (p < c.store_base || p + align > c.store_base + c.store.size()) return false;
    const auto from = c.store.begin() + static_cast<std::ptrdiff_t>(p - c.store_base);
    packet.assign(from, from + static_cast<std::ptrdiff_t>(align));
  }
  return c.decoder.decode(packet, c.samples) > 0;
}

// Leaves frame f in c.samples, or silence if it cannot be decoded, and keeps the decoder in step
// with the frame order.
bool atrac_decode_frame(GuestMemory& memory, AtracContext& c, std::uint64_t f) {
  // Several pieces can come from one frame, as when a loop ends in the middle of it; the samples
  // are then reused and the decoder does not see the same frame twice.
  if (c.last_frame >= 0 && static_cast<std::uint64_t>(c.last_frame) == f) return true;
  c.samples.resize(2 * std::size_t{atrac_samples_per_frame(c)});
  // A seek or a loop jump breaks the sequence the decoder's inner state depends on. The state is
  // cleared and up to two earlier frames are run through to rebuild it: frame 5 is preceded by 3
  // and 4, frame 1 by 0, frame 0 by none. Their output is overwritten, and a failure among them is
  // ignored.
  if (f != c.next_frame) {
    if (c.decoder.flush) c.decoder.flush();
    for (std::uint64_t warm = f >= 2 ? f - 2 : 0; warm < f; ++warm) atrac_decode_packet(memory, c, warm);
  }
  const bool decoded = atrac_decode_packet(memory, c, f);
  // Without this the samples of a previous or warm-up frame would be played in place of the
  // missing one.
  if (!decoded) std::fill(c.samples.begin(), c.samples.end(), std::int16_t{0});
  // Advances after a failure too, so the following frame continues without a flush.
  c.next_frame = f + 1;
  c.last_frame = static_cast<std::int64_t>(std::min<std::uint64_t>(f, std::numeric_limits<std::int64_t>::max()));
  return decoded;
}

// Ties each function name to its handler under the sceAtrac3plus library; a handler missing from
// the table is never reached by the game.
void register_atrac_functions(tandril::HleRegistrar& registrar) {
  struct Row {
    const char* name;
    void (*handler)(Runtime&, AllegrexContext&);
    // Chooses try_bind over bind; set only for the two low-level functions.
    bool lenient;
  };
  static constexpr Row kRows[] = {
      {"sceAtracSetDataAndGetID", &atrac_set_data_and_get_id, false},
      {"sceAtracSetHalfwayBufferAndGetID", &atrac_set_halfway_buffer_and_get_id, false},
      {"sceAtracGetAtracID", &atrac_get_atrac_id, false},
      {"sceAtracSetData", &atrac_set_data_of_id, false},
      {"sceAtracLowLevelInitDecoder", &atrac_low_level_init_decoder, true},
      {"sceAtracLowLevelDecode", &atrac_low_level_decode, true},
      {"sceAtracReinit", &atrac_reinit, false},
      {"sceAtracReleaseAtracID", &atrac_release_atrac_id, false},
      {"sceAtracDecodeData", &atrac_decode_data, false},
      {"sceAtracGetRemainFrame", &atrac_get_remain_frame, false},
      {"sceAtracGetSoundSample", &atrac_get_sound_sample, false},
      {"sceAtracGetMaxSample", &atrac_get_max_sample, false},
      {"sceAtracGetBitrate", &atrac_get_bitrate, false},
      {"sceAtracSetLoopNum", &atrac_set_loop_num, false},
      {"sceAtracGetLoopStatus", &atrac_get_loop_status, false},
      {"sceAtracGetNextDecodePosition", &atrac_get_next_decode_position, false},
      {"sceAtracGetStreamDataInfo", &atrac_get_stream_data_info, false},
      {"sceAtracGetInternalErrorInfo", &atrac_get_internal_error_info, false},
      {"sceAtracGetSecondBufferInfo", &atrac_get_second_buffer_info, false},
      {"sceAtracAddStreamData", &atrac_add_stream_data, false},
      {"sceAtracGetNextSample", &atrac_get_next_sample, false},
      {"sceAtracGetBufferInfoForResetting", &atrac_get_buffer_info_for_resetting, false},
      {"sceAtracResetPlayPosition", &atrac_reset_play_position, false},
  };
  for (const Row& row : kRows) {
    if (row.lenient) {
      registrar.try_bind("sceAtrac3plus", row.name, row.handler);
    } else {
      registrar.bind("sceAtrac3plus", row.name, row.handler);
    }
  }
}

}  // namespace velmora
