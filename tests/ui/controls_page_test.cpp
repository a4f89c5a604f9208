// The Controls page and its Tilt section headless, on the program's settings
// store: the extra locks, the slider conversions, key capture through the
// layer's event filter, the layouts and defaults, the rows a profile offers,
// the tilt rows with a reading from stand-in device sensors; and the
// on-screen gamepad checked on the background draw list.

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/settings.h"
#include "core/game_profile.h"
#include "gpu/key_bindings.h"
#include "gpu/tilt.h"
#include "gpu/touch_controls.h"
#include "menu_fixture.h"
#include "ui/layer.h"
#include "ui/menu_controls.h"
#include "ui/widgets.h"

namespace velmora::ui::testing {
namespace {

// Gives the aim hook a function to point at, since the tests need the hook to be present; its
// answer is constant, so no frame here counts as aiming.
bool never_aiming() { return false; }

// The built-in hooks with the flags and the aim test the built-in profile
// leaves out.
FrameHooks hooks_with_flags() {
  // Copies the hooks by value, so setting the flags leaves the built-in profile untouched. The
  // dereference needs the current profile to have frame hooks.
  FrameHooks hooks = *game_profile().frame_hooks;
  hooks.first_person = 1;
  hooks.camera_follow = 1;
  hooks.aiming = &never_aiming;
  return hooks;
}

// Lives at namespace scope because the profile holds its address. The sentence is looked for again
// in the help of "Tilt with motion", where the page appends it.
const ExtraAction kTilt{0x0100, 0x0200, 0, "Hold it like a wheel."};

// Tests write current_settings() directly, call draw(), and then read the painted text or the
// focused row's help. Paint and help belong to the last frame, so a changed setting shows up in
// the checks after another draw().
class ControlsPageTest : public MenuTest {
 protected:
  void SetUp() override {
    MenuTest::SetUp();
    state_.section = kSectionControls;
    state_.reset_focus = true;
  }

  void TearDown() override {
    // The profile pointer goes first, as it may point at profile_ and hooks_, which die with this
    // object. The environment is cleared before the settings are reset, or the next test would
    // load its settings with these switches still in force.
    set_game_profile_for_testing(nullptr);
    for (const char* name : set_names_) ::unsetenv(name);
    reset_settings_for_testing();
    gpu::reset_tilt_state();
    MenuTest::TearDown();
  }

  // The profile with every row the page can offer.
  void use_full_profile() {
    // The order matters: the hooks are built from the profile still in force, then profile_ takes
    // their address, and only then is it installed. The settings are reset last so that they are
    // loaded again under the new profile.
    hooks_ = hooks_with_flags();
    profile_ = game_profile();
    profile_.frame_hooks = &hooks_;
    profile_.extra_action = &kTilt;
    set_game_profile_for_testing(&profile_);
    reset_settings_for_testing();
  }

  void set_switch(const char* name, const char* value) {
    ::setenv(name, value, 1);
    // Keeps the pointer, not a copy, so the name must live until TearDown; the tests pass string
    // literals. The reset after it makes the settings read the environment again.
    set_names_.push_back(name);
    reset_settings_for_testing();
  }

  void draw() { menu_frame(state_); }

  // Moves the focus down until the focused row's help begins with prefix.
  bool focus(const std::string& prefix) {
    // Asks for the focus to be set afresh, and the draw after it fills in the help text, so a
    // search doesn't depend on where the last one ended.
    state_.reset_focus = true;
    draw();
    // The bound turns a help text that no row has into a false return instead of an endless loop.
    // The test comes before the key press, so up to 90 focus positions are compared.
    for (int i = 0; i < 90; ++i) {
      // With a start position of 0, rfind can match nowhere but at the beginning, which makes this
      // a starts-with test.
      if (layer().description.rfind(prefix, 0) == 0) return true;
      tap(ImGuiKey_DownArrow, [this] { draw(); });
    }
    return false;
  }

  void step(int s) {
    // Just the sign of s counts: one call is one key press, whatever the size of s.
    tap(s > 0 ? ImGuiKey_RightArrow : ImGuiKey_LeftArrow, [this] { draw(); });
  }
  void enter() {
    tap(ImGuiKey_Enter, [this] { draw(); });
  }

  // The row's label as painted (the leftmost text of that name).
  const Painted* label(const std::string& text) const {
    // The result points into the painted list, so use it before drawing another frame. Taking the
    // leftmost match keeps a value with the same words from being mistaken for the label.
    const Painted* best = nullptr;
    for (const Painted& entry : painted()) {
      if (entry.text == text && (best == nullptr || entry.position.x < best->position.x)) best = &entry;
    }
    return best;
  }

  // Whether the text is painted in the colour of a locked row.
  bool locked(const std::string& text) const {
    for (const Painted& entry : painted()) {
      if (entry.text == text && entry.colour == colour::locked) return true;
    }
    return false;
  }

  // The value of an information row: the text painted after its label.
  std::string info_value(const std::string& text) const {
    const std::vector<Painted>& all = painted();
    // Relies on paint order, not on position. The i + 1 bound covers both an empty list and a
    // label painted last, which has nothing after it.
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
      if (all[i].text == text) return all[i + 1].text;
    }
    // Returning the label in the text makes a failed comparison say which row was not found.
    return "<no row " + text + ">";
  }

  // The rightmost text painted on the labelled row.
  std::string value_of(const std::string& text) const {
    const Painted* row = label(text);
    if (row == nullptr) return "<no row " + text + ">";
    const Painted* value = nullptr;
    for (const Painted& entry : painted()) {
      // Texts less than a pixel apart in height count as one row. The label is told apart by
      // address, which works because both lookups walk the same painted list.
      if (&entry != row && std::fabs(entry.position.y - row->position.y) < 1.0f && entry.position.x > row->position.x &&
          (value == nullptr || entry.position.x > value->position.x)) {
        value = &entry;
      }
    }
    return value != nullptr ? value->text : "<no value>";
  }

  int count(const std::string& text) const {
    int n = 0;
    for (const Painted& entry : painted()) n += entry.text == text ? 1 : 0;
    return n;
  }

  // A key pressed through the layer's event filter.
  static void press_key(SDL_Scancode code, SDL_Keycode key = SDLK_UNKNOWN) {
    // Zeroes the event, so fields not set below are 0. Binding tests pass the scancode alone; the
    // Esc test passes the keycode as well.
    SDL_Event event{};
    event.type = SDL_EVENT_KEY_DOWN;
    event.key.scancode = code;
    event.key.key = key;
    event.key.down = true;
    layer().handle_event(event);
  }

  MenuState state_;
  // Storage for the profile that use_full_profile installs by address; it has to stay in place
  // until TearDown takes the profile out again.
  GameProfile profile_{};
  FrameHooks hooks_{};
  std::vector<const char*> set_names_;
};

TEST(ControlsPageRules, StepRules) {
  // Trigger profiles: 0..rows, wrapping.
  EXPECT_EQ(step_trigger_profile(1, 1, 1), 0);
  // The last argument is the number of profile rows, and 0 comes before them, so one row gives the
  // values 0 and 1: stepping down from 0 lands on 1. With three rows, 3 is still a valid value.
  EXPECT_EQ(step_trigger_profile(0, -1, 1), 1);
  EXPECT_EQ(step_trigger_profile(2, 1, 3), 3);
  // Gyro mode: Angle + level horizon is left, never entered.
  struct Case {
    int mode, step, to;
  };
  // Mode 1 can be left in both directions, but steps from 0 and 2 skip it: 0 goes to 2 and 2 goes
  // to 0 either way. A step of 0 keeps mode 1 as it is.
  for (const Case& c :
       {Case{1, 1, 2}, Case{1, -1, 0}, Case{0, 1, 2}, Case{0, -1, 2}, Case{2, 1, 0}, Case{2, -1, 0}, Case{1, 0, 1}}) {
    EXPECT_EQ(step_gyro_mode(c.mode, c.step), c.to) << c.mode << " " << c.step;
  }
  // The dead zone has to stay below full tilt: with full at 5, a dead zone of 12 drops to 4, while
  // 3 already fits and is kept.
  EXPECT_EQ(tilt_dead_zone_for_full(12, 5), 4);
  EXPECT_EQ(tilt_dead_zone_for_full(3, 5), 3);
}

TEST_F(ControlsPageTest, RightStickMouseAndTouchSwitchesLockTheirRows) {
  draw();
  EXPECT_EQ(info_value("Connected"), "No gamepad; the keyboard and mouse drive the game");
  for (const char* row :
       {"Analog camera", "Invert camera horizontally", "Invert camera vertically", "Mouse sensitivity",
        "Invert mouse horizontally", "D-pad", "Controls opacity", "Touch camera speed"}) {
    EXPECT_FALSE(locked(row)) << row;
  }
  // Camera: only the D-pad point is locked.
  EXPECT_TRUE(locked("Right stick D-pad point"));
  EXPECT_EQ(count("Right stick is not the D-pad"), 1);

  // What each value of the right stick setting locks: 1 takes the camera rows away and frees the
  // D-pad point, 2 locks both groups.
  struct Case {
    int right_stick;
    bool camera_locked, dpad_point_locked;
  };
  for (const Case& c : {Case{1, true, false}, Case{2, true, true}}) {
    // Written straight to the store, so the draw that follows is what brings the locks up to date.
    current_settings().right_stick = c.right_stick;
    draw();
    for (const char* row : {"Analog camera", "Invert camera horizontally", "Invert camera vertically"}) {
      EXPECT_EQ(locked(row), c.camera_locked) << row << " " << c.right_stick;
    }
    EXPECT_EQ(locked("Right stick D-pad point"), c.dpad_point_locked) << c.right_stick;
    EXPECT_EQ(count("Right stick is not the D-pad"), c.dpad_point_locked ? 1 : 0);
  }
  // The stick setting is still 2 here. A locked toggle has no room for its reason in the row, so
  // the reason follows the normal help on a new line.
  ASSERT_TRUE(focus("Turn the camera the other way left and right."));
  EXPECT_NE(layer().description.find("\nRight stick is not the camera"), std::string::npos) << layer().description;
  // A locked row can still take the focus, but a step on it must leave the setting alone.
  step(1);
  EXPECT_FALSE(current_settings().invert_camera_x);

  current_settings().mouse = false;
  current_settings().touch_controls = false;
  draw();
  for (const char* row : {"Mouse sensitivity", "Invert mouse horizontally", "Invert mouse vertically", "D-pad",
                          "Controls opacity", "Controls size", "Touch camera speed"}) {
    EXPECT_TRUE(locked(row)) << row;
  }
  EXPECT_EQ(count("Mouse is off"), 1);  // the slider paints its note; toggles show it as help
  // Opacity, size and touch camera speed paint the note; the D-pad toggle carries it in its help,
  // checked below.
  EXPECT_EQ(count("On-screen controls are off"), 3);
  ASSERT_TRUE(focus("Push the mouse forward"));
  EXPECT_NE(layer().description.find("\nMouse is off"), std::string::npos);
  ASSERT_TRUE(focus("A D-pad at the left edge"));
  EXPECT_NE(layer().description.find("\nOn-screen controls are off"), std::string::npos);
  // A step left would switch the toggle off if the row were not locked.
  step(-1);
  EXPECT_TRUE(current_settings().touch_dpad);
  // The switches themselves stay usable.
  ASSERT_TRUE(focus("A pad drawn over the game"));
  step(1);
  EXPECT_TRUE(current_settings().touch_controls);
  // The step has already reached the settings file, with no separate save.
  EXPECT_NE(settings_file().find("input.touch_controls=1"), std::string::npos);
}

TEST_F(ControlsPageTest, ConnectedNamesTheOpenGamepad) {
  ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_GAMEPAD)) << SDL_GetError();
  SDL_VirtualJoystickDesc desc;
  // Fills in the defaults of the description, so it has to run before the fields are set, or it
  // would wipe them.
  SDL_INIT_INTERFACE(&desc);
  desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
  desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
  desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
  desc.name = "Test pad";
  const SDL_JoystickID id = SDL_AttachVirtualJoystick(&desc);
  // SDL reports a failed attach with the id 0.
  ASSERT_NE(id, 0u) << SDL_GetError();
  SDL_Gamepad* pad = SDL_OpenGamepad(id);
  ASSERT_NE(pad, nullptr) << SDL_GetError();
  // The page gets its gamepad through this hook, so opening the pad with SDL is not enough for the
  // row to name it.
  layer().backend.gamepad = [pad] { return pad; };
  draw();
  EXPECT_EQ(info_value("Connected"), "Test pad");
  // The hook is cleared before the pad is closed, so nothing can fetch a closed handle through it.
  // The rest undoes the set-up in reverse: close, detach, quit.
  layer().backend.gamepad = nullptr;
  SDL_CloseGamepad(pad);
  SDL_DetachVirtualJoystick(id);
  SDL_QuitSubSystem(SDL_INIT_GAMEPAD);
}

TEST_F(ControlsPageTest, SlidersConvertTheStoredValues) {
  // Chosen to show how stored and displayed values differ: sensitivity is shown times ten, the
  // dead zone as a percentage, and the two speeds have fractions that tell truncating from
  // rounding.
  current_settings().mouse_sensitivity = 0.1f;
  current_settings().dead_zone = 0.15f;
  current_settings().camera_speed = 199.9f;
  current_settings().touch_camera_speed = 179.6f;
  draw();
  EXPECT_EQ(value_of("Mouse sensitivity"), "1.0x");
  EXPECT_EQ(value_of("Stick dead zone"), "15%");
  EXPECT_EQ(value_of("Camera speed"), "199 deg/s");      // truncated
  EXPECT_EQ(value_of("Touch camera speed"), "180 deg");  // rounded

  ASSERT_TRUE(focus("How far the left stick moves"));
  step(1);
  EXPECT_FLOAT_EQ(current_settings().dead_zone, 0.16f);
  EXPECT_NE(settings_file().find("input.dead_zone=0.16"), std::string::npos);
  ASSERT_TRUE(focus("How far the camera turns for mouse motion"));
  // The built-in profile has no aim test, so the help must not speak of aiming.
  // ProfileOnlyRowsNeedTheirHooks checks the opposite case.
  EXPECT_EQ(layer().description.find("While aiming"), std::string::npos);
  step(1);
  // One step is 0.1x as shown, which is 0.01 in the store.
  EXPECT_FLOAT_EQ(current_settings().mouse_sensitivity, 0.11f);
  EXPECT_EQ(value_of("Mouse sensitivity"), "1.1x");
  ASSERT_TRUE(focus("How strongly the on-screen controls"));
  step(-1);
  EXPECT_FLOAT_EQ(current_settings().touch_opacity, 0.45f);
  ASSERT_TRUE(focus("How fast the camera turns at full"));
  step(1);
  // The step starts from the displayed value, not the stored one: 199.9 is shown as 199, and 10
  // more gives 209, not 209.9.
  EXPECT_FLOAT_EQ(current_settings().camera_speed, 209.0f);
}

TEST_F(ControlsPageTest, TriggerProfileShowsACappedIndexAndWraps) {
  // The steps below count on a single profile row, which makes 0 and 1 the valid values.
  ASSERT_EQ(game_profile().trigger_profiles.size(), 1u);
  const std::string row_label = game_profile().trigger_profiles[0].label;
  // Past the end on purpose. It is shown as the last row, index 1, and a step right counts from
  // there: 1 wraps to 0, where counting from 5 would not.
  current_settings().trigger_profile = 5;
  ASSERT_TRUE(focus("What LT/RT (L2/R2) press."));
  EXPECT_NE(layer().description.find("Standard: L and R, like the shoulders. Unassigned: leaves"), std::string::npos);
  EXPECT_EQ(value_of("Trigger profile"), row_label);
  step(1);
  EXPECT_EQ(current_settings().trigger_profile, 0u);
  EXPECT_EQ(value_of("Trigger profile"), "Standard (L / R)");
  step(-1);
  EXPECT_EQ(current_settings().trigger_profile, 1u);
  step(-1);
  EXPECT_EQ(current_settings().trigger_profile, 0u);
  EXPECT_NE(settings_file().find("input.trigger_profile=standard"), std::string::npos);
}

TEST_F(ControlsPageTest, KeyCaptureMovesRemovesAndCancels) {
  layer().set_menu_mode(true);
  const gpu::KeyCode back_key = current_settings().bindings.keys[gpu::kActionStickDown][0];
  // Without a key to take away, the move checked below would prove nothing.
  ASSERT_NE(back_key, gpu::kNoKey);
  const std::string back_name = gpu::key_name(back_key);

  // The first binding row is "Move forward".
  ASSERT_TRUE(focus("Press a key or a mouse button to add it"));
  // Enter starts the capture on both sides: the page notes that it is waiting, and the layer is
  // armed to catch the next press.
  enter();
  ASSERT_TRUE(state_.capturing);
  EXPECT_TRUE(layer().capture_armed);
  EXPECT_EQ(value_of("Move forward"), "Press a key or a mouse button");

  // The key of "Move back" moves to "Move forward".
  press_key(static_cast<SDL_Scancode>(back_key));
  draw();
  EXPECT_FALSE(state_.capturing);
  const gpu::ActionKeys forward = current_settings().bindings.keys[gpu::kActionStickUp];
  // Either slot will do, since an action holds two keys and the test does not fix which one is
  // filled.
  EXPECT_TRUE(forward[0] == back_key || forward[1] == back_key);
  EXPECT_EQ(current_settings().bindings.keys[gpu::kActionStickDown], (gpu::ActionKeys{gpu::kNoKey, gpu::kNoKey}));
  EXPECT_EQ(value_of("Move back"), "None");
  EXPECT_NE(value_of("Move forward").find(back_name), std::string::npos);
  // The newline right after the equals sign shows that the saved list is empty; without it, a line
  // with keys would match too.
  EXPECT_NE(settings_file().find("input.bind.stick_down=\n"), std::string::npos);

  // The same key again leaves it.
  enter();
  press_key(static_cast<SDL_Scancode>(back_key));
  draw();
  const gpu::ActionKeys after = current_settings().bindings.keys[gpu::kActionStickUp];
  EXPECT_FALSE(after[0] == back_key || after[1] == back_key);

  // Esc and a gamepad button cancel and change nothing; so does a capture
  // the layer dropped.
  const gpu::KeyBindings before = current_settings().bindings;
  enter();
  press_key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE);
  draw();
  EXPECT_FALSE(state_.capturing);
  enter();
  // Sent through the same filter as the keys, since an armed capture has to end on a gamepad press
  // too, without binding it.
  SDL_Event pad{};
  pad.type = SDL_EVENT_GAMEPAD_BUTTON_DOWN;
  pad.gbutton.button = SDL_GAMEPAD_BUTTON_SOUTH;
  layer().handle_event(pad);
  draw();
  EXPECT_FALSE(state_.capturing);
  enter();
  // Plays the layer dropping the capture by itself. The page has to notice at its next draw, or it
  // would wait for a key that no longer comes.
  layer().capture_armed = false;
  draw();
  EXPECT_FALSE(state_.capturing);
  EXPECT_EQ(current_settings().bindings, before);
  // The row must also leave its prompt and show its keys again.
  EXPECT_EQ(value_of("Move forward"), gpu::format_action_keys(before.keys[gpu::kActionStickUp]));
}

TEST_F(ControlsPageTest, ClassicLayoutAndRestoreDefaults) {
  // Comes first because set_switch resets the settings, which would undo edits made before it.
  set_switch("FARROW_PAD_DEADZONE", "0.3");
  ASSERT_FLOAT_EQ(current_settings().dead_zone, 0.3f);
  draw();
  EXPECT_TRUE(shows("Set by FARROW_PAD_DEADZONE"));
  ASSERT_TRUE(focus("The keys of earlier versions"));
  enter();
  EXPECT_EQ(current_settings().bindings, gpu::base_key_bindings());

  // A reference to the live settings, so the checks after the restore read the new values through
  // it. The edits cover several groups of the page plus one key that belongs elsewhere.
  Settings& s = current_settings();
  s.mouse = false;
  s.touch_opacity = 0.8f;
  s.name = "Someone";
  s.right_stick = 2;
  s.tilt_full = 20.0f;
  s.jump_button = 4;
  s.volume = 40;  // another page's key
  ASSERT_TRUE(focus("Every gamepad, keyboard, mouse, touch and name setting back to how "));
  enter();
  const Settings& defaults = default_settings();
  // The environment switch outranks the defaults, so the restore leaves 0.3 in place.
  EXPECT_FLOAT_EQ(s.dead_zone, 0.3f);
  EXPECT_EQ(s.mouse, defaults.mouse);
  EXPECT_FLOAT_EQ(s.touch_opacity, defaults.touch_opacity);
  EXPECT_EQ(s.name, defaults.name);
  EXPECT_EQ(s.right_stick, 0);
  EXPECT_FLOAT_EQ(s.tilt_full, 12.0f);
  EXPECT_EQ(s.jump_button, 1);
  // The restore is limited to the control settings, so the volume keeps its 40.
  EXPECT_EQ(s.volume, 40u);
  EXPECT_EQ(s.bindings, defaults.bindings);
  // The restored values are written to the file as well, not just held in memory.
  EXPECT_NE(settings_file().find("input.mouse=1"), std::string::npos);
}

TEST_F(ControlsPageTest, NameRowsFollowTheNameSwitch) {
  draw();
  EXPECT_EQ(value_of("When the game asks for a name"), "On-screen keyboard");
  EXPECT_FALSE(locked("Player name"));
  set_switch("FARROW_OSK_TEXT", "Ada");
  draw();
  EXPECT_EQ(value_of("When the game asks for a name"), "Use the name below");
  EXPECT_TRUE(shows("Set by FARROW_OSK_TEXT"));
  // The switch decides both the way of asking and the name itself, so both rows are locked.
  EXPECT_TRUE(locked("When the game asks for a name"));
  EXPECT_TRUE(locked("Player name"));
  EXPECT_EQ(current_settings().name, "Ada");
}

TEST_F(ControlsPageTest, ProfileOnlyRowsNeedTheirHooks) {
  const char* const kRows[] = {"Swap sticks in first person", "Disable camera follow", "Aim speed", "Tilt controls",
                               "Jump (L and R together)"};
  draw();
  for (const char* row : kRows) EXPECT_FALSE(shows(row)) << row;
  // These camera rows need none of the added hooks and must stay when the others are absent.
  EXPECT_TRUE(shows("Analog camera"));
  EXPECT_TRUE(shows("Camera speed"));

  use_full_profile();
  draw();
  for (const char* row : kRows) EXPECT_TRUE(shows(row)) << row;
  // "Disable camera follow" shows the key's inverse.
  EXPECT_EQ(switch_word("Disable camera follow")->text, "Off");
  ASSERT_TRUE(focus("Off, the camera swings round"));
  // A step right turns the row on, and since the row is the inverse of the setting, camera_follow
  // becomes false.
  step(1);
  EXPECT_FALSE(current_settings().camera_follow);
  EXPECT_EQ(switch_word("Disable camera follow")->text, "On");
  // The analog camera off locks both speeds.
  current_settings().analog_camera = false;
  draw();
  EXPECT_EQ(count("Analog camera is off"), 2);
  ASSERT_TRUE(focus("How far the camera turns for mouse motion"));
  // The sentence appears because this profile has an aim test, even though that test returns
  // false.
  EXPECT_NE(layer().description.find("While aiming, the mouse is slowed"), std::string::npos);
}

TEST_F(ControlsPageTest, TiltRowsLocksAndSteps) {
  use_full_profile();
  draw();
  // Off: rows 3 to 6, 8 and 9 locked, no reading rows, Jump button usable.
  for (const char* row : {"Gyro mode", "Full tilt at", "Tilt dead zone", "Invert tilt", "Re-centre tilt"}) {
    EXPECT_TRUE(locked(row)) << row;
  }
  EXPECT_FALSE(locked("Tilt with motion"));
  EXPECT_FALSE(locked("Jump button"));
  EXPECT_FALSE(shows("Level horizon limit"));
  EXPECT_FALSE(shows("Motion from"));
  EXPECT_FALSE(shows("Tilted now"));
  // Painted by the choice, the two sliders and the action; toggles show it
  // as help.
  EXPECT_EQ(count("Tilt with motion is off"), 4);
  // Angle + level horizon brings in one more row, locked like the others, so the count of notes
  // rises from 4 to 5.
  current_settings().tilt_mode = 1;
  draw();
  EXPECT_TRUE(locked("Level horizon limit"));
  EXPECT_EQ(count("Tilt with motion is off"), 5);
  ASSERT_TRUE(focus("One gamepad button that presses L and R"));
  // The jump button does not depend on tilt, so it can be changed while tilt is off: from its
  // default of 1 to 2.
  step(1);
  EXPECT_EQ(current_settings().jump_button, 2);
  EXPECT_EQ(value_of("Jump button"), "South face button");
  ASSERT_TRUE(focus("Tilt the gamepad, or the phone itself"));
  EXPECT_NE(layer().description.find("or a phone. Hold it like a wheel."), std::string::npos);
  step(1);
  ASSERT_TRUE(current_settings().tilt);
  EXPECT_NE(settings_file().find("input.tilt=1"), std::string::npos);
  EXPECT_EQ(count("Tilt with motion is off"), 0);

  // Gyro mode: 1 right to 2, 1 left to 0, then between 0 and 2.
  ASSERT_TRUE(focus("Angle: how far the device"));
  EXPECT_EQ(value_of("Gyro mode"), "Angle + level horizon");
  step(1);
  EXPECT_EQ(current_settings().tilt_mode, 2);
  EXPECT_FALSE(shows("Level horizon limit"));
  // Set directly, because stepping can leave this mode but cannot get back to it.
  current_settings().tilt_mode = 1;
  step(-1);
  EXPECT_EQ(current_settings().tilt_mode, 0);
  step(-1);
  EXPECT_EQ(current_settings().tilt_mode, 2);
  step(-1);
  EXPECT_EQ(current_settings().tilt_mode, 0);
  EXPECT_NE(settings_file().find("input.tilt_mode=angle"), std::string::npos);

  // Full tilt down to 5 pulls a dead zone of 12 down to 4.
  current_settings().tilt_full = 12.0f;
  current_settings().tilt_dead_zone = 12.0f;
  ASSERT_TRUE(focus("Sensitivity: how far"));
  // More presses than the way from 12 down to 5 takes in whole degrees, so the last ones push
  // against the lower end and must not go below it.
  for (int i = 0; i < 10; ++i) step(-1);
  EXPECT_FLOAT_EQ(current_settings().tilt_full, 5.0f);
  EXPECT_FLOAT_EQ(current_settings().tilt_dead_zone, 4.0f);
  EXPECT_EQ(value_of("Tilt dead zone"), "4 deg");
}

TEST_F(ControlsPageTest, TiltReadingFromTheDeviceSensors) {
  use_full_profile();
  current_settings().tilt = true;
  // Static because the hooks below are lambdas without captures; they can use these variables but
  // not ordinary locals.
  static float roll = 0.0f;
  static std::uint64_t now = 1;
  // Statics keep their values if the test runs again in the same process, so both are set anew
  // here.
  roll = 0.0f;
  now = 1;
  // Reports an accelerometer and no gyro, so the reading has to come from gravity alone.
  gpu::tilt_hooks().open_device_sensors = [](bool& accel, bool& gyro, std::string& text) {
    accel = true;
    gyro = false;
    text = "Test accelerometer (accelerometer)";
  };
  gpu::tilt_hooks().read_device_sensor = [](SDL_SensorType type, float(&v)[3]) {
    if (type != SDL_SENSOR_ACCEL) return false;
    constexpr float kDegree = 3.14159265f / 180.0f;
    // Gravity of 9.81 turned by roll: level gives (0, 9.81, 0), and 3.5 degrees gives about
    // (-0.60, 9.79, 0). A positive roll makes x negative.
    v[0] = -std::sin(roll * kDegree) * 9.81f;
    v[1] = std::cos(roll * kDegree) * 9.81f;
    v[2] = 0.0f;
    return true;
  };
  // Time moves 16 ms with each call, about one frame at 60 Hz, so the test neither sleeps nor
  // depends on the machine's speed.
  gpu::tilt_hooks().now_ns = [] { return now += 16'000'000; };

  draw();
  EXPECT_EQ(info_value("Motion from"), "This device: Test accelerometer (accelerometer)");
  EXPECT_EQ(info_value("Tilted now"), "+0.0 deg");
  roll = 3.5f;
  // The reading may take several frames to settle, so this draws until the text matches, up to 600
  // frames. The check after the loop is what fails if it never gets there.
  for (int i = 0; i < 600 && info_value("Tilted now") != "+3.5 deg"; ++i) draw();
  EXPECT_EQ(info_value("Tilted now"), "+3.5 deg");
  // Re-centring takes the hold now as level.
  ASSERT_TRUE(focus("Makes however the device is held now"));
  enter();
  for (int i = 0; i < 600 && info_value("Tilted now") != "+0.0 deg"; ++i) draw();
  EXPECT_EQ(info_value("Tilted now"), "+0.0 deg");
  // The centre is now at 3.5, so a roll of -2.0 reads as -2.0 - 3.5 = -5.5. Against the old centre
  // it would read -2.0.
  roll = -2.0f;
  for (int i = 0; i < 600 && info_value("Tilted now") != "-5.5 deg"; ++i) draw();
  EXPECT_EQ(info_value("Tilted now"), "-5.5 deg");
}

TEST_F(ControlsPageTest, StartUpFillsTheSlots) {
  // The slots have to hold a function before they are used: the menu reaches the page and the
  // touch drawing through them.
  EXPECT_TRUE(static_cast<bool>(menu_screens().controls_page));
  EXPECT_TRUE(static_cast<bool>(menu_screens().draw_touch_overlay));
  // The Controls tab draws the page.
  draw();
  EXPECT_TRUE(shows("Restore control defaults"));
  // Without a renderer the touch drawing has no layout and draws nothing,
  // but the driver still opens its frame for it.
  current_settings().menu_hint_seen = true;
  // With the hint marked as seen and no touch controls visible, there is no reason to open an
  // overlay frame. Making the controls visible is the one change before the second call.
  EXPECT_FALSE(overlay());
  layer().backend.touch_controls_visible = [] { return true; };
  EXPECT_TRUE(overlay());
}

// ---- The on-screen gamepad ----

class TouchOverlayTest : public MenuTest {
 protected:
  // Nine buttons, the d-pad at (150, 550) with R 100, the stick at
  // (300, 500) with S 80; nothing touched.
  static gpu::TouchControls layout() {
    gpu::TouchControls c;
    const gpu::TouchCircle circles[9] = {{1100, 500, 40}, {1160, 560, 40}, {1100, 620, 40},
                                         {1040, 560, 40}, {60, 60, 35},    {1220, 60, 35},
                                         {700, 60, 25},   {580, 60, 25},   {640, 60, 20}};
    // The position in the array is the button's number, so reordering the circles would change
    // which button sits where.
    for (int i = 0; i < 9; ++i) c.button_circles[static_cast<std::size_t>(i)] = circles[i];
    c.dpad_enabled = true;
    c.dpad_x = 150;
    c.dpad_y = 550;
    c.dpad_radius = 100;
    // Only the radius is set here; TheKnobFollowsTheStick sets the origin along with the finger.
    c.stick_radius = 80;
    c.width = 1280;
    c.height = 720;
    return c;
  }

  // The background vertices of one frame that draws the overlay.
  std::vector<ImDrawVert> drawn(const gpu::TouchControls& c, float opacity) {
    // The list is read between begin_frame and end_frame, and the vertices are copied, because
    // Dear ImGui reuses the background list for the next frame.
    layer().begin_frame();
    draw_touch_overlay(c, opacity);
    const ImDrawList* list = ImGui::GetBackgroundDrawList();
    std::vector<ImDrawVert> vertices(list->VtxBuffer.begin(), list->VtxBuffer.end());
    layer().end_frame();
    return vertices;
  }

  // Compares the whole packed colour, alpha included. The transparent outer vertices that Dear
  // ImGui adds for smooth edges have alpha 0, so they drop out and the solid shape is left.
  static std::vector<ImVec2> of_colour(const std::vector<ImDrawVert>& vertices, ImU32 colour) {
    std::vector<ImVec2> points;
    for (const ImDrawVert& v : vertices) {
      if (v.col == colour) points.push_back(v.pos);
    }
    return points;
  }
};

TEST_F(TouchOverlayTest, OpacityIsClampedToATenthAndOne) {
  struct Case {
    float opacity;
    int alpha;
  };
  // Opacity 0 is raised to 0.1, and 25.5 rounds to 26; 2 is cut to 1, giving 255; 0.5 gives 127.5,
  // rounded to 128.
  for (const Case& c : {Case{0.0f, 26}, Case{2.0f, 255}, Case{0.5f, 128}}) {
    const std::vector<ImDrawVert> vertices = drawn(layout(), c.opacity);
    // The triangle symbol at alpha 1, the idle disc at 0.3.
    EXPECT_FALSE(of_colour(vertices, IM_COL32(64, 224, 176, c.alpha)).empty()) << c.opacity;
    // The same clamp, then the disc's own 0.3: for opacity 0 that is 0.1 * 0.3 * 255 = 7.65, so
    // alpha 8; for 0.5 it is 38.
    const int disc = static_cast<int>(std::lround(std::min(1.0f, std::max(0.1f, c.opacity)) * 0.3f * 255.0f));
    EXPECT_FALSE(of_colour(vertices, IM_COL32(0, 0, 0, disc)).empty()) << c.opacity;
    for (const ImDrawVert& v : vertices) {
      // Alpha is the top byte of the colour, so the shift leaves it alone. No part of the drawing
      // may be stronger than the clamped opacity.
      const int a = static_cast<int>(v.col >> IM_COL32_A_SHIFT);
      EXPECT_LE(a, c.alpha) << c.opacity;
    }
  }
}

TEST_F(TouchOverlayTest, APressedDiagonalLightsTwoArms) {
  gpu::TouchControls c = layout();
  c.touches[0].active = true;
  c.touches[0].kind = gpu::kTouchDpad;
  c.touches[0].x = 150 + 60;
  c.touches[0].y = 550 - 60;
  // The finger is 60 right of and 60 above the centre, as y grows downwards. That is about 85
  // away, inside the radius of 100, and sets two direction bits.
  ASSERT_EQ(c.dpad_buttons(), 0x30);
  const std::vector<ImVec2> lit = of_colour(drawn(c, 1.0f), IM_COL32(0, 0, 0, 140));
  ASSERT_FALSE(lit.empty());
  // Half the width of an arm. With the centre at (150, 550), the up arm spans x 119 to 181 and y
  // 450 to 519, the right arm x 181 to 250 and y 519 to 581; the checks allow one pixel more.
  const float g = 31.0f;
  bool up = false, right = false;
  for (const ImVec2& p : lit) {
    const bool in_up = p.x >= 150 - g - 1 && p.x <= 150 + g + 1 && p.y >= 450 - 1 && p.y <= 550 - g + 1;
    const bool in_right = p.x >= 150 + g - 1 && p.x <= 250 + 1 && p.y >= 550 - g - 1 && p.y <= 550 + g + 1;
    EXPECT_TRUE(in_up || in_right) << p.x << " " << p.y;
    // Remembers that each arm was seen. The bounds check alone would also pass with a single lit
    // arm.
    up = up || in_up;
    right = right || in_right;
  }
  EXPECT_TRUE(up);
  EXPECT_TRUE(right);
}

TEST_F(TouchOverlayTest, TheKnobFollowsTheStick) {
  struct Case {
    float finger_dx;
    ImVec2 knob;
  };
  // A finger 80 from the origin is at the full stick radius and takes the knob to x 380; a finger
  // on the origin leaves it at 300.
  for (const Case& c : {Case{80.0f, ImVec2(380, 500)}, Case{0.0f, ImVec2(300, 500)}}) {
    gpu::TouchControls controls = layout();
    controls.stick.active = true;
    controls.stick.origin_x = 300;
    controls.stick.origin_y = 500;
    controls.stick.x = 300 + c.finger_dx;
    controls.stick.y = 500;
    const std::vector<ImVec2> knob = of_colour(drawn(controls, 1.0f), IM_COL32(255, 255, 255, 153));
    // Also keeps the averages below from dividing by zero.
    ASSERT_FALSE(knob.empty());
    // The vertices lie evenly around the knob's rim, so their average is its centre.
    ImVec2 sum(0, 0);
    for (const ImVec2& p : knob) {
      sum.x += p.x;
      sum.y += p.y;
    }
    EXPECT_NEAR(sum.x / knob.size(), c.knob.x, 0.5f) << c.finger_dx;
    EXPECT_NEAR(sum.y / knob.size(), c.knob.y, 0.5f) << c.finger_dx;
  }
}

TEST_F(TouchOverlayTest, WithoutDpadAndStickOnlyTheButtonsAreDrawn) {
  gpu::TouchControls c = layout();
  c.dpad_enabled = false;
  const std::vector<ImDrawVert> vertices = drawn(c, 1.0f);
  ASSERT_FALSE(vertices.empty());
  for (const ImDrawVert& v : vertices) {
    bool on_button = false;
    for (const gpu::TouchCircle& b : c.button_circles) {
      // Leaves room for what is drawn just outside the circle: a radius of 40 reaches 53, the
      // smallest, 20, reaches 28. Any vertex of a d-pad or stick would fall outside all nine.
      const float reach = b.radius * 1.25f + 3.0f;
      on_button = on_button || std::hypot(v.pos.x - b.x, v.pos.y - b.y) <= reach;
    }
    EXPECT_TRUE(on_button) << v.pos.x << " " << v.pos.y;
  }
  // A pressed button gets its white inner disc.
  c.touches[0].active = true;
  // The d-pad is still off and the stick untouched, so a vertex in this white has to come from the
  // pressed button.
  c.touches[0].kind = gpu::kTouchButton;
  c.touches[0].button = gpu::kTouchCircle;
  c.touches[0].pressed = true;
  EXPECT_FALSE(of_colour(drawn(c, 1.0f), IM_COL32(255, 255, 255, 89)).empty());
}

}  // namespace
}  // namespace velmora::ui::testing
