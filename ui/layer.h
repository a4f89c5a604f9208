#pragma once

// The UI layer: the one Dear ImGui context of the process, joined to the
// game window. It starts and ends every Dear ImGui frame, sizes the font and
// the style from the window height, decides when gamepad navigation may act,
// turns Esc, L3+R3 and a lost window focus into menu requests, keeps a file
// dropped on the window, records a key for the Controls page and runs the
// modal loops of screens that take over the window.
//
// Everything here runs on the thread that owns the renderer and takes no
// lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

struct SDL_Gamepad;
union SDL_Event;
struct ImDrawData;
struct ImFontAtlas;
struct ImGuiIO;

namespace velmora::gpu {
class VulkanRenderer;
}

namespace velmora::ui {

// What the layer reads from the layers above it (the settings live in the
// application shell, which fills this in at start-up). An empty entry gives
// the built-in default.
struct UiServices {
  // The full name of the switch that overrides a settings key, or empty.
  std::function<std::string(std::string_view key)> settings_override;
  // input.confirm: the South face button confirms (default true).
  std::function<bool()> south_confirms;
  // ui.menu_on_focus_loss (default false).
  std::function<bool()> menu_on_focus_loss;
  // The user data folder, whose "fonts" folder also offers fallback fonts;
  // empty: none.
  std::function<std::filesystem::path()> data_directory;
  // ui.last_folder (UTF-8, empty: none), and its change, saved at once.
  std::function<std::string()> last_folder;
  std::function<void(const std::string& folder)> set_last_folder;
};
UiServices& ui_services();
void reset_ui_services();

// How the layer reaches the renderer and Dear ImGui's platform backend.
// Layer::attach fills it; an empty entry does nothing (and, for gamepad,
// answers no pad). Tests that run the layer without a window fill their own.
struct LayerBackend {
  // Starts the renderer's UI frame and the platform backend's frame.
  std::function<void()> new_frame;
  // Hands one SDL event to Dear ImGui's SDL3 backend.
  std::function<void(const SDL_Event&)> process_event;
  std::function<void(bool on)> set_capture;
  std::function<void(ImDrawData*)> set_draw_data;
  // Polls the window's events; false once the window has gone.
  std::function<bool()> pump_events;
  std::function<void(bool show_game)> present_menu_frame;
  std::function<SDL_Gamepad*()> gamepad;
  // Advances the input script by one UI frame.
  std::function<void()> input_script_frame;
  // The renderer's parts the menu uses.
  std::function<void(bool on)> set_game_input_enabled;
  std::function<bool()> take_touch_menu_tap;
  std::function<std::string()> take_screenshot_result;
  std::function<bool()> touch_controls_visible;
  std::function<std::string()> device_name;
  std::function<void(bool hold)> hold_frame;
};

struct Layer {
  gpu::VulkanRenderer* renderer = nullptr;  // set once attached, never cleared
  bool menu_mode = false;
  bool window_closed = false;  // sticky
  std::int32_t input_device = 0;  // 0 keyboard and mouse, 1 gamepad
  float font_size = 0.0f;  // F, 0 until the first frame
  std::string description;  // the focused row's description line
  std::string description_note;  // the row's note, which ends that line; kept whole there
  tandril::TimePoint esc_time{};
  bool esc_pending = false;
  tandril::TimePoint last_gamepad_button{};
  bool gamepad_nav_ready = false;
  bool open_request = false;
  bool close_request = false;
  bool capture_armed = false;
  std::optional<std::uint16_t> captured_key;
  std::optional<std::filesystem::path> dropped_file;
  LayerBackend backend;

  bool attach(gpu::VulkanRenderer& renderer);
  void begin_frame();
  void end_frame();
  bool handle_event(const SDL_Event& event);
  void set_menu_mode(bool on);
  bool take_open_request();
  bool take_close_request();
  std::optional<std::filesystem::path> take_dropped_file();
  void begin_key_capture();
  std::optional<std::uint16_t> take_captured_key();
  bool south_confirms() const;
  bool run_modal(const std::function<bool()>& draw, bool show_game);

  // Turns a pending Esc into a request once 100 ms have passed.
  void resolve_esc();
};

Layer& layer();
// The renderer the layer is attached to (null before).
inline gpu::VulkanRenderer* renderer() { return layer().renderer; }
bool attach_layer(gpu::VulkanRenderer& renderer);
// Back to the start (tests). The Dear ImGui context is not touched.
void reset_layer_for_testing();
// Back to the start, ending the Dear ImGui context an attach made; after
// the renderer it was attached to is gone (tests and boot).
void reset_ui_state();

// The layer's Dear ImGui settings: no settings or log file, keyboard and
// gamepad navigation, the navigation cursor always visible, Escape keeping
// the focused item.
void configure_imgui(ImGuiIO& io);

// The gamepad the layer's glyphs and names follow; null without one.
SDL_Gamepad* layer_gamepad();

// F for a display height in points: whole(height x 0.034) clamped to 16..72.
float ui_font_size_for(float display_height);
// F for a display of that size in points: as for its height, but no larger
// than the PSP's shape of its width gives (width x 272 / 480), so a narrow
// or tall window keeps its tabs and description line at the page's width.
float ui_font_size_for(float display_width, float display_height);

// The built-in interface font list and CJK fallback list, in order.
const std::vector<std::string>& interface_font_candidates();
const std::vector<std::string>& cjk_font_candidates();
// The system's CJK fonts that the game's own text falls back to and the list
// above does not name (Debian's Japanese gothic font among them), tried
// after the list and the shipped fonts, so that a player can read Japanese
// file and folder names wherever the game's text can be drawn.
const std::vector<std::string>& system_cjk_font_candidates();
// Whether the UTF-8 text names an existing regular file.
bool regular_file_exists(const std::string& utf8_path);

// Adds the interface font (and the CJK fallback merged into it) to the
// atlas, printing what the user must know; false when Dear ImGui's own
// font was used.
bool load_ui_fonts(ImFontAtlas& atlas);
// The same with other lists in place of the built-in ones; later_cjk_list is
// tried after the shipped fonts.
bool load_ui_fonts(ImFontAtlas& atlas, const std::vector<std::string>& interface_list,
                   const std::vector<std::string>& cjk_list, const std::vector<std::string>& later_cjk_list = {});

}  // namespace velmora::ui
