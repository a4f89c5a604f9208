/*
 * Carries the game's datagram sockets over the client link. The socket table in the shared HLE
 * state decides which ids are valid, while the link holds the queued datagrams and does the
 * sending, under the same ids. Handlers check the arguments before they touch the link; a receive
 * tries the queue once and, when it is empty, hands the same attempt to wait_on_socket. Init has
 * to come before create, and term closes the PTP sockets along with the datagram ones.
 */
#include "adhoc/adhoc_pdp.h"

#include <span>
#include <string>
#include <vector>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_hle.h"
#include "adhoc/adhoc_log.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"

namespace velmora::adhoc {

namespace {

using tandril::AllegrexContext;
using tandril::GuestMemory;
using tandril::Runtime;
namespace reg = tandril::reg;

constexpr const char* kPdpRecvName = "sceNetAdhocPdpRecv";

}  // namespace

// Nothing means that the caller may wait and try again; a value is a final answer for the game,
// the error included. The length word is input and output at once, and its address must not be 0,
// which recv checks. With room for 100 and a datagram of 300, the word becomes 300 and the
// datagram stays, so a retry with 300 bytes can take it.
std::optional<std::uint32_t> try_pdp_recv(GuestMemory& memory, std::uint32_t id, std::uint32_t mac_address,
                                          std::uint32_t port_address, std::uint32_t buffer,
                                          std::uint32_t length_address) {
  AdhocClient& client = AdhocClient::instance();
  const auto socket = static_cast<std::int32_t>(id);
  const std::optional<std::size_t> size = client.pdp_front_size(socket);
  if (!size) return std::nullopt;
  // A datagram is delivered whole or not at all: a buffer too small leaves it
  // queued and tells the game the size it needs.
  if (memory.read32(length_address) < *size) {
    memory.store32(length_address, static_cast<std::uint32_t>(*size));
    return kAdhocErrorNotEnoughSpace;
  }
  std::optional<PdpDatagram> datagram = client.pop_pdp(socket);
  // The size query and the pop are separate calls, so finding nothing here is treated just like an
  // empty queue.
  if (!datagram) return std::nullopt;
  const std::string& payload = datagram->payload;
  // An empty datagram still counts as received: the copy is skipped, the length becomes 0 and the
  // answer is 0.
  if (!payload.empty()) {
    memory.copy_in(buffer, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  }
  memory.store32(length_address, static_cast<std::uint32_t>(payload.size()));
  // The sender's MAC and port are optional outputs; an address of 0 leaves either one out.
  if (mac_address != 0) {
    for (std::uint32_t i = 0; i < datagram->mac.size(); ++i) memory.store8(mac_address + i, datagram->mac[i]);
  }
  if (port_address != 0) memory.store16(port_address, datagram->port);
  return 0u;
}

namespace pdp {

void init(Runtime&, AllegrexContext& ctx) {
  AdhocHleState& state = adhoc_hle_state();
  if (state.adhoc_initialised) {
    adhoc_return(ctx, "sceNetAdhocInit", 0, kAdhocErrorAlreadyInitialised);
    return;
  }
  state.adhoc_initialised = true;
  install_adhoc_event_pump();
  adhoc_return(ctx, "sceNetAdhocInit", 0, 0);
}

// The sockets are closed at the link before the tables are cleared, because the tables hold the
// ids to close. There is no check for a missing init: a second term finds empty tables and answers
// 0 again.
void term(Runtime&, AllegrexContext& ctx) {
  AdhocHleState& state = adhoc_hle_state();
  AdhocClient& client = AdhocClient::instance();
  for (const auto& [id, socket] : state.guest_pdp_sockets) client.close_pdp(static_cast<std::int32_t>(id));
  for (const auto& [id, socket] : state.guest_ptp_sockets) client.close_ptp(static_cast<std::int32_t>(id));
  state.guest_pdp_sockets.clear();
  state.guest_ptp_sockets.clear();
  state.adhoc_initialised = false;
  adhoc_return(ctx, "sceNetAdhocTerm", 0, 0);
}

void create(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* kName = "sceNetAdhocPdpCreate";
  AdhocHleState& state = adhoc_hle_state();
  if (!state.adhoc_initialised) {
    adhoc_return(ctx, kName, 4, kAdhocErrorNotInitialised);
    return;
  }
  const std::uint32_t mac_address = arg(ctx, 0);
  // Only the low 16 bits count: 0x12345 becomes port 0x2345.
  const auto port = static_cast<std::uint16_t>(arg(ctx, 1));
  const std::uint32_t buffer_size = arg(ctx, 2);
  if (mac_address == 0) {
    adhoc_return(ctx, kName, 4, kAdhocErrorInvalidAddress);
    return;
  }
  if (buffer_size == 0) {
    adhoc_return(ctx, kName, 4, kAdhocErrorInvalidBufferSize);
    return;
  }
  const Mac mac = read_mac(runtime.memory(), mac_address);
  // The link is given only the port, so a foreign MAC has to be refused here or it would go
  // unnoticed.
  if (mac != own_mac_address()) {
    adhoc_return(ctx, kName, 4, kAdhocErrorInvalidAddress, format_mac(mac) + " is not ours");
    return;
  }
  const std::int32_t id = AdhocClient::instance().open_pdp(port, buffer_size);
  // An id of 0 means that the link opened nothing, and the game is told that the port is in use.
  if (id == 0) {
    adhoc_return(ctx, kName, 4, kAdhocErrorPortInUse);
    return;
  }
  const auto key = static_cast<std::uint32_t>(id);
  // The link's id doubles as the game's socket id and the table key, so the other handlers can
  // pass the game's value straight on to the link.
  state.guest_pdp_sockets[key] = PdpSocket{key, port, buffer_size};
  adhoc_return(ctx, kName, 4, key);
}

void remove(Runtime&, AllegrexContext& ctx) {
  constexpr const char* kName = "sceNetAdhocPdpDelete";
  const std::uint32_t id = arg(ctx, 0);
  // The table is asked first, so an unknown id does not reach the link, and deleting a socket
  // twice gives the invalid socket error the second time.
  if (find_pdp_socket(id) == nullptr) {
    adhoc_return(ctx, kName, 2, kAdhocErrorInvalidSocket);
    return;
  }
  AdhocClient::instance().close_pdp(static_cast<std::int32_t>(id));
  adhoc_hle_state().guest_pdp_sockets.erase(id);
  adhoc_return(ctx, kName, 2, 0);
}

void send(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* kName = "sceNetAdhocPdpSend";
  const std::uint32_t id = arg(ctx, 0);
  const std::uint32_t mac_address = arg(ctx, 1);
  const auto port = static_cast<std::uint16_t>(arg(ctx, 2));
  const std::uint32_t data = arg(ctx, 3);
  const std::uint32_t length = arg(ctx, 4);
  if (find_pdp_socket(id) == nullptr) {
    adhoc_return(ctx, kName, 7, kAdhocErrorInvalidSocket);
    return;
  }
  if (mac_address == 0) {
    adhoc_return(ctx, kName, 7, kAdhocErrorInvalidAddress);
    return;
  }
  // The length is checked before a byte is read from guest memory.
  if (length > kMaxPdpSendLength || (length != 0 && data == 0)) {
    adhoc_return(ctx, kName, 7, kAdhocErrorInvalidDataLength);
    return;
  }
  GuestMemory& memory = runtime.memory();
  const Mac destination = read_mac(memory, mac_address);
  // A length of 0 is allowed even with a data address of 0; it sends an empty datagram, with a
  // null pointer and no staging copy.
  const std::uint8_t* bytes = length != 0 ? memory.host_pointer_const(data, length) : nullptr;
  if (length != 0 && bytes == nullptr) {
    // A span across regions: copied through one buffer kept for the run.
    static thread_local std::vector<std::uint8_t> staging;
    // The length check above bounds this size. The buffer belongs to the thread and keeps its
    // capacity, so later sends rarely allocate, and its bytes stay in place until the link call
    // below returns.
    staging.resize(length);
    memory.copy_out(data, std::span(staging.data(), length));
    bytes = staging.data();
  }
  // No outcome is taken from the link: a datagram that passed the checks is answered with 0.
  AdhocClient::instance().send_pdp(static_cast<std::int32_t>(id), destination, port, bytes, length);
  // The address text is built only while tracing is on, which spares the formatting on each packet
  // otherwise.
  if (adhoc_tracing_enabled()) {
    adhoc_return(ctx, kName, 7, 0, "to " + format_mac(destination));
  } else {
    adhoc_return(ctx, kName, 7, 0);
  }
}

void recv(Runtime& runtime, AllegrexContext& ctx) {
  const std::uint32_t id = arg(ctx, 0);
  const std::uint32_t mac_address = arg(ctx, 1);
  const std::uint32_t port_address = arg(ctx, 2);
  const std::uint32_t buffer = arg(ctx, 3);
  const std::uint32_t length_address = arg(ctx, 4);
  const std::uint32_t timeout_us = arg(ctx, 5);
  const std::uint32_t non_blocking = arg(ctx, 6);
  if (find_pdp_socket(id) == nullptr) {
    adhoc_return(ctx, kPdpRecvName, 7, kAdhocErrorInvalidSocket);
    return;
  }
  if (buffer == 0 || length_address == 0) {
    adhoc_return(ctx, kPdpRecvName, 7, kAdhocErrorInvalidArgument);
    return;
  }
  GuestMemory& memory = runtime.memory();
  if (const std::optional<std::uint32_t> result =
          try_pdp_recv(memory, id, mac_address, port_address, buffer, length_address)) {
    adhoc_return(ctx, kPdpRecvName, 7, *result);
    return;
  }
  GuestMemory* guest = &memory;
  // The first lambda tells whether the socket still exists, the second repeats the attempt made
  // above. Both capture copies and a pointer to guest memory, so neither depends on this handler's
  // locals if it is called after the return.
  wait_on_socket(
      ctx, kPdpRecvName, 7, non_blocking != 0, timeout_us, [id] { return find_pdp_socket(id) != nullptr; },
      [guest, id, mac_address, port_address, buffer, length_address] {
        return try_pdp_recv(*guest, id, mac_address, port_address, buffer, length_address);
      });
}

}  // namespace pdp

void register_pdp(tandril::HleRegistrar& registrar) {
  constexpr const char* kModule = "sceNetAdhoc";
  registrar.bind(kModule, "sceNetAdhocInit", &pdp::init);
  registrar.bind(kModule, "sceNetAdhocTerm", &pdp::term);
  registrar.bind(kModule, "sceNetAdhocPdpCreate", &pdp::create);
  registrar.bind(kModule, "sceNetAdhocPdpDelete", &pdp::remove);
  registrar.bind(kModule, "sceNetAdhocPdpSend", &pdp::send);
  registrar.bind(kModule, "sceNetAdhocPdpRecv", &pdp::recv);
}

}  // namespace velmora::adhoc
