#pragma once

// Set-up of the host-backed socket tests: the kernel fixture with direct calls
// of the handlers, fake guest threads that call them through import stubs,
// guest socket addresses, and host sockets of the test's own on 127.0.0.1 as
// the peers. Every wait on the host side is bounded.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "kernel/kernel_fixture.h"
#include "net/guest_sockets.h"
#include "net/inet_state.h"

namespace velmora::test {

using tandril::AllegrexContext;
using tandril::u32;
namespace reg = tandril::reg;

// Guest scratch addresses.
inline constexpr u32 kAddress = 0x08A10000;        // a 16-byte socket address
inline constexpr u32 kAddressLength = 0x08A10020;  // its length word
inline constexpr u32 kValue = 0x08A10040;          // an option value
inline constexpr u32 kValueLength = 0x08A10060;
inline constexpr u32 kBuffer = 0x08A20000;
// Fake guest threads and the stubs they call.
inline constexpr u32 kThreadA = 0x08A40000;
inline constexpr u32 kThreadB = 0x08A50000;
inline constexpr u32 kStubs = 0x08A80000;

// Generous bound of every host-side wait: the CI machine is slow and busy.
inline constexpr int kHostWaitMs = 10000;

// A host socket that closes itself.
struct HostSocket {
  int fd = -1;
  HostSocket() = default;
  explicit HostSocket(int descriptor) : fd(descriptor) {}
  HostSocket(HostSocket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  HostSocket& operator=(HostSocket&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~HostSocket() {
    if (fd >= 0) ::close(fd);
  }
};

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

inline std::uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  return ntohs(address.sin_port);
}

// A socket of the given type bound to 127.0.0.1 at a free port.
inline HostSocket bound_host_socket(int type, std::uint16_t* port) {
  HostSocket s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  EXPECT_GE(s.fd, 0);
  const sockaddr_in address = loopback(0);
  EXPECT_EQ(::bind(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  *port = local_port(s.fd);
  return s;
}

inline HostSocket host_listener(std::uint16_t* port) {
  HostSocket s = bound_host_socket(SOCK_STREAM, port);
  EXPECT_EQ(::listen(s.fd, 8), 0);
  return s;
}

// A port on 127.0.0.1 that nothing listens on.
inline std::uint16_t closed_port() {
  std::uint16_t port = 0;
  bound_host_socket(SOCK_STREAM, &port);
  return port;
}

inline bool wait_for(int fd, short events) {
  pollfd entry{fd, events, 0};
  return ::poll(&entry, 1, kHostWaitMs) == 1;
}

// Accepts one connection, waiting at most kHostWaitMs.
inline HostSocket accept_one(int listener) {
  if (!wait_for(listener, POLLIN)) return HostSocket();
  return HostSocket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Reads what arrives within kHostWaitMs: the bytes, or nothing on a timeout.
inline std::string receive_text(int fd) {
  if (!wait_for(fd, POLLIN)) return "(nothing)";
  char bytes[256];
  const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
  return n < 0 ? "(error)" : std::string(bytes, static_cast<std::size_t>(n));
}

class NetSocketTest : public tandril::test::KernelTest {
 protected:
  void SetUp() override {
    setenv("FARROW_STARVATION_INTERVAL", "0", 1);
    KernelTest::SetUp();
  }
  void TearDown() override { reset_inet_state(); }

  // Calls the handler with a0, a1, ... (then t0, t1) and answers v0.
  u32 call(const tandril::HleHandler& handler, std::initializer_list<u32> args = {}) {
    unsigned r = reg::a0;
    for (const u32 value : args) ctx().gpr[r++] = value;
    ctx().gpr[reg::v0] = 0xDEADBEEF;
    handler(*runtime, ctx());
    return ctx().gpr[reg::v0];
  }
  u32 guest_errno() { return inet_errno_state().guest_errno; }
  int host_fd(u32 id) { return inet_errno_state().sockets.at(id).host_socket; }

  u32 open_socket(u32 type = 1) { return call(infra::inet_socket, {2, type, 0}); }

  // The guest's 16-byte socket address of 127.0.0.1 at port.
  void put_address(u32 at, std::uint16_t port, std::uint8_t family = 2) {
    const std::uint8_t bytes[16] = {16, family, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port),
                                    127, 0, 0, 1};
    for (u32 i = 0; i < 16; ++i) memory().store8(at + i, bytes[i]);
  }
  void put_text(u32 at, const std::string& text) {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      memory().store8(at + static_cast<u32>(i), i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
    }
  }
  std::string read_text(u32 at, u32 length) {
    std::string text;
    for (u32 i = 0; i < length; ++i) text += static_cast<char>(memory().read8(at + i));
    return text;
  }
  std::vector<std::uint8_t> read_bytes(u32 at, u32 length) {
    std::vector<std::uint8_t> bytes;
    for (u32 i = 0; i < length; ++i) bytes.push_back(memory().read8(at + i));
    return bytes;
  }

  // A guest stream socket connected to a host listener; the host's end in
  // peer.
  u32 connected_socket(HostSocket& peer) {
    std::uint16_t port = 0;
    HostSocket listener = host_listener(&port);
    const u32 id = open_socket();
    put_address(kAddress, port);
    // Not from a guest thread, which a connect that had to wait needs: the
    // connect does not wait, and the host's end of it is waited for here.
    inet_errno_state().sockets.at(id).non_blocking = true;
    const u32 result = call(infra::inet_connect, {id, kAddress, 16});
    EXPECT_TRUE(result == 0 || guest_errno() == 119) << hex_u32(result);
    EXPECT_TRUE(wait_for(host_fd(id), POLLOUT));
    inet_errno_state().sockets.at(id).non_blocking = false;
    inet_errno_state().guest_errno = 0;
    peer = accept_one(listener.fd);
    EXPECT_GE(peer.fd, 0);
    return id;
  }

  // ---- Fake guest threads ----
  // A stub bound to handler.
  u32 stub(tandril::HleHandler handler) {
    const u32 address = kStubs + 16 * next_stub_++;
    bind(address, std::move(handler));
    return address;
  }
  // A step that loads args into a0, a1, ... and calls the stub, then goes on
  // at next.
  void call_at(u32 pc, u32 stub_address, std::vector<u32> args, u32 next) {
    on(pc, [stub_address, args, next](AllegrexContext& c) {
      unsigned r = reg::a0;
      for (const u32 value : args) c.gpr[r++] = value;
      c.gpr[reg::ra] = next;
      c.pc = stub_address;
    });
  }
  // A step that records "<label>=<v0> errno=<errno> clock=<virtual time>".
  void record_at(u32 pc, const std::string& label, u32 next) {
    on(pc, [label, next](AllegrexContext& c) {
      tandril::test::events().push_back(label + "=" + hex_u32(c.gpr[reg::v0]) +
                                        " errno=" + std::to_string(inet_errno_state().guest_errno) +
                                        " clock=" + std::to_string(tandril::Kernel::instance().clock));
      c.pc = next;
    });
  }
  // A step that ends the run.
  void stop_at(u32 pc) {
    on(pc, [this](AllegrexContext&) { runtime->stop("test done"); });
  }
  // Virtual time no longer lets real time pass while a host wait is polled:
  // for waits that only end by their timeout.
  void no_real_waiting() { tandril::kernel_services().sleep_until = [](tandril::TimePoint) {}; }
  // Runs the threads until a stop_at step or the dispatch bound.
  void run_threads(u32 entry) {
    start_main(entry);
    run(10000);
  }

 private:
  u32 next_stub_ = 0;
};

}  // namespace velmora::test
