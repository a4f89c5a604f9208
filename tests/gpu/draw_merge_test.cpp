// Back-to-back indexed draws that differ only in what is bound (their texture,
// their palette, or their pipeline) are recorded as two draws, and each shows
// its own colours. Recorded for real on lavapipe with the validation layer on
// (any "Validation Error" fails the case) and read back, on the renderer the
// draw recorder's cases use.

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/guest_memory.h"
#include "gpu/draw_recorder.h"
#include "gpu/renderer_impl.h"
#include "gpu/renderer_settings.h"
#include "lavapipe_renderer.h"
#include "pixel_check.h"
#include "test_environment.h"

namespace velmora::gpu::merge_pictures {
namespace {

using Impl = VulkanRenderer::Impl;
using testing_support::PixelExpectation;

constexpr std::uint32_t kMergeScreen = 0x04000000;  // VRAM
constexpr std::uint32_t kMergeSource = 0x04088000;  // a second target, read as a texture
constexpr std::uint32_t kMergeTextureA = 0x08800000;
constexpr std::uint32_t kMergeTextureB = 0x08800100;
constexpr std::uint32_t kMergeClutA = 0x08900000;
constexpr std::uint32_t kMergeClutB = 0x08901000;

constexpr std::uint32_t merge_rgba(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a = 255) {
  return r | (g << 8) | (b << 16) | (a << 24);
}

// 0xRRGGBB of an RGBA word (red in the low byte).
constexpr std::uint32_t merge_rgb(std::uint32_t rgba) {
  return (rgba & 0xFF) << 16 | (rgba & 0xFF00) | ((rgba >> 16) & 0xFF);
}

DecodedVertex merge_vertex(float x, float y, std::uint32_t colour, float u, float v) {
  DecodedVertex out;
  out.x = x;
  out.y = y;
  out.u = u;
  out.v = v;
  out.colour = colour;
  return out;
}

// A full-screen clear sprite of colour, depth and alpha into fb.
DrawCall merge_clear(std::uint32_t colour, std::uint32_t fb = kMergeScreen, std::uint32_t format = 3) {
  DrawCall d;
  d.prim = kPrimSprites;
  d.through = 1;
  d.clear_mode = 1;
  d.clear_flags = 7;
  d.fb_address = fb;
  d.fb_width = 512;
  d.fb_format = format;
  d.has_colour = 1;
  d.vertices = {merge_vertex(0, 0, colour, 0, 0), merge_vertex(480, 272, colour, 0, 0)};
  d.count = 2;
  return d;
}

// A through-mode sprite from (x0, y0) to (x1, y1) into fb.
DrawCall merge_sprite(float x0, float y0, float x1, float y1, std::uint32_t colour, std::uint32_t fb,
                      std::uint32_t format) {
  DrawCall d = merge_clear(colour, fb, format);
  d.clear_mode = 0;
  d.clear_flags = 0;
  d.vertices = {merge_vertex(x0, y0, colour, 0, 0), merge_vertex(x1, y1, colour, 0, 0)};
  return d;
}

// A transformed strip of four vertices with identity matrices (an indexed
// draw) over the columns x0..x1 of every row of the screen; u runs 0..1
// across it and v 0..1 down.
DrawCall merge_strip(float x0, float x1, std::uint32_t colour) {
  DrawCall d;
  d.prim = kPrimStrip;
  d.fb_address = kMergeScreen;
  d.fb_width = 512;
  d.fb_format = 3;
  d.has_colour = 1;
  const float left = x0 / 240 - 1;
  const float right = x1 / 240 - 1;
  d.vertices = {merge_vertex(left, -1, colour, 0, 0), merge_vertex(right, -1, colour, 1, 0),
                merge_vertex(left, 1, colour, 0, 1), merge_vertex(right, 1, colour, 1, 1)};
  d.count = 4;
  for (float* m : {d.world, d.view, d.projection}) {
    for (int i = 0; i < 16; ++i) m[i] = i % 5 == 0 ? 1.0f : 0.0f;
  }
  return d;
}

// The strip textured by the replace function with a 4-texel-wide texture at
// address: four screen columns show its four texels one to one.
DrawCall merge_textured_strip(float x0, std::uint32_t address, std::uint32_t format, std::uint32_t height,
                              std::uint32_t buffer_width) {
  DrawCall d = merge_strip(x0, x0 + 4, 0xFFFFFFFFu);
  TextureState& t = d.texture;
  t.enabled = 1;
  t.address = address;
  t.width = 4;
  t.height = static_cast<std::uint16_t>(height);
  t.buffer_width = buffer_width;
  t.format = static_cast<std::uint8_t>(format);
  t.function = 3;  // replace
  t.function_alpha = 1;
  return d;
}

// Records first and then second, back to back, and checks that second did
// not join first's merged draw: first is issued as one indexed draw of its
// own when second begins a new one.
void merge_expect_two_draws(Impl& impl, tandril::GuestMemory& memory, const DrawCall& first, const DrawCall& second) {
  const std::uint64_t host_draws = impl.host_draw_count;
  const std::uint64_t draws = impl.frame_draw_count;
  impl.record_draw(first, memory);
  ASSERT_TRUE(impl.merged.pending) << "the first strip waits as a merged draw";
  EXPECT_EQ(impl.merged.draw_count, 1u);
  EXPECT_EQ(impl.host_draw_count, host_draws);
  impl.record_draw(second, memory);
  EXPECT_EQ(impl.frame_draw_count, draws + 2);
  ASSERT_TRUE(impl.merged.pending);
  EXPECT_EQ(impl.merged.draw_count, 1u) << "the second strip began a merged draw of its own";
  EXPECT_EQ(impl.host_draw_count, host_draws + 1) << "the first strip was issued alone";
}

// The pixels of columns x0..x0+3 in the top, middle and bottom rows: one
// colour (0xRRGGBB) per column.
void merge_add_columns(std::vector<PixelExpectation>& table, std::uint32_t x0, const std::uint32_t (&rgb)[4],
                       const char* what) {
  for (std::uint32_t y : {0u, 136u, 271u}) {
    for (std::uint32_t i = 0; i < 4; ++i) table.push_back({x0 + i, y, rgb[i], 0, what});
  }
}

std::string merge_check(const std::vector<std::uint32_t>& pixels, const std::vector<PixelExpectation>& table) {
  if (pixels.size() != 480u * 272u) return "no picture";
  return testing_support::check_pixels(pixels, 480, 272, table);
}

// ---- Only the texture differs ----

constexpr std::uint32_t kMergeTexelsA[4] = {merge_rgba(200, 0, 0), merge_rgba(0, 200, 0), merge_rgba(0, 0, 200),
                                            merge_rgba(200, 200, 0)};
constexpr std::uint32_t kMergeTexelsB[4] = {merge_rgba(10, 20, 30), merge_rgba(40, 50, 60), merge_rgba(70, 80, 90),
                                            merge_rgba(100, 110, 120)};

// On black: columns 100-103 show texture A's texels, 104-107 texture B's.
std::vector<PixelExpectation> merge_texture_pixels() {
  std::vector<PixelExpectation> table;
  std::uint32_t a[4], b[4];
  for (int i = 0; i < 4; ++i) a[i] = merge_rgb(kMergeTexelsA[i]), b[i] = merge_rgb(kMergeTexelsB[i]);
  merge_add_columns(table, 100, a, "texture A's texel");
  merge_add_columns(table, 104, b, "texture B's texel");
  table.push_back({99, 136, 0x000000, 0, "left of the strips"});
  table.push_back({108, 136, 0x000000, 0, "right of the strips"});
  return table;
}

TEST(DrawMergePictures, TheTextureTableRefusesABlankFrame) {
  EXPECT_TRUE(testing_support::refuses_blank_frames(merge_texture_pixels(), 480, 272, 0x000000));
}

TEST(DrawMergeOnLavapipe, IndexedDrawsWithDifferentTexturesAreTwoDraws) {
  REQUIRE_LAVAPIPE_RENDERER(impl);
  tandril::GuestMemory memory{0x02000000};
  // Two 4x1 8888 textures, alike but for their texels.
  for (std::uint32_t i = 0; i < 4; ++i) {
    memory.store32(kMergeTextureA + 4 * i, kMergeTexelsA[i]);
    memory.store32(kMergeTextureB + 4 * i, kMergeTexelsB[i]);
  }
  impl.record_draw(merge_clear(merge_rgba(0, 0, 0)), memory);
  merge_expect_two_draws(impl, memory, merge_textured_strip(100, kMergeTextureA, 3, 1, 4),
                         merge_textured_strip(104, kMergeTextureB, 3, 1, 4));
  EXPECT_EQ(merge_check(test::read_lavapipe_target(impl, kMergeScreen), merge_texture_pixels()), "");
}

// ---- Only the palette differs ----

// Two colour tables (8888) that give indices 170 and 3 colours of their own.
constexpr std::uint32_t kMergePaletteA[2] = {merge_rgba(200, 100, 50), merge_rgba(20, 40, 220)};
constexpr std::uint32_t kMergePaletteB[2] = {merge_rgba(60, 180, 90), merge_rgba(250, 10, 130)};

// On black: columns 0-3 show table A's colours of the source's indices 170,
// 170, 3, 3; columns 4-7 table B's.
std::vector<PixelExpectation> merge_palette_pixels() {
  std::vector<PixelExpectation> table;
  const std::uint32_t a[4] = {merge_rgb(kMergePaletteA[0]), merge_rgb(kMergePaletteA[0]), merge_rgb(kMergePaletteA[1]),
                              merge_rgb(kMergePaletteA[1])};
  const std::uint32_t b[4] = {merge_rgb(kMergePaletteB[0]), merge_rgb(kMergePaletteB[0]), merge_rgb(kMergePaletteB[1]),
                              merge_rgb(kMergePaletteB[1])};
  merge_add_columns(table, 0, a, "table A's colour");
  merge_add_columns(table, 4, b, "table B's colour");
  table.push_back({8, 136, 0x000000, 0, "right of the strips"});
  return table;
}

TEST(DrawMergePictures, ThePaletteTableRefusesABlankFrame) {
  EXPECT_TRUE(testing_support::refuses_blank_frames(merge_palette_pixels(), 480, 272, 0x000000));
}

TEST(DrawMergeOnLavapipe, IndexedDrawsWithDifferentPalettesAreTwoDraws) {
  REQUIRE_LAVAPIPE_RENDERER(impl);
  tandril::GuestMemory memory{0x02000000};
  // A 5551 source target: every pixel's low byte is 3 (red 3) but in columns
  // 16 and 17, where it is 170 (red 10, green 5).
  impl.record_draw(merge_clear(merge_rgba(0x18, 0, 0), kMergeSource, 1), memory);
  impl.record_draw(merge_sprite(16, 0, 18, 272, merge_rgba(0x50, 0x28, 0), kMergeSource, 1), memory);
  test::read_lavapipe_target(impl, kMergeSource);

  memory.store32(kMergeClutA + 4 * 170, kMergePaletteA[0]);
  memory.store32(kMergeClutA + 4 * 3, kMergePaletteA[1]);
  memory.store32(kMergeClutB + 4 * 170, kMergePaletteB[0]);
  memory.store32(kMergeClutB + 4 * 3, kMergePaletteB[1]);
  // The source's columns 16-19 read as CLUT16 through the low byte; the two
  // strips differ only in their colour table.
  DrawCall first = merge_textured_strip(0, kMergeSource + 2 * (16 + 8 * 512), 6, 4, 512);
  first.texture.clut_address = kMergeClutA;
  first.texture.clut_format = 3;
  first.texture.clut_shift = 0;
  first.texture.clut_mask = 0xFF;
  first.texture.clut_start = 0;
  DrawCall second = first;
  second.vertices = merge_textured_strip(4, kMergeSource, 6, 4, 512).vertices;
  second.texture.clut_address = kMergeClutB;

  impl.record_draw(merge_clear(merge_rgba(0, 0, 0)), memory);
  merge_expect_two_draws(impl, memory, first, second);
  EXPECT_EQ(merge_check(test::read_lavapipe_target(impl, kMergeScreen), merge_palette_pixels()), "");
}

// ---- Only the pipeline differs ----

// The strips' colour: magenta at alpha 128, on a green clear. Unblended it is
// stored as it is; blended with source alpha and one minus source alpha it is
// 255 x 128/255 = 128 red and blue, 255 x 127/255 = 127 green.
constexpr std::uint32_t kMergeStripColour = merge_rgba(255, 0, 255, 128);

std::vector<PixelExpectation> merge_pipeline_pixels() {
  std::vector<PixelExpectation> table;
  const std::uint32_t unblended[4] = {0xFF00FF, 0xFF00FF, 0xFF00FF, 0xFF00FF};
  const std::uint32_t blended[4] = {0x807F80, 0x807F80, 0x807F80, 0x807F80};
  merge_add_columns(table, 200, unblended, "the unblended strip");
  merge_add_columns(table, 212, blended, "the blended strip");
  table.push_back({199, 136, 0x00FF00, 0, "left of the strips"});
  table.push_back({216, 136, 0x00FF00, 0, "right of the strips"});
  return table;
}

TEST(DrawMergePictures, ThePipelineTableRefusesABlankFrame) {
  EXPECT_TRUE(testing_support::refuses_blank_frames(merge_pipeline_pixels(), 480, 272, 0x00FF00));
}

TEST(DrawMergeOnLavapipe, IndexedDrawsWithDifferentPipelinesAreTwoDraws) {
  REQUIRE_LAVAPIPE_RENDERER(impl);
  tandril::GuestMemory memory{0x02000000};
  impl.record_draw(merge_clear(merge_rgba(0, 255, 0)), memory);
  // Alike but for the blend switch: the factors (and so the blend constants)
  // are the same, only the pipeline differs.
  DrawCall first = merge_strip(200, 208, kMergeStripColour);
  first.blend_src = 2;  // source alpha
  first.blend_dst = 3;  // one minus source alpha
  DrawCall second = merge_strip(208, 216, kMergeStripColour);
  second.blend_src = 2;
  second.blend_dst = 3;
  second.blend_enabled = 1;
  merge_expect_two_draws(impl, memory, first, second);
  const std::vector<std::uint32_t> pixels = test::read_lavapipe_target(impl, kMergeScreen);
  EXPECT_EQ(merge_check(pixels, merge_pipeline_pixels()), "");
  if (pixels.size() == 480u * 272u) {
    EXPECT_EQ(pixels[136 * 480 + 204] >> 24, 128u) << "the unblended strip keeps its alpha";
    EXPECT_EQ(pixels[136 * 480 + 212] >> 24, 128u) << "source alpha times one, plus nothing of the target's";
  }
}

}  // namespace
}  // namespace velmora::gpu::merge_pictures
