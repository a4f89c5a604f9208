#pragma once

// One HTTP/1.1 response as the client received it, taken apart: the status,
// the header lines the client acts on, and the body with any chunked coding
// removed. Whatever a server sends, a body that is cut short or whose length
// cannot be read is a fault, never a complete response. Pure functions on
// bytes: no socket, no state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// c in lower case when it is an ASCII capital letter: header names and
// schemes compare without regard to case.
inline char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The most a response may hold, headers included.
inline constexpr std::size_t kHttpMaxResponseBytes = std::size_t{64} << 20;
// The most its head may hold, up to and including the blank line after the
// headers: what common clients allow, room for every cookie the jar keeps of
// a host (50 of 4 KiB, about 200 KiB) and the other headers.
inline constexpr std::size_t kHttpMaxHeadBytes = std::size_t{256} << 10;

// The cookie jar keeps what browsers keep: a cookie's name and value of at
// most kCookieMaxBytes together and at most kCookiesPerHost a host (the
// cookie set first dropped for a new one); and the cookies of at most
// kCookieHosts hosts (those of the host set longest ago dropped for a new
// one), 3000 cookies in all, the number a client is asked to keep at least.
inline constexpr std::size_t kCookieMaxBytes = 4096;
inline constexpr std::size_t kCookiesPerHost = 50;
inline constexpr std::size_t kCookieHosts = 60;

// What the header lines of one response say.
struct HttpHeaderSummary {
  std::string location;
  bool chunked = false;
  std::optional<std::uint64_t> content_length;
  // A Content-Length that is no decimal number of at most 19 digits, or two
  // that differ.
  bool bad_length = false;
  // "name=value" of the Set-Cookie lines, as many as the jar would keep of
  // them: a text without "=" or longer than a cookie may be is left out, a
  // name set again takes its new value in its first place, and of more than
  // kCookiesPerHost names the ones set first are dropped.
  std::vector<std::string> cookies;
  bool long_cookies = false;     // some were longer than kCookieMaxBytes
  bool dropped_cookies = false;  // some were dropped for later ones
};

// Reads the lines of a response head (split at "\n", one trailing "\r" cut,
// names in any case, leading blanks of values dropped). However many
// Set-Cookie lines come, it holds no more cookies than the jar keeps of a
// host.
HttpHeaderSummary read_http_header_lines(std::string_view head);

// strtoul on a view (never reading past it); any_digits tells whether a
// digit was found.
unsigned long http_strtoul(std::string_view text, int base, bool* any_digits = nullptr);

// A chunked body decoded; complete (when given) tells whether the closing
// zero-size chunk was reached, bad_size whether a chunk size did not fit 32
// bits (decoding stops there). Chunk extensions and trailers are dropped.
std::string decode_chunked(std::string_view body, bool* complete = nullptr, bool* bad_size = nullptr);

// Why received bytes are not a response to deliver.
enum class HttpResponseFault {
  none,
  not_http,    // no "HTTP/" start or no blank line after the headers
  incomplete,  // the body is shorter than announced, or its last chunk is missing
  bad_length,  // an unreadable Content-Length or chunk size
  too_large,   // a Content-Length beyond the response cap
};

// One response split and decoded.
struct HttpResponse {
  HttpResponseFault fault = HttpResponseFault::none;
  std::int32_t status = 0;
  std::string headers;  // up to and including the blank line after them
  std::string body;     // chunked coding removed
  std::string location;
  std::vector<std::string> cookies;
  bool long_cookies = false;
  bool dropped_cookies = false;
};

// The response in head (everything up to and including the first blank
// line, or all bytes when none came) and body (the bytes after it), as
// answered to method; of a body longer than its Content-Length only the
// announced length is kept.
// On a fault only the status may be filled in.
HttpResponse parse_http_response(std::string head, std::string body, std::string_view method,
                                 std::size_t max_response_bytes = kHttpMaxResponseBytes);

// Whether a redirect's location can go into a request line: no control
// byte (NUL, CR, LF and the rest below 0x20, DEL) and no space.
bool usable_redirect_location(std::string_view location);

}  // namespace velmora
