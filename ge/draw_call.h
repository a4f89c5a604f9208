#pragma once

// The record every primitive and patch reaches the renderer as: the decoded
// vertices (or the raw guest vertices), the indices and a copy of every piece
// of GE state the renderer needs. The GE processor refills one DrawCall per
// primitive; it is valid only during the draw callback.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ge/ge_state.h"

namespace velmora::gpu {

// One decoded vertex. Colour is RGBA8 with red in the low byte.
struct DecodedVertex {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float w = 1.0f;
  float nx = 0.0f;
  float ny = 0.0f;
  float nz = 0.0f;
  float u = 0.0f;
  float v = 0.0f;
  std::uint32_t colour = 0xFFFFFFFFu;
};

static_assert(sizeof(DecodedVertex) == 40);
static_assert(offsetof(DecodedVertex, w) == 12);
static_assert(offsetof(DecodedVertex, nx) == 16);
static_assert(offsetof(DecodedVertex, u) == 28);
static_assert(offsetof(DecodedVertex, colour) == 36);

struct DrawCall {
  std::uint8_t prim = 0;  // 0-7; patches 0, 1 or 3
  std::vector<DecodedVertex> vertices;
  std::vector<std::uint16_t> indices;  // empty without an index format
  std::uint8_t through = 0;
  TextureState texture;

  std::uint32_t fb_address = 0;
  std::uint32_t fb_width = 512;
  std::uint32_t fb_format = 0;
  std::uint32_t depth_address = 0;
  std::uint32_t depth_width = 512;

  std::uint8_t blend_enabled = 0;
  std::uint32_t blend_src = 0;
  std::uint32_t blend_dst = 0;
  std::uint32_t blend_op = 0;
  std::uint32_t blend_fix_a = 0;
  std::uint32_t blend_fix_b = 0;

  std::uint8_t depth_test = 0;
  std::uint8_t depth_write = 1;
  std::uint32_t depth_func = 0;
  std::uint16_t min_z = 0;
  std::uint16_t max_z = 0xFFFF;

  std::uint8_t alpha_test = 0;
  std::uint32_t alpha_func = 0;
  std::uint32_t alpha_ref = 0;
  std::uint32_t alpha_mask = 255;

  float viewport_scale_x = 0.0f;
  float viewport_scale_y = 0.0f;
  float viewport_scale_z = 0.0f;
  float viewport_center_x = 0.0f;
  float viewport_center_y = 0.0f;
  float viewport_center_z = 0.0f;

  std::uint32_t scissor_x1 = 0;
  std::uint32_t scissor_y1 = 0;
  std::uint32_t scissor_x2 = 479;
  std::uint32_t scissor_y2 = 271;

  float offset_x = 0.0f;
  float offset_y = 0.0f;

  std::uint8_t cull_enabled = 0;
  std::uint8_t cull_face = 0;
  std::uint8_t clear_mode = 0;
  std::uint32_t clear_flags = 0;

  std::uint32_t vertex_type = 0;
  std::uint32_t vertex_address = 0;  // before the draw advanced it
  std::uint32_t index_address = 0;   // 0 without an index format
  std::uint32_t count = 0;           // vertices (patches: control points)

  std::uint32_t material_ambient = 0xFFFFFFFFu;
  std::uint8_t lighting_enabled = 0;
  std::uint8_t has_colour = 0;
  LightingState lighting;

  std::uint8_t fog_enabled = 0;
  float fog_end = 0.0f;
  float fog_slope = 0.0f;
  std::uint32_t fog_colour = 0;

  std::uint64_t lighting_revision = 0;
  std::uint64_t material_revision = 0;

  float world[16] = {};
  float view[16] = {};
  float projection[16] = {};
  float texgen[16] = {};

  // Raw guest vertices for decoding on the GPU (null: none). They and the
  // bone matrices point into guest memory and the GE processor.
  const std::uint8_t* raw_vertices = nullptr;
  std::uint32_t raw_count = 0;
  std::uint32_t raw_stride = 0;
  const float* bone_matrices = nullptr;
};

}  // namespace velmora::gpu
