#pragma once

// Boot and registration: the emulated kernel's index.
//   hle_boot.h / .cpp          the HLE boot
//   hle_registrar.h / .cpp     the registrar and the helpers every family uses
//   hle_extension.h / .cpp     HLE extensions laid over the families
//   hle_overlay_step.h / .cpp  the boot's overlay step
//   process_state.h / .cpp     the resets of the kernel's process-wide state

#include "kernel/boot/hle_boot.h"
#include "kernel/boot/hle_extension.h"
#include "kernel/boot/hle_overlay_step.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/boot/process_state.h"
