#pragma once

// The network pages of the menu and the network overlay: the short texts
// that tell the state of ad hoc play, the "Play together" section (hosting a
// session in this game, finding and joining others), the Network page with
// its settings, status and troubleshooting rows, and the small panel over the
// running game.
//
// Everything shown comes from snapshot copies of the client link, the hosted
// server and local discovery, and every change goes through their public
// operations, which take their owners' locks; nothing here holds a lock.
// Only on the thread that owns the layer, inside a Dear ImGui frame for the
// drawing functions.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "adhoc/adhoc_client.h"
#include "adhoc/net_interfaces.h"

namespace velmora::adhoc {
class AdhocDiscovery;
}

namespace velmora::ui {

// The discovery the host services chose, else the process-wide one.
adhoc::AdhocDiscovery& discovery();

// Packets in, packets out, bytes in, bytes out.
struct TrafficRecord {
  std::uint64_t packets_in = 0;
  std::uint64_t packets_out = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
};

TrafficRecord traffic_totals(const adhoc::AdhocClientStatus& status);
TrafficRecord traffic_rates(const adhoc::AdhocClientStatus& status);

// "Off line", "Connecting…", "Reconnecting, attempt N (error)", "On line for …".
std::string connection_text(const adhoc::AdhocClientStatus& status);
// "<group>, N players", "Joining <group>…" or "None".
std::string group_text(const adhoc::AdhocClientStatus& status);
std::string players_text(std::uint64_t count);
// Units of 1024: "9999 B", "9.8 KB", "9.5 MB".
std::string bytes_text(std::uint64_t bytes);
// "59 s", "1 min 0 s", "1 h 2 min".
std::string duration_text(std::uint64_t ms);
std::string traffic_text(const TrafficRecord& traffic);
// A game hall's name as players know it: "XVQ8W000" is "Hall 01"; any other
// name stays as it is.
std::string hall_display_name(const std::string& group);
// The game's online lobby, as the Play together texts name it.
std::string online_lobby_name();

// The network overlay of the current frame, from the client link's snapshot.
void draw_network_overlay();
void draw_network_overlay(const adhoc::AdhocClientStatus& status);
// Whether the overlay is shown: on first use, on when FARROW_ADHOC_OVERLAY is
// set, not empty and not "0". Never saved.
bool& network_overlay_flag();

// What the Play together section copies for an address of this computer:
// the address alone on the default port, else address:port.
std::string hosted_address_text(const std::string& address, std::uint16_t port);

// The host's addresses the Play together section lists; empty: the
// system's (list_network_interfaces). Tests hand their own.
struct NetworkPageServices {
  std::function<std::vector<adhoc::NetInterface>()> interfaces;
};
NetworkPageServices& network_page_services();

// The "Play together" section of the Network page.
void draw_play_together();
// The Network page, from the client link's snapshot (the second form draws a
// given snapshot; the operations still reach the program's client link).
void draw_network_page();
void draw_network_page(const adhoc::AdhocClientStatus& status);

// The last "Save network log" result: the report's path or the failure.
const std::string& saved_network_log_message();

// The parts of reset_network_pages.
void reset_network_overlay_flag();
void reset_play_together();

// Fills the menu's Network page and network overlay slots.
void install_network_screens();

// Forgets the overlay flag (read again from the environment on next use),
// the copied address, the typed address and the saved-log message (tests).
void reset_network_pages();

}  // namespace velmora::ui
