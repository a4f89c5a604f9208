#pragma once

// Frame interpolation's draw matching: the recorded draws of a frame, the
// pairing of the draws of two frames, the camera-motion estimate and the
// verdict on whether the two frames may be blended.

#include <cstdint>
#include <utility>
#include <vector>

#include "ge/draw_call.h"
#include "gpu/draw_geometry.h"
#include "gpu/draw_recorder.h"
#include "gpu/interp_math.h"
#include "gpu/shader_constants.h"

namespace velmora::gpu {

// Settings of matching and blending (see the field comments for meaning).
struct InterpolationParams {
  float match_fraction = 0.5f;      // share of the smaller eligible count matched for a clean match
  float match_floor = 0.1f;         // below this share the match is refused outright
  float agreement_fraction = 0.5f;  // camera agreement that rescues a match between floor and fraction
  float agreement_angle = 0.25f;    // degrees
  float agreement_distance = 8.0f;
  float max_angle = 30.0f;      // degrees: "camera turned" above
  float max_distance = 200.0f;  // "camera moved" above
  float carry_factor = 1.5f;
  float carry_angle = 6.0f;
  float carry_distance = 60.0f;
  float carry_angle_ceiling = 75.0f;
  float carry_distance_ceiling = 800.0f;
  float motion_guard = 120.0f;  // 0: no guard and no search radius
  std::uint8_t repair_by_position = 1;
  float screen_margin = 0.75f;
  std::uint8_t include_orthographic = 0;
  std::uint8_t blend_through = 0;
  std::uint8_t blend_alone = 1;
  float through_move_limit = 48.0f;  // pixels
};

// The parameters the renderer starts with: the game profile's record when it
// has one (else the defaults), then the INTERPOLATION_* switches.
InterpolationParams initial_interpolation_params();
// Applies the INTERPOLATION_* switches to the given record.
void apply_interpolation_switches(InterpolationParams& params);

// One GE draw of a recorded frame, as matching sees it. (This record was
// called RecordedDraw before; RecordedDraw now names the replayable Vulkan
// draw below.) eligible is the mesh's "counts" flag: it takes part in
// matching; view_origin is its view anchor.
struct RecordedMesh {
  std::uint32_t vertex_address = 0;
  std::uint32_t index_address = 0;
  std::uint32_t vertex_type = 0;
  std::uint32_t texture_address = 0;
  std::uint32_t vertex_count = 0;
  std::uint8_t primitive = 0;
  std::int32_t target = 0;
  std::uint8_t key_stored = 0;  // 0: key_hash and view_origin are computed when needed
  std::uint64_t key_hash = 0;
  Vec3 view_origin{};
  std::uint8_t perspective = 0;
  std::uint8_t depth_draw = 0;
  std::uint8_t eligible = 0;
  std::uint8_t skinned = 0;
  std::uint8_t through_2d = 0;
  Vec3 model_centre{};  // centre of the decoded positions' bounding box; zero when not set
  Mat4 world{};
  Mat4 view{};
  Mat4 projection{};
};

// The mesh record of a draw: key, target, flags, matrices, the view anchor
// of the model origin and a zero model centre.
RecordedMesh make_recorded_mesh(const DrawCall& draw);
// Row 3 of world times view: the model origin in view space.
Vec3 draw_view_origin(const RecordedMesh& draw);
// Hash of the matching key (vertex and index address, vertex type, texture,
// count, primitive).
std::uint64_t draw_key_hash(const RecordedMesh& draw);

// One Vulkan draw of a recorded frame, replayable as it was recorded. Indices
// of -1 stand for none.
struct RecordedDraw {
  DrawState state;
  std::uint32_t target = 0;
  std::uint64_t vertex_offset = 0;         // in the vertex buffer
  VkBuffer index_buffer = VK_NULL_HANDLE;  // null: not indexed
  std::uint64_t index_offset = 0;
  std::uint32_t index_count = 0;
  std::uint32_t vertex_count = 0;
  std::uint32_t first_mesh = 0;
  std::uint32_t mesh_count = 0;
  std::int32_t light_state = -1;
  std::int32_t first_vertex = -1;  // into the frame's vertices; -1: none or not contiguous
  std::uint8_t raw = 0;            // raw guest vertices: the vertex offset is also the first instance
  std::int32_t bone_state = -1;
  std::uint8_t opaque = 0;
};

inline constexpr std::uint32_t kNoRecordedVertex = 0xFFFFFFFFu;

// One recorded game frame of the interpolation history.
struct InterpolationFrame {
  std::vector<RecordedMesh> meshes;
  std::vector<std::uint32_t> mesh_draw;          // per mesh: its draw
  std::vector<std::uint32_t> mesh_first_vertex;  // per mesh: its first recorded vertex, or kNoRecordedVertex
  std::vector<RecordedDraw> draws;
  std::vector<GpuVertex> vertices;
  std::vector<Object> light_states;
  std::int32_t light_generation = -1;  // Object offset of the last light state
  std::vector<Raw> bone_states;
  std::int32_t bone_generation = -1;  // Raw offset of the last bone state
  std::uint32_t displayed_fb = 0;
  std::int64_t flip_moment = 0;  // microseconds
  std::uint64_t texture_serial = 0;
  bool complete = false;
  bool has_frame = false;

  // Empties the lists, generations -1, flags cleared.
  void clear();
  static void swap(InterpolationFrame& a, InterpolationFrame& b);
};

void mark_eligible(InterpolationFrame& frame, std::uint32_t target, bool include_orthographic);

// Refusal reasons.
inline constexpr const char* kNothingToBlend = "nothing to blend";
inline constexpr const char* kFewDrawsMatch = "few draws match";
inline constexpr const char* kCameraTurned = "camera turned";
inline constexpr const char* kCameraMoved = "camera moved";

struct FrameMatch {
  std::vector<std::int32_t> partner;  // per older draw: newer index, -1 none, -2 rejected by the guard
  std::uint32_t rejected = 0;
  std::uint32_t rejected_shared = 0;
  float kept_distance = 0.0f;
  float rejected_distance = 0.0f;
  std::uint32_t eligible_older = 0;
  std::uint32_t eligible_newer = 0;
  std::uint32_t matched = 0;
  std::uint8_t camera_valid = 0;
  float camera_angle = 0.0f;  // degrees
  float camera_distance = 0.0f;
  Mat4 camera{};  // older view space to newer view space
  float agreement = 0.0f;
  const char* reason = nullptr;  // null: accepted
  std::uint8_t continued = 0;
};

// Puts a match back to its empty state, one unpaired slot per older mesh.
void reset_frame_match(FrameMatch& m, std::size_t older_count);

struct FrameMatcher {
  struct KeyEntry {
    std::uint32_t vertex_address = 0;
    std::uint32_t index_address = 0;
    std::uint32_t vertex_type = 0;
    std::uint32_t texture_address = 0;
    std::uint32_t vertex_count = 0;
    std::uint8_t primitive = 0;
    std::int32_t head = -1;
    std::int32_t tail = -1;
    std::int32_t cursor = -1;
  };
  struct Candidate {
    float d2 = 0.0f;
    std::int32_t pair = 0;
    std::int32_t newer = 0;
  };

  std::vector<KeyEntry> key_table;
  std::vector<std::int32_t> next;
  std::vector<std::uint8_t> shared;
  std::vector<std::pair<std::uint64_t, std::int32_t>> pairs;
  std::vector<Candidate> candidates;
  std::vector<std::uint8_t> used;
  FrameMatch result;
  std::uint8_t previous_accepted = 0;
  float previous_angle = 0.0f;
  float previous_distance = 0.0f;
  std::vector<std::pair<float, Mat4>> camera_candidates;

  const FrameMatch& match(const InterpolationFrame& older, const InterpolationFrame& newer,
                          const InterpolationParams& params);

 private:
  // Index of the entry holding the draw's key, or -1.
  std::int64_t find_key(const RecordedMesh& draw) const;
};

}  // namespace velmora::gpu
