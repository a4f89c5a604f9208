// The relay's work per cycle. Many players flood one receiver with small
// datagrams, each keeping its socket full, while an honest pair (players
// not involved) trade a datagram: the receives and sends the server makes
// between the honest datagram's arrival at its socket and its delivery do
// not grow with the number of flooders. The server's cycles run on the
// test's thread with its clock standing still; the verdict is a count of
// system calls, and every loop is bounded in cycles.

#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace velmora::adhoc::testing {
namespace {

Mac cycle_mac(int kind, int n) {
  return Mac{0x02, static_cast<std::uint8_t>(kind), 0, 0, static_cast<std::uint8_t>(n >> 8),
             static_cast<std::uint8_t>(n)};
}

std::string cycle_datagrams(const Mac& to, int count, std::uint32_t size) {
  std::string frames;
  for (int d = 0; d < count; ++d) {
    append_datagram_header(frames, DatagramHeader{to, 7, size});
    frames.append(size, 'f');
  }
  return frames;
}

// Sends what the kernel takes of pending.
void cycle_push(int socket, std::string& pending) {
  while (!pending.empty()) {
    const ssize_t n = ::send(socket, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return;
    pending.erase(0, static_cast<std::size_t>(n));
  }
}

// Reads everything there is; the bytes read.
std::size_t cycle_drain(int socket) {
  std::size_t total = 0;
  char buffer[65536];
  for (int i = 0; i < 1024; ++i) {
    const ssize_t n = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  return total;
}

class RelayCycle : public DrivenServerTest, public ::testing::WithParamInterface<int> {
 protected:
  // A player logged in (in group C) with a datagram socket on port 7.
  int datagram_socket(const Mac& mac, const char* from) {
    if (player_in_group(mac, from, "C") < 0) return -1;
    const std::vector<int> opened = open_driven({RelayInit{kRelayDatagram, mac, 7, Mac{}, 0}}, from);
    return opened.size() == 1 ? opened[0] : -1;
  }
};

// S flooders (16 logins an address, each address its own /16) send Rae 8
// datagrams of 1 byte every cycle, so that each is ready in every cycle
// (as a flooder behind a small window is), and Rae reads everything every
// cycle; Amy sends Bo one datagram of 512 bytes. The server reads it and
// sends it on within two cycles (should the relay's input budget be spent,
// Amy's socket reads the datagram's header, then its data), each with at
// most kRelayBusyReadsPerCycle receives of the flood,
// Amy's own receive, kRelayDatagramSendsPerCycle sends to Rae and one to
// Bo: 52 calls at most, with 8 flooders as with 200. (Old: every ready
// flooder was read each cycle, up to 8 receives each, and Rae was sent
// 2 KiB batches up to 512 KiB a cycle: with 200 flooders the datagram
// waited for hundreds of receives.)
TEST_P(RelayCycle, AnHonestDatagramWaitsForABoundedCycleWhateverTheFloodsSize) {
  const int senders = GetParam();
  const Mac rae = cycle_mac(0x50, 1);
  const int rae_socket = datagram_socket(rae, "127.55.0.1");
  ASSERT_GE(rae_socket, 0);
  const Mac amy = cycle_mac(0x71, 1);
  const Mac bo = cycle_mac(0x71, 2);
  const int amy_socket = datagram_socket(amy, "127.11.0.1");
  const int bo_socket = datagram_socket(bo, "127.12.0.1");
  ASSERT_GE(amy_socket, 0);
  ASSERT_GE(bo_socket, 0);
  std::vector<int> flooders;
  for (int i = 0; i < senders; ++i) {
    const std::string from = "127." + std::to_string(60 + i / 16) + ".0.1";
    const int socket = datagram_socket(cycle_mac(0x51, i), from.c_str());
    ASSERT_GE(socket, 0) << "flooder " << i;
    flooders.push_back(socket);
  }
  const std::string flood = cycle_datagrams(rae, 8, 1);
  std::vector<std::string> pending(flooders.size());
  const auto flood_cycle = [&] {
    for (std::size_t f = 0; f < flooders.size(); ++f) {
      if (pending[f].size() < 65536) pending[f] += flood;
      cycle_push(flooders[f], pending[f]);
    }
    impl.cycle(0);
    cycle_drain(rae_socket);
  };
  // The flood under way: every flooder ready in every cycle.
  for (int i = 0; i < 64; ++i) flood_cycle();
  ASSERT_GT(impl.relayed_messages, 0u);

  const std::string honest = cycle_datagrams(bo, 1, 512);
  std::string delivered;
  append_datagram_header(delivered, DatagramHeader{amy, 7, 512});
  delivered.append(512, 'f');
  ASSERT_EQ(::send(amy_socket, honest.data(), honest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(honest.size()));
  // (The flood's datagrams of this cycle are sent after it, and come in the
  // same cycle.)
  const std::uint64_t calls_before = impl.relay_receive_calls + impl.relay_send_calls;
  std::string got;
  int cycles = 0;
  for (; cycles < 1000 && got.size() < delivered.size(); ++cycles) {
    // The flood goes on meanwhile.
    flood_cycle();
    char buffer[1024];
    const ssize_t n = ::recv(bo_socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
  }
  const std::uint64_t calls = impl.relay_receive_calls + impl.relay_send_calls - calls_before;
  std::printf("[relay] beside %d flooders the honest datagram took %d cycles and %llu receives and sends\n", senders,
              cycles, static_cast<unsigned long long>(calls));
  ASSERT_EQ(got, delivered) << "Bo never got Amy's datagram";
  EXPECT_LE(cycles, 2) << "Amy's datagram waited for more than two cycles";
  EXPECT_LE(calls, 2 * (kRelayBusyReadsPerCycle + 1 + kRelayDatagramSendsPerCycle + 1))
      << "receives and sends between the datagram's arrival and its delivery";
}

INSTANTIATE_TEST_SUITE_P(Flooders, RelayCycle, ::testing::Values(8, 200));

}  // namespace
}  // namespace velmora::adhoc::testing
