#include "adhoc/adhoc_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iterator>
#include <system_error>

#include "adhoc/adhoc_log.h"
#include "adhoc/adhoc_server_impl.h"
#include "base/clock.h"

namespace velmora::adhoc {
namespace {

std::atomic<bool> fail_next_thread{false};
std::atomic<ServerAddressMap> address_map{nullptr};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(tandril::steady_now().time_since_epoch()).count();
}

// What an event of the epoll set stands for: a listener or a connection of
// a kind (the order in which a cycle handles them), and its id.
enum WatchKind : std::uint64_t {
  kWatchMatchmakingListener = 1,
  kWatchRelayListener = 2,
  kWatchMatchmaking = 3,
  kWatchRelay = kRelayWatchKind,
};
std::uint64_t watch_key(WatchKind kind, std::int32_t id) {
  return static_cast<std::uint64_t>(kind) << 32 | static_cast<std::uint32_t>(id);
}

void close_socket(int& socket) {
  if (socket >= 0) ::close(socket);
  socket = -1;
}

std::string in_use_text(std::uint16_t port) {
  return "TCP port " + std::to_string(port) + " is in use by another program";
}

std::string cannot_listen_text(std::uint16_t port) { return "cannot listen on TCP port " + std::to_string(port); }

// Listens with a backlog of 64, non-blocking; closes the socket on failure.
int finish_listener(int socket, std::uint16_t port, std::string& error) {
  if (::listen(socket, 64) != 0 || !make_non_blocking(socket)) {
    ::close(socket);
    error = cannot_listen_text(port);
    return -1;
  }
  return socket;
}

// A listening socket on every address for port: IPv6 taking IPv4 too, else
// IPv4 alone. SO_REUSEADDR lets a port in TIME_WAIT be had again; Linux still
// refuses a port that has a live listener, so another server on it is found.
int open_listener(std::uint16_t port, std::string& error) {
  const int yes = 1;
  const int no = 0;
  int socket = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket >= 0) {
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return finish_listener(socket, port, error);
    }
    const int bind_error = errno;
    ::close(socket);
    if (bind_error == EADDRINUSE || bind_error == EACCES) {
      error = in_use_text(port);
      return -1;
    }
  }
  socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    error = "cannot make a socket";
    return -1;
  }
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int bind_error = errno;
    ::close(socket);
    error = bind_error == EADDRINUSE || bind_error == EACCES ? in_use_text(port) : cannot_listen_text(port);
    return -1;
  }
  return finish_listener(socket, port, error);
}

// 256 matchmaking and 2048 relay connections need more descriptors than the
// usual soft limit of 1024: raise it towards the hard limit.
void raise_descriptor_limit() {
  constexpr rlim_t wanted = 4096;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return;
  rlim_t target = wanted;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < target) target = limit.rlim_max;
  if (target <= limit.rlim_cur) return;
  limit.rlim_cur = target;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

bool product_code_valid(const std::string& code) {
  if (code.size() != kProductCodeWidth) return false;
  for (char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool mac_valid(const Mac& mac) {
  for (std::size_t i = 1; i < mac.size(); ++i) {
    if (mac[i] != 0) return true;
  }
  return false;
}

std::string group_key(const std::string& product_code, const std::string& group) {
  return product_code + '\n' + group;
}

std::int64_t to_ms(std::int64_t ns) { return ns / 1'000'000; }

// Makes room for count more bytes in a relay connection's input, which
// never holds more than ceiling: its capacity doubles as a string's would,
// but stops at the ceiling instead of passing it by up to twice.
void grow_relay_input(std::string& input, std::size_t count, std::size_t ceiling) {
  const std::size_t needed = input.size() + count;
  if (needed <= input.capacity()) return;
  std::string grown;
  grown.reserve(std::max(needed, std::min(2 * input.capacity(), ceiling)));
  grown.append(input);
  input.swap(grown);
}

}  // namespace

std::uint32_t server_peer_id(const HostSockAddr& address, const std::function<bool(std::uint32_t)>& in_use,
                             std::uint32_t& counter) {
  const std::uint8_t* octets = nullptr;
  sockaddr_in v4;
  sockaddr_in6 v6;
  const auto length = static_cast<std::size_t>(address.length > 0 ? address.length : 0);
  if (address.storage.ss_family == AF_INET && length >= sizeof v4) {
    std::memcpy(&v4, &address.storage, sizeof v4);
    octets = reinterpret_cast<const std::uint8_t*>(&v4.sin_addr.s_addr);
  } else if (address.storage.ss_family == AF_INET6 && length >= sizeof v6) {
    std::memcpy(&v6, &address.storage, sizeof v6);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) octets = v6.sin6_addr.s6_addr + 12;
  }
  if (octets != nullptr) {
    const std::uint32_t id = get_u32(octets);
    if (id != 0 && octets[0] != 127 && !in_use(id)) return id;
  }
  // At most 256 players hold an id, so a free value comes long before the
  // counter has gone round once.
  for (std::uint32_t tries = 0; tries < 0xFFFFFE; ++tries) {
    const std::uint32_t id = counter;
    counter = counter + 1 >= 0xFFFFFF ? 1 : counter + 1;
    if (!in_use(id)) return id;
  }
  return counter;
}

namespace {

// The text of the network an address lies in: its IPv4 /24 (an IPv4-mapped
// IPv6 address included), else the IPv6 prefix of v6_bits bits.
std::string prefix_text(const HostSockAddr& address, int v6_bits) {
  const auto length = static_cast<std::size_t>(address.length > 0 ? address.length : 0);
  const std::uint8_t* octets = nullptr;
  sockaddr_in v4;
  sockaddr_in6 v6;
  if (address.storage.ss_family == AF_INET && length >= sizeof v4) {
    std::memcpy(&v4, &address.storage, sizeof v4);
    octets = reinterpret_cast<const std::uint8_t*>(&v4.sin_addr.s_addr);
  } else if (address.storage.ss_family == AF_INET6 && length >= sizeof v6) {
    std::memcpy(&v6, &address.storage, sizeof v6);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      octets = v6.sin6_addr.s6_addr + 12;
    } else {
      in6_addr prefix = v6.sin6_addr;
      const int kept = v6_bits / 8;
      std::memset(prefix.s6_addr + kept, 0, sizeof prefix.s6_addr - static_cast<std::size_t>(kept));
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET6, &prefix, text, sizeof text);
      return std::string(text) + "/" + std::to_string(v6_bits);
    }
  }
  if (octets == nullptr) return "?";
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + ".0/24";
}

}  // namespace

std::string network_text(const HostSockAddr& address) { return prefix_text(address, 56); }

std::string site_text(const HostSockAddr& address) { return prefix_text(address, 48); }

bool take_rate(RateLimit& limit, std::int64_t now, std::int64_t interval_ns, int burst) {
  // On schedule when the next event is due no later than burst - 1 intervals
  // from now.
  if (limit.next_ns - now > static_cast<std::int64_t>(burst - 1) * interval_ns) return false;
  limit.next_ns = std::max(limit.next_ns, now) + interval_ns;
  return true;
}

void fail_next_server_thread_for_testing() { fail_next_thread.store(true); }

void map_server_addresses_for_testing(ServerAddressMap map) { address_map.store(map); }

// ---- AdhocServer ----------------------------------------------------------

AdhocServer::AdhocServer() : impl_(std::make_unique<Impl>()) {}

AdhocServer::~AdhocServer() { stop(); }

bool AdhocServer::start(AdhocServerOptions options) {
  stop();
  Impl& s = *impl_;
  const std::uint16_t port = options.port;
  const std::uint16_t relay_port = relay_port_for(port);
  std::string error;
  bool opened = s.open(options, error);
  if (opened && fail_next_thread.exchange(false)) {
    error = "cannot start the server thread";
    s.close_everything();
    opened = false;
  }
  if (opened) {
    s.stop_flag.store(false);
    try {
      s.thread = std::thread([&s] { s.run(); });
    } catch (const std::system_error& failure) {
      error = std::string("cannot start the server thread: ") + failure.what();
      s.close_everything();
      opened = false;
    }
  }
  if (!opened) {
    s.log_line("cannot start: " + error, true);
    const std::lock_guard lock(s.mutex);
    s.running = false;
    s.snapshot = AdhocServerStatus{};
    s.snapshot.port = port;
    s.snapshot.relay_port = relay_port;
    s.snapshot.error = error;
    return false;
  }
  {
    const std::lock_guard lock(s.mutex);
    s.running = true;
    s.snapshot = AdhocServerStatus{};
    s.snapshot.running = true;
    s.snapshot.port = port;
    s.snapshot.relay_port = relay_port;
  }
  s.log_line("listening on TCP " + std::to_string(port) + " (matchmaking) and " + std::to_string(relay_port) +
                 " (relay)",
             true);
  return true;
}

void AdhocServer::stop() {
  Impl& s = *impl_;
  if (!s.thread.joinable()) return;
  s.stop_flag.store(true);
  s.thread.join();
  const std::lock_guard lock(s.mutex);
  s.running = false;
  s.snapshot = AdhocServerStatus{};
  s.log_line("stopped; everyone was disconnected", true);
}

AdhocServerStatus AdhocServer::status() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->snapshot;
}

void size_matchmaking_buffers(int socket) {
  // Set on the listener, so that each connection has them before its first
  // byte; set by hand, the kernel no longer grows them.
  const int send_bytes = kMatchmakingSendBufferBytes;
  const int receive_bytes = kMatchmakingReceiveBufferBytes;
  ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &send_bytes, sizeof send_bytes);
  ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes);
}

bool AdhocServer::running() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->running;
}

// ---- Impl: lifecycle ------------------------------------------------------

AdhocServer::Impl::Impl() = default;

AdhocServer::Impl::~Impl() { close_everything(); }

bool AdhocServer::Impl::open(const AdhocServerOptions& start_options, std::string& error) {
  raise_descriptor_limit();
  const std::uint16_t port = start_options.port;
  int matchmaking_socket = open_listener(port, error);
  if (matchmaking_socket < 0) return false;
  const int relay_socket = open_listener(relay_port_for(port), error);
  if (relay_socket < 0) {
    close_socket(matchmaking_socket);
    return false;
  }
  epoll_socket = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_socket < 0) {
    close_socket(matchmaking_socket);
    ::close(relay_socket);
    error = "cannot make a socket";
    return false;
  }
  for (const auto& [socket, kind] : {std::pair{matchmaking_socket, kWatchMatchmakingListener},
                                     std::pair{relay_socket, kWatchRelayListener}}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = watch_key(kind, 0);
    ::epoll_ctl(epoll_socket, EPOLL_CTL_ADD, socket, &event);
  }
  listener_watched[0] = listener_watched[1] = EPOLLIN;
  size_matchmaking_buffers(matchmaking_socket);
  size_relay_buffers(relay_socket);
  start_relay_kernel_budget();
  admission_key = random_admission_key();
  options = start_options;
  matchmaking_listener = matchmaking_socket;
  relay_listener = relay_socket;
  start_ns = now_ns();
  relayed_messages = 0;
  relayed_bytes = 0;
  dropped_datagrams = 0;
  received_bytes = 0;
  made_room[0] = made_room[1] = 0;
  relay_backlog = false;
  relay_queued = 0;
  relay_queued_peak = 0;
  relay_cycle_most = 0;
  relay_frames_examined = 0;
  relay_input = 0;
  relay_input_peak = 0;
  relay_wakes = 0;
  relay_sends_refused = 0;
  relay_receive_calls = 0;
  relay_send_calls = 0;
  relay_behind_turn = 0;
  relay_kernel_reads = 0;
  matchmaking_output = 0;
  matchmaking_input = 0;
  matchmaking_peak = 0;
  matchmaking_sends_refused = 0;
  matchmaking_backlog = false;
  relay_examined = 0;
  longest_cycle_ns = 0;
  // The first snapshot of the thread follows a full interval after the one
  // start puts in place.
  snapshot_ns = start_ns;
  cycle_ns = start_ns;
  refusal_window_ns = start_ns;
  refusal_lines = 0;
  refusals_unlogged = 0;
  relay_refusals.clear();
  relay_refusals_reported_ns = start_ns - kRelayRefusalReportNs;
  accept_paused[0] = accept_paused[1] = false;
  return true;
}

void AdhocServer::Impl::close_everything() {
  for (auto& [id, connection] : matchmaking) close_socket(connection.link.socket);
  for (auto& [id, connection] : relay) close_socket(connection.link.socket);
  matchmaking.clear();
  owners.clear();
  relay_active.clear();
  relay_behind.clear();
  relay_starved.clear();
  starved_cursor = 0;
  relay_trim.clear();
  relay_roomless.clear();
  relay_streams = 0;
  relay.clear();
  groups.clear();
  prefix_use.clear();
  departures.clear();
  datagram_index.clear();
  listening_index.clear();
  waiting_connects.clear();
  relay_held_parts = HeldList{};
  relay_held_whole = HeldList{};
  relay_cap_waiters = 0;
  input_addresses_by_network.clear();
  parts_by_address.clear();
  relay_awaiting_init.clear();
  undelivered_requests.clear();
  connect_deadlines.clear();
  requests_woken.clear();
  requests_roomless.clear();
  roomless_listeners.clear();
  roomless_to_try = 0;
  request_room_freed = false;
  queued_by_address.clear();
  queued_by_network.clear();
  network_output.clear();
  networks_by_output.clear();
  relay_queued = 0;
  input_by_address.clear();
  input_by_network.clear();
  relay_input = 0;
  matchmaking_output = 0;
  matchmaking_input = 0;
  close_socket(matchmaking_listener);
  close_socket(relay_listener);
  close_socket(epoll_socket);
}

void AdhocServer::Impl::run() {
  // The thread's CPU time is counted from here.
  timespec cpu{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0) {
    start_cpu_ns = static_cast<std::int64_t>(cpu.tv_sec) * 1'000'000'000 + cpu.tv_nsec;
  }
  while (!stop_flag.load()) cycle(kCycleWaitMs);
  close_everything();
}

void AdhocServer::Impl::log_line(std::string_view text, bool echo) const {
  std::string line = "[adhoc-server] ";
  line += text;
  AdhocLog::instance().write(line, echo);
}

void AdhocServer::Impl::player_event(std::string_view text) const { log_line(text, options.echo_player_events); }

void AdhocServer::Impl::refusal(std::string_view text, bool echo) {
  roll_refusal_window();
  if (refusal_lines < kRefusalLinesPerWindow) {
    ++refusal_lines;
    log_line(text, echo);
  } else {
    ++refusals_unlogged;
  }
}

void AdhocServer::Impl::player_refusal(std::string_view text) { refusal(text, options.echo_player_events); }

void AdhocServer::Impl::roll_refusal_window() {
  if (cycle_ns - refusal_window_ns < kRefusalWindowNs) return;
  if (refusals_unlogged != 0) {
    log_line(std::to_string(refusals_unlogged) + " more refusals were not logged", options.echo_player_events);
  }
  refusal_window_ns = cycle_ns;
  refusal_lines = 0;
  refusals_unlogged = 0;
}

void AdhocServer::Impl::relay_refusal(std::string_view text, const std::string& reason) {
  refusal(text, false);
  ++relay_refusals[reason];
}

void AdhocServer::Impl::report_relay_refusals(std::int64_t now) {
  if (relay_refusals.empty() || now - relay_refusals_reported_ns < kRelayRefusalReportNs) return;
  // The reasons, the most frequent first.
  std::vector<std::pair<std::uint64_t, const std::string*>> reasons;
  std::uint64_t total = 0;
  for (const auto& [reason, count] : relay_refusals) {
    reasons.emplace_back(count, &reason);
    total += count;
  }
  std::stable_sort(reasons.begin(), reasons.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string line = "refused " + std::to_string(total) + (total == 1 ? " relay connection" : " relay connections") +
                     " in the last minute (";
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) line += "; ";
    line += std::to_string(reasons[i].first) + ": " + *reasons[i].second;
  }
  line += ")";
  log_line(line, true);
  relay_refusals.clear();
  relay_refusals_reported_ns = now;
}

void AdhocServer::Impl::release_address(ServerLink& link, bool is_matchmaking) {
  if (link.released) return;
  link.released = true;
  count_out(prefix_use, link.prefixes, is_matchmaking ? kMatchmakingPlace : kRelayPlace);
}

std::string AdhocServer::Impl::admit(bool is_matchmaking, ServerLink& newcomer) {
  const AdmissionKind kind = is_matchmaking ? kMatchmakingPlace : kRelayPlace;
  if (const char* crowded = crowded_prefix(prefix_use, newcomer.prefixes, kind)) {
    return std::string(is_matchmaking ? "too many connections from that " : "too many relay connections from that ") +
           crowded;
  }
  const std::size_t live = (is_matchmaking ? matchmaking.size() : relay.size()) - made_room[kind];
  // The relay takes as many connections as the kernel's budget has places.
  const std::size_t total = is_matchmaking ? kMaxMatchmakingConnections : relay_capacity();
  const std::size_t reserved = is_matchmaking ? kReservedPlaces : 0;
  const PlaceRule rule = place_rule(prefix_use, kind, newcomer.prefixes, live, total, reserved);
  if (rule != PlaceRule::kTake) {
    const auto departure = is_matchmaking ? departure_of(newcomer) : departures.end();
    const std::int32_t back_after = departure != departures.end() ? departure->next_id : 0;
    if (!make_room(is_matchmaking, newcomer, rule, back_after)) {
      return is_matchmaking ? "the server is full" : "the relay is full";
    }
  }
  newcomer.on_trial = is_matchmaking && live + kReservedPlaces >= total;
  return {};
}

std::deque<Departure>::iterator AdhocServer::Impl::departure_of(const ServerLink& newcomer) {
  // The latest: of players behind one address, the one that left last comes
  // back first, so the address's earlier departures are no way to push out
  // whoever came in since they left.
  const PrefixKey& address = newcomer.prefixes.tier[kPrefixTiers - 1];
  const auto latest = std::find_if(departures.rbegin(), departures.rend(),
                                   [&address](const Departure& departure) { return departure.address == address; });
  return latest == departures.rend() ? departures.end() : std::prev(latest.base());
}

bool AdhocServer::Impl::make_room(bool is_matchmaking, const ServerLink& newcomer, PlaceRule rule,
                                  std::int32_t back_after) {
  const AdmissionKind kind = is_matchmaking ? kMatchmakingPlace : kRelayPlace;
  room_candidates.clear();
  const auto offer = [this](std::int32_t id, const ServerLink& link, int rank, std::uint64_t worked) {
    if (link.closing || link.released) return;
    RoomCandidate candidate{id, &link.prefixes, rank, link.accepted_ns, worked, link.group_hash};
    candidate.on_trial = link.on_trial;
    room_candidates.push_back(candidate);
  };
  // In id order, the order in which they came.
  if (is_matchmaking) {
    for (const auto& [id, connection] : matchmaking) {
      offer(id, connection.link, !connection.logged_in ? 0 : !connection.group ? 1 : 2, connection.worked);
    }
  } else {
    for (const auto& [id, connection] : relay) {
      offer(id, connection.link, connection.kind == 0 ? 0 : 1, connection.worked);
    }
  }
  keep_from_room(room_candidates, kind);
  const std::int32_t chosen = choose_room(prefix_use, kind, newcomer.prefixes, room_candidates, rule, back_after);
  room_candidates.clear();
  if (chosen == 0) return false;
  if (is_matchmaking) {
    MatchmakingConnection& connection = matchmaking[chosen];
    if (connection.logged_in) {
      player_refusal(connection.nickname + " made room for a connection from " + newcomer.address_text);
    } else {
      refusal("closed a connection from " + connection.link.address_text + " to make room for one from " +
                  newcomer.address_text,
              options.echo_player_events);
    }
    drop(chosen, connection);
    release_address(connection.link, true);
  } else {
    RelayConnection& connection = relay[chosen];
    refusal("closed a relay connection from " + connection.link.address_text + " to make room for one from " +
                newcomer.address_text,
            false);
    connection.link.closing = true;
    activate_relay(connection);
    discard_input(connection);
    release_address(connection.link, false);
    // Its place in the kernel's budget is free for the newcomer at once.
    release_relay_kernel(connection);
  }
  ++made_room[kind];
  return true;
}

void AdhocServer::Impl::note_relay_work(RelayConnection& connection) {
  const auto credit = [this](RelayConnection& end) {
    end.worked = cycles;
    if (end.owner == 0) return;
    const auto owner = matchmaking.find(end.owner);
    if (owner != matchmaking.end()) owner->second.worked = cycles;
  };
  credit(connection);
  // A stream is the work of both its players.
  if (connection.partner != 0) {
    const auto partner = relay.find(connection.partner);
    if (partner != relay.end()) credit(partner->second);
  }
}

// ---- Impl: the cycle ------------------------------------------------------

void AdhocServer::Impl::watch(int socket, std::uint32_t& watched, bool& registered, std::uint32_t events,
                              std::uint64_t key) {
  if (registered && watched == events) return;
  epoll_event event{};
  event.events = events;
  event.data.u64 = key;
  if (::epoll_ctl(epoll_socket, registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event) == 0) {
    registered = true;
    watched = events;
  }
}

void AdhocServer::Impl::cycle(int wait_ms) {
  const int listeners[2] = {matchmaking_listener, relay_listener};
  for (int i = 0; i < 2; ++i) {
    const bool paused = accept_paused[i];
    accept_paused[i] = false;
    if (listeners[i] < 0) continue;
    bool registered = true;  // since open
    watch(listeners[i], listener_watched[i], registered, paused ? 0u : std::uint32_t{EPOLLIN},
          watch_key(i == 0 ? kWatchMatchmakingListener : kWatchRelayListener, 0));
  }
  // A matchmaking connection is watched for input while the server will
  // read it, for output only after a send its socket refused.
  count_matchmaking();
  for (auto& [id, connection] : matchmaking) {
    ServerLink& link = connection.link;
    std::uint32_t events =
        link.input.size() < kInputPauseBytes && matchmaking_read_room(link) > 0 ? std::uint32_t{EPOLLIN} : 0u;
    if (link.send_blocked && !link.output.empty()) events |= EPOLLOUT;
    watch(link.socket, link.watched, link.registered, events, watch_key(kWatchMatchmaking, id));
  }
  // Relay connections are watched as the end of the last cycle left them
  // (retire_idle_relay): for exactly what the server will do next.

  // Relay work left over from the last cycle is done without waiting.
  const std::size_t watched = 2 + matchmaking.size() + relay.size();
  if (ready_events.size() < watched) ready_events.resize(watched);
  int ready = ::epoll_wait(epoll_socket, ready_events.data(), static_cast<int>(ready_events.size()),
                           relay_backlog || matchmaking_backlog ? 0 : wait_ms);
  matchmaking_backlog = false;
  if (ready < 0) ready = 0;  // EINTR and the like: a cycle without events
  const std::int64_t now = now_ns();
  cycle_ns = now;
  ++cycles;

  // In the order of a poll over the listeners, then every connection by
  // kind and id.
  std::sort(ready_events.begin(), ready_events.begin() + ready,
            [](const epoll_event& a, const epoll_event& b) { return a.data.u64 < b.data.u64; });
  relay_behind.clear();
  for (int i = 0; i < ready; ++i) {
    const std::uint32_t revents = ready_events[static_cast<std::size_t>(i)].events;
    const std::uint64_t key = ready_events[static_cast<std::size_t>(i)].data.u64;
    const auto kind = static_cast<WatchKind>(key >> 32);
    const auto id = static_cast<std::int32_t>(key & 0xFFFFFFFFu);
    if (kind == kWatchMatchmakingListener || kind == kWatchRelayListener) {
      if (revents & EPOLLIN) {
        accept_from(kind == kWatchMatchmakingListener ? matchmaking_listener : relay_listener,
                    kind == kWatchMatchmakingListener, now);
      }
      continue;
    }
    ServerLink* link = nullptr;
    RelayConnection* relay_end = nullptr;
    if (kind == kWatchMatchmaking) {
      const auto found = matchmaking.find(id);
      if (found != matchmaking.end()) link = &found->second.link;
    } else {
      const auto found = relay.find(id);
      if (found != relay.end()) {
        relay_end = &found->second;
        link = &relay_end->link;
      }
    }
    if (link == nullptr) continue;
    if (relay_end != nullptr) ++relay_wakes;
    // The socket has room again: what waits goes out in this cycle.
    if (revents & (EPOLLOUT | EPOLLERR | EPOLLHUP)) link->send_blocked = false;
    const bool reads = (link->watched & EPOLLIN) && (revents & (EPOLLIN | EPOLLERR | EPOLLHUP));
    if (relay_end != nullptr) {
      // One that was ready in the last cycle too (a flood's, a stream's)
      // waits for its turn among those like it; the others (a player's
      // datagram now and then) are read now.
      const bool behind = relay_end->ready_cycle + 1 == cycles;
      if (reads) relay_end->ready_cycle = cycles;
      if (reads && behind) {
        relay_behind.push_back(relay_end);
        if (revents & (EPOLLOUT | EPOLLERR | EPOLLHUP)) activate_relay(*relay_end);
        continue;
      }
      activate_relay(*relay_end);
    }
    if (reads) {
      read_from(*link, now, relay_end);
    } else if (revents & (EPOLLERR | EPOLLHUP)) {
      link->peer_closed = true;
    }
  }
  read_relay_behind(now);

  for (auto& [id, connection] : matchmaking) {
    if (!connection.link.input.empty() && !connection.link.closing) read_messages(id, connection, now);
  }
  relay_backlog = false;
  if (!relay.empty()) {
    // In id order, as they came.
    std::sort(relay_active.begin(), relay_active.end(),
              [](const RelayConnection* a, const RelayConnection* b) { return a->id < b->id; });
    share_relay_work();
    // Those put here while it runs (receivers of this cycle's items) have
    // nothing read.
    const std::size_t looked_at = relay_active.size();
    for (std::size_t i = 0; i < looked_at; ++i) {
      RelayConnection& connection = *relay_active[i];
      // One with nothing read has nothing to handle (the clean-up closes
      // those whose login has ended).
      if (connection.link.closing || (connection.link.input.empty() && connection.input_counted == 0)) continue;
      const std::uint64_t relayed_before = relayed_messages;
      relay_traffic(connection.id, connection, now);
      if (relayed_messages > relayed_before) note_relay_work(connection);
      settle_input(connection);
      note_held(connection, now);
    }
  }

  time_out(now);
  clean_up();
  for (auto& [id, connection] : matchmaking) {
    send_matchmaking(connection);
    // A failed send ends the connection like the peer's close: the player
    // leaves its group in the clean-up.
    if (connection.link.closing && !connection.link.peer_closed && connection.logged_in) {
      connection.link.closing = false;
      connection.link.peer_closed = true;
    }
  }
  hold_matchmaking_budget();
  for (std::size_t i = 0; i < relay_active.size(); ++i) {
    send_relay(*relay_active[i]);
    note_relay_traffic(*relay_active[i], now);
  }
  clean_up();
  // Windows that have not been used for a while shrink as they come due.
  age_relay_windows(now);
  retire_idle_relay();

  longest_cycle_ns = std::max(longest_cycle_ns, now_ns() - now);
  if (now - snapshot_ns >= kSnapshotIntervalNs) {
    snapshot_ns = now;
    trim_relay_buffers();
    AdhocServerStatus status = build_status(now);
    const std::lock_guard lock(mutex);
    snapshot = std::move(status);
  }
}

void AdhocServer::Impl::accept_from(int listener, bool is_matchmaking, std::int64_t now) {
  for (int i = 0; i < kAcceptsPerCycle; ++i) {
    HostSockAddr address;
    socklen_t length = sizeof address.storage;
    const int socket =
        ::accept4(listener, reinterpret_cast<sockaddr*>(&address.storage), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors: the pending connection stays queued, so the
      // listener would report it again at once; it sits out one cycle.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        accept_paused[is_matchmaking ? 0 : 1] = true;
      }
      return;
    }
    address.length = static_cast<std::int32_t>(length);
    if (const ServerAddressMap map = address_map.load()) address = map(address);
    ServerLink link;
    link.address = address;
    link.address_text = address_text(address);
    link.network_text = network_text(address);
    link.prefixes = prefixes_of(address);
    link.group_hash = keyed_group_hash(admission_key, link.prefixes.tier[0]);
    // No prefix takes more than its share; at the total (or in the reserved
    // places), a connection from a prefix holding less may take the place of
    // one from a prefix holding more.
    const std::string reason = admit(is_matchmaking, link);
    if (!reason.empty()) {
      ::close(socket);
      if (is_matchmaking) {
        player_refusal("refused a connection from " + link.address_text + ": " + reason);
      } else {
        relay_refusal("refused a relay connection from " + link.address_text + ": " + reason, reason);
      }
      continue;
    }
    if (is_matchmaking) {
      // A player coming back is back: what it left is forgotten.
      const auto departure = departure_of(link);
      if (departure != departures.end()) departures.erase(departure);
    }
    const int yes = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &yes, sizeof yes);
    const std::int32_t id = next_connection_id++;
    count_in(prefix_use, link.prefixes, is_matchmaking ? kMatchmakingPlace : kRelayPlace, id);
    link.socket = socket;
    link.accepted_ns = now;
    link.last_read_ns = now;
    if (is_matchmaking) {
      matchmaking[id].link = std::move(link);
    } else {
      RelayConnection& connection = relay[id];
      connection.link = std::move(link);
      connection.id = id;
      activate_relay(connection);
      admit_relay_kernel(connection);
      relay_awaiting_init.push_back(id);
    }
  }
}

void AdhocServer::Impl::read_relay_behind(std::int64_t now) {
  // In id order (the events were sorted); the turn goes on after the last
  // one read, so each gets its receive within a few cycles however many
  // there are, and the others' datagrams wait for no more than these.
  // A holder's many connections take no more turns than another's one:
  // first one connection of each widest holder (an IPv4 /16, an IPv6 /32),
  // then of each network (/24, /64), then the rest, each time in turn.
  const std::size_t count = relay_behind.size();
  if (count == 0) return;
  std::size_t first = 0;
  while (first < count && relay_behind[first]->id <= relay_behind_turn) ++first;
  const std::size_t reads = std::min(count, kRelayBusyReadsPerCycle);
  std::array<RelayConnection*, kRelayBusyReadsPerCycle> picked{};
  std::array<std::size_t, kRelayBusyReadsPerCycle> offsets{};
  std::size_t taken = 0;
  constexpr int kPassTiers[2] = {0, 4};
  for (int pass = 0; pass < 3 && taken < reads; ++pass) {
    for (std::size_t n = 0; n < count && taken < reads; ++n) {
      RelayConnection* const connection = relay_behind[(first + n) % count];
      bool skip = false;
      for (std::size_t p = 0; p < taken && !skip; ++p) {
        skip = picked[p] == connection ||
               (pass < 2 && picked[p]->link.prefixes.tier[kPassTiers[pass]] ==
                                connection->link.prefixes.tier[kPassTiers[pass]]);
      }
      if (skip) continue;
      offsets[taken] = n;
      picked[taken++] = connection;
    }
  }
  std::size_t last = 0;
  for (std::size_t p = 0; p < taken; ++p) {
    RelayConnection& connection = *picked[p];
    if (offsets[p] >= offsets[last]) last = p;
    activate_relay(connection);
    read_from(connection.link, now, &connection);
  }
  relay_behind_turn = picked[last]->id;
  relay_behind.clear();
}

void AdhocServer::Impl::read_from(ServerLink& link, std::int64_t now, RelayConnection* relay_end) {
  // What a listening socket or an ended stream is sent is read and dropped,
  // whatever the budget: left in the kernel, it would wake every wait.
  if (relay_end != nullptr && throws_input_away(*relay_end)) {
    discard_input(*relay_end);
    for (;;) {
      ++relay_receive_calls;
      const ssize_t received = ::recv(link.socket, relay_receive_buffer.data(), relay_receive_buffer.size(), 0);
      if (received > 0) {
        received_bytes += static_cast<std::uint64_t>(received);
        link.last_read_ns = now;
        return;
      }
      if (received < 0 && errno == EINTR) continue;
      if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      link.peer_closed = true;
      return;
    }
  }
  // A relay connection gets one receive a cycle (an interrupted one is made
  // again).
  const int receives = relay_end != nullptr ? 1 : kReceivesPerCycle;
  for (int i = 0; i < receives; ++i) {
    std::size_t want = relay_end != nullptr ? kRelayReceiveBytes : kReceiveBytes;
    // The most a relay connection's input may hold after this receive, and
    // whether what it begins has its memory.
    std::size_t ceiling = 0;
    bool open = false;
    if (relay_end != nullptr) {
      // What this cycle has read so far, here and on the connections before,
      // may have spent the budget.
      const ReadRoom room = relay_read_room(*relay_end);
      if (link.input.size() >= room.below) return;
      // Past the pause by one matchmaking receive at most, as reads of
      // that size would end.
      want = std::min({want, room.most - link.input.size(), room.below - link.input.size() + kReceiveBytes - 1});
      ceiling = std::min(room.most, relay_end->handled + kRelayInputPauseBytes + kRelayReceiveBytes);
      open = room.open;
    } else {
      // A matchmaking connection within the budget's input half.
      const std::size_t room = matchmaking_read_room(link);
      if (room == 0) return;
      want = std::min(want, room);
      ceiling = link.input.size() + room;
    }
    // The input grows only by what came: an idle connection holds no
    // receive's worth of memory.
    char matchmaking_buffer[kReceiveBytes];
    char* const buffer = relay_end != nullptr ? relay_receive_buffer.data() : matchmaking_buffer;
    if (relay_end != nullptr) ++relay_receive_calls;
    const ssize_t received = ::recv(link.socket, buffer, want, 0);
    if (received > 0) {
      const auto count = static_cast<std::size_t>(received);
      const std::size_t held_before = held_bytes(link.input);
      grow_relay_input(link.input, count, ceiling);
      link.input.append(buffer, count);
      if (relay_end == nullptr) matchmaking_input += held_bytes(link.input) - held_before;
      received_bytes += static_cast<std::uint64_t>(received);
      link.last_read_ns = now;
      if (relay_end != nullptr) {
        relay_end->cycle_read += count;
        relay_end->read_total += count;
        scan_items(*relay_end, open);
        count_input(*relay_end);
      }
      if (count < want) return;
      continue;
    }
    if (received < 0 && errno == EINTR) {
      if (relay_end != nullptr) --i;  // made again
      continue;
    }
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    link.peer_closed = true;  // orderly close or a failed socket
    return;
  }
}

std::size_t AdhocServer::Impl::send_front(ServerLink& link, std::size_t most) {
  const std::size_t end = std::min(link.output.size(), most);
  std::size_t done = 0;
  while (done < end) {
    ++send_calls;
    // MSG_NOSIGNAL: a peer that reset cannot end the process with SIGPIPE.
    const ssize_t sent = ::send(link.socket, link.output.data() + done, end - done, MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    link.closing = true;
    break;
  }
  return done;
}

void AdhocServer::Impl::send_from(ServerLink& link) {
  link.output.erase(0, send_front(link));
  if (link.output.empty() && link.close_after_flush) link.closing = true;
}

void AdhocServer::Impl::send_matchmaking(MatchmakingConnection& connection) {
  ServerLink& link = connection.link;
  // A socket that refused bytes is written again once it says it has room.
  if (link.output.empty() || link.send_blocked) return;
  const std::size_t sent = send_front(link);
  link.output.erase(0, sent);
  connection.answer_unsent -= std::min(connection.answer_unsent, sent);
  if (link.output.empty()) {
    if (held_bytes(link.output) > kReceiveBytes) std::string().swap(link.output);
  } else if (!link.closing) {
    link.send_blocked = true;
    connection.blocked_cycle = cycles;
    if (sent == 0) ++matchmaking_sends_refused;
    // What is left gives back the room of what went, once that is most of it.
    if (held_bytes(link.output) > 4 * link.output.size() + kReceiveBytes) link.output.shrink_to_fit();
  }
  // A request that waited for this answer is handled in the next cycle,
  // which does not wait.
  if (connection.answer_waits && connection.answer_unsent == 0) matchmaking_backlog = true;
}

void AdhocServer::Impl::count_matchmaking() {
  matchmaking_output = 0;
  matchmaking_input = 0;
  for (const auto& [id, connection] : matchmaking) {
    matchmaking_output += held_bytes(connection.link.output);
    matchmaking_input += held_bytes(connection.link.input);
  }
  matchmaking_peak = std::max(matchmaking_peak, matchmaking_output + matchmaking_input);
}

std::size_t AdhocServer::Impl::matchmaking_read_room(const ServerLink& link) const {
  if (link.input.size() >= kReadLimitBytes) return 0;
  // Half of the input's half is shared by all; the other half is shared
  // out equally, so each connection may always hold its part.
  const std::size_t shared = matchmaking_budget / 4;
  const std::size_t own = shared / kMaxMatchmakingConnections;
  const std::size_t held = held_bytes(link.input);
  std::size_t room = 0;
  if (matchmaking_input < shared) room = shared - matchmaking_input;
  if (held < own) room = std::max(room, own - held);
  return std::min(room, kReadLimitBytes - link.input.size());
}

void AdhocServer::Impl::hold_matchmaking_budget() {
  count_matchmaking();
  const std::size_t half = matchmaking_budget / 2;
  if (matchmaking_output <= half) return;
  // Those whose sockets have refused their output since an earlier cycle
  // (a player that reads says it is writable again long before), the one
  // holding the most first.
  std::vector<std::pair<std::size_t, std::int32_t>> stuck;
  for (const auto& [id, connection] : matchmaking) {
    const ServerLink& link = connection.link;
    if (link.closing || !link.send_blocked || connection.blocked_cycle >= cycles || link.output.empty()) continue;
    stuck.emplace_back(held_bytes(link.output), id);
  }
  std::sort(stuck.begin(), stuck.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (const auto& [held, id] : stuck) {
    if (matchmaking_output <= half) break;
    MatchmakingConnection& connection = matchmaking[id];
    if (connection.link.closing) continue;  // gone with another's leave
    matchmaking_output -= std::min(matchmaking_output, held);
    player_event(connection.nickname + " is not reading; disconnecting");
    drop(id, connection);
  }
}

void AdhocServer::Impl::time_out(std::int64_t now) {
  for (auto& [id, connection] : matchmaking) {
    ServerLink& link = connection.link;
    if (link.closing) continue;
    if (!connection.logged_in) {
      if (now - link.accepted_ns > kLoginTimeoutNs) link.closing = true;
    } else if (now - link.last_read_ns > kSilenceTimeoutNs) {
      player_event(connection.nickname + " timed out");
      connection.left = true;
      drop(id, connection);
    }
  }
  time_out_relay(now);
  roll_refusal_window();
  report_relay_refusals(now);
}

void AdhocServer::Impl::clean_up() {
  for (auto& [id, connection] : matchmaking) {
    ServerLink& link = connection.link;
    if (link.peer_closed && !link.closing) {
      if (connection.logged_in) player_event(connection.nickname + " disconnected");
      connection.left = true;
      drop(id, connection);
    }
    // Whatever closed it, a player still in a group leaves it, so the others
    // hear of it and an empty group does not linger.
    if (link.closing && connection.group) leave(id, connection);
  }
  for (auto it = matchmaking.begin(); it != matchmaking.end();) {
    if (it->second.link.closing) {
      // A player's relay connections end with its login: they cannot speak
      // for whoever logs in under its MAC next.
      for (const std::int32_t relay_id : it->second.relay_connections) {
        const auto owned = relay.find(relay_id);
        if (owned == relay.end()) continue;
        ++relay_examined;
        owned->second.link.closing = true;
        activate_relay(owned->second);
      }
      // A player that left on its own (not one closed to make room) is
      // remembered, so that it finds its place again when it comes back.
      if (it->second.logged_in && it->second.left && !it->second.link.released) {
        if (departures.size() == kDeparturesKept) departures.pop_front();
        departures.push_back(Departure{it->second.link.prefixes.tier[kPrefixTiers - 1], next_connection_id});
      }
      close_socket(it->second.link.socket);
      release_address(it->second.link, true);
      if (it->second.logged_in) unindex_owner(it->first, it->second);
      it = matchmaking.erase(it);
    } else {
      ++it;
    }
  }
  // Only active ones close (whatever closes one puts it there).
  for (std::size_t i = 0; i < relay_active.size(); ++i) {
    RelayConnection& connection = *relay_active[i];
    if (connection.link.peer_closed) connection.link.closing = true;
    if (connection.link.closing && connection.partner != 0) {
      --relay_streams;  // the pair ends
      const auto partner = relay.find(connection.partner);
      if (partner != relay.end()) {
        partner->second.link.close_after_flush = true;
        partner->second.partner = 0;
        activate_relay(partner->second);
      }
      connection.partner = 0;
    }
  }
  std::size_t kept = 0;
  for (RelayConnection* connection : relay_active) {
    if (!connection->link.closing) {
      relay_active[kept++] = connection;
      continue;
    }
    close_socket(connection->link.socket);
    release_address(connection->link, false);
    unfile_socket(connection->id, *connection);
    if (connection->starved) unstarve(*connection);
    unlist_held(*connection);
    if (connection->roomless) relay_roomless.erase(connection->roomless_at);
    forget_buffers(*connection);
    relay.erase(connection->id);
  }
  relay_active.resize(kept);
  made_room[0] = made_room[1] = 0;  // those closed to make room are gone now
}

AdhocServerStatus AdhocServer::Impl::build_status(std::int64_t now) const {
  AdhocServerStatus status;
  status.running = true;
  status.port = options.port;
  status.relay_port = relay_port_for(options.port);
  status.uptime_ms = to_ms(now - start_ns);
  for (const auto& [id, connection] : matchmaking) {
    if (!connection.logged_in || connection.link.closing) continue;
    AdhocServerPlayer player;
    player.nickname = connection.nickname;
    player.mac = connection.mac;
    player.address = connection.link.address_text;
    player.product_code = connection.product_code;
    player.group = connection.group;
    player.connected_ms = to_ms(now - connection.login_ns);
    status.players.push_back(std::move(player));
  }
  status.connections = matchmaking.size();
  status.groups = groups.size();
  status.relay_connections = relay.size();
  status.streams = relay_streams;
  status.relayed_messages = relayed_messages;
  status.relayed_bytes = relayed_bytes;
  status.dropped_datagrams = dropped_datagrams;
  status.received_bytes = received_bytes;
  status.relay_queued_bytes = relay_queued;
  status.relay_queued_peak = relay_queued_peak;
  status.relay_cycle_most_items = relay_cycle_most;
  status.relay_frames_examined = relay_frames_examined;
  status.cycles = cycles;
  status.relay_wakes = relay_wakes;
  status.relay_sends_refused = relay_sends_refused;
  status.relay_kernel_reads = relay_kernel_reads;
  status.relay_connections_examined = relay_examined;
  status.longest_cycle_ns = longest_cycle_ns;
  timespec cpu{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0) {
    status.thread_cpu_ns = static_cast<std::int64_t>(cpu.tv_sec) * 1'000'000'000 + cpu.tv_nsec - start_cpu_ns;
  }
  status.relay_kernel_budget = relay_kernel_budget;
  status.relay_kernel_bytes = relay_kernel_own + relay_kernel_small;
  status.relay_kernel_peak = relay_kernel_peak;
  status.relay_input_bytes = relay_input;
  status.relay_input_peak = relay_input_peak;
  status.matchmaking_queued_bytes = matchmaking_output;
  status.matchmaking_input_bytes = matchmaking_input;
  status.matchmaking_budget = matchmaking_budget;
  status.matchmaking_peak = matchmaking_peak;
  status.matchmaking_sends_refused = matchmaking_sends_refused;
  return status;
}

// ---- Impl: matchmaking ----------------------------------------------------

void AdhocServer::Impl::read_messages(std::int32_t id, MatchmakingConnection& connection, std::int64_t now) {
  std::string& input = connection.link.input;
  std::size_t position = 0;
  connection.answer_waits = false;
  while (position < input.size() && !connection.link.closing) {
    const auto opcode = static_cast<std::uint8_t>(input[position]);
    const std::size_t length = client_message_length(opcode);
    if (length == 0 || (opcode > kOpLogin && !connection.logged_in)) {
      player_refusal("closing a connection from " + connection.link.address_text + ": unexpected opcode " +
                     std::to_string(opcode));
      drop(id, connection);
      break;
    }
    if (input.size() - position < length) break;
    // A scan or connect waits until the socket has taken the answer to the
    // last one: a player that does not read holds one answer at most.
    if ((opcode == kOpScan || opcode == kOpConnect) && connection.answer_unsent > 0) {
      connection.answer_waits = true;
      break;
    }
    // A connect past the connection's rate waits in the input (reading
    // pauses once enough waits there): every one sends to each member.
    if (opcode == kOpConnect && !take_rate(connection.join_limit, now, kJoinIntervalNs, kJoinBurst)) break;
    const auto* message = reinterpret_cast<const std::uint8_t*>(input.data()) + position;
    position += length;
    handle_message(id, connection, message, now);
  }
  if (connection.link.closing) {
    input.clear();  // nothing more of it is read
  } else {
    input.erase(0, position);
  }
  if (input.empty() && held_bytes(input) > 0) std::string().swap(input);
  // Requests piled up to the pause behind an answer the socket does not
  // take: the player is not reading.
  if (connection.answer_waits && input.size() >= kInputPauseBytes) {
    player_event(connection.nickname + " is not reading; disconnecting");
    drop(id, connection);
  }
}

void AdhocServer::Impl::handle_message(std::int32_t id, MatchmakingConnection& connection,
                                       const std::uint8_t* message, std::int64_t now) {
  switch (message[0]) {
    case kOpPing: break;  // the read renewed the last-read time
    case kOpLogin: login(id, connection, message, now); break;
    case kOpConnect: join(id, connection, read_fixed(message + 1, kGroupNameWidth)); break;
    case kOpDisconnect: leave(id, connection); break;
    case kOpScan: scan(id, connection); break;
    case kOpChat: chat(id, connection, message, now); break;
    default: break;
  }
}

void AdhocServer::Impl::login(std::int32_t id, MatchmakingConnection& connection, const std::uint8_t* message,
                              std::int64_t now) {
  if (connection.logged_in) return;
  const LoginMessage login_message = parse_login(message);
  const std::string& address = connection.link.address_text;
  if (!mac_valid(login_message.mac) || !product_code_valid(login_message.product_code)) {
    player_refusal("refused a login from " + address + ": bad address or product code");
    drop(id, connection);
    return;
  }
  // A MAC already logged in is taken over only from the same address, or
  // from anywhere once the older connection has been silent for more than
  // 5 s; otherwise another machine could throw a player out by naming its MAC.
  for (auto& [other_id, other] : matchmaking) {
    if (other_id == id || !other.logged_in || other.link.closing || other.mac != login_message.mac) continue;
    const bool same_address =
        other.link.prefixes.tier[kPrefixTiers - 1] == connection.link.prefixes.tier[kPrefixTiers - 1];
    const bool silent = now - other.link.last_read_ns > kMacTakeoverSilenceNs;
    if (!same_address && !silent) {
      player_refusal("refused a login from " + address + ": " + format_mac(login_message.mac) +
                     " is logged in from another address");
      drop(id, connection);
      return;
    }
  }
  // The players of each of its prefixes, the ones this login replaces left
  // out.
  LoginCount players;
  for (const auto& [other_id, other] : matchmaking) {
    if (other_id == id || !other.logged_in || other.link.closing || other.mac == login_message.mac) continue;
    count_login(players, connection.link.prefixes, other.link.prefixes);
  }
  const char* crowded = crowded_logins(players, connection.link.prefixes);
  if (crowded != nullptr) {
    player_refusal("refused a login from " + address + ": too many players from that " + crowded);
    drop(id, connection);
    return;
  }
  for (auto& [other_id, other] : matchmaking) {
    if (other_id == id || !other.logged_in || other.link.closing || other.mac != login_message.mac) continue;
    player_event(other.nickname + " logged in again; closing the older connection");
    drop(other_id, other);
  }
  connection.logged_in = true;
  connection.mac = login_message.mac;
  index_owner(id, connection);
  connection.nickname = login_message.nickname.empty() ? format_mac(login_message.mac) : login_message.nickname;
  connection.product_code = login_message.product_code;
  connection.peer_id = server_peer_id(
      connection.link.address,
      [this, id](std::uint32_t candidate) {
        for (const auto& [other_id, other] : matchmaking) {
          if (other_id != id && other.logged_in && other.peer_id == candidate) return true;
        }
        return false;
      },
      next_peer_id);
  connection.login_ns = now;
  player_event(connection.nickname + " (" + format_mac(connection.mac) + ", " + connection.product_code +
               ") logged in from " + address);
}

std::vector<std::int32_t> AdhocServer::Impl::members_of(std::int32_t id,
                                                       const MatchmakingConnection& connection) const {
  std::vector<std::int32_t> members;
  if (!connection.group) return members;
  for (const auto& [other_id, other] : matchmaking) {
    if (other_id == id || !other.logged_in || other.link.closing || !other.group) continue;
    if (other.product_code == connection.product_code && *other.group == *connection.group) {
      members.push_back(other_id);
    }
  }
  return members;
}

void AdhocServer::Impl::drop(std::int32_t id, MatchmakingConnection& connection) {
  connection.link.closing = true;
  leave(id, connection);
}

void AdhocServer::Impl::send_message(std::int32_t id, MatchmakingConnection& connection,
                                     const std::string& message) {
  if (connection.link.closing) return;
  connection.link.output += message;
  if (connection.link.output.size() > kOutputLimitBytes) {
    player_event(connection.nickname + " is not reading; disconnecting");
    drop(id, connection);
  }
}

void AdhocServer::Impl::join(std::int32_t id, MatchmakingConnection& connection, const std::string& group) {
  leave(id, connection);
  const std::string key = group_key(connection.product_code, group);
  auto found = groups.find(key);
  if (found == groups.end()) found = groups.emplace(key, ServerGroup{connection.mac, {}}).first;
  const Mac host_mac = found->second.host;
  const std::vector<std::int32_t> members = members_of(id, [&] {
    MatchmakingConnection probe;
    probe.product_code = connection.product_code;
    probe.group = group;
    return probe;
  }());
  // A member from now on: should the joiner not read what it is sent, its
  // leave tells everyone who has heard of it, and an empty group goes.
  connection.group = group;
  connection.group_key = key;
  index_group_sockets(connection, true);
  for (const std::int32_t member_id : members) {
    if (connection.link.closing) break;
    MatchmakingConnection& member = matchmaking[member_id];
    if (member.link.closing) continue;  // disconnected earlier in this join
    send_message(member_id, member, build_connect_peer(connection.nickname, connection.mac, connection.peer_id));
    if (member.link.closing) continue;
    send_message(id, connection, build_connect_peer(member.nickname, member.mac, member.peer_id));
  }
  if (connection.link.closing) return;
  // Joining a group with others is useful work (of the one who joins: one
  // who joins after another does not keep the members at work for them).
  if (!members.empty()) connection.worked = cycles;
  send_message(id, connection, build_connect_bssid(host_mac));
  if (connection.link.closing) return;
  connection.answer_unsent = connection.link.output.size();
  player_event(connection.nickname + " joined group " + group);
}

void AdhocServer::Impl::leave(std::int32_t id, MatchmakingConnection& connection) {
  if (!connection.group) return;
  const std::string group = *connection.group;
  MatchmakingConnection probe;
  probe.product_code = connection.product_code;
  probe.group = group;
  index_group_sockets(connection, false);
  connection.group.reset();
  connection.group_key.clear();
  for (const std::int32_t member_id : members_of(id, probe)) {
    MatchmakingConnection& member = matchmaking[member_id];
    send_message(member_id, member, build_disconnect_peer(connection.peer_id));
  }
  if (members_of(id, probe).empty()) groups.erase(group_key(connection.product_code, group));
  player_event(connection.nickname + " left group " + group);
}

void AdhocServer::Impl::scan(std::int32_t id, MatchmakingConnection& connection) {
  const std::string prefix = connection.product_code + '\n';
  for (auto it = groups.lower_bound(prefix); it != groups.end() && it->first.starts_with(prefix); ++it) {
    send_message(id, connection, build_scan_result(it->first.substr(prefix.size()), it->second.host));
    // A player that reads nothing is given up here, and its leave may take
    // its group, and the iterator with it, out of the list.
    if (connection.link.closing) return;
  }
  send_message(id, connection, build_scan_complete());
  if (!connection.link.closing) connection.answer_unsent = connection.link.output.size();
}

void AdhocServer::Impl::chat(std::int32_t id, MatchmakingConnection& connection, const std::uint8_t* message,
                             std::int64_t now) {
  if (!connection.group) return;
  // Chat is best-effort: what comes past the sender's rate is dropped, and
  // so is a line for a member whose output is backed up. One player's chat
  // cannot fill the others' output and have them disconnected.
  if (!take_rate(connection.chat_limit, now, kChatIntervalNs, kChatBurst)) return;
  const std::string text = read_fixed(message + 1, kChatTextWidth);
  const std::string relayed = build_server_chat(text, connection.nickname);
  // Nor is any queued while the output's half of the matchmaking budget is
  // passed.
  if (matchmaking_output > matchmaking_budget / 2) return;
  for (const std::int32_t member_id : members_of(id, connection)) {
    ServerLink& link = matchmaking[member_id].link;
    if (link.output.size() + relayed.size() <= kChatBackedUpBytes) link.output += relayed;
  }
}

}  // namespace velmora::adhoc
