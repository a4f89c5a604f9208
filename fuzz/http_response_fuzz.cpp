// libFuzzer target for the HTTP client's response parser, fed from a buffer
// as the client's reader would have filled it: the first byte picks the
// method (GET, HEAD or POST), the rest is what the server sent, split at the
// first blank line. A response delivered as complete never has a body
// shorter than its Content-Length or a chunked body without its last chunk,
// and no redirect location passes the check with a control byte or a blank.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_response.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST"};
  const std::string_view method = kMethods[data[0] % 3];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::size_t end = bytes.find("\r\n\r\n");
  const std::string head(end == std::string_view::npos ? bytes : bytes.substr(0, end + 4));
  const std::string body(end == std::string_view::npos ? std::string_view() : bytes.substr(end + 4));
  // A small cap, so that the too-large answer is reached too.
  const velmora::HttpResponse response = velmora::parse_http_response(head, body, method, 4096);
  if (response.fault == velmora::HttpResponseFault::none) {
    check(response.headers == head);
    check(response.body.size() <= body.size());
    const velmora::HttpHeaderSummary said = velmora::read_http_header_lines(head);
    check(said.location == response.location);
    if (method == "GET" && !said.chunked && said.content_length && response.status >= 200 && response.status != 204 &&
        response.status != 304) {
      check(!said.bad_length && response.body.size() >= *said.content_length);
      check(*said.content_length <= 4096);
    }
    if (method == "GET" && said.chunked && response.status >= 200 && response.status != 204 &&
        response.status != 304) {
      bool complete = false;
      bool bad_size = true;
      check(velmora::decode_chunked(body, &complete, &bad_size) == response.body);
      check(complete && !bad_size);
    }
  }
  if (velmora::usable_redirect_location(bytes)) {
    check(std::none_of(bytes.begin(), bytes.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte <= 0x20 || byte == 0x7F;
    }));
  }
  return 0;
}
