// The save chooser on the real renderer (Xvfb, lavapipe, the Khronos
// validation layer), at ×1 (480 × 272, South confirming) and ×2 (960 × 544,
// East confirming), over a black game picture: an empty or damaged slot is
// dimmed, its icon, label and tag in the locked colour, beside saves that
// can be chosen; the dimmed row still takes the gamepad's focus, the hint
// bar offers no Choose on it, and the confirm button on it chooses nothing.
//
// With FARROW_SCREENSHOT_DIR naming a folder, the input script's shot action
// captures each checked picture there ("chooser-<size>.bmp", and
// "chooser-focus-<size>.bmp" with the dimmed row focused).

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/settings.h"
#include "gpu/input_script.h"
#include "gpu/vulkan_renderer.h"
#include "pixel_check.h"
#include "test_environment.h"
#include "ui/dialog_overlays.h"
#include "ui/layer.h"
#include "ui/menu_state.h"
#include "ui/widgets.h"
#include "window_fixture.h"
#include "window_grab.h"

namespace velmora {
namespace {

const std::string kChooserTitle = "Farrow chooser window test";

struct ChooserSeen {
  std::string text;
  ImVec2 position;
  float size = 0.0f;
};
std::vector<ChooserSeen> chooser_seen;

void chooser_observe(std::string_view text, ImU32, ImVec2 position, float size) {
  chooser_seen.push_back(ChooserSeen{std::string(text), position, size});
}

const ChooserSeen* chooser_find(const std::vector<ChooserSeen>& texts, const std::string& text) {
  for (const ChooserSeen& entry : texts) {
    if (entry.text == text) return &entry;
  }
  return nullptr;
}

// 0xRRGGBB of a palette colour (Dear ImGui's words hold red in the low byte).
std::uint32_t rgb_of(ImU32 colour) { return ((colour & 0xFF) << 16) | (colour & 0xFF00) | ((colour >> 16) & 0xFF); }

int channel(std::uint32_t rgb, int shift) { return static_cast<int>((rgb >> shift) & 0xFF); }

// The page's backdrop under a row that has neither focus nor the mouse,
// worked out by hand: the page's ink (30,21,15) at alpha 246 over the page
// dim (12,8,5) at alpha 170 over the black game picture:
// 30 x 246/255 + 12 x 170/255 x 9/255 = 29.2, and so on: (29,20,15), within
// the rounding of the blend.
constexpr std::uint32_t kBackdrop = 0x1D140F;

// A text's full-strength pixel: the brightest one of the box it was painted
// in. Glyph stems at these sizes cover whole pixels, which then show the
// text's colour as it is.
struct Spot {
  std::uint32_t x = 0, y = 0;
};
Spot strongest(const gpu::Grab& grab, float left, float top, float right, float bottom) {
  Spot best;
  int best_sum = -1;
  for (auto y = static_cast<std::uint32_t>(std::max(top, 0.0f)); y < std::min<float>(bottom, grab.height); ++y) {
    for (auto x = static_cast<std::uint32_t>(std::max(left, 0.0f)); x < std::min<float>(right, grab.width); ++x) {
      const std::uint32_t p = grab.pixel(x, y);
      const int sum = channel(p, 16) + channel(p, 8) + channel(p, 0);
      if (sum > best_sum) {
        best_sum = sum;
        best = Spot{x, y};
      }
    }
  }
  return best;
}

float text_width(const ChooserSeen& text) {
  return ImGui::GetFont()->CalcTextSizeA(text.size, FLT_MAX, 0.0f, text.text.c_str()).x;
}

Spot strongest_in_text(const gpu::Grab& grab, const ChooserSeen& text) {
  return strongest(grab, text.position.x, text.position.y, text.position.x + text_width(text),
                   text.position.y + text.size);
}

struct ChooserWindow {
  std::filesystem::path data;
  std::unique_ptr<gpu::VulkanRenderer> owner;
  std::vector<std::uint32_t> picture = std::vector<std::uint32_t>(512 * 272, 0xFF000000u);  // black
  int width = 0, height = 0;

  bool open() {
    data = ui::testing::start_with_data_folder("farrow-chooser-window");
    owner = ui::testing::window_renderer(kChooserTitle);
    if (owner == nullptr) return false;
    current_settings().menu_hint_seen = true;
    ui::set_text_observer(&chooser_observe);
    if (!ui::attach_layer(*owner)) return false;
    gpu::InputScript& script = gpu::input_script();
    if (script.virtual_gamepad == nullptr) script.attach_virtual_gamepad();
    if (script.virtual_gamepad == nullptr) return false;
    for (int i = 0; i < 20 && owner->gamepad() == nullptr; ++i) frame();
    return owner->gamepad() != nullptr;
  }

  ~ChooserWindow() {
    ui::set_text_observer(nullptr);
    ::testing::internal::CaptureStdout();
    if (ui::choice_active()) ui::finish_choice(std::nullopt);
    owner.reset();
    ui::reset_ui_state();
    gpu::reset_input_script();
    ::testing::internal::GetCapturedStdout();
    std::filesystem::remove_all(data);
  }

  void resize(int w, int h) {
    width = w;
    height = h;
    SDL_SetWindowSize(owner->window(), w, h);
    SDL_SyncWindow(owner->window());
    // The mouse off the page: no row is hovered.
    SDL_WarpMouseInWindow(owner->window(), 0.0f, 0.0f);
    for (int i = 0; i < 3; ++i) frame();
  }

  void frame() {
    chooser_seen.clear();
    ::testing::internal::CaptureStdout();  // the script's lines
    ui::testing::show_game_frame(*owner, picture);
    ::testing::internal::GetCapturedStdout();
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }

  // Presses the buttons for one UI frame, as the input script does.
  void press(const std::string& buttons) {
    gpu::InputScript& script = gpu::input_script();
    script.steps.push_back(gpu::ScriptStep{script.frame + 1, "pad", buttons + " 1"});
    frames(4);
  }

  // The window once the last frame has reached the X server, with that
  // frame's painted texts; captured by the script too when asked for.
  std::pair<gpu::Grab, std::vector<ChooserSeen>> grab(const std::string& name) {
    const std::vector<ChooserSeen> texts = chooser_seen;
    gpu::Grab shot;
    EXPECT_TRUE(gpu::window_shows(VK_NULL_HANDLE, kChooserTitle, [&](const gpu::Grab& g) -> std::string {
      frame();
      shot = g;
      return g.width == static_cast<std::uint32_t>(width) && g.height == static_cast<std::uint32_t>(height)
                 ? std::string()
                 : "grab of " + std::to_string(g.width) + "x" + std::to_string(g.height);
    }));
    if (const char* folder = std::getenv("FARROW_SCREENSHOT_DIR"); folder != nullptr && folder[0] != '\0') {
      gpu::InputScript& script = gpu::input_script();
      script.steps.push_back(
          gpu::ScriptStep{script.frame + 1, "shot", name + "-" + std::to_string(width) + "x" + std::to_string(height)});
      frames(3);
    }
    return {shot, texts};
  }
};

TEST(ChooserWindowOnLavapipe, EmptySlotsAreDimmedAndTakeTheFocusButCannotBeChosen) {
  FARROW_REQUIRE_WINDOW();
  ChooserWindow window;
  ASSERT_TRUE(window.open()) << "no window with a gamepad";
  const std::uint32_t locked = rgb_of(ui::colour::locked);
  for (const auto& [w, h, south] : {std::tuple{480, 272, true}, std::tuple{960, 544, false}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + (south ? ", South confirms" : ", East confirms"));
    current_settings().confirm_south = south;
    window.resize(w, h);
    std::vector<std::optional<std::size_t>> answers;
    ChoiceRequest request;
    request.action = "Load";
    request.title = "Moskel World Farrow";
    // A chosen save with the focus, then an empty slot beside a save that
    // can be chosen, both without focus, then a damaged slot.
    request.rows = {ChoiceRow{"Farm day 12", "Spring, 12 h played", false}, ChoiceRow{"Second save", "Empty", true},
                    ChoiceRow{"Farm day 3", "Autumn, 3 h played", false}, ChoiceRow{"Fourth save", "Damaged", true}};
    request.initial_row = 0;
    ASSERT_TRUE(ui::show_choice(std::move(request), [&](std::optional<std::size_t> row) { answers.push_back(row); }));
    window.frames(4);
    auto [shot, texts] = window.grab("chooser");
    const ChooserSeen* empty = chooser_find(texts, "Second save");
    const ChooserSeen* empty_tag = chooser_find(texts, "Empty");
    const ChooserSeen* save = chooser_find(texts, "Farm day 3");
    const ChooserSeen* save_tag = chooser_find(texts, "Autumn, 3 h played");
    const ChooserSeen* damaged = chooser_find(texts, "Fourth save");
    ASSERT_TRUE(empty != nullptr && empty_tag != nullptr && save != nullptr && save_tag != nullptr &&
                damaged != nullptr);
    // The icon of each row: its document outline's box, right of the row's
    // left edge, the label whole(14u) after it.
    const float f = ui::layer().font_size, half = f / 2.0f;
    const auto icon_box = [&](const ChooserSeen& label) {
      const float cx = label.position.x - ui::whole(14 * f / 20.0f) - half;
      const float cy = label.position.y + label.size / 2.0f;
      return ImRect(cx - half, cy - half, cx + half, cy + half);
    };
    // Where the choosable row's icon is strongest its outline covers a
    // share a of the pixel: a of the accent over the backdrop. The dimmed
    // row's icon lies at the same place within its row (rows are whole
    // pixels apart), so it shows a of the locked colour there.
    const ImRect save_icon = icon_box(*save);
    const Spot save_spot = strongest(shot, save_icon.Min.x, save_icon.Min.y, save_icon.Max.x, save_icon.Max.y);
    const float a = static_cast<float>(channel(shot.pixel(save_spot.x, save_spot.y), 16) - channel(kBackdrop, 16)) /
                    static_cast<float>(channel(rgb_of(ui::colour::accent), 16) - channel(kBackdrop, 16));
    EXPECT_GT(a, 0.5f) << "the save's icon is faint";
    std::uint32_t dimmed_icon = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
      const float mixed = static_cast<float>(channel(kBackdrop, shift)) +
                          a * static_cast<float>(channel(locked, shift) - channel(kBackdrop, shift));
      dimmed_icon |= static_cast<std::uint32_t>(mixed + 0.5f) << shift;
    }
    const auto row_offset = static_cast<std::int64_t>(empty->position.y - save->position.y);
    const Spot empty_label = strongest_in_text(shot, *empty), empty_tag_spot = strongest_in_text(shot, *empty_tag);
    const Spot damaged_label = strongest_in_text(shot, *damaged);
    const Spot save_label = strongest_in_text(shot, *save), save_tag_spot = strongest_in_text(shot, *save_tag);
    // The backdrop between each row's label and its tag.
    const auto between = [](const ChooserSeen& label, const ChooserSeen& tag) {
      return Spot{static_cast<std::uint32_t>((label.position.x + tag.position.x) / 2.0f + 10.0f),
                  static_cast<std::uint32_t>(label.position.y + label.size / 2.0f)};
    };
    const Spot empty_gap = between(*empty, *empty_tag), save_gap = between(*save, *save_tag);
    const testing_support::PixelExpectation expected[] = {
        {empty_label.x, empty_label.y, locked, 3, "the empty slot's label, dimmed"},
        {empty_tag_spot.x, empty_tag_spot.y, locked, 3, "the empty slot's tag \"Empty\", dimmed"},
        {save_spot.x, static_cast<std::uint32_t>(save_spot.y + row_offset), dimmed_icon, 4,
         "the empty slot's icon, dimmed"},
        {damaged_label.x, damaged_label.y, locked, 3, "the damaged slot's label, dimmed"},
        {save_label.x, save_label.y, rgb_of(ui::colour::accent_light), 3, "the save's label, bright"},
        {save_tag_spot.x, save_tag_spot.y, rgb_of(ui::colour::text_dim), 3, "the save's tag"},
        {empty_gap.x, empty_gap.y, kBackdrop, 2, "the backdrop in the empty slot's row"},
        {save_gap.x, save_gap.y, kBackdrop, 2, "the backdrop in the save's row"},
    };
    EXPECT_TRUE(testing_support::refuses_blank_frames(expected, shot.width, shot.height, kBackdrop));
    EXPECT_EQ(testing_support::check_pixels(shot, expected), "");

    // Down to the empty slot: it takes the focus (the focus bar at its left
    // edge), stays dimmed, and the confirm button on it chooses nothing.
    window.press("dpdown");
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    ASSERT_NE(g.NavWindow, nullptr);
    const ImRect focused = ImGui::WindowRectRelToAbs(g.NavWindow, g.NavWindow->NavRectRel[g.NavLayer]);
    auto [focus_shot, focus_texts] = window.grab("chooser-focus");
    const ChooserSeen* focused_label = chooser_find(focus_texts, "Second save");
    ASSERT_NE(focused_label, nullptr);
    EXPECT_TRUE(focused.Contains(ImVec2(focused_label->position.x, focused_label->position.y + 1.0f)))
        << "the empty slot did not take the focus";
    const Spot focused_spot = strongest_in_text(focus_shot, *focused_label);
    const testing_support::PixelExpectation focus_expected[] = {
        {static_cast<std::uint32_t>(focused.Min.x + 1.0f), static_cast<std::uint32_t>(focused.GetCenter().y),
         rgb_of(ui::colour::accent), 3, "the focus bar on the empty slot"},
        {focused_spot.x, focused_spot.y, locked, 3, "the focused empty slot's label, dimmed"},
    };
    EXPECT_TRUE(testing_support::refuses_blank_frames(focus_expected, focus_shot.width, focus_shot.height, kBackdrop));
    EXPECT_EQ(testing_support::check_pixels(focus_shot, focus_expected), "");
    // The hint bar offers no Choose there, only Cancel behind the cancel
    // face (B when South confirms, A when East does); on the save it offered
    // both.
    EXPECT_NE(chooser_find(texts, "Choose"), nullptr) << "no Choose on the save";
    EXPECT_EQ(chooser_find(focus_texts, "Choose"), nullptr) << "Choose offered on the empty slot";
    const ChooserSeen* cancel_hint = chooser_find(focus_texts, "Cancel");
    ASSERT_NE(cancel_hint, nullptr);
    const ChooserSeen* face = nullptr;
    for (const ChooserSeen& entry : focus_texts) {
      if ((entry.text == "A" || entry.text == "B") && std::abs(entry.position.y - cancel_hint->position.y) < f &&
          entry.position.x < cancel_hint->position.x) {
        face = &entry;
      }
    }
    ASSERT_NE(face, nullptr) << "no face button before Cancel";
    EXPECT_EQ(face->text, south ? "B" : "A");
    window.press(south ? "a" : "b");
    EXPECT_TRUE(answers.empty()) << "the empty slot was chosen";
    EXPECT_TRUE(ui::choice_active());
    window.press(south ? "b" : "a");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], std::nullopt);
    window.frames(2);
  }
}

// The fills of a row over the backdrop (29,20,15), worked out by hand from
// the kit's colours: the focus fill (217,166,75) at alpha 64 gives
// 29 + 64/255 x (217 - 29) = 76.2, 20 + 64/255 x (166 - 20) = 56.6 and
// 15 + 64/255 x (75 - 15) = 30.1; the hover fill (233,199,122) at alpha 14
// gives 29 + 14/255 x 204 = 40.2, 20 + 14/255 x 179 = 29.8 and
// 15 + 14/255 x 107 = 20.9: less than a third of the focus fill's step from
// the backdrop.
constexpr std::uint32_t kFocusedRow = 0x4C391E;  // (76,57,30)
constexpr std::uint32_t kHoveredRow = 0x281E15;  // (40,30,21)

// At x1 and x2: the focused save's detail, cut with an ellipsis in its row,
// stands whole on the description line above the hint bar, also while the
// mouse rests on another row; that row gets the hover fill, lighter than
// the focused row's fill.
TEST(ChooserWindowOnLavapipe, TheFocusedSavesDetailIsWholeAndAHoveredRowIsLighter) {
  FARROW_REQUIRE_WINDOW();
  ChooserWindow window;
  ASSERT_TRUE(window.open()) << "no window with a gamepad";
  const std::string detail =
      "Spring of the second year, 12 h 40 min played, in the barn beside the old mill, with the cows fed, the "
      "fences mended and the north field sown with turnips";
  for (const auto& [w, h] : {std::pair{480, 272}, std::pair{960, 544}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    window.resize(w, h);
    ChoiceRequest request;
    request.action = "Load";
    request.title = "Moskel World Farrow";
    request.rows = {ChoiceRow{"Farm day 12", detail, false}, ChoiceRow{"Farm day 3", "Autumn, 3 h played", false}};
    request.initial_row = 0;
    std::vector<std::optional<std::size_t>> answers;
    ASSERT_TRUE(ui::show_choice(std::move(request), [&](std::optional<std::size_t> row) { answers.push_back(row); }));
    window.frames(4);
    const ChooserSeen* second = chooser_find(chooser_seen, "Farm day 3");
    ASSERT_NE(second, nullptr);
    // The mouse on the second row, right of its label.
    SDL_WarpMouseInWindow(window.owner->window(), second->position.x + text_width(*second) + 20.0f,
                          second->position.y + second->size / 2.0f);
    window.frames(4);
    auto [shot, texts] = window.grab("chooser-detail");
    const float f = ui::layer().font_size;
    // The row shows the detail cut; the description line shows it whole.
    const ChooserSeen* cut = nullptr;
    const ChooserSeen* whole_detail = chooser_find(texts, detail);
    for (const ChooserSeen& entry : texts) {
      const std::string ellipsis = "\xE2\x80\xA6";
      if (entry.text.ends_with(ellipsis) && detail.starts_with(entry.text.substr(0, entry.text.size() - 3))) {
        cut = &entry;
      }
    }
    ASSERT_NE(cut, nullptr) << "the detail is not cut in its row";
    ASSERT_NE(whole_detail, nullptr) << "the focused save's detail is nowhere whole";
    const ChooserSeen* hint = chooser_find(texts, "Choose");
    ASSERT_NE(hint, nullptr);
    const ImGuiWindow* content = nullptr;
    for (const ImGuiWindow* candidate : ImGui::GetCurrentContext()->Windows) {
      if (candidate->Active && std::string(candidate->Name).starts_with("##choice/content")) content = candidate;
    }
    ASSERT_NE(content, nullptr);
    EXPECT_GE(whole_detail->position.y, content->InnerClipRect.Max.y) << "the detail is not on the description line";
    const float bottom =
        whole_detail->position.y +
        ImGui::GetFont()->CalcTextSizeA(whole_detail->size, FLT_MAX, content->Size.x, detail.c_str()).y;
    EXPECT_LE(bottom, hint->position.y) << "the detail runs under the hint bar";
    // Both rows' fills, right of their labels and left of their tags.
    const ChooserSeen* first = chooser_find(texts, "Farm day 12");
    const ChooserSeen* second_now = chooser_find(texts, "Farm day 3");
    const ChooserSeen* second_tag = chooser_find(texts, "Autumn, 3 h played");
    ASSERT_TRUE(first != nullptr && second_now != nullptr && second_tag != nullptr);
    const auto fill_spot = [&](const ChooserSeen& label) {
      return Spot{static_cast<std::uint32_t>(label.position.x + text_width(label) + 0.5f * f),
                  static_cast<std::uint32_t>(label.position.y + label.size / 2.0f)};
    };
    const Spot focused_fill = fill_spot(*first), hovered_fill = fill_spot(*second_now);
    const testing_support::PixelExpectation expected[] = {
        {focused_fill.x, focused_fill.y, kFocusedRow, 2, "the focused row's fill"},
        {hovered_fill.x, hovered_fill.y, kHoveredRow, 2, "the hovered row's fill"},
    };
    EXPECT_TRUE(testing_support::refuses_blank_frames(expected, shot.width, shot.height, kBackdrop));
    EXPECT_EQ(testing_support::check_pixels(shot, expected), "");
    ui::finish_choice(std::nullopt);
    window.frames(2);
  }
}

}  // namespace
}  // namespace velmora
