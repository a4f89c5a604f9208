#pragma once

// The boot's overlay step: loads the overlay libraries and installs their
// hooks and those of module code, once, after the kernel has started and
// before any HLE family is registered.

namespace tandril {

class Runtime;

void boot_overlay_libraries(Runtime& runtime);

}  // namespace tandril
