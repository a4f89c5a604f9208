/*
 * Runs the matchmaking server inside the process and switches the player between hosting a session
 * and joining one. Starting, stopping and joining follow the same path: change the server and port
 * under the mutex, release it, store settings where needed, then force the client link to be
 * configured again. The release has to come first, because that last step asks for the server
 * address, which locks the same non-recursive mutex. The port doubles as the sign that the link
 * should use the local server.
 */
#include "adhoc/adhoc_host.h"

#include <algorithm>
#include <utility>

#include "adhoc/adhoc_hle.h"
#include "adhoc/adhoc_log.h"
#include "core/game_profile.h"

namespace velmora::adhoc {

namespace {

constexpr std::size_t kRecentKept = 5;

AdhocHostSettings host_settings() {
  const AdhocHostServices& services = adhoc_host_services();
  return services.settings ? services.settings() : AdhocHostSettings{};
}

void save_host_settings(const AdhocHostSettings& settings) {
  const AdhocHostServices& services = adhoc_host_services();
  if (services.save) services.save(settings);
}

// Start and join ask this before changing a key, so that a value forced by a switch is not written
// over in the settings.
bool overridden(std::string_view key) {
  const AdhocHostServices& services = adhoc_host_services();
  return services.override_of && !services.override_of(key).empty();
}

AdhocDiscovery& hosting_discovery() {
  AdhocDiscovery* discovery = adhoc_host_services().discovery;
  return discovery != nullptr ? *discovery : AdhocDiscovery::instance();
}

// Under the state's mutex: the announcements end and the server stops, its
// players disconnected.
void stop_hosting_locked(AdhocHostState& state) {
  // Announcing ends first, since its provider reads the server's status. Port 0 then sends
  // adhoc_server_address back to network.server.
  hosting_discovery().stop_announcing();
  state.server.stop();
  state.port = 0;
}

}  // namespace

AdhocHostState& adhoc_host_state() {
  // Never destroyed: main shuts hosting down itself, and a late caller
  // (a failure while the process ends) still finds a state.
  static AdhocHostState* const state = new AdhocHostState();
  return *state;
}

AdhocHostServices& adhoc_host_services() {
  static AdhocHostServices services;
  return services;
}

std::function<Announcement()> hosting_announcement_provider(const AdhocServer& server, std::string nickname,
                                                            std::string product_code) {
  // The server is captured by reference and must outlive the provider, whereas the texts are owned
  // by it. The players are counted anew on each call.
  return [&server, nickname = std::move(nickname), product_code = std::move(product_code)] {
    Announcement announcement;
    announcement.name = nickname;
    announcement.product_code = product_code;
    announcement.players = static_cast<std::int32_t>(server.status().players.size());
    return announcement;
  };
}

std::vector<std::string> recent_after_join(std::vector<std::string> recent, const std::string& address) {
  // Erasing before inserting moves a known address to the front: a b c d e joined with c gives c a
  // b d e. A new f gives f a b c d, and e drops out.
  std::erase(recent, address);
  recent.insert(recent.begin(), address);
  if (recent.size() > kRecentKept) recent.resize(kRecentKept);
  return recent;
}

bool adhoc_host_start() {
  const std::uint16_t port = host_settings().host_port;
  // The announcement's texts are taken here, on the emulation thread: the
  // provider runs on the discovery thread, which must not read the settings.
  std::string nickname = adhoc_nickname();
  AdhocHostState& state = adhoc_host_state();
  {
    const std::lock_guard lock(state.mutex);
    if (state.server.running()) return true;
    AdhocServerOptions options;
    options.port = port;
    options.echo_player_events = false;
    if (!state.server.start(options)) {
      // A failed start leaves the port at 0 and the settings unchanged, so the client link stays
      // where it was.
      state.error = state.server.status().error;
      return false;
    }
    state.error.clear();
    state.port = port;
    hosting_discovery().start_announcing(
        port, hosting_announcement_provider(state.server, std::move(nickname), profile_product_code()));
  }
  AdhocHostSettings settings = host_settings();
  // With network.adhoc off, prepare_adhoc_link would give the client no server, not even the
  // hosted one. The change is saved before the link is configured, which reads the settings again.
  if (!settings.adhoc && !overridden("network.adhoc")) {
    settings.adhoc = true;
    save_host_settings(settings);
  }
  log_adhoc("hosting a session");
  adhoc_apply_settings(true);
  return true;
}

void adhoc_host_stop() {
  AdhocHostState& state = adhoc_host_state();
  {
    const std::lock_guard lock(state.mutex);
    if (!state.server.running()) return;
    stop_hosting_locked(state);
  }
  log_adhoc("stopped hosting");
  adhoc_apply_settings(true);
}

bool adhoc_is_hosting() { return adhoc_host_state().server.running(); }

AdhocServerStatus adhoc_host_status() { return adhoc_host_state().server.status(); }

std::string adhoc_host_error() {
  AdhocHostState& state = adhoc_host_state();
  const std::lock_guard lock(state.mutex);
  return state.error;
}

void adhoc_join_session(const std::string& address) {
  if (address.empty()) return;
  AdhocHostState& state = adhoc_host_state();
  {
    const std::lock_guard lock(state.mutex);
    // A port left set would keep adhoc_server_address on the hosted server and hide the address
    // being joined.
    if (state.server.running()) stop_hosting_locked(state);
  }
  AdhocHostSettings settings = host_settings();
  if (!overridden("network.server")) settings.server = address;
  if (!overridden("network.adhoc")) settings.adhoc = true;
  // The address is remembered even when a switch overrides network.server and the link goes
  // elsewhere.
  settings.recent = recent_after_join(std::move(settings.recent), address);
  save_host_settings(settings);
  log_adhoc("joining the session at " + address);
  adhoc_apply_settings(true);
}

std::string adhoc_server_address() {
  std::uint16_t port = 0;
  {
    AdhocHostState& state = adhoc_host_state();
    const std::lock_guard lock(state.mutex);
    port = state.port;
  }
  // The hosted server takes precedence over the setting. The default port is left out of the text;
  // a port such as 5000 is appended after a colon.
  if (port != 0) return port == kDefaultServerPort ? "127.0.0.1" : "127.0.0.1:" + std::to_string(port);
  const AdhocSettingsServices& services = adhoc_settings_services();
  return services.values ? services.values().server : std::string();
}

void reset_adhoc_host() {
  AdhocHostState& state = adhoc_host_state();
  {
    const std::lock_guard lock(state.mutex);
    // A discovery handed in by a test may be gone by now: only the server
    // is stopped here.
    state.server.stop();
    state.port = 0;
    state.error.clear();
  }
  adhoc_host_services() = AdhocHostServices{};
}

}  // namespace velmora::adhoc
