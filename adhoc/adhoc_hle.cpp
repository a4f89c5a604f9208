/*
 * Gives the ad hoc handlers one way to answer the guest, either at once or through a parked wait,
 * and ties the network client to the emulated kernel. On vblank the client's pending events are
 * taken, turned into control events and queued as guest calls, and some of them also settle a
 * netconf join in progress. Handlers, sockets and netconf progress live in one state object made
 * on first use, while the user's settings come in through replaceable functions that may be
 * absent. A changed setting is passed on to the client only after adhocctl is initialised.
 */
#include "adhoc/adhoc_hle.h"

#include <cstdio>
#include <random>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_host.h"
#include "adhoc/adhoc_log.h"
#include "adhoc/adhoc_net.h"
#include "adhoc/adhoc_report.h"
#include "adhoc/register_adhoc.h"
#include "base/hex.h"
#include "core/game_profile.h"
#include "core/guest_memory.h"
#include "kernel/threads/kernel.h"
#include "net/inet_state.h"

namespace velmora::adhoc {

namespace {

// The flag, not the address, tells whether the cache holds anything. own_mac_address sets both
// together and reset_adhoc_hle clears them.
struct MacCache {
  Mac mac{};
  bool filled = false;
};

MacCache& mac_cache() {
  static MacCache cache;
  return cache;
}

// With no values function installed the defaults apply, which means ad hoc off and empty texts, so
// callers need no check of their own.
AdhocSettingsValues settings_values() {
  const AdhocSettingsServices& services = adhoc_settings_services();
  return services.values ? services.values() : AdhocSettingsValues{};
}

// "%x:%x:%x:%x:%x:%x" with every field at most ff and the group bit clear.
std::optional<Mac> parse_unicast_mac(const std::string& text) {
  unsigned fields[6] = {};
  const int read = std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &fields[0], &fields[1], &fields[2], &fields[3],
                               &fields[4], &fields[5]);
  // Fewer than six fields, as with empty text, make the setting unusable, and own_mac_address then
  // makes up an address.
  if (read != 6) return std::nullopt;
  Mac mac{};
  for (int i = 0; i < 6; ++i) {
    // The scan puts no limit of ff on a field; without this check 1ff would be cut to ff by the
    // cast and pass as another address.
    if (fields[i] > 0xFF) return std::nullopt;
    mac[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(fields[i]);
  }
  if ((mac[0] & 0x01) != 0) return std::nullopt;
  return mac;
}

Mac make_mac() {
  std::random_device source;
  Mac mac{};
  for (std::uint8_t& byte : mac) byte = static_cast<std::uint8_t>(source() & 0xFF);
  // Clears the group bit and sets the locally administered bit: a random 35 becomes 36 and ff
  // becomes fe. The clear group bit is also what parse_unicast_mac demands when a saved address is
  // read back.
  mac[0] = static_cast<std::uint8_t>((mac[0] & ~0x01) | 0x02);
  if (mac[1] == 0) mac[1] = 1;
  return mac;
}

std::string current_thread_name() {
  tandril::Kernel& kernel = tandril::Kernel::instance();
  const tandril::ThreadRecord* thread = kernel.find_thread(kernel.current_uid);
  return thread != nullptr ? thread->name : "interrupt";
}

std::string call_text(const tandril::AllegrexContext& ctx, std::string_view name, std::uint32_t traced_args) {
  std::string line(name);
  line += '(';
  line += format_call_args(ctx, traced_args);
  line += ')';
  return line;
}

}  // namespace

std::string profile_product_code() {
  const char* code = game_profile().adhoc_product_code;
  // A std::string must not be built from a null pointer, so a profile without a code gives empty
  // text.
  return code != nullptr ? code : "";
}

AdhocHleState& adhoc_hle_state() {
  // The profile is read once, on the first call; a later change of profile shows up only after
  // reset_adhoc_hle.
  static AdhocHleState state = [] {
    AdhocHleState fresh;
    fresh.product_code = profile_product_code();
    return fresh;
  }();
  return state;
}

AdhocSettingsServices& adhoc_settings_services() {
  static AdhocSettingsServices services;
  return services;
}

void reset_adhoc_settings_services() { adhoc_settings_services() = AdhocSettingsServices{}; }

void adhoc_return(tandril::AllegrexContext& ctx, std::string_view name, std::uint32_t traced_args, std::uint32_t result,
                  std::string_view extra) {
  if (adhoc_tracing_enabled()) {
    // The line is built before set_return, while ctx still holds the registers the call came in
    // with.
    std::string line = call_text(ctx, name, traced_args);
    line += " = ";
    line += hex_u32(result);
    if (!extra.empty()) {
      line += ' ';
      line += extra;
    }
    line += " ra=";
    line += hex_u32(ctx.gpr[tandril::reg::ra]);
    adhoc_trace(line);
  }
  tandril::Kernel::instance().set_return(ctx, result);
}

void block(tandril::AllegrexContext& ctx, std::string_view name, std::uint32_t traced_args, std::uint32_t timeout_us,
           AdhocPoll poll) {
  if (adhoc_tracing_enabled()) {
    std::string line = call_text(ctx, name, traced_args);
    line += " waits";
    // Whole milliseconds only: a wait of 1500 us is traced as 1ms and one of 500 us as 0ms. The
    // wait itself keeps the full value.
    if (timeout_us != 0) line += " up to " + std::to_string(timeout_us / 1000) + "ms";
    line += " ra=";
    line += hex_u32(ctx.gpr[tandril::reg::ra]);
    adhoc_trace(line);
  }
  std::optional<tandril::u64> timeout;
  if (timeout_us != 0) timeout = timeout_us;
  // The poll outlives this call, so the lambda owns a copy of the name; the string_view may point
  // at text that is gone by then.
  tandril::Kernel::instance().wait_host(
      ctx, timeout, [name = std::string(name), poll = std::move(poll)](bool timed_out) -> std::optional<unsigned> {
        const std::optional<std::uint32_t> result = poll(timed_out);
        // Both conditions matter: a poll may still succeed on its last, timed-out round, and that
        // does not count as a time-out.
        if (timed_out && result && (*result == kAdhocErrorTimeout || *result == kKernelWaitTimeout)) {
          AdhocClient::instance().count_timeout();
        }
        if (result && adhoc_tracing_enabled()) {
          adhoc_trace(name + " ends = " + hex_u32(*result) + (timed_out ? " (timed out)" : ""));
        }
        return result;
      });
}

void wait_on_socket(tandril::AllegrexContext& ctx, std::string_view name, std::uint32_t traced_args, bool non_blocking,
                    std::uint32_t timeout_us, std::function<bool()> open,
                    std::function<std::optional<std::uint32_t>()> attempt) {
  // The attempt is not run here; the caller has already made the first one and found nothing.
  if (non_blocking) {
    adhoc_return(ctx, name, traced_args, kAdhocErrorWouldBlock);
    return;
  }
  block(ctx, name, traced_args, timeout_us,
        [open = std::move(open), attempt = std::move(attempt)](bool timed_out) -> std::optional<std::uint32_t> {
          // The order decides the answer. A closed socket is reported before attempt can touch it,
          // and a result that turns up in the same round as the time-out wins over the time-out
          // error.
          if (!open()) return kAdhocErrorInvalidSocket;
          if (const std::optional<std::uint32_t> result = attempt()) return result;
          if (timed_out) return kAdhocErrorTimeout;
          return std::nullopt;
        });
}

void adhoc_trace(std::string_view line) {
  // Callers such as netconf_finished do not check for tracing themselves. Those that do only save
  // the cost of building the text.
  if (!adhoc_tracing_enabled()) return;
  std::string text = "[adhoc] ";
  text += line;
  text += " thread=";
  text += current_thread_name();
  text += " t=";
  text += std::to_string(tandril::Kernel::instance().clock / 1000);
  text += "ms";
  AdhocLog::instance().write(text, true);
}

void deliver_adhocctl_event(std::uint32_t event, std::uint32_t error) {
  tandril::Kernel& kernel = tandril::Kernel::instance();
  for (const auto& [id, handler] : adhoc_hle_state().handlers) {
    if (adhoc_tracing_enabled()) {
      adhoc_trace("handler " + std::to_string(id) + " at " + hex_u32(handler.entry) + " gets event " +
                  std::to_string(event) + " error " + hex_u32(error));
    }
    // The guest handler receives event, error, its own registered argument and a zero. The call is
    // queued and not run inside this loop.
    tandril::GuestCall call;
    call.pc = handler.entry;
    call.arguments[0] = event;
    call.arguments[1] = error;
    call.arguments[2] = handler.argument;
    call.arguments[3] = 0;
    call.count = 4;
    kernel.queue_guest_call(std::move(call));
  }
}

void pump_adhoc_events() {
  for (const AdhocClientEvent event : AdhocClient::instance().take_events()) {
    switch (event) {
      case AdhocClientEvent::joined:
        // The connected event is queued before the netconf join is marked as finished.
        deliver_adhocctl_event(kAdhocctlEventConnected, 0);
        netconf_finished(0);
        break;
      case AdhocClientEvent::disconnected:
        deliver_adhocctl_event(kAdhocctlEventDisconnected, 0);
        break;
      case AdhocClientEvent::scan_complete:
        deliver_adhocctl_event(kAdhocctlEventScanComplete, 0);
        break;
      case AdhocClientEvent::failed:
        // The flag must be tested before netconf_finished clears it. A failure during a netconf
        // join is reported as no server, any other as a failed join.
        if (adhoc_hle_state().netconf_waiting) {
          netconf_finished(kAdhocctlErrorNoServer);
          deliver_adhocctl_event(kAdhocctlEventError, kAdhocctlErrorNoServer);
        } else {
          deliver_adhocctl_event(kAdhocctlEventError, kAdhocctlErrorJoinFailed);
        }
        break;
      default:
        break;
    }
  }
}

void install_adhoc_event_pump() {
  AdhocHleState& state = adhoc_hle_state();
  // A second hook would run the pump twice per vblank.
  if (state.event_pump_installed) return;
  tandril::Kernel::instance().add_vblank_hook(&pump_adhoc_events);
  state.event_pump_installed = true;
}

void netconf_finished(std::uint32_t result) {
  AdhocHleState& state = adhoc_hle_state();
  // A join made without netconf also ends up here through the pump, and must not overwrite the
  // stored result.
  if (!state.netconf_waiting) return;
  state.netconf_waiting = false;
  state.netconf_result = result;
  adhoc_trace("netconf finished, result " + hex_u32(result));
}

Mac own_mac_address() {
  MacCache& cache = mac_cache();
  // Once filled, the address stays the same until reset_adhoc_hle, even if network.mac changes in
  // the meantime.
  if (cache.filled) return cache.mac;
  const AdhocSettingsServices& services = adhoc_settings_services();
  if (const std::optional<Mac> configured = parse_unicast_mac(settings_values().mac)) {
    cache.mac = *configured;
    cache.filled = true;
    return cache.mac;
  }
  cache.mac = make_mac();
  // The cache is filled before save_mac runs, so a nested call from there gets this address and
  // does not make up another.
  cache.filled = true;
  // While a switch overrides network.mac, the made-up address lasts for this run only and the
  // stored setting is left alone.
  const bool overridden = services.mac_override && !services.mac_override().empty();
  if (!overridden && services.save_mac) services.save_mac(format_mac(cache.mac));
  return cache.mac;
}

std::string cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  // Back off over continuation bytes: the character they belong to would
  // not fit whole.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string adhoc_nickname() {
  const AdhocSettingsValues values = settings_values();
  std::string name = values.nickname;
  if (name.empty()) name = values.player_name;
  if (name.empty()) {
    const char* word = game_profile().title_word;
    name = word != nullptr ? word : "";
  }
  // The limit applies to whichever source was chosen; the result is empty when all three are.
  return cut_utf8(name, kMaxNicknameBytes);
}

void prepare_adhoc_link() {
  const AdhocSettingsValues values = settings_values();
  LinkConfig config;
  // With ad hoc switched off the server is left empty, even if an address is set or a session is
  // hosted.
  config.server = values.adhoc ? adhoc_server_address() : std::string();
  config.nickname = adhoc_nickname();
  config.mac = own_mac_address();
  config.product_code = adhoc_hle_state().product_code;
  AdhocClient::instance().configure(config);
}

void adhoc_apply_settings(bool force) {
  if (!adhoc_hle_state().adhocctl_initialised) return;
  const AdhocSettingsValues values = settings_values();
  // An unforced call leaves a link that is already up alone. Switching ad hoc off or clearing the
  // server still goes through, as does a forced call.
  if (values.adhoc && !adhoc_server_address().empty() && !force && AdhocClient::instance().link_state() != 0) return;
  prepare_adhoc_link();
}

// The pointer leads into the map: adding other sockets keeps it valid, erasing this one or
// resetting the state does not.
PdpSocket* find_pdp_socket(std::uint32_t id) {
  auto& sockets = adhoc_hle_state().guest_pdp_sockets;
  const auto it = sockets.find(id);
  return it != sockets.end() ? &it->second : nullptr;
}

PtpSocket* find_ptp_socket(std::uint32_t id) {
  auto& sockets = adhoc_hle_state().guest_ptp_sockets;
  const auto it = sockets.find(id);
  return it != sockets.end() ? &it->second : nullptr;
}

Mac read_mac(const tandril::GuestMemory& memory, std::uint32_t address) {
  Mac mac{};
  for (std::uint32_t i = 0; i < 6; ++i) mac[i] = memory.read8(address + i);
  return mac;
}

bool adhoc_in_use() {
  const AdhocHleState& state = adhoc_hle_state();
  return state.adhocctl_initialised || state.adhoc_initialised;
}

bool adhoc_session_active() {
  if (adhoc_is_hosting()) return true;
  // Nothing to ask before the game has made the link.
  AdhocClient* client = adhoc_client_if_made();
  if (client == nullptr) return false;
  if (client->joined()) return true;
  const AdhocClientStatus status = client->status();
  // Being in the middle of a join or having lost the group also counts as active, though joined is
  // false in both cases.
  return status.joining_group.has_value() || status.group_lost_ms.has_value();
}

void reset_adhoc_hle() {
  AdhocHleState& state = adhoc_hle_state();
  state = AdhocHleState{};
  // The assignment above wiped the code that the first use had filled in. The settings services
  // are not touched here and have their own reset.
  state.product_code = profile_product_code();
  mac_cache() = MacCache{};
  reset_adhoc_net();
  reset_adhoc_report_services();
}

}  // namespace velmora::adhoc
