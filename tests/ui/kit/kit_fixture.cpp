/*
 * Drives Dear ImGui frames without a window and keeps what they submit in two process-wide lists,
 * so a test can look up items and texts once a frame has ended. SetUp installs the fake clock, the
 * text observer and the item hooks; frame() empties both lists and then runs the layer around the
 * test's drawing. The input helpers queue events and let frame() consume them. TearDown takes the
 * clock and the observer out again, as both outlive a single test.
 */
#include "kit_fixture.h"

#include <cstdarg>

#include "base/env.h"
#include "ui/layer.h"
#include "ui/widgets.h"

// The test engine's hooks, which the test-only Dear ImGui calls for every
// item.
void ImGuiTestEngineHook_ItemAdd(ImGuiContext*, ImGuiID id, const ImRect& bb, const ImGuiLastItemData*) {
  velmora::ui::testing::RecordedItem item;
  item.id = id;
  item.rect = bb;
  velmora::ui::testing::recorded_items().push_back(item);
}

void ImGuiTestEngineHook_ItemInfo(ImGuiContext*, ImGuiID id, const char* label, ImGuiItemStatusFlags flags) {
  auto& items = velmora::ui::testing::recorded_items();
  // Searches from the back, so an ID submitted twice in a frame gets its label on the later
  // record. An ID that was not recorded is ignored.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->id != id) continue;
    it->label = label != nullptr ? label : "";
    it->status = flags;
    return;
  }
}

void ImGuiTestEngineHook_Log(ImGuiContext*, const char*, ...) {}

const char* ImGuiTestEngine_FindItemDebugLabel(ImGuiContext*, ImGuiID) { return nullptr; }

namespace velmora::ui::testing {

namespace {

tandril::TimePoint fake_moment;

tandril::TimePoint fake_now() { return fake_moment; }

void observe(std::string_view text, ImU32 colour, ImVec2 position, float size) {
  painted_texts().push_back(PaintedText{std::string(text), colour, position, size});
}

}  // namespace

std::vector<RecordedItem>& recorded_items() {
  static std::vector<RecordedItem> items;
  return items;
}

std::vector<PaintedText>& painted_texts() {
  static std::vector<PaintedText> texts;
  return texts;
}

const RecordedItem* find_item(const std::string& label) {
  for (const RecordedItem& item : recorded_items()) {
    if (item.label == label) return &item;
  }
  return nullptr;
}

const PaintedText* find_text(const std::string& text) {
  for (const PaintedText& painted : painted_texts()) {
    if (painted.text == text) return &painted;
  }
  return nullptr;
}

bool has_fill(ImU32 colour, const ImRect& within) {
  const ImDrawData* data = ImGui::GetDrawData();
  if (data == nullptr) return false;
  for (const ImDrawList* list : data->CmdLists) {
    for (const ImDrawVert& vertex : list->VtxBuffer) {
      // Only vertices count: a fill that covers the rectangle with all its corners outside is not
      // found. Contains leaves out the right and bottom edges, so a vertex at x = 100 is not
      // inside a rectangle from 0 to 100.
      if (vertex.col == colour && within.Contains(vertex.pos)) return true;
    }
  }
  return false;
}

void set_fake_now(tandril::TimePoint moment) { fake_moment = moment; }

void advance_ms(int milliseconds) { fake_moment += std::chrono::milliseconds(milliseconds); }

void KitTest::SetUp() {
  set_env_prefix("FARROW");
  reset_layer_for_testing();
  reset_ui_services();
  // Far from the clock's zero, where the layer's times start.
  set_fake_now(tandril::TimePoint{} + std::chrono::hours(1));
  tandril::set_steady_clock(&fake_now);
  set_text_observer(&observe);
  context_ = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  configure_imgui(io);
  io.DisplaySize = ImVec2(1280.0f, 720.0f);
  io.DeltaTime = 1.0f / 60.0f;
  io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures | ImGuiBackendFlags_HasGamepad;
  io.Fonts->AddFontDefault();
  // Dear ImGui calls the item hooks only while this flag is set; without it recorded_items() would
  // stay empty.
  GImGui->TestEngineHookItems = true;
}

void KitTest::TearDown() {
  ImGui::DestroyContext(context_);
  context_ = nullptr;
  set_text_observer(nullptr);
  tandril::set_steady_clock(nullptr);
  reset_layer_for_testing();
  reset_ui_services();
}

void KitTest::frame(const std::function<void()>& draw) {
  // Cleared at the start, not the end, so the results can be read after frame() returns. Pointers
  // from find_item and find_text are therefore good only until the next frame.
  recorded_items().clear();
  painted_texts().clear();
  // Dear ImGui's time step is separate from the fake clock, which a frame does not move; tests
  // that need time to pass call advance_ms.
  ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
  layer().begin_frame();
  ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::Begin("##test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  draw();
  ImGui::End();
  layer().end_frame();
}

void KitTest::click(ImVec2 point, const std::function<void()>& draw) {
  ImGuiIO& io = ImGui::GetIO();
  io.AddMousePosEvent(point.x, point.y);
  frame(draw);
  io.AddMouseButtonEvent(ImGuiMouseButton_Left, true);
  frame(draw);
  io.AddMouseButtonEvent(ImGuiMouseButton_Left, false);
  frame(draw);
}

void KitTest::tap(ImGuiKey key, const std::function<void()>& draw) {
  ImGuiIO& io = ImGui::GetIO();
  io.AddKeyEvent(key, true);
  frame(draw);
  io.AddKeyEvent(key, false);
  frame(draw);
}

}  // namespace velmora::ui::testing
