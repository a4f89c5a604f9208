// The settings.ini keys: each key's field, range or choices and overriding
// switch, in the order the store reads them.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "app/settings.h"
#include "base/env.h"

namespace velmora {
namespace {

using ParseFn = std::function<bool(Settings&, const std::string&)>;
using FormatFn = std::function<std::string(const Settings&)>;
using EnvFn = std::function<void(Settings&, const char*)>;

// A switch's number read like the file's, but a value that is not a whole
// decimal number is ignored.
void apply_uint_env(std::uint32_t& field, const char* value, std::uint32_t min, std::uint32_t max) {
  // Parsed into a local, so the field changes only when the whole value is accepted.
  std::uint32_t parsed = 0;
  if (parse_clamped_uint(value, min, max, parsed)) field = parsed;
}

// A switch's float: the longest leading number, the key's default when there
// is none, then clamped.
float env_float(const char* value, float min, float max, float fallback) {
  // strtof leaves end at the start of the text when it finds no number, which tells "abc" apart
  // from a real 0. Trailing text is ignored, so "0.5x" reads as 0.5.
  char* end = nullptr;
  float parsed = std::strtof(value, &end);
  // strtof accepts the word "nan". NaN compares false with both bounds and would slip through the
  // two clamps below, so it is replaced by the fallback first.
  if (end == value || std::isnan(parsed)) parsed = fallback;
  if (parsed < min) parsed = min;
  if (parsed > max) parsed = max;
  return parsed;
}

// The member pointer is captured by value, so the finished Field holds no record of its own and
// works on whichever Settings it is handed. The key and env texts are kept as bare pointers and
// must outlive the Field; the callers here pass literals.
Field bool_key(const char* key, bool Settings::*member, const char* env = nullptr) {
  Field field{key, env, nullptr, nullptr, nullptr};
  field.parse = [member](Settings& s, const std::string& text) { return parse_bool_word(text, s.*member); };
  field.format = [member](const Settings& s) { return std::string(s.*member ? "1" : "0"); };
  // The switch cannot be rejected as a file value can: whatever env_bool returns is stored.
  // Without a switch name apply_env stays empty, and calling an empty std::function throws, so
  // callers have to look at env first.
  if (env != nullptr) field.apply_env = [member](Settings& s, const char* value) { s.*member = env_bool(value); };
  return field;
}

// One pair of bounds serves both the file's value and the switch's, so the two cannot drift apart.
Field uint_key(const char* key, std::uint32_t Settings::*member, std::uint32_t min, std::uint32_t max,
               const char* env = nullptr) {
  Field field{key, env, nullptr, nullptr, nullptr};
  field.parse = [member, min, max](Settings& s, const std::string& text) {
    // The field itself is the output argument. The rule that a rejected value leaves the record
    // unchanged therefore rests on parse_clamped_uint writing nothing when it returns false; the
    // float and choice builders depend on their parsers in the same way.
    return parse_clamped_uint(text, min, max, s.*member);
  };
  field.format = [member](const Settings& s) { return std::to_string(s.*member); };
  if (env != nullptr) {
    field.apply_env = [member, min, max](Settings& s, const char* value) {
      apply_uint_env(s.*member, value, min, max);
    };
  }
  return field;
}

// The fallback serves the switch only; a file value that does not parse is rejected and the record
// keeps what it had. It repeats the member's initial value in Settings, so a changed default has
// to be changed in both places.
Field float_key(const char* key, float Settings::*member, float min, float max, float fallback,
                const char* env = nullptr) {
  Field field{key, env, nullptr, nullptr, nullptr};
  field.parse = [member, min, max](Settings& s, const std::string& text) {
    return parse_clamped_float(text, min, max, s.*member);
  };
  field.format = [member](const Settings& s) { return format_setting_float(s.*member); };
  if (env != nullptr) {
    field.apply_env = [member, min, max, fallback](Settings& s, const char* value) {
      s.*member = env_float(value, min, max, fallback);
    };
  }
  return field;
}

// Accepts any text, the empty one included, from the file and from the switch alike. A key that
// needs a stricter rule replaces parse after building, as input.name does.
Field text_key(const char* key, std::string Settings::*member, const char* env = nullptr) {
  Field field{key, env, nullptr, nullptr, nullptr};
  field.parse = [member](Settings& s, const std::string& text) {
    s.*member = text;
    return true;
  };
  field.format = [member](const Settings& s) { return s.*member; };
  if (env != nullptr) field.apply_env = [member](Settings& s, const char* value) { s.*member = value; };
  return field;
}

// Unlike the other builders, this one derives no switch handler: a caller that passes env must
// pass apply_env too, or the key would name a switch with nothing to apply it. The span is
// captured without copying the choices, so they must live as long as the Field; the constant
// tables in the header do.
Field choice_key(const char* key, std::int32_t Settings::*member, std::span<const Choice> choices,
                 const char* env = nullptr, EnvFn apply_env = nullptr) {
  Field field{key, env, nullptr, nullptr, std::move(apply_env)};
  field.parse = [member, choices](Settings& s, const std::string& text) {
    return parse_enum_name(choices, text, s.*member);
  };
  field.format = [member, choices](const Settings& s) { return format_enum_name(choices, s.*member); };
  return field;
}

// A choice switch that names a choice, or else leaves the setting alone with
// a message listing what it accepts.
EnvFn choice_env_or_message(std::int32_t Settings::*member, std::span<const Choice> choices, const char* env,
                            const char* accepted) {
  // The returned function runs long after this call has ended, so it captures pointers and the
  // span by value. The texts they point to must be lasting ones, such as the literals passed
  // below.
  return [member, choices, env, accepted](Settings& s, const char* value) {
    if (!parse_enum_name(choices, value, s.*member)) {
      std::cerr << "[settings] " << env_name(env) << ": " << accepted << std::endl;
    }
  };
}

// The order of entries matters where two keys set the same field: the later one wins. New keys can
// otherwise go anywhere, but must not separate video.keep_aspect and video.aspect in a way that
// swaps them.
std::vector<Field> build_fields() {
  std::vector<Field> list;
  // Equals the number of entries pushed below. It only spares the vector from growing, so a wrong
  // number here would not lose a key.
  list.reserve(69);

  // video.internal_scale: "auto" is 0, in the file and in the switch.
  {
    Field field{"video.internal_scale", "INTERNAL_SCALE", nullptr, nullptr, nullptr};
    field.parse = [](Settings& s, const std::string& text) {
      if (text == "auto") {
        s.internal_scale = 0;
        return true;
      }
      // The range starts at 0, so a plain "0" in the file means the same as "auto".
      return parse_clamped_uint(text, 0, 8, s.internal_scale);
    };
    field.format = [](const Settings& s) { return format_internal_scale(s.internal_scale); };
    // Only the exact word "auto" selects 0 by name. Other text goes through the number rule, so a
    // word that is not a number leaves the file's scale in force.
    field.apply_env = [](Settings& s, const char* value) {
      if (std::strcmp(value, "auto") == 0) {
        s.internal_scale = 0;
      } else {
        apply_uint_env(s.internal_scale, value, 0, 8);
      }
    };
    list.push_back(std::move(field));
  }
  // No switch name is given here, so this setting comes from the file or the defaults alone.
  list.push_back(uint_key("video.window_scale", &Settings::window_scale, 1, 4));
  list.push_back(bool_key("video.fullscreen", &Settings::fullscreen));
  list.push_back(choice_key("video.present_mode", &Settings::present_mode, kPresentModeChoices));
  // video.keep_aspect: the older boolean view of video.aspect.
  {
    // This must stay ahead of video.aspect. It has two states for three choices and writes "1" for
    // both original and fill. With fill saved, the file holds keep_aspect=1 and aspect=fill: the
    // first sets aspect to 0, then the second sets it to 2. In the reverse order fill would come
    // back as original. A file that has only keep_aspect=0 still yields stretch.
    Field field{"video.keep_aspect", nullptr, nullptr, nullptr, nullptr};
    field.parse = [](Settings& s, const std::string& text) {
      bool keep = false;
      if (!parse_bool_word(text, keep)) return false;
      s.aspect = keep ? kAspectOriginal : kAspectStretch;
      return true;
    };
    field.format = [](const Settings& s) { return std::string(s.aspect == kAspectStretch ? "0" : "1"); };
    list.push_back(std::move(field));
  }
  list.push_back(choice_key("video.aspect", &Settings::aspect, kAspectChoices));
  list.push_back(uint_key("video.fov", &Settings::fov, 75, 150, "FOV"));
  list.push_back(uint_key("video.detail_distance", &Settings::detail_distance, 100, 400, "DETAIL_DISTANCE"));
  list.push_back(bool_key("video.sharp_screen", &Settings::sharp_screen));
  list.push_back(bool_key("video.sharp_textures", &Settings::sharp_textures));
  list.push_back(uint_key("video.msaa", &Settings::msaa, 1, 8, "MSAA"));
  list.push_back(uint_key("video.anisotropy", &Settings::anisotropy, 1, 16, "ANISOTROPY"));
  list.push_back(bool_key("video.texture_pack", &Settings::texture_pack, "TEXTURE_PACK"));
  list.push_back(text_key("video.texture_pack_folder", &Settings::texture_pack_folder));
  // video.unthrottled: the switch set at all, "0" included, turns it on.
  {
    // bool_key supplies the file's reading and writing; only the switch handler is replaced, and
    // it ignores the value.
    Field field = bool_key("video.unthrottled", &Settings::unthrottled, "UNTHROTTLED");
    field.apply_env = [](Settings& s, const char*) { s.unthrottled = true; };
    list.push_back(std::move(field));
  }
  list.push_back(bool_key("video.fast_loading", &Settings::fast_loading, "FAST_LOADING"));
  // An unknown name in the switch selects choice 0, which is "30", even if the file asked for
  // another rate. This differs from the switches built with choice_env_or_message, which leave the
  // setting alone.
  list.push_back(choice_key("video.frame_rate", &Settings::frame_rate, kFrameRateChoices, "FRAME_RATE",
                            [](Settings& s, const char* value) {
                              if (!parse_enum_name(kFrameRateChoices, value, s.frame_rate)) s.frame_rate = 0;
                            }));
  list.push_back(uint_key("video.interpolation_lead", &Settings::interpolation_lead, 0, 100, "INTERPOLATION_LEAD"));
  list.push_back(bool_key("video.present_at_draw_sync", &Settings::present_at_draw_sync, "PRESENT_AT_DRAW_SYNC"));
  list.push_back(bool_key("video.pace_at_pad_read", &Settings::pace_at_pad_read, "PACE_AT_PAD_READ"));
  list.push_back(bool_key("video.frame_rate_auto", &Settings::frame_rate_auto, "FRAME_RATE_AUTO"));
  // The switch has its own vocabulary, not the file's names. "fps" gives 4 and "log" gives 3;
  // other text that env_bool takes as true gives 2, overlay and log together; an empty or false
  // value gives 0. Choice 1, the overlay alone, cannot be reached through the switch.
  list.push_back(choice_key("video.performance", &Settings::performance, kPerformanceChoices, "PERF",
                            [](Settings& s, const char* value) {
                              if (std::strcmp(value, "fps") == 0) {
                                s.performance = 4;
                              } else if (std::strcmp(value, "log") == 0) {
                                s.performance = 3;
                              } else if (value[0] != '\0' && env_bool(value)) {
                                s.performance = 2;
                              } else {
                                s.performance = 0;
                              }
                            }));
  list.push_back(text_key("text.font", &Settings::font, "FONT"));
  list.push_back(uint_key("text.weight", &Settings::weight, 0, 2));
  list.push_back(uint_key("audio.volume", &Settings::volume, 0, 100));
  list.push_back(bool_key("audio.mute", &Settings::mute));
  // input.confirm: "south" (cross) or "east" (circle).
  {
    // The file and the switch treat unknown words differently. The file accepts exactly "south"
    // and "east" and rejects the rest, keeping the record as it was. The switch also knows "xbox"
    // as cross, and any other text selects circle, overriding a file that says south.
    Field field{"input.confirm", "PAD_FACE", nullptr, nullptr, nullptr};
    field.parse = [](Settings& s, const std::string& text) {
      if (text == "south") {
        s.confirm_south = true;
      } else if (text == "east") {
        s.confirm_south = false;
      } else {
        return false;
      }
      return true;
    };
    field.format = [](const Settings& s) { return std::string(s.confirm_south ? "south" : "east"); };
    field.apply_env = [](Settings& s, const char* value) {
      s.confirm_south = std::strcmp(value, "xbox") == 0 || std::strcmp(value, "south") == 0;
    };
    list.push_back(std::move(field));
  }
  // As an example of the switch's rule with these numbers: "2" is cut to 0.9, "-1" is raised to 0,
  // and "abc" gives the default 0.15 rather than the file's value.
  list.push_back(float_key("input.dead_zone", &Settings::dead_zone, 0.0f, 0.9f, 0.15f, "PAD_DEADZONE"));
  list.push_back(float_key("input.trigger", &Settings::trigger, 0.05f, 1.0f, 0.25f, "PAD_TRIGGER"));
  // input.trigger_profile: "standard" or the name of one of the profile's rows.
  {
    // An unknown name in the file is rejected and leaves the record alone, while an unknown name
    // in the switch selects 0, the standard profile, whatever the file chose.
    Field field{"input.trigger_profile", "PAD_TRIGGERS", nullptr, nullptr, nullptr};
    field.parse = [](Settings& s, const std::string& text) { return parse_trigger_profile(text, s.trigger_profile); };
    field.format = [](const Settings& s) { return format_trigger_profile(s.trigger_profile); };
    field.apply_env = [](Settings& s, const char* value) {
      if (!parse_trigger_profile(value, s.trigger_profile)) s.trigger_profile = 0;
    };
    list.push_back(std::move(field));
  }
  // The switch answers a yes-or-no question, whether the stick acts as the d-pad: true gives 1
  // (dpad) and false gives 0 (camera). Choice 2 (off) can be set only from the file.
  list.push_back(choice_key("input.right_stick", &Settings::right_stick, kRightStickChoices, "PAD_RSTICK_DPAD",
                            [](Settings& s, const char* value) { s.right_stick = env_bool(value) ? 1 : 0; }));
  list.push_back(float_key("input.right_stick_zone", &Settings::right_stick_zone, 0.1f, 1.0f, 0.5f, "PAD_RSTICK_ZONE"));
  list.push_back(bool_key("input.analog_camera", &Settings::analog_camera, "ANALOG_CAMERA"));
  list.push_back(
      bool_key("input.swap_sticks_first_person", &Settings::swap_sticks_first_person, "SWAP_STICKS_FIRST_PERSON"));
  list.push_back(bool_key("input.camera_follow", &Settings::camera_follow, "CAMERA_FOLLOW"));
  list.push_back(float_key("input.camera_speed", &Settings::camera_speed, 20.0f, 720.0f, 190.0f, "CAMERA_SPEED"));
  list.push_back(float_key("input.aim_speed", &Settings::aim_speed, 10.0f, 360.0f, 90.0f, "AIM_SPEED"));
  list.push_back(bool_key("input.invert_camera_x", &Settings::invert_camera_x));
  list.push_back(bool_key("input.invert_camera_y", &Settings::invert_camera_y));
  list.push_back(bool_key("input.mouse", &Settings::mouse, "MOUSE"));
  list.push_back(
      float_key("input.mouse_sensitivity", &Settings::mouse_sensitivity, 0.01f, 0.99f, 0.1f, "MOUSE_SENSITIVITY"));
  list.push_back(bool_key("input.touch_controls", &Settings::touch_controls));
  list.push_back(bool_key("input.touch_dpad", &Settings::touch_dpad));
  list.push_back(float_key("input.touch_opacity", &Settings::touch_opacity, 0.1f, 1.0f, 0.5f));
  list.push_back(float_key("input.touch_size", &Settings::touch_size, 0.6f, 1.6f, 1.0f));
  list.push_back(float_key("input.touch_camera_speed", &Settings::touch_camera_speed, 30.0f, 720.0f, 180.0f));
  list.push_back(bool_key("input.invert_mouse_x", &Settings::invert_mouse_x));
  list.push_back(bool_key("input.invert_mouse_y", &Settings::invert_mouse_y));
  list.push_back(bool_key("input.tilt", &Settings::tilt, "TILT"));
  // "level" and "horizon" share number 1, so a file that says horizon is accepted but is written
  // back as level. The text passed for the message is kept by hand and must follow the choice
  // table when that changes.
  list.push_back(choice_key("input.tilt_mode", &Settings::tilt_mode, kTiltModeChoices, "TILT_MODE",
                            choice_env_or_message(&Settings::tilt_mode, kTiltModeChoices, "TILT_MODE",
                                                  "angle, rate, or level (also horizon)")));
  list.push_back(float_key("input.tilt_full", &Settings::tilt_full, 5.0f, 45.0f, 12.0f, "TILT_FULL"));
  list.push_back(float_key("input.tilt_dead_zone", &Settings::tilt_dead_zone, 1.0f, 15.0f, 4.0f, "TILT_DEAD_ZONE"));
  list.push_back(bool_key("input.tilt_invert", &Settings::tilt_invert));
  list.push_back(choice_key("input.jump_button", &Settings::jump_button, kJumpButtonChoices));
  list.push_back(float_key("input.tilt_level_limit", &Settings::tilt_level_limit, 2.0f, 30.0f, 10.0f));
  list.push_back(
      choice_key("input.name_entry", &Settings::name_entry, kNameEntryChoices, "OSK_MODE",
                 choice_env_or_message(&Settings::name_entry, kNameEntryChoices, "OSK_MODE", "keyboard or fixed")));
  // input.name: never empty from the file; the switch is taken even when empty.
  {
    // Only parse is replaced, so the switch keeps text_key's rule of storing whatever it is given.
    // An empty value in the file is rejected, which leaves the name the record already has; in a
    // fresh record that is the profile's default name.
    Field field = text_key("input.name", &Settings::name, "OSK_TEXT");
    field.parse = [](Settings& s, const std::string& text) {
      if (text.empty()) return false;
      s.name = text;
      return true;
    };
    list.push_back(std::move(field));
  }
  list.push_back(bool_key("network.adhoc", &Settings::adhoc, "ADHOC"));
  list.push_back(text_key("network.server", &Settings::server, "ADHOC_SERVER"));
  list.push_back(text_key("network.nickname", &Settings::nickname, "ADHOC_NICKNAME"));
  list.push_back(text_key("network.mac", &Settings::mac, "ADHOC_MAC"));
  list.push_back(bool_key("ui.menu_pause", &Settings::menu_pause, "MENU_PAUSE"));
  list.push_back(bool_key("ui.menu_pause_multiplayer", &Settings::menu_pause_multiplayer, "MENU_PAUSE_MULTIPLAYER"));
  list.push_back(bool_key("ui.menu_on_focus_loss", &Settings::menu_on_focus_loss));
  {
    // parse_recent_list reports no failure, so any text counts as accepted and this key is never
    // rejected.
    Field field{"network.recent", nullptr, nullptr, nullptr, nullptr};
    field.parse = [](Settings& s, const std::string& text) {
      parse_recent_list(text, s.recent);
      return true;
    };
    field.format = [](const Settings& s) { return format_recent_list(s.recent); };
    list.push_back(std::move(field));
  }
  list.push_back(uint_key("network.host_port", &Settings::host_port, 1024, 65534, "ADHOC_HOST_PORT"));
  list.push_back(bool_key("ui.menu_hint_seen", &Settings::menu_hint_seen));
  list.push_back(bool_key("saves.backup_timestamp", &Settings::backup_timestamp));
  list.push_back(text_key("ui.last_folder", &Settings::last_folder));
  return list;
}

}  // namespace

// Built on the first call and constant from then on. Initialisation of a local static is
// thread-safe in C++, and the reference stays valid until the program's statics are destroyed.
const std::vector<Field>& fields() {
  static const std::vector<Field> list = build_fields();
  return list;
}

// Starts from a copy of fields(), so the ordinary keys have the same index in both lists and the
// binding keys follow in action order. Code that leaves out key bindings can use the shorter list.
const std::vector<Field>& all_fields() {
  // The binding keys' texts live beside the list for the whole process.
  static const std::array<std::string, gpu::kBindingActionCount> binding_keys = [] {
    std::array<std::string, gpu::kBindingActionCount> keys;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      keys[i] = std::string("input.bind.") + gpu::binding_action(static_cast<std::uint8_t>(i)).id;
    }
    return keys;
  }();
  // Must be initialised after binding_keys, because each Field keeps a bare c_str() pointer into
  // that array. The strings are never changed or moved once built; a temporary array would leave
  // the key pointers dangling.
  static const std::vector<Field> list = [] {
    std::vector<Field> all = fields();
    for (std::size_t i = 0; i < gpu::kBindingActionCount; ++i) {
      Field field{binding_keys[i].c_str(), nullptr, nullptr, nullptr, nullptr};
      // The index is captured by value because the loop variable is gone when the function runs.
      // The same index picks the key's text and the slot in bindings.keys, which keeps each name
      // tied to its own action.
      field.parse = [i](Settings& s, const std::string& text) {
        return gpu::parse_key_binding(text, s.bindings.keys[i]);
      };
      field.format = [i](const Settings& s) { return gpu::format_action_keys(s.bindings.keys[i]); };
      all.push_back(std::move(field));
    }
    return all;
  }();
  return list;
}

}  // namespace velmora
