#pragma once

// A loopback HTTP server for the client's tests: it listens on 127.0.0.1 at a
// free port, takes one connection per scripted reply, in order, records each
// raw request (headers and the body its Content-Length announces), answers
// with the reply's bytes and ends the connection as the reply says: an
// orderly close, a reset, or a hang until the client gives up. A trickling
// reply sends its bytes one at a time, 50 ms apart, until the client leaves.
// Every wait is bounded, so the server stops by itself even when no client
// comes. A hopping server redirects every client to a new loopback address of
// its own, setting cookies each time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

// Every wait of the servers ends after this long.
inline constexpr int kHttpServerWaitMs = 15000;

inline bool http_server_ready(int fd, short events) {
  pollfd entry{fd, events, 0};
  return ::poll(&entry, 1, kHttpServerWaitMs) == 1;
}

// One request as it arrived: headers and the body its Content-Length
// announces.
inline std::string read_http_request(int fd) {
  std::string request;
  char piece[4096];
  std::size_t wanted = std::string::npos;
  while (request.size() < wanted && http_server_ready(fd, POLLIN)) {
    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) break;
    request.append(piece, static_cast<std::size_t>(n));
    const std::size_t end = request.find("\r\n\r\n");
    if (end != std::string::npos && wanted == std::string::npos) {
      std::size_t length = 0;
      const std::size_t field = request.find("Content-Length: ");
      if (field != std::string::npos && field < end) length = std::strtoul(request.c_str() + field + 16, nullptr, 10);
      wanted = end + 4 + length;
    }
  }
  return request;
}

// Sends all of bytes while the peer takes them.
inline void send_http_bytes(int fd, const std::string& bytes, std::size_t sent = 0) {
  while (sent < bytes.size() && http_server_ready(fd, POLLOUT)) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

// A listening socket on address (in host order) at a free port; -1 when
// none can be made.
inline int http_listener(std::uint32_t address, std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in place{};
  place.sin_family = AF_INET;
  place.sin_addr.s_addr = htonl(address);
  socklen_t length = sizeof place;
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&place), sizeof place) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&place), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(place.sin_port);
  return fd;
}

struct ScriptedReply {
  enum class Ending { close, reset, hang, trickle };
  std::string bytes;
  Ending ending = Ending::close;
};

class ScriptedHttpServer {
 public:
  explicit ScriptedHttpServer(std::vector<ScriptedReply> replies) : replies_(std::move(replies)) {
    listener_ = http_listener(INADDR_LOOPBACK, &port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedHttpServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The requests received so far (all of them once the server is done).
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until every reply has been served (bounded by the server's own
  // waits).
  void finish() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void serve() {
    for (const ScriptedReply& reply : replies_) {
      if (!http_server_ready(listener_, POLLIN)) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string request = read_http_request(fd);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
      }
      std::size_t sent = 0;
      while (reply.ending == ScriptedReply::Ending::trickle && sent < reply.bytes.size() &&
             http_server_ready(fd, POLLOUT)) {
        if (::send(fd, reply.bytes.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
        ++sent;
        // Ends early once the client has closed its end.
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 50) == 1) break;
      }
      send_http_bytes(fd, reply.bytes, sent);
      if (reply.ending == ScriptedReply::Ending::reset) {
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      } else if (reply.ending == ScriptedReply::Ending::hang) {
        // Until the client closes its end (or the bound passes).
        char byte = 0;
        while (http_server_ready(fd, POLLIN) && ::recv(fd, &byte, 1, 0) > 0) {
        }
      }
      ::close(fd);
    }
  }

  std::vector<ScriptedReply> replies_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// A server that sends every client on to a new host: hop i listens on a
// loopback address of its own, 127.1.(i / 250).(i % 250 + 1), at a free port,
// and answers with a response that sets `cookies` cookies (name and value
// `cookie_bytes` long together) and redirects to hop i + 1, whose listener it
// opens first; the last hop answers 200. Each hop waits for its client at
// most kHttpServerWaitMs, so the server stops by itself.
class HoppingHttpServer {
 public:
  HoppingHttpServer(int hops, int cookies, std::size_t cookie_bytes) : hops_(hops) {
    for (int k = 0; k < cookies; ++k) {
      const std::string name = "c" + std::to_string(k);
      cookie_lines_ += "Set-Cookie: " + name + "=" + std::string(cookie_bytes - name.size(), 'v') + "; Path=/\r\n";
    }
    listener_ = open_hop(0);
    thread_ = std::thread([this] { serve(); });
  }
  ~HoppingHttpServer() { finish(); }
  HoppingHttpServer(const HoppingHttpServer&) = delete;
  HoppingHttpServer& operator=(const HoppingHttpServer&) = delete;

  static std::string host(int hop) { return "127.1." + std::to_string(hop / 250) + "." + std::to_string(hop % 250 + 1); }
  // The URL of the hop waiting for its client; empty once the last hop has
  // answered (it is empty before that hop's response is sent).
  std::string waiting_url() {
    std::lock_guard lock(mutex_);
    return waiting_url_;
  }
  // The hops that have answered, and how many of their requests carried a
  // Cookie line.
  int served() {
    std::lock_guard lock(mutex_);
    return served_;
  }
  int requests_with_cookies() {
    std::lock_guard lock(mutex_);
    return with_cookies_;
  }
  void finish() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

 private:
  // Opens hop's listener and makes it the waiting one; -1 when it cannot.
  int open_hop(int hop) {
    std::uint16_t port = 0;
    const int fd = http_listener(0x7F010000u + (static_cast<std::uint32_t>(hop / 250) << 8) +
                                     static_cast<std::uint32_t>(hop % 250 + 1),
                                 &port);
    std::lock_guard lock(mutex_);
    waiting_url_ = fd < 0 ? std::string() : "http://" + host(hop) + ":" + std::to_string(port) + "/";
    return fd;
  }

  void serve() {
    for (int hop = 0; hop < hops_ && listener_ >= 0; ++hop) {
      if (!http_server_ready(listener_, POLLIN)) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const std::string request = read_http_request(fd);
      ::close(listener_);
      std::string reply;
      if (hop + 1 < hops_) {
        listener_ = open_hop(hop + 1);
        reply = "HTTP/1.1 302 Found\r\n" + cookie_lines_ + "Location: " + waiting_url() + "\r\n";
      } else {
        listener_ = -1;
        std::lock_guard lock(mutex_);
        waiting_url_.clear();
        reply = "HTTP/1.1 200 OK\r\n" + cookie_lines_;
      }
      {
        std::lock_guard lock(mutex_);
        ++served_;
        if (request.find("\r\nCookie: ") != std::string::npos) ++with_cookies_;
      }
      send_http_bytes(fd, reply + "Content-Length: 0\r\n\r\n");
      ::close(fd);
    }
  }

  int hops_;
  std::string cookie_lines_;
  int listener_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::string waiting_url_;
  int served_ = 0;
  int with_cookies_ = 0;
};

}  // namespace velmora::test
