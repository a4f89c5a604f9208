#pragma once

// Threads and scheduling: the emulated kernel's index.
//   kernel.h / kernel.cpp      the Kernel: thread records, creation, start, exit,
//                              priorities, the ready order and switching
//   kernel_waits.cpp           waits, wakes, time-outs, callbacks and guest calls
//   kernel_time.cpp            virtual time, timers, vblank, idling and pacing
//   fast_loading.h / .cpp      fast loading, decided at every vblank
//   hle_threads.cpp            the guest's thread functions
//   hle_callbacks_timers.cpp   system clock, callbacks and virtual timers
//   hle_kernel_library.cpp     the small kernel library and stack extension
//   hle_kernel.cpp             register_kernel: every kernel family in order

#include "core/context.h"
#include "kernel/threads/fast_loading.h"
#include "kernel/threads/kernel.h"

namespace tandril {

class HleRegistrar;

// Result codes of the thread, callback and timer functions beside those the
// kernel itself answers.
inline constexpr u32 kErrorUnknownCallback = 0x800201A1;
inline constexpr u32 kErrorThreadSuspended = 0x800201A3;
inline constexpr u32 kErrorThreadNotSuspended = 0x800201A5;
inline constexpr u32 kErrorThreadNotWaiting = 0x800201A6;
inline constexpr u32 kErrorUnknownVirtualTimer = 0x800201BE;

inline constexpr u32 kErrorIllegalSize = 0x800201BC;

// Size of the thread information record sceKernelReferThreadStatus writes,
// and of the longer one programs built with SDK 2.60 or later get.
inline constexpr u32 kThreadStatusRecordSize = 104;
inline constexpr u32 kThreadStatusRecordSizeLong = 108;
inline constexpr u32 kSdkVersionLongThreadRecord = 0x02060000;

// Every kernel family, in this order: threads, time, semaphores, event flags,
// mutexes, lightweight mutexes, stack extension, mailboxes, variable pools,
// fixed pools, message pipes, callbacks and timers, and the kernel library.
// The boot registers it before every other family.
void register_kernel(HleRegistrar& registrar);

void register_threads(HleRegistrar& registrar);
void register_time(HleRegistrar& registrar);
void register_stack_extension(HleRegistrar& registrar);
void register_callbacks_and_timers(HleRegistrar& registrar);
void register_kernel_library(HleRegistrar& registrar);

}  // namespace tandril
