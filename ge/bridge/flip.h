#pragma once

// The flip: sceDisplaySetFrameBuf ends a game frame and present_frame does
// the host's once-a-frame work (frame upload, UI overlay, write-back, the
// renderer's end of frame at a moment on the game's frame grid, performance
// counters, memory tools, input, captures, window events and the menu).
// present_early shows a frame already at sceGeDrawSync when the setting asks
// for it. trace_pacing is the event trace of the whole bridge.

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "core/context.h"

namespace tandril {
class HleRegistrar;
class Runtime;
}  // namespace tandril

namespace velmora {

inline constexpr std::uint32_t kNoFrameBuffer = 0xFFFFFFFF;
// At most this many flips in a row to an early-presented buffer are skipped.
inline constexpr std::uint32_t kEarlySkipLimit = 16;

// The process-wide values of the flip and of the list runs that feed it.
struct FlipState {
  // VRAM offsets (address & 0x1FFFFF); kept with video.present_at_draw_sync.
  std::uint32_t last_frame_buffer = kNoFrameBuffer;
  std::uint32_t previous_frame_buffer = kNoFrameBuffer;
  std::uint32_t early_presented = kNoFrameBuffer;
  std::uint32_t early_displayed = kNoFrameBuffer;
  std::uint32_t skip_count = 0;
  // Set only while present_early runs present_frame.
  std::optional<std::uint64_t> frame_time_override;
  // The latest vblank at the pad read (video.pace_at_pad_read).
  std::optional<std::uint64_t> pad_read_target;
  // The frame grid.
  std::uint64_t frame_period = 0;  // L in microseconds; 0 until first used
  std::uint64_t last_raw_time = 0;
  std::uint64_t last_raw_delta = 0;
  std::uint64_t last_frame_time = 0;
  bool grid_set = false;
  // Real time in display lists and in presents between game frames (the
  // kernel's idle hook), reported and cleared by the early present.
  std::uint64_t list_ns = 0;
  std::uint64_t between_frames_ns = 0;
  bool list_ran = false;
  // Captures.
  std::uint64_t capture_draws = 0;
  std::uint64_t capture_previous_delta = UINT64_MAX;
  std::uint32_t after_captures = 0;
  // The stall describer is installed when the display family is registered
  // with a renderer, else at the first present with one.
  bool describer_installed = false;
  // When the flip last took the window's events.
  std::optional<tandril::TimePoint> last_pump;
};
FlipState& flip_state();

// Puts the flip's values, the pacing trace and its cached switches back to
// their start.
void reset_flip_state();

// sceDisplaySetFrameBuf: a0 top address, a1 buffer width, a2 pixel format,
// a3 sync mode; answers 0.
void display_set_frame_buf(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);

void present_frame(tandril::Runtime& runtime);

// The idle loop takes the window's events at most this often, and not within
// this time of the flip's own.
inline constexpr std::chrono::milliseconds kIdlePumpInterval{100};

// Installs the stall watchdog's hook, which the kernel's idle loop runs while
// no guest thread can run: it takes the window's events unless the flip took
// them within kIdlePumpInterval, and stops the run with "window closed" once
// the window was closed (saying so on standard error during a stall). While
// it takes them the pointer is free (mouse look resumes at the next flip),
// and a menu request opens the paused menu over the last picture. The
// window shows that picture again, with what the UI shows over the game
// (the hint, notices), once the menu closes, after it was resized or
// uncovered, for a window capture (F12), and while that UI shows or has
// just gone.
void install_stall_describer(tandril::Runtime& runtime);

// Stops the run when its window or the paused menu went away: with the
// signal's stop message when SIGINT or SIGTERM asked for the stop (the event
// pump then reports the window gone), else with the reason given.
void stop_run_at_close(tandril::Runtime& runtime, const char* reason);
void present_early(tandril::Runtime& runtime);

// The frame time of a flip whose latest vblank is at t (virtual
// microseconds): t itself, or a point on the game's frame grid when the flip
// came within one to three game frames of the last one. Updates the grid.
std::uint64_t grid_frame_time(std::uint64_t t);

// One "[pacing] " line with FARROW_TRACE_PACING; a negative value means none.
void trace_pacing(const char* event, std::int64_t value);

}  // namespace velmora
