// The HTTP/1.1 client against loopback servers on 127.0.0.1: URL parsing, the
// exact request text, chunked bodies, cookies, redirects, responses delivered
// whatever their status, replies that are not HTTP, and the limits on
// silence, size and truncated responses. One case talks to python3's
// http.server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/builtin_profile.h"
#include "capped_wait.h"
#include "core/game_profile.h"
#include "http_test_server.h"
#include "net/http_client.h"
#include "required_tools.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using Ending = ScriptedReply::Ending;

// The length of 0 ends the response right after its head.
const std::string kOkEmpty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// Most replies are ended by closing the connection, so another ending has to be asked for.
ScriptedReply reply(std::string bytes, Ending ending = Ending::close) { return {std::move(bytes), ending}; }

// Runs one request to completion on this thread.
std::unique_ptr<HttpExchange> exchange_for(const std::string& url, const std::string& method = "GET",
                                           const HttpHeaders& headers = {}, const std::string& body = {},
                                           const CookieJar& cookies = {}, const HttpLimits& limits = {}) {
  // The exchange has an atomic flag and so cannot be copied or moved; it is made on the heap and
  // handed over by pointer.
  auto exchange = std::make_unique<HttpExchange>();
  perform_http_request(*exchange, url, method, headers, body, cookies, limits);
  return exchange;
}

std::string describe(const HttpExchange& e) {
  // The body is cut to 80 characters, so that a failed check does not print a large one.
  return "failed=" + std::to_string(e.failed) + " error=" + e.error + " status=" + std::to_string(e.status) +
         " body=" + e.body.substr(0, 80);
}

TEST(HttpUrl, ParsesOnlyPlainHttpUrls) {
  struct Case {
    const char* url;
    bool parsed;
    const char* host;
    std::uint16_t port;
    const char* path;
  };
  // The scheme is compared without regard to case. The host runs up to a port or the first slash,
  // the path takes everything from that slash on, and an absent path becomes "/". With 16 bits for
  // the port, 65616 is 65536 + 80 and so gives 80. An empty host is refused.
  const Case cases[] = {
      {"http://h", true, "h", 80, "/"},
      {"HTTP://h", true, "h", 80, "/"},
      {"HtTp://h/a/b?q=1#f", true, "h", 80, "/a/b?q=1#f"},
      {"http://h:8080", true, "h", 8080, "/"},
      {"http://h:8080/x", true, "h", 8080, "/x"},
      {"http://h:80/x", true, "h", 80, "/x"},
      {"http://h?q=1/x", true, "h?q=1", 80, "/x"},
      {"http://user@h/x", true, "user@h", 80, "/x"},
      {"http://h:65616/", true, "h", 80, "/"},  // truncated to 16 bits
      {"http://h:/", true, "h", 0, "/"},
      {"https://x", false, "", 0, ""},
      {"http:/x", false, "", 0, ""},
      {"http://", false, "", 0, ""},
      {"http:///x", false, "", 0, ""},
      {"http://:80/x", false, "", 0, ""},
      {"ftp://h/", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    const std::optional<HttpTarget> target = parse_http_url(c.url);
    ASSERT_EQ(target.has_value(), c.parsed) << c.url;
    // The other columns of a refused URL are only fillers.
    if (!target) continue;
    EXPECT_EQ(target->host, c.host) << c.url;
    EXPECT_EQ(target->port, c.port) << c.url;
    EXPECT_EQ(target->path, c.path) << c.url;
  }
}

TEST(HttpRequestText, HostPortHeadersCookiesAndLength) {
  const HttpTarget on_8080{"h", 8080, "/x"};
  // Parsed from a URL that names port 80, to show that the Host line leaves out the default port
  // even when it was written.
  const HttpTarget on_80 = *parse_http_url("http://h:80/x");
  EXPECT_EQ(http_request_text(on_80, "GET", {}, "", {}), "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(http_request_text(on_8080, "GET", {{"User-Agent", "UA"}, {"X-A", "1"}}, "", {}),
            "GET /x HTTP/1.1\r\nHost: h:8080\r\nConnection: close\r\nUser-Agent: UA\r\nX-A: 1\r\n\r\n");
  // A POST states its length even when the body is empty, while a GET without a body has no such
  // line.
  EXPECT_EQ(http_request_text(on_80, "POST", {}, "", {}),
            "POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(http_request_text(on_80, "POST", {}, "k=v", {}),
            "POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 3\r\n\r\nk=v");
  // The cookies are sent in the order of their names, not as listed here. Only the entry of the
  // target's own host counts, and a host with an empty entry gets no Cookie line at all.
  const CookieJar jar{{"h", std::make_shared<HostCookies>(HostCookies{{"b", "2"}, {"a", "1"}})},
                     {"other", std::make_shared<HostCookies>(HostCookies{{"c", "3"}})},
                     {"h2", std::make_shared<HostCookies>()}};
  EXPECT_EQ(http_request_text(on_80, "GET", {}, "", jar),
            "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nCookie: a=1; b=2\r\n\r\n");
  EXPECT_EQ(http_request_text(HttpTarget{"h2", 80, "/"}, "GET", {}, "", jar),
            "GET / HTTP/1.1\r\nHost: h2\r\nConnection: close\r\n\r\n");
}

TEST(HttpChunked, DecodesChunksAndKnowsWhetherTheLastOneCame) {
  struct Case {
    std::string body;
    std::string decoded;
    bool complete;
  };
  // Sizes are hex, so A announces ten bytes. Text after ";" in a size line and the trailer after
  // the last chunk are skipped. Without the chunk of size 0 the bytes so far are returned, but as
  // incomplete.
  const Case cases[] = {
      {"3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n", "abcde", true},
      {"A\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", "0123456789", true},
      {"3\r\nabc\r\n", "abc", false},
      {"3\r\nabc\r\n5\r\nde", "abcde", false},
      {"", "", false},
      {"zz\r\n", "", false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so that the function has to write it.
    bool complete = !c.complete;
    EXPECT_EQ(decode_chunked(c.body, &complete), c.decoded) << c.body;
    EXPECT_EQ(complete, c.complete) << c.body;
  }
  // A size beyond 32 bits stops the decoding instead of wrapping to 0.
  bool complete = true;
  bool bad_size = false;
  // 100000000 in hex is 2 to the power of 32, which would be 0 in 32 bits and pass for the last
  // chunk. "abc" from before it is kept, and the size is reported as bad.
  EXPECT_EQ(decode_chunked("3\r\nabc\r\n100000000\r\nde\r\n0\r\n\r\n", &complete, &bad_size), "abc");
  EXPECT_FALSE(complete);
  EXPECT_TRUE(bad_size);
  // ffffffff still fits in 32 bits, so this is merely a chunk cut short. The flag left true by the
  // call above has to be cleared again.
  EXPECT_EQ(decode_chunked("ffffffff\r\nde", &complete, &bad_size), "de");
  EXPECT_FALSE(bad_size);
}

// Of one response's Set-Cookie lines only what the jar would keep is
// collected, however many lines come: a name set again takes its new value
// in its first place, the 50 names set last stay, and texts without "=" or
// longer than 4096 bytes of name and value are left out.
TEST(HttpHeaderLines, CollectNoMoreCookiesThanTheJarKeepsOfAHost) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 10000; ++i) head += "Set-Cookie: c" + std::to_string(i) + "=v; Path=/\r\n";
  // The name "big" and its 4094 bytes make 4097, one more than the limit.
  head += "Set-Cookie: c9990=again\r\nSet-Cookie: plain\r\nSet-Cookie: big=" + std::string(4094, 'b') + "\r\n\r\n";
  const HttpHeaderSummary said = read_http_header_lines(head);
  ASSERT_EQ(said.cookies.size(), 50u);
  EXPECT_EQ(said.cookies.front(), "c9950=v");
  // With c9950 to c9999 kept, c9990 is at index 40. Its second line changes the value there and
  // does not move it to the end.
  EXPECT_EQ(said.cookies[40], "c9990=again");
  EXPECT_EQ(said.cookies.back(), "c9999=v");
}

// Within one response a name set again replaces the cookie of exactly that
// name, in its first place; a name that begins with another, or that another
// begins with, is a cookie of its own.
TEST(HttpHeaderLines, ACookieSetAgainReplacesOnlyItsOwnName) {
  struct Case {
    std::vector<std::string> set;
    std::vector<std::string> kept;
  };
  // A name ends at the first "=", so "id=x=y" sets id to "x=y", and "id=" is a cookie with an
  // empty value. The order matters in the first two cases: each of the two names comes once before
  // and once after the other.
  const Case cases[] = {
      {{"idx=1", "id=2"}, {"idx=1", "id=2"}},
      {{"id=2", "idx=1"}, {"id=2", "idx=1"}},
      {{"id=2", "id=3"}, {"id=3"}},
      {{"id=2", "idx=1", "id=3", "i=4"}, {"id=3", "idx=1", "i=4"}},
      {{"id=2", "id=", "id=x=y"}, {"id=x=y"}},
  };
  for (const Case& c : cases) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    std::string shown;
    for (const std::string& cookie : c.set) {
      head += "Set-Cookie: " + cookie + "; Path=/\r\n";
      shown += cookie + " ";
    }
    head += "\r\n";
    // The cookies come back without "; Path=/", as attributes are not part of what is kept.
    EXPECT_EQ(read_http_header_lines(head).cookies, c.kept) << shown;
  }
}

TEST(HttpRedirect, ARelativeLocationStaysOnTheHostAndPort) {
  // A relative location is joined to the host and port of the request that was answered, with the
  // port left out when it is 80.
  EXPECT_EQ(redirect_url(HttpTarget{"127.0.0.1", 8080, "/a"}, "/next"), "http://127.0.0.1:8080/next");
  EXPECT_EQ(redirect_url(HttpTarget{"127.0.0.1", 80, "/a"}, "/next"), "http://127.0.0.1/next");
  EXPECT_EQ(redirect_url(HttpTarget{"h", 80, "/a"}, "http://else/x"), "http://else/x");
  GameProfile profile = builtin_game_profile();
  // This hook rewrites whatever it is given, so any URL that passes through it shows.
  profile.url_rewrite_hook = [](std::string_view) { return std::string("http://rewritten/"); };
  set_game_profile_for_testing(&profile);
  EXPECT_EQ(redirect_url(HttpTarget{"h", 80, "/a"}, "http://else/x"), "http://rewritten/");
  // The hook is still set here and yet leaves no mark: a relative location does not go through it.
  EXPECT_EQ(redirect_url(HttpTarget{"h", 81, "/a"}, "/b"), "http://h:81/b");
  // The profile is a local of this test, so the pointer to it must be withdrawn before the test
  // ends.
  set_game_profile_for_testing(nullptr);
}

TEST(HttpClient, SendsTheExactRequestText) {
  // Each request asks for the connection to be closed, so each takes one connection and one
  // scripted reply, in order.
  ScriptedHttpServer server({reply(kOkEmpty), reply(kOkEmpty)});
  const auto get = exchange_for(server.url("/x"), "GET", {{"User-Agent", "UA"}, {"Accept", "*/*"}});
  const auto post = exchange_for(server.url("/p"), "POST", {{"User-Agent", "UA"}}, "", {});
  server.finish();
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  // The client's own lines come first and the caller's headers follow in the order given. The
  // server's port is not 80, so the Host line names it.
  EXPECT_EQ(requests[0], "GET /x HTTP/1.1\r\n" + host + "Connection: close\r\nUser-Agent: UA\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(requests[1], "POST /p HTTP/1.1\r\n" + host + "Connection: close\r\nUser-Agent: UA\r\nContent-Length: 0\r\n\r\n");
  EXPECT_FALSE(get->failed) << describe(*get);
  EXPECT_EQ(get->status, 200);
  EXPECT_FALSE(post->failed) << describe(*post);
}

// Scripted single replies and what the exchange holds afterwards.
TEST(HttpClient, ResponsesAreDeliveredWhateverTheirStatus) {
  struct Case {
    const char* name;
    std::string reply;
    std::string method;
    bool failed;
    std::int32_t status;
    std::string body;
  };
  // Without a length the body runs until the connection closes; with one, bytes beyond it are
  // dropped, so "hello" with length 2 gives "he". A status line without a blank gives status 0 and
  // is no failure. HEAD, 204 and 304 have no body, whatever their headers announce, so waiting for
  // one would end in an error. A 308 is delivered and not followed.
  const std::vector<Case> cases = {
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n", "GET",
       false, 200, "abcde"},
      {"plain until close", "HTTP/1.1 200 OK\r\n\r\nhello", "GET", false, 200, "hello"},
      {"longer than announced", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", "GET", false, 200, "he"},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", "GET", false, 404, "gone"},
      {"500", "HTTP/1.1 500 Internal Server Error\r\n\r\noops", "GET", false, 500, "oops"},
      {"308", "HTTP/1.1 308 Permanent Redirect\r\nLocation: /else\r\nContent-Length: 0\r\n\r\n", "GET", false, 308, ""},
      {"no blank character", "HTTP/1.0\r\nX:y\r\n\r\nbody", "GET", false, 0, "body"},
      {"HEAD announces a body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "HEAD", false, 200, ""},
      {"204 says chunked", "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", "GET", false, 204, ""},
      {"304 announces a body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", "GET", false, 304, ""},
  };
  std::vector<ScriptedReply> replies;
  for (const Case& c : cases) replies.push_back(reply(c.reply));
  ScriptedHttpServer server(replies);
  for (const Case& c : cases) {
    const auto e = exchange_for(server.url("/"), c.method);
    EXPECT_EQ(e->failed, c.failed) << c.name << ": " << describe(*e);
    EXPECT_EQ(e->status, c.status) << c.name;
    EXPECT_EQ(e->body, c.body) << c.name;
    // The headers are kept from the status line to the blank line; the 4 added are the "\r\n\r\n"
    // itself.
    EXPECT_EQ(e->headers, c.reply.substr(0, c.reply.find("\r\n\r\n") + 4)) << c.name;
  }
}

// Replies that must fail, each with its error; nothing of them is kept.
struct FailingReply {
  const char* name;
  ScriptedReply reply;
  std::string error;
};

void expect_failures(const std::vector<FailingReply>& cases) {
  std::vector<ScriptedReply> replies;
  // The server answers in the order of this list, so the cases must be requested in that same
  // order below.
  for (const FailingReply& c : cases) replies.push_back(c.reply);
  ScriptedHttpServer server(replies);
  for (const FailingReply& c : cases) {
    const auto e = exchange_for(server.url("/"));
    EXPECT_TRUE(e->failed) << c.name << ": " << describe(*e);
    EXPECT_EQ(e->error, c.error) << c.name;
    // Several of these replies begin with a good 200 line, yet the status stays 0, so that a
    // caller cannot take a failed exchange for a response.
    EXPECT_EQ(e->status, 0) << c.name;
    EXPECT_EQ(e->body, "") << c.name;
  }
}

TEST(HttpClient, RepliesThatEndBadlyFailInsteadOfBeingDelivered) {
  // Without a length the end of the connection is the end of the body, but only an orderly close
  // counts: the same bytes ended by a reset are an incomplete response. An announced length or a
  // chunked body has to be there in full.
  expect_failures({
      {"no blank line", reply("HTTP/1.1 200 OK\r\nX: y\r\n"), "no HTTP response from 127.0.0.1"},
      {"not HTTP", reply("SSH-2.0-x\r\n\r\n"), "no HTTP response from 127.0.0.1"},
      {"early close", reply(""), "no HTTP response from 127.0.0.1"},
      {"short body", reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), "incomplete response from 127.0.0.1"},
      {"chunked without its last chunk", reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"),
       "incomplete response from 127.0.0.1"},
      {"reset in the body", reply("HTTP/1.1 200 OK\r\n\r\npartial", Ending::reset),
       "incomplete response from 127.0.0.1"},
  });
}

// A length the client cannot trust would deliver a cut body as complete.
TEST(HttpClient, LengthsThatCannotBeReadFailTheRequest) {
  const std::string unreadable = "the response from 127.0.0.1 gives a length that cannot be read";
  // The twenty digits are 2 to the power of 64 plus 1, which would wrap to a length of 1.
  // 999999999999 can be read well enough and so fails on the size limit, with an error of its own.
  // Two equal lengths are accepted, two different ones are not.
  expect_failures({
      {"twenty digits", reply("HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551617\r\n\r\nabc"), unreadable},
      {"not a number", reply("HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\nabc"), unreadable},
      {"negative", reply("HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\nabc"), unreadable},
      {"two that differ", reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\nabc"), unreadable},
      {"beyond the cap", reply("HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\nabc"),
       "the response from 127.0.0.1 is larger than 64 MiB"},
      {"chunk size above 32 bits", reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"
                                         "100000000\r\nde\r\n0\r\n\r\n"), unreadable},
      {"negative chunk size", reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\nabc\r\n0\r\n\r\n"),
       unreadable},
  });
  // Blanks around a good length and the same length twice are fine.
  ScriptedHttpServer fine({reply("HTTP/1.1 200 OK\r\nContent-Length:  3 \r\ncontent-length: 3\r\n\r\nabc")});
  const auto e = exchange_for(fine.url("/"));
  EXPECT_FALSE(e->failed) << describe(*e);
  EXPECT_EQ(e->body, "abc");
}

// A location that would split or change the next request line is never sent
// on: the exchange fails after the first hop.
TEST(HttpClient, RedirectsToLocationsWithControlBytesOrBlanksFail) {
  // The entry with a zero byte is built with its length of 4; as a plain literal it would end at
  // that byte and be a harmless "/a".
  const std::string bad_locations[] = {"/next\rX-Injected: 1", "/a b", std::string("/a\0b", 4), "/tab\there",
                                       "http://h/\x7f"};
  std::vector<ScriptedReply> replies;
  for (const std::string& location : bad_locations) {
    replies.push_back(reply("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n"));
  }
  ScriptedHttpServer server(replies);
  for (const std::string& location : bad_locations) {
    const auto e = exchange_for(server.url("/start"));
    EXPECT_TRUE(e->failed) << location;
    EXPECT_EQ(e->error, "the redirect from 127.0.0.1 names a location that is no usable URL") << location;
  }
  server.finish();
  // One request for each location, and each went to "/start".
  EXPECT_EQ(server.requests().size(), std::size(bad_locations)) << "no second hop was made";
  // The check must not be too strict either: a port, a query, a percent escape and a fragment are
  // all allowed.
  EXPECT_TRUE(usable_redirect_location("http://h:8080/a?b=c%20d#e"));
}

TEST(HttpClient, UrlsAndPortsThatCannotBeReached) {
  // A URL that cannot be parsed is named whole in the error, as there is no host to speak of.
  EXPECT_EQ(exchange_for("https://x")->error, "not an http URL: https://x");
  EXPECT_TRUE(exchange_for("https://x")->failed);
  std::uint16_t port = 0;
  {
    // The server only lends its port: it is gone at the end of this block, so the port is known
    // and nothing listens on it.
    ScriptedHttpServer unused({});
    port = unused.port();
  }
  const auto e = exchange_for("http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_TRUE(e->failed);
  EXPECT_EQ(e->error, "cannot connect to 127.0.0.1:" + std::to_string(port));
}

TEST(HttpClient, CookiesAreCollectedPerResponseWithTheirHost) {
  // The blanks before a value are dropped, the name of the header may be in any case, and the
  // value ends at the first ";", so the last cookie is "c=x=y".
  ScriptedHttpServer server({reply("HTTP/1.1 302 Found\r\nSet-Cookie:   a=1; Path=/\r\nLocation: /next\r\n"
                                   "Content-Length: 0\r\n\r\n"),
                             reply("HTTP/1.1 200 OK\r\nset-cookie: b=2\r\nSET-COOKIE: c=x=y;HttpOnly\r\n\r\nok")});
  const CookieJar jar{{"127.0.0.1", std::make_shared<HostCookies>(HostCookies{{"s", "0"}})}};
  const auto e = exchange_for(server.url("/start"), "GET", {}, "", jar);
  server.finish();
  EXPECT_FALSE(e->failed) << describe(*e);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The cookies of both hops are gathered in the order they came, each with the host that set it,
  // so that the caller can put them into the jar.
  EXPECT_EQ(e->set_cookies, (Pairs{{"127.0.0.1", "a=1"}, {"127.0.0.1", "b=2"}, {"127.0.0.1", "c=x=y"}}));
  // The jar's copy goes to both hops; what the first hop set does not.
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("\r\nCookie: s=0\r\n"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("\r\nCookie: s=0\r\n"), std::string::npos) << requests[1];
}

TEST(HttpClient, RedirectsAreFollowedFiveTimesWithTheSameMethod) {
  std::vector<ScriptedReply> replies;
  // The first request and five followed redirects use up six replies. The third is a 303, which is
  // followed with POST and the body like the others.
  for (int i = 1; i <= 6; ++i) {
    replies.push_back(reply("HTTP/1.1 " + std::string(i == 3 ? "303 See Other" : "302 Found") + "\r\nLocation: /r" +
                            std::to_string(i) + "\r\nContent-Length: 0\r\n\r\n"));
  }
  ScriptedHttpServer server(replies);
  const auto e = exchange_for(server.url("/r0"), "POST", {{"User-Agent", "UA"}}, "k=v");
  server.finish();
  EXPECT_FALSE(e->failed) << describe(*e);
  // The sixth redirect is over the limit; it is delivered as an ordinary response and is no error,
  // with its Location still naming /r6.
  EXPECT_EQ(e->status, 302);
  EXPECT_NE(e->headers.find("Location: /r6\r\n"), std::string::npos) << e->headers;
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  // The reply numbered i leads to /ri, so request i must ask for that path, with the same headers
  // and body as the first.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(requests[i], "POST /r" + std::to_string(i) + " HTTP/1.1\r\n" + host +
                               "Connection: close\r\nUser-Agent: UA\r\nContent-Length: 3\r\n\r\nk=v");
  }
}

TEST(HttpClient, ARedirectToAnotherSchemeFails) {
  ScriptedHttpServer server({reply("HTTP/1.1 301 Moved\r\nLocation: https://secure/x\r\n\r\n")});
  const auto e = exchange_for(server.url("/"));
  EXPECT_TRUE(e->failed);
  // The same error as for a first URL of another scheme, here with the URL taken from the
  // redirect.
  EXPECT_EQ(e->error, "not an http URL: https://secure/x");
  EXPECT_EQ(e->status, 301) << "the last response received stays";
}

TEST(HttpClientLimits, AServerThatNeverAnswersIsGivenUpAfterTheReadLimit) {
  // The first reply sends nothing at all, the second stops in the middle of the head; the same
  // limit covers both.
  ScriptedHttpServer server({reply("", Ending::hang), reply("HTTP/1.1 200 OK\r\n", Ending::hang)});
  HttpLimits limits;
  limits.idle_timeout = std::chrono::milliseconds(300);
  const auto silent = exchange_for(server.url("/"), "GET", {}, "", {}, limits);
  EXPECT_TRUE(silent->failed);
  EXPECT_EQ(silent->error, "no answer from 127.0.0.1 within 300 ms");
  limits.idle_timeout = std::chrono::seconds(1);
  const auto stalled = exchange_for(server.url("/"), "GET", {}, "", {}, limits);
  EXPECT_TRUE(stalled->failed);
  // The limit is shown in seconds here and in milliseconds above, depending on whether it is a
  // whole number of seconds.
  EXPECT_EQ(stalled->error, "no answer from 127.0.0.1 within 1 s");
  // The program's own limits.
  EXPECT_EQ(HttpLimits{}.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(HttpLimits{}.idle_timeout, std::chrono::seconds(30));
  EXPECT_EQ(HttpLimits{}.max_response_bytes, 64u << 20);
}

// A server that sends a byte now and then never lets the idle limit pass;
// the exchange's own deadline ends it.
TEST(HttpClientLimits, ATricklingServerIsGivenUpAtTheDeadline) {
  // The bytes after the status line never form a finished head, so the exchange cannot end early
  // with a response.
  ScriptedHttpServer server({reply("HTTP/1.1 200 OK\r\n" + std::string(4000, 'x'), Ending::trickle)});
  HttpLimits limits;
  // Far above the deadline, so that only the deadline can end this exchange.
  limits.idle_timeout = std::chrono::seconds(60);
  limits.total_timeout = std::chrono::milliseconds(300);
  const auto e = exchange_for(server.url("/"), "GET", {}, "", {}, limits);
  EXPECT_TRUE(e->failed);
  EXPECT_EQ(e->error, "no complete answer from 127.0.0.1 within 300 ms");
  EXPECT_EQ(HttpLimits{}.total_timeout, std::chrono::seconds(60));
}

// A listener whose queue is full drops further connection attempts: the
// connect is given up after its limit.
TEST(HttpClientLimits, AConnectThatIsNeverAnsweredIsGivenUp) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // On Linux a backlog of 0 still admits one finished connection; the first one made below takes
  // that place and is not accepted.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(first, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  HttpLimits limits;
  limits.connect_timeout = std::chrono::milliseconds(300);
  const auto e = exchange_for("http://127.0.0.1:" + port + "/", "GET", {}, "", {}, limits);
  ::close(first);
  ::close(listener);
  EXPECT_TRUE(e->failed);
  // The same text as for a refused connection: a connect that runs out of time is not told apart
  // from one that is turned down.
  EXPECT_EQ(e->error, "cannot connect to 127.0.0.1:" + port);
}

TEST(HttpClientLimits, AResponseAboveTheCapFailsWithoutBeingKept) {
  const std::string big = "HTTP/1.1 200 OK\r\n\r\n" + std::string(200 * 1024, 'x');
  // The second reply is the first cut to 65536 bytes. Its body has no announced length, so it ends
  // with the connection and is complete.
  ScriptedHttpServer server({reply(big), reply(big.substr(0, 64 * 1024))});
  HttpLimits limits;
  limits.max_response_bytes = 64 * 1024;
  const auto over = exchange_for(server.url("/"), "GET", {}, "", {}, limits);
  EXPECT_TRUE(over->failed);
  EXPECT_EQ(over->error, "the response from 127.0.0.1 is larger than 64 KiB");
  // Nothing of the part already received is left in the exchange, not even the headers.
  EXPECT_TRUE(over->body.empty());
  EXPECT_TRUE(over->headers.empty());
  // Exactly at the cap is still a response.
  const auto at = exchange_for(server.url("/"), "GET", {}, "", {}, limits);
  EXPECT_FALSE(at->failed) << describe(*at);
  // The limit counts head and body together: the status line and the blank line take 19 of the
  // 65536 bytes, which leaves 65517.
  EXPECT_EQ(at->body.size(), 64u * 1024 - 19);
}

// A response head may take 256 KiB, as common clients allow. One byte more,
// or a head of endless tiny Set-Cookie lines, fails the request as soon as
// the limit is passed; the server's further bytes are never read.
TEST(HttpClientLimits, AHeadAboveItsLimitFailsTheRequest) {
  const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  // Builds a head of exactly the given size. A cookie line is 17 bytes, and 7 are kept back for
  // "X: " and the two line ends. The last line is filled up with size - head - 7 letters, a number
  // the loop keeps from going below 0.
  auto head_of = [&](std::size_t size) {
    std::string head = start;
    while (head.size() + 17 + 7 <= size) head += "Set-Cookie: a=1\r\n";
    head += "X: " + std::string(size - head.size() - 7, 'x') + "\r\n\r\n";
    return head;
  };
  // 8 MiB without a blank line, so the head never ends and only the limit can stop the reading.
  std::string endless = start;
  while (endless.size() < (std::size_t{8} << 20)) endless += "Set-Cookie: a=1\r\n";
  // The limit is 262144 bytes with the blank line included. The "ok" after it belongs to the body
  // and does not count.
  ScriptedHttpServer server({reply(head_of(256 << 10) + "ok"), reply(head_of((256 << 10) + 1) + "ok"), reply(endless)});
  const auto at = exchange_for(server.url("/"));
  EXPECT_FALSE(at->failed) << describe(*at);
  EXPECT_EQ(at->headers.size(), 256u << 10);
  EXPECT_EQ(at->body, "ok");
  for (const char* what : {"one byte over", "endless"}) {
    const auto over = exchange_for(server.url("/"));
    EXPECT_TRUE(over->failed) << what;
    EXPECT_EQ(over->error, "the response from 127.0.0.1 has headers larger than 256 KiB") << what;
    EXPECT_TRUE(over->headers.empty()) << what;
    // Cookies from a head that was given up are not passed on.
    EXPECT_TRUE(over->set_cookies.empty()) << what;
  }
}

TEST(HttpWorker, RaisesDoneAfterTheResultAndDropsItsReference) {
  ScriptedHttpServer server({reply("HTTP/1.1 201 Created\r\n\r\nmade")});
  auto exchange = std::make_shared<HttpExchange>();
  auto arguments = std::make_unique<HttpWorkerArguments>();
  // The test and the worker share the exchange; the worker's reference is the one that has to be
  // gone at the end.
  arguments->exchange = exchange;
  arguments->url = server.url("/w");
  arguments->method = "GET";
  start_http_worker(std::move(arguments));
  // The acquire load makes the other fields readable once done is seen as true, so nothing of the
  // result may be looked at before. The wait is bounded at 2000 times 10 ms, or 20 s.
  for (int i = 0; i < 2000 && !exchange->done.load(std::memory_order_acquire); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(exchange->done.load(std::memory_order_acquire));
  EXPECT_FALSE(exchange->failed) << describe(*exchange);
  EXPECT_EQ(exchange->status, 201);
  EXPECT_EQ(exchange->body, "made");
  // The worker lets go of its reference only after raising done, so the count may still be 2 for a
  // moment and has to be waited for as well.
  for (int i = 0; i < 2000 && exchange.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(exchange.use_count(), 1);
}

// python3's own server, with a handler that echoes the method, path, user
// agent and body; it serves the requests asked for and then exits, or exits
// after 20 s without a request.
TEST(HttpClientPython, TalksToPythonsHttpServer) {
  if (!fs::exists("/usr/bin/python3"))
    FARROW_SKIP_FOR_MISSING(testing_support::missing_tool_text("/usr/bin/python3", "python3"));
  // The process id keeps test programs that run side by side from sharing the script.
  const fs::path script = fs::temp_directory_path() / ("farrow-http-echo-" + std::to_string(::getpid()) + ".py");
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before Python is started on it.
  std::ofstream(script) << R"(import http.server, sys
class Echo(http.server.BaseHTTPRequestHandler):
    def answer(self):
        length = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(length) if length else b''
        text = ('%s %s %s ' % (self.command, self.path, self.headers.get('User-Agent'))).encode() + body
        self.send_response(200)
        self.send_header('Set-Cookie', 'seen=%s; Path=/' % self.command)
        self.send_header('Content-Length', str(len(text)))
        self.end_headers()
        self.wfile.write(text)
    do_GET = answer
    do_POST = answer
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Echo)
server.timeout = 20
print(server.server_address[1], flush=True)
for _ in range(int(sys.argv[1])):
    server.handle_request()
)";
  // The argument 2 has to equal the number of requests made below: with fewer the server would sit
  // out its timeout before exiting, with more it would already be gone.
  std::FILE* child = ::popen(("/usr/bin/python3 " + script.string() + " 2").c_str(), "r");
  ASSERT_NE(child, nullptr);
  int port = 0;
  // Python binds port 0 and prints the port it was given, flushed at once because the pipe stays
  // open while the server runs.
  const std::string line =
      testing_support::read_line_within(::fileno(child), "the Python server's port", std::chrono::seconds(120));
  // A missing port is only noted here. An assertion would leave the test at once, with the child
  // not waited for and the script not removed, so it comes last.
  const bool read_port = std::sscanf(line.c_str(), "%d", &port) == 1;
  if (read_port) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const auto get = exchange_for(base + "/echo?q=1", "GET", {{"User-Agent", "FarrowTest/1"}});
    EXPECT_FALSE(get->failed) << describe(*get);
    EXPECT_EQ(get->status, 200);
    // The blank at the end belongs to the handler's format, which puts it before the body; a GET
    // has none.
    EXPECT_EQ(get->body, "GET /echo?q=1 FarrowTest/1 ");
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The attribute after ";" is gone here too.
    EXPECT_EQ(get->set_cookies, (Pairs{{"127.0.0.1", "seen=GET"}}));
    const auto post = exchange_for(base + "/form", "POST", {{"User-Agent", "FarrowTest/1"}}, "a=1&b=2");
    EXPECT_FALSE(post->failed) << describe(*post);
    EXPECT_EQ(post->body, "POST /form FarrowTest/1 a=1&b=2");
  }
  ::pclose(child);
  fs::remove(script);
  ASSERT_TRUE(read_port);
}

}  // namespace
}  // namespace velmora::test
