// The on-screen gamepad of a touch screen, painted translucent on the
// background draw list from the renderer's touch layout, with what is held
// lit. Where things are and what is pressed is the renderer's business.

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "gpu/touch_controls.h"
#include "ui/menu_controls.h"

namespace velmora::ui {

namespace {

// The face-button symbol colours: triangle, circle, cross, square.
constexpr int kGlyphRgb[4][3] = {{64, 224, 176}, {240, 96, 112}, {128, 160, 255}, {232, 144, 208}};

// Alpha factor k of the opacity o, as a colour.
ImU32 shade(int r, int g, int b, float k, float o) {
  // Opacity o scales every element's own k, so the elements keep their relative strengths, and the
  // clamp keeps the product in 0 to 1 so that it fits an 8-bit alpha. With k 0.55 and o 0.5, alpha
  // is 0.275, times 255 is 70.125, stored as 70.
  const float alpha = std::clamp(k * o, 0.0f, 1.0f);
  return IM_COL32(r, g, b, static_cast<int>(std::lround(alpha * 255.0f)));
}
ImU32 black(float k, float o) { return shade(0, 0, 0, k, o); }
ImU32 white(float k, float o) { return shade(255, 255, 255, k, o); }

void centred_text(ImDrawList* list, ImVec2 centre, float size, ImU32 colour, std::string_view text) {
  ImFont* font = ImGui::GetFont();
  // The huge maximum width and the wrap width of 0 measure the text as one unbroken line. Begin
  // and end pointers are passed because a string_view need not end in a zero byte.
  const ImVec2 extent = font->CalcTextSizeA(size, 1.0e6f, 0.0f, text.data(), text.data() + text.size());
  list->AddText(font, size, ImVec2(centre.x - extent.x * 0.5f, centre.y - extent.y * 0.5f), colour, text.data(),
                text.data() + text.size());
}

void draw_button(ImDrawList* list, const gpu::TouchControls& layout, std::uint8_t i, float o) {
  static constexpr const char* kWords[4] = {"L", "R", "START", "SELECT"};
  const gpu::TouchCircle& circle = layout.button_circles[i];
  const float r = circle.radius;
  // Written as a negated comparison so that a NaN radius is skipped along with zero and negative
  // ones.
  if (!(r > 0.0f)) return;
  const ImVec2 c(circle.x, circle.y);
  const bool pressed = layout.is_pressed(i);
  // Stroke width, at least 1.5 pixels on small buttons. With r 50, t is 4: the white ring covers
  // about 48 to 52 and the dark ring, centred on 54, about 52 to 56, so they meet without
  // overlapping.
  const float t = std::max(0.08f * r, 1.5f);
  list->AddCircleFilled(c, r, black(pressed ? 0.55f : 0.3f, o));
  list->AddCircle(c, r + t, black(0.6f, o), 0, t);
  list->AddCircle(c, r, white(pressed ? 1.0f : 0.8f, o), 0, t);
  if (pressed) list->AddCircleFilled(c, 0.92f * r, white(0.35f, o));
  // Here i is both the row of kGlyphRgb and the glyph kind, so the face buttons must be indices 0
  // to 3 in the order of that table.
  if (i < gpu::kTouchFaceButtonCount) {
    const int* rgb = kGlyphRgb[i];
    draw_touch_glyph(i, c, r, shade(rgb[0], rgb[1], rgb[2], 1.0f, o), 1.3f * t);
  } else if (i == gpu::kTouchMenu) {
    // draw_touch_glyph draws the three bars for kind 8 and nothing for an unlisted kind, so
    // kTouchMenu has to match that case.
    draw_touch_glyph(gpu::kTouchMenu, c, r, white(1.0f, o), 1.3f * t);
  } else {
    // Every index left over must lie 0 to 3 above kTouchL, in the order of kWords; a further
    // button needs a word here or its own branch, or the lookup runs past the array.
    const std::string_view word = kWords[i - gpu::kTouchL];
    centred_text(list, c, (word.size() == 1 ? 0.9f : 0.42f) * r, white(1.0f, o), word);
  }
}

void draw_dpad(ImDrawList* list, const gpu::TouchControls& layout, float o) {
  const ImVec2 c(layout.dpad_x, layout.dpad_y);
  const float R = layout.dpad_radius;
  if (!(R > 0.0f)) return;
  // Half the width of an arm: with R 100, g is 31, so each arm runs from 31 to 100 and is 62 wide,
  // around a centre square of the same width.
  const float g = 0.31f * R;
  const float u = std::max(0.035f * R, 1.5f);
  list->AddRectFilled(ImVec2(c.x - g, c.y - g), ImVec2(c.x + g, c.y + g), black(0.3f, o));
  struct Arm {
    float dx, dy;
    std::uint16_t bit;
  };
  // Up, right, down, left, with y growing downwards. The bits must be those of dpad_buttons();
  // each arm tests its own, so a mask of 0x30 lights up and right together.
  static constexpr Arm kArms[4] = {{0.0f, -1.0f, 0x10}, {1.0f, 0.0f, 0x20}, {0.0f, 1.0f, 0x40}, {-1.0f, 0.0f, 0x80}};
  const std::uint16_t held = layout.dpad_buttons();
  const float rounding = 0.25f * g;
  for (const Arm& arm : kArms) {
    const bool pressed = (held & arm.bit) != 0;
    // From distance g out to R along the arm, 2g wide across it.
    const ImVec2 near(c.x + arm.dx * g, c.y + arm.dy * g);
    const ImVec2 far(c.x + arm.dx * R, c.y + arm.dy * R);
    // Half the width, on the axis the arm does not run along. For the up arm with c (200, 200) and
    // R 100, near is (200, 169), far (200, 100), and the box (169, 100) to (231, 169); min and max
    // are needed because far is the smaller corner for up and left.
    const ImVec2 across(std::fabs(arm.dy) * g, std::fabs(arm.dx) * g);
    const ImVec2 min(std::min(near.x, far.x) - across.x, std::min(near.y, far.y) - across.y);
    const ImVec2 max(std::max(near.x, far.x) + across.x, std::max(near.y, far.y) + across.y);
    list->AddRectFilled(min, max, black(pressed ? 0.55f : 0.3f, o), rounding);
    if (pressed) list->AddRectFilled(min, max, white(0.8f, o), rounding);
    list->AddRect(ImVec2(min.x - u, min.y - u), ImVec2(max.x + u, max.y + u), black(0.6f, o), rounding + u, 0, u);
    list->AddRect(min, max, white(pressed ? 1.0f : 0.8f, o), rounding, 0, u);
    const float tip = 0.66f * R + 0.33f * g;
    const float base = 0.66f * R - 0.22f * g;
    const float half = 0.55f * g;
    // The arm's direction turned a quarter turn, giving the two base corners of an arrow that
    // points outwards.
    const ImVec2 side(-arm.dy * half, arm.dx * half);
    list->AddTriangleFilled(ImVec2(c.x + arm.dx * tip, c.y + arm.dy * tip),
                            ImVec2(c.x + arm.dx * base + side.x, c.y + arm.dy * base + side.y),
                            ImVec2(c.x + arm.dx * base - side.x, c.y + arm.dy * base - side.y),
                            white(pressed ? 1.0f : 0.8f, o));
  }
}

void draw_stick(ImDrawList* list, const gpu::TouchControls& layout, float o) {
  const ImVec2 s(layout.stick.origin_x, layout.stick.origin_y);
  const float S = layout.stick_radius;
  if (!(S > 0.0f)) return;
  list->AddCircleFilled(s, S, black(0.3f, o));
  list->AddCircle(s, S, white(0.7f, o), 0, std::max(0.04f * S, 1.5f));
  // The vector is scaled by the base radius, so a component of 1 puts the knob's centre on the
  // rim. With S 80 and x 0.5 it sits 40 pixels right of the origin.
  const auto [x, y] = layout.stick_vector();
  list->AddCircleFilled(ImVec2(s.x + x * S, s.y + y * S), 0.45f * S, white(0.6f, o));
}

}  // namespace

// Fetches the same background list the overlay paints on, so a glyph lands above whatever was
// added before the call.
void draw_touch_glyph(int kind, ImVec2 centre, float radius, ImU32 colour, float thickness) {
  ImDrawList* list = ImGui::GetBackgroundDrawList();
  const float x = 0.42f * radius;
  const float cx = centre.x, cy = centre.y;
  switch (kind) {
    case 0:
      list->AddTriangle(ImVec2(cx, cy - x), ImVec2(cx + 0.95f * x, cy + 0.65f * x),
                        ImVec2(cx - 0.95f * x, cy + 0.65f * x), colour, thickness);
      break;
    case 1:
      list->AddCircle(centre, 0.9f * x, colour, 0, thickness);
      break;
    case 2: {
      const float h = 0.8f * x;
      list->AddLine(ImVec2(cx - h, cy - h), ImVec2(cx + h, cy + h), colour, thickness);
      list->AddLine(ImVec2(cx - h, cy + h), ImVec2(cx + h, cy - h), colour, thickness);
      break;
    }
    case 3: {
      const float h = 0.75f * x;
      list->AddRect(ImVec2(cx - h, cy - h), ImVec2(cx + h, cy + h), colour, 0.0f, 0, thickness);
      break;
    }
    case 8:
      for (const float dy : {-0.6f * x, 0.0f, 0.6f * x}) {
        list->AddLine(ImVec2(cx - 0.9f * x, cy + dy), ImVec2(cx + 0.9f * x, cy + dy), colour, thickness);
      }
      break;
    default:
      break;
  }
}

void draw_touch_overlay(const gpu::TouchControls& layout, float opacity) {
  // std::clamp would let a NaN through, so it is mapped to the lower bound, which also keeps the
  // controls faintly visible at opacity 0.
  const float o = std::isnan(opacity) ? 0.1f : std::clamp(opacity, 0.1f, 1.0f);
  ImDrawList* list = ImGui::GetBackgroundDrawList();
  for (std::uint8_t i = 0; i < gpu::kTouchButtonCount; ++i) draw_button(list, layout, i, o);
  if (layout.dpad_enabled) draw_dpad(list, layout, o);
  if (layout.stick.active) draw_stick(list, layout, o);
}

}  // namespace velmora::ui
