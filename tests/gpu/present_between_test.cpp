// The scheduling of presents between game frames, on a fake steady clock
// that the sleeps and the presents move: how present_at sleeps up to the
// kernel's deadline and presents what falls due, and how the renderer's own
// ticks stop after half a game-frame period of presenting. A stand-in takes
// the place of the present itself, so no device is needed.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/clock.h"
#include "gpu/renderer_impl.h"
#include "kernel/threads/kernel.h"

namespace velmora::gpu {
namespace {

using Impl = VulkanRenderer::Impl;
using std::chrono::microseconds;

tandril::TimePoint fake_now{};
int sleeps = 0;
std::int64_t present_cost_us = 0;  // how long each present takes
std::vector<std::int64_t> presented_at_us;

std::int64_t now_us() { return std::chrono::duration_cast<microseconds>(fake_now.time_since_epoch()).count(); }

class PresentScheduling : public ::testing::Test {
 protected:
  void SetUp() override {
    vblanks = static_cast<std::uint32_t>(std::lround(60.0 / game_frame_rate()));
    set_vblanks_per_game_frame(2);  // a 33,366 us game frame
    fake_now = tandril::TimePoint{} + std::chrono::hours(1);
    sleeps = 0;
    present_cost_us = 0;
    presented_at_us.clear();
    tandril::set_steady_clock([] { return fake_now; });
    tandril::kernel_services().sleep_until = [](tandril::TimePoint target) {
      ++sleeps;
      if (target > fake_now) fake_now = target;
    };
    impl.ready = true;
    impl.present_stand_in = [](Impl&, const PresentDue&, bool) {
      presented_at_us.push_back(now_us());
      fake_now += microseconds(present_cost_us);
      return true;
    };
  }
  void TearDown() override {
    tandril::set_steady_clock(nullptr);
    tandril::kernel_services().sleep_until = nullptr;
    set_vblanks_per_game_frame(vblanks);
  }

  // A flip now with presents every interval_us, as end_frame makes it.
  void flip(double interval_us) {
    impl.schedule.set_ratio(static_cast<double>(game_frame_period()) / interval_us);
    impl.schedule.on_flip(now_us(), now_us());
    impl.present_pending = true;
    impl.tick_budget_ns = 0;
  }
  std::int64_t next_us() const { return impl.schedule.next_present().value_or(-1); }

  Impl impl;
  std::uint32_t vblanks = 2;
};

TEST_F(PresentScheduling, PresentAtSleepsUntilEachMomentBeforeTheDeadline) {
  flip(8000.0);
  const std::int64_t first = next_us();
  ASSERT_GT(first, now_us());

  // A deadline before the next moment: back at once.
  impl.present_at((first - 1) * 1000);
  EXPECT_EQ(sleeps, 0);
  EXPECT_TRUE(presented_at_us.empty());

  // 40 ms from a millisecond before the first moment: five presents 8 ms
  // apart, each after a sleep; the sixth would fall after the deadline.
  fake_now = tandril::TimePoint(microseconds(first - 1000));
  impl.present_at((now_us() + 40000) * 1000);
  ASSERT_EQ(presented_at_us.size(), 5u);
  for (std::size_t i = 0; i < presented_at_us.size(); ++i) EXPECT_EQ(presented_at_us[i], first + 8000 * i) << i;
  EXPECT_GE(sleeps, 5);
  EXPECT_EQ(next_us(), first + 40000);

  // Nothing pending: no present and no sleep.
  impl.clear_pending_present();
  sleeps = 0;
  impl.present_at((now_us() + 40000) * 1000);
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(presented_at_us.size(), 5u);
  EXPECT_FALSE(impl.schedule.next_present().has_value());
}

TEST_F(PresentScheduling, TicksStopAfterHalfAGameFramePeriod) {
  struct Case {
    std::int64_t cost_us;
    std::size_t made;  // presents before the first one dropped
  };
  // Just over a quarter period each: the third is dropped. Exactly half a
  // period in all still presents.
  for (const Case c : {Case{8342, 2}, Case{16683, 2}, Case{8341, 3}}) {
    SCOPED_TRACE(c.cost_us);
    presented_at_us.clear();
    impl.interpolation_stats = InterpolationStats{};
    present_cost_us = c.cost_us;
    flip(4000.0);
    // A tick before the first moment presents nothing and costs nothing.
    EXPECT_FALSE(impl.present_tick(now_us() * 1000, true));
    std::size_t made = 0;
    while (impl.interpolation_stats.over_budget == 0 && made < 10) {
      fake_now = tandril::TimePoint(microseconds(std::max(now_us(), next_us())));
      if (impl.present_tick(now_us() * 1000, false)) ++made;
    }
    EXPECT_EQ(made, c.made);
    EXPECT_EQ(impl.interpolation_stats.over_budget, 1u);
    // The dropped present was taken off the schedule: the next one is later.
    EXPECT_GT(next_us(), now_us());
    EXPECT_EQ(impl.acquire_timeout_ns, kPresentAcquireTimeoutNs);
  }
}

TEST_F(PresentScheduling, TicksPresentWithoutWaitingForTheDisplay) {
  impl.present_stand_in = [](Impl& r, const PresentDue&, bool report) {
    presented_at_us.push_back(static_cast<std::int64_t>(r.acquire_timeout_ns));
    return report;
  };
  flip(8000.0);
  fake_now = tandril::TimePoint(microseconds(next_us()));
  EXPECT_TRUE(impl.present_tick(now_us() * 1000, true));
  fake_now = tandril::TimePoint(microseconds(next_us()));
  impl.present_at((now_us() + 1) * 1000);
  EXPECT_EQ(presented_at_us, (std::vector<std::int64_t>{0, static_cast<std::int64_t>(kPresentAcquireTimeoutNs)}));
}

}  // namespace
}  // namespace velmora::gpu
