#version 450

// The level-horizon pass: the picture turned about its centre.

layout(push_constant, std140) uniform Level {
  vec4 rect;  // the part of the frame to read: origin xy, size zw
  vec4 turn;  // cosine, sine, zoom divisor, aspect ratio
} level;

layout(set = 0, binding = 0) uniform sampler2D frame;

layout(location = 0) in vec2 picture;
layout(location = 0) out vec4 color;

void main() {
  vec2 aspect = vec2(level.turn.w, 1.0);
  vec2 p = (picture - 0.5) * aspect;
  vec2 q = vec2(level.turn.x * p.x - level.turn.y * p.y, level.turn.y * p.x + level.turn.x * p.y) / level.turn.z;
  vec2 uv = q / aspect + 0.5;
  color = texture(frame, level.rect.xy + clamp(uv, 0.0, 1.0) * level.rect.zw);
}
