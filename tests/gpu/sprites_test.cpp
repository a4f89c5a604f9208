// Sprites: corners of a pair, the UV clamp rectangle of through-mode quads,
// and the view-facing corners of 3D sprites, whose projections must cover
// exactly the screen rectangle of the two projected vertices.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/env.h"
#include "gpu/draw_geometry.h"
#include "gpu/sprites.h"

namespace velmora::gpu {
namespace {

// Turns sprite draws into triangle lists and checks positions, texture coordinates, colours and
// clamp limits vertex by vertex. Through-mode draws go through expand_through, which derives the
// flags, expands to triangles and then writes the clamp rectangle into nx, ny, nz and w, the
// fields that otherwise carry the normal. The 3D cases call expand_to_triangles directly, then
// project the resulting object-space corners with the local matrix helpers and compare them with
// the projected input pair. Expansion has to come before clamping, because the clamp step works on
// the finished list.
DecodedVertex sprites_at(float x, float y, float z, float u, float v, std::uint32_t colour = 0xFF00FF00u) {
  DecodedVertex d;
  d.x = x;
  d.y = y;
  d.z = z;
  d.u = u;
  d.v = v;
  d.nx = 0.25f;
  d.colour = colour;
  return d;
}

DrawCall through_sprites(std::vector<DecodedVertex> vertices, std::uint16_t width = 64, std::uint16_t height = 32) {
  DrawCall draw;
  draw.prim = kPrimSprites;
  draw.through = 1;
  draw.has_colour = 1;
  draw.texture.enabled = 1;
  draw.texture.width = width;
  draw.texture.height = height;
  draw.vertices = std::move(vertices);
  // Counted after the move, from the vector the draw now owns; the parameter has been moved from
  // by then.
  draw.count = static_cast<std::uint32_t>(draw.vertices.size());
  return draw;
}

// The expanded and clamped list of a through-mode draw.
std::vector<GpuVertex> expand_through(const DrawCall& draw) {
  std::vector<GpuVertex> list;
  const DrawFlags flags = derive_draw_flags(draw);
  // A non-fatal check, because ASSERT_TRUE needs a function returning void. Callers that index the
  // list check its size themselves where a short list is the point of the case.
  EXPECT_TRUE(expand_to_triangles(draw, flags.material_colour, list));
  prepare_uv_clamps(draw, flags, list);
  return list;
}

// The limits sit in the normal and w: nx and ny are the low u and v, nz and w the high u and v.
// Requiring the sentinel in all four makes a partly written rectangle fail too.
bool unclamped(const GpuVertex& v) {
  return v.nx == kNoClampLow && v.ny == kNoClampLow && v.nz == kNoClampHigh && v.w == kNoClampHigh;
}

TEST(Sprites, APairBecomesTwoTrianglesWithAClampRectangle) {
  const DrawCall draw = through_sprites({sprites_at(10, 20, 0.5f, 0, 0, 1), sprites_at(74, 52, 0.25f, 64, 32, 2)});
  const std::vector<GpuVertex> list = expand_through(draw);
  ASSERT_EQ(list.size(), 6u);
  // Each row is x, y, u, v, going round from the first vertex. The order below splits the
  // rectangle along the diagonal from corner 0 to corner 2.
  const float corners[4][4] = {{10, 20, 0, 0}, {74, 20, 64, 0}, {74, 52, 64, 32}, {10, 52, 0, 32}};
  const int order[6] = {0, 1, 2, 0, 2, 3};
  for (int i = 0; i < 6; ++i) {
    const float* c = corners[order[i]];
    EXPECT_EQ(list[i].x, c[0]) << i;
    EXPECT_EQ(list[i].y, c[1]) << i;
    // Depth is flat and comes from the second vertex: 0.25, not the first one's 0.5.
    EXPECT_EQ(list[i].z, 0.25f) << i;
    EXPECT_EQ(list[i].u, c[2]) << i;
    EXPECT_EQ(list[i].v, c[3]) << i;
    EXPECT_EQ(list[i].colour, 2u) << i;  // the second vertex's colour
    // The limits lie half a pixel's step inside the texture range. Here 64 texels over 74 - 10 =
    // 64 pixels is a step of 1, so u runs from 0 + 0.5 to 64 - 0.5 = 63.5, and v likewise from 0.5
    // to 31.5.
    EXPECT_EQ(list[i].nx, 0.5f) << i;
    EXPECT_EQ(list[i].ny, 0.5f) << i;
    EXPECT_EQ(list[i].nz, 63.5f) << i;
    EXPECT_EQ(list[i].w, 31.5f) << i;
  }
}

TEST(Sprites, TheMaterialColourReplacesTheSecondVertexColour) {
  DrawCall draw = through_sprites({sprites_at(0, 0, 0, 0, 0, 1), sprites_at(8, 8, 0, 8, 8, 2)});
  draw.has_colour = 0;
  draw.material_ambient = 0x11223344u;
  const std::vector<GpuVertex> list = expand_through(draw);
  for (const GpuVertex& v : list) EXPECT_EQ(v.colour, 0x11223344u);
}

TEST(Sprites, OnlyTexturedRectanglesInsideTheTextureAreClamped) {
  // Mirrored: the first u is the larger.
  std::vector<GpuVertex> list = expand_through(through_sprites({sprites_at(0, 0, 0, 64, 0), sprites_at(32, 16, 0, 0, 32)}));
  // 64 texels over 32 pixels is a step of 2, so the inset is 1 and u is held to 1..63. The low
  // limit stays the smaller number although u falls from left to right; v, 32 texels over 16
  // pixels, gets 1..31.
  EXPECT_EQ(list[0].nx, 1.0f);
  EXPECT_EQ(list[0].nz, 63.0f);
  EXPECT_EQ(list[0].ny, 1.0f);
  EXPECT_EQ(list[0].w, 31.0f);
  // u runs past the texture width.
  list = expand_through(through_sprites({sprites_at(0, 0, 0, 0, 0), sprites_at(32, 16, 0, 65, 32)}));
  for (const GpuVertex& v : list) EXPECT_TRUE(unclamped(v));
  // Less than a pixel wide.
  list = expand_through(through_sprites({sprites_at(0, 0, 0, 0, 0), sprites_at(0.5f, 16, 0, 8, 32)}));
  for (const GpuVertex& v : list) EXPECT_TRUE(unclamped(v));
  // Untextured, and clears.
  DrawCall plain = through_sprites({sprites_at(0, 0, 0, 0, 0), sprites_at(32, 16, 0, 8, 8)});
  plain.texture.enabled = 0;
  for (const GpuVertex& v : expand_through(plain)) EXPECT_TRUE(unclamped(v));
  // Texturing goes back on so that clear mode alone is what prevents the clamp.
  plain.texture.enabled = 1;
  plain.clear_mode = 1;
  for (const GpuVertex& v : expand_through(plain)) EXPECT_TRUE(unclamped(v));
  // Outside through mode the normals stay normals.
  plain.clear_mode = 0;
  plain.through = 0;
  for (const GpuVertex& v : expand_through(plain)) {
    // 0.25 is the nx that sprites_at gives its vertices; seeing it here shows that the clamp step
    // did not overwrite it.
    EXPECT_EQ(v.nx, 0.25f);
    EXPECT_EQ(v.w, 1.0f);
  }
}

TEST(Sprites, AFourVertexStripIsClampedLikeASprite) {
  DrawCall strip = through_sprites({sprites_at(0, 0, 0, 0, 0), sprites_at(16, 0, 0, 16, 0), sprites_at(0, 16, 0, 0, 16), sprites_at(16, 16, 0, 16, 16)});
  strip.prim = kPrimStrip;
  std::vector<GpuVertex> list = expand_through(strip);
  ASSERT_EQ(list.size(), 6u);
  for (const GpuVertex& v : list) {
    EXPECT_EQ(v.nx, 0.5f);
    EXPECT_EQ(v.w, 15.5f);
  }
  // A fifth strip vertex adds a third triangle. The nine vertices are no longer a single
  // rectangle, so even the first six stay unclamped.
  strip.vertices.push_back(sprites_at(16, 32, 0, 16, 32));
  list = expand_through(strip);
  ASSERT_EQ(list.size(), 9u);
  for (const GpuVertex& v : list) EXPECT_TRUE(unclamped(v));
}

TEST(Sprites, AnOddVertexCountIgnoresTheLastVertex) {
  const DrawCall draw = through_sprites({sprites_at(0, 0, 0, 0, 0), sprites_at(8, 8, 0, 8, 8), sprites_at(100, 100, 0, 0, 0)});
  std::vector<GpuVertex> list;
  ASSERT_TRUE(expand_to_triangles(draw, false, list));
  EXPECT_EQ(list.size(), 6u);
  // The leftover vertex lies at x = 100, so it would show up here if it reached the list.
  for (const GpuVertex& v : list) EXPECT_LE(v.x, 8.0f);
}

TEST(Sprites, ClampNeedsSixVerticesFormingARectangle) {
  std::vector<GpuVertex> list = expand_through(through_sprites({sprites_at(0, 0, 0, 0, 0), sprites_at(8, 8, 0, 8, 8)}));
  // Puts the sentinel back in nx, so that a write by the direct calls below can be seen.
  for (GpuVertex& v : list) v.nx = kNoClampLow;
  std::vector<GpuVertex> skewed = list;
  skewed[5].x = 3.0f;  // not on either edge
  clamp_sprite_uvs(skewed, 0, 64, 32);
  for (const GpuVertex& v : skewed) EXPECT_EQ(v.nx, kNoClampLow);
  // The second argument is the first vertex to look at: from index 1 the six-entry list has five
  // left, which is too few.
  clamp_sprite_uvs(list, 1, 64, 32);  // fewer than six from vertex 1
  for (const GpuVertex& v : list) EXPECT_EQ(v.nx, kNoClampLow);
}

// Column-vector matrices in memory order: element c * 4 + r is row r, column c.
Mat4 sprites_perspective(float fov_y, float aspect, float near_z, float far_z) {
  const float f = 1.0f / std::tan(fov_y / 2.0f);
  Mat4 m{};
  m[0] = f / aspect;
  m[5] = f;
  // With m[14] this maps eye z = -near_z to -1 and -far_z to +1 after the divide. The -1 in m[11]
  // makes w equal to -z, so w is positive for points in front of a camera looking down -z.
  m[10] = (far_z + near_z) / (near_z - far_z);
  m[11] = -1.0f;
  m[14] = 2.0f * far_z * near_z / (near_z - far_z);
  return m;
}

Mat4 rotation(float yaw, float pitch, float roll) {
  const float cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
  const float cr = std::cos(roll), sr = std::sin(roll);
  Mat4 ry = identity_matrix(), rx = identity_matrix(), rz = identity_matrix();
  ry[0] = cy, ry[2] = -sy, ry[8] = sy, ry[10] = cy;
  rx[5] = cp, rx[6] = sp, rx[9] = -sp, rx[10] = cp;
  rz[0] = cr, rz[1] = sr, rz[4] = -sr, rz[5] = cr;
  return multiply(multiply(ry, rx), rz);
}

std::array<float, 2> project_ndc(const Mat4& world_view, const Mat4& p, const GpuVertex& v) {
  const Vec3 e = transform_point({v.x, v.y, v.z}, world_view);
  const float x = e[0] * p[0] + e[1] * p[4] + e[2] * p[8] + p[12];
  const float y = e[0] * p[1] + e[1] * p[5] + e[2] * p[9] + p[13];
  // Rows are multiplied out by hand, apart from the code under test. The depth row is left out
  // because callers compare screen positions; w must not be zero.
  const float w = e[0] * p[3] + e[1] * p[7] + e[2] * p[11] + p[15];
  return {x / w, y / w};
}

DrawCall sprite_3d(const Mat4& world, const Mat4& view, const Mat4& projection, const DecodedVertex& a,
                   const DecodedVertex& b) {
  DrawCall draw;
  draw.prim = kPrimSprites;
  draw.has_colour = 1;
  std::copy(world.begin(), world.end(), draw.world);
  std::copy(view.begin(), view.end(), draw.view);
  std::copy(projection.begin(), projection.end(), draw.projection);
  draw.vertices = {a, b};
  draw.count = 2;
  return draw;
}

TEST(Sprites, ViewFacingCornersCoverTheProjectedRectangle) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> angle(-3.1f, 3.1f);
  std::uniform_real_distribution<float> offset(-1.0f, 1.0f);
  const Mat4 projection = sprites_perspective(1.0f, 480.0f / 272.0f, 0.5f, 500.0f);
  int checked = 0;
  for (int round = 0; round < 200; ++round) {
    const Mat4 camera = rotation(angle(rng), angle(rng) / 2.0f, angle(rng) / 4.0f);
    Mat4 view = camera;
    // The sprite's centre lies 20 units in front of the camera.
    Mat4 world = identity_matrix();
    const Mat4 camera_inverse = [&] {
      Mat4 inverse;
      invert_affine(camera, inverse);
      return inverse;
    }();
    // The centre is chosen in view space, at z = -20, and carried back to world space, so the
    // sprite is in view whichever way the camera turned.
    const Vec3 centre = transform_point({offset(rng), offset(rng), -20.0f}, camera_inverse);
    world[12] = centre[0];
    world[13] = centre[1];
    world[14] = centre[2];
    // a.x lies in -3..-1 and b.x is 2, while b.y lies in 0..2 above a.y = -1.5, so the pair keeps
    // its left-right and up-down order in object space. No vertex is more than 4 units from the
    // centre, which keeps both well beyond the near plane at 0.5.
    const DecodedVertex a = sprites_at(-2.0f + offset(rng), -1.5f, offset(rng), 0, 0);
    const DecodedVertex b = sprites_at(2.0f, 1.0f + offset(rng), offset(rng), 1, 1);
    const DrawCall draw = sprite_3d(world, view, projection, a, b);
    std::vector<GpuVertex> list;
    ASSERT_TRUE(expand_to_triangles(draw, false, list));
    ASSERT_EQ(list.size(), 6u);
    const Mat4 world_view = multiply(world, view);
    const auto pa = project_ndc(world_view, projection, to_gpu_vertex(a, false, 0));
    const auto pb = project_ndc(world_view, projection, to_gpu_vertex(b, false, 0));
    // Mixing the x of one projected vertex with the y of the other gives the screen rectangle, in
    // the same corner order as the through-mode case.
    const std::array<float, 2> wanted[4] = {{pa[0], pa[1]}, {pb[0], pa[1]}, {pb[0], pb[1]}, {pa[0], pb[1]}};
    const int order[6] = {0, 1, 2, 0, 2, 3};
    for (int i = 0; i < 6; ++i) {
      const auto got = project_ndc(world_view, projection, list[i]);
      EXPECT_NEAR(got[0], wanted[order[i]][0], 1e-4f) << "round " << round << " vertex " << i;
      EXPECT_NEAR(got[1], wanted[order[i]][1], 1e-4f) << "round " << round << " vertex " << i;
      // All corners lie sprites_at the second vertex's view depth.
      EXPECT_NEAR(transform_point({list[i].x, list[i].y, list[i].z}, world_view)[2],
                  transform_point({b.x, b.y, b.z}, world_view)[2], 1e-3f);
    }
    ++checked;
  }
  EXPECT_EQ(checked, 200);
}

TEST(Sprites, ASpriteBehindTheCameraKeepsItsObjectSpaceCorners) {
  const Mat4 projection = sprites_perspective(1.0f, 480.0f / 272.0f, 0.5f, 500.0f);
  Mat4 world = identity_matrix();
  world[14] = 10.0f;  // behind a camera looking down -z
  // View depths are 10 and 11, so w would be -10 and -11 and the pair has no usable projection.
  // The corners then come straight from the object-space x and y, at the second vertex's z of 1.
  const DrawCall draw = sprite_3d(world, identity_matrix(), projection, sprites_at(0, 0, 0, 0, 0), sprites_at(4, 2, 1, 1, 1));
  std::vector<GpuVertex> list;
  ASSERT_TRUE(expand_to_triangles(draw, false, list));
  EXPECT_EQ(list[0].x, 0.0f);
  EXPECT_EQ(list[0].y, 0.0f);
  EXPECT_EQ(list[0].z, 1.0f);
  EXPECT_EQ(list[1].x, 4.0f);
  EXPECT_EQ(list[5].y, 2.0f);
}

TEST(Sprites, ObjectSpaceSwitchKeepsTheCorners) {
  ::setenv(env_name("OBJECT_SPACE_SPRITES").c_str(), "", 1);
  const Mat4 projection = sprites_perspective(1.0f, 480.0f / 272.0f, 0.5f, 500.0f);
  // Turned and in front of the camera, so view-facing corners would differ from the plain
  // object-space ones expected below.
  Mat4 world = rotation(0.7f, 0.2f, 0.0f);
  world[14] = -20.0f;
  const DrawCall draw = sprite_3d(world, identity_matrix(), projection, sprites_at(0, 0, 0, 0, 0), sprites_at(4, 2, 1, 1, 1));
  std::vector<GpuVertex> list;
  ASSERT_TRUE(expand_to_triangles(draw, false, list));
  EXPECT_EQ(list[0].x, 0.0f);
  EXPECT_EQ(list[0].z, 1.0f);
  EXPECT_EQ(list[1].x, 4.0f);
}

}  // namespace
}  // namespace velmora::gpu
