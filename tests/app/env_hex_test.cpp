/*
 * Checks the fixed-width hex text of 32-bit values and the lookup of environment switches, whose
 * names are passed without the FARROW_ prefix.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/env.h"
#include "app/hex.h"

namespace velmora {
namespace {

TEST(Hex, TenCharactersUpperCase) {
  struct Case {
    std::uint32_t value;
    const char* text;
  } cases[] = {{0, "0x00000000"}, {0x08804000, "0x08804000"}, {0xFFFFFFFF, "0xFFFFFFFF"}, {0xABCDEF01, "0xABCDEF01"}};
  for (const auto& c : cases) EXPECT_EQ(hex_u32(c.value), c.text);
}

// Set but empty gives an empty string, unset gives null; a caller testing for null sees the
// difference.
TEST(Env, EmptyValueCountsAsSet) {
  ::setenv("FARROW_TEST_EMPTY_SWITCH", "", 1);
  ASSERT_NE(env_value("TEST_EMPTY_SWITCH"), nullptr);
  EXPECT_STREQ(env_value("TEST_EMPTY_SWITCH"), "");
  EXPECT_TRUE(env_is_set("TEST_EMPTY_SWITCH"));
  ::unsetenv("FARROW_TEST_EMPTY_SWITCH");
  EXPECT_EQ(env_value("TEST_EMPTY_SWITCH"), nullptr);
  EXPECT_FALSE(env_is_set("TEST_EMPTY_SWITCH"));
  EXPECT_EQ(env_name("NO_CODE_CHECK"), "FARROW_NO_CODE_CHECK");
}

}  // namespace
}  // namespace velmora
