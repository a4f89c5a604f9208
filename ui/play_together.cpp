// The "Play together" section: host a session in this game, copy the
// addresses the others need, and join a session heard on the network, typed
// by hand or joined before.

#include <SDL3/SDL_clipboard.h>
#include <imgui.h>

#include <string>
#include <vector>

#include "adhoc/adhoc_discovery.h"
#include "adhoc/adhoc_host.h"
#include "adhoc/net_interfaces.h"
#include "ui/menu_state.h"
#include "ui/network_status.h"
#include "ui/widgets.h"

namespace velmora::ui {

namespace {

// Text that must outlive a frame, since the rows are drawn anew whenever the page is. One record
// serves the whole program through texts(), and reset_play_together() puts an empty one in its
// place.
struct PlayTogetherTexts {
  std::string copied;  // the address last copied from this page; cleared when hosting stops
  std::string typed;   // the Address row
};

PlayTogetherTexts& texts() {
  static PlayTogetherTexts state;
  return state;
}

// The settings hosting and joining read, as the shell hands them over.
adhoc::AdhocHostSettings host_settings() {
  const adhoc::AdhocHostServices& services = adhoc::adhoc_host_services();
  // An unset callback is not called; the page then works from default-constructed settings.
  return services.settings ? services.settings() : adhoc::AdhocHostSettings{};
}

// True for ASCII letters and digits and for the marks that host names, ports and bracketed IPv6
// addresses use. Spaces and non-ASCII letters give false. The Address row takes this as its
// character filter.
bool address_character(char32_t c) {
  return c == '-' || c == '.' || c == ':' || c == '[' || c == ']' || (c >= '0' && c <= '9') ||
         (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void draw_hosting() {
  PlayTogetherTexts& state = texts();
  const adhoc::AdhocServerStatus status = adhoc::adhoc_host_status();
  info_row("Hosting", players_text(status.players.size()) + " connected. Everyone now enters the " +
                          online_lobby_name() + " and picks the same hall.");

  const NetworkPageServices& services = network_page_services();
  // An installed interfaces callback takes the place of the system's own list.
  const std::vector<adhoc::NetInterface> interfaces =
      services.interfaces ? services.interfaces() : adhoc::list_network_interfaces();
  if (interfaces.empty()) {
    info_row("Your addresses", "No network is connected");
  } else {
    const RowOptions copy_options{
        false, "",
        "Copies this address. Players on the same network find you under Join; over a VPN without broadcast, such as "
        "Tailscale, they type your VPN address there."};
    for (const adhoc::NetInterface& entry : interfaces) {
      const std::string text = hosted_address_text(entry.address, status.port);
      // ImGui builds the row's ID from the ### marker onwards, so the row stays the same item for
      // an address even when the port or kind shown before it changes.
      const std::string label = text + "   " + entry.kind + " (" + entry.name + ")###address " +
                                entry.address;
      if (action_row(label.c_str(), copy_options)) {
        SDL_SetClipboardText(text.c_str());
        state.copied = text;
      }
    }
  }
  if (!state.copied.empty()) info_row("Copied", state.copied);

  // Numbered IDs inside a named scope keep two players with the same nickname apart, and keep
  // these numbers from meeting others on the page.
  ImGui::PushID("hosted players");
  int id = 0;
  for (const adhoc::AdhocServerPlayer& player : status.players) {
    ImGui::PushID(id++);
    info_row(player.nickname.c_str(),
             player.address + "   " + (player.group ? hall_display_name(*player.group) : std::string("not in a hall")));
    ImGui::PopID();
  }
  ImGui::PopID();

  // This row and "Host a session" share the ID ###hosting, so to ImGui they are one item whose
  // text changes as hosting starts or stops.
  if (action_row("Stop hosting###hosting",
                 RowOptions{false, "",
                            "Stops the server. Everyone in the session is disconnected, as when a connection drops."},
                 colour::danger)) {
    adhoc::adhoc_host_stop();
    state.copied.clear();
  }
}

void draw_host_offer() {
  const RowOptions options{false, "",
                           "Runs a server in this game for the others to join: no other program, no port forwarding "
                           "on a local network or a VPN. Then everyone enters the " +
                               online_lobby_name() + "."};
  if (action_row("Host a session###hosting", options)) adhoc::adhoc_host_start();
  // Read after the start call, so a start that fails at once can show its reason in the same
  // frame.
  const std::string error = adhoc::adhoc_host_error();
  if (!error.empty()) info_row("Cannot host", error);
}

}  // namespace

// The port is left out when it is the default one. Any other is appended: port 5000 gives the
// address followed by ":5000".
std::string hosted_address_text(const std::string& address, std::uint16_t port) {
  return port == adhoc::kDefaultServerPort ? address : address + ":" + std::to_string(port);
}

NetworkPageServices& network_page_services() {
  static NetworkPageServices services;
  return services;
}

void draw_play_together() {
  PlayTogetherTexts& state = texts();
  section_header("Play together");
  // Read once, before the rows are drawn. After a press on Stop or Host, the rest of this frame
  // still goes by the old answer and the next draw shows the change.
  const bool hosting = adhoc::adhoc_is_hosting();
  if (hosting) {
    draw_hosting();
  } else {
    draw_host_offer();
  }

  section_header("Join a session");
  // A copy for the whole draw. The loop over recent below runs on it while a row calls
  // adhoc_join_session(), so a change to the stored settings cannot disturb the loop.
  const adhoc::AdhocHostSettings settings = host_settings();
  adhoc::AdhocDiscovery& finder = discovery();
  finder.start_listening();
  // The recent addresses go to the finder before its hosts are read. Both this and
  // start_listening() are called on every draw of the page.
  finder.set_typed_addresses(settings.recent);
  const std::vector<adhoc::HeardHost> heard = finder.heard_hosts();
  const std::string lobby = online_lobby_name();
  // "Joined " marks the session the settings point at, unless this program
  // hosts (then its own link is on the hosted server).
  const auto verb = [&](const std::string& address) {
    // The match is on exact text: the same host written another way, for instance with its port
    // added, reads "Join".
    return !hosting && settings.adhoc && settings.server == address ? std::string("Joined ") : std::string("Join ");
  };

  std::vector<std::string> heard_addresses;
  const RowOptions heard_options{
      false, "",
      "A session hosted on this network. Joining it takes you out of any other; then enter the " + lobby + "."};
  for (const adhoc::HeardHost& host : heard) {
    const std::string address = host.address_text();
    // Kept for the recent list below, which leaves out the addresses already shown here.
    heard_addresses.push_back(address);
    const std::string label = verb(address) + host.name + "   " + address + ", " +
                              players_text(static_cast<std::uint64_t>(host.players < 0 ? 0 : host.players)) +
                              "###found " + std::to_string(host.instance_id);
    if (action_row(label.c_str(), heard_options)) adhoc::adhoc_join_session(address);
  }
  if (heard.empty()) info_row("On this network", "Looking for hosted sessions\xE2\x80\xA6");

  const RowOptions address_options{
      false, "",
      "The host's address, for a VPN without broadcast such as Tailscale: the host's screen lists it. Confirming it "
      "joins."};
  // Confirming an empty row joins nothing.
  if (text_row("join_address", "Address", state.typed, 100, true, &address_character, address_options) &&
      !state.typed.empty()) {
    // Copied first, because the row is emptied before the join uses the address.
    const std::string address = state.typed;
    state.typed.clear();
    adhoc::adhoc_join_session(address);
  }

  const RowOptions recent_options{false, "", "A session you joined before."};
  for (const std::string& entry : settings.recent) {
    bool is_heard = false;
    // Skips a recent entry whose text equals a heard address, so one session does not get two
    // rows.
    for (const std::string& address : heard_addresses) is_heard = is_heard || address == entry;
    if (is_heard) continue;
    const std::string label = verb(entry) + entry + "   recent###recent " + entry;
    if (action_row(label.c_str(), recent_options)) adhoc::adhoc_join_session(entry);
  }
}

// Also drops an installed interfaces callback. It does not stop a running server or the discovery.
void reset_play_together() {
  texts() = PlayTogetherTexts{};
  network_page_services() = NetworkPageServices{};
}

}  // namespace velmora::ui
