#pragma once

// The two pages the system software's dialogs show over the held game
// picture: the choice overlay (the save chooser) and the on-screen keyboard
// (the game's name entry, and the menu's text rows on a gamepad). Both are
// drawn frame by frame by the frame overlay or the menu frame and answer
// through a completion, called exactly once, on the emulation thread, after
// the state was cleared.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "system/dialog_ui.h"

namespace velmora::ui {

// ---- Choice overlay ----

struct ChoiceState {
  bool active = false;
  bool focus_pending = false;
  std::string action;
  std::string title;
  std::vector<ChoiceRow> rows;
  std::size_t initial = 0;
  ChoiceCompletion completion;
};
ChoiceState& choice_state();

// False without a UI (nothing is called); a choice still shown ends first
// with none.
bool show_choice(ChoiceRequest request, ChoiceCompletion completion);
bool choice_active();
void draw_choice();
void finish_choice(std::optional<std::size_t> result);

// ---- On-screen keyboard ----

enum class KeyKind : std::uint8_t {
  character = 0,
  shift = 1,
  symbols = 2,
  space = 3,
  erase = 4,  // the Delete key
  screen_keyboard = 5,
  cancel = 6,
  ok = 7,
};

struct Key {
  KeyKind kind = KeyKind::character;
  char32_t normal = 0;
  char32_t shifted = 0;
  float width = 1.0f;
  void press() const;
};

using KeyboardRow = std::vector<Key>;
using KeyboardLayout = std::array<KeyboardRow, 5>;

struct KeyboardState {
  bool active = false;
  bool from_game = false;
  KeyboardRequest request;
  KeyboardCompletion completion;
  std::u32string text;
  std::size_t cursor = 0;
  int shift = 0;  // 0 off, 1 one capital, 2 CAPS
  bool symbols = false;
  int focus_row = 1;
  int focus_column = 0;
  tandril::TimePoint refusal_time{};
  tandril::TimePoint open_time{};
  bool screen_keyboard = false;
  std::string saved_hint;
  bool hint_was_set = false;
};
KeyboardState& keyboard_state();

// The five rows of the letters or the symbols page; row 4 holds the
// screen-keyboard key only when the system has a screen keyboard.
KeyboardLayout keyboard_layout(bool symbols);
// Each key's start and width in row units, scaled so the row spans 10.
struct KeySpan {
  float start = 0.0f;
  float width = 0.0f;
};
std::vector<KeySpan> key_row_positions(const KeyboardRow& row);

bool show_keyboard(KeyboardRequest request, KeyboardCompletion completion);
void show_keyboard_for_row(KeyboardRequest request, KeyboardCompletion completion);
bool keyboard_active();
void draw_keyboard();
void handle_keyboard_input(const KeyboardLayout& layout);
void draw_key_grid(const KeyboardLayout& layout);
void draw_keyboard_text_field();
void insert_character(char32_t code_point);
void move_key_focus(int dx, int dy);
void enable_screen_keyboard(bool on);
void close_keyboard(bool accept);

std::u32string utf8_to_codepoints(std::string_view text);
std::string codepoints_to_utf8(std::u32string_view text);
bool is_name_character(char32_t code_point);
bool is_printable_ascii(char32_t code_point);

// Whether the system offers a screen keyboard (SDL's answer; tests put
// their own).
std::function<bool()>& screen_keyboard_support();

// Installs show_choice and show_keyboard as the dialogs' UI (at attach).
void install_dialog_overlays();
// Both overlays closed without calling their completions (tests and boot).
void reset_dialog_overlays();

}  // namespace velmora::ui
