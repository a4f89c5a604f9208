// The touch controls: the layout of a 1920x1080 window, finger slots, the
// button hit tests and their edges, sliding, the D-pad sectors and the
// floating stick.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gpu/touch_controls.h"

namespace velmora::gpu {
namespace {

constexpr float kNear = 0.005f;  // the layout is checked to two decimal places

TouchControls full_hd(bool dpad = true, float factor = 1.0f) {
  TouchControls c;
  c.layout(1920.0f, 1080.0f, TouchInsets{}, factor, dpad);
  return c;
}

void expect_circle(const TouchCircle& b, float x, float y, float radius) {
  EXPECT_NEAR(b.x, x, kNear);
  EXPECT_NEAR(b.y, y, kNear);
  EXPECT_NEAR(b.radius, radius, kNear);
}

float length(std::pair<float, float> v) { return std::sqrt(v.first * v.first + v.second * v.second); }

TEST(TouchControls, LayoutOfAFullHdWindow) {
  TouchControls c = full_hd();
  expect_circle(c.button_circles[kTouchTriangle], 1672.95f, 723.6f, 81.0f);
  expect_circle(c.button_circles[kTouchCircle], 1790.4f, 841.05f, 81.0f);
  expect_circle(c.button_circles[kTouchCross], 1672.95f, 958.5f, 81.0f);
  expect_circle(c.button_circles[kTouchSquare], 1555.5f, 841.05f, 81.0f);
  expect_circle(c.button_circles[kTouchL], 136.08f, 119.07f, 85.05f);
  expect_circle(c.button_circles[kTouchR], 1783.92f, 119.07f, 85.05f);
  expect_circle(c.button_circles[kTouchStart], 1093.65f, 71.28f, 44.55f);
  expect_circle(c.button_circles[kTouchSelect], 826.35f, 71.28f, 44.55f);
  expect_circle(c.button_circles[kTouchMenu], 960.0f, 71.28f, 44.55f);
  EXPECT_NEAR(c.dpad_x, 226.8f, kNear);
  EXPECT_NEAR(c.dpad_y, 507.6f, kNear);
  EXPECT_NEAR(c.dpad_radius, 186.3f, kNear);
  EXPECT_NEAR(c.stick_radius, 140.4f, kNear);
  EXPECT_NEAR(c.split_x, 864.0f, kNear);
  EXPECT_TRUE(c.dpad_enabled);
  EXPECT_EQ(c.width, 1920.0f);
  EXPECT_EQ(c.height, 1080.0f);
}

TEST(TouchControls, LayoutKeepsToInsetsAndTheNarrowerSide) {
  TouchControls c;
  c.layout(1000.0f, 1000.0f, TouchInsets{10.0f, 20.0f, 30.0f, 40.0f}, 1.0f, false);
  // S = min(1000 x 9 / 16, 1000) = 562.5; face radius 42.1875.
  const float h = 42.1875f;
  const float d = 1.45f * h;
  EXPECT_NEAR(c.button_circles[kTouchCircle].x, 970.0f - 1.6f * h, kNear);
  EXPECT_NEAR(c.button_circles[kTouchCross].y, 960.0f - 1.5f * h, kNear);
  EXPECT_NEAR(c.button_circles[kTouchTriangle].y, 960.0f - 2.0f * d - 1.5f * h, kNear);
  EXPECT_NEAR(c.button_circles[kTouchL].x, 10.0f + 1.6f * 1.05f * h, kNear);
  EXPECT_NEAR(c.button_circles[kTouchL].y, 20.0f + 1.4f * 1.05f * h, kNear);
  EXPECT_NEAR(c.button_circles[kTouchMenu].x, 490.0f, kNear);
  // The D-pad's centre is the lower of the two rules: 0.47 of the height here.
  EXPECT_NEAR(c.dpad_y, 20.0f + 0.47f * 940.0f, kNear);
  EXPECT_NEAR(c.split_x, 10.0f + 0.45f * 960.0f, kNear);
  EXPECT_FALSE(c.dpad_enabled);
}

TEST(TouchControls, SizeFactorIsClamped) {
  const float r1 = full_hd().button_circles[0].radius;
  EXPECT_FLOAT_EQ(full_hd(true, 3.0f).button_circles[0].radius, 2.0f * r1);
  EXPECT_FLOAT_EQ(full_hd(true, 2.0f).button_circles[0].radius, 2.0f * r1);
  EXPECT_FLOAT_EQ(full_hd(true, 0.1f).button_circles[0].radius, 0.5f * r1);
  EXPECT_FLOAT_EQ(full_hd(true, 0.5f).button_circles[0].radius, 0.5f * r1);
  EXPECT_FLOAT_EQ(full_hd(true, 3.0f).stick_radius, 2.0f * full_hd().stick_radius);
}

TEST(TouchControls, LayoutKeepsLiveTouches) {
  TouchControls c = full_hd();
  c.touch_down(1, 1672.95f, 723.6f);
  c.touch_down(2, 1500.0f, 300.0f);
  c.touch_move(2, 1510.0f, 300.0f);
  c.layout(1280.0f, 720.0f, TouchInsets{}, 1.0f, true);
  EXPECT_TRUE(c.is_pressed(kTouchTriangle));
  EXPECT_EQ(c.take_camera_drag(), std::make_pair(10.0f, 0.0f));
}

TEST(TouchControls, ButtonsPressAndRelease) {
  TouchControls c = full_hd();
  struct Case {
    std::uint8_t button;
    std::uint16_t bits;
  } cases[] = {{kTouchTriangle, 0x1000}, {kTouchCircle, 0x2000}, {kTouchCross, 0x4000}, {kTouchSquare, 0x8000},
               {kTouchL, 0x0100},        {kTouchR, 0x0200},      {kTouchStart, 0x0008}, {kTouchSelect, 0x0001},
               {kTouchMenu, 0x0000}};
  for (const Case& k : cases) {
    const TouchCircle& b = c.button_circles[k.button];
    c.touch_down(7, b.x, b.y);
    EXPECT_TRUE(c.is_pressed(k.button)) << int(k.button);
    EXPECT_EQ(c.buttons(), k.bits) << int(k.button);
    EXPECT_EQ(c.touches[0].kind, kTouchButton);
    c.touch_up(7);
    EXPECT_FALSE(c.is_pressed(k.button));
    EXPECT_EQ(c.buttons(), 0);
  }
}

// A hand-made layout with values exact in binary: L (radius 10) at (100, 100),
// the D-pad off, the split at x = 1000, stick radius 100.
TouchControls exact_layout() {
  TouchControls c;
  c.button_circles[kTouchL] = {100.0f, 100.0f, 10.0f};
  c.split_x = 1000.0f;
  c.stick_radius = 100.0f;
  return c;
}

TEST(TouchControls, ButtonReachIsOnePointTwoRadii) {
  TouchControls c = exact_layout();
  ASSERT_EQ(1.2f * 10.0f, 12.0f);
  c.touch_down(1, 112.0f, 100.0f);
  EXPECT_TRUE(c.is_pressed(kTouchL));
  EXPECT_EQ(c.buttons(), 0x0100);
  c.touch_up(1);
  c.touch_down(1, std::nextafter(112.0f, 200.0f), 100.0f);
  EXPECT_FALSE(c.is_pressed(kTouchL));
  EXPECT_EQ(c.touches[0].kind, kTouchStick);
}

TEST(TouchControls, EqualRatiosGoToTheLowerIndex) {
  TouchControls c = exact_layout();
  // Same radius, the same distance from both.
  c.button_circles[kTouchTriangle] = {116.0f, 300.0f, 10.0f};
  c.button_circles[kTouchCircle] = {100.0f, 300.0f, 10.0f};
  c.touch_down(1, 108.0f, 300.0f);
  EXPECT_EQ(c.touches[0].button, kTouchTriangle);
  c.touch_up(1);
  // Different radii, equal distance over radius (0.8): still the lower index.
  c.button_circles[kTouchTriangle] = {};
  c.button_circles[kTouchL] = {124.0f, 300.0f, 20.0f};
  c.touch_down(1, 108.0f, 300.0f);
  EXPECT_EQ(c.touches[0].button, kTouchCircle);
  c.touch_up(1);
  // A hair nearer L in ratio: L wins.
  c.touch_down(1, std::nextafter(108.0f, 200.0f), 300.0f);
  EXPECT_EQ(c.touches[0].button, kTouchL);
}

TEST(TouchControls, BetweenTwoFaceButtonsTheNearerInRatioWins) {
  TouchControls c = full_hd();
  const TouchCircle tri = c.button_circles[kTouchTriangle];
  const TouchCircle cir = c.button_circles[kTouchCircle];
  // Half-way along the diagonal both lie within 1.2 radii; nudge toward one.
  const float mx = (tri.x + cir.x) / 2.0f;
  const float my = (tri.y + cir.y) / 2.0f;
  c.touch_down(1, mx + 1.0f, my + 1.0f);
  EXPECT_EQ(c.touches[0].button, kTouchCircle);
  c.touch_down(1, mx - 1.0f, my - 1.0f);
  EXPECT_EQ(c.touches[0].button, kTouchTriangle);
  EXPECT_EQ(c.buttons(), 0x1000);
}

TEST(TouchControls, MenuTapIsTakenOnce) {
  TouchControls c = full_hd();
  const TouchCircle menu = c.button_circles[kTouchMenu];
  c.touch_down(1, menu.x, menu.y);
  EXPECT_TRUE(c.is_pressed(kTouchMenu));
  EXPECT_EQ(c.buttons(), 0);
  c.touch_up(1);
  EXPECT_TRUE(c.take_menu_tap());
  EXPECT_FALSE(c.take_menu_tap());
  // A finger dragging onto the menu button is no tap.
  c.touch_down(2, 1200.0f, 400.0f);
  c.touch_move(2, menu.x, menu.y);
  EXPECT_FALSE(c.take_menu_tap());
}

TEST(TouchControls, DpadReachIsOnePointFifteenRadii) {
  TouchControls c = full_hd();
  const float reach = 1.15f * c.dpad_radius;
  // Left of the centre the difference is exact in float.
  const float x = c.dpad_x - reach;
  ASSERT_EQ(x - c.dpad_x, -reach);
  c.touch_down(1, x, c.dpad_y);
  EXPECT_EQ(c.touches[0].kind, kTouchDpad);
  EXPECT_EQ(c.dpad_buttons(), 0x80);
  EXPECT_EQ(c.buttons(), 0x80);
  c.touch_up(1);
  c.touch_down(1, x - 0.01f, c.dpad_y);
  EXPECT_EQ(c.touches[0].kind, kTouchStick);
  c.touch_up(1);

  // With the D-pad off the same touch starts the stick, or on the right of
  // the split a drag.
  c.layout(1920.0f, 1080.0f, TouchInsets{}, 1.0f, false);
  c.touch_down(1, c.dpad_x, c.dpad_y);
  EXPECT_EQ(c.touches[0].kind, kTouchStick);
  EXPECT_EQ(c.buttons(), 0);
  c.reset();
  c.split_x = 0.0f;
  c.touch_down(1, c.dpad_x, c.dpad_y);
  EXPECT_EQ(c.touches[0].kind, kTouchCameraDrag);
}

TEST(TouchControls, DpadSectors) {
  TouchControls c = full_hd();
  const float r = 0.6f * c.dpad_radius;
  constexpr float kDegree = 3.14159265358979f / 180.0f;
  struct Case {
    float degrees;  // counter-clockwise from right, screen y pointing down
    std::uint16_t bits;
  } cases[] = {{0.0f, 0x20},    {22.4f, 0x20},  {22.6f, 0x30},   {45.0f, 0x30},  {90.0f, 0x10},
               {135.0f, 0x90},  {180.0f, 0x80}, {225.0f, 0xC0},  {270.0f, 0x40}, {315.0f, 0x60},
               {-10.0f, 0x20},  {-22.4f, 0x20}, {-30.0f, 0x60}, {337.6f, 0x20}, {67.4f, 0x30}};
  for (const Case& k : cases) {
    c.touch_down(1, c.dpad_x + r * std::cos(k.degrees * kDegree), c.dpad_y - r * std::sin(k.degrees * kDegree));
    ASSERT_EQ(c.touches[0].kind, kTouchDpad) << k.degrees;
    EXPECT_EQ(c.dpad_buttons(), k.bits) << k.degrees;
  }
  // Exactly 45 degrees: the diagonal.
  c.touch_down(1, c.dpad_x + 50.0f, c.dpad_y - 50.0f);
  EXPECT_EQ(c.dpad_buttons(), 0x30);

  // Nearer the centre than a fifth of the radius: no direction.
  c.touch_down(1, c.dpad_x + 0.19f * c.dpad_radius, c.dpad_y);
  EXPECT_EQ(c.touches[0].kind, kTouchDpad);
  EXPECT_EQ(c.dpad_buttons(), 0);
  c.touch_down(1, c.dpad_x + 0.21f * c.dpad_radius, c.dpad_y);
  EXPECT_EQ(c.dpad_buttons(), 0x20);

  // At exactly a fifth there is a direction (exact values).
  TouchControls e = exact_layout();
  e.dpad_enabled = true;
  e.dpad_x = 300.0f;
  e.dpad_y = 300.0f;
  e.dpad_radius = 100.0f;
  ASSERT_EQ(0.2f * 100.0f, 20.0f);
  e.touch_down(1, 320.0f, 300.0f);
  EXPECT_EQ(e.dpad_buttons(), 0x20);
  e.touch_down(1, std::nextafter(320.0f, 0.0f), 300.0f);
  EXPECT_EQ(e.dpad_buttons(), 0);

  // Two fingers on the D-pad add up; a finger moving on it changes direction.
  c.touch_down(1, c.dpad_x + r, c.dpad_y);
  c.touch_down(2, c.dpad_x, c.dpad_y + r);
  EXPECT_EQ(c.dpad_buttons(), 0x60);
  c.touch_move(2, c.dpad_x, c.dpad_y - r);
  EXPECT_EQ(c.dpad_buttons(), 0x30);
  // A D-pad touch slid off the pad keeps steering.
  c.touch_move(1, c.dpad_x - 3.0f * c.dpad_radius, c.dpad_y);
  EXPECT_EQ(c.dpad_buttons(), 0x90);
}

TEST(TouchControls, EleventhFingerIsIgnored) {
  TouchControls c = full_hd();
  for (std::uint64_t id = 1; id <= 10; ++id) c.touch_down(id, 1000.0f + 10.0f * id, 500.0f);
  c.touch_down(11, 1200.0f, 500.0f);
  for (const TouchPoint& t : c.touches) EXPECT_NE(t.finger_id, 11u);
  c.touch_move(11, 1300.0f, 600.0f);
  c.touch_up(11);
  EXPECT_EQ(c.take_camera_drag(), std::make_pair(0.0f, 0.0f));
  for (const TouchPoint& t : c.touches) EXPECT_TRUE(t.active);
  // A freed slot takes the next finger.
  c.touch_up(4);
  c.touch_down(11, 1200.0f, 500.0f);
  EXPECT_EQ(c.touches[3].finger_id, 11u);
  EXPECT_EQ(c.touches[3].kind, kTouchCameraDrag);
}

TEST(TouchControls, RepeatedFingerIdReleasesTheOldTouchFirst) {
  TouchControls c = full_hd();
  c.touch_down(1, 500.0f, 800.0f);
  ASSERT_EQ(c.touches[0].kind, kTouchStick);
  c.touch_move(1, 560.0f, 800.0f);
  EXPECT_GT(c.stick_vector().first, 0.0f);
  // The stick is dropped and made again at the new place.
  c.touch_down(1, 600.0f, 900.0f);
  EXPECT_EQ(c.touches[0].kind, kTouchStick);
  EXPECT_FALSE(c.touches[1].active);
  EXPECT_EQ(c.stick.origin_x, 600.0f);
  EXPECT_EQ(c.stick.origin_y, 900.0f);
  EXPECT_EQ(c.stick_vector(), std::make_pair(0.0f, 0.0f));
  // A held button so restarted elsewhere lets go.
  const TouchCircle l = c.button_circles[kTouchL];
  c.touch_down(2, l.x, l.y);
  c.touch_down(2, 1200.0f, 500.0f);
  EXPECT_FALSE(c.is_pressed(kTouchL));
  EXPECT_EQ(c.touches[1].kind, kTouchCameraDrag);
}

TEST(TouchControls, SecondLeftFingerStaysInert) {
  TouchControls c = full_hd();
  c.touch_down(1, 500.0f, 800.0f);
  c.touch_down(2, 400.0f, 900.0f);
  EXPECT_EQ(c.touches[1].kind, kTouchInert);
  c.touch_up(1);
  EXPECT_FALSE(c.stick.active);
  c.touch_move(2, 500.0f, 900.0f);
  EXPECT_EQ(c.touches[1].kind, kTouchInert);
  EXPECT_FALSE(c.stick.active);
  EXPECT_EQ(c.stick_vector(), std::make_pair(0.0f, 0.0f));
  EXPECT_EQ(c.buttons(), 0);
  // A new finger starts the stick again.
  c.touch_down(3, 300.0f, 900.0f);
  EXPECT_EQ(c.touches[0].kind, kTouchStick);
  EXPECT_TRUE(c.stick.active);
  // Lifting an unknown finger changes nothing.
  c.touch_up(42);
  EXPECT_TRUE(c.stick.active);
}

TEST(TouchControls, SlidingOffAShoulderReleasesIt) {
  TouchControls c = full_hd();
  const TouchCircle l = c.button_circles[kTouchL];
  c.touch_down(1, l.x, l.y);
  c.touch_move(1, l.x + 1.5f * l.radius, l.y);
  EXPECT_TRUE(c.is_pressed(kTouchL));
  c.touch_move(1, l.x + 1.7f * l.radius, l.y);
  EXPECT_FALSE(c.is_pressed(kTouchL));
  EXPECT_EQ(c.buttons(), 0);
  c.touch_move(1, l.x, l.y + 0.5f * l.radius);
  EXPECT_TRUE(c.is_pressed(kTouchL));
  EXPECT_EQ(c.buttons(), 0x0100);

  // The edge, with exact values: 1.6 radii hold, a hair beyond lets go.
  TouchControls e = exact_layout();
  ASSERT_EQ(1.6f * 10.0f, 16.0f);
  e.touch_down(1, 100.0f, 100.0f);
  e.touch_move(1, 116.0f, 100.0f);
  EXPECT_TRUE(e.is_pressed(kTouchL));
  e.touch_move(1, std::nextafter(116.0f, 200.0f), 100.0f);
  EXPECT_FALSE(e.is_pressed(kTouchL));
  // The slid-off touch never becomes anything else.
  EXPECT_EQ(e.touches[0].kind, kTouchButton);
  EXPECT_EQ(e.touches[0].button, kTouchL);
}

TEST(TouchControls, OneFingerRollsAcrossTheFaceButtons) {
  TouchControls c = full_hd();
  const auto& b = c.button_circles;
  c.touch_down(1, b[kTouchTriangle].x, b[kTouchTriangle].y);
  EXPECT_EQ(c.buttons(), 0x1000);
  c.touch_move(1, b[kTouchCircle].x, b[kTouchCircle].y);
  EXPECT_EQ(c.buttons(), 0x2000);
  EXPECT_TRUE(c.is_pressed(kTouchCircle));
  EXPECT_FALSE(c.is_pressed(kTouchTriangle));
  // The middle of the diamond is 1.45 radii from each: nothing held.
  c.touch_move(1, b[kTouchTriangle].x, b[kTouchCircle].y);
  EXPECT_EQ(c.buttons(), 0);
  c.touch_move(1, b[kTouchCross].x, b[kTouchCross].y);
  EXPECT_EQ(c.buttons(), 0x4000);
  c.touch_move(1, b[kTouchSquare].x, b[kTouchSquare].y);
  EXPECT_EQ(c.buttons(), 0x8000);
  // Rolling reaches face buttons only.
  c.touch_move(1, b[kTouchR].x, b[kTouchR].y);
  EXPECT_EQ(c.buttons(), 0);
  EXPECT_FALSE(c.is_pressed(kTouchR));
  // Two fingers hold two buttons.
  c.touch_move(1, b[kTouchCross].x, b[kTouchCross].y);
  c.touch_down(2, b[kTouchR].x, b[kTouchR].y);
  EXPECT_EQ(c.buttons(), 0x4200);
}

TEST(TouchControls, StickDeadZoneAndFullDeflection) {
  TouchControls e = exact_layout();
  ASSERT_EQ(0.12f * 100.0f, 12.0f);
  e.touch_down(1, 300.0f, 300.0f);
  EXPECT_EQ(e.stick_vector(), std::make_pair(0.0f, 0.0f));
  e.touch_move(1, 312.0f, 300.0f);
  EXPECT_EQ(e.stick_vector(), std::make_pair(0.0f, 0.0f));
  e.touch_move(1, std::nextafter(312.0f, 400.0f), 300.0f);
  EXPECT_GT(e.stick_vector().first, 0.0f);
  EXPECT_LT(e.stick_vector().first, 1e-5f);
  // Half-way out of the dead zone: (0.56 - 0.12) / 0.88 = 0.5, downwards.
  e.touch_move(1, 300.0f, 356.0f);
  EXPECT_FLOAT_EQ(e.stick_vector().first, 0.0f);
  EXPECT_FLOAT_EQ(e.stick_vector().second, 0.5f);
  // Length 1 at the radius.
  e.touch_move(1, 240.0f, 220.0f);
  EXPECT_FLOAT_EQ(e.stick_vector().first, -0.6f);
  EXPECT_FLOAT_EQ(e.stick_vector().second, -0.8f);
  EXPECT_EQ(e.stick.origin_x, 300.0f);

  TouchControls c = full_hd();
  const float r = c.stick_radius;
  c.touch_down(1, 500.0f, 800.0f);
  c.touch_move(1, 500.0f + r, 800.0f);
  EXPECT_NEAR(length(c.stick_vector()), 1.0f, 1e-6f);
  // Beyond the radius the origin follows the finger and stays a radius behind.
  c.touch_move(1, 800.0f, 800.0f);
  EXPECT_NEAR(length(c.stick_vector()), 1.0f, 1e-6f);
  EXPECT_NEAR(c.stick.origin_x, 800.0f - r, 1e-3f);
  c.touch_move(1, 800.0f, 600.0f);
  EXPECT_NEAR(length(c.stick_vector()), 1.0f, 1e-6f);
  EXPECT_NEAR(c.stick_vector().second, -1.0f, 0.2f);
  // Coming back the deflection falls at once.
  c.touch_move(1, c.stick.origin_x, c.stick.origin_y);
  EXPECT_EQ(c.stick_vector(), std::make_pair(0.0f, 0.0f));
  c.touch_up(1);
  EXPECT_FALSE(c.stick.active);
  EXPECT_EQ(c.stick_vector(), std::make_pair(0.0f, 0.0f));
}

TEST(TouchControls, CameraDragIsTakenAndCleared) {
  TouchControls c = full_hd();
  c.touch_down(1, 1200.0f, 500.0f);
  c.touch_down(2, 1000.0f, 300.0f);
  c.touch_move(1, 1230.0f, 480.0f);
  c.touch_move(2, 1010.0f, 300.0f);
  c.touch_move(1, 1220.0f, 470.0f);
  EXPECT_EQ(c.take_camera_drag(), std::make_pair(30.0f, -30.0f));
  EXPECT_EQ(c.take_camera_drag(), std::make_pair(0.0f, 0.0f));
  // The split itself belongs to the camera side.
  c.touch_down(3, c.split_x, 500.0f);
  EXPECT_EQ(c.touches[2].kind, kTouchCameraDrag);
  c.touch_down(4, std::nextafter(c.split_x, 0.0f), 500.0f);
  EXPECT_EQ(c.touches[3].kind, kTouchStick);
}

TEST(TouchControls, ResetReleasesEverythingAndKeepsTheLayout) {
  TouchControls c = full_hd();
  const TouchCircle menu = c.button_circles[kTouchMenu];
  c.touch_down(1, menu.x, menu.y);
  c.touch_down(2, 500.0f, 800.0f);
  c.touch_move(2, 600.0f, 800.0f);
  c.touch_down(3, 1200.0f, 500.0f);
  c.touch_move(3, 1300.0f, 500.0f);
  c.touch_down(4, c.button_circles[kTouchCross].x, c.button_circles[kTouchCross].y);
  c.reset();
  EXPECT_EQ(c.buttons(), 0);
  EXPECT_FALSE(c.stick.active);
  EXPECT_EQ(c.stick_vector(), std::make_pair(0.0f, 0.0f));
  EXPECT_EQ(c.take_camera_drag(), std::make_pair(0.0f, 0.0f));
  EXPECT_FALSE(c.take_menu_tap());
  for (const TouchPoint& t : c.touches) EXPECT_FALSE(t.active);
  EXPECT_NEAR(c.split_x, 864.0f, kNear);
  EXPECT_EQ(c.button_circles[kTouchMenu].x, menu.x);
  // A lift after the reset is harmless.
  c.touch_up(2);
  EXPECT_FALSE(c.stick.active);
}

}  // namespace
}  // namespace velmora::gpu
