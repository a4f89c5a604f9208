// The look collector: stick integration with its time-step limit, the moved
// flags, clamping, refused channels and deltas, takes and resets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "gpu/look_input.h"

namespace velmora::gpu {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Checks the flags as well as the sums, because a sum of zero can still count as moved.
void expect_empty(const LookDelta& d) {
  EXPECT_EQ(d.x, 0.0f);
  EXPECT_EQ(d.y, 0.0f);
  EXPECT_FALSE(d.moved_x);
  EXPECT_FALSE(d.moved_y);
}

TEST(LookInput, StartsEmpty) { expect_empty(take_look_input()); }

// The result is deflection times rate times time step, with the step cut to 0.1: 1.0 * 90 * 0.1 =
// 9, not 45. Taking the input leaves the stick deflected, so the later integrations need no new
// call to set it.
TEST(LookInput, LongFramesIntegrateAsATenthOfASecond) {
  set_look_stick(0, 1.0f, 0.0f);
  integrate_look_sticks(0.5f, 90.0f);
  LookDelta d = take_look_input();
  EXPECT_FLOAT_EQ(d.x, 9.0f);
  EXPECT_EQ(d.y, 0.0f);
  EXPECT_TRUE(d.moved_x);
  EXPECT_FALSE(d.moved_y);

  // Just below the limit the time step is used as it is.
  integrate_look_sticks(0.05f, 90.0f);
  EXPECT_FLOAT_EQ(take_look_input().x, 4.5f);
  integrate_look_sticks(0.1f, 90.0f);
  EXPECT_FLOAT_EQ(take_look_input().x, 9.0f);
}

// An infinite step is refused outright rather than cut to the limit. Two channels are deflected,
// so any step that got through would show up in the sums or flags.
TEST(LookInput, UnusableTimeStepsAddNothing) {
  set_look_stick(0, 1.0f, -1.0f);
  set_look_stick(3, 0.5f, 0.5f);
  for (float dt : {0.0f, -0.0f, -0.016f, kInf, -kInf, kNaN}) {
    integrate_look_sticks(dt, 90.0f);
    expect_empty(take_look_input());
  }
}

TEST(LookInput, OnlyTheDeflectedAxisIsFlagged) {
  set_look_stick(1, 0.0f, 0.5f);
  integrate_look_sticks(0.1f, 100.0f);
  LookDelta d = take_look_input();
  // Exactly zero only if every other channel is centred, because deflections last until they are
  // set again or the whole collector is reset.
  EXPECT_EQ(d.x, 0.0f);
  EXPECT_FLOAT_EQ(d.y, 5.0f);
  EXPECT_FALSE(d.moved_x);
  EXPECT_TRUE(d.moved_y);
}

TEST(LookInput, SticksAreClampedAndChannelFourIsIgnored) {
  set_look_stick(0, 3.0f, -7.0f);
  set_look_stick(4, 1.0f, 1.0f);
  set_look_stick(255, 1.0f, 1.0f);
  integrate_look_sticks(0.1f, 10.0f);
  LookDelta d = take_look_input();
  // 3.0 is clamped to 1, and 1 * 10 * 0.1 = 1. Had channel 4 or 255 been counted, x would be
  // larger.
  EXPECT_FLOAT_EQ(d.x, 1.0f);
  EXPECT_FLOAT_EQ(d.y, -1.0f);

  // Exactly 1 and -1 stay; a NaN axis counts as centred.
  set_look_stick(0, -1.0f, kNaN);
  integrate_look_sticks(0.1f, 10.0f);
  d = take_look_input();
  EXPECT_FLOAT_EQ(d.x, -1.0f);
  // y was at -1 before, so this also shows that NaN replaces the old deflection instead of leaving
  // it in place.
  EXPECT_EQ(d.y, 0.0f);
  EXPECT_FALSE(d.moved_y);
}

TEST(LookInput, DeltasOfEveryChannelAreSummed) {
  add_look_delta(0, 1.0f, 0.0f);
  add_look_delta(1, 2.0f, 0.0f);
  add_look_delta(2, 4.0f, -1.0f);
  add_look_delta(3, 8.0f, -2.0f);
  set_look_stick(0, 0.5f, 0.0f);
  integrate_look_sticks(0.1f, 20.0f);
  LookDelta d = take_look_input();
  // The deltas add up to 15 and the stick adds 0.5 * 20 * 0.1 = 1. As the deltas are different
  // powers of two, a wrong sum tells which channel was lost.
  EXPECT_FLOAT_EQ(d.x, 16.0f);
  EXPECT_FLOAT_EQ(d.y, -3.0f);
  EXPECT_TRUE(d.moved_x);
  EXPECT_TRUE(d.moved_y);
}

// One unusable axis refuses the whole delta, so the finite 1.0 on the other axis isn't added
// either.
TEST(LookInput, RefusedDeltasChangeNothing) {
  add_look_delta(4, 5.0f, 5.0f);
  add_look_delta(2, kNaN, 1.0f);
  add_look_delta(2, 1.0f, kNaN);
  add_look_delta(3, kInf, 1.0f);
  add_look_delta(3, 1.0f, -kInf);
  expect_empty(take_look_input());
}

TEST(LookInput, CancellingDeltasStillCountAsMoved) {
  add_look_delta(2, 5.0f, 0.0f);
  add_look_delta(2, -5.0f, 0.0f);
  LookDelta d = take_look_input();
  EXPECT_EQ(d.x, 0.0f);
  EXPECT_TRUE(d.moved_x);
  EXPECT_FALSE(d.moved_y);
}

TEST(LookInput, TakeAndResetEmptyAllButTheSticks) {
  set_look_stick(0, 1.0f, 0.0f);
  integrate_look_sticks(0.1f, 10.0f);
  add_look_delta(3, 2.0f, 2.0f);
  EXPECT_FLOAT_EQ(take_look_input().x, 3.0f);
  expect_empty(take_look_input());

  // The stick left deflected contributes again at the next integration.
  integrate_look_sticks(0.1f, 10.0f);
  add_look_delta(2, 1.0f, 1.0f);
  // Drops the pending stick and mouse amounts but keeps the deflection, which yields 1.0 * 10 *
  // 0.1 = 1 at the next integration.
  reset_look_input();
  expect_empty(take_look_input());
  integrate_look_sticks(0.1f, 10.0f);
  LookDelta d = take_look_input();
  EXPECT_FLOAT_EQ(d.x, 1.0f);
  EXPECT_TRUE(d.moved_x);

  // The full reset of boot and tests forgets the deflections too.
  reset_look_collector();
  integrate_look_sticks(0.1f, 10.0f);
  expect_empty(take_look_input());
}

// Both axes are multiplied by the third and the last argument, and each flag flips the sign of one
// axis. For example, -4 * 0.25 * 1 = -1 becomes 1 when the second flag is set.
TEST(LookInput, ScaleLookDelta) {
  auto [x, y] = scale_look_delta(10.0f, -4.0f, 0.5f, false, false, 2.0f);
  EXPECT_FLOAT_EQ(x, 10.0f);
  EXPECT_FLOAT_EQ(y, -4.0f);
  std::tie(x, y) = scale_look_delta(10.0f, -4.0f, 0.5f, true, false, 2.0f);
  EXPECT_FLOAT_EQ(x, -10.0f);
  EXPECT_FLOAT_EQ(y, -4.0f);
  std::tie(x, y) = scale_look_delta(10.0f, -4.0f, 0.25f, false, true, 1.0f);
  EXPECT_FLOAT_EQ(x, 2.5f);
  EXPECT_FLOAT_EQ(y, 1.0f);
}

}  // namespace
}  // namespace velmora::gpu
