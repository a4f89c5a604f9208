/*
 * Turns module and function names into NIDs and passes the handlers on to the runtime, keeping a
 * copy of each for later lookups. The constructor copies the runtime's name table once; bind goes
 * through try_bind, which searches that copy and then calls bind_nid, the one place where handlers
 * are stored. The free functions below it write a budgeted trace line and move strings and 64-bit
 * values in and out of guest memory.
 */
#include "kernel/boot/hle_registrar.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <optional>

#include "base/env.h"
#include "base/error.h"
#include "base/switches.h"
#include "core/guest_memory.h"
#include "core/nid_names.h"
#include "core/runtime.h"
#include "kernel/threads/kernel.h"

namespace tandril {

HleRegistrar::HleRegistrar(Runtime& runtime) : runtime_(&runtime) {
  // A pair named twice keeps the later row's NID.
  for (NidRow& row : runtime.nid_names().entries()) {
    names_[NameKey{std::move(row.module), std::move(row.name)}] = row.nid;
  }
}

// A false result from try_bind can only mean that the name pair is missing, so it becomes an Error
// here.
void HleRegistrar::bind(std::string_view module, std::string_view name, HleHandler handler) {
  if (!try_bind(module, name, std::move(handler))) {
    throw Error("Unknown HLE function " + std::string(module) + "::" + std::string(name) +
                " (missing from configs/nids.csv)");
  }
}

bool HleRegistrar::try_bind(std::string_view module, std::string_view name, HleHandler handler) {
  const auto found = names_.find(NameKey{std::string(module), std::string(name)});
  if (found == names_.end()) return false;
  bind_nid(module, found->second, std::move(handler));
  return true;
}

void HleRegistrar::bind_nid(std::string_view module, u32 nid, HleHandler handler) {
  // The handler is copied here because the next line moves it into the runtime; in the other order
  // a moved-from handler would be stored. A second registration of the same pair replaces the
  // first, so handler_count does not grow.
  handlers_.insert_or_assign(HandlerKey{std::string(module), nid}, handler);
  runtime_->register_hle_handler(std::string(module), nid, std::move(handler));
}

bool HleRegistrar::has(std::string_view module, u32 nid) const {
  return handlers_.contains(HandlerKey{std::string(module), nid});
}

HleHandler HleRegistrar::find(std::string_view module, u32 nid) const {
  const auto found = handlers_.find(HandlerKey{std::string(module), nid});
  return found == handlers_.end() ? HleHandler{} : found->second;
}

// ---- Helpers ----

bool trace_sync_enabled() {
  static velmora::CachedFlag enabled("TRACE_SYNC");
  return enabled.get();
}

namespace {

u64 read_trace_sync_limit() {
  const char* text = velmora::env_value("TRACE_SYNC_LIMIT");
  if (text == nullptr) return 4000;
  u64 value = 0;
  // Anything but a whole decimal number keeps the default budget.
  if (!velmora::parse_switch_number(text, value, 10)) return 4000;
  return value;
}

// The lines trace_sync may still write; read from the switch at the first
// trace after a reset.
std::optional<u64> trace_budget;

}  // namespace

void trace_sync(const std::string& text) {
  if (!trace_budget) trace_budget = read_trace_sync_limit();
  u64& budget = *trace_budget;
  // Tested before the decrement, as the unsigned budget would wrap from 0 to a huge value.
  if (budget == 0) return;
  --budget;
  const ThreadRecord* thread = Kernel::instance().current_thread();
  std::cerr << "[sync] " << (thread != nullptr ? thread->name : std::string("interrupt")) << ' ' << text << '\n';
}

void reset_trace_sync() { trace_budget.reset(); }

std::string read_guest_string(const GuestMemory& memory, u32 address, u32 max_bytes) {
  std::string text;
  if (address == 0) return text;
  for (u32 i = 0; i < max_bytes; ++i) {
    const u8 c = memory.read8(address + i);
    if (c == 0) break;
    text.push_back(static_cast<char>(c));
  }
  return text;
}

void write_guest_string(GuestMemory& memory, u32 address, std::string_view text, u32 capacity) {
  if (address == 0 || capacity == 0) return;
  // One byte is kept for the terminator: with capacity 4, "hello" is stored as "hel" and a zero.
  // Capacity 0 has already returned, so the subtraction cannot wrap.
  const std::size_t count = std::min<std::size_t>(text.size(), capacity - 1);
  for (std::size_t i = 0; i < count; ++i) {
    memory.store8(address + static_cast<u32>(i), static_cast<u8>(text[i]));
  }
  memory.store8(address + static_cast<u32>(count), 0);
}

void write_guest64(GuestMemory& memory, u32 address, u64 value) {
  memory.store32(address, static_cast<u32>(value));
  memory.store32(address + 4, static_cast<u32>(value >> 32));
}

}  // namespace tandril
