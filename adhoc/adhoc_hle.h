#pragma once

// The ad hoc HLE module: the state the ad hoc handlers share and the services
// they all use: ending a call with its trace line, waiting for the client link
// without blocking the emulation thread, delivering control events to the
// game's handlers, the player's MAC address and nickname, and pointing the
// client link at the configured server. Everything here runs on the emulation
// thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "adhoc/adhoc_protocol.h"
#include "core/context.h"

namespace tandril {
class GuestMemory;
}

namespace velmora::adhoc {

// ---- Results of the ad hoc handlers ----
inline constexpr std::uint32_t kAdhocErrorInvalidSocket = 0x80410701;
inline constexpr std::uint32_t kAdhocErrorInvalidAddress = 0x80410702;
inline constexpr std::uint32_t kAdhocErrorInvalidBufferSize = 0x80410704;
inline constexpr std::uint32_t kAdhocErrorInvalidDataLength = 0x80410705;
inline constexpr std::uint32_t kAdhocErrorWouldBlock = 0x80410709;
inline constexpr std::uint32_t kAdhocErrorPortInUse = 0x8041070A;
inline constexpr std::uint32_t kAdhocErrorNotConnected = 0x8041070B;
inline constexpr std::uint32_t kAdhocErrorDisconnected = 0x8041070C;
inline constexpr std::uint32_t kAdhocErrorInvalidArgument = 0x80410711;
inline constexpr std::uint32_t kAdhocErrorNotInitialised = 0x80410712;
inline constexpr std::uint32_t kAdhocErrorAlreadyInitialised = 0x80410713;
inline constexpr std::uint32_t kAdhocErrorTimeout = 0x80410715;
inline constexpr std::uint32_t kAdhocErrorConnectionRefused = 0x80410718;
inline constexpr std::uint32_t kAdhocErrorNotListener = 0x8040070E;
inline constexpr std::uint32_t kAdhocErrorNotEnoughSpace = 0x80400706;
inline constexpr std::uint32_t kAdhocctlErrorInvalidArgument = 0x80410B04;
inline constexpr std::uint32_t kAdhocctlErrorNoServer = 0x80410B05;
inline constexpr std::uint32_t kAdhocctlErrorIdNotFound = 0x80410B06;
inline constexpr std::uint32_t kAdhocctlErrorAlreadyInitialised = 0x80410B07;
inline constexpr std::uint32_t kAdhocctlErrorNotInitialised = 0x80410B08;
inline constexpr std::uint32_t kAdhocctlErrorJoinFailed = 0x80410B0E;
inline constexpr std::uint32_t kAdhocctlErrorHandlerMax = 0x80410B12;
inline constexpr std::uint32_t kNetconfErrorBadStatus = 0x80110001;
// The kernel's own wait time-out.
inline constexpr std::uint32_t kKernelWaitTimeout = 0x800201A8;

// ---- Control events ----
inline constexpr std::uint32_t kAdhocctlEventError = 0;
inline constexpr std::uint32_t kAdhocctlEventConnected = 1;
inline constexpr std::uint32_t kAdhocctlEventDisconnected = 2;
inline constexpr std::uint32_t kAdhocctlEventScanComplete = 3;

inline constexpr std::size_t kMaxAdhocctlHandlers = 4;
// The group name field, unterminated.
inline constexpr std::uint32_t kGroupNameBytes = 8;
inline constexpr std::size_t kMaxNicknameBytes = 127;

struct AdhocctlHandler {
  std::uint32_t entry = 0;
  std::uint32_t argument = 0;
};

struct PdpSocket {
  std::uint32_t id = 0;
  std::uint16_t port = 0;
  std::uint32_t buffer_size = 0;
};

struct PtpSocket {
  std::uint32_t id = 0;
  bool listener = false;
};

struct AdhocHleState {
  bool adhoc_initialised = false;
  bool adhocctl_initialised = false;
  std::string product_code;
  std::map<int, AdhocctlHandler> handlers;
  int next_handler_id = 1;
  std::map<std::uint32_t, PdpSocket> guest_pdp_sockets;
  std::map<std::uint32_t, PtpSocket> guest_ptp_sockets;
  std::uint32_t netconf_status = 0;
  std::uint32_t netconf_params = 0;
  bool netconf_waiting = false;
  std::uint32_t netconf_result = 0;
  bool event_pump_installed = false;
};

// The process-wide module state, made on first use (the product code from
// the game profile).
AdhocHleState& adhoc_hle_state();

// What the module reads of the user's settings and how it keeps a made-up
// MAC address. The shell installs it at start-up; without it ad hoc play is
// off and nothing is saved.
struct AdhocSettingsValues {
  bool adhoc = false;       // network.adhoc
  std::string server;       // network.server
  std::string nickname;     // network.nickname
  std::string mac;          // network.mac
  std::string player_name;  // input.name
};

struct AdhocSettingsServices {
  std::function<AdhocSettingsValues()> values;
  // Stores network.mac and saves the settings file.
  std::function<void(const std::string&)> save_mac;
  // The switch that overrides network.mac, or empty text.
  std::function<std::string()> mac_override;
};

AdhocSettingsServices& adhoc_settings_services();
void reset_adhoc_settings_services();

// ---- Common services of the handlers ----

// Ends a handler: the trace line (while tracing), then the guest's result.
void adhoc_return(tandril::AllegrexContext& ctx, std::string_view name, std::uint32_t traced_args, std::uint32_t result,
                  std::string_view extra = {});

// The poll of a wait: called with "timed out"; a result ends the wait.
using AdhocPoll = std::function<std::optional<std::uint32_t>(bool timed_out)>;

// Parks the calling guest thread until poll gives a result (a kernel host
// wait). A time-out of 0 waits without a time-out.
void block(tandril::AllegrexContext& ctx, std::string_view name, std::uint32_t traced_args, std::uint32_t timeout_us,
           AdhocPoll poll);

// The end of a socket call whose first attempt found nothing to do: with
// non_blocking set it answers would-block at once, else it waits through
// block until attempt answers; the socket gone (open false) answers
// invalid-socket and the time-out the time-out error.
void wait_on_socket(tandril::AllegrexContext& ctx, std::string_view name, std::uint32_t traced_args, bool non_blocking,
                    std::uint32_t timeout_us, std::function<bool()> open,
                    std::function<std::optional<std::uint32_t>()> attempt);

// One trace line "[adhoc] <line> thread=<name> t=<ms>ms" while tracing is on.
void adhoc_trace(std::string_view line);

// Queues one guest call per installed handler, in ascending id order.
void deliver_adhocctl_event(std::uint32_t event, std::uint32_t error);

// Turns the client link's pending events into control events.
void pump_adhoc_events();

// Adds the event pump to the kernel's vblank hooks, once per run.
void install_adhoc_event_pump();

// Ends a netconf join that is waited for.
void netconf_finished(std::uint32_t result);

// The MAC address the game sees: network.mac when it is a usable unicast
// address, else a locally administered one made up once (and saved unless a
// switch overrides network.mac).
Mac own_mac_address();

// network.nickname, else input.name, else the profile's title word; at most
// 127 bytes, cut before a character that does not fit whole.
std::string adhoc_nickname();

// Text cut to at most max_bytes bytes at a UTF-8 character boundary.
std::string cut_utf8(std::string_view text, std::size_t max_bytes);

// The server the link points at: the hosted one while hosting, else
// network.server (defined with hosting).
std::string adhoc_server_address();

// Points the client link at the configured server (or turns it offline).
void prepare_adhoc_link();

// The menu's and hosting's hook after a network setting changed.
void adhoc_apply_settings(bool force);

PdpSocket* find_pdp_socket(std::uint32_t id);
PtpSocket* find_ptp_socket(std::uint32_t id);

// The 6 bytes at a guest address.
Mac read_mac(const tandril::GuestMemory& memory, std::uint32_t address);

// The module's start state (boot and tests): no library initialised, no
// handlers, no sockets, an empty MAC cache; the product code from the profile
// again; the discovery stub's status 0 and the report's clock unset.
void reset_adhoc_hle();

// Argument n of a call: a0 upwards.
inline std::uint32_t arg(const tandril::AllegrexContext& ctx, unsigned n) { return ctx.gpr[tandril::reg::a0 + n]; }

// The game profile's ad hoc product code ("" without one).
std::string profile_product_code();

}  // namespace velmora::adhoc
