// The guest's sockets over host sockets on 127.0.0.1: ids, connects that wait
// or answer at once, receives that would block or time out in virtual time, a
// close under a waiting call, the bytes both ways with their capture, the
// socket addresses written back, and refused connects.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/switches.h"
#include "net/socket_options.h"
#include "socket_fixture.h"
#include "system/save_test_support.h"

namespace velmora::test {
namespace {

using tandril::test::events;

// Given in a receive's flags, this keeps that one call from waiting on a socket that otherwise
// blocks.
constexpr u32 kWouldBlockFlag = 0x80;

class GuestSockets : public NetSocketTest {
 protected:
  void trace_on() {
    setenv("FARROW_TRACE_NET", "1", 1);
    reset_cached_switches();
  }
  u32 set_option(u32 id, u32 option, u32 value) {
    memory().store32(kValue, value);
    // The fifth argument of the guest call travels in t0; here it is the length of the value, one
    // 32-bit word.
    ctx().gpr[reg::t0] = 4;
    return call(infra::inet_setsockopt, {id, 0xFFFF, option, kValue});
  }
};

TEST_F(GuestSockets, IdsAreTakenLowestFirstAndRunOutAt255) {
  EXPECT_EQ(open_socket(), 1u);
  EXPECT_EQ(open_socket(), 2u);
  EXPECT_EQ(call(infra::inet_close, {1}), 0u);
  // Id 1 is free again and lower than 3, so it is taken first.
  EXPECT_EQ(open_socket(), 1u);
  EXPECT_EQ(call(infra::inet_close, {7}), 0xFFFFFFFFu);
  EXPECT_EQ(guest_errno(), 9u);

  // Socket 1 listens; the rest fill the table.
  put_address(kAddress, 0);
  ASSERT_EQ(call(infra::inet_bind, {1, kAddress, 16}), 0u);
  ASSERT_EQ(call(infra::inet_listen, {1, 4}), 0u);
  // Binding to port 0 lets the host choose a free port, which has to be read back from the host
  // socket.
  const std::uint16_t port = local_port(host_fd(1));
  // Ids 1 and 2 are in use, so 253 more sockets fill the table up to id 255. The loop stops at the
  // first wrong id, since the later ones would be wrong as well.
  for (u32 expected = 3; expected <= 255; ++expected) ASSERT_EQ(open_socket(2), expected);
  EXPECT_EQ(open_socket(), 0xFFFFFFFFu);
  EXPECT_EQ(guest_errno(), 24u);

  // A connection that comes in now has no id: it is closed, and the accept
  // fails like the socket call.
  HostSocket peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = loopback(port);
  // The host completes a connection to a listening socket by itself, so this succeeds although the
  // guest has not called accept and has no id left.
  ASSERT_EQ(::connect(peer.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(wait_for(host_fd(1), POLLIN));
  // The failed socket call above left 24 here as well; without clearing it the check after the
  // accept would prove nothing.
  inet_errno_state().guest_errno = 0;
  EXPECT_EQ(call(infra::inet_accept, {1, kAddress, kAddressLength}), 0xFFFFFFFFu);
  EXPECT_EQ(guest_errno(), 24u);
  // A closed connection makes the peer readable. Waiting for that first keeps the receive below,
  // on a blocking host socket, from hanging if the connection was left open.
  ASSERT_TRUE(wait_for(peer.fd, POLLIN));
  char byte = 0;
  // 0 is an orderly close and -1 a reset; either one shows that the connection has ended.
  EXPECT_LE(::recv(peer.fd, &byte, 1, 0), 0) << "the peer still has a live connection";
  // The failed accept neither added an entry nor cost one.
  EXPECT_EQ(inet_errno_state().sockets.size(), 255u);
}

TEST_F(GuestSockets, AnAcceptedConnectionGetsTheLowestFreeIdAndThePeersAddress) {
  put_address(kAddress, 0);
  const u32 listener = open_socket();
  ASSERT_EQ(call(infra::inet_bind, {listener, kAddress, 16}), 0u);
  ASSERT_EQ(call(infra::inet_listen, {listener, 4}), 0u);
  HostSocket peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = loopback(local_port(host_fd(listener)));
  ASSERT_EQ(::connect(peer.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(wait_for(host_fd(listener), POLLIN));
  // The listener holds id 1, so the accepted connection gets 2.
  EXPECT_EQ(call(infra::inet_accept, {listener, kAddress, kAddressLength}), 2u);
  const std::uint16_t peer_port = local_port(peer.fd);
  // The guest's address record is its length 16, the family 2, the port with its high byte first,
  // the four address bytes and eight zeros. Port 0x1234 would give the bytes 0x12 and 0x34.
  EXPECT_EQ(read_bytes(kAddress, 16), (std::vector<std::uint8_t>{16, 2, static_cast<std::uint8_t>(peer_port >> 8),
                                                                 static_cast<std::uint8_t>(peer_port), 127, 0, 0, 1, 0,
                                                                 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(memory().read32(kAddressLength), 16u);
  const GuestSocket& accepted = inet_errno_state().sockets.at(2);
  EXPECT_EQ(accepted.type, 1);
  // The guest sees a blocking socket, yet the host socket below it is non-blocking: a wait is then
  // left to the guest's threads and does not hold up the host call.
  EXPECT_FALSE(accepted.non_blocking);
  EXPECT_EQ(::fcntl(accepted.host_socket, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  EXPECT_EQ(::fcntl(accepted.host_socket, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// The listener's queue is full (backlog 0, one connection not taken), so the
// host drops the guest's first connection request and the connect must wait;
// thread B takes the queued connection and the host's repeated request gets
// through.
TEST_F(GuestSockets, ABlockingConnectWaitsAndEnds) {
  trace_on();
  std::uint16_t port = 0;
  HostSocket listener = bound_host_socket(SOCK_STREAM, &port);
  // On Linux a backlog of 0 still lets one finished connection wait, so the connection made next
  // is enough to fill the queue.
  ASSERT_EQ(::listen(listener.fd, 0), 0);
  HostSocket first(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = loopback(port);
  ASSERT_EQ(::connect(first.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  put_address(kAddress, port);
  // Each stub returns to the address given last, which is where the next step is placed. The
  // socket call's result is not read back: the table is empty, so the connect can name id 1.
  call_at(kThreadA, stub(infra::inet_socket), {2, 1, 0}, kThreadA + 4);
  call_at(kThreadA + 4, stub(infra::inet_connect), {1, kAddress, 16}, kThreadA + 8);
  record_at(kThreadA + 8, "connect", kThreadA + 12);
  stop_at(kThreadA + 12);
  HostSocket taken;
  on(kThreadB, [&](AllegrexContext& c) {
    tandril::test::events().push_back("B accepts");
    taken = accept_one(listener.fd);
    c.gpr[reg::ra] = c.pc;
    // B has no guest code after this handler; going to the exit address ends the thread.
    c.pc = tandril::kThreadExitAddress;
  });
  ::testing::internal::CaptureStderr();
  start_main(kThreadA);
  spawn("B", kThreadB, 0x40);
  run(10000);
  const std::string trace = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(taken.fd, 0);
  ASSERT_EQ(events().size(), 2u) << trace;
  // B's entry comes before the result of A's connect, which shows that A gave way to B while it
  // waited.
  EXPECT_EQ(events()[0], "B accepts");
  // Only the result is compared, 21 characters in all; the errno and the clock after it are left
  // open.
  EXPECT_EQ(events()[1].substr(0, 21), "connect=0x00000000 er");
  EXPECT_NE(trace.find("[net] connect 1 to 127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos) << trace;
  // The call is traced once when it starts to wait and once when it ends, so both lines together
  // show that it did not answer at once.
  EXPECT_NE(trace.find("[net] sceNetInetConnect(0x00000001, 0x08A10000, 0x00000010) waits\n"), std::string::npos)
      << trace;
  EXPECT_NE(trace.find("[net] sceNetInetConnect ends = 0x00000000\n"), std::string::npos) << trace;
  // The guest's connection really reached the listener: after B took the first one, another is
  // there to accept.
  EXPECT_GE(accept_one(listener.fd).fd, 0);
}

TEST_F(GuestSockets, ANonBlockingConnectIsInProgressAndItsErrorIsZeroOnceAccepted) {
  trace_on();
  std::uint16_t port = 0;
  HostSocket listener = host_listener(&port);
  const u32 id = open_socket();
  // Option 0x1009 with the value 1 makes the socket non-blocking for the guest.
  ASSERT_EQ(set_option(id, 0x1009, 1), 0u);
  put_address(kAddress, port);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call(infra::inet_connect, {id, kAddress, 16}), 0xFFFFFFFFu);
  const std::string trace = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(guest_errno(), 119u);
  EXPECT_NE(trace.find(") = 0xFFFFFFFF in progress ra="), std::string::npos) << trace;
  EXPECT_EQ(trace.find("waits"), std::string::npos) << trace;
  HostSocket peer = accept_one(listener.fd);
  ASSERT_GE(peer.fd, 0);
  // A host socket becomes writable once its connect has ended, whether well or badly; before that
  // the error option could not tell the outcome.
  ASSERT_TRUE(wait_for(host_fd(id), POLLOUT));
  // Filled first, so that the 0 read back must have been written by the call.
  memory().store32(kValue, 0xAAAA);
  // For reading an option t0 holds the address of the length, while for setting one it holds the
  // length itself.
  ctx().gpr[reg::t0] = kValueLength;
  EXPECT_EQ(call(infra::inet_getsockopt, {id, 0xFFFF, 0x1007, kValue}), 0u);
  EXPECT_EQ(memory().read32(kValue), 0u);
}

TEST_F(GuestSockets, AReceiveThatWouldBlockAnswersAtOnce) {
  trace_on();
  HostSocket peer;
  const u32 id = connected_socket(peer);
  struct Case {
    bool non_blocking;
    u32 flags;
  };
  // There are two ways to ask for no waiting: the socket's own setting, and the flag on a single
  // call. The second case turns the setting off again, so that the flag has to work alone.
  for (const Case c : {Case{true, 0}, Case{false, kWouldBlockFlag}}) {
    ASSERT_EQ(set_option(id, 0x1009, c.non_blocking ? 1 : 0), 0u);
    // Cleared for each case, or the 11 left by the first would satisfy the second.
    inet_errno_state().guest_errno = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call(infra::inet_recv, {id, kBuffer, 64, c.flags}), 0xFFFFFFFFu);
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(guest_errno(), 11u);
    EXPECT_NE(trace.find("sceNetInetRecv(0x00000001, 0x08A20000, 0x00000040, " + hex_u32(c.flags) +
                         ") = 0xFFFFFFFF would block ra="),
              std::string::npos)
        << trace;
    EXPECT_EQ(trace.find("waits"), std::string::npos) << trace;
  }
}

TEST_F(GuestSockets, ABlockingReceiveTimesOutInVirtualTime) {
  // The two seconds of the timeout are to pass on the guest's clock, not in the test run.
  no_real_waiting();
  HostSocket peer;
  const u32 id = connected_socket(peer);
  // The timeout is a pair of words, seconds and then microseconds, which is why the option is set
  // with a length of 8.
  memory().store32(kValue, 2);
  memory().store32(kValue + 4, 0);
  call_at(kThreadA, stub(infra::inet_setsockopt), {id, 0xFFFF, 0x1006, kValue, 8}, kThreadA + 4);
  call_at(kThreadA + 4, stub(infra::inet_recv), {id, kBuffer, 64, 0}, kThreadA + 8);
  record_at(kThreadA + 8, "recv", kThreadA + 12);
  stop_at(kThreadA + 12);
  run_threads(kThreadA);
  ASSERT_EQ(events().size(), 1u);
  const std::regex expected("recv=0xFFFFFFFF errno=11 clock=(\\d+)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(events()[0], match, expected)) << events()[0];
  const std::uint64_t clock = std::stoull(match[1]);
  // The clock counts microseconds, so two seconds are 2000000. The upper bound leaves 100000 for
  // the calls around the wait.
  EXPECT_GE(clock, 2000000u);
  EXPECT_LT(clock, 2100000u);
}

// Thread A waits in a receive on its socket; thread B closes it, takes its id
// for a datagram socket and has a datagram sent there. A's wait ends with
// errno 9 and the datagram stays for the new socket.
TEST_F(GuestSockets, ClosingASocketEndsTheCallWaitingOnItAndItsIdsNewSocketDoesNotAnswer) {
  HostSocket peer;
  const u32 id = connected_socket(peer);
  // The id is fixed because B's handler and the expected texts below name socket 1 directly.
  ASSERT_EQ(id, 1u);
  HostSocket sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  call_at(kThreadA, stub(infra::inet_recv), {id, kBuffer, 64, 0}, kThreadA + 4);
  record_at(kThreadA + 4, "A recv", kThreadA + 8);
  stop_at(kThreadA + 8);

  // A is already waiting when B runs. B closes id 1, and as the lowest free id goes to the next
  // socket, the datagram socket gets 1 again.
  call_at(kThreadB, stub(infra::inet_close), {id}, kThreadB + 4);
  call_at(kThreadB + 4, stub(infra::inet_socket), {2, 2, 0}, kThreadB + 8);
  record_at(kThreadB + 8, "B socket", kThreadB + 12);
  // The record is written before the threads run, since B's bind reads it from guest memory only
  // then.
  put_address(kAddress, 0);
  call_at(kThreadB + 12, stub(infra::inet_bind), {id, kAddress, 16}, kThreadB + 16);
  on(kThreadB + 16, [&sender](AllegrexContext& c) {
    const sockaddr_in to = loopback(local_port(inet_errno_state().sockets.at(1).host_socket));
    EXPECT_EQ(::sendto(sender.fd, "late", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 4);
    // The datagram must have arrived before B ends. A wait that looked its socket up again by id
    // would now find data to read, so the errno 9 checked below shows that it does not.
    EXPECT_TRUE(wait_for(inet_errno_state().sockets.at(1).host_socket, POLLIN));
    c.gpr[reg::ra] = c.pc;
    c.pc = tandril::kThreadExitAddress;
  });
  start_main(kThreadA);
  spawn("B", kThreadB, 0x40);
  run(10000);
  ASSERT_EQ(events().size(), 2u);
  // B's socket is recorded first, with the reused id 1; A's receive ends only afterwards.
  EXPECT_EQ(events()[0].substr(0, 26), "B socket=0x00000001 errno=");
  EXPECT_EQ(events()[1].substr(0, 29), "A recv=0xFFFFFFFF errno=9 clo") << events()[1];
  // The datagram is still there for the socket that has the id now.
  EXPECT_EQ(call(infra::inet_recv, {1, kBuffer, 64, kWouldBlockFlag}), 4u);
  // A's receive took nothing from the new socket, so all four bytes are still to be had.
  EXPECT_EQ(read_text(kBuffer, 4), "late");
}

TEST_F(GuestSockets, BytesArriveBothWaysAndAreCaptured) {
  testing_support::ScratchDir dir;
  const auto capture = dir.path / "capture.txt";
  // The capture file is named before the connection is made, because the connect is the first
  // thing it has to record.
  setenv("FARROW_NET_CAPTURE", capture.c_str(), 1);
  HostSocket peer;
  const u32 id = connected_socket(peer);
  put_text(kBuffer, "hello");
  EXPECT_EQ(call(infra::inet_send, {id, kBuffer, 5, 0}), 5u);
  EXPECT_EQ(receive_text(peer.fd), "hello");
  ASSERT_EQ(::send(peer.fd, "world", 5, MSG_NOSIGNAL), 5);
  // The receive below may block, so the bytes must already be at the host socket for it to answer
  // at once.
  ASSERT_TRUE(wait_for(host_fd(id), POLLIN));
  // The text is received at another place than the one sent from, so that "hello" cannot be
  // mistaken for the answer.
  EXPECT_EQ(call(infra::inet_recv, {id, kBuffer + 0x100, 64, 0}), 5u);
  EXPECT_EQ(read_text(kBuffer + 0x100, 5), "world");

  const auto bytes = testing_support::read_bytes(capture);
  const std::string text(bytes.begin(), bytes.end());
  // A line is a number that is left open here, the socket id, a mark and the data: "@" for the
  // connect with its address, ">" for sent bytes and "<" for received ones. The bytes are in hex,
  // so "hello" is 68656c6c6f.
  const std::regex lines(
      "\\d+ 1 @ 127\\.0\\.0\\.1:\\d+ \n"
      "\\d+ 1 > - 68656c6c6f\n"
      "\\d+ 1 < - 776f726c64\n");
  // The whole text has to match, so a fourth line or another order fails too.
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

TEST_F(GuestSockets, DatagramsCarryTheirAddresses) {
  std::uint16_t host_port = 0;
  HostSocket host = bound_host_socket(SOCK_DGRAM, &host_port);
  const u32 id = open_socket(2);
  put_address(kAddress, 0);
  // Bound to port 0 so that the host picks the port that the answer is sent to.
  ASSERT_EQ(call(infra::inet_bind, {id, kAddress, 16}), 0u);
  const std::uint16_t guest_port = local_port(host_fd(id));

  // sendto: the destination is the guest's address record in t0.
  put_text(kBuffer, "ping");
  put_address(kAddress, host_port);
  EXPECT_EQ(call(infra::inet_sendto, {id, kBuffer, 4, 0, kAddress, 16}), 4u);
  EXPECT_EQ(receive_text(host.fd), "ping");

  // recvfrom writes the sender's address and its length.
  const sockaddr_in to = loopback(guest_port);
  ASSERT_EQ(::sendto(host.fd, "pong", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 4);
  ASSERT_TRUE(wait_for(host_fd(id), POLLIN));
  // The filling makes sure that the eight zeros at the end of the record are written and not just
  // found.
  for (u32 i = 0; i < 16; ++i) memory().store8(kAddress + i, 0xAA);
  // Starts at 0, so that the 16 read later can only come from the call.
  memory().store32(kAddressLength, 0);
  EXPECT_EQ(call(infra::inet_recvfrom, {id, kBuffer + 0x100, 64, 0, kAddress, kAddressLength}), 4u);
  EXPECT_EQ(read_text(kBuffer + 0x100, 4), "pong");
  EXPECT_EQ(read_bytes(kAddress, 16), (std::vector<std::uint8_t>{16, 2, static_cast<std::uint8_t>(host_port >> 8),
                                                                 static_cast<std::uint8_t>(host_port), 127, 0, 0, 1, 0,
                                                                 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(memory().read32(kAddressLength), 16u);
}

TEST_F(GuestSockets, SocketNamesAreWrittenOnlyWhereAsked) {
  HostSocket peer;
  const u32 id = connected_socket(peer);
  // One function makes both handlers: true gives the one for the peer's address, false the one for
  // the socket's own.
  const auto peer_name = infra::inet_socket_address(true);
  const auto own_name = infra::inet_socket_address(false);

  for (u32 i = 0; i < 16; ++i) memory().store8(kAddress + i, 0xAA);
  memory().store32(kAddressLength, 0x55);
  // Without an address to fill, the call succeeds and leaves the length alone as well.
  EXPECT_EQ(call(peer_name, {id, 0, kAddressLength}), 0u);
  EXPECT_EQ(memory().read32(kAddressLength), 0x55u);
  EXPECT_EQ(memory().read8(kAddress), 0xAAu);

  EXPECT_EQ(call(peer_name, {id, kAddress, kAddressLength}), 0u);
  sockaddr_in remote{};
  socklen_t length = sizeof remote;
  // What the peer's host socket calls its own address is what the guest must see as the remote
  // one.
  ASSERT_EQ(::getsockname(peer.fd, reinterpret_cast<sockaddr*>(&remote), &length), 0);
  EXPECT_EQ(memory().read8(kAddress + 1), 2u);
  // The port's high byte comes first in guest memory: 0x12 and 0x34 are joined to 0x1234, which is
  // the order ntohs gives too.
  EXPECT_EQ(memory().read8(kAddress + 2) << 8 | memory().read8(kAddress + 3), ntohs(remote.sin_port));
  EXPECT_EQ(memory().read32(kAddressLength), 16u);

  // A length address of 0 is accepted, and the socket address is still written.
  EXPECT_EQ(call(own_name, {id, kAddress, 0}), 0u);
  EXPECT_EQ(memory().read8(kAddress + 2) << 8 | memory().read8(kAddress + 3), local_port(host_fd(id)));
  EXPECT_EQ(call(own_name, {99, kAddress, 0}), 0xFFFFFFFFu);
  EXPECT_EQ(guest_errno(), 9u);
}

TEST_F(GuestSockets, ARefusedBlockingConnectFailsWith111) {
  put_address(kAddress, closed_port());
  call_at(kThreadA, stub(infra::inet_socket), {2, 1, 0}, kThreadA + 4);
  call_at(kThreadA + 4, stub(infra::inet_connect), {1, kAddress, 16}, kThreadA + 8);
  record_at(kThreadA + 8, "connect", kThreadA + 12);
  // This second call runs on the same guest thread right after the connect, so it sees the error
  // which that connect left.
  call_at(kThreadA + 12, stub(infra::inet_get_psp_error), {}, kThreadA + 16);
  record_at(kThreadA + 16, "psp error", kThreadA + 20);
  stop_at(kThreadA + 20);
  run_threads(kThreadA);
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0].substr(0, 31), "connect=0xFFFFFFFF errno=111 cl") << events()[0];
  // The value is 0x80010000 with the errno in its low part: 111 is 0x6F.
  EXPECT_EQ(events()[1].substr(0, 20), "psp error=0x8001006F");
}

TEST_F(GuestSockets, ARefusedNonBlockingConnectShowsItsErrorInTheSocketOption) {
  put_address(kAddress, closed_port());
  const u32 id = open_socket();
  ASSERT_EQ(set_option(id, 0x1009, 1), 0u);
  EXPECT_EQ(call(infra::inet_connect, {id, kAddress, 16}), 0xFFFFFFFFu);
  // The refusal is not reported here: the connect answers that it is in progress, and the outcome
  // is left for the socket option.
  EXPECT_EQ(guest_errno(), 119u);
  // A refused connect makes the host socket writable too, so this wait works for failure as for
  // success.
  ASSERT_TRUE(wait_for(host_fd(id), POLLOUT));
  ctx().gpr[reg::t0] = kValueLength;
  EXPECT_EQ(call(infra::inet_getsockopt, {id, 0xFFFF, 0x1007, kValue}), 0u);
  EXPECT_EQ(memory().read32(kValue), 111u);
  EXPECT_EQ(memory().read32(kValueLength), 4u);
}

TEST_F(GuestSockets, AnAddressOfAnotherFamilyIsRefusedBeforeTheHostIsAsked) {
  trace_on();
  const u32 id = open_socket();
  // The third value is the family of the record, 23 in place of the 2 that the other tests connect
  // with.
  put_address(kAddress, 80, 23);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call(infra::inet_connect, {id, kAddress, 16}), 0xFFFFFFFFu);
  EXPECT_EQ(guest_errno(), 22u);
  EXPECT_EQ(call(infra::inet_bind, {id, kAddress, 16}), 0xFFFFFFFFu);
  EXPECT_EQ(guest_errno(), 22u);
  const std::string trace = ::testing::internal::GetCapturedStderr();
  // The line naming the destination is missing, so the call was refused before that point.
  EXPECT_EQ(trace.find("connect 1 to"), std::string::npos) << trace;
  // The host socket was never connected.
  sockaddr_in remote{};
  socklen_t length = sizeof remote;
  // The host has no peer to name for a socket that is not connected, so this fails.
  EXPECT_NE(::getpeername(host_fd(id), reinterpret_cast<sockaddr*>(&remote), &length), 0);
}

TEST_F(GuestSockets, AGuestBufferOutsideMemoryIsRefusedBeforeAnyHostBufferIsMade) {
  HostSocket peer;
  const u32 id = connected_socket(peer);
  // One byte is waiting, so a receive that asked the host in spite of its bad buffer would take
  // it.
  ASSERT_EQ(::send(peer.fd, "x", 1, MSG_NOSIGNAL), 1);
  ASSERT_TRUE(wait_for(host_fd(id), POLLIN));
  struct Case {
    const tandril::HleHandler handler;
    u32 buffer;
    u32 length;
  };
  // The first two lengths wrap in 32 bits: 0x08A20000 plus 0xFFFFFFF0 is 0x08A1FFF0, an end below
  // the start that a plain comparison would accept. The third buffer starts too low, and the last
  // runs 8 bytes past 0x0C000000.
  const Case cases[] = {
      {infra::inet_send, kBuffer, 0xFFFFFFF0},
      {infra::inet_recv, kBuffer, 0xFFFFFFF0},
      {infra::inet_send, 0x00001000, 16},
      {infra::inet_recv, 0x0BFFFFF8, 16},
  };
  for (const Case& c : cases) {
    // Each case has to set 14 itself.
    inet_errno_state().guest_errno = 0;
    EXPECT_EQ(call(c.handler, {id, c.buffer, c.length, 0}), 0xFFFFFFFFu);
    EXPECT_EQ(guest_errno(), 14u);
  }
  // The byte is still there.
  EXPECT_EQ(call(infra::inet_recv, {id, kBuffer, 16, 0}), 1u);
}

TEST_F(GuestSockets, SocketArgumentsTheGuestCannotHave) {
  EXPECT_EQ(call(infra::inet_socket, {2, 4, 0}), 0xFFFFFFFFu);
  // Which error the guest gets for such arguments is left open; it only has to be set.
  EXPECT_NE(guest_errno(), 0u);
  inet_errno_state().guest_errno = 0;
  EXPECT_EQ(call(infra::inet_socket, {23, 1, 0}), 0xFFFFFFFFu);
  EXPECT_NE(guest_errno(), 0u);
  // A refused socket call takes no id.
  EXPECT_TRUE(inet_errno_state().sockets.empty());
  // No socket is open here, so id 5 is unknown to each of these calls and has to give 9 before the
  // other arguments matter. All get the same four values, whether they use them or not.
  for (const auto& handler : {tandril::HleHandler(infra::inet_listen), tandril::HleHandler(infra::inet_shutdown),
                              tandril::HleHandler(infra::inet_send), tandril::HleHandler(infra::inet_recv),
                              tandril::HleHandler(infra::inet_accept), tandril::HleHandler(infra::inet_close_with_rst)}) {
    inet_errno_state().guest_errno = 0;
    EXPECT_EQ(call(handler, {5, kBuffer, 4, 0}), 0xFFFFFFFFu);
    EXPECT_EQ(guest_errno(), 9u);
  }
}

TEST_F(GuestSockets, CloseWithResetResetsThePeersConnection) {
  HostSocket peer;
  const u32 id = connected_socket(peer);
  EXPECT_EQ(call(infra::inet_close_with_rst, {id}), 0u);
  EXPECT_TRUE(inet_errno_state().sockets.empty());
  ASSERT_TRUE(wait_for(peer.fd, POLLIN));
  char byte = 0;
  // A normal close would be read as 0 bytes; only a reset makes the receive fail.
  EXPECT_EQ(::recv(peer.fd, &byte, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
}

}  // namespace
}  // namespace velmora::test
