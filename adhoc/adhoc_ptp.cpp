/*
 * Carries out the guest's stream calls on top of AdhocClient, which owns the real streams. A
 * handler reads its arguments from the guest context, checks them, and either answers at once
 * through adhoc_return or hands a retry function to block or wait_on_socket. Such a function
 * returns a result when the call is finished and nullopt while it must go on waiting. The shared
 * state is guest_ptp_sockets, keyed by the link's own ids: open, listen and accept add entries,
 * close removes them, and the other calls refuse ids that are not in it.
 */
#include "adhoc/adhoc_ptp.h"

#include <algorithm>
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

// The same constants are used to bind the handlers and to report their results, so the two cannot
// drift apart.
constexpr const char* kOpenName = "sceNetAdhocPtpOpen";
constexpr const char* kConnectName = "sceNetAdhocPtpConnect";
constexpr const char* kListenName = "sceNetAdhocPtpListen";
constexpr const char* kAcceptName = "sceNetAdhocPtpAccept";
constexpr const char* kSendName = "sceNetAdhocPtpSend";
constexpr const char* kRecvName = "sceNetAdhocPtpRecv";
constexpr const char* kFlushName = "sceNetAdhocPtpFlush";
constexpr const char* kCloseName = "sceNetAdhocPtpClose";
constexpr const char* kStatName = "sceNetAdhocGetPtpStat";

// A stream of the game's table (not a listener), else null.
PtpSocket* find_stream(std::uint32_t id) {
  PtpSocket* socket = find_ptp_socket(id);
  // connect, send, recv and flush look sockets up here, so a listener's id gets the same
  // invalid-socket result as an unknown one. accept and close use find_ptp_socket, because they
  // must see listeners too.
  return socket != nullptr && !socket->listener ? socket : nullptr;
}

// The guest holds ids as unsigned words and the link as signed ones; the cast only changes the
// type. The answer is a snapshot, so code that waits has to ask again on each attempt.
PtpStatus status_of(std::uint32_t id) { return AdhocClient::instance().ptp_status(static_cast<std::int32_t>(id)); }

// One copy buffer for guest spans that cross a region, kept for the run.
std::vector<std::uint8_t>& staging() {
  // Send and receive share this buffer, so its bytes hold only until the next transfer on the
  // thread. Callers resize it first; shrinking keeps the capacity, so later transfers of the same
  // size or less do not allocate.
  static thread_local std::vector<std::uint8_t> buffer;
  return buffer;
}

// One attempt at an accept, used for the direct try and again by the waiting function. The
// listener is looked up each time because the game may close it during the wait.
std::optional<std::uint32_t> try_ptp_accept(GuestMemory& memory, std::uint32_t listener_id, std::uint32_t mac_address,
                                            std::uint32_t port_address, bool timed_out) {
  if (find_ptp_socket(listener_id) == nullptr) return kAdhocErrorInvalidSocket;
  AdhocClient& client = AdhocClient::instance();
  const std::int32_t id = client.accept_ptp(static_cast<std::int32_t>(listener_id));
  if (id == 0) {
    // The timeout counts only after the link had nothing to hand over, so a stream that arrives
    // just before the deadline is still delivered.
    if (timed_out) return kAdhocErrorTimeout;
    return std::nullopt;
  }
  const PtpStatus status = client.ptp_status(id);
  const auto key = static_cast<std::uint32_t>(id);
  // The accepted stream gets its own entry, not marked as a listener; without it the game could
  // not send, receive or close on the returned id.
  adhoc_hle_state().guest_ptp_sockets[key] = PtpSocket{key, false};
  // Both output addresses are optional: a zero address skips that field, and the accept still
  // succeeds.
  if (mac_address != 0) {
    for (std::uint32_t i = 0; i < status.peer_mac.size(); ++i) memory.store8(mac_address + i, status.peer_mac[i]);
  }
  if (port_address != 0) memory.store16(port_address, status.peer_port);
  return key;
}

// One attempt at a send, which may take only part of the data. With a buffer size of 8192, 8000
// bytes queued and 500 asked, count is 192; if the link takes them all, 192 is stored at
// length_address and the result is 0. The game has to send the other 308 itself.
std::optional<std::uint32_t> try_ptp_send(GuestMemory& memory, std::uint32_t id, std::uint32_t data,
                                          std::uint32_t length_address) {
  const PtpStatus status = status_of(id);
  if (status.state != kPtpEstablished) return ptp_state_result(status.state);
  const std::uint32_t length = memory.read32(length_address);
  if (length == 0) return 0u;
  // A full queue means wait. This test must come before the subtraction below, which needs
  // queued_output to be smaller than buffer_size.
  if (status.queued_output >= status.buffer_size) return std::nullopt;
  const auto count =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(length, status.buffer_size - status.queued_output));
  // The game's length is only believed as far as its memory goes.
  if (!memory.valid(data, count)) return kAdhocErrorInvalidArgument;
  const std::uint8_t* bytes = memory.host_pointer_const(data, count);
  // With no single host pointer for the span, the bytes are gathered in the staging buffer, which
  // stays untouched until write_ptp returns.
  if (bytes == nullptr) {
    std::vector<std::uint8_t>& buffer = staging();
    buffer.resize(count);
    memory.copy_out(data, std::span(buffer.data(), count));
    bytes = buffer.data();
  }
  const std::size_t taken = AdhocClient::instance().write_ptp(static_cast<std::int32_t>(id), bytes, count);
  if (taken == 0) return std::nullopt;
  // The length word is both input and output, so it is written only when bytes were taken. An
  // attempt that ends in nullopt must leave it alone, since the next one reads the asked length
  // from it again.
  memory.store32(length_address, static_cast<std::uint32_t>(taken));
  return 0u;
}

// One attempt at a receive. Waiting bytes come before the state: a stream that has disconnected
// still yields what it holds, and only when nothing is waiting does the state become the result.
// With 300 bytes waiting and 1000 asked, at most 300 are read, and the number read replaces the
// 1000.
std::optional<std::uint32_t> try_ptp_recv(GuestMemory& memory, std::uint32_t id, std::uint32_t buffer,
                                          std::uint32_t length_address) {
  const PtpStatus status = status_of(id);
  const std::uint32_t length = memory.read32(length_address);
  if (status.waiting == 0) {
    if (status.state == kPtpEstablished) return std::nullopt;
    return ptp_state_result(status.state);
  }
  const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(status.waiting, length));
  // A length of zero with data waiting skips both the check and the read, stores 0 and succeeds.
  if (count != 0 && !memory.valid(buffer, count)) return kAdhocErrorInvalidArgument;
  AdhocClient& client = AdhocClient::instance();
  std::size_t got = 0;
  if (count != 0) {
    // Through copy_in, so that writes over code and watched ranges are seen.
    std::vector<std::uint8_t>& staged = staging();
    staged.resize(count);
    got = client.read_ptp(static_cast<std::int32_t>(id), staged.data(), count);
    if (got != 0) memory.copy_in(buffer, std::span<const std::uint8_t>(staged.data(), got));
  }
  memory.store32(length_address, static_cast<std::uint32_t>(got));
  return 0u;
}

std::string length_text(const GuestMemory& memory, std::uint32_t length_address) {
  return std::to_string(memory.read32(length_address));
}

}  // namespace

// Callers rule out kPtpEstablished first, as it would fall through to the last return. Streams
// still connecting end there as well.
std::uint32_t ptp_state_result(std::int32_t state) {
  if (state == kPtpRefused) return kAdhocErrorConnectionRefused;
  if (state == kPtpDisconnected) return kAdhocErrorDisconnected;
  return kAdhocErrorNotConnected;
}

namespace ptp {

// Returns the new id without waiting for the peer; the game follows the progress with connect. The
// table entry is made only after the link has accepted the stream, so a failed open leaves nothing
// behind.
void open(Runtime& runtime, AllegrexContext& ctx) {
  AdhocHleState& state = adhoc_hle_state();
  if (!state.adhoc_initialised) {
    adhoc_return(ctx, kOpenName, 8, kAdhocErrorNotInitialised);
    return;
  }
  const std::uint32_t mac_address = arg(ctx, 0);
  // Only the low 16 bits of a port argument count: 0x12345 becomes 0x2345.
  const auto port = static_cast<std::uint16_t>(arg(ctx, 1));
  const std::uint32_t peer_address = arg(ctx, 2);
  const auto peer_port = static_cast<std::uint16_t>(arg(ctx, 3));
  const std::uint32_t buffer_size = arg(ctx, 4);
  const std::uint32_t retry_interval = arg(ctx, 5);
  const std::uint32_t retry_count = arg(ctx, 6);
  // Zero addresses are refused here, before read_mac would read guest memory at them.
  if (mac_address == 0 || peer_address == 0) {
    adhoc_return(ctx, kOpenName, 8, kAdhocErrorInvalidAddress);
    return;
  }
  GuestMemory& memory = runtime.memory();
  const Mac own = own_mac_address();
  const Mac peer = read_mac(memory, peer_address);
  // The local address must be this console's own, and the peer must be one other console, so
  // neither the broadcast address nor the own one will do.
  if (read_mac(memory, mac_address) != own || peer == kBroadcastMac || peer == own) {
    adhoc_return(ctx, kOpenName, 8, kAdhocErrorInvalidAddress);
    return;
  }
  if (buffer_size == 0) {
    adhoc_return(ctx, kOpenName, 8, kAdhocErrorInvalidBufferSize);
    return;
  }
  const std::int32_t id = AdhocClient::instance().open_ptp(port, peer, peer_port, buffer_size, retry_interval,
                                                           static_cast<std::int32_t>(retry_count));
  // An id of 0 is the link's refusal. It carries no reason, so the game is told that the port is
  // in use.
  if (id == 0) {
    adhoc_return(ctx, kOpenName, 8, kAdhocErrorPortInUse);
    return;
  }
  const auto key = static_cast<std::uint32_t>(id);
  state.guest_ptp_sockets[key] = PtpSocket{key, false};
  adhoc_return(ctx, kOpenName, 8, key, "to " + format_mac(peer));
}

// Only watches the state of a stream that open created; nothing here asks the link to start
// connecting. Calling it on an established stream succeeds at once.
void connect(Runtime&, AllegrexContext& ctx) {
  const std::uint32_t id = arg(ctx, 0);
  const std::uint32_t timeout_us = arg(ctx, 1);
  const std::uint32_t non_blocking = arg(ctx, 2);
  if (find_stream(id) == nullptr) {
    adhoc_return(ctx, kConnectName, 3, kAdhocErrorInvalidSocket);
    return;
  }
  const std::int32_t state = status_of(id).state;
  if (state == kPtpEstablished) {
    adhoc_return(ctx, kConnectName, 3, 0);
    return;
  }
  if (state != kPtpConnecting) {
    adhoc_return(ctx, kConnectName, 3, ptp_state_result(state));
    return;
  }
  if (non_blocking != 0) {
    adhoc_return(ctx, kConnectName, 3, kAdhocErrorWouldBlock);
    return;
  }
  block(ctx, kConnectName, 3, timeout_us, [id](bool timed_out) -> std::optional<std::uint32_t> {
    // The game may close the stream while this call waits, so the table is checked before the link
    // is asked about the id.
    if (find_ptp_socket(id) == nullptr) return kAdhocErrorInvalidSocket;
    const std::int32_t now = status_of(id).state;
    if (now == kPtpEstablished) return 0u;
    if (now == kPtpConnecting) {
      // The timeout matters only while the stream is still connecting; a connection or a refusal
      // seen on the last attempt is reported as such.
      if (timed_out) return kAdhocErrorTimeout;
      return std::nullopt;
    }
    return ptp_state_result(now);
  });
}

void listen(Runtime& runtime, AllegrexContext& ctx) {
  AdhocHleState& state = adhoc_hle_state();
  if (!state.adhoc_initialised) {
    adhoc_return(ctx, kListenName, 7, kAdhocErrorNotInitialised);
    return;
  }
  const std::uint32_t mac_address = arg(ctx, 0);
  const auto port = static_cast<std::uint16_t>(arg(ctx, 1));
  const std::uint32_t buffer_size = arg(ctx, 2);
  const std::uint32_t backlog = arg(ctx, 5);
  if (mac_address == 0 || read_mac(runtime.memory(), mac_address) != own_mac_address()) {
    adhoc_return(ctx, kListenName, 7, kAdhocErrorInvalidAddress);
    return;
  }
  if (buffer_size == 0) {
    adhoc_return(ctx, kListenName, 7, kAdhocErrorInvalidBufferSize);
    return;
  }
  // A backlog of 0 is raised to 1, so the link is never asked for a listener with no room for a
  // stream.
  const std::int32_t id = AdhocClient::instance().listen_ptp(port, buffer_size, backlog == 0 ? 1 : backlog);
  if (id == 0) {
    adhoc_return(ctx, kListenName, 7, kAdhocErrorPortInUse);
    return;
  }
  const auto key = static_cast<std::uint32_t>(id);
  // The listener mark keeps this id out of the stream calls and is what accept requires.
  state.guest_ptp_sockets[key] = PtpSocket{key, true};
  adhoc_return(ctx, kListenName, 7, key);
}

void accept(Runtime& runtime, AllegrexContext& ctx) {
  const std::uint32_t id = arg(ctx, 0);
  const std::uint32_t mac_address = arg(ctx, 1);
  const std::uint32_t port_address = arg(ctx, 2);
  const std::uint32_t timeout_us = arg(ctx, 3);
  const std::uint32_t non_blocking = arg(ctx, 4);
  const PtpSocket* socket = find_ptp_socket(id);
  if (socket == nullptr) {
    adhoc_return(ctx, kAcceptName, 5, kAdhocErrorInvalidSocket);
    return;
  }
  if (!socket->listener) {
    adhoc_return(ctx, kAcceptName, 5, kAdhocErrorNotListener);
    return;
  }
  GuestMemory& memory = runtime.memory();
  // The first try comes before the non-blocking test, so a non-blocking call still gets a stream
  // that is already pending.
  if (const std::optional<std::uint32_t> result = try_ptp_accept(memory, id, mac_address, port_address, false)) {
    adhoc_return(ctx, kAcceptName, 5, *result);
    return;
  }
  if (non_blocking != 0) {
    adhoc_return(ctx, kAcceptName, 5, kAdhocErrorWouldBlock);
    return;
  }
  GuestMemory* guest = &memory;
  // The function can run after this handler has returned, so it captures plain values and a
  // pointer to guest memory, not references to locals.
  block(ctx, kAcceptName, 5, timeout_us, [guest, id, mac_address, port_address](bool timed_out) {
    return try_ptp_accept(*guest, id, mac_address, port_address, timed_out);
  });
}

void send(Runtime& runtime, AllegrexContext& ctx) {
  const std::uint32_t id = arg(ctx, 0);
  const std::uint32_t data = arg(ctx, 1);
  const std::uint32_t length_address = arg(ctx, 2);
  const std::uint32_t timeout_us = arg(ctx, 3);
  const std::uint32_t non_blocking = arg(ctx, 4);
  if (find_stream(id) == nullptr) {
    adhoc_return(ctx, kSendName, 5, kAdhocErrorInvalidSocket);
    return;
  }
  if (data == 0 || length_address == 0) {
    adhoc_return(ctx, kSendName, 5, kAdhocErrorInvalidArgument);
    return;
  }
  GuestMemory& memory = runtime.memory();
  // The condition asks whether there is a result, not whether it is nonzero: 0 is success and ends
  // the call here.
  if (const std::optional<std::uint32_t> result = try_ptp_send(memory, id, data, length_address)) {
    adhoc_return(ctx, kSendName, 5, *result,
                 adhoc_tracing_enabled() ? "len " + length_text(memory, length_address) : std::string());
    return;
  }
  GuestMemory* guest = &memory;
  // try_ptp_send does not look in the socket table, unlike try_ptp_accept, so a separate check
  // that the id still exists goes along with it. The non-blocking case is left to wait_on_socket
  // too.
  wait_on_socket(
      ctx, kSendName, 5, non_blocking != 0, timeout_us, [id] { return find_ptp_socket(id) != nullptr; },
      [guest, id, data, length_address] { return try_ptp_send(*guest, id, data, length_address); });
}

void recv(Runtime& runtime, AllegrexContext& ctx) {
  const std::uint32_t id = arg(ctx, 0);
  const std::uint32_t buffer = arg(ctx, 1);
  const std::uint32_t length_address = arg(ctx, 2);
  const std::uint32_t timeout_us = arg(ctx, 3);
  const std::uint32_t non_blocking = arg(ctx, 4);
  if (find_stream(id) == nullptr) {
    adhoc_return(ctx, kRecvName, 5, kAdhocErrorInvalidSocket);
    return;
  }
  if (buffer == 0 || length_address == 0) {
    adhoc_return(ctx, kRecvName, 5, kAdhocErrorInvalidArgument);
    return;
  }
  GuestMemory& memory = runtime.memory();
  // Read before the attempt, because a successful receive overwrites this word with the count it
  // got.
  const std::uint32_t asked = memory.read32(length_address);
  if (const std::optional<std::uint32_t> result = try_ptp_recv(memory, id, buffer, length_address)) {
    adhoc_return(ctx, kRecvName, 5, *result,
                 adhoc_tracing_enabled()
                     ? "asked " + std::to_string(asked) + " got " + length_text(memory, length_address)
                     : std::string());
    return;
  }
  GuestMemory* guest = &memory;
  wait_on_socket(
      ctx, kRecvName, 5, non_blocking != 0, timeout_us, [id] { return find_ptp_socket(id) != nullptr; },
      [guest, id, buffer, length_address] { return try_ptp_recv(*guest, id, buffer, length_address); });
}

// Finished when the link's queued_output for the stream reaches 0.
void flush(Runtime&, AllegrexContext& ctx) {
  const std::uint32_t id = arg(ctx, 0);
  const std::uint32_t timeout_us = arg(ctx, 1);
  const std::uint32_t non_blocking = arg(ctx, 2);
  if (find_stream(id) == nullptr) {
    adhoc_return(ctx, kFlushName, 3, kAdhocErrorInvalidSocket);
    return;
  }
  const PtpStatus status = status_of(id);
  if (status.state != kPtpEstablished) {
    adhoc_return(ctx, kFlushName, 3, ptp_state_result(status.state));
    return;
  }
  if (status.queued_output == 0) {
    adhoc_return(ctx, kFlushName, 3, 0);
    return;
  }
  if (non_blocking != 0) {
    adhoc_return(ctx, kFlushName, 3, kAdhocErrorWouldBlock);
    return;
  }
  block(ctx, kFlushName, 3, timeout_us, [id](bool timed_out) -> std::optional<std::uint32_t> {
    if (find_ptp_socket(id) == nullptr) return kAdhocErrorInvalidSocket;
    const PtpStatus now = status_of(id);
    // The state is tested before the queue, so a stream lost during the wait reports its loss even
    // if its queue is empty.
    if (now.state != kPtpEstablished) return ptp_state_result(now.state);
    if (now.queued_output == 0) return 0u;
    if (timed_out) return kAdhocErrorTimeout;
    return std::nullopt;
  });
}

void close(Runtime&, AllegrexContext& ctx) {
  const std::uint32_t id = arg(ctx, 0);
  if (find_ptp_socket(id) == nullptr) {
    adhoc_return(ctx, kCloseName, 2, kAdhocErrorInvalidSocket);
    return;
  }
  AdhocClient::instance().close_ptp(static_cast<std::int32_t>(id));
  // Once the entry is gone, calls still waiting on this id find no socket at their next check and
  // end with an error.
  adhoc_hle_state().guest_ptp_sockets.erase(id);
  adhoc_return(ctx, kCloseName, 2, 0);
}

void stat(Runtime& runtime, AllegrexContext& ctx) {
  const std::uint32_t length_address = arg(ctx, 0);
  const std::uint32_t buffer = arg(ctx, 1);
  if (length_address == 0) {
    adhoc_return(ctx, kStatName, 2, kAdhocErrorInvalidArgument);
    return;
  }
  GuestMemory& memory = runtime.memory();
  const auto& sockets = adhoc_hle_state().guest_ptp_sockets;
  const auto count = static_cast<std::uint32_t>(sockets.size());
  if (buffer == 0) {
    // Without a buffer the call only reports the bytes needed: three sockets give 108.
    memory.store32(length_address, count * kPtpStatEntrySize);
    adhoc_return(ctx, kStatName, 2, 0);
    return;
  }
  // Only whole entries count: 100 bytes hold two of 36, so with three sockets two are written and
  // 72 is stored as the length.
  const std::uint32_t capacity = memory.read32(length_address) / kPtpStatEntrySize;
  const std::uint32_t total = std::min(count, capacity);
  if (total != 0 && !memory.valid(buffer, static_cast<std::uint64_t>(total) * kPtpStatEntrySize)) {
    adhoc_return(ctx, kStatName, 2, kAdhocErrorInvalidArgument);
    return;
  }
  const Mac own = own_mac_address();
  std::uint32_t written = 0;
  for (const auto& [id, socket] : sockets) {
    if (written == total) break;
    const PtpStatus status = status_of(id);
    const std::uint32_t entry = buffer + written * kPtpStatEntrySize;
    const bool last = written + 1 == total;
    // The entries form a linked list by guest address, ended by 0. With the buffer at 0x1000, the
    // first entry points to 0x1024.
    memory.store32(entry, last ? 0 : entry + kPtpStatEntrySize);
    memory.store32(entry + 4, id);
    for (std::uint32_t i = 0; i < 6; ++i) {
      memory.store8(entry + 8 + i, own[i]);
      memory.store8(entry + 14 + i, status.peer_mac[i]);
    }
    memory.store16(entry + 20, status.local_port);
    memory.store16(entry + 22, status.peer_port);
    memory.store32(entry + 24, static_cast<std::uint32_t>(status.unsent_payload));
    memory.store32(entry + 28, socket.listener ? 0 : static_cast<std::uint32_t>(status.waiting));
    // The link's states are translated to the numbers the guest structure uses; a state not listed
    // here, such as refused or disconnected, is shown as 0.
    std::uint32_t state = 0;
    if (status.state == kPtpListening) state = 1;
    if (status.state == kPtpConnecting) state = 2;
    if (status.state == kPtpEstablished) state = 4;
    memory.store32(entry + 32, state);
    ++written;
  }
  memory.store32(length_address, written * kPtpStatEntrySize);
  adhoc_return(ctx, kStatName, 2, 0, std::to_string(written) + " sockets");
}

}  // namespace ptp

// The handlers share one signature, so connect, flush and close take a runtime they leave unnamed.
void register_ptp(tandril::HleRegistrar& registrar) {
  constexpr const char* kModule = "sceNetAdhoc";
  registrar.bind(kModule, kOpenName, &ptp::open);
  registrar.bind(kModule, kConnectName, &ptp::connect);
  registrar.bind(kModule, kListenName, &ptp::listen);
  registrar.bind(kModule, kAcceptName, &ptp::accept);
  registrar.bind(kModule, kSendName, &ptp::send);
  registrar.bind(kModule, kRecvName, &ptp::recv);
  registrar.bind(kModule, kFlushName, &ptp::flush);
  registrar.bind(kModule, kCloseName, &ptp::close);
  registrar.bind(kModule, kStatName, &ptp::stat);
}

}  // namespace velmora::adhoc
