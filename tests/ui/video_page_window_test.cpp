// The Video page on the real renderer (Xvfb, lavapipe, the Khronos
// validation layer): the device's own answers reach the rows, the preview
// strip is drawn through Dear ImGui's texture handling, and the Window size
// row follows a window the desktop has sized. With FARROW_TEST_CAPTURES
// naming a folder, the Window size captures are written there as PNG.

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <unistd.h>

#include <cfloat>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/start_up.h"
#include "gpu/vulkan_renderer.h"
#include "test_environment.h"
#include "ui/layer.h"
#include "ui/menu_state.h"
#include "ui/menu_video.h"
#include "ui/widgets.h"
#include "window_fixture.h"
#include "window_grab.h"

namespace velmora {
namespace {

const std::string kX = "\xC3\x97";

struct VideoPageWindowSeen {
  std::string text;
  ImVec2 position;
  float size = 0.0f;
};
std::vector<VideoPageWindowSeen> video_page_window_seen;

void video_page_window_observe(std::string_view text, ImU32, ImVec2 position, float size) {
  video_page_window_seen.push_back(VideoPageWindowSeen{std::string(text), position, size});
}

const VideoPageWindowSeen* video_page_window_find(const std::string& text) {
  for (const VideoPageWindowSeen& entry : video_page_window_seen) {
    if (entry.text == text) return &entry;
  }
  return nullptr;
}

// The text on the labelled row, right of its label.
std::string value_of(const std::string& label) {
  const VideoPageWindowSeen* row = video_page_window_find(label);
  if (row == nullptr) return "<no row " + label + ">";
  for (const VideoPageWindowSeen& entry : video_page_window_seen) {
    if (&entry != row && entry.position.y == row->position.y && entry.position.x > row->position.x) return entry.text;
  }
  return "<no value>";
}

TEST(VideoPageOnLavapipe, RowsShowTheDevicesAnswersAndThePreviewIsUploaded) {
  FARROW_REQUIRE_WINDOW();
  const std::filesystem::path data = ui::testing::start_with_data_folder("farrow-video-window");
  Settings& settings = current_settings();
  settings.menu_hint_seen = true;
  settings.msaa = 8;
  settings.internal_scale = 2;
  settings.present_mode = 1;

  const std::string title = "Farrow video page test";
  std::unique_ptr<gpu::VulkanRenderer> renderer = ui::testing::window_renderer(title);
  ASSERT_NE(renderer, nullptr);
  SDL_Window* window = renderer->window();
  ASSERT_TRUE(ui::attach_layer(*renderer));
  ui::set_text_observer(&video_page_window_observe);

  std::vector<std::uint32_t> picture(512 * 272, 0xFF00FF00u);
  auto game_frame = [&] {
    video_page_window_seen.clear();
    ui::testing::show_game_frame(*renderer, picture);
  };
  for (int i = 0; i < 2; ++i) game_frame();

  // Lavapipe offers 1 and 4 samples: 8 asked, 4 in use.
  EXPECT_EQ(renderer->msaa_samples_in_use(), 4u);
  const bool mailbox = renderer->present_mode_available(1);
  const bool immediate = renderer->present_mode_available(2);

  ui::open_menu_unpaused();
  for (int i = 0; i < 3; ++i) game_frame();
  const auto [width, height] = renderer->render_size();
  EXPECT_EQ(value_of("Resolution"), kX + "2   " + std::to_string(width) + kX + std::to_string(height));
  EXPECT_EQ(value_of("Anti-aliasing"), kX + "8");
  // A click on the row's label focuses it without a step; its note follows
  // the help text.
  const VideoPageWindowSeen* row = video_page_window_find("Anti-aliasing");
  ASSERT_NE(row, nullptr);
  const float x = row->position.x + 3.0f, y = row->position.y + row->size * 0.5f;
  gpu::click_in_window(SDL_GetWindowID(window), x, y, [&] { game_frame(); });
  std::string description;
  for (int i = 0; i < 10 && description.find("\nNow ") == std::string::npos; ++i) {
    game_frame();
    description = ui::layer().description;
  }
  EXPECT_NE(description.find("\nNow " + kX + "4"), std::string::npos) << description;
  EXPECT_EQ(current_settings().msaa, 8u);

  // The Vsync row offers what the surface offers: under Xvfb both modes
  // that do not wait.
  EXPECT_TRUE(mailbox);
  EXPECT_TRUE(immediate);
  EXPECT_EQ(ui::video_renderer().present_mode_available(1), mailbox);
  EXPECT_EQ(ui::video_renderer().present_mode_available(2), immediate);
  const std::string vsync = value_of("Vsync");
  if (vsync.rfind("<no row", 0) != 0) {
    EXPECT_EQ(vsync, "Off (mailbox)");
  }

  // The preview was built for this window and handed to Dear ImGui.
  const ui::FontPreview& preview = ui::font_preview();
  EXPECT_EQ(preview.height, ui::preview_glyph_height(ImGui::GetIO().DisplaySize.y));
  EXPECT_GT(preview.used_width, 0);
  ASSERT_NE(preview.texture, nullptr);
  EXPECT_EQ(preview.texture->Status, ImTextureStatus_OK);

  // The desktop sizes the window, not the row: the Window size row says the
  // window's own size when it is no step, and the step it is otherwise,
  // near ×1 and near ×2. The focused row's value is drawn in accent_light
  // (251,230,166): its brightest pixel on screen shows that colour.
  struct Sized {
    std::uint32_t stored;
    int width, height;
    std::string shown;
    const char* capture;
  };
  const Sized sizes[] = {{1, 520, 300, "520" + kX + "300", "window-size-row-x1"},
                         {2, 1013, 600, "1013" + kX + "600", "window-size-row-x2"},
                         {2, 480, 272, kX + "1   480" + kX + "272", nullptr}};
  for (const Sized& sized : sizes) {
    SCOPED_TRACE(std::to_string(sized.width) + "x" + std::to_string(sized.height));
    current_settings().window_scale = sized.stored;
    SDL_SetWindowSize(window, sized.width, sized.height);
    SDL_SyncWindow(window);
    for (int i = 0; i < 3; ++i) game_frame();
    for (int i = 0; i < 20 && ui::layer().description.rfind("The window's size", 0) != 0; ++i) {
      ImGui::GetIO().AddKeyEvent(ImGuiKey_UpArrow, true);
      game_frame();
      ImGui::GetIO().AddKeyEvent(ImGuiKey_UpArrow, false);
      game_frame();
    }
    ASSERT_EQ(ui::layer().description.rfind("The window's size", 0), 0u) << "Window size never took the focus";
    for (int i = 0; i < 3; ++i) game_frame();
    EXPECT_EQ(value_of("Window size"), sized.shown);
    if (sized.capture == nullptr) continue;
    std::vector<VideoPageWindowSeen> texts;
    gpu::Grab shot;
    EXPECT_TRUE(gpu::window_shows(VK_NULL_HANDLE, title, [&](const gpu::Grab& g) -> std::string {
      game_frame();
      texts = video_page_window_seen;
      shot = g;
      return g.width == static_cast<std::uint32_t>(sized.width) && g.height == static_cast<std::uint32_t>(sized.height)
                 ? std::string()
                 : "grab of " + std::to_string(g.width) + "x" + std::to_string(g.height);
    }));
    gpu::save_capture_png(shot, sized.capture);
    const VideoPageWindowSeen* value = nullptr;
    for (const VideoPageWindowSeen& entry : texts) {
      if (entry.text == sized.shown) value = &entry;
    }
    ASSERT_NE(value, nullptr);
    const float right =
        value->position.x + ImGui::GetFont()->CalcTextSizeA(value->size, FLT_MAX, 0.0f, value->text.c_str()).x;
    std::uint32_t bright_x = 0, bright_y = 0;
    int best = -1;
    for (auto y = static_cast<std::uint32_t>(value->position.y);
         y < static_cast<std::uint32_t>(value->position.y + value->size) && y < shot.height; ++y) {
      for (auto x = static_cast<std::uint32_t>(value->position.x);
           x < static_cast<std::uint32_t>(right) && x < shot.width; ++x) {
        const std::uint32_t p = shot.pixel(x, y);
        const int sum =
            static_cast<int>((p >> 16) & 0xFF) + static_cast<int>((p >> 8) & 0xFF) + static_cast<int>(p & 0xFF);
        if (sum > best) {
          best = sum;
          bright_x = x;
          bright_y = y;
        }
      }
    }
    EXPECT_EQ(gpu::expect_pixel(shot, bright_x, bright_y, 0xFBE6A6, 3), "")
        << "the value \"" << sized.shown << "\" is not drawn in accent_light";
  }

  ui::set_text_observer(nullptr);
  ::testing::internal::CaptureStdout();
  renderer.reset();
  ::testing::internal::GetCapturedStdout();
  ui::reset_ui_state();
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace velmora
