// Gamepads and pad sampling: finding, opening and replacing the one gamepad
// the renderer reads, and turning keys, mouse buttons, the gamepad, the
// on-screen controls and the script's keys into one PadState per sample.
// A sample works on fixed state and allocates nothing.

#include "gpu/pad_sampling.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "base/env.h"
#include "base/switches.h"
#include "core/game_profile.h"
#include "gpu/renderer_impl.h"
#include "gpu/tilt.h"

namespace velmora::gpu {

namespace {

CachedFlag trace_pad_flag("TRACE_PAD");

// An unset variable and text that does not begin with a number both give 0, which sample_pad takes
// as no automatic confirm.
std::uint64_t read_auto_confirm() {
  const char* text = env_value("AUTO_CONFIRM");
  if (text == nullptr) return 0;
  return std::strtoull(text, nullptr, 10);
}

CachedSwitch<std::uint64_t> auto_confirm_switch(read_auto_confirm);

// The confirm button of the game and the other of circle and cross.
std::uint32_t confirm_bit() { return game_profile().confirm_button == 1 ? kPadCross : kPadCircle; }

// Brings an SDL axis into -1 to 1. SDL reports sticks from -32768 to 32767, so the lowest value
// divides to slightly below -1 and needs the clamp; a trigger gives 0 to 1.
float axis_value(SDL_Gamepad* gamepad, SDL_GamepadAxis axis) {
  return std::clamp(static_cast<float>(SDL_GetGamepadAxis(gamepad, axis)) / 32767.0f, -1.0f, 1.0f);
}

// Turns -1 to 1 into a byte with 128 as the centre, dropping the fraction of the scaled offset. 1
// gives 255, -1 gives 1, and 0.5 gives 191 because 63.5 is cut to 63.
std::uint8_t stick_byte(float scaled) {
  const int value = 128 - static_cast<int>(std::trunc(scaled * -127.0f));
  return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

void pad_message(const std::string& text) { std::cout << "[pad] " << text << '\n' << std::flush; }

}  // namespace

// Takes its values from the settings passed in, except the trace flag, which comes from the
// environment switch.
PadConfig pad_config(const InputSettings& s) {
  PadConfig c;
  c.dead_zone = s.dead_zone;
  c.trigger = s.trigger;
  c.trigger_profile = s.trigger_profile;
  c.right_stick_zone = s.right_stick_zone;
  c.right_stick = static_cast<std::uint32_t>(s.right_stick);
  c.invert_camera_x = s.invert_camera_x;
  c.invert_camera_y = s.invert_camera_y;
  c.confirm_south = s.confirm_south;
  c.jump_button = static_cast<std::uint32_t>(s.jump_button);
  c.trace = trace_pad_flag.get();
  return c;
}

PadConfig pad_config() { return pad_config(input_settings()); }

// Treats the stick as one vector, so the dead zone is a circle and the direction is kept. Within
// it the outputs are left untouched, so the caller must put the resting or fallback bytes there
// first. With a dead zone of 0.2, x 0.6 and y 0 become 0.5 and 0, which is 191 and 128.
void apply_stick_dead_zone(const PadConfig& config, float x, float y, std::uint8_t& out_x, std::uint8_t& out_y) {
  const float d = std::sqrt(x * x + y * y);
  const float dz = config.dead_zone;
  // Also keeps the division by d below from meeting zero when the dead zone is 0 and the stick is
  // centred.
  if (d <= dz) return;
  // The travel outside the dead zone is stretched to start at 0, so there is no jump at its edge.
  // The cap holds corners to length 1: x and y both at 1 come out as about 0.707 each, byte 217.
  const float s = std::min(1.0f, (d - dz) / (1.0f - dz)) / d;
  out_x = stick_byte(s * x);
  out_y = stick_byte(s * y);
}

// The period in frames. sample_pad presses confirm during the first eighth of each period: 80
// means frames 0 to 9 of every 80, while a value below 8 never presses because the eighth rounds
// down to 0.
std::uint64_t auto_confirm_period() { return auto_confirm_switch.get(); }

// ---- Gamepads ----

void VulkanRenderer::Impl::open_gamepad(SDL_JoystickID id) {
  // On failure the members stay as they were, which lets open_first_gamepad go on to the next id.
  SDL_Gamepad* opened = SDL_OpenGamepad(id);
  if (opened == nullptr) {
    pad_message(std::string("SDL_OpenGamepad failed: ") + SDL_GetError());
    return;
  }
  gamepad = opened;
  // Kept so that on_gamepad_added can recognise a second announcement of the same device.
  gamepad_id = id;
  select_tilt_gamepad(opened);
  const char* name = SDL_GetGamepadName(opened);
  const PadConfig config = pad_config();
  const char* stick = config.right_stick == 0 ? "as camera" : config.right_stick == 1 ? "as D-pad" : "off";
  pad_message(std::string(name != nullptr ? name : "gamepad") + " connected; confirm (" +
              (game_profile().confirm_button == 1 ? "cross" : "circle") + ") on the " +
              (config.confirm_south ? "south" : "east") + " button, right stick " + stick);
}

void VulkanRenderer::Impl::close_gamepad() {
  // The tilt code must let go of the handle before SDL closes it; a different gamepad selected
  // there is left alone.
  if (gamepad != nullptr && tilt_state().gamepad == gamepad) select_tilt_gamepad(nullptr);
  if (gamepad != nullptr) SDL_CloseGamepad(gamepad);
  gamepad = nullptr;
  gamepad_id = 0;
}

// Opens the first gamepad SDL can open. The rest only explains in the log why there is none.
void VulkanRenderer::Impl::open_first_gamepad() {
  int count = 0;
  if (SDL_JoystickID* ids = SDL_GetGamepads(&count)) {
    for (int i = 0; i < count && gamepad == nullptr; ++i) open_gamepad(ids[i]);
    // SDL hands the id array over to the caller, so it is freed here whether or not a gamepad
    // opened.
    SDL_free(ids);
  }
  if (gamepad != nullptr) return;
  int joysticks = 0;
  SDL_JoystickID* ids = SDL_GetJoysticks(&joysticks);
  if (ids != nullptr) {
    for (int i = 0; i < joysticks; ++i) {
      // A device with a mapping was already tried above, and its failure to open already reported.
      if (SDL_IsGamepad(ids[i])) continue;
      const char* name = SDL_GetJoystickNameForID(ids[i]);
      pad_message(std::string(name != nullptr ? name : "joystick") + " has no gamepad mapping, ignored");
    }
    SDL_free(ids);
  } else {
    // A failed listing counts as no joysticks, so the keyboard-only message still appears.
    joysticks = 0;
  }
  if (joysticks == 0) pad_message("no gamepad connected, keyboard only");
}

void VulkanRenderer::Impl::on_gamepad_added(SDL_JoystickID id) {
  // SDL may announce a gamepad twice (as a joystick and again once its
  // mapping is made); the open one stays as it is.
  if (gamepad != nullptr && id == gamepad_id) return;
  if (gamepad != nullptr) {
    const char* name = SDL_GetGamepadNameForID(id);
    // The input script's own gamepad replaces a physical one; any other
    // gamepad stays unread while the first one is there.
    if (name == nullptr || std::strcmp(name, "Velmora input script") != 0) return;
    // open_gamepad overwrites the handle without closing it, so the old one has to go first.
    close_gamepad();
  }
  open_gamepad(id);
}

// ---- Sampling ----

void VulkanRenderer::Impl::read_gamepad(const InputSettings& settings, std::uint32_t& buttons, std::int32_t& left_x,
                                        std::int32_t& left_y) {
  // Needs an open gamepad. Buttons and left stick offsets are added to what the caller collected,
  // but the right stick goes straight into pad, where sample_pad has already put the keys' values.
  const PadConfig config = pad_config(settings);
  const GameProfile& profile = game_profile();
  SDL_Gamepad* g = gamepad;
  auto down = [g](SDL_GamepadButton b) { return SDL_GetGamepadButton(g, b); };

  // 1. The jump button, only for a game with the extra action.
  SDL_GamepadButton jump = SDL_GAMEPAD_BUTTON_INVALID;
  // Without the extra action jump stays invalid, so every face button keeps its ordinary role in
  // step 2.
  if (profile.extra_action != nullptr) {
    switch (config.jump_button) {
      case 1: jump = SDL_GAMEPAD_BUTTON_LEFT_STICK; break;
      case 2: jump = SDL_GAMEPAD_BUTTON_SOUTH; break;
      case 3: jump = SDL_GAMEPAD_BUTTON_EAST; break;
      case 4: jump = SDL_GAMEPAD_BUTTON_WEST; break;
      case 5: jump = SDL_GAMEPAD_BUTTON_NORTH; break;
      default: break;
    }
    if (jump != SDL_GAMEPAD_BUTTON_INVALID && down(jump)) {
      buttons |= profile.extra_action->left_buttons | profile.extra_action->right_buttons;
    }
  }

  // 2. Buttons.
  const std::uint32_t k = confirm_bit();
  // The exclusive or picks whichever of circle and cross is not the confirm button.
  const std::uint32_t other = k ^ (kPadCircle | kPadCross);
  if (down(SDL_GAMEPAD_BUTTON_DPAD_UP)) buttons |= kPadUp;
  if (down(SDL_GAMEPAD_BUTTON_DPAD_RIGHT)) buttons |= kPadRight;
  if (down(SDL_GAMEPAD_BUTTON_DPAD_DOWN)) buttons |= kPadDown;
  if (down(SDL_GAMEPAD_BUTTON_DPAD_LEFT)) buttons |= kPadLeft;
  if (down(SDL_GAMEPAD_BUTTON_LEFT_SHOULDER)) buttons |= kPadL;
  if (down(SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER)) buttons |= kPadR;
  if (down(SDL_GAMEPAD_BUTTON_START)) buttons |= kPadStart;
  if (down(SDL_GAMEPAD_BUTTON_BACK)) buttons |= kPadSelect;
  // A face button chosen for jumping gives up its ordinary role, here and in the next three lines;
  // otherwise one press would do both.
  if (jump != SDL_GAMEPAD_BUTTON_NORTH && down(SDL_GAMEPAD_BUTTON_NORTH)) buttons |= kPadTriangle;
  if (jump != SDL_GAMEPAD_BUTTON_WEST && down(SDL_GAMEPAD_BUTTON_WEST)) buttons |= kPadSquare;
  if (jump != SDL_GAMEPAD_BUTTON_SOUTH && down(SDL_GAMEPAD_BUTTON_SOUTH)) buttons |= config.confirm_south ? k : other;
  if (jump != SDL_GAMEPAD_BUTTON_EAST && down(SDL_GAMEPAD_BUTTON_EAST)) buttons |= config.confirm_south ? other : k;

  // 3. Triggers.
  std::uint32_t left_mask = kPadL;
  std::uint32_t right_mask = kPadR;
  // Profiles count from 1. 0 or a number past the table keeps plain L and R, and the test has to
  // come before the subtraction used as an index.
  if (config.trigger_profile >= 1 && config.trigger_profile <= profile.trigger_profiles.size()) {
    const TriggerProfile& row = profile.trigger_profiles[config.trigger_profile - 1];
    left_mask = row.left_buttons;
    right_mask = row.right_buttons;
  }
  if (axis_value(g, SDL_GAMEPAD_AXIS_LEFT_TRIGGER) > config.trigger) buttons |= left_mask;
  if (axis_value(g, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER) > config.trigger) buttons |= right_mask;

  // 4. The right stick.
  float rx = axis_value(g, SDL_GAMEPAD_AXIS_RIGHTX);
  float ry = axis_value(g, SDL_GAMEPAD_AXIS_RIGHTY);
  // As a D-pad each axis is tested alone, so a diagonal can press two directions. SDL's y axis
  // grows downwards, hence up for negative values. Any setting other than 0 and 1 leaves the right
  // stick unread.
  if (config.right_stick == 1) {
    const float zone = config.right_stick_zone;
    if (rx < -zone) buttons |= kPadLeft;
    if (rx > zone) buttons |= kPadRight;
    if (ry < -zone) buttons |= kPadUp;
    if (ry > zone) buttons |= kPadDown;
  } else if (config.right_stick == 0) {
    if (config.invert_camera_x) rx = -rx;
    if (config.invert_camera_y) ry = -ry;
    // Inside the dead zone pad keeps the bytes from the keys, so camera keys still work while the
    // stick rests; outside it the stick replaces them.
    apply_stick_dead_zone(config, rx, ry, pad.right_x, pad.right_y);
  }

  // 5. The left stick adds to the keys' and the touch stick's.
  std::uint8_t lx = 0x80;
  std::uint8_t ly = 0x80;
  // Both bytes start at the centre, so a stick inside its dead zone adds 0 below.
  apply_stick_dead_zone(config, axis_value(g, SDL_GAMEPAD_AXIS_LEFTX), axis_value(g, SDL_GAMEPAD_AXIS_LEFTY), lx, ly);
  left_x += static_cast<std::int32_t>(lx) - 128;
  left_y += static_cast<std::int32_t>(ly) - 128;
}

void VulkanRenderer::Impl::sample_pad(bool has_focus) {
  // 1. The menu or a modal page owns the input.
  if (!game_input_enabled) {
    // Returning here also leaves an armed suppression waiting, so it acts on the first sample
    // after the input comes back.
    pad = PadState{};
    return;
  }

  // 2. Keys and mouse buttons through the bindings.
  const InputSettings settings = input_settings();
  const PadConfig config = pad_config(settings);
  const bool* keyboard = SDL_GetKeyboardState(nullptr);
  // Bundled so that the lambda captures a single pointer; the context is a local that outlives the
  // call.
  struct KeyContext {
    const Impl* impl;
    const bool* keyboard;
    bool has_focus;
  };
  const KeyContext context{this, keyboard, has_focus};
  const KeyContext* cp = &context;
  const BindingSample keys = sample_key_bindings(settings.bindings, [cp](KeyCode k) {
    // Mouse buttons count only while the pointer is captured, so ordinary clicks do not reach the
    // game.
    if (k >= kMouseLeft && k <= kMouseButton5) {
      return cp->impl->pointer_captured && (cp->impl->mouse_buttons & (1u << (k - kMouseButtonBase))) != 0;
    }
    // Focus gates the real keyboard but not the script's keys, which work in an unfocused window
    // too. The range test guards both array reads.
    if (k >= 1 && k <= kLastKeyboardCode) {
      return (cp->has_focus && cp->keyboard != nullptr && cp->keyboard[k]) || cp->impl->script_keys[k];
    }
    return false;
  });
  std::uint32_t buttons = keys.buttons;
  std::int32_t left_x = keys.stick_x;
  std::int32_t left_y = keys.stick_y;

  // 3. The right stick from the keys.
  PadState next;
  if (config.right_stick == 0) {
    // There is no clamp here: the offset from the keys must stay within -128 to 127 or the byte
    // wraps.
    next.right_x = static_cast<std::uint8_t>(128 + keys.camera_x);
    next.right_y = static_cast<std::uint8_t>(128 + keys.camera_y);
  } else if (config.right_stick == 1) {
    if (keys.camera_x < 0) buttons |= kPadLeft;
    if (keys.camera_x > 0) buttons |= kPadRight;
    if (keys.camera_y < 0) buttons |= kPadUp;
    if (keys.camera_y > 0) buttons |= kPadDown;
  }
  // Must be taken before the next two lines overwrite pad, or the trace would compare the right
  // stick with values of this same sample.
  const PadState previous = pad;
  pad.right_x = next.right_x;
  pad.right_y = next.right_y;

  // 4. The gamepad (it may replace the right stick bytes).
  if (gamepad != nullptr) read_gamepad(settings, buttons, left_x, left_y);
  // Fetches the right stick back from pad, which read_gamepad may have changed.
  next.right_x = pad.right_x;
  next.right_y = pad.right_y;

  // 5. The on-screen controls.
  if (touch_in_use) {
    buttons |= touch.buttons();
    const auto [sx, sy] = touch.stick_vector();
    left_x += static_cast<std::int32_t>(std::lroundf(sx * 127.0f));
    left_y += static_cast<std::int32_t>(std::lroundf(sy * 127.0f));
  }

  // 6. The left stick bytes.
  next.left_x = static_cast<std::uint8_t>(std::clamp(left_x + 128, 0, 255));
  // Keys, gamepad and touch are summed unclamped and limited only here. Two sources pushing fully
  // down give 127 + 127 + 128 = 382, held to 255.
  next.left_y = static_cast<std::uint8_t>(std::clamp(left_y + 128, 0, 255));

  // 7. Jump and tilt, for a game with the extra action. Tilt runs at every
  // sample so that its filter keeps time; any other source of its buttons
  // wins.
  if (const ExtraAction* extra = game_profile().extra_action; extra != nullptr) {
    const std::uint32_t both = extra->left_buttons | extra->right_buttons;
    if (keys.jump) buttons |= both;
    // A right stick click recentres the tilt only while the left stick is not pressed as well.
    const bool recentre = gamepad != nullptr && SDL_GetGamepadButton(gamepad, SDL_GAMEPAD_BUTTON_RIGHT_STICK) &&
                          !SDL_GetGamepadButton(gamepad, SDL_GAMEPAD_BUTTON_LEFT_STICK);
    const std::uint32_t tilt = tilt_update(gamepad, window, recentre, settings);
    if ((buttons & both) == 0) buttons |= tilt;
  }

  // 8. The automatic confirm of test runs.
  if (const std::uint64_t n = auto_confirm_period(); n > 0 && frame_number % n < n / 8) buttons |= confirm_bit();

  // 9. Buttons held when the input came back stay hidden until released.
  if (suppression_armed) {
    // Taken after every source has been merged, so held keys, touch, tilt and automatic confirm
    // are hidden alike.
    suppressed_buttons = buttons;
    suppression_armed = false;
  }
  // A released button leaves the mask and counts again at its next press. With 0x3 hidden, a
  // sample of 0x1 shrinks the mask to 0x1, and a following 0x3 lets 0x2 through.
  suppressed_buttons &= buttons;
  buttons &= ~suppressed_buttons;
  next.buttons = buttons;

  // 10. The trace of changes.
  if (config.trace && (next.buttons != previous.buttons || next.left_x != previous.left_x ||
                       next.left_y != previous.left_y || next.right_x != previous.right_x ||
                       next.right_y != previous.right_y)) {
    std::fflush(stdout);
    std::printf("[pad] buttons 0x%x analog %u,%u right %u,%u\n", static_cast<unsigned>(next.buttons),
                static_cast<unsigned>(next.left_x), static_cast<unsigned>(next.left_y),
                static_cast<unsigned>(next.right_x), static_cast<unsigned>(next.right_y));
    std::fflush(stdout);
  }

  // 11.
  pad = next;
}

// ---- The public side ----

void VulkanRenderer::sample_input() {
  // A test table takes over entirely: with no function of its own for this call, nothing is
  // sampled.
  if (const RendererTestTable* t = renderer_test_table(); t != nullptr) {
    if (t->sample_input != nullptr) t->sample_input();
    return;
  }
  Impl* impl = up();
  if (impl == nullptr || impl->window == nullptr) return;
  // Has to precede the sample, since pumping is what brings SDL's keyboard and gamepad state up to
  // date.
  SDL_PumpEvents();
  impl->sample_pad((window_flags(impl->window) & SDL_WINDOW_INPUT_FOCUS) != 0);
}

void VulkanRenderer::set_script_key(int scancode, bool held) {
  Impl* impl = up();
  // The key stays held until a later call releases it. Scancodes outside 1 to 511 are ignored,
  // which keeps the index in range.
  if (impl != nullptr && scancode >= 1 && scancode <= 511) impl->script_keys[static_cast<std::size_t>(scancode)] = held;
}

}  // namespace velmora::gpu
