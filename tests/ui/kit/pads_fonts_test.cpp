// Gamepads (SDL virtual joysticks standing in for real pads) and the
// interface fonts.

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "kit_fixture.h"
#include "ui/layer.h"
#include "ui/widgets.h"

namespace velmora::ui {
namespace {

// A virtual gamepad, opened; closed and detached at the end.
class VirtualPad {
 public:
  VirtualPad(Uint16 vendor, Uint16 product, const char* name) {
    SDL_VirtualJoystickDesc desc;
    // Clears the description and stores the struct's size as its version, which SDL checks on
    // attaching. It has to come before the fields are filled in, or it would wipe them.
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    desc.vendor_id = vendor;
    desc.product_id = product;
    desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
    desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
    // One bit for each button, all set: shifting 1 by n and subtracting 1 sets the lowest n bits.
    // In the axis mask below, 6 axes give 64 - 1 = 0x3F.
    desc.button_mask = (1u << SDL_GAMEPAD_BUTTON_COUNT) - 1u;
    desc.axis_mask = (1u << SDL_GAMEPAD_AXIS_COUNT) - 1u;
    desc.name = name;
    id_ = SDL_AttachVirtualJoystick(&desc);
    // Attaching returns 0 on failure, which leaves pad_ null. The constructor reports nothing
    // itself, so each test asserts on pad() before using it.
    if (id_ != 0) pad_ = SDL_OpenGamepad(id_);
  }
  // Undoes the constructor in reverse, closing the gamepad before its joystick goes away, and
  // skips whichever step did not succeed.
  ~VirtualPad() {
    if (pad_ != nullptr) SDL_CloseGamepad(pad_);
    if (id_ != 0) SDL_DetachVirtualJoystick(id_);
  }
  SDL_Gamepad* pad() const { return pad_; }
  SDL_JoystickID id() const { return id_; }
  // Setting a virtual button only stores the new state; SDL_UpdateJoysticks applies it, so a query
  // of the pad right after hold() sees the change. Needs an opened pad.
  void hold(SDL_GamepadButton button, bool down) {
    SDL_SetJoystickVirtualButton(SDL_GetGamepadJoystick(pad_), button, down);
    SDL_UpdateJoysticks();
  }

 private:
  SDL_JoystickID id_ = 0;
  SDL_Gamepad* pad_ = nullptr;
};

// Adds SDL's gamepad subsystem to the headless kit. A VirtualPad is a local of the test body, so
// it is closed and detached before TearDown shuts the subsystem down.
class Pads : public testing::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD)) << SDL_GetError();
  }
  void TearDown() override {
    KitTest::TearDown();
    SDL_QuitSubSystem(SDL_INIT_GAMEPAD);
  }
  void use(SDL_Gamepad* pad) {
    // The lambda keeps the bare pointer and owns nothing, so the pad has to outlive every call
    // that asks the layer for it.
    layer().backend.gamepad = [pad] { return pad; };
  }
};

TEST_F(Pads, NamesFollowThePadType) {
  const char* left = nullptr;
  const char* right = nullptr;
  // No pad.
  EXPECT_STREQ(back_button_name(), "View");
  shoulder_names(left, right);
  EXPECT_STREQ(left, "LB");
  EXPECT_STREQ(right, "RB");

  // The first two rows share a vendor and differ in product, and so in the name of the back
  // button. The Steam Deck row has zero for both IDs, which leaves the device name to tell it
  // apart.
  const struct {
    Uint16 vendor, product;
    const char* name;
    const char* back;
    const char* left;
    const char* right;
  } cases[] = {
      {0x054C, 0x0CE6, "DualSense Wireless Controller", "Create", "L1", "R1"},
      {0x054C, 0x09CC, "Wireless Controller", "Share", "L1", "R1"},
      {0x0000, 0x0000, "Steam Deck", "View", "L1", "R1"},
      {0x057E, 0x2009, "Pro Controller", "\xE2\x88\x92", "L", "R"},
      {0x045E, 0x028E, "Xbox 360 Controller", "View", "LB", "RB"},
  };
  for (const auto& c : cases) {
    // Lives for one round only, so a single virtual pad is attached at a time; use() must run
    // again in each round before the names are asked for.
    VirtualPad pad(c.vendor, c.product, c.name);
    ASSERT_NE(pad.pad(), nullptr) << SDL_GetError();
    use(pad.pad());
    EXPECT_STREQ(back_button_name(), c.back) << c.name;
    shoulder_names(left, right);
    EXPECT_STREQ(left, c.left) << c.name;
    EXPECT_STREQ(right, c.right) << c.name;
  }
}

TEST_F(Pads, HintBarAndTabsShowThePadsNames) {
  VirtualPad pad(0x054C, 0x0CE6, "DualSense Wireless Controller");
  ASSERT_NE(pad.pad(), nullptr) << SDL_GetError();
  use(pad.pad());
  // Set by hand to the value a gamepad button event leaves behind, since no event is sent here.
  layer().input_device = 1;
  const char* labels[] = {"Video", "Audio"};
  int index = 0;
  frame([&] {
    section_tabs(labels, 2, index);
    hint_bar({{12, "Quit"}, {0, "Choose"}});
  });
  EXPECT_NE(testing::find_text("Create"), nullptr);
  EXPECT_NE(testing::find_text("L1"), nullptr);
  EXPECT_NE(testing::find_text("R1"), nullptr);
  // The PlayStation confirm glyph is drawn, not a letter.
  EXPECT_EQ(testing::find_text("A"), nullptr);
}

TEST_F(Pads, BothStickPressesOpenTheMenu) {
  VirtualPad pad(0x054C, 0x0CE6, "DualSense Wireless Controller");
  ASSERT_NE(pad.pad(), nullptr) << SDL_GetError();
  // The event is built by hand and given straight to the layer, while the other stick's state
  // comes from the virtual pad. That lets the test choose which press arrives second.
  SDL_Event event{};
  event.type = SDL_EVENT_GAMEPAD_BUTTON_DOWN;
  event.gbutton.which = pad.id();
  event.gbutton.button = SDL_GAMEPAD_BUTTON_LEFT_STICK;
  // Only the left stick is reported and the right one is not held, so half of the pair asks for
  // nothing.
  layer().handle_event(event);
  EXPECT_FALSE(layer().take_open_request());
  pad.hold(SDL_GAMEPAD_BUTTON_RIGHT_STICK, true);
  layer().handle_event(event);
  EXPECT_TRUE(layer().take_open_request());
  // The same with the roles swapped: left held, right arriving as the event. Either order has to
  // work.
  pad.hold(SDL_GAMEPAD_BUTTON_RIGHT_STICK, false);
  pad.hold(SDL_GAMEPAD_BUTTON_LEFT_STICK, true);
  event.gbutton.button = SDL_GAMEPAD_BUTTON_RIGHT_STICK;
  layer().handle_event(event);
  EXPECT_TRUE(layer().take_open_request());
}

TEST_F(Pads, HeldSouthKeepsNavigationOffUntilReleased) {
  VirtualPad pad(0x054C, 0x0CE6, "DualSense Wireless Controller");
  ASSERT_NE(pad.pad(), nullptr) << SDL_GetError();
  // With nothing held, one frame is enough to make navigation ready; this is the starting point
  // that the held button then changes.
  frame([] {});
  EXPECT_TRUE(layer().gamepad_nav_ready);
  // Held before menu mode begins, as when the press that led into the menu is still down.
  // Navigation has to stay off on each of the frames below, not just the first.
  pad.hold(SDL_GAMEPAD_BUTTON_SOUTH, true);
  layer().set_menu_mode(true);
  for (int i = 0; i < 3; ++i) {
    frame([] {});
    EXPECT_FALSE(layer().gamepad_nav_ready);
    EXPECT_EQ(ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_NavEnableGamepad, 0);
  }
  pad.hold(SDL_GAMEPAD_BUTTON_SOUTH, false);
  frame([] {});
  EXPECT_TRUE(layer().gamepad_nav_ready);
  EXPECT_NE(ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_NavEnableGamepad, 0);
  // The confirm swap follows the setting.
  EXPECT_FALSE(ImGui::GetIO().ConfigNavSwapGamepadButtons);
  // Changed between two frames without resetting the layer, so the swap flag has to be brought up
  // to date by the next frame.
  ui_services().south_confirms = [] { return false; };
  frame([] {});
  EXPECT_TRUE(ImGui::GetIO().ConfigNavSwapGamepadButtons);
}

// The interface fonts, in a context of their own.
class Fonts : public ::testing::Test {
 protected:
  void SetUp() override {
    set_env_prefix("FARROW");
    reset_ui_services();
    ::unsetenv("FARROW_UI_FONT");
    context_ = ImGui::CreateContext();
    // Announces texture support on the renderer's behalf, so glyphs can be loaded on demand and
    // queried without a backend or a prebuilt atlas.
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    // The process ID and the test's name keep runs side by side, and tests within a run, out of
    // each other's folders.
    folder_ = std::filesystem::temp_directory_path() /
              ("farrow-ui-fonts-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_ / "fonts");
  }
  void TearDown() override {
    ImGui::DestroyContext(context_);
    ::unsetenv("FARROW_UI_FONT");
    reset_ui_services();
    std::filesystem::remove_all(folder_);
  }
  // Looks up the current context on each call, so it stays right after a test replaces the
  // context; a stored reference would not.
  ImFontAtlas& atlas() { return *ImGui::GetIO().Fonts; }

  ImGuiContext* context_ = nullptr;
  std::filesystem::path folder_;
};

const char* const kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* const kIpaGothic = "/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf";

TEST_F(Fonts, SwitchNamingAFolderIsReportedAndTheListIsUsed) {
  ASSERT_TRUE(std::filesystem::is_regular_file(kDejaVu));
  // The folder exists but is no regular file, so the switch is refused with a message. The list is
  // then tried in order: its first path is missing, its second is loaded.
  const std::string value = (folder_ / "fonts").string();
  ::setenv("FARROW_UI_FONT", value.c_str(), 1);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(load_ui_fonts(atlas(), {"/nonexistent/a.ttf", kDejaVu}, {}));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[ui] FARROW_UI_FONT " + value + " not found\n");
  ASSERT_EQ(atlas().Fonts.Size, 1);
  ASSERT_EQ(atlas().Sources.Size, 1);
  EXPECT_STREQ(atlas().Sources[0].Name, "DejaVuSans.ttf");
}

TEST_F(Fonts, SwitchNamingAFileWins) {
  ::setenv("FARROW_UI_FONT", kIpaGothic, 1);
  ::testing::internal::CaptureStdout();
  // DejaVu is in the list and could be loaded, yet the first source is the file the switch names,
  // and nothing is printed.
  EXPECT_TRUE(load_ui_fonts(atlas(), {kDejaVu}, {}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_GE(atlas().Sources.Size, 1);
  EXPECT_STREQ(atlas().Sources[0].Name, "ipag.ttf");
}

TEST_F(Fonts, NoUsableFileFallsBackToDearImGuisOwn) {
  // A regular file that is no font counts as unusable too.
  const std::filesystem::path junk = folder_ / "junk.ttf";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // loader opens the file.
  std::ofstream(junk) << "not a font";
  ::testing::internal::CaptureStdout();
  // The CJK candidate is a real font here, so the single source below shows that merging is
  // skipped when the main font is the built-in one.
  EXPECT_FALSE(load_ui_fonts(atlas(), {"/nonexistent/a.ttf", junk.string()}, {kIpaGothic}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[ui] no system font found; using Dear ImGui's own\n");
  ASSERT_EQ(atlas().Fonts.Size, 1);
  EXPECT_EQ(atlas().Sources.Size, 1);  // no CJK merge then
}

TEST_F(Fonts, CjkFallbackFromTheDataFoldersFontsIsMerged) {
  std::filesystem::copy_file(kIpaGothic, folder_ / "fonts" / "ipag.ttf");
  const std::filesystem::path data = folder_;
  // The service returns the folder above "fonts", where the copy was placed. The lambda holds its
  // own copy of the path and does not depend on the fixture.
  ui_services().data_directory = [data] { return data; };
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(load_ui_fonts(atlas(), {kDejaVu}, {"/nonexistent/cjk.ttc"}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(atlas().Fonts.Size, 1);
  // Two sources but one font: merge mode adds the second file's glyphs to the first font, so
  // Fonts[0] answers for both Latin and Japanese.
  ASSERT_EQ(atlas().Sources.Size, 2);
  EXPECT_STREQ(atlas().Sources[0].Name, "DejaVuSans.ttf");
  EXPECT_STREQ(atlas().Sources[1].Name, "ipag.ttf");
  EXPECT_TRUE(atlas().Sources[1].MergeMode);
  // Japanese text now has glyphs.
  EXPECT_TRUE(atlas().Fonts[0]->IsGlyphInFont(0x3042));
  EXPECT_TRUE(atlas().Fonts[0]->IsGlyphInFont('A'));
}

// A player reads their own Japanese file and folder names: where no font of
// the CJK list exists (a Debian system with only fonts-ipafont-gothic, which
// scripts/setup.sh installs), the system's Japanese font that the game's
// own text falls back to is merged. A shipped font still comes first.
TEST_F(Fonts, TheSystemsJapaneseFontIsMergedWhenNoListedOneExists) {
  const char* const kJapaneseGothic = "/usr/share/fonts/truetype/fonts-japanese-gothic.ttf";
  ASSERT_TRUE(regular_file_exists(kJapaneseGothic)) << "fonts-ipafont-gothic is not installed (scripts/setup.sh)";
  ::testing::internal::CaptureStdout();
  // Called without lists, so the loader's defaults are tested against the fonts installed on this
  // machine.
  EXPECT_TRUE(load_ui_fonts(atlas()));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(atlas().Fonts.Size, 1);
  ASSERT_EQ(atlas().Sources.Size, 2) << "no CJK font merged";
  EXPECT_TRUE(atlas().Sources[1].MergeMode);
  EXPECT_TRUE(atlas().Fonts[0]->IsGlyphInFont(0x3042));  // hiragana a
  EXPECT_TRUE(atlas().Fonts[0]->IsGlyphInFont(0x30D5));  // katakana fu
  EXPECT_TRUE(atlas().Fonts[0]->IsGlyphInFont(0x6587));  // kanji bun

  struct Case {
    const char* name;
    bool shipped;
    const char* merged;
  };
  for (const Case c : {Case{"the system's font", false, "fonts-japanese-gothic.ttf"},
                       Case{"a shipped font first", true, "shipped.ttf"}}) {
    SCOPED_TRACE(c.name);
    // The old atlas already holds two sources, which would spoil the count below, so each round
    // starts with a new context. It is stored in context_ because TearDown destroys whatever that
    // points to.
    ImGui::DestroyContext(context_);
    context_ = ImGui::CreateContext();
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    // Emptied in each round, so that only a round that ships a font finds one there.
    std::filesystem::remove_all(folder_ / "fonts");
    std::filesystem::create_directories(folder_ / "fonts");
    // The name differs from the system font's file name, so the merged source's name shows which
    // place it came from.
    if (c.shipped) std::filesystem::copy_file(kIpaGothic, folder_ / "fonts" / "shipped.ttf");
    const std::filesystem::path data = folder_;
    ui_services().data_directory = [data] { return data; };
    // The listed CJK path does not exist in either round. With the folder empty the system
    // candidate is merged; with shipped.ttf present both are available and the shipped one has to
    // win.
    EXPECT_TRUE(load_ui_fonts(atlas(), {kDejaVu}, {"/nonexistent/cjk.ttc"}, system_cjk_font_candidates()));
    ASSERT_EQ(atlas().Sources.Size, 2);
    EXPECT_STREQ(atlas().Sources[1].Name, c.merged);
    EXPECT_TRUE(atlas().Fonts[0]->IsGlyphInFont(0x3042));
  }
}

}  // namespace
}  // namespace velmora::ui
