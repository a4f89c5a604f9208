#include "kernel/hle_overlay_step.h"

namespace tandril {

void boot_overlay_libraries(Runtime&) {}

}  // namespace tandril
