#pragma once

// The angle by which the present turns the picture to keep the horizon
// level, in degrees: the tilt's level angle (tilt.h), unless a test fixed
// one.

namespace velmora::gpu {

float level_horizon_angle();
// Tests: a fixed angle in place of the tilt's; 0 hands it back to the tilt.
void set_level_horizon_angle(float degrees);

}  // namespace velmora::gpu
