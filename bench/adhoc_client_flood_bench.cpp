// The client link's memory under a relay that floods it: a stand-in server
// on 127.0.0.1 logs one link in, puts it in a group with one peer and sends
// its datagram socket 100,000 zero-length datagrams, each from a MAC that no
// peer has, with one datagram of the peer after every thousand. Reported:
// the process's resident memory before and after the flood (MiB), measured
// once the link's buffers and the ad hoc log's ring are full from a first
// round of the peer's own datagrams, so that what grows is what the link
// keeps per sender. A second benchmark floods a socket with a peer's
// zero-length datagrams through the ad hoc server (below).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_protocol.h"
#include "adhoc/adhoc_server.h"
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

// CPU time of the whole process (every thread: the server's, the link's and
// the benchmark's own), in microseconds.
double process_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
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

// Logs the link in as Ann to the stand-in server and joins the group
// "Flood", whose peers the server then names (peers: connect-peer messages
// for peer_count players): false when the link did not join.
bool join_stand_in_group(StandInServer& server, AdhocClient& client, const Mac& own, const std::string& peers,
                         std::size_t peer_count) {
  client.configure(
      LinkConfig{"127.0.0.1:" + std::to_string(server.port), "Ann", own, velmora::adhoc::bench::kBenchProduct});
  client.join_group("Flood");
  server.ctl_connection = accept_within(server.ctl);
  // The group is confirmed after the link has asked for it, as a server does.
  const std::size_t requests = velmora::adhoc::build_login(own, "Ann", velmora::adhoc::bench::kBenchProduct).size() +
                               velmora::adhoc::build_connect("Flood").size();
  return server.ctl_connection >= 0 && read_exactly(server.ctl_connection, requests) &&
         send_all(server.ctl_connection, peers + velmora::adhoc::build_connect_bssid(own)) &&
         velmora::adhoc::bench::wait_for([&] { return client.joined() && client.peers().size() == peer_count; });
}

// Takes the relay connection a socket the link just opened makes, and its
// init: false when it did not come.
bool link_relay_socket(StandInServer& server) {
  server.relay_connection = accept_within(server.relay);
  return server.relay_connection >= 0 && read_exactly(server.relay_connection, velmora::adhoc::kRelayInitLength);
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
  if (!join_stand_in_group(server, client, own, velmora::adhoc::build_connect_peer("Ben", peer, 2), 1)) {
    state.SkipWithError("the link did not join");
    return;
  }
  const std::int32_t id = client.open_pdp(kFloodPort, 1 << 20);
  if (!link_relay_socket(server)) {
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

// What the link spends on a peer's flood of a socket the game does not read:
// a stand-in server puts the link in a group with Eve and Hal and sends 1,000,000
// zero-length datagrams of Eve's to one datagram socket (32 KiB buffer, the
// guest kit's), with one datagram of Hal's after every 1,750 of Eve's (17,500
// a second against 10). The socket is full from the start, so every datagram
// of Eve's is dropped or makes room. Reported: the process's CPU time per
// datagram (the link's thread and the benchmark's sending), and how many of
// Hal's datagrams the game finds queued once the flood has passed.
void BM_AdhocClientPeerFloodOfAFullSocket(benchmark::State& state) {
  constexpr std::uint32_t kFlood = 1'000'000;
  constexpr std::uint32_t kPerHonest = 1750;
  const Mac own{0x02, 0, 0, 0, 0, 1};
  const Mac eve{0x02, 0, 0, 0, 0, 5};
  const Mac hal{0x02, 0, 0, 0, 0, 6};
  StandInServer server;
  if (server.ctl < 0) {
    state.SkipWithError("no free pair of ports");
    return;
  }
  AdhocClient client;
  if (!join_stand_in_group(server, client, own,
                           velmora::adhoc::build_connect_peer("Eve", eve, 5) +
                               velmora::adhoc::build_connect_peer("Hal", hal, 6),
                           2)) {
    state.SkipWithError("the link did not join");
    return;
  }
  const std::int32_t id = client.open_pdp(kFloodPort, 0x8000);
  if (!link_relay_socket(server)) {
    state.SkipWithError("the datagram socket did not link");
    return;
  }
  std::string flood;
  flood.reserve(std::size_t{kFlood} * 15);
  const std::string empty = flood_frame(eve, "");
  std::uint32_t honest = 0;
  for (std::uint32_t n = 1; n <= kFlood; ++n) {
    flood += empty;
    if (n % kPerHonest == 0) flood += flood_frame(hal, "hal " + std::to_string(honest++));
  }
  const std::uint64_t frames = kFlood + honest;

  double cpu_us = 0;
  std::uint32_t honest_kept = 0;
  for (auto _ : state) {
    const std::uint64_t before = client.status().packets_in;
    const double cpu_before = process_cpu_us();
    if (!send_all(server.relay_connection, flood) ||
        !velmora::adhoc::bench::wait_for([&] { return client.status().packets_in - before >= frames; })) {
      state.SkipWithError("the flood did not pass");
      return;
    }
    cpu_us = process_cpu_us() - cpu_before;
    state.PauseTiming();
    while (std::optional<velmora::adhoc::PdpDatagram> got = client.pop_pdp(id)) {
      if (got->mac == hal) ++honest_kept;
    }
    state.ResumeTiming();
  }
  state.counters["cpu_us_per_datagram"] = cpu_us / static_cast<double>(frames);
  state.counters["honest_sent"] = honest;
  state.counters["honest_kept"] = honest_kept;
  client.shutdown();
}
BENCHMARK(BM_AdhocClientPeerFloodOfAFullSocket)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Shapes of a hostile peer that the other benchmarks do not send, against one
// socket of a game that reads nothing meanwhile; a stand-in server puts the
// link in a group with 256 peers. Argument: 0 maximum-size datagrams (20,480
// bytes) from one peer; 1 every peer sending one empty datagram in turn; 2
// one peer alternating empty and maximum-size datagrams; 3 a stream whose
// peer sends empty blocks. Reported: the process's CPU time per item, the
// resident memory's growth (MiB), and the longest wait of the game's thread
// for the link's state (a socket query, sampled while the flood passes).
void BM_AdhocClientHostileShapes(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const Mac own{0x02, 0, 0, 0, 0, 1};
  const auto peer_mac = [](std::uint32_t n) {
    return Mac{0x02, 0x01, 0x00, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0x07};
  };
  StandInServer server;
  if (server.ctl < 0) {
    state.SkipWithError("no free pair of ports");
    return;
  }
  AdhocClient client;
  std::string peers;
  for (std::uint32_t n = 0; n < velmora::adhoc::kMaxClientPeers; ++n) {
    peers += velmora::adhoc::build_connect_peer("P" + std::to_string(n), peer_mac(n), n + 1);
  }
  if (!join_stand_in_group(server, client, own, peers, velmora::adhoc::kMaxClientPeers)) {
    state.SkipWithError("the link did not join");
    return;
  }
  std::int32_t id = 0;
  std::uint64_t items = 0;
  std::string flood;
  if (shape == 3) {
    id = client.open_ptp(kFloodPort, peer_mac(0), kFloodPort, 0x8000, 100000, 0);
    if (!link_relay_socket(server) ||
        !send_all(server.relay_connection, velmora::adhoc::build_peer_record(peer_mac(0), kFloodPort))) {
      state.SkipWithError("the stream did not link");
      return;
    }
    items = 4'000'000;
    flood.assign(items * 4, '\0');
  } else {
    id = client.open_pdp(kFloodPort, 0x8000);
    if (!link_relay_socket(server)) {
      state.SkipWithError("the datagram socket did not link");
      return;
    }
    const std::string largest(velmora::adhoc::kMaxDatagramLength, 'L');
    items = shape == 0 ? 20'000 : (shape == 1 ? 1'000'000 : 40'000);
    for (std::uint64_t n = 0; n < items; ++n) {
      if (shape == 0) flood += flood_frame(peer_mac(0), largest);
      if (shape == 1) flood += flood_frame(peer_mac(static_cast<std::uint32_t>(n % 256)), "");
      if (shape == 2) flood += flood_frame(peer_mac(0), n % 2 == 0 ? std::string() : largest);
    }
  }
  double cpu_us = 0;
  double grown = 0;
  double longest_wait_us = 0;
  for (auto _ : state) {
    const double before = resident_mib();
    const std::uint64_t packets_before = client.status().packets_in;
    const double cpu_before = process_cpu_us();
    std::atomic<bool> sent{false};
    bool ok = true;
    std::thread sender([&] {
      ok = send_all(server.relay_connection, flood);
      sent = true;
    });
    // The game's thread asks about its socket meanwhile.
    while (!sent.load()) {
      const auto start = std::chrono::steady_clock::now();
      if (shape == 3) {
        (void)client.ptp_status(id);
      } else {
        (void)client.pdp_front_size(id);
      }
      const double waited =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
      longest_wait_us = std::max(longest_wait_us, waited);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    sender.join();
    if (!ok || !velmora::adhoc::bench::wait_for([&] { return client.status().packets_in - packets_before >= items; })) {
      state.SkipWithError("the flood did not pass");
      return;
    }
    cpu_us = process_cpu_us() - cpu_before;
    grown = resident_mib() - before;
  }
  state.counters["cpu_us_per_item"] = cpu_us / static_cast<double>(items);
  state.counters["rss_growth_MiB"] = grown;
  state.counters["longest_wait_us"] = longest_wait_us;
  const velmora::adhoc::AdhocClientStatus s = client.status();
  if (!s.sockets.empty()) {
    state.counters["queued"] = static_cast<double>(s.sockets[0].queued);
    state.counters["queued_bytes"] = static_cast<double>(s.sockets[0].queued_bytes);
  }
  client.shutdown();
}
BENCHMARK(BM_AdhocClientHostileShapes)
    ->ArgName("shape")
    ->DenseRange(0, 3)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Sends all bytes on a non-blocking socket, waiting for room (at most 60 s).
bool send_waiting(int s, const std::string& bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::size_t done = 0;
  while (done < bytes.size() && std::chrono::steady_clock::now() < deadline) {
    const ssize_t sent = ::send(s, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd entry{s, POLLOUT, 0};
      ::poll(&entry, 1, 100);
    } else if (sent < 0 && errno != EINTR) {
      return false;
    }
  }
  return done == bytes.size();
}

// The game's memory while a peer floods one of its datagram sockets with
// zero-length datagrams through the ad hoc server of this process: Eve logs
// in and joins Ann's group as any player does, then sends 1,000,000
// zero-length datagrams to Ann's MAC and port (argument 0) or to
// ff:ff:ff:ff:ff:ff (argument 1, which the server copies to every socket of
// the group on the port: Ann's). Ann's game reads nothing meanwhile; its
// socket has the 32 KiB buffer of the guest kit's datagram program.
// Reported: the process's resident memory before the flood and once the
// server has forwarded or dropped every datagram and Ann's link has read all
// it forwarded (MiB), what Ann's socket received, kept and dropped, and the
// process's CPU time per flooding datagram (server, link and benchmark
// threads together). The server's own buffers are at their high-water mark
// from a first round.
void BM_AdhocClientZeroLengthFlood(benchmark::State& state) {
  constexpr std::uint32_t kFlood = 1'000'000;
  constexpr std::uint32_t kPart = 100'000;
  constexpr std::uint32_t kWarmUp = 20'000;
  const bool broadcast = state.range(0) != 0;
  const Mac ann_mac{0x02, 0, 0, 0, 0, 1};
  const Mac eve_mac{0x02, 0, 0, 0, 0, 5};
  velmora::adhoc::AdhocServer server;
  const std::string address = velmora::adhoc::bench::start_bench_server(server);
  if (address.empty()) {
    state.SkipWithError("the server did not start");
    return;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  AdhocClient ann;
  ann.configure(LinkConfig{address, "Ann", ann_mac, velmora::adhoc::bench::kBenchProduct});
  ann.join_group("Flood");
  const int eve_ctl = velmora::adhoc::bench::connect_loopback(port);
  const int eve_relay = velmora::adhoc::bench::connect_loopback(velmora::adhoc::relay_port_for(port));
  const auto close_eve = [&] {
    for (int s : {eve_ctl, eve_relay}) {
      if (s >= 0) ::close(s);
    }
  };
  if (eve_ctl < 0 || eve_relay < 0 ||
      !send_waiting(eve_ctl, velmora::adhoc::build_login(eve_mac, "Eve", velmora::adhoc::bench::kBenchProduct) +
                                 velmora::adhoc::build_connect("Flood")) ||
      !velmora::adhoc::bench::wait_for([&] { return ann.joined() && ann.peers().size() == 1; })) {
    close_eve();
    state.SkipWithError("the players did not meet");
    return;
  }
  const std::int32_t id = ann.open_pdp(kFloodPort, 0x8000);
  if (!velmora::adhoc::bench::wait_for([&] {
        const velmora::adhoc::AdhocClientStatus s = ann.status();
        return s.sockets.size() == 1 && s.sockets[0].linked;
      }) ||
      !send_waiting(eve_relay, velmora::adhoc::build_relay_init(velmora::adhoc::RelayInit{
                                   velmora::adhoc::kRelayDatagram, eve_mac, kFloodPort, Mac{}, 0}))) {
    close_eve();
    state.SkipWithError("the datagram sockets did not link");
    return;
  }
  const auto header = velmora::adhoc::build_datagram_frame(broadcast ? velmora::adhoc::kBroadcastMac : ann_mac,
                                                           kFloodPort, 0);
  std::string part;
  for (std::uint32_t n = 0; n < kPart; ++n) part.append(reinterpret_cast<const char*>(header.data()), header.size());
  // Passes the datagrams in parts, pinging the server between them; true once
  // the server has forwarded or dropped them all and Ann's link has read all
  // it forwarded.
  std::uint64_t handled = 0;
  const auto flood = [&](std::uint32_t count) {
    for (std::uint32_t sent = 0; sent < count; sent += kPart) {
      const std::uint32_t frames = std::min(kPart, count - sent);
      if (!send_waiting(eve_ctl, velmora::adhoc::build_ping()) ||
          !send_waiting(eve_relay, part.substr(0, std::size_t{frames} * header.size()))) {
        return false;
      }
    }
    handled += count;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const velmora::adhoc::AdhocServerStatus relay = server.status();
      if (relay.relayed_messages + relay.dropped_datagrams == handled &&
          ann.status().packets_in == relay.relayed_messages) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  // A first round fills the log's ring and the server's buffers; Ann then
  // reads what it kept.
  if (!flood(kWarmUp)) {
    close_eve();
    state.SkipWithError("the first round did not pass");
    return;
  }
  while (ann.pop_pdp(id)) {
  }
  const velmora::adhoc::AdhocClientStatus warm = ann.status();
  const velmora::adhoc::AdhocServerStatus warm_relay = server.status();

  double before = 0;
  double after = 0;
  double cpu_us = 0;
  velmora::adhoc::AdhocClientStatus status;
  for (auto _ : state) {
    before = resident_mib();
    const double cpu_before = process_cpu_us();
    if (!flood(kFlood)) {
      close_eve();
      state.SkipWithError("the flood did not pass");
      return;
    }
    cpu_us = process_cpu_us() - cpu_before;
    after = resident_mib();
    status = ann.status();
  }
  const velmora::adhoc::AdhocServerStatus relay = server.status();
  state.counters["rss_before_MiB"] = before;
  state.counters["rss_after_MiB"] = after;
  state.counters["rss_growth_MiB"] = after - before;
  state.counters["received"] = static_cast<double>(status.packets_in - warm.packets_in);
  state.counters["kept"] = status.sockets.empty() ? 0.0 : static_cast<double>(status.sockets[0].queued);
  state.counters["dropped_by_game"] = static_cast<double>(status.dropped - warm.dropped);
  state.counters["dropped_by_server"] = static_cast<double>(relay.dropped_datagrams - warm_relay.dropped_datagrams);
  state.counters["cpu_us_per_datagram"] = cpu_us / kFlood;
  close_eve();
  ann.shutdown();
  server.stop();
}
BENCHMARK(BM_AdhocClientZeroLengthFlood)
    ->ArgName("broadcast")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
