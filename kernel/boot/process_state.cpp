/*
 * Resets process-wide state by calling a subsystem's own reset or clearing its registry, and
 * empties the hook tables by assigning freshly constructed structs. The two functions are
 * independent: neither calls the other.
 */
#include "kernel/boot/process_state.h"

#include "kernel/boot/hle_boot.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/diagnostics/diagnostics.h"
#include "kernel/io/io.h"
#include "kernel/memory/memory.h"
#include "kernel/sync/sync.h"
#include "kernel/system/system.h"
#include "kernel/threads/threads.h"

namespace tandril {

void reset_kernel_state() {
  Kernel::reset();
  reset_io_state();
  module_registry().clear();
  fpl_registry().clear();
  vpl_registry().clear();
  msg_pipe_registry().clear();
  reset_lightweight_mutexes();
  // The accessor returns a reference, so this assignment empties the stored hook itself.
  icache_recheck_hook() = nullptr;
  reset_sysmem_state();
  reset_rtc_clock();
  reset_fast_loading();
  reset_load_trace();
  reset_stall_watchdog();
  reset_trace_sync();
}

void reset_kernel_services() {
  kernel_services() = KernelServices{};
  fast_loading_queries() = FastLoadingQueries{};
  set_fb_texture_range_recorder(nullptr);
  boot_services() = BootServices{};
}

}  // namespace tandril
