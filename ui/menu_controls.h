#pragma once

// The menu's Controls page with its Tilt controls section, and the drawing
// of the on-screen gamepad over the game. The page writes the input.*
// settings and saves them at once; the input code reads them at every poll,
// so nothing here calls a setter of the renderer.
//
// Emulation thread only, inside a Dear ImGui frame.

#include <imgui.h>

#include <cstdint>
#include <functional>

namespace velmora::gpu {
struct TouchControls;
}

namespace velmora::ui {

// What the page reads beside the settings text. input.trigger_profile is
// kept as a number in the store but written as a name, which cannot show a
// stored number past the profile's table; the application shell fills these
// in at start-up. Empty: the page goes by the settings text.
struct ControlsServices {
  std::function<int()> trigger_profile;
  std::function<void(int)> set_trigger_profile;
  // input.touch_opacity, read at every flip while the touch controls show.
  std::function<float()> touch_opacity;
};
ControlsServices& controls_services();

// The trigger-profile row: a step from the shown index (0..rows) wraps
// within 0..rows.
int step_trigger_profile(int shown, int step, int rows);
// The Gyro mode row: from Angle + level horizon (1) right gives Rate (2) and
// left Angle (0); from Angle or Rate any step gives the other.
int step_gyro_mode(int mode, int step);
// The dead zone after "Full tilt at" became full: at most full - 1.
int tilt_dead_zone_for_full(int dead_zone, int full);

// The on-screen gamepad, on the background draw list: the nine buttons,
// the d-pad when the layout shows it and the floating stick while a finger
// holds it. The opacity is clamped to 0.1..1.
void draw_touch_overlay(const gpu::TouchControls& layout, float opacity);
// The symbol of a face button (kinds 0 to 3: triangle, circle, cross,
// square) or of the menu button (kind 8), sized for a button of that radius.
void draw_touch_glyph(int kind, ImVec2 centre, float radius, ImU32 colour, float thickness);

// Puts the Controls page and the touch drawing into the menu's screen slots.
void install_controls_page();

}  // namespace velmora::ui
