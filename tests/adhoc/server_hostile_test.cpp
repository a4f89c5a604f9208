// The server under hostile peers that speak the protocol: one address or
// many networks holding every slot with logins (in groups or not) or with
// connections that never log in (or every relay slot with connections that
// never send their init), the IPv6 subnets of one home doing the same, the
// 256 /56s of one IPv6 /48 holding a login each, networks holding as many
// as a LAN party pushing its players out of the lobby, many networks
// taking turns to push players out of the lobby, one login opening
// far more relay sockets than a game needs, a thousand relay sockets
// flooding the relay with broadcasts, a player flooding its group with chat,
// and relay sockets left behind by a login to speak for whoever takes its
// MAC next. Honest players from other networks (or a LAN party on one) must
// go on being served: log in, join, scan, pass a datagram and a chat line.
// Every client is on 127.0.0.0/8 (the server may be told to see some as
// IPv6 addresses); the server's clock stands still unless a test moves it,
// so no time-out decides anything by itself.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adhoc/adhoc_log.h"
#include "adhoc/adhoc_server_impl.h"
#include "capped_wait.h"
#include "server_fixture.h"

namespace velmora::adhoc::testing {
namespace {

constexpr const char* kProduct = "TQWZ73461";

Mac hostile_mac(int k) {
  return Mac{0x02, 0x40, 0, 0, static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k)};
}
Mac honest_mac(int n) { return Mac{0x02, 0x50, 0, 0, 0, static_cast<std::uint8_t>(n + 1)}; }

// Honest session n comes from a network of its own.
std::string honest_address(int n) { return "127.1." + std::to_string(n + 1) + ".1"; }

// Raises the descriptor limit to at least want (both ends of every
// connection live in this process); false when the hard limit is lower.
bool hostile_descriptors(rlim_t want) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= want) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) return false;
  limit.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// True once the peer has closed the connection; never waits.
bool closed_now(int socket) {
  char byte;
  const ssize_t got = ::recv(socket, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// True once the peer has closed the connection, reading and throwing away
// what came before the close; never waits.
bool gone_now(int socket) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) continue;
    if (got == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::size_t server_hostile_lines_with(const std::string& text) {
  std::size_t count = 0;
  for (const std::string& line : AdhocLog::instance().lines()) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

std::string hostile_datagram(const Mac& to, std::uint16_t port, const std::string& data) {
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

  // One honest session from a network of its own: login, join the anchor's
  // group, scan, a hostile_datagram through the relay to the anchor and a chat line
  // to the anchor. An empty result is success, else what went wrong.
  std::string honest_session(int n, TestClient& anchor, TestClient& anchor_relay) {
    const std::string from = honest_address(n);
    const Mac mac = honest_mac(n);
    const std::string nickname = "Honest" + std::to_string(n);
    TestClient player;
    if (!player.connect(port, from.c_str())) return "cannot connect";
    player.send(build_login(mac, nickname, kProduct) + build_connect("HONEST"));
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
    relay.send(build_relay_init(RelayInit{kRelayDatagram, mac, 5, Mac{}, 0}) + hostile_datagram(anchor_mac, 5, data));
    const std::string frame = anchor_relay.read_frame();
    std::string expected;
    append_datagram_header(expected, DatagramHeader{mac, 5, static_cast<std::uint32_t>(data.size())});
    if (frame != expected + data) return "the datagram did not reach the anchor";
    const std::string line = "line from " + std::to_string(n);
    player.send(build_chat(line));
    for (int i = 0; i < 400; ++i) {
      const std::string message = anchor.read_message();
      if (message.empty()) break;
      if (message.size() != kServerChatLength) continue;
      const ServerChatMessage chat = parse_server_chat(reinterpret_cast<const std::uint8_t*>(message.data()));
      if (chat.nickname == nickname && chat.text == line) return {};
    }
    return "the chat line did not reach the anchor";
  }

  // Runs count honest sessions, each after before_each(n), until one fails;
  // the number that succeeded.
  template <typename Before>
  int honest_sessions(int count, TestClient& anchor, TestClient& anchor_relay, Before before_each) {
    for (int n = 0; n < count; ++n) {
      before_each(n);
      if (::testing::Test::HasFatalFailure()) return n;
      const std::string fault = honest_session(n, anchor, anchor_relay);
      if (!fault.empty()) {
        ADD_FAILURE() << "honest session " << n << ": " << fault;
        return n;
      }
    }
    return count;
  }

  // The anchor: a player in the group HONEST with a hostile_datagram socket on port
  // 5, from a network of its own.
  void set_anchor_up(TestClient& anchor, TestClient& anchor_relay) {
    log_in(anchor, anchor_mac, "Anchor", kProduct, "127.0.9.1");
    join(anchor, "Anchor", "HONEST");
    ASSERT_EQ(anchor.read_message(), build_connect_bssid(anchor_mac));
    open_socket(anchor_relay, kRelayDatagram, anchor_mac, 5, "127.0.9.1");
  }

  // A full server cycle after now: the anchor's scan is answered (a
  // connection made before the scan was sent has been accepted by then, and
  // a close sent before it has been seen).
  void hostile_one_cycle(TestClient& anchor) {
    anchor.send(build_scan());
    for (int i = 0; i < 400; ++i) {
      const std::string message = anchor.read_message();
      ASSERT_FALSE(message.empty()) << "the anchor's scan was not answered";
      if (message == build_scan_complete()) return;
    }
  }

  // Sends clients from_index to end (by default the last) each its login
  // under hostile_mac(first_mac + i) and the nickname "H" and that number,
  // then waits until the server has logged every one in or closed it; the
  // number logged in.
  int hostile_logins(std::vector<std::unique_ptr<TestClient>>& clients, std::size_t from_index, int first_mac,
                     std::size_t end = 0) {
    if (end == 0) end = clients.size();
    for (std::size_t i = from_index; i < end; ++i) {
      const int k = first_mac + static_cast<int>(i - from_index);
      clients[i]->send(build_login(hostile_mac(k), "H" + std::to_string(k), kProduct));
    }
    int logged_in = 0;
    for (std::size_t i = from_index; i < end; ++i) {
      const int k = first_mac + static_cast<int>(i - from_index);
      const std::string line = "] H" + std::to_string(k) + " (";
      if (!wait_settled(*clients[i], [&] { return log_contains(line); })) ++logged_in;
    }
    return logged_in;
  }
  Mac anchor_mac = honest_mac(200);
};

TEST_F(HostileServer, HonestSessionsSucceedWhileOneAddressLogsInAndAnotherChurns) {
  start_server();
  freeze_clock();
  TestClient anchor, anchor_relay;
  set_anchor_up(anchor, anchor_relay);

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
  EXPECT_EQ(server_hostile_lines_with(") logged in from 127.0.0.2"), kMaxLoginsPerAddress);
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
      const std::string fault = honest_session(n, anchor, anchor_relay);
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
  EXPECT_EQ(server_hostile_lines_with(refused), static_cast<std::size_t>(kRefusalLinesPerWindow));
  EXPECT_FALSE(log_contains("more refusals were not logged"));
  // When the window has passed, the rest are counted in one line.
  advance_ms(kRefusalWindowNs / 1'000'000);
  EXPECT_TRUE(wait_for_log("[adhoc-server] 20 more refusals were not logged"));
  EXPECT_EQ(server_hostile_lines_with(refused), static_cast<std::size_t>(kRefusalLinesPerWindow));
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
    z_relay.send(hostile_datagram(honest_mac(1), 5, data));
    std::string expected;
    append_datagram_header(expected, DatagramHeader{honest_mac(2), 5, static_cast<std::uint32_t>(data.size())});
    return y_relay.read_frame() == expected + data;
  };
  const std::size_t descriptors_before = open_descriptors();

  // One login from 127.0.0.4 opens 2000 hostile_datagram sockets, 32 at a time.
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
    peer_datagrams.send(hostile_datagram(y_mac, 77, "forged"));
    y_relay.send(hostile_datagram(x, 77, "for the victim"));
    TestClient y_connect;
    open_relay(y_connect, kRelayConnect, y_mac, 30, x, 90, "127.0.0.7");
    // Then the victim's own socket sends; it is the first Y hears.
    TestClient victim_relay;
    open_socket(victim_relay, kRelayDatagram, x, 77, "127.0.0.6");
    victim_relay.send(hostile_datagram(y_mac, 77, "genuine"));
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

TEST(HostileNetworks, AnAddressCountsInItsIpv4Slash24OrIpv6Slash56AndSlash48) {
  const auto parse = [](const char* text) {
    HostSockAddr address;
    sockaddr_in in4{};
    sockaddr_in6 in6{};
    if (::inet_pton(AF_INET, text, &in4.sin_addr) == 1) {
      in4.sin_family = AF_INET;
      std::memcpy(&address.storage, &in4, sizeof in4);
      address.length = sizeof in4;
    } else {
      in6.sin6_family = AF_INET6;
      EXPECT_EQ(::inet_pton(AF_INET6, text, &in6.sin6_addr), 1) << text;
      std::memcpy(&address.storage, &in6, sizeof in6);
      address.length = sizeof in6;
    }
    return address;
  };
  struct Case {
    const char* address;
    const char* network;
    const char* site;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.0/24", "192.168.1.0/24"},
      {"192.168.1.255", "192.168.1.0/24", "192.168.1.0/24"},
      {"192.168.2.20", "192.168.2.0/24", "192.168.2.0/24"},
      {"::ffff:10.1.2.3", "10.1.2.0/24", "10.1.2.0/24"},
      // The /64s of one /56 (one home connection) are one network; the 256
      // /56s of one /48 (one customer) are one site.
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1::/56", "2001:db8:1::/48"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1::/56", "2001:db8:1::/48"},
      {"2001:db8:1:ff::1", "2001:db8:1::/56", "2001:db8:1::/48"},
      {"2001:db8:1:102::1", "2001:db8:1:100::/56", "2001:db8:1::/48"},
      {"2001:db8:1:ff02::1", "2001:db8:1:ff00::/56", "2001:db8:1::/48"},
      {"2001:db8:2:ff02::1", "2001:db8:2:ff00::/56", "2001:db8:2::/48"},
      {"2001:db8:ffff:ffff:ffff::1", "2001:db8:ffff:ff00::/56", "2001:db8:ffff::/48"},
      {"fe80::1", "fe80::/56", "fe80::/48"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(network_text(parse(c.address)), c.network) << c.address;
    EXPECT_EQ(site_text(parse(c.address)), c.site) << c.address;
  }
  EXPECT_EQ(network_text(HostSockAddr{}), "?");
  EXPECT_EQ(site_text(HostSockAddr{}), "?");
}

TEST(HostileRates, ABurstThenOnePerInterval) {
  RateLimit limit;
  const std::int64_t t = 1'000'000'000'000;
  int taken = 0;
  for (int i = 0; i < 30; ++i) taken += take_rate(limit, t, 100, 10) ? 1 : 0;
  EXPECT_EQ(taken, 10);
  EXPECT_FALSE(take_rate(limit, t + 99, 100, 10));
  EXPECT_TRUE(take_rate(limit, t + 100, 100, 10));
  EXPECT_FALSE(take_rate(limit, t + 100, 100, 10));
  // A long pause gives back the burst, no more.
  taken = 0;
  for (int i = 0; i < 30; ++i) taken += take_rate(limit, t + 1'000'000, 100, 10) ? 1 : 0;
  EXPECT_EQ(taken, 10);
}

// A thousand hostile_datagram sockets of 16 hostile logins from two addresses, 32
// of them sending zero-length broadcasts to the others as fast as the
// server takes them, from a thread of their own, while honest sessions run.
TEST_F(HostileServer, HonestSessionsAreServedWhileAThousandSocketsFloodTheRelay) {
  ASSERT_TRUE(hostile_descriptors(4096)) << "too few descriptors";
  start_server();
  freeze_clock();
  TestClient anchor, anchor_relay;
  set_anchor_up(anchor, anchor_relay);

  constexpr int kLogins = 16;
  constexpr int kPorts = 63;  // per login: 1008 sockets, 504 from each address
  std::vector<std::unique_ptr<TestClient>> logins;
  for (int h = 0; h < kLogins; ++h) {
    logins.push_back(std::make_unique<TestClient>());
    const char* from = h < kLogins / 2 ? "127.0.0.2" : "127.0.0.3";
    log_in(*logins.back(), hostile_mac(h), "F" + std::to_string(h), kProduct, from);
    join(*logins.back(), "F" + std::to_string(h), "FLOOD");
  }
  std::vector<std::unique_ptr<TestClient>> sockets;
  std::vector<int> senders;
  const std::string filed_prefix = "] datagram socket 02:40:";
  for (int h = 0; h < kLogins; ++h) {
    const char* from = h < kLogins / 2 ? "127.0.0.2" : "127.0.0.3";
    for (int p = 1; p <= kPorts; ++p) {
      sockets.push_back(std::make_unique<TestClient>());
      open_relay(*sockets.back(), kRelayDatagram, hostile_mac(h), static_cast<std::uint16_t>(p), Mac{}, 0, from);
      if (p <= 2) senders.push_back(sockets.back()->socket);
    }
    // The server has filed every one before the next login's.
    const std::size_t want = sockets.size();
    for (int i = 0; i < 2000 && server_hostile_lines_with(filed_prefix) < want; ++i) pause_briefly();
    ASSERT_EQ(server_hostile_lines_with(filed_prefix), want);
  }
  ASSERT_EQ(senders.size(), 32u);

  // Zero-length broadcasts to port 1, where every hostile login has a socket
  // that never reads.
  std::string chunk;
  while (chunk.size() < 65536) append_datagram_header(chunk, DatagramHeader{kBroadcastMac, 1, 0});
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> flooded{0};
  std::thread flood([&] {
    std::vector<pollfd> entries;
    for (int s : senders) entries.push_back(pollfd{s, POLLOUT, 0});
    // Where each sender is in the chunk, so that its stream stays framed.
    std::vector<std::size_t> offsets(entries.size(), 0);
    const auto start = std::chrono::steady_clock::now();
    while (!stop.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(300)) {
      if (::poll(entries.data(), entries.size(), 10) <= 0) continue;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!(entries[i].revents & POLLOUT)) continue;
        const ssize_t sent =
            ::send(entries[i].fd, chunk.data() + offsets[i], chunk.size() - offsets[i], MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent <= 0) continue;
        flooded += static_cast<std::uint64_t>(sent);
        offsets[i] = (offsets[i] + static_cast<std::size_t>(sent)) % chunk.size();
      }
    }
  });
  // The flood is on before the first session.
  for (int i = 0; i < 2000 && flooded.load() < 32 * chunk.size(); ++i) pause_briefly();
  const int succeeded = honest_sessions(20, anchor, anchor_relay, [](int) {});
  const std::uint64_t sent = flooded.load();
  stop = true;
  testing_support::join_within(flood, "the flood");
  EXPECT_EQ(succeeded, 20);
  EXPECT_GE(sent, 32 * chunk.size());
  EXPECT_FALSE(closed_now(anchor.socket));
  std::printf("[hostile] %llu bytes of zero-length broadcasts sent during the sessions\n",
              static_cast<unsigned long long>(sent));
}

// One member sends chat as fast as it can; the others read nothing for a
// while. Only its rate of chat gets through, no member is disconnected for
// it, and the honest sessions' chat lines reach the anchor.
TEST_F(HostileServer, ChatFromOneMemberNeitherEmptiesTheGroupNorDrownsOthers) {
  start_server();
  freeze_clock();
  TestClient anchor, anchor_relay;
  set_anchor_up(anchor, anchor_relay);
  constexpr int kMembers = 10;
  std::vector<std::unique_ptr<TestClient>> members;
  for (int m = 0; m < kMembers; ++m) {
    members.push_back(std::make_unique<TestClient>());
    const std::string from = "127.0." + std::to_string(60 + m) + ".1";
    log_in(*members.back(), hostile_mac(100 + m), "Member" + std::to_string(m), kProduct, from.c_str());
    join(*members.back(), "Member" + std::to_string(m), "HONEST");
  }
  TestClient chatter;
  log_in(chatter, hostile_mac(1), "Chatter", kProduct, "127.0.70.1");
  join(chatter, "Chatter", "HONEST");
  // Sends count chat lines and waits until the server has handled them all
  // (its answer to the scan behind them comes back).
  const auto chat_flood = [&](std::size_t count) {
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) bytes += build_chat("spam " + std::to_string(i));
    chatter.send(bytes + build_scan());
    for (int i = 0; i < 2000; ++i) {
      const std::string message = chatter.read_message();
      ASSERT_FALSE(message.empty()) << "the chatter's scan was not answered";
      if (message == build_scan_complete()) return;
    }
  };
  chat_flood(32768);  // 2 MiB of chat at one instant
  for (const auto& member : members) EXPECT_FALSE(closed_now(member->socket));

  // A second of chat at a time between the sessions.
  int round = 0;
  const int succeeded = honest_sessions(20, anchor, anchor_relay, [&](int) {
    advance_ms(1000);
    ++round;
    anchor.send(build_ping());
    for (const auto& member : members) member->send(build_ping());
    chat_flood(1024);
  });
  EXPECT_EQ(succeeded, 20);
  EXPECT_FALSE(log_contains("is not reading"));

  // Each member got the chatter's rate of chat, kChatBurst a second, and
  // every honest line; then the anchor's closing line.
  anchor.send(build_chat("the end"));
  for (int m = 0; m < kMembers; ++m) {
    SCOPED_TRACE("member " + std::to_string(m));
    EXPECT_FALSE(closed_now(members[m]->socket));
    int from_chatter = 0;
    int honest_lines = 0;
    bool ended = false;
    for (int i = 0; i < 5000 && !ended; ++i) {
      const std::string message = members[m]->read_message();
      ASSERT_FALSE(message.empty());
      if (message.size() != kServerChatLength) continue;
      const ServerChatMessage chat = parse_server_chat(reinterpret_cast<const std::uint8_t*>(message.data()));
      from_chatter += chat.nickname == "Chatter" ? 1 : 0;
      honest_lines += chat.nickname.starts_with("Honest") ? 1 : 0;
      ended = chat.nickname == "Anchor" && chat.text == "the end";
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(from_chatter, kChatBurst * (1 + round));
    EXPECT_EQ(honest_lines, 20);
  }
}

// A player hops in and out of the group as fast as it can send: each hop
// sends every member two messages, so only its rate of hops is handled and
// the rest waits in its input.
TEST_F(HostileServer, GroupChangesPastTheirRateWaitInTheInput) {
  start_server();
  freeze_clock();
  TestClient anchor, anchor_relay;
  set_anchor_up(anchor, anchor_relay);
  TestClient hopper;
  log_in(hopper, hostile_mac(2), "Hopper", kProduct, "127.0.61.1");
  std::string hops;
  for (int i = 0; i < 4000; ++i) hops += build_connect("HONEST");
  hopper.send(hops);
  const std::string joined = "] Hopper joined group HONEST";
  for (int i = 0; i < 600 && server_hostile_lines_with(joined) < static_cast<std::size_t>(kJoinBurst); ++i) pause_briefly();
  // A full cycle later, with the clock standing, no further hop was handled.
  hostile_one_cycle(anchor);
  EXPECT_EQ(server_hostile_lines_with(joined), static_cast<std::size_t>(kJoinBurst));
  advance_ms(kJoinIntervalNs / 1'000'000);
  hostile_one_cycle(anchor);
  EXPECT_EQ(server_hostile_lines_with(joined), static_cast<std::size_t>(kJoinBurst) + 1);
  EXPECT_FALSE(closed_now(anchor.socket));
  EXPECT_FALSE(closed_now(hopper.socket));
  EXPECT_EQ(honest_sessions(20, anchor, anchor_relay, [](int) {}), 20);
}

// 16 addresses of one network log in 16 players each: the network keeps 32.
TEST_F(HostileServer, OneNetworkHoldsNoMoreThanItsShareOfPlayers) {
  start_server();
  freeze_clock();
  TestClient anchor;
  log_in(anchor, anchor_mac, "Anchor", kProduct, "127.0.9.1");
  std::vector<std::unique_ptr<TestClient>> clients;
  int logged_in = 0;
  for (int a = 0; a < 16; ++a) {
    const std::size_t first = clients.size();
    const std::string from = "127.0.0." + std::to_string(20 + a);
    for (int i = 0; i < 16; ++i) {
      clients.push_back(std::make_unique<TestClient>());
      ASSERT_TRUE(clients.back()->connect(port, from.c_str()));
    }
    logged_in += hostile_logins(clients, first, a * 16);
  }
  EXPECT_EQ(logged_in, static_cast<int>(kMaxLoginsPerNetwork));
  EXPECT_TRUE(log_contains("refused a login from 127.0.0.22: too many players from that network"));

  // Its connections, logged in or not, are bounded the same way (in a new
  // window of refusal lines).
  advance_ms(kRefusalWindowNs / 1'000'000);
  hostile_one_cycle(anchor);
  std::vector<std::unique_ptr<TestClient>> more;
  for (int i = 0; i < 80; ++i) {
    more.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(more.back()->connect(port, ("127.0.0." + std::to_string(100 + i)).c_str()));
    if (more.size() % 32 == 0) hostile_one_cycle(anchor);
  }
  hostile_one_cycle(anchor);
  std::size_t held = 0;
  for (const auto& client : more) held += closed_now(client->socket) ? 0 : 1;
  EXPECT_EQ(held, kMaxConnectionsPerNetwork - kMaxLoginsPerNetwork);
  EXPECT_TRUE(log_contains(": too many connections from that network"));
}

// 16 networks of 16 players fill the server (one slot is the anchor's). An
// honest session from a network holding nothing takes the place of the
// newest player outside any group of a network holding the most (of those
// not kept); the attackers log in again between the sessions. Their players
// in a group stay.
TEST_F(HostileServer, PlayersFromManyNetworksMakeRoomForOtherNetworks) {
  start_server();
  freeze_clock();
  TestClient anchor, anchor_relay;
  set_anchor_up(anchor, anchor_relay);
  std::vector<std::unique_ptr<TestClient>> clients;
  std::vector<std::string> client_network;
  int next_mac = 0;
  for (int net = 0; net < 16; ++net) {
    const std::size_t first = clients.size();
    for (int i = 0; i < 16 && clients.size() < kMaxMatchmakingConnections - 1; ++i) {
      // The reserved places go to newcomers from /16s that held nothing.
      const std::size_t reserved = clients.size() + 1 + kReservedPlaces - kMaxMatchmakingConnections;
      const std::string from = clients.size() + 1 + kReservedPlaces < kMaxMatchmakingConnections
                                   ? "127.0." + std::to_string(20 + net) + ".1"
                                   : "127." + std::to_string(60 + reserved) + ".0.1";
      clients.push_back(std::make_unique<TestClient>());
      client_network.push_back(from);
      ASSERT_TRUE(clients.back()->connect(port, from.c_str()));
    }
    ASSERT_EQ(hostile_logins(clients, first, next_mac), static_cast<int>(clients.size() - first));
    next_mac += static_cast<int>(clients.size() - first);
    // The first four of each network join a group of their own.
    for (std::size_t i = first; i < first + 4; ++i) {
      clients[i]->send(build_connect("HOLD"));
      ASSERT_TRUE(wait_for_log("] H" + std::to_string(i) + " joined group HOLD"));
    }
  }
  ASSERT_EQ(clients.size(), kMaxMatchmakingConnections - 1);
  // Full: another connection from one of those networks is refused.
  TestClient refused;
  ASSERT_TRUE(refused.connect(port, "127.0.20.1"));
  EXPECT_TRUE(refused.wait_closed());

  std::size_t made_room = 0;
  const int succeeded = honest_sessions(20, anchor, anchor_relay, [&](int n) {
    if (n == 0) return;
    // The last session's player has gone; a newcomer from a /16 that held
    // nothing takes its place (a reserved one), and the server is full once
    // more.
    ASSERT_TRUE(wait_for_log("] Honest" + std::to_string(n - 1) + " disconnected"));
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (clients[i] == nullptr || !closed_now(clients[i]->socket)) continue;
      ++made_room;
      const std::string from = "127." + std::to_string(80 + n) + ".0.1";
      clients[i] = std::make_unique<TestClient>();
      ASSERT_TRUE(clients[i]->connect(port, from.c_str()));
      ASSERT_EQ(hostile_logins(clients, i, next_mac++, i + 1), 1) << from;
      break;
    }
  });
  EXPECT_EQ(succeeded, 20);
  for (std::size_t i = 0; i < clients.size(); ++i) made_room += closed_now(clients[i]->socket) ? 1 : 0;
  EXPECT_EQ(made_room, 20u);
  // The players in a group all stayed, and so did the anchor.
  for (std::size_t net = 0; net < 16; ++net) {
    for (std::size_t i = net * 16; i < net * 16 + 4; ++i) EXPECT_FALSE(closed_now(clients[i]->socket)) << i;
  }
  EXPECT_FALSE(closed_now(anchor.socket));
  EXPECT_TRUE(log_contains(" made room for a connection from 127.1.1.1"));
}

// Connections that never log in, from eight networks, fill the server and
// are replaced as they time out. Honest sessions from other networks take
// the place of the oldest of them.
TEST_F(HostileServer, ConnectionsThatNeverLogInFromManyNetworksMakeRoom) {
  start_server();
  freeze_clock();
  TestClient anchor, anchor_relay;
  set_anchor_up(anchor, anchor_relay);
  std::vector<std::unique_ptr<TestClient>> churn;
  // Tops every network up to its address's share (32 each, 256 in all: one
  // more than the server has left); the server takes what it has room for.
  const auto top_up = [&] {
    std::erase_if(churn, [](const std::unique_ptr<TestClient>& client) { return closed_now(client->socket); });
    for (int net = 0; net < 8; ++net) {
      const std::string from = "127.0." + std::to_string(40 + net) + ".1";
      std::size_t held = 0;
      for (const auto& client : churn) held += client->local_address == from ? 1 : 0;
      for (; held < kMaxConnectionsPerAddress; ++held) {
        churn.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(churn.back()->connect(port, from.c_str()));
        churn.back()->send(build_ping());
      }
      hostile_one_cycle(anchor);  // below the listen backlog
    }
    // The reserved places, from /16s of their own.
    for (int i = 0; i < static_cast<int>(kReservedPlaces); ++i) {
      const std::string from = "127." + std::to_string(60 + i) + ".0.1";
      if (std::any_of(churn.begin(), churn.end(), [&](const auto& client) { return client->local_address == from; })) {
        continue;
      }
      churn.push_back(std::make_unique<TestClient>());
      ASSERT_TRUE(churn.back()->connect(port, from.c_str()));
      churn.back()->send(build_ping());
    }
    hostile_one_cycle(anchor);
  };
  const int succeeded = honest_sessions(20, anchor, anchor_relay, [&](int n) {
    // Every other session the clock moves 3 s: each round's connections time
    // out during the next and their networks replace them.
    if (n % 2 == 1) {
      anchor.send(build_ping());
      advance_ms(3000);
    }
    top_up();
  });
  EXPECT_EQ(succeeded, 20);
  EXPECT_FALSE(closed_now(anchor.socket));
  EXPECT_TRUE(log_contains("refused a connection from 127.0.4"));
  EXPECT_TRUE(log_contains("to make room for one from 127.1."));
}

// Relay connections that never send their init, from two networks, fill
// the relay. An honest session's relay connection takes the place of the
// oldest of the network holding the most; that network fills its place again.
TEST_F(HostileServer, RelayConnectionsWithoutInitMakeRoomForOtherNetworks) {
  if (!hostile_descriptors(8192)) GTEST_SKIP() << "fewer than 8192 descriptors";
  start_server();
  freeze_clock();
  TestClient anchor, anchor_relay;
  set_anchor_up(anchor, anchor_relay);
  const char* addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.8.2", "127.0.8.3"};
  std::vector<std::unique_ptr<TestClient>> idle;
  const auto open_idle = [&](const char* from) {
    idle.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(idle.back()->connect(relay_port_for(port), from));
  };
  for (const char* from : addresses) {
    for (std::size_t i = 0; i < kMaxRelayConnectionsPerAddress; ++i) {
      if (idle.size() + 1 == kMaxRelayConnections) break;  // the anchor holds one
      open_idle(from);
      if (idle.size() % 32 == 0) hostile_one_cycle(anchor);
    }
  }
  hostile_one_cycle(anchor);
  for (const auto& client : idle) ASSERT_FALSE(closed_now(client->socket));
  // Full: one more from those networks is refused.
  TestClient refused;
  ASSERT_TRUE(refused.connect(relay_port_for(port), "127.0.8.4"));
  EXPECT_TRUE(refused.wait_closed());

  const int succeeded = honest_sessions(20, anchor, anchor_relay, [&](int n) {
    if (n == 0) return;
    // The last session's relay connection has gone; the network that made
    // room fills its place again.
    hostile_one_cycle(anchor);
    const auto gone =
        std::find_if(idle.begin(), idle.end(), [](const auto& client) { return closed_now(client->socket); });
    ASSERT_NE(gone, idle.end());
    const std::string from = (*gone)->local_address;
    idle.erase(gone);
    open_idle(from.c_str());
    hostile_one_cycle(anchor);
    ASSERT_FALSE(closed_now(idle.back()->socket));
  });
  EXPECT_EQ(succeeded, 20);
  EXPECT_TRUE(
      log_contains("[adhoc-server] closed a relay connection from 127.0.0.3 to make room for one from 127.1.1.1"));
}

// A LAN party of 20 on one /24 plays through the relay, three datagram
// sockets each; then connections that never send their init fill the relay
// from /16s holding fewer than the LAN each, and more come from /16s of their
// own. None of the LAN's sockets is closed to make room (its network holds
// the most, but its sockets carry data and came first), and the LAN's
// datagrams still pass.
TEST_F(HostileServer, ARelayFullOfManyNetworksConnectionsClosesNoSocketThatCarriesData) {
  if (!hostile_descriptors(8192)) GTEST_SKIP() << "fewer than 8192 descriptors";
  start_server();
  freeze_clock();
  TestClient anchor, anchor_relay;
  set_anchor_up(anchor, anchor_relay);
  constexpr int kLan = 20;
  constexpr int kPorts = 3;
  std::vector<std::unique_ptr<TestClient>> players, sockets;
  const auto lan_from = [](int n) { return "127.1.200." + std::to_string(n + 1); };
  for (int n = 0; n < kLan; ++n) {
    players.push_back(std::make_unique<TestClient>());
    log_in(*players.back(), honest_mac(n), "Lan" + std::to_string(n), kProduct, lan_from(n).c_str());
    for (int p = 1; p <= kPorts; ++p) {
      sockets.push_back(std::make_unique<TestClient>());
      open_socket(*sockets.back(), kRelayDatagram, honest_mac(n), static_cast<std::uint16_t>(p), lan_from(n).c_str());
    }
  }
  ASSERT_FALSE(HasFatalFailure());
  // Each socket sends one datagram to the next player's socket on its port.
  const auto lan_plays = [&](const std::string& what) {
    for (int n = 0; n < kLan; ++n) {
      for (int p = 1; p <= kPorts; ++p) {
        sockets[n * kPorts + p - 1]->send(
            hostile_datagram(honest_mac((n + 1) % kLan), static_cast<std::uint16_t>(p), what));
      }
    }
    int arrived = 0;
    for (int n = 0; n < kLan; ++n) {
      for (int p = 1; p <= kPorts; ++p) {
        std::string expected;
        append_datagram_header(expected, DatagramHeader{honest_mac((n + kLan - 1) % kLan), static_cast<std::uint16_t>(p),
                                                        static_cast<std::uint32_t>(what.size())});
        arrived += sockets[n * kPorts + p - 1]->read_frame() == expected + what ? 1 : 0;
      }
    }
    return arrived;
  };
  ASSERT_EQ(lan_plays("before"), kLan * kPorts);

  // The holder fills the relay, 56 from each /16 (the LAN's holds 60).
  std::vector<std::unique_ptr<TestClient>> idle;
  const std::size_t held = 1 + kLan * kPorts;  // the anchor's socket and the LAN's
  for (std::size_t i = 0; held + idle.size() < kMaxRelayConnections; ++i) {
    idle.push_back(std::make_unique<TestClient>());
    const std::string from = "127." + std::to_string(30 + i / 56) + ".0." + std::to_string(1 + i % 4);
    ASSERT_TRUE(idle.back()->connect(relay_port_for(port), from.c_str()));
    if (idle.size() % 32 == 0) hostile_one_cycle(anchor);
  }
  hostile_one_cycle(anchor);
  // Then from /16s of their own.
  for (int f = 0; f < 100; ++f) {
    idle.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(idle.back()->connect(relay_port_for(port), ("127." + std::to_string(100 + f) + ".0.1").c_str()));
    if (f % 16 == 15) hostile_one_cycle(anchor);
  }
  hostile_one_cycle(anchor);
  EXPECT_TRUE(log_contains("to make room for one from 127.100.0.1"));  // the fresh ones got in
  int lan_closed = 0;
  for (const auto& socket : sockets) lan_closed += closed_now(socket->socket) ? 1 : 0;
  EXPECT_EQ(lan_closed, 0);
  EXPECT_EQ(lan_plays("after"), kLan * kPorts);
  EXPECT_FALSE(closed_now(anchor_relay.socket));
}

// Connections from 127.6.n.a and 127.7.n.a come from IPv6 addresses, as if
// from 2001:db8:0:1nn::a and 2001:db8:0:2nn::a: the /64s 2001:db8:0:1nn::/64
// of one /56, and the /64s of another /56. Connections from 127.8.x.y come
// from 2001:db8:8ss:xx00::y, with s = (y - 1) / 16: x picks one of the 256
// /56s of the /48 2001:db8:8ss::/48. Connections from 127.10.x.y and
// 127.11.x.y come from 2001:db9:xxyy:0000::1 and 2001:db9:xxyy:0100::1: x
// picks one of the 256 /40s of the /32 2001:db9::/32, y one of the 256 /48s
// of that /40, and the second octet one of two /56s of that /48.
HostSockAddr server_hostile_home_address(const HostSockAddr& address) {
  const std::uint8_t* octets = nullptr;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (address.storage.ss_family == AF_INET) {
    std::memcpy(&v4, &address.storage, sizeof v4);
    octets = reinterpret_cast<const std::uint8_t*>(&v4.sin_addr.s_addr);
  } else if (address.storage.ss_family == AF_INET6) {
    std::memcpy(&v6, &address.storage, sizeof v6);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) octets = v6.sin6_addr.s6_addr + 12;
  }
  if (octets == nullptr || octets[0] != 127 || octets[1] < 6 || octets[1] > 11 || octets[1] == 9) return address;
  sockaddr_in6 home{};
  home.sin6_family = AF_INET6;
  home.sin6_port = address.storage.ss_family == AF_INET ? v4.sin_port : v6.sin6_port;
  ::inet_pton(AF_INET6, "2001:db8::", &home.sin6_addr);
  if (octets[1] >= 10) {
    home.sin6_addr.s6_addr[3] = 0xb9;
    home.sin6_addr.s6_addr[4] = octets[2];
    home.sin6_addr.s6_addr[5] = octets[3];
    home.sin6_addr.s6_addr[6] = static_cast<std::uint8_t>(octets[1] - 10);
    home.sin6_addr.s6_addr[15] = 1;
  } else if (octets[1] == 8) {
    home.sin6_addr.s6_addr[4] = 0x08;
    home.sin6_addr.s6_addr[5] = static_cast<std::uint8_t>((octets[3] - 1) / 16);
    home.sin6_addr.s6_addr[6] = octets[2];
  } else {
    home.sin6_addr.s6_addr[6] = static_cast<std::uint8_t>(octets[1] - 5);
    home.sin6_addr.s6_addr[7] = octets[2];
  }
  if (octets[1] < 10) home.sin6_addr.s6_addr[15] = octets[3];
  HostSockAddr mapped;
  std::memcpy(&mapped.storage, &home, sizeof home);
  mapped.length = sizeof home;
  return mapped;
}

// How attackers hold the server's logins, every one of them in a group of
// its own.
enum class Fill {
  // 16 addresses of each of `networks` networks log in two players each;
  // then, after each honest player, every network tries once more.
  kNetworks,
  // The `networks` networks (/16s) fill what the honest players leave and
  // take turns: one leaves, the others fill its places, and it comes back
  // into the places kept for newcomers from an empty /16.
  kTakingTurns,
  // 256 logins, one from each /56 of a /48 (the /48s of `networks`
  // customers taking turns); then two more after each honest player, or 40
  // more once the honest players are in.
  kSlash56s,
  // IPv4 /24s holding 20 logins each, as many as a LAN party, fill the
  // server; then `networks` logins from /24s that held nothing, one each,
  // and one more after each honest player.
  kTiedSlash24s,
  // 256 logins, `per_prefix` from each /48 (from /56s of their own) of
  // `networks` /40s of one /32 taking turns; then two more after each
  // honest player, or 40 more once the honest players are in (past the
  // 256th /48 of a /40, from the next /40).
  kSlash48s,
  // IPv4 /24s of one /16 holding 19 logins each fill the server; then
  // `networks` logins from /24s of that /16 that held nothing, one each,
  // and one more after each honest player.
  kSlash24sOf19,
  // 12 IPv4 /24s of 19 logins each, each /24 in a /16 of its own; then
  // `networks` logins from /16s that held nothing, one each.
  kSlash16sOf19,
};

// What the honest players who come first do before the attackers come.
enum class Play {
  kNothing,      // wait in the lobby
  kJoined,       // join the anchor's group
  kByDatagrams,  // send the anchor a datagram, in no group
};

struct FillShape {
  const char* name;
  Fill fill;
  int networks;
  bool ipv6;  // kNetworks: the networks are /64s of one /56; else IPv4 /24s
  // The honest players are a LAN party, 20 addresses of one IPv4 /24,
  // waiting in the lobby before the attackers come; else each is alone on
  // its network and comes into the full server.
  bool lan;
  int per_prefix = 1;  // kSlash48s: logins from each /48
  // The first `rejoin` honest players leave once the attackers are in, the
  // attackers take their places, and they log in again into the full server.
  int rejoin = 0;
  // The honest players are customers of one provider, each on a /24 of its
  // /16, waiting in the lobby before the attackers come.
  bool provider = false;
  Play play_first = Play::kNothing;
  // kSlash16sOf19: the LAN or the provider's customers come after the
  // attackers filled the server (up to the last places before the reserved
  // ones), then the fresh logins come.
  bool after_fill = false;
  // The attackers fake play: every one joins one group with the others.
  bool attackers_play = false;
};

void PrintTo(const FillShape& shape, std::ostream* out) { *out << shape.name; }

class HostileFill : public HostileServer, public ::testing::WithParamInterface<FillShape> {
 protected:
  std::string attacker_address(int network, int address) const {
    const FillShape& shape = GetParam();
    if (shape.fill == Fill::kSlash56s) {
      // The /56 numbered network % 256 of the network % networks-th /48;
      // a second round of logins takes the next address of its /56.
      const int site = network % shape.networks;
      return "127.8." + std::to_string(network % 256) + "." + std::to_string(site * 16 + network / 256 + 1);
    }
    if (shape.fill == Fill::kSlash48s) {
      const int slot = network / shape.per_prefix;
      const int forty = slot % shape.networks + shape.networks * (slot / (256 * shape.networks));
      return "127." + std::to_string(10 + network % shape.per_prefix) + "." + std::to_string(forty) + "." +
             std::to_string((slot / shape.networks) % 256);
    }
    if (shape.fill == Fill::kSlash24sOf19) {
      // The /24s numbered 128 and on have held nothing.
      return "127.4." + std::to_string(network) + "." + std::to_string(address + 1);
    }
    if (shape.fill == Fill::kSlash16sOf19) {
      // The first 12 hold 19 each; the ones after them held nothing.
      return "127." + std::to_string(20 + network) + ".0." + std::to_string(address + 1);
    }
    if (shape.fill == Fill::kTakingTurns) {
      // Each network a /16 of its own: networks of one /16 are one holder,
      // which does not trade the reserved places among its networks.
      return "127." + std::to_string(100 + network) + ".0." + std::to_string(address + 1);
    }
    const int second = shape.ipv6 ? 6 : shape.fill == Fill::kTiedSlash24s ? 4 : 2;
    return "127." + std::to_string(second) + "." + std::to_string(network) + "." + std::to_string(address + 1);
  }
  std::string honest_from(int n) const {
    if (GetParam().lan) return "127.1.200." + std::to_string(n + 1);
    if (GetParam().provider) return honest_address(n);
    // Against many /16s, each honest player is alone on a /16 of its own.
    if (GetParam().fill == Fill::kTakingTurns) return "127." + std::to_string(140 + n) + ".0.1";
    return GetParam().ipv6 ? "127.7." + std::to_string(n) + ".1" : honest_address(n);
  }

  // Attacker k connects from `from`, logs in and joins a group of its own
  // (or, playing, the attackers' one group); null when the server closed it
  // instead.
  std::unique_ptr<TestClient> attacker(const std::string& from, int k) {
    auto client = std::make_unique<TestClient>();
    if (!client->connect(port, from.c_str())) return nullptr;
    const std::string group = GetParam().attackers_play ? "FAKE" : "G" + std::to_string(k);
    client->send(build_login(hostile_mac(k), "H" + std::to_string(k), kProduct) + build_connect(group));
    const std::string line = "] H" + std::to_string(k) + " joined group " + group;
    if (wait_settled(*client, [&] { return log_contains(line); })) return nullptr;
    return client;
  }

  // Honest player n logs in; an empty result is success.
  std::string honest_log_in(TestClient& player, int n) {
    const std::string nickname = "Honest" + std::to_string(n);
    if (!player.connect(port, honest_from(n).c_str())) return "cannot connect";
    player.send(build_login(honest_mac(n), nickname, kProduct));
    const std::string line = "] " + nickname + " (";
    if (wait_settled(player, [&] { return log_contains(line); })) return "the server closed its connection";
    return {};
  }

  // Honest player n joins the anchor's group and sends the anchor a
  // datagram from a socket of its own; an empty result is success.
  std::string honest_join_and_send(TestClient& player, TestClient& relay, int n, TestClient& anchor_relay) {
    const std::string fault = honest_join(player);
    return fault.empty() ? honest_send(relay, n, anchor_relay) : fault;
  }
  // Joins the anchor's group: what the player was sent before (the peers
  // who joined since it last joined) comes before the connect bssid.
  std::string honest_join(TestClient& player) {
    player.send(build_connect("HONEST"));
    for (int i = 0; i < 400; ++i) {
      const std::string message = player.read_message();
      if (message.empty()) break;
      if (static_cast<std::uint8_t>(message[0]) == kOpConnectBssid) return {};
    }
    return "no connect bssid came";
  }
  std::string honest_send(TestClient& relay, int n, TestClient& anchor_relay) {
    if (!relay.connect(relay_port_for(port), honest_from(n).c_str())) return "cannot reach the relay";
    const std::string data = "hello from " + std::to_string(n);
    relay.send(build_relay_init(RelayInit{kRelayDatagram, honest_mac(n), 5, Mac{}, 0}) +
               hostile_datagram(anchor_mac, 5, data));
    std::string expected;
    append_datagram_header(expected, DatagramHeader{honest_mac(n), 5, static_cast<std::uint32_t>(data.size())});
    if (anchor_relay.read_frame() != expected + data) return "the datagram did not reach the anchor";
    return {};
  }

  // The attackers' connections by network.
  std::vector<std::vector<std::unique_ptr<TestClient>>> attackers;
  int next_mac = 0;

  // Attacker number next_mac logs in from `from` and is kept under network.
  bool attack_from(std::size_t network, const std::string& from) {
    if (attackers.size() <= network) attackers.resize(network + 1);
    auto client = attacker(from, next_mac++);
    if (client == nullptr) return false;
    attackers[network].push_back(std::move(client));
    return true;
  }

  // The attackers never read what the server sends them: whatever waits
  // unread is thrown away to see a close behind it.
  static std::size_t alive(std::vector<std::unique_ptr<TestClient>>& clients) {
    std::erase_if(clients, [](const std::unique_ptr<TestClient>& client) { return gone_now(client->socket); });
    return clients.size();
  }

  std::size_t attacking() {
    std::size_t held = 0;
    for (auto& clients : attackers) held += alive(clients);
    return held;
  }

  // The attackers take the places the server has (or more).
  void fill_server(std::size_t honest_in) {
    const FillShape& shape = GetParam();
    const std::size_t places = kMaxMatchmakingConnections - 1 - honest_in;  // the anchor holds one
    if (shape.fill == Fill::kNetworks || shape.fill == Fill::kTakingTurns) attackers.resize(shape.networks);
    switch (shape.fill) {
      case Fill::kNetworks:
        for (int net = 0; net < shape.networks; ++net) {
          for (int a = 0; a < 16; ++a) {
            for (int twice = 0; twice < 2; ++twice) attack_from(net, attacker_address(net, a));
          }
        }
        break;
      case Fill::kTakingTurns:
        for (std::size_t i = 0; i < places; ++i) {
          const int net = static_cast<int>(i % static_cast<std::size_t>(shape.networks));
          attack_from(net, attacker_address(net, 0));
        }
        break;
      case Fill::kSlash56s:
        for (int k = 0; k < 256; ++k) attack_from(k, attacker_address(k, 0));
        break;
      case Fill::kSlash48s:
        for (int k = 0; k < 256; ++k) attack_from(k, attacker_address(k, 0));
        break;
      case Fill::kTiedSlash24s:
        // 20 a network, ten from each of two addresses.
        for (std::size_t i = 0; i < places; ++i) {
          const int net = static_cast<int>(i / 20);
          attack_from(net, attacker_address(net, static_cast<int>(i % 20) / 10));
        }
        break;
      case Fill::kSlash24sOf19:
        // 19 a network, from two addresses.
        for (std::size_t i = 0; i < places; ++i) {
          const int net = static_cast<int>(i / 19);
          attack_from(net, attacker_address(net, static_cast<int>(i % 19) / 10));
        }
        break;
      case Fill::kSlash16sOf19:
        // (Leaving the honest players who come after them the places before
        // the reserved ones.)
        for (std::size_t i = 0;
             i < 12 * 19 && (!shape.after_fill || i + 21 + kReservedPlaces < kMaxMatchmakingConnections); ++i) {
          const int net = static_cast<int>(i / 19);
          attack_from(net, attacker_address(net, static_cast<int>(i % 19) / 10));
        }
        break;
    }
  }
  int next_fresh = 0;  // the next /24 (kSlash24sOf19) or /16 (kSlash16sOf19) that held nothing
  void attack_from_fresh() {
    const int net = (GetParam().fill == Fill::kSlash16sOf19 ? 12 : 128) + next_fresh++;
    attack_from(net, attacker_address(net, 0));
  }

  // What the attackers do once the honest players are in the lobby.
  void attack_lobby() {
    const FillShape& shape = GetParam();
    switch (shape.fill) {
      case Fill::kNetworks: break;
      case Fill::kTakingTurns: {
        // Each network in turn leaves, the others fill its places, and it
        // comes back into the full server: its /16 holds nothing now, so it
        // may take a reserved place.
        int returned = 0;
        for (int turn = 0; turn < shape.networks; ++turn) {
          const std::size_t leaving = alive(attackers[turn]);
          attackers[turn].clear();
          hostile_one_cycle(anchor);  // the server has seen them go
          for (std::size_t i = 0; i < leaving; ++i) {
            int fewest = -1;
            for (int net = 0; net < shape.networks; ++net) {
              if (net == turn) continue;
              const std::size_t held = alive(attackers[net]);
              if (fewest < 0 || held < attackers[fewest].size()) fewest = net;
            }
            attack_from(fewest, attacker_address(fewest, 0));
          }
          if (attack_from(turn, attacker_address(turn, 0))) ++returned;
        }
        EXPECT_EQ(returned, shape.networks);
        break;
      }
      case Fill::kSlash56s:
        for (int k = 256; k < 296; ++k) attack_from(k, attacker_address(k, 0));
        break;
      case Fill::kSlash48s:
        for (int k = 256; k < 256 + 40 * shape.per_prefix; ++k) attack_from(k, attacker_address(k, 0));
        break;
      case Fill::kTiedSlash24s:
        for (int f = 0; f < shape.networks; ++f) attack_from(attackers.size(), "127.5." + std::to_string(f) + ".1");
        break;
      case Fill::kSlash24sOf19:
      case Fill::kSlash16sOf19:
        for (int f = 0; f < shape.networks; ++f) attack_from_fresh();
        break;
    }
  }

  // What the attackers do after honest player n came into the full server.
  void attack_after(int n) {
    const FillShape& shape = GetParam();
    switch (shape.fill) {
      case Fill::kNetworks:
        for (int net = 0; net < shape.networks; ++net) attack_from(net, attacker_address(net, n % 16));
        break;
      case Fill::kTakingTurns: break;
      case Fill::kSlash56s:
        for (int k = 256 + 2 * n; k < 258 + 2 * n; ++k) attack_from(k, attacker_address(k, 0));
        break;
      case Fill::kSlash48s:
        for (int k = 256 + 2 * n; k < 258 + 2 * n; ++k) attack_from(k, attacker_address(k, 0));
        break;
      case Fill::kTiedSlash24s:
        attack_from(attackers.size(), "127.5." + std::to_string(shape.networks + n) + ".1");
        break;
      case Fill::kSlash24sOf19:
      case Fill::kSlash16sOf19:
        attack_from_fresh();
        break;
    }
  }

  TestClient anchor, anchor_relay;
};

// 20 honest players log in, join, pass a datagram and stay in whatever the
// attackers do; the anchor, alone on its network, is never the one who
// makes room.
TEST_P(HostileFill, HonestPlayersGetInAndStayIn) {
  const FillShape& shape = GetParam();
  ASSERT_TRUE(hostile_descriptors(4096)) << "too few descriptors";
  map_server_addresses_for_testing(&server_hostile_home_address);
  start_server();
  freeze_clock();
  set_anchor_up(anchor, anchor_relay);
  constexpr int kHonest = 20;
  std::vector<std::unique_ptr<TestClient>> players, relays;
  std::vector<std::string> faults(kHonest);
  for (int n = 0; n < kHonest; ++n) {
    players.push_back(std::make_unique<TestClient>());
    relays.push_back(std::make_unique<TestClient>());
  }

  const bool honest_first = shape.lan || shape.provider || shape.fill == Fill::kTakingTurns;
  if (shape.after_fill) fill_server(0);
  if (!honest_first) {
    fill_server(0);
    if (shape.fill == Fill::kTiedSlash24s) attack_lobby();
    std::printf("[hostile] %s: the attackers hold %zu logins\n", shape.name, attacking());
    // Each honest player comes into the full server; then the attackers try
    // to take a place back.
    for (int n = 0; n < kHonest; ++n) {
      faults[n] = honest_log_in(*players[n], n);
      if (faults[n].empty()) faults[n] = honest_join_and_send(*players[n], *relays[n], n, anchor_relay);
      attack_after(n);
    }
  } else {
    // The honest players wait in the lobby (or play); the attackers fill the
    // rest.
    const auto play = [&](int n) {
      if (shape.play_first == Play::kJoined) faults[n] = honest_join(*players[n]);
      if (shape.play_first == Play::kByDatagrams) faults[n] = honest_send(*relays[n], n, anchor_relay);
    };
    for (int n = 0; n < kHonest; ++n) {
      faults[n] = honest_log_in(*players[n], n);
      if (faults[n].empty()) play(n);
    }
    if (!shape.after_fill) fill_server(kHonest);
    std::printf("[hostile] %s: the attackers hold %zu logins\n", shape.name, attacking());
    attack_lobby();
    int closed = 0;
    for (int n = 0; n < kHonest; ++n) closed += faults[n].empty() && gone_now(players[n]->socket) ? 1 : 0;
    std::printf("[hostile] %s: %d of %d honest players closed\n", shape.name, closed, kHonest);
    int back = 0;
    for (int n = 0; n < shape.rejoin; ++n) {
      // The player leaves (if it is still in), an attacker takes its place,
      // and it comes back into the full server.
      players[n] = std::make_unique<TestClient>();
      relays[n] = std::make_unique<TestClient>();
      hostile_one_cycle(anchor);
      attack_from_fresh();
      faults[n] = honest_log_in(*players[n], n);
      if (!faults[n].empty()) {
        faults[n] = "logging in again: " + faults[n];
        continue;
      }
      ++back;
      play(n);
    }
    if (shape.rejoin != 0) std::printf("[hostile] %s: %d of %d back\n", shape.name, back, shape.rejoin);
    for (int n = 0; n < kHonest; ++n) {
      if (faults[n].empty()) faults[n] = honest_join_and_send(*players[n], *relays[n], n, anchor_relay);
    }
  }

  // Everyone is still in after a last cycle (what the players were sent
  // since they joined is not looked at).
  hostile_one_cycle(anchor);
  int in = 0;
  for (int n = 0; n < kHonest; ++n) {
    if (faults[n].empty() && (gone_now(players[n]->socket) || gone_now(relays[n]->socket))) {
      faults[n] = "it was disconnected later";
    }
    if (faults[n].empty()) {
      ++in;
    } else {
      ADD_FAILURE() << "honest player " << n << ": " << faults[n];
    }
  }
  std::printf("[hostile] %s: %d of %d honest players in (the attackers hold %zu logins)\n", shape.name, in, kHonest,
              attacking());
  EXPECT_EQ(in, kHonest);
  EXPECT_FALSE(closed_now(anchor.socket));
  EXPECT_FALSE(log_contains("Anchor made room"));
  EXPECT_FALSE(log_contains("Anchor disconnected"));
}

// 12 /24s of 19 logins, each in a /16 of its own, then `fresh` logins from
// /16s that held nothing, against honest players who came first: a LAN (five
// of whom leave and come back, when they play) or a provider's customers.
FillShape slash16_round(const char* name, int fresh, Play play, bool provider = false) {
  return FillShape{name, Fill::kSlash16sOf19, fresh, false, !provider, 1, play == Play::kNothing ? 0 : 5, provider,
                   play};
}
// The same, the honest players coming after the attackers filled the server
// (five leaving and coming back), or waiting in the lobby before them and
// five leaving and coming back.
FillShape slash16_after(const char* name, int fresh, Play play, bool provider, bool attackers_play) {
  FillShape shape = slash16_round(name, fresh, play, provider);
  shape.after_fill = true;
  shape.rejoin = 5;
  shape.attackers_play = attackers_play;
  return shape;
}
FillShape slash16_lobby(const char* name, int fresh) {
  FillShape shape = slash16_round(name, fresh, Play::kNothing);
  shape.rejoin = 5;
  return shape;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HostileFill,
    ::testing::Values(FillShape{"Ipv4Networks", Fill::kNetworks, 8, false, false},
                      FillShape{"Ipv6SubnetsOfOneHome", Fill::kNetworks, 8, true, false},
                      FillShape{"NetworksTakingTurns", Fill::kTakingTurns, 28, false, false},
                      FillShape{"Slash56sOfOneSlash48", Fill::kSlash56s, 1, false, false},
                      FillShape{"Slash56sOfOneSlash48WithALan", Fill::kSlash56s, 1, false, true},
                      FillShape{"Slash56sOfFourSlash48s", Fill::kSlash56s, 4, false, false},
                      FillShape{"Slash56sOfFourSlash48sWithALan", Fill::kSlash56s, 4, false, true},
                      // As many fresh /24s as there are /24s tied with the
                      // LAN: each of them meets the tie.
                      FillShape{"TiedSlash24s", Fill::kTiedSlash24s, 11, false, false},
                      FillShape{"TiedSlash24sWithALan", Fill::kTiedSlash24s, 11, false, true},
                      // The prefix one level up: the /48s of one /40 (a
                      // hosting provider, a small network), one login or two
                      // each, and the /48s of a /32 spread over its /40s.
                      FillShape{"Slash48sOfOneSlash40", Fill::kSlash48s, 1, false, false},
                      FillShape{"Slash48sOfOneSlash40WithALan", Fill::kSlash48s, 1, false, true},
                      FillShape{"TwoPerSlash48OfOneSlash40WithALan", Fill::kSlash48s, 1, false, true, 2},
                      FillShape{"Slash48sOfOneSlash32", Fill::kSlash48s, 16, false, false},
                      FillShape{"Slash48sOfOneSlash32WithALan", Fill::kSlash48s, 16, false, true},
                      // The same at IPv4's scale: /24s of one /16 as full as
                      // a LAN party but one, then rounds of logins from
                      // fresh /24s of it; and a LAN player who left logging
                      // in again while they stay.
                      FillShape{"Slash24sOf19Then25", Fill::kSlash24sOf19, 25, false, true},
                      FillShape{"Slash24sOf19Then60", Fill::kSlash24sOf19, 60, false, true},
                      FillShape{"Slash24sOf19Then120", Fill::kSlash24sOf19, 120, false, true},
                      FillShape{"Slash24sOf19ThenALanPlayerBack", Fill::kSlash24sOf19, 25, false, true, 1, true},
                      // Each /24 in a /16 of its own, then rounds of logins
                      // from fresh /16s: a LAN party that plays (in a group,
                      // or by datagrams), five of whom leave and come back
                      // while they stay; the customers of one provider,
                      // each on a /24 of its /16, waiting in the lobby; a
                      // LAN waiting in the lobby.
                      slash16_round("Slash16sOf19Then25", 25, Play::kJoined),
                      slash16_round("Slash16sOf19Then60", 60, Play::kJoined),
                      slash16_round("Slash16sOf19Then120", 120, Play::kByDatagrams),
                      slash16_round("Slash16sOf19Then120WithALanInTheLobby", 120, Play::kNothing),
                      slash16_round("Slash16sOf19Then25WithAProvider", 25, Play::kNothing, true),
                      slash16_round("Slash16sOf19Then60WithAProvider", 60, Play::kNothing, true),
                      slash16_round("Slash16sOf19Then120WithAProvider", 120, Play::kNothing, true),
                      // A LAN in the lobby whose players leave and come
                      // back; a LAN or a provider's customers that come after
                      // the fill, idle or playing, and attackers that play
                      // among themselves as often.
                      slash16_lobby("Slash16sOf19Then25WithALanInTheLobbyBack", 25),
                      slash16_lobby("Slash16sOf19Then120WithALanInTheLobbyBack", 120),
                      slash16_after("Slash16sOf19ThenALanThen25", 25, Play::kNothing, false, false),
                      slash16_after("Slash16sOf19ThenALanThen60", 60, Play::kNothing, false, false),
                      slash16_after("Slash16sOf19ThenALanThen120", 120, Play::kNothing, false, false),
                      slash16_after("Slash16sOf19ThenAProviderThen60", 60, Play::kNothing, true, false),
                      slash16_after("Slash16sOf19PlayingThenALanPlayingThen60", 60, Play::kJoined, false, true),
                      slash16_after("Slash16sOf19PlayingThenALanPlayingThen120", 120, Play::kJoined, false, true)),
    [](const ::testing::TestParamInfo<FillShape>& info) { return info.param.name; });

// A holder fills the server: 12 /16s of 19 logins, then logins from /16s
// of their own. Players from empty /16s come in one after another; after
// each, three times, the holder's newest login on one of its /16s
// disconnects and logs in again at once from its address (a player that
// left on its own, coming back). None of the players who came in is closed:
// a player coming back takes only a place someone took after it left.
TEST_F(HostileServer, LeavingAndLoggingInAgainAtOnceClosesNoPlayerWhoCameBefore) {
  ASSERT_TRUE(hostile_descriptors(4096)) << "too few descriptors";
  start_server();
  freeze_clock();
  TestClient anchor, anchor_relay;
  set_anchor_up(anchor, anchor_relay);
  // The holder's logins, each with the address it came from.
  std::vector<std::pair<std::unique_ptr<TestClient>, std::string>> holder;
  int next_mac = 0;
  const auto log_in_from = [&](const std::string& from) {
    auto client = std::make_unique<TestClient>();
    if (!client->connect(port, from.c_str())) return false;
    const int k = next_mac++;
    client->send(build_login(hostile_mac(k), "H" + std::to_string(k), kProduct));
    const std::string line = "] H" + std::to_string(k) + " (";
    if (wait_settled(*client, [&] { return log_contains(line); })) return false;
    holder.emplace_back(std::move(client), from);
    return true;
  };
  for (int k = 0; k < 12 * 19; ++k) {
    ASSERT_TRUE(log_in_from("127." + std::to_string(20 + k / 19) + ".0." + std::to_string(1 + k % 19 / 10)));
  }
  for (int f = 0; holder.size() + 1 < kMaxMatchmakingConnections; ++f) {
    ASSERT_TRUE(log_in_from("127." + std::to_string(40 + f) + ".0.1"));
  }

  constexpr int kPlayers = 10;
  std::vector<std::unique_ptr<TestClient>> players;
  int back = 0;
  for (int n = 0; n < kPlayers; ++n) {
    players.push_back(std::make_unique<TestClient>());
    const std::string nickname = "Honest" + std::to_string(n);
    ASSERT_TRUE(players.back()->connect(port, ("127." + std::to_string(80 + n) + ".0.1").c_str()));
    players.back()->send(build_login(honest_mac(n), nickname, kProduct));
    const std::string line = "] " + nickname + " (";
    ASSERT_FALSE(wait_settled(*players.back(), [&] { return log_contains(line); })) << "player " << n << " was refused";
    for (int again = 0; again < 3; ++again) {
      // Its newest login on one of its 12 /16s.
      std::size_t newest = 0;
      for (std::size_t i = 0; i < holder.size(); ++i) {
        if (holder[i].first && holder[i].second < "127.32.") newest = i;
      }
      const std::string from = holder[newest].second;
      holder[newest].first.reset();
      hostile_one_cycle(anchor);  // the server has seen it go
      back += log_in_from(from) ? 1 : 0;
    }
  }
  hostile_one_cycle(anchor);
  int closed = 0;
  for (const auto& player : players) closed += gone_now(player->socket) ? 1 : 0;
  std::printf(
      "[hostile] leaving and logging in again at once: %d of %d players closed, %d of %d of the holder's "
      "logins back\n",
      closed, kPlayers, back, 3 * kPlayers);
  EXPECT_EQ(closed, 0);
  EXPECT_FALSE(closed_now(anchor.socket));
}

// Players, connections and relay connections from the /56s of one /48, an
// address each: the site keeps two networks' worth of players and
// connections, and a network's worth of relay connections.
TEST_F(HostileServer, OneSiteHoldsNoMoreThanItsShare) {
  ASSERT_TRUE(hostile_descriptors(4096)) << "too few descriptors";
  map_server_addresses_for_testing(&server_hostile_home_address);
  start_server();
  freeze_clock();
  TestClient anchor;
  log_in(anchor, anchor_mac, "Anchor", kProduct, "127.0.9.1");
  // Address k of the site 2001:db8:800::/48, in its /56 numbered k % 256.
  const auto from = [](std::size_t k) {
    return "127.8." + std::to_string(k % 256) + "." + std::to_string(k / 256 + 1);
  };
  // Connects count clients from address first on, a cycle every 32 (below
  // the listen backlog).
  const auto connect_many = [&](std::vector<std::unique_ptr<TestClient>>& clients, std::uint16_t to,
                                std::size_t first, std::size_t count) {
    for (std::size_t k = first; k < first + count; ++k) {
      clients.push_back(std::make_unique<TestClient>());
      ASSERT_TRUE(clients.back()->connect(to, from(k).c_str())) << from(k);
      if ((k - first) % 32 == 31) hostile_one_cycle(anchor);
    }
    hostile_one_cycle(anchor);
  };
  const auto held = [](const std::vector<std::unique_ptr<TestClient>>& clients) {
    std::size_t open = 0;
    for (const auto& client : clients) open += closed_now(client->socket) ? 0 : 1;
    return open;
  };

  std::vector<std::unique_ptr<TestClient>> players;
  int logged_in = 0;
  for (std::size_t first = 0; first < 96; first += 32) {
    connect_many(players, port, first, 32);
    logged_in += hostile_logins(players, first, static_cast<int>(first));
  }
  EXPECT_EQ(logged_in, static_cast<int>(kMaxLoginsPerSite));
  EXPECT_TRUE(log_contains(": too many players from that site"));

  // Its connections, logged in or not, are bounded the same way (each in a
  // new window of refusal lines).
  advance_ms(kRefusalWindowNs / 1'000'000);
  std::vector<std::unique_ptr<TestClient>> idle;
  connect_many(idle, port, 96, 200);
  EXPECT_EQ(held(idle), kMaxConnectionsPerSite - kMaxLoginsPerSite);
  EXPECT_TRUE(log_contains(": too many connections from that site"));

  advance_ms(kRefusalWindowNs / 1'000'000);
  std::vector<std::unique_ptr<TestClient>> relays;
  connect_many(relays, relay_port_for(port), 0, kMaxRelayConnectionsPerSite + 100);
  EXPECT_EQ(held(relays), kMaxRelayConnectionsPerSite);
  EXPECT_TRUE(log_contains(": too many relay connections from that site"));
  EXPECT_FALSE(closed_now(anchor.socket));
}

// The key of the networks' hash is drawn at each start (no one outside can
// work out which networks the server keeps by it), and every connection's
// widest prefix is hashed under it.
TEST_F(DrivenServerTest, EachStartDrawsTheKeyOfTheNetworksHashAnew) {
  const AdmissionKey first = impl.admission_key;
  impl.close_everything();
  std::string error;
  ASSERT_TRUE(impl.open(AdhocServerOptions{port, false}, error)) << error;
  const AdmissionKey second = impl.admission_key;
  EXPECT_FALSE(first.k0 == second.k0 && first.k1 == second.k1);
  EXPECT_FALSE(second.k0 == 0 && second.k1 == 0);
  connect_driven(port, "127.3.4.5");
  ASSERT_TRUE(cycle_until([this] { return !impl.matchmaking.empty(); }));
  const ServerLink& link = impl.matchmaking.begin()->second.link;
  EXPECT_EQ(link.group_hash, keyed_group_hash(second, link.prefixes.tier[0]));
}

// What counts as a player's useful work for keeping its place: joining a
// group that has others in it is the joiner's (a join does not put the
// members to work: one who joins group after group cannot keep everyone
// in them at work), and a stream's data is the work of both its players.
TEST_F(DrivenServerTest, UsefulWorkIsTheJoinersAndBothEndsOfAStream) {
  const Mac rae = honest_mac(1);
  const Mac sam = honest_mac(2);
  const Mac tom = honest_mac(3);
  const int rae_socket = log_in_driven(rae, "Rae", "127.0.70.1");
  const int sam_socket = log_in_driven(sam, "Sam", "127.0.71.1");
  const int tom_socket = log_in_driven(tom, "Tom", "127.0.72.1");
  ASSERT_GE(rae_socket, 0);
  ASSERT_GE(sam_socket, 0);
  ASSERT_GE(tom_socket, 0);
  const auto worked = [this](const Mac& mac) {
    for (const auto& [id, connection] : impl.matchmaking) {
      if (connection.mac == mac) return connection.worked;
    }
    return std::uint64_t{0};
  };
  const auto join_driven = [&](int socket, const std::string& nickname) {
    const std::string connect = build_connect("PLAY");
    ASSERT_EQ(::send(socket, connect.data(), connect.size(), MSG_NOSIGNAL), static_cast<ssize_t>(connect.size()));
    ASSERT_TRUE(cycle_until([&] { return log_contains("] " + nickname + " joined group PLAY"); }));
  };
  join_driven(rae_socket, "Rae");
  EXPECT_EQ(worked(rae), 0u);  // alone in the group
  join_driven(sam_socket, "Sam");
  const std::uint64_t sam_joined = worked(sam);
  EXPECT_NE(sam_joined, 0u);
  EXPECT_EQ(worked(rae), 0u);
  join_driven(tom_socket, "Tom");
  EXPECT_GT(worked(tom), sam_joined);
  EXPECT_EQ(worked(rae), 0u);
  EXPECT_EQ(worked(sam), sam_joined);

  // Tom streams to Rae: both are at work from then on.
  ASSERT_EQ(open_driven({RelayInit{kRelayListen, rae, 20, Mac{}, 0}}, "127.0.70.1").size(), 1u);
  const std::vector<int> tom_connect = open_driven({RelayInit{kRelayConnect, tom, 10, rae, 20}}, "127.0.72.1");
  ASSERT_EQ(tom_connect.size(), 1u);
  const std::vector<int> rae_accept = open_driven({RelayInit{kRelayAccept, rae, 20, tom, 10}}, "127.0.70.1");
  ASSERT_EQ(rae_accept.size(), 1u);
  std::string block;
  put_u32(block, 5);
  block += "hello";
  ASSERT_EQ(::send(tom_connect[0], block.data(), block.size(), MSG_NOSIGNAL), static_cast<ssize_t>(block.size()));
  ASSERT_TRUE(cycle_until([&] { return worked(rae) != 0; }));
  EXPECT_EQ(worked(rae), worked(tom));
  EXPECT_GT(worked(tom), sam_joined);
  EXPECT_EQ(worked(sam), sam_joined);
}

// ---- Relay output and the relay's work, cycle by cycle -------------------------


// The issue's memory attack, made small: 8 logins from four networks open
// 128 datagram sockets that never read, and 8 sockets of their own send
// them 20 KiB datagrams, 6 for each (15 MiB in all, which the old 512 KiB
// per socket would have queued whole). The queued output never passes the
// budget (1 MiB here), nor one network its half of it; honest players of
// other networks still pass a stream, every block of it, and datagrams; and
// once the sockets read, the queues' memory is given back.
TEST_F(DrivenServerTest, QueuedRelayOutputStaysWithinItsBudgetWhileDatagramSocketsNeverRead) {
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  impl.relay_budget = kBudget;
  // No relay connection gets bigger kernel buffers (see the sinks below).
  impl.relay_kernel_own_budget = 0;
  constexpr int kLogins = 8;
  constexpr int kSinksPerLogin = 16;
  constexpr int kPerSink = 6;
  struct Sink {
    int socket = -1;
    Mac mac{};
    std::uint16_t port = 0;
  };
  std::vector<Sink> sinks;
  std::vector<int> senders;
  for (int h = 0; h < kLogins; ++h) {
    const std::string from = "127.0." + std::to_string(20 + h / 2) + "." + std::to_string(1 + h % 2);
    ASSERT_GE(log_in_driven(hostile_mac(h), "Sink" + std::to_string(h), from.c_str()), 0);
    std::vector<RelayInit> inits;
    for (int p = 1; p <= kSinksPerLogin; ++p) {
      inits.push_back(RelayInit{kRelayDatagram, hostile_mac(h), static_cast<std::uint16_t>(p), Mac{}, 0});
    }
    const std::vector<int> opened = open_driven(inits, from.c_str(), 4096);
    ASSERT_EQ(opened.size(), inits.size());
    for (std::size_t i = 0; i < opened.size(); ++i) {
      sinks.push_back(Sink{opened[i], inits[i].own_mac, inits[i].own_port});
      // The kernel takes little of the server's side, as on a host whose
      // TCP memory runs short: what is not read queues in the server.
      RelayConnection* filed = driven_relay(1, inits[i].own_mac, inits[i].own_port);
      ASSERT_NE(filed, nullptr);
      const int small = 4096;
      ::setsockopt(filed->link.socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    const std::vector<int> sender =
        open_driven({RelayInit{kRelayDatagram, hostile_mac(h), 100, Mac{}, 0}}, from.c_str());
    ASSERT_EQ(sender.size(), 1u);
    senders.push_back(sender[0]);
  }
  // Two honest players on networks of their own, with a stream from Sam to
  // Rae open.
  const Mac rae = honest_mac(1);
  const Mac sam = honest_mac(2);
  ASSERT_GE(log_in_driven(rae, "Rae", "127.0.30.1"), 0);
  ASSERT_GE(log_in_driven(sam, "Sam", "127.0.31.1"), 0);
  const std::vector<int> rae_sockets = open_driven(
      {RelayInit{kRelayDatagram, rae, 7, Mac{}, 0}, RelayInit{kRelayListen, rae, 20, Mac{}, 0}}, "127.0.30.1");
  const std::vector<int> sam_sockets = open_driven(
      {RelayInit{kRelayDatagram, sam, 7, Mac{}, 0}, RelayInit{kRelayConnect, sam, 10, rae, 20}}, "127.0.31.1");
  ASSERT_EQ(rae_sockets.size(), 2u);
  ASSERT_EQ(sam_sockets.size(), 2u);
  const std::vector<int> rae_accept = open_driven({RelayInit{kRelayAccept, rae, 20, sam, 10}}, "127.0.30.1");
  ASSERT_EQ(rae_accept.size(), 1u);
  std::string rae_stream;
  std::string sam_stream;
  ASSERT_TRUE(cycle_until([&] {
    budget_take(rae_accept[0], rae_stream);
    budget_take(sam_sockets[1], sam_stream);
    return rae_stream.size() == kPeerRecordLength && sam_stream.size() == kPeerRecordLength;
  }));
  rae_stream.clear();

  // The flood, watched after every cycle from the server's own records.
  std::vector<std::string> pending(kLogins);
  const std::uint64_t flood = static_cast<std::uint64_t>(sinks.size()) * kPerSink;
  for (std::uint64_t d = 0; d < flood; ++d) {
    const Sink& sink = sinks[d % sinks.size()];
    append_datagram_header(pending[d % kLogins], DatagramHeader{sink.mac, sink.port, kMaxDatagramLength});
    pending[d % kLogins] += budget_payload(kMaxDatagramLength, static_cast<int>(d));
  }
  std::size_t most_queued = 0;
  std::size_t most_in_a_network = 0;
  const auto watch = [&] {
    std::size_t queued = 0;
    std::map<std::string, std::size_t> by_network;
    for (const auto& [id, connection] : impl.relay) {
      queued += queued_for(connection);
      by_network[connection.link.network_text] += queued_for(connection);
    }
    most_queued = std::max(most_queued, queued);
    for (const auto& [network, bytes] : by_network) most_in_a_network = std::max(most_in_a_network, bytes);
  };
  const bool handled = cycle_until([&] {
    watch();
    for (int k = 0; k < kLogins; ++k) budget_push(senders[k], pending[k]);
    return impl.relayed_messages + impl.dropped_datagrams == flood;
  });
  ASSERT_TRUE(handled) << impl.relayed_messages << " relayed and " << impl.dropped_datagrams << " dropped of " << flood;
  AdhocServerStatus status = impl.build_status(impl.cycle_ns);
  EXPECT_LE(status.relay_queued_peak, kBudget);
  EXPECT_GT(status.relay_queued_peak, kBudget - kBudget / 8) << "the flood did not fill the budget";
  EXPECT_LE(most_queued, kBudget);
  EXPECT_LE(most_in_a_network, kBudget / 2);
  EXPECT_GT(status.dropped_datagrams, flood / 2);

  // Sam's stream to Rae: every block arrives, in order, though the budget
  // is spent.
  std::string blocks;
  for (int b = 0; b < 8; ++b) {
    const std::string data = budget_payload(65536, 100 + b);
    put_u32(blocks, static_cast<std::uint32_t>(data.size()));
    blocks += data;
  }
  std::string stream_pending = blocks;
  const bool streamed = cycle_until([&] {
    watch();
    budget_push(sam_sockets[1], stream_pending);
    budget_take(rae_accept[0], rae_stream);
    return rae_stream.size() >= blocks.size();
  });
  ASSERT_TRUE(streamed) << rae_stream.size() << " of " << blocks.size() << " stream bytes came";
  EXPECT_TRUE(rae_stream == blocks);
  // Sam's datagrams to Rae, every one.
  std::string expected;
  std::string datagrams;
  for (int i = 0; i < 20; ++i) {
    const std::string data = budget_payload(1000, 200 + i);
    append_datagram_header(datagrams, DatagramHeader{rae, 7, static_cast<std::uint32_t>(data.size())});
    datagrams += data;
    append_datagram_header(expected, DatagramHeader{sam, 7, static_cast<std::uint32_t>(data.size())});
    expected += data;
  }
  std::string rae_datagrams;
  const bool passed = cycle_until([&] {
    watch();
    budget_push(sam_sockets[0], datagrams);
    budget_take(rae_sockets[0], rae_datagrams);
    return rae_datagrams.size() >= expected.size();
  });
  ASSERT_TRUE(passed) << rae_datagrams.size() << " of " << expected.size() << " datagram bytes came";
  EXPECT_TRUE(rae_datagrams == expected);
  status = impl.build_status(impl.cycle_ns);
  EXPECT_LE(status.relay_queued_peak, kBudget);
  EXPECT_LE(most_queued, kBudget);
  EXPECT_LE(most_in_a_network, kBudget / 2);

  // The sinks read at last: their queues drain and their memory is given
  // back.
  ASSERT_TRUE(cycle_until([&] {
    std::string ignored;
    for (const Sink& sink : sinks) budget_take(sink.socket, ignored);
    for (const auto& [id, connection] : impl.relay) {
      if (queued_for(connection) != 0) return false;
    }
    return true;
  }));
  EXPECT_EQ(impl.build_status(impl.cycle_ns).relay_queued_bytes, 0u);
  // The next snapshot's cycle gives the memory back.
  advance_ms(kSnapshotIntervalNs / 1'000'000);
  impl.cycle(0);
  std::size_t held = 0;
  for (const auto& [id, connection] : impl.relay) {
    held += connection.link.output.capacity() + connection.link.input.capacity();
  }
  EXPECT_LE(held, impl.relay.size() * 2 * std::string().capacity()) << "bytes still held by empty relay buffers";
}

// Three connections flood the relay with datagrams for no one, each holding
// more than a whole cycle's work, when an honest datagram arrives. The next
// cycle forwards it, and no connection handles more than its share: the
// cycle's work over the four connections that have some.
TEST_F(DrivenServerTest, TheCycleAfterAnHonestDatagramForwardsItAndOnlyAShareOfEachFlood) {
  const Mac nobody{0x02, 0x99, 0, 0, 0, 1};
  std::vector<int> flooders;
  std::vector<Mac> flooder_macs;
  for (int f = 0; f < 3; ++f) {
    const std::string from = "127.0." + std::to_string(40 + f) + ".1";
    flooder_macs.push_back(hostile_mac(f));
    ASSERT_GE(log_in_driven(flooder_macs.back(), "Flood" + std::to_string(f), from.c_str()), 0);
    const std::vector<int> opened =
        open_driven({RelayInit{kRelayDatagram, flooder_macs.back(), 5, Mac{}, 0}}, from.c_str());
    ASSERT_EQ(opened.size(), 1u);
    flooders.push_back(opened[0]);
  }
  const Mac ivy = honest_mac(1);
  const Mac rex = honest_mac(2);
  ASSERT_GE(log_in_driven(ivy, "Ivy", "127.0.43.1"), 0);
  ASSERT_GE(log_in_driven(rex, "Rex", "127.0.44.1"), 0);
  const std::vector<int> ivy_socket = open_driven({RelayInit{kRelayDatagram, ivy, 5, Mac{}, 0}}, "127.0.43.1");
  const std::vector<int> rex_socket = open_driven({RelayInit{kRelayDatagram, rex, 5, Mac{}, 0}}, "127.0.44.1");
  ASSERT_EQ(ivy_socket.size(), 1u);
  ASSERT_EQ(rex_socket.size(), 1u);

  // A cycle's worth: the datagrams for no one that the whole budget of a
  // cycle handles. Each flooder sends six, and the cycles run until each
  // holds more than two of them unhandled.
  const std::size_t cycle_worth = kRelayCycleBudget / kRelayItemCost;
  std::string flood;
  for (std::size_t i = 0; i < 6 * cycle_worth; ++i) append_datagram_header(flood, DatagramHeader{nobody, 5, 0});
  std::vector<std::string> pending(3, flood);
  ASSERT_TRUE(cycle_until([&] {
    for (int f = 0; f < 3; ++f) budget_push(flooders[f], pending[f]);
    for (const Mac& mac : flooder_macs) {
      const RelayConnection* filed = driven_relay(1, mac, 5);
      if (filed == nullptr || unhandled(*filed) < 2 * cycle_worth * kDatagramHeaderLength) return false;
    }
    return true;
  }));
  ASSERT_EQ(impl.relayed_messages, 0u);

  // Ivy's datagram to Rex, in the server's socket before the cycle.
  std::string honest;
  append_datagram_header(honest, DatagramHeader{rex, 5, 6});
  honest += "honest";
  budget_push(ivy_socket[0], honest);
  ASSERT_TRUE(honest.empty());
  const RelayConnection* ivy_filed = driven_relay(1, ivy, 5);
  ASSERT_NE(ivy_filed, nullptr);
  pollfd arrived{ivy_filed->link.socket, POLLIN, 0};
  ASSERT_EQ(::poll(&arrived, 1, kServerWaitMs), 1) << "Ivy's datagram did not reach the server";
  int waiting = 0;
  ::ioctl(ivy_filed->link.socket, FIONREAD, &waiting);
  ASSERT_EQ(waiting, static_cast<int>(kDatagramHeaderLength + 6));

  impl.cycle(0);
  const AdhocServerStatus status = impl.build_status(impl.cycle_ns);
  EXPECT_EQ(status.relayed_messages, 1u);
  const std::uint64_t share = kRelayCycleBudget / 4 / kRelayItemCost;
  EXPECT_LE(status.relay_cycle_most_items, share)
      << "one connection handled more than its share of the cycle (" << share << " datagrams for no one)";
  for (const Mac& mac : flooder_macs) {
    const RelayConnection* filed = driven_relay(1, mac, 5);
    ASSERT_NE(filed, nullptr);
    EXPECT_GE(unhandled(*filed), cycle_worth * kDatagramHeaderLength) << format_mac(mac) << " ran out of work";
  }
  const std::string got = read_bounded(rex_socket[0], kDatagramHeaderLength + 6);
  std::string expected;
  append_datagram_header(expected, DatagramHeader{ivy, 5, 6});
  EXPECT_EQ(got, expected + "honest");
}

// ---- Relay input, cycle by cycle --------------------------------------------

// The relay input held at once: in all, by one network (as the server
// counts it, and the bytes it holds), and the most one connection holds
// unhandled.
struct InputWatch {
  std::size_t most_held = 0;
  std::size_t most_unhandled = 0;
  std::string network;  // watched when not empty
  std::size_t most_in_network = 0;
  std::size_t most_counted_in_network = 0;
  void look(const AdhocServer::Impl& impl) {
    std::size_t held = 0;
    std::size_t in_network = 0;
    for (const auto& [id, connection] : impl.relay) {
      held += connection.link.input.size();
      if (connection.link.network_text == network) in_network += connection.link.input.size();
      most_unhandled = std::max(most_unhandled, unhandled(connection));
    }
    most_held = std::max(most_held, held);
    most_in_network = std::max(most_in_network, in_network);
    const auto counted = impl.input_by_network.find(network);
    if (counted != impl.input_by_network.end()) {
      most_counted_in_network = std::max(most_counted_in_network, counted->second);
    }
  }
};

// Where the flood comes from: two addresses of each of four networks, or
// four addresses of one network (whose share of the budget is half of it).
struct InputFloodCase {
  const char* name;
  bool one_network;
};

class RelayInputFlood : public DrivenServerTest, public ::testing::WithParamInterface<InputFloodCase> {};

// The 2,048 sockets that send faster than the relay serves them, made
// small: 8 logins open 64 datagram sockets that all flood empty datagrams
// for no one, each far more than its share of a cycle (about 60 of them),
// with the relay input's budget lowered to 1 MiB. The input held never
// passes the budget by more than a receive and what completes one item per
// connection, nor one network its half by more, no connection holds more
// than the pause and a receive unhandled, and meanwhile Ivy passes datagrams
// to Rex and Rex a stream to Ivy, two honest players of other networks,
// every byte in order. Once the flood ends, the input drains and its memory
// is given back.
TEST_P(RelayInputFlood, RelayInputStaysWithinItsBudgetAndPauseWhileDatagramSocketsFlood) {
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  constexpr std::size_t kNetworkShare = kBudget / 2;
  impl.relay_input_budget = kBudget;
  // No relay connection gets bigger kernel buffers (see the flooders below).
  impl.relay_kernel_own_budget = 0;
  const bool one_network = GetParam().one_network;
  constexpr int kLogins = 8;
  constexpr int kFloodersPerLogin = 8;
  constexpr std::uint32_t kFloodSize = 0;
  constexpr std::uint32_t kHonestSize = 1000;
  const Mac nobody{0x02, 0x99, 0, 0, 0, 1};
  std::vector<int> flooders;
  InputWatch watch;
  for (int h = 0; h < kLogins; ++h) {
    const std::string from = one_network ? "127.0.50." + std::to_string(1 + h / 2)
                                         : "127.0." + std::to_string(50 + h / 2) + "." + std::to_string(1 + h % 2);
    ASSERT_GE(log_in_driven(hostile_mac(h), "Flood" + std::to_string(h), from.c_str()), 0);
    std::vector<RelayInit> inits;
    for (int p = 1; p <= kFloodersPerLogin; ++p) {
      inits.push_back(RelayInit{kRelayDatagram, hostile_mac(h), static_cast<std::uint16_t>(p), Mac{}, 0});
    }
    const std::vector<int> opened = open_driven(inits, from.c_str());
    ASSERT_EQ(opened.size(), inits.size());
    flooders.insert(flooders.end(), opened.begin(), opened.end());
    // The kernel holds little of the flood: the test sends it as the server
    // reads it, and it ends soon after the test stops.
    const int buffer = 65536;
    for (std::size_t i = 0; i < opened.size(); ++i) {
      ::setsockopt(opened[i], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
      RelayConnection* filed = driven_relay(1, inits[i].own_mac, inits[i].own_port);
      ASSERT_NE(filed, nullptr);
      ::setsockopt(filed->link.socket, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
      if (h == 0) watch.network = filed->link.network_text;
    }
  }
  // Ivy and Rex, honest, each on a network of its own, with a stream from
  // Rex to Ivy open.
  const Mac ivy = honest_mac(1);
  const Mac rex = honest_mac(2);
  ASSERT_GE(log_in_driven(ivy, "Ivy", "127.0.60.1"), 0);
  ASSERT_GE(log_in_driven(rex, "Rex", "127.0.61.1"), 0);
  const std::vector<int> ivy_sockets = open_driven(
      {RelayInit{kRelayDatagram, ivy, 7, Mac{}, 0}, RelayInit{kRelayListen, ivy, 20, Mac{}, 0}}, "127.0.60.1");
  const std::vector<int> rex_sockets = open_driven(
      {RelayInit{kRelayDatagram, rex, 7, Mac{}, 0}, RelayInit{kRelayConnect, rex, 10, ivy, 20}}, "127.0.61.1");
  ASSERT_EQ(ivy_sockets.size(), 2u);
  ASSERT_EQ(rex_sockets.size(), 2u);
  const std::vector<int> ivy_accept = open_driven({RelayInit{kRelayAccept, ivy, 20, rex, 10}}, "127.0.60.1");
  ASSERT_EQ(ivy_accept.size(), 1u);
  std::string ivy_stream;
  std::string rex_stream;
  ASSERT_TRUE(cycle_until([&] {
    budget_take(ivy_accept[0], ivy_stream);
    budget_take(rex_sockets[1], rex_stream);
    return ivy_stream.size() == kPeerRecordLength && rex_stream.size() == kPeerRecordLength;
  }));
  ivy_stream.clear();

  // Every flooder always has more to send than a cycle reads.
  std::vector<std::string> pending(flooders.size());
  std::uint64_t flood = 0;
  bool flooding = true;
  const std::string flood_data = budget_payload(kFloodSize, 1);
  const auto push_flood = [&] {
    for (std::size_t f = 0; f < flooders.size(); ++f) {
      while (flooding && pending[f].size() < 65536) {
        append_datagram_header(pending[f], DatagramHeader{nobody, 5, kFloodSize});
        pending[f] += flood_data;
        ++flood;
      }
      budget_push(flooders[f], pending[f]);
    }
  };
  // The budget, or the one network's half of it.
  const std::size_t fill = one_network ? kNetworkShare : kBudget;
  ASSERT_TRUE(cycle_until([&] {
    watch.look(impl);
    push_flood();
    return watch.most_held >= fill - fill / 4;
  })) << "the flood did not fill its share: "
      << watch.most_held << " bytes held at most";

  // The honest traffic, while the flood goes on.
  std::string blocks;
  for (int b = 0; b < 8; ++b) {
    const std::string data = budget_payload(65536, 100 + b);
    put_u32(blocks, static_cast<std::uint32_t>(data.size()));
    blocks += data;
  }
  std::string datagrams;
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    const std::string data = budget_payload(kHonestSize, 200 + i);
    append_datagram_header(datagrams, DatagramHeader{rex, 7, static_cast<std::uint32_t>(data.size())});
    datagrams += data;
    append_datagram_header(expected, DatagramHeader{ivy, 7, static_cast<std::uint32_t>(data.size())});
    expected += data;
  }
  std::string stream_pending = blocks;
  std::string rex_datagrams;
  const bool passed = cycle_until([&] {
    watch.look(impl);
    push_flood();
    budget_push(rex_sockets[1], stream_pending);
    budget_push(ivy_sockets[0], datagrams);
    budget_take(ivy_accept[0], ivy_stream);
    budget_take(rex_sockets[0], rex_datagrams);
    return ivy_stream.size() >= blocks.size() && rex_datagrams.size() >= expected.size();
  });
  ASSERT_TRUE(passed) << ivy_stream.size() << " of " << blocks.size() << " stream bytes and " << rex_datagrams.size()
                      << " of " << expected.size() << " datagram bytes came";
  EXPECT_TRUE(ivy_stream == blocks);
  EXPECT_TRUE(rex_datagrams == expected);

  // The flood ends; what was sent is handled and the input drains.
  flooding = false;
  ASSERT_TRUE(cycle_until([&] {
    watch.look(impl);
    push_flood();
    if (impl.dropped_datagrams != flood) return false;
    for (const auto& [id, connection] : impl.relay) {
      if (!connection.link.input.empty()) return false;
    }
    return true;
  })) << impl.dropped_datagrams
      << " of " << flood << " datagrams for no one handled";

  // Past the budget at most: the receive that reached it, with the room it
  // took (a pause and a receive), and one item per connection (an honest
  // datagram for each, more than a flood's, and Rex's stream block).
  const std::size_t bound = kBudget + kRelayInputPauseBytes + kReceiveBytes +
                            impl.relay.size() * (kDatagramHeaderLength + kHonestSize) + kBlockHeaderLength + 65536;
  AdhocServerStatus status = impl.build_status(impl.cycle_ns);
  std::printf(
      "[hostile] relay input under the flood: %zu bytes held at most (%llu by the server's count), %zu "
      "unhandled on one connection\n",
      watch.most_held, static_cast<unsigned long long>(status.relay_input_peak), watch.most_unhandled);
  EXPECT_LE(watch.most_held, bound) << "bytes of relay input held at once";
  EXPECT_LE(status.relay_input_peak, bound) << "bytes of relay input held at once, by the server's count";
  if (one_network) {
    // The flooding network's half, past it as the whole passes the budget
    // (its connections hold no honest item).
    const std::size_t network_bound =
        kNetworkShare + kRelayInputPauseBytes + kReceiveBytes + flooders.size() * kDatagramHeaderLength;
    std::printf("[hostile] the flooding network held %zu bytes of relay input at most (%zu by the server's count)\n",
                watch.most_in_network, watch.most_counted_in_network);
    EXPECT_LE(watch.most_in_network, network_bound) << "bytes of relay input one network held at once";
    EXPECT_LE(watch.most_counted_in_network, network_bound)
        << "bytes of relay input one network held at once, by the server's count";
    EXPECT_GE(watch.most_counted_in_network, kNetworkShare);
  } else {
    EXPECT_GE(status.relay_input_peak, kBudget);
  }
  EXPECT_LE(watch.most_unhandled, kRelayInputPauseBytes + kReceiveBytes) << "bytes unhandled on one connection";
  // The next snapshot's cycle gives the memory back.
  advance_ms(kSnapshotIntervalNs / 1'000'000);
  impl.cycle(0);
  status = impl.build_status(impl.cycle_ns);
  EXPECT_EQ(status.relay_input_bytes, 0u);
  std::size_t capacity = 0;
  for (const auto& [id, connection] : impl.relay) capacity += connection.link.input.capacity();
  EXPECT_LE(capacity, impl.relay.size() * std::string().capacity()) << "bytes still held by empty relay inputs";
}

INSTANTIATE_TEST_SUITE_P(Floods, RelayInputFlood,
                         ::testing::Values(InputFloodCase{"FromFourNetworks", false},
                                           InputFloodCase{"FromFourAddressesOfOneNetwork", true}),
                         [](const ::testing::TestParamInfo<InputFloodCase>& info) { return info.param.name; });

// Sam streams 2 MiB to Rae, who never reads, with the output budget lowered
// so that Rae's output fills long before its own limit: the blocks wait in
// Sam's input, which stops at the pause (a receive past it at most). Once
// Rae reads, every block arrives, in order and whole.
TEST_F(DrivenServerTest, AStreamToAReaderThatNeverReadsWaitsAtThePause) {
  impl.relay_budget = std::size_t{1} << 20;
  const Mac rae = honest_mac(1);
  const Mac sam = honest_mac(2);
  ASSERT_GE(log_in_driven(rae, "Rae", "127.0.70.1"), 0);
  ASSERT_GE(log_in_driven(sam, "Sam", "127.0.71.1"), 0);
  ASSERT_EQ(open_driven({RelayInit{kRelayListen, rae, 20, Mac{}, 0}}, "127.0.70.1").size(), 1u);
  const std::vector<int> sam_connect = open_driven({RelayInit{kRelayConnect, sam, 10, rae, 20}}, "127.0.71.1");
  ASSERT_EQ(sam_connect.size(), 1u);
  const std::vector<int> rae_accept = open_driven({RelayInit{kRelayAccept, rae, 20, sam, 10}}, "127.0.70.1", 4096);
  ASSERT_EQ(rae_accept.size(), 1u);
  RelayConnection* reader = driven_relay(4, rae, 20);
  ASSERT_NE(reader, nullptr);
  const int small = 4096;
  ::setsockopt(reader->link.socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string sam_stream;
  std::string got;
  ASSERT_TRUE(cycle_until([&] {
    budget_take(sam_connect[0], sam_stream);
    budget_take(rae_accept[0], got);
    return sam_stream.size() == kPeerRecordLength && got.size() == kPeerRecordLength;
  }));
  got.clear();

  std::string blocks;
  for (int b = 0; b < 32; ++b) {
    const std::string data = budget_payload(65536, 300 + b);
    put_u32(blocks, static_cast<std::uint32_t>(data.size()));
    blocks += data;
  }
  std::string pending = blocks;
  const RelayConnection* sender = driven_relay(3, sam, 10);
  ASSERT_NE(sender, nullptr);
  InputWatch watch;
  // Until Sam's input has reached the pause, then 100 cycles more.
  int after = 0;
  ASSERT_TRUE(cycle_until([&] {
    watch.look(impl);
    budget_push(sam_connect[0], pending);
    if (unhandled(*sender) >= kRelayInputPauseBytes || after > 0) ++after;
    return after > 100;
  })) << "Sam's input did not reach the pause: "
      << watch.most_unhandled << " bytes at most";
  std::printf("[hostile] Sam's blocks waiting: %zu bytes at most\n", watch.most_unhandled);
  EXPECT_LE(watch.most_unhandled, kRelayInputPauseBytes + kReceiveBytes) << "bytes of Sam's blocks waiting";
  EXPECT_LE(impl.build_status(impl.cycle_ns).relay_input_peak, 2 * (kRelayInputPauseBytes + kReceiveBytes));

  const bool arrived = cycle_until([&] {
    budget_push(sam_connect[0], pending);
    budget_take(rae_accept[0], got);
    return got.size() >= blocks.size();
  });
  ASSERT_TRUE(arrived) << got.size() << " of " << blocks.size() << " stream bytes came";
  EXPECT_TRUE(got == blocks);
  advance_ms(kSnapshotIntervalNs / 1'000'000);
  impl.cycle(0);
  EXPECT_EQ(impl.build_status(impl.cycle_ns).relay_input_bytes, 0u);
}

}  // namespace
}  // namespace velmora::adhoc::testing
