#pragma once

// The guest-visible state of the host-backed network functions, and what
// every one of them uses: the end of a call (trace and result), host errors as
// guest errno values, the call trace (FARROW_TRACE_NET), the packet capture
// file (FARROW_NET_CAPTURE) and the texts of socket addresses and argument
// lists.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"

namespace velmora {

// One guest socket: the host socket behind it (always non-blocking on the
// host) and the guest's own view of it. Ids are reused lowest first, so a call
// that waits on a socket knows it again by its generation as well as its id.
struct GuestSocket {
  int host_socket = -1;
  std::int32_t type = 0;  // 1 stream, 2 datagram, 3 raw
  bool non_blocking = false;
  std::uint32_t recv_timeout_us = 0;  // 0: no limit
  std::uint32_t send_timeout_us = 0;  // 0: no limit
  std::uint64_t generation = 0;       // unique for the run
};

// A registered access-point handler: the guest function and its argument.
struct ApctlHandler {
  std::uint32_t function = 0;
  std::uint32_t argument = 0;
};

// One HTTP exchange, run on a thread of its own.
struct HttpExchange;

// One sceHttp template, connection or request.
struct HttpObject {
  std::uint32_t kind = 0;    // 0 template, 1 connection, 2 request
  std::uint32_t parent = 0;  // 0 for a template
  std::string user_agent;
  std::string url;
  std::uint32_t method = 0;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::shared_ptr<HttpExchange> exchange;
  std::uint64_t read_position = 0;
  std::uint32_t header_block = 0;
};

// One host's cookies: name to value.
using HostCookies = std::map<std::string, std::string>;
// Host name to its cookies. A request in flight shares the hosts' cookie sets
// as they were when it started (taking the jar costs a pointer a host); a set
// that is still shared is copied before it changes.
using CookieJar = std::map<std::string, std::shared_ptr<const HostCookies>>;
// Which cookie of a host, and which host, was set longest ago.
struct CookieOrder {
  // Host name to the names of its cookies in the order they were first set.
  std::map<std::string, std::deque<std::string>> names;
  // The hosts of the jar by their last cookie set, the longest ago first.
  std::deque<std::string> hosts;
};

// The one record of the host-backed network functions. It belongs to the
// emulation thread.
struct InetState {
  std::uint32_t guest_errno = 0;  // of the last failed call
  std::map<std::uint32_t, GuestSocket> sockets;
  std::uint64_t next_socket_generation = 1;
  std::int32_t apctl_state = 0;
  std::map<std::uint32_t, ApctlHandler> apctl_handlers;
  std::uint32_t next_apctl_handler_id = 1;
  std::int32_t next_resolver_id = 1;
  std::map<std::uint32_t, HttpObject> http_objects;
  std::uint32_t next_http_id = 1;
  CookieJar http_cookies;
  CookieOrder http_cookie_order;  // which cookie, and which host, is the oldest
};

// A host socket address as the host's socket calls fill it.
struct HostSockAddr {
  sockaddr_storage storage{};
  std::int32_t length = 0;
};

InetState& inet_errno_state();

// The guest's (newlib) errno for a host socket error; numbers the mapping does
// not know pass unchanged.
std::uint32_t psp_errno_from_host(int host_error);

// The last step of every host-backed network handler: traces the call with
// its first argument_count argument words, the result and the extra text (when
// not empty), then sets the result.
void finish_net_call(tandril::AllegrexContext& ctx, std::string_view name, std::uint32_t argument_count,
                     std::uint32_t result, std::string_view extra);

// Whether FARROW_TRACE_NET is on: set, not empty and not beginning with '0'.
// Read once.
bool net_tracing_enabled();
// Writes "[net] " and the line to standard error when the trace is on.
void net_trace(std::string_view line);

// Appends one record to the capture file when FARROW_NET_CAPTURE names one:
// milliseconds since the first record, the socket id, the direction ('>'
// sent, '<' received, '@' connect), the peer ("-" when empty), a blank and
// the bytes in lower-case hex.
void capture_packet(std::uint32_t socket_id, char direction, std::string_view peer,
                    const std::uint8_t* bytes, std::size_t length);

// The address part as text: dotted IPv4 (also for an IPv4-mapped IPv6 address
// that is not 0.0.0.0), otherwise the host's numeric text, "?" when that fails.
std::string address_text(const HostSockAddr& address);
// The address, ":" and the port; IPv6 addresses in brackets.
std::string endpoint_text(const HostSockAddr& address);

// The first count (at most 8) argument words, a0 to a3 then t0 to t3, each
// "0x%08X", separated by ", ".
std::string format_call_args(const tandril::AllegrexContext& ctx, std::uint32_t count);

// Puts the network state, the trace switch and the capture file (closed) back
// to their start; the host sockets of the guest's sockets are closed.
void reset_inet_state();

}  // namespace velmora
