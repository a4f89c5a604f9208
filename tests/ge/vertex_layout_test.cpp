/*
 * Checks the stride and component offsets that vertex_layout derives from a type word, first
 * against worked cases and then against upper bounds over the low 17 bits.
 */
#include <gtest/gtest.h>

#include "ge/vertex_layout.h"

namespace velmora::gpu {
namespace {

constexpr std::uint32_t X = kAbsentOffset;

struct LayoutCase {
  std::uint32_t type;
  VertexLayout expected;
};

TEST(VertexLayout, EdgeWords) {
  // Expected values run stride, weights, texcoord, colour, normal, position. For 0xB1 the parts
  // take 2, 2, 3 and 3 bytes, giving offsets 0, 2, 4, 7 and stride 10. For 0x4011C the stride of
  // 12 covers one morph copy, not both.
  const LayoutCase cases[] = {
      {0x0, {0, X, X, X, X, X}},      {0x19E, {20, X, 0, 4, X, 8}}, {0x80011E, {16, X, 0, 4, X, 8}},
      {0x8300, {10, 0, X, X, X, 4}},  {0xB1, {10, X, 0, 2, 4, 7}},  {0x1C7FF, {68, 0, 32, 40, 44, 56}},
      {0x4011C, {12, X, X, 0, X, 4}}, {0x104, {6, X, X, X, X, 0}},  {0x100, {6, X, X, X, X, 0}},
      {0x3, {8, X, 0, X, X, X}},
  };
  for (const LayoutCase& c : cases) {
    const VertexLayout l = vertex_layout(c.type);
    SCOPED_TRACE(c.type);
    EXPECT_EQ(l.stride, c.expected.stride);
    EXPECT_EQ(l.weights, c.expected.weights);
    EXPECT_EQ(l.texcoord, c.expected.texcoord);
    EXPECT_EQ(l.colour, c.expected.colour);
    EXPECT_EQ(l.normal, c.expected.normal);
    EXPECT_EQ(l.position, c.expected.position);
  }
}

TEST(VertexLayout, EveryPresentOffsetFitsOneByte) {
  for (std::uint32_t type = 0; type < (1u << 17); ++type) {
    const VertexLayout l = vertex_layout(type);
    ASSERT_LE(l.stride, 68u);
    for (std::uint32_t offset : {l.weights, l.texcoord, l.colour, l.normal, l.position}) {
      // The absent marker is no real offset, so the bound must skip it.
      if (offset != X) {
        ASSERT_LT(offset, 68u);
      }
    }
  }
}

}  // namespace
}  // namespace velmora::gpu
