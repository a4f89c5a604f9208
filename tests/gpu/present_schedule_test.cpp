// The present schedule: present times and delay, blend positions, the
// anchor's bounds, period measurement, the lead, and the frame-rate cycle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/env.h"
#include "gpu/present_schedule.h"

namespace velmora::gpu {
namespace {

// Feeds a PresentSchedule flip times in microseconds and checks its fields and answers against
// exact numbers, with no clock or device involved. The common path sets a ratio, hands in flips
// through on_flip, then asks next_present or present_for what falls due. The number of vblanks per
// game frame is set through a free function outside the schedule, so the tests set it to 2 before
// they build one. The last test covers the list of frame-rate modes read from the environment.
constexpr std::int64_t kPeriod = 33366;

PresentSchedule schedule_at_double_rate() {
  set_vblanks_per_game_frame(2);
  PresentSchedule s;
  s.set_ratio(2.0);
  return s;
}

TEST(PresentSchedule, PresentsEveryVblankAtDoubleRate) {
  PresentSchedule s = schedule_at_double_rate();
  EXPECT_EQ(s.step, 2.0);
  EXPECT_EQ(s.first_offset, 16683);
  EXPECT_FALSE(s.next_present().has_value());
  s.on_flip(1'000'000, 1'000'500);
  // The second time is 500 us after the first and a 1000 us margin is added, giving 1500. The
  // delay is then 33,366 + 1500 - 16,683 = 18,183 us, so the first present falls at 1,018,183.
  EXPECT_EQ(s.code_delay, 1500);
  EXPECT_EQ(s.delay(), kPeriod + 1500 - 16683);
  EXPECT_EQ(s.present_time(0), 1'000'000 + s.delay());
  EXPECT_EQ(s.present_time(1) - s.present_time(0), 16683);
  EXPECT_EQ(s.present_time(2) - s.present_time(1), 16683);
  EXPECT_EQ(s.next_present(), s.present_time(0));
}

TEST(PresentSchedule, PresentForGivesMomentPositionAndSkips) {
  PresentSchedule s = schedule_at_double_rate();
  s.on_flip(1'000'000, 1'000'500);
  s.on_flip(1'000'000 + kPeriod, 1'000'500 + kPeriod);
  EXPECT_EQ(s.anchor, 1'000'000);  // on the grid: kept
  EXPECT_FALSE(s.present_for(s.present_time(0) - 1).has_value());
  // Asking 5 us after moment 1 passes over moment 0, which counts as skipped. Moment 1 lies 16,683
  // us into a 33,366 us gap between the flips, hence position 0.5.
  const auto first = s.present_for(s.present_time(1) + 5);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->moment, 1'000'000 + 16683);
  EXPECT_FLOAT_EQ(first->position, 0.5f);
  EXPECT_EQ(first->skipped, 1);
  EXPECT_EQ(s.next_index, 2);
  EXPECT_FALSE(s.present_for(s.present_time(2) - 1).has_value());
  // Moments 2 and 3 are passed over. Moment 4 lies two game frames after the anchor, which would
  // be position 2.0 before the clamp.
  const auto later = s.present_for(s.present_time(4));
  ASSERT_TRUE(later.has_value());
  EXPECT_FLOAT_EQ(later->position, 1.0f);  // clamped: no carry without a lead
  EXPECT_EQ(later->skipped, 2);
}

TEST(PresentSchedule, NoPresentsWithoutInterpolation) {
  set_vblanks_per_game_frame(2);
  PresentSchedule s;
  // One present per game frame leaves nothing to add between flips, so a flip schedules nothing.
  s.set_ratio(1.0);
  s.on_flip(1'000'000, 1'000'000);
  EXPECT_FALSE(s.next_present().has_value());
  EXPECT_FALSE(s.present_for(5'000'000).has_value());
}

TEST(PresentSchedule, ForgetsFlipsTooFarApart) {
  PresentSchedule s = schedule_at_double_rate();
  s.on_flip(1'000'000, 1'000'000);
  // A gap of exactly ten periods still keeps the previous flip; the next gap is one microsecond
  // longer and drops it, moving the anchor to the new flip.
  s.on_flip(1'000'000 + 10 * kPeriod, 1'000'000 + 10 * kPeriod);
  EXPECT_EQ(s.have_previous, 1);
  const std::int64_t far = 1'000'000 + 20 * kPeriod + 1;
  s.on_flip(far, far);
  EXPECT_EQ(s.have_previous, 0);
  EXPECT_EQ(s.anchor, far);
  EXPECT_EQ(s.last_flip, far);
}

TEST(PresentSchedule, ForgetsAFlipThatIsNotLater) {
  PresentSchedule s = schedule_at_double_rate();
  s.on_flip(1'000'000, 1'000'000);
  s.on_flip(1'000'000, 1'000'000);
  EXPECT_EQ(s.have_previous, 0);
}

TEST(PresentSchedule, KeepsTheAnchorNearTheGrid) {
  PresentSchedule s = schedule_at_double_rate();
  s.on_flip(1'000'000, 1'000'000);
  // Set by hand so that a kept anchor (still 5) can be told from a new one (back to 0).
  s.next_index = 5;
  s.on_flip(1'000'000 + kPeriod + 2000, 1'000'000 + kPeriod + 2000);
  EXPECT_EQ(s.anchor, 1'000'000);
  EXPECT_EQ(s.next_index, 5);
  // This flip is 4001 us off the anchor's grid, too far to keep; the 2000 us of the flip before
  // was tolerated.
  s.on_flip(1'000'000 + 2 * kPeriod + 2001 + 2000, 1'000'000 + 2 * kPeriod + 4001);
  EXPECT_EQ(s.anchor, 1'000'000 + 2 * kPeriod + 4001);
  EXPECT_EQ(s.next_index, 0);
}

TEST(PresentSchedule, MeasuresTheGamePeriodAfterThreeEqualGaps) {
  PresentSchedule s = schedule_at_double_rate();
  std::int64_t t = 1'000'000;
  s.on_flip(t, t);
  for (int i = 0; i < 2; ++i) {
    // Two equal gaps of 50,049 us are not enough to change the period; the third is. Presents stay
    // 16,683 us apart, so the step becomes 50,049 / 16,683 = 3.
    t += 3 * 16683;
    s.on_flip(t, t);
    EXPECT_EQ(s.period, kPeriod);
  }
  t += 3 * 16683;
  s.on_flip(t, t);
  EXPECT_EQ(s.period, 3 * 16683);
  EXPECT_DOUBLE_EQ(s.step, 3.0);
}

TEST(PresentSchedule, DelayIsALowRankOfTheSamples) {
  PresentSchedule s = schedule_at_double_rate();
  std::int64_t t = 1'000'000;
  for (int i = 0; i < 70; ++i) {
    s.on_flip(t, t + 100 * i);  // delays 100 x i, clamped at the period
    t += kPeriod;
  }
  EXPECT_EQ(s.samples.size(), 60u);
  // The ring holds delays of flips 10..69; rank 8 is flip 18's.
  EXPECT_EQ(s.code_delay, 1800 + 1000);
}

TEST(PresentSchedule, LeadBringsPresentsForward) {
  PresentSchedule s = schedule_at_double_rate();
  // A full lead shifts presents by 33,366 - 16,683 = 16,683 us. A negative lead is clamped to
  // zero.
  s.set_lead(1.0);
  EXPECT_EQ(s.carry_offset, 16683);
  EXPECT_EQ(s.lead_shift, kPeriod - 16683);
  s.set_lead(-3.0);
  EXPECT_EQ(s.lead, 0.0);
  EXPECT_EQ(s.lead_shift, 0);
}

TEST(PresentSchedule, ClearPendingForgetsFlipsAndAnchor) {
  PresentSchedule s = schedule_at_double_rate();
  s.on_flip(1'000'000, 1'000'000);
  s.clear_pending();
  EXPECT_EQ(s.anchored, 0);
  EXPECT_EQ(s.have_last, 0);
  EXPECT_FALSE(s.next_present().has_value());
}

TEST(FrameRateCycle, ParsesKnownWordsOnly) {
  const std::string name = env_name("FRAME_RATE_CYCLE");
  unsetenv(name.c_str());
  EXPECT_TRUE(parse_frame_rate_cycle().empty());
  setenv(name.c_str(), "", 1);
  EXPECT_TRUE(parse_frame_rate_cycle().empty());
  // Words must match exactly: the leading space and the capital letter each make an item unknown.
  setenv(name.c_str(), " 30,Display", 1);
  EXPECT_TRUE(parse_frame_rate_cycle().empty());
  setenv(name.c_str(), "30,display,x", 1);
  EXPECT_EQ(parse_frame_rate_cycle(), (std::vector<FrameRateMode>{FrameRateMode::k30, FrameRateMode::kDisplay}));
  // The empty item is skipped and the order given is kept, not sorted.
  setenv(name.c_str(), "120,45,,90,60", 1);
  EXPECT_EQ(parse_frame_rate_cycle(), (std::vector<FrameRateMode>{FrameRateMode::k120, FrameRateMode::k45,
                                                                  FrameRateMode::k90, FrameRateMode::k60}));
  unsetenv(name.c_str());
  EXPECT_STREQ(frame_rate_mode_word(FrameRateMode::k30), "30");
  EXPECT_STREQ(frame_rate_mode_word(FrameRateMode::kDisplay), "display");
}

}  // namespace
}  // namespace velmora::gpu
