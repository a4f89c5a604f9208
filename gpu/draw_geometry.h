#pragma once

// The vertex side of one draw: which way its vertices reach the GPU (a
// triangle index list over CPU-decoded vertices, a plain triangle list of
// expanded vertices, or raw guest vertices decoded by the vertex shader),
// the lists that are drawn, and their placement in the frame's data and
// index arenas, with the per-draw Raw block of GPU decoding and its check
// records. Only triangles, strips, fans and sprites are drawn.
//
// Everything here is a function over a draw, the renderer's reused lists
// and a DrawArena, so it runs without Vulkan. The per-draw steps allocate
// nothing once the lists have grown, and do no string work unless a draw is
// dropped or a check fails.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ge/draw_call.h"
#include "gpu/draw_arena.h"
#include "gpu/interp_math.h"

namespace velmora::gpu {

// The 40-byte vertex of the vertex buffer (binding 0, stride 40): position
// x, y, z, w, texture u, v, RGBA8 colour (red lowest), normal x, y, z.
using GpuVertex = TriangleVertex;
static_assert(sizeof(GpuVertex) == 40);
static_assert(offsetof(GpuVertex, w) == 12);
static_assert(offsetof(GpuVertex, u) == 16);
static_assert(offsetof(GpuVertex, colour) == 24);
static_assert(offsetof(GpuVertex, nx) == 28);
inline constexpr std::uint32_t kGpuVertexBytes = 40;

// GE primitive types.
inline constexpr std::uint8_t kPrimTriangles = 3;
inline constexpr std::uint8_t kPrimStrip = 4;
inline constexpr std::uint8_t kPrimFan = 5;
inline constexpr std::uint8_t kPrimSprites = 6;

// What a draw's steps derive from it once.
struct DrawFlags {
  bool lit = false;              // lighting on, and not through mode nor a clear
  bool material_colour = false;  // the material colour replaces every vertex colour
  bool fog = false;
  bool through = false;
  bool clear = false;
  bool textured = false;
  std::uint32_t vertex_count = 0;   // raw vertices, else decoded ones
  std::uint32_t element_count = 0;  // indices, else the vertex count
};

// The flags of a draw, with FARROW_NO_LIGHTING (which also counts as
// FARROW_NO_FOG), FARROW_NO_MATERIAL_COLOR and FARROW_NO_FOG read once.
DrawFlags derive_draw_flags(const DrawCall& draw);

inline GpuVertex to_gpu_vertex(const DecodedVertex& v, bool material_colour, std::uint32_t material) {
  GpuVertex out;
  out.x = v.x;
  out.y = v.y;
  out.z = v.z;
  out.w = 1.0f;
  out.u = v.u;
  out.v = v.v;
  out.colour = material_colour ? material : v.colour;
  out.nx = v.nx;
  out.ny = v.ny;
  out.nz = v.nz;
  return out;
}

// Three 16-bit indices per triangle for primitives 3, 4 and 5 (out is emptied
// first). Index k goes through the index list when it is not empty, and every
// index is clamped to vertex_count - 1. False for other primitives; with a
// vertex count of 0 the list stays empty and the answer is true.
bool build_triangle_indices(std::uint8_t primitive, std::uint32_t count, std::span<const std::uint16_t> indices,
                            std::uint32_t vertex_count, std::vector<std::uint16_t>& out);

// Appends the draw's decoded vertices as a plain triangle list (sprites
// become two triangles a pair, facing the camera in 3D). False for
// primitives other than 3, 4, 5 and 6.
bool expand_to_triangles(const DrawCall& draw, bool material_colour, std::vector<GpuVertex>& out);

// The renderer's lists, reused from draw to draw.
struct DrawLists {
  std::vector<GpuVertex> expanded;
  std::vector<std::uint16_t> indices;  // the triangle index list
  std::vector<DecodedVertex> compacted;
  std::vector<std::uint16_t> remap;
};

enum class VertexPath : std::uint8_t { none, indexed, expanded, raw };

// The chosen path and, for the index path, the vertices to upload (the
// decoded ones, or the compacted list).
struct VertexSource {
  VertexPath path = VertexPath::none;
  const DecodedVertex* vertices = nullptr;
  std::uint32_t vertex_count = 0;
  bool compacted = false;
};

// Chooses the path and builds the triangle index list or the expanded list.
// sprite_trace_frame: the current frame is the one FARROW_TRACE_SPRITES names
// (such frames draw expanded). draw_count names the draw in the
// direct-vertex check's report. A path that yields nothing gives none.
VertexSource choose_vertex_path(const DrawCall& draw, const DrawFlags& flags, DrawLists& lists,
                                std::uint64_t draw_count, bool sprite_trace_frame);

// Index path: when the draw has more than 2 x indices + 32 vertices, keeps
// only the vertices the indices use (in first-use order) in lists.compacted
// and rewrites the indices to match. True when it compacted.
bool compact_vertices(const DecodedVertex* vertices, std::uint32_t vertex_count, DrawLists& lists);

// The direct-vertex check of one draw: counts it, and when the expanded list
// differs from the decoded vertices the index list names, counts and reports
// it (the first 20). True when they agree.
bool check_direct_vertices(const DrawCall& draw, bool material_colour, std::span<const std::uint16_t> indices,
                           std::span<const GpuVertex> expanded, std::uint64_t draw_count);

struct DirectCheckCounts {
  std::uint64_t compared = 0;
  std::uint64_t differed = 0;
};
DirectCheckCounts direct_check_counts();

// The pending merged draw, as placement sees it.
struct MergeView {
  bool merging_allowed = false;
  bool pending = false;
  bool raw = false;
  std::uint32_t raw_stride = 0;
  std::uint64_t vertex_end = 0;
  bool gpu_decode_checked = false;
};

// Where a draw's vertices (and, issued at once, its indices) went.
struct PlacedDraw {
  std::uint64_t vertex_offset = 0;
  std::uint64_t vertex_end = 0;
  std::uint64_t index_offset = 0;  // in the data arena; only with indices_in_data
  std::uint64_t data_end = 0;      // the data cursor after the draw
  std::uint32_t vertex_count = 0;  // vertices placed
  std::uint32_t index_count = 0;   // triangle indices (0 for expanded draws)
  std::uint32_t stride = kGpuVertexBytes;
  bool indexed = false;
  bool indices_in_data = false;
};

// Places the vertices of a chosen path (and the indices when merging is not
// allowed) in the data arena: indexed and raw vertices at the cursor rounded
// to 16 (or exactly at the pending merged draw's end, so the draw can join
// it), expanded vertices at the cursor rounded to 4; for merged draws checks that the index arena
// can take the indices. recorded (null: not recorded for interpolation)
// receives the GpuVertex list as well. On running out of space reports it
// and answers false; nothing is copied then.
bool place_draw(DrawArena& arena, const DrawCall& draw, const DrawFlags& flags, const VertexSource& source,
                const DrawLists& lists, const MergeView& merge, std::vector<GpuVertex>* recorded, PlacedDraw& out);

// After the draw is issued: the data cursor moves past what it placed.
inline void finish_draw_placement(DrawArena& arena, const PlacedDraw& placed) { arena.data_cursor = placed.data_end; }

// A new merged draw begins: the index cursor rounded up to a multiple of 4,
// which is answered.
std::uint64_t begin_merged_indices(DrawArena& arena);
// Writes the indices plus base (16-bit wrap-around) at the index cursor and
// advances it; false and nothing written when they do not fit.
bool append_merged_indices(DrawArena& arena, std::span<const std::uint16_t> indices, std::uint16_t base);

// The report of a dropped draw: counts it, and prints "[render] a frame ran
// out of <kind> space; ..." at the 1st, 601st, 1201st ... drop.
void report_out_of_space(const char* kind);
std::uint64_t out_of_space_count();

// The Raw block of a draw with raw guest vertices (uniform, set 1 binding 2):
// format (stride, vertex type, packed component offsets, position offset),
// extra (colour without vertex colours, check index, 0, 0) and up to eight
// bone matrices of four rows. Only 32 + 64 x bones bytes are used.
struct Raw {
  std::uint32_t format[4];
  std::uint32_t extra[4];
  float bones[32][4];
};
static_assert(sizeof(Raw) == 544);
static_assert(offsetof(Raw, extra) == 16);
static_assert(offsetof(Raw, bones) == 32);

// Fills format, extra (check index 0) and the bones; answers the bytes used.
std::uint32_t fill_raw_block(const DrawCall& draw, bool material_colour, Raw& block);

// The GPU-decode check of one frame slot: records {check index, first vertex,
// raw vertex count, vertex type}, the CPU-decoded vertices of the checked
// draws, which of them a triangle index names, and the vertices checked.
struct GpuDecodeCheck {
  std::vector<std::array<std::uint32_t, 4>> records;
  std::vector<GpuVertex> vertices;
  std::vector<std::uint8_t> referenced;
  std::uint32_t checked = 0;
  void clear();
};
inline constexpr std::uint32_t kCheckSlotEntries = 0x60000;
inline constexpr std::uint32_t kCheckedVerticesPerFrame = 65536;

// The Raw block last placed in the frame, and the current Raw offset.
struct RawBlockCache {
  bool valid = false;
  std::uint32_t size = 0;
  Raw block{};
  std::uint64_t offset = 0;
};

// Makes the draw's Raw block and places it (or reuses the last one when
// nothing is checked and the bytes are equal); cache.offset is then the
// current Raw offset. check: the frame slot's check lists while GPU decoding
// is checked, else null. False (reported) when the data arena is full.
bool place_raw_block(DrawArena& arena, RawBlockCache& cache, const DrawCall& draw, const DrawFlags& flags,
                     std::uint64_t alignment, GpuDecodeCheck* check, std::uint32_t frame_slot,
                     std::span<const std::uint16_t> indices);

// Sets the process-wide counts (dropped draws, vertex-space traces, the
// direct-vertex check) back to 0.
void reset_draw_geometry_counts();

}  // namespace velmora::gpu
