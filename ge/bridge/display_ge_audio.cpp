#include "ge/bridge/display_ge_audio.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/env.h"
#include "core/game_profile.h"
#include "ge/block_transfer.h"
#include "ge/bridge/audio_channels.h"
#include "ge/bridge/controller.h"
#include "ge/bridge/flip.h"
#include "ge/bridge/sas_functions.h"
#include "kernel/threads/kernel.h"

namespace velmora {

namespace {

struct RendererCreation {
  bool tried = false;
  bool hooks_installed = false;
  std::string window_failure;  // with a display: why no window came up
};

RendererCreation& creation() {
  static RendererCreation value;
  return value;
}

// The kernel's pacing hooks: the renderer presents while the game thread
// sleeps or idles.
void install_pacing_hooks() {
  tandril::Kernel& kernel = tandril::Kernel::instance();
  kernel.pacing_hook = [](tandril::TimePoint moment) {
    if (gpu::VulkanRenderer* renderer = active_renderer()) renderer->present_at(moment);
  };
  kernel.idle_hook = [](tandril::AllegrexContext&) {
    gpu::VulkanRenderer* renderer = active_renderer();
    if (renderer == nullptr) return;
    const tandril::TimePoint start = tandril::steady_now();
    renderer->pacing_tick();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(tandril::steady_now() - start);
    flip_state().between_frames_ns += static_cast<std::uint64_t>(elapsed.count());
  };
  creation().hooks_installed = true;
}

}  // namespace

namespace {

std::optional<DisplayGeAudioState>& state_storage() {
  static std::optional<DisplayGeAudioState> state;
  return state;
}

}  // namespace

DisplayGeAudioState& DisplayGeAudioState::instance() {
  std::optional<DisplayGeAudioState>& state = state_storage();
  if (!state) state.emplace();
  return *state;
}

void reset_display_ge_audio() {
  // The renderer goes first, then the processor and the maps.
  state_storage().reset();
  // The kernel's hooks go with the kernel's own reset; until then they find
  // no renderer.
  if (creation().hooks_installed) gpu::set_transfer_renderer({});
  creation() = RendererCreation{};
  reset_flip_state();
  reset_controller_state();
  reset_audio_channel_path();
  reset_sas_functions();
}

gpu::VulkanRenderer* active_renderer() {
  const std::optional<DisplayGeAudioState>& state = state_storage();
  gpu::VulkanRenderer* renderer = state ? state->renderer.get() : nullptr;
  return renderer != nullptr && renderer->ready() ? renderer : nullptr;
}

gpu::VulkanRenderer* ensure_renderer() {
  RendererCreation& state = creation();
  if (state.tried) return active_renderer();
  state.tried = true;

  if (env_is_set("NO_RENDER")) {
    std::cout << "Renderer: disabled by " << env_name("NO_RENDER") << '\n';
    return nullptr;
  }
  auto renderer = std::make_unique<gpu::VulkanRenderer>();
  const char* title_switch = env_value("WINDOW_TITLE");
  // The default title is the profile's product word.
  const std::string title = title_switch != nullptr && *title_switch != '\0' ? title_switch : game_profile().product_id;
  std::string error;
  if (!renderer->init(title, error)) {
    if (renderer->display_found()) {
      // The player looks at a display: a game running on there without a
      // window would be seen nowhere. The start-up says why and stops.
      std::cerr << "Renderer: unavailable (" << error << ")\n";
      state.window_failure = error;
    } else {
      std::cerr << "Renderer: unavailable (" << error << "); running headless\n";
    }
    return nullptr;
  }
  DisplayGeAudioState& display = DisplayGeAudioState::instance();
  display.renderer = std::move(renderer);
  if (ui_layer().attach_layer != nullptr) ui_layer().attach_layer(*display.renderer);
  // The renderer installed the block-transfer hooks of the GE layer itself.
  install_pacing_hooks();
  return display.renderer.get();
}

const std::string& renderer_window_failure() { return creation().window_failure; }

BridgeServices& bridge_services() {
  static BridgeServices services;
  return services;
}

UiLayer& ui_layer() {
  static UiLayer layer;
  return layer;
}

void reset_bridge_services() {
  bridge_services() = BridgeServices{};
  ui_layer() = UiLayer{};
  gpu::set_renderer_test_table(nullptr);
}

}  // namespace velmora
