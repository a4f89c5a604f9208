// The menu's Controls page: the gamepad, the stick and trigger thresholds,
// the right stick and the analog camera, the Tilt controls section, the name
// given to the game, the mouse, the key bindings with key capture, the fixed
// keys, the on-screen touch controls and "Restore control defaults".

#include "ui/menu_controls.h"

#include <SDL3/SDL_gamepad.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/game_profile.h"
#include "gpu/key_bindings.h"
#include "gpu/tilt.h"
#include "gpu/vulkan_renderer.h"
#include "ui/dialog_overlays.h"
#include "ui/layer.h"
#include "ui/menu_state.h"
#include "ui/menu_video.h"
#include "ui/widgets.h"

namespace velmora::ui {

namespace {

constexpr const char* kCircle = "\xE2\x97\x8B";  // ○

// SDL and the game profile may give a null name, and building a std::string from null is
// undefined.
const char* text_or(const char* text, const char* fallback) { return text != nullptr ? text : fallback; }

// Changes the setting without saving it. Callers follow their last change with save_menu_settings,
// so an action that touches many keys saves once. Without the service the change is dropped.
void set_setting_text(std::string_view key, const std::string& value) {
  const MenuServices& services = menu_services();
  if (services.set_setting) services.set_setting(key, value);
}

// Reads the number at the start of the text, so "12abc" gives 12. Text without a number, an
// infinity and a NaN all give 0, which the sliders then clamp into their own range.
double setting_number(std::string_view key) {
  const std::string text = setting_text(key);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  return end == text.c_str() || !std::isfinite(value) ? 0.0 : value;
}

void set_setting_number(std::string_view key, double value) {
  // Two decimals are enough for every row here: 35 percent is stored as 0.35 and 45 degrees as
  // 45.00.
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  set_setting_text(key, text);
}

// The service answers with the name of the overriding switch, so a non-empty name means
// overridden. Without the service no key counts as overridden.
bool overridden(std::string_view key) {
  const UiServices& ui = ui_services();
  return ui.settings_override && !ui.settings_override(key).empty();
}

// The key takes its default value unless a switch overrides it.
void restore_default(std::string_view key) {
  const MenuServices& services = menu_services();
  if (!services.default_setting || overridden(key)) return;
  set_setting_text(key, services.default_setting(key));
}

// Locks a row that no switch locked yet.
void lock_unless_locked(RowOptions& options, bool condition, const char* note) {
  // The first lock wins: a row that is already locked keeps its note, so calls must go from the
  // most important reason to the least.
  if (options.locked || !condition) return;
  options.locked = true;
  options.note = note;
}

// The index of a setting stored as one of the names, 0 when none matches.
template <std::size_t N>
int named_setting(std::string_view key, const char* const (&names)[N]) {
  // The match is exact, so a misspelt or unknown value is shown as the first name. The stored text
  // stays as it is until the user steps the row.
  const std::string text = setting_text(key);
  for (std::size_t i = 0; i < N; ++i) {
    if (text == names[i]) return static_cast<int>(i);
  }
  return 0;
}

// Stores the name and not the number, so settings stay readable. The index is clamped to the
// array: with three names, 5 stores the last one and -1 the first.
template <std::size_t N>
void set_named_setting(std::string_view key, const char* const (&names)[N], int index) {
  set_setting_text(key, names[std::clamp(index, 0, static_cast<int>(N) - 1)]);
}

// The order matters in these three arrays. An index here also picks the label in the page's own
// arrays and is compared with plain numbers there, such as right stick 1 for the D-pad and tilt
// mode 1 for level. Entry 0 is also the fallback for unknown text, so new names belong at the end,
// together with their labels.
constexpr const char* kRightStickNames[] = {"camera", "dpad", "off"};
constexpr const char* kTiltModeNames[] = {"angle", "level", "rate"};
constexpr const char* kJumpButtonNames[] = {"off", "l3", "south", "east", "west", "north"};

// A slider over a whole number shown from the stored value: the value in
// range is what the row shows; only a change by the user is stored.
void number_slider(const char* label, const char* key, int shown, int min, int max, int step, const char* format,
                   const RowOptions& options, double stored_per_step, double display_scale = 0.0) {
  // The clamp affects only what is shown. A stored camera speed of 800 appears as 720, and the 800
  // stays in the settings until the user moves the slider.
  int value = std::clamp(shown, min, max);
  if (slider_row(label, value, min, max, step, format, options, display_scale)) {
    set_setting_number(key, static_cast<double>(value) * stored_per_step);
    save_menu_settings();
  }
}

// A fraction shown and chosen in percent.
void percent_slider(const char* label, const char* key, int min, int max, int step, const RowOptions& options) {
  // Rounded because fractions are not exact in binary: 0.29 * 100 comes out just under 29, and a
  // plain cast would show 28 and drift down by one on the next step.
  const int shown = static_cast<int>(std::lround(setting_number(key) * 100.0));
  number_slider(label, key, shown, min, max, step, "%d%%", options, 0.01);
}

// A value in degrees shown rounded.
void degree_slider(const char* label, const char* key, int min, int max, int step, const char* format,
                   const RowOptions& options) {
  number_slider(label, key, static_cast<int>(std::lround(setting_number(key))), min, max, step, format, options, 1.0);
}

// ---- Key bindings ----

std::string binding_key(std::uint8_t action) { return std::string("input.bind.") + gpu::binding_action(action).id; }

// Begins with default-constructed bindings and replaces an action's keys only when its text
// parses, so one damaged entry does not affect the other actions.
gpu::KeyBindings stored_bindings() {
  gpu::KeyBindings bindings;
  for (std::uint8_t i = 0; i < gpu::kBindingActionCount; ++i) {
    gpu::ActionKeys keys{};
    // Parsed into a scratch value, so a failed parse cannot leave half a result in the bindings.
    if (gpu::parse_key_binding(setting_text(binding_key(i)), keys)) bindings.keys[i] = keys;
  }
  return bindings;
}

// Writes every action and not just the edited one, because giving a key to one control can take it
// away from another.
void store_bindings(const gpu::KeyBindings& bindings) {
  for (std::uint8_t i = 0; i < gpu::kBindingActionCount; ++i) {
    set_setting_text(binding_key(i), gpu::format_action_keys(bindings.keys[i]));
  }
}

// Follows the game's own convention from its profile, not the input.confirm setting, because the
// labels and help describe what the game's buttons mean.
bool cross_confirms() { return game_profile().confirm_button == 1; }

std::string binding_label(std::uint8_t action) {
  std::string label = gpu::binding_action(action).label;
  if (action == gpu::kActionCircle) label += cross_confirms() ? "  (back)" : "  (confirm)";
  if (action == gpu::kActionCross) label += cross_confirms() ? "  (confirm)" : "  (back)";
  return label;
}

// Ends a capture that got its key, or whose layer capture was disarmed.
void poll_key_capture(MenuState& state) {
  // The page calls this before drawing any row. The capture has two halves that must end together:
  // state.capturing, which changes the row's text, and the layer's capture_armed, which makes the
  // next press a binding.
  if (!state.capturing) return;
  Layer& ui = layer();
  if (const std::optional<std::uint16_t> code = ui.take_captured_key()) {
    // Cleared before the code is looked at, so a cancel ends the capture too and leaves the
    // bindings untouched.
    state.capturing = false;
    if (*code == gpu::kNoKey) return;  // Esc or a gamepad button
    gpu::KeyBindings bindings = stored_bindings();
    // The press is applied to freshly read bindings, and the whole set is written back and saved
    // at once.
    bindings.assign(state.capture_action, *code);
    store_bindings(bindings);
    save_menu_settings();
    return;
  }
  // set_menu_mode disarms the layer without producing a code, for example when the menu closes in
  // the middle of a capture. Without this line the row would go on asking for a key that nobody is
  // waiting for.
  if (!ui.capture_armed) state.capturing = false;
}

void draw_binding_rows(MenuState& state, std::size_t count) {
  // Read after poll_key_capture has run for this frame, so a key that was just bound already shows
  // in its row.
  const gpu::KeyBindings bindings = stored_bindings();
  const RowOptions options{false, "",
                           "Press a key or a mouse button to add it, or one it has already to remove it; Esc cancels. "
                           "A key taken from another control leaves that one."};
  for (std::uint8_t i = 0; i < count; ++i) {
    std::string value = gpu::format_action_keys(bindings.keys[i]);
    if (value.empty()) value = "None";
    if (state.capturing && state.capture_action == i) value = "Press a key or a mouse button";
    // value_row stands first in the condition because it also draws the row. With the test for
    // capturing in front, the rows would vanish during a capture; as it is they stay visible and
    // pressing them does nothing.
    if (value_row(binding_label(i).c_str(), value, options) && !state.capturing) {
      state.capture_action = i;
      state.capturing = true;
      // Armed only now, after the press that chose the row has been through handle_event, so that
      // press cannot become the binding itself.
      layer().begin_key_capture();
    }
  }
}

void restore_control_defaults() {
  // Kept by hand: a setting added to this page must be added here too, or the restore will pass
  // over it. Settings whose rows the current game hides are listed as well, so they are restored
  // all the same.
  static constexpr const char* kKeys[] = {"input.confirm",
                                          "input.dead_zone",
                                          "input.trigger",
                                          "input.trigger_profile",
                                          "input.right_stick",
                                          "input.right_stick_zone",
                                          "input.analog_camera",
                                          "input.swap_sticks_first_person",
                                          "input.camera_follow",
                                          "input.camera_speed",
                                          "input.aim_speed",
                                          "input.invert_camera_x",
                                          "input.invert_camera_y",
                                          "input.name_entry",
                                          "input.name",
                                          "input.mouse",
                                          "input.mouse_sensitivity",
                                          "input.invert_mouse_x",
                                          "input.invert_mouse_y",
                                          "input.touch_controls",
                                          "input.touch_dpad",
                                          "input.touch_opacity",
                                          "input.touch_size",
                                          "input.touch_camera_speed",
                                          "input.tilt",
                                          "input.tilt_mode",
                                          "input.tilt_full",
                                          "input.tilt_dead_zone",
                                          "input.tilt_invert",
                                          "input.tilt_level_limit",
                                          "input.jump_button"};
  // Keys overridden by a switch are skipped one by one, so the rest of the list is still restored.
  for (const char* key : kKeys) restore_default(key);
  // The bindings come back whole: no switch overrides them.
  const MenuServices& services = menu_services();
  if (services.default_setting) {
    for (std::uint8_t i = 0; i < gpu::kBindingActionCount; ++i) {
      set_setting_text(binding_key(i), services.default_setting(binding_key(i)));
    }
  }
  save_menu_settings();
}

// ---- Trigger profile ----

int stored_trigger_profile() {
  // The service, when present, is the only source. Otherwise the stored name is looked up: 0 means
  // Standard and n means the profile's row n - 1, so a match on rows[1] gives 2. An unknown name
  // counts as Standard.
  const ControlsServices& services = controls_services();
  if (services.trigger_profile) return services.trigger_profile();
  const std::string text = setting_text("input.trigger_profile");
  const auto rows = game_profile().trigger_profiles;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].name != nullptr && text == rows[i].name) return static_cast<int>(i) + 1;
  }
  return 0;
}

void store_trigger_profile(int value) {
  const ControlsServices& services = controls_services();
  if (services.set_trigger_profile) {
    services.set_trigger_profile(value);
    return;
  }
  const auto rows = game_profile().trigger_profiles;
  // The checks run from left to right: value must be positive before it is cast to an unsigned
  // type, and in range before rows is indexed. A value that fails any of them, 0 included, is
  // stored as "standard".
  const bool row = value > 0 && static_cast<std::size_t>(value) <= rows.size() && rows[value - 1].name != nullptr;
  set_setting_text("input.trigger_profile", row ? rows[value - 1].name : "standard");
}

}  // namespace

ControlsServices& controls_services() {
  static ControlsServices services;
  return services;
}

// One position more than there are rows, because 0 is Standard. Two profiles give the three values
// 0, 1 and 2.
int step_trigger_profile(int shown, int step, int rows) { return wrap_index(shown, step, rows + 1); }

// Steps between angle (0) and rate (2) and does not enter level (1). A level mode that is already
// stored is shown and kept until the user steps: forward goes to rate, back goes to angle, and
// stepping further does not return to it.
int step_gyro_mode(int mode, int step) {
  if (step == 0) return mode;
  if (mode == 1) return step > 0 ? 2 : 0;
  return mode == 0 ? 2 : 0;
}

// Keeps the dead zone at least one degree below the full tilt, so some travel is left between
// them. With full at 8, a dead zone of 10 becomes 7 and one of 3 stays 3.
int tilt_dead_zone_for_full(int dead_zone, int full) { return std::min(dead_zone, full - 1); }

// Draws the page from the stored settings on every frame and writes a change back as soon as a row
// reports one. No row keeps its own copy, so a restore, a new binding or a change made elsewhere
// appears by the next frame. A row that depends on another setting is locked with a note, which
// leaves its stored value ready for when the other setting allows it again.
void MenuState::draw_controls_page() {
  poll_key_capture(*this);
  const GameProfile& profile = game_profile();
  // Null when the game's profile has no frame hooks. The rows for the analog camera and its speed
  // need the table, and first person, camera follow and aiming also need their own entry in it.
  const FrameHooks* hooks = profile.frame_hooks;

  section_header("Gamepad");
  {
    SDL_Gamepad* pad = layer_gamepad();
    std::string text = "No gamepad; the keyboard and mouse drive the game";
    if (pad != nullptr) text = text_or(SDL_GetGamepadName(pad), "Gamepad");
    info_row("Connected", text);
  }
  {
    const RowOptions options = row_options(
        "input.confirm", std::string("Which face button confirms, in the game and in this menu. The game's prompts "
                                     "show ") +
                             (cross_confirms() ? std::string(kTimes) + " to confirm and " + kCircle + " to go back."
                                               : std::string(kCircle) + " to confirm and " + kTimes + " to go back."));
    // Any value other than "south" counts as east. With only two choices the direction of the step
    // does not matter, so each step flips the setting.
    const bool south = setting_text("input.confirm") == "south";
    if (choice_row("Confirm button", south ? "Bottom (Western)" : "Right (Japanese)", options) != 0) {
      set_setting_text("input.confirm", south ? "east" : "south");
      save_menu_settings();
    }
  }
  percent_slider(
      "Stick dead zone", "input.dead_zone", 0, 50, 1,
      row_options("input.dead_zone",
                  "How far the left stick moves before the game sees it. Raise it if the character drifts."));
  percent_slider("Trigger point", "input.trigger", 5, 100, 5,
                 row_options("input.trigger", "How far LT/RT (L2/R2) travel before they press anything."));
  if (!profile.trigger_profiles.empty()) {
    std::string help = "What LT/RT (L2/R2) press. Standard: L and R, like the shoulders.";
    if (profile.trigger_profile_help != nullptr) help += std::string(" ") + profile.trigger_profile_help;
    const RowOptions options = row_options("input.trigger_profile", std::move(help));
    const int rows = static_cast<int>(profile.trigger_profiles.size());
    // The number may come from a service and not from the lookup here, so it is clamped before
    // shown - 1 is used as an index.
    const int shown = std::clamp(stored_trigger_profile(), 0, rows);
    const std::string text =
        shown == 0 ? std::string("Standard (L / R)") : text_or(profile.trigger_profiles[shown - 1].label, "");
    const int step = choice_row("Trigger profile", text, options);
    if (step != 0) {
      store_trigger_profile(step_trigger_profile(shown, step, rows));
      save_menu_settings();
    }
  }

  // Read before its own row is drawn. The rows below therefore lock by the old choice in the frame
  // of a change and by the new one from the next frame.
  const int right_stick = std::clamp(named_setting("input.right_stick", kRightStickNames), 0, 2);
  {
    const RowOptions options = row_options(
        "input.right_stick",
        "Camera turns the camera with the right stick. D-pad presses the D-pad instead, as the PSP's own camera "
        "controls did.");
    static constexpr const char* kChoices[3] = {"Camera", "D-pad", "Off"};
    const int step = choice_row("Right stick", kChoices[right_stick], options);
    if (step != 0) {
      set_named_setting("input.right_stick", kRightStickNames, wrap_index(right_stick, step, 3));
      save_menu_settings();
    }
  }
  // Also needed by the speed rows further down, which do nothing useful without the analog camera
  // and are locked while it is off.
  const bool analog_camera = setting_bool("input.analog_camera");
  if (hooks != nullptr) {
    RowOptions options = row_options(
        "input.analog_camera",
        "Turn and tilt the camera as far as the stick is pushed, instead of at the game's fixed speeds. Release holds "
        "the angle; the D-pad and recentre return to the game's camera. Off is the game's own camera, untouched.");
    lock_unless_locked(options, right_stick != 0, "Right stick is not the camera");
    toggle_setting("Analog camera", "input.analog_camera", options);
  }
  if (hooks != nullptr && hooks->first_person != 0) {
    toggle_setting("Swap sticks in first person", "input.swap_sticks_first_person",
                   row_options("input.swap_sticks_first_person",
                               "In first person the game looks with the movement stick and moves with the camera "
                               "stick. On swaps them back: move with the left stick, look with the right."));
  }
  if (hooks != nullptr && hooks->camera_follow != 0) {
    const RowOptions options = row_options(
        "input.camera_follow",
        "Off, the camera swings round behind the character as it moves, as the game does. On leaves the camera where "
        "you put it; recentring still works.");
    const bool follow = setting_bool("input.camera_follow");
    // The row is worded the other way round from the setting. With camera_follow true the row
    // shows off; pressing it stores false, and the row then shows on.
    if (toggle_row("Disable camera follow", !follow, options)) {
      set_setting_bool("input.camera_follow", !follow);
      save_menu_settings();
    }
  }
  if (hooks != nullptr) {
    RowOptions options =
        row_options("input.camera_speed", "How fast the camera turns at full deflection, in degrees a second.");
    lock_unless_locked(options, !analog_camera, "Analog camera is off");
    // The stored number is cut to a whole degree for display, so 120.75 shows as 120. The fraction
    // is lost only if the user moves the slider.
    number_slider("Camera speed", "input.camera_speed", static_cast<int>(setting_number("input.camera_speed")), 20, 720,
                  10, "%d deg/s", options, 1.0);
  }
  if (hooks != nullptr && hooks->aiming != nullptr) {
    RowOptions options = row_options(
        "input.aim_speed",
        "How fast the game's aimed ranged weapons aim at full deflection, in degrees a second. The game's own aim "
        "moves at about 100 and only past half the stick's travel.");
    lock_unless_locked(options, !analog_camera, "Analog camera is off");
    number_slider("Aim speed", "input.aim_speed", static_cast<int>(setting_number("input.aim_speed")), 10, 360, 5,
                  "%d deg/s", options, 1.0);
  }
  {
    RowOptions options = row_options("input.invert_camera_x", "Turn the camera the other way left and right.");
    lock_unless_locked(options, right_stick != 0, "Right stick is not the camera");
    toggle_setting("Invert camera horizontally", "input.invert_camera_x", options);
  }
  {
    RowOptions options = row_options("input.invert_camera_y", "Turn the camera the other way up and down.");
    lock_unless_locked(options, right_stick != 0, "Right stick is not the camera");
    toggle_setting("Invert camera vertically", "input.invert_camera_y", options);
  }
  {
    RowOptions options =
        row_options("input.right_stick_zone", "How far the right stick moves before it presses the D-pad.");
    // The reverse of the rows above: this point matters only while the right stick acts as the
    // D-pad, so both Camera and Off lock it.
    lock_unless_locked(options, right_stick != 1, "Right stick is not the D-pad");
    percent_slider("Right stick D-pad point", "input.right_stick_zone", 10, 100, 5, options);
  }

  if (profile.extra_action != nullptr) draw_tilt_section();

  const char* prompt = text_or(profile.name_prompt, "Name");
  section_header(prompt);
  {
    const RowOptions options = row_options(
        "input.name_entry",
        "On-screen keyboard: type the name with the gamepad or the keyboard while the game waits. Otherwise the name "
        "below is given at once.");
    // Anything but "fixed" counts as the on-screen keyboard, so an empty or unknown value makes
    // the game wait for typing.
    const bool fixed = setting_text("input.name_entry") == "fixed";
    if (choice_row("When the game asks for a name", fixed ? "Use the name below" : "On-screen keyboard", options) !=
        0) {
      set_setting_text("input.name_entry", fixed ? "keyboard" : "fixed");
      save_menu_settings();
    }
  }
  {
    const RowOptions options = row_options(
        "input.name",
        "Given when the game asks for a name and the on-screen keyboard is off, and to other players when the network "
        "nickname is empty. Letters, digits, spaces and simple punctuation.");
    // The row edits this local copy. The setting is written only when text_row reports a change,
    // not on every frame.
    std::string name = setting_text("input.name");
    if (text_row(
            "name", prompt, name, 12, false, [](char32_t c) { return is_name_character(c); }, options)) {
      set_setting_text("input.name", name);
      save_menu_settings();
    }
  }

  section_header("Keyboard and mouse");
  toggle_setting("Mouse", "input.mouse",
                 row_options("input.mouse",
                             "While the game runs, the window takes the pointer: moving the mouse turns the camera and "
                             "its buttons press what they are bound to. Esc opens this menu and gives the pointer "
                             "back."));
  // Read after the Mouse row, unlike analog_camera above, so a change made in that row can already
  // lock or free the mouse rows in the same frame.
  const bool mouse = setting_bool("input.mouse");
  {
    std::string help = "How far the camera turns for mouse motion: 1.0x turns it 0.1 degrees a count.";
    if (hooks != nullptr && hooks->aiming != nullptr) {
      help += " While aiming, the mouse is slowed as Aim speed is to Camera speed.";
    }
    RowOptions options = row_options("input.mouse_sensitivity", std::move(help));
    lock_unless_locked(options, !mouse, "Mouse is off");
    // Three scales meet here. The setting is in degrees per count, the slider counts hundredths of
    // that, and the row shows tenths of the slider: 0.10 is slider position 10 and reads 1.0x. The
    // range 1 to 99 runs from 0.1x to 9.9x.
    number_slider("Mouse sensitivity", "input.mouse_sensitivity",
                  static_cast<int>(std::lround(setting_number("input.mouse_sensitivity") * 100.0)), 1, 99, 1, "%.1fx",
                  options, 0.01, 0.1);
  }
  {
    RowOptions options =
        row_options("input.invert_mouse_x", "Turn the camera the other way when the mouse moves sideways.");
    lock_unless_locked(options, !mouse, "Mouse is off");
    toggle_setting("Invert mouse horizontally", "input.invert_mouse_x", options);
  }
  {
    RowOptions options = row_options("input.invert_mouse_y", "Push the mouse forward to look down instead of up.");
    lock_unless_locked(options, !mouse, "Mouse is off");
    toggle_setting("Invert mouse vertically", "input.invert_mouse_y", options);
  }
  // Drops the last action when the game has no extra action, so the binding that goes with it must
  // stay last in the table. A hidden binding is still stored and restored with the others.
  draw_binding_rows(*this, profile.extra_action != nullptr ? gpu::kBindingActionCount : gpu::kBindingActionCount - 1);
  if (action_row("Use the classic keyboard layout",
                 RowOptions{false, "",
                            "The keys of earlier versions, for play without a mouse: I J K L move, Z X A S are the "
                            "face buttons, Q and W are L and R."})) {
    // Replaces all bindings, including any the user made. The binding rows were drawn above from
    // the old set, so they show the new keys on the next frame.
    store_bindings(gpu::base_key_bindings());
    save_menu_settings();
  }
  info_row("Esc", "This menu");
  info_row("F3", "Performance overlay");
  info_row("F11", "Fullscreen or window");
  info_row("F12", "Screenshot");

  section_header("Touch screen");
  toggle_setting("On-screen controls", "input.touch_controls",
                 row_options("input.touch_controls",
                             "A pad drawn over the game once the screen is touched: a stick that appears where the "
                             "left thumb lands, the face buttons on the right, L and R at the top corners. A drag on "
                             "the free right half turns the camera. It hides again when a gamepad or the keyboard is "
                             "used."));
  const bool touch = setting_bool("input.touch_controls");
  // Gives each touch row the lock they share. A switch that already locks the row keeps its own
  // note, since lock_unless_locked adds nothing to a locked row.
  auto touch_options = [touch](const char* key, const char* help) {
    RowOptions options = row_options(key, help);
    lock_unless_locked(options, !touch, "On-screen controls are off");
    return options;
  };
  toggle_setting("D-pad", "input.touch_dpad",
                 touch_options("input.touch_dpad",
                               "A D-pad at the left edge, for the game's menus and its D-pad controls. Off gives its "
                               "place to the stick."));
  percent_slider("Controls opacity", "input.touch_opacity", 10, 100, 5,
                 touch_options("input.touch_opacity", "How strongly the on-screen controls are drawn."));
  percent_slider("Controls size", "input.touch_size", 60, 160, 5,
                 touch_options("input.touch_size", "The size of the on-screen controls."));
  degree_slider("Touch camera speed", "input.touch_camera_speed", 30, 720, 10, "%d deg",
                touch_options("input.touch_camera_speed",
                              "Degrees the camera turns for a drag across the height of the screen."));

  gap(0.5f * font());
  if (action_row("Restore control defaults",
                 RowOptions{false, "",
                            "Every gamepad, keyboard, mouse, touch and name setting back to how " +
                                std::string(text_or(profile.title_word, "")) + " ships."})) {
    // Runs after every row has been drawn, so the restored values appear on the next frame.
    restore_control_defaults();
  }
}

// Drawn only for a game whose profile has an extra action. While motion is off its rows are locked
// instead of hidden, apart from the jump button, which works without motion, and the live reading
// at the end, which is left out.
void MenuState::draw_tilt_section() {
  const ExtraAction* action = game_profile().extra_action;
  section_header("Tilt controls");
  {
    std::string help =
        "Tilt the gamepad, or the phone itself, to tilt the game: its motion sensors press the tilt buttons, and the "
        "buttons keep working. It needs a gamepad with a gyroscope (DualShock 4, DualSense, Switch Pro, a Steam Deck, "
        "with or without Steam Input) or a phone.";
    if (action != nullptr && action->help != nullptr) help += std::string(" ") + action->help;
    toggle_setting("Tilt with motion", "input.tilt", row_options("input.tilt", std::move(help)));
  }
  const bool tilt = setting_bool("input.tilt");
  auto options_for = [tilt](const char* key, std::string help) {
    // A null key is for a row that performs an action and has no setting behind it. There is then
    // no switch to look up, so the options are built directly and only the tilt lock can apply.
    RowOptions options = key != nullptr ? row_options(key, std::move(help)) : RowOptions{false, "", std::move(help)};
    lock_unless_locked(options, !tilt, "Tilt with motion is off");
    return options;
  };
  const int mode = std::clamp(named_setting("input.tilt_mode", kTiltModeNames), 0, 2);
  {
    static constexpr const char* kModes[3] = {"Angle", "Angle + level horizon", "Rate"};
    const int step = choice_row(
        "Gyro mode", kModes[mode],
        options_for("input.tilt_mode",
                    "Angle: how far the device is tilted from where it was re-centred tilts the game. Rate: turning "
                    "the device tilts, and the tilt stays when the turning stops, so the device can go back to a "
                    "comfortable hold."));
    if (step != 0) {
      // Goes through step_gyro_mode and not wrap_index, which would also stop at the level mode.
      set_named_setting("input.tilt_mode", kTiltModeNames, step_gyro_mode(mode, step));
      save_menu_settings();
    }
  }
  {
    // Does not use number_slider, because a change here may also have to lower the dead zone, and
    // both values should go into one save.
    int full = std::clamp(static_cast<int>(std::lround(setting_number("input.tilt_full"))), 5, 45);
    if (slider_row("Full tilt at", full, 5, 45, 1, "%d deg",
                   options_for("input.tilt_full",
                               "Sensitivity: how far the device is tilted for the game's full tilt. Less is more "
                               "sensitive."))) {
      set_setting_number("input.tilt_full", full);
      const int dead_zone = static_cast<int>(std::lround(setting_number("input.tilt_dead_zone")));
      const int lowered = tilt_dead_zone_for_full(dead_zone, full);
      // Written only when it really drops. Going from 20 to 8 degrees with a dead zone of 10
      // stores 7, while a dead zone of 3 keeps its stored text.
      if (lowered != dead_zone) set_setting_number("input.tilt_dead_zone", lowered);
      save_menu_settings();
    }
  }
  degree_slider("Tilt dead zone", "input.tilt_dead_zone", 1, 15, 1, "%d deg",
                options_for("input.tilt_dead_zone",
                            "How far the device is tilted before anything happens, so a steady hand does not tilt the "
                            "game."));
  toggle_setting("Invert tilt", "input.tilt_invert",
                 options_for("input.tilt_invert", "Tilting the device left tilts the game right."));
  {
    static constexpr const char* kJumpButtons[6] = {"Off",
                                                    "L3 (left stick click)",
                                                    "South face button",
                                                    "East face button",
                                                    "West face button",
                                                    "North face button"};
    const int jump = std::clamp(named_setting("input.jump_button", kJumpButtonNames), 0, 5);
    // Uses row_options and not options_for: the jump button is an ordinary gamepad button, so it
    // stays available while motion is off.
    const int step = choice_row(
        "Jump button", kJumpButtons[jump],
        row_options("input.jump_button",
                    "One gamepad button that presses L and R together, to jump while one hand holds the device level. "
                    "Pressing L and R together still jumps, and a jump always wins over the motion. L3 takes nothing "
                    "from the game; a face button no longer presses its own button. On the keyboard, bind Jump under "
                    "Keyboard and mouse."));
    if (step != 0) {
      set_named_setting("input.jump_button", kJumpButtonNames, wrap_index(jump, step, 6));
      save_menu_settings();
    }
  }
  // The limit has a meaning only in level mode, so the row is hidden in the other two. It uses the
  // mode read before the Gyro mode row, and so disappears one frame after a change.
  if (mode == 1) {
    degree_slider("Level horizon limit", "input.tilt_level_limit", 2, 30, 1, "%d deg",
                  options_for("input.tilt_level_limit",
                              "How far the picture may turn back against the game's tilt; past it the ground turns on "
                              "the screen again. The picture is zoomed as it turns so no corner is left empty; a "
                              "larger limit crops more."));
  }
  if (action_row("Re-centre tilt",
                 options_for(nullptr,
                             "Makes however the device is held now the level position. This also happens when the "
                             "game starts, when this menu closes, and with R3 on a gamepad."))) {
    gpu::recentre_tilt();
  }
  // Without motion there is nothing to read, so the sensors are not polled and the live rows are
  // left out.
  if (!tilt) return;
  // The game's input is off while the menu is up: read the sensors here so
  // the reading stays current.
  gpu::VulkanRenderer* renderer = layer().renderer;
  // Must run before the two rows below, which report what this update found. The window may be
  // null when the layer has no renderer attached.
  gpu::tilt_update(layer_gamepad(), renderer != nullptr ? renderer->window() : nullptr, false);
  info_row("Motion from", gpu::tilt_sensor_description());
  float roll = 0.0f;
  // The row appears only when there is a reading. The plus sign in the format keeps the direction
  // visible, as in +3.0 deg and -3.0 deg.
  if (gpu::tilt_roll_from_neutral(roll)) {
    char text[32];
    std::snprintf(text, sizeof text, "%+.1f deg", static_cast<double>(roll));
    info_row("Tilted now", text);
  }
}

// Connects the page to the menu through the shared screen table. The callbacks look up the layer's
// renderer each time they run and capture nothing, so this can be called before the layer is
// attached.
void install_controls_page() {
  MenuScreens& screens = menu_screens();
  screens.controls_page = [](MenuState& state) { state.draw_controls_page(); };
  screens.draw_touch_overlay = [] {
    gpu::VulkanRenderer* renderer = layer().renderer;
    if (renderer == nullptr) return;
    const ControlsServices& services = controls_services();
    // The service's opacity wins over the stored setting when there is one. Both are fractions and
    // not percentages: 50% in the page's slider is stored as 0.50.
    const float opacity =
        services.touch_opacity ? services.touch_opacity() : static_cast<float>(setting_number("input.touch_opacity"));
    draw_touch_overlay(renderer->touch_layout(), opacity);
  };
}

}  // namespace velmora::ui
