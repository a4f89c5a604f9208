/*
 * Keeps the movie contexts and YCbCr pictures in one function-local static that lookups, handlers
 * and the reset share. It also moves words and access-unit records through guest memory, and gives
 * the family's handlers their common ending, which traces the call and returns its result.
 */
#include "media/mpeg_context.h"

#include <iostream>

#include "base/hex.h"
#include "base/switches.h"
#include "kernel/threads/kernel.h"
#include "media/call_trace.h"
#include "media/movie_state.h"

namespace velmora {

bool movie_active() { return !movie::mpeg_contexts().contexts.empty(); }

}  // namespace velmora

namespace velmora::movie {

namespace {

CachedFlag trace_mpeg("TRACE_MPEG");

}  // namespace

MpegState& mpeg_contexts() {
  static MpegState state;
  return state;
}

MpegContext* find_mpeg_context(std::uint32_t handle) {
  MpegState& state = mpeg_contexts();
  auto it = state.contexts.find(handle);
  return it == state.contexts.end() ? nullptr : it->second.get();
}

MpegGuestCall& mpeg_guest_call() {
  static MpegGuestCall call;
  return call;
}

void reset_mpeg_state() {
  MpegState& state = mpeg_contexts();
  state.contexts.clear();
  state.stream_packets = 0;
  state.pictures.clear();
  // An empty function means that no test callback is installed.
  mpeg_guest_call() = nullptr;
  set_h264_decoder_available_for_testing(std::nullopt);
}

std::uint32_t read_guest_be32(const tandril::GuestMemory& memory, std::uint32_t address) {
  std::uint32_t value = 0;
  // Earlier bytes move up as later ones arrive: 00 00 08 00 becomes 0x800, which is 2048.
  for (std::uint32_t i = 0; i < 4; ++i) value = (value << 8) | memory.read8(address + i);
  return value;
}

void write_au_record(tandril::GuestMemory& memory, std::uint32_t address, const ElementaryFrame& unit) {
  if (address == 0) return;
  // Going through unsigned keeps the bit pattern, so a time stamp of -1 is stored as 0xFFFFFFFF in
  // both words.
  const auto high = [](std::int64_t ts) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts) >> 32); };
  const auto low = [](std::int64_t ts) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts)); };
  memory.store32(address, high(unit.pts));
  memory.store32(address + 4, low(unit.pts));
  memory.store32(address + 8, high(unit.dts));
  memory.store32(address + 12, low(unit.dts));
  memory.store32(address + 20, static_cast<std::uint32_t>(unit.bytes.size()));
}

bool mpeg_trace_enabled() { return trace_mpeg.get(); }

void mpeg_trace(tandril::AllegrexContext& ctx, const char* name, std::uint32_t result, const std::string& detail,
                unsigned shown) {
  if (mpeg_trace_enabled()) write_media_call_trace("[mpeg]", name, ctx, result, detail, shown);
  // This runs with the trace off too, so a handler that skipped mpeg_trace would leave its result
  // unset.
  tandril::Kernel::instance().set_return(ctx, result);
}

}  // namespace velmora::movie
