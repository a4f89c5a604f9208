// The GE state switch: render target, texture and CLUT, blend, depth, alpha
// test, viewport, scissor, cull, clear and vertex state, and the block
// transfer. Lighting, material, fog and matrices are in
// ge_commands_lighting.cpp.

#include <algorithm>
#include <iostream>

#include "base/env.h"
#include "ge/ge_processor.h"
#include "ge/ge_report.h"

namespace velmora::gpu {

// Handles the commands run passes on. Masking the number to eight bits keeps it inside the
// 256-entry register table. The raw data is stored before the switch decodes it, because
// block_transfer reads its parameters back from that table rather than from decoded fields.
void GeProcessor::set_state(tandril::GuestMemory&, unsigned command, unsigned data) {
  command &= 0xFF;
  registers[command] = data;
  // The trace bits are read in the constructor, so with tracing off each command costs one test
  // here. The trace runs before the switch, when the decoded fields still hold their old values.
  if (state_traces_ != 0) [[unlikely]]
    trace_ge_state_command(state_traces_, command, data);

  switch (command) {
    // These numbers are listed so that they do not reach the default, which would end in
    // count_ignored_ge_command. run handles 0x14 itself, so that case serves direct callers of
    // set_state.
    case 0x00:
    case 0x14:
    case 0xB2:
    case 0xB3:
    case 0xB4:
    case 0xB5:
    case 0xCB:
    case 0xEB:
    case 0xEC:
    case 0xEE:
      break;  // the register table is all

    // Vertex state. Relative addresses take base and offset.
    case 0x01:
      // The base is ORed in first and the offset added afterwards: data 0x001000 with base
      // 0x08000000 and offset 0x200 gives 0x08001200. The mask drops any carry above bit 27. The
      // sum is taken now, so a later base or offset command does not move an address already set.
      vertex_address = ((data | base) + offset) & 0x0FFFFFFF;
      break;
    case 0x02:
      index_address = ((data | base) + offset) & 0x0FFFFFFF;
      break;
    case 0x10:
      // Bits 16-19 move up to bits 24-27, just above the 24 data bits they are ORed with: 0x080000
      // becomes 0x08000000.
      base = (data & 0x0F0000) << 8;
      break;
    case 0x12:
      vertex_type = data;
      break;
    case 0x13:
      // The data counts units of 256 bytes, so 0x000012 gives 0x1200. This shares its field with
      // the walker's command 0x14, and whichever ran last wins.
      offset = data << 8;
      break;

    // Enables.
    case 0x1D:
      cull_enabled = data & 1;
      break;
    case 0x1E:
      texture.enabled = data & 1;
      break;
    case 0x21:
      blend_enabled = data & 1;
      break;
    case 0x22:
      alpha_test = data & 1;
      break;
    case 0x23:
      depth_test = data & 1;
      break;

    // Viewport, texture coordinate scale and offset, screen offset.
    case 0x42:
      viewport_scale_x = ge_float(data);
      break;
    case 0x43:
      viewport_scale_y = ge_float(data);
      break;
    case 0x44:
      viewport_scale_z = ge_float(data);
      break;
    case 0x45:
      viewport_center_x = ge_float(data);
      break;
    case 0x46:
      viewport_center_y = ge_float(data);
      break;
    case 0x47:
      viewport_center_z = ge_float(data);
      break;
    case 0x48:
      texture.scale_u = ge_float(data);
      break;
    case 0x49:
      texture.scale_v = ge_float(data);
      break;
    case 0x4A:
      texture.offset_u = ge_float(data);
      break;
    case 0x4B:
      texture.offset_v = ge_float(data);
      break;
    case 0x4C:
      // The low 16 bits count sixteenths of a pixel: 0x8000 is 32768 / 16 = 2048 pixels.
      offset_x = static_cast<float>(data & 0xFFFF) * 0.0625f;
      break;
    case 0x4D:
      offset_y = static_cast<float>(data & 0xFFFF) * 0.0625f;
      break;

    // Render target and depth buffer.
    case 0x9B:
      cull_face = data & 1;
      break;
    case 0x9C:
      fb_address = ge_address_low(fb_address, data);
      break;
    case 0x9D:
      // One word carries both the width, in its low 16 bits, and a part of the address. The depth
      // buffer (0x9F) and the texture (0xA8) are packed the same way.
      fb_width = data & 0xFFFF;
      fb_address = ge_address_high(fb_address, data);
      break;
    case 0x9E:
      depth_address = ge_address_low(depth_address, data);
      break;
    case 0x9F:
      depth_width = data & 0xFFFF;
      depth_address = ge_address_high(depth_address, data);
      break;
    case 0xD2:
      fb_format = data & 3;
      break;

    // Texture and CLUT.
    case 0xA0:
      texture.address = ge_address_low(texture.address, data);
      break;
    case 0xA8:
      texture.buffer_width = data & 0xFFFF;
      texture.address = ge_address_high(texture.address, data);
      break;
    case 0xB0:
      texture.clut_address = ge_address_low(texture.clut_address, data);
      break;
    case 0xB1:
      texture.clut_address = ge_address_high(texture.clut_address, data);
      break;
    case 0xB8:
      // Both sizes are sent as powers of two: data 0x0809 gives width 1 << 9 = 512 and height 1 <<
      // 8 = 256. The largest exponent, 15, gives 32768, which still fits the 16-bit fields.
      texture.width = static_cast<std::uint16_t>(1u << (data & 0xF));
      texture.height = static_cast<std::uint16_t>(1u << ((data >> 8) & 0xF));
      break;
    case 0xC2:
      texture.swizzled = data & 1;
      break;
    case 0xC3:
      texture.format = data & 0xF;
      break;
    case 0xC4: {
      // 0x40 needs its own case because the six-bit mask would turn it into 0. It means 64 blocks,
      // or 2048 bytes; 0x10 means 16 blocks, or 512 bytes.
      const std::uint32_t blocks = (data & 0x7F) == 0x40 ? 64 : data & 0x3F;
      // A count of zero leaves the previous load size standing. The maximum only grows here: a
      // load of 512 bytes after one of 2048 leaves it at 2048.
      if (blocks != 0) {
        texture.clut_load_bytes = blocks * 32;
        texture.clut_load_max = std::max(texture.clut_load_max, texture.clut_load_bytes);
      }
      break;
    }
    case 0xC5:
      // Keeps the whole command word, number included, beside the fields decoded from it below, so
      // the two must be updated together.
      texture.clut_command = 0xC5000000 | data;
      texture.clut_format = data & 3;
      texture.clut_shift = (data >> 2) & 0x1F;
      texture.clut_mask = (data >> 8) & 0xFF;
      texture.clut_start = (data >> 16) & 0x1F;
      break;
    case 0xC6:
      texture.min_filter = data & 7;
      texture.mag_filter = (data >> 8) & 1;
      break;
    case 0xC7:
      texture.wrap_u = data & 1;
      texture.wrap_v = (data >> 8) & 1;
      break;
    case 0xC9:
      texture.function = data & 7;
      texture.function_alpha = (data >> 8) & 1;
      texture.function_double = (data >> 16) & 1;
      break;
    case 0xCA:
      texture.env_colour = data & 0xFFFFFF;
      break;

    // Clear, scissor, depth range, tests and blend.
    case 0xD3:
      clear_mode = data & 1;
      // Data 0x000701 switches clear mode on with all three flag bits set.
      clear_flags = (data >> 8) & 7;
      break;
    case 0xD4:
      scissor_x1 = data & 0x3FF;
      scissor_y1 = (data >> 10) & 0x3FF;
      break;
    case 0xD5:
      // Ten bits for each coordinate: 0x43DDF unpacks to x 479 and y 271, the values these fields
      // start with.
      scissor_x2 = data & 0x3FF;
      scissor_y2 = (data >> 10) & 0x3FF;
      break;
    case 0xD6:
      min_z = static_cast<std::uint16_t>(data & 0xFFFF);
      break;
    case 0xD7:
      max_z = static_cast<std::uint16_t>(data & 0xFFFF);
      break;
    case 0xDB:
      // Three fields share the word: 0xFF8006 gives function 6, reference 0x80 and mask 0xFF.
      alpha_func = data & 7;
      alpha_ref = (data >> 8) & 0xFF;
      alpha_mask = (data >> 16) & 0xFF;
      break;
    case 0xDE:
      depth_func = data & 7;
      break;
    case 0xDF:
      blend_src = data & 0xF;
      blend_dst = (data >> 4) & 0xF;
      blend_op = (data >> 8) & 0xF;
      break;
    case 0xE0:
      blend_fix_a = data;
      break;
    case 0xE1:
      blend_fix_b = data;
      break;
    case 0xE7:
      depth_write = (data & 1) == 0 ? 1 : 0;  // the command masks depth writes
      break;
    case 0xEA:
      block_transfer(data);
      break;

    default:
      // The register is already recorded at this point. The second switch handles the remaining
      // numbers and counts those it does not know either.
      set_lighting_state(command, data);
      break;
  }
}

// Started by the last command of a transfer: the other parameters come from registers, so the list
// must have sent them before 0xEA.
void GeProcessor::block_transfer(unsigned data) {
  const BlockTransfer transfer = decode_block_transfer(registers, data);
  if (trace_fb_textures()) std::cout << format_block_transfer(transfer) << '\n';
  // Calling an empty std::function throws, so without a callback the transfer is decoded and then
  // dropped.
  if (block_transfer_callback) block_transfer_callback(transfer);
}

}  // namespace velmora::gpu
