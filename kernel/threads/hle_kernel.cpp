#include "kernel/sync/sync.h"
#include "kernel/threads/threads.h"

namespace tandril {

// Every kernel family, in a fixed order; families registered after the kernel
// may replace any of these bindings.
void register_kernel(HleRegistrar& registrar) {
  register_threads(registrar);
  register_time(registrar);
  register_semaphores(registrar);
  register_event_flags(registrar);
  register_mutexes(registrar);
  register_lightweight_mutexes(registrar);
  register_stack_extension(registrar);
  register_mailboxes(registrar);
  register_vpls(registrar);
  register_fpls(registrar);
  register_msg_pipes(registrar);
  register_callbacks_and_timers(registrar);
  register_kernel_library(registrar);
}

}  // namespace tandril
