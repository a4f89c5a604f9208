#pragma once

// Keyboard and mouse bindings of the 21 bindable actions. The bindings are
// part of the user's settings (input.bind.<action id> in settings.ini), so
// they live beside the settings store; the renderer's pad sampling and the
// menu's controls page use them through this header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::gpu {

// A key code: 0 is no key, 1..511 a keyboard key by its SDL scancode (the USB
// usage number), 513..517 a mouse button (512 + the SDL mouse button number).
using KeyCode = std::uint16_t;

inline constexpr KeyCode kNoKey = 0;
inline constexpr KeyCode kMouseButtonBase = 512;
inline constexpr KeyCode kMouseLeft = 513;
inline constexpr KeyCode kMouseMiddle = 514;
inline constexpr KeyCode kMouseRight = 515;
inline constexpr KeyCode kMouseButton4 = 516;
inline constexpr KeyCode kMouseButton5 = 517;
inline constexpr KeyCode kLastKeyboardCode = 511;

inline constexpr std::size_t kBindingActionCount = 21;

// The actions in table order.
enum BindingActionIndex : std::uint8_t {
  kActionStickUp,
  kActionStickLeft,
  kActionStickDown,
  kActionStickRight,
  kActionTriangle,
  kActionCircle,
  kActionCross,
  kActionSquare,
  kActionL,
  kActionR,
  kActionStart,
  kActionSelect,
  kActionDpadUp,
  kActionDpadLeft,
  kActionDpadDown,
  kActionDpadRight,
  kActionCameraUp,
  kActionCameraLeft,
  kActionCameraDown,
  kActionCameraRight,
  kActionJump,
};

struct BindingAction {
  const char* id;     // "stick_up"; the settings key is input.bind.<id>
  const char* label;  // UTF-8, for the menu
};

// The row of an action index (0..20).
const BindingAction& binding_action(std::uint8_t action);

// The PSP controller bits an action presses (0 for the stick, camera and
// jump actions).
std::uint32_t binding_action_buttons(std::uint8_t action);

// The two key slots of one action; when it has one key it is in slot 1.
using ActionKeys = std::array<KeyCode, 2>;

// Up to two keys for each of the 21 actions, in action order. Plain data.
struct KeyBindings {
  std::array<ActionKeys, kBindingActionCount> keys{};

  // The menu's edit: a key the action already holds is taken away from it;
  // any other key is taken away from every action and given to this one
  // (replacing slot 2 when both slots are full). Key 0 changes nothing.
  void assign(std::uint8_t action, KeyCode key);

  bool operator==(const KeyBindings&) const = default;
};
static_assert(sizeof(KeyBindings) == 84);

// The key's name; "Key N" for a keyboard code without a name; empty for 0, 512
// and codes above 517.
std::string key_name(KeyCode code);

// The key code of a name (ASCII case ignored, white space around it ignored,
// "Return", "Escape" and "Key N" accepted); 0 when the text names no key.
KeyCode parse_key_name(std::string_view text);

// The settings text of an action's keys: the names of its keys joined by
// " / ", empty for none.
std::string format_action_keys(const ActionKeys& keys);

// Reads the settings text of an action's keys: one or two key names joined by
// " / ", or empty text for none. On failure returns false and leaves out
// unchanged.
bool parse_key_binding(std::string_view text, ActionKeys& out);

// After reading settings.ini: every action the file did not set explicitly
// loses the keys that an explicitly set action holds.
void drop_default_conflicts(KeyBindings& bindings, const std::array<bool, kBindingActionCount>& explicit_actions);

// The default layout (the settings default) and the classic keyboard-only
// layout; built once.
const KeyBindings& default_key_bindings();
const KeyBindings& base_key_bindings();

// What the bindings give the pad for one frame.
struct BindingSample {
  std::uint32_t buttons = 0;
  std::int32_t stick_x = 0;  // -127, 0 or 127
  std::int32_t stick_y = 0;  // grows downwards
  std::int32_t camera_x = 0;
  std::int32_t camera_y = 0;
  bool jump = false;
};

// Turns the held keys into PSP buttons and axes; is_down must not be empty.
BindingSample sample_key_bindings(const KeyBindings& bindings, const std::function<bool(KeyCode)>& is_down);

}  // namespace velmora::gpu
