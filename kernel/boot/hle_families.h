#pragma once

// The kernel-side HLE families, registered by the boot in this order before
// every other family.

#include <filesystem>

namespace tandril {

class HleRegistrar;

// Threads, time, synchronisation objects, pools, callbacks, timers and the
// kernel library.
void register_kernel(HleRegistrar& registrar);
// System memory, console printf, volatile memory and DMA copy.
void register_sysmem(HleRegistrar& registrar);
// File I/O and the UMD drive over the disc image (empty path: no disc
// devices) and the memory-stick folder.
void register_io(HleRegistrar& registrar, const std::filesystem::path& disc_image_path,
                 const std::filesystem::path& memory_stick_root);
// Power, clock, utilities, system parameters, interrupts and modules.
void register_system_services(HleRegistrar& registrar);

}  // namespace tandril
