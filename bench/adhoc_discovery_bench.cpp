// Local discovery under a flood of announcements under made-up ids: filing
// one more announcement in a full heard-host table (CPU per announcement,
// and the share of them that get a place), a spoofer re-announcing made-up
// hosts beside a host that keeps announcing (CPU per announcement, and the
// share of the time the honest host is listed), and the listing the
// menu takes on every frame it draws (heard_hosts) with the table full,
// heard over loopback from 16 sender addresses.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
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

// Arguments: the made-up hosts, their sender addresses (each host in turn)
// and the time between two announcements of one host (ms). The made-up
// hosts are heard for 12 s of virtual time first; then a host starts
// announcing every 1.03 s (three copies each time), and every iteration
// files the next announcement in time order. Reported: the share of the
// made-up hosts' announcements at whose filing the honest host was listed.
void BM_AdhocHeardTableSpoofer(benchmark::State& state) {
  const auto fakes = static_cast<std::uint32_t>(state.range(0));
  const auto addresses = static_cast<std::uint32_t>(state.range(1));
  const std::int64_t every = state.range(2) * 1'000'000;
  constexpr std::int64_t kHonestEvery = 1'030'000'000;
  constexpr std::uint32_t kHonest = 0x0FFFFFFF;
  adhoc::HeardTable table;
  std::vector<std::string> sender(addresses);
  for (std::uint32_t a = 0; a < addresses; ++a) {
    sender[a] = "10.7." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1);
  }
  std::vector<std::pair<std::int64_t, std::uint32_t>> due;  // (time, host), a heap of the earliest
  for (std::uint32_t id = 1; id <= fakes; ++id) due.emplace_back(every * id / fakes, id);
  const auto later = [](const auto& a, const auto& b) { return a.first > b.first; };
  std::make_heap(due.begin(), due.end(), later);
  const std::int64_t start = 1'000'000'000'000;
  std::int64_t next_honest = 12'000'000'000;
  adhoc::Announcement next = discovery_bench_announcement(0);
  const adhoc::Announcement honest = discovery_bench_announcement(kHonest);
  std::int64_t last_forget = 0;
  const auto file_next = [&] {
    if (next_honest <= due.front().first) {
      for (int copy = 0; copy < 3; ++copy) adhoc::record_heard_host(table, honest, "192.168.1.20", start + next_honest);
      next_honest += kHonestEvery;
      return false;
    }
    std::pop_heap(due.begin(), due.end(), later);
    auto& [at, id] = due.back();
    next.instance_id = id;
    adhoc::record_heard_host(table, next, sender[id % addresses], start + at);
    // The discovery thread forgets silent hosts at every pass.
    if (at - last_forget >= 100'000'000) {
      adhoc::forget_silent_hosts(table, start + at);
      last_forget = at;
    }
    at += every;
    std::push_heap(due.begin(), due.end(), later);
    return true;
  };
  while (next_honest == 12'000'000'000) file_next();
  std::uint64_t looks = 0;
  std::uint64_t listed = 0;
  for (auto _ : state) {
    if (file_next()) {
      ++looks;
      listed += table.entries.count(kHonest);
    }
  }
  state.counters["honest_listed_share"] = looks == 0 ? 0.0 : static_cast<double>(listed) / static_cast<double>(looks);
  state.counters["virtual_s"] = static_cast<double>(next_honest - 12'000'000'000) / 1e9;
}
BENCHMARK(BM_AdhocHeardTableSpoofer)
    ->ArgNames({"hosts", "addresses", "every_ms"})
    ->Args({64, 16, 4000})  // 16 a second
    ->Args({64, 64, 1000})  // 64 a second
    ->Args({1000, 1000, 4000})
    ->Args({1000, 1000, 1000})
    ->Iterations(200'000);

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
