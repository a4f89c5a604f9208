/*
 * Holds one process-wide path in a function-local static; the setter, getter and reset each lock
 * its mutex.
 */
#include "system/save_registry.h"

namespace velmora {

SaveRegistry& save_registry() {
  static SaveRegistry registry;
  return registry;
}

void set_memory_stick_root(const std::filesystem::path& root) {
  SaveRegistry& registry = save_registry();
  std::lock_guard lock(registry.mutex);
  registry.root = root;
}

std::filesystem::path memory_stick_root() {
  SaveRegistry& registry = save_registry();
  std::lock_guard lock(registry.mutex);
  // The returned copy is built before the lock is released, so a concurrent set cannot tear it.
  return registry.root;
}

void reset_save_registry() {
  SaveRegistry& registry = save_registry();
  std::lock_guard lock(registry.mutex);
  registry.root.clear();
}

}  // namespace velmora
