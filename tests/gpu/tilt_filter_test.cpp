// The tilt filters: the roll filter's sensor thresholds and complementary
// steps, the latch's limits, hysteresis and modes, and the pulse.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gpu/tilt_filter.h"

namespace velmora::gpu {
namespace {

constexpr float kDegree = 3.14159265358979f / 180.0f;

MotionSample accel(float x, float y, float z) {
  MotionSample s;
  s.has_accel = true;
  s.accel_x = x;
  s.accel_y = y;
  s.accel_z = z;
  return s;
}

MotionSample gyro(float y, float z) {
  MotionSample s;
  s.has_gyro = true;
  s.gyro_y = y;
  s.gyro_z = z;
  return s;
}

// Gravity of 9.81 rolled by `degrees` (positive: the device's -x side down).
MotionSample rolled(float degrees) {
  return accel(-9.81f * std::sin(degrees * kDegree), 0.0f, 9.81f * std::cos(degrees * kDegree));
}

MotionSample both(const MotionSample& a, const MotionSample& g) {
  MotionSample s = a;
  s.has_gyro = true;
  s.gyro_y = g.gyro_y;
  s.gyro_z = g.gyro_z;
  return s;
}

TEST(TiltRollFilter, WeakAccelerometerReadingsAreIgnored) {
  TiltRollFilter f;
  f.update(accel(-2.9f, 0.0f, 0.0f), 0.0f);
  EXPECT_FALSE(f.initialised);
  EXPECT_EQ(f.gravity_x, 0.0f);
  // Exactly 0.3 g is still too weak; a hair above counts.
  f.update(accel(-2.941995f, 0.0f, 0.0f), 0.0f);
  EXPECT_FALSE(f.initialised);
  f.update(accel(std::nextafter(-2.941995f, -3.0f), 0.0f, 0.0f), 0.0f);
  EXPECT_TRUE(f.initialised);
  EXPECT_FLOAT_EQ(f.roll, 90.0f);

  TiltRollFilter g;
  g.update(accel(0.0f, 0.0f, 3.0f), 0.0f);
  EXPECT_TRUE(g.initialised);
  EXPECT_EQ(g.roll, 0.0f);
  EXPECT_FLOAT_EQ(g.gravity_z, 1.0f);
}

TEST(TiltRollFilter, GravityAlongXGivesNinetyDegrees) {
  TiltRollFilter f;
  f.update(accel(-9.81f, 0.0f, 0.0f), 0.0f);
  EXPECT_FLOAT_EQ(f.roll, 90.0f);
  EXPECT_EQ(f.rate, 0.0f);
  TiltRollFilter g;
  g.update(accel(9.81f, 0.0f, 0.0f), 0.0f);
  EXPECT_FLOAT_EQ(g.roll, -90.0f);
  TiltRollFilter h;
  h.update(rolled(30.0f), 0.0f);
  EXPECT_NEAR(h.roll, 30.0f, 1e-4f);
}

TEST(TiltRollFilter, GyroscopeAlone) {
  // The first sample sets roll 0; before any gravity is known the gyroscope
  // cannot tell the roll axis and gives no turn.
  TiltRollFilter f;
  f.update(gyro(0.5f, 0.5f), 0.0f);
  EXPECT_TRUE(f.initialised);
  EXPECT_EQ(f.roll, 0.0f);
  EXPECT_EQ(f.rate, 0.0f);

  // Lying flat (gravity along z), the y rate is the roll rate; a second of
  // time integrates as a quarter.
  TiltRollFilter g;
  g.update(accel(0.0f, 0.0f, 9.81f), 0.0f);
  ASSERT_EQ(g.roll, 0.0f);
  g.update(gyro(0.1f, 0.0f), 1.0f);
  EXPECT_FLOAT_EQ(g.rate, 0.1f * 57.29578f);
  EXPECT_FLOAT_EQ(g.roll, 0.25f * 0.1f * 57.29578f);
  g.update(gyro(0.1f, 0.0f), 0.1f);
  EXPECT_FLOAT_EQ(g.roll, 0.35f * 0.1f * 57.29578f);
  // A negative time step turns nothing.
  const float before = g.roll;
  g.update(gyro(0.1f, 0.0f), -1.0f);
  EXPECT_EQ(g.roll, before);

  // Gravity along x leaves no roll axis: the gyroscope is not used.
  TiltRollFilter h;
  h.update(accel(-9.81f, 0.0f, 0.0f), 0.0f);
  h.update(gyro(1.0f, 1.0f), 0.1f);
  EXPECT_FLOAT_EQ(h.roll, 90.0f);
  EXPECT_FLOAT_EQ(h.rate, 0.0f);
}

TEST(TiltRollFilter, FirstSampleTakesTheGyroscopeRateToo) {
  TiltRollFilter f;
  f.update(both(accel(0.0f, 0.0f, 9.81f), gyro(0.2f, 0.0f)), 0.0f);
  EXPECT_EQ(f.roll, 0.0f);
  EXPECT_FLOAT_EQ(f.rate, 0.2f * 57.29578f);
}

TEST(TiltRollFilter, ComplementaryStepsPullHalfWay) {
  // Both sensors, step 0.25: k = 0.5.
  TiltRollFilter f;
  f.update(rolled(0.0f), 0.0f);
  f.update(both(rolled(40.0f), gyro(0.0f, 0.0f)), 0.25f);
  EXPECT_NEAR(f.roll, 20.0f, 1e-4f);
  EXPECT_EQ(f.rate, 0.0f);
  // Accelerometer alone, step 0.08: k = 0.5, the rate is the change over time.
  TiltRollFilter g;
  g.update(rolled(0.0f), 0.0f);
  g.update(rolled(40.0f), 0.08f);
  EXPECT_NEAR(g.roll, 20.0f, 1e-4f);
  EXPECT_NEAR(g.rate, 250.0f, 2e-3f);
  // A zero step changes nothing and gives rate 0.
  g.update(rolled(-40.0f), 0.0f);
  EXPECT_NEAR(g.roll, 20.0f, 1e-4f);
  EXPECT_EQ(g.rate, 0.0f);
  // Neither sensor: roll and rate stay.
  g.update(MotionSample{}, 0.1f);
  EXPECT_NEAR(g.roll, 20.0f, 1e-4f);
  EXPECT_EQ(g.rate, 0.0f);
}

TEST(TiltRollFilter, RollStaysWithinNinetyDegrees) {
  TiltRollFilter f;
  f.update(rolled(60.0f), 0.0f);
  f.update(gyro(5.0f, 0.0f), 0.25f);
  EXPECT_EQ(f.roll, 90.0f);
  f.update(gyro(-50.0f, 0.0f), 0.25f);
  EXPECT_EQ(f.roll, -90.0f);
  for (int i = 0; i < 20; ++i) {
    f.update(both(rolled(i % 2 ? 90.0f : -90.0f), gyro(i % 2 ? 40.0f : -40.0f, 3.0f)), 0.25f);
    EXPECT_LE(f.roll, 90.0f);
    EXPECT_GE(f.roll, -90.0f);
  }
}

TiltConfig angle(float full, float dead) {
  TiltConfig c;
  c.mode = kTiltAngle;
  c.full = full;
  c.dead_zone = dead;
  return c;
}

// The output of a fresh latch (neutral 0) for one value.
TiltOutput once(const TiltConfig& config, float roll) {
  TiltLatch latch;
  latch.update(0.0f, 0.0f, 0.0f, config);
  return latch.update(roll, 0.0f, 0.016f, config);
}

TEST(TiltLatch, FullAndDeadZoneAreClamped) {
  // Full 60 counts as 45: 25 degrees past a dead zone of 5 is half of 40.
  EXPECT_FLOAT_EQ(once(angle(60.0f, 5.0f), 25.0f).strength, 0.5f);
  // Full 2 counts as 5: with the dead zone of 1, 3 degrees is half of 4.
  EXPECT_FLOAT_EQ(once(angle(2.0f, 1.0f), 3.0f).strength, 0.5f);
  // With full 5 a dead zone of 10 counts as 4.
  EXPECT_EQ(once(angle(5.0f, 10.0f), 4.0f).direction, 0);
  EXPECT_EQ(once(angle(5.0f, 10.0f), 4.01f).direction, 1);
  EXPECT_FLOAT_EQ(once(angle(5.0f, 10.0f), 4.5f).strength, 0.5f);
  // The dead zone never exceeds 15.
  EXPECT_EQ(once(angle(45.0f, 20.0f), 15.01f).direction, 1);
  // A dead zone of 0.5 counts as 1.
  EXPECT_EQ(once(angle(20.0f, 0.5f), 1.0f).direction, 0);
  EXPECT_EQ(once(angle(20.0f, 0.5f), 1.01f).direction, 1);
}

TEST(TiltLatch, AngleModeHysteresis) {
  const TiltConfig config = angle(20.0f, 5.0f);
  TiltLatch latch;
  struct Step {
    float roll;
    std::int32_t direction;
  } steps[] = {
      {0.0f, 0},  // the first update takes the neutral attitude
      {5.0f, 0},  {std::nextafter(5.0f, 6.0f), 1}, {5.1f, 1}, {3.6f, 1}, {3.5f, 1},
      {std::nextafter(3.5f, 0.0f), 0}, {3.6f, 0}, {25.0f, 1}, {-5.0f, 0}, {-5.1f, -1}, {-3.5f, -1},
      // A sign change lets go at once and latches the other side past the
      // dead zone.
      {6.0f, 1}, {-6.0f, -1}, {2.0f, 0},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(latch.update(s.roll, 0.0f, 0.016f, config).direction, s.direction) << s.roll;
  }
  EXPECT_NEAR(once(config, 5.1f).strength, 0.1f / 15.0f, 1e-5f);
  EXPECT_NEAR(once(config, 5.1f).strength, 0.0067f, 1e-4f);
  EXPECT_EQ(once(config, 25.0f).strength, 1.0f);
  EXPECT_EQ(once(config, -25.0f).direction, -1);
  EXPECT_EQ(once(config, -25.0f).strength, 1.0f);
  EXPECT_EQ(once(config, 3.0f).strength, 0.0f);
  EXPECT_EQ(once(config, 10.0f).level, 0.0f);
}

TEST(TiltLatch, RecentreTakesTheNextRollAsNeutral) {
  const TiltConfig config = angle(20.0f, 5.0f);
  TiltLatch latch;
  EXPECT_TRUE(latch.recentre_requested);
  EXPECT_EQ(latch.update(30.0f, 0.0f, 0.016f, config).direction, 0);
  EXPECT_EQ(latch.neutral, 30.0f);
  EXPECT_EQ(latch.update(40.0f, 0.0f, 0.016f, config).direction, 1);
  latch.recentre();
  EXPECT_EQ(latch.update(40.0f, 0.0f, 0.016f, config).direction, 0);
  EXPECT_EQ(latch.latched, 0);
  EXPECT_EQ(latch.update(30.0f, 0.0f, 0.016f, config).direction, -1);
}

TEST(TiltLatch, InvertSwapsTheSides) {
  TiltConfig config = angle(20.0f, 5.0f);
  config.invert = true;
  EXPECT_EQ(once(config, 10.0f).direction, -1);
  EXPECT_EQ(once(config, -10.0f).direction, 1);
}

TEST(TiltLatch, RateMode) {
  TiltConfig config = angle(20.0f, 1.0f);
  config.mode = kTiltRate;
  TiltLatch latch;
  // 15 and exactly 20 degrees a second add nothing.
  EXPECT_EQ(latch.update(0.0f, 15.0f, 0.1f, config).direction, 0);
  EXPECT_EQ(latch.update(0.0f, 20.0f, 0.1f, config).direction, 0);
  EXPECT_EQ(latch.offset, 0.0f);
  // 50 degrees a second for 0.1 s adds 3 degrees, then fades for 0.1 s.
  TiltOutput out = latch.update(0.0f, 50.0f, 0.1f, config);
  EXPECT_FLOAT_EQ(latch.offset, 3.0f * std::exp(-0.1f / 3.0f));
  EXPECT_EQ(out.direction, 1);
  // The roll itself does not count in rate mode.
  EXPECT_EQ(latch.update(-60.0f, 0.0f, 0.1f, config).direction, 1);
  // The tilt fades with time once the turning stops.
  for (int i = 0; i < 100; ++i) out = latch.update(0.0f, 0.0f, 0.1f, config);
  EXPECT_EQ(out.direction, 0);
  EXPECT_LT(latch.offset, 0.2f);
  // Never past 1.25 x full either way.
  for (int i = 0; i < 10; ++i) out = latch.update(0.0f, -1000.0f, 0.25f, config);
  EXPECT_FLOAT_EQ(latch.offset, -25.0f);
  EXPECT_EQ(out.direction, -1);
  EXPECT_EQ(out.strength, 1.0f);
  // A zero time step neither adds nor fades.
  latch.update(0.0f, 500.0f, 0.0f, config);
  EXPECT_FLOAT_EQ(latch.offset, -25.0f);
  EXPECT_EQ(out.level, 0.0f);
}

TEST(TiltLatch, LevelMode) {
  TiltConfig config = angle(20.0f, 5.0f);
  config.mode = kTiltLevel;
  config.level_limit = 40.0f;
  EXPECT_EQ(once(config, 35.0f).level, 30.0f);
  EXPECT_EQ(once(config, -35.0f).level, -30.0f);
  EXPECT_EQ(once(config, 10.0f).level, 10.0f);
  EXPECT_EQ(once(config, 10.0f).direction, 1);
  // The level follows inside the dead zone too.
  EXPECT_EQ(once(config, 3.0f).level, 3.0f);
  EXPECT_EQ(once(config, 3.0f).direction, 0);
  config.level_limit = 1.0f;
  EXPECT_EQ(once(config, 10.0f).level, 2.0f);
  // Inverting turns the buttons, not the horizon.
  config.invert = true;
  EXPECT_EQ(once(config, 10.0f).direction, -1);
  EXPECT_EQ(once(config, 10.0f).level, 2.0f);
}

std::string pattern(TiltPulse& pulse, std::int32_t direction, float strength, int steps, bool pulsing = true) {
  std::string s;
  for (int i = 0; i < steps; ++i) s += pulse.step(direction, strength, pulsing) ? 'X' : '.';
  return s;
}

TEST(TiltPulse, WeakTiltsPressOneStepInFive) {
  TiltPulse pulse;
  EXPECT_EQ(pattern(pulse, 1, 0.0f, 20), "X...X....X....X....X");
  // A new direction presses at once.
  EXPECT_EQ(pattern(pulse, -1, 0.0f, 6), "X...X.");
  EXPECT_EQ(pattern(pulse, 1, 1.0f, 10), "XXXXXXXXXX");
  EXPECT_EQ(pattern(pulse, 1, 0.5f, 5), "XX.XX");
  // No direction never presses; without pulsing a direction always does.
  EXPECT_EQ(pattern(pulse, 0, 1.0f, 3), "...");
  EXPECT_EQ(pattern(pulse, -1, 0.0f, 4, false), "XXXX");
}

}  // namespace
}  // namespace velmora::gpu
