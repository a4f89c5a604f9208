// The UI layer attached to the real renderer (Xvfb, lavapipe, the Khronos
// validation layer), and its wiring at start-up.

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/start_up.h"
#include "ge/bridge/display_ge_audio.h"
#include "gpu/vulkan_renderer.h"
#include "test_environment.h"
#include "ui/layer.h"
#include "ui/widgets.h"
#include "window_fixture.h"
#include "window_grab.h"

namespace velmora {
namespace {

// Both variables have to be in the environment before the services are installed, because the
// checks below look at what start-up made of them.
TEST(UiWiring, StartUpAttachesTheLayerAndLocksOverriddenRows) {
  ::setenv("FARROW_AIM_SPEED", "120", 1);
  ::setenv("FARROW_PAD_FACE", "east", 1);
  install_start_up_services();
  EXPECT_EQ(ui_layer().attach_layer, &ui::attach_layer);
  const ui::RowOptions locked = ui::row_options("input.aim_speed", "How fast the aim turns.");
  EXPECT_TRUE(locked.locked);
  EXPECT_EQ(locked.note, "Set by FARROW_AIM_SPEED");
  EXPECT_EQ(locked.description, "How fast the aim turns.");
  EXPECT_FALSE(ui::row_options("input.dead_zone", "").locked);
  EXPECT_FALSE(ui::layer().south_confirms());
  ::setenv("FARROW_PAD_FACE", "xbox", 1);
}

// ---- The window, grabbed with xwd ----

using gpu::Grab;
using gpu::grab_window;

// The pixel under a Dear ImGui position.
std::uint32_t pixel_at(const Grab& grab, float x, float y) {
  // The casts drop the fraction, so 640.5 reads column 640. Neither coordinate may be -1 or less,
  // as converting such a float to an unsigned integer is undefined.
  return grab.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
}

// Colours are packed as 0xRRGGBB: 0x804020 gives red 128, green 64 and blue 32. The results are
// signed ints so that sums such as red(ink) + 20 compare plainly.
int red(std::uint32_t rgb) { return static_cast<int>((rgb >> 16) & 0xFF); }
int layer_window_green(std::uint32_t rgb) { return static_cast<int>((rgb >> 8) & 0xFF); }
int blue(std::uint32_t rgb) { return static_cast<int>(rgb & 0xFF); }

// A warm colour: red over layer_window_green over blue.
bool warm(std::uint32_t rgb) { return red(rgb) > layer_window_green(rgb) && layer_window_green(rgb) > blue(rgb); }

constexpr std::uint32_t kScreen = 0x04000000;

// The drawing code records where Dear ImGui placed its rows, and those positions are then sampled
// in a grab of the real window. This ties the layout to the pixels on screen, without a reference
// image.
TEST(UiLayerOnLavapipe, AttachesOnceAndPresentsAPage) {
  FARROW_REQUIRE_WINDOW();
  const std::string title = "Farrow layer test";
  std::unique_ptr<gpu::VulkanRenderer> renderer = ui::testing::window_renderer(title);
  ASSERT_NE(renderer, nullptr);

  ASSERT_TRUE(ui::attach_layer(*renderer));
  ImGuiContext* context = ImGui::GetCurrentContext();
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(ui::attach_layer(*renderer));  // changes nothing
  EXPECT_EQ(ImGui::GetCurrentContext(), context);
  ui::Layer& layer = ui::layer();
  EXPECT_EQ(layer.renderer, renderer.get());
  layer.set_menu_mode(true);
  // The pointer rests in the window's corner, away from every row: an earlier
  // case of this program may have left it where a row of this page lies,
  // which would give that row the hover fill.
  SDL_WarpMouseInWindow(renderer->window(), 0.0f, 0.0f);

  const char* tabs[] = {"Video", "Audio", "System"};
  int tab = 0;
  // Each call of draw overwrites these, so the samples further down use the layout of the last
  // pass.
  ImRect focused_row, locked_row, window;
  const ui::RowOptions locked{true, "Set by FARROW_AIM_SPEED", ""};
  auto draw = [&] {
    ui::begin_page("##menu", "Farrow", "Paused", true);
    window = ImRect(ImGui::GetWindowPos(), ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowSize().x,
                                                  ImGui::GetWindowPos().y + ImGui::GetWindowSize().y));
    ui::section_tabs(tabs, 3, tab);
    ui::begin_page_content();
    ui::choice_row("Aim speed", "90", locked);
    // GetItemRectMin and GetItemRectMax describe the last item submitted, so they must be read
    // before another row is drawn.
    locked_row = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    ui::focus_next_row();
    ui::action_row("Resume", ui::RowOptions{});
    focused_row = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    ui::end_page_content();
    ui::hint_bar({{0, "Choose"}, {1, "Back"}});
    ui::end_page();
  };
  // The buffer holds 272 lines of 512 pixels, matching the last two numbers given to upload_frame.
  // Opaque black gives the page's colours a dark picture to stand out from.
  std::vector<std::uint32_t> picture(512 * 272, 0xFF000000u);
  // Dear ImGui settles focus and sizes over several frames, so a single pass would not do.
  for (int pass = 0; pass < 4; ++pass) {
    renderer->pump_events();
    layer.begin_frame();
    draw();
    layer.end_frame();
    renderer->upload_frame(kScreen, reinterpret_cast<const std::uint8_t*>(picture.data()), 480, 272, 512);
    renderer->end_frame(kScreen, std::nullopt);
  }
  EXPECT_EQ(layer.font_size, 24.0f);
  ASSERT_GT(focused_row.GetWidth(), 100.0f);

  // This holds "no grab" until a large enough grab arrives, then the colours last sampled, and is
  // empty on success. A failure therefore prints what was really on screen.
  std::string why = "no grab";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    SDL_PumpEvents();
    const Grab grab = grab_window(title);
    // Layout positions are used as window pixels one to one, so a smaller grab could not be
    // sampled at them.
    if (grab.width >= 1280 && grab.height >= 720) {
      const float middle = focused_row.GetCenter().y;
      // This point lies below the last row, where the page shows its bare background.
      const std::uint32_t ink = pixel_at(grab, window.Min.x + 60, focused_row.Max.y + 60);
      const std::uint32_t locked_fill =
          pixel_at(grab, locked_row.Min.x + locked_row.GetWidth() * 0.5f, locked_row.GetCenter().y);
      const std::uint32_t focus = pixel_at(grab, focused_row.Min.x + focused_row.GetWidth() * 0.5f, middle);
      const std::uint32_t bar = pixel_at(grab, focused_row.Min.x + 1, middle);
      const std::uint32_t outside = pixel_at(grab, 10, 10);
      char text[200];
      std::snprintf(text, sizeof text, "ink %06X locked %06X focus %06X bar %06X outside %06X", ink, locked_fill, focus,
                    bar, outside);
      why = text;
      // The thresholds build on each other. If ink has red 32, focus needs at least 53. The bar
      // must pass both 170 and the focus red plus 40, so the second limit is the stricter one once
      // focus has a red above 130.
      const bool ink_ok = warm(ink) && red(ink) < 90 && red(ink) > red(outside);
      // Exact equality means that a locked row paints no fill of its own at its middle; a hover
      // fill or a piece of text there would break it.
      const bool locked_ok = locked_fill == ink;
      const bool focus_ok = warm(focus) && red(focus) > red(ink) + 20;
      const bool bar_ok = warm(bar) && red(bar) > 170 && layer_window_green(bar) > 110 && red(bar) > red(focus) + 40;
      if (ink_ok && locked_ok && focus_ok && bar_ok) {
        why.clear();
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(why.empty()) << why;

  // The modal loop presents through the renderer's menu present until draw
  // ends it.
  int passes = 0;
  // The callback answers true, true, then false, so the third pass ends the loop and passes is 3.
  EXPECT_TRUE(layer.run_modal(
      [&] {
        draw();
        return ++passes < 3;
      },
      true));
  EXPECT_EQ(passes, 3);
  EXPECT_FALSE(layer.window_closed);

  layer.set_menu_mode(false);
  ::testing::internal::CaptureStdout();
  // The layer was attached to this renderer by raw pointer, so nothing may draw through the layer
  // from here on. The capture around it keeps the renderer's closing output out of the test log.
  renderer.reset();
  ::testing::internal::GetCapturedStdout();
  ui::reset_ui_state();
}

}  // namespace
}  // namespace velmora
