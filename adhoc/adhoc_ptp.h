#pragma once

// The handlers of the ad hoc socket library's streams: opening a stream to a
// peer, listening for and accepting streams, sending, receiving, flushing,
// closing, and the status list of every stream. Each stream or listener of
// the game is one of the client link; the handlers check the game's
// arguments, keep its socket table, move bytes between guest memory and the
// link, and wait for the link without blocking the emulation thread.

#include <cstdint>
#include <optional>

#include "core/context.h"

namespace tandril {
class GuestMemory;
class HleRegistrar;
class Runtime;
}  // namespace tandril

namespace velmora::adhoc {

inline constexpr std::uint32_t kPtpStatEntrySize = 36;

// Binds the nine stream functions (strict).
void register_ptp(tandril::HleRegistrar& registrar);

// The result for a stream that a call needs established and is not:
// refused 0x80410718, disconnected 0x8041070C, anything else 0x8041070B.
std::uint32_t ptp_state_result(std::int32_t state);

namespace ptp {

void open(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void connect(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void listen(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void accept(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void send(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void recv(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void flush(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void close(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void stat(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);

}  // namespace ptp

}  // namespace velmora::adhoc
