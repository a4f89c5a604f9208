/*
 * Adds look input straight onto the turn and tilt angles that a camera object keeps in guest
 * memory. Installing swaps a hook in for a guest function; each hook call records the camera and
 * the current frame count, and the per-frame step acts on that record only while it is fresh.
 * Hook, step and active test share one static record, so installing must come first, as it clears
 * that record.
 */
#include "game/analog_camera.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iostream>

#include "base/switches.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "gpu/look_input.h"

namespace farrow {

namespace {

using tandril::AllegrexContext;
using tandril::GuestMemory;
using tandril::Runtime;

constexpr float kDegreesToRadians = 0.017453292f;
constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kEqualLimits = 1e-4f;
// Turn angles beyond this many turns are garbage, not a camera: the wrap
// refuses them instead of stepping through them.
constexpr float kWrapLimit = 1024.0f * kTwoPi;

velmora::CachedFlag no_analog_camera("NO_ANALOG_CAMERA");

const velmora::FrameHooks kHookTable = {
    .analog_camera_step = &analog_camera_step,
    .analog_camera_active = &analog_camera_active,
    .unused_slot = nullptr,
    .right_stick_direction = nullptr,
    .stick_fallback = nullptr,
    .stick_turn = nullptr,
    .look_rate = nullptr,
};

// Guest memory holds a float as its 32-bit pattern, so the bits are copied, not converted: 1.0f is
// 0x3F800000.
float read_float(const GuestMemory& memory, u32 address) { return std::bit_cast<float>(memory.read32(address)); }
void write_float(GuestMemory& memory, u32 address, float value) {
  memory.store32(address, std::bit_cast<u32>(value));
}

void turn_off(AnalogCameraState& state) {
  state.active = false;
  velmora::gpu::reset_look_input();
}

}  // namespace

AnalogCameraState& analog_camera_state() {
  static AnalogCameraState state;
  return state;
}

void reset_analog_camera() { analog_camera_state() = AnalogCameraState{}; }

const velmora::FrameHooks* hook_table() { return &kHookTable; }

void install_camera_hook(Runtime& runtime) {
  reset_analog_camera();
  AnalogCameraState& state = analog_camera_state();
  // Must come before the registration below: afterwards the address would yield the hook itself,
  // which would then call itself without end.
  state.replaced = runtime.lookup(kCameraInputAddress);
  if (state.replaced == nullptr) {
    std::cerr << "[camera] warning: SceneWardlingCamera hook target not registered\n" << std::flush;
    return;
  }
  runtime.register_function(kCameraInputAddress, &farrow_SceneWardlingCamera_input,
                            "farrow_SceneWardlingCamera_input");
}

void farrow_SceneWardlingCamera_input(Runtime* runtime, AllegrexContext* ctx) {
  AnalogCameraState& state = analog_camera_state();
  // Read before the replaced function runs, since that may overwrite a0.
  state.camera = ctx->gpr[tandril::reg::a0];
  state.hook_frame = state.frame_count;
  if (state.replaced != nullptr) state.replaced(runtime, ctx);
}

bool wrap_turn(float& t) {
  if (!std::isfinite(t) || std::fabs(t) > kWrapLimit) return false;
  // At most about 1025 steps each: within the limit every step moves t.
  while (t >= kPi) t += -kTwoPi;
  while (t < -kPi) t += kTwoPi;
  return true;
}

void analog_camera_step(Runtime& runtime) {
  AnalogCameraState& state = analog_camera_state();
  ++state.frame_count;
  // With a hook call at count 10, the steps that reach 11 and 12 still run; the one that reaches
  // 13 turns the camera off.
  if (no_analog_camera.get() || state.camera == 0 || state.frame_count - state.hook_frame > kCameraCurrentFrames) {
    turn_off(state);
    return;
  }
  state.active = true;

  const velmora::gpu::LookDelta look = velmora::gpu::take_look_input();
  if (look.x == 0.0f && look.y == 0.0f) return;
  // A sum that ran out of range is no direction to turn in.
  if (!std::isfinite(look.x) || !std::isfinite(look.y)) return;
  GuestMemory& memory = runtime.memory();
  const u32 camera = state.camera;
  if (!memory.valid(camera, kCameraObjectSize)) return;
  if (memory.read8(camera + kCameraLocked) != 0) return;

  // Look input is in degrees: 90 from a turn of 0 gives about -1.571. Wrapping works on a local
  // copy, so a refusal leaves both angles in memory untouched.
  float turn = read_float(memory, camera + kCameraTurn) - look.x * kDegreesToRadians;
  if (!wrap_turn(turn)) return;
  float tilt = read_float(memory, camera + kCameraTilt) - look.y * kDegreesToRadians;
  const float a = read_float(memory, camera + kCameraTiltLimitA);
  const float b = read_float(memory, camera + kCameraTiltLimitB);
  // The limits may come in either order: with 0.5 and -0.3, a tilt of 0.9 becomes 0.5. Nearly
  // equal or non-finite limits count as none, and tilt is then not clamped.
  if (std::isfinite(a) && std::isfinite(b) && std::fabs(a - b) > kEqualLimits) {
    tilt = std::clamp(tilt, std::min(a, b), std::max(a, b));
  }
  write_float(memory, camera + kCameraTilt, tilt);
  write_float(memory, camera + kCameraTurn, turn);
}

bool analog_camera_active() { return analog_camera_state().active; }

}  // namespace farrow
