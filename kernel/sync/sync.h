#pragma once

// Synchronisation objects: the emulated kernel's index.
//   kernel_objects.h           the object records the Kernel keeps
//   hle_semaphores.cpp         counting semaphores
//   hle_event_flags.cpp        event flags
//   hle_mutexes.cpp            mutexes and lightweight mutexes
//   hle_mailboxes.cpp          mailboxes
//   hle_msgpipes.h / .cpp      message pipes and their transfer engine
//   hle_pools.h / .cpp         fixed-size and variable-size pools

#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/sync/hle_msgpipes.h"
#include "kernel/sync/hle_pools.h"
#include "kernel/sync/kernel_objects.h"
#include "kernel/threads/kernel.h"

namespace tandril {

// ---- What the families share ----
// The module every family registers its functions under.
inline constexpr const char* kThreadManModule = "ThreadManForUser";
// Pipes and pools: the object's memory is taken from the top of its partition.
inline constexpr u32 kAttrHighMemory = 0x4000;

// The guest memory of the running kernel.
inline GuestMemory& kernel_memory() { return kernel().runtime->memory(); }

// Stores value at address when the guest gave one (address not 0).
inline void store_if(u32 address, u32 value) {
  if (address != 0) kernel_memory().store32(address, value);
}

// A little-endian word of a status record.
inline void put_le32(u8* at, u32 value) {
  for (u32 i = 0; i < 4; ++i) at[i] = static_cast<u8>(value >> (8 * i));
}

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
