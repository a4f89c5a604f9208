// The on-screen keyboard: a key grid the gamepad, the mouse and the
// physical keyboard type on, with a text field and a counter, for the
// game's name entry and the menu's text rows.

#include <SDL3/SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "gpu/vulkan_renderer.h"
#include "ui/dialog_overlays.h"
#include "ui/layer.h"
#include "ui/menu_state.h"
#include "ui/widgets.h"

namespace velmora::ui {

namespace {

using namespace std::chrono_literals;

// How long the counter keeps the danger colour after insert_character has refused a character.
constexpr auto kRefusalFlash = 600ms;

// The keyboard's own palette.
constexpr ImU32 kBackdrop = IM_COL32(12, 8, 5, 170);
constexpr ImU32 kFieldFill = IM_COL32(8, 5, 3, 150);
constexpr ImU32 kCharacterFill = IM_COL32(255, 240, 210, 10);
constexpr ImU32 kSpecialFill = IM_COL32(255, 240, 210, 36);
// Replaces a key's normal fill while the mouse is over it, except on the focused key.
constexpr ImU32 kHoverFill = IM_COL32(233, 199, 122, 28);

// round(F / 20 x n).

// The keyboard's sizes. A display too short for its font (the menu's
// compact layout, as in a window of 480 x 272) shrinks the title, prompt,
// field and keys and puts the gamepad's hints on one bar, so that the
// bottom key row and the hints stay inside the window.
struct KeyboardSizes {
  // Kept free on the left and right when the display is too narrow for the full width of 34 F.
  float margin = 0.0f;
  ImVec2 padding;
  float title = 0.0f;
  float after_title = 0.0f;
  float prompt = 0.0f;       // the prompt's largest text size
  float prompt_area = 0.0f;  // the most height the prompt takes; 0: all it needs
  float field = 0.0f;
  float field_text = 0.0f;
  float after_field = 0.0f;
  float key_height = 0.0f;
  float key_gap = 0.0f;
  float after_grid = 0.0f;
  bool one_hint_bar = false;
};

// Computed anew from the current font and display on each call, so a resized window needs no other
// update. With F = 20 the five key rows take 5 x 40 + 4 x 6 = 224 pixels, and in the compact
// layout 5 x 26 + 4 x 3 = 142.
KeyboardSizes keyboard_sizes() {
  const float f = font();
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  KeyboardSizes sizes;
  if (compact_layout()) {
    // On a display of 480 x 272 this is round(0.015 x 272) = 4 pixels.
    sizes.margin = std::round(0.015f * std::min(display.x, display.y));
    sizes.padding = ImVec2(0.5f * f, 0.3f * f);
    sizes.title = 1.1f * f;
    sizes.after_title = twentieths(4);
    sizes.prompt = 0.8f * f;
    sizes.prompt_area = 1.6f * f;
    sizes.field = std::round(1.6f * f);
    sizes.field_text = 1.1f * f;
    sizes.after_field = twentieths(4);
    sizes.key_height = std::round(1.3f * f);
    sizes.key_gap = twentieths(3);
    sizes.after_grid = twentieths(4);
    sizes.one_hint_bar = true;
  } else {
    // prompt_area isn't set in this branch and stays 0, so the prompt takes all the height it
    // needs.
    sizes.margin = std::round(0.03f * std::min(display.x, display.y));
    sizes.padding = ImGui::GetStyle().WindowPadding;
    sizes.title = 1.3f * f;
    sizes.after_title = twentieths(8);
    sizes.prompt = f;
    sizes.field = std::round(2.3f * f);
    sizes.field_text = 1.25f * f;
    sizes.after_field = twentieths(10);
    sizes.key_height = std::round(2.0f * f);
    sizes.key_gap = twentieths(6);
    sizes.after_grid = twentieths(8);
  }
  return sizes;
}

// Null without a renderer. Callers then skip SDL's text input, while the key grid goes on working.
SDL_Window* window() {
  gpu::VulkanRenderer* renderer = layer().renderer;
  return renderer != nullptr ? renderer->window() : nullptr;
}

// A filter in the request replaces the printable ASCII rule altogether instead of narrowing it, so
// it can also let other characters in.
bool accepts(const KeyboardRequest& request, char32_t code_point) {
  if (request.accept) return request.accept(static_cast<std::uint32_t>(code_point));
  return is_printable_ascii(code_point);
}

// The two strings are read in step, so shifted must be at least as long as normal.
KeyboardRow character_row(std::u32string_view normal, std::u32string_view shifted) {
  KeyboardRow row;
  for (std::size_t i = 0; i < normal.size(); ++i) row.push_back(Key{KeyKind::character, normal[i], shifted[i], 1.0f});
  return row;
}

// Each row has ten keys of width 1, so a letter key is exactly one of the ten units that
// key_row_positions spreads over a row.
const std::array<KeyboardRow, 4>& letter_rows() {
  static const std::array<KeyboardRow, 4> rows = {
      character_row(U"1234567890", U"1234567890"), character_row(U"qwertyuiop", U"QWERTYUIOP"),
      character_row(U"asdfghjkl'", U"ASDFGHJKL'"), character_row(U"zxcvbnm,.-", U"ZXCVBNM,.-")};
  return rows;
}

// Both strings of a row are the same: Shift changes no symbol, though a single Shift is still used
// up by typing one.
const std::array<KeyboardRow, 4>& symbol_rows() {
  static const std::array<KeyboardRow, 4> rows = {
      character_row(U"1234567890", U"1234567890"), character_row(U"!?&'\"()-_~", U"!?&'\"()-_~"),
      character_row(U"#$%@=+*/\\|", U"#$%@=+*/\\|"), character_row(U":;^`<>[]{}", U":;^`<>[]{}")};
  return rows;
}

// A hint that had no value before is reset rather than set, so that SDL's default applies again
// instead of the "0" or "1" written while the keyboard was open.
void restore_hint(const KeyboardState& state) {
  if (state.hint_was_set) {
    SDL_SetHint(SDL_HINT_ENABLE_SCREEN_KEYBOARD, state.saved_hint.c_str());
  } else {
    SDL_ResetHint(SDL_HINT_ENABLE_SCREEN_KEYBOARD);
  }
}

// Shared by the game's and the menu's way in. A keyboard that is still open is cancelled first, so
// its completion runs before its state is overwritten.
void open_keyboard(KeyboardRequest request, KeyboardCompletion completion, bool from_game) {
  if (keyboard_state().active) close_keyboard(false);
  KeyboardState& state = keyboard_state();
  state = KeyboardState{};
  state.request = std::move(request);
  state.completion = std::move(completion);
  state.active = true;
  state.from_game = from_game;
  // The initial text passes the same filter and limit as typing, but refused characters are
  // dropped without a flash. With the ASCII rule and a limit of 4, "Zoë12" becomes "Zo12".
  const std::size_t limit = static_cast<std::size_t>(state.request.max_length);
  for (const char32_t c : utf8_to_codepoints(state.request.text)) {
    if (state.text.size() >= limit) break;
    if (accepts(state.request, c)) state.text.push_back(c);
  }
  // The cursor counts code points and stands between them, from 0 to text.size(); a new character
  // goes in front of text[cursor].
  state.cursor = state.text.size();
  state.open_time = tandril::steady_now();
  // Saved before the hint is changed below, because restore_hint needs the earlier value when the
  // keyboard closes.
  if (const char* hint = SDL_GetHint(SDL_HINT_ENABLE_SCREEN_KEYBOARD)) {
    state.saved_hint = hint;
    state.hint_was_set = true;
  }
  if (SDL_Window* target = window()) {
    // SDL looks at the hint when text input starts, so input that is already running has to be
    // stopped and started again for "0" to count. Text input itself stays on, since the physical
    // keyboard types through it.
    if (SDL_TextInputActive(target)) SDL_StopTextInput(target);
    SDL_SetHint(SDL_HINT_ENABLE_SCREEN_KEYBOARD, "0");
    SDL_StartTextInput(target);
  }
  state.screen_keyboard = false;
}

// Does nothing at the start of the text, where cursor - 1 would wrap around.
void erase_before_cursor() {
  KeyboardState& state = keyboard_state();
  if (state.cursor == 0) return;
  state.text.erase(state.cursor - 1, 1);
  --state.cursor;
}

// The states are 0 for off, 1 for the next character only and 2 for caps; insert_character returns
// 1 to 0, and 2 lasts until the next press of Shift.
void cycle_shift() {
  KeyboardState& state = keyboard_state();
  state.shift = (state.shift + 1) % 3;
}

// The key's label and whether the filter refuses what it types.
const char* special_label(const Key& key, const KeyboardState& state) {
  switch (key.kind) {
    case KeyKind::shift:
      // A single Shift keeps the plain label and shows only through lit(), while caps also changes
      // the word.
      return state.shift == 2 ? "CAPS" : "Shift";
    case KeyKind::symbols:
      // The label names the page that the key leads to, not the one on screen.
      return state.symbols ? "abc" : "#+=";
    case KeyKind::space:
      return "Space";
    case KeyKind::erase:
      return "Delete";
    case KeyKind::screen_keyboard:
      return "Steam";
    case KeyKind::cancel:
      return "Cancel";
    case KeyKind::ok:
      return "OK";
    default:
      return "";
  }
}

// OK counts as lit at all times, so it has the accent outline whenever the focus is on another
// key.
bool lit(const Key& key, const KeyboardState& state) {
  switch (key.kind) {
    case KeyKind::shift:
      return state.shift != 0;
    case KeyKind::symbols:
      return state.symbols;
    case KeyKind::screen_keyboard:
      return state.screen_keyboard;
    case KeyKind::ok:
      return true;
    default:
      return false;
  }
}

// Half of the free space goes on each side: text 10 wide in a box from 0 to 40 starts at 15. Text
// larger than the box sticks out evenly on both sides.
void paint_centred(ImDrawList* list, float size, ImVec2 min, ImVec2 max, ImU32 text_colour, std::string_view text) {
  const ImVec2 extent = ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
  paint_text(list, size, ImVec2((min.x + max.x - extent.x) * 0.5f, (min.y + max.y - extent.y) * 0.5f), text_colour,
             text);
}

// one_bar matters only for input device 1, whose seven hints otherwise take two bars; the other
// hints always fit on one.
void keyboard_hint_bars(bool one_bar) {
  if (layer().input_device == 1) {
    if (one_bar) {
      hint_bar({{0, "Type"}, {7, "Delete"}, {8, "Shift"}, {9, "Space"}, {11, "Cursor"}, {10, "Symbols"}, {5, "OK"}});
      return;
    }
    hint_bar({{0, "Type"}, {7, "Delete"}, {8, "Shift"}, {9, "Space"}});
    ImGui::Dummy(ImVec2(0.0f, twentieths(4)));
    hint_bar({{11, "Cursor"}, {10, "Symbols"}, {5, "OK"}});
  } else {
    hint_bar({{0, "OK"}, {1, "Cancel"}, {7, "Delete"}, {3, "Cursor"}});
  }
}

// The request's prompt, wrapped, in the muted colour. With a height limit it
// shrinks a pixel at a time, down to just above 0.66 F, while it needs more,
// and what still does not fit is cut at the limit.
void draw_keyboard_prompt(const std::string& prompt, const KeyboardSizes& sizes) {
  const float f = font();
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // At least 1, because a wrap width of 0 would turn wrapping off.
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const auto height_at = [&](float size) {
    return ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, width, prompt.data(), prompt.data() + prompt.size()).y;
  };
  // With F = 20 the compact size starts at 16 and can fall to 15 and 14; 13 would be below the
  // floor of 13.2, so the loop stops there even if the text is still too tall.
  float size = sizes.prompt;
  if (sizes.prompt_area <= 0.0f) {
    paint_text(list, size, at, colour::text_dim, prompt, width);
    ImGui::Dummy(ImVec2(width, height_at(size)));
    return;
  }
  while (height_at(size) > sizes.prompt_area && size - 1.0f > 0.66f * f) size -= 1.0f;
  // A prompt that needs less than the limit reserves only its own height, which leaves the rest to
  // the field and the keys.
  const float height = std::min(height_at(size), sizes.prompt_area);
  list->PushClipRect(at, ImVec2(at.x + width, at.y + height), true);
  paint_text(list, size, at, colour::text_dim, prompt, width);
  list->PopClipRect();
  ImGui::Dummy(ImVec2(width, height));
}

}  // namespace

// ---- Pure parts ----

KeyboardState& keyboard_state() {
  // One state serves every function here. Opening and resetting assign a new value to the same
  // object, so references to it stay valid but may suddenly show another keyboard's data.
  static KeyboardState state;
  return state;
}

// An optional replacement for SDL's own answer: while it is empty, keyboard_layout asks
// SDL_HasScreenKeyboardSupport().
std::function<bool()>& screen_keyboard_support() {
  static std::function<bool()> query;
  return query;
}

// The first four rows come from the chosen page, and the fifth is built on each call. It has six
// keys, or seven with the screen keyboard key, so a stored focus column must be clamped before it
// is used as an index.
KeyboardLayout keyboard_layout(bool symbols) {
  const std::array<KeyboardRow, 4>& page = symbols ? symbol_rows() : letter_rows();
  KeyboardLayout layout;
  for (std::size_t i = 0; i < 4; ++i) layout[i] = page[i];
  KeyboardRow& last = layout[4];
  last.push_back(Key{KeyKind::shift, 0, 0, 1.5f});
  last.push_back(Key{KeyKind::symbols, 0, 0, 1.5f});
  last.push_back(Key{KeyKind::space, 0, 0, 2.5f});
  last.push_back(Key{KeyKind::erase, 0, 0, 1.5f});
  const std::function<bool()>& support = screen_keyboard_support();
  // This key stands before Cancel and OK, so those two move one column to the right when it is
  // there.
  if (support ? support() : SDL_HasScreenKeyboardSupport()) last.push_back(Key{KeyKind::screen_keyboard, 0, 0, 1.5f});
  last.push_back(Key{KeyKind::cancel, 0, 0, 1.5f});
  last.push_back(Key{KeyKind::ok, 0, 0, 1.5f});
  return layout;
}

// Scales the widths so that every row fills the same ten units, however many keys it has. The
// six-key bottom row already adds up to 10; with seven keys the sum is 11.5, and Space starts at 3
// x 10 / 11.5 = 2.61 and is 2.17 wide.
std::vector<KeySpan> key_row_positions(const KeyboardRow& row) {
  float sum = 0.0f;
  for (const Key& key : row) sum += key.width;
  std::vector<KeySpan> spans;
  spans.reserve(row.size());
  float start = 0.0f;
  for (const Key& key : row) {
    const float width = sum > 0.0f ? key.width * 10.0f / sum : 0.0f;
    spans.push_back(KeySpan{start, width});
    start += width;
  }
  return spans;
}

// The lead byte gives the number of following bytes, and each of those adds six bits: E3 82 A2
// gives 3, then 0xC2, then 0x30A2. Nothing is validated: a sequence cut off by the end of the text
// yields the bits read so far, and a stray following byte comes out as its own value.
std::u32string utf8_to_codepoints(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i++]);
    char32_t value = lead;
    int follow = 0;
    if (lead >= 0xF0) {
      value = lead & 0x07;
      follow = 3;
    } else if (lead >= 0xE0) {
      value = lead & 0x0F;
      follow = 2;
    } else if (lead >= 0xC0) {
      value = lead & 0x1F;
      follow = 1;
    }
    for (int k = 0; k < follow && i < text.size(); ++k) {
      value = (value << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
    }
    out.push_back(value);
  }
  return out;
}

// The reverse of utf8_to_codepoints, using one to four bytes by size: 0x30A2 is below 0x10000, so
// it takes three, 0xE0 | 3, 0x80 | 2 and 0x80 | 0x22, which are E3 82 A2.
std::string codepoints_to_utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | ((c >> 18) & 0x07));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The qualified name is needed: a plain is_name_character would find this function again and never
// return.
bool is_name_character(char32_t code_point) {
  return velmora::is_name_character(static_cast<std::uint32_t>(code_point));
}

bool is_printable_ascii(char32_t code_point) { return code_point >= 32 && code_point <= 126; }

// The one way in for typed characters, from the grid, the gamepad and the physical keyboard. A
// character that the filter refuses or that exceeds the limit leaves text, cursor and Shift alone
// and only starts the counter's flash.
void insert_character(char32_t code_point) {
  KeyboardState& state = keyboard_state();
  if (accepts(state.request, code_point) && state.text.size() < static_cast<std::size_t>(state.request.max_length)) {
    state.text.insert(state.cursor, 1, code_point);
    ++state.cursor;
    // Only a character that was really inserted uses up a single Shift, and a space counts as one.
    if (state.shift == 1) state.shift = 0;
  } else {
    state.refusal_time = tandril::steady_now();
  }
}

// Moves the focus with wrapping at every edge. Sideways it counts columns; up and down it looks
// for the key under the old key's centre, since the bottom row's keys differ in width from those
// above.
void move_key_focus(int dx, int dy) {
  KeyboardState& state = keyboard_state();
  const KeyboardLayout layout = keyboard_layout(state.symbols);
  // The row lengths may have changed since the focus was stored, so both indexes are brought into
  // range before use.
  state.focus_row = std::clamp(state.focus_row, 0, 4);
  const int columns = static_cast<int>(layout[static_cast<std::size_t>(state.focus_row)].size());
  state.focus_column = std::clamp(state.focus_column, 0, columns - 1);
  // Adding columns after the first remainder keeps it from being negative: from column 0 of 6, a
  // step of -1 gives (-1 + 6) % 6 = 5.
  if (dx != 0) state.focus_column = ((state.focus_column + dx) % columns + columns) % columns;
  if (dy == 0) return;
  const std::vector<KeySpan> from = key_row_positions(layout[static_cast<std::size_t>(state.focus_row)]);
  const KeySpan& key = from[static_cast<std::size_t>(state.focus_column)];
  // From "b", column 4 of the fourth row, the centre is 4.5. In a six-key bottom row Shift ends at
  // 1.5, the symbols key at 3 and Space at 5.5, so the focus lands on Space.
  const float centre = key.start + key.width / 2.0f;
  state.focus_row = ((state.focus_row + dy) % 5 + 5) % 5;
  const std::vector<KeySpan> to = key_row_positions(layout[static_cast<std::size_t>(state.focus_row)]);
  // The last key is the answer if rounding leaves no key that ends beyond the centre.
  int column = static_cast<int>(to.size()) - 1;
  for (std::size_t i = 0; i < to.size(); ++i) {
    if (to[i].start + to[i].width > centre) {
      column = static_cast<int>(i);
      break;
    }
  }
  state.focus_column = column;
}

// Mouse clicks and the gamepad's confirm button both end here. Cancel and OK run the completion
// before this returns, so the caller has to check state.active before it goes on with the
// keyboard.
void Key::press() const {
  KeyboardState& state = keyboard_state();
  switch (kind) {
    case KeyKind::character:
      insert_character(state.shift != 0 ? shifted : normal);
      break;
    case KeyKind::shift:
      cycle_shift();
      break;
    case KeyKind::symbols:
      state.symbols = !state.symbols;
      break;
    case KeyKind::space:
      insert_character(U' ');
      break;
    case KeyKind::erase:
      erase_before_cursor();
      break;
    case KeyKind::screen_keyboard:
      enable_screen_keyboard(true);
      break;
    case KeyKind::cancel:
      close_keyboard(false);
      break;
    case KeyKind::ok:
      close_keyboard(true);
      break;
  }
}

// ---- Opening and closing ----

bool show_keyboard(KeyboardRequest request, KeyboardCompletion completion) {
  // False means that nothing was opened and the completion won't be called.
  if (!layer_attached()) return false;
  // Has to come before the steps below: if open_keyboard closed an earlier game keyboard, that
  // would release the frame, the game's input and the menu mode just taken for the new one.
  if (keyboard_state().active) close_keyboard(false);
  const LayerBackend& backend = layer().backend;
  if (backend.hold_frame) backend.hold_frame(true);
  if (backend.set_game_input_enabled) backend.set_game_input_enabled(false);
  layer().set_menu_mode(true);
  // The true marks the keyboard as the game's, which makes close_keyboard undo the three steps
  // above.
  open_keyboard(std::move(request), std::move(completion), true);
  return true;
}

// For a text row of the menu: frame hold, game input and menu mode are left as they are, both here
// and on closing.
void show_keyboard_for_row(KeyboardRequest request, KeyboardCompletion completion) {
  open_keyboard(std::move(request), std::move(completion), false);
}

bool keyboard_active() { return keyboard_state().active; }

// Text input is restarted around the change because SDL reads the hint at the start. The flag is
// set even without a window, so the key's lit look follows the request.
void enable_screen_keyboard(bool on) {
  KeyboardState& state = keyboard_state();
  if (SDL_Window* target = window()) {
    if (SDL_TextInputActive(target)) SDL_StopTextInput(target);
    SDL_SetHint(SDL_HINT_ENABLE_SCREEN_KEYBOARD, on ? "1" : "0");
    SDL_StartTextInput(target);
  }
  state.screen_keyboard = on;
}

// Ends the keyboard once: a second call returns at the first test. The completion gets the text as
// UTF-8, or no value after a cancel, so an accepted empty text can be told from a cancelled one.
void close_keyboard(bool accept) {
  KeyboardState& state = keyboard_state();
  if (!state.active) return;
  state.active = false;
  if (SDL_Window* target = window()) SDL_StopTextInput(target);
  restore_hint(state);
  state.screen_keyboard = false;
  // Undoes show_keyboard's steps in reverse order, before the completion runs, so that the
  // completion can open another dialog which takes them again.
  if (state.from_game) {
    layer().set_menu_mode(false);
    const LayerBackend& backend = layer().backend;
    if (backend.set_game_input_enabled) backend.set_game_input_enabled(true);
    if (backend.hold_frame) backend.hold_frame(false);
  }
  std::optional<std::string> result;
  if (accept) result = codepoints_to_utf8(state.text);
  // The completion is moved into a local because it may open the next keyboard, which overwrites
  // the shared state. For the same reason nothing here touches the state after the call.
  KeyboardCompletion completion = std::move(state.completion);
  state.completion = nullptr;
  if (completion) completion(std::move(result));
}

// ---- Each frame ----

void handle_keyboard_input(const KeyboardLayout& layout) {
  KeyboardState& state = keyboard_state();
  Layer& ui = layer();
  const ImGuiIO& io = ImGui::GetIO();
  // Control characters and 127 are skipped, as editing keys are handled by key below; passed on,
  // they would count as refused characters and flash the counter.
  for (const ImWchar c : io.InputQueueCharacters) {
    if (c >= 32 && c != 127) insert_character(static_cast<char32_t>(c));
  }
  if (pressed(ImGuiKey_Backspace, true)) erase_before_cursor();
  // Removes the character after the cursor, which therefore stays where it is.
  if (pressed(ImGuiKey_Delete, true) && state.cursor < state.text.size()) state.text.erase(state.cursor, 1);
  if (pressed(ImGuiKey_LeftArrow, true) && state.cursor > 0) --state.cursor;
  if (pressed(ImGuiKey_RightArrow, true) && state.cursor < state.text.size()) ++state.cursor;
  if (pressed(ImGuiKey_Home, false)) state.cursor = 0;
  if (pressed(ImGuiKey_End, false)) state.cursor = state.text.size();
  if (pressed(ImGuiKey_Enter, false) || pressed(ImGuiKey_KeypadEnter, false)) {
    // Returning at once matters: the completion has already run, and further input this frame
    // could reach a keyboard it has just opened.
    close_keyboard(true);
    return;
  }
  // Looked at after Enter, so when both arrive in the same frame the text is accepted.
  if (ui.take_close_request()) {
    close_keyboard(false);
    return;
  }
  // The physical keys above work in any case; only the gamepad's part waits for this flag.
  if (!ui.gamepad_nav_ready) return;

  // D-pad and stick share one step for each axis, so using both doesn't move twice. With opposite
  // directions, right and down win because they are tested last.
  int dx = 0, dy = 0;
  if (pressed(ImGuiKey_GamepadDpadLeft, true) || pressed(ImGuiKey_GamepadLStickLeft, true)) dx = -1;
  if (pressed(ImGuiKey_GamepadDpadRight, true) || pressed(ImGuiKey_GamepadLStickRight, true)) dx = 1;
  if (pressed(ImGuiKey_GamepadDpadUp, true) || pressed(ImGuiKey_GamepadLStickUp, true)) dy = -1;
  if (pressed(ImGuiKey_GamepadDpadDown, true) || pressed(ImGuiKey_GamepadLStickDown, true)) dy = 1;
  // Sideways first, so on a diagonal the vertical move starts from the new column.
  if (dx != 0) move_key_focus(dx, 0);
  if (dy != 0) move_key_focus(0, dy);
  if (pressed(ImGuiKey_GamepadL1, true) && state.cursor > 0) --state.cursor;
  if (pressed(ImGuiKey_GamepadR1, true) && state.cursor < state.text.size()) ++state.cursor;
  // Confirm and back trade places between the lower and the right face button. Back erases a
  // character here and doesn't close the keyboard.
  const bool south = ui.south_confirms();
  const ImGuiKey confirm = south ? ImGuiKey_GamepadFaceDown : ImGuiKey_GamepadFaceRight;
  const ImGuiKey back = south ? ImGuiKey_GamepadFaceRight : ImGuiKey_GamepadFaceDown;
  if (pressed(back, true)) erase_before_cursor();
  if (pressed(ImGuiKey_GamepadFaceLeft, false)) cycle_shift();
  if (pressed(ImGuiKey_GamepadFaceUp, true)) insert_character(U' ');
  if (pressed(ImGuiKey_GamepadBack, false)) state.symbols = !state.symbols;
  // Accepts the text from anywhere on the grid, without going to OK.
  if (pressed(ImGuiKey_GamepadStart, false)) {
    close_keyboard(true);
    return;
  }
  if (pressed(confirm, false)) {
    // The symbols page may have changed this frame.
    (void)layout;
    const KeyboardLayout current = keyboard_layout(state.symbols);
    // The focus is kept across pages and openings of the layout, so it is clamped again before it
    // indexes the row.
    state.focus_row = std::clamp(state.focus_row, 0, 4);
    const KeyboardRow& row = current[static_cast<std::size_t>(state.focus_row)];
    state.focus_column = std::clamp(state.focus_column, 0, static_cast<int>(row.size()) - 1);
    // The last step, because the key may close the keyboard; draw_keyboard checks for that right
    // after this function.
    row[static_cast<std::size_t>(state.focus_column)].press();
  }
}

void draw_keyboard_text_field() {
  const KeyboardState& state = keyboard_state();
  const float f = font();
  const KeyboardSizes sizes = keyboard_sizes();
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float height = sizes.field;
  const ImVec2 end(at.x + width, at.y + height);
  list->AddRectFilled(at, end, kFieldFill, twentieths(6));
  list->AddRect(at, end, colour::accent, twentieths(6), 0, twentieths(1.5f));

  const std::size_t limit = static_cast<std::size_t>(state.request.max_length);
  char counter[48];
  // Both numbers are code points, so a character of several bytes counts as one.
  std::snprintf(counter, sizeof counter, "%zu / %zu", state.text.size(), limit);
  ImU32 counter_colour = state.text.size() < limit ? colour::text_dim : colour::accent;
  // A refusal time equal to the default value means that nothing has been refused since opening,
  // so the counter doesn't flash at the start.
  if (state.refusal_time != tandril::TimePoint{} && tandril::steady_now() - state.refusal_time < kRefusalFlash) {
    counter_colour = colour::danger;
  }
  const ImVec2 counter_size = ImGui::GetFont()->CalcTextSizeA(f, FLT_MAX, 0.0f, counter);
  const float counter_left = end.x - twentieths(14) - counter_size.x;
  paint_text(list, f, ImVec2(counter_left, at.y + (height - counter_size.y) * 0.5f), counter_colour, counter);

  const float size = sizes.field_text;
  const std::string shown = codepoints_to_utf8(state.text);
  const float text_left = at.x + twentieths(14);
  const float text_top = at.y + (height - size) * 0.5f;
  // The text is cut off before it reaches the counter. The maximum keeps the clip rectangle from
  // turning inside out when the field is narrower than the counter and its spacing.
  list->PushClipRect(at, ImVec2(std::max(counter_left - 2 * twentieths(14), at.x), end.y), true);
  paint_text(list, size, ImVec2(text_left, text_top), colour::accent_light, shown);
  const double since = std::chrono::duration<double>(tandril::steady_now() - state.open_time).count();
  // The cursor shows for the first 0.6 of every second since opening: at 2.3 s it is visible, at
  // 2.7 s it isn't.
  if (since - std::floor(since) < 0.6) {
    // The cursor counts code points, so the text is cut first and encoded afterwards; cutting the
    // UTF-8 string at that index could split a character.
    const std::string before = codepoints_to_utf8(std::u32string_view(state.text).substr(0, state.cursor));
    const float x = text_left + ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0.0f, before.c_str()).x;
    list->AddRectFilled(ImVec2(x, text_top), ImVec2(x + twentieths(2), text_top + size), colour::accent);
  }
  list->PopClipRect();
  ImGui::Dummy(ImVec2(width, height));
}

void draw_key_grid(const KeyboardLayout& layout) {
  KeyboardState& state = keyboard_state();
  const float f = font();
  const KeyboardSizes sizes = keyboard_sizes();
  const float key_height = sizes.key_height;
  const float gap = sizes.key_gap;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // Each key is drawn one gap narrower than its span, so one extra gap is added to the width to
  // let the last key end at the edge. With width 594 and gap 6, u is 60: the first letter key runs
  // from 0 to 54, the tenth from 540 to 594.
  const float u = (gap + width) / 10.0f;
  ImDrawList* list = ImGui::GetWindowDrawList();
  float top = origin.y;
  for (int r = 0; r < 5; ++r) {
    const KeyboardRow& row = layout[static_cast<std::size_t>(r)];
    const std::vector<KeySpan> spans = key_row_positions(row);
    for (int c = 0; c < static_cast<int>(row.size()); ++c) {
      const Key& key = row[static_cast<std::size_t>(c)];
      const KeySpan& span = spans[static_cast<std::size_t>(c)];
      const ImVec2 min(origin.x + u * span.start, top);
      const ImVec2 max(origin.x + u * (span.start + span.width) - gap, top + key_height);
      ImGui::SetCursorScreenPos(min);
      // All buttons share one label, so the row and column make the ID; it is unique while a row
      // has fewer than 100 keys.
      ImGui::PushID(r * 100 + c);
      // Dear ImGui asserts on a button of zero width, which a very narrow window could otherwise
      // produce.
      const bool clicked = ImGui::InvisibleButton("##key", ImVec2(std::max(max.x - min.x, 1.0f), key_height));
      const bool hovered = ImGui::IsItemHovered();
      ImGui::PopID();
      const bool focused = r == state.focus_row && c == state.focus_column;
      const bool character = key.kind == KeyKind::character;
      // The gold fill is the chosen look, and the focused key is the one the
      // confirm button presses: a lit key (OK, or Shift, #+= and Steam while
      // on) is filled only while it has the focus, and otherwise outlined in
      // the accent with a light label, below the focused key's fill and ring.
      const bool is_lit = lit(key, state) && focused;
      const bool outlined = lit(key, state) && !focused;
      ImU32 fill = is_lit ? colour::accent : character ? kCharacterFill : kSpecialFill;
      if (hovered && !focused) fill = kHoverFill;
      const float rounding = twentieths(6);
      list->AddRectFilled(min, max, fill, rounding);
      if (outlined) list->AddRect(min, max, colour::accent, rounding, 0, twentieths(1.5f));
      if (focused) {
        // Laid over the normal fill, so a focused key that isn't lit keeps its own shade
        // underneath; a lit one already has the full accent.
        if (!is_lit) list->AddRectFilled(min, max, colour::focus_fill, rounding);
        const float out = twentieths(2);
        list->AddRect(ImVec2(min.x - out, min.y - out), ImVec2(max.x + out, max.y + out), colour::accent_light,
                      twentieths(8), 0, twentieths(2));
      }
      if (character) {
        // The filter is asked about the character that would be typed now, so a rule that takes
        // only small letters greys the letter keys out while Shift is on.
        const char32_t shown = state.shift != 0 ? key.shifted : key.normal;
        const ImU32 label = accepts(state.request, shown) ? colour::text : colour::locked;
        paint_centred(list, 1.2f * f, min, max, label, codepoints_to_utf8(std::u32string(1, shown)));
      } else {
        ImU32 label = is_lit ? colour::ink : outlined ? colour::accent_light : colour::text;
        if (key.kind == KeyKind::space && !accepts(state.request, U' ')) label = colour::locked;
        paint_centred(list, 0.9f * f, min, max, label, special_label(key, state));
      }
      if (clicked) {
        // The focus follows the click, so the gamepad goes on from the key that was last used.
        state.focus_row = r;
        state.focus_column = c;
        key.press();
        // After Cancel or OK the rest of the grid is dropped, since the request it reads is
        // finished.
        if (!state.active) return;
      }
    }
    top += key_height + gap;
  }
  // The loop adds a gap after the last row too, which is taken back here. The empty item then
  // makes the window's automatic height include the keys, as moving the cursor alone doesn't.
  ImGui::SetCursorScreenPos(ImVec2(origin.x, top - gap));
  ImGui::Dummy(ImVec2(width, 0.0f));
}

void draw_keyboard() {
  KeyboardState& state = keyboard_state();
  if (!state.active) return;
  Layer& ui = layer();
  (void)ui.take_open_request();
  // Taken before the input is handled, so a page switched by the gamepad is drawn from the next
  // frame on.
  const KeyboardLayout layout = keyboard_layout(state.symbols);
  handle_keyboard_input(layout);
  // Closed by this frame's input: leaving before Begin means that no window is started and none
  // has to be ended.
  if (!state.active) return;
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0.0f, 0.0f), io.DisplaySize, kBackdrop);
  const float f = font();
  const KeyboardSizes sizes = keyboard_sizes();
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  // At most 34 F wide: with F = 20 and a margin of 4 on a display 480 wide, min(680, 472) gives
  // 472. The height of 0 lets the window fit its content.
  ImGui::SetNextWindowSize(ImVec2(std::min(34.0f * f, io.DisplaySize.x - 2.0f * sizes.margin), 0.0f), ImGuiCond_Always);
  // Begin reads the padding, so it has to be pushed before and can be popped straight after.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, sizes.padding);
  ImGui::Begin("##keyboard", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoCollapse |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav);
  ImGui::PopStyleVar();
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float title_size = sizes.title;
  paint_text(list, title_size, at, colour::accent_light, state.request.title);
  const float bar_top = at.y + title_size;
  // The accent with its alpha removed: the line under the title fades out to the right without
  // changing its hue.
  const ImU32 clear = colour::accent & ~IM_COL32_A_MASK;
  list->AddRectFilledMultiColor(ImVec2(at.x, bar_top), ImVec2(at.x + width, bar_top + twentieths(2)), colour::accent,
                                clear, clear, colour::accent);
  // Painting on the draw list doesn't move the layout cursor, so the space of the title and its
  // line is reserved separately.
  ImGui::Dummy(ImVec2(width, title_size + twentieths(2)));
  ImGui::Dummy(ImVec2(0.0f, sizes.after_title));
  if (!state.request.prompt.empty()) {
    draw_keyboard_prompt(state.request.prompt, sizes);
    ImGui::Dummy(ImVec2(0.0f, twentieths(4)));
  }
  draw_keyboard_text_field();
  ImGui::Dummy(ImVec2(0.0f, sizes.after_field));
  draw_key_grid(layout);
  // A click in the grid may have closed the keyboard; the hints are then skipped, but End below
  // must still run to match Begin.
  if (state.active) {
    const ImVec2 line = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddRectFilled(line, ImVec2(line.x + width, line.y + twentieths(1)), colour::separator);
    ImGui::Dummy(ImVec2(width, twentieths(1)));
    ImGui::Dummy(ImVec2(0.0f, sizes.after_grid));
    keyboard_hint_bars(sizes.one_hint_bar);
  }
  ImGui::End();
}

// ---- Wiring ----

void install_dialog_overlays() {
  // Connects the program's dialog requests to the overlays here. Each callback passes on the
  // overlay's result, so for the keyboard the caller learns whether it was opened.
  DialogUi dialogs;
  dialogs.show_choice = [](ChoiceRequest&& request, ChoiceCompletion&& completion) {
    return ui::show_choice(std::move(request), std::move(completion));
  };
  dialogs.show_keyboard = [](KeyboardRequest&& request, KeyboardCompletion&& completion) {
    return ui::show_keyboard(std::move(request), std::move(completion));
  };
  install_dialog_ui(std::move(dialogs));
}

// Drops open dialogs without calling the keyboard's completion, unlike close_keyboard. The hint
// has to be restored first, because its earlier value is part of the state that is cleared next.
void reset_dialog_overlays() {
  choice_state() = ChoiceState{};
  KeyboardState& state = keyboard_state();
  if (state.active) restore_hint(state);
  state = KeyboardState{};
  screen_keyboard_support() = nullptr;
}

}  // namespace velmora::ui
