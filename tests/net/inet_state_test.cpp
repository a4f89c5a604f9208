// The network calls' common end and diagnostics: host errors as guest errno
// values, address and endpoint texts, argument lists, the FARROW_TRACE_NET
// call trace and the FARROW_NET_CAPTURE packet capture.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/switches.h"
#include "kernel/kernel_fixture.h"
#include "net/inet_state.h"
#include "system/save_test_support.h"

namespace velmora::test {
namespace {

using tandril::u32;
using testing_support::ScratchDir;

// Takes the port in host order. The IPv4 form is copied into the family-neutral storage, and
// length records how many of those bytes are valid. A text inet_pton cannot parse fails the test
// but does not stop it, so the caller still gets an address back.
HostSockAddr ipv4(const char* text, std::uint16_t port) {
  HostSockAddr address;
  sockaddr_in in4{};
  in4.sin_family = AF_INET;
  in4.sin_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET, text, &in4.sin_addr), 1) << text;
  std::memcpy(&address.storage, &in4, sizeof in4);
  address.length = sizeof in4;
  return address;
}

// The in6{} initialiser leaves the scope id at zero, which matches the expected fe80::1 texts
// below: they carry no scope suffix.
HostSockAddr ipv6(const char* text, std::uint16_t port) {
  HostSockAddr address;
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET6, text, &in6.sin6_addr), 1) << text;
  std::memcpy(&address.storage, &in6, sizeof in6);
  address.length = sizeof in6;
  return address;
}

// The pairs go by the meaning of the error, not its number. On Linux EINPROGRESS is 115, but the
// guest's number is 119, and the guest's 115 means ENETDOWN, so an untranslated value would report
// a different condition.
TEST(NetErrno, HostErrorsBecomeTheGuestsNumbersByCondition) {
  struct Case {
    int host;
    u32 guest;
  };
  const Case cases[] = {
      {EINTR, 4},          {EBADF, 9},           {EACCES, 13},        {EFAULT, 14},         {EINVAL, 22},
      {EAGAIN, 11},        {EWOULDBLOCK, 11},    {EINPROGRESS, 119},  {EALREADY, 120},      {ENOTSOCK, 108},
      {EDESTADDRREQ, 121}, {EMSGSIZE, 122},      {EPROTOTYPE, 107},   {ENOPROTOOPT, 109},   {EPROTONOSUPPORT, 123},
      {EOPNOTSUPP, 95},    {EAFNOSUPPORT, 106},  {EADDRINUSE, 112},   {EADDRNOTAVAIL, 125}, {ENETDOWN, 115},
      {ENETUNREACH, 114},  {ENETRESET, 126},     {ECONNABORTED, 113}, {ECONNRESET, 104},    {ENOBUFS, 105},
      {EISCONN, 127},      {ENOTCONN, 128},      {ESHUTDOWN, 110},    {ETIMEDOUT, 116},     {ECONNREFUSED, 111},
      {EHOSTDOWN, 117},    {EHOSTUNREACH, 118},
      // Not in the mapping: unchanged.
      {EPIPE, static_cast<u32>(EPIPE)},       {0, 0},
      {10093, 10093},
  };
  // EXPECT keeps the loop going after a mismatch, and the streamed host number tells which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(psp_errno_from_host(c.host), c.guest) << c.host;
}

TEST(NetAddressText, AddressesAndEndpoints) {
  EXPECT_EQ(address_text(ipv4("192.168.1.20", 80)), "192.168.1.20");
  EXPECT_EQ(endpoint_text(ipv4("192.168.1.20", 80)), "192.168.1.20:80");
  EXPECT_EQ(endpoint_text(ipv4("0.0.0.0", 5000)), "0.0.0.0:5000");
  EXPECT_EQ(address_text(ipv6("fe80::1", 3658)), "fe80::1");
  EXPECT_EQ(endpoint_text(ipv6("fe80::1", 3658)), "[fe80::1]:3658");
  EXPECT_EQ(endpoint_text(ipv6("::1", 65535)), "[::1]:65535");
  // IPv4-mapped: written as IPv4, without brackets; not for 0.0.0.0.
  EXPECT_EQ(endpoint_text(ipv6("::ffff:10.0.0.7", 27312)), "10.0.0.7:27312");
  // Only the all-zero mapped address keeps its IPv6 form, so its endpoint text on the next line
  // needs brackets around it to set the port apart from the colons.
  EXPECT_EQ(address_text(ipv6("::ffff:0.0.0.0", 0)), "::ffff:0.0.0.0");
  EXPECT_EQ(endpoint_text(ipv6("::ffff:0.0.0.0", 9)), "[::ffff:0.0.0.0]:9");

  // Another family: no port, and the lookup's answer or "?".
  HostSockAddr unknown;
  unknown.storage.ss_family = AF_UNIX;
  unknown.length = sizeof(sa_family_t);
  // Compared with address_text rather than a fixed string, because the lookup's answer for this
  // family may differ between hosts.
  EXPECT_EQ(endpoint_text(unknown), address_text(unknown) + ":0");
  // The storage still holds a complete IPv6 address; only the length is too short for it. The "?"
  // therefore shows that length is respected and not just the family.
  HostSockAddr broken = ipv6("fe80::1", 1);
  broken.length = 3;
  EXPECT_EQ(address_text(broken), "?");
}

class NetCall : public tandril::test::KernelTest {
 protected:
  // Fills consecutive registers from a0, so eight words land in registers 4 to 11. Registers past
  // the last word keep their earlier values, and nothing limits the list's length.
  void set_args(std::initializer_list<u32> words, u32 ra) {
    unsigned r = tandril::reg::a0;
    for (const u32 word : words) ctx().gpr[r++] = word;
    ctx().gpr[tandril::reg::ra] = ra;
  }
  // The trace lines of one finish_net_call.
  std::string traced(const char* name, u32 count, u32 result, const char* extra) {
    ::testing::internal::CaptureStderr();
    // Also puts result in v0, which the tests check after this helper returns. The captured text
    // is empty when tracing is off.
    finish_net_call(ctx(), name, count, result, extra);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(NetCall, ArgumentListsShowUpToEightWords) {
  set_args({0x1, 0xABCDEF01, 0, 0xFFFFFFFF, 5, 6, 7, 8}, 0);
  ctx().gpr[12] = 9;  // t4 is never shown
  EXPECT_EQ(format_call_args(ctx(), 0), "");
  EXPECT_EQ(format_call_args(ctx(), 2), "0x00000001, 0xABCDEF01");
  EXPECT_EQ(format_call_args(ctx(), 8),
            "0x00000001, 0xABCDEF01, 0x00000000, 0xFFFFFFFF, 0x00000005, 0x00000006, 0x00000007, 0x00000008");
  // A count of nine would reach the 9 placed in register 12 if the list were not cut at eight
  // words.
  EXPECT_EQ(format_call_args(ctx(), 9), format_call_args(ctx(), 8));
}

TEST_F(NetCall, TracedCallsShowNameArgumentsResultExtraAndReturnAddress) {
  setenv("FARROW_TRACE_NET", "1", 1);
  set_args({3, 0x08A00010, 16}, 0x0880ABC4);
  // Each argument is printed as eight hex digits, so the 16 passed as the third word appears as
  // 0x00000010.
  EXPECT_EQ(traced("sceNetInetBind", 3, 0, "0.0.0.0:5000"),
            "[net] sceNetInetBind(0x00000003, 0x08A00010, 0x00000010) = 0x00000000 0.0.0.0:5000 ra=0x0880ABC4\n");
  EXPECT_EQ(ctx().gpr[tandril::reg::v0], 0u);
  // The registers still hold the three words from before, but a count of 0 prints none of them. An
  // empty extra leaves a single space before ra.
  EXPECT_EQ(traced("sceNetInetInit", 0, 0xFFFFFFFF, ""), "[net] sceNetInetInit() = 0xFFFFFFFF ra=0x0880ABC4\n");
  EXPECT_EQ(ctx().gpr[tandril::reg::v0], 0xFFFFFFFFu);
  ::testing::internal::CaptureStderr();
  net_trace("a line");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[net] a line\n");
}

TEST_F(NetCall, TheTraceSwitchIsOnlyOnForAValueNotBeginningWithZero) {
  struct Case {
    const char* value;  // null: unset
    bool on;
  };
  // Only the first character decides: "0x" is off just like "0", and "yes" is on although it is no
  // number. Unset and empty both count as off.
  const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"0x", false}, {"1", true}, {"yes", true}};
  set_args({7}, 0x08804000);
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv("FARROW_TRACE_NET");
    } else {
      setenv("FARROW_TRACE_NET", c.value, 1);
    }
    // The switch's value is cached, so without this the later rows would still be judged by an
    // earlier row's environment.
    reset_cached_switches();
    EXPECT_EQ(net_tracing_enabled(), c.on);
    const std::string lines = traced("sceNetInetClose", 1, 0x80410001, "");
    EXPECT_EQ(lines, c.on ? "[net] sceNetInetClose(0x00000007) = 0x80410001 ra=0x08804000\n" : "")
        << (c.value ? c.value : "(unset)");
    // Traced or not, the result reaches the guest.
    EXPECT_EQ(ctx().gpr[tandril::reg::v0], 0x80410001u);
  }
}

// A global, because the clock hook is given a plain function, which cannot carry state of its own.
// Tests set it between captures to move time forward.
std::uint64_t fake_ms = 0;
// Starts at 1000 ms rather than zero, so a capture that wrote absolute times would show 1000 where
// the test expects 0.
tandril::TimePoint fake_clock() { return tandril::TimePoint{} + std::chrono::milliseconds(1000 + fake_ms); }

class NetCapture : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, so the fake clock does not carry over into later
  // tests.
  void TearDown() override { tandril::set_steady_clock(nullptr); }
  std::string read(const std::filesystem::path& path) {
    const auto bytes = testing_support::read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
  }
};

TEST_F(NetCapture, RecordsTimeSocketDirectionPeerAndBytesInAFileOnlyTheUserReads) {
  ScratchDir dir;
  const auto path = dir.path / "capture.txt";
  // The file exists beforehand with content and wider permissions, so the test proves that opening
  // the capture both empties it and narrows its mode to 0600.
  testing_support::write_text(path, "left over\n");
  ::chmod(path.c_str(), 0644);
  setenv("FARROW_NET_CAPTURE", path.c_str(), 1);
  tandril::set_steady_clock(&fake_clock);
  fake_ms = 0;
  // The first capture sets the zero point for the times. It has no bytes, so its line ends with
  // the space after the peer.
  capture_packet(3, '@', "127.0.0.1:80", nullptr, 0);
  fake_ms = 5;
  const std::uint8_t sent[] = {0x0A, 0xFF};
  capture_packet(3, '>', "127.0.0.1:80", sent, sizeof sent);
  fake_ms = 1250;
  const std::uint8_t received[] = {'H', 'T', 0x00};
  capture_packet(12, '<', "", received, sizeof received);
  // The third line traces as 1250 ms after the first capture, socket 12, "-" for the empty peer,
  // then the bytes in lower-case hex: 'H' is 48, 'T' is 54, and the zero byte is kept as 00.
  EXPECT_EQ(read(path), "0 3 @ 127.0.0.1:80 \n5 3 > 127.0.0.1:80 0aff\n1250 12 < - 485400\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(NetCapture, AnEmptyOrUnusablePathCapturesNothing) {
  ScratchDir dir;
  const std::uint8_t bytes[] = {1};
  setenv("FARROW_NET_CAPTURE", "", 1);
  capture_packet(1, '>', "x", bytes, 1);
  // Decided at the first call: a later value is not seen.
  setenv("FARROW_NET_CAPTURE", (dir.path / "late.txt").c_str(), 1);
  capture_packet(1, '>', "x", bytes, 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));

  // Drops the earlier decision, so the next capture reads the variable again. The parent directory
  // in the new path does not exist: opening fails, and the check below shows that it is not
  // created either.
  reset_inet_state();
  setenv("FARROW_NET_CAPTURE", (dir.path / "missing" / "capture.txt").c_str(), 1);
  capture_packet(1, '>', "x", bytes, 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));

  // The reset starts over: the next call opens the file again.
  reset_inet_state();
  setenv("FARROW_NET_CAPTURE", (dir.path / "capture.txt").c_str(), 1);
  capture_packet(1, '>', "x", bytes, 1);
  // The time is 0 without a fake clock, since this is the first packet captured after the reset.
  EXPECT_EQ(read(dir.path / "capture.txt"), "0 1 > x 01\n");
}

TEST(NetState, OneRecordWithItsStartValuesAndAReset) {
  // The reference is held across the reset on purpose: the checks at the end read through it, so
  // the reset has to clear the record in place rather than replace it.
  InetState& state = inet_errno_state();
  EXPECT_EQ(&state, &inet_errno_state());
  EXPECT_EQ(state.guest_errno, 0u);
  EXPECT_EQ(state.next_apctl_handler_id, 1u);
  EXPECT_EQ(state.next_resolver_id, 1);
  EXPECT_EQ(state.next_http_id, 1u);
  state.guest_errno = 11;
  state.sockets[1] = GuestSocket{};
  state.http_cookies["h"] = std::make_shared<HostCookies>(HostCookies{{"a", "b"}});
  reset_inet_state();
  EXPECT_EQ(state.guest_errno, 0u);
  EXPECT_TRUE(state.sockets.empty());
  EXPECT_TRUE(state.http_cookies.empty());
}

}  // namespace
}  // namespace velmora::test
