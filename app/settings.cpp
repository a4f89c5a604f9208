/*
 * Keeps the program's one set of settings in memory and passes it between settings.ini, the
 * environment and the parts that use it. The first access loads it in layers: the game's defaults,
 * then the file's values, then environment variables, each over the one before. Saving goes the
 * other way, but a value forced by the environment is kept out of the file. The service hooks read
 * the live settings on every call, so a change shows at the next query. The parse and format
 * helpers at the end turn single values into the file's text and back.
 */
#include "app/settings.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>

#include "app/folders.h"
#include "app/settings_ini.h"
#include "base/env.h"
#include "core/game_profile.h"
#include "ge/perf_stats.h"
#include "gpu/renderer_settings.h"
#include "kernel/threads/fast_loading.h"
#include "kernel/threads/kernel.h"
#include "media/audio_output.h"
#include "system/fonts.h"
#include "system/utility_dialogs.h"

namespace velmora {
namespace {

// file_values holds the file as load() read it, so that a save can put back what an override
// hides. data_dir stays empty when the data folder could not be found, and save_settings then
// refuses to write. overrides maps a settings key to the name of the environment variable that
// forced it; its transparent std::less<> lets settings_override look up a string_view without
// building a string.
struct SettingsState {
  bool loaded = false;
  Settings settings;
  std::filesystem::path data_dir;
  IniValues file_values;
  std::map<std::string, std::string, std::less<>> overrides;
};

SettingsState& settings_state() {
  static SettingsState instance;
  return instance;
}

// The order matters: the settings hook runs last and gets the whole structure, so it can change
// what the profile's confirm button and the bindings hook have set. Either hook may be null.
Settings build_default_settings() {
  const GameProfile& profile = game_profile();
  Settings settings;
  settings.confirm_south = profile.confirm_button == 1;
  if (profile.default_bindings_hook != nullptr) profile.default_bindings_hook(settings.bindings, settings.mouse);
  if (profile.default_settings_hook != nullptr) profile.default_settings_hook(settings);
  return settings;
}

// Built once, from the game profile as it stands at the first call. The reference is not const so
// that reset_settings_for_testing can assign a fresh set, since a function's static is initialized
// only once.
Settings& default_settings_storage() {
  static Settings settings = build_default_settings();
  return settings;
}

// The star marks a key the file does not name. in_file tells only that the key is present there,
// not that its text could be parsed.
void print_pad_trace(const Settings& settings, const std::array<bool, gpu::kBindingActionCount>& in_file) {
  std::string line = "[pad] keyboard:";
  for (std::size_t i = 0; i < gpu::kBindingActionCount; ++i) {
    line += ' ';
    line += gpu::binding_action(static_cast<std::uint8_t>(i)).id;
    line += '=';
    line += gpu::format_action_keys(settings.bindings.keys[i]);
    if (!in_file[i]) line += '*';
  }
  line += " (* the game's default); mouse ";
  line += settings.mouse ? "on" : "off";
  std::cout << line << std::endl;
}

void load() {
  SettingsState& s = settings_state();
  // Set before the work, not after it: a call back into current_settings() from here finds the
  // flag up instead of starting a second load, and a failed read is not tried again at each
  // access.
  s.loaded = true;
  s.settings = default_settings();
  try {
    s.data_dir = data_directory();
    s.file_values = read_settings_ini(s.data_dir);
  } catch (const SettingsFileRefused& refused) {
    std::cerr << "[settings] cannot read settings.ini: " << refused.what()
              << "; the default settings are used and the file is left as it is" << std::endl;
    // With no file values the loop below still runs, so the defaults and the environment variables
    // apply even when the file cannot be read.
    s.file_values.clear();
  } catch (const std::exception& error) {
    std::cerr << "[settings] cannot read settings.ini: " << error.what() << std::endl;
    s.file_values.clear();
  }

  for (const Field& field : all_fields()) {
    if (auto found = s.file_values.find(field.key); found != s.file_values.end()) {
      if (!field.parse(s.settings, found->second)) {
        std::cerr << "[settings] ignoring " << field.key << "=" << found->second << std::endl;
      }
    }
    // Runs after the file's value and so wins over it. The recorded key makes save_settings keep
    // the forced value out of the file.
    if (field.env != nullptr) {
      if (const char* value = env_value(field.env); value != nullptr) {
        field.apply_env(s.settings, value);
        s.overrides[field.key] = env_name(field.env);
      }
    }
  }

  std::array<bool, gpu::kBindingActionCount> in_file{};
  bool any_in_file = false;
  for (std::size_t i = 0; i < gpu::kBindingActionCount; ++i) {
    const std::string key = std::string("input.bind.") + gpu::binding_action(static_cast<std::uint8_t>(i)).id;
    in_file[i] = s.file_values.count(key) != 0;
    any_in_file = any_in_file || in_file[i];
  }
  // Skipped when the file names no binding at all: the game's default bindings then stand exactly
  // as the profile built them.
  if (any_in_file) gpu::drop_default_conflicts(s.settings.bindings, in_file);

  if (env_value("TRACE_PAD") != nullptr) print_pad_trace(s.settings, in_file);

  // OSK_TEXT picks the fixed name entry only when no variable of the setting's own has decided it
  // already. It is recorded as an override like the others, so it lasts for this run alone.
  if (s.overrides.count("input.name_entry") == 0 && env_value("OSK_TEXT") != nullptr) {
    s.settings.name_entry = kNameEntryFixed;
    s.overrides["input.name_entry"] = env_name("OSK_TEXT");
  }
}

void ensure_loaded() {
  if (!settings_state().loaded) load();
}

// The first test rejects text without any number, where strtoul and strtof leave end at the start;
// the second rejects trailing characters, so "4x" fails as a whole instead of passing as 4.
bool reads_whole(const char* text, const char* end) { return end != text && *end == '\0'; }

}  // namespace

std::string profile_default_name() {
  const char* name = game_profile().default_name;
  return name != nullptr ? name : "";
}

// The reference stays good for the whole process: loading and resetting assign into the same
// object. A change made through it is only in memory until save_settings runs.
Settings& current_settings() {
  ensure_loaded();
  return settings_state().settings;
}

// Failures are reported on standard error and go no further, so the caller is not told; the
// settings in memory stay in use.
void save_settings() {
  ensure_loaded();
  SettingsState& s = settings_state();
  try {
    // When the data folder could not be found at load there is nowhere to
    // write: never fall back to the current directory.
    if (s.data_dir.empty()) throw std::runtime_error("the data folder is not known");
    // Read afresh rather than built from the fields alone, so that keys no field knows survive the
    // save. When this read throws, nothing is written.
    IniValues values = read_settings_ini(s.data_dir);
    for (const Field& field : all_fields()) {
      if (s.overrides.count(field.key) != 0) {
        // A forced value must not become permanent: the key gets back the text it had at load, or
        // is removed when the file had none, so that the default applies again once the variable
        // is gone.
        if (auto found = s.file_values.find(field.key); found != s.file_values.end()) {
          values[field.key] = found->second;
        } else {
          values.erase(field.key);
        }
      } else {
        std::string value = field.format(s.settings);
        const std::string problem = settings_value_problem(value);
        if (!problem.empty()) {
          // The file cannot hold it: keep the value the file has (or the
          // default), in memory as well, so that one bad text never stops
          // the saves that follow.
          const auto found = values.find(field.key);
          value = found != values.end() ? found->second : field.format(default_settings());
          field.parse(s.settings, value);
          std::cerr << "[settings] cannot store " << field.key << " in settings.ini: its value " << problem
                    << "; the earlier value stays" << std::endl;
        }
        values[field.key] = std::move(value);
      }
    }
    // Done after the loop, so the key goes whatever the file read above still held.
    values.erase("input.type_name");
    write_settings_ini(s.data_dir, values);
  } catch (const SettingsFileRefused& refused) {
    // Whatever the user put there stays: it is never replaced unread.
    std::cerr << "[settings] cannot write settings.ini: " << refused.what()
              << "; it is left as it is, and the changed settings last until the program ends" << std::endl;
  } catch (const std::exception& error) {
    std::cerr << "[settings] cannot write settings.ini: " << error.what() << std::endl;
  }
}

// Gives the name of the variable that forces the key, not its value; empty text means that nothing
// overrides it.
std::string settings_override(std::string_view key) {
  ensure_loaded();
  const auto& overrides = settings_state().overrides;
  if (auto found = overrides.find(key); found != overrides.end()) return found->second;
  return {};
}

const Settings& default_settings() { return default_settings_storage(); }

// The hooks capture nothing and call current_settings() each time, so they can be installed before
// the settings are loaded: the first query loads them. Renderer, input, audio and font settings
// are handed out as copies, and a field added to one of those structures has to be copied here
// too.
void install_settings_services() {
  tandril::kernel_services().unthrottled = [] { return current_settings().unthrottled; };
  tandril::fast_loading_queries().setting = [] { return current_settings().fast_loading; };
  gpu::perf_stats_queries().performance = [] { return current_settings().performance; };
  audio_output_queries().settings = [] {
    const Settings& s = current_settings();
    return AudioSettings{s.volume, s.mute};
  };
  gpu::renderer_queries().data_directory = [] { return data_directory(); };
  fonts::FontServices& font = fonts::font_services();
  font.settings = [] {
    const Settings& s = current_settings();
    return fonts::FontSettings{s.font, static_cast<std::int32_t>(s.weight)};
  };
  font.data_directory = [] { return data_directory(); };
  dialog_queries().name_entry = [] {
    const Settings& s = current_settings();
    return NameEntrySettings{s.name_entry == kNameEntryKeyboard, s.name};
  };
  gpu::renderer_queries().settings = [] {
    const Settings& s = current_settings();
    gpu::RendererSettings r;
    r.internal_scale = s.internal_scale;
    r.window_scale = s.window_scale;
    r.fullscreen = s.fullscreen;
    r.present_mode = s.present_mode;
    r.aspect = s.aspect;
    r.sharp_screen = s.sharp_screen;
    r.sharp_textures = s.sharp_textures;
    r.msaa = s.msaa;
    r.anisotropy = s.anisotropy;
    r.texture_pack = s.texture_pack;
    r.texture_pack_folder = s.texture_pack_folder;
    r.frame_rate = s.frame_rate;
    r.frame_rate_auto = s.frame_rate_auto;
    return r;
  };
  gpu::renderer_queries().interpolation_lead = [] { return current_settings().interpolation_lead; };
  gpu::renderer_queries().input = [] {
    const Settings& s = current_settings();
    gpu::InputSettings r;
    r.dead_zone = s.dead_zone;
    r.trigger = s.trigger;
    r.trigger_profile = s.trigger_profile;
    r.right_stick_zone = s.right_stick_zone;
    r.right_stick = s.right_stick;
    r.invert_camera_x = s.invert_camera_x;
    r.invert_camera_y = s.invert_camera_y;
    r.confirm_south = s.confirm_south;
    r.jump_button = s.jump_button;
    r.mouse = s.mouse;
    r.touch_controls = s.touch_controls;
    r.touch_dpad = s.touch_dpad;
    r.touch_size = s.touch_size;
    r.bindings = s.bindings;
    r.tilt = s.tilt;
    r.tilt_mode = s.tilt_mode;
    r.tilt_full = s.tilt_full;
    r.tilt_dead_zone = s.tilt_dead_zone;
    r.tilt_invert = s.tilt_invert;
    r.tilt_level_limit = s.tilt_level_limit;
    return r;
  };
  // Flips the value in memory and returns the new state; storing it takes a separate call of
  // save_settings.
  gpu::renderer_queries().toggle_fullscreen = [] {
    Settings& s = current_settings();
    s.fullscreen = !s.fullscreen;
    return s.fullscreen;
  };
  gpu::renderer_queries().save_settings = [] { save_settings(); };
}

// Clearing the state also clears its loaded flag, so the next access reads the file and the
// environment again, on top of defaults rebuilt from the current game profile.
void reset_settings_for_testing() {
  settings_state() = SettingsState{};
  default_settings_storage() = build_default_settings();
}

// Takes these exact lower-case words only; for anything else it returns false and leaves out as it
// was.
bool parse_bool_word(std::string_view text, bool& out) {
  if (text == "1" || text == "true" || text == "on" || text == "yes") {
    out = true;
    return true;
  }
  if (text == "0" || text == "false" || text == "off" || text == "no") {
    out = false;
    return true;
  }
  return false;
}

// A number out of range is clamped, while text that is not a number is refused with out untouched.
// With min 1 and max 8, "0" gives 1 and "20" gives 8.
bool parse_clamped_uint(const std::string& text, std::uint32_t min, std::uint32_t max, std::uint32_t& out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long parsed = std::strtoul(begin, &end, 10);
  if (!reads_whole(begin, end)) return false;
  // Saturates before narrowing: where unsigned long has 64 bits, a plain cast would turn
  // 4294967297 into 1 instead of a value that clamps to max. A number too large even for strtoul
  // comes back as its largest value and ends at max as well.
  std::uint32_t value = parsed > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                           : static_cast<std::uint32_t>(parsed);
  if (value < min) value = min;
  if (value > max) value = max;
  out = value;
  return true;
}

// Infinity, written out or from a number too large for a float, passes the check and is clamped to
// the nearer bound.
bool parse_clamped_float(const std::string& text, float min, float max, float& out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  float value = std::strtof(begin, &end);
  // "nan" would pass every clamp and poison the setting.
  if (!reads_whole(begin, end) || std::isnan(value)) return false;
  if (value < min) value = min;
  if (value > max) value = max;
  out = value;
  return true;
}

bool parse_enum_name(std::span<const Choice> choices, std::string_view text, std::int32_t& out) {
  for (const Choice& choice : choices) {
    if (text == choice.name) {
      out = choice.value;
      return true;
    }
  }
  return false;
}

// A value that matches no choice is written as the first choice's name, so the order of the table
// decides the fallback; an empty table gives empty text.
std::string format_enum_name(std::span<const Choice> choices, std::int32_t value) {
  for (const Choice& choice : choices) {
    if (choice.value == value) return choice.name;
  }
  return choices.empty() ? std::string() : std::string(choices.front().name);
}

// 0 stands for "standard" and n for the game's profile at index n - 1: a match at index 0 gives 1,
// which format_trigger_profile reads back from profiles[0]. Reordering a game's profiles changes
// what a number held in memory means, but not the name in the file.
bool parse_trigger_profile(std::string_view text, std::uint32_t& out) {
  if (text == "standard") {
    out = 0;
    return true;
  }
  const auto profiles = game_profile().trigger_profiles;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    if (profiles[i].name != nullptr && text == profiles[i].name) {
      out = static_cast<std::uint32_t>(i + 1);
      return true;
    }
  }
  return false;
}

std::string format_trigger_profile(std::uint32_t value) {
  const auto profiles = game_profile().trigger_profiles;
  // The zero test has to come first, as value - 1 would wrap around for 0. A number beyond the
  // table or a profile without a name also falls back to "standard".
  if (value == 0 || value > profiles.size() || profiles[value - 1].name == nullptr) return "standard";
  return profiles[value - 1].name;
}

// Unlike parse_bool_word this refuses nothing: any text but these four words, such as "2", counts
// as on. value must not be null.
bool env_bool(const char* value) {
  return !(std::strcmp(value, "0") == 0 || std::strcmp(value, "no") == 0 || std::strcmp(value, "off") == 0 ||
           std::strcmp(value, "false") == 0);
}

// Two decimals are all the file keeps: 0.456 is stored as "0.46", and the next start reads 0.46.
// The buffer holds even the largest float, which takes 39 digits before the point.
std::string format_setting_float(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(value));
  return text;
}

std::string format_internal_scale(std::uint32_t value) { return value == 0 ? "auto" : std::to_string(value); }

// Replaces what out held and skips empty pieces: "a,,b" gives a and b, and empty text gives an
// empty list. Without a comma substr takes the whole rest, and the loop ends after that piece.
void parse_recent_list(std::string_view text, std::vector<std::string>& out) {
  out.clear();
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

// Entries are joined as they are, without escaping, so one that holds a comma would come back from
// parse_recent_list as two.
std::string format_recent_list(const std::vector<std::string>& entries) {
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) text += ',';
    text += entries[i];
  }
  return text;
}

}  // namespace velmora
