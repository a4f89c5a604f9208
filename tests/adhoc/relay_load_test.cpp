// The server under a full house: 240 well-behaved players in 15 groups of 16
// send numbered, checksummed datagrams to each other through the relay while
// 16 hostile clients and hostile relay connections misbehave, one more
// connection than the server takes knocks, and one player keeps scanning.
// Every datagram must arrive once and intact, no well-behaved player may be
// disconnected, and the counters must add up. Each player comes from an
// address of its own (eight to a /24 of 127.0.0.0/16), the hostile clients from 127.0.0.1 and
// /16s of their own (and 127.0.0.2 for a foreign host), all in one process.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "adhoc/adhoc_log.h"
#include "server_fixture.h"

namespace velmora::adhoc::testing {
namespace {

constexpr int kGroups = 15;
constexpr int kGroupSize = 16;
constexpr int kPlayers = kGroups * kGroupSize;  // 240
constexpr int kHostiles = 16;
constexpr std::uint16_t kGamePort = 7;
constexpr std::uint16_t kNobodysPort = 8;
// Each player sends 16 numbered datagrams: every fourth a unicast to the
// next member of its group, the rest broadcasts; then one unicast to a port
// no one has open, which the server drops.
constexpr int kSends = 16;
constexpr int kBroadcasts = 12;
constexpr int kUnicasts = kSends - kBroadcasts;
constexpr std::size_t kExpectedPerPlayer = (kGroupSize - 1) * kBroadcasts + kUnicasts;
constexpr const char* kRelayLoadProduct = "TQWZ73461";

using Clock = std::chrono::steady_clock;

std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Player i's address: one per player, as the server limits what one address
// may hold; eight to a network, as many as the hostile clients hold on
// 127.0.0.0/24, so that a hostile client logging in again never outweighs
// a network of players.
constexpr int kPlayersPerNetwork = 8;
std::string player_address(int i) {
  return "127.0." + std::to_string(10 + i / kPlayersPerNetwork) + "." + std::to_string(i % kPlayersPerNetwork + 1);
}

// Hostile client h's address: the first eight on 127.0.0.1; the last places
// of the full house are kept for newcomers from a /16 that holds nothing, so
// the other eight come from /16s of their own.
std::string hostile_address(int h) {
  return h < kHostiles / 2 ? std::string("127.0.0.1") : "127." + std::to_string(100 + h) + ".0.1";
}

Mac player_mac(int i) { return Mac{0x02, 0x10, 0, 0, 0, static_cast<std::uint8_t>(i + 1)}; }
Mac relay_load_hostile_mac(int h) { return Mac{0x02, 0x20, 0, 0, 0, static_cast<std::uint8_t>(h + 1)}; }
int player_of(const Mac& mac) {
  if (mac[0] != 0x02 || mac[1] != 0x10 || mac[2] != 0 || mac[3] != 0 || mac[4] != 0) return -1;
  const int i = mac[5] - 1;
  return i >= 0 && i < kPlayers ? i : -1;
}
int group_of(int i) { return i / kGroupSize; }
int unicast_target(int i) { return group_of(i) * kGroupSize + (i % kGroupSize + 1) % kGroupSize; }
bool is_unicast(int seq) { return seq % 4 == 3; }
std::string group_name(int g) { return std::string("L") + static_cast<char>('0' + g / 10) + static_cast<char>('0' + g % 10); }

std::uint32_t fnv1a(const char* data, std::size_t size) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= static_cast<std::uint8_t>(data[i]);
    hash *= 16777619u;
  }
  return hash;
}

std::uint32_t xorshift(std::uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

std::uint32_t datagram_seed(int i, int seq) { return static_cast<std::uint32_t>(i * 977 + seq * 131 + 1); }

// The size of datagram seq of player i: 16 to 1015 bytes.
std::size_t datagram_size(int i, int seq) {
  std::uint32_t state = datagram_seed(i, seq);
  return 16 + xorshift(state) % 1000;
}

// Datagram seq of player i: sender, seq, pseudo-random bytes, checksum.
std::string datagram(int i, int seq) {
  std::uint32_t state = datagram_seed(i, seq);
  const auto next = [&state] { return xorshift(state); };
  const std::size_t size = 16 + next() % 1000;
  std::string data;
  put_u32(data, static_cast<std::uint32_t>(i));
  put_u32(data, static_cast<std::uint32_t>(seq));
  while (data.size() < size - 4) data += static_cast<char>(next());
  put_u32(data, fnv1a(data.data(), data.size()));
  return data;
}

void set_non_blocking(int s) { ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL, 0) | O_NONBLOCK); }

int connect_from(std::uint16_t port, const char* from) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  const timeval bound{3, 0};
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

void send_all(int s, const std::string& bytes) {
  std::size_t done = 0;
  const auto start = Clock::now();
  while (done < bytes.size() && ms_since(start) < 3000) {
    const ssize_t sent = ::send(s, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd entry{s, POLLOUT, 0};
      ::poll(&entry, 1, 10);
    } else {
      return;
    }
  }
}

void reset_close(int s) {
  const linger abort{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(s);
}

// Reads what is there without waiting; false when the peer closed or the
// socket failed.
bool drain(int s, std::string& into) {
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    return false;
  }
}

struct Player {
  int matchmaking = -1;
  int relay = -1;
  std::string matchmaking_input;
  std::string relay_input;
  std::string relay_output;
  bool got_bssid = false;
  bool lost = false;
  int next_seq = 0;
  std::vector<std::uint8_t> seen = std::vector<std::uint8_t>(kPlayers * kSends, 0);
  std::size_t received = 0;
};

class RelayLoad : public ServerTest {
 protected:
  void TearDown() override {
    server.stop();
    for (Player& p : players) {
      if (p.matchmaking >= 0) ::close(p.matchmaking);
      if (p.relay >= 0) ::close(p.relay);
    }
    for (int s : hostile_matchmaking) {
      if (s >= 0) ::close(s);
    }
    for (int s : must_close) ::close(s);
    ServerTest::TearDown();
  }

  void fail(const std::string& what) {
    if (faults++ < 10) ADD_FAILURE() << what;
  }

  // Frames every complete server message of player i; the scanner's scan
  // answers are checked.
  void take_matchmaking(int i) {
    Player& p = players[i];
    std::size_t position = 0;
    std::string& in = p.matchmaking_input;
    while (position < in.size()) {
      const auto opcode = static_cast<std::uint8_t>(in[position]);
      const std::size_t length = server_message_length(opcode);
      if (length == 0) {
        fail("player " + std::to_string(i) + " got opcode " + std::to_string(opcode));
        in.clear();
        return;
      }
      if (in.size() - position < length) break;
      const auto* message = reinterpret_cast<const std::uint8_t*>(in.data()) + position;
      if (opcode == kOpConnectBssid) p.got_bssid = true;
      if (i == 0 && opcode == kOpScanResult) {
        const ScanResultMessage result = parse_scan_result(message);
        const int g = static_cast<int>(scan_results.size());
        if (g >= kGroups || result.group != group_name(g) || result.host_mac != player_mac(g * kGroupSize)) {
          fail("scan result " + std::to_string(g) + " is " + result.group);
        }
        scan_results.push_back(result.group);
      }
      if (i == 0 && opcode == kOpScanComplete) {
        if (!scan_pending) fail("a scan complete without a scan");
        if (scan_results.size() != kGroups) fail("a scan listed " + std::to_string(scan_results.size()) + " groups");
        scan_pending = false;
        ++scans_answered;
        slowest_scan_ms = std::max(slowest_scan_ms, ms_since(scan_sent));
      }
      position += length;
    }
    in.erase(0, position);
  }

  // Checks every complete frame that player r received.
  void take_frames(int r) {
    Player& p = players[r];
    std::string& in = p.relay_input;
    std::size_t position = 0;
    while (in.size() - position >= kDatagramHeaderLength) {
      const DatagramHeader header = parse_datagram_header(reinterpret_cast<const std::uint8_t*>(in.data()) + position);
      if (in.size() - position - kDatagramHeaderLength < header.length) break;
      const char* data = in.data() + position + kDatagramHeaderLength;
      position += kDatagramHeaderLength + header.length;
      const int s = player_of(header.mac);
      if (s < 0 || header.port != kGamePort || header.length < 16) {
        fail("player " + std::to_string(r) + " got a frame from " + format_mac(header.mac));
        continue;
      }
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
      const std::uint32_t seq = get_u32(bytes + 4);
      if (get_u32(bytes) != static_cast<std::uint32_t>(s) || seq >= kSends ||
          get_u32(bytes + header.length - 4) != fnv1a(data, header.length - 4) ||
          header.length != datagram_size(s, static_cast<int>(seq))) {
        fail("player " + std::to_string(r) + " got a damaged datagram from " + std::to_string(s));
        continue;
      }
      const bool meant = is_unicast(static_cast<int>(seq)) ? unicast_target(s) == r
                                                             : group_of(s) == group_of(r) && s != r;
      if (!meant) fail("player " + std::to_string(r) + " got datagram " + std::to_string(seq) + " of " +
                       std::to_string(s));
      std::uint8_t& mark = p.seen[static_cast<std::size_t>(s) * kSends + seq];
      if (mark != 0) fail("player " + std::to_string(r) + " got datagram " + std::to_string(seq) + " twice");
      mark = 1;
      ++p.received;
      ++frames_received;
      bytes_received += header.length;
    }
    in.erase(0, position);
  }

  // One round of the players' side: read and check everything there is,
  // write what is queued. Waits at most 5 ms for something to happen.
  // Sockets not open yet (-1) are left out by poll.
  void pump() {
    poll_set.clear();
    for (const Player& p : players) {
      poll_set.push_back(pollfd{p.matchmaking, POLLIN, 0});
      poll_set.push_back(pollfd{p.relay, static_cast<short>(p.relay_output.empty() ? POLLIN : POLLIN | POLLOUT), 0});
    }
    if (::poll(poll_set.data(), poll_set.size(), 5) <= 0) return;
    for (int i = 0; i < kPlayers; ++i) {
      Player& p = players[i];
      const pollfd& m = poll_set[2 * i];
      const pollfd& r = poll_set[2 * i + 1];
      if (m.revents != 0) {
        if (!drain(p.matchmaking, p.matchmaking_input)) p.lost = true;
        take_matchmaking(i);
      }
      if (r.revents & (POLLIN | POLLERR | POLLHUP)) {
        if (!drain(p.relay, p.relay_input)) p.lost = true;
        take_frames(i);
      }
      if (!p.relay_output.empty() && (r.revents & POLLOUT)) {
        const ssize_t sent = ::send(p.relay, p.relay_output.data(), p.relay_output.size(), MSG_NOSIGNAL);
        if (sent > 0) p.relay_output.erase(0, static_cast<std::size_t>(sent));
      }
    }
  }

  template <typename Done>
  bool pump_until(Done done, int bound_ms) {
    const auto start = Clock::now();
    while (!done()) {
      if (ms_since(start) > bound_ms) return false;
      pump();
    }
    return true;
  }

  int datagram_socket_lines() const {
    int n = 0;
    for (const std::string& line : AdhocLog::instance().lines()) {
      n += line.find("] datagram socket 02:10:") != std::string::npos ? 1 : 0;
    }
    return n;
  }

  // One misbehaviour; the connections the server must close are kept to
  // check at the end.
  void misbehave(int step) {
    const std::uint16_t relay_port = relay_port_for(port);
    // Hostile #0 keeps its login; so do those from /16s of their own, which
    // took the reserved places: one that came back from its empty /16 before
    // the server saw it go would take a place from the fullest /16.
    const int h = 1 + step % (kHostiles / 2 - 1);
    const Mac victim = player_mac((step * 37) % kPlayers);
    const auto hostile_again = [&] {
      if (hostile_matchmaking[h] >= 0) reset_close(hostile_matchmaking[h]);
      hostile_matchmaking[h] = connect_from(port, hostile_address(h).c_str());
      return hostile_matchmaking[h];
    };
    switch (step % 8) {
      case 0: {  // an opcode no client sends
        const int s = hostile_again();
        if (s >= 0) send_all(s, std::string("\x00\x09", 2));
        break;
      }
      case 1: {  // half a login, then a reset
        const int s = hostile_again();
        if (s >= 0) send_all(s, build_login(relay_load_hostile_mac(h), "Half", kRelayLoadProduct).substr(0, 70));
        break;
      }
      case 2: {  // a login with a bad product code
        const int s = hostile_again();
        if (s >= 0) send_all(s, build_login(relay_load_hostile_mac(h), "Bad", "tqwz73461"));
        break;
      }
      case 3: {  // an unknown init type
        const int s = connect_from(relay_port, "127.0.0.1");
        if (s >= 0) {
          send_all(s, build_relay_init(RelayInit{4, relay_load_hostile_mac(0), kGamePort, Mac{}, 0}));
          must_close.push_back(s);
        }
        break;
      }
      case 4: {  // a player's datagram socket claimed from another host, with a broadcast
        const int s = connect_from(relay_port, "127.0.0.2");
        if (s >= 0) {
          std::string bytes = build_relay_init(RelayInit{kRelayDatagram, victim, kGamePort, Mac{}, 0});
          append_datagram_header(bytes, DatagramHeader{kBroadcastMac, kGamePort, 5});
          send_all(s, bytes + "forge");
          must_close.push_back(s);
        }
        break;
      }
      case 5: {  // a MAC no one logged in with; an accept posing as a player
        const int s = connect_from(relay_port, "127.0.0.1");
        if (s >= 0) {
          send_all(s, build_relay_init(RelayInit{kRelayDatagram, Mac{0x02, 0xEE, 0, 0, 0, 1}, kGamePort, Mac{}, 0}));
          must_close.push_back(s);
        }
        const int t = connect_from(relay_port, "127.0.0.2");
        if (t >= 0) {
          send_all(t, build_relay_init(RelayInit{kRelayAccept, victim, kGamePort, relay_load_hostile_mac(0), 1}));
          must_close.push_back(t);
        }
        break;
      }
      case 6: {  // hostile #0's own datagram socket announces 20481 bytes
        const int s = connect_from(relay_port, "127.0.0.1");
        if (s >= 0) {
          std::string bytes = build_relay_init(RelayInit{kRelayDatagram, relay_load_hostile_mac(0), kGamePort, Mac{}, 0});
          append_datagram_header(bytes, DatagramHeader{victim, kGamePort, kMaxDatagramLength + 1});
          send_all(s, bytes);
          must_close.push_back(s);
        }
        break;
      }
      default: {  // a relay connection reset halfway through its init
        const int s = connect_from(relay_port, "127.0.0.1");
        if (s >= 0) {
          send_all(s, std::string(7, '\0'));
          reset_close(s);
        }
        break;
      }
    }
  }

  std::vector<Player> players = std::vector<Player>(kPlayers);
  std::vector<int> hostile_matchmaking = std::vector<int>(kHostiles, -1);
  std::vector<int> must_close;
  std::vector<pollfd> poll_set;
  std::vector<std::string> scan_results;
  bool scan_pending = false;
  Clock::time_point scan_sent;
  int scans_answered = 0;
  std::int64_t slowest_scan_ms = 0;
  std::size_t frames_received = 0;
  std::uint64_t bytes_received = 0;
  int faults = 0;
};

TEST_F(RelayLoad, AFullHouseRelaysEveryDatagramOnceWhileHostileClientsMisbehave) {
  // Both ends of about 1100 sockets live in this process.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 4096) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(4096, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ASSERT_TRUE(::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= 2048) << "too few descriptors";
  const auto test_start = Clock::now();
  start_server();

  // 240 players log in and join their groups, 32 at a time (below the
  // listen backlog); each batch is in once every member has its bssid.
  for (int first = 0; first < kPlayers; first += 32) {
    const int last = std::min(kPlayers, first + 32);
    for (int i = first; i < last; ++i) {
      Player& p = players[i];
      p.matchmaking = connect_from(port, player_address(i).c_str());
      ASSERT_GE(p.matchmaking, 0);
      send_all(p.matchmaking,
               build_login(player_mac(i), "W" + std::to_string(i), kRelayLoadProduct) + build_connect(group_name(group_of(i))));
      set_non_blocking(p.matchmaking);
    }
    ASSERT_TRUE(pump_until(
        [&] {
          for (int i = first; i < last; ++i) {
            if (!players[i].got_bssid) return false;
          }
          return true;
        },
        20000));
  }
  // The 16 hostile clients log in too, and 15 leave half a message behind.
  for (int h = 0; h < kHostiles; ++h) {
    hostile_matchmaking[h] = connect_from(port, hostile_address(h).c_str());
    ASSERT_GE(hostile_matchmaking[h], 0);
    std::string bytes = build_login(relay_load_hostile_mac(h), "Hostile", kRelayLoadProduct);
    if (h != 0) bytes += build_connect("HALF").substr(0, 4);
    send_all(hostile_matchmaking[h], bytes);
  }
  ASSERT_TRUE(wait_for_status([](const AdhocServerStatus& s) { return s.connections == 256 && s.players.size() == 256; }));
  const int extra = connect_from(port, "127.0.0.1");
  ASSERT_GE(extra, 0);
  {
    TestClient the257th;
    the257th.socket = extra;
    EXPECT_TRUE(the257th.wait_closed());
  }

  // Every player opens its datagram socket, 32 at a time.
  const std::uint16_t relay_port = relay_port_for(port);
  for (int first = 0; first < kPlayers; first += 32) {
    const int last = std::min(kPlayers, first + 32);
    for (int i = first; i < last; ++i) {
      Player& p = players[i];
      p.relay = connect_from(relay_port, player_address(i).c_str());
      ASSERT_GE(p.relay, 0);
      send_all(p.relay, build_relay_init(RelayInit{kRelayDatagram, player_mac(i), kGamePort, Mac{}, 0}));
      set_non_blocking(p.relay);
    }
    ASSERT_TRUE(pump_until([&] { return datagram_socket_lines() >= last; }, 20000));
  }
  const std::int64_t setup_ms = ms_since(test_start);

  // Traffic: one datagram per player per round, while the hostile clients
  // misbehave and player 0 scans.
  const auto traffic_start = Clock::now();
  auto last_round = traffic_start - std::chrono::hours(1);
  auto last_hostile = last_round;
  int step = 0;
  const std::size_t expected_frames = kExpectedPerPlayer * kPlayers;
  const auto all_in = [&] { return frames_received >= expected_frames; };
  while (!all_in() || scans_answered < 10 || scan_pending) {
    ASSERT_LT(ms_since(traffic_start), 60000) << frames_received << " of " << expected_frames << " datagrams came";
    if (ms_since(last_round) >= 25) {
      last_round = Clock::now();
      for (int i = 0; i < kPlayers; ++i) {
        Player& p = players[i];
        if (p.next_seq > kSends) continue;
        std::string& out = p.relay_output;
        if (p.next_seq == kSends) {
          append_datagram_header(out, DatagramHeader{player_mac(unicast_target(i)), kNobodysPort, 4});
          out += "lost";
        } else {
          const std::string data = datagram(i, p.next_seq);
          const Mac to = is_unicast(p.next_seq) ? player_mac(unicast_target(i)) : kBroadcastMac;
          append_datagram_header(out, DatagramHeader{to, kGamePort, static_cast<std::uint32_t>(data.size())});
          out += data;
        }
        ++p.next_seq;
      }
    }
    if (ms_since(last_hostile) >= 15) {
      last_hostile = Clock::now();
      misbehave(step++);
    }
    if (!scan_pending && ms_since(scan_sent) >= 50) {
      scan_results.clear();
      scan_pending = true;
      scan_sent = Clock::now();
      send_all(players[0].matchmaking, build_scan());
    }
    pump();
  }
  const std::int64_t traffic_ms = ms_since(traffic_start);

  EXPECT_EQ(faults, 0);
  for (int i = 0; i < kPlayers; ++i) {
    EXPECT_EQ(players[i].received, kExpectedPerPlayer) << "player " << i;
    EXPECT_FALSE(players[i].lost) << "player " << i;
  }
  // Every hostile relay connection was closed by the server.
  for (int s : must_close) {
    TestClient hostile;
    hostile.socket = ::dup(s);
    EXPECT_TRUE(hostile.wait_closed());
  }
  // The counters: every datagram relayed once per receiver, one dropped per
  // player, no player lost.
  std::uint64_t expected_bytes = 0;
  for (int s = 0; s < kPlayers; ++s) {
    for (int seq = 0; seq < kSends; ++seq) {
      expected_bytes += datagram_size(s, seq) * (is_unicast(seq) ? 1 : kGroupSize - 1);
    }
  }
  EXPECT_EQ(bytes_received, expected_bytes);
  AdhocServerStatus final_status;
  EXPECT_TRUE(wait_for_status([&](const AdhocServerStatus& s) {
    final_status = s;
    return s.relayed_messages == expected_frames && s.relayed_bytes == expected_bytes &&
           s.dropped_datagrams == kPlayers;
  })) << final_status.relayed_messages << " relayed, " << final_status.relayed_bytes << " bytes, "
      << final_status.dropped_datagrams << " dropped";
  int players_left = 0;
  for (const AdhocServerPlayer& player : final_status.players) players_left += player.nickname[0] == 'W' ? 1 : 0;
  EXPECT_EQ(players_left, kPlayers);
  for (const Player& p : players) {
    std::string ignored;
    EXPECT_TRUE(drain(p.matchmaking, ignored) && drain(p.relay, ignored));
  }
  // The players' only lines are their logins and joins.
  for (const std::string& line : AdhocLog::instance().lines()) {
    if (line.find("] W") == std::string::npos) continue;
    EXPECT_TRUE(line.find(" logged in from ") != std::string::npos || line.find(" joined group ") != std::string::npos)
        << line;
  }
  std::printf("[load] setup %lld ms, traffic %lld ms, %zu datagrams, %d scans, slowest scan %lld ms, %d hostile steps\n",
              static_cast<long long>(setup_ms), static_cast<long long>(traffic_ms), frames_received, scans_answered,
              static_cast<long long>(slowest_scan_ms), step);
  RecordProperty("slowest_scan_ms", static_cast<int>(slowest_scan_ms));
}

}  // namespace
}  // namespace velmora::adhoc::testing
