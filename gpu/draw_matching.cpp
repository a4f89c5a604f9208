/*
 * Pairs the draws of two recorded frames and decides whether the frames may be blended. Records
 * come from make_recorded_mesh, and mark_eligible must have flagged both frames before
 * FrameMatcher::match runs, because unflagged draws are skipped. The match pairs draws by key,
 * estimates the camera motion from those pairs, uses that estimate to re-pair repeated keys and
 * reject outliers, and then gives a verdict. The matcher keeps its work lists and the last camera
 * motion between calls, so the order of calls affects the limits, and the returned reference shows
 * the next result once match runs again.
 */
#include "gpu/draw_matching.h"

#include <algorithm>
#include <cmath>

#include "base/env.h"
#include "core/game_profile.h"

namespace velmora::gpu {
namespace {

constexpr std::uint64_t kKeyHashStart = 0x14650FB0739D0383ull;
constexpr std::uint64_t kFnvPrime = 0x100000001B3ull;

// Compares the whole key, since different keys can land on the same table slot. Target and
// matrices are left out, so a draw that only moved still has the same key.
bool same_key(const FrameMatcher::KeyEntry& e, const RecordedMesh& d) {
  return e.vertex_address == d.vertex_address && e.index_address == d.index_address && e.vertex_type == d.vertex_type &&
         e.texture_address == d.texture_address && e.vertex_count == d.vertex_count && e.primitive == d.primitive;
}

// A stored hash is trusted as it is, so key fields changed after make_recorded_mesh need a new
// hash or key_stored set to 0. The same holds for the matrices behind origin_of.
std::uint64_t key_of(const RecordedMesh& d) { return d.key_stored ? d.key_hash : draw_key_hash(d); }

Vec3 origin_of(const RecordedMesh& d) { return d.key_stored ? d.view_origin : draw_view_origin(d); }

float squared_distance(const Vec3& a, const Vec3& b) {
  const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}

}  // namespace

void apply_interpolation_switches(InterpolationParams& params) {
  if (env_is_set("INTERPOLATION_NO_THROUGH")) params.blend_through = 0;
  if (env_is_set("INTERPOLATION_NO_THROUGH_ALONE")) params.blend_alone = 0;
  // Zero turns off both uses of the guard: the search radius while re-pairing and the rejection
  // afterwards.
  if (env_is_set("INTERPOLATION_NO_MOTION_GUARD")) params.motion_guard = 0.0f;
  if (env_is_set("INTERPOLATION_DRAW_ORDER")) params.repair_by_position = 0;
  // Agreement is a share and cannot exceed 1, so a threshold of 2 is never reached and a match
  // below match_fraction is always refused.
  if (env_is_set("INTERPOLATION_NO_AGREEMENT")) params.agreement_fraction = 2.0f;
}

InterpolationParams initial_interpolation_params() {
  InterpolationParams params;
  if (const InterpolationParams* from_profile = game_profile().interpolation_params) params = *from_profile;
  // Applied last, so the switches also override values from the game profile.
  apply_interpolation_switches(params);
  return params;
}

std::uint64_t draw_key_hash(const RecordedMesh& d) {
  std::uint64_t h = kKeyHashStart;
  // Each word is mixed in by xor and then a multiply that wraps at 64 bits, so the order of the
  // fields matters.
  for (std::uint32_t word : {d.vertex_address, d.index_address, d.vertex_type, d.texture_address, d.vertex_count}) {
    h = (h ^ static_cast<std::uint64_t>(word)) * kFnvPrime;
  }
  return (h ^ static_cast<std::uint64_t>(d.primitive)) * kFnvPrime;
}

Vec3 draw_view_origin(const RecordedMesh& d) {
  const Vec3 origin{d.world[12], d.world[13], d.world[14]};
  return transform_point(origin, d.view);
}

RecordedMesh make_recorded_mesh(const DrawCall& draw) {
  RecordedMesh r;
  r.vertex_address = draw.vertex_address;
  r.index_address = draw.index_address;
  r.vertex_type = draw.vertex_type;
  // With texturing off the address counts as 0, so a leftover address cannot separate two
  // otherwise equal draws.
  r.texture_address = draw.texture.enabled ? draw.texture.address : 0;
  r.vertex_count = draw.count;
  r.primitive = draw.prim;
  r.target = static_cast<std::int32_t>(draw.fb_address);
  r.world = to_mat4(draw.world);
  r.view = to_mat4(draw.view);
  r.projection = to_mat4(draw.projection);
  const bool flat = draw.through || draw.clear_mode;
  r.depth_draw = flat ? 0 : 1;
  // This element makes the projected w depend on view-space z. It is zero in an orthographic
  // projection, so a value below 1e-6 in size counts as not perspective.
  r.perspective = (!flat && std::fabs(draw.projection[2 * 4 + 3]) >= 1e-6f) ? 1 : 0;
  r.skinned = ((draw.vertex_type & 0x600u) != 0 && !draw.through) ? 1 : 0;
  r.through_2d = (draw.through && !draw.clear_mode) ? 1 : 0;
  // The key fields and the world and view matrices must be filled by now, because both stored
  // values are computed from them.
  r.key_hash = draw_key_hash(r);
  r.view_origin = draw_view_origin(r);
  r.key_stored = 1;
  return r;
}

void InterpolationFrame::clear() {
  meshes.clear();
  mesh_draw.clear();
  mesh_first_vertex.clear();
  draws.clear();
  vertices.clear();
  light_states.clear();
  bone_states.clear();
  light_generation = -1;
  bone_generation = -1;
  displayed_fb = 0;
  flip_moment = 0;
  texture_serial = 0;
  complete = false;
  has_frame = false;
}

void InterpolationFrame::swap(InterpolationFrame& a, InterpolationFrame& b) {
  // Moves hand over the vectors' storage, so no meshes or vertices are copied.
  InterpolationFrame temp = std::move(a);
  a = std::move(b);
  b = std::move(temp);
}

void mark_eligible(InterpolationFrame& frame, std::uint32_t target, bool include_orthographic) {
  for (RecordedMesh& d : frame.meshes) {
    // Perspective draws qualify at once; other depth draws only on request. Through-mode and clear
    // draws recorded by make_recorded_mesh have both flags at 0 and never qualify.
    const bool kind = d.perspective || (include_orthographic && d.depth_draw);
    d.eligible = (kind && static_cast<std::uint32_t>(d.target) == target) ? 1 : 0;
  }
  frame.displayed_fb = target;
}

std::int64_t FrameMatcher::find_key(const RecordedMesh& draw) const {
  const std::uint64_t mask = key_table.size() - 1;
  std::uint64_t slot = key_of(draw) & mask;
  for (std::size_t probes = 0; probes < key_table.size(); ++probes) {
    const KeyEntry& e = key_table[slot];
    // Entries are never removed while the table is in use, so an empty slot proves the key is
    // absent.
    if (e.head < 0) return -1;
    if (same_key(e, draw)) return static_cast<std::int64_t>(slot);
    slot = (slot + 1) & mask;
  }
  return -1;
}

void reset_frame_match(FrameMatch& m, std::size_t older_count) {
  m.partner.assign(older_count, -1);
  m.rejected = m.rejected_shared = 0;
  m.kept_distance = m.rejected_distance = 0.0f;
  m.eligible_older = m.eligible_newer = m.matched = 0;
  m.camera_valid = 0;
  m.camera_angle = m.camera_distance = 0.0f;
  m.camera = Mat4{};
  m.agreement = 0.0f;
  m.reason = nullptr;
  m.continued = 0;
}

const FrameMatch& FrameMatcher::match(const InterpolationFrame& older, const InterpolationFrame& newer,
                                      const InterpolationParams& params) {
  FrameMatch& m = result;
  const std::size_t older_count = older.meshes.size();
  const std::size_t newer_count = newer.meshes.size();

  // 1. Reset the result.
  reset_frame_match(m, older_count);

  // 2. Key table sized for the eligible newer draws.
  std::size_t eligible_newer = 0;
  for (const RecordedMesh& d : newer.meshes) eligible_newer += d.eligible ? 1 : 0;
  // The capacity stays a power of two so that the mask can replace a modulo, and at least twice
  // the eligible count so that probing always meets an empty slot. For 100 eligible draws it grows
  // 64, 128, 256.
  std::size_t capacity = 64;
  while (capacity < 2 * eligible_newer) capacity *= 2;
  key_table.assign(capacity, KeyEntry{});
  next.assign(newer_count, -1);

  // 3. Chain the newer draws of each key in draw order.
  const std::uint64_t mask = capacity - 1;
  for (std::size_t i = 0; i < newer_count; ++i) {
    const RecordedMesh& d = newer.meshes[i];
    if (!d.eligible) continue;
    ++m.eligible_newer;
    std::uint64_t slot = key_of(d) & mask;
    while (key_table[slot].head >= 0 && !same_key(key_table[slot], d)) slot = (slot + 1) & mask;
    KeyEntry& e = key_table[slot];
    const auto index = static_cast<std::int32_t>(i);
    if (e.head < 0) {
      e.vertex_address = d.vertex_address;
      e.index_address = d.index_address;
      e.vertex_type = d.vertex_type;
      e.texture_address = d.texture_address;
      e.vertex_count = d.vertex_count;
      e.primitive = d.primitive;
      e.head = e.cursor = index;
    } else {
      next[static_cast<std::size_t>(e.tail)] = index;
    }
    e.tail = index;
  }

  // 4. The n-th older draw of a key pairs with the n-th newer one.
  shared.assign(older_count, 0);
  for (std::size_t j = 0; j < older_count; ++j) {
    const RecordedMesh& d = older.meshes[j];
    if (!d.eligible) continue;
    ++m.eligible_older;
    const std::int64_t slot = find_key(d);
    if (slot < 0) continue;
    KeyEntry& e = key_table[static_cast<std::size_t>(slot)];
    // The key has more older draws than newer ones and its chain is used up; this draw stays
    // unpaired for now.
    if (e.cursor < 0) continue;
    m.partner[j] = e.cursor;
    shared[j] = e.head != e.tail ? 1 : 0;
    e.cursor = next[static_cast<std::size_t>(e.cursor)];
    ++m.matched;
  }

  // 5. Camera candidates from a sample of the pairs.
  camera_candidates.clear();
  // Limits the matrix work on large frames. With 1000 pairs the step is 3, which samples 334 of
  // them; below 512 pairs the step is 1 and each pair is used.
  const std::uint32_t sample_step = std::max<std::uint32_t>(1, m.matched / 256);
  std::uint32_t paired = 0;
  const Mat4 identity = identity_matrix();
  for (std::size_t j = 0; j < older_count; ++j) {
    if (m.partner[j] < 0) continue;
    const std::uint32_t count = paired++;
    if (count % sample_step != 0) continue;
    const RecordedMesh& o = older.meshes[j];
    const RecordedMesh& n = newer.meshes[static_cast<std::size_t>(m.partner[j])];
    Mat4 older_inverse;
    if (!invert_affine(multiply(o.world, o.view), older_inverse)) continue;
    // For an object that stood still the world matrices cancel out, leaving the change of view
    // alone. Static draws therefore agree on one motion, while moving objects scatter.
    const Mat4 motion = multiply(older_inverse, multiply(n.world, n.view));
    camera_candidates.emplace_back(rotation_angle(identity, motion), motion);
  }

  // 6. The median candidate is the camera estimate.
  if (!camera_candidates.empty()) {
    const auto middle = camera_candidates.begin() + static_cast<std::ptrdiff_t>(camera_candidates.size() / 2);
    // Only the middle element has to be in place, so a full sort is not needed. Ordering is by
    // angle alone, and the estimate is one candidate's own matrix, not an average.
    std::nth_element(camera_candidates.begin(), middle, camera_candidates.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    m.camera_valid = 1;
    m.camera = middle->second;
    m.camera_angle = middle->first;
    m.camera_distance =
        std::sqrt(m.camera[12] * m.camera[12] + m.camera[13] * m.camera[13] + m.camera[14] * m.camera[14]);
    const float distance_limit = params.agreement_distance * params.agreement_distance;
    std::size_t agreeing = 0;
    for (const auto& [angle, motion] : camera_candidates) {
      const Vec3 a{m.camera[12], m.camera[13], m.camera[14]};
      const Vec3 b{motion[12], motion[13], motion[14]};
      if (rotation_angle(m.camera, motion) <= params.agreement_angle && squared_distance(a, b) <= distance_limit) {
        ++agreeing;
      }
    }
    m.agreement = static_cast<float>(agreeing) / static_cast<float>(camera_candidates.size());
  }

  // 7. Re-pair the draws of repeated keys by where the camera puts them.
  if (m.camera_valid && params.repair_by_position) {
    pairs.clear();
    for (std::size_t j = 0; j < older_count; ++j) {
      if (!older.meshes[j].eligible) continue;
      const std::int64_t slot = find_key(older.meshes[j]);
      if (slot >= 0) pairs.emplace_back(static_cast<std::uint64_t>(slot), static_cast<std::int32_t>(j));
    }
    // Sorting by slot puts the older draws of one key side by side, still in draw order within the
    // run.
    std::sort(pairs.begin(), pairs.end());
    used.assign(newer_count, 0);
    const float guard2 = params.motion_guard * params.motion_guard;
    std::size_t run_start = 0;
    while (run_start < pairs.size()) {
      std::size_t run_end = run_start + 1;
      while (run_end < pairs.size() && pairs[run_end].first == pairs[run_start].first) ++run_end;
      const KeyEntry& e = key_table[pairs[run_start].first];
      const std::size_t n_old = run_end - run_start;
      std::size_t n_new = 0;
      for (std::int32_t i = e.head; i >= 0; i = next[static_cast<std::size_t>(i)]) ++n_new;
      // One older and one newer draw leave no choice to make. The product limit bounds the
      // candidate list: 128 by 128 is still searched, while larger groups keep their draw-order
      // pairs.
      if (!(n_old == 1 && n_new == 1) && n_old * n_new <= 16384) {
        candidates.clear();
        for (std::size_t p = run_start; p < run_end; ++p) {
          const Vec3 predicted =
              transform_point(origin_of(older.meshes[static_cast<std::size_t>(pairs[p].second)]), m.camera);
          for (std::int32_t i = e.head; i >= 0; i = next[static_cast<std::size_t>(i)]) {
            const float d2 = squared_distance(origin_of(newer.meshes[static_cast<std::size_t>(i)]), predicted);
            if (params.motion_guard == 0.0f || d2 <= guard2) {
              candidates.push_back({d2, static_cast<std::int32_t>(p), i});
            }
          }
        }
        // Stability lets equally distant candidates keep draw order, so the same input gives the
        // same pairs.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.d2 < b.d2; });
        for (std::size_t p = run_start; p < run_end; ++p) {
          std::int32_t& partner = m.partner[static_cast<std::size_t>(pairs[p].second)];
          // The old pairs are taken out of the count before new ones are added; otherwise matched
          // would count them twice.
          if (partner >= 0) --m.matched;
          partner = -1;
        }
        // Nearest pairs are taken first, and each draw is used at most once. An older draw with no
        // free candidate inside the radius stays at -1, not -2, and is not counted as rejected.
        for (const Candidate& c : candidates) {
          std::int32_t& partner = m.partner[static_cast<std::size_t>(pairs[static_cast<std::size_t>(c.pair)].second)];
          if (partner >= 0 || used[static_cast<std::size_t>(c.newer)]) continue;
          partner = c.newer;
          used[static_cast<std::size_t>(c.newer)] = 1;
          ++m.matched;
        }
      }
      run_start = run_end;
    }
  }

  // 8. The motion guard: pairs that move too far on their own.
  if (m.camera_valid && params.motion_guard > 0.0f) {
    for (std::size_t j = 0; j < older_count; ++j) {
      if (m.partner[j] < 0) continue;
      const Vec3 predicted = transform_point(origin_of(older.meshes[j]), m.camera);
      const float d =
          std::sqrt(squared_distance(origin_of(newer.meshes[static_cast<std::size_t>(m.partner[j])]), predicted));
      if (d > params.motion_guard) {
        // The pair stays in matched, so guard rejections do not lower the match share tested in
        // the verdict.
        m.partner[j] = -2;
        ++m.rejected;
        m.rejected_distance = std::max(m.rejected_distance, d);
        if (shared[j]) ++m.rejected_shared;
      } else {
        m.kept_distance = std::max(m.kept_distance, d);
      }
    }
  }

  // 9. Limits, raised after an accepted match by its camera motion.
  float angle_limit = params.max_angle;
  float distance_limit = params.max_distance;
  if (previous_accepted) {
    // Lets a fast camera turn continue across frames. With the defaults, a previous angle of 20
    // gives 1.5 * 20 + 6 = 36 degrees, and 50 gives 81, cut to 75. The outer max keeps a low
    // ceiling from pushing the limit below max_angle.
    angle_limit = std::min(std::max(params.carry_factor * previous_angle + params.carry_angle, params.max_angle),
                           std::max(params.max_angle, params.carry_angle_ceiling));
    distance_limit =
        std::min(std::max(params.carry_factor * previous_distance + params.carry_distance, params.max_distance),
                 std::max(params.max_distance, params.carry_distance_ceiling));
  }

  // 10. Verdict.
  if (!(params.blend_through && params.blend_alone && m.eligible_older == 0 && m.eligible_newer == 0)) {
    // When both blend switches are on and neither frame has eligible draws, this block is skipped
    // and the match is accepted. Otherwise the first failing test gives the reason. With the
    // defaults and 100 draws on the smaller side, 50 matches pass, 30 pass only if agreement is at
    // least 0.5, and 5 are refused whatever the agreement.
    const float smaller = static_cast<float>(std::min(m.eligible_older, m.eligible_newer));
    const auto matched = static_cast<float>(m.matched);
    if (m.eligible_newer == 0 || m.matched == 0) {
      m.reason = kNothingToBlend;
    } else if (smaller * params.match_fraction > matched &&
               (smaller * params.match_floor > matched || params.agreement_fraction > m.agreement)) {
      m.reason = kFewDrawsMatch;
    } else if (m.camera_valid && m.camera_angle > angle_limit) {
      m.reason = kCameraTurned;
    } else if (m.camera_valid && m.camera_distance > distance_limit) {
      m.reason = kCameraMoved;
    }
  }

  // 11. What the next match carries over.
  m.continued = (m.reason == nullptr && m.camera_valid &&
                 (m.camera_angle > params.max_angle || m.camera_distance > params.max_distance))
                    ? 1
                    : 0;
  // A refused match still stores its motion below, but this flag stops it from raising the next
  // limits.
  previous_accepted = m.reason == nullptr ? 1 : 0;
  previous_angle = m.camera_valid ? m.camera_angle : 0.0f;
  previous_distance = m.camera_valid ? m.camera_distance : 0.0f;
  return m;
}

}  // namespace velmora::gpu
