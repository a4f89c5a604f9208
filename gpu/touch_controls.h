#pragma once

// The on-screen controls of a touch screen: four face buttons in a diamond at
// the bottom right, L and R in the top corners, START, SELECT and the menu
// button in the top middle, an optional D-pad on the left, a floating stick
// that springs up where a finger lands on the left part of the screen, and
// camera dragging on the right part. Positions are window pixels.
//
// TouchControls knows nothing of the window system: the renderer's event
// loop feeds it finger events, its pad sampling reads the buttons and the
// stick, and the touch overlay draws the controls from the same record.
// Fixed arrays only; emulation thread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace velmora::gpu {

// Button indices of the layout, in order.
enum TouchButtonIndex : std::uint8_t {
  kTouchTriangle = 0,
  kTouchCircle = 1,
  kTouchCross = 2,
  kTouchSquare = 3,
  kTouchL = 4,
  kTouchR = 5,
  kTouchStart = 6,
  kTouchSelect = 7,
  kTouchMenu = 8,
};
inline constexpr std::uint8_t kTouchButtonCount = 9;
inline constexpr std::uint8_t kTouchNoButton = 9;
inline constexpr std::uint8_t kTouchFaceButtonCount = 4;
inline constexpr std::size_t kTouchPointCount = 10;

// What a touch does, fixed at its start.
enum TouchKind : std::uint8_t {
  kTouchInert = 0,
  kTouchStick = 1,
  kTouchButton = 2,
  kTouchCameraDrag = 3,
  kTouchDpad = 4,
};

struct TouchInsets {
  float left = 0.0f;
  float top = 0.0f;
  float right = 0.0f;
  float bottom = 0.0f;
};

struct TouchCircle {
  float x = 0.0f;
  float y = 0.0f;
  float radius = 0.0f;
};

struct TouchPoint {
  std::uint64_t finger_id = 0;
  bool active = false;
  std::uint8_t kind = kTouchInert;
  std::uint8_t button = kTouchNoButton;  // for a button touch
  bool pressed = false;                  // the button touch's button is held
  float x = 0.0f;                        // last position
  float y = 0.0f;
};

struct TouchStick {
  bool active = false;
  float origin_x = 0.0f;
  float origin_y = 0.0f;
  float x = 0.0f;  // the finger's current position
  float y = 0.0f;
};

// The PSP controller bit of a button index (0 for the menu button and for
// indices past it).
std::uint16_t touch_button_bits(std::uint8_t button);

struct TouchControls {
  // The layout, written only by layout().
  std::array<TouchCircle, kTouchButtonCount> button_circles{};
  bool dpad_enabled = false;
  float dpad_x = 0.0f;
  float dpad_y = 0.0f;
  float dpad_radius = 0.0f;
  float stick_radius = 0.0f;  // full deflection at this distance from the origin
  float split_x = 0.0f;       // touches left of it start the stick, the others drag the camera
  float width = 0.0f;
  float height = 0.0f;

  // The touches.
  std::array<TouchPoint, kTouchPointCount> touches{};
  TouchStick stick;
  float drag_x = 0.0f;  // camera drag in pixels since the last take
  float drag_y = 0.0f;
  bool menu_tap = false;

  // Places the controls for a window; the size factor is clamped to 0.5..2.
  // Live touches stay as they are.
  void layout(float window_width, float window_height, const TouchInsets& insets, float size_factor,
              bool dpad_on);

  // A finger down with an id already held releases the old touch first; an
  // eleventh finger is ignored.
  void touch_down(std::uint64_t finger_id, float x, float y);
  // Unknown ids are ignored.
  void touch_move(std::uint64_t finger_id, float x, float y);
  void touch_up(std::uint64_t finger_id);

  // PSP button bits held by button and D-pad touches.
  std::uint16_t buttons() const;
  // D-pad bits held by D-pad touches alone.
  std::uint16_t dpad_buttons() const;
  bool is_pressed(std::uint8_t button) const;
  // The stick's deflection, each axis -1..1, y growing downwards.
  std::pair<float, float> stick_vector() const;
  std::pair<float, float> take_camera_drag();
  bool take_menu_tap();
  // Releases every touch, the stick, the drag and the menu tap; keeps the
  // layout.
  void reset();
};

}  // namespace velmora::gpu
