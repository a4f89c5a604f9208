#pragma once

// The rest of the host-backed sceNetInet functions: socket options (the
// guest's non-blocking mode and its timeouts live in the GuestSocket; a few
// host options are passed on), readiness checks with sceNetInetSelect over the
// host's poll, the two errno queries and sceNetInetInetAton.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <poll.h>

#include "core/context.h"
#include "core/guest_memory.h"

namespace velmora {

// Guest option levels and the options kept by the guest socket itself.
inline constexpr std::uint32_t kGuestSocketLevel = 0xFFFF;
inline constexpr std::uint32_t kGuestOptionNonBlocking = 0x1009;
inline constexpr std::uint32_t kGuestOptionReceiveTimeout = 0x1006;
inline constexpr std::uint32_t kGuestOptionSendTimeout = 0x1005;
inline constexpr std::uint32_t kGuestOptionError = 0x1007;

// The host (level, option) of a guest option that is passed on to the host;
// nothing for every pair the guest keeps itself or that is ignored.
std::optional<std::pair<int, int>> map_socket_option(std::uint32_t level, std::uint32_t option);

// A timeout option value in microseconds: address 0 gives 0; a length of 8 or
// more reads a timeval (seconds, microseconds; 32-bit arithmetic), a shorter
// one a single word already in microseconds.
std::uint32_t read_guest_timeout_us(const tandril::GuestMemory& memory, std::uint32_t address, std::uint32_t length);

// One select call, shared by the handler and the poll of its wait.
struct SelectCall {
  std::uint32_t count = 0;                      // nfds, at most 256
  std::array<std::uint32_t, 3> set_addresses{};  // read, write, exception; 0 when not given
  std::array<std::vector<std::uint32_t>, 3> ids;  // the ids asked for, ascending
  // Scratch of each readiness check, kept so a re-poll allocates nothing.
  std::vector<pollfd> poll_list;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> poll_targets;  // set index, id
};

// One readiness check over the host sockets: nothing when none is ready and
// final is false (guest memory untouched); otherwise the ready sets are
// written back (the first ceil(count/32) words of each given set) and the
// ready count is the result.
std::optional<std::uint32_t> select_poll_step(tandril::GuestMemory& memory, SelectCall& call, bool final);

namespace infra {
void inet_setsockopt(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void inet_getsockopt(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void inet_select(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void inet_get_errno(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void inet_get_psp_error(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void inet_aton(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
}  // namespace infra

}  // namespace velmora
