/*
 * Carries the game's inet calls over to host sockets without blocking the emulator. Guest ids lead
 * to entries in the shared InetState whose host sockets are non-blocking, whatever the game chose.
 * Calls that may wait hand an attempt function to run_socket_call, which tries once and then, if
 * the host would block, either fails or parks the guest thread for further tries. An empty
 * optional from an attempt means try again; a value ends the call. Attempts keep id and generation
 * instead of a pointer, because the socket may be closed and its id reused meanwhile.
 */
#include "net/guest_sockets.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "core/runtime.h"
#include "kernel/threads/kernel.h"

namespace velmora {
namespace {

using tandril::AllegrexContext;
using tandril::GuestMemory;
using tandril::Runtime;
namespace reg = tandril::reg;

constexpr std::uint32_t kGuestAfInet = 2;
constexpr std::uint32_t kGuestSockaddrSize = 16;
// Not passed to the host, whose sockets do not block anyway; it decides whether run_socket_call
// may wait.
constexpr std::uint32_t kGuestMsgDontWait = 0x80;  // a per-call "do not wait"

InetState& state() { return inet_errno_state(); }

// Sets the guest's errno and hands back the failure value, so that callers can report both with
// one return.
std::uint32_t fail(std::uint32_t guest_errno) {
  state().guest_errno = guest_errno;
  return kSocketFailure;
}

// The host's error of the last failed call, as the guest sees it.
std::uint32_t fail_with_host_error() { return fail(psp_errno_from_host(errno)); }

// The guest's send and receive flags the host is given: out-of-band and peek.
int host_message_flags(std::uint32_t guest_flags) {
  // Guest bits other than these two are dropped, the do-not-wait bit among them.
  int flags = 0;
  if ((guest_flags & 1) != 0) flags |= MSG_OOB;
  if ((guest_flags & 2) != 0) flags |= MSG_PEEK;
  return flags;
}

int host_socket_type(std::int32_t guest_type) {
  switch (guest_type) {
    case 1: return SOCK_STREAM;
    case 2: return SOCK_DGRAM;
    case 3: return SOCK_RAW;
    // Not a host type; inet_socket refuses the call on a negative answer.
    default: return -1;
  }
}

bool make_non_blocking(int host_socket) {
  // Needed even for sockets the game uses as blocking: a host call that blocked would hold up the
  // emulator, not just one guest thread. The game's own choice is kept apart in
  // GuestSocket::non_blocking. Close-on-exec is set here too because accept does not pass it on to
  // the new socket.
  const int flags = ::fcntl(host_socket, F_GETFL, 0);
  return flags >= 0 && ::fcntl(host_socket, F_SETFL, flags | O_NONBLOCK) == 0 &&
         ::fcntl(host_socket, F_SETFD, FD_CLOEXEC) == 0;
}

// Adds a socket under id with a fresh generation.
void add_socket(std::uint32_t id, int host_socket, std::int32_t type) {
  GuestSocket socket;
  socket.host_socket = host_socket;
  socket.type = type;
  // Ids are reused but the generation moves on with each socket added, which lets a waiting call
  // notice that its id now names a different socket.
  socket.generation = state().next_socket_generation++;
  state().sockets[id] = socket;
}

const sockaddr* as_sockaddr(const HostSockAddr& address) {
  return reinterpret_cast<const sockaddr*>(&address.storage);
}

// The guest buffer of a send or receive: refused (errno 14) unless the whole
// range lies in guest memory, before any host buffer is made for it.
bool guest_buffer_valid(const GuestMemory& memory, std::uint32_t address, std::uint32_t length) {
  // A length of 0 passes with whatever address, since nothing is read or written then.
  return length == 0 || memory.valid(address, length);
}

std::vector<std::uint8_t> copy_from_guest(const GuestMemory& memory, std::uint32_t address, std::uint32_t length) {
  std::vector<std::uint8_t> bytes(length);
  if (length != 0) memory.copy_out(address, bytes);
  return bytes;
}

// What a send and a sendto share: the socket, the guest buffer and flags.
struct SendRequest {
  std::uint32_t id = 0;
  // The generation seen when the call began; a later try fails if the id has changed hands.
  std::uint64_t generation = 0;
  GuestMemory* memory = nullptr;
  std::uint32_t buffer = 0;
  std::uint32_t length = 0;
  std::uint32_t flags = 0;
  // Read once when the call starts, so later changes to the guest's address record have no effect,
  // unlike changes to the buffer.
  std::optional<HostSockAddr> destination;
};

std::optional<std::uint32_t> attempt_send(const SendRequest& request, bool to) {
  // Looked up anew at each try, as another guest thread may have closed the socket during the
  // wait. find_socket has already set the errno, hence the bare failure value.
  GuestSocket* socket = find_socket(request.id, request.generation);
  if (socket == nullptr) return kSocketFailure;
  if (!guest_buffer_valid(*request.memory, request.buffer, request.length)) return fail(kGuestBadAddress);
  // Copied at every try: a send that waited sends what the buffer holds now.
  const std::vector<std::uint8_t> bytes = copy_from_guest(*request.memory, request.buffer, request.length);
  // Without MSG_NOSIGNAL, sending on a stream whose peer has gone would raise SIGPIPE, which by
  // default ends the process.
  const int flags = host_message_flags(request.flags) | MSG_NOSIGNAL;
  ssize_t sent;
  // A sendto whose address was null or not IPv4 goes out as a plain send: it works on a connected
  // socket, and otherwise the host's error is reported.
  if (to && request.destination) {
    sent = ::sendto(socket->host_socket, bytes.data(), bytes.size(), flags, as_sockaddr(*request.destination),
                    kGuestSockaddrSize);
  } else {
    sent = ::send(socket->host_socket, bytes.data(), bytes.size(), flags);
  }
  if (sent < 0) return result_from_socket_error(errno);
  const std::string peer = to && request.destination ? endpoint_text(*request.destination) : std::string();
  // The host may take fewer bytes than asked: if it takes 1000 of 4000, 1000 are captured and
  // returned, and the rest is left for the game to send.
  capture_packet(request.id, '>', peer, bytes.data(), static_cast<std::size_t>(sent));
  return static_cast<std::uint32_t>(sent);
}

// What a recv and a recvfrom share; the source record only for recvfrom.
struct ReceiveRequest {
  std::uint32_t id = 0;
  std::uint64_t generation = 0;
  GuestMemory* memory = nullptr;
  std::uint32_t buffer = 0;
  std::uint32_t length = 0;
  std::uint32_t flags = 0;
  // Guest addresses of the record and of its length, written only after a successful receive.
  std::uint32_t source = 0;
  std::uint32_t source_length = 0;
};

std::optional<std::uint32_t> attempt_receive(const ReceiveRequest& request, bool from) {
  GuestSocket* socket = find_socket(request.id, request.generation);
  if (socket == nullptr) return kSocketFailure;
  if (!guest_buffer_valid(*request.memory, request.buffer, request.length)) return fail(kGuestBadAddress);
  // Data lands in host memory first, so a try that would block or fails leaves the guest's buffer
  // as it was.
  std::vector<std::uint8_t> bytes(request.length);
  HostSockAddr source;
  // In and out: the room offered going in, the size of the sender's address coming back.
  socklen_t source_length = sizeof source.storage;
  const int flags = host_message_flags(request.flags);
  ssize_t received;
  if (from) {
    received = ::recvfrom(socket->host_socket, bytes.data(), bytes.size(), flags,
                          reinterpret_cast<sockaddr*>(&source.storage), &source_length);
  } else {
    received = ::recv(socket->host_socket, bytes.data(), bytes.size(), flags);
  }
  if (received < 0) return result_from_socket_error(errno);
  const auto count = static_cast<std::size_t>(received);
  source.length = from ? static_cast<std::int32_t>(source_length) : 0;
  capture_packet(request.id, '<', from ? endpoint_text(source) : std::string(), bytes.data(), count);
  // A count of 0 is a normal result, such as the end of a stream or an empty datagram, and writes
  // no data.
  if (count != 0) request.memory->copy_in(request.buffer, std::span<const std::uint8_t>(bytes.data(), count));
  if (from) write_guest_sockaddr(*request.memory, request.source, request.source_length, source);
  return static_cast<std::uint32_t>(count);
}

// What an accept keeps across its waits. The two addresses say where the peer's record and its
// length go; a null address skips both, a null length address just the length.
struct AcceptRequest {
  std::uint32_t id = 0;
  std::uint64_t generation = 0;
  GuestMemory* memory = nullptr;
  std::uint32_t address = 0;
  std::uint32_t length_address = 0;
};

std::optional<std::uint32_t> attempt_accept(const AcceptRequest& request) {
  GuestSocket* listener = find_socket(request.id, request.generation);
  if (listener == nullptr) return kSocketFailure;
  HostSockAddr peer;
  socklen_t peer_length = sizeof peer.storage;
  const int host_socket =
      ::accept(listener->host_socket, reinterpret_cast<sockaddr*>(&peer.storage), &peer_length);
  // With no connection queued the host reports would-block, which comes back as an empty optional
  // and keeps the accept waiting.
  if (host_socket < 0) return result_from_socket_error(errno);
  peer.length = static_cast<std::int32_t>(peer_length);
  const std::int32_t type = listener->type;
  // Looked for only once a connection has arrived, so a waiting accept holds no id.
  const std::uint32_t id = free_socket_id();
  // No id for it: the connection is closed, so the peer is not left talking
  // to a socket the guest can never reach.
  if (id == 0) {
    ::close(host_socket);
    return fail(kGuestNoFreeSocket);
  }
  if (!make_non_blocking(host_socket)) {
    // Taken before the close below, which may overwrite errno.
    const std::uint32_t result = fail_with_host_error();
    ::close(host_socket);
    return result;
  }
  // The new socket takes the listener's type, but its non-blocking setting and timeouts start at
  // the defaults of GuestSocket.
  add_socket(id, host_socket, type);
  write_guest_sockaddr(*request.memory, request.address, request.length_address, peer);
  return id;
}

// Whether a connect in progress has ended: nothing while the host reports no
// event, else 0 or -1 with the connection's error.
std::optional<std::uint32_t> attempt_connect_check(std::uint32_t id, std::uint64_t generation) {
  GuestSocket* socket = find_socket(id, generation);
  if (socket == nullptr) return kSocketFailure;
  // A stream becomes writable when its connect ends; the zero timeout makes this a look, not a
  // wait.
  pollfd entry{socket->host_socket, POLLOUT, 0};
  // Poll reports errors and hang-ups unasked, so a refused connect shows up here as well. A
  // failing poll counts as no event and is tried again.
  if (::poll(&entry, 1, 0) <= 0 || entry.revents == 0) return std::nullopt;
  int error = 0;
  socklen_t length = sizeof error;
  // A finished connect leaves its outcome in SO_ERROR, and reading it also clears it; should the
  // query itself fail, its own errno stands in.
  if (::getsockopt(socket->host_socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error == 0) return 0u;
  return fail(psp_errno_from_host(error));
}

}  // namespace

// Sets the guest errno itself when the id is unknown, so callers just return the failure. The
// pointer must not be used after the entry is erased.
GuestSocket* find_socket(std::uint32_t id) {
  auto it = state().sockets.find(id);
  if (it == state().sockets.end()) {
    state().guest_errno = kGuestBadSocket;
    return nullptr;
  }
  return &it->second;
}

GuestSocket* find_socket(std::uint32_t id, std::uint64_t generation) {
  GuestSocket* socket = find_socket(id);
  // Example: a receive waits on id 3, the game closes 3 and the next socket gets 3 again. The
  // entry is found but its generation differs, so the old receive fails instead of taking the new
  // socket's data.
  if (socket != nullptr && socket->generation != generation) {
    state().guest_errno = kGuestBadSocket;
    return nullptr;
  }
  return socket;
}

std::uint32_t free_socket_id() {
  const auto& sockets = state().sockets;
  // The lowest free id wins, so a closed id is soon given out again. Ids start at 1, leaving 0 to
  // mean that none is free.
  for (std::uint32_t id = 1; id <= kMaxGuestSocketId; ++id) {
    if (!sockets.contains(id)) return id;
  }
  return 0;
}

std::optional<HostSockAddr> read_guest_sockaddr(const GuestMemory& memory, std::uint32_t address) {
  if (address == 0) return std::nullopt;
  // The first 8 of the record's 16 bytes carry what is needed: length, family, port and address.
  // The length byte is not checked.
  std::uint8_t record[8];
  for (std::uint32_t i = 0; i < 8; ++i) record[i] = memory.read8(address + i);
  if (record[1] != kGuestAfInet) return std::nullopt;
  HostSockAddr host;
  sockaddr_in in4{};
  in4.sin_family = AF_INET;
  // Port and address are in network byte order on both sides, so the bytes are copied unswapped:
  // port 80 is the bytes 0 and 80 in either record.
  std::memcpy(&in4.sin_port, record + 2, 2);
  std::memcpy(&in4.sin_addr, record + 4, 4);
  std::memcpy(&host.storage, &in4, sizeof in4);
  host.length = kGuestSockaddrSize;
  return host;
}

void write_guest_sockaddr(GuestMemory& memory, std::uint32_t address, std::uint32_t length_address,
                          const HostSockAddr& host) {
  if (address == 0) return;
  std::uint8_t record[kGuestSockaddrSize] = {};
  record[0] = kGuestSockaddrSize;
  record[1] = kGuestAfInet;
  // For another family the record still goes out as IPv4, with port and address left at zero.
  if (host.storage.ss_family == AF_INET) {
    sockaddr_in in4;
    std::memcpy(&in4, &host.storage, sizeof in4);
    std::memcpy(record + 2, &in4.sin_port, 2);
    std::memcpy(record + 4, &in4.sin_addr, 4);
  }
  for (std::uint32_t i = 0; i < kGuestSockaddrSize; ++i) memory.store8(address + i, record[i]);
  if (length_address != 0) memory.store32(length_address, kGuestSockaddrSize);
}

// Runs the attempt at once and finishes the call if it gives a value. Otherwise the outcome
// depends on non_blocking: fail straight away, or wait with the attempt as the test for being
// done. The attempt must own what it needs, since it can run long after the handler has returned.
void run_socket_call(AllegrexContext& ctx, std::string_view name, std::uint32_t argument_count, bool non_blocking,
                     std::uint32_t timeout_us, SocketAttempt attempt) {
  if (std::optional<std::uint32_t> result = attempt()) {
    finish_net_call(ctx, name, argument_count, *result, "");
    return;
  }
  if (non_blocking) {
    state().guest_errno = kGuestWouldBlock;
    finish_net_call(ctx, name, argument_count, kSocketFailure, "would block");
    return;
  }
  if (net_tracing_enabled()) {
    std::string line(name);
    line += '(';
    line += format_call_args(ctx, argument_count);
    line += ") waits";
    net_trace(line);
  }
  // A timeout of 0 means none was set, so the wait has no limit.
  std::optional<std::uint64_t> timeout;
  if (timeout_us != 0) timeout = timeout_us;
  tandril::Kernel::instance().wait_host(
      ctx, timeout,
      [name = std::string(name), attempt = std::move(attempt)](bool timed_out) -> std::optional<unsigned> {
        // Tried even when the time is up, so data that arrived at the last moment still counts;
        // only then does the call end with would-block.
        std::optional<std::uint32_t> result = attempt();
        if (!result) {
          if (!timed_out) return std::nullopt;
          result = fail(kGuestWouldBlock);
        }
        if (net_tracing_enabled()) net_trace(name + " ends = " + hex_u32(*result));
        return *result;
      });
}

std::optional<std::uint32_t> result_from_socket_error(int host_error) {
  // The two codes that mean not yet; other errors end the call with a guest errno. They may be the
  // same number on a host.
  if (host_error == EAGAIN || host_error == EWOULDBLOCK) return std::nullopt;
  return fail(psp_errno_from_host(host_error));
}

namespace infra {

void inet_socket(Runtime&, AllegrexContext& ctx) {
  constexpr std::string_view kName = "sceNetInetSocket";
  const std::uint32_t domain = socket_argument(ctx, 0);
  const auto type = static_cast<std::int32_t>(socket_argument(ctx, 1));
  const auto protocol = static_cast<int>(socket_argument(ctx, 2));
  // Found before the host socket is made, so running out of ids leaves nothing to close. The order
  // of the checks also decides the errno when several arguments are bad: id first, then type, then
  // family.
  const std::uint32_t id = free_socket_id();
  if (id == 0) {
    finish_net_call(ctx, kName, 3, fail(kGuestNoFreeSocket), "");
    return;
  }
  const int host_type = host_socket_type(type);
  if (host_type < 0) {
    finish_net_call(ctx, kName, 3, fail(kGuestSocketTypeNotSupported), "");
    return;
  }
  if (domain != kGuestAfInet) {
    finish_net_call(ctx, kName, 3, fail(kGuestFamilyNotSupported), "");
    return;
  }
  const int host_socket = ::socket(AF_INET, host_type | SOCK_CLOEXEC, protocol);
  if (host_socket < 0) {
    finish_net_call(ctx, kName, 3, fail_with_host_error(), "");
    return;
  }
  if (!make_non_blocking(host_socket)) {
    // Saved first, because close may change errno.
    const std::uint32_t result = fail_with_host_error();
    ::close(host_socket);
    finish_net_call(ctx, kName, 3, result, "");
    return;
  }
  add_socket(id, host_socket, type);
  finish_net_call(ctx, kName, 3, id, "");
}

namespace {

void close_socket(AllegrexContext& ctx, std::string_view name, bool reset) {
  const std::uint32_t id = socket_argument(ctx, 0);
  GuestSocket* socket = find_socket(id);
  if (socket == nullptr) {
    finish_net_call(ctx, name, 1, kSocketFailure, "");
    return;
  }
  if (reset) {
    // Lingering switched on with zero seconds makes closing a TCP connection drop unsent data and
    // send a reset instead of the usual orderly end.
    const linger option{1, 0};
    ::setsockopt(socket->host_socket, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  }
  ::close(socket->host_socket);
  // Calls still waiting on this id find no entry at their next try and fail with the bad-socket
  // errno.
  state().sockets.erase(id);
  finish_net_call(ctx, name, 1, 0, "");
}

}  // namespace

void inet_close(Runtime&, AllegrexContext& ctx) { close_socket(ctx, "sceNetInetClose", false); }

void inet_close_with_rst(Runtime&, AllegrexContext& ctx) { close_socket(ctx, "sceNetInetCloseWithRST", true); }

void inet_bind(Runtime& runtime, AllegrexContext& ctx) {
  constexpr std::string_view kName = "sceNetInetBind";
  GuestSocket* socket = find_socket(socket_argument(ctx, 0));
  if (socket == nullptr) {
    finish_net_call(ctx, kName, 3, kSocketFailure, "");
    return;
  }
  const std::optional<HostSockAddr> address = read_guest_sockaddr(runtime.memory(), socket_argument(ctx, 1));
  // A null address or a family other than IPv4 is refused without asking the host.
  if (!address) {
    finish_net_call(ctx, kName, 3, fail(kGuestInvalid), "");
    return;
  }
  const std::uint32_t result =
      ::bind(socket->host_socket, as_sockaddr(*address), kGuestSockaddrSize) == 0 ? 0 : fail_with_host_error();
  finish_net_call(ctx, kName, 3, result, endpoint_text(*address));
}

void inet_listen(Runtime&, AllegrexContext& ctx) {
  constexpr std::string_view kName = "sceNetInetListen";
  GuestSocket* socket = find_socket(socket_argument(ctx, 0));
  if (socket == nullptr) {
    finish_net_call(ctx, kName, 2, kSocketFailure, "");
    return;
  }
  const auto backlog = static_cast<int>(socket_argument(ctx, 1));
  // The backlog goes to the host as given; the host applies its own limits.
  finish_net_call(ctx, kName, 2, ::listen(socket->host_socket, backlog) == 0 ? 0 : fail_with_host_error(), "");
}

void inet_shutdown(Runtime&, AllegrexContext& ctx) {
  constexpr std::string_view kName = "sceNetInetShutdown";
  GuestSocket* socket = find_socket(socket_argument(ctx, 0));
  if (socket == nullptr) {
    finish_net_call(ctx, kName, 2, kSocketFailure, "");
    return;
  }
  // The guest's 0, 1 and 2 are the host's receive, send and both.
  const auto how = static_cast<int>(socket_argument(ctx, 1));
  finish_net_call(ctx, kName, 2, ::shutdown(socket->host_socket, how) == 0 ? 0 : fail_with_host_error(), "");
}

void inet_connect(Runtime& runtime, AllegrexContext& ctx) {
  constexpr std::string_view kName = "sceNetInetConnect";
  const std::uint32_t id = socket_argument(ctx, 0);
  GuestSocket* socket = find_socket(id);
  if (socket == nullptr) {
    finish_net_call(ctx, kName, 3, kSocketFailure, "");
    return;
  }
  const std::optional<HostSockAddr> address = read_guest_sockaddr(runtime.memory(), socket_argument(ctx, 1));
  if (!address) {
    finish_net_call(ctx, kName, 3, fail(kGuestInvalid), "");
    return;
  }
  const std::string endpoint = endpoint_text(*address);
  net_trace("connect " + std::to_string(id) + " to " + endpoint);
  // An entry without data that marks where the connection goes, recorded before the outcome is
  // known.
  capture_packet(id, '@', endpoint, nullptr, 0);
  if (::connect(socket->host_socket, as_sockaddr(*address), kGuestSockaddrSize) == 0) {
    finish_net_call(ctx, kName, 3, 0, "");
    return;
  }
  // Saved at once, as later calls may change errno.
  const int error = errno;
  // The usual case for a stream: the host socket is non-blocking, so connect returns before the
  // handshake is done even when the game expects to block.
  const bool pending = error == EINPROGRESS || error == EAGAIN || error == EWOULDBLOCK;
  // Type 1 is a stream; other types have no handshake to wait for, so an error there is final.
  if (!pending || socket->type != 1) {
    finish_net_call(ctx, kName, 3, fail(psp_errno_from_host(error)), "");
    return;
  }
  // Handled here because run_socket_call would report would-block, while a game polling its
  // connect is told that it is in progress.
  if (socket->non_blocking) {
    finish_net_call(ctx, kName, 3, fail(kGuestInProgress), "in progress");
    return;
  }
  // The connect is already under way, so the attempt just checks on it and does not call connect
  // again. Waiting to become writable is governed by the send timeout.
  run_socket_call(ctx, kName, 3, false, socket->send_timeout_us,
                  [id, generation = socket->generation] { return attempt_connect_check(id, generation); });
}

void inet_accept(Runtime& runtime, AllegrexContext& ctx) {
  constexpr std::string_view kName = "sceNetInetAccept";
  const std::uint32_t id = socket_argument(ctx, 0);
  GuestSocket* socket = find_socket(id);
  if (socket == nullptr) {
    finish_net_call(ctx, kName, 3, kSocketFailure, "");
    return;
  }
  // Copied into the closure below by value, so the wait does not lean on this handler's locals or
  // on the socket pointer.
  AcceptRequest request{id, socket->generation, &runtime.memory(), socket_argument(ctx, 1), socket_argument(ctx, 2)};
  run_socket_call(ctx, kName, 3, socket->non_blocking, socket->recv_timeout_us,
                  [request] { return attempt_accept(request); });
}

namespace {

void send_call(Runtime& runtime, AllegrexContext& ctx, bool to) {
  const std::string_view name = to ? "sceNetInetSendto" : "sceNetInetSend";
  // The number of arguments shown in the trace: sendto has two more than send.
  const std::uint32_t traced = to ? 6 : 4;
  const std::uint32_t id = socket_argument(ctx, 0);
  GuestSocket* socket = find_socket(id);
  if (socket == nullptr) {
    finish_net_call(ctx, name, traced, kSocketFailure, "");
    return;
  }
  SendRequest request;
  request.id = id;
  request.generation = socket->generation;
  request.memory = &runtime.memory();
  request.buffer = socket_argument(ctx, 1);
  request.length = socket_argument(ctx, 2);
  request.flags = socket_argument(ctx, 3);
  if (to) {
    // The fifth argument comes in t0, the register after the four a registers in the PSP's calling
    // convention.
    request.destination = read_guest_sockaddr(runtime.memory(), ctx.gpr[reg::t0]);
    if (request.destination) net_trace("sendto " + endpoint_text(*request.destination));
  }
  // Either the socket's setting or the flag on this one call is enough. Worked out before the
  // request is moved into the closure below.
  const bool non_blocking = socket->non_blocking || (request.flags & kGuestMsgDontWait) != 0;
  run_socket_call(ctx, name, traced, non_blocking, socket->send_timeout_us,
                  [request = std::move(request), to] { return attempt_send(request, to); });
}

void receive_call(Runtime& runtime, AllegrexContext& ctx, bool from) {
  const std::string_view name = from ? "sceNetInetRecvfrom" : "sceNetInetRecv";
  const std::uint32_t traced = from ? 6 : 4;
  const std::uint32_t id = socket_argument(ctx, 0);
  GuestSocket* socket = find_socket(id);
  if (socket == nullptr) {
    finish_net_call(ctx, name, traced, kSocketFailure, "");
    return;
  }
  ReceiveRequest request;
  request.id = id;
  request.generation = socket->generation;
  request.memory = &runtime.memory();
  request.buffer = socket_argument(ctx, 1);
  request.length = socket_argument(ctx, 2);
  request.flags = socket_argument(ctx, 3);
  if (from) {
    // Kept as guest addresses and not read here; attempt_receive fills them in when data has come.
    request.source = ctx.gpr[reg::t0];
    request.source_length = ctx.gpr[reg::t1];
  }
  const bool non_blocking = socket->non_blocking || (request.flags & kGuestMsgDontWait) != 0;
  // The receive timeout limits this wait, where send_call uses the send timeout.
  run_socket_call(ctx, name, traced, non_blocking, socket->recv_timeout_us,
                  [request, from] { return attempt_receive(request, from); });
}

}  // namespace

void inet_send(Runtime& runtime, AllegrexContext& ctx) { send_call(runtime, ctx, false); }
void inet_sendto(Runtime& runtime, AllegrexContext& ctx) { send_call(runtime, ctx, true); }
void inet_recv(Runtime& runtime, AllegrexContext& ctx) { receive_call(runtime, ctx, false); }
void inet_recvfrom(Runtime& runtime, AllegrexContext& ctx) { receive_call(runtime, ctx, true); }

// Builds the handler for either name query; the two differ in the host call and the traced name,
// so peer is captured by value and chosen at call time.
tandril::HleHandler inet_socket_address(bool peer) {
  return [peer](Runtime& runtime, AllegrexContext& ctx) {
    const std::string_view name = peer ? "sceNetInetGetpeername" : "sceNetInetGetsockname";
    GuestSocket* socket = find_socket(socket_argument(ctx, 0));
    if (socket == nullptr) {
      finish_net_call(ctx, name, 3, kSocketFailure, "");
      return;
    }
    HostSockAddr address;
    socklen_t length = sizeof address.storage;
    auto* target = reinterpret_cast<sockaddr*>(&address.storage);
    const int status =
        peer ? ::getpeername(socket->host_socket, target, &length) : ::getsockname(socket->host_socket, target, &length);
    // For instance, asking for the peer of a socket that is not connected fails here, and the
    // guest's record is left unwritten.
    if (status != 0) {
      finish_net_call(ctx, name, 3, fail_with_host_error(), "");
      return;
    }
    address.length = static_cast<std::int32_t>(length);
    write_guest_sockaddr(runtime.memory(), socket_argument(ctx, 1), socket_argument(ctx, 2), address);
    finish_net_call(ctx, name, 3, 0, "");
  };
}

}  // namespace infra

}  // namespace velmora
