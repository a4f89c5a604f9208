/*
 * Runs the menu without a window or GPU and lets tests act on it through the words it paints.
 * Setting up installs the program's services over a private data folder, a clock that moves on
 * request and a backend made of small callbacks. Each frame helper empties the list of painted
 * texts before drawing, and the text observer fills it again. Clicks and hovers look up their
 * target in that list, so a frame showing the text must have been drawn first. Tearing down undoes
 * the process-wide hooks, which would otherwise carry over into the next case.
 */
#include "menu_fixture.h"

#include <imgui_internal.h>

#include <SDL3/SDL.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/start_up.h"
#include "base/clock.h"
#include "system/font_scan.h"
#include "ui/layer.h"
#include "ui/widgets.h"

namespace velmora::ui::testing {

namespace {

// The clock and text hooks are plain function pointers without a context argument, so their state
// lives at file level. Drawing frames does not move this time, which keeps measured durations
// exact.
tandril::TimePoint fake_moment;

tandril::TimePoint fake_now() { return fake_moment; }

std::vector<Painted> current_frame;

// The text is copied because a string_view does not own its characters. Entries pile up until a
// frame helper clears the list.
void observe(std::string_view text, ImU32 colour, ImVec2 position, float size) {
  current_frame.push_back(Painted{std::string(text), colour, position, size});
}

}  // namespace

std::vector<Painted>& painted() { return current_frame; }

void MenuTest::SetUp() {
  // The process id and case name keep test programs running side by side out of each other's
  // folders. Leftovers under the same name are removed before use.
  data_ = std::filesystem::temp_directory_path() /
          ("farrow-menu-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(data_);
  std::filesystem::create_directories(data_);
  ::setenv("FARROW_DATA_DIR", data_.c_str(), 1);
  install_start_up_services();
  fake_moment = tandril::TimePoint{} + std::chrono::hours(2);
  tandril::set_steady_clock(&fake_now);
  set_text_observer(&observe);

  context_ = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  configure_imgui(io);
  io.DisplaySize = ImVec2(1280.0f, 720.0f);
  io.DeltaTime = 1.0f / 60.0f;
  // RendererHasTextures lets a frame begin without a font atlas built beforehand. HasGamepad tells
  // Dear ImGui that a gamepad is present, which its gamepad navigation requires.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures | ImGuiBackendFlags_HasGamepad;
  io.Fonts->AddFontDefault();

  // Several of these callbacks capture this, so they must not be called once the fixture is gone.
  LayerBackend& backend = layer().backend;
  backend.new_frame = [] {};
  backend.set_game_input_enabled = [this](bool on) { game_input_calls_.push_back(on); };
  // The exchange hands a tap out once: the first call answers true and clears it, the next answers
  // false. The screenshot result below works the same way.
  backend.take_touch_menu_tap = [this] { return std::exchange(touch_tap_, false); };
  backend.take_screenshot_result = [this] { return std::exchange(screenshot_result_, std::string()); };
  backend.device_name = [] { return std::string("Test GPU"); };
  backend.hold_frame = [this](bool hold) { hold_calls_.push_back(hold); };
}

void MenuTest::TearDown() {
  ImGui::DestroyContext(context_);
  context_ = nullptr;
  set_text_observer(nullptr);
  tandril::set_steady_clock(nullptr);
  reset_layer_for_testing();
  reset_menu_state();
  // The Video page starts the font scan: wait for it before the next case.
  fonts::reset_font_scan();
  current_frame.clear();
  std::filesystem::remove_all(data_);
}

bool MenuTest::overlay() {
  current_frame.clear();
  const int before = ImGui::GetFrameCount();
  draw_frame_overlay();
  // NewFrame raises the frame count, so going from 7 to 8 means a frame was begun, while an
  // unchanged 7 means none was.
  return ImGui::GetFrameCount() != before;
}

bool MenuTest::menu_frame(MenuState& state) {
  current_frame.clear();
  layer().begin_frame();
  const bool go_on = state.draw();
  // The frame is closed even when draw asks to stop, since Dear ImGui needs every begun frame to
  // be ended.
  layer().end_frame();
  return go_on;
}

void MenuTest::click_at(ImVec2 point, const std::function<void()>& draw) {
  ImGuiIO& io = ImGui::GetIO();
  io.AddMousePosEvent(point.x, point.y);
  draw();
  io.AddMouseButtonEvent(ImGuiMouseButton_Left, true);
  draw();
  io.AddMouseButtonEvent(ImGuiMouseButton_Left, false);
  draw();
}

void MenuTest::click(const std::string& text, const std::function<void()>& draw) {
  const Painted* target = find(text);
  // A failed ASSERT leaves this helper but not the calling test, which goes on after the call.
  ASSERT_NE(target, nullptr) << text;
  // The point is worked out before click_at draws, because drawing clears the list that target
  // points into. A text at (100, 200) of size 24 is clicked at (102, 212).
  click_at(ImVec2(target->position.x + 2.0f, target->position.y + target->size * 0.5f), draw);
}

ImGuiWindow* content_window() {
  for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
    const std::string name = window->Name;
    // Dear ImGui puts the parent's name and a slash before a child window's name, so the prefix
    // picks out children of the menu. Active drops windows that linger from earlier frames.
    if (window->Active && name.rfind("##menu/", 0) == 0 && name.find("content") != std::string::npos &&
        name.find("entries") == std::string::npos) {
      return window;
    }
  }
  return nullptr;
}

void MenuTest::click_in_page(const std::string& text, const std::function<void()>& draw) {
  bool inside = false;
  for (int i = 0; i < 4 && !inside; ++i) {
    draw();
    const Painted* target = find(text);
    ImGuiWindow* page = content_window();
    ASSERT_NE(target, nullptr) << text;
    ASSERT_NE(page, nullptr);
    const ImRect clip = page->InnerClipRect;
    inside = target->position.y >= clip.Min.y && target->position.y + target->size <= clip.Max.y;
    // This brings the text to the middle of the clip area. With a clip from 100 to 600, no scroll
    // and the text at 900, the new scroll is 550 and the text moves to 350. The scroll takes
    // effect in the next frame, hence the loop.
    if (!inside) ImGui::SetScrollY(page, page->Scroll.y + target->position.y - (clip.Min.y + clip.Max.y) * 0.5f);
  }
  ASSERT_TRUE(inside) << "cannot scroll to " << text;
  click(text, draw);
  draw();
  draw();
}

void MenuTest::tap(ImGuiKey key, const std::function<void()>& draw) {
  ImGuiIO& io = ImGui::GetIO();
  io.AddKeyEvent(key, true);
  draw();
  io.AddKeyEvent(key, false);
  draw();
}

void MenuTest::hover(const std::string& text, const std::function<void()>& draw) {
  const Painted* target = find(text);
  ASSERT_NE(target, nullptr) << text;
  ImGui::GetIO().AddMousePosEvent(target->position.x + 2.0f, target->position.y + target->size * 0.5f);
  draw();
}

void MenuTest::press_esc() {
  SDL_Event event{};
  event.type = SDL_EVENT_KEY_DOWN;
  event.key.key = SDLK_ESCAPE;
  event.key.down = true;
  layer().handle_event(event);
  // The clock moves after the event is handled, so the next frame sees a press that is 150 ms old.
  advance_ms(150);
}

const Painted* MenuTest::find(const std::string& text) const {
  for (const Painted& entry : current_frame) {
    // The earliest painted match wins when a text appears twice. The pointer is good until the
    // list next changes.
    if (entry.text == text) return &entry;
  }
  return nullptr;
}

const Painted* MenuTest::switch_word(const std::string& label) const {
  const Painted* row = find(label);
  if (row == nullptr) return nullptr;
  for (const Painted& entry : current_frame) {
    // The exact comparison relies on a row painting its label and its switch word at the same
    // height.
    if ((entry.text == "On" || entry.text == "Off") && entry.position.y == row->position.y) return &entry;
  }
  return nullptr;
}

bool MenuTest::run_scripted_menu(std::vector<std::function<void()>> script, int max_passes) {
  pass_ = 0;
  LayerBackend& backend = layer().backend;
  backend.input_script_frame = [this, script = std::move(script)] {
    // The step runs before the list is cleared, so it still sees the texts of the previous pass.
    if (pass_ < static_cast<int>(script.size())) script[static_cast<std::size_t>(pass_)]();
    ++pass_;
    current_frame.clear();
  };
  // With max_passes at 3 this answers true while pass_ is 0 to 3, and false from 4 on.
  backend.pump_events = [this, max_passes] { return pass_ <= max_passes; };
  const bool go_on = run_menu();
  // Script steps may refer to the test's local variables, so they are dropped before control
  // returns to it.
  backend.input_script_frame = nullptr;
  backend.pump_events = nullptr;
  return go_on;
}

void MenuTest::add_click(std::vector<std::function<void()>>& script, const std::string& text) {
  auto point = std::make_shared<ImVec2>();
  script.push_back([this, text, point] {
    // The lookup waits until the step runs, as the text need not be painted yet when the script is
    // put together.
    const Painted* target = find(text);
    ASSERT_NE(target, nullptr) << text;
    *point = ImVec2(target->position.x + 2.0f, target->position.y + target->size * 0.5f);
    ImGui::GetIO().AddMousePosEvent(point->x, point->y);
  });
  script.push_back([] { ImGui::GetIO().AddMouseButtonEvent(ImGuiMouseButton_Left, true); });
  script.push_back([] { ImGui::GetIO().AddMouseButtonEvent(ImGuiMouseButton_Left, false); });
}

void MenuTest::add_key(std::vector<std::function<void()>>& script, ImGuiKey key) {
  script.push_back([key] { ImGui::GetIO().AddKeyEvent(key, true); });
  script.push_back([key] { ImGui::GetIO().AddKeyEvent(key, false); });
}

std::string MenuTest::settings_file() const {
  std::ifstream in(data_ / "settings.ini");
  std::stringstream text;
  // A missing file gives an empty string, so a search in the result finds nothing.
  text << in.rdbuf();
  return text.str();
}

void MenuTest::advance_ms(int milliseconds) { fake_moment += std::chrono::milliseconds(milliseconds); }

}  // namespace velmora::ui::testing
