/*
 * Answers the game's calls for the base network, the wireless switch, ad hoc discovery and the
 * connection dialog. The dialog is a small state machine kept in the shared HLE state: its start
 * call records the request and may begin a group join, each poll runs one step, and the shutdown
 * call leads it back to none. A step pumps the link's events first, then stays at running for as
 * long as the wait flag is set. The other families mostly report fixed answers, the player's MAC
 * or a stored status.
 */
#include "adhoc/adhoc_net.h"

#include <string>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_hle.h"
#include "adhoc/adhoc_log.h"
#include "base/note_once.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/threads/kernel.h"
#include "net/access_point.h"
#include "net/offline_answers.h"

namespace velmora::adhoc {

namespace {

using tandril::AllegrexContext;
using tandril::GuestMemory;
using tandril::Runtime;
namespace reg = tandril::reg;

// Six hex pairs, five colons and the closing zero: 12 + 5 + 1 = 18.
constexpr std::uint32_t kMacTextBytes = 18;

std::uint32_t& discover_status_slot() {
  static std::uint32_t status = 0;
  return status;
}

// The provider is tested before it is called, so settings that were never supplied count as off.
bool adhoc_setting_on() {
  const AdhocSettingsServices& services = adhoc_settings_services();
  return services.values && services.values().adhoc;
}

// Writes the player's MAC at a0 (when not 0); the answer is 0 either way.
void answer_own_mac(Runtime& runtime, AllegrexContext& ctx, const char* name) {
  const Mac mac = own_mac_address();
  if (const std::uint32_t at = arg(ctx, 0); at != 0) {
    for (std::uint32_t i = 0; i < 6; ++i) runtime.memory().store8(at + i, mac[i]);
  }
  adhoc_return(ctx, name, 1, 0, format_mac(mac));
}

}  // namespace

std::uint32_t discover_status() { return discover_status_slot(); }

void reset_adhoc_net() { discover_status_slot() = 0; }

// Answers the status from before the step, so the game gets to see each state. With no join to
// wait for, the polls after a start answer 1, 2, 3 and then 3 again until shutdown. Update and
// GetStatus each take a step, so a game that calls both in a round moves two states in it.
std::uint32_t netconf_step(GuestMemory& memory) {
  // Pumped before the status is looked at, so that whatever the events change already counts in
  // this step.
  pump_adhoc_events();
  AdhocHleState& state = adhoc_hle_state();
  // The hold applies only at running: the first poll after a start still moves the dialog from 1
  // to 2, even with a join under way.
  if (state.netconf_waiting && state.netconf_status == kNetconfRunning) return kNetconfRunning;
  const std::uint32_t before = state.netconf_status;
  switch (before) {
    case kNetconfInitialising:
      state.netconf_status = kNetconfRunning;
      break;
    case kNetconfRunning:
      state.netconf_status = kNetconfFinished;
      break;
    case kNetconfFinished:
      // Written by the poll that finds the dialog already finished, so the result is in the game's
      // block by the time the game is told status 3. Further polls in that state write it again.
      if (state.netconf_params != 0) memory.store32(state.netconf_params + kNetconfResultOffset, state.netconf_result);
      break;
    case kNetconfShuttingDown:
      state.netconf_status = kNetconfNone;
      break;
    default:
      break;
  }
  return before;
}

namespace net {

void init(Runtime&, AllegrexContext& ctx) { adhoc_return(ctx, "sceNetInit", 5, 0); }

void term(Runtime&, AllegrexContext& ctx) { adhoc_return(ctx, "sceNetTerm", 0, 0); }

void free_thread_info(Runtime&, AllegrexContext& ctx) { adhoc_return(ctx, "sceNetFreeThreadinfo", 1, 0); }

void get_local_ether_addr(Runtime& runtime, AllegrexContext& ctx) {
  answer_own_mac(runtime, ctx, "sceNetGetLocalEtherAddr");
}

void ether_ntostr(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* kName = "sceNetEtherNtostr";
  const std::uint32_t mac_address = arg(ctx, 0);
  const std::uint32_t text_address = arg(ctx, 1);
  if (mac_address == 0 || text_address == 0) {
    adhoc_return(ctx, kName, 2, kAdhocErrorInvalidArgument);
    return;
  }
  tandril::note_once("net-ether-ntostr", "[adhoc] sceNetEtherNtostr (UNVERIFIED: no game traced yet)");
  const std::string text = format_mac(read_mac(runtime.memory(), mac_address));
  tandril::write_guest_string(runtime.memory(), text_address, text, kMacTextBytes);
  adhoc_return(ctx, kName, 2, 0, text);
}

void wlan_get_ether_addr(Runtime& runtime, AllegrexContext& ctx) {
  answer_own_mac(runtime, ctx, "sceWlanGetEtherAddr");
}

// 0 tells the game that the wireless switch is off.
void wlan_get_switch_state(Runtime&, AllegrexContext& ctx) {
  // Either kind of networking is enough to report the switch as on, so ad hoc play does not depend
  // on host networking, nor the other way round.
  const bool on = adhoc_setting_on() || host_networking_enabled();
  adhoc_return(ctx, "sceWlanGetSwitchState", 0, on ? 1 : 0);
}

}  // namespace net

// A status stub: no discovery of its own, and the program's local discovery
// is not touched.
namespace discover {

void init_start(Runtime&, AllegrexContext& ctx) {
  // The update call never moves this value, so a polling game keeps seeing 2 until it stops or
  // ends discovery.
  discover_status_slot() = 2;
  adhoc_return(ctx, "sceNetAdhocDiscoverInitStart", 1, 0);
}

void update(Runtime&, AllegrexContext& ctx) { adhoc_return(ctx, "sceNetAdhocDiscoverUpdate", 0, 0); }

void get_status(Runtime&, AllegrexContext& ctx) {
  adhoc_return(ctx, "sceNetAdhocDiscoverGetStatus", 0, discover_status_slot());
}

void stop(Runtime&, AllegrexContext& ctx) {
  discover_status_slot() = 0;
  adhoc_return(ctx, "sceNetAdhocDiscoverStop", 0, 0);
}

void term(Runtime&, AllegrexContext& ctx) {
  discover_status_slot() = 0;
  adhoc_return(ctx, "sceNetAdhocDiscoverTerm", 0, 0);
}

// Answered without a trace line.
void request_suspend(Runtime&, AllegrexContext& ctx) {
  tandril::note_once("adhoc-discover-suspend",
                     "[adhoc] sceNetAdhocDiscoverRequestSuspend (UNVERIFIED: no game traced yet)");
  tandril::Kernel::instance().set_return(ctx, 0);
}

}  // namespace discover

namespace netconf {

// Once the arguments and the status are accepted, the answer is 0 even when the connection is
// already bound to fail. The game learns of such a failure later, from the result field that
// netconf_step fills in.
void init_start(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* kName = "sceUtilityNetconfInitStart";
  const std::uint32_t params = arg(ctx, 0);
  if (params == 0) {
    adhoc_return(ctx, kName, 1, kAdhocErrorInvalidArgument);
    return;
  }
  AdhocHleState& state = adhoc_hle_state();
  // Refusing a start in any status but none also keeps the stored block address from changing
  // under a dialog that is still being polled.
  if (state.netconf_status != kNetconfNone) {
    adhoc_return(ctx, kName, 1, kNetconfErrorBadStatus);
    return;
  }
  // Only the address is kept, so the block has to stay in place while the dialog is polled: the
  // result is stored into it later.
  state.netconf_params = params;
  state.netconf_status = kNetconfInitialising;
  // Starts out nonzero, so a request that no branch below serves does not look like a success. For
  // example, action 2 with a null ad hoc block, or action 0 with host networking off, finishes
  // with 1.
  state.netconf_result = 1;
  state.netconf_waiting = false;

  GuestMemory& memory = runtime.memory();
  const std::uint32_t action = memory.read32(params + kNetconfActionOffset);
  const std::uint32_t adhoc_params = memory.read32(params + kNetconfAdhocParamsOffset);
  std::string extra = "action " + std::to_string(action);

  if (action == kNetconfActionAdhoc && adhoc_params != 0) {
    const std::string group = tandril::read_guest_string(memory, adhoc_params, kGroupNameBytes);
    // The game's time-out is only shown: the link bounds the join itself.
    const auto timeout = static_cast<std::int32_t>(memory.read32(adhoc_params + kGroupNameBytes));
    extra += " group \"" + group + "\" timeout " + std::to_string(timeout);
    install_adhoc_event_pump();
    if (!adhoc_setting_on() || adhoc_server_address().empty()) {
      // The wait flag stays false on this path, so polling alone carries the dialog to finished,
      // where this error is delivered.
      state.netconf_result = kAdhocctlErrorNoServer;
      log_adhoc("no session to join and no server is set up (menu: Network); the connection fails");
    } else {
      prepare_adhoc_link();
      AdhocClient& client = AdhocClient::instance();
      // An old event must not end this join.
      client.take_events();
      // Set before the join is requested, so the dialog is already waiting when the join's outcome
      // arrives.
      state.netconf_waiting = true;
      client.join_group(group);
    }
  } else if ((action == 0 || action == 1 || action == 3) && host_networking_enabled()) {
    apctl_connect_for_netconf();
    // The result is set without waiting for the access point; the dialog then finishes through its
    // normal polls.
    state.netconf_result = 0;
  }
  adhoc_return(ctx, kName, 1, 0, extra);
}

void update(Runtime& runtime, AllegrexContext& ctx) {
  // The step runs before the flag is read, so a poll whose step ends the wait is traced again.
  netconf_step(runtime.memory());
  // No trace line for each poll of a join that is waited for.
  if (adhoc_hle_state().netconf_waiting) {
    tandril::Kernel::instance().set_return(ctx, 0);
    return;
  }
  adhoc_return(ctx, "sceUtilityNetconfUpdate", 1, 0);
}

void get_status(Runtime& runtime, AllegrexContext& ctx) {
  // This is the status before the step, while the flag tested next is the one after it.
  const std::uint32_t status = netconf_step(runtime.memory());
  if (adhoc_hle_state().netconf_waiting) {
    tandril::Kernel::instance().set_return(ctx, status);
    return;
  }
  adhoc_return(ctx, "sceUtilityNetconfGetStatus", 0, status);
}

void shutdown_start(Runtime&, AllegrexContext& ctx) {
  constexpr const char* kName = "sceUtilityNetconfShutdownStart";
  AdhocHleState& state = adhoc_hle_state();
  if (state.netconf_status == kNetconfNone) {
    adhoc_return(ctx, kName, 0, kNetconfErrorBadStatus);
    return;
  }
  // Closing the dialog in the middle of a join gives the join up and drops the link. When nothing
  // is waited for the link is left alone, so closing a finished dialog does not disconnect the
  // player.
  if (state.netconf_waiting) {
    state.netconf_waiting = false;
    AdhocClient::instance().disconnect();
  }
  // The next poll answers 4 and moves on to none; only after that does a new start get past the
  // status check.
  state.netconf_status = kNetconfShuttingDown;
  adhoc_return(ctx, kName, 0, 0);
}

}  // namespace netconf

void register_net(tandril::HleRegistrar& registrar) {
  registrar.bind("sceNet", "sceNetInit", &net::init);
  registrar.bind("sceNet", "sceNetTerm", &net::term);
  registrar.bind("sceNet", "sceNetFreeThreadinfo", &net::free_thread_info);
  registrar.bind("sceNet", "sceNetGetLocalEtherAddr", &net::get_local_ether_addr);
  registrar.try_bind("sceNetAdhocDiscover", "sceNetAdhocDiscoverRequestSuspend", &discover::request_suspend);
  registrar.bind("sceNet", "sceNetEtherNtostr", &net::ether_ntostr);
  registrar.bind("sceWlanDrv", "sceWlanGetEtherAddr", &net::wlan_get_ether_addr);
  registrar.bind("sceWlanDrv", "sceWlanGetSwitchState", &net::wlan_get_switch_state);
}

void register_discover(tandril::HleRegistrar& registrar) {
  constexpr const char* kModule = "sceNetAdhocDiscover";
  registrar.bind(kModule, "sceNetAdhocDiscoverInitStart", &discover::init_start);
  registrar.bind(kModule, "sceNetAdhocDiscoverUpdate", &discover::update);
  registrar.bind(kModule, "sceNetAdhocDiscoverGetStatus", &discover::get_status);
  registrar.bind(kModule, "sceNetAdhocDiscoverStop", &discover::stop);
  registrar.bind(kModule, "sceNetAdhocDiscoverTerm", &discover::term);
}

void register_netconf(tandril::HleRegistrar& registrar) {
  constexpr const char* kModule = "sceUtility";
  registrar.bind(kModule, "sceUtilityNetconfInitStart", &netconf::init_start);
  registrar.bind(kModule, "sceUtilityNetconfUpdate", &netconf::update);
  registrar.bind(kModule, "sceUtilityNetconfGetStatus", &netconf::get_status);
  registrar.bind(kModule, "sceUtilityNetconfShutdownStart", &netconf::shutdown_start);
}

}  // namespace velmora::adhoc
