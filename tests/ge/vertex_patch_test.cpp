/*
 * Feeds Bezier and spline patch commands to draw_patch_command and inspects the draws that come
 * out. The fixture lays a grid of control points in guest memory, points the vertex address at it
 * and collects the emitted draws through the callback. Registers 0x36, 0x37 and 0x38 set the
 * divisions, the primitive kind and the facing before a patch is issued. A drawn patch moves the
 * vertex or index address past the data it used, so a test that draws the same grid again must set
 * the address back.
 */
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "core/guest_memory.h"
#include "ge/patches.h"

namespace velmora::gpu {
namespace {

constexpr std::uint32_t kVertexPatchVertices = 0x08800000;

struct PatchFixture : ::testing::Test {
  tandril::GuestMemory memory{0x02000000};
  GeProcessor ge;
  DrawCall draw;
  std::vector<DrawCall> draws;

  PatchFixture() {
    // The draw is copied into the vector, so its vertices and indices can still be checked after
    // later patches.
    ge.set_draw_callback([this](const DrawCall& d) { draws.push_back(d); });
    ge.vertex_address = kVertexPatchVertices;
    ge.vertex_type = 0x180;  // float position, 12 bytes
  }
  // A grid of float positions: x from xs by column, y = row.
  void grid(std::uint32_t u_count, std::uint32_t v_count, std::vector<float> xs = {}) {
    // Points are stored row by row, so column c of row r is vertex r * u_count + c. A non-empty xs
    // must hold at least u_count values.
    for (std::uint32_t r = 0; r < v_count; ++r) {
      for (std::uint32_t c = 0; c < u_count; ++c) {
        const std::uint32_t a = kVertexPatchVertices + 12 * (r * u_count + c);
        memory.store32(a, std::bit_cast<std::uint32_t>(xs.empty() ? static_cast<float>(c) : xs[c]));
        memory.store32(a + 4, std::bit_cast<std::uint32_t>(static_cast<float>(r)));
        memory.store32(a + 8, 0);
      }
    }
  }
  void patch(unsigned command, std::uint32_t u, std::uint32_t v, std::uint32_t extra = 0) {
    // The u count sits in the low byte and the v count in the next: 4 by 4 gives 0x0404. Flags in
    // extra must therefore start at bit 16.
    draw_patch_command(ge, draw, memory, command, u | (v << 8) | extra);
  }
};

TEST_F(PatchFixture, BezierDivisionZeroGivesCorners) {
  grid(4, 4);
  // Register 0x36 is still 0, and zero divisions act as one, giving 2 x 2 vertices. count holds
  // the 16 control points read, not the vertices produced.
  patch(0x05, 4, 4);
  ASSERT_EQ(draws.size(), 1u);
  const DrawCall& d = draws[0];
  EXPECT_EQ(d.prim, 3);
  EXPECT_EQ(d.count, 16u);
  ASSERT_EQ(d.vertices.size(), 4u);
  EXPECT_EQ(d.indices, (std::vector<std::uint16_t>{0, 1, 2, 1, 3, 2}));
  EXPECT_EQ(d.vertices[3].x, 3.0f);
  EXPECT_EQ(d.vertices[3].y, 3.0f);
  EXPECT_EQ(ge.vertex_address, kVertexPatchVertices + 16 * 12);
}

TEST_F(PatchFixture, BezierDivisionFourWeightsAtHalf) {
  grid(4, 4, {1, 10, 100, 1000});
  // The low byte divides u and the next byte v. Four divisions each way give 5 x 5 vertices, so
  // index 2 is the middle of the first row and index 10 the start of the middle row.
  ge.registers[0x36] = 0x0404;
  patch(0x05, 4, 4);
  ASSERT_EQ(draws.size(), 1u);
  ASSERT_EQ(draws[0].vertices.size(), 25u);
  // 0.125 * 1 + 0.375 * 10 + 0.375 * 100 + 0.125 * 1000
  EXPECT_EQ(draws[0].vertices[2].x, 166.375f);
  EXPECT_EQ(draws[0].vertices[2 * 5].y, 1.5f);
  EXPECT_EQ(draws[0].indices.size(), 4u * 4u * 6u);
}

TEST_F(PatchFixture, RefusedShapes) {
  grid(5, 4);
  patch(0x05, 5, 4);  // 5 - 1 is not a multiple of 3
  // Either direction needs at least four points: this call is short in u, the next one, a spline,
  // in v.
  patch(0x05, 3, 4);
  patch(0x06, 4, 3);
  // A zero vertex address is refused even though the 4 x 4 shape is valid.
  ge.vertex_address = 0;
  patch(0x05, 4, 4);
  EXPECT_TRUE(draws.empty());
}

TEST_F(PatchFixture, VertexCapLowersDivisions) {
  grid(10, 10);
  // Asks for 255 divisions both ways. A single 4 x 4 piece would then already have 256 x 256 =
  // 65536 vertices, one over the cap, and 10 x 10 points hold 3 x 3 pieces. The lower bound of
  // 60000 checks that the divisions are not cut further than needed.
  ge.registers[0x36] = 0xFFFF;
  patch(0x05, 10, 10);
  ASSERT_EQ(draws.size(), 1u);
  const std::size_t vertices = draws[0].vertices.size();
  EXPECT_LE(vertices, 65535u);
  EXPECT_GT(vertices, 60000u);
  for (std::uint16_t index : draws[0].indices) ASSERT_LT(index, vertices);
}

TEST_F(PatchFixture, ClampedSplineKnots) {
  // A knot vector has four more entries than there are points. Clamped ends repeat their end value
  // four times, while open ends keep counting in steps of one, starting at -3.
  EXPECT_EQ(make_knots(4, true, true), (std::vector<float>{0, 0, 0, 0, 1, 1, 1, 1}));
  EXPECT_EQ(make_knots(5, false, false), (std::vector<float>{-3, -2, -1, 0, 1, 2, 3, 4, 5}));
  // Clamped 4-point spline is the Bezier curve: weights at t = 0.5.
  const PatchBasis basis = spline_basis(make_knots(4, true, true), 4, 0.5f);
  EXPECT_EQ(basis.first, 0u);
  EXPECT_FLOAT_EQ(basis.weights[0], 0.125f);
  EXPECT_FLOAT_EQ(basis.weights[1], 0.375f);
  EXPECT_FLOAT_EQ(basis.weights[2], 0.375f);
  EXPECT_FLOAT_EQ(basis.weights[3], 0.125f);
}

TEST_F(PatchFixture, SplineDraws) {
  grid(4, 4);
  ge.registers[0x36] = 0x0202;
  // The extra bits clamp the ends, so the curve reaches the last column at x = 3. With open ends
  // it would stop at (1 + 4 * 2 + 3) / 6 = 2.
  patch(0x06, 4, 4, 0xF0000);
  ASSERT_EQ(draws.size(), 1u);
  ASSERT_EQ(draws[0].vertices.size(), 9u);
  EXPECT_FLOAT_EQ(draws[0].vertices[1].x, 1.5f);
  EXPECT_FLOAT_EQ(draws[0].vertices[8].x, 3.0f);
}

TEST_F(PatchFixture, LineSegments) {
  grid(4, 4);
  ge.registers[0x36] = 0x0102;  // 3 x 2 samples
  ge.registers[0x37] = 1;
  patch(0x05, 4, 4);
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].prim, 1);
  // Segments along the rows come first, then those joining the two rows: 4 + 3 = 7 segments, 14
  // indices.
  EXPECT_EQ(draws[0].indices, (std::vector<std::uint16_t>{0, 1, 1, 2, 3, 4, 4, 5, 0, 3, 1, 4, 2, 5}));
}

TEST_F(PatchFixture, PointsAndFacing) {
  grid(4, 4);
  ge.registers[0x37] = 2;
  patch(0x05, 4, 4);
  ge.registers[0x37] = 0;
  ge.registers[0x38] = 1;
  // The first patch moved the address 192 bytes on, past the grid.
  ge.vertex_address = kVertexPatchVertices;
  patch(0x05, 4, 4);
  ASSERT_EQ(draws.size(), 2u);
  EXPECT_EQ(draws[0].prim, 0);
  EXPECT_TRUE(draws[0].indices.empty());
  // Compared with the default {0, 1, 2, 1, 3, 2}, vertices 1 and 2 trade places, which reverses
  // the winding of both triangles.
  EXPECT_EQ(draws[1].indices, (std::vector<std::uint16_t>{0, 2, 1, 2, 3, 1}));
}

TEST_F(PatchFixture, GeneratedTextureCoordinatesAndNoRawVertices) {
  grid(4, 4);
  ge.registers[0x36] = 0x0202;
  // Any non-null pointer will do here: it stands for values left from an earlier draw, which a
  // patch draw must clear because its vertices are generated.
  draw.raw_vertices = reinterpret_cast<const std::uint8_t*>(&draw);
  draw.raw_count = 5;
  patch(0x05, 4, 4);
  ASSERT_EQ(draws.size(), 1u);
  const DrawCall& d = draws[0];
  EXPECT_EQ(d.raw_vertices, nullptr);
  EXPECT_EQ(d.raw_count, 0u);
  EXPECT_EQ(d.vertices[1].u, 0.5f);
  EXPECT_EQ(d.vertices[2].u, 1.0f);
  EXPECT_EQ(d.vertices[8].v, 1.0f);
  EXPECT_EQ(d.vertices[0].colour, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace velmora::gpu

namespace velmora::gpu {
namespace {

TEST_F(PatchFixture, OutOfRangeWideIndicesAreSkipped) {
  grid(4, 4);
  ge.vertex_type = 0x180 | (3u << 11);
  ge.index_address = 0x08700000;
  // One bad index among the 16 drops the whole patch and leaves the index address where it was.
  for (std::uint32_t i = 0; i < 16; ++i) memory.store32(ge.index_address + 4 * i, i == 5 ? 0xFFFFFFFFu : i);
  patch(0x05, 4, 4);
  EXPECT_TRUE(draws.empty());
  EXPECT_EQ(ge.index_address, 0x08700000u);
  // In range: drawn, and the index address advances past the 16 indices.
  memory.store32(ge.index_address + 20, 5);
  patch(0x05, 4, 4);
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(ge.index_address, 0x08700000u + 64);
  EXPECT_EQ(draws[0].index_address, 0x08700000u + 64);
}

TEST_F(PatchFixture, FarApartControlPointsDecodeOnlyThoseReferenced) {
  grid(4, 4, {1, 10, 100, 1000});
  ge.vertex_type = 0x180 | (3u << 11);
  ge.registers[0x36] = 0x0404;
  ge.index_address = 0x08700000;
  for (std::uint32_t i = 0; i < 16; ++i) memory.store32(ge.index_address + 4 * i, i);
  patch(0x05, 4, 4);
  // The last control point moved 1,000,000 vertices on: the same patch.
  ge.vertex_address = kVertexPatchVertices;
  ge.index_address = 0x08700000;
  // 12,000,000 bytes on is still inside the 32 MiB of guest memory. Decoding the whole span from
  // index 0 to 1,000,000 would mean 1,000,001 vertices for 16 control points.
  const std::uint32_t far = kVertexPatchVertices + 12 * 1'000'000;
  for (std::uint32_t w = 0; w < 3; ++w) memory.store32(far + 4 * w, memory.read32(kVertexPatchVertices + 12 * 15 + 4 * w));
  memory.store32(ge.index_address + 4 * 15, 1'000'000);
  patch(0x05, 4, 4);
  ASSERT_EQ(draws.size(), 2u);
  ASSERT_EQ(draws[1].vertices.size(), draws[0].vertices.size());
  for (std::size_t i = 0; i < draws[0].vertices.size(); ++i) {
    EXPECT_EQ(draws[1].vertices[i].x, draws[0].vertices[i].x) << i;
    EXPECT_EQ(draws[1].vertices[i].y, draws[0].vertices[i].y) << i;
  }
  EXPECT_EQ(draws[1].indices, draws[0].indices);
  EXPECT_EQ(ge.index_address, 0x08700000u + 64);
}

}  // namespace
}  // namespace velmora::gpu
