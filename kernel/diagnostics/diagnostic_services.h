#pragma once

namespace tandril {

// Connects the load trace, fast loading and the stall watchdog to the
// kernel's and the file reads' report seams. The load trace and the watchdog
// are connected only when switched on, so they cost nothing otherwise.
void install_kernel_diagnostics();

}  // namespace tandril
