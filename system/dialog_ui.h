#pragma once

// What the dialogs of the system software ask of the desktop UI: a list to
// choose from (the save chooser) and the on-screen keyboard. The requests are
// built here; the UI shows them over the held game frame and answers through
// the completion, later, from its per-frame drawing inside the flip hook on
// the emulation thread.
//
// The UI is above this layer, so it reaches it through a seam: at attach it
// installs its functions with install_dialog_ui. Until then (and without a
// window) show_choice and show_keyboard return false and drop what they were
// given without calling the completion, and the callers answer at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// One row of a list to choose from.
struct ChoiceRow {
  std::string label;      // what the row names (a save's label or folder name)
  std::string text;       // the row's state or description
  bool disabled = false;  // not selectable
};

// A list the player chooses one row of.
struct ChoiceRequest {
  std::string action;  // the word of the action: "Load", "Save" or "Delete"
  std::string title;   // the game's full title
  std::vector<ChoiceRow> rows;
  std::uint64_t initial_row = 0;  // the first row that is not disabled
};

// The on-screen keyboard's request.
struct KeyboardRequest {
  std::string title;   // the heading
  std::string prompt;  // shown under it; may be empty
  std::string text;    // the initial text
  std::uint64_t max_length = 0;                 // the most characters that may be entered
  std::function<bool(std::uint32_t)> accept;    // which code points may be typed
};

// Called once with the chosen row, or with no value when the player cancels.
using ChoiceCompletion = std::function<void(std::optional<std::size_t>)>;
// Called once with the entered text, or with no value when the player cancels.
using KeyboardCompletion = std::function<void(std::optional<std::string>)>;

// Shows the list; true when it is shown and the completion will be called
// later. A choice still open is first ended by calling its completion with no
// value. Without a UI returns false and drops both without calling anything.
bool show_choice(ChoiceRequest request, ChoiceCompletion completion);
// Shows the on-screen keyboard; true when it is shown and the completion
// will be called later. Without a UI returns false and drops both.
bool show_keyboard(KeyboardRequest request, KeyboardCompletion completion);

// The characters a player name may hold: ASCII letters and digits and
// " !#$&'()+,-./:;=?@_~".
bool is_name_character(std::uint32_t code_point);

// The UI's side of the seam. An empty entry stands for no UI.
struct DialogUi {
  std::function<bool(ChoiceRequest&&, ChoiceCompletion&&)> show_choice;
  std::function<bool(KeyboardRequest&&, KeyboardCompletion&&)> show_keyboard;
};
// Installs the UI's functions (the desktop UI at attach; tests their double).
void install_dialog_ui(DialogUi ui);
// Back to no UI. reset_system_state runs it.
void reset_dialog_ui();

}  // namespace velmora
