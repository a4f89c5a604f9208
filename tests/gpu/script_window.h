#pragma once

// A renderer with a plain window of SDL's dummy video driver and no Vulkan,
// for the tilt and input-script cases: the event pump and the pad sampling
// run for real, gamepads are SDL virtual joysticks of this process, and a
// test profile gives the game an extra action (tilt left presses L, tilt
// right R).

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/game_profile.h"
#include "gpu/input_script.h"
#include "gpu/pad_sampling.h"
#include "gpu/renderer_impl.h"
#include "gpu/renderer_settings.h"
#include "gpu/tilt.h"
#include "test_environment.h"

namespace velmora::gpu::testing {

inline InputSettings g_input;
inline std::uint64_t g_now = 0;  // the tilt's clock, nanoseconds

inline constexpr ExtraAction kTestExtra{kPadL, kPadR, 0, nullptr};
inline constexpr ExtraAction kPulsedExtra{kPadL, kPadR, 1, nullptr};

class ScriptWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::set_environment("SDL_VIDEO_DRIVER", "dummy");
    g_input = InputSettings{};
    g_input.bindings = KeyBindings{};
    g_now = 1'000'000'000;
    renderer_queries().input = [] { return g_input; };
    renderer_queries().window_flags = [](SDL_Window*) { return SDL_WindowFlags{SDL_WINDOW_INPUT_FOCUS}; };
    tilt_hooks().now_ns = [] { return g_now; };
    profile = game_profile();
    set_game_profile_for_testing(&profile);
    // The joystick subsystem outlives the renderer, so the case closes what
    // it attached itself.
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_JOYSTICK)) << SDL_GetError();
  }

  void TearDown() override {
    reset_input_script();
    reset_tilt_state();
    renderer.shutdown();
    for (SDL_Gamepad* g : gamepads) SDL_CloseGamepad(g);
    for (SDL_Joystick* j : opened) SDL_CloseJoystick(j);
    for (SDL_JoystickID id : attached) SDL_DetachVirtualJoystick(id);
    if (gamepad_started) SDL_QuitSubSystem(SDL_INIT_GAMEPAD);
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
    set_game_profile_for_testing(nullptr);
  }

  VulkanRenderer::Impl& impl() { return renderer.impl_for_testing(); }

  // The window; what it printed.
  std::string open_window() {
    std::string error;
    ::testing::internal::CaptureStdout();
    const bool ok = impl().init_window_for_testing(error);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok) << error;
    return out;
  }

  // SDL's gamepad subsystem without a window.
  void start_gamepads() {
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_GAMEPAD)) << SDL_GetError();
    gamepad_started = true;
  }

  // A virtual gamepad with every axis and button, and the given sensors.
  SDL_JoystickID attach(const char* name, std::vector<SDL_VirtualJoystickSensorDesc> sensors = {},
                        std::uint16_t vendor = 0, std::uint16_t product = 0) {
    SDL_VirtualJoystickDesc desc;
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
    desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
    desc.vendor_id = vendor;
    desc.product_id = product;
    desc.name = name;
    desc.nsensors = static_cast<Uint16>(sensors.size());
    desc.sensors = sensors.empty() ? nullptr : sensors.data();
    const SDL_JoystickID id = SDL_AttachVirtualJoystick(&desc);
    EXPECT_NE(id, 0u) << SDL_GetError();
    attached.push_back(id);
    return id;
  }

  SDL_Gamepad* open_gamepad(SDL_JoystickID id) {
    SDL_Gamepad* g = SDL_OpenGamepad(id);
    EXPECT_NE(g, nullptr) << SDL_GetError();
    if (g != nullptr) gamepads.push_back(g);
    return g;
  }

  // One UI frame: the script's tick, then the pump; what they printed.
  std::string frame(bool* open = nullptr) {
    g_now += 16'683'000;
    ::testing::internal::CaptureStdout();
    input_script_frame();
    const bool still_open = renderer.pump_events();
    std::string out = ::testing::internal::GetCapturedStdout();
    if (open != nullptr) *open = still_open;
    return out;
  }

  std::string start_script() {
    ::testing::internal::CaptureStdout();
    start_input_script(renderer);
    return ::testing::internal::GetCapturedStdout();
  }

  GameProfile profile{};
  VulkanRenderer renderer;
  bool gamepad_started = false;
  std::vector<SDL_JoystickID> attached;
  std::vector<SDL_Joystick*> opened;
  std::vector<SDL_Gamepad*> gamepads;
};

}  // namespace velmora::gpu::testing
