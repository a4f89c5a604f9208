#pragma once

// The program's own HTTP/1.1 client: one request of the game on a host thread
// of its own. It parses a plain "http://" URL, connects with a time limit,
// sends one request with "Connection: close", reads the response until the
// server closes the connection, splits status, headers and body, decodes a
// chunked body, collects the cookies the server sets and follows up to five
// redirects. The worker never touches guest memory, the kernel or the network
// state: it works on its own copies and hands the result back through the
// shared HttpExchange, whose done flag it raises last.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_response.h"
#include "net/inet_state.h"

namespace velmora {

// One HTTP exchange, shared between the guest's request and its worker
// thread. Everything but done is written by the worker before done is raised
// and read by the emulation thread only after it sees done.
struct HttpExchange {
  std::atomic<bool> done{false};
  bool failed = false;
  std::string error;
  std::int32_t status = 0;
  // The last response up to and including the blank line after its headers.
  std::string headers;
  // The last response's body, chunked encoding removed.
  std::string body;
  // (host, "name=value") of the cookies each response set, in arrival order,
  // as many of them as the jar keeps (read_http_header_lines).
  std::vector<std::pair<std::string, std::string>> set_cookies;
};

// What the client uses of an "http://" URL.
struct HttpTarget {
  std::string host;  // never empty
  std::uint16_t port = 80;
  std::string path = "/";
};

// Request headers, sent in their order.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// How long the client waits and how much it holds. A test gives short ones.
struct HttpLimits {
  std::chrono::milliseconds connect_timeout{10000};
  // The longest time without a byte moving either way.
  std::chrono::milliseconds idle_timeout{30000};
  // The longest a whole exchange may take, redirects included: far beyond
  // any honest response, but a server that trickles its bytes cannot keep
  // the guest thread waiting for ever.
  std::chrono::milliseconds total_timeout{60000};
  // The whole response, headers included.
  std::size_t max_response_bytes = kHttpMaxResponseBytes;
  // Its head, up to and including the blank line after the headers.
  std::size_t max_head_bytes = kHttpMaxHeadBytes;
};

// The target of an "http://" URL (the scheme in any case); none for another
// scheme or an empty host.
std::optional<HttpTarget> parse_http_url(std::string_view url);

// A connected TCP socket (close-on-exec, non-blocking), or -1 with error set
// to "cannot resolve <host>" or "cannot connect to <host>:<port>".
int connect_tcp(const HttpTarget& target, std::string& error, const HttpLimits& limits = {});

// The request text: request line, Host, "Connection: close", the headers in
// their order, the jar's cookies of the host, Content-Length for a POST, the
// blank line and the body.
std::string http_request_text(const HttpTarget& target, std::string_view method, const HttpHeaders& headers,
                              std::string_view body, const CookieJar& cookies);

// Where a redirect leads: a location beginning with "/" on the same host and
// port (not rewritten), any other through the profile's URL hook.
std::string redirect_url(const HttpTarget& from, std::string_view location);

// Carries out the request (the URL already rewritten) and fills the exchange;
// does not raise done.
void perform_http_request(HttpExchange& exchange, const std::string& url, const std::string& method,
                          const HttpHeaders& headers, const std::string& body, const CookieJar& cookies,
                          const HttpLimits& limits = {});

// The notes, each printed once in the run, of cookies the jar does not keep:
// longer than kCookieMaxBytes, or more than kCookiesPerHost for one host.
void note_long_cookies();
void note_dropped_cookies();

// What a request's thread owns.
struct HttpWorkerArguments {
  std::shared_ptr<HttpExchange> exchange;
  std::string url;
  std::string method;
  HttpHeaders headers;
  std::string body;
  CookieJar cookies;
  HttpLimits limits;
};

// The body of a request's thread: performs the request, raises done, then
// frees its arguments (and with them its reference to the exchange).
void http_worker_main(std::unique_ptr<HttpWorkerArguments> arguments);

// Runs http_worker_main on a detached thread. When no thread can be started,
// the exchange is failed and done at once.
void start_http_worker(std::unique_ptr<HttpWorkerArguments> arguments);

}  // namespace velmora
