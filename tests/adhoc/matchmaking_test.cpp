// What the server does with matchmaking messages: logins and their checks,
// peer ids, groups, scans and chat, and the faults a peer can cause.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "adhoc/adhoc_log.h"
#include "adhoc/adhoc_server_impl.h"
#include "capped_wait.h"
#include "net/inet_state.h"
#include "server_fixture.h"
#include "required_tools.h"

// Under the address sanitizer, the start of every freed block is filled,
// so that a walk from a freed node of a standard container (whose tree
// steps run in the library's own code, which the sanitizer does not see)
// follows garbage and stops the run instead of finding its way by chance.
extern "C" const char* __asan_default_options() { return "max_free_fill_size=256"; }

namespace velmora::adhoc::testing {
namespace {

const std::uint8_t* bytes_of(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

std::uint32_t peer_id_of(const std::string& connect_peer) { return get_u32(bytes_of(connect_peer) + 135); }

HostSockAddr ipv4_address(const char* text) {
  HostSockAddr address;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  ::inet_pton(AF_INET, text, &v4.sin_addr);
  std::memcpy(&address.storage, &v4, sizeof v4);
  address.length = sizeof v4;
  return address;
}

HostSockAddr ipv6_address(const char* text) {
  HostSockAddr address;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, text, &v6.sin6_addr);
  std::memcpy(&address.storage, &v6, sizeof v6);
  address.length = sizeof v6;
  return address;
}

TEST_F(ServerTest, FirstJoinerGetsOnlyItsOwnBssidAndTheSecondMeetsTheFirst) {
  start_server();
  TestClient a, b;
  log_in(a, test_mac(1), "Ann");
  join(a, "Ann", "Plaza");
  EXPECT_EQ(a.read_message(), build_connect_bssid(test_mac(1)));
  log_in(b, test_mac(2), "Ben");
  join(b, "Ben", "Plaza");
  const std::string peer_a = b.read_message();
  ASSERT_EQ(peer_a.size(), kConnectPeerLength);
  EXPECT_EQ(parse_connect_peer(bytes_of(peer_a)).nickname, "Ann");
  EXPECT_EQ(parse_connect_peer(bytes_of(peer_a)).mac, test_mac(1));
  EXPECT_EQ(b.read_message(), build_connect_bssid(test_mac(1)));
  const std::string peer_b = a.read_message();
  ASSERT_EQ(peer_b.size(), kConnectPeerLength);
  EXPECT_EQ(parse_connect_peer(bytes_of(peer_b)).nickname, "Ben");
  // Both came from 127.0.0.1: counter ids, different ones.
  EXPECT_NE(peer_id_of(peer_a), peer_id_of(peer_b));
  EXPECT_LT(peer_id_of(peer_a), 0xFFFFFFu);

  // The creator leaves: the group stays, later joiners still get its MAC.
  a.send(build_disconnect());
  EXPECT_EQ(b.read_message(), build_disconnect_peer(peer_id_of(peer_a)));
  TestClient c;
  log_in(c, test_mac(3), "Cat");
  join(c, "Cat", "Plaza");
  EXPECT_EQ(parse_connect_peer(bytes_of(c.read_message())).nickname, "Ben");
  EXPECT_EQ(c.read_message(), build_connect_bssid(test_mac(1)));
  EXPECT_EQ(parse_connect_peer(bytes_of(b.read_message())).nickname, "Cat");

  // The last leaver removes the group.
  b.send(build_disconnect());
  EXPECT_EQ(c.read_message().substr(0, 1), "\x03");
  c.send(build_disconnect());
  ASSERT_TRUE(wait_for_log("Cat left group Plaza"));
  c.send(build_scan());
  EXPECT_EQ(c.read_message(), build_scan_complete());
  // Joining it again creates it anew with the new host.
  c.send(build_connect("Plaza"));
  EXPECT_EQ(c.read_message(), build_connect_bssid(test_mac(3)));
}

TEST_F(ServerTest, RejoiningTheSameGroupIsALeaveAndAJoin) {
  start_server();
  TestClient a, b;
  log_in(a, test_mac(1), "Ann");
  join(a, "Ann", "Dock");
  EXPECT_EQ(a.read_message(), build_connect_bssid(test_mac(1)));
  a.send(build_connect("Dock"));  // alone: a fresh group with its own MAC
  EXPECT_EQ(a.read_message(), build_connect_bssid(test_mac(1)));
  log_in(b, test_mac(2), "Ben");
  join(b, "Ben", "Dock");
  const std::uint32_t ben = peer_id_of(a.read_message());
  b.send(build_connect("Dock"));
  EXPECT_EQ(a.read_message(), build_disconnect_peer(ben));
  EXPECT_EQ(peer_id_of(a.read_message()), ben);
}

std::string group_frame(const Mac& mac, std::uint16_t port, const std::string& data) {
  std::string out;
  append_datagram_header(out, DatagramHeader{mac, port, static_cast<std::uint32_t>(data.size())});
  return out + data;
}

// A player's datagram socket hears the broadcasts of the group the player is
// in now: one opened before the join, or kept from one group to the next,
// hears the new group and no longer the old; out of every group, none.
TEST_F(ServerTest, DatagramSocketsFollowTheirPlayerFromGroupToGroup) {
  struct Row {
    const char* name;
    bool in_g1_first;  // the socket is opened while in G1
  } rows[] = {{"opened, then joined", false}, {"kept from G1 to G2", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AdhocLog::instance().clear();
    start_server();
    TestClient one, one_socket, two, two_socket, mover, mover_socket;
    log_in(one, test_mac(1), "One");
    join(one, "One", "G1");
    open_socket(one_socket, kRelayDatagram, test_mac(1), 3);
    log_in(two, test_mac(2), "Two");
    join(two, "Two", "G2");
    open_socket(two_socket, kRelayDatagram, test_mac(2), 3);
    log_in(mover, test_mac(3), "Mover");
    if (row.in_g1_first) join(mover, "Mover", "G1");
    open_socket(mover_socket, kRelayDatagram, test_mac(3), 3);
    join(mover, "Mover", "G2");

    two_socket.send(group_frame(kBroadcastMac, 3, "to G2"));
    EXPECT_EQ(mover_socket.read_frame(), group_frame(test_mac(2), 3, "to G2"));
    // G1's broadcast passes it by: the next it hears is what One sends it
    // right after.
    one_socket.send(group_frame(kBroadcastMac, 3, "to G1") + group_frame(test_mac(3), 3, "after G1"));
    EXPECT_EQ(mover_socket.read_frame(), group_frame(test_mac(1), 3, "after G1"));
    mover.send(build_disconnect());
    ASSERT_TRUE(wait_for_log("] Mover left group G2"));
    two_socket.send(group_frame(kBroadcastMac, 3, "to G2 again") + group_frame(test_mac(3), 3, "after leaving"));
    EXPECT_EQ(mover_socket.read_frame(), group_frame(test_mac(2), 3, "after leaving"));
    server.stop();
  }
}

TEST_F(ServerTest, ScanListsOwnProductGroupsInByteOrder) {
  start_server();
  TestClient p1, p2, p3, other, scanner;
  log_in(p1, test_mac(1), "P1");
  join(p1, "P1", "b");
  log_in(p2, test_mac(2), "P2");
  join(p2, "P2", "AB");
  log_in(p3, test_mac(3), "P3");
  join(p3, "P3", "A");
  log_in(other, test_mac(4), "Other", "ZZZZ00000");
  join(other, "Other", "A");
  log_in(scanner, test_mac(5), "Scan");
  scanner.send(build_scan());
  EXPECT_EQ(scanner.read_message(), build_scan_result("A", test_mac(3)));
  EXPECT_EQ(scanner.read_message(), build_scan_result("AB", test_mac(2)));
  EXPECT_EQ(scanner.read_message(), build_scan_result("b", test_mac(1)));
  EXPECT_EQ(scanner.read_message(), build_scan_complete());
  // Equal names under two product codes are two groups.
  EXPECT_EQ(other.read_message(), build_connect_bssid(test_mac(4)));
}

TEST_F(ServerTest, ChatReachesTheGroupCutTo63Bytes) {
  start_server();
  TestClient a, b, loner;
  log_in(a, test_mac(1), "Ann");
  join(a, "Ann", "Cafe");
  log_in(b, test_mac(2), "Ben");
  join(b, "Ben", "Cafe");
  log_in(loner, test_mac(3), "Lone");
  ASSERT_EQ(b.read_message().size(), kConnectPeerLength);
  ASSERT_EQ(b.read_message().size(), kConnectBssidLength);
  loner.send(build_chat("nobody hears this"));  // in no group: dropped
  a.send(build_chat(std::string(64, 'x')));
  const std::string chat = b.read_message();
  ASSERT_EQ(chat.size(), kServerChatLength);
  const ServerChatMessage relayed = parse_server_chat(bytes_of(chat));
  EXPECT_EQ(relayed.text, std::string(63, 'x'));
  EXPECT_EQ(relayed.nickname, "Ann");
}

TEST_F(ServerTest, BadAddressOrProductCodeIsRefused) {
  start_server(true);
  struct Case {
    Mac mac;
    const char* product;
    bool accepted;
  } cases[] = {
      {Mac{0, 0, 0, 0, 0, 0}, "TQWZ73461", false},   {Mac{1, 0, 0, 0, 0, 0}, "TQWZ73461", false},
      {Mac{0, 0, 0, 0, 0, 1}, "TQWZ73461", true},    {test_mac(9), "TQWZ7346", false},
      {test_mac(10), "tQWZ73461", false},            {test_mac(11), "TQWZ-7346", false},
  };
  int refusals = 0;
  for (const Case& c : cases) {
    TestClient client;
    ASSERT_TRUE(client.connect(port));
    client.send(build_login(c.mac, "Who", c.product));
    if (c.accepted) {
      EXPECT_TRUE(wait_for_log("Who (" + format_mac(c.mac) + ", " + c.product + ") logged in from 127.0.0.1"));
    } else {
      EXPECT_TRUE(client.wait_closed()) << c.product;
      ++refusals;
    }
  }
  int lines = 0;
  for (const std::string& line : AdhocLog::instance().lines()) {
    if (line.ends_with("[adhoc-server] refused a login from 127.0.0.1: bad address or product code")) ++lines;
  }
  EXPECT_EQ(lines, refusals);
}

TEST_F(ServerTest, OnlyPingAndLoginComeBeforeTheLogin) {
  start_server();
  TestClient early;
  ASSERT_TRUE(early.connect(port));
  early.send(build_ping());
  early.send(build_scan());
  EXPECT_TRUE(early.wait_closed());
  EXPECT_TRUE(wait_for_log("[adhoc-server] closing a connection from 127.0.0.1: unexpected opcode 4"));
  EXPECT_FALSE(log_contains("unexpected opcode 0"));

  TestClient pinger;
  ASSERT_TRUE(pinger.connect(port));
  pinger.send(build_ping());
  pinger.send(build_login(test_mac(1), "Pia", "TQWZ73461"));
  EXPECT_TRUE(wait_for_log("Pia (02:00:00:00:00:01, TQWZ73461) logged in"));
  pinger.send(build_login(test_mac(2), "Again", "TQWZ73461"));  // ignored
  pinger.send(std::string(1, '\x09'));
  EXPECT_TRUE(pinger.wait_closed());
  EXPECT_TRUE(wait_for_log("closing a connection from 127.0.0.1: unexpected opcode 9"));
  EXPECT_FALSE(log_contains("Again"));
}

TEST_F(ServerTest, MessagesAreFramedWhateverTheSegments) {
  start_server();
  TestClient joined, split;
  ASSERT_TRUE(joined.connect(port));
  joined.send(build_login(test_mac(1), "One", "TQWZ73461") + build_connect("Hall"));
  EXPECT_EQ(joined.read_message(), build_connect_bssid(test_mac(1)));

  ASSERT_TRUE(split.connect(port));
  const std::string login = build_login(test_mac(2), "Two", "TQWZ73461") + build_connect("Hall");
  split.send(login.substr(0, 5));
  ASSERT_TRUE(wait_for_status([](const AdhocServerStatus& s) { return s.connections == 2; }));
  split.send(login.substr(5, 100));
  split.send(login.substr(105));
  EXPECT_EQ(parse_connect_peer(bytes_of(split.read_message())).nickname, "One");
  EXPECT_EQ(split.read_message(), build_connect_bssid(test_mac(1)));
}

TEST(ServerPeerId, IsTheIpv4AddressUnlessTakenOrLoopback) {
  std::set<std::uint32_t> used;
  const auto in_use = [&used](std::uint32_t id) { return used.contains(id); };
  std::uint32_t counter = 1;
  const std::uint32_t id = server_peer_id(ipv4_address("192.168.1.20"), in_use, counter);
  std::string wire;
  put_u32(wire, id);
  EXPECT_EQ(wire, std::string("\xC0\xA8\x01\x14", 4));
  EXPECT_EQ(counter, 1u);
  EXPECT_EQ(server_peer_id(ipv6_address("::ffff:192.168.1.20"), in_use, counter), id);
  used.insert(id);
  // A second player from the same address, loopback, 0.0.0.0 and plain IPv6
  // get counter ids; ids in use are skipped.
  used.insert(2);
  EXPECT_EQ(server_peer_id(ipv4_address("192.168.1.20"), in_use, counter), 1u);
  EXPECT_EQ(server_peer_id(ipv4_address("127.0.0.1"), in_use, counter), 3u);
  EXPECT_EQ(server_peer_id(ipv4_address("127.5.6.7"), in_use, counter), 4u);
  EXPECT_EQ(server_peer_id(ipv6_address("::ffff:127.0.0.1"), in_use, counter), 5u);
  EXPECT_EQ(server_peer_id(ipv4_address("0.0.0.0"), in_use, counter), 6u);
  EXPECT_EQ(server_peer_id(ipv6_address("fe80::1"), in_use, counter), 7u);
  EXPECT_EQ(counter, 8u);
  // The counter runs to 16777214 and starts again at 1.
  counter = 0xFFFFFE;
  EXPECT_EQ(server_peer_id(ipv4_address("127.0.0.1"), in_use, counter), 0xFFFFFEu);
  EXPECT_EQ(counter, 1u);
  EXPECT_EQ(server_peer_id(ipv4_address("127.0.0.1"), in_use, counter), 1u);
}

// ---- Faults a peer can cause ----------------------------------------------

TEST_F(ServerTest, SameMacFromTheSameAddressReplacesTheOlderLogin) {
  start_server(true);
  TestClient first, friend_, second;
  log_in(first, test_mac(1), "Ann");
  join(first, "Ann", "Yard");
  log_in(friend_, test_mac(2), "Ben");
  join(friend_, "Ben", "Yard");
  ASSERT_EQ(friend_.read_message().size(), kConnectPeerLength);
  const std::string ann = friend_.read_message() == build_connect_bssid(test_mac(1)) ? "ok" : "";
  ASSERT_EQ(ann, "ok");
  ASSERT_TRUE(second.connect(port));
  second.send(build_login(test_mac(1), "Ann2", "TQWZ73461"));
  EXPECT_TRUE(wait_for_log("[adhoc-server] Ann logged in again; closing the older connection"));
  EXPECT_TRUE(first.wait_closed());
  EXPECT_EQ(friend_.read_message().substr(0, 1), "\x03");
  EXPECT_TRUE(wait_for_log("Ann2 (02:00:00:00:00:01, TQWZ73461) logged in from 127.0.0.1"));
}

TEST_F(ServerTest, SameMacFromAnotherAddressIsRefusedWhileTheFirstIsActive) {
  start_server(true);
  TestClient first, intruder, later;
  log_in(first, test_mac(1), "Ann");
  ASSERT_TRUE(intruder.connect(port, "127.0.0.2"));
  intruder.send(build_login(test_mac(1), "Evil", "TQWZ73461"));
  EXPECT_TRUE(intruder.wait_closed());
  EXPECT_TRUE(wait_for_log(
      "[adhoc-server] refused a login from 127.0.0.2: 02:00:00:00:00:01 is logged in from another address"));
  // The first player is untouched.
  first.send(build_scan());
  EXPECT_EQ(first.read_message(), build_scan_complete());
  EXPECT_FALSE(log_contains("logged in again"));
  // Once it has been silent for more than 5 s, the MAC may be taken over.
  advance_ms(5100);
  ASSERT_TRUE(later.connect(port, "127.0.0.2"));
  later.send(build_login(test_mac(1), "Ann", "TQWZ73461"));
  EXPECT_TRUE(wait_for_log("[adhoc-server] Ann logged in again; closing the older connection"));
  EXPECT_TRUE(first.wait_closed());
}

TEST_F(ServerTest, NicknameCannotForgeLogLines) {
  start_server(true);
  TestClient player;
  ASSERT_TRUE(player.connect(port));
  ::testing::internal::CaptureStderr();
  player.send(build_login(test_mac(1), "Mi\na\x1b[31m", "TQWZ73461"));
  ASSERT_TRUE(wait_for_log("logged in from 127.0.0.1"));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed,
            "[adhoc-server] Mi\\x0aa\\x1b[31m (02:00:00:00:00:01, TQWZ73461) logged in from 127.0.0.1\n");
}

TEST_F(ServerTest, ResettingClientsDoNotEndTheProcess) {
  start_server();
  TestClient watcher;
  log_in(watcher, test_mac(1), "Watch");
  join(watcher, "Watch", "Room");
  ASSERT_EQ(watcher.read_message().size(), kConnectBssidLength);
  for (int round = 0; round < 10; ++round) {
    TestClient rude;
    ASSERT_TRUE(rude.connect(port));
    std::string burst = build_login(test_mac(static_cast<std::uint8_t>(20 + round)), "Rude", "TQWZ73461") +
                        build_connect("Room");
    for (int i = 0; i < 2000; ++i) burst += build_scan();
    rude.send(burst);
    rude.reset();
  }
  // Still serving.
  watcher.send(build_scan());
  std::string message;
  do {
    message = watcher.read_message();
  } while (!message.empty() && message != build_scan_complete());
  EXPECT_EQ(message, build_scan_complete());
}

TEST(ServerSend, APeerThatResetCannotRaiseSigpipe) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[1]);
  AdhocServer::Impl impl;
  ServerLink link;
  link.socket = pair[0];
  link.output = "queued";
  impl.send_from(link);  // without MSG_NOSIGNAL the process would end here
  EXPECT_TRUE(link.closing);
  ::close(pair[0]);
}

TEST_F(ServerTest, APlayerWhoDoesNotReadIsDisconnected) {
  start_server(true);
  TestClient a, sink;
  log_in(a, test_mac(1), "Ann");
  join(a, "Ann", "Pool");
  ASSERT_EQ(a.read_message().size(), kConnectBssidLength);
  const int small = 4096;
  ASSERT_TRUE(sink.connect(port));
  ::setsockopt(sink.socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sink.send(build_login(test_mac(2), "Sink", "TQWZ73461") + build_connect("Pool"));
  ASSERT_TRUE(wait_for_log("Sink joined group Pool"));
  // Each scan asks for 16 bytes; the sink reads none of them.
  const std::string scans(100000, static_cast<char>(kOpScan));
  for (int i = 0; i < 6 && !log_contains("Sink is not reading; disconnecting"); ++i) sink.send(scans);
  EXPECT_TRUE(wait_for_log("[adhoc-server] Sink is not reading; disconnecting"));
  EXPECT_EQ(parse_connect_peer(bytes_of(a.read_message())).nickname, "Sink");
  EXPECT_EQ(a.read_message().substr(0, 1), "\x03");
}

}  // namespace
}  // namespace velmora::adhoc::testing

namespace velmora::adhoc::testing {
namespace {

// A client written in Python from the protocol tables, independent of the
// codec above.
TEST_F(ServerTest, AnIndependentPythonPeerAgrees) {
  start_server();
  const std::string command =
      std::string("python3 ") + FARROW_TEST_SOURCE_DIR + "/tests/adhoc/matchmaking_peer.py " + std::to_string(port);
  const int status = testing_support::run_shell(command);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    FARROW_SKIP_FOR_MISSING(velmora::testing_support::missing_tool_text("python3", "python3"));
  }
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(wait_for_log("0b:01:02:03:04:06 left group PYGROUP1"));
}

// A player that reads nothing is given up by a scan when the answer for its
// own group is the one that takes its output past the limit: its leave
// takes that group (it was alone in it) out of the list the scan walks, and
// the scan stops there. Another host's scan then lists every other group.
TEST_F(DrivenServerTest, AScanThatGivesUpItsPlayerAtItsOwnGroupStopsThere) {
  const char* groups[] = {"GROUPA", "GROUPB", "GROUPC", "GROUPM", "GROUPZ"};
  constexpr int kVictim = 3;  // alone in GROUPM; three groups come before it
  std::vector<int> sockets;
  for (int i = 0; i < 5; ++i) {
    const std::string from = "127.0.0." + std::to_string(10 + i);
    const std::string nickname = "Host" + std::to_string(i);
    sockets.push_back(log_in_driven(test_mac(static_cast<std::uint8_t>(i + 1)), nickname, from.c_str()));
    ASSERT_GE(sockets.back(), 0);
    const std::string connect = build_connect(groups[i]);
    ASSERT_EQ(::send(sockets.back(), connect.data(), connect.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(connect.size()));
    ASSERT_TRUE(cycle_until([&] { return log_contains("] " + nickname + " joined group " + groups[i]); }));
  }
  MatchmakingConnection* victim = nullptr;
  for (auto& [id, connection] : impl.matchmaking) {
    if (connection.mac == test_mac(kVictim + 1)) victim = &connection;
  }
  ASSERT_NE(victim, nullptr);
  ASSERT_TRUE(cycle_until([&] { return victim->link.output.empty(); }));
  const std::string scan = build_scan();
  ASSERT_EQ(::send(sockets[kVictim], scan.data(), scan.size(), MSG_NOSIGNAL), static_cast<ssize_t>(scan.size()));
  pollfd arrived{victim->link.socket, POLLIN, 0};
  ASSERT_EQ(::poll(&arrived, 1, kServerWaitMs), 1);
  // The answers for the three groups before its own fill the output to the
  // limit exactly; the one for its own group crosses it.
  victim->link.output.assign(kOutputLimitBytes - 3 * kScanResultLength, '\0');
  impl.cycle(0);
  EXPECT_TRUE(log_contains("] Host3 is not reading; disconnecting"));
  EXPECT_TRUE(log_contains("] Host3 left group GROUPM"));
  EXPECT_EQ(impl.groups.count("TQWZ73461\nGROUPM"), 0u);

  ASSERT_EQ(::send(sockets[0], scan.data(), scan.size(), MSG_NOSIGNAL), static_cast<ssize_t>(scan.size()));
  std::string answer;
  const std::string expected = build_scan_result("GROUPA", test_mac(1)) + build_scan_result("GROUPB", test_mac(2)) +
                               build_scan_result("GROUPC", test_mac(3)) + build_scan_result("GROUPZ", test_mac(5)) +
                               build_scan_complete();
  ASSERT_TRUE(cycle_until([&] {
    char buffer[4096];
    const ssize_t got = ::recv(sockets[0], buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) answer.append(buffer, static_cast<std::size_t>(got));
    return answer.ends_with(build_scan_complete());
  }));
  // What came before the scan (its own connect bssid) is not looked at.
  ASSERT_GE(answer.size(), expected.size());
  EXPECT_EQ(answer.substr(answer.size() - expected.size()), expected);
}

}  // namespace
}  // namespace velmora::adhoc::testing
