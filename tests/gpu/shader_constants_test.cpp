// The shader constants of a draw: the push constants, the Environment and
// Object blocks with their reuse within a frame, the fill-aspect correction,
// and the viewport, scissor and blend constants.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/env.h"
#include "base/switches.h"
#include "gpu/shader_constants.h"

namespace velmora::gpu {
namespace {

// The loop's step of 5 visits elements 0, 5, 10 and 15, the diagonal of a 16-element matrix, so
// world, view and projection all get the identity diagonal. Tests start from this draw and change
// just the fields they look at.
DrawCall plain_draw() {
  DrawCall draw;
  draw.prim = 3;
  draw.vertices.resize(3);
  draw.count = 3;
  for (int i = 0; i < 16; i += 5) draw.world[i] = draw.view[i] = draw.projection[i] = 1.0f;
  return draw;
}

// The guest rectangle is centre minus offset, plus and minus the scale: x runs from 2048 - 1808 -
// 240 = 0 to 480, and y starts at 2048 - 1912 + 136 = 272 with a height of -272. A 960x544 target
// doubles both, giving y 544 and height -544. Depth runs from (32767.5 + 32767.5) / 65535 = 1 down
// to 0, the reversed range.
TEST(ShaderConstants, ViewportFollowsTheGuestViewport) {
  DrawCall draw = plain_draw();
  draw.viewport_scale_x = 240.0f;
  draw.viewport_scale_y = -136.0f;
  draw.viewport_center_x = 2048.0f;
  draw.viewport_center_y = 2048.0f;
  draw.offset_x = 1808.0f;
  draw.offset_y = 1912.0f;
  draw.viewport_scale_z = -32767.5f;
  draw.viewport_center_z = 32767.5f;
  const VkViewport v = draw_viewport(draw, derive_draw_flags(draw), {960, 544});
  EXPECT_EQ(v.x, 0.0f);
  EXPECT_EQ(v.y, 544.0f);
  EXPECT_EQ(v.width, 960.0f);
  EXPECT_EQ(v.height, -544.0f);
  EXPECT_EQ(v.minDepth, 1.0f);
  EXPECT_EQ(v.maxDepth, 0.0f);

  // Through mode covers the whole target, and its vertices' 16-bit z is
  // their depth: the reversed depth range does not turn it round.
  draw.through = 1;
  // The flags are derived again because they depend on the fields just changed; the ones from the
  // first call would still describe a transformed draw.
  const VkViewport t = draw_viewport(draw, derive_draw_flags(draw), {960, 544});
  EXPECT_EQ(t.x, 0.0f);
  EXPECT_EQ(t.y, 0.0f);
  EXPECT_EQ(t.width, 960.0f);
  EXPECT_EQ(t.height, 544.0f);
  EXPECT_EQ(t.minDepth, 0.0f);
  EXPECT_EQ(t.maxDepth, 1.0f);

  // A clear writes its vertices' z as it is, transformed or not: a depth
  // clear to 0 stays 0 under the reversed range.
  for (const std::uint8_t through : {0, 1}) {
    draw.through = through;
    draw.clear_mode = 1;
    const VkViewport c = draw_viewport(draw, derive_draw_flags(draw), {960, 544});
    EXPECT_EQ(c.minDepth, 0.0f) << int(through);
    EXPECT_EQ(c.maxDepth, 1.0f) << int(through);
  }
}

// The guest corners are inclusive, so a rectangle from 0 to 479 is 480 wide. The tests scale it by
// the ratio of the render size to 480x272.
TEST(ShaderConstants, ScissorScalesTheGuestRectangle) {
  struct Case {
    std::uint32_t x1, y1, x2, y2;
    VkExtent2D render;
    VkRect2D expected;
  };
  // The second and third cases have their end before their start and still give one guest pixel,
  // which is 2x2 at double size. The fourth lies past the right edge: both x values clamp to 479
  // and y2 clamps to 271, leaving a column of 1x272. The last scales by 720 / 480 = 1.5, so x 100
  // becomes 150 and the width of 100 becomes 150.
  const Case cases[] = {
      {0, 0, 479, 271, {960, 544}, {{0, 0}, {960, 544}}},
      {10, 5, 5, 2, {480, 272}, {{10, 5}, {1, 1}}},
      {10, 5, 5, 2, {960, 544}, {{20, 10}, {2, 2}}},
      {600, 0, 700, 300, {480, 272}, {{479, 0}, {1, 272}}},
      {100, 50, 199, 99, {720, 408}, {{150, 75}, {150, 75}}},
  };
  for (const Case& c : cases) {
    DrawCall draw = plain_draw();
    draw.scissor_x1 = c.x1;
    draw.scissor_y1 = c.y1;
    draw.scissor_x2 = c.x2;
    draw.scissor_y2 = c.y2;
    const VkRect2D r = draw_scissor(draw, c.render);
    EXPECT_EQ(r.offset.x, c.expected.offset.x) << c.x1;
    EXPECT_EQ(r.offset.y, c.expected.offset.y) << c.x1;
    EXPECT_EQ(r.extent.width, c.expected.extent.width) << c.x1;
    EXPECT_EQ(r.extent.height, c.expected.extent.height) << c.x1;
  }
}

// The fixed colours are packed with red in the low byte: 0x00FF8000 is red 0, green 0x80 = 128 and
// blue 0xFF. Factor 10 returns blend_fix_a and factor 16 returns blend_fix_b, both with alpha 1.
TEST(ShaderConstants, BlendConstantsTakeTheFixedColourOfTheSourceFactor) {
  DrawCall draw = plain_draw();
  draw.blend_fix_a = 0x00FF8000u;
  draw.blend_fix_b = 0x000000FFu;
  EXPECT_EQ(blend_constants(draw, 10), (std::array<float, 4>{0.0f, 128.0f / 255.0f, 1.0f, 1.0f}));
  EXPECT_EQ(blend_constants(draw, 16), (std::array<float, 4>{1.0f, 0.0f, 0.0f, 1.0f}));
}

TEST(ShaderConstants, FillModeWidensThePerspectiveProjection) {
  DrawCall draw = plain_draw();
  Mat4 projection{};
  // Distinct values in every element show exactly which ones the correction touches. Element 11
  // becomes 12, and being non-zero it marks the matrix as a perspective one.
  for (int i = 0; i < 16; ++i) projection[i] = float(i + 1);
  const Mat4 before = projection;
  AspectFill fill{true, kAspectModeFill, 1280, 544};
  ASSERT_TRUE(apply_fill_aspect(projection, derive_draw_flags(draw), fill));
  for (int i = 0; i < 16; ++i) {
    // These four elements produce clip x in a column-major matrix. The factor is the guest aspect
    // over the window's: (480 / 272) / (1280 / 544) = 0.75, so x shrinks and the wider window
    // shows more at the sides.
    const bool scaled = i == 0 || i == 4 || i == 8 || i == 12;
    EXPECT_NEAR(projection[i], scaled ? before[i] * 0.75f : before[i], 1e-5f) << i;
  }
  // With element 11 at 0, w no longer depends on z. Such an orthographic matrix must come back
  // untouched, or flat screens would be squeezed.
  Mat4 ortho = before;
  ortho[11] = 0.0f;
  EXPECT_FALSE(apply_fill_aspect(ortho, derive_draw_flags(draw), fill));
  EXPECT_EQ(ortho[0], 1.0f);
  // One matrix goes through all the refusals below and is compared once at the end, so a change
  // made by any of them is caught there.
  Mat4 same = before;
  EXPECT_FALSE(apply_fill_aspect(same, derive_draw_flags(draw), {false, kAspectModeFill, 1280, 544}));
  EXPECT_FALSE(apply_fill_aspect(same, derive_draw_flags(draw), {true, 1, 1280, 544}));
  // A window height of 0 has no aspect ratio and must be refused before anything is divided by it.
  EXPECT_FALSE(apply_fill_aspect(same, derive_draw_flags(draw), {true, kAspectModeFill, 1280, 0}));
  draw.through = 1;
  EXPECT_FALSE(apply_fill_aspect(same, derive_draw_flags(draw), fill));
  // Through mode goes off again so that the switch is the one remaining reason for the next call
  // to refuse.
  draw.through = 0;
  ::setenv(env_name("NO_ASPECT_FILL").c_str(), "", 1);
  reset_cached_switches();  // the switch is read once
  EXPECT_FALSE(apply_fill_aspect(same, derive_draw_flags(draw), fill));
  EXPECT_EQ(same, before);
}

TEST(ShaderConstants, PushHoldsTheTransformAndTheDrawState) {
  DrawCall draw = plain_draw();
  Mat4 world = identity_matrix(), view = identity_matrix(), projection = identity_matrix();
  world[12] = 3.0f;  // move x by 3
  view[5] = 2.0f;    // then scale y by 2
  view[14] = -5.0f;  // and move z by -5
  projection[11] = -1.0f;
  projection[15] = 0.0f;
  std::copy(world.begin(), world.end(), draw.world);
  std::copy(view.begin(), view.end(), draw.view);
  draw.lighting_enabled = 1;
  draw.fog_enabled = 1;
  draw.texture.enabled = 1;
  draw.texture.wrap_u = 1;
  draw.texture.function = 3;
  draw.texture.function_alpha = 0;
  draw.texture.scale_u = 0.5f;
  draw.texture.offset_v = 0.25f;
  draw.alpha_test = 1;
  draw.alpha_func = 6;
  draw.alpha_ref = 0x80;
  draw.alpha_mask = 0x3C;
  draw.texture.env_colour = 0x123456;
  draw.texture.function_double = 1;
  // These flags also serve the second push further down, which is built after the draw has
  // changed. The values that differ there therefore come from the draw itself and not from the
  // flags.
  const DrawFlags flags = derive_draw_flags(draw);
  const Mat4 world_view = world_view_matrix(draw);
  const Push push = make_push(draw, flags, world_view, projection);
  // The point (1, 1, 1) goes to view (4, 2, -4), then to clip (4, 2, -4, 4).
  const float* t = push.transform;
  const float p[4] = {1, 1, 1, 1};
  float clip[4];
  // The transform is column-major, so output r sums elements r, 4 + r, 8 + r and 12 + r. For w the
  // projection's element 11 of -1 gives minus the view z, which is 4.
  for (int r = 0; r < 4; ++r) clip[r] = p[0] * t[r] + p[1] * t[4 + r] + p[2] * t[8 + r] + p[3] * t[12 + r];
  EXPECT_EQ(clip[0], 4.0f);
  EXPECT_EQ(clip[1], 2.0f);
  EXPECT_EQ(clip[2], -4.0f);
  EXPECT_EQ(clip[3], 4.0f);
  // The environment colour and the alpha-test mask ride in viewport.x and y.
  EXPECT_EQ(std::vector<float>(push.viewport, push.viewport + 4), (std::vector<float>{0x123456, 0x3C, 0, 3}));
  // The first value adds 1 for an enabled texture and 2 for clamping u. The second is function 3
  // plus 512 for colour only (function_alpha 0) plus 1024 for doubling. The alpha reference 0x80 =
  // 128 and the alpha function 6 follow.
  EXPECT_EQ(std::vector<float>(push.texture_params, push.texture_params + 4),
            (std::vector<float>{3, 3 + 512 + 1024, 128, 6}));
  EXPECT_EQ(std::vector<float>(push.uv_transform, push.uv_transform + 4), (std::vector<float>{0.5f, 1, 0, 0.25f}));
  // This is the z row of the world-view matrix, elements 2, 6, 10 and 14, from which a point's
  // view z follows: 1 x 1 - 5 = -4 for the point above.
  EXPECT_EQ(std::vector<float>(push.view_z, push.view_z + 4), (std::vector<float>{0, 0, 1, -5}));

  draw.texture.function_alpha = 1;
  draw.texture.wrap_v = 1;
  draw.texture.function_double = 0;
  draw.alpha_test = 0;
  // Without the alpha test: function 1 (always), since 0 keeps nothing.
  const Push other = make_push(draw, flags, world_view, projection);
  // Clamping v adds 4, so the first value is 1 + 2 + 4 = 7. With function_alpha 1 and no doubling
  // the second is the bare function 3.
  EXPECT_EQ(std::vector<float>(other.texture_params, other.texture_params + 4), (std::vector<float>{7, 3, 0, 1}));
  EXPECT_EQ(other.viewport[1], 0.0f);
}

// Through-mode texture coordinates count texels, so the scale is one over the texture size: 1 /
// 256 = 0.00390625 and 1 / 128 = 0.0078125. In a clear the texture and the alpha test must both
// drop out, even when the draw still has them set.
TEST(ShaderConstants, ThroughModeTexturesUseTexelCoordinatesAndClearsNoTexture) {
  DrawCall draw = plain_draw();
  draw.through = 1;
  draw.texture.enabled = 1;
  draw.texture.width = 256;
  draw.texture.height = 128;
  draw.texture.function = 1;
  draw.texture.function_alpha = 1;
  Push push = make_push(draw, derive_draw_flags(draw), world_view_matrix(draw), identity_matrix());
  EXPECT_EQ(std::vector<float>(push.uv_transform, push.uv_transform + 4),
            (std::vector<float>{0.00390625f, 0.0078125f, 0, 0}));
  EXPECT_EQ(push.viewport[2], 1.0f);
  EXPECT_EQ(push.viewport[3], 0.0f);
  EXPECT_EQ(push.texture_params[0], 1.0f);

  draw.clear_mode = 1;
  draw.alpha_test = 1;
  draw.alpha_ref = 9;
  draw.alpha_func = 4;
  push = make_push(draw, derive_draw_flags(draw), world_view_matrix(draw), identity_matrix());
  // The reference 9 and function 4 are ignored in a clear. Function 1 keeps every fragment, so the
  // clear reaches all of its pixels.
  EXPECT_EQ(std::vector<float>(push.texture_params, push.texture_params + 4), (std::vector<float>{0, 0, 0, 1}));
}

TEST(ShaderConstants, TheSwitchesDropClampAndColourOnlyBits) {
  ::setenv(env_name("NO_TEXTURE_CLAMP").c_str(), "1", 1);
  ::setenv(env_name("NO_TCC").c_str(), "1", 1);
  DrawCall draw = plain_draw();
  draw.texture.enabled = 1;
  draw.texture.wrap_u = draw.texture.wrap_v = 1;
  draw.texture.function = 2;
  const Push push = make_push(draw, derive_draw_flags(draw), world_view_matrix(draw), identity_matrix());
  // Clamping both directions would otherwise add 2 and 4 to the enabled bit, for a total of 7.
  EXPECT_EQ(push.texture_params[0], 1.0f);
  EXPECT_EQ(push.texture_params[1], 2.0f);
}

// Light 1 is the one set up and light 0 is left alone, so a mistake in the light index shows. The
// two revisions stand for the lighting and material generations that the block cache compares.
DrawCall lit_draw() {
  DrawCall draw = plain_draw();
  draw.lighting_enabled = 1;
  draw.lighting.ambient_colour = 0x0000FF;
  draw.lighting.ambient_alpha = 0x33;
  draw.lighting.lights[1].enabled = 1;
  draw.lighting.lights[1].type = 2;
  draw.lighting.lights[1].kind = 1;
  draw.lighting.lights[1].position[0] = 5.0f;
  draw.lighting.lights[1].attenuation[2] = 0.25f;
  draw.lighting.lights[1].spot_cutoff = 0.5f;
  draw.lighting.lights[1].diffuse = 0x00FF00;
  draw.lighting.material_emissive = 0x000080;
  draw.lighting.specular_power = 8.0f;
  draw.lighting.material_update = 5;
  draw.lighting.light_mode = 1;
  draw.lighting.reverse_normals = 1;
  draw.material_ambient = 0x80FF0000u;
  draw.fog_end = 10.0f;
  draw.fog_slope = 0.5f;
  draw.fog_colour = 0xFF;
  draw.lighting_revision = 7;
  draw.material_revision = 3;
  return draw;
}

TEST(ShaderConstants, EnvironmentAndObjectHoldTheLighting) {
  const DrawCall draw = lit_draw();
  const Environment e = make_environment(draw);
  // The colour and its alpha come from separate fields: 0x0000FF gives red 1, since red is the low
  // byte, and ambient_alpha gives 0x33 / 255.
  EXPECT_EQ(std::vector<float>(e.ambient, e.ambient + 4), (std::vector<float>{1, 0, 0, 0x33 / 255.0f}));
  EXPECT_EQ(std::vector<float>(e.fog, e.fog + 4), (std::vector<float>{10, 0.5f, 0, 0}));
  EXPECT_EQ(std::vector<float>(e.fog_color, e.fog_color + 4), (std::vector<float>{1, 0, 0, 1}));
  // The fourth component tells whether the light is on: 1 here, and 0 for the untouched light 0.
  EXPECT_EQ(std::vector<float>(e.light_position[1], e.light_position[1] + 4), (std::vector<float>{5, 0, 0, 1}));
  EXPECT_EQ(e.light_position[0][3], 0.0f);
  EXPECT_EQ(e.light_direction[1][3], 2.0f);
  EXPECT_EQ(std::vector<float>(e.light_attenuation[1], e.light_attenuation[1] + 4),
            (std::vector<float>{1, 0, 0.25f, 1}));
  EXPECT_EQ(std::vector<float>(e.light_spot[1], e.light_spot[1] + 4), (std::vector<float>{0, 0.5f, 0, 0}));
  EXPECT_EQ(std::vector<float>(e.light_diffuse[1], e.light_diffuse[1] + 4), (std::vector<float>{0, 1, 0, 1}));

  const Object o = make_object(draw, make_material_members(draw));
  EXPECT_EQ(o.world[0], 1.0f);
  // The last flag is material_update as it stands, 5.
  EXPECT_EQ(std::vector<float>(o.flags, o.flags + 4), (std::vector<float>{1, 0, 0, 5}));
  // The emissive colour 0x80 gives red 128 / 255, and the specular power 8 rides in the fourth
  // component.
  EXPECT_EQ(std::vector<float>(o.emissive, o.emissive + 4), (std::vector<float>{128 / 255.0f, 0, 0, 8}));
  EXPECT_EQ(std::vector<float>(o.material_ambient, o.material_ambient + 4),
            (std::vector<float>{0, 0, 1, 128 / 255.0f}));
  EXPECT_EQ(o.material_diffuse[3], 1.0f);
  EXPECT_EQ(o.material_specular[3], 1.0f);
}

// One data arena slot; its bytes are not cleared, so only the pages written
// are touched.
struct ConstantsArena {
  std::unique_ptr<std::uint8_t[]> data{new std::uint8_t[kDataArenaBytes]};
  DrawArena arena;
  ConstantsArena() {
    set_arena_slot(arena, 0);
    // The arena just borrows this pointer. The array belongs to data and is freed together with
    // this object, so nothing may use the arena after that.
    arena.data_base = data.get();
  }
};

// Blocks start on multiples of 256, the last argument. An Object takes 144 bytes, and an
// Environment takes more than 256 but no more than 512, so one of each moves the start by 512 +
// 256 = 768.
TEST(ShaderConstants, BlocksAreReusedWithinAFrame) {
  ConstantsArena t;
  ConstantCache cache;
  DrawCall draw = lit_draw();
  const DrawFlags flags = derive_draw_flags(draw);
  ASSERT_TRUE(flags.lit);
  ASSERT_TRUE(place_uniform_blocks(t.arena, cache, draw, flags, 256));
  EXPECT_EQ(cache.environment_offset, 0u);
  EXPECT_EQ(cache.object_offset, 512u);
  Environment placed;
  std::memcpy(&placed, t.data.get(), sizeof placed);
  const Environment made = make_environment(draw);
  EXPECT_EQ(std::memcmp(&placed, &made, sizeof placed), 0);
  const std::uint64_t cursor = t.arena.data_cursor;
  EXPECT_EQ(cursor, 512u + 144);

  // Same lighting generation, equal Object bytes: nothing new.
  ASSERT_TRUE(place_uniform_blocks(t.arena, cache, draw, flags, 256));
  EXPECT_EQ(t.arena.data_cursor, cursor);
  EXPECT_EQ(cache.object_offset, 512u);

  // Another world matrix: a new Object, the Environment stays.
  draw.world[12] = 4.0f;
  ASSERT_TRUE(place_uniform_blocks(t.arena, cache, draw, flags, 256));
  EXPECT_EQ(cache.environment_offset, 0u);
  // The cursor stood at 656, and the next multiple of 256 is 768.
  EXPECT_EQ(cache.object_offset, 768u);

  // A frame begins: both are made again though nothing changed.
  forget_frame_constants(cache);
  ASSERT_TRUE(place_uniform_blocks(t.arena, cache, draw, flags, 256));
  EXPECT_EQ(cache.environment_offset, 1024u);
  EXPECT_EQ(cache.object_offset, 1536u);

  // A new lighting generation makes a new Environment.
  draw.lighting_revision = 8;
  ASSERT_TRUE(place_uniform_blocks(t.arena, cache, draw, flags, 256));
  // The Object ended at 1536 + 144 = 1680, which rounds up to 1792. Its bytes did not change, so
  // its offset stays.
  EXPECT_EQ(cache.environment_offset, 1792u);
  EXPECT_EQ(cache.object_offset, 1536u);

  // Material members follow the material generation only.
  draw.lighting.material_emissive = 0xFF;
  // The emissive colour has changed but the material generation has not, so the cached members are
  // used and the old block stays. Code that changes a material must also raise material_revision,
  // or the change is never drawn.
  ASSERT_TRUE(place_uniform_blocks(t.arena, cache, draw, flags, 256));
  EXPECT_EQ(cache.object_offset, 1536u);
  draw.material_revision = 4;
  ASSERT_TRUE(place_uniform_blocks(t.arena, cache, draw, flags, 256));
  EXPECT_EQ(cache.object_offset, 2304u);
  EXPECT_EQ(cache.object.emissive[0], 1.0f);

  // Unlit, unfogged draws make nothing and leave the offsets.
  DrawCall flat = plain_draw();
  const std::uint64_t end = t.arena.data_cursor;
  ASSERT_TRUE(place_uniform_blocks(t.arena, cache, flat, derive_draw_flags(flat), 256));
  EXPECT_EQ(t.arena.data_cursor, end);
  EXPECT_EQ(cache.object_offset, 2304u);
}

TEST(ShaderConstants, AFullArenaDropsTheDraw) {
  ConstantsArena t;
  // The 400 bytes left cannot hold both blocks: the Environment alone needs more than 256, which
  // is at least 272 after alignment to 16, and the Object's 144 make it 416.
  t.arena.data_cursor = t.arena.data_limit - 400;
  ConstantCache cache;
  const DrawCall draw = lit_draw();
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(place_uniform_blocks(t.arena, cache, draw, derive_draw_flags(draw), 16));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[render] a frame ran out of vertex space; the draws past it are not drawn (1 so far)\n");
  // A failed placement leaves the cursor where it was, so a dropped draw takes no space.
  EXPECT_EQ(t.arena.data_cursor, t.arena.data_limit - 400);
}

}  // namespace
}  // namespace velmora::gpu
