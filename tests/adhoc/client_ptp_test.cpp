// The client's stream sockets: ports and listeners, connection requests and
// their backlog and expiry, outgoing streams and their retries, writing in
// blocks, the reader of relay blocks with its size limit and read pause, the
// status rows, the group's end, against scripted servers on 127.0.0.1 with
// the clock moved by hand, and two links through the ad hoc server.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "adhoc/adhoc_log.h"
#include "adhoc/adhoc_server.h"
#include "capped_wait.h"
#include "client_fixture.h"
#include "server_fixture.h"

namespace velmora::adhoc::testing {
namespace {

std::string block_of(const std::string& data) {
  std::string block;
  put_u32(block, static_cast<std::uint32_t>(data.size()));
  return block + data;
}

std::string header_of(std::uint32_t length) {
  std::string header;
  put_u32(header, length);
  return header;
}

const std::uint8_t* client_ptp_bytes_of(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

std::string read_out(AdhocClient& client, std::int32_t id, std::size_t maximum) {
  std::string bytes(maximum, '\0');
  bytes.resize(client.read_ptp(id, reinterpret_cast<std::uint8_t*>(bytes.data()), maximum));
  return bytes;
}

class ClientPtpTest : public ClientTest {
 protected:
  // A client logged in to the scripted pair in the confirmed group "Plaza",
  // whose peers are clients 2 to 5 (peer ids 2 to 5).
  ScriptedConnection join(AdhocClient& client, ScriptedPair& pair) {
    client.configure(link_config(pair.ctl->address(), "Ann", 1));
    client.join_group("Plaza");
    ScriptedConnection ctl = pair.ctl->accept();
    EXPECT_EQ(ctl.read_message(), build_login(client_mac(1), "Ann", kTestProduct));
    EXPECT_EQ(ctl.read_message(), build_connect("Plaza"));
    std::string answer;
    for (std::uint8_t n = 2; n <= 5; ++n) answer += build_connect_peer("P" + std::to_string(n), client_mac(n), n);
    ctl.send(answer + build_connect_bssid(client_mac(1)));
    EXPECT_TRUE(wait_until([&] { return client.joined() && client.peers().size() == 4; }));
    return ctl;
  }

  // An outgoing stream from port 100 to client 2's port 200 whose relay
  // connection has been accepted, its init read and the pairing sent.
  ScriptedConnection establish(AdhocClient& client, ScriptedPair& pair, std::int32_t& id,
                               std::uint64_t buffer_size) {
    id = client.open_ptp(100, client_mac(2), 200, buffer_size, 0, 0);
    EXPECT_NE(id, 0);
    ScriptedConnection relay = pair.relay->accept();
    EXPECT_GE(relay.socket, 0);
    EXPECT_EQ(relay.read(kRelayInitLength), build_relay_init(kRelayConnect, client_mac(1), 100, client_mac(2), 200));
    relay.send(build_peer_record(client_mac(2), 200));
    EXPECT_TRUE(wait_until([&] { return client.ptp_status(id).state == kPtpEstablished; }));
    return relay;
  }

  AdhocClientStatus fresh_status(AdhocClient& client) {
    clock.advance_ms(250);
    EXPECT_TRUE(wait_passes(client, 3));
    return client.status();
  }
};

TEST_F(ClientPtpTest, ListenersHoldTheirPortAgainstListenersOnly) {
  AdhocClient client(clock.source());
  const std::int32_t listener = client.listen_ptp(4000, 1000, 1);
  EXPECT_EQ(listener, 1);
  EXPECT_EQ(count_lines("[adhoc-net] ptp 1 listen port 4000"), 1u);
  EXPECT_EQ(client.listen_ptp(4000, 1000, 1), 0);
  // A stream may use a listener's port, and a listener a stream's.
  EXPECT_EQ(client.open_ptp(4000, client_mac(2), 9, 1000, 0, 0), 2);
  EXPECT_EQ(count_lines("[adhoc-net] ptp 2 open 4000 -> " + format_mac(client_mac(2)) + " port 9"), 1u);
  EXPECT_EQ(client.open_ptp(5000, client_mac(2), 9, 1000, 0, 0), 3);
  EXPECT_EQ(client.listen_ptp(5000, 1000, 1), 4);
  // Port 0 takes the first port from 32768 that no open stream socket uses.
  EXPECT_EQ(client.listen_ptp(0, 0, 1), 5);
  EXPECT_EQ(client.ptp_status(5).local_port, 32768);
  EXPECT_EQ(client.ptp_status(5).buffer_size, 1u);
  EXPECT_EQ(client.open_ptp(0, client_mac(2), 9, 1000, 0, 0), 6);
  EXPECT_EQ(client.ptp_status(6).local_port, 32769);
  // A closed listener frees its port at once.
  client.close_ptp(listener);
  EXPECT_EQ(count_lines("[adhoc-net] ptp 1 close"), 1u);
  EXPECT_EQ(client.listen_ptp(4000, 1000, 1), 7);

  const PtpStatus stream = client.ptp_status(2);
  EXPECT_EQ(stream.state, kPtpConnecting);
  EXPECT_EQ(stream.peer_mac, client_mac(2));
  EXPECT_EQ(stream.peer_port, 9);
  EXPECT_EQ(client.ptp_status(7).state, kPtpListening);
  // Nothing is written or accepted before a stream is established.
  EXPECT_EQ(client.write_ptp(2, client_ptp_bytes_of("abc"), 3), 0u);
  EXPECT_EQ(client.accept_ptp(7), 0);
  EXPECT_EQ(client.accept_ptp(2), 0);

  // An id that names no socket: all zeros.
  const PtpStatus none = client.ptp_status(99);
  EXPECT_EQ(none.state, 0);
  EXPECT_EQ(none.local_port, 0);
  EXPECT_EQ(none.peer_mac, Mac{});
  EXPECT_EQ(none.waiting, 0u);
  EXPECT_EQ(none.buffer_size, 0u);
  std::uint8_t byte = 0;
  EXPECT_EQ(client.read_ptp(99, &byte, 1), 0u);
  client.close_ptp(99);
  EXPECT_EQ(count_lines("ptp 99"), 0u);
}

TEST_F(ClientPtpTest, ABacklogOfTwoKeepsTwoRequestsThatExpireAfterFourAndAHalfSeconds) {
  ScriptedPair pair;
  AdhocClient client(clock.source());
  ScriptedConnection ctl = join(client, pair);
  const std::int32_t listener = client.listen_ptp(300, 4096, 2);
  ScriptedConnection relay = pair.relay->accept();
  ASSERT_GE(relay.socket, 0);
  EXPECT_EQ(relay.read(kRelayInitLength), build_relay_init(kRelayListen, client_mac(1), 300, Mac{}, 0));
  EXPECT_EQ(count_lines("[adhoc-net] relay > init ptp listen port 300"), 1u);

  // Three requests in one segment: two wait, the third leaves no trace but
  // its arrival.
  relay.send(build_peer_record(client_mac(2), 20) + build_peer_record(client_mac(3), 30) +
             build_peer_record(client_mac(4), 40));
  ASSERT_TRUE(wait_for_lines("[adhoc-net] relay < ptp 1 connection request from ", 3));
  EXPECT_EQ(client.ptp_status(listener).waiting, 2u);
  EXPECT_EQ(count_lines("drop"), 0u);
  AdhocClientStatus status = fresh_status(client);
  ASSERT_EQ(status.sockets.size(), 1u);
  EXPECT_EQ(status.sockets[0].kind, "PTP listen");
  EXPECT_EQ(status.sockets[0].state, "listening, 2 waiting");
  EXPECT_FALSE(status.sockets[0].has_peer);
  EXPECT_EQ(status.socket_count, 1u);
  EXPECT_EQ(status.linked_sockets, 1u);

  // 4.4 s after the arrival the oldest request still gives a stream.
  clock.advance_ms(4400 - 250);
  const std::int32_t stream = client.accept_ptp(listener);
  ASSERT_NE(stream, 0);
  EXPECT_EQ(count_lines("[adhoc] accepted a stream from " + format_mac(client_mac(2))), 1u);
  PtpStatus accepted = client.ptp_status(stream);
  EXPECT_EQ(accepted.state, kPtpEstablished);
  EXPECT_EQ(accepted.local_port, 300);
  EXPECT_EQ(accepted.peer_mac, client_mac(2));
  EXPECT_EQ(accepted.peer_port, 20);
  EXPECT_EQ(accepted.buffer_size, 4096u);
  EXPECT_EQ(client.ptp_status(listener).waiting, 1u);
  // Its relay connection opens in the next pass.
  ScriptedConnection accept_relay = pair.relay->accept();
  ASSERT_GE(accept_relay.socket, 0);
  EXPECT_EQ(accept_relay.read(kRelayInitLength),
            build_relay_init(kRelayAccept, client_mac(1), 300, client_mac(2), 20));
  EXPECT_EQ(count_lines("[adhoc-net] relay > init ptp accept 300 <- " + format_mac(client_mac(2)) + " port 20"), 1u);

  // 4.6 s after its arrival the second request is gone.
  clock.advance_ms(200);
  EXPECT_EQ(client.accept_ptp(listener), 0);
  EXPECT_EQ(client.ptp_status(listener).waiting, 0u);

  status = fresh_status(client);
  ASSERT_EQ(status.sockets.size(), 2u);
  EXPECT_EQ(status.sockets[0].state, "listening");
  EXPECT_EQ(status.sockets[1].kind, "PTP accepted");
  EXPECT_EQ(status.sockets[1].state, "established");
  EXPECT_TRUE(status.sockets[1].has_peer);
  EXPECT_EQ(status.sockets[1].peer_mac, client_mac(2));
  EXPECT_EQ(status.sockets[1].peer_port, 20);
}

TEST_F(ClientPtpTest, RequestsFromOutsideTheGroupAreDroppedAndLeaveTheBacklogToPeers) {
  ScriptedPair pair;
  AdhocClient client(clock.source());
  ScriptedConnection ctl = join(client, pair);
  const std::int32_t listener = client.listen_ptp(300, 4096, 4);
  ScriptedConnection relay = pair.relay->accept();
  ASSERT_GE(relay.socket, 0);
  EXPECT_EQ(relay.read(kRelayInitLength).size(), kRelayInitLength);

  // 100,000 requests from MACs of no peer, then one from peer 3.
  constexpr std::uint32_t kStrangers = 100'000;
  std::string flood;
  for (std::uint32_t n = 0; n < kStrangers; ++n) {
    const Mac stranger{0x0a, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                       static_cast<std::uint8_t>(n), 0x5a, 0x5a};
    flood += build_peer_record(stranger, 9);
  }
  relay.send(flood + build_peer_record(client_mac(3), 30));
  // The clock stands still meanwhile: no request expires.
  ASSERT_TRUE(wait_until([&] { return client.ptp_status(listener).waiting != 0; }));
  EXPECT_EQ(client.ptp_status(listener).waiting, 1u);
  EXPECT_EQ(count_lines("[adhoc-net] relay < ptp 1 connection request from " + format_mac(client_mac(3))), 1u);
  AdhocClientStatus status =
      published_status(client, [](const AdhocClientStatus& s) { return s.dropped_not_peer >= kStrangers; });
  EXPECT_EQ(status.dropped_not_peer, kStrangers);
  EXPECT_EQ(status.heard_senders, 0u);
  EXPECT_EQ(count_lines("[adhoc-net] ptp 1 connection request from 0a:00:00:00:5a:5a is not from a peer; "
                        "dropped (1 so far)"),
            1u);
  EXPECT_EQ(count_lines(" is not from a peer; dropped"), kStrangers / kNotPeerTraceInterval);

  // The peer's request is the one accepted; its stream's bytes arrive and
  // mark it heard.
  const std::int32_t stream = client.accept_ptp(listener);
  ASSERT_NE(stream, 0);
  EXPECT_EQ(client.ptp_status(stream).peer_mac, client_mac(3));
  ScriptedConnection accepted = pair.relay->accept();
  ASSERT_GE(accepted.socket, 0);
  EXPECT_EQ(accepted.read(kRelayInitLength), build_relay_init(kRelayAccept, client_mac(1), 300, client_mac(3), 30));
  accepted.send(build_peer_record(client_mac(3), 30) + block_of("hello"));
  ASSERT_TRUE(wait_until([&] { return client.ptp_status(stream).waiting == 5; }));
  EXPECT_EQ(read_out(client, stream, 10), "hello");
  status = published_status(client, [](const AdhocClientStatus& s) { return s.heard_senders != 0; });
  EXPECT_EQ(status.heard_senders, 1u);
  ASSERT_EQ(status.peers.size(), 4u);
  EXPECT_EQ(status.peers[1].mac, client_mac(3));
  EXPECT_TRUE(status.peers[1].heard_ms.has_value());

  // Once peer 3 has left, its stream's bytes still reach the game, but it is
  // no longer kept as heard.
  ctl.send(build_disconnect_peer(3));
  ASSERT_TRUE(wait_until([&] { return client.peers().size() == 3; }));
  accepted.send(block_of("bye"));
  ASSERT_TRUE(wait_until([&] { return client.ptp_status(stream).waiting == 3; }));
  EXPECT_EQ(read_out(client, stream, 10), "bye");
  status = fresh_status(client);
  EXPECT_EQ(status.heard_senders, 0u);
}

TEST_F(ClientPtpTest, AListenerReconnectsAfterALossWithAGrowingDelay) {
  ScriptedPair pair;
  AdhocClient client(clock.source());
  ScriptedConnection ctl = join(client, pair);
  const std::int32_t listener = client.listen_ptp(300, 4096, 1);
  ScriptedConnection relay = pair.relay->accept();
  ASSERT_GE(relay.socket, 0);
  EXPECT_EQ(relay.read(kRelayInitLength).size(), kRelayInitLength);
  // A request that came before the close is still kept.
  relay.send(build_peer_record(client_mac(5), 50));
  relay.close();
  ASSERT_TRUE(wait_for_lines("[adhoc-net] ptp 1 listen link closed; retry in 250 ms"));
  EXPECT_EQ(client.ptp_status(listener).waiting, 1u);
  clock.advance_ms(249);
  ASSERT_TRUE(wait_passes(client, 5));
  EXPECT_FALSE(pair.relay_pending());
  clock.advance_ms(1);
  relay = pair.relay->accept();
  ASSERT_GE(relay.socket, 0);
  EXPECT_EQ(relay.read(kRelayInitLength), build_relay_init(kRelayListen, client_mac(1), 300, Mac{}, 0));
  relay.reset();
  ASSERT_TRUE(wait_for_lines("[adhoc-net] ptp 1 listen link closed; retry in 500 ms"));
}

TEST_F(ClientPtpTest, AnOutgoingStreamTriesOncePlusItsRetriesAtLeastATenthOfASecondApart) {
  ScriptedPair pair;
  AdhocClient client(clock.source());
  ScriptedConnection ctl = join(client, pair);
  const std::int32_t id = client.open_ptp(100, client_mac(2), 200, 1000, 50000, 2);
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ScriptedConnection relay = pair.relay->accept();
    ASSERT_GE(relay.socket, 0);
    EXPECT_EQ(relay.read(kRelayInitLength), build_relay_init(kRelayConnect, client_mac(1), 100, client_mac(2), 200));
    EXPECT_EQ(client.ptp_status(id).state, kPtpConnecting);
    relay.close();
    if (attempt == 2) break;
    ASSERT_TRUE(wait_for_lines("[adhoc-net] ptp 1 not accepted; retrying", static_cast<std::size_t>(attempt + 1)));
    // The game's 50 ms are raised to 100 ms.
    clock.advance_ms(99);
    ASSERT_TRUE(wait_passes(client, 5));
    EXPECT_FALSE(pair.relay_pending());
    clock.advance_ms(1);
  }
  ASSERT_TRUE(wait_for_lines("[adhoc-net] ptp 1 refused"));
  EXPECT_EQ(client.ptp_status(id).state, kPtpRefused);
  EXPECT_EQ(count_lines("[adhoc-net] ptp 1 not accepted; retrying"), 2u);
  EXPECT_EQ(count_lines("[adhoc-net] relay > init ptp connect 100 -> " + format_mac(client_mac(2)) + " port 200"), 3u);
  clock.advance_ms(1000);
  ASSERT_TRUE(wait_passes(client, 5));
  EXPECT_FALSE(pair.relay_pending());
  const AdhocClientStatus status = fresh_status(client);
  ASSERT_EQ(status.sockets.size(), 1u);
  EXPECT_EQ(status.sockets[0].kind, "PTP open");
  EXPECT_EQ(status.sockets[0].state, "refused");
  EXPECT_EQ(status.socket_count, 0u);
}

TEST_F(ClientPtpTest, WritesQueueBlocksOfAtMostFiftyThousandBytesUpToTheBufferSize) {
  ScriptedPair pair;
  AdhocClient client(clock.source());
  ScriptedConnection ctl = join(client, pair);
  std::int32_t id = 0;
  ScriptedConnection relay = establish(client, pair, id, 200000);
  ASSERT_NE(id, 0);
  EXPECT_EQ(count_lines("[adhoc-net] relay < ptp 1 established with " + format_mac(client_mac(2)) + " port 200"), 1u);
  EXPECT_EQ(count_lines("[adhoc] stream to " + format_mac(client_mac(2)) + " established"), 1u);

  std::string data(120000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 11);
  EXPECT_EQ(client.write_ptp(id, client_ptp_bytes_of(data), data.size()), 120000u);
  EXPECT_EQ(count_lines("[adhoc-net] relay > ptp 1 data 120000"), 1u);
  EXPECT_EQ(relay.read(4 + 51200), block_of(data.substr(0, 51200)));
  EXPECT_EQ(relay.read(4 + 51200), block_of(data.substr(51200, 51200)));
  EXPECT_EQ(relay.read(4 + 17600), block_of(data.substr(102400)));
  AdhocClientStatus status = fresh_status(client);
  EXPECT_EQ(status.packets_out, 1u);
  EXPECT_EQ(status.bytes_out, 120000u);
  EXPECT_EQ(client.ptp_status(id).bytes_sent, 120000u);

  // A relay that reads nothing: the kernel's buffers fill, then the output
  // up to the buffer size, and then nothing more is taken. A refused write
  // shows a full output only once the client's passes move none of it into
  // the kernel: on a busy machine the writes can fill it before the client's
  // first pass has offered the kernel anything.
  const std::string chunk(65536, 'f');
  bool full = false;
  for (int i = 0; i < 4096 && !full; ++i) {
    if (client.write_ptp(id, client_ptp_bytes_of(chunk), chunk.size()) != 0) continue;
    const std::uint64_t refused_at = client.ptp_status(id).queued_output;
    ASSERT_TRUE(wait_passes(client, 2));
    full = refused_at >= 200000 && client.ptp_status(id).queued_output == refused_at;
  }
  ASSERT_TRUE(full);
  EXPECT_EQ(client.write_ptp(id, client_ptp_bytes_of(chunk), chunk.size()), 0u);
  const PtpStatus queued = client.ptp_status(id);
  EXPECT_LE(queued.queued_output, 200000u + 4 * 4);
  EXPECT_EQ(queued.unsent_payload, queued.queued_output - 4);
}

TEST_F(ClientPtpTest, BlocksUpToTheLimitAreReadAndALargerOneEndsTheStream) {
  ScriptedPair pair;
  AdhocClient client(clock.source());
  ScriptedConnection ctl = join(client, pair);
  std::int32_t id = 0;
  ScriptedConnection relay = establish(client, pair, id, 300000);
  ASSERT_NE(id, 0);

  const std::string largest(102400, 'L');
  const std::string split = block_of("hello") + block_of(largest);
  relay.send(split.substr(0, 7));
  ASSERT_TRUE(wait_passes(client, 5));
  EXPECT_EQ(client.ptp_status(id).waiting, 0u);
  relay.send(split.substr(7));
  ASSERT_TRUE(wait_until([&] { return client.ptp_status(id).waiting == 5 + 102400; }));
  EXPECT_EQ(count_lines("[adhoc-net] relay < ptp 1 data 102400"), 1u);
  EXPECT_EQ(read_out(client, id, 3), "hel");
  EXPECT_EQ(read_out(client, id, 2), "lo");

  relay.send(header_of(102401));
  ASSERT_TRUE(wait_for_lines("[adhoc] the relay sent an oversized stream block; closing the stream"));
  EXPECT_TRUE(relay.wait_closed());
  ASSERT_TRUE(wait_until([&] { return client.ptp_status(id).state == kPtpDisconnected; }));
  EXPECT_EQ(count_lines("[adhoc] stream to " + format_mac(client_mac(2)) + " closed"), 1u);
  // What came before stays readable; nothing is written any more.
  EXPECT_EQ(read_out(client, id, 200000), largest);
  EXPECT_EQ(client.write_ptp(id, client_ptp_bytes_of("x"), 1), 0u);
  const PtpStatus status = client.ptp_status(id);
  EXPECT_EQ(status.bytes_received, 102405u);
  // A stream is never opened again.
  clock.advance_ms(10000);
  ASSERT_TRUE(wait_passes(client, 5));
  EXPECT_FALSE(pair.relay_pending());
}

TEST_F(ClientPtpTest, AFullReceiveBufferStopsReadingUntilTheGameReads) {
  ScriptedPair pair;
  AdhocClient client(clock.source());
  ScriptedConnection ctl = join(client, pair);
  std::int32_t id = 0;
  ScriptedConnection relay = establish(client, pair, id, 8192);
  ASSERT_NE(id, 0);

  relay.send(block_of(std::string(8192, 'a')));
  ASSERT_TRUE(wait_until([&] { return client.ptp_status(id).waiting == 8192; }));
  relay.send(block_of(std::string(100, 'b')));
  ASSERT_TRUE(wait_passes(client, 20));
  EXPECT_EQ(client.ptp_status(id).waiting, 8192u);
  EXPECT_EQ(count_lines("[adhoc-net] relay < ptp 1 data 100"), 0u);
  // One byte read: the next pass reads the connection again.
  EXPECT_EQ(read_out(client, id, 1), "a");
  ASSERT_TRUE(wait_until([&] { return client.ptp_status(id).waiting == 8191 + 100; }));
  EXPECT_EQ(read_out(client, id, 9000), std::string(8191, 'a') + std::string(100, 'b'));
}

// A peer's stream of empty blocks keeps the link thread busy pass after
// pass; the game's calls still get in between two passes instead of waiting
// until the flood stops.
TEST_F(ClientPtpTest, AFloodOfEmptyBlocksDoesNotKeepTheGamesCallsWaiting) {
  ScriptedPair pair;
  AdhocClient client(clock.source());
  ScriptedConnection ctl = join(client, pair);
  std::int32_t id = 0;
  ScriptedConnection relay = establish(client, pair, id, 1000);
  ASSERT_NE(id, 0);
  // 6 MB of empty blocks (about 1.5 million), sent while the game asks.
  const std::string flood(std::size_t{6} << 20, '\0');
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    relay.send(flood);
    sent = true;
  });
  std::uint64_t calls = 0;
  std::uint64_t most_passes = 0;
  for (; calls < 200 && !sent.load(); ++calls) {
    const std::uint64_t before = client.passes();
    EXPECT_EQ(client.ptp_status(id).state, kPtpEstablished);
    most_passes = std::max(most_passes, client.passes() - before);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  testing_support::join_within(sender, "the relay's flood of empty blocks");
  // A call waits at most for the end of the pass under way.
  EXPECT_LE(most_passes, 2u) << "over " << calls << " calls";
  EXPECT_GE(calls, 5u) << "the flood passed before the game asked";
}

TEST_F(ClientPtpTest, LeavingTheGroupEndsStreamsAndEmptiesListeners) {
  ScriptedPair pair;
  AdhocClient client(clock.source());
  ScriptedConnection ctl = join(client, pair);
  std::int32_t established = 0;
  ScriptedConnection relay = establish(client, pair, established, 1000);
  ASSERT_NE(established, 0);
  const std::int32_t listener = client.listen_ptp(300, 1000, 4);
  ScriptedConnection listen_relay = pair.relay->accept();
  ASSERT_GE(listen_relay.socket, 0);
  EXPECT_EQ(listen_relay.read(kRelayInitLength).size(), kRelayInitLength);
  listen_relay.send(build_peer_record(client_mac(3), 30));
  ASSERT_TRUE(wait_until([&] { return client.ptp_status(listener).waiting == 1; }));
  relay.send(block_of("kept"));
  ASSERT_TRUE(wait_until([&] { return client.ptp_status(established).waiting == 4; }));

  client.join_group("Other");
  EXPECT_TRUE(relay.wait_closed());
  EXPECT_TRUE(listen_relay.wait_closed());
  ASSERT_TRUE(wait_for_lines("[adhoc-net] stream 1 lost with the group"));
  EXPECT_EQ(client.ptp_status(established).state, kPtpDisconnected);
  EXPECT_EQ(client.ptp_status(listener).waiting, 0u);
  EXPECT_EQ(read_out(client, established, 10), "kept");

  // A stream still connecting when the group goes is refused.
  const std::int32_t connecting = client.open_ptp(101, client_mac(2), 200, 1000, 0, 5);
  EXPECT_EQ(client.ptp_status(connecting).state, kPtpConnecting);
  client.leave_group();
  EXPECT_EQ(client.ptp_status(connecting).state, kPtpRefused);

  // Stopping closes every socket for good.
  client.stop();
  ASSERT_TRUE(wait_passes(client, 3));
  EXPECT_EQ(client.ptp_status(listener).state, 0);
  EXPECT_EQ(client.ptp_status(established).state, 0);
}

TEST_F(ClientPtpTest, TwoLinksOfTheServerStreamBothWaysAndSeeTheOtherClose) {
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

  const std::int32_t listener = ann.listen_ptp(500, 300000, 1);
  ASSERT_TRUE(wait_for_lines("listening socket " + format_mac(client_mac(1)) + " port 500"));
  const std::int32_t outgoing = bea.open_ptp(600, client_mac(1), 500, 300000, 200000, 5);
  std::int32_t accepted = 0;
  ASSERT_TRUE(wait_until([&] { return (accepted = ann.accept_ptp(listener)) != 0; }));
  ASSERT_TRUE(wait_until([&] { return bea.ptp_status(outgoing).state == kPtpEstablished; }));

  std::string data(250000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  std::size_t sent = 0;
  std::string got;
  ASSERT_TRUE(wait_until([&] {
    if (sent < data.size()) sent += bea.write_ptp(outgoing, client_ptp_bytes_of(data) + sent, data.size() - sent);
    got += read_out(ann, accepted, 65536);
    return got.size() == data.size();
  }));
  EXPECT_EQ(got, data);
  EXPECT_EQ(ann.write_ptp(accepted, client_ptp_bytes_of("back"), 4), 4u);
  ASSERT_TRUE(wait_until([&] { return bea.ptp_status(outgoing).waiting == 4; }));
  EXPECT_EQ(read_out(bea, outgoing, 10), "back");

  // The accepting end closes while the other end has not read its last
  // bytes: they stay readable after the stream is disconnected.
  EXPECT_EQ(ann.write_ptp(accepted, client_ptp_bytes_of("last words"), 10), 10u);
  ASSERT_TRUE(wait_until([&] { return bea.ptp_status(outgoing).waiting == 10; }));
  ann.close_ptp(accepted);
  ASSERT_TRUE(wait_until([&] { return bea.ptp_status(outgoing).state == kPtpDisconnected; }));
  EXPECT_EQ(read_out(bea, outgoing, 100), "last words");
  ann.shutdown();
  bea.shutdown();
  server.stop();
}

}  // namespace
}  // namespace velmora::adhoc::testing
