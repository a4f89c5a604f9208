// The event pump and the pad sampling on a plain window of SDL's dummy video
// driver, without Vulkan: keys held through the script keys (pushed key
// events do not change SDL's keyboard state), events pushed into SDL's
// queue, gamepads as SDL virtual joysticks of this process, and the window's
// focus and minimised flags through the renderer's window-flags query.

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/stop_request.h"
#include "base/switches.h"
#include "core/game_profile.h"
#include "gpu/pad_sampling.h"
#include "gpu/renderer_impl.h"
#include "gpu/renderer_settings.h"
#include "test_environment.h"

namespace velmora::gpu {
namespace {

using Impl = VulkanRenderer::Impl;

// The settings and window flags the renderer sees in a case.
InputSettings g_input;
// With focus as the default, a pump captures the pointer. Cases that need it free set this to 0
// before their first pump.
SDL_WindowFlags g_flags = SDL_WINDOW_INPUT_FOCUS;
int g_toggles = 0;
int g_saves = 0;
// The state the fake fullscreen query flips and returns. No real window changes its mode.
bool g_fullscreen = false;

std::uint32_t confirm_bit() { return game_profile().confirm_button == 1 ? kPadCross : kPadCircle; }
// XOR with both face bits removes the confirm bit and leaves its partner: when confirm is cross,
// cross ^ (circle | cross) is circle.
std::uint32_t other_bit() { return confirm_bit() ^ (kPadCircle | kPadCross); }

// Fixture that stands in for the renderer's surroundings. The queries installed in SetUp read the
// globals above at each call, so a case changes settings or window flags by assigning a global and
// pumping again. Most cases call start() first, since the window and the first look for gamepads
// come from there.
class EventPump : public ::testing::Test {
 protected:
  void SetUp() override {
    // The driver must be chosen before start() creates the window, because SDL reads this variable
    // when its video subsystem starts.
    testing_support::set_environment("SDL_VIDEO_DRIVER", "dummy");
    g_input = InputSettings{};
    g_input.bindings = KeyBindings{};
    g_input.touch_dpad = false;
    g_flags = SDL_WINDOW_INPUT_FOCUS;
    g_toggles = g_saves = 0;
    g_fullscreen = false;
    // The lambdas capture nothing and read the globals, so a later assignment to g_input or
    // g_flags takes effect without installing the query again.
    renderer_queries().input = [] { return g_input; };
    renderer_queries().window_flags = [](SDL_Window*) { return g_flags; };
    renderer_queries().toggle_fullscreen = [] {
      ++g_toggles;
      g_fullscreen = !g_fullscreen;
      return g_fullscreen;
    };
    renderer_queries().save_settings = [] { ++g_saves; };
    // Joysticks are up before the window exists, so a case can attach a device first and let
    // start() find it. SDL counts subsystem starts, and the quit in TearDown matches this one.
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_JOYSTICK)) << SDL_GetError();
  }

  void TearDown() override {
    // A stop request outlives a case that failed before clearing it, and would make every pump of
    // the next case report the window gone.
    clear_stop_request();
    // The renderer goes down while the virtual devices still exist. After that the fixture closes
    // its own handles, and then detaches the devices.
    impl.shutdown();
    // The jump button case installs a profile that is a local of its test body, so the override
    // must not survive into the next case.
    set_game_profile_for_testing(nullptr);
    for (SDL_Joystick* j : opened) SDL_CloseJoystick(j);
    for (SDL_JoystickID id : attached) SDL_DetachVirtualJoystick(id);
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
  }

  // Creates the window and returns what was printed on the way, such as the line about missing
  // gamepads. GoogleTest allows one stdout capture at a time, so this must not be called inside
  // another capture.
  std::string start() {
    std::string error;
    ::testing::internal::CaptureStdout();
    const bool ok = impl.init_window_for_testing(error);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok) << error;
    return out;
  }

  // A virtual joystick; a gamepad has every gamepad axis and button in
  // SDL's order.
  SDL_Joystick* attach(const char* name, bool gamepad = true) {
    SDL_VirtualJoystickDesc desc;
    // Clears the description and fills in its version field, which SDL checks on attaching. It has
    // to come before the other fields are set.
    SDL_INIT_INTERFACE(&desc);
    desc.type = gamepad ? SDL_JOYSTICK_TYPE_GAMEPAD : SDL_JOYSTICK_TYPE_UNKNOWN;
    // With the full counts in SDL's order, a gamepad axis or button constant doubles as the
    // joystick index, which is how the cases pass SDL_GAMEPAD_AXIS_LEFTX to the joystick calls.
    desc.naxes = gamepad ? SDL_GAMEPAD_AXIS_COUNT : 2;
    desc.nbuttons = gamepad ? SDL_GAMEPAD_BUTTON_COUNT : 2;
    desc.name = name;
    const SDL_JoystickID id = SDL_AttachVirtualJoystick(&desc);
    EXPECT_NE(id, 0u) << SDL_GetError();
    attached.push_back(id);
    // The fixture holds its own handle beside the one the renderer opens, because the virtual axis
    // and button setters need an open joystick. Values set through it show up at SDL's next
    // joystick update, so cases pump after setting them.
    SDL_Joystick* j = SDL_OpenJoystick(id);
    EXPECT_NE(j, nullptr) << SDL_GetError();
    opened.push_back(j);
    return j;
  }

  // Unplugs a device in the middle of a case. The id is read while the handle is still valid, and
  // both lists forget the device so that TearDown does not close or detach it a second time.
  void detach(SDL_Joystick* j) {
    const SDL_JoystickID id = SDL_GetJoystickID(j);
    SDL_CloseJoystick(j);
    std::erase(opened, j);
    SDL_DetachVirtualJoystick(id);
    std::erase(attached, id);
  }

  // For cases where the pump may report the window gone: returns that answer and drops the output,
  // where pump() expects an open window and returns the output.
  bool pump_events_quietly() {
    ::testing::internal::CaptureStdout();
    const bool open = impl.pump_events();
    ::testing::internal::GetCapturedStdout();
    return open;
  }

  std::string pump() {
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(impl.pump_events());
    return ::testing::internal::GetCapturedStdout();
  }

  // Queues an event without handling it; the next pump does that, so several pushes can share one
  // pump. The event is taken by value, so setting the window id leaves the caller's copy alone.
  // Key events need a window, hence start() before them.
  void push(SDL_Event e) {
    if (e.type >= SDL_EVENT_KEY_DOWN && e.type <= SDL_EVENT_KEY_UP) e.key.windowID = SDL_GetWindowID(impl.window);
    ASSERT_TRUE(SDL_PushEvent(&e)) << SDL_GetError();
  }

  // Sets the key code but no scancode, and no key-up follows. That is enough for the shortcut
  // keys, while bound pad keys are held through script_keys instead.
  void push_key(SDL_Keycode key, bool repeat = false) {
    SDL_Event e{};
    e.type = SDL_EVENT_KEY_DOWN;
    e.key.key = key;
    e.key.down = true;
    e.key.repeat = repeat;
    push(e);
  }

  // x and y are fractions of the window from 0 to 1, as SDL reports fingers, so pixel positions
  // must be divided by the window size. Reusing the finger number ties a motion to its earlier
  // press.
  void push_finger(SDL_EventType type, std::uint64_t finger, float x, float y) {
    SDL_Event e{};
    e.type = type;
    e.tfinger.touchID = 1;
    e.tfinger.fingerID = finger;
    e.tfinger.x = x;
    e.tfinger.y = y;
    push(e);
  }

  // Replaces both slots of an action, leaving the first one empty so that a default key there
  // cannot press it too.
  void bind(std::uint8_t action, SDL_Scancode key) { g_input.bindings.keys[action] = {kNoKey, static_cast<KeyCode>(key)}; }

  Impl impl;
  std::vector<SDL_JoystickID> attached;
  std::vector<SDL_Joystick*> opened;
};

// ---- Sticks ----

TEST(StickDeadZone, RescalesPastTheZoneAndWritesNothingInside) {
  const PadConfig config;
  struct Case {
    float x;
    bool written;
    std::uint8_t byte;
  };
  // The expected bytes fit a zone of 0.15 whose remainder is stretched over the full range: 0.575
  // gives (0.575 - 0.15) / 0.85 = 0.5, and 128 + 0.5 * 127 = 191.5, cut to 191. The edge itself,
  // 0.15, still counts as inside.
  for (const Case& c : {Case{0.1f, false, 0}, Case{0.15f, false, 0}, Case{1.0f, true, 255}, Case{-1.0f, true, 1},
                        Case{0.575f, true, 191}}) {
    // 77 is neither the centre nor an expected result, so finding it afterwards proves the byte
    // was not written.
    std::uint8_t x = 77;
    std::uint8_t y = 77;
    apply_stick_dead_zone(config, c.x, 0.0f, x, y);
    EXPECT_EQ(x, c.written ? c.byte : 77) << c.x;
    // Past the zone both axes are written, so a centred y becomes 128 and not 77.
    EXPECT_EQ(y, c.written ? 128 : 77) << c.x;
  }
}

TEST_F(EventPump, GamepadLeftStickPassesItsDeadZone) {
  start();
  SDL_Joystick* j = attach("Test Pad");
  pump();
  struct Case {
    Sint16 raw;
    std::uint8_t byte;
  };
  // The same curve from raw values: 3277 is about 0.1 and stays centred, 18841 is about 0.575 and
  // gives 191. -32768 lies one step past -32767 and must still end at 1 without wrapping. The last
  // 0 shows that the stick returns to the centre.
  for (const Case& c : {Case{3277, 128}, Case{32767, 255}, Case{-32768, 1}, Case{18841, 191}, Case{0, 128}}) {
    SDL_SetJoystickVirtualAxis(j, SDL_GAMEPAD_AXIS_LEFTX, c.raw);
    pump();
    EXPECT_EQ(impl.pad.left_x, c.byte) << c.raw;
    EXPECT_EQ(impl.pad.left_y, 128) << c.raw;
  }
}

TEST_F(EventPump, KeyboardAndGamepadSticksAdd) {
  start();
  bind(kActionStickLeft, SDL_SCANCODE_A);
  bind(kActionStickRight, SDL_SCANCODE_D);
  pump();
  impl.script_keys[SDL_SCANCODE_A] = true;
  impl.script_keys[SDL_SCANCODE_D] = true;
  pump();
  // Opposite keys cancel out to the centre, whichever was pressed first.
  EXPECT_EQ(impl.pad.left_x, 0x80);
  impl.script_keys[SDL_SCANCODE_D] = false;
  pump();
  EXPECT_EQ(impl.pad.left_x, 1);
  impl.script_keys[SDL_SCANCODE_A] = false;
  impl.script_keys[SDL_SCANCODE_D] = true;
  SDL_Joystick* j = attach("Test Pad");
  // Full left on the gamepad against the right key: the two deflections of -127 and +127 add up to
  // 0, so the byte is 128.
  SDL_SetJoystickVirtualAxis(j, SDL_GAMEPAD_AXIS_LEFTX, -32768);
  pump();
  ASSERT_NE(impl.gamepad, nullptr);
  pump();
  EXPECT_EQ(impl.pad.left_x, 128);
}

TEST_F(EventPump, CameraKeysStayWhileTheRightStickIsCentred) {
  start();
  bind(kActionCameraLeft, SDL_SCANCODE_J);
  bind(kActionCameraDown, SDL_SCANCODE_K);
  SDL_Joystick* j = attach("Test Pad");
  pump();
  ASSERT_NE(impl.gamepad, nullptr);
  impl.script_keys[SDL_SCANCODE_J] = true;
  impl.script_keys[SDL_SCANCODE_K] = true;
  pump();
  EXPECT_EQ(impl.pad.right_x, 1);
  EXPECT_EQ(impl.pad.right_y, 255);
  // Outside the dead zone the gamepad's stick replaces the keys.
  SDL_SetJoystickVirtualAxis(j, SDL_GAMEPAD_AXIS_RIGHTX, 32767);
  pump();
  EXPECT_EQ(impl.pad.right_x, 255);
  // K is still held, yet y is centred: the stick replaces the keys on both axes together, even
  // when just one of its axes is deflected.
  EXPECT_EQ(impl.pad.right_y, 128);
}

TEST_F(EventPump, TriggerPressesOnlyAboveItsThreshold) {
  start();
  SDL_Joystick* j = attach("Test Pad");
  pump();
  ASSERT_NE(impl.gamepad, nullptr);
  SDL_SetJoystickVirtualAxis(j, SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 16000);
  SDL_SetJoystickVirtualAxis(j, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 16000);
  pump();
  // The value is read back because SDL maps the joystick axis onto the trigger's own range of 0 to
  // 32767, so it need not be the 16000 set above. The thresholds are then built around what the
  // renderer will see.
  const Sint16 left = SDL_GetGamepadAxis(impl.gamepad, SDL_GAMEPAD_AXIS_LEFT_TRIGGER);
  ASSERT_GT(left, 0);
  // A threshold equal to the reading must not press. One raw step lower, the same reading does,
  // which pins the comparison to strictly greater.
  g_input.trigger = static_cast<float>(left) / 32767.0f;
  pump();
  EXPECT_EQ(impl.pad.buttons & (kPadL | kPadR), 0u);
  g_input.trigger = static_cast<float>(left - 1) / 32767.0f;
  pump();
  EXPECT_EQ(impl.pad.buttons & (kPadL | kPadR), kPadL | kPadR);
}

// In this mode each axis is judged alone: 0.4 to the right presses nothing while 0.61 upwards
// presses up, and with both at 0.61 the two directions combine. The camera bytes stay centred
// because the stick no longer feeds them.
TEST_F(EventPump, RightStickAsDpadPressesPastItsZone) {
  start();
  g_input.right_stick = 1;
  SDL_Joystick* j = attach("Test Pad");
  pump();
  ASSERT_NE(impl.gamepad, nullptr);
  SDL_SetJoystickVirtualAxis(j, SDL_GAMEPAD_AXIS_RIGHTX, 13000);  // 0.4
  SDL_SetJoystickVirtualAxis(j, SDL_GAMEPAD_AXIS_RIGHTY, -20000);  // -0.61
  pump();
  EXPECT_EQ(impl.pad.buttons, kPadUp);
  EXPECT_EQ(impl.pad.right_x, 128);
  SDL_SetJoystickVirtualAxis(j, SDL_GAMEPAD_AXIS_RIGHTX, -20000);
  pump();
  EXPECT_EQ(impl.pad.buttons, kPadUp | kPadLeft);
}

// ---- Gamepads ----

TEST_F(EventPump, GamepadConnectsWithItsFaceButtons) {
  start();
  SDL_Joystick* j = attach("Test Pad");
  const std::string out = pump();
  EXPECT_NE(out.find("[pad] Test Pad connected; confirm (" +
                     std::string(game_profile().confirm_button == 1 ? "cross" : "circle") +
                     ") on the east button, right stick as camera\n"),
            std::string::npos)
      << out;
  SDL_SetJoystickVirtualButton(j, SDL_GAMEPAD_BUTTON_EAST, true);
  pump();
  EXPECT_EQ(impl.pad.buttons, confirm_bit());
  SDL_SetJoystickVirtualButton(j, SDL_GAMEPAD_BUTTON_EAST, false);
  SDL_SetJoystickVirtualButton(j, SDL_GAMEPAD_BUTTON_SOUTH, true);
  pump();
  EXPECT_EQ(impl.pad.buttons, other_bit());
  // Switching the layout while south is held changes its meaning at the next pump, with no new
  // press or connection.
  g_input.confirm_south = true;
  pump();
  EXPECT_EQ(impl.pad.buttons, confirm_bit());
  SDL_SetJoystickVirtualButton(j, SDL_GAMEPAD_BUTTON_SOUTH, false);
  SDL_SetJoystickVirtualButton(j, SDL_GAMEPAD_BUTTON_EAST, true);
  pump();
  EXPECT_EQ(impl.pad.buttons, other_bit());
}

// The jump button of a game with the extra action (here L and R together),
// for every choice and both confirm layouts: that button gives the jump's
// buttons and nothing of its own, alone and among the others, and every
// other face keeps its own button.
TEST_F(EventPump, JumpButtonGivesOnlyTheJumpAndTheOtherFacesKeepTheirs) {
  static constexpr ExtraAction kJump{kPadL, kPadR, 0, nullptr};
  // A copy of the current profile with the extra action added, so everything else, the confirm
  // button included, stays as the other helpers read it.
  GameProfile profile = game_profile();
  profile.extra_action = &kJump;
  set_game_profile_for_testing(&profile);
  start();
  SDL_Joystick* j = attach("Test Pad");
  pump();
  const struct {
    SDL_GamepadButton button;
    const char* name;
  } kButtons[] = {{SDL_GAMEPAD_BUTTON_LEFT_STICK, "L3"},
                  {SDL_GAMEPAD_BUTTON_SOUTH, "south"},
                  {SDL_GAMEPAD_BUTTON_EAST, "east"},
                  {SDL_GAMEPAD_BUTTON_WEST, "west"},
                  {SDL_GAMEPAD_BUTTON_NORTH, "north"}};
  // What a button gives when it is not the jump button.
  const auto own = [](SDL_GamepadButton button, bool confirm_south) -> std::uint32_t {
    switch (button) {
      case SDL_GAMEPAD_BUTTON_SOUTH:
        return confirm_south ? confirm_bit() : other_bit();
      case SDL_GAMEPAD_BUTTON_EAST:
        return confirm_south ? other_bit() : confirm_bit();
      case SDL_GAMEPAD_BUTTON_WEST:
        return kPadSquare;
      case SDL_GAMEPAD_BUTTON_NORTH:
        return kPadTriangle;
      default:
        return 0;  // L3 has no button of its own
    }
  };
  const struct {
    std::int32_t setting;
    SDL_GamepadButton button;
  } kJumps[] = {{0, SDL_GAMEPAD_BUTTON_INVALID}, {1, SDL_GAMEPAD_BUTTON_LEFT_STICK}, {2, SDL_GAMEPAD_BUTTON_SOUTH},
                {3, SDL_GAMEPAD_BUTTON_EAST},    {4, SDL_GAMEPAD_BUTTON_WEST},       {5, SDL_GAMEPAD_BUTTON_NORTH}};
  // Two layouts times six settings. Setting 0 means no jump button, so there L3 gives nothing and
  // all four faces keep their own.
  for (const bool confirm_south : {false, true}) {
    for (const auto& jump : kJumps) {
      SCOPED_TRACE("jump button " + std::to_string(jump.setting) +
                   (confirm_south ? ", confirm south" : ", confirm east"));
      g_input.confirm_south = confirm_south;
      g_input.jump_button = jump.setting;
      // Collects what the single presses gave, for the check with everything held. With setting 2
      // and confirm east, south gives L and R, so the sum is L, R, confirm, square and triangle,
      // and the other face bit must be missing.
      std::uint32_t all = 0;
      for (const auto& b : kButtons) {
        const std::uint32_t expected = b.button == jump.button ? kPadL | kPadR : own(b.button, confirm_south);
        all |= expected;
        SDL_SetJoystickVirtualButton(j, b.button, true);
        pump();
        EXPECT_EQ(impl.pad.buttons, expected) << b.name;
        SDL_SetJoystickVirtualButton(j, b.button, false);
        pump();
        EXPECT_EQ(impl.pad.buttons, 0u) << b.name;
      }
      for (const auto& b : kButtons) SDL_SetJoystickVirtualButton(j, b.button, true);
      pump();
      EXPECT_EQ(impl.pad.buttons, all) << "all together";
      for (const auto& b : kButtons) SDL_SetJoystickVirtualButton(j, b.button, false);
      // Lets the release through before the next setting, so that no held button carries over.
      pump();
    }
  }
}

TEST_F(EventPump, SecondGamepadWaitsUntilTheFirstIsUnplugged) {
  start();
  SDL_Joystick* first = attach("First Pad");
  EXPECT_NE(pump().find("[pad] First Pad connected"), std::string::npos);
  attach("Second Pad");
  // No output at all: the second pad is neither opened nor announced while the first is in use.
  EXPECT_EQ(pump(), "");
  EXPECT_STREQ(SDL_GetGamepadName(impl.gamepad), "First Pad");
  detach(first);
  const std::string out = pump();
  // One pump both drops the lost pad and takes the waiting one, and the messages must come in that
  // order.
  EXPECT_NE(out.find("[pad] gamepad disconnected\n[pad] Second Pad connected"), std::string::npos) << out;
  ASSERT_NE(impl.gamepad, nullptr);
  EXPECT_STREQ(SDL_GetGamepadName(impl.gamepad), "Second Pad");
}

TEST_F(EventPump, WithoutGamepadsTheKeyboardIsAnnounced) {
  const std::string out = start();
  EXPECT_NE(out.find("[pad] no gamepad connected, keyboard only\n"), std::string::npos) << out;
}

TEST_F(EventPump, JoystickWithoutMappingIsIgnored) {
  // Attached before start() so that the first look for devices finds it. With two axes, two
  // buttons and an unknown type, SDL has no gamepad mapping for it.
  attach("Plain Stick", false);
  const std::string out = start();
  EXPECT_NE(out.find("[pad] Plain Stick has no gamepad mapping, ignored\n"), std::string::npos) << out;
  // A joystick was found, even if unusable, so the line about no connected gamepad must not be
  // printed as well.
  EXPECT_EQ(out.find("no gamepad connected"), std::string::npos) << out;
  EXPECT_EQ(impl.gamepad, nullptr);
}

// ---- Event rules ----

TEST_F(EventPump, OnlyStrongStickMotionHidesTheTouchControls) {
  start();
  pump();
  push_finger(SDL_EVENT_FINGER_DOWN, 5, 0.6f, 0.3f);
  pump();
  ASSERT_TRUE(impl.touch_in_use);
  SDL_Event e{};
  e.type = SDL_EVENT_GAMEPAD_AXIS_MOTION;
  // The limit is on the size of the deflection: 16000 either way is still treated as noise, 16001
  // counts as use.
  e.gaxis.value = -16000;
  push(e);
  pump();
  EXPECT_TRUE(impl.touch_in_use);
  e.gaxis.value = 16001;
  push(e);
  pump();
  EXPECT_FALSE(impl.touch_in_use);
  // Hiding the controls also drops the finger that was down, so it cannot go on steering unseen.
  EXPECT_FALSE(impl.touch.touches[0].active);
}

TEST_F(EventPump, MouseButtonsCountOnlyWhileCaptured) {
  start();
  g_flags = 0;  // no focus: the pointer is free
  pump();
  ASSERT_FALSE(impl.pointer_captured);
  SDL_Event e{};
  e.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
  e.button.which = 1;
  e.button.button = SDL_BUTTON_RIGHT;
  push(e);
  pump();
  EXPECT_EQ(impl.mouse_buttons, 0u);
  // Set by hand, as if pressed before the pointer was freed. The bit is the SDL button number
  // itself, so right, 3, is 1 << 3, not SDL's own mask of 1 << 2.
  impl.mouse_buttons = 1u << SDL_BUTTON_RIGHT;
  // Releases count without capture too; otherwise a button let go after the focus was lost would
  // stay held.
  e.type = SDL_EVENT_MOUSE_BUTTON_UP;
  push(e);
  pump();
  EXPECT_EQ(impl.mouse_buttons, 0u);
  // Captured, the button reaches a binding.
  g_flags = SDL_WINDOW_INPUT_FOCUS;
  g_input.bindings.keys[kActionSquare] = {kNoKey, kMouseRight};
  // Capture is taken by a pump, so it has to be in place before the press is queued.
  pump();
  ASSERT_TRUE(impl.pointer_captured);
  e.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
  push(e);
  pump();
  EXPECT_EQ(impl.pad.buttons, kPadSquare);
}

TEST_F(EventPump, ScriptMouseAloneMovesWhileAScriptRuns) {
  start();
  g_flags = 0;
  impl.script_active = true;
  pump();
  ASSERT_TRUE(impl.pointer_captured);  // the script's mouse counts without focus
  SDL_Event e{};
  e.type = SDL_EVENT_MOUSE_MOTION;
  e.motion.which = 1;
  e.motion.xrel = 5.0f;
  // While the script runs, the 5 from the ordinary mouse is dropped. The script's two events of 3
  // and -2 add up within one pump to 6 and -4.
  push(e);
  e.motion.which = kScriptMouseId;
  e.motion.xrel = 3.0f;
  e.motion.yrel = -2.0f;
  push(e);
  push(e);
  pump();
  EXPECT_FLOAT_EQ(impl.mouse_motion.x, 6.0f);
  EXPECT_FLOAT_EQ(impl.mouse_motion.y, -4.0f);
}

TEST_F(EventPump, FullscreenKeyTogglesAndSavesOncePerPress) {
  start();
  int hook_calls = 0;
  // The hook claims every event, yet fullscreen must still toggle. The repeats reach the hook as
  // well, giving three calls, but toggle nothing.
  impl.event_hook = [&hook_calls](const SDL_Event& e) {
    if (e.type == SDL_EVENT_KEY_DOWN) ++hook_calls;
    return true;  // the UI consumes everything
  };
  push_key(SDLK_F11);
  push_key(SDLK_F11, true);
  push_key(SDLK_F11, true);
  pump();
  EXPECT_EQ(g_toggles, 1);
  EXPECT_EQ(g_saves, 1);
  EXPECT_TRUE(g_fullscreen);
  EXPECT_EQ(hook_calls, 3);
  push_key(SDLK_F11);
  pump();
  EXPECT_EQ(g_toggles, 2);
  EXPECT_EQ(g_saves, 2);
  EXPECT_FALSE(g_fullscreen);
}

TEST_F(EventPump, OverlayKeyNeedsTheOverlayAndAnUnconsumedKey) {
  start();
  push_key(SDLK_F3);
  pump();
  EXPECT_FALSE(impl.overlay_visible);
  impl.overlay_available = true;
  push_key(SDLK_F3);
  pump();
  EXPECT_TRUE(impl.overlay_visible);
  push_key(SDLK_F3, true);
  pump();
  EXPECT_TRUE(impl.overlay_visible);
  impl.event_hook = [](const SDL_Event&) { return true; };
  push_key(SDLK_F3);
  pump();
  // Had the consumed press got through, it would have hidden the overlay again, so staying visible
  // is the proof.
  EXPECT_TRUE(impl.overlay_visible);
}

TEST_F(EventPump, ScreenshotKeyAsksForOneWindowCapture) {
  const std::filesystem::path data =
      std::filesystem::temp_directory_path() / ("event_pump_shots_" + std::to_string(::getpid()));
  renderer_queries().data_directory = [data] { return data; };
  start();
  // This window has no swapchain to set the usage, so the flag that lets an image be copied out is
  // set by hand.
  impl.swapchain_usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  push_key(SDLK_F12, true);
  pump();
  EXPECT_TRUE(impl.capture_path.empty());
  push_key(SDLK_F12);
  pump();
  const std::string first = impl.capture_path;
  // rfind with position 0 looks for the prefix at the very start only, so 0 means the path begins
  // with it.
  EXPECT_EQ(first.rfind((data / "screenshots" / "screenshot-").string(), 0), 0u) << first;
  EXPECT_TRUE(first.ends_with(".png")) << first;
  push_key(SDLK_F12);  // one is pending: nothing more
  pump();
  EXPECT_EQ(impl.capture_path, first);
  std::error_code ignored;
  // The error code overload does not throw, so a failed clean-up cannot fail the case.
  std::filesystem::remove_all(data, ignored);
}

TEST_F(EventPump, CloseRequestEndsThePump) {
  start();
  SDL_Event e{};
  e.type = SDL_EVENT_QUIT;
  push(e);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(impl.pump_events());
  // The second call has no event left to read and must still answer false: the close is
  // remembered.
  EXPECT_FALSE(impl.pump_events());
  ::testing::internal::GetCapturedStdout();
}

// SIGINT and SIGTERM reach the pump through the program's one handler (SDL,
// whose window this is, puts none over it): the pump then reports the
// window gone, as after a close request, so every loop that takes events
// (the flip, the paused menu, the setup pages) ends.
TEST_F(EventPump, AStopSignalEndsThePump) {
  install_stop_request_handlers();
  start();
  EXPECT_TRUE(pump_events_quietly());
  for (const int signal_number : {SIGINT, SIGTERM}) {
    // Without a handler, the default action of either signal would end the test process. raise()
    // returns after the handler has run, so the next pump already sees the request.
    install_stop_request_handlers();
    ASSERT_EQ(::raise(signal_number), 0);
    EXPECT_FALSE(pump_events_quietly()) << signal_number;
    // The stop is kept apart from the window's own closing, which is why clearing the request lets
    // the pump report an open window again.
    EXPECT_FALSE(impl.window_closed) << signal_number;
    clear_stop_request();
    EXPECT_TRUE(pump_events_quietly()) << signal_number;
  }
  remove_stop_request_handlers();
}

// ---- Game input and capture ----

TEST_F(EventPump, DisabledGameInputGivesANeutralPad) {
  start();
  bind(kActionCross, SDL_SCANCODE_K);
  bind(kActionStickUp, SDL_SCANCODE_W);
  pump();
  push_finger(SDL_EVENT_FINGER_DOWN, 9, 0.6f, 0.3f);
  impl.script_keys[SDL_SCANCODE_K] = true;
  impl.script_keys[SDL_SCANCODE_W] = true;
  pump();
  EXPECT_EQ(impl.pad.buttons, kPadCross);
  EXPECT_EQ(impl.pad.left_y, 1);
  ASSERT_TRUE(impl.touch.touches[0].active);
  impl.set_game_input_enabled(false);
  // Checked before any pump: disabling input drops the fingers at once.
  EXPECT_FALSE(impl.touch.touches[0].active);
  pump();
  EXPECT_EQ(impl.pad.buttons, 0u);
  EXPECT_EQ(impl.pad.left_x, 0x80);
  EXPECT_EQ(impl.pad.left_y, 0x80);
  EXPECT_EQ(impl.pad.right_x, 0x80);
  EXPECT_EQ(impl.pad.right_y, 0x80);
  // Back on with CROSS still held: hidden until released once.
  impl.set_game_input_enabled(true);
  pump();
  EXPECT_EQ(impl.pad.buttons, 0u);
  // Holding back applies to the buttons; the stick key W, held just as long, counts again
  // immediately.
  EXPECT_EQ(impl.pad.left_y, 1);
  impl.script_keys[SDL_SCANCODE_K] = false;
  pump();
  impl.script_keys[SDL_SCANCODE_K] = true;
  pump();
  EXPECT_EQ(impl.pad.buttons, kPadCross);
}

TEST_F(EventPump, MinimisingReleasesThePointerAndRestoringHoldsButtonsBack) {
  start();
  bind(kActionCross, SDL_SCANCODE_K);
  pump();
  ASSERT_TRUE(impl.pointer_captured);
  g_flags = SDL_WINDOW_INPUT_FOCUS | SDL_WINDOW_MINIMIZED;
  pump();
  EXPECT_FALSE(impl.pointer_captured);
  // Pressed while minimised, the key still reaches the pad. The same press then vanishes on
  // restoring, because taking the pointer again hides buttons already held until they are
  // released.
  impl.script_keys[SDL_SCANCODE_K] = true;
  pump();
  EXPECT_EQ(impl.pad.buttons, kPadCross);
  g_flags = SDL_WINDOW_INPUT_FOCUS;
  pump();
  EXPECT_TRUE(impl.pointer_captured);
  EXPECT_EQ(impl.pad.buttons, 0u);
  impl.script_keys[SDL_SCANCODE_K] = false;
  pump();
  impl.script_keys[SDL_SCANCODE_K] = true;
  pump();
  EXPECT_EQ(impl.pad.buttons, kPadCross);
}

// ---- Touch ----

TEST_F(EventPump, TouchButtonsStickAndDragReachThePad) {
  start();
  pump();
  int w = 0;
  int h = 0;
  ASSERT_TRUE(SDL_GetWindowSize(impl.window, &w, &h));
  const float fw = static_cast<float>(w);
  const float fh = static_cast<float>(h);
  // This first finger brings up the on-screen controls, so the circles read below are laid out. It
  // stays down and later serves as the look drag.
  push_finger(SDL_EVENT_FINGER_DOWN, 1, 0.6f, 0.3f);
  pump();
  ASSERT_TRUE(impl.touch_in_use);
  // The cross button.
  const TouchCircle cross = impl.touch.button_circles[kTouchCross];
  ASSERT_GT(cross.radius, 0.0f);
  // The circles are in window pixels and finger positions are fractions, hence the division.
  push_finger(SDL_EVENT_FINGER_DOWN, 2, cross.x / fw, cross.y / fh);
  // The stick: down on the left, then a full deflection to the right.
  push_finger(SDL_EVENT_FINGER_DOWN, 3, 0.2f, 0.3f);
  // The stick is centred where its finger went down. Moving two radii away goes beyond its reach,
  // so the byte must stop at 255.
  push_finger(SDL_EVENT_FINGER_MOTION, 3, 0.2f + 2.0f * impl.touch.stick_radius / fw, 0.3f);
  pump();
  EXPECT_EQ(impl.pad.buttons, kPadCross);
  EXPECT_EQ(impl.pad.left_x, 255);
  EXPECT_EQ(impl.pad.left_y, 128);
  // The look drag, in window heights on both axes.
  push_finger(SDL_EVENT_FINGER_MOTION, 1, 0.6f + 48.0f / fw, 0.3f - 24.0f / fh);
  pump();
  const LookMotion drag = impl.touch_camera_drag;
  EXPECT_NEAR(drag.x, 48.0f / fh, 1e-4f);
  EXPECT_NEAR(drag.y, -24.0f / fh, 1e-4f);
  // A key press hides the on-screen gamepad again.
  push_key(SDLK_A);
  pump();
  EXPECT_FALSE(impl.touch_in_use);
  // The fingers on cross and stick were never lifted, so hiding the controls has to let go of what
  // they held.
  EXPECT_EQ(impl.pad.buttons, 0u);
  EXPECT_EQ(impl.pad.left_x, 128);
}

// ---- Switches ----

TEST_F(EventPump, AutoConfirmPressesOnTheFirstEighthOfItsPeriod) {
  start();
  const std::uint32_t k = confirm_bit();
  struct Case {
    const char* value;
    std::uint64_t period;
  };
  // With 60, the button is down on frames 0 to 6, then 60 to 66 and 120 to 126, since 60 / 8 is 7
  // in whole numbers. 7 is too short to have a whole eighth, and abc is no number; both leave the
  // switch off, marked here by period 0.
  for (const Case& c : {Case{"60", 60}, Case{"7", 0}, Case{"abc", 0}}) {
    ::setenv("FARROW_AUTO_CONFIRM", c.value, 1);
    // The switches are read from the environment once and cached, so each change needs a reset,
    // including the one after unsetenv that protects later cases.
    reset_cached_switches();
    for (std::uint64_t frame = 0; frame < 130; ++frame) {
      impl.frame_number = frame;
      // Sampled directly without a pump, with the frame number set by hand, so the result depends
      // on nothing but that number.
      impl.sample_pad(true);
      // The test for 0 comes first, as it also guards the remainder against a division by zero.
      const bool expected = c.period != 0 && frame % c.period <= 6;
      EXPECT_EQ(impl.pad.buttons, expected ? k : 0u) << c.value << " frame " << frame;
    }
  }
  ::unsetenv("FARROW_AUTO_CONFIRM");
  reset_cached_switches();
}

TEST_F(EventPump, PadTraceShowsChangesOnly) {
  ::setenv("FARROW_TRACE_PAD", "1", 1);
  reset_cached_switches();
  start();
  bind(kActionCross, SDL_SCANCODE_K);
  g_flags = 0;  // keep the pointer free: no capture line
  EXPECT_EQ(pump(), "");
  impl.script_keys[SDL_SCANCODE_K] = true;
  // The line comes with the change and, at the next pump with the key still held, does not come
  // again.
  EXPECT_EQ(pump(), "[pad] buttons 0x4000 analog 128,128 right 128,128\n");
  EXPECT_EQ(pump(), "");
  g_flags = SDL_WINDOW_INPUT_FOCUS;
  impl.script_keys[SDL_SCANCODE_K] = false;
  // Capture is settled before the pad is sampled, which fixes the order of the two lines.
  EXPECT_EQ(pump(), "[pad] pointer captured\n[pad] buttons 0x0 analog 128,128 right 128,128\n");
  ::unsetenv("FARROW_TRACE_PAD");
  reset_cached_switches();
}

// ---- A real window ----

// On this process's Xvfb the window's own flags decide: once the window has
// the keyboard focus the pointer is captured in relative mouse mode, unless
// the game waits for a frame; and an active script leaves the real pointer
// free.
TEST(EventPumpOnX11, FocusCapturesThePointerInRelativeMode) {
  FARROW_REQUIRE_WINDOW();
  Impl impl;
  std::string error;
  ::testing::internal::CaptureStdout();
  const bool ok = impl.init_window_for_testing(error);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok) << error;
  SDL_ShowWindow(impl.window);
  SDL_RaiseWindow(impl.window);
  bool focused = false;
  // Focus is granted by the X server some time after the request, and arrives as an event, so the
  // loop keeps pumping until the flag shows.
  for (int i = 0; i < 500 && !focused; ++i) {  // at most about 5 s
    ASSERT_TRUE(impl.pump_events());
    focused = (SDL_GetWindowFlags(impl.window) & SDL_WINDOW_INPUT_FOCUS) != 0;
    if (!focused) SDL_Delay(10);
  }
  if (!focused) {
    // GTEST_SKIP returns from the test, so the window has to be shut down first.
    impl.shutdown();
    GTEST_SKIP() << "the X server gave the window no focus";
  }
  // No pump runs between seeing the focus and this check: the pump that took the focus event must
  // capture the pointer itself.
  EXPECT_TRUE(impl.pointer_captured);
  EXPECT_TRUE(SDL_GetWindowRelativeMouseMode(impl.window));
  // While the game shows no frame the pointer is free; the flip's pump
  // takes it again.
  impl.waiting_for_frame = true;
  ASSERT_TRUE(impl.pump_events());
  EXPECT_FALSE(impl.pointer_captured);
  EXPECT_FALSE(SDL_GetWindowRelativeMouseMode(impl.window));
  impl.waiting_for_frame = false;
  ASSERT_TRUE(impl.pump_events());
  EXPECT_TRUE(impl.pointer_captured);
  EXPECT_TRUE(SDL_GetWindowRelativeMouseMode(impl.window));
  // Each condition is switched on alone and off again, so that the next check depends on one
  // cause. While the UI holds the input, the pointer is free for it.
  impl.ui_capture = true;
  ASSERT_TRUE(impl.pump_events());
  EXPECT_FALSE(impl.pointer_captured);
  EXPECT_FALSE(SDL_GetWindowRelativeMouseMode(impl.window));
  impl.ui_capture = false;
  impl.script_active = true;
  ASSERT_TRUE(impl.pump_events());
  // The two answers part here: the pump treats the pointer as captured so that the script's mouse
  // counts, while SDL's relative mode stays off.
  EXPECT_TRUE(impl.pointer_captured);
  EXPECT_FALSE(SDL_GetWindowRelativeMouseMode(impl.window));
  impl.shutdown();
}

// ---- Without a renderer ----

TEST(InputWithoutRenderer, AnswersDefaults) {
  // Never initialised, so the setters called before the queries have nothing to act on. The
  // queries must then still give a centred pad, no motion and an empty touch layout, and the pump
  // must say there is no window.
  VulkanRenderer renderer;
  EXPECT_FALSE(renderer.pump_events());
  renderer.sample_input();
  renderer.set_script_key(4, true);
  renderer.set_game_input_enabled(false);
  renderer.set_input_script_active(true);
  const PadState pad = renderer.pad_state();
  EXPECT_EQ(pad.buttons, 0u);
  EXPECT_EQ(pad.left_x, 0x80);
  EXPECT_EQ(renderer.take_mouse_motion().x, 0.0f);
  EXPECT_EQ(renderer.take_touch_camera_drag().y, 0.0f);
  EXPECT_FALSE(renderer.take_touch_menu_tap());
  EXPECT_FALSE(renderer.touch_controls_visible());
  EXPECT_EQ(renderer.touch_layout().width, 0.0f);
}

}  // namespace
}  // namespace velmora::gpu
