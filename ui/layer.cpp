/*
 * Turns SDL events into state the rest of the UI can poll, and drives Dear ImGui frames.
 * handle_event updates flags in the one shared Layer, and the take_ methods hand each result out
 * once; the open and close requests first pass through resolve_esc, which settles a waiting Esc by
 * the clock. set_menu_mode decides whether input belongs to the menu or the game and drops
 * whatever was pending. Frames run from begin_frame to end_frame, or inside run_modal, which loops
 * until its callback finishes or the window closes.
 */
#include "ui/layer.h"

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include "base/paths.h"

#include "ui/widgets.h"

namespace velmora::ui {

namespace {

using namespace std::chrono_literals;

// How close an Esc and a gamepad button must be to count as one press, and so how long an Esc
// waits before it acts.
constexpr auto kEscWindow = 100ms;
// A modal pass lasts at least this long: about 120 passes a second.
constexpr auto kModalPass = std::chrono::microseconds(8333);
// The owner the layer gives the West face button.
constexpr ImGuiID kWestOwner = 0x57455354;  // "WEST"

bool is_esc(const SDL_Event& event) { return event.key.key == SDLK_ESCAPE; }

void pass_to_imgui(Layer& layer, const SDL_Event& event) {
  if (layer.backend.process_event) layer.backend.process_event(event);
}

// Whether any open gamepad holds a face button or Start.
bool face_button_held() {
  int count = 0;
  // SDL allocates this array, so it is freed below; on failure it is null, which the loop
  // condition checks.
  SDL_JoystickID* ids = SDL_GetGamepads(&count);
  bool held = false;
  for (int i = 0; ids != nullptr && i < count && !held; ++i) {
    SDL_Gamepad* pad = SDL_GetGamepadFromID(ids[i]);
    if (pad == nullptr) continue;
    for (SDL_GamepadButton button : {SDL_GAMEPAD_BUTTON_SOUTH, SDL_GAMEPAD_BUTTON_EAST, SDL_GAMEPAD_BUTTON_WEST,
                                     SDL_GAMEPAD_BUTTON_NORTH, SDL_GAMEPAD_BUTTON_START}) {
      if (SDL_GetGamepadButton(pad, button)) held = true;
    }
  }
  SDL_free(ids);
  return held;
}

}  // namespace

UiServices& ui_services() {
  static UiServices services;
  return services;
}

void reset_ui_services() { ui_services() = UiServices{}; }

Layer& layer() {
  static Layer instance;
  return instance;
}

void reset_layer_for_testing() {
  // Assigned in place: the event hook set by Layer::attach holds this object's address.
  layer() = Layer{};
  reset_widget_state();
}

SDL_Gamepad* layer_gamepad() {
  const Layer& ui = layer();
  return ui.backend.gamepad ? ui.backend.gamepad() : nullptr;
}

float ui_font_size_for(float display_height) {
  // std::round takes halves away from zero.
  const float size = std::round(display_height * 0.034f);
  return std::clamp(size, 16.0f, 72.0f);
}

float ui_font_size_for(float display_width, float display_height) {
  // A 1000 x 1400 window counts as 566.7 high, which gives 19 instead of the 48 its real height
  // would give.
  return ui_font_size_for(std::min(display_height, display_width * (272.0f / 480.0f)));
}

void configure_imgui(ImGuiIO& io) {
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
  io.ConfigNavCursorVisibleAlways = true;
  io.ConfigNavEscapeClearFocusItem = false;
}

bool Layer::south_confirms() const {
  const UiServices& services = ui_services();
  return services.south_confirms ? services.south_confirms() : true;
}

// Returns whether the layer took the event. In game mode that is Esc and a dropped file; in menu
// mode it is everything except a gamepad being added or removed.
bool Layer::handle_event(const SDL_Event& event) {
  const auto type = static_cast<SDL_EventType>(event.type);
  // Key capture for the Controls page.
  if (capture_armed && menu_mode) {
    std::optional<std::uint16_t> code;
    if (type == SDL_EVENT_KEY_DOWN) {
      // The key that started the capture may still be held down; only a fresh press may bind.
      if (event.key.repeat) return true;
      code = is_esc(event) ? 0 : static_cast<std::uint16_t>(event.key.scancode);
    } else if (type == SDL_EVENT_MOUSE_BUTTON_DOWN && event.button.button >= 1 && event.button.button <= 5) {
      // Buttons 1 to 5 become 513 to 517, above SDL's scancodes, so one number can name a key or a
      // mouse button.
      code = static_cast<std::uint16_t>(512 + event.button.button);
    } else if (type == SDL_EVENT_GAMEPAD_BUTTON_DOWN) {
      // A gamepad button cancels the capture. Its time is noted here because this path returns
      // before the switch below.
      code = 0;
      input_device = 1;
      last_gamepad_button = tandril::steady_now();
    }
    if (code) {
      capture_armed = false;
      captured_key = code;
      return true;
    }
  }
  switch (type) {
    case SDL_EVENT_QUIT:
    case SDL_EVENT_WINDOW_CLOSE_REQUESTED:
      window_closed = true;
      break;
    case SDL_EVENT_WINDOW_FOCUS_LOST: {
      const UiServices& services = ui_services();
      if (!menu_mode && services.menu_on_focus_loss && services.menu_on_focus_loss()) open_request = true;
      break;
    }
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP:
      if (is_esc(event)) {
        // Esc never reaches Dear ImGui: the menu requests handle it.
        if (type == SDL_EVENT_KEY_DOWN && !event.key.repeat) {
          // Only noted here: a gamepad button may still follow and cancel it, so resolve_esc
          // decides later.
          esc_time = tandril::steady_now();
          esc_pending = true;
        }
        return true;
      }
      if (type == SDL_EVENT_KEY_DOWN) input_device = 0;
      break;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_WHEEL:
      input_device = 0;
      break;
    case SDL_EVENT_GAMEPAD_AXIS_MOTION:
      // Widened to int before abs, as -32768 has no positive 16-bit counterpart. The threshold
      // keeps a drifting stick from switching the device.
      if (std::abs(static_cast<int>(event.gaxis.value)) > 16000) input_device = 1;
      break;
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN: {
      input_device = 1;
      last_gamepad_button = tandril::steady_now();
      if (esc_pending && last_gamepad_button - esc_time < kEscWindow) esc_pending = false;
      const auto button = static_cast<SDL_GamepadButton>(event.gbutton.button);
      // Whichever stick is clicked second finds the other one down, so L3 and R3 work in either
      // order.
      SDL_GamepadButton other = SDL_GAMEPAD_BUTTON_INVALID;
      if (button == SDL_GAMEPAD_BUTTON_LEFT_STICK) other = SDL_GAMEPAD_BUTTON_RIGHT_STICK;
      if (button == SDL_GAMEPAD_BUTTON_RIGHT_STICK) other = SDL_GAMEPAD_BUTTON_LEFT_STICK;
      if (other != SDL_GAMEPAD_BUTTON_INVALID) {
        SDL_Gamepad* pad = SDL_GetGamepadFromID(event.gbutton.which);
        if (pad != nullptr && SDL_GetGamepadButton(pad, other)) open_request = true;
      }
      break;
    }
    case SDL_EVENT_GAMEPAD_ADDED:
    case SDL_EVENT_GAMEPAD_REMOVED:
      // Passed on in game mode too, so Dear ImGui's backend keeps up with the pads; false leaves
      // the event to others as well.
      pass_to_imgui(*this, event);
      return false;
    case SDL_EVENT_DROP_FILE:
      if (event.drop.data != nullptr) dropped_file = utf8_to_path(event.drop.data);
      return true;
    default:
      break;
  }
  if (!menu_mode) return false;
  pass_to_imgui(*this, event);
  return true;
}

void Layer::resolve_esc() {
  // Nothing calls this on a timer: an Esc becomes a request only when a take_ method polls after
  // the window has passed.
  if (!esc_pending || tandril::steady_now() - esc_time < kEscWindow) return;
  esc_pending = false;
  // An Esc within 100 ms after a gamepad button is dropped.
  if (esc_time - last_gamepad_button < kEscWindow) return;
  if (menu_mode) {
    close_request = true;
  } else {
    open_request = true;
  }
}

bool Layer::take_open_request() {
  resolve_esc();
  return std::exchange(open_request, false);
}

bool Layer::take_close_request() {
  resolve_esc();
  return std::exchange(close_request, false);
}

std::optional<std::filesystem::path> Layer::take_dropped_file() {
  // A moved-from optional still holds a value, so it needs the reset below.
  std::optional<std::filesystem::path> file = std::move(dropped_file);
  dropped_file.reset();
  return file;
}

void Layer::begin_key_capture() {
  capture_armed = true;
  captured_key.reset();
  // An Esc pressed just before the capture would otherwise close the menu in the middle of it.
  esc_pending = false;
}

std::optional<std::uint16_t> Layer::take_captured_key() { return std::exchange(captured_key, std::nullopt); }

void Layer::set_menu_mode(bool on) {
  if (on == menu_mode) return;
  menu_mode = on;
  if (ImGui::GetCurrentContext() != nullptr) {
    ImGuiIO& io = ImGui::GetIO();
    // A key held across the switch would otherwise stay down for Dear ImGui, which sees no release
    // in game mode.
    io.ClearEventsQueue();
    io.ClearInputKeys();
    io.ClearInputMouse();
    if (on) {
      io.ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
    } else {
      io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    }
  }
  if (backend.set_capture) backend.set_capture(on);
  open_request = false;
  close_request = false;
  capture_armed = false;
  captured_key.reset();
  esc_pending = false;
  // Keeps gamepad navigation off until begin_frame sees the face buttons and Start released.
  gamepad_nav_ready = false;
}

void Layer::begin_frame() {
  // Must come first: the platform backend sets the display size that the font size below is worked
  // out from.
  if (backend.new_frame) backend.new_frame();
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigNavSwapGamepadButtons = !south_confirms();
  // The button that opened or closed a screen must not act on the next one.
  if (!gamepad_nav_ready && !face_button_held()) gamepad_nav_ready = true;
  if (gamepad_nav_ready) {
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
  } else {
    io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableGamepad;
  }
  const float size = ui_font_size_for(io.DisplaySize.x, io.DisplaySize.y);
  // font_size starts at 0, so the first frame always builds the style. A size of 30 gives a scale
  // of 1.5.
  if (size != font_size) {
    font_size = size;
    ImGui::GetStyle() = make_style(size / 20.0f, size);
  }
  ImGui::NewFrame();
  // Dear ImGui's navigation takes the West face button as the switch to a
  // window's menu bar, which no page has: a tap would take the focus away
  // until the next move. The layer holds the button, so its navigation
  // never sees it; the pages still read it (the keyboard's Shift).
  ImGui::SetKeyOwner(ImGuiKey_GamepadFaceLeft, kWestOwner);
  description.clear();
  description_note.clear();
}

void Layer::end_frame() {
  ImGui::Render();
  if (backend.set_draw_data) backend.set_draw_data(ImGui::GetDrawData());
}

bool Layer::run_modal(const std::function<bool()>& draw, bool show_game) {
  for (;;) {
    const tandril::TimePoint start = tandril::steady_now();
    if (backend.input_script_frame) backend.input_script_frame();
    if (backend.pump_events && !backend.pump_events()) window_closed = true;
    // Leaves before begin_frame, so no Dear ImGui frame is left open. False means the window
    // closed, true that draw finished.
    if (window_closed) return false;
    begin_frame();
    // The last frame is still presented when draw returns false.
    const bool go_on = draw();
    ImGui::Render();
    if (backend.set_draw_data) backend.set_draw_data(ImGui::GetDrawData());
    if (backend.present_menu_frame) backend.present_menu_frame(show_game);
    if (!go_on) return true;
    const auto spent = tandril::steady_now() - start;
    if (spent < kModalPass) std::this_thread::sleep_for(kModalPass - spent);
  }
}

}  // namespace velmora::ui
