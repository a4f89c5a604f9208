/*
 * Finds and runs the host function that answers a guest import, given by module name and NID. The
 * call paths differ in where they remember the handler: call_hle searches on each call,
 * call_hle_cached keeps it under a call-site slot, and call_hle_bound keeps it in the stub's
 * binding. They end in run_hle_handler, or in report_missing_import, which stops the run.
 * bind_import_stub has to fill the map before import_stub_trampoline can resolve a stub's address.
 */
#include "core/hle_registry.h"

#include "base/hex.h"
#include "core/interpreter.h"
#include "core/nid_names.h"
#include "core/runtime.h"

namespace tandril {

using velmora::hex_u32;

std::unordered_map<u32, ImportStubBinding>& import_stub_map() {
  static std::unordered_map<u32, ImportStubBinding> map;
  return map;
}

void Runtime::register_hle_handler(std::string module, u32 nid, HleHandler handler) {
  // Stored in place: call-site caches holding the old entry see the new one.
  hle_handlers_[std::move(module)][nid] = std::move(handler);
}

const HleHandler* Runtime::find_hle_handler(std::string_view module, u32 nid) const {
  const auto handlers = hle_handlers_.find(module);
  if (handlers == hle_handlers_.end()) return nullptr;
  const auto entry = handlers->second.find(nid);
  return entry == handlers->second.end() ? nullptr : &entry->second;
}

bool Runtime::has_hle_handler(std::string_view module, u32 nid) const {
  return find_hle_handler(module, nid) != nullptr;
}

// The key joins module and hex NID with a colon, so one NID used by two modules is counted apart.
void Runtime::count_hle_call(std::string_view module, u32 nid) {
  std::string key(module);
  key += ':';
  key += hex_u32(nid);
  ++hle_histogram_[key];
}

void Runtime::report_missing_import(std::string_view module, u32 nid) {
  const std::optional<std::string> name = nid_names_->find(module, nid);
  std::string message = "Missing HLE import ";
  message += module;
  message += "::";
  message += name ? *name : hex_u32(nid);
  stop(std::move(message));
}

void Runtime::run_hle_handler(const HleHandler& handler, AllegrexContext& context) {
  settle_icache(*this);
  handler(*this, context);
  // Read after the handler returns, so a hook the handler installs already applies to this call.
  const RecompiledFunction post = head.dispatch->post_hle_hook;
  if (!stopped_ && post != nullptr) post(this, &context);
}

void Runtime::call_hle(std::string_view module, u32 nid, AllegrexContext& context) {
  if (hle_histogram_on_) count_hle_call(module, nid);
  const HleHandler* handler = find_hle_handler(module, nid);
  if (handler == nullptr) {
    report_missing_import(module, nid);
    return;
  }
  run_hle_handler(*handler, context);
}

// A filled slot is used without comparing module or nid, so one slot must stand for one import.
void Runtime::call_hle_cached(u32 slot, std::string_view module, u32 nid, AllegrexContext& context) {
  if (hle_histogram_on_) count_hle_call(module, nid);
  const HleHandler* handler = slot < call_sites_.size() ? call_sites_[slot] : nullptr;
  if (handler == nullptr) {
    handler = find_hle_handler(module, nid);
    if (handler == nullptr) {
      report_missing_import(module, nid);
      return;
    }
    // Slots may arrive in any order: slot 5 on an empty table grows it to 6 entries, and the null
    // ones are resolved at their own first call.
    if (slot >= call_sites_.size()) call_sites_.resize(static_cast<std::size_t>(slot) + 1, nullptr);
    call_sites_[slot] = handler;
  }
  run_hle_handler(*handler, context);
}

void Runtime::call_hle_bound(ImportStubBinding& binding, AllegrexContext& context) {
  if (hle_histogram_on_) count_hle_call(binding.module, binding.nid);
  // The map outlives a single runtime, so a handler found for another one is searched again here.
  // A failed search leaves null behind, and the next call tries again.
  if (binding.runtime != this || binding.handler == nullptr) {
    binding.handler = find_hle_handler(binding.module, binding.nid);
    binding.runtime = this;
    if (binding.handler == nullptr) {
      report_missing_import(binding.module, binding.nid);
      return;
    }
  }
  run_hle_handler(*binding.handler, context);
}

bool Runtime::bind_import_stub(u32 stub, std::string module, u32 nid) {
  if (stub == 0 || lookup(stub) != nullptr) return false;
  // Built before module is moved into the binding, which would leave it unspecified.
  std::string name = module + "::" + hex_u32(nid);
  import_stub_map()[stub] = ImportStubBinding{std::move(module), nid};
  register_function(stub, import_stub_trampoline, std::move(name));
  return true;
}

void import_stub_trampoline(Runtime* runtime, AllegrexContext* context) {
  auto& map = import_stub_map();
  const auto it = map.find(context->pc);
  if (it == map.end()) {
    runtime->stop("No import bound at " + hex_u32(context->pc));
    return;
  }
  // Taken before the handler runs, since it may switch threads or change pc and ra.
  const i32 uid = current_guest_thread_uid();
  const u64 switches = dispatch_state().thread_switch_counter;
  const u32 stub = context->pc;
  const u32 ra = context->gpr[reg::ra];
  runtime->call_hle_bound(it->second, *context);
  // The counter catches a switch away and back, where the uid alone would match again.
  if (!runtime->stopped() && current_guest_thread_uid() == uid && dispatch_state().thread_switch_counter == switches &&
      context->pc == stub) {
    context->pc = ra;
  }
}

}  // namespace tandril
