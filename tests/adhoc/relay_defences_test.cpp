// The relay's defences at their edges. Windows earned by movement: a
// direction that keeps moving keeps its window, one gone quiet is looked at
// once in two seconds, a trickle keeps the least bigger window, and a late
// stream gets windows back from the holder and the connection holding the
// most. A slow reader's queue: two floods share it evenly, a quiet sender
// waits first in line, the largest holder's oldest datagrams make room, and
// the kernel keeps little unsent. Input: a network past half its share more
// completes nothing more. Memory limits: "no limit" in cgroup v1 is none,
// and a server started under a limit sizes its budgets from it. The
// server's cycles run on the test's thread with its clock standing still
// unless a case moves it; every verdict is a window, queue or budget the
// server keeps, a kernel reading or a count, and every loop is bounded in
// cycles.

#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "support/capped_wait.h"

namespace velmora::adhoc::testing {
namespace {

Mac defence_mac(int n) { return Mac{0x02, 0x73, 0, 0, 0, static_cast<std::uint8_t>(n)}; }

// The kernel's send or receive buffer of one of the server's sockets, as it
// keeps it (twice what was set).
std::size_t defence_buffer(int socket, int option) {
  int bytes = 0;
  socklen_t length = sizeof bytes;
  if (::getsockopt(socket, SOL_SOCKET, option, &bytes, &length) != 0) return 0;
  return static_cast<std::size_t>(bytes);
}

// count datagrams of size bytes for to's port 5, each beginning with its
// number (from first) when numbered, the rest filled with fill.
std::string defence_datagrams(const Mac& to, int count, std::uint32_t size, char fill, bool numbered = false,
                              int first = 0) {
  std::string frames;
  for (int d = 0; d < count; ++d) {
    append_datagram_header(frames, DatagramHeader{to, 5, size});
    if (numbered) put_u32(frames, static_cast<std::uint32_t>(first + d));
    frames.append(size - (numbered ? 4 : 0), fill);
  }
  return frames;
}

// The number a numbered test datagram carries.
std::uint32_t defence_number(const std::string& frame) {
  return get_u32(reinterpret_cast<const std::uint8_t*>(frame.data()) + kDatagramHeaderLength);
}

// Sends what the kernel takes of pending, without waiting.
void defence_push(int socket, std::string& pending) {
  while (!pending.empty()) {
    const ssize_t n = ::send(socket, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return;
    pending.erase(0, static_cast<std::size_t>(n));
  }
}

// Reads at most most bytes of a socket into got, without waiting, and
// hands each whole datagram frame's header to each, taking the frame out.
template <typename Each>
void defence_frames(int socket, std::size_t most, std::string& got, Each each) {
  char buffer[65536];
  const ssize_t n = ::recv(socket, buffer, std::min(most, sizeof buffer), MSG_DONTWAIT);
  if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
  std::size_t at = 0;
  while (got.size() - at >= kDatagramHeaderLength) {
    const DatagramHeader header = parse_datagram_header(reinterpret_cast<const std::uint8_t*>(got.data()) + at);
    if (got.size() - at - kDatagramHeaderLength < header.length) break;
    each(header);
    at += kDatagramHeaderLength + header.length;
  }
  got.erase(0, at);
}

class RelayDefences : public DrivenServerTest {
 protected:
  void SetUp() override {
    DrivenServerTest::SetUp();
    // The fallback budget: 64 MiB, half of it for windows earned by
    // movement, room for both ends' full windows many times over.
    impl.relay_kernel_budget = std::size_t{64} << 20;
    impl.relay_kernel_own_budget = std::size_t{32} << 20;
  }

  // A stream: its sender connects to the reader's listening socket on
  // port 20, the reader accepts; the client ends, what the sender has yet
  // to send and the server's ends.
  struct Stream {
    Mac reader_mac{};
    Mac sender_mac{};
    int sender = -1;
    int reader = -1;
    std::string pending;
    // The server's end the sender sends into (its receive window grows)
    // and the one that sends to the reader (its send window grows).
    RelayConnection* into = nullptr;
    RelayConnection* out_of = nullptr;
  };

  // Opens a stream between two players (logged in and in group D here),
  // both with their peer records.
  void open_stream(Stream& stream, const Mac& reader_mac, const char* reader_from, const Mac& sender_mac,
                   const char* sender_from) {
    stream.reader_mac = reader_mac;
    stream.sender_mac = sender_mac;
    const DrivenStream opened = open_driven_stream(reader_mac, reader_from, sender_mac, sender_from);
    ASSERT_NE(opened.into, nullptr);
    ASSERT_NE(opened.out_of, nullptr);
    stream.sender = opened.sender;
    stream.reader = opened.reader;
    stream.into = opened.into;
    stream.out_of = opened.out_of;
  }
  void open_stream() { open_stream(stream, ann, "127.0.170.1", ben, "127.0.171.1"); }

  // One cycle: each sender sends what the kernel takes of blocks of 64 KiB
  // (when sending), the server cycles, each reader reads all there is.
  void pump(const std::vector<Stream*>& streams, bool sending) {
    for (Stream* s : streams) {
      if (sending && s->pending.size() < 65540) {
        put_u32(s->pending, 65536);
        s->pending.append(65536, 'd');
      }
      if (sending) defence_push(s->sender, s->pending);
    }
    impl.cycle(0);
    for (Stream* s : streams) drain_now(s->reader);
  }
  void pump(bool sending) { pump({&stream}, sending); }

  // A player (logged in, in group D) with one datagram socket on port 5:
  // the client's socket, the server's connection and the login's id.
  struct Player {
    Mac mac{};
    int socket = -1;
    RelayConnection* filed = nullptr;
    std::int32_t login = 0;
  };
  void datagram_player(Player& player, const Mac& mac, const char* from, int receive_buffer = 0) {
    player.mac = mac;
    ASSERT_GE(player_in_group(mac, from, "D"), 0) << from;
    const std::vector<int> opened = open_driven({RelayInit{kRelayDatagram, mac, 5, Mac{}, 0}}, from, receive_buffer);
    ASSERT_EQ(opened.size(), 1u) << from;
    player.socket = opened[0];
    player.filed = driven_relay(1, mac, 5);
    ASSERT_NE(player.filed, nullptr) << from;
    player.login = player.filed->owner;
  }

  // Flooders that send datagrams of 1 KiB to `to` as fast as the server
  // takes them: each keeps depth bytes waiting to be sent.
  struct Floods {
    std::vector<Player> flooders;
    std::vector<std::string> pending;
    std::string flood;
    std::size_t depth = 65536;
  };
  void open_floods(Floods& floods, const Mac& to, const std::vector<std::pair<Mac, const char*>>& from) {
    floods.flood = defence_datagrams(to, 8, 1024, 'f');
    floods.flooders.resize(from.size());
    floods.pending.resize(from.size());
    for (std::size_t f = 0; f < from.size(); ++f) {
      ASSERT_NO_FATAL_FAILURE(datagram_player(floods.flooders[f], from[f].first, from[f].second));
    }
  }
  static void push_floods(Floods& floods) {
    for (std::size_t f = 0; f < floods.flooders.size(); ++f) {
      while (floods.pending[f].size() < floods.depth) floods.pending[f] += floods.flood;
      defence_push(floods.flooders[f].socket, floods.pending[f]);
    }
  }

  RelayConnection* into() { return stream.into; }
  RelayConnection* out_of() { return stream.out_of; }

  static bool full_windows(const Stream& s) {
    return s.into != nullptr && s.out_of != nullptr && s.into->receive_window == std::size_t{kRelayFullReceiveBytes} &&
           s.out_of->send_window == std::size_t{kRelayFullSendBytes};
  }
  bool full_windows() { return full_windows(stream); }

  const Mac ann = defence_mac(1);
  const Mac ben = defence_mac(2);
  Stream stream;
};

// Ben streams to Ann until both ends have full windows (1 MiB), then goes
// on streaming while 3 s pass on the server's clock, 100 ms a cycle: every
// window comes due for its look at least once meanwhile. Each look finds
// the direction used within the last cycle, and no window shrinks: after
// every cycle both ends keep 1 MiB, and the kernel keeps full buffers
// (2 MiB as it counts them).
TEST_F(RelayDefences, AStreamThatKeepsMovingKeepsItsFullWindowsWhenTheyComeDue) {
  ASSERT_NO_FATAL_FAILURE(open_stream());
  for (int i = 0; i < 2000 && !full_windows(); ++i) pump(true);
  ASSERT_TRUE(full_windows()) << "the stream never earned full windows";
  for (int step = 1; step <= 30; ++step) {
    advance_ms(100);
    pump(true);
    const RelayConnection* in = into();
    const RelayConnection* out = out_of();
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(in->receive_window, std::size_t{1} << 20) << "the receive window of Ben's end shrank after "
                                                        << step * 100 << " ms of streaming";
    ASSERT_EQ(out->send_window, std::size_t{1} << 20) << "the send window of the end to Ann shrank after "
                                                      << step * 100 << " ms of streaming";
    ASSERT_GE(defence_buffer(in->link.socket, SO_RCVBUF), std::size_t{2} << 20) << "at " << step * 100 << " ms";
    ASSERT_GE(defence_buffer(out->link.socket, SO_SNDBUF), std::size_t{2} << 20) << "at " << step * 100 << " ms";
  }
}

// Ben streams until both ends have full windows, stops, and Ann reads all.
// Each window is looked at once every 2 s, and halves once for each 2 s it
// has been unused:
//   2.1 s unused: 1 MiB -> 512 KiB (one halving);
//   2.2 s, 2.3 s, 2.4 s: no look is due: 512 KiB, and no kernel reading.
TEST_F(RelayDefences, AQuietStreamsWindowIsLookedAtOnceInTwoSeconds) {
  ASSERT_NO_FATAL_FAILURE(open_stream());
  for (int i = 0; i < 2000 && !full_windows(); ++i) pump(true);
  ASSERT_TRUE(full_windows()) << "the stream never earned full windows";
  for (int i = 0; i < 64; ++i) pump(false);
  ASSERT_TRUE(full_windows()) << "the windows shrank while the clock stood still";
  const RelayConnection* in = into();
  const RelayConnection* out = out_of();
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);

  advance_ms(2100);
  pump(false);
  EXPECT_EQ(in->receive_window, std::size_t{512} << 10) << "after 2.1 s unused";
  EXPECT_EQ(out->send_window, std::size_t{512} << 10) << "after 2.1 s unused";

  const std::uint64_t readings = impl.relay_kernel_reads;
  for (int step = 0; step < 3; ++step) {
    advance_ms(100);
    for (int i = 0; i < 4; ++i) pump(false);
  }
  EXPECT_EQ(in->receive_window, std::size_t{512} << 10) << "after 2.4 s unused, before its next look";
  EXPECT_EQ(out->send_window, std::size_t{512} << 10) << "after 2.4 s unused, before its next look";
  EXPECT_EQ(impl.relay_kernel_reads, readings) << "the windows were looked at again before 2 s had passed";

}

// Ann sends Ben four datagrams of 1 KiB a cycle, 10 ms of the server's
// clock apart (about 410 KiB a second), and Ben reads them as they come, for
// 2 s. Each direction fills its small window (4 KiB) and earns more once
// twice what it moved over the last rate window reaches the least bigger
// window: 64 KiB, after 8 cycles. From then on a cycle moves about 4 KiB,
// far from half of 64 KiB: no more is earned. Both directions keep 64 KiB
// to the end.
TEST_F(RelayDefences, ASteadyTrickleKeepsTheLeastBiggerWindow) {
  Player sender;
  Player reader;
  ASSERT_NO_FATAL_FAILURE(datagram_player(sender, ann, "127.0.170.1"));
  ASSERT_NO_FATAL_FAILURE(datagram_player(reader, ben, "127.0.171.1"));
  const std::string cycle_datagrams = defence_datagrams(ben, 4, 1024, 't');
  std::string unsent;
  std::size_t received = 0;
  std::size_t most_receive = 0;
  std::size_t most_send = 0;
  constexpr int kCycles = 200;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    // Only what went out: the trickle never piles up behind a small window.
    if (unsent.empty()) unsent = cycle_datagrams;
    defence_push(sender.socket, unsent);
    advance_ms(10);
    impl.cycle(0);
    received += drain_now(reader.socket);
    most_receive = std::max(most_receive, sender.filed->receive_window);
    most_send = std::max(most_send, reader.filed->send_window);
  }
  std::printf("[relay] a trickle of 4 KiB a cycle: %zu bytes arrived; windows at most %zu to receive, %zu to send\n",
              received, most_receive, most_send);
  EXPECT_GE(received, (kCycles - 8) * cycle_datagrams.size()) << "the trickle did not flow";
  EXPECT_EQ(most_receive, std::size_t{65536}) << "the window Ann sends into grew past what she fills";
  EXPECT_EQ(most_send, std::size_t{65536}) << "the window Ben is sent from grew past what it moves";
}

// The relay input's budget lowered to 1 MiB: an address's share is a
// quarter of it (256 KiB), a network's half (512 KiB). Eight players of one
// network (127.0.80.1 to .8), eight datagram sockets each, send on every
// socket a header for a datagram of 20,480 bytes and 20,000 bytes of it,
// and never the rest: 1.28 MB in all, 160 KB from each address (within its
// share). Each datagram claims its whole 20,494 bytes as its header is
// read. Below the network's share the first come claim theirs; past it, an
// address claims only within its fair part (the network's part, at most
// 512 KiB, divided among its eight addresses: 64 KiB at most). So the
// network never holds its share and its eight addresses' fair parts more
// (512 KiB + 8 x 64 KiB), no address more than its share, and every socket
// holds either its whole datagram's claim or its header alone: none reads
// data it was given no memory for. Meanwhile Cal, of another network,
// sends Ben a datagram, and it arrives.
TEST_F(RelayDefences, ANetworkPastItsInputShareBeginsItemsOnlyWithinItsAddressesFairParts) {
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  constexpr std::size_t kNetworkShare = kBudget / 2;
  constexpr std::size_t kAddressShare = kBudget / 4;
  constexpr std::size_t kFairPartMost = kNetworkShare / 8;
  impl.relay_input_budget = kBudget;
  constexpr int kPlayers = 8;
  constexpr int kSockets = 8;
  constexpr std::uint32_t kLength = 20480;
  constexpr std::size_t kSent = 20000;
  std::vector<int> holders;
  for (int p = 0; p < kPlayers; ++p) {
    const Mac mac = defence_mac(10 + p);
    const std::string from = "127.0.80." + std::to_string(1 + p);
    ASSERT_GE(player_in_group(mac, from.c_str(), "D"), 0) << from;
    std::vector<RelayInit> inits;
    for (int k = 0; k < kSockets; ++k) {
      inits.push_back(RelayInit{kRelayDatagram, mac, static_cast<std::uint16_t>(1 + k), Mac{}, 0});
    }
    const std::vector<int> opened = open_driven(inits, from.c_str());
    ASSERT_EQ(opened.size(), inits.size()) << from;
    holders.insert(holders.end(), opened.begin(), opened.end());
  }
  const RelayConnection* held = driven_relay(1, defence_mac(10), 1);
  ASSERT_NE(held, nullptr);
  const std::string network = held->link.network_text;
  Player cal;
  Player reader;
  ASSERT_NO_FATAL_FAILURE(datagram_player(cal, defence_mac(30), "127.0.90.1"));
  ASSERT_NO_FATAL_FAILURE(datagram_player(reader, ben, "127.0.91.1"));

  std::string part;
  append_datagram_header(part, DatagramHeader{ben, 5, kLength});
  part.append(kSent, 'p');
  std::vector<std::string> pending(holders.size(), part);
  std::size_t most = 0;
  const auto counted = [&] {
    const auto found = impl.input_by_network.find(network);
    return found == impl.input_by_network.end() ? std::size_t{0} : found->second;
  };
  for (int cycle = 0; cycle < 400; ++cycle) {
    for (std::size_t h = 0; h < holders.size(); ++h) defence_push(holders[h], pending[h]);
    impl.cycle(0);
    most = std::max(most, counted());
  }
  std::printf("[relay] a network's partial datagrams: at most %zu bytes of input counted for it\n", most);
  EXPECT_GE(most, kNetworkShare) << "the network never reached its share";
  EXPECT_LE(most, kNetworkShare + kPlayers * kFairPartMost) << "the network claimed past its addresses' fair parts";
  for (int p = 0; p < kPlayers; ++p) {
    const std::string from = "127.0.80." + std::to_string(1 + p);
    const auto found = impl.input_by_address.find(from);
    EXPECT_LE(found == impl.input_by_address.end() ? 0 : found->second, kAddressShare) << from;
  }
  int whole_claims = 0;
  for (const auto& [id, connection] : impl.relay) {
    if (connection.kind != 1 || connection.link.address_text.rfind("127.0.80.", 0) != 0) continue;
    const std::size_t size = connection.link.input.size();
    if (size == kDatagramHeaderLength) continue;
    EXPECT_EQ(size, part.size()) << "a socket of " << connection.link.address_text;
    EXPECT_GE(connection.input_counted, kDatagramHeaderLength + kLength)
        << "a socket of " << connection.link.address_text << " read data it was given no memory for";
    ++whole_claims;
  }
  EXPECT_GT(whole_claims, 0);
  EXPECT_LT(whole_claims, kPlayers * kSockets);

  const std::string datagram = defence_datagrams(ben, 1, 5, 'c');
  ASSERT_EQ(::send(cal.socket, datagram.data(), datagram.size(), MSG_NOSIGNAL), static_cast<ssize_t>(datagram.size()));
  for (int i = 0; i < 4; ++i) impl.cycle(0);
  const std::string arrived = read_bounded(reader.socket, datagram.size());
  ASSERT_EQ(arrived.size(), datagram.size()) << "Cal's datagram beside the stalled network";
  EXPECT_EQ(arrived.substr(kDatagramHeaderLength), "ccccc");
}

// Sal streams to Ray (127.5.2.1 to 127.5.1.1, one provider's /16) until
// both ends have full windows, and Tom trickles datagrams to Tia (127.5.3.1
// to 127.5.4.1) until both of theirs have 64 KiB. Then the full part is cut
// to what they hold and 128 KiB more, and a late stream begins: Lou to Liv,
// of the same /16 or of another. It earns windows as it moves, and once
// the full part is spent the holder with the most, and within it the
// connection with the most (an end of Sal's stream, 2 MiB as the kernel
// counts it), gives back half a window at a time: the late stream's
// windows pass 256 KiB in both directions, and Sal's stream has given back.
// (Taken from the least, the trickle's few KiB are not worth a look and
// the late stream keeps what was free: 64 KiB windows.)
struct ReclaimCase {
  const char* name;
  const char* late_reader;
  const char* late_sender;
};

class RelayReclaim : public RelayDefences, public ::testing::WithParamInterface<ReclaimCase> {};

TEST_P(RelayReclaim, ALateStreamGetsWindowsBackFromTheHolderAndConnectionHoldingTheMost) {
  const ReclaimCase& c = GetParam();
  Stream first;
  ASSERT_NO_FATAL_FAILURE(open_stream(first, defence_mac(40), "127.5.1.1", defence_mac(41), "127.5.2.1"));
  for (int i = 0; i < 2000 && !full_windows(first); ++i) pump({&first}, true);
  ASSERT_TRUE(full_windows(first)) << "Sal's stream never earned full windows";

  Player tom;
  Player tia;
  ASSERT_NO_FATAL_FAILURE(datagram_player(tom, defence_mac(42), "127.5.3.1"));
  ASSERT_NO_FATAL_FAILURE(datagram_player(tia, defence_mac(43), "127.5.4.1"));
  const RelayConnection* trickle_in = tom.filed;
  const RelayConnection* trickle_out = tia.filed;
  const std::string datagrams = defence_datagrams(tia.mac, 4, 1024, 't');
  for (int i = 0; i < 200 && !(trickle_in->receive_window == 65536 && trickle_out->send_window == 65536); ++i) {
    ASSERT_EQ(::send(tom.socket, datagrams.data(), datagrams.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(datagrams.size()));
    pump({&first}, true);
    drain_now(tia.socket);
  }
  ASSERT_EQ(trickle_in->receive_window, 65536u) << "Tom's trickle never earned 64 KiB";
  ASSERT_EQ(trickle_out->send_window, 65536u) << "Tia's trickle never earned 64 KiB";

  // The full part: what is held and 128 KiB more (the small part unchanged).
  const std::size_t full_part = impl.relay_kernel_own + 131072;
  ASSERT_LT(full_part, impl.relay_kernel_own_budget);
  impl.relay_kernel_budget -= impl.relay_kernel_own_budget - full_part;
  impl.relay_kernel_own_budget = full_part;

  Stream late;
  ASSERT_NO_FATAL_FAILURE(open_stream(late, defence_mac(44), c.late_reader, defence_mac(45), c.late_sender));
  const auto grown = [&] { return late.into->receive_window >= 262144 && late.out_of->send_window >= 262144; };
  for (int i = 0; i < 2000 && !grown(); ++i) pump({&first, &late}, true);
  std::printf("[relay] %s: the late stream's windows %zu and %zu, the first's %zu and %zu\n", c.name,
              late.into->receive_window, late.out_of->send_window, first.into->receive_window,
              first.out_of->send_window);
  EXPECT_TRUE(grown()) << "the late stream kept small windows beside a stream holding the full part";
  EXPECT_FALSE(full_windows(first)) << "the stream holding the most gave nothing back";
  EXPECT_LE(impl.relay_kernel_own, full_part + 131072) << "the full part was passed by more than a window";
}

INSTANTIATE_TEST_SUITE_P(Holders, RelayReclaim,
                         ::testing::Values(ReclaimCase{"SameSlash16", "127.5.5.1", "127.5.6.1"},
                                           ReclaimCase{"AnotherSlash16", "127.6.5.1", "127.6.6.1"}),
                         [](const ::testing::TestParamInfo<ReclaimCase>& info) { return info.param.name; });

// Rae's socket takes about 5,000 bytes a cycle (a slow link). Flo and Fay,
// each of a /16 of its own, flood her with datagrams of 1 KiB as fast as
// the server takes them, so both always have datagrams queued for her. The
// queue serves them in turn, a quantum each: over 400 cycles (after 100 to
// settle) each has about half of what reaches her, at least 45 %.
TEST_F(RelayDefences, TwoSendersFloodingASlowReaderEachGetAboutHalfOfWhatReachesHer) {
  Player rae;
  Floods floods;
  ASSERT_NO_FATAL_FAILURE(datagram_player(rae, defence_mac(50), "127.23.0.1", 4096));
  ASSERT_NO_FATAL_FAILURE(open_floods(floods, rae.mac, {{defence_mac(51), "127.21.0.1"}, {defence_mac(52), "127.22.0.1"}}));
  const Mac flo = floods.flooders[0].mac;
  const Mac fay = floods.flooders[1].mac;
  std::string got;
  std::size_t from_flo = 0;
  std::size_t from_fay = 0;
  for (int cycle = 0; cycle < 500; ++cycle) {
    push_floods(floods);
    impl.cycle(0);
    defence_frames(rae.socket, 5000, got, [&](const DatagramHeader& header) {
      if (cycle < 100) return;
      from_flo += header.mac == flo ? 1 : 0;
      from_fay += header.mac == fay ? 1 : 0;
    });
  }
  const std::size_t total = from_flo + from_fay;
  std::printf("[relay] two flooders of a slow reader: %zu from Flo, %zu from Fay\n", from_flo, from_fay);
  ASSERT_GT(total, 1000u) << "too little reached Rae to judge";
  EXPECT_GE(from_flo * 100, total * 45) << "Flo had less than her turn";
  EXPECT_GE(from_fay * 100, total * 45) << "Fay had less than her turn";
}

// Flo and Fay flood Rae with datagrams of 1 KiB as fast as the server takes
// them. Ten times over, Rae reads about 5,000 bytes a cycle for 20 cycles
// and then nothing for 20, so that her socket refuses the relay's sends and
// both floods wait in her queue; then Hal, who has nothing queued, sends
// her one datagram. It is queued first in line, before both floods' turns,
// and each of the ten reaches her once she reads again.
TEST_F(RelayDefences, AQuietSendersDatagramWaitsFirstInLineBesideTwoFloods) {
  Player rae;
  Player hal;
  Floods floods;
  ASSERT_NO_FATAL_FAILURE(datagram_player(rae, defence_mac(60), "127.24.0.1", 4096));
  ASSERT_NO_FATAL_FAILURE(open_floods(floods, rae.mac, {{defence_mac(62), "127.25.0.1"}, {defence_mac(63), "127.26.0.1"}}));
  ASSERT_NO_FATAL_FAILURE(datagram_player(hal, defence_mac(61), "127.27.0.1"));
  std::string got;
  int arrived = 0;
  const auto cycle = [&](bool reading) {
    push_floods(floods);
    impl.cycle(0);
    if (!reading) return;
    defence_frames(rae.socket, 5000, got, [&](const DatagramHeader& header) { arrived += header.mac == hal.mac ? 1 : 0; });
  };
  const std::string datagram = defence_datagrams(rae.mac, 1, 256, 'h');
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 20; ++i) cycle(true);
    for (int i = 0; i < 20; ++i) cycle(false);
    ASSERT_TRUE(rae.filed->link.send_blocked) << "Rae's socket took everything in round " << round;
    ASSERT_EQ(::send(hal.socket, datagram.data(), datagram.size(), MSG_NOSIGNAL), static_cast<ssize_t>(datagram.size()));
    cycle(false);
    // The holders at the front of each round, down to a login: Hal's.
    const FairDatagramQueue& queue = rae.filed->datagrams;
    std::size_t networks = 0;
    for (const FairHolder* h = queue.first; h != nullptr; h = h->next) ++networks;
    ASSERT_GE(networks, 3u) << "both floods and Hal should wait in Rae's queue in round " << round;
    const FairHolder* next = queue.first;
    while (next->first != nullptr) next = next->first;
    EXPECT_EQ(next->key.level, kFairLoginLevel);
    EXPECT_EQ(next->key.low, static_cast<std::uint32_t>(hal.login))
        << "Hal's datagram is not next in line in round " << round;
  }
  for (int i = 0; i < 60; ++i) cycle(true);
  EXPECT_EQ(arrived, kRounds) << "Hal's datagrams lost beside the floods";
}

// Rae reads nothing. Flo sends her 600 numbered datagrams of 1 KiB: past
// 512 KiB queued Rae is found not reading and her queue is cut to 64 KiB,
// Flo's oldest kept; the rest are dropped. Then Hal sends her one: there
// is no room, and Flo, the largest holder, makes it from her oldest
// datagrams. Flo's newest kept datagram stays, her oldest go, and Hal's
// waits in the queue.
TEST_F(RelayDefences, WhenASlowReadersQueueIsFullTheLargestHoldersOldestMakeRoom) {
  Player rae;
  Player flo;
  Player hal;
  ASSERT_NO_FATAL_FAILURE(datagram_player(rae, defence_mac(70), "127.28.0.1", 4096));
  ASSERT_NO_FATAL_FAILURE(datagram_player(flo, defence_mac(71), "127.29.0.1"));
  ASSERT_NO_FATAL_FAILURE(datagram_player(hal, defence_mac(72), "127.30.0.1"));
  constexpr int kFlood = 600;
  std::string pending = defence_datagrams(rae.mac, kFlood, 1024, 'f', true);
  ASSERT_TRUE(cycle_until([&] {
    defence_push(flo.socket, pending);
    return impl.relayed_messages + impl.dropped_datagrams == static_cast<std::uint64_t>(kFlood);
  }, 20000)) << "Flo's datagrams were not all handled";
  for (int i = 0; i < 4; ++i) impl.cycle(0);
  ASSERT_TRUE(rae.filed->not_reading) << "Rae was not found not reading";
  // A login's datagrams in Rae's queue (none when it holds nothing).
  const auto queue_of = [&](std::int32_t login) -> const FairHolder* {
    for (const auto& [key, holder] : rae.filed->datagrams.holders) {
      if (key.key.level == kFairLoginLevel && key.key.low == static_cast<std::uint32_t>(login) &&
          !holder.frames.empty()) {
        return &holder;
      }
    }
    return nullptr;
  };
  const FairHolder* flos = queue_of(flo.login);
  ASSERT_NE(flos, nullptr);
  ASSERT_FALSE(flos->frames.empty());
  const std::uint32_t oldest = defence_number(flos->frames.front());
  const std::uint32_t newest = defence_number(flos->frames.back());
  const std::size_t count = flos->frames.size();

  const std::string datagram = defence_datagrams(rae.mac, 1, 1024, 'h', true, 7777);
  ASSERT_EQ(::send(hal.socket, datagram.data(), datagram.size(), MSG_NOSIGNAL), static_cast<ssize_t>(datagram.size()));
  ASSERT_TRUE(cycle_until([&] { return queue_of(hal.login) != nullptr; }, 100)) << "Hal's datagram was not queued";
  flos = queue_of(flo.login);
  ASSERT_NE(flos, nullptr);
  std::printf("[relay] Flo's queue for Rae: %zu datagrams, %u to %u; after Hal's: %zu, %u to %u\n", count, oldest,
              newest, flos->frames.size(), defence_number(flos->frames.front()),
              defence_number(flos->frames.back()));
  EXPECT_LT(flos->frames.size(), count) << "none of Flo's datagrams made room";
  EXPECT_EQ(defence_number(flos->frames.back()), newest) << "Flo's newest datagram was dropped";
  EXPECT_GT(defence_number(flos->frames.front()), oldest) << "Flo's oldest datagram stayed";
}

// Bytes a socket holds that TCP has not sent yet.
int defence_unsent(int socket) {
  int bytes = 0;
  ::ioctl(socket, SIOCOUTQNSD, &bytes);
  return bytes;
}

// Amy floods Rae with datagrams of 1 KiB and Rae reads them all until the
// socket that sends to her has earned the most a datagram socket's send
// buffer is given (256 KiB). Then Rae reads only 8 KiB a cycle while Amy
// goes on: the relay's datagrams wait their turn in its own queue, not in
// the kernel, which keeps little unsent: 4 KiB and the rest of one frame
// (14 bytes of header and 1 KiB), 5134 bytes at most, though the send
// buffer has room for far more.
TEST_F(RelayDefences, ADatagramSocketsKernelKeepsLittleUnsentBesideASlowReader) {
  Player rae;
  Floods floods;
  floods.depth = 262144;
  ASSERT_NO_FATAL_FAILURE(datagram_player(rae, defence_mac(80), "127.31.0.1"));
  ASSERT_NO_FATAL_FAILURE(open_floods(floods, rae.mac, {{defence_mac(81), "127.32.0.1"}}));
  for (int i = 0; i < 3000 && rae.filed->send_window < kRelayDatagramSendBytes; ++i) {
    push_floods(floods);
    impl.cycle(0);
    drain_now(rae.socket);
  }
  ASSERT_EQ(rae.filed->send_window, kRelayDatagramSendBytes) << "Rae's socket never earned its largest send buffer";
  int most = 0;
  std::string got;
  for (int i = 0; i < 100; ++i) {
    push_floods(floods);
    impl.cycle(0);
    most = std::max(most, defence_unsent(rae.filed->link.socket));
    defence_frames(rae.socket, 8192, got, [](const DatagramHeader&) {});
  }
  std::printf("[relay] a datagram socket to a slow reader: at most %d bytes unsent in the kernel\n", most);
  EXPECT_LE(most, 4096 + 14 + 1024) << "the kernel holds the relay's datagrams unsent";
}

// cgroup v1 says "no limit" with a number near 2^63 (the largest multiple of
// the page size below it): a hierarchy that says so at every level limits
// nothing, beside v2's "max" too; a real limit anywhere still holds.
TEST(RelayMemoryLimitText, VersionOnesNoLimitIsNoLimitAtEveryLevel) {
  const std::string mounts =
      "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  const std::string no_limit = "9223372036854771712\n";
  struct Row {
    const char* what;
    std::string proc_cgroup;
    std::map<std::string, std::string> files;
    std::string limit;
  } rows[] = {
      {"v1 without a limit at the leaf, its parent and the root", "4:memory:/process_api/77\n",
       {{"/sys/fs/cgroup/memory/process_api/77/memory.limit_in_bytes", no_limit},
        {"/sys/fs/cgroup/memory/process_api/memory.limit_in_bytes", no_limit},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", no_limit}},
       "max"},
      {"v1 without a limit beside v2's max", "4:memory:/a\n0::/b\n",
       {{"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", no_limit},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", no_limit},
        {"/sys/fs/cgroup/unified/b/memory.max", "max\n"},
        {"/sys/fs/cgroup/unified/memory.max", "max\n"}},
       "max"},
      {"v1 of 2^62 and more is none too", "4:memory:/a\n",
       {{"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "4611686018427387904\n"}}, "max"},
      {"v1 without a limit beside v2's 128 MiB", "4:memory:/a\n0::/b\n",
       {{"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", no_limit},
        {"/sys/fs/cgroup/unified/b/memory.max", "134217728\n"}},
       "134217728"},
  };
  for (const Row& row : rows) {
    const auto read = [&row](const std::string& path) {
      const auto found = row.files.find(path);
      return found == row.files.end() ? std::string() : found->second;
    };
    const std::string limit = tightest_memory_limit(row.proc_cgroup, mounts, read);
    EXPECT_EQ(limit, row.limit) << row.what;
    // Without a limit the budgets are the unlimited ones: the fallback for
    // the kernel (no tcp_mem here) and 32 MiB for the queues.
    if (row.limit == "max") {
      EXPECT_EQ(relay_kernel_budget_for("", limit, 4096), std::size_t{64} << 20) << row.what;
      EXPECT_EQ(relay_queue_budget_for(limit), std::size_t{32} << 20) << row.what;
    }
  }
}

// The budgets a server in a child process starts with, the child seeing
// the files given in place of /proc/self/cgroup, /proc/self/mountinfo and
// tcp_mem (bind mounts in a mount namespace of its own) and a memory.max
// in a folder of the test's: "<queued output> <input> <kernel>", or
// "skip <why>" where the namespace cannot be made.
std::string budgets_in_child(const std::string& folder, const std::string& memory_max) {
  const std::filesystem::path root(folder);
  std::filesystem::create_directories(root / "cg");
  const auto write = [](const std::filesystem::path& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
  };
  if (!write(root / "cgroup", "0::/\n") ||
      !write(root / "mountinfo", "30 23 0:26 / " + (root / "cg").string() + " rw - cgroup2 cgroup2 rw\n") ||
      !write(root / "cg" / "memory.max", memory_max) ||
      // A host whose pressure line is far above the cgroup's quarter.
      !write(root / "tcp_mem", "287844 383795 575688\n")) {
    return "could not write the files";
  }
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    ::close(pipe_ends[0]);
    std::string answer;
    const std::string self = "/proc/" + std::to_string(::getpid());
    const auto bind = [](const std::string& from, const std::string& to) {
      return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
    };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      answer = std::string("skip no mount namespace: ") + std::strerror(errno);
    } else if (!bind((root / "cgroup").string(), self + "/cgroup") ||
               !bind((root / "mountinfo").string(), self + "/mountinfo") ||
               !bind((root / "tcp_mem").string(), "/proc/sys/net/ipv4/tcp_mem")) {
      answer = std::string("skip no bind mount over /proc: ") + std::strerror(errno);
    } else {
      AdhocServer::Impl impl;
      std::string error;
      bool opened = false;
      for (int attempt = 0; attempt < 20 && !opened; ++attempt) {
        const std::uint16_t candidate = free_port_pair();
        opened = candidate != 0 && impl.open(AdhocServerOptions{candidate, false}, error);
      }
      answer = opened ? std::to_string(impl.relay_budget) + " " + std::to_string(impl.relay_input_budget) + " " +
                            std::to_string(impl.relay_kernel_budget)
                      : "could not open: " + error;
      if (opened) impl.close_everything();
    }
    answer += "\n";
    const ssize_t written = ::write(pipe_ends[1], answer.data(), answer.size());
    ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  const std::string line = testing_support::read_line_within(pipe_ends[0], "the child's budgets");
  ::close(pipe_ends[0]);
  const int status = testing_support::wait_child(child, "the child that started a server under a limit");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed: " + line;
  return line;
}

// A server started under a memory limit of 64 MiB (the tightest up its
// cgroup path) on a host whose TCP memory is plenty: its queued output 8 MiB
// (an eighth), its input 8 MiB with its allowance (eight ninths of 8 MiB,
// 8388608 / 9 = 932067 and 8 times that, 7456536, the allowance 932067),
// the kernel's relay memory 16 MiB (a quarter): 32 MiB in all, half the
// limit. Under 1 GiB: the queues' most, 32 MiB each, and the kernel's
// 256 MiB.
TEST(RelayMemoryLimitStart, AServerStartedUnderALimitSizesItsBudgetsFromIt) {
  struct Row {
    const char* memory_max;
    std::string expected;
  } rows[] = {
      {"67108864\n", "8388608 7456536 16777216"},
      {"1073741824\n", "33554432 33554432 268435456"},
  };
  const std::string folder = ::testing::TempDir() + "relay_limit_" + std::to_string(::getpid());
  for (const Row& row : rows) {
    const std::string got = budgets_in_child(folder, row.memory_max);
    if (got.rfind("skip ", 0) == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
      GTEST_SKIP() << got.substr(5);
    }
    EXPECT_EQ(got, row.expected) << "memory.max " << row.memory_max;
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace velmora::adhoc::testing
