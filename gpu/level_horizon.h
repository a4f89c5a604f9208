#pragma once

// The angle by which the present turns the picture to keep the horizon
// level, in degrees. The tilt input sets it in its "level" mode; until then
// it stays 0. Tests set it directly.

namespace velmora::gpu {

float level_horizon_angle();
void set_level_horizon_angle(float degrees);

}  // namespace velmora::gpu
