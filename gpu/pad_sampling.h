#pragma once

// Turning the host's input into the PSP pad: the snapshot of the pad
// settings and the dead zone of the gamepad's sticks. The sampling itself
// is VulkanRenderer::Impl::sample_pad (pad_sampling.cpp).

#include <cstdint>

#include "gpu/renderer_settings.h"

namespace velmora::gpu {

// PSP button bits.
inline constexpr std::uint32_t kPadSelect = 0x0001;
inline constexpr std::uint32_t kPadStart = 0x0008;
inline constexpr std::uint32_t kPadUp = 0x0010;
inline constexpr std::uint32_t kPadRight = 0x0020;
inline constexpr std::uint32_t kPadDown = 0x0040;
inline constexpr std::uint32_t kPadLeft = 0x0080;
inline constexpr std::uint32_t kPadL = 0x0100;
inline constexpr std::uint32_t kPadR = 0x0200;
inline constexpr std::uint32_t kPadTriangle = 0x1000;
inline constexpr std::uint32_t kPadCircle = 0x2000;
inline constexpr std::uint32_t kPadCross = 0x4000;
inline constexpr std::uint32_t kPadSquare = 0x8000;

// The mouse id the input script puts into the mouse events it pushes.
inline constexpr std::uint32_t kScriptMouseId = 0xFFFFFF00u;

// The pad settings of one sample, with the trace switch.
struct PadConfig {
  float dead_zone = 0.15f;
  float trigger = 0.25f;
  std::uint32_t trigger_profile = 0;
  float right_stick_zone = 0.5f;
  std::uint32_t right_stick = 0;  // 0 camera, 1 dpad, 2 off
  bool invert_camera_x = false;
  bool invert_camera_y = false;
  bool confirm_south = false;
  std::uint32_t jump_button = 1;
  bool trace = false;  // FARROW_TRACE_PAD, read once
};

PadConfig pad_config();
PadConfig pad_config(const InputSettings& settings);

// A stick at (x, y), each -1..1: nothing within the dead zone; past it the
// radius is rescaled to 0..1 and written as bytes (full deflection 255 and 1).
void apply_stick_dead_zone(const PadConfig& config, float x, float y, std::uint8_t& out_x, std::uint8_t& out_y);

// FARROW_AUTO_CONFIRM: the period in frames (0: off), read once.
std::uint64_t auto_confirm_period();

}  // namespace velmora::gpu
