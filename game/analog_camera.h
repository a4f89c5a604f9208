#pragma once

// The analog camera: the host's look input (right stick, mouse, touch drag)
// turns and tilts the game's camera as far as the input goes, instead of at
// the game's fixed camera speeds. A native hook takes the place of the game's
// camera-input function at 0x088C4A70; it changes nothing the function does
// and only learns which camera object is current and in which frame the
// function last ran. Once a frame the step then writes the camera object's
// turn and tilt angles directly. The game profile publishes the step and the
// active test through its per-frame hook table.

#include "core/context.h"
#include "core/game_profile.h"

namespace farrow {

using tandril::u32;
using tandril::u64;

inline constexpr u32 kCameraInputAddress = 0x088C4A70;

// Fields of the game's camera object (offsets from its address).
inline constexpr u32 kCameraTilt = 200;        // float, radians
inline constexpr u32 kCameraTurn = 204;        // float, radians, kept in [-pi, pi)
inline constexpr u32 kCameraTiltLimitA = 208;  // float
inline constexpr u32 kCameraTiltLimitB = 212;  // float
inline constexpr u32 kCameraLocked = 320;      // byte: not 0 leaves the camera alone
inline constexpr u32 kCameraObjectSize = 328;  // bytes that must be mapped

// Steps after the last hook call during which the camera counts as current.
inline constexpr u64 kCameraCurrentFrames = 2;

// The one camera record. install_camera_hook resets it.
struct AnalogCameraState {
  tandril::RecompiledFunction replaced = nullptr;  // what ran at 0x088C4A70 before the hook
  u32 camera = 0;                                  // the camera object of the last hook call; 0 none
  bool active = false;                             // the result of the last step
  u64 frame_count = 0;                             // grows with every step
  u64 hook_frame = 0;                              // the frame count at the last hook call
};

AnalogCameraState& analog_camera_state();
void reset_analog_camera();

// The per-frame hook table of the game layer: the step and the active test;
// the other slots stay empty. Static; lives for the process.
const velmora::FrameHooks* hook_table();

// Resets the record and puts the hook in place of the game's camera-input
// function. Without a function there it prints a warning and the analog
// camera stays off for the run.
void install_camera_hook(tandril::Runtime& runtime);

// The hook: notes the camera object (a0) and the frame, then runs the
// function it replaced.
void farrow_SceneWardlingCamera_input(tandril::Runtime* runtime, tandril::AllegrexContext* ctx);

// Once a frame: decides whether the analog camera is in charge and, when it
// is, turns and tilts the current camera by the look input taken since the
// last frame.
void analog_camera_step(tandril::Runtime& runtime);

// Whether the analog camera is in charge (the pad sampling then reports the
// right stick centred).
bool analog_camera_active();

// The turn angle t wrapped into [-pi, pi) by adding -2pi while t >= pi, then
// 2pi while t < -pi, in 32-bit floats. Answers false, and leaves t alone,
// when t is not finite or too far out for that to end in a few thousand
// steps (adding 2pi no longer changes such a float).
bool wrap_turn(float& t);

}  // namespace farrow
