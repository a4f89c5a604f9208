#pragma once

// The save registry: the one place that keeps the memory-stick root folder
// (the game directory's ms0 folder) once the savedata utility is registered
// at boot. The game layer and the menu's saves screens read it from here, so
// that all of them work on the same PSP/SAVEDATA folder.

#include <filesystem>
#include <mutex>

namespace velmora {

struct SaveRegistry {
  std::mutex mutex;            // guards root, for the copy only
  std::filesystem::path root;  // empty until the boot sets it
};

// The one registry, created on first use.
SaveRegistry& save_registry();

// Replaces the memory-stick root with a copy of root. Safe from any thread.
void set_memory_stick_root(const std::filesystem::path& root);
// A copy of the memory-stick root; empty before it is set. Safe from any
// thread.
std::filesystem::path memory_stick_root();

// Empties the root again. The boot and the test programs run it.
void reset_save_registry();

}  // namespace velmora
