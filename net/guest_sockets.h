#pragma once

// The game's sceNetInet sockets, served by host sockets. A guest socket is an
// id from 1 to 255 naming a GuestSocket in the network state; its host socket
// is always non-blocking. A call that cannot finish at once either answers
// "would block" to a guest that asked not to wait, or parks the calling guest
// thread in a kernel host wait that repeats the host operation until it
// completes or the socket's timeout passes. The emulation thread is never
// blocked.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/context.h"
#include "core/guest_memory.h"
#include "core/hle_registry.h"
#include "net/inet_state.h"

namespace velmora {

// Guest errno values (the guest C library's numbering) the socket calls set
// themselves.
inline constexpr std::uint32_t kGuestBadSocket = 9;
inline constexpr std::uint32_t kGuestWouldBlock = 11;
inline constexpr std::uint32_t kGuestBadAddress = 14;
inline constexpr std::uint32_t kGuestInvalid = 22;
inline constexpr std::uint32_t kGuestNoFreeSocket = 24;
inline constexpr std::uint32_t kGuestFamilyNotSupported = 106;
inline constexpr std::uint32_t kGuestSocketTypeNotSupported = 124;
inline constexpr std::uint32_t kGuestInProgress = 119;

// The highest guest socket id; 0 is never one.
inline constexpr std::uint32_t kMaxGuestSocketId = 255;
// The failure result of the socket calls (-1).
inline constexpr std::uint32_t kSocketFailure = 0xFFFFFFFF;

// The socket of a guest id, or null with the guest errno set to 9.
GuestSocket* find_socket(std::uint32_t id);
// The same, and only while the id still names the socket of that generation
// (a socket closed while a call waited on it, and its id taken again, is not
// found).
GuestSocket* find_socket(std::uint32_t id, std::uint64_t generation);
// The lowest id in 1..255 not in use, or 0 when all are taken.
std::uint32_t free_socket_id();

// The guest's 16-byte socket address (length byte, family byte 2, port and
// IPv4 address in network order, eight zero bytes) as a host address; nothing
// for address 0 or another family. The guest's length byte is not read.
std::optional<HostSockAddr> read_guest_sockaddr(const tandril::GuestMemory& memory, std::uint32_t address);
// Writes the 16-byte record at address (nothing, not even the length word,
// when address is 0) and the word 16 at length_address when that is not 0.
// A host address of another family gives a zero port and address.
void write_guest_sockaddr(tandril::GuestMemory& memory, std::uint32_t address, std::uint32_t length_address,
                          const HostSockAddr& host);

// One try of a socket call's host work: nothing when it would block (try
// again later), otherwise the call's result (-1 with the guest errno set on
// failure).
using SocketAttempt = std::function<std::optional<std::uint32_t>()>;

// Argument index of a socket call: a0 upwards.
inline std::uint32_t socket_argument(const tandril::AllegrexContext& ctx, unsigned index) {
  return ctx.gpr[tandril::reg::a0 + index];
}

// Runs attempt once and ends the call with its result; when it would block,
// answers -1 with errno 11 ("would block") to a non-blocking call, or traces
// "<name>(<args>) waits" and waits in the kernel, trying again while the
// thread waits, until a result (traced "<name> ends = <result>") or the
// timeout (microseconds, 0 for none), which ends the call with -1 and errno 11.
void run_socket_call(tandril::AllegrexContext& ctx, std::string_view name, std::uint32_t argument_count,
                     bool non_blocking, std::uint32_t timeout_us, SocketAttempt attempt);

// The result of an attempt whose host call failed with host_error: nothing
// for "would block", else -1 with the guest errno from the host's.
std::optional<std::uint32_t> result_from_socket_error(int host_error);

// The host-backed socket handlers, by PSP name.
namespace infra {
void inet_socket(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void inet_close(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void inet_close_with_rst(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void inet_bind(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void inet_listen(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void inet_shutdown(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void inet_connect(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void inet_accept(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void inet_send(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void inet_sendto(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void inet_recv(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void inet_recvfrom(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
// sceNetInetGetsockname (peer false) and sceNetInetGetpeername (peer true).
tandril::HleHandler inet_socket_address(bool peer);
}  // namespace infra

}  // namespace velmora
