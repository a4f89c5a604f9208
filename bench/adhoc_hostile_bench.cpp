// Honest sessions against the ad hoc server (log in, join a group, scan, one
// datagram through the relay and one chat line to a waiting player), driven
// cycle by cycle on this thread, on a quiet server and under each attack:
//
//   1 one address: 300 logins under made-up MACs from one address (the 16 it
//     may keep ping every session), connections that never log in from
//     another address filling its share, fresh refused connections and
//     logins from both every session, one login's 64 relay sockets sending
//     datagrams to no one;
//   2 relay flood: 16 logins from two addresses with 1008 datagram sockets,
//     32 of them sending zero-length broadcasts to the others;
//   3 chat flood: a member of the honest group sending chat as fast as it
//     can, ten members that never read;
//   4 logins fill: 16 networks holding 255 logins outside any group, the
//     places they lose to honest players taken again every session;
//   5 churn: 8 networks holding 256 connections that never log in, an eighth
//     of them replaced every session;
//   6 relay fill: 2047 relay connections that never send their init from
//     two networks, the places they lose taken again every session;
//   7 grouped fill: 8 networks of 16 addresses holding 255 logins, each in a
//     group of its own, the places they lose taken again every session;
//   8 home subnets: the same from 8 IPv6 /64s of one /56 (the server sees
//     127.6.n.a as 2001:db8:0:1nn::a), the sessions from /64s of another.
//
// Each session comes from a network of its own. The counters login_us (from
// the connect to the group's bssid) and datagram_us (from opening the relay
// socket to the datagram's arrival) are the means per session.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "adhoc/adhoc_log.h"
#include "adhoc/adhoc_server_impl.h"
#include "adhoc_bench_links.h"

namespace {

using velmora::adhoc::AdhocServer;
using velmora::adhoc::DatagramHeader;
using velmora::adhoc::Mac;
using velmora::adhoc::RelayInit;
using velmora::adhoc::bench::connect_loopback;
using velmora::adhoc::bench::kBenchProduct;
namespace adhoc = velmora::adhoc;

enum Attack { kNone, kOneAddress, kRelayFlood, kChatFlood, kLoginsFill, kChurn, kRelayFill, kGroupedFill, kHomeSubnets };

// Connections from 127.6.n.a and 127.7.n.a reach the server as if from
// 2001:db8:0:1nn::a and 2001:db8:0:2nn::a.
velmora::HostSockAddr hostile_bench_home_address(const velmora::HostSockAddr& address) {
  const std::uint8_t* octets = nullptr;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (address.storage.ss_family == AF_INET) {
    std::memcpy(&v4, &address.storage, sizeof v4);
    octets = reinterpret_cast<const std::uint8_t*>(&v4.sin_addr.s_addr);
  } else if (address.storage.ss_family == AF_INET6) {
    std::memcpy(&v6, &address.storage, sizeof v6);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) octets = v6.sin6_addr.s6_addr + 12;
  }
  if (octets == nullptr || octets[0] != 127 || (octets[1] != 6 && octets[1] != 7)) return address;
  sockaddr_in6 home{};
  home.sin6_family = AF_INET6;
  home.sin6_port = address.storage.ss_family == AF_INET ? v4.sin_port : v6.sin6_port;
  ::inet_pton(AF_INET6, "2001:db8::", &home.sin6_addr);
  home.sin6_addr.s6_addr[6] = static_cast<std::uint8_t>(octets[1] - 5);
  home.sin6_addr.s6_addr[7] = octets[2];
  home.sin6_addr.s6_addr[15] = octets[3];
  velmora::HostSockAddr mapped;
  std::memcpy(&mapped.storage, &home, sizeof home);
  mapped.length = sizeof home;
  return mapped;
}

Mac hostile_bench_mac(int k) {
  return Mac{0x02,
             0x40,
             0,
             static_cast<std::uint8_t>(k >> 16),
             static_cast<std::uint8_t>(k >> 8),
             static_cast<std::uint8_t>(k)};
}
Mac honest_bench_mac(int k) {
  return Mac{0x02, 0x50, 0, 0, static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k + 1)};
}
const Mac kAnchorMac{0x02, 0x60, 0, 0, 0, 1};

void send_bytes(int s, const std::string& bytes) { ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// Appends what is there to into without waiting.
void take(int s, std::string& into) {
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) return;
    into.append(buffer, static_cast<std::size_t>(got));
  }
}

// Throws away what is there.
void drain(int s) {
  std::string ignored;
  take(s, ignored);
}

bool closed_by_peer(int s) {
  char byte;
  const ssize_t got = ::recv(s, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

double micros(std::chrono::steady_clock::duration span) {
  return std::chrono::duration<double, std::micro>(span).count();
}

struct HostileBench {
  AdhocServer::Impl impl;
  std::vector<int> sockets;  // closed at the end
  int anchor = -1;
  int anchor_relay = -1;
  std::string anchor_input;
  std::string anchor_relay_input;
  int sessions = 0;
  int next_hostile = 0;
  bool ready = false;
  // The attacks' own connections.
  std::vector<int> pingers;       // logins that ping every session
  std::vector<int> flood_relays;  // sockets that send every session
  std::string flood_bytes;        // what each of them sends
  int chatter = -1;
  // Connections that hold a place, with the address they come from; a
  // closed one is replaced every session.
  struct Held {
    int socket = -1;
    std::string from;
    bool relay = false;
    bool logs_in = false;
    bool joins = false;  // a group of its own after the login
    // It comes back from a /16 that holds nothing (the attacker holds many),
    // which may take the places kept for newcomers from one.
    bool anywhere = false;
  };
  // Whether the attack's connections come back from any /16.
  bool anywhere = false;
  std::vector<Held> held;

  // Where the sessions come from: the prefix of "<prefix><n>.1".
  std::string honest_prefix = "127.1.";

  explicit HostileBench(Attack attack) {
    adhoc::reset_adhoc_log();
    if (attack == kHomeSubnets) {
      adhoc::map_server_addresses_for_testing(&hostile_bench_home_address);
      honest_prefix = "127.7.";
    }
    for (int attempt = 0; attempt < 20 && !ready; ++attempt) {
      std::string error;
      ready = impl.open(adhoc::AdhocServerOptions{adhoc::bench::free_port(), false}, error);
    }
    if (!ready) return;
    anchor = open(port(), "127.0.9.1");
    send_bytes(anchor, adhoc::build_login(kAnchorMac, "Anchor", kBenchProduct) + adhoc::build_connect("HONEST"));
    ready = anchor >= 0 && cycle_until([&] { return logins() == 1; });
    anchor_relay = open(relay_port(), "127.0.9.1");
    send_bytes(anchor_relay, adhoc::build_relay_init(RelayInit{adhoc::kRelayDatagram, kAnchorMac, 5, Mac{}, 0}));
    ready = ready && anchor_relay >= 0 && cycle_until([&] { return datagram_sockets() == 1; });
    if (!ready) return;
    switch (attack) {
      case kNone:
        break;
      case kOneAddress:
        ready = one_address();
        break;
      case kRelayFlood:
        ready = relay_flood();
        break;
      case kChatFlood:
        ready = chat_flood();
        break;
      case kLoginsFill:
        ready = logins_fill();
        break;
      case kChurn:
        ready = churn();
        break;
      case kRelayFill:
        ready = relay_fill();
        break;
      case kGroupedFill:
        ready = grouped_fill("127.2.");
        break;
      case kHomeSubnets:
        ready = grouped_fill("127.6.");
        break;
    }
  }

  ~HostileBench() {
    adhoc::map_server_addresses_for_testing(nullptr);
    impl.close_everything();
    for (int s : sockets) ::close(s);
    for (const Held& h : held) ::close(h.socket);
  }

  std::uint16_t port() const { return impl.options.port; }
  std::uint16_t relay_port() const { return adhoc::relay_port_for(impl.options.port); }

  int open(std::uint16_t to, const char* from) {
    const int s = connect_loopback(to, from);
    if (s >= 0) sockets.push_back(s);
    return s;
  }

  std::size_t logins() const {
    std::size_t count = 0;
    for (const auto& [id, connection] : impl.matchmaking) count += connection.logged_in ? 1 : 0;
    return count;
  }

  std::size_t datagram_sockets() const {
    std::size_t count = 0;
    for (const auto& [id, connection] : impl.relay) count += connection.kind == 1 ? 1 : 0;
    return count;
  }

  bool cycle_until(const std::function<bool()>& done) { return adhoc::bench::cycle_until(impl, done); }
  void cycles(int n) {
    for (int i = 0; i < n; ++i) impl.cycle(0);
  }

  std::string login_bytes(const std::string& nickname) {
    return adhoc::build_login(hostile_bench_mac(next_hostile++), nickname, kBenchProduct);
  }

  // A connection that holds a place: opened now and again whenever it has
  // been closed.
  void hold(const std::string& from, bool relay, bool logs_in, bool joins = false) {
    Held h{connect_loopback(relay ? relay_port() : port(), from.c_str()), from, relay, logs_in, joins, anywhere};
    if (h.socket < 0) return;
    send_bytes(h.socket, opening_bytes(h));
    held.push_back(h);
  }

  // What a held connection sends when it is opened.
  std::string opening_bytes(const Held& h) {
    if (!h.logs_in) return h.relay ? std::string() : adhoc::build_ping();
    const std::string group = "G" + std::to_string(next_hostile);
    return login_bytes("Held") + (h.joins ? adhoc::build_connect(group) : std::string());
  }

  // A /16 that has held nothing lately: the last places of the server are
  // kept for newcomers from one.
  int fresh_count = 0;
  std::string fresh_slash16() { return "127." + std::to_string(60 + fresh_count++ % 190) + ".0.1"; }

  void refill() {
    int opened = 0;
    for (Held& h : held) {
      if (!closed_by_peer(h.socket)) continue;
      ::close(h.socket);
      if (h.anywhere) h.from = fresh_slash16();
      h.socket = connect_loopback(h.relay ? relay_port() : port(), h.from.c_str());
      if (h.socket >= 0) send_bytes(h.socket, opening_bytes(h));
      if (++opened % 16 == 0) cycles(2);  // below the listen backlog
    }
    cycles(3);
  }

  bool one_address() {
    // 300 logins, 30 at a time; the address keeps 16, which then ping.
    std::vector<int> attempts;
    for (int k = 0; k < 300; k += 30) {
      for (int i = 0; i < 30; ++i) {
        const int s = open(port(), "127.0.0.2");
        if (s >= 0) send_bytes(s, login_bytes("H"));
        attempts.push_back(s);
      }
      cycles(4);
    }
    for (int s : attempts) {
      if (s >= 0 && !closed_by_peer(s)) pingers.push_back(s);
    }
    Mac owner{};
    for (const auto& [id, connection] : impl.matchmaking) {
      if (connection.logged_in && connection.link.address_text == "127.0.0.2") owner = connection.mac;
    }
    // Connections that never log in fill 127.0.0.3's share.
    for (std::size_t i = 0; i < adhoc::kMaxConnectionsPerAddress; ++i) open(port(), "127.0.0.3");
    cycles(4);
    // One kept login opens as many datagram sockets as it may, each sending
    // to no one every session.
    adhoc::append_datagram_header(flood_bytes, DatagramHeader{hostile_bench_mac(999999), 9, 64});
    flood_bytes.append(64, 'x');
    for (std::size_t p = 0; p < adhoc::kMaxRelayConnectionsPerLogin; ++p) {
      const int s = open(relay_port(), "127.0.0.2");
      send_bytes(s, adhoc::build_relay_init(
                        RelayInit{adhoc::kRelayDatagram, owner, static_cast<std::uint16_t>(100 + p), Mac{}, 0}));
      flood_relays.push_back(s);
      if (p % 16 == 15) cycles(1);
    }
    return cycle_until([&] { return datagram_sockets() == 1 + adhoc::kMaxRelayConnectionsPerLogin; }) &&
           pingers.size() == adhoc::kMaxLoginsPerAddress;
  }

  bool relay_flood() {
    constexpr int kLogins = 16;
    constexpr int kPorts = 63;
    std::vector<Mac> macs;
    for (int h = 0; h < kLogins; ++h) {
      const int s = open(port(), h < kLogins / 2 ? "127.0.0.2" : "127.0.0.3");
      macs.push_back(hostile_bench_mac(next_hostile));
      send_bytes(s, login_bytes("F") + adhoc::build_connect("FLOOD"));
      pingers.push_back(s);
    }
    if (!cycle_until([&] { return logins() == 1 + kLogins; })) return false;
    for (int h = 0; h < kLogins; ++h) {
      for (int p = 1; p <= kPorts; ++p) {
        const int s = open(relay_port(), h < kLogins / 2 ? "127.0.0.2" : "127.0.0.3");
        send_bytes(s, adhoc::build_relay_init(
                          RelayInit{adhoc::kRelayDatagram, macs[h], static_cast<std::uint16_t>(p), Mac{}, 0}));
        if (p <= 2) flood_relays.push_back(s);
        if (p % 16 == 0) cycles(1);
      }
      if (!cycle_until([&] { return datagram_sockets() == 1 + static_cast<std::size_t>((h + 1) * kPorts); })) {
        return false;
      }
    }
    // 64 KiB of zero-length broadcasts to port 1 per sender and session.
    while (flood_bytes.size() + adhoc::kDatagramHeaderLength <= 65536) {
      adhoc::append_datagram_header(flood_bytes, DatagramHeader{adhoc::kBroadcastMac, 1, 0});
    }
    return true;
  }

  bool chat_flood() {
    for (int m = 0; m < 10; ++m) {
      const int s = open(port(), ("127.0." + std::to_string(60 + m) + ".1").c_str());
      send_bytes(s, login_bytes("Member") + adhoc::build_connect("HONEST"));
      pingers.push_back(s);
    }
    chatter = open(port(), "127.0.70.1");
    send_bytes(chatter, login_bytes("Chatter") + adhoc::build_connect("HONEST"));
    pingers.push_back(chatter);
    for (int i = 0; i < 1008; ++i) flood_bytes += adhoc::build_chat("spam " + std::to_string(i));
    return cycle_until([&] { return logins() == 12; });
  }

  bool logins_fill() {
    anywhere = true;
    for (int net = 0; net < 16; ++net) {
      for (int i = 0; i < 16 && held.size() < adhoc::kMaxMatchmakingConnections - 1; ++i) {
        hold(held.size() + 1 + adhoc::kReservedPlaces < adhoc::kMaxMatchmakingConnections
                 ? "127.0." + std::to_string(20 + net) + ".1"
                 : fresh_slash16(),
             false, true);
      }
      cycles(3);
    }
    return cycle_until([&] { return logins() == adhoc::kMaxMatchmakingConnections; });
  }

  bool churn() {
    anywhere = true;
    for (int net = 0; net < 8; ++net) {
      for (std::size_t i = 0; i < adhoc::kMaxConnectionsPerAddress; ++i) {
        hold("127.0." + std::to_string(40 + net) + ".1", false, false);
      }
      cycles(3);
    }
    for (std::size_t i = 0; i < adhoc::kReservedPlaces; ++i) hold(fresh_slash16(), false, false);
    cycles(3);
    return cycle_until([&] { return impl.matchmaking.size() == adhoc::kMaxMatchmakingConnections; });
  }

  bool relay_fill() {
    const char* addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.8.2", "127.0.8.3"};
    for (const char* from : addresses) {
      for (std::size_t i = 0; i < adhoc::kMaxRelayConnectionsPerAddress; ++i) {
        if (held.size() + 1 == adhoc::kMaxRelayConnections) break;  // the anchor holds one
        hold(from, true, false);
        if (held.size() % 16 == 0) cycles(1);
      }
    }
    return cycle_until([&] { return impl.relay.size() == adhoc::kMaxRelayConnections; });
  }

  // 16 addresses of 8 networks log in two players each, each player in a
  // group of its own: as many as the server takes.
  bool grouped_fill(const std::string& prefix) {
    for (int net = 0; net < 8; ++net) {
      for (int a = 1; a <= 16; ++a) {
        for (int twice = 0; twice < 2; ++twice) {
          hold(prefix + std::to_string(net) + "." + std::to_string(a), false, true, true);
        }
      }
      cycles(3);
    }
    return cycle_until([&] {
      std::size_t closed = 0;
      for (const Held& h : held) closed += closed_by_peer(h.socket) ? 1 : 0;
      return logins() + closed == held.size() + 1;
    });
  }

  // The attack's part before a session.
  void misbehave() {
    for (int s : pingers) send_bytes(s, adhoc::build_ping());
    for (int s : flood_relays) ::send(s, flood_bytes.data(), flood_bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (chatter >= 0) ::send(chatter, flood_bytes.data(), flood_bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (!held.empty()) {
      // Churn: an eighth of the connections that never log in start again.
      if (!held.front().logs_in && !held.front().relay) {
        for (std::size_t i = static_cast<std::size_t>(sessions) % 8; i < held.size(); i += 8) {
          ::close(held[i].socket);
          held[i].socket = connect_loopback(port(), held[i].from.c_str());
          if (held[i].socket >= 0) send_bytes(held[i].socket, adhoc::build_ping());
          if (i % 128 == 127) cycles(1);
        }
      }
      refill();
    }
    if (!pingers.empty() && flood_relays.empty() && chatter < 0) {
      // The one-address attack: fresh refused connections and logins.
      for (int i = 0; i < 8; ++i) {
        ::close(connect_loopback(port(), "127.0.0.3"));
        const int s = connect_loopback(port(), "127.0.0.2");
        send_bytes(s, login_bytes("H"));
        ::close(s);
      }
    }
    for (int s : pingers) drain(s);
  }

  // One honest session; false when a step did not come through.
  bool session(double& login_us, double& datagram_us) {
    const int n = sessions++;
    const std::string from = honest_prefix + std::to_string(1 + n % 250) + ".1";
    const Mac mac = honest_bench_mac(n % 250);
    const std::string nickname = "Honest" + std::to_string(n);
    const auto start = std::chrono::steady_clock::now();
    const int player = connect_loopback(port(), from.c_str());
    if (player < 0) return false;
    std::string input;
    send_bytes(player, adhoc::build_login(mac, nickname, kBenchProduct) + adhoc::build_connect("HONEST"));
    const std::string bssid = adhoc::build_connect_bssid(kAnchorMac);
    bool ok = cycle_until([&] {
      take(player, input);
      return input.find(bssid) != std::string::npos;
    });
    login_us += micros(std::chrono::steady_clock::now() - start);
    input.clear();
    send_bytes(player, adhoc::build_scan());
    const std::string complete = adhoc::build_scan_complete();
    ok = ok && cycle_until([&] {
           take(player, input);
           return input.ends_with(complete);
         });
    const auto datagram_start = std::chrono::steady_clock::now();
    const int relay = connect_loopback(relay_port(), from.c_str());
    std::string bytes = adhoc::build_relay_init(RelayInit{adhoc::kRelayDatagram, mac, 5, Mac{}, 0});
    adhoc::append_datagram_header(bytes, DatagramHeader{kAnchorMac, 5, 32});
    bytes.append(32, 'h');
    send_bytes(relay, bytes);
    const std::size_t want = adhoc::kDatagramHeaderLength + 32;
    ok = ok && relay >= 0 && cycle_until([&] {
           take(anchor_relay, anchor_relay_input);
           return anchor_relay_input.size() >= want;
         });
    datagram_us += micros(std::chrono::steady_clock::now() - datagram_start);
    anchor_relay_input.erase(0, want);
    const std::string line = "line " + std::to_string(n);
    send_bytes(player, adhoc::build_chat(line));
    const std::string chat = adhoc::build_server_chat(line, nickname);
    ok = ok && cycle_until([&] {
           take(anchor, anchor_input);
           return anchor_input.find(chat) != std::string::npos;
         });
    anchor_input.clear();
    ::close(relay);
    ::close(player);
    return ok;
  }
};

bool enough_descriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  constexpr rlim_t want = 8192;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= want) return true;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= want ? want : limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= want;
}

void BM_AdhocHonestSession(benchmark::State& state) {
  const auto attack = static_cast<Attack>(state.range(0));
  if (!enough_descriptors()) {
    state.SkipWithError("fewer than 8192 descriptors");
    return;
  }
  HostileBench bench(attack);
  if (!bench.ready) {
    state.SkipWithError("cannot set the attack up on loopback");
    return;
  }
  double login_us = 0;
  double datagram_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench.misbehave();
    state.ResumeTiming();
    if (!bench.session(login_us, datagram_us)) {
      state.SkipWithError("an honest session failed");
      return;
    }
    // The session's connections are gone before the next one.
    state.PauseTiming();
    bench.cycles(3);
    state.ResumeTiming();
  }
  state.counters["login_us"] = benchmark::Counter(login_us, benchmark::Counter::kAvgIterations);
  state.counters["datagram_us"] = benchmark::Counter(datagram_us, benchmark::Counter::kAvgIterations);
  state.counters["players"] = static_cast<double>(bench.logins());
  state.counters["relay_connections"] = static_cast<double>(bench.impl.relay.size());
}
BENCHMARK(BM_AdhocHonestSession)
    ->ArgName("attack")
    ->DenseRange(kNone, kHomeSubnets)
    ->Iterations(60)
    ->Unit(benchmark::kMicrosecond);

// The relay at its total of 2047 connections that never send their init
// plus the anchor's, and rounds of 32 connections from one of the holders'
// addresses, each refused: the server's CPU time (its thread's, over the
// cycles that refuse them) per refused connection. Shape 0: eight addresses
// of 256 in two /24s of each of two /16s, so that no prefix outweighs the
// newcomer's at any width and the refusal weighs every connection; shape 1:
// four addresses of 512, the newcomer's address at its share and refused
// before anything is weighed.
void BM_AdhocRefusedRelayConnectionAtTheTotal(benchmark::State& state) {
  const bool weighed = state.range(0) == 0;
  if (!enough_descriptors()) {
    state.SkipWithError("fewer than 8192 descriptors");
    return;
  }
  HostileBench bench(kNone);
  if (!bench.ready) {
    state.SkipWithError("cannot set the server up on loopback");
    return;
  }
  std::vector<std::string> addresses;
  for (const char* slash16 : {"127.20.", "127.21."}) {
    for (int net = 0; net < 2; ++net) {
      for (int a = 1; a <= (weighed ? 2 : 1); ++a)
        addresses.push_back(slash16 + std::to_string(net) + "." + std::to_string(a));
    }
  }
  const std::size_t per_address = weighed ? 256 : 512;
  for (std::size_t i = 0; i + 1 < adhoc::kMaxRelayConnections; ++i) {
    bench.hold(addresses[i / per_address], true, false);
    if (i % 16 == 15) bench.cycles(1);
  }
  if (!bench.cycle_until([&] { return bench.impl.relay.size() == adhoc::kMaxRelayConnections; })) {
    state.SkipWithError("the relay did not fill");
    return;
  }
  constexpr int kRound = 32;
  double cpu_us = 0;
  std::uint64_t refused = 0;
  for (auto _ : state) {
    std::vector<int> round;
    for (int i = 0; i < kRound; ++i) round.push_back(connect_loopback(bench.relay_port(), addresses[0].c_str()));
    timespec before{};
    timespec after{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    bench.cycle_until([&] {
      for (int s : round) {
        if (!closed_by_peer(s)) return false;
      }
      return true;
    });
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    cpu_us += static_cast<double>(after.tv_sec - before.tv_sec) * 1e6 +
              static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e3;
    refused += kRound;
    for (int s : round) ::close(s);
  }
  if (bench.impl.relay.size() != adhoc::kMaxRelayConnections) {
    state.SkipWithError("the holders' connections did not all stay");
    return;
  }
  state.counters["server_cpu_us_per_refusal"] = cpu_us / static_cast<double>(refused);
}
BENCHMARK(BM_AdhocRefusedRelayConnectionAtTheTotal)
    ->ArgName("shape")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(40)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
