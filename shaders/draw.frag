#version 450
#extension GL_GOOGLE_include_directive : require

// The fragment shader of every draw: texture functions, the palette read of
// framebuffer textures, specular, fog and the alpha test.

#include "draw_blocks.glsl"

// Whether the alpha test runs at all; the pipeline sets it.
layout(constant_id = 0) const bool kAlphaTest = true;

layout(set = 0, binding = 0) uniform sampler2D guest_texture;
layout(set = 2, binding = 0) uniform sampler2D framebuffer_palette;  // one row of palette colours

layout(location = 0) in vec2 frag_texcoord;
layout(location = 1) in vec4 frag_color;
layout(location = 2) in vec3 frag_specular;
layout(location = 3) in float frag_fog;
layout(location = 4) flat in vec4 frag_uv_rect;

layout(location = 0) out vec4 out_color;

// Texture flags (texture_params.x).
const int kClampU = 2;
const int kClampV = 4;
const int kPaletteRead = 8;
// Texture function bits (texture_params.y).
const int kPaletteBilinear = 256;
const int kColourOnly = 512;
const int kDoubleColour = 1024;

// The palette colour of one texel of a framebuffer texture: the texel packed
// as a pixel of the framebuffer's format, the index taken from its bits.
vec4 palette_texel(ivec2 p, int flags) {
  ivec2 size = textureSize(guest_texture, 0);
  p = clamp(p, ivec2(0), size - 1);
  uvec4 c = uvec4(round(clamp(texelFetch(guest_texture, p, 0), 0.0, 1.0) * 255.0));
  uint pixel;
  switch ((flags >> 4) & 3) {
    case 0:
      pixel = (c.r >> 3) | ((c.g >> 2) << 5) | ((c.b >> 3) << 11);
      break;
    case 1:
      pixel = (c.r >> 3) | ((c.g >> 3) << 5) | ((c.b >> 3) << 10) | ((c.a >> 7) << 15);
      break;
    case 2:
      pixel = (c.r >> 4) | ((c.g >> 4) << 4) | ((c.b >> 4) << 8) | ((c.a >> 4) << 12);
      break;
    default:
      pixel = c.r | (c.g << 8) | (c.b << 16) | (c.a << 24);
      break;
  }
  uint shift = uint((flags >> 6) & 31);
  uint mask = uint((flags >> 11) & 0xFF);
  uint offset = uint((flags >> 19) & 31);
  int index = int(((pixel >> shift) & mask) | (offset << 4));
  int last = textureSize(framebuffer_palette, 0).x - 1;
  return texelFetch(framebuffer_palette, ivec2(min(index, last), 0), 0);
}

void main() {
  vec4 color = frag_color;
  int flags = int(round(push.texture_params.x));
  if (flags != 0) {
    vec2 uv = clamp(frag_texcoord, min(frag_uv_rect.xy, frag_uv_rect.zw), max(frag_uv_rect.xy, frag_uv_rect.zw));
    vec2 size = vec2(textureSize(guest_texture, 0));
    vec2 half_texel = 0.5 / size;
    if ((flags & kClampU) != 0) uv.x = clamp(uv.x, half_texel.x, 1.0 - half_texel.x);
    if ((flags & kClampV) != 0) uv.y = clamp(uv.y, half_texel.y, 1.0 - half_texel.y);
    int function = int(round(push.texture_params.y));

    vec4 texel;
    if ((flags & kPaletteRead) != 0) {
      vec2 p = uv * size - 0.5;
      if ((function & kPaletteBilinear) != 0) {
        vec2 corner = floor(p);
        vec2 f = p - corner;
        ivec2 b = ivec2(corner);
        vec4 top = mix(palette_texel(b, flags), palette_texel(b + ivec2(1, 0), flags), f.x);
        vec4 bottom = mix(palette_texel(b + ivec2(0, 1), flags), palette_texel(b + ivec2(1, 1), flags), f.x);
        texel = mix(top, bottom, f.y);
      } else {
        texel = palette_texel(ivec2(floor(p + 0.5)), flags);
      }
    } else {
      texel = texture(guest_texture, uv);
    }
    bool colour_only = (function & kColourOnly) != 0;
    if (colour_only) texel.a = 1.0;

    switch (function & 255) {
      case 0:  // modulate
        color = color * texel;
        break;
      case 1:  // decal
        color.rgb = mix(color.rgb, texel.rgb, texel.a);
        break;
      case 2: {  // blend: the texel weighs the environment colour against the fragment's
        uint e = uint(round(push.viewport.x));
        vec3 environment = vec3(e & 255u, (e >> 8) & 255u, (e >> 16) & 255u) / 255.0;
        color = vec4(mix(color.rgb, environment, texel.rgb), color.a * texel.a);
        break;
      }
      case 4:  // add
        color = vec4(min(color.rgb + texel.rgb, 1.0), color.a * texel.a);
        break;
      default:  // replace
        color = colour_only ? vec4(texel.rgb, color.a) : texel;
        break;
    }
    if ((function & kDoubleColour) != 0) color.rgb = min(color.rgb * 2.0, 1.0);
  }

  color.rgb = min(color.rgb + frag_specular, 1.0);

  if ((int(round(push.viewport.w)) & 1) != 0) {
    color.rgb = mix(env.fog_color.rgb, color.rgb, clamp(frag_fog, 0.0, 1.0));
  }

  if (kAlphaTest) {
    // The GE compares 8-bit values under a mask: (alpha & mask) with
    // (reference & mask).
    int function = int(round(push.texture_params.w));
    uint mask = uint(round(push.viewport.y)) & 255u;
    uint reference = uint(round(push.texture_params.z)) & mask;
    uint alpha = uint(round(clamp(color.a, 0.0, 1.0) * 255.0)) & mask;
    bool pass;
    switch (function) {
      case 0:
        pass = false;
        break;
      case 2:
        pass = alpha == reference;
        break;
      case 3:
        pass = alpha != reference;
        break;
      case 4:
        pass = alpha < reference;
        break;
      case 5:
        pass = alpha <= reference;
        break;
      case 6:
        pass = alpha > reference;
        break;
      case 7:
        pass = alpha >= reference;
        break;
      default:
        pass = true;
        break;
    }
    if (!pass) discard;
  }

  out_color = color;
}
