/*
 * Turns one GE primitive command into a filled DrawCall and gives it to the draw callback.
 * draw_primitive copies the GE state, rebases the indices and checks the guest ranges. It then
 * decodes the whole vertex span, decodes only the referenced vertices when the span is too wide,
 * or passes on raw guest vertices for the GPU. The GE's index or vertex address moves on only when
 * a draw gets as far as the callback step, and after the state was copied, so the DrawCall keeps
 * the address the draw started from. Skipped ranges and traced lit draws are remembered in two
 * variables that reset_draw_traces clears.
 */
#include "ge/draw_prim.h"

#include <array>
#include <cstring>
#include <iostream>
#include <map>
#include <vector>

#include "base/env.h"
#include "base/hex.h"
#include "base/note_once.h"
#include "base/switches.h"
#include "core/guest_memory.h"
#include "ge/perf_stats.h"
#include "ge/vertex_decode.h"
#include "ge/vertex_layout.h"

namespace velmora::gpu {

namespace {

// Whether a skipped primitive was reported, and the lit draws traced.
bool skipped_range_noted = false;
// Counts draws per lighting setup. The key is the vertex type, registers 0x18-0x1F and registers
// 0x50-0x5E: 1 + 8 + 15 = 24 words.
std::map<std::array<std::uint32_t, 24>, std::uint64_t> lit_draws_seen;

}  // namespace

// Afterwards the next bad range and each lighting setup are reported afresh. The sparse-index note
// is kept by note_once and is not cleared here.
void reset_draw_traces() {
  skipped_range_noted = false;
  lit_draws_seen.clear();
}

// One flag serves indices and vertices alike, so the first report of either kind silences both.
void note_skipped_range(const char* what, std::uint32_t address, std::uint64_t length) {
  if (skipped_range_noted) return;
  skipped_range_noted = true;
  std::cout << "[ge] skipped a primitive whose " << what << " (" << length << " bytes at " << hex_u32(address)
            << ") lies outside guest memory; further ones are skipped silently\n";
}

// The numbers shown are those of the first such primitive; the fixed key keeps later ones from
// adding lines.
void note_sparse_indices(const char* what, std::uint64_t range, std::uint32_t count) {
  tandril::note_once("ge.sparse-indices", std::string("[ge] note: a ") + what + "'s indices span " +
                                              std::to_string(range) + " vertices; only the " + std::to_string(count) +
                                              " vertices they reference are decoded (noted once)");
}

namespace {

// Reads index i through the host pointer, or through guest memory when host is null. A size other
// than 1 or 2 is taken as 4 bytes. The copies by memcpy allow an index address that is not aligned
// for the host.
std::uint32_t read_vertex_index(const tandril::GuestMemory& memory, const std::uint8_t* host, std::uint32_t address,
                                std::uint32_t size, std::uint32_t i) {
  if (host != nullptr) {
    if (size == 1) return host[i];
    if (size == 2) {
      std::uint16_t v;
      std::memcpy(&v, host + 2 * static_cast<std::size_t>(i), 2);
      return v;
    }
    std::uint32_t v;
    std::memcpy(&v, host + 4 * static_cast<std::size_t>(i), 4);
    return v;
  }
  if (size == 1) return memory.read8(address + i);
  if (size == 2) return memory.read16(address + 2 * i);
  return memory.read32(address + 4 * i);
}

// Decodes the vertex of every index on its own, in index order, and numbers
// the indices 0, 1, 2, ...: a few indices far apart cost a few vertices, not
// the whole span between them. False, with nothing drawn, when a referenced
// vertex lies outside guest memory.
bool decode_referenced_vertices(GeProcessor& ge, DrawCall& draw, tandril::GuestMemory& memory, const std::uint8_t* host,
                                std::uint32_t index_size, std::uint32_t count, std::uint32_t stride) {
  // Checks every vertex before decoding one, so a bad index is found while draw.vertices is still
  // untouched.
  for (std::uint32_t i = 0; i < count; ++i) {
    // Worked out in 64 bits, so a huge index cannot wrap round to a valid low address. The 32-bit
    // sum in the second loop relies on this check.
    const std::uint64_t at = ge.vertex_address + static_cast<std::uint64_t>(stride) *
                                                     read_vertex_index(memory, host, ge.index_address, index_size, i);
    if (at > 0xFFFFFFFFu || !memory.valid(static_cast<std::uint32_t>(at), stride)) {
      note_skipped_range("vertices", static_cast<std::uint32_t>(at), stride);
      return false;
    }
  }
  // Kept between calls to reuse its storage.
  static thread_local std::vector<DecodedVertex> one;
  draw.vertices.clear();
  draw.vertices.reserve(count);
  // A repeated index is decoded again: 5, 90000, 5 gives three vertices numbered 0, 1, 2. The
  // count comes from a 16-bit field, so the new numbers fit, and the caller has already sized
  // draw.indices.
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t at =
        ge.vertex_address + stride * read_vertex_index(memory, host, ge.index_address, index_size, i);
    if (decode_vertices(memory, at, ge.vertex_type, 1, one, ge.bones) == 0 || one.empty()) return false;
    draw.vertices.push_back(one.front());
    draw.indices[i] = static_cast<std::uint16_t>(i);
  }
  return true;
}

// Prints a lit draw the first time its key is seen. Draws with raw vertices alone have no decoded
// vertex to show and are left out.
void trace_lit_draw(const GeProcessor& ge, const DrawCall& draw) {
  static CachedFlag enabled_switch("TRACE_LIGHTING");
  const bool enabled = enabled_switch.get();
  if (!enabled || !draw.lighting_enabled || draw.vertices.empty()) return;
  auto& seen = lit_draws_seen;
  std::array<std::uint32_t, 24> key{};
  key[0] = draw.vertex_type;
  for (unsigned c = 0x18; c <= 0x1F; ++c) key[1 + c - 0x18] = ge.registers[c];
  for (unsigned c = 0x50; c <= 0x5E; ++c) key[9 + c - 0x50] = ge.registers[c];
  const std::uint64_t n = ++seen[key];
  // Once 256 setups are known, new ones are still counted but no longer printed.
  if (n != 1 || seen.size() > 256) return;
  const DecodedVertex& v = draw.vertices.front();
  std::cout << "[lit-draw] vtype=0x" << std::hex << draw.vertex_type << std::dec << " verts=" << draw.vertices.size()
            << " n0=(" << v.nx << "," << v.ny << "," << v.nz << ") c0=0x" << std::hex << v.colour << " regs";
  for (unsigned c = 0x18; c <= 0x1F; ++c) std::cout << ' ' << c << ':' << ge.registers[c];
  // Goes beyond the key, up to 0x9A: a change in 0x5F-0x9A alone does not print a setup again.
  for (unsigned c = 0x50; c <= 0x9A; ++c) {
    if (ge.registers[c] != 0) std::cout << ' ' << c << ':' << ge.registers[c];
  }
  // The stream is shared and was left in hexadecimal, register numbers included, so it is set back
  // here.
  std::cout << std::dec << '\n';
}

}  // namespace

// The DrawCall is reused, so a state field added to it must be copied here or it keeps the
// previous draw's value. The primitive type, index address, count and raw vertex fields are left
// to draw_primitive.
void snapshot_draw_state(const GeProcessor& ge, DrawCall& draw) {
  draw.through = vertex_through(ge.vertex_type) ? 1 : 0;
  draw.texture = ge.texture;
  draw.fb_address = ge.fb_address;
  draw.fb_width = ge.fb_width;
  draw.fb_format = ge.fb_format;
  draw.depth_address = ge.depth_address;
  draw.depth_width = ge.depth_width;
  draw.blend_enabled = ge.blend_enabled;
  draw.blend_src = ge.blend_src;
  draw.blend_dst = ge.blend_dst;
  draw.blend_op = ge.blend_op;
  draw.blend_fix_a = ge.blend_fix_a;
  draw.blend_fix_b = ge.blend_fix_b;
  draw.depth_test = ge.depth_test;
  draw.depth_write = ge.depth_write;
  draw.depth_func = ge.depth_func;
  draw.min_z = ge.min_z;
  draw.max_z = ge.max_z;
  draw.alpha_test = ge.alpha_test;
  draw.alpha_func = ge.alpha_func;
  draw.alpha_ref = ge.alpha_ref;
  draw.alpha_mask = ge.alpha_mask;
  draw.viewport_scale_x = ge.viewport_scale_x;
  draw.viewport_scale_y = ge.viewport_scale_y;
  draw.viewport_scale_z = ge.viewport_scale_z;
  draw.viewport_center_x = ge.viewport_center_x;
  draw.viewport_center_y = ge.viewport_center_y;
  draw.viewport_center_z = ge.viewport_center_z;
  draw.scissor_x1 = ge.scissor_x1;
  draw.scissor_y1 = ge.scissor_y1;
  draw.scissor_x2 = ge.scissor_x2;
  draw.scissor_y2 = ge.scissor_y2;
  draw.offset_x = ge.offset_x;
  draw.offset_y = ge.offset_y;
  draw.cull_enabled = ge.cull_enabled;
  draw.cull_face = ge.cull_face;
  draw.clear_mode = ge.clear_mode;
  draw.clear_flags = ge.clear_flags;
  draw.vertex_type = ge.vertex_type;
  draw.vertex_address = ge.vertex_address;
  draw.material_ambient = ge.material_ambient;
  draw.lighting_enabled = ge.lighting_enabled;
  draw.has_colour = vertex_colour_format(ge.vertex_type) != 0 ? 1 : 0;
  draw.lighting = ge.lighting;
  draw.fog_enabled = ge.fog_enabled;
  draw.fog_end = ge.fog_end;
  draw.fog_slope = ge.fog_slope;
  draw.fog_colour = ge.fog_colour;
  draw.lighting_revision = ge.lighting_revision;
  draw.material_revision = ge.material_revision;
  std::memcpy(draw.world, ge.world, sizeof draw.world);
  std::memcpy(draw.view, ge.view, sizeof draw.view);
  std::memcpy(draw.projection, ge.projection, sizeof draw.projection);
  std::memcpy(draw.texgen, ge.texgen, sizeof draw.texgen);
}

void draw_primitive(GeProcessor& ge, DrawCall& draw, tandril::GuestMemory& memory, unsigned data) {
  // Bits 0-15 are the count and bits 16-18 the type: 0x040006 is type 4 with 6 vertices.
  const std::uint32_t count = data & 0xFFFFu;
  const std::uint8_t type = static_cast<std::uint8_t>((data >> 16) & 7u);
  if (count == 0 || ge.vertex_address == 0) return;

  draw.vertices.clear();
  draw.indices.clear();
  snapshot_draw_state(ge, draw);
  const std::uint32_t index_format = vertex_index_format(ge.vertex_type);
  draw.prim = type;
  draw.index_address = index_format != 0 ? ge.index_address : 0;
  draw.count = count;

  const bool timed = trace_render_enabled();
  const std::uint64_t start = timed ? perf_now() : 0;

  // Indices: stored relative to the smallest, kept to 16 bits.
  const bool indexed = index_format != 0 && ge.index_address != 0;
  // Formats 1 and 2 equal their size in bytes; format 3 means 4 bytes. An index format with a zero
  // index address is drawn as if it had no indices.
  const std::uint32_t index_size = index_format == 3 ? 4u : index_format;
  std::uint64_t smallest = 0;
  std::uint64_t range = count;
  const std::uint8_t* host = nullptr;
  if (indexed) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(count) * index_size;
    if (!memory.valid(ge.index_address, bytes)) {
      note_skipped_range("indices", ge.index_address, bytes);
      return;
    }
    host = memory.host_pointer_const(ge.index_address, bytes);
    std::uint32_t low = 0xFFFFFFFFu;
    std::uint32_t high = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t value = read_vertex_index(memory, host, ge.index_address, index_size, i);
      if (value < low) low = value;
      if (value > high) high = value;
    }
    draw.indices.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      // Indices 1000, 1002, 1001 become 0, 2, 1, with smallest 1000 and range 3. The cut to 16
      // bits loses nothing only while kDenseIndexRange is at most 65536; wider spans are
      // renumbered later.
      draw.indices[i] =
          static_cast<std::uint16_t>(read_vertex_index(memory, host, ge.index_address, index_size, i) - low);
    }
    smallest = low;
    // In 64 bits, as a span from 0 to 0xFFFFFFFF would otherwise come out as 0.
    range = static_cast<std::uint64_t>(high) - low + 1;
  }

  // Asks for zero vertices just to learn the stride; a stride of 0 ends the draw.
  std::uint32_t stride = decode_vertices(memory, ge.vertex_address, ge.vertex_type, 0, draw.vertices, nullptr);
  if (stride == 0) return;
  // Cleared on every draw, since the reused DrawCall may still point at the last one's guest
  // vertices.
  draw.raw_vertices = nullptr;
  draw.raw_count = 0;
  draw.raw_stride = 0;
  draw.bone_matrices = nullptr;
  if (indexed && range > kDenseIndexRange) {
    note_sparse_indices("primitive", range, count);
    if (!decode_referenced_vertices(ge, draw, memory, host, index_size, count, stride)) return;
    if (timed) PerfStats::add_stage_time(kStageDecode, perf_now() - start);
    ge.index_address += count * index_size;
    trace_lit_draw(ge, draw);
    if (ge.draw_callback) ge.draw_callback(draw);
    return;
  }
  // Decoding starts at the smallest index, matching the rebased indices: with stride 24 and
  // smallest 1000, 24000 bytes past the vertex address.
  const std::uint32_t first = ge.vertex_address + static_cast<std::uint32_t>(stride * smallest);
  const std::uint64_t bytes = stride * range;
  if (!memory.valid(first, bytes)) {
    note_skipped_range("vertices", first, bytes);
    return;
  }
  // A valid range is at most the size of guest memory, so it fits 32 bits.
  const std::uint32_t vertex_count = static_cast<std::uint32_t>(range);

  const std::uint32_t vt = ge.vertex_type;
  // Raw vertices are offered only for types 3 to 5, outside through mode, with bits 18-20 of the
  // vertex type zero and a position present. Without a single host range the pointer is null and
  // the CPU decodes instead.
  if (ge.gpu_decode && !draw.through && type >= 3 && type <= 5 && ((vt >> 18) & 7u) == 0 &&
      vertex_position_format(vt) != 0 && vertex_count != 0) {
    draw.raw_vertices = memory.host_pointer_const(first, bytes);
    if (draw.raw_vertices != nullptr) {
      draw.raw_count = vertex_count;
      draw.raw_stride = stride;
      draw.bone_matrices = ge.bones;
    }
  }
  // Starts as the stride so that the address step below still works when the CPU decode is
  // skipped. direct_vertices asks for decoded vertices alongside the raw ones.
  std::uint32_t decoded = stride;
  if (draw.raw_vertices == nullptr || ge.direct_vertices) {
    decoded = decode_vertices(memory, first, vt, vertex_count, draw.vertices, ge.bones);
  }

  if (timed) PerfStats::add_stage_time(kStageDecode, perf_now() - start);
  if (decoded == 0 || (draw.vertices.empty() && draw.raw_vertices == nullptr)) return;

  // An indexed draw moves only the index address, as its vertex base may serve the next draw.
  // Otherwise the next primitive continues behind these vertices: 6 of stride 24 move it by 144
  // bytes.
  if (indexed) {
    ge.index_address += count * index_size;
  } else {
    ge.vertex_address += decoded * count;
  }
  trace_lit_draw(ge, draw);
  if (ge.draw_callback) ge.draw_callback(draw);
}

}  // namespace velmora::gpu
