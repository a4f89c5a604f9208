// Framebuffer-texture ranges and the ignored-command report. Both records
// are process-wide; each case runs in its own process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/env.h"
#include "ge/ge_report.h"

namespace velmora {
namespace {

// Checks two process-wide records: framebuffer copies registered as texture ranges, and counts of
// GE commands that were ignored. The range cases register a copy address, a source and a length,
// then look addresses up through find, which presets its outputs to a marker so that a miss that
// writes to them shows. The command cases feed count_ignored_ge_command and compare the captured
// report text exactly. Both records persist within a process, so a second case in the same process
// would start with the leftovers of the first.
struct Found {
  bool found = false;
  unsigned source = 0xDEADBEEF;
  unsigned start = 0xDEADBEEF;
};

Found find(unsigned address) {
  Found result;
  result.found = find_fb_texture_range(address, &result.source, &result.start);
  return result;
}

TEST(FbTextureRanges, KeepsTheNewest64) {
  // One more than fits: the record for i = 0 at 0x08800000 is pushed out, while i = 64 at
  // 0x08840000 is the newest.
  for (unsigned i = 0; i < 65; ++i) register_fb_texture_range(0x08800000 + i * 0x1000, 0x04000000 + i * 0x1000, 0x800);
  const Found first = find(0x08800010);
  EXPECT_FALSE(first.found);
  EXPECT_EQ(first.source, 0xDEADBEEFu);
  EXPECT_EQ(first.start, 0xDEADBEEFu);
  const Found second = find(0x08801010);
  EXPECT_TRUE(second.found);
  EXPECT_EQ(second.source, 0x04001000u);
  EXPECT_EQ(second.start, 0x08801000u);
  EXPECT_TRUE(find(0x08840000 + 0x7FF).found);
  // The end is exclusive: a length of 0x800 covers offsets 0 to 0x7FF.
  EXPECT_FALSE(find(0x08840000 + 0x800).found);
}

TEST(FbTextureRanges, SameCopyAddressKeepsOneRecordTheNewer) {
  register_fb_texture_range(0x08800000, 0x04000000, 0x100);
  // Together with the record above this makes 64, so the store is full but has dropped nothing
  // yet.
  for (unsigned i = 1; i < 64; ++i) register_fb_texture_range(0x08900000 + i * 0x1000, 0x04100000, 0x10);
  // Re-registering moves the record to the end, so it survives the next
  // registration that drops the oldest.
  register_fb_texture_range(0x48800000, 0x44080000, 0x200);
  register_fb_texture_range(0x08A00000, 0x04100000, 0x10);
  // Offset 0x1F0 lies beyond the old length 0x100 but inside the new 0x200, so a hit proves that
  // the newer record answers.
  const Found found = find(0x088001F0);
  EXPECT_TRUE(found.found);
  EXPECT_EQ(found.source, 0x04080000u);
  EXPECT_EQ(found.start, 0x08800000u);
  EXPECT_FALSE(find(0x08901000).found);
}

TEST(FbTextureRanges, AnyRamViewFindsTheRange) {
  register_fb_texture_range(0x48800000, 0x44000000, 0x100);
  const Found found = find(0x08800010);
  EXPECT_TRUE(found.found);
  EXPECT_EQ(found.start, 0x08800000u);
  EXPECT_EQ(found.source, 0x04000000u);
  EXPECT_TRUE(find(0x88800020).found);
}

TEST(FbTextureRanges, NewerOverlappingRangeAnswers) {
  register_fb_texture_range(0x08800000, 0x04000000, 0x1000);
  register_fb_texture_range(0x08800800, 0x04100000, 0x1000);
  EXPECT_EQ(find(0x08800900).source, 0x04100000u);
  EXPECT_EQ(find(0x08800100).source, 0x04000000u);
  // Past the first range's end at 0x08801000, but before the second's at 0x08801800.
  EXPECT_EQ(find(0x08801700).source, 0x04100000u);
}

TEST(IgnoredGeCommands, NothingIgnoredPrintsNothing) {
  ::testing::internal::CaptureStdout();
  print_ignored_ge_commands();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(IgnoredGeCommands, ReportInKeyOrder) {
  count_ignored_ge_command(0xD8, 1);
  count_ignored_ge_command(0xE13, 0x130000);
  count_ignored_ge_command(0xD8, 2);
  count_ignored_ge_command(0x03, 0);
  count_ignored_ge_command(0xD8, 3);
  count_ignored_ge_command(0x12345, 0xABCDEF);  // outside the usual keys
  ::testing::internal::CaptureStdout();
  print_ignored_ge_commands();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "GE commands ignored: 4 distinct\n"
            "  0x3 x1 first=0x0\n"
            "  0xd8 x3 first=0x1\n"
            "  0xe13 x1 first=0x130000\n"
            "  0x12345 x1 first=0xabcdef\n");
}

TEST(IgnoredGeCommands, TraceShowsTheFirstFourOccurrences) {
  ::setenv(env_name("TRACE_FB_TEXTURES").c_str(), "", 1);
  ::testing::internal::CaptureStdout();
  // The fifth occurrence, 0x14, prints no trace line but still raises the count to 5 in the report
  // below.
  for (unsigned i = 0; i < 5; ++i) count_ignored_ge_command(0xD8, 0x10 + i);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::unsetenv(env_name("TRACE_FB_TEXTURES").c_str());
  EXPECT_EQ(out,
            "[fbtex] unhandled GE command 0xd8 data=0x10\n"
            "[fbtex] unhandled GE command 0xd8 data=0x11\n"
            "[fbtex] unhandled GE command 0xd8 data=0x12\n"
            "[fbtex] unhandled GE command 0xd8 data=0x13\n");
  ::testing::internal::CaptureStdout();
  print_ignored_ge_commands();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "GE commands ignored: 1 distinct\n  0xd8 x5 first=0x10\n");
}

}  // namespace
}  // namespace velmora
