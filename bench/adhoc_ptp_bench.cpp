// One stream between two client links through a server on 127.0.0.1, all in
// this process: 64 MiB written as fast as the stream takes them and read as
// they come, with buffer sizes of 8 KiB, 64 KiB and 1 MiB. Reported: MB/s (10^6
// bytes) and the process's peak resident memory, which flow control keeps
// near the buffer sizes whatever the amount streamed. The links' 2 ms polls
// bound how often a full output leaves, so the small buffer is the slower.

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_log.h"
#include "adhoc_bench_links.h"

namespace {

using velmora::adhoc::bench::GroupOfTwo;
using velmora::adhoc::bench::wait_for;

constexpr std::uint16_t kListenPort = 910;
constexpr std::uint16_t kOwnPort = 911;
constexpr std::uint64_t kTotal = 64ull << 20;
constexpr std::size_t kPiece = 65536;

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

// Ann listens, Ben connects, Ann accepts: one established stream.
struct OneStream {
  explicit OneStream(std::uint64_t buffer_size) {
    if (!group.ready) return;
    const std::int32_t listener = group.ann.listen_ptp(kListenPort, buffer_size, 1);
    sender = group.ben.open_ptp(kOwnPort, velmora::adhoc::bench::kAnnMac, kListenPort, buffer_size, 200000, 50);
    if (listener == 0 || sender == 0) return;
    if (!wait_for([&] { return (receiver = group.ann.accept_ptp(listener)) != 0; })) return;
    ready = wait_for([&] { return group.ben.ptp_status(sender).state == velmora::adhoc::kPtpEstablished; });
  }

  GroupOfTwo group;
  std::int32_t sender = 0;
  std::int32_t receiver = 0;
  bool ready = false;
};

void BM_AdhocPtpStream(benchmark::State& state) {
  const auto buffer_size = static_cast<std::uint64_t>(state.range(0));
  // Traces of every block would only measure the log.
  velmora::adhoc::set_adhoc_tracing(false);
  OneStream stream(buffer_size);
  if (!stream.ready) {
    state.SkipWithError("the stream did not come up");
    return;
  }
  std::vector<std::uint8_t> pattern(kPiece);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 13);
  std::vector<std::uint8_t> incoming(kPiece);
  const double rss_before = peak_rss_mib();
  double seconds = 0;
  bool complete = true;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      std::uint64_t sent = 0;
      while (sent < kTotal && !stop.load()) {
        const std::size_t offset = static_cast<std::size_t>(sent % kPiece);
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece - offset, kTotal - sent));
        const std::size_t taken = stream.group.ben.write_ptp(stream.sender, pattern.data() + offset, length);
        sent += taken;
        if (taken == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
    std::uint64_t received = 0;
    const auto deadline = start + std::chrono::seconds(120);
    while (received < kTotal && std::chrono::steady_clock::now() < deadline) {
      const std::size_t got = stream.group.ann.read_ptp(stream.receiver, incoming.data(), incoming.size());
      received += got;
      if (got == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    stop.store(true);
    writer.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (received < kTotal) complete = false;
  }
  if (!complete) {
    state.SkipWithError("the stream did not deliver everything in time");
    return;
  }
  const double bytes = static_cast<double>(kTotal) * static_cast<double>(state.iterations());
  state.counters["MB_per_s"] = seconds > 0 ? bytes / seconds / 1e6 : 0.0;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["peak_rss_growth_MiB"] = peak_rss_mib() - rss_before;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_AdhocPtpStream)
    ->Arg(8 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Bytes waiting unread in the kernel receive queues of this process's TCP
// sockets whose far end is the given port (on IPv4 loopback): the links'
// relay connections seen from the game's side.
std::uint64_t unread_kernel_bytes_from(std::uint16_t port) {
  std::ifstream in("/proc/self/net/tcp");
  std::string line;
  std::getline(in, line);
  std::uint64_t total = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string slot, local, remote, state, queues;
    words >> slot >> local >> remote >> state >> queues;
    const std::size_t colon = remote.find(':');
    if (colon == std::string::npos || std::stoul(remote.substr(colon + 1), nullptr, 16) != port) continue;
    total += std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return total;
}

// The same stream at full speed first (64 MiB, so that the kernel's buffer
// tuning sees a fast reader), then the game stops reading while the sender
// goes on writing for 2 s: what the receiving side's kernel then holds for
// the paused stream, besides the buffer size the link itself keeps.
void BM_AdhocPtpPausedStream(benchmark::State& state) {
  const auto buffer_size = static_cast<std::uint64_t>(state.range(0));
  velmora::adhoc::set_adhoc_tracing(false);
  OneStream stream(buffer_size);
  if (!stream.ready) {
    state.SkipWithError("the stream did not come up");
    return;
  }
  const std::uint16_t relay_port = stream.group.server.status().relay_port;
  std::vector<std::uint8_t> piece(kPiece, 0x5A);
  std::uint64_t held = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      while (!stop.load()) {
        if (stream.group.ben.write_ptp(stream.sender, piece.data(), piece.size()) == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      }
    });
    std::uint64_t received = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received < kTotal && std::chrono::steady_clock::now() < deadline) {
      const std::size_t got = stream.group.ann.read_ptp(stream.receiver, piece.data(), piece.size());
      received += got;
      if (got == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    held = unread_kernel_bytes_from(relay_port);
    stop.store(true);
    writer.join();
  }
  state.counters["paused_kernel_queue_KiB"] = static_cast<double>(held) / 1024.0;
}
BENCHMARK(BM_AdhocPtpPausedStream)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
