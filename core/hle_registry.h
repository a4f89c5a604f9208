#pragma once

// HLE handlers: host functions that answer the game's calls into the PSP's
// system software, keyed by (module name, NID). The registry itself lives in
// the Runtime (Runtime::register_hle_handler, call_hle, call_hle_cached,
// bind_import_stub); this header holds the types and the process-wide
// import-stub map with its trampoline.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/context.h"

namespace tandril {

// Reads its arguments from a0-a3 and t0-t3 and ends by setting the result
// through the kernel.
using HleHandler = std::function<void(Runtime&, AllegrexContext&)>;

// Hashing that lets the registry be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// NID to handler within one module. Entries are never removed, so a pointer to
// a stored handler stays valid and always sees the handler now registered.
using HleModuleHandlers = std::unordered_map<u32, HleHandler>;
using HleRegistry = std::unordered_map<std::string, HleModuleHandlers, TextHash, std::equal_to<>>;

// What one bound import stub calls. The handler is found at the stub's first
// call and kept (registry entries are never removed), so later calls look up
// neither the module's name nor the NID; it belongs to the runtime named.
struct ImportStubBinding {
  std::string module;
  u32 nid = 0;
  const HleHandler* handler = nullptr;
  const Runtime* runtime = nullptr;
};

// The process-wide map from stub address (all 32 bits) to its pair; created on
// first use, cleared by reset_core_state.
std::unordered_map<u32, ImportStubBinding>& import_stub_map();

// The recompiled function registered at every bound stub: calls the stub's
// handler and returns the guest to the ra seen at the stub, unless the run
// stopped, another thread became current or the handler moved pc.
void import_stub_trampoline(Runtime* runtime, AllegrexContext* context);

}  // namespace tandril
