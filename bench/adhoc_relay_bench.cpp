// The ad hoc server's relay, driven cycle by cycle on this thread: 1 KiB
// datagrams and 64 KiB stream blocks between two players on 127.0.0.1, and
// one cycle with the most relay connections the server takes (2048), all
// idle.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "adhoc/adhoc_log.h"
#include "adhoc/adhoc_server_impl.h"
#include "adhoc_bench_links.h"

namespace {

using velmora::adhoc::AdhocServer;
using velmora::adhoc::Mac;
using velmora::adhoc::RelayInit;

using Clock = std::chrono::steady_clock;

Mac bench_mac(int n) { return Mac{0x02, 0x30, 0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}; }

std::uint16_t free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  const std::uint16_t port = ntohs(address.sin_port);
  return port < 65534 ? port : 40000;
}

// Player n's address: the server limits what one address may hold.
std::string bench_address(int n) { return "127.0.3." + std::to_string(n); }

// A server whose cycles this thread runs, with players logged in.
struct RelayBench {
  AdhocServer::Impl impl;
  std::vector<int> sockets;
  bool ready = false;

  RelayBench() {
    velmora::adhoc::reset_adhoc_log();
    for (int attempt = 0; attempt < 20 && !ready; ++attempt) {
      std::string error;
      ready = impl.open(velmora::adhoc::AdhocServerOptions{free_port(), false}, error);
    }
  }

  ~RelayBench() {
    impl.close_everything();
    for (int s : sockets) ::close(s);
  }

  std::uint16_t relay_port() const { return velmora::adhoc::relay_port_for(impl.options.port); }

  // Runs cycles until done holds; false after 10 s.
  bool cycle_until(const std::function<bool()>& done) { return velmora::adhoc::bench::cycle_until(impl, done); }

  bool log_in(int n) {
    const int s = velmora::adhoc::bench::connect_loopback(impl.options.port, bench_address(n).c_str());
    if (s < 0) return false;
    sockets.push_back(s);
    const std::string login = velmora::adhoc::build_login(bench_mac(n), "Bench " + std::to_string(n), "TQWZ73461") +
                              velmora::adhoc::build_connect("BENCH");
    return ::send(s, login.data(), login.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(login.size());
  }

  int logged_in() const {
    int count = 0;
    for (const auto& [id, connection] : impl.matchmaking) count += connection.logged_in ? 1 : 0;
    return count;
  }

  // A relay connection of player n with its init sent; -1 on failure.
  int open_relay(int n, const RelayInit& init) {
    const int s = velmora::adhoc::bench::connect_loopback(relay_port(), bench_address(n).c_str());
    if (s < 0) return -1;
    sockets.push_back(s);
    const std::string bytes = velmora::adhoc::build_relay_init(init);
    return ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()) ? s : -1;
  }

  int relays_of_kind(int kind) const {
    int count = 0;
    for (const auto& [id, connection] : impl.relay) count += connection.kind == kind ? 1 : 0;
    return count;
  }

  // Sends bytes from s, running cycles and reading r meanwhile, until want
  // bytes have come out at r.
  bool push(int s, const std::string& bytes, int r, std::size_t want) {
    std::size_t sent = 0;
    std::size_t got = 0;
    char buffer[65536];
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (got < want) {
      if (Clock::now() > deadline) return false;
      if (sent < bytes.size()) {
        const ssize_t n = ::send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      impl.cycle(0);
      for (;;) {
        const ssize_t n = ::recv(r, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
    }
    return got == want;
  }
};

void BM_AdhocRelayDatagrams1K(benchmark::State& state) {
  RelayBench bench;
  if (!bench.ready || !bench.log_in(1) || !bench.log_in(2) ||
      !bench.cycle_until([&] { return bench.logged_in() == 2; })) {
    state.SkipWithError("cannot log two players in on loopback");
    return;
  }
  const int a = bench.open_relay(1, RelayInit{velmora::adhoc::kRelayDatagram, bench_mac(1), 5, Mac{}, 0});
  const int b = bench.open_relay(2, RelayInit{velmora::adhoc::kRelayDatagram, bench_mac(2), 5, Mac{}, 0});
  if (a < 0 || b < 0 || !bench.cycle_until([&] { return bench.relays_of_kind(1) == 2; })) {
    state.SkipWithError("cannot open two datagram sockets");
    return;
  }
  constexpr int kBatch = 64;
  constexpr std::uint32_t kSize = 1024;
  std::string batch;
  for (int i = 0; i < kBatch; ++i) {
    velmora::adhoc::append_datagram_header(batch, velmora::adhoc::DatagramHeader{bench_mac(2), 5, kSize});
    batch.append(kSize, static_cast<char>(i));
  }
  for (auto _ : state) {
    if (!bench.push(a, batch, b, batch.size())) {
      state.SkipWithError("datagrams were lost");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * kSize);
}
BENCHMARK(BM_AdhocRelayDatagrams1K)->Unit(benchmark::kMicrosecond);

void BM_AdhocRelayStream64K(benchmark::State& state) {
  RelayBench bench;
  if (!bench.ready || !bench.log_in(1) || !bench.log_in(2) ||
      !bench.cycle_until([&] { return bench.logged_in() == 2; })) {
    state.SkipWithError("cannot log two players in on loopback");
    return;
  }
  using velmora::adhoc::kPeerRecordLength;
  const int listener = bench.open_relay(2, RelayInit{velmora::adhoc::kRelayListen, bench_mac(2), 20, Mac{}, 0});
  if (listener < 0 || !bench.cycle_until([&] { return bench.relays_of_kind(2) == 1; })) {
    state.SkipWithError("cannot open a listening socket");
    return;
  }
  const int connecting =
      bench.open_relay(1, RelayInit{velmora::adhoc::kRelayConnect, bench_mac(1), 10, bench_mac(2), 20});
  if (connecting < 0 || !bench.cycle_until([&] { return bench.relays_of_kind(3) == 1; })) {
    state.SkipWithError("cannot connect");
    return;
  }
  const int accepting =
      bench.open_relay(2, RelayInit{velmora::adhoc::kRelayAccept, bench_mac(2), 20, bench_mac(1), 10});
  if (accepting < 0 || !bench.push(accepting, std::string(), connecting, kPeerRecordLength)) {
    state.SkipWithError("cannot accept");
    return;
  }
  char record[kPeerRecordLength];
  ::recv(accepting, record, sizeof record, MSG_DONTWAIT);
  constexpr int kBlocks = 16;
  constexpr std::uint32_t kSize = 65536;
  std::string blocks;
  for (int i = 0; i < kBlocks; ++i) {
    velmora::adhoc::put_u32(blocks, kSize);
    blocks.append(kSize, static_cast<char>(i));
  }
  for (auto _ : state) {
    if (!bench.push(connecting, blocks, accepting, blocks.size())) {
      state.SkipWithError("stream bytes were lost");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBlocks * kSize);
}
BENCHMARK(BM_AdhocRelayStream64K)->Unit(benchmark::kMicrosecond);

void BM_AdhocServerCycle2048IdleRelay(benchmark::State& state) {
  // Both ends of 2048 relay connections live in this process.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 8192) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 8192 : std::min<rlim_t>(8192, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  RelayBench bench;
  constexpr int kRelays = static_cast<int>(velmora::adhoc::kMaxRelayConnections);
  constexpr int kOwners = kRelays / static_cast<int>(velmora::adhoc::kMaxRelayConnectionsPerLogin);
  bool ok = bench.ready;
  for (int n = 1; ok && n <= kOwners; ++n) ok = bench.log_in(n);
  ok = ok && bench.cycle_until([&] { return bench.logged_in() == kOwners; });
  // Each player opens as many datagram sockets as one login may have, 32 at
  // a time (below the listen backlog).
  for (int i = 0; ok && i < kRelays; ++i) {
    ok = bench.open_relay(1 + i % kOwners, RelayInit{velmora::adhoc::kRelayDatagram, bench_mac(1 + i % kOwners),
                                                     static_cast<std::uint16_t>(100 + i / kOwners), Mac{}, 0}) >= 0;
    const int opened = i + 1;
    if (ok && (opened % 32 == 0 || opened == kRelays)) {
      ok = bench.cycle_until([&] { return bench.relays_of_kind(1) == opened; });
    }
  }
  if (!ok) {
    state.SkipWithError("cannot open 2048 relay connections on loopback");
    return;
  }
  for (auto _ : state) bench.impl.cycle(0);
  state.counters["relay_connections"] = static_cast<double>(bench.impl.relay.size());
}
BENCHMARK(BM_AdhocServerCycle2048IdleRelay)->Unit(benchmark::kMicrosecond);

}  // namespace
