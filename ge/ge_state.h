#pragma once

// The decoded GE state records the GE processor keeps and every draw copies:
// texture state, the lighting block, and the block-transfer record handed to
// the copy code. Plus the small decoding rules the state commands share.

#include <bit>
#include <cstdint>
#include <string>

namespace velmora::gpu {

// The texture state, one in the GE processor, copied into every draw.
struct TextureState {
  std::uint8_t enabled = 0;
  std::uint32_t address = 0;       // level 0
  std::uint32_t buffer_width = 0;  // pixels per row (0: use width)
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t format = 0;  // 0-10
  std::uint8_t swizzled = 0;
  std::uint32_t clut_address = 0;
  std::uint32_t clut_format = 0;  // 0 5650, 1 5551, 2 4444, 3 8888
  std::uint32_t clut_shift = 0;
  std::uint32_t clut_mask = 0;
  std::uint32_t clut_start = 0;  // in units of 16 entries
  std::uint32_t clut_command = 0xC5000000;
  std::uint32_t clut_load_bytes = 0;
  std::uint32_t clut_load_max = 0;
  std::uint32_t function = 0;       // 0 modulate, 1 decal, 2 blend, 3 replace, 4 add
  std::uint8_t function_alpha = 0;  // the texel's alpha takes part
  std::uint8_t function_double = 0;  // rgb doubled after the function
  std::uint32_t env_colour = 0;      // the blend function's environment colour, red lowest
  std::uint32_t min_filter = 0;
  std::uint32_t mag_filter = 0;
  std::uint32_t wrap_u = 0;
  std::uint32_t wrap_v = 0;
  float scale_u = 1.0f;
  float scale_v = 1.0f;
  float offset_u = 0.0f;
  float offset_v = 0.0f;
};

// One of the four GE lights.
struct Light {
  std::uint8_t enabled = 0;
  std::uint32_t kind = 0;  // bits 0-1 of the light-type command
  std::uint32_t type = 0;  // bits 8-9 of the light-type command
  float position[3] = {0.0f, 0.0f, 0.0f};
  float direction[3] = {0.0f, 0.0f, 0.0f};
  float attenuation[3] = {1.0f, 0.0f, 0.0f};  // constant, linear, quadratic
  float spot_exponent = 0.0f;
  float spot_cutoff = 0.0f;
  std::uint32_t ambient = 0;
  std::uint32_t diffuse = 0;
  std::uint32_t specular = 0;
};

// The lighting block: material colours, the global ambient light and the
// four lights. Colours are RGB(A) words with red in the low byte.
struct LightingState {
  std::uint32_t material_update = 0;
  std::uint32_t material_emissive = 0;
  std::uint32_t material_diffuse = 0;
  std::uint32_t material_specular = 0;
  float specular_power = 1.0f;
  std::uint32_t ambient_colour = 0;
  std::uint32_t ambient_alpha = 255;
  std::uint32_t light_mode = 0;
  std::uint8_t reverse_normals = 0;
  Light lights[4];
};

// One GE block transfer as the copy code receives it. Built afresh for each
// transfer; the receiver copies what it keeps.
struct BlockTransfer {
  std::uint32_t src_address = 0;
  std::uint32_t src_buffer_width = 0;  // pixels per row
  std::uint32_t src_x = 0;
  std::uint32_t src_y = 0;
  std::uint32_t dst_address = 0;
  std::uint32_t dst_buffer_width = 0;
  std::uint32_t dst_x = 0;
  std::uint32_t dst_y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes_per_pixel = 0;  // 2 or 4
};

static_assert(sizeof(BlockTransfer) == 11 * sizeof(std::uint32_t));

// Command data taken as a float: the 24 data bits are the top of an IEEE
// single.
inline float ge_float(std::uint32_t data) { return std::bit_cast<float>(data << 8); }

// An address without high bits points into VRAM.
inline std::uint32_t ge_vram_default(std::uint32_t address) {
  return (address >> 24) == 0 ? address | 0x04000000u : address;
}

// The low command of a split address replaces bits 0-23.
inline std::uint32_t ge_address_low(std::uint32_t address, std::uint32_t data) {
  return ge_vram_default((address & 0xFF000000u) | (data & 0x00FFFFFFu));
}

// The high command of a split address puts its data bits 16-23 into bits 24-31.
inline std::uint32_t ge_address_high(std::uint32_t address, std::uint32_t data) {
  return ge_vram_default((address & 0x00FFFFFFu) | ((data & 0x00FF0000u) << 8));
}

// The command traces of the state switch: TRACE_MATERIAL prints the distinct
// values of the material commands, TRACE_LIGHTING those of the lighting, fog
// and light commands.
inline constexpr std::uint8_t kGeTraceMaterial = 1;
inline constexpr std::uint8_t kGeTraceLighting = 2;

// The traces switched on, read once per process.
std::uint8_t ge_state_traces();

// Counts the command's value in the traces that cover it and prints the first
// occurrence of each value while the command has few distinct values.
void trace_ge_state_command(std::uint8_t traces, unsigned command, unsigned data);
// Forgets the values the material and lighting traces have shown.
void reset_ge_state_traces();

// The block-transfer record a 0xEA command with the given data builds from the
// register table (indexed by command number).
BlockTransfer decode_block_transfer(const std::uint32_t* registers, std::uint32_t data);

// The "[fbtex] block transfer ..." trace line, without the line end.
std::string format_block_transfer(const BlockTransfer& transfer);

}  // namespace velmora::gpu
