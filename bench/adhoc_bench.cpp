// The ad hoc server's cycle with 256 logged-in players who send nothing, the
// status snapshot built from them, and an ad hoc log trace while tracing is
// off (the common case on every thread of ad hoc play).
//
// The 256 players come from networks as a public server sees them: a LAN
// party of 16 on one /24, 8 behind one address, 64 from IPv6 homes (the
// server sees 127.41.n.1 as 2001:db8:n:100::1) and 168 from IPv4 homes of
// their own, spread over the /16s of many providers (a few homes in some, one
// in most, as the places kept for newcomers from an empty /16 require of the
// last to come); they play in 16 groups of 16. A benchmark that cannot set
// this up ends with an error, which fails the benchmark run.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "adhoc/adhoc_log.h"
#include "adhoc/adhoc_server_impl.h"
#include "adhoc_bench_links.h"
#include "base/clock.h"

namespace {

using velmora::adhoc::AdhocServer;

constexpr int kPlayers = 256;

// Connections from 127.41.n.a reach the server as if from 2001:db8:n:100::a.
velmora::HostSockAddr busy_home_address(const velmora::HostSockAddr& address) {
  sockaddr_in v4{};
  if (address.storage.ss_family != AF_INET) return address;
  std::memcpy(&v4, &address.storage, sizeof v4);
  const auto* octets = reinterpret_cast<const std::uint8_t*>(&v4.sin_addr.s_addr);
  if (octets[0] != 127 || octets[1] != 41) return address;
  sockaddr_in6 home{};
  home.sin6_family = AF_INET6;
  home.sin6_port = v4.sin_port;
  ::inet_pton(AF_INET6, "2001:db8::", &home.sin6_addr);
  home.sin6_addr.s6_addr[5] = octets[2];
  home.sin6_addr.s6_addr[6] = 0x01;
  home.sin6_addr.s6_addr[15] = octets[3];
  velmora::HostSockAddr mapped;
  std::memcpy(&mapped.storage, &home, sizeof home);
  mapped.length = sizeof home;
  return mapped;
}

// Where player i connects from: the IPv4 homes in /16s from 127.50 on, four
// to a /16 for the first 64 (each on a /24 of its own), then one to a /16.
std::string busy_player_address(int i) {
  if (i < 16) return "127.40.0." + std::to_string(i + 1);  // the LAN party
  if (i < 24) return "127.40.1.1";                         // one address
  if (i < 88) return "127.41." + std::to_string(i - 24) + ".1";
  const int home = i - 88;
  if (home < 64) return "127." + std::to_string(50 + home / 4) + "." + std::to_string(home % 4) + ".1";
  return "127." + std::to_string(66 + home - 64) + ".0.1";
}

// Listeners of a server on free ports, and 256 players logged in to it, each
// in one of 16 groups.
struct BusyServer {
  AdhocServer::Impl impl;
  std::vector<int> clients;
  std::string error;  // why the set-up failed; empty when ready
  bool ready = false;

  BusyServer() {
    velmora::adhoc::reset_adhoc_log();
    velmora::adhoc::map_server_addresses_for_testing(&busy_home_address);
    for (int attempt = 0; attempt < 20 && !ready; ++attempt) {
      const std::uint16_t port = velmora::adhoc::bench::free_port();
      ready = port != 0 && impl.open(velmora::adhoc::AdhocServerOptions{port, false}, error);
    }
    if (!ready) {
      error = "cannot open the server's ports: " + error;
      return;
    }
    ready = false;
    const std::uint16_t port = impl.options.port;
    for (int i = 0; i < kPlayers; ++i) {
      const std::string from = busy_player_address(i);
      const int s = velmora::adhoc::bench::connect_loopback(port, from.c_str());
      if (s < 0) {
        error = "cannot connect from " + from;
        return;
      }
      const int n = i + 1;  // a MAC whose last five bytes are all zero is refused
      const velmora::adhoc::Mac mac{0x02, 0, 0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
      const std::string login = velmora::adhoc::build_login(mac, "Player " + std::to_string(i), "TQWZ73461") +
                                velmora::adhoc::build_connect("G" + std::to_string(i % 16));
      ::send(s, login.data(), login.size(), MSG_NOSIGNAL);
      clients.push_back(s);
      impl.cycle(0);
    }
    velmora::adhoc::bench::cycle_until(impl, [this] { return in_groups() == kPlayers; });
    if (in_groups() != kPlayers) {
      error = "cannot set up 256 players on loopback: " + std::to_string(in_groups()) + " logged in and in a group";
      return;
    }
    ready = true;
  }

  ~BusyServer() {
    impl.close_everything();
    for (int s : clients) ::close(s);
    velmora::adhoc::map_server_addresses_for_testing(nullptr);
  }

  int in_groups() const {
    int count = 0;
    for (const auto& [id, connection] : impl.matchmaking) {
      count += connection.logged_in && connection.group && !connection.link.closing ? 1 : 0;
    }
    return count;
  }

  int networks() const {
    std::set<std::string> seen;
    for (const auto& [id, connection] : impl.matchmaking) seen.insert(connection.link.network_text);
    return static_cast<int>(seen.size());
  }
};

// One server cycle that finds nothing to do, 256 players in.
void BM_AdhocServerIdleCycle256(benchmark::State& state) {
  BusyServer server;
  if (!server.ready) {
    state.SkipWithError(server.error.c_str());
    return;
  }
  for (auto _ : state) server.impl.cycle(0);
  state.counters["players"] = server.in_groups();
  state.counters["networks"] = server.networks();
}
BENCHMARK(BM_AdhocServerIdleCycle256)->Unit(benchmark::kMicrosecond);

// The status snapshot of 256 players, as the server thread builds it every
// 250 ms.
void BM_AdhocServerSnapshot256(benchmark::State& state) {
  BusyServer server;
  if (!server.ready) {
    state.SkipWithError(server.error.c_str());
    return;
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tandril::steady_now().time_since_epoch()).count();
  const std::size_t players = server.impl.build_status(now).players.size();
  if (players != static_cast<std::size_t>(kPlayers)) {
    state.SkipWithError("the snapshot does not list 256 players");
    return;
  }
  for (auto _ : state) {
    velmora::adhoc::AdhocServerStatus status = server.impl.build_status(now);
    benchmark::DoNotOptimize(status);
  }
  state.counters["players"] = static_cast<double>(players);
  state.counters["networks"] = server.networks();
}
BENCHMARK(BM_AdhocServerSnapshot256)->Unit(benchmark::kMicrosecond);

void BM_AdhocLogTraceWhileOff(benchmark::State& state) {
  ::unsetenv("FARROW_TRACE_ADHOC");
  velmora::adhoc::reset_adhoc_log();
  const std::string line = "[adhoc-net] pdp 1 > 02:00:00:00:00:05 port 309, 512 bytes";
  for (auto _ : state) velmora::adhoc::AdhocLog::instance().write(line, false);
  velmora::adhoc::reset_adhoc_log();
}
BENCHMARK(BM_AdhocLogTraceWhileOff);

// Who makes way at the total, as the accept step decides it for every
// newcomer: keeping places, then weighing the rest. The places are held by
// players (or relay connections in use, all having carried data, each at a
// different count) from twelve IPv4 /16s and fresh /16s, a LAN party and an
// IPv6 /32 over its /48s; the newcomer comes from an empty /16. Argument:
// the places (256 matchmaking, 2048 relay).
void BM_AdhocMakingRoomAtTheTotal(benchmark::State& state) {
  using namespace velmora::adhoc;
  const auto places = static_cast<std::size_t>(state.range(0));
  std::vector<Prefixes> prefixes;
  for (std::size_t i = 0; i < places; ++i) {
    const auto k = static_cast<std::uint32_t>(i);
    if (i % 4 == 0) {
      prefixes.push_back(ipv4_prefixes(0x0A000000u | (k % 12) << 16 | (k / 12 % 256) << 8 | 1));
    } else if (i % 4 == 1) {
      prefixes.push_back(ipv4_prefixes(0x14000000u | k << 16 | 1));
    } else if (i % 4 == 2) {
      prefixes.push_back(ipv4_prefixes(0xC0A80100u | (k % 250 + 1)));
    } else {
      std::array<std::uint8_t, 16> bytes{
          0x20, 0x01, 0x0d, 0xb8, static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k)};
      bytes[15] = 1;
      prefixes.push_back(ipv6_prefixes(bytes));
    }
  }
  PrefixTable table;
  for (std::size_t i = 0; i < places; ++i) count_in(table, prefixes[i], kRelayPlace, static_cast<std::int32_t>(i + 1));
  const AdmissionKey key = random_admission_key();
  const Prefixes newcomer = ipv4_prefixes(0x1E000001u);
  std::vector<std::uint64_t> hashes;  // worked out at each accept
  for (const Prefixes& p : prefixes) hashes.push_back(keyed_group_hash(key, p.tier[0]));
  std::vector<RoomCandidate> candidates;
  std::int64_t chosen = 0;
  for (auto _ : state) {
    candidates.clear();
    for (std::size_t i = 0; i < places; ++i) {
      candidates.push_back(
          RoomCandidate{static_cast<std::int32_t>(i + 1), &prefixes[i], 1, 0, i * 7 % places + 1, hashes[i]});
    }
    keep_from_room(candidates);
    chosen += choose_room(table, kRelayPlace, newcomer, candidates);
  }
  benchmark::DoNotOptimize(chosen);
  if (chosen == 0) state.SkipWithError("no one made way");
}
BENCHMARK(BM_AdhocMakingRoomAtTheTotal)->Arg(256)->Arg(2048)->Unit(benchmark::kMicrosecond);

}  // namespace
