/*
 * Picks the angle that levels the horizon: a fixed override when it is non-zero, otherwise the one
 * the tilt code reports.
 */
#include "gpu/level_horizon.h"

#include "gpu/tilt.h"

namespace velmora::gpu {

namespace {

float& fixed_angle() {
  static float value = 0.0f;
  return value;
}

}  // namespace

float level_horizon_angle() {
  const float fixed = fixed_angle();
  return fixed != 0.0f ? fixed : tilt_level_horizon_angle();
}

void set_level_horizon_angle(float degrees) { fixed_angle() = degrees; }

}  // namespace velmora::gpu
