// The choice overlay and the on-screen keyboard: the keyboard's layout,
// focus movement, filters and UTF-8 as plain logic; both overlays in the
// headless Dear ImGui context of the menu tests.

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "headless_ui.h"
#include "menu_fixture.h"
#include "ui/dialog_overlays.h"
#include "ui/layer.h"

namespace velmora::ui::testing {
namespace {

// ---- The keyboard's logic ----

class KeyboardLogic : public ::testing::Test {
 protected:
  // The overlay state is reached through free functions and outlives a test's body. Resetting it
  // here also covers a test that a failed ASSERT ends early with its keyboard still open.
  void TearDown() override { reset_dialog_overlays(); }
};

TEST_F(KeyboardLogic, RowFourHasTheScreenKeyboardKeyOnlyWithSupport) {
  screen_keyboard_support() = [] { return false; };
  KeyboardLayout layout = keyboard_layout(false);
  // The assert comes before any indexing, since the checks below read fixed columns of this row.
  // Without support it holds six keys, with it seven.
  ASSERT_EQ(layout[4].size(), 6u);
  for (const Key& key : layout[4]) EXPECT_NE(key.kind, KeyKind::screen_keyboard);
  EXPECT_EQ(layout[1][0].normal, U'q');
  EXPECT_EQ(layout[1][0].shifted, U'Q');
  EXPECT_EQ(keyboard_layout(true)[2][6].normal, U'*');
  EXPECT_EQ(keyboard_layout(true)[1][9].normal, U'~');

  std::vector<KeySpan> spans = key_row_positions(layout[4]);
  // Start plus half the width is a key's centre. Space's centre at 4.25 lies between 4 and 5,
  // which is why moving down from it lands on digit column 4 in the next test.
  EXPECT_FLOAT_EQ(spans[2].start + spans[2].width / 2.0f, 4.25f);
  screen_keyboard_support() = [] { return true; };
  layout = keyboard_layout(false);
  ASSERT_EQ(layout[4].size(), 7u);
  EXPECT_EQ(layout[4][4].kind, KeyKind::screen_keyboard);
  spans = key_row_positions(layout[4]);
  // The extra key narrows its neighbours and pulls the centre of space left to about 3.70, so the
  // column below it becomes 3. The row still ends at 10.0, and the small tolerance there allows
  // for the rounding in a sum of seven float widths.
  EXPECT_NEAR(spans[2].start + spans[2].width / 2.0f, 3.70f, 0.01f);
  EXPECT_NEAR(spans.back().start + spans.back().width, 10.0f, 1e-4f);
}

TEST_F(KeyboardLogic, DownFromSpaceLandsByTheKeysCentreAndUpWraps) {
  struct Case {
    bool steam;
    int column;  // the digit key
  };
  for (const Case c : {Case{false, 4}, Case{true, 3}}) {
    screen_keyboard_support() = [c] { return c.steam; };
    KeyboardState& state = keyboard_state();
    state.focus_row = 4;
    state.focus_column = 2;  // space
    // The arguments are the column step, then the row step. Going down from row 4, the last, wraps
    // to row 0, and the column is picked by position and not by index: space is column 2 but lands
    // on 4 or 3.
    move_key_focus(0, 1);
    EXPECT_EQ(state.focus_row, 0);
    EXPECT_EQ(state.focus_column, c.column) << c.steam;
    move_key_focus(0, -1);
    EXPECT_EQ(state.focus_row, 4);
    // Sideways wraps within the row.
    state.focus_row = 1;
    state.focus_column = 0;
    // Row 1 has ten keys, so one step left of column 0 is column 9, and the row stays the same.
    move_key_focus(-1, 0);
    EXPECT_EQ(state.focus_column, 9);
  }
}

TEST_F(KeyboardLogic, NameFilterShiftAndTheLimit) {
  KeyboardRequest request;
  request.max_length = 6;
  // The filter is asked about whole code points, not bytes: the two bytes C3 A9 in the initial
  // text reach it as the single value 0xE9.
  request.accept = [](std::uint32_t c) { return is_name_character(static_cast<char32_t>(c)); };
  request.text = "ab*\xC3\xA9";  // a refused asterisk and a refused e-acute
  // The outer optional tells whether the completion ran at all, the inner one whether it brought a
  // text or a cancel.
  std::optional<std::optional<std::string>> answer;
  show_keyboard_for_row(request, [&](std::optional<std::string> text) { answer = text; });
  KeyboardState& state = keyboard_state();
  EXPECT_EQ(state.text, U"ab");
  // The cursor starts behind the filtered text, at 2, and counts code points. A position taken
  // from the unfiltered request would lie past the end.
  EXPECT_EQ(state.cursor, 2u);
  insert_character(U'-');
  insert_character(U'\'');
  insert_character(U'~');
  // The text holds five of its six characters here, so it is the filter that refuses the asterisk
  // and not the limit. A refusal leaves the text alone and stamps refusal_time, whose default
  // value means that there was none.
  insert_character(U'*');
  EXPECT_EQ(state.text, U"ab-'~");
  EXPECT_NE(state.refusal_time, tandril::TimePoint{});

  state.shift = 1;
  // A shift of 1 lasts for one character: the press gives the capital and puts shift back to 0.
  // The Q is also the sixth character, which fills the text up to its limit.
  keyboard_layout(false)[1][0].press();  // q
  EXPECT_EQ(state.text, U"ab-'~Q");
  EXPECT_EQ(state.shift, 0);
  // The stamp of the asterisk is wiped first. Otherwise the check below would pass even if
  // reaching the limit recorded no refusal.
  state.refusal_time = {};
  insert_character(U'z');  // at the limit
  EXPECT_EQ(state.text, U"ab-'~Q");
  EXPECT_NE(state.refusal_time, tandril::TimePoint{});
  close_keyboard(true);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, std::optional<std::string>("ab-'~Q"));
}

TEST_F(KeyboardLogic, CapsKeepsCapitalsAndAnInitialTextIsCutToTheLimit) {
  KeyboardRequest request;
  request.max_length = 3;
  request.text = "abcdef";
  show_keyboard_for_row(request, [](std::optional<std::string>) {});
  KeyboardState& state = keyboard_state();
  EXPECT_EQ(state.text, U"abc");
  state.text.clear();
  // The cursor stood at 3 behind "abc" and has to go back together with the text, or it would
  // point past the end of an empty string.
  state.cursor = 0;
  // A shift of 2 is the lock: unlike 1, it survives a key press, so both letters come out as
  // capitals.
  state.shift = 2;
  const KeyboardLayout layout = keyboard_layout(false);
  layout[2][0].press();  // a
  layout[2][1].press();  // s
  EXPECT_EQ(state.text, U"AS");
  EXPECT_EQ(state.shift, 2);
  close_keyboard(false);
}

TEST_F(KeyboardLogic, ASecondKeyboardCancelsTheFirstAndCompletionsMayReopen) {
  // The answers are collected in vectors and not in single values, so that a completion called
  // twice would show up in the size.
  std::vector<std::optional<std::string>> first, second;
  KeyboardRequest request;
  request.max_length = 8;
  request.text = "one";
  show_keyboard_for_row(request, [&](std::optional<std::string> text) { first.push_back(text); });
  request.text = "two";
  // Opening the second keyboard completes the first with no text, before the new one takes over
  // the shared state.
  show_keyboard_for_row(request, [&](std::optional<std::string> text) {
    second.push_back(text);
    // The state is clear already: a new keyboard may open from here.
    EXPECT_FALSE(keyboard_active());
    // The fields are title, prompt, text, limit and filter. A null filter refuses no character.
    show_keyboard_for_row(KeyboardRequest{"again", "", "", 4, nullptr}, [](std::optional<std::string>) {});
  });
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].has_value());
  // The completion opens "again" while this call is still running. Any clearing of the state after
  // the completion would wipe the new keyboard, which the checks below would catch.
  close_keyboard(true);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], std::optional<std::string>("two"));
  EXPECT_TRUE(keyboard_active());
  EXPECT_EQ(keyboard_state().request.title, "again");
  close_keyboard(false);
  // The last close answers "again" alone; the two earlier completions are not called a second
  // time.
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.size(), 1u);
}

TEST_F(KeyboardLogic, Utf8RoundTripAndFilters) {
  // The four characters take one, two, three and four bytes, so each UTF-8 sequence length goes
  // through both conversions.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, e-acute, euro sign, a face
  const std::u32string points = utf8_to_codepoints(text);
  EXPECT_EQ(points, (std::u32string{U'a', 0xE9, 0x20AC, 0x1F600}));
  EXPECT_EQ(codepoints_to_utf8(points), text);
  // The lead byte E2 carries 0x2 and the byte 82 carries 0x02 in its low six bits. Two shifted by
  // six is 0x80, and with 0x02 that makes 0x82. The third byte is absent, so no further shift
  // happens and nothing is read past the end.
  EXPECT_EQ(utf8_to_codepoints("\xE2\x82"), (std::u32string{0x82 | (0x2 << 6)}));  // cut short: what it has
  EXPECT_TRUE(is_printable_ascii(U' '));
  EXPECT_TRUE(is_printable_ascii(U'~'));
  // The printable range ends at the tilde, 126; 127 is the delete control character.
  EXPECT_FALSE(is_printable_ascii(127));
  EXPECT_TRUE(is_name_character(U'~'));
  EXPECT_FALSE(is_name_character(U'*'));
}

TEST_F(KeyboardLogic, ScreenKeyboardHintComesBack) {
  // Both starting states matter: a hint that was set must get its old value back, and one that was
  // unset must become unset again, not an empty string.
  for (const char* before : {"1", static_cast<const char*>(nullptr)}) {
    if (before != nullptr) {
      SDL_SetHint(SDL_HINT_ENABLE_SCREEN_KEYBOARD, before);
    } else {
      SDL_ResetHint(SDL_HINT_ENABLE_SCREEN_KEYBOARD);
    }
    show_keyboard_for_row(KeyboardRequest{"Name", "", "", 4, nullptr}, [](std::optional<std::string>) {});
    // The hint is changed while the keyboard is open, so closing has to bring back the value kept
    // from the opening and cannot pass by leaving the hint alone.
    SDL_SetHint(SDL_HINT_ENABLE_SCREEN_KEYBOARD, "0");
    close_keyboard(true);
    const char* after = SDL_GetHint(SDL_HINT_ENABLE_SCREEN_KEYBOARD);
    if (before != nullptr) {
      ASSERT_NE(after, nullptr);
      EXPECT_STREQ(after, before);
    } else {
      EXPECT_EQ(after, nullptr);
    }
  }
}

// ---- The choice overlay ----

ChoiceRequest three_rows() {
  ChoiceRequest request;
  request.action = "Load";
  request.title = "Moskel World Farrow";
  // Each row has a label, a second text and a flag that disables it. Row 0 is the disabled one,
  // and it comes first so that the answers' indices show whether it is counted.
  request.rows = {{"Empty slot", "", true}, {"Farm day 12", "2026-12-01 10:00", false}, {"Farm day 3", "", false}};
  request.initial_row = 1;
  return request;
}

TEST_F(MenuTest, ChoiceNeedsALayerAndASecondRequestCancelsTheFirst) {
  // Without a new_frame callback the layer cannot draw. The request is then turned down by the
  // return value, and its completion is not called.
  layer().backend.new_frame = nullptr;
  bool called = false;
  EXPECT_FALSE(ui::show_choice(three_rows(), [&](std::optional<std::size_t>) { called = true; }));
  EXPECT_FALSE(choice_active());
  layer().backend.new_frame = [] {};

  std::vector<std::optional<std::size_t>> first;
  ASSERT_TRUE(ui::show_choice(three_rows(), [&](std::optional<std::size_t> row) { first.push_back(row); }));
  EXPECT_TRUE(choice_active());
  EXPECT_TRUE(layer().menu_mode);
  EXPECT_EQ(hold_calls_, std::vector<bool>{true});
  EXPECT_EQ(game_input_calls_, std::vector<bool>{false});
  // An open choice blocks the menu: the request to open it is pending, yet menu_requested still
  // says no.
  layer().open_request = true;
  EXPECT_FALSE(menu_requested());

  ASSERT_TRUE(ui::show_choice(three_rows(), [](std::optional<std::size_t>) {}));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].has_value());
  // This is checked only now, to show that the request turned down at the start was not answered
  // later either.
  EXPECT_FALSE(called);
  finish_choice(std::nullopt);
  EXPECT_FALSE(layer().menu_mode);
  // Cancelling the first choice releases the hold before the second takes it again, so the calls
  // come in pairs: true, false for the first, then true, false for the second.
  EXPECT_EQ(hold_calls_, (std::vector<bool>{true, false, true, false}));
}

TEST_F(MenuTest, ChoiceRowsKeepTheirOrderAndADisabledRowCannotBeChosen) {
  current_settings().menu_hint_seen = true;
  std::vector<std::optional<std::size_t>> answers;
  ASSERT_TRUE(ui::show_choice(three_rows(), [&](std::optional<std::size_t> row) { answers.push_back(row); }));
  ASSERT_TRUE(overlay());
  ASSERT_TRUE(shows("Load"));
  ASSERT_TRUE(shows("2026-12-01 10:00"));
  EXPECT_LT(find("Empty slot")->position.y, find("Farm day 12")->position.y);
  EXPECT_LT(find("Farm day 12")->position.y, find("Farm day 3")->position.y);
  EXPECT_FALSE(shows("Settings and pause"));
  // A click on the disabled row neither answers nor closes the overlay.
  click("Empty slot", [this] { overlay(); });
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(choice_active());
  click("Farm day 3", [this] { overlay(); });
  ASSERT_EQ(answers.size(), 1u);
  // The answer is the index in the request's rows with the disabled one counted, so "Farm day 3"
  // is 2.
  EXPECT_EQ(answers[0], std::optional<std::size_t>(2));
  EXPECT_EQ(game_input_calls_, (std::vector<bool>{false, true}));
}

TEST_F(MenuTest, ChoiceInitialRowHasTheFocusOnTheFirstFrameOnly) {
  std::vector<std::optional<std::size_t>> answers;
  auto answer = [&](std::optional<std::size_t> row) { answers.push_back(row); };
  ASSERT_TRUE(ui::show_choice(three_rows(), answer));
  overlay();
  // A focus asked for in one frame is in place by the next, so a second frame is drawn before
  // Enter is tapped.
  overlay();
  tap(ImGuiKey_Enter, [this] { overlay(); });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::optional<std::size_t>(1));

  ASSERT_TRUE(ui::show_choice(three_rows(), answer));
  overlay();
  overlay();
  // Down goes from row 1 to row 2. If the initial row took the focus again in later frames, it
  // would be pulled back and the answer would be 1.
  tap(ImGuiKey_DownArrow, [this] { overlay(); });
  overlay();
  tap(ImGuiKey_Enter, [this] { overlay(); });
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], std::optional<std::size_t>(2));
}

// The hint bar offers "Choose" on a row that can be chosen and not on a
// dimmed one; "Cancel" always.
TEST_F(MenuTest, ChoiceHintOffersChooseOnlyOnARowThatCanBeChosen) {
  ASSERT_TRUE(ui::show_choice(three_rows(), [](std::optional<std::size_t>) {}));
  overlay();
  overlay();
  EXPECT_TRUE(shows("Choose")) << "on Farm day 12";
  struct Step {
    ImGuiKey key;
    const char* focused;
    bool choose;
  };
  // The focus starts on row 1 and walks 0, 1, 2, 1, 0. The disabled row can hold the focus
  // although it cannot be chosen, and it is entered twice, so the hint must both vanish and come
  // back.
  for (const Step& step : {Step{ImGuiKey_UpArrow, "Empty slot", false}, Step{ImGuiKey_DownArrow, "Farm day 12", true},
                           Step{ImGuiKey_DownArrow, "Farm day 3", true}, Step{ImGuiKey_UpArrow, "Farm day 12", true},
                           Step{ImGuiKey_UpArrow, "Empty slot", false}}) {
    tap(step.key, [this] { overlay(); });
    overlay();
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    ASSERT_NE(g.NavWindow, nullptr);
    // ImGui keeps the focus rectangle relative to its window, while painted labels have screen
    // positions, so it is converted before the two are compared.
    const ImRect focused = ImGui::WindowRectRelToAbs(g.NavWindow, g.NavWindow->NavRectRel[g.NavLayer]);
    const Painted* label = find(step.focused);
    ASSERT_NE(label, nullptr);
    // This proves that the tap really reached the named row; without it, a focus that never moved
    // could make the hint checks below misleading. The point lies one pixel below the label's top,
    // away from the edge.
    ASSERT_TRUE(focused.Contains(ImVec2(label->position.x, label->position.y + 1.0f))) << step.focused;
    EXPECT_EQ(shows("Choose"), step.choose) << "on " << step.focused;
    EXPECT_TRUE(shows("Cancel")) << "on " << step.focused;
    // "Enter" is the key shown beside "Choose", so the two appear and vanish together.
    EXPECT_EQ(shows("Enter"), step.choose) << "on " << step.focused;
  }
  finish_choice(std::nullopt);
}

TEST_F(MenuTest, ChoiceCancelsByEscAfterItsDelayOrByTheCancelButton) {
  std::vector<std::optional<std::size_t>> answers;
  auto answer = [&](std::optional<std::size_t> row) { answers.push_back(row); };
  ASSERT_TRUE(ui::show_choice(three_rows(), answer));
  overlay();
  SDL_Event esc{};
  esc.type = SDL_EVENT_KEY_DOWN;
  esc.key.key = SDLK_ESCAPE;
  esc.key.down = true;
  layer().handle_event(esc);
  // Esc does not cancel at once: after 50 ms there is no answer yet, and after 50 + 60 = 110 ms
  // there is one. The delay therefore lies between these two.
  advance_ms(50);
  overlay();
  EXPECT_TRUE(answers.empty());
  advance_ms(60);
  overlay();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].has_value());

  struct Case {
    bool south_confirms;
    ImGuiKey cancel;
    ImGuiKey confirm;
  };
  // The two face buttons swap roles with the setting: when South confirms, East cancels, and the
  // other way round.
  for (const Case c : {Case{true, ImGuiKey_GamepadFaceRight, ImGuiKey_GamepadFaceDown},
                       Case{false, ImGuiKey_GamepadFaceDown, ImGuiKey_GamepadFaceRight}}) {
    current_settings().confirm_south = c.south_confirms;
    answers.clear();
    ASSERT_TRUE(ui::show_choice(three_rows(), answer));
    overlay();
    tap(c.cancel, [this] { overlay(); });
    ASSERT_EQ(answers.size(), 1u) << c.south_confirms;
    EXPECT_FALSE(answers[0].has_value());
  }
}

// ---- The keyboard on screen ----

TEST_F(MenuTest, KeyboardTypesFlashesAtTheLimitAndGivesTheGameBack) {
  current_settings().menu_hint_seen = true;
  std::vector<std::optional<std::string>> answers;
  KeyboardRequest request;
  request.title = "Your name";
  request.text = "Moss";
  // One more than the four letters of "Moss", so that the first typed character reaches the limit
  // and the second is refused.
  request.max_length = 5;
  request.accept = [](std::uint32_t c) { return is_name_character(static_cast<char32_t>(c)); };
  ASSERT_TRUE(ui::show_keyboard(request, [&](std::optional<std::string> text) { answers.push_back(text); }));
  EXPECT_EQ(hold_calls_, std::vector<bool>{true});
  EXPECT_EQ(game_input_calls_, std::vector<bool>{false});
  layer().open_request = true;
  EXPECT_FALSE(menu_requested());

  ASSERT_TRUE(overlay());
  EXPECT_TRUE(shows("Your name"));
  EXPECT_TRUE(shows("Moss"));
  ASSERT_TRUE(shows("4 / 5"));
  // The counter's colour tells the state: dim below the limit, accent at it, and danger for a
  // short while after a refused character.
  EXPECT_EQ(find("4 / 5")->colour, colour::text_dim);
  EXPECT_EQ(find("q")->colour, colour::text);
  EXPECT_TRUE(shows("Shift"));
  EXPECT_TRUE(shows("#+="));

  ImGui::GetIO().AddInputCharacter('y');
  overlay();
  ASSERT_TRUE(shows("5 / 5"));
  EXPECT_EQ(find("5 / 5")->colour, colour::accent);
  ImGui::GetIO().AddInputCharacter('z');
  overlay();
  EXPECT_EQ(find("5 / 5")->colour, colour::danger);
  EXPECT_TRUE(shows("Mossy"));
  // By now the flash is over. The text is still full, so the colour falls back to accent and not
  // to the dim one.
  advance_ms(650);
  overlay();
  EXPECT_EQ(find("5 / 5")->colour, colour::accent);

  // The symbols page: the asterisk dimmed, the tilde not; CAPS on its key.
  keyboard_state().symbols = true;
  keyboard_state().shift = 2;
  overlay();
  // A key whose character the filter refuses is drawn as locked. The name filter takes the tilde
  // but not the asterisk.
  EXPECT_EQ(find("*")->colour, colour::locked);
  EXPECT_EQ(find("~")->colour, colour::text);
  EXPECT_TRUE(shows("CAPS"));
  EXPECT_TRUE(shows("abc"));

  // The keypad's Enter accepts the whole text, wherever the key focus is.
  tap(ImGuiKey_KeypadEnter, [this] { overlay(); });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::optional<std::string>("Mossy"));
  EXPECT_FALSE(keyboard_active());
  EXPECT_FALSE(layer().menu_mode);
  EXPECT_EQ(hold_calls_, (std::vector<bool>{true, false}));
  EXPECT_EQ(game_input_calls_, (std::vector<bool>{false, true}));
}

// The gold fill is the chosen look, and the focused key is the one the
// confirm button presses: a lit key (OK always, Shift while on, the symbols
// key on the symbols page) is filled only while it holds the focus. With the
// focus on a letter it is outlined, its label light, and the letter shows
// the focus fill.
TEST_F(MenuTest, KeyboardLitKeysAreFilledOnlyWhileTheyHoldTheFocus) {
  // This fixes the row of special keys at six, so that OK is column 5 as the cases below say. With
  // support there would be a seventh key.
  screen_keyboard_support() = [] { return false; };
  ASSERT_TRUE(ui::show_keyboard(KeyboardRequest{"Name", "", "", 8, nullptr}, [](std::optional<std::string>) {}));
  struct Case {
    const char* label;
    int column;  // in the row of special keys
    int shift;
    bool symbols;
  };
  for (const Case c : {Case{"OK", 5, 0, false}, Case{"Shift", 0, 1, false}, Case{"abc", 1, 0, true}}) {
    for (const bool on_key : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (on_key ? ", focused" : ", focus on the first letter"));
      KeyboardState& state = keyboard_state();
      state.shift = c.shift;
      state.symbols = c.symbols;
      // Row 4 holds the special keys; row 1, column 0 is the first letter. The focus is set
      // directly, so each case starts from a known place whatever the one before left behind.
      state.focus_row = on_key ? 4 : 1;
      state.focus_column = on_key ? c.column : 0;
      overlay();
      overlay();
      const Painted* key = nullptr;
      for (const Painted& entry : painted()) {
        // The hint bar paints some of the same words in the dim colour, and matching one of those
        // would measure a spot outside the keyboard.
        if (entry.text == c.label && entry.colour != colour::text_dim) key = &entry;  // not the hint bar's
      }
      ASSERT_NE(key, nullptr);
      const float f = layer().font_size;
      // A point a little left of the label and halfway down it: still on the key, but clear of the
      // glyphs, so that the key's fill is what gets tested.
      const ImVec2 inside(key->position.x - 0.4f * f, key->position.y + 0.5f * key->size);
      EXPECT_EQ(testing_support::filled_at(colour::accent, inside), on_key);
      EXPECT_EQ(key->colour, on_key ? colour::ink : colour::accent_light);
      // The same key shows a different character in each case: an exclamation mark on the symbols
      // page, a capital while Shift is on, otherwise q.
      const Painted* letter = find(c.symbols ? "!" : c.shift != 0 ? "Q" : "q");
      ASSERT_NE(letter, nullptr);
      const ImVec2 in_letter(letter->position.x - 0.3f * f, letter->position.y + 0.5f * letter->size);
      EXPECT_EQ(testing_support::filled_at(colour::focus_fill, in_letter), !on_key);
    }
  }
  close_keyboard(false);
}

TEST_F(MenuTest, KeyboardStartAcceptsEscCancelsAndClickedKeysType) {
  std::vector<std::optional<std::string>> answers;
  auto answer = [&](std::optional<std::string> text) { answers.push_back(text); };
  ASSERT_TRUE(ui::show_keyboard(KeyboardRequest{"Name", "", "", 8, nullptr}, answer));
  overlay();
  overlay();  // an auto-sized window takes its size in its first frame
  click("w", [this] { overlay(); });
  click("OK", [this] { overlay(); });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::optional<std::string>("w"));

  ASSERT_TRUE(ui::show_keyboard(KeyboardRequest{"Name", "", "ab", 8, nullptr}, answer));
  overlay();
  // Start accepts the text as it stands. Had it pressed the focused key as well, the answer would
  // be longer than "ab".
  tap(ImGuiKey_GamepadStart, [this] { overlay(); });
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], std::optional<std::string>("ab"));

  ASSERT_TRUE(ui::show_keyboard(KeyboardRequest{"Name", "", "ab", 8, nullptr}, answer));
  overlay();
  press_esc();
  overlay();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_FALSE(answers[2].has_value());

  // The gamepad: down from q is a, the confirm button presses it.
  current_settings().confirm_south = true;
  ASSERT_TRUE(ui::show_keyboard(KeyboardRequest{"Name", "", "", 8, nullptr}, answer));
  overlay();
  tap(ImGuiKey_GamepadDpadDown, [this] { overlay(); });
  tap(ImGuiKey_GamepadFaceDown, [this] { overlay(); });
  // The top face button types a space without moving the focus, which is why the expected text
  // ends in one.
  tap(ImGuiKey_GamepadFaceUp, [this] { overlay(); });
  EXPECT_EQ(keyboard_state().text, U"a ");
  close_keyboard(false);
}

TEST_F(MenuTest, AFaceButtonHeldFromThePreviousScreenPressesNothing) {
  ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_GAMEPAD)) << SDL_GetError();
  SDL_VirtualJoystickDesc desc;
  // This fills in the structure's version field, which SDL checks when the joystick is attached.
  SDL_INIT_INTERFACE(&desc);
  desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
  desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
  desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
  // One bit for each button: shifting 1 by the count and subtracting 1 sets exactly that many low
  // bits. The axis mask is built the same way.
  desc.button_mask = (1u << SDL_GAMEPAD_BUTTON_COUNT) - 1u;
  desc.axis_mask = (1u << SDL_GAMEPAD_AXIS_COUNT) - 1u;
  desc.name = "Held pad";
  const SDL_JoystickID id = SDL_AttachVirtualJoystick(&desc);
  ASSERT_NE(id, 0u) << SDL_GetError();
  SDL_Gamepad* pad = SDL_OpenGamepad(id);
  ASSERT_NE(pad, nullptr) << SDL_GetError();
  SDL_Joystick* joystick = SDL_GetGamepadJoystick(pad);
  SDL_SetJoystickVirtualButton(joystick, SDL_GAMEPAD_BUTTON_SOUTH, true);
  // A virtual button's new state is reported only after the joysticks are updated, so the press
  // must be pumped before the keyboard opens.
  SDL_UpdateJoysticks();

  current_settings().confirm_south = true;
  ASSERT_TRUE(ui::show_keyboard(KeyboardRequest{"Name", "", "", 8, nullptr}, [](std::optional<std::string>) {}));
  overlay();
  // ImGui gets a fresh press, but the pad has reported South as down since before the opening, so
  // the overlay ignores it and the q stays untyped.
  tap(ImGuiKey_GamepadFaceDown, [this] { overlay(); });
  EXPECT_EQ(keyboard_state().text, U"");
  SDL_SetJoystickVirtualButton(joystick, SDL_GAMEPAD_BUTTON_SOUTH, false);
  SDL_UpdateJoysticks();
  // A frame is drawn with the button up, so the overlay sees the release; from then on the same
  // tap counts.
  overlay();
  tap(ImGuiKey_GamepadFaceDown, [this] { overlay(); });
  EXPECT_EQ(keyboard_state().text, U"q");

  close_keyboard(false);
  // The order matters: the gamepad is closed before its device is detached, and the subsystem goes
  // last.
  SDL_CloseGamepad(pad);
  SDL_DetachVirtualJoystick(id);
  SDL_QuitSubSystem(SDL_INIT_GAMEPAD);
}

TEST_F(MenuTest, AGamepadTextRowOpensTheKeyboardAndTakesItsAnswer) {
  std::string name = "Moss";
  const std::function<bool(char32_t)> accept = [](char32_t c) { return is_name_character(c); };
  bool changed = false;
  // Draws one frame with a single row. The painted list is cleared first so that lookups see this
  // frame alone, and "changed" holds the answer of the latest frame only.
  auto draw = [&] {
    painted().clear();
    layer().begin_frame();
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##rows", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    changed = text_row("name", "Name", name, 12, false, accept, RowOptions{false, "", "What others see."});
    ImGui::End();
    layer().end_frame();
  };
  layer().input_device = 1;
  draw();
  const float y = find("Name")->position.y + 10.0f;
  // The height comes from the painted label, and the click lands far to the right, on the row's
  // field and not on its name.
  click_at(ImVec2(1100.0f, y), draw);
  ASSERT_TRUE(keyboard_active());
  KeyboardState& state = keyboard_state();
  EXPECT_EQ(state.request.title, "Name");
  EXPECT_EQ(state.request.prompt, "What others see.");
  EXPECT_EQ(state.request.text, "Moss");
  EXPECT_EQ(state.request.max_length, 12u);
  ASSERT_TRUE(state.request.accept);
  EXPECT_FALSE(state.request.accept('*'));
  EXPECT_TRUE(hold_calls_.empty());  // a row keyboard leaves the game alone
  EXPECT_TRUE(game_input_calls_.empty());

  // Writing to the state directly stands for typing and skips the filter and the limit.
  state.text = U"Pip";
  close_keyboard(true);
  // The row picks up the keyboard's answer the next time it is drawn: that frame writes the name
  // and reports the change.
  draw();
  EXPECT_TRUE(changed);
  EXPECT_EQ(name, "Pip");
  // One more frame gives the focus time to return to the row.
  draw();
  EXPECT_TRUE(text_row_state("name").was_focused);

  // A cancel keeps the text.
  ImGui::GetIO().AddMouseButtonEvent(ImGuiMouseButton_Left, false);
  click_at(ImVec2(10.0f, 700.0f), draw);
  click_at(ImVec2(1100.0f, y), draw);
  ASSERT_TRUE(keyboard_active());
  close_keyboard(false);
  draw();
  draw();
  EXPECT_EQ(name, "Pip");
}

// The confirm button on a text row (the Network page's Server, Nickname and
// Address rows and the Controls page's name row are all drawn this way)
// opens the on-screen keyboard, with South and with East confirming; the
// cancel button does not.
TEST_F(MenuTest, TheGamepadsConfirmOnATextRowOpensTheKeyboard) {
  struct Case {
    bool south_confirms;
    ImGuiKey confirm;
    ImGuiKey cancel;
  };
  for (const Case c : {Case{true, ImGuiKey_GamepadFaceDown, ImGuiKey_GamepadFaceRight},
                       Case{false, ImGuiKey_GamepadFaceRight, ImGuiKey_GamepadFaceDown}}) {
    SCOPED_TRACE(c.south_confirms ? "South confirms" : "East confirms");
    current_settings().confirm_south = c.south_confirms;
    std::string server = "example.net";
    // Codes 33 to 126 pass: printable ASCII without the space, which is 32.
    const std::function<bool(char32_t)> accept = [](char32_t ch) { return ch > 32 && ch <= 126; };
    auto draw = [&] {
      painted().clear();
      layer().begin_frame();
      ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("##rows", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      text_row("server", "Server", server, 100, true, accept, RowOptions{false, "", "Where the game goes on line."});
      ImGui::End();
      layer().end_frame();
    };
    layer().input_device = 1;
    draw();
    // The row is reached by gamepad movement alone. The loop stops after four taps, so a row that
    // never takes the focus fails the assert below instead of hanging the test.
    for (int i = 0; i < 4 && !text_row_state("server").was_focused; ++i) tap(ImGuiKey_GamepadDpadDown, draw);
    ASSERT_TRUE(text_row_state("server").was_focused);
    // The cancel button is tried first, while no keyboard is open; after the confirm button the
    // check would prove nothing.
    tap(c.cancel, draw);
    EXPECT_FALSE(keyboard_active()) << "the cancel button opened the keyboard";
    tap(c.confirm, draw);
    ASSERT_TRUE(keyboard_active()) << "the confirm button opened no keyboard";
    EXPECT_EQ(keyboard_state().request.title, "Server");
    EXPECT_EQ(keyboard_state().request.text, "example.net");
    close_keyboard(false);
    // Two frames are drawn after the close, so that a confirm press or an answer left over in the
    // row would have the chance to open the keyboard again.
    draw();
    draw();
    EXPECT_FALSE(keyboard_active()) << "the keyboard came back after it closed";
    EXPECT_EQ(server, "example.net");
    // The row's state is kept under its id between frames, and both cases use "server"; clearing
    // it lets the second case start without a remembered focus.
    reset_text_rows();
  }
}

}  // namespace
}  // namespace velmora::ui::testing
