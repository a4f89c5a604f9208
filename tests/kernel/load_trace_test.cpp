// The load trace's windows and the fast-loading decision, against a fake
// monotonic clock and a hand-moved virtual clock.

#include "kernel/diagnostics/load_trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "app/builtin_profile.h"
#include "core/game_profile.h"
#include "kernel/diagnostics/diagnostics.h"
#include "kernel/io/io_state.h"
#include "kernel/threads/fast_loading.h"
#include "kernel/threads/kernel.h"
#include "test_environment.h"

namespace tandril {
namespace {

// Both fixtures share this time and nothing sets it back between tests, so the expected lines can
// only depend on differences of real time, not on its value.
TimePoint fake_now = TimePoint{} + std::chrono::hours(1);

// The time is given as a double so that parts of a millisecond, such as the 0.4 and 9.6 used
// below, survive the cast to the clock's ticks.
void advance_real(double ms) {
  fake_now += std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double, std::milli>(ms));
}

// The clock is a function that reads fake_now at each call, so advance_real takes effect without
// installing it again. Real time stands still unless a test moves it, which makes the printed
// milliseconds exact.
class LoadTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("FARROW_TRACE_LOAD", "1", 1);
    set_steady_clock([] { return fake_now; });
  }
};

// Not a LoadTraceTest, because that fixture would set the variable this test needs unset. It
// checks both layers: the installer leaves the hooks null, and the trace functions print nothing
// even when called directly.
TEST(LoadTraceOff, NothingIsCountedOrPrinted) {
  unsetenv("FARROW_TRACE_LOAD");
  set_steady_clock([] { return fake_now; });
  install_kernel_diagnostics();
  EXPECT_EQ(kernel_services().phase, nullptr);
  EXPECT_EQ(kernel_services().vblank_report, nullptr);
  EXPECT_EQ(io_read_reports().disc_bytes, nullptr);
  EXPECT_NE(io_read_reports().disc_read, nullptr);  // fast loading listens all the same
  ::testing::internal::CaptureStdout();
  loadtrace_vblank(0);
  loadtrace_note_disc(4096);
  loadtrace_phase("main");
  advance_real(1000);
  // By now a full second has passed on both clocks, four times the 250 ms that are enough to close
  // a window in the next test.
  loadtrace_vblank(1000000);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// Real time adds up to 180 + 60 + 0.4 + 9.6 = 250 ms. Idle collects 60 + 9.6 = 69.6 ms from two
// separate stretches and prints as 70, while the 0.4 ms of interrupt are too short to be listed.
TEST_F(LoadTraceTest, WindowLineAndPhaseText) {
  install_kernel_diagnostics();
  EXPECT_EQ(kernel_services().phase, &loadtrace_phase);
  ::testing::internal::CaptureStdout();
  loadtrace_vblank(1000000);  // starts the window
  loadtrace_phase("main");
  advance_real(180);
  loadtrace_phase("idle");
  advance_real(60);
  loadtrace_phase("interrupt");
  advance_real(0.4);
  loadtrace_phase("idle");
  advance_real(9.6);
  // Together 9,096 bytes, or 8.88 KiB, which print as 8KiB: the size is cut to whole KiB, and the
  // number after the slash counts the reads.
  loadtrace_note_disc(4096);
  loadtrace_note_disc(5000);
  loadtrace_note_ms0(2048);
  for (int i = 0; i < 3; ++i) loadtrace_note_flip();
  loadtrace_note_pace(12.4);
  // Of the three levels the line shows the highest, 3000, followed by how many were noted.
  loadtrace_note_audio(100);
  loadtrace_note_audio(3000);
  loadtrace_note_audio(5);
  loadtrace_vblank(1300000);
  // No phase is announced here, so the time goes to idle, the phase still current when the first
  // window closed. The counters start again from zero, but t runs on to 0.50 s. The window closes
  // with only 100 ms of emulated time, so its length is measured in real time.
  advance_real(250);
  loadtrace_vblank(1400000);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[loadtrace] t=0.25s real=250ms emu=300ms flips=3 disc=8KiB/2 ms0=2KiB pace=12ms audio=3000/3 | main=180 "
            "idle=70\n"
            "[loadtrace] t=0.50s real=250ms emu=100ms flips=0 disc=0KiB/0 ms0=0KiB pace=0ms audio=0/0 | idle=250\n");
}

// The phases a to f get 10 to 60 ms and idle gets 100, in all 310 ms. The list is sorted by
// falling time and cut after five, so b with 20 and a with 10 drop out. The window is longer than
// 250 ms because a line is printed only at a vblank, and none comes earlier.
TEST_F(LoadTraceTest, OnlyTheFiveLargestPhases) {
  ::testing::internal::CaptureStdout();
  loadtrace_vblank(0);
  const char* names[] = {"a", "b", "c", "d", "e", "f"};
  double ms = 10;
  for (const char* name : names) {
    loadtrace_phase(name);
    advance_real(ms);
    ms += 10;
  }
  loadtrace_phase("idle");
  advance_real(100);
  loadtrace_vblank(250000);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[loadtrace] t=0.31s real=310ms emu=250ms flips=0 disc=0KiB/0 ms0=0KiB pace=0ms audio=0/0 | idle=100 "
            "f=60 e=50 d=40 c=30\n");
}

// ---- Fast loading ----

bool adhoc = false;
// Like adhoc above, these are the answers of the queries that the fixture installs. The lambdas
// read them at each call, so a test changes a condition by assigning to the variable.
bool movie = false;
bool menu = false;
bool unthrottled = false;

// Standard output is captured from SetUp to TearDown. A test that takes the text with output()
// ends that capture and has to call recapture() before it finishes, or TearDown has no capture to
// read.
class FastLoadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adhoc = movie = menu = unthrottled = false;
    // Fast loading belongs to runs with a renderer: the tests' headless
    // default would turn it off.
    velmora::testing_support::set_environment("FARROW_NO_RENDER", nullptr);
    set_steady_clock([] { return fake_now; });
    kernel_services().unthrottled = [] { return unthrottled; };
    FastLoadingQueries& q = fast_loading_queries();
    q.adhoc_active = [] { return adhoc; };
    q.movie_active = [] { return movie; };
    q.menu_open = [] { return menu; };
    ::testing::internal::CaptureStdout();
  }
  void TearDown() override {
    const std::string rest = ::testing::internal::GetCapturedStdout();
    // Unless a test sets expected_rest, this demands that nothing was printed since the last
    // recapture, so a stray report line fails the test.
    EXPECT_EQ(rest, expected_rest);
  }

  std::string output() { return ::testing::internal::GetCapturedStdout(); }
  void recapture() { ::testing::internal::CaptureStdout(); }

  // Moves the virtual clock to us and real time by real_ms, then a vblank.
  void vblank_at(u64 us, double real_ms = 0) {
    // The clock has to move before the call, since fast_loading_vblank takes no time argument.
    // Note that us is an absolute time while real_ms is a step.
    Kernel::instance().clock = us;
    advance_real(real_ms);
    fast_loading_vblank();
  }
  void read_at(u64 us) {
    Kernel::instance().clock = us;
    fast_loading_note_disc_read();
  }

  std::string expected_rest;
};

// The only read is at 100,000 us. The vblank at 600,000 is exactly half a second later and keeps
// fast loading on, so the limit is inclusive.
TEST_F(FastLoadingTest, ReadsKeepItOnForHalfASecond) {
  vblank_at(1000);
  EXPECT_FALSE(fast_loading_active());
  EXPECT_EQ(fast_loading_reason(), kFastReasonReadsStopped);
  read_at(100000);
  vblank_at(100000);
  EXPECT_TRUE(fast_loading_active());
  EXPECT_EQ(fast_loading_reason(), kFastReasonNone);
  vblank_at(600000, 200);  // exactly 500,000 us after the read still counts
  EXPECT_TRUE(fast_loading_active());
  EXPECT_EQ(output(), "");
  recapture();
  // The stretch ran from the vblank at 100,000 to this one, 3,000 ms of game time, against 200 +
  // 800 ms of real time, which leaves 2,000 ms saved.
  vblank_at(3100001, 800);
  EXPECT_FALSE(fast_loading_active());
  EXPECT_EQ(fast_loading_reason(), kFastReasonReadsStopped);
  EXPECT_EQ(output(),
            "[load] fast 3000 ms of game time in 1000 ms real, 2000 ms saved (reads stopped; 2.0 s saved so far)\n");
  recapture();
}

TEST_F(FastLoadingTest, SoundStopsItAtOnceAndHoldsItOff) {
  read_at(0);
  vblank_at(10000);
  ASSERT_TRUE(fast_loading_active());
  EXPECT_TRUE(fast_loading_update(0));  // silent: left out of the mix
  EXPECT_TRUE(fast_loading_active());
  Kernel::instance().clock = 20000;
  advance_real(50);
  // Sound does not wait for a vblank: the update itself ends the stretch that began at 10,000 us.
  // That is 10 ms of game time in 50 ms real, and the loss of 40 ms is reported as 0 saved.
  EXPECT_FALSE(fast_loading_update(1));
  EXPECT_FALSE(fast_loading_active());
  EXPECT_EQ(fast_loading_reason(), kFastReasonSound);
  EXPECT_EQ(output(), "[load] fast 10 ms of game time in 50 ms real, 0 ms saved (sound; 0.0 s saved so far)\n");
  recapture();
  EXPECT_FALSE(fast_loading_update(0));  // silent buffers are mixed while it is off
  read_at(200000);
  vblank_at(200000);
  EXPECT_FALSE(fast_loading_active());
  EXPECT_EQ(fast_loading_reason(), kFastReasonSound);
  read_at(269999);
  vblank_at(269999);  // 249,999 us after the sound
  EXPECT_FALSE(fast_loading_active());
  // Exactly 250,000 us after the sound at 20,000 the hold is over; one microsecond earlier it
  // still applied.
  read_at(270000);
  vblank_at(270000);
  EXPECT_TRUE(fast_loading_active());
  Kernel::instance().clock = 270000;
  fast_loading_set_button_held(true);
  vblank_at(280000);
  EXPECT_EQ(fast_loading_reason(), kFastReasonButtonHeld);
  EXPECT_EQ(output(), "[load] fast 10 ms of game time in 0 ms real, 10 ms saved (button held; 0.0 s saved so far)\n");
  recapture();
}

// The one read at 0 stays recent enough for the whole test, so each refusal comes from the
// condition being set. With three conditions true at once, ad hoc wins over movie and movie over
// menu.
TEST_F(FastLoadingTest, ReasonsInTheirOrder) {
  read_at(0);
  adhoc = movie = menu = true;
  vblank_at(1000);
  EXPECT_EQ(fast_loading_reason(), kFastReasonAdhoc);
  adhoc = false;
  vblank_at(2000);
  EXPECT_EQ(fast_loading_reason(), kFastReasonMovie);
  movie = false;
  vblank_at(3000);
  EXPECT_EQ(fast_loading_reason(), kFastReasonMenu);
  menu = false;
  // Static, so that the pointer handed over stays valid for as long as the profile is installed;
  // passing null afterwards takes it out again.
  static velmora::GameProfile profile = velmora::builtin_game_profile();
  profile.loading_hook = [] { return false; };
  velmora::set_game_profile_for_testing(&profile);
  vblank_at(4000);
  EXPECT_EQ(fast_loading_reason(), kFastReasonProfile);
  velmora::set_game_profile_for_testing(nullptr);
  unthrottled = true;
  vblank_at(5000);
  EXPECT_EQ(fast_loading_reason(), kFastReasonOff);
  EXPECT_FALSE(fast_loading_active());
  unthrottled = false;
  fast_loading_queries().setting = [] { return false; };
  vblank_at(6000);
  EXPECT_EQ(fast_loading_reason(), kFastReasonOff);
  // SetUp does not touch this query, so leaving it in place would switch fast loading off in later
  // tests too.
  fast_loading_queries().setting = nullptr;
  vblank_at(7000);
  EXPECT_TRUE(fast_loading_active());
  menu = true;
  vblank_at(8000, 4);
  EXPECT_EQ(output(), "[load] fast 1 ms of game time in 4 ms real, 0 ms saved (menu; 0.0 s saved so far)\n");
  recapture();
}

// Disc reads alone start fast loading only while no sound plays and no
// button is held: the audio output and the pad sampling feed those two.
TEST_F(FastLoadingTest, StartsOnlyWithoutSoundAndWithoutAHeldButton) {
  struct Case {
    const char* name;
    bool button_held;
    i32 sound_level;    // of a buffer 100 ms of game time before the vblank; 0: silent
    bool active;
    u32 reason;
  };
  // The third row sets both conditions and shows that a held button is reported ahead of sound.
  const Case cases[] = {
      {"button held", true, 0, false, kFastReasonButtonHeld},
      {"sound playing", false, 1200, false, kFastReasonSound},
      {"both", true, 1200, false, kFastReasonButtonHeld},
      {"neither", false, 0, true, kFastReasonNone},
  };
  u64 now = 1000000;
  for (const Case& c : cases) {
    // Each case starts a second later, well past the last sound.
    now += 1000000;
    fast_loading_set_button_held(c.button_held);
    Kernel::instance().clock = now - 100000;
    // The sound lies 100,000 us before the vblank, well within the 250,000 us hold. A level of 0
    // goes through the same call but does not start a hold.
    fast_loading_update(c.sound_level);
    read_at(now);
    vblank_at(now);
    EXPECT_EQ(fast_loading_active(), c.active) << c.name;
    EXPECT_EQ(fast_loading_reason(), c.reason) << c.name;
  }
  // Pressing a button stops the stretch at the next vblank.
  fast_loading_set_button_held(true);
  // One frame of about 59.94 Hz later. The 16.683 ms round to 17, and as real time stood still all
  // of it counts as saved.
  vblank_at(now + 16683);
  EXPECT_FALSE(fast_loading_active());
  EXPECT_EQ(output(), "[load] fast 17 ms of game time in 0 ms real, 17 ms saved (button held; 0.0 s saved so far)\n");
  recapture();
}

// The index is the reason's number, so reordering the constants without the names fails here. The
// first number past the table answers a question mark.
TEST(FastLoadingNames, ReasonNames) {
  const char* expected[] = {"none",   "off",  "reads stopped",     "sound", "button held", "movie",
                            "ad hoc", "menu", "the game's profile"};
  for (u32 i = 0; i < 9; ++i) EXPECT_STREQ(fast_loading_reason_name(i), expected[i]);
  EXPECT_STREQ(fast_loading_reason_name(9), "?");
}

}  // namespace
}  // namespace tandril
