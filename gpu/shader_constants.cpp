/*
 * Turns a draw call's recorded state into what Vulkan takes for it: push constants, uniform
 * blocks, viewport, scissor and blend constants. The projection passes through apply_fill_aspect
 * before make_push, or the scaling would miss the combined transform. Uniform blocks go into the
 * draw arena only when their content changed; ConstantCache remembers the offsets of the last
 * copies, which later draws reuse until forget_frame_constants drops them. Flags and small numbers
 * travel as floats in spare vector slots, so the packing here and the shaders' unpacking must
 * change together.
 */
#include "gpu/shader_constants.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/switches.h"

namespace velmora::gpu {
namespace {

// While set, apply_fill_aspect leaves every projection alone.
bool no_aspect_fill() {
  static CachedFlag flag("NO_ASPECT_FILL");
  return flag.get();
}
// While set, make_push leaves the wrap bits out, so a textured draw has mode 1.
bool no_texture_clamp() {
  static CachedFlag flag("NO_TEXTURE_CLAMP");
  return flag.get();
}
// While set, make_push never adds the 512 that marks a texture whose alpha is not used.
bool no_tcc() {
  static CachedFlag flag("NO_TCC");
  return flag.get();
}

inline constexpr float kFillAspect = 1.7647059f;  // 480 / 272
// The alpha-test function that keeps every fragment: what a draw without the
// test (and every clear) carries, since function 0 keeps none.
inline constexpr float kAlphaAlways = 1.0f;

void set4(float* out, float x, float y, float z, float w) {
  out[0] = x;
  out[1] = y;
  out[2] = z;
  out[3] = w;
}

// Red, green, blue (and alpha) of a colour word, red lowest, / 255.
void colour3(float* out, std::uint32_t colour, float w) {
  // The top byte is ignored; the fourth component is whatever the caller passes as w. 0x000080FF
  // gives red 1.0, green 0.502, blue 0.
  set4(out, static_cast<float>(colour & 0xFF) / 255.0f, static_cast<float>((colour >> 8) & 0xFF) / 255.0f,
       static_cast<float>((colour >> 16) & 0xFF) / 255.0f, w);
}

// Copies a block to the next aligned place in the arena and reports its offset. With the cursor at
// 100 and an alignment of 64, an 80-byte block lands at 128 and the cursor moves to 208. When it
// doesn't fit, cursor and offset stay as they were, so a cached offset still names the older
// block.
bool place_block(DrawArena& arena, const void* block, std::uint64_t bytes, std::uint64_t alignment,
                 std::uint64_t& offset) {
  const std::uint64_t at = align_up(arena.data_cursor, alignment);
  if (at + bytes > arena.data_limit) {
    report_out_of_space("vertex");
    return false;
  }
  std::memcpy(arena.data_base + at, block, bytes);
  arena.data_cursor = at + bytes;
  offset = at;
  return true;
}

}  // namespace

// World stands left of view, and make_push puts the projection to the right of both: the matrices
// apply from left to right.
Mat4 world_view_matrix(const DrawCall& draw) { return multiply_matrices(to_mat4(draw.world), to_mat4(draw.view)); }

// Scales clip-space x so that a wider picture shows more at the sides instead of stretching.
// Elements 0, 4, 8 and 12 are the ones that produce x. At 2560 x 1080 the aspect is 2.370, so s is
// about 0.744. Through-mode, clear and orthographic draws keep their projection. Returns true only
// when the matrix was changed.
bool apply_fill_aspect(Mat4& projection, const DrawFlags& flags, const AspectFill& fill) {
  if (!fill.profile_fill || no_aspect_fill() || fill.aspect_mode != kAspectModeFill) return false;
  if (flags.through || flags.clear || is_orthographic(projection) || fill.render_height == 0) return false;
  const float s = kFillAspect / (static_cast<float>(fill.render_width) / static_cast<float>(fill.render_height));
  projection[0] *= s;
  projection[4] *= s;
  projection[8] *= s;
  projection[12] *= s;
  return true;
}

// Slots carry more than their names say: viewport holds the environment colour, the alpha mask,
// the through flag and a number for lighting and fog (fog 1, lit 2, both 3).
Push make_push(const DrawCall& draw, const DrawFlags& flags, const Mat4& world_view, const Mat4& projection) {
  Push push;
  const Mat4 transform = multiply_matrices(world_view, projection);
  std::memcpy(push.transform, transform.data(), sizeof push.transform);
  const TextureState& texture = draw.texture;
  // A clear never alpha-tests, even if the test is enabled in the recorded state.
  const bool alpha = !flags.clear && draw.alpha_test != 0;
  // The environment colour and the alpha-test mask are whole numbers below
  // 2^24, exact as floats.
  set4(push.viewport, static_cast<float>(texture.env_colour & 0xFFFFFFu),
       alpha ? static_cast<float>(draw.alpha_mask & 0xFFu) : 0.0f, flags.through ? 1.0f : 0.0f,
       (flags.lit ? 2.0f : 0.0f) + (flags.fog ? 1.0f : 0.0f));
  if (flags.clear) {
    set4(push.texture_params, 0.0f, 0.0f, 0.0f, kAlphaAlways);
  } else {
    float mode = 0.0f;
    if (flags.textured) {
      mode = 1.0f;
      // Wrap modes are added as separate bits: a textured draw with both wrap_u and wrap_v
      // non-zero gets 1 + 2 + 4 = 7.
      if (!no_texture_clamp()) mode += (texture.wrap_u != 0 ? 2.0f : 0.0f) + (texture.wrap_v != 0 ? 4.0f : 0.0f);
    }
    float function = static_cast<float>(texture.function);
    // The additions sit above the function number, so they can be taken apart again: function 3
    // without texture alpha and with doubling becomes 3 + 512 + 1024 = 1539.
    if (!texture.function_alpha && !no_tcc()) function += 512.0f;
    if (texture.function_double != 0) function += 1024.0f;
    set4(push.texture_params, mode, function, alpha ? static_cast<float>(draw.alpha_ref & 0xFFu) : 0.0f,
         alpha ? static_cast<float>(draw.alpha_func & 7u) : kAlphaAlways);
  }
  // Through-mode coordinates are in texels, so they are divided by the texture size: 64 in a
  // 128-wide texture becomes 0.5. The width test keeps a draw without a texture size from dividing
  // by zero.
  if (flags.through && texture.width != 0) {
    set4(push.uv_transform, 1.0f / texture.width, 1.0f / texture.height, 0.0f, 0.0f);
  } else {
    set4(push.uv_transform, texture.scale_u, texture.scale_v, texture.offset_u, texture.offset_v);
  }
  // The elements that produce view-space z, so one dot product with the position gives the depth.
  set4(push.view_z, world_view[2], world_view[6], world_view[10], world_view[14]);
  return push;
}

// The fourth components carry scalars: the enabled flag with the position, type with the
// direction, kind with the attenuation. Disabled lights are filled in too; only their flag tells
// them apart.
Environment make_environment(const DrawCall& draw) {
  Environment e;
  const LightingState& l = draw.lighting;
  colour3(e.ambient, l.ambient_colour, static_cast<float>(l.ambient_alpha & 0xFF) / 255.0f);
  set4(e.fog, draw.fog_end, draw.fog_slope, 0.0f, 0.0f);
  colour3(e.fog_color, draw.fog_colour, 1.0f);
  for (int i = 0; i < 4; ++i) {
    const Light& light = l.lights[i];
    set4(e.light_position[i], light.position[0], light.position[1], light.position[2], light.enabled ? 1.0f : 0.0f);
    set4(e.light_direction[i], light.direction[0], light.direction[1], light.direction[2],
         static_cast<float>(light.type));
    set4(e.light_attenuation[i], light.attenuation[0], light.attenuation[1], light.attenuation[2],
         static_cast<float>(light.kind));
    set4(e.light_spot[i], light.spot_exponent, light.spot_cutoff, 0.0f, 0.0f);
    colour3(e.light_ambient[i], light.ambient, 1.0f);
    colour3(e.light_diffuse[i], light.diffuse, 1.0f);
    colour3(e.light_specular[i], light.specular, 1.0f);
  }
  return e;
}

// The fourth components again carry scalars: specular power, the ambient alpha from the top byte,
// the light mode and the reversed-normals flag. The ambient colour comes from the draw itself, the
// others from its lighting state.
MaterialMembers make_material_members(const DrawCall& draw) {
  MaterialMembers m;
  const LightingState& l = draw.lighting;
  colour3(m.emissive, l.material_emissive, l.specular_power);
  colour3(m.material_ambient, draw.material_ambient, static_cast<float>(draw.material_ambient >> 24) / 255.0f);
  colour3(m.material_diffuse, l.material_diffuse, static_cast<float>(l.light_mode));
  colour3(m.material_specular, l.material_specular, l.reverse_normals ? 1.0f : 0.0f);
  return m;
}

Object make_object(const DrawCall& draw, const MaterialMembers& material) {
  Object o;
  std::memcpy(o.world, draw.world, sizeof o.world);
  set4(o.flags, 1.0f, draw.has_colour ? 1.0f : 0.0f, 0.0f, static_cast<float>(draw.lighting.material_update));
  std::memcpy(o.emissive, material.emissive, sizeof o.emissive);
  std::memcpy(o.material_ambient, material.material_ambient, sizeof o.material_ambient);
  std::memcpy(o.material_diffuse, material.material_diffuse, sizeof o.material_diffuse);
  std::memcpy(o.material_specular, material.material_specular, sizeof o.material_specular);
  return o;
}

// The environment and object entries stand for offsets into the arena, which mean nothing once its
// space is used again. The material is a copy held in the cache without an offset, so it stays
// valid.
void forget_frame_constants(ConstantCache& cache) {
  cache.environment_valid = false;
  cache.object_valid = false;
}

// Makes sure the arena holds the blocks this draw needs and leaves their offsets in the cache.
// Returns false when the arena is full; the entry that failed is not marked current, so a later
// draw tries again.
bool place_uniform_blocks(DrawArena& arena, ConstantCache& cache, const DrawCall& draw, const DrawFlags& flags,
                          std::uint64_t alignment) {
  if ((flags.lit || flags.fog) &&
      (!cache.environment_valid || cache.lighting_generation != draw.lighting_revision)) {
    const Environment environment = make_environment(draw);
    if (!place_block(arena, &environment, sizeof environment, alignment, cache.environment_offset)) return false;
    cache.environment_valid = true;
    cache.lighting_generation = draw.lighting_revision;
  }
  // Without lighting the object block is not needed. The cached one stays for the next lit draw.
  if (!flags.lit) return true;
  if (!cache.material_valid || cache.material_generation != draw.material_revision) {
    cache.material = make_material_members(draw);
    cache.material_valid = true;
    cache.material_generation = draw.material_revision;
  }
  const Object object = make_object(draw, cache.material);
  // The world matrix has no revision number here, so the finished block is compared byte by byte.
  // A difference only in form, such as 0.0 against -0.0, costs one more copy and nothing else.
  if (cache.object_valid && std::memcmp(&cache.object, &object, sizeof object) == 0) return true;
  if (!place_block(arena, &object, sizeof object, alignment, cache.object_offset)) return false;
  cache.object = object;
  cache.object_valid = true;
  return true;
}

// Maps the 480 x 272 screen to the render size. At 960 x 544, centre 2048, offset 1808 and scale
// 240 give x = 0 and width 960. A negative vertical scale gives a negative height starting from
// the bottom edge, which Vulkan 1.1 accepts as a vertical flip. Through-mode draws, or a zero
// scale, which would leave an empty viewport, use the whole target.
VkViewport draw_viewport(const DrawCall& draw, const DrawFlags& flags, VkExtent2D render) {
  const auto w = static_cast<float>(render.width);
  const auto h = static_cast<float>(render.height);
  const float sx = w / 480.0f;
  const float sy = h / 272.0f;
  VkViewport viewport{0.0f, 0.0f, w, h, 0.0f, 1.0f};
  if (!flags.through && draw.viewport_scale_x != 0.0f && draw.viewport_scale_y != 0.0f) {
    viewport.x = (draw.viewport_center_x - draw.offset_x - draw.viewport_scale_x) * sx;
    viewport.y = (draw.viewport_center_y - draw.offset_y - draw.viewport_scale_y) * sy;
    viewport.width = 2.0f * draw.viewport_scale_x * sx;
    viewport.height = 2.0f * draw.viewport_scale_y * sy;
  }
  // The depth range maps transformed vertices only: a through-mode vertex's
  // 16-bit z is its depth, and a clear writes its vertices' z as it is.
  if (!flags.through && !flags.clear && draw.viewport_scale_z != 0.0f) {
    // Clamped because Vulkan wants depths within 0..1. A negative scale makes minDepth the larger,
    // which is allowed and reverses the depth: centre 32768 and scale -32768 give 1 to 0.
    viewport.minDepth = std::clamp((draw.viewport_center_z - draw.viewport_scale_z) / 65535.0f, 0.0f, 1.0f);
    viewport.maxDepth = std::clamp((draw.viewport_center_z + draw.viewport_scale_z) / 65535.0f, 0.0f, 1.0f);
  }
  return viewport;
}

VkRect2D draw_scissor(const DrawCall& draw, VkExtent2D render) {
  const double w = render.width;
  const double h = render.height;
  const double sx = w / 480.0;
  const double sy = h / 272.0;
  const std::uint32_t x1 = std::min<std::uint32_t>(draw.scissor_x1, 479);
  const std::uint32_t y1 = std::min<std::uint32_t>(draw.scissor_y1, 271);
  // A second corner before the first is raised to it, so the rectangle keeps at least one column
  // and one row of the 480 x 272 screen.
  const std::uint32_t x2 = std::max(draw.scissor_x2, x1);
  const std::uint32_t y2 = std::max(draw.scissor_y2, y1);
  // Clamping after the rounding keeps each edge inside the render area.
  const auto scaled = [](double value, double limit) {
    return static_cast<std::int64_t>(std::clamp(std::round(value), 0.0, limit));
  };
  const std::int64_t left = scaled(x1 * sx, w);
  const std::int64_t top = scaled(y1 * sy, h);
  // The corners are inclusive, hence the + 1. At 720 wide, columns 10 to 19 become 15 up to 30,
  // and a rectangle starting at column 20 also begins at 30: neighbours share the same rounded
  // edge, with no gap or overlap.
  const std::int64_t right = scaled((std::min<std::uint32_t>(x2, 479) + 1) * sx, w);
  const std::int64_t bottom = scaled((std::min<std::uint32_t>(y2, 271) + 1) * sy, h);
  VkRect2D rect;
  rect.offset = {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top)};
  rect.extent = {static_cast<std::uint32_t>(std::max(right, left) - left),
                 static_cast<std::uint32_t>(std::max(bottom, top) - top)};
  return rect;
}

// Vulkan has a single blend constant for both factors, so one of the two fixed colours has to be
// picked: blend_fix_a when the mapped source factor is 10, otherwise blend_fix_b.
std::array<float, 4> blend_constants(const DrawCall& draw, std::uint32_t mapped_source_factor) {
  const std::uint32_t colour = mapped_source_factor == 10 ? draw.blend_fix_a : draw.blend_fix_b;
  return {static_cast<float>(colour & 0xFF) / 255.0f, static_cast<float>((colour >> 8) & 0xFF) / 255.0f,
          static_cast<float>((colour >> 16) & 0xFF) / 255.0f, 1.0f};
}

}  // namespace velmora::gpu
