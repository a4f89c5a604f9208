/*
 * Carries out plain HTTP exchanges over host TCP sockets on detached threads and leaves the
 * outcome in a shared HttpExchange. start_http_worker hands its arguments to a thread, which
 * resolves, connects, sends the request, reads until the peer closes, parses, and repeats this for
 * a redirect. The sockets are non-blocking, so waiting goes through poll and is held to the limits
 * in HttpLimits. Failures end up as text in the exchange; its done flag is set last, and the other
 * fields may be read only after that.
 */
#include "net/http_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "base/note_once.h"
#include "net/resolver.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

// The most one recv takes; read_all keeps a buffer of this size on its stack.
constexpr std::size_t kReadPiece = 16384;
// After five followed redirects a sixth redirect response is handed back as the answer, so one
// exchange sends at most six requests.
constexpr int kMaxRedirects = 5;

// "30 s", "500 ms".
std::string duration_text(std::chrono::milliseconds limit) {
  // Whole seconds are shown as seconds, anything else in milliseconds: 30000 gives "30 s", 1500
  // gives "1500 ms".
  const long long ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// "64 MiB", "16 KiB", "1000 bytes".
std::string size_text(std::size_t bytes) {
  // Zero divides evenly by everything, so it is kept out here and below and reads "0 bytes". A
  // size that is not a whole number of MiB falls to the next unit: 1572864 gives "1536 KiB".
  if (bytes != 0 && bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Waits until fd is ready for events or the deadline passes: 1 ready, 0
// timed out, -1 failed.
int wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, because a remainder under a millisecond would otherwise become a poll timeout of
    // 0 and the loop would spin until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // A passed deadline gives a negative count, which poll would take as "wait for ever", so it
    // becomes 0. A very distant one is cut to INT_MAX, and the loop then polls again.
    const int ms = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    pollfd entry{fd, events, 0};
    const int r = ::poll(&entry, 1, ms);
    // poll also reports errors and hang-ups as ready; the caller's next socket call then finds out
    // which it was.
    if (r > 0) return 1;
    if (r == 0) {
      if (Clock::now() >= deadline) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

// Tries one resolved address for at most limit. The socket returned is the caller's to close and
// stays non-blocking, which is why send_all and read_all wait before or between their calls. On
// failure the socket is closed here.
int connect_one(const addrinfo& entry, Clock::duration limit) {
  const int fd = ::socket(entry.ai_family, entry.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, entry.ai_protocol);
  if (fd < 0) return -1;
  if (::connect(fd, entry.ai_addr, entry.ai_addrlen) == 0) return fd;
  if (errno == EINPROGRESS || errno == EINTR) {
    if (wait_ready(fd, POLLOUT, Clock::now() + limit) == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      // A socket turns writable when the connect has ended, whether well or badly; SO_ERROR tells
      // the two apart.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return fd;
    }
  }
  ::close(fd);
  return -1;
}

// Appends bytes without letting the buffer's capacity pass limit.
void append_capped(std::string& buffer, const char* bytes, std::size_t count, std::size_t limit) {
  // The caller must have checked that size plus count fits within limit; otherwise append would
  // grow past it. Capacity doubles until the cap: with 16384 bytes full and 100 more to add it
  // becomes 32768, or 20000 if that is the limit.
  const std::size_t needed = buffer.size() + count;
  if (needed > buffer.capacity()) buffer.reserve(std::min(std::max(needed, buffer.capacity() * 2), limit));
  buffer.append(bytes, count);
}

// When a wait that starts now must end: after the idle limit, but never past
// the exchange's own deadline.
Clock::time_point wait_end(const HttpLimits& limits, Clock::time_point deadline) {
  // With an idle limit of 30 s and 10 s left for the exchange, the wait ends after 10 s.
  return std::min(Clock::now() + limits.idle_timeout, deadline);
}

// none remains when sending failed on a socket error instead of a timeout, so the caller can word
// the two differently.
enum class WaitEnd { none, idle, deadline };

// Which limit a wait that timed out ran into.
WaitEnd timed_out_by(Clock::time_point deadline) {
  // Meant to be asked right after a wait timed out. When both limits run out together, the
  // deadline is the one reported.
  return Clock::now() >= deadline ? WaitEnd::deadline : WaitEnd::idle;
}

// Sends everything; false on an error or when the peer takes nothing for the
// idle limit or the deadline passes (timed_out then says which).
bool send_all(int fd, std::string_view bytes, const HttpLimits& limits, Clock::time_point deadline,
              WaitEnd& timed_out) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a connection closed by the peer an ordinary error here; without it
    // SIGPIPE could end the whole process. A partial send is normal, and the loop goes on from the
    // first unsent byte.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The idle limit starts afresh with each wait, so a slow peer that keeps taking bytes is
      // stopped only by the deadline.
      const int ready = wait_ready(fd, POLLOUT, wait_end(limits, deadline));
      if (ready == 1) continue;
      if (ready == 0) timed_out = timed_out_by(deadline);
      return false;
    }
    return false;
  }
  return true;
}

// closed is the one outcome that goes on to parsing; perform_http_request turns each of the others
// into its own error text.
enum class ReadEnd { closed, timed_out, past_deadline, too_large, head_too_large, failed };

// Reads until the peer closes the connection: the response up to and
// including the blank line after its headers into head (all of it when that
// line never comes), the rest into body. Head and body together never hold
// more than the cap, and the head is given up as soon as it is longer than
// its limit.
ReadEnd read_all(int fd, std::string& head, std::string& body, const HttpLimits& limits,
                 Clock::time_point deadline) {
  char piece[kReadPiece];
  bool in_body = false;
  for (;;) {
    const int ready = wait_ready(fd, POLLIN, wait_end(limits, deadline));
    if (ready == 0) return timed_out_by(deadline) == WaitEnd::deadline ? ReadEnd::past_deadline : ReadEnd::timed_out;
    if (ready < 0) return ReadEnd::failed;
    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n == 0) return ReadEnd::closed;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return ReadEnd::failed;
    }
    const auto count = static_cast<std::size_t>(n);
    // Checked before anything is stored, so head and body never exceed the cap and the subtraction
    // cannot wrap below zero. With a cap of 100, a head of 40 and a body of 50, a piece of 11
    // bytes is refused.
    if (count > limits.max_response_bytes - head.size() - body.size()) return ReadEnd::too_large;
    if (in_body) {
      append_capped(body, piece, count, limits.max_response_bytes - head.size());
      continue;
    }
    const std::size_t before = head.size();
    append_capped(head, piece, count, limits.max_response_bytes);
    // The blank line can be split between two pieces, so the search steps back three bytes: if the
    // head held 100 bytes, it starts at 97. Earlier bytes were already searched.
    const std::size_t end = head.find("\r\n\r\n", before < 3 ? 0 : before - 3);
    // A blank line still to come would end the head past the limit too.
    if ((end == std::string::npos ? head.size() : end + 4) > limits.max_head_bytes) return ReadEnd::head_too_large;
    if (end == std::string::npos) continue;
    in_body = true;
    // The bytes after the blank line are copied out before the head is cut, since cutting first
    // would lose them.
    body.assign(head, end + 4);
    head.resize(end + 4);
    // An announced length sizes the body at once (never past the cap)
    // instead of letting it grow step by step.
    const HttpHeaderSummary said = read_http_header_lines(head);
    // The length only sizes the buffer; reading still ends when the peer closes. A chunked body is
    // left out because its stream also carries chunk framing.
    if (said.content_length && !said.bad_length && !said.chunked) {
      body.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(*said.content_length, limits.max_response_bytes - head.size())));
    }
  }
}

// Does not set done; that is left to the worker functions. After a followed redirect, the status,
// headers and body stored from that redirect stay in place, so a reader must look at failed first.
void fail_exchange(HttpExchange& exchange, std::string error) {
  exchange.failed = true;
  exchange.error = std::move(error);
}

// Port 80 is the HTTP default and is left out, both in the Host header and in URLs built for
// redirects.
std::string host_and_port(const HttpTarget& target) {
  return target.port == 80 ? target.host : target.host + ":" + std::to_string(target.port);
}

}  // namespace

// Splits the text after the scheme at its first slash, then the host part at its last colon:
// "host:8080/a" gives host, 8080 and "/a". Without a slash the path is "/"; without a colon the
// port keeps HttpTarget's default. An empty host gives nothing.
std::optional<HttpTarget> parse_http_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    // The scheme matches in either case; only ASCII letters are folded, independent of the locale.
    const char c = url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] - 'A' + 'a') : url[i];
    if (c != kScheme[i]) return std::nullopt;
  }
  const std::string_view rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view host_port = rest.substr(0, slash);
  HttpTarget target;
  target.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  const std::size_t colon = host_port.rfind(':');
  if (colon != std::string_view::npos) {
    target.port = static_cast<std::uint16_t>(http_strtoul(host_port.substr(colon + 1), 10));
    target.host = std::string(host_port.substr(0, colon));
  } else {
    target.host = std::string(host_port);
  }
  if (target.host.empty()) return std::nullopt;
  return target;
}

namespace {

// Tries the resolved addresses in order until one connects. The caller owns the returned socket;
// on -1 error holds the reason.
int connect_until(const HttpTarget& target, std::string& error, const HttpLimits& limits,
                  Clock::time_point deadline) {
  addrinfo hints{};
  // The address family stays unspecified, so IPv4 and IPv6 results can both come back. Fixing the
  // type keeps getaddrinfo from listing an address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(target.port);
  if (::getaddrinfo(target.host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) {
    error = "cannot resolve " + target.host;
    return -1;
  }
  int fd = -1;
  for (const addrinfo* entry = list; entry != nullptr && fd < 0; entry = entry->ai_next) {
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    // Each address gets the full connect limit unless less time is left: with a limit of 10 s and
    // 4 s to the deadline, it gets 4 s.
    fd = connect_one(*entry, std::min<Clock::duration>(limits.connect_timeout, left));
  }
  ::freeaddrinfo(list);
  if (fd < 0) error = "cannot connect to " + target.host + ":" + std::to_string(target.port);
  return fd;
}

}  // namespace

int connect_tcp(const HttpTarget& target, std::string& error, const HttpLimits& limits) {
  // With the farthest possible deadline the time left stays huge, so only connect_timeout bounds
  // each address.
  return connect_until(target, error, limits, Clock::time_point::max());
}

std::string http_request_text(const HttpTarget& target, std::string_view method, const HttpHeaders& headers,
                              std::string_view body, const CookieJar& cookies) {
  std::string text;
  text.reserve(256 + body.size());
  text.append(method).append(" ").append(target.path).append(" HTTP/1.1\r\nHost: ").append(host_and_port(target));
  // read_all takes the peer's close as the end of the response, so the server must be asked not to
  // keep the connection open.
  text.append("\r\nConnection: close\r\n");
  for (const auto& [name, value] : headers) text.append(name).append(": ").append(value).append("\r\n");
  // Cookies are looked up by the exact host name, without the port. A null or empty jar sends no
  // Cookie line at all.
  if (auto jar = cookies.find(target.host); jar != cookies.end() && jar->second && !jar->second->empty()) {
    text.append("Cookie: ");
    bool first = true;
    for (const auto& [name, value] : *jar->second) {
      if (!first) text.append("; ");
      first = false;
      text.append(name).append("=").append(value);
    }
    text.append("\r\n");
  }
  // A POST states its length even when the body is empty, as "Content-Length: 0", so the server
  // knows where the request ends.
  if (method == "POST") text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  text.append("\r\n").append(body);
  return text;
}

std::string redirect_url(const HttpTarget& from, std::string_view location) {
  // A location that is only a path stays on the host and port that sent the redirect.
  if (location.starts_with("/")) return "http://" + host_and_port(from) + std::string(location);
  return rewrite_url(location);
}

void perform_http_request(HttpExchange& exchange, const std::string& url, const std::string& method,
                          const HttpHeaders& headers, const std::string& body, const CookieJar& cookies,
                          const HttpLimits& limits) {
  std::optional<HttpTarget> target = parse_http_url(url);
  if (!target) return fail_exchange(exchange, "not an http URL: " + url);
  // Set once, before the loop, so redirects share one total time instead of starting it again.
  const Clock::time_point deadline = Clock::now() + limits.total_timeout;
  // Captures target by reference, so the message names the host of the current hop.
  const auto too_slow = [&] {
    return "no complete answer from " + target->host + " within " + duration_text(limits.total_timeout);
  };
  for (int redirects = 0;;) {
    std::string error;
    const int fd = connect_until(*target, error, limits, deadline);
    if (fd < 0) return fail_exchange(exchange, std::move(error));

    const std::string request = http_request_text(*target, method, headers, body, cookies);
    WaitEnd send_timed_out = WaitEnd::none;
    if (!send_all(fd, request, limits, deadline, send_timed_out)) {
      ::close(fd);
      if (send_timed_out == WaitEnd::deadline) return fail_exchange(exchange, too_slow());
      if (send_timed_out == WaitEnd::idle) {
        return fail_exchange(exchange,
                             "no answer from " + target->host + " within " + duration_text(limits.idle_timeout));
      }
      return fail_exchange(exchange, "cannot send the request to " + target->host);
    }
    std::string headers_text;
    std::string response_body;
    const ReadEnd end = read_all(fd, headers_text, response_body, limits, deadline);
    ::close(fd);
    switch (end) {
      case ReadEnd::closed: break;
      case ReadEnd::timed_out:
        return fail_exchange(exchange,
                             "no answer from " + target->host + " within " + duration_text(limits.idle_timeout));
      case ReadEnd::past_deadline:
        return fail_exchange(exchange, too_slow());
      case ReadEnd::too_large:
        return fail_exchange(
            exchange, "the response from " + target->host + " is larger than " + size_text(limits.max_response_bytes));
      case ReadEnd::head_too_large:
        return fail_exchange(exchange, "the response from " + target->host + " has headers larger than " +
                                           size_text(limits.max_head_bytes));
      case ReadEnd::failed:
        return fail_exchange(exchange, "incomplete response from " + target->host);
    }

    HttpResponse response =
        parse_http_response(std::move(headers_text), std::move(response_body), method, limits.max_response_bytes);
    // A faulty response returns from here before any of its fields reach the exchange.
    switch (response.fault) {
      case HttpResponseFault::none: break;
      case HttpResponseFault::not_http:
        return fail_exchange(exchange, "no HTTP response from " + target->host);
      case HttpResponseFault::incomplete:
        return fail_exchange(exchange, "incomplete response from " + target->host);
      case HttpResponseFault::bad_length:
        return fail_exchange(exchange, "the response from " + target->host + " gives a length that cannot be read");
      case HttpResponseFault::too_large:
        return fail_exchange(
            exchange, "the response from " + target->host + " is larger than " + size_text(limits.max_response_bytes));
    }

    if (response.long_cookies) note_long_cookies();
    if (response.dropped_cookies) note_dropped_cookies();
    // Stored before the redirect is looked at, so a redirect that is not followed is itself the
    // answer. A followed one is overwritten by the next response.
    exchange.status = response.status;
    exchange.headers = std::move(response.headers);
    exchange.body = std::move(response.body);
    // Cookies add up over the hops, each paired with the host that set it, because a redirect may
    // lead to another host.
    for (std::string& cookie : response.cookies) exchange.set_cookies.emplace_back(target->host, std::move(cookie));

    const std::int32_t status = exchange.status;
    const bool redirecting = status == 301 || status == 302 || status == 303 || status == 307;
    if (!redirecting || response.location.empty() || redirects >= kMaxRedirects) return;
    const std::string next = redirect_url(*target, response.location);
    // A location with a line break, a control byte or a blank would split
    // or change the next request line: never send it on.
    if (!usable_redirect_location(next)) {
      return fail_exchange(exchange, "the redirect from " + target->host + " names a location that is no usable URL");
    }
    ++redirects;
    target = parse_http_url(next);
    // Errors use next here because target is now empty; too_slow and the other messages must not
    // be used in this state.
    if (!target) return fail_exchange(exchange, "not an http URL: " + next);
  }
}

void note_long_cookies() {
  tandril::note_once("http-cookie-size", "[net] note: a server sets cookies longer than " +
                                             std::to_string(kCookieMaxBytes) + " bytes; they are not kept");
}

void note_dropped_cookies() {
  tandril::note_once("http-cookie-count", "[net] note: a server sets more than " + std::to_string(kCookiesPerHost) +
                                              " cookies for one host; the oldest are dropped");
}

void http_worker_main(std::unique_ptr<HttpWorkerArguments> arguments) {
  HttpWorkerArguments& a = *arguments;
  // An exception leaving a thread's function would end the process, so a failure such as running
  // out of memory becomes an error in the exchange.
  try {
    perform_http_request(*a.exchange, a.url, a.method, a.headers, a.body, a.cookies, a.limits);
  } catch (const std::exception& e) {
    fail_exchange(*a.exchange, std::string("the request to ") + a.url + " failed: " + e.what());
  }
  // Must come after the last write to the exchange: a thread that reads true with acquire ordering
  // then sees the finished fields.
  a.exchange->done.store(true, std::memory_order_release);
  arguments.reset();
}

void start_http_worker(std::unique_ptr<HttpWorkerArguments> arguments) {
  // Both are copied before the arguments are moved away, since the catch block needs them when the
  // thread cannot start.
  const std::shared_ptr<HttpExchange> exchange = arguments->exchange;
  const std::string url = arguments->url;
  try {
    // Nothing joins the thread. It owns its arguments, and the shared pointer in them keeps the
    // exchange alive even if the requester lets go of it.
    std::thread(http_worker_main, std::move(arguments)).detach();
  } catch (const std::system_error& e) {
    fail_exchange(*exchange, "cannot start the request to " + url + ": " + e.what());
    // No worker will run, so done is set here; otherwise a caller waiting on it would never see
    // the request end.
    exchange->done.store(true, std::memory_order_release);
  }
}

}  // namespace velmora
