/*
 * Turns a decoded or raw draw call into vertex and index bytes inside a frame's arena. Data runs
 * from derive_draw_flags to choose_vertex_path, which fills the shared DrawLists by building
 * indices or expanding triangles, and from there to place_draw, which copies the result into the
 * arena or refuses the draw when it does not fit. Raw draws keep their packed vertices and take
 * their layout and bones from place_raw_block. Merged draws put their indices in a separate
 * region, begun with begin_merged_indices and filled with append_merged_indices. Drop counts,
 * trace caps and check results live in one process-wide object, written here without locking.
 */
#include "gpu/draw_geometry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/switches.h"
#include "ge/perf_stats.h"
#include "ge/vertex_layout.h"
#include "gpu/sprites.h"

namespace velmora::gpu {
namespace {

// The process-wide counts of this file.
struct GeometryCounts {
  // Raised by report_out_of_space for vertex and index shortages alike, so it is a total over both
  // regions.
  std::uint64_t dropped = 0;
  // Traces printed so far; at kVertexSpaceTraceLimit the tracing stops until
  // reset_draw_geometry_counts.
  std::uint64_t vertex_space_traces = 0;
  DirectCheckCounts direct;
};
GeometryCounts counts;

// One report per this many drops: the 1st, the 601st, the 1,201st and so on.
inline constexpr std::uint64_t kDropReportInterval = 600;
inline constexpr std::uint64_t kVertexSpaceTraceLimit = 64;
// Caps only the printed lines; differences past it are still counted.
inline constexpr std::uint64_t kDirectCheckReportLimit = 20;

// Switches fog off as well as lighting, see derive_draw_flags.
bool no_lighting() {
  static CachedFlag flag("NO_LIGHTING");
  return flag.get();
}
bool no_material_colour() {
  static CachedFlag flag("NO_MATERIAL_COLOR");
  return flag.get();
}
bool no_fog() {
  static CachedFlag flag("NO_FOG");
  return flag.get();
}
bool no_direct_vertices() {
  static CachedFlag flag("NO_DIRECT_VERTICES");
  return flag.get();
}
// With trace_3d, one of the switches that keep choose_vertex_path off the indexed path, so a
// traced draw that is not raw goes through the expanded list.
bool trace_ge() {
  static CachedFlag flag("TRACE_GE");
  return flag.get();
}
bool trace_3d() {
  static CachedFlag flag("TRACE_3D");
  return flag.get();
}
bool check_direct() {
  static CachedFlag flag("CHECK_DIRECT_VERTICES");
  return flag.get();
}
bool no_compact() {
  static CachedFlag flag("NO_COMPACT_VERTICES");
  return flag.get();
}
bool no_tight_merge() {
  static CachedFlag flag("NO_TIGHT_MERGE");
  return flag.get();
}
bool trace_vertex_space() {
  static CachedFlag flag("TRACE_VERTEX_SPACE");
  return flag.get();
}

// The k-th element of the draw: through the index list when there is one,
// clamped to the last vertex.
inline std::uint32_t element(std::span<const std::uint16_t> indices, std::uint32_t k, std::uint32_t last) {
  // k itself is not checked against the list, so callers must keep it below indices.size() when
  // there is one. The clamp covers the looked-up value: with 10 vertices an index of 40 reads
  // vertex 9 instead of memory past the array.
  const std::uint32_t index = indices.empty() ? k : indices[k];
  return index > last ? last : index;
}

void trace_dropped_vertex_draw(const DrawArena& arena, const DrawCall& draw, std::uint64_t bytes,
                               std::uint32_t vertices, std::uint32_t indices) {
  // The switch is tested before the count is raised, so draws dropped while it is off do not use
  // up the cap.
  if (!trace_vertex_space() || counts.vertex_space_traces >= kVertexSpaceTraceLimit) return;
  ++counts.vertex_space_traces;
  // The byte count is the vertex data alone, without alignment padding or indices, so a draw can
  // be refused although this number looks small enough to fit.
  std::printf(
      "[render] vertex space: draw of %llu bytes (%u vertices, %u indices, prim %u, count %u, vtype 0x%X, at 0x%08X), "
      "frame used %llu bytes\n",
      static_cast<unsigned long long>(bytes), vertices, indices, static_cast<unsigned>(draw.prim), draw.count,
      draw.vertex_type, draw.vertex_address, static_cast<unsigned long long>(arena_data_used(arena)));
  std::fflush(stdout);
}

}  // namespace

DrawFlags derive_draw_flags(const DrawCall& draw) {
  DrawFlags flags;
  flags.through = draw.through != 0;
  flags.clear = draw.clear_mode != 0;
  flags.textured = draw.texture.enabled != 0;
  // Through-mode and clear draws are drawn flat: neither lighting nor fog applies to them,
  // whatever the draw call enables.
  const bool flat = flags.through || flags.clear;
  flags.lit = draw.lighting_enabled && !no_lighting() && !flat;
  // The material replaces the vertex colour only when the vertices carry none and lighting is off.
  // It looks at the draw's own lighting switch, not at flags.lit, so forcing lighting off does not
  // bring the material colour in.
  flags.material_colour = !no_material_colour() && !draw.has_colour && !draw.lighting_enabled;
  flags.fog = draw.fog_enabled && !no_fog() && !no_lighting() && !flat;
  // Raw draws are counted by raw_count, since their data is not read from draw.vertices when they
  // are placed.
  flags.vertex_count = draw.raw_vertices != nullptr ? draw.raw_count : static_cast<std::uint32_t>(draw.vertices.size());
  // Without an index list each vertex is one element, so the two counts are equal.
  flags.element_count = draw.indices.empty() ? flags.vertex_count : static_cast<std::uint32_t>(draw.indices.size());
  return flags;
}

// Returns false only for a primitive that is not a triangle list, strip or fan. Too few elements
// or no vertices give true with an empty list, so callers must test for emptiness too. Every index
// written is below vertex_count, which compact_vertices and the vertex lookups rely on.
bool build_triangle_indices(std::uint8_t primitive, std::uint32_t count, std::span<const std::uint16_t> indices,
                            std::uint32_t vertex_count, std::vector<std::uint16_t>& out) {
  out.clear();
  if (primitive != kPrimTriangles && primitive != kPrimStrip && primitive != kPrimFan) return false;
  if (vertex_count == 0) return true;
  // Keeps element() inside the index list when the caller's count is larger. Without a list the
  // count stays as it is, and elements past the end repeat the last vertex.
  if (!indices.empty()) count = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(indices.size()));
  // Indices are 16-bit: a vertex past 65,535 cannot be named.
  const std::uint32_t last = std::min<std::uint32_t>(vertex_count - 1, 0xFFFF);
  if (primitive == kPrimTriangles) {
    // An incomplete last triangle is left out: 7 elements give 6 indices, and the loop below
    // writes exactly that many.
    out.resize(count / 3 * 3);
    std::uint16_t* o = out.data();
    for (std::uint32_t i = 2; i < count; i += 3) {
      *o++ = static_cast<std::uint16_t>(element(indices, i - 2, last));
      *o++ = static_cast<std::uint16_t>(element(indices, i - 1, last));
      *o++ = static_cast<std::uint16_t>(element(indices, i, last));
    }
    return true;
  }
  // Must come before the resize, because count - 2 would wrap around for a count of 0 or 1.
  if (count < 3) return true;
  out.resize(static_cast<std::size_t>(count - 2) * 3);
  std::uint16_t* o = out.data();
  if (primitive == kPrimStrip) {
    for (std::uint32_t i = 0; i + 2 < count; ++i) {
      // Each odd triangle swaps its last two corners so that the whole strip keeps one winding.
      // Four elements give 0,1,2 and then 1,3,2.
      const std::uint32_t odd = i & 1u;
      *o++ = static_cast<std::uint16_t>(element(indices, i, last));
      *o++ = static_cast<std::uint16_t>(element(indices, i + 1 + odd, last));
      *o++ = static_cast<std::uint16_t>(element(indices, i + 2 - odd, last));
    }
  } else {
    // Every fan triangle shares element 0: five elements give 0,1,2, then 0,2,3, then 0,3,4.
    const auto first = static_cast<std::uint16_t>(element(indices, 0, last));
    for (std::uint32_t i = 2; i < count; ++i) {
      *o++ = first;
      *o++ = static_cast<std::uint16_t>(element(indices, i - 1, last));
      *o++ = static_cast<std::uint16_t>(element(indices, i, last));
    }
  }
  return true;
}

// Appends to out and keeps what is already there, so callers wanting only this draw clear it
// first. Corners come out in the same order as in build_triangle_indices, which is what lets
// check_direct_vertices compare the two lists entry by entry.
bool expand_to_triangles(const DrawCall& draw, bool material_colour, std::vector<GpuVertex>& out) {
  const std::uint8_t prim = draw.prim;
  // Relies on the triangle and sprite primitives being numbered in one run, with sprites last;
  // whatever is not list, strip or fan then lands in the sprite case.
  if (prim < kPrimTriangles || prim > kPrimSprites) return false;
  const auto vertex_count = static_cast<std::uint32_t>(draw.vertices.size());
  if (vertex_count == 0) return true;
  const std::span<const std::uint16_t> indices(draw.indices);
  const std::uint32_t n = indices.empty() ? vertex_count : static_cast<std::uint32_t>(indices.size());
  const std::uint32_t last = vertex_count - 1;
  const DecodedVertex* v = draw.vertices.data();
  const std::uint32_t material = draw.material_ambient;
  // Triangle lists, strips and fans: the output size is known, so the
  // vertices are written in place instead of appended one by one.
  const std::size_t first = out.size();
  std::size_t triangles = 0;
  // These counts must match the loops below exactly, since put() writes through dst without a
  // bounds check. A strip or fan of n elements has n - 2 triangles, a list n / 3.
  if (prim == kPrimTriangles) triangles = n / 3;
  else if (prim != kPrimSprites && n > 2) triangles = n - 2;
  GpuVertex* dst = nullptr;
  if (prim != kPrimSprites) {
    out.resize(first + triangles * 3);
    dst = out.data() + first;
  }
  // Valid only after the resize above, and not for sprites, where dst stays null.
  const auto put = [&](std::uint32_t k) { *dst++ = to_gpu_vertex(v[element(indices, k, last)], material_colour, material); };
  switch (prim) {
    case kPrimTriangles:
      for (std::uint32_t i = 0; i + 2 < n; i += 3) {
        put(i);
        put(i + 1);
        put(i + 2);
      }
      break;
    case kPrimStrip:
      for (std::uint32_t i = 0; i + 2 < n; ++i) {
        const std::uint32_t odd = i & 1u;
        put(i);
        put(i + 1 + odd);
        put(i + 2 - odd);
      }
      break;
    case kPrimFan:
      for (std::uint32_t i = 1; i + 1 < n; ++i) {
        put(0);
        put(i);
        put(i + 1);
      }
      break;
    default: {
      const SpriteView view = make_sprite_view(draw);
      // Room for six vertices, two triangles, per pair of sprite corners. An odd last element has
      // no partner and is ignored.
      out.reserve(out.size() + static_cast<std::size_t>(n / 2) * 6);
      for (std::uint32_t i = 0; i + 1 < n; i += 2) {
        append_sprite(out, v[element(indices, i, last)], v[element(indices, i + 1, last)], material_colour, material,
                      view);
      }
      break;
    }
  }
  return true;
}

// Copies just the vertices the indices use, in order of first use, and rewrites the indices in
// place. Indices 500, 7, 500 become 0, 1, 0, with vertices 500 and 7 copied. On false the lists
// are untouched, and the caller goes on with the full vertex array.
bool compact_vertices(const DecodedVertex* vertices, std::uint32_t vertex_count, DrawLists& lists) {
  const std::size_t index_count = lists.indices.size();
  // Small savings are not worth the extra pass: with 100 indices compaction starts at 233
  // vertices.
  if (vertex_count <= 2 * index_count + 32) return false;
  // 0xFFFF marks a vertex that has not been copied yet. The table is indexed by the old vertex
  // number, so each index must be below vertex_count.
  lists.remap.assign(vertex_count, 0xFFFF);
  lists.compacted.clear();
  for (std::uint16_t& index : lists.indices) {
    std::uint16_t& entry = lists.remap[index];
    if (entry == 0xFFFF) {
      entry = static_cast<std::uint16_t>(lists.compacted.size());
      lists.compacted.push_back(vertices[index]);
    }
    index = entry;
  }
  return true;
}

bool check_direct_vertices(const DrawCall& draw, bool material_colour, std::span<const std::uint16_t> indices,
                           std::span<const GpuVertex> expanded, std::uint64_t draw_count) {
  ++counts.direct.compared;
  bool agree = expanded.size() == indices.size();
  // Stops at the first difference. The size test before it guarantees that expanded[i] exists.
  for (std::size_t i = 0; agree && i < indices.size(); ++i) {
    if (indices[i] >= draw.vertices.size()) {
      agree = false;
      break;
    }
    const GpuVertex direct = to_gpu_vertex(draw.vertices[indices[i]], material_colour, draw.material_ambient);
    // A comparison of bytes, not of values: 0.0 and -0.0 count as different.
    agree = std::memcmp(&direct, &expanded[i], sizeof direct) == 0;
  }
  if (agree) return true;
  ++counts.direct.differed;
  if (counts.direct.differed <= kDirectCheckReportLimit) {
    std::printf("[direct-check] draw %llu prim=%u count=%u vertices=%zu expanded %zu indices %zu differ\n",
                static_cast<unsigned long long>(draw_count), static_cast<unsigned>(draw.prim),
                static_cast<unsigned>(draw.indices.empty() ? draw.vertices.size() : draw.indices.size()),
                draw.vertices.size(), expanded.size(), indices.size());
    std::fflush(stdout);
  }
  return false;
}

DirectCheckCounts direct_check_counts() { return counts.direct; }

// Decides how the vertices reach the arena and leaves the matching lists filled for place_draw.
// The vertex pointer in the result points into draw.vertices or lists.compacted, so both must stay
// unchanged until the draw is placed. A draw that yields no triangles returns before a path is
// set.
VertexSource choose_vertex_path(const DrawCall& draw, const DrawFlags& flags, DrawLists& lists,
                                std::uint64_t draw_count, bool sprite_trace_frame) {
  VertexSource source;
  if (draw.raw_vertices != nullptr) {
    // Raw vertices have no expanded fallback here: a raw draw of sprites, for which no triangle
    // indices can be built, returns without a path.
    if (!build_triangle_indices(draw.prim, flags.element_count, draw.indices, draw.raw_count, lists.indices) ||
        lists.indices.empty()) {
      return source;
    }
    source.path = VertexPath::raw;
    return source;
  }
  const bool triangles = draw.prim == kPrimTriangles || draw.prim == kPrimStrip || draw.prim == kPrimFan;
  // Sprites and through-mode draws always expand.
  const bool indexed = !no_direct_vertices() && !perf_alternate(kAltDirect) && !flags.through && triangles &&
                       !trace_ge() && !trace_3d() && !sprite_trace_frame;
  if (indexed) {
    const auto vertex_count = static_cast<std::uint32_t>(draw.vertices.size());
    if (!build_triangle_indices(draw.prim, flags.element_count, draw.indices, vertex_count, lists.indices) ||
        lists.indices.empty()) {
      return source;
    }
    const bool checking = check_direct();
    if (checking) {
      lists.expanded.clear();
      if (!expand_to_triangles(draw, flags.material_colour, lists.expanded)) return source;
      // The outcome is only counted and reported; the indexed path is taken either way. It has to
      // run before compaction, which renumbers the indices that the check looks up in
      // draw.vertices.
      check_direct_vertices(draw, flags.material_colour, lists.indices, lists.expanded, draw_count);
      lists.expanded.clear();
    }
    source.path = VertexPath::indexed;
    source.vertices = draw.vertices.data();
    source.vertex_count = vertex_count;
    // Replaces both the array and the count, because the renumbered indices fit only the compacted
    // vertices.
    if (!checking && !no_compact() && compact_vertices(draw.vertices.data(), vertex_count, lists)) {
      source.vertices = lists.compacted.data();
      source.vertex_count = static_cast<std::uint32_t>(lists.compacted.size());
      source.compacted = true;
    }
    return source;
  }
  lists.expanded.clear();
  if (!expand_to_triangles(draw, flags.material_colour, lists.expanded) || lists.expanded.empty()) return source;
  source.path = VertexPath::expanded;
  return source;
}

// Writes the draw at the data cursor but does not move either cursor; out.data_end tells where the
// written data stops. All space tests come before the first write, so on false the arena and the
// recorded vertices are unchanged and out is blank.
bool place_draw(DrawArena& arena, const DrawCall& draw, const DrawFlags& flags, const VertexSource& source,
                const DrawLists& lists, const MergeView& merge, std::vector<GpuVertex>* recorded, PlacedDraw& out) {
  out = PlacedDraw{};
  if (source.path == VertexPath::none) return false;
  if (source.path == VertexPath::expanded) {
    const std::uint64_t count = lists.expanded.size();
    const std::uint64_t bytes = count * kGpuVertexBytes;
    // Float attributes must start on a 4-byte boundary; after indices or raw
    // bytes the cursor may stand 2 bytes past one.
    const std::uint64_t offset = align_up(arena.data_cursor, 4);
    if (offset + bytes > arena.data_limit) {
      report_out_of_space("vertex");
      trace_dropped_vertex_draw(arena, draw, bytes, static_cast<std::uint32_t>(count), 0);
      return false;
    }
    std::memcpy(arena.data_base + offset, lists.expanded.data(), bytes);
    // Done after the space test, so a dropped draw leaves no vertices in the recording.
    if (recorded != nullptr) recorded->insert(recorded->end(), lists.expanded.begin(), lists.expanded.end());
    out.vertex_offset = offset;
    out.vertex_end = offset + bytes;
    out.data_end = out.vertex_end;
    out.vertex_count = static_cast<std::uint32_t>(count);
    return true;
  }

  const bool raw = source.path == VertexPath::raw;
  const std::uint32_t stride = raw ? draw.raw_stride : kGpuVertexBytes;
  const std::uint32_t vertex_count = raw ? draw.raw_count : source.vertex_count;
  const auto index_count = static_cast<std::uint32_t>(lists.indices.size());
  // A draw may continue the pending one without a gap only if it has the same kind of vertices and
  // nothing was written in between, which the cursor standing exactly at the previous vertex end
  // shows.
  bool tight = merge.merging_allowed && merge.pending && merge.raw == raw && arena.data_cursor == merge.vertex_end;
  if (tight) {
    // Raw vertices also need the same stride, as one vertex numbering spans both draws, and no
    // decode check, which gives each draw its own output place.
    tight = raw ? (draw.raw_stride == merge.raw_stride && !merge.gpu_decode_checked) : !no_tight_merge();
  }
  // With the cursor at 100 a tight draw starts at 100 and any other at 112. Padding would break
  // the even vertex spacing that a shared numbering needs.
  const std::uint64_t offset = tight ? arena.data_cursor : align_up(arena.data_cursor, 16);
  const std::uint64_t bytes = static_cast<std::uint64_t>(stride) * vertex_count;
  const std::uint64_t vertex_end = offset + bytes;
  // Odd raw strides can end anywhere: 5 vertices of 18 bytes from 112 end at 202, and the indices
  // start at 204.
  const std::uint64_t index_offset = align_up(vertex_end, 4);
  // When merging is allowed the indices go to the index region later, so only the vertices have to
  // fit here.
  const std::uint64_t needed = merge.merging_allowed ? vertex_end : index_offset + 2ull * index_count;
  if (needed > arena.data_limit) {
    report_out_of_space("vertex");
    trace_dropped_vertex_draw(arena, draw, bytes, vertex_count, index_count);
    return false;
  }
  // The two spare indices, 4 bytes, cover the at most 3 bytes that begin_merged_indices may skip
  // for alignment.
  if (merge.merging_allowed && arena.index_cursor + 2ull * (index_count + 2ull) > arena.index_limit) {
    report_out_of_space("index");
    return false;
  }
  std::uint8_t* base = arena.data_base;
  if (raw) {
    std::memcpy(base + offset, draw.raw_vertices, bytes);
  } else {
    std::uint8_t* dst = base + offset;
    const DecodedVertex* src = source.vertices;
    const bool material_colour = flags.material_colour;
    const std::uint32_t material = draw.material_ambient;
    // Converts into the recording first and copies from there, so each vertex is converted once
    // and the arena is only written, not read back. Raw draws are not recorded.
    if (recorded != nullptr) {
      const std::size_t first = recorded->size();
      recorded->resize(first + vertex_count);
      GpuVertex* copy = recorded->data() + first;
      for (std::uint32_t i = 0; i < vertex_count; ++i) copy[i] = to_gpu_vertex(src[i], material_colour, material);
      std::memcpy(dst, copy, bytes);
    } else {
      for (std::uint32_t i = 0; i < vertex_count; ++i) {
        const GpuVertex g = to_gpu_vertex(src[i], material_colour, material);
        std::memcpy(dst + static_cast<std::size_t>(i) * kGpuVertexBytes, &g, sizeof g);
      }
    }
  }
  out.vertex_offset = offset;
  out.vertex_end = vertex_end;
  out.vertex_count = vertex_count;
  out.index_count = index_count;
  out.stride = stride;
  out.indexed = true;
  out.data_end = vertex_end;
  // Without merging the indices follow their own vertices in the data region, and data_end moves
  // past them.
  if (!merge.merging_allowed) {
    std::memcpy(base + index_offset, lists.indices.data(), 2ull * index_count);
    out.index_offset = index_offset;
    out.indices_in_data = true;
    out.data_end = index_offset + 2ull * index_count;
  }
  return true;
}

std::uint64_t begin_merged_indices(DrawArena& arena) {
  // A cursor of 1002 becomes 1004. The clamp keeps the cursor from passing the limit when the
  // rounding would.
  arena.index_cursor = std::min(align_up(arena.index_cursor, 4), arena.index_limit);
  return arena.index_cursor;
}

// Call after begin_merged_indices, once per draw of the run. On false nothing is written and the
// cursor stays, so the run so far remains usable.
bool append_merged_indices(DrawArena& arena, std::span<const std::uint16_t> indices, std::uint16_t base) {
  const std::uint64_t bytes = 2ull * indices.size();
  if (arena.index_cursor + bytes > arena.index_limit) return false;
  std::uint8_t* out = arena.index_base + arena.index_cursor;
  if (base == 0) {
    std::memcpy(out, indices.data(), bytes);
  } else {
    for (std::size_t i = 0; i < indices.size(); ++i) {
      // base is the position of this draw's first vertex within the merged run. The sum is cut to
      // 16 bits, so the caller must keep base plus the largest index within 65,535.
      const auto value = static_cast<std::uint16_t>(indices[i] + base);
      std::memcpy(out + 2 * i, &value, sizeof value);
    }
  }
  arena.index_cursor += bytes;
  return true;
}

void report_out_of_space(const char* kind) {
  // Uses the count before this drop, so the very first shortage is reported at once and not after
  // 600.
  const std::uint64_t before = counts.dropped++;
  if (before % kDropReportInterval != 0) return;
  std::printf("[render] a frame ran out of %s space; the draws past it are not drawn (%llu so far)\n", kind,
              static_cast<unsigned long long>(counts.dropped));
  std::fflush(stdout);
}

std::uint64_t out_of_space_count() { return counts.dropped; }

// Returns the number of bytes in use: 32 for format and extra, plus 64 per bone, so 3 bones give
// 224. Bones past that are not set, and callers must not compare or copy beyond the returned size.
std::uint32_t fill_raw_block(const DrawCall& draw, bool material_colour, Raw& block) {
  const VertexLayout layout = vertex_layout(draw.vertex_type);
  const auto packed = [](std::uint32_t offset) { return offset == kAbsentOffset ? 255u : (offset & 0xFFu); };
  block.format[0] = layout.stride;
  // One byte per attribute, with 255 for an absent one: weights at 0, texture coordinates at 4, no
  // colour and normal at 8 pack to 0x08FF0400.
  block.format[1] = draw.vertex_type;
  block.format[2] = packed(layout.weights) | packed(layout.texcoord) << 8 | packed(layout.colour) << 16 |
                    packed(layout.normal) << 24;
  block.format[3] = layout.position == kAbsentOffset ? 0u : layout.position;
  block.extra[0] = material_colour ? draw.material_ambient : 0xFFFFFFFFu;
  block.extra[1] = 0;
  block.extra[2] = 0;
  block.extra[3] = 0;
  std::uint32_t bones = 0;
  // Matrices are sent only when the vertices have weights and the draw supplies bones; 8 is the
  // most the block takes.
  if (vertex_weight_format(draw.vertex_type) != 0 && draw.bone_matrices != nullptr) {
    bones = std::min<std::uint32_t>(vertex_weight_count(draw.vertex_type), 8);
  }
  for (std::uint32_t b = 0; b < bones; ++b) {
    // Each bone is 12 packed floats, four groups of three; every group is widened to four floats
    // with a zero at the end.
    const float* m = draw.bone_matrices + 12 * b;
    for (std::uint32_t r = 0; r < 4; ++r) {
      float* row = block.bones[4 * b + r];
      row[0] = m[3 * r];
      row[1] = m[3 * r + 1];
      row[2] = m[3 * r + 2];
      row[3] = 0.0f;
    }
  }
  return 32 + 64 * bones;
}

// Resetting checked together with the lists hands out the frame slot's output entries from its
// start again.
void GpuDecodeCheck::clear() {
  records.clear();
  vertices.clear();
  referenced.clear();
  checked = 0;
}

// Writes the block only when it differs from the last one, so consecutive draws with equal
// settings share one copy at cache.offset. That offset means something only while the arena bytes
// behind it stand, so the cache must be invalidated when the arena is restarted. Unlike
// place_draw, this moves the data cursor itself.
bool place_raw_block(DrawArena& arena, RawBlockCache& cache, const DrawCall& draw, const DrawFlags& flags,
                     std::uint64_t alignment, GpuDecodeCheck* check, std::uint32_t frame_slot,
                     std::span<const std::uint16_t> indices) {
  Raw block;
  const std::uint32_t size = fill_raw_block(draw, flags.material_colour, block);
  bool checked = false;
  if (check != nullptr) {
    const std::uint32_t slot_base = frame_slot * kCheckSlotEntries;
    if (static_cast<std::uint64_t>(check->checked) + draw.raw_count <= kCheckedVerticesPerFrame) {
      // Three vec4 entries per vertex: after a draw of 100 vertices the next one starts 300
      // entries further on.
      block.extra[1] = slot_base + 3 * check->checked;
      check->checked += draw.raw_count;
      checked = true;
    } else {
      // Draws over the frame's budget all point at the middle of the slot and get no record, so
      // what they write there is not compared.
      block.extra[1] = slot_base + kCheckSlotEntries / 2;
    }
  }
  // With a check running the block is always written anew, as extra[1] holds the draw's own output
  // position.
  if (check != nullptr || !cache.valid || cache.size != size || std::memcmp(&cache.block, &block, size) != 0) {
    const std::uint64_t offset = align_up(arena.data_cursor, alignment);
    if (offset + size > arena.data_limit) {
      report_out_of_space("vertex");
      return false;
    }
    std::memcpy(arena.data_base + offset, &block, size);
    arena.data_cursor = offset + size;
    std::memcpy(&cache.block, &block, size);
    cache.size = size;
    cache.offset = offset;
    cache.valid = true;
  }
  if (checked) {
    const auto first = static_cast<std::uint32_t>(check->vertices.size());
    // first indexes check->vertices, and the record spans raw_count vertices from there, so
    // draw.vertices must hold the decoded form of the same raw vertices.
    check->records.push_back({block.extra[1], first, draw.raw_count, draw.vertex_type});
    for (const DecodedVertex& v : draw.vertices) {
      check->vertices.push_back(to_gpu_vertex(v, flags.material_colour, draw.material_ambient));
    }
    // New entries start at 0, and the loop below marks those the draw really uses, so unused
    // vertices can be told apart later.
    check->referenced.resize(check->vertices.size(), 0);
    for (const std::uint16_t index : indices) {
      const std::uint64_t at = static_cast<std::uint64_t>(first) + index;
      if (at < check->referenced.size()) check->referenced[at] = 1;
    }
  }
  return true;
}

// Also restarts the caps, so drop reports, vertex-space traces and direct-check lines print again
// from the first.
void reset_draw_geometry_counts() { counts = GeometryCounts{}; }

}  // namespace velmora::gpu
