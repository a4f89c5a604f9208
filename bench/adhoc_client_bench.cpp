// The client link's request latency through a server on 127.0.0.1: a scan
// answered by the server, and a second link in the same process joining and
// leaving the group, seen by the first. Both are bounded by the link thread's
// 2 ms poll, which decides when queued bytes leave.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_server.h"

namespace {

using velmora::adhoc::AdhocClient;
using velmora::adhoc::AdhocClientEvent;
using velmora::adhoc::AdhocServer;
using velmora::adhoc::LinkConfig;
using velmora::adhoc::Mac;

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
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return false;
}

bool has_event(AdhocClient& client, AdhocClientEvent wanted) {
  const auto events = client.take_events();
  return std::find(events.begin(), events.end(), wanted) != events.end();
}

struct ServerAndLink {
  AdhocServer server;
  AdhocClient ann;
  std::string address;
  bool ready = false;

  ServerAndLink() {
    for (int attempt = 0; attempt < 20 && address.empty(); ++attempt) {
      const std::uint16_t port = free_port();
      if (port != 0 && server.start(velmora::adhoc::AdhocServerOptions{port, false})) {
        address = "127.0.0.1:" + std::to_string(port);
      }
    }
    if (address.empty()) return;
    ann.configure(LinkConfig{address, "Ann", Mac{0x02, 0, 0, 0, 0, 1}, "TQWZ73461"});
    ann.join_group("Bench");
    ready = wait_for([this] { return ann.joined(); });
    ann.take_events();
  }
};

void BM_AdhocClientScanRoundTrip(benchmark::State& state) {
  ServerAndLink setup;
  if (!setup.ready) {
    state.SkipWithError("no server");
    return;
  }
  for (auto _ : state) {
    setup.ann.scan();
    if (!wait_for([&] { return has_event(setup.ann, AdhocClientEvent::scan_complete); })) {
      state.SkipWithError("no scan complete");
      return;
    }
  }
}
BENCHMARK(BM_AdhocClientScanRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AdhocClientSecondLinkJoinsAndLeaves(benchmark::State& state) {
  ServerAndLink setup;
  if (!setup.ready) {
    state.SkipWithError("no server");
    return;
  }
  AdhocClient ben;
  ben.configure(LinkConfig{setup.address, "Ben", Mac{0x02, 0, 0, 0, 0, 2}, "TQWZ73461"});
  if (!wait_for([&] { return ben.link_state() == 2; })) {
    state.SkipWithError("the second link did not log in");
    return;
  }
  for (auto _ : state) {
    ben.join_group("Bench");
    if (!wait_for([&] { return setup.ann.peers().size() == 1; })) {
      state.SkipWithError("the peer did not arrive");
      return;
    }
    ben.disconnect();
    if (!wait_for([&] { return setup.ann.peers().empty(); })) {
      state.SkipWithError("the peer did not leave");
      return;
    }
  }
}
BENCHMARK(BM_AdhocClientSecondLinkJoinsAndLeaves)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
