/*
 * Turns the raw bytes of one HTTP answer into a status, the header values the client acts on and a
 * decoded body. parse_http_response drives it: it checks the head, reads the status, has
 * read_http_header_lines summarise the headers, then settles the body by chunked coding, by
 * Content-Length or as received. The small parsers in the unnamed namespace report unreadable
 * numbers to their callers, which turn them into faults. Nothing is kept between calls.
 */
#include "net/http_response.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>

namespace velmora {
namespace {

std::string lower_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

// A Content-Length value: decimal digits only (blanks around them allowed),
// at most 19 of them so that the value fits 64 bits.
std::optional<std::uint64_t> content_length_value(std::string_view value) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // A sign or an inner blank also fails, in the digit loop below, so "+5" and "1 2" are no length.
  if (value.empty() || value.size() > 19) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return number;
}

// A decimal number as atoi reads it (leading white space, a sign, digits),
// held to the 32-bit range.
std::int32_t leading_int(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Holding the value at 2^32 on each digit keeps the multiplication from overflowing however
    // long the number is, and still leaves it beyond the 32-bit range: "99999999999" ends as
    // 2147483647, with a minus as -2147483648.
    value = std::min<long long>(value * 10 + (text[i] - '0'), 1LL << 32);
  }
  if (negative) value = -value;
  return static_cast<std::int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// Responses to HEAD, 1xx, 204 and 304 carry no body.
bool carries_body(std::string_view method, std::int32_t status) {
  return method != "HEAD" && !(status >= 100 && status < 200) && status != 204 && status != 304;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A chunk size as strtoul reads hexadecimal (leading white space, a sign,
// an optional "0x"; a chunk extension after the digits is ignored), but with
// every digit counted, leading zeros included: none when the value does not
// fit 32 bits or is negative.
std::optional<std::uint32_t> chunk_size(std::string_view line, bool& any_digits) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || (line[i] >= '\t' && line[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  // The prefix is skipped only when a hex digit follows it. A bare "0x" therefore reads as the
  // digit 0, stopping at the "x".
  if (i + 2 < line.size() && line[i] == '0' && (line[i + 1] == 'x' || line[i + 1] == 'X') &&
      hex_digit(line[i + 2]) >= 0) {
    i += 2;
  }
  std::uint64_t value = 0;
  // Tells a real "0" from a line without digits; both give the value 0, but only the first closes
  // a body.
  any_digits = false;
  for (; i < line.size() && hex_digit(line[i]) >= 0; ++i) {
    any_digits = true;
    value = value * 16 + static_cast<std::uint64_t>(hex_digit(line[i]));
    // Checked after each digit, so the value is below 2^32 before it is multiplied by 16 and
    // cannot overflow 64 bits. "FFFFFFFF" passes, "100000000" fails at its ninth digit.
    if (value > UINT32_MAX) return std::nullopt;
  }
  // "-0" still counts as zero and closes the body.
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Adds one Set-Cookie text to the cookies of a response as the jar would
// keep it.
void collect_cookie(HttpHeaderSummary& out, std::string_view text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return;
  // The "=" is not counted: a text of 4097 bytes is kept, one of 4098 is left out.
  if (text.size() - 1 > kCookieMaxBytes) {
    out.long_cookies = true;
    return;
  }
  // Keeping the "=" in the prefix makes the whole name match: "a=" does not match a kept "ab=1".
  // Case matters here, unlike in header names.
  const std::string_view name_and_equals = text.substr(0, equals + 1);
  for (std::string& kept : out.cookies) {
    if (kept.starts_with(name_and_equals)) {
      kept.assign(text);
      return;
    }
  }
  out.cookies.emplace_back(text);
  if (out.cookies.size() <= kCookiesPerHost) return;
  out.cookies.erase(out.cookies.begin());
  out.dropped_cookies = true;
}

}  // namespace

HttpHeaderSummary read_http_header_lines(std::string_view headers) {
  HttpHeaderSummary out;
  std::size_t start = 0;
  while (start < headers.size()) {
    std::size_t end = headers.find('\n', start);
    // A last line without "\n" is still read; start then lands past the end and the loop stops.
    if (end == std::string_view::npos) end = headers.size();
    std::string_view line = headers.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    // This also passes over a status line such as "HTTP/1.1 200 OK" and the closing blank line.
    if (colon == std::string_view::npos) continue;
    const std::string name = lower_text(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "location") {
      out.location = std::string(value);
    } else if (name == "transfer-encoding") {
      if (lower_text(value).find("chunked") != std::string::npos) out.chunked = true;
    } else if (name == "set-cookie") {
      // Attributes are cut off: "id=7; Path=/" is collected as "id=7". Without a ";" the whole
      // value is taken.
      collect_cookie(out, value.substr(0, value.find(';')));
    } else if (name == "content-length") {
      const std::optional<std::uint64_t> length = content_length_value(value);
      // A repeated equal length is accepted. When two differ, the first stays in content_length,
      // so callers must look at bad_length first.
      if (!length || (out.content_length && *out.content_length != *length)) {
        out.bad_length = true;
      } else {
        out.content_length = length;
      }
    }
  }
  return out;
}

unsigned long http_strtoul(std::string_view text, int base, bool* any_digits) {
  // strtoul needs a terminating NUL, which a view need not have, so at most 64 bytes are copied
  // and anything after them is ignored.
  const std::string copy(text.substr(0, std::min<std::size_t>(text.size(), 64)));
  char* end = nullptr;
  const unsigned long value = std::strtoul(copy.c_str(), &end, base);
  if (any_digits != nullptr) *any_digits = end != copy.c_str();
  return value;
}

std::string decode_chunked(std::string_view body, bool* complete, bool* bad_size) {
  std::string out;
  out.reserve(body.size());
  bool closed = false;
  bool oversized = false;
  std::size_t position = 0;
  while (position < body.size()) {
    // Fewer than two bytes left cannot hold a line end. The size test comes first because size() -
    // 2 would wrap for a one-byte body.
    if (body.size() < 2 || position > body.size() - 2) break;
    const std::size_t line_end = body.find("\r\n", position);
    if (line_end == std::string_view::npos) break;
    bool any_digits = false;
    const std::optional<std::uint32_t> read = chunk_size(body.substr(position, line_end - position), any_digits);
    // Above 32 bits (a negative size reads as one): wrapping it would end the
    // body early as though it were complete.
    if (!read) {
      oversized = true;
      break;
    }
    const std::uint32_t size = *read;
    if (size == 0) {
      closed = any_digits;
      break;
    }
    const std::size_t data = line_end + 2;
    const std::size_t available = body.size() - data;
    // A chunk cut short still yields the bytes that came, but the body then stays incomplete.
    out.append(body.substr(data, std::min<std::size_t>(size, available)));
    if (size > available) break;
    // Steps over the data and the line end after it. In "5\r\nhello\r\n0\r\n\r\n" the data starts
    // at 3, so the next size line is read at 3 + 5 + 2 = 10.
    position = data + size + 2;
  }
  if (complete != nullptr) *complete = closed;
  if (bad_size != nullptr) *bad_size = oversized;
  return out;
}

HttpResponse parse_http_response(std::string head, std::string body, std::string_view method,
                                 std::size_t max_response_bytes) {
  HttpResponse response;
  // The head ends with the blank line exactly when one came.
  if (!head.starts_with("HTTP/") || !head.ends_with("\r\n\r\n")) {
    response.fault = HttpResponseFault::not_http;
    return response;
  }
  // For "HTTP/1.1 404 Not Found" the number is read from "404 Not Found" and stops at the blank,
  // giving 404.
  if (const std::size_t blank = head.find(' '); blank != std::string::npos) {
    response.status = leading_int(std::string_view(head).substr(blank + 1));
  } else if (const std::size_t later = body.find(' '); later != std::string::npos) {
    response.status = leading_int(std::string_view(body).substr(later + 1));
  }
  HttpHeaderSummary said = read_http_header_lines(head);
  // Needs the status, so it comes after it. A HEAD answer may announce a length and bring no body;
  // without this test it would count as incomplete.
  const bool with_body = carries_body(method, response.status);
  // Chunked coding takes precedence: any Content-Length, even an unreadable one, is then ignored.
  if (said.chunked) {
    bool complete = false;
    bool bad_size = false;
    body = decode_chunked(body, &complete, &bad_size);
    // An oversized chunk also leaves complete false, so this test must come first for the fault to
    // be bad_length.
    if (with_body && bad_size) {
      response.fault = HttpResponseFault::bad_length;
      return response;
    }
    if (!complete && with_body) {
      response.fault = HttpResponseFault::incomplete;
      return response;
    }
  } else if (with_body && said.bad_length) {
    response.fault = HttpResponseFault::bad_length;
    return response;
  } else if (with_body && said.content_length) {
    // Tested before the received size, so an announcement over the cap is too_large even if few
    // bytes came. It also ensures that the length fits size_t for the resize below.
    if (*said.content_length > max_response_bytes) {
      response.fault = HttpResponseFault::too_large;
      return response;
    }
    if (body.size() < *said.content_length) {
      response.fault = HttpResponseFault::incomplete;
      return response;
    }
    // Whatever came after the announced length is not this response's body.
    body.resize(static_cast<std::size_t>(*said.content_length));
  }
  // The summary owns copies of its texts, so moving the head away leaves them intact.
  response.headers = std::move(head);
  response.body = std::move(body);
  response.location = std::move(said.location);
  response.cookies = std::move(said.cookies);
  response.long_cookies = said.long_cookies;
  response.dropped_cookies = said.dropped_cookies;
  return response;
}

bool usable_redirect_location(std::string_view location) {
  return std::none_of(location.begin(), location.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and be refused as control bytes;
    // as unsigned they pass.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

}  // namespace velmora
