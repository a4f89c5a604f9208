#include "gpu/level_horizon.h"

namespace velmora::gpu {

namespace {

float& angle() {
  static float value = 0.0f;
  return value;
}

}  // namespace

float level_horizon_angle() { return angle(); }

void set_level_horizon_angle(float degrees) { angle() = degrees; }

}  // namespace velmora::gpu
