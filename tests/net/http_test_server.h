#pragma once

// A loopback HTTP server for the client's tests: it listens on 127.0.0.1 at a
// free port, takes one connection per scripted reply, in order, records each
// raw request (headers and the body its Content-Length announces), answers
// with the reply's bytes and ends the connection as the reply says: an
// orderly close, a reset, or a hang until the client gives up. A trickling
// reply sends its bytes one at a time, 50 ms apart, until the client leaves.
// Every wait is bounded, so the server stops by itself even when no client
// comes.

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

struct ScriptedReply {
  enum class Ending { close, reset, hang, trickle };
  std::string bytes;
  Ending ending = Ending::close;
};

class ScriptedHttpServer {
 public:
  static constexpr int kWaitMs = 15000;

  explicit ScriptedHttpServer(std::vector<ScriptedReply> replies) : replies_(std::move(replies)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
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
  static bool ready(int fd, short events) {
    pollfd entry{fd, events, 0};
    return ::poll(&entry, 1, kWaitMs) == 1;
  }

  static std::string read_request(int fd) {
    std::string request;
    char piece[4096];
    std::size_t wanted = std::string::npos;
    while (request.size() < wanted && ready(fd, POLLIN)) {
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

  void serve() {
    for (const ScriptedReply& reply : replies_) {
      if (!ready(listener_, POLLIN)) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string request = read_request(fd);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
      }
      std::size_t sent = 0;
      while (reply.ending == ScriptedReply::Ending::trickle && sent < reply.bytes.size() && ready(fd, POLLOUT)) {
        if (::send(fd, reply.bytes.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
        ++sent;
        // Ends early once the client has closed its end.
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 50) == 1) break;
      }
      while (sent < reply.bytes.size() && ready(fd, POLLOUT)) {
        const ssize_t n = ::send(fd, reply.bytes.data() + sent, reply.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      if (reply.ending == ScriptedReply::Ending::reset) {
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      } else if (reply.ending == ScriptedReply::Ending::hang) {
        // Until the client closes its end (or the bound passes).
        char byte = 0;
        while (ready(fd, POLLIN) && ::recv(fd, &byte, 1, 0) > 0) {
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

}  // namespace velmora::test
