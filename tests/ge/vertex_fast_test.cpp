/*
 * Compares the specialised vertex decoders with the generic one over thousands of type words. The
 * fixture fills guest memory and the bone matrices from a fixed seed, so a failing type fails
 * again on the next run. for_each_type passes each type word to a callback twice, with bones and
 * without, and the tests decode the same bytes through both paths. Two environment variables, set
 * before the first decode of their test, switch on the built-in comparison or turn the fast path
 * off.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "core/guest_memory.h"
#include "ge/vertex_decode.h"
#include "ge/vertex_layout.h"

namespace velmora::gpu {
namespace {

constexpr std::uint32_t kVertexFastBase = 0x08800000;
constexpr std::uint32_t kCount = 7;

struct FastFixture : ::testing::Test {
  tandril::GuestMemory memory{0x02000000};
  float bones[96];

  FastFixture() {
    std::mt19937 rng(1234);
    // Random bytes: floats among them include NaNs, infinities and denormals.
    for (std::uint32_t i = 0; i < 8 * 68 * kCount; ++i) memory.store8(kVertexFastBase + i, static_cast<std::uint8_t>(rng()));
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    for (float& b : bones) b = value(rng);
  }

  // Every type with a position and one morph copy, over every texture
  // coordinate and colour format, through and transform, skinned or not.
  template <typename Fn>
  void for_each_type(Fn&& fn) {
    // The loops build 4 * 4 * 3 * 4 * 8 * 3 * 2 = 9216 types, hence 18432 calls of fn. The weight
    // count field stores one less than the count, so 0, 2 and 7 mean 1, 3 and 8 weights.
    for (std::uint32_t w = 0; w < 4; ++w)
      for (std::uint32_t n = 0; n < 4; ++n)
        for (std::uint32_t p = 1; p < 4; ++p)
          for (std::uint32_t tc = 0; tc < 4; ++tc)
            for (std::uint32_t c = 0; c < 8; ++c)
              for (std::uint32_t wc : {0u, 2u, 7u})
                for (std::uint32_t through : {0u, 1u}) {
                  const std::uint32_t type =
                      tc | (c << 2) | (n << 5) | (p << 7) | (w << 9) | (wc << 14) | (through << 23);
                  fn(type, bones);
                  fn(type, nullptr);
                }
  }
};

TEST_F(FastFixture, SixteenEmptySlots) {
  for (unsigned slot = 0; slot < 64; ++slot) {
    // Slots 0, 4, 8 and so on up to 60 are null, which makes sixteen.
    EXPECT_EQ(fast_vertex_decoders[slot] == nullptr, slot % 4 == 0) << slot;
  }
}

TEST_F(FastFixture, SpecialisedEqualsGenericByteForByte) {
  std::vector<DecodedVertex> fast;
  std::vector<DecodedVertex> generic;
  unsigned runs = 0;
  // A failing ASSERT leaves only this lambda, so the remaining types still run, but that call is
  // not counted in runs.
  for_each_type([&](std::uint32_t type, const float* b) {
    // The offset of 3 puts the vertices at an odd address, so 16-bit and 32-bit fields are also
    // read unaligned.
    const std::uint32_t size = decode_vertices(memory, kVertexFastBase + 3, type, kCount, fast, b);
    ASSERT_EQ(decode_vertices_generic(memory, kVertexFastBase + 3, type, kCount, generic, b), size);
    ASSERT_EQ(fast.size(), generic.size());
    // Random input can decode to NaN, which is unequal to itself under a float ==, so comparing
    // members that way would fail on identical results.
    ASSERT_TRUE(same_decoded_vertices(fast, generic)) << "type 0x" << std::hex << type << (b ? " skinned" : "");
    ++runs;
  });
  EXPECT_GT(runs, 10000u);
}

TEST_F(FastFixture, DecodeCheckComparesAndPrintsNothing) {
  setenv("FARROW_CHECK_DECODE", "1", 1);
  std::vector<DecodedVertex> out;
  ::testing::internal::CaptureStdout();
  unsigned runs = 0;
  for_each_type([&](std::uint32_t type, const float* b) {
    decode_vertices(memory, kVertexFastBase, type, kCount, out, b);
    ++runs;
  });
  // No position, or morph copies: never compared.
  decode_vertices(memory, kVertexFastBase, 0x1E, kCount, out, nullptr);
  decode_vertices(memory, kVertexFastBase, 0x4011C, kCount, out, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  const DecodeCheckCounts counts = decode_check_counts();
  // Equality also shows that the two extra calls after the loop added nothing to the count.
  EXPECT_EQ(counts.compared, runs);
  EXPECT_EQ(counts.differed, 0u);
}

TEST_F(FastFixture, NoFastDecodeStillGivesTheSameResult) {
  setenv("FARROW_NO_FAST_DECODE", "1", 1);
  std::vector<DecodedVertex> out;
  std::vector<DecodedVertex> generic;
  // 0x8300 means three 8-bit weights and a 16-bit position, so this decode goes through skinning.
  decode_vertices(memory, kVertexFastBase, 0x8300, kCount, out, bones);
  decode_vertices_generic(memory, kVertexFastBase, 0x8300, kCount, generic, bones);
  ASSERT_EQ(out.size(), generic.size());
  EXPECT_TRUE(same_decoded_vertices(out, generic));
  EXPECT_EQ(decode_check_counts().compared, 0u);
}

}  // namespace
}  // namespace velmora::gpu
