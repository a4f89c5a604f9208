// Frame interpolation's recording and blended pictures. While a game frame
// is drawn every draw is also written into the recording frame (its Vulkan
// draw, its mesh record, light and bone states and, for some draws, its
// vertices). At the flip the frame is closed, its displayed picture copied,
// and its meshes paired with those of the frame before. A blended picture
// replays one of the two recorded frames into a present target, with
// matrices, texture offsets, light states, bones and vertices moved towards
// the other frame. Everything runs on the emulation thread; per draw and per
// picture nothing is allocated once the lists have grown.

#include "gpu/interpolation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

#include "base/env.h"
#include "base/switches.h"
#include "core/game_profile.h"
#include "ge/perf_stats.h"
#include "gpu/renderer_impl.h"

namespace velmora::gpu {

namespace {

constexpr std::uint64_t kKeyStart = 0x14650FB0739D0383ull;
constexpr std::uint64_t kKeyPrime = 0x100000001B3ull;
// The frame part of the vertex buffer: three chunks of 32 MiB; then one
// region of 6 MiB per present slot.
constexpr std::uint64_t kFramePartBytes = 3 * kDataArenaBytes;
constexpr std::uint64_t kPresentRegionBytes = 6291456;
// Blended through-mode sprites and moved poses keep their base above these.
constexpr float kFlipbookThreshold = 0.1f;
constexpr float kFlipbookThresholdLoose = 0.5f;

// The multiplication after each xor makes the key depend on the order of the values, so callers
// must mix the same fields in the same order.
std::uint64_t mix(std::uint64_t h, std::uint64_t value) { return (h ^ value) * kKeyPrime; }

std::uint32_t float_bits(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// A handle may be a pointer or an integer, depending on the platform; copying its bytes into a
// zeroed 64-bit value serves both.
template <typename T>
std::uint64_t handle_bits(T handle) {
  std::uint64_t bits = 0;
  static_assert(sizeof(T) <= sizeof bits);
  std::memcpy(&bits, &handle, sizeof(T));
  return bits;
}

bool no_flipbook_guard() {
  static CachedFlag flag("INTERPOLATION_NO_FLIPBOOK_GUARD");
  return flag.get();
}
bool no_motion_guard() {
  static CachedFlag flag("INTERPOLATION_NO_MOTION_GUARD");
  return flag.get();
}
bool no_through_carry() {
  static CachedFlag flag("INTERPOLATION_NO_THROUGH_CARRY");
  return flag.get();
}
bool bring_origin() {
  static CachedFlag flag("INTERPOLATION_BRING_ORIGIN");
  return flag.get();
}

// Text that names none of the three modes still turns tracing on, as any; only an unset variable
// gives off.
InterpolationTrace read_trace() {
  const char* value = env_value("TRACE_INTERPOLATION");
  if (value == nullptr) return InterpolationTrace::off;
  const std::string text = value;
  if (text == "frames") return InterpolationTrace::frames;
  if (text == "presents") return InterpolationTrace::presents;
  if (text == "unpaired") return InterpolationTrace::unpaired;
  return InterpolationTrace::any;
}

// Milliseconds in the variable, microseconds in the result, to match the flip moments: "20" gives
// 20000. NaN is replaced first because clamp would let it through, and text without a number reads
// as 0.
double read_pose_lead() {
  const char* value = env_value("INTERPOLATION_POSE_LEAD_MS");
  if (value == nullptr) return 16683.0;
  const double ms = std::strtod(value, nullptr);
  return std::clamp(std::isnan(ms) ? 0.0 : ms, 0.0, 100.0) * 1000.0;
}

// Compares bits, not values, so 0.0 and -0.0 count as different. The caller then merely writes a
// light block of its own.
bool same_matrix(const Mat4& a, const float* b) { return std::memcmp(a.data(), b, sizeof(float) * 16) == 0; }

// (x, w) and (y) of a point under a 4x4 matrix (translation in 12-14).
struct ClipPoint {
  float x = 0.0f;
  float y = 0.0f;
  float w = 0.0f;
};
ClipPoint clip_point(const Vec3& p, const Mat4& m) {
  ClipPoint c;
  c.x = p[0] * m[0] + p[1] * m[4] + p[2] * m[8] + m[12];
  c.y = p[0] * m[1] + p[1] * m[5] + p[2] * m[9] + m[13];
  c.w = p[0] * m[3] + p[1] * m[7] + p[2] * m[11] + m[15];
  return c;
}

// Stores the combined matrix and, beside it, the third column of the model-view, from which a
// point's view depth follows without the projection. Both must come from the same model-view.
void set_transform(Push& push, const Mat4& model_view, const Mat4& projection) {
  const Mat4 transform = multiply(model_view, projection);
  std::memcpy(push.transform, transform.data(), sizeof push.transform);
  push.view_z[0] = model_view[2];
  push.view_z[1] = model_view[6];
  push.view_z[2] = model_view[10];
  push.view_z[3] = model_view[14];
}

bool same_bytes(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

// The range of a mesh's recorded vertices within its draw: from its first
// vertex to the next mesh's of the same draw, or to the draw's end. Empty
// when the mesh recorded none.
struct VertexRange {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  bool valid = false;
};
VertexRange mesh_vertex_range(const InterpolationFrame& frame, std::uint32_t mesh) {
  VertexRange range;
  if (mesh >= frame.mesh_first_vertex.size() || mesh >= frame.mesh_draw.size()) return range;
  const std::uint32_t first = frame.mesh_first_vertex[mesh];
  const RecordedDraw& draw = frame.draws[frame.mesh_draw[mesh]];
  if (first == kNoRecordedVertex || draw.first_vertex < 0) return range;
  const std::uint64_t draw_end = static_cast<std::uint64_t>(draw.first_vertex) + draw.vertex_count;
  std::uint64_t end = draw_end;
  // The next mesh bounds this one only when it belongs to the same draw and has recorded vertices.
  // For a draw of 30 vertices from 100 with meshes at 100 and 118, the ranges hold 18 and 12.
  if (mesh + 1 < draw.first_mesh + draw.mesh_count && frame.mesh_first_vertex[mesh + 1] != kNoRecordedVertex)
    end = frame.mesh_first_vertex[mesh + 1];
  // A range that runs backwards, leaves its draw or passes the end of the vertex list stays
  // invalid, and the blend then leaves that mesh in its base pose.
  if (first < static_cast<std::uint32_t>(draw.first_vertex) || end < first || end > draw_end ||
      end > frame.vertices.size()) {
    return range;
  }
  range.first = first;
  range.count = static_cast<std::uint32_t>(end - first);
  range.valid = true;
  return range;
}

// False also for a draw whose first vertex was set to -1 while recording. The sum is taken in 64
// bits so that it can't wrap.
bool draw_vertices_inside(const InterpolationFrame& frame, const RecordedDraw& draw) {
  return draw.first_vertex >= 0 &&
         static_cast<std::uint64_t>(draw.first_vertex) + draw.vertex_count <= frame.vertices.size();
}

}  // namespace

InterpolationTrace interpolation_trace() {
  static CachedSwitch<InterpolationTrace> value(read_trace);
  return value.get();
}

double pose_lead_us() {
  static CachedSwitch<double> value(read_pose_lead);
  return value.get();
}

// Up to t = 1 the older frame moves towards the newer one by t. Past 1 the newer frame is the base
// and the weight is negative, which moves it away from the older: t = 1.25 gives -0.25. The pose
// weight is also held to the lead: with 40000 us between flips and a lead of 5000 us it stops at
// -0.125.
BlendWeights blend_weights(float t, std::int64_t older_flip, std::int64_t newer_flip, double pose_lead) {
  BlendWeights weights;
  weights.carry = t > 1.0f;
  weights.matrix = weights.carry ? 1.0f - t : t;
  weights.pose = weights.matrix;
  if (weights.carry) {
    // At least 1, so two flips at the same moment don't divide by zero.
    const double dt = static_cast<double>(std::max<std::int64_t>(newer_flip - older_flip, 1));
    weights.pose = std::max(weights.matrix, static_cast<float>(-pose_lead / dt));
  }
  return weights;
}

void through_mode_keys(const InterpolationFrame& frame, std::vector<std::pair<std::uint64_t, std::uint32_t>>& out) {
  out.clear();
  for (std::uint32_t i = 0; i < frame.draws.size(); ++i) {
    const RecordedDraw& d = frame.draws[i];
    // Only draws to the displayed target that have recorded vertices and start with a through-mode
    // 2D mesh get a key; the others never appear in the list and so stay without a partner.
    if (d.target != frame.displayed_fb || d.first_vertex < 0 || d.mesh_count == 0 ||
        d.first_mesh >= frame.meshes.size() || !frame.meshes[d.first_mesh].through_2d) {
      continue;
    }
    std::uint64_t h = kKeyStart;
    h = mix(h, handle_bits(d.state.pipeline));
    h = mix(h, handle_bits(d.state.texture_set));
    h = mix(h, handle_bits(d.state.palette_set));
    h = mix(h, d.index_count);
    h = mix(h, d.vertex_count);
    h = mix(h, frame.meshes[d.first_mesh].texture_address);
    // Texture coordinates go into the key but positions do not: a sprite that moved keeps its key,
    // while one showing another part of the texture gets a different one.
    if (draw_vertices_inside(frame, d)) {
      for (std::uint32_t v = 0; v < d.vertex_count; ++v) {
        const GpuVertex& g = frame.vertices[static_cast<std::size_t>(d.first_vertex) + v];
        h = mix(h, float_bits(g.u));
        h = mix(h, float_bits(g.v));
      }
    }
    out.emplace_back(h, i);
  }
  // Draw indices rise in the list: ordering by (key, index) keeps equal keys
  // in draw order without the stable sort's buffer.
  std::sort(out.begin(), out.end());
}

// Walks both lists once, side by side, so both must be sorted by key. The result has one entry per
// base draw, holding the index of its partner draw in the other frame or -1.
void pair_through_keys(const std::vector<std::pair<std::uint64_t, std::uint32_t>>& base,
                       const std::vector<std::pair<std::uint64_t, std::uint32_t>>& other, std::size_t base_draws,
                       std::vector<std::int32_t>& partner) {
  partner.assign(base_draws, -1);
  std::size_t o = 0;
  std::size_t b = 0;
  while (b < base.size()) {
    const std::uint64_t key = base[b].first;
    std::size_t b_end = b;
    while (b_end < base.size() && base[b_end].first == key) ++b_end;
    while (o < other.size() && other[o].first < key) ++o;
    std::size_t o_end = o;
    while (o_end < other.size() && other[o_end].first == key) ++o_end;
    // Equal keys pair in draw order, and only when both frames have the same number of them. With
    // three alike in one frame and two in the other, nothing tells which one went, so all of them
    // stay unpaired.
    if (o_end - o == b_end - b) {
      for (std::size_t k = 0; k < b_end - b; ++k) {
        partner[base[b + k].second] = static_cast<std::int32_t>(other[o + k].second);
      }
    }
    b = b_end;
  }
}

// Looks only at the first mesh recorded for the displayed target: true when it is neither a
// through-mode 2D mesh nor a depth draw, false when the target has no mesh. It is asked only when
// neither frame has an eligible mesh.
bool begins_with_clear(const InterpolationFrame& frame) {
  for (const RecordedMesh& m : frame.meshes) {
    if (static_cast<std::uint32_t>(m.target) != frame.displayed_fb) continue;
    return !m.through_2d && !m.depth_draw;
  }
  return false;
}

void clear_match(FrameMatch& m) { reset_frame_match(m, 0); }

std::string cuts_text(const InterpolationStats& stats) {
  if (stats.cuts.empty()) return "none";
  std::string text;
  for (const auto& [reason, n] : stats.cuts) {
    if (!text.empty()) text += ", ";
    text += reason + " " + std::to_string(n);
  }
  return text;
}

// ---- Recording ----

void VulkanRenderer::Impl::record_draw_for_interpolation(const DrawCall& draw, bool lit, std::int32_t first_vertex,
                                                         const DrawState& state, std::uint64_t vertex_offset,
                                                         VkBuffer indices, std::uint64_t index_offset,
                                                         std::uint32_t index_count, std::uint32_t vertex_count,
                                                         bool append, bool raw) {
  InterpolationFrame& frame = recording_frame;
  // Once a frame is marked incomplete nothing more is added to it, and record_interpolation_frame
  // will not match it.
  if (!interpolating || !frame.complete) return;
  TimedScope stage;
  stage.stage = kStageSummary;
  stage.on = trace_render_enabled();
  if (stage.on) stage.start = perf_now();

  // A draw that was merged into the one before extends that record instead of starting its own,
  // but it still gets its own mesh record below. Without an earlier draw it starts a new one.
  if (append && !frame.draws.empty()) {
    RecordedDraw& last = frame.draws.back();
    // The merged draw's vertices must form one unbroken run: if the last draw starts at 100 and
    // holds 30, this one must start at 130. Otherwise -1 marks the run as unusable, and the replay
    // takes the vertices of the original draw.
    if (last.first_vertex != -1 &&
        static_cast<std::int64_t>(first_vertex) !=
            static_cast<std::int64_t>(last.first_vertex) + static_cast<std::int64_t>(last.vertex_count)) {
      last.first_vertex = -1;
    }
    last.index_count += index_count;
    last.vertex_count += vertex_count;
  } else {
    RecordedDraw& d = frame.draws.emplace_back();
    d.state = state;
    d.target = draw.fb_address;
    d.vertex_offset = vertex_offset;
    d.index_buffer = indices;
    d.index_offset = index_offset;
    d.index_count = index_count;
    d.vertex_count = vertex_count;
    // Taken before this draw's mesh is added below, so it is the index that mesh will get.
    d.first_mesh = static_cast<std::uint32_t>(frame.meshes.size());
    d.mesh_count = 0;
    d.first_vertex = first_vertex;
    d.raw = raw ? 1 : 0;
    // Only draws marked opaque can be brought over from the newer frame. They test and write depth
    // and don't blend, so their place in the draw order matters little.
    d.opaque = (draw.clear_mode == 0 && draw.through == 0 && draw.depth_test != 0 && draw.depth_write != 0 &&
                draw.blend_enabled == 0)
                   ? 1
                   : 0;
    if (lit) {
      // Draws in a row that use the same constant block share one stored copy; a changed offset is
      // the sign of a new block. The test for an empty list covers the first lit draw, whatever
      // the remembered offset is.
      const auto offset = static_cast<std::int32_t>(constant_cache.object_offset);
      if (frame.light_states.empty() || frame.light_generation != offset) {
        frame.light_states.push_back(constant_cache.object);
        frame.light_generation = offset;
      }
      d.light_state = static_cast<std::int32_t>(frame.light_states.size() - 1);
    }
    if (raw && (draw.vertex_type & 0x600u) != 0) {
      // The same sharing as for light states, here keyed by the offset of the raw block.
      const auto offset = static_cast<std::int32_t>(raw_block.offset);
      if (frame.bone_states.empty() || frame.bone_generation != offset) {
        frame.bone_states.push_back(raw_block.block);
        frame.bone_generation = offset;
      }
      d.bone_state = static_cast<std::int32_t>(frame.bone_states.size() - 1);
    }
  }
  RecordedDraw& owner = frame.draws.back();
  ++owner.mesh_count;

  // The mesh list, mesh_draw and mesh_first_vertex run in parallel, so each mesh must add exactly
  // one entry to all three.
  RecordedMesh& mesh = frame.meshes.emplace_back(make_recorded_mesh(draw));
  DrawFlags flags;
  flags.through = draw.through != 0;
  flags.clear = draw.clear_mode != 0;
  AspectFill fill;
  fill.profile_fill = game_profile().wide_screen_fill != 0;
  fill.aspect_mode = aspect_mode;
  fill.render_width = render_size.width;
  fill.render_height = render_size.height;
  // Blended pictures rebuild their transform from this projection instead of using the recorded
  // push constants, so the aspect fill has to be in it already.
  apply_fill_aspect(mesh.projection, flags, fill);
  frame.mesh_draw.push_back(static_cast<std::uint32_t>(frame.draws.size() - 1));
  frame.mesh_first_vertex.push_back(static_cast<std::uint32_t>(first_vertex));

  // With recorded vertices, the first one is taken to view space. Other 3D draws store the centre
  // of their bounding box instead: x from -2 to 6 gives 2. That centre is later tested against the
  // older camera's view.
  if (first_vertex >= 0 && static_cast<std::size_t>(first_vertex) < frame.vertices.size()) {
    const GpuVertex& v = frame.vertices[static_cast<std::size_t>(first_vertex)];
    mesh.view_origin = transform_point(transform_point({v.x, v.y, v.z}, mesh.world), mesh.view);
  } else if (draw.through == 0 && !draw.vertices.empty()) {
    Vec3 low{draw.vertices[0].x, draw.vertices[0].y, draw.vertices[0].z};
    Vec3 high = low;
    for (const DecodedVertex& v : draw.vertices) {
      low = {std::min(low[0], v.x), std::min(low[1], v.y), std::min(low[2], v.z)};
      high = {std::max(high[0], v.x), std::max(high[1], v.y), std::max(high[2], v.z)};
    }
    mesh.model_centre = {(low[0] + high[0]) * 0.5f, (low[1] + high[1]) * 0.5f, (low[2] + high[2]) * 0.5f};
  }
  end_timed_scope(stage);
}

void VulkanRenderer::Impl::clear_recording(InterpolationFrame& frame) { frame.clear(); }

void VulkanRenderer::Impl::record_interpolation_frame(VkImage source, std::uint32_t displayed_fb,
                                                      std::int64_t flip_moment) {
  TimedScope stage;
  stage.stage = kStageInterp;
  stage.on = trace_render_enabled();
  if (stage.on) stage.start = perf_now();

  // 1-4. Close the recording frame.
  InterpolationFrame& recording = recording_frame;
  // Interpolation may have been switched off while the frame was drawn; such a frame must not be
  // matched.
  if (!interpolating) recording.complete = false;
  if (!recording.meshes.empty()) {
    bool shown = false;
    for (const RecordedMesh& m : recording.meshes)
      shown = shown || static_cast<std::uint32_t>(m.target) == displayed_fb;
    // When nothing was drawn to the displayed address, the target of the last perspective mesh
    // stands in for it, both as address and as picture source. The search stops at that mesh even
    // if its target is no longer known, and the given address then stays.
    if (!shown) {
      for (auto m = recording.meshes.rbegin(); m != recording.meshes.rend(); ++m) {
        if (!m->perspective) continue;
        const auto found = targets.find(static_cast<std::uint32_t>(m->target));
        if (found != targets.end()) {
          displayed_fb = found->first;
          source = found->second.colour_image;
        }
        break;
      }
    }
  }
  // Has to follow the choice above, since eligibility is marked for the target finally taken as
  // displayed.
  mark_eligible(recording, displayed_fb, params.include_orthographic != 0);
  recording.displayed_fb = displayed_fb;
  recording.flip_moment = flip_moment;
  recording.has_frame = true;

  // 5. Rotate: older <- newer <- recording, and the recording starts empty.
  InterpolationFrame::swap(older_frame, newer_frame);
  // Swapping keeps the memory of all three frames in use. With A older, B newer and C recording,
  // the two swaps leave B older, C newer and A in the recording frame, which is why the clear has
  // to come after them.
  InterpolationFrame::swap(newer_frame, recording_frame);
  clear_recording(recording_frame);

  // 6. The next frame writes the arena slot after this one's.
  next_arena_slot = (frames[current_frame].arena_slot + 1) % kArenaSlots;

  // 7. The displayed picture.
  const std::uint32_t slot = 1 - newest_picture;
  // Two pictures take turns: the slot that does not hold the newest is overwritten, so the picture
  // of the flip before stays available.
  RenderTarget& picture = pictures[slot];
  // Created at first use and then kept. If that fails, whatever was made is destroyed and both
  // pictures are marked invalid.
  if (picture.colour_image == VK_NULL_HANDLE) {
    std::string error;
    if (!create_image(render_size.width, render_size.height, VK_FORMAT_R8G8B8A8_UNORM,
                      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                          VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                      picture.colour_image, picture.colour_memory, picture.colour_view, kColourAspect, error)) {
      std::cout << "[render] frame interpolation has no room for its pictures: " << error << '\n';
      destroy_target(picture);
      picture_valid = {};
      end_timed_scope(stage);
      return;
    }
    picture.initialised = false;
  }
  // Changed only once the image exists, so a failure above leaves the index as it was.
  newest_picture = slot;
  if (source != VK_NULL_HANDLE) {
    const VkCommandBuffer cb = command_buffer;
    // The first copy starts from an undefined layout; later ones start from kColour, where the
    // previous copy left the image. The source is also returned to kColour after the copy.
    transition_image(cb, picture.colour_image, picture.initialised ? kColour : VK_IMAGE_LAYOUT_UNDEFINED, kDestination,
                     kColourAspect);
    picture.initialised = true;
    transition_image(cb, source, kColour, kSource, kColourAspect);
    VkImageCopy region{};
    region.srcSubresource = {kColourAspect, 0, 0, 1};
    region.dstSubresource = {kColourAspect, 0, 0, 1};
    region.extent = {render_size.width, render_size.height, 1};
    vkCmdCopyImage(cb, source, kSource, picture.colour_image, kDestination, 1, &region);
    transition_image(cb, source, kSource, kColour, kColourAspect);
    transition_image(cb, picture.colour_image, kDestination, kColour, kColourAspect);
    picture_valid[slot] = true;
    PerfStats::count_copy();
  } else {
    // Without a source the slot would still hold an earlier flip's picture, so it is marked as not
    // usable.
    picture_valid[slot] = false;
  }

  // 8-9. Matching, and the check of frames without eligible meshes.
  FrameMatch& match = matcher.result;
  // Pairs need two whole frames in a row. Otherwise the result is emptied and the reason tells a
  // frame that was not fully recorded from having no frame before.
  if (older_frame.has_frame && older_frame.complete && newer_frame.complete) {
    matcher.match(older_frame, newer_frame, params);
  } else {
    clear_match(match);
    match.reason = older_frame.has_frame ? kNotRecorded : kNoFrameBefore;
  }
  // With nothing eligible in either frame there are no pairs to judge by, so the two frames count
  // as continuous only if both pass begins_with_clear.
  if (match.reason == nullptr && match.eligible_older == 0 && match.eligible_newer == 0 &&
      !(begins_with_clear(older_frame) && begins_with_clear(newer_frame))) {
    match.reason = kNotCleared;
  }

  // 10. Camera motions, forward (older to newer view space) and backward.
  forward_motion = match.camera_valid ? decompose_screw(match.camera) : ScrewMotion{};
  // Built from the inverse that the forward decomposition stored, so it can only be valid when the
  // forward motion is. Pictures past the newest frame use it.
  backward_motion = forward_motion.valid ? decompose_screw(forward_motion.inverse) : ScrewMotion{};

  // 11. Statistics.
  InterpolationStats& s = interpolation_stats;
  ++s.frames;
  s.draws += match.eligible_newer;
  s.matched += match.matched;
  if (match.continued) ++s.continued;
  s.rejected += match.rejected;
  s.shared += match.rejected_shared;
  s.max_kept_motion = std::max(s.max_kept_motion, match.kept_distance);
  if (match.camera_valid) {
    s.max_turn = std::max(s.max_turn, match.camera_angle);
    s.max_move = std::max(s.max_move, match.camera_distance);
  }
  if (match.reason != nullptr) {
    // Looking up by string view avoids building a string at each cut; one is made only when a
    // reason first appears in the window.
    const auto found = s.cuts.find(std::string_view(match.reason));
    if (found != s.cuts.end()) {
      ++found->second;
    } else {
      s.cuts.emplace(match.reason, 1u);
    }
  }

  // 12. Traces.
  const InterpolationTrace trace = interpolation_trace();
  const bool every_flip = trace == InterpolationTrace::frames || trace == InterpolationTrace::presents;
  if (every_flip) {
    // Flip moments are in microseconds, and dividing by 1000 gives the milliseconds printed. The
    // first recorded frame has none before it and prints 0.
    const double before =
        older_frame.has_frame ? static_cast<double>(flip_moment - older_frame.flip_moment) / 1000.0 : 0.0;
    const double since = static_cast<double>(steady_ns() / 1000 - flip_moment) / 1000.0;
    std::printf("[interp] flip %llu at moment %lld us (%+.1f ms after the one before), %.1f ms after it\n",
                static_cast<unsigned long long>(frame_number), static_cast<long long>(flip_moment), before, since);
  }
  // Modes other than frames and presents print only what stands out: a cut although the newer
  // frame had eligible meshes, or at least 50 rejected pairs.
  if (every_flip || (trace != InterpolationTrace::off &&
                     ((match.reason != nullptr && match.eligible_newer > 0) || match.rejected >= 50))) {
    std::printf(
        "[interp] frame %llu: eligible %u/%u matched %u (%.0f%% with the camera) camera %.2f deg %.2f units, "
        "rejected %u (%u shared, up to %.0f units, kept up to %.0f)%s%s%s\n",
        static_cast<unsigned long long>(frame_number), match.eligible_older, match.eligible_newer, match.matched,
        100.0 * match.agreement, match.camera_angle, match.camera_distance, match.rejected, match.rejected_shared,
        match.rejected_distance, match.kept_distance, match.continued ? " (continued)" : "",
        match.reason != nullptr ? " cut: " : "", match.reason != nullptr ? match.reason : "");
    std::fflush(stdout);
  }
  end_timed_scope(stage);
}

// Forgets all recorded frames, the pending present and the matcher's last accepted motion, so
// nothing from before the reset is blended with what follows. The picture images stay allocated
// and are only marked invalid.
void VulkanRenderer::Impl::reset_interpolation() {
  clear_recording(recording_frame);
  clear_recording(newer_frame);
  clear_recording(older_frame);
  picture_valid = {};
  schedule.clear_pending();
  matcher.previous_accepted = 0;
  matcher.previous_angle = 0.0f;
  matcher.previous_distance = 0.0f;
  clear_match(matcher.result);
  present_pending = false;
  interpolated_ui_draw_data = nullptr;
}

// ---- Blended pictures ----

namespace {

// The last pairs of matrices a picture blended, and what came of them.
struct MatrixCache {
  bool valid = false;
  // The base and partner matrices are the inputs of the last blend. A draw whose inputs are all
  // equal to them reuses the results below, which helps when many draws share a camera or an
  // object.
  Mat4 base_view{}, partner_view{};
  Mat4 base_projection{}, partner_projection{};
  Mat4 base_world{}, partner_world{};
  Mat4 projection{};
  Mat4 world{};
  Mat4 model_view{};
  Mat4 transform{};  // projection x model-view
  // The last light state written: its index, the world it was written with
  // and its offset.
  std::int32_t light_state = -1;
  Mat4 light_world{};
  std::uint32_t light_offset = 0;
};

}  // namespace

// What one picture carries from draw to draw.
struct InterpolatedPicture {
  VulkanRenderer::Impl* impl = nullptr;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  bool has_last = false;
  DrawState last;
  std::uint64_t draws = 0;
  // Bit n is set when a replayed draw comes from chunk n of the frame part. With chunks of 32 MiB,
  // an offset at 40 MiB sets bit 1, value 2.
  std::uint32_t chunk_mask = 0;
  // Next free byte of this present slot's own region, and the end of that region.
  std::uint64_t cursor = 0;
  std::uint64_t region_end = 0;
  // Bringing newer-only draws: on, the camera that takes a newer view-space
  // point to the picture's view, the cursor into the newer draws.
  bool bring = false;
  Mat4 bring_camera{};
  std::uint32_t bring_cursor = 0;
  bool trace_unpaired = false;
  std::uint64_t brought = 0;
};

namespace {

// Offsets past the frame part lie in the present regions and have no bit.
void note_chunk(InterpolatedPicture& p, std::uint64_t vertex_offset) {
  if (vertex_offset < kFramePartBytes)
    p.chunk_mask |= 1u << static_cast<std::uint32_t>(vertex_offset / kDataArenaBytes);
}

// Room for bytes at the cursor aligned up; the offset, or -1 without room.
std::int64_t take_room(InterpolatedPicture& p, std::uint64_t bytes, std::uint64_t alignment) {
  // With the cursor at 100, an alignment of 64 and 200 bytes, the block starts at 128 and the
  // cursor moves to 328. A request that doesn't fit leaves the cursor alone, so a smaller one may
  // still succeed; callers without room fall back on the recorded data.
  const std::uint64_t at = align_up(p.cursor, alignment);
  if (at + bytes > p.region_end) return -1;
  p.cursor = at + bytes;
  return static_cast<std::int64_t>(at);
}

}  // namespace

void replay_draw(InterpolatedPicture& p, const RecordedDraw& draw, const DrawState& state,
                 std::uint64_t vertex_offset) {
  // Each piece of state is sent only when it differs from the draw before, and the first draw of a
  // picture sends everything. This holds only as long as nothing else records state into the
  // command buffer between two replayed draws.
  VulkanRenderer::Impl& r = *p.impl;
  const VkCommandBuffer cb = p.cb;
  const DrawState& last = p.last;
  const bool has = p.has_last;
  if (!has || !same_bytes(&state.viewport, &last.viewport, sizeof state.viewport))
    vkCmdSetViewport(cb, 0, 1, &state.viewport);
  if (!has || !blend_constants_equal(state.blend_constants, last.blend_constants))
    vkCmdSetBlendConstants(cb, state.blend_constants);
  if (!has || !same_bytes(&state.scissor, &last.scissor, sizeof state.scissor))
    vkCmdSetScissor(cb, 0, 1, &state.scissor);
  if (!has || state.pipeline != last.pipeline) vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, state.pipeline);
  if (!has || state.texture_set != last.texture_set)
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, r.pipeline_layout, 0, 1, &state.texture_set, 0,
                            nullptr);
  if (!has || state.palette_set != last.palette_set)
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, r.pipeline_layout, 2, 1, &state.palette_set, 0,
                            nullptr);
  // Set 1 is the same for all draws; only its three dynamic offsets change. Blending replaces the
  // second for light states and the third for bones.
  if (!has || !same_bytes(state.offsets, last.offsets, sizeof state.offsets))
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, r.pipeline_layout, 1, 1, &r.draw_set, 3,
                            state.offsets);
  if (!has || !same_bytes(&state.push, &last.push, sizeof state.push))
    vkCmdPushConstants(cb, r.pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                       sizeof state.push, &state.push);
  // last refers to this same object, so it may be overwritten only after the comparisons above.
  p.last = state;
  p.has_last = true;
  const VkDeviceSize offset = vertex_offset;
  vkCmdBindVertexBuffers(cb, 0, 1, &r.vertex_buffer.buffer, &offset);
  if (draw.index_buffer != VK_NULL_HANDLE) {
    vkCmdBindIndexBuffer(cb, draw.index_buffer, draw.index_offset, VK_INDEX_TYPE_UINT16);
    // The final argument is the first instance number, in which raw draws carry their vertex byte
    // offset; the others pass 0.
    vkCmdDrawIndexed(cb, draw.index_count, 1, 0, 0, draw.raw ? static_cast<std::uint32_t>(vertex_offset) : 0u);
  } else {
    // Without an index buffer, index_count is the number of vertices.
    vkCmdDraw(cb, draw.index_count, 1, 0, 0);
  }
  ++p.draws;
}

// Draws what only the newer frame has and the older camera could not see, such as objects that a
// turning camera uncovers at the screen's edge. The cursor moves on through the newer frame's
// draws across calls, so each is considered at most once per picture and goes in before the draw
// given as the limit.
void bring_newer_only_draws(InterpolatedPicture& p, std::uint32_t limit) {
  VulkanRenderer::Impl& r = *p.impl;
  const InterpolationFrame& newer = r.newer_frame;
  const float margin = r.params.screen_margin;
  while (p.bring && p.bring_cursor < limit && p.bring_cursor < newer.draws.size()) {
    const RecordedDraw& d = newer.draws[p.bring_cursor++];
    if (d.target != newer.displayed_fb || !d.opaque || d.mesh_count == 0 || d.first_mesh >= newer.meshes.size())
      continue;
    const RecordedMesh& first = newer.meshes[d.first_mesh];
    if (!first.eligible) continue;
    bool matched = false;
    // One matched mesh is enough to skip the whole draw, because the older frame's draw already
    // shows it.
    for (std::uint32_t m = d.first_mesh; m < d.first_mesh + d.mesh_count && m < newer.meshes.size(); ++m)
      matched = matched || r.newer_matched[m] != 0;
    if (matched) continue;
    const Vec3 point = bring_origin() ? Vec3{} : first.model_centre;
    const Mat4 model_view = multiply(first.world, first.view);
    // The inverse of the camera's motion takes the newer view space back to the older one, so this
    // places the object where the older camera would have had it.
    const Mat4 at_older = multiply(multiply(model_view, r.forward_motion.inverse), first.projection);
    const ClipPoint c = clip_point(point, at_older);
    // A point in front of the camera and within the margin would have been visible in the older
    // frame, so its absence there was real and the object is left out. With a margin of 1, x / w =
    // 1.3 is outside and the draw is brought.
    const bool in_view = c.w > 0.0f && std::fabs(c.x) <= margin * c.w && std::fabs(c.y) <= margin * c.w;
    if (p.trace_unpaired) {
      std::printf(
          "[interp] newer only %s: vertices %08x texture %08x count %u indices %08x type %08x, at the older camera "
          "x %+.2f y %+.2f w %.1f\n",
          in_view ? "left out" : "brought", first.vertex_address, first.texture_address, first.vertex_count,
          first.index_address, first.vertex_type, c.w != 0.0f ? c.x / c.w : 0.0f, c.w != 0.0f ? c.y / c.w : 0.0f, c.w);
    }
    if (in_view) continue;
    DrawState state = d.state;
    set_transform(state.push, multiply(model_view, p.bring_camera), first.projection);
    note_chunk(p, d.vertex_offset);
    replay_draw(p, d, state, d.vertex_offset);
    ++p.brought;
  }
}

// Draws one picture for time t and returns the mask of the frame chunks it reads, or 0 if the slot
// doesn't exist or its images can't be made. At t = 0 the older frame is replayed as recorded; up
// to 1 it moves towards the newer; past 1 the newer frame is carried on beyond its own moment.
std::uint32_t VulkanRenderer::Impl::draw_interpolated(VkCommandBuffer cb, std::uint32_t slot, float t) {
  TimedScope stage;
  stage.stage = kStageReplay;
  stage.on = trace_render_enabled();
  if (stage.on) stage.start = perf_now();
  if (slot >= present_targets.size()) return 0;

  // 1-5. Roles and weights.
  const BlendWeights weights = blend_weights(t, older_frame.flip_moment, newer_frame.flip_moment, pose_lead_us());
  const bool carry = weights.carry;
  const float w = weights.matrix;
  const float pose = weights.pose;
  // The base frame supplies the draws, their order and their state; the other one only says where
  // things move.
  const InterpolationFrame& base = carry ? newer_frame : older_frame;
  const InterpolationFrame& other = carry ? older_frame : newer_frame;
  const std::vector<std::int32_t>& pairs = matcher.result.partner;
  if (carry) {
    // The matcher maps older meshes to newer ones, and carrying needs the reverse. Partners {1,
    // -1, 0} with three newer meshes turn into {2, 0, -1}.
    carried_partner.assign(newer_frame.meshes.size(), -1);
    for (std::size_t j = 0; j < pairs.size(); ++j) {
      const std::int32_t n = pairs[j];
      if (n >= 0 && static_cast<std::size_t>(n) < carried_partner.size())
        carried_partner[static_cast<std::size_t>(n)] = static_cast<std::int32_t>(j);
    }
  }
  const std::vector<std::int32_t>& partner_of = carry ? carried_partner : pairs;
  // Past the newest frame the weight is negative, and a negative part of the backward motion
  // carries the camera further forward: -0.25 of it continues the turn by a quarter.
  const ScrewMotion& motion = carry ? backward_motion : forward_motion;

  // 6-7. The target, cleared.
  if (breadcrumbs_on) {
    mark_breadcrumb(cb, std::string(carry ? "carried" : "blended") + " present, " + std::to_string(base.draws.size()) +
                            " draw calls");
  }
  RenderTarget& target = present_targets[slot];
  if (target.colour_image == VK_NULL_HANDLE) {
    std::string error;
    if (!create_target_images(target, error)) {
      std::cout << "[render] frame interpolation has no room for its pictures: " << error << '\n';
      destroy_target(target);
      end_timed_scope(stage);
      return 0;
    }
  }
  prepare_target_layouts(cb, target);
  VkRenderPassBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  begin.renderPass = render_pass;
  begin.framebuffer = target.framebuffer;
  begin.renderArea.extent = render_size;
  vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
  // The pass is begun without clear values, so colour and depth are cleared here by command before
  // the first draw.
  VkClearAttachment clears[2]{};
  clears[0].aspectMask = kColourAspect;
  clears[0].colorAttachment = 0;
  clears[0].clearValue.color = {{0.0f, 0.0f, 0.0f, 0.0f}};
  clears[1].aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
  clears[1].clearValue.depthStencil = {0.0f, 0};
  VkClearRect whole{};
  whole.rect.extent = render_size;
  whole.layerCount = 1;
  vkCmdClearAttachments(cb, 2, clears, 1, &whole);

  // 8-12. The picture's state, bringing and through-mode pairing.
  InterpolatedPicture p;
  p.impl = this;
  p.cb = cb;
  // Each present slot writes to its own region after the frame part: slot 1 starts at 96 + 6 = 102
  // MiB. The end is also held to the buffer's size.
  p.cursor = kFramePartBytes + std::uint64_t{slot} * kPresentRegionBytes;
  p.region_end = std::min<std::uint64_t>(p.cursor + kPresentRegionBytes, vertex_buffer.size);
  auto* const region = static_cast<std::uint8_t*>(vertex_buffer.mapped);
  const float flipbook = no_flipbook_guard() ? kFlipbookThresholdLoose : kFlipbookThreshold;
  const bool guard = !no_motion_guard();
  p.trace_unpaired = interpolation_trace() == InterpolationTrace::unpaired;
  // Not needed when carrying, because the newer frame is then the base and its own draws are
  // replayed anyway.
  p.bring = !carry && t > 0.0f && guard && forward_motion.valid;
  if (p.bring) {
    // Back to the older view by the whole motion, then forward by the part w of it. At w = 1 the
    // two cancel out and the draw stands where the newer frame had it.
    p.bring_camera = multiply(forward_motion.inverse, screw_at(forward_motion, w));
    newer_matched.assign(newer_frame.meshes.size(), 0);
    for (const std::int32_t n : pairs) {
      if (n >= 0 && static_cast<std::size_t>(n) < newer_matched.size()) newer_matched[static_cast<std::size_t>(n)] = 1;
    }
  }
  const bool through_pairing = params.blend_through != 0 && t > 0.0f && !(carry && no_through_carry());
  if (through_pairing) {
    through_mode_keys(base, base_through_keys);
    through_mode_keys(other, other_through_keys);
    pair_through_keys(base_through_keys, other_through_keys, base.draws.size(), through_partner);
  } else {
    // The loop below looks up each draw here, so the list is filled with -1 even when no pairing
    // is done.
    through_partner.assign(base.draws.size(), -1);
  }
  // The remaining newer-only draws go in right after the last eligible draw, so that whatever the
  // base frame drew later, such as 2D overlays, still covers them. Without an eligible draw, -1 +
  // 1 puts them before the first draw.
  std::int64_t last_eligible = -1;
  for (std::size_t i = base.draws.size(); i-- > 0;) {
    const RecordedDraw& d = base.draws[i];
    if (d.target == base.displayed_fb && d.mesh_count > 0 && d.first_mesh < base.meshes.size() &&
        base.meshes[d.first_mesh].eligible) {
      last_eligible = static_cast<std::int64_t>(i);
      break;
    }
  }

  MatrixCache cache;
  std::uint64_t flipbook_held = 0, through_moved = 0, through_unpartnered = 0, through_held = 0, camera_only = 0;
  for (std::size_t i = 0; i < base.draws.size(); ++i) {
    // 13-15.
    if (static_cast<std::int64_t>(i) == last_eligible + 1)
      bring_newer_only_draws(p, static_cast<std::uint32_t>(newer_frame.draws.size()));
    const RecordedDraw& d = base.draws[i];
    // Draws to other targets are not repeated; only what went into the displayed picture is
    // replayed.
    if (d.target != base.displayed_fb) continue;
    note_chunk(p, d.vertex_offset);
    DrawState state = d.state;
    std::uint64_t vertex_offset = d.vertex_offset;

    // 16. The first mesh of the draw with a partner.
    std::int32_t partner = -1;
    // A merged draw has a single transform, so the first of its meshes that has a partner supplies
    // the matrices for all of it.
    std::uint32_t mesh = d.first_mesh;
    for (std::uint32_t m = d.first_mesh; m < d.first_mesh + d.mesh_count; ++m) {
      if (m < partner_of.size() && partner_of[m] >= 0) {
        partner = partner_of[m];
        mesh = m;
        break;
      }
    }
    if (partner >= 0 && static_cast<std::size_t>(partner) < other.meshes.size()) {
      const auto p_index = static_cast<std::size_t>(partner);
      // Newer-only draws that came before the partner in the newer frame go in first, which keeps
      // the newer frame's order as far as the two agree. If the cursor is already past that draw,
      // nothing happens.
      if (!carry) bring_newer_only_draws(p, other.mesh_draw[p_index]);
      if (t > 0.0f) {
        const RecordedDraw& pd = other.draws[other.mesh_draw[p_index]];
        const RecordedMesh& bm = base.meshes[mesh];
        const RecordedMesh& pm = other.meshes[p_index];
        // Matrices, recomputed only when a source pair changed.
        const bool projection_changed =
            !cache.valid || cache.base_projection != bm.projection || cache.partner_projection != pm.projection;
        const bool view_changed = !cache.valid || cache.base_view != bm.view || cache.partner_view != pm.view;
        const bool world_changed = !cache.valid || cache.base_world != bm.world || cache.partner_world != pm.world;
        if (projection_changed) {
          cache.base_projection = bm.projection;
          cache.partner_projection = pm.projection;
          cache.projection = lerp_matrix(bm.projection, pm.projection, w);
        }
        if (world_changed) {
          cache.base_world = bm.world;
          cache.partner_world = pm.world;
          // The blended world matrix is used for the light state only; the position on screen
          // comes from the model-view below.
          cache.world = lerp_matrix_keep_scale(bm.world, pm.world, w);
        }
        if (view_changed || world_changed) {
          cache.base_view = bm.view;
          cache.partner_view = pm.view;
          // World and view are multiplied before blending, so that the camera's screw motion can
          // be taken out of the pair and put back in part. Blending the two separately would lose
          // that arc.
          cache.model_view = blend_matrix(multiply(bm.world, bm.view), multiply(pm.world, pm.view), motion, w);
        }
        if (projection_changed || view_changed || world_changed) {
          cache.valid = true;
          cache.transform = multiply(cache.model_view, cache.projection);
        }
        std::memcpy(state.push.transform, cache.transform.data(), sizeof state.push.transform);
        state.push.view_z[0] = cache.model_view[2];
        state.push.view_z[1] = cache.model_view[6];
        state.push.view_z[2] = cache.model_view[10];
        state.push.view_z[3] = cache.model_view[14];
        // Texture offsets: flipbook steps stay.
        for (int axis = 0; axis < 2; ++axis) {
          float& offset = state.push.uv_transform[2 + axis];
          const float theirs = pd.state.push.uv_transform[2 + axis];
          // Offsets are compared only under an equal scale. A scroll from 0.20 to 0.24 at weight
          // 0.5 gives 0.22, while a step from 0.25 to 0.50 exceeds the limit of 0.1 and stays at
          // 0.25, so no picture shows a place between two flipbook images.
          if (offset != theirs && state.push.uv_transform[axis] == pd.state.push.uv_transform[axis]) {
            if (std::fabs(theirs - offset) >= flipbook) ++flipbook_held;
            offset = lerp_unless_jump(offset, theirs, w, flipbook);
          }
        }
        // Light state.
        if (d.light_state >= 0 && static_cast<std::size_t>(d.light_state) < base.light_states.size()) {
          // The light block holds a world matrix of its own, which must follow the blended one or
          // the lighting would lag behind the mesh. The recorded block belongs to the game frame,
          // so a changed copy goes into the present region.
          const Object& light = base.light_states[static_cast<std::size_t>(d.light_state)];
          if (!same_matrix(cache.world, light.world)) {
            // Draws in a row with the same light state and the same blended world share one copy,
            // which saves room in the region.
            if (cache.light_state == d.light_state && cache.light_world == cache.world) {
              state.offsets[1] = cache.light_offset;
            } else {
              const std::int64_t at = take_room(p, sizeof(Object), min_uniform_alignment);
              if (at >= 0) {
                Object block = light;
                std::memcpy(block.world, cache.world.data(), sizeof block.world);
                std::memcpy(region + at, &block, sizeof block);
                cache.light_state = d.light_state;
                cache.light_world = cache.world;
                cache.light_offset = static_cast<std::uint32_t>(at);
                state.offsets[1] = cache.light_offset;
              }
            }
          }
        }
        // Bones.
        if (d.bone_state >= 0 && pd.bone_state >= 0 && d.vertex_count == pd.vertex_count &&
            static_cast<std::size_t>(d.bone_state) < base.bone_states.size() &&
            static_cast<std::size_t>(pd.bone_state) < other.bone_states.size()) {
          const Raw& a = base.bone_states[static_cast<std::size_t>(d.bone_state)];
          const Raw& b = other.bone_states[static_cast<std::size_t>(pd.bone_state)];
          // The bones are blended only if the first 16 bytes of both blocks agree; otherwise the
          // draw keeps its recorded bones.
          if (same_bytes(&a, &b, 16)) {
            const std::int64_t at = take_room(p, sizeof(Raw), min_uniform_alignment);
            if (at >= 0) {
              Raw blended = a;
              for (int row = 0; row < 32; ++row) {
                for (int c = 0; c < 4; ++c)
                  blended.bones[row][c] = a.bones[row][c] + pose * (b.bones[row][c] - a.bones[row][c]);
              }
              std::memcpy(region + at, &blended, sizeof blended);
              state.offsets[2] = static_cast<std::uint32_t>(at);
            }
          }
        }
        // CPU vertices.
        if (draw_vertices_inside(base, d)) {
          const std::uint64_t bytes = std::uint64_t{d.vertex_count} * kGpuVertexBytes;
          const std::int64_t at = take_room(p, bytes, 16);
          if (at >= 0) {
            auto* out = reinterpret_cast<GpuVertex*>(region + at);
            // The whole draw is copied first, and only meshes with a partner and an equal vertex
            // count are then moved. The rest of a merged draw therefore keeps its base pose
            // instead of being left out.
            std::memcpy(out, base.vertices.data() + d.first_vertex, bytes);
            vertex_offset = static_cast<std::uint64_t>(at);
            for (std::uint32_t m = d.first_mesh; m < d.first_mesh + d.mesh_count; ++m) {
              if (m >= partner_of.size() || partner_of[m] < 0) continue;
              const auto q = static_cast<std::uint32_t>(partner_of[m]);
              const VertexRange mine = mesh_vertex_range(base, m);
              const VertexRange theirs = mesh_vertex_range(other, q);
              if (!mine.valid || !theirs.valid || mine.count != theirs.count) continue;
              // Ranges count from the start of the frame's vertex list, the copy from the start of
              // the draw: a mesh at 118 in a draw that starts at 100 begins at out + 18.
              GpuVertex* v = out + (mine.first - static_cast<std::uint32_t>(d.first_vertex));
              const GpuVertex* o = other.vertices.data() + theirs.first;
              for (std::uint32_t k = 0; k < mine.count; ++k) {
                // Positions and normals move; texture coordinates and colour stay as copied. A
                // negative pose weight moves them away from the older pose.
                v[k].x += pose * (o[k].x - v[k].x);
                v[k].y += pose * (o[k].y - v[k].y);
                v[k].z += pose * (o[k].z - v[k].z);
                v[k].nx += pose * (o[k].nx - v[k].nx);
                v[k].ny += pose * (o[k].ny - v[k].ny);
                v[k].nz += pose * (o[k].nz - v[k].nz);
              }
            }
          }
        }
      }
    } else if (t > 0.0f && guard && motion.valid && d.mesh_count > 0 && d.first_mesh < base.meshes.size() &&
               base.meshes[d.first_mesh].eligible) {
      // 17. Unpaired: follows the camera only.
      const RecordedMesh& bm = base.meshes[d.first_mesh];
      // Without a partner the object's own motion is unknown, so it is treated as standing still
      // in the world while the camera makes its part of the motion. Left where it was, it would
      // slide against the paired objects around it.
      set_transform(state.push, multiply(multiply(bm.world, bm.view), screw_at(motion, w)), bm.projection);
      cache.valid = false;
      ++camera_only;
      if (p.trace_unpaired) {
        std::printf("[interp] %s only: vertices %08x texture %08x count %u indices %08x type %08x\n",
                    carry ? "newer" : "older", bm.vertex_address, bm.texture_address, bm.vertex_count, bm.index_address,
                    bm.vertex_type);
      }
    }

    // 18. Through-mode sprites.
    const std::int32_t through = i < through_partner.size() ? through_partner[i] : -1;
    if (through >= 0) {
      const RecordedDraw& pd = other.draws[static_cast<std::size_t>(through)];
      // Everything except the vertices has to be the same, the push constants included; only then
      // do the positions of both draws lie in the same space and can be blended directly.
      bool pass = pd.state.pipeline == d.state.pipeline && pd.state.texture_set == d.state.texture_set &&
                  pd.state.palette_set == d.state.palette_set &&
                  same_bytes(&pd.state.viewport, &d.state.viewport, sizeof d.state.viewport) &&
                  same_bytes(&pd.state.scissor, &d.state.scissor, sizeof d.state.scissor) &&
                  blend_constants_equal(pd.state.blend_constants, d.state.blend_constants) &&
                  same_bytes(&pd.state.push, &d.state.push, sizeof d.state.push) && pd.vertex_count == d.vertex_count &&
                  draw_vertices_inside(base, d) && draw_vertices_inside(other, pd);
      bool moved = false;
      const float limit = params.through_move_limit;
      if (pass) {
        const GpuVertex* a = base.vertices.data() + d.first_vertex;
        const GpuVertex* b = other.vertices.data() + pd.first_vertex;
        for (std::uint32_t k = 0; k < d.vertex_count && pass; ++k) {
          // One vertex with other texture coordinates, or moved further than the limit on either
          // axis, holds the whole draw, since it is then more likely another sprite than the same
          // one moved.
          pass = a[k].u == b[k].u && a[k].v == b[k].v && std::fabs(a[k].x - b[k].x) <= limit &&
                 std::fabs(a[k].y - b[k].y) <= limit;
          // A colour change counts as movement, so fades are blended too. If nothing changed, no
          // copy is made and the recorded vertices are replayed.
          moved = moved || a[k].x != b[k].x || a[k].y != b[k].y || a[k].colour != b[k].colour;
        }
      }
      if (pass && moved) {
        const std::uint64_t bytes = std::uint64_t{d.vertex_count} * kGpuVertexBytes;
        const std::int64_t at = take_room(p, bytes, 16);
        if (at >= 0) {
          auto* out = reinterpret_cast<GpuVertex*>(region + at);
          const GpuVertex* a = base.vertices.data() + d.first_vertex;
          const GpuVertex* b = other.vertices.data() + pd.first_vertex;
          for (std::uint32_t k = 0; k < d.vertex_count; ++k) {
            out[k] = a[k];
            out[k].x = a[k].x + w * (b[k].x - a[k].x);
            out[k].y = a[k].y + w * (b[k].y - a[k].y);
            std::uint32_t colour = 0;
            for (int shift = 0; shift < 32; shift += 8) {
              const float ca = static_cast<float>((a[k].colour >> shift) & 0xFFu);
              const float cb = static_cast<float>((b[k].colour >> shift) & 0xFFu);
              // The four bytes of the colour are blended one by one. When carrying, w is negative
              // and can overshoot: 250 now, 210 before and w = -0.25 give 260, which is clamped to
              // 255.
              const long c = std::lroundf(ca + w * (cb - ca));
              colour |= static_cast<std::uint32_t>(std::clamp<long>(c, 0, 255)) << shift;
            }
            out[k].colour = colour;
          }
          vertex_offset = static_cast<std::uint64_t>(at);
          ++through_moved;
        }
      } else if (!pass) {
        ++through_held;
      }
    } else if (d.first_vertex >= 0 && d.mesh_count > 0 && d.first_mesh < base.meshes.size() &&
               base.meshes[d.first_mesh].through_2d) {
      // Also counts sprites whose pairing was switched off for this picture.
      ++through_unpartnered;
    }

    // 19.
    replay_draw(p, d, state, vertex_offset);
  }
  // Catches the case where the last eligible draw is also the base frame's last, or the base has
  // no draws, so that the loop never reached the place after it.
  bring_newer_only_draws(p, static_cast<std::uint32_t>(newer_frame.draws.size()));
  vkCmdEndRenderPass(cb);

  InterpolationStats& s = interpolation_stats;
  s.draws_replayed += p.draws;
  s.flipbook_held += flipbook_held;
  s.through_moved += through_moved;
  s.through_unpartnered += through_unpartnered;
  s.through_held += through_held;
  s.camera_only += camera_only;
  s.brought_back += p.brought;
  end_timed_scope(stage);
  return p.chunk_mask;
}

// ---- Statistics and frame-rate steps ----

void VulkanRenderer::Impl::update_interpolation_stats(std::int64_t now, const PerfSummary& summary) {
  // Called repeatedly, this does its work once at least a second has passed since the window
  // began; now is in nanoseconds. The first call only opens the window.
  InterpolationStats& s = interpolation_stats;
  if (s.window_start == 0) s.window_start = now;
  if (now - s.window_start < 1000000000) return;

  // 1. The averages kept across windows.
  const std::uint32_t plain = s.presents > s.blended ? s.presents - s.blended : 0;
  // Both averages keep their old value when the window had no present of that kind, so the
  // frame-rate decision always has the latest known cost.
  if (s.blended > 0) blended_ms_each = static_cast<double>(s.blended_ns) / 1e6 / s.blended;
  if (plain > 0) plain_ms_each = static_cast<double>(s.plain_ns) / 1e6 / plain;

  // 2. The window's lines.
  if (interpolation_trace() != InterpolationTrace::off) {
    // At least 1, so that a window without a recorded frame doesn't divide by zero.
    const double frames = std::max<std::uint32_t>(s.frames, 1);
    const double blended = s.blended;
    const auto per_blended = [&](double value) { return s.blended > 0 ? value / blended : 0.0; };
    std::printf(
        "[interp] %.0f of %.0f fps, %u frames: matched %.1f%% of %.0f draws per frame; camera up to %.2f deg %.2f "
        "units, %u continued; cuts %s; presents %u, %u blended (%.2f ms each, %.2f recording %.0f draw calls, gpu "
        "%.2f ms), %u plain (%.2f ms each), %u skipped, late up to %.1f ms; delay %.1f ms (code %.1f ms)\n",
        ladder.current_rate(), ladder.top_rate, s.frames,
        s.draws > 0 ? 100.0 * static_cast<double>(s.matched) / static_cast<double>(s.draws) : 0.0,
        static_cast<double>(s.draws) / frames, s.max_turn, s.max_move, s.continued, cuts_text(s).c_str(), s.presents,
        s.blended, per_blended(static_cast<double>(s.blended_ns) / 1e6),
        per_blended(static_cast<double>(s.recording_ns) / 1e6), per_blended(static_cast<double>(s.draws_replayed)),
        s.gpu_samples > 0 ? s.gpu_ms / s.gpu_samples : 0.0, plain,
        plain > 0 ? static_cast<double>(s.plain_ns) / 1e6 / plain : 0.0, s.skipped,
        static_cast<double>(s.max_late_ns) / 1e6, static_cast<double>(schedule.delay()) / 1000.0,
        static_cast<double>(schedule.code_delay) / 1000.0);
    // What the named causes don't explain is printed as other; it is held at 0 because a present
    // may have been counted under more than one cause.
    const std::int64_t known = std::int64_t{s.plain_newest} + s.plain_older + s.not_blended_cut + s.textures_dropped;
    const std::int64_t other = std::max<std::int64_t>(static_cast<std::int64_t>(plain) - known, 0);
    std::printf(
        "[interp] %u of the blended carried past the newest frame (lead %.0f%%, %.1f ms); plain: %u at the newest "
        "frame, %u at the older, %u not blended (cut), %u textures dropped, %lld other; not made: %u display busy, "
        "%u over budget\n",
        s.carried, schedule.lead * 100.0, static_cast<double>(schedule.lead_shift) / 1000.0, s.plain_newest,
        s.plain_older, s.not_blended_cut, s.textures_dropped, static_cast<long long>(other), s.display_busy,
        s.over_budget);
    std::printf(
        "[interp] guards: %u pairs moved too far on their own (%u with the same mesh drawn more than once), own "
        "motion kept up to %.1f units; %.0f draw calls a blend followed the camera only; %.0f brought back from the "
        "newer frame; %.0f texture offsets a blend held (flipbook steps); %.1f through-mode draw calls a blend "
        "moved, %.1f without a partner, %.1f held\n",
        s.rejected, s.shared, s.max_kept_motion, per_blended(static_cast<double>(s.camera_only)),
        per_blended(static_cast<double>(s.brought_back)), per_blended(static_cast<double>(s.flipbook_held)),
        per_blended(static_cast<double>(s.through_moved)), per_blended(static_cast<double>(s.through_unpartnered)),
        per_blended(static_cast<double>(s.through_held)));
    std::fflush(stdout);
  }

  // 3. One frame-rate step decision per new performance summary.
  if (summary.valid && summary.count != ladder_summary_serial) {
    // The summary's count serves as its serial number: one that was already judged must not move
    // the frame rate a second time.
    ladder_summary_serial = summary.count;
    PacingStats in;
    in.speed = summary.speed;
    in.spare_ms = summary.pacing_wait_ms;
    in.blended_present_ms = blended_ms_each;
    in.plain_present_ms = plain_ms_each;
    // Cost per game frame rather than per present: 3 presents of 2 ms in each frame come to 6 ms.
    in.present_ms_per_frame =
        static_cast<double>(s.blended_ns + s.plain_ns) / 1e6 / std::max<std::uint32_t>(s.frames, 1);
    in.presents = s.presents;
    in.missed = s.over_budget + s.skipped;
    in.display_busy = s.display_busy;
    // Read before the review, which may change the rate, so that the message can show both.
    const double before = ladder.current_rate();
    if (ladder.review(in)) {
      std::printf(
          "[interp] frame rate %.0f -> %.0f: %s (speed %.0f%%, spare %.1f ms a frame, %.2f ms a blended present)\n",
          before, ladder.current_rate(), ladder.last_reason, in.speed * 100.0, in.spare_ms, blended_ms_each);
      std::fflush(stdout);
    }
    PerfStats::set_interpolation(ladder.current_rate(), ladder.top_rate);
  }

  // 4. A new window.
  s = InterpolationStats{};
  s.window_start = now;
}

}  // namespace velmora::gpu
