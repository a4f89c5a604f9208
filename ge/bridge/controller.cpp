/*
 * Answers the guest's sceCtrl calls and turns host stick, mouse and touch motion into camera-look
 * input. The handlers share one ControllerState: vblank hooks count samples and gather button
 * edges in it, and the read functions take and clear them. Those hooks go in at the first read or
 * latch call, so nothing accumulates before it. Pad samples for the guest pass through
 * sample_pad_at_flip, which applies the game layer's stick rules, while poll_input_at_flip reads
 * the stick without them.
 */
#include "ge/bridge/controller.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>

#include "base/env.h"
#include "base/switches.h"
#include "core/game_profile.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "ge/bridge/display_ge_audio.h"
#include "ge/bridge/flip.h"
#include "gpu/look_input.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/diagnostics/stall_watchdog.h"
#include "kernel/system/hle_system_services.h"
#include "kernel/threads/fast_loading.h"
#include "kernel/threads/kernel.h"

namespace velmora {

namespace {

using tandril::AllegrexContext;
using tandril::Kernel;
using tandril::Runtime;
namespace reg = tandril::reg;

constexpr std::uint8_t kStickCentre = 0x80;
constexpr std::uint8_t kRightStickLook = 0;    // look channel of the right stick
constexpr std::uint8_t kMouseLook = 2;         // look channel of the mouse
constexpr std::uint8_t kTouchDragLook = 3;     // look channel of the touch camera drag
constexpr std::int32_t kRightStickCamera = 0;  // input.right_stick: the stick turns the camera

// When on, guest pad reads reuse the state the renderer sampled last instead of sampling the host
// again.
CachedFlag pad_at_flip("PAD_AT_FLIP");
// When on, a buffer read ignores the counted samples and parks until the next vblank, and a latch
// read parks too.
CachedFlag ctrl_read_waits("CTRL_READ_WAITS");
CachedFlag trace_pad_mouse("TRACE_PAD");

InputSettings input_settings() {
  const auto query = bridge_services().input_settings;
  return query != nullptr ? query() : InputSettings{};
}

// Null when the profile has no game layer. Single hooks inside it can be null as well, so callers
// test both.
const FrameHooks* frame_hooks() { return game_profile().frame_hooks; }

// Degrees a second of the look sticks at full deflection.
float look_rate(const InputSettings& settings) {
  // A game layer's own rate replaces the camera_speed setting.
  const FrameHooks* hooks = frame_hooks();
  return hooks != nullptr && hooks->look_rate != nullptr ? hooks->look_rate() : settings.camera_speed;
}

// A count of 0 reads one sample; more than 64 read 64.
std::uint32_t clamp_count(std::uint32_t count) { return std::clamp<std::uint32_t>(count, 1, kCtrlSampleLimit); }

// Whether the kernel's vblank list holds hook. A kernel reset empties the list
// and so uninstalls the hooks.
bool vblank_hook_installed(void (*hook)()) {
  for (const std::function<void()>& entry : Kernel::instance().vblank_hooks) {
    // target() matches only entries that hold a plain function pointer; a lambda in the list gives
    // null and is passed over.
    const auto* target = entry.target<void (*)()>();
    if (target != nullptr && *target == hook) return true;
  }
  return false;
}

// Runs at each vblank and banks one sample for take_ctrl_samples, up to the limit. Three vblanks
// without a read leave 3 waiting.
void count_vblank_sample() {
  ControllerState& ctrl = controller_state();
  // A blocked read wrote its samples before it parked, so the vblank that wakes it must not bank
  // another. Otherwise the next read would return at once instead of waiting a frame.
  if (ctrl.read_blocked) {
    ctrl.read_blocked = false;
    return;
  }
  ctrl.vblank_samples = std::min(ctrl.vblank_samples + 1, kCtrlSampleLimit);
}

// Collects button edges between two latch reads. With buttons 0011 before and 0110 now, make gains
// 0100 and break gains 0001. The bits are ORed together, so a press and release that two vblanks
// saw both survive until the read.
void latch_vblank_sample() {
  ControllerState& ctrl = controller_state();
  const std::uint32_t buttons = sample_pad_at_flip().buttons;
  ctrl.latch_make |= buttons & ~ctrl.previous_buttons;
  ctrl.latch_break |= ctrl.previous_buttons & ~buttons;
  ++ctrl.latch_samples;
  ctrl.previous_buttons = buttons;
}

// Safe to repeat on each call: a second entry of the same hook would count every vblank twice.
void install_vblank_hook(void (*hook)()) {
  if (!vblank_hook_installed(hook)) Kernel::instance().add_vblank_hook(hook);
}

// Parks the caller until the next vblank; it resumes with resume_v0.
void wait_next_vblank(AllegrexContext& ctx, std::uint32_t resume_v0) {
  tandril::WaitRecord wait;
  wait.kind = tandril::kWaitVblank;
  // For a vblank wait, object is the number of vblanks to wait for.
  wait.object = 1;
  Kernel::instance().block(ctx, std::move(wait), resume_v0);
}

// The game layer's rules for the right stick.
void apply_stick_hooks(gpu::PadState& pad) {
  // The rules are tried in order and the first active one wins: camera takes the stick, then
  // direction only, then a turn put in for a centred stick. Only the right stick is changed.
  const FrameHooks* hooks = frame_hooks();
  if (hooks == nullptr) return;
  if (hooks->analog_camera_active != nullptr && hooks->analog_camera_active()) {
    // The analog camera uses the stick: the game sees it centred.
    pad.right_x = kStickCentre;
    pad.right_y = kStickCentre;
    return;
  }
  if (hooks->right_stick_direction != nullptr && hooks->right_stick_direction()) {
    // Full deflection in the stick's direction.
    double x = static_cast<double>(pad.right_x) - 128.0;
    double y = static_cast<double>(pad.right_y) - 128.0;
    float fx = 0.0f;
    float fy = 0.0f;
    // The fallback direction is asked for only when the stick is exactly centred. Its values are
    // scaled so that 1.0 becomes 127.
    if (x == 0.0 && y == 0.0 && hooks->stick_fallback != nullptr && hooks->stick_fallback(fx, fy)) {
      x = static_cast<double>(std::lround(fx * 127.0f));
      y = static_cast<double>(std::lround(fy * 127.0f));
    }
    const double h = std::sqrt(x * x + y * y);
    // Stretches the vector to length 127 and keeps its angle. A stick at (188, 208) is (60, 80)
    // from the centre, h is 100, and the result is (204, 230). A length of 0 has no direction and
    // would divide by zero, so the stick stays as it is.
    if (h > 0.0) {
      pad.right_x = static_cast<std::uint8_t>(std::clamp<long>(std::lround(x * 127.0 / h) + 128, 0, 255));
      pad.right_y = static_cast<std::uint8_t>(std::clamp<long>(std::lround(y * 127.0 / h) + 128, 0, 255));
    }
    return;
  }
  if (pad.right_x == kStickCentre && pad.right_y == kStickCentre && hooks->stick_turn != nullptr &&
      input_settings().right_stick == kRightStickCamera) {
    const int turn = hooks->stick_turn();
    // 255 and 1 both lie 127 from the centre at 128, so left and right turns are equally strong.
    if (turn != 0) pad.right_x = turn > 0 ? 255 : 1;
  }
}

// video.pace_at_pad_read: the real-time wait of a frame happens at the game's
// pad read, and the early present of the frame drawn before it.
void pace_at_pad_read(Runtime& runtime) {
  const BridgeServices& services = bridge_services();
  if (!setting_on(services.pace_at_pad_read) || !setting_on(services.present_at_draw_sync)) return;
  ControllerState& ctrl = controller_state();
  Kernel& kernel = Kernel::instance();
  // The first read only arms the pacing; a later read that finds it armed presents and waits. The
  // flag is cleared before that work and set again at the end for the next read.
  const bool armed = ctrl.pad_read_pacing;
  ctrl.pad_read_pacing = false;
  if (armed) {
    present_early(runtime);
    // The hold is lifted for this one pace() call and put back below.
    kernel.pacing_hold = false;
    kernel.pace();
    // Polls after the wait, so the pad state handed to the game is as recent as possible.
    if (gpu::VulkanRenderer* renderer = active_renderer()) poll_input_at_flip(runtime, *renderer, true);
  }
  // The time of the latest vblank, one interval before the next.
  flip_state().pad_read_target = kernel.next_vblank - tandril::kVblankInterval;
  ctrl.pad_read_pacing = true;
  kernel.pacing_hold = true;
}

// ---- Handlers ----

void ctrl_set_sampling_cycle(Runtime&, AllegrexContext& ctx) {
  DisplayGeAudioState& state = DisplayGeAudioState::instance();
  // Read before the store, because the guest gets the replaced value back.
  const std::uint32_t previous = state.ctrl_cycle;
  state.ctrl_cycle = ctx.gpr[reg::a0];
  Kernel::instance().set_return(ctx, previous);
}

void ctrl_set_sampling_mode(Runtime&, AllegrexContext& ctx) {
  DisplayGeAudioState& state = DisplayGeAudioState::instance();
  const std::uint32_t previous = state.ctrl_mode;
  state.ctrl_mode = ctx.gpr[reg::a0];
  if (state.ctrl_mode != previous && env_is_set("TRACE_PAD")) {
    std::cout << "[pad] sceCtrlSetSamplingMode " << state.ctrl_mode << '\n';
  }
  Kernel::instance().set_return(ctx, previous);
}

// Never waits and leaves the banked vblank samples for the next read.
void ctrl_peek_buffer_positive(Runtime& runtime, AllegrexContext& ctx) {
  const std::uint32_t count = clamp_count(ctx.gpr[reg::a1]);
  trace_pacing("sceCtrlPeekBufferPositive", -1);
  write_ctrl_samples(runtime.memory(), ctx.gpr[reg::a0], count, sample_pad_at_flip());
  Kernel::instance().set_return(ctx, count);
}

// Returns at once with banked samples if there are any, otherwise writes the current pad and parks
// until the next vblank. The first read finds nothing banked, as its hook has only just been
// installed, and so waits.
void ctrl_read_buffer_positive(Runtime& runtime, AllegrexContext& ctx) {
  const std::uint32_t address = ctx.gpr[reg::a0];
  const std::uint32_t count = clamp_count(ctx.gpr[reg::a1]);
  pace_at_pad_read(runtime);
  install_vblank_hook(&count_vblank_sample);
  tandril::GuestMemory& memory = runtime.memory();
  if (ctrl_read_waits.get()) {
    trace_pacing("sceCtrlReadBufferPositive", 0);
  } else if (const std::uint32_t taken = take_ctrl_samples(memory, address, count); taken != 0) {
    Kernel::instance().set_return(ctx, taken);
    return;
  }
  // The samples are written before the wait.
  write_ctrl_samples(memory, address, count, sample_pad_at_flip());
  // Tells count_vblank_sample to skip the vblank that ends this wait.
  controller_state().read_blocked = true;
  wait_next_vblank(ctx, count);
}

void ctrl_peek_latch(Runtime& runtime, AllegrexContext& ctx) {
  Kernel::instance().set_return(ctx, read_ctrl_latch(runtime.memory(), ctx.gpr[reg::a0]));
}

// Normally returns at once with the number of vblanks since the last latch read, which can be 0.
// In the waiting mode the latch is still taken before the wait, and the caller resumes with at
// least 1.
void ctrl_read_latch(Runtime& runtime, AllegrexContext& ctx) {
  const std::uint32_t samples = read_ctrl_latch(runtime.memory(), ctx.gpr[reg::a0]);
  trace_pacing("sceCtrlReadLatch", samples);
  if (!ctrl_read_waits.get()) {
    Kernel::instance().set_return(ctx, samples);
    return;
  }
  wait_next_vblank(ctx, std::max<std::uint32_t>(samples, 1));
}

}  // namespace

ControllerState& controller_state() {
  static ControllerState state;
  return state;
}

// Also forgets the time of the last poll, so the next one integrates no elapsed time.
void reset_controller_state() { controller_state() = ControllerState{}; }

void register_ctrl(tandril::HleRegistrar& registrar) {
  const char* module = "sceCtrl";
  registrar.bind(module, "sceCtrlSetSamplingCycle", ctrl_set_sampling_cycle);
  registrar.bind(module, "sceCtrlSetSamplingMode", ctrl_set_sampling_mode);
  registrar.bind(module, "sceCtrlSetIdleCancelThreshold", tandril::hle_return_zero);
  registrar.bind(module, "sceCtrlPeekBufferPositive", ctrl_peek_buffer_positive);
  registrar.bind(module, "sceCtrlReadBufferPositive", ctrl_read_buffer_positive);
  registrar.bind(module, "sceCtrlPeekLatch", ctrl_peek_latch);
  registrar.bind(module, "sceCtrlReadLatch", ctrl_read_latch);
}

// Gives a default pad when there is no ready renderer. The stick rules work on a copy, so the
// renderer's own state keeps the real deflection for the look channels.
gpu::PadState sample_pad_at_flip() {
  gpu::VulkanRenderer* renderer = active_renderer();
  if (renderer == nullptr) return gpu::PadState{};
  if (!pad_at_flip.get()) renderer->sample_input();
  gpu::PadState pad = renderer->pad_state();
  tandril::stall_record_pad(pad.buttons);
  tandril::fast_loading_set_button_held(pad.buttons != 0);
  apply_stick_hooks(pad);
  return pad;
}

void write_ctrl_samples(tandril::GuestMemory& memory, std::uint32_t address, std::uint32_t count,
                        const gpu::PadState& pad) {
  // Low 32 bits of the virtual microsecond clock, which wrap after about 71 minutes. Samples of
  // one call share the stamp and the pad state.
  const auto stamp = static_cast<std::uint32_t>(Kernel::instance().clock);
  for (std::uint32_t i = 0; i < count; ++i, address += kCtrlSampleSize) {
    memory.store32(address, stamp);
    memory.store32(address + 4, pad.buttons);
    memory.store8(address + 8, pad.left_x);
    memory.store8(address + 9, pad.left_y);
    memory.store8(address + 10, pad.right_x);
    memory.store8(address + 11, pad.right_y);
    memory.store32(address + 12, 0);
  }
}

// Writes four words: pressed since the last read, released since, held now and not held now. Then
// it starts a new period. A null address skips the writes but still clears the latch.
// previous_buttons is kept, as the next edges are measured against it.
std::uint32_t read_ctrl_latch(tandril::GuestMemory& memory, std::uint32_t address) {
  ControllerState& ctrl = controller_state();
  if (!vblank_hook_installed(&latch_vblank_sample)) {
    // A new latch starts from the pad as it is now.
    ctrl.latch_make = 0;
    ctrl.latch_break = 0;
    ctrl.latch_samples = 0;
    ctrl.previous_buttons = sample_pad_at_flip().buttons;
    Kernel::instance().add_vblank_hook(&latch_vblank_sample);
  }
  if (address != 0) {
    memory.store32(address, ctrl.latch_make);
    memory.store32(address + 4, ctrl.latch_break);
    memory.store32(address + 8, ctrl.previous_buttons);
    memory.store32(address + 12, ~ctrl.previous_buttons);
  }
  ctrl.latch_make = 0;
  ctrl.latch_break = 0;
  const std::uint32_t samples = ctrl.latch_samples;
  ctrl.latch_samples = 0;
  return samples;
}

// Empties the bank even when fewer samples are asked for: with 5 waiting and a count of 2 it
// returns 2 and drops the other 3. A result of 0 means nothing was written and the caller has to
// wait.
std::uint32_t take_ctrl_samples(tandril::GuestMemory& memory, std::uint32_t address, std::uint32_t count) {
  ControllerState& ctrl = controller_state();
  const std::uint32_t taken = std::min(count, ctrl.vblank_samples);
  ctrl.vblank_samples = 0;
  trace_pacing("sceCtrlReadBufferPositive", taken);
  if (taken != 0) write_ctrl_samples(memory, address, taken, sample_pad_at_flip());
  return taken;
}

void poll_input_at_flip(Runtime& runtime, gpu::VulkanRenderer& renderer, bool pump) {
  ControllerState& ctrl = controller_state();
  const tandril::TimePoint now = tandril::steady_now();
  // Real seconds since the last poll; 0 on the first one, so the look does not jump.
  float dt = 0.0f;
  if (ctrl.previous_poll) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *ctrl.previous_poll);
    dt = static_cast<float>(static_cast<double>(elapsed.count()) / 1e9);
  }
  ctrl.previous_poll = now;

  if (pump) {
    if (!renderer.pump_events()) stop_run_at_close(runtime, "window closed");
    renderer.sample_input();
    apply_mouse_look(renderer);
  }
  const gpu::PadState pad = renderer.pad_state();
  // Maps 128 to 0 and 255 to 1.0; a raw 0 lands slightly beyond -1.
  gpu::set_look_stick(kRightStickLook, (static_cast<float>(pad.right_x) - 128.0f) / 127.0f,
                      (static_cast<float>(pad.right_y) - 128.0f) / 127.0f);
  const float rate = look_rate(input_settings());
  // With pump set, the fresh deflection is integrated before the camera step and acts in this
  // frame. Without it, the integration follows the step below and counts for the next one.
  if (pump) gpu::integrate_look_sticks(dt, rate);

  const GameProfile& profile = game_profile();
  if (profile.frame_hooks == nullptr) {
    // No camera step takes the look input: it is thrown away.
    gpu::reset_look_input();
  } else if (profile.frame_hooks->analog_camera_step != nullptr) {
    profile.frame_hooks->analog_camera_step(runtime);
  }
  if (profile.wide_screen_hook != nullptr) profile.wide_screen_hook(runtime, renderer.display_aspect());
  if (!pump) gpu::integrate_look_sticks(dt, rate);
}

void apply_mouse_look(gpu::VulkanRenderer& renderer) {
  const gpu::LookMotion touch_drag = renderer.take_touch_camera_drag();
  const gpu::LookMotion mouse = renderer.take_mouse_motion();
  apply_look_motion(touch_drag, mouse);
}

void apply_look_motion(gpu::LookMotion touch_drag, gpu::LookMotion mouse) {
  const InputSettings settings = input_settings();
  // The look rate against the camera speed it was set for.
  const float scale = look_rate(settings) / std::max(1.0f, settings.camera_speed);
  if (touch_drag.x != 0.0f || touch_drag.y != 0.0f) {
    const float k = scale * settings.touch_camera_speed;
    gpu::add_look_delta(kTouchDragLook, k * touch_drag.x, k * touch_drag.y);
  }
  if (mouse.x != 0.0f || mouse.y != 0.0f) {
    const auto [x, y] = gpu::scale_look_delta(mouse.x, mouse.y, settings.mouse_sensitivity, settings.invert_mouse_x,
                                              settings.invert_mouse_y, scale);
    gpu::add_look_delta(kMouseLook, x, y);
    if (trace_pad_mouse.get()) {
      std::cout << "[pad] mouse " << mouse.x << ',' << mouse.y << " -> " << x << ',' << y << " degrees\n";
    }
  }
}

}  // namespace velmora
