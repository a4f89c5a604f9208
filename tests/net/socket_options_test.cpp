// Socket options (kept by the guest socket, passed on to the host or ignored),
// select over host sockets on 127.0.0.1 with and without waiting, the errno
// queries and sceNetInetInetAton.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/switches.h"
#include "net/socket_options.h"
#include "socket_fixture.h"

namespace velmora::test {
namespace {

using tandril::test::events;

// Guest scratch memory. The sets lie 0x40 bytes apart, which is room for 16 words, so a test that
// fills nine words of one set does not reach the next.
constexpr u32 kReadSet = 0x08A30000;
constexpr u32 kWriteSet = 0x08A30040;
// Two words: the seconds at kTimeval and the microseconds at kTimeval + 4.
constexpr u32 kTimeval = 0x08A30080;
constexpr u32 kSocketOptionsText = 0x08A300C0;

// The calls under test take five arguments. The helpers put the fifth in t0 themselves and pass
// the other four through call(), which writes only as many argument registers as it gets values
// and so leaves t0 alone.
class SocketOptions : public NetSocketTest {
 protected:
  void SetUp() override {
    NetSocketTest::SetUp();
    // The switch goes into the environment before the cached switches are reset, so that the next
    // reading finds it. Many checks below look for text in the trace.
    setenv("FARROW_TRACE_NET", "1", 1);
    reset_cached_switches();
  }
  // Setsockopt with the trace it writes.
  std::pair<u32, std::string> set(u32 id, u32 level, u32 option, u32 value_address, u32 length) {
    ctx().gpr[reg::t0] = length;
    ::testing::internal::CaptureStderr();
    const u32 result = call(infra::inet_setsockopt, {id, level, option, value_address});
    return {result, ::testing::internal::GetCapturedStderr()};
  }
  u32 get(u32 id, u32 level, u32 option) {
    // Both words start out wrong, so the handler has to write them: an unwritten value would come
    // back as 0xAAAAAAAA and an unwritten length as 0 instead of 4.
    memory().store32(kValue, 0xAAAAAAAA);
    memory().store32(kValueLength, 0);
    ctx().gpr[reg::t0] = kValueLength;
    EXPECT_EQ(call(infra::inet_getsockopt, {id, level, option, kValue}), 0u);
    EXPECT_EQ(memory().read32(kValueLength), 4u);
    return memory().read32(kValue);
  }
  void fill(u32 address, u32 words, u32 value) {
    for (u32 i = 0; i < words; ++i) memory().store32(address + 4 * i, value);
  }
  std::vector<u32> words(u32 address, u32 count) {
    std::vector<u32> out;
    for (u32 i = 0; i < count; ++i) out.push_back(memory().read32(address + 4 * i));
    return out;
  }
  // Select with the given sets and a timeval (null: none).
  u32 select(u32 nfds, u32 read_set, u32 write_set, const std::optional<std::pair<u32, u32>>& timeval) {
    if (timeval) {
      memory().store32(kTimeval, timeval->first);
      memory().store32(kTimeval + 4, timeval->second);
    }
    // Without a timeval the handler gets address 0, which means no time limit. A pair of zeros is
    // different: it asks for an answer at once.
    ctx().gpr[reg::t0] = timeval ? kTimeval : 0;
    return call(infra::inet_select, {nfds, read_set, write_set, 0});
  }
};

TEST_F(SocketOptions, TheNonBlockingModeIsTheGuestSockets) {
  const u32 id = open_socket();
  memory().store32(kValue, 1);
  auto [result, trace] = set(id, 0xFFFF, 0x1009, kValue, 4);
  EXPECT_EQ(result, 0u);
  EXPECT_NE(trace.find(") = 0x00000000 non-blocking ra="), std::string::npos) << trace;
  EXPECT_EQ(get(id, 0xFFFF, 0x1009), 1u);
  // A null value address counts as the value 0, so this call switches back to blocking instead of
  // failing.
  std::tie(result, trace) = set(id, 0xFFFF, 0x1009, 0, 4);
  EXPECT_EQ(result, 0u);
  EXPECT_NE(trace.find(") = 0x00000000 blocking ra="), std::string::npos) << trace;
  EXPECT_EQ(get(id, 0xFFFF, 0x1009), 0u);
  EXPECT_FALSE(inet_errno_state().sockets.at(id).non_blocking);
}

TEST_F(SocketOptions, TimeoutsAreKeptInMicroseconds) {
  const u32 id = open_socket();
  memory().store32(kValue, 2);
  // With a length of 8 both words count: 2 * 1000000 + 500000 = 2500000. The getter hands that
  // back as one word of microseconds, not as a pair.
  memory().store32(kValue + 4, 500000);
  auto [result, trace] = set(id, 0xFFFF, 0x1006, kValue, 8);
  EXPECT_EQ(result, 0u);
  EXPECT_NE(trace.find(" timeout 2500000us ra="), std::string::npos) << trace;
  EXPECT_EQ(inet_errno_state().sockets.at(id).recv_timeout_us, 2500000u);
  EXPECT_EQ(get(id, 0xFFFF, 0x1006), 2500000u);
  // The same value four bytes long: the seconds word, read as microseconds.
  memory().store32(kValue, 2);
  EXPECT_EQ(set(id, 0xFFFF, 0x1006, kValue, 4).first, 0u);
  EXPECT_EQ(get(id, 0xFFFF, 0x1006), 2u);
  // kValue + 4 still holds 500000, because get() overwrites only the first word, so eight bytes
  // again make 2500000.
  memory().store32(kValue, 2);
  EXPECT_EQ(set(id, 0xFFFF, 0x1005, kValue, 8).first, 0u);
  EXPECT_EQ(get(id, 0xFFFF, 0x1005), 2500000u);
  // A null address clears a timeout that was set before.
  EXPECT_EQ(set(id, 0xFFFF, 0x1005, 0, 8).first, 0u);
  EXPECT_EQ(inet_errno_state().sockets.at(id).send_timeout_us, 0u);

  EXPECT_EQ(read_guest_timeout_us(memory(), 0, 8), 0u);
  memory().store32(kValue, 5000);  // 5000 s wraps in 32 bits
  memory().store32(kValue + 4, 7);
  // 5000 * 1000000 is 5000000000, which leaves 705032704 in 32 bits; the 7 microseconds make it
  // 705032711. A length above 8 reads the same two words.
  EXPECT_EQ(read_guest_timeout_us(memory(), kValue, 16), static_cast<u32>(5000u * 1000000u + 7u));
}

TEST_F(SocketOptions, OptionsOutsideTheListAreIgnored) {
  const u32 id = open_socket();
  memory().store32(kValue, 1);
  auto [result, trace] = set(id, 0xFFFF, 0x0010, kValue, 4);
  EXPECT_EQ(result, 0u);
  EXPECT_NE(trace.find(") = 0x00000000 ignored ra="), std::string::npos) << trace;
  // The ignored call answered 0 but kept nothing: the option reads back as 0 although 1 was set.
  EXPECT_EQ(get(id, 0xFFFF, 0x0010), 0u);
  EXPECT_EQ(get(id, 17, 1), 0u);
}

TEST_F(SocketOptions, ListedOptionsReachTheHost) {
  const u32 id = open_socket();
  memory().store32(kValue, 1);
  EXPECT_EQ(set(id, 0xFFFF, 0x0004, kValue, 4).first, 0u);
  // The switch options are only checked for being nonzero, while the 33 set further down must come
  // back exactly.
  EXPECT_NE(get(id, 0xFFFF, 0x0004), 0u);
  EXPECT_EQ(set(id, 6, 1, kValue, 4).first, 0u);
  EXPECT_NE(get(id, 6, 1), 0u);
  memory().store32(kValue, 33);
  EXPECT_EQ(set(id, 0, 4, kValue, 4).first, 0u);
  EXPECT_EQ(get(id, 0, 4), 33u);
  EXPECT_EQ(get(id, 0xFFFF, 0x1008), 1u);  // a stream socket
  // Linger: two words, as the host's.
  memory().store32(kValue, 1);
  memory().store32(kValue + 4, 5);
  EXPECT_EQ(set(id, 0xFFFF, 0x0080, kValue, 8).first, 0u);
  // get() hands back a single word, so the host's own descriptor is asked, to see that both words
  // arrived.
  linger host{};
  socklen_t length = sizeof host;
  ASSERT_EQ(::getsockopt(host_fd(id), SOL_SOCKET, SO_LINGER, &host, &length), 0);
  EXPECT_EQ(host.l_onoff, 1);
  EXPECT_EQ(host.l_linger, 5);
  // A value the host refuses: -1 with its errno.
  EXPECT_EQ(set(id, 0xFFFF, 0x1001, kValue, 1).first, 0xFFFFFFFFu);
  // One byte is too short for the int the host expects, so Linux refuses it with EINVAL, which is
  // 22.
  EXPECT_EQ(guest_errno(), 22u);

  EXPECT_EQ(map_socket_option(0xFFFF, 0x1007), (std::pair{SOL_SOCKET, SO_ERROR}));
  // 0x1009 and 0x1006 have no host counterpart because the guest socket keeps them itself. The two
  // pairs after them are simply not in the list.
  EXPECT_FALSE(map_socket_option(0xFFFF, 0x1009));
  EXPECT_FALSE(map_socket_option(0xFFFF, 0x1006));
  EXPECT_FALSE(map_socket_option(6, 2));
  EXPECT_FALSE(map_socket_option(0, 1));
}

TEST_F(SocketOptions, BothCallsWantAnOpenSocket) {
  ctx().gpr[reg::t0] = kValueLength;
  EXPECT_EQ(call(infra::inet_setsockopt, {3, 0xFFFF, 0x1009, kValue}), 0xFFFFFFFFu);
  EXPECT_EQ(guest_errno(), 9u);
  // Cleared so that the 9 checked next must come from getsockopt and not be left over from
  // setsockopt.
  inet_errno_state().guest_errno = 0;
  EXPECT_EQ(call(infra::inet_getsockopt, {3, 0xFFFF, 0x1009, kValue}), 0xFFFFFFFFu);
  EXPECT_EQ(guest_errno(), 9u);
}

TEST_F(SocketOptions, SelectTakesAtMost256IdsAndWritesTheirWords) {
  // One word more than 256 ids need (256 / 32 = 8). The ninth must keep its ones, which shows that
  // 300 was cut to 256 and not rounded up to ten words.
  fill(kReadSet, 9, 0xFFFFFFFF);
  EXPECT_EQ(select(300, kReadSet, 0, std::pair{0u, 0u}), 0u);
  EXPECT_EQ(words(kReadSet, 9), (std::vector<u32>{0, 0, 0, 0, 0, 0, 0, 0, 0xFFFFFFFF}));
}

TEST_F(SocketOptions, AZeroTimeoutAnswersAtOnceWithTheSetsZeroed) {
  const u32 idle = open_socket(2);
  // Port 0 lets the host pick a free port, so tests do not collide on a fixed one.
  put_address(kAddress, 0);
  ASSERT_EQ(call(infra::inet_bind, {idle, kAddress, 16}), 0u);
  fill(kReadSet, 3, 0xFFFFFFFF);
  // 40 ids take two words, so the third stays as it was. Bits of ids without an open socket are
  // dropped and do not make the call fail.
  EXPECT_EQ(select(40, kReadSet, 0, std::pair{0u, 0u}), 0u);
  EXPECT_EQ(words(kReadSet, 3), (std::vector<u32>{0, 0, 0xFFFFFFFF}));
}

TEST_F(SocketOptions, ADatagramMakesItsSocketReadable) {
  const u32 idle = open_socket(2);
  const u32 busy = open_socket(2);
  put_address(kAddress, 0);
  ASSERT_EQ(call(infra::inet_bind, {idle, kAddress, 16}), 0u);
  ASSERT_EQ(call(infra::inet_bind, {busy, kAddress, 16}), 0u);
  HostSocket sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = loopback(local_port(host_fd(busy)));
  ASSERT_EQ(::sendto(sender.fd, "d", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
  // The select below does not wait, so the datagram must have reached the socket before it runs.
  ASSERT_TRUE(wait_for(host_fd(busy), POLLIN));

  memory().store32(kReadSet, (1u << idle) | (1u << busy) | (1u << 9));
  EXPECT_EQ(select(32, kReadSet, 0, std::pair{0u, 0u}), 1u);
  EXPECT_EQ(memory().read32(kReadSet), 1u << busy);

  // Readable and writable: counted twice.
  memory().store32(kReadSet, 1u << busy);
  // Select overwrites its sets with the ready ids, so they are filled again for each call. The
  // datagram was never read, so the socket is still readable and this select returns at once even
  // without a timeout.
  memory().store32(kWriteSet, 1u << busy);
  EXPECT_EQ(select(32, kReadSet, kWriteSet, std::nullopt), 2u);
  EXPECT_EQ(memory().read32(kReadSet), 1u << busy);
  EXPECT_EQ(memory().read32(kWriteSet), 1u << busy);
}

TEST_F(SocketOptions, ASelectOfClosedIdsEndsAfterItsTimeoutInVirtualTime) {
  // Otherwise the one-second timeout would also take real time.
  no_real_waiting();
  fill(kReadSet, 1, 0x0000000E);
  memory().store32(kTimeval, 1);
  memory().store32(kTimeval + 4, 0);
  on(kThreadA, [](AllegrexContext& c) {
    // The fifth argument needs a step of its own here; call_at then loads the other four and
    // leaves t0 as it is.
    c.gpr[reg::t0] = kTimeval;
    c.pc = kThreadA + 4;
  });
  call_at(kThreadA + 4, stub(infra::inet_select), {8, kReadSet, 0, 0}, kThreadA + 8);
  record_at(kThreadA + 8, "select", kThreadA + 12);
  stop_at(kThreadA + 12);
  ::testing::internal::CaptureStderr();
  run_threads(kThreadA);
  const std::string trace = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(events().size(), 1u);
  const std::regex expected("select=0x00000000 errno=0 clock=(\\d+)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(events()[0], match, expected)) << events()[0];
  // One second is 1000000 us of virtual time. The select may not end earlier, and may overrun by
  // less than 100000 us.
  EXPECT_GE(std::stoull(match[1]), 1000000u);
  EXPECT_LT(std::stoull(match[1]), 1100000u);
  EXPECT_EQ(memory().read32(kReadSet), 0u);
  // A select that waited writes no lines of its own.
  EXPECT_EQ(trace, "");
}

TEST_F(SocketOptions, AWaitingSelectEndsWhenASocketBecomesReady) {
  const u32 id = open_socket(2);
  put_address(kAddress, 0);
  ASSERT_EQ(call(infra::inet_bind, {id, kAddress, 16}), 0u);
  HostSocket sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = loopback(local_port(host_fd(id)));
  memory().store32(kReadSet, 1u << id);
  // A waits without a limit; B sends the datagram once A waits.
  on(kThreadA, [](AllegrexContext& c) {
    c.gpr[reg::t0] = 0;
    c.pc = kThreadA + 4;
  });
  call_at(kThreadA + 4, stub(infra::inet_select), {8, kReadSet, 0, 0}, kThreadA + 8);
  record_at(kThreadA + 8, "select", kThreadA + 12);
  stop_at(kThreadA + 12);
  // sender and to are captured by reference; this is sound because run() returns before they go
  // out of scope.
  on(kThreadB, [&sender, &to, id](AllegrexContext& c) {
    tandril::test::events().push_back("send");
    EXPECT_EQ(::sendto(sender.fd, "d", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
    // Once the datagram has arrived, A's next poll is bound to find it.
    EXPECT_TRUE(wait_for(inet_errno_state().sockets.at(id).host_socket, POLLIN));
    c.gpr[reg::ra] = c.pc;
    c.pc = tandril::kThreadExitAddress;
  });
  start_main(kThreadA);
  spawn("B", kThreadB, 0x40);
  run(10000);
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0], "send");
  // The first 25 characters stop just before the clock, whose value is not fixed here.
  EXPECT_EQ(events()[1].substr(0, 25), "select=0x00000001 errno=0");
  EXPECT_EQ(memory().read32(kReadSet), 1u << id);
}

TEST_F(SocketOptions, TheErrnoQueriesReadTheLastFailure) {
  EXPECT_EQ(call(infra::inet_get_psp_error), 0u);
  EXPECT_EQ(call(infra::inet_get_errno), 0u);
  EXPECT_EQ(call(infra::inet_close, {9}), 0xFFFFFFFFu);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call(infra::inet_get_errno), 9u);
  // The code is 0x80010000 plus the errno, and 0 when there is none: 9 gives 0x80010009, and 111,
  // which is 0x6F, gives 0x8001006F. Reading the errno just before did not clear it.
  EXPECT_EQ(call(infra::inet_get_psp_error), 0x80010009u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  inet_errno_state().guest_errno = 111;
  EXPECT_EQ(call(infra::inet_get_psp_error), 0x8001006Fu);
}

TEST_F(SocketOptions, InetAtonTakesOnlyFourNumbers) {
  struct Case {
    const char* text;
    u32 result;
    u32 stored;
  };
  const Case cases[] = {
      {"10.0.0.1", 1, 0x0100000A}, {"255.255.255.255", 1, 0xFFFFFFFF}, {"10.0.0", 0, 0xAAAAAAAA},
      {"10.0.0.1x", 0, 0xAAAAAAAA}, {"10.0.0.256", 0, 0xAAAAAAAA},     {"", 0, 0xAAAAAAAA},
  };
  for (const Case& c : cases) {
    put_text(kSocketOptionsText, c.text);
    memory().store32(kValue, 0xAAAAAAAA);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call(infra::inet_aton, {kSocketOptionsText, kValue}), c.result) << c.text;
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(memory().read32(kValue), c.stored) << c.text;
    // The text follows the result after a space, but an empty text adds neither, so that case
    // expects ") = 0x00000000 ra=".
    EXPECT_NE(trace.find(") = " + hex_u32(c.result) + (c.text[0] ? " " : "") + c.text + " ra="), std::string::npos)
        << trace;
  }
  put_text(kSocketOptionsText, "10.0.0.1");
  EXPECT_EQ(call(infra::inet_aton, {kSocketOptionsText, 0}), 1u);
  // With a null result address the text is still judged and answers 1. kValue keeps the filler
  // from the last pass of the loop.
  EXPECT_EQ(read_bytes(kValue, 4), (std::vector<std::uint8_t>{0xAA, 0xAA, 0xAA, 0xAA}));
}

}  // namespace
}  // namespace velmora::test
