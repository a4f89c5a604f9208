/*
 * Turns a snapshot of the ad hoc client link into short status texts and paints some of them in a
 * small panel at the top right of the screen. The text helpers build on one another: the
 * connection and group lines use the duration and player-count helpers, and the traffic line
 * formats its byte counts through the shared byte formatter. The panel takes one status value and
 * draws every line from it, apart from the hosting line, which asks the host directly. The only
 * state kept here is the overlay flag, read from the environment on first use and held until it is
 * reset.
 */
#include "ui/network_status.h"

#include <imgui.h>

#include <cstdio>
#include <optional>

#include "adhoc/adhoc_discovery.h"
#include "adhoc/adhoc_host.h"
#include "base/env.h"
#include "core/game_profile.h"
#include "ui/layer.h"
#include "ui/menu_state.h"
#include "ui/widgets.h"

namespace velmora::ui {

namespace {

// An empty optional means the environment has not been consulted yet, which is a different state
// from a stored false.
std::optional<bool>& overlay_flag_slot() {
  static std::optional<bool> flag;
  return flag;
}

// One line of the overlay at the current font size.
void overlay_line(const std::string& text) {
  // Painting into the draw list does not advance the layout, so the position is read first and a
  // Dummy of the text's size then moves the cursor down. Without it lines would overlap and the
  // auto-sized window would not grow to fit them.
  const ImVec2 position = ImGui::GetCursorScreenPos();
  const ImVec2 size = ImGui::CalcTextSize(text.c_str(), text.c_str() + text.size());
  paint_text(ImGui::GetWindowDrawList(), ImGui::GetFontSize(), position, colour::text, text);
  ImGui::Dummy(size);
}

}  // namespace

// The values fill TrafficRecord by position, so their order must follow its field order.
TrafficRecord traffic_totals(const adhoc::AdhocClientStatus& status) {
  return TrafficRecord{status.packets_in, status.packets_out, status.bytes_in, status.bytes_out};
}

TrafficRecord traffic_rates(const adhoc::AdhocClientStatus& status) {
  return TrafficRecord{status.packets_in_per_s, status.packets_out_per_s, status.bytes_in_per_s,
                       status.bytes_out_per_s};
}

std::string connection_text(const adhoc::AdhocClientStatus& status) {
  if (status.link_state == 0) {
    // The longer text appears only when a server is set and ad hoc play is enabled in the
    // settings.
    if (!status.server.empty() && setting_bool("network.adhoc")) return "Off line (the game is not on line)";
    return "Off line";
  }
  if (status.link_state == 1) {
    if (status.failed_attempts == 0) return "Connecting\xE2\x80\xA6";
    // Failures so far plus the try now under way: 2 failed attempts read "attempt 3". Widening to
    // 64 bits first keeps the addition from wrapping.
    std::string text = "Reconnecting, attempt " + std::to_string(std::uint64_t{status.failed_attempts} + 1);
    if (!status.last_error.empty()) text += " (" + status.last_error + ")";
    return text;
  }
  std::string text = "On line";
  if (status.connected_ms) text += " for " + duration_text(static_cast<std::uint64_t>(*status.connected_ms));
  return text;
}

std::string group_text(const adhoc::AdhocClientStatus& status) {
  if (status.joined_group) {
    // The peer list leaves out this player, hence the + 1: three peers give "4 players".
    std::string text = *status.joined_group + ", " + players_text(status.peers.size() + 1);
    if (status.group_lost_ms) {
      text += ", rejoining for " + duration_text(static_cast<std::uint64_t>(*status.group_lost_ms));
    }
    return text;
  }
  if (status.joining_group) return "Joining " + *status.joining_group + "\xE2\x80\xA6";
  return "None";
}

std::string players_text(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " player" : " players");
}

std::string bytes_text(std::uint64_t bytes) {
  char text[64];
  // The limits are decimal but the divisors are powers of 1024, so 10000 bytes become "9.8 KB" and
  // 10000000 become "9.5 MB".
  if (bytes < 10'000) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < 10'000'000) {
    std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
  }
  return text;
}

std::string duration_text(std::uint64_t ms) {
  const std::uint64_t s = ms / 1000;
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  // Seconds are dropped from one hour on: 3725000 ms is 3725 s, 62 whole minutes, shown as "1 h 2
  // min".
  return std::to_string(s / 3600) + " h " + std::to_string((s / 60) % 60) + " min";
}

std::string traffic_text(const TrafficRecord& traffic) {
  return "in " + std::to_string(traffic.packets_in) + " (" + bytes_text(traffic.bytes_in) + "), out " +
         std::to_string(traffic.packets_out) + " (" + bytes_text(traffic.bytes_out) + ")";
}

std::string hall_display_name(const std::string& group) {
  if (group.size() != 8 || group.compare(0, 5, "XVQ8W") != 0) return group;
  int number = 0;
  for (std::size_t i = 5; i < 8; ++i) {
    const char c = group[i];
    if (c < '0' || c > '9') return group;
    number = number * 10 + (c - '0');
  }
  // Names count from 0 and halls from 1, so "XVQ8W041" gives "Hall 42". Two digits are a minimum
  // width: "XVQ8W999" gives "Hall 1000".
  char text[16];
  std::snprintf(text, sizeof text, "Hall %02d", number + 1);
  return text;
}

std::string online_lobby_name() {
  const GameProfile& profile = game_profile();
  if (profile.online_lobby_name != nullptr && profile.online_lobby_name[0] != '\0') return profile.online_lobby_name;
  return "online lobby";
}

// Returns a reference into the slot, so callers switch the overlay by assigning to it. A reference
// must not be kept across reset_network_overlay_flag, which destroys the value it refers to.
bool& network_overlay_flag() {
  std::optional<bool>& flag = overlay_flag_slot();
  if (!flag) {
    const char* value = env_value("ADHOC_OVERLAY");
    const std::string text = value != nullptr ? value : "";
    flag = !text.empty() && text != "0";
  }
  return *flag;
}

void draw_network_overlay() { draw_network_overlay(adhoc::AdhocClient::instance().status()); }

void draw_network_overlay(const adhoc::AdhocClientStatus& status) {
  const float f = layer().font_size > 0.0f ? layer().font_size : ImGui::GetFontSize();
  const ImGuiIO& io = ImGui::GetIO();
  // The pivot (1, 0) pins the window's top right corner, so it grows left and down as its text
  // changes.
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x - 0.5f * f, 0.5f * f), ImGuiCond_Always, ImVec2(1.0f, 0.0f));
  ImGui::SetNextWindowBgAlpha(0.7f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.5f * f, 0.3f * f));
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                 ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                 ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                 ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoInputs |
                                 ImGuiWindowFlags_NoNav;
  if (ImGui::Begin("##network", nullptr, flags)) {
    // A null font keeps the current one and changes only its size; overlay_line picks that size up
    // through GetFontSize.
    ImGui::PushFont(nullptr, 0.75f * f);
    overlay_line(connection_text(status));
    if (adhoc::adhoc_is_hosting()) overlay_line("Hosting: " + players_text(adhoc::adhoc_host_status().players.size()));
    overlay_line("Group: " + group_text(status));
    for (const adhoc::AdhocPeerStatus& peer : status.peers) {
      overlay_line("  " + peer.nickname + "  " +
                   (peer.heard_ms ? duration_text(static_cast<std::uint64_t>(*peer.heard_ms)) : std::string("-")));
    }
    std::uint64_t streams = 0;
    for (const adhoc::AdhocSocketStatus& socket : status.sockets) {
      // Counts established sockets of every kind but PDP.
      if (socket.kind != "PDP" && socket.state == "established") ++streams;
    }
    overlay_line("Links " + std::to_string(status.linked_sockets) + "/" + std::to_string(status.socket_count) +
                 ", streams " + std::to_string(streams));
    overlay_line("/s " + traffic_text(traffic_rates(status)));
    if (status.dropped != 0 || status.dropped_not_peer != 0 || status.timeouts != 0) {
      std::string line = "Dropped " + std::to_string(status.dropped);
      if (status.dropped_not_peer != 0) line += ", " + std::to_string(status.dropped_not_peer) + " not from a peer";
      overlay_line(line + ", timeouts " + std::to_string(status.timeouts));
    }
    ImGui::PopFont();
  }
  // End is due even when Begin returns false, whereas the font is pushed and popped only inside
  // the branch.
  ImGui::End();
  ImGui::PopStyleVar();
}

void reset_network_overlay_flag() { overlay_flag_slot().reset(); }

adhoc::AdhocDiscovery& discovery() {
  adhoc::AdhocDiscovery* chosen = adhoc::adhoc_host_services().discovery;
  return chosen != nullptr ? *chosen : adhoc::AdhocDiscovery::instance();
}

}  // namespace velmora::ui
