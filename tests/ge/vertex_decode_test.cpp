/*
 * Decodes hand-made guest vertices and checks the floats, colours and byte sizes that come back.
 * The fixture's writers store raw values at a guest address, one() decodes a single vertex there,
 * and the tests that need a count, a size or another address call decode_vertices directly. The
 * type word picks the format of each component, so its bits have to match the bytes a test has
 * just written. The output vector belongs to the fixture and is reused by successive decodes
 * within a test.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "core/guest_memory.h"
#include "ge/vertex_decode.h"
#include "ge/vertex_layout.h"

namespace velmora::gpu {
namespace {

constexpr std::uint32_t kBase = 0x08800000;

struct DecodeFixture : ::testing::Test {
  tandril::GuestMemory memory{0x02000000};
  std::vector<DecodedVertex> out;

  void bytes(std::uint32_t address, std::initializer_list<std::uint8_t> values) {
    for (std::uint8_t v : values) memory.store8(address++, v);
  }
  void halves(std::uint32_t address, std::initializer_list<std::uint16_t> values) {
    for (std::uint16_t v : values) {
      memory.store16(address, v);
      address += 2;
    }
  }
  void floats(std::uint32_t address, std::initializer_list<float> values) {
    for (float v : values) {
      memory.store32(address, std::bit_cast<std::uint32_t>(v));
      address += 4;
    }
  }
  // Uses EXPECT because the ASSERT macros cannot return from a function with a result. The empty
  // check then keeps a failed decode from indexing out[0].
  DecodedVertex one(std::uint32_t type, const float* bones = nullptr) {
    EXPECT_NE(decode_vertices(memory, kBase, type, 1, out, bones), 0u);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? DecodedVertex{} : out[0];
  }
};

TEST_F(DecodeFixture, NoComponentLeavesOutputAlone) {
  out.resize(3);
  // Five vertices are asked for, yet a type without components returns size 0 and keeps the three
  // old entries.
  EXPECT_EQ(decode_vertices(memory, kBase, 0, 5, out, nullptr), 0u);
  EXPECT_EQ(out.size(), 3u);
}

TEST_F(DecodeFixture, CountZeroGivesSize) {
  out.resize(3);
  // 4 bytes of texture coordinates, 4 of colour and 6 of position make 14, rounded up to 16 for
  // the 32-bit colour. A zero count still returns this size, but it empties the output.
  EXPECT_EQ(decode_vertices(memory, kBase, 0x80011E, 0, out, nullptr), 16u);
  EXPECT_TRUE(out.empty());
}

TEST_F(DecodeFixture, TransformPosition16) {
  halves(kBase, {0x8000, 0x7FFF, 0x0001});
  const DecodedVertex v = one(0x100);
  EXPECT_EQ(v.x, -1.0f);
  EXPECT_EQ(v.y, 32767.0f / 32768.0f);
  EXPECT_EQ(v.z, 1.0f / 32768.0f);
  EXPECT_EQ(v.w, 1.0f);
  EXPECT_EQ(v.colour, 0xFFFFFFFFu);
}

TEST_F(DecodeFixture, ThroughPosition16) {
  // Through mode applies no scale, and it reads x and y as signed but z as unsigned: 0xFFFF gives
  // 65535, not -1.
  halves(kBase, {static_cast<std::uint16_t>(-16), 272, 0xFFFF});
  const DecodedVertex v = one(0x800100);
  EXPECT_EQ(v.x, -16.0f);
  EXPECT_EQ(v.y, 272.0f);
  EXPECT_EQ(v.z, 65535.0f);
}

TEST_F(DecodeFixture, TextureCoordinates) {
  bytes(kBase, {128, 64, 0, 0, 0, 0});  // 8-bit uv, then 16-bit position
  DecodedVertex v = one(0x800101);
  EXPECT_EQ(v.u, 1.0f);
  EXPECT_EQ(v.v, 0.5f);
  halves(kBase, {480, 272, 0, 0, 0});
  v = one(0x800102);
  EXPECT_EQ(v.u, 480.0f);
  EXPECT_EQ(v.v, 272.0f);
  // In transform mode 16-bit coordinates are unsigned and divided by 32768, so 32768 becomes 1.0
  // rather than -1.0.
  halves(kBase, {16384, 32768, 0, 0, 0});
  v = one(0x102);
  EXPECT_EQ(v.u, 0.5f);
  EXPECT_EQ(v.v, 1.0f);
}

TEST_F(DecodeFixture, Normal8InBothModes) {
  bytes(kBase, {127, 0x80, 0, 0, 0, 0});
  for (std::uint32_t type : {0x0A0u, 0x8000A0u}) {
    const DecodedVertex v = one(type);
    EXPECT_EQ(v.nx, 127.0f / 128.0f);
    EXPECT_EQ(v.ny, -1.0f);
    EXPECT_EQ(v.nz, 0.0f);
  }
}

TEST_F(DecodeFixture, Colours) {
  // The five red bits are all set and widen to 0xFF in the lowest byte; 565 has no alpha, so alpha
  // becomes 0xFF.
  halves(kBase, {0x001F, 0, 0, 0});
  EXPECT_EQ(one(0x110).colour, 0xFF0000FFu);  // 565
  for (std::uint32_t format = 0; format < 4; ++format) {
    // Formats 0 to 3 carry no colour, so the same bytes are read as position and the colour
    // defaults to white.
    EXPECT_EQ(one(0x100 | (format << 2)).colour, 0xFFFFFFFFu);
  }
  memory.store32(kBase, 0x11223344);
  EXPECT_EQ(one(0x11C).colour, 0x11223344u);
}

TEST_F(DecodeFixture, SkinnedOnTranslatedIdentityBone) {
  float bones[96] = {};
  // Three rows of the 3x3 part come first and the translation last. Weight 128 scales to 1.0, so
  // position (1, 1, 1) moves to (2, 3, 4), while the normal takes no translation.
  const float bone[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3};
  std::memcpy(bones, bone, sizeof bone);
  // One 8-bit weight, float normal, float position: weight at 0, normal at 4.
  const std::uint32_t type = (1u << 9) | (3u << 5) | (3u << 7);
  bytes(kBase, {128, 0, 0, 0});
  floats(kBase + 4, {0, 1, 0, 1, 1, 1});
  DecodedVertex v = one(type, bones);
  EXPECT_EQ(v.x, 2.0f);
  EXPECT_EQ(v.y, 3.0f);
  EXPECT_EQ(v.z, 4.0f);
  EXPECT_EQ(v.nx, 0.0f);
  EXPECT_EQ(v.ny, 1.0f);
  EXPECT_EQ(v.nz, 0.0f);
  // Weights are not normalised: a single weight of 0 collapses both position and normal to zero.
  bytes(kBase, {0});
  v = one(type, bones);
  EXPECT_EQ(v.x, 0.0f);
  EXPECT_EQ(v.y, 0.0f);
  EXPECT_EQ(v.z, 0.0f);
  EXPECT_EQ(v.ny, 0.0f);
  // No bones, or through mode: the weights are stepped over.
  v = one(type, nullptr);
  EXPECT_EQ(v.x, 1.0f);
  v = one(type | 0x800000, bones);
  EXPECT_EQ(v.x, 1.0f);
}

TEST_F(DecodeFixture, MorphCopiesDecodeTheFirstOnly) {
  // 8888 colour + 16-bit position: stride 12, three copies.
  const std::uint32_t type = 0x11C | (2u << 18);
  memory.store32(kBase, 0x01020304);
  halves(kBase + 4, {0x4000, 0, 0});
  // Vertex 1 starts after all three copies of vertex 0, at 3 * 12 = 36 bytes.
  memory.store32(kBase + 36, 0x05060708);
  EXPECT_EQ(decode_vertices(memory, kBase, type, 2, out, nullptr), 36u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].colour, 0x01020304u);
  EXPECT_EQ(out[0].x, 0.5f);
  EXPECT_EQ(out[1].colour, 0x05060708u);
}

TEST_F(DecodeFixture, VramMirrorBoundaryUsesGuestReads) {
  // Vertex 0 ends the first VRAM mirror, vertex 1 starts the second.
  const std::uint32_t address = tandril::kVramStart + tandril::kVramSize - 6;
  // The three values fill the last 6 bytes of the mirror, so the 12-byte range for two vertices
  // crosses its end and has no single host pointer.
  halves(address, {0x4000, 0xC000, 0x2000});
  EXPECT_EQ(memory.host_pointer_const(address, 12), nullptr);
  EXPECT_EQ(decode_vertices(memory, address, 0x100, 2, out, nullptr), 6u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].x, 0.5f);
  EXPECT_EQ(out[0].y, -0.5f);
  EXPECT_EQ(out[0].z, 0.25f);
}

TEST_F(DecodeFixture, ReadOutsideGuestMemoryThrows) {
  // Two 6-byte vertices need 12 bytes, but only 4 remain before 0x0A000000.
  EXPECT_THROW(decode_vertices(memory, 0x09FFFFFC, 0x100, 2, out, nullptr), std::exception);
}

}  // namespace
}  // namespace velmora::gpu
