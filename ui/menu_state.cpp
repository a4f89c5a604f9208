// The menu frame, the entry points the flip hook uses and the per-flip
// driver of what the UI draws over the running game.

#include "ui/menu_state.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <utility>
#include <vector>

#include "adhoc/register_adhoc.h"
#include "base/clock.h"
#include "core/game_profile.h"
#include "ui/dialog_overlays.h"
#include "ui/layer.h"
#include "ui/menu_controls.h"
#include "ui/menu_video.h"
#include "ui/saves_screens.h"
#include "ui/texture_pack_import.h"

namespace velmora::ui {

namespace {

using Seconds = std::chrono::duration<double>;

constexpr double kHintSeconds = 12.0;
constexpr double kScreenshotNoticeSeconds = 3.0;
// The share of the display a notice may take across.
constexpr float kNoticeShare = 0.8f;

// One notice of the banner at the top. Its time runs from the first frame
// that shows it: a notice that waits for room (or for the game window to
// come up) loses none of it.
struct Notice {
  std::string text;
  double seconds = 0.0;
  bool passing = false;  // shown with show_notice: a newer one replaces it
  bool shown = false;
  tandril::TimePoint end{};
};

// The process-wide values of the menu: the unpaused menu's record, when the
// menu last opened, the hint's start and the notices.
struct MenuGlobals {
  MenuState unpaused;
  bool open = false;
  bool quit_requested = false;
  tandril::TimePoint opened_at{};
  bool hint_started = false;
  tandril::TimePoint hint_start{};
  // Set once the hint can never show again this run (seen, or its time ran
  // out), so a flip without UI reads no setting.
  bool hint_over = false;
  // The passing notice first, then the queued ones in the order they came;
  // the banner shows the leading ones that fit.
  std::vector<Notice> notices;
};

MenuGlobals& globals() {
  static MenuGlobals state;
  return state;
}

double seconds_between(tandril::TimePoint from, tandril::TimePoint to) { return Seconds(to - from).count(); }

bool slot_true(const std::function<bool()>& slot) { return slot && slot(); }

void set_game_input(bool on) {
  const LayerBackend& backend = layer().backend;
  if (backend.set_game_input_enabled) backend.set_game_input_enabled(on);
}

// Opening the menu either way marks the first-run hint as seen.
void mark_hint_seen() {
  globals().hint_over = true;
  if (setting_bool("ui.menu_hint_seen")) return;
  set_setting_bool("ui.menu_hint_seen", true);
  save_menu_settings();
}

// A banner holding one hint-bar item or one text, faded by alpha.
void draw_hint_banner(double alpha) {
  if (begin_banner_window("##hint", alpha, false)) hint_bar({{4, "Settings and pause"}});
  end_banner_window();
}

// The moment the given seconds after now.
tandril::TimePoint seconds_after(tandril::TimePoint now, double seconds) {
  return now + std::chrono::duration_cast<tandril::TimePoint::duration>(Seconds(seconds));
}

// Forgets the notices whose time is up; true when any is left to show.
bool notices_waiting(tandril::TimePoint now) {
  std::vector<Notice>& notices = globals().notices;
  std::erase_if(notices, [now](const Notice& notice) { return notice.shown && notice.end <= now; });
  return !notices.empty();
}

// The height of a notice's text wrapped at width.
float notice_height(const std::string& text, float width) {
  return ImGui::GetFont()->CalcTextSizeA(font(), FLT_MAX, width, text.data(), text.data() + text.size()).y;
}

// The notices in the banner at the top centre, one above the other with a
// rule between two: the leading ones whose texts fit the display's height
// less a margin of F above and below (the first always), each faded in its
// last second; the others wait for room. A notice's time starts as it first
// shows (inside a frame).
void draw_notices(tandril::TimePoint now) {
  if (!notices_waiting(now)) return;
  std::vector<Notice>& notices = globals().notices;
  const float f = font();
  const float gap = twentieths(8.0f), rule = std::max(twentieths(1.0f), 1.0f);
  const float room = ImGui::GetIO().DisplaySize.y - 3.0f * f;  // the margins and the banner's padding

  // How many fit, and the width they share: a wider text added only
  // shortens the ones above it.
  std::size_t count = 0;
  float width = 0.0f, height = 0.0f;
  for (std::size_t i = 0; i < notices.size(); ++i) {
    const float wider = std::max(width, notice_text_width(notices[i].text));
    float total = static_cast<float>(i) * (2.0f * gap + rule);
    for (std::size_t j = 0; j <= i; ++j) total += notice_height(notices[j].text, wider);
    if (i > 0 && total > room) break;
    count = i + 1;
    width = wider;
    height = total;
  }
  double alpha = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    Notice& notice = notices[i];
    if (!notice.shown) {
      notice.shown = true;
      notice.end = seconds_after(now, notice.seconds);
    }
    alpha = std::max(alpha, std::min(seconds_between(now, notice.end), 1.0));
  }

  // An auto-sized window has no width of its own to wrap at: the texts'
  // width goes in as the window's content width.
  ImGui::SetNextWindowContentSize(ImVec2(width, 0.0f));
  if (begin_banner_window("##notice", alpha, true)) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    float y = start.y;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) {
        y += gap;
        list->AddRectFilled(ImVec2(start.x, y), ImVec2(start.x + width, y + rule), colour::separator);
        y += rule + gap;
      }
      // The banner fades as a whole by the latest end; a notice that ends
      // sooner fades its own text before.
      const double own = std::clamp(seconds_between(now, notices[i].end), 0.0, 1.0);
      const auto a = static_cast<ImU32>(std::lround(255.0 * (alpha > 0.0 ? std::min(own / alpha, 1.0) : 0.0)));
      const ImU32 text_colour = (colour::text & ~IM_COL32_A_MASK) | (a << IM_COL32_A_SHIFT);
      paint_text(list, f, ImVec2(start.x, y), text_colour, notices[i].text, width);
      y += notice_height(notices[i].text, width);
    }
    ImGui::Dummy(ImVec2(width, height));
  }
  end_banner_window();
}

// A finished screenshot's text becomes the notice.
void take_screenshot_notice() {
  const LayerBackend& backend = layer().backend;
  if (!backend.take_screenshot_result) return;
  std::string result = backend.take_screenshot_result();
  if (!result.empty()) show_notice(std::move(result), kScreenshotNoticeSeconds);
}

}  // namespace

bool layer_attached() {
  const Layer& ui = layer();
  return ui.renderer != nullptr || static_cast<bool>(ui.backend.new_frame);
}

MenuServices& menu_services() {
  static MenuServices services;
  return services;
}

void reset_menu_services() {
  menu_services() = MenuServices{};
  menu_screens() = MenuScreens{};
  controls_services() = ControlsServices{};
}

MenuScreens& menu_screens() {
  static MenuScreens screens;
  return screens;
}

bool setting_bool(std::string_view key) {
  const MenuServices& services = menu_services();
  if (!services.setting) return false;
  const std::string text = services.setting(key);
  return text == "1" || text == "true";
}

void set_setting_bool(std::string_view key, bool value) {
  const MenuServices& services = menu_services();
  if (services.set_setting) services.set_setting(key, value ? "1" : "0");
}

int setting_int(std::string_view key) {
  const MenuServices& services = menu_services();
  if (!services.setting) return 0;
  const std::string text = services.setting(key);
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return end == text.c_str() ? 0 : static_cast<int>(value);
}

void set_setting_int(std::string_view key, int value) {
  const MenuServices& services = menu_services();
  if (services.set_setting) services.set_setting(key, std::to_string(value));
}

void save_menu_settings() {
  const MenuServices& services = menu_services();
  if (services.save_settings) services.save_settings();
}

void reset_menu_state() {
  globals() = MenuGlobals{};
  reset_text_rows();
  reset_dialog_overlays();
  reset_video_page_state();
  reset_saves_screens();
  reset_texture_pack_import();
}

// ---- Entry points ----

bool menu_is_open() { return globals().open; }

bool menu_requested() {
  if (!layer_attached()) return false;
  if (keyboard_active() || choice_active()) return false;
  Layer& ui = layer();
  // Both are taken on every call, so a tap and L3+R3 in one frame open once.
  const bool tap = slot_true(ui.backend.take_touch_menu_tap);
  const bool request = ui.take_open_request();
  return tap || request;
}

bool menu_pauses_game() {
  return setting_bool(adhoc::adhoc_session_active() ? "ui.menu_pause_multiplayer" : "ui.menu_pause");
}

void log_menu_closed(bool quitting) {
  char line[96];
  std::snprintf(line, sizeof line, "[menu] closed after %.1f s%s\n",
                seconds_between(globals().opened_at, tandril::steady_now()), quitting ? "; quitting" : "");
  std::cout << line << std::flush;
}

bool run_menu() {
  mark_hint_seen();
  std::cout << "[menu] opened; the game is paused\n" << std::flush;
  globals().opened_at = tandril::steady_now();
  Layer& ui = layer();
  set_game_input(false);
  ui.set_menu_mode(true);
  MenuState state;
  state.paused = true;
  state.section = kSectionVideo;
  state.reset_focus = true;
  const bool ended_normally = ui.run_modal([&state] { return state.draw(); }, true);
  ui.set_menu_mode(false);
  set_game_input(true);
  log_menu_closed(state.quitting);
  // The run ends: a pack copy still running stops before the exit.
  if (!ended_normally || state.quitting) stop_texture_pack_import();
  return ended_normally && !state.quitting;
}

void open_menu_unpaused() {
  MenuGlobals& menu = globals();
  if (menu.open) return;
  mark_hint_seen();
  std::cout << "[menu] opened; the game keeps running\n" << std::flush;
  menu.opened_at = tandril::steady_now();
  set_game_input(false);
  layer().set_menu_mode(true);
  menu.unpaused = MenuState{};
  menu.unpaused.paused = false;
  menu.unpaused.section = kSectionVideo;
  menu.unpaused.reset_focus = true;
  menu.open = true;
}

bool take_quit_request() { return std::exchange(globals().quit_requested, false); }

void show_notice(std::string text, double seconds) {
  std::vector<Notice>& notices = globals().notices;
  if (!notices.empty() && notices.front().passing) notices.erase(notices.begin());
  notices.insert(notices.begin(), Notice{std::move(text), seconds, true, false, {}});
}

void queue_notice(std::string text, double seconds) {
  std::vector<Notice>& notices = globals().notices;
  for (Notice& notice : notices) {
    if (notice.passing || notice.text != text) continue;
    // The same again: its time starts anew.
    notice.seconds = seconds;
    if (notice.shown) notice.end = seconds_after(tandril::steady_now(), seconds);
    return;
  }
  notices.push_back(Notice{std::move(text), seconds, false, false, {}});
}

float notice_text_width(const std::string& text) {
  const float f = font();
  const float widest = ImGui::GetFont()->CalcTextSizeA(f, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
  // The banner's padding is 0.8F on each side.
  const float cap = std::max(kNoticeShare * ImGui::GetIO().DisplaySize.x - 1.6f * f, f);
  // A pixel to spare, so the widest line does not wrap on rounding.
  return std::min(std::ceil(widest) + 1.0f, cap);
}

// ---- The per-flip driver ----

namespace {

// What the UI draws over the game in one frame; false when it began none.
bool draw_over_game(bool script_frame) {
  if (!layer_attached()) return false;
  Layer& ui = layer();
  if (script_frame && ui.backend.input_script_frame) ui.backend.input_script_frame();
  MenuGlobals& menu = globals();
  const MenuScreens& screens = menu_screens();

  if (!menu.open && keyboard_active()) {
    ui.begin_frame();
    draw_keyboard();
    ui.end_frame();
    return true;
  }
  const bool choice = choice_active();
  if (choice && !menu.open) {
    ui.begin_frame();
    draw_choice();
    ui.end_frame();
    return true;
  }

  const tandril::TimePoint now = tandril::steady_now();
  double hint_left = 0.0;
  if (!choice && !menu.open && !menu.hint_over) {
    if (setting_bool("ui.menu_hint_seen")) {
      menu.hint_over = true;
    } else {
      if (!menu.hint_started) {
        menu.hint_started = true;
        menu.hint_start = now;
      }
      hint_left = kHintSeconds - seconds_between(menu.hint_start, now);
      if (hint_left <= 0.0) menu.hint_over = true;
    }
  }
  take_screenshot_notice();
  const bool notices = notices_waiting(now);

  const bool network = slot_true(screens.network_overlay_on);
  const bool touch = !menu.open && slot_true(ui.backend.touch_controls_visible);
  if (hint_left <= 0.0 && !notices && !network && !touch && !menu.open) return false;

  ui.begin_frame();
  if (touch && screens.draw_touch_overlay) screens.draw_touch_overlay();
  if (hint_left > 0.0) draw_hint_banner(hint_left);
  // The open menu draws the notices itself, over its page.
  if (notices && !menu.open) draw_notices(now);
  if (network && screens.draw_network_overlay) screens.draw_network_overlay();
  if (menu.open && !menu.unpaused.draw()) {
    const bool end_run = menu.unpaused.quitting || ui.window_closed;
    menu.open = false;
    ui.set_menu_mode(false);
    set_game_input(true);
    log_menu_closed(menu.unpaused.quitting);
    if (end_run) {
      stop_texture_pack_import();
      menu.quit_requested = true;
    }
  }
  ui.end_frame();
  return true;
}

}  // namespace

void draw_frame_overlay() { draw_over_game(true); }

bool draw_idle_overlay() { return draw_over_game(false); }

// ---- One menu frame ----

bool MenuState::draw() {
  Layer& ui = layer();
  const MenuScreens& screens = menu_screens();
  if (keyboard_active()) {
    draw_keyboard();
    return true;
  }
  if (screens.poll_texture_pack_import) screens.poll_texture_pack_import();
  const bool copying = slot_true(screens.texture_pack_copy_running);
  // L3+R3 while the menu is up closes it.
  if (ui.take_open_request() && !copying) return false;

  const ImGuiKey cancel_key = ui.south_confirms() ? ImGuiKey_GamepadFaceRight : ImGuiKey_GamepadFaceDown;
  back = ui.take_close_request() || ImGui::IsKeyPressed(cancel_key, false);
  const bool start = ImGui::IsKeyPressed(ImGuiKey_GamepadStart, false);

  const bool inner_screen =
      (section == kSectionVideo && (slot_true(screens.font_list_open) || slot_true(screens.texture_pack_import_open))) ||
      (section == kSectionSystem && slot_true(screens.saves_screen_open)) ||
      (section == kSectionGame && page_taken_over);

  const GameProfile& profile = game_profile();
  begin_page("##menu", profile.title_word != nullptr ? profile.title_word : "", paused ? "Paused" : "Running", true);

  const char* labels[6];
  std::int32_t ids[6];
  int count = 0;
  auto add_tab = [&](const char* label, std::int32_t id) {
    labels[count] = label;
    ids[count] = id;
    ++count;
  };
  add_tab("Video", kSectionVideo);
  add_tab("Audio", kSectionAudio);
  add_tab("Controls", kSectionControls);
  add_tab("Game", kSectionGame);
  if (profile.network_supported != 0) add_tab("Network", kSectionNetwork);
  add_tab("System", kSectionSystem);
  int index = 0;
  for (int i = 0; i < count; ++i) {
    if (ids[i] == section) index = i;
  }
  const bool tab_changed = section_tabs(labels, count, index);
  section = ids[index];

  // A page shown afresh starts at its top: the content takes the scroll as
  // it begins, so the first row's focus finds itself in view and the
  // heading above it stays on screen.
  const bool afresh = tab_changed || reset_focus;
  if (afresh) ImGui::SetNextWindowScroll(ImVec2(-1.0f, 0.0f));
  begin_page_content();
  if (afresh) {
    reset_focus = false;
    focus_next_row();
  }
  switch (section) {
    case kSectionVideo:
      if (screens.video_page) screens.video_page(*this);
      break;
    case kSectionAudio:
      draw_audio_page();
      break;
    case kSectionControls:
      if (screens.controls_page) screens.controls_page(*this);
      break;
    case kSectionGame:
      draw_game_page();
      break;
    case kSectionNetwork:
      if (screens.network_page) screens.network_page(*this);
      break;
    default:
      draw_system_page();
      break;
  }
  end_page_content();
  if (section == kSectionSystem) {
    hint_bar({{0, "Select"}, {1, "Back"}, {2, "Section"}, {4, "Resume"}});
  } else {
    hint_bar({{0, "Select"}, {3, "Change"}, {1, "Back"}, {2, "Section"}, {4, "Resume"}});
  }
  end_page();

  if (confirm != kConfirmNone) {
    if (back && confirm_shown) confirm = kConfirmNone;
  } else if (!inner_screen) {
    if ((back && !item_was_active) || start) close = true;
  }
  if (copying && !quitting) close = false;
  // A notice raised by a page (a folder that could not be shown) or by F12
  // stands over the page, in the paused menu too, whose modal loop runs no
  // frame overlay.
  take_screenshot_notice();
  draw_notices(tandril::steady_now());
  if (!draw_confirmation()) return false;
  item_was_active = ImGui::IsAnyItemActive();
  return !close;
}

std::string setting_text(std::string_view key) {
  const MenuServices& services = menu_services();
  return services.setting ? services.setting(key) : std::string();
}

void toggle_setting(const char* label, const char* key, const RowOptions& options) {
  const bool value = setting_bool(key);
  if (toggle_row(label, value, options)) {
    set_setting_bool(key, !value);
    save_menu_settings();
  }
}

const char* title_word() {
  const char* word = game_profile().title_word;
  return word != nullptr ? word : "";
}

std::string disc_id() {
  const char* id = game_profile().disc_id;
  return id != nullptr ? id : "";
}

void print_line(const std::string& line) { std::cout << line << '\n' << std::flush; }

}  // namespace velmora::ui
