// The URI functions: splitting and joining checked against Python's
// urllib.parse (with the known differences written out), and the three guest
// functions with their size queries, their too-small buffers and their
// guest record.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/boot/hle_registrar.h"
#include "kernel/kernel_fixture.h"
#include "net/uri.h"
#include "system/save_test_support.h"

namespace velmora::test {
namespace {

using tandril::u32;

// Hex lets any byte, zero included, pass as a command argument and come back comparable. The loop
// variable is unsigned so that the shift gives a valid index: byte 0xC3 gives 12 and 3, so "c3",
// where a signed char would give a negative index.
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string python_tool() { return std::string(FARROW_TEST_SOURCE_DIR) + "/tests/net/uri_reference.py"; }

// Runs the script once for the whole list and expects one output line per text, in the same order.
// An empty text still goes out as an empty argument and so keeps its place. When Python does not
// run, the failure is recorded and the result is empty, so callers must check their index against
// its size.
std::vector<std::string> python_lines(const char* mode, const std::vector<std::string>& texts) {
  std::vector<std::string> arguments = {python_tool(), mode};
  for (const std::string& text : texts) arguments.push_back(hex(text));
  const auto output = testing_support::run_python(arguments);
  EXPECT_TRUE(output) << "python3 did not run";
  std::vector<std::string> lines;
  std::istringstream in(output.value_or(""));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), texts.size());
  return lines;
}

// The test searches python_differs for the words "scheme", "port" and "path"; a word found there
// lifts that comparison with Python. The user, password, host, query and fragment are compared in
// every case.
struct ParseCase {
  const char* text;
  UriParts parts;
  // Where Python's urlsplit answers otherwise, and why; empty when it agrees.
  const char* python_differs;
};

// Five neighbouring arguments are plain strings of one type, so two swapped in a call still
// compile and show up only as a failed comparison.
UriParts parts(bool opaque, const char* scheme, const char* user, const char* password, const char* host,
               const char* path, const char* query, const char* fragment, std::uint16_t port) {
  return UriParts{opaque, scheme, user, password, host, path, query, fragment, port};
}

// The list is built on the first call and lives until the program ends, so references to its
// elements stay valid. The index of a case is also the index of its line in Python's answer.
const std::vector<ParseCase>& parse_cases() {
  // Ports wrap modulo 65536: 99999 - 65536 = 34463 and 70000 - 65536 = 4464.
  static const std::vector<ParseCase> cases = {
      {"http://user:pw@host:8080/a/b?x=1#top", parts(false, "http", "user", "pw", "host", "/a/b", "x=1", "top", 8080),
       ""},
      // Default ports: Python has none.
      {"http://h", parts(false, "http", "", "", "h", "", "", "", 80), "port"},
      {"https://h/", parts(false, "https", "", "", "h", "/", "", "", 443), "port"},
      {"https://h:8443/", parts(false, "https", "", "", "h", "/", "", "", 8443), ""},
      {"ftp://h/x", parts(false, "ftp", "", "", "h", "/x", "", "", 0), ""},
      // The opaque flag is ours alone; the parts agree.
      {"mailto:someone", parts(true, "mailto", "", "", "", "someone", "", "", 0), ""},
      {"urn:a:b", parts(true, "urn", "", "", "", "a:b", "", "", 0), ""},
      {"news:", parts(true, "news", "", "", "", "", "", "", 0), ""},
      {"x:#frag", parts(true, "x", "", "", "", "", "", "frag", 0), ""},
      {"a/b:c", parts(false, "", "", "", "", "a/b:c", "", "", 0), ""},
      {"/p?q#f", parts(false, "", "", "", "", "/p", "q", "f", 0), ""},
      // An empty scheme: Python keeps the ":" in the path.
      {":x", parts(false, "", "", "", "", "x", "", "", 0), "path"},
      // Ports kept in 16 bits: Python refuses them.
      {"//h:99999", parts(false, "", "", "", "h", "", "", "", 34463), "port"},
      {"//h:70000/p", parts(false, "", "", "", "h", "/p", "", "", 4464), "port"},
      // Digits up to the first other character: Python refuses the port.
      {"//h:12ab/", parts(false, "", "", "", "h", "/", "", "", 12), "port"},
      // Two "@": the user information ends at the last one.
      {"http://a@b:c@h/", parts(false, "http", "a@b", "c", "h", "/", "", "", 80), "port"},
      {"http://u@h", parts(false, "http", "u", "", "h", "", "", "", 80), "port"},
      {"http://:pw@h", parts(false, "http", "", "pw", "h", "", "", "", 80), "port"},
      {"http://h?a=1", parts(false, "http", "", "", "h", "", "a=1", "", 80), "port"},
      {"//", parts(false, "", "", "", "", "", "", "", 0), ""},
      {"", parts(false, "", "", "", "", "", "", "", 0), ""},
  };
  return cases;
}

TEST(UriParse, SplitsAsTheRulesSayAndAgreesWithPythonElsewhere) {
  std::vector<std::string> texts;
  for (const ParseCase& c : parse_cases()) texts.emplace_back(c.text);
  // One Python process answers for the whole table instead of one process per case.
  const std::vector<std::string> python = python_lines("split", texts);
  for (std::size_t i = 0; i < parse_cases().size(); ++i) {
    const ParseCase& c = parse_cases()[i];
    const UriParts got = parse_uri(c.text);
    EXPECT_EQ(got, c.parts) << c.text << ": scheme=" << got.scheme << " user=" << got.user << " host=" << got.host
                            << " path=" << got.path << " port=" << got.port;
    // Our own result has been checked by now, so a short answer from Python skips just the
    // comparison with it.
    if (i >= python.size()) continue;
    std::vector<std::string> fields;
    std::istringstream in(python[i]);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    // getline yields no field after a final tab, so a line whose last field is empty splits into
    // seven. Padding to eight makes fields[7] an empty string again and keeps the indexes below in
    // range even for a broken line.
    fields.resize(8);
    const std::string differs = c.python_differs;
    const auto agrees = [&](const char* name) { return differs.find(name) == std::string::npos; };
    if (agrees("scheme")) {
      EXPECT_EQ(fields[0], hex(c.parts.scheme)) << c.text;
    }
    EXPECT_EQ(fields[1], hex(c.parts.user)) << c.text;
    EXPECT_EQ(fields[2], hex(c.parts.password)) << c.text;
    EXPECT_EQ(fields[3], hex(c.parts.host)) << c.text;
    if (agrees("port")) {
      // Port 0 in UriParts stands for no port, which the script writes as "none".
      EXPECT_EQ(fields[4], c.parts.port == 0 ? "none" : std::to_string(c.parts.port)) << c.text;
    } else {
      // A listed port difference must be real: if Python comes to give our number, the case fails
      // and its note has to go. A listed path difference is merely skipped.
      EXPECT_NE(fields[4], std::to_string(c.parts.port)) << c.text << " now agrees with Python";
    }
    if (agrees("path")) {
      EXPECT_EQ(fields[5], hex(c.parts.path)) << c.text;
    }
    EXPECT_EQ(fields[6], hex(c.parts.query)) << c.text;
    EXPECT_EQ(fields[7], hex(c.parts.fragment)) << c.text;
  }
}

// The cases show the option bits: 0x02 is the host, 0x04 the port, 0x10 the user name and 0x20 the
// password. 0x01 with 0x08 adds scheme and path, and 0x40 with 0x80 adds query and fragment. Bits
// above the low eight change nothing, as 0xFFFFFFFF gives the same text as 0xFF.
TEST(UriBuild, JoinsTheChosenPartsInOrder) {
  const UriParts full = parse_uri("http://user:pw@host:8080/a/b?x=1#top");
  struct Case {
    std::uint32_t options;
    const char* text;
  };
  const Case cases[] = {
      {0xFF, "http://user:pw@host:8080/a/b?x=1#top"},
      {0xFFFFFFFF, "http://user:pw@host:8080/a/b?x=1#top"},
      {0x00, ""},
      {0x01 | 0x02 | 0x08, "http://host/a/b"},
      {0x10 | 0x02, "user@host"},  // no password without 0x20
      {0x20 | 0x02, "host"},       // no password without a user name
      {0x02 | 0x04, "host:8080"},
      {0x40 | 0x80, "?x=1#top"},
  };
  for (const Case& c : cases) EXPECT_EQ(build_uri(full, c.options), c.text) << c.options;

  // An opaque URI gets a bare ":" after its scheme, where the others get "://".
  EXPECT_EQ(build_uri(parse_uri("mailto:someone"), 0x01 | 0x08), "mailto:someone");
  // The password "pw" is still set here, so this shows that an empty user name drops it even when
  // both option bits ask for it.
  UriParts no_user = full;
  no_user.user.clear();
  EXPECT_EQ(build_uri(no_user, 0x10 | 0x20 | 0x02), "host");
  // The port is set to 0 by hand so that the empty result does not depend on what a default
  // UriParts holds.
  UriParts bare;
  bare.port = 0;
  EXPECT_EQ(build_uri(bare, 0xFF), "");
  // A parsed URI with a scheme and no defaulted port joins back to itself.
  for (const char* text : {"http://user:pw@host:8080/a/b?x=1#top", "mailto:someone", "/p?q#f", "ftp://h/x"}) {
    EXPECT_EQ(build_uri(parse_uri(text), 0xFF), text);
  }
}

TEST(UriEscape, KeepsUnreservedBytesAndEscapesTheRestLikePython) {
  // The text that starts with a zero byte needs its length of 3 spelled out; built from the bare
  // literal it would be empty.
  const std::vector<std::string> texts = {"a b/\xC3\xA9", "AZaz09-_.~", "%?#&=+:@!*'()", std::string("\x00\x7F\xFF", 3),
                                          ""};
  const std::vector<std::string> python = python_lines("quote", texts);
  // The loop stops at the shorter list, so a failed Python run cannot lead to a read past its end.
  // The empty text comes back as an empty line, which getline still counts.
  for (std::size_t i = 0; i < texts.size() && i < python.size(); ++i) {
    EXPECT_EQ(escape_uri_text(texts[i]), python[i]) << hex(texts[i]);
  }
  // A written-out answer that holds without Python: "/" is escaped too, and the two UTF-8 bytes of
  // the last letter are escaped one by one.
  EXPECT_EQ(escape_uri_text("a b/\xC3\xA9"), "a%20b%2F%C3%A9");
}

// Guest addresses of the areas the tests use, 0x1000 bytes apart. A longer text at kText runs on
// into kWork: 5000 bytes and their zero end at 0x08A02388, still below kSize.
constexpr u32 kRecord = 0x08A00000;
constexpr u32 kText = 0x08A01000;
constexpr u32 kWork = 0x08A02000;
constexpr u32 kSize = 0x08A03000;
constexpr u32 kUriOut = 0x08A04000;

class UriGuest : public tandril::test::KernelTest {
 protected:
  // Stores size + 1 bytes, as the guest functions find the end of a text by its zero byte.
  void put(u32 address, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) memory().store8(address + static_cast<u32>(i), text[i]);
    memory().store8(address + static_cast<u32>(text.size()), 0);
  }
  // The tests fill areas with 0xEE first, so that a byte the call did not write can be told from
  // one it set to zero.
  void fill(u32 address, u32 bytes, tandril::u8 value) {
    for (u32 i = 0; i < bytes; ++i) memory().store8(address + i, value);
  }
  // Calls a handler as the guest would: arguments go into consecutive registers from a0, so a
  // fifth one lands in a0 + 4, and the answer comes back in v0. v0 starts as 0xDEADBEEF so that a
  // handler that sets no result cannot pass for one that returned 0.
  u32 run(void (*handler)(tandril::Runtime&, tandril::AllegrexContext&), std::initializer_list<u32> args) {
    unsigned r = tandril::reg::a0;
    for (const u32 value : args) ctx().gpr[r++] = value;
    ctx().gpr[tandril::reg::v0] = 0xDEADBEEF;
    handler(*runtime, ctx());
    return ctx().gpr[tandril::reg::v0];
  }
  // field is a byte offset into the record; the word there is the guest address of the text, not
  // the text itself.
  std::string text_at(u32 field) { return tandril::read_guest_string(memory(), memory().read32(kRecord + field), 2048); }
};

// The record as checked here: the opaque flag in word 0, seven text addresses at offsets 4 to 28,
// and a 16-bit port at 32, which makes 34 bytes.
TEST_F(UriGuest, ParseFillsTheRecordAndTheWorkArea) {
  const std::string uri = "http://user:pw@host:8080/a/b?x=1#top";
  put(kText, uri);
  fill(kRecord, 40, 0xEE);
  fill(kWork, 64, 0xEE);
  // The lengths add up to 24, so 31 bytes with the zeros. Exactly that size is passed below, which
  // shows that an exact fit is accepted.
  const u32 needed = 4 + 4 + 2 + 4 + 4 + 3 + 3 + 7;  // the seven lengths plus 7
  EXPECT_EQ(run(uri_parse, {kRecord, kText, kWork, kSize, needed}), 0u);
  EXPECT_EQ(memory().read32(kSize), needed);
  EXPECT_EQ(memory().read32(kRecord), 0u);
  const char* expected[] = {"http", "user", "pw", "host", "/a/b", "x=1", "top"};
  // The texts lie back to back in record order, each with its zero: "http" at kWork, "user" at
  // kWork + 5, "pw" at kWork + 10, "host" at kWork + 13.
  u32 at = kWork;
  for (u32 i = 0; i < 7; ++i) {
    EXPECT_EQ(memory().read32(kRecord + 4 + 4 * i), at) << i;
    EXPECT_EQ(text_at(4 + 4 * i), expected[i]);
    at += static_cast<u32>(std::string_view(expected[i]).size()) + 1;
  }
  EXPECT_EQ(memory().read16(kRecord + 32), 8080);
  EXPECT_EQ(memory().read16(kRecord + 34), 0xEEEE);  // past the record: untouched
  EXPECT_EQ(memory().read8(kWork + needed), 0xEE);

  // Empty texts are lone zero bytes with their own address; the opaque flag.
  put(kText, "mailto:someone");
  EXPECT_EQ(run(uri_parse, {kRecord, kText, kWork, 0, 64}), 0u);
  EXPECT_EQ(memory().read32(kRecord), 1u);
  EXPECT_EQ(text_at(4), "mailto");
  // "mailto" and its zero take 7 bytes, so the empty user name is the byte at kWork + 7 and the
  // empty password the one at kWork + 8.
  EXPECT_EQ(memory().read32(kRecord + 8), kWork + 7);
  EXPECT_EQ(memory().read32(kRecord + 12), kWork + 8);
  EXPECT_EQ(text_at(20), "someone");
  // The record held 8080 from the first call, so a 0 here shows that a missing port is written and
  // not left alone.
  EXPECT_EQ(memory().read16(kRecord + 32), 0);
}

TEST_F(UriGuest, ParseSizeQueryAndTooSmallWorkArea) {
  put(kText, "https://h/");  // needs 6 + 1 + 1 + 2 + 2 + 1 + 1 = 14
  fill(kRecord, 36, 0xEE);
  fill(kWork, 32, 0xEE);
  // A size query: only the size.
  EXPECT_EQ(run(uri_parse, {0, kText, 0, kSize, 0}), 0u);
  EXPECT_EQ(memory().read32(kSize), 14u);
  // A zero work area alone makes the call a size query: the record address and the size of 100 are
  // given, yet the record stays as it was.
  EXPECT_EQ(run(uri_parse, {kRecord, kText, 0, kSize, 100}), 0u);
  EXPECT_EQ(memory().read32(kRecord), 0xEEEEEEEEu);
  // One byte short: refused, the size stored all the same, nothing else.
  memory().store32(kSize, 0);
  EXPECT_EQ(run(uri_parse, {kRecord, kText, kWork, kSize, 13}), 0x80431100u);
  EXPECT_EQ(memory().read32(kSize), 14u);
  EXPECT_EQ(memory().read32(kRecord), 0xEEEEEEEEu);
  EXPECT_EQ(memory().read8(kWork), 0xEE);
  // Sizes compare unsigned: a "negative" size is a large one.
  EXPECT_EQ(run(uri_parse, {kRecord, kText, kWork, 0, 0xFFFFFFFF}), 0u);
  // The record still held 0xEE bytes after the refused call, so the default https port shows that
  // this call filled it.
  EXPECT_EQ(memory().read16(kRecord + 32), 443);
  // No URI at all: seven empty texts.
  EXPECT_EQ(run(uri_parse, {0, 0, 0, kSize, 0}), 0u);
  EXPECT_EQ(memory().read32(kSize), 7u);
}

TEST_F(UriGuest, ParseReadsAtMost1024Bytes) {
  // The URI has 9 + 1100 = 1109 bytes; the last 85 are dropped and the call still succeeds.
  std::string long_uri = "http://h/" + std::string(1100, 'p');
  put(kText, long_uri);
  EXPECT_EQ(run(uri_parse, {0, kText, 0, kSize, 0}), 0u);
  // scheme 4, host 1, path 1024 - 8 = 1016, and seven zero bytes.
  EXPECT_EQ(memory().read32(kSize), 4u + 1u + 1016u + 7u);
}

TEST_F(UriGuest, BuildReadsTheRecordAndAnswersSizeQueries) {
  put(kText, "http://user:pw@host:8080/a/b?x=1#top");
  // An assertion that stops the test, since the calls below build from the record this one fills.
  ASSERT_EQ(run(uri_parse, {kRecord, kText, kWork, 0, 256}), 0u);

  // Size query, then a buffer one byte short, then one that fits.
  EXPECT_EQ(run(uri_build, {0, kSize, 0, kRecord, 0xFF}), 0u);
  const std::string full = "http://user:pw@host:8080/a/b?x=1#top";
  // The text has 36 characters, so the size with its zero byte is 37.
  EXPECT_EQ(memory().read32(kSize), full.size() + 1);
  fill(kUriOut, 64, 0xEE);
  // Cleared so that the size read after the refused call must come from that call and not from the
  // query before it.
  memory().store32(kSize, 0);
  EXPECT_EQ(run(uri_build, {kUriOut, kSize, static_cast<u32>(full.size()), kRecord, 0xFF}), 0x80431100u);
  EXPECT_EQ(memory().read32(kSize), full.size() + 1);
  EXPECT_EQ(memory().read8(kUriOut), 0xEE);
  EXPECT_EQ(run(uri_build, {kUriOut, 0, static_cast<u32>(full.size() + 1), kRecord, 0xFF}), 0u);
  EXPECT_EQ(tandril::read_guest_string(memory(), kUriOut, 256), full);

  // The user name and "@" without the password.
  EXPECT_EQ(run(uri_build, {kUriOut, 0, 64, kRecord, 0x10 | 0x02}), 0u);
  EXPECT_EQ(tandril::read_guest_string(memory(), kUriOut, 64), "user@host");

  // Zero text addresses are empty texts; any non-zero opaque word is set.
  fill(kRecord, 36, 0);
  // 0x100 has a zero low byte, so a test of that byte alone would take the flag for unset.
  memory().store32(kRecord, 0x100);
  put(kWork, "mailto");
  put(kWork + 16, "someone");
  memory().store32(kRecord + 4, kWork);
  memory().store32(kRecord + 20, kWork + 16);
  EXPECT_EQ(run(uri_build, {kUriOut, 0, 64, kRecord, 0x01 | 0x08}), 0u);
  EXPECT_EQ(tandril::read_guest_string(memory(), kUriOut, 64), "mailto:someone");

  // No record at all.
  memory().store32(kSize, 0x12345678);
  EXPECT_EQ(run(uri_build, {kUriOut, kSize, 64, 0, 0xFF}), 0x80431100u);
  // A missing record gives the same code as a buffer that is too small, but here the size word
  // stays untouched.
  EXPECT_EQ(memory().read32(kSize), 0x12345678u);
}

TEST_F(UriGuest, EscapeWritesTheTextOrItsSize) {
  put(kText, "a b/\xC3\xA9");
  EXPECT_EQ(run(uri_escape, {0, kSize, 0, kText}), 0u);
  // The escaped text has 14 characters: "a", "%20", "b", "%2F", "%C3", "%A9". The zero byte makes
  // 15, so the size of 14 below is refused although the characters alone would fit.
  EXPECT_EQ(memory().read32(kSize), 15u);
  fill(kUriOut, 32, 0xEE);
  EXPECT_EQ(run(uri_escape, {kUriOut, kSize, 14, kText}), 0x80431100u);
  EXPECT_EQ(memory().read8(kUriOut), 0xEE);
  EXPECT_EQ(run(uri_escape, {kUriOut, 0, 15, kText}), 0u);
  EXPECT_EQ(tandril::read_guest_string(memory(), kUriOut, 32), "a%20b%2F%C3%A9");
  // The zero byte takes the last of the 15 bytes, and the byte after it is left alone.
  EXPECT_EQ(memory().read8(kUriOut + 14), 0);
  EXPECT_EQ(memory().read8(kUriOut + 15), 0xEE);

  // At most 4096 bytes are read.
  put(kText, std::string(5000, 'a'));
  EXPECT_EQ(run(uri_escape, {0, kSize, 0, kText}), 0u);
  // The letter "a" is not escaped, so 4096 bytes read give 4096 written and one zero byte.
  EXPECT_EQ(memory().read32(kSize), 4097u);
}

TEST_F(UriGuest, TracedCallsShowTheUriAndTheBuiltText) {
  setenv("FARROW_TRACE_NET", "1", 1);
  put(kText, "http://h/x");
  // The trace prints ra with each call, so it gets a known value first.
  ctx().gpr[tandril::reg::ra] = 0x08804010;
  ::testing::internal::CaptureStderr();
  run(uri_parse, {0, kText, 0, kSize, 0});
  run(uri_build, {0, kSize, 0, 0, 0xFF});
  run(uri_escape, {0, kSize, 0, kText});
  // The whole captured output is compared, spacing included. Only the parse line carries a text
  // here: the build call has no record and fails, and its line goes straight from the result to
  // ra.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[net] sceUriParse(0x00000000, 0x08A01000, 0x00000000, 0x08A03000, 0x00000000) = 0x00000000 "
            "http://h/x ra=0x08804010\n"
            "[net] sceUriBuild(0x00000000, 0x08A03000, 0x00000000, 0x00000000, 0x000000FF) = 0x80431100 "
            "ra=0x08804010\n"
            "[net] sceUriEscape(0x00000000, 0x08A03000, 0x00000000, 0x08A01000) = 0x00000000 ra=0x08804010\n");
}

}  // namespace
}  // namespace velmora::test
