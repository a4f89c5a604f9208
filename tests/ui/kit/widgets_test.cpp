// The widget kit in a headless Dear ImGui context: rows, tabs, the hint
// bar, the description line, the style and the modal loop.

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <string>
#include <vector>

#include "kit_fixture.h"
#include "ui/layer.h"
#include "ui/widgets.h"

namespace velmora::ui {
namespace {

using testing::find_item;
using testing::find_text;
using testing::painted_texts;

class Widgets : public testing::KitTest {};

ImVec2 centre_y(const ImRect& rect, float x) { return ImVec2(x, (rect.Min.y + rect.Max.y) * 0.5f); }

TEST_F(Widgets, FontSizeAndStyleFollowTheDisplay) {
  frame([] {});
  EXPECT_EQ(layer().font_size, 24.0f);  // whole(720 x 0.034)
  EXPECT_EQ(ImGui::GetStyle().FontSizeBase, 24.0f);
  // ScaleAllSizes keeps whole pixels.
  EXPECT_FLOAT_EQ(ImGui::GetStyle().WindowRounding, 14.0f);
  const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(bg), colour::ink);
  // The style is rebuilt only when F changes: a change of ours survives.
  ImGui::GetStyle().WindowRounding = 1.0f;
  frame([] {});
  EXPECT_EQ(ImGui::GetStyle().WindowRounding, 1.0f);
  ImGui::GetIO().DisplaySize = ImVec2(1920.0f, 1080.0f);
  frame([] {});
  EXPECT_EQ(layer().font_size, 37.0f);
  EXPECT_FLOAT_EQ(ImGui::GetStyle().WindowRounding, 22.0f);
}

TEST_F(Widgets, ChoiceRowStepsByWhereItIsClicked) {
  int total = 0;
  auto draw = [&] { total += choice_row("Frame rate", "60", RowOptions{}); };
  frame(draw);
  const testing::RecordedItem* row = find_item("Frame rate");
  ASSERT_NE(row, nullptr);
  const ImRect rect = row->rect;
  const testing::PaintedText* value = find_text("60");
  ASSERT_NE(value, nullptr);
  const float f = layer().font_size;
  const float left_arrow = value->position.x - 0.65f * f;

  const struct {
    float x;
    int step;
  } cases[] = {{rect.Min.x + 40.0f, 0},             // the label
               {left_arrow, -1},                     // the left arrow
               {left_arrow - 0.9f * f, -1},          // just left of it
               {value->position.x + 2.0f, 1},        // the value
               {rect.Max.x - 0.6f * f, 1}};          // the right arrow
  for (const auto& c : cases) {
    total = 0;
    click(centre_y(rect, c.x), draw);
    EXPECT_EQ(total, c.step) << "click at x " << c.x;
  }
  // Enter on the focused row steps forward.
  ImGui::GetIO().AddMousePosEvent(-100.0f, -100.0f);
  focus_next_row();
  frame(draw);
  frame(draw);
  total = 0;
  // The focused row: the focus fill and the accent bar at its left edge.
  const ImRect focused = find_item("Frame rate")->rect;
  EXPECT_TRUE(testing::has_fill(colour::focus_fill, focused));
  const float bar = whole(4 * layer().font_size / 20);
  EXPECT_TRUE(testing::has_fill(colour::accent, ImRect(focused.Min, ImVec2(focused.Min.x + bar, focused.Max.y))));
  tap(ImGuiKey_Enter, draw);
  EXPECT_EQ(total, 1);
  // Left and right while focused.
  total = 0;
  tap(ImGuiKey_LeftArrow, draw);
  EXPECT_EQ(total, -1);
}

TEST_F(Widgets, LockedRowTakesFocusShowsItsSwitchAndDoesNotAct) {
  ui_services().settings_override = [](std::string_view key) {
    return key == "input.aim_speed" ? std::string("FARROW_AIM_SPEED") : std::string();
  };
  const RowOptions options = row_options("input.aim_speed", "How fast the aim turns.");
  ASSERT_TRUE(options.locked);
  EXPECT_EQ(options.note, "Set by FARROW_AIM_SPEED");
  EXPECT_FALSE(row_options("input.dead_zone", "").locked);

  int steps = 0;
  int toggles = 0;
  auto draw = [&] {
    steps += choice_row("Aim speed", "Fast", options);
    toggles += toggle_row("Aim assist", true, options) ? 1 : 0;
  };
  focus_next_row();
  frame(draw);
  frame(draw);
  EXPECT_EQ(layer().description, "How fast the aim turns.\nSet by FARROW_AIM_SPEED");
  const testing::PaintedText* label = find_text("Aim speed");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->colour, colour::locked);
  EXPECT_NE(find_text("Set by FARROW_AIM_SPEED"), nullptr);
  tap(ImGuiKey_Enter, draw);
  tap(ImGuiKey_RightArrow, draw);
  const testing::RecordedItem* row = find_item("Aim assist");
  ASSERT_NE(row, nullptr);
  click(centre_y(row->rect, row->rect.Max.x - 10.0f), draw);
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(toggles, 0);
}

TEST_F(Widgets, ToggleRowFlipsOnEnterClickAndStep) {
  bool value = false;
  auto draw = [&] {
    if (toggle_row("Mute", value, RowOptions{})) value = !value;
  };
  frame(draw);
  EXPECT_NE(find_text("Off"), nullptr);
  const ImRect rect = find_item("Mute")->rect;
  click(centre_y(rect, rect.Max.x - 20.0f), draw);
  EXPECT_TRUE(value);
  click(centre_y(rect, rect.Min.x + 20.0f), draw);  // on the label: too far left
  EXPECT_TRUE(value);
  ImGui::GetIO().AddMousePosEvent(-100.0f, -100.0f);
  focus_next_row();
  frame(draw);
  tap(ImGuiKey_RightArrow, draw);  // right while on: nothing
  EXPECT_TRUE(value);
  tap(ImGuiKey_LeftArrow, draw);
  EXPECT_FALSE(value);
  tap(ImGuiKey_Enter, draw);
  EXPECT_TRUE(value);
}

TEST_F(Widgets, SliderRowFractionAndText) {
  EXPECT_EQ(slider_fraction(5, 5, 5), 0.0f);
  EXPECT_EQ(slider_fraction(7, 0, 10), 0.7f);
  EXPECT_EQ(slider_fraction(-3, 0, 10), 0.0f);

  int value = 15;
  frame([&] { slider_row("Dead zone", value, 0, 50, 1, "%.1f", RowOptions{}, 0.1); });
  EXPECT_NE(find_text("1.5"), nullptr);
  int same = 5;
  frame([&] { slider_row("Fixed", same, 5, 5, 1, "%d", RowOptions{}); });
  EXPECT_NE(find_text("5"), nullptr);
  EXPECT_EQ(same, 5);

  // Steps while focused, clamped to the range.
  int volume = 95;
  auto draw = [&] { slider_row("Volume", volume, 0, 100, 10, "%d", RowOptions{}); };
  focus_next_row();
  frame(draw);
  tap(ImGuiKey_RightArrow, draw);
  EXPECT_EQ(volume, 100);
  tap(ImGuiKey_LeftArrow, draw);
  EXPECT_EQ(volume, 90);
  // Dragging at the track's left end gives the minimum.
  const ImRect rect = find_item("Volume")->rect;
  const float f = layer().font_size;
  const float track_width = std::min(0.38f * rect.GetWidth(), 10 * f);
  const float track_left = rect.Max.x - whole(16 * f / 20) - track_width;
  click(centre_y(rect, track_left - 0.5f * f), draw);
  EXPECT_EQ(volume, 0);
}

TEST_F(Widgets, SectionTabsSwitchWithShouldersAndKeys) {
  const char* labels[] = {"Video", "Audio", "Controls", "Text", "System"};
  int index = 0;
  bool changed = false;
  auto draw = [&] { changed = section_tabs(labels, 5, index) || changed; };
  frame(draw);
  const testing::PaintedText* current = find_text("Video");
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->colour, colour::accent_light);
  EXPECT_EQ(find_text("Audio")->colour, colour::text_dim);
  EXPECT_NE(find_text("Q"), nullptr);
  EXPECT_NE(find_text("W"), nullptr);
  tap(ImGuiKey_GamepadL1, draw);
  EXPECT_EQ(index, 4);
  EXPECT_TRUE(changed);
  tap(ImGuiKey_W, draw);
  EXPECT_EQ(index, 0);
  tap(ImGuiKey_GamepadR1, draw);
  EXPECT_EQ(index, 1);
  // Tabs take no keyboard focus; a click selects.
  const testing::RecordedItem* tab = nullptr;
  for (const testing::RecordedItem& item : testing::recorded_items()) {
    if (item.label == "tab" && tab == nullptr) tab = &item;
  }
  ASSERT_NE(tab, nullptr);
  const ImRect first = tab->rect;
  click(first.GetCenter(), draw);
  EXPECT_EQ(index, 0);
}

TEST_F(Widgets, QWhileTypingDoesNotSwitchTabs) {
  const char* labels[] = {"Video", "Audio", "Controls", "Text", "System"};
  int index = 2;
  std::string name = "Moss";
  auto draw = [&] {
    section_tabs(labels, 5, index);
    ImGui::InputText("Name", name.data(), name.size() + 1);
  };
  frame(draw);
  const ImRect field = find_item("Name")->rect;
  click(field.GetCenter(), draw);
  ASSERT_TRUE(ImGui::GetIO().WantTextInput);
  tap(ImGuiKey_Q, draw);
  EXPECT_EQ(index, 2);
}

TEST_F(Widgets, HintBarItems) {
  // North on the keyboard: neither glyph nor label.
  frame([] { hint_bar({{6, "Details"}}); });
  EXPECT_TRUE(painted_texts().empty());
  frame([] { hint_bar({{0, "Choose"}, {1, "Back"}, {2, "Section"}, {12, "Quit"}, {13, "Plain"}}); });
  for (const char* text : {"Enter", "Choose", "Esc", "Back", "Q", "W", "Ctrl+Q", "Quit", "Plain"}) {
    EXPECT_NE(find_text(text), nullptr) << text;
  }
  EXPECT_EQ(find_text("Choose")->colour, colour::text_dim);
  EXPECT_EQ(find_text("Enter")->colour, colour::text);
  // On the gamepad without a pad: the face buttons by position, "View".
  layer().input_device = 1;
  frame([] { hint_bar({{0, "Choose"}, {6, "Details"}, {12, "Quit"}, {2, "Section"}}); });
  EXPECT_NE(find_text("A"), nullptr);
  EXPECT_NE(find_text("Y"), nullptr);
  EXPECT_NE(find_text("View"), nullptr);
  EXPECT_NE(find_text("LB"), nullptr);
  EXPECT_NE(find_text("Details"), nullptr);
  // East confirms: the confirm glyph is B.
  ui_services().south_confirms = [] { return false; };
  frame([] { hint_bar({{0, "Choose"}}); });
  EXPECT_NE(find_text("B"), nullptr);
}

// On a gamepad each label follows its own face button: the confirm face
// before "Choose", the other face before "Back", in both confirm layouts.
// Without a pad the faces are the letters of their positions (A South, B
// East), painted in ink centred on their circles; a label starts the
// circle's radius 0.62F, a gap of whole(6u) and whole(2u) right of its
// glyph's centre.
TEST_F(Widgets, HintBarPutsEachFaceButtonBeforeItsLabel) {
  layer().input_device = 1;
  struct Case {
    bool south_confirms;
    const char* choose;  // the confirm face's letter
    const char* back;    // the cancel face's letter
  };
  for (const Case c : {Case{true, "A", "B"}, Case{false, "B", "A"}}) {
    SCOPED_TRACE(c.south_confirms ? "South confirms" : "East confirms");
    ui_services().south_confirms = [c] { return c.south_confirms; };
    frame([] { hint_bar({{0, "Choose"}, {1, "Back"}}); });
    const float f = layer().font_size, u = f / 20.0f;
    const float label_after_centre = 0.62f * f + whole(6 * u) + whole(2 * u);
    // Left to right: glyph, label, glyph, label; nothing else.
    std::vector<testing::PaintedText> texts = painted_texts();
    std::sort(texts.begin(), texts.end(),
              [](const testing::PaintedText& a, const testing::PaintedText& b) { return a.position.x < b.position.x; });
    ASSERT_EQ(texts.size(), 4u);
    const char* expected[4] = {c.choose, "Choose", c.back, "Back"};
    for (int i = 0; i < 4; i += 2) {
      const testing::PaintedText& glyph = texts[i];
      const testing::PaintedText& label = texts[i + 1];
      EXPECT_EQ(glyph.text, expected[i]) << "the glyph before \"" << expected[i + 1] << "\"";
      EXPECT_EQ(glyph.colour, colour::ink);
      EXPECT_EQ(label.text, expected[i + 1]);
      EXPECT_EQ(label.colour, colour::text_dim);
      const float centre =
          glyph.position.x + ImGui::GetFont()->CalcTextSizeA(glyph.size, FLT_MAX, 0.0f, glyph.text.c_str()).x * 0.5f;
      EXPECT_NEAR(label.position.x - centre, label_after_centre, 1.0f) << label.text;
    }
  }
}

TEST_F(Widgets, LongDescriptionShrinksToJustAboveTwoThirds) {
  auto draw = [] {
    begin_page("##page", "Farrow", "Paused", true);
    begin_page_content();
    action_row("Resume", RowOptions{});
    layer().description = "one\ntwo\nthree\nfour";
    end_page_content();
    hint_bar({{0, "Choose"}});
    end_page();
  };
  frame(draw);
  const float f = layer().font_size;
  const testing::PaintedText* text = find_text("one\ntwo\nthree\nfour");
  ASSERT_NE(text, nullptr);
  EXPECT_GT(text->size, 0.66f * f);
  EXPECT_LE(text->size - 1.0f, 0.66f * f);
  EXPECT_EQ(text->colour, colour::text_dim);
  // A short one stays at 0.88 of the base size.
  frame([] {
    begin_page("##page", "Farrow", "", false);
    begin_page_content();
    layer().description = "Short.";
    end_page_content();
    end_page();
  });
  ASSERT_NE(find_text("Short."), nullptr);
  EXPECT_FLOAT_EQ(find_text("Short.")->size, 0.88f * f);
  EXPECT_EQ(find_text("Farrow")->colour, colour::accent_light);
}

// A focused row that the page pushes out of view (rows come above it)
// comes back into view; one the player scrolled away from, as the wheel
// does, stays where the player left it.
TEST_F(Widgets, AFocusedRowPushedOutOfViewComesBackButOneScrolledAwayStays) {
  int above = 0;
  ImGuiWindow* list = nullptr;
  auto draw = [&] {
    ImGui::BeginChild("list", ImVec2(0.0f, 6.0f * row_height()), ImGuiChildFlags_NavFlattened);
    list = ImGui::GetCurrentWindow();
    for (int i = 0; i < above + 20; ++i) {
      if (i == above) action_row("Kept", RowOptions{});
      ImGui::PushID(i);
      action_row("Other", RowOptions{});
      ImGui::PopID();
    }
    ImGui::EndChild();
  };
  focus_next_row();
  frame(draw);
  frame(draw);
  const auto kept_in_view = [&] {
    const testing::RecordedItem* kept = find_item("Kept");
    return kept != nullptr && kept->rect.Min.y >= list->InnerClipRect.Min.y &&
           kept->rect.Max.y <= list->InnerClipRect.Max.y;
  };
  ASSERT_TRUE(kept_in_view());
  EXPECT_EQ(list->Scroll.y, 0.0f);
  above = 10;
  for (int i = 0; i < 3; ++i) frame(draw);
  EXPECT_TRUE(kept_in_view()) << "the row pushed down stayed out of view";
  EXPECT_GT(list->Scroll.y, 0.0f);
  ImGui::SetScrollY(list, 0.0f);
  for (int i = 0; i < 5; ++i) frame(draw);
  EXPECT_EQ(list->Scroll.y, 0.0f) << "the list went back to the focused row by itself";
  EXPECT_FALSE(kept_in_view());
}

// The same with the focus moved by the keys, so no focus request is left to
// bring the row back: D, focused by Down from the first row, is pushed out
// of view by four rows that come above it. Seen where it was, it comes back
// within three frames; scrolled away by the wheel first, the list stays
// where the wheel left it.
TEST_F(Widgets, AKeyFocusedRowPushedOutOfViewComesBackUnlessTheWheelTookItAway) {
  struct Case {
    const char* name;
    bool wheel_first;
  };
  for (const Case c : {Case{"seen", false}, Case{"wheeled away", true}}) {
    SCOPED_TRACE(c.name);
    int above = 0;
    ImGuiWindow* list = nullptr;
    auto draw = [&] {
      ImGui::BeginChild("list", ImVec2(0.0f, 6.0f * row_height()), ImGuiChildFlags_NavFlattened);
      list = ImGui::GetCurrentWindow();
      for (int i = 0; i < above; ++i) {
        ImGui::PushID(100 + i);
        action_row("New", RowOptions{});
        ImGui::PopID();
      }
      for (int i = 0; i < 20; ++i) {
        ImGui::PushID(i);
        action_row(i == 3 ? "D" : "Row", RowOptions{});
        ImGui::PopID();
      }
      ImGui::EndChild();
    };
    const auto d_in_view = [&] {
      const testing::RecordedItem* d = find_item("D");
      return d != nullptr && d->rect.Min.y >= list->InnerClipRect.Min.y && d->rect.Max.y <= list->InnerClipRect.Max.y;
    };
    // The first row takes a request; it has long run out when D takes the
    // focus from the keys.
    ImGui::GetIO().AddMousePosEvent(-100.0f, -100.0f);
    focus_next_row();
    for (int i = 0; i < 6; ++i) frame(draw);
    for (int i = 0; i < 3; ++i) tap(ImGuiKey_DownArrow, draw);
    frame(draw);
    const testing::RecordedItem* d = find_item("D");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(ImGui::GetCurrentContext()->NavId, d->id) << "Down did not reach D";
    ASSERT_TRUE(d_in_view());
    ASSERT_EQ(list->Scroll.y, 0.0f);
    if (c.wheel_first) {
      // To the list's end: D lies above the view, and stays above it once
      // the four rows have pushed it down.
      const ImVec2 centre = list->InnerClipRect.GetCenter();
      ImGui::GetIO().AddMousePosEvent(centre.x, centre.y);
      for (int i = 0; i < 10; ++i) {
        ImGui::GetIO().AddMouseWheelEvent(0.0f, -5.0f);
        frame(draw);
      }
      ImGui::GetIO().AddMousePosEvent(-100.0f, -100.0f);
      frame(draw);
      ASSERT_GT(list->Scroll.y, 0.0f) << "the wheel did not scroll the list";
      ASSERT_FALSE(d_in_view());
    }
    const float wheel_scroll = list->Scroll.y;
    above = 4;
    for (int i = 0; i < 3; ++i) frame(draw);
    ASSERT_NE(find_item("D"), nullptr);
    EXPECT_EQ(ImGui::GetCurrentContext()->NavId, find_item("D")->id) << "D lost the focus";
    if (c.wheel_first) {
      EXPECT_EQ(list->Scroll.y, wheel_scroll) << "the list left where the wheel put it";
      EXPECT_FALSE(d_in_view());
    } else {
      EXPECT_TRUE(d_in_view()) << "D, pushed down by the rows above it, stayed out of view (rows "
                               << find_item("D")->rect.Min.y << ".." << find_item("D")->rect.Max.y
                               << ", the list shows " << list->InnerClipRect.Min.y << ".." << list->InnerClipRect.Max.y
                               << ")";
    }
    // The next case starts from a list at its top.
    ImGui::SetScrollY(list, 0.0f);
    frame(draw);
  }
}

TEST_F(Widgets, OtherPiecesDrawTheirTexts) {
  bool pressed = false;
  auto draw = [&] {
    dialog_heading("Saves");
    section_header("Back-ups");
    wrapped_text("Nothing yet.", colour::danger);
    progress_bar(0.5f, "Copying");
    info_row("Device##info", "lavapipe");
    list_row("folder", "PSP", "3 items", 1, false);
    value_row("Language", "English", RowOptions{});
    pressed = dialog_button("OK##dialog", 200.0f, true, false) || pressed;
    dialog_button("Disabled", 200.0f, false, true);
  };
  frame(draw);
  for (const char* text : {"Saves", "Back-ups", "Nothing yet.", "Copying", "Device", "lavapipe", "PSP", "3 items",
                           "Language", "English", "OK", "Disabled"}) {
    EXPECT_NE(find_text(text), nullptr) << text;
  }
  EXPECT_EQ(find_text("Nothing yet.")->colour, colour::danger);
  EXPECT_EQ(find_text("OK")->colour, colour::ink);
  EXPECT_EQ(find_text("Disabled")->colour, colour::locked);
  const ImRect button = find_item("OK##dialog")->rect;
  click(button.GetCenter(), draw);
  EXPECT_TRUE(pressed);
}

// Whether a filled triangle of the colour covers the point in the last
// frame's draw data: a fill, not an outline's edge.
bool covered_by(ImU32 colour, ImVec2 p) {
  const ImDrawData* data = ImGui::GetDrawData();
  if (data == nullptr) return false;
  const auto side = [](ImVec2 a, ImVec2 b, ImVec2 c) { return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x); };
  for (const ImDrawList* list : data->CmdLists) {
    for (int i = 0; i + 2 < list->IdxBuffer.Size; i += 3) {
      const ImDrawVert& a = list->VtxBuffer[list->IdxBuffer[i]];
      const ImDrawVert& b = list->VtxBuffer[list->IdxBuffer[i + 1]];
      const ImDrawVert& c = list->VtxBuffer[list->IdxBuffer[i + 2]];
      if (a.col != colour || b.col != colour || c.col != colour) continue;
      const float d1 = side(a.pos, b.pos, p), d2 = side(b.pos, c.pos, p), d3 = side(c.pos, a.pos, p);
      if ((d1 >= 0 && d2 >= 0 && d3 >= 0) || (d1 <= 0 && d2 <= 0 && d3 <= 0)) return true;
    }
  }
  return false;
}

// The focused item has the strongest look at all times: the primary
// button's gold fill follows the focus; while another button, or a row
// before or after the buttons, holds the focus, the primary button is only
// outlined (its inside the plain idle fill, its text light) and the focused
// item shows its focus fill.
TEST_F(Widgets, ThePrimaryButtonsFillFollowsTheFocus) {
  enum Focus { none, row_before, primary, plain, row_after };
  Focus focus = row_before;
  auto draw = [&] {
    if (focus == row_before) focus_next_row();
    action_row("Use it where it is", RowOptions{}, colour::text);
    if (focus == primary) focus_next_row();
    dialog_button("Choose another file##primary", 300.0f, true, false);
    ImGui::SameLine();
    if (focus == plain) focus_next_row();
    dialog_button("Quit##plain", 300.0f, false, false);
    if (focus == row_after) focus_next_row();
    action_row("Help", RowOptions{}, colour::text);
  };
  const struct {
    Focus focus;
    const char* name;
    bool primary_filled;  // gold (accent, or accent_light while focused)
    ImU32 primary_text;
  } cases[] = {{primary, "the primary button", true, colour::ink},
               {plain, "the other button", false, colour::accent_light},
               {row_before, "a row above", false, colour::accent_light},
               {row_after, "a row below", false, colour::accent_light}};
  ImGui::GetIO().AddMousePosEvent(-100.0f, -100.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    focus = c.focus;
    frame(draw);
    focus = none;
    frame(draw);
    frame(draw);
    const ImRect one = find_item("Choose another file##primary")->rect;
    const ImRect two = find_item("Quit##plain")->rect;
    // Left of the centred labels.
    const ImVec2 inside_one(one.Min.x + 0.05f * one.GetWidth(), one.GetCenter().y);
    const ImVec2 inside_two(two.Min.x + 0.05f * two.GetWidth(), two.GetCenter().y);
    const bool gold = covered_by(colour::accent, inside_one) || covered_by(colour::accent_light, inside_one);
    EXPECT_EQ(gold, c.primary_filled);
    EXPECT_EQ(covered_by(colour::idle_fill, inside_one), !c.primary_filled);
    EXPECT_EQ(find_text("Choose another file")->colour, c.primary_text);
    if (c.focus == primary) {
      EXPECT_TRUE(covered_by(colour::accent_light, inside_one)) << "focused: the light fill";
    }
    EXPECT_EQ(covered_by(colour::focus_fill, inside_two), c.focus == plain);
    EXPECT_FALSE(covered_by(colour::accent, inside_two) || covered_by(colour::accent_light, inside_two));
  }
}

// A focused button at the left edge of a page's content (the retry page's
// first button, the problem page's) shows its focus ring whole: the ring
// lies outside the button, and none of it is clipped away at the content's
// sides.
TEST_F(Widgets, TheFocusRingOfAButtonAtTheContentsEdgeIsWhole) {
  bool first = true;
  auto draw = [&] {
    ImGui::BeginChild("content", ImVec2(640.0f, 300.0f), ImGuiChildFlags_NavFlattened);
    gap(40.0f);  // as below a message
    if (first) focus_next_row();
    dialog_button("Choose another file##edge", 300.0f, true, false);
    ImGui::SameLine();
    dialog_button("Quit##edge", ImGui::GetContentRegionAvail().x, false, false);
    ImGui::EndChild();
  };
  ImGui::GetIO().AddMousePosEvent(-100.0f, -100.0f);
  for (const bool left : {true, false}) {
    SCOPED_TRACE(left ? "the first button" : "the last button, to the right edge");
    first = left;
    frame(draw);
    if (!left) tap(ImGuiKey_RightArrow, draw);
    frame(draw);
    const ImRect button = find_item(left ? "Choose another file##edge" : "Quit##edge")->rect;
    // The ring's solid vertices (its light colour, at full alpha) and the
    // clip rectangle each is drawn under.
    int ring = 0, clipped = 0;
    for (const ImDrawList* list : ImGui::GetDrawData()->CmdLists) {
      for (const ImDrawCmd& cmd : list->CmdBuffer) {
        for (unsigned i = 0; i < cmd.ElemCount; ++i) {
          const ImDrawVert& v = list->VtxBuffer[cmd.VtxOffset + list->IdxBuffer[cmd.IdxOffset + i]];
          if (v.col != colour::accent_light) continue;
          if (v.pos.x >= button.Min.x && v.pos.x <= button.Max.x && v.pos.y >= button.Min.y &&
              v.pos.y <= button.Max.y) {
            continue;  // the button's own fill, not the ring
          }
          ++ring;
          if (v.pos.x < cmd.ClipRect.x || v.pos.x > cmd.ClipRect.z || v.pos.y < cmd.ClipRect.y ||
              v.pos.y > cmd.ClipRect.w) {
            ++clipped;
          }
        }
      }
    }
    EXPECT_GT(ring, 0) << "no focus ring";
    EXPECT_EQ(clipped, 0) << clipped << " of the ring's " << ring << " points are clipped away";
  }
}

// A list row keeps its label whole and cuts the tag to the room left, with
// an ellipsis; a locked row's note never reaches over its label.
TEST_F(Widgets, LabelsKeepTheirRoomAndTagsAndNotesTakeWhatIsLeft) {
  const std::string name = "TQWZ73461DATA01";
  const std::string detail = "Chapter 4: The Hollow Beneath the Old Mill, 38 h 12 min played, level 27";
  const std::string ellipsis = "\xE2\x80\xA6";
  const float f = 24.0f;
  auto text_width = [&](const std::string& text) {
    return ImGui::GetFont()->CalcTextSizeA(f, FLT_MAX, 0.0f, text.c_str()).x;
  };
  int zone = 50;
  auto draw = [&] {
    ImGui::BeginChild("narrow", ImVec2(520.0f, 0.0f));
    list_row("save", name, detail, 3, true);
    list_row("short", "a.iso", "4.7 GB", 4, true);
    slider_row("Right stick D-pad point", zone, 10, 100, 5, "%d%%",
               RowOptions{true, "Right stick is not the D-pad", ""});
    ImGui::EndChild();
  };
  frame(draw);
  const testing::PaintedText* label = find_text(name);
  ASSERT_NE(label, nullptr);
  const float label_right = label->position.x + text_width(name);
  const testing::PaintedText* tag = nullptr;
  for (const testing::PaintedText& text : painted_texts()) {
    if (text.colour == colour::text_dim && text.text.rfind("Chapter", 0) == 0) tag = &text;
  }
  ASSERT_NE(tag, nullptr);
  EXPECT_GE(tag->position.x, label_right);
  ASSERT_GT(tag->text.size(), ellipsis.size());
  EXPECT_EQ(tag->text.substr(tag->text.size() - ellipsis.size()), ellipsis);
  EXPECT_EQ(detail.rfind(tag->text.substr(0, tag->text.size() - ellipsis.size()), 0), 0u);
  EXPECT_NE(find_text("4.7 GB"), nullptr);  // a tag that fits stays whole
  // The note at the row is whole, cut, or left to the description line,
  // but always right of the label.
  const testing::PaintedText* slider = find_text("Right stick D-pad point");
  ASSERT_NE(slider, nullptr);
  for (const testing::PaintedText& text : painted_texts()) {
    if (text.text.rfind("Right stick is", 0) == 0) {
      EXPECT_GE(text.position.x, slider->position.x + text_width(slider->text));
    }
  }
  EXPECT_EQ(ellipsized(f, "Moss", 1000.0f), "Moss");
  EXPECT_EQ(ellipsized(f, "Moss Hall", 2.0f), "");
  const std::string cut = ellipsized(f, "Mossy Hollow", text_width("Moss") + text_width(ellipsis) + 1.0f);
  EXPECT_EQ(cut, "Moss" + ellipsis);
}

// A label longer than its row (a long file name) is cut with an ellipsis,
// leaving its short tag whole beside it, and shows whole on the description
// line while its row has the focus; beside a long tag the label keeps two
// thirds of the row. A label that fits never takes the description line.
TEST_F(Widgets, ALabelLongerThanItsRowIsCutAndWholeOnTheDescriptionLine) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string name = "Moskel World Farrow - the harvest festival edition, second printing (Europe).iso";
  const std::string detail = "Chapter 4: The Hollow Beneath the Old Mill, 38 h 12 min played, level 27";
  const float f = 24.0f;
  auto text_width = [&](const std::string& text) {
    return ImGui::GetFont()->CalcTextSizeA(f, FLT_MAX, 0.0f, text.c_str()).x;
  };
  const float width = 520.0f;
  bool focus_long = true;
  std::string description;
  auto draw = [&] {
    ImGui::BeginChild("narrow", ImVec2(width, 0.0f));
    if (focus_long) focus_next_row();
    list_row("long", name, "2 KB", 4, false);
    list_row("both", name, detail, 3, false);
    if (!focus_long) focus_next_row();
    list_row("short", "a.iso", "4.7 GB", 4, false);
    ImGui::EndChild();
    description = layer().description;
  };
  frame(draw);
  frame(draw);
  ASSERT_GT(text_width(name), width) << "the name fits the row: the case shows nothing";
  // The cut names: a start of the name and an ellipsis.
  std::vector<const testing::PaintedText*> cuts;
  for (const testing::PaintedText& text : painted_texts()) {
    if (text.text.size() > ellipsis.size() && text.text.ends_with(ellipsis) &&
        name.starts_with(text.text.substr(0, text.text.size() - ellipsis.size()))) {
      cuts.push_back(&text);
    }
  }
  ASSERT_EQ(cuts.size(), 2u) << "the long labels are not cut with an ellipsis";
  EXPECT_EQ(find_text(name), nullptr) << "a long label is drawn whole";
  const testing::PaintedText* size = find_text("2 KB");
  ASSERT_NE(size, nullptr) << "the short tag beside the long label is gone";
  const testing::PaintedText* beside_size = cuts[0]->position.y < cuts[1]->position.y ? cuts[0] : cuts[1];
  const testing::PaintedText* beside_detail = beside_size == cuts[0] ? cuts[1] : cuts[0];
  EXPECT_LT(beside_size->position.x + text_width(beside_size->text), size->position.x);
  // Beside the long detail the label keeps two thirds of the row (from its
  // left, less the row's margins): wider than half of it.
  EXPECT_GT(text_width(beside_detail->text), 0.5f * width);
  EXPECT_EQ(description, name);
  focus_long = false;
  frame(draw);
  frame(draw);
  EXPECT_EQ(description, "") << "a label that fits took the description line";
}

TEST_F(Widgets, ModalLoopPresentsEveryPassAndStopsWhenDrawEnds) {
  int presents = 0;
  int passes = 0;
  layer().backend.present_menu_frame = [&](bool show_game) {
    EXPECT_TRUE(show_game);
    ++presents;
  };
  tandril::set_steady_clock(nullptr);  // the loop sleeps on the real clock
  EXPECT_TRUE(layer().run_modal([&] { return ++passes < 3; }, true));
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(presents, 3);  // the last frame is presented too
  layer().backend.pump_events = [] { return false; };
  EXPECT_FALSE(layer().run_modal([&] { return ++passes < 100; }, true));
  EXPECT_TRUE(layer().window_closed);
  EXPECT_EQ(passes, 3);
}

TEST_F(Widgets, EscapeDoesNotClearTheFocusedRowOrReachDearImGui) {
  layer().set_menu_mode(true);
  std::vector<Uint32> passed;
  layer().backend.process_event = [&](const SDL_Event& event) { passed.push_back(event.type); };
  SDL_Event escape{};
  escape.type = SDL_EVENT_KEY_DOWN;
  escape.key.key = SDLK_ESCAPE;
  EXPECT_TRUE(layer().handle_event(escape));
  EXPECT_TRUE(passed.empty());
}

}  // namespace
}  // namespace velmora::ui
