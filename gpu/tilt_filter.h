#pragma once

// Tilting the game with motion sensors. Once a frame the renderer's tilt
// sampling passes the sensor readings through three filters, in order:
//  1. TiltRollFilter fuses accelerometer and gyroscope into one roll angle in
//     degrees, -90..90;
//  2. TiltLatch turns the roll (or, in rate mode, the turning speed) into a
//     direction with hysteresis and a strength 0..1, relative to a neutral
//     attitude taken on request;
//  3. TiltPulse optionally turns direction and strength into a pulsed press,
//     so that a small tilt presses the button in a share of the frames.
// Plain records without platform calls; emulation thread only.

#include <cstdint>

namespace velmora::gpu {

// One frame's sensor readings in SDL's units and axes.
struct MotionSample {
  bool has_accel = false;
  float accel_x = 0.0f;  // metres per second squared
  float accel_y = 0.0f;
  float accel_z = 0.0f;
  bool has_gyro = false;
  float gyro_x = 0.0f;  // radians per second; x is not used
  float gyro_y = 0.0f;
  float gyro_z = 0.0f;
};

struct TiltRollFilter {
  bool initialised = false;  // false until the first usable sample
  float roll = 0.0f;         // degrees, -90..90 once the filter runs
  float rate = 0.0f;         // degrees a second, the last roll rate
  float gravity_x = 0.0f;    // the last accepted accelerometer direction, a unit vector
  float gravity_y = 0.0f;
  float gravity_z = 0.0f;

  // dt: seconds since the last sample, 0 for the first.
  void update(const MotionSample& sample, float dt);
};

enum TiltMode : std::int32_t {
  kTiltAngle = 0,
  kTiltLevel = 1,  // the angle, and the picture turned back by the level horizon
  kTiltRate = 2,
};

struct TiltConfig {
  std::int32_t mode = kTiltAngle;
  float full = 12.0f;       // degrees of tilt for full strength
  float dead_zone = 4.0f;   // degrees of tilt before anything is pressed
  bool invert = false;      // tilting the device left tilts the game right
  float level_limit = 10.0f;  // degrees the level horizon may turn the picture
};

struct TiltOutput {
  std::int32_t direction = 0;  // -1 left, 0 none, 1 right
  float strength = 0.0f;       // 0..1, 0 without a direction
  float level = 0.0f;          // degrees the level-horizon pass turns the picture (level mode)
};

struct TiltLatch {
  bool recentre_requested = true;  // take the next roll as the neutral attitude
  float neutral = 0.0f;            // degrees, the roll at the last re-centring
  float offset = 0.0f;             // degrees, the accumulated tilt of rate mode
  std::int32_t latched = 0;        // -1, 0 or 1

  TiltOutput update(float roll, float rate, float dt, const TiltConfig& config);
  // Takes effect at the next update.
  void recentre() { recentre_requested = true; }
};

struct TiltPulse {
  float phase = 0.0f;
  std::int32_t last_direction = 0;

  // Whether to press the direction's button this step. A new direction
  // presses at once; with pulse on, a weak tilt presses every fifth step and a
  // full one every step.
  bool step(std::int32_t direction, float strength, bool pulse);
};

}  // namespace velmora::gpu
