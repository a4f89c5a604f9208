/*
 * Loads relocatable guest modules into user memory, connects their imports and exports to the
 * runtime's handler table, and pairs their code with recompiled overlays. load_user_module enters
 * a module in module_registry under a new uid, which the start and unload functions use to find
 * it. When execution misses at an address inside a module, attach_recompiled_module hashes the
 * code and looks for a matching overlay, dumping or reporting the code if there is none. Later
 * writes only mark a module dirty; the settle callback compares hashes and detaches changed code,
 * so the next miss starts afresh. install_overlay_hooks must run first, because it connects these
 * callbacks to the runtime.
 */
#include "kernel/system/module_manager.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "base/env.h"
#include "base/error.h"
#include "base/hex.h"
#include "base/part_file.h"
#include "base/paths.h"
#include "base/switches.h"
#include "core/dispatcher.h"
#include "core/game_profile.h"
#include "core/guest_memory.h"
#include "core/interpreter.h"
#include "core/nid_names.h"
#include "core/overlays.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/memory/user_memory.h"
#include "kernel/system/hle_system_services.h"
#include "kernel/threads/kernel.h"

namespace tandril {

namespace {

using velmora::hex_u32;

constexpr u32 kElfProgramLoad = 1;
constexpr u32 kModuleAlignment = 256;
// A stub is two instructions of four bytes each.
constexpr u32 kStubBytes = 8;
constexpr u32 kLibraryNameBytes = 128;
constexpr u32 kTraceTextBytes = 64;

bool trace_modules() {
  static velmora::CachedFlag enabled("TRACE_MODULES");
  return enabled.get();
}

// The end of [begin, begin + size) in 32 bits, kept at 0xFFFFFFFF.
u32 range_end(u32 begin, u32 size) {
  const u64 end = static_cast<u64>(begin) + size;
  return end > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(end);
}

std::string hex_digits(u64 value, int digits) {
  // Room for the 16 digits of a 64-bit value and the terminator. digits is a minimum width:
  // 0x8804000 with 8 gives 08804000.
  char text[17];
  std::snprintf(text, sizeof text, "%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string lower_hex(u32 value) {
  char text[9];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

std::vector<u8> module_code(const GuestMemory& memory, const LoadedModule& module) {
  // The copy starts at the module's base and has the same length as the range module_code_changed
  // hashes in place, so the two hashes can be compared.
  std::vector<u8> code(module.code_length);
  memory.copy_out(module.base, code);
  return code;
}

// Under the name plus ".part", then moved over the file: never through a
// link, never half-written under the final name.
void write_file(const std::filesystem::path& path, const void* data, std::size_t size) {
  // replace_file answers a value that tests true on failure.
  if (velmora::replace_file(path, std::span(static_cast<const unsigned char*>(data), size))) {
    throw Error("Cannot write module dump: " + path.string());
  }
}

// Walks the export table: binds the named libraries' functions and answers
// the start function the system library names (or start when it names none).
u32 bind_exports(Runtime& runtime, const PspModuleInfo& info, u32 start, u32& export_count) {
  const GuestMemory& memory = runtime.memory();
  u32 entries = 0;
  u64 functions = 0;
  for (u32 entry = info.exports_start; entry < info.exports_end;) {
    const u32 name_address = memory.read32(entry);
    // The length byte counts 4-byte words. The minimum of 4 covers the 16 bytes read here and
    // makes sure that an entry with length 0 still moves the walk forward.
    const u32 length = std::max<u32>(memory.read8(entry + 8), 4);
    const u32 variable_count = memory.read8(entry + 9);
    const u32 function_count = memory.read16(entry + 10);
    // Entries may share one table of 65,535 functions: the same limits as
    // for imports keep a crafted table from registering millions.
    functions += function_count;
    if (++entries > kMaxPspImportEntries || functions > kMaxPspImports) {
      throw Error("Corrupt PSP export table at " + hex_u32(entry) + ": more than " +
                  std::to_string(kMaxPspImportEntries) + " entries or " + std::to_string(kMaxPspImports) +
                  " exported functions");
    }
    const u32 table = memory.read32(entry + 12);
    const std::string library =
        name_address != 0 ? read_guest_string(memory, name_address, kLibraryNameBytes) : std::string();
    for (u32 i = 0; i < function_count; ++i) {
      const u32 nid = memory.read32(table + i * 4);
      // The table lists the ids of the functions, then those of the variables, then the addresses
      // in the same order. With 3 functions and 1 variable, function 2 has its id at word 2 and
      // its address at word 6.
      const u32 address = memory.read32(table + (function_count + variable_count + i) * 4);
      // An entry without a name is the system library. Its functions are not bound; it is only
      // searched for the start function.
      if (name_address != 0) {
        bind_export(runtime, library, nid, address);
        ++export_count;
      } else if (nid == kModuleStartNid) {
        start = address;
      }
    }
    // Computed in 64 bits so that an entry near the top of the address space ends the walk instead
    // of wrapping to a low address.
    const u64 next = static_cast<u64>(entry) + length * 4;
    if (next > 0xFFFFFFFFull) break;
    entry = static_cast<u32>(next);
  }
  return start;
}

std::string import_label(const Runtime& runtime, const PspImport& import) {
  // An id without a known name is shown as a hex number, so the label still identifies the import.
  const std::optional<std::string> name = runtime.nid_names().find(import.module, import.nid);
  return import.module + "::" + (name ? *name : hex_u32(import.nid));
}

}  // namespace

std::map<i32, LoadedModule>& module_registry() {
  // The map owns the modules. Its references stay valid while other modules are added or removed,
  // and loops over it run in uid order.
  static std::map<i32, LoadedModule> registry;
  return registry;
}

// ---- Loading and running ----

std::optional<u32> load_user_module(Runtime& runtime, std::vector<u8> image, const std::string& description) {
  // An empty result means that the image is not a plain relocatable ELF and nothing was changed.
  // Otherwise the answer is the new uid, or the kernel's error code if no memory was free.
  if (image.size() < 4 || image[0] != 0x7F || image[1] != 'E' || image[2] != 'L' || image[3] != 'F') {
    return std::nullopt;
  }
  const PspExecutable executable(std::move(image), description);
  if (!executable.is_prx()) return std::nullopt;

  // The block must reach the highest end of the loadable segments. memsz is used rather than
  // filesz because it includes zero-filled data: segments at 0 with 0x1000 bytes and at 0x1000
  // with 0x800 need 0x1800.
  u64 image_end = 0;
  for (const PspProgramHeader& header : executable.segments()) {
    if (header.type == kElfProgramLoad)
      image_end = std::max<u64>(image_end, static_cast<u64>(header.vaddr) + header.memsz);
  }
  const u32 image_size = static_cast<u32>(std::min<u64>(image_end, 0xFFFFFFFFull));
  const u32 block = kernel().allocate_memory("module:" + description, kAllocLowAligned, image_size, kModuleAlignment);
  // Error codes have the top bit set, so they are negative as signed numbers; block ids are not.
  if (static_cast<i32>(block) < 0) return block;
  const u32 base = kernel().find_memory_block(static_cast<i32>(block))->address;

  GuestMemory& memory = runtime.memory();
  // The image is loaded and relocated first, because the module info and the import table are then
  // read from guest memory.
  const PspRelocationCounts counts = executable.load(memory, base);
  const std::optional<PspModuleInfo> info = executable.module_info(memory, base);
  if (!info) throw Error("module info not found in " + description);

  LoadedModule module;
  module.name = info->name;
  module.block_uid = static_cast<i32>(block);
  module.base = base;
  module.image_size = image_size;
  // An ELF entry of 0xFFFFFFFF means that there is none. It becomes 0, the mark for nothing to run
  // that the rest of this code tests.
  module.start_function = executable.entry() == 0xFFFFFFFFu ? 0 : executable.entry_point(base);
  u32 code_length = executable.segments().empty() ? 0 : executable.segments().front().filesz;

  u32 export_count = 0;
  module.start_function = bind_exports(runtime, *info, module.start_function, export_count);
  // A module without a start function has nothing to wait for and counts as started from the
  // beginning.
  module.started = module.start_function == 0;

  module.imports = read_psp_imports(memory, *info, executable.image_range(base));
  std::vector<u32> stub_offsets;
  // Offsets from the base keep the layout the same wherever the module is loaded.
  for (const PspImport& import : module.imports) stub_offsets.push_back(import.stub_address - base);
  ModuleCodeLayout layout = module_code_layout(code_length, std::move(stub_offsets));
  module.code_length = layout.code_length;
  module.stub_ranges = std::move(layout.stub_ranges);

  u32 unresolved = 0;
  for (const PspImport& import : module.imports) {
    // An existing handler is kept, including one that bind_exports has just registered for this
    // module. Other imports get a placeholder that owns its label and so does not depend on the
    // module staying loaded.
    if (runtime.has_hle_handler(import.module, import.nid)) continue;
    ++unresolved;
    runtime.register_hle_handler(import.module, import.nid,
                                 [label = import_label(runtime, import)](Runtime& r, AllegrexContext& ctx) {
                                   module_import_stub(r, ctx, label);
                                 });
  }
  // A second pass binds the stubs, resolved or not, once each import has a handler.
  for (const PspImport& import : module.imports)
    runtime.bind_import_stub(import.stub_address, import.module, import.nid);

  module.uid = kernel().next_uid++;
  const u32 relocations = static_cast<u32>(counts.words + counts.jumps + counts.high_halves + counts.low_halves);
  std::cout << "[module] loaded user module " << module.name << " from " << description << " at " << hex_u32(base)
            << " (" << relocations << " relocations, " << export_count << " exports, " << unresolved
            << " unresolved imports)" << std::endl;
  // The uid is copied out because the module is moved into the registry on the next line.
  const i32 uid = module.uid;
  module_registry()[uid] = std::move(module);
  return static_cast<u32>(uid);
}

void load_stock_module(AllegrexContext& ctx, std::span<const u8> header, const std::string& description) {
  std::string name = "unknown";
  // Searches for the ~PSP tag; the name field starts 10 bytes after it and holds at most 28 bytes,
  // ending early at a zero. The loop bound keeps the whole field inside the header, and a header
  // without the tag leaves the name as unknown.
  for (std::size_t at = 0; at + 42 < header.size(); ++at) {
    if (header[at] == '~' && header[at + 1] == 'P' && header[at + 2] == 'S' && header[at + 3] == 'P') {
      name.clear();
      for (std::size_t i = at + 10; i < at + 10 + 28 && i < header.size() && header[i] != 0; ++i) {
        name.push_back(static_cast<char>(header[i]));
      }
      break;
    }
  }
  // Each load gets a new uid, but no registry entry is made. start_user_module and
  // unload_user_module therefore answer false for it.
  const i32 uid = kernel().next_uid++;
  note_once("module:" + name, "[module] loaded stock module " + name + description + " (HLE)");
  kernel().set_return(ctx, static_cast<u32>(uid));
}

bool start_user_module(Runtime& runtime, AllegrexContext& ctx, i32 uid, u32 arg_length, u32 arg_address,
                       u32 status_address) {
  auto it = module_registry().find(uid);
  // False means that the uid belongs to no user module. No return value has been set then, so the
  // caller has to answer the guest.
  if (it == module_registry().end()) return false;
  LoadedModule& module = it->second;
  if (module.start_function == 0) {
    module.started = true;
    kernel().set_return(ctx, static_cast<u32>(uid));
    return true;
  }
  GuestMemory* memory = &runtime.memory();
  // The start function runs as guest code, and the lambda finishes the call when it returns: its
  // result goes to the status address, while the guest's call answers the uid. The lambda looks
  // the module up again by uid because it may have been unloaded in the meantime, which would
  // leave a captured reference dangling.
  kernel().call_guest(
      ctx, module.start_function, {arg_length, arg_address, 0, 0},
      [memory, uid, status_address](AllegrexContext& c, unsigned result) {
        if (status_address != 0) memory->store32(status_address, result);
        if (auto found = module_registry().find(uid); found != module_registry().end()) found->second.started = true;
        Kernel::instance().set_return(c, static_cast<u32>(uid));
      },
      4);
  return true;
}

bool unload_user_module(Runtime& runtime, i32 uid) {
  auto it = module_registry().find(uid);
  if (it == module_registry().end()) return false;
  const LoadedModule& module = it->second;
  // The whole image is unregistered here, not just the code, because the memory is about to be
  // freed for other uses.
  runtime.unregister_range(module.base, range_end(module.base, module.image_size));
  kernel().free_memory(module.block_uid);
  if (velmora::env_is_set("TRACE_KERNEL")) {
    std::cerr << "[module] unloaded user module " << module.name << " at " << hex_u32(module.base) << '\n';
  }
  // Erased last, since the lines above still use a reference into this entry.
  module_registry().erase(it);
  return true;
}

void bind_export(Runtime& runtime, const std::string& library, u32 nid, u32 address) {
  // The label and the address are stored in the handler itself, so calling an export needs no
  // registry lookup.
  std::string label = library + "::" + hex_u32(nid) + "@" + hex_u32(address);
  if (trace_modules()) std::cerr << "[module-export] " << label << '\n';
  runtime.register_hle_handler(library, nid, [address, label = std::move(label)](Runtime& r, AllegrexContext& ctx) {
    call_module_export(r, ctx, address, label);
  });
}

void call_module_export(Runtime& runtime, AllegrexContext& ctx, u32 address, const std::string& label) {
  if (trace_modules()) {
    std::string text;
    const GuestMemory& memory = runtime.memory();
    // Shows a0 as text if it looks like a string. Reading stops at a zero byte, at unmapped memory
    // or after 64 bytes, and one unprintable byte discards the text. Fewer than 3 characters are
    // not shown, as they could easily be chance.
    for (u32 i = 0; i < kTraceTextBytes; ++i) {
      const u32 at = ctx.gpr[reg::a0] + i;
      if (!memory.valid(at, 1)) break;
      const u8 byte = memory.read8(at);
      if (byte == 0) break;
      if (byte < 0x20 || byte > 0x7E) {
        text.clear();
        break;
      }
      text.push_back(static_cast<char>(byte));
    }
    std::cerr << "[module-call] " << label;
    if (text.size() >= 3) std::cerr << " \"" << text << '"';
    std::cerr << " a0=" << hex_u32(ctx.gpr[reg::a0]) << " a1=" << hex_u32(ctx.gpr[reg::a1])
              << " a2=" << hex_u32(ctx.gpr[reg::a2]) << " ra=" << hex_u32(ctx.gpr[reg::ra]) << '\n';
  }
  // Only pc changes. The argument registers and ra stay as the guest set them, so the export sees
  // its caller's arguments and returns straight to that caller.
  ctx.pc = address;
}

void module_import_stub(Runtime&, AllegrexContext& ctx, const std::string& label) {
  // Reported once for each label, so an import called in a loop does not flood the log.
  note_once("hle-stub:" + label,
            "[hle-stub] " + label + " a0=" + hex_u32(ctx.gpr[reg::a0]) + " ra=" + hex_u32(ctx.gpr[reg::ra]));
  kernel().set_return(ctx, 0);
}

// ---- Module code ----

ModuleCodeLayout module_code_layout(u32 code_length, std::vector<u32> stub_offsets) {
  ModuleCodeLayout layout{code_length, {}};
  std::sort(stub_offsets.begin(), stub_offsets.end());
  std::vector<std::pair<u32, u32>> ranges;
  for (const u32 offset : stub_offsets) {
    const u32 end = range_end(offset, kStubBytes);
    // Ranges that touch or overlap are merged, so stubs at 0x100, 0x108 and 0x110 become 0x100 to
    // 0x118. Sorting first is what makes a comparison with the last range enough.
    if (!ranges.empty() && offset <= ranges.back().second) {
      ranges.back().second = std::max(ranges.back().second, end);
    } else {
      ranges.emplace_back(offset, end);
    }
  }
  if (ranges.empty()) return layout;
  // The last merged range is taken as the end of the code. With a length of 0x200 and stubs at
  // 0x40, 0x100 and 0x108, the code is cut to 0x100 and the range 0x40 to 0x48 remains as a gap
  // inside it.
  layout.code_length = std::min(layout.code_length, ranges.back().first);
  ranges.pop_back();
  for (const auto& range : ranges) {
    if (range.second <= layout.code_length) layout.stub_ranges.push_back(range);
  }
  return layout;
}

bool attach_recompiled_module(Runtime& runtime, AllegrexContext&, u32 pc) {
  LoadedModule* found = nullptr;
  for (auto& [uid, module] : module_registry()) {
    // Modules already seen are skipped, so a further miss inside one falls through to the general
    // overlay lookup.
    if (!module.code_seen && pc >= module.base &&
        static_cast<u64>(pc) < static_cast<u64>(module.base) + module.code_length) {
      found = &module;
      break;
    }
  }
  if (found == nullptr) return false;
  LoadedModule& module = *found;
  // Set before the overlay lookup, so a module is tried once, found or not, until
  // detach_module_code clears the flag.
  module.code_seen = true;
  // Code that first runs during the start function is seen while started is still false. The flag
  // makes the next check detach it, so it is looked at again after the start.
  module.ran_before_start = !module.started;
  const std::vector<u8> code = module_code(runtime.memory(), module);
  module.code_hash = fnv1a64(code.data(), code.size());

  const bool attached = install_overlay_for_image(runtime, module.base, code);
  if (attached) {
    std::cout << "[module] " << module.name << " at " << hex_u32(module.base) << ": recompiled code (first run at "
              << hex_u32(pc) << ")" << std::endl;
  }
  const auto hook = velmora::game_profile().module_loaded_hook;
  // Runs with or without a matching overlay, but not before the module has started.
  if (module.started && hook != nullptr) hook(runtime, code, module.base, module.name);
  if (!attached) dump_module_code(module, code, module.code_hash);
  return attached;
}

namespace {

u64 module_code_checks = 0;

// Whether a module's code differs from what was seen at its first run,
// hashing the bytes where they lie.
bool module_code_changed(const GuestMemory& memory, const LoadedModule& module) {
  ++module_code_checks;
  // Decided without hashing, which forces a fresh attach.
  if (module.ran_before_start) return true;
  const u8* code = memory.host_pointer_const(module.base, module.code_length);
  // If the bytes cannot be reached through a host pointer, the code counts as changed, which costs
  // only another attach.
  return code == nullptr || fnv1a64(code, module.code_length) != module.code_hash;
}

bool overlaps_code(const LoadedModule& module, u32 begin, u32 end) {
  const u64 code_end = static_cast<u64>(module.base) + module.code_length;
  // Both ranges exclude their end: code from 0x08804000 to 0x08805000 is not touched by a write
  // that starts at 0x08805000. Code that has not been seen has no hash to compare and is left out.
  return module.code_seen && module.code_length != 0 && module.base < end && begin < code_end;
}

// Drops the translation of a module whose code changed; its stubs stay bound.
void detach_module_code(Runtime& runtime, LoadedModule& module) {
  // The range can contain stubs that lie between functions, so the imports are bound again
  // afterwards.
  runtime.unregister_range(module.base, range_end(module.base, module.code_length));
  for (const PspImport& import : module.imports) {
    runtime.bind_import_stub(import.stub_address, import.module, import.nid);
  }
  // Makes the module visible to attach_recompiled_module again, which will hash the new code at
  // the next miss.
  module.code_seen = false;
  module.code_dirty = false;
}

}  // namespace

u64 module_code_check_count() { return module_code_checks; }

// Only sets flags, because hashing on each write would be slow: many writes before the next settle
// lead to one hash per module. A settle is requested only if some module's code was hit.
void mark_module_code_dirty(u32 begin, u32 end) {
  if (begin >= end) return;
  bool marked = false;
  for (auto& [uid, module] : module_registry()) {
    if (!overlaps_code(module, begin, end)) continue;
    module.code_dirty = true;
    marked = true;
  }
  if (marked) request_icache_settle();
}

void recheck_dirty_module_code(Runtime& runtime) {
  for (auto& [uid, module] : module_registry()) {
    if (!module.code_dirty) continue;
    // Cleared whatever the outcome, so unchanged code is not hashed again until the next write.
    module.code_dirty = false;
    if (module.code_seen && module_code_changed(runtime.memory(), module)) detach_module_code(runtime, module);
  }
}

// The immediate form, used when the guest invalidates the instruction cache itself. Clearing the
// dirty flag saves the next settle from repeating the same check.
void recheck_module_code(Runtime& runtime, u32 begin, u32 end) {
  if (begin >= end) return;
  for (auto& [uid, module] : module_registry()) {
    if (!overlaps_code(module, begin, end)) continue;
    module.code_dirty = false;
    if (module_code_changed(runtime.memory(), module)) detach_module_code(runtime, module);
  }
}

std::string module_dump_stem(const LoadedModule& module, u64 hash) {
  std::string name;
  // The name comes from the guest and becomes part of a file name, so other characters, path
  // separators included, turn into underscores. The hash in the stem keeps different code at one
  // address apart.
  for (const char c : module.name) {
    const bool safe =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    name.push_back(safe ? c : '_');
  }
  return "mod" + hex_digits(module.base, 8) + "_" + name + "_" + hex_digits(hash, 16);
}

void dump_module_code(const LoadedModule& module, std::span<const u8> code, u64 hash) {
  const std::string stem = module_dump_stem(module, hash);
  const char* folder_text = velmora::env_value("DUMP_MODULES");
  // Without a folder nothing is written; a single note per stem tells how to turn dumping on.
  if (folder_text == nullptr || folder_text[0] == '\0') {
    note_once("module-code:" + stem, "[module] " + module.name + " at " + hex_u32(module.base) + ": interpreted (" +
                                         stem + "); " + velmora::env_name("DUMP_MODULES") + "=<dir> dumps it");
    return;
  }
  const std::filesystem::path folder = folder_text;
  std::filesystem::create_directories(folder);
  write_file(folder / (stem + ".bin"), code.data(), code.size());
  // The entry file holds an absolute guest address, whereas the stubs file below holds offsets
  // from the base, such as 40-48. Each is left out when there is nothing to record.
  if (module.start_function != 0) {
    const std::string text = hex_u32(module.start_function) + "\n";
    write_file(folder / (stem + ".entry"), text.data(), text.size());
  }
  if (!module.stub_ranges.empty()) {
    std::string text;
    for (const auto& [range_begin, range_stop] : module.stub_ranges) {
      text += lower_hex(range_begin) + "-" + lower_hex(range_stop) + "\n";
    }
    write_file(folder / (stem + ".stubs"), text.data(), text.size());
  }
  std::cout << "[module] " << module.name << " at " << hex_u32(module.base) << ": interpreted; dumped " << stem
            << ".bin" << std::endl;
}

// ---- Hooks ----

bool overlay_miss_handler(Runtime* runtime, AllegrexContext* ctx, u32 pc) {
  // Modules are asked first; the general overlay lookup serves addresses that no unseen module
  // covers.
  if (attach_recompiled_module(*runtime, *ctx, pc)) return true;
  return try_install_overlay(*runtime, pc);
}

// One report stands for the 64 bytes from the given address.
void overlay_watch_callback(Runtime*, u32 address) { mark_module_code_dirty(address, range_end(address, 64)); }

void overlay_settle_callback(Runtime* runtime) { recheck_dirty_module_code(*runtime); }

void install_overlay_hooks(Runtime& runtime) {
  (void)runtime;
  set_icache_hook(overlay_watch_callback);
  set_icache_settle_hook(overlay_settle_callback);
  // The libraries are loaded before the miss handler is set, so the first miss can already find
  // them.
  load_overlay_libraries(velmora::overlays_directory());
  set_miss_handler(overlay_miss_handler);
  set_unsupported_instruction_handler(overlay_unsupported_instruction_hook);
  // The lambda captures nothing and gets the runtime with each call, so it does not depend on this
  // function's argument staying alive.
  icache_recheck_hook() = [](Runtime& r, u32 begin, u32 end) {
    forget_overlay_misses();
    check_replaced_overlays(r);
    recheck_module_code(r, begin, end);
  };
}

}  // namespace tandril
