#pragma once

// Sprites: a pair of vertices names two opposite corners of a rectangle,
// which becomes two triangles (corners 1, 2, 3, 1, 3, 4). In 3D the corners
// are moved so that the rectangle faces the camera and covers on screen
// exactly the rectangle the two projected vertices span. Through-mode draws
// carry a UV clamp rectangle in each expanded vertex (u min in normal x,
// v min in normal y, u max in normal z, v max in w), shrunk by half a pixel
// for a textured quad so that its edge texels do not blend with their
// neighbours.

#include <cstddef>
#include <vector>

#include "gpu/draw_geometry.h"

namespace velmora::gpu {

// The rectangle that clamps nothing.
inline constexpr float kNoClampLow = -1e30f;
inline constexpr float kNoClampHigh = 1e30f;

// How one draw's sprites are placed, worked out once per draw.
struct SpriteView {
  bool view_facing = false;  // 3D, the switch unset, the world-view invertible
  Mat4 world_view{};
  Mat4 inverse_world_view{};
  Mat4 projection{};
};

// FARROW_OBJECT_SPACE_SPRITES (read once) keeps 3D sprites in object space.
SpriteView make_sprite_view(const DrawCall& draw);

// Appends the six vertices of the sprite pair a (first) and b (second).
void append_sprite(std::vector<GpuVertex>& out, const DecodedVertex& a, const DecodedVertex& b,
                   bool material_colour, std::uint32_t material, const SpriteView& view);

// Step of a through-mode draw after its expanded list is built (nothing for
// other draws): every vertex
// gets the rectangle that clamps nothing; then, unless FARROW_NO_SPRITE_CLAMP
// is set, a textured non-clear draw of sprites, or a strip or fan of exactly
// four elements, has each group of six vertices clamped.
void prepare_uv_clamps(const DrawCall& draw, const DrawFlags& flags, std::vector<GpuVertex>& list);

// Clamps the six vertices from first when they form an axis-aligned textured
// rectangle inside the texture (u in 0..width, v in 0..height) at least a
// pixel wide and high; otherwise leaves them as they are.
void clamp_sprite_uvs(std::vector<GpuVertex>& list, std::size_t first, float texture_width, float texture_height);

}  // namespace velmora::gpu
