// The network pages headless: the status texts, the network overlay, the
// Network page's rows and actions, and Play together with a real hosted
// server, a second client link and local discovery that stays on loopback
// (never the machine's networks). Every wait is for a condition, bounded at
// 10 s.

#include <SDL3/SDL.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_discovery.h"
#include "adhoc/adhoc_host.h"
#include "adhoc/adhoc_log.h"
#include "adhoc/adhoc_server.h"
#include "app/settings.h"
#include "base/clock.h"
#include "menu_fixture.h"
#include "required_tools.h"
#include "test_environment.h"
#include "ui/layer.h"
#include "ui/network_status.h"
#include "ui/widgets.h"

namespace velmora::ui::testing {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr std::uint32_t kLoopback = 0x7F000001;

// Tries the bind a server would need, on all addresses, and lets go of the port at once. The
// answer holds only for that moment, so callers that go on to use the port must cope with losing
// it. When no socket could be opened the bind fails as well, and the port reads as taken.
bool port_free(int type, std::uint16_t port) {
  const int s = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return free;
}

// A port the system hands out now (TCP or UDP).
std::uint16_t any_port(int type) {
  const int s = ::socket(AF_INET, type, 0);
  // The port stays 0 from the value-initialisation, which asks the system to choose one;
  // getsockname then reads the choice back. If the socket or the bind fails, the answer is 0.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  return ntohs(address.sin_port);
}

// P such that TCP P and P + 1 are free now.
std::uint16_t free_port_pair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::uint16_t port = any_port(SOCK_STREAM);
    // The port is tried again because any_port has already closed its socket. The upper limit
    // keeps port + 1 inside 16 bits: 65533 gives 65534, so the cast never wraps. The lower limit
    // keeps clear of the privileged ports and also drops the 0 of a failed any_port.
    if (port >= 1024 && port < 65534 && port_free(SOCK_STREAM, port) &&
        port_free(SOCK_STREAM, static_cast<std::uint16_t>(port + 1))) {
      return port;
    }
  }
  // No real port is 0, so it tells the caller that 50 candidates gave no pair.
  return 0;
}

// Two AdhocDiscovery objects built with the same port hear each other, which is how a test plays
// another program on the network. The interface list is empty, so no real interface of the machine
// is offered to discovery.
adhoc::DiscoverySeams loopback_seams(std::uint16_t discovery_port) {
  adhoc::DiscoverySeams seams;
  seams.discovery_port = discovery_port;
  seams.limited_broadcast = kLoopback;
  seams.interfaces = [] { return std::vector<adhoc::NetInterfaceInfo>{}; };
  return seams;
}

// The 0x02 in the first octet marks a locally administered unicast address, so it cannot equal one
// a maker assigned. n is the last octet: mac_of(0xab) prints as 02:00:00:00:00:ab.
adhoc::Mac mac_of(std::uint8_t n) { return adhoc::Mac{0x02, 0x00, 0x00, 0x00, 0x00, n}; }

// Tests work by drawing a frame with page() and then searching what it painted with last(),
// value_of() or switch_of(). A Painted pointer refers into that frame's list, so it must not be
// used after the next page(), which clears the list.
class NetworkPageTest : public MenuTest {
 protected:
  void SetUp() override {
    MenuTest::SetUp();
    // The server, the links and discovery keep real time. The program's link
    // thread outlives a test and may have read the menu fixture's fake clock
    // (two hours in, ahead of a freshly booted machine's real one): start it
    // again so none of its moments lies in the future.
    tandril::set_steady_clock(nullptr);
    adhoc::reset_adhoc_client();
    adhoc::reset_adhoc_log();
    // A fresh UDP port for each test keeps announcements of another test run on the same machine
    // from being heard here.
    discovery_port_ = any_port(SOCK_DGRAM);
    finder_ = std::make_unique<adhoc::AdhocDiscovery>(loopback_seams(discovery_port_));
    // The services get a plain pointer and the fixture keeps the ownership, so finder_ has to live
    // until the host is stopped and reset.
    adhoc::adhoc_host_services().discovery = finder_.get();
    reset_network_pages();
    network_page_services().interfaces = [] {
      return std::vector<adhoc::NetInterface>{{"192.0.2.5", "eth9", "Local network"}};
    };
  }

  void TearDown() override {
    // The order matters: hosting ends and the client and host are reset while finder_ still
    // exists, and only then is it destroyed.
    adhoc::adhoc_host_stop();
    adhoc::reset_adhoc_client();
    adhoc::reset_adhoc_host();
    finder_.reset();
    reset_network_pages();
    adhoc::reset_adhoc_log();
    MenuTest::TearDown();
  }

  // One frame of the page (from the snapshot given, else the client link's).
  void page(const adhoc::AdhocClientStatus* status = nullptr) {
    // Without this the searches would also find texts of earlier frames, and a check that
    // something is gone could not pass.
    painted().clear();
    layer().begin_frame();
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    // The scroll position is given anew for each frame, so the page stays where click_row last put
    // it.
    ImGui::SetNextWindowScroll(ImVec2(0.0f, scroll_));
    ImGui::Begin("##network page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    // The argument comes first, then fixed_; only when both are null does the page read the live
    // client link.
    if (status == nullptr) status = fixed_;
    if (status != nullptr) {
      draw_network_page(*status);
    } else {
      draw_network_page();
    }
    ImGui::End();
    layer().end_frame();
  }

  // Draws pages until check holds; false after 10 s.
  bool page_until(const std::function<bool()>& check, const adhoc::AdhocClientStatus* status = nullptr) {
    // The check runs straight after a draw, so once this returns true painted() still holds the
    // frame that satisfied it, and callers can read further rows without drawing again. The 20 ms
    // pause gives the link, server and discovery threads time to move on.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      page(status);
      if (check()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The value an info row paints under its label.
  std::string value_of(const std::string& label) const {
    // Relies on the paint order: a row's value is the very next entry after its label, and lies
    // lower. An entry at the same height or higher belongs to something else and gives "<no
    // value>". The answers in angle brackets match no expected text and name the label in a
    // failure message.
    const Painted* row = last(label);
    if (row == nullptr) return "<no row " + label + ">";
    const Painted* value = row + 1;
    if (value == painted().data() + painted().size() || value->position.y <= row->position.y) return "<no value>";
    return value->text;
  }

  // Scrolls the row with the text into the display, then clicks it.
  void click_row(const std::string& text, bool on_switch = false) {
    // The frames drawn here and during the click take no status argument. They show fixed_ or the
    // live link, not a snapshot the test passed to its own page() calls.
    page();
    const Painted* target = last(text);
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // line.
    ASSERT_NE(target, nullptr) << text;
    const float height = ImGui::GetIO().DisplaySize.y;
    // Rows in the lowest fifth count as out of reach too. On a display 272 high with scroll_ at 0,
    // a row at 400 is past 217.6, so scroll_ becomes 0 + 400 - 136 = 264 and the row comes to 136,
    // the middle. The maximum with 0 stops rows near the top from asking for a negative scroll.
    if (target->position.y < 0.0f || target->position.y > height * 0.8f) {
      scroll_ = std::max(0.0f, scroll_ + target->position.y - height * 0.5f);
      page();
      page();
      // The earlier pointer refers to a list that page() has since cleared, so the row is looked
      // up again, now with its new position.
      target = last(text);
      ASSERT_NE(target, nullptr) << text;
    }
    if (on_switch) {
      // A toggle flips under the mouse only on its switch.
      for (const Painted& entry : painted()) {
        // The switch is recognised by lying at exactly the height of the label. The loop may
        // replace target safely, since the replacement has that same height.
        if ((entry.text == "On" || entry.text == "Off") && entry.position.y == target->position.y) target = &entry;
      }
    }
    // Aims just inside the text's left edge at half its height. click_at draws its frames through
    // the callback, so the page sees the mouse go down and up.
    click_at(ImVec2(target->position.x + 2.0f, target->position.y + target->size * 0.5f), [&] { page(); });
    page();  // what the click changed, drawn whole
  }

  // The last painted entry with the text (a row after a header of the same
  // name).
  const Painted* last(const std::string& text) const {
    const Painted* found = nullptr;
    for (const Painted& entry : painted()) {
      if (entry.text == text) found = &entry;
    }
    return found;
  }

  // "On" or "Off" on the toggle row labelled label.
  std::string switch_of(const std::string& label) const {
    // A label can be painted more than once, for instance as a header. An occurrence with no "On"
    // or "Off" at its own height is passed over and the next one tried.
    for (const Painted& row : painted()) {
      if (row.text != label) continue;
      for (const Painted& entry : painted()) {
        if ((entry.text == "On" || entry.text == "Off") && entry.position.y == row.position.y) return entry.text;
      }
    }
    return "<no switch " + label + ">";
  }

  // Hosts from the page on a free pair of ports; answers P or 0.
  std::uint16_t host_from_page() {
    // Another program can take a port between free_port_pair() and the click, so a failed attempt
    // starts over with a new pair. The setting is written before the page is drawn, because the
    // click hosts on host_port.
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::uint16_t port = free_port_pair();
      if (port == 0) continue;
      current_settings().host_port = port;
      page();
      click_row("Host a session");
      if (adhoc::adhoc_is_hosting()) return port;
    }
    return 0;
  }

  // Kept between clicks within a test, so a later page() shows the part of the page the last click
  // needed.
  float scroll_ = 0.0f;
  // When set, the snapshot page() draws instead of the client link's: the
  // rows stay in place while a click takes its frames.
  const adhoc::AdhocClientStatus* fixed_ = nullptr;
  std::uint16_t discovery_port_ = 0;
  std::unique_ptr<adhoc::AdhocDiscovery> finder_;
};

// ---- Texts ----

TEST_F(NetworkPageTest, CountsSizesAndDurations) {
  // Up to 9999 the count is plain bytes; above that it is divided by 1024, with one decimal.
  // 10,000 / 1024 is 9.77, shown as 9.8 KB, and 9,999,999 is still KB. From 10,000,000 on the unit
  // is MB: 10,000,000 / 1,048,576 is 9.54, shown as 9.5.
  const struct {
    std::uint64_t bytes;
    const char* text;
  } sizes[] = {{0, "0 B"}, {9999, "9999 B"}, {10'000, "9.8 KB"}, {9'999'999, "9765.6 KB"}, {10'000'000, "9.5 MB"}};
  for (const auto& entry : sizes) EXPECT_EQ(bytes_text(entry.bytes), entry.text) << entry.bytes;
  // Units are cut off, not rounded: 59,999 ms is 59 s. From an hour on the seconds are dropped, so
  // 3725 s reads 1 h 2 min, and hours run past 24 without turning into days.
  const struct {
    std::uint64_t ms;
    const char* text;
  } durations[] = {{0, "0 s"},           {59'999, "59 s"},         {60'000, "1 min 0 s"}, {3'599'999, "59 min 59 s"},
                   {3'600'000, "1 h 0 min"}, {3'725'000, "1 h 2 min"}, {90'061'000, "25 h 1 min"}};
  for (const auto& entry : durations) EXPECT_EQ(duration_text(entry.ms), entry.text) << entry.ms;
  EXPECT_EQ(players_text(1), "1 player");
  EXPECT_EQ(players_text(0), "0 players");
  EXPECT_EQ(players_text(2), "2 players");
  // The record holds both packet counts first, then both byte counts: 3 in, 4 out, 20,000 bytes in
  // (19.5 KB), 5 bytes out.
  EXPECT_EQ(traffic_text(TrafficRecord{3, 4, 20'000, 5}), "in 3 (19.5 KB), out 4 (5 B)");
}

TEST_F(NetworkPageTest, ConnectionAndGroupTexts) {
  // One status is built up step by step, so each expectation depends on the fields set before it;
  // moving a block changes what the later ones check.
  adhoc::AdhocClientStatus status;
  EXPECT_EQ(connection_text(status), "Off line");
  status.server = "192.0.2.1";
  EXPECT_EQ(connection_text(status), "Off line") << "ad hoc play is off";
  current_settings().adhoc = true;
  EXPECT_EQ(connection_text(status), "Off line (the game is not on line)");
  status.server.clear();
  EXPECT_EQ(connection_text(status), "Off line") << "no server";

  status.link_state = 1;
  EXPECT_EQ(connection_text(status), "Connecting\xE2\x80\xA6");
  // The attempt shown is the one now running, so one failure reads as attempt 2.
  status.failed_attempts = 1;
  EXPECT_EQ(connection_text(status), "Reconnecting, attempt 2");
  status.last_error = "closed";
  EXPECT_EQ(connection_text(status), "Reconnecting, attempt 2 (closed)");
  // failed_attempts and last_error are still set here: once the link is up they no longer show.
  status.link_state = 2;
  EXPECT_EQ(connection_text(status), "On line");
  status.connected_ms = 61'000;
  EXPECT_EQ(connection_text(status), "On line for 1 min 1 s");

  EXPECT_EQ(group_text(status), "None");
  status.joining_group = "XVQ8W001";
  EXPECT_EQ(group_text(status), "Joining XVQ8W001\xE2\x80\xA6");
  // joining_group is still set, and the joined group wins. The player count includes this player,
  // so no peers gives 1 and the two peers added next give 3.
  status.joined_group = "XVQ8W001";
  EXPECT_EQ(group_text(status), "XVQ8W001, 1 player");
  status.peers.resize(2);
  status.group_lost_ms = 4'000;
  EXPECT_EQ(group_text(status), "XVQ8W001, 3 players, rejoining for 4 s");
}

TEST_F(NetworkPageTest, HallNames) {
  // Only the prefix XVQ8W followed by exactly three digits is a hall. Its number is those digits
  // plus one, padded to two places: 000 is Hall 01, 009 is Hall 10, 099 is Hall 100. A name that
  // is too short or too long, holds a letter among the digits or has another prefix is shown
  // unchanged.
  const struct {
    const char* group;
    const char* shown;
  } cases[] = {{"XVQ8W000", "Hall 01"}, {"XVQ8W009", "Hall 10"},   {"XVQ8W099", "Hall 100"},
               {"XVQ8W00", "XVQ8W00"},  {"XVQ8W0000", "XVQ8W0000"}, {"XVQ8W0a0", "XVQ8W0a0"},
               {"XVQ8W00x", "XVQ8W00x"}, {"AVQ8W000", "AVQ8W000"},   {"", ""}};
  for (const auto& entry : cases) EXPECT_EQ(hall_display_name(entry.group), entry.shown) << entry.group;
  EXPECT_EQ(hosted_address_text("192.0.2.5", 27312), "192.0.2.5");
  EXPECT_EQ(hosted_address_text("192.0.2.5", 27400), "192.0.2.5:27400");
}

// ---- The overlay ----

TEST_F(NetworkPageTest, OverlayFlagFollowsTheSwitchOnFirstUse) {
  // The value is compared as text, not as a number: unset, empty and exactly "0" mean off,
  // anything else means on, so "00" switches it on.
  const struct {
    const char* value;
    bool on;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}, {"00", true}};
  for (const auto& entry : cases) {
    if (entry.value == nullptr) {
      ::unsetenv("FARROW_ADHOC_OVERLAY");
    } else {
      ::setenv("FARROW_ADHOC_OVERLAY", entry.value, 1);
    }
    // Forgets the remembered answer, so that each case reads the environment anew.
    reset_network_overlay_flag();
    EXPECT_EQ(network_overlay_flag(), entry.on) << (entry.value != nullptr ? entry.value : "unset");
  }
  // Read once: a later change of the environment does not count.
  ::setenv("FARROW_ADHOC_OVERLAY", "0", 1);
  EXPECT_TRUE(network_overlay_flag());
}

TEST_F(NetworkPageTest, OverlayLines) {
  adhoc::AdhocClientStatus status;
  status.link_state = 2;
  status.joined_group = "XVQ8W000";
  // A peer without a last-heard time shows "-"; the next one's 2500 ms is cut to 2 s.
  status.peers.push_back(adhoc::AdhocPeerStatus{mac_of(1), "Moss", 0, std::nullopt});
  status.peers.push_back(adhoc::AdhocPeerStatus{mac_of(2), "Wren", 0, 2'500});
  // Only one of these three counts as a stream: the PDP socket is of the other kind and the last
  // PTP socket is merely listening. The 2/3 for the links comes from the two counters set below,
  // not from this list.
  status.sockets.push_back(adhoc::AdhocSocketStatus{"PDP", 1, 300, "established"});
  status.sockets.push_back(adhoc::AdhocSocketStatus{"PTP", 2, 301, "established"});
  status.sockets.push_back(adhoc::AdhocSocketStatus{"PTP", 3, 302, "listening"});
  status.linked_sockets = 2;
  status.socket_count = 3;
  status.packets_in_per_s = 7;
  status.bytes_in_per_s = 700;
  const auto draw = [&] {
    painted().clear();
    layer().begin_frame();
    draw_network_overlay(status);
    layer().end_frame();
  };
  draw();
  EXPECT_TRUE(shows("On line"));
  EXPECT_TRUE(shows("Group: XVQ8W000, 3 players"));
  EXPECT_TRUE(shows("  Moss  -"));
  EXPECT_TRUE(shows("  Wren  2 s"));
  EXPECT_TRUE(shows("Links 2/3, streams 1"));
  EXPECT_TRUE(shows("/s in 7 (700 B), out 0 (0 B)"));
  // rfind with position 0 can only match at the start, so a result of 0 means "begins with". These
  // two loops check that no line begins that way while the problem counters are zero and nothing
  // is hosted.
  for (const Painted& entry : painted()) EXPECT_NE(entry.text.rfind("Dropped", 0), 0u) << entry.text;
  for (const Painted& entry : painted()) EXPECT_NE(entry.text.rfind("Hosting", 0), 0u) << entry.text;

  status.timeouts = 2;
  draw();
  EXPECT_TRUE(shows("Dropped 0, timeouts 2"));
  const Painted* line = find("Dropped 0, timeouts 2");
  ASSERT_NE(line, nullptr);
  EXPECT_FLOAT_EQ(line->size, 0.75f * layer().font_size);
  // Traffic from outside the group is counted apart, and alone shows the line.
  status.timeouts = 0;
  status.dropped_not_peer = 9;
  draw();
  EXPECT_TRUE(shows("Dropped 0, 9 not from a peer, timeouts 0"));

  // The per-flip driver draws it while the flag is on.
  network_overlay_flag() = true;
  // This draws the live link's status, not the snapshot above. The live link is in no group, so
  // "Group: None" tells this overlay apart from the earlier ones.
  ASSERT_TRUE(overlay());
  EXPECT_TRUE(shows("Group: None"));
  network_overlay_flag() = false;
  overlay();
  EXPECT_FALSE(shows("Group: None"));
}

// ---- The page ----

TEST_F(NetworkPageTest, TheMenuDrawsThePageInTheNetworkSection) {
  MenuState state;
  state.section = kSectionNetwork;
  menu_frame(state);
  EXPECT_TRUE(shows("Play together"));
  EXPECT_TRUE(shows("Host a session"));
  EXPECT_TRUE(shows("Join a session"));
  EXPECT_TRUE(shows("Troubleshooting"));
}

TEST_F(NetworkPageTest, StatusRows) {
  adhoc::AdhocClientStatus status;
  status.nickname = "Pip";
  status.peers.push_back(adhoc::AdhocPeerStatus{mac_of(0xab), "", 0, std::nullopt});
  status.peers.push_back(adhoc::AdhocPeerStatus{mac_of(2), "Wren", 0, 3'000});
  status.dropped = 4;
  status.reconnects = 1;
  // Drawing the page is what makes discovery start listening, so this waits over several frames.
  // The text names UDP 27314 although finder_ was given the port chosen in SetUp.
  ASSERT_TRUE(page_until([&] { return value_of("Discovery") == "Listening on UDP 27314, 0 hosts heard"; }, &status))
      << "the page asks discovery to listen: " << value_of("Discovery");
  EXPECT_EQ(value_of("Connection"), "Off line");
  EXPECT_FALSE(shows("Server address"));
  EXPECT_EQ(value_of("You"), "address made up on first use   Pip");
  EXPECT_EQ(value_of("Group"), "None");
  // A peer without a nickname gets the label "Player", so that its address still has a row to
  // stand under.
  EXPECT_EQ(value_of("Player"), "02:00:00:00:00:ab   not heard yet");
  EXPECT_EQ(value_of("Wren"), "02:00:00:00:00:02   heard 3 s ago");
  EXPECT_FALSE(shows("Relay links"));
  EXPECT_EQ(value_of("Per second"), "in 0 (0 B), out 0 (0 B)");
  EXPECT_EQ(value_of("Since start"), "in 0 (0 B), out 0 (0 B)");
  EXPECT_EQ(value_of("Problems"), "4 datagrams dropped, 0 calls timed out, 1 reconnections");
  EXPECT_FALSE(shows("Saved"));

  current_settings().mac = "02:11:22:33:44:55";
  status.server_endpoint = "127.0.0.1:27400";
  status.sockets.push_back(adhoc::AdhocSocketStatus{"PTP", 1, 301, "established", mac_of(3), true, 302, true});
  status.sockets.push_back(adhoc::AdhocSocketStatus{"PDP", 2, 300, "open"});
  status.linked_sockets = 1;
  status.socket_count = 2;
  status.packets_out = 12;
  status.bytes_out = 12'000;
  page(&status);
  EXPECT_EQ(value_of("Server address"), "127.0.0.1:27400");
  EXPECT_EQ(value_of("You"), "02:11:22:33:44:55   Pip");
  EXPECT_EQ(value_of("PTP 301"), "established   02:00:00:00:00:03 port 302");
  EXPECT_EQ(value_of("PDP 300"), "open");
  EXPECT_EQ(value_of("Relay links"), "1 of 2 up");
  EXPECT_EQ(value_of("Since start"), "in 0 (0 B), out 12 (11.7 KB)");
  // These datagrams are counted apart: the 4 dropped stay 4 and the new number gets its own
  // phrase.
  status.dropped_not_peer = 100'000;
  page(&status);
  EXPECT_EQ(value_of("Problems"), "4 datagrams dropped, 100000 not from a peer, 0 calls timed out, 1 reconnections");
}

TEST_F(NetworkPageTest, ReconnectAndDisconnectAreLockedWithoutALinkOrAGroup) {
  adhoc::AdhocClientStatus status;
  page(&status);
  ASSERT_NE(find("Reconnect now"), nullptr);
  EXPECT_EQ(find("Reconnect now")->colour, colour::locked);
  EXPECT_EQ(find("Disconnect")->colour, colour::locked);
  // A link that is still connecting is enough to unlock "Reconnect now", and a group still being
  // joined is enough for "Disconnect".
  status.link_state = 1;
  status.joining_group = "XVQ8W002";
  page(&status);
  EXPECT_EQ(find("Reconnect now")->colour, colour::text);
  EXPECT_EQ(find("Disconnect")->colour, colour::danger);
  status.joining_group.reset();
  status.joined_group = "XVQ8W002";
  page(&status);
  EXPECT_EQ(find("Disconnect")->colour, colour::danger);
}

TEST_F(NetworkPageTest, TracingAndOverlayToggles) {
  ::unsetenv("FARROW_TRACE_ADHOC");
  // The variable is removed before the reset, so a value from the developer's shell cannot have
  // tracing on at the start.
  adhoc::reset_adhoc_log();
  ASSERT_FALSE(adhoc::adhoc_tracing_enabled());
  adhoc::AdhocClientStatus status;
  page(&status);
  EXPECT_EQ(switch_of("Log every call and packet"), "Off");
  click_row("Log every call and packet", true);
  EXPECT_TRUE(adhoc::adhoc_tracing_enabled());
  EXPECT_EQ(switch_of("Log every call and packet"), "On");
  // Changes the state behind the page's back, to check that the switch shows the real tracing
  // state and not a copy the page keeps.
  adhoc::set_adhoc_tracing(false);
  page(&status);
  EXPECT_EQ(switch_of("Log every call and packet"), "Off");
  // The focused row's help names the switch as the player writes it.
  EXPECT_EQ(layer().description.rfind("The same as FARROW_TRACE_ADHOC=1: every ad hoc call", 0), 0u)
      << layer().description;

  EXPECT_FALSE(network_overlay_flag());
  click_row("Network overlay", true);
  EXPECT_TRUE(network_overlay_flag());
  EXPECT_EQ(std::string::npos, settings_file().find("overlay")) << "never saved";
}

TEST_F(NetworkPageTest, SaveNetworkLogWritesIntoTheLogsFolderOrSaysWhyNot) {
  adhoc::AdhocClientStatus status;
  page(&status);
  // Capturing starts before the click because the line is printed while the click is handled.
  CaptureStdout();
  click_row("Save network log");
  std::string out = GetCapturedStdout();
  const std::filesystem::path logs = data_ / "logs";
  const std::string message = saved_network_log_message();
  ASSERT_EQ(message.rfind((logs / "adhoc-").string(), 0), 0u) << message;
  EXPECT_TRUE(std::filesystem::is_regular_file(message));
  EXPECT_EQ(out, "[adhoc] network log: " + message + "\n");
  EXPECT_EQ(value_of("Saved"), message);

  // A file where the folder should be.
  std::filesystem::remove_all(logs);
  std::ofstream(logs) << "in the way";
  CaptureStdout();
  click_row("Save network log");
  out = GetCapturedStdout();
  EXPECT_EQ(saved_network_log_message(), "Could not write to " + logs.string());
  EXPECT_EQ(out, "[adhoc] network log: Could not write to " + logs.string() + "\n");
  EXPECT_EQ(value_of("Saved"), "Could not write to " + logs.string());
}

TEST_F(NetworkPageTest, SettingsRowsAndRestoringDefaults) {
  ::setenv("FARROW_ADHOC_NICKNAME", "Env", 1);
  // The settings are reset after the variable is set, so that they take the nickname from it. That
  // override is why the Nickname row is locked and why restoring the defaults leaves it alone.
  reset_settings_for_testing();
  Settings& settings = current_settings();
  settings.adhoc = true;
  settings.server = "192.0.2.8";
  settings.mac = "02:11:22:33:44:55";
  settings.recent = {"192.0.2.9"};
  adhoc::AdhocClientStatus status;
  page(&status);
  EXPECT_EQ(switch_of("Ad hoc play"), "On");
  EXPECT_EQ(find("Nickname")->colour, colour::locked);

  // A confirmed server edit, an emptied one included, is stored and saved.
  text_row_state("server").keyboard_result = "example.org:27400";
  page(&status);
  EXPECT_EQ(current_settings().server, "example.org:27400");
  EXPECT_NE(settings_file().find("network.server=example.org:27400"), std::string::npos) << settings_file();
  text_row_state("server").keyboard_result = "";
  page(&status);
  EXPECT_EQ(current_settings().server, "");

  // The emptied edit left no server, so one is put back to give the restore something to clear.
  current_settings().server = "192.0.2.8";
  click_row("Restore network defaults");
  EXPECT_FALSE(current_settings().adhoc);
  EXPECT_EQ(current_settings().server, "");
  EXPECT_EQ(current_settings().nickname, "Env") << "overridden: left alone";
  EXPECT_EQ(current_settings().mac, "02:11:22:33:44:55");
  EXPECT_EQ(current_settings().recent, std::vector<std::string>{"192.0.2.9"});
  EXPECT_NE(settings_file().find("network.adhoc=0"), std::string::npos) << settings_file();
  EXPECT_EQ(switch_of("Ad hoc play"), "Off");
  click_row("Ad hoc play", true);
  EXPECT_TRUE(current_settings().adhoc);
}

// ---- Play together ----

TEST_F(NetworkPageTest, HeardRecentAndTypedSessions) {
  // Another program announces its session on loopback.
  adhoc::AdhocDiscovery other(loopback_seams(discovery_port_));
  // The port is only announced and nothing in this test serves on it. The rows checked here come
  // from the announcement and the settings, not from a connection.
  const std::uint16_t port = 27400;
  other.start_announcing(port, [] {
    adhoc::Announcement announcement;
    announcement.name = "Wren";
    announcement.product_code = "TQWZ73461";
    announcement.players = 1;
    return announcement;
  });
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Settings& settings = current_settings();
  // The announced address is also in the recent list, to check that one host does not get two
  // rows.
  settings.recent = {address, "192.0.2.9"};
  ASSERT_TRUE(page_until([&] { return shows("Join Wren   " + address + ", 1 player"); }));
  EXPECT_FALSE(shows("On this network"));
  EXPECT_TRUE(shows("Join 192.0.2.9   recent"));
  EXPECT_FALSE(shows("Join " + address + "   recent")) << "listed once, as the heard host";
  EXPECT_TRUE(shows("Host Wren"));
  EXPECT_EQ(value_of("Host Wren").rfind(address + ", 1 player, TQWZ73461, heard ", 0), 0u);

  // "Joined" needs both ad hoc play switched on and the server equal to the row's address. The
  // steps below turn the switch off and then change the address, one after the other.
  settings.adhoc = true;
  settings.server = address;
  page();
  EXPECT_TRUE(shows("Joined Wren   " + address + ", 1 player"));
  settings.adhoc = false;
  page();
  EXPECT_TRUE(shows("Join Wren   " + address + ", 1 player"));
  settings.adhoc = true;
  settings.server = "192.0.2.9";
  page();
  EXPECT_TRUE(shows("Joined 192.0.2.9   recent"));

  // The Address row: empty joins nothing; an address is joined and the row
  // cleared.
  settings.adhoc = false;
  // An empty result must leave the server set above as it was, unlike the server row, where an
  // empty edit clears the setting.
  text_row_state("join_address").keyboard_result = "";
  page();
  EXPECT_EQ(current_settings().server, "192.0.2.9");
  const std::string typed = "127.0.0.1:" + std::to_string(free_port_pair());
  text_row_state("join_address").keyboard_result = typed;
  page();
  EXPECT_EQ(current_settings().server, typed);
  EXPECT_TRUE(current_settings().adhoc);
  EXPECT_EQ(current_settings().recent.front(), typed);
  page();
  EXPECT_EQ(std::string(text_row_state("join_address").buffer), "");

  // Joining a heard host.
  click_row("Join Wren   " + address + ", 1 player");
  EXPECT_EQ(current_settings().server, address);
  EXPECT_TRUE(current_settings().adhoc);
  EXPECT_TRUE(shows("Joined Wren   " + address + ", 1 player"));

  // While this program hosts, its link is on its own server: no "Joined".
  ASSERT_NE(host_from_page(), 0);
  // The settings are changed only after hosting has begun, so they name the heard host while this
  // program runs its own server. Settings alone would give "Joined"; hosting has to overrule them.
  current_settings().server = address;
  current_settings().adhoc = true;
  page();
  EXPECT_TRUE(shows("Join Wren   " + address + ", 1 player"));
  other.shutdown();
}

TEST_F(NetworkPageTest, HostingCopiesAnAddressAndStoppingForgetsIt) {
  const std::string why_not = testing_support::prepare_window_environment();
  if (!why_not.empty()) {
    // On a CI run a missing window environment is a failure, so the clipboard checks cannot drop
    // out unnoticed; elsewhere the test is skipped.
    if (testing_support::ci_run()) FAIL() << why_not;
    FARROW_SKIP_FOR_MISSING(why_not);
  }
  ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
  const std::uint16_t port = host_from_page();
  ASSERT_NE(port, 0);
  page();
  EXPECT_EQ(value_of("Hosting"),
            "0 players connected. Everyone now enters the online lobby and picks the same hall.");
  const std::string row = "192.0.2.5:" + std::to_string(port) + "   Local network (eth9)";
  ASSERT_TRUE(shows(row));
  EXPECT_FALSE(shows("Copied"));
  click_row(row);
  char* clipboard = SDL_GetClipboardText();
  EXPECT_EQ(std::string(clipboard), "192.0.2.5:" + std::to_string(port));
  // SDL hands over an allocated copy that the caller must release with SDL_free.
  SDL_free(clipboard);
  EXPECT_EQ(value_of("Copied"), "192.0.2.5:" + std::to_string(port));
  EXPECT_EQ(find("Stop hosting")->colour, colour::danger);

  click_row("Stop hosting");
  EXPECT_FALSE(adhoc::adhoc_is_hosting());
  EXPECT_FALSE(shows("Copied"));
  EXPECT_TRUE(shows("Host a session"));

  // On the default port the bare address (when this machine lets us have
  // the port now).
  current_settings().host_port = adhoc::kDefaultServerPort;
  // The default port may belong to another program here, and could still be taken between this
  // check and the click. In both cases this part is passed over and not counted as a failure.
  if (port_free(SOCK_STREAM, adhoc::kDefaultServerPort) && port_free(SOCK_STREAM, adhoc::kDefaultServerPort + 1)) {
    click_row("Host a session");
    if (adhoc::adhoc_is_hosting()) {
      page();
      click_row("192.0.2.5   Local network (eth9)");
      clipboard = SDL_GetClipboardText();
      EXPECT_EQ(std::string(clipboard), "192.0.2.5");
      SDL_free(clipboard);
      EXPECT_EQ(value_of("Copied"), "192.0.2.5");
      adhoc::adhoc_host_stop();
    }
  }
  SDL_QuitSubSystem(SDL_INIT_VIDEO);

  // No interface: nothing to copy.
  network_page_services().interfaces = [] { return std::vector<adhoc::NetInterface>{}; };
  ASSERT_NE(host_from_page(), 0);
  page();
  EXPECT_EQ(value_of("Your addresses"), "No network is connected");
}

TEST_F(NetworkPageTest, ABusyPortShowsWhyHostingFailed) {
  adhoc::AdhocServer other;
  std::uint16_t port = 0;
  // A real server holds the port, so hosting from the page meets a genuine conflict. Starting is
  // retried with new pairs, and port stays 0 if none could be taken.
  for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
    const std::uint16_t candidate = free_port_pair();
    if (candidate != 0 && other.start(adhoc::AdhocServerOptions{candidate, false})) port = candidate;
  }
  ASSERT_NE(port, 0);
  current_settings().host_port = port;
  page();
  click_row("Host a session");
  EXPECT_FALSE(adhoc::adhoc_is_hosting());
  EXPECT_EQ(value_of("Cannot host"), "TCP port " + std::to_string(port) + " is in use by another program");
  other.stop();
}

TEST_F(NetworkPageTest, AHostedSessionListsItsPlayersAndTheirHalls) {
  const std::uint16_t port = host_from_page();
  ASSERT_NE(port, 0);
  adhoc::AdhocClient player;
  // A client link of its own plays the second person; the program's shared link is left
  // unconfigured.
  player.configure(adhoc::LinkConfig{"127.0.0.1:" + std::to_string(port), "Moss", mac_of(9), "TQWZ73461"});
  ASSERT_TRUE(page_until([&] {
    return value_of("Hosting") == "1 player connected. Everyone now enters the online lobby and picks the same hall.";
  }));
  ASSERT_TRUE(page_until([&] { return shows("Moss"); }));
  EXPECT_EQ(value_of("Moss"), "127.0.0.1   not in a hall");
  // Only the start is compared, because the time the server has been up follows and changes from
  // frame to frame.
  EXPECT_TRUE(value_of("Server").rfind("TCP " + std::to_string(port) + " and " + std::to_string(port + 1) + ", up ",
                                       0) == 0)
      << value_of("Server");
  painted().clear();
  layer().begin_frame();
  // The snapshot is empty, so the "Hosting" line can only come from the running host.
  draw_network_overlay(adhoc::AdhocClientStatus{});
  layer().end_frame();
  EXPECT_TRUE(shows("Hosting: 1 player"));
  player.join_group("XVQ8W000");
  EXPECT_TRUE(page_until([&] { return value_of("Moss") == "127.0.0.1   Hall 01"; })) << value_of("Moss");
  player.shutdown();
}

TEST_F(NetworkPageTest, ReconnectAndDisconnectReachTheClientLink) {
  const std::uint16_t port = host_from_page();
  ASSERT_NE(port, 0);
  // This is the program's shared link, the one page() draws when it is given no snapshot, so a
  // button press on the page acts on it.
  adhoc::AdhocClient& link = adhoc::AdhocClient::instance();
  link.configure(adhoc::LinkConfig{"127.0.0.1:" + std::to_string(port), "Pip", mac_of(4), "TQWZ73461"});
  link.join_group("XVQ8W003");
  ASSERT_TRUE(page_until([&] { return value_of("Group") == "XVQ8W003, 1 player"; })) << value_of("Group");
  // The hosted server lists the player a little later, one row more above
  // the buttons: wait for it so nothing moves under the click.
  ASSERT_TRUE(page_until([&] { return value_of("Pip") == "127.0.0.1   Hall 04"; })) << value_of("Pip");
  ASSERT_EQ(last("Disconnect")->colour, colour::danger);
  adhoc::AdhocClientStatus joined = link.status();
  // fixed_ points at a local, so it is set to null right after the click. That also lets the waits
  // below see the live link; with the frozen snapshot still in place the group would never turn to
  // "None".
  fixed_ = &joined;
  click_row("Disconnect");
  fixed_ = nullptr;
  EXPECT_TRUE(page_until([&] { return value_of("Group") == "None"; })) << value_of("Group");
  EXPECT_EQ(last("Disconnect")->colour, colour::locked);

  // Waits for the link and for the server's list of players, so no row changes height before the
  // next click.
  ASSERT_TRUE(page_until([&] {
    return connection_text(link.status()).rfind("On line", 0) == 0 && value_of("Pip") == "127.0.0.1   not in a hall";
  })) << value_of("Pip");
  adhoc::AdhocClientStatus linked = link.status();
  // Compared with the counter from before the click, since only an increase shows that this click
  // made the link reconnect.
  const std::uint64_t before = linked.reconnects;
  fixed_ = &linked;
  click_row("Reconnect now");
  fixed_ = nullptr;
  EXPECT_TRUE(page_until([&] { return link.status().reconnects > before; }));
  link.stop();
}

}  // namespace
}  // namespace velmora::ui::testing
