#pragma once

// Camera-look input. Every source that turns the camera writes into one of
// four look channels: a stick deflection that is integrated over time (the
// right stick uses channel 0) or a ready-made angle delta (mouse motion on
// channel 2, touch drag on channel 3). Once a frame the game layer's camera
// step takes the sum of all channels as one LookDelta and the collector
// starts afresh. All angles are degrees: x turns left and right, y up and
// down.
//
// One collector serves the process; it belongs to the emulation thread (no
// lock) and holds fixed-size state only.

#include <cstdint>
#include <utility>

namespace velmora::gpu {

inline constexpr std::uint8_t kLookChannelCount = 4;

struct LookDelta {
  float x = 0.0f;
  float y = 0.0f;
  bool moved_x = false;  // some source moved on x since the last take, even if it summed to 0
  bool moved_y = false;
};

// Stores a channel's stick deflection, each axis clamped to -1..1 (a NaN axis
// counts as centred). Channels above 3 are ignored. The deflection stays until
// it is set again: neither a take nor reset_look_input clears it.
void set_look_stick(std::uint8_t channel, float x, float y);

// Adds every channel's stick deflection times min(dt, 0.1) x rate (degrees a
// second at full deflection) to the stick sum. Nothing happens for a dt that
// is 0, negative, infinite or NaN.
void integrate_look_sticks(float dt, float rate);

// Adds an angle delta to a channel. Ignored for channels above 3 and when
// either component is infinite or NaN.
void add_look_delta(std::uint8_t channel, float dx, float dy);

// The sum of everything collected since the last take or reset; empties the
// collector (the stick deflections stay).
LookDelta take_look_input();

// Throws away everything collected, as a take does; the stick deflections
// stay.
void reset_look_input();

// Raw motion into degrees: k = speed x scale; x = k x dx and y = k x dy, each
// negated when its invert flag is set.
std::pair<float, float> scale_look_delta(float dx, float dy, float speed, bool invert_x, bool invert_y, float scale);

// Puts the collector back to the state of a fresh process, the stick
// deflections included. Every boot runs it, and the tests before each case.
void reset_look_collector();

}  // namespace velmora::gpu
