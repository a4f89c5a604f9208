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
  // Each entry is set either way, so switches changed since an earlier boot
  // take effect.
  const bool trace = load_trace_enabled();
  services.phase = trace ? &loadtrace_phase : nullptr;
  services.vblank_report = trace ? &loadtrace_vblank : nullptr;
  services.note_pace_ms = trace ? &loadtrace_note_pace : nullptr;
  reads.disc_bytes = trace ? &loadtrace_note_disc : nullptr;
  reads.ms0_bytes = trace ? &loadtrace_note_ms0 : nullptr;
  // Installed with the watchdog off too: the idle observer also runs the
  // hook that keeps the window answering.
  services.stall_check_idle = [] { stall_check_idle(Kernel::instance()); };
}

}  // namespace tandril
