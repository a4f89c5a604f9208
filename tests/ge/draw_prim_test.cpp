/*
 * Checks how a primitive command becomes a draw call: which vertices are decoded, how indices are
 * renumbered and how far the guest addresses advance. The fixture sets registers directly on a
 * GeProcessor, calls draw_primitive and records what the draw callback receives. A successful draw
 * moves either the vertex or the index address past the data it used, so consecutive draws in a
 * test continue from there, while a skipped draw leaves both in place. The last test sends the
 * same kind of draw through the command list walker instead.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/note_once.h"
#include "core/guest_memory.h"
#include "ge/draw_prim.h"
#include "ge/ge_processor.h"
#include "ge/vertex_decode.h"

namespace velmora::gpu {
namespace {

constexpr std::uint32_t kVertices = 0x08800000;
constexpr std::uint32_t kIndices = 0x08700000;

// Holds copies of the vectors, since the fixture passes the same DrawCall to successive draws. The
// raw and bones pointers are kept only to compare identity.
struct Recorded {
  std::uint8_t prim;
  std::vector<DecodedVertex> vertices;
  std::vector<std::uint16_t> indices;
  const std::uint8_t* raw;
  std::uint32_t raw_count;
  std::uint32_t raw_stride;
  const float* bones;
  std::uint32_t vertex_address;
  std::uint32_t index_address;
  std::uint32_t count;
};

struct DrawPrimFixture : ::testing::Test {
  tandril::GuestMemory memory{0x02000000};
  GeProcessor ge;
  DrawCall draw;
  std::vector<Recorded> draws;

  DrawPrimFixture() {
    ge.set_draw_callback([this](const DrawCall& d) {
      draws.push_back({d.prim, d.vertices, d.indices, d.raw_vertices, d.raw_count, d.raw_stride, d.bone_matrices,
                       d.vertex_address, d.index_address, d.count});
    });
    ge.vertex_address = kVertices;
    ge.index_address = kIndices;
  }
  // Packs the command's argument: the primitive type from bit 16 upwards, the vertex count in the
  // low 16 bits.
  void prim(std::uint32_t type, std::uint32_t count) { draw_primitive(ge, draw, memory, (type << 16) | count); }
};

// The first call has a valid address but no vertices, the second has vertices but address zero.
// Neither may draw or move an address.
TEST_F(DrawPrimFixture, CountOrAddressZeroDoesNothing) {
  ge.vertex_type = 0x100;
  prim(3, 0);
  ge.vertex_address = 0;
  prim(3, 3);
  EXPECT_TRUE(draws.empty());
  EXPECT_EQ(ge.vertex_address, 0u);
  EXPECT_EQ(ge.index_address, kIndices);
}

TEST_F(DrawPrimFixture, NonIndexedAdvancesVertexAddress) {
  // The layout is a 16-bit texture coordinate pair (4 bytes), a 32-bit colour (4) and a float
  // position (12). Six vertices thus advance the address by 120.
  ge.vertex_type = 0x19E;  // 20 bytes
  prim(3, 6);
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].prim, 3);
  EXPECT_EQ(draws[0].vertices.size(), 6u);
  EXPECT_TRUE(draws[0].indices.empty());
  EXPECT_EQ(draws[0].vertex_address, kVertices);
  EXPECT_EQ(draws[0].index_address, 0u);
  EXPECT_EQ(ge.vertex_address, kVertices + 120);
  EXPECT_EQ(ge.index_address, kIndices);
}

TEST_F(DrawPrimFixture, IndexedDecodesOnlyTheUsedRange) {
  ge.vertex_type = 0x100 | (2u << 11);  // 16-bit position, 16-bit indices
  // Only x is written, at a stride of three 16-bit components. The largest value, 15 * 1024 =
  // 15360, still fits a signed 16-bit number.
  for (std::uint16_t i = 0; i < 16; ++i) memory.store16(kVertices + 6 * i, static_cast<std::uint16_t>(i * 1024));
  memory.store16(kIndices, 10);
  memory.store16(kIndices + 2, 12);
  memory.store16(kIndices + 4, 11);
  prim(3, 3);
  ASSERT_EQ(draws.size(), 1u);
  ASSERT_EQ(draws[0].vertices.size(), 3u);
  EXPECT_EQ(draws[0].vertices[0].x, 10 * 1024 / 32768.0f);
  EXPECT_EQ(draws[0].vertices[2].x, 12 * 1024 / 32768.0f);
  // The lowest index used is 10 and the highest 12, so vertices 10 to 12 are decoded and the
  // indices are rebased by 10: 10, 12, 11 become 0, 2, 1.
  EXPECT_EQ(draws[0].indices, (std::vector<std::uint16_t>{0, 2, 1}));
  EXPECT_EQ(draws[0].index_address, kIndices);
  EXPECT_EQ(ge.index_address, kIndices + 6);
  EXPECT_EQ(ge.vertex_address, kVertices);
}

TEST_F(DrawPrimFixture, FarApartIndicesDecodeOnlyTheReferencedVertices) {
  ge.vertex_type = 0x80 | (3u << 11);  // 8-bit position (3 bytes), 32-bit indices
  ge.vertex_address = 0x08010000;
  // At 3 bytes each, 11,000,000 vertices put this one 33,000,000 bytes further on, which is still
  // inside the 32 MiB of RAM.
  const std::uint32_t far = 0x08010000 + 3 * 11'000'000;
  for (std::uint32_t b = 0; b < 3; ++b) {
    memory.store8(0x08010000 + b, static_cast<std::uint8_t>(10 + b));
    memory.store8(far + b, static_cast<std::uint8_t>(100 + b));
  }
  memory.store32(kIndices, 0);
  memory.store32(kIndices + 4, 11'000'000);
  memory.store32(kIndices + 8, 0);
  // Notes are remembered beyond a single test, so the memory is cleared to make sure this one can
  // appear here.
  tandril::reset_note_once();
  ::testing::internal::CaptureStderr();
  prim(3, 3);
  // The first draw moved the index address on by 12 bytes. Rewinding it repeats the same draw,
  // which must not print a second note.
  ge.index_address = kIndices;
  prim(3, 3);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[ge] note: a primitive's indices span 11000001 vertices; only the 3 vertices they reference are decoded "
            "(noted once)\n");
  ASSERT_EQ(draws.size(), 2u);
  draws.pop_back();
  // One vertex per index, the indices numbering them in order.
  std::vector<DecodedVertex> first;
  std::vector<DecodedVertex> last;
  // The expected vertices come from decoding each of the two positions alone, so the test does not
  // depend on how 8-bit positions are scaled.
  decode_vertices(memory, 0x08010000, ge.vertex_type, 1, first, nullptr);
  decode_vertices(memory, far, ge.vertex_type, 1, last, nullptr);
  ASSERT_EQ(draws[0].vertices.size(), 3u);
  EXPECT_EQ(draws[0].indices, (std::vector<std::uint16_t>{0, 1, 2}));
  EXPECT_EQ(draws[0].vertices[0].x, first[0].x);
  EXPECT_EQ(draws[0].vertices[1].x, last[0].x);
  EXPECT_EQ(draws[0].vertices[1].z, last[0].z);
  EXPECT_EQ(draws[0].vertices[2].x, first[0].x);
  EXPECT_EQ(draws[0].raw, nullptr);
  // Clearing a vector keeps its capacity, so a small capacity shows that the buffer never grew to
  // the 11,000,001 vertices of the span.
  EXPECT_LT(draw.vertices.capacity(), 1000u);
  EXPECT_EQ(ge.index_address, kIndices + 12);
  EXPECT_EQ(ge.vertex_address, 0x08010000u);

  // A span of 65536 vertices is still one range, decoded whole.
  draws.clear();
  // The index address now stands at kIndices + 12, after the repeated draw, so the next indices go
  // there. The highest, 65535, is also the largest that a 16-bit output index can express.
  memory.store32(kIndices + 12, 0);
  memory.store32(kIndices + 16, 65535);
  prim(0, 2);
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].vertices.size(), 65536u);
  EXPECT_EQ(draws[0].indices, (std::vector<std::uint16_t>{0, 65535}));
}

// A rejected draw must not reserve memory for the huge span first, nor advance the index address.
TEST_F(DrawPrimFixture, OutOfRangeWideIndicesAreSkipped) {
  ge.vertex_type = 0x80 | (3u << 11);
  memory.store32(kIndices, 0);
  memory.store32(kIndices + 4, 0xFFFFFFFF);
  prim(3, 2);
  EXPECT_TRUE(draws.empty());
  EXPECT_LT(draw.vertices.capacity(), 1000u);
  EXPECT_EQ(ge.index_address, kIndices);
  // Indices beyond guest memory: skipped as well.
  ge.index_address = 0x09FFFFFE;
  // Only two bytes of RAM remain at this address, while two 32-bit indices need eight.
  prim(3, 2);
  EXPECT_TRUE(draws.empty());
  EXPECT_EQ(ge.index_address, 0x09FFFFFEu);
}

TEST_F(DrawPrimFixture, VerticesBeyondGuestMemoryAreSkipped) {
  ge.vertex_type = 0x180;  // float position, 12 bytes
  // Sixteen bytes remain before the end of RAM, but three vertices need 36.
  ge.vertex_address = 0x09FFFFF0;
  prim(3, 3);
  EXPECT_TRUE(draws.empty());
  EXPECT_EQ(ge.vertex_address, 0x09FFFFF0u);
}

TEST_F(DrawPrimFixture, GpuDecodeCarriesRawVertices) {
  ge.gpu_decode = true;
  ge.vertex_type = 0x19E;
  prim(4, 4);
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_TRUE(draws[0].vertices.empty());
  // The raw pointer refers straight into guest memory rather than to a copy, covering 4 vertices
  // of 20 bytes.
  EXPECT_EQ(draws[0].raw, memory.host_pointer_const(kVertices, 80));
  EXPECT_EQ(draws[0].raw_count, 4u);
  EXPECT_EQ(draws[0].raw_stride, 20u);
  EXPECT_EQ(draws[0].bones, ge.bones);
  EXPECT_EQ(ge.vertex_address, kVertices + 80);

  // With direct vertices also enabled, the draw carries both the decoded vertices and the raw
  // pointer.
  ge.direct_vertices = true;
  prim(4, 4);
  ASSERT_EQ(draws.size(), 2u);
  EXPECT_EQ(draws[1].vertices.size(), 4u);
  EXPECT_NE(draws[1].raw, nullptr);
}

TEST_F(DrawPrimFixture, ThroughMorphAndOtherTypesDecodeOnTheCpu) {
  ge.gpu_decode = true;
  // Bit 23 of the first type selects through mode. Bit 18 of the second asks for two morph
  // targets, as the field stores the count minus one.
  for (std::uint32_t type : {0x80019Eu, 0x4011Cu}) {
    ge.vertex_type = type;
    prim(3, 3);
  }
  ge.vertex_type = 0x19E;
  prim(6, 3);  // sprites
  ASSERT_EQ(draws.size(), 3u);
  for (const Recorded& r : draws) {
    EXPECT_EQ(r.raw, nullptr);
    EXPECT_EQ(r.bones, nullptr);
    EXPECT_EQ(r.vertices.size(), 3u);
  }
}

TEST_F(DrawPrimFixture, SnapshotCopiesState) {
  ge.vertex_type = 0x19E;
  ge.fb_address = 0x04088000;
  ge.scissor_x2 = 100;
  ge.world[3] = 7.0f;
  // Replaces the fixture's recording callback. The state is checked while the draw is being
  // delivered, and the empty record pushed at the end proves that the callback ran.
  ge.set_draw_callback([&](const DrawCall& d) {
    EXPECT_EQ(d.fb_address, 0x04088000u);
    EXPECT_EQ(d.scissor_x2, 100u);
    EXPECT_EQ(d.world[3], 7.0f);
    EXPECT_EQ(d.has_colour, 1);
    EXPECT_EQ(d.vertex_type, 0x19Eu);
    draws.push_back({});
  });
  prim(3, 3);
  EXPECT_EQ(draws.size(), 1u);
}

}  // namespace
}  // namespace velmora::gpu

namespace velmora::gpu {
namespace {

// The walker's primitive command decodes through the draw record and reaches
// the draw callback: BASE/VADDR place the vertices, VTYPE sets their layout.
TEST(WalkerDraws, PrimitiveCommandReachesTheDrawCallback) {
  tandril::GuestMemory memory{0x02000000};
  GeProcessor ge;
  std::vector<std::pair<std::uint8_t, std::size_t>> seen;
  ge.set_draw_callback([&](const DrawCall& d) { seen.emplace_back(d.prim, d.vertices.size()); });
  constexpr std::uint32_t list = 0x08900000;
  const std::uint32_t words[] = {
      (0x10u << 24) | ((kVertices >> 8) & 0xFF0000),  // BASE: high bits of the vertex address
      (0x01u << 24) | (kVertices & 0xFFFFFF),         // VADDR
      (0x12u << 24) | 0x19E,                          // VTYPE: 20-byte vertices
      (0x04u << 24) | (3u << 16) | 3,                 // PRIM: one triangle
      (0x0Fu << 24),                                  // FINISH
      (0x0Cu << 24),                                  // END
  };
  for (std::size_t i = 0; i < std::size(words); ++i) memory.store32(list + 4 * static_cast<std::uint32_t>(i), words[i]);
  bool ended = false;
  ge.run(memory, list, 0, &ended);
  EXPECT_TRUE(ended);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, 3);
  EXPECT_EQ(seen[0].second, 3u);
  // Three vertices of 20 bytes were consumed.
  EXPECT_EQ(ge.vertex_address, kVertices + 60);
}

}  // namespace
}  // namespace velmora::gpu
