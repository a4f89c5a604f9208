#pragma once

// The matchmaking and relay server of ad hoc play: one object serves one pair
// of TCP ports (matchmaking on P, relay on P + 1) on a thread of its own. The
// in-process server of hosting and the stand-alone `--adhoc-server` mode
// both use it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adhoc/adhoc_protocol.h"

namespace velmora {
struct HostSockAddr;
}

namespace velmora::adhoc {

struct AdhocServerOptions {
  std::uint16_t port = kDefaultServerPort;  // matchmaking port P; relay on relay_port_for(P)
  bool echo_player_events = false;          // player events also on standard error
};

struct AdhocServerPlayer {
  std::string nickname;
  Mac mac{};
  std::string address;  // address_text of the peer
  std::string product_code;
  std::optional<std::string> group;
  std::int64_t connected_ms = 0;  // since the login
};

// What the server thread publishes every 250 ms, and what a failed start
// leaves behind.
struct AdhocServerStatus {
  bool running = false;
  std::uint16_t port = 0;
  std::uint16_t relay_port = 0;
  std::string error;  // why the last start failed; empty otherwise
  std::int64_t uptime_ms = 0;
  std::vector<AdhocServerPlayer> players;  // logged in, in connection order
  std::uint64_t connections = 0;           // matchmaking connections, logged in or not
  std::uint64_t groups = 0;
  std::uint64_t relay_connections = 0;
  std::uint64_t streams = 0;
  std::uint64_t relayed_messages = 0;
  std::uint64_t relayed_bytes = 0;
  std::uint64_t dropped_datagrams = 0;
  std::uint64_t received_bytes = 0;  // read from every connection since the start
  std::uint64_t relay_queued_bytes = 0;  // queued on relay connections, not yet sent
  std::uint64_t relay_queued_peak = 0;   // the most queued at once since the start
  // The most datagrams or stream blocks one relay connection handled in the
  // last cycle.
  std::uint64_t relay_cycle_most_items = 0;
  // Frame headers of queued relay output read again since the start: a
  // bounded number per datagram handled, whatever the queues hold.
  std::uint64_t relay_frames_examined = 0;
  // Cycles run since the server object was made, and since the start the
  // events of relay connections that woke the
  // server's wait, and sends to relay connections that the socket refused
  // whole: while nothing moves, no event and no send.
  std::uint64_t cycles = 0;
  std::uint64_t relay_wakes = 0;
  std::uint64_t relay_sends_refused = 0;
  // The server thread's CPU time since the start, and the longest a cycle's
  // own work took (its wait for events left out), both in nanoseconds.
  std::int64_t thread_cpu_ns = 0;
  std::int64_t longest_cycle_ns = 0;
  // Relay connections looked at since the start to find one: one to give
  // way for room in the output budget or the kernel's, a waiting connect
  // for an accept, a player's relay connections. Each search looks at a
  // bounded number, whatever the number of connections.
  std::uint64_t relay_connections_examined = 0;
  // Readings of relay sockets' kernel memory since the start: made when a
  // connection's windows change or age, never for every connection.
  std::uint64_t relay_kernel_reads = 0;
  // The kernel's memory of relay connections: its budget, what is counted
  // against it now (what their buffers may hold), and the most at once.
  std::uint64_t relay_kernel_budget = 0;
  std::uint64_t relay_kernel_bytes = 0;
  std::uint64_t relay_kernel_peak = 0;
  // The memory that relay connections' inputs hold (what was read and not
  // yet forwarded or dropped, and the room it took), and the most at once
  // since the start.
  std::uint64_t relay_input_bytes = 0;
  std::uint64_t relay_input_peak = 0;
  // What matchmaking connections' queued output and unhandled input hold
  // (their memory), the budget both share, the most they held at once
  // since the start, and sends to matchmaking connections that the socket
  // refused whole (one refused is tried again only once it is writable).
  std::uint64_t matchmaking_queued_bytes = 0;
  std::uint64_t matchmaking_input_bytes = 0;
  std::uint64_t matchmaking_budget = 0;
  std::uint64_t matchmaking_peak = 0;
  std::uint64_t matchmaking_sends_refused = 0;
};

class AdhocServer {
 public:
  AdhocServer();
  ~AdhocServer();
  AdhocServer(const AdhocServer&) = delete;
  AdhocServer& operator=(const AdhocServer&) = delete;

  // (Re)starts the server; a running one is stopped first. False when a port
  // cannot be had or the thread cannot be made: the reason is in
  // status().error and in the log.
  bool start(AdhocServerOptions options);
  // Stops the thread and disconnects everyone; nothing when not started.
  void stop();
  // A copy of the last snapshot.
  AdhocServerStatus status() const;
  bool running() const;

  // None of the four may be called on the server thread.

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The peer id of a player logging in from address: the IPv4 address itself
// (a mapped IPv4 address included), octets in wire order (its little-endian
// bytes are the octets, first one first), unless it is 0.0.0.0, begins with
// 127 or is in use; else the counter's value, the counter then growing from 1
// to 16777214 and wrapping, skipping ids in use.
std::uint32_t server_peer_id(const HostSockAddr& address, const std::function<bool(std::uint32_t)>& in_use,
                             std::uint32_t& counter);

// The network an address counts in for the relay's shares of its memory:
// "a.b.c.0/24" for an IPv4 address (an IPv4-mapped IPv6 address included),
// the first 56 bits followed by "/56" for any other IPv6 address (a home
// connection is given a /56: its /64s are one network). Who may connect is
// counted at every width by prefix (adhoc_admission.h), not by these texts.
std::string network_text(const HostSockAddr& address);

// The site of an address, as text: the first 48 bits followed by "/48" for
// an IPv6 address that is not a mapped IPv4 one (one customer is often
// given a whole /48: 256 /56s); for IPv4, the same as network_text.
std::string site_text(const HostSockAddr& address);

// Makes the next start fail as if no thread could be made (tests only).
void fail_next_server_thread_for_testing();

// Gives every connection the server accepts from now on the address map
// returns for its own, as if it came from there; null ends it (tests only).
using ServerAddressMap = HostSockAddr (*)(const HostSockAddr& address);
void map_server_addresses_for_testing(ServerAddressMap map);

}  // namespace velmora::adhoc
