// Attaching the layer to the renderer: Dear ImGui's context, its SDL3
// backend and the renderer's Vulkan backend.

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_impl_sdl3.h>

#include <cstdlib>
#include <iostream>

#include "ge/bridge/display_ge_audio.h"
#include "gpu/input_script.h"
#include "gpu/vulkan_renderer.h"
#include "ui/dialog_overlays.h"
#include "ui/layer.h"
#include "ui/menu_state.h"

// The layer is written against this Dear ImGui; another one is a build error.
static_assert(IMGUI_VERSION_NUM == 19222, "the UI layer needs Dear ImGui 1.92.2b");

namespace velmora::ui {

namespace {

// The program's renderer lives in a static made before the Vulkan driver was
// loaded, so at exit it would be shut down after the driver's own statics
// are gone, and the UI backend's Vulkan objects with it. An exit handler
// registered once the driver is loaded runs first and shuts it down. The
// program shuts the renderer down itself before main returns (statics the
// driver made later are destroyed before this handler runs); this handler is
// for any other way out.
void shut_renderer_down_at_exit() {
  if (gpu::VulkanRenderer* active = active_renderer()) active->shutdown();
}

}  // namespace

bool Layer::attach(gpu::VulkanRenderer& target) {
  if (renderer != nullptr) return true;
  IMGUI_CHECKVERSION();
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  configure_imgui(io);
  if (!ImGui_ImplSDL3_InitForVulkan(target.window())) {
    std::cout << "[ui] ImGui_ImplSDL3_InitForVulkan failed; no menu\n";
    ImGui::DestroyContext(context);
    return false;
  }
  ImGui_ImplSDL3_SetGamepadMode(ImGui_ImplSDL3_GamepadMode_AutoAll);
  load_ui_fonts(*io.Fonts);
  std::string error;
  if (!target.init_ui_backend(error)) {
    std::cout << "[ui] cannot draw the interface (" << error << "); no menu\n";
    ImGui_ImplSDL3_Shutdown();
    ImGui::DestroyContext(context);
    return false;
  }
  gpu::VulkanRenderer* bound = &target;
  backend.new_frame = [bound] {
    bound->begin_ui_frame();
    ImGui_ImplSDL3_NewFrame();
  };
  backend.process_event = [](const SDL_Event& event) { ImGui_ImplSDL3_ProcessEvent(&event); };
  backend.set_capture = [bound](bool on) { bound->set_ui_capture(on); };
  backend.set_draw_data = [bound](ImDrawData* data) { bound->set_ui_draw_data(data); };
  backend.pump_events = [bound] { return bound->pump_events(); };
  backend.present_menu_frame = [bound](bool show_game) { bound->present_menu_frame(show_game); };
  backend.gamepad = [bound] { return bound->gamepad(); };
  backend.input_script_frame = [] { gpu::input_script_frame(); };
  backend.set_game_input_enabled = [bound](bool on) { bound->set_game_input_enabled(on); };
  backend.take_touch_menu_tap = [bound] { return bound->take_touch_menu_tap(); };
  backend.take_screenshot_result = [bound] { return bound->take_screenshot_result(); };
  backend.touch_controls_visible = [bound] { return bound->touch_controls_visible(); };
  backend.device_name = [bound] { return bound->device_name(); };
  backend.hold_frame = [bound](bool hold) { bound->hold_frame(hold); };
  target.set_event_hook([this](const SDL_Event& event) { return handle_event(event); });
  renderer = bound;
  install_dialog_overlays();
  // The layer starts in game mode: the game owns the mouse cursor.
  io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
  if (target.gamepad() != nullptr) input_device = 1;
  static const bool exit_handler = std::atexit(&shut_renderer_down_at_exit) == 0;
  (void)exit_handler;
  gpu::start_input_script(target);
  return true;
}

bool attach_layer(gpu::VulkanRenderer& renderer) { return layer().attach(renderer); }

void reset_ui_state() {
  if (layer().renderer != nullptr && ImGui::GetCurrentContext() != nullptr) {
    ImGui_ImplSDL3_Shutdown();
    ImGui::DestroyContext();
  }
  reset_layer_for_testing();
  reset_menu_state();
}

}  // namespace velmora::ui
