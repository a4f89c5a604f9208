#pragma once

// The lighting the renderer cases give their lit draws: one directional
// white light along +z over a dim ambient, every vertex's normal (0, 0.6,
// 0.8).

#include "ge/draw_call.h"

namespace velmora::gpu::testing {

inline void light_by_one_light(DrawCall& d) {
  for (DecodedVertex& v : d.vertices) {
    v.ny = 0.6f;
    v.nz = 0.8f;
  }
  d.lighting_enabled = 1;
  d.material_ambient = 0xFF102030u;
  LightingState& l = d.lighting;
  l.ambient_colour = 0x404040;
  l.ambient_alpha = 255;
  l.material_emissive = 0x000008;
  l.material_diffuse = 0x4080C0;
  l.lights[0].enabled = 1;
  l.lights[0].position[2] = 1.0f;
  l.lights[0].ambient = 0x202020;
  l.lights[0].diffuse = 0xFFFFFF;
  d.lighting_revision = 7;
  d.material_revision = 7;
}

}  // namespace velmora::gpu::testing
