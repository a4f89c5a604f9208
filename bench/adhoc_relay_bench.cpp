// The ad hoc server's relay, driven cycle by cycle on this thread: 1 KiB
// datagrams and 64 KiB stream blocks between two players on 127.0.0.1, one
// cycle with the most relay connections the server takes (2048), all idle,
// the server's time per datagram for a socket that never reads, the memory
// the server holds, and what the kernel holds for its relay connections,
// when 2040 of them never read, when all 2048 flood datagrams, and when 992
// streams go to readers that never read. And streams of 50 MB through the
// server's own thread, between clients that block.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <dirent.h>
#include <linux/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adhoc/adhoc_log.h"
#include "adhoc/adhoc_server_impl.h"
#include "bench/bench_main.h"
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

// Player n's address: the server limits what one address and one network
// (16 players of 64 relay connections each) may hold.
std::string bench_address(int n) { return "127.0." + std::to_string(3 + (n - 1) / 16) + "." + std::to_string(n); }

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

  bool log_in(int n) { return log_in_from(n, bench_address(n)); }

  bool log_in_from(int n, const std::string& from) {
    const int s = velmora::adhoc::bench::connect_loopback(impl.options.port, from.c_str());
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

// The CPU time of the calling thread, in nanoseconds.
std::int64_t thread_cpu_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Ann floods Sid, whose relay socket never reads (a small receive buffer,
// never emptied), with datagrams of state.range(0) bytes. Figures: the
// server's CPU time per datagram (its cycles only, not the sender's sends)
// and the longest cycle in CPU time, over state.range(1) datagrams.
void BM_AdhocRelayToASinkThatNeverReads(benchmark::State& state) {
  using velmora::adhoc::kRelayDatagram;
  const auto size = static_cast<std::uint32_t>(state.range(0));
  const auto count = static_cast<std::uint64_t>(state.range(1));
  for (auto _ : state) {
    RelayBench bench;
    if (!bench.ready || !bench.log_in(1) || !bench.log_in(2) ||
        !bench.cycle_until([&] { return bench.logged_in() == 2; })) {
      state.SkipWithError("cannot log two players in on loopback");
      return;
    }
    const int sender = bench.open_relay(1, RelayInit{kRelayDatagram, bench_mac(1), 5, Mac{}, 0});
    const int sink = velmora::adhoc::bench::connect_loopback(bench.relay_port(), bench_address(2).c_str(), 4096);
    if (sink >= 0) bench.sockets.push_back(sink);
    const std::string init = velmora::adhoc::build_relay_init(RelayInit{kRelayDatagram, bench_mac(2), 5, Mac{}, 0});
    if (sender < 0 || sink < 0 || ::send(sink, init.data(), init.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(init.size()) ||
        !bench.cycle_until([&] { return bench.relays_of_kind(1) == 2; })) {
      state.SkipWithError("cannot open two datagram sockets");
      return;
    }
    std::string one;
    velmora::adhoc::append_datagram_header(one, velmora::adhoc::DatagramHeader{bench_mac(2), 5, size});
    one.append(size, 'd');
    std::string burst;
    for (int i = 0; i < 256; ++i) burst += one;
    std::string pending;
    const auto handled = [&] { return bench.impl.relayed_messages + bench.impl.dropped_datagrams; };
    const std::uint64_t before = handled();
    std::uint64_t queued = 0;
    std::int64_t server_ns = 0;
    std::int64_t longest_ns = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (handled() - before < count && Clock::now() < deadline) {
      while (queued < count && pending.size() < burst.size() * 16) {
        pending += burst;
        queued += 256;
      }
      while (!pending.empty()) {
        const ssize_t n = ::send(sender, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        pending.erase(0, static_cast<std::size_t>(n));
      }
      const std::int64_t start = thread_cpu_ns();
      bench.impl.cycle(0);
      const std::int64_t spent = thread_cpu_ns() - start;
      server_ns += spent;
      longest_ns = std::max(longest_ns, spent);
    }
    const std::uint64_t done = handled() - before;
    if (done < count) {
      state.SkipWithError("the datagrams were not handled in 120 s");
      return;
    }
    state.counters["server_us_per_datagram"] = static_cast<double>(server_ns) / 1000.0 / static_cast<double>(done);
    state.counters["longest_cycle_ms"] = static_cast<double>(longest_ns) / 1e6;
    state.counters["dropped"] = static_cast<double>(bench.impl.dropped_datagrams);
  }
}
BENCHMARK(BM_AdhocRelayToASinkThatNeverReads)
    ->Args({0, 400000})
    ->Args({64, 200000})
    ->Args({1024, 50000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The process's resident memory in MiB.
double unread_rss_mib() {
  long pages = 0;
  long resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// What the kernel holds for the server's relay connections: bytes sent and
// not yet taken by the peer (SIOCOUTQ) and bytes received and not yet read
// (SIOCINQ).
std::size_t relay_kernel_bytes(const AdhocServer::Impl& impl) {
  std::size_t held = 0;
  for (const auto& [id, connection] : impl.relay) {
    int unsent = 0;
    int unread = 0;
    ::ioctl(connection.link.socket, SIOCOUTQ, &unsent);
    ::ioctl(connection.link.socket, SIOCINQ, &unread);
    held += static_cast<std::size_t>(unsent) + static_cast<std::size_t>(unread);
  }
  return held;
}

// The memory the kernel holds for the server's relay connections, as `ss
// -tm` gives it: received and not read (skmem r) and queued to send,
// sent or not (skmem w).
struct KernelMemory {
  std::size_t receive = 0;
  std::size_t send = 0;
};
KernelMemory relay_kernel_memory(const AdhocServer::Impl& impl) {
  KernelMemory held;
  for (const auto& [id, connection] : impl.relay) {
    std::uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    if (::getsockopt(connection.link.socket, SOL_SOCKET, SO_MEMINFO, info, &length) != 0) continue;
    held.receive += info[SK_MEMINFO_RMEM_ALLOC];
    held.send += info[SK_MEMINFO_WMEM_QUEUED];
  }
  return held;
}

// Past this much in the kernel's queues of relay connections a benchmark
// stops its flood: far below where the host's TCP memory comes under
// pressure (which would stall every TCP socket on it).
constexpr std::size_t kKernelCapBytes = std::size_t{512} << 20;

// A non-blocking connection from `from` with a small receive buffer; -1 on
// failure.
int unread_connect(std::uint16_t port, const std::string& from) {
  return velmora::adhoc::bench::connect_loopback(port, from.c_str(), 4096);
}

// The memory attack on the relay: 32 logins from four addresses of two
// networks hold the 2048 relay connections the server takes: 2040 datagram
// sockets that never read and 8 that send them 20 KiB datagrams, round and
// round, 32 for each (1.3 GB in all); then the 2040 read everything. Each
// sink's client takes little (a small receive buffer), so what is not read
// queues in the server and the kernel. Counters: the process's resident
// memory before the flood, at its peak (sampled after every cycle) and once
// everything has been read; the most queued on relay connections at once;
// the most the kernel held for them at once (sent and not taken, received
// and not read; sampled every 16 cycles); the datagrams relayed and dropped.
// A flood that takes the kernel's queues past 512 MiB stops there, with an
// error naming what they held. Run once, each sink is sent 4 datagrams: the
// same shape, 160 MB instead of 1.3 GB.
void BM_AdhocRelayUnreadDatagrams2048(benchmark::State& state) {
  using velmora::adhoc::kRelayDatagram;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 8192) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 8192 : std::min<rlim_t>(8192, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  constexpr int kLogins = 32;
  constexpr int kPerLogin = 64;
  constexpr int kSenders = 8;
  const std::uint64_t per_sink = velmora::bench_runs_once() ? 4 : 32;
  const auto address_of = [](int n) {
    return "127.0." + std::to_string(4 + n / 16) + "." + std::to_string(1 + n % 16 / 8);
  };
  const auto is_sender = [](int n, int p) { return p == 0 && n % (kLogins / kSenders) == 0; };
  for (auto _ : state) {
    RelayBench bench;
    bool ok = bench.ready;
    // The logins' connections are the first kLogins of bench.sockets.
    for (int n = 1; ok && n <= kLogins; ++n) ok = bench.log_in_from(n, address_of(n - 1));
    ok = ok && bench.cycle_until([&] { return bench.logged_in() == kLogins; });
    struct Sink {
      int socket = -1;
      Mac mac{};
      std::uint16_t port = 0;
    };
    std::vector<Sink> sinks;
    std::vector<int> senders;
    int opened = 0;
    for (int n = 0; ok && n < kLogins; ++n) {
      for (int p = 0; ok && p < kPerLogin; ++p) {
        const Mac mac = bench_mac(n + 1);
        const auto port = static_cast<std::uint16_t>(100 + p);
        const int s = is_sender(n, p)
                          ? velmora::adhoc::bench::connect_loopback(bench.relay_port(), address_of(n).c_str())
                          : unread_connect(bench.relay_port(), address_of(n));
        ok = s >= 0;
        if (!ok) break;
        bench.sockets.push_back(s);
        const std::string init = velmora::adhoc::build_relay_init(RelayInit{kRelayDatagram, mac, port, Mac{}, 0});
        ok = ::send(s, init.data(), init.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(init.size());
        if (is_sender(n, p)) {
          senders.push_back(s);
        } else {
          sinks.push_back(Sink{s, mac, port});
        }
        if (ok && (++opened % 32 == 0)) ok = bench.cycle_until([&] { return bench.relays_of_kind(1) == opened; });
      }
    }
    if (!ok || bench.impl.relay.size() != kLogins * kPerLogin) {
      state.SkipWithError("cannot open 2048 relay connections on loopback");
      return;
    }

    const double rss_before = unread_rss_mib();
    double rss_peak = rss_before;
    std::size_t queued_peak = 0;
    std::size_t kernel_peak = 0;
    int cycles = 0;
    const std::uint64_t flood = sinks.size() * per_sink;
    std::vector<std::uint64_t> next(kSenders);
    for (int k = 0; k < kSenders; ++k) next[k] = static_cast<std::uint64_t>(k);
    std::vector<std::string> pending(kSenders);
    const std::string data(velmora::adhoc::kMaxDatagramLength, 'x');
    const auto watch = [&] {
      rss_peak = std::max(rss_peak, unread_rss_mib());
      std::size_t queued = 0;
      for (const auto& [id, connection] : bench.impl.relay) queued += connection.link.output.size();
      queued_peak = std::max(queued_peak, queued);
      if (++cycles % 16 == 0) kernel_peak = std::max(kernel_peak, relay_kernel_bytes(bench.impl));
    };
    const auto flood_start = Clock::now();
    const auto deadline = flood_start + std::chrono::seconds(900);
    // The logins ping every second, or they would time out during the flood.
    auto last_ping = Clock::now();
    const auto keep_logins = [&] {
      if (Clock::now() - last_ping < std::chrono::seconds(1)) return;
      last_ping = Clock::now();
      const std::string ping = velmora::adhoc::build_ping();
      for (int n = 0; n < kLogins; ++n) ::send(bench.sockets[n], ping.data(), ping.size(), MSG_NOSIGNAL);
    };
    while (bench.impl.relayed_messages + bench.impl.dropped_datagrams < flood && Clock::now() < deadline) {
      for (int k = 0; k < kSenders; ++k) {
        while (pending[k].size() < 262144 && next[k] < flood) {
          const Sink& sink = sinks[next[k] % sinks.size()];
          velmora::adhoc::append_datagram_header(
              pending[k], velmora::adhoc::DatagramHeader{sink.mac, sink.port, velmora::adhoc::kMaxDatagramLength});
          pending[k] += data;
          next[k] += kSenders;
        }
        const ssize_t sent = ::send(senders[k], pending[k].data(), pending[k].size(), MSG_NOSIGNAL);
        if (sent > 0) pending[k].erase(0, static_cast<std::size_t>(sent));
      }
      bench.impl.cycle(0);
      watch();
      keep_logins();
      if (kernel_peak > kKernelCapBytes) {
        const double seconds = std::chrono::duration<double>(Clock::now() - flood_start).count();
        const std::string text = "the relay connections' kernel queues held " +
                                 std::to_string(kernel_peak >> 20) + " MiB after " +
                                 std::to_string(static_cast<int>(seconds)) + " s of the flood, " +
                                 std::to_string(bench.impl.relayed_messages) + " datagrams relayed";
        state.SkipWithError(text.c_str());
        return;
      }
    }
    const std::uint64_t relayed = bench.impl.relayed_messages;
    const std::uint64_t dropped = bench.impl.dropped_datagrams;
    if (relayed + dropped < flood) {
      state.SkipWithError("the flood was not handled in 900 s");
      return;
    }
    // The sinks read everything.
    const auto drained = [&] {
      for (const auto& [id, connection] : bench.impl.relay) {
        if (!connection.link.output.empty()) return false;
      }
      return true;
    };
    char buffer[65536];
    while (!drained() && Clock::now() < deadline) {
      for (const Sink& sink : sinks) {
        while (::recv(sink.socket, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
      }
      bench.impl.cycle(0);
      watch();
      keep_logins();
    }
    if (!drained()) {
      state.SkipWithError("the queues did not drain in 900 s");
      return;
    }
    // A snapshot's cycle (every 250 ms) gives emptied buffers back.
    const auto settled = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < settled) bench.impl.cycle(1);
    state.counters["rss_before_MiB"] = rss_before;
    state.counters["rss_peak_MiB"] = rss_peak;
    state.counters["rss_drained_MiB"] = unread_rss_mib();
    state.counters["queued_peak_MiB"] = static_cast<double>(queued_peak) / (1024.0 * 1024.0);
    state.counters["kernel_peak_MiB"] = static_cast<double>(kernel_peak) / (1024.0 * 1024.0);
    state.counters["relayed"] = static_cast<double>(relayed);
    state.counters["dropped"] = static_cast<double>(dropped);
  }
}
BENCHMARK(BM_AdhocRelayUnreadDatagrams2048)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Relay input under floods ----------------------------------------------

void raise_flood_descriptors() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 8192) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 8192 : std::min<rlim_t>(8192, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Sends, without waiting, the next bytes of a run of items that each are a
// header of the sender's own followed by shared data, so that no sender
// holds its items in this process's memory.
struct ItemSender {
  int socket = -1;
  std::string header;
  std::uint64_t items = 0;
  std::uint64_t sent = 0;  // bytes of the run

  void push(const std::string& data) {
    const std::uint64_t item = header.size() + data.size();
    while (sent < items * item) {
      const auto at = static_cast<std::size_t>(sent % item);
      iovec parts[2];
      int count = 0;
      if (at < header.size()) {
        parts[count++] = iovec{header.data() + at, header.size() - at};
        parts[count++] = iovec{const_cast<char*>(data.data()), data.size()};
      } else {
        parts[count++] = iovec{const_cast<char*>(data.data()) + (at - header.size()), item - at};
      }
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t done = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (done <= 0) return;
      sent += static_cast<std::uint64_t>(done);
    }
  }
};

// 32 logins from four addresses of two networks, as many as the limits of
// one address and one network let the relay's 2048 connections be held by;
// they ping every second so that none times out. Figures: the process's
// resident memory before the flood, at its peak and after it, the most
// relay input and queued output held at once (sampled after every cycle),
// and the most the kernel held for relay connections at once (sent and not
// taken, received and not read; sampled every 16 cycles).
struct FloodBench {
  static constexpr int kLogins = 32;
  RelayBench bench;
  Clock::time_point last_ping = Clock::now();
  double rss_before = 0;
  double rss_peak = 0;
  std::size_t input_peak = 0;
  std::size_t queued_peak = 0;
  std::size_t kernel_peak = 0;
  KernelMemory kernel_memory_peak;  // the sample with the most in all
  int cycles = 0;

  static std::string address_of(int n) {
    return "127.0." + std::to_string(4 + n / 16) + "." + std::to_string(1 + n % 16 / 8);
  }
  static Mac mac_of(int n) { return bench_mac(n + 1); }

  bool log_in_all() {
    bool ok = bench.ready;
    for (int n = 0; ok && n < kLogins; ++n) ok = bench.log_in_from(n + 1, address_of(n));
    return ok && bench.cycle_until([&] { return bench.logged_in() == kLogins; });
  }

  // A relay connection of login n with its init sent, with a small receive
  // buffer when its client never reads; -1 on failure.
  int open(int n, const RelayInit& init, bool never_reads) {
    const int s = never_reads ? unread_connect(bench.relay_port(), address_of(n))
                              : velmora::adhoc::bench::connect_loopback(bench.relay_port(), address_of(n).c_str());
    if (s < 0) return -1;
    bench.sockets.push_back(s);
    const std::string bytes = velmora::adhoc::build_relay_init(init);
    return ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()) ? s : -1;
  }

  int streams() const {
    int count = 0;
    for (const auto& [id, connection] : bench.impl.relay) count += connection.kind == 3 && connection.partner != 0;
    return count;
  }

  void start_figures() { rss_before = rss_peak = unread_rss_mib(); }

  // One cycle, the figures sampled after it and the logins kept.
  void cycle() {
    bench.impl.cycle(0);
    rss_peak = std::max(rss_peak, unread_rss_mib());
    std::size_t input = 0;
    std::size_t queued = 0;
    for (const auto& [id, connection] : bench.impl.relay) {
      input += connection.link.input.size();
      queued += connection.link.output.size();
    }
    input_peak = std::max(input_peak, input);
    queued_peak = std::max(queued_peak, queued);
    if (++cycles % 16 == 0) {
      kernel_peak = std::max(kernel_peak, relay_kernel_bytes(bench.impl));
      const KernelMemory memory = relay_kernel_memory(bench.impl);
      if (memory.receive + memory.send > kernel_memory_peak.receive + kernel_memory_peak.send) {
        kernel_memory_peak = memory;
      }
    }
    if (Clock::now() - last_ping < std::chrono::seconds(1)) return;
    last_ping = Clock::now();
    const std::string ping = velmora::adhoc::build_ping();
    for (int n = 0; n < kLogins; ++n) ::send(bench.sockets[n], ping.data(), ping.size(), MSG_NOSIGNAL);
  }

  // Cycles for a snapshot's interval (which gives emptied buffers back),
  // then the figures as counters.
  void report(benchmark::State& state) {
    const auto settled = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < settled) bench.impl.cycle(1);
    state.counters["rss_before_MiB"] = rss_before;
    state.counters["rss_peak_MiB"] = rss_peak;
    state.counters["rss_after_MiB"] = unread_rss_mib();
    state.counters["input_peak_MiB"] = static_cast<double>(input_peak) / (1024.0 * 1024.0);
    state.counters["queued_peak_MiB"] = static_cast<double>(queued_peak) / (1024.0 * 1024.0);
    state.counters["kernel_peak_MiB"] = static_cast<double>(kernel_peak) / (1024.0 * 1024.0);
    state.counters["kernel_r_MiB"] = static_cast<double>(kernel_memory_peak.receive) / (1024.0 * 1024.0);
    state.counters["kernel_w_MiB"] = static_cast<double>(kernel_memory_peak.send) / (1024.0 * 1024.0);
  }

  // True, failing the benchmark with what they held, once the kernel's
  // queues of relay connections have passed the cap.
  bool kernel_over_cap(benchmark::State& state) const {
    if (kernel_peak <= kKernelCapBytes) return false;
    state.SkipWithError(("the relay connections' kernel queues held " + std::to_string(kernel_peak >> 20) + " MiB")
                            .c_str());
    return true;
  }
};

// The relay input attack: the 2048 relay connections are datagram sockets
// of 32 logins that each send 52 datagrams of 20 KiB (1 MiB) to the next
// socket, far faster than their share of a cycle routes them, and never
// read; then every socket reads what was queued for it. Beside the figures
// of FloodBench, the datagrams relayed and dropped. Run once, each socket
// sends 8 datagrams: the same flood in a sixth of the time (a minute of CPU
// at full size, which a loaded machine stretched past the run's cap).
void BM_AdhocRelayFloodingDatagrams2048(benchmark::State& state) {
  using velmora::adhoc::kRelayDatagram;
  raise_flood_descriptors();
  constexpr int kPerLogin = 64;
  constexpr int kSockets = FloodBench::kLogins * kPerLogin;
  const std::uint64_t per_socket = velmora::bench_runs_once() ? 8 : 52;
  const std::string data(velmora::adhoc::kMaxDatagramLength, 'x');
  for (auto _ : state) {
    FloodBench flood;
    bool ok = flood.log_in_all();
    std::vector<ItemSender> senders(kSockets);
    for (int i = 0; ok && i < kSockets; ++i) {
      const int n = i / kPerLogin;
      senders[i].socket = flood.open(
          n,
          RelayInit{kRelayDatagram, FloodBench::mac_of(n), static_cast<std::uint16_t>(100 + i % kPerLogin), Mac{}, 0},
          true);
      ok = senders[i].socket >= 0;
      const int opened = i + 1;
      if (ok && opened % 32 == 0) ok = flood.bench.cycle_until([&] { return flood.bench.relays_of_kind(1) == opened; });
    }
    if (!ok || flood.bench.impl.relay.size() != kSockets) {
      state.SkipWithError("cannot open 2048 relay connections on loopback");
      return;
    }
    for (int i = 0; i < kSockets; ++i) {
      const int to = (i + 1) % kSockets;
      velmora::adhoc::append_datagram_header(
          senders[i].header, velmora::adhoc::DatagramHeader{FloodBench::mac_of(to / kPerLogin),
                                                            static_cast<std::uint16_t>(100 + to % kPerLogin),
                                                            velmora::adhoc::kMaxDatagramLength});
      senders[i].items = per_socket;
    }
    flood.start_figures();
    const std::uint64_t frames = kSockets * per_socket;
    const auto deadline = Clock::now() + std::chrono::seconds(900);
    const auto handled = [&] { return flood.bench.impl.relayed_messages + flood.bench.impl.dropped_datagrams; };
    while (handled() < frames && Clock::now() < deadline) {
      for (ItemSender& sender : senders) sender.push(data);
      flood.cycle();
      if (flood.kernel_over_cap(state)) return;
    }
    if (handled() < frames) {
      state.SkipWithError("the flood was not handled in 900 s");
      return;
    }
    const auto drained = [&] {
      for (const auto& [id, connection] : flood.bench.impl.relay) {
        if (!connection.link.output.empty() || !connection.link.input.empty()) return false;
      }
      return true;
    };
    char buffer[65536];
    while (!drained() && Clock::now() < deadline) {
      for (const ItemSender& sender : senders) {
        while (::recv(sender.socket, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
      }
      flood.cycle();
    }
    if (!drained()) {
      state.SkipWithError("the queues did not drain in 900 s");
      return;
    }
    flood.report(state);
    state.counters["relayed"] = static_cast<double>(flood.bench.impl.relayed_messages);
    state.counters["dropped"] = static_cast<double>(flood.bench.impl.dropped_datagrams);
  }
}
BENCHMARK(BM_AdhocRelayFloodingDatagrams2048)->Iterations(1)->Unit(benchmark::kMillisecond);

// Streams to readers that never read: each of 32 logins listens, connects
// 31 times to the next login's listening socket, which accepts each (992
// streams, 2016 relay connections), and every connecting end sends 12
// blocks of 100 KiB while no accepting end reads, until the server reads no
// more; then the accepting ends read everything. Beside the figures of
// FloodBench, the stream bytes that arrived. Run once, each sends 2 blocks.
void BM_AdhocRelayStreamsToNonReaders992(benchmark::State& state) {
  using velmora::adhoc::kRelayAccept;
  using velmora::adhoc::kRelayConnect;
  using velmora::adhoc::kRelayListen;
  raise_flood_descriptors();
  constexpr int kLogins = FloodBench::kLogins;
  constexpr int kPerLogin = 31;
  constexpr int kStreams = kLogins * kPerLogin;
  const std::uint64_t blocks = velmora::bench_runs_once() ? 2 : 12;
  const std::string data(velmora::adhoc::kMaxStreamBlockLength, 'y');
  for (auto _ : state) {
    FloodBench flood;
    bool ok = flood.log_in_all();
    for (int n = 0; ok && n < kLogins; ++n)
      ok = flood.open(n, RelayInit{kRelayListen, FloodBench::mac_of(n), 1, Mac{}, 0}, false) >= 0;
    ok = ok && flood.bench.cycle_until([&] { return flood.bench.relays_of_kind(2) == kLogins; });
    std::vector<ItemSender> senders(kStreams);
    std::vector<int> readers(kStreams, -1);
    for (int i = 0; ok && i < kStreams; ++i) {
      const int n = i / kPerLogin;
      const auto port = static_cast<std::uint16_t>(100 + i % kPerLogin);
      senders[i].socket = flood.open(
          n, RelayInit{kRelayConnect, FloodBench::mac_of(n), port, FloodBench::mac_of((n + 1) % kLogins), 1}, false);
      ok = senders[i].socket >= 0;
      const int opened = i + 1;
      if (ok && opened % 32 == 0) ok = flood.bench.cycle_until([&] { return flood.bench.relays_of_kind(3) == opened; });
    }
    for (int i = 0; ok && i < kStreams; ++i) {
      const int n = i / kPerLogin;
      const int to = (n + 1) % kLogins;
      const auto port = static_cast<std::uint16_t>(100 + i % kPerLogin);
      readers[i] =
          flood.open(to, RelayInit{kRelayAccept, FloodBench::mac_of(to), 1, FloodBench::mac_of(n), port}, true);
      ok = readers[i] >= 0;
      const int opened = i + 1;
      if (ok && opened % 32 == 0) ok = flood.bench.cycle_until([&] { return flood.streams() == opened; });
    }
    if (!ok || flood.streams() != kStreams) {
      state.SkipWithError("cannot open 992 streams on loopback");
      return;
    }
    for (ItemSender& sender : senders) {
      velmora::adhoc::put_u32(sender.header, static_cast<std::uint32_t>(data.size()));
      sender.items = blocks;
    }
    flood.start_figures();
    // Until the server has read nothing for 200 cycles.
    const auto deadline = Clock::now() + std::chrono::seconds(900);
    std::uint64_t last_read = flood.bench.impl.received_bytes;
    for (int still = 0; still < 200 && Clock::now() < deadline;) {
      for (ItemSender& sender : senders) sender.push(data);
      flood.cycle();
      if (flood.kernel_over_cap(state)) return;
      still = flood.bench.impl.received_bytes == last_read ? still + 1 : 0;
      last_read = flood.bench.impl.received_bytes;
    }
    // Every block and the peer record reach the accepting ends.
    const std::uint64_t want =
        kStreams * (blocks * (velmora::adhoc::kBlockHeaderLength + data.size()) + velmora::adhoc::kPeerRecordLength);
    std::uint64_t got = 0;
    char buffer[65536];
    while (got < want && Clock::now() < deadline) {
      for (ItemSender& sender : senders) sender.push(data);
      for (const int reader : readers) {
        for (;;) {
          const ssize_t n = ::recv(reader, buffer, sizeof buffer, MSG_DONTWAIT);
          if (n <= 0) break;
          got += static_cast<std::uint64_t>(n);
        }
      }
      flood.cycle();
    }
    if (got < want) {
      state.SkipWithError("the streams did not arrive in 900 s");
      return;
    }
    flood.report(state);
    state.counters["stream_MiB"] = static_cast<double>(got) / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_AdhocRelayStreamsToNonReaders992)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Streams through the server's thread ------------------------------------

// The CPU time a thread of this process has run, from its schedstat.
std::int64_t task_cpu_ns(long tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return 0;
  long long ns = 0;
  if (std::fscanf(file, "%lld", &ns) != 1) ns = 0;
  std::fclose(file);
  return ns;
}

std::set<long> task_ids() {
  std::set<long> ids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ids.insert(std::atol(entry->d_name));
  }
  ::closedir(dir);
  return ids;
}

// A blocking connection from `from` to 127.0.0.1:port whose sends and
// receives give up after 60 s; -1 on failure.
int blocking_connect(std::uint16_t port, const std::string& from) {
  const int s = velmora::adhoc::bench::connect_loopback(port, from.c_str());
  if (s < 0) return s;
  ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL, 0) & ~O_NONBLOCK);
  // No send or receive waits for ever: a stream that stops fails.
  const timeval bound{60, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  return s;
}

bool send_all(int s, const char* data, std::size_t size, std::uint64_t* sends = nullptr) {
  while (size > 0) {
    const ssize_t n = ::send(s, data, size, MSG_NOSIGNAL);
    if (sends != nullptr) ++*sends;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool recv_all(int s, std::size_t size) {
  char buffer[65536];
  while (size > 0) {
    const ssize_t n = ::recv(s, buffer, std::min(size, sizeof buffer), 0);
    if (n <= 0) return false;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A server on its own thread with players whose clients block: each stream
// is between two players of a network of their own (127.0.<40 + i>.1 and .2),
// and a holder is a player of a network of its own whose datagram sockets
// never carry anything. A thread pings every player's matchmaking
// connection while the server runs, so that no one times out however slow
// a stream is.
struct ThreadedRelay {
  struct Stream {
    int sender = -1;
    int reader = -1;
    std::uint64_t sends = 0;
    bool ok = false;
  };

  AdhocServer server;
  std::uint16_t port = 0;
  std::uint16_t relay = 0;
  long server_tid = 0;
  // Every client socket here is a relay connection the server holds while
  // it is open.
  std::vector<int> sockets;
  std::vector<int> logins;
  int players = 0;
  std::mutex logins_mutex;
  std::atomic<bool> stop_pings{false};
  std::thread pinger;

  bool start() {
    velmora::adhoc::reset_adhoc_log();
    const std::set<long> before = task_ids();
    if (velmora::adhoc::bench::start_bench_server(server).empty()) return false;
    for (const long id : task_ids()) {
      if (before.count(id) == 0) server_tid = id;
    }
    port = server.status().port;
    relay = velmora::adhoc::relay_port_for(port);
    pinger = std::thread([this] {
      const std::string ping = velmora::adhoc::build_ping();
      while (!stop_pings.load()) {
        {
          const std::lock_guard lock(logins_mutex);
          for (const int s : logins) ::send(s, ping.data(), ping.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        for (int i = 0; i < 50 && !stop_pings.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    return true;
  }

  ~ThreadedRelay() {
    stop_pings.store(true);
    if (pinger.joinable()) pinger.join();
    for (const int s : sockets) ::close(s);
    for (const int s : logins) ::close(s);
    server.stop();
  }

  // A player logged in from `from` and in the group "STREAMS".
  bool log_in(const std::string& from, const Mac& mac) { return send_login(from, mac) && players_are_in(); }

  // A login sent from `from`, not waited for.
  bool send_login(const std::string& from, const Mac& mac) {
    const int s = blocking_connect(port, from);
    if (s < 0) return false;
    {
      const std::lock_guard lock(logins_mutex);
      logins.push_back(s);
    }
    const std::string login =
        velmora::adhoc::build_login(mac, "Streamer", "TQWZ73461") + velmora::adhoc::build_connect("STREAMS");
    ++players;
    return send_all(s, login.data(), login.size());
  }
  // Waits until the server counts every player whose login was sent.
  bool players_are_in() {
    return velmora::adhoc::bench::wait_for([&] { return server.status().players.size() == static_cast<std::size_t>(players); });
  }

  // A relay connection from `from` with its init sent; -1 on failure.
  int open(const std::string& from, const RelayInit& init) {
    const int s = blocking_connect(relay, from);
    if (s < 0) return -1;
    sockets.push_back(s);
    const std::string bytes = velmora::adhoc::build_relay_init(init);
    return send_all(s, bytes.data(), bytes.size()) ? s : -1;
  }

  bool relay_connections_are(std::size_t count) {
    return velmora::adhoc::bench::wait_for([&] { return server.status().relay_connections == count; });
  }

  // Where the players and relay connections opened so far end, and closing
  // everything opened since such a mark: false when the server does not
  // see them go.
  struct Mark {
    std::size_t logins = 0;
    std::size_t sockets = 0;
  };
  Mark mark() {
    const std::lock_guard lock(logins_mutex);
    return Mark{logins.size(), sockets.size()};
  }
  bool close_since(const Mark& from) {
    for (std::size_t k = from.sockets; k < sockets.size(); ++k) ::close(sockets[k]);
    sockets.resize(from.sockets);
    {
      const std::lock_guard lock(logins_mutex);
      for (std::size_t k = from.logins; k < logins.size(); ++k) ::close(logins[k]);
      players -= static_cast<int>(logins.size() - from.logins);
      logins.resize(from.logins);
    }
    return velmora::adhoc::bench::wait_for([&] {
      const velmora::adhoc::AdhocServerStatus status = server.status();
      return status.players.size() == static_cast<std::size_t>(players) && status.relay_connections == sockets.size();
    });
  }

  // Stream i: its players log in, one listens, the other connects, the
  // listener accepts; both ends have their peer records.
  bool open_stream(int i, Stream& stream) {
    using velmora::adhoc::kRelayAccept;
    using velmora::adhoc::kRelayConnect;
    using velmora::adhoc::kRelayListen;
    const std::string a = "127.0." + std::to_string(40 + i) + ".1";
    const std::string b = "127.0." + std::to_string(40 + i) + ".2";
    const Mac ma = bench_mac(100 + 2 * i);
    const Mac mb = bench_mac(101 + 2 * i);
    if (!log_in(a, ma) || !log_in(b, mb)) return false;
    const std::size_t before = server.status().relay_connections;
    const int listener = open(b, RelayInit{kRelayListen, mb, 20, Mac{}, 0});
    if (listener < 0 || !relay_connections_are(before + 1)) return false;
    stream.sender = open(a, RelayInit{kRelayConnect, ma, 10, mb, 20});
    // The request reaches the listener; the accept pairs the stream.
    if (stream.sender < 0 || !recv_all(listener, velmora::adhoc::kPeerRecordLength)) return false;
    stream.reader = open(b, RelayInit{kRelayAccept, mb, 20, ma, 10});
    return stream.reader >= 0 && recv_all(stream.sender, velmora::adhoc::kPeerRecordLength) &&
           recv_all(stream.reader, velmora::adhoc::kPeerRecordLength);
  }

  // Holders, each one player at its address with count datagram sockets
  // that carry nothing (all logged in, then all sockets opened).
  bool hold_idle_sockets(const std::vector<std::pair<std::string, Mac>>& holders, int count) {
    for (const auto& [from, mac] : holders) {
      if (!send_login(from, mac)) return false;
    }
    if (!players_are_in()) return false;
    const std::size_t before = server.status().relay_connections;
    for (const auto& [from, mac] : holders) {
      for (int p = 0; p < count; ++p) {
        if (open(from, RelayInit{velmora::adhoc::kRelayDatagram, mac, static_cast<std::uint16_t>(1 + p), Mac{}, 0}) <
            0) {
          return false;
        }
      }
    }
    return relay_connections_are(before + holders.size() * static_cast<std::size_t>(count));
  }
};

// Runs bytes through every stream at once, each sender sending blocks of
// 64 KiB while its reader reads as fast as it can: the seconds it took, or
// a negative number when a stream did not arrive.
double run_streams(std::vector<ThreadedRelay::Stream>& streams, std::size_t bytes) {
  constexpr std::size_t kBlock = 65536;
  std::string block;
  velmora::adhoc::put_u32(block, static_cast<std::uint32_t>(kBlock));
  block.append(kBlock, 's');
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (ThreadedRelay::Stream& stream : streams) {
    stream.ok = false;
    threads.emplace_back([&stream, &block, bytes] {
      for (std::size_t sent = 0; sent < bytes; sent += kBlock) {
        if (!send_all(stream.sender, block.data(), block.size(), &stream.sends)) return;
      }
    });
    threads.emplace_back([&stream, &block, bytes] {
      const std::size_t blocks = (bytes + kBlock - 1) / kBlock;
      stream.ok = recv_all(stream.reader, blocks * block.size());
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const ThreadedRelay::Stream& stream : streams) {
    if (!stream.ok) return -1;
  }
  return seconds;
}

// state.range(0) streams of 50 MB at once through a server running on its
// own thread, each between two players of a network of their own, whose
// clients block: the sender sends blocks of 64 KiB, the reader reads as
// fast as it can. Figures: MB/s over all streams, the sender's send calls
// per stream, and the server thread's CPU time per stream.
void BM_AdhocRelayThreadedStreams(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  constexpr std::size_t kStreamBytes = 50'000'000;
  for (auto _ : state) {
    ThreadedRelay relay;
    if (!relay.start()) {
      state.SkipWithError("cannot start a server");
      return;
    }
    std::vector<ThreadedRelay::Stream> all(static_cast<std::size_t>(streams));
    bool ok = true;
    for (int i = 0; ok && i < streams; ++i) ok = relay.open_stream(i, all[static_cast<std::size_t>(i)]);
    if (!ok) {
      state.SkipWithError("cannot open the streams on loopback");
      return;
    }
    const std::int64_t cpu_before = task_cpu_ns(relay.server_tid);
    const double seconds = run_streams(all, kStreamBytes);
    const std::int64_t cpu = task_cpu_ns(relay.server_tid) - cpu_before;
    if (seconds < 0) {
      state.SkipWithError("a stream did not arrive");
      return;
    }
    std::uint64_t sends = 0;
    for (const ThreadedRelay::Stream& stream : all) sends += stream.sends;
    state.SetIterationTime(seconds);
    state.counters["MB_per_s"] = static_cast<double>(kStreamBytes) * streams / 1e6 / seconds;
    state.counters["sends_per_stream"] = static_cast<double>(sends) / streams;
    state.counters["server_cpu_ms_per_stream"] = static_cast<double>(cpu) / 1e6 / streams;
  }
}
BENCHMARK(BM_AdhocRelayThreadedStreams)->Arg(1)->Arg(8)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// One stream's MB/s: its sender sends blocks of 64 KiB until bytes have
// gone or cap has passed, its reader reads everything sent; negative when
// it did not arrive (nothing came for a minute past the cap).
double stream_rate(const ThreadedRelay::Stream& stream, std::size_t bytes, std::chrono::seconds cap) {
  constexpr std::size_t kBlock = 65536;
  std::string block;
  velmora::adhoc::put_u32(block, static_cast<std::uint32_t>(kBlock));
  block.append(kBlock, 's');
  // What the sender sent in all, once it has stopped.
  std::atomic<std::size_t> sent_in_all{std::numeric_limits<std::size_t>::max()};
  const auto start = Clock::now();
  std::thread sender([&] {
    std::size_t sent = 0;
    while (sent < bytes && Clock::now() - start < cap && send_all(stream.sender, block.data(), block.size())) {
      sent += block.size();
    }
    sent_in_all.store(sent);
  });
  std::size_t received = 0;
  bool ok = true;
  char buffer[65536];
  while (received < sent_in_all.load()) {
    pollfd entry{stream.reader, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) {
      if (Clock::now() - start > cap + std::chrono::seconds(60)) {
        ok = false;
        break;
      }
      continue;
    }
    const ssize_t n = ::recv(stream.reader, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    received += static_cast<std::size_t>(n);
  }
  sender.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return ok && received > 0 ? static_cast<double>(received) / 1e6 / seconds : -1.0;
}

// What an honest stream gets beside others who hold relay sockets and send
// nothing on them (state.range(0): 0 none, 1 two networks of 16 datagram
// sockets each, 2 31 players of one datagram socket each, each on a network
// of its own, 3 the same 31 players logged in without a relay socket, 4 one
// player with 31 datagram sockets). In one run, three streams, each between two players of a
// network of its own: the holders come, and go again before the first (so
// that every stream follows the same work of setting them up), stay for
// the second, and come and go again before the third. Each stream carries
// 200 MB, or what it carries in 10 s, after one to warm up; its players
// leave once it has arrived. Figures: the MB/s of the streams alone (the
// mean of the first and the third) and beside the holders, and the median
// over the runs of the share the stream beside the holders had of the
// streams alone (the load of this machine varies from stream to stream).
// Run once (--farrow_run_once), one pass shows that it sets up: the rest of
// its fixed count repeats that pass's time without running again.
void BM_AdhocRelayStreamBesideIdleHolders(benchmark::State& state) {
  constexpr std::size_t kStreamBytes = 200'000'000;
  constexpr std::chrono::seconds kCap{10};
  const int shape = static_cast<int>(state.range(0));
  double alone_total = 0;
  double beside_total = 0;
  std::vector<double> shares;
  double pass_seconds = 0;
  for (auto _ : state) {
    if (pass_seconds > 0 && velmora::bench_runs_once()) {
      state.SetIterationTime(pass_seconds);
      continue;
    }
    ThreadedRelay relay;
    if (!relay.start()) {
      state.SkipWithError("cannot start a server");
      return;
    }
    // Stream i, run, its players gone: its MB/s, or a negative number.
    const auto one_stream = [&relay](int i) {
      const ThreadedRelay::Mark before = relay.mark();
      ThreadedRelay::Stream stream;
      if (!relay.open_stream(i, stream)) return -1.0;
      const double rate = stream_rate(stream, kStreamBytes, kCap);
      return relay.close_since(before) ? rate : -1.0;
    };
    const auto hold = [&relay, shape] {
      std::vector<std::pair<std::string, Mac>> holders;
      const int networks = shape == 1 ? 2 : shape == 2 || shape == 3 ? 31 : shape == 4 ? 1 : 0;
      for (int h = 0; h < networks; ++h) {
        holders.emplace_back("127.0." + std::to_string((shape == 1 ? 60 : 70) + h) + ".1", bench_mac(300 + h));
      }
      const int sockets = shape == 1 ? 16 : shape == 2 ? 1 : shape == 4 ? 31 : 0;
      return holders.empty() || relay.hold_idle_sockets(holders, sockets);
    };
    const ThreadedRelay::Mark empty = relay.mark();
    bool ok = one_stream(0) > 0 && hold() && relay.close_since(empty);
    const double first = ok ? one_stream(1) : -1.0;
    ok = first > 0 && hold();
    const double beside = ok ? one_stream(2) : -1.0;
    ok = beside > 0 && relay.close_since(empty) && hold() && relay.close_since(empty);
    const double third = ok ? one_stream(3) : -1.0;
    if (third < 0) {
      state.SkipWithError("a stream could not be opened or did not arrive");
      return;
    }
    pass_seconds = static_cast<double>(kStreamBytes) / 1e6 * (1 / first + 1 / beside + 1 / third);
    state.SetIterationTime(pass_seconds);
    alone_total += (first + third) / 2;
    beside_total += beside;
    shares.push_back(beside / ((first + third) / 2));
  }
  std::sort(shares.begin(), shares.end());
  const auto iterations = static_cast<double>(shares.size());
  state.counters["alone_MB_per_s"] = alone_total / iterations;
  state.counters["beside_MB_per_s"] = beside_total / iterations;
  state.counters["beside_share_median"] = shares[shares.size() / 2];
}
BENCHMARK(BM_AdhocRelayStreamBesideIdleHolders)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)->Arg(3)->Arg(4)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
