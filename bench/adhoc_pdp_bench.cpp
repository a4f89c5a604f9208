// Datagrams between two client links through a server on 127.0.0.1, all in
// this process: 1 KiB datagrams sent flat out (at most 256 in flight) and
// paced at 60 Hz. Reported: datagrams per second and the p50/p99 latency from
// one link's send_pdp to the datagram's arrival in the other link's queue.
// The links' 2 ms polls set the floor of the latency.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_log.h"
#include "adhoc_bench_links.h"

namespace {

using velmora::adhoc::bench::GroupOfTwo;
using velmora::adhoc::bench::now_ns;
using velmora::adhoc::bench::wait_for;

const velmora::adhoc::Mac& kBen = velmora::adhoc::bench::kBenMac;
constexpr std::uint16_t kPort = 900;
constexpr std::size_t kSize = 1024;

// The group of two with a datagram socket on each, linked.
struct TwoLinks {
  GroupOfTwo group;
  velmora::adhoc::AdhocClient& ann = group.ann;
  velmora::adhoc::AdhocClient& ben = group.ben;
  std::int32_t ann_id = 0;
  std::int32_t ben_id = 0;
  bool ready = false;

  TwoLinks() {
    if (!group.ready) return;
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
