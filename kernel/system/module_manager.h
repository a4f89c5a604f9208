#pragma once

// The module manager: PSP modules the game loads while it runs. A user module
// (a relocatable ELF) is placed in a user-memory block and relocated, its
// exports are served as HLE handlers that jump into its code and its imports
// are bound like the executable's. When execution first reaches its code,
// recompiled code from an overlay library is attached when one matches,
// else the code runs under the interpreter (and can be dumped). The system's
// own encrypted modules (stock modules) are answered by the HLE families and
// only get a uid. Also here: the hooks that tie overlay libraries and module
// code to the dispatcher and the interpreter. Emulation thread only.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/psp_executable.h"

namespace tandril {

class Runtime;

// The NID that names a module's start function in its system export library.
inline constexpr u32 kModuleStartNid = 0xD632ACDB;

// One loaded user module.
struct LoadedModule {
  i32 uid = 0;
  std::string name;  // the module-info name
  i32 block_uid = 0;
  u32 base = 0;
  u32 image_size = 0;
  u32 code_length = 0;  // bytes from base that count as the module's code
  bool code_seen = false;
  bool ran_before_start = false;
  bool code_dirty = false;  // a CACHE operation touched the code since the last check
  u64 code_hash = 0;
  bool started = false;
  u32 start_function = 0;  // 0: none
  std::vector<PspImport> imports;
  std::vector<std::pair<u32, u32>> stub_ranges;  // [begin, end) offsets from base
};

// Loaded user modules by uid.
std::map<i32, LoadedModule>& module_registry();

// ---- Loading and running ----

// The uid of the loaded module or an allocation error code; nothing when the
// image is not a user module (the caller treats it as a stock module). A
// broken image throws Error.
std::optional<u32> load_user_module(Runtime& runtime, std::vector<u8> image, const std::string& description);
// Gives a stock module a uid, notes it once by name and ends the call with
// the uid.
void load_stock_module(AllegrexContext& ctx, std::span<const u8> header, const std::string& description);
// Runs the module's start function on the calling thread (or marks it
// started when it has none) and ends the call with the uid; false when no
// user module has the uid.
bool start_user_module(Runtime& runtime, AllegrexContext& ctx, i32 uid, u32 arg_length, u32 arg_address,
                       u32 status_address);
// Drops the module's recompiled functions, frees its memory and forgets it;
// false when no user module has the uid.
bool unload_user_module(Runtime& runtime, i32 uid);

// Serves (library, NID) by jumping to address.
void bind_export(Runtime& runtime, const std::string& library, u32 nid, u32 address);
// The export handler's work: continues the caller at address with its
// arguments and return address unchanged.
void call_module_export(Runtime& runtime, AllegrexContext& ctx, u32 address, const std::string& label);
// The handler of an import that nothing serves: a note once and result 0.
void module_import_stub(Runtime& runtime, AllegrexContext& ctx, const std::string& label);

// ---- Module code ----

// The module's code length after cutting the trailing import stubs, and the
// stub ranges that lie inside the code.
struct ModuleCodeLayout {
  u32 code_length = 0;
  std::vector<std::pair<u32, u32>> stub_ranges;
};
ModuleCodeLayout module_code_layout(u32 code_length, std::vector<u32> stub_offsets);

// At the first execution of a module's code: attaches a matching overlay
// library's translation (true), else reports or dumps the code (false).
bool attach_recompiled_module(Runtime& runtime, AllegrexContext& ctx, u32 pc);
// After guest writes into [begin, end): detaches the code of modules whose
// bytes changed, so their next execution is attached again.
void recheck_module_code(Runtime& runtime, u32 begin, u32 end);
// The CACHE instruction's half: marks the modules whose code meets [begin,
// end) and asks for a settle, which runs recheck_dirty_module_code once.
void mark_module_code_dirty(u32 begin, u32 end);
void recheck_dirty_module_code(Runtime& runtime);
// How many times a module's code was hashed against its first run.
u64 module_code_check_count();
// "mod<base>_<name>_<hash>", the name kept to letters, digits, '-', '_' and '.'.
std::string module_dump_stem(const LoadedModule& module, u64 hash);
// The interpreted module's note, or its dump into the DUMP_MODULES folder.
void dump_module_code(const LoadedModule& module, std::span<const u8> code, u64 hash);

// ---- ModuleMgrForUser handlers ----

void hle_load_module_by_id(Runtime& runtime, AllegrexContext& ctx);
void hle_load_module(Runtime& runtime, AllegrexContext& ctx);
void hle_start_module(Runtime& runtime, AllegrexContext& ctx);
void hle_unload_module(Runtime& runtime, AllegrexContext& ctx);
void hle_stop_module(Runtime& runtime, AllegrexContext& ctx);

// ---- Hooks ----

// Once, from the HLE boot after the kernel has started: the instruction-cache
// hook, the overlay libraries, the dispatcher's miss and unsupported-
// instruction hooks and the re-check of the instruction-cache functions.
void install_overlay_hooks(Runtime& runtime);
// The dispatcher's miss hook: module code first, then overlay regions.
bool overlay_miss_handler(Runtime* runtime, AllegrexContext* ctx, u32 pc);
// The instruction-cache hook: re-checks module code in [address, address + 64).
void overlay_watch_callback(Runtime* runtime, u32 address);

}  // namespace tandril
