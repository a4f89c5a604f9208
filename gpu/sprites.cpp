/*
 * Expands two-vertex sprites into six-vertex triangle pairs and computes the UV limits of
 * through-mode quads. A SpriteView is made once per draw and handed to the expansion of each pair,
 * which turns the rectangle towards the camera only when the view says so. The clamp step runs
 * afterwards on the finished list and relies on its grouping into sixes.
 */
#include "gpu/sprites.h"

#include <algorithm>

#include "base/switches.h"

namespace velmora::gpu {
namespace {

bool object_space_sprites() {
  static CachedFlag flag("OBJECT_SPACE_SPRITES");
  return flag.get();
}

bool no_sprite_clamp() {
  static CachedFlag flag("NO_SPRITE_CLAMP");
  return flag.get();
}

struct SpriteClip {
  float x, y, w;
};

// Clip-space position of a view-space point without z, since the callers need only x/w and y/w.
SpriteClip project(const Mat4& p, const Vec3& e) {
  return {e[0] * p[0] + e[1] * p[4] + e[2] * p[8] + p[12], e[0] * p[1] + e[1] * p[5] + e[2] * p[9] + p[13],
          e[0] * p[3] + e[1] * p[7] + e[2] * p[11] + p[15]};
}

// Moves corners 1, 2 and 4 into the plane at b's view depth so that they
// project onto the screen rectangle of a and b; leaves them when a vertex is
// behind the camera or the projection is degenerate there.
void face_camera(GpuVertex& c1, GpuVertex& c2, GpuVertex& c4, const DecodedVertex& a, const DecodedVertex& b,
                 const SpriteView& view) {
  const Vec3 ea = transform_point({a.x, a.y, a.z}, view.world_view);
  const Vec3 eb = transform_point({b.x, b.y, b.z}, view.world_view);
  const SpriteClip pa = project(view.projection, ea);
  const SpriteClip pb = project(view.projection, eb);
  // Written as a negated comparison so that a NaN w is refused along with zero and negative ones.
  if (!(pa.w > 0.0f) || !(pb.w > 0.0f)) return;
  const float ax = pa.x / pa.w, ay = pa.y / pa.w;
  const float bx = pb.x / pb.w, by = pb.y / pb.w;
  const auto p1 = unproject_to_model(view.projection, view.inverse_world_view, ax, ay, eb[2]);
  // Corner 2 pairs b's screen x with a's screen y, and corner 4 the reverse. Corner 3 needs no
  // move, being b itself, already at this depth.
  const auto p2 = unproject_to_model(view.projection, view.inverse_world_view, bx, ay, eb[2]);
  const auto p4 = unproject_to_model(view.projection, view.inverse_world_view, ax, by, eb[2]);
  // All three points are solved before any corner is written, so a failure leaves the sprite
  // unmoved rather than half moved.
  if (!p1 || !p2 || !p4) return;
  c1.x = (*p1)[0], c1.y = (*p1)[1], c1.z = (*p1)[2];
  c2.x = (*p2)[0], c2.y = (*p2)[1], c2.z = (*p2)[2];
  c4.x = (*p4)[0], c4.y = (*p4)[1], c4.z = (*p4)[2];
}

}  // namespace

SpriteView make_sprite_view(const DrawCall& draw) {
  SpriteView view;
  // The default view has view_facing false, so its matrices are not read by append_sprite.
  if (draw.through || object_space_sprites()) return view;
  view.world_view = multiply(to_mat4(draw.world), to_mat4(draw.view));
  if (!invert_affine(view.world_view, view.inverse_world_view)) return view;
  view.projection = to_mat4(draw.projection);
  view.view_facing = true;
  return view;
}

void append_sprite(std::vector<GpuVertex>& out, const DecodedVertex& a, const DecodedVertex& b,
                   bool material_colour, std::uint32_t material, const SpriteView& view) {
  // Every corner starts as a copy of b, so colour, normal and depth come from the second vertex.
  // With a at (10, 20) and b at (110, 70), corners 1 to 4 are (10, 20), (110, 20), (110, 70) and
  // (10, 70).
  const GpuVertex c3 = to_gpu_vertex(b, material_colour, material);
  GpuVertex c1 = c3, c2 = c3, c4 = c3;
  c1.x = a.x, c1.y = a.y, c1.u = a.u, c1.v = a.v;
  c2.y = a.y, c2.v = a.v;
  c4.x = a.x, c4.u = a.u;
  if (view.view_facing) face_camera(c1, c2, c4, a, b, view);
  out.push_back(c1);
  out.push_back(c2);
  out.push_back(c3);
  out.push_back(c1);
  out.push_back(c3);
  out.push_back(c4);
}

void prepare_uv_clamps(const DrawCall& draw, const DrawFlags& flags, std::vector<GpuVertex>& list) {
  if (!flags.through) return;
  // Normal and w carry the clamp rectangle here, so whatever the list held in them is overwritten,
  // even for draws that get no real clamp.
  for (GpuVertex& v : list) {
    v.nx = kNoClampLow;
    v.ny = kNoClampLow;
    v.nz = kNoClampHigh;
    v.w = kNoClampHigh;
  }
  if (no_sprite_clamp() || !flags.textured || flags.clear) return;
  // Four strip or fan elements make two triangles, the same six vertices as one sprite.
  const bool quad = (draw.prim == kPrimStrip || draw.prim == kPrimFan) && flags.element_count == 4;
  if (draw.prim != kPrimSprites && !quad) return;
  const float width = draw.texture.width;
  const float height = draw.texture.height;
  for (std::size_t start = 0; start + 6 <= list.size(); start += 6) clamp_sprite_uvs(list, start, width, height);
}

void clamp_sprite_uvs(std::vector<GpuVertex>& list, std::size_t first, float texture_width, float texture_height) {
  if (list.size() < first + 6) return;
  GpuVertex* v = list.data() + first;
  float min_x = v[0].x, max_x = v[0].x, min_y = v[0].y, max_y = v[0].y;
  for (int i = 1; i < 6; ++i) {
    min_x = std::min(min_x, v[i].x);
    max_x = std::max(max_x, v[i].x);
    min_y = std::min(min_y, v[i].y);
    max_y = std::max(max_y, v[i].y);
  }
  // Besides refusing slivers and NaN, this keeps the divisions for du and dv away from zero.
  if (!(max_x - min_x >= 1.0f) || !(max_y - min_y >= 1.0f)) return;
  bool have_left = false, have_right = false, have_top = false, have_bottom = false;
  float u_left = 0, u_right = 0, v_top = 0, v_bottom = 0;
  // Stores the first value seen on an edge and then demands exactly that value from the edge's
  // other vertices.
  const auto same = [](bool& have, float& value, float next) {
    if (!have) {
      have = true;
      value = next;
      return true;
    }
    return value == next;
  };
  for (int i = 0; i < 6; ++i) {
    const bool left = v[i].x == min_x, right = v[i].x == max_x;
    const bool top = v[i].y == min_y, bottom = v[i].y == max_y;
    // Each vertex must be a corner of the bounding box. Together with the edge checks this also
    // refuses a texture turned by 90 degrees, where u changes along the left edge.
    if ((!left && !right) || (!top && !bottom)) return;
    if (left && !same(have_left, u_left, v[i].u)) return;
    if (right && !same(have_right, u_right, v[i].u)) return;
    if (top && !same(have_top, v_top, v[i].v)) return;
    if (bottom && !same(have_bottom, v_bottom, v[i].v)) return;
  }
  const float u_low = std::min(u_left, u_right), u_high = std::max(u_left, u_right);
  const float v_low = std::min(v_top, v_bottom), v_high = std::max(v_top, v_bottom);
  if (!(u_low >= 0.0f) || !(v_low >= 0.0f) || !(u_high <= texture_width) || !(v_high <= texture_height)) return;
  // Half a pixel's worth of texels: u from 0 to 50 over 100 pixels gives du 0.25 and limits 0.25
  // and 49.75. As the quad is at least one pixel wide, the low limit cannot pass the high one; at
  // exactly one pixel they meet in the middle.
  const float du = (u_high - u_low) * 0.5f / (max_x - min_x);
  const float dv = (v_high - v_low) * 0.5f / (max_y - min_y);
  for (int i = 0; i < 6; ++i) {
    v[i].nx = u_low + du;
    v[i].ny = v_low + dv;
    v[i].nz = u_high - du;
    v[i].w = v_high - dv;
  }
}

}  // namespace velmora::gpu
