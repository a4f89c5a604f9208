// The server's lifecycle, ports, limits, time-outs and snapshot.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "adhoc/adhoc_log.h"
#include "server_fixture.h"

namespace velmora::adhoc::testing {
namespace {

std::string ports_line(std::uint16_t port) {
  return "[adhoc-server] listening on TCP " + std::to_string(port) + " (matchmaking) and " +
         std::to_string(relay_port_for(port)) + " (relay)";
}

// A listener on every address of port, as another program would hold it.
int hold_port(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 4) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

TEST_F(ServerTest, StartListensAndStopDisconnectsEveryone) {
  ::testing::internal::CaptureStderr();
  start_server();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, ports_line(port) + "\n");
  EXPECT_TRUE(server.running());
  AdhocServerStatus status = server.status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.port, port);
  EXPECT_EQ(status.relay_port, port + 1);
  EXPECT_EQ(status.error, "");

  TestClient player;
  log_in(player, test_mac(1), "Mia");
  TestClient relay;
  ASSERT_TRUE(relay.connect(static_cast<std::uint16_t>(port + 1)));
  EXPECT_TRUE(wait_for_status([](const AdhocServerStatus& s) { return s.relay_connections == 1; }));

  ::testing::internal::CaptureStderr();
  server.stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[adhoc-server] stopped; everyone was disconnected\n");
  EXPECT_TRUE(player.wait_closed());
  EXPECT_TRUE(relay.wait_closed());
  status = server.status();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.port, 0);
  EXPECT_EQ(status.relay_port, 0);
  EXPECT_FALSE(server.running());
  server.stop();  // nothing more
}

TEST_F(ServerTest, StartingAgainStopsFirst) {
  start_server();
  ASSERT_TRUE(server.start(AdhocServerOptions{port, false}));
  std::vector<std::string> texts;
  for (const std::string& line : AdhocLog::instance().lines()) texts.push_back(line.substr(13));
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], ports_line(port));
  EXPECT_EQ(texts[1], "[adhoc-server] stopped; everyone was disconnected");
  EXPECT_EQ(texts[2], ports_line(port));
}

TEST_F(ServerTest, PortInUseIsReported) {
  for (int taken = 0; taken < 2; ++taken) {
    const std::uint16_t wanted = free_port_pair();
    const std::uint16_t held_port = static_cast<std::uint16_t>(wanted + taken);
    const int held = hold_port(held_port);
    ASSERT_GE(held, 0);
    reset_adhoc_log();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(server.start(AdhocServerOptions{wanted, false}));
    const std::string reason = "TCP port " + std::to_string(held_port) + " is in use by another program";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[adhoc-server] cannot start: " + reason + "\n");
    const AdhocServerStatus status = server.status();
    EXPECT_FALSE(status.running);
    EXPECT_FALSE(server.running());
    EXPECT_EQ(status.port, wanted);
    EXPECT_EQ(status.relay_port, wanted + 1);
    EXPECT_EQ(status.error, reason);
    ::close(held);
    // Nothing stays open: the matchmaking port is free again.
    const int again = hold_port(wanted);
    EXPECT_GE(again, 0) << "port " << wanted << " was left open";
    if (again >= 0) ::close(again);
  }
}

TEST_F(ServerTest, TopPortRelaysOn27313) {
  // The pair may be taken on this machine; either way the ports are named.
  if (server.start(AdhocServerOptions{65535, false})) {
    EXPECT_TRUE(log_contains(ports_line(65535)));
    EXPECT_EQ(server.status().relay_port, 27313);
  } else {
    const AdhocServerStatus status = server.status();
    EXPECT_EQ(status.port, 65535);
    EXPECT_EQ(status.relay_port, 27313);
    EXPECT_NE(status.error.find("is in use by another program"), std::string::npos) << status.error;
  }
}

TEST_F(ServerTest, ThreadThatCannotBeMadeClosesBothPorts) {
  const std::uint16_t wanted = free_port_pair();
  fail_next_server_thread_for_testing();
  EXPECT_FALSE(server.start(AdhocServerOptions{wanted, false}));
  EXPECT_FALSE(server.running());
  EXPECT_EQ(server.status().error, "cannot start the server thread");
  EXPECT_TRUE(log_contains("[adhoc-server] cannot start: cannot start the server thread"));
  for (const std::uint16_t p : {wanted, static_cast<std::uint16_t>(wanted + 1)}) {
    const int again = hold_port(p);
    EXPECT_GE(again, 0) << "port " << p << " was left open";
    if (again >= 0) ::close(again);
  }
  // The next start works.
  EXPECT_TRUE(server.start(AdhocServerOptions{wanted, false}));
}

TEST_F(ServerTest, SilentConnectionIsClosedAfterFiveSeconds) {
  freeze_clock();
  start_server();
  TestClient idle;
  ASSERT_TRUE(idle.connect(port));
  advance_ms(300);  // the next cycle publishes a snapshot
  ASSERT_TRUE(wait_for_status([](const AdhocServerStatus& s) { return s.connections == 1; }));
  advance_ms(4000);
  TestClient other;
  ASSERT_TRUE(other.connect(port));
  advance_ms(300);
  ASSERT_TRUE(wait_for_status([](const AdhocServerStatus& s) { return s.connections == 2; }));
  EXPECT_EQ(server.status().players.size(), 0u);
  advance_ms(800);  // more than 5 s after the accept, which came within the first 300 ms
  EXPECT_TRUE(idle.wait_closed());
  advance_ms(300);
  ASSERT_TRUE(wait_for_status([](const AdhocServerStatus& s) { return s.connections == 1; }));
  // No line for it.
  EXPECT_EQ(AdhocLog::instance().lines().size(), 1u);
}

TEST_F(ServerTest, LoggedInPlayerSilentFor30SecondsTimesOut) {
  freeze_clock();
  start_server(true);
  TestClient player;
  log_in(player, test_mac(7), "Quiet");
  advance_ms(29000);
  // Anything it sends keeps it alive; the answer shows it was read.
  player.send(build_ping() + build_scan());
  ASSERT_EQ(player.read_message(), build_scan_complete());
  advance_ms(29000);
  TestClient probe;
  log_in(probe, test_mac(8), "Probe");
  EXPECT_FALSE(log_contains("Quiet timed out"));
  advance_ms(1500);
  EXPECT_TRUE(player.wait_closed());
  EXPECT_TRUE(wait_for_log("[adhoc-server] Quiet timed out"));
}

TEST_F(ServerTest, The257thConnectionIsClosedAtOnce) {
  start_server();
  std::vector<std::unique_ptr<TestClient>> clients;
  // In batches below the listen backlog, each taken in before the next. They
  // log in, so that a slow machine cannot time them out.
  // Each from an address of its own, 16 to a network, so that no address
  // and no network reaches its limit; the last places are kept for
  // newcomers from a /16 that holds nothing, so the last 8 come from /16s
  // of their own.
  const auto address = [](std::size_t k) {
    if (k >= kMaxMatchmakingConnections - kReservedPlaces) {
      return "127." + std::to_string(100 + k - (kMaxMatchmakingConnections - kReservedPlaces)) + ".0.1";
    }
    return "127.0." + std::to_string(3 + k / 16) + "." + std::to_string(1 + k % 16);
  };
  for (int batch = 0; batch < 8; ++batch) {
    for (int i = 0; i < 32; ++i) {
      clients.push_back(std::make_unique<TestClient>());
      ASSERT_TRUE(clients.back()->connect(port, address(clients.size() - 1).c_str()));
      const auto n = static_cast<std::uint8_t>(clients.size());  // 1 to 255, then 0 for the 256th
      clients.back()->send(build_login(Mac{0x02, 0, 0, 0, 1, n}, "P" + std::to_string(clients.size()), "TQWZ73461"));
    }
    const std::uint64_t expected = clients.size();
    ASSERT_TRUE(wait_for_status([expected](const AdhocServerStatus& s) { return s.connections == expected; }));
  }
  // One more from a network that holds as many as any other.
  TestClient extra;
  ASSERT_TRUE(extra.connect(port, "127.0.5.200"));
  EXPECT_TRUE(extra.wait_closed());
  EXPECT_TRUE(wait_for_log("[adhoc-server] refused a connection from 127.0.5.200: the server is full"));
  // The 256th is served.
  EXPECT_TRUE(wait_for_log("P256 (02:00:00:00:01:00, TQWZ73461) logged in from 127.107.0.1"));
  EXPECT_TRUE(wait_for_status([](const AdhocServerStatus& s) { return s.players.size() == 256; }));
}

TEST_F(ServerTest, LoginShowsInTheNextSnapshot) {
  start_server();
  TestClient stranger;
  ASSERT_TRUE(stranger.connect(port));
  TestClient player;
  log_in(player, test_mac(3), "Mia");
  join(player, "Mia", "Plaza");
  ASSERT_TRUE(wait_for_status([](const AdhocServerStatus& s) { return !s.players.empty(); }));
  const AdhocServerStatus status = server.status();
  ASSERT_EQ(status.players.size(), 1u);
  const AdhocServerPlayer& mia = status.players[0];
  EXPECT_EQ(mia.nickname, "Mia");
  EXPECT_EQ(mia.mac, test_mac(3));
  EXPECT_EQ(mia.address, "127.0.0.1");
  EXPECT_EQ(mia.product_code, "TQWZ73461");
  EXPECT_EQ(mia.group, std::optional<std::string>("Plaza"));
  EXPECT_GE(mia.connected_ms, 0);
  EXPECT_EQ(status.connections, 2u);
  EXPECT_EQ(status.groups, 1u);
  EXPECT_EQ(status.relay_connections, 0u);
}

}  // namespace
}  // namespace velmora::adhoc::testing
