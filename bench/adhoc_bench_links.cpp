/*
 * Gives benchmarks loopback sockets, bounded waits and a ready-made server with two links. A port
 * is probed first and only then handed to a server, so the start is retried with fresh ports.
 * Failures come back as 0, -1, false or an empty string, which callers check before they time
 * anything.
 */
#include "adhoc_bench_links.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "adhoc/adhoc_server_impl.h"

namespace velmora::adhoc::bench {

// Steady clock ticks have no calendar meaning; only the difference between two results is useful.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::uint16_t free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in address{};
  // sin_port stays 0, so bind lets the kernel pick a port, which getsockname then reads back.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  const std::uint16_t port = ntohs(address.sin_port);
  return port < 65534 ? port : 0;
}

int connect_loopback(std::uint16_t port, const char* from, int receive_buffer) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  // Set before connect, because TCP settles its window scaling during the handshake.
  if (receive_buffer > 0) ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding first fixes the source address the server sees; its port stays 0 for the kernel to
  // choose.
  if (::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return -1;
  }
  ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL, 0) | O_NONBLOCK);
  return s;
}

bool cycle_until(AdhocServer::Impl& impl, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // done is tested before the deadline, so a condition met by the last cycle still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    impl.cycle(0);
  }
  return true;
}

bool wait_for(const std::function<bool()>& check, std::chrono::microseconds pause) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(pause);
  }
  return false;
}

std::string start_bench_server(AdhocServer& server) {
  // Another process can take the port between the probe and the start, hence up to 20 tries.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::uint16_t port = free_port();
    if (port != 0 && server.start(AdhocServerOptions{port, false})) return "127.0.0.1:" + std::to_string(port);
  }
  return {};
}

GroupOfTwo::GroupOfTwo() {
  const std::string address = start_bench_server(server);
  if (address.empty()) return;
  ann.configure(LinkConfig{address, "Ann", kAnnMac, kBenchProduct});
  ben.configure(LinkConfig{address, "Ben", kBenMac, kBenchProduct});
  ann.join_group("Bench");
  ben.join_group("Bench");
  // Each link learns of the other separately, so both views must show one peer.
  ready = wait_for([this] { return ann.peers().size() == 1 && ben.peers().size() == 1; });
}

}  // namespace velmora::adhoc::bench
