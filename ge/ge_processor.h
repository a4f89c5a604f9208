#pragma once

// The GE processor: the whole GE register state and the display-list walker.
// A list runs synchronously on the emulation thread, from its start up to its
// stall address, its end command or the per-run command cap. Flow commands
// (jump, call, return, end, signal, finish, origin) and drawing commands are
// the walker's own; every other command goes to the state switch. The state
// lives as long as the processor: nothing resets it between lists or frames,
// exactly as the hardware keeps its registers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "ge/draw_call.h"
#include "ge/ge_state.h"

namespace tandril {
class GuestMemory;
}

namespace velmora::gpu {

// Commands one run executes at most; the list resumes from where it was cut.
inline constexpr std::uint32_t kGeCommandLimit = 2000000;
// Return addresses the list's calls keep at most.
inline constexpr std::uint32_t kGeCallStackDepth = 64;
// Per-word trace lines of one traced run at most.
inline constexpr std::uint32_t kGeListTraceLimit = 20000;

// Return addresses of CALL and of the call signal, newest on top. Bounded: a
// list that calls without ever returning cannot grow memory for the whole
// run; a call on a full stack forgets the oldest address.
struct GeCallStack {
  std::uint32_t entries[kGeCallStackDepth] = {};
  std::uint32_t top = 0;  // slot of the next push
  std::uint32_t depth = 0;

  void push(std::uint32_t address) {
    entries[top] = address;
    top = (top + 1) % kGeCallStackDepth;
    if (depth < kGeCallStackDepth) ++depth;
  }
  // Leaves address untouched when the stack is empty.
  bool pop(std::uint32_t& address) {
    if (depth == 0) return false;
    top = (top + kGeCallStackDepth - 1) % kGeCallStackDepth;
    --depth;
    address = entries[top];
    return true;
  }
  bool empty() const { return depth == 0; }
  std::uint32_t size() const { return depth; }
};

struct GeProcessor {
  GeProcessor();

  // The 24-bit data of the last command of each number that reached the
  // state switch (the walker's own commands are not recorded).
  std::uint32_t registers[256] = {};

  // Render target.
  std::uint32_t fb_address = 0;
  std::uint32_t fb_width = 512;
  std::uint32_t fb_format = 0;
  std::uint32_t depth_address = 0;
  std::uint32_t depth_width = 512;

  TextureState texture;

  // Blend.
  std::uint8_t blend_enabled = 0;
  std::uint32_t blend_src = 0;
  std::uint32_t blend_dst = 0;
  std::uint32_t blend_op = 0;
  std::uint32_t blend_fix_a = 0;
  std::uint32_t blend_fix_b = 0;

  // Depth.
  std::uint8_t depth_test = 0;
  std::uint8_t depth_write = 1;
  std::uint32_t depth_func = 0;
  std::uint16_t min_z = 0;
  std::uint16_t max_z = 0xFFFF;

  // Alpha test.
  std::uint8_t alpha_test = 0;
  std::uint32_t alpha_func = 0;
  std::uint32_t alpha_ref = 0;
  std::uint32_t alpha_mask = 255;

  // Viewport.
  float viewport_scale_x = 0.0f;
  float viewport_scale_y = 0.0f;
  float viewport_scale_z = 0.0f;
  float viewport_center_x = 0.0f;
  float viewport_center_y = 0.0f;
  float viewport_center_z = 0.0f;

  // Scissor.
  std::uint32_t scissor_x1 = 0;
  std::uint32_t scissor_y1 = 0;
  std::uint32_t scissor_x2 = 479;
  std::uint32_t scissor_y2 = 271;

  // Screen offset in pixels.
  float offset_x = 0.0f;
  float offset_y = 0.0f;

  // Cull and clear.
  std::uint8_t cull_enabled = 0;
  std::uint8_t cull_face = 0;
  std::uint8_t clear_mode = 0;
  std::uint32_t clear_flags = 0;

  std::uint32_t material_ambient = 0xFFFFFFFF;  // RGBA, red in the low byte
  std::uint8_t lighting_enabled = 0;

  LightingState lighting;

  // Fog.
  std::uint8_t fog_enabled = 0;
  float fog_end = 0.0f;
  float fog_slope = 0.0f;
  std::uint32_t fog_colour = 0;

  // Raised by every change of the lighting or material state.
  std::uint64_t lighting_revision = 1;
  std::uint64_t material_revision = 1;

  // Vertex state. base holds the upper address bits of relative addresses,
  // already shifted into bits 24-27; offset is added to relative addresses.
  std::uint32_t vertex_type = 0;
  std::uint32_t vertex_address = 0;
  std::uint32_t index_address = 0;
  std::uint32_t base = 0;
  std::uint32_t offset = 0;

  // Matrices: 16 floats by rows; bones are eight 4x3 matrices of 12 floats in
  // upload order.
  float world[16] = {};
  float view[16] = {};
  float projection[16] = {};
  float texgen[16] = {};
  float bones[96] = {};

  // Matrix upload positions.
  std::uint32_t world_index = 0;
  std::uint32_t view_index = 0;
  std::uint32_t projection_index = 0;
  std::uint32_t texgen_index = 0;
  std::uint32_t bone_index = 0;

  GeCallStack call_stack;

  // Callbacks: the draw of each primitive and patch, signals and finishes
  // (signal value, address of the next command), block transfers.
  std::function<void(const DrawCall&)> draw_callback;
  std::function<void(unsigned, unsigned)> signal_callback;
  std::function<void(const BlockTransfer&)> block_transfer_callback;

  // Set by the list runner from the renderer before each run: the renderer
  // decodes raw guest vertices itself, and also wants the CPU-decoded ones.
  bool gpu_decode = false;
  bool direct_vertices = false;

  // The one draw record, refilled for every primitive and patch.
  DrawCall draw;

  // When set, primitive (0x04) and patch (0x05, 0x06) commands only reach it
  // with their command number and data, and nothing is decoded: the walker's
  // own tests observe the command stream through it.
  std::function<void(unsigned command, unsigned data)> primitive_recorder;

  // Executes the list from pc and returns the address to continue at. *ended
  // becomes true only when the list's end command ran. stall 0: no stall.
  unsigned run(tandril::GuestMemory& memory, unsigned pc, unsigned stall, bool* ended);

  // The state switch: every command the walker does not handle itself.
  void set_state(tandril::GuestMemory& memory, unsigned command, unsigned data);

  // Drawing commands.
  void draw_prim(tandril::GuestMemory& memory, unsigned data);
  void draw_patch(tandril::GuestMemory& memory, unsigned command, unsigned data);

  // Each moves the callable into its slot; an empty one clears the slot.
  void set_draw_callback(std::function<void(const DrawCall&)> callback) { draw_callback = std::move(callback); }
  void set_signal_callback(std::function<void(unsigned, unsigned)> callback) { signal_callback = std::move(callback); }
  void set_block_transfer_callback(std::function<void(const BlockTransfer&)> callback) {
    block_transfer_callback = std::move(callback);
  }

 private:
  // Signal (0x0E) at pc; returns the next address.
  std::uint32_t signal(tandril::GuestMemory& memory, std::uint32_t pc, std::uint32_t data);
  // Lighting, material, fog and matrix commands; counts anything else as
  // ignored.
  void set_lighting_state(unsigned command, unsigned data);
  // Block transfer (0xEA).
  void block_transfer(unsigned data);

  // The material and lighting command traces that are switched on (bits of
  // kGeTraceMaterial, kGeTraceLighting), read once per process.
  std::uint8_t state_traces_ = 0;
};

// Numbers the next run of a display list 0 again (the runs TRACE_GE_LIST
// counts).
void reset_ge_run_counter();

}  // namespace velmora::gpu
