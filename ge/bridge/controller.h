#pragma once

// The input step of the flip: host input into the controller state and the
// camera-look channels.

namespace tandril {
class Runtime;
}

namespace velmora {

namespace gpu {
class VulkanRenderer;
}

// Once a frame: samples input when pump is set and feeds the look channels
// and the game layer's camera step.
void poll_input_at_flip(tandril::Runtime& runtime, gpu::VulkanRenderer& renderer, bool pump);

// Mouse motion and the touch camera drag into the look channels.
void apply_mouse_look(gpu::VulkanRenderer& renderer);

}  // namespace velmora
