#pragma once

// Hosting and joining: a player can run the matchmaking and relay server
// inside the game process, announce it on the local network and have the own
// client link talk to it at 127.0.0.1; or point the settings at another
// player's server and reconnect. The menu and the ad hoc module call these on
// the emulation thread; the announcement provider runs on the discovery
// thread.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adhoc/adhoc_discovery.h"
#include "adhoc/adhoc_server.h"

namespace velmora::adhoc {

// The process's hosting state, made on first use (with its server) and never
// destroyed. The mutex guards the fields and every start and stop of hosting.
struct AdhocHostState {
  std::mutex mutex;
  AdhocServer server;
  std::string error;       // the last start's failure; empty after a successful start
  std::uint16_t port = 0;  // the running in-process server's matchmaking port, 0 when not hosting
};

AdhocHostState& adhoc_host_state();

// The network settings hosting and joining read and change.
struct AdhocHostSettings {
  std::uint16_t host_port = kDefaultServerPort;  // network.host_port
  bool adhoc = false;                            // network.adhoc
  std::string server;                            // network.server
  std::vector<std::string> recent;               // network.recent, most recent first
};

// How hosting reaches the settings and the announcing discovery. The shell
// installs the settings part at start-up; without it hosting uses the
// defaults above and saves nothing.
struct AdhocHostServices {
  std::function<AdhocHostSettings()> settings;
  // Stores the values in the settings (a key an environment switch overrides
  // is left alone) and saves settings.ini.
  std::function<void(const AdhocHostSettings&)> save;
  // The full name of the switch that overrides a key ("network.adhoc",
  // "network.server"), or empty text.
  std::function<std::string(std::string_view)> override_of;
  // The discovery that announces a hosted session; null: the program's one
  // (AdhocDiscovery::instance). Tests hand one that stays on loopback.
  AdhocDiscovery* discovery = nullptr;
};

AdhocHostServices& adhoc_host_services();

// Starts hosting on network.host_port; true when hosting afterwards. A second
// call while hosting returns true and does nothing.
bool adhoc_host_start();
// Stops hosting, if hosting: everyone on the server is disconnected.
void adhoc_host_stop();
bool adhoc_is_hosting();
AdhocServerStatus adhoc_host_status();
// Why the last start failed; empty after a successful start.
std::string adhoc_host_error();
// Points network.server at a session's server (stopping a hosted one),
// remembers it in network.recent and reconnects. Empty text does nothing.
void adhoc_join_session(const std::string& address);

// The announcement provider of hosting: the player's nickname, the game's
// product code, and the number of players logged in to the server.
std::function<Announcement()> hosting_announcement_provider(const AdhocServer& server, std::string nickname,
                                                            std::string product_code);

// network.recent after joining address: the address first, no duplicate, at
// most five entries.
std::vector<std::string> recent_after_join(std::vector<std::string> recent, const std::string& address);

// Tests: hosting stopped, the last error cleared and the services emptied.
void reset_adhoc_host();

}  // namespace velmora::adhoc
