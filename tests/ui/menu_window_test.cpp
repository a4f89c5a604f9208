// The paused menu on the real renderer (Xvfb, lavapipe, the Khronos
// validation layer): SDL events pushed into the window's queue open it,
// switch to the System tab and quit, and the window shows the game's
// picture dimmed under the page.

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "app/start_up.h"
#include "gpu/vulkan_renderer.h"
#include "system/dialog_ui.h"
#include "test_environment.h"
#include "ui/dialog_overlays.h"
#include "ui/layer.h"
#include "ui/menu_state.h"
#include "ui/widgets.h"
#include "window_fixture.h"
#include "window_grab.h"

namespace velmora {
namespace {

// Drives two window tests that push SDL events at a real window and check the result by the texts
// drawn and by pixels grabbed from the screen. The menu test runs as a script inside the layer's
// frame hook: each pass takes the texts of the frame before, finds a label among them and aims the
// next pointer event at it. The keyboard test calls for its frames itself and collects what the
// request's callback delivers. Both first fill the window with plain green, so one pixel tells an
// uncovered picture from a dimmed one. Each test drops its renderer before it resets the UI state
// and deletes its data folder.
struct Seen {
  std::string text;
  ImVec2 position;
  float size = 0.0f;
};
// Shared at namespace scope because the observer is installed as a plain function address and can
// capture nothing. The frame hook empties it on every pass, so it holds one frame's texts at a
// time.
std::vector<Seen> menu_window_seen;

// Copies the text into a string, since a view need not outlive the call while the entry is read a
// frame later.
void menu_window_observe(std::string_view text, ImU32, ImVec2 position, float size) {
  menu_window_seen.push_back(Seen{std::string(text), position, size});
}

// Matches the whole text, so "Quit" does not find "Quit game". With duplicates the first one
// recorded wins. The pointer goes into the given vector and dies when that vector is refilled.
const Seen* menu_window_find(const std::vector<Seen>& texts, const std::string& text) {
  for (const Seen& entry : texts) {
    if (entry.text == text) return &entry;
  }
  return nullptr;
}

// The window ID ties the event to the window under test. Press and release are separate calls, so
// the caller decides how many frames lie between them.
void push_key(SDL_Window* window, SDL_Keycode key, SDL_Scancode scancode, bool down) {
  SDL_Event event{};
  event.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
  event.key.windowID = SDL_GetWindowID(window);
  event.key.key = key;
  event.key.scancode = scancode;
  event.key.down = down;
  SDL_PushEvent(&event);
}

// A button_state of 0 moves the pointer, a positive one presses the left button and a negative one
// releases it.
void push_mouse(SDL_Window* window, float x, float y, int button_state) {
  SDL_Event event{};
  if (button_state == 0) {
    // Dear ImGui's SDL backend reads the pointer's global position while
    // the window has the focus: the real pointer goes there too.
    SDL_WarpMouseInWindow(window, x, y);
    event.type = SDL_EVENT_MOUSE_MOTION;
    event.motion.windowID = SDL_GetWindowID(window);
    event.motion.x = x;
    event.motion.y = y;
  } else {
    event.type = button_state > 0 ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
    event.button.windowID = SDL_GetWindowID(window);
    event.button.button = SDL_BUTTON_LEFT;
    event.button.down = button_state > 0;
    event.button.clicks = 1;
    event.button.x = x;
    event.button.y = y;
  }
  SDL_PushEvent(&event);
}

// The three helpers split a 0xRRGGBB value: 0x123456 gives red 0x12, green 0x34 and blue 0x56.
int menu_window_red(std::uint32_t rgb) { return static_cast<int>((rgb >> 16) & 0xFF); }
int menu_window_green(std::uint32_t rgb) { return static_cast<int>((rgb >> 8) & 0xFF); }
int menu_window_blue(std::uint32_t rgb) { return static_cast<int>(rgb & 0xFF); }

// Waits until the window's pixel passes the check; empty text when it did.
std::string wait_for_pixel(const std::string& title, std::uint32_t x, std::uint32_t y,
                           bool (*check)(std::uint32_t rgb)) {
  // Holds the latest reason for failing, which the caller's EXPECT_EQ against "" then prints.
  std::string why = "no grab";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const gpu::Grab grab = gpu::grab_window(title);
    // A failed or too small grab is retried, not read out of bounds.
    if (grab.width > x && grab.height > y) {
      const std::uint32_t rgb = grab.pixel(x, y);
      if (check(rgb)) return {};
      char text[64];
      std::snprintf(text, sizeof text, "pixel %06X", rgb);
      why = text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return why;
}

bool bright_green(std::uint32_t rgb) { return menu_window_green(rgb) > 230 && menu_window_red(rgb) < 40 && menu_window_blue(rgb) < 40; }
// Green must lie from 26 to 199 and be more than about twice red and blue. 0x006400 passes: green
// is 100, and 0 is below 50. The range stops short of bright_green's, which starts at 231, so no
// pixel satisfies both.
bool dimmed_green(std::uint32_t rgb) {
  return menu_window_green(rgb) > 25 && menu_window_green(rgb) < 200 && menu_window_red(rgb) < menu_window_green(rgb) / 2 && menu_window_blue(rgb) < menu_window_green(rgb) / 2;
}

TEST(MenuOnLavapipe, PushedEventsQuitFromThePausedMenuOverTheDimmedGame) {
  FARROW_REQUIRE_WINDOW();
  const std::filesystem::path data = ui::testing::start_with_data_folder("farrow-menu-window");
  current_settings().menu_hint_seen = true;

  const std::string title = "Farrow menu test";
  std::unique_ptr<gpu::VulkanRenderer> renderer = ui::testing::window_renderer(title);
  ASSERT_NE(renderer, nullptr);
  SDL_Window* window = renderer->window();
  ASSERT_TRUE(ui::attach_layer(*renderer));
  ui::set_text_observer(&menu_window_observe);

  // The game's picture: menu_window_green.
  std::vector<std::uint32_t> picture(512 * 272, 0xFF00FF00u);
  auto game_frame = [&] { ui::testing::show_game_frame(*renderer, picture); };
  for (int i = 0; i < 3; ++i) game_frame();
  // Proves the pixel bright before the menu opens; otherwise the dimmed check later would show no
  // change.
  EXPECT_EQ(wait_for_pixel(title, 40, 360, &bright_green), "");

  // Esc asks for the menu once it has been down 100 ms.
  push_key(window, SDLK_ESCAPE, SDL_SCANCODE_ESCAPE, true);
  push_key(window, SDLK_ESCAPE, SDL_SCANCODE_ESCAPE, false);
  game_frame();
  // No frame runs between this sleep and the question below, so the 150 ms alone must carry the
  // request past its 100 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(ui::menu_requested());
  EXPECT_TRUE(ui::menu_pauses_game());

  // Each pass: the step, then one frame. Clicks aim at the previous
  // frame's texts.
  std::vector<Seen> previous;
  // Starts non-empty so that the test fails if the script never reaches the pass that does the
  // check.
  std::string dimmed = "not checked";
  bool graphics_named = false;
  int pass = 0;
  // Phase 0 moves, 1 presses, anything else releases. The aim is just inside the text: one at
  // (100, 200) with size 20 is hit at (103, 210).
  auto click_on = [&](const std::string& text, int phase) {
    const Seen* target = menu_window_find(previous, text);
    if (target == nullptr) {
      ADD_FAILURE() << "no " << text;
      return;
    }
    push_mouse(window, target->position.x + 3.0f, target->position.y + target->size * 0.5f,
               phase == 0   ? 0
               : phase == 1 ? 1
                            : -1);
  };
  // The hook captures this test's locals by reference, so it has to be removed before they go out
  // of scope.
  ui::layer().backend.input_script_frame = [&] {
    // Must be taken before the clear, or the clicks would have no texts to aim at.
    previous = menu_window_seen;
    menu_window_seen.clear();
    // Counts from 0, so case 1 is the second pass. Press and release fall on different passes, and
    // the idle passes 3, 7 and 8 let the page change before its texts are looked up.
    switch (pass++) {
      case 1:
        push_key(window, SDLK_Q, SDL_SCANCODE_Q, true);
        break;
      case 2:
        push_key(window, SDLK_Q, SDL_SCANCODE_Q, false);
        break;
      case 4:
        for (const Seen& entry : previous) {
          // rfind with position 0 is a prefix test. llvmpipe is the name lavapipe's device
          // reports.
          if (entry.text.rfind("Vulkan on ", 0) == 0 && entry.text.find("llvmpipe") != std::string::npos) {
            graphics_named = true;
          }
        }
        dimmed = wait_for_pixel(title, 40, 360, &dimmed_green);
        click_on("Quit game", 0);
        break;
      case 5:
        click_on("Quit game", 1);
        break;
      case 6:
        click_on("Quit game", -1);
        break;
      case 9:
        click_on("Quit", 0);
        break;
      case 10:
        click_on("Quit", 1);
        break;
      case 11:
        click_on("Quit", -1);
        break;
      default:
        break;
    }
    // A bound: the window counts as closed after this many passes.
    if (pass > 60) ui::layer().window_closed = true;
  };
  ::testing::internal::CaptureStdout();
  const bool go_on = ui::run_menu();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(go_on);
  // The last scripted step is pass 11, which leaves the counter at 12; four more frames are
  // allowed for closing.
  EXPECT_LE(pass, 16);
  // Tells a real quit from the bound of 60 passes running out.
  EXPECT_FALSE(ui::layer().window_closed);
  EXPECT_NE(out.find("[menu] opened; the game is paused\n"), std::string::npos) << out;
  EXPECT_NE(out.find("; quitting\n"), std::string::npos) << out;
  EXPECT_EQ(dimmed, "");
  EXPECT_TRUE(graphics_named);

  ui::layer().backend.input_script_frame = nullptr;
  ui::set_text_observer(nullptr);
  ::testing::internal::CaptureStdout();
  renderer.reset();
  ::testing::internal::GetCapturedStdout();
  ui::reset_ui_state();
  std::filesystem::remove_all(data);
}

TEST(KeyboardOnLavapipe, TextInputTypesOverTheHeldPictureAndTheHintComesBack) {
  FARROW_REQUIRE_WINDOW();
  const std::filesystem::path data = ui::testing::start_with_data_folder("farrow-keyboard-window");
  current_settings().menu_hint_seen = true;

  const std::string title = "Farrow keyboard test";
  std::unique_ptr<gpu::VulkanRenderer> renderer = ui::testing::window_renderer(title);
  ASSERT_NE(renderer, nullptr);
  SDL_Window* window = renderer->window();
  ASSERT_TRUE(ui::attach_layer(*renderer));

  std::vector<std::uint32_t> picture(512 * 272, 0xFF00FF00u);
  auto game_frame = [&] { ui::testing::show_game_frame(*renderer, picture); };
  for (int i = 0; i < 3; ++i) game_frame();

  // Set to "1" beforehand, unlike the "0" expected while the keyboard is open, so that the later
  // check can see the old value come back.
  SDL_SetHint(SDL_HINT_ENABLE_SCREEN_KEYBOARD, "1");
  // A list, not a single value, so that a callback run twice shows up as a wrong size.
  std::vector<std::optional<std::string>> answers;
  // Through the dialogs' seam, which the layer installed at attach.
  KeyboardRequest request;
  request.title = "Name";
  request.max_length = 8;
  ASSERT_TRUE(velmora::show_keyboard(request, [&](std::optional<std::string> text) { answers.push_back(text); }));
  ASSERT_NE(SDL_GetHint(SDL_HINT_ENABLE_SCREEN_KEYBOARD), nullptr);
  EXPECT_STREQ(SDL_GetHint(SDL_HINT_ENABLE_SCREEN_KEYBOARD), "0");
  EXPECT_TRUE(SDL_TextInputActive(window));

  SDL_Event typed{};
  typed.type = SDL_EVENT_TEXT_INPUT;
  typed.text.windowID = SDL_GetWindowID(window);
  // The event carries only a pointer; a string literal stays valid for as long as the event waits
  // in the queue.
  typed.text.text = "Ab";
  SDL_PushEvent(&typed);
  // Gives the text up to 20 frames to arrive and stops at the first that shows it.
  for (int i = 0; i < 20 && ui::keyboard_state().text != U"Ab"; ++i) game_frame();
  EXPECT_EQ(ui::keyboard_state().text, U"Ab");
  EXPECT_EQ(wait_for_pixel(title, 40, 360, &dimmed_green), "");

  push_key(window, SDLK_RETURN, SDL_SCANCODE_RETURN, true);
  game_frame();
  push_key(window, SDLK_RETURN, SDL_SCANCODE_RETURN, false);
  for (int i = 0; i < 10 && answers.empty(); ++i) game_frame();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::optional<std::string>("Ab"));
  ASSERT_NE(SDL_GetHint(SDL_HINT_ENABLE_SCREEN_KEYBOARD), nullptr);
  EXPECT_STREQ(SDL_GetHint(SDL_HINT_ENABLE_SCREEN_KEYBOARD), "1");
  EXPECT_FALSE(SDL_TextInputActive(window));
  // Fresh frames after the answer, so that the grab can show the picture without the dimming.
  for (int i = 0; i < 3; ++i) game_frame();
  EXPECT_EQ(wait_for_pixel(title, 40, 360, &bright_green), "");

  // Hints belong to the whole process and would otherwise carry over into later tests.
  SDL_ResetHint(SDL_HINT_ENABLE_SCREEN_KEYBOARD);
  ::testing::internal::CaptureStdout();
  renderer.reset();
  ::testing::internal::GetCapturedStdout();
  ui::reset_ui_state();
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace velmora
