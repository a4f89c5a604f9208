#pragma once

// Tilt: the roll of a gamepad's motion sensors (or the machine's own), taken
// from a neutral hold, presses the game's tilt-left or tilt-right buttons.
// The buttons come from the game profile's extra-action descriptor; without
// one tilt stays off. In the "level" mode the present also turns the picture
// against the game's own camera roll (level_horizon_angle).
//
// One process-wide record, emulation thread only. The pad sampling calls
// tilt_update at every sample; the gamepad code tells it which gamepad is
// open (select_tilt_gamepad).

#include <SDL3/SDL.h>

#include <cstdint>
#include <functional>
#include <string>

#include "gpu/renderer_settings.h"
#include "gpu/tilt_filter.h"

namespace velmora::gpu {

// One read of the sensors, in SDL's units and axes.
struct SensorReading {
  bool accel_valid = false;
  float accel[3] = {};  // m/s²
  bool gyro_valid = false;
  float gyro[3] = {};  // rad/s
};

struct TiltState {
  SDL_Gamepad* gamepad = nullptr;  // the gamepad last selected
  bool gamepad_has_accel = false;
  bool gamepad_has_gyro = false;
  bool gamepad_sensors_on = false;
  std::string gamepad_name;  // "gamepad" when SDL has none, empty without gamepad
  bool device_sensors_tried = false;
  SDL_Sensor* device_accel = nullptr;  // the machine's own, null when absent
  SDL_Sensor* device_gyro = nullptr;
  std::string device_sensor_text;  // ", "-separated, the opened device sensors
  bool platform_source_in_use = false;
  bool active = false;
  bool have_reading = false;
  bool recentre_was_down = false;
  TiltRollFilter filter;
  TiltLatch output;
  TiltPulse pulse;
  std::int32_t direction = 0;  // -1 left, 0 none, +1 right
  float strength = 0.0f;
  float level_angle = 0.0f;  // degrees; the device's own level angle (mode "level")
  std::uint64_t last_update = 0;  // ns, 0: none
  std::uint64_t last_pulse_step = 0;
  bool pulse_on = false;
  bool game_roll_known = false;
  float game_roll = 0.0f;  // degrees
  std::int32_t previous_direction = 0;
  std::uint64_t last_trace = 0;
  // Whether SDL's sensor subsystem was started here, and the device sensors
  // the test hooks opened in place of SDL's.
  bool sensor_subsystem_started = false;
  bool hooked_accel = false;
  bool hooked_gyro = false;

  bool read_sensors(SDL_Window* window, SensorReading& reading);
  void open_device_sensors();
  // Invalid with roll 0, rate 0, gravity (0, 1, 0), and a re-centre request.
  void reset_filter();
};

TiltState& tilt_state();

// Closes what the record opened and puts it back to its start (tests, boot).
void reset_tilt_state();

// Seams of the platform: tests stand in for the machine's own sensors, the
// display's orientation and the clock. An empty entry uses SDL.
struct TiltHooks {
  // Opens the machine's sensors: which exist and their description text.
  std::function<void(bool& accel, bool& gyro, std::string& text)> open_device_sensors;
  // Reads one of them (SDL_SENSOR_ACCEL or SDL_SENSOR_GYRO); false on failure.
  std::function<bool(SDL_SensorType type, float (&values)[3])> read_device_sensor;
  // The current and natural orientation of the window's display.
  std::function<void(SDL_Window* window, SDL_DisplayOrientation& current, SDL_DisplayOrientation& natural)>
      display_orientation;
  // Nanoseconds of a steady clock (SDL_GetTicksNS).
  std::function<std::uint64_t()> now_ns;
};
TiltHooks& tilt_hooks();

// Called whenever the open gamepad changes (null: none).
void select_tilt_gamepad(SDL_Gamepad* gamepad);

// Once per pad sample: the PSP buttons tilt presses (0 without the extra
// action, with tilt off or without a reading). re-centre down: R3 alone.
std::uint32_t tilt_update(SDL_Gamepad* gamepad, SDL_Window* window, bool recentre_down);
std::uint32_t tilt_update(SDL_Gamepad* gamepad, SDL_Window* window, bool recentre_down,
                          const InputSettings& settings);

// The angle the present turns the picture by for a level horizon: the game's
// roll turned back (mode "level"), or with FARROW_TILT_LEVEL_FROM=device the
// device's own level angle; 0 when tilt is not active.
float tilt_level_horizon_angle();

// The game's camera roll of the current frame, from the flip.
void set_game_roll(bool known, float degrees);

// The next update takes the current roll as neutral.
void recentre_tilt();

// The roll from neutral for the Tilt page; false unless tilt is active, a
// reading exists and the filter runs.
bool tilt_roll_from_neutral(float& roll);

// The sensors tilt reads, for the Tilt page.
std::string tilt_sensor_description();

// A sensor vector turned by quarter turns of the display (z unchanged).
void rotate_sensor_reading(float& x, float& y, int quarter_turns);

// The quarter turns between a display's natural and current orientation.
int display_quarter_turns(SDL_DisplayOrientation current, SDL_DisplayOrientation natural);

// FARROW_TRACE_TILT or FARROW_TRACE_PAD, read once.
bool trace_tilt_enabled();

}  // namespace velmora::gpu
