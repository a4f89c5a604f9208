#pragma once

namespace tandril {

// Puts every process-wide object of the emulated kernel back to its start
// state: the Kernel (threads, kernel objects, timers, callbacks, guest calls
// and its own hooks), the I/O state with its read reports, the loaded
// modules, the pools, message pipes and lightweight-mutex work areas, the
// instruction-cache recheck hook, the system-memory state, the guest clock's
// wall-clock base, fast loading, the load trace, the stall watchdog's
// heartbeat and the sync trace's budget. The HLE boot runs it; the test
// programs run it before every test case.
void reset_kernel_state();

// Empties the seams the layers above fill in at start-up: the kernel's
// services, fast loading's queries, the framebuffer-texture recorder and the
// boot services. The test programs run it before every test case; the boot
// does not, as main fills them in before the boot.
void reset_kernel_services();

}  // namespace tandril
