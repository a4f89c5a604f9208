#pragma once

// The access point (sceNetApctl) with host networking on: a connect runs the
// state machine straight to "connected with an address" and queues the
// game's handlers for every step; the information queries describe a network
// whose address is the host's first IPv4 interface address.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/guest_memory.h"

namespace velmora {

// The access-point states a connect passes through, and its events.
inline constexpr std::int32_t kApctlDisconnected = 0;
inline constexpr std::int32_t kApctlConnected = 4;

// Where the access point finds the host's IPv4 interface addresses (dotted
// texts, in the order of the ad hoc layer's interface list). Start-up
// installs the interface list; unset, the host has no interface. Tests give a
// fixed list.
struct AccessPointServices {
  std::function<std::vector<std::string>()> interface_addresses;
};
AccessPointServices& access_point_services();
void reset_access_point_services();

// Sets the state and queues every registered handler's call (old state, new
// state, event, 0, its argument), in handler id order; traced when
// FARROW_TRACE_NET is on.
void apctl_transition(std::int32_t new_state, std::int32_t event);
// The connect of the network-configuration dialog: the three connect
// transitions unless already connected; no trace of its own.
void apctl_connect_for_netconf();

// The first interface address that is neither empty nor IPv6, else
// "127.0.0.1".
std::string host_ipv4_text();

// Writes the information item code at buffer (the interface list is read
// anew for every item).
void write_apctl_info(tandril::GuestMemory& memory, std::uint32_t code, std::uint32_t buffer);

namespace infra {
void apctl_add_handler(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void apctl_del_handler(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void apctl_connect(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void apctl_disconnect(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void apctl_get_state(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void apctl_get_info(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
}  // namespace infra

}  // namespace velmora
