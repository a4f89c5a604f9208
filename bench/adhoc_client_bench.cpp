// The client link's request latency through a server on 127.0.0.1: a scan
// answered by the server, and a second link in the same process joining and
// leaving the group, seen by the first. Both are bounded by the link thread's
// 2 ms poll, which decides when queued bytes leave.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_server.h"
#include "adhoc_bench_links.h"

namespace {

using velmora::adhoc::AdhocClient;
using velmora::adhoc::AdhocClientEvent;
using velmora::adhoc::AdhocServer;
using velmora::adhoc::LinkConfig;
using velmora::adhoc::Mac;

// Polls every 50 microseconds instead of the default 100, so that the sleep between checks adds
// little to a latency of around 2 ms.
bool wait_closely_for(const std::function<bool()>& check) {
  return velmora::adhoc::bench::wait_for(check, std::chrono::microseconds(50));
}

// Other events returned in the same batch are discarded, so wait for one kind of event at a time.
bool has_event(AdhocClient& client, AdhocClientEvent wanted) {
  const auto events = client.take_events();
  return std::find(events.begin(), events.end(), wanted) != events.end();
}

// Members are destroyed in reverse order, so the link goes away before the server it talks to.
struct ServerAndLink {
  AdhocServer server;
  AdhocClient ann;
  std::string address;
  bool ready = false;

  ServerAndLink() {
    address = velmora::adhoc::bench::start_bench_server(server);
    if (address.empty()) return;
    ann.configure(LinkConfig{address, "Ann", Mac{0x02, 0, 0, 0, 0, 1}, "TQWZ73461"});
    ann.join_group("Bench");
    ready = wait_closely_for([this] { return ann.joined(); });
    // Drops the events returned during set-up, before a benchmark starts looking for its own.
    ann.take_events();
  }
};

void BM_AdhocClientScanRoundTrip(benchmark::State& state) {
  ServerAndLink setup;
  if (!setup.ready) {
    state.SkipWithError("no server");
    return;
  }
  // One scan is outstanding at a time: the next starts only after the previous scan_complete was
  // seen.
  for (auto _ : state) {
    setup.ann.scan();
    if (!wait_closely_for([&] { return has_event(setup.ann, AdhocClientEvent::scan_complete); })) {
      state.SkipWithError("no scan complete");
      return;
    }
  }
}
// Real time is used because the benchmark thread mostly sleeps while it waits, which CPU time
// would not show.
BENCHMARK(BM_AdhocClientScanRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AdhocClientSecondLinkJoinsAndLeaves(benchmark::State& state) {
  ServerAndLink setup;
  if (!setup.ready) {
    state.SkipWithError("no server");
    return;
  }
  AdhocClient ben;
  ben.configure(LinkConfig{setup.address, "Ben", Mac{0x02, 0, 0, 0, 0, 2}, "TQWZ73461"});
  // Waiting for the login here keeps its cost out of the first timed join.
  if (!wait_closely_for([&] { return ben.link_state() == 2; })) {
    state.SkipWithError("the second link did not log in");
    return;
  }
  for (auto _ : state) {
    ben.join_group("Bench");
    if (!wait_closely_for([&] { return setup.ann.peers().size() == 1; })) {
      state.SkipWithError("the peer did not arrive");
      return;
    }
    ben.disconnect();
    // The iteration ends only once Ann's list is empty again; otherwise the next wait for one peer
    // could be met by the old entry, before the new join arrived.
    if (!wait_closely_for([&] { return setup.ann.peers().empty(); })) {
      state.SkipWithError("the peer did not leave");
      return;
    }
  }
}
BENCHMARK(BM_AdhocClientSecondLinkJoinsAndLeaves)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
