// The Video page and its Text section headless: every row's value text,
// locks and notes with a renderer that answers chosen values, the step
// rules, "Restore video defaults", the font list and the preview strip built
// from fixed glyph bitmaps.

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/settings.h"
#include "core/game_profile.h"
#include "gpu/frame_rate_ladder.h"
#include "menu_fixture.h"
#include "required_tools.h"
#include "system/font_scan.h"
#include "system/fonts.h"
#include "ui/layer.h"
#include "ui/menu_video.h"

namespace velmora::ui::testing {
namespace {

const std::string kX = "\xC3\x97";  // the multiplication sign

class VideoPageTest : public MenuTest {
 protected:
  void SetUp() override {
    MenuTest::SetUp();
    state_.section = kSectionVideo;
    state_.reset_focus = true;
  }

  void TearDown() override {
    set_game_profile_for_testing(nullptr);
    for (const char* name : set_names_) ::unsetenv(name);
    reset_settings_for_testing();
    gpu::set_vblanks_per_game_frame(2);
    MenuTest::TearDown();
  }

  // An environment switch for this case only; the settings load afresh.
  void set_switch(const char* name, const char* value) {
    ::setenv(name, value, 1);
    set_names_.push_back(name);
    reset_settings_for_testing();
  }

  void draw() { menu_frame(state_); }

  // Moves the focus down until the focused row's help begins with prefix.
  bool focus(const std::string& prefix) {
    draw();
    for (int i = 0; i < 40; ++i) {
      if (layer().description.rfind(prefix, 0) == 0) return true;
      tap(ImGuiKey_DownArrow, [this] { draw(); });
    }
    return false;
  }

  void step(int s) { tap(s > 0 ? ImGuiKey_RightArrow : ImGuiKey_LeftArrow, [this] { draw(); }); }

  // The text painted on the labelled row, right of its label.
  std::string value_of(const std::string& label) const {
    const Painted* row = find(label);
    if (row == nullptr) return "<no row " + label + ">";
    for (const Painted& entry : painted()) {
      if (&entry != row && entry.position.y == row->position.y && entry.position.x > row->position.x) return entry.text;
    }
    return "<no value>";
  }

  // A renderer answering chosen values and recording its setters.
  void fake_renderer() {
    VideoRenderer& video = video_renderer();
    video.render_size = [] { return std::pair<std::uint32_t, std::uint32_t>{960, 544}; };
    video.display_refresh_rate = [this] { return refresh_; };
    video.present_rate = [this] { return present_rate_; };
    video.msaa_samples_in_use = [] { return 4u; };
    video.anisotropy_in_use = [] { return 16.0f; };
    video.present_mode_available = [](std::int32_t mode) { return mode != 1; };
    video.texture_pack_status = [this] { return pack_status_; };
    video.texture_pack_folder = [] { return std::string("/data/textures/TEST00000"); };
    auto record = [this](const char* name) {
      return [this, name](auto value) { calls_.push_back(std::string(name) + " " + std::to_string(value)); };
    };
    video.set_internal_scale = record("scale");
    video.set_fullscreen = record("fullscreen");
    video.set_window_scale = record("window");
    video.set_aspect = record("aspect");
    video.set_sharp_screen = record("sharp_screen");
    video.set_sharp_textures = record("sharp_textures");
    video.set_texture_pack_enabled = record("pack");
    video.set_present_mode = record("present");
    video.set_frame_rate = record("rate");
    video.set_frame_rate_auto = record("rate_auto");
    video.set_perf_overlay_visible = record("overlay");
  }

  MenuState state_;
  GameProfile profile_{};
  std::vector<const char*> set_names_;
  std::vector<std::string> calls_;
  float refresh_ = 0.0f;
  double present_rate_ = 30.0;
  std::string pack_status_ = "Not installed";
};

TEST(VideoPageRules, WrapIndexAndTheStepRules) {
  EXPECT_EQ(wrap_index(0, -1, 7), 6);
  EXPECT_EQ(wrap_index(6, 1, 7), 0);
  EXPECT_EQ(wrap_index(3, 1, 4), 0);
  EXPECT_EQ(wrap_index(2, -3, 4), 3);

  // Fixed rates at or below the game's own are never offered.
  struct Case {
    double game;
    int from, step, to;
  };
  for (const Case& c : {Case{59.94, 0, 1, 3}, Case{59.94, 3, -1, 0}, Case{29.97, 0, 1, 1}, Case{29.97, 0, -1, 5},
                        Case{59.94, 5, 1, 0}, Case{59.94, 4, 1, 5}, Case{119.88, 0, 1, 5}}) {
    EXPECT_EQ(step_frame_rate(c.from, c.step, c.game), c.to) << c.game << " " << c.from << " " << c.step;
  }
  EXPECT_EQ(frame_rate_choice(0, 29.97), "30");
  EXPECT_EQ(frame_rate_choice(3, 29.97), "90");
  EXPECT_EQ(frame_rate_choice(5, 29.97), "Match display");

  EXPECT_EQ(texture_pack_note("Not installed", "/d/textures/X"), "No pack in /d/textures/X");
  EXPECT_EQ(texture_pack_note("Folder missing: /a/b/c", "/x"), "Pack folder missing: c");
  EXPECT_EQ(texture_pack_note("Loading", "/x"), "Loading");
}

TEST_F(VideoPageTest, ResolutionKeepsALargerStoredScaleReachable) {
  current_settings().internal_scale = 8;
  draw();
  ASSERT_TRUE(focus("Auto draws the game"));
  EXPECT_EQ(value_of("Resolution"), kX + "8   480" + kX + "272");
  step(1);
  EXPECT_EQ(current_settings().internal_scale, 0u);
  EXPECT_EQ(value_of("Resolution"), "Auto   480" + kX + "272");
  current_settings().internal_scale = 8;
  step(-1);
  EXPECT_EQ(current_settings().internal_scale, 7u);
  step(-1);
  EXPECT_EQ(current_settings().internal_scale, 6u);
  current_settings().internal_scale = 7;
  step(1);
  EXPECT_EQ(current_settings().internal_scale, 0u);
  // At 6 or less the choices are Auto and x1 to x6.
  current_settings().internal_scale = 6;
  step(1);
  EXPECT_EQ(current_settings().internal_scale, 0u);
  step(-1);
  EXPECT_EQ(current_settings().internal_scale, 6u);
  current_settings().internal_scale = 2;
  draw();
  EXPECT_EQ(value_of("Resolution"), kX + "2   480" + kX + "272");
  EXPECT_NE(settings_file().find("video.internal_scale=6"), std::string::npos);

  // The renderer's render size and setter.
  fake_renderer();
  step(1);
  EXPECT_EQ(value_of("Resolution"), kX + "3   960" + kX + "544");
  EXPECT_EQ(calls_, std::vector<std::string>{"scale 3"});
}

TEST_F(VideoPageTest, AntiAliasingShowsThePowerAndTheSamplesInUse) {
  current_settings().msaa = 3;
  ASSERT_TRUE(focus("Multisampling"));
  EXPECT_EQ(value_of("Anti-aliasing"), kX + "2");
  // Without a renderer one sample is in use.
  EXPECT_NE(layer().description.find("\nNow off"), std::string::npos) << layer().description;

  fake_renderer();
  current_settings().msaa = 8;
  draw();
  EXPECT_EQ(value_of("Anti-aliasing"), kX + "8");
  EXPECT_NE(layer().description.find("\nNow " + kX + "4"), std::string::npos) << layer().description;
  step(1);
  EXPECT_EQ(current_settings().msaa, 1u);
  EXPECT_EQ(value_of("Anti-aliasing"), "Off");
  step(-1);
  EXPECT_EQ(current_settings().msaa, 8u);
  // Anisotropy matches what is in use: no note.
  tap(ImGuiKey_DownArrow, [this] { draw(); });
  current_settings().anisotropy = 16;
  draw();
  EXPECT_EQ(value_of("Anisotropic filtering"), kX + "16");
  EXPECT_EQ(layer().description.find("Now"), std::string::npos) << layer().description;
}

TEST_F(VideoPageTest, AnOverriddenSampleCountIsLockedAndSurvivesRestore) {
  set_switch("FARROW_MSAA", "8");
  ASSERT_EQ(current_settings().msaa, 8u);
  fake_renderer();
  current_settings().weight = 1;
  current_settings().internal_scale = 4;
  current_settings().fullscreen = true;
  current_settings().aspect = 1;
  current_settings().present_mode = 2;
  current_settings().frame_rate = 3;
  current_settings().performance = 2;
  ASSERT_TRUE(focus("Multisampling"));
  EXPECT_TRUE(shows("Set by FARROW_MSAA"));
  EXPECT_EQ(layer().description.find("Now"), std::string::npos) << layer().description;
  step(1);
  EXPECT_EQ(current_settings().msaa, 8u);

  const std::uint64_t generation = fonts::font_generation();
  calls_.clear();
  ASSERT_TRUE(focus("Every setting on this page back to how"));
  click("Restore video defaults", [this] { draw(); });
  const Settings& defaults = default_settings();
  EXPECT_EQ(current_settings().msaa, 8u);
  EXPECT_EQ(current_settings().internal_scale, defaults.internal_scale);
  EXPECT_FALSE(current_settings().fullscreen);
  EXPECT_EQ(current_settings().aspect, 0);
  EXPECT_EQ(current_settings().frame_rate, 0);
  EXPECT_EQ(current_settings().performance, 0);
  EXPECT_EQ(calls_, (std::vector<std::string>{"scale 2", "fullscreen 0", "window 2", "aspect 0", "sharp_screen 0",
                                              "sharp_textures 0", "pack 1", "present 0", "rate 0", "rate_auto 1",
                                              "overlay 0"}));
  EXPECT_NE(settings_file().find("video.performance=off"), std::string::npos);
  // Font and weight did not change: no reload.
  EXPECT_EQ(fonts::font_generation(), generation);

  // A changed weight is reset, and the fonts reload.
  current_settings().weight = 2;
  click("Restore video defaults", [this] { draw(); });
  EXPECT_EQ(current_settings().weight, 1u);
  EXPECT_EQ(fonts::font_generation(), generation + 1);
}

TEST_F(VideoPageTest, FillWithoutWideScreenSupportShowsOriginal) {
  profile_ = game_profile();
  profile_.wide_screen_hook = nullptr;
  profile_.wide_screen_fill = 0;
  set_game_profile_for_testing(&profile_);
  current_settings().aspect = 2;
  ASSERT_TRUE(focus("Original keeps the PSP's shape"));
  EXPECT_EQ(layer().description.find("Fill widens"), std::string::npos);
  EXPECT_EQ(value_of("Aspect ratio"), "Original");
  step(1);
  EXPECT_EQ(current_settings().aspect, 1);
  step(1);
  EXPECT_EQ(current_settings().aspect, 0);
  step(-1);
  EXPECT_EQ(current_settings().aspect, 1);
  EXPECT_NE(settings_file().find("video.aspect=stretch"), std::string::npos);
}

// The Window size row says the window's own size once the desktop has sized
// it to no step, the step it has when that differs from the stored one, and
// steps from what it shows; no window shows the stored step. Fullscreen
// shows the window it returns to (the start may have fitted x1 to a small
// screen), or the stored step when that is not known.
// Steps larger than the screen's room are skipped, and with none but x1
// left the row is locked with a note once the window is at x1; a window at
// another step or at none can still go to x1.
TEST_F(VideoPageTest, WindowSizeShowsTheWindowsOwnSizeWhenItIsNoStep) {
  fake_renderer();
  std::pair<std::uint32_t, std::uint32_t> window, room, windowed;
  video_renderer().window_size = [&window] { return window; };
  video_renderer().windowed_size = [&windowed] { return windowed; };
  video_renderer().usable_area = [&room] { return room; };
  struct Case {
    std::uint32_t width, height;
    bool fullscreen;
    std::pair<std::uint32_t, std::uint32_t> room;
    std::string shown;
    int after_right, after_left;  // the stored step after a step each way
    std::string note;             // a locked row's note
    std::pair<std::uint32_t, std::uint32_t> windowed{};  // outside fullscreen
  };
  const std::string only_one = "Only " + kX + "1 fits the screen";
  const Case cases[] = {
      {960, 544, false, {}, kX + "2   960" + kX + "544", 3, 1, ""},             // the stored step
      {1013, 600, false, {}, "1013" + kX + "600", 3, 1, ""},                    // resized by the desktop
      {960, 545, false, {}, "960" + kX + "545", 3, 1, ""},                      // one line off
      {480, 272, false, {}, kX + "1   480" + kX + "272", 2, 4, ""},             // another step
      {1440, 816, false, {}, kX + "3   1440" + kX + "816", 4, 2, ""},           // x3 made by the desktop
      {1920, 1088, false, {}, kX + "4   1920" + kX + "1088", 1, 3, ""},         // x4 made by the desktop
      {0, 0, false, {}, kX + "2   960" + kX + "544", 3, 1, ""},                 // no window
      {1920, 1080, true, {}, kX + "2   960" + kX + "544", 2, 2, "Fullscreen"},  // fullscreen: locked
      // Fullscreen on an 800 x 600 screen that fitted x1 at the start: the
      // window comes back at x1, not at the stored x2.
      {800, 600, true, {800, 568}, kX + "1   480" + kX + "272", 2, 2, "Fullscreen", {480, 272}},
      // Fullscreen after the desktop sized the window to no step.
      {1920, 1080, true, {}, "1013" + kX + "600", 2, 2, "Fullscreen", {1013, 600}},
      {1920, 1080, true, {}, kX + "2   960" + kX + "544", 2, 2, "Fullscreen", {960, 544}},
      // A 1280 x 720 screen less a panel: x3 and x4 are skipped.
      {960, 544, false, {1280, 690}, kX + "2   960" + kX + "544", 1, 1, ""},
      // The desktop fitted a stored x4 to the screen: it steps to what fits.
      {1280, 690, false, {1280, 690}, "1280" + kX + "690", 1, 1, ""},
      // Room for x3 exactly.
      {960, 544, false, {1440, 816}, kX + "2   960" + kX + "544", 3, 1, ""},
      // None but x1 fits: locked with the note.
      {480, 272, false, {900, 600}, kX + "1   480" + kX + "272", 2, 2, only_one},
      // None but x1 fits a window that is at no step (a stored x2 cut by the
      // desktop) or at a larger one: x1 stays choosable.
      {798, 544, false, {800, 568}, "798" + kX + "544", 1, 1, ""},
      {960, 544, false, {800, 568}, kX + "2   960" + kX + "544", 1, 1, ""},
      {600, 400, false, {800, 568}, "600" + kX + "400", 1, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.fullscreen ? " fullscreen" : "") +
                 " in " + std::to_string(c.room.first) + "x" + std::to_string(c.room.second));
    current_settings().window_scale = 2;
    current_settings().fullscreen = c.fullscreen;
    window = {c.width, c.height};
    windowed = c.windowed;
    room = c.room;
    ASSERT_TRUE(focus("The window's size"));
    EXPECT_EQ(value_of("Window size"), c.shown);
    if (!c.note.empty()) {
      EXPECT_TRUE(layer().description.ends_with("\n" + c.note)) << layer().description;
    }
    calls_.clear();
    step(1);
    EXPECT_EQ(current_settings().window_scale, static_cast<std::uint32_t>(c.after_right));
    current_settings().window_scale = 2;
    step(-1);
    EXPECT_EQ(current_settings().window_scale, static_cast<std::uint32_t>(c.after_left));
    if (!c.note.empty()) {
      EXPECT_TRUE(calls_.empty());
    } else {
      EXPECT_EQ(calls_, (std::vector<std::string>{"window " + std::to_string(c.after_right),
                                                  "window " + std::to_string(c.after_left)}));
    }
  }
}

// The window-size steps against the screen's room: a step is offered when
// k x 480 by k x 272 fits; x1 always; every step when the room is unknown.
TEST(VideoPageRules, WindowStepsSkipWhatDoesNotFitTheScreen) {
  using Room = std::pair<std::uint32_t, std::uint32_t>;
  const struct {
    Room room;
    int from, step, to;
  } cases[] = {
      {{0, 0}, 4, 1, 1},      {{0, 0}, 1, -1, 4},     {{0, 0}, 2, 1, 3},
      {{1280, 690}, 1, 1, 2}, {{1280, 690}, 2, 1, 1}, {{1280, 690}, 1, -1, 2},
      {{1280, 690}, 4, 1, 1}, {{1280, 690}, 4, -1, 2},  // a stored step too large steps to one that fits
      {{1440, 816}, 2, 1, 3}, {{1440, 816}, 3, 1, 1}, {{1440, 816}, 1, -1, 3},
      {{1439, 816}, 2, 1, 1}, {{1440, 815}, 2, 1, 1},  // one column, one line short of x3
      {{1920, 1088}, 3, 1, 4}, {{1919, 1088}, 3, 1, 1},
      {{959, 700}, 1, 1, 1},  {{959, 700}, 1, -1, 1}, {{960, 543}, 1, 1, 1},  // none but x1
      {{960, 544}, 1, 1, 2},  {{1280, 690}, 2, 0, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(step_window_scale(c.from, c.step, c.room), c.to)
        << "from " << c.from << " by " << c.step << " in " << c.room.first << "x" << c.room.second;
  }
  EXPECT_TRUE(window_step_fits(1, {100, 100}));
  EXPECT_TRUE(window_step_fits(4, {0, 0}));
  EXPECT_TRUE(window_step_fits(2, {960, 544}));
  EXPECT_FALSE(window_step_fits(2, {959, 544}));
  EXPECT_FALSE(window_step_fits(2, {960, 543}));
}

TEST_F(VideoPageTest, FrameRateStepsLocksAndTheRunningBelowNote) {
  fake_renderer();
  gpu::set_vblanks_per_game_frame(1);
  ASSERT_TRUE(focus("Frames between the game's 60 a second"));
  EXPECT_EQ(value_of("Frame rate"), "60");
  step(1);
  EXPECT_EQ(current_settings().frame_rate, 3);
  EXPECT_EQ(calls_.back(), "rate 3");
  EXPECT_NE(settings_file().find("video.frame_rate=90"), std::string::npos);
  step(-1);
  EXPECT_EQ(current_settings().frame_rate, 0);

  gpu::set_vblanks_per_game_frame(2);
  draw();
  EXPECT_EQ(value_of("Frame rate"), "30");
  step(1);
  EXPECT_EQ(current_settings().frame_rate, 1);
  // The game runs at 30 and 45 are asked: running below, no display rate.
  EXPECT_EQ(value_of("Frame rate"), "45 (running at 30)");
  EXPECT_EQ(layer().description, "Lowered to keep the game at full speed; it tries the chosen rate again later.");

  // A 144 Hz display presenting 100 a second.
  refresh_ = 144.0f;
  present_rate_ = 100.0;
  current_settings().frame_rate = 5;
  draw();
  EXPECT_EQ(value_of("Frame rate"), "Match display  144 Hz (running at 100)");
  // Presenting as often as the display refreshes, with Vsync on.
  present_rate_ = 144.0;
  current_settings().frame_rate = 4;
  draw();
  EXPECT_EQ(value_of("Frame rate"), "120");
  refresh_ = 60.0f;
  present_rate_ = 60.0;
  draw();
  EXPECT_EQ(value_of("Frame rate"), "120 (running at 60)");
  EXPECT_EQ(layer().description, "With Vsync on, no faster than the display refreshes.");

  // Index 0: Prediction and Lower when behind need a higher rate.
  current_settings().frame_rate = 0;
  draw();
  EXPECT_TRUE(shows("Needs a higher frame rate"));
  // Unlimited game speed locks all three.
  current_settings().unthrottled = true;
  current_settings().frame_rate = 2;
  draw();
  EXPECT_FALSE(shows("Needs a higher frame rate"));
  int locks = 0;
  for (const Painted& entry : painted()) locks += entry.text == "Game speed is Unlimited" ? 1 : 0;
  EXPECT_EQ(locks, 3);
  step(1);
  EXPECT_EQ(current_settings().frame_rate, 2);
}

TEST_F(VideoPageTest, VsyncTexturePackAndPerformanceRows) {
  fake_renderer();
  // The fake offers immediate but not mailbox.
  ASSERT_TRUE(focus("On waits for the display's refresh"));
  EXPECT_EQ(value_of("Vsync"), "On");
  step(1);
  EXPECT_EQ(current_settings().present_mode, 2);
  EXPECT_EQ(value_of("Vsync"), "Off (immediate)");
  step(1);
  EXPECT_EQ(current_settings().present_mode, 0);
  EXPECT_EQ(calls_, (std::vector<std::string>{"present 2", "present 0"}));

  ASSERT_TRUE(focus("FPS only shows a small counter"));
  step(-1);
  EXPECT_EQ(current_settings().performance, 4);
  EXPECT_EQ(value_of("Performance"), "FPS only");
  EXPECT_EQ(calls_.back(), "overlay 1");
  step(-1);
  EXPECT_EQ(value_of("Performance"), "Log only");
  EXPECT_EQ(calls_.back(), "overlay 0");

  // Back up to the texture pack row: the pack state is its note.
  state_.reset_focus = true;
  ASSERT_TRUE(focus("Draws an HD texture pack"));
  EXPECT_NE(layer().description.find("\nNo pack in /data/textures/TEST00000"), std::string::npos);
  pack_status_ = "Folder missing: /a/b/c";
  draw();
  EXPECT_NE(layer().description.find("\nPack folder missing: c"), std::string::npos) << layer().description;
  step(1);
  EXPECT_FALSE(current_settings().texture_pack);
  EXPECT_EQ(calls_.back(), "pack 0");
  EXPECT_EQ(value_of("Texture pack"), "Off");
}

// ---- The Text section ----

// Fixed glyphs: "C" a 4 x 20 bar, U+88C5 a full 20 x 20 block; nothing else.
struct FakeGlyphs {
  std::vector<float> shifts;
  PreviewGlyphs source() {
    PreviewGlyphs glyphs;
    glyphs.metrics = [](std::uint32_t code_point) {
      fonts::GlyphMetrics metrics;
      if (code_point == 'C') metrics = {4, 20, 3, 16, 5.0f, true};
      if (code_point == 0x88C5) metrics = {20, 20, 0, 16, 20.0f, true};
      return metrics;
    };
    glyphs.render = [this](std::uint32_t code_point, float shift_x, float) {
      shifts.push_back(shift_x);
      fonts::GlyphBitmap bitmap;
      bitmap.width = code_point == 'C' ? 4 : 20;
      bitmap.height = 20;
      bitmap.pixels.assign(static_cast<std::size_t>(bitmap.width * bitmap.height), 255);
      return bitmap;
    };
    return glyphs;
  }
};

TEST(FontPreviewRules, GlyphHeightCellAndResampling) {
  EXPECT_EQ(preview_glyph_height(1088.0f), 56);
  EXPECT_EQ(preview_glyph_height(272.0f), 14);
  EXPECT_EQ(preview_glyph_height(155.0f), 8);
  EXPECT_EQ(preview_glyph_height(4000.0f), 64);

  // Placing keeps the larger value and drops what lies outside.
  PreviewCell cell(400, 0.0f);
  cell[0] = 0.9f;
  fonts::GlyphBitmap bitmap;
  bitmap.width = 3;
  bitmap.height = 3;
  bitmap.pixels = {10, 20, 30, 40, 51, 60, 70, 80, 90};
  blend_glyph_into_cell(cell, bitmap, -1, -1);
  EXPECT_FLOAT_EQ(cell[0], 0.9f);
  EXPECT_FLOAT_EQ(cell[1], 60.0f / 255.0f);
  EXPECT_FLOAT_EQ(cell[20], 80.0f / 255.0f);
  blend_glyph_into_cell(cell, bitmap, 18, 18);
  EXPECT_FLOAT_EQ(cell[18 * 20 + 19], 20.0f / 255.0f);

  // A narrow glyph is centred and drawn again, shifted, one pixel left.
  FakeGlyphs fake;
  const PreviewGlyphs glyphs = fake.source();
  render_preview_glyph(cell, 'C', glyphs);
  EXPECT_EQ(fake.shifts, (std::vector<float>{0.0f, 0.515625f}));
  for (int x = 0; x < 20; ++x) EXPECT_EQ(cell[static_cast<std::size_t>(x)], x >= 7 && x <= 11 ? 1.0f : 0.0f) << x;
  render_preview_glyph(cell, 'x', glyphs);
  for (const float value : cell) EXPECT_EQ(value, 0.0f);

  FontPreview preview;
  preview.rebuild(20, 7, glyphs);
  EXPECT_EQ(preview.height, 20);
  EXPECT_EQ(preview.generation, 7u);
  // 25 narrow columns of 10, two wide glyphs, a blank, four wide glyphs.
  EXPECT_EQ(preview.used_width, 380);
  // "C": columns 7..11 of the cell, sampled at 2k + 0.5.
  EXPECT_EQ(preview.alpha_at(3, 0), 128);
  EXPECT_EQ(preview.alpha_at(4, 0), 255);
  EXPECT_EQ(preview.alpha_at(5, 10), 255);
  EXPECT_EQ(preview.alpha_at(6, 0), 0);
  // U+88C5 at x 250: full rows, then the cell's edge blends towards the
  // two empty rows below it.
  EXPECT_EQ(preview.alpha_at(249, 0), 0);
  EXPECT_EQ(preview.alpha_at(250, 0), 255);
  EXPECT_EQ(preview.alpha_at(269, 17), 255);
  EXPECT_EQ(preview.alpha_at(260, 18), 38);
  EXPECT_EQ(preview.alpha_at(260, 19), 0);
  EXPECT_EQ(preview.alpha_at(270, 5), 0);
  EXPECT_EQ(preview.pixels[static_cast<std::size_t>((5 * kPreviewWidth + 260) * 4)], 255);

  // At 64 rows the strip ends at the first glyph that no longer fits.
  preview.rebuild(64, 8, glyphs);
  EXPECT_EQ(preview.used_width, 25 * 32 + 2 * 64 + 32 + 64);
}

TEST_F(VideoPageTest, FontListChoosesDefaultAndBackLeavesItUnchanged) {
  fonts::font_services().start_thread = [](std::function<void()> body) { body(); };
  ASSERT_TRUE(focus("The font the game's text is drawn with."));
  EXPECT_EQ(value_of("Font"), "Default");
  // The preview was built for this display and the current fonts.
  EXPECT_EQ(font_preview().height, preview_glyph_height(720.0f));
  EXPECT_EQ(font_preview().generation, fonts::font_generation());

  // Back closes the list unchanged; the Font row has the focus again.
  current_settings().font = "/nowhere/kept.ttf";
  tap(ImGuiKey_Space, [this] { draw(); });
  ASSERT_TRUE(font_list_open());
  EXPECT_TRUE(shows("Default: " + fonts::fallback_font_name()));
  EXPECT_FALSE(shows("Resolution"));
  layer().set_menu_mode(true);
  press_esc();
  draw();
  EXPECT_FALSE(font_list_open());
  EXPECT_EQ(current_settings().font, "/nowhere/kept.ttf");
  draw();
  EXPECT_EQ(layer().description.rfind("The font the game's text is drawn with.", 0), 0u) << layer().description;

  // Choosing Default stores the empty text and reloads.
  std::uint64_t generation = fonts::font_generation();
  tap(ImGuiKey_Space, [this] { draw(); });
  ASSERT_TRUE(font_list_open());
  draw();
  click("Default: " + fonts::fallback_font_name(), [this] { draw(); });
  EXPECT_FALSE(font_list_open());
  EXPECT_EQ(current_settings().font, "");
  EXPECT_EQ(fonts::font_generation(), generation + 1);
  EXPECT_NE(settings_file().find("text.font="), std::string::npos);

  // The selected entry chosen again still saves, reloads and closes.
  std::filesystem::remove(data_ / "settings.ini");
  generation = fonts::font_generation();
  draw();
  tap(ImGuiKey_Space, [this] { draw(); });
  ASSERT_TRUE(font_list_open());
  draw();
  click("Default: " + fonts::fallback_font_name(), [this] { draw(); });
  EXPECT_FALSE(font_list_open());
  EXPECT_EQ(fonts::font_generation(), generation + 1);
  EXPECT_TRUE(std::filesystem::exists(data_ / "settings.ini"));
}

TEST_F(VideoPageTest, AFontInTheFontsFolderIsListedFirstAndChosen) {
  const std::filesystem::path source = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
  if (!std::filesystem::exists(source))
    FARROW_SKIP_FOR_MISSING(testing_support::missing_tool_text(source.string(), "fonts-dejavu-core"));
  std::filesystem::create_directories(data_ / "fonts");
  std::filesystem::copy_file(source, data_ / "fonts" / "Mine.ttf");
  fonts::font_services().start_thread = [](std::function<void()> body) { body(); };
  ASSERT_TRUE(focus("The font the game's text is drawn with."));
  tap(ImGuiKey_Space, [this] { draw(); });
  ASSERT_TRUE(font_list_open());
  draw();
  EXPECT_FALSE(shows("Looking for installed fonts\xE2\x80\xA6"));
  const Painted* entry = find("DejaVu Sans Mono");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(value_of("DejaVu Sans Mono"), "Your font");
  const int rebuilds = font_preview().rebuilds;
  click("DejaVu Sans Mono", [this] { draw(); });
  EXPECT_FALSE(font_list_open());
  EXPECT_EQ(std::filesystem::path(current_settings().font), data_ / "fonts" / "Mine.ttf");
  draw();
  EXPECT_EQ(fonts::game_font_name(), "DejaVu Sans Mono");
  EXPECT_EQ(value_of("Font"), "DejaVu Sans Mono");
  EXPECT_GT(font_preview().rebuilds, rebuilds);
  EXPECT_GT(font_preview().used_width, 0);
}

TEST_F(VideoPageTest, WeightStepsReloadAndAnOverriddenFontIsLocked) {
  ASSERT_TRUE(focus("Thickens the strokes"));
  EXPECT_EQ(value_of("Weight"), "Bold");
  const std::uint64_t generation = fonts::font_generation();
  const int rebuilds = font_preview().rebuilds;
  step(1);
  EXPECT_EQ(current_settings().weight, 2u);
  EXPECT_EQ(value_of("Weight"), "Heavy");
  EXPECT_EQ(fonts::font_generation(), generation + 1);
  EXPECT_EQ(font_preview().generation, generation + 1);
  EXPECT_GT(font_preview().rebuilds, rebuilds);
  step(1);
  EXPECT_EQ(value_of("Weight"), "Regular");
  EXPECT_NE(settings_file().find("text.weight=0"), std::string::npos);

  set_switch("FARROW_FONT", "/nowhere/font.ttf");
  state_.reset_focus = true;
  ASSERT_TRUE(focus("The font the game's text is drawn with."));
  EXPECT_TRUE(shows("Set by FARROW_FONT"));
  tap(ImGuiKey_Space, [this] { draw(); });
  EXPECT_FALSE(font_list_open());
}

}  // namespace
}  // namespace velmora::ui::testing
