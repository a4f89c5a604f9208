#version 450
#extension GL_GOOGLE_include_directive : require

// The vertex shader that decodes raw guest vertices itself. Built twice: as
// it is, and with CHECK_OUT defined as the checking form, which also writes
// each decoded vertex into the check buffer for comparison with the CPU
// decoder.

#include "vertex_common.glsl"

// The raw vertices of one draw (544 bytes), set 1 binding 2.
layout(set = 1, binding = 2, std140) uniform Raw {
  uvec4 format;   // x stride; y vertex type; z offsets (weights, texture coordinates, colour, normal; a byte each); w position offset
  uvec4 extra;    // x colour of vertices without one, RGBA8; y first check slot of the draw
  vec4 bones[32]; // eight bones of four rows: x, y, z axes and translation
} raw;

// The whole vertex buffer as 32-bit words.
layout(set = 1, binding = 3, std430) readonly buffer RawBytes {
  uint raw_words[];
};

#ifdef CHECK_OUT
layout(set = 1, binding = 4, std430) writeonly buffer CheckOut {
  vec4 check_out[];
};
#endif

const float kScale8 = 0.0078125;             // 1/128
const float kScale16 = 0.000030517578125;    // 1/32768

uint read_byte(uint address) { return (raw_words[address >> 2] >> ((address & 3u) * 8u)) & 0xFFu; }

uint read_half(uint address) {
  if ((address & 1u) == 0u) return (raw_words[address >> 2] >> ((address & 2u) * 8u)) & 0xFFFFu;
  return read_byte(address) | (read_byte(address + 1u) << 8);
}

uint read_word(uint address) {
  if ((address & 3u) == 0u) return raw_words[address >> 2];
  return read_half(address) | (read_half(address + 2u) << 16);
}

// Component sizes: type 1 a byte, 2 two bytes, 3 a float.
uint component_size(uint type) { return type == 3u ? 4u : type; }

float unsigned_component(uint address, uint type) {
  if (type == 1u) return float(read_byte(address)) * kScale8;
  if (type == 2u) return float(read_half(address)) * kScale16;
  return uintBitsToFloat(read_word(address));
}

float signed_component(uint address, uint type) {
  if (type == 1u) return float(int(read_byte(address) << 24) >> 24) * kScale8;
  if (type == 2u) return float(int(read_half(address) << 16) >> 16) * kScale16;
  return uintBitsToFloat(read_word(address));
}

// The 16- and 32-bit vertex colours as 0-255 channels.
uvec4 vertex_colour(uint address, uint type) {
  if (type == 7u) {
    uint c = read_word(address);
    return uvec4(c & 0xFFu, (c >> 8) & 0xFFu, (c >> 16) & 0xFFu, c >> 24);
  }
  uint c = read_half(address);
  if (type == 4u) {
    return uvec4((c & 0x1Fu) * 255u / 31u, ((c >> 5) & 0x3Fu) * 255u / 63u, ((c >> 11) & 0x1Fu) * 255u / 31u, 255u);
  }
  if (type == 5u) {
    return uvec4((c & 0x1Fu) * 255u / 31u, ((c >> 5) & 0x1Fu) * 255u / 31u, ((c >> 10) & 0x1Fu) * 255u / 31u,
                 (c >> 15) * 255u);
  }
  return uvec4(c & 0xFu, (c >> 4) & 0xFu, (c >> 8) & 0xFu, c >> 12) * 17u;
}

void decode_raw_vertex(out vec4 position, out vec2 texcoord, out vec4 color, out vec3 normal) {
  uint stride = raw.format.x;
  uint type = raw.format.y;
  uint offsets = raw.format.z;
  uint base = uint(gl_InstanceIndex) + uint(gl_VertexIndex) * stride;

  uint texcoord_type = type & 3u;
  uint colour_type = (type >> 2) & 7u;
  uint normal_type = (type >> 5) & 3u;
  uint position_type = (type >> 7) & 3u;
  uint weight_type = (type >> 9) & 3u;
  uint weight_count = min(((type >> 14) & 7u) + 1u, 8u);

  texcoord = vec2(0.0);
  if (texcoord_type != 0u) {
    uint at = base + ((offsets >> 8) & 0xFFu);
    uint size = component_size(texcoord_type);
    texcoord = vec2(unsigned_component(at, texcoord_type), unsigned_component(at + size, texcoord_type));
  }

  uvec4 channels;
  if (colour_type == 0u) {
    uint c = raw.extra.x;
    channels = uvec4(c & 0xFFu, (c >> 8) & 0xFFu, (c >> 16) & 0xFFu, c >> 24);
  } else {
    channels = vertex_colour(base + ((offsets >> 16) & 0xFFu), colour_type);
  }
  color = vec4(channels) / 255.0;

  normal = vec3(0.0);
  if (normal_type != 0u) {
    uint at = base + (offsets >> 24);
    uint size = component_size(normal_type);
    normal = vec3(signed_component(at, normal_type), signed_component(at + size, normal_type),
                  signed_component(at + 2u * size, normal_type));
  }

  uint position_at = base + raw.format.w;
  uint position_size = component_size(position_type);
  vec3 p = vec3(signed_component(position_at, position_type),
                signed_component(position_at + position_size, position_type),
                signed_component(position_at + 2u * position_size, position_type));

  if (weight_type != 0u) {
    uint weights_at = base + (offsets & 0xFFu);
    uint weight_size = component_size(weight_type);
    vec3 position_sum = vec3(0.0);
    vec3 normal_sum = vec3(0.0);
    for (uint k = 0u; k < weight_count; ++k) {
      float weight = unsigned_component(weights_at + k * weight_size, weight_type);
      if (weight == 0.0) continue;
      vec3 x_axis = raw.bones[4u * k].xyz;
      vec3 y_axis = raw.bones[4u * k + 1u].xyz;
      vec3 z_axis = raw.bones[4u * k + 2u].xyz;
      vec3 translation = raw.bones[4u * k + 3u].xyz;
      position_sum += (((x_axis * p.x + y_axis * p.y) + z_axis * p.z) + translation) * weight;
      normal_sum += ((x_axis * normal.x + y_axis * normal.y) + z_axis * normal.z) * weight;
    }
    p = position_sum;
    normal = normal_sum;
  }
  position = vec4(p, 1.0);
}

void main() {
  vec4 position;
  vec2 texcoord;
  vec4 color;
  vec3 normal;
  decode_raw_vertex(position, texcoord, color, normal);
#ifdef CHECK_OUT
  uint slot = raw.extra.y + 3u * uint(gl_VertexIndex);
  check_out[slot] = vec4(position.xyz, texcoord.x);
  check_out[slot + 1u] = vec4(normal, texcoord.y);
  check_out[slot + 2u] = color;
#endif
  emit_vertex(position, texcoord, color, normal);
}
