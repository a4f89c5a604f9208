#include "ge/bridge/display_ge_audio.h"

#include <iostream>
#include <memory>
#include <string>

#include "base/env.h"
#include "gpu/renderer_profile.h"

namespace velmora {

namespace {

struct RendererOwner {
  bool tried = false;
  std::unique_ptr<gpu::VulkanRenderer> renderer;
};

RendererOwner& owner() {
  static RendererOwner value;
  return value;
}

}  // namespace

gpu::VulkanRenderer* active_renderer() {
  gpu::VulkanRenderer* renderer = owner().renderer.get();
  return renderer != nullptr && renderer->ready() ? renderer : nullptr;
}

gpu::VulkanRenderer* ensure_renderer() {
  RendererOwner& state = owner();
  if (state.tried) return active_renderer();
  state.tried = true;

  if (env_is_set("NO_RENDER")) {
    std::cout << "Renderer: disabled by " << env_name("NO_RENDER") << std::endl;
    return nullptr;
  }
  const char* title_switch = env_value("WINDOW_TITLE");
  const std::string title =
      title_switch != nullptr && *title_switch != '\0' ? std::string(title_switch) : gpu::profile_window_title();
  auto renderer = std::make_unique<gpu::VulkanRenderer>();
  std::string error;
  if (!renderer->init(title, error)) {
    std::cout.flush();
    std::cerr << "Renderer: unavailable (" << error << "); running headless" << std::endl;
    return nullptr;  // the renderer goes, and with it whatever init made
  }
  state.renderer = std::move(renderer);
  return state.renderer.get();
}

void reset_display_ge_audio() { owner() = RendererOwner{}; }

}  // namespace velmora
