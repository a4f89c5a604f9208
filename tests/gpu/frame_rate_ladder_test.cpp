// Game timing and the frame-rate ladder: its rungs, stepping down when the
// game falls behind or presents are late, barring and holding, stepping up
// after enough spare reviews.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/frame_rate_ladder.h"

namespace velmora::gpu {
namespace {

// The rungs depend on the game's rate, so the vblank count must be set before set_target builds
// them. That count is held outside the ladder and outlasts the test, so each test that depends on
// it sets its own.
FrameRateLadder ladder_for(std::uint32_t vblanks, double top) {
  set_vblanks_per_game_frame(vblanks);
  FrameRateLadder ladder;
  ladder.set_target(top);
  return ladder;
}

// Speed 0.9 alone means behind. The present costs put 45 at 2.0 + 0.5 * 1.0 = 2.5 ms per game
// frame and 60 at 3.0 ms.
PacingStats behind_stats() {
  PacingStats s;
  s.speed = 0.9;
  s.spare_ms = 0.0;
  s.blended_present_ms = 2.0;
  s.plain_present_ms = 1.0;
  s.present_ms_per_frame = 5.0;
  s.presents = 100;
  return s;
}

// Full speed with 20 ms to spare, far above the 3 ms that 60 costs, so a review of these numbers
// counts towards a step up.
PacingStats spare_stats() {
  PacingStats s;
  s.speed = 1.0;
  s.spare_ms = 20.0;
  s.blended_present_ms = 2.0;
  s.plain_present_ms = 1.0;
  s.present_ms_per_frame = 3.0;
  s.presents = 100;
  return s;
}

TEST(FrameRateLadder, VblanksAreClamped) {
  set_vblanks_per_game_frame(0);
  EXPECT_EQ(vblanks_per_game_frame(), 1u);
  EXPECT_EQ(game_frame_rate(), 60.0);
  // Counts are held to 1 to 4, so the period here is 4 * 16683 = 66732.
  set_vblanks_per_game_frame(7);
  EXPECT_EQ(vblanks_per_game_frame(), 4u);
  EXPECT_EQ(game_frame_period(), 4 * 16683);
}

TEST(FrameRateLadder, RungsForGameAndTopRates) {
  struct Case {
    std::uint32_t vblanks;
    double top;
    std::vector<double> rates;
  };
  // The game's rate is 60 / vblanks: 2 gives 30 and 3 gives 20. It is the lowest rung, and the top
  // rate is the last one even when it is not a common step, as with 144.
  const Case cases[] = {
      {2, 144.0, {30, 45, 60, 90, 120, 144}},
      {2, 60.0, {30, 45, 60}},
      {3, 60.0, {20, 30, 45, 60}},
      {2, 30.0, {30}},
      {2, 10.0, {30}},  // never below the game rate
  };
  for (const Case& c : cases) {
    const FrameRateLadder ladder = ladder_for(c.vblanks, c.top);
    EXPECT_EQ(ladder.rates, c.rates) << c.vblanks << " vblanks, top " << c.top;
    EXPECT_EQ(ladder.current, c.rates.size() - 1);
    EXPECT_EQ(ladder.barred.size(), c.rates.size());
    // The first bar on any rung lasts 30 reviews; lengths are kept per rung.
    EXPECT_EQ(ladder.bar_length, std::vector<std::int32_t>(c.rates.size(), 30));
  }
}

TEST(FrameRateLadder, PresentsPerGameFrameAndCost) {
  set_vblanks_per_game_frame(2);
  // 60.5 / 30 is about 2.017, near enough to a whole number to snap to 2. 59 / 30 is about 1.967
  // and stays as it is.
  EXPECT_EQ(presents_per_game_frame(60.5), 2.0);
  EXPECT_NEAR(presents_per_game_frame(59.0), 59.0 / 30.0, 1e-12);
  PacingStats s;
  s.blended_present_ms = 2.0;
  s.plain_present_ms = 1.0;
  // 45 / 30 is 1.5 presents per game frame: one blended and half a plain one. At the game's own
  // rate the cost is zero.
  EXPECT_DOUBLE_EQ(rate_cost(45.0, s), 1.0 * 2.0 + 0.5 * 1.0);
  EXPECT_DOUBLE_EQ(rate_cost(60.0, s), 1.0 * 2.0 + 1.0 * 1.0);
  EXPECT_DOUBLE_EQ(rate_cost(30.0, s), 0.0);
}

TEST(FrameRateLadder, OneRateNeverChanges) {
  FrameRateLadder ladder = ladder_for(2, 30.0);
  // Two such reviews would be enough for a step down on a longer ladder.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(ladder.review(behind_stats()));
  EXPECT_EQ(ladder.current_rate(), 30.0);
}

TEST(FrameRateLadder, StepsDownAfterTwoBehindReviews) {
  FrameRateLadder ladder = ladder_for(2, 60.0);
  EXPECT_FALSE(ladder.review(behind_stats()));
  EXPECT_TRUE(ladder.review(behind_stats()));
  EXPECT_STREQ(ladder.last_reason, "the game fell behind real time");
  // Cost 3 at 60 leaves no rate above the game rate under the target.
  EXPECT_EQ(ladder.current_rate(), 30.0);
  EXPECT_EQ(ladder.barred[2], 30);
  // The bar in force is 30, and the stored length has already doubled for the next time.
  EXPECT_EQ(ladder.bar_length[2], 60);
  EXPECT_EQ(ladder.hold, 10);
}

TEST(FrameRateLadder, NoSpareTimeReason) {
  FrameRateLadder ladder = ladder_for(2, 60.0);
  PacingStats s = behind_stats();
  // Full speed rules out the behind reason, leaving the small spare time as the cause.
  s.speed = 1.0;
  s.spare_ms = 0.5;
  s.present_ms_per_frame = 2.0;
  EXPECT_FALSE(ladder.review(s));
  EXPECT_TRUE(ladder.review(s));
  EXPECT_STREQ(ladder.last_reason, "the game had no time to spare");
}

TEST(FrameRateLadder, BarringDoublesUpToThreeHundred) {
  FrameRateLadder ladder = ladder_for(2, 60.0);
  std::vector<std::int32_t> bars;
  for (int round = 0; round < 6; ++round) {
    // Puts the ladder back on 60 despite its bar. From the second round the hold of 10 is still
    // running, so this also shows that a hold does not delay a step down.
    ladder.current = 2;
    ladder.review(behind_stats());
    ASSERT_TRUE(ladder.review(behind_stats()));
    bars.push_back(ladder.barred[2]);
  }
  // Each bar replaces what was left of the last one; 240 would double to 480 but stops at 300.
  EXPECT_EQ(bars, (std::vector<std::int32_t>{30, 60, 120, 240, 300, 300}));
}

TEST(FrameRateLadder, StepsDownWhenPresentsAreLate) {
  FrameRateLadder ladder = ladder_for(2, 60.0);
  PacingStats s = spare_stats();
  s.presents = 10;
  s.missed = 1;
  // Missed and busy presents are added to the 10 made, giving the total of 12. Lateness wins even
  // though the game has time to spare.
  s.display_busy = 1;  // 2 of 12 late
  EXPECT_FALSE(ladder.review(s));
  EXPECT_TRUE(ladder.review(s));
  EXPECT_STREQ(ladder.last_reason, "presents were late");
  EXPECT_EQ(ladder.current_rate(), 45.0);
  EXPECT_EQ(ladder.barred[2], 30);
}

TEST(FrameRateLadder, StepsUpOnlyAfterThreeSpareReviews) {
  FrameRateLadder ladder = ladder_for(2, 60.0);
  ladder.current = 0;
  EXPECT_FALSE(ladder.review(spare_stats()));
  EXPECT_FALSE(ladder.review(spare_stats()));
  EXPECT_TRUE(ladder.review(spare_stats()));
  EXPECT_STREQ(ladder.last_reason, "there was time to spare");
  // The climb goes straight from 30 to 60, without stopping at 45, because nothing is barred.
  EXPECT_EQ(ladder.current_rate(), 60.0);
}

TEST(FrameRateLadder, TwoSpareReviewsThenABusyOneStartAgain) {
  FrameRateLadder ladder = ladder_for(2, 60.0);
  ladder.current = 0;
  EXPECT_FALSE(ladder.review(spare_stats()));
  EXPECT_FALSE(ladder.review(spare_stats()));
  PacingStats slow = spare_stats();
  slow.spare_ms = 1.0;
  EXPECT_FALSE(ladder.review(slow));
  EXPECT_EQ(ladder.spare_reviews, 0);
  // The third spare review in all, but only the first since the count was cleared.
  EXPECT_FALSE(ladder.review(spare_stats()));
}

TEST(FrameRateLadder, HoldAndBarAfterAStepDown) {
  FrameRateLadder ladder = ladder_for(2, 60.0);
  ladder.review(behind_stats());
  ASSERT_TRUE(ladder.review(behind_stats()));
  ASSERT_EQ(ladder.current, 0u);
  // Nine reviews under the hold, then three spare ones; 60 is still barred.
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(ladder.review(spare_stats())) << "review " << i;
  // The twelfth review is the third to count, after nine spent on the hold.
  EXPECT_TRUE(ladder.review(spare_stats()));
  // Only 12 reviews into a bar of 30, 60 is out of reach and the climb ends one rung lower.
  EXPECT_EQ(ladder.current_rate(), 45.0);
}

TEST(FrameRateLadder, AutoOffStopsReviews) {
  FrameRateLadder ladder = ladder_for(2, 60.0);
  ladder.set_auto(false);
  EXPECT_EQ(ladder.auto_step, 0);
  // Turning stepping off keeps the rungs and the current rate; only reviews lose their effect.
  EXPECT_EQ(ladder.rates.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ladder.review(behind_stats()));
  EXPECT_EQ(ladder.current_rate(), 60.0);
}

}  // namespace
}  // namespace velmora::gpu
