// The text of socket addresses and call arguments, and the offline switch.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "base/switches.h"
#include "core/context.h"
#include "net/inet_state.h"
#include "net/offline_answers.h"

namespace velmora {
namespace {

// Checks how the network code writes addresses and call arguments as text, and when it lets the
// host network be used. Two helpers build host socket addresses from printable text, putting the
// port in network byte order and setting the length to the size of the family's own structure, and
// the first test hands them to the address writers. The other tests fill guest registers by hand,
// or set the environment variable and drop the cached switches before reading the answer.
HostSockAddr text_ipv4(const char* text, std::uint16_t port) {
  HostSockAddr address;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  ::inet_pton(AF_INET, text, &v4.sin_addr);
  std::memcpy(&address.storage, &v4, sizeof v4);
  address.length = sizeof v4;
  return address;
}

HostSockAddr text_ipv6(const char* text, std::uint16_t port, std::uint32_t scope = 0) {
  HostSockAddr address;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  v6.sin6_scope_id = scope;
  ::inet_pton(AF_INET6, text, &v6.sin6_addr);
  std::memcpy(&address.storage, &v6, sizeof v6);
  address.length = sizeof v6;
  return address;
}

TEST(NetText, AddressAndEndpoint) {
  struct Case {
    HostSockAddr address;
    const char* text;
    const char* endpoint;
  } cases[] = {
      {text_ipv4("192.168.1.20", 80), "192.168.1.20", "192.168.1.20:80"},
      {text_ipv4("10.0.0.1", 0), "10.0.0.1", "10.0.0.1:0"},
      {text_ipv6("::ffff:127.0.0.1", 27312), "127.0.0.1", "127.0.0.1:27312"},
      {text_ipv6("fe80::1", 3658), "fe80::1", "[fe80::1]:3658"},
      {text_ipv6("::1", 9), "::1", "[::1]:9"},
      // The mapped form of 0.0.0.0 is written by the numeric lookup.
      {text_ipv6("::ffff:0.0.0.0", 5), "::ffff:0.0.0.0", "[::ffff:0.0.0.0]:5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(address_text(c.address), c.text);
    EXPECT_EQ(endpoint_text(c.address), c.endpoint);
  }
  // A length too short for its family: the numeric lookup fails.
  HostSockAddr unknown;
  unknown.storage.ss_family = AF_INET6;
  unknown.length = 8;
  EXPECT_EQ(address_text(unknown), "?");
}

TEST(NetText, CallArguments) {
  tandril::AllegrexContext context{};
  // Arguments begin at register 4 and lie 0x11 apart, so the third reads 0x08800022 and a register
  // taken out of order shows in the text.
  for (int i = 0; i < 8; ++i) context.gpr[4 + i] = 0x08800000u + static_cast<std::uint32_t>(i) * 0x11;
  EXPECT_EQ(format_call_args(context, 0), "");
  EXPECT_EQ(format_call_args(context, 1), "0x08800000");
  EXPECT_EQ(format_call_args(context, 3), "0x08800000, 0x08800011, 0x08800022");
  // Eight arguments of ten characters plus seven separators of two make 94.
  EXPECT_EQ(format_call_args(context, 8).size(), 8 * 10 + 7 * 2u);
  context.gpr[4] = 0xABCDEF01;
  EXPECT_EQ(format_call_args(context, 1), "0xABCDEF01");
}

TEST(NetText, OfflineSwitch) {
  struct Case {
    const char* value;
    bool enabled;
  } cases[] = {{nullptr, true}, {"", true},   {"0", true},    {"0123", true},
               {"1", false},    {"yes", false}, {" 0", false}};
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("FARROW_NET_OFFLINE");
    } else {
      ::setenv("FARROW_NET_OFFLINE", c.value, 1);
    }
    // Without this reset the answer of the previous case would be reused.
    reset_cached_switches();
    EXPECT_EQ(host_networking_enabled(), c.enabled) << (c.value ? c.value : "unset");
  }
  // Read once: a later change waits for the next run.
  ::setenv("FARROW_NET_OFFLINE", "0", 1);
  EXPECT_FALSE(host_networking_enabled());
}

}  // namespace
}  // namespace velmora
