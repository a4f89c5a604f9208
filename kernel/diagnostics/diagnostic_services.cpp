#include "kernel/diagnostics/diagnostics.h"

#include "kernel/diagnostics/load_trace.h"
#include "kernel/diagnostics/stall_watchdog.h"
#include "kernel/io/io_state.h"
#include "kernel/threads/fast_loading.h"
#include "kernel/threads/kernel.h"

namespace tandril {

void install_kernel_diagnostics() {
  KernelServices& services = kernel_services();
  IoReadReports& reads = io_read_reports();
  services.fast_loading_vblank = &fast_loading_vblank;
  services.fast_loading_active = &fast_loading_active;
  reads.disc_read = &fast_loading_note_disc_read;
  if (load_trace_enabled()) {
    services.phase = &loadtrace_phase;
    services.vblank_report = &loadtrace_vblank;
    services.note_pace_ms = &loadtrace_note_pace;
    reads.disc_bytes = &loadtrace_note_disc;
    reads.ms0_bytes = &loadtrace_note_ms0;
  }
  if (stall_watchdog_ms() > 0) services.stall_check_idle = [] { stall_check_idle(Kernel::instance()); };
}

}  // namespace tandril
