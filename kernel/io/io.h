#pragma once

// File I/O: the emulated kernel's index.
//   disc_image.h / .cpp        the read-only ISO9660 view of the disc image
//   io_state.h / .cpp          the I/O state: devices, paths and descriptors
//   io_async.h / .cpp          the asynchronous file functions
//   hle_io.cpp                 the synchronous file functions and the UMD drive

#include <filesystem>

#include "kernel/io/disc_image.h"
#include "kernel/io/io_async.h"
#include "kernel/io/io_state.h"

namespace tandril {

class HleRegistrar;

// File I/O and the UMD drive over the disc image (empty path: no disc
// devices) and the memory-stick folder.
void register_io(HleRegistrar& registrar, const std::filesystem::path& disc_image_path,
                 const std::filesystem::path& memory_stick_root);

}  // namespace tandril
