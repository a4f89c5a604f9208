// Tilt: gamepad or device sensors through the roll filter, the latch and the
// pulse into the game's tilt buttons, and the level horizon's angle.

#include "gpu/tilt.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>

#include "base/env.h"
#include "base/switches.h"
#include "core/game_profile.h"

namespace velmora::gpu {

namespace {

constexpr std::uint64_t kVblankNs = 16683000;       // one PSP vertical blank
constexpr std::uint64_t kTraceIntervalNs = 999999999;

CachedFlag trace_tilt_flag("TRACE_TILT");
CachedFlag tilt_trace_pad_flag("TRACE_PAD");

bool read_level_from_device() {
  const char* value = env_value("TILT_LEVEL_FROM");
  return value != nullptr && std::strcmp(value, "device") == 0;
}
CachedSwitch<bool> level_from_device(read_level_from_device);

// The platform's own motion source (a handheld whose built-in controller
// sensors are read directly). This desktop platform has none.
bool platform_reads_handheld_sensors() { return false; }
bool platform_motion_reading(SensorReading&) { return false; }
void platform_motion_release() {}
std::string platform_motion_description() { return {}; }

std::uint64_t now_ns() {
  const TiltHooks& hooks = tilt_hooks();
  return hooks.now_ns ? hooks.now_ns() : SDL_GetTicksNS();
}

// A value as the trace prints it: rounded to tenths.
float tenths(float v) { return static_cast<float>(std::lroundf(v * 10.0f)) / 10.0f; }

TiltConfig tilt_config(const InputSettings& s) {
  TiltConfig c;
  c.mode = s.tilt_mode;
  c.full = s.tilt_full;
  c.dead_zone = s.tilt_dead_zone;
  c.invert = s.tilt_invert;
  c.level_limit = s.tilt_level_limit;
  return c;
}

// Quarter turns counted from portrait. display_quarter_turns uses just their difference, so an
// unknown natural orientation acts like portrait.
int orientation_count(SDL_DisplayOrientation o) {
  switch (o) {
    case SDL_ORIENTATION_LANDSCAPE: return 1;
    case SDL_ORIENTATION_PORTRAIT_FLIPPED: return 2;
    case SDL_ORIENTATION_LANDSCAPE_FLIPPED: return 3;
    default: return 0;  // portrait and unknown
  }
}

// gamepad_sensors_on records the request, not SDL's result, so tilt_update does not ask again on
// every call when a sensor refuses.
void switch_gamepad_sensors(TiltState& s, bool on) {
  if (s.gamepad == nullptr) return;
  if (s.gamepad_has_accel) SDL_SetGamepadSensorEnabled(s.gamepad, SDL_SENSOR_ACCEL, on);
  if (s.gamepad_has_gyro) SDL_SetGamepadSensorEnabled(s.gamepad, SDL_SENSOR_GYRO, on);
  s.gamepad_sensors_on = on;
}

}  // namespace

TiltState& tilt_state() {
  static TiltState state;
  return state;
}

TiltHooks& tilt_hooks() {
  static TiltHooks hooks;
  return hooks;
}

bool trace_tilt_enabled() { return trace_tilt_flag.get() || tilt_trace_pad_flag.get(); }

void reset_tilt_state() {
  TiltState& s = tilt_state();
  // The sensors are closed before their subsystem, and just when this state started it and it
  // still runs; after SDL has shut the subsystem down the handles are no longer valid.
  if (s.sensor_subsystem_started && SDL_WasInit(SDL_INIT_SENSOR) != 0) {
    if (s.device_accel != nullptr) SDL_CloseSensor(s.device_accel);
    if (s.device_gyro != nullptr) SDL_CloseSensor(s.device_gyro);
    SDL_QuitSubSystem(SDL_INIT_SENSOR);
  }
  s = TiltState{};
  tilt_hooks() = TiltHooks{};
}

// Gives the filter a starting gravity along y and re-centres the output, whose neutral roll refers
// to the old filter. Called for a new gamepad and when tilt comes on.
void TiltState::reset_filter() {
  filter = TiltRollFilter{};
  filter.gravity_y = 1.0f;
  output.recentre();
}

void select_tilt_gamepad(SDL_Gamepad* g) {
  TiltState& s = tilt_state();
  if (g == s.gamepad) return;
  s.gamepad = g;
  // A new gamepad counts as switched off here, so the next enabled tilt_update turns its sensors
  // on.
  s.gamepad_sensors_on = false;
  s.gamepad_has_accel = g != nullptr && SDL_GamepadHasSensor(g, SDL_SENSOR_ACCEL);
  s.gamepad_has_gyro = g != nullptr && SDL_GamepadHasSensor(g, SDL_SENSOR_GYRO);
  if (g != nullptr) {
    const char* name = SDL_GetGamepadName(g);
    s.gamepad_name = name != nullptr ? name : "gamepad";
  } else {
    s.gamepad_name.clear();
  }
  s.reset_filter();

  if (g == nullptr || game_profile().extra_action == nullptr) return;
  std::ostringstream line;
  line << "[tilt] " << s.gamepad_name;
  if (!s.gamepad_has_accel && !s.gamepad_has_gyro) {
    line << " has no motion sensors";
    if (platform_reads_handheld_sensors()) {
      line << "; the Steam Deck's own are read directly";
    } else if (s.gamepad_name.find("Steam") != std::string::npos ||
               SDL_GetGamepadType(g) == SDL_GAMEPAD_TYPE_XBOX360) {
      line << "; under Steam Input, turn Steam Input off for this game to use the pad's own gyroscope, or map the "
              "gyroscope to a stick in Steam's controller settings";
    }
  } else {
    line << ": "
         << (s.gamepad_has_gyro && s.gamepad_has_accel ? "gyroscope and accelerometer"
             : s.gamepad_has_gyro                       ? "gyroscope only"
                                                        : "accelerometer only");
    const float rate = SDL_GetGamepadSensorDataRate(g, s.gamepad_has_gyro ? SDL_SENSOR_GYRO : SDL_SENSOR_ACCEL);
    line << " (" << rate << " Hz)";
  }
  std::cout << line.str() << '\n' << std::flush;
}

void TiltState::open_device_sensors() {
  if (device_sensors_tried) return;
  // Set before the attempt, so a machine without sensors is probed once and not at each reading;
  // reset_tilt_state allows another try.
  device_sensors_tried = true;
  const TiltHooks& hooks = tilt_hooks();
  // A hook reports presence through hooked_accel and hooked_gyro while the SDL handles stay null;
  // read_sensors accepts either.
  if (hooks.open_device_sensors) {
    hooks.open_device_sensors(hooked_accel, hooked_gyro, device_sensor_text);
  } else {
    if (!SDL_InitSubSystem(SDL_INIT_SENSOR)) {
      std::cout << "[tilt] no sensor support: " << SDL_GetError() << '\n' << std::flush;
      return;
    }
    sensor_subsystem_started = true;
    int count = 0;
    SDL_SensorID* ids = SDL_GetSensors(&count);
    for (int i = 0; ids != nullptr && i < count; ++i) {
      const SDL_SensorType type = SDL_GetSensorTypeForID(ids[i]);
      SDL_Sensor** slot = type == SDL_SENSOR_ACCEL  ? &device_accel
                          : type == SDL_SENSOR_GYRO ? &device_gyro
                                                    : nullptr;
      // The first sensor of each kind that opens is kept; other kinds and further ones are passed
      // over. After a failed open the slot stays null, so the next sensor of that kind gets its
      // chance.
      if (slot == nullptr || *slot != nullptr) continue;
      SDL_Sensor* sensor = SDL_OpenSensor(ids[i]);
      if (sensor == nullptr) {
        std::cout << "[tilt] cannot open sensor " << ids[i] << ": " << SDL_GetError() << '\n' << std::flush;
        continue;
      }
      *slot = sensor;
      const char* name = SDL_GetSensorName(sensor);
      if (!device_sensor_text.empty()) device_sensor_text += ", ";
      device_sensor_text += name != nullptr ? name : "sensor";
      device_sensor_text += type == SDL_SENSOR_ACCEL ? " (accelerometer)" : " (gyroscope)";
    }
    SDL_free(ids);
  }
  if (!device_sensor_text.empty()) {
    std::cout << "[tilt] device sensors: " << device_sensor_text << '\n' << std::flush;
  } else {
    std::cout << "[tilt] this device has no accelerometer or gyroscope of its own\n" << std::flush;
  }
}

// Tries the sources in a fixed order and returns true if at least one of the two sensors gave
// values. A gamepad with a sensor ends the search even if its reading fails, so the device's
// sensors are not mixed in.
bool TiltState::read_sensors(SDL_Window* window, SensorReading& r) {
  r = SensorReading{};
  // 1. The gamepad's own sensors.
  if (gamepad != nullptr && (gamepad_has_accel || gamepad_has_gyro)) {
    if (platform_source_in_use) {
      platform_motion_release();
      platform_source_in_use = false;
    }
    r.accel_valid = gamepad_has_accel && SDL_GetGamepadSensorData(gamepad, SDL_SENSOR_ACCEL, r.accel, 3);
    r.gyro_valid = gamepad_has_gyro && SDL_GetGamepadSensorData(gamepad, SDL_SENSOR_GYRO, r.gyro, 3);
    return r.accel_valid || r.gyro_valid;
  }
  // 2. The platform's motion source.
  if (platform_motion_reading(r)) {
    platform_source_in_use = true;
    return true;
  }
  // 3. The machine's own sensors.
  open_device_sensors();
  const TiltHooks& hooks = tilt_hooks();
  const bool has_accel = device_accel != nullptr || hooked_accel;
  const bool has_gyro = device_gyro != nullptr || hooked_gyro;
  if (!has_accel && !has_gyro) return false;
  // 4. How far the display is turned from its natural orientation.
  int q = 0;
  if (window != nullptr) {
    SDL_DisplayOrientation current = SDL_ORIENTATION_UNKNOWN;
    SDL_DisplayOrientation natural = SDL_ORIENTATION_UNKNOWN;
    if (hooks.display_orientation) {
      hooks.display_orientation(window, current, natural);
    } else if (const SDL_DisplayID display = SDL_GetDisplayForWindow(window); display != 0) {
      current = SDL_GetCurrentDisplayOrientation(display);
      natural = SDL_GetNaturalDisplayOrientation(display);
    }
    q = display_quarter_turns(current, natural);
  }
  // 5. Each reading turned with the display.
  auto read = [&](SDL_Sensor* sensor, bool present, SDL_SensorType type, float (&values)[3]) {
    if (!present) return false;
    const bool ok = hooks.read_device_sensor ? hooks.read_device_sensor(type, values)
                                             : SDL_GetSensorData(sensor, values, 3);
    // Acceleration and turn rate share the same axes, so both are turned alike. z stands out of
    // the screen and does not change when the display turns.
    if (ok) rotate_sensor_reading(values[0], values[1], q);
    return ok;
  };
  r.accel_valid = read(device_accel, has_accel, SDL_SENSOR_ACCEL, r.accel);
  r.gyro_valid = read(device_gyro, has_gyro, SDL_SENSOR_GYRO, r.gyro);
  return r.accel_valid || r.gyro_valid;
}

// The + 4 keeps the result in 0..3: landscape (1) on a naturally portrait device (0) gives 1, and
// portrait (0) on a naturally landscape-flipped device (3) gives (0 - 3 + 4) % 4 = 1.
int display_quarter_turns(SDL_DisplayOrientation current, SDL_DisplayOrientation natural) {
  if (current == SDL_ORIENTATION_UNKNOWN) return 0;
  return (orientation_count(current) - orientation_count(natural) + 4) % 4;
}

// Turns the vector in the x-y plane by quarter turns: (1, 2) becomes (-2, 1) after one and (2, -1)
// after three. The copies are needed because x is overwritten before y is computed.
void rotate_sensor_reading(float& x, float& y, int quarter_turns) {
  const float ox = x;
  const float oy = y;
  // The double modulo also takes negative counts: -1 gives 3.
  switch (((quarter_turns % 4) + 4) % 4) {
    case 1: x = -oy; y = ox; break;
    case 2: x = -ox; y = -oy; break;
    case 3: x = oy; y = -ox; break;
    default: break;
  }
}

std::uint32_t tilt_update(SDL_Gamepad* gamepad, SDL_Window* window, bool recentre_down) {
  return tilt_update(gamepad, window, recentre_down, input_settings());
}

std::uint32_t tilt_update(SDL_Gamepad* gamepad, SDL_Window* window, bool recentre_down,
                          const InputSettings& settings) {
  TiltState& s = tilt_state();
  // Null when the game has no tilt action. enabled is then false and the function returns in step
  // 2, so the later uses of d are reached with a non-null pointer.
  const ExtraAction* d = game_profile().extra_action;
  // 1.
  const bool enabled = d != nullptr && settings.tilt;
  // Done even while tilt is off, so tilt_sensor_description names the gamepad in use.
  if (gamepad != s.gamepad) select_tilt_gamepad(gamepad);
  // 2. Off: the sensors go off with it.
  if (!enabled) {
    if (!s.active) return 0;
    if (s.gamepad_sensors_on) switch_gamepad_sensors(s, false);
    platform_motion_release();
    s.platform_source_in_use = false;
    s.active = false;
    s.have_reading = false;
    s.direction = 0;
    s.strength = 0.0f;
    s.level_angle = 0.0f;
    return 0;
  }
  // 3. Coming on.
  if (!s.active) {
    // Roll and neutral from before the pause are not carried on, and last_update at 0 makes the
    // first dt 0, so the time spent off does not count as motion.
    s.reset_filter();
    s.active = true;
    s.last_update = 0;
  }
  // 4.
  if (s.gamepad != nullptr && !s.gamepad_sensors_on) switch_gamepad_sensors(s, true);
  // 5. R3 alone re-centres on its rising edge.
  const bool trace = trace_tilt_enabled();
  // A held button re-centres once; it must be released and pressed again for another.
  if (recentre_down && !s.recentre_was_down) {
    s.output.recentre();
    if (trace) std::cout << "[tilt] re-centred by the gamepad\n" << std::flush;
  }
  s.recentre_was_down = recentre_down;
  // 6.
  const std::uint64_t now = now_ns();
  // Seconds since the last update, 0 on the first one or when the clock has not moved on; the test
  // also keeps the unsigned subtraction from wrapping. 16,683,000 ns give about 0.0167 s.
  const float dt = s.last_update != 0 && now > s.last_update ? static_cast<float>(now - s.last_update) * 1e-9f : 0.0f;
  s.last_update = now;
  // 7.
  SensorReading reading;
  s.have_reading = s.read_sensors(window, reading);
  // The outputs are zeroed so that the last tilt is not taken for a current one. last_update has
  // already moved, so the next dt does not include the gap.
  if (!s.have_reading) {
    s.direction = 0;
    s.strength = 0.0f;
    s.level_angle = 0.0f;
    return 0;
  }
  // 8.
  MotionSample sample;
  sample.has_accel = reading.accel_valid;
  sample.accel_x = reading.accel[0];
  sample.accel_y = reading.accel[1];
  sample.accel_z = reading.accel[2];
  sample.has_gyro = reading.gyro_valid;
  sample.gyro_x = reading.gyro[0];
  sample.gyro_y = reading.gyro[1];
  sample.gyro_z = reading.gyro[2];
  s.filter.update(sample, dt);
  if (!s.filter.initialised) return 0;
  // 9.
  const TiltConfig config = tilt_config(settings);
  const TiltOutput out = s.output.update(s.filter.roll, s.filter.rate, dt, config);
  s.direction = out.direction;
  s.strength = out.strength;
  s.level_angle = out.level;
  // 10. A pulsed descriptor presses a weak tilt on some frames only.
  bool pressed = s.direction != 0;
  if (d->pulsed != 0) {
    // The pulse moves on when the direction changes or a vertical blank's time has passed; between
    // steps pulse_on keeps its value. With calls 5 ms apart and a steady direction it steps on
    // every fourth (20 ms), so a faster caller does not shorten the pulses.
    if (s.direction != s.previous_direction || now - s.last_pulse_step >= kVblankNs) {
      s.pulse_on = s.pulse.step(s.direction, s.strength, true);
      s.last_pulse_step = now;
    }
    pressed = s.pulse_on;
  }
  // 11.
  if (trace && (s.direction != s.previous_direction || now - s.last_trace > kTraceIntervalNs)) {
    std::ostringstream line;
    line << "[tilt] roll " << tenths(s.filter.roll) << " neutral " << tenths(s.output.neutral) << " rate "
         << std::lroundf(s.filter.rate) << " deg/s -> "
         << (s.direction < 0 ? "left" : s.direction > 0 ? "right" : "none") << " strength "
         << std::lroundf(s.strength * 100.0f) << '%';
    if (config.mode == kTiltLevel) {
      line << " game roll " << tenths(s.game_roll) << " level " << tenths(tilt_level_horizon_angle());
    }
    std::cout << line.str() << '\n' << std::flush;
    s.last_trace = now;
  }
  // 12.
  s.previous_direction = s.direction;
  // During the pause of a pulsed tilt this returns 0 although s.direction still tells the side.
  if (!pressed) return 0;
  return s.direction < 0 ? d->left_buttons : d->right_buttons;
}

// The angle comes either from the sensors, as tilt_update left it in level_angle, or from the roll
// given to set_game_roll. The second way reads input_settings() afresh, not the settings handed to
// tilt_update.
float tilt_level_horizon_angle() {
  const TiltState& s = tilt_state();
  if (!s.active) return 0.0f;
  if (level_from_device.get()) return s.have_reading ? s.level_angle : 0.0f;
  const InputSettings settings = input_settings();
  if (settings.tilt_mode != kTiltLevel || !s.game_roll_known) return 0.0f;
  // The setting is held to 2..30 degrees, and the negated roll to that limit: a setting of 50 acts
  // as 30, so a game roll of 40 gives -30 and one of -12 gives 12.
  const float limit = std::clamp(settings.tilt_level_limit, 2.0f, 30.0f);
  return std::clamp(-s.game_roll, -limit, limit);
}

// An unknown roll is stored as 0, so an old angle does not linger in the trace.
void set_game_roll(bool known, float degrees) {
  TiltState& s = tilt_state();
  s.game_roll_known = known;
  s.game_roll = known ? degrees : 0.0f;
}

void recentre_tilt() { tilt_state().output.recentre(); }

// roll is written just when the function returns true, which needs tilt on, a reading in the last
// update and an initialised filter.
bool tilt_roll_from_neutral(float& roll) {
  const TiltState& s = tilt_state();
  if (!s.active || !s.have_reading || !s.filter.initialised) return false;
  roll = s.filter.roll - s.output.neutral;
  return true;
}

// Checks follow the order in which read_sensors chooses its source. A gamepad without sensors is
// mentioned after the device's own, and with no gamepad "Not read yet" holds until
// open_device_sensors has run.
std::string tilt_sensor_description() {
  const TiltState& s = tilt_state();
  if (s.gamepad != nullptr && s.gamepad_has_accel) {
    return s.gamepad_name + (s.gamepad_has_gyro ? ": gyroscope and accelerometer" : ": accelerometer only");
  }
  if (s.gamepad != nullptr && s.gamepad_has_gyro) return s.gamepad_name + ": gyroscope only";
  if (s.platform_source_in_use) return platform_motion_description();
  if (!s.device_sensor_text.empty()) return "This device: " + s.device_sensor_text;
  if (s.gamepad != nullptr) return s.gamepad_name + " has no motion sensors";
  return s.device_sensors_tried ? "No motion sensors found" : "Not read yet";
}

}  // namespace velmora::gpu
