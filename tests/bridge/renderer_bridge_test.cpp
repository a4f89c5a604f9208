// The renderer as the display bridge makes it, brought up for real on this
// process's own Xvfb with lavapipe and the validation layer (one device for
// the case).

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "ge/bridge/display_ge_audio.h"
#include "gpu/frame_rate_ladder.h"
#include "test_environment.h"

namespace velmora {
namespace {

using testing_support::set_environment;

TEST(RendererBridge, MakesTheWindowOnceAndTheResetTakesItDown) {
  FARROW_REQUIRE_WINDOW();
  set_environment("FARROW_WINDOW_TITLE", "");  // empty: the profile's product word
  ::testing::internal::CaptureStdout();
  gpu::VulkanRenderer* renderer = ensure_renderer();
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::cout << out;
  ASSERT_NE(renderer, nullptr);
  EXPECT_NE(out.find("Renderer: Vulkan on llvmpipe ("), std::string::npos) << out;
  EXPECT_EQ(ensure_renderer(), renderer);
  EXPECT_EQ(active_renderer(), renderer);
  EXPECT_TRUE(renderer->ready());
  ASSERT_NE(renderer->window(), nullptr);
  EXPECT_STREQ(SDL_GetWindowTitle(renderer->window()), "FarrowNative");

  // What the public queries read of the renderer's state.
  EXPECT_TRUE(renderer->device_name().starts_with("llvmpipe")) << renderer->device_name();
  EXPECT_EQ(renderer->render_size(), (std::pair<std::uint32_t, std::uint32_t>{960, 544}));
  EXPECT_FLOAT_EQ(renderer->display_aspect(), 480.0f / 272.0f);
  EXPECT_EQ(renderer->max_msaa_samples(), 1u);
  EXPECT_EQ(renderer->max_anisotropy(), 1.0f);
  for (std::int32_t mode : {0, 1, 2}) EXPECT_TRUE(renderer->present_mode_available(mode)) << mode;  // lavapipe has all
  EXPECT_FALSE(renderer->direct_vertices_enabled());
  EXPECT_EQ(renderer->present_rate(), gpu::game_frame_rate());

  // The window stays open until it is closed.
  EXPECT_TRUE(renderer->pump_events());
  SDL_Event quit{};
  quit.type = SDL_EVENT_QUIT;
  ASSERT_TRUE(SDL_PushEvent(&quit));
  EXPECT_FALSE(renderer->pump_events());
  EXPECT_FALSE(renderer->pump_events());

  // The reset takes the renderer, its device and its window down; the next
  // boot may make a new one.
  reset_display_ge_audio();
  EXPECT_EQ(active_renderer(), nullptr);
  EXPECT_EQ(SDL_WasInit(0), 0u);
}

}  // namespace
}  // namespace velmora
