#pragma once

// The families that register_kernel binds, in its order: threads, time,
// semaphores, event flags, mutexes, lightweight mutexes, stack extension,
// mailboxes, variable pools, fixed pools, message pipes, callbacks and
// timers, and the kernel library.

#include "core/context.h"

namespace tandril {

class HleRegistrar;

// Result codes of the thread, callback and timer functions beside those the
// kernel itself answers.
inline constexpr u32 kErrorUnknownCallback = 0x800201A1;
inline constexpr u32 kErrorThreadSuspended = 0x800201A3;
inline constexpr u32 kErrorThreadNotSuspended = 0x800201A5;
inline constexpr u32 kErrorThreadNotWaiting = 0x800201A6;
inline constexpr u32 kErrorUnknownVirtualTimer = 0x800201BE;

// Size of the thread information record sceKernelReferThreadStatus writes.
inline constexpr u32 kThreadStatusRecordSize = 104;

void register_threads(HleRegistrar& registrar);
void register_time(HleRegistrar& registrar);
void register_semaphores(HleRegistrar& registrar);
void register_event_flags(HleRegistrar& registrar);
void register_mutexes(HleRegistrar& registrar);
void register_lightweight_mutexes(HleRegistrar& registrar);
void register_stack_extension(HleRegistrar& registrar);
void register_mailboxes(HleRegistrar& registrar);
void register_vpls(HleRegistrar& registrar);
void register_fpls(HleRegistrar& registrar);
void register_msg_pipes(HleRegistrar& registrar);
void register_callbacks_and_timers(HleRegistrar& registrar);
void register_kernel_library(HleRegistrar& registrar);

}  // namespace tandril
