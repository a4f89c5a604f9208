/*
 * Keeps one process-wide set of UI functions in a function-local static and forwards each dialog
 * request to it. Installing replaces the whole set and resetting puts back empty functions, which
 * both show calls take as no UI.
 */
#include "system/dialog_ui.h"

#include <string_view>
#include <utility>

namespace velmora {

namespace {

DialogUi& dialog_ui() {
  static DialogUi ui;
  return ui;
}

}  // namespace

bool show_choice(ChoiceRequest request, ChoiceCompletion completion) {
  // A copy, so that the UI may install itself anew from inside the call.
  const auto show = dialog_ui().show_choice;
  if (!show) return false;
  return show(std::move(request), std::move(completion));
}

bool show_keyboard(KeyboardRequest request, KeyboardCompletion completion) {
  const auto show = dialog_ui().show_keyboard;
  if (!show) return false;
  return show(std::move(request), std::move(completion));
}

bool is_name_character(std::uint32_t code_point) {
  if (code_point >= '0' && code_point <= '9') return true;
  if (code_point >= 'A' && code_point <= 'Z') return true;
  if (code_point >= 'a' && code_point <= 'z') return true;
  constexpr std::string_view kPunctuation = " !#$&'()+,-./:;=?@_~";
  // The range test guards the narrowing to char: 0x121 would otherwise be cut to 0x21 and pass as
  // '!'.
  return code_point < 0x80 && kPunctuation.find(static_cast<char>(code_point)) != std::string_view::npos;
}

void install_dialog_ui(DialogUi ui) { dialog_ui() = std::move(ui); }

void reset_dialog_ui() { dialog_ui() = DialogUi{}; }

}  // namespace velmora
