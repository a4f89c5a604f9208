// The guest test kit's ad hoc stream program run by two copies of the built
// program at once against an ad hoc server of this process on 127.0.0.1.
// Both make the group and find each other; the one with the lower MAC
// listens and accepts, the other connects, sends 1 MiB in pieces of 1460
// bytes through buffers of 8192 bytes and flushes. The receiver prints the
// byte count and a checksum of what it read. Every wait is bounded.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "guest_player.h"
#include "required_tools.h"

namespace velmora::adhoc::testing {
namespace {

// The FNV-1a checksum of the stream the sender makes.
std::string stream_checksum() {
  std::uint32_t hash = 2166136261u;
  for (std::uint32_t i = 0; i < 1024 * 1024; ++i) {
    hash ^= static_cast<std::uint8_t>(i * 7 + (i >> 11));
    hash *= 16777619u;
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", hash);
  return text;
}

TEST(AdhocptpGuest, OneCopyStreamsAMebibyteToTheOther) {
  FARROW_REQUIRE_GUEST_PROGRAM(guest_program("adhocptp"));
  AdhocServer server;
  const std::uint16_t port = start_guest_server(server);
  ASSERT_NE(port, 0);

  const Mac ann_mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  const Mac bea_mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
  GuestPlayer ann("adhocptp", "Ann", ann_mac, port);
  GuestPlayer bea("adhocptp", "Bea", bea_mac, port);
  ASSERT_GT(ann.pid, 0);
  ASSERT_GT(bea.pid, 0);

  // The receiver has read everything and the sender has flushed before
  // either closes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  wait_then_let_go({&ann, &bea}, {"stat ", "flush "}, deadline);
  const int ann_code = ann.wait_exit(deadline + std::chrono::seconds(30));
  const int bea_code = bea.wait_exit(deadline + std::chrono::seconds(30));

  EXPECT_EQ(ann_code, 4) << ann.err();
  EXPECT_EQ(bea_code, 4) << bea.err();
  EXPECT_EQ(ann.guest(),
            "ctl init 0x00000000\n"
            "create 0x00000000\n"
            "peer Bea\n"
            "init 0x00000000\n"
            "listen open\n"
            "accepted " + format_mac(bea_mac) + "\n"
            "received 1048576 checksum " + stream_checksum() + "\n"
            "stat 2 state 4\n"
            "close 0x00000000\n"
            "close listener 0x00000000\n"
            "term 0x00000000\n"
            "disconnect 0x00000000\n"
            "ctl term 0x00000000\n")
      << ann.err();
  EXPECT_EQ(bea.guest(),
            "ctl init 0x00000000\n"
            "create 0x00000000\n"
            "peer Ann\n"
            "init 0x00000000\n"
            "open ok\n"
            "connect 0x00000000\n"
            "sent 1048576\n"
            "flush 0x00000000\n"
            "close 0x00000000\n"
            "term 0x00000000\n"
            "disconnect 0x00000000\n"
            "ctl term 0x00000000\n")
      << bea.err();
  server.stop();
}

}  // namespace
}  // namespace velmora::adhoc::testing
