#pragma once

// The boot's overlay step: loads the overlay libraries and installs their
// hooks, once, after the kernel has started and before any HLE family is
// registered. Overlay libraries are not supported yet, so it does nothing.

namespace tandril {

class Runtime;

void boot_overlay_libraries(Runtime& runtime);

}  // namespace tandril
