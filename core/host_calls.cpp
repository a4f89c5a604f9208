/*
 * Adapts the runtime's C++ methods to the plain function pointers of kHostCallTable, through which
 * recompiled code calls the host. The adapters turn pointers into references and C strings into
 * string views or strings, then forward without keeping state. A thread check takes two calls:
 * host_thread_snapshot before the work and host_same_thread after it.
 */
#include "core/host_calls.h"

#include <cstring>
#include <string>
#include <string_view>

#include "core/dispatcher.h"
#include "core/extra_instructions.h"
#include "core/runtime.h"

namespace tandril {

namespace {

// A null text becomes an empty string, because std::string can't be built from a null pointer.
void host_unsupported_instruction(Runtime* runtime, u32 pc, u32 word, const char* text) {
  unsupported_instruction(runtime, pc, word, std::string(text != nullptr ? text : ""));
}

bool host_stop_requested(Runtime* runtime) { return runtime->stopped(); }

// Unlike the text and name arguments of the other adapters, module has to be non-null and end in a
// zero byte, as strlen reads it.
void host_call_hle(Runtime* runtime, u32 slot, const char* module, u32 nid, AllegrexContext* context) {
  runtime->call_hle_cached(slot, std::string_view(module, std::strlen(module)), nid, *context);
}

ThreadSnapshot host_thread_snapshot() {
  return ThreadSnapshot{current_guest_thread_uid(), dispatch_state().thread_switch_counter};
}

// Both fields must match: if thread 3 is left and later resumed, the uid is 3 again but the
// counter has moved on.
bool host_same_thread(const ThreadSnapshot* snapshot) {
  return snapshot->uid == current_guest_thread_uid() &&
         snapshot->switch_counter == dispatch_state().thread_switch_counter;
}

void host_extra_instruction(Runtime* runtime, AllegrexContext* context, u32 pc, u32 word) {
  execute_extra_instruction(*runtime, *context, pc, word);
}

u32 host_load_word_left(Runtime* runtime, u32 address, u32 rt) {
  return runtime->memory().read_unaligned_left(address, rt);
}

u32 host_load_word_right(Runtime* runtime, u32 address, u32 rt) {
  return runtime->memory().read_unaligned_right(address, rt);
}

void host_store_word_left(Runtime* runtime, u32 address, u32 rt) {
  runtime->memory().store_unaligned_left(address, rt);
}

void host_store_word_right(Runtime* runtime, u32 address, u32 rt) {
  runtime->memory().store_unaligned_right(address, rt);
}

void host_register_function(Runtime* runtime, u32 address, RecompiledFunction fn, const char* name) {
  runtime->register_function(address, fn, std::string(name != nullptr ? name : ""));
}

}  // namespace

// The initialisers are positional and must follow the struct's order. The compiler rejects a swap
// only where the signatures differ: the left and right loads, for example, could change places and
// still build.
const HostCallTable kHostCallTable = {
    1,
    chain_dispatch,
    chain_dispatch_page,
    run_periodic_hook,
    host_unsupported_instruction,
    arithmetic_overflow,
    host_stop_requested,
    host_call_hle,
    host_thread_snapshot,
    host_same_thread,
    host_extra_instruction,
    host_load_word_left,
    host_load_word_right,
    host_store_word_left,
    host_store_word_right,
    host_register_function,
    host_register_page_unit,
};

}  // namespace tandril
