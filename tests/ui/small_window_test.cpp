// The menu and its notices on the real renderer (Xvfb, lavapipe, the Khronos
// validation layer) as a player meets them, in a window of 480 × 272 (the
// Video page's ×1) and of 1280 × 720: every page keeps its rows, tabs and
// hint bar inside the window, the F12 notice is a banner as wide as its
// text, and the Video page sits where it sat after the import browser.
//
// One window serves every check (a window costs a Vulkan device). With
// FARROW_TEST_CAPTURES naming a folder, each checked capture is also written
// there as PNG, to be looked at.

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_discovery.h"
#include "adhoc/adhoc_host.h"
#include "adhoc/adhoc_log.h"
#include "app/settings.h"
#include "base/paths.h"
#include "core/game_profile.h"
#include "gpu/vulkan_renderer.h"
#include "menu_fixture.h"
#include "test_environment.h"
#include "ui/layer.h"
#include "ui/menu_state.h"
#include "ui/network_status.h"
#include "ui/setup_screens.h"
#include "ui/texture_pack_import.h"
#include "ui/widgets.h"
#include "window_fixture.h"
#include "window_grab.h"

namespace velmora {
namespace {

const std::string kTitle = "Farrow small window test";

struct SmallWindowSeen {
  std::string text;
  ImU32 colour = 0;
  ImVec2 position;
  float size = 0.0f;
};
std::vector<SmallWindowSeen> seen;

void small_window_observe(std::string_view text, ImU32 colour, ImVec2 position, float size) {
  seen.push_back(SmallWindowSeen{std::string(text), colour, position, size});
}

const SmallWindowSeen* small_window_find(const std::vector<SmallWindowSeen>& texts, const std::string& text) {
  for (const SmallWindowSeen& entry : texts) {
    if (entry.text == text) return &entry;
  }
  return nullptr;
}

float text_width(const SmallWindowSeen& entry) {
  return ImGui::GetFont()->CalcTextSizeA(entry.size, FLT_MAX, 0.0f, entry.text.c_str()).x;
}

// The window every case shares, made on first use.

int small_window_red(std::uint32_t rgb) { return static_cast<int>((rgb >> 16) & 0xFF); }
int green(std::uint32_t rgb) { return static_cast<int>((rgb >> 8) & 0xFF); }
int small_window_blue(std::uint32_t rgb) { return static_cast<int>(rgb & 0xFF); }

// The game picture as presented: plain green.
bool game_green(std::uint32_t rgb) { return green(rgb) > 230 && small_window_red(rgb) < 40 && small_window_blue(rgb) < 40; }
// Warm text on the dark page: the palette's text colours all have small_window_red well
// above the page's ink.
bool text_pixel(std::uint32_t rgb) { return small_window_red(rgb) > 110 && small_window_red(rgb) > green(rgb) / 2 + 20; }

// Whether the capture has a text pixel inside the rectangle.
bool has_text(const gpu::Grab& grab, float left, float top, float right, float bottom) {
  for (auto y = static_cast<std::uint32_t>(std::max(top, 0.0f)); y < std::min<float>(bottom, grab.height); ++y) {
    for (auto x = static_cast<std::uint32_t>(std::max(left, 0.0f)); x < std::min<float>(right, grab.width); ++x) {
      if (text_pixel(grab.pixel(x, y))) return true;
    }
  }
  return false;
}

// The window the checks share: one per process, since a window costs a
// Vulkan device; each check leaves the menu closed.
struct SmallWindow {
  std::filesystem::path data;
  std::unique_ptr<gpu::VulkanRenderer> window_renderer;
  std::vector<std::uint32_t> picture = std::vector<std::uint32_t>(512 * 272, 0xFF00FF00u);  // green

  bool open() {
    data = ui::testing::start_with_data_folder("farrow-small-window");
    window_renderer = ui::testing::window_renderer(kTitle);
    if (window_renderer == nullptr) return false;
    current_settings().menu_hint_seen = true;
    ui::set_text_observer(&small_window_observe);
    return ui::attach_layer(*window_renderer);
  }

  ~SmallWindow() {
    ui::set_text_observer(nullptr);
    ::testing::internal::CaptureStdout();
    window_renderer.reset();
    ui::reset_ui_state();
    ::testing::internal::GetCapturedStdout();
    std::filesystem::remove_all(data);
  }

  gpu::VulkanRenderer& renderer() { return *window_renderer; }

  void resize(int width, int height) {
    SDL_SetWindowSize(renderer().window(), width, height);
    SDL_SyncWindow(renderer().window());
    for (int i = 0; i < 3; ++i) frame();
  }

  // One game frame with the overlay; seen holds what it painted.
  void frame() {
    seen.clear();
    ui::testing::show_game_frame(renderer(), picture);
  }

  // Closes the unpaused menu with Esc, which counts once it has been down
  // 100 ms.
  void close_menu() {
    for (int i = 0; i < 4 && ui::menu_is_open(); ++i) {
      for (const bool down : {true, false}) {
        SDL_Event event{};
        event.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
        event.key.windowID = SDL_GetWindowID(renderer().window());
        event.key.key = SDLK_ESCAPE;
        event.key.scancode = SDL_SCANCODE_ESCAPE;
        event.key.down = down;
        SDL_PushEvent(&event);
      }
      frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      frame();
      frame();
    }
    EXPECT_FALSE(ui::menu_is_open());
  }

  // The window once what the last frame presented has reached the X
  // server, and the same frame's painted texts.
  gpu::Grab grab(const std::string& name) {
    const std::vector<SmallWindowSeen> texts = seen;
    gpu::Grab shot;
    EXPECT_TRUE(gpu::window_shows(VK_NULL_HANDLE, kTitle, [&](const gpu::Grab& g) -> std::string {
      frame();
      shot = g;
      int width = 0, height = 0;
      SDL_GetWindowSize(renderer().window(), &width, &height);
      return g.width == static_cast<std::uint32_t>(width) && g.height == static_cast<std::uint32_t>(height)
                 ? std::string()
                 : "grab of " + std::to_string(g.width) + "x" + std::to_string(g.height);
    }));
    seen = texts;
    gpu::save_capture_png(shot, name);
    return shot;
  }

  void menu_pages_at_size_one();
  void screenshot_notice();
  void folder_notice();
  void storage_page();
  void confirmation_looks(int width, int height);

  // A key down in one frame and up in the next.
  void tap(ImGuiKey key) {
    ImGui::GetIO().AddKeyEvent(key, true);
    frame();
    ImGui::GetIO().AddKeyEvent(key, false);
    frame();
  }
  // From the menu's first page (Video) to the one labelled tab.
  void go_to_tab(const std::string& tab) {
    for (int i = 0; i < 6; ++i) {
      const SmallWindowSeen* label = small_window_find(seen, tab);
      if (label != nullptr && label->colour == ui::colour::accent_light) return;
      tap(ImGuiKey_W);
    }
    ADD_FAILURE() << "no tab " << tab;
  }
  std::string size_name() const {
    int width = 0, height = 0;
    SDL_GetWindowSize(window_renderer->window(), &width, &height);
    return std::to_string(width) + "x" + std::to_string(height);
  }

  void note_on_the_description_line(const std::string& tab, const std::string& note, const std::string& name);
  void refused_pack_review();
  void host_a_session();
  void path_line_above_the_list();
  void system_dialog_error_in_sight();
  // A left click at the point, through SDL's queue as the window sends it.
  void click(float x, float y);
  void odd_window_sizes();
};

// Every page of the menu at 480 × 272: the tab labels stand apart, at least
// three whole rows show inside the page without overlapping, and the whole
// hint bar, down to its last label, lies inside the page and is drawn.
void SmallWindow::menu_pages_at_size_one() {
  resize(480, 272);
  ui::open_menu_unpaused();
  for (int i = 0; i < 3; ++i) frame();
  const float f = ui::layer().font_size;
  EXPECT_EQ(f, 16.0f);
  std::vector<std::string> tabs = {"Video", "Audio", "Controls", "Game"};
  if (game_profile().network_supported != 0) tabs.push_back("Network");
  tabs.push_back("System");
  for (std::size_t tab = 0; tab < tabs.size(); ++tab) {
    SCOPED_TRACE(tabs[tab]);
    for (int i = 0; i < 4; ++i) frame();
    const ImGuiWindow* page = ImGui::FindWindowByName("##menu");
    const ImGuiWindow* content = ui::testing::content_window();
    ASSERT_NE(page, nullptr);
    ASSERT_NE(content, nullptr);
    const gpu::Grab shot = grab("menu-480x272-" + tabs[tab]);
    // The page lies inside the window, the game's picture round it.
    EXPECT_GE(page->Pos.x, 0.0f);
    EXPECT_GE(page->Pos.y, 0.0f);
    EXPECT_LE(page->Pos.x + page->Size.x, 480.0f);
    EXPECT_LE(page->Pos.y + page->Size.y, 272.0f);
    EXPECT_FALSE(game_green(shot.pixel(240, 136)));

    // Tab labels: each apart from the next by at least half a font size.
    const SmallWindowSeen* before = nullptr;
    for (const std::string& label : tabs) {
      const SmallWindowSeen* current = small_window_find(seen, label);
      ASSERT_NE(current, nullptr) << label;
      if (before != nullptr) {
        EXPECT_GE(current->position.x - (before->position.x + text_width(*before)), 0.5f * f)
            << before->text << " and " << label;
      }
      before = current;
    }

    // The content area holds three rows and a half at least; the texts in
    // its label column stand one below the other.
    const ImRect clip = content->InnerClipRect;
    EXPECT_GE(clip.GetHeight(), 3.5f * ui::row_height());
    std::vector<const SmallWindowSeen*> rows;
    for (const SmallWindowSeen& entry : seen) {
      if (entry.size == f && entry.position.y >= clip.Min.y && entry.position.y + f <= clip.Max.y &&
          std::abs(entry.position.x - (clip.Min.x + ui::whole(16 * f / 20))) < 1.0f) {
        rows.push_back(&entry);
      }
    }
    EXPECT_GE(rows.size(), 2u);
    for (std::size_t i = 1; i < rows.size(); ++i) {
      EXPECT_GE(rows[i]->position.y - rows[i - 1]->position.y, f) << rows[i - 1]->text << " and " << rows[i]->text;
    }
    // The first section heading of the page shows above its rows.
    const SmallWindowSeen* heading = nullptr;
    for (const SmallWindowSeen& entry : seen) {
      if (heading == nullptr && entry.colour == ui::colour::accent && entry.position.y >= clip.Min.y &&
          entry.position.y < clip.Max.y) {
        heading = &entry;
      }
    }
    EXPECT_NE(heading, nullptr) << "no section heading in view";

    // The hint bar ends with "Resume", inside the page and on screen.
    const SmallWindowSeen* resume = small_window_find(seen, "Resume");
    for (const SmallWindowSeen& entry : seen) {
      if (entry.text == "Resume" && entry.position.y > clip.Max.y) resume = &entry;
    }
    ASSERT_NE(resume, nullptr);
    const float inner_right = page->Pos.x + page->Size.x - page->WindowPadding.x * 0.5f;
    const float inner_bottom = page->Pos.y + page->Size.y - page->WindowPadding.y * 0.5f;
    EXPECT_LE(resume->position.x + text_width(*resume), inner_right);
    EXPECT_LE(resume->position.y + resume->size, inner_bottom);
    EXPECT_GT(resume->position.y, clip.Max.y);
    EXPECT_TRUE(has_text(shot, resume->position.x, resume->position.y, resume->position.x + text_width(*resume),
                         resume->position.y + resume->size));

    // On to the next tab (W).
    ImGui::GetIO().AddKeyEvent(ImGuiKey_W, true);
    frame();
    ImGui::GetIO().AddKeyEvent(ImGuiKey_W, false);
    frame();
  }
  close_menu();
}

// The banner's box in the capture: the rows and columns of the top half
// (between the letterbox edges) whose pixels are not the game's green.
struct Box {
  int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
};

Box top_banner(const gpu::Grab& grab) {
  Box box;
  const auto from = static_cast<std::uint32_t>(grab.width / 20), to = grab.width - from;
  for (std::uint32_t y = 0; y < grab.height / 2; ++y) {
    for (std::uint32_t x = from; x < to; ++x) {
      if (game_green(grab.pixel(x, y))) continue;
      box.left = std::min(box.left, static_cast<int>(x));
      box.right = std::max(box.right, static_cast<int>(x));
      box.top = std::min(box.top, static_cast<int>(y));
      box.bottom = std::max(box.bottom, static_cast<int>(y));
    }
  }
  return box;
}

// F12 over the running game: "Screenshot saved: …" stands at the top centre
// in a banner as wide as the text and one line high; in the window of
// 480 × 272 it wraps inside 0.8 of the width, on two lines.
void SmallWindow::screenshot_notice() {
  // The notice stays 3 s: the clock creeps while it is checked, so a slow
  // frame cannot fade it first.
  const ui::testing::CreepingClock clock;
  std::string previous;
  for (const auto& [width, height] : {std::pair{1280, 720}, std::pair{480, 272}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    resize(width, height);
    SDL_Event event{};
    event.type = SDL_EVENT_KEY_DOWN;
    event.key.windowID = SDL_GetWindowID(renderer().window());
    event.key.key = SDLK_F12;
    event.key.scancode = SDL_SCANCODE_F12;
    event.key.down = true;
    SDL_PushEvent(&event);
    event.type = SDL_EVENT_KEY_UP;
    event.key.down = false;
    SDL_PushEvent(&event);
    // This screenshot's notice: a new file name each time.
    std::string text;
    for (int i = 0; i < 1000 && text.empty(); ++i) {
      frame();
      for (const SmallWindowSeen& entry : seen) {
        if (entry.text.rfind("Screenshot saved: ", 0) == 0 && entry.text != previous) text = entry.text;
      }
      if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(text.empty()) << "no notice";
    previous = text;
    frame();  // the auto-sized banner settles
    const gpu::Grab shot = grab("notice-" + std::to_string(width) + "x" + std::to_string(height));
    const float f = ui::layer().font_size;
    const float natural = ImGui::GetFont()->CalcTextSizeA(f, FLT_MAX, 0.0f, text.c_str()).x;
    const Box box = top_banner(shot);
    ASSERT_GE(box.right, 0) << "no banner in the capture";
    // Centred at the top, F below the window's edge.
    EXPECT_NEAR(box.left + box.width() * 0.5f, width * 0.5f, 2.0f);
    EXPECT_NEAR(box.top, f, 2.0f);
    const bool fits = natural + 1.6f * f <= 0.8f * width;
    if (fits) {
      // One line: the text and the padding of 0.5F above and below.
      EXPECT_LE(box.height(), static_cast<int>(2.3f * f));
      EXPECT_GE(box.width(), static_cast<int>(natural + 1.6f * f) - 2);
      EXPECT_LE(box.width(), static_cast<int>(natural + 1.6f * f) + 6);
    } else {
      EXPECT_LE(box.width(), static_cast<int>(0.8f * width) + 2);
      EXPECT_GE(box.width(), static_cast<int>(0.5f * width));
      EXPECT_LE(box.height(), static_cast<int>(3.6f * f));  // two lines
      EXPECT_GE(box.height(), static_cast<int>(2.5f * f));
    }
    // Text pixels inside the banner.
    EXPECT_TRUE(has_text(shot, box.left, box.top, box.right, box.bottom));
  }
}

// "Open the data folder" where no file manager can be started: the paused
// menu's page shows the folder's path in the notice banner over it.
void SmallWindow::folder_notice() {
  resize(480, 272);
  const std::filesystem::path empty = data / "no-programs";
  std::filesystem::create_directories(empty);
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", empty.c_str(), 1);
  // The notice stays 3 s: the clock creeps while it is checked, so a slow
  // frame cannot fade it first. The menu closes on the real clock.
  std::optional<ui::testing::CreepingClock> clock;
  clock.emplace();
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(ui::open_folder(data));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_NE(out.find("[menu] cannot open "), std::string::npos) << out;
  const std::string notice = "No file manager could be opened. The folder is " + data.string() + ".";
  ui::open_menu_unpaused();
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_NE(small_window_find(seen, notice), nullptr);
  const ImGuiWindow* banner = ImGui::FindWindowByName("##notice");
  ASSERT_NE(banner, nullptr);
  const gpu::Grab shot = grab("folder-notice-480x272");
  // The banner lies inside the window, over the menu's page, with its text.
  EXPECT_GE(banner->Pos.x, 0.0f);
  EXPECT_LE(banner->Pos.x + banner->Size.x, 480.0f);
  EXPECT_LE(banner->Size.x, 0.8f * 480.0f + 1.0f);
  EXPECT_LE(banner->Pos.y + banner->Size.y, 272.0f);
  EXPECT_TRUE(has_text(shot, banner->Pos.x, banner->Pos.y, banner->Pos.x + banner->Size.x,
                       banner->Pos.y + banner->Size.y));
  clock.reset();
  close_menu();
}

// Setup's storage page in a build without release digests, at 480 × 272:
// the line above the choices says the image passed its checks in the
// page's text colour (no small_window_red), and the hint bar fits the page.
// "Set up game data again?" from the System page, at the window's size: the
// focus starts on Cancel, and "Close and set up" beside it is not filled
// gold then (it is outlined, below Cancel's focus fill and ring); with the
// focus moved to it, it is.
void SmallWindow::confirmation_looks(int width, int height) {
  resize(width, height);
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  ui::open_menu_unpaused();
  for (int i = 0; i < 3; ++i) frame();
  const auto press = [this](ImGuiKey key) {
    ImGui::GetIO().AddKeyEvent(key, true);
    frame();
    ImGui::GetIO().AddKeyEvent(key, false);
    frame();
  };
  for (int i = 0; i < 8 && small_window_find(seen, "Open the data folder") == nullptr; ++i) press(ImGuiKey_W);
  for (int i = 0; i < 30 && !ui::layer().description.starts_with("Choose the disc image again"); ++i) {
    press(ImGuiKey_DownArrow);
  }
  ASSERT_TRUE(ui::layer().description.starts_with("Choose the disc image again")) << ui::layer().description;
  press(ImGuiKey_Enter);
  for (int i = 0; i < 4; ++i) frame();
  const auto gold = [](std::uint32_t rgb) {
    const int r = small_window_red(rgb), g = green(rgb), b = small_window_blue(rgb);
    return std::abs(r - 217) <= 12 && std::abs(g - 166) <= 12 && std::abs(b - 75) <= 12;
  };
  const auto light = [](std::uint32_t rgb) {
    return std::abs(small_window_red(rgb) - 251) <= 12 && std::abs(green(rgb) - 230) <= 12 &&
           std::abs(small_window_blue(rgb) - 166) <= 12;
  };
  const float f = ui::layer().font_size;
  for (const bool on_primary : {false, true}) {
    SCOPED_TRACE(on_primary ? "focus on Close and set up" : "focus on Cancel");
    if (on_primary) press(ImGuiKey_LeftArrow);
    const gpu::Grab shot = grab("set-up-again-" + size + (on_primary ? "-primary-focused" : ""));
    const SmallWindowSeen* primary = small_window_find(seen, "Close and set up");
    const SmallWindowSeen* cancel = small_window_find(seen, "Cancel");
    ASSERT_NE(primary, nullptr);
    ASSERT_NE(cancel, nullptr);
    // Left of each centred label, inside its button.
    const std::uint32_t y = static_cast<std::uint32_t>(primary->position.y + 0.5f * f);
    const std::uint32_t primary_inside = shot.pixel(static_cast<std::uint32_t>(primary->position.x - 0.6f * f), y);
    const std::uint32_t cancel_inside = shot.pixel(static_cast<std::uint32_t>(cancel->position.x - 0.6f * f), y);
    char text[96];
    std::snprintf(text, sizeof text, "inside Close and set up %06X, inside Cancel %06X", primary_inside, cancel_inside);
    EXPECT_EQ(gold(primary_inside) || light(primary_inside), on_primary) << text;
    EXPECT_FALSE(gold(cancel_inside) || light(cancel_inside)) << text;
  }
  press(ImGuiKey_Escape);
  for (int i = 0; i < 3; ++i) frame();
  close_menu();
}

void SmallWindow::storage_page() {
  resize(480, 272);
  ui::SetupScreens screens;
  ui::CheckedImageView image;
  image.needed = 1'044'400'128ull + 67'108'864ull;
  image.free = 50'000'000'000ull;
  image.verified = false;
  const GameProfile& profile = game_profile();
  const std::string line = std::string("The image is ") + profile.full_title + " (" + profile.display_disc_id +
                           ") and passed its checks.";
  ui::LayerBackend& backend = ui::layer().backend;
  const std::function<void()> before = backend.input_script_frame;
  int pass = 0;
  std::vector<SmallWindowSeen> last;
  gpu::Grab shot;
  backend.input_script_frame = [&] {
    last = seen;
    seen.clear();
    const SmallWindowSeen* drawn = small_window_find(last, line);
    if (++pass >= 8 && drawn != nullptr && !ui::layer().close_request) {
      // Grabbed until the presented page has reached the X server.
      shot = gpu::grab_window(kTitle);
      if (shot.width == 480 && has_text(shot, drawn->position.x, drawn->position.y, drawn->position.x + 100.0f,
                                        drawn->position.y + drawn->size)) {
        gpu::save_capture_png(shot, "storage-480x272");
        ui::layer().close_request = true;  // Esc: another file
      }
    }
    if (pass > 400) ui::layer().window_closed = true;
    if (before) before();
  };
  ui::layer().set_menu_mode(true);
  EXPECT_EQ(screens.choose_storage(image), std::nullopt);
  ui::layer().set_menu_mode(false);
  backend.input_script_frame = before;
  EXPECT_LT(pass, 400);
  const SmallWindowSeen* said = small_window_find(last, line);
  ASSERT_NE(said, nullptr) << line;
  EXPECT_EQ(said->colour, ui::colour::text);
  EXPECT_EQ(small_window_find(last, "Disc image found") != nullptr, true);
  ASSERT_EQ(shot.width, 480u);
  // No pixel of the danger colour anywhere on the page, and the line drawn.
  int danger = 0;
  for (const std::uint32_t rgb : shot.rgb) {
    danger += small_window_red(rgb) > 180 && green(rgb) < 130 && small_window_blue(rgb) < 110 && small_window_red(rgb) - green(rgb) > 80 ? 1 : 0;
  }
  EXPECT_EQ(danger, 0);
  EXPECT_TRUE(has_text(shot, said->position.x, said->position.y, said->position.x + 100.0f,
                       said->position.y + said->size));
  const SmallWindowSeen* hint = small_window_find(last, "Choose another file");
  ASSERT_NE(hint, nullptr);
  EXPECT_LE(hint->position.x + text_width(*hint), 480.0f - 8.0f);
  EXPECT_LE(hint->position.y + hint->size, 272.0f - 4.0f);
}

// ---- Notes, focused rows and the file browser's path line ----

// The item that holds the focus, on screen; empty when nothing does.
ImRect small_window_focused_rect() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  if (g.NavId == 0 || g.NavWindow == nullptr) return ImRect();
  return ImGui::WindowRectRelToAbs(g.NavWindow, g.NavWindow->NavRectRel[g.NavLayer]);
}

// The window's Dear ImGui window whose name contains part, shown this frame.
ImGuiWindow* small_window_named(const std::string& part) {
  for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
    if (window->Active && std::string(window->Name).find(part) != std::string::npos) return window;
  }
  return nullptr;
}

// The accent (217,166,75) of the focused row's bar, as it is on screen.
bool small_window_accent(std::uint32_t rgb) {
  return std::abs(small_window_red(rgb) - 217) <= 3 && std::abs(green(rgb) - 166) <= 3 &&
         std::abs(small_window_blue(rgb) - 75) <= 3;
}

// Empty when the focused row lies wholly inside the list's visible
// rectangle, its label (painted this frame) inside it, and its accent bar
// at its left edge in the capture; else what is wrong.
std::string small_window_focused_row_shown(const gpu::Grab& shot, const std::vector<SmallWindowSeen>& texts,
                                           const std::string& label, const ImRect& list) {
  const ImRect row = small_window_focused_rect();
  const SmallWindowSeen* text = small_window_find(texts, label);
  if (text == nullptr) return "\"" + label + "\" is not drawn";
  const float middle = text->position.y + text->size * 0.5f;
  if (middle < row.Min.y || middle > row.Max.y) {
    return "\"" + label + "\" is not the focused row (" + std::to_string(row.Min.y) + ".." +
           std::to_string(row.Max.y) + ")";
  }
  if (row.Min.y < list.Min.y || row.Max.y > list.Max.y) {
    return "the focused row \"" + label + "\" spans " + std::to_string(row.Min.y) + ".." + std::to_string(row.Max.y) +
           ", the list shows " + std::to_string(list.Min.y) + ".." + std::to_string(list.Max.y);
  }
  const auto x = static_cast<std::uint32_t>(row.Min.x + 1.0f);
  for (const float y : {row.Min.y + 4.0f, row.GetCenter().y, row.Max.y - 4.0f}) {
    const std::uint32_t rgb = shot.pixel(x, static_cast<std::uint32_t>(y));
    if (!small_window_accent(rgb)) {
      char text_rgb[16];
      std::snprintf(text_rgb, sizeof text_rgb, "%06X", rgb & 0xFFFFFFu);
      return "the focused row's bar at (" + std::to_string(x) + ", " + std::to_string(static_cast<int>(y)) +
             ") shows " + text_rgb + ", not the accent D9A64B";
    }
  }
  return {};
}

// A row's note on the description line: the focused row's description and
// note, as painted, end above the hint bar (the note's last line drawn).
void SmallWindow::note_on_the_description_line(const std::string& tab, const std::string& note,
                                               const std::string& name) {
  ui::open_menu_unpaused();
  for (int i = 0; i < 4; ++i) frame();
  go_to_tab(tab);
  for (int i = 0; i < 40 && ui::layer().description.find(note) == std::string::npos; ++i) tap(ImGuiKey_DownArrow);
  ASSERT_NE(ui::layer().description.find(note), std::string::npos) << "no row with the note " << note;
  frame();
  frame();
  const gpu::Grab shot = grab(name + "-" + size_name());
  const ImGuiWindow* content = ui::testing::content_window();
  ASSERT_NE(content, nullptr);
  const float width = content->Size.x;  // the description's wrap width
  // The painted text that ends with the note: the note alone, or the
  // description with the note on its last lines.
  const SmallWindowSeen* painted = nullptr;
  for (const SmallWindowSeen& entry : seen) {
    if (entry.text.size() >= note.size() && entry.text.compare(entry.text.size() - note.size(), note.size(), note) == 0)
      painted = &entry;
  }
  ASSERT_NE(painted, nullptr) << "the note is not drawn";
  const SmallWindowSeen* hint = small_window_find(seen, "Select");
  ASSERT_NE(hint, nullptr) << "no hint bar";
  const float bottom = painted->position.y + ImGui::GetFont()
                                                 ->CalcTextSizeA(painted->size, FLT_MAX, width, painted->text.c_str())
                                                 .y;
  EXPECT_LE(bottom, hint->position.y) << "the note \"" << note << "\" ends at y " << bottom
                                      << ", under the hint bar at " << hint->position.y;
  // The note's last line is drawn.
  EXPECT_TRUE(has_text(shot, painted->position.x, bottom - painted->size * 0.8f, painted->position.x + 0.5f * width,
                       bottom))
      << "nothing drawn on the note's last line";
  // The description above the note, when it is painted apart, ends where
  // the note starts.
  for (const SmallWindowSeen& entry : seen) {
    if (&entry == painted || entry.colour != ui::colour::text_dim || entry.size != painted->size ||
        entry.position.x != painted->position.x || entry.position.y >= painted->position.y) {
      continue;
    }
    const float end =
        entry.position.y + ImGui::GetFont()->CalcTextSizeA(entry.size, FLT_MAX, width, entry.text.c_str()).y;
    EXPECT_LE(end, painted->position.y + 0.5f) << entry.text;
  }
  close_menu();
}

// Empty when the text is painted whole where the player sees it: inside the
// page's visible list, or on the description line with its last line above
// the hint bar and drawn; else where it is.
std::string small_window_text_in_sight(const gpu::Grab& shot, const std::vector<SmallWindowSeen>& texts,
                                       const std::string& text, const ImGuiWindow& content) {
  const ImRect list = content.InnerClipRect;
  const SmallWindowSeen* hint = small_window_find(texts, "Select");
  if (hint == nullptr) return "no hint bar";
  std::string where = "\"" + text + "\" is not drawn";
  for (const SmallWindowSeen& entry : texts) {
    if (entry.text != text) continue;
    const bool described = entry.position.y >= list.Max.y;
    // Wrapped at the list's right edge, or at the description's width.
    const float width = described ? content.Size.x : list.Max.x - entry.position.x;
    const float bottom =
        entry.position.y + ImGui::GetFont()->CalcTextSizeA(entry.size, FLT_MAX, width, entry.text.c_str()).y;
    const float top_limit = described ? list.Max.y : list.Min.y;
    const float bottom_limit = described ? hint->position.y : list.Max.y;
    if (entry.position.y >= top_limit && bottom <= bottom_limit &&
        has_text(shot, entry.position.x, bottom - entry.size * 0.8f, entry.position.x + 0.5f * width, bottom)) {
      return {};
    }
    where = std::string(described ? "on the description line" : "in the list") + " at " +
            std::to_string(entry.position.y) + ".." + std::to_string(bottom) + ", in sight " +
            std::to_string(top_limit) + ".." + std::to_string(bottom_limit);
  }
  return where;
}

// The review of a refused pack as it opens: the page shows from its top, the
// folder it came from and why the pack was refused in sight, whole, without
// a key pressed; the focus is on "Choose another folder", whose description
// says the reason again, and the row lies wholly in the list once the focus
// has moved off it and back, once the page has settled. Two packs: one
// whose first line ("From" and the folder) fits the page's width only while
// the page has no scroll bar, so the page moves by a line as the bar
// appears; and a folder with no pack but a .zip file, the longest reason.
void SmallWindow::refused_pack_review() {
  ui::open_menu_unpaused();
  for (int i = 0; i < 4; ++i) frame();
  const ImGuiWindow* content = ui::testing::content_window();
  ASSERT_NE(content, nullptr);
  ASSERT_GT(content->ScrollbarSizes.x, 0.0f) << "the Video page has no scroll bar";
  const float f = ui::layer().font_size;
  // The note's wrap width with the scroll bar and without it.
  const float indent = ui::whole(0.8f * f);
  const float with_bar = content->WorkRect.GetWidth() - indent;
  const float without_bar = with_bar + content->ScrollbarSizes.x;
  const std::filesystem::path holder = data / "refused";
  std::string name = "pack";
  const auto from_width = [&] {
    const std::string from = "From " + path_to_utf8(holder / name);
    return ImGui::GetFont()->CalcTextSizeA(f, FLT_MAX, 0.0f, from.c_str()).x;
  };
  while (from_width() <= with_bar && name.size() < 200) name += 'i';
  ASSERT_GT(from_width(), with_bar);
  ASSERT_LE(from_width(), without_bar) << "no name fits between the two widths";
  const std::filesystem::path pack = holder / name;
  std::filesystem::create_directories(pack);
  std::ofstream(pack / "textures.ini") << "[options]\nhash = xxh64\n[games]\nULUS99999 = true\n[hashes]\n";
  const std::filesystem::path zipped = data / "zipped";
  std::filesystem::create_directories(zipped);
  std::ofstream(zipped / "pack.zip") << "PK";

  const std::string id = game_profile().disc_id;
  struct Refused {
    const char* name;
    std::filesystem::path folder;
    std::string reason;   // as the page says it
    const char* console;  // in the check's console line
  };
  const Refused cases[] = {
      {"other games", pack,
       "Cannot be imported: This pack's textures.ini lists other games under [games] (ULUS99999) but not " + id + ".",
       "; refused: "},
      {"no pack", zipped,
       "No texture pack for " + id +
           " was found here. Choose the folder that holds textures.ini, or one that holds it in textures/" + id + ", " +
           id + " or PSP/TEXTURES/" + id + ". A .zip file is not read: unpack it first.",
       ": no pack found"},
  };
  for (const Refused& refused : cases) {
    SCOPED_TRACE(refused.name);
    ::testing::internal::CaptureStdout();
    ui::start_check(refused.folder);
    for (int i = 0; i < 2000 && ui::texture_pack_import().stage != 3; ++i) {
      frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(ui::texture_pack_import().stage, 3) << "no review";
    EXPECT_NE(out.find(refused.console), std::string::npos) << out;
    ASSERT_FALSE(ui::texture_pack_import().review.refusal.empty());
    for (int i = 0; i < 4; ++i) frame();
    const gpu::Grab shot =
        grab(std::string("refused-review-") + (refused.folder == pack ? "pack-" : "no-pack-") + size_name());
    content = ui::testing::content_window();
    ASSERT_NE(content, nullptr);
    const std::string from = "From " + path_to_utf8(refused.folder);
    EXPECT_EQ(small_window_text_in_sight(shot, seen, from, *content), "") << "the page's top is out of sight";
    EXPECT_EQ(small_window_text_in_sight(shot, seen, refused.reason, *content), "") << "the reason is out of sight";
    EXPECT_EQ(ui::layer().description, refused.reason) << "the focus is not on \"Choose another folder\"";
    tap(ImGuiKey_DownArrow);
    tap(ImGuiKey_UpArrow);
    for (int i = 0; i < 4; ++i) frame();
    const gpu::Grab moved = grab(std::string("refused-review-moved-") +
                                 (refused.folder == pack ? "pack-" : "no-pack-") + size_name());
    content = ui::testing::content_window();
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(small_window_focused_row_shown(moved, seen, "Choose another folder", content->InnerClipRect), "");
    ui::reset_texture_pack_import();
    frame();
  }
  close_menu();
}

// The port a socket of the type bound to port (0: any) got; 0 when it
// could not bind.
std::uint16_t small_window_bind(int type, std::uint16_t port) {
  const int s = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  return free ? ntohs(address.sin_port) : std::uint16_t{0};
}

// A port P such that TCP P and P + 1 could be bound now.
std::uint16_t small_window_free_port_pair() {
  const auto bindable = [](std::uint16_t port) { return small_window_bind(SOCK_STREAM, port); };
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::uint16_t port = bindable(0);
    if (port >= 1024 && port < 65534 && bindable(port) == port &&
        bindable(static_cast<std::uint16_t>(port + 1)) == port + 1) {
      return port;
    }
  }
  return 0;
}

// "Host a session" on the Network page: the row keeps the focus as "Stop
// hosting", below the hosting rows that come above it, and comes into view
// there. Discovery goes to the loopback interface only.
void SmallWindow::host_a_session() {
  if (game_profile().network_supported == 0) return;
  adhoc::DiscoverySeams seams;
  seams.discovery_port = small_window_bind(SOCK_DGRAM, 0);
  seams.limited_broadcast = 0x7F000001;
  seams.interfaces = [] { return std::vector<adhoc::NetInterfaceInfo>{}; };
  auto finder = std::make_unique<adhoc::AdhocDiscovery>(seams);
  adhoc::adhoc_host_services().discovery = finder.get();
  ui::network_page_services().interfaces = [] {
    return std::vector<adhoc::NetInterface>{{"192.0.2.5", "eth9", "Local network"},
                                            {"198.51.100.7", "wg0", "VPN"}};
  };
  // The server and the link print from their threads: what they say is
  // left out, and the verdicts come after.
  ::testing::internal::CaptureStdout();
  ui::open_menu_unpaused();
  for (int i = 0; i < 4; ++i) frame();
  go_to_tab("Network");
  const bool offered = small_window_find(seen, "Host a session") != nullptr;
  for (int attempt = 0; offered && attempt < 20 && !adhoc::adhoc_is_hosting(); ++attempt) {
    current_settings().host_port = small_window_free_port_pair();
    tap(ImGuiKey_Enter);  // on the focused first row
  }
  const bool hosting = adhoc::adhoc_is_hosting();
  for (int i = 0; i < 4; ++i) frame();
  std::string shown = "no page";
  if (hosting) {
    const gpu::Grab shot = grab("hosting-" + size_name());
    if (const ImGuiWindow* content = ui::testing::content_window(); content != nullptr) {
      shown = small_window_focused_row_shown(shot, seen, "Stop hosting", content->InnerClipRect);
    }
  }
  adhoc::adhoc_host_stop();
  frame();
  close_menu();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(offered) << "no Host a session row";
  EXPECT_TRUE(hosting) << "Enter on Host a session did not host";
  if (hosting) {
    EXPECT_EQ(shown, "");
  }
  adhoc::reset_adhoc_client();
  // The hosting services stay (the start-up's settings); only the discovery
  // handed in goes.
  adhoc::adhoc_host_services().discovery = nullptr;
  finder.reset();
  ui::reset_network_pages();
  adhoc::reset_adhoc_log();
}

// The import browser's folder line: above the scrolling list, below the
// tabs, with text, before and after the list scrolls; the chips below the
// tabs and wholly in view when the list is at its top. Two folders: a short
// path, and a deliberately deep one wider than the page at either size. In
// the small window's compact layout the deep path's line is one line that
// begins with an ellipsis and ends with the folder's name; in the larger
// one the whole path wraps inside the page.
void SmallWindow::path_line_above_the_list() {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string leaf = "the pack folder at the end";
  std::filesystem::path deep = data / "a deliberately deep folder";
  for (int i = 0; i < 6; ++i) deep /= "one long folder name after another, level " + std::to_string(i);
  deep /= leaf;
  for (const std::filesystem::path& folder : {data / "many folders", deep}) {
    const bool is_deep = folder == deep;
    SCOPED_TRACE(is_deep ? "deep folder" : "short folder");
    for (int i = 0; i < 12; ++i) std::filesystem::create_directories(folder / ("folder " + std::to_string(10 + i)));
    ui::open_menu_unpaused();
    for (int i = 0; i < 4; ++i) frame();
    ui::texture_pack_import().last_folder = folder;
    ui::open_browser();
    for (int i = 0; i < 6; ++i) frame();
    const std::string path = path_to_utf8(folder);
    const auto path_line = [&]() -> const SmallWindowSeen* {
      for (const SmallWindowSeen& entry : seen) {
        if (entry.colour != ui::colour::text_dim) continue;
        if (entry.text == path) return &entry;
        if (entry.text.rfind(ellipsis, 0) == 0 && path.size() >= entry.text.size() - ellipsis.size() &&
            path.compare(path.size() - (entry.text.size() - ellipsis.size()), std::string::npos,
                         entry.text.substr(ellipsis.size())) == 0) {
          return &entry;
        }
      }
      return nullptr;
    };
    const float f = ui::layer().font_size;
    const SmallWindowSeen* tab = small_window_find(seen, "Video");
    ASSERT_NE(tab, nullptr);
    const float c = ui::frame_sizes().tab_height;
    const float tabs_bottom = tab->position.y - (c - tab->size) * 0.5f + c;
    float first_y = 0.0f;
    for (const char* when : {"at the top", "scrolled"}) {
      SCOPED_TRACE(when);
      const bool scrolled = std::string(when) == "scrolled";
      if (scrolled) {
        for (int i = 0; i < 10; ++i) tap(ImGuiKey_DownArrow);
        frame();
      }
      const gpu::Grab shot = grab(std::string(is_deep ? "deep-" : "") + "browser-" +
                                  (scrolled ? "scrolled-" : "top-") + size_name());
      const ImGuiWindow* list = small_window_named("/entries_");
      const ImGuiWindow* content = ui::testing::content_window();
      ASSERT_NE(list, nullptr);
      ASSERT_NE(content, nullptr);
      const ImRect view = list->InnerClipRect;
      EXPECT_GE(view.GetHeight(), 2.0f * ui::row_height()) << "the list has no room";
      if (scrolled) {
        EXPECT_GT(list->Scroll.y, 0.0f) << "the list did not scroll";
      }
      const SmallWindowSeen* line = path_line();
      ASSERT_NE(line, nullptr) << "no path line";
      // The line wraps at the page's content edge.
      const float wrap_width = content->WorkRect.Max.x - line->position.x;
      const float line_bottom =
          line->position.y + ImGui::GetFont()->CalcTextSizeA(line->size, FLT_MAX, wrap_width, line->text.c_str()).y;
      EXPECT_GE(line->position.y, tabs_bottom) << "the path line is under the tabs";
      EXPECT_LE(line_bottom, view.Min.y) << "the path line is not above the list";
      if (scrolled) {
        EXPECT_EQ(line->position.y, first_y) << "the path line moved with the list";
      }
      first_y = line->position.y;
      const float natural_right =
          line->position.x + ImGui::GetFont()->CalcTextSizeA(line->size, FLT_MAX, 0.0f, line->text.c_str()).x;
      const float line_right = std::min(natural_right, line->position.x + wrap_width);
      EXPECT_LE(line_right, content->InnerClipRect.Max.x + 1.0f) << "the path line runs out of the page";
      EXPECT_TRUE(has_text(shot, line->position.x, line->position.y, line_right, line_bottom)) << "no path drawn";
      if (is_deep) {
        // The path is wider than the page, and the line ends with the
        // folder's name, drawn on its last line.
        const float path_width = ImGui::GetFont()->CalcTextSizeA(line->size, FLT_MAX, 0.0f, path.c_str()).x;
        ASSERT_GT(path_width, content->InnerClipRect.GetWidth()) << "the deep path fits the page";
        EXPECT_TRUE(line->text.ends_with("/" + leaf)) << line->text;
        EXPECT_TRUE(has_text(shot, line->position.x, line_bottom - line->size, line_right, line_bottom))
            << "nothing drawn on the path's last line";
        if (ui::compact_layout()) {
          EXPECT_TRUE(line->text.starts_with(ellipsis)) << "the compact path line is not cut: " << line->text;
          EXPECT_EQ(line_bottom - line->position.y, line->size)
              << "the compact path line takes " << (line_bottom - line->position.y) / line->size << " lines";
          EXPECT_LE(natural_right, content->InnerClipRect.Max.x + 1.0f) << "the compact path line is cut by the page";
        } else {
          EXPECT_EQ(line->text, path) << "the path is not shown whole";
        }
      }
      if (!scrolled) {
        // The Home chip: its box below the tabs and wholly in view.
        const SmallWindowSeen* home = small_window_find(seen, "Home");
        ASSERT_NE(home, nullptr);
        const float chip = ui::whole((ui::compact_layout() ? 1.4f : 1.7f) * f);
        const float chip_top = home->position.y - (chip - home->size) * 0.5f, chip_bottom = chip_top + chip;
        EXPECT_GE(chip_top, tabs_bottom) << "the chips sit under the tabs";
        const ImRect clip = content->InnerClipRect;
        EXPECT_TRUE(chip_top >= clip.Min.y && chip_bottom <= clip.Max.y) << chip_top << ".." << chip_bottom;
        if (chip_bottom > view.Min.y) {
          EXPECT_TRUE(chip_top >= view.Min.y && chip_bottom <= view.Max.y) << "the chips are cut by the list";
        }
        EXPECT_TRUE(has_text(shot, home->position.x, home->position.y, home->position.x + 20.0f,
                             home->position.y + home->size));
      }
    }
    ui::reset_texture_pack_import();
    frame();
    close_menu();
  }
}

void SmallWindow::click(float x, float y) {
  gpu::click_in_window(SDL_GetWindowID(renderer().window()), x, y, [this] { frame(); });
}

// The import browser's "System dialog" chip where SDL finds neither zenity
// nor a desktop portal (the case's session bus does not exist): at once,
// above a list longer than the page, the player reads why in the danger
// colour (214,102,76), which the brightest pixel of the line shows on screen
// as it is; SDL's own text goes to the log.
void SmallWindow::system_dialog_error_in_sight() {
  if (std::system("command -v zenity >/dev/null 2>&1") == 0) {
    std::cout << "[skipped] zenity would open a real dialog\n";
    return;
  }
  const std::filesystem::path folder = data / "a long list";
  for (int i = 0; i < 30; ++i) std::filesystem::create_directories(folder / ("folder " + std::to_string(10 + i)));
  ui::open_menu_unpaused();
  for (int i = 0; i < 4; ++i) frame();
  ui::texture_pack_import().last_folder = folder;
  ui::open_browser();
  for (int i = 0; i < 6; ++i) frame();
  // The checks; the browser and the menu close after them however they end.
  [&] {
    const SmallWindowSeen* chip = small_window_find(seen, "System dialog");
    ASSERT_NE(chip, nullptr) << "no System dialog chip";
    const std::string shown =
        "No system file dialog is available on this computer: it needs zenity or a desktop portal.";
    ::testing::internal::CaptureStdout();
    click(chip->position.x + 4.0f, chip->position.y + chip->size * 0.5f);
    // The answer comes through SDL's callback, at once where there is no
    // dialog to show; the bound only keeps a broken case from hanging.
    for (int i = 0; i < 200 && small_window_find(seen, shown) == nullptr; ++i) frame();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[ui] the system file dialog could not be opened: File dialog driver unsupported"),
              std::string::npos)
        << out;
    ASSERT_NE(small_window_find(seen, shown), nullptr) << "the chip's press shows nothing";
    frame();
    const gpu::Grab shot = grab("browser-dialog-error-" + size_name());
    const ImGuiWindow* list = small_window_named("/entries_");
    const ImGuiWindow* content = ui::testing::content_window();
    ASSERT_NE(list, nullptr);
    ASSERT_NE(content, nullptr);
    const SmallWindowSeen* line = small_window_find(seen, shown);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->colour, ui::colour::danger);
    const float width = content->WorkRect.Max.x - line->position.x;
    const float bottom =
        line->position.y + ImGui::GetFont()->CalcTextSizeA(line->size, FLT_MAX, width, line->text.c_str()).y;
    EXPECT_GE(line->position.y, content->InnerClipRect.Min.y) << "the error starts above the page's content";
    EXPECT_LE(bottom, list->InnerClipRect.Min.y) << "the error is not above the list";
    // Its brightest pixel shows the danger colour.
    std::uint32_t bright_x = 0, bright_y = 0;
    int best = -1;
    for (auto y = static_cast<std::uint32_t>(line->position.y); y < static_cast<std::uint32_t>(bottom); ++y) {
      for (auto x = static_cast<std::uint32_t>(line->position.x);
           x < static_cast<std::uint32_t>(line->position.x + width) && x < shot.width; ++x) {
        const std::uint32_t rgb = shot.pixel(x, y);
        const int sum = small_window_red(rgb) + green(rgb) + small_window_blue(rgb);
        if (sum > best) {
          best = sum;
          bright_x = x;
          bright_y = y;
        }
      }
    }
    EXPECT_EQ(gpu::expect_pixel(shot, bright_x, bright_y, 0xD6664C, 3), "") << "the error is not drawn";
  }();
  ui::reset_texture_pack_import();
  frame();
  close_menu();
}

// At ×1 and ×2: a row's note on the description line ends above the hint
// bar (a locked row's "Needs Show frames early" after a four-sentence
// description; "No pack in" and a long data folder); a page's focused row
// lies wholly in view once it has settled (the review of a refused pack;
// "Host a session" becoming "Stop hosting" below the new hosting rows); the
// file browser's path line stays above its list, and so does the line that
// says no system file dialog can be shown.
TEST(SmallWindowOnLavapipe, NotesFocusedRowsAndTheBrowsersPathStayInView) {
  FARROW_REQUIRE_WINDOW();
  // No desktop portal to show a system file dialog with.
  testing_support::set_environment("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  testing_support::set_environment("GAMESCOPE_WAYLAND_DISPLAY", nullptr);
  SmallWindow window;
  ASSERT_TRUE(window.open());
  const std::string data_dir = window.data.string();
  for (const auto& [width, height] : {std::pair{480, 272}, std::pair{960, 544}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    window.resize(width, height);
    {
      SCOPED_TRACE("locked row's note");
      window.note_on_the_description_line("Game", "Needs Show frames early", "note-locked");
    }
    {
      SCOPED_TRACE("texture pack note");
      const std::filesystem::path longer =
          window.data / "a data folder with a rather long name, as a home folder on a network drive may have" /
          "Farrow Native";
      ::setenv("FARROW_DATA_DIR", longer.c_str(), 1);
      window.note_on_the_description_line(
          "Video", "No pack in " + path_to_utf8(longer / "textures" / game_profile().disc_id), "note-texture-pack");
      ::setenv("FARROW_DATA_DIR", data_dir.c_str(), 1);
    }
    {
      SCOPED_TRACE("refused pack review");
      window.refused_pack_review();
    }
    {
      SCOPED_TRACE("host a session");
      window.host_a_session();
    }
    {
      SCOPED_TRACE("browser path line");
      window.path_line_above_the_list();
    }
    {
      SCOPED_TRACE("system dialog error");
      window.system_dialog_error_in_sight();
    }
  }
}

// Windows the desktop sizes oddly: one smaller than the PSP's screen is
// held at 480 x 272, and in a narrow, tall one the font follows the width.
// Either way the menu's section tabs are painted whole at the page's font
// size, apart and inside the page, and the focused row's four-sentence
// description reads whole on the description line above the hint bar.
void SmallWindow::odd_window_sizes() {
  const struct {
    int asked_width, asked_height, width, height;
  } sizes[] = {{333, 201, 480, 272}, {517, 650, 517, 650}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.asked_width) + "x" + std::to_string(size.asked_height));
    resize(size.asked_width, size.asked_height);
    int width = 0, height = 0;
    SDL_GetWindowSize(renderer().window(), &width, &height);
    EXPECT_EQ(width, size.width);
    EXPECT_EQ(height, size.height);
    ui::open_menu_unpaused();
    for (int i = 0; i < 4; ++i) frame();
    go_to_tab("Video");
    for (int i = 0; i < 4; ++i) frame();
    const std::string description = ui::layer().description;
    EXPECT_TRUE(description.starts_with("Auto draws the game")) << description;
    const gpu::Grab shot = grab("odd-window-" + size_name());
    const float f = ui::layer().font_size;
    EXPECT_EQ(f, 16.0f);
    const ImGuiWindow* page = ImGui::FindWindowByName("##menu");
    const ImGuiWindow* content = ui::testing::content_window();
    ASSERT_NE(page, nullptr);
    ASSERT_NE(content, nullptr);
    std::vector<std::string> tabs = {"Video", "Audio", "Controls", "Game"};
    if (game_profile().network_supported != 0) tabs.push_back("Network");
    tabs.push_back("System");
    const SmallWindowSeen* before = nullptr;
    for (const std::string& label : tabs) {
      const SmallWindowSeen* tab = small_window_find(seen, label);
      ASSERT_NE(tab, nullptr) << label;
      // One size for every tab, at most a tenth below the page's.
      EXPECT_EQ(tab->size, small_window_find(seen, tabs.front())->size) << "the tab " << label << " has its own size";
      EXPECT_GE(tab->size, 0.9f * f) << label;
      EXPECT_GE(tab->position.x, page->Pos.x) << label;
      EXPECT_LE(tab->position.x + text_width(*tab), page->Pos.x + page->Size.x) << label;
      EXPECT_TRUE(has_text(shot, tab->position.x, tab->position.y, tab->position.x + text_width(*tab),
                           tab->position.y + tab->size))
          << label;
      if (before != nullptr) {
        EXPECT_GE(tab->position.x - (before->position.x + text_width(*before)), 0.5f * f)
            << before->text << " and " << label;
      }
      before = tab;
    }
    EXPECT_EQ(small_window_text_in_sight(shot, seen, description, *content), "");
    close_menu();
  }
  resize(480, 272);
}

// The checks in one window, each in its own trace.
TEST(SmallWindowOnLavapipe, MenuNoticesAndSetupAsAPlayerMeetsThem) {
  FARROW_REQUIRE_WINDOW();
  SmallWindow window;
  ASSERT_TRUE(window.open());
  {
    SCOPED_TRACE("menu pages at 480x272");
    window.menu_pages_at_size_one();
  }
  {
    SCOPED_TRACE("odd window sizes");
    window.odd_window_sizes();
  }
  {
    SCOPED_TRACE("screenshot notice");
    window.screenshot_notice();
  }
  {
    SCOPED_TRACE("folder notice");
    window.folder_notice();
  }
  {
    SCOPED_TRACE("storage page");
    window.storage_page();
  }
  for (const auto& [width, height] : {std::pair{480, 272}, std::pair{960, 544}}) {
    SCOPED_TRACE("set up again at " + std::to_string(width) + "x" + std::to_string(height));
    window.confirmation_looks(width, height);
  }
}

}  // namespace
}  // namespace velmora
