// The texture-pack import's pages on the real renderer (Xvfb, lavapipe, the
// Khronos validation layer), at ×1 (480 × 272) and ×2 (960 × 544), as a
// player meets them:
// - the review of a pack and the result of an import a note stops open at
//   their top, the folder the pack came from and why it was not imported in
//   view, the focus on the row the page gives it;
// - the copy page keeps its Cancel row where it is as the estimate and a
//   long file name come;
// - the import browser cuts a long folder name with an ellipsis and shows it
//   whole on the description line while its row has the focus.
//
// One window serves every check (a window costs a Vulkan device). With
// FARROW_TEST_CAPTURES naming a folder, each checked capture is also written
// there as PNG, to be looked at.

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "base/clock.h"
#include "base/paths.h"
#include "gpu/renderer_settings.h"
#include "gpu/vulkan_renderer.h"
#include "pixel_check.h"
#include "test_environment.h"
#include "texpack/pack_installer.h"
#include "ui/layer.h"
#include "ui/menu_state.h"
#include "ui/texture_pack_import.h"
#include "ui/widgets.h"
#include "window_fixture.h"
#include "window_grab.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

const std::string kPackPagesTitle = "Farrow pack pages window test";
const std::string kPackPagesEllipsis = "\xE2\x80\xA6";

struct PackPagesSeen {
  std::string text;
  ImU32 colour = 0;
  ImVec2 position;
  float size = 0.0f;
};
std::vector<PackPagesSeen> pack_pages_seen;

void pack_pages_observe(std::string_view text, ImU32 colour, ImVec2 position, float size) {
  pack_pages_seen.push_back(PackPagesSeen{std::string(text), colour, position, size});
}

const PackPagesSeen* pack_pages_find(const std::vector<PackPagesSeen>& texts, const std::string& text) {
  for (const PackPagesSeen& entry : texts) {
    if (entry.text == text) return &entry;
  }
  return nullptr;
}

// The menu page's scrolled content, shown this frame.
ImGuiWindow* pack_pages_content() {
  for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
    const std::string name = window->Name;
    if (window->Active && name.starts_with("##menu/content") && name.find("/entries") == std::string::npos) {
      return window;
    }
  }
  return nullptr;
}

// The rectangle of the item that holds the focus, on screen; empty when
// nothing does.
ImRect pack_pages_focused_rect() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  if (g.NavId == 0 || g.NavWindow == nullptr) return ImRect();
  return ImGui::WindowRectRelToAbs(g.NavWindow, g.NavWindow->NavRectRel[g.NavLayer]);
}

// 0xRRGGBB of a palette colour (Dear ImGui's words hold red in the low byte).
std::uint32_t pack_pages_rgb(ImU32 colour) {
  return ((colour & 0xFF) << 16) | (colour & 0xFF00) | ((colour >> 16) & 0xFF);
}

// Empty when the painted text lies wholly inside the rectangle's height,
// else where it lies.
std::string pack_pages_in_view(const PackPagesSeen* text, const ImRect& view, const std::string& what) {
  if (text == nullptr) return what + " is not drawn";
  if (text->position.y >= view.Min.y && text->position.y + text->size <= view.Max.y) return {};
  return what + " at " + std::to_string(text->position.y) + ".." + std::to_string(text->position.y + text->size) +
         ", the page shows " + std::to_string(view.Min.y) + ".." + std::to_string(view.Max.y);
}

// The brightest pixel of the box a text was painted in, and its colour:
// glyph stems at these sizes cover whole pixels, which show the text's
// colour as it is.
testing_support::PixelExpectation pack_pages_text_pixel(const gpu::Grab& grab, const PackPagesSeen& text, ImU32 colour,
                                                        const char* what) {
  const float width = ImGui::GetFont()->CalcTextSizeA(text.size, FLT_MAX, 0.0f, text.text.c_str()).x;
  std::uint32_t best_x = 0, best_y = 0;
  int best = -1;
  for (auto y = static_cast<std::uint32_t>(std::max(text.position.y, 0.0f));
       y < std::min<float>(text.position.y + text.size, grab.height); ++y) {
    for (auto x = static_cast<std::uint32_t>(std::max(text.position.x, 0.0f));
         x < std::min<float>(text.position.x + width, grab.width); ++x) {
      const std::uint32_t p = grab.pixel(x, y);
      const int sum = static_cast<int>(((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF));
      if (sum > best) {
        best = sum;
        best_x = x;
        best_y = y;
      }
    }
  }
  return testing_support::PixelExpectation{best_x, best_y, pack_pages_rgb(colour), 3, what};
}

// A steady clock that creeps on by a microsecond at each reading, so the
// copy's estimate waits for the jump the case makes, however slowly a busy
// machine draws the frames before it.
tandril::TimePoint pack_pages_start;
std::atomic<std::int64_t> pack_pages_micros{0};
tandril::TimePoint pack_pages_now() {
  return pack_pages_start + std::chrono::microseconds(pack_pages_micros.fetch_add(1));
}

void pack_pages_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The window every check shares: one per process, since a window costs a
// Vulkan device. Each check leaves the menu closed.
struct PackPagesWindow {
  fs::path data;
  std::unique_ptr<gpu::VulkanRenderer> owner;
  std::vector<std::uint32_t> picture = std::vector<std::uint32_t>(512 * 272, 0xFF00FF00u);  // green
  int width = 1280, height = 720;

  bool open() {
    data = ui::testing::start_with_data_folder("farrow-pack-pages");
    owner = ui::testing::window_renderer(kPackPagesTitle);
    if (owner == nullptr) return false;
    current_settings().menu_hint_seen = true;
    ui::set_text_observer(&pack_pages_observe);
    return ui::attach_layer(*owner);
  }

  ~PackPagesWindow() {
    ui::set_text_observer(nullptr);
    ::testing::internal::CaptureStdout();
    ui::reset_texture_pack_import();
    reset_pack_installer();
    owner.reset();
    ui::reset_ui_state();
    ::testing::internal::GetCapturedStdout();
    tandril::set_steady_clock(nullptr);
    std::filesystem::remove_all(data);
  }

  void resize(int w, int h) {
    width = w;
    height = h;
    SDL_SetWindowSize(owner->window(), w, h);
    SDL_SyncWindow(owner->window());
    // The mouse off the page: no row is hovered.
    SDL_WarpMouseInWindow(owner->window(), 0.0f, 0.0f);
    frames(3);
  }

  // One game frame with the overlay; pack_pages_seen holds what it painted.
  void frame() {
    pack_pages_seen.clear();
    ::testing::internal::CaptureStdout();  // the import's console lines
    ui::testing::show_game_frame(*owner, picture);
    ::testing::internal::GetCapturedStdout();
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }
  void key(ImGuiKey key) {
    ImGui::GetIO().AddKeyEvent(key, true);
    frame();
    ImGui::GetIO().AddKeyEvent(key, false);
    frames(3);
  }

  std::string size_name() const { return std::to_string(width) + "x" + std::to_string(height); }

  // The window once what the last frame presented has reached the X
  // server, with that frame's painted texts kept.
  gpu::Grab grab(const std::string& name) {
    const std::vector<PackPagesSeen> texts = pack_pages_seen;
    gpu::Grab shot;
    EXPECT_TRUE(gpu::window_shows(VK_NULL_HANDLE, kPackPagesTitle, [&](const gpu::Grab& g) -> std::string {
      frame();
      shot = g;
      return g.width == static_cast<std::uint32_t>(width) && g.height == static_cast<std::uint32_t>(height)
                 ? std::string()
                 : "grab of " + std::to_string(g.width) + "x" + std::to_string(g.height);
    }));
    pack_pages_seen = texts;
    gpu::save_capture_png(shot, name + "-" + size_name());
    return shot;
  }

  // Frames until the import reaches the stage; false when it did not in
  // 6000 frames of at least 5 ms (a check or copy of a few bytes that has
  // not ended by then has stopped).
  bool reach_stage(int stage) {
    for (int i = 0; i < 6000 && ui::texture_pack_import().stage != stage; ++i) {
      frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ui::texture_pack_import().stage == stage;
  }

  // The menu, open on the Video page; free space unknown, so the copy row
  // is never locked for want of room.
  void open_menu() {
    ui::pack_import_services().free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
    ui::open_menu_unpaused();
    frames(4);
  }

  void close() {
    ui::reset_texture_pack_import();
    reset_pack_installer();
    for (int i = 0; i < 3 && ui::menu_is_open(); ++i) {
      ui::layer().close_request = true;
      frames(3);
    }
    EXPECT_FALSE(ui::menu_is_open());
  }
};

// The review of a one-image pack and the result of its import stopped by a
// note in the textures folder, as they open: the page shows from its top
// (the heading, the folder the pack came from, the reason it was not
// imported), while the focus is on the row the page gives it, which the
// description line describes; a key moves the focus and the page follows it.
TEST(PackPagesWindowOnLavapipe, ReviewAndResultOpenAtTheirTop) {
  FARROW_REQUIRE_WINDOW();
  PackPagesWindow window;
  ASSERT_TRUE(window.open());
  const fs::path pack = window.data / "packs" / "Harvest HD";
  pack_pages_write(pack / "textures.ini",
                   "[options]\nhash = xxh64\n[games]\nTQWZ73461 = true\n[hashes]\n000000000000000000000001 = a.png\n");
  pack_pages_write(pack / "a.png", "png bytes");
  const std::string from = "From " + path_to_utf8(pack);
  const std::string refusal =
      "The file \"textures/.replace-pack-TQWZ73461\" in the data folder asks to move files that no replace of its "
      "kind moves; nothing it asks was done. No pack can be imported until then. Move "
      "\"textures/.replace-pack-TQWZ73461\" out of the data folder, then try again. It is a hidden file (its name "
      "begins with a dot): have the file manager show hidden files to see it.";
  for (const auto& [w, h] : {std::pair{480, 272}, std::pair{960, 544}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    window.resize(w, h);
    window.open_menu();
    ui::start_check(pack);
    ASSERT_TRUE(window.reach_stage(3)) << "the check of a one-image pack gave no review in 6000 frames";
    window.frames(4);
    const gpu::Grab review = window.grab("pack-review");
    const ImGuiWindow* content = pack_pages_content();
    ASSERT_NE(content, nullptr);
    const ImRect view = content->InnerClipRect;
    const PackPagesSeen* heading = pack_pages_find(pack_pages_seen, "Import texture pack");
    const PackPagesSeen* from_line = pack_pages_find(pack_pages_seen, from);
    EXPECT_EQ(pack_pages_in_view(heading, view, "the heading"), "");
    EXPECT_EQ(pack_pages_in_view(from_line, view, "\"" + from + "\""), "");
    EXPECT_EQ(pack_pages_in_view(pack_pages_find(pack_pages_seen, "The folder holds textures.ini."), view,
                                 "where the pack was found"),
              "");
    if (from_line != nullptr) {
      const testing_support::PixelExpectation pixels[] = {
          pack_pages_text_pixel(review, *from_line, ui::colour::text_dim, "the folder the pack came from")};
      EXPECT_EQ(testing_support::check_pixels(review, pixels), "");
    }
    // The focus is on the copy row, which the description line describes.
    EXPECT_EQ(ui::layer().description, "Copies 99 bytes to textures/TQWZ73461 in the data folder.");
    // Down: the focus moves to "Use it where it is", and the page follows.
    window.key(ImGuiKey_DownArrow);
    window.grab("pack-review-down");
    const ImRect focused = pack_pages_focused_rect();
    const PackPagesSeen* in_place = pack_pages_find(pack_pages_seen, "Use it where it is");
    ASSERT_NE(in_place, nullptr);
    EXPECT_TRUE(focused.Contains(ImVec2(in_place->position.x, in_place->position.y + 1.0f)))
        << "the focus did not move to \"Use it where it is\"";
    EXPECT_GE(focused.Min.y, view.Min.y) << "the focused row is above the page";
    EXPECT_LE(focused.Max.y, view.Max.y) << "the focused row is below the page";
    EXPECT_EQ(pack_pages_in_view(in_place, view, "\"Use it where it is\""), "");
    // Back up, and Enter on the copy row: a note the import refuses stops it.
    window.key(ImGuiKey_UpArrow);
    const fs::path root = gpu::textures_root();
    pack_pages_write(root / ".replace-pack-TQWZ73461", "replace 1\nstate done\nitem\t1\t0\tTQWZ73461\t\t../outside\n");
    window.key(ImGuiKey_Enter);
    ASSERT_TRUE(window.reach_stage(5)) << "the import of a one-image pack gave no result in 6000 frames";
    window.frames(4);
    const gpu::Grab result = window.grab("pack-result");
    content = pack_pages_content();
    ASSERT_NE(content, nullptr);
    const ImRect result_view = content->InnerClipRect;
    EXPECT_EQ(pack_pages_in_view(pack_pages_find(pack_pages_seen, "Import texture pack"), result_view, "the heading"),
              "");
    const PackPagesSeen* label = pack_pages_find(pack_pages_seen, "Not imported");
    EXPECT_EQ(pack_pages_in_view(label, result_view, "\"Not imported\""), "");
    const PackPagesSeen* reason = pack_pages_find(pack_pages_seen, refusal);
    // The reason's first line, at least, is in view.
    EXPECT_EQ(pack_pages_in_view(reason, result_view, "the reason's first line"), "");
    if (reason != nullptr) {
      const testing_support::PixelExpectation pixels[] = {
          pack_pages_text_pixel(result, *reason, ui::colour::text, "the reason's first line")};
      EXPECT_EQ(testing_support::check_pixels(result, pixels), "");
    }
    EXPECT_EQ(ui::layer().description, "Back to the menu.") << "the focus is not on \"Done\"";
    // Enter on "Done", wherever it lies, closes the screens.
    window.key(ImGuiKey_Enter);
    EXPECT_EQ(ui::texture_pack_import().stage, 0) << "Enter did not act on the focused \"Done\"";
    fs::remove(root / ".replace-pack-TQWZ73461");
    window.close();
  }
}

// The copy page while a copy runs: the estimate comes after 2 s under the
// bar, and a file whose name is too long for a line is named on one line,
// cut with an ellipsis; the Cancel row stays where it was through both.
TEST(PackPagesWindowOnLavapipe, TheCopyPageKeepsItsCancelInPlace) {
  FARROW_REQUIRE_WINDOW();
  PackPagesWindow window;
  ASSERT_TRUE(window.open());
  const fs::path pack = window.data / "packs" / "Long names";
  pack_pages_write(pack / "textures.ini",
                   "[options]\nhash = xxh64\n[games]\nTQWZ73461 = true\n[hashes]\n000000000000000000000001 = a.png\n");
  pack_pages_write(pack / "a.png", std::string(100000, 'a'));
  std::string long_name = "z";
  while (long_name.size() < 200) long_name += " harvest festival texture";
  long_name += ".png";
  pack_pages_write(pack / long_name, "png bytes");
  const auto estimate_shown = [] {
    return std::any_of(pack_pages_seen.begin(), pack_pages_seen.end(),
                       [](const PackPagesSeen& text) { return text.text.starts_with("About "); });
  };
  std::atomic<bool> at_long{false}, release{false};
  for (const auto& [w, h] : {std::pair{480, 272}, std::pair{960, 544}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    window.resize(w, h);
    window.open_menu();
    ui::start_check(pack);
    ASSERT_TRUE(window.reach_stage(3)) << "the check of a two-image pack gave no review in 6000 frames";
    window.frames(4);
    // The worker waits before the long name until released (or a cancel).
    at_long = false;
    release = false;
    set_pack_copy_file_hook([&](TexturePackCopy& copy, const PackFile& file) {
      if (file.relative_path != long_name) return;
      at_long = true;
      for (int i = 0; i < 12000 && !release && !copy.cancel.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    pack_pages_start = tandril::SteadyClock::now();
    pack_pages_micros = 0;
    tandril::set_steady_clock(&pack_pages_now);
    window.key(ImGuiKey_Enter);  // the copy row has the focus
    ASSERT_EQ(ui::texture_pack_import().stage, 4)
        << "Enter started no copy: " << ui::texture_pack_import().outcome.error;
    for (int i = 0; i < 12000 && !at_long; ++i) {
      window.frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(at_long) << "the copy did not reach the long file in two minutes";
    window.frames(4);
    const PackPagesSeen* cancel = pack_pages_find(pack_pages_seen, "Cancel");
    ASSERT_NE(cancel, nullptr);
    const float before = cancel->position.y;
    EXPECT_EQ(pack_pages_find(pack_pages_seen, "2 of 3 files: " + long_name), nullptr)
        << "the long file's name is drawn whole";
    bool cut = false;
    for (const PackPagesSeen& text : pack_pages_seen) {
      cut = cut || (text.text.starts_with("2 of 3 files: z harvest") && text.text.ends_with(kPackPagesEllipsis));
    }
    EXPECT_TRUE(cut) << "the long file's name is not cut on one line";
    EXPECT_FALSE(estimate_shown()) << "an estimate before 2 s";
    pack_pages_micros += 3'000'000;
    window.frames(3);
    window.grab("pack-copying");
    EXPECT_TRUE(estimate_shown()) << "no estimate after 3 s";
    cancel = pack_pages_find(pack_pages_seen, "Cancel");
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->position.y, before) << "Cancel moved when the estimate came";
    const ImGuiWindow* content = pack_pages_content();
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(pack_pages_in_view(cancel, content->InnerClipRect, "Cancel"), "");
    release = true;
    ASSERT_TRUE(window.reach_stage(5)) << "the copy gave no result in 6000 frames";
    tandril::set_steady_clock(nullptr);
    window.close();  // which takes the hook away too
  }
}

// The import browser in a folder whose one folder has a name too long for
// its row: the row shows its start and an ellipsis inside the row, and while
// it has the focus the description line shows the whole name, above the
// hint bar.
TEST(PackPagesWindowOnLavapipe, TheBrowserCutsALongNameAndShowsItWhole) {
  FARROW_REQUIRE_WINDOW();
  PackPagesWindow window;
  ASSERT_TRUE(window.open());
  std::string name = "Moskel World Farrow HD";
  while (name.size() < 150) name += " - harvest festival textures";
  const fs::path folder = window.data / "downloads";
  fs::create_directories(folder / name);
  for (const auto& [w, h] : {std::pair{480, 272}, std::pair{960, 544}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    window.resize(w, h);
    window.open_menu();
    ui::texture_pack_import().last_folder = folder;
    ui::open_browser();
    window.frames(4);
    // "Import from this folder", "Parent folder", then the folder.
    for (int i = 0; i < 6 && ui::layer().description != name; ++i) window.key(ImGuiKey_DownArrow);
    ASSERT_EQ(ui::layer().description, name) << "the long name is never on the description line";
    const gpu::Grab shot = window.grab("pack-browser-long-name");
    const ImGuiWindow* list = nullptr;
    for (ImGuiWindow* candidate : ImGui::GetCurrentContext()->Windows) {
      if (candidate->Active && std::string(candidate->Name).find("/entries") != std::string::npos) list = candidate;
    }
    ASSERT_NE(list, nullptr);
    const PackPagesSeen* row = nullptr;
    const PackPagesSeen* whole = nullptr;
    for (const PackPagesSeen& text : pack_pages_seen) {
      if (text.text == name) whole = &text;
      if (text.text.size() > kPackPagesEllipsis.size() && text.text.ends_with(kPackPagesEllipsis) &&
          name.starts_with(text.text.substr(0, text.text.size() - kPackPagesEllipsis.size()))) {
        row = &text;
      }
    }
    ASSERT_NE(row, nullptr) << "the long name is not cut with an ellipsis in its row";
    const float row_right =
        row->position.x + ImGui::GetFont()->CalcTextSizeA(row->size, FLT_MAX, 0.0f, row->text.c_str()).x;
    EXPECT_LE(row_right, list->InnerClipRect.Max.x) << "the cut name runs past the list";
    ASSERT_NE(whole, nullptr);
    EXPECT_GE(whole->position.y, list->InnerClipRect.Max.y) << "the whole name is not on the description line";
    const PackPagesSeen* hint = pack_pages_find(pack_pages_seen, "Select");
    ASSERT_NE(hint, nullptr);
    const ImGuiWindow* content = pack_pages_content();
    ASSERT_NE(content, nullptr);
    const float bottom = whole->position.y +
                         ImGui::GetFont()->CalcTextSizeA(whole->size, FLT_MAX, content->Size.x, whole->text.c_str()).y;
    EXPECT_LE(bottom, hint->position.y) << "the whole name runs under the hint bar";
    // A folder that holds no textures.ini is not emphasised: its cut name
    // is in the text colour.
    const testing_support::PixelExpectation pixels[] = {
        pack_pages_text_pixel(shot, *row, ui::colour::text, "the focused row's cut name")};
    EXPECT_EQ(testing_support::check_pixels(shot, pixels), "");
    window.close();
  }
}

}  // namespace
}  // namespace velmora
