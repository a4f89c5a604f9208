#pragma once

// The answers a PSP without any network gives: sockets that cannot connect,
// an access point that is never connected, lookups and HTTP requests that
// fail. They print a note once per function and no trace lines.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/hle_registry.h"

namespace velmora {

// Error values the offline answers leave in their errno (the guest's C
// library numbering), and the result codes they give.
inline constexpr std::uint32_t kOfflineNotReachable = 51;  // network unreachable
inline constexpr std::uint32_t kOfflineNotConnected = 57;  // socket not connected
inline constexpr std::uint32_t kOfflineWouldBlock = 35;    // nothing there yet
inline constexpr std::uint32_t kOfflinePspErrorBase = 0x80410000;
inline constexpr std::uint32_t kApctlNotConnected = 0x80410A04;
inline constexpr std::uint32_t kResolverFailed = 0x80410408;
inline constexpr std::uint32_t kHttpFailed = 0x80431100;
inline constexpr std::uint32_t kDialogBusy = 0x80110001;

// The state of the offline answers. Each counter is read, then incremented.
struct OfflineNetState {
  std::uint32_t offline_errno = 0;
  std::uint32_t next_socket = 1;
  std::uint32_t next_apctl_handler = 1;
  std::uint32_t next_resolver = 1;
  std::uint32_t next_http_id = 1;  // shared by the three create functions
  std::uint32_t html_viewer_status = 0;  // 0 none, 1 started, 2 running, 3 finished, 4 shutting down
  std::set<std::string, std::less<>> noted_names;
};

OfflineNetState& offline_net_state();
void reset_offline_net_state();

// The first time name is seen: "[net] <name> (UNVERIFIED: no game traced yet;
// answered as a PSP with no network)" on standard error.
void note_offline_call(std::string_view name);

// False when FARROW_NET_OFFLINE is set to a value that is not empty and does
// not begin with '0'. Read once.
bool host_networking_enabled();

// A handler that notes the call and returns value.
tandril::HleHandler answering(std::string name, std::uint32_t value);
// A handler that notes the call, keeps error as the errno and returns -1.
tandril::HleHandler failing(std::string name, std::uint32_t error);
// A handler that notes the call and returns the next HTTP id.
tandril::HleHandler new_http_id(std::string name);

// The offline handlers with more to do than a fixed answer, by PSP name.
namespace offline {
void inet_socket(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void inet_getsockopt(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void inet_getsockname(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void inet_get_errno(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void inet_get_psp_error(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void inet_addr(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void inet_ntop(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void apctl_add_handler(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void apctl_get_state(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void resolver_create(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void http_get_network_psp_error(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void https_get_ssl_error(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void html_viewer_init_start(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void html_viewer_update(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void html_viewer_get_status(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void html_viewer_shutdown_start(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
}  // namespace offline

}  // namespace velmora
