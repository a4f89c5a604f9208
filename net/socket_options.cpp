/*
 * Answers the guest's calls for socket options, select, errno and dotted addresses. Arguments come
 * from guest registers and memory, and the host is asked through the host socket kept behind each
 * guest id. A failed host setsockopt leaves its translated error in the shared guest errno, which
 * the two errno queries read back. Select first copies the requested ids into a SelectCall and
 * checks them once; if nothing is ready, the same check is repeated as the poll of a kernel wait,
 * so the emulation thread does not block in the host.
 */
#include "net/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/threads/kernel.h"
#include "net/guest_sockets.h"
#include "net/inet_state.h"

namespace velmora {
namespace {

using tandril::AllegrexContext;
using tandril::GuestMemory;
using tandril::Runtime;
namespace reg = tandril::reg;

constexpr std::uint32_t kGuestLevelTcp = 6;
constexpr std::uint32_t kGuestLevelIp = 0;
constexpr std::uint32_t kOptionBufferLimit = 64;
constexpr std::uint32_t kSetBits = 256;
// 256 bits make 8 words per set.
constexpr std::uint32_t kSetWords = kSetBits / 32;
constexpr std::uint32_t kInetAtonTextLimit = 64;
constexpr std::uint32_t kGuestPspErrorBase = 0x80010000;

// What each of select's three sets asks the host for, and which returned
// events make its socket ready.
constexpr short kRequested[3] = {POLLRDNORM | POLLRDBAND, POLLWRNORM, POLLPRI};
// poll reports POLLERR and POLLHUP without being asked, so they appear here but not in kRequested.
// A hang-up counts as readable, which lets the guest's next receive find the end of the stream.
constexpr short kReady[3] = {POLLRDNORM | POLLRDBAND | POLLERR | POLLHUP, POLLWRNORM | POLLERR, POLLPRI};

}  // namespace

// The options kept in the GuestSocket also end up as nothing here, so both callers must test for
// them first. For an empty result, setsockopt reports success without acting and getsockopt gives
// the value 0.
std::optional<std::pair<int, int>> map_socket_option(std::uint32_t level, std::uint32_t option) {
  if (level == kGuestSocketLevel) {
    switch (option) {
      case 0x0004: return std::pair{SOL_SOCKET, SO_REUSEADDR};
      case 0x0008: return std::pair{SOL_SOCKET, SO_KEEPALIVE};
      case 0x0020: return std::pair{SOL_SOCKET, SO_BROADCAST};
      case 0x0080: return std::pair{SOL_SOCKET, SO_LINGER};
      case 0x1001: return std::pair{SOL_SOCKET, SO_SNDBUF};
      case 0x1002: return std::pair{SOL_SOCKET, SO_RCVBUF};
      case 0x1007: return std::pair{SOL_SOCKET, SO_ERROR};
      case 0x1008: return std::pair{SOL_SOCKET, SO_TYPE};
      default: return std::nullopt;
    }
  }
  if (level == kGuestLevelTcp && option == 1) return std::pair{IPPROTO_TCP, TCP_NODELAY};
  if (level == kGuestLevelIp && option == 3) return std::pair{IPPROTO_IP, IP_TOS};
  if (level == kGuestLevelIp && option == 4) return std::pair{IPPROTO_IP, IP_TTL};
  return std::nullopt;
}

std::uint32_t read_guest_timeout_us(const GuestMemory& memory, std::uint32_t address, std::uint32_t length) {
  if (address == 0) return 0;
  // With length 8, the words 1 and 500000 give 1500000; with length 4, a single word 500000 is the
  // result as it stands.
  if (length >= 8) return memory.read32(address) * 1000000u + memory.read32(address + 4);
  return memory.read32(address);
}

std::optional<std::uint32_t> select_poll_step(GuestMemory& memory, SelectCall& call, bool final) {
  InetState& state = inet_errno_state();
  call.poll_list.clear();
  call.poll_targets.clear();
  for (std::uint32_t set = 0; set < 3; ++set) {
    for (const std::uint32_t id : call.ids[set]) {
      // Ids are looked up afresh in each check, because a socket may be closed while the wait goes
      // on. An id that is gone is left out, so its bit comes back clear.
      auto it = state.sockets.find(id);
      if (it == state.sockets.end()) continue;
      call.poll_list.push_back(pollfd{it->second.host_socket, kRequested[set], 0});
      // Kept in step with poll_list: entry i of both belongs to the same request. A socket asked
      // for in two sets has two entries and can count twice.
      call.poll_targets.emplace_back(set, id);
    }
  }
  // A timeout of 0 makes poll return at once.
  if (!call.poll_list.empty()) ::poll(call.poll_list.data(), call.poll_list.size(), 0);

  std::uint32_t ready[3][kSetWords] = {};
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < call.poll_list.size(); ++i) {
    const auto [set, id] = call.poll_targets[i];
    if ((call.poll_list[i].revents & kReady[set]) == 0) continue;
    // Id 37 sets bit 5 of word 1. Ids lie below count, which inet_select cuts to 256, so the word
    // index is at most 7.
    ready[set][id / 32] |= 1u << (id % 32);
    ++count;
  }
  // A final check goes on even with nothing ready, so that the guest gets its sets back cleared
  // and a count of 0.
  if (count == 0 && !final) return std::nullopt;

  // Rounded up to whole words: a count of 32 gives 1 word, 33 gives 2.
  const std::uint32_t words = (call.count + 31) / 32;
  for (std::uint32_t set = 0; set < 3; ++set) {
    const std::uint32_t address = call.set_addresses[set];
    if (address == 0) continue;
    for (std::uint32_t w = 0; w < words; ++w) memory.store32(address + 4 * w, ready[set][w]);
  }
  return count;
}

namespace infra {

void inet_setsockopt(Runtime& runtime, AllegrexContext& ctx) {
  constexpr std::string_view kName = "sceNetInetSetsockopt";
  GuestSocket* socket = find_socket(socket_argument(ctx, 0));
  if (socket == nullptr) {
    finish_net_call(ctx, kName, 5, kSocketFailure, "");
    return;
  }
  const std::uint32_t level = socket_argument(ctx, 1);
  const std::uint32_t option = socket_argument(ctx, 2);
  const std::uint32_t value_address = socket_argument(ctx, 3);
  const std::uint32_t length = ctx.gpr[reg::t0];
  GuestMemory& memory = runtime.memory();
  // A missing value counts as 0 and so selects blocking mode. Only the guest socket's flag
  // changes; the host socket is not told.
  if (level == kGuestSocketLevel && option == kGuestOptionNonBlocking) {
    const std::uint32_t value = value_address == 0 ? 0 : memory.read32(value_address);
    socket->non_blocking = value != 0;
    finish_net_call(ctx, kName, 5, 0, socket->non_blocking ? "non-blocking" : "blocking");
    return;
  }
  if (level == kGuestSocketLevel && (option == kGuestOptionSendTimeout || option == kGuestOptionReceiveTimeout)) {
    const std::uint32_t timeout = read_guest_timeout_us(memory, value_address, length);
    (option == kGuestOptionSendTimeout ? socket->send_timeout_us : socket->recv_timeout_us) = timeout;
    finish_net_call(ctx, kName, 5, 0, "timeout " + std::to_string(timeout) + "us");
    return;
  }
  const std::optional<std::pair<int, int>> host = map_socket_option(level, option);
  if (!host) {
    finish_net_call(ctx, kName, 5, 0, "ignored");
    return;
  }
  // The guest's values are ints and, for the linger option, two ints, as the
  // host's are.
  std::uint8_t buffer[kOptionBufferLimit] = {};
  // A longer value is cut to the buffer. Without a value address, the host gets zeros of the given
  // size.
  const std::uint32_t size = std::min(length, kOptionBufferLimit);
  if (value_address != 0) {
    for (std::uint32_t i = 0; i < size; ++i) buffer[i] = memory.read8(value_address + i);
  }
  // On failure the comma expression first stores the translated errno and then yields
  // kSocketFailure; on success the guest errno keeps its earlier value.
  const std::uint32_t result =
      ::setsockopt(socket->host_socket, host->first, host->second, buffer, size) == 0
          ? 0
          : (inet_errno_state().guest_errno = psp_errno_from_host(errno), kSocketFailure);
  finish_net_call(ctx, kName, 5, result, "");
}

void inet_getsockopt(Runtime& runtime, AllegrexContext& ctx) {
  constexpr std::string_view kName = "sceNetInetGetsockopt";
  GuestSocket* socket = find_socket(socket_argument(ctx, 0));
  if (socket == nullptr) {
    finish_net_call(ctx, kName, 5, kSocketFailure, "");
    return;
  }
  const std::uint32_t level = socket_argument(ctx, 1);
  const std::uint32_t option = socket_argument(ctx, 2);
  std::uint32_t value = 0;
  if (level == kGuestSocketLevel && option == kGuestOptionNonBlocking) {
    value = socket->non_blocking ? 1 : 0;
  } else if (level == kGuestSocketLevel && option == kGuestOptionReceiveTimeout) {
    value = socket->recv_timeout_us;
  } else if (level == kGuestSocketLevel && option == kGuestOptionSendTimeout) {
    value = socket->send_timeout_us;
  } else if (const std::optional<std::pair<int, int>> host = map_socket_option(level, option)) {
    int host_value = 0;
    socklen_t host_length = sizeof host_value;
    // A failure to read is not reported; the value stays 0.
    ::getsockopt(socket->host_socket, host->first, host->second, &host_value, &host_length);
    value = static_cast<std::uint32_t>(host_value);
    // The pending error is a host errno number, so it needs the same translation as a failed
    // call's errno.
    if (level == kGuestSocketLevel && option == kGuestOptionError) value = psp_errno_from_host(host_value);
  }
  GuestMemory& memory = runtime.memory();
  if (socket_argument(ctx, 3) != 0) memory.store32(socket_argument(ctx, 3), value);
  // The reply is one 32-bit word whatever the option, hence the length 4.
  if (ctx.gpr[reg::t0] != 0) memory.store32(ctx.gpr[reg::t0], 4);
  finish_net_call(ctx, kName, 5, 0, "");
}

void inet_select(Runtime& runtime, AllegrexContext& ctx) {
  constexpr std::string_view kName = "sceNetInetSelect";
  GuestMemory& memory = runtime.memory();
  // Shared, because the wait's poll still uses the call after this handler has returned.
  auto call = std::make_shared<SelectCall>();
  call->count = std::min(socket_argument(ctx, 0), kSetBits);
  for (std::uint32_t set = 0; set < 3; ++set) {
    const std::uint32_t address = socket_argument(ctx, 1 + set);
    call->set_addresses[set] = address;
    if (address == 0) continue;
    for (std::uint32_t id = 0; id < call->count; ++id) {
      // The shift binds tighter than the &, so this tests a single bit: id 40 is bit 8 of word 1.
      if ((memory.read32(address + 4 * (id / 32)) >> (id % 32) & 1) != 0) call->ids[set].push_back(id);
    }
  }
  std::optional<std::uint64_t> timeout;
  if (const std::uint32_t timeval = ctx.gpr[reg::t0]; timeval != 0) {
    // Widened before multiplying: 5000 seconds are 5000000000 us, more than 32 bits hold. Without
    // a timeval, timeout stays empty and the wait has no time limit.
    timeout = std::uint64_t{memory.read32(timeval)} * 1000000u + memory.read32(timeval + 4);
  }
  // A timeval of zero makes this first check final, so the call answers at once and does not reach
  // the wait.
  if (std::optional<std::uint32_t> result = select_poll_step(memory, *call, timeout && *timeout == 0)) {
    finish_net_call(ctx, kName, 5, *result, "");
    return;
  }
  tandril::Kernel::instance().wait_host(ctx, timeout,
                                        [memory = &memory, call](bool timed_out) -> std::optional<unsigned> {
                                          // Passing timed_out as final makes the check after the
                                          // time limit write the sets and end the wait, ready or
                                          // not.
                                          return select_poll_step(*memory, *call, timed_out);
                                        });
}

// Reading the errno does not clear it.
void inet_get_errno(Runtime&, AllegrexContext& ctx) {
  tandril::Kernel::instance().set_return(ctx, inet_errno_state().guest_errno);
}

void inet_get_psp_error(Runtime&, AllegrexContext& ctx) {
  const std::uint32_t error = inet_errno_state().guest_errno;
  // An errno of 0x0B becomes 0x8001000B, while 0 stays 0 so that no error is not turned into one.
  tandril::Kernel::instance().set_return(ctx, error == 0 ? 0 : (error | kGuestPspErrorBase));
}

void inet_aton(Runtime& runtime, AllegrexContext& ctx) {
  const std::string text = tandril::read_guest_string(runtime.memory(), socket_argument(ctx, 0), kInetAtonTextLimit);
  unsigned a = 0, b = 0, c = 0, d = 0;
  char after = 0;
  const int converted = std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &after);
  if (converted != 4 || a > 255 || b > 255 || c > 255 || d > 255) {
    finish_net_call(ctx, "sceNetInetInetAton", 2, 0, text);
    return;
  }
  if (const std::uint32_t destination = socket_argument(ctx, 1); destination != 0) {
    runtime.memory().store32(destination, a | (b << 8) | (c << 16) | (d << 24));
  }
  finish_net_call(ctx, "sceNetInetInetAton", 2, 1, text);
}

}  // namespace infra

}  // namespace velmora
