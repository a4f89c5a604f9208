// The flip: what sceDisplaySetFrameBuf hands the renderer, the frame grid and
// the target moment, early presents at sceGeDrawSync, the end of the run from
// the window and the menu, captures, the stall describer and the pacing
// trace.

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/switches.h"
#include "bridge_fixture.h"
#include "ge/perf_stats.h"
#include "kernel/diagnostics/stall_watchdog.h"
#include "media/audio_output.h"

namespace velmora::test {
namespace {

constexpr u32 kFlipList = 0x08900000;
constexpr u32 kFlipVertices = 0x08910000;
constexpr tandril::u64 kFlipVblank = tandril::kVblankInterval;
constexpr tandril::u64 kPeriod = 3 * kFlipVblank;  // the built-in profile's game frame

std::vector<std::string> lines_of(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) lines.push_back(line);
  }
  return lines;
}

class FlipTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    sce_display("sceDisplaySetMode", {0, 480, 272});
  }

  u32 flip(u32 top, u32 format = 3, u32 width = 512) {
    return sce_display("sceDisplaySetFrameBuf", {top, width, format, 1});
  }
  const std::vector<RendererRecord::Frame>& frames() const { return renderer_record().frames; }
};

TEST_F(FlipTest, AVramOffsetIsShownAsAVramAddress) {
  use_recording_renderer();
  EXPECT_EQ(flip(0x00088000), 0u);
  ASSERT_EQ(frames().size(), 1u);
  EXPECT_EQ(frames()[0].address, 0x04088000u);
  EXPECT_TRUE(renderer_record().uploads.empty()) << "frames in VRAM are the renderer's own";
  EXPECT_EQ(renderer_record().write_backs, 1);
  EXPECT_EQ(state().frame_top, 0x00088000u);
}

TEST_F(FlipTest, AFrameTheCpuWroteInRamIsUploadedIn8888Only) {
  use_recording_renderer();
  flip(0x08900000, 3);
  flip(0x08900000, 1);
  flip(0x08900000, 0);
  // A buffer width whose range wraps in 32 bits maps nothing.
  flip(0x08900000, 3, 0x40000000);
  ASSERT_EQ(renderer_record().uploads.size(), 2u);
  const RendererRecord::Upload& upload = renderer_record().uploads[0];
  EXPECT_EQ(upload.address, 0x08900000u);
  EXPECT_TRUE(upload.pixels);
  EXPECT_EQ(upload.width, 480u);
  EXPECT_EQ(upload.height, 272u);
  EXPECT_EQ(upload.buffer_width, 512u);
  EXPECT_FALSE(renderer_record().uploads[1].pixels);
  EXPECT_EQ(frames().size(), 4u);
}

TEST_F(FlipTest, FrameTimesSnapToTheGameFrameGrid) {
  struct Step {
    tandril::u64 vblank;  // latest vblank, virtual us
    tandril::u64 frame_time;
  };
  const tandril::u64 t0 = 100000;
  const Step steps[] = {
      {t0, t0},                                // no grid yet
      {t0 + 4 * kFlipVblank, t0 + kPeriod},        // 4 vblanks on: one game frame on
      {t0 + 14 * kFlipVblank, t0 + 14 * kFlipVblank},  // 10 vblanks after the last frame time: beyond 3L
      {t0 + 18 * kFlipVblank, t0 + 14 * kFlipVblank + kPeriod},
      {t0 + 22 * kFlipVblank, t0 + 22 * kFlipVblank},  // the same interval twice: its own time
  };
  for (const Step& step : steps) EXPECT_EQ(grid_frame_time(step.vblank), step.frame_time) << step.vblank;
  EXPECT_EQ(flip_state().frame_period, 50049u);
}

TEST_F(FlipTest, TheTargetMomentFollowsThePacingAnchor) {
  use_recording_renderer();
  tandril::Kernel& k = kernel();
  const tandril::TimePoint anchor = tandril::TimePoint{} + std::chrono::seconds(100);
  k.clock = 5 * kFlipVblank + 10;
  k.next_vblank = 6 * kFlipVblank;
  k.pacing_anchored = true;
  k.pacing_fast_loading = false;
  k.pacing_real_base = anchor;
  k.pacing_virtual_base = 2 * kFlipVblank;
  flip(0x04000000);
  k.pacing_virtual_base = 7 * kFlipVblank;  // an anchor taken after the frame's vblank
  flip(0x04000000);
  k.pacing_fast_loading = true;
  flip(0x04000000);
  k.pacing_anchored = false;
  flip(0x04000000);
  ASSERT_EQ(frames().size(), 4u);
  EXPECT_EQ(frames()[0].target, anchor + std::chrono::microseconds(3 * kFlipVblank));
  EXPECT_EQ(frames()[1].target, anchor - std::chrono::microseconds(2 * kFlipVblank));
  EXPECT_FALSE(frames()[2].target.has_value());
  EXPECT_FALSE(frames()[3].target.has_value());
}

TEST_F(FlipTest, WithPresentAtDrawSyncFlipsToTheEarlyBufferAreSkippedSixteenTimes) {
  use_recording_renderer();
  bridge_services().present_at_draw_sync = [] { return true; };
  constexpr u32 kA = 0x04000000;
  constexpr u32 kB = 0x04088000;
  flip(kA);
  flip(kB);
  ASSERT_EQ(frames().size(), 2u);

  // The game draws into A while B is shown: its draw sync shows A at once.
  write_sprite_list(kFlipList, kA, kFlipVertices);
  sce_ge("sceGeListEnQueue", {kFlipList, 0, 0xFFFFFFFF, 0});
  EXPECT_EQ(sce_ge("sceGeDrawSync", {0}), 0u);
  ASSERT_EQ(frames().size(), 3u);
  EXPECT_EQ(frames()[2].address, kA);
  EXPECT_EQ(state().frame_top, kB) << "the displayed buffer is restored";
  EXPECT_EQ(sce_ge("sceGeDrawSync", {0}), 0u) << "no list ran since";
  EXPECT_EQ(frames().size(), 3u);

  // The game alternates its two buffers: 16 flips are skipped, the 17th shows.
  for (int i = 0; i < 16; ++i) flip(i % 2 == 0 ? kA : kB);
  EXPECT_EQ(frames().size(), 3u);
  flip(kA);
  ASSERT_EQ(frames().size(), 4u);
  EXPECT_EQ(frames()[3].address, kA);
  flip(kB);
  EXPECT_EQ(frames().size(), 5u);
}

TEST_F(FlipTest, ADrawIntoTheEarlyBufferMakesItsNextFlipShow) {
  use_recording_renderer();
  bridge_services().present_at_draw_sync = [] { return true; };
  flip(0x04000000);
  flip(0x04088000);
  write_sprite_list(kFlipList, 0x04000000, kFlipVertices);
  sce_ge("sceGeListEnQueue", {kFlipList, 0, 0xFFFFFFFF, 0});
  sce_ge("sceGeDrawSync");
  ASSERT_EQ(frames().size(), 3u);
  sce_ge("sceGeListEnQueue", {kFlipList, 0, 0xFFFFFFFF, 0});
  flip(0x04000000);
  EXPECT_EQ(frames().size(), 4u);
}

TEST_F(FlipTest, WithoutARendererAFlipOnlyTicksThePerformanceCounters) {
  ui_layer().take_quit_request = [] { return true; };
  const std::uint64_t head = gpu::PerfStats::history_head();
  flip(0x04000000);
  EXPECT_EQ(gpu::PerfStats::history_head(), (head + 1) % gpu::kFrameHistorySize) << "counted as presented";
  EXPECT_FALSE(runtime->stopped());
  EXPECT_FALSE(flip_state().describer_installed);
}

TEST_F(FlipTest, ClosingTheWindowStopsTheRun) {
  use_recording_renderer();
  renderer_record().window_open = false;
  flip(0x04000000);
  EXPECT_EQ(frames().size(), 1u);
  EXPECT_TRUE(runtime->stopped());
  EXPECT_EQ(runtime->stop_message(), "window closed");
}

TEST_F(FlipTest, AQuitRequestFromTheMenuStopsTheRun) {
  use_recording_renderer();
  ui_layer().take_quit_request = [] { return true; };
  flip(0x04000000);
  EXPECT_EQ(runtime->stop_message(), "quit from the menu");
}

struct MenuScript {
  std::vector<std::string> steps;
  bool go_on = true;
};
MenuScript& menu_script() {
  static MenuScript script;
  return script;
}

TEST_F(FlipTest, ThePausedMenuRunsWithTheGameHaltedAndReanchorsPacing) {
  // The stall report is told about the pause only while the watchdog is on;
  // a frame counted already keeps its thread from starting.
  unsetenv("FARROW_STALL_WATCHDOG");
  reset_cached_switches();
  tandril::stall_heartbeat_record().frame_count = 1;
  use_recording_renderer();
  menu_script() = MenuScript{};
  // The host output on SDL's silent driver: its device is paused while the
  // menu runs.
  AudioOutput& output = audio_output();
  output.open();
  ASSERT_TRUE(output.is_open());
  UiLayer& ui = ui_layer();
  ui.menu_requested = [] { return true; };
  ui.menu_pauses_game = [] { return true; };
  ui.run_menu = [] {
    menu_script().steps.push_back(std::string("menu, audio paused ") +
                                  (SDL_AudioStreamDevicePaused(audio_output().stream) ? "1" : "0") +
                                  ", stall state " + (tandril::stall_heartbeat_record().paused.load() ? "1" : "0"));
    return menu_script().go_on;
  };
  kernel().pacing_anchored = true;
  flip(0x04000000);
  EXPECT_EQ(menu_script().steps, (std::vector<std::string>{"menu, audio paused 1, stall state 1"}));
  EXPECT_FALSE(SDL_AudioStreamDevicePaused(output.stream)) << "resumed after the menu";
  EXPECT_FALSE(tandril::stall_heartbeat_record().paused.load());
  EXPECT_FALSE(kernel().pacing_anchored);
  EXPECT_EQ(renderer_record().pending_clears, 1);
  EXPECT_FALSE(runtime->stopped());

  menu_script().go_on = false;
  flip(0x04000000);
  EXPECT_EQ(runtime->stop_message(), "quit from the menu");
}

// The menu's loop also ends when the window is closed: the run then stops as
// "window closed", not as the menu's Quit.
TEST_F(FlipTest, ClosingTheWindowInThePausedMenuStopsTheRunAsWindowClosed) {
  use_recording_renderer();
  UiLayer& ui = ui_layer();
  ui.menu_requested = [] { return true; };
  ui.menu_pauses_game = [] { return true; };
  ui.run_menu = [] {
    renderer_record().window_open = false;
    return false;
  };
  flip(0x04000000);
  EXPECT_EQ(runtime->stop_message(), "window closed");
}

TEST_F(FlipTest, AMenuThatDoesNotPauseOpensOverTheGame) {
  use_recording_renderer();
  static int opened = 0;
  opened = 0;
  UiLayer& ui = ui_layer();
  ui.menu_requested = [] { return true; };
  ui.open_menu_unpaused = [] { ++opened; };
  flip(0x04000000);
  EXPECT_EQ(opened, 1);
  ui.menu_is_open = [] { return true; };
  flip(0x04000000);
  EXPECT_EQ(opened, 1) << "already open";
}

TEST_F(FlipTest, TheMemoryToolsRunOncePerPresentedFrame) {
  use_recording_renderer();
  static int runs = 0;
  runs = 0;
  bridge_services().run_memory_tools = [](tandril::Runtime&) { ++runs; };
  flip(0x04000000);
  flip(0x04000000);
  EXPECT_EQ(runs, 2);
}

// The stall describer, which the idle loop runs at most every 100 ms while no
// guest thread can run, takes the window's events unless the flip took them
// less than 100 ms before, and stops the run once the window was closed,
// saying so on standard error only during a stall.
TEST_F(FlipTest, TheStallDescriberTakesTheEventsBetweenFramesAndStopsAtTheClose) {
  unsetenv("FARROW_STALL_WATCHDOG");  // 5 s
  reset_cached_switches();
  tandril::stall_heartbeat_record().frame_count = 1;  // keeps the watchdog thread from starting
  static std::int64_t now_ms;
  now_ms = 1000000;
  tandril::set_steady_clock([] { return tandril::TimePoint{} + std::chrono::milliseconds(now_ms); });
  use_recording_renderer();
  flip(0x04000000);
  ASSERT_TRUE(flip_state().describer_installed);
  const std::function<void()> describer = tandril::stall_heartbeat_record().hook;
  ASSERT_TRUE(describer);
  const int pumps = renderer_record().pumps;
  now_ms += 99;
  describer();
  EXPECT_EQ(renderer_record().pumps, pumps) << "the flip took them 99 ms ago";
  now_ms += 1;
  describer();
  EXPECT_EQ(renderer_record().pumps, pumps + 1);
  EXPECT_FALSE(runtime->stopped());

  const struct {
    const char* name;
    std::int64_t since_frame_ms;
    const char* said;
  } closes[] = {{"1 s after the last frame", 1000, ""},
                {"6 s after it, a stall", 6000, "[stall] the window was closed while the game stalled; stopping\n"}};
  renderer_record().window_open = false;
  for (const auto& close : closes) {
    SCOPED_TRACE(close.name);
    tandril::Runtime run(tandril::test::kRamSize);
    install_stall_describer(run);
    tandril::stall_heartbeat_record().last_frame_ms = now_ms - close.since_frame_ms;
    ::testing::internal::CaptureStderr();
    tandril::stall_heartbeat_record().hook();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), close.said);
    EXPECT_EQ(run.stop_message(), "window closed");
  }
}

// While the game shows no frame the describer's pump leaves the pointer free
// (the flip's takes it again for mouse look), and a menu request there opens
// the paused menu, even where the setting would let the game run on: no flip
// would draw that one. Closing the menu goes back to waiting.
TEST_F(FlipTest, TheIdlePumpFreesThePointerAndOpensThePausedMenu) {
  // The watchdog on, for its paused flag; a frame counted already keeps its
  // thread from starting.
  unsetenv("FARROW_STALL_WATCHDOG");
  reset_cached_switches();
  tandril::stall_heartbeat_record().frame_count = 1;
  static std::int64_t now_ms;
  now_ms = 1000000;
  tandril::set_steady_clock([] { return tandril::TimePoint{} + std::chrono::milliseconds(now_ms); });
  use_recording_renderer();
  static bool requested;
  static int menus;
  requested = false;
  menus = 0;
  UiLayer& ui = ui_layer();
  ui.menu_requested = [] { return std::exchange(requested, false); };
  ui.menu_pauses_game = [] { return false; };
  ui.open_menu_unpaused = [] { ADD_FAILURE() << "an unpaused menu opened from the idle loop"; };
  ui.run_menu = [] {
    ++menus;
    EXPECT_TRUE(tandril::stall_heartbeat_record().paused.load());
    return true;
  };
  flip(0x04000000);
  const std::function<void()> describer = tandril::stall_heartbeat_record().hook;
  ASSERT_TRUE(describer);
  now_ms += kIdlePumpInterval.count();
  describer();
  requested = true;
  now_ms += kIdlePumpInterval.count();
  describer();
  EXPECT_EQ(menus, 1);
  EXPECT_FALSE(tandril::stall_heartbeat_record().paused.load());
  now_ms += kIdlePumpInterval.count();
  describer();
  flip(0x04000000);
  EXPECT_EQ(renderer_record().pumps_waiting, (std::vector<bool>{false, true, true, true, false}));
  EXPECT_EQ(menus, 1);
  EXPECT_FALSE(runtime->stopped());
}

// From the idle loop nothing presents once the paused menu has closed: the
// describer presents the game's last picture once then, and after every
// other idle pump when what the window shows is to change (resized,
// uncovered, a capture, the UI), each time with what the UI draws over the
// game just before; the flip's pump leaves that to the game's frame, and a
// menu that quits presents nothing.
TEST_F(FlipTest, TheIdlePumpPresentsTheLastPictureOnceTheMenuCloses) {
  unsetenv("FARROW_STALL_WATCHDOG");
  reset_cached_switches();
  tandril::stall_heartbeat_record().frame_count = 1;
  static std::int64_t now_ms;
  now_ms = 1000000;
  tandril::set_steady_clock([] { return tandril::TimePoint{} + std::chrono::milliseconds(now_ms); });
  use_recording_renderer();
  static bool requested;
  static bool go_on;
  static std::size_t presents_in_menu;
  requested = false;
  go_on = true;
  UiLayer& ui = ui_layer();
  ui.menu_requested = [] { return std::exchange(requested, false); };
  ui.menu_pauses_game = [] { return true; };
  ui.run_menu = [] {
    presents_in_menu = renderer_record().last_picture_presents.size();
    return go_on;
  };
  // The UI's drawing, by how many presents came before it.
  static std::vector<std::size_t> overlays;
  overlays.clear();
  ui.draw_idle_overlay = [] {
    overlays.push_back(renderer_record().last_picture_presents.size());
    return true;
  };
  flip(0x04000000);
  EXPECT_TRUE(renderer_record().last_picture_presents.empty()) << "at the flip";
  EXPECT_TRUE(overlays.empty()) << "at the flip";
  const std::function<void()> describer = tandril::stall_heartbeat_record().hook;
  ASSERT_TRUE(describer);
  now_ms += kIdlePumpInterval.count();
  describer();
  EXPECT_EQ(renderer_record().last_picture_presents, (std::vector<bool>{false}));
  requested = true;
  now_ms += kIdlePumpInterval.count();
  describer();
  EXPECT_EQ(presents_in_menu, 1u);
  EXPECT_EQ(renderer_record().last_picture_presents, (std::vector<bool>{false, true}));
  EXPECT_EQ(overlays, (std::vector<std::size_t>{0, 1}));
  flip(0x04000000);
  EXPECT_EQ(renderer_record().last_picture_presents.size(), 2u) << "at the flip";
  EXPECT_EQ(overlays.size(), 2u) << "at the flip";

  // The menu's Quit: the run stops, nothing more is drawn or presented.
  go_on = false;
  requested = true;
  now_ms += kIdlePumpInterval.count();
  describer();
  EXPECT_TRUE(runtime->stopped());
  EXPECT_EQ(renderer_record().last_picture_presents.size(), 2u);
  EXPECT_EQ(overlays.size(), 2u);
}

class CaptureTest : public FlipTest {
 protected:
  void SetUp() override {
    FlipTest::SetUp();
    setenv("FARROW_SCREENSHOT_DIR", "/captures", 1);
    use_recording_renderer();
  }
  // Flips at the given frame numbers with the given running draw counts;
  // answers the capture lines printed.
  std::vector<std::string> flips(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& frames) {
    ::testing::internal::CaptureStdout();
    for (const auto& [number, draws] : frames) {
      renderer_record().frame_number = number;
      renderer_record().draw_count = draws;
      flip(0x04000000);
    }
    return lines_of(::testing::internal::GetCapturedStdout(), "[render] ");
  }
};

TEST_F(CaptureTest, EverySixtiethFrameByDefault) {
  EXPECT_EQ(flips({{59, 10}, {60, 15}, {61, 20}, {120, 25}}),
            (std::vector<std::string>{"[render] frame 60 (15 draws) -> /captures/frame_60.bmp",
                                      "[render] frame 120 (25 draws) -> /captures/frame_120.bmp"}));
  EXPECT_EQ(renderer_record().captures,
            (std::vector<std::string>{"/captures/frame_60.bmp", "/captures/frame_120.bmp"}));
}

TEST_F(CaptureTest, EveryZeroTakesNoPeriodicCapture) {
  setenv("FARROW_SCREENSHOT_EVERY", "0", 1);
  EXPECT_TRUE(flips({{0, 1}, {60, 2}}).empty());
  EXPECT_TRUE(renderer_record().captures.empty());
}

TEST_F(CaptureTest, AFailedCaptureIsReportedOnce) {
  setenv("FARROW_SCREENSHOT_EVERY", "1", 1);
  renderer_record().capture_ok = false;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(flips({{1, 0}, {2, 0}}).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[render] cannot capture the frame to /captures/frame_1.bmp; no further capture is reported\n");
  EXPECT_EQ(renderer_record().captures.size(), 2u);
}

TEST_F(CaptureTest, AJumpInDrawsArmsTwentyFourCaptures) {
  setenv("FARROW_SCREENSHOT_EVERY", "0", 1);
  setenv("FARROW_SCREENSHOT_AFTER", "10", 1);
  // Five draws a frame, then 20: the first frame above the threshold and the
  // 23 after it are captured.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> frames{{1, 5}, {2, 10}};
  std::uint64_t draws = 10;
  for (std::uint64_t n = 3; n <= 30; ++n) frames.emplace_back(n, draws += 20);
  const std::vector<std::string> lines = flips(frames);
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines.front(), "[render] frame 3 (20 draws) -> /captures/after_3.bmp");
  EXPECT_EQ(lines.back(), "[render] frame 26 (20 draws) -> /captures/after_26.bmp");
}

tandril::TimePoint fixed_clock() { return tandril::TimePoint{} + std::chrono::seconds(7); }

TEST_F(FlipTest, ThePacingTracePrintsItsLimitOfLines) {
  tandril::set_steady_clock(fixed_clock);
  struct Case {
    const char* value;
    std::size_t calls;
    std::size_t lines;
  };
  const Case cases[] = {{"50", 80, 50}, {"1", 3100, 3000}, {"yes", 10, 10}};
  for (const Case& c : cases) {
    setenv("FARROW_TRACE_PACING", c.value, 1);
    reset_cached_switches();
    ::testing::internal::CaptureStdout();
    for (std::size_t i = 0; i < c.calls; ++i) trace_pacing("sceGeDrawSync", -1);
    std::fflush(stdout);
    EXPECT_EQ(lines_of(::testing::internal::GetCapturedStdout(), "[pacing] ").size(), c.lines) << c.value;
  }
}

TEST_F(FlipTest, APacingLineCarriesVirtualAndRealTimeVcountAndThread) {
  tandril::set_steady_clock(fixed_clock);
  setenv("FARROW_TRACE_PACING", "50", 1);
  setenv("FARROW_TRACE_PACING_FROM", "2", 1);
  tandril::Kernel& k = kernel();
  k.clock = kFlipVblank + 5;
  k.next_vblank = 2 * kFlipVblank;
  k.vblank_count = 1;
  ::testing::internal::CaptureStdout();
  trace_pacing("too early", -1);
  k.vblank_count = 2;
  flip(0x04000000);
  start_main(0x08A00000);
  trace_pacing("sceGeDrawSync", 0x04088000);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[pacing]       16.688 ms real      0.000 v2       +    5 us ?                    "
            "sceDisplaySetFrameBuf 104000000\n"
            "[pacing]       16.688 ms real      0.000 v2       +    5 us module_start         sceGeDrawSync 4088000\n");
}

}  // namespace
}  // namespace velmora::test
