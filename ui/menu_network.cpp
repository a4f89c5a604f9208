// The menu's Network page: Play together, the ad hoc settings, the status of
// the client link, the hosted server and local discovery, and the
// troubleshooting actions.

#include <imgui.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "adhoc/adhoc_discovery.h"
#include "adhoc/adhoc_hle.h"
#include "adhoc/adhoc_host.h"
#include "adhoc/adhoc_log.h"
#include "adhoc/adhoc_protocol.h"
#include "base/env.h"
#include "base/paths.h"
#include "ui/layer.h"
#include "ui/menu_state.h"
#include "ui/network_status.h"
#include "ui/widgets.h"

namespace velmora::ui {

namespace {

// The function-local static is built on the first call and handed out by reference, so the save
// action, the Saved row and the reset all work on the same string. It holds either the path of the
// last written log or the failure text, and empty means there is nothing to show.
std::string& saved_log_message() {
  static std::string message;
  return message;
}

// Carries no values of its own: callers must have stored their changes first. The toggle, the text
// rows and the restore action all end here, so a change is saved before the link is told to apply
// it.
void apply_network_settings() {
  save_menu_settings();
  adhoc::adhoc_apply_settings(false);
}

// A text setting edited on a row; a confirmed edit (an emptied text too) is
// stored, saved and handed to the link.
void text_setting_row(const char* id, const char* label, const char* key, std::size_t max_length, char32_t lowest,
                      std::string description) {
  // A local copy, read again each time the row is drawn. The stored setting changes only through
  // set_setting below, after text_row reports a confirmed edit.
  std::string value = setting_text(key);
  // Printable ASCII only, up to '~' (126). The server row passes 33 as the lowest, which refuses
  // spaces; the nickname row passes 32, which lets them in.
  const auto accept = [lowest](char32_t c) { return c >= lowest && c <= 126; };
  if (text_row(id, label, value, max_length, true, accept, row_options(key, std::move(description)))) {
    // Calling an unfilled std::function throws, so the service is tested first.
    if (menu_services().set_setting) menu_services().set_setting(key, value);
    apply_network_settings();
  }
}

void draw_settings_rows() {
  section_header("Ad hoc play");
  const bool adhoc_on = setting_bool("network.adhoc");
  if (toggle_row("Ad hoc play", adhoc_on,
                 row_options("network.adhoc",
                             "Multiplayer with other players. Off, the game says the wireless switch is off. Turning "
                             "it off in a gathering hall leaves it."))) {
    // toggle_row only reports the press. The new value is the opposite of the one read above, and
    // it must be stored before the settings are saved and applied.
    set_setting_bool("network.adhoc", !adhoc_on);
    apply_network_settings();
  }
  text_setting_row("server", "Server", "network.server", 100, 33,
                   "The session or PSP ad hoc server the game goes on line with: host name or address, host:port if "
                   "it is not on 27312. Joining fills it in; for a public server, type its name. Applies the next "
                   "time the game goes on line.");
  text_setting_row("nickname", "Nickname", "network.nickname", 32, 32,
                   "The name other players and the server see. Empty: the player name. Applies the next time the "
                   "game goes on line.");
}

// The client rows all read the one status passed in, so they agree with each other within a frame.
// The hosted server and discovery are asked for their own status here.
void draw_status_rows(const adhoc::AdhocClientStatus& status) {
  section_header("Status");
  info_row("Connection", connection_text(status));
  if (adhoc::adhoc_is_hosting()) {
    const adhoc::AdhocServerStatus server = adhoc::adhoc_host_status();
    // A negative uptime is shown as 0. Cast directly to the unsigned type, -1 would become
    // 18446744073709551615 and read as an enormous duration.
    info_row("Server", "TCP " + std::to_string(server.port) + " and " + std::to_string(server.relay_port) + ", up " +
                           duration_text(static_cast<std::uint64_t>(server.uptime_ms < 0 ? 0 : server.uptime_ms)) +
                           ", " + players_text(server.players.size()) + ", " + std::to_string(server.groups) +
                           " halls, " + std::to_string(server.relay_connections) + " relay connections, " +
                           std::to_string(server.streams) + " streams");
    info_row("Relayed", std::to_string(server.relayed_messages) + " packets (" + bytes_text(server.relayed_bytes) +
                            "), " + std::to_string(server.dropped_datagrams) + " datagrams dropped");
  }

  adhoc::AdhocDiscovery& finder = discovery();
  const adhoc::DiscoveryStatus found = finder.status();
  std::string discovery_text;
  // The first match wins: active listening with its port and host count, then the text discovery
  // gives in its place, then a fixed phrase.
  if (found.listening) {
    discovery_text = "Listening on UDP " + std::to_string(adhoc::kDiscoveryPort) + ", " +
                     std::to_string(found.hosts_heard) + " hosts heard";
  } else if (!found.listen_text.empty()) {
    discovery_text = found.listen_text;
  } else {
    discovery_text = "Not listening";
  }
  // Tested apart from listening, so the row can read "Not listening; announcing ..." when only the
  // announcing half runs.
  if (found.announcing) {
    discovery_text += "; announcing " + found.announce_text + ", " + std::to_string(found.announcements_sent) +
                      " sent, " + std::to_string(found.queries_answered) + " queries answered";
  }
  info_row("Discovery", discovery_text);
  for (const adhoc::HeardHost& host : finder.heard_hosts()) {
    const std::string label = "Host " + host.name;
    // Player count and age get the same clamp to 0 as the uptime, for the same unsigned cast.
    info_row(label.c_str(), host.address_text() + ", " +
                                players_text(static_cast<std::uint64_t>(host.players < 0 ? 0 : host.players)) + ", " +
                                host.product_code + ", heard " +
                                duration_text(static_cast<std::uint64_t>(host.age_ms < 0 ? 0 : host.age_ms)) + " ago");
  }

  if (!status.server_endpoint.empty()) info_row("Server address", status.server_endpoint);
  const std::string mac = setting_text("network.mac");
  std::string you = mac.empty() ? std::string("address made up on first use") : mac;
  if (!status.nickname.empty()) you += "   " + status.nickname;
  info_row("You", you);
  info_row("Group", group_text(status));

  // Dear ImGui builds widget ids from the id stack. The running index keeps two peers with the
  // same nickname, or two shown as "Player", apart. Each PushID needs its PopID, also if an early
  // exit is ever added to the loop.
  ImGui::PushID("peers");
  int id = 0;
  for (const adhoc::AdhocPeerStatus& peer : status.peers) {
    ImGui::PushID(id++);
    // A peer may have no heard time yet, so the value is tested before it is dereferenced.
    const std::string heard = peer.heard_ms
                                  ? "heard " + duration_text(static_cast<std::uint64_t>(*peer.heard_ms)) + " ago"
                                  : std::string("not heard yet");
    info_row(peer.nickname.empty() ? "Player" : peer.nickname.c_str(), adhoc::format_mac(peer.mac) + "   " + heard);
    ImGui::PopID();
  }
  ImGui::PopID();

  ImGui::PushID("sockets");
  // The count can restart at 0 because the "sockets" scope keeps these ids distinct from those
  // under "peers".
  id = 0;
  for (const adhoc::AdhocSocketStatus& socket : status.sockets) {
    ImGui::PushID(id++);
    const std::string label = socket.kind + " " + std::to_string(socket.port);
    std::string value = socket.state;
    if (socket.has_peer) {
      value += "   " + adhoc::format_mac(socket.peer_mac) + " port " + std::to_string(socket.peer_port);
    }
    info_row(label.c_str(), value);
    ImGui::PopID();
  }
  ImGui::PopID();

  // Left out when there are no sockets, rather than showing "0 of 0 up".
  if (status.socket_count != 0) {
    info_row("Relay links",
             std::to_string(status.linked_sockets) + " of " + std::to_string(status.socket_count) + " up");
  }
  info_row("Per second", traffic_text(traffic_rates(status)));
  info_row("Since start", traffic_text(traffic_totals(status)));
  std::string problems = std::to_string(status.dropped) + " datagrams dropped, ";
  // This part appears only when it is not zero. With 5 dropped, 2 not from a peer, 1 timeout and 0
  // reconnections the row reads "5 datagrams dropped, 2 not from a peer, 1 calls timed out, 0
  // reconnections".
  if (status.dropped_not_peer != 0) problems += std::to_string(status.dropped_not_peer) + " not from a peer, ";
  info_row("Problems", problems + std::to_string(status.timeouts) + " calls timed out, " +
                           std::to_string(status.reconnects) + " reconnections");
}

void save_network_log() {
  std::filesystem::path folder;
  try {
    const UiServices& ui = ui_services();
    // The throw goes straight to the handler below, so a missing service and a data_directory that
    // fails with a standard exception take the same fallback: a "logs" folder relative to the
    // working directory.
    if (!ui.data_directory) throw std::runtime_error("Cannot determine the user data directory.");
    folder = ui.data_directory() / "logs";
  } catch (const std::exception&) {
    folder = "logs";
  }
  const std::string path = adhoc::AdhocClient::instance().write_adhoc_report(path_to_utf8(folder));
  // An empty path from the report writer means failure. The message then names the folder tried,
  // and the same text goes to the page and the console.
  saved_log_message() = !path.empty() ? path : "Could not write to " + path_to_utf8(folder);
  std::printf("[adhoc] network log: %s\n", saved_log_message().c_str());
  // Stdout may be buffered when it is redirected; flushing makes the line appear at once.
  std::fflush(stdout);
}

void restore_network_defaults() {
  const MenuServices& services = menu_services();
  const UiServices& ui = ui_services();
  if (services.set_setting && services.default_setting) {
    // network.mac is deliberately not in the list, which is how the address stays as the row's
    // description promises.
    for (const char* key : {"network.adhoc", "network.server", "network.nickname"}) {
      // A key with a non-empty override keeps its stored value; the other keys are still reset.
      if (ui.settings_override && !ui.settings_override(key).empty()) continue;
      services.set_setting(key, services.default_setting(key));
    }
  }
  apply_network_settings();
}

void draw_troubleshooting_rows(const adhoc::AdhocClientStatus& status) {
  section_header("Troubleshooting");
  // A reference to the shared flag that the overlay slot also reads, so flipping it takes effect
  // without going through the settings or a save.
  bool& overlay = network_overlay_flag();
  if (toggle_row(
          "Network overlay", overlay,
          RowOptions{false, "", "A small panel over the game with the connection, the group and the traffic."})) {
    overlay = !overlay;
  }
  const bool tracing = adhoc::adhoc_tracing_enabled();
  if (toggle_row("Log every call and packet", tracing,
                 RowOptions{false, "",
                            "The same as " + env_name("TRACE_ADHOC") +
                                "=1: every ad hoc call and packet header goes to the console and to the network log. "
                                "Busy; for finding a problem."})) {
    adhoc::set_adhoc_tracing(!tracing);
  }
  if (action_row("Save network log",
                 RowOptions{false, "",
                            "Writes the recent network log and this page's state to a file in the data folder's logs "
                            "folder, to send with a problem report."})) {
    save_network_log();
  }
  // Drawn after the save action, so a fresh result shows in the same frame.
  if (!saved_log_message().empty()) info_row("Saved", saved_log_message());

  RowOptions reconnect{false, "",
                       "Drop the server connection and connect again at once. The group is joined again; the session "
                       "in progress may end, as when a connection drops."};
  reconnect.locked = status.link_state == 0;
  // action_row comes first in the condition so that the row is drawn even when locked; the second
  // test keeps a press on a locked row from reaching the client. Disconnect below follows the same
  // pattern.
  if (action_row("Reconnect now", reconnect) && !reconnect.locked) adhoc::AdhocClient::instance().request_reconnect();

  RowOptions disconnect{false, "",
                        "Leave the group as if the other players were lost. The game shows its own disconnection "
                        "message."};
  // Available while joining as well as once joined, so an unfinished join can also be abandoned.
  disconnect.locked = !status.joined_group && !status.joining_group;
  if (action_row("Disconnect", disconnect, colour::danger) && !disconnect.locked) {
    adhoc::AdhocClient::instance().leave_group();
  }

  // Uses the menu layer's font size once it is set and the current ImGui size until then. The gap
  // is half of it, so a size of 18 gives 9.
  const float f = layer().font_size > 0.0f ? layer().font_size : ImGui::GetFontSize();
  gap(0.5f * f);
  if (action_row("Restore network defaults",
                 RowOptions{false, "", "Ad hoc play off, no server and no nickname. Your address stays."})) {
    restore_network_defaults();
  }
}

}  // namespace

// Takes one status snapshot from the client and passes it to the overload that does the drawing.
void draw_network_page() { draw_network_page(adhoc::AdhocClient::instance().status()); }

void draw_network_page(const adhoc::AdhocClientStatus& status) {
  draw_play_together();
  draw_settings_rows();
  draw_status_rows(status);
  draw_troubleshooting_rows(status);
}

// Refers to the live string, so its content changes with the next save or reset; copy it to keep
// it.
const std::string& saved_network_log_message() { return saved_log_message(); }

// Fills the menu's slots with lambdas that capture nothing, so they hold no object that could go
// away. The page has no use for the MenuState it is given.
void install_network_screens() {
  MenuScreens& screens = menu_screens();
  screens.network_page = [](MenuState&) { draw_network_page(); };
  screens.network_overlay_on = [] { return network_overlay_flag(); };
  screens.draw_network_overlay = [] { draw_network_overlay(); };
}

// Clearing the message also removes the Saved row. Stored settings and call tracing are not
// touched here.
void reset_network_pages() {
  reset_network_overlay_flag();
  reset_play_together();
  saved_log_message().clear();
}

}  // namespace velmora::ui
