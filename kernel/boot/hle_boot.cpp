/*
 * Carries a loaded executable to its first thread in one pass through boot_hle. Handlers gather in
 * the registrar in layers: the kernel's own families, those in boot_services(), the title's hook,
 * then the extensions. The import table is compared with the registrar after the last layer, so
 * whatever is left over gets a logging stub or, in strict mode, is merely counted. boot_services()
 * has to be filled and the image loaded beforehand, since the module info and the imports are
 * looked up in guest memory.
 */
#include "kernel/boot/hle_boot.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/hex.h"
#include "base/note_once.h"
#include "base/switches.h"
#include "core/game_profile.h"
#include "core/guest_memory.h"
#include "core/nid_names.h"
#include "core/process_state.h"
#include "core/psp_executable.h"
#include "core/runtime.h"
#include "kernel/boot/hle_extension.h"
#include "kernel/boot/hle_overlay_step.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/boot/process_state.h"
#include "kernel/diagnostics/diagnostics.h"
#include "kernel/io/io.h"
#include "kernel/memory/memory.h"
#include "kernel/system/system.h"
#include "kernel/threads/kernel.h"
#include "kernel/threads/threads.h"

namespace tandril {

namespace {

using velmora::hex_u32;

constexpr u32 kLoadSegment = 1;

// Shared by every copy of one logging stub's handler.
struct StubState {
  std::string label;
  u64 calls = 0;
};

std::string import_name(const Runtime& runtime, const PspImport& import) {
  return runtime.nid_names().find(import.module, import.nid).value_or(hex_u32(import.nid));
}

void register_logging_stub(Runtime& runtime, const PspImport& import) {
  // std::function copies what it holds, so a counter kept inside the handler itself would run
  // separately in each copy and the first-call line could print again.
  auto state = std::make_shared<StubState>();
  state->label = import.module + "::" + import_name(runtime, import);
  runtime.register_hle_handler(import.module, import.nid, [state](Runtime&, AllegrexContext& ctx) {
    if (state->calls++ == 0) {
      std::cerr << "[hle-stub] " << state->label << " a0=" << hex_u32(ctx.gpr[reg::a0])
                << " a1=" << hex_u32(ctx.gpr[reg::a1]) << " a2=" << hex_u32(ctx.gpr[reg::a2])
                << " a3=" << hex_u32(ctx.gpr[reg::a3]) << " ra=" << hex_u32(ctx.gpr[reg::ra]) << '\n';
    }
    // Set on every call, not just the logged one, so the guest doesn't read a stale register as
    // the result.
    Kernel::instance().set_return(ctx, 0);
  });
}

// The highest end of the executable's loadable segments at base; 0 when it
// has none.
u32 image_end(const PspExecutable& executable, u32 base) {
  // Summed in 64 bits because a segment may reach the top of the address space: 0xFFFFF000 +
  // 0x2000 is 0x100001000, which 32 bits would wrap to 0x1000. The return clamps it to 0xFFFFFFFF
  // instead.
  u64 end = 0;
  const auto& segments = executable.segments();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].type != kLoadSegment) continue;
    // memsz also covers the zero-filled tail that has no bytes in the file, so the end lies past
    // the module's uninitialised data too.
    end = std::max(end, u64{executable.segment_address(i, base)} + segments[i].memsz);
  }
  return static_cast<u32>(std::min<u64>(end, 0xFFFFFFFF));
}

void register_families(HleRegistrar& registrar, const HleBootPaths& paths) {
  register_kernel(registrar);
  register_sysmem(registrar);
  register_io(registrar, paths.disc_image, paths.memory_stick_root);
  register_system_services(registrar);
  for (const HleFamily& family : boot_services().families) family.register_family(registrar, paths);
}

}  // namespace

BootServices& boot_services() {
  // Built at the first call and kept for the process. boot_hle reads it without clearing it, so a
  // second boot finds the same families and extensions.
  static BootServices services;
  return services;
}

void bind_logging_stub(Runtime& runtime, const PspImport& import) { register_logging_stub(runtime, import); }

std::filesystem::path ms0_root_path(const std::filesystem::path& folder) { return folder / "ms0"; }

void boot_hle(Runtime& runtime, const PspExecutable& executable, const std::filesystem::path& disc_image_path,
              const std::filesystem::path& memory_stick_root) {
  // Nothing of an earlier boot in this process survives: no thread, kernel
  // object, hook, open file, cached switch or note.
  velmora::reset_cached_switches();
  reset_note_once();
  reset_core_state();
  reset_kernel_state();
  if (boot_services().reset_state != nullptr) boot_services().reset_state();

  const velmora::GameProfile& profile = velmora::game_profile();
  const u32 base = profile.load_address;
  GuestMemory& memory = runtime.memory();

  // Looked up before the kernel starts because start needs its gp. When it is missing, the resets
  // above have already happened.
  const std::optional<PspModuleInfo> info = executable.module_info(memory, base);
  if (!info) throw Error("PSP module info not found in executable");

  Kernel& kernel = Kernel::instance();
  kernel.start(runtime, info->gp, image_end(executable, base));
  install_kernel_diagnostics();
  boot_overlay_libraries(runtime);

  HleRegistrar registrar(runtime);
  register_families(registrar, HleBootPaths{disc_image_path, memory_stick_root});
  if (const velmora::RegistrationHook hook = velmora::title_registration_hook()) hook(registrar);
  // A handler that the title's hook put in the registrar counts as a built-in here, so an
  // extension needs its override flag or a wrapper to take it over.
  const HleExtensionReport extensions = install_linked_hle_extensions(runtime, registrar);

  const bool strict = velmora::env_is_set("STRICT_HLE");
  const std::vector<PspImport> imports = read_psp_imports(memory, *info, executable.image_range(base));
  std::map<std::string, std::vector<std::string>> unimplemented;
  u64 unimplemented_count = 0;
  u64 stubs = 0;
  for (const PspImport& import : imports) {
    if (registrar.has(import.module, import.nid)) continue;
    unimplemented[import.module].push_back(import_name(runtime, import));
    ++unimplemented_count;
    // Strict mode leaves the import without a handler, though it is still counted and listed.
    if (!strict) {
      bind_logging_stub(runtime, import);
      ++stubs;
    }
  }

  if (velmora::env_is_set("LIST_STUBS")) {
    std::cout << "Unimplemented imports: " << unimplemented_count << " of " << imports.size() << '\n';
    for (auto& [module, names] : unimplemented) {
      std::sort(names.begin(), names.end());
      std::cout << "  " << module << " (" << names.size() << ")\n";
      for (const std::string& name : names) std::cout << "    " << name << '\n';
    }
    list_extension_imports(std::cout, extensions, imports);
  }

  u64 bound = 0;
  for (const PspImport& import : imports) {
    if (runtime.bind_import_stub(import.stub_address, import.module, import.nid)) ++bound;
  }
  if (bound != 0) std::cout << "Import stubs: " << bound << " bound for interpretation\n";

  std::cout << "HLE imports: " << imports.size() << " total, " << registrar.handler_count() << " implemented, " << stubs
            << " logging stubs";
  if (strict) std::cout << " (strict mode)";
  if (!extensions.functions.empty()) {
    // Counts import entries, so a pair imported twice counts twice, while list_extension_imports
    // folds equal lines into one.
    const auto served = std::count_if(imports.begin(), imports.end(), [&](const PspImport& import) {
      return hle_extension_served(extensions, import.module, import.nid) != nullptr;
    });
    std::cout << "; " << served << " imports served by HLE extensions";
  }
  std::cout << '\n';

  // Without a boot path the argument is the empty string: just the terminator is written and a0
  // becomes 1.
  const char* boot_path = profile.boot_path != nullptr ? profile.boot_path : "";
  const u32 length = static_cast<u32>(std::strlen(boot_path));
  for (u32 i = 0; i < length; ++i) memory.store8(kBootArgumentAddress + i, static_cast<u8>(boot_path[i]));
  memory.store8(kBootArgumentAddress + length, 0);
  AllegrexContext& ctx = runtime.context();
  // The size includes the terminator. For a path of 3 characters, bytes 0x08100000 to 0x08100002
  // hold the text, 0x08100003 the zero, and a0 is 4.
  ctx.gpr[reg::a0] = length + 1;
  ctx.gpr[reg::a1] = kBootArgumentAddress;

  // Runs once the handlers are registered and the argument is in place but before the module
  // starts, so what it changes is there when the first guest instruction runs.
  if (const velmora::TitleInitHook hook = velmora::title_init_hook()) hook(runtime, executable);

  kernel.start_module(ctx, executable.entry_point(base));
}

}  // namespace tandril
