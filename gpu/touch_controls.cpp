/*
 * Turns finger events into held buttons, a floating stick and camera dragging. touch_down settles
 * what a finger does by trying the buttons, then the D-pad, then the stick or camera side of the
 * split; later moves act within that role until touch_up frees the slot. Buttons and stick
 * deflection are worked out from the live touches when asked for, while camera drag and the menu
 * tap pile up until they are taken. layout has to run first, because with zero radii no button or
 * D-pad can be hit.
 */
#include "gpu/touch_controls.h"

#include <algorithm>
#include <cmath>

namespace velmora::gpu {
namespace {

// Indexed by TouchButtonIndex, so the order here must match that enum. The menu button's zero
// keeps it out of the bits that buttons() reports.
constexpr std::uint16_t kButtonBits[kTouchButtonCount] = {
    0x1000,  // triangle
    0x2000,  // circle
    0x4000,  // cross
    0x8000,  // square
    0x0100,  // L
    0x0200,  // R
    0x0008,  // START
    0x0001,  // SELECT
    0x0000,  // the menu button
};

// D-pad bits by sector, counter-clockwise from right.
constexpr std::uint16_t kDpadSectorBits[8] = {0x20, 0x30, 0x10, 0x90, 0x80, 0xC0, 0x40, 0x60};

constexpr float kHitReach = 1.2f;     // a button takes touches within 1.2 radii
// Wider than the hit reach, so a finger that drifts slightly after landing doesn't drop the
// button.
constexpr float kHoldReach = 1.6f;    // a held L, R, START, SELECT or menu button lets go beyond 1.6 radii
constexpr float kDpadReach = 1.15f;   // the D-pad takes touches within 1.15 radii
constexpr float kDpadCentre = 0.2f;   // no direction nearer the D-pad's centre than this
constexpr float kStickDeadZone = 0.12f;
constexpr float kPi = 3.14159265358979f;

float distance_squared(float x, float y, float cx, float cy) {
  const float dx = x - cx;
  const float dy = y - cy;
  return dx * dx + dy * dy;
}

bool within(float x, float y, float cx, float cy, float reach) {
  return distance_squared(x, y, cx, cy) <= reach * reach;
}

// The button a touch hits among the first `count` buttons, or kTouchNoButton:
// of the buttons within 1.2 radii the one with the smallest distance over
// radius, the lower index on a tie.
std::uint8_t hit_button(const TouchControls& c, float x, float y, std::uint8_t count) {
  std::uint8_t best = kTouchNoButton;
  float best_ratio = 0.0f;
  for (std::uint8_t i = 0; i < count; ++i) {
    const TouchCircle& b = c.button_circles[i];
    // An unplaced button has radius 0 and would divide by zero in the ratio below.
    if (!(b.radius > 0.0f)) continue;
    const float d2 = distance_squared(x, y, b.x, b.y);
    const float reach = kHitReach * b.radius;
    if (!(d2 <= reach * reach)) continue;
    // Comparing distance over radius lets small buttons compete fairly with large ones: 30 pixels
    // from a button of radius 60 gives 0.5 and beats 20 pixels from one of radius 30, which gives
    // 0.67.
    const float ratio = std::sqrt(d2) / b.radius;
    if (best == kTouchNoButton || ratio < best_ratio) {
      best = i;
      best_ratio = ratio;
    }
  }
  return best;
}

// There is no outer limit here: a finger that landed on the D-pad keeps steering however far it
// slides out.
std::uint16_t dpad_direction(const TouchControls& c, const TouchPoint& t) {
  if (!(c.dpad_radius > 0.0f)) return 0;
  const float dx = t.x - c.dpad_x;
  const float dy = t.y - c.dpad_y;
  const float near = kDpadCentre * c.dpad_radius;
  if (dx * dx + dy * dy < near * near) return 0;
  // Window y grows downwards, so dy is negated to make angles run counter-clockwise as the sector
  // table expects.
  float angle = std::atan2(-dy, dx);
  if (angle < 0.0f) angle += 2.0f * kPi;
  // Adding a half centres each 45 degree sector on its direction. 50 degrees gives floor(1.61) =
  // 1, up and right together; 350 degrees gives 8, which the modulo wraps to 0, right.
  const int sector = static_cast<int>(std::floor(angle / (kPi / 4.0f) + 0.5f)) % 8;
  return kDpadSectorBits[sector];
}

}  // namespace

std::uint16_t touch_button_bits(std::uint8_t button) {
  return button < kTouchButtonCount ? kButtonBits[button] : std::uint16_t{0};
}

void TouchControls::layout(float w, float h, const TouchInsets& insets, float size_factor, bool dpad_on) {
  const float l = insets.left;
  const float t = insets.top;
  const float right = w - insets.right;
  const float bottom = h - insets.bottom;
  // The scale follows the width of a 16:9 picture or the height, whichever is
  // smaller.
  const float s = std::min(w * 9.0f / 16.0f, h) * std::clamp(size_factor, 0.5f, 2.0f);

  // Everything below is sized from the face radius. A 1280x720 window at factor 1 has s = 720, so
  // face is 54 and spacing 78.3. Neighbouring centres then lie about 2.05 radii apart: the circles
  // don't overlap, but their 1.2 radius reaches do, which hit_button resolves.
  const float face = 0.075f * s;
  const float spacing = 1.45f * face;
  const float cx = right - spacing - 1.6f * face;
  const float cy = bottom - spacing - 1.5f * face;
  button_circles[kTouchTriangle] = {cx, cy - spacing, face};
  button_circles[kTouchCircle] = {cx + spacing, cy, face};
  button_circles[kTouchCross] = {cx, cy + spacing, face};
  button_circles[kTouchSquare] = {cx - spacing, cy, face};

  const float shoulder = 1.05f * face;
  button_circles[kTouchL] = {l + 1.6f * shoulder, t + 1.4f * shoulder, shoulder};
  button_circles[kTouchR] = {right - 1.6f * shoulder, t + 1.4f * shoulder, shoulder};

  const float small = 0.55f * face;
  const float mid = (l + right) / 2.0f;
  const float small_y = t + 1.6f * small;
  button_circles[kTouchStart] = {mid + 3.0f * small, small_y, small};
  button_circles[kTouchSelect] = {mid - 3.0f * small, small_y, small};
  button_circles[kTouchMenu] = {mid, small_y, small};

  dpad_radius = 2.3f * face;
  dpad_x = l + dpad_radius + 0.5f * face;
  // Normally 47% down the usable height, but pushed lower when needed to keep 0.4 face radii clear
  // below L's circle.
  dpad_y = std::max(t + 2.4f * shoulder + dpad_radius + 0.4f * face, t + 0.47f * (bottom - t));

  stick_radius = 0.13f * s;
  split_x = l + 0.45f * (right - l);
  dpad_enabled = dpad_on;
  width = w;
  height = h;
}

void TouchControls::touch_down(std::uint64_t finger_id, float x, float y) {
  touch_up(finger_id);
  TouchPoint* slot = nullptr;
  for (TouchPoint& t : touches) {
    if (!t.active) {
      slot = &t;
      break;
    }
  }
  if (slot == nullptr) return;
  *slot = TouchPoint{finger_id, true, kTouchInert, kTouchNoButton, false, x, y};

  // Buttons and D-pad are tried before the split because they lie on top of the stick and camera
  // areas.
  const std::uint8_t hit = hit_button(*this, x, y, kTouchButtonCount);
  if (hit != kTouchNoButton) {
    slot->kind = kTouchButton;
    slot->button = hit;
    slot->pressed = true;
    // Recorded on landing, so a tap that begins and ends between two polls still counts.
    if (hit == kTouchMenu) menu_tap = true;
    return;
  }
  if (dpad_enabled && within(x, y, dpad_x, dpad_y, kDpadReach * dpad_radius)) {
    slot->kind = kTouchDpad;
    return;
  }
  if (x < split_x && !stick.active) {
    slot->kind = kTouchStick;
    // The origin is the landing point, so the stick starts with no deflection.
    stick = TouchStick{true, x, y, x, y};
  } else if (x >= split_x) {
    slot->kind = kTouchCameraDrag;
  }
  // Otherwise (left of the split while another finger holds the stick) the
  // touch stays inert until it is lifted.
}

void TouchControls::touch_move(std::uint64_t finger_id, float x, float y) {
  auto found = std::find_if(touches.begin(), touches.end(),
                            [&](const TouchPoint& t) { return t.active && t.finger_id == finger_id; });
  if (found == touches.end()) return;
  TouchPoint& t = *found;
  switch (t.kind) {
    case kTouchStick: {
      stick.x = x;
      stick.y = y;
      const float dx = x - stick.origin_x;
      const float dy = y - stick.origin_y;
      const float dist = std::sqrt(dx * dx + dy * dy);
      if (dist > stick_radius && dist > 0.0f) {
        // The origin follows the finger and stays stick_radius behind it.
        const float pull = (dist - stick_radius) / dist;
        // With radius 100 and the finger 150 to the right, pull is 1/3 and the origin moves 50,
        // leaving 100. Reversing direction therefore reduces the deflection at once.
        stick.origin_x += dx * pull;
        stick.origin_y += dy * pull;
      }
      break;
    }
    case kTouchButton:
      if (t.button < kTouchFaceButtonCount) {
        // One finger can roll across the face buttons.
        const std::uint8_t hit = hit_button(*this, x, y, kTouchFaceButtonCount);
        if (hit != kTouchNoButton) {
          t.button = hit;
          t.pressed = true;
        } else {
          // The button index is kept, so the touch still counts as a face button touch and can
          // slide back onto one.
          t.pressed = false;
        }
      } else if (t.button < kTouchButtonCount) {
        const TouchCircle& b = button_circles[t.button];
        t.pressed = within(x, y, b.x, b.y, kHoldReach * b.radius);
      }
      break;
    case kTouchCameraDrag:
      // Needs the previous position, so t.x and t.y may be updated only after this switch.
      drag_x += x - t.x;
      drag_y += y - t.y;
      break;
    default:
      break;
  }
  t.x = x;
  t.y = y;
}

void TouchControls::touch_up(std::uint64_t finger_id) {
  for (TouchPoint& t : touches) {
    if (!t.active || t.finger_id != finger_id) continue;
    // The stick belongs to one touch; clearing it here lets the next finger left of the split
    // start a new one.
    if (t.kind == kTouchStick) stick = TouchStick{};
    t = TouchPoint{};
    return;
  }
}

std::uint16_t TouchControls::buttons() const {
  std::uint16_t bits = 0;
  for (const TouchPoint& t : touches) {
    if (!t.active) continue;
    if (t.kind == kTouchButton && t.pressed) bits |= touch_button_bits(t.button);
    if (t.kind == kTouchDpad) bits |= dpad_direction(*this, t);
  }
  return bits;
}

std::uint16_t TouchControls::dpad_buttons() const {
  std::uint16_t bits = 0;
  for (const TouchPoint& t : touches) {
    if (t.active && t.kind == kTouchDpad) bits |= dpad_direction(*this, t);
  }
  return bits;
}

bool TouchControls::is_pressed(std::uint8_t button) const {
  return std::any_of(touches.begin(), touches.end(), [&](const TouchPoint& t) {
    return t.active && t.kind == kTouchButton && t.pressed && t.button == button;
  });
}

std::pair<float, float> TouchControls::stick_vector() const {
  if (!stick.active) return {0.0f, 0.0f};
  const float dx = stick.x - stick.origin_x;
  const float dy = stick.y - stick.origin_y;
  const float dist = std::sqrt(dx * dx + dy * dy);
  const float r = stick_radius;
  // The inner 12% is a dead zone; the rest is stretched to start from 0.
  if (!(r > 0.0f) || !(dist > kStickDeadZone * r)) return {0.0f, 0.0f};
  // At 56% of the radius this gives (0.56 - 0.12) / 0.88 = 0.5. The cap matters when a new layout
  // shrinks the radius under a held stick.
  const float m = std::min(1.0f, (dist / r - kStickDeadZone) / (1.0f - kStickDeadZone));
  return {dx / dist * m, dy / dist * m};
}

std::pair<float, float> TouchControls::take_camera_drag() {
  const std::pair<float, float> drag{drag_x, drag_y};
  drag_x = 0.0f;
  drag_y = 0.0f;
  return drag;
}

bool TouchControls::take_menu_tap() {
  const bool tap = menu_tap;
  menu_tap = false;
  return tap;
}

// Fingers still on the screen are forgotten: their moves are ignored until they land again.
void TouchControls::reset() {
  touches.fill(TouchPoint{});
  stick = TouchStick{};
  drag_x = 0.0f;
  drag_y = 0.0f;
  menu_tap = false;
}

}  // namespace velmora::gpu
