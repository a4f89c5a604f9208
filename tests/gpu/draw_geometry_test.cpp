// The geometry_vertex side of a draw without Vulkan: triangle index lists, the choice
// of geometry_vertex path, compaction, placement in the data and index arenas (tight
// placement, running out of space and its report), the direct-geometry_vertex check
// and the Raw block of GPU decoding with its check records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "gpu/draw_geometry.h"

namespace velmora::gpu {
namespace {

using Indices = std::vector<std::uint16_t>;

// Turns a switch on by setting its environment variable to "1", replacing any earlier value.
// Nothing here unsets it again, and the tests call it as their first statement, before any code
// that could read the switch.
void set_switch(const char* name) { ::setenv(env_name(name).c_str(), "1", 1); }

// The texture coordinates follow from the position by a division by 8, which is exact in a float
// for the small whole numbers used here, so tests can compare without a tolerance.
DecodedVertex geometry_vertex(float x, float y, float z = 0.0f, std::uint32_t colour = 0xFF000000u + 1) {
  DecodedVertex v;
  v.x = x;
  v.y = y;
  v.z = z;
  v.u = x / 8.0f;
  v.v = y / 8.0f;
  v.colour = colour;
  return v;
}

// Makes a draw whose vertex i has x = i, y = 2i and colour i. Reading x back therefore tells which
// source vertex ended up at a place, which the expansion, compaction and placement tests rely on.
DrawCall draw_of(std::uint8_t prim, std::uint32_t vertices, Indices indices = {}) {
  DrawCall draw;
  draw.prim = prim;
  draw.has_colour = 1;
  for (std::uint32_t i = 0; i < vertices; ++i) draw.vertices.push_back(geometry_vertex(float(i), float(i * 2), 0.5f, i));
  draw.indices = std::move(indices);
  // The count is taken from draw.indices, since the parameter has just been moved from. With an
  // index list it is the length of the list, otherwise the number of vertices.
  draw.count = static_cast<std::uint32_t>(draw.indices.empty() ? vertices : draw.indices.size());
  // Steps of 5 touch elements 0, 5, 10 and 15, making all three matrices identities.
  for (int i = 0; i < 16; i += 5) draw.world[i] = draw.view[i] = draw.projection[i] = 1.0f;
  return draw;
}

// Arena slot 0 of both buffers; the bytes are not cleared, so only the pages
// written are touched.
struct TestArena {
  std::unique_ptr<std::uint8_t[]> data{new std::uint8_t[kDataArenaBytes]};
  std::unique_ptr<std::uint8_t[]> index{new std::uint8_t[kIndexArenaBytes]};
  DrawArena arena;
  TestArena() {
    // The slot supplies the cursors and limits, and slot 0 starts its data at offset 0, as the
    // expected offsets below assume. The bases then point into the heap buffers, where the tests
    // read back what was written.
    set_arena_slot(arena, 0);
    arena.data_base = data.get();
    arena.index_base = index.get();
  }
};

// One call of build_triangle_indices: the primitive, how many elements it draws, an optional index
// list and the size of the vertex pool, followed by the return value and list expected.
struct IndexCase {
  const char* name;
  std::uint8_t prim;
  std::uint32_t count;
  Indices index_list;
  std::uint32_t vertex_count;
  bool result;
  Indices expected;
};

TEST(TriangleIndices, BuildsListsOfTheGuestPrimitives) {
  // Every second strip triangle swaps its last two corners, as in 1, 3, 2, to keep the winding.
  // Leftover vertices are ignored, so 7 give two triangles, and an index past the pool is held to
  // its last vertex: 9 becomes 5 with six vertices. False means a primitive that makes no triangle
  // list; too few vertices is true with an empty list.
  const IndexCase cases[] = {
      {"strip of 5", 4, 5, {}, 5, true, {0, 1, 2, 1, 3, 2, 2, 3, 4}},
      {"fan of 4", 5, 4, {}, 4, true, {0, 1, 2, 0, 2, 3}},
      {"fan of 5", 5, 5, {}, 5, true, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
      {"7 triangle vertices", 3, 7, {}, 7, true, {0, 1, 2, 3, 4, 5}},
      {"index past the vertices", 3, 3, {9, 0, 1}, 6, true, {5, 0, 1}},
      {"indexed fan", 5, 4, {3, 2, 1, 0}, 4, true, {3, 2, 1, 3, 1, 0}},
      {"strip of 2", 4, 2, {}, 2, true, {}},
      {"fan of 2", 5, 2, {}, 2, true, {}},
      {"points", 0, 3, {}, 3, false, {}},
      {"lines", 1, 4, {}, 4, false, {}},
      {"line strip", 2, 4, {}, 4, false, {}},
      {"sprites", 6, 4, {}, 4, false, {}},
      {"no vertices", 3, 3, {}, 0, true, {}},
  };
  for (const IndexCase& c : cases) {
    // The old contents must be gone after the call, also when it returns false; otherwise indices
    // of an earlier draw would remain.
    Indices out = {77, 78};
    EXPECT_EQ(build_triangle_indices(c.prim, c.count, c.index_list, c.vertex_count, out), c.result) << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(TriangleIndices, ExpandedListsMatchTheIndexLists) {
  for (std::uint8_t prim : {3, 4, 5}) {
    // The list names each of the nine vertices once, out of order, so an expansion that ignored
    // the indices could not pass.
    const DrawCall draw = draw_of(prim, 9, {8, 1, 7, 2, 6, 3, 5, 4, 0});
    Indices indices;
    ASSERT_TRUE(build_triangle_indices(prim, 9, draw.indices, 9, indices));
    std::vector<GpuVertex> expanded;
    ASSERT_TRUE(expand_to_triangles(draw, false, expanded));
    ASSERT_EQ(expanded.size(), indices.size());
    // x equals the vertex number, so comparing it with the index checks both the choice of vertex
    // and the order of corners.
    for (std::size_t i = 0; i < indices.size(); ++i) EXPECT_EQ(expanded[i].x, float(indices[i])) << int(prim);
  }
}

TEST(VertexPath, ChoosesTheWayVerticesReachTheGpu) {
  // The caller owns the lists and passes them to each call, which fills them anew. A source can
  // point into them, so it has to be used before the next call with the same lists.
  DrawLists lists;
  DrawCall strip = draw_of(4, 5);
  VertexSource source = choose_vertex_path(strip, derive_draw_flags(strip), lists, 1, false);
  EXPECT_EQ(source.path, VertexPath::indexed);
  EXPECT_EQ(lists.indices, (Indices{0, 1, 2, 1, 3, 2, 2, 3, 4}));
  // The pool keeps its five vertices; only the index list grows to nine for the three triangles.
  EXPECT_EQ(source.vertex_count, 5u);

  DrawCall through = draw_of(3, 6);
  through.through = 1;
  source = choose_vertex_path(through, derive_draw_flags(through), lists, 2, false);
  EXPECT_EQ(source.path, VertexPath::expanded);
  EXPECT_EQ(lists.expanded.size(), 6u);

  // The frame of the sprite trace draws expanded too.
  source = choose_vertex_path(strip, derive_draw_flags(strip), lists, 3, true);
  EXPECT_EQ(source.path, VertexPath::expanded);
  // The same strip without indices needs three corners for each of its three triangles.
  EXPECT_EQ(lists.expanded.size(), 9u);

  // These primitives yield no triangle list, and the draw gets no path at all instead of an empty
  // one to be drawn.
  for (std::uint8_t prim : {0, 1, 2, 7}) {
    const DrawCall lines = draw_of(prim, 4);
    EXPECT_EQ(choose_vertex_path(lines, derive_draw_flags(lines), lists, 4, false).path, VertexPath::none);
  }
  // A strip too short for a triangle yields nothing.
  const DrawCall two = draw_of(4, 2);
  EXPECT_EQ(choose_vertex_path(two, derive_draw_flags(two), lists, 5, false).path, VertexPath::none);
}

TEST(VertexPath, SwitchingTheIndexPathOffExpands) {
  set_switch("NO_DIRECT_VERTICES");
  DrawLists lists;
  const DrawCall strip = draw_of(4, 5);
  // The strip took the indexed path in the test above; with the switch set the same draw is
  // expanded.
  EXPECT_EQ(choose_vertex_path(strip, derive_draw_flags(strip), lists, 1, false).path, VertexPath::expanded);
}

TEST(VertexPath, RawVerticesTakeTheRawPath) {
  std::uint8_t bytes[64] = {};
  // The draw has no decoded vertices and a count of 0, so the fan of four below can only come from
  // raw_count. Its two triangles share vertex 0.
  DrawCall draw = draw_of(5, 0);
  draw.raw_vertices = bytes;
  draw.raw_count = 4;
  draw.raw_stride = 16;
  DrawLists lists;
  const VertexSource source = choose_vertex_path(draw, derive_draw_flags(draw), lists, 1, false);
  EXPECT_EQ(source.path, VertexPath::raw);
  EXPECT_EQ(lists.indices, (Indices{0, 1, 2, 0, 2, 3}));
}

TEST(VertexPath, LargePoolsWithFewIndicesAreCompacted) {
  DrawLists lists;
  // Six indices name four different vertices of 100. They are renumbered in order of first use: 90
  // becomes 0, 10 becomes 1, 50 becomes 2 and 99 becomes 3, so the list reads 0, 1, 2, 1, 0, 3.
  DrawCall big = draw_of(3, 100, {90, 10, 50, 10, 90, 99});
  VertexSource source = choose_vertex_path(big, derive_draw_flags(big), lists, 1, false);
  ASSERT_EQ(source.path, VertexPath::indexed);
  EXPECT_TRUE(source.compacted);
  EXPECT_EQ(source.vertex_count, 4u);
  EXPECT_EQ(lists.indices, (Indices{0, 1, 2, 1, 0, 3}));
  ASSERT_EQ(lists.compacted.size(), 4u);
  EXPECT_EQ(lists.compacted[0].x, 90.0f);
  EXPECT_EQ(lists.compacted[3].x, 99.0f);
  // The vertices are not copied out: the source refers to the storage in lists and lives only as
  // long as that stays unchanged.
  EXPECT_EQ(source.vertices, lists.compacted.data());

  // The same pattern of indices on a pool of 40 keeps its original numbers, so the size of the
  // pool decides and not the repeated indices alone.
  DrawCall small = draw_of(3, 40, {30, 10, 20, 10, 30, 39});
  source = choose_vertex_path(small, derive_draw_flags(small), lists, 2, false);
  EXPECT_FALSE(source.compacted);
  EXPECT_EQ(source.vertex_count, 40u);
  EXPECT_EQ(lists.indices, (Indices{30, 10, 20, 10, 30, 39}));
}

TEST(Placement, IndexPathConvertsAndPlacesIndicesWhenIssuedAtOnce) {
  TestArena t;
  // An odd cursor makes the rounding visible: the vertices of an indexed draw start at the next
  // multiple of 16.
  t.arena.data_cursor = 5;
  DrawLists lists;
  DrawCall draw = draw_of(4, 5);
  draw.has_colour = 0;  // the material colour replaces the geometry_vertex colour
  draw.material_ambient = 0x80402010u;
  const DrawFlags flags = derive_draw_flags(draw);
  ASSERT_TRUE(flags.material_colour);
  const VertexSource source = choose_vertex_path(draw, flags, lists, 1, false);
  std::vector<GpuVertex> recorded;
  PlacedDraw placed;
  // An empty MergeView does not allow merging, so the draw's indices go into the data arena right
  // behind its vertices: 16 + 5 * 40 = 216, then 9 indices of 2 bytes up to 234.
  ASSERT_TRUE(place_draw(t.arena, draw, flags, source, lists, MergeView{}, &recorded, placed));
  EXPECT_EQ(placed.vertex_offset, 16u);
  EXPECT_EQ(placed.vertex_end, 16u + 200);
  EXPECT_TRUE(placed.indices_in_data);
  EXPECT_EQ(placed.index_offset, 216u);
  EXPECT_EQ(placed.data_end, 216u + 18);
  GpuVertex third;
  std::memcpy(&third, t.data.get() + 16 + 2 * 40, sizeof third);
  EXPECT_EQ(third.x, 2.0f);
  EXPECT_EQ(third.w, 1.0f);
  EXPECT_EQ(third.colour, 0x80402010u);
  std::uint16_t fifth_index;
  // Eight bytes in lies the fifth index of 0, 1, 2, 1, 3, which is 3.
  std::memcpy(&fifth_index, t.data.get() + 216 + 8, 2);
  EXPECT_EQ(fifth_index, 3);
  ASSERT_EQ(recorded.size(), 5u);
  // The optional recording receives the converted vertices, byte for byte what the arena holds,
  // including the replaced colour.
  EXPECT_EQ(std::memcmp(&recorded[2], &third, sizeof third), 0);
  // place_draw only works out offsets and writes; the cursor moves here. A draw that is placed but
  // never finished leaves its space to the next one.
  finish_draw_placement(t.arena, placed);
  EXPECT_EQ(t.arena.data_cursor, 234u);
}

TEST(Placement, TightPlacementPutsTheNextDrawAtTheMergedEnd) {
  TestArena t;
  DrawLists lists;
  const DrawCall first = draw_of(3, 3);
  const DrawFlags flags = derive_draw_flags(first);
  MergeView merge;
  merge.merging_allowed = true;
  PlacedDraw placed;
  ASSERT_TRUE(place_draw(t.arena, first, flags, choose_vertex_path(first, flags, lists, 1, false), lists, merge,
                         nullptr, placed));
  // Once merging is allowed, the indices no longer follow the vertices in the data arena, so its
  // cursor ends at 3 * 40 = 120.
  EXPECT_FALSE(placed.indices_in_data);
  EXPECT_EQ(placed.vertex_end, 120u);
  finish_draw_placement(t.arena, placed);
  EXPECT_EQ(t.arena.data_cursor, 120u);

  // A pending merged draw ending exactly at the cursor lets the next vertices follow at 120
  // without a gap. Rounding to 128 would break the even spacing of 40 bytes that one shared vertex
  // buffer needs.
  merge.pending = true;
  merge.vertex_end = placed.vertex_end;
  ASSERT_TRUE(place_draw(t.arena, first, flags, choose_vertex_path(first, flags, lists, 2, false), lists, merge,
                         nullptr, placed));
  EXPECT_EQ(placed.vertex_offset, 120u);

  // Without a pending merged draw ending there the offset is rounded to 16.
  merge.vertex_end = 100;
  ASSERT_TRUE(place_draw(t.arena, first, flags, choose_vertex_path(first, flags, lists, 3, false), lists, merge,
                         nullptr, placed));
  EXPECT_EQ(placed.vertex_offset, 128u);
}

TEST(Placement, MergedIndicesGoToTheIndexArenaWithTheirBase) {
  TestArena t;
  t.arena.index_cursor = 6;
  // Starting a merged run rounds the cursor from 6 to 8 and returns that offset, where the run's
  // first index will be.
  EXPECT_EQ(begin_merged_indices(t.arena), 8u);
  const Indices indices = {0, 1, 0xFFFF};
  // The base 3 is added to each index as it is written, so indices that start at 0 refer to
  // vertices placed further on in the merged run. Three indices take 6 bytes, from 8 to 14.
  ASSERT_TRUE(append_merged_indices(t.arena, indices, 3));
  EXPECT_EQ(t.arena.index_cursor, 14u);
  std::uint16_t written[3];
  std::memcpy(written, t.index.get() + 8, sizeof written);
  EXPECT_EQ(written[0], 3);
  EXPECT_EQ(written[1], 4);
  EXPECT_EQ(written[2], 2);  // 16-bit wrap-around
  // Only 4 bytes remain for 6. The append must fail as a whole and leave the cursor, so that the
  // run written so far stays usable.
  t.arena.index_cursor = t.arena.index_limit - 4;
  EXPECT_FALSE(append_merged_indices(t.arena, indices, 0));
  EXPECT_EQ(t.arena.index_cursor, t.arena.index_limit - 4);
}

TEST(ArenaSpace, AFullDataArenaDropsTheDrawAndReportsIt) {
  TestArena t;
  t.arena.data_cursor = t.arena.data_limit - 1000;
  const std::uint64_t cursor = t.arena.data_cursor;
  DrawLists lists;
  DrawCall big = draw_of(3, 60);
  big.through = 1;  // 60 expanded vertices: 2400 bytes
  const DrawFlags flags = derive_draw_flags(big);
  PlacedDraw placed;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(place_draw(t.arena, big, flags, choose_vertex_path(big, flags, lists, 1, false), lists, MergeView{},
                          nullptr, placed));
  // The number in the message counts drops so far, so the text matches only if no drop was counted
  // before this test.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[render] a frame ran out of vertex space; the draws past it are not drawn (1 so far)\n");
  EXPECT_EQ(t.arena.data_cursor, cursor);

  // A dropped draw takes no space. Six vertices need 240 bytes, fit in the 1000 that are left and
  // start at the unchanged cursor.
  DrawCall small = draw_of(3, 6);
  small.through = 1;
  ASSERT_TRUE(place_draw(t.arena, small, flags, choose_vertex_path(small, flags, lists, 2, false), lists,
                         MergeView{}, nullptr, placed));
  EXPECT_EQ(placed.vertex_offset, cursor);
  EXPECT_EQ(placed.vertex_end, cursor + 240);
}

TEST(Placement, ExpandedVerticesStartOnAFourByteBoundary) {
  TestArena t;
  // Six bytes is where three 16-bit indices end. Expanded vertices round only to 4, giving 8,
  // while the indexed draws above round to 16.
  t.arena.data_cursor = 6;  // past the 3 indices of a draw issued at once
  DrawLists lists;
  DrawCall through = draw_of(3, 3);
  through.through = 1;
  const DrawFlags flags = derive_draw_flags(through);
  PlacedDraw placed;
  ASSERT_TRUE(place_draw(t.arena, through, flags, choose_vertex_path(through, flags, lists, 1, false), lists,
                         MergeView{}, nullptr, placed));
  EXPECT_EQ(placed.vertex_offset, 8u);
  EXPECT_FALSE(placed.indexed);
  EXPECT_EQ(placed.data_end, 8u + 120);
}

TEST(ArenaSpace, TheReportComesEvery600Drops) {
  ::testing::internal::CaptureStdout();
  // The reason passed in becomes part of the message; the index arena reports through the same
  // text with "index".
  report_out_of_space("vertex");
  std::string first = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(first.find("(1 so far)"), std::string::npos);
  ::testing::internal::CaptureStdout();
  // Drops 2 to 600 print nothing. The next message comes with drop 601, so a frame loop that keeps
  // dropping does not flood the output while the count stays complete.
  for (int i = 2; i <= 600; ++i) report_out_of_space("vertex");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ::testing::internal::CaptureStdout();
  report_out_of_space("vertex");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[render] a frame ran out of vertex space; the draws past it are not drawn (601 so far)\n");
  EXPECT_EQ(out_of_space_count(), 601u);
}

TEST(ArenaSpace, AFullIndexArenaReportsIndex) {
  TestArena t;
  // Three indices need 6 bytes and 8 are left, yet the draw is refused: place_draw asks for more
  // room than the indices alone take. The data cursor stays at 0, so a failure on the index side
  // gives up no vertex space.
  t.arena.index_cursor = t.arena.index_limit - 8;
  DrawLists lists;
  const DrawCall draw = draw_of(3, 3);
  const DrawFlags flags = derive_draw_flags(draw);
  MergeView merge;
  merge.merging_allowed = true;
  PlacedDraw placed;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(place_draw(t.arena, draw, flags, choose_vertex_path(draw, flags, lists, 1, false), lists, merge,
                          nullptr, placed));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[render] a frame ran out of index space; the draws past it are not drawn (1 so far)\n");
  EXPECT_EQ(t.arena.data_cursor, 0u);
}

TEST(ArenaSpace, TheVertexSpaceTraceDescribesTheDroppedDraw) {
  set_switch("TRACE_VERTEX_SPACE");
  TestArena t;
  // The draw needs 3 * 40 = 120 bytes and 100 are left. The used amount in the trace is this
  // cursor: 33554432 - 100 = 33554332.
  t.arena.data_cursor = t.arena.data_limit - 100;
  DrawLists lists;
  DrawCall draw = draw_of(3, 3);
  draw.vertex_type = 0x11F;
  draw.vertex_address = 0x08900000;
  const DrawFlags flags = derive_draw_flags(draw);
  PlacedDraw placed;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(place_draw(t.arena, draw, flags, choose_vertex_path(draw, flags, lists, 1, false), lists,
                          MergeView{}, nullptr, placed));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The text is searched for instead of compared whole, because the ordinary out-of-space message
  // goes to the same output.
  EXPECT_NE(out.find("[render] vertex space: draw of 120 bytes (3 vertices, 3 indices, prim 3, count 3, vtype "
                     "0x11F, at 0x08900000), frame used 33554332 bytes\n"),
            std::string::npos)
      << out;
}

TEST(DirectCheck, CountsAgreeingDrawsAndReportsDifferences) {
  set_switch("CHECK_DIRECT_VERTICES");
  DrawLists lists;
  // With the switch on, choosing the indexed path also expands the draw and compares the two
  // results. Each primitive adds one to the compared count.
  for (std::uint8_t prim : {3, 4, 5}) {
    const DrawCall draw = draw_of(prim, 200, {});
    const VertexSource source = choose_vertex_path(draw, derive_draw_flags(draw), lists, 1, false);
    EXPECT_EQ(source.path, VertexPath::indexed);
    EXPECT_FALSE(source.compacted);  // the check keeps every geometry_vertex
  }
  EXPECT_EQ(direct_check_counts().compared, 3u);
  EXPECT_EQ(direct_check_counts().differed, 0u);

  const DrawCall draw = draw_of(4, 5);
  Indices indices;
  ASSERT_TRUE(build_triangle_indices(4, 5, draw.indices, 5, indices));
  std::vector<GpuVertex> expanded;
  ASSERT_TRUE(expand_to_triangles(draw, false, expanded));
  // Corner 4 of the expanded list belongs to index 3 of the strip. Both lists still have nine
  // entries, so only the comparison of contents can find the change.
  expanded[4].u += 1.0f;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(check_direct_vertices(draw, false, indices, expanded, 42));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[direct-check] draw 42 prim=4 count=5 vertices=5 expanded 9 indices 9 differ\n");
  EXPECT_EQ(direct_check_counts().compared, 4u);
  EXPECT_EQ(direct_check_counts().differed, 1u);

  // Past 20 differing draws the reports stop; the count goes on.
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 25; ++i) check_direct_vertices(draw, false, indices, expanded, 43);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // One difference was printed above, which leaves 19 of the 20 reports for these 25 calls. The
  // count goes on to 1 + 25 = 26.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 19);
  EXPECT_EQ(direct_check_counts().differed, 26u);
}

// Makes a raw draw of three vertices with 28 bytes each, so the caller's buffer must hold 84
// bytes. The draw stores plain pointers to bytes and bones, and both have to outlive it. The three
// decoded vertices of draw_of remain and serve as expected values in the checked draws below.
DrawCall skinned_raw_draw(std::uint8_t* bytes, const float* bones) {
  DrawCall draw = draw_of(3, 3);
  draw.vertex_type = 0x19F | (1u << 9) | (2u << 14);  // float uv, 8888, float position, 3 byte weights
  draw.raw_vertices = bytes;
  draw.raw_count = 3;
  draw.raw_stride = 28;
  draw.bone_matrices = bones;
  return draw;
}

TEST(RawBlock, HoldsTheFormatAndTheBonesOfTheDraw) {
  // 96 floats are eight bones of twelve, enough for the largest weight count tried below.
  // Numbering them makes each copied float traceable.
  float bones[96];
  for (int i = 0; i < 96; ++i) bones[i] = float(i);
  std::uint8_t bytes[84] = {};
  DrawCall draw = skinned_raw_draw(bytes, bones);
  Raw block;
  // The returned size covers only what the draw uses: 32 bytes for format and extra, then 64 for
  // each of the three bones, which are widened from 12 floats to 16.
  EXPECT_EQ(fill_raw_block(draw, false, block), 32u + 64 * 3);
  EXPECT_EQ(block.format[0], 28u);
  EXPECT_EQ(block.format[1], draw.vertex_type);
  // weights at 0, uv at 4, colour at 12, no normal; position at 16.
  EXPECT_EQ(block.format[2], 0u | 4u << 8 | 12u << 16 | 255u << 24);
  EXPECT_EQ(block.format[3], 16u);
  // All ones stand for no material colour. The call with true below puts the draw's ambient colour
  // there instead.
  EXPECT_EQ(block.extra[0], 0xFFFFFFFFu);
  // Bone 1, row 2 is (m[6], m[7], m[8], 0) of its 12 floats.
  EXPECT_EQ(block.bones[4 + 2][0], 18.0f);
  EXPECT_EQ(block.bones[4 + 2][2], 20.0f);
  EXPECT_EQ(block.bones[4 + 2][3], 0.0f);
  // Bone 2 starts at float 24, and its row 3 is made of elements 9, 10 and 11, so the middle one
  // is 24 + 10.
  EXPECT_EQ(block.bones[4 * 2 + 3][1], 24.0f + 10);

  draw.bone_matrices = nullptr;
  // Without bone matrices the block ends after its first 32 bytes, even though the vertex type
  // still names weights. The case below has matrices but no weights and ends there too.
  EXPECT_EQ(fill_raw_block(draw, true, block), 32u);
  EXPECT_EQ(block.extra[0], draw.material_ambient);
  draw.bone_matrices = bones;
  draw.vertex_type &= ~(3u << 9);  // no weights
  EXPECT_EQ(fill_raw_block(draw, false, block), 32u);
  // The bits from 14 hold the number of weights less one: 2 gave three bones above, and 7 gives
  // eight.
  draw.vertex_type |= (1u << 9) | (7u << 14);
  EXPECT_EQ(fill_raw_block(draw, false, block), 32u + 64 * 8);
}

TEST(RawBlock, AnUnchangedBlockReusesItsOffset) {
  TestArena t;
  t.arena.data_cursor = 10;
  float bones[96] = {};
  std::uint8_t bytes[84] = {};
  const DrawCall draw = skinned_raw_draw(bytes, bones);
  const DrawFlags flags = derive_draw_flags(draw);
  RawBlockCache cache;
  // The cursor 10 is rounded up to the alignment of 256 passed in. The block takes 32 + 3 * 64 =
  // 224 bytes, which leaves the cursor at 480.
  ASSERT_TRUE(place_raw_block(t.arena, cache, draw, flags, 256, nullptr, 0, {}));
  EXPECT_EQ(cache.offset, 256u);
  EXPECT_EQ(t.arena.data_cursor, 256u + 224);
  ASSERT_TRUE(place_raw_block(t.arena, cache, draw, flags, 256, nullptr, 0, {}));
  EXPECT_EQ(cache.offset, 256u);
  EXPECT_EQ(t.arena.data_cursor, 256u + 224);
  DrawCall other = draw;
  // One changed bit in the vertex type makes the block differ from the cached one, so a new block
  // goes to 512, the next multiple of 256 after 480.
  other.vertex_type |= 1u << 23;
  ASSERT_TRUE(place_raw_block(t.arena, cache, other, flags, 256, nullptr, 0, {}));
  EXPECT_EQ(cache.offset, 512u);
  // After a frame begins the block is made again.
  cache.valid = false;
  ASSERT_TRUE(place_raw_block(t.arena, cache, other, flags, 256, nullptr, 0, {}));
  EXPECT_EQ(cache.offset, 768u);
  Raw placed;
  // 32 bytes are enough to read the format. The bones behind them are not copied, so only the
  // first part of placed may be looked at.
  std::memcpy(&placed, t.data.get() + 768, 32);
  EXPECT_EQ(placed.format[1], other.vertex_type);

  t.arena.data_cursor = t.arena.data_limit - 100;
  // Without this the unchanged block would be reused at its old offset and the call would succeed
  // although the arena is full.
  cache.valid = false;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(place_raw_block(t.arena, cache, other, flags, 256, nullptr, 0, {}));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("out of vertex space"), std::string::npos);
}

TEST(RawBlock, CheckedDrawsGetCheckIndicesAndRecords) {
  TestArena t;
  float bones[96] = {};
  std::uint8_t bytes[84] = {};
  DrawCall draw = skinned_raw_draw(bytes, bones);
  const DrawFlags flags = derive_draw_flags(draw);
  RawBlockCache cache;
  GpuDecodeCheck check;
  // Index 7 lies past the three vertices. It shows that the marks below stay within each draw's
  // own three entries.
  const Indices indices = {0, 2, 7};
  ASSERT_TRUE(place_raw_block(t.arena, cache, draw, flags, 256, &check, 1, indices));
  // extra[1] is where the draw's checked output starts. The argument 1 selects the second region,
  // which begins at 0x60000; the last case uses 0 and starts from 0.
  EXPECT_EQ(cache.block.extra[1], 0x60000u);
  const std::uint64_t first_offset = cache.offset;
  ASSERT_TRUE(place_raw_block(t.arena, cache, draw, flags, 256, &check, 1, indices));
  // Each vertex takes three output units, so the second draw starts 3 * 3 = 9 further on.
  EXPECT_EQ(cache.block.extra[1], 0x60000u + 3 * 3);
  EXPECT_NE(cache.offset, first_offset);  // checked blocks are never shared
  EXPECT_EQ(check.checked, 6u);
  ASSERT_EQ(check.records.size(), 2u);
  // Output start, first vertex in the check's list, vertex count and type: the second draw's
  // vertices follow the three of the first.
  EXPECT_EQ(check.records[1], (std::array<std::uint32_t, 4>{0x60009u, 3u, 3u, draw.vertex_type}));
  ASSERT_EQ(check.vertices.size(), 6u);
  EXPECT_EQ(check.vertices[4].x, 1.0f);
  // One mark per vertex, draw after draw. Vertex 1 is named by no index and stays 0, so its output
  // is not expected to be written.
  EXPECT_EQ(check.referenced, (std::vector<std::uint8_t>{1, 0, 1, 1, 0, 1}));

  // Past 65,536 checked vertices a draw is drawn but not checked.
  check.checked = 65535;
  ASSERT_TRUE(place_raw_block(t.arena, cache, draw, flags, 256, &check, 1, indices));
  EXPECT_EQ(cache.block.extra[1], 0x60000u + 0x30000);
  EXPECT_EQ(check.records.size(), 2u);
  EXPECT_EQ(check.checked, 65535u);
  // 65533 + 3 is exactly 65,536 and still fits, so the draw is checked at its regular place, 3 *
  // 65533.
  check.checked = 65533;
  ASSERT_TRUE(place_raw_block(t.arena, cache, draw, flags, 256, &check, 0, indices));
  EXPECT_EQ(cache.block.extra[1], 3u * 65533);
  check.clear();
  EXPECT_TRUE(check.records.empty() && check.vertices.empty() && check.referenced.empty());
  EXPECT_EQ(check.checked, 0u);
}

}  // namespace
}  // namespace velmora::gpu
