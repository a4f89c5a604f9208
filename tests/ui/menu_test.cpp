// The in-game menu headless: the frame overlay's hint and notices, the
// paused and unpaused menu with the confirmation popup, the tabs, and the
// Audio, Game and System pages with the program's settings store.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

#include "adhoc/adhoc_discovery.h"
#include "adhoc/adhoc_host.h"
#include "adhoc/adhoc_shutdown.h"
#include "adhoc/register_adhoc.h"
#include "app/game_dir.h"
#include "app/restart.h"
#include "app/settings.h"
#include "app/start_up.h"
#include "core/game_profile.h"
#include "ge/bridge/display_ge_audio.h"
#include "media/audio_output.h"
#include "menu_fixture.h"
#include "system/save_registry.h"
#include "ui/layer.h"

namespace velmora::ui::testing {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The largest vertex alpha of a window's draw list in the latest frame.
int max_alpha(const char* window_name) {
  ImGuiWindow* window = ImGui::FindWindowByName(window_name);
  if (window == nullptr || !window->Active) return -1;
  int alpha = 0;
  for (const ImDrawVert& vertex : window->DrawList->VtxBuffer) {
    alpha = std::max(alpha, static_cast<int>((vertex.col >> IM_COL32_A_SHIFT) & 0xFF));
  }
  return alpha;
}

// ---- Wiring ----

TEST_F(MenuTest, StartUpPutsTheMenuIntoTheFlipHook) {
  const UiLayer& hooks = ui_layer();
  EXPECT_EQ(hooks.draw_frame_overlay, &draw_frame_overlay);
  EXPECT_EQ(hooks.menu_is_open, &menu_is_open);
  EXPECT_EQ(hooks.menu_requested, &menu_requested);
  EXPECT_EQ(hooks.menu_pauses_game, &menu_pauses_game);
  EXPECT_EQ(hooks.open_menu_unpaused, &open_menu_unpaused);
  EXPECT_EQ(hooks.take_quit_request, &take_quit_request);
  EXPECT_EQ(hooks.run_menu, &run_menu);
}

// ---- The frame overlay ----

TEST_F(MenuTest, FirstRunHintShowsTwelveSecondsFadesAndNeverReturnsOnceTheMenuOpened) {
  ASSERT_FALSE(current_settings().menu_hint_seen);
  ASSERT_TRUE(overlay());
  ASSERT_TRUE(shows("Settings and pause"));
  ASSERT_TRUE(overlay());  // an auto-sized window takes its size in its first frame
  EXPECT_TRUE(shows("Esc"));  // the keyboard's menu key
  const Painted* hint = find("Settings and pause");
  EXPECT_GT(hint->position.y, 600.0f);  // at the bottom
  EXPECT_EQ(max_alpha("##hint"), 255);

  advance_ms(10900);
  ASSERT_TRUE(overlay());
  EXPECT_EQ(max_alpha("##hint"), 255);
  advance_ms(600);  // 11.5 s: half faded
  ASSERT_TRUE(overlay());
  EXPECT_NEAR(max_alpha("##hint"), 128, 2);
  advance_ms(600);  // 12.1 s: gone, and no frame begun
  EXPECT_FALSE(overlay());
  EXPECT_FALSE(shows("Settings and pause"));

  // Opening the menu writes the key; a later run shows no hint.
  CaptureStdout();
  open_menu_unpaused();
  GetCapturedStdout();
  EXPECT_NE(settings_file().find("ui.menu_hint_seen=1"), std::string::npos);
  reset_settings_for_testing();
  reset_menu_state();
  layer().set_menu_mode(false);
  EXPECT_FALSE(overlay());
  EXPECT_TRUE(current_settings().menu_hint_seen);
}

TEST_F(MenuTest, NothingVisibleBeginsNoFrameAndAScreenshotNoticeShowsThreeSeconds) {
  current_settings().menu_hint_seen = true;
  EXPECT_FALSE(overlay());
  EXPECT_FALSE(overlay());
  screenshot_result_ = "Screenshot saved: screenshot-1.png";
  ASSERT_TRUE(overlay());
  const Painted* notice = find("Screenshot saved: screenshot-1.png");
  ASSERT_NE(notice, nullptr);
  EXPECT_LT(notice->position.y, 100.0f);  // at the top
  advance_ms(2500);
  ASSERT_TRUE(overlay());
  EXPECT_NEAR(max_alpha("##notice"), 128, 2);
  advance_ms(600);
  EXPECT_FALSE(overlay());
}

// The notice banner has its text's width, so a screenshot's path reads as
// one line at the top; a text wider than the window wraps inside it.
TEST_F(MenuTest, NoticeBannerTakesItsTextsWidthAndWrapsInsideTheWindow) {
  current_settings().menu_hint_seen = true;
  const std::string saved = "Screenshot saved: screenshot-20261215-201500.png";
  screenshot_result_ = saved;
  ASSERT_TRUE(overlay());
  ASSERT_TRUE(overlay());  // the auto-sized banner settles in its second frame
  const float f = layer().font_size;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGuiWindow* banner = ImGui::FindWindowByName("##notice");
  ASSERT_NE(banner, nullptr);
  const float text_width = ImGui::GetFont()->CalcTextSizeA(f, FLT_MAX, 0.0f, saved.c_str()).x;
  // One line: the text's height and the banner's padding of 0.5F above and
  // below; as wide as the text and 0.8F each side.
  EXPECT_LT(banner->Size.y, 2.2f * f) << banner->Size.y;
  EXPECT_GE(banner->Size.x, text_width + 1.6f * f);
  EXPECT_LT(banner->Size.x, text_width + 1.6f * f + 4.0f);
  EXPECT_NEAR(banner->Pos.x + banner->Size.x * 0.5f, display.x * 0.5f, 1.0f);  // centred
  const Painted* line = find(saved);
  ASSERT_NE(line, nullptr);
  EXPECT_NEAR(line->position.y, f + 0.5f * f, 1.0f);

  // Four times as long: wrapped at 0.8 of the window, on a few lines.
  screenshot_result_ = saved + " " + saved + " " + saved + " " + saved;
  ASSERT_TRUE(overlay());
  ASSERT_TRUE(overlay());
  banner = ImGui::FindWindowByName("##notice");
  EXPECT_LE(banner->Size.x, 0.8f * display.x + 1.0f);
  EXPECT_GT(banner->Size.y, 3.0f * f);
  EXPECT_LT(banner->Size.y, 7.0f * f);
  EXPECT_GE(banner->Pos.x, 0.0f);
}

TEST_F(MenuTest, NoLayerNoMenu) {
  layer().backend = LayerBackend{};
  layer().open_request = true;
  EXPECT_FALSE(menu_requested());
  EXPECT_FALSE(overlay());
}

// ---- The paused menu ----

TEST_F(MenuTest, PausedQuitConfirmedEndsTheRun) {
  current_settings().menu_hint_seen = true;
  std::vector<std::function<void()>> script;
  add_key(script, ImGuiKey_Q);  // from Video back round to System
  add_click(script, "Quit game");
  script.push_back([] {});
  script.push_back([this] { EXPECT_TRUE(shows("Quit the game?")); });
  add_click(script, "Quit");
  script.push_back([this] { advance_ms(2500); });
  CaptureStdout();
  EXPECT_FALSE(run_scripted_menu(std::move(script)));
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("[menu] opened; the game is paused\n"), std::string::npos);
  EXPECT_NE(out.find("[menu] closed after 0.0 s; quitting\n"), std::string::npos) << out;
  EXPECT_LT(pass_, 30);
  EXPECT_FALSE(restart_for_setup_requested());
  EXPECT_EQ(game_input_calls_, (std::vector<bool>{false, true}));
  EXPECT_FALSE(layer().menu_mode);
}

TEST_F(MenuTest, CloseAndSetUpAlsoAsksForTheSetupRestart) {
  std::vector<std::function<void()>> script;
  add_key(script, ImGuiKey_Q);
  add_click(script, "Set up game data again\xE2\x80\xA6");
  script.push_back([] {});
  script.push_back([this] { EXPECT_TRUE(shows("Set up game data again?")); });
  add_click(script, "Close and set up");
  CaptureStdout();
  EXPECT_FALSE(run_scripted_menu(std::move(script)));
  EXPECT_NE(GetCapturedStdout().find("; quitting"), std::string::npos);
  EXPECT_TRUE(restart_for_setup_requested());
  // The first opening marked the hint as seen.
  EXPECT_NE(settings_file().find("ui.menu_hint_seen=1"), std::string::npos);
}

TEST_F(MenuTest, CancelHasTheFocusAndEscWithdrawsTheQuestion) {
  std::vector<std::function<void()>> script;
  add_key(script, ImGuiKey_Q);
  add_click(script, "Quit game");
  script.push_back([] {});
  script.push_back([] {});
  // Enter acts on the focused button: Cancel.
  add_key(script, ImGuiKey_Enter);
  script.push_back([] {});
  script.push_back([this] {
    EXPECT_FALSE(shows("Quit the game?"));
    EXPECT_TRUE(shows("About"));  // still the System page
  });
  add_click(script, "Quit game");
  script.push_back([] {});
  script.push_back([this] {
    EXPECT_TRUE(shows("Quit the game?"));
    press_esc();
  });
  script.push_back([] {});
  script.push_back([this] {
    EXPECT_FALSE(shows("Quit the game?"));
    EXPECT_TRUE(shows("About"));
    advance_ms(1500);
  });
  // Start closes the menu to go on.
  add_key(script, ImGuiKey_GamepadStart);
  CaptureStdout();
  EXPECT_TRUE(run_scripted_menu(std::move(script)));
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("[menu] closed after 1.6 s\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("quitting"), std::string::npos);
}

TEST_F(MenuTest, AClosedWindowEndsThePausedMenu) {
  CaptureStdout();
  EXPECT_FALSE(run_scripted_menu({}, 3));
  EXPECT_NE(GetCapturedStdout().find("[menu] closed after"), std::string::npos);
}

// ---- The unpaused menu ----

class UnpausedMenuTest : public MenuTest {
 protected:
  void TearDown() override {
    adhoc::adhoc_shutdown();
    announcer_.reset();
    adhoc::reset_adhoc_host();
    MenuTest::TearDown();
  }

  // Hosts a session on free ports, announcing on loopback only.
  bool host() {
    adhoc::DiscoverySeams seams;
    seams.discovery_port = 0;
    seams.limited_broadcast = 0x7F000001;
    seams.interfaces = [] { return std::vector<adhoc::NetInterfaceInfo>{}; };
    announcer_ = std::make_unique<adhoc::AdhocDiscovery>(seams);
    adhoc::adhoc_host_services().discovery = announcer_.get();
    for (std::uint16_t port = 41000 + static_cast<std::uint16_t>(::getpid() % 500) * 2; port < 60000; port += 1002) {
      current_settings().host_port = port;
      if (adhoc::adhoc_host_start()) return true;
    }
    return false;
  }

  std::unique_ptr<adhoc::AdhocDiscovery> announcer_;
};

TEST_F(UnpausedMenuTest, MultiplayerPauseFollowsTheSessionAndStartCloses) {
  current_settings().menu_pause = false;
  current_settings().menu_pause_multiplayer = true;
  current_settings().menu_hint_seen = true;
  EXPECT_FALSE(menu_pauses_game());
  ASSERT_TRUE(host());
  ASSERT_TRUE(adhoc::adhoc_session_active());
  EXPECT_TRUE(menu_pauses_game());
  adhoc::adhoc_host_stop();
  EXPECT_FALSE(menu_pauses_game());

  // A touch tap and L3+R3 in one frame open the menu once.
  touch_tap_ = true;
  layer().open_request = true;
  EXPECT_TRUE(menu_requested());
  EXPECT_FALSE(menu_requested());

  CaptureStdout();
  open_menu_unpaused();
  open_menu_unpaused();  // already open: nothing
  EXPECT_TRUE(menu_is_open());
  EXPECT_TRUE(layer().menu_mode);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(overlay());
    EXPECT_TRUE(shows("Running"));
    EXPECT_TRUE(menu_is_open());
  }
  tap(ImGuiKey_GamepadStart, [this] { overlay(); });
  const std::string out = GetCapturedStdout();
  EXPECT_FALSE(menu_is_open());
  EXPECT_FALSE(layer().menu_mode);
  EXPECT_FALSE(take_quit_request());
  EXPECT_EQ(out.find("[menu] opened; the game keeps running\n"), 0u) << out;
  EXPECT_NE(out.find("[menu] closed after 0.0 s\n"), std::string::npos) << out;
  EXPECT_EQ(game_input_calls_, (std::vector<bool>{false, true}));
}

TEST_F(MenuTest, UnpausedQuitIsCollectedByTheNextFlip) {
  current_settings().menu_hint_seen = true;
  CaptureStdout();
  open_menu_unpaused();
  overlay();
  tap(ImGuiKey_Q, [this] { overlay(); });
  click("Quit game", [this] { overlay(); });
  overlay();
  overlay();
  ASSERT_TRUE(shows("Quit the game?"));
  click("Quit", [this] { overlay(); });
  const std::string out = GetCapturedStdout();
  EXPECT_FALSE(menu_is_open());
  EXPECT_NE(out.find("; quitting"), std::string::npos);
  EXPECT_TRUE(take_quit_request());
  EXPECT_FALSE(take_quit_request());
}

// ---- Tabs ----

TEST_F(MenuTest, WithoutNetworkPlaySystemIsTheFifthTabAndStartClosesFromEverySection) {
  GameProfile profile = game_profile();
  profile.network_supported = 0;
  set_game_profile_for_testing(&profile);
  MenuState state;
  state.reset_focus = true;
  menu_frame(state);
  EXPECT_FALSE(shows("Network"));
  ASSERT_TRUE(shows("System"));
  for (int i = 0; i < 4; ++i) tap(ImGuiKey_W, [&] { menu_frame(state); });
  EXPECT_EQ(state.section, kSectionSystem);
  EXPECT_TRUE(shows("About"));
  set_game_profile_for_testing(nullptr);

  for (std::int32_t section : {kSectionVideo, kSectionAudio, kSectionControls, kSectionGame, kSectionNetwork,
                               kSectionSystem}) {
    MenuState open;
    open.section = section;
    menu_frame(open);
    ImGui::GetIO().AddKeyEvent(ImGuiKey_GamepadStart, true);
    EXPECT_FALSE(menu_frame(open)) << section;
    ImGui::GetIO().AddKeyEvent(ImGuiKey_GamepadStart, false);
    menu_frame(open);
  }
}

bool take_over_page(bool) { return true; }

TEST_F(MenuTest, StartDoesNotCloseOverAQuestionOrAnInnerScreen) {
  MenuState asking;
  asking.section = kSectionSystem;
  asking.confirm = kConfirmQuit;
  menu_frame(asking);
  ImGui::GetIO().AddKeyEvent(ImGuiKey_GamepadStart, true);
  EXPECT_TRUE(menu_frame(asking));
  ImGui::GetIO().AddKeyEvent(ImGuiKey_GamepadStart, false);
  menu_frame(asking);

  GameProfile profile = game_profile();
  profile.menu_hooks.game_takeover = &take_over_page;
  set_game_profile_for_testing(&profile);
  MenuState taken;
  taken.section = kSectionGame;
  menu_frame(taken);
  EXPECT_TRUE(taken.page_taken_over);
  EXPECT_FALSE(shows("Speed"));
  ImGui::GetIO().AddKeyEvent(ImGuiKey_GamepadStart, true);
  EXPECT_TRUE(menu_frame(taken));
  ImGui::GetIO().AddKeyEvent(ImGuiKey_GamepadStart, false);
  set_game_profile_for_testing(nullptr);
}

// ---- Audio page ----

TEST_F(MenuTest, MuteKeepsTheVolumeAndRestoreGivesFullVolume) {
  audio_output().open();
  ASSERT_TRUE(audio_output().is_open());
  current_settings().volume = 60;
  MenuState state;
  state.section = kSectionAudio;
  auto draw = [&] { menu_frame(state); };
  draw();
  EXPECT_TRUE(shows("60%"));
  const Painted* word = switch_word("Mute");
  ASSERT_NE(word, nullptr);
  const ImVec2 mute_switch(word->position.x + 2.0f, word->position.y + 4.0f);

  CaptureStdout();
  click_at(mute_switch, draw);
  std::string out = GetCapturedStdout();
  EXPECT_TRUE(current_settings().mute);
  EXPECT_EQ(current_settings().volume, 60u);
  EXPECT_NE(out.find("Audio: output gain 0\n"), std::string::npos) << out;
  EXPECT_NE(settings_file().find("audio.mute=1"), std::string::npos);

  CaptureStdout();
  click_at(mute_switch, draw);
  out = GetCapturedStdout();
  EXPECT_FALSE(current_settings().mute);
  EXPECT_NE(out.find("Audio: output gain 0.6\n"), std::string::npos) << out;

  current_settings().mute = true;
  CaptureStdout();
  click("Restore audio defaults", draw);
  out = GetCapturedStdout();
  EXPECT_EQ(current_settings().volume, 100u);
  EXPECT_FALSE(current_settings().mute);
  EXPECT_NE(out.find("Audio: output gain 1\n"), std::string::npos) << out;
  EXPECT_NE(settings_file().find("audio.volume=100"), std::string::npos);
}

TEST_F(MenuTest, WithoutOutputTheAudioRowsAreLockedWithTheirNote) {
  struct Case {
    const char* no_audio;
    const char* note;
  };
  for (const Case& c : {Case{nullptr, "No audio device"}, Case{"1", "Off: FARROW_NO_AUDIO"}}) {
    if (c.no_audio != nullptr) ::setenv("FARROW_NO_AUDIO", c.no_audio, 1);
    current_settings().volume = 40;
    current_settings().mute = true;
    MenuState state;
    state.section = kSectionAudio;
    auto draw = [&] { menu_frame(state); };
    draw();
    EXPECT_TRUE(shows(c.note)) << c.note;
    for (const Painted& entry : painted()) EXPECT_EQ(entry.text.find("<prefix>"), std::string::npos) << entry.text;
    click("Restore audio defaults", draw);
    const Painted* word = switch_word("Mute");
    ASSERT_NE(word, nullptr);
    click_at(ImVec2(word->position.x + 2.0f, word->position.y + 4.0f), draw);
    EXPECT_EQ(current_settings().volume, 40u);
    EXPECT_TRUE(current_settings().mute);
  }
}

// ---- Game page ----

TEST_F(MenuTest, GamePageLocksFollowTheirSettings) {
  MenuState state;
  state.section = kSectionGame;
  state.reset_focus = true;
  auto draw = [&] { menu_frame(state); };
  current_settings().unthrottled = true;
  current_settings().fast_loading = true;
  draw();
  EXPECT_TRUE(shows("Unlimited"));
  // The first row has the focus; the description line follows it down.
  tap(ImGuiKey_DownArrow, draw);
  EXPECT_NE(layer().description.find("\nGame speed is Unlimited"), std::string::npos) << layer().description;
  const Painted* fast = switch_word("Fast loading");
  ASSERT_NE(fast, nullptr);
  click_at(ImVec2(fast->position.x + 2.0f, fast->position.y + 4.0f), draw);
  EXPECT_TRUE(current_settings().fast_loading);

  tap(ImGuiKey_DownArrow, draw);
  tap(ImGuiKey_DownArrow, draw);
  EXPECT_NE(layer().description.find("\nNeeds Show frames early"), std::string::npos);
  const Painted* late = switch_word("Read the controller late");
  ASSERT_NE(late, nullptr);
  click_at(ImVec2(late->position.x + 2.0f, late->position.y + 4.0f), draw);
  EXPECT_FALSE(current_settings().pace_at_pad_read);

  // Game speed back to Normal unlocks Fast loading.
  click("Unlimited", draw);
  EXPECT_FALSE(current_settings().unthrottled);
  fast = switch_word("Fast loading");
  ASSERT_NE(fast, nullptr);
  click_at(ImVec2(fast->position.x + 2.0f, fast->position.y + 4.0f), draw);
  EXPECT_FALSE(current_settings().fast_loading);
  EXPECT_NE(settings_file().find("video.fast_loading=0"), std::string::npos);
}

TEST_F(MenuTest, RestoreGameDefaultsLeavesOverriddenKeys) {
  ::setenv("FARROW_MENU_PAUSE", "0", 1);
  reset_settings_for_testing();
  ASSERT_FALSE(current_settings().menu_pause);
  current_settings().unthrottled = true;
  current_settings().menu_on_focus_loss = true;
  current_settings().menu_pause_multiplayer = true;
  MenuState state;
  state.section = kSectionGame;
  auto draw = [&] { menu_frame(state); };
  draw();
  // The last row lies below the page's fold.
  ImGui::GetIO().AddMousePosEvent(640.0f, 360.0f);
  ImGui::GetIO().AddMouseWheelEvent(0.0f, -20.0f);
  draw();
  draw();
  click("Restore game defaults", draw);
  EXPECT_FALSE(current_settings().unthrottled);
  EXPECT_FALSE(current_settings().menu_on_focus_loss);
  EXPECT_FALSE(current_settings().menu_pause_multiplayer);
  EXPECT_FALSE(current_settings().menu_pause);
}

TEST_F(MenuTest, APendingSaveImportRestartClosesTheMenuAsQuitting) {
  MenuState state;
  state.section = kSectionGame;
  EXPECT_TRUE(menu_frame(state));
  request_restart_for_save();
  EXPECT_FALSE(menu_frame(state));
  EXPECT_TRUE(state.quitting);
}

// ---- System page ----

TEST_F(MenuTest, SystemPageAboutRows) {
  set_memory_stick_root(data_ / "game" / "ms0");
  MenuState state;
  state.section = kSectionSystem;
  state.paused = true;
  menu_frame(state);
  EXPECT_TRUE(shows("Vulkan on Test GPU"));
  EXPECT_TRUE(shows("No device"));
  EXPECT_TRUE(shows(std::string("Dear ImGui ") + IMGUI_VERSION));
  EXPECT_EQ(std::string(IMGUI_VERSION), "1.92.2b");
  EXPECT_TRUE(shows((data_ / "game" / "ms0" / "PSP" / "SAVEDATA").string()));
  EXPECT_TRUE(shows(data_.string()));
  EXPECT_TRUE(shows("Saves folder"));
  EXPECT_TRUE(shows("Quit game"));
  EXPECT_EQ(find("Quit game")->colour, colour::danger);

  audio_output().open();
  ASSERT_TRUE(audio_output().is_open());
  menu_frame(state);
  EXPECT_TRUE(shows("44100 Hz stereo, paused while this menu is open"));
  state.paused = false;
  menu_frame(state);
  EXPECT_TRUE(shows("44100 Hz stereo"));
}

TEST_F(MenuTest, WithoutADataFolderTheFolderRowsAreLocked) {
  const std::string sentence = "Cannot determine the user data directory: no home";
  ui_services().data_directory = [sentence]() -> std::filesystem::path { throw std::runtime_error(sentence); };
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(data_);
  MenuState state;
  state.section = kSectionSystem;
  auto draw = [&] { menu_frame(state); };
  draw();
  EXPECT_FALSE(shows("Saves folder"));  // no memory-stick root known
  int sentences = 0;
  for (const Painted& entry : painted()) sentences += entry.text == sentence ? 1 : 0;
  EXPECT_EQ(sentences, 3);  // the two folder rows' notes and the About row
  CaptureStdout();
  click("Open the data folder", draw);
  click("Open the screenshots folder", draw);
  EXPECT_EQ(GetCapturedStdout().find("[menu] cannot open"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(data_ / sentence));
  std::filesystem::current_path(cwd);
}

// Notes found at the start that no replace of their kind carries out (in
// the data folder, its textures folder and the memory stick's save-data
// folder) are named over the game once the boot is done, whose start of the
// UI (the menu's state afresh) comes after they were found: every one of
// them, in the order found, each with what to do, long enough to read a
// path; the game's files are found all the same. The built program's own
// start shows the same in its window (WindowWait, in the app tests).
TEST_F(MenuTest, ARefusedNoteFoundAtTheStartIsNamedOverTheGame) {
  current_settings().menu_hint_seen = true;
  std::ofstream(data_ / "EBOOT.ELF") << "the executable";
  std::ofstream(data_ / "disc.iso") << "the image";
  struct Case {
    const char* note;  // below the data folder
    const char* what;  // what stays as it is
    const char* body;
  };
  const Case cases[] = {
      {".replace-installation", "The game's files stay as they are.",
       "replace 1\nstate done\nitem\t1\t0\tdisc.iso\t\t../outside\n"},
      {"textures/.replace-pack-TQWZ73461", "The texture packs stay as they are.",
       "replace 1\nstate done\nitem\t1\t0\tdisc.iso\t\t../outside\n"},
      {"ms0/PSP/SAVEDATA/.replace-import-TQWZ73461", "The saves stay as they are.",
       "replace 1\nstate done\nitem\t1\t0\tTQWZ73461\t\t../../outside\n"}};
  std::string told;
  std::vector<std::string> advice;
  for (const Case& c : cases) {
    const std::filesystem::path note = data_ / c.note;
    std::filesystem::create_directories(note.parent_path());
    std::ofstream(note) << c.body;
    advice.push_back(std::string("The file \"") + c.note +
                     "\" in the data folder asks to move files that no replace of its kind moves; nothing it asks "
                     "was done. " + c.what + " Move \"" + c.note +
                     "\" out of the data folder, then try again. It is a hidden file (its name begins with a dot): "
                     "have the file manager show hidden files to see it.");
    told += "warning: " + advice.back() + "\n";
  }
  ::testing::internal::CaptureStderr();
  const GameFiles files = resolve_game_dir(CommandLineOptions{});
  report_refused_save_notes(files.saves_root, data_);
  // The warnings, among the save store's own line on the note it leaves.
  std::istringstream err(::testing::internal::GetCapturedStderr());
  std::string warnings;
  for (std::string line; std::getline(err, line);) {
    if (line.starts_with("warning: ")) warnings += line + "\n";
  }
  EXPECT_EQ(warnings, told);
  EXPECT_TRUE(files.found);

  // The boot starts the menu's state afresh; then the notes are named.
  reset_menu_state();
  EXPECT_FALSE(overlay());
  show_start_notices();
  ASSERT_TRUE(overlay());
  ASSERT_TRUE(overlay());  // an auto-sized window takes its size in its first frame
  const auto banner = [] {
    std::vector<std::string> texts;
    for (const Painted& entry : painted()) texts.push_back(entry.text);
    return texts;
  };
  EXPECT_EQ(banner(), advice);
  advance_ms(29'000);
  ASSERT_TRUE(overlay());
  EXPECT_EQ(banner(), advice);
  advance_ms(1'100);
  EXPECT_FALSE(overlay());
  // Handed over once.
  show_start_notices();
  EXPECT_FALSE(overlay());
  for (const Case& c : cases) EXPECT_TRUE(std::filesystem::exists(data_ / c.note)) << c.note;
}

// Queued notices show one above the other in the order they came, as many
// as fit the window less a margin of F above and below and the banner's
// padding; the others wait for room, and their time starts when they show.
// The same text again starts its time anew instead of showing twice. A
// screenshot's result heads the banner, over the queued ones, and a newer
// one replaces it.
TEST_F(MenuTest, NoticesStackAsManyAsFitAndTheRestFollow) {
  current_settings().menu_hint_seen = true;
  // F is 16 (the floor) at a height of 200: room for 200 - 3 x 16 = 152
  // pixels of one-line notices 16 high, 13 apart (twice 0.4F and a rule of
  // one pixel): 16 + 4 x 29 = 132 fits five, a sixth would take 161.
  ImGui::GetIO().DisplaySize = ImVec2(1280.0f, 200.0f);
  const std::vector<std::string> texts = {"First", "Second", "Third", "Fourth", "Fifth", "Sixth", "Seventh"};
  for (const std::string& text : texts) queue_notice(text, 10.0);
  queue_notice("Second", 10.0);
  const auto shown = [] {
    std::vector<std::string> names;
    for (const Painted& entry : painted()) names.push_back(entry.text);
    return names;
  };
  ASSERT_TRUE(overlay());
  ASSERT_TRUE(overlay());
  EXPECT_EQ(shown(), std::vector<std::string>(texts.begin(), texts.begin() + 5));
  ImGuiWindow* window = ImGui::FindWindowByName("##notice");
  ASSERT_NE(window, nullptr);
  EXPECT_LE(window->Pos.y + window->Size.y, 200.0f - 16.0f);

  // Queued again 4 s later, the second lasts 10 s from then.
  advance_ms(4'000);
  queue_notice("Second", 10.0);
  screenshot_result_ = "Screenshot saved: screenshot-1.png";
  ASSERT_TRUE(overlay());
  EXPECT_EQ(shown(), (std::vector<std::string>{"Screenshot saved: screenshot-1.png", "First", "Second", "Third",
                                               "Fourth"}));
  screenshot_result_ = "Screenshot saved: screenshot-2.png";
  advance_ms(6'100);
  ASSERT_TRUE(overlay());
  EXPECT_EQ(shown(), (std::vector<std::string>{"Screenshot saved: screenshot-2.png", "Second", "Sixth", "Seventh"}));
  // The ones that waited have their whole time.
  advance_ms(4'000);
  ASSERT_TRUE(overlay());
  EXPECT_EQ(shown(), (std::vector<std::string>{"Sixth", "Seventh"}));
  advance_ms(5'900);
  ASSERT_TRUE(overlay());
  EXPECT_EQ(shown(), (std::vector<std::string>{"Sixth", "Seventh"}));
  advance_ms(300);
  EXPECT_FALSE(overlay());
}

// The idle loop's pump draws what a flip draws over the game, without
// advancing the input script, and says whether it drew anything.
TEST_F(MenuTest, TheIdleOverlayDrawsWhatTheFlipDrawsWithoutAdvancingTheScript) {
  int script_frames = 0;
  layer().backend.input_script_frame = [&script_frames] { ++script_frames; };
  current_settings().menu_hint_seen = true;
  EXPECT_FALSE(draw_idle_overlay());
  queue_notice("A notice", 3.0);
  EXPECT_TRUE(draw_idle_overlay());
  EXPECT_TRUE(shows("A notice"));
  EXPECT_EQ(script_frames, 0);
  draw_frame_overlay();
  EXPECT_EQ(script_frames, 1);
  advance_ms(3'100);
  painted().clear();
  EXPECT_FALSE(draw_idle_overlay());
  EXPECT_FALSE(shows("A notice"));
  EXPECT_EQ(script_frames, 1);
}

// The memory stick's save-data folder at the start: a note at the name of a
// save import's or delete's note that no finish will carry out (it names
// another place, or is no note at all) is named over the game with its path
// below the data folder, or below the game folder whose memory stick it is,
// and what to do; nothing is done to it.
TEST_F(MenuTest, ARefusedSaveNoteFoundAtTheStartIsNamedOverTheGame) {
  current_settings().menu_hint_seen = true;
  namespace fs = std::filesystem;
  const fs::path game = data_ / "games" / "mine";
  struct Case {
    const char* name;
    fs::path root;     // the memory stick
    const char* note;  // below the save-data folder
    bool folder;       // a folder at the note's name, not a note
    std::string told;
  };
  const std::string what = " The saves stay as they are. Move \"";
  const Case cases[] = {
      {"an import's note in the data folder", data_ / "ms0", ".replace-import-TQWZ73461", false,
       "The file \"ms0/PSP/SAVEDATA/.replace-import-TQWZ73461\" in the data folder asks to move files that no "
       "replace of its kind moves; nothing it asks was done." +
           what +
           "ms0/PSP/SAVEDATA/.replace-import-TQWZ73461\" out of the data folder, then try again. It is a hidden file "
           "(its name begins with a dot): have the file manager show hidden files to see it."},
      {"a folder at a delete's note in a game folder", game / "ms0", ".replace-delete-TQWZ73461INS", true,
       "\"ms0/PSP/SAVEDATA/.replace-delete-TQWZ73461INS\" in the game folder \"" + game.string() +
           "\" stands where the program keeps a note of files it is replacing, and is no such note; nothing was done "
           "by it." +
           what +
           "ms0/PSP/SAVEDATA/.replace-delete-TQWZ73461INS\" out of the game folder, then try "
           "again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_menu_state();
    const fs::path saves = c.root / "PSP" / "SAVEDATA";
    const fs::path note = saves / c.note;
    fs::create_directories(saves / "TQWZ73461");
    std::ofstream(saves / "TQWZ73461" / "DATA.BIN") << "the save";
    if (c.folder) {
      fs::create_directories(note);
    } else {
      std::ofstream(note) << "replace 1\nstate done\nitem\t1\t0\tTQWZ73461\t\t../../outside\n";
    }
    ::testing::internal::CaptureStderr();
    report_refused_save_notes(c.root, data_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    show_start_notices();
    EXPECT_NE(err.find("warning: " + c.told + "\n"), std::string::npos) << err;
    ASSERT_TRUE(overlay());
    ASSERT_TRUE(overlay());  // an auto-sized window takes its size in its first frame
    std::string banner;
    for (const Painted& entry : painted()) banner += (banner.empty() ? "" : " ") + entry.text;
    EXPECT_EQ(banner, c.told);
    EXPECT_TRUE(fs::exists(note));
    EXPECT_EQ(fs::is_directory(note), c.folder);
    std::ifstream save(saves / "TQWZ73461" / "DATA.BIN");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(save), {}), "the save");
    fs::remove_all(note);
  }
  // A stick without notes says nothing.
  reset_menu_state();
  ::testing::internal::CaptureStderr();
  report_refused_save_notes(data_ / "ms0", data_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  show_start_notices();
  EXPECT_FALSE(overlay());
}

// "Open the data folder" without a file manager: the paused menu shows the
// folder's path in the notice banner over its page, until the notice ends.
TEST_F(MenuTest, AFolderThatCannotBeShownIsNamedOverThePausedMenu) {
  current_settings().menu_hint_seen = true;
  const std::filesystem::path empty = data_ / "empty";
  std::filesystem::create_directories(empty);
  const std::string path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  ::setenv("PATH", empty.c_str(), 1);
  const std::string notice = "No file manager could be opened. The folder is " + data_.string() + ".";
  bool shown = false, gone = false;
  std::vector<std::function<void()>> script;
  script.push_back([] {});
  script.push_back([] {});
  add_key(script, ImGuiKey_Q);  // to the System tab
  script.push_back([] {});
  add_click(script, "Open the data folder");
  for (int i = 0; i < 3; ++i) script.push_back([] {});
  script.push_back([&] {
    shown = shows(notice) && shows("Open the data folder");
    ImGuiWindow* banner = ImGui::FindWindowByName("##notice");
    ASSERT_NE(banner, nullptr);
    EXPECT_LT(banner->Size.y, 5.0f * layer().font_size);
    advance_ms(10'100);
  });
  script.push_back([] {});
  script.push_back([&] { gone = !shows(notice); });
  add_key(script, ImGuiKey_GamepadStart);
  CaptureStdout();
  EXPECT_TRUE(run_scripted_menu(std::move(script)));
  const std::string out = GetCapturedStdout();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_NE(out.find("[menu] cannot open " + data_.string() + ": "), std::string::npos) << out;
  EXPECT_TRUE(shown);
  EXPECT_TRUE(gone);
}

TEST_F(MenuTest, TextRowsCutLongTextsAndShareStateById) {
  std::string first(140, 'x');
  std::string second = "Moss";
  bool first_changed = false, second_changed = false;
  auto draw = [&](bool both) {
    painted().clear();
    layer().begin_frame();
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##rows", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    first_changed = text_row("name", "Name", first, 200, false, {}, RowOptions{});
    if (both) {
      ImGui::PushID(1);
      second_changed = text_row("name", "Name again", second, 200, false, {}, RowOptions{});
      ImGui::PopID();
    }
    ImGui::End();
    layer().end_frame();
  };
  draw(false);
  TextRowState& state = text_row_state("name");
  EXPECT_EQ(std::string(state.buffer), std::string(131, 'x'));
  EXPECT_TRUE(shows("Name"));

  // One state for both rows: a keyboard answer reaches the first row that
  // takes it; an empty answer is refused without allow_empty.
  draw(true);
  EXPECT_EQ(&state, &text_row_state("name"));
  EXPECT_EQ(std::string(state.buffer), "Moss");
  state.keyboard_result = "Pip";
  draw(true);
  EXPECT_TRUE(first_changed);
  EXPECT_FALSE(second_changed);
  EXPECT_EQ(first, "Pip");
  EXPECT_EQ(second, "Moss");
  state.keyboard_result = "";
  draw(true);
  EXPECT_FALSE(first_changed);
  EXPECT_EQ(first, "Pip");
}

// ---- Opening folders ----

TEST_F(MenuTest, OpenFolderCreatesItAndHandsAFileUrlToTheOpener) {
  // A stand-in for xdg-open that writes down what it was given.
  const std::filesystem::path bin = data_ / "bin";
  std::filesystem::create_directories(bin);
  const std::filesystem::path record = data_ / "opened.txt";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  const std::filesystem::path folder = data_ / "my saves #1";
  EXPECT_TRUE(open_folder(folder));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // The opener runs on its own: the record exists before the shell has
  // written into it.
  const auto recorded = [&] {
    std::ifstream in(record);
    std::string url;
    std::getline(in, url);
    return url;
  };
  for (int i = 0; i < 400 && recorded().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(recorded(), "file://" + data_.string() + "/my%20saves%20%231");

  // Without an opener on the path the failure is reported.
  const std::filesystem::path empty = data_ / "empty";
  std::filesystem::create_directories(empty);
  ::setenv("PATH", empty.c_str(), 1);
  CaptureStdout();
  const bool opened = open_folder(data_ / "other");
  const std::string out = GetCapturedStdout();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(opened);
  EXPECT_EQ(out.rfind("[menu] cannot open " + (data_ / "other").string() + ": ", 0), 0u) << out;
  // The window names the folder, so the player can find it by hand.
  current_settings().menu_hint_seen = true;
  ASSERT_TRUE(overlay());
  EXPECT_TRUE(shows("No file manager could be opened. The folder is " + (data_ / "other").string() + "."));
  EXPECT_EQ(file_url("/tmp/\xC3\xA9t\xC3\xA9"), "file:///tmp/%C3%A9t%C3%A9");
}

}  // namespace
}  // namespace velmora::ui::testing
