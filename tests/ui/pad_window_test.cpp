// The menu, its dialogs and its small window as a player with a gamepad
// meets them on the real renderer (Xvfb, lavapipe, the Khronos validation
// layer). A virtual gamepad driven by the input script presses the
// buttons, in a window of 480 × 272 (the Video page's ×1) and of 960 × 544
// (×2), once with South and once with East as the confirm button:
// - the confirm button opens the on-screen keyboard on a text row, the
//   cancel button closes the menu, withdraws a question and cancels the
//   save chooser, the confirm button answers them, and the West button
//   leaves the focus where it was;
// - the save chooser's row keeps a save's name whole beside a long detail;
// - at ×1 the keyboard's bottom key row and hint bar, and the texture-pack
//   import browser's list, lie inside the window, and a locked row's note
//   stays off its label;
// - F12 in the paused menu shows its notice over the menu at once;
// - a running texture-pack copy keeps the menu open against Start, the
//   cancel button and L3+R3, and its Cancel row where it is as the time
//   estimate and a long file name come;
// - the import's review and result pages open at their top, the focus on
//   the row they give it, and the import browser cuts a long folder name
//   with an ellipsis and shows it whole on the description line.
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
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/settings.h"
#include "base/clock.h"
#include "gpu/renderer_settings.h"
#include "gpu/input_script.h"
#include "gpu/vulkan_renderer.h"
#include "menu_fixture.h"
#include "pixel_check.h"
#include "test_environment.h"
#include "texpack/pack_installer.h"
#include "ui/dialog_overlays.h"
#include "ui/layer.h"
#include "ui/menu_state.h"
#include "ui/texture_pack_import.h"
#include "ui/widgets.h"
#include "window_fixture.h"
#include "window_grab.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

const std::string kPadWindowTitle = "Farrow pad window test";
const std::string kPadEllipsis = "\xE2\x80\xA6";

struct PadSeen {
  std::string text;
  ImU32 colour = 0;
  ImVec2 position;
  float size = 0.0f;
};
std::vector<PadSeen> pad_seen;

void pad_observe(std::string_view text, ImU32 colour, ImVec2 position, float size) {
  pad_seen.push_back(PadSeen{std::string(text), colour, position, size});
}

const PadSeen* pad_find(const std::vector<PadSeen>& texts, const std::string& text, ImU32 colour = 0) {
  for (const PadSeen& entry : texts) {
    if (entry.text == text && (colour == 0 || entry.colour == colour)) return &entry;
  }
  return nullptr;
}

const PadSeen* pad_find_prefix(const std::vector<PadSeen>& texts, const std::string& prefix) {
  for (const PadSeen& entry : texts) {
    if (entry.text.rfind(prefix, 0) == 0) return &entry;
  }
  return nullptr;
}

float pad_text_width(float size, const std::string& text) {
  return ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str()).x;
}

int pad_red(std::uint32_t rgb) { return static_cast<int>((rgb >> 16) & 0xFF); }
int pad_green(std::uint32_t rgb) { return static_cast<int>((rgb >> 8) & 0xFF); }
int pad_blue(std::uint32_t rgb) { return static_cast<int>(rgb & 0xFF); }

// Warm text on the dark page: the palette's text colours all have red well
// above the page's ink.
bool pad_text_pixel(std::uint32_t rgb) { return pad_red(rgb) > 110 && pad_red(rgb) > pad_green(rgb) / 2 + 20; }
// The bright text of a chosen row (accent_light 251,230,166): far above the
// dim detail text (179,154,124) beside it.
bool pad_bright_pixel(std::uint32_t rgb) { return pad_red(rgb) > 225 && pad_green(rgb) > 195 && pad_blue(rgb) > 120; }

// Whether the capture has a pixel passing the test inside the rectangle.
bool pad_has_pixel(const gpu::Grab& grab, float left, float top, float right, float bottom,
                   bool (*test)(std::uint32_t)) {
  for (auto y = static_cast<std::uint32_t>(std::max(top, 0.0f)); y < std::min<float>(bottom, grab.height); ++y) {
    for (auto x = static_cast<std::uint32_t>(std::max(left, 0.0f)); x < std::min<float>(right, grab.width); ++x) {
      if (test(grab.pixel(x, y))) return true;
    }
  }
  return false;
}

// The window's Dear ImGui window whose name contains part, shown this frame.
ImGuiWindow* pad_window_named(const std::string& part) {
  for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
    if (window->Active && std::string(window->Name).find(part) != std::string::npos) return window;
  }
  return nullptr;
}

// The rectangle of the item that holds the gamepad's focus, on screen; empty
// when nothing does.
ImRect pad_focused_rect() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  if (g.NavId == 0 || g.NavWindow == nullptr) return ImRect();
  return ImGui::WindowRectRelToAbs(g.NavWindow, g.NavWindow->NavRectRel[g.NavLayer]);
}

// The accent colour (217,166,75), which the focused row's bar is filled
// with, opaque: on screen as it is.
constexpr std::uint32_t kPadAccent = 0xD9A64B;

// Empty when the named pixel shows the accent; also checks that a frame of
// the game's green alone, or a black one, would not pass.
std::string pad_accent_at(const gpu::Grab& grab, std::uint32_t x, std::uint32_t y, const char* what) {
  const testing_support::PixelExpectation expected[] = {{x, y, kPadAccent, 3, what}};
  EXPECT_TRUE(testing_support::refuses_blank_frames(expected, grab.width, grab.height, 0x00FF00));
  return testing_support::check_pixels(grab, expected);
}

// The window every check shares: one per process, since a window costs a
// Vulkan device. Each check leaves the menu and the dialogs closed.
struct PadWindow {
  fs::path data;
  std::unique_ptr<gpu::VulkanRenderer> owner;
  std::vector<std::uint32_t> picture = std::vector<std::uint32_t>(512 * 272, 0xFF00FF00u);  // green
  int width = 1280, height = 720;
  bool south = true;
  std::atomic<bool> release_copy{false};

  bool open() {
    data = ui::testing::start_with_data_folder("farrow-pad-window");
    owner = ui::testing::window_renderer(kPadWindowTitle);
    if (owner == nullptr) return false;
    current_settings().menu_hint_seen = true;
    ui::set_text_observer(&pad_observe);
    if (!ui::attach_layer(*owner)) return false;
    gpu::InputScript& script = gpu::input_script();
    if (script.virtual_gamepad == nullptr) script.attach_virtual_gamepad();
    if (script.virtual_gamepad == nullptr) return false;
    // The renderer and Dear ImGui's backend open the new pad.
    for (int i = 0; i < 20 && renderer().gamepad() == nullptr; ++i) frame();
    return renderer().gamepad() != nullptr;
  }

  ~PadWindow() {
    release_copy = true;
    ui::set_text_observer(nullptr);
    ::testing::internal::CaptureStdout();
    ui::reset_texture_pack_import();
    reset_pack_installer();
    owner.reset();
    ui::reset_ui_state();
    gpu::reset_input_script();
    ::testing::internal::GetCapturedStdout();
    std::filesystem::remove_all(data);
  }

  gpu::VulkanRenderer& renderer() { return *owner; }

  void resize(int w, int h) {
    width = w;
    height = h;
    SDL_SetWindowSize(renderer().window(), w, h);
    SDL_SyncWindow(renderer().window());
    for (int i = 0; i < 3; ++i) frame();
  }

  // One game frame with the overlay; pad_seen holds what it painted.
  void frame() {
    pad_seen.clear();
    ::testing::internal::CaptureStdout();  // the script's lines
    ui::testing::show_game_frame(renderer(), picture);
    ::testing::internal::GetCapturedStdout();
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }

  const char* confirm() const { return south ? "a" : "b"; }
  const char* cancel() const { return south ? "b" : "a"; }

  // Presses the buttons ("a", "dpdown", "leftstick+rightstick" ...) for
  // one UI frame, as the input script does, and draws the frames until
  // Dear ImGui has seen them go down and up again.
  void press(const std::string& buttons) {
    gpu::InputScript& script = gpu::input_script();
    script.steps.push_back(gpu::ScriptStep{script.frame + 1, "pad", buttons + " 1"});
    frames(4);
  }

  // The window once what the last frame presented has reached the X
  // server, with the frame's painted texts kept.
  gpu::Grab grab(const std::string& name) {
    const std::vector<PadSeen> texts = pad_seen;
    gpu::Grab shot;
    EXPECT_TRUE(gpu::window_shows(VK_NULL_HANDLE, kPadWindowTitle, [&](const gpu::Grab& g) -> std::string {
      frame();
      shot = g;
      return g.width == static_cast<std::uint32_t>(width) && g.height == static_cast<std::uint32_t>(height)
                 ? std::string()
                 : "grab of " + std::to_string(g.width) + "x" + std::to_string(g.height);
    }));
    pad_seen = texts;
    gpu::save_capture_png(shot, name);
    return shot;
  }

  std::string size_name() const { return std::to_string(width) + "x" + std::to_string(height); }

  // Whatever a failed check left open is closed, so the next check starts
  // from the running game.
  void close_everything() {
    if (ui::keyboard_active()) ui::close_keyboard(false);
    if (ui::choice_active()) ui::finish_choice(std::nullopt);
    ui::reset_texture_pack_import();
    for (int i = 0; i < 3 && ui::menu_is_open(); ++i) {
      ui::layer().close_request = true;
      frames(3);
    }
    ASSERT_FALSE(ui::menu_is_open());
    frames(2);
  }

  void menu_with_the_pad();
  void choosing_a_save();
  void import_browser();
  void copy_keeps_the_menu_open();
  void notice_over_the_paused_menu();
  void review_and_result_at_their_top();
  void copy_keeps_its_cancel_in_place();
  void long_name_in_the_browser();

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
  // The menu on the Video page, free space unknown (the copy row is never
  // locked for want of room).
  void open_menu() {
    close_everything();
    ui::pack_import_services().free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
    ui::open_menu_unpaused();
    frames(4);
  }
};

// Empty when the painted text lies wholly inside the view's height, else
// where it lies.
std::string pad_in_view(const PadSeen* text, const ImRect& view, const std::string& what) {
  if (text == nullptr) return what + " is not drawn";
  if (text->position.y >= view.Min.y && text->position.y + text->size <= view.Max.y) return {};
  return what + " at " + std::to_string(text->position.y) + ".." + std::to_string(text->position.y + text->size) +
         ", the page shows " + std::to_string(view.Min.y) + ".." + std::to_string(view.Max.y);
}

// The named pixel of a painted text (its brightest, where a stem covers it
// whole) in the colour.
testing_support::PixelExpectation pad_text_pixel(const gpu::Grab& grab, const PadSeen& text, ImU32 colour,
                                                 const char* what) {
  const std::uint32_t rgb = ((colour & 0xFF) << 16) | (colour & 0xFF00) | ((colour >> 16) & 0xFF);
  return testing_support::text_pixel(grab, text.position.x, text.position.y,
                                     text.position.x + pad_text_width(text.size, text.text),
                                     text.position.y + text.size, rgb, what);
}

void pad_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A steady clock that creeps on by a microsecond at each reading and jumps
// when a check moves it on: the copy's estimate waits for the jump, however
// slowly a busy machine draws the frames before it.
tandril::TimePoint pad_clock_start;
std::atomic<std::int64_t> pad_clock_micros{0};
tandril::TimePoint pad_clock_now() {
  return pad_clock_start + std::chrono::microseconds(pad_clock_micros.fetch_add(1));
}

// The menu with the pad: West keeps the focus; the confirm button opens the
// keyboard on Player name and types on it, the cancel button deletes there
// and closes the menu; on the System page the confirm button asks the quit
// question and the cancel button withdraws it. At ×1 the keyboard's bottom
// row and hint bar lie inside the window and the locked row's note stays off
// its label.
void PadWindow::menu_with_the_pad() {
  close_everything();
  Settings& settings = current_settings();
  settings.right_stick = 0;  // "Right stick D-pad point" is locked, with its note
  settings.name = "Moss";
  ui::open_menu_unpaused();
  frames(6);
  ASSERT_TRUE(ui::menu_is_open());

  // West leaves the first row's focus, and its bar, where they were.
  const ImGuiID first = ImGui::GetCurrentContext()->NavId;
  ASSERT_NE(first, 0u);
  ImRect bar = pad_focused_rect();
  gpu::Grab shot = grab("menu-" + size_name());
  const std::uint32_t bar_x = static_cast<std::uint32_t>(bar.Min.x + 1.0f);
  const std::uint32_t bar_y = static_cast<std::uint32_t>(bar.GetCenter().y);
  EXPECT_EQ(pad_accent_at(shot, bar_x, bar_y, "the focused row's bar"), "");
  press("x");
  frames(2);
  EXPECT_EQ(ImGui::GetCurrentContext()->NavId, first) << "the West button moved the focus";
  shot = grab("menu-after-west-" + size_name());
  EXPECT_EQ(pad_accent_at(shot, bar_x, bar_y, "the focused row's bar after West"), "");

  // Controls, then down to the Player name row.
  press("rightshoulder");
  press("rightshoulder");
  const PadSeen* tab = pad_find(pad_seen, "Controls");
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->colour, ui::colour::accent_light);
  bool note_over_label = false, note_seen = false;
  for (int i = 0; i < 80 && !ui::text_row_state("name").was_focused; ++i) {
    press("dpdown");
    // The locked row's note, where it is drawn, lies right of its label.
    const PadSeen* label = pad_find(pad_seen, "Right stick D-pad point");
    if (label == nullptr) continue;
    const ImGuiWindow* page = ui::testing::content_window();
    if (!note_seen && page != nullptr && label->position.y >= page->InnerClipRect.Min.y &&
        label->position.y + label->size <= page->InnerClipRect.Max.y) {
      note_seen = true;
      grab("controls-" + size_name());
      label = pad_find(pad_seen, "Right stick D-pad point");
    }
    const float label_right = label->position.x + pad_text_width(label->size, label->text);
    for (const PadSeen& entry : pad_seen) {
      if (entry.text.rfind("Right stick is", 0) != 0 || std::abs(entry.position.y - label->position.y) > label->size) {
        continue;
      }
      if (entry.position.x < label_right + 4.0f ||
          entry.position.x + pad_text_width(entry.size, entry.text) > static_cast<float>(width)) {
        note_over_label = true;
      }
    }
  }
  EXPECT_FALSE(note_over_label) << "the locked row's note is drawn over its label";
  ASSERT_TRUE(ui::text_row_state("name").was_focused) << "Player name never took the focus";

  // The confirm button opens the keyboard for the row.
  press(confirm());
  EXPECT_TRUE(ui::keyboard_active()) << "confirm on Player name opened no keyboard";
  if (!ui::keyboard_active()) press("y");  // Dear ImGui's own input button, to go on
  ASSERT_TRUE(ui::keyboard_active());
  EXPECT_EQ(ui::keyboard_state().request.title, "Player name");
  EXPECT_EQ(ui::keyboard_state().text, U"Moss");
  frames(2);

  // The whole keyboard lies inside the window: its window, the bottom row's
  // OK key (its fill beside the label) and the hint bar's last label. The
  // focused q looks chosen, not the OK key: named pixels against colours
  // worked out from the palette. The keyboard's window is ink (30, 21, 15)
  // at alpha 246 over the dimmed page: about (29, 21, 15). The OK key's
  // special-key fill (255, 240, 210) at alpha 36 over it: (61, 51, 42);
  // filled it would be the accent (217, 166, 75). The q key's character
  // fill (255, 240, 210) at alpha 10, then the focus fill (217, 166, 75) at
  // alpha 64: (83, 63, 35).
  shot = grab("keyboard-" + size_name());
  const ImGuiWindow* board = ImGui::FindWindowByName("##keyboard");
  ASSERT_NE(board, nullptr);
  EXPECT_GE(board->Pos.y, 0.0f);
  EXPECT_LE(board->Pos.y + board->Size.y, static_cast<float>(height));
  const PadSeen* ok_key = nullptr;
  for (const PadSeen& entry : pad_seen) {
    if (entry.text == "OK" && entry.colour != ui::colour::text_dim) ok_key = &entry;  // not the hint bar's
  }
  ASSERT_NE(ok_key, nullptr);
  EXPECT_EQ(ok_key->colour, ui::colour::accent_light) << "the OK key's label is not light beside the focused q";
  EXPECT_LE(ok_key->position.y + ok_key->size, static_cast<float>(height));
  const PadSeen* q_key = pad_find(pad_seen, "q", ui::colour::text);
  ASSERT_NE(q_key, nullptr);
  const float f = ui::layer().font_size;
  const testing_support::PixelExpectation keys[] = {
      {static_cast<std::uint32_t>(ok_key->position.x - 0.3f * f),
       static_cast<std::uint32_t>(ok_key->position.y + ok_key->size * 0.5f), 0x3D332A, 4, "inside the OK key"},
      {static_cast<std::uint32_t>(q_key->position.x - 0.3f * f),
       static_cast<std::uint32_t>(q_key->position.y + q_key->size * 0.5f), 0x533F23, 4, "inside the focused q key"}};
  EXPECT_EQ(testing_support::check_pixels(shot, keys), "") << "the focused key does not have the strongest look";
  const PadSeen* hint_ok = pad_find(pad_seen, "OK", ui::colour::text_dim);
  ASSERT_NE(hint_ok, nullptr) << "no hint bar";
  const float hint_right = hint_ok->position.x + pad_text_width(hint_ok->size, "OK");
  EXPECT_LE(hint_ok->position.y + hint_ok->size, board->Pos.y + board->Size.y);
  EXPECT_LE(hint_right, static_cast<float>(width));
  EXPECT_TRUE(pad_has_pixel(shot, hint_ok->position.x, hint_ok->position.y, hint_right,
                            hint_ok->position.y + hint_ok->size, &pad_text_pixel));

  // On the keyboard: confirm types the focused q, cancel deletes it, Start
  // hands the text back.
  press(confirm());
  EXPECT_EQ(ui::keyboard_state().text, U"Mossq");
  press(cancel());
  EXPECT_EQ(ui::keyboard_state().text, U"Moss");
  press("start");
  EXPECT_FALSE(ui::keyboard_active());
  frames(3);
  EXPECT_TRUE(ui::menu_is_open());
  EXPECT_EQ(current_settings().name, "Moss");
  EXPECT_TRUE(ui::text_row_state("name").was_focused) << "the row did not take the focus back";

  // The cancel button closes the menu.
  press(cancel());
  frames(2);
  EXPECT_FALSE(ui::menu_is_open()) << "the cancel button left the menu open";
  if (ui::menu_is_open()) {
    ui::layer().close_request = true;
    frames(3);
  }

  // System (left of Video): the confirm button on Quit game asks, the cancel
  // button withdraws the question, and again closes the menu.
  ui::open_menu_unpaused();
  frames(6);
  press("leftshoulder");
  for (int i = 0; i < 4; ++i) press("dpdown");
  ASSERT_NE(pad_find_prefix(pad_seen, "Close Farrow"), nullptr) << "Quit game has no focus";
  press(confirm());
  frames(2);
  EXPECT_NE(pad_find(pad_seen, "Quit the game?"), nullptr) << "the confirm button asked nothing";
  EXPECT_TRUE(ui::menu_is_open());
  press(cancel());
  frames(2);
  EXPECT_EQ(pad_find(pad_seen, "Quit the game?"), nullptr) << "the question stayed";
  EXPECT_TRUE(ui::menu_is_open()) << "the cancel button closed the menu under the question";
  press(cancel());
  frames(2);
  EXPECT_FALSE(ui::menu_is_open());
  EXPECT_FALSE(ui::take_quit_request());
  if (ui::menu_is_open()) {
    ui::layer().close_request = true;
    frames(3);
  }
}

// The save chooser: a long detail leaves the save's name whole and ends in
// an ellipsis; the confirm button chooses the focused row, the cancel button
// cancels.
void PadWindow::choosing_a_save() {
  close_everything();
  const std::string name = "TQWZ73461DATA01";
  const std::string detail =
      "Chapter 4: The Hollow Beneath the Old Mill, 38 h 12 min played, level 27, saved in Moss Hall";
  std::vector<std::optional<std::size_t>> answers;
  auto ask = [&] {
    ChoiceRequest request;
    request.action = "Load";
    request.title = "Moskel World Farrow";
    request.rows = {ChoiceRow{name, detail, false}, ChoiceRow{"TQWZ73461DATA02", "Empty", false}};
    request.initial_row = 0;
    ASSERT_TRUE(ui::show_choice(std::move(request), [&](std::optional<std::size_t> row) { answers.push_back(row); }));
    frames(4);
  };
  ask();
  const gpu::Grab shot = grab("chooser-" + size_name());
  const PadSeen* label = pad_find(pad_seen, name);
  ASSERT_NE(label, nullptr);
  const float label_right = label->position.x + pad_text_width(label->size, name);
  // The name's last two characters are drawn, bright, where they belong.
  const float tail_left = label->position.x + pad_text_width(label->size, name.substr(0, name.size() - 2));
  EXPECT_TRUE(pad_has_pixel(shot, tail_left, label->position.y, label_right, label->position.y + label->size,
                            &pad_bright_pixel))
      << "the save's name is cut at " << size_name();
  // The detail follows the name, cut with an ellipsis, inside the row.
  const PadSeen* shown = nullptr;
  for (const PadSeen& entry : pad_seen) {
    if (entry.colour == ui::colour::text_dim && std::abs(entry.position.y - label->position.y) < 1.0f) shown = &entry;
  }
  ASSERT_NE(shown, nullptr) << "no detail";
  EXPECT_GE(shown->position.x, label_right + 4.0f);
  EXPECT_LE(shown->position.x + pad_text_width(shown->size, shown->text), static_cast<float>(width));
  EXPECT_TRUE(shown->text.size() > kPadEllipsis.size() &&
              shown->text.compare(shown->text.size() - kPadEllipsis.size(), kPadEllipsis.size(), kPadEllipsis) == 0)
      << shown->text;
  EXPECT_EQ(detail.rfind(shown->text.substr(0, shown->text.size() - kPadEllipsis.size()), 0), 0u) << shown->text;

  // Down to the second row; the confirm button chooses it.
  press("dpdown");
  press(confirm());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::optional<std::size_t>(1));
  ask();
  press(cancel());
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], std::nullopt);
  EXPECT_FALSE(ui::choice_active());
  frames(2);
}

// The texture-pack import browser: its list shows rows, and the first
// folder in it, inside the window.
void PadWindow::import_browser() {
  close_everything();
  const fs::path folder = data / "pack folders";
  for (const char* name : {"pack-a", "pack-b", "pack-c"}) fs::create_directories(folder / name);
  ui::open_menu_unpaused();
  frames(4);
  ui::texture_pack_import().last_folder = folder;
  ui::open_browser();
  frames(6);
  grab("import-browser-" + size_name());
  const ImGuiWindow* list = pad_window_named("/entries_");
  ASSERT_NE(list, nullptr);
  const ImRect clip = list->InnerClipRect;
  EXPECT_GE(clip.GetHeight(), 2.0f * ui::row_height()) << "the list has no room at " << size_name();
  EXPECT_LE(clip.Max.y, static_cast<float>(height));
  // "Import from this folder", the parent row and pack-a: pack-a in view
  // once the pad moves down to it.
  press("dpdown");
  press("dpdown");
  frames(2);
  const gpu::Grab moved = grab("import-browser-down-" + size_name());
  const PadSeen* entry = pad_find(pad_seen, "pack-a");
  ASSERT_NE(entry, nullptr);
  EXPECT_GE(entry->position.y, clip.Min.y);
  EXPECT_LE(entry->position.y + entry->size, clip.Max.y) << "pack-a lies below the list";
  EXPECT_TRUE(pad_has_pixel(moved, entry->position.x, std::max(entry->position.y, clip.Min.y),
                            entry->position.x + pad_text_width(entry->size, "pack-a"),
                            std::min(entry->position.y + entry->size, clip.Max.y), &pad_text_pixel));
  ui::reset_texture_pack_import();
  frames(2);
  ui::layer().close_request = true;
  frames(3);
  EXPECT_FALSE(ui::menu_is_open());
}

// A running copy keeps the menu open: Start and the cancel button on
// another page, and L3+R3, leave it up; once the copy is done Start closes
// it.
void PadWindow::copy_keeps_the_menu_open() {
  close_everything();
  const fs::path pack = data / "new pack";
  fs::create_directories(pack);
  std::ofstream(pack / "textures.ini") << "[options]\nhash = xxh64\n[games]\nTQWZ73461 = true\n[hashes]\n"
                                          "000000000000000000000001 = a.png\n";
  std::ofstream(pack / "a.png") << "png bytes";
  release_copy = false;
  set_pack_copy_file_hook([this](TexturePackCopy&, const PackFile&) {
    // Held until released; the bound only keeps a broken case from hanging.
    for (int i = 0; i < 60000 && !release_copy; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  // Free space unknown: the copy row is never locked for want of room.
  ui::pack_import_services().free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
  ui::open_menu_unpaused();
  frames(4);
  ui::start_check(pack);
  for (int i = 0; i < 6000 && ui::texture_pack_import().stage != 3; ++i) {
    frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(ui::texture_pack_import().stage, 3) << "no review";
  frames(3);
  press(confirm());  // the copy row has the focus
  ASSERT_TRUE(ui::texture_pack_import_copying()) << "the confirm button started no copy";
  press("rightshoulder");  // Audio
  press("start");
  EXPECT_TRUE(ui::menu_is_open()) << "Start closed the menu during the copy";
  press(cancel());
  EXPECT_TRUE(ui::menu_is_open()) << "the cancel button closed the menu during the copy";
  press("leftstick+rightstick");
  EXPECT_TRUE(ui::menu_is_open()) << "L3+R3 closed the menu during the copy";
  EXPECT_TRUE(ui::texture_pack_import_copying());
  release_copy = true;
  // The menu's frame follows the copy: a menu that closed wrongly opens
  // again so the copy can end.
  if (!ui::menu_is_open()) ui::open_menu_unpaused();
  for (int i = 0; i < 6000 && ui::texture_pack_import_copying(); ++i) {
    frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(ui::texture_pack_import_copying());
  press("start");
  EXPECT_FALSE(ui::menu_is_open());
  if (ui::menu_is_open()) {
    ui::layer().close_request = true;
    frames(3);
  }
  ui::reset_texture_pack_import();
  reset_pack_installer();
}

// F12 in the paused menu: the notice stands over the menu while it is
// still open. Only this F12's notice counts: it names the picture that was
// not in the folder before (a notice of an earlier F12 may still be up),
// and the clock creeps while it is checked, so it cannot fade first.
void PadWindow::notice_over_the_paused_menu() {
  close_everything();
  const fs::path shots = data / "screenshots";
  const auto pictures = [&] {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(shots, error), end; !error && it != end; it.increment(error)) {
      if (it->path().extension() == ".png") names.push_back(it->path().filename().string());
    }
    return names;
  };
  const std::vector<std::string> earlier = pictures();
  std::string picture;  // this F12's
  const auto saved = [&] {
    for (const std::string& name : pictures()) {
      if (std::find(earlier.begin(), earlier.end(), name) == earlier.end()) picture = name;
    }
    return !picture.empty();
  };
  ui::LayerBackend& backend = ui::layer().backend;
  const std::function<void()> before = backend.input_script_frame;
  int pass = 0, saved_at = 0;
  bool noticed = false, shown = false;
  std::vector<PadSeen> last;
  gpu::Grab shot;
  std::string notice;
  const ui::testing::CreepingClock clock;
  backend.input_script_frame = [&] {
    last = pad_seen;
    pad_seen.clear();
    ++pass;
    // The picture is written before its notice is handed over.
    if (saved_at == 0 && saved()) saved_at = pass;
    if (pass == 4) {
      for (const bool down : {true, false}) {
        SDL_Event event{};
        event.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
        event.key.windowID = SDL_GetWindowID(renderer().window());
        event.key.key = SDLK_F12;
        event.key.scancode = SDL_SCANCODE_F12;
        event.key.down = down;
        SDL_PushEvent(&event);
      }
    }
    const PadSeen* said = saved_at != 0 ? pad_find(last, "Screenshot saved: " + picture) : nullptr;
    if (said != nullptr && !shown) {
      noticed = true;
      notice = said->text;
      const ImGuiWindow* banner = ImGui::FindWindowByName("##notice");
      const ImGuiWindow* page = ImGui::FindWindowByName("##menu");
      if (banner != nullptr && banner->Active && page != nullptr && page->Active) {
        // Grabbed until the presented banner has reached the X server.
        shot = gpu::grab_window(kPadWindowTitle);
        if (shot.width == static_cast<std::uint32_t>(width) &&
            pad_has_pixel(shot, said->position.x, said->position.y, said->position.x + std::min(banner->Size.x, 100.0f),
                          said->position.y + said->size, &pad_text_pixel)) {
          shown = true;
          EXPECT_LE(banner->Pos.y + banner->Size.y, static_cast<float>(height));
          EXPECT_GE(banner->Pos.x, 0.0f);
          EXPECT_LE(banner->Pos.x + banner->Size.x, static_cast<float>(width));
          gpu::save_capture_png(shot, "paused-notice-" + size_name());
          ui::layer().close_request = true;  // Esc
        }
      }
    }
    // Once the picture is there the notice must follow within a few frames.
    if (!shown && ((saved_at != 0 && pass - saved_at == 600) || pass == 20000)) ui::layer().close_request = true;
    if (before) before();
  };
  ::testing::internal::CaptureStdout();
  const bool go_on = ui::run_menu();
  ::testing::internal::GetCapturedStdout();
  backend.input_script_frame = before;
  EXPECT_TRUE(go_on);
  EXPECT_NE(saved_at, 0) << "F12 saved no picture";
  EXPECT_TRUE(noticed) << "no notice while the paused menu was open at " << size_name();
  EXPECT_TRUE(shown) << notice;
  frames(2);
}

// The review of a one-image pack and the result of its import stopped by a
// note in the textures folder, as they open: the page shows from its top
// (the heading, the folder the pack came from, why it was not imported)
// while the focus is on the row the page gives it, which the description
// line describes and the confirm button acts on; a move of the focus takes
// the page to it.
void PadWindow::review_and_result_at_their_top() {
  const fs::path pack = data / "packs" / "Harvest HD";
  pad_write(pack / "textures.ini",
            "[options]\nhash = xxh64\n[games]\nTQWZ73461 = true\n[hashes]\n000000000000000000000001 = a.png\n");
  pad_write(pack / "a.png", "png bytes");
  const std::string from = "From " + pack.string();
  const std::string refusal =
      "The file \"textures/.replace-pack-TQWZ73461\" in the data folder asks to move files that no replace of its "
      "kind moves; nothing it asks was done. No pack can be imported until then. Move "
      "\"textures/.replace-pack-TQWZ73461\" out of the data folder, then try again. It is a hidden file (its name "
      "begins with a dot): have the file manager show hidden files to see it.";
  open_menu();
  ui::start_check(pack);
  ASSERT_TRUE(reach_stage(3)) << "the check of a one-image pack gave no review in 6000 frames";
  frames(4);
  const gpu::Grab review = grab("pack-review-" + size_name());
  const ImGuiWindow* content = ui::testing::content_window();
  ASSERT_NE(content, nullptr);
  const PadSeen* from_line = pad_find(pad_seen, from);
  EXPECT_EQ(pad_in_view(pad_find(pad_seen, "Import texture pack"), content->InnerClipRect, "the heading"), "");
  EXPECT_EQ(pad_in_view(from_line, content->InnerClipRect, "\"" + from + "\""), "");
  EXPECT_EQ(pad_in_view(pad_find(pad_seen, "The folder holds textures.ini."), content->InnerClipRect,
                        "where the pack was found"),
            "");
  if (from_line != nullptr) {
    const testing_support::PixelExpectation pixels[] = {
        pad_text_pixel(review, *from_line, ui::colour::text_dim, "the folder the pack came from")};
    EXPECT_EQ(testing_support::check_pixels(review, pixels), "");
  }
  // The copy row has the focus, wherever it lies.
  // (A pack copied by an earlier check may be installed: the copy then
  // replaces it.)
  EXPECT_TRUE(ui::layer().description.starts_with("Copies 99 bytes to textures/TQWZ73461 in the data folder."))
      << ui::layer().description;

  // A note the import refuses stops the copy: the result page.
  const fs::path root = gpu::textures_root();
  pad_write(root / ".replace-pack-TQWZ73461", "replace 1\nstate done\nitem\t1\t0\tTQWZ73461\t\t../outside\n");
  press(confirm());
  ASSERT_TRUE(reach_stage(5)) << "the import of a one-image pack gave no result in 6000 frames";
  frames(4);
  const gpu::Grab result = grab("pack-result-" + size_name());
  content = ui::testing::content_window();
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(pad_in_view(pad_find(pad_seen, "Import texture pack"), content->InnerClipRect, "the heading"), "");
  EXPECT_EQ(pad_in_view(pad_find(pad_seen, "Not imported"), content->InnerClipRect, "\"Not imported\""), "");
  const PadSeen* reason = pad_find(pad_seen, refusal);
  EXPECT_EQ(pad_in_view(reason, content->InnerClipRect, "the reason's first line"), "");
  if (reason != nullptr) {
    const testing_support::PixelExpectation pixels[] = {
        pad_text_pixel(result, *reason, ui::colour::text, "the reason's first line")};
    EXPECT_EQ(testing_support::check_pixels(result, pixels), "");
  }
  EXPECT_EQ(ui::layer().description, "Back to the menu.") << "the focus is not on \"Done\"";
  // The confirm button on "Done", wherever it lies, closes the screens.
  press(confirm());
  EXPECT_EQ(ui::texture_pack_import().stage, 0) << "the confirm button did not act on the focused \"Done\"";
  fs::remove(root / ".replace-pack-TQWZ73461");

  // The review again: down from the copy row, the focused row is in view.
  ui::start_check(pack);
  ASSERT_TRUE(reach_stage(3)) << "the check of a one-image pack gave no review in 6000 frames";
  frames(4);
  press("dpdown");
  frames(3);
  grab("pack-review-down-" + size_name());
  content = ui::testing::content_window();
  ASSERT_NE(content, nullptr);
  const ImRect focused = pad_focused_rect();
  EXPECT_GT(focused.GetHeight(), 0.0f) << "nothing has the focus";
  EXPECT_GE(focused.Min.y, content->InnerClipRect.Min.y) << "the focused row is above the page";
  EXPECT_LE(focused.Max.y, content->InnerClipRect.Max.y) << "the focused row is below the page";
  ui::reset_texture_pack_import();
  reset_pack_installer();
}

// The copy page while a copy runs: the estimate comes after 2 s under the
// bar, and a file whose name is too long for a line is named on one line,
// cut with an ellipsis; the Cancel row stays where it was through both.
void PadWindow::copy_keeps_its_cancel_in_place() {
  const fs::path pack = data / "packs" / "Long names";
  pad_write(pack / "textures.ini",
            "[options]\nhash = xxh64\n[games]\nTQWZ73461 = true\n[hashes]\n000000000000000000000001 = a.png\n");
  pad_write(pack / "a.png", std::string(100000, 'a'));
  std::string long_name = "z";
  while (long_name.size() < 200) long_name += " harvest festival texture";
  long_name += ".png";
  pad_write(pack / long_name, "png bytes");
  open_menu();
  ui::start_check(pack);
  ASSERT_TRUE(reach_stage(3)) << "the check of a two-image pack gave no review in 6000 frames";
  frames(4);
  // The worker waits before the long name until released (or a cancel).
  std::atomic<bool> at_long{false};
  release_copy = false;
  set_pack_copy_file_hook([&](TexturePackCopy& copy, const PackFile& file) {
    if (file.relative_path != long_name) return;
    at_long = true;
    for (int i = 0; i < 12000 && !release_copy && !copy.cancel.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  pad_clock_start = tandril::SteadyClock::now();
  pad_clock_micros = 0;
  tandril::set_steady_clock(&pad_clock_now);
  press(confirm());  // the copy row has the focus
  ASSERT_TRUE(ui::texture_pack_import_copying()) << "the confirm button started no copy";
  for (int i = 0; i < 12000 && !at_long; ++i) {
    frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(at_long) << "the copy did not reach the long file in two minutes";
  frames(4);
  const auto estimate_shown = [] {
    return std::any_of(pad_seen.begin(), pad_seen.end(),
                       [](const PadSeen& text) { return text.text.starts_with("About "); });
  };
  EXPECT_FALSE(estimate_shown()) << "an estimate before 2 s";
  const PadSeen* cancel = pad_find(pad_seen, "Cancel", ui::colour::danger);
  ASSERT_NE(cancel, nullptr);
  const float before = cancel->position.y;
  EXPECT_EQ(pad_find(pad_seen, "2 of 3 files: " + long_name), nullptr) << "the long file's name is drawn whole";
  EXPECT_TRUE(std::any_of(pad_seen.begin(), pad_seen.end(),
                          [&](const PadSeen& text) {
                            return text.text.starts_with("2 of 3 files: z harvest") && text.text.ends_with(kPadEllipsis);
                          }))
      << "the long file's name is not cut on one line";
  pad_clock_micros += 3'000'000;
  frames(3);
  grab("pack-copying-" + size_name());
  EXPECT_TRUE(estimate_shown()) << "no estimate after 3 s";
  cancel = pad_find(pad_seen, "Cancel", ui::colour::danger);
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->position.y, before) << "Cancel moved when the estimate came";
  const ImGuiWindow* content = ui::testing::content_window();
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(pad_in_view(cancel, content->InnerClipRect, "Cancel"), "");
  release_copy = true;
  EXPECT_TRUE(reach_stage(5)) << "the copy gave no result in 6000 frames";
  tandril::set_steady_clock(nullptr);
  ui::reset_texture_pack_import();
  reset_pack_installer();
}

// The import browser in a folder whose one folder has a name too long for
// its row: the row shows its start and an ellipsis inside the list, and
// while it has the focus the description line shows the whole name above the
// hint bar.
void PadWindow::long_name_in_the_browser() {
  std::string name = "Moskel World Farrow HD";
  while (name.size() < 150) name += " - harvest festival textures";
  const fs::path folder = data / "long names";
  fs::create_directories(folder / name);
  open_menu();
  ui::texture_pack_import().last_folder = folder;
  ui::open_browser();
  frames(4);
  // "Import from this folder", "Parent folder", then the folder.
  for (int i = 0; i < 6 && ui::layer().description != name; ++i) press("dpdown");
  ASSERT_EQ(ui::layer().description, name) << "the long name is never on the description line";
  const gpu::Grab shot = grab("pack-browser-long-name-" + size_name());
  const ImGuiWindow* list = pad_window_named("/entries_");
  ASSERT_NE(list, nullptr);
  const PadSeen* row = nullptr;
  for (const PadSeen& text : pad_seen) {
    if (text.text.size() > kPadEllipsis.size() && text.text.ends_with(kPadEllipsis) &&
        name.starts_with(text.text.substr(0, text.text.size() - kPadEllipsis.size()))) {
      row = &text;
    }
  }
  ASSERT_NE(row, nullptr) << "the long name is not cut with an ellipsis in its row";
  EXPECT_LE(row->position.x + pad_text_width(row->size, row->text), list->InnerClipRect.Max.x)
      << "the cut name runs past the list";
  const PadSeen* whole = pad_find(pad_seen, name);
  ASSERT_NE(whole, nullptr);
  EXPECT_GE(whole->position.y, list->InnerClipRect.Max.y) << "the whole name is not on the description line";
  const PadSeen* hint = pad_find(pad_seen, "Select");
  const ImGuiWindow* content = ui::testing::content_window();
  ASSERT_TRUE(hint != nullptr && content != nullptr);
  const float bottom =
      whole->position.y + ImGui::GetFont()->CalcTextSizeA(whole->size, FLT_MAX, content->Size.x, name.c_str()).y;
  EXPECT_LE(bottom, hint->position.y) << "the whole name runs under the hint bar";
  // A folder that holds no textures.ini is not emphasised: its cut name is
  // in the text colour.
  const testing_support::PixelExpectation pixels[] = {
      pad_text_pixel(shot, *row, ui::colour::text, "the focused row's cut name")};
  EXPECT_EQ(testing_support::check_pixels(shot, pixels), "");
  ui::reset_texture_pack_import();
}

TEST(PadWindowOnLavapipe, APlayerWithAGamepadAtBothSizesAndBothConfirmButtons) {
  FARROW_REQUIRE_WINDOW();
  PadWindow window;
  ASSERT_TRUE(window.open()) << "no window with a gamepad";
  for (const auto& [width, height, south] : {std::tuple{480, 272, true}, std::tuple{960, 544, false}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) +
                 (south ? ", South confirms" : ", East confirms"));
    window.south = south;
    current_settings().confirm_south = south;
    window.resize(width, height);
    {
      SCOPED_TRACE("menu");
      window.menu_with_the_pad();
    }
    {
      SCOPED_TRACE("save chooser");
      window.choosing_a_save();
    }
    {
      SCOPED_TRACE("import browser");
      window.import_browser();
    }
    {
      SCOPED_TRACE("copy");
      window.copy_keeps_the_menu_open();
    }
    {
      SCOPED_TRACE("import review and result");
      window.review_and_result_at_their_top();
    }
    {
      SCOPED_TRACE("copy's Cancel");
      window.copy_keeps_its_cancel_in_place();
    }
    {
      SCOPED_TRACE("long name in the browser");
      window.long_name_in_the_browser();
    }
    {
      SCOPED_TRACE("paused notice");
      window.notice_over_the_paused_menu();
    }
    {
      // The first notice is most likely still up: only the new one counts.
      SCOPED_TRACE("paused notice again at once");
      window.notice_over_the_paused_menu();
    }
  }
}

}  // namespace
}  // namespace velmora
