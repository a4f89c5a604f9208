/*
 * Drives the UI layer's frames for tests and records what the widget kit paints. The text observer
 * appends to one static list, which the layer's new_frame hook empties, so between frames the list
 * holds the last frame's texts. HeadlessUi owns an ImGui context for this, while
 * watch_layer_frames hooks the same recording into a layer that already has its backend.
 */
#include "headless_ui.h"

#include <utility>

#include "ui/layer.h"
#include "ui/widgets.h"

namespace velmora::testing_support {

namespace {

// The view is copied into a string, so the record does not depend on the painter's buffer.
void observe(std::string_view text, ImU32 colour, ImVec2 position, float) {
  painted_texts().push_back(PaintedText{std::string(text), colour, position});
}

}  // namespace

std::vector<PaintedText>& painted_texts() {
  static std::vector<PaintedText> texts;
  return texts;
}

// Gives the first match in paint order. The pointer leads into the list, so it is good only until
// the next text is painted or the next frame clears it.
const PaintedText* find_painted(const std::string& text) {
  for (const PaintedText& item : painted_texts()) {
    if (item.text == text) return &item;
  }
  return nullptr;
}

bool painted(const std::string& text) { return find_painted(text) != nullptr; }

bool painted_prefix(const std::string& prefix) {
  for (const PaintedText& item : painted_texts()) {
    if (item.text.starts_with(prefix)) return true;
  }
  return false;
}

std::function<void()>& watched_script() {
  static std::function<void()> script;
  return script;
}

void set_watched_script(std::function<void()> script) { watched_script() = std::move(script); }

void watch_layer_frames() {
  ui::set_text_observer(&observe);
  ui::LayerBackend& backend = ui::layer().backend;
  // The hook that was there is kept in next and still called, so a second call without a reset
  // would wrap the first one and run the watched script twice a pass.
  backend.new_frame = [next = backend.new_frame] {
    painted_texts().clear();
    if (next) next();
  };
  backend.input_script_frame = [next = backend.input_script_frame] {
    // Runs a copy, so a script may call set_watched_script while it runs without destroying
    // itself.
    if (const std::function<void()> script = watched_script()) script();
    if (next) next();
  };
}

bool filled_at(ImU32 colour, ImVec2 point) {
  const ImDrawData* data = ImGui::GetDrawData();
  if (data == nullptr) return false;
  // Twice the signed area of a, b, c: its sign tells on which side of the edge a-b the point c
  // lies.
  const auto side = [](ImVec2 a, ImVec2 b, ImVec2 c) { return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x); };
  for (const ImDrawList* list : data->CmdLists) {
    for (int i = 0; i + 2 < list->IdxBuffer.Size; i += 3) {
      const ImDrawVert& a = list->VtxBuffer[list->IdxBuffer[i]];
      const ImDrawVert& b = list->VtxBuffer[list->IdxBuffer[i + 1]];
      const ImDrawVert& c = list->VtxBuffer[list->IdxBuffer[i + 2]];
      // All three corners must match, which leaves out the blended fringe of an anti-aliased
      // shape, whose outer corners have no alpha.
      if (a.col != colour || b.col != colour || c.col != colour) continue;
      const float d1 = side(a.pos, b.pos, point), d2 = side(b.pos, c.pos, point), d3 = side(c.pos, a.pos, point);
      // The point is inside, or on an edge, when no two signs differ, whichever way the triangle
      // winds. For (0,0), (10,0), (0,10), the point (2,2) gives 20, 60, 20 and is covered; (9,9)
      // gives 90, -80, 90 and is not.
      if ((d1 >= 0 && d2 >= 0 && d3 >= 0) || (d1 <= 0 && d2 <= 0 && d3 <= 0)) return true;
    }
  }
  return false;
}

HeadlessUi::HeadlessUi() {
  ui::reset_layer_for_testing();
  painted_texts().clear();
  ui::set_text_observer(&observe);
  context_ = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  ui::configure_imgui(io);
  io.DisplaySize = ImVec2(1280.0f, 720.0f);
  io.DeltaTime = 1.0f / 60.0f;
  // RendererHasTextures lets ImGui start a frame without a font atlas built and uploaded
  // beforehand.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures | ImGuiBackendFlags_HasGamepad;
  io.Fonts->AddFontDefault();
  ui::layer().backend.new_frame = [] { painted_texts().clear(); };
}

HeadlessUi::~HeadlessUi() {
  ImGui::DestroyContext(context_);
  ui::set_text_observer(nullptr);
  ui::reset_layer_for_testing();
  painted_texts().clear();
}

void HeadlessUi::set_script(std::function<void()> script) { ui::layer().backend.input_script_frame = std::move(script); }

void HeadlessUi::frame(const std::function<void()>& draw) {
  // Set anew for each frame, so time in the UI moves by a fixed 1/60 s however long the test
  // takes.
  ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
  ui::layer().begin_frame();
  ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::Begin("##test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  draw();
  ImGui::End();
  ui::layer().end_frame();
}

void HeadlessUi::tap(ImGuiKey key, const std::function<void()>& draw) {
  ImGuiIO& io = ImGui::GetIO();
  io.AddKeyEvent(key, true);
  frame(draw);
  io.AddKeyEvent(key, false);
  frame(draw);
}

bool HeadlessUi::click_text(const std::string& text, const std::function<void()>& draw) {
  const PaintedText* found = find_painted(text);
  if (found == nullptr) return false;
  // Worked out before the first frame, which clears the list that found points into. A text
  // painted at (100, 200) is clicked at (103, 205).
  const ImVec2 point(found->position.x + 3.0f, found->position.y + 5.0f);
  ImGuiIO& io = ImGui::GetIO();
  io.AddMousePosEvent(point.x, point.y);
  frame(draw);
  io.AddMouseButtonEvent(ImGuiMouseButton_Left, true);
  frame(draw);
  io.AddMouseButtonEvent(ImGuiMouseButton_Left, false);
  frame(draw);
  return true;
}

}  // namespace velmora::testing_support
