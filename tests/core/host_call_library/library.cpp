// A stand-in for a separately built corpus library: it knows the runtime only
// through the head at the start of the Runtime object and the host-call table
// the head points to, exactly as generated code does.

#include <cstring>

#include "core/context.h"
#include "core/host_calls.h"

using namespace tandril;

namespace {

const HostCallTable* host_calls(Runtime* runtime) { return *reinterpret_cast<const HostCallTable* const*>(runtime); }

template <typename T>
T head_field(Runtime* runtime, std::size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const char*>(runtime) + offset, sizeof value);
  return value;
}

// Memory table slots, read through the head (offset 24).
using Read32 = u32 (*)(void*, u32);
using Store32 = void (*)(void*, u32, u32);

}  // namespace

// Stores a0 at the word a1 points to through the RAM fast path of the head,
// reads it back through the memory table, calls an HLE function, returns.
extern "C" void library_function(Runtime* runtime, AllegrexContext* context) {
  u8* ram = head_field<u8*>(runtime, 32);
  const u32 limit4 = head_field<u32>(runtime, 48);
  const u32 offset = (context->gpr[5] & 0x1FFFFFFF) - 0x08000000;
  if (offset <= limit4) std::memcpy(ram + offset, &context->gpr[4], 4);
  void* memory = head_field<void*>(runtime, 16);
  void* const* ops = head_field<void* const*>(runtime, 24);
  const u32 back = reinterpret_cast<Read32>(ops[2])(memory, context->gpr[5]);
  reinterpret_cast<Store32>(ops[5])(memory, context->gpr[5] + 4, back + 1);
  const ThreadSnapshot before = host_calls(runtime)->thread_snapshot();
  host_calls(runtime)->call_hle(runtime, 3, "LibraryTestModule", 0x12345678, context);
  if (host_calls(runtime)->stop_requested(runtime)) return;
  context->gpr[3] = host_calls(runtime)->same_thread(&before) ? 1 : 0;
  context->pc = context->gpr[31];
}

extern "C" void library_page_unit(Runtime* runtime, AllegrexContext* context) {
  host_calls(runtime)->arithmetic_overflow(runtime, context->pc, 0xDEADBEEF);
}

extern "C" void library_page_alternate(Runtime*, AllegrexContext*, u32, void*) {}

extern "C" void velmora_corpus_register(Runtime* runtime) {
  const HostCallTable* table = host_calls(runtime);
  if (table->version != 1) return;
  table->register_function(runtime, 0x08804000, library_function, "recomp_unit_08804000");
  table->register_page_unit(runtime, 1, 0x08808000, 0x4000, library_page_unit, library_page_alternate);
}

extern "C" void velmora_register_null(Runtime* runtime) {
  host_calls(runtime)->register_function(runtime, 0x08804100, nullptr, "null");
}
