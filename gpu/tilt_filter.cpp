#include "gpu/tilt_filter.h"

#include <algorithm>
#include <cmath>

namespace velmora::gpu {
namespace {

constexpr float kDegreesPerRadian = 57.29578f;
constexpr float kLongestTiltStep = 0.25f;      // seconds
constexpr float kLeastGravity = 2.941995f;     // 0.3 standard gravities; weaker readings are motion, not gravity
constexpr float kLeastRollAxis = 0.2f;         // below this the gyroscope says nothing about roll
constexpr float kGyroTimeConstant = 0.25f;     // seconds the accelerometer takes to correct the gyroscope
constexpr float kAccelTimeConstant = 0.08f;    // seconds of smoothing for the accelerometer alone
constexpr float kRateThreshold = 20.0f;        // degrees a second that rate mode ignores
constexpr float kRateFade = 3.0f;              // seconds, the fading of rate mode's tilt

}  // namespace

void TiltRollFilter::update(const MotionSample& sample, float dt) {
  const float step = std::clamp(dt, 0.0f, kLongestTiltStep);

  bool has_angle = false;
  float angle = 0.0f;
  if (sample.has_accel) {
    const float ax = sample.accel_x;
    const float ay = sample.accel_y;
    const float az = sample.accel_z;
    const float g = std::sqrt(ax * ax + ay * ay + az * az);
    if (g > kLeastGravity) {
      gravity_x = ax / g;
      gravity_y = ay / g;
      gravity_z = az / g;
      angle = std::asin(std::clamp(-ax / g, -1.0f, 1.0f)) * kDegreesPerRadian;
      has_angle = true;
    }
  }

  bool has_rate = false;
  float gyro_rate = 0.0f;
  if (sample.has_gyro) {
    // The turn about the axis that gravity leaves for rolling.
    const float s = std::sqrt(std::max(0.0f, 1.0f - gravity_x * gravity_x));
    if (s > kLeastRollAxis) {
      gyro_rate = (sample.gyro_y * gravity_z - sample.gyro_z * gravity_y) / s * kDegreesPerRadian;
      has_rate = true;
    }
  }

  if (!initialised) {
    if (has_angle) {
      roll = angle;
      rate = has_rate ? gyro_rate : 0.0f;
      initialised = true;
    } else if (has_rate) {
      roll = 0.0f;
      rate = gyro_rate;
      initialised = true;
    }
    return;
  }

  // A complementary filter: the gyroscope turns the roll, the accelerometer
  // pulls it towards the measured angle.
  if (has_rate) {
    roll += step * gyro_rate;
    if (has_angle) {
      const float k = step > 0.0f ? step / (step + kGyroTimeConstant) : 0.0f;
      roll += (angle - roll) * k;
    }
    rate = gyro_rate;
  } else if (has_angle) {
    const float k = step > 0.0f ? step / (step + kAccelTimeConstant) : 0.0f;
    const float old = roll;
    roll = old + (angle - old) * k;
    rate = step > 0.0f ? (roll - old) / step : 0.0f;
  }
  roll = std::clamp(roll, -90.0f, 90.0f);
}

TiltOutput TiltLatch::update(float roll, float rate, float dt, const TiltConfig& config) {
  const float full = std::clamp(config.full, 5.0f, 45.0f);
  const float dead = std::min(std::max(config.dead_zone, 1.0f), std::min(full - 1.0f, 15.0f));

  if (recentre_requested) {
    neutral = roll;
    offset = 0.0f;
    latched = 0;
    recentre_requested = false;
  }

  TiltOutput out;
  const float relative = roll - neutral;
  float value = relative;
  if (config.mode == kTiltRate) {
    // The tilt stays after the turning stops and fades away.
    if (std::fabs(rate) > kRateThreshold) {
      offset += std::copysign((std::fabs(rate) - kRateThreshold) * dt, rate);
    }
    if (dt > 0.0f) offset *= std::exp(-dt / kRateFade);
    const float limit = 1.25f * full;
    offset = std::clamp(offset, -limit, limit);
    value = offset;
  } else if (config.mode == kTiltLevel) {
    const float limit = std::clamp(config.level_limit, 2.0f, 30.0f);
    out.level = std::clamp(relative, -limit, limit);
  }
  if (config.invert) value = -value;

  // Hysteresis: a held direction lets go a little inside the dead zone.
  const std::int32_t direction = value > 0.0f ? 1 : -1;
  const float magnitude = std::fabs(value);
  const float release = std::max(dead * 0.5f, dead - 1.5f);
  if (!(latched != 0 && latched == direction && magnitude >= release)) {
    latched = 0;
    if (magnitude > dead) latched = direction;
  }

  out.direction = latched;
  if (latched != 0) out.strength = std::clamp((magnitude - dead) / (full - dead), 0.0f, 1.0f);
  return out;
}

bool TiltPulse::step(std::int32_t direction, float strength, bool pulse) {
  if (direction != last_direction) {
    last_direction = direction;
    phase = 1.0f;
  }
  if (direction == 0) return false;
  if (!pulse) return true;
  phase += std::clamp(0.2f + 0.8f * strength, 0.2f, 1.0f);
  if (phase >= 1.0f) {
    phase -= 1.0f;
    return true;
  }
  return false;
}

}  // namespace velmora::gpu
