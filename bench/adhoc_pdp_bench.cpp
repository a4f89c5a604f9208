// Datagrams between two client links through a server on 127.0.0.1, all in
// this process: 1 KiB datagrams sent flat out (at most 256 in flight) and
// paced at 60 Hz. Reported: datagrams per second and the p50/p99 latency from
// one link's send_pdp to the datagram's arrival in the other link's queue.
// The links' 2 ms polls set the floor of the latency.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_log.h"
#include "adhoc/adhoc_server.h"

namespace {

using velmora::adhoc::AdhocClient;
using velmora::adhoc::AdhocServer;
using velmora::adhoc::LinkConfig;
using velmora::adhoc::Mac;

const Mac kAnn{0x02, 0, 0, 0, 0, 1};
const Mac kBen{0x02, 0, 0, 0, 0, 2};
constexpr std::uint16_t kPort = 900;
constexpr std::size_t kSize = 1024;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::uint16_t free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  const std::uint16_t port = ntohs(address.sin_port);
  return port < 65534 ? port : 0;
}

bool wait_for(const std::function<bool()>& check) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

// A server, two links in one group and a datagram socket on each, linked.
struct TwoLinks {
  AdhocServer server;
  AdhocClient ann;
  AdhocClient ben;
  std::int32_t ann_id = 0;
  std::int32_t ben_id = 0;
  bool ready = false;

  TwoLinks() {
    std::string address;
    for (int attempt = 0; attempt < 20 && address.empty(); ++attempt) {
      const std::uint16_t port = free_port();
      if (port != 0 && server.start(velmora::adhoc::AdhocServerOptions{port, false})) {
        address = "127.0.0.1:" + std::to_string(port);
      }
    }
    if (address.empty()) return;
    ann.configure(LinkConfig{address, "Ann", kAnn, "TQWZ73461"});
    ben.configure(LinkConfig{address, "Ben", kBen, "TQWZ73461"});
    ann.join_group("Bench");
    ben.join_group("Bench");
    if (!wait_for([this] { return ann.peers().size() == 1 && ben.peers().size() == 1; })) return;
    ann_id = ann.open_pdp(kPort, 1 << 20);
    ben_id = ben.open_pdp(kPort, 1 << 20);
    // The receiving socket is filed at the server once a probe gets through.
    const std::string probe(8, '\0');
    ready = wait_for([this, &probe] {
      ann.send_pdp(ann_id, kBen, kPort, reinterpret_cast<const std::uint8_t*>(probe.data()), probe.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      bool got = false;
      while (ben.pop_pdp(ben_id)) got = true;
      return got;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (ben.pop_pdp(ben_id)) {
    }
  }
};

// Takes datagrams out of the receiving queue as they arrive and notes each
// one's latency from the time stamp in its first 8 bytes.
struct Receiver {
  explicit Receiver(TwoLinks& links) : links(links), thread([this] { run(); }) {}
  ~Receiver() {
    stop.store(true);
    thread.join();
  }

  void run() {
    while (!stop.load()) {
      bool any = false;
      while (auto datagram = links.ben.pop_pdp(links.ben_id)) {
        const std::int64_t arrived = now_ns();
        std::int64_t sent = 0;
        std::memcpy(&sent, datagram->payload.data(), sizeof sent);
        {
          const std::lock_guard lock(mutex);
          latencies.push_back(arrived - sent);
        }
        received.fetch_add(1);
        any = true;
      }
      if (!any) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }

  void report(benchmark::State& state, double seconds) {
    const std::lock_guard lock(mutex);
    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [this](double p) {
      if (latencies.empty()) return 0.0;
      const auto index = static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1));
      return static_cast<double>(latencies[index]) / 1000.0;
    };
    state.counters["datagrams_per_s"] = seconds > 0 ? static_cast<double>(received.load()) / seconds : 0.0;
    state.counters["p50_us"] = percentile(0.50);
    state.counters["p99_us"] = percentile(0.99);
    state.counters["received"] = static_cast<double>(received.load());
  }

  TwoLinks& links;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> received{0};
  std::mutex mutex;
  std::vector<std::int64_t> latencies;
  std::thread thread;
};

void send_stamped(TwoLinks& links, std::string& payload) {
  const std::int64_t stamp = now_ns();
  std::memcpy(payload.data(), &stamp, sizeof stamp);
  links.ann.send_pdp(links.ann_id, kBen, kPort, reinterpret_cast<const std::uint8_t*>(payload.data()),
                     payload.size());
}

void BM_AdhocPdpFlatOut(benchmark::State& state) {
  TwoLinks links;
  if (!links.ready) {
    state.SkipWithError("the links did not come up");
    return;
  }
  // Traces of every datagram would only measure the log.
  velmora::adhoc::set_adhoc_tracing(false);
  Receiver receiver(links);
  std::string payload(kSize, 'd');
  std::uint64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    while (sent - receiver.received.load() >= 256) std::this_thread::yield();
    send_stamped(links, payload);
    ++sent;
  }
  wait_for([&] { return receiver.received.load() >= sent; });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  receiver.report(state, seconds);
  state.SetItemsProcessed(static_cast<std::int64_t>(receiver.received.load()));
}
BENCHMARK(BM_AdhocPdpFlatOut)->Iterations(20000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AdhocPdpPaced60Hz(benchmark::State& state) {
  TwoLinks links;
  if (!links.ready) {
    state.SkipWithError("the links did not come up");
    return;
  }
  Receiver receiver(links);
  std::string payload(kSize, 'p');
  std::uint64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  for (auto _ : state) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(16683);
    send_stamped(links, payload);
    ++sent;
  }
  wait_for([&] { return receiver.received.load() >= sent; });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  receiver.report(state, seconds);
}
BENCHMARK(BM_AdhocPdpPaced60Hz)->Iterations(180)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
