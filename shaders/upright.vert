#version 450

// The upright pass: one triangle that covers the target, its picture turned
// by quarter turns.

layout(push_constant, std140) uniform Rotation {
  int quarter_turns;
} rotation;

layout(location = 0) out vec2 upright_uv;

void main() {
  vec2 uv = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
  gl_Position = vec4(uv * 2.0 - 1.0, 0.0, 1.0);
  switch (rotation.quarter_turns) {
    case 1:
      upright_uv = vec2(uv.y, 1.0 - uv.x);
      break;
    case 2:
      upright_uv = vec2(1.0 - uv.x, 1.0 - uv.y);
      break;
    case 3:
      upright_uv = vec2(1.0 - uv.y, uv.x);
      break;
    default:
      upright_uv = uv;
      break;
  }
}
