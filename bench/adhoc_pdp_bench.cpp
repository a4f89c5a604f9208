// Datagrams between two client links through a server on 127.0.0.1, all in
// this process: 1 KiB datagrams sent flat out (at most 256 in flight) and
// paced at 60 Hz. Reported: datagrams per second from the first send to the
// last arrival, the p50/p99 latency from one link's send_pdp to the
// datagram's arrival in the other link's queue, the datagrams that arrived,
// those that never did and those the server dropped. The links' 2 ms polls
// set the floor of the latency. A third benchmark times a datagram socket's
// received queue alone under a flood.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_log.h"
#include "adhoc/adhoc_server.h"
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
        last_arrival_ns.store(arrived);
        received.fetch_add(1);
        any = true;
      }
      if (!any) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }

  // After the last send: waits until every datagram sent has arrived or
  // none has for a second, then reports. The rate runs from start_ns to the
  // last arrival, so the wait for datagrams that never come is not in it.
  void finish(benchmark::State& state, std::uint64_t sent, std::int64_t start_ns) {
    std::uint64_t seen = received.load();
    std::int64_t progress_ns = now_ns();
    while (received.load() < sent && now_ns() - progress_ns < 1'000'000'000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (received.load() != seen) {
        seen = received.load();
        progress_ns = now_ns();
      }
    }
    // The server's count of dropped datagrams, from a snapshot taken after
    // the last of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double seconds = static_cast<double>(last_arrival_ns.load() - start_ns) / 1e9;
    report(state, seconds);
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["lost"] = static_cast<double>(sent - std::min(sent, received.load()));
    state.counters["server_dropped"] = static_cast<double>(links.group.server.status().dropped_datagrams);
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
    state.counters["arrived"] = static_cast<double>(received.load());
  }

  TwoLinks& links;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::int64_t> last_arrival_ns{0};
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
  const std::int64_t start_ns = now_ns();
  for (auto _ : state) {
    // A datagram counts as in flight until it arrives; when 256 of them are
    // lost, none ever will.
    if (sent - receiver.received.load() >= 256) {
      const std::int64_t waited_ns = now_ns();
      while (sent - receiver.received.load() >= 256) {
        if (now_ns() - waited_ns > 10'000'000'000) {
          state.SkipWithError(("256 datagrams are lost: " + std::to_string(receiver.received.load()) + " of " +
                               std::to_string(sent) + " arrived")
                                  .c_str());
          return;
        }
        std::this_thread::yield();
      }
    }
    send_stamped(links, payload);
    ++sent;
  }
  receiver.finish(state, sent, start_ns);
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
  const std::int64_t start_ns = now_ns();
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(16683);
    send_stamped(links, payload);
    ++sent;
  }
  receiver.finish(state, sent, start_ns);
}
BENCHMARK(BM_AdhocPdpPaced60Hz)->Iterations(180)->Unit(benchmark::kMillisecond)->UseRealTime();

// A full received queue (32 KiB, the guest kit's) under a flood: 14 peers
// (the logins of one address) send in turn, datagrams of the argument's size,
// and after every 200 of theirs an honest peer sends 4 KiB; the game takes
// two datagrams after every 33 (2,000 a second against its 60 frames).
// Reported: the time per datagram offered and the share of the honest
// peer's datagrams the game got.
void BM_AdhocPdpReceiveQueueFlood(benchmark::State& state) {
  constexpr std::uint64_t kBuffer = 0x8000;
  constexpr std::uint16_t kFlooders = 14;
  constexpr std::uint16_t kHonest = 0;
  const std::string flood(static_cast<std::size_t>(state.range(0)), 'e');
  const std::string honest(4096, 'h');
  velmora::adhoc::PdpReceiveQueue queue;
  std::uint64_t offered = 0;
  std::uint64_t honest_sent = 0;
  std::uint64_t honest_got = 0;
  for (auto _ : state) {
    ++offered;
    const auto flooder = static_cast<std::uint16_t>(1 + offered % kFlooders);
    velmora::adhoc::pdp_queue_offer(queue, kBuffer, flooder, velmora::adhoc::PdpDatagram{{}, flooder, flood});
    if (offered % 200 == 0) {
      velmora::adhoc::pdp_queue_offer(queue, kBuffer, kHonest, velmora::adhoc::PdpDatagram{{}, kHonest, honest});
      ++honest_sent;
    }
    if (offered % 33 == 0) {
      for (int n = 0; n < 2; ++n) {
        std::optional<velmora::adhoc::PdpDatagram> got = velmora::adhoc::pdp_queue_pop(queue);
        if (got && got->port == kHonest) ++honest_got;
      }
    }
  }
  state.counters["honest_sent"] = static_cast<double>(honest_sent);
  state.counters["honest_got_share"] =
      honest_sent == 0 ? 0.0 : static_cast<double>(honest_got) / static_cast<double>(honest_sent);
}
BENCHMARK(BM_AdhocPdpReceiveQueueFlood)->ArgName("flood_size")->Arg(0)->Arg(100)->Arg(1024)->Arg(4095);

}  // namespace
