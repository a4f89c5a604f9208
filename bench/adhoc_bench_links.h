#pragma once

// What the benchmarks of the client link share: a free port on 127.0.0.1, a
// bounded wait, and an ad hoc server of this process with links logged in to
// it in one group.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_server.h"

namespace velmora::adhoc::bench {

inline constexpr const char* kBenchProduct = "TQWZ73461";
inline const Mac kAnnMac{0x02, 0, 0, 0, 0, 1};
inline const Mac kBenMac{0x02, 0, 0, 0, 0, 2};

std::int64_t now_ns();

// A port on 127.0.0.1 that was free a moment ago (below 65534, so that the
// relay port above it exists); 0 when none was found.
std::uint16_t free_port();

// A blocking TCP connection from the local address `from` (127.0.0.x) to
// 127.0.0.1:port, switched to non-blocking once made; -1 on failure. A
// receive_buffer above 0 sets the socket's receive buffer first (a peer that
// never reads then leaves what it is sent queued in the server).
int connect_loopback(std::uint16_t port, const char* from = "127.0.0.1", int receive_buffer = 0);

// Runs cycles of a server driven on this thread until done holds; false
// after 10 s.
bool cycle_until(AdhocServer::Impl& impl, const std::function<bool()>& done);

// Polls check until it holds or 10 s pass.
bool wait_for(const std::function<bool()>& check,
              std::chrono::microseconds pause = std::chrono::microseconds(100));

// A server on free ports and its "127.0.0.1:<port>" address; empty when it
// could not start.
std::string start_bench_server(AdhocServer& server);

// A server and two links, Ann and Ben, joined to the group "Bench" and each
// seeing the other.
struct GroupOfTwo {
  GroupOfTwo();

  AdhocServer server;
  AdhocClient ann;
  AdhocClient ben;
  bool ready = false;
};

}  // namespace velmora::adhoc::bench
