// The stall watchdog against a fake millisecond clock: threshold parsing, the
// pad ring, and the reports of the idle observer and of the thread's pass.

#include "kernel/diagnostics/stall_watchdog.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "base/switches.h"
#include "kernel/diagnostics/diagnostics.h"
#include "kernel_fixture.h"

namespace tandril::test {
namespace {

i64 fake_ms = 1000000;

void use_fake_clock() {
  set_steady_clock([] { return TimePoint(std::chrono::milliseconds(fake_ms)); });
}

TEST(StallThreshold, Parsing) {
  const struct {
    const char* text;
    i64 ms;
  } cases[] = {{nullptr, 5000}, {"", 5000}, {"off", 0},     {"2.5", 2500}, {"0", 0},
               {"-3", 0},       {"abc", 0}, {"10s", 10000}, {"0.0004", 0}, {"nan", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_stall_threshold(c.text), c.ms) << (c.text != nullptr ? c.text : "(unset)");
  }
  EXPECT_GT(parse_stall_threshold("inf"), i64{1} << 40);  // huge but finite
}

TEST(StallOff, NothingIsRecordedOrReported) {
  setenv("FARROW_STALL_WATCHDOG", "off", 1);
  use_fake_clock();
  EXPECT_EQ(stall_watchdog_ms(), 0);
  // The idle observer stays: it runs the window's hook (see below).
  install_kernel_diagnostics();
  EXPECT_NE(kernel_services().stall_check_idle, nullptr);
  stall_heartbeat();
  stall_record_pad(0x4000);
  stall_set_state(true);
  const StallHeartbeat& h = stall_heartbeat_record();
  EXPECT_EQ(h.frame_count.load(), 0);
  EXPECT_EQ(h.pad_count.load(), 0);
  EXPECT_FALSE(h.paused.load());
  EXPECT_EQ(stall_thread_pass(fake_ms + 100000), "");
}

class StallTest : public KernelTest {
 protected:
  void SetUp() override {
    unsetenv("FARROW_STALL_WATCHDOG");  // 5000 ms
    KernelTest::SetUp();
    use_fake_clock();
  }
  // Frames as the heartbeat records them, without starting the thread.
  void frames(i64 count, i64 last_ms) {
    StallHeartbeat& h = stall_heartbeat_record();
    h.frame_count.store(count);
    h.last_frame_ms.store(last_ms);
  }
};

TEST_F(StallTest, PadRingKeepsOnlyChanges) {
  fake_ms = 1000;
  stall_record_pad(0x0);
  fake_ms = 1100;
  stall_record_pad(0x4000);
  fake_ms = 1200;
  stall_record_pad(0x4000);
  fake_ms = 1300;
  stall_record_pad(0x0);
  EXPECT_EQ(stall_heartbeat_record().pad_count.load(), 2);
  EXPECT_EQ(stall_pad_history(1500),
            "[stall] last pad words handed to the game (newest first; only changes are kept): 0x0@-200ms "
            "0x4000@-400ms");
}

TEST_F(StallTest, PadHistoryListsTheNewest16) {
  for (u32 i = 1; i <= 20; ++i) {
    fake_ms = 1000 + i;
    stall_record_pad(i * 0x10);
  }
  const std::string line = stall_pad_history(2000);
  EXPECT_NE(line.find(": 0x140@-980ms 0x130@-981ms"), std::string::npos) << line;
  EXPECT_NE(line.find(" 0x50@-995ms"), std::string::npos) << line;
  EXPECT_EQ(line.find(" 0x40@"), std::string::npos) << line;
  std::size_t entries = 0;
  for (std::size_t at = line.find(" 0x"); at != std::string::npos; at = line.find(" 0x", at + 1)) ++entries;
  EXPECT_EQ(entries, 16u);
}

TEST_F(StallTest, NoReportBeforeTheFirstFrameOrWhilePaused) {
  EXPECT_EQ(stall_thread_pass(1000000), "");
  EXPECT_EQ(stall_idle_pass(kernel(), 1000000), "");
  frames(5, 1000);
  fake_ms = 1000;
  stall_set_state(true);
  EXPECT_EQ(stall_thread_pass(900000), "");
  stall_set_state(false);
  EXPECT_EQ(stall_heartbeat_record().last_frame_ms.load(), 1000);
  EXPECT_EQ(stall_thread_pass(5999), "");
  EXPECT_NE(stall_thread_pass(6000), "");
}

TEST_F(StallTest, ThreadReportsOncePerStallAndEvery30Seconds) {
  frames(12, 10000);
  stall_record_pad(0x8);
  EXPECT_EQ(stall_thread_pass(15500),
            "[stall] no frame for 5.5 s after 12 frames; the scheduler never went idle\n"
            "[stall] last pad words handed to the game (newest first; only changes are kept): 0x8@-" +
                std::to_string(15500 - fake_ms) + "ms\n");
  EXPECT_EQ(stall_thread_pass(16500), "");
  EXPECT_EQ(stall_thread_pass(45499), "");
  EXPECT_NE(stall_thread_pass(45500), "");
  frames(13, 50000);  // one more frame, then a new stall
  EXPECT_EQ(stall_thread_pass(54999), "");
  EXPECT_NE(stall_thread_pass(55000), "");
}

TEST_F(StallTest, StallWhileEveryThreadWaitsIsReportedFromTheIdleLoop) {
  install_kernel_diagnostics();
  ASSERT_NE(kernel_services().stall_check_idle, nullptr);
  static int hook_runs;
  hook_runs = 0;
  stall_set_hook([] { ++hook_runs; });
  kernel().semaphores[900] = Semaphore{"nobody_signals", 0, 0, 1, {}};
  start_main(0x08804000);
  kernel().semaphores[900].waiters.push_back(kernel().current_uid);  // as the wait handler queues it
  frames(3, 1000);
  fake_ms = 7000;

  WaitRecord wait;
  wait.kind = kWaitSema;
  wait.object = 900;
  wait.count_or_pattern = 1;
  ::testing::internal::CaptureStderr();
  kernel().block(ctx(), std::move(wait), 0);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.rfind("[stall] no frame for 6 s after 3 frames, and no guest thread can run. The emulated PSP:\n"
                      "[stall] clock 0 us, next vblank 16683 us, vblanks 0",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find(" 'module_start' waiting prio 32 pc "), std::string::npos) << out;
  EXPECT_NE(out.find(" waits sema object 900 value 0x00000001 mode 0 (sema 'nobody_signals' count 0/1, 1 waiting)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n[stall] last pad words handed to the game (newest first; only changes are kept):\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(hook_runs, 1);
  EXPECT_TRUE(runtime->stopped());  // nothing pending: the deadlock stop follows

  // The thread's report of the same stall sees the idle loop.
  EXPECT_EQ(stall_thread_pass(7200).rfind(
                "[stall] no frame for 6.2 s after 3 frames; the scheduler last went idle 200 ms ago\n", 0),
            0u);

  // Within 100 ms the hook is not run again; the report waits 30 s.
  EXPECT_EQ(stall_idle_pass(kernel(), 7050), "");
  EXPECT_EQ(hook_runs, 1);
  EXPECT_EQ(stall_idle_pass(kernel(), 7100), "");
  EXPECT_EQ(hook_runs, 2);
  EXPECT_EQ(stall_idle_pass(kernel(), 36999), "");
  EXPECT_NE(stall_idle_pass(kernel(), 37000), "");
}

// The hook keeps the window answering whenever the scheduler idles, at most
// every 100 ms: before the first frame, below the threshold, during a stall,
// and with the watchdog off; a report comes only with a stall.
TEST(StallHook, RunsEvery100MsWhileIdleWhateverTheStall) {
  const struct {
    const char* name;
    const char* watchdog;  // FARROW_STALL_WATCHDOG, null: unset (5 s)
    i64 frames;
    i64 last_frame_ms;
    bool reported;  // at the first pass
  } cases[] = {
      {"before the first frame", nullptr, 0, 0, false},
      {"1 s after a frame", nullptr, 3, 999000, false},
      {"stalled 6 s", nullptr, 3, 994000, true},
      {"watchdog off, stalled 6 s", "off", 3, 994000, false},
      {"watchdog off, no frame yet", "off", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.watchdog != nullptr) {
      setenv("FARROW_STALL_WATCHDOG", c.watchdog, 1);
    } else {
      unsetenv("FARROW_STALL_WATCHDOG");
    }
    velmora::reset_cached_switches();
    reset_stall_watchdog();
    fake_ms = 1000000;
    use_fake_clock();
    StallHeartbeat& h = stall_heartbeat_record();
    h.frame_count.store(c.frames);
    h.last_frame_ms.store(c.last_frame_ms);
    EXPECT_EQ(stall_in_progress(), c.reported);
    static int runs;
    runs = 0;
    stall_set_hook([] { ++runs; });
    EXPECT_EQ(!stall_idle_pass(Kernel::instance(), fake_ms).empty(), c.reported);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(stall_idle_pass(Kernel::instance(), fake_ms + 99), "");
    EXPECT_EQ(runs, 1);
    stall_idle_pass(Kernel::instance(), fake_ms + 100);
    EXPECT_EQ(runs, 2);
    stall_idle_pass(Kernel::instance(), fake_ms + 250);
    EXPECT_EQ(runs, 3);
  }
  unsetenv("FARROW_STALL_WATCHDOG");
}

TEST_F(StallTest, HeartbeatCountsFrames) {
  fake_ms = 2000;
  stall_heartbeat();
  fake_ms = 2016;
  stall_heartbeat();
  const StallHeartbeat& h = stall_heartbeat_record();
  EXPECT_EQ(h.frame_count.load(), 2);
  EXPECT_EQ(h.last_frame_ms.load(), 2016);
}

// The first heartbeat starts the watchdog thread; the program's end stops it
// and waits for it, so no pass runs while the program's statics are
// destroyed, and no later heartbeat starts another until a reset.
TEST_F(StallTest, TheProgramsEndStopsTheThreadAndWaitsForIt) {
  stall_heartbeat();
  StallHeartbeat& h = stall_heartbeat_record();
  EXPECT_TRUE(h.thread.joinable());
  stop_stall_watchdog();
  EXPECT_FALSE(h.thread.joinable());
  h.frame_count.store(0);
  stall_heartbeat();
  EXPECT_FALSE(h.thread.joinable());
  stop_stall_watchdog();  // again: nothing left to stop
  reset_stall_watchdog();
  stall_heartbeat();
  EXPECT_TRUE(h.thread.joinable());
  stop_stall_watchdog();
  reset_stall_watchdog();
}

}  // namespace
}  // namespace tandril::test
