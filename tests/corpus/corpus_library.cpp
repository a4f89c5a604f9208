// A small corpus library as the tests need it: it knows the runtime only
// through the head at the start of the Runtime object and the host-call table
// the head points to, as generated corpora do. Variants are chosen at build
// time: CORPUS_ABI (the interface version it reports), CORPUS_EXECUTABLE (a
// fixed executable digest; otherwise the text of CORPUS_TEST_EXECUTABLE in
// the environment) and CORPUS_NO_REGISTER (the register export left out).

#include <cstdint>
#include <cstdlib>

#include "core/host_calls.h"

using namespace tandril;

#ifndef CORPUS_ABI
#define CORPUS_ABI 1
#endif

namespace {

[[maybe_unused]] const HostCallTable* host_calls(Runtime* runtime) { return *reinterpret_cast<const HostCallTable* const*>(runtime); }

// Returns to the caller, as a leaf function does.
[[maybe_unused]] void corpus_test_leaf(Runtime*, AllegrexContext* context) { context->pc = context->gpr[reg::ra]; }

}  // namespace

extern "C" __attribute__((visibility("default"))) std::int32_t velmora_corpus_abi_version() { return CORPUS_ABI; }

extern "C" __attribute__((visibility("default"))) const char* velmora_corpus_executable() {
#ifdef CORPUS_EXECUTABLE
  return CORPUS_EXECUTABLE;
#else
  const char* text = std::getenv("CORPUS_TEST_EXECUTABLE");
  return text != nullptr ? text : "";
#endif
}

#ifndef CORPUS_NO_REGISTER
// Two functions far from any test program's code, so runs are unaffected.
extern "C" __attribute__((visibility("default"))) void velmora_corpus_register(Runtime* runtime) {
  const HostCallTable* table = host_calls(runtime);
  if (table->version != 1) return;
  table->register_function(runtime, 0x09F00000, corpus_test_leaf, "corpus_test_leaf_a");
  table->register_function(runtime, 0x09F00010, corpus_test_leaf, "corpus_test_leaf_b");
}
#endif
