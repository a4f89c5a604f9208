#pragma once

// The inside of AdhocServer: the connection records and the steps of one
// server cycle. The server thread runs cycle() until it is told to stop; the
// benchmarks drive cycles themselves on listeners opened by open().

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "adhoc/adhoc_server.h"
#include "net/inet_state.h"

namespace velmora::adhoc {

// Limits of the server.
inline constexpr std::size_t kMaxMatchmakingConnections = 256;
inline constexpr std::size_t kMaxRelayConnections = 2048;
inline constexpr std::size_t kInputPauseBytes = 524288;   // stop reading at this much unread input
inline constexpr std::size_t kOutputLimitBytes = 524288;  // a matchmaking peer above this is not reading
inline constexpr std::size_t kReadLimitBytes = 1048576;
inline constexpr std::size_t kReceiveBytes = 16384;
inline constexpr int kReceivesPerCycle = 8;
inline constexpr int kAcceptsPerCycle = 32;
inline constexpr int kCycleWaitMs = 20;
inline constexpr std::int64_t kLoginTimeoutNs = 5'000'000'000;
inline constexpr std::int64_t kSilenceTimeoutNs = 30'000'000'000;
inline constexpr std::int64_t kMacTakeoverSilenceNs = 5'000'000'000;
inline constexpr std::int64_t kSnapshotIntervalNs = 250'000'000;
inline constexpr std::int64_t kRelayInitTimeoutNs = 5'000'000'000;
inline constexpr std::int64_t kStreamRequestTimeoutNs = 5'000'000'000;
inline constexpr std::size_t kRelayOutputLimitBytes = 524288;  // datagrams beyond it are dropped

// What one address may hold. A LAN party behind one NAT address fits (16
// players, each with room to reconnect and to open its sockets); one host
// cannot take the whole server from everyone else.
inline constexpr std::size_t kMaxConnectionsPerAddress = 32;  // matchmaking, logged in or not
inline constexpr std::size_t kMaxLoginsPerAddress = 16;
inline constexpr std::size_t kMaxRelayConnectionsPerAddress = 512;
// Relay connections one login may have (sockets and stream ends).
inline constexpr std::size_t kMaxRelayConnectionsPerLogin = 64;
// Refusal lines: at most this many per window; the rest are only counted, and
// their number is logged when the window ends.
inline constexpr int kRefusalLinesPerWindow = 20;
inline constexpr std::int64_t kRefusalWindowNs = 10'000'000'000;

// What every connection has.
struct ServerLink {
  int socket = -1;
  HostSockAddr address;
  std::string address_text;  // address_text(address), kept for the log lines
  std::string input;         // received, not consumed
  std::string output;        // queued, not sent
  std::int64_t accepted_ns = 0;
  std::int64_t last_read_ns = 0;
  bool peer_closed = false;
  bool close_after_flush = false;
  bool closing = false;
};

struct MatchmakingConnection {
  ServerLink link;
  bool logged_in = false;
  Mac mac{};
  std::string nickname;
  std::string product_code;
  std::optional<std::string> group;
  std::uint32_t peer_id = 0;
  std::int64_t login_ns = 0;
};

struct RelayConnection {
  ServerLink link;
  std::int32_t kind = 0;  // 0 no init yet, else the init type + 1
  Mac own_mac{};
  std::uint16_t own_port = 0;
  Mac peer_mac{};
  std::uint16_t peer_port = 0;
  std::int32_t partner = 0;  // connection id of the stream's other end
  // The matchmaking connection whose login it speaks for, from its init on;
  // it closes with that login.
  std::int32_t owner = 0;
  bool request_delivered = false;
  std::int64_t delivery_ns = 0;
};

struct AdhocServer::Impl {
  Impl();
  ~Impl();

  // Guards running and snapshot only.
  mutable std::mutex mutex;
  std::thread thread;
  std::atomic<bool> stop_flag{false};
  bool running = false;
  AdhocServerStatus snapshot;
  AdhocServerOptions options;

  // Everything below belongs to the server thread while it runs.
  int matchmaking_listener = -1;
  int relay_listener = -1;
  std::int64_t start_ns = 0;
  std::int32_t next_connection_id = 1;
  std::map<std::int32_t, MatchmakingConnection> matchmaking;
  std::map<std::int32_t, RelayConnection> relay;
  std::map<std::string, Mac> groups;  // product code + '\n' + group name -> host MAC
  std::uint32_t next_peer_id = 1;
  std::uint64_t relayed_messages = 0;
  std::uint64_t relayed_bytes = 0;
  std::uint64_t dropped_datagrams = 0;
  std::int64_t snapshot_ns = 0;
  // The time of the running cycle.
  std::int64_t cycle_ns = 0;

  // Connections from each peer address (address_text), for the per-address
  // limits; an address without connections has no entry.
  struct AddressUse {
    std::size_t matchmaking = 0;
    std::size_t relay = 0;
  };
  std::unordered_map<std::string, AddressUse> address_use;
  // Logged-in matchmaking connections removed by the running clean-up, in id
  // order: their relay connections go with them.
  std::vector<std::int32_t> ended_logins;
  // The refusal lines of the current window and those left out of the log.
  std::int64_t refusal_window_ns = 0;
  int refusal_lines = 0;
  std::uint64_t refusals_unlogged = 0;

  // The cycle's poll set, kept between cycles.
  struct PollEntry {
    bool matchmaking = false;
    std::int32_t id = 0;
    bool asked_read = false;
  };
  std::vector<pollfd> poll_set;
  std::vector<PollEntry> poll_entries;
  // A listener whose accept ran out of descriptors sits out the next cycle.
  bool accept_paused[2] = {false, false};

  // Opens both listeners for options and resets the counters; on failure
  // error says why and nothing stays open.
  bool open(const AdhocServerOptions& start_options, std::string& error);
  // One cycle: waits at most wait_ms for socket events.
  void cycle(int wait_ms);
  // Closes every connection without sending what is left, forgets the groups
  // and closes both listeners.
  void close_everything();
  AdhocServerStatus build_status(std::int64_t now) const;

  // The thread's loop.
  void run();

  void log_line(std::string_view text, bool echo) const;
  void player_event(std::string_view text) const;
  // A line about a refused or closed connection, rate-limited: a flood of
  // bad connections cannot flood the log.
  void refusal(std::string_view text, bool echo);
  // A player-event line through the same limit.
  void player_refusal(std::string_view text);
  // Opens a new refusal window once the current one has passed, logging how
  // many refusals the old one left out.
  void roll_refusal_window();
  // Takes one connection of the kind off its address's count.
  void release_address(const std::string& address, bool is_matchmaking);

  void accept_from(int listener, bool is_matchmaking, std::int64_t now);
  void read_from(ServerLink& link, std::int64_t now);
  void send_from(ServerLink& link);
  void time_out(std::int64_t now);
  void clean_up();

  // Matchmaking.
  void read_messages(std::int32_t id, MatchmakingConnection& connection, std::int64_t now);
  void handle_message(std::int32_t id, MatchmakingConnection& connection, const std::uint8_t* message,
                      std::int64_t now);
  void login(std::int32_t id, MatchmakingConnection& connection, const std::uint8_t* message, std::int64_t now);
  void join(std::int32_t id, MatchmakingConnection& connection, const std::string& group);
  void leave(std::int32_t id, MatchmakingConnection& connection);
  void scan(std::int32_t id, MatchmakingConnection& connection);
  void chat(std::int32_t id, MatchmakingConnection& connection, const std::uint8_t* message);
  // Closes the connection and lets the player leave its group.
  void drop(std::int32_t id, MatchmakingConnection& connection);
  // Appends a message unless the connection is closing; past the output
  // limit the player is disconnected.
  void send_message(std::int32_t id, MatchmakingConnection& connection, const std::string& message);
  // The other logged-in, not closing members of the player's group, in
  // connection order.
  std::vector<std::int32_t> members_of(std::int32_t id, const MatchmakingConnection& connection) const;

  // Relay.
  // The logged-in, not closing matchmaking connections by MAC (the last in
  // connection order where several share one), rebuilt each cycle before the
  // relay traffic and emptied after it; sorted for binary search.
  struct Owner {
    Mac mac{};
    std::int32_t id = 0;
    const MatchmakingConnection* connection = nullptr;
  };
  std::vector<Owner> owners;
  void index_owners();
  // The logged-in matchmaking connection that owns mac now, or null. The
  // index lives from the relay traffic to the end of the time-outs.
  const Owner* owner_of(const Mac& mac) const;
  // The login the relay connection speaks for when it is still the current
  // login of its MAC (a replaced or ended login is not); else null.
  const Owner* current_owner(const RelayConnection& connection) const;
  void relay_traffic(std::int32_t id, RelayConnection& connection, std::int64_t now);
  void read_init(std::int32_t id, RelayConnection& connection, std::int64_t now);
  void route_datagrams(std::int32_t id, RelayConnection& connection);
  void forward_datagram(const RelayConnection& sender, RelayConnection& receiver, const char* data,
                        std::uint32_t length);
  void deliver_request(std::int32_t id, RelayConnection& connection, std::int64_t now);
  void accept_stream(std::int32_t id, RelayConnection& connection);
  void forward_blocks(RelayConnection& connection);
  // The first relay connection in id order, other than except, that is not
  // closing, has kind, own MAC mac and own port port, and speaks for the
  // current login of mac; null when none.
  RelayConnection* find_relay(std::int32_t kind, const Mac& mac, std::uint16_t port, std::int32_t except);
  void time_out_relay(std::int64_t now);
};

}  // namespace velmora::adhoc
