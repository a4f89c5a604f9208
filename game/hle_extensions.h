#pragma once

// The game layer's HLE extension module, linked into the program.

#include <span>

#include "kernel/boot/hle_extension.h"

namespace farrow {

// The linked extension modules: one record, "Farrow HLE". Static; lives for
// the process.
std::span<const tandril::HleExtensionModule> linked_hle_extensions();

// The module's install function.
void install(tandril::hle_extension::Registry& registry);

}  // namespace farrow
