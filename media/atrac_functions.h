#pragma once

// The sceAtrac3plus functions: the game plays ATRAC3 and ATRAC3plus music from
// AT3 files it loads into its own memory, whole or piece by piece (streamed,
// atrac_stream.h), in six contexts addressed by id 0-5, and decodes raw frames
// with the two low-level functions. Decoded sound is 16-bit stereo written
// into the game's buffers. Every handler runs on the emulation thread, never
// waits and ends through atrac_trace.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media/atrac_context.h"

namespace tandril {
class GuestMemory;
class HleRegistrar;
struct AllegrexContext;
}  // namespace tandril

namespace velmora {

// FARROW_TRACE_ATRAC (read once).
bool atrac_trace_enabled();

// Ends a handler: with the trace on, prints "[atrac] <name>(a0, a1, a2, a3) ->
// <result>" and the detail after a blank when there is one, then sets the
// call's result.
void atrac_trace(tandril::AllegrexContext& ctx, std::string_view name, std::uint32_t result, const std::string& detail);

struct AtracSetDataResult {
  std::uint32_t code = 0;  // the id, or an error code when failed
  bool failed = false;
  std::string detail;
};

// Sets a track from the AT3 file at buffer (loaded bytes of it in a buffer of
// buffer_size bytes) into slot id, or into the first free slot without an id.
// A new context is built aside; the slot changes only on success. A buffer
// smaller than the file makes the track streamed whatever streamed says.
AtracSetDataResult atrac_set_data(tandril::GuestMemory& memory, std::optional<std::uint32_t> id, std::uint32_t buffer,
                                  std::uint32_t loaded, std::uint32_t buffer_size, bool streamed);

// Fetches frame f (from the game's buffer, or from the store of a streamed
// track) and decodes it into samples; false when its bytes are not there or
// nothing came out.
bool atrac_decode_packet(tandril::GuestMemory& memory, AtracContext& context, std::uint64_t f);

// Makes frame f's samples current: the cached frame at once; a frame that does
// not continue the decoder first flushes it and decodes the two frames before
// f as warm-up. On failure the samples are silence. False when f was not
// decoded.
bool atrac_decode_frame(tandril::GuestMemory& memory, AtracContext& context, std::uint64_t f);

// The 23 sceAtrac3plus handlers (the two low-level ones only when the NID
// table has them).
void register_atrac_functions(tandril::HleRegistrar& registrar);

}  // namespace velmora
