// HTTP client costs: a whole 50 MiB response read from a server on
// 127.0.0.1, and the decoding of a chunked body made of many small chunks.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "net/http_client.h"

namespace velmora {
namespace {

// Answers every connection with the same bytes until stopped.
class RepeatingServer {
 public:
  explicit RepeatingServer(std::string response) : response_(std::move(response)) {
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
  ~RepeatingServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big"; }

 private:
  void serve() {
    char request[4096];
    while (!stop_) {
      pollfd entry{listener_, POLLIN, 0};
      if (::poll(&entry, 1, 100) != 1) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string seen;
      while (seen.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, request, sizeof request, 0);
        if (n <= 0) break;
        seen.append(request, static_cast<std::size_t>(n));
      }
      std::size_t sent = 0;
      while (sent < response_.size()) {
        const ssize_t n = ::send(fd, response_.data() + sent, response_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }

  std::string response_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_HttpResponse50MiB(benchmark::State& state) {
  constexpr std::size_t kBody = std::size_t{50} << 20;
  RepeatingServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" +
                         std::string(kBody, 'b'));
  const std::string url = server.url();
  for (auto _ : state) {
    HttpExchange exchange;
    perform_http_request(exchange, url, "GET", {{"User-Agent", "bench"}}, "", {});
    if (exchange.failed || exchange.body.size() != kBody) state.SkipWithError(exchange.error.c_str());
    benchmark::DoNotOptimize(exchange.body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBody));
}
BENCHMARK(BM_HttpResponse50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// 65536 chunks of 16 bytes (1 MiB of data), each with its size line.
void BM_DecodeSmallChunks(benchmark::State& state) {
  std::string body;
  for (int i = 0; i < 65536; ++i) body += "10\r\n0123456789abcdef\r\n";
  body += "0\r\n\r\n";
  for (auto _ : state) {
    bool complete = false;
    std::string decoded = decode_chunked(body, &complete);
    benchmark::DoNotOptimize(decoded.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 65536 * 16);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_DecodeSmallChunks)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora
