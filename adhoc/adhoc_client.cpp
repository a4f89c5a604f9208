// The client link: its connection record, the server address and its
// resolution, construction and configuration, the link thread's loop and the
// status snapshot. The matchmaking half is in adhoc_client_ctl.cpp.

#include "adhoc/adhoc_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "adhoc/adhoc_log.h"
#include "base/clock.h"

namespace velmora::adhoc {
namespace {

// Set once by instance() and read by adhoc_client_if_made() and reset_adhoc_client(), which can
// thus ask for the client without creating it and starting its thread.
std::atomic<AdhocClient*> made_client{nullptr};

// The kernel's receive buffer of every connection of the link (the kernel
// doubles it for its bookkeeping). Left to the kernel's tuning, a stream that
// ran fast keeps the buffer it grew, up to the system's maximum (often tens
// of MiB), and a stream the game stops reading holds that much unread. Fixed
// at twice what the link reads in one pass, so a pass never finds it the
// limit on a full-speed stream.
constexpr int kLinkKernelReceiveBytes = 2 * kLinkReceivesPerPass * static_cast<int>(kLinkReceiveBytes);

// The clock the constructor falls back on. Whatever clock is passed instead has to count
// nanoseconds too, since link limits and status times are computed in that unit.
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(tandril::steady_now().time_since_epoch()).count();
}

}  // namespace

// ---- TcpLink --------------------------------------------------------------

TcpLink::~TcpLink() { close(); }

// Delegates to the assignment, which first calls close() on this object. The member defaults must
// therefore leave sock negative, or a descriptor that was never opened would be closed.
TcpLink::TcpLink(TcpLink&& other) noexcept { *this = std::move(other); }

// Takes over the descriptor along with both buffers. The link's own socket is closed first, as
// overwriting sock would leak it.
TcpLink& TcpLink::operator=(TcpLink&& other) noexcept {
  if (this == &other) return *this;
  close();
  sock = other.sock;
  connected = other.connected;
  lost = other.lost;
  input = std::move(other.input);
  output = std::move(other.output);
  connect_started = other.connect_started;
  last_progress = other.last_progress;
  read_paused = other.read_paused;
  // Without this the source's destructor would close the descriptor that now belongs to this link.
  other.sock = -1;
  other.connected = false;
  other.lost = false;
  other.input.clear();
  other.output.clear();
  other.read_paused = false;
  return *this;
}

// Starts a connection, dropping any earlier one and its buffers. True means the attempt is under
// way or done: the caller looks at connected, which on_events() sets once a pending handshake
// succeeds. False comes with lost set and no socket open.
bool TcpLink::connect(const ResolvedAddress& address, std::int64_t now) {
  close();
  lost = false;
  // SOCK_CLOEXEC keeps the descriptor from being inherited by a program the process executes.
  sock = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (sock < 0) {
    sock = -1;
    lost = true;
    return false;
  }
  if (!make_non_blocking(sock)) {
    close();
    lost = true;
    return false;
  }
  // The results of these option calls are ignored, because a connection still works without them.
  // TCP_NODELAY sends small messages at once instead of holding them back to be merged.
  const int yes = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  ::setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &yes, sizeof yes);
  // Before the connect, so that the window offered in the handshake fits it.
  ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &kLinkKernelReceiveBytes, sizeof kLinkKernelReceiveBytes);
  // A server that vanished without a reset would otherwise go unnoticed: the
  // one-byte pings always fit the send buffer, so the output never stalls.
  // Bytes left unacknowledged this long end the connection instead.
  const unsigned user_timeout = kLinkUserTimeoutMs;
  ::setsockopt(sock, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
  // Two separate clocks start here: connect_started bounds the handshake in on_events(),
  // last_progress bounds stalled output in flush().
  connect_started = now;
  last_progress = now;
  // Keeps the length handed to the kernel within the storage, whatever the record says.
  const auto length = static_cast<socklen_t>(std::clamp<std::int32_t>(address.length, 0, sizeof address.storage));
  if (::connect(sock, reinterpret_cast<const sockaddr*>(&address.storage), length) == 0) {
    connected = true;
    return true;
  }
  // A non-blocking connect answers EINPROGRESS while the handshake runs; an
  // interrupted one goes on in the background as well.
  if (errno == EINPROGRESS || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
  close();
  lost = true;
  return false;
}

// Idempotent, and discards unread input and unsent output. It leaves lost alone, so a deliberate
// close can be told from a failure, which goes through mark_lost().
void TcpLink::close() {
  if (sock >= 0) ::close(sock);
  sock = -1;
  connected = false;
  input.clear();
  output.clear();
  read_paused = false;
}

void TcpLink::mark_lost() {
  close();
  lost = true;
}

// Sends as much queued output as the kernel takes. Before the handshake is done it returns at once
// and the bytes stay queued. It may end with the link lost and sock at -1, so callers must check
// sock again before using it.
void TcpLink::flush(std::int64_t now) {
  if (sock < 0 || !connected) return;
  while (!output.empty()) {
    // MSG_NOSIGNAL: a server that reset the connection must not end the
    // process with SIGPIPE; the failed send marks the link lost instead.
    const ssize_t sent = ::send(sock, output.data(), output.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      // The kernel may take part of the buffer: with 1000 bytes queued and 600 sent, the last 400
      // stay and the loop tries them next.
      output.erase(0, static_cast<std::size_t>(sent));
      last_progress = now;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    // The kernel's send buffer is full. The rest waits for POLLOUT, which the link thread asks for
    // while output is not empty.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    mark_lost();
    return;
  }
  if (output.empty()) {
    // An idle link counts as making progress, so the stall limit runs from the moment bytes are
    // first left behind and not from the last send, which may be long past.
    last_progress = now;
  } else if (now - last_progress > kSendStallLimitNs) {
    mark_lost();
  }
}

// Advances the link by one poll result: finishes the handshake, reads, then flushes. The link
// thread also calls it with revents 0, so that the connect and stall limits are checked on quiet
// links.
void TcpLink::on_events(short revents, std::int64_t now) {
  if (sock < 0) return;
  if (!connected) {
    if (revents & (POLLOUT | POLLERR | POLLHUP)) {
      // Writability alone does not mean success, as a refused connection wakes the poll too.
      // SO_ERROR holds the outcome of the handshake, 0 when it succeeded.
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno != 0 ? errno : EIO;
      if (error != 0) {
        mark_lost();
        return;
      }
      connected = true;
      last_progress = now;
    } else {
      // Reached when the poll reported nothing about the handshake, so an outcome that arrives
      // late is still honoured over the time limit.
      if (now - connect_started > kConnectLimitNs) mark_lost();
      return;
    }
  }
  // A link that became connected just above goes on to here in the same call. Errors and hang-ups
  // are read as well, because recv() first hands out what is still buffered and then reports the
  // end.
  if (revents & (POLLIN | POLLPRI | POLLERR | POLLHUP)) {
    // The cap keeps one busy stream from holding the state lock for long; the poll reports
    // whatever is left on the next pass. A paused link reads nothing, so its data stays in the
    // kernel's buffer.
    for (int i = 0; i < kLinkReceivesPerPass && !read_paused; ++i) {
      const std::size_t before = input.size();
      // Grows the buffer by a full block so that recv() writes straight into it, then trims it to
      // what arrived. With 100 bytes held and 40 received it ends at 140; on an error or end of
      // stream it returns to 100.
      input.resize(before + kLinkReceiveBytes);
      const ssize_t received = ::recv(sock, input.data() + before, kLinkReceiveBytes, 0);
      input.resize(before + (received > 0 ? static_cast<std::size_t>(received) : 0));
      if (received > 0) {
        // A short read means the socket was drained, which saves a further call that would most
        // likely answer EAGAIN.
        if (static_cast<std::size_t>(received) < kLinkReceiveBytes) break;
        continue;
      }
      if (received < 0 && errno == EINTR) continue;
      if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // The peer closed or the socket failed: what came before is still the
      // owner's to read.
      std::string kept = std::move(input);
      // mark_lost() clears input through close(), hence the move out before it and back after it.
      mark_lost();
      input = std::move(kept);
      return;
    }
  }
  flush(now);
}

// ---- Server address -------------------------------------------------------

void parse_server_address(std::string_view text, std::string& host, std::uint16_t& port) {
  // The defaults, kept by every early return below: the whole text as host and the default port.
  host = std::string(text);
  port = kDefaultServerPort;
  if (text.empty()) return;
  std::optional<std::string> port_text;
  // Brackets separate an IPv6 address from its port: "[::1]:5000" gives host "::1" and port 5000.
  // Without a closing bracket the text stays whole.
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return;
    host = std::string(text.substr(1, close - 1));
    if (close + 1 < text.size() && text[close + 1] == ':') port_text = std::string(text.substr(close + 2));
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const std::size_t colon = text.find(':');
    host = std::string(text.substr(0, colon));
    port_text = std::string(text.substr(colon + 1));
  }
  if (!port_text || port_text->empty()) return;
  // The C library's unsigned conversion, with the 32-bit range of the
  // platform the text format comes from: a value beyond it saturates.
  unsigned long converted = std::strtoul(port_text->c_str(), nullptr, 10);
  // Makes the result the same where unsigned long has 64 bits. "-1" converts to the largest value,
  // saturates to 0xFFFFFFFF and becomes -1 as a signed number, which the range check rejects.
  if (converted > 0xFFFFFFFFul) converted = 0xFFFFFFFFul;
  const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(converted));
  // Text that is no number converts to 0 and, like "70000", leaves the default port. Trailing
  // characters are ignored, so "80abc" gives 80.
  if (value > 0 && value <= 65535) port = static_cast<std::uint16_t>(value);
}

// The partition is stable, so the resolver's preference survives within each group: v6a, v4a, v6b,
// v4b becomes v4a, v4b, v6a, v6b.
void order_ipv4_first(std::vector<ResolvedAddress>& addresses) {
  std::stable_partition(addresses.begin(), addresses.end(),
                        [](const ResolvedAddress& address) { return address.storage.ss_family == AF_INET; });
}

// Blocks for as long as the resolver takes, so it must be called without the state lock. Failure
// gives an empty list, which run() treats as a failed attempt.
std::vector<ResolvedAddress> AdhocClient::resolve_server(const std::string& host, std::uint16_t port) {
  std::vector<ResolvedAddress> addresses;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* results = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &results) != 0 || results == nullptr) return addresses;
  for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
    // Skips an entry that would not fit the fixed storage, since the copy below uses the entry's
    // own length.
    if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = static_cast<std::int32_t>(entry->ai_addrlen);
    addresses.push_back(address);
  }
  ::freeaddrinfo(results);
  order_ipv4_first(addresses);
  return addresses;
}

// ---- The state lock ---------------------------------------------------------

AdhocClient::RequestLock::RequestLock(const AdhocClient& client) : client_(client) {
  // Announced before locking, so that take_turn() holds the link thread back. A standard mutex
  // promises no fairness, and a thread that releases and retakes it in a loop could starve the
  // requests. Once the lock is held, the mutex itself does the job and the count drops again.
  client_.requests_waiting_.fetch_add(1, std::memory_order_acq_rel);
  client_.mutex_.lock();
  client_.requests_waiting_.fetch_sub(1, std::memory_order_acq_rel);
}

AdhocClient::RequestLock::~RequestLock() { client_.mutex_.unlock(); }

// Must be called without holding mutex_: a waiting request could then not get the lock, its count
// would not drop, and this loop would spin forever.
void AdhocClient::take_turn() const {
  // The lock is free here; a request waiting for it gets it as soon as its
  // thread runs, and holds it only for the request.
  while (requests_waiting_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

// ---- Construction and the requests of this half ---------------------------

AdhocClient::AdhocClient(ClientClock clock) : clock_(clock ? std::move(clock) : ClientClock(&steady_ns)) {
  start_thread();
}

// The thread is joined before the members go away, since run() uses them until it returns.
AdhocClient::~AdhocClient() {
  shutdown();
  const RequestLock lock(*this);
  f_.ctl.close();
}

// stop_ is cleared before the thread starts, or a restart after shutdown() would see the old
// request and end at once.
void AdhocClient::start_thread() {
  const std::lock_guard lock(thread_mutex_);
  stop_.store(false);
  thread_ = std::thread([this] { run(); });
}

AdhocClient& AdhocClient::instance() {
  // Initialised once even when several threads arrive together. The object is deliberately reached
  // through a pointer that is not deleted, so no destructor runs at process exit.
  static AdhocClient* const client = [] {
    auto* made = new AdhocClient();
    made_client.store(made);
    return made;
  }();
  return *client;
}

AdhocClient* adhoc_client_if_made() { return made_client.load(); }

void reset_adhoc_client() {
  if (AdhocClient* client = made_client.load()) client->reset();
}

// Returns the client to its freshly built state. The order matters: the old thread is joined
// before the fields are replaced, because it keeps pointers to the links inside them between
// locks, and the new one starts after everything is cleared.
void AdhocClient::reset() {
  shutdown();
  {
    const RequestLock lock(*this);
    f_.ctl.close();
    f_ = Fields{};
  }
  {
    const std::lock_guard lock(status_mutex_);
    status_ = AdhocClientStatus{};
  }
  passes_.store(0);
  start_thread();
}

// Switches to a new configuration and starts over with the server: login, addresses, backoff,
// group and relay links all go.
void AdhocClient::configure(const LinkConfig& config) {
  const RequestLock lock(*this);
  // The same configuration again changes nothing, so a running session survives. After stop()
  // enabled is false, and the same configuration takes effect anew.
  if (f_.enabled && config == f_.config) return;
  const std::int64_t now = clock_now();
  f_.logged_in = false;
  f_.drop_ctl = true;
  f_.config = config;
  f_.enabled = true;
  // Makes a resolution in progress stale. If it began at generation 3 and this makes it 4, run()
  // drops its answer, finds the addresses still empty and resolves the new server.
  ++f_.config_generation;
  f_.addresses.clear();
  f_.server_address.reset();
  f_.backoff_ms = 0;
  // With the addresses cleared and the attempt due now, the link thread can start resolving at its
  // next pass, whatever backoff the old server had built up.
  f_.next_attempt = now;
  f_.failed_attempts = 0;
  // Has to come before joined is cleared, so that the disconnected event is queued just for a
  // group that was really joined.
  if (f_.joined) f_.events.push_back(AdhocClientEvent::disconnected);
  f_.joined = false;
  f_.wanted_group.reset();
  f_.join_started.reset();
  f_.group_lost_since.reset();
  reset_group();
  drop_relay_links();
  if (config.server.empty()) {
    log_adhoc("no ad hoc server is configured; ad hoc play is offline");
  } else {
    log_adhoc("using ad hoc server " + config.server);
  }
}

// Turns the link off but leaves its thread running; ending that is up to shutdown(). Unlike
// configure() it queues no disconnected event and discards the events still pending.
void AdhocClient::stop() {
  const RequestLock lock(*this);
  if (!f_.enabled) return;
  f_.logged_in = false;
  f_.drop_ctl = true;
  f_.enabled = false;
  f_.wanted_group.reset();
  f_.join_started.reset();
  f_.group_lost_since.reset();
  f_.joined = false;
  f_.scan_requested = false;
  reset_group();
  // Records are marked and not erased here. Their sockets are closed by run() when the thread
  // ends, if they are still open then.
  for (auto& [id, record] : f_.pdp_sockets) record.closed = true;
  for (auto& [id, record] : f_.ptp_sockets) record.closed = true;
  f_.events.clear();
  log_adhoc_net("stopped");
}

// May be called repeatedly: a joined thread is no longer joinable. The wait can last one poll
// interval, or as long as a running resolver call, since run() looks at stop_ at the top of its
// loop.
void AdhocClient::shutdown() {
  try {
    stop();
    stop_.store(true);
    const std::lock_guard lock(thread_mutex_);
    // mutex_ must not be held here, as run() takes it to close the sockets on its way out. The id
    // check keeps the link thread from joining itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  } catch (...) {
    // Shutting down never fails the caller.
  }
}

// 0 when disabled or without a server, 1 while not logged in, 2 when logged in. publish_status()
// uses the same rule for the snapshot.
std::int32_t AdhocClient::link_state() const {
  const RequestLock lock(*this);
  if (!f_.enabled || f_.config.server.empty()) return 0;
  return f_.logged_in ? 2 : 1;
}

// Copies the last published snapshot under its own mutex, so a reader does not wait for the link's
// state lock. The values are as old as the last publish_status().
AdhocClientStatus AdhocClient::status() const {
  const std::lock_guard lock(status_mutex_);
  return status_;
}

void AdhocClient::count_timeout() {
  const RequestLock lock(*this);
  ++f_.timeouts;
}

// ---- The link thread ------------------------------------------------------

void AdhocClient::run() {
  std::vector<pollfd> poll_set;
  std::vector<TcpLink*> poll_links;
  // Flushes a link and adds it to the poll set. poll_set and poll_links grow together, so index i
  // means the same link in both. The flush may lose the link, hence the second check of sock.
  const auto add_link = [&](TcpLink& link, std::int64_t now) {
    if (link.sock < 0) return;
    link.flush(now);
    if (link.sock < 0) return;
    // A paused link asks for no input, as unread data would otherwise wake the poll over and over.
    // Errors and hang-ups are reported regardless.
    short events = link.read_paused ? 0 : static_cast<short>(POLLIN | POLLPRI);
    // POLLOUT is asked for while connecting or with output left. An idle connected socket is
    // nearly always writable, and asking then would make each poll return at once.
    if (!link.connected || !link.output.empty()) events = static_cast<short>(events | POLLOUT);
    poll_set.push_back(pollfd{link.sock, events, 0});
    poll_links.push_back(&link);
  };

  for (;;) {
    if (stop_.load()) {
      take_turn();
      const std::lock_guard lock(mutex_);
      f_.ctl.close();
      for (auto& [id, record] : f_.pdp_sockets) record.link.close();
      for (auto& [id, record] : f_.ptp_sockets) record.link.close();
      return;
    }

    bool resolve = false;
    std::string server_text;
    std::uint64_t generation = 0;
    {
      take_turn();
      const std::lock_guard lock(mutex_);
      const std::int64_t now = clock_now();
      // The server text and generation are copied out under the lock, because the resolution
      // itself runs without it. An empty address list is what calls for one.
      if (f_.enabled && !f_.config.server.empty() && f_.addresses.empty() && !f_.resolving &&
          now >= f_.next_attempt) {
        f_.resolving = true;
        server_text = f_.config.server;
        generation = f_.config_generation;
        resolve = true;
      }
      // The upkeep runs before the poll set is built, so the set reflects the links as the upkeep
      // leaves them.
      run_ctl(now);
      pdp_upkeep(now);
      ptp_upkeep(now);
      poll_set.clear();
      poll_links.clear();
      add_link(f_.ctl, now);
      for (auto& [id, record] : f_.pdp_sockets) add_link(record.link, now);
      for (auto& [id, record] : f_.ptp_sockets) add_link(record.link, now);
    }

    if (resolve) {
      // The resolver may take a while: it runs without the mutex, and a
      // configuration changed meanwhile makes its answer stale.
      std::string host;
      std::uint16_t port = kDefaultServerPort;
      parse_server_address(server_text, host, port);
      {
        take_turn();
        const std::lock_guard lock(mutex_);
        f_.relay_port = relay_port_for(port);
        log_adhoc_net("resolving " + host);
      }
      std::vector<ResolvedAddress> resolved = resolve_server(host, port);
      take_turn();
      const std::lock_guard lock(mutex_);
      // Cleared even when the answer is stale; otherwise no further resolution could start.
      f_.resolving = false;
      if (f_.config_generation == generation) {
        if (resolved.empty()) {
          ++f_.failed_attempts;
          // Logs the first failure and then each tenth, so a server that stays unresolvable does
          // not flood the log.
          if (f_.failed_attempts == 1 || f_.failed_attempts % 10 == 0) {
            log_adhoc("cannot resolve the ad hoc server " + host);
          }
          // Doubles up to the maximum. With an initial 1000 ms and a maximum of 30000 ms the waits
          // would be 1000, 2000, 4000, 8000, 16000 and then 30000.
          f_.backoff_ms = f_.backoff_ms == 0 ? f_.backoff_initial_ms : std::min(f_.backoff_ms * 2, f_.backoff_max_ms);
          f_.next_attempt = clock_now() + f_.backoff_ms * kNsPerMs;
        } else {
          f_.addresses = std::move(resolved);
          f_.address_index = 0;
        }
      }
      passes_.fetch_add(1, std::memory_order_acq_rel);
      // Starts over instead of polling: the poll set was built before the resolver ran and may be
      // out of date by now.
      continue;
    }

    int ready = 0;
    if (poll_set.empty()) {
      // With no socket open the thread still has to pace itself, at the same interval as the poll.
      std::this_thread::sleep_for(std::chrono::milliseconds(kLinkPollMs));
    } else {
      ready = ::poll(poll_set.data(), static_cast<nfds_t>(poll_set.size()), kLinkPollMs);
    }

    {
      take_turn();
      const std::lock_guard lock(mutex_);
      const std::int64_t now = clock_now();
      for (std::size_t i = 0; i < poll_set.size(); ++i) {
        // Another thread may have closed the link meanwhile.
        if (poll_links[i]->sock != poll_set[i].fd) continue;
        // After a timeout or a failed poll the link gets 0 events, which still runs its time
        // limits and flush.
        poll_links[i]->on_events(ready >= 1 ? poll_set[i].revents : 0, now);
      }
      // Input is handled even for links just lost, since on_events() keeps the bytes that arrived
      // before the end.
      if (!f_.ctl.input.empty()) read_ctl(now);
      for (auto& [id, record] : f_.pdp_sockets) {
        if (!record.link.input.empty()) read_pdp_relay(id, record);
      }
      for (auto& [id, record] : f_.ptp_sockets) {
        if (!record.link.input.empty()) read_ptp_relay(id, record);
      }
      if (now - f_.last_publish >= kStatusIntervalNs) publish_status(now);
    }
    passes_.fetch_add(1, std::memory_order_acq_rel);
  }
}

// Builds the snapshot from f_, so the caller must hold mutex_. It also moves the baseline of the
// per-second rates, so an extra call shortens the span they cover.
void AdhocClient::publish_status(std::int64_t now) {
  AdhocClientStatus s;
  s.server = f_.config.server;
  if (f_.server_address && f_.ctl.connected) s.server_endpoint = endpoint_text(*f_.server_address);
  s.nickname = f_.config.nickname;
  s.mac = f_.config.mac;
  s.product_code = f_.config.product_code;
  s.link_state = !f_.enabled || f_.config.server.empty() ? 0 : (f_.logged_in ? 2 : 1);
  s.failed_attempts = f_.failed_attempts;
  s.reconnects = f_.reconnects;
  s.last_error = f_.last_error;
  if (f_.logged_in && f_.logged_in_since) s.connected_ms = (now - *f_.logged_in_since) / kNsPerMs;
  if (f_.wanted_group) {
    // The wanted group is reported either as joined or as still being joined, not as both.
    if (f_.joined) {
      s.joined_group = *f_.wanted_group;
    } else {
      s.joining_group = *f_.wanted_group;
    }
  }
  if (f_.group_lost_since) s.group_lost_ms = (now - *f_.group_lost_since) / kNsPerMs;
  for (const auto& [mac, peer] : f_.peers) {
    AdhocPeerStatus row;
    row.mac = mac;
    row.nickname = peer.nickname;
    // joined_ms is in milliseconds while now is in nanoseconds: with now at 5500000000 and
    // joined_ms at 2000 the result is 3500.
    row.in_group_ms = (now - peer.joined_ms * kNsPerMs) / kNsPerMs;
    // A peer not heard yet keeps the row's default heard_ms.
    if (const auto heard = f_.last_heard.find(mac); heard != f_.last_heard.end()) {
      row.heard_ms = (now - heard->second) / kNsPerMs;
    }
    s.peers.push_back(std::move(row));
  }
  for (const auto& [id, record] : f_.pdp_sockets) {
    if (record.closed) continue;
    AdhocSocketStatus row;
    row.kind = "PDP";
    row.id = id;
    row.port = record.local_port;
    row.linked = record.link.connected;
    row.state = row.linked ? "linked" : (f_.in_group ? "linking" : "waiting for a group");
    row.queued = record.received.count;
    row.queued_bytes = record.received.bytes;
    row.buffer_size = record.buffer_size;
    ++s.socket_count;
    if (row.linked) ++s.linked_sockets;
    s.sockets.push_back(std::move(row));
  }
  for (const auto& [id, record] : f_.ptp_sockets) {
    if (record.closed) continue;
    AdhocSocketStatus row;
    row.kind = record.kind == kPtpListener ? "PTP listen" : (record.kind == kPtpOutgoing ? "PTP open" : "PTP accepted");
    row.id = id;
    row.port = record.local_port;
    row.linked = record.link.connected;
    if (record.kind != kPtpListener) {
      row.peer_mac = record.peer_mac;
      row.peer_port = record.peer_port;
      row.has_peer = true;
    }
    // For a listener the queue holds connection requests; other PTP sockets carry a byte stream,
    // so they report just queued_bytes.
    row.queued = record.kind == kPtpListener ? record.requests.size() : 0;
    row.queued_bytes = record.received.size();
    row.buffer_size = record.buffer_size;
    switch (record.state) {
      case 0:
        row.state = "closed";
        break;
      case kPtpListening:
        row.state = row.linked ? "listening" : "linking";
        if (!record.requests.empty()) row.state += ", " + std::to_string(record.requests.size()) + " waiting";
        break;
      case kPtpConnecting:
        row.state = "connecting";
        break;
      case kPtpEstablished:
        row.state = "established";
        break;
      case kPtpRefused:
        row.state = "refused";
        break;
      case kPtpDisconnected:
        row.state = "disconnected";
        break;
      default:
        break;
    }
    // A range test that relies on the numeric order of the state constants. Refused, disconnected
    // and closed sockets still get a row but do not count.
    if (record.state >= kPtpListening && record.state <= kPtpEstablished) {
      ++s.socket_count;
      if (row.linked) ++s.linked_sockets;
    }
    s.sockets.push_back(std::move(row));
  }
  s.packets_in = f_.packets_in;
  s.packets_out = f_.packets_out;
  s.bytes_in = f_.bytes_in;
  s.bytes_out = f_.bytes_out;
  s.dropped = f_.dropped;
  s.dropped_not_peer = f_.dropped_not_peer;
  s.timeouts = f_.timeouts;
  s.heard_senders = f_.last_heard.size();
  // The first publication has no earlier totals to compare with, so it leaves the rates at their
  // defaults.
  if (f_.last_publish != 0) {
    const double seconds = static_cast<double>(now - f_.last_publish) / 1e9;
    if (seconds > 0) {
      const auto rate = [seconds](std::uint64_t total, std::uint64_t before) {
        // Adding 0.5 rounds to the nearest whole number: 100 packets in 0.6 seconds give 166.67,
        // reported as 167.
        return static_cast<std::uint64_t>(static_cast<double>(total - before) / seconds + 0.5);
      };
      s.packets_in_per_s = rate(f_.packets_in, f_.published_packets_in);
      s.packets_out_per_s = rate(f_.packets_out, f_.published_packets_out);
      s.bytes_in_per_s = rate(f_.bytes_in, f_.published_bytes_in);
      s.bytes_out_per_s = rate(f_.bytes_out, f_.published_bytes_out);
    }
  }
  // Set after the rates are computed, as these are the totals and time the next call measures
  // from.
  f_.last_publish = now;
  f_.published_packets_in = f_.packets_in;
  f_.published_packets_out = f_.packets_out;
  f_.published_bytes_in = f_.bytes_in;
  f_.published_bytes_out = f_.bytes_out;
  // Taken while mutex_ is held, so code holding status_mutex_ must not wait for mutex_. The
  // finished snapshot is moved in, which keeps readers waiting just briefly.
  const std::lock_guard lock(status_mutex_);
  status_ = std::move(s);
}

}  // namespace velmora::adhoc
