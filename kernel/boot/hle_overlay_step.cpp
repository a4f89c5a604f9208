/*
 * Hands the runtime on to install_overlay_hooks, which does all the work.
 */
#include "kernel/boot/hle_overlay_step.h"

#include "kernel/system/module_manager.h"

namespace tandril {

void boot_overlay_libraries(Runtime& runtime) { install_overlay_hooks(runtime); }

}  // namespace tandril
