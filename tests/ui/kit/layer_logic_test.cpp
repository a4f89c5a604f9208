// The layer's own logic: the font size, the Esc and gamepad timing, key
// capture, dropped files and the window events, with a fake clock.

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <vector>

#include "base/env.h"
#include "ui/layer.h"

namespace velmora::ui {
namespace {

SDL_Event key_event(SDL_EventType type, SDL_Keycode key, SDL_Scancode scancode, bool repeat = false) {
  SDL_Event event{};
  event.type = type;
  event.key.key = key;
  event.key.scancode = scancode;
  event.key.down = type == SDL_EVENT_KEY_DOWN;
  event.key.repeat = repeat;
  return event;
}

SDL_Event esc(SDL_EventType type) { return key_event(type, SDLK_ESCAPE, SDL_SCANCODE_ESCAPE); }

SDL_Event pad_button(SDL_GamepadButton button, SDL_JoystickID which = 0) {
  SDL_Event event{};
  event.type = SDL_EVENT_GAMEPAD_BUTTON_DOWN;
  event.gbutton.which = which;
  event.gbutton.button = static_cast<Uint8>(button);
  event.gbutton.down = true;
  return event;
}

SDL_Event mouse_button(Uint8 button) {
  SDL_Event event{};
  event.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
  event.button.button = button;
  event.button.down = true;
  return event;
}

SDL_Event simple(SDL_EventType type) {
  SDL_Event event{};
  event.type = type;
  return event;
}

class LayerLogic : public ::testing::Test {
 protected:
  void SetUp() override {
    set_env_prefix("FARROW");
    reset_layer_for_testing();
    reset_ui_services();
    tandril::set_steady_clock(&LayerLogic::now);
    layer().backend.process_event = [this](const SDL_Event& event) { passed_.push_back(event.type); };
  }
  void TearDown() override {
    tandril::set_steady_clock(nullptr);
    reset_layer_for_testing();
    reset_ui_services();
  }
  static tandril::TimePoint now() {
    static const tandril::TimePoint start = tandril::TimePoint{} + std::chrono::hours(1);
    return start + elapsed;
  }
  static void advance(int ms) { elapsed += std::chrono::milliseconds(ms); }

  static inline tandril::SteadyClock::duration elapsed{};
  std::vector<Uint32> passed_;
};

TEST_F(LayerLogic, FontSizeFollowsTheDisplayHeight) {
  const struct {
    float height;
    float size;
  } cases[] = {{272.0f, 16.0f}, {1080.0f, 37.0f}, {2102.0f, 71.0f}, {2103.0f, 72.0f}, {4000.0f, 72.0f}};
  for (const auto& c : cases) EXPECT_EQ(ui_font_size_for(c.height), c.size) << c.height;
}

// A display narrower than the PSP's shape takes its size from its width, as
// if its height were width x 272 / 480; a wider one from its height.
TEST_F(LayerLogic, FontSizeFollowsTheNarrowerSide) {
  const struct {
    float width, height, size;
  } cases[] = {
      {480.0f, 272.0f, 16.0f},    // the PSP's own shape
      {960.0f, 544.0f, 18.0f},    // x2: 18.5 rounds down
      {1920.0f, 1080.0f, 37.0f},  // wider than the shape: its height
      {2560.0f, 1080.0f, 37.0f},  // far wider: still its height
      {517.0f, 650.0f, 16.0f},    // narrow and tall: 9.96 from the width, then the floor
      {1080.0f, 1920.0f, 21.0f},  // a portrait screen: 1080 x 272 / 480 = 612 lines, 20.8
      {1280.0f, 1024.0f, 25.0f},  // 5:4: 725.3 lines, 24.7
      {1280.0f, 720.0f, 24.0f},   // 16:9: its height, 24.48
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ui_font_size_for(c.width, c.height), c.size) << c.width << "x" << c.height;
  }
}

TEST_F(LayerLogic, EscBecomesOneOpenRequestAfterAHundredMilliseconds) {
  Layer& ui = layer();
  EXPECT_TRUE(ui.handle_event(esc(SDL_EVENT_KEY_DOWN)));
  advance(50);
  EXPECT_TRUE(ui.handle_event(esc(SDL_EVENT_KEY_UP)));
  EXPECT_FALSE(ui.take_open_request());  // not yet 100 ms
  advance(100);
  EXPECT_TRUE(ui.take_open_request());
  EXPECT_FALSE(ui.take_open_request());
  EXPECT_FALSE(ui.take_close_request());
  EXPECT_TRUE(passed_.empty()) << "Esc reached Dear ImGui";
}

TEST_F(LayerLogic, EscNearAGamepadButtonIsDropped) {
  Layer& ui = layer();
  // Esc 50 ms after a button.
  ui.handle_event(pad_button(SDL_GAMEPAD_BUTTON_SOUTH));
  advance(50);
  ui.handle_event(esc(SDL_EVENT_KEY_DOWN));
  advance(200);
  EXPECT_FALSE(ui.take_open_request());
  EXPECT_FALSE(ui.take_close_request());
  // A button 50 ms after Esc.
  advance(1000);
  ui.handle_event(esc(SDL_EVENT_KEY_DOWN));
  advance(50);
  ui.handle_event(pad_button(SDL_GAMEPAD_BUTTON_EAST));
  advance(200);
  EXPECT_FALSE(ui.take_open_request());
  EXPECT_FALSE(ui.take_close_request());
  EXPECT_EQ(ui.input_device, 1);
}

TEST_F(LayerLogic, EscInMenuModeIsACloseRequest) {
  Layer& ui = layer();
  ui.set_menu_mode(true);
  EXPECT_TRUE(ui.handle_event(esc(SDL_EVENT_KEY_DOWN)));
  advance(120);
  EXPECT_FALSE(ui.take_open_request());
  EXPECT_TRUE(ui.take_close_request());
  EXPECT_FALSE(ui.take_close_request());
  EXPECT_TRUE(passed_.empty()) << "Esc reached Dear ImGui";
}

TEST_F(LayerLogic, MenuModeDecidesWhetherEventsAreTaken) {
  Layer& ui = layer();
  const SDL_Event key = key_event(SDL_EVENT_KEY_DOWN, SDLK_A, SDL_SCANCODE_A);
  EXPECT_FALSE(ui.handle_event(key));
  EXPECT_TRUE(passed_.empty());
  // Gamepads coming and going reach Dear ImGui in either mode, untaken.
  EXPECT_FALSE(ui.handle_event(simple(SDL_EVENT_GAMEPAD_ADDED)));
  ASSERT_EQ(passed_.size(), 1u);
  ui.set_menu_mode(true);
  EXPECT_TRUE(ui.handle_event(key));
  EXPECT_FALSE(ui.handle_event(simple(SDL_EVENT_GAMEPAD_REMOVED)));
  EXPECT_EQ(passed_.size(), 3u);
  EXPECT_EQ(ui.input_device, 0);
}

TEST_F(LayerLogic, FocusLossOpensTheMenuWhenTheSettingSaysSo) {
  Layer& ui = layer();
  ui.handle_event(simple(SDL_EVENT_WINDOW_FOCUS_LOST));
  EXPECT_FALSE(ui.take_open_request());
  ui_services().menu_on_focus_loss = [] { return true; };
  ui.handle_event(simple(SDL_EVENT_WINDOW_FOCUS_LOST));
  EXPECT_TRUE(ui.take_open_request());
  ui.set_menu_mode(true);
  ui.handle_event(simple(SDL_EVENT_WINDOW_FOCUS_LOST));
  EXPECT_FALSE(ui.take_open_request());
}

TEST_F(LayerLogic, QuitAndCloseMarkTheWindowClosed) {
  for (SDL_EventType type : {SDL_EVENT_QUIT, SDL_EVENT_WINDOW_CLOSE_REQUESTED}) {
    reset_layer_for_testing();
    EXPECT_FALSE(layer().handle_event(simple(type)));
    EXPECT_TRUE(layer().window_closed);
    // Sticky: a modal loop ends at once without drawing.
    bool drawn = false;
    EXPECT_FALSE(layer().run_modal([&] { return drawn = true; }, false));
    EXPECT_FALSE(drawn);
  }
}

TEST_F(LayerLogic, KeyCaptureCodes) {
  Layer& ui = layer();
  ui.set_menu_mode(true);
  ui.begin_key_capture();
  // Mouse button 7 is not captured and is handled as usual.
  EXPECT_TRUE(ui.handle_event(mouse_button(7)));
  EXPECT_FALSE(ui.take_captured_key().has_value());
  EXPECT_EQ(passed_.size(), 1u);
  // A repeat is swallowed without a code.
  EXPECT_TRUE(ui.handle_event(key_event(SDL_EVENT_KEY_DOWN, SDLK_A, SDL_SCANCODE_A, true)));
  EXPECT_FALSE(ui.take_captured_key().has_value());
  // Esc is captured as 0 and asks for nothing.
  EXPECT_TRUE(ui.handle_event(esc(SDL_EVENT_KEY_DOWN)));
  EXPECT_EQ(ui.take_captured_key(), std::optional<std::uint16_t>(0));
  advance(200);
  EXPECT_FALSE(ui.take_open_request());
  EXPECT_FALSE(ui.take_close_request());

  const struct {
    SDL_Event event;
    std::uint16_t code;
  } cases[] = {{key_event(SDL_EVENT_KEY_DOWN, SDLK_A, SDL_SCANCODE_A), 4},
               {mouse_button(1), 513},
               {mouse_button(5), 517},
               {pad_button(SDL_GAMEPAD_BUTTON_NORTH), 0}};
  for (const auto& c : cases) {
    ui.begin_key_capture();
    EXPECT_TRUE(ui.handle_event(c.event));
    EXPECT_EQ(ui.take_captured_key(), std::optional<std::uint16_t>(c.code));
    EXPECT_FALSE(ui.take_captured_key().has_value());
  }
  // Not armed: keys are not captured.
  ui.handle_event(key_event(SDL_EVENT_KEY_DOWN, SDLK_B, SDL_SCANCODE_B));
  EXPECT_FALSE(ui.take_captured_key().has_value());
}

TEST_F(LayerLogic, OnlyTheLastDroppedFileIsKeptAndTakenOnce) {
  Layer& ui = layer();
  const char* names[] = {"/tmp/first.iso", "/tmp/second image.iso"};
  for (const char* name : names) {
    SDL_Event event{};
    event.type = SDL_EVENT_DROP_FILE;
    event.drop.data = name;
    EXPECT_TRUE(ui.handle_event(event));
  }
  const auto file = ui.take_dropped_file();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, std::filesystem::path("/tmp/second image.iso"));
  EXPECT_FALSE(ui.take_dropped_file().has_value());
}

TEST_F(LayerLogic, ConfirmButtonFollowsTheSetting) {
  EXPECT_TRUE(layer().south_confirms());
  ui_services().south_confirms = [] { return false; };
  EXPECT_FALSE(layer().south_confirms());
}

}  // namespace
}  // namespace velmora::ui
