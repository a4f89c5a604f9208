#pragma once

// Text of socket addresses and of guest call arguments, for the network and
// ad hoc traces, reports and peer ids.

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace tandril {
struct AllegrexContext;
}

namespace velmora {

// A host socket address as the socket interface fills it: the 128-byte store
// (family first) and its length.
struct HostSockAddr {
  sockaddr_storage storage{};
  std::int32_t length = 0;
};

// The address part: dotted decimal for IPv4 and for an IPv4-mapped IPv6
// address whose IPv4 part is not 0.0.0.0; otherwise the numeric host text of
// getnameinfo, or "?" when that fails. Keeps no state, never throws, safe
// from any thread.
std::string address_text(const HostSockAddr& address);

// The address text, a colon and the port in decimal ("192.168.1.20:80");
// IPv6 addresses other than the mapped IPv4 ones go between brackets
// ("[fe80::1]:3658"); a family other than IPv4 and IPv6 gives port 0. Safe
// from any thread.
std::string endpoint_text(const HostSockAddr& address);

// The first count call arguments (a0 to a3, then t0 to t3) as "0x%08X",
// separated by ", "; empty for 0. count is at most 8.
std::string format_call_args(const tandril::AllegrexContext& context, std::uint32_t count);

}  // namespace velmora
