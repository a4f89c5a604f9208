/*
 * Serves the game's sceHttp calls on top of the host HTTP client. Templates, connections and
 * requests are objects in one table of the shared network state, each naming its parent by id, and
 * a send merges the headers found along that chain. The send hands copies of everything to a
 * worker thread and parks the guest thread in a kernel wait until the shared exchange is done. The
 * wait then moves new cookies into the jar on the emulation thread, and status, length, body and
 * headers are answered from the exchange. Those queries fail until a send has finished
 * successfully, and a new send replaces the exchange.
 */
#include "net/http_hle.h"

#include <algorithm>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hex.h"
#include "base/note_once.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/threads/kernel.h"
#include "net/resolver.h"

namespace velmora {
namespace {

using tandril::AllegrexContext;
using tandril::Runtime;
namespace reg = tandril::reg;

std::string read_text(const Runtime& runtime, std::uint32_t address, std::uint32_t limit) {
  return tandril::read_guest_string(runtime.memory(), address, limit);
}

// The request with this id when it has a finished, successful exchange.
HttpObject* finished_request(std::uint32_t id) {
  // The order of the checks matters: failed belongs to the worker until done is raised, so it is
  // read only after the acquire load has seen done. No send yet, a send still running and a failed
  // send all look the same to the callers, which answer kHttpRequestFailed.
  HttpObject* request = find_http_object(id, kHttpRequest);
  if (request == nullptr || !request->exchange) return nullptr;
  if (!request->exchange->done.load(std::memory_order_acquire) || request->exchange->failed) return nullptr;
  return request;
}

// An error text of the client as the always-on log shows it: the URL as
// url_for_log gives it, and no user information of the URL anywhere.
std::string error_for_log(std::string error, std::string_view url) {
  // Two passes: first each whole occurrence of the URL becomes its shortened form, then the user
  // part alone is removed wherever else the text has it.
  const std::string shown = url_for_log(url);
  for (std::size_t at = error.find(url); !url.empty() && at != std::string::npos; at = error.find(url, at)) {
    error.replace(at, url.size(), shown);
    // Steps over the text just put in. A URL that url_for_log leaves unchanged would otherwise be
    // found at the same place for ever.
    at += shown.size();
  }
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return error;
  // The authority ends at the first of / ? or #, or at the end of the URL, so an @ in a path or
  // query is not taken for the end of user information.
  const std::size_t authority_end = std::min(url.find_first_of("/?#", scheme + 3), url.size());
  const std::size_t at_sign = url.substr(0, authority_end).rfind('@');
  if (at_sign == std::string_view::npos || at_sign < scheme + 3) return error;
  // Includes the @ itself, so the text is never empty (erasing an empty match would loop without
  // end) and a user name without its @ is left alone.
  const std::string user = std::string(url.substr(scheme + 3, at_sign + 1 - (scheme + 3)));
  for (std::size_t at = error.find(user); at != std::string::npos; at = error.find(user, at)) error.erase(at, user.size());
  return error;
}

void capture_text(std::uint32_t id, char direction, std::string_view peer, std::string_view payload) {
  capture_packet(id, direction, peer, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
}

}  // namespace

// An id of another kind counts as unknown, so a connection id given to a request call gives null.
// The pointer is good only while the object stays in the table; look it up again after a wait,
// during which the game may delete it.
HttpObject* find_http_object(std::uint32_t id, std::uint32_t kind) {
  auto& objects = inet_errno_state().http_objects;
  const auto it = objects.find(id);
  if (it == objects.end() || it->second.kind != kind) return nullptr;
  return &it->second;
}

std::uint32_t add_http_object(HttpObject object) {
  InetState& state = inet_errno_state();
  // Ids count up and are not handed out again after a delete, so a stale parent id finds nothing
  // rather than a newer object.
  const std::uint32_t id = state.next_http_id++;
  state.http_objects[id] = std::move(object);
  return id;
}

bool same_header_name(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal is given no end for b and would read past a
  // shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

void set_header(HttpHeaders& list, std::string_view name, std::string_view value) {
  // Replaces rather than adds: every entry of that name goes, whatever its case, and the new one
  // lands at the end of the list. Name and value must not point into the list, whose strings are
  // destroyed here before they are copied.
  std::erase_if(list, [name](const auto& header) { return same_header_name(header.first, name); });
  list.emplace_back(std::string(name), std::string(value));
}

std::pair<HttpHeaders, std::string> collect_request_headers(const HttpObject& request) {
  auto& objects = inet_errno_state().http_objects;
  // Runs from the request outwards to its connection and template. The pointers stay good because
  // nothing is added to or removed from the table during the walk.
  std::vector<const HttpObject*> chain{&request};
  // Ids only ever grow and a parent is older than its child, so the chain
  // ends; the bound is for safety all the same.
  while (chain.back()->parent != 0 && chain.size() <= objects.size()) {
    const auto it = objects.find(chain.back()->parent);
    // The game may have deleted a parent already. The chain then stops there, and the headers and
    // user agent beyond it are left out.
    if (it == objects.end()) break;
    chain.push_back(&it->second);
  }
  std::pair<HttpHeaders, std::string> result;
  // Walks from the outermost object inwards so that the nearer one wins: with "Accept: a" on the
  // template and "accept: b" on the request, only "accept: b" remains.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->kind == kHttpTemplate) result.second = (*it)->user_agent;
    for (const auto& [name, value] : (*it)->extra_headers) set_header(result.first, name, value);
  }
  return result;
}

// Drops the user information and replaces the query by an ellipsis. After the scheme,
// "u:p@h/a?x=1" comes out as "h/a?" and the ellipsis. A text without "://" loses only its query.
std::string url_for_log(std::string_view url) {
  std::string out;
  std::size_t start = 0;
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    start = scheme + 3;
    const std::size_t authority_end = std::min(url.find_first_of("/?#", start), url.size());
    // The last @ of the authority counts, so a password that itself holds an @ is cut off whole.
    const std::size_t at = url.substr(0, authority_end).rfind('@');
    out.append(url.substr(0, start));
    if (at != std::string_view::npos && at >= start) start = at + 1;
  }
  const std::size_t query = url.find('?', start);
  out.append(url.substr(start, query == std::string_view::npos ? std::string_view::npos : query - start));
  if (query != std::string_view::npos) out += "?\u2026";
  return out;
}

// Any number other than 1 and 2 is sent as GET, 0 included.
std::string http_method_text(std::uint32_t method) {
  if (method == 1) return "POST";
  if (method == 2) return "HEAD";
  return "GET";
}

// One set for the whole program, given by reference so that it can be changed. Each send copies
// it, so a change reaches later requests only.
HttpLimits& http_request_limits() {
  static HttpLimits limits;
  return limits;
}

void keep_cookie(CookieJar& jar, CookieOrder& order, const std::string& host, std::string_view text) {
  // The first = divides name from value: "a=b=c" is the cookie a with the value "b=c", and counts
  // 4 bytes below. Text without = is ignored. Both this check and the length check come before the
  // jar is touched, so a refused cookie leaves no empty entry for its host.
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return;
  // Name and value only: the attributes were cut off when the header was read.
  const std::size_t name_and_value = text.size() - 1;
  if (name_and_value > kCookieMaxBytes) return note_long_cookies();
  std::shared_ptr<const HostCookies>& kept = jar[host];
  // Requests in flight keep reading the set they were given.
  if (!kept || kept.use_count() > 1) kept = std::make_shared<HostCookies>(kept ? *kept : HostCookies{});
  // Made above as a changeable set and now held by the jar alone.
  HostCookies& cookies = const_cast<HostCookies&>(*kept);
  // Names in the order they were first added, kept in step with the cookie set: each name in the
  // set stands here once.
  std::deque<std::string>& names = order.names[host];
  // This host becomes the one set last.
  if (order.hosts.empty() || order.hosts.back() != host) {
    std::erase(order.hosts, host);
    order.hosts.push_back(host);
  }
  // A cookie that is set again gets its new value but keeps its old place in the order, so
  // updating it does not protect it from being dropped.
  const auto [place, added] =
      cookies.insert_or_assign(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  if (added) {
    names.push_back(place->first);
    // One call adds at most one name, so dropping one is enough to be back at the limit. The
    // cookie goes before its entry in names, since that entry is the key being erased.
    if (names.size() > kCookiesPerHost) {
      note_dropped_cookies();
      cookies.erase(names.front());
      names.pop_front();
    }
  }
  if (order.hosts.size() <= kCookieHosts) return;
  tandril::note_once("http-cookie-hosts", "[net] note: servers set cookies for more than " +
                                              std::to_string(kCookieHosts) +
                                              " hosts; those of the host set longest ago are dropped");
  // The host just set stands at the back, so the front is another one. All three records of it go
  // together, and the host text at the front is needed until the last step. Requests in flight
  // still hold their own reference to its cookies.
  jar.erase(order.hosts.front());
  order.names.erase(order.hosts.front());
  order.hosts.pop_front();
}

namespace infra {

void http_create_template(Runtime& runtime, AllegrexContext& ctx) {
  HttpObject object;
  object.kind = kHttpTemplate;
  object.user_agent = read_text(runtime, ctx.gpr[reg::a0], kHttpShortText);
  finish_net_call(ctx, "sceHttpCreateTemplate", 3, add_http_object(std::move(object)), "");
}

void http_create_connection(Runtime& runtime, AllegrexContext& ctx) {
  const std::uint32_t parent = ctx.gpr[reg::a0];
  // The parent must exist and be a template now, but nothing ties their lifetimes: deleting the
  // template later leaves this connection in place.
  if (find_http_object(parent, kHttpTemplate) == nullptr) {
    finish_net_call(ctx, "sceHttpCreateConnectionWithURL", 3, kHttpNoObject, "");
    return;
  }
  HttpObject object;
  object.kind = kHttpConnection;
  object.parent = parent;
  object.url = read_text(runtime, ctx.gpr[reg::a1], kHttpLongText);
  // Copied because the object is moved away in the same call that reports the URL, and the order
  // in which arguments are evaluated is not fixed.
  const std::string shown = object.url;
  finish_net_call(ctx, "sceHttpCreateConnectionWithURL", 3, add_http_object(std::move(object)), shown);
}

void http_create_request(Runtime& runtime, AllegrexContext& ctx) {
  const std::uint32_t parent = ctx.gpr[reg::a0];
  if (find_http_object(parent, kHttpConnection) == nullptr) {
    finish_net_call(ctx, "sceHttpCreateRequestWithURL", 4, kHttpNoObject, "");
    return;
  }
  HttpObject object;
  object.kind = kHttpRequest;
  object.parent = parent;
  // Kept as the game's raw number; it becomes a method name only when the request is sent.
  object.method = ctx.gpr[reg::a1];
  object.url = read_text(runtime, ctx.gpr[reg::a2], kHttpLongText);
  const std::string shown = object.url;
  finish_net_call(ctx, "sceHttpCreateRequestWithURL", 4, add_http_object(std::move(object)), shown);
}

// One handler body for several calls, told apart by the name. It accepts an object of any kind and
// does not delete the children, which keep the dead parent id.
tandril::HleHandler http_delete(std::string name) {
  return [name = std::move(name)](Runtime&, AllegrexContext& ctx) {
    auto& objects = inet_errno_state().http_objects;
    const auto it = objects.find(ctx.gpr[reg::a0]);
    if (it == objects.end()) {
      finish_net_call(ctx, name, 1, kHttpNoObject, "");
      return;
    }
    // The guest block with the header text belongs to the request. Its id is stored only there, so
    // it must be freed before the object goes.
    if (it->second.header_block != 0) {
      tandril::Kernel::instance().free_memory(static_cast<tandril::i32>(it->second.header_block));
    }
    // A request still being sent keeps running on its thread's own reference.
    objects.erase(it);
    finish_net_call(ctx, name, 1, 0, "");
  };
}

// Works on a template, connection or request alike. The headers are gathered at send time, so one
// added to a parent also reaches requests created earlier but not yet sent.
void http_add_extra_header(Runtime& runtime, AllegrexContext& ctx) {
  auto& objects = inet_errno_state().http_objects;
  const auto it = objects.find(ctx.gpr[reg::a0]);
  if (it == objects.end()) {
    finish_net_call(ctx, "sceHttpAddExtraHeader", 4, kHttpNoObject, "");
    return;
  }
  const std::string name = read_text(runtime, ctx.gpr[reg::a1], kHttpShortText);
  const std::string value = read_text(runtime, ctx.gpr[reg::a2], kHttpLongText);
  set_header(it->second.extra_headers, name, value);
  finish_net_call(ctx, "sceHttpAddExtraHeader", 4, 0, name + ": " + value);
}

void http_get_network_psp_error(Runtime& runtime, AllegrexContext& ctx) {
  // Always reports error 0, without looking the id up; a null address only skips the store.
  if (ctx.gpr[reg::a1] != 0) runtime.memory().store32(ctx.gpr[reg::a1], 0);
  finish_net_call(ctx, "sceHttpGetNetworkPspError", 2, 0, "");
}

void http_send_request(Runtime& runtime, AllegrexContext& ctx) {
  const std::uint32_t id = ctx.gpr[reg::a0];
  HttpObject* request = find_http_object(id, kHttpRequest);
  if (request == nullptr) {
    finish_net_call(ctx, "sceHttpSendRequest", 3, kHttpNoObject, "");
    return;
  }
  const std::uint32_t body_address = ctx.gpr[reg::a1];
  const std::uint32_t body_size = ctx.gpr[reg::a2];
  // The size is checked before anything is allocated for the body.
  if (body_address != 0) {
    // A body outside guest memory stops with an exception, while an oversized length without an
    // address, below, is an ordinary failure that the game sees.
    if (!runtime.memory().valid(body_address, body_size)) {
      throw tandril::Error("The body of HTTP request " + std::to_string(id) + " (" + std::to_string(body_size) +
                  " bytes at " + hex_u32(body_address) + ") is not in guest memory.");
    }
  } else if (body_size > runtime.memory().ram_size()) {
    std::cerr << "[net] request body of " << body_size << " bytes is larger than guest memory" << std::endl;
    finish_net_call(ctx, "sceHttpSendRequest", 3, kHttpRequestFailed, "");
    return;
  }
  // Starts as zero bytes. With a null address nothing is copied over them, so the given size is
  // sent as that many zeros.
  std::string body(body_size, '\0');
  if (body_address != 0 && body_size != 0) {
    runtime.memory().copy_out(body_address,
                              std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(body.data()), body.size()));
  }

  auto [headers, user_agent] = collect_request_headers(*request);
  // An empty user agent, or a template that is gone, adds no such header here.
  if (!user_agent.empty()) headers.insert(headers.begin(), {"User-Agent", user_agent});
  const std::string url = rewrite_url(request->url);
  const std::string method = http_method_text(request->method);

  // The always-on line keeps no user information or query: the log file is
  // not private. The trace shows the whole URL.
  std::string line = "[net] " + method + " " + url_for_log(request->url);
  if (url != request->url) line += " (as " + url_for_log(url) + ")";
  std::cerr << line << std::endl;
  if (net_tracing_enabled()) {
    net_trace("request " + std::to_string(id) + " " + method + " " + request->url +
              (url != request->url ? " (as " + url + ")" : std::string()));
  }

  // The capture holds the headers gathered from the objects and the body, not what the client adds
  // itself, such as Host and the cookies. It has to be built before headers and body are moved to
  // the worker.
  std::string sent;
  for (const auto& [name, value] : headers) sent += name + ": " + value + "\r\n";
  sent += "\r\n";
  sent += body;
  capture_text(id, '>', method + ":" + url, sent);

  auto exchange = std::make_shared<HttpExchange>();
  // Queries now see the new, unfinished exchange, so results of an earlier send are no longer
  // available. The read position restarts with it.
  request->exchange = exchange;
  request->read_position = 0;

  auto arguments = std::make_unique<HttpWorkerArguments>();
  arguments->exchange = exchange;
  arguments->url = url;
  arguments->method = method;
  arguments->headers = std::move(headers);
  arguments->body = std::move(body);
  // The jar as it is now, each hop sending the cookies of its own host; the
  // hosts' cookie sets are shared, not copied.
  arguments->cookies = inet_errno_state().http_cookies;
  arguments->limits = http_request_limits();
  start_http_worker(std::move(arguments));

  // The wait holds the id, not the object pointer, because the game can delete the request
  // meanwhile; the call then ends with kHttpNoObject. An empty answer means the exchange is not
  // done yet, any other value is the result of the call.
  tandril::Kernel::instance().wait_host(ctx, std::nullopt, [id, url](bool) -> std::optional<unsigned> {
    HttpObject* waiting = find_http_object(id, kHttpRequest);
    if (waiting == nullptr || !waiting->exchange) return kHttpNoObject;
    HttpExchange& done = *waiting->exchange;
    if (!done.done.load(std::memory_order_acquire)) return std::nullopt;
    InetState& state = inet_errno_state();
    // Done before the failure check, so cookies from a redirect response are kept even when a
    // later hop fails.
    for (const auto& [host, text] : done.set_cookies)
      keep_cookie(state.http_cookies, state.http_cookie_order, host, text);
    // The jar has them now: a request the game keeps holds no second copy.
    std::vector<std::pair<std::string, std::string>>().swap(done.set_cookies);
    if (done.failed) {
      std::cerr << "[net] request failed: " << error_for_log(done.error, url) << std::endl;
      if (net_tracing_enabled()) net_trace("request " + std::to_string(id) + " failed: " + done.error);
      return kHttpRequestFailed;
    }
    if (net_tracing_enabled()) {
      net_trace("response " + std::to_string(done.status) + ", " + std::to_string(done.body.size()) + " bytes");
    }
    capture_text(id, '<', "http:" + std::to_string(done.status), done.headers + "\r\n" + done.body);
    return 0u;
  });
}

void http_get_status_code(Runtime& runtime, AllegrexContext& ctx) {
  const HttpObject* request = finished_request(ctx.gpr[reg::a0]);
  if (request == nullptr) {
    finish_net_call(ctx, "sceHttpGetStatusCode", 2, kHttpRequestFailed, "");
    return;
  }
  const std::int32_t status = request->exchange->status;
  if (ctx.gpr[reg::a1] != 0) runtime.memory().store32(ctx.gpr[reg::a1], static_cast<std::uint32_t>(status));
  finish_net_call(ctx, "sceHttpGetStatusCode", 2, 0, std::to_string(status));
}

void http_get_content_length(Runtime& runtime, AllegrexContext& ctx) {
  const HttpObject* request = finished_request(ctx.gpr[reg::a0]);
  if (request == nullptr) {
    finish_net_call(ctx, "sceHttpGetContentLength", 2, kHttpRequestFailed, "");
    return;
  }
  // The number of body bytes actually received and decoded, not the value of a Content-Length
  // header.
  const std::uint64_t length = request->exchange->body.size();
  if (ctx.gpr[reg::a1] != 0) tandril::write_guest64(runtime.memory(), ctx.gpr[reg::a1], length);
  finish_net_call(ctx, "sceHttpGetContentLength", 2, 0, std::to_string(length));
}

void http_read_data(Runtime& runtime, AllegrexContext& ctx) {
  HttpObject* request = finished_request(ctx.gpr[reg::a0]);
  if (request == nullptr) {
    finish_net_call(ctx, "sceHttpReadData", 3, kHttpRequestFailed, "");
    return;
  }
  const std::string& body = request->exchange->body;
  // The min keeps the unsigned subtraction from wrapping. With a body of 10 bytes, a position of 8
  // and a request for 4, left is 2, so 2 bytes from offset 8 are copied and the position becomes
  // 10. The next call answers 0, which tells the game that the body is finished.
  const std::uint64_t left = body.size() - std::min<std::uint64_t>(request->read_position, body.size());
  const std::uint64_t count = std::min<std::uint64_t>(ctx.gpr[reg::a2], left);
  runtime.memory().copy_in(ctx.gpr[reg::a1],
                           std::span<const std::uint8_t>(
                               reinterpret_cast<const std::uint8_t*>(body.data()) + (body.size() - left), count));
  request->read_position += count;
  finish_net_call(ctx, "sceHttpReadData", 3, static_cast<std::uint32_t>(count), "");
}

void http_get_all_header(Runtime& runtime, AllegrexContext& ctx) {
  HttpObject* request = finished_request(ctx.gpr[reg::a0]);
  if (request == nullptr) {
    finish_net_call(ctx, "sceHttpGetAllHeader", 3, kHttpRequestFailed, "");
    return;
  }
  tandril::Kernel& kernel = tandril::Kernel::instance();
  const std::string& text = request->exchange->headers;
  // One more than the text for the closing zero byte. The length stored for the game further down
  // leaves that byte out.
  const std::uint64_t needed = static_cast<std::uint64_t>(text.size()) + 1;
  // The block is kept from call to call, so repeated queries reuse it while the text still fits.
  const tandril::MemoryBlock* block =
      request->header_block != 0 ? kernel.find_memory_block(static_cast<tandril::i32>(request->header_block)) : nullptr;
  // A later exchange of the same request may bring a longer header text: the
  // block is then replaced by one that fits (at another address, perhaps).
  if (request->header_block != 0 && (block == nullptr || block->size < needed)) {
    kernel.free_memory(static_cast<tandril::i32>(request->header_block));
    // Cleared at once, so that a failed allocation below does not leave the id of a freed block to
    // be freed again on delete.
    request->header_block = 0;
    block = nullptr;
  }
  if (request->header_block == 0) {
    // A size that does not fit in 32 bits is refused here, since the cast would cut it down to a
    // block that is too small.
    const auto uid = needed > 0xFFFFFFFFu ? -1
                                          : static_cast<tandril::i32>(kernel.allocate_memory(
                                                "sceHttpHeader", tandril::kAllocLow, static_cast<std::uint32_t>(needed), 0));
    if (uid < 0) {
      finish_net_call(ctx, "sceHttpGetAllHeader", 3, kHttpRequestFailed, "");
      return;
    }
    request->header_block = static_cast<std::uint32_t>(uid);
    block = kernel.find_memory_block(uid);
  }
  tandril::write_guest_string(runtime.memory(), block->address, text, block->size);
  if (ctx.gpr[reg::a1] != 0) runtime.memory().store32(ctx.gpr[reg::a1], block->address);
  if (ctx.gpr[reg::a2] != 0) runtime.memory().store32(ctx.gpr[reg::a2], static_cast<std::uint32_t>(text.size()));
  finish_net_call(ctx, "sceHttpGetAllHeader", 3, 0, "");
}

}  // namespace infra

}  // namespace velmora
