// The draw recorder: the key, clear-bit, merge, palette and framebuffer
// texture rules as tables, then scripted frames of DrawCalls recorded for real
// on lavapipe with the validation layer on (any "Validation Error" fails the
// case) and read back. One renderer serves every case of the process.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/switches.h"
#include "core/guest_memory.h"
#include "ge/perf_stats.h"
#include "gpu/draw_recorder.h"
#include "gpu/renderer_impl.h"
#include "gpu/renderer_settings.h"
#include "lavapipe_renderer.h"
#include "pixel_check.h"
#include "test_environment.h"

namespace velmora::gpu {
namespace {

using Impl = VulkanRenderer::Impl;

constexpr std::uint32_t kScreen = 0x04000000;  // VRAM
constexpr std::uint32_t kOther = 0x04088000;
constexpr std::uint32_t kDrawRecorderTextures = 0x08800000;

// Packs red into the low byte. The components are not masked, so a value above 255 would spill
// into the next channel.
std::uint32_t recorder_rgba(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  return r | (g << 8) | (b << 16) | (a << 24);
}

DecodedVertex vertex(float x, float y, std::uint32_t colour = 0xFFFFFFFFu, float u = 0, float v = 0) {
  DecodedVertex out;
  out.x = x;
  out.y = y;
  out.u = u;
  out.v = v;
  out.colour = colour;
  return out;
}

// A through-mode sprite pair from (x0, y0) to (x1, y1).
DrawCall sprite(float x0, float y0, float x1, float y1, std::uint32_t colour, std::uint32_t fb = kScreen) {
  DrawCall d;
  d.prim = kPrimSprites;
  d.through = 1;
  d.fb_address = fb;
  d.fb_width = 512;
  d.fb_format = 3;
  d.has_colour = 1;
  d.vertices = {vertex(x0, y0, colour), vertex(x1, y1, colour)};
  d.count = 2;
  return d;
}

// A full-screen clear sprite with the given clear flags.
DrawCall clear_sprite(std::uint32_t flags, std::uint32_t colour, std::uint32_t fb = kScreen) {
  DrawCall d = sprite(0, 0, 480, 272, colour, fb);
  d.clear_mode = 1;
  d.clear_flags = flags;
  return d;
}

// A through-mode strip of four vertices (an indexed draw).
DrawCall strip(float x0, float y0, float x1, float y1, std::uint32_t colour) {
  DrawCall d = sprite(x0, y0, x1, y1, colour);
  d.prim = kPrimStrip;
  // The order is top left, top right, bottom left, bottom right, so the strip's two triangles
  // share the diagonal and fill the rectangle.
  d.vertices = {vertex(x0, y0, colour), vertex(x1, y0, colour), vertex(x0, y1, colour), vertex(x1, y1, colour)};
  d.count = 4;
  return d;
}

// A transformed strip of four vertices with identity matrices (an indexed
// draw) covering the columns x0..x1 of every row.
DrawCall strip3d(float x0, float x1, std::uint32_t colour, std::uint32_t fb = kScreen) {
  // With identity matrices the positions are clip coordinates: column 0 becomes -1, column 240
  // becomes 0 and column 480 becomes 1, while y from -1 to 1 takes in all rows.
  DrawCall d = strip(x0 / 240 - 1, -1, x1 / 240 - 1, 1, colour);
  // strip() inherits through mode from sprite(); it has to be switched off for the matrices below
  // to apply.
  d.through = 0;
  d.fb_address = fb;
  for (float* m : {d.world, d.view, d.projection}) {
    // Indices 0, 5, 10 and 15 are the diagonal, which gives the identity in either storage order.
    for (int i = 0; i < 16; ++i) m[i] = i % 5 == 0 ? 1.0f : 0.0f;
  }
  return d;
}

// ---- Rules, without a device ----

TEST(DrawRecorderRules, FixedColourFactors) {
  struct Case {
    std::uint32_t src, dst, fix_a, fix_b, want_src, want_dst;
  };
  // Factor 10 takes a fixed colour. Vulkan has a single blend constant, so two different colours
  // can't both be used as they are: black and white turn into the factors 17 and 16, and 0x80 +
  // 0x7F = 0xFF lets the destination use 18, one minus the source's constant. Equal colours share
  // the constant and both stay 10.
  const Case cases[] = {
      {10, 10, 0x000000, 0xFFFFFF, 17, 16},  // the extremes become zero and one
      {10, 10, 0x808080, 0x7F7F7F, 10, 18},  // A + B = white: one minus the constant
      {10, 10, 0x808080, 0x808080, 10, 10},
      {10, 10, 0xFF808080, 0x7F7F7F, 10, 18},  // only 24 bits count
      {2, 3, 0, 0xFFFFFF, 2, 3},              // other factors stay
      {10, 3, 0xFFFFFF, 0, 16, 3},
  };
  for (const Case& c : cases) {
    DrawCall d;
    d.blend_enabled = 1;
    d.blend_src = c.src;
    d.blend_dst = c.dst;
    d.blend_fix_a = c.fix_a;
    d.blend_fix_b = c.fix_b;
    const PipelineKey key = make_pipeline_key(d, {});
    EXPECT_EQ(key.src_factor, c.want_src) << std::hex << c.fix_a << '/' << c.fix_b;
    EXPECT_EQ(key.dst_factor, c.want_dst) << std::hex << c.fix_a << '/' << c.fix_b;
    EXPECT_EQ(key.blend, 1);
    EXPECT_EQ(key.color_mask, 15u);
  }
}

TEST(DrawRecorderRules, ClearKeys) {
  struct Case {
    std::uint32_t flags, mask;
    std::uint8_t write;
  };
  // Flag 1 opens the three colour channels (mask 7), flag 2 alpha (mask 8), and flag 4 adds no
  // colour bits but turns the depth write on. So 3 gives mask 15 without a depth write and 7 gives
  // both.
  const Case cases[] = {{4, 0, 1}, {1, 7, 0}, {2, 8, 0}, {3, 15, 0}, {7, 15, 1}};
  for (const Case& c : cases) {
    DrawCall d = clear_sprite(c.flags, 0);
    // Blending, culling and a disabled depth test are asked for on purpose: a clear must ignore
    // all of them.
    d.blend_enabled = 1;
    d.blend_src = 10;
    d.cull_enabled = 1;
    d.depth_test = 0;
    const PipelineKey key = make_pipeline_key(d, {false, false, true});  // FARROW_NO_DEPTH spares clears
    EXPECT_EQ(key.color_mask, c.mask) << c.flags;
    // The depth test stays on even for a draw that disables it, because Vulkan writes no depth
    // while the test is off, and a clear with flag 4 would then leave the old depth in place.
    EXPECT_EQ(key.depth_test, 1) << c.flags;
    EXPECT_EQ(key.depth_func, 1u) << c.flags;
    EXPECT_EQ(key.depth_write, c.write) << c.flags;
    EXPECT_EQ(key.blend, 0);
    EXPECT_EQ(key.src_factor, 0u);
    EXPECT_EQ(key.cull, 0);
    EXPECT_EQ(key.alpha_test, 0);
  }
}

TEST(DrawRecorderRules, AlphaCullAndDepthVariants) {
  DrawCall d;
  d.prim = kPrimTriangles;
  d.depth_test = 1;
  d.depth_func = 4;
  d.cull_enabled = 1;
  d.cull_face = 1;
  EXPECT_EQ(make_pipeline_key(d, {}).alpha_test, 0);
  d.alpha_test = 1;  // function 0 (never) keeps nothing: it needs the test
  EXPECT_EQ(make_pipeline_key(d, {}).alpha_test, 1);
  d.alpha_func = 1;  // function 1 (always) has no variant of its own
  EXPECT_EQ(make_pipeline_key(d, {}).alpha_test, 0);
  d.alpha_func = 4;
  EXPECT_EQ(make_pipeline_key(d, {}).alpha_test, 1);
  d.alpha_test = 0;
  // The three options in order force the alpha test variant, switch culling off and switch the
  // depth test off. The first one applies to clears too, as the next check shows.
  EXPECT_EQ(make_pipeline_key(d, {true, false, false}).alpha_test, 1);
  DrawCall clear = clear_sprite(7, 0);
  EXPECT_EQ(make_pipeline_key(clear, {true, false, false}).alpha_test, 1);

  PipelineKey key = make_pipeline_key(d, {});
  EXPECT_EQ(key.cull, 1);
  // Follows from cull_face = 1 above: the face to cull is expressed through the winding that
  // counts as front.
  EXPECT_EQ(key.front_clockwise, 1);
  EXPECT_EQ(key.depth_test, 1);
  EXPECT_EQ(key.depth_func, 4u);
  EXPECT_EQ(make_pipeline_key(d, {false, true, false}).cull, 0);
  EXPECT_EQ(make_pipeline_key(d, {false, false, true}).depth_test, 0);
  d.through = 1;  // through mode neither culls nor tests depth
  key = make_pipeline_key(d, {});
  EXPECT_EQ(key.cull, 0);
  EXPECT_EQ(key.depth_test, 0);
  d.through = 0;
  d.prim = kPrimSprites;
  EXPECT_EQ(make_pipeline_key(d, {}).cull, 0);
  // One byte is enough, since all that is checked is that the key notes the presence of a raw
  // vertex pointer.
  std::uint8_t raw_byte = 0;
  d.raw_vertices = &raw_byte;
  EXPECT_EQ(make_pipeline_key(d, {}).raw_vertices, 1);
}

TEST(DrawRecorderRules, ClearBits) {
  // Bit 0 stands for colour and needs flags 1 and 2 together; bit 1 stands for depth and needs
  // flag 4. So 7 gives 3, 5 gives 2 and 3 gives 1. Colour without alpha can't use bit 0, because
  // clearing the attachment would overwrite the alpha that the draw must keep.
  EXPECT_EQ(clear_bits(clear_sprite(7, 0), true), 3u);
  EXPECT_EQ(clear_bits(clear_sprite(5, 0), true), 2u) << "colour without alpha keeps bit 0 clear";
  EXPECT_EQ(clear_bits(clear_sprite(3, 0), true), 1u);
  EXPECT_EQ(clear_bits(clear_sprite(7, 0), false), 0u) << "FARROW_NO_CLEAR_LOAD";
  DrawCall d = clear_sprite(7, 0);
  // The scissor's end is inclusive: 478 leaves column 479 uncleared, so the draw no longer covers
  // the screen. In the same way a start of 1 further down leaves out row 0.
  d.scissor_x2 = 478;
  EXPECT_EQ(clear_bits(d, true), 0u);
  d = clear_sprite(7, 0);
  d.scissor_y1 = 1;
  EXPECT_EQ(clear_bits(d, true), 0u);
  d = clear_sprite(7, 0);
  d.scissor_x2 = 1023;  // beyond the screen counts as whole
  d.scissor_y2 = 1023;
  EXPECT_EQ(clear_bits(d, true), 3u);
  d = clear_sprite(7, 0);
  d.through = 0;
  EXPECT_EQ(clear_bits(d, true), 0u);
  d = clear_sprite(7, 0);
  // Half a pixel short of the right edge is already too little.
  d.vertices[1].x = 479.5f;
  EXPECT_EQ(clear_bits(d, true), 0u);
  d = clear_sprite(7, 0);
  std::swap(d.vertices[0], d.vertices[1]);  // corners in either order
  // After the swap the corners are (500, 272) and (0, -3). Sorted, they span 0 to 500 and -3 to
  // 272, which still contains the whole screen.
  d.vertices[0].x = 500;
  d.vertices[1].y = -3;
  EXPECT_EQ(clear_bits(d, true), 3u);
  d = clear_sprite(7, 0);
  // The indices would draw the same two corners, but an indexed draw is refused whatever its
  // indices say.
  d.indices = {0, 1};
  EXPECT_EQ(clear_bits(d, true), 0u);
  d = clear_sprite(7, 0);
  // A sprite clear must have exactly two vertices; a third one could belong to a further sprite.
  d.vertices.push_back(d.vertices[0]);
  EXPECT_EQ(clear_bits(d, true), 0u);
  d = clear_sprite(7, 0);
  d.clear_mode = 0;
  EXPECT_EQ(clear_bits(d, true), 0u);
  d = strip(0, 0, 480, 272, 0);
  d.clear_mode = 1;
  d.clear_flags = 7;
  EXPECT_EQ(clear_bits(d, true), 0u) << "only sprites";
}

TEST(DrawRecorderRules, MergeTest) {
  MergedDraw merged;
  merged.pending = true;
  merged.base_offset = 4000;
  // 100 vertices of 40 bytes already wait in the merged draw. A candidate that starts right at
  // vertex_end gets base index 4000 / 40 = 100, the amount to add to its own indices.
  merged.vertex_end = 4000 + 40 * 100;
  MergeCandidate c;
  c.vertex_offset = merged.vertex_end;
  c.vertex_count = 50;
  c.state_equal = true;
  EXPECT_EQ(merge_base_index(merged, c), 100);
  c.vertex_count = 65436;  // 100 + 65,436 = 65,536 still fits
  EXPECT_EQ(merge_base_index(merged, c), 100);
  // With the 100 vertices before it this makes 65,537, and the last one would need index 65,536,
  // which no longer fits into 16 bits. -1 means the draw can't join.
  c.vertex_count = 65437;
  EXPECT_EQ(merge_base_index(merged, c), -1);
  // Back to a count that merges, since the changes below start from copies of this candidate.
  c.vertex_count = 50;

  struct Change {
    const char* what;
    void (*apply)(MergedDraw&, MergeCandidate&);
  };
  // Each entry breaks one condition of a pair that would otherwise merge, so a -1 can be put down
  // to that condition.
  const Change changes[] = {
      {"nothing pending", [](MergedDraw& m, MergeCandidate&) { m.pending = false; }},
      {"not adjacent", [](MergedDraw&, MergeCandidate& d) { d.vertex_offset += 16; }},
      {"state differs", [](MergedDraw&, MergeCandidate& d) { d.state_equal = false; }},
      {"raw differs", [](MergedDraw&, MergeCandidate& d) { d.raw = true, d.raw_stride = 40; }},
      {"raw stride differs",
       [](MergedDraw& m, MergeCandidate& d) { m.raw = d.raw = true, m.raw_stride = 40, d.raw_stride = 20; }},
      {"checked", [](MergedDraw&, MergeCandidate& d) { d.gpu_decode_checked = true; }},
      {"recording differs",
       [](MergedDraw&, MergeCandidate& d) { d.interpolation_recording = true, d.recorded = true; }},
  };
  for (const Change& change : changes) {
    // Fresh copies for each entry, so that one change does not carry over into the next.
    MergedDraw m = merged;
    MergeCandidate d = c;
    change.apply(m, d);
    EXPECT_EQ(merge_base_index(m, d), -1) << change.what;
  }
  // Equal raw strides merge; the base counts raw vertices.
  MergedDraw m = merged;
  MergeCandidate d = c;
  m.raw = d.raw = true;
  m.raw_stride = d.raw_stride = 20;
  // The same 4000 bytes hold 200 raw vertices of 20 bytes, where the 40-byte stride gave 100.
  EXPECT_EQ(merge_base_index(m, d), 200);
  // Recording alike while interpolation records merges.
  d = c;
  d.interpolation_recording = true;
  EXPECT_EQ(merge_base_index(merged, d), 100);
}

TEST(DrawRecorderRules, DrawStateEquality) {
  DrawState a;
  a.blend_constants[3] = 1.0f;
  a.push.transform[0] = 1.0f;
  DrawState b = a;
  EXPECT_TRUE(draw_states_equal(a, b));
  b.push.view_z[3] = 2.0f;
  EXPECT_FALSE(draw_states_equal(a, b));
  b = a;
  b.offsets[2] = 256;
  EXPECT_FALSE(draw_states_equal(a, b));
  b = a;
  b.scissor.extent.width = 1;
  EXPECT_FALSE(draw_states_equal(a, b));
  b = a;
  b.viewport.maxDepth = -0.0f;  // bit for bit
  // Written after the copy, so a holds +0 and b holds -0. The two are equal as floats but differ
  // in the sign bit, and the viewport is compared by its bytes.
  a.viewport.maxDepth = 0.0f;
  EXPECT_FALSE(draw_states_equal(a, b));
  b = a;
  a.blend_constants[0] = std::nanf("");
  // Both sides hold the same NaN, so a comparison of bytes would call them equal; the expected
  // inequality shows that the constants are compared as floats. The cost of a false difference is
  // just one draw more, not a wrong picture.
  b.blend_constants[0] = a.blend_constants[0];
  EXPECT_FALSE(draw_states_equal(a, b)) << "a NaN constant never equals";
  a.blend_constants[0] = b.blend_constants[0] = -0.0f;
  b.blend_constants[0] = 0.0f;
  EXPECT_TRUE(draw_states_equal(a, b)) << "constants compare as floats";

  // Every bound object counts: a draw with another pipeline, texture or
  // palette never joins the draw before it.
  const auto handle = [](auto kind, std::uint64_t value) {
    decltype(kind) out{};
    static_assert(sizeof out <= sizeof value);
    std::memcpy(&out, &value, sizeof out);
    return out;
  };
  DrawState bound;
  bound.pipeline = handle(VkPipeline{}, 0x1000);
  bound.texture_set = handle(VkDescriptorSet{}, 0x2000);
  bound.palette_set = handle(VkDescriptorSet{}, 0x3000);
  DrawState other = bound;
  EXPECT_TRUE(draw_states_equal(bound, other));
  other.pipeline = handle(VkPipeline{}, 0x1001);
  EXPECT_FALSE(draw_states_equal(bound, other)) << "another pipeline";
  other = bound;
  other.texture_set = handle(VkDescriptorSet{}, 0x2001);
  EXPECT_FALSE(draw_states_equal(bound, other)) << "another texture";
  other = bound;
  other.palette_set = handle(VkDescriptorSet{}, 0x3001);
  EXPECT_FALSE(draw_states_equal(bound, other)) << "another palette";
  other = bound;
  // Both states bind the same two sets, so a comparison that ignored which slot a set is bound to
  // would miss this difference.
  other.texture_set = bound.palette_set;  // the same set bound as texture and as palette
  other.palette_set = bound.texture_set;
  EXPECT_FALSE(draw_states_equal(bound, other)) << "texture and palette swapped";
}

TEST(DrawRecorderRules, PaletteCodes) {
  TextureState t;
  t.format = 6;
  t.clut_mask = 0xFF;
  // The number is 9 + (1 << 4) + (0xFF << 11) = 9 + 16 + 522,240: the target's format from bit 4
  // and the mask from bit 11, with shift and start both 0.
  EXPECT_EQ(palette_code(t, 1), 522265u);
  EXPECT_EQ(palette_code(t, 3), 0u) << "CLUT16 over a 32-bit target";
  t.format = 7;
  t.clut_shift = 8;
  t.clut_mask = 0x0F;
  // 0x21 & 0x1F = 1, which appears in the sum below as 1 << 19. The shift of 8 goes in at bit 6.
  t.clut_start = 0x21;  // its low five bits
  EXPECT_EQ(palette_code(t, 3), 9u + (3u << 4) + (8u << 6) + (0x0Fu << 11) + (1u << 19));
  // Refused the other way round as well: a CLUT32 texture needs a 32-bit target. 0 is the code for
  // a read that can't be served from the target.
  EXPECT_EQ(palette_code(t, 0), 0u);
  // Texture format, target format and expected code. 1 is a direct read without a palette and
  // needs the same pixel size on both sides: format 1 over target 2 passes because both are
  // 16-bit, while 3 over 1 and 2 over 3 mix sizes and give 0.
  const std::uint32_t direct[][3] = {{3, 3, 1}, {0, 0, 1}, {1, 2, 1}, {3, 1, 0}, {2, 3, 0}, {4, 1, 0}, {5, 3, 0}};
  for (const auto& [format, target, want] : direct) {
    TextureState s;
    s.format = static_cast<std::uint8_t>(format);
    EXPECT_EQ(palette_code(s, target), want) << format << " over " << target;
  }
  // t is still the CLUT32 texture that had a valid code over format 3, so the swizzle alone makes
  // it 0.
  t.swizzled = 1;
  EXPECT_EQ(palette_code(t, 3), 0u);
  t.swizzled = 0;
  EXPECT_EQ(palette_code(t, 4), 0u);
}

TEST(DrawRecorderRules, UvRescaleToTheTargetPicture) {
  Push push;
  push.uv_transform[0] = 1.0f / 64;
  push.uv_transform[1] = 1.0f / 32;
  push.uv_transform[2] = 0.5f;
  push.uv_transform[3] = 0.25f;
  TextureState t;
  t.width = 64;
  t.height = 32;
  rescale_uv_to_target(push, t, 16, 8);
  // One texel was 1/64 of the texture and is now 1/480 of the picture, so the scale is multiplied
  // by 64 / 480.
  EXPECT_FLOAT_EQ(push.uv_transform[0], 1.0f / 480);
  EXPECT_FLOAT_EQ(push.uv_transform[1], 1.0f / 272);
  // The offset goes through texels: 0.5 x 64 = 32, plus the texture's column 16 in the target
  // makes 48, and 48 / 480 = 0.1. Vertically 0.25 x 32 = 8, plus row 8, over 272.
  EXPECT_FLOAT_EQ(push.uv_transform[2], (32.0f + 16) / 480);
  EXPECT_FLOAT_EQ(push.uv_transform[3], (8.0f + 8) / 272);
}

// Targets without images: only their book-keeping counts for the search.
struct SearchFixture {
  tandril::GuestMemory memory{0x02000000};
  std::map<std::uint32_t, RenderTarget> targets;
  // The tests keep references to the targets they add, which works because a std::map leaves its
  // elements in place when others are inserted.
  RenderTarget& add(std::uint32_t address, std::uint32_t format, std::uint64_t serial, std::uint32_t stride = 512) {
    RenderTarget& t = targets[address];
    t.initialised = true;
    t.stride = stride;
    t.format = format;
    t.draw_serial = serial;
    // Samples guest memory as it is now. Whatever a test wants the target to match must be in
    // memory before add(), and a write afterwards counts as a change by the CPU.
    take_signature(memory, address, stride, format, t.guest_signature);
    return t;
  }
  static TextureState texture(std::uint32_t address, std::uint8_t format, std::uint32_t buffer_width = 512) {
    TextureState t;
    t.enabled = 1;
    t.address = address;
    t.format = format;
    t.width = 64;
    t.height = 32;
    t.buffer_width = buffer_width;
    return t;
  }
  // These targets have no images behind them, so they are marked uninitialised before the map
  // destroys them.
  ~SearchFixture() {
    for (auto& [address, target] : targets) target.initialised = false;
  }
};

TEST(DrawRecorderRules, FramebufferTextureSearch) {
  SearchFixture f;
  // The odd factor gives every word a value of its own modulo 2^32, so the signature is taken over
  // varied contents and not over zeros. It has to happen before f.add samples the memory.
  for (std::uint32_t i = 0; i < 512 * 272; ++i) f.memory.store32(kScreen + 4 * i, i * 2654435761u);
  RenderTarget& screen = f.add(kScreen, 3, 5);
  ASSERT_FALSE(screen.guest_signature.empty());

  // Column 16 of row 8 at 4 bytes per pixel, which is 16,448 bytes into the target. The search has
  // to turn this offset back into x = 16 and y = 8.
  const std::uint32_t inside = kScreen + 4 * (16 + 8 * 512);
  FramebufferTexture found = find_framebuffer_texture(f.targets, f.texture(inside, 3), f.memory, false);
  EXPECT_EQ(found.target, &screen);
  EXPECT_EQ(found.x, 16u);
  EXPECT_EQ(found.y, 8u);
  // Uncached and kernel mirrors of the address count alike.
  found = find_framebuffer_texture(f.targets, f.texture(inside | 0x40000000, 3), f.memory, false);
  EXPECT_EQ(found.target, &screen);

  struct Miss {
    const char* what;
    TextureState texture;
  };
  TextureState swizzled = f.texture(inside, 3);
  swizzled.swizzled = 1;
  TextureState disabled = f.texture(inside, 3);
  disabled.enabled = 0;
  TextureState flat = f.texture(inside, 3);
  flat.height = 0;
  // One reason for refusal per entry. Column 490 lies inside the 512-pixel row but outside the 480
  // pixels of the picture, row 272 is the first one below it, and an offset of 2 bytes falls into
  // the middle of a 4-byte pixel.
  const Miss misses[] = {
      {"another buffer width", f.texture(inside, 3, 256)},
      {"a 16-bit read of a 32-bit target", f.texture(inside, 1)},
      {"CLUT16 over a 32-bit target", f.texture(inside, 6)},
      {"CLUT8", f.texture(inside, 5)},
      {"between pixels", f.texture(inside + 2, 3)},
      {"before the target", f.texture(kScreen - 4, 3)},
      {"past its rows", f.texture(kScreen + 512 * 4 * 272, 3)},
      {"right of the picture", f.texture(kScreen + 4 * 490, 3)},
      {"swizzled", swizzled},
      {"disabled", disabled},
      {"no height", flat},
  };
  for (const Miss& miss : misses) {
    EXPECT_EQ(find_framebuffer_texture(f.targets, miss.texture, f.memory, false).target, nullptr) << miss.what;
  }
  // The last argument switches off reads through a palette. CLUT32 over the 32-bit target is found
  // without it and refused with it, while the direct read of format 3 is not affected.
  EXPECT_EQ(find_framebuffer_texture(f.targets, f.texture(inside, 7), f.memory, false).target, &screen) << "CLUT32";
  EXPECT_EQ(find_framebuffer_texture(f.targets, f.texture(inside, 7), f.memory, true).target, nullptr)
      << "FARROW_NO_FB_PALETTES";
  EXPECT_EQ(find_framebuffer_texture(f.targets, f.texture(inside, 3), f.memory, true).target, &screen);

  // A CPU write into the texture's rows: the guest texture is used.
  const std::uint32_t word_at = kScreen + 256 * ((inside - kScreen) / 256 + 2);
  f.memory.store32(word_at, f.memory.read32(word_at) ^ 1u);
  EXPECT_EQ(find_framebuffer_texture(f.targets, f.texture(inside, 3), f.memory, false).target, nullptr);
  // Outside the texture's rows a change does not matter.
  f.memory.store32(word_at, f.memory.read32(word_at) ^ 1u);
  // This word is sampled too, but it belongs to row 0, above the texture's rows 8 to 39.
  f.memory.store32(kScreen, f.memory.read32(kScreen) ^ 1u);
  EXPECT_EQ(find_framebuffer_texture(f.targets, f.texture(inside, 3), f.memory, false).target, &screen);
}

TEST(DrawRecorderRules, TheTargetDrawnLastWins) {
  SearchFixture f;
  // A 16-bit target at kScreen and another at kScreen + 1024 bytes both hold
  // the texture.
  RenderTarget& first = f.add(kScreen, 1, 9);
  RenderTarget& second = f.add(kScreen + 1024, 1, 4);
  // At 1024 bytes per row this is row 4 of the first target and, 3072 bytes in, row 3 of the
  // second; both have it at column 0. Guest memory is untouched, so both signatures match and the
  // draw serial decides.
  const std::uint32_t address = kScreen + 4096;
  EXPECT_EQ(find_framebuffer_texture(f.targets, f.texture(address, 6), f.memory, false).target, &first);
  second.draw_serial = 10;
  FramebufferTexture found = find_framebuffer_texture(f.targets, f.texture(address, 6), f.memory, false);
  EXPECT_EQ(found.target, &second);
  EXPECT_EQ(found.x, (4096u - 1024) / 2 % 512);
  EXPECT_EQ(found.y, (4096u - 1024) / 2 / 512);
  second.draw_serial = 9;  // equal serials keep the lower address
  EXPECT_EQ(find_framebuffer_texture(f.targets, f.texture(address, 6), f.memory, false).target, &first);
  // Without a signature there is nothing to compare guest memory with, so the higher serial set
  // next does not help this target.
  second.guest_signature.clear();  // never signed: no candidate
  second.draw_serial = 20;
  EXPECT_EQ(find_framebuffer_texture(f.targets, f.texture(address, 6), f.memory, false).target, &first);
}

// ---- Frames on lavapipe ----

std::uint32_t pixel(const std::vector<std::uint32_t>& pixels, std::uint32_t x, std::uint32_t y) {
  // at() throws when the index is out of range, so an empty or short picture fails the case and is
  // not read past its end. The rows are 480 wide here, not the 512 of guest memory.
  return pixels.at(std::size_t{y} * 480 + x);
}

// 4x4 8888 texels, each its own colour, at kDrawRecorderTextures.
std::vector<std::uint32_t> put_texels(tandril::GuestMemory& memory) {
  std::vector<std::uint32_t> texels;
  for (std::uint32_t i = 0; i < 16; ++i) {
    // Texel 1 is (16, 239, 37); the blue of texel 7 wraps, 7 x 37 = 259 becoming 3. texel_rgb
    // repeats this formula for the expected picture, so the two must be changed together.
    texels.push_back(recorder_rgba(16 * i, 255 - 16 * i, (i * 37) & 0xFF, 255));
    memory.store32(kDrawRecorderTextures + 4 * i, texels.back());
  }
  return texels;
}

// The frame of the scene: clear, an untextured sprite, a textured sprite 1:1
// and a quad blended with fixed colours.
void record_scene(Impl& impl, tandril::GuestMemory& memory) {
  impl.record_draw(clear_sprite(7, recorder_rgba(0, 255, 0, 255)), memory);
  impl.record_draw(sprite(10, 10, 50, 40, recorder_rgba(255, 0, 0, 255)), memory);

  DrawCall textured = sprite(100, 100, 104, 104, 0xFFFFFFFFu);
  // Through mode takes u and v in texels: 0 to 4 across four pixels shows one texel per pixel.
  textured.vertices[1].u = 4;
  textured.vertices[1].v = 4;
  textured.texture.enabled = 1;
  textured.texture.address = kDrawRecorderTextures;
  textured.texture.width = 4;
  textured.texture.height = 4;
  textured.texture.buffer_width = 4;
  textured.texture.format = 3;
  textured.texture.function = 3;  // replace
  textured.texture.function_alpha = 1;
  impl.record_draw(textured, memory);

  // The one indexed draw of the scene and its last. With merging on it may still be waiting when
  // record_scene returns, and the read-back has to bring it into the picture.
  DrawCall blended = strip(200, 150, 260, 190, recorder_rgba(255, 255, 0, 255));
  blended.blend_enabled = 1;
  blended.blend_src = 10;
  blended.blend_dst = 10;
  blended.blend_fix_a = 0x808080;  // A + B = white: dst = 1 - A
  blended.blend_fix_b = 0x7F7F7F;
  impl.record_draw(blended, memory);
}

// Texel i of put_texels as 0xRRGGBB: (16 i, 255 - 16 i, 37 i mod 256).
constexpr std::uint32_t texel_rgb(std::uint32_t i) { return (16 * i) << 16 | (255 - 16 * i) << 8 | ((37 * i) & 0xFF); }

// record_scene read back at 480x272, exact: the green clear, the red sprite
// at (10,10)-(50,40), the 4x4 texels 1:1 at (100,100) and the blended strip
// at (200,150)-(260,190). Its red is 255 x 128/255 over 0 = 128, its green
// 255 x 128/255 + 255 x 127/255 = 255: (128,255,0).
std::vector<testing_support::PixelExpectation> scene_pixels() {
  std::vector<testing_support::PixelExpectation> table = {
      {0, 0, 0x00FF00, 0, "the clear colour, top left"},
      {479, 271, 0x00FF00, 0, "the clear colour, bottom right"},
      {10, 10, 0xFF0000, 0, "the red sprite's first pixel"},
      {49, 39, 0xFF0000, 0, "the red sprite's last pixel"},
      {50, 39, 0x00FF00, 0, "right of the red sprite"},
      {49, 40, 0x00FF00, 0, "below the red sprite"},
      {200, 150, 0x80FF00, 0, "the blended strip's first pixel"},
      {259, 189, 0x80FF00, 0, "the blended strip's last pixel"},
      {260, 190, 0x00FF00, 0, "past the blended strip"},
  };
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) table.push_back({100 + x, 100 + y, texel_rgb(y * 4 + x), 0, "a texel"});
  }
  return table;
}

// A frame filled with the clear colour must fail the table; otherwise a renderer that draws
// nothing but the clear could pass the cases that use it.
TEST(DrawRecorderPictures, TheSceneCheckRefusesABlankFrame) {
  EXPECT_TRUE(testing_support::refuses_blank_frames(scene_pixels(), 480, 272, 0x00FF00));
}

void expect_scene(const std::vector<std::uint32_t>& pixels) {
  ASSERT_EQ(pixels.size(), 480u * 272u);
  EXPECT_EQ(testing_support::check_pixels(pixels, 480, 272, scene_pixels()), "");
  // Every alpha is 255; the strip's is 255 x 1 + 255 x 0 (the constant's
  // alpha is 1).
  for (const testing_support::PixelExpectation& e : scene_pixels()) {
    EXPECT_EQ(pixel(pixels, e.x, e.y) >> 24, 255u) << e.x << ',' << e.y << ' ' << e.what;
  }
}

TEST(DrawRecorderOnLavapipe, AScriptedFrameReadsBackExactColours) {
  REQUIRE_LAVAPIPE_RENDERER(impl);
  tandril::GuestMemory memory{0x02000000};
  put_texels(memory);
  // The renderer is shared by the cases of the process, so its counters keep growing and are
  // compared with their value at the start.
  const std::uint64_t draws = impl.frame_draw_count;
  record_scene(impl, memory);
  EXPECT_EQ(impl.frame_draw_count, draws + 4);
  expect_scene(test::read_lavapipe_target(impl, kScreen));
}

TEST(DrawRecorderOnLavapipe, PixelsAreTheSameWithoutMerging) {
  REQUIRE_LAVAPIPE_RENDERER(impl);
  testing_support::set_environment("FARROW_NO_DRAW_MERGE", "1");
  // Switches are cached after the first read; without the reset the variable just set could go
  // unnoticed.
  reset_cached_switches();
  tandril::GuestMemory memory{0x02000000};
  put_texels(memory);
  record_scene(impl, memory);
  EXPECT_FALSE(impl.merged.pending) << "each draw is issued at once";
  expect_scene(test::read_lavapipe_target(impl, kScreen));
}

TEST(DrawRecorderOnLavapipe, PassesOpenAndSwitchWithTheTarget) {
  REQUIRE_LAVAPIPE_RENDERER(impl);
  tandril::GuestMemory memory{0x02000000};
  PerfStats::reset();
  impl.record_draw(clear_sprite(7, recorder_rgba(0, 0, 255, 255)), memory);
  ASSERT_TRUE(impl.render_pass_open);
  EXPECT_EQ(impl.pass_target, kScreen);
  ASSERT_EQ(impl.targets.count(kScreen), 1u);
  // Kept for the end of the pass switches: the other target must then carry a higher serial, which
  // is what lets find_framebuffer_texture prefer the target drawn last.
  const std::uint64_t serial = impl.targets.at(kScreen).draw_serial;
  EXPECT_EQ(serial, impl.draw_serial);
  EXPECT_EQ(impl.targets.at(kScreen).last_drawn_frame, impl.frame_number);

  // The same clear into the open pass keeps it.
  impl.record_draw(clear_sprite(7, recorder_rgba(0, 0, 255, 255)), memory);
  EXPECT_TRUE(impl.render_pass_open);
  EXPECT_EQ(impl.pass_target, kScreen);

  // An indexed draw waits as the merged draw; a draw into another address
  // issues it into the old pass and opens the new one.
  const std::uint64_t host_draws = impl.host_draw_count;
  impl.record_draw(strip3d(0, 8, recorder_rgba(255, 255, 255, 255)), memory);
  EXPECT_TRUE(impl.merged.pending);
  EXPECT_EQ(impl.host_draw_count, host_draws) << "the strip waits";
  DrawCall other = strip3d(0, 8, recorder_rgba(255, 0, 255, 255), kOther);
  impl.record_draw(other, memory);
  EXPECT_EQ(impl.pass_target, kOther);
  // The count starts again at 1 because the waiting draw is now the one for the other target. The
  // first strip had to be issued before the pass changed, or it would have been drawn into the
  // wrong target.
  EXPECT_EQ(impl.merged.draw_count, 1u) << "the first strip was issued with the old pass";
  EXPECT_EQ(impl.host_draw_count, host_draws + 1);
  impl.record_draw(other, memory);
  EXPECT_EQ(impl.pass_target, kOther);
  EXPECT_EQ(impl.merged.draw_count, 2u) << "the pass was kept";
  EXPECT_GT(impl.targets.at(kOther).draw_serial, serial);

  // Neither vertices nor a raw pointer: nothing.
  const std::uint64_t draws = impl.frame_draw_count;
  DrawCall empty = other;
  // Names the other target, so a pass switch would show if the draw got that far. It has to be
  // dropped before the pass or the draw count is touched.
  empty.fb_address = kScreen;
  empty.vertices.clear();
  impl.record_draw(empty, memory);
  EXPECT_EQ(impl.pass_target, kOther);
  EXPECT_TRUE(impl.render_pass_open);
  EXPECT_EQ(impl.frame_draw_count, draws);

  const std::vector<std::uint32_t> screen = test::read_lavapipe_target(impl, kScreen);
  ASSERT_FALSE(screen.empty());
  // The strip covers columns 0 to 7 in all rows, so (3, 3) and (0, 271) are white while column 9
  // still shows the blue clear.
  EXPECT_EQ(pixel(screen, 3, 3), recorder_rgba(255, 255, 255, 255));
  EXPECT_EQ(pixel(screen, 9, 9), recorder_rgba(0, 0, 255, 255));
  EXPECT_EQ(pixel(screen, 0, 271), recorder_rgba(255, 255, 255, 255));
  const std::vector<std::uint32_t> second = test::read_lavapipe_target(impl, kOther);
  ASSERT_FALSE(second.empty());
  // Magenta here and white in the first target show that each strip went into the pass it was
  // recorded for.
  EXPECT_EQ(pixel(second, 3, 3), recorder_rgba(255, 0, 255, 255));
}

TEST(DrawRecorderOnLavapipe, AdjacentIndexedDrawsMergeIntoOne) {
  REQUIRE_LAVAPIPE_RENDERER(impl);
  tandril::GuestMemory memory{0x02000000};
  impl.record_draw(clear_sprite(7, 0xFF000000u), memory);
  const std::uint64_t host_draws = impl.host_draw_count;
  impl.record_draw(strip3d(0, 8, recorder_rgba(255, 0, 0, 255)), memory);
  impl.record_draw(strip3d(8, 16, recorder_rgba(255, 0, 0, 255)), memory);
  EXPECT_EQ(impl.host_draw_count, host_draws) << "both wait as one merged draw";
  ASSERT_TRUE(impl.merged.pending);
  EXPECT_EQ(impl.merged.draw_count, 2u);
  // A strip of four vertices becomes two triangles, 6 indices, so two strips make 12.
  EXPECT_EQ(impl.merged.index_count, 12u);
  std::uint16_t indices[12];
  // The indices are read straight from the arena while the merged draw still waits, before a
  // submission can hand that memory on.
  std::memcpy(indices, impl.arena.index_base + impl.merged.index_offset, sizeof indices);
  // Both strips have the same index pattern. The merged draw has one base for all its vertices, so
  // the second strip's indices are moved past the first strip's four.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(indices[6 + i], indices[i] + 4) << "offset by the first draw's vertices";
  EXPECT_EQ(impl.merged.vertex_end - impl.merged.base_offset, 8u * kGpuVertexBytes);

  // A blend change starts a new merged draw; the first is issued as one
  // indexed draw.
  DrawCall blended = strip3d(16, 24, recorder_rgba(0, 0, 255, 255));
  blended.blend_enabled = 1;
  blended.blend_src = 10;
  blended.blend_dst = 10;
  // The source colour's factor is left at its default of black, which makes it zero, and white
  // makes the destination's factor one. The strip leaves the picture as it was, so blue in columns
  // 16 to 23 would mean that it was drawn with the first strips' pipeline.
  blended.blend_fix_b = 0xFFFFFF;
  impl.record_draw(blended, memory);
  EXPECT_EQ(impl.merged.draw_count, 1u);
  EXPECT_EQ(impl.host_draw_count, host_draws + 1);

  const std::vector<std::uint32_t> pixels = test::read_lavapipe_target(impl, kScreen);
  // Reading the target back issues the draw that was still waiting: one host draw for the two red
  // strips and one for the blended strip.
  EXPECT_EQ(impl.host_draw_count, host_draws + 2);
  ASSERT_FALSE(pixels.empty());
  for (std::uint32_t y : {0u, 136u, 271u}) {
    EXPECT_EQ(pixel(pixels, 4, y), recorder_rgba(255, 0, 0, 255));
    EXPECT_EQ(pixel(pixels, 12, y), recorder_rgba(255, 0, 0, 255));
    EXPECT_EQ(pixel(pixels, 20, y), recorder_rgba(0, 0, 0, 255)) << "zero x source + one x black";
    EXPECT_EQ(pixel(pixels, 30, y), recorder_rgba(0, 0, 0, 255));
  }
}

TEST(DrawRecorderOnLavapipe, WithoutMergingEachIndexedDrawIsIssuedAtOnce) {
  REQUIRE_LAVAPIPE_RENDERER(impl);
  testing_support::set_environment("FARROW_NO_DRAW_MERGE", "1");
  reset_cached_switches();
  tandril::GuestMemory memory{0x02000000};
  impl.record_draw(clear_sprite(7, 0xFF000000u), memory);
  const std::uint64_t host_draws = impl.host_draw_count;
  impl.record_draw(strip3d(0, 8, recorder_rgba(255, 0, 0, 255)), memory);
  impl.record_draw(strip3d(8, 16, recorder_rgba(0, 255, 0, 255)), memory);
  // The same two strips that merge in the case above now count as two host draws, before anything
  // is read back.
  EXPECT_EQ(impl.host_draw_count, host_draws + 2);
  EXPECT_FALSE(impl.merged.pending);
  const std::vector<std::uint32_t> pixels = test::read_lavapipe_target(impl, kScreen);
  ASSERT_FALSE(pixels.empty());
  EXPECT_EQ(pixel(pixels, 4, 100), recorder_rgba(255, 0, 0, 255));
  EXPECT_EQ(pixel(pixels, 12, 100), recorder_rgba(0, 255, 0, 255));
  EXPECT_EQ(pixel(pixels, 20, 100), recorder_rgba(0, 0, 0, 255));
}

TEST(DrawRecorderOnLavapipe, ATargetReadAsATextureIsSampledFromTheTarget) {
  REQUIRE_LAVAPIPE_RENDERER(impl);
  tandril::GuestMemory memory{0x02000000};
  // A picture in the other target, then a frame later a sprite of its
  // (16, 8) corner into the screen.
  impl.record_draw(clear_sprite(7, recorder_rgba(0, 0, 0, 255), kOther), memory);
  impl.record_draw(sprite(16, 8, 20, 12, recorder_rgba(10, 200, 30, 255), kOther), memory);
  test::read_lavapipe_target(impl, kOther);
  // Guest memory still holds what the signature saw (zeros); the guest
  // texture there would be black.
  impl.record_draw(clear_sprite(7, recorder_rgba(0, 0, 255, 255)), memory);
  DrawCall textured = sprite(0, 0, 4, 4, 0xFFFFFFFFu);
  textured.vertices[1].u = 4;
  textured.vertices[1].v = 4;
  textured.texture.enabled = 1;
  // The byte offset of column 16, row 8. Together with a buffer width equal to the target's 512 it
  // lets the search place the texture at that corner.
  textured.texture.address = kOther + 4 * (16 + 8 * 512);
  textured.texture.width = 4;
  textured.texture.height = 4;
  textured.texture.buffer_width = 512;
  textured.texture.format = 3;
  textured.texture.function = 3;
  textured.texture.function_alpha = 1;
  // Filtering is off in both directions, so a pixel at the edge of the 4x4 patch does not mix in
  // the black around it.
  textured.texture.min_filter = 0;
  textured.texture.mag_filter = 0;
  impl.record_draw(textured, memory);
  std::vector<std::uint32_t> pixels = test::read_lavapipe_target(impl, kScreen);
  ASSERT_FALSE(pixels.empty());
  EXPECT_EQ(pixel(pixels, 1, 1), recorder_rgba(10, 200, 30, 255));
  EXPECT_EQ(pixel(pixels, 3, 3), recorder_rgba(10, 200, 30, 255));

  // After a CPU write into the target's memory the guest texture is drawn.
  for (std::uint32_t i = 0; i < 4 * 512; ++i) memory.store32(textured.texture.address + 4 * i, 0xFF4080C0u);
  // Paints over the sprite from the first half, so that the pixel checked below must come from the
  // second draw.
  impl.record_draw(clear_sprite(7, recorder_rgba(0, 0, 255, 255)), memory);
  // Nothing has been drawn into kOther since the write, so its signature still describes the old
  // memory. The comparison fails, and the texture is taken from guest memory instead.
  impl.record_draw(textured, memory);
  pixels = test::read_lavapipe_target(impl, kScreen);
  ASSERT_FALSE(pixels.empty());
  EXPECT_EQ(pixel(pixels, 1, 1), 0xFF4080C0u);
}

TEST(DrawRecorderOnLavapipe, ALitStripUnderOneDirectionalLight) {
  REQUIRE_LAVAPIPE_RENDERER(impl);
  tandril::GuestMemory memory{0x02000000};
  impl.record_draw(clear_sprite(7, recorder_rgba(0, 0, 0, 255)), memory);
  // A transformed strip with identity matrices: clip coordinates -0.5..0.5,
  // every normal (0, 0.6, 0.8), one directional light along +z.
  DrawCall lit;
  lit.prim = kPrimStrip;
  lit.fb_address = kScreen;
  lit.fb_width = 512;
  lit.fb_format = 3;
  for (float* m : {lit.world, lit.view, lit.projection}) {
    for (int i = 0; i < 16; ++i) m[i] = i % 5 == 0 ? 1.0f : 0.0f;
  }
  // Strip order, so the two triangles cover the middle half of the screen each way: columns 120 to
  // 359 and rows 68 to 203.
  for (const auto& [x, y] : {std::pair{-0.5f, -0.5f}, {0.5f, -0.5f}, {-0.5f, 0.5f}, {0.5f, 0.5f}}) {
    DecodedVertex v = vertex(x, y);
    // 0.6² + 0.8² = 1, so the normal has unit length and its product with the light direction (0,
    // 0, 1) is exactly 0.8.
    v.ny = 0.6f;
    v.nz = 0.8f;
    lit.vertices.push_back(v);
  }
  lit.count = 4;
  lit.lighting_enabled = 1;
  lit.material_ambient = 0xFF102030u;  // alpha 1; red 0x30, green 0x20, blue 0x10
  LightingState& l = lit.lighting;
  l.ambient_colour = 0x404040;
  l.ambient_alpha = 255;
  l.material_emissive = 0x000008;
  l.material_diffuse = 0x4080C0;
  l.lights[0].enabled = 1;
  l.lights[0].type = 0;  // directional
  l.lights[0].kind = 0;  // diffuse
  l.lights[0].position[2] = 1.0f;
  l.lights[0].ambient = 0x202020;
  l.lights[0].diffuse = 0xFFFFFF;
  lit.lighting_revision = 1;
  lit.material_revision = 1;
  impl.record_draw(lit, memory);

  // emissive + global ambient x ambient material + light ambient x ambient
  // material + light diffuse x diffuse material x (n . l), each channel.
  const auto channel = [](std::uint32_t colour, int i) { return static_cast<double>((colour >> (8 * i)) & 0xFF) / 255.0; };
  const double n_dot_l = 0.8;
  // Red, in the low byte: 8/255 + 64/255 x 48/255 + 32/255 x 48/255 + 192/255 x 0.8 = 0.7046,
  // which rounds to 180. Green comes to 114 and blue to 57 in the same way, and alpha is 255.
  std::uint32_t want = 0xFF000000u;
  for (int i = 0; i < 3; ++i) {
    const double value = channel(l.material_emissive, i) + channel(l.ambient_colour, i) * channel(lit.material_ambient, i) +
                         channel(l.lights[0].ambient, i) * channel(lit.material_ambient, i) +
                         channel(l.lights[0].diffuse, i) * channel(l.material_diffuse, i) * n_dot_l;
    // The sum is limited to 1 before it is scaled, since a larger value would run over into the
    // next channel's bits.
    want |= static_cast<std::uint32_t>(std::lround(std::min(value, 1.0) * 255.0)) << (8 * i);
  }
  const std::vector<std::uint32_t> pixels = test::read_lavapipe_target(impl, kScreen);
  ASSERT_FALSE(pixels.empty());
  const std::uint32_t got = pixel(pixels, 240, 136);
  for (int i = 0; i < 4; ++i) {
    // One step of tolerance, because the shader works in single precision and may round a channel
    // to the neighbouring value.
    EXPECT_NEAR(static_cast<int>((got >> (8 * i)) & 0xFF), static_cast<int>((want >> (8 * i)) & 0xFF), 1)
        << "channel " << i << ": got " << std::hex << got << ", want " << want;
  }
  EXPECT_EQ(pixel(pixels, 10, 10), recorder_rgba(0, 0, 0, 255));
}

TEST(DrawRecorderOnLavapipe, TheSignatureIsRetakenPerFrameAndOnAFormatChange) {
  REQUIRE_LAVAPIPE_RENDERER(impl);
  tandril::GuestMemory memory{0x02000000};
  memory.store32(kScreen, 0x11111111u);
  impl.record_draw(sprite(0, 0, 4, 4, 0xFFFFFFFFu), memory);
  ASSERT_EQ(impl.targets.count(kScreen), 1u);
  // The reference stays good for the whole case: later draws change this target in place, and its
  // map entry does not move.
  RenderTarget& target = impl.targets.at(kScreen);
  ASSERT_FALSE(target.guest_signature.empty());
  EXPECT_EQ(target.guest_signature[0], 0x11111111u);
  // 512 pixels x 4 bytes x 272 rows = 512 x 1088 bytes, with one word kept per 256 bytes: 2176
  // words.
  EXPECT_EQ(target.guest_signature.size(), 512u * 1088 / 256);

  memory.store32(kScreen, 0x22222222u);
  impl.record_draw(sprite(0, 0, 4, 4, 0xFFFFFFFFu), memory);
  // Retaking it within a frame would accept a CPU write that came after the target was drawn, and
  // the write would go unnoticed when the target is read as a texture.
  EXPECT_EQ(target.guest_signature[0], 0x11111111u) << "the same frame keeps it";

  DrawCall narrow = sprite(0, 0, 4, 4, 0xFFFFFFFFu);
  narrow.fb_format = 1;
  impl.record_draw(narrow, memory);
  EXPECT_EQ(target.format, 1u);
  EXPECT_EQ(target.guest_signature[0], 0x22222222u) << "a format change retakes it";
  // At 2 bytes per pixel the 272 rows take 544 x 512 bytes, which halves the signature to 1088
  // words.
  EXPECT_EQ(target.guest_signature.size(), 512u * 544 / 256);

  memory.store32(kScreen, 0x33333333u);
  narrow.fb_width = 256;
  impl.record_draw(narrow, memory);
  EXPECT_EQ(target.stride, 256u);
  EXPECT_EQ(target.guest_signature[0], 0x33333333u) << "a width change retakes it";

  memory.store32(kScreen, 0x44444444u);
  // Submitting the frame does not advance the number. Both steps are needed before the next draw
  // counts as the first of a new frame.
  impl.submit_frame();
  ++impl.frame_number;  // the flip counts frames
  impl.record_draw(narrow, memory);
  EXPECT_EQ(target.guest_signature[0], 0x44444444u) << "the first draw of a frame retakes it";
  EXPECT_EQ(target.last_drawn_frame, impl.frame_number);
}


// A framebuffer texture of `format` at the (16, 8) corner of kOther, drawn
// 4x4 with nearest filtering into the screen with the replace function.
DrawCall framebuffer_sprite(std::uint32_t format, std::uint32_t bytes_per_pixel) {
  DrawCall textured = sprite(0, 0, 4, 4, 0xFFFFFFFFu);
  textured.vertices[1].u = 4;
  textured.vertices[1].v = 4;
  textured.texture.enabled = 1;
  // bytes_per_pixel has to fit the format kOther was drawn with, 2 for the 16-bit ones, or the
  // address points at another pixel than (16, 8). For 2 bytes the offset is 8224.
  textured.texture.address = kOther + bytes_per_pixel * (16 + 8 * 512);
  textured.texture.width = 4;
  textured.texture.height = 4;
  textured.texture.buffer_width = 512;
  textured.texture.format = static_cast<std::uint8_t>(format);
  textured.texture.function = 3;  // replace
  textured.texture.function_alpha = 1;
  textured.texture.min_filter = 0;
  textured.texture.mag_filter = 0;
  return textured;
}

TEST(DrawRecorderOnLavapipe, AFullScreenClearOpensOneClearedPass) {
  REQUIRE_LAVAPIPE_RENDERER(impl);
  tandril::GuestMemory memory{0x02000000};
  // Static, so that the lambda below can read it without a capture.
  static std::int64_t now_ms = 0;
  tandril::set_steady_clock([] { return tandril::TimePoint{} + std::chrono::milliseconds(now_ms); });
  now_ms = 1'000'000;
  PerfStats::reset();
  impl.record_draw(clear_sprite(7, recorder_rgba(0, 0, 255, 255)), memory);
  impl.record_draw(clear_sprite(7, recorder_rgba(0, 0, 255, 255)), memory);  // into the open pass: nothing new
  impl.record_draw(sprite(0, 0, 8, 8, recorder_rgba(255, 0, 0, 255)), memory);
  // A sprite into another target opens a pass that loads its contents.
  impl.record_draw(sprite(0, 0, 8, 8, recorder_rgba(255, 0, 0, 255), kOther), memory);
  test::read_lavapipe_target(impl, kScreen);
  // Just over a second passes before the single tick, after which the summary is expected to be
  // valid. With one frame counted, the averages equal the plain number of passes.
  now_ms += 1001;
  PerfStats::frame_tick(16'667, false);
  // The real clock is put back before the checks, because a failing ASSERT leaves the function at
  // once and would leave the fake clock in place for later cases.
  tandril::set_steady_clock(nullptr);
  const PerfSummary& summary = PerfStats::summary();
  ASSERT_TRUE(summary.valid);
  // One pass for the screen, opened by the clear, and one for kOther. The second opens with an
  // ordinary sprite, which must keep what the target held, so just one pass counts as cleared.
  EXPECT_EQ(summary.passes_per_frame, 2.0);
  EXPECT_EQ(summary.cleared_passes_per_frame, 1.0);
}

TEST(DrawRecorderOnLavapipe, A5650TargetReadAsATextureHasAlphaOne) {
  REQUIRE_LAVAPIPE_RENDERER(impl);
  tandril::GuestMemory memory{0x02000000};
  // The 5650 target holds colour with alpha 0 (the image keeps all four
  // channels); read as a 5650 texture its alpha is 1.
  DrawCall clear = clear_sprite(7, recorder_rgba(10, 200, 30, 0), kOther);
  clear.fb_format = 0;
  impl.record_draw(clear, memory);
  const std::vector<std::uint32_t> other = test::read_lavapipe_target(impl, kOther);
  ASSERT_FALSE(other.empty());
  // Establishes that the alpha in the image really is 0, so the 255 found on the screen further
  // down must come from reading the texture as 5650.
  ASSERT_EQ(pixel(other, 17, 9), recorder_rgba(10, 200, 30, 0));

  impl.record_draw(clear_sprite(7, recorder_rgba(0, 0, 255, 255)), memory);
  impl.record_draw(framebuffer_sprite(0, 2), memory);
  const std::vector<std::uint32_t> pixels = test::read_lavapipe_target(impl, kScreen);
  ASSERT_FALSE(pixels.empty());
  EXPECT_EQ(pixel(pixels, 1, 1), recorder_rgba(10, 200, 30, 255));
  EXPECT_EQ(pixel(pixels, 3, 3), recorder_rgba(10, 200, 30, 255));
  // The first pixel past the 4x4 sprite still has the clear colour.
  EXPECT_EQ(pixel(pixels, 4, 4), recorder_rgba(0, 0, 255, 255));
}

TEST(DrawRecorderOnLavapipe, APaletteReadOfA5551TargetLooksTheColoursUp) {
  REQUIRE_LAVAPIPE_RENDERER(impl);
  tandril::GuestMemory memory{0x02000000};
  // Two colours whose 5551 pixels have the low bytes 170 (red 10, green 5)
  // and 3 (red 3, green 0): the left and right halves of the 4x4 corner.
  DrawCall clear = clear_sprite(7, recorder_rgba(0x18, 0, 0, 255), kOther);
  clear.fb_format = 1;
  impl.record_draw(clear, memory);
  DrawCall left = sprite(16, 8, 18, 12, recorder_rgba(0x50, 0x28, 0, 255), kOther);
  left.fb_format = 1;
  impl.record_draw(left, memory);
  test::read_lavapipe_target(impl, kOther);

  constexpr std::uint32_t kClut = 0x08900000;
  const std::uint32_t colour_170 = recorder_rgba(200, 100, 50, 255);
  const std::uint32_t colour_3 = recorder_rgba(20, 40, 220, 255);
  // Entries of the table are 4 bytes each, and just the two indices that occur in the picture are
  // filled. Another index would read an entry that was not written here.
  memory.store32(kClut + 4 * 170, colour_170);
  memory.store32(kClut + 4 * 3, colour_3);

  DrawCall textured = framebuffer_sprite(6, 2);  // CLUT16 over a 16-bit target
  textured.texture.clut_address = kClut;
  textured.texture.clut_format = 3;
  textured.texture.clut_shift = 0;
  // Shift 0 and mask 0xFF make the low byte of the pixel the index.
  textured.texture.clut_mask = 0xFF;
  textured.texture.clut_start = 0;
  impl.record_draw(clear_sprite(7, recorder_rgba(0, 0, 0, 255)), memory);
  impl.record_draw(textured, memory);
  // The same code as in PaletteCodes, passed to the shader as a float. It is below 2^24, where a
  // float holds whole numbers exactly, so comparing for equality is sound.
  EXPECT_EQ(impl.next_state.push.texture_params[0], 522265.0f);
  const std::vector<std::uint32_t> pixels = test::read_lavapipe_target(impl, kScreen);
  ASSERT_FALSE(pixels.empty());
  for (std::uint32_t y = 0; y < 4; ++y) {
    // The left sprite covers source columns 16 and 17, which become screen columns 0 and 1;
    // columns 2 and 3 show the clear's index.
    EXPECT_EQ(pixel(pixels, 0, y), colour_170) << y;
    EXPECT_EQ(pixel(pixels, 1, y), colour_170) << y;
    EXPECT_EQ(pixel(pixels, 2, y), colour_3) << y;
    EXPECT_EQ(pixel(pixels, 3, y), colour_3) << y;
  }
}

}  // namespace
}  // namespace velmora::gpu
