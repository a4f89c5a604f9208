#pragma once

// The HLE registrar: every HLE family registers its handlers by PSP module
// name and function name; the registrar turns the name into the NID through
// the runtime's NID name table and hands the handler to the runtime. It
// remembers what it registered, so the boot can tell implemented imports from
// missing ones. Beside it live the small helpers every HLE family uses.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/note_once.h"
#include "core/context.h"
#include "core/hle_registry.h"

namespace tandril {

class GuestMemory;
class Runtime;

class HleRegistrar {
 public:
  // Builds the name map from every row of the runtime's NID name table.
  explicit HleRegistrar(Runtime& runtime);

  // Strict registration: throws Error when the table does not name the pair.
  void bind(std::string_view module, std::string_view name, HleHandler handler);
  // Lenient registration: a pair the table does not name is dropped silently.
  bool try_bind(std::string_view module, std::string_view name, HleHandler handler);
  // Registration by NID, without a table check.
  void bind_nid(std::string_view module, u32 nid, HleHandler handler);

  // Whether a handler was registered for the pair through this registrar.
  bool has(std::string_view module, u32 nid) const;
  // A copy of the handler registered for the pair, or an empty one.
  HleHandler find(std::string_view module, u32 nid) const;

  // The number of distinct (module, NID) pairs registered through here.
  std::size_t handler_count() const { return handlers_.size(); }
  Runtime& runtime() const { return *runtime_; }

 private:
  using NameKey = std::pair<std::string, std::string>;
  using HandlerKey = std::pair<std::string, u32>;

  Runtime* runtime_;
  std::map<NameKey, u32> names_;
  std::map<HandlerKey, HleHandler> handlers_;
};

// Whether FARROW_TRACE_SYNC is set (read once). Test it before building a
// trace text.
bool trace_sync_enabled();
// Writes "[sync] <thread> <text>" to standard error while the trace budget
// (FARROW_TRACE_SYNC_LIMIT, 4000 when unset) lasts.
void trace_sync(const std::string& text);
// Gives the trace its full budget again.
void reset_trace_sync();

// The bytes at address up to a zero byte or max_bytes bytes; empty for
// address 0.
std::string read_guest_string(const GuestMemory& memory, u32 address, u32 max_bytes);
// Writes at most capacity - 1 bytes of text and a zero byte; nothing for
// address 0 or capacity 0.
void write_guest_string(GuestMemory& memory, u32 address, std::string_view text, u32 capacity);
// The low word at address, the high word at address + 4.
void write_guest64(GuestMemory& memory, u32 address, u64 value);

// Register r of ctx as a signed argument.
inline i32 arg_i32(const AllegrexContext& ctx, int r) { return static_cast<i32>(ctx.gpr[r]); }

}  // namespace tandril
