#pragma once

// The UI layer without a window: a Dear ImGui context of 1280x720 points
// with the built-in font and no backends, for the screens' logic and their
// modal loops. The layer's backend stays empty except for two test hooks:
// each frame's start forgets the texts painted so far, and the script runs
// before each modal pass, where it can read the last frame's texts and feed
// input. Texts the widget kit paints are recorded with their colour.

#include <imgui.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora::testing_support {

struct PaintedText {
  std::string text;
  ImU32 colour = 0;
  ImVec2 position;
};

// The texts painted since the current (or, between frames, the last) frame
// began.
std::vector<PaintedText>& painted_texts();
const PaintedText* find_painted(const std::string& text);
bool painted(const std::string& text);
// Whether any painted text starts with the prefix.
bool painted_prefix(const std::string& prefix);

// Whether a filled triangle wholly of the colour covers the point in the
// last rendered frame's draw data: a fill there, not an outline's edge.
bool filled_at(ImU32 colour, ImVec2 point);

// For a layer attached to a real window: records the painted texts of each
// frame (forgotten when the next one begins) and runs the watched script
// before each modal pass, ahead of the layer's own input-script step. Call
// it once per attached layer; the layer's reset undoes it.
void watch_layer_frames();
// The script the watched layer runs; null for none.
void set_watched_script(std::function<void()> script);

class HeadlessUi {
 public:
  HeadlessUi();
  ~HeadlessUi();
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  // Runs before each pass of a modal loop (the layer's input-script hook).
  void set_script(std::function<void()> script);

  // One frame outside a modal loop: a full-display window holding draw.
  void frame(const std::function<void()>& draw);
  // A key down for one frame and up in the next.
  void tap(ImGuiKey key, const std::function<void()>& draw);
  // A left click on the middle of the first painted text that equals text
  // (move, press, release: three frames). False when no such text was
  // painted in the last frame.
  bool click_text(const std::string& text, const std::function<void()>& draw);

 private:
  ImGuiContext* context_ = nullptr;
};

}  // namespace velmora::testing_support
