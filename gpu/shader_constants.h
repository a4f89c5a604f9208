#pragma once

// What the shaders read of a draw besides its vertices: the push constants
// (Push), the uniform blocks Environment (set 1 binding 0) and Object (set 1
// binding 1), the dynamic viewport, scissor and blend constants, and the fill
// aspect correction of the projection. The blocks are byte images of the
// shaders' std140 layouts: every member a 16-byte vector or a 4x4 matrix.
//
// Matrices are 16 floats in the DrawCall's memory order (translation in
// elements 12, 13, 14). multiply_matrices(A, B) applies A first.

#include <vulkan/vulkan.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "ge/draw_call.h"
#include "gpu/draw_arena.h"
#include "gpu/draw_geometry.h"
#include "gpu/interp_math.h"

namespace velmora::gpu {

// Push constants: 128 bytes, vertex and fragment stages, offset 0.
struct Push {
  float transform[16];      // projection x world-view
  float viewport[4];        // texture environment colour (a 24-bit word, red lowest), alpha-test mask,
                            // through, lit x 2 + fog
  float texture_params[4];  // texture mode, function and flags, alpha reference, alpha function
                            // (1, always, when the draw has no alpha test)
  float uv_transform[4];    // u scale, v scale, u offset, v offset
  float view_z[4];          // the world-view's row of view-space z
};
static_assert(sizeof(Push) == 128);
static_assert(offsetof(Push, viewport) == 64);
static_assert(offsetof(Push, texture_params) == 80);
static_assert(offsetof(Push, uv_transform) == 96);
static_assert(offsetof(Push, view_z) == 112);

// The lighting and fog of a draw: 496 bytes.
struct Environment {
  float ambient[4];
  float fog[4];
  float fog_color[4];
  float light_position[4][4];
  float light_direction[4][4];
  float light_attenuation[4][4];
  float light_spot[4][4];
  float light_ambient[4][4];
  float light_diffuse[4][4];
  float light_specular[4][4];
};
static_assert(sizeof(Environment) == 496);
static_assert(offsetof(Environment, fog) == 16);
static_assert(offsetof(Environment, fog_color) == 32);
static_assert(offsetof(Environment, light_position) == 48);
static_assert(offsetof(Environment, light_direction) == 112);
static_assert(offsetof(Environment, light_attenuation) == 176);
static_assert(offsetof(Environment, light_spot) == 240);
static_assert(offsetof(Environment, light_ambient) == 304);
static_assert(offsetof(Environment, light_diffuse) == 368);
static_assert(offsetof(Environment, light_specular) == 432);

// The object and material of a lit draw: 144 bytes.
struct Object {
  float world[16];
  float flags[4];  // 1, vertices carry colour, 0, material-update bits
  float emissive[4];
  float material_ambient[4];
  float material_diffuse[4];
  float material_specular[4];
};
static_assert(sizeof(Object) == 144);
static_assert(offsetof(Object, flags) == 64);
static_assert(offsetof(Object, emissive) == 80);
static_assert(offsetof(Object, material_ambient) == 96);
static_assert(offsetof(Object, material_diffuse) == 112);
static_assert(offsetof(Object, material_specular) == 128);

// The product in which a is applied first (B x A for column vectors).
inline Mat4 multiply_matrices(const Mat4& a, const Mat4& b) { return multiply(a, b); }

// The draw's world-view matrix: the world matrix, then the view matrix.
Mat4 world_view_matrix(const DrawCall& draw);

// What the fill-aspect correction depends on besides the draw.
struct AspectFill {
  bool profile_fill = false;  // the game profile's wide_screen_fill flag
  std::int32_t aspect_mode = 0;
  std::uint32_t render_width = 0;
  std::uint32_t render_height = 0;
};
inline constexpr std::int32_t kAspectModeFill = 2;

// Scales the clip-x elements (0, 4, 8, 12) of a perspective projection by
// (480/272) / (render width / render height) in fill mode, unless
// FARROW_NO_ASPECT_FILL is set (read once); through-mode and clear draws, an
// orthographic projection and a zero render height are left alone. True when
// it changed the matrix.
bool apply_fill_aspect(Mat4& projection, const DrawFlags& flags, const AspectFill& fill);

// The push constants of a draw (guest texture; a texture taken from a render
// target changes texture_params.x and uv_transform afterwards).
// FARROW_NO_TEXTURE_CLAMP and FARROW_NO_TCC are read once.
Push make_push(const DrawCall& draw, const DrawFlags& flags, const Mat4& world_view, const Mat4& projection);

// The four material members of Object, kept per material generation.
struct MaterialMembers {
  float emissive[4];
  float material_ambient[4];
  float material_diffuse[4];
  float material_specular[4];
};

Environment make_environment(const DrawCall& draw);
MaterialMembers make_material_members(const DrawCall& draw);
Object make_object(const DrawCall& draw, const MaterialMembers& material);

// The renderer's uniform-block caches. forget_frame_constants at every frame
// begin; the material members survive it.
struct ConstantCache {
  bool environment_valid = false;
  std::uint64_t lighting_generation = 0;
  std::uint64_t environment_offset = 0;
  bool material_valid = false;
  std::uint64_t material_generation = 0;
  MaterialMembers material{};
  bool object_valid = false;
  Object object{};
  std::uint64_t object_offset = 0;
};
void forget_frame_constants(ConstantCache& cache);

// Makes (or reuses) the Environment block of a lit or fogged draw and the
// Object block of a lit draw, placed at the data cursor rounded up to the
// alignment; the cache's offsets are then the current ones. False (reported)
// when the data arena is full.
bool place_uniform_blocks(DrawArena& arena, ConstantCache& cache, const DrawCall& draw, const DrawFlags& flags,
                          std::uint64_t alignment);

// The dynamic viewport at render size W x H. Its depth range comes from the
// viewport's z scale and centre for transformed draws only; through-mode and
// clear draws keep 0..1.
VkViewport draw_viewport(const DrawCall& draw, const DrawFlags& flags, VkExtent2D render);
// The scissor at render size W x H.
VkRect2D draw_scissor(const DrawCall& draw, VkExtent2D render);
// Fixed colour A when the mapped source factor is 10, else fixed colour B:
// red, green, blue / 255 and alpha 1.
std::array<float, 4> blend_constants(const DrawCall& draw, std::uint32_t mapped_source_factor);

}  // namespace velmora::gpu
