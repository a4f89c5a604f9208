// The sceHttp objects and requests for fake guest threads: ids, extra
// headers and their inheritance, deletes, and requests against a loopback
// server: the user agent's place, cookies per host, reading the body again
// after a second send, chunked lengths, the header block, getters in flight,
// a request deleted while it waits, failures, the log line and the capture.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/switches.h"
#include "http_test_server.h"
#include "net/http_hle.h"
#include "socket_fixture.h"
#include "system/save_test_support.h"

namespace velmora::test {
namespace {

using tandril::test::events;

constexpr u32 kAgent = 0x08A11000;
constexpr u32 kUrl = 0x08A11200;
constexpr u32 kHttpHleName = 0x08A11800;
constexpr u32 kValue = 0x08A11A00;
constexpr u32 kOut = 0x08A11C00;
constexpr u32 kOutLength = 0x08A11C10;

std::string hle_reply(const std::string& headers, const std::string& body) {
  return "HTTP/1.1 200 OK\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class Http : public NetSocketTest {
 protected:
  u32 create_template(const std::string& agent) {
    put_text(kAgent, agent);
    return call(infra::http_create_template, {agent.empty() ? 0u : kAgent, 0, 0});
  }
  u32 create_connection(u32 parent, const std::string& url) {
    put_text(kUrl, url);
    return call(infra::http_create_connection, {parent, kUrl, 0});
  }
  u32 create_request(u32 parent, const std::string& url, u32 method = 0) {
    put_text(kUrl, url);
    return call(infra::http_create_request, {parent, method, kUrl, 0});
  }
  // Template, connection and request for url; answers the request id.
  u32 request_for(const std::string& url, const std::string& agent = "") {
    const u32 connection = create_connection(create_template(agent), url);
    return create_request(connection, url);
  }
  u32 add_header(u32 id, const std::string& name, const std::string& value) {
    put_text(kHttpHleName, name);
    put_text(kValue, value);
    return call(infra::http_add_extra_header, {id, kHttpHleName, kValue, 0});
  }
  // Sends request id from a fake guest thread and answers sceHttpSendRequest's
  // result.
  u32 send(u32 id, u32 body = 0, u32 size = 0) {
    events().clear();
    const u32 base = kThreadA + 0x100 * sends_;
    call_at(base, stub(infra::http_send_request), {id, body, size}, base + 4);
    on(base + 4, [base](AllegrexContext& c) {
      events().push_back(hex_u32(c.gpr[reg::v0]));
      c.pc = base + 8;
    });
    stop_at(base + 8);
    // The same thread goes on from where the last send stopped.
    if (sends_++ == 0) {
      start_main(base);
    } else {
      on(last_stop_, [base](AllegrexContext& c) { c.pc = base; });
    }
    last_stop_ = base + 8;
    run(10000);
    return events().size() == 1 ? static_cast<u32>(std::stoul(events()[0], nullptr, 16)) : 0xBADBADu;
  }
  std::string body_of(u32 id) {
    const u32 n = call(infra::http_read_data, {id, kBuffer, 0x1000});
    return n > 0x1000 ? "(error " + hex_u32(n) + ")" : read_text(kBuffer, n);
  }

 private:
  u32 sends_ = 0;
  u32 last_stop_ = 0;
};

TEST_F(Http, ObjectsShareOneCounterAndAFailedCreateUsesNoId) {
  EXPECT_EQ(create_template("agent"), 1u);
  EXPECT_EQ(create_connection(1, "http://a/"), 2u);
  EXPECT_EQ(create_request(2, "http://a/x", 1), 3u);
  EXPECT_EQ(create_connection(3, "http://a/"), kHttpNoObject);
  EXPECT_EQ(create_connection(2, "http://a/"), kHttpNoObject);
  EXPECT_EQ(create_request(1, "http://a/"), kHttpNoObject);
  EXPECT_EQ(create_template(""), 4u);
  const HttpObject* request = find_http_object(3, kHttpRequest);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->parent, 2u);
  EXPECT_EQ(request->method, 1u);
  EXPECT_EQ(request->url, "http://a/x");
  EXPECT_EQ(find_http_object(3, kHttpConnection), nullptr);
  EXPECT_EQ(find_http_object(4, kHttpTemplate)->user_agent, "");
}

TEST_F(Http, TextsAreCutAtTheirLimits) {
  const u32 id = create_template(std::string(300, 'u'));
  EXPECT_EQ(find_http_object(id, kHttpTemplate)->user_agent.size(), 256u);
  const u32 connection = create_connection(id, "http://h/" + std::string(1100, 'p'));
  EXPECT_EQ(find_http_object(connection, kHttpConnection)->url.size(), 1024u);
  EXPECT_EQ(add_header(connection, std::string(300, 'n'), std::string(1100, 'v')), 0u);
  const auto& header = find_http_object(connection, kHttpConnection)->extra_headers.at(0);
  EXPECT_EQ(header.first.size(), 256u);
  EXPECT_EQ(header.second.size(), 1024u);
}

TEST_F(Http, TheSameHeaderNameInAnyCaseIsReplacedAndMovesToTheEnd) {
  const u32 id = create_template("agent");
  EXPECT_EQ(add_header(id, "x-one", "1"), 0u);
  EXPECT_EQ(add_header(id, "X-Two", "2"), 0u);
  EXPECT_EQ(add_header(id, "X-ONE", "3"), 0u);
  EXPECT_EQ(find_http_object(id, kHttpTemplate)->extra_headers,
            (HttpHeaders{{"X-Two", "2"}, {"X-ONE", "3"}}));
  EXPECT_EQ(add_header(99, "a", "b"), kHttpNoObject);
  EXPECT_TRUE(same_header_name("Content-Type", "content-TYPE"));
  EXPECT_FALSE(same_header_name("a_b", "a-b"));
  EXPECT_FALSE(same_header_name("\xC4", "\xE4"));  // only ASCII letters fold
}

TEST_F(Http, ARequestHeaderOverridesTheTemplatesAndTheConnectionsStaysInPlace) {
  const u32 tpl = create_template("agent");
  const u32 connection = create_connection(tpl, "http://a/");
  const u32 request = create_request(connection, "http://a/x");
  add_header(tpl, "X-Key", "template");
  add_header(tpl, "X-Kept", "t");
  add_header(connection, "X-Conn", "c");
  add_header(request, "x-KEY", "request");
  const auto [headers, agent] = collect_request_headers(*find_http_object(request, kHttpRequest));
  EXPECT_EQ(agent, "agent");
  EXPECT_EQ(headers, (HttpHeaders{{"X-Kept", "t"}, {"X-Conn", "c"}, {"x-KEY", "request"}}));

  // Without the template: no user agent and none of its headers.
  EXPECT_EQ(call(infra::http_delete("sceHttpDeleteTemplate"), {tpl}), 0u);
  const auto [rest, no_agent] = collect_request_headers(*find_http_object(request, kHttpRequest));
  EXPECT_EQ(no_agent, "");
  EXPECT_EQ(rest, (HttpHeaders{{"X-Conn", "c"}, {"x-KEY", "request"}}));
}

TEST_F(Http, DeletingTwiceAnswersZeroThenNoObjectWhateverTheKind) {
  const u32 request = request_for("http://a/");
  EXPECT_EQ(call(infra::http_delete("sceHttpDeleteTemplate"), {request}), 0u);
  EXPECT_EQ(call(infra::http_delete("sceHttpDeleteRequest"), {request}), kHttpNoObject);
  EXPECT_EQ(find_http_object(request, kHttpRequest), nullptr);
}

TEST_F(Http, NetworkPspErrorIsZero) {
  memory().store32(kOut, 0xAAAAAAAA);
  EXPECT_EQ(call(infra::http_get_network_psp_error, {0, kOut}), 0u);
  EXPECT_EQ(memory().read32(kOut), 0u);
  EXPECT_EQ(call(infra::http_get_network_psp_error, {0, 0}), 0u);
}

TEST_F(Http, TheLogLineHidesUserInformationAndQueries) {
  EXPECT_EQ(url_for_log("http://127.0.0.1:80/x"), "http://127.0.0.1:80/x");
  EXPECT_EQ(url_for_log("http://user:secret@host:8/p?token=abc#f"), "http://host:8/p?\u2026");
  EXPECT_EQ(url_for_log("http://host?q=1"), "http://host?\u2026");
  EXPECT_EQ(url_for_log("http://host/a@b"), "http://host/a@b");
  EXPECT_EQ(url_for_log("no scheme?x"), "no scheme?\u2026");
}

TEST_F(Http, TheUserAgentComesFirstAndTheResponseIsReadAndLogged) {
  testing_support::ScratchDir dir;
  const auto capture = dir.path / "capture.txt";
  setenv("FARROW_NET_CAPTURE", capture.c_str(), 1);
  ScriptedHttpServer server({{hle_reply("Set-Cookie: s=1\r\n", "hello body")}});
  const u32 request = request_for(server.url("/x"), "Agent/1.0");
  add_header(request, "X-Extra", "e");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(send(request), 0u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  server.finish();
  EXPECT_NE(err.find("[net] GET " + server.url("/x") + "\n"), std::string::npos) << err;
  const std::string sent = server.requests().at(0);
  EXPECT_NE(sent.find("\r\nConnection: close\r\nUser-Agent: Agent/1.0\r\nX-Extra: e\r\n\r\n"), std::string::npos)
      << sent;

  memory().store32(kOut, 0);
  EXPECT_EQ(call(infra::http_get_status_code, {request, kOut}), 0u);
  EXPECT_EQ(memory().read32(kOut), 200u);
  memory().store32(kOut + 4, 0xAAAAAAAA);
  EXPECT_EQ(call(infra::http_get_content_length, {request, kOut}), 0u);
  EXPECT_EQ(memory().read32(kOut), 10u);
  EXPECT_EQ(memory().read32(kOut + 4), 0u);
  EXPECT_EQ(call(infra::http_read_data, {request, kBuffer, 5}), 5u);
  EXPECT_EQ(read_text(kBuffer, 5), "hello");
  EXPECT_EQ(body_of(request), " body");
  EXPECT_EQ(call(infra::http_read_data, {request, kBuffer, 5}), 0u);

  const auto bytes = testing_support::read_bytes(capture);
  const std::string text(bytes.begin(), bytes.end());
  const std::regex records("\\d+ " + std::to_string(request) + " > GET:http://127\\.0\\.0\\.1:\\d+/x [0-9a-f]+\n"
                           "\\d+ " + std::to_string(request) + " < http:200 [0-9a-f]+\n");
  EXPECT_TRUE(std::regex_match(text, records)) << text;
}

TEST_F(Http, UserInformationAndQueriesStayOutOfTheLogLineButNotTheTrace) {
  setenv("FARROW_TRACE_NET", "1", 1);
  reset_cached_switches();
  ScriptedHttpServer server({{hle_reply("", "ok")}});
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/p?token=secret";
  const u32 request = request_for(url);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(send(request), 0u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  server.finish();
  EXPECT_NE(err.find("[net] GET http://127.0.0.1:" + std::to_string(server.port()) + "/p?\u2026\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[net] request " + std::to_string(request) + " GET " + url + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[net] response 200, 2 bytes\n"), std::string::npos) << err;
  unsetenv("FARROW_TRACE_NET");
  reset_cached_switches();

  const u32 other = request_for("http://me:pw@127.0.0.1:1/q?x=1");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(send(other), kHttpRequestFailed);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[net] GET http://127.0.0.1:1/q?\u2026\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[net] request failed: cannot resolve 127.0.0.1\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("pw"), std::string::npos) << log;
}

TEST_F(Http, CookiesGoBackToTheSameHostOnly) {
  ScriptedHttpServer server({{hle_reply("Set-Cookie: b=2\r\nSet-Cookie: a=1\r\nSet-Cookie: plain\r\n", "")},
                             {hle_reply("", "")},
                             {hle_reply("Set-Cookie: a=b=c\r\n", "")}});
  EXPECT_EQ(send(request_for(server.url("/set"))), 0u);
  EXPECT_EQ(send(request_for(server.url("/again"))), 0u);
  const std::string other_host = "http://localhost:" + std::to_string(server.port()) + "/other";
  EXPECT_EQ(send(request_for(other_host)), 0u);
  server.finish();
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].find("Cookie:"), std::string::npos);
  EXPECT_NE(sent[1].find("\r\nCookie: a=1; b=2\r\n"), std::string::npos) << sent[1];
  EXPECT_EQ(sent[2].find("Cookie:"), std::string::npos) << sent[2];
  const CookieJar& jar = inet_errno_state().http_cookies;
  EXPECT_EQ(*jar.at("localhost"), (HostCookies{{"a", "b=c"}}));
  EXPECT_EQ(jar.at("127.0.0.1")->size(), 2u);
}

// Each hop of a redirect sends the cookies the jar holds for its own host:
// a request to localhost sent on to 127.0.0.1 carries 127.0.0.1's cookie
// there and localhost's nowhere else.
TEST_F(Http, ARedirectHopSendsTheCookiesOfItsOwnHost) {
  ScriptedHttpServer near({{hle_reply("Set-Cookie: near=1\r\n", "")}, {hle_reply("", "")}});
  ScriptedHttpServer far({{"HTTP/1.1 302 Found\r\nSet-Cookie: far=2\r\nLocation: " + near.url("/next") +
                           "\r\nContent-Length: 0\r\n\r\n"}});
  EXPECT_EQ(send(request_for(near.url("/set"))), 0u);
  EXPECT_EQ(send(request_for("http://localhost:" + std::to_string(far.port()) + "/start")), 0u);
  near.finish();
  far.finish();
  const auto at_near = near.requests();
  const auto at_far = far.requests();
  ASSERT_EQ(at_near.size(), 2u);
  ASSERT_EQ(at_far.size(), 1u);
  EXPECT_EQ(at_far[0].find("Cookie:"), std::string::npos) << at_far[0];
  EXPECT_NE(at_near[1].find("\r\nCookie: near=1\r\n"), std::string::npos) << at_near[1];
}

// The jar keeps what browsers keep. A response sets 60 cookies of 4096 bytes
// of name and value each, one of 4097 and the last of the 60 again: of a
// host's cookies the 50 set last stay (the last one with its new value, in
// its first place), the one too long is not kept, and every further cookie
// pushes out the oldest.
TEST_F(Http, TheJarKeepsFiftyCookiesOfAtMostFourKilobytesAHost) {
  auto cookie_name = [](int i) {
    std::string name = "c00" + std::to_string(i);
    return name.substr(name.size() - 3);
  };
  std::string set;
  for (int i = 0; i < 60; ++i) set += "Set-Cookie: " + cookie_name(i) + "=" + std::string(4093, 'v') + "; Path=/\r\n";
  set += "Set-Cookie: big=" + std::string(4094, 'b') + "\r\n";
  set += "Set-Cookie: 059=again\r\n";
  ScriptedHttpServer server({{hle_reply(set, "")}, {hle_reply("Set-Cookie: new=1\r\n", "")}, {hle_reply("", "")}});
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send(request_for(server.url("/"))), 0u) << i;
  const std::string err = ::testing::internal::GetCapturedStderr();
  server.finish();
  EXPECT_NE(err.find("[net] note: a server sets cookies longer than 4096 bytes; they are not kept\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[net] note: a server sets more than 50 cookies for one host; the oldest are dropped\n"),
            std::string::npos)
      << err;

  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 3u);
  auto cookie_line = [](const std::string& request) {
    const std::size_t start = request.find("\r\nCookie: ");
    if (start == std::string::npos) return std::string();
    return request.substr(start + 10, request.find("\r\n", start + 2) - start - 10);
  };
  std::string expected;
  for (int i = 10; i < 59; ++i) expected += cookie_name(i) + "=" + std::string(4093, 'v') + "; ";
  EXPECT_EQ(cookie_line(sent[1]), expected + "059=again");
  expected.erase(0, expected.find("; ") + 2);
  EXPECT_EQ(cookie_line(sent[2]), expected + "059=again; new=1");
  EXPECT_EQ(inet_errno_state().http_cookies.at("127.0.0.1")->size(), 50u);
}

// A server that sets 50 cookies on every response and sends each request on
// to a new host (400 loopback addresses, five redirects a request): the jar
// keeps the cookies of the 60 hosts set last, 50 each.
TEST_F(Http, RedirectsToEverNewHostsKeepTheJarWithinItsCaps) {
  constexpr int kHops = 400;
  HoppingHttpServer server(kHops, 50, 16);
  ::testing::internal::CaptureStderr();
  int sends = 0;
  for (std::string url = server.waiting_url(); !url.empty() && sends < kHops; url = server.waiting_url(), ++sends) {
    ASSERT_EQ(send(request_for(url)), 0u) << url;
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  server.finish();
  EXPECT_EQ(server.served(), kHops);
  EXPECT_EQ(sends, (kHops + 5) / 6);
  EXPECT_EQ(server.requests_with_cookies(), 0);
  EXPECT_NE(err.find("[net] note: servers set cookies for more than 60 hosts; those of the host set longest ago "
                     "are dropped\n"),
            std::string::npos)
      << err.substr(0, 2000);

  const CookieJar& jar = inet_errno_state().http_cookies;
  EXPECT_EQ(jar.size(), 60u);
  std::vector<std::string> kept;
  for (const auto& [host, cookies] : jar) {
    kept.push_back(host);
    EXPECT_EQ(cookies->size(), 50u) << host;
  }
  std::vector<std::string> set_last;
  for (int hop = kHops - 60; hop < kHops; ++hop) set_last.push_back(HoppingHttpServer::host(hop));
  std::sort(set_last.begin(), set_last.end());
  EXPECT_EQ(kept, set_last);
}

// The jar drops the host whose cookies were set longest ago, not the one
// that first set any: hosts h0 to h59 set a cookie each, then h0 sets one
// again (a new name, the same name with a new value, or nothing), then h60.
TEST(HttpCookieJar, PastSixtyHostsTheHostSetLongestAgoIsDropped) {
  struct Case {
    const char* what;
    const char* again;  // what h0 sets after h59, or nothing
    const char* dropped;
    HostCookies h0;  // h0's cookies afterwards, when kept
  };
  const Case cases[] = {
      {"h0 sets a new name", "b=2", "h1", {{"a", "0"}, {"b", "2"}}},
      {"h0 gives its cookie a new value", "a=new", "h1", {{"a", "new"}}},
      {"h0 sets nothing more", nullptr, "h0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CookieJar jar;
    CookieOrder order;
    for (int i = 0; i < 60; ++i) keep_cookie(jar, order, "h" + std::to_string(i), "a=" + std::to_string(i));
    if (c.again != nullptr) keep_cookie(jar, order, "h0", c.again);
    keep_cookie(jar, order, "h60", "a=60");
    EXPECT_EQ(jar.size(), 60u);
    EXPECT_EQ(order.hosts.size(), 60u);
    EXPECT_EQ(jar.count(c.dropped), 0u);
    EXPECT_EQ(order.names.count(c.dropped), 0u);
    ASSERT_EQ(jar.count("h60"), 1u);
    EXPECT_EQ(*jar.at("h60"), (HostCookies{{"a", "60"}}));
    if (c.again != nullptr) {
      ASSERT_EQ(jar.count("h0"), 1u);
      EXPECT_EQ(*jar.at("h0"), c.h0);
      EXPECT_EQ(jar.count("h2"), 1u);
      EXPECT_EQ(order.hosts.front(), "h2");
      EXPECT_EQ(order.hosts[order.hosts.size() - 2], "h0");
    } else {
      EXPECT_EQ(jar.count("h1"), 1u);
      EXPECT_EQ(order.hosts.front(), "h1");
    }
    EXPECT_EQ(order.hosts.back(), "h60");
  }
}

// A body longer than its Content-Length: the game gets the announced bytes.
TEST_F(Http, TheBodyEndsWhereItsLengthSays) {
  ScriptedHttpServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello, and 19 bytes more"}});
  const u32 request = request_for(server.url("/"));
  EXPECT_EQ(send(request), 0u);
  server.finish();
  EXPECT_EQ(call(infra::http_get_content_length, {request, kOut}), 0u);
  EXPECT_EQ(memory().read32(kOut), 5u);
  EXPECT_EQ(body_of(request), "hello");
}

TEST_F(Http, AfterTheTemplateIsDeletedTheRequestGoesWithoutAUserAgent) {
  ScriptedHttpServer server({{hle_reply("", "")}});
  const u32 tpl = create_template("Agent/2");
  add_header(tpl, "X-Template", "t");
  const u32 request = create_request(create_connection(tpl, server.url("/")), server.url("/"));
  EXPECT_EQ(call(infra::http_delete("sceHttpDeleteTemplate"), {tpl}), 0u);
  EXPECT_EQ(send(request), 0u);
  server.finish();
  const std::string sent = server.requests().at(0);
  EXPECT_EQ(sent.find("User-Agent"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("X-Template"), std::string::npos) << sent;
}

TEST_F(Http, ASecondSendStartsReadingAgainAndRefitsTheHeaderBlock) {
  const std::string long_header = "X-Long: " + std::string(600, 'l') + "\r\n";
  ScriptedHttpServer server({{hle_reply("", "first")}, {hle_reply(long_header, "second")}});
  const u32 request = request_for(server.url("/"));
  EXPECT_EQ(send(request), 0u);
  EXPECT_EQ(body_of(request), "first");
  EXPECT_EQ(call(infra::http_get_all_header, {request, kOut, kOutLength}), 0u);
  const u32 first_address = memory().read32(kOut);
  const u32 first_length = memory().read32(kOutLength);
  EXPECT_EQ(read_text(first_address, first_length + 1), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + std::string(1, '\0'));
  EXPECT_EQ(call(infra::http_get_all_header, {request, kOut, 0}), 0u);
  EXPECT_EQ(memory().read32(kOut), first_address);

  EXPECT_EQ(send(request), 0u);
  server.finish();
  EXPECT_EQ(body_of(request), "second");
  EXPECT_EQ(call(infra::http_get_all_header, {request, kOut, kOutLength}), 0u);
  const u32 length = memory().read32(kOutLength);
  const u32 block = find_http_object(request, kHttpRequest)->header_block;
  const tandril::MemoryBlock* fitted = tandril::Kernel::instance().find_memory_block(static_cast<tandril::i32>(block));
  ASSERT_NE(fitted, nullptr);
  EXPECT_EQ(fitted->name, "sceHttpHeader");
  EXPECT_EQ(fitted->address, memory().read32(kOut));
  EXPECT_GE(fitted->size, length + 1);
  EXPECT_NE(read_text(fitted->address, length).find(long_header), std::string::npos);

  // Deleting the request frees its block.
  EXPECT_EQ(call(infra::http_delete("sceHttpDeleteRequest"), {request}), 0u);
  EXPECT_EQ(tandril::Kernel::instance().find_memory_block(static_cast<tandril::i32>(block)), nullptr);
}

TEST_F(Http, AChunkedBodyCountsItsDecodedLength) {
  ScriptedHttpServer server(
      {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n"}});
  const u32 request = request_for(server.url("/"));
  EXPECT_EQ(send(request), 0u);
  server.finish();
  EXPECT_EQ(call(infra::http_get_content_length, {request, kOut}), 0u);
  EXPECT_EQ(memory().read32(kOut), 9u);
  EXPECT_EQ(body_of(request), "Wikipedia");
}

TEST_F(Http, APostSendsItsBodyAndGettersRefuseWithoutAResponse) {
  ScriptedHttpServer server({{hle_reply("", "")}});
  const u32 connection = create_connection(create_template(""), server.url("/"));
  const u32 request = create_request(connection, server.url("/post"), 1);
  for (auto handler : {infra::http_get_status_code, infra::http_get_content_length, infra::http_read_data,
                       infra::http_get_all_header}) {
    EXPECT_EQ(call(handler, {request, kOut, 4}), kHttpRequestFailed);
    EXPECT_EQ(call(handler, {connection, kOut, 4}), kHttpRequestFailed);
  }
  put_text(kBuffer, "abc");
  EXPECT_EQ(send(request, kBuffer, 3), 0u);
  server.finish();
  const std::string sent = server.requests().at(0);
  EXPECT_EQ(sent.substr(0, 11), "POST /post ");
  EXPECT_NE(sent.find("\r\nContent-Length: 3\r\n\r\nabc"), std::string::npos) << sent;
  EXPECT_EQ(send(connection), kHttpNoObject);
}

TEST_F(Http, BodiesOutsideGuestMemoryAreRefusedBeforeAnythingIsMade) {
  const u32 request = request_for("http://127.0.0.1:1/");
  EXPECT_EQ(call(infra::http_send_request, {request, 0, 0xF0000000u}), kHttpRequestFailed);
  EXPECT_THROW(call(infra::http_send_request, {request, 0x09FFFF00u, 0x1000}), tandril::Error);
  EXPECT_FALSE(find_http_object(request, kHttpRequest)->exchange);
}

TEST_F(Http, AFailedExchangeIsReportedAndGettersRefuse) {
  const u32 request = request_for("http://127.0.0.1:" + std::to_string(closed_port()) + "/");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(send(request), kHttpRequestFailed);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[net] request failed: cannot connect to 127.0.0.1:"), std::string::npos) << err;
  EXPECT_EQ(call(infra::http_get_status_code, {request, kOut}), kHttpRequestFailed);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(send(request_for("https://127.0.0.1/")), kHttpRequestFailed);
  const std::string https = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(https.find("[net] request failed: not an http URL: https://127.0.0.1/\n"), std::string::npos) << https;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(send(request_for("https://u:secret@127.0.0.1/p?key=secret")), kHttpRequestFailed);
  const std::string hidden = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(hidden.find("[net] request failed: not an http URL: https://127.0.0.1/p?\u2026\n"), std::string::npos)
      << hidden;
  EXPECT_EQ(hidden.find("secret"), std::string::npos) << hidden;
}

// A server that trickles its hle_reply keeps the guest thread waiting only until
// the exchange's deadline (made short here): then the send fails as a lost
// connection does.
TEST_F(Http, ATricklingServerFailsTheSendAtTheDeadline) {
  http_request_limits().total_timeout = std::chrono::milliseconds(300);
  ScriptedHttpServer server({ScriptedReply{"HTTP/1.1 200 OK\r\n" + std::string(4000, 'x'), ScriptedReply::Ending::trickle}});
  const u32 request = request_for(server.url("/"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(send(request), kHttpRequestFailed);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[net] request failed: no complete answer from 127.0.0.1 within 300 ms\n"), std::string::npos)
      << err;
  EXPECT_EQ(call(infra::http_get_status_code, {request, kOut}), kHttpRequestFailed);
}

// Another guest thread acts while the exchange is held open by the test's own
// listener: it cannot end before the test answers.
class HttpInFlight : public Http {
 protected:
  void run_with(const std::function<void(u32 request)>& while_waiting) {
    std::uint16_t port = 0;
    HostSocket listener = host_listener(&port);
    const u32 request = request_for("http://127.0.0.1:" + std::to_string(port) + "/");
    call_at(kThreadA, stub(infra::http_send_request), {request, 0, 0}, kThreadA + 4);
    record_at(kThreadA + 4, "A send", kThreadA + 8);
    stop_at(kThreadA + 8);
    HostSocket peer;
    on(kThreadB, [&](AllegrexContext& c) {
      peer = accept_one(listener.fd);
      EXPECT_NE(receive_text(peer.fd), "(nothing)");
      c.pc = kThreadB + 4;
    });
    while_waiting(request);
    on(kThreadB + 12, [&](AllegrexContext& c) {
      const std::string answer = hle_reply("", "late");
      EXPECT_EQ(::send(peer.fd, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
      peer = HostSocket();
      c.gpr[reg::ra] = c.pc;
      c.pc = tandril::kThreadExitAddress;
    });
    start_main(kThreadA);
    spawn("B", kThreadB, 0x40);
    run(10000);
  }
};

TEST_F(HttpInFlight, AGetterWhileTheRequestIsInFlightRefuses) {
  u32 id = 0;
  run_with([&](u32 request) {
    id = request;
    call_at(kThreadB + 4, stub(infra::http_get_status_code), {request, kOut}, kThreadB + 8);
    record_at(kThreadB + 8, "B status", kThreadB + 12);
  });
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0].substr(0, 19), "B status=0x80431100");
  EXPECT_EQ(events()[1].substr(0, 17), "A send=0x00000000");
  EXPECT_EQ(body_of(id), "late");
}

TEST_F(HttpInFlight, ARequestDeletedWhileItsThreadWaitsEndsTheWait) {
  run_with([&](u32 request) {
    call_at(kThreadB + 4, stub(infra::http_delete("sceHttpDeleteRequest")), {request}, kThreadB + 8);
    record_at(kThreadB + 8, "B delete", kThreadB + 12);
  });
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0].substr(0, 19), "B delete=0x00000000");
  EXPECT_EQ(events()[1].substr(0, 17), "A send=0x80431007");
}

}  // namespace
}  // namespace velmora::test
