#pragma once

// The smaller families ad hoc play needs besides control, PDP and PTP: the
// base network library (sceNet), the wireless driver's address and switch
// queries (sceWlanDrv), the ad hoc discovery library (a status stub) and the
// network-configuration dialog of the utility module. The dialog's ad hoc
// action joins a group through the client link; its other actions bring the
// infrastructure access point up.

#include <cstdint>

#include "core/context.h"

namespace tandril {
class GuestMemory;
class HleRegistrar;
class Runtime;
}  // namespace tandril

namespace velmora::adhoc {

// Offsets in the game's netconf parameter block, and in its ad hoc
// parameters.
inline constexpr std::uint32_t kNetconfResultOffset = 28;
inline constexpr std::uint32_t kNetconfActionOffset = 48;
inline constexpr std::uint32_t kNetconfAdhocParamsOffset = 52;
inline constexpr std::uint32_t kNetconfActionAdhoc = 2;

// Netconf dialog statuses.
inline constexpr std::uint32_t kNetconfNone = 0;
inline constexpr std::uint32_t kNetconfInitialising = 1;
inline constexpr std::uint32_t kNetconfRunning = 2;
inline constexpr std::uint32_t kNetconfFinished = 3;
inline constexpr std::uint32_t kNetconfShuttingDown = 4;

// sceNet and sceWlanDrv, with the lenient sceNetAdhocDiscoverRequestSuspend
// among them.
void register_net(tandril::HleRegistrar& registrar);
// The discovery status stub (strict).
void register_discover(tandril::HleRegistrar& registrar);
// The four netconf functions of sceUtility (strict).
void register_netconf(tandril::HleRegistrar& registrar);

// Advances the netconf dialog and answers the status it had (Update and
// GetStatus both run it). While a join is waited for the dialog stays
// running.
std::uint32_t netconf_step(tandril::GuestMemory& memory);

// The discovery stub's status: 0, or 2 between InitStart and Stop or Term.
std::uint32_t discover_status();

// The start state: discovery status 0.
void reset_adhoc_net();

namespace net {
void init(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void term(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void free_thread_info(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void get_local_ether_addr(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void ether_ntostr(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void wlan_get_ether_addr(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void wlan_get_switch_state(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
}  // namespace net

namespace discover {
void init_start(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void update(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void get_status(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void stop(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void term(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void request_suspend(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
}  // namespace discover

namespace netconf {
void init_start(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void update(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void get_status(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void shutdown_start(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
}  // namespace netconf

}  // namespace velmora::adhoc
