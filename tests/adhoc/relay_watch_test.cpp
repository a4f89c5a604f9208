// What the server waits for on relay connections: exactly what it will do
// next. A connection is watched for input only while the server will read
// it, for output only while bytes wait that its socket refused; bytes on a
// listening socket are read and dropped whatever the budgets. So while
// nothing moves, no event wakes the server's wait and no send is tried.
// The server's cycles run on the test's thread with its clock standing
// still; every verdict is a count the server keeps or a kernel reading of
// its sockets, and every loop is bounded in cycles.

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace velmora::adhoc::testing {
namespace {

Mac watch_mac(int n) { return Mac{0x02, 0x71, 0, 0, 0, static_cast<std::uint8_t>(n)}; }

// Bytes the kernel holds received on a socket and not yet read.
int unread(int socket) {
  int bytes = 0;
  ::ioctl(socket, SIOCINQ, &bytes);
  return bytes;
}

class RelayWatch : public DrivenServerTest {
 protected:
  void player(const Mac& mac, const char* from) { ASSERT_GE(player_in_group(mac, from, "W"), 0) << from; }

  // Runs cycles and gives the relay events and refused sends they saw.
  struct Quiet {
    std::uint64_t wakes = 0;
    std::uint64_t refused = 0;
  };
  Quiet run_cycles(int count) {
    const std::uint64_t wakes = impl.relay_wakes;
    const std::uint64_t refused = impl.relay_sends_refused;
    for (int i = 0; i < count; ++i) impl.cycle(0);
    return Quiet{impl.relay_wakes - wakes, impl.relay_sends_refused - refused};
  }

  // Whether an end of a stream may not read for the relay input's budget.
  bool input_full() {
    for (const auto& [id, connection] : impl.relay) {
      if (connection.kind == 3 && impl.input_over_budget(connection)) return true;
    }
    return false;
  }

  // Sends what the kernel takes of pending, without waiting; the bytes sent.
  static std::size_t push(int s, std::string& pending) {
    std::size_t sent = 0;
    while (!pending.empty()) {
      const ssize_t n = ::send(s, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      pending.erase(0, static_cast<std::size_t>(n));
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }
};

// Ann (127.0.40.1) opens four streams to Ben (127.0.40.2, the same /24),
// fills them and Ben never reads; with the relay input's budget small,
// their network's share of it is spent; with the output's small, Ann's
// ends hold whole blocks that wait for room in it; and with the relay's
// own budgets, whole blocks that wait for Ben's ends to drain. Their listening sockets, idle
// before, each get a byte now and then. Once that settles, 50 cycles see
// no event, try no send and look at no connection: the listening sockets'
// bytes were read, the streams' stuck outputs wait for their sockets to
// have room, the ends whose input may not grow are not watched for it, and
// those whose blocks wait for their partner's output wait for its sends. When Ben reads, every
// byte Ann sent arrives. (Old: the listening sockets woke every cycle for
// bytes the server would not read, and every stuck output was sent again
// every cycle.)
struct StuckCase {
  const char* name;
  std::size_t input_budget;   // 0: the relay's own
  std::size_t output_budget;  // 0: the relay's own
};

class RelayWatchStuck : public RelayWatch, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(RelayWatchStuck, NothingWakesTheServerWhileStuckStreamsAndPokedListenersHoldStill) {
  const StuckCase& c = GetParam();
  if (c.input_budget != 0) impl.relay_input_budget = c.input_budget;
  if (c.output_budget != 0) impl.relay_budget = c.output_budget;
  const Mac ann = watch_mac(1);
  const Mac ben = watch_mac(2);
  ASSERT_NO_FATAL_FAILURE(player(ann, "127.0.40.1"));
  ASSERT_NO_FATAL_FAILURE(player(ben, "127.0.40.2"));
  const std::vector<int> ann_listener = open_driven({RelayInit{kRelayListen, ann, 1, Mac{}, 0}}, "127.0.40.1");
  const std::vector<int> ben_listener = open_driven({RelayInit{kRelayListen, ben, 1, Mac{}, 0}}, "127.0.40.2");
  ASSERT_EQ(ann_listener.size(), 1u);
  ASSERT_EQ(ben_listener.size(), 1u);
  constexpr int kStreams = 4;
  std::vector<int> senders;
  std::vector<int> readers;
  for (int k = 0; k < kStreams; ++k) {
    const auto own = static_cast<std::uint16_t>(10 + k);
    const std::vector<int> sender = open_driven({RelayInit{kRelayConnect, ann, own, ben, 1}}, "127.0.40.1");
    ASSERT_EQ(sender.size(), 1u);
    // Every accept names Ben's port 1: the server has taken this one once it
    // has one more paired accept end.
    const int accept_end = connect_driven(relay_port_for(port), "127.0.40.2");
    ASSERT_GE(accept_end, 0);
    const std::string init = build_relay_init(RelayInit{kRelayAccept, ben, 1, ann, own});
    ASSERT_EQ(::send(accept_end, init.data(), init.size(), MSG_NOSIGNAL), static_cast<ssize_t>(init.size()));
    ASSERT_TRUE(cycle_until([&] {
      int paired = 0;
      for (const auto& [id, connection] : impl.relay) paired += connection.kind == 4 && connection.partner != 0 ? 1 : 0;
      return paired == k + 1;
    })) << "the accept of stream " << k;
    const std::vector<int> reader{accept_end};
    ASSERT_EQ(read_bounded(sender[0], kPeerRecordLength).size(), kPeerRecordLength) << "stream " << k;
    ASSERT_EQ(read_bounded(reader[0], kPeerRecordLength).size(), kPeerRecordLength);
    senders.push_back(sender[0]);
    readers.push_back(reader[0]);
  }
  // Ben's peer records of the stream requests, read: the listeners idle.
  for (const int s : {ann_listener[0], ben_listener[0]}) {
    char records[4096];
    while (::recv(s, records, sizeof records, MSG_DONTWAIT) > 0) {
    }
  }
  run_cycles(8);

  // Ann fills every stream until nothing more moves.
  // Blocks of 4 KiB: the ends hold whole ones when their partner's output
  // passes its limit.
  std::string block;
  for (int b = 0; b < 16; ++b) {
    put_u32(block, 4096);
    block.append(4096, 's');
  }
  std::vector<std::string> pending(kStreams);
  std::size_t sent = 0;
  int still = 0;
  for (int i = 0; i < 2000 && still < 50; ++i) {
    std::size_t moved = 0;
    for (int k = 0; k < kStreams; ++k) {
      if (pending[static_cast<std::size_t>(k)].size() < block.size()) pending[static_cast<std::size_t>(k)] += block;
      moved += push(senders[static_cast<std::size_t>(k)], pending[static_cast<std::size_t>(k)]);
    }
    sent += moved;
    impl.cycle(0);
    still = moved == 0 ? still + 1 : 0;
  }
  ASSERT_GE(still, 50) << "Ann's streams never filled";
  if (c.input_budget != 0) {
    ASSERT_TRUE(input_full()) << "the network's share of the relay input was not spent";
  }

  // A byte on each listening socket, now and then.
  for (int round = 0; round < 3; ++round) {
    for (const int s : {ann_listener[0], ben_listener[0]}) ASSERT_EQ(::send(s, "x", 1, MSG_NOSIGNAL), 1);
    run_cycles(4);
  }
  run_cycles(8);
  const Quiet quiet = run_cycles(50);
  std::printf("[relay] %s: 50 cycles beside %d stuck streams: %llu relay events, %llu refused sends\n", c.name, kStreams,
              static_cast<unsigned long long>(quiet.wakes), static_cast<unsigned long long>(quiet.refused));
  EXPECT_EQ(quiet.wakes, 0u) << "events woke the server while nothing moved";
  EXPECT_EQ(quiet.refused, 0u) << "sends were tried on sockets that had refused them";
  EXPECT_EQ(impl.relay_active.size(), 0u) << "connections the cycles still looked at while nothing moved";
  EXPECT_EQ(impl.build_status(impl.cycle_ns).streams, static_cast<std::uint64_t>(kStreams));
  for (const auto& [id, connection] : impl.relay) {
    if (connection.kind == 2) {
      EXPECT_EQ(unread(connection.link.socket), 0) << "a listening socket's bytes were not read";
    }
  }

  // Ben reads, and Ann sends the rest of the blocks she began: every byte
  // arrives.
  std::size_t received = 0;
  const auto all_sent = [&] {
    for (const std::string& rest : pending) {
      if (!rest.empty()) return false;
    }
    return true;
  };
  char buffer[65536];
  for (int i = 0; i < 20000 && (received < sent || !all_sent()); ++i) {
    for (int k = 0; k < kStreams; ++k) sent += push(senders[static_cast<std::size_t>(k)], pending[static_cast<std::size_t>(k)]);
    for (const int s : readers) {
      for (;;) {
        const ssize_t n = ::recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        received += static_cast<std::size_t>(n);
      }
    }
    impl.cycle(0);
  }
  EXPECT_TRUE(all_sent()) << "Ann could not send the rest of her blocks";
  EXPECT_EQ(received, sent) << "the streams stalled once their readers read";
}

INSTANTIATE_TEST_SUITE_P(Budgets, RelayWatchStuck,
                         ::testing::Values(StuckCase{"InputBudgetSpent", std::size_t{1} << 20, 0},
                                           StuckCase{"OutputShareSpent", 0, std::size_t{1} << 20},
                                           StuckCase{"OwnBudgets", 0, 0}),
                         [](const ::testing::TestParamInfo<StuckCase>& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::adhoc::testing
