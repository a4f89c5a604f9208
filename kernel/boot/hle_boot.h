#pragma once

// The HLE boot: turns the loaded executable into a running PSP. It starts the
// kernel, registers every HLE family, binds the executable's imports to
// handlers (or to logging stubs), writes the boot argument and starts the main
// module's first thread.

#include <filesystem>
#include <span>
#include <vector>

#include "core/context.h"

namespace tandril {

class HleRegistrar;
class PspExecutable;
class Runtime;
struct HleExtensionModule;
struct PspImport;

// The paths the boot was given, for the families that need them.
struct HleBootPaths {
  std::filesystem::path disc_image;  // empty: no disc devices
  std::filesystem::path memory_stick_root;
};

// One HLE family above the kernel's own.
struct HleFamily {
  const char* name;
  void (*register_family)(HleRegistrar& registrar, const HleBootPaths& paths);
};

// What the boot takes from the layers above the kernel. main fills it in
// before the boot; tests may fill it with their own. Every entry may be empty.
struct BootServices {
  // Registered after the kernel's own families (kernel, system memory, I/O,
  // system services), in this order.
  std::vector<HleFamily> families;
  // The linked HLE extension modules (static records), applied after every
  // family.
  std::span<const HleExtensionModule> extensions;
  // Returns the process-wide state of the layers above the kernel to its
  // start; every boot runs it first, after the kernel's own resets.
  void (*reset_state)() = nullptr;
};
BootServices& boot_services();

// Where the boot argument string lies in guest memory.
inline constexpr u32 kBootArgumentAddress = 0x08100000;

// Called after the executable has been loaded at the game profile's load
// address. It first puts the process-wide state of the execution core, the
// kernel and (through boot_services) the layers above back to its start, so a
// second boot in one process sees nothing of the first. An empty disc image
// path leaves the disc devices out. Throws Error.
void boot_hle(Runtime& runtime, const PspExecutable& executable, const std::filesystem::path& disc_image_path,
              const std::filesystem::path& memory_stick_root);

// Serves one import that no family implements: answers 0 and prints one
// "[hle-stub]" line at its first call.
void bind_logging_stub(Runtime& runtime, const PspImport& import);

// The memory-stick root inside a game or data folder: folder/"ms0".
std::filesystem::path ms0_root_path(const std::filesystem::path& folder);

}  // namespace tandril
