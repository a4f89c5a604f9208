// The choice overlay: the save chooser's list as a page over the held game
// picture, drawn by the frame overlay while the game keeps running.

#include <imgui.h>

#include <utility>

#include "ui/dialog_overlays.h"
#include "ui/layer.h"
#include "ui/menu_state.h"
#include "ui/widgets.h"

namespace velmora::ui {

namespace {

void hold_game_frame(bool hold) {
  const LayerBackend& backend = layer().backend;
  if (backend.hold_frame) backend.hold_frame(hold);
}

void game_input(bool on) {
  const LayerBackend& backend = layer().backend;
  if (backend.set_game_input_enabled) backend.set_game_input_enabled(on);
}

}  // namespace

ChoiceState& choice_state() {
  static ChoiceState state;
  return state;
}

bool show_choice(ChoiceRequest request, ChoiceCompletion completion) {
  if (!layer_attached()) return false;
  if (choice_state().active) finish_choice(std::nullopt);
  hold_game_frame(true);
  game_input(false);
  layer().set_menu_mode(true);
  ChoiceState& state = choice_state();
  state.action = std::move(request.action);
  state.title = std::move(request.title);
  state.rows = std::move(request.rows);
  state.initial = static_cast<std::size_t>(request.initial_row);
  state.completion = std::move(completion);
  state.active = true;
  state.focus_pending = true;
  return true;
}

bool choice_active() { return choice_state().active; }

void draw_choice() {
  ChoiceState& state = choice_state();
  if (!state.active) return;
  Layer& ui = layer();
  // Esc and L3+R3 do not open the menu over the list.
  (void)ui.take_open_request();
  begin_page("##choice", state.action, state.title, true);
  begin_page_content();
  std::optional<std::size_t> chosen;
  bool dimmed_focused = false;
  for (std::size_t i = 0; i < state.rows.size(); ++i) {
    const ChoiceRow& row = state.rows[i];
    ImGui::PushID(static_cast<int>(i));
    if (state.focus_pending && i == state.initial) focus_next_row();
    // An empty or damaged slot is dimmed: it takes the focus, but choosing
    // it does nothing.
    if (list_row("##item", row.label, row.text, 3, !row.disabled, row.disabled) && !row.disabled) chosen = i;
    if (ImGui::IsItemFocused()) {
      if (row.disabled) dimmed_focused = true;
      // The row cuts a long detail short: the description line has it
      // whole.
      if (!row.text.empty()) ui.description = row.text;
    }
    ImGui::PopID();
  }
  state.focus_pending = false;
  drag_scroll();
  end_page_content();
  // The hint bar offers to choose only what can be chosen.
  if (dimmed_focused) {
    hint_bar({{1, "Cancel"}});
  } else {
    hint_bar({{0, "Choose"}, {1, "Cancel"}});
  }
  end_page();
  if (chosen) {
    finish_choice(chosen);
    return;
  }
  const ImGuiKey cancel_key = ui.south_confirms() ? ImGuiKey_GamepadFaceRight : ImGuiKey_GamepadFaceDown;
  if (ui.take_close_request() || ImGui::IsKeyPressed(cancel_key, false)) finish_choice(std::nullopt);
}

void finish_choice(std::optional<std::size_t> result) {
  ChoiceState& state = choice_state();
  if (!state.active) return;
  state.active = false;
  layer().set_menu_mode(false);
  game_input(true);
  hold_game_frame(false);
  ChoiceCompletion completion = std::move(state.completion);
  state.completion = nullptr;
  state.rows.clear();
  if (completion) completion(result);
}

}  // namespace velmora::ui
