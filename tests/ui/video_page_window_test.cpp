// The Video page on the real renderer (Xvfb, lavapipe, the Khronos
// validation layer): the device's own answers reach the rows, and the
// preview strip is drawn through Dear ImGui's texture handling.

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <unistd.h>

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
  SDL_WarpMouseInWindow(window, x, y);
  for (int phase = 0; phase < 3; ++phase) {
    SDL_Event event{};
    if (phase == 0) {
      event.type = SDL_EVENT_MOUSE_MOTION;
      event.motion.windowID = SDL_GetWindowID(window);
      event.motion.x = x;
      event.motion.y = y;
    } else {
      event.type = phase == 1 ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
      event.button.windowID = SDL_GetWindowID(window);
      event.button.button = SDL_BUTTON_LEFT;
      event.button.down = phase == 1;
      event.button.clicks = 1;
      event.button.x = x;
      event.button.y = y;
    }
    SDL_PushEvent(&event);
    game_frame();
  }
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

  ui::set_text_observer(nullptr);
  ::testing::internal::CaptureStdout();
  renderer.reset();
  ::testing::internal::GetCapturedStdout();
  ui::reset_ui_state();
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace velmora
