// HTTP client costs: a whole 50 MiB response read from a server on
// 127.0.0.1, the decoding of a chunked body made of many small chunks, and the
// memory a server holds in the program by setting cookies on ever new hosts.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bench_main.h"
#include "core/runtime.h"
#include "kernel/threads/kernel.h"
#include "net/http_client.h"
#include "net/http_hle.h"
#include "net/inet_state.h"
#include "tests/net/http_test_server.h"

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

// The process's peak resident memory since the last reset, in MiB; the reset
// makes the next figure that of the code measured alone.
double http_peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}
void reset_http_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

tandril::Runtime& http_bench_runtime() {
  static tandril::Runtime runtime(0x02000000);
  return runtime;
}

// A server that sets 50 cookies of 4 KiB (name and value, the most the jar
// keeps) on every response and redirects each to a new host: a guest thread
// sends 400 requests through sceHttpSendRequest, each following five
// redirects, so cookies come from 2400 hosts. peak_MiB is the process's peak
// resident memory over the run, jar_hosts and jar_cookies what the jar holds
// at its end. With deleted:1 the guest deletes each request once it is
// answered, as a game does; with deleted:0 it keeps them all. Run once, 40
// requests (240 hosts).
void BM_HttpCookieSettingRedirects(benchmark::State& state) {
  using tandril::Kernel;
  const int requests = velmora::bench_runs_once() ? 40 : 400;
  const int hops = requests * 6;
  for (auto _ : state) {
    Kernel::reset();
    reset_inet_state();
    tandril::Runtime& runtime = http_bench_runtime();
    Kernel& k = Kernel::instance();
    k.no_render = true;
    k.no_busy_clock = true;
    k.start(runtime, 0x08890000, 0x08900000);
    tandril::AllegrexContext& ctx = runtime.context();
    const auto sender = static_cast<tandril::i32>(
        k.create_thread("sender", 0x08A00000, 20, 0x1000, tandril::kThreadAttrNoFillStack, 0x08890000));
    const auto other = static_cast<tandril::i32>(
        k.create_thread("other", 0x08A00000, 40, 0x1000, tandril::kThreadAttrNoFillStack, 0x08890000));
    k.start_thread(ctx, sender, 0, 0);
    k.start_thread(ctx, other, 0, 0);
    k.switch_to(ctx, *k.pick_ready());

    test::HoppingHttpServer server(hops, 50, 4096);
    reset_http_peak_rss();
    const double start_mib = http_peak_rss_mib();
    int sent = 0;
    for (std::string url = server.waiting_url(); !url.empty() && sent < requests; url = server.waiting_url()) {
      HttpObject request;
      request.kind = kHttpRequest;
      request.url = url;
      const std::uint32_t id = add_http_object(std::move(request));
      ctx.gpr[tandril::reg::a0] = id;
      ctx.gpr[tandril::reg::a1] = 0;
      ctx.gpr[tandril::reg::a2] = 0;
      infra::http_send_request(runtime, ctx);
      tandril::ThreadRecord& thread = *k.find_thread(sender);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (thread.state == tandril::kThreadWaiting && std::chrono::steady_clock::now() < give_up) {
        k.process_timers();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (thread.state == tandril::kThreadWaiting || thread.registers.gpr[tandril::reg::v0] != 0) {
        state.SkipWithError("a request failed");
        break;
      }
      ++sent;
      k.save_current(ctx, tandril::kThreadReady);
      k.switch_to(ctx, *k.pick_ready());
      if (state.range(0) != 0) {
        ctx.gpr[tandril::reg::a0] = id;
        infra::http_delete("sceHttpDeleteRequest")(runtime, ctx);
      }
    }
    state.counters["peak_MiB"] = http_peak_rss_mib();
    state.counters["start_MiB"] = start_mib;
    state.counters["requests"] = sent;
    std::size_t cookies = 0;
    for (const auto& [host, jar] : inet_errno_state().http_cookies) cookies += jar->size();
    state.counters["jar_hosts"] = static_cast<double>(inet_errno_state().http_cookies.size());
    state.counters["jar_cookies"] = static_cast<double>(cookies);
    server.finish();
    reset_inet_state();
    Kernel::reset();
  }
}
BENCHMARK(BM_HttpCookieSettingRedirects)
    ->ArgName("deleted")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace velmora
