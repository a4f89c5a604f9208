// The performance counters on a test clock: summaries and the "[perf] " line,
// the alternate switch, slow frames and stall kinds, the render split and the
// kernel's pacing report. PerfStats is process-wide and its switches are read
// once: each case runs in its own process and sets its switches first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/settings.h"
#include "base/clock.h"
#include "base/env.h"
#include "ge/perf_stats.h"
#include "kernel/threads/kernel.h"

namespace velmora::gpu {
namespace {

// Drives PerfStats on a hand-moved clock, so that every duration in the expected text is exact.
// The fixture installs fake_now, then each case moves fake_time through advance or frame, and
// frame reports a flip together with a matching virtual clock. Work added before a flip belongs to
// that flip's frame, and once 1000 ms have passed since the interval began, the flip that reaches
// this mark closes a summary. Cases check the summary fields or the captured output.
PerfTimePoint fake_time{};
PerfTimePoint fake_now() { return fake_time; }

constexpr std::uint64_t kMs = 1'000'000;  // nanoseconds

class PerfStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps cases that run at the same time out of each other's directories.
    dir_ = std::filesystem::path(FARROW_TEST_BINARY_DIR) / "test-tmp" / ("perf-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv(env_name("DATA_DIR").c_str(), dir_.string().c_str(), 1);
    fake_time = PerfTimePoint(std::chrono::seconds(1000));
    // The clock has to be in place before instance() runs, or the first interval would start on a
    // different time base.
    tandril::set_steady_clock(&fake_now);
    PerfStats::instance();  // intervals start now
    install_settings_services();
    ::testing::internal::CaptureStderr();  // whatever loading the settings says
    current_settings().performance = 3;    // log
    ::testing::internal::GetCapturedStderr();
  }

  void TearDown() override {
    tandril::set_steady_clock(nullptr);
    std::filesystem::remove_all(dir_);
  }

  static void set_switch(const char* name, const char* value) { ::setenv(env_name(name).c_str(), value, 1); }

  static void advance(double ms) {
    // The cast cuts to whole clock ticks, which lets callers pass fractions such as 40.1.
    fake_time += std::chrono::duration_cast<PerfClock::duration>(std::chrono::duration<double, std::milli>(ms));
  }

  // One flip ms after the last, the virtual clock keeping step.
  void frame(double ms, bool presented = true) {
    advance(ms);
    // Milliseconds to microseconds: 20.0 adds 20000. Both clocks move before the tick, so the flip
    // ends the time just added.
    clock_us_ += static_cast<std::uint64_t>(ms * 1000.0);
    PerfStats::frame_tick(clock_us_, presented);
  }

  // Frames of ms each, captured standard output.
  std::string frames(int count, double ms, void (*per_frame)() = nullptr) {
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < count; ++i) {
      // Runs before the flip, so its work counts towards the frame that the flip ends.
      if (per_frame != nullptr) per_frame();
      frame(ms);
    }
    return ::testing::internal::GetCapturedStdout();
  }

  std::filesystem::path dir_;
  std::uint64_t clock_us_ = 0;
};

TEST_F(PerfStatsTest, OneLinePerInterval) {
  const auto busy = [] {
    PerfStats::add_render_time(5 * kMs);
    PerfStats::add_pacing_wait(2 * kMs);
    PerfStats::count_list();
    for (int i = 0; i < 3; ++i) PerfStats::count_draw();
    PerfStats::add_host_draws(2);
  };
  // 49 * 20 = 980 ms is short of the interval, so there is no line and no valid summary yet.
  EXPECT_EQ(frames(49, 20.0, busy), "");
  EXPECT_FALSE(PerfStats::summary().valid);

  // The 50th flip is 1000 ms after the start. The virtual clock starts at the
  // first flip, so 980 virtual ms passed.
  const std::string line =
      "[perf] fps 50.0 game 51.0 speed 98% | frame avg 20.0 max 20.0 ms | guest 13.0 render 5.0 wait 2.0 ms | "
      "lists 50/s draws 3/2 | none 0x0 | gpu n/a\n";
  // Guest time is what remains of the frame: 20 - 5 - 2 = 13. Game speed uses virtual time: 50
  // flips in 0.98 s give 51.0, and 980 of 1000 ms give 98%.
  EXPECT_EQ(frames(1, 20.0, busy), line);
  const PerfSummary& s = PerfStats::summary();
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.count, 1u);
  EXPECT_DOUBLE_EQ(s.fps, 50.0);
  EXPECT_DOUBLE_EQ(s.pacing_wait_ms, 2.0);

  // The next interval counts its virtual time from the summary.
  EXPECT_EQ(frames(50, 20.0, busy),
            "[perf] fps 50.0 game 50.0 speed 100% | frame avg 20.0 max 20.0 ms | guest 13.0 render 5.0 wait 2.0 ms | "
            "lists 50/s draws 3/2 | none 0x0 | gpu n/a\n");

  // Overlay only: summaries but no lines.
  current_settings().performance = 1;
  EXPECT_EQ(frames(50, 20.0), "");
  // Summaries are numbered from 1 and go on being made when nothing is printed, so this is the
  // third.
  EXPECT_EQ(PerfStats::summary().count, 3u);
}

TEST_F(PerfStatsTest, OptionalParts) {
  PerfStats::set_display_info("mailbox", 1920, 1080, 144.0f);
  PerfStats::set_interpolation(60.0, 60.4);
  // frames takes a plain function pointer, so the lambda cannot capture; its counter is static
  // instead.
  const auto busy = [] {
    static int n = 0;
    // Alternates 4 and 6, so ten frames average 5.0 with a maximum of 6.0.
    PerfStats::add_gpu_time(++n % 2 == 0 ? 6.0 : 4.0);
    // 3 << 20 bytes are 3 MiB and 3 << 19 are 1.5 MiB.
    PerfStats::note_buffer_space(3 << 20, 3 << 19);
    PerfStats::count_pass();
    PerfStats::count_pass();
    PerfStats::count_cleared_pass();
    PerfStats::count_copy();
    PerfStats::add_overlay_time(kMs / 4);
  };
  std::string out = frames(10, 100.0, busy);
  EXPECT_NE(out.find(" | mailbox 1920x1080 144Hz | gpu 5.0 max 6.0 ms | interpolation 60 | space vertex 3.0 index 1.5 "
                     "MiB | passes 2.0 (1.0 cleared) copies 1.0 | overlay 0.25 ms\n"),
            std::string::npos)
      << out;

  // Rates of 60 and 60.4 printed as a single 60 above; with 120 the two differ enough to print as
  // "60 of 120".
  PerfStats::set_interpolation(60.0, 120.0);
  // busy goes on adding GPU times in this interval, yet the line must say n/a: the mark outweighs
  // them.
  PerfStats::mark_no_gpu_time();
  out = frames(10, 100.0, busy);
  EXPECT_NE(out.find(" 144Hz | gpu n/a | interpolation 60 of 120 | space"), std::string::npos) << out;

  // Nothing of the optional parts in a quiet interval but the display facts.
  PerfStats::set_interpolation(0.0, 0.0);
  // No work is added this time, so the pass, space and overlay parts vanish: they describe one
  // interval and do not carry over.
  out = frames(10, 100.0);
  EXPECT_NE(out.find("| mailbox 1920x1080 144Hz | gpu n/a\n"), std::string::npos) << out;
}

TEST_F(PerfStatsTest, AlternateSwitchFlipsEveryInterval) {
  set_switch("PERF_ALTERNATE", "gpudecode,decode");
  EXPECT_FALSE(perf_alternate(kAltGpuDecode));
  // Ten frames of 100 ms make one interval. The switch flips as it closes, and the printed state
  // is the one that holds from then on.
  std::string out = frames(10, 100.0);
  EXPECT_NE(out.find(" | alt on\n"), std::string::npos) << out;
  EXPECT_TRUE(perf_alternate(kAltGpuDecode));
  EXPECT_TRUE(perf_alternate(kAltDecode));
  // Not named in the switch, so it stays off even while the named ones are on.
  EXPECT_FALSE(perf_alternate(kAltDirect));
  out = frames(10, 100.0);
  EXPECT_NE(out.find(" | alt off\n"), std::string::npos) << out;
  EXPECT_FALSE(perf_alternate(kAltDecode));
}

TEST_F(PerfStatsTest, WithoutAlternateTheLineHasNoAltPart) {
  const std::string out = frames(10, 100.0);
  EXPECT_EQ(out.find("alt"), std::string::npos) << out;
  EXPECT_FALSE(perf_alternate(kAltDecode));
}

TEST(PerfAlternate, Names) {
  struct Case {
    const char* value;
    unsigned mask;
  };
  // Names are split at commas and must match exactly, in lower case and without spaces. In
  // "decode, alpha" the second name begins with a space and is skipped, which leaves bit 5 alone.
  // The eleven names together fill bits 0 to 10, giving 0x7FF.
  const Case cases[] = {
      {"gpudecode,decode", (1u << 9) | (1u << 5)},
      {"GPUDECODE", 0},
      {"decode ", 0},
      {"decode, alpha", 1u << 5},
      {"texturedecode", 1u << 10},
      {"direct,lookup,reuse,merge,store,decode,alpha,uploads,clearload,gpudecode,texturedecode", 0x7FF},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_perf_alternate(c.value), c.mask) << c.value;
}

TEST_F(PerfStatsTest, SlowFramesAndStallKinds) {
  set_switch("TRACE_STALLS", "1");
  set_switch("TRACE_STALLS_MS", "0");  // keeps 40 ms
  current_settings().performance = 0;
  ::testing::internal::CaptureStdout();
  // Exactly 40 ms is not slow, as a frame must exceed the threshold; the first line therefore
  // belongs to flip 2.
  frame(40.0);
  // The upload stall is taken out of render time and added to waiting: render 3 - 1 = 2, wait 1 +
  // 2 = 3, guest 40.1 - 2 - 3 = 35.1.
  PerfStats::add_stall(1 * kMs, StallKind::upload);
  PerfStats::add_render_time(3 * kMs);
  PerfStats::add_pacing_wait(2 * kMs);
  frame(40.1);
  PerfStats::add_gpu_time(3.5);
  // Kind time is named in the breakdown but is not waiting, so frame 3 still shows wait 0.0 and
  // guest 50.0.
  PerfStats::add_kind_time(StallKind::decode, kMs / 2);
  frame(50.0);
  // Brings the total to 1030.1 ms, which closes the interval and prints the stall averages over 4
  // frames, such as upload 1 / 4 = 0.25.
  frame(900.0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[slow-frame] 2 40.1 ms | guest 35.1 render 2.0 wait 3.0 ms | gpu(prev) n/a | upload 1.00 x1 pacing 2.00 "
            "x1\n"
            "[slow-frame] 3 50.0 ms | guest 50.0 render 0.0 wait 0.0 ms | gpu(prev) 3.5 ms | decode 0.50 x1\n"
            "[slow-frame] 4 900.0 ms | guest 900.0 render 0.0 wait 0.0 ms | gpu(prev) n/a | none\n"
            "[stalls] ms per frame over 4 frames: upload 0.25 max 1.00 x1 pacing 0.50 max 2.00 x1 decode 0.12 max "
            "0.50 x1\n");
}

TEST_F(PerfStatsTest, SlowFrameThresholdFromTheSwitch) {
  set_switch("TRACE_STALLS", "");
  set_switch("TRACE_STALLS_MS", "16.5");
  current_settings().performance = 0;
  ::testing::internal::CaptureStdout();
  // Equal to the threshold, so not reported; the next frame is 0.1 ms over and is.
  frame(16.5);
  frame(16.6);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[slow-frame] 2 16.6 ms | guest 16.6 render 0.0 wait 0.0 ms | gpu(prev) n/a | none\n");
}

TEST_F(PerfStatsTest, TextThresholdKeepsTheDefault) {
  set_switch("TRACE_STALLS", "1");
  set_switch("TRACE_STALLS_MS", "fast");
  current_settings().performance = 0;
  ::testing::internal::CaptureStdout();
  // Had the text been read as 0, both frames would be reported.
  frame(40.0);
  frame(39.0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
}

TEST_F(PerfStatsTest, ResetStartsAFreshInterval) {
  current_settings().performance = 0;
  frame(500.0);
  advance(100.0);
  PerfStats::reset();
  frame(500.0);
  // 1100 ms since the start but only 500 since the reset, so the interval is still open. The next
  // two flips bring it to 999 and then 1000 ms.
  EXPECT_FALSE(PerfStats::summary().valid);
  frame(499.0);
  EXPECT_FALSE(PerfStats::summary().valid);
  frame(1.0);
  EXPECT_TRUE(PerfStats::summary().valid);
  // Measured from the reset: three flips, the first presented 500 ms after it.
  EXPECT_DOUBLE_EQ(PerfStats::summary().frame_max_ms, 500.0);
  EXPECT_DOUBLE_EQ(PerfStats::summary().fps, 3.0);
}

TEST_F(PerfStatsTest, FrameHistory) {
  current_settings().performance = 0;
  frame(10.0);
  // A flip without a new picture adds no history entry; its 20 ms go into the next presented one,
  // 20 + 30 = 50.
  frame(20.0, false);
  frame(30.0);
  advance(5.0);
  // Adds an entry without a flip, measured from the last presented frame.
  PerfStats::add_presented_frame();
  EXPECT_EQ(PerfStats::history_head(), 3u);
  const float* history = PerfStats::frame_history();
  EXPECT_FLOAT_EQ(history[0], 10.0f);
  EXPECT_FLOAT_EQ(history[1], 50.0f);
  EXPECT_FLOAT_EQ(history[2], 5.0f);
  // 3 + 189 = 192 entries fill the ring, and the head wraps to 0.
  for (int i = 0; i < 189; ++i) PerfStats::add_presented_frame();
  EXPECT_EQ(PerfStats::history_head(), 0u);
}

TEST_F(PerfStatsTest, KernelPacingReachesTheCounters) {
  // Links the kernel's pacing hook to PerfStats; the waits below are reported through that hook
  // rather than added directly.
  install_perf_stats_services();
  current_settings().performance = 0;
  for (int i = 0; i < 10; ++i) {
    tandril::kernel_services().add_pacing_wait(4 * kMs);
    frame(100.0);
  }
  EXPECT_TRUE(PerfStats::summary().valid);
  EXPECT_DOUBLE_EQ(PerfStats::summary().pacing_wait_ms, 4.0);
  EXPECT_DOUBLE_EQ(PerfStats::summary().wait_ms, 4.0);
}

TEST_F(PerfStatsTest, RenderSplit) {
  set_switch("TRACE_RENDER", "1");
  current_settings().performance = 0;
  EXPECT_TRUE(trace_render_enabled());
  // The first summary only starts the measurement.
  EXPECT_EQ(frames(10, 100.0, [] { PerfStats::add_stage_time(kStageLists, 50 * kMs); }), "");

  // These totals are divided by the ten frames that follow: lists 100 / 10 = 10. Parse is the rest
  // after decode and draw, 10 - 2 - 5 = 3, and host is the rest of draw, 5 - 1 - 1 - 0.5 = 2.5.
  PerfStats::add_stage_time(kStageLists, 100 * kMs);
  PerfStats::add_stage_time(kStageDecode, 20 * kMs);
  PerfStats::add_stage_time(kStageDraw, 50 * kMs);
  PerfStats::add_stage_time(kStageTexture, 10 * kMs);
  PerfStats::add_stage_time(kStageRecord, 10 * kMs);
  PerfStats::add_stage_time(kStageSummary, 5 * kMs);
  PerfStats::add_stage_time(kStageInterp, 2 * kMs);
  PerfStats::add_stage_time(kStageReplay, 3 * kMs);
  // The replay time is part of this and is taken out: (13 - 3) / 10 = 1.00.
  PerfStats::add_stage_time(kStagePresent, 13 * kMs);
  PerfStats::add_stage_time(200, 13 * kMs);  // no such stage
  const TimedScope scope{kStageWriteback, true, perf_now()};
  advance(1.0);
  end_timed_scope(scope);
  // A scope that is switched off must add nothing; its start of 0 would otherwise count as a huge
  // duration.
  end_timed_scope(TimedScope{kStageWriteback, false, 0});
  ::testing::internal::CaptureStdout();
  // 99 rather than 100, because the scope above already moved the clock by 1 ms; the ten flips
  // then end exactly at 1000 ms.
  frame(99.0);
  for (int i = 0; i < 9; ++i) frame(100.0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[render-split] ms per game frame: lists 10.00 = parse 3.00 + decode 2.00 + draw 5.00 (host 2.50, texture "
            "1.00, record 1.00, summary 0.50) | interp 0.20 replay 0.30 present 1.00 writeback 0.10\n");
}

TEST_F(PerfStatsTest, ModeFlags) {
  // 0x001 stands for the log and 0x100 for the overlay. Mode 2 sets both, and mode 4 gives the
  // same flags as mode 1.
  const std::pair<int, unsigned> cases[] = {{0, 0u}, {1, 0x100u}, {2, 0x101u}, {3, 0x001u}, {4, 0x100u}};
  for (auto [mode, flags] : cases) {
    current_settings().performance = mode;
    EXPECT_EQ(perf_mode_flags(), flags) << mode;
  }
}

TEST(StallKinds, Names) {
  // The order must follow the enum's values, since the loop uses one index for both; a new kind
  // needs its name at the matching place.
  const char* names[] = {"fence", "acquire", "submit", "present", "upload",   "evict", "readback",
                         "idle",  "pacing",  "copy",   "store",   "pipeline", "decode"};
  for (unsigned i = 0; i < kStallKindCount; ++i) EXPECT_STREQ(stall_kind_name(static_cast<StallKind>(i)), names[i]);
  // 13 is one past the last kind and must give a placeholder instead of reading beyond the names.
  EXPECT_STREQ(stall_kind_name(static_cast<StallKind>(13)), "?");
}

}  // namespace
}  // namespace velmora::gpu
