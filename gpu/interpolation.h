#pragma once

// Frame interpolation around the recorded frames: the counters the recording
// and the blended pictures feed, the trace modes, the weights of a picture,
// the keys that pair through-mode sprites and the small tests of a recorded
// frame. The renderer's steps that use them are in interpolation.cpp
// (VulkanRenderer::Impl::record_draw_for_interpolation,
// record_interpolation_frame, draw_interpolated, reset_interpolation).

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gpu/draw_matching.h"

namespace velmora::gpu {

// What the interpolation counts within one statistics window (at least a
// second); reset as a whole when a window ends.
struct InterpolationStats {
  std::int64_t window_start = 0;  // steady clock, ns; 0: not started
  std::uint32_t frames = 0;
  std::uint64_t draws = 0;  // eligible newer meshes, summed over the frames
  std::uint64_t matched = 0;
  std::uint32_t continued = 0;
  float max_turn = 0.0f;
  float max_move = 0.0f;
  std::map<std::string, std::uint32_t, std::less<>> cuts;
  std::uint32_t presents = 0;
  std::uint32_t blended = 0;
  std::uint32_t carried = 0;
  std::uint32_t skipped = 0;
  std::uint32_t display_busy = 0;
  std::uint32_t over_budget = 0;
  std::uint32_t plain_newest = 0;
  std::uint32_t plain_older = 0;
  std::uint32_t not_blended_cut = 0;
  std::uint32_t textures_dropped = 0;
  std::uint64_t draws_replayed = 0;
  std::uint64_t flipbook_held = 0;
  std::uint64_t through_moved = 0;
  std::uint64_t through_unpartnered = 0;
  std::uint64_t through_held = 0;
  std::uint64_t camera_only = 0;
  std::uint64_t brought_back = 0;
  std::uint32_t rejected = 0;
  std::uint32_t shared = 0;
  float max_kept_motion = 0.0f;
  std::int64_t blended_ns = 0;
  std::int64_t plain_ns = 0;
  std::int64_t max_late_ns = 0;
  std::int64_t recording_ns = 0;
  double gpu_ms = 0.0;
  std::uint32_t gpu_samples = 0;
};

// The cut reasons of a window: "none", or each reason and its count in
// the order of the reason texts, joined by ", ".
std::string cuts_text(const InterpolationStats& stats);

// FARROW_TRACE_INTERPOLATION, read once: unset, "frames", "presents",
// "unpaired" or any other value.
enum class InterpolationTrace : std::uint8_t { off, any, frames, presents, unpaired };
InterpolationTrace interpolation_trace();

// FARROW_INTERPOLATION_POSE_LEAD_MS in microseconds (read once, 0..100 ms;
// 16683 when unset).
double pose_lead_us();

// The roles and weights of a picture at t: carrying past the newer frame
// when t > 1; the matrix weight (t, or 1 - t when carrying) and the weight of
// poses (bones and vertices), which is never extrapolated more than the pose
// lead past the newer frame. Flip moments in microseconds.
struct BlendWeights {
  bool carry = false;
  float matrix = 0.0f;
  float pose = 0.0f;
};
BlendWeights blend_weights(float t, std::int64_t older_flip, std::int64_t newer_flip, double pose_lead);

// The content keys of the frame's through-mode sprites that recorded their
// vertices and draw into the displayed framebuffer, with their draw indices,
// sorted by key (equal keys keep draw order). out is emptied first.
void through_mode_keys(const InterpolationFrame& frame, std::vector<std::pair<std::uint64_t, std::uint32_t>>& out);

// Pairs the draws of equal through-mode keys: the k-th base draw of a key
// with the k-th other draw, only when the key occurs equally often in both.
// partner gets one entry per base draw (-1: none).
void pair_through_keys(const std::vector<std::pair<std::uint64_t, std::uint32_t>>& base,
                       const std::vector<std::pair<std::uint64_t, std::uint32_t>>& other, std::size_t base_draws,
                       std::vector<std::int32_t>& partner);

// The frame's first mesh that draws into its displayed framebuffer is a
// clear (neither a through-mode sprite nor transformed).
bool begins_with_clear(const InterpolationFrame& frame);

// Cut reasons of the recording.
inline constexpr const char* kNotRecorded = "not recorded";
inline constexpr const char* kNoFrameBefore = "no frame before";
inline constexpr const char* kNotCleared = "not cleared";

// One blended picture being recorded (interpolation.cpp).
struct InterpolatedPicture;
// Sends one recorded draw with the given state, binding only what differs
// from the last draw of the picture.
void replay_draw(InterpolatedPicture& picture, const RecordedDraw& draw, const DrawState& state,
                 std::uint64_t vertex_offset);
// Replays the newer frame's unpaired opaque draws below limit that lay
// outside the older camera's view.
void bring_newer_only_draws(InterpolatedPicture& picture, std::uint32_t limit);

// Empties a match: no pairs, no counts, no camera, no reason.
void clear_match(FrameMatch& match);

}  // namespace velmora::gpu
