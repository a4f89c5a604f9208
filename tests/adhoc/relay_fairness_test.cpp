// A slow receiver's datagram queue is shared by who sends, as one holder
// can multiply senders: by network first, then by login within a network.
// Many logins from a few networks flood one receiver whose socket takes a
// fixed amount each cycle; an honest player from elsewhere sends it a
// numbered datagram now and then. The server's cycles run on the test's
// thread with its clock standing still, so every verdict is a count of
// datagrams; loopback delivery is at once, and the loops are bounded in
// cycles.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace velmora::adhoc::testing {
namespace {

Mac fairness_mac(int n) { return Mac{0x02, 0x61, 0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}; }

// Sends what the kernel takes of pending from s, without waiting.
void fairness_push(int s, std::string& pending) {
  while (!pending.empty()) {
    const ssize_t sent = ::send(s, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent <= 0) return;
    pending.erase(0, static_cast<std::size_t>(sent));
  }
}

constexpr std::uint32_t kFairFloodBytes = 1024;
constexpr std::uint32_t kFairHonestBytes = 256;
constexpr std::size_t kFairFloodFrame = kDatagramHeaderLength + kFairFloodBytes;

struct FairnessCase {
  const char* name;
  // The flooding addresses, each with logins_per_address logins.
  std::vector<const char*> flood_addresses;
  int logins_per_address;
  // How many networks (IPv4 /16s) the flood comes from, and where the
  // honest player is.
  std::size_t flood_networks;
  const char* honest_address;
  // The rounds of the networks an honest datagram may wait: one when its
  // network is its own, two when it shares its /16 with a flood (its /24
  // takes its turn within the /16's turns).
  std::size_t rounds;
};

void PrintTo(const FairnessCase& c, std::ostream* out) { *out << c.name; }

class RelayFairness : public DrivenServerTest, public ::testing::WithParamInterface<FairnessCase> {
 protected:
  // Every relay connection's kernel buffers stay small, so what Rae does not
  // take yet waits in the server's queue, where the order is decided.
  void SetUp() override {
    DrivenServerTest::SetUp();
    impl.relay_kernel_own_budget = 0;
  }
};

// Rae's socket takes 5,000 bytes a cycle. Each cycle, 12 of the flooding
// logins, in turn, send her a datagram of 1 KiB (about 12 KiB a cycle, so
// her queue fills and the flood is cut); Hal sends her a numbered datagram
// of 256 bytes every 10 cycles, 50 in all. Every one of Hal's datagrams
// reaches her, and the flood datagrams that reach her between his send and
// its arrival are no more than what the kernels and a batch hold (two
// buffers of 8 KiB and 2 KiB: 18 frames of 1,038 bytes) and a round of the
// flooding networks, each a quantum (1,536 bytes: at most 2 such frames a
// turn): a number set by the networks, whatever the logins behind them.
// (Old: the queue was shared by login, so Hal waited a round of some 50
// logins, and each login with nothing queued went ahead of him.)
TEST_P(RelayFairness, AnHonestSendersDatagramsWaitAboutOneRoundOfTheNetworks) {
  const FairnessCase& c = GetParam();
  const Mac rae = fairness_mac(1);
  const Mac hal = fairness_mac(2);
  ASSERT_GE(log_in_driven(rae, "rae", "127.13.0.1"), 0);
  ASSERT_GE(log_in_driven(hal, "hal", c.honest_address), 0);
  const std::vector<int> reader = open_driven({RelayInit{kRelayDatagram, rae, 5, Mac{}, 0}}, "127.13.0.1", 4096);
  ASSERT_EQ(reader.size(), 1u);
  // Hal's socket comes first, so a cycle hands his datagram to Rae's queue
  // before the flood's of that cycle.
  const std::vector<int> honest = open_driven({RelayInit{kRelayDatagram, hal, 5, Mac{}, 0}}, c.honest_address);
  ASSERT_EQ(honest.size(), 1u);
  std::vector<int> flooders;
  std::vector<Mac> flood_macs;
  for (const char* address : c.flood_addresses) {
    for (int l = 0; l < c.logins_per_address; ++l) {
      const Mac mac = fairness_mac(100 + static_cast<int>(flood_macs.size()));
      ASSERT_GE(log_in_driven(mac, "flood" + std::to_string(flood_macs.size()), address), 0) << address;
      const std::vector<int> opened = open_driven({RelayInit{kRelayDatagram, mac, 5, Mac{}, 0}}, address);
      ASSERT_EQ(opened.size(), 1u) << address;
      flooders.push_back(opened[0]);
      flood_macs.push_back(mac);
    }
  }

  std::string flood;
  append_datagram_header(flood, DatagramHeader{rae, 5, kFairFloodBytes});
  flood.append(kFairFloodBytes, 'f');
  std::vector<std::string> pending(flooders.size());
  constexpr int kHonest = 50;
  constexpr std::size_t kFloodPerCycle = 8;
  std::vector<std::size_t> sent_at(kHonest, 0);  // flood datagrams Rae had when each was sent
  std::vector<std::size_t> ahead(kHonest, 0);
  std::vector<bool> arrived(kHonest, false);
  std::size_t flood_got = 0;
  std::size_t received = 0;
  std::string got;
  const auto take = [&] {
    receive_frames(reader[0], 5000, got, received, [&](const DatagramHeader& header, const std::uint8_t* data) {
      if (header.mac == hal && header.length == kFairHonestBytes) {
        const std::uint32_t number = get_u32(data);
        if (number < kHonest && !arrived[number]) {
          arrived[number] = true;
          ahead[number] = flood_got - sent_at[number];
        }
      } else if (header.length == kFairFloodBytes) {
        ++flood_got;
      }
    });
  };
  std::size_t next_flooder = 0;
  for (int cycle = 0; cycle < 10 * kHonest + 200; ++cycle) {
    for (std::size_t k = 0; k < kFloodPerCycle; ++k) {
      pending[next_flooder] += flood;
      next_flooder = (next_flooder + 1) % flooders.size();
    }
    for (std::size_t f = 0; f < flooders.size(); ++f) fairness_push(flooders[f], pending[f]);
    if (cycle % 10 == 0 && cycle / 10 < kHonest) {
      const int number = cycle / 10;
      std::string datagram;
      append_datagram_header(datagram, DatagramHeader{rae, 5, kFairHonestBytes});
      put_u32(datagram, static_cast<std::uint32_t>(number));
      datagram.append(kFairHonestBytes - 4, 'h');
      sent_at[static_cast<std::size_t>(number)] = flood_got;
      ASSERT_EQ(::send(honest[0], datagram.data(), datagram.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(datagram.size()));
    }
    impl.cycle(0);
    take();
  }
  int count = 0;
  std::size_t most = 0;
  for (std::size_t n = 0; n < kHonest; ++n) {
    if (!arrived[n]) continue;
    ++count;
    most = std::max(most, ahead[n]);
  }
  std::printf("[relay] %s: %d of %d of Hal's datagrams arrived, at most %zu flood datagrams ahead of one (%zu in all)\n",
              c.name, count, kHonest, most, flood_got);
  EXPECT_EQ(count, kHonest) << "Hal's datagrams lost beside the flood";
  constexpr std::size_t kKernelFrames = 18;  // (2 * 8192 + 2048) / 1038, rounded up
  constexpr std::size_t kFramesPerTurn = 2;  // a quantum of 1,536 bytes, the last frame begun within it
  static_assert(kKernelFrames * kFairFloodFrame >= 2 * 8192 + kRelayDatagramBatchBytes);
  static_assert((kFramesPerTurn - 1) * kFairFloodFrame < kRelayFairQuantumBytes &&
                kFramesPerTurn * kFairFloodFrame >= kRelayFairQuantumBytes);
  EXPECT_LE(most, kKernelFrames + c.rounds * c.flood_networks * kFramesPerTurn)
      << "Hal's datagram waited behind more than a round of the " << c.flood_networks << " flooding networks ("
      << flooders.size() << " logins)";
  EXPECT_GT(impl.dropped_datagrams, 0u) << "the flood was never cut";
}

INSTANTIATE_TEST_SUITE_P(
    Floods, RelayFairness,
    ::testing::Values(
        FairnessCase{"ThreeNetworksOfSixteenLogins", {"127.60.0.1", "127.61.0.1", "127.62.0.1"}, 16, 3, "127.14.0.1", 1},
        FairnessCase{"TwoNetworksOfThirtyTwoLogins",
                     {"127.60.0.1", "127.60.0.2", "127.61.0.1", "127.61.0.2"},
                     16,
                     2,
                     "127.14.0.1",
                     1},
        FairnessCase{"HonestInAFloodedProvider", {"127.60.0.1", "127.61.0.1"}, 16, 2, "127.60.9.1", 2}),
    [](const ::testing::TestParamInfo<FairnessCase>& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::adhoc::testing
