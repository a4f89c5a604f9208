// The client's datagram sockets: ports and ids, sending before and after the
// group is confirmed, the reader of relay frames, losses and the retry delay,
// and a peer's flood of empty datagrams, against scripted servers on
// 127.0.0.1 and against the ad hoc server.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "adhoc/adhoc_log.h"
#include "adhoc/adhoc_server.h"
#include "client_fixture.h"
#include "server_fixture.h"

namespace velmora::adhoc::testing {
namespace {

std::string client_pdp_frame(const Mac& mac, std::uint16_t port, const std::string& data) {
  const auto header = build_datagram_frame(mac, port, static_cast<std::uint32_t>(data.size()));
  return std::string(reinterpret_cast<const char*>(header.data()), header.size()) + data;
}

std::string header_only(const Mac& mac, std::uint16_t port, std::uint32_t length) {
  const auto header = build_datagram_frame(mac, port, length);
  return std::string(reinterpret_cast<const char*>(header.data()), header.size());
}

const std::uint8_t* client_pdp_bytes_of(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// The delays of the "retry in N ms" traces of socket id, in order.
std::vector<std::int64_t> retry_delays(const std::vector<std::string>& lines, std::int32_t id) {
  std::vector<std::int64_t> found;
  const std::string key = "[adhoc-net] pdp " + std::to_string(id) + " relay link closed; retry in ";
  for (const std::string& line : lines) {
    const std::size_t at = line.find(key);
    if (at != std::string::npos) found.push_back(std::atoll(line.c_str() + at + key.size()));
  }
  return found;
}

class ClientPdpTest : public ClientTest {
 protected:
  // A client logged in to the scripted pair, in group "Plaza" (confirmed),
  // with a datagram socket whose relay connection is accepted and whose init
  // has been read.
  struct Linked {
    ScriptedConnection ctl;
    ScriptedConnection relay;
    std::int32_t id = 0;
  };

  Linked link_up(AdhocClient& client, ScriptedPair& pair, std::uint16_t port, std::uint64_t buffer_size) {
    Linked linked;
    client.configure(link_config(pair.ctl->address(), "Ann", 1));
    client.join_group("Plaza");
    linked.ctl = pair.ctl->accept();
    EXPECT_EQ(linked.ctl.read_message(), build_login(client_mac(1), "Ann", kTestProduct));
    EXPECT_EQ(linked.ctl.read_message(), build_connect("Plaza"));
    linked.ctl.send(build_connect_bssid(client_mac(1)));
    EXPECT_TRUE(wait_until([&] { return client.joined(); }));
    linked.id = client.open_pdp(port, buffer_size);
    EXPECT_NE(linked.id, 0);
    linked.relay = pair.relay->accept();
    EXPECT_GE(linked.relay.socket, 0);
    EXPECT_EQ(linked.relay.read(kRelayInitLength), build_relay_init(kRelayDatagram, client_mac(1), port, Mac{}, 0));
    return linked;
  }

  // The server announces client n as a peer of the group (with peer id n),
  // for each n; waits until the client lists them all.
  void announce(AdhocClient& client, Linked& linked, const std::vector<std::uint8_t>& numbers) {
    const std::size_t before = client.peers().size();
    for (std::uint8_t n : numbers) linked.ctl.send(build_connect_peer("P" + std::to_string(n), client_mac(n), n));
    EXPECT_TRUE(wait_until([&] { return client.peers().size() == before + numbers.size(); }));
  }

  // Waits for the next publication (the clock moves by 250 ms).
  AdhocClientStatus fresh_status(AdhocClient& client) {
    clock.advance_ms(250);
    EXPECT_TRUE(wait_passes(client, 3));
    return client.status();
  }
};

TEST_F(ClientPdpTest, PortsAreTakenFromThirtyTwoThousandAndIdsAreNeverGivenTwice) {
  AdhocClient client(clock.source());
  EXPECT_EQ(client.open_pdp(0, 100), 1);
  EXPECT_EQ(client.open_pdp(0, 100), 2);
  EXPECT_EQ(count_lines("[adhoc-net] pdp 1 open port 32768"), 1u);
  EXPECT_EQ(count_lines("[adhoc-net] pdp 2 open port 32769"), 1u);
  // The port of an open socket is taken; a closed one frees it at once.
  EXPECT_EQ(client.open_pdp(32768, 100), 0);
  client.close_pdp(1);
  EXPECT_EQ(count_lines("[adhoc-net] pdp 1 close"), 1u);
  EXPECT_EQ(client.open_pdp(32768, 100), 3);
  EXPECT_EQ(client.open_pdp(0, 100), 4);
  EXPECT_EQ(count_lines("[adhoc-net] pdp 4 open port 32770"), 1u);
  // A closed id names no socket for sending.
  EXPECT_FALSE(client.send_pdp(1, client_mac(2), 1, nullptr, 0));
  EXPECT_FALSE(client.send_pdp(99, client_mac(2), 1, nullptr, 0));
  client.close_pdp(99);
  EXPECT_EQ(count_lines("pdp 99"), 0u);
}

TEST_F(ClientPdpTest, AnIdIsNotGivenAgainAfterItsSocketCloses) {
  AdhocClient client(clock.source());
  EXPECT_EQ(client.open_pdp(7000, 10), 1);
  client.close_pdp(1);
  ASSERT_TRUE(wait_passes(client, 3));  // the closed socket is gone
  EXPECT_EQ(client.open_pdp(7000, 10), 2);
}

TEST_F(ClientPdpTest, ADatagramBeforeTheGroupIsDroppedWithATrace) {
  AdhocClient client(clock.source());
  const std::int32_t id = client.open_pdp(0, 1000);
  const std::string data(10, 'x');
  EXPECT_TRUE(client.send_pdp(id, client_mac(2), 7, client_pdp_bytes_of(data), data.size()));
  EXPECT_EQ(count_lines("[adhoc-net] pdp 1 not linked; datagram to " + format_mac(client_mac(2)) + " dropped"), 1u);
  const AdhocClientStatus status = fresh_status(client);
  EXPECT_EQ(status.dropped, 1u);
  EXPECT_EQ(status.packets_out, 0u);
  ASSERT_EQ(status.sockets.size(), 1u);
  EXPECT_EQ(status.sockets[0].kind, "PDP");
  EXPECT_EQ(status.sockets[0].port, 32768);
  EXPECT_EQ(status.sockets[0].state, "waiting for a group");
  EXPECT_EQ(status.socket_count, 1u);
  EXPECT_EQ(status.linked_sockets, 0u);
}

TEST_F(ClientPdpTest, SendingQueuesFramesBehindTheInitOnePerPeerForABroadcast) {
  ScriptedPair pair;
  AdhocClient client(clock.source());
  Linked linked = link_up(client, pair, 4000, 1000);
  ASSERT_NE(linked.id, 0);

  // No peers yet: a broadcast queues and counts nothing.
  EXPECT_TRUE(client.send_pdp(linked.id, kBroadcastMac, 4000, client_pdp_bytes_of("a"), 1));
  // Too long: dropped without a trace.
  const std::string too_long(10241, 'L');
  EXPECT_TRUE(client.send_pdp(linked.id, client_mac(9), 4000, client_pdp_bytes_of(too_long), too_long.size()));
  EXPECT_EQ(count_lines("[adhoc-net] relay > pdp"), 0u);
  EXPECT_EQ(count_lines("dropped"), 0u);

  for (std::uint8_t n : {4, 2, 3}) linked.ctl.send(build_connect_peer("P" + std::to_string(n), client_mac(n), n));
  ASSERT_TRUE(wait_until([&] { return client.peers().size() == 3; }));
  EXPECT_TRUE(client.send_pdp(linked.id, kBroadcastMac, 4001, client_pdp_bytes_of("hello"), 5));
  for (std::uint8_t n : {2, 3, 4}) {
    EXPECT_EQ(linked.relay.read(kDatagramHeaderLength + 5), client_pdp_frame(client_mac(n), 4001, "hello"));
    EXPECT_EQ(count_lines("[adhoc-net] relay > pdp 1 to " + format_mac(client_mac(n)) + " port 4001 size 5"), 1u);
  }
  const std::string largest(10240, 'M');
  EXPECT_TRUE(client.send_pdp(linked.id, client_mac(3), 4002, client_pdp_bytes_of(largest), largest.size()));
  EXPECT_EQ(linked.relay.read(kDatagramHeaderLength + largest.size()), client_pdp_frame(client_mac(3), 4002, largest));

  const AdhocClientStatus status = fresh_status(client);
  EXPECT_EQ(status.packets_out, 4u);
  EXPECT_EQ(status.bytes_out, 15u + 10240u);
  EXPECT_EQ(status.dropped, 1u);
  ASSERT_EQ(status.sockets.size(), 1u);
  EXPECT_EQ(status.sockets[0].state, "linked");
  EXPECT_TRUE(status.sockets[0].linked);
  EXPECT_EQ(status.linked_sockets, 1u);
}

TEST_F(ClientPdpTest, TheReaderQueuesWholeDatagramsWithinTheBufferSize) {
  ScriptedPair pair;
  AdhocClient client(clock.source());
  Linked linked = link_up(client, pair, 5000, 100);
  ASSERT_NE(linked.id, 0);
  announce(client, linked, {7, 8});

  // A client_pdp_frame split over two reads is delivered once, when its last byte is in.
  const std::string split = client_pdp_frame(client_mac(7), 6000, std::string(30, 's'));
  linked.relay.send(split.substr(0, 20));
  ASSERT_TRUE(wait_passes(client, 5));
  EXPECT_FALSE(client.pdp_front_size(linked.id).has_value());
  linked.relay.send(split.substr(20));
  ASSERT_TRUE(wait_until([&] { return client.pdp_front_size(linked.id) == std::optional<std::size_t>(30); }));
  std::optional<PdpDatagram> got = client.pop_pdp(linked.id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->mac, client_mac(7));
  EXPECT_EQ(got->port, 6000);
  EXPECT_EQ(got->payload, std::string(30, 's'));
  EXPECT_FALSE(client.pop_pdp(linked.id).has_value());
  EXPECT_EQ(count_lines("[adhoc-net] relay < pdp 1 from " + format_mac(client_mac(7)) + " port 6000 size 30"), 1u);

  // A buffer of 100 bytes holds the 60-byte datagram, not the 50-byte one
  // its sender sends next (alone, it is a plain full socket); a 70-byte one
  // of another peer, who holds nothing, then takes the first one's place.
  linked.relay.send(client_pdp_frame(client_mac(7), 6000, std::string(60, 'a')) +
                    client_pdp_frame(client_mac(7), 6000, std::string(50, 'b')) +
                    client_pdp_frame(client_mac(8), 6001, std::string(70, 'c')));
  ASSERT_TRUE(wait_for_lines("[adhoc-net] pdp 1 buffer full; datagram dropped"));
  AdhocClientStatus status = published_status(client, [](const AdhocClientStatus& s) { return s.packets_in == 4; });
  EXPECT_EQ(client.pdp_front_size(linked.id), std::optional<std::size_t>(70));
  EXPECT_EQ(status.packets_in, 4u);
  EXPECT_EQ(status.bytes_in, 210u);
  EXPECT_EQ(status.dropped, 2u);
  // A datagram dropped for the buffer still marks its sender heard.
  ASSERT_EQ(status.peers.size(), 2u);
  EXPECT_TRUE(status.peers[0].heard_ms.has_value());
  EXPECT_TRUE(status.peers[1].heard_ms.has_value());

  // The largest datagram the relay may send is accepted (and here dropped for
  // the buffer), one byte more drops the connection.
  clock.advance_ms(1000);  // drops still unnoted are noted now
  ASSERT_TRUE(wait_passes(client, 3));
  const std::size_t noted = count_lines("[adhoc-net] pdp 1 buffer full; ");
  linked.relay.send(header_only(client_mac(7), 6000, 20480) + std::string(20480, 'c'));
  clock.advance_ms(1000);
  ASSERT_TRUE(wait_for_lines("[adhoc-net] pdp 1 buffer full; ", noted + 1));
  linked.relay.send(header_only(client_mac(7), 6000, 20481));
  ASSERT_TRUE(wait_for_lines("[adhoc] the relay sent an oversized datagram; reconnecting the socket"));
  EXPECT_TRUE(linked.relay.wait_closed());
  ASSERT_TRUE(wait_for_lines("[adhoc-net] pdp 1 relay link closed; retry in 250 ms"));
  // The queue survives the loss; the new connection waits for the delay.
  EXPECT_EQ(client.pdp_front_size(linked.id), std::optional<std::size_t>(70));
  clock.advance_ms(249);
  ASSERT_TRUE(wait_passes(client, 5));
  EXPECT_FALSE(pair.relay_pending());
  clock.advance_ms(1);
  ScriptedConnection again = pair.relay->accept();
  ASSERT_GE(again.socket, 0);
  EXPECT_EQ(again.read(kRelayInitLength), build_relay_init(kRelayDatagram, client_mac(1), 5000, Mac{}, 0));
  EXPECT_EQ(count_lines("[adhoc-net] relay > init pdp " + format_mac(client_mac(1)) + " port 5000"), 2u);
}

// The received queue alone: datagrams offered by numbered senders, what each
// offer did, and what the game then takes, in order.
struct QueueStep {
  std::uint16_t sender;
  std::size_t size;
  char tag;  // the payload's bytes
  bool queued;
  std::uint64_t evicted;
};

struct QueueCase {
  const char* name;
  std::uint64_t buffer_size;
  std::vector<QueueStep> steps;
  std::string taken;  // tags of what the game takes, oldest first
};

void PrintTo(const QueueCase& row, std::ostream* out) { *out << row.name; }

class PdpReceiveQueueTest : public ::testing::TestWithParam<QueueCase> {};

TEST_P(PdpReceiveQueueTest, TheBusiestHolderGivesWayWithItsOldestAndEachSendersOrderHolds) {
  const QueueCase& row = GetParam();
  PdpReceiveQueue queue;
  for (std::size_t i = 0; i < row.steps.size(); ++i) {
    const QueueStep& step = row.steps[i];
    const PdpOffer offer = pdp_queue_offer(queue, row.buffer_size, step.sender,
                                           PdpDatagram{client_mac(1), 1, std::string(step.size, step.tag)});
    EXPECT_EQ(offer.queued, step.queued) << "step " << i;
    EXPECT_EQ(offer.evicted, step.evicted) << "step " << i;
    EXPECT_LE(queue.bytes, row.buffer_size) << "step " << i;
    EXPECT_LE(queue.count, pdp_queue_limit(row.buffer_size)) << "step " << i;
  }
  std::string taken;
  while (const PdpDatagram* front = pdp_queue_front(queue)) {
    const std::size_t size = front->payload.size();
    std::optional<PdpDatagram> got = pdp_queue_pop(queue);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->payload.size(), size);
    taken += got->payload.empty() ? '-' : got->payload[0];
  }
  EXPECT_EQ(taken, row.taken);
  EXPECT_EQ(queue.count, 0u);
  EXPECT_EQ(queue.bytes, 0u);
  EXPECT_FALSE(pdp_queue_pop(queue).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Offers, PdpReceiveQueueTest,
    ::testing::Values(
        // One sender: a full socket loses what arrives, as a plain socket does.
        QueueCase{"AloneTheArrivingDatagramGoes", 100, {{0, 60, 'a', true, 0}, {0, 50, 'b', false, 0}}, "a"},
        QueueCase{"TooLargeForTheBufferNeverFits", 10, {{0, 11, 'a', false, 0}, {0, 10, 'b', true, 0}}, "b"},
        // Short of bytes: the busiest sender holding anything gives way.
        QueueCase{"AnotherSenderTakesTheBusiestHoldersOldest",
                  100,
                  {{0, 40, 'a', true, 0}, {0, 40, 'b', true, 0}, {1, 30, 'x', true, 1}},
                  "bx"},
        QueueCase{"TheArrivingSendersOwnOldestGoesWhenItHoldsTheMost",
                  100,
                  {{0, 30, 'a', true, 0}, {1, 30, 'x', true, 0}, {1, 30, 'y', true, 0}, {1, 30, 'z', true, 1}},
                  "ayz"},
        // Busy and holding the most, sender 1 makes room only from its own:
        // when they are not enough, the arriving datagram goes.
        QueueCase{"ABusySenderHoldingTheMostGivesWayOnlyWithItsOwn",
                  100,
                  {{0, 40, 'a', true, 0}, {1, 30, 'x', true, 0}, {1, 20, 'y', true, 0}, {1, 70, 'z', false, 0}},
                  "axy"},
        QueueCase{"ABusySenderMakesRoomFromItsOwnFirst",
                  100,
                  {{0, 60, 'a', true, 0}, {1, 40, 'x', true, 0}, {1, 20, 'y', true, 1}},
                  "ay"},
        QueueCase{"ShortOfBytesTheBusiestSenderGivesWayNotTheOneHoldingTheMostBytes",
                  100,
                  {{0, 60, 'a', true, 0}, {1, 5, 'x', true, 0}, {1, 5, 'y', true, 0}, {1, 5, 'z', true, 0},
                   {2, 30, 'p', true, 1}},
                  "ayzp"},
        // A sender holding nothing gets its datagram queued whenever it fits
        // the buffer at all, however much more than the others it is.
        QueueCase{"ASenderHoldingNothingIsQueuedHoweverLargeItsDatagram",
                  100,
                  {{0, 60, 'a', true, 0}, {1, 70, 'x', true, 1}},
                  "x"},
        // Sender 1 has sent two datagrams (the second dropped), sender 0 one:
        // holding nothing, sender 1 is still the busier, so its third goes
        // and sender 0's stays.
        QueueCase{"ASenderHoldingNothingButBusierThanEveryHolderGivesWayItself",
                  100,
                  {{1, 100, 'x', true, 0}, {1, 100, 'y', false, 0}, {0, 100, 'a', true, 1}, {1, 100, 'z', false, 0}},
                  "a"},
        // Holding less than sender 0, busy sender 1 makes room from its own
        // first and, that not being enough, from sender 0's.
        QueueCase{"ASenderHoldingLessIsQueuedWhenItsOwnDoNotMakeRoom",
                  100,
                  {{0, 30, 'a', true, 0}, {0, 30, 'b', true, 0}, {1, 10, 'x', true, 0}, {1, 50, 'y', true, 2}},
                  "by"},
        QueueCase{"ALargeDatagramTakesTheRoomOfSeveral",
                  100,
                  {{0, 20, 'a', true, 0}, {0, 20, 'b', true, 0}, {0, 20, 'c', true, 0}, {0, 20, 'd', true, 0},
                   {1, 50, 'x', true, 2}},
                  "cdx"},
        // Sender 1 has sent two datagrams, the others one each: it is the
        // busiest, so its last datagram goes before sender 3's, which holds
        // the most bytes. Then sender 4, busy, makes room from its own first,
        // and the busiest holder left is sender 5, whose datagram came last
        // (the latest counts the most).
        QueueCase{"TheBusiestGivesWayNotTheOneHoldingTheMostBytes",
                  250,
                  {{1, 60, 'a', true, 0}, {1, 40, 'b', true, 0}, {2, 70, 'c', true, 0}, {3, 80, 'd', true, 0},
                   {4, 10, 'e', true, 1}, {5, 60, 'f', true, 1}},
                  "cdef"},
        QueueCase{"ThenTheBusiestHolderLeftGivesWay",
                  250,
                  {{1, 60, 'a', true, 0}, {1, 40, 'b', true, 0}, {2, 70, 'c', true, 0}, {3, 80, 'd', true, 0},
                   {4, 10, 'e', true, 1}, {5, 60, 'f', true, 1}, {4, 60, 'g', true, 2}},
                  "cdg"},
        // Short of places (42 bytes hold three datagrams): the busiest sender
        // gives way, however few bytes its datagrams hold.
        QueueCase{"ShortOfPlacesTheBusiestSenderGivesWay",
                  42,
                  {{0, 1, 'a', true, 0}, {0, 1, 'b', true, 0}, {0, 1, 'c', true, 0}, {1, 30, 'x', true, 1},
                   {1, 1, 'y', true, 1}, {0, 1, 'd', true, 1}},
                  "cyd"},
        QueueCase{"ThreeSendersEachKeepTheirOrder",
                  42,
                  {{0, 1, 'a', true, 0}, {1, 1, 'x', true, 0}, {0, 1, 'b', true, 0}, {2, 1, 'p', true, 1},
                   {2, 1, 'q', true, 1}, {1, 1, 'y', true, 1}},
                  "bqy"}),
    [](const ::testing::TestParamInfo<QueueCase>& info) { return info.param.name; });

// Many senders against one: one network may log in 32 players and a site
// 64, every one a peer of the group, each flooding the socket with tiny
// datagrams while an honest peer sends one a round and the game reads one.
// However small the buffer's share of places per sender, each sender may
// hold one datagram, so the honest peer's datagram waits for the game
// instead of losing to a full count of one datagram per flooder.
struct ManySendersCase {
  const char* name;
  std::uint64_t buffer_size;
  std::uint16_t flooders;
  std::size_t flood_size;
};

void PrintTo(const ManySendersCase& row, std::ostream* out) { *out << row.name; }

class PdpManySendersTest : public ::testing::TestWithParam<ManySendersCase> {};

TEST_P(PdpManySendersTest, EachSenderKeepsAPlaceSoTheHonestPeersDatagramsArrive) {
  const ManySendersCase& row = GetParam();
  constexpr std::uint16_t kHonest = 0;
  constexpr std::uint32_t kFloodPerRound = 1750;
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::uint32_t kRounds = 20;
#else
  constexpr std::uint32_t kRounds = 60;
#endif
  PdpReceiveQueue queue;
  std::uint32_t honest_got = 0;
  std::int64_t last_round = -1;
  const auto offer = [&](std::uint16_t sender, std::string payload) {
    pdp_queue_offer(queue, row.buffer_size, sender, PdpDatagram{client_mac(1), sender, std::move(payload)});
    ASSERT_LE(queue.bytes, row.buffer_size);
    // At most one place per sender beyond the buffer's own.
    ASSERT_LE(queue.count, std::max<std::uint64_t>(pdp_queue_limit(row.buffer_size), kMaxClientPeers));
  };
  for (std::uint32_t round = 0; round < kRounds; ++round) {
    for (std::uint32_t n = 0; n < kFloodPerRound; ++n) {
      if (n == kFloodPerRound / 2) offer(kHonest, "h" + std::to_string(round) + std::string(18, '.'));
      offer(static_cast<std::uint16_t>(1 + n % row.flooders), std::string(row.flood_size, 'e'));
    }
    std::optional<PdpDatagram> got = pdp_queue_pop(queue);
    if (!got || got->port != kHonest) continue;
    const std::int64_t sent = std::atoll(got->payload.c_str() + 1);
    EXPECT_GT(sent, last_round) << "out of order";
    last_round = sent;
    ++honest_got;
  }
  EXPECT_GE(honest_got * 10, kRounds * 9) << "received " << honest_got << " of " << kRounds;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PdpManySendersTest,
    ::testing::Values(ManySendersCase{"OneNetworksPlayersOfEmptyDatagrams", 256, 31, 0},
                      ManySendersCase{"OneSitesPlayersOfOneByteDatagrams", 512, 63, 1},
                      ManySendersCase{"EveryOtherPeerFloodsEmptyDatagrams", 1024, kMaxClientPeers - 1, 0}),
    [](const ::testing::TestParamInfo<ManySendersCase>& info) { return info.param.name; });

// A flood beside an honest peer whose datagrams are larger than the
// buffer's share per sender, on a virtual clock: 14 flooders (the logins one
// address may have) send 2,000 datagrams a second between them, in turn, the
// honest peer 10 a second, 200 in all, and the game takes datagrams at every
// frame (60 a second): all that wait, or only two (so the queue is always
// full). Nine in ten of the honest datagrams reach the game, in order and
// whole, whatever the flood's size: empty, small, as large as the honest
// ones but one byte, as large as the buffer (also when the honest ones are),
// or the largest a peer may send.
struct FloodSizeCase {
  const char* name;
  std::uint64_t buffer_size;
  std::size_t honest_size;
  std::size_t flood_size;
  std::uint32_t reads_per_frame;  // 0: all that wait
};

void PrintTo(const FloodSizeCase& row, std::ostream* out) { *out << row.name; }

class PdpFloodSizeTest : public ::testing::TestWithParam<FloodSizeCase> {};

TEST_P(PdpFloodSizeTest, TheHonestPeersLargerDatagramsArrive) {
  const FloodSizeCase& row = GetParam();
  constexpr std::uint16_t kHonest = 0;
  constexpr std::uint16_t kFlooders = 14;
  constexpr std::uint32_t kHonestSent = 200;
  constexpr std::int64_t kFloodEveryUs = 500;     // 2,000 a second
  constexpr std::int64_t kHonestEveryUs = 100'000;  // 10 a second
  constexpr std::int64_t kFrameUs = 16'683;
  PdpReceiveQueue queue;
  const std::string flood(row.flood_size, 'e');
  std::int64_t next_flood = 0;
  std::int64_t next_honest = 250;  // between two flood datagrams
  std::int64_t next_frame = 0;
  std::uint32_t honest_sent = 0;
  std::uint32_t flood_sent = 0;
  std::uint32_t honest_got = 0;
  std::int64_t last_got = -1;
  const auto offer = [&](std::uint16_t sender, std::string payload) {
    pdp_queue_offer(queue, row.buffer_size, sender, PdpDatagram{client_mac(1), sender, std::move(payload)});
    ASSERT_LE(queue.bytes, row.buffer_size);
    ASSERT_LE(queue.count, std::max<std::uint64_t>(pdp_queue_limit(row.buffer_size), kFlooders + 1));
  };
  const auto take = [&] {
    std::optional<PdpDatagram> got = pdp_queue_pop(queue);
    if (!got || got->port != kHonest) return got.has_value();
    const std::int64_t number = std::atoll(got->payload.c_str() + 1);
    EXPECT_GT(number, last_got) << "out of order";
    EXPECT_EQ(got->payload.size(), row.honest_size);
    last_got = number;
    ++honest_got;
    return true;
  };
  // Until the last honest datagram has had a second to arrive.
  const std::int64_t end = kHonestEveryUs * kHonestSent + 1'000'000;
  while (std::min({next_flood, next_honest, next_frame}) < end) {
    if (next_honest <= next_flood && next_honest <= next_frame && honest_sent < kHonestSent) {
      std::string payload = "h" + std::to_string(honest_sent++);
      payload.resize(row.honest_size, '.');
      offer(kHonest, std::move(payload));
      next_honest += kHonestEveryUs;
    } else if (next_flood <= next_frame) {
      offer(static_cast<std::uint16_t>(1 + flood_sent++ % kFlooders), flood);
      next_flood += kFloodEveryUs;
    } else {
      for (std::uint32_t n = 0; row.reads_per_frame == 0 || n < row.reads_per_frame; ++n) {
        if (!take()) break;
      }
      next_frame += kFrameUs;
    }
    if (honest_sent == kHonestSent) next_honest = end;
  }
  std::cout << row.name << ": the honest peer's datagrams received: " << honest_got << " of " << kHonestSent << "\n";
  EXPECT_GE(honest_got * 10, kHonestSent * 9) << "received " << honest_got << " of " << kHonestSent;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PdpFloodSizeTest,
    ::testing::Values(
        FloodSizeCase{"FourKiBIn32KiBBesideEmptyDatagrams", 32768, 4096, 0, 0},
        FloodSizeCase{"FourKiBIn32KiBBesideSmallDatagrams", 32768, 4096, 100, 0},
        FloodSizeCase{"FourKiBIn32KiBBesideOneKiBDatagrams", 32768, 4096, 1024, 0},
        FloodSizeCase{"FourKiBIn32KiBBesideDatagramsOneByteSmaller", 32768, 4096, 4095, 0},
        FloodSizeCase{"FourKiBIn32KiBBesideTheLargestDatagrams", 32768, 4096, kMaxPdpSendLength, 0},
        FloodSizeCase{"FourKiBIn32KiBFullBesideSmallDatagrams", 32768, 4096, 100, 2},
        FloodSizeCase{"FourKiBIn32KiBFullBesideDatagramsOneByteSmaller", 32768, 4096, 4095, 2},
        FloodSizeCase{"TwoKiBIn8KiBBesideEmptyDatagrams", 8192, 2048, 0, 0},
        FloodSizeCase{"TwoKiBIn8KiBBesideSmallDatagrams", 8192, 2048, 100, 0},
        FloodSizeCase{"TwoKiBIn8KiBBesideOneKiBDatagrams", 8192, 2048, 1024, 0},
        FloodSizeCase{"TwoKiBIn8KiBBesideDatagramsOneByteSmaller", 8192, 2048, 2047, 0},
        FloodSizeCase{"TwoKiBIn8KiBBesideTheLargestDatagrams", 8192, 2048, kMaxPdpSendLength, 0},
        FloodSizeCase{"TwoKiBIn8KiBFullBesideSmallDatagrams", 8192, 2048, 100, 2},
        FloodSizeCase{"TwoKiBIn8KiBFullBesideDatagramsOneByteSmaller", 8192, 2048, 2047, 2},
        // Each flood datagram fills the buffer alone, so its flooder holds
        // nothing whenever the next one comes.
        FloodSizeCase{"FourKiBIn32KiBBesideDatagramsTheSizeOfTheBuffer", 32768, 4096, 32768, 0},
        FloodSizeCase{"TwoKiBIn8KiBBesideDatagramsTheSizeOfTheBuffer", 8192, 2048, 8192, 0},
        FloodSizeCase{"EightKiBIn8KiBBesideDatagramsTheSizeOfTheBuffer", 8192, 8192, 8192, 0}),
    [](const ::testing::TestParamInfo<FloodSizeCase>& info) { return info.param.name; });

// How busy a sender was fades as others send: a peer that flooded and then
// plays like the others is heard again, also after the scores have been
// rebased (twice here: every 262,144 datagrams of up to 1 KiB).
TEST(PdpActivityTest, AFormerFlooderThatPlaysAgainIsHeardAgain) {
  constexpr std::uint16_t kHonest = 1;
  constexpr std::uint16_t kFormer = 2;  // floods first, then plays
  constexpr std::uint16_t kLater = 3;   // floods second
  constexpr std::uint32_t kFloodPerRound = 200;
  constexpr std::uint32_t kRounds = 1500;  // per phase
  constexpr std::uint32_t kJudged = 500;   // the last rounds of the second phase
  constexpr std::uint64_t kBuffer = 8192;
  PdpReceiveQueue queue;
  std::uint32_t former_got = 0;
  std::uint32_t honest_got = 0;
  for (std::uint32_t round = 0; round < 2 * kRounds; ++round) {
    const bool second = round >= kRounds;
    const std::uint16_t flooder = second ? kLater : kFormer;
    for (std::uint32_t n = 0; n < kFloodPerRound; ++n) {
      if (n == kFloodPerRound / 3) {
        pdp_queue_offer(queue, kBuffer, kHonest, PdpDatagram{client_mac(1), kHonest, std::string(20, 'h')});
      }
      if (second && n == 2 * kFloodPerRound / 3) {
        pdp_queue_offer(queue, kBuffer, kFormer, PdpDatagram{client_mac(1), kFormer, std::string(20, 'f')});
      }
      pdp_queue_offer(queue, kBuffer, flooder, PdpDatagram{client_mac(1), flooder, {}});
    }
    ASSERT_LE(queue.count, pdp_queue_limit(kBuffer));
    for (int read = 0; read < 2; ++read) {
      std::optional<PdpDatagram> got = pdp_queue_pop(queue);
      if (!got || round < 2 * kRounds - kJudged) continue;
      if (got->port == kHonest) ++honest_got;
      if (got->port == kFormer && !got->payload.empty()) ++former_got;
    }
  }
  EXPECT_GE(honest_got * 10, kJudged * 9) << "the honest peer: " << honest_got << " of " << kJudged;
  EXPECT_GE(former_got * 10, kJudged * 9) << "the former flooder: " << former_got << " of " << kJudged;
}

// Peers that join and leave give their numbers back: the 300th newcomer is
// still a peer whose datagrams the socket keeps.
TEST_F(ClientPdpTest, PeersThatComeAndGoLeaveTheirNumbersToNewcomers) {
  ScriptedPair pair;
  AdhocClient client(clock.source());
  Linked linked = link_up(client, pair, 5000, 100000);
  ASSERT_NE(linked.id, 0);
  const auto peer_mac = [](std::uint32_t n) {
    return Mac{0x02, 0x00, 0x00, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0x02};
  };
  std::string churn;
  for (std::uint32_t n = 0; n < 300; ++n) {
    churn += build_connect_peer("P" + std::to_string(n), peer_mac(n), n + 10) + build_disconnect_peer(n + 10);
  }
  churn += build_connect_peer("Last", peer_mac(300), 310);
  linked.ctl.send(churn);
  ASSERT_TRUE(wait_for_lines("[adhoc] peer joined: Last"));
  ASSERT_EQ(client.peers().size(), 1u);
  linked.relay.send(client_pdp_frame(peer_mac(300), 1, "still heard"));
  ASSERT_TRUE(wait_until([&] { return client.pdp_front_size(linked.id).has_value(); }));
  EXPECT_EQ(client.pop_pdp(linked.id)->payload, "still heard");
}

// A full socket notes its drops once per second of the client's clock, with
// the count, however many datagrams a peer's flood makes it drop meanwhile.
TEST_F(ClientPdpTest, AFullSocketWritesOneDropLinePerSecondWithTheCount) {
  ScriptedPair pair;
  AdhocClient client(clock.source());
  Linked linked = link_up(client, pair, 5000, 100);
  ASSERT_NE(linked.id, 0);
  announce(client, linked, {7});
  const std::string full = "[adhoc-net] pdp 1 buffer full; ";
  // 100 bytes are taken by the first datagram; the next 500 are dropped.
  std::string flood = client_pdp_frame(client_mac(7), 1, std::string(100, 'k'));
  for (int n = 0; n < 500; ++n) flood += client_pdp_frame(client_mac(7), 1, "x");
  linked.relay.send(flood);
  // The clock stands still while all 500 come in.
  ASSERT_TRUE(wait_for_lines("[adhoc-net] relay < pdp 1 from " + format_mac(client_mac(7)) + " port 1 size 1", 500));
  EXPECT_EQ(lines_with(full), (std::vector<std::string>{full + "datagram dropped"}));
  // The second is up: the rest of the count goes out in one line, without a
  // new drop to wait for.
  clock.advance_ms(1000);
  ASSERT_TRUE(wait_for_lines(full, 2));
  EXPECT_EQ(lines_with(full), (std::vector<std::string>{full + "datagram dropped", full + "499 datagrams dropped"}));
  EXPECT_EQ(fresh_status(client).dropped, 500u);
  // Nothing more to say: no more lines, whatever the clock does.
  clock.advance_ms(5000);
  ASSERT_TRUE(wait_passes(client, 5));
  EXPECT_EQ(count_lines(full), 2u);
  // The next drop after a quiet second is noted at once.
  linked.relay.send(client_pdp_frame(client_mac(7), 1, "y"));
  ASSERT_TRUE(wait_for_lines(full, 3));
  EXPECT_EQ(lines_with(full).back(), full + "datagram dropped");
}

// A relay that reads nothing fills the socket's send queue: the game's
// datagrams beyond it are dropped and noted once per second with the count.
TEST_F(ClientPdpTest, AFullSendQueueWritesOneDropLinePerSecondWithTheCount) {
  ScriptedPair pair;
  AdhocClient client(clock.source());
  Linked linked = link_up(client, pair, 5000, 1000);
  ASSERT_NE(linked.id, 0);
  announce(client, linked, {2});
  // 20 MB: more than the kernel takes for a connection nobody reads, and
  // the 512 KiB the link queues beyond it.
  const std::string data(kMaxPdpSendLength, 'd');
  for (int n = 0; n < 2000; ++n) {
    ASSERT_TRUE(client.send_pdp(linked.id, client_mac(2), 1, client_pdp_bytes_of(data), data.size()));
  }
  const std::string full = "[adhoc-net] pdp 1 send queue full; ";
  EXPECT_EQ(lines_with(full), (std::vector<std::string>{full + "datagram dropped"}));
  const std::uint64_t dropped = fresh_status(client).dropped;
  ASSERT_GT(dropped, 1u);
  clock.advance_ms(1000);
  ASSERT_TRUE(wait_for_lines(full, 2));
  EXPECT_EQ(lines_with(full).back(), full + std::to_string(dropped - 1) + " datagrams dropped");
}

// Shapes of a flood next to an honest peer: each round, the flooders send
// `flood_per_round` datagrams of `flood_size` bytes, the honest peer one in
// the middle of them, and the game reads one datagram: nine in ten of the
// honest peer's datagrams must reach the game then, not only once the flood
// has stopped. The first row is a peer sending 17,500 empty datagrams a
// second next to one sending 10, the game reading 10 a second.
struct FairShareCase {
  const char* name;
  std::uint32_t flood_per_round;
  std::size_t flood_size;
  std::uint8_t flooders;
  std::uint32_t rounds;
  std::uint64_t buffer_size;
  std::size_t honest_size;
};

void PrintTo(const FairShareCase& row, std::ostream* out) { *out << row.name; }

class FairShareTest : public ClientPdpTest, public ::testing::WithParamInterface<FairShareCase> {};

TEST_P(FairShareTest, AFloodingPeerLeavesTheHonestPeerItsShareInOrder) {
  const FairShareCase& row = GetParam();
  ScriptedPair pair;
  AdhocClient client(clock.source());
  Linked linked = link_up(client, pair, 5000, row.buffer_size);
  ASSERT_NE(linked.id, 0);
  // Client 9 is honest; clients 10, 11, ... flood.
  constexpr std::uint8_t kHonest = 9;
  std::vector<std::uint8_t> peers{kHonest};
  for (std::uint8_t f = 0; f < row.flooders; ++f) peers.push_back(static_cast<std::uint8_t>(10 + f));
  announce(client, linked, peers);
  const auto honest_payload = [&](std::uint32_t round) {
    std::string text = "h" + std::to_string(round);
    text.resize(std::max(text.size(), row.honest_size), '.');
    return text;
  };
  const std::string flood_data(row.flood_size, 'e');
  std::vector<std::string> flood_frames;
  for (std::uint8_t f = 0; f < row.flooders; ++f) {
    flood_frames.push_back(client_pdp_frame(client_mac(static_cast<std::uint8_t>(10 + f)), 5000, flood_data));
  }
  const auto flood = [&](std::uint32_t count, std::string& out) {
    for (std::uint32_t n = 0; n < count; ++n) out += flood_frames[n % flood_frames.size()];
  };

  std::uint64_t from_peers = 0;
  std::uint32_t honest_got = 0;
  std::int64_t last_honest = -1;
  const auto take = [&](const PdpDatagram& got) {
    if (got.mac != client_mac(kHonest)) return;
    ++honest_got;
    // The honest peer's datagrams come in the order it sent them.
    const std::int64_t round = std::atoll(got.payload.c_str() + 1);
    EXPECT_GT(round, last_honest) << "out of order";
    EXPECT_EQ(got.payload, honest_payload(static_cast<std::uint32_t>(round)));
    last_honest = round;
  };
  for (std::uint32_t round = 0; round < row.rounds; ++round) {
    std::string bytes;
    flood(row.flood_per_round / 2, bytes);
    bytes += client_pdp_frame(client_mac(kHonest), 5000, honest_payload(round));
    flood(row.flood_per_round - row.flood_per_round / 2, bytes);
    linked.relay.send(bytes);
    from_peers += row.flood_per_round + 1;
    const AdhocClientStatus status =
        published_status(client, [&](const AdhocClientStatus& s) { return s.packets_in == from_peers; });
    ASSERT_EQ(status.packets_in, from_peers) << "round " << round;
    // The socket's limits hold whoever sends.
    ASSERT_EQ(status.sockets.size(), 1u);
    EXPECT_LE(status.sockets[0].queued_bytes, row.buffer_size);
    EXPECT_LE(status.sockets[0].queued, pdp_queue_limit(row.buffer_size));
    if (std::optional<PdpDatagram> got = client.pop_pdp(linked.id)) take(*got);
  }
  // Read while the flood went on, not only once it stopped.
  const std::uint32_t during = honest_got;
  while (std::optional<PdpDatagram> got = client.pop_pdp(linked.id)) take(*got);
  std::cout << row.name << ": the honest peer's datagrams received: " << honest_got << " of " << row.rounds << ", "
            << during << " during the flood\n";
  EXPECT_GE(during * 10, row.rounds * 9) << "received " << during << " of " << row.rounds << " during the flood";
}

// The sanitizer build runs fewer rounds of the long shapes. The last shape
// keeps its rounds: the flood's 2,340 small datagrams stand before the first
// large honest one, which reaches the game only six rounds later.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint32_t kFairRounds = 40;
#else
constexpr std::uint32_t kFairRounds = 195;
#endif

INSTANTIATE_TEST_SUITE_P(
    Shapes, FairShareTest,
    ::testing::Values(FairShareCase{"EmptyDatagrams", 1750, 0, 1, kFairRounds, 8192, 20},
                      FairShareCase{"TwoFloodersOfEmptyDatagrams", 1750, 0, 2, kFairRounds, 8192, 20},
                      FairShareCase{"LargeDatagramsFillTheBytes", 16, 4096, 1, kFairRounds / 4, 32768, 200},
                      FairShareCase{"HonestDatagramsLargerThanTheFlood", 400, 1, 3, 195, 32768, 3000},
                      // The logins of one address, 2,000 datagrams a second
                      // against the honest peer's 10, the honest datagrams
                      // more than a fifteenth of the buffer each.
                      FairShareCase{"FourteenFloodersAndFourKiBDatagramsInThirtyTwoKiB", 200, 100, 14, 200, 32768, 4096},
                      FairShareCase{"FourteenFloodersAndTwoKiBDatagramsInEightKiB", 200, 512, 14, 200, 8192, 2048}),
    [](const ::testing::TestParamInfo<FairShareCase>& info) { return info.param.name; });

TEST_F(ClientPdpTest, LossesWaitLongerEachTimeUntilTheLinkHoldsThreeSeconds) {
  ScriptedPair pair;
  AdhocClient client(clock.source());
  Linked linked = link_up(client, pair, 5000, 100000);
  ASSERT_NE(linked.id, 0);
  announce(client, linked, {2});

  // Whole frames that came before the close still reach the queue.
  linked.relay.send(client_pdp_frame(client_mac(2), 1, "one") + client_pdp_frame(client_mac(2), 1, "two") + "partial");
  linked.relay.close();
  ScriptedConnection relay;
  const std::vector<std::int64_t> expected{250, 500, 1000, 2000, 4000, 4000};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(wait_until([&] { return retry_delays(log_lines(), linked.id).size() == i + 1; }));
    EXPECT_EQ(retry_delays(log_lines(), linked.id).back(), expected[i]);
    clock.advance_ms(expected[i]);
    relay = pair.relay->accept();
    ASSERT_GE(relay.socket, 0);
    EXPECT_EQ(relay.read(kRelayInitLength).size(), kRelayInitLength);
    if (i + 1 < expected.size()) relay.reset();
  }
  EXPECT_EQ(retry_delays(log_lines(), linked.id), (std::vector<std::int64_t>{250, 500, 1000, 2000, 4000, 4000}));
  ASSERT_EQ(client.pop_pdp(linked.id)->payload, "one");
  ASSERT_EQ(client.pop_pdp(linked.id)->payload, "two");
  EXPECT_FALSE(client.pop_pdp(linked.id).has_value());

  // Up for more than three seconds: the next loss starts again at 250 ms.
  clock.advance_ms(3001);
  ASSERT_TRUE(wait_passes(client, 5));
  relay.reset();
  ASSERT_TRUE(wait_until([&] { return retry_delays(log_lines(), linked.id).size() == 7; }));
  EXPECT_EQ(retry_delays(log_lines(), linked.id).back(), 250);
}

TEST_F(ClientPdpTest, LeavingTheGroupClosesTheRelayLinkWithoutADelay) {
  ScriptedPair pair;
  AdhocClient client(clock.source());
  Linked linked = link_up(client, pair, 5000, 1000);
  ASSERT_NE(linked.id, 0);
  client.join_group("Other");
  EXPECT_TRUE(linked.relay.wait_closed());
  EXPECT_EQ(linked.ctl.read_until(kOpConnect), build_connect("Other"));
  linked.ctl.send(build_connect_bssid(client_mac(1)));
  ScriptedConnection again = pair.relay->accept();
  ASSERT_GE(again.socket, 0);
  EXPECT_EQ(again.read(kRelayInitLength), build_relay_init(kRelayDatagram, client_mac(1), 5000, Mac{}, 0));
  EXPECT_TRUE(retry_delays(log_lines(), linked.id).empty());

  // Stopping the link closes the socket for good.
  client.stop();
  EXPECT_TRUE(again.wait_closed());
  EXPECT_FALSE(client.send_pdp(linked.id, client_mac(2), 1, nullptr, 0));
}

TEST_F(ClientPdpTest, AHundredThousandSendersFromOutsideTheGroupAreDroppedUnkeptAndThePeersStillArrive) {
  ScriptedPair pair;
  AdhocClient client(clock.source());
  Linked linked = link_up(client, pair, 5000, 1'000'000);
  ASSERT_NE(linked.id, 0);
  // The server announces more players than a group can hold: the first 256
  // become peers.
  const auto peer_mac = [](std::uint32_t n) {
    return Mac{0x02, 0x00, 0x00, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0x01};
  };
  std::string announcements;
  for (std::uint32_t n = 0; n < 300; ++n) {
    announcements += build_connect_peer("P" + std::to_string(n), peer_mac(n), n + 1);
  }
  linked.ctl.send(announcements);
  ASSERT_TRUE(wait_until([&] { return client.peers().size() == kMaxClientPeers; }));

  // Zero-length datagrams from 100,000 MACs of no peer, each peer's own
  // datagram among them.
  constexpr std::uint32_t kStrangers = 100'000;
  std::string flood;
  std::uint32_t peer = 0;
  for (std::uint32_t n = 0; n < kStrangers; ++n) {
    const Mac stranger{0x0a, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                       static_cast<std::uint8_t>(n), 0x5a, 0x5a};
    flood += client_pdp_frame(stranger, 5000, "");
    if (n % 390 == 0 && peer < kMaxClientPeers) {
      flood += client_pdp_frame(peer_mac(peer), 5000, "from " + std::to_string(peer));
      ++peer;
    }
  }
  ASSERT_EQ(peer, kMaxClientPeers);
  linked.relay.send(flood);

  const std::uint64_t frames = kStrangers + kMaxClientPeers;
  const AdhocClientStatus status = published_status(
      client, [&](const AdhocClientStatus& s) { return s.packets_in + s.dropped_not_peer >= frames; });
  EXPECT_EQ(status.dropped_not_peer, kStrangers);
  EXPECT_EQ(status.heard_senders, kMaxClientPeers);
  EXPECT_EQ(status.packets_in, kMaxClientPeers);
  EXPECT_EQ(status.dropped, 0u);
  // The log notes the first drop and every thousandth, not each.
  EXPECT_EQ(count_lines(" is not from a peer; dropped"), kStrangers / kNotPeerTraceInterval);
  EXPECT_EQ(count_lines("[adhoc-net] pdp 1 datagram from 0a:00:00:00:5a:5a is not from a peer; "
                        "dropped (1 so far)"),
            1u);
  ASSERT_EQ(status.peers.size(), kMaxClientPeers);
  for (const AdhocPeerStatus& row : status.peers) EXPECT_TRUE(row.heard_ms.has_value()) << format_mac(row.mac);
  // The game gets every peer's datagram, in order, and nothing else.
  for (std::uint32_t n = 0; n < kMaxClientPeers; ++n) {
    std::optional<PdpDatagram> got = client.pop_pdp(linked.id);
    ASSERT_TRUE(got.has_value()) << n;
    ASSERT_EQ(got->mac, peer_mac(n));
    EXPECT_EQ(got->payload, "from " + std::to_string(n));
  }
  EXPECT_FALSE(client.pop_pdp(linked.id).has_value());
}

TEST_F(ClientPdpTest, APeerThatLeavesIsForgottenAndNoLongerHeard) {
  ScriptedPair pair;
  AdhocClient client(clock.source());
  Linked linked = link_up(client, pair, 5000, 1000);
  ASSERT_NE(linked.id, 0);
  announce(client, linked, {2, 3});
  linked.relay.send(client_pdp_frame(client_mac(2), 1, "two") + client_pdp_frame(client_mac(3), 1, "three"));
  AdhocClientStatus status =
      published_status(client, [](const AdhocClientStatus& s) { return s.heard_senders == 2; });
  EXPECT_EQ(status.heard_senders, 2u);

  // Client 2 leaves: its heard time goes with it, and what it still sends is
  // dropped as from outside the group.
  linked.ctl.send(build_disconnect_peer(2));
  ASSERT_TRUE(wait_until([&] { return client.peers().size() == 1; }));
  status = fresh_status(client);
  EXPECT_EQ(status.heard_senders, 1u);
  ASSERT_EQ(status.peers.size(), 1u);
  EXPECT_EQ(status.peers[0].mac, client_mac(3));
  EXPECT_TRUE(status.peers[0].heard_ms.has_value());
  linked.relay.send(client_pdp_frame(client_mac(2), 1, "late"));
  status = published_status(
      client, [](const AdhocClientStatus& s) { return s.dropped_not_peer + s.packets_in == 3; });
  EXPECT_EQ(status.dropped_not_peer, 1u);
  EXPECT_EQ(status.heard_senders, 1u);
  EXPECT_EQ(count_lines("[adhoc-net] pdp 1 datagram from " + format_mac(client_mac(2)) +
                        " is not from a peer; dropped (1 so far)"),
            1u);
  EXPECT_EQ(client.pop_pdp(linked.id)->payload, "two");
  EXPECT_EQ(client.pop_pdp(linked.id)->payload, "three");
  EXPECT_FALSE(client.pop_pdp(linked.id).has_value());

  // Another group: nobody is kept as heard.
  client.join_group("Other");
  status = fresh_status(client);
  EXPECT_EQ(status.heard_senders, 0u);
}

// A newcomer that takes the number of a flooder that left is weighed as a
// sender the socket has not heard, not as the flooder: its first datagram
// into a socket another peer has filled is queued.
TEST_F(ClientPdpTest, ANewcomerOnAFloodersNumberIsNotWeighedAsTheFlooder) {
  ScriptedPair pair;
  AdhocClient client(clock.source());
  Linked linked = link_up(client, pair, 5000, 8192);
  ASSERT_NE(linked.id, 0);
  announce(client, linked, {9, 10});
  std::uint64_t from_peers = 0;
  const auto send_and_wait = [&](const std::string& bytes, std::uint64_t datagrams) {
    linked.relay.send(bytes);
    from_peers += datagrams;
    return published_status(client, [&](const AdhocClientStatus& s) { return s.packets_in == from_peers; })
               .packets_in == from_peers;
  };
  // Client 10 floods 2 MB, the game reads what is left, and client 10 leaves.
  std::string flood;
  for (int n = 0; n < 2000; ++n) flood += client_pdp_frame(client_mac(10), 1, std::string(1000, 'f'));
  ASSERT_TRUE(send_and_wait(flood, 2000));
  while (client.pop_pdp(linked.id)) {
  }
  linked.ctl.send(build_disconnect_peer(10));
  ASSERT_TRUE(wait_until([&] { return client.peers().size() == 1; }));
  // Client 9 fills the socket; client 11 comes and sends one datagram.
  std::string fill;
  for (int n = 0; n < 8; ++n) fill += client_pdp_frame(client_mac(9), 1, std::string(1024, static_cast<char>('a' + n)));
  ASSERT_TRUE(send_and_wait(fill, 8));
  announce(client, linked, {11});
  ASSERT_TRUE(send_and_wait(client_pdp_frame(client_mac(11), 1, std::string(1024, 'n')), 1));
  std::string got;
  while (std::optional<PdpDatagram> datagram = client.pop_pdp(linked.id)) {
    got += datagram->mac == client_mac(11) ? 'N' : datagram->payload[0];
  }
  EXPECT_EQ(got, "bcdefghN");
}

// A peer that joins while a flooder that left still has datagrams queued
// takes a number none of them is held under: once the game has read them,
// it is weighed as a sender the socket has not heard, not as the flooder.
TEST_F(ClientPdpTest, ANewcomerWhileALeftFloodersDatagramsWaitIsNotWeighedAsTheFlooder) {
  ScriptedPair pair;
  AdhocClient client(clock.source());
  Linked linked = link_up(client, pair, 5000, 8192);
  ASSERT_NE(linked.id, 0);
  announce(client, linked, {9, 10});
  std::uint64_t from_peers = 0;
  const auto send_and_wait = [&](const std::string& bytes, std::uint64_t datagrams) {
    linked.relay.send(bytes);
    from_peers += datagrams;
    return published_status(client, [&](const AdhocClientStatus& s) {
             return s.packets_in == from_peers;
           }).packets_in == from_peers;
  };
  // Client 10 floods 2 MB and leaves with its last datagrams still queued;
  // client 11 comes and sends one; the game reads them all.
  std::string flood;
  for (int n = 0; n < 2000; ++n) flood += client_pdp_frame(client_mac(10), 1, std::string(1000, 'f'));
  ASSERT_TRUE(send_and_wait(flood, 2000));
  linked.ctl.send(build_disconnect_peer(10));
  ASSERT_TRUE(wait_until([&] { return client.peers().size() == 1; }));
  announce(client, linked, {11});
  ASSERT_TRUE(send_and_wait(client_pdp_frame(client_mac(11), 1, std::string(1024, 'n')), 1));
  std::string first;
  while (std::optional<PdpDatagram> datagram = client.pop_pdp(linked.id)) {
    if (datagram->mac == client_mac(11)) first += datagram->payload[0];
  }
  EXPECT_EQ(first, "n");
  // Client 9 fills the socket; client 11's next datagram is queued.
  std::string fill;
  for (int n = 0; n < 8; ++n) fill += client_pdp_frame(client_mac(9), 1, std::string(1024, static_cast<char>('a' + n)));
  ASSERT_TRUE(send_and_wait(fill, 8));
  ASSERT_TRUE(send_and_wait(client_pdp_frame(client_mac(11), 1, std::string(1024, 'n')), 1));
  std::string got;
  while (std::optional<PdpDatagram> datagram = client.pop_pdp(linked.id)) {
    got += datagram->mac == client_mac(11) ? 'N' : datagram->payload[0];
  }
  EXPECT_EQ(got, "bcdefghN");
}

TEST_F(ClientPdpTest, TwoClientsOfTheServerExchangeDatagramsInTheirGroup) {
  AdhocServer server;
  const std::uint16_t port = start_on_free_ports(server);
  ASSERT_NE(port, 0);
  AdhocClient ann;
  AdhocClient bea;
  ann.configure(link_config("127.0.0.1:" + std::to_string(port), "Ann", 1));
  bea.configure(link_config("127.0.0.1:" + std::to_string(port), "Bea", 2));
  ann.join_group("Plaza");
  bea.join_group("Plaza");
  ASSERT_TRUE(wait_until([&] { return ann.peers().size() == 1 && bea.peers().size() == 1; }));
  const std::int32_t ann_id = ann.open_pdp(3000, 100000);
  const std::int32_t bea_id = bea.open_pdp(3000, 100000);
  ASSERT_TRUE(wait_for_lines("datagram socket " + format_mac(client_mac(1)) + " port 3000"));
  ASSERT_TRUE(wait_for_lines("datagram socket " + format_mac(client_mac(2)) + " port 3000"));

  std::string data(10240, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  EXPECT_TRUE(ann.send_pdp(ann_id, client_mac(2), 3000, client_pdp_bytes_of(data), data.size()));
  ASSERT_TRUE(wait_until([&] { return bea.pdp_front_size(bea_id).has_value(); }));
  std::optional<PdpDatagram> got = bea.pop_pdp(bea_id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->mac, client_mac(1));
  EXPECT_EQ(got->port, 3000);
  EXPECT_EQ(got->payload, data);

  EXPECT_TRUE(bea.send_pdp(bea_id, kBroadcastMac, 3000, client_pdp_bytes_of("hi all"), 6));
  ASSERT_TRUE(wait_until([&] { return ann.pdp_front_size(ann_id).has_value(); }));
  got = ann.pop_pdp(ann_id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->mac, client_mac(2));
  EXPECT_EQ(got->payload, "hi all");
  // The sender is heard.
  ASSERT_TRUE(wait_until([&] {
    const AdhocClientStatus s = ann.status();
    return s.peers.size() == 1 && s.peers[0].heard_ms.has_value();
  }));
  ann.shutdown();
  bea.shutdown();
  server.stop();
}

// Zero-length datagrams a peer floods a socket with: a million in the
// release build, fewer under the sanitizers, where each costs many times as
// much and the shape is the same.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint32_t kZeroLengthFlood = 100'000;
#else
constexpr std::uint32_t kZeroLengthFlood = 1'000'000;
#endif

// Sends every byte on a blocking socket; the cap is far beyond what a busy
// machine needs and decides nothing by itself.
bool send_everything(int socket, const std::string& bytes) {
  std::size_t done = 0;
  const auto start = std::chrono::steady_clock::now();
  while (done < bytes.size() && std::chrono::steady_clock::now() - start < std::chrono::minutes(2)) {
    const ssize_t sent = ::send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    }
  }
  return done == bytes.size();
}

struct ZeroLengthFloodCase {
  const char* name;
  bool broadcast;  // to ff:ff:ff:ff:ff:ff, which the server copies to every socket of the group on the port
};

void PrintTo(const ZeroLengthFloodCase& row, std::ostream* out) { *out << row.name; }

class ZeroLengthFloodTest : public ClientTest, public ::testing::WithParamInterface<ZeroLengthFloodCase> {};

// A player that logs in normally, joins the victim's group through an honest
// server and sends zero-length datagrams to the victim's MAC and port (or to
// everyone's): the victim's queue holds no more than its buffer by its own
// figures, keeps what came before, and what comes once it has read arrives.
TEST_P(ZeroLengthFloodTest, APeersEmptyDatagramsFillTheQueueOnlyUpToTheBuffer) {
  const ZeroLengthFloodCase& row = GetParam();
  constexpr std::uint16_t kPort = 3000;
  constexpr std::uint64_t kBuffer = 8192;
  // One datagram per frame header of the buffer.
  constexpr std::uint64_t kMostQueued = kBuffer / kDatagramHeaderLength;
  AdhocServer server;
  const std::uint16_t port = start_on_free_ports(server);
  ASSERT_NE(port, 0);
  AdhocClient ann(clock.source());
  AdhocClient bea(clock.source());
  ann.configure(link_config("127.0.0.1:" + std::to_string(port), "Ann", 1));
  bea.configure(link_config("127.0.0.1:" + std::to_string(port), "Bea", 2));
  ann.join_group("Plaza");
  bea.join_group("Plaza");
  ASSERT_TRUE(wait_for_lines("] Ann joined group Plaza"));
  ASSERT_TRUE(wait_for_lines("] Bea joined group Plaza"));

  // Eve speaks the protocol herself.
  const Mac eve = client_mac(5);
  TestClient eve_ctl;
  ASSERT_TRUE(eve_ctl.connect(port));
  eve_ctl.send(build_login(eve, "Eve", kTestProduct) + build_connect("Plaza"));
  ASSERT_TRUE(wait_for_lines("] Eve joined group Plaza"));
  ASSERT_TRUE(wait_until([&] { return ann.peers().size() == 2 && bea.peers().size() == 2; }));
  const std::int32_t ann_id = ann.open_pdp(kPort, kBuffer);
  const std::int32_t bea_id = bea.open_pdp(kPort, kBuffer);
  ASSERT_TRUE(wait_for_lines("datagram socket " + format_mac(client_mac(1)) + " port 3000"));
  ASSERT_TRUE(wait_for_lines("datagram socket " + format_mac(client_mac(2)) + " port 3000"));
  TestClient eve_relay;
  ASSERT_TRUE(eve_relay.connect(relay_port_for(port)));
  eve_relay.send(build_relay_init(RelayInit{kRelayDatagram, eve, kPort, Mac{}, 0}));
  ASSERT_TRUE(wait_for_lines("datagram socket " + format_mac(eve) + " port 3000"));

  // A datagram of Bea's waits in Ann's queue before the flood.
  EXPECT_TRUE(bea.send_pdp(bea_id, client_mac(1), kPort, client_pdp_bytes_of("before"), 6));
  ASSERT_TRUE(wait_until([&] { return ann.pdp_front_size(ann_id) == std::optional<std::size_t>(6); }));

  // The flood goes in parts, with a ping on Eve's matchmaking connection
  // between them, so that the server never takes her for gone.
  const auto header = build_datagram_frame(row.broadcast ? kBroadcastMac : client_mac(1), kPort, 0);
  constexpr std::uint32_t kPart = 100'000;
  std::string part;
  part.reserve(std::size_t{kPart} * header.size());
  for (std::uint32_t n = 0; n < kPart; ++n) part.append(reinterpret_cast<const char*>(header.data()), header.size());
  static_assert(kZeroLengthFlood % kPart == 0);
  for (std::uint32_t sent = 0; sent < kZeroLengthFlood; sent += kPart) {
    eve_ctl.send(build_ping());
    ASSERT_TRUE(send_everything(eve_relay.socket, part));
  }

  // The flood has passed once the server has forwarded or dropped a copy of
  // each datagram for each receiver (and Bea's one datagram), and the
  // receivers have read all it forwarded. What the sockets still hold may
  // take the server a while on a busy machine: up to a minute.
  const std::uint64_t copies = std::uint64_t{kZeroLengthFlood} * (row.broadcast ? 2 : 1);
  AdhocClientStatus bea_after;
  AdhocClientStatus ann_after;
  bool passed = false;
  const auto flood_passed = [&](const AdhocClientStatus& s) {
    const AdhocServerStatus relay = server.status();
    bea_after = bea.status();
    passed = relay.relayed_messages + relay.dropped_datagrams == copies + 1 &&
             s.packets_in + bea_after.packets_in == relay.relayed_messages;
    return passed;
  };
  for (int round = 0; round < 6 && !passed; ++round) ann_after = published_status(ann, flood_passed);
  ASSERT_TRUE(passed) << "the flood did not pass";
  const std::uint64_t to_ann = ann_after.packets_in - 1;
  ASSERT_GT(to_ann, kMostQueued);

  // By the status figures, Ann's queue holds what its buffer allows and no
  // more; the rest was dropped and counted.
  ASSERT_EQ(ann_after.sockets.size(), 1u);
  const AdhocSocketStatus& socket = ann_after.sockets[0];
  EXPECT_EQ(socket.buffer_size, kBuffer);
  EXPECT_LE(socket.queued_bytes, socket.buffer_size);
  EXPECT_LE(socket.queued * kDatagramHeaderLength, socket.buffer_size);
  EXPECT_EQ(socket.queued, kMostQueued);
  EXPECT_EQ(socket.queued_bytes, 6u);
  EXPECT_EQ(ann_after.dropped, to_ann - (kMostQueued - 1));
  if (row.broadcast) {
    // The server copied the flood to Bea's socket on the port too.
    ASSERT_EQ(bea_after.sockets.size(), 1u);
    EXPECT_GT(bea_after.packets_in, kMostQueued);
    EXPECT_LE(bea_after.sockets[0].queued * kDatagramHeaderLength, bea_after.sockets[0].buffer_size);
  }

  // Ann reads: Bea's datagram first, then what of the flood was kept.
  std::optional<PdpDatagram> got = ann.pop_pdp(ann_id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->mac, client_mac(2));
  EXPECT_EQ(got->payload, "before");
  std::uint64_t empties = 0;
  while (std::optional<PdpDatagram> next = ann.pop_pdp(ann_id)) {
    EXPECT_EQ(next->mac, eve);
    EXPECT_TRUE(next->payload.empty());
    ++empties;
  }
  EXPECT_EQ(empties, kMostQueued - 1);
  // Once read, the socket takes Bea's next datagram.
  EXPECT_TRUE(bea.send_pdp(bea_id, client_mac(1), kPort, client_pdp_bytes_of("after"), 5));
  ASSERT_TRUE(wait_until([&] { return ann.pdp_front_size(ann_id).has_value(); }));
  got = ann.pop_pdp(ann_id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->mac, client_mac(2));
  EXPECT_EQ(got->payload, "after");

  ann.shutdown();
  bea.shutdown();
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(Shapes, ZeroLengthFloodTest,
                         ::testing::Values(ZeroLengthFloodCase{"Unicast", false}, ZeroLengthFloodCase{"Broadcast", true}),
                         [](const ::testing::TestParamInfo<ZeroLengthFloodCase>& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::adhoc::testing
