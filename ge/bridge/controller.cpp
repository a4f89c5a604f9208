#include "ge/bridge/controller.h"

namespace velmora {

// The controller functions and the look channels are not built yet: the flip
// polls no input.
void poll_input_at_flip(tandril::Runtime&, gpu::VulkanRenderer&, bool) {}

void apply_mouse_look(gpu::VulkanRenderer&) {}

}  // namespace velmora
