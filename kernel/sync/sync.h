#pragma once

// Synchronisation objects: the emulated kernel's index.
//   kernel_objects.h           the object records the Kernel keeps
//   hle_semaphores.cpp         counting semaphores
//   hle_event_flags.cpp        event flags
//   hle_mutexes.cpp            mutexes and lightweight mutexes
//   hle_mailboxes.cpp          mailboxes
//   hle_msgpipes.h / .cpp      message pipes and their transfer engine
//   hle_pools.h / .cpp         fixed-size and variable-size pools

#include "kernel/sync/hle_msgpipes.h"
#include "kernel/sync/hle_pools.h"
#include "kernel/sync/kernel_objects.h"

namespace tandril {

class HleRegistrar;

// The object families, each bound by register_kernel in its order.
void register_semaphores(HleRegistrar& registrar);
void register_event_flags(HleRegistrar& registrar);
void register_mutexes(HleRegistrar& registrar);
void register_lightweight_mutexes(HleRegistrar& registrar);
void register_mailboxes(HleRegistrar& registrar);
void register_vpls(HleRegistrar& registrar);
void register_fpls(HleRegistrar& registrar);
void register_msg_pipes(HleRegistrar& registrar);

// Forgets which work area belongs to which lightweight mutex.
void reset_lightweight_mutexes();

}  // namespace tandril
