/*
 * Answers the game's access point calls from one state number in the shared InetState; no network
 * is really joined. Handlers are kept under rising ids, and connects and disconnects go through
 * apctl_transition, which stores the new state and queues a guest call per handler, so a game can
 * follow the steps by event or by polling. Information queries are refused until the state is
 * connected, then answered from fixed values and the host's address. That address comes from a
 * replaceable function in AccessPointServices; until one is installed, queries fall back to
 * loopback.
 */
#include "net/access_point.h"

#include <string>
#include <string_view>

#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/threads/kernel.h"
#include "net/inet_state.h"
#include "net/offline_answers.h"

namespace velmora {
namespace {

using tandril::AllegrexContext;
using tandril::GuestMemory;
using tandril::Runtime;
namespace reg = tandril::reg;

// This state and the next are passed through inside connect_transitions; by its return the state
// is connected, so handlers learn of them from their call arguments.
constexpr std::int32_t kApctlJoining = 2;
constexpr std::int32_t kApctlObtainingAddress = 3;
constexpr std::int32_t kEventConnectRequest = 0;
constexpr std::int32_t kEventJoined = 3;
constexpr std::int32_t kEventAddressObtained = 4;
constexpr std::int32_t kEventDisconnectRequest = 5;

constexpr std::string_view kNetworkName = "Velmora";

void connect_transitions() {
  // The order matters, since each transition reports the state left by the one before: from
  // disconnected, handlers get 0 to 2, 2 to 3 and 3 to 4, with events 0, 3 and 4.
  apctl_transition(kApctlJoining, kEventConnectRequest);
  apctl_transition(kApctlObtainingAddress, kEventJoined);
  apctl_transition(kApctlConnected, kEventAddressObtained);
}

// The address up to its last '.', then ".1".
std::string gateway_text(const std::string& address) {
  // An address ending in .17 gives the same network ending in .1. A text without a dot is kept
  // whole, and the loopback fallback comes back unchanged.
  const std::size_t dot = address.rfind('.');
  return (dot == std::string::npos ? address : address.substr(0, dot)) + ".1";
}

}  // namespace

AccessPointServices& access_point_services() {
  static AccessPointServices services;
  return services;
}

void reset_access_point_services() { access_point_services() = AccessPointServices{}; }

void apctl_transition(std::int32_t new_state, std::int32_t event) {
  InetState& state = inet_errno_state();
  // Read before the store below, as handlers are given both states.
  const std::int32_t old_state = state.apctl_state;
  state.apctl_state = new_state;
  if (net_tracing_enabled()) {
    net_trace("apctl state " + std::to_string(old_state) + " -> " + std::to_string(new_state) + " event " +
              std::to_string(event));
  }
  tandril::Kernel& kernel = tandril::Kernel::instance();
  // One call per handler and transition, so a connect with two handlers registered queues six.
  for (const auto& [id, handler] : state.apctl_handlers) {
    tandril::GuestCall call;
    call.pc = handler.function;
    call.arguments[0] = static_cast<std::uint32_t>(old_state);
    call.arguments[1] = static_cast<std::uint32_t>(new_state);
    call.arguments[2] = static_cast<std::uint32_t>(event);
    call.arguments[3] = 0;
    call.arguments[4] = handler.argument;
    call.count = 5;
    kernel.queue_guest_call(std::move(call));
  }
}

void apctl_connect_for_netconf() {
  // A repeated connect sends no second round of events.
  if (inet_errno_state().apctl_state != kApctlConnected) connect_transitions();
}

std::string host_ipv4_text() {
  const auto& source = access_point_services().interface_addresses;
  // Calling an unset std::function would throw, so without a source the loopback answer is used.
  if (source) {
    // An empty text is no address, whatever the list holds.
    for (const std::string& address : source()) {
      // A colon marks an IPv6 text, which would not fit the dotted form that gateway_text and the
      // 16-byte items expect.
      if (!address.empty() && address.find(':') == std::string::npos) return address;
    }
  }
  return "127.0.0.1";
}

void write_apctl_info(GuestMemory& memory, std::uint32_t code, std::uint32_t buffer) {
  const std::string address = host_ipv4_text();
  // The limit differs by item: the same name is written with 64 as profile name and 32 as SSID.
  const auto text = [&](std::string_view value, std::uint32_t limit) {
    tandril::write_guest_string(memory, buffer, value, limit);
  };
  switch (code) {
    case 0: text(kNetworkName, 64); break;  // profile name
    case 1: {                                // BSSID
      static constexpr std::uint8_t kBssid[6] = {0x02, 0, 0, 0, 0, 0};
      for (std::uint32_t i = 0; i < 6; ++i) memory.store8(buffer + i, kBssid[i]);
      break;
    }
    case 2: text(kNetworkName, 32); break;  // SSID
    // The length of the SSID that item 2 writes, here 7; both come from kNetworkName, so they stay
    // in step.
    case 3: memory.store32(buffer, static_cast<std::uint32_t>(kNetworkName.size())); break;
    case 4: memory.store32(buffer, 0); break;    // security type
    case 5: memory.store8(buffer, 100); break;   // signal strength
    case 6: memory.store8(buffer, 6); break;     // channel
    case 7: memory.store8(buffer, 0); break;     // power save
    case 8: text(address, 16); break;            // IP address
    case 9: text("255.255.255.0", 16); break;    // subnet mask
    case 10:                                     // gateway
    case 11: text(gateway_text(address), 16); break;  // primary DNS
    case 12: text("0.0.0.0", 16); break;         // secondary DNS
    case 13: memory.store32(buffer, 0); break;   // use of a proxy
    case 14: text("", 128); break;               // proxy URL
    case 15: memory.store16(buffer, 0); break;   // proxy port
    // An unknown code is not an error: it stores a zero word and apctl_get_info still answers 0.
    default: memory.store32(buffer, 0); break;
  }
}

namespace infra {

void apctl_add_handler(Runtime&, AllegrexContext& ctx) {
  InetState& state = inet_errno_state();
  // The counter only moves up here, so deleting a handler does not free its id for the next one.
  const std::uint32_t id = state.next_apctl_handler_id++;
  state.apctl_handlers[id] = ApctlHandler{ctx.gpr[reg::a0], ctx.gpr[reg::a1]};
  finish_net_call(ctx, "sceNetApctlAddHandler", 2, id, "");
}

void apctl_del_handler(Runtime&, AllegrexContext& ctx) {
  // Erasing an unknown id does nothing, and the answer is 0 either way.
  inet_errno_state().apctl_handlers.erase(ctx.gpr[reg::a0]);
  finish_net_call(ctx, "sceNetApctlDelHandler", 1, 0, "");
}

void apctl_connect(Runtime&, AllegrexContext& ctx) {
  apctl_connect_for_netconf();
  finish_net_call(ctx, "sceNetApctlConnect", 1, 0, "");
}

void apctl_disconnect(Runtime&, AllegrexContext& ctx) {
  // Handlers hear of a disconnect only when there was something to leave, including a state short
  // of connected.
  if (inet_errno_state().apctl_state != kApctlDisconnected) {
    apctl_transition(kApctlDisconnected, kEventDisconnectRequest);
  }
  finish_net_call(ctx, "sceNetApctlDisconnect", 0, 0, "");
}

void apctl_get_state(Runtime& runtime, AllegrexContext& ctx) {
  const std::int32_t state = inet_errno_state().apctl_state;
  if (ctx.gpr[reg::a0] != 0) runtime.memory().store32(ctx.gpr[reg::a0], static_cast<std::uint32_t>(state));
  finish_net_call(ctx, "sceNetApctlGetState", 1, 0, "state " + std::to_string(state));
}

void apctl_get_info(Runtime& runtime, AllegrexContext& ctx) {
  const std::uint32_t code = ctx.gpr[reg::a0];
  // Refused before the buffer is looked at, so nothing is written while disconnected.
  if (inet_errno_state().apctl_state != kApctlConnected) {
    finish_net_call(ctx, "sceNetApctlGetInfo", 2, kApctlNotConnected, "not connected");
    return;
  }
  // A null buffer skips the write but still counts as success.
  if (ctx.gpr[reg::a1] != 0) write_apctl_info(runtime.memory(), code, ctx.gpr[reg::a1]);
  finish_net_call(ctx, "sceNetApctlGetInfo", 2, 0, "code " + std::to_string(code));
}

}  // namespace infra

}  // namespace velmora
