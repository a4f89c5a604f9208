// The on-screen gamepad on the real renderer (Xvfb, lavapipe, the Khronos
// validation layer): a touch shows it through the per-flip driver, drawn
// from the renderer's own layout at the opacity of the settings, with a
// touched button lit; the open menu hides it.

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "app/settings.h"
#include "gpu/touch_controls.h"
#include "gpu/vulkan_renderer.h"
#include "test_environment.h"
#include "ui/layer.h"
#include "ui/menu_state.h"
#include "window_fixture.h"

namespace velmora {
namespace {

// Vertices of the last Dear ImGui frame in that exact colour.
int vertices_of(ImU32 colour) {
  const ImDrawData* data = ImGui::GetDrawData();
  if (data == nullptr) return 0;
  int count = 0;
  for (const ImDrawList* list : data->CmdLists) {
    for (const ImDrawVert& v : list->VtxBuffer) count += v.col == colour ? 1 : 0;
  }
  return count;
}

void push_finger(SDL_Window* window, SDL_EventType type, std::uint64_t finger, float x, float y) {
  SDL_Event event{};
  event.type = type;
  event.tfinger.windowID = SDL_GetWindowID(window);
  event.tfinger.touchID = 1;
  event.tfinger.fingerID = finger;
  event.tfinger.x = x;
  event.tfinger.y = y;
  event.tfinger.pressure = 1.0f;
  SDL_PushEvent(&event);
}

TEST(TouchOverlayOnLavapipe, ATouchShowsThePadAndTheMenuHidesIt) {
  FARROW_REQUIRE_WINDOW();
  const std::filesystem::path data = ui::testing::start_with_data_folder("farrow-touch-window");
  Settings& settings = current_settings();
  settings.menu_hint_seen = true;
  settings.touch_opacity = 0.6f;

  std::unique_ptr<gpu::VulkanRenderer> renderer = ui::testing::window_renderer("Farrow touch overlay test");
  ASSERT_NE(renderer, nullptr);
  SDL_Window* window = renderer->window();
  ASSERT_TRUE(ui::attach_layer(*renderer));

  std::vector<std::uint32_t> picture(512 * 272, 0xFF203040u);
  auto game_frame = [&] { ui::testing::show_game_frame(*renderer, picture); };
  game_frame();
  EXPECT_FALSE(renderer->touch_controls_visible());

  // The triangle symbol at alpha 0.6; a finger on the triangle lights it.
  const ImU32 triangle = IM_COL32(64, 224, 176, 153);
  const ImU32 lit = IM_COL32(255, 255, 255, 54);  // 0.35 x 0.6
  push_finger(window, SDL_EVENT_FINGER_DOWN, 7, 0.5f, 0.5f);
  for (int i = 0; i < 40 && !renderer->touch_controls_visible(); ++i) game_frame();
  ASSERT_TRUE(renderer->touch_controls_visible());
  push_finger(window, SDL_EVENT_FINGER_UP, 7, 0.5f, 0.5f);
  game_frame();
  game_frame();
  EXPECT_GT(vertices_of(triangle), 0);
  EXPECT_EQ(vertices_of(lit), 0);

  int width = 0, height = 0;
  SDL_GetWindowSize(window, &width, &height);
  const gpu::TouchCircle button = renderer->touch_layout().button_circles[gpu::kTouchTriangle];
  ASSERT_GT(button.radius, 0.0f);
  push_finger(window, SDL_EVENT_FINGER_DOWN, 8, button.x / static_cast<float>(width),
              button.y / static_cast<float>(height));
  for (int i = 0; i < 40 && !renderer->touch_layout().is_pressed(gpu::kTouchTriangle); ++i) game_frame();
  game_frame();
  EXPECT_GT(vertices_of(lit), 0);

  // With the menu open the pad is not drawn.
  ui::open_menu_unpaused();
  game_frame();
  game_frame();
  EXPECT_TRUE(ui::menu_is_open());
  EXPECT_EQ(vertices_of(triangle), 0);

  ::testing::internal::CaptureStdout();
  renderer.reset();
  ::testing::internal::GetCapturedStdout();
  ui::reset_ui_state();
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace velmora
