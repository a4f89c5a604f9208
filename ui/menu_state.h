#pragma once

// The in-game menu: one page of section tabs over the game, opened paused (a
// modal loop inside the flip hook) or unpaused (drawn frame by frame over
// the running game), and the per-flip driver of everything the UI draws
// over the game (the first-run hint, notices, the unpaused menu and the
// overlays other screens add).
//
// Everything here runs on the thread that owns the renderer, inside the
// flip hook or the modal loop started there.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ui/widgets.h"

namespace velmora::ui {

// Section ids of the menu's tabs.
inline constexpr std::int32_t kSectionVideo = 0;
inline constexpr std::int32_t kSectionAudio = 1;
inline constexpr std::int32_t kSectionControls = 2;
inline constexpr std::int32_t kSectionGame = 3;
inline constexpr std::int32_t kSectionNetwork = 4;
inline constexpr std::int32_t kSectionSystem = 5;

// Pending questions of the confirmation popup.
inline constexpr std::int32_t kConfirmNone = 0;
inline constexpr std::int32_t kConfirmQuit = 1;
inline constexpr std::int32_t kConfirmSetUpAgain = 2;

// The state of one open menu.
struct MenuState {
  bool paused = false;
  std::int32_t section = kSectionVideo;
  bool reset_focus = false;  // the next frame focuses the first row
  bool close = false;
  bool quitting = false;  // the menu closes to end the run
  bool item_was_active = false;
  bool back = false;  // this frame's back input
  bool page_taken_over = false;
  std::int32_t confirm = kConfirmNone;
  bool confirm_shown = false;
  std::uint8_t capture_action = 0;
  bool capturing = false;

  // One frame of the menu; false when it is to close.
  bool draw();
  void draw_video_page();
  void draw_system_page();
  void draw_game_page();
  void draw_controls_page();
  void draw_tilt_section();
  // The confirmation popup; false when the user confirmed.
  bool draw_confirmation();
};

// ---- Entry points of the flip hook ----

// Once per flip, before the frame ends.
void draw_frame_overlay();
// The same from the idle loop's pump while the game shows no frame, over
// its last picture: the input script does not advance. True when it began
// a frame (its draw data then waits for the present).
bool draw_idle_overlay();
// The unpaused menu is up.
bool menu_is_open();
// The user asked for the menu (touch tap or the layer's open request; both
// are taken).
bool menu_requested();
// ui.menu_pause_multiplayer during ad hoc play, else ui.menu_pause.
bool menu_pauses_game();
// The paused menu: true to go on, false to end the run.
bool run_menu();
void open_menu_unpaused();
bool take_quit_request();
// "[menu] closed after N.N s", with "; quitting" when quitting.
void log_menu_closed(bool quitting);

// ---- Pages and pieces ----

void draw_audio_page();
// A small window at the top or bottom centre for the hint and the notices,
// with the alpha pushed (the caller ends it with end_banner_window).
bool begin_banner_window(const char* name, double alpha, bool at_top);
// Ends the banner window, fades what was drawn in it by its alpha and pops
// the two style values begin_banner_window pushed.
void end_banner_window();
// Shows text in the notice banner at the top of the window for the given
// seconds from the first frame that shows it, over the running game (also
// while it draws nothing) and over the menu alike (the F12 result uses it
// for 3 s). This passing notice heads the banner; a newer one replaces it.
void show_notice(std::string text, double seconds);
// Adds text to the notices below the passing one, for the given seconds
// from the first frame that shows it (the notices of the start): they show
// one above the other in the order they came, as many as fit the window,
// and the others follow as room is made. The same text again only starts
// its time anew.
void queue_notice(std::string text, double seconds);
// The notice's width: its text's width, at most a share of the display less
// the banner's margins (so it wraps inside the window).
float notice_text_width(const std::string& text);

// The state of one text row, shared by the rows drawn with one id.
struct TextRowState {
  char buffer[132] = {};
  bool was_focused = false;
  std::optional<std::string> keyboard_result;
  bool refocus = false;
};
TextRowState& text_row_state(const std::string& id);

// A one-line text field; true when text changed this frame.
bool text_row(const char* id, const char* label, std::string& text, std::size_t max_length, bool allow_empty,
              const std::function<bool(char32_t)>& accept, const RowOptions& options);

// ---- What the menu reaches above and beside it ----

// The settings store, the restarts and the program's version, which live in
// the application shell above; it fills this in at start-up. Settings are
// read and written as their settings.ini text ("1" and "0" for a bool).
struct MenuServices {
  std::function<std::string(std::string_view key)> setting;
  std::function<void(std::string_view key, const std::string& value)> set_setting;
  std::function<std::string(std::string_view key)> default_setting;
  std::function<void()> save_settings;
  std::function<void()> request_restart_for_setup;
  std::function<void()> request_restart_for_save;
  std::function<bool()> restart_for_save_requested;
  std::function<std::string()> version_text;
};
MenuServices& menu_services();

bool setting_bool(std::string_view key);
void set_setting_bool(std::string_view key, bool value);
int setting_int(std::string_view key);
void set_setting_int(std::string_view key, int value);
void save_menu_settings();
// The setting's settings.ini text ("" before the shell fills the services in).
std::string setting_text(std::string_view key);
// A bool row: flips the key, stores and saves.
void toggle_setting(const char* label, const char* key, const RowOptions& options);

// The game profile's title word and disc id ("" without one).
const char* title_word();
std::string disc_id();

// One line to standard output, flushed: the reports of the menu's screens.
void print_line(const std::string& line);

// The screens and overlays other parts of the UI add to the menu. An empty
// slot stands for a screen that is not there: no page drawn, never up.
struct MenuScreens {
  std::function<void(MenuState&)> video_page;
  std::function<void(MenuState&)> controls_page;
  std::function<void(MenuState&)> network_page;
  // The Video page's inner screens.
  std::function<bool()> font_list_open;
  std::function<bool()> texture_pack_import_open;
  std::function<void()> poll_texture_pack_import;
  std::function<bool()> texture_pack_copy_running;
  // The texture-pack section of the Video page, and its import screens:
  // draw_texture_pack_import answers whether it drew a screen.
  std::function<void()> draw_texture_pack_section;
  std::function<bool(bool back)> draw_texture_pack_import;
  // The Saves screens of the System page: draw_saves_screen answers whether
  // it drew a screen.
  std::function<bool(bool back)> draw_saves_screen;
  std::function<bool()> saves_screen_open;
  std::function<bool()> take_save_restart_request;
  std::function<void(MenuState&)> draw_saves_section;
  // The network overlay and the touch controls.
  std::function<bool()> network_overlay_on;
  std::function<void()> draw_network_overlay;
  std::function<void()> draw_touch_overlay;
};
MenuScreens& menu_screens();

// Shows the folder in the system's file manager, creating it first; false
// (with a "[menu] cannot open" line) when that fails, and the notice banner
// then names the folder so the player can find it.
bool open_folder(const std::filesystem::path& folder);
// The file URL of an absolute path: "file://" and the percent-encoded path.
std::string file_url(const std::filesystem::path& folder);

// Whether the layer is attached (or a test stands in for the renderer
// through the layer's backend).
bool layer_attached();

// Back to the start: the unpaused menu closed, no hint start, no notice, no
// text-row states (boot and tests). The services and screens stay.
void reset_menu_state();
void reset_menu_services();
// Forgets every text row's state (part of reset_menu_state).
void reset_text_rows();

}  // namespace velmora::ui
