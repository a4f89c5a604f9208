#pragma once

// The renderer of the run, as the display, controller, GE and audio bridge
// owns it. Everything here runs on the emulation thread.

#include "gpu/vulkan_renderer.h"

namespace velmora {

// Makes the renderer on its first call, unless FARROW_NO_RENDER is set, and
// brings it up with the title FARROW_WINDOW_TITLE (when set and not empty)
// or the game profile's product word. When that fails it says why on
// standard error, the renderer goes and the run goes on headless. Later calls
// answer the renderer while it is ready; null while there is none.
gpu::VulkanRenderer* ensure_renderer();

// The renderer when it exists and is ready, else null.
gpu::VulkanRenderer* active_renderer();

// Destroys the renderer (its window and device go with it) and forgets the
// attempt, so that the next ensure_renderer tries again. The boot and the
// tests run it.
void reset_display_ge_audio();

}  // namespace velmora
