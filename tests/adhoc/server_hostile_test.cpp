// The server under hostile peers that speak the protocol: one address
// holding every slot with logins or with connections that never log in, one
// login opening far more relay sockets than a game needs, and relay sockets
// left behind by a login to speak for whoever takes its MAC next. Honest
// players from other addresses must go on being served. Every client is on
// 127.0.0.x; the server's clock stands still unless a test moves it, so no
// time-out decides anything by itself.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "adhoc/adhoc_log.h"
#include "adhoc/adhoc_server_impl.h"
#include "server_fixture.h"

namespace velmora::adhoc::testing {
namespace {

constexpr const char* kProduct = "TQWZ73461";

Mac hostile_mac(int k) {
  return Mac{0x02, 0x40, 0, 0, static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k)};
}
Mac honest_mac(int n) { return Mac{0x02, 0x50, 0, 0, 0, static_cast<std::uint8_t>(n + 1)}; }

// True once the peer has closed the connection; never waits.
bool closed_now(int socket) {
  char byte;
  const ssize_t got = ::recv(socket, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::size_t lines_with(const std::string& text) {
  std::size_t count = 0;
  for (const std::string& line : AdhocLog::instance().lines()) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

std::string datagram(const Mac& to, std::uint16_t port, const std::string& data) {
  std::string bytes;
  append_datagram_header(bytes, DatagramHeader{to, port, static_cast<std::uint32_t>(data.size())});
  return bytes + data;
}

class HostileServer : public ServerTest {
 protected:
  // Waits (at most 3 s) until the server has closed the connection or check
  // holds; true when it closed it.
  template <typename Check>
  bool wait_settled(const TestClient& client, Check check) {
    for (int i = 0; i < 600; ++i) {
      if (closed_now(client.socket)) return true;
      if (check()) return false;
      pause_briefly();
    }
    ADD_FAILURE() << "the server neither closed a connection nor took it";
    return false;
  }

  // One honest session from its own address: login, join the anchor's
  // group, scan, and a datagram through the relay to the anchor. An empty
  // result is success, else what went wrong.
  std::string honest_session(int n, TestClient& anchor_relay) {
    const std::string from = "127.0.1." + std::to_string(n + 1);
    const Mac mac = honest_mac(n);
    TestClient player;
    if (!player.connect(port, from.c_str())) return "cannot connect";
    player.send(build_login(mac, "Honest" + std::to_string(n), kProduct) + build_connect("HONEST"));
    bool joined = false;
    for (int i = 0; i < 40 && !joined; ++i) {
      const std::string message = player.read_message();
      if (message.empty()) return "no connect bssid came";
      if (static_cast<std::uint8_t>(message[0]) == kOpConnectBssid) {
        if (message != build_connect_bssid(anchor_mac)) return "the group's host is not the anchor";
        joined = true;
      }
    }
    if (!joined) return "no connect bssid came";
    player.send(build_scan());
    bool listed = false;
    for (int i = 0; i < 40; ++i) {
      const std::string message = player.read_message();
      if (message.empty()) return "the scan was not answered";
      if (message == build_scan_result("HONEST", anchor_mac)) listed = true;
      if (message == build_scan_complete()) break;
    }
    if (!listed) return "the scan did not list the group";
    TestClient relay;
    if (!relay.connect(relay_port_for(port), from.c_str())) return "cannot reach the relay";
    const std::string data = "hello from " + std::to_string(n);
    relay.send(build_relay_init(RelayInit{kRelayDatagram, mac, 5, Mac{}, 0}) + datagram(anchor_mac, 5, data));
    const std::string frame = anchor_relay.read_frame();
    std::string expected;
    append_datagram_header(expected, DatagramHeader{mac, 5, static_cast<std::uint32_t>(data.size())});
    if (frame != expected + data) return "the datagram did not reach the anchor";
    return {};
  }

  Mac anchor_mac = honest_mac(200);
};

TEST_F(HostileServer, HonestSessionsSucceedWhileOneAddressLogsInAndAnotherChurns) {
  start_server();
  freeze_clock();
  TestClient anchor, anchor_relay;
  log_in(anchor, anchor_mac, "Anchor", kProduct, "127.0.0.9");
  join(anchor, "Anchor", "HONEST");
  open_socket(anchor_relay, kRelayDatagram, anchor_mac, 5, "127.0.0.9");

  // 300 logins under made-up MACs from 127.0.0.2, 30 at a time.
  std::vector<std::unique_ptr<TestClient>> hostiles;
  for (int k = 0; k < 300; k += 30) {
    const std::size_t first = hostiles.size();
    for (int i = k; i < k + 30; ++i) {
      hostiles.push_back(std::make_unique<TestClient>());
      ASSERT_TRUE(hostiles.back()->connect(port, "127.0.0.2"));
      hostiles.back()->send(build_login(hostile_mac(i), "H" + std::to_string(i), kProduct));
    }
    for (std::size_t i = first; i < hostiles.size(); ++i) {
      const std::string line = "] H" + std::to_string(i) + " (";
      wait_settled(*hostiles[i], [&] { return log_contains(line); });
    }
  }
  std::size_t held = 0;
  for (const auto& hostile : hostiles) held += closed_now(hostile->socket) ? 0 : 1;
  EXPECT_EQ(held, kMaxLoginsPerAddress);
  EXPECT_EQ(lines_with(") logged in from 127.0.0.2"), kMaxLoginsPerAddress);
  EXPECT_TRUE(log_contains("[adhoc-server] refused a login from 127.0.0.2: too many players from that address"));

  // 300 connections from 127.0.0.3 that never log in, 30 a round; each round
  // moves the clock 3 s, so a connection is closed by the login time-out in
  // its second round and the address always holds two rounds' worth. Two
  // honest sessions run in every round.
  std::vector<std::unique_ptr<TestClient>> churn;
  int succeeded = 0;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 30; ++i) {
      churn.push_back(std::make_unique<TestClient>());
      ASSERT_TRUE(churn.back()->connect(port, "127.0.0.3"));
      churn.back()->send(build_ping());
    }
    for (int n = 2 * round; n < 2 * round + 2; ++n) {
      const std::string fault = honest_session(n, anchor_relay);
      if (fault.empty()) {
        ++succeeded;
      } else {
        ADD_FAILURE() << "honest session " << n << ": " << fault;
      }
    }
    for (const auto& hostile : hostiles) {
      if (!closed_now(hostile->socket)) hostile->send(build_ping());
    }
    anchor.send(build_ping());
    advance_ms(3000);
  }
  EXPECT_EQ(succeeded, 20);
  EXPECT_TRUE(
      log_contains("[adhoc-server] refused a connection from 127.0.0.3: too many connections from that address"));
  // The hostile logins kept their places and the anchor was never dropped.
  held = 0;
  for (const auto& hostile : hostiles) held += closed_now(hostile->socket) ? 0 : 1;
  EXPECT_EQ(held, kMaxLoginsPerAddress);
  EXPECT_FALSE(closed_now(anchor.socket));
}

TEST_F(HostileServer, RefusalLinesAreRateLimited) {
  start_server();
  freeze_clock();
  // The address's share, held (the clock stands, so they never time out);
  // then 40 more, each refused at once.
  std::vector<std::unique_ptr<TestClient>> clients;
  for (std::size_t i = 0; i < kMaxConnectionsPerAddress + 40; ++i) {
    clients.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(clients.back()->connect(port, "127.0.0.4"));
    if (i >= kMaxConnectionsPerAddress) {
      EXPECT_TRUE(clients.back()->wait_closed()) << i;
    }
  }
  const std::string refused =
      "[adhoc-server] refused a connection from 127.0.0.4: too many connections from that address";
  EXPECT_EQ(lines_with(refused), static_cast<std::size_t>(kRefusalLinesPerWindow));
  EXPECT_FALSE(log_contains("more refusals were not logged"));
  // When the window has passed, the rest are counted in one line.
  advance_ms(kRefusalWindowNs / 1'000'000);
  EXPECT_TRUE(wait_for_log("[adhoc-server] 20 more refusals were not logged"));
  EXPECT_EQ(lines_with(refused), static_cast<std::size_t>(kRefusalLinesPerWindow));
}

TEST_F(HostileServer, RelaySocketsCloseWithTheirLoginAndOneLoginCannotFillTheRelay) {
  start_server();
  freeze_clock();
  TestClient y, y_relay, z, z_relay;
  log_in(y, honest_mac(1), "Why", kProduct, "127.0.0.7");
  open_socket(y_relay, kRelayDatagram, honest_mac(1), 5, "127.0.0.7");
  log_in(z, honest_mac(2), "Zed", kProduct, "127.0.0.8");
  open_socket(z_relay, kRelayDatagram, honest_mac(2), 5, "127.0.0.8");
  const auto z_reaches_y = [&](const std::string& data) {
    z_relay.send(datagram(honest_mac(1), 5, data));
    std::string expected;
    append_datagram_header(expected, DatagramHeader{honest_mac(2), 5, static_cast<std::uint32_t>(data.size())});
    return y_relay.read_frame() == expected + data;
  };
  const std::size_t descriptors_before = open_descriptors();

  // One login from 127.0.0.4 opens 2000 datagram sockets, 32 at a time.
  TestClient hostile;
  const Mac h = hostile_mac(1);
  log_in(hostile, h, "Hog", kProduct, "127.0.0.4");
  std::vector<std::unique_ptr<TestClient>> sockets;
  std::size_t kept = 0;
  for (int first = 1; first <= 2000; first += 32) {
    const std::size_t batch = sockets.size();
    for (int p = first; p < first + 32 && p <= 2000; ++p) {
      sockets.push_back(std::make_unique<TestClient>());
      ASSERT_TRUE(sockets.back()->connect(relay_port_for(port), "127.0.0.4"));
      sockets.back()->send(build_relay_init(RelayInit{kRelayDatagram, h, static_cast<std::uint16_t>(p), Mac{}, 0}));
    }
    for (std::size_t i = batch; i < sockets.size(); ++i) {
      const std::string line = "] datagram socket " + format_mac(h) + " port " + std::to_string(i + 1);
      if (i < kMaxRelayConnectionsPerLogin) {
        if (!wait_settled(*sockets[i], [&] { return log_contains(line); })) ++kept;
      } else {
        EXPECT_TRUE(sockets[i]->wait_closed()) << "socket " << i + 1;
        sockets[i]->close();
      }
    }
  }
  EXPECT_EQ(kept, kMaxRelayConnectionsPerLogin);
  EXPECT_TRUE(log_contains("[adhoc-server] closing a relay connection from 127.0.0.4: " + format_mac(h) +
                           " has too many relay connections"));
  EXPECT_TRUE(z_reaches_y("while the hog is on"));

  // It logs out: every one of its relay sockets closes with it, while the
  // server's clock stands still (no time-out has a part in it).
  hostile.close();
  for (std::size_t i = 0; i < kMaxRelayConnectionsPerLogin; ++i) {
    EXPECT_TRUE(sockets[i]->wait_closed()) << "socket " << i + 1;
    sockets[i]->close();
  }
  advance_ms(300);  // a snapshot is due
  EXPECT_TRUE(wait_for_status([](const AdhocServerStatus& s) { return s.relay_connections == 2; }));
  std::size_t descriptors = open_descriptors();
  for (int i = 0; i < 600 && descriptors != descriptors_before; ++i) {
    pause_briefly();
    descriptors = open_descriptors();
  }
  EXPECT_EQ(descriptors, descriptors_before);
  EXPECT_TRUE(z_reaches_y("after the hog left"));
}

// A peer logs in as X, opens relay sockets, and leaves (or goes silent and
// is taken over); the victim then logs in as X from another address and
// joins a group with Y. The peer's sockets must neither speak for X nor hear
// what is meant for X.
TEST_F(HostileServer, LeftoverRelaySocketsCannotActAsTheNextHolderOfTheirMac) {
  struct Case {
    const char* name;
    bool taken_over;  // else the peer logs out
  } cases[] = {{"logout", false}, {"takeover", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdhocLog::instance().clear();
    start_server();
    freeze_clock();
    const Mac x = honest_mac(10);
    const Mac y_mac = honest_mac(11);
    TestClient peer, peer_datagrams, peer_listener;
    log_in(peer, x, "Peer", kProduct, "127.0.0.5");
    open_socket(peer_datagrams, kRelayDatagram, x, 77, "127.0.0.5");
    open_socket(peer_listener, kRelayListen, x, 90, "127.0.0.5");
    if (c.taken_over) {
      advance_ms(6000);  // silent long enough to be taken over from elsewhere
    } else {
      peer.close();
      ASSERT_TRUE(wait_for_log("] Peer disconnected"));
    }
    TestClient victim, y;
    log_in(victim, x, "Victim", kProduct, "127.0.0.6");
    if (c.taken_over) {
      EXPECT_TRUE(wait_for_log("] Peer logged in again; closing the older connection"));
    }
    log_in(y, y_mac, "Why", kProduct, "127.0.0.7");
    join(y, "Why", "G");
    join(victim, "Victim", "G");
    TestClient y_relay;
    open_socket(y_relay, kRelayDatagram, y_mac, 77, "127.0.0.7");

    // The leftover socket sends as X; Y sends to X:77 and asks X:90 for a
    // stream while only the leftover sockets are at those ports.
    peer_datagrams.send(datagram(y_mac, 77, "forged"));
    y_relay.send(datagram(x, 77, "for the victim"));
    TestClient y_connect;
    open_relay(y_connect, kRelayConnect, y_mac, 30, x, 90, "127.0.0.7");
    // Then the victim's own socket sends; it is the first Y hears.
    TestClient victim_relay;
    open_socket(victim_relay, kRelayDatagram, x, 77, "127.0.0.6");
    victim_relay.send(datagram(y_mac, 77, "genuine"));
    std::string expected;
    append_datagram_header(expected, DatagramHeader{x, 77, 7});
    EXPECT_EQ(y_relay.read_frame(), expected + "genuine");
    // The leftovers heard nothing and were closed.
    EXPECT_EQ(peer_datagrams.read(1), "");
    EXPECT_TRUE(peer_datagrams.wait_closed());
    EXPECT_EQ(peer_listener.read(1), "");
    EXPECT_TRUE(peer_listener.wait_closed());
    server.stop();
  }
}

}  // namespace
}  // namespace velmora::adhoc::testing
