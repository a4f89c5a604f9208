#pragma once

// The in-game menu in a headless Dear ImGui context: the program's settings
// store in a data folder of the test's own, a fake steady clock, and a
// layer whose backend stands in for the renderer (game input, touch tap,
// screenshot result, device name). Every text the widgets paint is kept per
// frame; input comes as Dear ImGui key and mouse events, or as SDL events
// through the layer's event filter.

#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ui/menu_state.h"

struct ImGuiWindow;

namespace velmora::ui::testing {

struct Painted {
  std::string text;
  ImU32 colour = 0;
  ImVec2 position;
  float size = 0.0f;
};

class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // One frame of the per-flip driver; false when it began no Dear ImGui
  // frame.
  bool overlay();
  // One frame of a menu state; what draw answered.
  bool menu_frame(MenuState& state);
  // Clicks the painted text (move, press, release: three frames of draw).
  void click(const std::string& text, const std::function<void()>& draw);
  void click_at(ImVec2 point, const std::function<void()>& draw);
  // A key down for one frame and up in the next.
  void tap(ImGuiKey key, const std::function<void()>& draw);
  // Scrolls the menu page until the painted text lies inside it, clicks it
  // and draws two more frames: the page it led to, and the same page again
  // once the page's scroll bar has settled to the new content.
  void click_in_page(const std::string& text, const std::function<void()>& draw);
  // Moves the mouse onto the painted text for one frame.
  void hover(const std::string& text, const std::function<void()>& draw);
  // An Esc pressed through the layer's event filter, 150 ms ago.
  void press_esc();

  // The latest frame's painted texts.
  const Painted* find(const std::string& text) const;
  bool shows(const std::string& text) const { return find(text) != nullptr; }
  // The "On"/"Off" word on the row labelled label.
  const Painted* switch_word(const std::string& label) const;

  // The modal menu driven by a script: step i runs before pass i (a pass
  // draws one frame); past the script the passes only draw. The window
  // counts as closed after max_passes.
  bool run_scripted_menu(std::vector<std::function<void()>> script, int max_passes = 240);
  // Script steps: a click on a text of the previous pass (three steps).
  void add_click(std::vector<std::function<void()>>& script, const std::string& text);
  void add_key(std::vector<std::function<void()>>& script, ImGuiKey key);

  std::string settings_file() const;
  void advance_ms(int milliseconds);

  std::filesystem::path data_;
  ImGuiContext* context_ = nullptr;
  std::vector<bool> game_input_calls_;
  std::vector<bool> hold_calls_;
  bool touch_tap_ = false;
  std::string screenshot_result_;
  int pass_ = 0;
};

std::vector<Painted>& painted();

// The menu page's scrolled content (its rows) in the latest frame; null when
// no menu page is up.
ImGuiWindow* content_window();

}  // namespace velmora::ui::testing
