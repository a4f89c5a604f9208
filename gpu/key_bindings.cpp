/*
 * Translates between key codes, readable key names and settings text, edits which keys each action
 * holds, and turns the keys held down into one frame's buttons and axes. Static tables drive it: a
 * row's position is its action's index, so kActions, the two layouts and BindingActionIndex must
 * keep the same order. Text goes in through parse_key_binding and parse_key_name and comes back
 * out through format_action_keys and key_name. Assigning a key and dropping conflicts both move
 * slot 2 up when slot 1 empties. Sampling only reads the bindings.
 */
#include "gpu/key_bindings.h"

#include <SDL3/SDL_mouse.h>
#include <SDL3/SDL_scancode.h>

#include <cassert>

namespace velmora::gpu {
namespace {

// Key codes are SDL's scancodes and mouse button numbers; the numbers are part
// of settings.ini, so they must never move.
static_assert(SDL_SCANCODE_A == 4 && SDL_SCANCODE_Z == 29 && SDL_SCANCODE_0 == 39);
static_assert(SDL_SCANCODE_RETURN == 40 && SDL_SCANCODE_SPACE == 44 && SDL_SCANCODE_SLASH == 56);
static_assert(SDL_SCANCODE_KP_PERIOD == 99 && SDL_SCANCODE_NONUSBACKSLASH == 100);
static_assert(SDL_SCANCODE_LCTRL == 224 && SDL_SCANCODE_RGUI == 231);
// Mouse codes run without a gap from 513 (512 + 1) to 517 (512 + 5), which key_name and
// parse_key_name need to turn a code into an index of kMouseNames and back.
static_assert(kMouseButtonBase + SDL_BUTTON_LEFT == kMouseLeft &&
              kMouseButtonBase + SDL_BUTTON_MIDDLE == kMouseMiddle &&
              kMouseButtonBase + SDL_BUTTON_RIGHT == kMouseRight && kMouseButtonBase + SDL_BUTTON_X1 == kMouseButton4 &&
              kMouseButtonBase + SDL_BUTTON_X2 == kMouseButton5);

constexpr KeyCode key(SDL_Scancode scancode) { return static_cast<KeyCode>(scancode); }

struct ActionRow {
  BindingAction action;
  std::uint32_t buttons;
};

// Indexed by BindingActionIndex: row 10 is kActionStart with bit 0x0008. Moving a row without its
// enumerator would give an action another one's id and button. Fewer than 21 rows would still
// compile and leave the rest with null ids and labels. Rows with 0 add no button bit; sampling
// reads them by index for the axes and jump.
const ActionRow kActions[kBindingActionCount] = {
    {{"stick_up", "Move forward"}, 0},
    {{"stick_left", "Move left"}, 0},
    {{"stick_down", "Move back"}, 0},
    {{"stick_right", "Move right"}, 0},
    {{"triangle", "\xE2\x96\xB3"}, 0x1000},
    {{"circle", "\xE2\x97\x8B"}, 0x2000},
    {{"cross", "\xC3\x97"}, 0x4000},
    {{"square", "\xE2\x96\xA1"}, 0x8000},
    {{"l", "L"}, 0x0100},
    {{"r", "R"}, 0x0200},
    {{"start", "START"}, 0x0008},
    {{"select", "SELECT"}, 0x0001},
    {{"dpad_up", "D-pad up"}, 0x0010},
    {{"dpad_left", "D-pad left"}, 0x0080},
    {{"dpad_down", "D-pad down"}, 0x0040},
    {{"dpad_right", "D-pad right"}, 0x0020},
    {{"camera_up", "Camera up"}, 0},
    {{"camera_left", "Camera left"}, 0},
    {{"camera_down", "Camera down"}, 0},
    {{"camera_right", "Camera right"}, 0},
    {{"jump", "Jump (L and R together)"}, 0},
};

struct KeyNameRow {
  KeyCode code;
  const char* name;
};

// Searched in this order; the first row with a code gives its name.
const KeyNameRow kKeyNames[] = {
    {4, "A"},
    {5, "B"},
    {6, "C"},
    {7, "D"},
    {8, "E"},
    {9, "F"},
    {10, "G"},
    {11, "H"},
    {12, "I"},
    {13, "J"},
    {14, "K"},
    {15, "L"},
    {16, "M"},
    {17, "N"},
    {18, "O"},
    {19, "P"},
    {20, "Q"},
    {21, "R"},
    {22, "S"},
    {23, "T"},
    {24, "U"},
    {25, "V"},
    {26, "W"},
    {27, "X"},
    {28, "Y"},
    {29, "Z"},
    {30, "1"},
    {31, "2"},
    {32, "3"},
    {33, "4"},
    {34, "5"},
    {35, "6"},
    {36, "7"},
    {37, "8"},
    {38, "9"},
    {39, "0"},
    {40, "Enter"},
    {41, "Esc"},
    {42, "Backspace"},
    {43, "Tab"},
    {44, "Space"},
    {45, "-"},
    {46, "="},
    {47, "["},
    {48, "]"},
    {49, "\\"},
    {50, "#"},
    {51, ";"},
    {52, "'"},
    {53, "`"},
    {54, ","},
    {55, "."},
    {56, "/"},
    {57, "CapsLock"},
    {58, "F1"},
    {59, "F2"},
    {60, "F3"},
    {61, "F4"},
    {62, "F5"},
    {63, "F6"},
    {64, "F7"},
    {65, "F8"},
    {66, "F9"},
    {67, "F10"},
    {68, "F11"},
    {69, "F12"},
    {70, "PrintScreen"},
    {71, "ScrollLock"},
    {72, "Pause"},
    {73, "Insert"},
    {74, "Home"},
    {75, "PageUp"},
    {76, "Delete"},
    {77, "End"},
    {78, "PageDown"},
    {79, "Right"},
    {80, "Left"},
    {81, "Down"},
    {82, "Up"},
    {83, "Numlock"},
    {84, "Keypad Divide"},
    {85, "Keypad Multiply"},
    {86, "Keypad Minus"},
    {87, "Keypad Plus"},
    {88, "Keypad Enter"},
    {89, "Keypad 1"},
    {90, "Keypad 2"},
    {91, "Keypad 3"},
    {92, "Keypad 4"},
    {93, "Keypad 5"},
    {94, "Keypad 6"},
    {95, "Keypad 7"},
    {96, "Keypad 8"},
    {97, "Keypad 9"},
    {98, "Keypad 0"},
    {99, "Keypad Period"},
    {100, "NonUSBackslash"},
    {224, "Left Ctrl"},
    {225, "Left Shift"},
    {226, "Left Alt"},
    {227, "Left GUI"},
    {228, "Right Ctrl"},
    {229, "Right Shift"},
    {230, "Right Alt"},
    {231, "Right GUI"},
};
// Codes 4 to 100 give 97 rows and 224 to 231 give 8, 105 in all, so a lost or added row stops the
// build.
static_assert(std::size(kKeyNames) == 105);

const char* const kMouseNames[] = {"Mouse Left", "Mouse Middle", "Mouse Right", "Mouse 4", "Mouse 5"};

constexpr std::string_view kSeparator = " / ";

bool is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Only the view shrinks and no characters are copied, so the result is valid no longer than the
// caller's text.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// "Key N": optional white space, an optional plus sign, decimal digits.
KeyCode parse_numbered_key(std::string_view rest) {
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return kNoKey;
  std::uint32_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return kNoKey;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps value at 511 or less before the next multiplication, so a
    // long digit string can't overflow: "512" and "99999999999" both give no key, while "0300"
    // gives 300.
    if (value > kLastKeyboardCode) return kNoKey;
  }
  return value >= 1 ? static_cast<KeyCode>(value) : kNoKey;
}

// Takes the key out of an action, moving slot 2 up when slot 1 empties.
void remove_key(ActionKeys& slots, KeyCode code) {
  // Slot 2 is tested first so that a key held in both slots, as "A / A" reads in, leaves both
  // empty. In the other order slot 1 would take the duplicate back from slot 2.
  if (slots[1] == code) slots[1] = kNoKey;
  if (slots[0] == code) {
    slots[0] = slots[1];
    slots[1] = kNoKey;
  }
}

KeyBindings make_bindings(const std::array<ActionKeys, kBindingActionCount>& keys) {
  KeyBindings bindings;
  bindings.keys = keys;
  return bindings;
}

}  // namespace

const BindingAction& binding_action(std::uint8_t action) {
  assert(action < kBindingActionCount);
  return kActions[action].action;
}

std::uint32_t binding_action_buttons(std::uint8_t action) {
  assert(action < kBindingActionCount);
  return kActions[action].buttons;
}

std::string key_name(KeyCode code) {
  // Mouse codes come first because they lie above kLastKeyboardCode and the next test would return
  // an empty name for them. Code 514 gives index 1, "Mouse Middle".
  if (code >= kMouseLeft && code <= kMouseButton5) return kMouseNames[code - kMouseLeft];
  if (code == kNoKey || code > kLastKeyboardCode) return {};
  for (const KeyNameRow& row : kKeyNames) {
    if (row.code == code) return row.name;
  }
  // This form reads back through parse_numbered_key, so a key without a name survives saving: 101
  // becomes "Key 101" and then 101 again.
  return "Key " + std::to_string(code);
}

KeyCode parse_key_name(std::string_view text) {
  text = trim(text);
  for (std::size_t i = 0; i < std::size(kMouseNames); ++i) {
    if (equals_ignoring_case(text, kMouseNames[i])) return static_cast<KeyCode>(kMouseLeft + i);
  }
  for (const KeyNameRow& row : kKeyNames) {
    if (equals_ignoring_case(text, row.name)) return row.code;
  }
  // The table calls these two keys Enter and Esc; the longer spellings are accepted on reading but
  // never written by key_name.
  if (text.size() == 6) {
    if (equals_ignoring_case(text, "Return")) return key(SDL_SCANCODE_RETURN);
    if (equals_ignoring_case(text, "Escape")) return key(SDL_SCANCODE_ESCAPE);
  }
  // The names have been tried by now, and "Keypad 99" does not get in here because its fourth
  // character is not a space. Numbers of named keys work too: "Key 4" gives the same code as "A".
  if (text.size() > 4 && equals_ignoring_case(text.substr(0, 4), "key ")) return parse_numbered_key(text.substr(4));
  return kNoKey;
}

std::string format_action_keys(const ActionKeys& keys) {
  std::string text;
  for (KeyCode code : keys) {
    if (code == kNoKey) continue;
    if (!text.empty()) text += kSeparator;
    text += key_name(code);
  }
  return text;
}

bool parse_key_binding(std::string_view text, ActionKeys& out) {
  text = trim(text);
  if (text.empty()) {
    out = {kNoKey, kNoKey};
    return true;
  }
  // Names collect here first, so a failure on the second one leaves out as it was.
  ActionKeys parsed{kNoKey, kNoKey};
  std::size_t count = 0;
  while (true) {
    // The separator includes its spaces, which keeps the slash key apart from it: "/ / A" splits
    // into "/" and "A".
    const std::size_t separator = text.find(kSeparator);
    const std::string_view part = text.substr(0, separator);
    if (count == parsed.size()) return false;
    const KeyCode code = parse_key_name(part);
    if (code == kNoKey) return false;
    parsed[count++] = code;
    if (separator == std::string_view::npos) break;
    text.remove_prefix(separator + kSeparator.size());
  }
  out = parsed;
  return true;
}

void KeyBindings::assign(std::uint8_t action, KeyCode key_code) {
  assert(action < kBindingActionCount);
  if (key_code == kNoKey) return;
  ActionKeys& target = keys[action];
  // Choosing a key the action already has toggles it off: with {515, 9}, assigning 515 leaves {9,
  // 0}.
  if (target[0] == key_code || target[1] == key_code) {
    remove_key(target, key_code);
    return;
  }
  // The target does not hold the key at this point, so its own slots are not shifted here; only
  // other actions lose the key.
  for (ActionKeys& slots : keys) remove_key(slots, key_code);
  if (target[0] == kNoKey) {
    target[0] = key_code;
  } else {
    // With both slots full, slot 2 is overwritten: {515, 9} given 10 becomes {515, 10}.
    target[1] = key_code;
  }
}

// Two explicit actions that share a key both keep it, and so do two defaults. If the file puts
// Space (44) on jump, cross in the default layout goes from {44, 0} to {0, 0}; if it puts 515 on
// jump, circle goes from {515, 9} to {9, 0}.
void drop_default_conflicts(KeyBindings& bindings, const std::array<bool, kBindingActionCount>& explicit_actions) {
  for (std::size_t i = 0; i < kBindingActionCount; ++i) {
    if (explicit_actions[i]) continue;
    ActionKeys& slots = bindings.keys[i];
    for (KeyCode& slot : slots) {
      if (slot == kNoKey) continue;
      for (std::size_t j = 0; j < kBindingActionCount; ++j) {
        if (!explicit_actions[j]) continue;
        const ActionKeys& other = bindings.keys[j];
        if (other[0] == slot || other[1] == slot) {
          slot = kNoKey;
          break;
        }
      }
    }
    // Done after both slots were checked, because a key moved up inside the loop would miss its
    // own check.
    if (slots[0] == kNoKey) {
      slots[0] = slots[1];
      slots[1] = kNoKey;
    }
  }
}

const KeyBindings& default_key_bindings() {
  // Rows follow BindingActionIndex: row 5 is circle with right mouse or F, and the last row leaves
  // jump without a key. Built at the first call; later calls return the same object.
  static const KeyBindings bindings = make_bindings({{
      {key(SDL_SCANCODE_W), kNoKey},
      {key(SDL_SCANCODE_A), kNoKey},
      {key(SDL_SCANCODE_S), kNoKey},
      {key(SDL_SCANCODE_D), kNoKey},
      {kMouseLeft, kNoKey},
      {kMouseRight, key(SDL_SCANCODE_F)},
      {key(SDL_SCANCODE_SPACE), kNoKey},
      {key(SDL_SCANCODE_E), kNoKey},
      {key(SDL_SCANCODE_Q), kNoKey},
      {key(SDL_SCANCODE_LSHIFT), kNoKey},
      {key(SDL_SCANCODE_RETURN), key(SDL_SCANCODE_TAB)},
      {key(SDL_SCANCODE_BACKSPACE), kNoKey},
      {key(SDL_SCANCODE_UP), kNoKey},
      {key(SDL_SCANCODE_LEFT), kNoKey},
      {key(SDL_SCANCODE_DOWN), kNoKey},
      {key(SDL_SCANCODE_RIGHT), kNoKey},
      {key(SDL_SCANCODE_I), kNoKey},
      {key(SDL_SCANCODE_J), kNoKey},
      {key(SDL_SCANCODE_K), kNoKey},
      {key(SDL_SCANCODE_L), kNoKey},
      {kNoKey, kNoKey},
  }});
  return bindings;
}

const KeyBindings& base_key_bindings() {
  // The last five rows, camera and jump, are empty, so with this layout the camera axes stay 0 and
  // jump stays false.
  static const KeyBindings bindings = make_bindings({{
      {key(SDL_SCANCODE_I), kNoKey},
      {key(SDL_SCANCODE_J), kNoKey},
      {key(SDL_SCANCODE_K), kNoKey},
      {key(SDL_SCANCODE_L), kNoKey},
      {key(SDL_SCANCODE_S), kNoKey},
      {key(SDL_SCANCODE_X), kNoKey},
      {key(SDL_SCANCODE_Z), kNoKey},
      {key(SDL_SCANCODE_A), kNoKey},
      {key(SDL_SCANCODE_Q), kNoKey},
      {key(SDL_SCANCODE_W), kNoKey},
      {key(SDL_SCANCODE_RETURN), kNoKey},
      {key(SDL_SCANCODE_RSHIFT), key(SDL_SCANCODE_BACKSPACE)},
      {key(SDL_SCANCODE_UP), kNoKey},
      {key(SDL_SCANCODE_LEFT), kNoKey},
      {key(SDL_SCANCODE_DOWN), kNoKey},
      {key(SDL_SCANCODE_RIGHT), kNoKey},
      {kNoKey, kNoKey},
      {kNoKey, kNoKey},
      {kNoKey, kNoKey},
      {kNoKey, kNoKey},
      {kNoKey, kNoKey},
  }});
  return bindings;
}

BindingSample sample_key_bindings(const KeyBindings& bindings, const std::function<bool(KeyCode)>& is_down) {
  assert(is_down);
  std::array<bool, kBindingActionCount> held{};
  BindingSample sample;
  for (std::size_t i = 0; i < kBindingActionCount; ++i) {
    const ActionKeys& slots = bindings.keys[i];
    // Slots holding 0 are skipped, so is_down is not asked about code 0; slot 2 is asked only when
    // slot 1 is not down.
    held[i] = (slots[0] != kNoKey && is_down(slots[0])) || (slots[1] != kNoKey && is_down(slots[1]));
    if (held[i]) sample.buttons |= kActions[i].buttons;
  }
  auto axis = [&](std::uint8_t negative, std::uint8_t positive) {
    // Opposite keys cancel to 0, and a diagonal gives the full 127 on both axes without being
    // scaled down.
    return 127 * static_cast<std::int32_t>(held[positive]) - 127 * static_cast<std::int32_t>(held[negative]);
  };
  sample.stick_x = axis(kActionStickLeft, kActionStickRight);
  sample.stick_y = axis(kActionStickUp, kActionStickDown);
  sample.camera_x = axis(kActionCameraLeft, kActionCameraRight);
  sample.camera_y = axis(kActionCameraUp, kActionCameraDown);
  sample.jump = held[kActionJump];
  return sample;
}

}  // namespace velmora::gpu
