/*
 * Checks that 32-bit values print as 0x and eight upper-case digits, and that a short setting name
 * is looked up in the process environment behind the current profile's prefix and an underscore.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/builtin_profile.h"
#include "base/env.h"
#include "base/hex.h"
#include "core/game_profile.h"

namespace velmora {
namespace {

TEST(Hex, TenCharactersUpperCase) {
  struct Case {
    std::uint32_t value;
    // Small values are padded with zeros, so 0x1 gives 0x00000001, and the top bit brings no sign.
    const char* text;
  } cases[] = {{0, "0x00000000"},          {0x8804000, "0x08804000"}, {0xFFFFFFFF, "0xFFFFFFFF"},
               {0xABCDEF01, "0xABCDEF01"}, {0x1, "0x00000001"},       {0x80000000, "0x80000000"}};
  for (const auto& c : cases) EXPECT_EQ(hex_u32(c.value), c.text);
}

TEST(Env, EmptyValueCountsAsSet) {
  ::setenv("FARROW_NO_LOG_FILE", "", 1);
  // Set but empty gives a non-null pointer to no text; only an unset variable gives null.
  ASSERT_NE(env_value("NO_LOG_FILE"), nullptr);
  EXPECT_STREQ(env_value("NO_LOG_FILE"), "");
  EXPECT_TRUE(env_is_set("NO_LOG_FILE"));
  ::unsetenv("FARROW_NO_LOG_FILE");
  EXPECT_EQ(env_value("NO_LOG_FILE"), nullptr);
  EXPECT_FALSE(env_is_set("NO_LOG_FILE"));
  // Nothing is cached: a change is seen by the next call, byte for byte.
  ::setenv("FARROW_NO_LOG_FILE", " Yes ", 1);
  EXPECT_STREQ(env_value("NO_LOG_FILE"), " Yes ");
  ::unsetenv("FARROW_NO_LOG_FILE");
  EXPECT_EQ(env_name("NO_CODE_CHECK"), "FARROW_NO_CODE_CHECK");
}

TEST(Env, NamesFollowTheProfilePrefix) {
  GameProfile profile = builtin_game_profile();
  profile.env_prefix = "OTHER";
  set_game_profile_for_testing(&profile);
  ::setenv("OTHER_GAME_DIR", "/games", 1);
  EXPECT_EQ(env_name("GAME_DIR"), "OTHER_GAME_DIR");
  EXPECT_STREQ(env_value("GAME_DIR"), "/games");
  ::unsetenv("OTHER_GAME_DIR");
  // EXPECT checks carry on after a failure, so this reset is still reached; without it, later
  // tests in this process would look up OTHER_ names.
  set_game_profile_for_testing(nullptr);
  EXPECT_EQ(env_name("GAME_DIR"), "FARROW_GAME_DIR");
}

}  // namespace
}  // namespace velmora
