// The ad hoc server's cycle with 256 logged-in players who send nothing, the
// status snapshot built from them, and an ad hoc log trace while tracing is
// off (the common case on every thread of ad hoc play).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "adhoc/adhoc_log.h"
#include "adhoc/adhoc_server_impl.h"
#include "adhoc_bench_links.h"
#include "base/clock.h"

namespace {

using velmora::adhoc::AdhocServer;

constexpr int kPlayers = 256;

// Listeners of a server on free ports, and 256 players logged in to it.
struct BusyServer {
  AdhocServer::Impl impl;
  std::vector<int> clients;
  bool ready = false;

  BusyServer() {
    for (int attempt = 0; attempt < 20 && !ready; ++attempt) {
      std::string error;
      ready = impl.open(velmora::adhoc::AdhocServerOptions{free_port(), false}, error);
    }
    if (!ready) return;
    const std::uint16_t port = impl.options.port;
    for (int i = 0; i < kPlayers; ++i) {
      // Each from an address of its own: the server limits what one address
      // may hold.
      const std::string from = "127.0." + std::to_string(2 + i / 250) + "." + std::to_string(1 + i % 250);
      const int s = velmora::adhoc::bench::connect_loopback(port, from.c_str());
      if (s < 0) {
        ready = false;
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && logged_in() < kPlayers) impl.cycle(1);
    ready = logged_in() == kPlayers;
  }

  ~BusyServer() {
    impl.close_everything();
    for (int s : clients) ::close(s);
  }

  int logged_in() const {
    int count = 0;
    for (const auto& [id, connection] : impl.matchmaking) count += connection.logged_in ? 1 : 0;
    return count;
  }

  static std::uint16_t free_port() {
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
};

void BM_AdhocServerIdleCycle256(benchmark::State& state) {
  velmora::adhoc::reset_adhoc_log();
  BusyServer server;
  if (!server.ready) {
    state.SkipWithError("cannot set up 256 players on loopback");
    return;
  }
  for (auto _ : state) server.impl.cycle(0);
  state.counters["players"] = server.logged_in();
}
BENCHMARK(BM_AdhocServerIdleCycle256)->Unit(benchmark::kMicrosecond);

void BM_AdhocServerSnapshot256(benchmark::State& state) {
  velmora::adhoc::reset_adhoc_log();
  BusyServer server;
  if (!server.ready) {
    state.SkipWithError("cannot set up 256 players on loopback");
    return;
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tandril::steady_now().time_since_epoch()).count();
  for (auto _ : state) {
    velmora::adhoc::AdhocServerStatus status = server.impl.build_status(now);
    benchmark::DoNotOptimize(status);
  }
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

}  // namespace
