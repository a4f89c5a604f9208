#include "kernel/hle_families.h"

namespace tandril {

// No handlers of this family are bound yet.
void register_kernel(HleRegistrar&) {}

}  // namespace tandril
