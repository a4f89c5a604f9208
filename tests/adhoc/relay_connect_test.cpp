// Connects waiting for their accept. One that waits is idle: the server
// looks at it when what it waits for happens (its request can be delivered,
// its accept comes, its time is up), never cycle after cycle, so the work
// of a cycle does not follow how many connects sit waiting. Their outcomes
// stay what they were: a request is delivered once its listening socket is
// there and has room, a connect is paired by its accept, and one that is
// not accepted closes 5 s after its delivery (or after its TCP connection
// was accepted, while it was not delivered). The server's cycles run on the
// test's thread with its clock standing still unless the test moves it;
// every loop is bounded in cycles.

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "adhoc/adhoc_log.h"
#include "server_fixture.h"

namespace velmora::adhoc::testing {
namespace {

Mac connect_test_mac(int n) {
  return Mac{0x02, 0x73, 0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)};
}

class RelayConnect : public DrivenServerTest {
 protected:
  void SetUp() override {
    DrivenServerTest::SetUp();
    // Both ends of a few thousand sockets live in this process.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 8192) {
      limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 8192 : std::min<rlim_t>(8192, limit.rlim_max);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // A kernel budget with a place for every relay connection the server
    // takes (2048 places of 64 KiB: 128 MiB, and as much for windows).
    impl.relay_kernel_budget = std::size_t{256} << 20;
    impl.relay_kernel_own_budget = std::size_t{128} << 20;
  }

  // Connections of kind 3 without a partner that are not closing.
  std::size_t waiting() const {
    std::size_t count = 0;
    for (const auto& [id, connection] : impl.relay) {
      count += connection.kind == 3 && connection.partner == 0 && !connection.link.closing ? 1 : 0;
    }
    return count;
  }

  // Whether the server still has the waiting connect at mac and port.
  bool still_waits(const Mac& mac, std::uint16_t own_port) {
    const RelayConnection* connection = driven_relay(3, mac, own_port);
    return connection != nullptr && connection->partner == 0;
  }

  // Receives what has come on socket onto bytes, without waiting.
  static void take(int socket, std::string& bytes) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Runs cycles, taking what comes on socket, until bytes holds at least
  // count bytes.
  bool take_until(int socket, std::string& bytes, std::size_t count) {
    return cycle_until(
        [&] {
          take(socket, bytes);
          return bytes.size() >= count;
        });
  }

  // Moves the server's clock and runs a few cycles.
  void advance_and_cycle(std::int64_t ms) {
    advance_ms(ms);
    for (int i = 0; i < 4; ++i) impl.cycle(0);
  }
};

// Logins from four addresses in two /16s (10 from each) each open connects
// to Ben (127.3.0.1): half to his listening socket on port 1 (delivered at
// once) and half to his port 2, where nothing listens yet; one of the
// first login's asks for port 3, where nothing ever listens. The first
// login's connect on port 101 sends a block while it waits. Once they are
// in, 50 cycles see no event of a relay connection and look at none: the
// same with 2,000 waiting connects as with 200. (Old: every waiting connect
// was looked at in every cycle, for its delivery and its time-out, so a
// holder of many logins filling the relay with connects to listeners that
// never accept made every cycle walk them all.)
//
// What they wait for still comes. 3 s later Ben listens on port 2: every
// request for it reaches him at once, and he accepts the connect on port
// 101, which gets his peer record while he gets its own and the block it
// sent. 5 s after they came (strictly more: at 5.001 s) the connects
// delivered at once close with "was not accepted" and the one for port 3
// with "found no listening socket"; those for port 2 wait until 5 s after
// their delivery, and close at 8.001 s. Only the stream is left.
class RelayConnectIdle : public RelayConnect, public ::testing::WithParamInterface<int> {};

TEST_P(RelayConnectIdle, WaitingConnectsCostACycleNothingUntilWhatTheyWaitForHappens) {
  const int per_login = GetParam();
  constexpr int kLogins = 40;
  const char* const kAddresses[] = {"127.1.0.1", "127.1.0.2", "127.2.0.1", "127.2.0.2"};
  const Mac ben = connect_test_mac(1000);
  ASSERT_GE(log_in_driven(ben, "Ben", "127.3.0.1"), 0);
  const std::vector<int> listener = open_driven({RelayInit{kRelayListen, ben, 1, Mac{}, 0}}, "127.3.0.1");
  ASSERT_EQ(listener.size(), 1u);

  // The port connect j of login l asks for.
  const auto target = [](int l, int j) -> std::uint16_t { return l == 0 && j == 0 ? 3 : j % 2 == 0 ? 2 : 1; };
  int to_port_1 = 0;
  int to_port_2 = 0;
  int accepted_socket = -1;
  int nowhere_socket = -1;
  const std::string block = [] {
    std::string bytes;
    put_u32(bytes, 5);
    return bytes + "early";
  }();
  for (int l = 0; l < kLogins; ++l) {
    const char* from = kAddresses[l % 4];
    ASSERT_GE(log_in_driven(connect_test_mac(l), "C" + std::to_string(l), from), 0) << "login " << l;
    for (int j = 0; j < per_login; ++j) {
      const int s = connect_driven(relay_port_for(port), from);
      ASSERT_GE(s, 0) << "login " << l << " connect " << j;
      std::string init = build_relay_init(
          RelayInit{kRelayConnect, connect_test_mac(l), static_cast<std::uint16_t>(100 + j), ben, target(l, j)});
      if (l == 0 && j == 1) {
        init += block;
        accepted_socket = s;
      }
      ASSERT_EQ(::send(s, init.data(), init.size(), MSG_NOSIGNAL), static_cast<ssize_t>(init.size()));
      if (target(l, j) == 1) ++to_port_1;
      if (target(l, j) == 2) ++to_port_2;
      if (target(l, j) == 3) nowhere_socket = s;
    }
    const std::size_t expected = static_cast<std::size_t>((l + 1) * per_login);
    ASSERT_TRUE(cycle_until([&] { return waiting() == expected; }, 20000))
        << waiting() << " connects waiting after login " << l << ", " << expected << " expected";
  }
  const std::size_t all = static_cast<std::size_t>(kLogins * per_login);
  // Ben's listening socket has been sent a peer record for each connect to
  // port 1.
  std::string records;
  ASSERT_TRUE(take_until(listener[0], records, static_cast<std::size_t>(to_port_1) * kPeerRecordLength))
      << records.size() / kPeerRecordLength << " of " << to_port_1 << " requests reached Ben";
  for (int i = 0; i < 8; ++i) impl.cycle(0);

  const std::uint64_t wakes = impl.relay_wakes;
  const std::uint64_t examined = impl.relay_examined;
  for (int i = 0; i < 50; ++i) impl.cycle(0);
  std::printf("[relay] %zu waiting connects: 50 cycles looked at %zu connections, %llu relay events\n", all,
              impl.relay_active.size(), static_cast<unsigned long long>(impl.relay_wakes - wakes));
  EXPECT_EQ(impl.relay_active.size(), 0u) << "connections the cycles still look at beside " << all
                                          << " waiting connects";
  EXPECT_EQ(impl.relay_wakes - wakes, 0u) << "events woke the server while nothing moved";
  EXPECT_EQ(impl.relay_examined - examined, 0u) << "connections looked at while nothing moved";
  EXPECT_EQ(waiting(), all);

  // 3 s later Ben listens on port 2 and accepts the connect on port 101.
  advance_ms(3000);
  const std::vector<int> second = open_driven({RelayInit{kRelayListen, ben, 2, Mac{}, 0}}, "127.3.0.1");
  ASSERT_EQ(second.size(), 1u);
  std::string second_records;
  ASSERT_TRUE(take_until(second[0], second_records, static_cast<std::size_t>(to_port_2) * kPeerRecordLength))
      << second_records.size() / kPeerRecordLength << " of " << to_port_2 << " requests for port 2 reached Ben";
  const std::vector<int> accept_end = open_driven({RelayInit{kRelayAccept, ben, 1, connect_test_mac(0), 101}}, "127.3.0.1");
  ASSERT_EQ(accept_end.size(), 1u);
  std::string to_ben;
  ASSERT_TRUE(take_until(accept_end[0], to_ben, kPeerRecordLength + block.size()));
  EXPECT_EQ(to_ben, build_peer_record(connect_test_mac(0), 101) + block);
  std::string to_connect;
  ASSERT_TRUE(take_until(accepted_socket, to_connect, kPeerRecordLength));
  EXPECT_EQ(to_connect, build_peer_record(ben, 1));
  EXPECT_EQ(impl.build_status(impl.cycle_ns).streams, 1u);
  for (int i = 0; i < 8; ++i) impl.cycle(0);
  EXPECT_EQ(impl.relay_active.size(), 0u) << "connections the cycles still look at after the accept";

  // 5 s after they came: all still wait.
  advance_and_cycle(2000);
  EXPECT_EQ(waiting(), all - 1) << "connects closed before their time";
  // 5.001 s: those delivered at once, and the one never delivered, close.
  advance_and_cycle(1);
  EXPECT_EQ(waiting(), static_cast<std::size_t>(to_port_2)) << "connects left 5.001 s after they came";
  EXPECT_FALSE(still_waits(connect_test_mac(0), 100));
  EXPECT_FALSE(still_waits(connect_test_mac(kLogins - 1), 101));
  EXPECT_TRUE(still_waits(connect_test_mac(kLogins - 1), 100));
  EXPECT_TRUE(log_contains("stream request " + format_mac(connect_test_mac(0)) + " port 100 found no listening socket"));
  EXPECT_TRUE(log_contains("stream request " + format_mac(connect_test_mac(kLogins - 1)) + " port 101 was not accepted"));
  // 8 s (5 s after the delivery for port 2): they wait; 8.001 s: they close.
  advance_and_cycle(2999);
  EXPECT_EQ(waiting(), static_cast<std::size_t>(to_port_2)) << "connects closed before 5 s after their delivery";
  advance_and_cycle(1);
  EXPECT_EQ(waiting(), 0u) << "connects outlived 5 s after their delivery";
  EXPECT_TRUE(log_contains("stream request " + format_mac(connect_test_mac(kLogins - 1)) + " port 100 was not accepted"));
  EXPECT_EQ(impl.build_status(impl.cycle_ns).streams, 1u);
  char byte = 0;
  EXPECT_EQ(::recv(nowhere_socket, &byte, 1, MSG_DONTWAIT), 0) << "the connect for port 3 was not closed";
  for (int i = 0; i < 8; ++i) impl.cycle(0);
  EXPECT_EQ(impl.relay_active.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Counts, RelayConnectIdle, ::testing::Values(5, 50),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param * 40) + "Connects";
                         });

// Ann (127.0.51.1) streams to Bea (127.0.52.1), who does not read, until
// Bea's address holds its whole share of the relay output (a quarter of a
// 64 KiB budget; a last block fills it to the byte). Ann's connect on port
// 10 to Bea's listening socket then finds no room for its request: it
// waits, idle, and Bea hears nothing of it. 2 s later Bea reads her stream;
// output is given back and the request reaches her listening socket then.
// Not accepted, the connect closes 5 s after that delivery (at 7.001 s,
// not at 5.001 s). (Old: a request without room was tried again in every
// cycle, its connect looked at each time.)
TEST_F(RelayConnect, ARequestWithoutRoomIsDeliveredOnceOutputIsGivenBack) {
  impl.relay_budget = std::size_t{64} << 10;
  const std::size_t share = impl.relay_budget * kMaxRelayConnectionsPerAddress / kMaxRelayConnections;
  const Mac ann = connect_test_mac(2001);
  const Mac bea = connect_test_mac(2002);
  ASSERT_GE(log_in_driven(ann, "Ann", "127.0.51.1"), 0);
  ASSERT_GE(log_in_driven(bea, "Bea", "127.0.52.1"), 0);
  const std::vector<int> bea_listener = open_driven({RelayInit{kRelayListen, bea, 1, Mac{}, 0}}, "127.0.52.1");
  const std::vector<int> sender = open_driven({RelayInit{kRelayConnect, ann, 9, bea, 1}}, "127.0.51.1");
  const std::vector<int> reader = open_driven({RelayInit{kRelayAccept, bea, 1, ann, 9}}, "127.0.52.1", 2048);
  ASSERT_EQ(bea_listener.size(), 1u);
  ASSERT_EQ(sender.size(), 1u);
  ASSERT_EQ(reader.size(), 1u);
  const RelayConnection* listening = driven_relay(2, bea, 1);
  ASSERT_NE(listening, nullptr);
  std::string records;
  ASSERT_TRUE(take_until(bea_listener[0], records, kPeerRecordLength));
  records.clear();
  const auto held = [&] {
    const auto found = impl.queued_by_address.find(listening->link.address_text);
    return found == impl.queued_by_address.end() ? std::size_t{0} : found->second;
  };

  // Blocks of at most 8 KiB, each as long as Bea's share has room for,
  // until her end's kernel takes nothing more (its send refused, what it
  // holds all unsent: her window is shut); then one that fills the share
  // to the byte.
  const RelayConnection* into = driven_relay(3, ann, 9);
  ASSERT_NE(into, nullptr);
  const RelayConnection* out_of = &impl.relay.at(into->partner);
  const auto forward = [&](std::size_t length) {
    std::string bytes;
    put_u32(bytes, static_cast<std::uint32_t>(length));
    bytes.append(length, 'b');
    std::size_t sent = 0;
    return cycle_until([&] {
      if (sent < bytes.size()) {
        const ssize_t n = ::send(sender[0], bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      // Sent, read by the server and forwarded.
      int unsent = 0;
      int unread = 0;
      ::ioctl(sender[0], SIOCOUTQ, &unsent);
      ::ioctl(into->link.socket, SIOCINQ, &unread);
      return sent == bytes.size() && unsent == 0 && unread == 0 && unhandled(*into) == 0;
    });
  };
  const auto shut = [&] {
    int queued = 0;
    int unsent = 0;
    ::ioctl(out_of->link.socket, SIOCOUTQ, &queued);
    ::ioctl(out_of->link.socket, SIOCOUTQNSD, &unsent);
    return out_of->link.send_blocked && queued > 0 && queued == unsent;
  };
  for (int round = 0; round < 400 && !shut(); ++round) {
    ASSERT_LE(held(), share);
    ASSERT_GE(share - held(), 4 + std::size_t{1024}) << "Bea's share is spent before her window is shut";
    ASSERT_TRUE(forward(std::min<std::size_t>(8192, share - held() - 4))) << "a block that fits was not forwarded";
    cycle_until(shut, 20000);
  }
  ASSERT_TRUE(shut()) << "Bea's window never shut";
  ASSERT_LE(held(), share);
  if (share - held() >= kPeerRecordLength) {
    ASSERT_TRUE(forward(share - held() - 4)) << "the last block was not forwarded";
  }
  ASSERT_EQ(held(), share);
  ASSERT_TRUE(shut());
  ASSERT_FALSE(impl.output_room(*listening, kPeerRecordLength, nullptr)) << "Bea's share was not spent";

  const std::vector<int> ann_connect = open_driven({RelayInit{kRelayConnect, ann, 10, bea, 1}}, "127.0.51.1");
  ASSERT_EQ(ann_connect.size(), 1u);
  const RelayConnection* connect = driven_relay(3, ann, 10);
  ASSERT_NE(connect, nullptr);
  for (int i = 0; i < 20; ++i) impl.cycle(0);
  EXPECT_FALSE(connect->request_delivered) << "a request was delivered without room";
  EXPECT_FALSE(connect->active) << "the connect waiting for room is looked at in every cycle";
  take(bea_listener[0], records);
  EXPECT_EQ(records, "");

  // 2 s later Bea reads her stream.
  advance_ms(2000);
  std::string streamed;
  ASSERT_TRUE(cycle_until(
      [&] {
        take(reader[0], streamed);
        take(bea_listener[0], records);
        return records.size() >= kPeerRecordLength;
      },
      200000))
      << "the request never reached Bea's listening socket";
  EXPECT_EQ(records, build_peer_record(ann, 10));
  EXPECT_GT(streamed.size(), 0u);

  // 5 s after it came it still waits; 5 s after its delivery it closes.
  advance_and_cycle(3001);
  EXPECT_TRUE(still_waits(ann, 10)) << "the connect timed out 5 s after it came, not after its delivery";
  advance_and_cycle(1999);
  EXPECT_TRUE(still_waits(ann, 10)) << "the connect timed out before 5 s after its delivery";
  advance_and_cycle(1);
  EXPECT_FALSE(still_waits(ann, 10)) << "the connect outlived 5 s after its delivery";
  EXPECT_TRUE(log_contains("stream request " + format_mac(ann) + " port 10 was not accepted"));
  char byte = 0;
  EXPECT_EQ(::recv(ann_connect[0], &byte, 1, MSG_DONTWAIT), 0) << "Ann's connect was not closed";
}

}  // namespace
}  // namespace velmora::adhoc::testing
