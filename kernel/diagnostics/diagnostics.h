#pragma once

// Diagnostics: the emulated kernel's index.
//   diagnostic_services.cpp    connects the traces below to the kernel's seams
//   kernel_dump.cpp            the thread list and the stall report's state
//   load_trace.h / .cpp        the load trace
//   stall_watchdog.h / .cpp    the stall watchdog

#include "kernel/diagnostics/load_trace.h"
#include "kernel/diagnostics/stall_watchdog.h"

namespace tandril {

// Connects the load trace, fast loading and the stall watchdog to the
// kernel's and the file reads' report seams. The load trace and the watchdog
// are connected only when switched on, so they cost nothing otherwise.
void install_kernel_diagnostics();

}  // namespace tandril
