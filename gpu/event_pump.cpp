// The event pump: the only place that takes events from SDL. It reacts to
// closing, gamepad hot-plug, window and display changes, fingers, the mouse
// while it looks around, and the fullscreen, screenshot and overlay keys;
// hands every event to the UI's hook; decides whether the pointer is
// captured; and samples the pad. With it the small input accessors of the
// renderer that share its state.

#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/stop_request.h"
#include "gpu/pad_sampling.h"
#include "gpu/renderer_impl.h"
#include "gpu/renderer_settings.h"
#include "gpu/tilt.h"

namespace velmora::gpu {

namespace {

constexpr std::int32_t kStrongAxis = 16000;

// Another device than the touch screen: the on-screen gamepad goes away.
bool other_device_event(const SDL_Event& e) {
  switch (e.type) {
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
      return true;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
      return e.button.which != SDL_TOUCH_MOUSEID;
    case SDL_EVENT_GAMEPAD_AXIS_MOTION:
      return std::abs(static_cast<std::int32_t>(e.gaxis.value)) > kStrongAxis;
    default:
      return false;
  }
}

bool key_pressed(const SDL_Event& e, SDL_Keycode key) {
  return e.type == SDL_EVENT_KEY_DOWN && e.key.key == key && !e.key.repeat;
}

}  // namespace

bool VulkanRenderer::Impl::pump_events() {
  if (window == nullptr) return false;
  SDL_Event event;
  while (SDL_PollEvent(&event)) {
    const SDL_EventType type = static_cast<SDL_EventType>(event.type);
    // 1. Closing.
    if (type == SDL_EVENT_QUIT || type == SDL_EVENT_WINDOW_CLOSE_REQUESTED) window_closed = true;
    // 2-3. Gamepads coming and going.
    if (type == SDL_EVENT_GAMEPAD_ADDED) on_gamepad_added(event.gdevice.which);
    if (type == SDL_EVENT_GAMEPAD_REMOVED && gamepad != nullptr && gamepad_id == event.gdevice.which) {
      close_gamepad();
      std::cout << "[pad] gamepad disconnected\n" << std::flush;
      open_first_gamepad();
    }
    // 4-7. The window and its display.
    if (type == SDL_EVENT_WINDOW_DISPLAY_CHANGED && device != VK_NULL_HANDLE) refresh_display_info();
    if (type == SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED) rebuild_swapchain = true;
    // Without a game frame to come, the idle loop presents the last picture
    // again (present_last_picture).
    if (type == SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED || type == SDL_EVENT_WINDOW_EXPOSED) repaint_wanted = true;
    if (type == SDL_EVENT_DISPLAY_ORIENTATION) swapchain_suboptimal = true;
    if (type == SDL_EVENT_WINDOW_SAFE_AREA_CHANGED) {
      present_area = VkRect2D{{0, 0}, swapchain_extent};
      resize_watch.forced = true;
    }
    // 8. Fingers.
    if (type == SDL_EVENT_FINGER_DOWN || type == SDL_EVENT_FINGER_UP || type == SDL_EVENT_FINGER_MOTION ||
        type == SDL_EVENT_FINGER_CANCELED) {
      handle_finger(event);
    }
    // 9. Another device takes over from the touch screen.
    if (touch_in_use && other_device_event(event)) {
      touch_in_use = false;
      touch.reset();
    }
    // 10-12. The mouse while it looks around; a script's own mouse only
    // while a script runs.
    if (type == SDL_EVENT_MOUSE_MOTION) {
      const SDL_MouseID id = event.motion.which;
      if (pointer_captured && id != SDL_TOUCH_MOUSEID && (!script_active || id == kScriptMouseId)) {
        mouse_motion.x += event.motion.xrel;
        mouse_motion.y += event.motion.yrel;
      }
    }
    if (type == SDL_EVENT_MOUSE_BUTTON_DOWN) {
      const SDL_MouseID id = event.button.which;
      if (pointer_captured && event.button.button < 32 && id != SDL_TOUCH_MOUSEID &&
          (!script_active || id == kScriptMouseId)) {
        mouse_buttons |= 1u << event.button.button;
      }
    }
    if (type == SDL_EVENT_MOUSE_BUTTON_UP && event.button.button < 32) mouse_buttons &= ~(1u << event.button.button);
    // 13. Fullscreen.
    if (key_pressed(event, SDLK_F11)) {
      const RendererQueries& q = renderer_queries();
      const bool on = q.toggle_fullscreen ? q.toggle_fullscreen() : !renderer_settings().fullscreen;
      if (window != nullptr) {
        SDL_SetWindowFullscreen(window, on);
        rebuild_swapchain = true;
      }
      if (q.save_settings) q.save_settings();
    }
    // 14. The screenshot key, unless a capture is already waiting.
    if (key_pressed(event, SDLK_F12) && capture_path.empty()) screenshot_key();
    // 15. The UI's hook; a consumed event goes no further.
    if (event_hook && event_hook(event)) continue;
    // 16. The performance overlay.
    if (key_pressed(event, SDLK_F3) && overlay_available) overlay_visible = !overlay_visible;
  }

  // Pointer capture for mouse look; never while the game shows no frame,
  // so the pointer can reach the desktop and the window's close button.
  const SDL_WindowFlags flags = window_flags(window);
  // The size the window comes back to from fullscreen.
  if ((flags & SDL_WINDOW_FULLSCREEN) == 0) {
    int width = 0, height = 0;
    if (SDL_GetWindowSize(window, &width, &height) && width > 0 && height > 0) {
      windowed_size = VkExtent2D{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    }
  }
  const bool focus = (flags & SDL_WINDOW_INPUT_FOCUS) != 0;
  const bool minimised = (flags & SDL_WINDOW_MINIMIZED) != 0;
  const InputSettings settings = input_settings();
  const bool captured = settings.mouse && game_input_enabled && !ui_capture && !waiting_for_frame && !minimised &&
                        (focus || script_active);
  if (captured != pointer_captured) {
    pointer_captured = captured;
    if (!script_active) SDL_SetWindowRelativeMouseMode(window, captured);
    if (pad_config(settings).trace) {
      std::cout << "[pad] pointer " << (captured ? "captured" : "free") << '\n' << std::flush;
    }
    mouse_buttons = 0;
    mouse_motion = LookMotion{};
    if (captured) suppression_armed = true;
  }

  sample_pad(focus);
  // A signal's stop request ends whatever loop takes the events (the flip,
  // the paused menu, the setup pages) as closing the window does.
  return !window_closed && !stop_requested();
}

void VulkanRenderer::Impl::handle_finger(const SDL_Event& event) {
  const InputSettings settings = input_settings();
  if (!settings.touch_controls || !game_input_enabled) {
    touch.reset();
    return;
  }
  int width = 0;
  int height = 0;
  if (!SDL_GetWindowSize(window, &width, &height)) return;
  update_touch_layout();
  const float x = event.tfinger.x * static_cast<float>(width);
  const float y = event.tfinger.y * static_cast<float>(height);
  const std::uint64_t finger = event.tfinger.fingerID;
  switch (event.type) {
    case SDL_EVENT_FINGER_DOWN:
      touch_in_use = true;
      touch.touch_down(finger, x, y);
      break;
    case SDL_EVENT_FINGER_MOTION:
      touch.touch_move(finger, x, y);
      break;
    default:
      touch.touch_up(finger);
      break;
  }
  const auto [dx, dy] = touch.take_camera_drag();
  if (height > 0) {
    touch_camera_drag.x += dx / static_cast<float>(height);
    touch_camera_drag.y += dy / static_cast<float>(height);
  }
}

void VulkanRenderer::Impl::update_touch_layout() {
  int width = 0;
  int height = 0;
  if (window == nullptr || !SDL_GetWindowSize(window, &width, &height) || width <= 0 || height <= 0) return;
  const InputSettings settings = input_settings();
  TouchLayoutKey key;
  key.width = width;
  key.height = height;
  key.rect[0] = present_area.offset.x;
  key.rect[1] = present_area.offset.y;
  key.rect[2] = static_cast<std::int32_t>(present_area.extent.width);
  key.rect[3] = static_cast<std::int32_t>(present_area.extent.height);
  key.touch_size = settings.touch_size;
  key.dpad = settings.touch_dpad;
  if (key == touch_layout_key) return;
  touch_layout_key = key;
  TouchInsets insets;
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float ew = static_cast<float>(swapchain_extent.width);
  const float eh = static_cast<float>(swapchain_extent.height);
  if (swapchain_extent.width != 0 && swapchain_extent.height != 0) {
    const float rx = static_cast<float>(key.rect[0]);
    const float ry = static_cast<float>(key.rect[1]);
    const float rw = static_cast<float>(key.rect[2]);
    const float rh = static_cast<float>(key.rect[3]);
    insets.left = rx * w / ew;
    insets.top = ry * h / eh;
    insets.right = (w / ew) * (ew - rw - rx);
    insets.bottom = (h / eh) * (eh - rh - ry);
  }
  const float margin = 0.02f * std::min(w, h);
  insets.left += margin;
  insets.top += margin;
  insets.right += margin;
  insets.bottom += margin;
  touch.layout(w, h, insets, settings.touch_size, settings.touch_dpad);
}

void VulkanRenderer::Impl::set_game_input_enabled(bool on) {
  if (!on) {
    touch.reset();
  } else if (!game_input_enabled) {
    suppression_armed = true;
    recentre_tilt();
  }
  game_input_enabled = on;
}

bool VulkanRenderer::Impl::init_window_for_testing(std::string& error) {
  if (!SDL_Init(SDL_INIT_VIDEO)) {
    error = std::string("SDL_Init failed: ") + SDL_GetError();
    return false;
  }
  sdl_video_started = true;
  if (SDL_InitSubSystem(SDL_INIT_GAMEPAD)) {
    sdl_gamepad_started = true;
    open_first_gamepad();
  }
  window = SDL_CreateWindow(title.c_str(), 960, 544, SDL_WINDOW_RESIZABLE);
  if (window == nullptr) {
    error = std::string("SDL_CreateWindow failed: ") + SDL_GetError();
    return false;
  }
  ready = true;
  return true;
}

// ---- The public side ----

bool VulkanRenderer::pump_events() {
  if (const RendererTestTable* t = renderer_test_table(); t != nullptr) {
    return t->pump_events == nullptr || t->pump_events();
  }
  Impl* impl = up();
  return impl != nullptr && impl->pump_events();
}

LookMotion VulkanRenderer::take_mouse_motion() {
  Impl* impl = up();
  if (impl == nullptr) return {};
  const LookMotion motion = impl->mouse_motion;
  impl->mouse_motion = LookMotion{};
  return motion;
}

LookMotion VulkanRenderer::take_touch_camera_drag() {
  Impl* impl = up();
  if (impl == nullptr) return {};
  const LookMotion drag = impl->touch_camera_drag;
  impl->touch_camera_drag = LookMotion{};
  return drag;
}

bool VulkanRenderer::take_touch_menu_tap() {
  Impl* impl = up();
  return impl != nullptr && impl->touch.take_menu_tap();
}

bool VulkanRenderer::touch_controls_visible() const {
  const Impl* impl = up();
  return impl != nullptr && impl->touch_in_use && impl->game_input_enabled && input_settings().touch_controls;
}

void VulkanRenderer::set_game_input_enabled(bool on) {
  if (Impl* impl = up()) impl->set_game_input_enabled(on);
}

void VulkanRenderer::set_input_script_active(bool on) {
  if (Impl* impl = up()) impl->script_active = on;
}

void VulkanRenderer::set_waiting_for_frame(bool on) {
  if (const RendererTestTable* t = renderer_test_table(); t != nullptr) {
    if (t->set_waiting_for_frame != nullptr) t->set_waiting_for_frame(on);
    return;
  }
  if (Impl* impl = up()) impl->waiting_for_frame = on;
}

}  // namespace velmora::gpu
