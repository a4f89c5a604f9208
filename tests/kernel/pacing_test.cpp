// Pacing against a fake monotonic clock: the kernel's sleeps move it.

#include "kernel_fixture.h"

namespace tandril::test {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TimePoint pacing_fake_now{};
std::vector<i64> sleeps;  // microseconds asked for, in order
u64 pacing_wait_ns = 0;
double pace_ms = 0;
bool fast_loading = false;
bool pacing_unthrottled = false;

i64 us_since(TimePoint base) { return std::chrono::duration_cast<microseconds>(pacing_fake_now - base).count(); }

class PacingTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    pacing_fake_now = TimePoint{} + std::chrono::hours(1);
    sleeps.clear();
    pacing_wait_ns = 0;
    pace_ms = 0;
    fast_loading = false;
    pacing_unthrottled = false;
    KernelServices& s = kernel_services();
    set_steady_clock([] { return pacing_fake_now; });
    s.sleep_until = [](TimePoint target) {
      sleeps.push_back(std::chrono::duration_cast<microseconds>(target - pacing_fake_now).count());
      if (target > pacing_fake_now) pacing_fake_now = target;
    };
    s.add_pacing_wait = [](u64 ns) { pacing_wait_ns += ns; };
    s.note_pace_ms = [](double ms) { pace_ms += ms; };
    s.fast_loading_active = [] { return fast_loading; };
    s.unthrottled = [] { return pacing_unthrottled; };
    kernel().no_render = false;  // paced
  }

  // Virtual time moves by us while real time moves by work_us.
  void step(u64 us, i64 work_us = 0) {
    pacing_fake_now += microseconds(work_us);
    kernel().advance_clock(kernel().clock + us);
  }
};

TEST_F(PacingTest, SleepsOnlyWhileAheadAndAtMost100Milliseconds) {
  step(10);  // anchors
  EXPECT_TRUE(kernel().pacing_anchored);
  EXPECT_TRUE(sleeps.empty());
  step(999);
  EXPECT_TRUE(sleeps.empty());  // less than 1000 us ahead
  step(1);
  EXPECT_EQ(sleeps, std::vector<i64>{1000});
  step(300000);
  EXPECT_EQ(sleeps.back(), 100000);  // capped
  step(1);
  EXPECT_EQ(sleeps.back(), 100000);
  EXPECT_EQ(pacing_wait_ns, 201000000u);
  EXPECT_NEAR(pace_ms, 201.0, 0.001);
}

TEST_F(PacingTest, VirtualTimeStaysWithinBoundsOfRealTime) {
  step(0 + 1);
  const TimePoint real_start = pacing_fake_now;
  const u64 virtual_start = kernel().clock;
  for (int frame = 0; frame < 600; ++frame) {
    step(16683, 3000);  // a frame of virtual time costs 3 ms of real time
    const i64 lead = static_cast<i64>(kernel().clock - virtual_start) - us_since(real_start);
    ASSERT_GE(lead, 0) << frame;
    ASSERT_LT(lead, 1000) << frame;  // it slept the lead away
  }
  EXPECT_EQ(sleeps.size(), 600u);
}

TEST_F(PacingTest, ReanchorsWhenFarBehind) {
  step(1);
  pacing_fake_now += milliseconds(200);
  step(1000);  // 199 ms behind: re-anchor, no race to catch up
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(kernel().pacing_virtual_base, kernel().clock);
  EXPECT_EQ(kernel().pacing_real_base, pacing_fake_now);
  step(5000);
  EXPECT_EQ(sleeps, std::vector<i64>{5000});

  pacing_fake_now += milliseconds(50);  // 50 ms behind: keeps its base and catches up
  step(1000);
  EXPECT_NE(kernel().pacing_virtual_base, kernel().clock);
  EXPECT_EQ(sleeps.size(), 1u);
}

TEST_F(PacingTest, FastLoadingAllowsSixteenTimesRealTime) {
  step(1);
  fast_loading = true;
  step(1);  // the mode changed: anchors again
  EXPECT_EQ(kernel().pacing_virtual_base, kernel().clock);
  step(16000000, 1000000);  // 16 s of virtual time in 1 s of real time
  EXPECT_TRUE(sleeps.empty());
  fast_loading = false;
  step(1);
  step(16000000, 1000000);
  EXPECT_EQ(sleeps, std::vector<i64>{100000});
}

TEST_F(PacingTest, HookGetsTheTargetAndMayUseTheTime) {
  std::vector<TimePoint> targets;
  kernel().pacing_hook = [&](TimePoint target) {
    targets.push_back(target);
    pacing_fake_now += microseconds(3000);  // presents a frame
  };
  step(1);
  const TimePoint before = pacing_fake_now;
  step(5000);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0], before + microseconds(5000));
  EXPECT_EQ(sleeps, std::vector<i64>{2000});  // what the hook left
  EXPECT_EQ(pacing_wait_ns, 2000000u);
  EXPECT_NEAR(pace_ms, 5.0, 0.001);

  kernel().pacing_hook = [&](TimePoint target) { pacing_fake_now = target + microseconds(10); };
  step(5000);
  EXPECT_EQ(sleeps.size(), 1u);  // nothing left to sleep
}

TEST_F(PacingTest, HoldSkipsSmallLeads) {
  step(1);
  kernel().pacing_hold = true;
  step(50000);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(kernel().pacing_hold);
  step(110000);  // 160 ms ahead: the hold gives way
  EXPECT_FALSE(kernel().pacing_hold);
  EXPECT_EQ(sleeps, std::vector<i64>{100000});
}

TEST_F(PacingTest, UnthrottledNeverSleepsExceptForHostPolls) {
  step(1);
  pacing_unthrottled = true;
  step(500000);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_FALSE(kernel().pacing_anchored);

  // A thread in a host wait: each clock step sleeps up to 1 ms of real time.
  start_main(0x08A00000);
  const i32 waiter = spawn("poller", 0x08A00000, 40);
  ThreadRecord* t = kernel().find_thread(waiter);
  t->state = kThreadWaiting;
  t->wait.kind = kWaitHost;
  step(300);
  step(5000);
  EXPECT_EQ(sleeps, (std::vector<i64>{300, 1000}));
}

}  // namespace
}  // namespace tandril::test
