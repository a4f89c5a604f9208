#pragma once

// System services: the emulated kernel's index.
//   hle_system_services.h / .cpp  utilities, process functions, interrupts,
//                                 power, impose, system parameters
//   rtc.h / .cpp                  the real-time clock's calendar and ticks
//   hle_rtc.h / .cpp              the sceRtc family
//   module_manager.h / .cpp       modules loaded while the game runs
//   hle_modules.cpp               the module manager's functions

#include "kernel/system/hle_rtc.h"
#include "kernel/system/hle_system_services.h"
#include "kernel/system/module_manager.h"
#include "kernel/system/rtc.h"

namespace tandril {

class HleRegistrar;

// Power, clock, utilities, system parameters, interrupts and modules.
void register_system_services(HleRegistrar& registrar);

}  // namespace tandril
