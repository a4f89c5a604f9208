/*
 * Plays the far end of a client's TCP connection from the test thread, over blocking sockets on
 * 127.0.0.1. A listening socket hands out accepted connections as move-only owners of a
 * descriptor, which send raw bytes or read messages cut by opcode. Two clocks are in play: waits
 * are bounded by the real steady clock, while the client is given a manual one that moves when a
 * test advances it. Log lines lose their time stamps before tests search or count them, or read
 * delays out of them. A server that cannot listen records a test failure and keeps port 0.
 */
#include "client_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "adhoc/adhoc_log.h"

namespace velmora::adhoc::testing {
namespace {

constexpr int kWaitMs = 10000;

std::int64_t client_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Finds the port the kernel chose for a bind to port 0. If getsockname fails, the zeroed address
// makes the answer 0.
std::uint16_t bound_port(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The text after the time stamp "HH:MM:SS.mmm ".
std::string without_stamp(const std::string& line) {
  // "12:34:56.789 [adhoc] x" gives "[adhoc] x"; just the first blank counts, and a line without
  // one comes back whole.
  const std::size_t blank = line.find(' ');
  return blank == std::string::npos ? line : line.substr(blank + 1);
}

}  // namespace

// ---- ManualClock ----------------------------------------------------------

ManualClock::ManualClock() : ns(std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000)) {}

ClientClock ManualClock::source() const {
  // The lambda holds its own reference to the counter, not to this object, so it outlives the
  // ManualClock and still sees later advances.
  auto shared = ns;
  return [shared] { return shared->load(); };
}

void ManualClock::advance_ms(std::int64_t ms) const { ns->fetch_add(ms * kNsPerMs); }

std::int64_t ManualClock::now() const { return ns->load(); }

// ---- ScriptedConnection ---------------------------------------------------

ScriptedConnection::~ScriptedConnection() { close(); }

ScriptedConnection::ScriptedConnection(ScriptedConnection&& other) noexcept : socket(other.socket) {
  other.socket = -1;
}

ScriptedConnection& ScriptedConnection::operator=(ScriptedConnection&& other) noexcept {
  // Without this check a self-move would close the connection it is meant to keep.
  if (this != &other) {
    close();
    socket = other.socket;
    other.socket = -1;
  }
  return *this;
}

void ScriptedConnection::send(const std::string& bytes) {
  std::size_t done = 0;
  const auto start = std::chrono::steady_clock::now();
  while (done < bytes.size() && client_ms_since(start) < kWaitMs) {
    // MSG_NOSIGNAL turns a send to a vanished peer into an error return; SIGPIPE would end the
    // whole test program.
    const ssize_t sent = ::send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) {
      if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return;
    }
    done += static_cast<std::size_t>(sent);
  }
}

std::string ScriptedConnection::read(std::size_t count) {
  std::string bytes;
  const auto start = std::chrono::steady_clock::now();
  while (bytes.size() < count) {
    // The time left is worked out anew in each round, so the 10 s cover the whole read: after 4000
    // ms, poll waits at most 6000 more.
    const std::int64_t left = kWaitMs - client_ms_since(start);
    if (left <= 0) break;
    pollfd entry{socket, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    // Never asks for more than is missing, so the next message's bytes stay in the socket. For a
    // count of 5000, the first call asks for 4096.
    const std::size_t want = std::min(sizeof buffer, count - bytes.size());
    const ssize_t got = ::recv(socket, buffer, want, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

std::string ScriptedConnection::read_message() {
  std::string opcode = read(1);
  if (opcode.empty()) return opcode;
  const std::size_t length = client_message_length(static_cast<std::uint8_t>(opcode[0]));
  // The length includes the opcode byte already read. This test also keeps length - 1 from
  // wrapping round when the length is 0.
  if (length <= 1) return opcode;
  return opcode + read(length - 1);
}

std::string ScriptedConnection::read_until(std::uint8_t opcode) {
  // Gives up after 64 messages, so a client that keeps sending other opcodes cannot hold the test
  // here. Skipped messages are consumed.
  for (int i = 0; i < 64; ++i) {
    std::string message = read_message();
    if (message.empty()) return message;
    if (static_cast<std::uint8_t>(message[0]) == opcode) return message;
  }
  return {};
}

bool ScriptedConnection::wait_closed() {
  const auto start = std::chrono::steady_clock::now();
  while (client_ms_since(start) < kWaitMs) {
    pollfd entry{socket, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
    // Data that arrives first is thrown away. An orderly end (0) and an error such as a reset both
    // count as closed.
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
  return false;
}

void ScriptedConnection::reset() {
  if (socket < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of an orderly
  // end.
  const linger abort{1, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close();
}

void ScriptedConnection::close() {
  if (socket >= 0) ::close(socket);
  // Makes a second close do nothing; the destructor closes too, and by then the number could
  // belong to another descriptor.
  socket = -1;
}

// ---- ScriptedServer -------------------------------------------------------

ScriptedServer::ScriptedServer() {
  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return;
  }
  port = bound_port(listener);
}

ScriptedServer::~ScriptedServer() {
  if (listener >= 0) ::close(listener);
}

ScriptedConnection ScriptedServer::accept() {
  pollfd entry{listener, POLLIN, 0};
  const auto start = std::chrono::steady_clock::now();
  while (client_ms_since(start) < kWaitMs) {
    // Short polls let the loop look at its deadline again; a failed accept is simply retried until
    // then.
    if (::poll(&entry, 1, 50) <= 0) continue;
    const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket >= 0) return ScriptedConnection(socket);
  }
  return ScriptedConnection();
}

std::string ScriptedServer::address() const { return "127.0.0.1:" + std::to_string(port); }

// ---- ClosedPort -----------------------------------------------------------

ClosedPort::ClosedPort() {
  socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  if (socket < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "cannot bind on 127.0.0.1";
    return;
  }
  port = bound_port(socket);
}

ClosedPort::~ClosedPort() {
  if (socket >= 0) ::close(socket);
}

// ---- ScriptedPair ---------------------------------------------------------

ScriptedPair::ScriptedPair() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    // The new server is built before the assignment destroys the previous one, so a retry gets a
    // different port.
    ctl = std::make_unique<ScriptedServer>();
    relay = std::make_unique<ScriptedServer>();
    // Port 0 means the server is not listening; 65535 + 1 would wrap to 0, which bind takes as
    // "any free port".
    if (ctl->port == 0 || ctl->port == 65535) continue;
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(static_cast<std::uint16_t>(ctl->port + 1));
    if (socket >= 0 && ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(socket, 16) == 0) {
      ::close(relay->listener);
      // The relay now owns this socket and closes it in its destructor; its first listener served
      // as a placeholder.
      relay->listener = socket;
      relay->port = static_cast<std::uint16_t>(ctl->port + 1);
      return;
    }
    if (socket >= 0) ::close(socket);
  }
  ADD_FAILURE() << "no free pair of ports on 127.0.0.1";
}

bool ScriptedPair::relay_pending() const {
  pollfd entry{relay->listener, POLLIN, 0};
  // A zero timeout answers at once, and the connection stays queued for a later accept.
  return ::poll(&entry, 1, 0) > 0;
}

// ---- Shared helpers -------------------------------------------------------

Mac client_mac(std::uint8_t n) { return Mac{0x02, 0x11, 0x22, 0x33, 0x44, n}; }

LinkConfig link_config(const std::string& server, const std::string& nickname, std::uint8_t mac) {
  return LinkConfig{server, nickname, client_mac(mac), kTestProduct};
}

void ClientTest::SetUp() {
  ::unsetenv("FARROW_TRACE_ADHOC");
  // The log is one instance for the process, and tests count its lines exactly, so it is reset
  // around each test.
  reset_adhoc_log();
}

void ClientTest::TearDown() { reset_adhoc_log(); }

bool ClientTest::wait_until(const std::function<bool()>& check) {
  const auto start = std::chrono::steady_clock::now();
  while (client_ms_since(start) < kWaitMs) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return check();
}

bool ClientTest::wait_passes(const AdhocClient& client, std::uint64_t count) {
  // Counted from the passes at the time of the call: at 40 passes and a count of 3, it waits for
  // 43.
  const std::uint64_t target = client.passes() + count;
  return wait_until([&] { return client.passes() >= target; });
}

AdhocClientStatus ClientTest::published_status(const AdhocClient& client,
                                               const std::function<bool(const AdhocClientStatus&)>& check) {
  AdhocClientStatus status;
  wait_until([&] {
    // How far the clock ends up moving depends on the number of rounds, so callers cannot assume a
    // fixed advance.
    clock.advance_ms(250);
    wait_passes(client, 3);
    status = client.status();
    return check(status);
  });
  // Also reached when the time ran out, so the caller must still test the status it gets.
  return status;
}

std::vector<std::string> ClientTest::log_lines() {
  std::vector<std::string> lines;
  for (const std::string& line : AdhocLog::instance().lines()) lines.push_back(without_stamp(line));
  return lines;
}

std::vector<std::string> ClientTest::lines_with(const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : log_lines()) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

bool ClientTest::wait_for_lines(const std::string& text, std::size_t count) {
  // Met by count lines or more; a test that needs an exact number must compare count_lines itself.
  return wait_until([&] { return count_lines(text) >= count; });
}

std::vector<std::int64_t> ClientTest::delays() {
  static const std::string prefix = "[adhoc-net] reconnecting in ";
  std::vector<std::int64_t> found;
  for (const std::string& line : log_lines()) {
    // atoll stops at the first character that is not a digit, so "500 ms" after the prefix yields
    // 500.
    if (line.starts_with(prefix)) found.push_back(std::atoll(line.c_str() + prefix.size()));
  }
  return found;
}

}  // namespace velmora::adhoc::testing
