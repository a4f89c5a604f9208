#pragma once

// The sceCtrl functions and the input step of the flip. The renderer samples
// the host's keyboard, mouse, gamepad, touch and tilt into a PadState; here
// it becomes the PSP's controller answers (buffered samples with vblank-paced
// reads, latch records of pressed and released buttons) and the camera-look
// input the game layer takes once a frame. Everything runs on the emulation
// thread; the vblank hooks run inside the kernel's vblank processing.

#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "gpu/vulkan_renderer.h"

namespace tandril {
class GuestMemory;
class HleRegistrar;
class Runtime;
}  // namespace tandril

namespace velmora {

// A buffered read takes at most this many samples; each is a 16-byte record.
inline constexpr std::uint32_t kCtrlSampleLimit = 64;
inline constexpr std::uint32_t kCtrlSampleSize = 16;

// The process-wide values of the controller functions.
struct ControllerState {
  // Vblanks since the last buffered read, at most kCtrlSampleLimit.
  std::uint32_t vblank_samples = 0;
  // A buffered read has just blocked: the vblank that wakes it is not counted.
  bool read_blocked = false;
  // The latch since its last read.
  std::uint32_t latch_make = 0;
  std::uint32_t latch_break = 0;
  std::uint32_t previous_buttons = 0;
  std::uint32_t latch_samples = 0;
  // Set between two pad reads while video.pace_at_pad_read holds the
  // kernel's pacing.
  bool pad_read_pacing = false;
  // The previous input poll of the flip.
  std::optional<tandril::TimePoint> previous_poll;
};
ControllerState& controller_state();

// Puts the controller values back to their start. The vblank hooks go with the kernel's own reset: they count as
// installed only while the kernel's list holds them.
void reset_controller_state();

// The sceCtrl rows of register_display_ctrl.
void register_ctrl(tandril::HleRegistrar& registrar);

// The pad as the game sees it now: neutral without a ready renderer, else the
// renderer's sample after the game layer's stick rules.
gpu::PadState sample_pad_at_flip();

// Writes count copies of the 16-byte sample record of pad at address.
void write_ctrl_samples(tandril::GuestMemory& memory, std::uint32_t address, std::uint32_t count,
                        const gpu::PadState& pad);

// Writes the latch record at address (none for 0), starts a new latch and
// answers the vblank samples it saw.
std::uint32_t read_ctrl_latch(tandril::GuestMemory& memory, std::uint32_t address);

// The counting read of sceCtrlReadBufferPositive: writes min(count, vblanks
// since the last read) samples and answers their number (0: the read waits).
std::uint32_t take_ctrl_samples(tandril::GuestMemory& memory, std::uint32_t address, std::uint32_t count);

// Once a frame: samples input when pump is set and feeds the look channels
// and the game layer's camera step.
void poll_input_at_flip(tandril::Runtime& runtime, gpu::VulkanRenderer& renderer, bool pump);

// Mouse motion and the touch camera drag into the look channels.
void apply_mouse_look(gpu::VulkanRenderer& renderer);
// The same for motions already taken from the renderer.
void apply_look_motion(gpu::LookMotion touch_drag, gpu::LookMotion mouse);

}  // namespace velmora
