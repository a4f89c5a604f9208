// The kernel's memory of relay connections, judged by what an honest player
// gets beside others: a stream that carries data gets full buffers while
// idle holders keep their relay sockets, its buffers come back once it
// idles, a dual-stack host holding every place gets no other player
// refused, a provider's block holds no more than its share beside an honest
// stream, and the operator reads on the console, at most once a minute, how
// many relay connections were refused and why. The server's cycles run on
// the test's thread with its clock standing still unless a case moves it;
// every verdict is a kernel reading of the server's sockets (SO_MEMINFO), a
// count or a line, and every loop is bounded in cycles.

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "adhoc/adhoc_log.h"
#include "server_fixture.h"

namespace velmora::adhoc::testing {
namespace {

Mac kernel_mac(int n) { return Mac{0x02, 0x70, 0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}; }

// The budgets the cases run on: a host's (tcp_mem readable, as on a host of
// 24 GiB) and the fallback (a server in a container whose limit cannot be
// read); the part of each for full buffers is the rest once every relay
// connection the server takes has a small place, and at least half.
constexpr std::size_t kHostBudget = std::size_t{256} << 20;
constexpr std::size_t kHostFullPart = kHostBudget - std::size_t{2048} * kRelaySmallKernelBytes;
constexpr std::size_t kFallbackBudget = std::size_t{64} << 20;
constexpr std::size_t kFallbackFullPart = kFallbackBudget / 2;

// What the kernel says of one of the server's sockets.
struct KernelReading {
  std::size_t receive_buffer = 0;  // skmem rb
  std::size_t send_buffer = 0;     // skmem tb
  std::size_t received = 0;        // skmem r
  std::size_t queued = 0;          // skmem w
};

KernelReading kernel_reading(int socket) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof info;
  KernelReading reading;
  if (::getsockopt(socket, SOL_SOCKET, SO_MEMINFO, info, &length) != 0) return reading;
  reading.receive_buffer = info[SK_MEMINFO_RCVBUF];
  reading.send_buffer = info[SK_MEMINFO_SNDBUF];
  reading.received = info[SK_MEMINFO_RMEM_ALLOC];
  reading.queued = info[SK_MEMINFO_WMEM_QUEUED];
  return reading;
}

// What a socket's buffers may hold beyond a small place. (What it holds may
// pass its buffers by a segment, a loopback segment being up to 64 KiB; the
// relay's queue cases bound that.)
std::size_t kernel_beyond_place(int socket) {
  const KernelReading r = kernel_reading(socket);
  const std::size_t may_hold = r.receive_buffer + r.send_buffer;
  return may_hold > kRelaySmallKernelBytes ? may_hold - kRelaySmallKernelBytes : 0;
}

// Full buffers, as the kernel keeps them (it doubles what was set).
bool full_receive(int socket) {
  return kernel_reading(socket).receive_buffer >= 2 * static_cast<std::size_t>(kRelayFullReceiveBytes);
}
bool full_send(int socket) {
  return kernel_reading(socket).send_buffer >= 2 * static_cast<std::size_t>(kRelayFullSendBytes);
}
bool small_buffers(int socket) {
  const KernelReading r = kernel_reading(socket);
  return r.receive_buffer + r.send_buffer <= kRelaySmallKernelBytes;
}

// The test's own addresses as the server sees them: 127.0.161.x is the
// IPv6 side of a dual-stack host (2001:db8:a1:161::x); 127.0.(180 + k).x
// for k below 40 lies in the /48 number k of the /40 2001:db8:4000::/40;
// every other address is itself.
HostSockAddr kernel_test_address(const HostSockAddr& address) {
  // The server's listeners take IPv4 as mapped IPv6 addresses.
  const std::uint8_t* octets = nullptr;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  std::uint16_t port = 0;
  if (address.storage.ss_family == AF_INET) {
    std::memcpy(&v4, &address.storage, sizeof v4);
    octets = reinterpret_cast<const std::uint8_t*>(&v4.sin_addr.s_addr);
    port = v4.sin_port;
  } else if (address.storage.ss_family == AF_INET6) {
    std::memcpy(&v6, &address.storage, sizeof v6);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) octets = v6.sin6_addr.s6_addr + 12;
    port = v6.sin6_port;
  }
  if (octets == nullptr || octets[0] != 127 || octets[1] != 0) return address;
  const std::uint8_t third = octets[2];
  const std::uint8_t fourth = octets[3];
  v6 = sockaddr_in6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = port;
  if (third == 161) {
    ::inet_pton(AF_INET6, "2001:db8:a1:161::", &v6.sin6_addr);
  } else if (third >= 180 && third < 220) {
    ::inet_pton(AF_INET6, "2001:db8:4000::", &v6.sin6_addr);
    v6.sin6_addr.s6_addr[5] = static_cast<std::uint8_t>(third - 180);
  } else {
    return address;
  }
  v6.sin6_addr.s6_addr[15] = fourth;
  HostSockAddr mapped;
  std::memcpy(&mapped.storage, &v6, sizeof v6);
  mapped.length = sizeof v6;
  return mapped;
}

class RelayKernel : public DrivenServerTest {
 protected:
  void SetUp() override {
    DrivenServerTest::SetUp();
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    descriptors = limit.rlim_cur;
    map_server_addresses_for_testing(&kernel_test_address);
  }

  // The budget and its part for full buffers, set before the first relay
  // connection.
  void budget(std::size_t whole, std::size_t full_part) {
    impl.relay_kernel_budget = whole;
    impl.relay_kernel_own_budget = full_part;
  }

  // A logged-in player in group K; its matchmaking connection stays open.
  void player(const Mac& mac, const std::string& from) {
    const int s = player_in_group(mac, from.c_str(), "K");
    ASSERT_GE(s, 0) << from;
    logins.push_back(s);
  }

  // count players, player k from from(k) with MAC kernel_mac(first_mac + k),
  // each with one datagram socket on port 1: their client sockets.
  void players_with_a_socket(int count, int first_mac, const std::function<std::string(int)>& from,
                             std::vector<int>& sockets) {
    for (int k = 0; k < count; ++k) {
      const Mac mac = kernel_mac(first_mac + k);
      ASSERT_NO_FATAL_FAILURE(player(mac, from(k)));
      const std::vector<int> opened = open_many(from(k), {RelayInit{kRelayDatagram, mac, 1, Mac{}, 0}});
      ASSERT_EQ(opened.size(), 1u) << from(k);
      sockets.push_back(opened[0]);
    }
  }

  // Relay connections from `from` with their inits sent, a cycle after every
  // 16 connects (below the listen backlog); the client sockets, once every
  // init has been taken or refused.
  std::vector<int> open_many(const std::string& from, const std::vector<RelayInit>& inits) {
    std::vector<int> sockets;
    for (const RelayInit& init : inits) {
      const int s = connect_driven(relay_port_for(port), from.c_str());
      const std::string bytes = build_relay_init(init);
      EXPECT_GE(s, 0) << from;
      if (s < 0) return sockets;
      EXPECT_EQ(::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
      sockets.push_back(s);
      if (sockets.size() % 16 == 0) impl.cycle(0);
    }
    for (int i = 0; i < 8; ++i) impl.cycle(0);
    return sockets;
  }

  // Inits of count datagram sockets of one player, on ports 1 to count.
  static std::vector<RelayInit> datagram_inits(const Mac& mac, int count) {
    std::vector<RelayInit> inits;
    for (int p = 0; p < count; ++p) {
      inits.push_back(RelayInit{kRelayDatagram, mac, static_cast<std::uint16_t>(1 + p), Mac{}, 0});
    }
    return inits;
  }

  // Cycles, lets 300 ms pass on the server's clock, and cycles again: what
  // idles has gone idle.
  void settle() {
    for (int i = 0; i < 4; ++i) impl.cycle(0);
    advance_ms(300);
    for (int i = 0; i < 4; ++i) impl.cycle(0);
  }

  // A holder at `from`: one player with count datagram sockets that carry
  // nothing.
  void hold_idle(const Mac& mac, const std::string& from, int count) {
    ASSERT_NO_FATAL_FAILURE(player(mac, from));
    const std::vector<int> sockets = open_many(from, datagram_inits(mac, count));
    ASSERT_EQ(sockets.size(), static_cast<std::size_t>(count));
    for (int p = 0; p < count; ++p) {
      ASSERT_NE(driven_relay(1, mac, static_cast<std::uint16_t>(1 + p)), nullptr) << from << " port " << 1 + p;
    }
  }

  // An honest stream: Ben (127.0.151.1) connects to Ann's (127.0.150.1)
  // listening socket, Ann accepts; both have their peer records.
  struct Stream {
    int sender = -1;  // Ben's end
    int reader = -1;  // Ann's end
    std::string pending;
    std::size_t received = 0;
  };
  const Mac ann = kernel_mac(1);
  const Mac ben = kernel_mac(2);

  void open_stream(Stream& stream) {
    ASSERT_NO_FATAL_FAILURE(player(ann, "127.0.150.1"));
    ASSERT_NO_FATAL_FAILURE(player(ben, "127.0.151.1"));
    ASSERT_EQ(open_driven({RelayInit{kRelayListen, ann, 20, Mac{}, 0}}, "127.0.150.1").size(), 1u);
    const std::vector<int> sender = open_driven({RelayInit{kRelayConnect, ben, 10, ann, 20}}, "127.0.151.1");
    ASSERT_EQ(sender.size(), 1u);
    const std::vector<int> reader = open_driven({RelayInit{kRelayAccept, ann, 20, ben, 10}}, "127.0.150.1");
    ASSERT_EQ(reader.size(), 1u);
    stream.sender = sender[0];
    stream.reader = reader[0];
    ASSERT_EQ(read_bounded(stream.sender, kPeerRecordLength).size(), kPeerRecordLength);
    ASSERT_EQ(read_bounded(stream.reader, kPeerRecordLength).size(), kPeerRecordLength);
  }

  // One cycle of the stream: Ben sends what the kernel takes of blocks of
  // 64 KiB, the server cycles, Ann reads all there is.
  void pump(Stream& stream, bool sending = true) {
    if (sending && stream.pending.size() < 65540) {
      put_u32(stream.pending, 65536);
      stream.pending.append(65536, 'h');
    }
    while (sending && !stream.pending.empty()) {
      const ssize_t n = ::send(stream.sender, stream.pending.data(), stream.pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      stream.pending.erase(0, static_cast<std::size_t>(n));
    }
    impl.cycle(0);
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(stream.reader, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      stream.received += static_cast<std::size_t>(n);
    }
  }

  // The server's ends of the stream: the connect end, which receives what
  // Ben sends, and the accept end, which sends it to Ann.
  const RelayConnection* server_sender() { return driven_relay(3, ben, 10); }
  const RelayConnection* server_reader() { return server_reader_of(ann, 20); }
  // The accept end of a stream at mac and port, when it has its partner.
  const RelayConnection* server_reader_of(const Mac& mac, std::uint16_t at_port) {
    const RelayConnection* reader = driven_relay(4, mac, at_port);
    return reader != nullptr && reader->partner != 0 ? reader : nullptr;
  }

  bool stream_has_full_buffers() {
    const RelayConnection* sender = server_sender();
    const RelayConnection* reader = server_reader();
    return sender != nullptr && reader != nullptr && full_receive(sender->link.socket) &&
           full_send(reader->link.socket);
  }

  // Runs the stream until its ends have full buffers (at most cycles), and
  // 64 cycles more: the bytes that arrived in those.
  std::size_t stream_until_full(Stream& stream, int cycles = 2000) {
    for (int i = 0; i < cycles && !stream_has_full_buffers(); ++i) pump(stream);
    const std::size_t before = stream.received;
    for (int i = 0; i < 64; ++i) pump(stream);
    return stream.received - before;
  }

  // Raises the process's descriptor limit to at least count where it may;
  // whether it is that high now.
  static bool raise_descriptors(rlim_t count) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < count && (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= count)) {
      limit.rlim_cur = count;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur >= count;
  }

  std::vector<int> logins;
  rlim_t descriptors = 0;
};

// ---- An honest stream beside idle holders -------------------------------------

enum class Holders { kTwoNetworksOfSixteen, kThirtyOnePlayers };

struct BesideCase {
  const char* name;
  std::size_t budget;
  std::size_t full_part;
  Holders holders;
};

class RelayKernelBeside : public RelayKernel, public ::testing::WithParamInterface<BesideCase> {};

// Holders take their relay sockets first and send nothing on them: two
// networks with 16 datagram sockets each, or 31 players of a network of
// their own with one each. Then Ben streams to Ann. The stream's ends get
// full buffers (its sender's end to receive, its reader's to send), while
// every holder's socket keeps a small place; at the host's budget and at
// the fallback. (Old: the holders' sockets took every full buffer as their
// inits came, and the stream ran through 4 KiB windows.)
TEST_P(RelayKernelBeside, AStreamThatCarriesDataGetsFullBuffersWhileIdleHoldersKeepTheirSockets) {
  const BesideCase& c = GetParam();
  budget(c.budget, c.full_part);
  std::vector<std::pair<Mac, int>> held;  // holder, sockets
  if (c.holders == Holders::kTwoNetworksOfSixteen) {
    for (int h = 0; h < 2; ++h) {
      held.emplace_back(kernel_mac(100 + h), 16);
      ASSERT_NO_FATAL_FAILURE(hold_idle(held.back().first, "127.0." + std::to_string(130 + h) + ".1", 16));
    }
  } else {
    for (int h = 0; h < 31; ++h) {
      held.emplace_back(kernel_mac(100 + h), 1);
      ASSERT_NO_FATAL_FAILURE(hold_idle(held.back().first, "127.0." + std::to_string(60 + h) + ".1", 1));
    }
  }
  Stream stream;
  ASSERT_NO_FATAL_FAILURE(open_stream(stream));
  const std::size_t moved = stream_until_full(stream);
  const RelayConnection* sender = server_sender();
  const RelayConnection* reader = server_reader();
  ASSERT_NE(sender, nullptr);
  ASSERT_NE(reader, nullptr);
  const KernelReading in = kernel_reading(sender->link.socket);
  const KernelReading out = kernel_reading(reader->link.socket);
  std::printf("[relay] %s: the stream's ends have a receive buffer of %zu and a send buffer of %zu bytes; "
              "%zu bytes arrived in 64 cycles\n",
              c.name, in.receive_buffer, out.send_buffer, moved);
  EXPECT_TRUE(full_receive(sender->link.socket)) << "the end Ben sends to receives into " << in.receive_buffer
                                                 << " bytes";
  EXPECT_TRUE(full_send(reader->link.socket)) << "the end that sends to Ann sends from " << out.send_buffer
                                              << " bytes";
  EXPECT_GT(moved, std::size_t{4} << 20) << "the stream hardly moved in 64 cycles";
  int lost = 0;
  int beyond = 0;
  for (const auto& [mac, count] : held) {
    for (int p = 0; p < count; ++p) {
      const RelayConnection* socket = driven_relay(1, mac, static_cast<std::uint16_t>(1 + p));
      lost += socket == nullptr ? 1 : 0;
      beyond += socket != nullptr && !small_buffers(socket->link.socket) ? 1 : 0;
    }
  }
  EXPECT_EQ(lost, 0) << "holders' sockets closed";
  EXPECT_EQ(beyond, 0) << "idle holders' sockets with more than a small place";
  EXPECT_LE(impl.build_status(impl.cycle_ns).relay_kernel_bytes, c.budget);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RelayKernelBeside,
    ::testing::Values(BesideCase{"TwoNetworksOfSixteenAtTheHostsBudget", kHostBudget, kHostFullPart,
                                 Holders::kTwoNetworksOfSixteen},
                      BesideCase{"ThirtyOnePlayersAtTheHostsBudget", kHostBudget, kHostFullPart,
                                 Holders::kThirtyOnePlayers},
                      BesideCase{"TwoNetworksOfSixteenAtTheFallback", kFallbackBudget, kFallbackFullPart,
                                 Holders::kTwoNetworksOfSixteen},
                      BesideCase{"ThirtyOnePlayersAtTheFallback", kFallbackBudget, kFallbackFullPart,
                                 Holders::kThirtyOnePlayers}),
    [](const ::testing::TestParamInfo<BesideCase>& info) { return info.param.name; });

// ---- Buffers come back ----------------------------------------------------------

// Ben streams to Ann and the stream's ends get full buffers; then he stops
// and Ann has read everything. 20 s later on the server's clock both ends
// are small again and nothing of the budget's full part is counted for
// them; once Ben sends again, they grow again. (Old: full buffers stayed
// with a connection from its init to its end.) Ben's segments are those of
// a link of the Internet (1,460 bytes): over loopback the window he sends
// into would keep the least bigger size.
TEST_F(RelayKernel, AnIdleStreamsBuffersComeBackAndGrowAgainWhenItCarriesData) {
  budget(kFallbackBudget, kFallbackFullPart);
  Stream stream;
  ASSERT_NO_FATAL_FAILURE(open_stream(stream));
  ASSERT_NE(server_sender(), nullptr);
  impl.relay.find(server_sender()->id)->second.segment = 1460;
  stream_until_full(stream);
  ASSERT_TRUE(stream_has_full_buffers()) << "the stream never had full buffers";
  // Ben stops; Ann reads what is still on its way.
  for (int i = 0; i < 64; ++i) pump(stream, false);
  advance_ms(20000);
  for (int i = 0; i < 8; ++i) pump(stream, false);
  const RelayConnection* sender = server_sender();
  const RelayConnection* reader = server_reader();
  ASSERT_NE(sender, nullptr);
  ASSERT_NE(reader, nullptr);
  const KernelReading in = kernel_reading(sender->link.socket);
  const KernelReading out = kernel_reading(reader->link.socket);
  std::printf("[relay] an idle stream: receive buffer %zu, send buffer %zu bytes; %zu counted beyond the places\n",
              in.receive_buffer, out.send_buffer, impl.relay_kernel_own);
  EXPECT_TRUE(small_buffers(sender->link.socket)) << "the idle end Ben sent to keeps " << in.receive_buffer
                                                  << " bytes to receive into";
  EXPECT_TRUE(small_buffers(reader->link.socket)) << "the idle end that sent to Ann keeps " << out.send_buffer
                                                  << " bytes to send from";
  EXPECT_EQ(impl.relay_kernel_own, 0u) << "memory still counted for full buffers of idle connections";
  stream_until_full(stream);
  EXPECT_TRUE(stream_has_full_buffers()) << "the stream did not get full buffers again";
}

// ---- One dual-stack host --------------------------------------------------------

// At the fallback (512 small places), one host takes 256 relay sockets from
// its IPv4 address and 256 from its IPv6 address (four players on each,
// 64 datagram sockets each): every place. Then 16 players of networks of
// their own come, each with two datagram sockets: every one of them is
// taken, and none of theirs is closed; the host holds the rest of the
// places. (Old: each of the host's two prefixes had half the places, and
// every other player was refused.)
TEST_F(RelayKernel, ADualStackHostHoldingEveryPlaceGetsNoOtherPlayerRefused) {
  if (descriptors < 4096) GTEST_SKIP() << "fewer than 4096 descriptors";
  budget(kFallbackBudget, kFallbackFullPart);
  const std::size_t places = (kFallbackBudget - kFallbackFullPart) / kRelaySmallKernelBytes;
  int n = 0;
  for (const char* from : {"127.0.160.1", "127.0.161.1"}) {
    for (int p = 0; p < 4; ++p, ++n) {
      ASSERT_NO_FATAL_FAILURE(hold_idle(kernel_mac(200 + n), from, 64)) << from;
    }
  }
  ASSERT_EQ(impl.relay.size(), places) << "the host did not get every place";
  std::size_t over_ipv6 = 0;
  for (const auto& [id, connection] : impl.relay) over_ipv6 += connection.link.address_text.starts_with("2001:db8:a1:161:") ? 1 : 0;
  ASSERT_EQ(over_ipv6, places / 2) << "the host's IPv6 side";
  constexpr int kPlayers = 16;
  std::vector<std::vector<int>> sockets;
  for (int k = 0; k < kPlayers; ++k) {
    const std::string from = "127.0." + std::to_string(170 + k) + ".1";
    const Mac mac = kernel_mac(300 + k);
    ASSERT_NO_FATAL_FAILURE(player(mac, from));
    sockets.push_back(open_many(from, {RelayInit{kRelayDatagram, mac, 1, Mac{}, 0},
                                       RelayInit{kRelayDatagram, mac, 2, Mac{}, 0}}));
  }
  for (int i = 0; i < 8; ++i) impl.cycle(0);
  int kept = 0;
  int closed = 0;
  for (int k = 0; k < kPlayers; ++k) {
    for (std::uint16_t p = 1; p <= 2; ++p) kept += driven_relay(1, kernel_mac(300 + k), p) != nullptr ? 1 : 0;
    for (const int s : sockets[static_cast<std::size_t>(k)]) {
      char byte = 0;
      const ssize_t got = ::recv(s, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
      closed += got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : 1;
    }
  }
  EXPECT_EQ(closed, 0) << "the players' relay connections the server closed";
  std::size_t host = 0;
  for (const auto& [id, connection] : impl.relay) {
    host += connection.own_mac[4] == 0 && connection.own_mac[5] >= 200 && connection.own_mac[5] < 208 ? 1 : 0;
  }
  std::printf("[relay] a dual-stack host holds %zu relay connections; %d of %d of the others' kept\n", host, kept,
              2 * kPlayers);
  EXPECT_EQ(kept, 2 * kPlayers) << "players refused a relay connection beside the host";
  EXPECT_LE(impl.relay.size(), places);
  EXPECT_LE(impl.build_status(impl.cycle_ns).relay_kernel_bytes, kFallbackBudget);
}

// ---- A provider's block -----------------------------------------------------------

// At the fallback, players on eight /48s of one IPv6 /40 open 64 idle
// datagram sockets each, as many as there are small places. However large a
// share the /40 may hold of the relay's connections, it takes at most half
// the places, and sixteen players of other networks who come after get every
// socket they open.
TEST_F(RelayKernel, AProvidersBlockTakesAtMostHalfThePlaces) {
  if (descriptors < 4096) GTEST_SKIP() << "fewer than 4096 descriptors";
  budget(kFallbackBudget, kFallbackFullPart);
  const std::size_t places = (kFallbackBudget - kFallbackFullPart) / kRelaySmallKernelBytes;
  constexpr int kSites = 8;
  std::vector<std::vector<int>> held;
  for (int k = 0; k < kSites; ++k) {
    const std::string from = "127.0." + std::to_string(180 + k) + ".1";
    const Mac mac = kernel_mac(500 + k);
    ASSERT_NO_FATAL_FAILURE(player(mac, from));
    held.push_back(open_many(from, datagram_inits(mac, static_cast<int>(places) / kSites)));
  }
  std::size_t in_block = 0;
  for (const auto& [id, connection] : impl.relay) {
    in_block += connection.link.address_text.starts_with("2001:db8:40") ? 1 : 0;
  }
  std::printf("[relay] a /40 holds %zu of %zu places\n", in_block, places);
  EXPECT_LE(in_block, places / 2) << "the /40's relay connections";
  EXPECT_GE(in_block, places / 4) << "the /40 was refused far below its share";
  constexpr int kPlayers = 16;
  for (int k = 0; k < kPlayers; ++k) {
    const std::string from = "127.0." + std::to_string(230 + k) + ".1";
    const Mac mac = kernel_mac(600 + k);
    ASSERT_NO_FATAL_FAILURE(player(mac, from));
    held.push_back(open_many(from, {RelayInit{kRelayDatagram, mac, 1, Mac{}, 0},
                                    RelayInit{kRelayDatagram, mac, 2, Mac{}, 0}}));
  }
  int kept = 0;
  for (int k = 0; k < kPlayers; ++k) {
    for (std::uint16_t p = 1; p <= 2; ++p) kept += driven_relay(1, kernel_mac(600 + k), p) != nullptr ? 1 : 0;
  }
  EXPECT_EQ(kept, 2 * kPlayers) << "the other players' relay connections kept beside the /40";
}


// At the fallback, 40 players of one IPv6 /40, each on a /48 of its own,
// flood datagrams to no one on a datagram socket each, and then Ben
// streams to Ann. Every one of the 40 has its place; what the kernel may
// hold for the /40's connections beyond their places never passes half the
// budget's full part (a holder leaves at least as much for others), and the
// stream's ends get full buffers.
TEST_F(RelayKernel, AProvidersBlockHoldsNoMoreThanItsShareBesideAnHonestStream) {
  budget(kFallbackBudget, kFallbackFullPart);
  constexpr int kSites = 40;
  std::vector<int> flooders;
  for (int k = 0; k < kSites; ++k) {
    const std::string from = "127.0." + std::to_string(180 + k) + ".1";
    const Mac mac = kernel_mac(400 + k);
    ASSERT_NO_FATAL_FAILURE(player(mac, from));
    const std::vector<int> opened = open_many(from, {RelayInit{kRelayDatagram, mac, 1, Mac{}, 0}});
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_NE(driven_relay(1, mac, 1), nullptr) << "a site's socket was not given its place";
    flooders.push_back(opened[0]);
  }
  std::size_t in_block = 0;
  for (const auto& [id, connection] : impl.relay) in_block += connection.link.address_text.starts_with("2001:db8:40") ? 1 : 0;
  ASSERT_EQ(in_block, static_cast<std::size_t>(kSites)) << "the sites' sockets in the /40";
  std::string flood;
  for (int d = 0; d < 64; ++d) {
    append_datagram_header(flood, DatagramHeader{kernel_mac(999), 1, 1024});
    flood.append(1024, 'f');
  }
  std::vector<std::string> pending(flooders.size());
  const auto block_holds = [&] {
    std::size_t held = 0;
    for (int k = 0; k < kSites; ++k) {
      const RelayConnection* socket = driven_relay(1, kernel_mac(400 + k), 1);
      if (socket != nullptr) held += kernel_beyond_place(socket->link.socket);
    }
    return held;
  };
  std::size_t most = 0;
  const auto flood_once = [&] {
    for (std::size_t f = 0; f < flooders.size(); ++f) {
      if (pending[f].size() < flood.size()) pending[f] += flood;
      while (!pending[f].empty()) {
        const ssize_t n = ::send(flooders[f], pending[f].data(), pending[f].size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        pending[f].erase(0, static_cast<std::size_t>(n));
      }
    }
  };
  for (int i = 0; i < 200; ++i) {
    flood_once();
    impl.cycle(0);
    most = std::max(most, block_holds());
  }
  Stream stream;
  ASSERT_NO_FATAL_FAILURE(open_stream(stream));
  for (int i = 0; i < 2000 && !stream_has_full_buffers(); ++i) {
    flood_once();
    pump(stream);
    most = std::max(most, block_holds());
  }
  for (int i = 0; i < 64; ++i) {
    flood_once();
    pump(stream);
    most = std::max(most, block_holds());
  }
  std::printf("[relay] 40 sites of a /40 flooding: the kernel held at most %zu bytes beyond their places "
              "(half the full part: %zu)\n",
              most, kFallbackFullPart / 2);
  for (int k = 0; k < kSites; ++k) EXPECT_NE(driven_relay(1, kernel_mac(400 + k), 1), nullptr) << "site " << k;
  EXPECT_LE(most, kFallbackFullPart / 2) << "the /40 held more than its share";
  EXPECT_TRUE(stream_has_full_buffers()) << "the stream beside the /40 had no full buffers";
}

// At the fallback, 160 players on as many /24s of one IPv4 /16 (not the
// stream's) each send a datagram of 2,100 bytes to no one every cycle on a
// socket of their own: just enough for each socket to ask for full buffers.
// The kernel's full part is shared among the /16s first, so the stream
// between Ann and Ben, of another /16, still gets full buffers.
TEST_F(RelayKernel, ManyNetworksOfOneProviderAskingForFullBuffersLeaveAnotherProvidersStreamItsOwn) {
  if (descriptors < 4096) GTEST_SKIP() << "fewer than 4096 descriptors";
  budget(kFallbackBudget, kFallbackFullPart);
  constexpr int kNetworks = 160;
  std::vector<int> tricklers;
  ASSERT_NO_FATAL_FAILURE(players_with_a_socket(
      kNetworks, 700, [](int k) { return "127.50." + std::to_string(k) + ".1"; }, tricklers));
  std::string datagram;
  append_datagram_header(datagram, DatagramHeader{kernel_mac(999), 1, 2100});
  datagram.append(2100, 't');
  const auto trickle = [&] {
    for (const int s : tricklers) (void)::send(s, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  };
  for (int i = 0; i < 8; ++i) {
    trickle();
    impl.cycle(0);
  }
  Stream stream;
  ASSERT_NO_FATAL_FAILURE(open_stream(stream));
  for (int i = 0; i < 2000 && !stream_has_full_buffers(); ++i) {
    trickle();
    pump(stream);
  }
  std::size_t asking = 0;
  for (int k = 0; k < kNetworks; ++k) {
    const RelayConnection* socket = driven_relay(1, kernel_mac(700 + k), 1);
    asking += socket != nullptr && !small_buffers(socket->link.socket) ? 1 : 0;
  }
  std::printf("[relay] 160 networks of one /16 trickling, %zu of their sockets with more than small buffers\n",
              asking);
  EXPECT_TRUE(stream_has_full_buffers()) << "the stream beside 160 networks of another /16 had no full buffers";
}

// ---- Windows follow what moves ---------------------------------------------------

// At the fallback, 100 players each on an IPv4 /16 of its own send one
// datagram of 2,100 bytes a second, to no one, on a datagram socket each,
// while Ben streams to Ann; 6 s pass on the server's clock, a cycle every
// 20 ms. A trickle earns a trickle's buffers: every trickling socket keeps
// its small place, and the stream's ends get full buffers. (Old: a cycle
// that read 2 KiB counted as carrying data for 2 s, so every trickle
// claimed full buffers and they were shared out among all of them.)
TEST_F(RelayKernel, TricklesFromAHundredNetworksKeepSmallBuffersBesideAStream) {
  if (descriptors < 4096) GTEST_SKIP() << "fewer than 4096 descriptors";
  budget(kFallbackBudget, kFallbackFullPart);
  constexpr int kNetworks = 100;
  std::vector<int> tricklers;
  ASSERT_NO_FATAL_FAILURE(players_with_a_socket(
      kNetworks, 800, [](int k) { return "127." + std::to_string(10 + k) + ".0.1"; }, tricklers));
  std::string datagram;
  append_datagram_header(datagram, DatagramHeader{kernel_mac(999), 1, 2100});
  datagram.append(2100, 't');
  Stream stream;
  ASSERT_NO_FATAL_FAILURE(open_stream(stream));
  constexpr int kSteps = 300;  // 20 ms each
  for (int step = 0; step < kSteps; ++step) {
    for (int k = step % 50; k < kNetworks; k += 50) {
      ASSERT_EQ(::send(tricklers[static_cast<std::size_t>(k)], datagram.data(), datagram.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(datagram.size()));
    }
    advance_ms(20);
    pump(stream);
  }
  int bigger = 0;
  for (int k = 0; k < kNetworks; ++k) {
    const RelayConnection* socket = driven_relay(1, kernel_mac(800 + k), 1);
    ASSERT_NE(socket, nullptr) << "trickler " << k << " lost its socket";
    bigger += small_buffers(socket->link.socket) ? 0 : 1;
  }
  std::printf("[relay] 100 trickling networks: %d of their sockets with more than small buffers\n", bigger);
  EXPECT_EQ(bigger, 0) << "trickling sockets given more than small buffers";
  EXPECT_TRUE(stream_has_full_buffers()) << "the stream beside the trickles had no full buffers";
}

// At the host's budget, 32 players on eight IPv4 /16s open 64 datagram
// sockets each (2,048), and each socket sends one datagram of 2,100 bytes
// every 2.5 s of the server's clock, the sockets taking turns (staggered,
// so each idles past 2 s between its datagrams). 3 s pass, a cycle every
// 20 ms. No cycle reads the kernel's memory of any socket: the server's
// work follows what changed, and a trickle changes no window. (Old: every
// 250 ms, and whenever a direction began to carry data again, the server
// read the kernel's memory of every socket that had carried 2 KiB in a
// cycle within 2 s, about 19,000 readings in 3 s.)
TEST_F(RelayKernel, TwoThousandTricklingSocketsCostNoKernelReadings) {
  // Both ends of 2,048 connections and the logins.
  if (!raise_descriptors(8192)) GTEST_SKIP() << "fewer than 8192 descriptors";
  budget(kHostBudget, kHostFullPart);
  std::vector<int> sockets;
  for (int p = 0; p < 32; ++p) {
    const std::string from = "127." + std::to_string(30 + p / 4) + ".0." + std::to_string(1 + p % 4);
    const Mac mac = kernel_mac(900 + p);
    ASSERT_NO_FATAL_FAILURE(player(mac, from));
    const std::vector<int> opened = open_many(from, datagram_inits(mac, 64));
    ASSERT_EQ(opened.size(), 64u) << from;
    sockets.insert(sockets.end(), opened.begin(), opened.end());
  }
  settle();
  std::string datagram;
  append_datagram_header(datagram, DatagramHeader{kernel_mac(999), 1, 2100});
  datagram.append(2100, 't');
  const std::uint64_t readings = impl.relay_kernel_reads;
  std::uint64_t most_wakes = 0;
  constexpr int kSteps = 150;  // 20 ms each; a socket's turn every 125 steps
  for (int step = 0; step < kSteps; ++step) {
    for (std::size_t s = static_cast<std::size_t>(step) % 125; s < sockets.size(); s += 125) {
      ASSERT_EQ(::send(sockets[s], datagram.data(), datagram.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(datagram.size()));
    }
    advance_ms(20);
    const std::uint64_t wakes = impl.relay_wakes;
    impl.cycle(0);
    most_wakes = std::max(most_wakes, impl.relay_wakes - wakes);
  }
  const std::uint64_t read = impl.relay_kernel_reads - readings;
  std::printf("[relay] 2,048 trickling sockets over 3 s: %llu kernel readings, at most %llu events in a cycle\n",
              static_cast<unsigned long long>(read), static_cast<unsigned long long>(most_wakes));
  EXPECT_EQ(read, 0u) << "kernel readings while only trickles moved";
  // 17 sockets send in a step: the events of a cycle are theirs.
  EXPECT_LE(most_wakes, 17u) << "a cycle woke for more than the connections that sent";
}

// ---- Searches --------------------------------------------------------------------

// What the searches of one init, one accept and one drop for room look at
// (the status's relay_connections_examined), each made once beside 200
// idle relay connections and again beside 2,000: the same, whatever the
// relay holds. The init of a player's first socket looks at the player's
// other relay connections: none. The accept's init looks at its player's
// listening socket, and then at the connects waiting from its peer's MAC
// and port for its own: one; two in all. At the output budget
// (192 KiB here), four sinks that never read hold their address's share
// (48 KiB) each, two in each of two /24s, and a datagram for a fifth
// player's socket in a third /24 needs room: the search takes the first
// connection of a /24 holding the most, a sink, and drops its datagrams:
// one connection, in one round. (Old: each walked every relay connection,
// so they looked at about 200 and then about 2,000.)
TEST_F(RelayKernel, SearchesLookAtAsManyConnectionsBesideTwoThousandAsBesideTwoHundred) {
  if (!raise_descriptors(8192)) GTEST_SKIP() << "fewer than 8192 descriptors";
  budget(kHostBudget, kHostFullPart);
  constexpr std::size_t kOutputBudget = 192 * 1024;
  impl.relay_budget = kOutputBudget;
  // Idle holders: players of eight /16s with up to 64 datagram sockets
  // each, until count are held.
  int holders = 0;
  const auto hold_until = [&](std::size_t count) {
    while (impl.relay.size() < count) {
      const std::string from = "127." + std::to_string(30 + holders / 4) + ".0." + std::to_string(1 + holders % 4);
      const Mac mac = kernel_mac(900 + holders);
      ++holders;
      ASSERT_NO_FATAL_FAILURE(player(mac, from));
      const int wanted = static_cast<int>(std::min<std::size_t>(64, count - impl.relay.size()));
      ASSERT_EQ(open_many(from, datagram_inits(mac, wanted)).size(), static_cast<std::size_t>(wanted)) << from;
    }
    settle();
  };
  struct Looked {
    std::uint64_t init = 0;
    std::uint64_t accept = 0;
    std::uint64_t drop = 0;
  };
  // The searches of one phase, its players all new; once measured they
  // go (their connections shut down and removed).
  const auto measure = [&](int phase, Looked& looked) {
    const auto examined = [&] { return impl.build_status(impl.cycle_ns).relay_connections_examined; };
    std::vector<int> gone;  // client sockets to shut down after the phase
    const std::size_t logins_before = logins.size();
    const auto address = [phase](int network, int host) {
      return "127.0." + std::to_string(70 + 10 * phase + 2 * network) + "." + std::to_string(host);
    };
    const auto mac = [phase](int n) { return kernel_mac(700 + 20 * phase + n); };
    // An init.
    ASSERT_NO_FATAL_FAILURE(player(mac(0), address(0, 9)));
    std::uint64_t before = examined();
    const std::vector<int> first = open_driven({RelayInit{kRelayDatagram, mac(0), 1, Mac{}, 0}}, address(0, 9).c_str());
    ASSERT_EQ(first.size(), 1u);
    looked.init = examined() - before;
    gone.insert(gone.end(), first.begin(), first.end());
    // An accept.
    ASSERT_NO_FATAL_FAILURE(player(mac(1), address(1, 9)));
    ASSERT_NO_FATAL_FAILURE(player(mac(2), address(2, 9)));
    const std::vector<int> listener = open_driven({RelayInit{kRelayListen, mac(1), 20, Mac{}, 0}}, address(1, 9).c_str());
    const std::vector<int> connect =
        open_driven({RelayInit{kRelayConnect, mac(2), 10, mac(1), 20}}, address(2, 9).c_str());
    ASSERT_EQ(listener.size() + connect.size(), 2u);
    before = examined();
    const std::vector<int> accept =
        open_driven({RelayInit{kRelayAccept, mac(1), 20, mac(2), 10}}, address(1, 9).c_str());
    ASSERT_EQ(accept.size(), 1u);
    looked.accept = examined() - before;
    ASSERT_NE(server_reader_of(mac(1), 20), nullptr) << "the stream was not established";
    for (const auto* sockets : {&listener, &connect, &accept}) gone.insert(gone.end(), sockets->begin(), sockets->end());
    // Four sinks in two /24s, a flooder, and a receiver in a third /24.
    std::vector<Mac> sinks;
    for (int k = 0; k < 4; ++k) {
      sinks.push_back(mac(3 + k));
      const std::string from = address(k / 2, 1 + k % 2);
      ASSERT_NO_FATAL_FAILURE(player(sinks.back(), from));
      const std::vector<int> sink = open_driven({RelayInit{kRelayDatagram, sinks.back(), 1, Mac{}, 0}}, from.c_str(), 4096);
      ASSERT_EQ(sink.size(), 1u);
      gone.push_back(sink[0]);
    }
    ASSERT_NO_FATAL_FAILURE(player(mac(7), address(3, 1)));
    ASSERT_NO_FATAL_FAILURE(player(mac(8), address(4, 1)));
    const std::vector<int> flooder = open_driven({RelayInit{kRelayDatagram, mac(7), 1, Mac{}, 0}}, address(3, 1).c_str());
    const std::vector<int> receiver = open_driven({RelayInit{kRelayDatagram, mac(8), 1, Mac{}, 0}}, address(4, 1).c_str());
    ASSERT_EQ(flooder.size() + receiver.size(), 2u);
    gone.push_back(flooder[0]);
    gone.push_back(receiver[0]);
    std::string flood;
    for (int d = 0; d < 64; ++d) {
      for (const Mac& sink : sinks) {
        append_datagram_header(flood, DatagramHeader{sink, 1, 1024});
        flood.append(1024, 'f');
      }
    }
    // Every sink holds its address's share but a datagram: the budget is
    // full but for what four datagrams would take.
    const std::size_t full = kOutputBudget - 4 * (kDatagramHeaderLength + 1024 + kRelayDatagramOverheadBytes);
    ASSERT_TRUE(cycle_until([&] {
      while (!flood.empty()) {
        const ssize_t n = ::send(flooder[0], flood.data(), flood.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        flood.erase(0, static_cast<std::size_t>(n));
      }
      return flood.empty() && impl.relay_queued > full;
    }, 20000)) << "the sinks held " << impl.relay_queued << " bytes";
    for (int i = 0; i < 8; ++i) impl.cycle(0);
    std::string datagram;
    append_datagram_header(datagram, DatagramHeader{mac(8), 1, 1024});
    datagram.append(1024, 'h');
    const std::uint64_t dropped = impl.dropped_datagrams;
    before = examined();
    ASSERT_EQ(::send(flooder[0], datagram.data(), datagram.size(), MSG_NOSIGNAL), static_cast<ssize_t>(datagram.size()));
    for (int i = 0; i < 8; ++i) impl.cycle(0);
    looked.drop = examined() - before;
    EXPECT_EQ(read_bounded(receiver[0], datagram.size()).size(), datagram.size()) << "the datagram that needed room";
    EXPECT_GT(impl.dropped_datagrams - dropped, 40u) << "no sink's datagrams were dropped for room";
    // The phase's players go.
    for (std::size_t l = logins_before; l < logins.size(); ++l) gone.push_back(logins[l]);
    logins.resize(logins_before);
    for (const int s : gone) ::shutdown(s, SHUT_RDWR);
    ASSERT_TRUE(cycle_until([&] { return impl.relay_queued == 0 && impl.matchmaking.size() == logins.size(); }))
        << "the phase's players outlived their connections";
  };
  Looked beside_few;
  Looked beside_many;
  ASSERT_NO_FATAL_FAILURE(hold_until(200));
  ASSERT_NO_FATAL_FAILURE(measure(0, beside_few));
  ASSERT_NO_FATAL_FAILURE(hold_until(2000));
  ASSERT_GE(impl.relay.size(), 2000u);
  ASSERT_NO_FATAL_FAILURE(measure(1, beside_many));
  std::printf("[relay] connections examined beside 200 and 2,000: init %llu and %llu, accept %llu and %llu, "
              "drop %llu and %llu\n",
              static_cast<unsigned long long>(beside_few.init), static_cast<unsigned long long>(beside_many.init),
              static_cast<unsigned long long>(beside_few.accept), static_cast<unsigned long long>(beside_many.accept),
              static_cast<unsigned long long>(beside_few.drop), static_cast<unsigned long long>(beside_many.drop));
  EXPECT_EQ(beside_many.init, beside_few.init) << "an init's search beside 2,000";
  EXPECT_EQ(beside_many.accept, beside_few.accept) << "an accept's search beside 2,000";
  EXPECT_EQ(beside_many.drop, beside_few.drop) << "a search for room beside 2,000";
  EXPECT_EQ(beside_many.init, 0u);
  EXPECT_EQ(beside_many.accept, 2u);
  EXPECT_EQ(beside_many.drop, 1u);
}

// ---- Input past a share ---------------------------------------------------------

// The relay input's budget is 192 KiB, so one address's share is 48 KiB. A
// player's eight datagram sockets each send the first 15 KiB of a datagram
// of 20 KiB for Ben: the first two claim 40 KiB, the third, read while the
// address was within its share, takes it past (60 KiB), and the sockets
// whose datagrams were given no memory read their headers and wait. Then
// each sends the rest. Every datagram arrives, each whole: those given
// memory complete theirs, the third though its address is past its share
// and its fair part, and as the relay takes them the others are given
// theirs in turn. (Old: past half
// a share more no connection of the address read anything, so none of
// their datagrams could ever complete, and the address held its input for
// good.)
TEST_F(RelayKernel, ConnectionsOfAnAddressPastItsShareBeginningDatagramsCompleteThemInTurn) {
  impl.relay_input_budget = std::size_t{192} << 10;
  constexpr int kSockets = 8;
  constexpr std::uint32_t kLength = 20 * 1024;
  constexpr std::size_t kFirst = kDatagramHeaderLength + 15 * 1024;
  const Mac sender = kernel_mac(620);
  ASSERT_NO_FATAL_FAILURE(player(sender, "127.0.142.1"));
  ASSERT_NO_FATAL_FAILURE(player(ben, "127.0.153.1"));
  const std::vector<int> receiver = open_many("127.0.153.1", {RelayInit{kRelayDatagram, ben, 7, Mac{}, 0}});
  ASSERT_EQ(receiver.size(), 1u);
  const std::vector<int> sockets = open_many("127.0.142.1", datagram_inits(sender, kSockets));
  ASSERT_EQ(sockets.size(), static_cast<std::size_t>(kSockets));
  std::vector<std::string> datagrams(kSockets);
  std::vector<std::size_t> sent(kSockets, 0);
  for (int k = 0; k < kSockets; ++k) {
    append_datagram_header(datagrams[static_cast<std::size_t>(k)], DatagramHeader{ben, 7, kLength});
    datagrams[static_cast<std::size_t>(k)].append(kLength, static_cast<char>('a' + k));
  }
  const auto send_up_to = [&](std::size_t upto) {
    for (std::size_t k = 0; k < sockets.size(); ++k) {
      while (sent[k] < upto) {
        const ssize_t n = ::send(sockets[k], datagrams[k].data() + sent[k], upto - sent[k], MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        sent[k] += static_cast<std::size_t>(n);
      }
    }
  };
  const auto held = [&] {
    std::size_t total = 0;
    for (const auto& [id, connection] : impl.relay) {
      if (connection.kind == 1 && connection.own_mac == sender) total += connection.link.input.size();
    }
    return total;
  };
  // The first parts, all of them sent.
  ASSERT_TRUE(cycle_until([&] {
    send_up_to(kFirst);
    return std::count(sent.begin(), sent.end(), kFirst) == kSockets;
  }, 2000)) << "the first parts held " << held() << " bytes";
  for (int i = 0; i < 8; ++i) impl.cycle(0);
  const std::size_t held_first = held();
  std::string arrived;
  char buffer[65536];
  const auto take = [&] {
    for (;;) {
      const ssize_t n = ::recv(receiver[0], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      arrived.append(buffer, static_cast<std::size_t>(n));
    }
  };
  const std::size_t whole = kSockets * (kDatagramHeaderLength + kLength);
  cycle_until([&] {
    send_up_to(kDatagramHeaderLength + kLength);
    take();
    return arrived.size() >= whole;
  }, 4000);
  std::printf("[relay] eight sockets of an address past its share: %zu bytes held of their first parts, "
              "%zu of %zu bytes arrived\n",
              held_first, arrived.size(), whole);
  ASSERT_EQ(arrived.size(), whole) << "datagrams begun past the address's share never completed";
  // Each whole, from one socket.
  std::vector<int> seen(kSockets, 0);
  for (std::size_t at = 0; at + kDatagramHeaderLength <= arrived.size();) {
    const DatagramHeader header = parse_datagram_header(reinterpret_cast<const std::uint8_t*>(arrived.data()) + at);
    ASSERT_EQ(header.length, kLength);
    const std::string data = arrived.substr(at + kDatagramHeaderLength, kLength);
    const int k = header.port - 1;
    ASSERT_TRUE(k >= 0 && k < kSockets) << "a datagram from port " << header.port;
    EXPECT_EQ(data, std::string(kLength, static_cast<char>('a' + k))) << "the datagram of port " << header.port;
    ++seen[static_cast<std::size_t>(k)];
    at += kDatagramHeaderLength + kLength;
  }
  for (int k = 0; k < kSockets; ++k) EXPECT_EQ(seen[static_cast<std::size_t>(k)], 1) << "port " << k + 1;
}

// ---- The relay's work ---------------------------------------------------------------

// One player floods datagrams to no one on 32 datagram sockets while Ben
// streams blocks of 1 KiB to Ann (once the stream's ends have full
// buffers). Each cycle's relay work is shared by holder, not by
// connection: the stream moves at least a third of a cycle's budget in
// every cycle, as much as the whole flood, and the flood's datagrams, which
// no one takes, cost as much as datagrams that arrive: the relay reads no
// more than half a cycle's budget of them a cycle. (Old: the 33
// connections with work had a part each, and the stream moved 7 blocks a
// cycle; then a datagram to no one cost an eighth of its bytes, and the
// relay read 1 MiB of the flood a cycle.)
TEST_F(RelayKernel, AFloodOnManySocketsTakesNoMoreOfTheRelaysWorkThanOneStream) {
  budget(kHostBudget, kHostFullPart);
  Stream stream;
  ASSERT_NO_FATAL_FAILURE(open_stream(stream));
  stream_until_full(stream);
  ASSERT_TRUE(stream_has_full_buffers());
  constexpr int kSockets = 32;
  const Mac flooder = kernel_mac(500);
  ASSERT_NO_FATAL_FAILURE(player(flooder, "127.0.90.1"));
  const std::vector<int> sockets = open_many("127.0.90.1", datagram_inits(flooder, kSockets));
  ASSERT_EQ(sockets.size(), static_cast<std::size_t>(kSockets));
  std::string flood;
  for (int d = 0; d < 64; ++d) {
    append_datagram_header(flood, DatagramHeader{kernel_mac(999), 1, 512});
    flood.append(512, 'f');
  }
  std::string blocks;
  for (int b = 0; b < 256; ++b) {
    put_u32(blocks, 1024);
    blocks.append(1024, 'h');
  }
  std::vector<std::string> pending(sockets.size());
  const auto send_some = [](int socket, std::string& queue, const std::string& more) {
    if (queue.size() < more.size()) queue += more;
    while (!queue.empty()) {
      const ssize_t n = ::send(socket, queue.data(), queue.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      queue.erase(0, static_cast<std::size_t>(n));
    }
  };
  const auto drain = [&] {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(stream.reader, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      stream.received += static_cast<std::size_t>(n);
    }
  };
  constexpr int kCycles = 64;
  const std::uint64_t dropped_before = impl.dropped_datagrams;
  std::size_t moved = 0;
  for (int i = 0; i < 16 + kCycles; ++i) {
    for (std::size_t f = 0; f < sockets.size(); ++f) send_some(sockets[f], pending[f], flood);
    send_some(stream.sender, stream.pending, blocks);
    const std::size_t before = stream.received;
    impl.cycle(0);
    drain();
    if (i >= 16) moved += stream.received - before;
  }
  const std::uint64_t flood_items = impl.dropped_datagrams - dropped_before;
  std::printf("[relay] beside a flood on %d sockets the stream moved %zu bytes a cycle (%llu flood datagrams)\n",
              kSockets, moved / kCycles, static_cast<unsigned long long>(flood_items));
  EXPECT_GE(moved / kCycles, kRelayCycleBudget / 3) << "the stream's bytes a cycle beside the flood";
  // What the flood had the relay read and drop: no more than its holder's
  // half of a cycle's work.
  const std::size_t flood_bytes = flood_items * (kDatagramHeaderLength + 512) / (16 + kCycles);
  EXPECT_LE(flood_bytes, kRelayCycleBudget / 2) << "the flood's bytes a cycle";
}

// ---- Idle connections -------------------------------------------------------------

// A holder keeps 64 datagram sockets that carry nothing, and Ben one. Once
// their inits are taken the cycle looks at none of them; a datagram Ben
// sends to one of the idle sockets wakes it and arrives, and it goes idle
// again; the holder's login ends, and every one of its idle sockets is
// closed. (A cycle that walked every connection held cost the holder's
// sockets time in every cycle, whatever they carried.)
TEST_F(RelayKernel, IdleConnectionsCostACycleNothingAndWakeForWhatComes) {
  const Mac holder = kernel_mac(600);
  ASSERT_NO_FATAL_FAILURE(player(holder, "127.0.140.1"));
  const std::vector<RelayInit> inits = datagram_inits(holder, 64);
  const std::vector<int> idle = open_many("127.0.140.1", inits);
  ASSERT_EQ(idle.size(), 64u);
  ASSERT_NO_FATAL_FAILURE(player(ben, "127.0.151.1"));
  const std::vector<int> sender = open_many("127.0.151.1", {RelayInit{kRelayDatagram, ben, 7, Mac{}, 0}});
  ASSERT_EQ(sender.size(), 1u);
  // What their inits left in their input buffers goes back at the next
  // trim.
  settle();
  ASSERT_EQ(impl.relay.size(), 65u);
  EXPECT_EQ(impl.relay_active.size(), 0u) << "idle relay connections the cycle still looks at";

  std::string datagram;
  append_datagram_header(datagram, DatagramHeader{holder, 33, 5});
  datagram.append("hello");
  ASSERT_EQ(::send(sender[0], datagram.data(), datagram.size(), MSG_NOSIGNAL), static_cast<ssize_t>(datagram.size()));
  for (int i = 0; i < 4; ++i) impl.cycle(0);
  const std::string arrived = read_bounded(idle[32], kDatagramHeaderLength + 5);
  ASSERT_EQ(arrived.size(), kDatagramHeaderLength + 5) << "the datagram to an idle socket";
  EXPECT_EQ(arrived.substr(kDatagramHeaderLength), "hello");
  settle();
  EXPECT_EQ(impl.relay_active.size(), 0u) << "relay connections still looked at once the datagram went through";

  ::close(logins[0]);
  logins.erase(logins.begin());
  ASSERT_TRUE(cycle_until([&] { return impl.relay.size() == 1; })) << "the holder's sockets outlived its login";
  for (const int s : idle) {
    char byte = 0;
    EXPECT_EQ(::recv(s, &byte, 1, MSG_DONTWAIT), 0) << "an idle socket of an ended login was not closed";
  }
  settle();
  EXPECT_EQ(impl.relay_active.size(), 0u);
}

// A holder's 64 datagram sockets each send the start of a datagram and
// never the rest: 32 part of a header, 32 a header and part of its data.
// Waiting for the rest costs a cycle nothing, as idling does (else a byte
// per connection, sent once, would make every cycle walk them all for good);
// the rest of one, sent later, wakes it and its datagram arrives.
TEST_F(RelayKernel, ConnectionsHoldingPartOfADatagramCostACycleNothing) {
  const Mac holder = kernel_mac(610);
  ASSERT_NO_FATAL_FAILURE(player(holder, "127.0.141.1"));
  ASSERT_NO_FATAL_FAILURE(player(ben, "127.0.152.1"));
  const std::vector<int> receiver = open_many("127.0.152.1", {RelayInit{kRelayDatagram, ben, 7, Mac{}, 0}});
  ASSERT_EQ(receiver.size(), 1u);
  const std::vector<RelayInit> inits = datagram_inits(holder, 64);
  const std::vector<int> partial = open_many("127.0.141.1", inits);
  ASSERT_EQ(partial.size(), 64u);
  std::string datagram;
  append_datagram_header(datagram, DatagramHeader{ben, 7, 5});
  datagram.append("hello");
  settle();
  for (std::size_t i = 0; i < partial.size(); ++i) {
    const std::size_t part = i % 2 == 0 ? 7 : kDatagramHeaderLength + 2;
    ASSERT_EQ(::send(partial[i], datagram.data(), part, MSG_NOSIGNAL), static_cast<ssize_t>(part));
  }
  for (int i = 0; i < 4; ++i) impl.cycle(0);
  settle();
  ASSERT_EQ(impl.relay.size(), 65u);
  EXPECT_EQ(impl.relay_active.size(), 0u) << "connections holding part of a datagram the cycle still looks at";

  const std::size_t sent = kDatagramHeaderLength + 2;
  ASSERT_EQ(::send(partial[33], datagram.data() + sent, datagram.size() - sent, MSG_NOSIGNAL),
            static_cast<ssize_t>(datagram.size() - sent));
  for (int i = 0; i < 4; ++i) impl.cycle(0);
  const std::string arrived = read_bounded(receiver[0], kDatagramHeaderLength + 5);
  ASSERT_EQ(arrived.size(), kDatagramHeaderLength + 5) << "the rest of a datagram sent later";
  EXPECT_EQ(arrived.substr(kDatagramHeaderLength), "hello");
  settle();
  EXPECT_EQ(impl.relay_active.size(), 0u);
}

// 64 relay connections of one address send part of an init (10 bytes) and
// 64 send nothing. Waiting for an init costs a cycle nothing, as idling
// does: once they are in, the cycles look at none of them. 5 s after they
// were accepted on the server's clock each is still open; a millisecond
// later every one has been closed, and nothing is left to look at. (Old:
// every connection without its init was looked at in every cycle until its
// time-out, so a holder reopening them cost every cycle of the server.)
TEST_F(RelayKernel, ConnectionsWaitingForTheirInitCostACycleNothingUntilTheirTimeOut) {
  std::vector<int> waiting;
  for (int i = 0; i < 128; ++i) {
    const int s = connect_driven(relay_port_for(port), "127.0.143.1");
    ASSERT_GE(s, 0);
    if (i % 2 == 0) {
      const std::string part = build_relay_init(RelayInit{kRelayDatagram, kernel_mac(630), 1, Mac{}, 0}).substr(0, 10);
      ASSERT_EQ(::send(s, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    }
    waiting.push_back(s);
    if (waiting.size() % 16 == 0) impl.cycle(0);
  }
  settle();
  ASSERT_EQ(impl.relay.size(), 128u);
  EXPECT_EQ(impl.relay_active.size(), 0u) << "connections waiting for their init the cycles still look at";
  advance_ms(5000 - 300);
  for (int i = 0; i < 4; ++i) impl.cycle(0);
  EXPECT_EQ(impl.relay.size(), 128u) << "connections closed before their time-out";
  advance_ms(1);
  ASSERT_TRUE(cycle_until([&] { return impl.relay.empty(); }, 8)) << impl.relay.size() << " outlived their time-out";
  for (const int s : waiting) {
    char byte = 0;
    EXPECT_EQ(::recv(s, &byte, 1, MSG_DONTWAIT), 0) << "a connection without its init was not closed";
  }
  EXPECT_EQ(impl.relay_active.size(), 0u);
}

// ---- What the operator sees -------------------------------------------------------

// Relay connections whose init names a MAC that is not logged in are
// refused: 30 in the first minute, one and then 29, 5 in the next.
// Standard error gives one line for the first refusal at once, then none
// until a minute has passed on the server's clock, then one line for the
// other 29 and their reason; the next 5 come a minute after that. The
// counts add up to every refusal.
TEST_F(RelayKernel, TheConsoleCountsRefusedRelayConnectionsAtMostOnceAMinute) {
  const auto refuse = [&](int count) {
    std::vector<RelayInit> inits;
    for (int i = 0; i < count; ++i) inits.push_back(RelayInit{kRelayDatagram, kernel_mac(500), 1, Mac{}, 0});
    open_many("127.0.190.1", inits);
  };
  const std::regex summary("\\[adhoc-server\\] refused ([0-9]+) relay connections? in the last minute \\(([^)]*)\\)");
  std::vector<std::pair<int, std::string>> lines;
  const auto read_lines = [&](const std::string& captured) {
    for (std::sregex_iterator it(captured.begin(), captured.end(), summary), end; it != end; ++it) {
      lines.emplace_back(std::stoi((*it)[1].str()), (*it)[2].str());
    }
  };
  ::testing::internal::CaptureStderr();
  refuse(1);
  refuse(29);
  read_lines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 1u) << "lines on the console in the first minute";
  EXPECT_EQ(lines[0].first, 1);
  ::testing::internal::CaptureStderr();
  advance_ms(59000);
  for (int i = 0; i < 4; ++i) impl.cycle(0);
  read_lines(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(lines.size(), 1u) << "a second line within the minute";
  ::testing::internal::CaptureStderr();
  advance_ms(1000);
  for (int i = 0; i < 4; ++i) impl.cycle(0);
  refuse(5);
  advance_ms(30000);
  for (int i = 0; i < 4; ++i) impl.cycle(0);
  read_lines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 2u) << "lines on the console after the first minute";
  EXPECT_EQ(lines[1].first, 29);
  EXPECT_NE(lines[1].second.find("29: its MAC is not logged in from that address"), std::string::npos)
      << lines[1].second;
  ::testing::internal::CaptureStderr();
  advance_ms(30000);
  for (int i = 0; i < 4; ++i) impl.cycle(0);
  advance_ms(120000);
  for (int i = 0; i < 4; ++i) impl.cycle(0);
  read_lines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].first, 5);
  int total = 0;
  for (const auto& [count, reasons] : lines) total += count;
  EXPECT_EQ(total, 35) << "the console's counts do not add up to every refusal";
}

}  // namespace
}  // namespace velmora::adhoc::testing
