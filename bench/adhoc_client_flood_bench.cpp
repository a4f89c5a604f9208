// The client link's memory under a relay that floods it: a stand-in server
// on 127.0.0.1 logs one link in, puts it in a group with one peer and sends
// its datagram socket 100,000 zero-length datagrams, each from a MAC that no
// peer has, with one datagram of the peer after every thousand. Reported:
// the process's resident memory before and after the flood (MiB), measured
// once the link's buffers and the ad hoc log's ring are full from a first
// round of the peer's own datagrams, so that what grows is what the link
// keeps per sender.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_protocol.h"
#include "adhoc_bench_links.h"

namespace {

using velmora::adhoc::AdhocClient;
using velmora::adhoc::LinkConfig;
using velmora::adhoc::Mac;

constexpr std::uint32_t kStrangers = 100'000;
constexpr std::uint16_t kFloodPort = 5000;

double resident_mib() {
  long pages = 0;
  long resident = 0;
  if (std::FILE* file = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(file, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(file);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

int listen_loopback(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 4) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// A connection of the listener, waiting at most 10 s; -1 when none came.
int accept_within(int listener) {
  pollfd entry{listener, POLLIN, 0};
  if (::poll(&entry, 1, 10000) <= 0) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Sends all bytes within 10 s (the link reads them meanwhile).
bool send_all(int s, const std::string& bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t done = 0;
  while (done < bytes.size() && std::chrono::steady_clock::now() < deadline) {
    const ssize_t sent = ::send(s, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno != EINTR && errno != EAGAIN) {
      return false;
    }
  }
  return done == bytes.size();
}

// Exactly count bytes within 10 s.
bool read_exactly(int s, std::size_t count) {
  char buffer[256];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count != 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{s, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    const ssize_t got = ::recv(s, buffer, std::min(sizeof buffer, count), 0);
    if (got <= 0) return false;
    count -= static_cast<std::size_t>(got);
  }
  return count == 0;
}

std::string flood_frame(const Mac& mac, const std::string& payload) {
  const auto header = velmora::adhoc::build_datagram_frame(mac, kFloodPort, static_cast<std::uint32_t>(payload.size()));
  return std::string(reinterpret_cast<const char*>(header.data()), header.size()) + payload;
}

// Stand-in matchmaking and relay listeners on ports P and P + 1.
struct StandInServer {
  StandInServer() {
    for (int attempt = 0; attempt < 20 && ctl < 0; ++attempt) {
      const std::uint16_t candidate = velmora::adhoc::bench::free_port();
      if (candidate == 0) continue;
      const int first = listen_loopback(candidate);
      const int second = first < 0 ? -1 : listen_loopback(static_cast<std::uint16_t>(candidate + 1));
      if (second < 0) {
        if (first >= 0) ::close(first);
        continue;
      }
      ctl = first;
      relay = second;
      port = candidate;
    }
  }
  ~StandInServer() {
    for (int s : {ctl, relay, ctl_connection, relay_connection}) {
      if (s >= 0) ::close(s);
    }
  }
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  int ctl = -1;
  int relay = -1;
  int ctl_connection = -1;
  int relay_connection = -1;
  std::uint16_t port = 0;
};

// Pops every queued datagram of the socket until one with the payload
// "last" has come (at most 10 s).
bool drain_until_last(AdhocClient& client, std::int32_t id) {
  bool last = false;
  velmora::adhoc::bench::wait_for([&] {
    while (std::optional<velmora::adhoc::PdpDatagram> got = client.pop_pdp(id)) {
      if (got->payload == "last") last = true;
    }
    return last;
  });
  return last;
}

void BM_AdhocClientForeignDatagramFlood(benchmark::State& state) {
  const Mac own{0x02, 0, 0, 0, 0, 1};
  const Mac peer{0x02, 0, 0, 0, 0, 2};
  StandInServer server;
  if (server.ctl < 0) {
    state.SkipWithError("no free pair of ports");
    return;
  }
  AdhocClient client;
  client.configure(
      LinkConfig{"127.0.0.1:" + std::to_string(server.port), "Ann", own, velmora::adhoc::bench::kBenchProduct});
  client.join_group("Flood");
  server.ctl_connection = accept_within(server.ctl);
  // The group is confirmed after the link has asked for it, as a server does.
  const std::size_t requests = velmora::adhoc::build_login(own, "Ann", velmora::adhoc::bench::kBenchProduct).size() +
                               velmora::adhoc::build_connect("Flood").size();
  if (server.ctl_connection < 0 || !read_exactly(server.ctl_connection, requests) ||
      !send_all(server.ctl_connection,
                velmora::adhoc::build_connect_peer("Ben", peer, 2) + velmora::adhoc::build_connect_bssid(own)) ||
      !velmora::adhoc::bench::wait_for([&] { return client.joined() && client.peers().size() == 1; })) {
    state.SkipWithError("the link did not join");
    return;
  }
  const std::int32_t id = client.open_pdp(kFloodPort, 1 << 20);
  server.relay_connection = accept_within(server.relay);
  if (server.relay_connection < 0 || !read_exactly(server.relay_connection, velmora::adhoc::kRelayInitLength)) {
    state.SkipWithError("the datagram socket did not link");
    return;
  }

  // First round: the peer's own datagrams fill the log's ring and the
  // link's buffers.
  std::string warm_up;
  for (int n = 0; n < 8000; ++n) warm_up += flood_frame(peer, "warm " + std::to_string(n));
  warm_up += flood_frame(peer, "last");
  std::string flood;
  for (std::uint32_t n = 0; n < kStrangers; ++n) {
    const Mac stranger{
        0x0a, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0x5a,
        0x5a};
    flood += flood_frame(stranger, "");
    if (n % 1000 == 999) flood += flood_frame(peer, "peer " + std::to_string(n / 1000));
  }
  flood += flood_frame(peer, "last");
  if (!send_all(server.relay_connection, warm_up) || !drain_until_last(client, id)) {
    state.SkipWithError("the first round did not arrive");
    return;
  }

  double before = 0;
  double after = 0;
  for (auto _ : state) {
    before = resident_mib();
    if (!send_all(server.relay_connection, flood) || !drain_until_last(client, id)) {
      state.SkipWithError("the flood did not pass");
      return;
    }
    after = resident_mib();
  }
  state.counters["rss_before_MiB"] = before;
  state.counters["rss_after_MiB"] = after;
  state.counters["rss_growth_MiB"] = after - before;
  client.shutdown();
}
BENCHMARK(BM_AdhocClientForeignDatagramFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
