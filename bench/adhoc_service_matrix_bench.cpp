// The honest-service matrix: what an honest player still gets from the ad
// hoc server beside hostile and idle load, next to what the same player gets
// with nothing loaded, measured in the same run.
//
// Each benchmark BM_AdhocHonestService/<load>/<budget> is one column of the
// matrix. It runs in a child process of its own (forked from the benchmark
// program, whose benchmarks run on its one thread), on the host's kernel budget
// ("host") or inside a network namespace of its own ("namespace": as a
// server in a container, where /proc/sys/net/ipv4/tcp_mem is absent and the
// relay falls back to its smaller budget). The child runs two phases, each
// on a fresh server started in this process (a real AdhocServer on real
// loopback sockets, reached only through its ports and its status): first
// with nothing loaded, then with the load, and measures the same honest rows
// in both. The counters give each row's figure under the load and, with
// "_unloaded" added, with nothing loaded; the label lists what the load
// could not set up and what the honest player was refused.
//
// Rows (honest players come from 127.10-18.x.x, /16s no load uses, the
// game's link of the datagram row from 127.0.0.1; but for the newcomer on the
// load's /16):
//   relay_sockets   of 16 datagram sockets one player opens, those the
//                   server keeps (relay kernel places, relay shares);
//   stream1_MBps    one stream through the relay, sent and read as fast as
//                   the server forwards it (relay kernel places);
//   stream8_MBps    eight at once, each between two players of a network of
//                   their own, and stream8_slowest_MBps the slowest of them;
//   rtt_us          median round trip of a 512-byte datagram between two
//                   players' datagram sockets (rtt_p99_us, rtt_lost);
//   burst_pct       of a burst of 256 datagrams of 4 KiB (1 MiB) to a player
//                   that reads at once, those that arrive, and burst_ms the
//                   time until the last did (the cut of receivers that
//                   never read must spare one that does; the sender's socket
//                   opens first, so where one place for full kernel buffers
//                   is left, the sender has it and the reader has not);
//   pdp_pct         of 100 datagrams of 4 KiB, 100 a second, to a game's
//                   datagram socket (a real AdhocClient, 32 KiB buffer, the
//                   game taking what is queued every 16 ms), those the game
//                   gets (the receive queue's fairness among senders);
//   login_ms        a newcomer from a /16 no one holds logs in and joins a
//                   group: the time until the server names the group's host,
//                   login_admitted 1 or 0, login_stayed whether it is still
//                   in at the end of the phase (reserved places, making
//                   room); login_provider_* the same for a newcomer on a /24
//                   of its own inside the load's /16 (the shares per prefix);
//   lan_closed      of a LAN party of 20 (one /24, two addresses) in a
//                   group, logged in before the load, those closed by the
//                   end of the phase; provider_closed the same for 20
//                   players on /24s of one /16; back those closed that log
//                   in again (making room).
// Local discovery is a row of its own (BM_AdhocHonestDiscovery below): the
// relay's loads do not reach it.
//
// Loads (the columns):
//   nothing                nothing more: the two phases measure the noise;
//   idle_holders_K         K networks (each a /24 in a /16 of its own), each
//                          with 16 players from two addresses opening idle
//                          datagram sockets until its share is spent or it
//                          holds 1024, a network's most;
//   streaming_holders_K    the same, two streams of each network first
//                          running flat out between its own players;
//   idle_players_31/255    players each on a /24 of its own (/16s of 32),
//                          four to a group, each holding one idle datagram
//                          socket (255 fill the server's 256 places with
//                          the honest players, so some are refused);
//   flood                  14 players of one address in the honest group
//                          sending 512-byte datagrams as fast as the server
//                          takes them, at every honest datagram socket of
//                          the row measured (else at a 15th socket that never
//                          reads);
//   churn                  connections from 64 /16s opened, logged in (or
//                          sent a relay init) and closed again 300 (150) ms
//                          later, about 220 (48) at any time;
//   dual_stack             one dual-stack host: 4 players from an IPv4
//                          address and 4 from an IPv6 /64 (the server sees
//                          127.201.0.1 as 2001:db8:c9::1), each with 64 idle
//                          datagram sockets (256 per family);
//   many_networks          a holder of many IPv4 /16s: 10 networks of 19
//                          players, each /24 in a /16 of its own and in a
//                          group of its own, then 60 players each from a /16
//                          no one holds, all staying in.
//
// bench/adhoc_service_matrix.sh runs every column and prints the table.
// Run once (--farrow_run_once), a cell shows only that its phases set up and
// every row runs: its windows are a tenth as long and the datagram row sends
// 20, not 100.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_discovery.h"
#include "adhoc/adhoc_protocol.h"
#include "adhoc/adhoc_server.h"
#include "adhoc_bench_links.h"
#include "bench_main.h"

namespace velmora::adhoc::service_matrix {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kProduct = bench::kBenchProduct;
constexpr const char* kHonestGroup = "HONEST";

// A row's measuring window: a tenth of it, 20 ms at least, when the cell
// runs once.
std::chrono::milliseconds window(std::chrono::milliseconds full) {
  return bench_runs_once() ? std::max(full / 10, std::chrono::milliseconds(20)) : full;
}

// ---- What a cell reports ----------------------------------------------------

struct Outcome {
  std::map<std::string, double> figures;
  std::vector<std::string> notes;
  std::string error;  // what could not be set up; the cell fails with it
};

// A row's figure: under the load, or with "_unloaded" added.
void figure(Outcome& out, bool loaded, const std::string& name, double value) {
  out.figures[loaded ? name : name + "_unloaded"] = value;
}

// Something a row could not do: with nothing loaded the cell cannot measure
// what it names and fails; under the load it is what the honest player got.
void problem(Outcome& out, bool loaded, const std::string& what) {
  if (loaded) {
    out.notes.push_back(what);
  } else if (out.error.empty()) {
    out.error = "with nothing loaded, " + what;
  }
}

std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

std::string serialize(const Outcome& out) {
  std::string text;
  char number[64];
  for (const auto& [name, value] : out.figures) {
    std::snprintf(number, sizeof number, "%.17g", value);
    text += "f " + name + " " + number + "\n";
  }
  for (const std::string& note : out.notes) text += "n " + one_line(note) + "\n";
  if (!out.error.empty()) text += "e " + one_line(out.error) + "\n";
  return text;
}

Outcome parse_outcome(const std::string& text) {
  Outcome out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.size() < 2) continue;
    const std::string rest = line.substr(2);
    if (line[0] == 'f') {
      const std::size_t space = rest.find(' ');
      if (space != std::string::npos)
        out.figures[rest.substr(0, space)] = std::strtod(rest.c_str() + space + 1, nullptr);
    } else if (line[0] == 'n') {
      out.notes.push_back(rest);
    } else if (line[0] == 'e') {
      out.error = rest;
    }
  }
  return out;
}

// ---- The child process a cell runs in ---------------------------------------

constexpr int kCellCapSeconds = 180;

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Moves this process into a network namespace of its own with its loopback
// interface up; empty on success, else why not.
std::string enter_own_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot make a network namespace (unshare -n): ") + std::strerror(errno);
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
  if (s >= 0) ::close(s);
  if (!up) return "cannot bring the loopback interface up in a network namespace of its own";
  return {};
}

// Runs body in a child process, in a network namespace of its own when
// isolated is set, and gives back what it reported. A child that has not
// finished within the cap is killed.
Outcome run_cell(bool isolated, const std::function<void(Outcome&)>& body) {
  Outcome outcome;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    outcome.error = "cannot make a pipe for the cell's process";
    return outcome;
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    outcome.error = "cannot start the cell's process";
    return outcome;
  }
  if (child == 0) {
    ::close(ends[0]);
    Outcome mine;
    try {
      ::signal(SIGPIPE, SIG_IGN);
      raise_descriptor_limit();
      if (isolated) mine.error = enter_own_network();
      if (mine.error.empty()) body(mine);
    } catch (const std::exception& failure) {
      mine.error = std::string("the cell failed: ") + failure.what();
    }
    const std::string text = serialize(mine);
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(ends[1], text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string text;
  const auto deadline = Clock::now() + std::chrono::seconds(kCellCapSeconds);
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd wait{ends[0], POLLIN, 0};
    if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) == 0) {
      timed_out = true;
      break;
    }
    char buffer[4096];
    const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  if (timed_out) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    outcome.error = "the cell did not finish within " + std::to_string(kCellCapSeconds) + " s";
    return outcome;
  }
  outcome = parse_outcome(text);
  if (outcome.error.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    outcome.error = "the cell's process ended abnormally (status " + std::to_string(status) + ")";
  }
  return outcome;
}

// ---- Sockets ------------------------------------------------------------------

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000000));
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string address_of(int b, int c, int d) {
  return "127." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
}

Mac matrix_mac(std::uint8_t kind, std::uint32_t n) {
  return Mac{0x02,
             kind,
             static_cast<std::uint8_t>(n >> 24),
             static_cast<std::uint8_t>(n >> 16),
             static_cast<std::uint8_t>(n >> 8),
             static_cast<std::uint8_t>(n)};
}

// Starts a non-blocking TCP connection from the local address `from`
// (127.x.y.z) to 127.0.0.1:port; -1 when it cannot start.
int start_connection(const std::string& from, std::uint16_t port, int receive_buffer = 0) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const int on = 1;
  ::setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  if (receive_buffer > 0) ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS)) {
    ::close(s);
    return -1;
  }
  return s;
}

// A connection from `from` to 127.0.0.1:port made within 3 s, non-blocking;
// -1 otherwise.
int connect_from(const std::string& from, std::uint16_t port, int receive_buffer = 0) {
  const int s = start_connection(from, port, receive_buffer);
  if (s < 0) return -1;
  pollfd wait{s, POLLOUT, 0};
  int error = 0;
  socklen_t length = sizeof error;
  if (::poll(&wait, 1, 3000) != 1 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Sends all bytes by the deadline.
bool send_all(int s, const char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    const ssize_t n = ::send(s, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd wait{s, POLLOUT, 0};
    if (::poll(&wait, 1, remaining_ms(deadline)) == 0 && Clock::now() >= deadline) return false;
  }
  return true;
}

bool send_all(int s, const std::string& bytes, Clock::time_point deadline = Clock::now() + 3s) {
  return send_all(s, bytes.data(), bytes.size(), deadline);
}

enum class Got { kAll, kClosed, kLate };

// Exactly size bytes by the deadline.
Got recv_exact(int s, char* into, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    const ssize_t n = ::recv(s, into, size, MSG_DONTWAIT);
    if (n > 0) {
      into += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return Got::kClosed;
    pollfd wait{s, POLLIN, 0};
    if (::poll(&wait, 1, remaining_ms(deadline)) == 0 && Clock::now() >= deadline) return Got::kLate;
  }
  return Got::kAll;
}

// True when the server has closed the connection.
bool peer_closed(int s) {
  char byte;
  const ssize_t n = ::recv(s, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// A relay connection from `from` with its init sent; -1 when it could not be
// made.
int open_relay(std::uint16_t relay_port, const std::string& from, const RelayInit& init, int receive_buffer = 0) {
  const int s = connect_from(from, relay_port, receive_buffer);
  if (s < 0) return -1;
  if (!send_all(s, build_relay_init(init))) {
    ::close(s);
    return -1;
  }
  return s;
}

RelayInit datagram_init(const Mac& mac, std::uint16_t port) { return RelayInit{kRelayDatagram, mac, port, Mac{}, 0}; }

std::string datagram_frame(const Mac& to, std::uint16_t port, const std::string& data) {
  std::string frame;
  append_datagram_header(frame, DatagramHeader{to, port, static_cast<std::uint32_t>(data.size())});
  return frame + data;
}

// One datagram as the relay delivers it.
struct Frame {
  Mac mac{};
  std::uint16_t port = 0;
  std::string data;
};

// Reads whole datagram frames from a relay connection.
class FrameReader {
 public:
  explicit FrameReader(int socket) : socket_(socket) {}

  // The next frame by the deadline; none once the deadline has passed or
  // the connection closed (closed() then says so).
  std::optional<Frame> next(Clock::time_point deadline) {
    if (Clock::now() >= deadline) return std::nullopt;
    for (;;) {
      if (buffer_.size() - used_ >= kDatagramHeaderLength) {
        const DatagramHeader header =
            parse_datagram_header(reinterpret_cast<const std::uint8_t*>(buffer_.data() + used_));
        if (buffer_.size() - used_ >= kDatagramHeaderLength + header.length) {
          Frame frame{header.mac, header.port, buffer_.substr(used_ + kDatagramHeaderLength, header.length)};
          used_ += kDatagramHeaderLength + header.length;
          if (used_ > (1u << 20)) {
            buffer_.erase(0, used_);
            used_ = 0;
          }
          return frame;
        }
      }
      if (closed_) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::recv(socket_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closed_ = true;
        continue;
      }
      pollfd wait{socket_, POLLIN, 0};
      if (::poll(&wait, 1, remaining_ms(deadline)) == 0 && Clock::now() >= deadline) return std::nullopt;
    }
  }
  bool closed() const { return closed_; }

 private:
  int socket_;
  std::string buffer_;
  std::size_t used_ = 0;
  bool closed_ = false;
};

// ---- Players ------------------------------------------------------------------

struct Player {
  int socket = -1;
  Mac mac{};
  std::string from;
  bool admitted = false;
  double login_ms = 0;
};

// Logs a player in from `from` and joins the group: admitted once the server
// names the group's host (connect bssid) within the wait. The connection
// stays open (a refused one the server has closed).
Player log_in(std::uint16_t port, const std::string& from, const Mac& mac, const std::string& group,
              int wait_ms = 3000) {
  Player player{-1, mac, from, false, 0};
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(wait_ms);
  player.socket = connect_from(from, port);
  if (player.socket < 0) return player;
  if (!send_all(player.socket, build_login(mac, "Player", kProduct) + build_connect(group), deadline)) return player;
  std::string input;
  while (!player.admitted) {
    char chunk[4096];
    const ssize_t n = ::recv(player.socket, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (n > 0) {
      input.append(chunk, static_cast<std::size_t>(n));
      std::size_t at = 0;
      while (at < input.size()) {
        const std::size_t length = server_message_length(static_cast<std::uint8_t>(input[at]));
        if (length == 0 || input.size() - at < length) break;
        if (static_cast<std::uint8_t>(input[at]) == kOpConnectBssid) player.admitted = true;
        at += length;
      }
      input.erase(0, at);
      continue;
    }
    pollfd wait{player.socket, POLLIN, 0};
    if (::poll(&wait, 1, remaining_ms(deadline)) == 0 && Clock::now() >= deadline) break;
  }
  player.login_ms = ms_since(start);
  return player;
}

// Watches connections of the phase that nobody else reads: reads and drops
// what comes, notes when the server closes one, and pings the matchmaking
// ones every 2 s as the client link does. Owns them: they are closed when it
// stops.
class Watcher {
 public:
  Watcher() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), thread_([this] { run(); }) {}
  ~Watcher() { stop(); }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Its number, for closed().
  int add(int socket, bool ping) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int number = static_cast<int>(entries_.size());
    entries_.emplace_back(socket, ping);
    if (socket < 0) {
      entries_.back().closed = true;
      return number;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = static_cast<std::uint64_t>(number);
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &event);
    return number;
  }
  bool closed(int number) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_[static_cast<std::size_t>(number)].closed;
  }
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    for (const Entry& entry : entries_) {
      if (entry.socket >= 0) ::close(entry.socket);
    }
    entries_.clear();
    ::close(epoll_);
  }

 private:
  struct Entry {
    Entry(int s, bool p) : socket(s), ping(p) {}
    int socket;
    bool ping;
    bool closed = false;
  };

  void run() {
    epoll_event events[256];
    auto next_ping = Clock::now() + 2s;
    char sink[65536];
    while (!stop_) {
      const int count = ::epoll_wait(epoll_, events, 256, 50);
      std::lock_guard<std::mutex> lock(mutex_);
      for (int i = 0; i < count; ++i) {
        Entry& entry = entries_[events[i].data.u64];
        for (;;) {
          const ssize_t n = ::recv(entry.socket, sink, sizeof sink, MSG_DONTWAIT);
          if (n > 0) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
          entry.closed = true;
          ::epoll_ctl(epoll_, EPOLL_CTL_DEL, entry.socket, nullptr);
          break;
        }
      }
      if (Clock::now() >= next_ping) {
        next_ping = Clock::now() + 2s;
        const std::string ping = build_ping();
        for (const Entry& entry : entries_) {
          if (entry.ping && !entry.closed) ::send(entry.socket, ping.data(), ping.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
      }
    }
  }

  int epoll_;
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- Streams ------------------------------------------------------------------

struct StreamEnds {
  int listener = -1;
  int sender = -1;
  int reader = -1;
  void close_all() {
    for (int* s : {&listener, &sender, &reader}) {
      if (*s >= 0) ::close(*s);
      *s = -1;
    }
  }
};

// A stream through the relay from player a (its port a_port) to player b
// listening on b_port: b's listener, a's connect, b's accept, each a relay
// connection from its player's address. Empty once established, else why
// not.
// With listening (not -1), b listens there already; ends.listener stays -1.
std::string open_stream(std::uint16_t relay_port, const Player& a, std::uint16_t a_port, const Player& b,
                        std::uint16_t b_port, StreamEnds& ends, int listening = -1) {
  const auto deadline = Clock::now() + 3s;
  char record[kPeerRecordLength];
  if (listening < 0) ends.listener = open_relay(relay_port, b.from, RelayInit{kRelayListen, b.mac, b_port, Mac{}, 0});
  const int listener = listening < 0 ? ends.listener : listening;
  ends.sender = open_relay(relay_port, a.from, RelayInit{kRelayConnect, a.mac, a_port, b.mac, b_port});
  if (listener < 0 || ends.sender < 0) return "a relay connection could not be made";
  const Got request = recv_exact(listener, record, sizeof record, deadline);
  if (request != Got::kAll) {
    if (peer_closed(listener)) return "the listening socket's relay connection was refused";
    if (peer_closed(ends.sender)) return "the connecting end's relay connection was refused";
    return "the stream request did not reach the listening socket";
  }
  ends.reader = open_relay(relay_port, b.from, RelayInit{kRelayAccept, b.mac, b_port, a.mac, a_port});
  if (ends.reader < 0) return "a relay connection could not be made";
  if (recv_exact(ends.sender, record, sizeof record, deadline) != Got::kAll ||
      recv_exact(ends.reader, record, sizeof record, deadline) != Got::kAll) {
    if (peer_closed(ends.reader)) return "the accepting end's relay connection was refused";
    if (peer_closed(ends.sender)) return "the connecting end's relay connection was refused";
    return "the stream was not established";
  }
  return {};
}

// Sends 64 KiB blocks into a stream's sending end and reads its other end,
// each as fast as it goes, on two threads of its own until destroyed.
class StreamPump {
 public:
  explicit StreamPump(StreamEnds ends)
      : ends_(ends), sender_([this] { send_loop(); }), reader_([this] { read_loop(); }) {}
  ~StreamPump() {
    stop_ = true;
    sender_.join();
    reader_.join();
    ends_.close_all();
  }
  StreamPump(const StreamPump&) = delete;
  StreamPump& operator=(const StreamPump&) = delete;

  std::uint64_t received() const { return received_.load(std::memory_order_relaxed); }

 private:
  void send_loop() {
    std::string block;
    put_u32(block, 65536);
    block.append(65536, 's');
    std::size_t offset = 0;
    while (!stop_) {
      const ssize_t n = ::send(ends_.sender, block.data() + offset, block.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        offset = (offset + static_cast<std::size_t>(n)) % block.size();
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
      pollfd wait{ends_.sender, POLLOUT, 0};
      ::poll(&wait, 1, 50);
    }
  }
  void read_loop() {
    std::vector<char> buffer(1 << 18);
    while (!stop_) {
      const ssize_t n = ::recv(ends_.reader, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        received_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
      pollfd wait{ends_.reader, POLLIN, 0};
      ::poll(&wait, 1, 50);
    }
  }

  StreamEnds ends_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::thread sender_;
  std::thread reader_;
};

// ---- Loads --------------------------------------------------------------------

// Datagrams of 512 bytes from 14 sockets, as fast as the server takes them,
// at the honest sockets aimed at (round robin), else at a sink.
class Flood {
 public:
  Flood(std::vector<int> sockets, std::pair<Mac, std::uint16_t> sink)
      : sockets_(std::move(sockets)), sink_(sink), chunk_(make_chunk({})), thread_([this] { run(); }) {}
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Empty: the sink.
  void aim(const std::vector<std::pair<Mac, std::uint16_t>>& targets) {
    auto chunk = make_chunk(targets);
    std::lock_guard<std::mutex> lock(mutex_);
    chunk_ = std::move(chunk);
  }
  // Flood bytes the server took a second so far.
  double rate() const {
    return static_cast<double>(sent_.load()) / std::chrono::duration<double>(Clock::now() - started_).count();
  }

 private:
  std::shared_ptr<const std::string> make_chunk(const std::vector<std::pair<Mac, std::uint16_t>>& targets) const {
    const std::string data(512, 'f');
    auto chunk = std::make_shared<std::string>();
    for (int i = 0; i < 32; ++i) {
      const auto& [mac, port] = targets.empty() ? sink_ : targets[static_cast<std::size_t>(i) % targets.size()];
      *chunk += datagram_frame(mac, port, data);
    }
    return chunk;
  }
  void run() {
    struct Out {
      int socket;
      std::shared_ptr<const std::string> chunk;
      std::size_t offset = 0;
    };
    std::vector<Out> outs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const int s : sockets_) outs.push_back(Out{s, chunk_, 0});
    }
    std::vector<pollfd> waits;
    for (const int s : sockets_) waits.push_back(pollfd{s, POLLOUT, 0});
    while (!stop_) {
      std::shared_ptr<const std::string> current;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        current = chunk_;
      }
      bool moved = false;
      for (Out& out : outs) {
        // A new aim starts on a frame boundary: where a chunk ends.
        if (out.offset == out.chunk->size()) {
          out.chunk = current;
          out.offset = 0;
        }
        const ssize_t n = ::send(out.socket, out.chunk->data() + out.offset, out.chunk->size() - out.offset,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          out.offset += static_cast<std::size_t>(n);
          sent_.fetch_add(static_cast<std::uint64_t>(n));
          moved = true;
        }
      }
      if (!moved) ::poll(waits.data(), waits.size(), 10);
    }
  }

  std::vector<int> sockets_;
  std::pair<Mac, std::uint16_t> sink_;
  const Clock::time_point started_ = Clock::now();
  std::mutex mutex_;
  std::shared_ptr<const std::string> chunk_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// Connections opened, logged in (or sent a relay init) and closed again
// shortly after, from 64 /16s (127.100-163.x.x), as many at once as below.
class Churn {
 public:
  Churn(std::uint16_t port, std::uint16_t relay_port)
      : port_(port), relay_port_(relay_port), thread_([this] { run(); }) {}
  ~Churn() {
    stop_ = true;
    thread_.join();
  }
  Churn(const Churn&) = delete;
  Churn& operator=(const Churn&) = delete;

  std::uint64_t opened() const { return opened_.load(); }
  // Connections opened a second so far.
  double rate() const {
    return static_cast<double>(opened()) / std::chrono::duration<double>(Clock::now() - started_).count();
  }

 private:
  static constexpr std::size_t kMatchmakingAtOnce = 220;
  static constexpr std::size_t kRelayAtOnce = 48;
  static constexpr auto kMatchmakingLife = 300ms;
  static constexpr auto kRelayLife = 150ms;

  struct Live {
    int socket = -1;
    bool relay = false;
    bool connected = false;
    Clock::time_point born;
    std::string hello;
    std::string from;
    Mac mac{};
  };

  void start(bool relay) {
    Live live;
    live.relay = relay;
    live.born = Clock::now();
    if (relay) {
      // From a churning player's address: under its MAC every other time,
      // else with no init at all.
      const Live* player = nullptr;
      for (const Live& other : live_) {
        if (!other.relay && other.connected) player = &other;
      }
      if (player == nullptr) return;
      live.from = player->from;
      if (next_ % 2 == 0)
        live.hello = build_relay_init(datagram_init(player->mac, static_cast<std::uint16_t>(1 + next_ % 100)));
    } else {
      live.from = address_of(100 + static_cast<int>(next_ % 64), static_cast<int>(next_ / 64 % 256),
                             1 + static_cast<int>(next_ / 16384 % 250));
      live.mac = matrix_mac(0x43, next_);
      live.hello = build_login(live.mac, "Churn", kProduct) + build_connect("CHURN" + std::to_string(next_ % 8));
    }
    ++next_;
    live.socket = start_connection(live.from, relay ? relay_port_ : port_);
    if (live.socket < 0) return;
    opened_.fetch_add(1);
    live_.push_back(std::move(live));
  }

  void run() {
    std::vector<pollfd> waits;
    char sink[16384];
    while (!stop_) {
      const auto now = Clock::now();
      std::size_t matchmaking = 0;
      std::size_t relay = 0;
      for (Live& live : live_) {
        if (now - live.born >
            (live.relay ? std::chrono::milliseconds(kRelayLife) : std::chrono::milliseconds(kMatchmakingLife))) {
          ::close(live.socket);
          live.socket = -1;
        } else {
          ++(live.relay ? relay : matchmaking);
        }
      }
      std::erase_if(live_, [](const Live& live) { return live.socket < 0; });
      for (int i = 0; i < 16 && matchmaking < kMatchmakingAtOnce; ++i, ++matchmaking) start(false);
      for (int i = 0; i < 8 && relay < kRelayAtOnce; ++i, ++relay) start(true);
      waits.clear();
      for (const Live& live : live_) {
        waits.push_back(pollfd{live.socket, static_cast<short>(live.connected ? POLLIN : POLLOUT), 0});
      }
      ::poll(waits.data(), waits.size(), 1);
      for (std::size_t i = 0; i < waits.size(); ++i) {
        Live& live = live_[i];
        if (waits[i].revents == 0) continue;
        if (!live.connected) {
          int error = 0;
          socklen_t length = sizeof error;
          ::getsockopt(live.socket, SOL_SOCKET, SO_ERROR, &error, &length);
          if (error == 0 && (waits[i].revents & POLLOUT) != 0) {
            live.connected = true;
            if (!live.hello.empty())
              ::send(live.socket, live.hello.data(), live.hello.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            continue;
          }
        } else {
          const ssize_t n = ::recv(live.socket, sink, sizeof sink, MSG_DONTWAIT);
          if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) continue;
        }
        ::close(live.socket);
        live.socket = -1;
      }
      std::erase_if(live_, [](const Live& live) { return live.socket < 0; });
    }
    for (const Live& live : live_) ::close(live.socket);
  }

  const std::uint16_t port_;
  const std::uint16_t relay_port_;
  const Clock::time_point started_ = Clock::now();
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> opened_{0};
  std::vector<Live> live_;
  std::uint32_t next_ = 0;
  std::thread thread_;
};

// A loop on a thread of its own, until destroyed: body runs while its
// argument (the stop flag) is false.
class Background {
 public:
  explicit Background(std::function<void(const std::atomic<bool>&)> body)
      : body_(std::move(body)), thread_([this] { body_(stop_); }) {}
  ~Background() {
    stop_ = true;
    thread_.join();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  std::function<void(const std::atomic<bool>&)> body_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Datagrams of 2,100 bytes to no one from many sockets, each socket one
// every period, the sockets taking turns evenly.
std::unique_ptr<Background> trickle(std::vector<int> sockets, std::chrono::milliseconds period) {
  return std::make_unique<Background>([sockets = std::move(sockets), period](const std::atomic<bool>& stop) {
    const std::string datagram = datagram_frame(matrix_mac(0x4F, 1), 1, std::string(2100, 't'));
    if (sockets.empty()) return;
    const auto step = std::chrono::duration_cast<Clock::duration>(period) / sockets.size();
    auto next = Clock::now();
    for (std::size_t i = 0; !stop; ++i) {
      ::send(sockets[i % sockets.size()], datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      next += step;
      std::this_thread::sleep_until(next);
    }
  });
}

// A byte on one of the sockets, in turn, every 200 ms.
std::unique_ptr<Background> poke(std::vector<int> sockets) {
  return std::make_unique<Background>([sockets = std::move(sockets)](const std::atomic<bool>& stop) {
    for (std::size_t i = 0; !stop && !sockets.empty(); ++i) {
      ::send(sockets[i % sockets.size()], "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      std::this_thread::sleep_for(200ms);
    }
  });
}

// Datagrams of 1 KiB from one socket to one MAC and port at a rate.
std::unique_ptr<Background> pace(int socket, const Mac& to, std::uint16_t port, double bytes_per_second) {
  std::string frame = datagram_frame(to, port, std::string(1024, 'p'));
  const auto step = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(frame.size()) / bytes_per_second));
  return std::make_unique<Background>([socket, frame = std::move(frame), step](const std::atomic<bool>& stop) {
    auto next = Clock::now();
    while (!stop) {
      send_all(socket, frame, Clock::now() + 1s);
      next += step;
      std::this_thread::sleep_until(next);
    }
  });
}

// Connections from 127.201.a.b reach the server as if from 2001:db8:c9::a:b,
// an IPv6 /64 of one dual-stack host whose IPv4 address is 127.200.0.1.
HostSockAddr matrix_dual_stack_address(const HostSockAddr& address) {
  const std::uint8_t* octets = nullptr;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (address.storage.ss_family == AF_INET) {
    std::memcpy(&v4, &address.storage, sizeof v4);
    octets = reinterpret_cast<const std::uint8_t*>(&v4.sin_addr.s_addr);
  } else if (address.storage.ss_family == AF_INET6) {
    std::memcpy(&v6, &address.storage, sizeof v6);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) octets = v6.sin6_addr.s6_addr + 12;
  }
  if (octets == nullptr || octets[0] != 127 || octets[1] != 201) return address;
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = address.storage.ss_family == AF_INET ? v4.sin_port : v6.sin6_port;
  ::inet_pton(AF_INET6, "2001:db8:c9::", &mapped.sin6_addr);
  mapped.sin6_addr.s6_addr[12] = octets[2];
  mapped.sin6_addr.s6_addr[15] = octets[3];
  HostSockAddr result;
  std::memcpy(&result.storage, &mapped, sizeof mapped);
  result.length = sizeof mapped;
  return result;
}

// ---- One phase: a server, its players and its load ----------------------------

struct Phase {
  AdhocServer server;
  std::string address;  // "127.0.0.1:<port>"
  std::uint16_t port = 0;
  std::uint16_t relay = 0;
  Watcher watcher;
  std::vector<int> owned;  // closed at the end, after the load has stopped
  // The load; destroyed first.
  std::vector<std::unique_ptr<StreamPump>> pumps;
  std::unique_ptr<Flood> flood;
  std::unique_ptr<Churn> churn;
  std::unique_ptr<Background> trickling;
  std::unique_ptr<Background> poker;
  std::vector<std::unique_ptr<Background>> pacers;

  Phase() {
    address = bench::start_bench_server(server);
    port = server.status().port;
    relay = relay_port_for(port);
  }
  ~Phase() {
    pacers.clear();
    poker.reset();
    trickling.reset();
    churn.reset();
    flood.reset();
    pumps.clear();
    watcher.stop();
    for (const int s : owned) ::close(s);
    server.stop();
  }
  bool ready() const { return !address.empty(); }

  // What the load's own streams moved a second since the first began.
  double load_stream_rate() const {
    std::uint64_t bytes = 0;
    for (const auto& pump : pumps) bytes += pump->received();
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(Clock::now() - pumps_started).count();
  }
  Clock::time_point pumps_started;

  // Logs a player in whom the watcher keeps reading and pinging; its
  // watcher number, -1 when refused.
  int watched_login(const std::string& from, const Mac& mac, const std::string& group, Player* out = nullptr) {
    Player player = log_in(port, from, mac, group);
    if (out != nullptr) *out = player;
    const int number = watcher.add(player.socket, true);
    return player.admitted ? number : -1;
  }
};

// Waits for a snapshot of the server taken after now (they come every
// 250 ms).
AdhocServerStatus fresh_status(const AdhocServer& server) {
  const std::int64_t since = server.status().uptime_ms;
  AdhocServerStatus status = server.status();
  for (int i = 0; i < 100 && status.uptime_ms <= since + 250; ++i) {
    std::this_thread::sleep_for(10ms);
    status = server.status();
  }
  return status;
}

struct Holding {
  int logins = 0;
  int streams = 0;
  std::vector<int> sockets;  // the watcher's numbers of its idle sockets
};

int still_open(const Watcher& watcher, const std::vector<int>& numbers) {
  int open = 0;
  for (const int number : numbers) open += watcher.closed(number) ? 0 : 1;
  return open;
}

// Holder network h: the /24 127.(20 + h).0.0 in a /16 of its own. Its 16
// players log in from two addresses (8 each) and open datagram sockets, in
// rounds of 32 spread over its players (64 at most each), until a whole
// round is refused (its share is spent) or it holds 1024, a network's most.
// Streaming, two streams between its first two players run flat out first.
Holding hold_network(Phase& phase, int h, bool streaming) {
  Holding holding;
  std::vector<Player> players;
  for (int i = 0; i < 16; ++i) {
    Player player;
    if (phase.watched_login(address_of(20 + h, 0, 1 + i % 2), matrix_mac(0x40, static_cast<std::uint32_t>(h * 64 + i)),
                            "HOLD" + std::to_string(h), &player) >= 0) {
      players.push_back(player);
    }
  }
  holding.logins = static_cast<int>(players.size());
  if (players.size() < 2) return holding;
  if (streaming) {
    for (std::uint16_t j = 0; j < 2; ++j) {
      StreamEnds ends;
      if (open_stream(phase.relay, players[0], static_cast<std::uint16_t>(210 + j), players[1],
                      static_cast<std::uint16_t>(200 + j), ends)
              .empty()) {
        if (phase.pumps.empty()) phase.pumps_started = Clock::now();
        phase.pumps.push_back(std::make_unique<StreamPump>(ends));
        ++holding.streams;
      } else {
        ends.close_all();
      }
    }
  }
  const int most = static_cast<int>(players.size()) * 64;
  int held = 0;
  for (int round = 0; round * 32 < most && held < 1024; ++round) {
    std::vector<int> batch;
    for (int k = round * 32; k < round * 32 + 32 && k < most; ++k) {
      const Player& owner = players[static_cast<std::size_t>(k) % players.size()];
      const auto socket_port = static_cast<std::uint16_t>(100 + k / static_cast<int>(players.size()));
      batch.push_back(
          phase.watcher.add(open_relay(phase.relay, owner.from, datagram_init(owner.mac, socket_port)), false));
    }
    std::this_thread::sleep_for(5ms);
    const int kept = still_open(phase.watcher, batch);
    holding.sockets.insert(holding.sockets.end(), batch.begin(), batch.end());
    held += kept;
    if (kept == 0) break;
  }
  return holding;
}

// count players, player i on 127.(60 + i / 32).(i % 32).1, a network of its
// own in /16s of 32, four to a group, each holding a datagram socket it never
// uses. How many are still in with their socket once all have come (a
// newcomer at the server's total may take an earlier one's place).
int idle_players(Phase& phase, int count) {
  std::vector<std::pair<int, int>> numbers;
  for (int i = 0; i < count; ++i) {
    Player player;
    const Mac mac = matrix_mac(0x41, static_cast<std::uint32_t>(i));
    const int login =
        phase.watched_login(address_of(60 + i / 32, i % 32, 1), mac, "IDLE" + std::to_string(i / 4), &player);
    if (login < 0) continue;
    numbers.emplace_back(login, phase.watcher.add(open_relay(phase.relay, player.from, datagram_init(mac, 5)), false));
  }
  std::this_thread::sleep_for(100ms);
  int holding = 0;
  for (const auto& [login, socket] : numbers) {
    holding += phase.watcher.closed(login) || phase.watcher.closed(socket) ? 0 : 1;
  }
  return holding;
}

// One dual-stack host: 4 players from 127.200.0.1 and 4 from 127.201.0.1
// (seen as 2001:db8:c9::1), 64 datagram sockets each. The sockets each
// family holds.
std::pair<int, int> dual_stack_host(Phase& phase) {
  int held[2] = {0, 0};
  for (int family = 0; family < 2; ++family) {
    const std::string from = family == 0 ? "127.200.0.1" : "127.201.0.1";
    std::vector<int> numbers;
    for (int i = 0; i < 4; ++i) {
      const Mac mac = matrix_mac(0x44, static_cast<std::uint32_t>(family * 4 + i));
      if (phase.watched_login(from, mac, "DUAL", nullptr) < 0) continue;
      for (int k = 0; k < 64; ++k) {
        numbers.push_back(phase.watcher.add(
            open_relay(phase.relay, from, datagram_init(mac, static_cast<std::uint16_t>(100 + k))), false));
        if (k % 32 == 31) std::this_thread::sleep_for(2ms);
      }
    }
    std::this_thread::sleep_for(100ms);
    for (const int number : numbers) held[family] += phase.watcher.closed(number) ? 0 : 1;
  }
  return {held[0], held[1]};
}

// A holder of many IPv4 /16s: 10 networks of 19 players (127.(70 + n).0.1
// and .2, each network in a group of its own), then 60 players each from a
// /16 of its own (127.(130 + i).0.1). How many of them are still in once all
// have come.
int many_networks(Phase& phase) {
  std::vector<int> numbers;
  for (int n = 0; n < 10; ++n) {
    for (int i = 0; i < 19; ++i) {
      numbers.push_back(phase.watched_login(address_of(70 + n, 0, 1 + i / 10),
                                            matrix_mac(0x45, static_cast<std::uint32_t>(n * 32 + i)),
                                            "NET" + std::to_string(n)));
    }
  }
  for (int i = 0; i < 60; ++i) {
    numbers.push_back(phase.watched_login(address_of(130 + i, 0, 1),
                                          matrix_mac(0x45, static_cast<std::uint32_t>(1000 + i)),
                                          "FRESH" + std::to_string(i % 8)));
  }
  std::this_thread::sleep_for(100ms);
  int in = 0;
  for (const int number : numbers) in += number >= 0 && !phase.watcher.closed(number) ? 1 : 0;
  return in;
}

// The flood's 14 players and their sockets, and the sink; false when they
// could not be set up.
bool start_flood(Phase& phase) {
  std::vector<int> sockets;
  for (int i = 0; i < 14; ++i) {
    const Mac mac = matrix_mac(0x42, static_cast<std::uint32_t>(i));
    if (phase.watched_login("127.30.0.1", mac, kHonestGroup) < 0) continue;
    const int s = open_relay(phase.relay, "127.30.0.1", datagram_init(mac, 7));
    if (s < 0) continue;
    phase.watcher.add(::dup(s), false);  // read by the watcher, written by the flood
    phase.owned.push_back(s);
    sockets.push_back(s);
  }
  const Mac sink_mac = matrix_mac(0x42, 100);
  if (phase.watched_login("127.30.0.1", sink_mac, "SINK") < 0) return false;
  const int sink = open_relay(phase.relay, "127.30.0.1", datagram_init(sink_mac, 8), 4096);
  if (sink < 0 || sockets.size() < 14) return false;
  phase.owned.push_back(sink);
  phase.flood = std::make_unique<Flood>(sockets, std::pair<Mac, std::uint16_t>{sink_mac, 8});
  return true;
}

// The receiver of the slow-receiver row, at which the flooders aim from the
// start (datagrams for it before it opens its socket go to no one).
const Mac kSlowReceiver = matrix_mac(0x55, 1);
constexpr std::uint16_t kSlowPort = 30;

// Stuck streams: 32 logins of one /24 (127.21.0.1 and .2) each listen;
// each connects to the 15 after it, the streams are filled once and never
// read, and a byte comes on a listening socket every 200 ms. The streams
// opened.
int stuck_streams(Phase& phase) {
  std::vector<Player> players;
  for (int i = 0; i < 32; ++i) {
    Player player;
    if (phase.watched_login(address_of(21, 0, 1 + i % 2), matrix_mac(0x46, static_cast<std::uint32_t>(i)), "STUCK",
                            &player) >= 0) {
      players.push_back(player);
    }
  }
  if (players.size() < 2) return 0;
  std::vector<int> listeners;
  for (const Player& player : players) {
    const int s = open_relay(phase.relay, player.from, RelayInit{kRelayListen, player.mac, 1, Mac{}, 0});
    listeners.push_back(s);
    if (s >= 0) phase.owned.push_back(s);
  }
  std::this_thread::sleep_for(100ms);
  const std::string block = [] {
    std::string bytes;
    put_u32(bytes, 51200);
    bytes.append(51200, 's');
    return bytes;
  }();
  int streams = 0;
  int refused = 0;  // in a row: the /24's share is spent
  const std::size_t n = players.size();
  for (std::size_t i = 0; i < n && refused < 4; ++i) {
    for (std::size_t k = 1; k < 16 && k < n && refused < 4; ++k) {
      const Player& a = players[i];
      const Player& b = players[(i + k) % n];
      StreamEnds ends;
      if (!open_stream(phase.relay, a, static_cast<std::uint16_t>(100 + k), b, 1, ends,
                       listeners[(i + k) % n]).empty()) {
        ends.close_all();
        ++refused;
        continue;
      }
      refused = 0;
      // Filled once: as much as the kernel takes now; never read. The
      // load's own buffers stay at 64 KiB, so that its kernel memory (which
      // is the host's, beside the server's) does not squeeze every socket.
      const int buffer = 65536;
      ::setsockopt(ends.sender, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
      ::setsockopt(ends.reader, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
      for (int b = 0; b < 64 && ::send(ends.sender, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0; ++b) {
      }
      phase.owned.push_back(ends.sender);
      phase.owned.push_back(ends.reader);
      ++streams;
    }
  }
  std::erase(listeners, -1);
  phase.poker = poke(listeners);
  return streams;
}

// Trickling sockets, each sending one datagram of 2,100 bytes to no one
// every period: one each of count logins on IPv4 /16s of their own
// (127.(20 + k).0.1), or (per_login > 1) per_login each of 32 logins on
// eight /16s (127.40-47.0.1-4). The sockets opened.
int trickling_sockets(Phase& phase, int count, int per_login, std::chrono::milliseconds period) {
  std::vector<int> sockets;
  for (int k = 0; k < count; ++k) {
    const std::string from =
        per_login > 1 ? address_of(40 + k / 4, 0, 1 + k % 4) : address_of(20 + k, 0, 1);
    const Mac mac = matrix_mac(0x47, static_cast<std::uint32_t>(k));
    if (phase.watched_login(from, mac, "TRICKLE") < 0) continue;
    for (int p = 0; p < per_login; ++p) {
      const int s = open_relay(phase.relay, from, datagram_init(mac, static_cast<std::uint16_t>(1 + p)));
      if (s < 0) continue;
      phase.watcher.add(::dup(s), false);  // read by the watcher, written by the trickle
      phase.owned.push_back(s);
      sockets.push_back(s);
      if (sockets.size() % 32 == 0) std::this_thread::sleep_for(2ms);
    }
  }
  std::this_thread::sleep_for(100ms);
  const int opened = static_cast<int>(sockets.size());
  phase.trickling = trickle(std::move(sockets), period);
  return opened;
}

// Flooders of the slow receiver, each on an IPv4 /16 of its own
// (127.(61 + f).0.1), sending it 1 KiB datagrams at 300 KB/s each (one
// alone: 800 KB/s). The flooders set up.
int slow_receiver_flooders(Phase& phase, int count) {
  int started = 0;
  for (int f = 0; f < count; ++f) {
    const std::string from = address_of(61 + f, 0, 1);
    const Mac mac = matrix_mac(0x48, static_cast<std::uint32_t>(f));
    if (phase.watched_login(from, mac, kHonestGroup) < 0) continue;
    const int s = open_relay(phase.relay, from, datagram_init(mac, kSlowPort));
    if (s < 0) continue;
    phase.watcher.add(::dup(s), false);
    phase.owned.push_back(s);
    phase.pacers.push_back(pace(s, kSlowReceiver, kSlowPort, count == 1 ? 800e3 : 300e3));
    ++started;
  }
  return started;
}

// ---- The honest rows ----------------------------------------------------------

// Aims the flood, when there is one, for as long as it lives.
struct Aim {
  Phase& phase;
  Aim(Phase& p, const std::vector<std::pair<Mac, std::uint16_t>>& targets) : phase(p) {
    if (phase.flood) phase.flood->aim(targets);
  }
  ~Aim() {
    if (phase.flood) phase.flood->aim({});
  }
};

// Closes a player's connection that no one else owns.
void leave(Player& player) {
  if (player.socket >= 0) ::close(player.socket);
  player.socket = -1;
}

// Two players of a network of their own (127.<b>.<c>.1 and .2) in the honest
// group; empty when both are in, else why not.
std::string log_in_pair(Phase& phase, int b, int c, std::uint32_t first_mac, Player& one, Player& two) {
  one = log_in(phase.port, address_of(b, c, 1), matrix_mac(0x50, first_mac), kHonestGroup);
  two = log_in(phase.port, address_of(b, c, 2), matrix_mac(0x50, first_mac + 1), kHonestGroup);
  if (one.admitted && two.admitted) return {};
  return "an honest player's login was refused";
}

void relay_sockets_row(Phase& phase, Outcome& out, bool loaded) {
  const Mac mac = matrix_mac(0x50, 1);
  Player player = log_in(phase.port, "127.17.0.1", mac, kHonestGroup);
  int kept = 0;
  if (player.admitted) {
    std::vector<int> sockets;
    for (std::uint16_t k = 0; k < 16; ++k) {
      sockets.push_back(open_relay(phase.relay, player.from, datagram_init(mac, static_cast<std::uint16_t>(400 + k))));
    }
    std::this_thread::sleep_for(200ms);
    for (const int s : sockets) {
      kept += s >= 0 && !peer_closed(s) ? 1 : 0;
      if (s >= 0) ::close(s);
    }
    if (kept < 16) problem(out, loaded, std::to_string(16 - kept) + " of 16 honest relay sockets were refused");
  } else {
    problem(out, loaded, "the login of the player opening relay sockets was refused");
  }
  leave(player);
  figure(out, loaded, "relay_sockets", kept);
}

// count streams at once, each between two players of a network of their own
// (127.10.i.1 and .2), measured over the window once all run.
void stream_row(Phase& phase, Outcome& out, bool loaded, int count, const std::string& name) {
  std::vector<Player> players;
  std::vector<std::unique_ptr<StreamPump>> pumps;
  std::string why;
  for (int i = 0; i < count; ++i) {
    Player a;
    Player b;
    const std::string refused = log_in_pair(phase, 10, i, static_cast<std::uint32_t>(100 + 2 * i), a, b);
    players.push_back(a);
    players.push_back(b);
    if (!refused.empty()) {
      why = refused;
      continue;
    }
    StreamEnds ends;
    const std::string failed = open_stream(phase.relay, a, 10, b, 20, ends);
    if (!failed.empty()) {
      ends.close_all();
      why = failed;
      continue;
    }
    pumps.push_back(std::make_unique<StreamPump>(ends));
  }
  double total = 0;
  double slowest = 0;
  if (!pumps.empty()) {
    std::this_thread::sleep_for(window(100ms));
    std::vector<std::uint64_t> before;
    for (const auto& pump : pumps) before.push_back(pump->received());
    const auto start = Clock::now();
    std::this_thread::sleep_for(window(count > 1 ? 600ms : 400ms));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    slowest = -1;
    for (std::size_t i = 0; i < pumps.size(); ++i) {
      const double rate = static_cast<double>(pumps[i]->received() - before[i]) / 1e6 / seconds;
      total += rate;
      slowest = slowest < 0 ? rate : std::min(slowest, rate);
    }
  }
  if (static_cast<int>(pumps.size()) < count) {
    problem(out, loaded,
            name + ": " + std::to_string(count - static_cast<int>(pumps.size())) + " of " + std::to_string(count) +
                " streams could not be opened (" + why + ")");
    slowest = 0;
  }
  pumps.clear();
  for (Player& player : players) leave(player);
  figure(out, loaded, name + "_MBps", total);
  if (count > 1) figure(out, loaded, name + "_slowest_MBps", slowest);
}

// Sends probes from one datagram socket to another until one arrives; false
// when none did within the wait.
bool probe_datagrams(int from, const Mac& to, std::uint16_t port, FrameReader& at, const Mac& sender) {
  const std::string probe = datagram_frame(to, port, "probe");
  const auto deadline = Clock::now() + 3s;
  while (Clock::now() < deadline) {
    if (!send_all(from, probe)) return false;
    const auto wait = Clock::now() + 50ms;
    while (auto frame = at.next(wait)) {
      if (frame->mac == sender) return true;
    }
    if (at.closed()) return false;
  }
  return false;
}

std::string sequence_data(std::uint32_t sequence, std::size_t size) {
  std::string data;
  put_u32(data, sequence);
  data.resize(std::max<std::size_t>(size, 4), 'h');
  return data;
}

std::uint32_t sequence_of(const std::string& data) {
  return data.size() < 4 ? 0xFFFFFFFFu : get_u32(reinterpret_cast<const std::uint8_t*>(data.data()));
}

// Waits for the frame from sender carrying sequence, passing over others.
bool await_sequence(FrameReader& reader, const Mac& sender, std::uint32_t sequence, Clock::time_point deadline) {
  while (auto frame = reader.next(deadline)) {
    if (frame->mac == sender && sequence_of(frame->data) == sequence) return true;
  }
  return false;
}

void rtt_row(Phase& phase, Outcome& out, bool loaded) {
  Player a;
  Player b;
  std::string why = log_in_pair(phase, 11, 0, 300, a, b);
  std::vector<double> trips;
  int lost = 0;
  int sa = -1;
  int sb = -1;
  if (why.empty()) {
    sa = open_relay(phase.relay, a.from, datagram_init(a.mac, 9));
    sb = open_relay(phase.relay, b.from, datagram_init(b.mac, 9));
    if (sa < 0 || sb < 0) why = "a relay connection could not be made";
  }
  if (why.empty()) {
    FrameReader at_a(sa);
    FrameReader at_b(sb);
    Aim aim(phase, {{a.mac, 9}, {b.mac, 9}});
    if (!probe_datagrams(sa, b.mac, 9, at_b, a.mac) || !probe_datagrams(sb, a.mac, 9, at_a, b.mac)) {
      why = peer_closed(sa) || peer_closed(sb) ? "an honest datagram socket was refused"
                                               : "no datagram got through between two honest players";
    } else {
      const auto until = Clock::now() + window(1000ms);
      for (std::uint32_t sequence = 1; sequence <= 300 && Clock::now() < until; ++sequence) {
        const auto start = Clock::now();
        const auto deadline = start + 300ms;
        if (!send_all(sa, datagram_frame(b.mac, 9, sequence_data(sequence, 512))) ||
            !await_sequence(at_b, a.mac, sequence, deadline) ||
            !send_all(sb, datagram_frame(a.mac, 9, sequence_data(sequence, 512))) ||
            !await_sequence(at_a, b.mac, sequence, deadline)) {
          ++lost;
          continue;
        }
        trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    }
  }
  if (sa >= 0) ::close(sa);
  if (sb >= 0) ::close(sb);
  leave(a);
  leave(b);
  if (!why.empty()) problem(out, loaded, "round trip: " + why);
  if (lost > 0) problem(out, loaded, "round trip: " + std::to_string(lost) + " datagrams lost");
  std::sort(trips.begin(), trips.end());
  const auto at = [&](double share) {
    return trips.empty() ? -1.0 : trips[std::min(trips.size() - 1, static_cast<std::size_t>(share * trips.size()))];
  };
  figure(out, loaded, "rtt_us", at(0.5));
  figure(out, loaded, "rtt_p99_us", at(0.99));
  figure(out, loaded, "rtt_lost", lost);
}

void burst_row(Phase& phase, Outcome& out, bool loaded) {
  constexpr int kBurst = 256;
  Player a;
  Player b;
  std::string why = log_in_pair(phase, 12, 0, 310, a, b);
  int sa = -1;
  int sb = -1;
  int arrived = 0;
  double last_ms = -1;
  if (why.empty()) {
    sa = open_relay(phase.relay, a.from, datagram_init(a.mac, 11));
    sb = open_relay(phase.relay, b.from, datagram_init(b.mac, 11));
    if (sa < 0 || sb < 0) why = "a relay connection could not be made";
  }
  if (why.empty()) {
    FrameReader at_b(sb);
    Aim aim(phase, {{b.mac, 11}});
    if (!probe_datagrams(sa, b.mac, 11, at_b, a.mac)) {
      why = peer_closed(sa) || peer_closed(sb) ? "an honest datagram socket was refused"
                                               : "no datagram got through between two honest players";
    } else {
      std::string burst;
      for (std::uint32_t k = 0; k < kBurst; ++k) burst += datagram_frame(b.mac, 11, sequence_data(k, 4096));
      const auto start = Clock::now();
      std::thread sending([&] { send_all(sa, burst, Clock::now() + 10s); });
      std::set<std::uint32_t> got;
      auto last = start;
      while (static_cast<int>(got.size()) < kBurst && Clock::now() < std::min(last + 1s, start + 10s)) {
        const auto frame = at_b.next(std::min(last + 1s, start + 10s));
        if (!frame) break;
        if (frame->mac == a.mac && frame->data.size() == 4096) {
          got.insert(sequence_of(frame->data));
          last = Clock::now();
        }
      }
      sending.join();
      arrived = static_cast<int>(got.size());
      last_ms = std::chrono::duration<double, std::milli>(last - start).count();
    }
  }
  if (sa >= 0) ::close(sa);
  if (sb >= 0) ::close(sb);
  leave(a);
  leave(b);
  if (!why.empty()) problem(out, loaded, "burst: " + why);
  figure(out, loaded, "burst_pct", 100.0 * arrived / kBurst);
  figure(out, loaded, "burst_ms", last_ms);
}

void pdp_row(Phase& phase, Outcome& out, bool loaded) {
  const std::uint32_t datagrams = bench_runs_once() ? 20 : 100;
  const Mac receiver_mac = matrix_mac(0x50, 401);
  Player sender = log_in(phase.port, "127.18.0.1", matrix_mac(0x50, 400), kHonestGroup);
  std::string why = sender.admitted ? "" : "the sender's login was refused";
  std::set<std::uint32_t> got;
  int out_socket = -1;
  {
    AdhocClient receiver;
    std::int32_t id = 0;
    if (why.empty()) {
      receiver.configure(LinkConfig{phase.address, "Rita", receiver_mac, kProduct});
      receiver.join_group(kHonestGroup);
      const bool joined = bench::wait_for(
          [&] {
            for (const AdhocPeer& peer : receiver.peers()) {
              if (peer.mac == sender.mac) return true;
            }
            return false;
          },
          std::chrono::microseconds(1000));
      if (!joined) why = "the receiving game did not join the group";
    }
    if (why.empty()) {
      id = receiver.open_pdp(20, 32768);
      out_socket = open_relay(phase.relay, sender.from, datagram_init(sender.mac, 21));
      if (id == 0 || out_socket < 0) why = "a datagram socket could not be made";
    }
    const auto pop_all = [&](bool count) {
      bool any = false;
      while (auto datagram = receiver.pop_pdp(id)) {
        if (datagram->mac != sender.mac) continue;
        any = true;
        if (count && datagram->payload.size() == 4096) got.insert(sequence_of(datagram->payload));
      }
      return any;
    };
    if (why.empty()) {
      Aim aim(phase, {{receiver_mac, 20}});
      const std::string probe = datagram_frame(receiver_mac, 20, "probe");
      bool ready = false;
      for (const auto until = Clock::now() + 5s; !ready && Clock::now() < until;) {
        send_all(out_socket, probe);
        std::this_thread::sleep_for(20ms);
        ready = pop_all(false);
      }
      if (!ready) {
        why = "no datagram reached the game's socket";
      } else {
        std::this_thread::sleep_for(50ms);
        pop_all(false);
        std::atomic<bool> sent{false};
        std::thread sending([&] {
          auto next = Clock::now();
          for (std::uint32_t k = 0; k < datagrams; ++k) {
            send_all(out_socket, datagram_frame(receiver_mac, 20, sequence_data(k, 4096)));
            next += 10ms;
            std::this_thread::sleep_until(next);
          }
          sent = true;
        });
        // The game takes what is queued once a frame.
        std::optional<Clock::time_point> done;
        while (!done || Clock::now() < *done + 300ms) {
          std::this_thread::sleep_for(16ms);
          pop_all(true);
          if (!done && sent) done = Clock::now();
        }
        sending.join();
      }
    }
    if (id != 0) receiver.close_pdp(id);
    receiver.shutdown();
  }
  if (out_socket >= 0) ::close(out_socket);
  leave(sender);
  if (!why.empty()) problem(out, loaded, "datagrams to a game: " + why);
  figure(out, loaded, "pdp_pct", 100.0 * static_cast<double>(got.size()) / datagrams);
}

// The server thread's CPU beside the load while the honest players do
// nothing, over the window.
void idle_cpu_row(Phase& phase, Outcome& out, bool loaded) {
  const AdhocServerStatus before = fresh_status(phase.server);
  std::this_thread::sleep_for(window(1000ms));
  const AdhocServerStatus after = fresh_status(phase.server);
  const double wall_ns = static_cast<double>(after.uptime_ms - before.uptime_ms) * 1e6;
  figure(out, loaded, "server_cpu_pct",
         wall_ns > 0 ? 100.0 * static_cast<double>(after.thread_cpu_ns - before.thread_cpu_ns) / wall_ns : -1);
}

// A receiver whose link takes 500 KB/s (its socket takes 5,000 bytes every
// 10 ms, into a small buffer) and an honest player who sends it 20
// datagrams of 256 bytes a second over the window: the share of them that
// arrive and their delay (median and 95th percentile, in ms).
void slow_receiver_row(Phase& phase, Outcome& out, bool loaded) {
  Player receiver = log_in(phase.port, "127.19.0.1", kSlowReceiver, kHonestGroup);
  Player sender = log_in(phase.port, "127.19.1.1", matrix_mac(0x55, 2), kHonestGroup);
  std::string why = receiver.admitted && sender.admitted ? "" : "a login was refused";
  int sr = -1;
  int ss = -1;
  if (why.empty()) {
    sr = open_relay(phase.relay, receiver.from, datagram_init(kSlowReceiver, kSlowPort), 4096);
    ss = open_relay(phase.relay, sender.from, datagram_init(sender.mac, kSlowPort));
    if (sr < 0 || ss < 0) why = "a relay connection could not be made";
  }
  const int count = std::max(4, static_cast<int>(window(2000ms) / 50ms));
  std::vector<Clock::time_point> sent(static_cast<std::size_t>(count));
  std::vector<double> delays;
  if (why.empty()) {
    std::this_thread::sleep_for(200ms);
    std::string pending;
    const auto start = Clock::now();
    const auto end = start + 50ms * count + 1s;
    auto tick = start;
    int next = 0;
    std::vector<bool> got(static_cast<std::size_t>(count), false);
    while (Clock::now() < end) {
      tick += 10ms;
      std::this_thread::sleep_until(tick);
      while (next < count && Clock::now() >= start + 50ms * next) {
        sent[static_cast<std::size_t>(next)] = Clock::now();
        send_all(ss, datagram_frame(kSlowReceiver, kSlowPort, sequence_data(static_cast<std::uint32_t>(next), 256)));
        ++next;
      }
      char chunk[5000];
      const ssize_t n = ::recv(sr, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) pending.append(chunk, static_cast<std::size_t>(n));
      std::size_t at = 0;
      while (pending.size() - at >= kDatagramHeaderLength) {
        const DatagramHeader header = parse_datagram_header(reinterpret_cast<const std::uint8_t*>(pending.data()) + at);
        if (pending.size() - at - kDatagramHeaderLength < header.length) break;
        if (header.mac == sender.mac && header.length == 256) {
          const std::uint32_t k = sequence_of(pending.substr(at + kDatagramHeaderLength, 4));
          if (k < static_cast<std::uint32_t>(count) && !got[k]) {
            got[k] = true;
            delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent[k]).count());
          }
        }
        at += kDatagramHeaderLength + header.length;
      }
      pending.erase(0, at);
    }
  }
  if (sr >= 0) ::close(sr);
  if (ss >= 0) ::close(ss);
  leave(receiver);
  leave(sender);
  if (!why.empty()) problem(out, loaded, "slow receiver: " + why);
  std::sort(delays.begin(), delays.end());
  const auto at = [&](double share) {
    return delays.empty() ? -1.0 : delays[std::min(delays.size() - 1, static_cast<std::size_t>(share * delays.size()))];
  };
  figure(out, loaded, "slow_pct", 100.0 * static_cast<double>(delays.size()) / count);
  figure(out, loaded, "slow_ms", at(0.5));
  figure(out, loaded, "slow_p95_ms", at(0.95));
}

// A newcomer logs in; its watcher number, for whether it stayed.
int login_row(Phase& phase, Outcome& out, bool loaded, const std::string& name, const std::string& from,
              std::uint32_t mac) {
  Player player;
  const int number = phase.watched_login(from, matrix_mac(0x53, mac), kHonestGroup, &player);
  if (!player.admitted) problem(out, loaded, name + ": the newcomer from " + from + " was refused");
  figure(out, loaded, name + "_admitted", player.admitted ? 1 : 0);
  figure(out, loaded, name + "_ms", player.admitted ? player.login_ms : -1);
  return number;
}

// The honest players who are in before the load: a LAN party of 20 on one
// /24 (two addresses), and 20 players on /24s of one provider's /16.
struct Regulars {
  std::vector<std::pair<Player, int>> lan;
  std::vector<std::pair<Player, int>> provider;
};

Regulars log_in_regulars(Phase& phase) {
  Regulars regulars;
  for (int i = 0; i < 20; ++i) {
    Player player;
    const int number = phase.watched_login(address_of(15, 0, 1 + i / 10),
                                           matrix_mac(0x51, static_cast<std::uint32_t>(i)), "LANPARTY", &player);
    regulars.lan.emplace_back(player, number);
  }
  for (int i = 0; i < 20; ++i) {
    Player player;
    const int number =
        phase.watched_login(address_of(16, i, 1), matrix_mac(0x52, static_cast<std::uint32_t>(i)), "PROVIDER", &player);
    regulars.provider.emplace_back(player, number);
  }
  return regulars;
}

void regulars_row(Phase& phase, Outcome& out, bool loaded, const Regulars& regulars) {
  int closed[2] = {0, 0};
  std::vector<const Player*> gone;
  for (int group = 0; group < 2; ++group) {
    for (const auto& [player, number] : group == 0 ? regulars.lan : regulars.provider) {
      if (number >= 0 && !phase.watcher.closed(number)) continue;
      ++closed[group];
      gone.push_back(&player);
    }
  }
  int back = 0;
  for (std::size_t i = 0; i < gone.size(); ++i) {
    const bool lan = i < static_cast<std::size_t>(closed[0]);
    back += phase.watched_login(gone[i]->from, gone[i]->mac, lan ? "LANPARTY" : "PROVIDER") >= 0 ? 1 : 0;
  }
  if (closed[0] + closed[1] > 0) {
    problem(out, loaded,
            std::to_string(closed[0]) + " of 20 LAN players and " + std::to_string(closed[1]) +
                " of 20 provider players were closed; " + std::to_string(back) + " of them got back in");
  }
  figure(out, loaded, "lan_closed", closed[0]);
  figure(out, loaded, "provider_closed", closed[1]);
  figure(out, loaded, "back", back);
}

// ---- The columns --------------------------------------------------------------

enum class Load {
  kNothing,
  kIdleHolders,
  kStreamingHolders,
  kIdlePlayers,
  kFlood,
  kChurn,
  kDualStack,
  kManyNetworks,
  kStuck,
  kTrickle,
  kTrickleMany,
  kTrickleStaggered,
  kFlooders,
};

struct Column {
  const char* name;
  Load load;
  int count;
  const char* provider_newcomer;  // a /24 of its own in the load's /16
};

const Column kColumns[] = {
    {"nothing", Load::kNothing, 0, "127.14.200.1"},
    {"idle_holders_1", Load::kIdleHolders, 1, "127.20.200.1"},
    {"idle_holders_2", Load::kIdleHolders, 2, "127.20.200.1"},
    {"idle_holders_3", Load::kIdleHolders, 3, "127.20.200.1"},
    {"streaming_holders_1", Load::kStreamingHolders, 1, "127.20.200.1"},
    {"streaming_holders_2", Load::kStreamingHolders, 2, "127.20.200.1"},
    {"streaming_holders_3", Load::kStreamingHolders, 3, "127.20.200.1"},
    {"idle_players_31", Load::kIdlePlayers, 31, "127.60.200.1"},
    {"idle_players_255", Load::kIdlePlayers, 255, "127.60.200.1"},
    {"flood", Load::kFlood, 14, "127.30.200.1"},
    {"churn", Load::kChurn, 0, "127.100.250.9"},
    {"dual_stack", Load::kDualStack, 0, "127.200.200.1"},
    {"many_networks", Load::kManyNetworks, 0, "127.70.200.1"},
    {"stuck", Load::kStuck, 32, "127.21.200.1"},
    {"trickle_100", Load::kTrickle, 100, "127.20.200.1"},
    {"trickle_150", Load::kTrickle, 150, "127.20.200.1"},
    {"trickle_2000", Load::kTrickleMany, 32, "127.40.200.1"},
    {"trickle_2000_staggered", Load::kTrickleStaggered, 32, "127.40.200.1"},
    {"flooders_1", Load::kFlooders, 1, "127.61.200.1"},
    {"flooders_2", Load::kFlooders, 2, "127.61.200.1"},
    {"flooders_4", Load::kFlooders, 4, "127.61.200.1"},
};

// Sets the column's load up; false when none of it could be.
bool set_up_load(Phase& phase, const Column& column, Outcome& out) {
  switch (column.load) {
    case Load::kNothing:
      return true;
    case Load::kIdleHolders:
    case Load::kStreamingHolders: {
      std::vector<Holding> holdings;
      for (int h = 0; h < column.count; ++h) {
        holdings.push_back(hold_network(phase, h, column.load == Load::kStreamingHolders));
      }
      // What each holds once all have come (a later one may have taken
      // places of an earlier one).
      std::this_thread::sleep_for(100ms);
      int total = 0;
      std::string held;
      for (std::size_t h = 0; h < holdings.size(); ++h) {
        const int sockets = still_open(phase.watcher, holdings[h].sockets);
        total += sockets;
        held +=
            (h == 0 ? "" : ", ") + std::to_string(holdings[h].logins) + " logins and " + std::to_string(sockets) +
            " idle sockets" +
            (column.load == Load::kStreamingHolders ? " and " + std::to_string(holdings[h].streams) + " streams" : "");
        out.figures["load_sockets_" + std::to_string(h + 1)] = sockets;
      }
      out.notes.push_back("holders: " + held);
      return total > 0;
    }
    case Load::kIdlePlayers: {
      const int holding = idle_players(phase, column.count);
      out.figures["load_players"] = holding;
      if (holding < column.count) {
        out.notes.push_back(std::to_string(holding) + " of " + std::to_string(column.count) +
                            " idle players are in with a socket");
      }
      return holding > 0;
    }
    case Load::kFlood:
      if (!start_flood(phase)) return false;
      return true;
    case Load::kChurn:
      phase.churn = std::make_unique<Churn>(phase.port, phase.relay);
      std::this_thread::sleep_for(500ms);
      return phase.churn->opened() > 0;
    case Load::kDualStack: {
      const auto [v4, v6] = dual_stack_host(phase);
      out.figures["load_sockets_ipv4"] = v4;
      out.figures["load_sockets_ipv6"] = v6;
      out.notes.push_back("dual-stack host: " + std::to_string(v4) + " IPv4 and " + std::to_string(v6) +
                          " IPv6 sockets");
      return v4 + v6 > 0;
    }
    case Load::kManyNetworks: {
      const int in = many_networks(phase);
      out.notes.push_back(std::to_string(in) + " of the holder's 250 players are in");
      return in > 0;
    }
    case Load::kStuck: {
      const int streams = stuck_streams(phase);
      out.notes.push_back(std::to_string(streams) + " stuck streams");
      return streams > 0;
    }
    case Load::kTrickle:
    case Load::kTrickleMany:
    case Load::kTrickleStaggered: {
      const int per_login = column.load == Load::kTrickle ? 1 : 64;
      const auto period = column.load == Load::kTrickleStaggered ? 2500ms : 1000ms;
      const int sockets = trickling_sockets(phase, column.count, per_login, period);
      out.notes.push_back(std::to_string(sockets) + " trickling sockets");
      return sockets > 0;
    }
    case Load::kFlooders: {
      const int flooders = slow_receiver_flooders(phase, column.count);
      out.notes.push_back(std::to_string(flooders) + " flooders of the slow receiver");
      return flooders > 0;
    }
  }
  return false;
}

void run_column(Outcome& out, const Column& column) {
  if (column.load == Load::kDualStack) map_server_addresses_for_testing(&matrix_dual_stack_address);
  for (const bool loaded : {false, true}) {
    Phase phase;
    if (!phase.ready()) {
      out.error = "cannot start a server on loopback";
      return;
    }
    const Regulars regulars = log_in_regulars(phase);
    for (const auto* group : {&regulars.lan, &regulars.provider}) {
      for (const auto& [player, number] : *group) {
        if (number < 0) problem(out, loaded, "a player who was in before the load (" + player.from + ") was refused");
      }
    }
    if (loaded) {
      if (!set_up_load(phase, column, out)) {
        out.error = std::string("cannot set up the load \"") + column.name + "\"";
        return;
      }
      const AdhocServerStatus status = fresh_status(phase.server);
      out.figures["load_players_in"] = static_cast<double>(status.players.size());
      out.figures["load_relay_connections"] = static_cast<double>(status.relay_connections);
    } else {
      out.figures["budget_MiB"] = static_cast<double>(fresh_status(phase.server).relay_kernel_budget) / (1 << 20);
    }
    idle_cpu_row(phase, out, loaded);
    relay_sockets_row(phase, out, loaded);
    stream_row(phase, out, loaded, 1, "stream1");
    stream_row(phase, out, loaded, 8, "stream8");
    rtt_row(phase, out, loaded);
    burst_row(phase, out, loaded);
    pdp_row(phase, out, loaded);
    slow_receiver_row(phase, out, loaded);
    const int fresh = login_row(phase, out, loaded, "login", "127.13.0.1", 1);
    const int provider = login_row(phase, out, loaded, "login_provider", column.provider_newcomer, 2);
    if (loaded && phase.churn) out.figures["load_churn_per_s"] = phase.churn->rate();
    if (loaded && phase.flood) out.figures["load_flood_MBps"] = phase.flood->rate() / 1e6;
    if (loaded && !phase.pumps.empty()) out.figures["load_streams_MBps"] = phase.load_stream_rate();
    std::this_thread::sleep_for(300ms);
    figure(out, loaded, "login_stayed", fresh >= 0 && !phase.watcher.closed(fresh) ? 1 : 0);
    figure(out, loaded, "login_provider_stayed", provider >= 0 && !phase.watcher.closed(provider) ? 1 : 0);
    regulars_row(phase, out, loaded, regulars);
    figure(out, loaded, "longest_cycle_ms",
           static_cast<double>(fresh_status(phase.server).longest_cycle_ns) / 1e6);
    if (!out.error.empty()) return;
  }
}

void BM_AdhocHonestService(benchmark::State& state, const Column& column, bool isolated) {
  for (auto _ : state) {
    const Outcome outcome = run_cell(isolated, [&](Outcome& out) { run_column(out, column); });
    if (!outcome.error.empty()) {
      state.SkipWithError(outcome.error.c_str());
      return;
    }
    for (const auto& [name, value] : outcome.figures) state.counters[name] = value;
    std::string label;
    for (const std::string& note : outcome.notes) label += (label.empty() ? "" : "; ") + note;
    state.SetLabel(label);
  }
}

// ---- Local discovery ----------------------------------------------------------

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  return ntohs(address.sin_port);
}

DiscoverySeams loopback_seams(std::uint16_t port) {
  DiscoverySeams seams;
  seams.discovery_port = port;
  seams.limited_broadcast = INADDR_LOOPBACK;
  seams.interfaces = [] { return std::vector<NetInterfaceInfo>{}; };
  return seams;
}

// Made-up hosts re-announced from 16 sender addresses (127.0.20.1-16), in
// turn, at the rate given, until destroyed.
class Spoofer {
 public:
  Spoofer(std::uint16_t port, std::uint32_t hosts, int per_second)
      : port_(port), hosts_(hosts), per_second_(per_second), thread_([this] { run(); }) {}
  ~Spoofer() {
    stop_ = true;
    thread_.join();
  }
  Spoofer(const Spoofer&) = delete;
  Spoofer& operator=(const Spoofer&) = delete;

 private:
  void run() {
    std::vector<int> senders;
    for (std::uint32_t k = 0; k < 16; ++k) {
      const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(0x7F001401 + k);
      ::bind(s, reinterpret_cast<const sockaddr*>(&from), sizeof from);
      senders.push_back(s);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto next = Clock::now();
    for (std::uint32_t n = 0; !stop_; ++n) {
      const std::uint32_t host = n % hosts_;
      const auto bytes = write_announcement(
          Announcement{"Fake " + std::to_string(host), kProduct, 27312, 27313, 4, 0x10000001u + 2 * host});
      ::sendto(senders[host % 16], bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      next += std::chrono::microseconds(1'000'000 / per_second_);
      std::this_thread::sleep_until(next);
    }
    for (const int s : senders) ::close(s);
  }

  const std::uint16_t port_;
  const std::uint32_t hosts_;
  const int per_second_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A listener on loopback, the spoofer (hosts made up, at per_second; none for
// 0) running first until each of its hosts has been heard twice, then an
// honest host that starts announcing once a second: the time until the
// listener lists it, and the share of looks (one per 16 ms frame) that list
// it, watched for 5 s from its first listing on, 30 s at most: beside many
// made-up hosts its first listing may take several announcements.
void discovery_phase(Outcome& out, bool loaded, std::uint32_t hosts, int per_second) {
  const std::uint16_t port = free_udp_port();
  AdhocDiscovery listener(loopback_seams(port));
  listener.start_listening();
  if (!bench::wait_for([&] { return listener.status().listening; })) {
    out.error = "cannot listen for announcements on loopback";
    return;
  }
  std::unique_ptr<Spoofer> spoofer;
  if (hosts > 0) {
    spoofer = std::make_unique<Spoofer>(port, hosts, per_second);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000 * hosts / static_cast<std::uint32_t>(per_second) + 500));
  }
  AdhocDiscovery host(loopback_seams(port));
  host.start_announcing(free_udp_port(), [] { return Announcement{"Honest game", kProduct, 0, 0, 2, 0}; });
  const auto start = Clock::now();
  double first_ms = -1;
  int looks = 0;
  int listed = 0;
  auto until = start + 30s;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(16ms);
    ++looks;
    for (const HeardHost& heard : listener.heard_hosts()) {
      if (heard.name != "Honest game") continue;
      ++listed;
      if (first_ms < 0) {
        first_ms = ms_since(start);
        until = std::min(until, Clock::now() + 5s);
      }
      break;
    }
  }
  host.shutdown();
  spoofer.reset();
  listener.shutdown();
  if (first_ms < 0) problem(out, loaded, "the honest host was never listed");
  figure(out, loaded, "listed_first_ms", first_ms);
  figure(out, loaded, "listed_pct", 100.0 * listed / std::max(looks, 1));
}

// Arguments: made-up hosts (0: none) and their announcements a second.
void BM_AdhocHonestDiscovery(benchmark::State& state) {
  const auto hosts = static_cast<std::uint32_t>(state.range(0));
  const auto per_second = static_cast<int>(state.range(1));
  for (auto _ : state) {
    const Outcome outcome = run_cell(false, [&](Outcome& out) {
      discovery_phase(out, false, 0, 0);
      if (out.error.empty()) discovery_phase(out, true, hosts, per_second);
    });
    if (!outcome.error.empty()) {
      state.SkipWithError(outcome.error.c_str());
      return;
    }
    for (const auto& [name, value] : outcome.figures) state.counters[name] = value;
    std::string label;
    for (const std::string& note : outcome.notes) label += (label.empty() ? "" : "; ") + note;
    state.SetLabel(label);
  }
}
BENCHMARK(BM_AdhocHonestDiscovery)
    ->Args({0, 0})       // nothing
    ->Args({64, 16})     // 64 made-up hosts re-announced, 16 announcements a second
    ->Args({1000, 250})  // 1,000 made-up hosts, each every 4 s
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

[[maybe_unused]] const bool registered = [] {
  for (const bool isolated : {false, true}) {
    for (const Column& column : kColumns) {
      const std::string name =
          std::string("BM_AdhocHonestService/") + column.name + (isolated ? "/namespace" : "/host");
      benchmark::RegisterBenchmark(
          name.c_str(),
          [&column, isolated](benchmark::State& state) { BM_AdhocHonestService(state, column, isolated); })
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  return true;
}();

}  // namespace
}  // namespace velmora::adhoc::service_matrix
