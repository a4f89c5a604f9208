#version 450
#extension GL_GOOGLE_include_directive : require

// The vertex shader of vertices decoded on the CPU (40-byte vertices).

layout(location = 0) in vec4 in_position;
layout(location = 1) in vec2 in_texcoord;
layout(location = 2) in vec4 in_color;
layout(location = 3) in vec3 in_normal;

#include "vertex_common.glsl"

void main() { emit_vertex(in_position, in_texcoord, in_color, in_normal); }
