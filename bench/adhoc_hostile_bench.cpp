// One honest session against the ad hoc server (log in, join a group, scan,
// one datagram through the relay to a waiting player), driven cycle by cycle
// on this thread, on a quiet server and on one under hostile load: 300 logins
// under made-up MACs from one address (the 16 it may keep ping every
// session), connections that never log in from another address filling its
// share, fresh refused connections and logins from both every session, and
// one hostile login's 64 relay sockets sending datagrams to no one.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

Mac hostile_mac(int k) {
  return Mac{0x02, 0x40, 0, 0, static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k)};
}
Mac honest_mac(int k) {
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

struct LoadBench {
  AdhocServer::Impl impl;
  std::vector<int> sockets;  // closed at the end
  int anchor_relay = -1;
  std::string anchor_input;
  std::vector<int> pingers;         // the hostile logins the server kept
  std::vector<int> hostile_relays;  // one hostile login's datagram sockets
  int next_hostile = 0;
  int sessions = 0;
  bool ready = false;

  explicit LoadBench(bool hostile) {
    velmora::adhoc::reset_adhoc_log();
    for (int attempt = 0; attempt < 20 && !ready; ++attempt) {
      std::string error;
      ready = impl.open(velmora::adhoc::AdhocServerOptions{velmora::adhoc::bench::free_port(), false}, error);
    }
    if (!ready) return;
    const int anchor = open(port(), "127.0.0.9");
    send_bytes(anchor, velmora::adhoc::build_login(kAnchorMac, "Anchor", kBenchProduct) +
                           velmora::adhoc::build_connect("HONEST"));
    ready = anchor >= 0 && cycle_until([&] { return logins() == 1; });
    anchor_relay = open(relay_port(), "127.0.0.9");
    send_bytes(anchor_relay,
               velmora::adhoc::build_relay_init(RelayInit{velmora::adhoc::kRelayDatagram, kAnchorMac, 5, Mac{}, 0}));
    ready = ready && anchor_relay >= 0 &&
            cycle_until([&] { return impl.relay.size() == 1 && impl.relay.begin()->second.kind == 1; });
    if (ready && hostile) ready = load();
  }

  ~LoadBench() {
    impl.close_everything();
    for (int s : sockets) ::close(s);
  }

  std::uint16_t port() const { return impl.options.port; }
  std::uint16_t relay_port() const { return velmora::adhoc::relay_port_for(impl.options.port); }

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

  bool cycle_until(const std::function<bool()>& done) { return velmora::adhoc::bench::cycle_until(impl, done); }

  // A login attempt under a made-up MAC from 127.0.0.2.
  int hostile_login() {
    const int s = open(port(), "127.0.0.2");
    if (s >= 0)
      send_bytes(
          s, velmora::adhoc::build_login(hostile_mac(next_hostile), "H" + std::to_string(next_hostile), kBenchProduct));
    ++next_hostile;
    return s;
  }

  bool load() {
    // 300 logins, 30 at a time; the address keeps 16, which then ping.
    std::vector<int> attempts;
    for (int k = 0; k < 300; k += 30) {
      for (int i = 0; i < 30; ++i) attempts.push_back(hostile_login());
      for (int i = 0; i < 4; ++i) impl.cycle(0);
    }
    for (int s : attempts) {
      char byte;
      const ssize_t got = ::recv(s, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) pingers.push_back(s);
    }
    Mac owner{};
    for (const auto& [id, connection] : impl.matchmaking) {
      if (connection.logged_in && connection.link.address_text == "127.0.0.2") owner = connection.mac;
    }
    // Connections that never log in fill 127.0.0.3's share.
    for (std::size_t i = 0; i < velmora::adhoc::kMaxConnectionsPerAddress; ++i) open(port(), "127.0.0.3");
    for (int i = 0; i < 4; ++i) impl.cycle(0);
    // One kept login opens as many datagram sockets as it may.
    for (std::size_t p = 0; p < velmora::adhoc::kMaxRelayConnectionsPerLogin; ++p) {
      const int s = open(relay_port(), "127.0.0.2");
      send_bytes(s, velmora::adhoc::build_relay_init(RelayInit{velmora::adhoc::kRelayDatagram, owner,
                                                               static_cast<std::uint16_t>(100 + p), Mac{}, 0}));
      hostile_relays.push_back(s);
      if (p % 16 == 15) impl.cycle(0);
    }
    return cycle_until([&] {
             std::size_t filed = 0;
             for (const auto& [id, connection] : impl.relay) filed += connection.kind == 1 ? 1 : 0;
             return filed == 1 + velmora::adhoc::kMaxRelayConnectionsPerLogin;
           }) &&
           pingers.size() == velmora::adhoc::kMaxLoginsPerAddress;
  }

  // The hostile side of one session: pings, datagrams to no one, and fresh
  // connections and logins that are refused.
  void misbehave() {
    for (int s : pingers) send_bytes(s, velmora::adhoc::build_ping());
    std::string nowhere;
    velmora::adhoc::append_datagram_header(nowhere, DatagramHeader{hostile_mac(999), 9, 64});
    nowhere.append(64, 'x');
    for (int s : hostile_relays) send_bytes(s, nowhere);
    for (int i = 0; i < 8; ++i) {
      ::close(connect_loopback(port(), "127.0.0.3"));
      const int s = connect_loopback(port(), "127.0.0.2");
      send_bytes(s, velmora::adhoc::build_login(hostile_mac(next_hostile++), "H", kBenchProduct));
      ::close(s);
    }
  }

  // One honest session; false when a step did not come through.
  bool session() {
    const int n = sessions++;
    const std::string from = "127.0.1." + std::to_string(1 + n % 250);
    const Mac mac = honest_mac(n % 250);
    const int player = connect_loopback(port(), from.c_str());
    if (player < 0) return false;
    std::string input;
    send_bytes(player,
               velmora::adhoc::build_login(mac, "Honest", kBenchProduct) + velmora::adhoc::build_connect("HONEST"));
    const std::string bssid = velmora::adhoc::build_connect_bssid(kAnchorMac);
    bool ok = cycle_until([&] {
      take(player, input);
      return input.find(bssid) != std::string::npos;
    });
    input.clear();
    send_bytes(player, velmora::adhoc::build_scan());
    const std::string complete = velmora::adhoc::build_scan_complete();
    ok = ok && cycle_until([&] {
           take(player, input);
           return input.ends_with(complete);
         });
    const int relay = connect_loopback(relay_port(), from.c_str());
    std::string bytes = velmora::adhoc::build_relay_init(RelayInit{velmora::adhoc::kRelayDatagram, mac, 5, Mac{}, 0});
    velmora::adhoc::append_datagram_header(bytes, DatagramHeader{kAnchorMac, 5, 32});
    bytes.append(32, 'h');
    send_bytes(relay, bytes);
    const std::size_t want = velmora::adhoc::kDatagramHeaderLength + 32;
    ok = ok && relay >= 0 && cycle_until([&] {
           take(anchor_relay, anchor_input);
           return anchor_input.size() >= want;
         });
    anchor_input.erase(0, want);
    ::close(relay);
    ::close(player);
    return ok;
  }
};

void BM_AdhocHonestSession(benchmark::State& state) {
  const bool hostile = state.range(0) != 0;
  LoadBench bench(hostile);
  if (!bench.ready) {
    state.SkipWithError("cannot set the server up on loopback");
    return;
  }
  for (auto _ : state) {
    if (hostile) {
      state.PauseTiming();
      bench.misbehave();
      state.ResumeTiming();
    }
    if (!bench.session()) {
      state.SkipWithError("an honest session failed");
      return;
    }
    // The session's connections are gone before the next one.
    state.PauseTiming();
    for (int i = 0; i < 3; ++i) bench.impl.cycle(0);
    state.ResumeTiming();
  }
  state.counters["players"] = static_cast<double>(bench.logins());
  state.counters["matchmaking_connections"] = static_cast<double>(bench.impl.matchmaking.size());
  state.counters["relay_connections"] = static_cast<double>(bench.impl.relay.size());
}
BENCHMARK(BM_AdhocHonestSession)->ArgName("hostile")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
