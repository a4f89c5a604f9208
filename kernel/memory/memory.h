#pragma once

// Memory: the emulated kernel's index.
//   user_memory.h / .cpp       the user-memory free list
//   hle_sysmem.h / .cpp        system memory, console printf, the volatile
//                              lock and the DMA copy
//   guest_printf.h / .cpp      the guest's console printf formatter

#include "kernel/memory/guest_printf.h"
#include "kernel/memory/hle_sysmem.h"
#include "kernel/memory/user_memory.h"

namespace tandril {

class HleRegistrar;

// System memory, console printf, volatile memory and DMA copy.
void register_sysmem(HleRegistrar& registrar);

}  // namespace tandril
