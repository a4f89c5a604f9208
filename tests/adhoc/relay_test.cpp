// What the server does on relay connections: inits, datagram routing,
// stream requests, pairing, block forwarding, time-outs, and the checks that
// tie every relay connection to a logged-in player.

#include <string>

#include "adhoc/adhoc_log.h"
#include "server_fixture.h"

namespace velmora::adhoc::testing {
namespace {

constexpr const char* kRelayProduct = "TQWZ73461";
constexpr const char* kOtherProduct = "ZZZZ00000";

std::string frame(const Mac& mac, std::uint16_t port, const std::string& data) {
  std::string out;
  append_datagram_header(out, DatagramHeader{mac, port, static_cast<std::uint32_t>(data.size())});
  return out + data;
}

std::string block(const std::string& data) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  return out + data;
}

std::string payload(std::size_t size, char seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + i * 7);
  return data;
}

int relay_lines_with(const std::string& text) {
  int n = 0;
  for (const std::string& line : AdhocLog::instance().lines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// ---- Datagram sockets -------------------------------------------------------

TEST_F(ServerTest, NewDatagramSocketReplacesTheOldAndUndeliverableUnicastsAreCounted) {
  start_server();
  TestClient ann, ben, ann_socket, ben_old, ben_new;
  log_in(ann, test_mac(1), "Ann");
  log_in(ben, test_mac(2), "Ben");
  open_socket(ann_socket, kRelayDatagram, test_mac(1), 5);
  open_socket(ben_old, kRelayDatagram, test_mac(2), 5);
  // The owner's own second socket at the same MAC and port closes the first.
  open_socket(ben_new, kRelayDatagram, test_mac(2), 5);
  EXPECT_TRUE(ben_old.wait_closed());

  const std::string hello = payload(300, 'h');
  ann_socket.send(frame(test_mac(2), 5, hello));
  EXPECT_EQ(ben_new.read_frame(), frame(test_mac(1), 5, hello));

  // No socket at the MAC and port, and the sender's own: dropped, counted.
  ann_socket.send(frame(test_mac(9), 5, "nobody") + frame(test_mac(2), 6, "wrong port") +
                  frame(test_mac(1), 5, "myself"));
  ben_new.send(frame(test_mac(1), 5, "marker"));
  EXPECT_EQ(ann_socket.read_frame(), frame(test_mac(2), 5, "marker"));
  ann_socket.send(frame(test_mac(2), 5, "marker"));
  EXPECT_EQ(ben_new.read_frame(), frame(test_mac(1), 5, "marker"));
  EXPECT_TRUE(wait_for_status([&hello](const AdhocServerStatus& s) {
    return s.dropped_datagrams == 3 && s.relayed_messages == 3 && s.relayed_bytes == hello.size() + 12;
  })) << server.status().dropped_datagrams;
}

TEST_F(ServerTest, BroadcastStaysInTheSendersGroupPortAndProduct) {
  start_server();
  struct Player {
    const char* name;
    std::uint8_t n;
    const char* product;
    const char* group;  // nullptr: in no group
    std::uint16_t port;
    bool hears;
  };
  const Player players[] = {
      {"Send", 1, kRelayProduct, "Plaza", 3, false},   {"Mate", 2, kRelayProduct, "Plaza", 3, true},
      {"Pal", 3, kRelayProduct, "Plaza", 3, true},     {"Port4", 4, kRelayProduct, "Plaza", 4, false},
      {"Away", 5, kRelayProduct, "Dock", 3, false},    {"Alien", 6, kOtherProduct, "Plaza", 3, false},
      {"Alone", 7, kRelayProduct, nullptr, 3, false},  {"Gone", 8, kRelayProduct, "Plaza", 3, false},
  };
  constexpr std::size_t count = sizeof players / sizeof players[0];
  TestClient matchmaking[count];
  TestClient sockets[count];
  for (std::size_t i = 0; i < count; ++i) {
    const Player& p = players[i];
    log_in(matchmaking[i], test_mac(p.n), p.name, p.product);
    if (p.group != nullptr) join(matchmaking[i], p.name, p.group);
    open_socket(sockets[i], kRelayDatagram, test_mac(p.n), p.port);
  }
  // Gone logs out; its datagram socket stays open but is no player's now.
  matchmaking[count - 1].close();
  ASSERT_TRUE(wait_for_log("] Gone disconnected"));

  const std::string data = payload(1000, 'b');
  sockets[0].send(frame(kBroadcastMac, 3, data));
  int heard = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!players[i].hears) continue;
    EXPECT_EQ(sockets[i].read_frame(), frame(test_mac(1), 3, data)) << players[i].name;
    ++heard;
  }
  // The counter shows that no one else was sent it; nothing was dropped.
  EXPECT_TRUE(wait_for_status([&](const AdhocServerStatus& s) {
    return s.relayed_messages == static_cast<std::uint64_t>(heard) && s.relayed_bytes == heard * data.size() &&
           s.dropped_datagrams == 0;
  }));
  // Each of the others hears its own group's next broadcast first.
  sockets[4].send(frame(kBroadcastMac, 3, "dock only"));  // Away alone in Dock: no one
  sockets[1].send(frame(kBroadcastMac, 4, "port 4"));
  EXPECT_EQ(sockets[3].read_frame(), frame(test_mac(2), 3, "port 4"));  // sent from Mate's port 3
  EXPECT_TRUE(wait_for_status(
      [&](const AdhocServerStatus& s) { return s.relayed_messages == static_cast<std::uint64_t>(heard) + 1; }));
}

TEST_F(ServerTest, UnicastToAnotherProductIsDropped) {
  start_server();
  TestClient ann, alien, ann_socket, alien_socket;
  log_in(ann, test_mac(1), "Ann");
  log_in(alien, test_mac(2), "Alien", kOtherProduct);
  open_socket(ann_socket, kRelayDatagram, test_mac(1), 7);
  open_socket(alien_socket, kRelayDatagram, test_mac(2), 7);
  ann_socket.send(frame(test_mac(2), 7, "across games"));
  alien_socket.send(frame(test_mac(1), 7, "back"));
  EXPECT_TRUE(wait_for_status(
      [](const AdhocServerStatus& s) { return s.dropped_datagrams == 2 && s.relayed_messages == 0; }));
}

TEST_F(ServerTest, OversizedDatagramClosesItsSocketBeforeAnyData) {
  start_server();
  TestClient ann, ben, ann_socket, ben_socket;
  log_in(ann, test_mac(1), "Ann");
  log_in(ben, test_mac(2), "Ben");
  open_socket(ann_socket, kRelayDatagram, test_mac(1), 9);
  open_socket(ben_socket, kRelayDatagram, test_mac(2), 9);
  // 20480 is the most a datagram may carry.
  const std::string largest = payload(kMaxDatagramLength, 'L');
  ann_socket.send(frame(test_mac(2), 9, largest));
  EXPECT_EQ(ben_socket.read_frame(), frame(test_mac(1), 9, largest));
  // One byte more: only the header is sent, and the connection ends.
  std::string header;
  append_datagram_header(header, DatagramHeader{test_mac(2), 9, kMaxDatagramLength + 1});
  ann_socket.send(header);
  EXPECT_TRUE(ann_socket.wait_closed());
  EXPECT_TRUE(wait_for_log("[adhoc-server] closing datagram socket 02:00:00:00:00:01 port 9: oversized datagram"));
}

TEST_F(ServerTest, InitsAreReadWhole) {
  start_server();
  TestClient ann, unknown, split;
  log_in(ann, test_mac(1), "Ann");
  open_relay(unknown, 4, test_mac(1), 1);
  EXPECT_TRUE(unknown.wait_closed());
  EXPECT_TRUE(wait_for_log("[adhoc-server] closing a relay connection from 127.0.0.1: unknown init type"));

  // An init in three pieces counts once all 24 bytes are in. The server has
  // read (and handled, in the same cycle) each piece once its count of bytes
  // read says so: Ann's login, the unknown init, then the pieces.
  const std::string init = build_relay_init(RelayInit{kRelayDatagram, test_mac(1), 12, Mac{}, 0});
  const std::uint64_t before = kLoginLength + kRelayInitLength;
  ASSERT_TRUE(split.connect(relay_port_for(port)));
  split.send(init.substr(0, 5));
  ASSERT_TRUE(wait_for_status([before](const AdhocServerStatus& s) {
    return s.relay_connections == 1 && s.received_bytes == before + 5;
  })) << server.status().received_bytes;
  split.send(init.substr(5, 10));
  ASSERT_TRUE(wait_for_status([before](const AdhocServerStatus& s) { return s.received_bytes == before + 15; }));
  EXPECT_FALSE(log_contains("] datagram socket "));
  split.send(init.substr(15) + frame(test_mac(1), 12, "to myself"));  // a frame in the same segment
  EXPECT_TRUE(wait_for_log("[adhoc-server] datagram socket 02:00:00:00:00:01 port 12"));
  EXPECT_TRUE(wait_for_status([](const AdhocServerStatus& s) { return s.dropped_datagrams == 1; }));
}

TEST_F(ServerTest, ARelayConnectionSilentForFiveSecondsIsClosed) {
  freeze_clock();
  start_server();
  TestClient quiet;
  ASSERT_TRUE(quiet.connect(relay_port_for(port)));
  quiet.send(std::string(10, '\0'));  // part of an init
  TestClient probe;
  log_in(probe, test_mac(1), "Probe");  // the server has seen the connection
  advance_ms(5000);
  probe.send(build_scan());
  ASSERT_EQ(probe.read_message(), build_scan_complete());  // a cycle at exactly 5 s went by
  advance_ms(1);
  EXPECT_TRUE(quiet.wait_closed());
  EXPECT_FALSE(log_contains("closing a relay connection"));
}

// ---- Safety -----------------------------------------------------------------

TEST_F(ServerTest, InitsNeedTheirMacLoggedInFromTheSameAddress) {
  start_server();
  TestClient remote, remote_socket, local, local_socket;
  // Rita logs in from 127.0.0.2 and opens a datagram socket from there.
  log_in(remote, test_mac(5), "Rita", kRelayProduct, "127.0.0.2");
  open_socket(remote_socket, kRelayDatagram, test_mac(5), 3, "127.0.0.2");
  log_in(local, test_mac(1), "Lou");
  open_socket(local_socket, kRelayDatagram, test_mac(1), 3);

  struct Case {
    std::uint32_t type;
    std::uint8_t mac;
  } cases[] = {
      {kRelayDatagram, 5}, {kRelayListen, 5}, {kRelayConnect, 5}, {kRelayAccept, 5},  // Rita, from elsewhere
      {kRelayDatagram, 9}, {kRelayAccept, 9},                                          // no one
  };
  for (const Case& c : cases) {
    TestClient forged;
    open_relay(forged, c.type, test_mac(c.mac), 3, test_mac(1), 3);
    EXPECT_TRUE(forged.wait_closed()) << c.type;
  }
  EXPECT_EQ(relay_lines_with("[adhoc-server] closing a relay connection from 127.0.0.1: 02:00:00:00:00:05 is not logged in "
                       "from that address"),
            4);
  EXPECT_EQ(relay_lines_with("[adhoc-server] closing a relay connection from 127.0.0.1: 02:00:00:00:00:09 is not logged in "
                       "from that address"),
            2);
  // Rita's socket was replaced by none of them.
  local_socket.send(frame(test_mac(5), 3, "still yours"));
  EXPECT_EQ(remote_socket.read_frame(), frame(test_mac(1), 3, "still yours"));
  EXPECT_EQ(relay_lines_with("] datagram socket 02:00:00:00:00:05 port 3"), 1);
  EXPECT_FALSE(log_contains("stream request"));
  EXPECT_FALSE(log_contains("refusing an accept"));
}

// ---- Streams ----------------------------------------------------------------

// Cal (MAC 1, port 10) connects to Lia's listening socket (MAC 2, port 20).
class StreamTest : public ServerTest {
 protected:
  void log_both_in() {
    log_in(cal, test_mac(1), "Cal");
    log_in(lia, test_mac(2), "Lia");
  }
  void open_connect() { open_relay(connecting, kRelayConnect, test_mac(1), 10, test_mac(2), 20); }
  void open_accept(TestClient& client) { open_relay(client, kRelayAccept, test_mac(2), 20, test_mac(1), 10); }
  // A full server cycle after now: a scan is answered.
  void one_cycle() {
    cal.send(build_scan());
    ASSERT_EQ(cal.read_message(), build_scan_complete());
  }
  // Two cycles: a connection made before is accepted in the first (if not
  // earlier) and what it sent is read in the second.
  void settle() {
    one_cycle();
    one_cycle();
  }

  TestClient cal, lia, connecting, listening, accepting;
};

TEST_F(StreamTest, ARequestWaitsForItsListenerAndTheAcceptAndEarlyBlocksFollowThePeerRecord) {
  freeze_clock();
  start_server();
  log_both_in();
  open_connect();
  const std::string early = payload(700, 'e');
  connecting.send(block(early));
  settle();
  advance_ms(3000);
  open_socket(listening, kRelayListen, test_mac(2), 20);
  EXPECT_EQ(listening.read(kPeerRecordLength), build_peer_record(test_mac(1), 10));
  EXPECT_TRUE(log_contains("[adhoc-server] stream request 02:00:00:00:00:01 port 10 -> 02:00:00:00:00:02 port 20"));
  // Seven seconds after the connect, four after the delivery: still waiting.
  advance_ms(4000);
  one_cycle();
  EXPECT_FALSE(log_contains("was not accepted"));
  open_accept(accepting);
  EXPECT_EQ(accepting.read(kPeerRecordLength), build_peer_record(test_mac(1), 10));
  EXPECT_EQ(accepting.read_block(), block(early));
  EXPECT_EQ(connecting.read(kPeerRecordLength), build_peer_record(test_mac(2), 20));
  EXPECT_TRUE(wait_for_log(
      "[adhoc-server] stream 02:00:00:00:00:01 port 10 <-> 02:00:00:00:00:02 port 20 established"));
  // Established streams live on past the time-outs.
  advance_ms(10000);
  const std::string largest = payload(kMaxStreamBlockLength, 'B');
  accepting.send(block(largest));
  EXPECT_EQ(connecting.read_block(), block(largest));
  advance_ms(300);  // the frozen clock publishes a snapshot only when moved
  EXPECT_TRUE(wait_for_status([&](const AdhocServerStatus& s) {
    return s.streams == 1 && s.relayed_messages == 2 && s.relayed_bytes == early.size() + largest.size();
  }));

  // A block one byte too long ends that end at once; the other end gets
  // what was queued before it, then is closed.
  std::string last = block("last words");
  put_u32(last, kMaxStreamBlockLength + 1);
  connecting.send(last);
  EXPECT_TRUE(connecting.wait_closed());
  EXPECT_EQ(accepting.read_block(), block("last words"));
  EXPECT_TRUE(accepting.wait_closed());
  EXPECT_TRUE(wait_for_log("[adhoc-server] closing a stream of 02:00:00:00:00:01: oversized block"));
  // The listening socket stays.
  advance_ms(300);
  EXPECT_TRUE(wait_for_status([](const AdhocServerStatus& s) { return s.relay_connections == 1 && s.streams == 0; }));
}

TEST_F(StreamTest, AnAcceptOfAPairedConnectIsRefusedAndClosingOneEndClosesTheOther) {
  start_server();
  log_both_in();
  open_socket(listening, kRelayListen, test_mac(2), 20);
  open_connect();
  EXPECT_EQ(listening.read(kPeerRecordLength), build_peer_record(test_mac(1), 10));
  open_accept(accepting);
  EXPECT_EQ(accepting.read(kPeerRecordLength), build_peer_record(test_mac(1), 10));
  EXPECT_EQ(connecting.read(kPeerRecordLength), build_peer_record(test_mac(2), 20));

  TestClient again;
  open_accept(again);
  EXPECT_TRUE(again.wait_closed());
  EXPECT_TRUE(wait_for_log(
      "[adhoc-server] refusing an accept from 02:00:00:00:00:02 port 20: no such connection is waiting"));

  // Whatever the listening socket's client sends is thrown away.
  listening.send(std::string(5000, 'x'));
  // Data queued for the accepting end reaches it before its close.
  accepting.send(block("bye"));
  EXPECT_EQ(connecting.read_block(), block("bye"));
  connecting.send(block("one") + block("two"));
  connecting.close();
  EXPECT_EQ(accepting.read_block(), block("one"));
  EXPECT_EQ(accepting.read_block(), block("two"));
  EXPECT_TRUE(accepting.wait_closed());
  EXPECT_TRUE(wait_for_status([](const AdhocServerStatus& s) { return s.relay_connections == 1; }));
}

TEST_F(StreamTest, UnansweredRequestsEndAfterFiveSeconds) {
  freeze_clock();
  start_server();
  log_both_in();
  // One reaches a listener that never accepts; one finds no listener.
  open_socket(listening, kRelayListen, test_mac(2), 20);
  open_connect();
  EXPECT_EQ(listening.read(kPeerRecordLength), build_peer_record(test_mac(1), 10));
  TestClient lost;
  open_relay(lost, kRelayConnect, test_mac(1), 11, test_mac(2), 21);
  settle();
  advance_ms(5000);
  one_cycle();
  EXPECT_FALSE(log_contains("was not accepted"));
  EXPECT_FALSE(log_contains("found no listening socket"));
  advance_ms(1);
  EXPECT_TRUE(connecting.wait_closed());
  EXPECT_TRUE(lost.wait_closed());
  EXPECT_TRUE(wait_for_log("[adhoc-server] stream request 02:00:00:00:00:01 port 10 was not accepted"));
  EXPECT_TRUE(wait_for_log("[adhoc-server] stream request 02:00:00:00:00:01 port 11 found no listening socket"));
  // A late accept finds nothing waiting.
  open_accept(accepting);
  EXPECT_TRUE(accepting.wait_closed());
  EXPECT_TRUE(wait_for_log("refusing an accept from 02:00:00:00:00:02 port 20"));
}

}  // namespace
}  // namespace velmora::adhoc::testing
