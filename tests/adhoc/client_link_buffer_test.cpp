// The kernel memory behind one connection of the client link: a stream that
// ran fast and then stops being read (a game that stops reading a PTP
// stream) leaves at most the link's fixed receive buffer unread in the
// kernel, not what the kernel's buffer tuning grew during the fast part.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "client_fixture.h"

namespace velmora::adhoc::testing {
namespace {

TEST(TcpLinkBufferTest, AConnectionThatStopsReadingHoldsAtMostItsFixedKernelBuffer) {
  ScriptedServer server;
  TcpLink link;
  std::int64_t now = 1'000'000'000'000;
  ResolvedAddress address;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(server.port);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::memcpy(&address.storage, &v4, sizeof v4);
  address.length = sizeof v4;
  ASSERT_TRUE(link.connect(address, now));
  ScriptedConnection peer = server.accept();
  ASSERT_GE(peer.socket, 0);
  pollfd writable{link.sock, POLLOUT, 0};
  ASSERT_GT(::poll(&writable, 1, 10'000), 0);
  link.on_events(writable.revents, now);
  ASSERT_TRUE(link.connected);
  // The link asks for 256 KiB (as far as the system's maximum allows) and
  // the kernel doubles it for its bookkeeping; asked for, it stays fixed.
  int rmem_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  ASSERT_GT(rmem_max, 0);
  const int fixed = 2 * std::min(256 << 10, rmem_max);
  int size = 0;
  socklen_t length = sizeof size;
  ASSERT_EQ(::getsockopt(link.sock, SOL_SOCKET, SO_RCVBUF, &size, &length), 0);
  EXPECT_EQ(size, fixed);

  // 32 MiB as fast as the link reads them: the kernel would grow its buffer.
  const std::string piece(256 << 10, 'x');
  std::uint64_t sent = 0;
  for (int round = 0; round < 100'000 && sent < (32u << 20); ++round) {
    const ssize_t n = ::send(peer.socket, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<std::uint64_t>(n);
    pollfd readable{link.sock, POLLIN, 0};
    if (::poll(&readable, 1, n > 0 ? 0 : 1) > 0) link.on_events(readable.revents, ++now);
    link.input.clear();
  }
  ASSERT_GE(sent, 32u << 20);

  // The link stops reading; the far end writes until nothing more is taken
  // for 50 tries in a row.
  for (int idle = 0, round = 0; idle < 50 && round < 10'000; ++round) {
    const ssize_t n = ::send(peer.socket, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      idle = 0;
      continue;
    }
    ++idle;
    pollfd room{peer.socket, POLLOUT, 0};
    ::poll(&room, 1, 2);
  }
  int unread = 0;
  ASSERT_EQ(::ioctl(link.sock, FIONREAD, &unread), 0);
  EXPECT_LE(unread, fixed);
}

}  // namespace
}  // namespace velmora::adhoc::testing
