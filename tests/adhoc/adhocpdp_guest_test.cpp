// The guest test kit's ad hoc datagram program run by two copies of the built
// program at once against an ad hoc server of this process on 127.0.0.1.
// Both make the group, find each other, open a datagram socket and exchange
// a 10240-byte datagram; each prints the length, the sender and a checksum of
// what it got. Every wait is bounded.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "guest_player.h"
#include "required_tools.h"

namespace velmora::adhoc::testing {
namespace {

// What the program sends: 10240 bytes made from the sender's last MAC byte,
// and the FNV-1a checksum it prints.
std::string checksum_of(std::uint8_t last_mac_byte) {
  std::uint32_t hash = 2166136261u;
  for (std::uint32_t i = 0; i < 10240; ++i) {
    hash ^= static_cast<std::uint8_t>(i * 31 + last_mac_byte);
    hash *= 16777619u;
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", hash);
  return text;
}

TEST(AdhocpdpGuest, TwoCopiesExchangeTheLargestDatagram) {
  FARROW_REQUIRE_GUEST_PROGRAM(guest_program("adhocpdp"));
  AdhocServer server;
  const std::uint16_t port = start_guest_server(server);
  ASSERT_NE(port, 0);

  const Mac ann_mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  const Mac bea_mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
  GuestPlayer ann("adhocpdp", "Ann", ann_mac, port);
  GuestPlayer bea("adhocpdp", "Bea", bea_mac, port);
  ASSERT_GT(ann.pid, 0);
  ASSERT_GT(bea.pid, 0);

  // Both have received before either may leave.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  wait_then_let_go({&ann, &bea}, {"received ", "received "}, deadline);
  const int ann_code = ann.wait_exit(deadline + std::chrono::seconds(30));
  const int bea_code = bea.wait_exit(deadline + std::chrono::seconds(30));

  const auto expected = [](const std::string& other, const Mac& other_mac) {
    return "ctl init 0x00000000\n"
           "create 0x00000000\n"
           "peer " + other + "\n"
           "init 0x00000000\n"
           "socket open\n"
           "received 10240 from " + format_mac(other_mac) + "\n"
           "port 777 checksum " + checksum_of(other_mac[5]) + "\n"
           "delete 0x00000000\n"
           "term 0x00000000\n"
           "disconnect 0x00000000\n"
           "ctl term 0x00000000\n";
  };
  EXPECT_EQ(ann_code, 4) << ann.err();
  EXPECT_EQ(bea_code, 4) << bea.err();
  EXPECT_EQ(ann.guest(), expected("Bea", bea_mac)) << ann.err();
  EXPECT_EQ(bea.guest(), expected("Ann", ann_mac)) << bea.err();
  server.stop();
}

}  // namespace
}  // namespace velmora::adhoc::testing
