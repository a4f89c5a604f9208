#include "system/register_system.h"

#include "system/save_registry.h"

namespace velmora {

// No handlers of these families are bound yet.
void register_font(tandril::HleRegistrar&) {}

void register_utility(tandril::HleRegistrar& registrar, const std::filesystem::path& memory_stick_root) {
  register_savedata(registrar, memory_stick_root);
}

void register_savedata(tandril::HleRegistrar&, const std::filesystem::path& memory_stick_root) {
  set_memory_stick_root(memory_stick_root);
}

void reset_system_state() { reset_save_registry(); }

}  // namespace velmora
