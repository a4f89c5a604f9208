/*
 * Gives server tests a controllable clock, socket clients and helpers that wait on the server's
 * log or records. A test either starts the threaded server and talks to it through blocking
 * clients, confirming steps by log lines, or opens the server's implementation directly and runs
 * its cycles by hand between non-blocking reads and writes. Both ways share the clock hook, the
 * process-wide log and the chosen port, which set-up resets or fills before use. Time limits on
 * waits are measured in real time, so a frozen server clock cannot stretch them.
 */
#include "server_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "adhoc/adhoc_log.h"
#include "base/clock.h"

namespace velmora::adhoc::testing {
namespace {


// Added to the clock whether it runs or stands. It is atomic because a test may move it while the
// server's thread reads the clock.
std::atomic<std::int64_t> clock_offset_ns{0};
// Nanoseconds of the steady clock at which a frozen clock stands; 0: it runs.
std::atomic<std::int64_t> frozen_at_ns{0};

// The offset goes on top of either base: frozen at 5 s and advanced by 3000 ms, this returns 8 s
// until the next advance.
tandril::TimePoint moved_clock() {
  const std::int64_t frozen = frozen_at_ns.load();
  const tandril::TimePoint base =
      frozen != 0 ? tandril::TimePoint(std::chrono::nanoseconds(frozen)) : tandril::SteadyClock::now();
  return base + std::chrono::nanoseconds(clock_offset_ns.load());
}

// Reads the standard clock directly, not the one the tests move, so limits still expire while the
// server's clock is frozen.
std::int64_t server_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Binds on all local addresses, so a port held on just one of them counts as taken. The socket is
// closed again before returning: the answer reserves nothing.
bool port_free(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return ok;
}

}  // namespace

TestClient::~TestClient() { close(); }

// Drops any earlier connection first, so one client can be reused. After a later step fails, the
// socket stays stored until close(), the next connect or the destructor releases it.
bool TestClient::connect(std::uint16_t port, const char* from) {
  close();
  local_address = from;
  socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket < 0) return false;
  const timeval bound{3, 0};  // no send waits for ever
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  // Binding before connecting fixes the source address the server sees, which lets one process
  // pose as many hosts. The port is left 0, so the kernel picks one.
  if (::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  return ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Loops because the kernel may take only part of the bytes. Failure is not reported: the caller
// notices it by the answer that does not come.
void TestClient::send(const std::string& bytes) {
  std::size_t done = 0;
  const auto start = std::chrono::steady_clock::now();
  while (done < bytes.size() && server_ms_since(start) < kServerWaitMs) {
    // MSG_NOSIGNAL turns writing to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test process.
    const ssize_t sent = ::send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) {
      if (sent < 0 && errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(sent);
  }
}

// One deadline covers all rounds, so a peer that trickles bytes cannot extend the wait. A count of
// 0 returns at once without touching the socket.
std::string read_bounded(int socket, std::size_t count) {
  std::string bytes;
  const auto start = std::chrono::steady_clock::now();
  while (bytes.size() < count) {
    const std::int64_t left = kServerWaitMs - server_ms_since(start);
    if (left <= 0) break;
    pollfd entry{socket, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check, which decides whether to
    // go on.
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    // Never asks for more than is missing, so the next message stays in the kernel: for a count of
    // 5000, a full first receive of 4096 leaves at most 904 to ask for.
    const std::size_t want = std::min(sizeof buffer, count - bytes.size());
    const ssize_t got = ::recv(socket, buffer, want, 0);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

std::string TestClient::read(std::size_t count) { return read_bounded(socket, count); }

// The length looked up for an opcode includes the opcode byte, hence the one less. A message cut
// off midway is returned as far as it came.
std::string TestClient::read_message() {
  std::string opcode = read(1);
  if (opcode.empty()) return opcode;
  const std::size_t length = server_message_length(static_cast<std::uint8_t>(opcode[0]));
  if (length <= 1) return opcode;
  return opcode + read(length - 1);
}

// A partial header gives an empty result, but partial data is returned short, so comparing with
// the whole expected frame fails. The header's length counts the data alone.
std::string TestClient::read_frame() {
  std::string header = read(kDatagramHeaderLength);
  if (header.size() < kDatagramHeaderLength) return {};
  const DatagramHeader parsed = parse_datagram_header(reinterpret_cast<const std::uint8_t*>(header.data()));
  return header + read(parsed.length);
}

std::string TestClient::read_block() {
  std::string length = read(kBlockHeaderLength);
  if (length.size() < kBlockHeaderLength) return {};
  return length + read(get_u32(reinterpret_cast<const std::uint8_t*>(length.data())));
}

// Discards whatever arrives before the close, so read anything of interest first. A reset counts
// as closed too.
bool TestClient::wait_closed() {
  const auto start = std::chrono::steady_clock::now();
  while (server_ms_since(start) < kServerWaitMs) {
    pollfd entry{socket, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
  return false;
}

void TestClient::reset() {
  if (socket < 0) return;
  // Lingering switched on with zero seconds makes the close below send a reset and drop unsent
  // data; it must be set before closing.
  const linger abort{1, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close();
}

// The -1 makes repeated calls harmless, including the one from the destructor after an explicit
// close or reset.
void TestClient::close() {
  if (socket >= 0) ::close(socket);
  socket = -1;
}

// With 100 bytes of output and two waiting frames of 50, the result is 200 plus twice the
// per-datagram overhead.
std::size_t queued_for(const RelayConnection& connection) {
  std::size_t bytes = connection.link.output.size();
  for (const auto& [key, holder] : connection.datagrams.holders) {
    for (const std::string& frame : holder.frames) bytes += frame.size() + kRelayDatagramOverheadBytes;
  }
  return bytes;
}

// An incomplete frame stays at the front of bytes for the next call, so pass the same string each
// time. With 30 bytes holding a 14-byte header announcing 10, one frame of 24 is handed over and 6
// bytes remain.
void receive_frames(int socket, std::size_t most, std::string& bytes, std::size_t& received,
                    const std::function<void(const DatagramHeader&, const std::uint8_t*)>& each) {
  std::vector<char> buffer(most);
  const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n <= 0) return;
  bytes.append(buffer.data(), static_cast<std::size_t>(n));
  received += static_cast<std::size_t>(n);
  std::size_t at = 0;
  while (bytes.size() - at >= kDatagramHeaderLength) {
    const auto* frame = reinterpret_cast<const std::uint8_t*>(bytes.data()) + at;
    const DatagramHeader header = parse_datagram_header(frame);
    // Compares by subtracting from what is there, which the loop condition keeps from going below
    // zero, instead of adding to a length the peer chose.
    if (bytes.size() - at - kDatagramHeaderLength < header.length) break;
    each(header, frame + kDatagramHeaderLength);
    at += kDatagramHeaderLength + header.length;
  }
  // Erased once, after the loop: the pointers given to the callback lead into this string, so they
  // must not be kept past the call.
  bytes.erase(0, at);
}

Mac test_mac(std::uint8_t n) { return Mac{0x02, 0x00, 0x00, 0x00, 0x00, n}; }

// Binding to port 0 lets the kernel propose a port, which is then released and tested together
// with its successor. Nothing is held on return, so callers must be ready for the start to fail
// and try again. Returns 0 after 50 proposals.
std::uint16_t free_port_pair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    const std::uint16_t port = ntohs(address.sin_port);
    if (port >= 1024 && port < 65534 && port_free(port) && port_free(static_cast<std::uint16_t>(port + 1))) {
      return port;
    }
  }
  return 0;
}

// Returns the number of bytes thrown away; an empty socket, a close and an error all end it alike.
std::size_t drain_now(int socket) {
  std::size_t read = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return read;
    read += static_cast<std::size_t>(n);
  }
}

std::uint16_t start_on_free_ports(AdhocServer& server) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::uint16_t candidate = free_port_pair();
    if (candidate != 0 && server.start(AdhocServerOptions{candidate, false})) return candidate;
  }
  return 0;
}

// The log, clock hook and address map outlive a test, so each is reset here. The offset and frozen
// time are cleared before the hook goes in, so it cannot serve the last test's time.
void ServerTest::SetUp() {
  ::unsetenv("FARROW_TRACE_ADHOC");
  reset_adhoc_log();
  clock_offset_ns.store(0);
  frozen_at_ns.store(0);
  tandril::set_steady_clock(&moved_clock);
  map_server_addresses_for_testing(nullptr);
}

// The server stops first, so that it is not running when its clock and address map are taken away.
// The log is cleared last, along with lines written while stopping.
void ServerTest::TearDown() {
  server.stop();
  tandril::set_steady_clock(nullptr);
  map_server_addresses_for_testing(nullptr);
  reset_adhoc_log();
}

// Stores the port only on success, since log_in and open_relay connect by it. On failure the test
// is marked failed but runs on with 0.
std::uint16_t ServerTest::start_server(bool echo) {
  // Another program may take a port between the look and the start.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::uint16_t candidate = free_port_pair();
    if (candidate != 0 && server.start(AdhocServerOptions{candidate, echo})) {
      port = candidate;
      return port;
    }
  }
  ADD_FAILURE() << "no free pair of ports";
  return 0;
}

// The extra nanosecond keeps the stored value off 0, which would mean a running clock. An offset
// already advanced still applies on top.
void ServerTest::freeze_clock() {
  frozen_at_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         tandril::SteadyClock::now().time_since_epoch() + std::chrono::nanoseconds(1))
                         .count());
}

void ServerTest::advance_ms(std::int64_t ms) { clock_offset_ns.fetch_add(ms * 1'000'000); }

void ServerTest::pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

// Matches anywhere in a line and also finds lines logged earlier in the test, so a repeated event
// needs a text of its own or a count, as in open_socket.
bool ServerTest::log_contains(const std::string& text) const {
  for (const std::string& line : AdhocLog::instance().lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// 600 rounds of 5 ms make the 3 s limit.
bool ServerTest::wait_for_log(const std::string& text) {
  for (int i = 0; i < 600; ++i) {
    if (log_contains(text)) return true;
    pause_briefly();
  }
  return false;
}

// A failed assertion leaves only this helper; a caller that must not go on has to check for a
// fatal failure itself.
void ServerTest::log_in(TestClient& client, const Mac& mac, const std::string& nickname, const std::string& product,
                        const char* from) {
  ASSERT_TRUE(client.connect(port, from));
  client.send(build_login(mac, nickname, product));
  ASSERT_TRUE(wait_for_log("] " + nickname + " (" + format_mac(mac) + ", " + product + ") logged in from "))
      << nickname;
}

void ServerTest::join(TestClient& client, const std::string& nickname, const std::string& group) {
  client.send(build_connect(group));
  ASSERT_TRUE(wait_for_log("] " + nickname + " joined group " + group)) << nickname;
}

// Returns once the init is sent, without waiting for the server to act on it; open_socket adds
// that wait.
void ServerTest::open_relay(TestClient& client, std::uint32_t type, const Mac& own_mac, std::uint16_t own_port,
                            const Mac& peer_mac, std::uint16_t peer_port, const char* from) {
  ASSERT_TRUE(client.connect(relay_port_for(port), from));
  client.send(build_relay_init(RelayInit{type, own_mac, own_port, peer_mac, peer_port}));
}

void ServerTest::open_socket(TestClient& client, std::uint32_t type, const Mac& own_mac, std::uint16_t own_port,
                             const char* from) {
  const std::string line = std::string(type == kRelayDatagram ? "] datagram socket " : "] listening socket ") +
                           format_mac(own_mac) + " port " + std::to_string(own_port);
  // The same socket may have been opened before: wait for one more line.
  const auto count = [&line] {
    int n = 0;
    // Compares the end of the line, so that port 7 is not mistaken for port 77.
    for (const std::string& logged : AdhocLog::instance().lines()) n += logged.ends_with(line) ? 1 : 0;
    return n;
  };
  // Must be counted before opening: a quick server could otherwise log the line first, and the
  // wait would look for one more that never comes.
  const int before = count();
  open_relay(client, type, own_mac, own_port, Mac{}, 0, from);
  for (int i = 0; i < 600 && count() == before; ++i) pause_briefly();
  ASSERT_GT(count(), before) << line;
}

// Opens impl directly and leaves the inherited server unstarted. Freezing must follow the base
// set-up, which sets the clock running again.
void DrivenServerTest::SetUp() {
  ServerTest::SetUp();
  freeze_clock();
  std::string error;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::uint16_t candidate = free_port_pair();
    if (candidate != 0 && impl.open(AdhocServerOptions{candidate, false}, error)) {
      port = candidate;
      return;
    }
  }
  FAIL() << "no free pair of ports: " << error;
}

void DrivenServerTest::TearDown() {
  impl.close_everything();
  for (const int s : client_sockets) ::close(s);
  client_sockets.clear();
  ServerTest::TearDown();
}

// The condition is tested before each cycle and once after the last, so what the final cycle
// achieved still counts. Callers may also push and take bytes inside done, which then happens
// between cycles.
bool DrivenServerTest::cycle_until(const std::function<bool()>& done, int max_cycles) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < max_cycles && server_ms_since(start) < 60000; ++i) {
    if (done()) return true;
    impl.cycle(0);
  }
  return done();
}

int DrivenServerTest::connect_driven(std::uint16_t to_port, const char* from, int receive_buffer) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  // Recorded at once, so that TearDown closes it even when a later step fails; callers must not
  // close it themselves.
  client_sockets.push_back(s);
  // Set before connecting, because TCP settles its window scaling during the handshake.
  if (receive_buffer > 0) ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(to_port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  // The listen backlog completes the connect without the server's cycle.
  if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return -1;
  }
  ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL, 0) | O_NONBLOCK);
  return s;
}

int DrivenServerTest::log_in_driven(const Mac& mac, const std::string& nickname, const char* from,
                                    const std::string& product) {
  const int s = connect_driven(port, from);
  const std::string login = build_login(mac, nickname, product);
  if (s < 0 || ::send(s, login.data(), login.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(login.size())) return -1;
  const bool in = cycle_until([&] {
    for (const auto& [id, connection] : impl.matchmaking) {
      // Skips a connection being closed, so an older login under the same MAC is not taken for the
      // new one.
      if (connection.logged_in && connection.mac == mac && !connection.link.closing) return true;
    }
    return false;
  });
  return in ? s : -1;
}

int DrivenServerTest::player_in_group(const Mac& mac, const char* from, const std::string& group,
                                      const std::string& product) {
  const int s = log_in_driven(mac, group + format_mac(mac), from, product);
  const std::string connect = build_connect(group);
  if (s < 0 || ::send(s, connect.data(), connect.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(connect.size())) {
    ADD_FAILURE() << "cannot log in a player from " << from;
    return -1;
  }
  const bool joined = cycle_until([&] {
    for (const auto& [id, connection] : impl.matchmaking) {
      if (connection.mac == mac && connection.group) return true;
    }
    return false;
  });
  if (!joined) ADD_FAILURE() << "the player from " << from << " did not join " << group;
  return joined ? s : -1;
}

// Sends all the inits before running cycles to have them filed. The sockets come back in the order
// of inits; a failed connect or send gives an empty list.
std::vector<int> DrivenServerTest::open_driven(const std::vector<RelayInit>& inits, const char* from,
                                               int receive_buffer) {
  std::vector<int> sockets;
  for (const RelayInit& init : inits) {
    const int s = connect_driven(relay_port_for(port), from, receive_buffer);
    const std::string bytes = build_relay_init(init);
    if (s < 0 || ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      ADD_FAILURE() << "cannot open a relay connection from " << from;
      return {};
    }
    sockets.push_back(s);
  }
  const bool taken = cycle_until([&] {
    for (const RelayInit& init : inits) {
      // The server's kind is the init's type plus one: a datagram socket, type 0, is filed as kind
      // 1.
      if (driven_relay(static_cast<std::int32_t>(init.type) + 1, init.own_mac, init.own_port) == nullptr) return false;
    }
    return true;
  });
  if (!taken) ADD_FAILURE() << "the server did not take the inits from " << from;
  return sockets;
}

// What the kernel refuses stays in pending, so calling this between cycles feeds the server as it
// reads. An error looks the same as a full buffer.
void budget_push(int s, std::string& pending) {
  while (!pending.empty()) {
    const ssize_t sent = ::send(s, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent <= 0) return;
    pending.erase(0, static_cast<std::size_t>(sent));
  }
}

void budget_take(int s, std::string& into) {
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) return;
    into.append(buffer, static_cast<std::size_t>(got));
  }
}

// Each byte is the low eight bits of seed * 31 + i * 7: seed 1 begins 31, 38, 45, and byte 33
// wraps from 262 to 6. Neighbouring seeds give different data, so swapped blocks show up in a
// comparison.
std::string budget_payload(std::size_t size, int seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed * 31 + i * 7);
  return data;
}

// The pointer leads into impl.relay and is good only while that entry exists; look it up again
// after cycles that may have removed it.
RelayConnection* DrivenServerTest::driven_relay(std::int32_t kind, const Mac& mac, std::uint16_t at_port) {
  for (auto& [id, connection] : impl.relay) {
    if (connection.kind == kind && connection.own_mac == mac && connection.own_port == at_port &&
        !connection.link.closing) {
      return &connection;
    }
  }
  return nullptr;
}

DrivenServerTest::DrivenStream DrivenServerTest::open_driven_stream(const Mac& reader_mac, const char* reader_from,
                                                                  const Mac& sender_mac, const char* sender_from) {
  DrivenStream stream;
  if (player_in_group(reader_mac, reader_from, "D") < 0 || player_in_group(sender_mac, sender_from, "D") < 0 ||
      open_driven({RelayInit{kRelayListen, reader_mac, 20, Mac{}, 0}}, reader_from).size() != 1) {
    return stream;
  }
  // The order matters: the listener is filed before this connect, and the accept names the
  // connecting end's MAC and port, so it comes last.
  const std::vector<int> sender = open_driven({RelayInit{kRelayConnect, sender_mac, 10, reader_mac, 20}}, sender_from);
  const std::vector<int> reader = open_driven({RelayInit{kRelayAccept, reader_mac, 20, sender_mac, 10}}, reader_from);
  // No cycle runs during these reads, so both peer records must have been sent by the cycles
  // above. Taking them off here lets later reads start at the first stream block.
  if (sender.size() != 1 || reader.size() != 1 || read_bounded(sender[0], kPeerRecordLength).size() != kPeerRecordLength ||
      read_bounded(reader[0], kPeerRecordLength).size() != kPeerRecordLength) {
    ADD_FAILURE() << "no stream from " << sender_from << " to " << reader_from;
    return stream;
  }
  stream.sender = sender[0];
  stream.reader = reader[0];
  // Kind 3 is the connecting end and kind 4 the accepting one, matching the two inits above.
  stream.into = driven_relay(3, sender_mac, 10);
  stream.out_of = driven_relay(4, reader_mac, 20);
  if (stream.into == nullptr || stream.out_of == nullptr) ADD_FAILURE() << "the server has no stream's ends";
  return stream;
}

}  // namespace velmora::adhoc::testing
