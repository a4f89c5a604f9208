// The client link's own machinery: the server text, resolution order, the
// non-blocking connection record, the reconnect delays and attempt notices,
// configuration, and shutting down.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "adhoc/adhoc_log.h"
#include "adhoc/adhoc_shutdown.h"
#include "client_fixture.h"

namespace velmora::adhoc::testing {
namespace {

ResolvedAddress ipv4(const char* text, std::uint16_t port) {
  ResolvedAddress address;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  ::inet_pton(AF_INET, text, &v4.sin_addr);
  std::memcpy(&address.storage, &v4, sizeof v4);
  address.length = sizeof v4;
  return address;
}

ResolvedAddress ipv6(const char* text, std::uint16_t port) {
  ResolvedAddress address;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  ::inet_pton(AF_INET6, text, &v6.sin6_addr);
  std::memcpy(&address.storage, &v6, sizeof v6);
  address.length = sizeof v6;
  return address;
}

std::vector<std::string> texts(const std::vector<ResolvedAddress>& addresses) {
  std::vector<std::string> out;
  for (const ResolvedAddress& address : addresses) out.push_back(endpoint_text(address));
  return out;
}

// Waits until the link's socket reports an event (at most 10 s).
short wait_events(const TcpLink& link, short events) {
  pollfd entry{link.sock, events, 0};
  for (int i = 0; i < 200; ++i) {
    if (::poll(&entry, 1, 50) > 0) return entry.revents;
  }
  return 0;
}

// A listening socket on 127.0.0.1 with a TcpLink connected to it and the
// accepted end.
struct ConnectedPair {
  ScriptedServer server;
  TcpLink link;
  ScriptedConnection peer;
  std::int64_t now = 1'000'000'000'000;

  bool open() {
    if (!link.connect(ipv4("127.0.0.1", server.port), now)) return false;
    peer = server.accept();
    if (peer.socket < 0) return false;
    if (!link.connected) link.on_events(wait_events(link, POLLOUT), now);
    return link.connected && !link.lost;
  }
};

TEST(ServerAddressTest, HostAndPortFromTheServerText) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
    std::uint16_t relay;
  };
  const Case cases[] = {
      {"h", "h", 27312, 27313},
      {"h:5000", "h", 5000, 5001},
      {"h:65535", "h", 65535, 27313},
      {"h:0", "h", 27312, 27313},
      {"h:70000", "h", 27312, 27313},
      {"h:abc", "h", 27312, 27313},
      {"h:", "h", 27312, 27313},
      {"h:-5", "h", 27312, 27313},
      {"h: 5000", "h", 5000, 5001},
      {"h:5000x", "h", 5000, 5001},
      {"h:4294972296", "h", 27312, 27313},  // beyond 32 bits: saturates, refused
      {"[::1]:5000", "::1", 5000, 5001},
      {"[::1]", "::1", 27312, 27313},
      {"[::1]5000", "::1", 27312, 27313},
      {"[::1", "[::1", 27312, 27313},
      {"::1", "::1", 27312, 27313},
      {"fe80::1:5000", "fe80::1:5000", 27312, 27313},
      {"", "", 27312, 27313},
  };
  for (const Case& c : cases) {
    std::string host = "stale";
    std::uint16_t port = 1;
    parse_server_address(c.text, host, port);
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
    EXPECT_EQ(relay_port_for(port), c.relay) << c.text;
  }
}

TEST(ServerAddressTest, IPv4AddressesComeFirstInTheResolversOrder) {
  std::vector<ResolvedAddress> list = {ipv6("2001:db8::1", 1), ipv4("192.0.2.1", 2), ipv6("2001:db8::2", 3),
                                       ipv4("192.0.2.2", 4), ipv6("::1", 5)};
  order_ipv4_first(list);
  EXPECT_EQ(texts(list), (std::vector<std::string>{"192.0.2.1:2", "192.0.2.2:4", "[2001:db8::1]:1",
                                                   "[2001:db8::2]:3", "[::1]:5"}));

  // "localhost" as the system resolver has it: every IPv4 answer first, each
  // family in the resolver's own order (on a machine that maps it to ::1 too,
  // the IPv6 loopback comes last).
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* raw = nullptr;
  ASSERT_EQ(::getaddrinfo("localhost", "5000", &hints, &raw), 0);
  std::vector<std::string> v4, others;
  for (const addrinfo* entry = raw; entry != nullptr; entry = entry->ai_next) {
    ResolvedAddress address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = static_cast<std::int32_t>(entry->ai_addrlen);
    (entry->ai_family == AF_INET ? v4 : others).push_back(endpoint_text(address));
  }
  ::freeaddrinfo(raw);
  std::vector<std::string> expected = v4;
  expected.insert(expected.end(), others.begin(), others.end());
  const std::vector<ResolvedAddress> resolved = AdhocClient::resolve_server("localhost", 5000);
  EXPECT_EQ(texts(resolved), expected);
  ASSERT_FALSE(resolved.empty());
  EXPECT_EQ(resolved.front().storage.ss_family, AF_INET);

  EXPECT_EQ(texts(AdhocClient::resolve_server("127.0.0.1", 27312)), std::vector<std::string>{"127.0.0.1:27312"});
}

TEST(TcpLinkTest, ConnectionOptionsAndARefusedConnection) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.open());
  int value = 0;
  socklen_t length = sizeof value;
  ASSERT_EQ(::getsockopt(pair.link.sock, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
  EXPECT_NE(value, 0);
  ASSERT_EQ(::getsockopt(pair.link.sock, SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
  EXPECT_NE(value, 0);
  unsigned timeout = 0;
  length = sizeof timeout;
  ASSERT_EQ(::getsockopt(pair.link.sock, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, &length), 0);
  EXPECT_EQ(timeout, 15000u);

  // A port nobody listens on: the connection fails and the link is lost.
  ClosedPort closed;
  TcpLink refused;
  if (refused.connect(ipv4("127.0.0.1", closed.port), 0)) {
    refused.on_events(wait_events(refused, POLLOUT), 0);
  }
  EXPECT_TRUE(refused.lost);
  EXPECT_EQ(refused.sock, -1);
  EXPECT_FALSE(refused.connected);
}

TEST(TcpLinkTest, AConnectionThatNeverCompletesIsGivenUpAfterEightSeconds) {
  // A listener whose accept queue is full drops further handshakes, so the
  // next connection stays under way.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);
  std::vector<TcpLink> fillers(4);
  for (TcpLink& filler : fillers) filler.connect(ipv4("127.0.0.1", port), 0);

  TcpLink link;
  const std::int64_t start = 5'000'000'000;
  ASSERT_TRUE(link.connect(ipv4("127.0.0.1", port), start));
  if (link.connected) {
    ::close(listener);
    GTEST_SKIP() << "the handshake completed at once; the limit cannot be shown here";
  }
  link.on_events(0, start + kConnectLimitNs);
  EXPECT_FALSE(link.lost);
  EXPECT_GE(link.sock, 0);
  link.on_events(0, start + kConnectLimitNs + 1);
  EXPECT_TRUE(link.lost);
  EXPECT_EQ(link.sock, -1);
  ::close(listener);
}

TEST(TcpLinkTest, OutputThatStallsForMoreThanFifteenSecondsEndsTheLink) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.open());
  const int small = 4096;
  ::setsockopt(pair.peer.socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(pair.link.sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // The peer reads nothing: the socket takes part of it and then no more.
  pair.link.output.assign(64 * 1024 * 1024, 'x');
  const std::int64_t start = pair.now;
  for (int i = 0; i < 100 && !pair.link.output.empty(); ++i) pair.link.flush(start);
  ASSERT_FALSE(pair.link.output.empty());
  ASSERT_FALSE(pair.link.lost);
  pair.link.flush(start + kSendStallLimitNs);
  EXPECT_FALSE(pair.link.lost);
  pair.link.flush(start + kSendStallLimitNs + 1);
  EXPECT_TRUE(pair.link.lost);
  EXPECT_EQ(pair.link.sock, -1);
  EXPECT_TRUE(pair.link.output.empty());
}

TEST(TcpLinkTest, WhatThePeerSentBeforeClosingIsKept) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.open());
  pair.peer.send(build_connect_bssid(client_mac(9)));
  pair.peer.close();
  for (int i = 0; i < 200 && !pair.link.lost; ++i) pair.link.on_events(wait_events(pair.link, POLLIN), pair.now);
  EXPECT_TRUE(pair.link.lost);
  EXPECT_EQ(pair.link.sock, -1);
  EXPECT_EQ(pair.link.input, build_connect_bssid(client_mac(9)));
}

TEST(TcpLinkTest, SendingToAConnectionThePeerResetDoesNotRaiseSigpipe) {
  // SIGPIPE is held back for this thread, so a send without MSG_NOSIGNAL
  // shows up as a pending signal instead of ending the test program.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t previous;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous), 0);
  const auto pipe_pending = [&] {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
  };
  const auto take_pending = [&] {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &none) == SIGPIPE) {
    }
  };
  take_pending();

  // The peer closes and then resets: the socket is dead for sending.
  const auto dead_pair = [](ConnectedPair& pair) {
    if (!pair.open()) return false;
    pair.peer.close();
    // The first send after the peer's close draws its reset.
    const ssize_t first = ::send(pair.link.sock, "x", 1, MSG_NOSIGNAL);
    if (first != 1) return false;
    return (wait_events(pair.link, POLLIN) & (POLLERR | POLLHUP | POLLIN)) != 0;
  };

  // The scene does raise SIGPIPE for a plain send.
  ConnectedPair control;
  ASSERT_TRUE(dead_pair(control));
  EXPECT_LT(::send(control.link.sock, "y", 1, 0), 0);
  EXPECT_TRUE(pipe_pending());
  take_pending();

  // The link's own send does not, and marks the link lost.
  ConnectedPair pair;
  ASSERT_TRUE(dead_pair(pair));
  pair.link.output = build_disconnect();
  pair.link.flush(pair.now);
  EXPECT_TRUE(pair.link.lost);
  EXPECT_FALSE(pipe_pending());
  take_pending();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// ---- The client -----------------------------------------------------------

TEST_F(ClientTest, DelaysGrowToEightSecondsAndAttemptsAreNotedOnTheFirstAndEveryTenth) {
  ClosedPort closed;
  AdhocClient client(clock.source());
  const std::string server = "127.0.0.1:" + std::to_string(closed.port);
  client.configure(link_config(server, "Ann", 1));
  ASSERT_TRUE(wait_for_lines("[adhoc] cannot reach the ad hoc server " + server + " (attempt 1)"));

  const std::vector<std::int64_t> expected = {500, 1000, 2000, 4000, 8000, 8000};
  for (std::size_t attempt = 1; attempt <= 20; ++attempt) {
    ASSERT_TRUE(wait_until([&] { return delays().size() >= attempt; })) << attempt;
    ASSERT_EQ(delays().size(), attempt);
    const std::int64_t delay = delays().back();
    if (attempt <= expected.size()) {
      EXPECT_EQ(delay, expected[attempt - 1]) << attempt;
    } else {
      EXPECT_EQ(delay, 8000) << attempt;
    }
    if (attempt == 20) break;
    // No attempt before the delay has passed, the next one as soon as it has.
    const std::size_t connects = count_lines("[adhoc-net] connecting to ");
    ASSERT_EQ(connects, attempt);
    clock.advance_ms(delay - 1);
    ASSERT_TRUE(wait_passes(client));
    EXPECT_EQ(count_lines("[adhoc-net] connecting to "), connects) << attempt;
    clock.advance_ms(1);
  }
  // The link thread notes the attempt just after it traces the delay.
  ASSERT_TRUE(wait_for_lines("[adhoc] cannot reach the ad hoc server " + server + " (attempt 20)"));
  const std::vector<std::string> notices = lines_with("[adhoc] cannot reach the ad hoc server ");
  EXPECT_EQ(notices, (std::vector<std::string>{"[adhoc] cannot reach the ad hoc server " + server + " (attempt 1)",
                                               "[adhoc] cannot reach the ad hoc server " + server + " (attempt 10)",
                                               "[adhoc] cannot reach the ad hoc server " + server + " (attempt 20)"}));

  // The same configuration again: nothing changes, nothing is logged.
  ASSERT_TRUE(wait_passes(client));
  const std::size_t lines = log_lines().size();
  client.configure(link_config(server, "Ann", 1));
  ASSERT_TRUE(wait_passes(client));
  EXPECT_EQ(log_lines().size(), lines);

  // Another nickname: the delay starts again from the beginning, at once.
  client.configure(link_config(server, "Ann2", 1));
  ASSERT_TRUE(wait_until([&] { return delays().size() == 21; }));
  EXPECT_EQ(delays().back(), 500);
  EXPECT_EQ(count_lines("[adhoc] using ad hoc server " + server), 2u);
  // The attempt is noted just after the delay is traced.
  ASSERT_TRUE(wait_until([&] { return count_lines("(attempt 1)") >= 2; }));
  EXPECT_EQ(count_lines("(attempt 1)"), 2u);
}

TEST_F(ClientTest, ALoginTheServerClosesAtOnceMakesTheDelayGrow) {
  ScriptedServer server;
  AdhocClient client(clock.source());
  client.configure(link_config(server.address(), "Ann", 1));
  const std::vector<std::int64_t> expected = {500, 1000, 2000, 4000, 8000, 8000};
  for (std::size_t round = 1; round <= expected.size(); ++round) {
    ScriptedConnection connection = server.accept();
    ASSERT_GE(connection.socket, 0) << round;
    ASSERT_EQ(connection.read_message(),
              build_login(client_mac(1), "Ann", kTestProduct)) << round;
    connection.close();  // the server refuses the login
    ASSERT_TRUE(wait_until([&] { return delays().size() >= round; })) << round;
    EXPECT_EQ(delays().back(), expected[round - 1]) << round;
    EXPECT_EQ(count_lines("[adhoc] logged in to 127.0.0.1:" + std::to_string(server.port) + " as \"Ann\" " +
                          format_mac(client_mac(1))),
              round);
    EXPECT_EQ(count_lines("[adhoc] lost the server connection: closed"), round);
    clock.advance_ms(expected[round - 1]);
  }
  EXPECT_EQ(count_lines("[adhoc] cannot reach the ad hoc server "), 1u);

  // A login that holds for more than 5 s: the next failure waits 500 ms.
  ScriptedConnection held = server.accept();
  ASSERT_GE(held.socket, 0);
  ASSERT_EQ(held.read_message().size(), kLoginLength);
  ASSERT_TRUE(wait_until([&] { return client.link_state() == 2; }));
  clock.advance_ms(5001);
  ASSERT_TRUE(wait_passes(client));
  held.close();
  ASSERT_TRUE(wait_until([&] { return delays().size() == expected.size() + 1; }));
  EXPECT_EQ(delays().back(), 500);
  // The attempt count started again too.
  EXPECT_EQ(count_lines("(attempt 1)"), 2u);
}

TEST_F(ClientTest, AServerResettingWhileOutputIsQueuedLeavesTheProgramRunning) {
  ScriptedServer server;
  AdhocClient client(clock.source());
  client.configure(link_config(server.address(), "Ann", 1));
  client.join_group("Reset");
  for (int round = 0; round < 3; ++round) {
    ScriptedConnection connection = server.accept();
    ASSERT_GE(connection.socket, 0) << round;
    ASSERT_EQ(connection.read_message().size(), kLoginLength);
    ASSERT_TRUE(wait_until([&] { return client.link_state() == 2; }));
    // More to send while the server goes away: a join, a scan, pings.
    client.join_group("Other" + std::to_string(round));
    client.scan();
    clock.advance_ms(2000);
    connection.reset();
    ASSERT_TRUE(wait_until([&] { return client.link_state() == 1; })) << round;
    clock.advance_ms(8000);
  }
  EXPECT_EQ(count_lines("[adhoc] lost the server connection: "), 3u);
}

TEST_F(ClientTest, ShutdownTwiceReturnsAndTheFieldsStillAnswer) {
  ClosedPort closed;
  AdhocClient client(clock.source());
  client.configure(link_config("127.0.0.1:" + std::to_string(closed.port), "Ann", 1));
  EXPECT_EQ(client.link_state(), 1);
  client.shutdown();
  client.shutdown();
  EXPECT_EQ(client.link_state(), 0);
  client.join_group("Late");
  EXPECT_EQ(client.take_events(), std::vector<AdhocClientEvent>{AdhocClientEvent::failed});
  EXPECT_TRUE(client.peers().empty());
}

TEST_F(ClientTest, NoServerMeansOfflineAndJoinsAndScansFailAtOnce) {
  AdhocClient client(clock.source());
  EXPECT_EQ(client.link_state(), 0);
  client.join_group("Nowhere");
  client.scan();
  EXPECT_EQ(client.take_events(), (std::vector<AdhocClientEvent>{AdhocClientEvent::failed, AdhocClientEvent::failed}));
  client.configure(link_config("", "Ann", 1));
  EXPECT_EQ(count_lines("[adhoc] no ad hoc server is configured; ad hoc play is offline"), 1u);
  EXPECT_EQ(client.link_state(), 0);
  client.scan();
  EXPECT_EQ(client.take_events(), std::vector<AdhocClientEvent>{AdhocClientEvent::failed});
  // The snapshot follows every 250 ms of the client's clock.
  clock.advance_ms(250);
  ASSERT_TRUE(wait_until([&] { return client.status().nickname == "Ann"; }));
  const AdhocClientStatus status = client.status();
  EXPECT_EQ(status.link_state, 0);
  EXPECT_EQ(status.mac, client_mac(1));
  EXPECT_EQ(status.product_code, kTestProduct);
  EXPECT_EQ(status.packets_in_per_s + status.bytes_out_per_s, 0u);
  client.count_timeout();
  client.count_timeout();
  clock.advance_ms(250);
  ASSERT_TRUE(wait_until([&] { return client.status().timeouts == 2; }));
}

TEST_F(ClientTest, TheProcessWideClientIsResetAndShutDownWithAdhocPlay) {
  AdhocClient& client = AdhocClient::instance();
  EXPECT_EQ(&client, &AdhocClient::instance());
  EXPECT_EQ(adhoc_client_if_made(), &client);
  ClosedPort closed;
  client.configure(link_config("127.0.0.1:" + std::to_string(closed.port), "Ann", 1));
  EXPECT_EQ(client.link_state(), 1);
  reset_adhoc_client();
  EXPECT_EQ(client.link_state(), 0);
  EXPECT_EQ(client.status().server, "");

  adhoc_shutdown();
  adhoc_shutdown();
  // Shut down for good until the next reset: the fields still answer.
  client.configure(link_config("127.0.0.1:" + std::to_string(closed.port), "Ann", 1));
  EXPECT_EQ(client.link_state(), 1);
  // A reset brings the thread back.
  reset_adhoc_client();
  EXPECT_EQ(client.link_state(), 0);
  EXPECT_TRUE(wait_until([&] { return client.passes() > 0; }));
}

}  // namespace
}  // namespace velmora::adhoc::testing
