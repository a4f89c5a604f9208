#include "net/inet_state.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "core/context.h"

namespace velmora {
namespace {

std::string dotted(const std::uint8_t* octets) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    if (i != 0) text += '.';
    text += std::to_string(octets[i]);
  }
  return text;
}

// The embedded IPv4 address of ::ffff:a.b.c.d when a.b.c.d is not 0.0.0.0.
const std::uint8_t* mapped_ipv4(const sockaddr_in6& address) {
  const std::uint8_t* bytes = address.sin6_addr.s6_addr;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return nullptr;
  }
  if (bytes[10] != 0xFF || bytes[11] != 0xFF) return nullptr;
  if (bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 0) return nullptr;
  return bytes + 12;
}

std::size_t usable_length(const HostSockAddr& address) {
  if (address.length <= 0) return 0;
  const std::size_t length = static_cast<std::size_t>(address.length);
  return length < sizeof(address.storage) ? length : sizeof(address.storage);
}

}  // namespace

std::string address_text(const HostSockAddr& address) {
  const std::size_t length = usable_length(address);
  if (address.storage.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, &address.storage, sizeof v4);
    return dotted(reinterpret_cast<const std::uint8_t*>(&v4.sin_addr.s_addr));
  }
  if (address.storage.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &address.storage, sizeof v6);
    if (const std::uint8_t* v4 = mapped_ipv4(v6)) return dotted(v4);
  }
  char host[1025];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address.storage), static_cast<socklen_t>(length), host,
                    sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return "?";
  }
  return host;
}

std::string endpoint_text(const HostSockAddr& address) {
  const std::size_t length = usable_length(address);
  unsigned port = 0;
  bool bracket = false;
  if (address.storage.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, &address.storage, sizeof v4);
    port = ntohs(v4.sin_port);
  } else if (address.storage.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &address.storage, sizeof v6);
    port = ntohs(v6.sin6_port);
    bracket = mapped_ipv4(v6) == nullptr;
  }
  const std::string host = address_text(address);
  return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string format_call_args(const tandril::AllegrexContext& context, std::uint32_t count) {
  if (count > 8) count = 8;
  std::string text;
  for (std::uint32_t i = 0; i < count; ++i) {
    char word[11];
    std::snprintf(word, sizeof word, "0x%08X", static_cast<unsigned>(context.gpr[4 + i]));
    if (i != 0) text += ", ";
    text += word;
  }
  return text;
}

}  // namespace velmora
