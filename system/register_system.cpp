#include "system/register_system.h"

namespace velmora {

// No handlers of these families are bound yet.
void register_font(tandril::HleRegistrar&) {}
void register_utility(tandril::HleRegistrar&, const std::filesystem::path&) {}

}  // namespace velmora
