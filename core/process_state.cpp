/*
 * Calls the reset functions of the core's modules and clears the import-stub map and both
 * instruction-cache hooks itself; new process-wide state in the core needs its reset added here.
 */
#include "core/process_state.h"

#include "core/diagnostics.h"
#include "core/dispatcher.h"
#include "core/extra_instructions.h"
#include "core/guest_memory.h"
#include "core/hle_registry.h"
#include "core/interpreter.h"
#include "core/interpreter_options.h"
#include "core/overlays.h"

namespace tandril {

void reset_core_state() {
  reset_dispatcher_state();
  import_stub_map().clear();
  reset_overlay_state();
  reset_interpreter_state();
  set_icache_hook(nullptr);
  set_icache_settle_hook(nullptr);
  reset_extra_first_use_mask();
  reset_memory_diagnostics();
  reset_diagnostics_state();
}

}  // namespace tandril
