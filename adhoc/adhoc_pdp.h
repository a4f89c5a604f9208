#pragma once

// The handlers of the ad hoc socket library's start and end and of its
// datagram sockets. Each datagram socket of the game is a relay socket of the
// client link; the handlers check the game's arguments, keep its socket table
// and move bytes between guest memory and the link.

#include <cstdint>
#include <optional>

#include "core/context.h"

namespace tandril {
class GuestMemory;
class HleRegistrar;
class Runtime;
}  // namespace tandril

namespace velmora::adhoc {

// Binds sceNetAdhocInit, sceNetAdhocTerm and the four datagram functions
// (strict).
void register_pdp(tandril::HleRegistrar& registrar);

// One attempt to take the oldest datagram of a socket into guest memory:
// 0 when taken, 0x80400706 (with the needed size written to the length) when
// the game's buffer is too small, nothing when none is queued.
std::optional<std::uint32_t> try_pdp_recv(tandril::GuestMemory& memory, std::uint32_t id, std::uint32_t mac_address,
                                          std::uint32_t port_address, std::uint32_t buffer,
                                          std::uint32_t length_address);

namespace pdp {

void init(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void term(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void create(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void remove(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void send(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void recv(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);

}  // namespace pdp

}  // namespace velmora::adhoc
