#pragma once

// What the renderer measures and prints about the draws of a frame besides
// drawing them: the scene probe counters (with the camera roll of the frame's
// largest 3D draw, which the flip hands to the level horizon), the frame
// dumps, the dropping of draw ranges, the GE, sprite, 3D and camera traces,
// and at the flip the scene line, the camera probe, the frame-rate cycle and
// the scheduling of replay checks. Every switch is read once; with none set
// a draw pays one flag test.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <ostream>
#include <string>
#include <vector>

#include "ge/draw_call.h"
#include "gpu/interp_math.h"
#include "gpu/present_schedule.h"
#include "gpu/vulkan_renderer.h"

namespace velmora::gpu {

static_assert(sizeof(CameraProbe) == 92);

// The draw and flip switches, read once.
struct DiagnosticSwitches {
  std::optional<std::uint64_t> dump_frame;        // FARROW_DUMP_FRAME
  std::optional<std::uint64_t> dump_frame_after;  // FARROW_DUMP_FRAME_AFTER
  bool skip = false;                              // FARROW_SKIP_DRAWS "a-b"
  std::uint32_t skip_first = 0;
  std::uint32_t skip_last = 0;
  bool only = false;  // FARROW_ONLY_DRAWS "a-b"
  std::uint32_t only_first = 0;
  std::uint32_t only_last = 0;
  bool trace_ge = false;                       // FARROW_TRACE_GE
  std::optional<std::uint64_t> trace_sprites;  // FARROW_TRACE_SPRITES
  bool trace_3d = false;                       // FARROW_TRACE_3D
  bool trace_camera = false;                   // FARROW_TRACE_CAMERA
  bool find_camera = false;                    // FARROW_FIND_CAMERA (when the trace is off)
  bool check_direct = false;                   // FARROW_CHECK_DIRECT_VERTICES
  bool check_replay = false;                   // FARROW_CHECK_REPLAY
  std::optional<std::uint64_t> check_replay_after;  // FARROW_CHECK_REPLAY_AFTER
  std::optional<std::string> screenshot_dir;        // FARROW_SCREENSHOT_DIR, for the replay pictures
  // Any switch that makes a draw do more than the scene counters.
  bool draws = false;
  bool cameras() const { return trace_camera || find_camera; }
};
const DiagnosticSwitches& diagnostic_switches();
// Reads the switches again at the next use, and restarts the trace caps.
void reset_diagnostic_switches();
void reset_render_trace_counts();

// "%u-%u": the two numbers, or none when the text does not parse.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_draw_range(const char* text);

// One distinct view matrix of the frame and the elements drawn with it.
struct ViewRecord {
  std::array<float, 16> view{};
  std::uint32_t count = 0;
};
static_assert(sizeof(ViewRecord) == 68);

// The scene probe counters of one frame.
struct SceneProbe {
  std::uint32_t through_draws = 0;
  std::uint32_t transformed_draws = 0;
  std::uint32_t roll_count = 0;  // elements of the largest 3D draw; not 0: the roll is known
  float roll = 0.0f;             // degrees
  std::uint32_t vertices = 0;
  std::uint32_t onscreen = 0;
  std::uint32_t behind = 0;
  std::array<float, 3> min{1e30f, 1e30f, 1e30f};
  std::array<float, 3> max{-1e30f, -1e30f, -1e30f};
  std::map<std::uint32_t, std::uint32_t> targets;  // framebuffer -> 3D draws
  std::vector<ViewRecord> views;
  // Everything back to its start except the view records.
  void reset_counters();
};

// The camera roll of a projection, in degrees; 0 when it has no rotation part.
float projection_roll(const float* projection);
// The scene counters of one draw of `elements` triangle indices or expanded vertices.
void count_draw_for_roll(SceneProbe& probe, bool through, std::uint32_t elements, const float* projection);
// Adds a draw's view matrix to the frame's records.
void add_view_record(std::vector<ViewRecord>& views, const float* view, std::uint32_t elements);

// The per-frame numbering of FARROW_SKIP_DRAWS and FARROW_ONLY_DRAWS.
struct DrawDropper {
  std::uint64_t frame = ~std::uint64_t{0};
  std::uint32_t next = 0;
};
// True when the draw is dropped. Clears and through-mode draws are never
// numbered nor dropped.
bool drop_draw(DrawDropper& dropper, const DiagnosticSwitches& switches, std::uint64_t frame, bool clear_or_through);

// The window of FARROW_DUMP_FRAME_AFTER.
struct DumpWindow {
  bool seen = false;
  std::uint64_t frame = 0;
  std::uint32_t draws = 0;
  std::int32_t open = 0;
};
// Counts a draw of the frame; true when it is dumped. Prints "[draw] frame N"
// when a frame in the window begins.
bool dump_window_draw(DumpWindow& window, std::uint64_t threshold, std::uint64_t frame, std::ostream& out);

// The dump of one draw: its "[draw] fb" line, its few vertices, and for a 3D
// draw the "[diag2]" and "[diag]" summaries.
void dump_draw(const DrawCall& draw, bool clear, bool through, std::ostream& out);

// "  label =" and the four columns of a matrix.
void print_matrix(std::ostream& out, const char* label, const float* m);

// The probe of the record drawn most (the first on a tie); previous_yaw is
// updated.
CameraProbe probe_camera(const std::vector<ViewRecord>& views, float& previous_yaw);
void print_camera_line(std::ostream& out, std::uint64_t frame, const PadState& pad, const CameraProbe& probe,
                       std::size_t views);

// The "[3d] frame" lines.
void print_scene_lines(std::ostream& out, std::uint64_t frame, std::uint32_t showing, const SceneProbe& probe);

// The frame-rate cycle of FARROW_FRAME_RATE_CYCLE.
struct FrameRateCycle {
  std::vector<FrameRateMode> modes;
  std::size_t index = 0;
  std::int64_t period_seconds = 10;
  bool started = false;
  std::int64_t next_ns = 0;
};
// FARROW_FRAME_RATE_CYCLE_SECONDS: below 2 gives 1, unset or not a number 10.
std::int64_t cycle_period_seconds(const char* text);
// The mode to switch to at this flip, if any.
std::optional<FrameRateMode> frame_rate_cycle_step(FrameRateCycle& cycle, std::int64_t now_ns);

// The replay checks of FARROW_CHECK_REPLAY_AFTER.
struct ReplayCheckSchedule {
  std::uint64_t previous_count = 0;
  std::uint64_t previous_draws = ~std::uint64_t{0};
  std::uint32_t remaining = 0;
};
// At a flip that records a frame, with the running draw count: true when a
// replay check runs now.
bool replay_check_due(ReplayCheckSchedule& schedule, std::uint64_t threshold, std::uint64_t draw_count);

// The running counts of the GPU vertex-decode check.
struct GpuDecodeTally {
  std::uint64_t draws = 0;
  std::uint64_t vertices = 0;
  std::uint64_t exact = 0;
  std::uint64_t within = 0;  // within rounding
  std::uint64_t differed = 0;
  double largest = 0.0;  // of all inexact vertices
  std::array<std::array<std::uint64_t, 12>, 2> inexact{};  // unskinned, skinned; per component
  std::uint32_t reported = 0;  // vertices printed (at most 20)
};
// Compares what the decode shader wrote (12 floats per vertex at the
// records' vec4 indices) with the CPU-decoded vertices of one frame.
void tally_gpu_decode(GpuDecodeTally& tally, std::span<const std::array<std::uint32_t, 4>> records,
                      std::span<const TriangleVertex> vertices, std::span<const std::uint8_t> referenced,
                      std::span<const float> written, std::ostream& out);
// The three summary lines.
void print_gpu_decode_summary(const GpuDecodeTally& tally, std::ostream& out);

}  // namespace velmora::gpu
