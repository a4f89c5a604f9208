// Local discovery under a flood of announcements under made-up ids: filing
// one more announcement in a full heard-host table (CPU per announcement,
// and the share of them that get a place), and the listing the
// menu takes on every frame it draws (heard_hosts) with the table full,
// heard over loopback from 16 sender addresses.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "adhoc/adhoc_discovery.h"

namespace {

namespace adhoc = velmora::adhoc;

adhoc::Announcement discovery_bench_announcement(std::uint32_t id) {
  return adhoc::Announcement{"Session " + std::to_string(id), "ULUS01234", 27312, 27313, 2, id};
}

// Arguments: the virtual time between two announcements (ns) and whether
// they all come from one sender address (1) or each from its own (0). Four
// hosts that keep announcing were heard twice, a second apart, first; every
// announcement after that is a new made-up host.
void BM_AdhocHeardTableFlood(benchmark::State& state) {
  const std::int64_t gap = state.range(0);
  const bool one_address = state.range(1) != 0;
  adhoc::HeardTable table;
  std::int64_t now = 1'000'000'000'000;
  for (int round = 0; round < 2; ++round, now += 1'000'000'000) {
    for (std::uint32_t id = 1; id <= 4; ++id) {
      adhoc::record_heard_host(table, discovery_bench_announcement(id), "192.168.1." + std::to_string(id), now);
    }
  }
  std::vector<std::string> addresses;
  for (std::uint32_t k = 0; k < 4096; ++k) {
    addresses.push_back("10.1." + std::to_string(k / 250) + "." + std::to_string(k % 250 + 1));
  }
  const std::string one = "10.0.1.1";
  adhoc::Announcement next = discovery_bench_announcement(0);
  std::uint32_t id = 100;
  std::uint64_t filed = 0;
  for (auto _ : state) {
    next.instance_id = ++id;
    now += gap;
    const bool kept = adhoc::record_heard_host(table, next, one_address ? one : addresses[id % addresses.size()], now);
    filed += kept ? 1 : 0;
    benchmark::DoNotOptimize(kept);
  }
  state.counters["hosts"] = static_cast<double>(table.entries.size());
  state.counters["filed"] = static_cast<double>(filed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AdhocHeardTableFlood)
    ->Args({1'000'000, 0})  // 1,000 new hosts a second
    ->Args({25'000, 0})     // 40,000 a second
    ->Args({1'000, 1});     // a million a second from one address

void BM_AdhocHeardHostsListing(benchmark::State& state) {
  // A free UDP port for the listener, on loopback.
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  adhoc::DiscoverySeams seams;
  seams.discovery_port = ntohs(address.sin_port);
  seams.limited_broadcast = INADDR_LOOPBACK;
  seams.interfaces = [] { return std::vector<adhoc::NetInterfaceInfo>{}; };
  seams.now_ns = [] { return std::int64_t{1'000'000'000'000}; };  // nothing ages out
  adhoc::AdhocDiscovery listener(seams);
  listener.start_listening();
  const auto wait_for = [](const auto& check) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!check() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return check();
  };
  if (!wait_for([&] { return listener.status().listening; })) {
    state.SkipWithError("cannot listen on loopback");
    return;
  }
  // Four times what the table keeps, from 16 senders, 64 at a time.
  std::uint64_t sent = 0;
  for (std::uint32_t sender = 0; sender < 16; ++sender) {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F001401 + sender);  // 127.0.20.1 and on
    ::bind(s, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    for (std::uint32_t k = 0; k < 16; ++k) {
      const auto bytes = adhoc::write_announcement(discovery_bench_announcement(1 + sender * 16 + k));
      ::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      ++sent;
    }
    ::close(s);
    if (!wait_for([&] { return listener.status().announcements_heard >= sent; })) {
      state.SkipWithError("announcements were lost on loopback");
      return;
    }
  }
  std::size_t listed = 0;
  for (auto _ : state) {
    const std::vector<adhoc::HeardHost> hosts = listener.heard_hosts();
    listed = hosts.size();
    benchmark::DoNotOptimize(hosts.data());
  }
  state.counters["hosts"] = static_cast<double>(listed);
  listener.shutdown();
}
BENCHMARK(BM_AdhocHeardHostsListing)->Unit(benchmark::kMicrosecond);

}  // namespace
