#include "ge/bridge/flip.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "base/clock.h"
#include "base/env.h"
#include "base/note_once.h"
#include "base/stop_request.h"
#include "base/switches.h"
#include "core/game_profile.h"
#include "core/guest_memory.h"
#include "core/overlays.h"
#include "core/runtime.h"
#include "ge/bridge/controller.h"
#include "ge/bridge/display_ge_audio.h"
#include "ge/perf_stats.h"
#include "kernel/diagnostics/load_trace.h"
#include "kernel/diagnostics/stall_watchdog.h"
#include "kernel/threads/fast_loading.h"
#include "kernel/threads/kernel.h"
#include "media/audio_output.h"

namespace velmora {

namespace {

using tandril::Kernel;
using tandril::Runtime;
namespace reg = tandril::reg;

constexpr std::uint32_t kVramOffsetMask = 0x1FFFFF;
constexpr std::uint32_t kVramAddress = 0x04000000;
constexpr std::uint32_t kFormat8888 = 3;
constexpr std::uint32_t kAfterCaptureCount = 24;
constexpr std::uint64_t kDefaultCaptureEvery = 60;
constexpr std::uint64_t kDefaultTraceLines = 3000;

std::uint64_t nanoseconds_since(tandril::TimePoint start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(tandril::steady_now() - start).count());
}

bool present_at_draw_sync() { return setting_on(bridge_services().present_at_draw_sync); }

// A decimal switch by the number rule; fallback when unset, empty or not a
// number.
std::optional<std::uint64_t> decimal_switch(const char* name) {
  const char* text = env_value(name);
  std::uint64_t value = 0;
  if (text == nullptr || *text == '\0' || !parse_switch_number(text, value, 10)) return std::nullopt;
  return value;
}

// ---- Captures ----

struct CaptureSwitches {
  std::string folder;  // empty: no captures
  std::uint64_t every = kDefaultCaptureEvery;
  std::optional<std::uint64_t> after;
};

CaptureSwitches read_capture_switches() {
  CaptureSwitches switches;
  if (const char* folder = env_value("SCREENSHOT_DIR")) switches.folder = folder;
  switches.every = decimal_switch("SCREENSHOT_EVERY").value_or(kDefaultCaptureEvery);
  switches.after = decimal_switch("SCREENSHOT_AFTER");
  return switches;
}

// Read once; again after the cached switches were reset.
const CaptureSwitches& capture_switches() {
  static CaptureSwitches switches;
  static std::uint32_t generation = 0;
  if (generation != cached_switch_generation()) {
    switches = read_capture_switches();
    generation = cached_switch_generation();
  }
  return switches;
}

void print_capture(std::uint64_t frame, std::uint64_t draws, const std::string& path) {
  std::cout << "[render] frame " << frame << " (" << draws << " draws) -> " << path << '\n';
}

void take_captures(gpu::VulkanRenderer& renderer) {
  const CaptureSwitches& switches = capture_switches();
  if (switches.folder.empty()) return;
  FlipState& flip = flip_state();
  const std::uint64_t frame = renderer.frame_number();
  if (switches.every != 0 && frame % switches.every == 0) {
    const std::string path = switches.folder + "/frame_" + std::to_string(frame) + ".bmp";
    if (renderer.save_frame_bmp(path)) {
      print_capture(frame, renderer.frame_draw_count(), path);
    } else {
      tandril::note_once("capture-failed",
                         "[render] cannot capture the frame to " + path + "; no further capture is reported");
    }
  }
  if (!switches.after) return;
  const std::uint64_t draws = renderer.frame_draw_count();
  const std::uint64_t delta = draws - flip.capture_draws;
  flip.capture_draws = draws;
  if (flip.capture_previous_delta <= *switches.after && delta > *switches.after) {
    flip.after_captures = kAfterCaptureCount;
  }
  flip.capture_previous_delta = delta;
  if (flip.after_captures == 0) return;
  --flip.after_captures;
  const std::string path = switches.folder + "/after_" + std::to_string(frame) + ".bmp";
  if (renderer.save_frame_bmp(path)) print_capture(frame, delta, path);
}

// ---- The pacing trace ----

struct PacingTrace {
  std::uint32_t generation = 0;  // of the cached switches it was read with
  std::uint64_t limit = 0;       // 0: off
  std::uint64_t from = 0;
  std::uint64_t lines = 0;
  tandril::TimePoint origin{};
};

PacingTrace& pacing_trace() {
  static PacingTrace trace;
  return trace;
}

void read_pacing_switches(PacingTrace& trace) {
  trace = PacingTrace{};
  trace.generation = cached_switch_generation();
  const char* text = env_value("TRACE_PACING");
  if (text == nullptr || *text == '\0') return;
  std::uint64_t limit = 0;
  if (!parse_switch_number(text, limit, 10) || limit < 2) limit = kDefaultTraceLines;
  trace.limit = limit;
  trace.from = decimal_switch("TRACE_PACING_FROM").value_or(0);
}

// The moment the frame should be shown: the pacing anchor's real time plus
// the frame's virtual time since the anchor, unless the anchor is missing or
// was taken while fast loading.
std::optional<tandril::TimePoint> target_moment(const Kernel& kernel, std::uint64_t frame_time) {
  if (!kernel.pacing_anchored || kernel.pacing_fast_loading) return std::nullopt;
  const std::int64_t offset = static_cast<std::int64_t>(frame_time - kernel.pacing_virtual_base);
  return kernel.pacing_real_base + std::chrono::microseconds(offset);
}

// The menu, once the frame is shown, or from the idle loop while the game
// shows none (idle): there no flip would draw a menu that lets the game run,
// so the paused one opens whatever the setting. True when the paused menu
// ran and the run goes on.
bool handle_menu(Runtime& runtime, gpu::VulkanRenderer& renderer, bool idle) {
  const UiLayer& ui = ui_layer();
  if (ui.take_quit_request != nullptr && ui.take_quit_request()) {
    stop_run_at_close(runtime, "quit from the menu");
    return false;
  }
  if (setting_on(ui.menu_is_open) || !setting_on(ui.menu_requested)) return false;
  if (!idle && !setting_on(ui.menu_pauses_game)) {
    if (ui.open_menu_unpaused != nullptr) ui.open_menu_unpaused();
    return false;
  }
  renderer.clear_pending_present();
  audio_output().set_paused(true);
  tandril::stall_set_state(true);
  const bool go_on = ui.run_menu == nullptr || ui.run_menu();
  tandril::stall_set_state(false);
  audio_output().set_paused(false);
  // Virtual time is anchored afresh at the next pacing step.
  Kernel::instance().pacing_anchored = false;
  gpu::PerfStats::reset();
  // The menu's loop ends early when the window was closed (or a signal came):
  // the pump, whose close is sticky, tells which.
  if (!go_on) {
    stop_run_at_close(runtime, renderer.pump_events() ? "quit from the menu" : "window closed");
    return false;
  }
  return true;
}

// While the game shows no frame, the window shows its last picture with
// what the UI draws over it now (the hint until its time is up, notices, a
// screenshot's result), presented whenever that is to change: the paused
// menu's last pass stays in the window until something presents
// (menu_closed), and a window resized or uncovered, a pending window
// capture (F12), or UI drawn or just gone present it too. No game frame
// comes to do it.
void present_while_idle(gpu::VulkanRenderer& renderer, bool menu_closed) {
  renderer.set_ui_draw_data(nullptr);
  if (ui_layer().draw_idle_overlay != nullptr) ui_layer().draw_idle_overlay();
  renderer.present_last_picture(menu_closed);
}

}  // namespace

void install_stall_describer(Runtime& runtime) {
  tandril::stall_set_hook([runtime = &runtime] {
    gpu::VulkanRenderer* renderer = active_renderer();
    if (renderer == nullptr) return;
    // While frames come, the flip takes the events itself.
    const FlipState& flip = flip_state();
    if (flip.last_pump && tandril::steady_now() - *flip.last_pump < kIdlePumpInterval) return;
    // No frame for a while: the pointer goes free until the next flip, and
    // Esc (or L3+R3) opens the paused menu over the last picture.
    renderer->set_waiting_for_frame(true);
    if (renderer->pump_events()) {
      const bool menu_closed = handle_menu(*runtime, *renderer, true);
      if (!runtime->stopped()) present_while_idle(*renderer, menu_closed);
      return;
    }
    if (!velmora::stop_requested() && tandril::stall_in_progress()) {
      std::cerr << "[stall] the window was closed while the game stalled; stopping\n";
    }
    stop_run_at_close(*runtime, "window closed");
  });
  flip_state().describer_installed = true;
}

void stop_run_at_close(Runtime& runtime, const char* reason) {
  runtime.stop(velmora::stop_requested() ? velmora::stop_request_message() : std::string(reason));
}

FlipState& flip_state() {
  static FlipState state;
  return state;
}

void reset_flip_state() {
  if (flip_state().describer_installed) tandril::stall_set_hook(nullptr);
  flip_state() = FlipState{};
  pacing_trace() = PacingTrace{};
}

std::uint64_t grid_frame_time(std::uint64_t t) {
  FlipState& flip = flip_state();
  if (flip.frame_period == 0) {
    flip.frame_period = std::max<std::uint64_t>(1, game_profile().vblanks_per_game_frame) * tandril::kVblankInterval;
  }
  const std::uint64_t period = flip.frame_period;
  const std::uint64_t delta = t - flip.last_raw_time;
  std::uint64_t frame_time = t;
  // A flip one to three game frames after the last one lands on the grid,
  // unless the flips keep a steady rhythm of their own.
  if (flip.grid_set && delta != flip.last_raw_delta && t >= flip.last_frame_time + period &&
      t < flip.last_frame_time + 3 * period) {
    frame_time = flip.last_frame_time + period * ((t - flip.last_frame_time) / period);
  }
  flip.last_raw_delta = delta;
  flip.last_raw_time = t;
  flip.last_frame_time = frame_time;
  flip.grid_set = true;
  return frame_time;
}

void display_set_frame_buf(Runtime& runtime, tandril::AllegrexContext& ctx) {
  DisplayGeAudioState& state = DisplayGeAudioState::instance();
  const std::uint32_t top = ctx.gpr[reg::a0];
  state.frame_top = top;
  state.frame_buffer_width = ctx.gpr[reg::a1];
  state.frame_format = ctx.gpr[reg::a2];
  trace_pacing("sceDisplaySetFrameBuf", static_cast<std::int64_t>((std::uint64_t{ctx.gpr[reg::a3]} << 32) | top));
  tandril::stall_heartbeat();
  if (present_at_draw_sync()) {
    FlipState& flip = flip_state();
    const std::uint32_t offset = top & kVramOffsetMask;
    if (offset != flip.last_frame_buffer) {
      flip.previous_frame_buffer = flip.last_frame_buffer;
      flip.last_frame_buffer = offset;
    }
    // This buffer was shown already at the draw sync.
    if (flip.early_presented != kNoFrameBuffer && (offset == flip.early_presented || offset == flip.early_displayed) &&
        ++flip.skip_count <= kEarlySkipLimit) {
      Kernel::instance().set_return(ctx, 0);
      return;
    }
    flip.early_presented = kNoFrameBuffer;
  }
  present_frame(runtime);
  Kernel::instance().set_return(ctx, 0);
}

void present_frame(Runtime& runtime) {
  tandril::loadtrace_note_flip();
  tandril::check_replaced_overlays(runtime);
  Kernel& kernel = Kernel::instance();
  gpu::VulkanRenderer* renderer = active_renderer();
  if (renderer == nullptr) {
    gpu::PerfStats::frame_tick(kernel.clock, true);
    return;
  }
  FlipState& flip = flip_state();
  if (!flip.describer_installed) install_stall_describer(runtime);

  const DisplayGeAudioState& state = DisplayGeAudioState::instance();
  tandril::GuestMemory& memory = runtime.memory();
  std::uint32_t address = state.frame_top;
  if ((address >> 24) == 0) address |= kVramAddress;  // a VRAM offset
  const tandril::TimePoint start = tandril::steady_now();

  // A 32-bit frame the CPU wrote into main memory. The range is computed in
  // 64 bits: the game's buffer width and height are not to be trusted.
  if ((address & 0x1F000000) != kVramAddress && state.frame_format == kFormat8888) {
    const std::uint64_t length = std::uint64_t{state.frame_buffer_width} * state.display_height * 4;
    renderer->upload_frame(address, memory.host_pointer_const(address, length), state.display_width,
                           state.display_height, state.frame_buffer_width);
  }
  if (ui_layer().draw_frame_overlay != nullptr) ui_layer().draw_frame_overlay();
  renderer->finish_write_back(memory);
  renderer->set_fast_mode(tandril::fast_loading_active());

  const bool overridden = flip.frame_time_override.has_value();
  const std::uint64_t frame_time =
      overridden ? *flip.frame_time_override : grid_frame_time(kernel.next_vblank - tandril::kVblankInterval);
  const bool presented = renderer->end_frame(address, target_moment(kernel, frame_time));

  if (bridge_services().run_memory_tools != nullptr) bridge_services().run_memory_tools(runtime);
  if (!overridden) poll_input_at_flip(runtime, *renderer, false);
  gpu::PerfStats::add_render_time(nanoseconds_since(start));
  gpu::PerfStats::frame_tick(kernel.clock, presented);
  take_captures(*renderer);

  renderer->set_waiting_for_frame(false);
  const bool open = renderer->pump_events();
  flip.last_pump = tandril::steady_now();
  apply_mouse_look(*renderer);
  if (!open) {
    stop_run_at_close(runtime, "window closed");
    return;
  }
  handle_menu(runtime, *renderer, false);
}

void present_early(Runtime& runtime) {
  FlipState& flip = flip_state();
  if (!flip.list_ran) return;
  DisplayGeAudioState& state = DisplayGeAudioState::instance();
  const std::uint32_t fb = state.ge.fb_address;
  if (((fb >> 24) & 0x1F) != 4) return;  // not in VRAM
  const std::uint32_t drawn = fb & kVramOffsetMask;
  const std::uint32_t displayed = state.frame_top & kVramOffsetMask;
  if (drawn == displayed || (drawn != flip.last_frame_buffer && drawn != flip.previous_frame_buffer)) return;

  flip.list_ran = false;
  trace_pacing("present early", fb);
  trace_pacing("  us in display lists", static_cast<std::int64_t>(flip.list_ns / 1000));
  trace_pacing("  us in presents between", static_cast<std::int64_t>(flip.between_frames_ns / 1000));
  flip.list_ns = 0;
  flip.between_frames_ns = 0;

  const std::uint32_t saved_top = state.frame_top;
  state.frame_top = fb;
  tandril::stall_heartbeat();
  const BridgeServices& services = bridge_services();
  if (setting_on(services.pace_at_pad_read) && setting_on(services.present_at_draw_sync)) {
    flip.frame_time_override = flip.pad_read_target;
  }
  present_frame(runtime);
  flip.frame_time_override.reset();
  state.frame_top = saved_top;
  flip.skip_count = 0;
  flip.early_presented = drawn;
  flip.early_displayed = displayed;
}

void trace_pacing(const char* event, std::int64_t value) {
  PacingTrace& trace = pacing_trace();
  if (trace.generation != cached_switch_generation()) read_pacing_switches(trace);
  if (trace.lines >= trace.limit) return;
  Kernel& kernel = Kernel::instance();
  if (kernel.vblank_count < trace.from) return;
  const tandril::TimePoint now = tandril::steady_now();
  if (trace.lines++ == 0) trace.origin = now;
  const std::uint64_t latest = kernel.next_vblank - tandril::kVblankInterval;
  const std::uint64_t since = kernel.clock > latest ? kernel.clock - latest : 0;
  const tandril::ThreadRecord* thread = kernel.current_thread();
  const double real_ms = std::chrono::duration<double, std::milli>(now - trace.origin).count();
  std::printf("[pacing] %12.3f ms real %10.3f v%-7llu +%5llu us %-20s %s", static_cast<double>(kernel.clock) / 1000.0,
              real_ms, static_cast<unsigned long long>(kernel.vblank_count), static_cast<unsigned long long>(since),
              thread != nullptr ? thread->name.c_str() : "?", event);
  if (value >= 0) std::printf(" %llx", static_cast<unsigned long long>(value));
  std::printf("\n");
  if (trace.lines == trace.limit) std::fflush(stdout);
}

}  // namespace velmora
