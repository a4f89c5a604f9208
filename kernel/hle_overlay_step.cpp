/*
 * Carries out the boot's overlay step by passing the runtime to install_overlay_hooks.
 */
#include "kernel/hle_overlay_step.h"

#include "kernel/module_manager.h"

namespace tandril {

void boot_overlay_libraries(Runtime& runtime) { install_overlay_hooks(runtime); }

}  // namespace tandril
