#pragma once

// The game's sceHttp objects and requests. Templates (with the user agent),
// connections and requests live in the network state under ids from one
// counter; a request inherits the extra headers of its connection and
// template. Sending runs the program's HTTP/1.1 client on a detached thread
// of its own while the calling guest thread waits in a kernel host wait; the
// getters then read the finished exchange. Cookies that servers set are kept
// per host for the rest of the run.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/hle_registry.h"
#include "net/http_client.h"
#include "net/inet_state.h"

namespace velmora {

inline constexpr std::uint32_t kHttpTemplate = 0;
inline constexpr std::uint32_t kHttpConnection = 1;
inline constexpr std::uint32_t kHttpRequest = 2;

// The one error of the object calls: no such object, or the wrong kind.
inline constexpr std::uint32_t kHttpNoObject = 0x80431007;
// A request that failed, has no finished response, or cannot be sent.
inline constexpr std::uint32_t kHttpRequestFailed = 0x80431100;

// Read limits of the guest texts.
inline constexpr std::uint32_t kHttpShortText = 256;   // user agent, header name
inline constexpr std::uint32_t kHttpLongText = 1024;   // URL, header value

// The object with this id when it has this kind, else null.
HttpObject* find_http_object(std::uint32_t id, std::uint32_t kind);
// Stores the object under the next id; answers the id.
std::uint32_t add_http_object(HttpObject object);
// Equal when both are lower-cased (ASCII letters only).
bool same_header_name(std::string_view a, std::string_view b);
// Removes every header of the same name, then appends (name, value).
void set_header(HttpHeaders& list, std::string_view name, std::string_view value);
// The headers and user agent a request sends: template, then connection,
// then request, each later level replacing a header of the same name; the
// chain stops at a deleted parent.
std::pair<HttpHeaders, std::string> collect_request_headers(const HttpObject& request);

// The URL as the always-on log line shows it: without user information and
// with any query (and what follows it) shown as "?…".
std::string url_for_log(std::string_view url);

// The method text of a request's method number: 1 POST, 2 HEAD, else GET.
std::string http_method_text(std::uint32_t method);

// The client's limits for the requests' threads; tests make them short.
HttpLimits& http_request_limits();

// Stores one "name=value" text a response of host set (a text without "="
// is ignored) within the jar's limits (kCookieMaxBytes, kCookiesPerHost,
// kCookieHosts); a name already there keeps its place and takes the new
// value.
void keep_cookie(CookieJar& jar, CookieOrder& order, const std::string& host, std::string_view text);

namespace infra {
void http_create_template(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void http_create_connection(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void http_create_request(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
// The three deletes share one handler that knows its own name.
tandril::HleHandler http_delete(std::string name);
void http_add_extra_header(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void http_get_network_psp_error(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void http_send_request(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void http_get_status_code(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void http_get_content_length(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void http_read_data(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void http_get_all_header(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
}  // namespace infra

}  // namespace velmora
