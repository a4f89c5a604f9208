#pragma once

// The settings store: the one process-wide record of every user setting,
// filled on first use from the profile's defaults, settings.ini in the data
// folder and the environment switches that override single keys.
//
// To change a setting, assign the field of current_settings() and call
// save_settings() at once. Before offering a key for change, ask
// settings_override(key): a key it names is shown locked with that name.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/key_bindings.h"

namespace velmora {

// One name of a choice list and its number. Several names may share a
// number; the first listed is the one written.
struct Choice {
  const char* name;
  std::int32_t value;
};

inline constexpr Choice kPresentModeChoices[] = {{"vsync", 0}, {"mailbox", 1}, {"immediate", 2}};
inline constexpr Choice kAspectChoices[] = {{"original", 0}, {"stretch", 1}, {"fill", 2}};
inline constexpr Choice kFrameRateChoices[] = {{"30", 0}, {"45", 1}, {"60", 2}, {"90", 3}, {"120", 4}, {"display", 5}};
inline constexpr Choice kPerformanceChoices[] = {
    {"off", 0}, {"overlay", 1}, {"overlay+log", 2}, {"log", 3}, {"fps", 4}};
inline constexpr Choice kRightStickChoices[] = {{"camera", 0}, {"dpad", 1}, {"off", 2}};
inline constexpr Choice kTiltModeChoices[] = {{"angle", 0}, {"level", 1}, {"horizon", 1}, {"rate", 2}};
inline constexpr Choice kJumpButtonChoices[] = {{"off", 0},  {"l3", 1},   {"south", 2},
                                                {"east", 3}, {"west", 4}, {"north", 5}};
inline constexpr Choice kNameEntryChoices[] = {{"keyboard", 0}, {"fixed", 1}};

// Choice numbers that code tests by name.
inline constexpr std::int32_t kAspectOriginal = 0;
inline constexpr std::int32_t kAspectStretch = 1;
inline constexpr std::int32_t kAspectFill = 2;
inline constexpr std::int32_t kNameEntryKeyboard = 0;
inline constexpr std::int32_t kNameEntryFixed = 1;

// The game profile's default player name (empty when it has none).
std::string profile_default_name();

// Every user setting; one field per settings.ini key, named after the key's
// last component. A default-constructed record holds the built-in defaults.
struct Settings {
  std::uint32_t internal_scale = 2;  // 0: auto
  std::uint32_t window_scale = 2;
  bool fullscreen = false;
  std::int32_t present_mode = 0;
  std::int32_t aspect = kAspectOriginal;
  std::uint32_t fov = 100;
  std::uint32_t detail_distance = 100;
  bool sharp_screen = false;
  bool sharp_textures = false;
  std::uint32_t msaa = 1;
  std::uint32_t anisotropy = 1;
  bool texture_pack = true;
  std::string texture_pack_folder;
  bool unthrottled = false;
  bool fast_loading = true;
  std::int32_t frame_rate = 0;
  bool frame_rate_auto = true;
  std::uint32_t interpolation_lead = 0;
  bool present_at_draw_sync = false;
  bool pace_at_pad_read = false;
  std::int32_t performance = 0;
  std::string font;
  std::uint32_t weight = 1;
  std::uint32_t volume = 100;
  bool mute = false;
  bool confirm_south = false;  // true: cross confirms; false: circle
  float dead_zone = 0.15f;
  float trigger = 0.25f;
  std::uint32_t trigger_profile = 0;  // 0 standard, else 1 + index into the profile's trigger profiles
  std::int32_t right_stick = 0;
  float right_stick_zone = 0.5f;
  bool analog_camera = true;
  bool swap_sticks_first_person = true;
  bool camera_follow = true;
  float camera_speed = 190.0f;  // degrees a second
  float aim_speed = 90.0f;      // degrees a second
  bool invert_camera_x = false;
  bool invert_camera_y = false;
  bool mouse = true;
  float mouse_sensitivity = 0.1f;
  bool invert_mouse_x = false;
  bool invert_mouse_y = false;
  gpu::KeyBindings bindings = gpu::default_key_bindings();
  bool touch_controls = true;
  bool touch_dpad = true;
  float touch_opacity = 0.5f;
  float touch_size = 1.0f;
  float touch_camera_speed = 180.0f;  // degrees
  bool tilt = false;
  std::int32_t tilt_mode = 0;
  float tilt_full = 12.0f;      // degrees
  float tilt_dead_zone = 4.0f;  // degrees
  bool tilt_invert = false;
  float tilt_level_limit = 10.0f;  // degrees
  std::int32_t jump_button = 1;
  std::int32_t name_entry = kNameEntryKeyboard;
  std::string name = profile_default_name();
  bool adhoc = false;
  std::string server;
  std::string nickname;
  std::string mac;
  std::vector<std::string> recent;
  std::uint32_t host_port = 27312;
  bool menu_pause = true;
  bool menu_pause_multiplayer = false;
  bool menu_on_focus_loss = false;
  bool menu_hint_seen = false;
  std::string last_folder;
  bool backup_timestamp = true;
};

// The descriptor of one settings.ini key.
struct Field {
  const char* key;  // as written in settings.ini
  const char* env;  // the overriding switch's name without prefix, or null
  // Applies a settings.ini value; false (record unchanged) when rejected.
  std::function<bool(Settings&, const std::string&)> parse;
  // The value to write.
  std::function<std::string(const Settings&)> format;
  // Applies the switch's value; set exactly when env is.
  std::function<void(Settings&, const char*)> apply_env;
};

// The 69 keys in table order, and those followed by the 21 input.bind keys.
const std::vector<Field>& fields();
const std::vector<Field>& all_fields();

// The current settings, loaded on first use. Cheap: a flag test.
Settings& current_settings();

// Writes settings.ini; a key an environment switch overrides keeps the
// file's own value. Never throws: a failure is reported and the settings in
// memory stay as they are.
void save_settings();

// The full name of the switch that overrides the key ("FARROW_MSAA"), or
// empty text.
std::string settings_override(std::string_view key);

// The built-in defaults as adjusted by the game profile; built once.
const Settings& default_settings();

// Points the queries of the kernel (unthrottled), fast loading
// (video.fast_loading), the performance counters (video.performance) and the
// renderer (its video settings) and the host fonts (text.font, text.weight,
// the data folder) at the current settings. Called once at
// program start.
void install_settings_services();

// Tests only: forgets the loaded settings and the profile defaults, so that
// the next use loads afresh.
void reset_settings_for_testing();

// Value rules shared by the keys.
bool parse_bool_word(std::string_view text, bool& out);
bool parse_clamped_uint(const std::string& text, std::uint32_t min, std::uint32_t max, std::uint32_t& out);
bool parse_clamped_float(const std::string& text, float min, float max, float& out);
bool parse_enum_name(std::span<const Choice> choices, std::string_view text, std::int32_t& out);
bool parse_trigger_profile(std::string_view text, std::uint32_t& out);
bool env_bool(const char* value);
std::string format_setting_float(float value);
std::string format_enum_name(std::span<const Choice> choices, std::int32_t value);
std::string format_trigger_profile(std::uint32_t value);
std::string format_internal_scale(std::uint32_t value);
void parse_recent_list(std::string_view text, std::vector<std::string>& out);
std::string format_recent_list(const std::vector<std::string>& entries);

}  // namespace velmora
