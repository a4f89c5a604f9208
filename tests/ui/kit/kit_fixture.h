#pragma once

// A headless Dear ImGui context for the layer and the widget kit: display
// size and font atlas, no backends. Every item the kit submits is recorded
// through the test engine's hooks, every text it paints through the kit's
// text observer; input comes as synthetic key and mouse events.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace velmora::ui::testing {

struct RecordedItem {
  ImGuiID id = 0;
  std::string label;
  ImRect rect;
  ImGuiItemStatusFlags status = 0;
};

struct PaintedText {
  std::string text;
  ImU32 colour = 0;
  ImVec2 position;
  float size = 0.0f;
};

// What the hooks and the observer saw during the latest frame.
std::vector<RecordedItem>& recorded_items();
std::vector<PaintedText>& painted_texts();
const RecordedItem* find_item(const std::string& label);
const PaintedText* find_text(const std::string& text);

// Whether the latest frame's draw data holds a vertex of the colour inside
// the rectangle (fills are read from the draw lists).
bool has_fill(ImU32 colour, const ImRect& within);

// The fake steady clock the layer reads.
void set_fake_now(tandril::TimePoint moment);
void advance_ms(int milliseconds);

class KitTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // One frame: the layer's begin, a full-display window holding draw, the
  // layer's end.
  void frame(const std::function<void()>& draw);
  // A left click at the point over three frames (move, press, release).
  void click(ImVec2 point, const std::function<void()>& draw);
  // A key pressed for one frame and released in the next.
  void tap(ImGuiKey key, const std::function<void()>& draw);

  ImGuiContext* context_ = nullptr;
};

}  // namespace velmora::ui::testing
