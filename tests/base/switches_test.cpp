/*
 * Checks the small process-wide helpers: parsing numbers for switches, caching switch values,
 * naming environment variables, printing notes once and replacing the steady clock. Several of
 * them keep state between calls, so the cases work by changing that state and looking at the next
 * result. A cached switch sees a changed environment only after reset_cached_switches(), and a
 * note's key prints again only after reset_note_once(). The clock and the variable prefix are
 * swapped through setters that also take null.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "base/note_once.h"
#include "base/switches.h"

namespace velmora {
namespace {

// Base 0 lets the prefix choose: "0x1F" is 31 and "017" is octal 15, while base 10 reads "010" as
// 10 and refuses "0x10". Signs, blanks on either side, trailing letters and values above 64 bits
// are refused.
TEST(SwitchNumber, OneRuleForEverySwitch) {
  struct Case {
    const char* text;
    int base;
    bool ok;
    std::uint64_t value;
  } cases[] = {
      {"0", 0, true, 0},
      {"42", 0, true, 42},
      {"0x1F", 0, true, 31},
      {"0X1f", 0, true, 31},
      {"017", 0, true, 15},
      {"18446744073709551615", 0, true, 0xFFFFFFFFFFFFFFFFull},
      {"18446744073709551616", 0, false, 0},
      {"", 0, false, 0},
      {"-1", 0, false, 0},
      {"+1", 0, false, 0},
      {" 1", 0, false, 0},
      {"\n1", 0, false, 0},
      {"1 ", 0, false, 0},
      {"12a", 0, false, 0},
      {"0x", 0, false, 0},
      {"010", 10, true, 10},
      {"0x10", 10, false, 0},
  };
  for (const Case& c : cases) {
    // Starts at 7, a value no row expects, to show that a refused text leaves the output
    // untouched.
    std::uint64_t value = 7;
    EXPECT_EQ(parse_switch_number(c.text, value, c.base), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(value, c.ok ? c.value : 7) << '"' << c.text << '"';
  }
  std::uint64_t value = 7;
  EXPECT_FALSE(parse_switch_number(nullptr, value));
  EXPECT_EQ(value, 7u);
}

TEST(SwitchNumber, PrefixStopsAfterTheNumber) {
  std::uint64_t value = 0;
  const char* text = "0x3:2";
  // The result points at the first character after the number, here the colon at offset 3; with no
  // digits at the start it is null.
  EXPECT_EQ(parse_switch_number_prefix(text, value), text + 3);
  EXPECT_EQ(value, 3u);
  EXPECT_EQ(parse_switch_number_prefix(":2", value), nullptr);
  EXPECT_EQ(parse_switch_number_prefix(nullptr, value), nullptr);
}

TEST(CachedSwitches, ReadOnceUntilReset) {
  // The switch is named without its prefix here, while the environment calls below use the full
  // FARROW_ name.
  static CachedFlag flag("CACHED_SWITCH_TEST");
  static int reads = 0;
  static CachedSwitch<int> number([] {
    ++reads;
    return env_is_set("CACHED_SWITCH_TEST") ? 2 : 1;
  });
  ::unsetenv("FARROW_CACHED_SWITCH_TEST");
  // Drops any value cached before the variable was removed; the count restarts afterwards so that
  // it covers just the reads below.
  reset_cached_switches();
  reads = 0;
  EXPECT_FALSE(flag.get());
  EXPECT_EQ(number.get(), 1);
  ::setenv("FARROW_CACHED_SWITCH_TEST", "", 1);
  // The variable now exists, yet both switches still give the values they cached while it was
  // missing.
  EXPECT_FALSE(flag.get());
  EXPECT_EQ(number.get(), 1);
  EXPECT_EQ(reads, 1);
  reset_cached_switches();
  // An empty value counts as set, so the flag turns true and the number becomes 2 on its second
  // read.
  EXPECT_TRUE(flag.get());
  EXPECT_EQ(number.get(), 2);
  EXPECT_EQ(reads, 2);
  ::unsetenv("FARROW_CACHED_SWITCH_TEST");
}

TEST(EnvPrefix, ReadingWithoutAPrefixIsAnError) {
  // With no prefix the lookup throws instead of falling back to the bare name.
  set_env_prefix(nullptr);
  EXPECT_THROW(env_value("GAME_DIR"), tandril::Error);
  set_env_prefix("OTHER");
  EXPECT_EQ(env_name("GAME_DIR"), "OTHER_GAME_DIR");
}

TEST(NoteOnce, OncePerKeyUntilReset) {
  ::testing::internal::CaptureStderr();
  tandril::note_once("a", "first a");
  // The key decides, not the text: a different text under "a" stays silent until the reset.
  tandril::note_once("a", "second a");
  tandril::note_once("b", "first b");
  tandril::reset_note_once();
  tandril::note_once("a", "third a");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "first a\nfirst b\nthird a\n");
}

TEST(NoteOnce, KeysBeyondTheLimitAreDroppedWithOneLine) {
  ::testing::internal::CaptureStderr();
  for (std::size_t i = 0; i < tandril::kNoteOnceKeyLimit; ++i) tandril::note_once(std::to_string(i), "");
  // Key "0" is already known, so it is silent for that reason; the two new keys go beyond the
  // limit.
  tandril::note_once("0", "again");
  tandril::note_once("new", "new");
  tandril::note_once("newer", "newer");
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text.find("again"), std::string::npos);
  EXPECT_EQ(text.find("new\n"), std::string::npos);
  EXPECT_NE(text.find("note: more than 4096 different notes; further ones are not shown\n"), std::string::npos);
  // First and last match coincide, so the limit line appears exactly once although two keys were
  // dropped.
  EXPECT_EQ(text.find("note: more than"), text.rfind("note: more than"));
}

tandril::TimePoint fake_now() { return tandril::TimePoint(std::chrono::seconds(1234)); }

TEST(SteadyClock, ReplaceableAndRestored) {
  tandril::set_steady_clock(&fake_now);
  EXPECT_EQ(tandril::steady_now(), fake_now());
  // Null brings the real clock back. The reading taken directly from SteadyClock is a lower bound,
  // since that clock never runs backwards.
  tandril::set_steady_clock(nullptr);
  const tandril::TimePoint before = tandril::SteadyClock::now();
  EXPECT_GE(tandril::steady_now(), before);
}

}  // namespace
}  // namespace velmora
