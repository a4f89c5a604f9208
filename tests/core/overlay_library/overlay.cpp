// A stand-in for an overlay library, compiled by the tests with a settings
// header forced in (g++ -include): it describes one guest image and registers
// one function through the host-call table, as generated code does.
//
// Settings: OVERLAY_VERSION, OVERLAY_ADDRESS, OVERLAY_SIZE, OVERLAY_IMAGE_SIZE,
// OVERLAY_HASH, OVERLAY_NAME (a string literal or nullptr), OVERLAY_FUNCTION
// (guest address of the registered function), OVERLAY_RESULT (the v0 it
// answers); OVERLAY_NULL_INFO makes the info function answer null,
// OVERLAY_NO_REGISTER leaves the register function out, OVERLAY_EXPORT_PREFIX
// (an identifier) exports <prefix>_overlay_info and <prefix>_register_overlay
// in place of the usual names.

#include <cstdint>

#include "core/context.h"
#include "core/host_calls.h"

using namespace tandril;

// The info record as a library lays it out (the program's OverlayInfo).
struct OverlayInfo {
  std::uint32_t version, address, size, image_size;
  std::uint64_t hash;
  const char* name;
};
static_assert(sizeof(OverlayInfo) == 32);

#define OVERLAY_JOIN2(a, b) a##b
#define OVERLAY_JOIN(a, b) OVERLAY_JOIN2(a, b)
#ifdef OVERLAY_EXPORT_PREFIX
#define OVERLAY_INFO_EXPORT OVERLAY_JOIN(OVERLAY_EXPORT_PREFIX, _overlay_info)
#define OVERLAY_REGISTER_EXPORT OVERLAY_JOIN(OVERLAY_EXPORT_PREFIX, _register_overlay)
#else
#define OVERLAY_INFO_EXPORT velmora_overlay_info
#define OVERLAY_REGISTER_EXPORT velmora_register_overlay
#endif

namespace {

const OverlayInfo kInfo{OVERLAY_VERSION, OVERLAY_ADDRESS, OVERLAY_SIZE, OVERLAY_IMAGE_SIZE, OVERLAY_HASH, OVERLAY_NAME};

const HostCallTable* host_calls(Runtime* runtime) { return *reinterpret_cast<const HostCallTable* const*>(runtime); }

}  // namespace

// Answers OVERLAY_RESULT and returns to ra.
extern "C" void overlay_function(Runtime*, AllegrexContext* context) {
  context->gpr[reg::v0] = OVERLAY_RESULT;
  context->pc = context->gpr[reg::ra];
}

extern "C" const OverlayInfo* OVERLAY_INFO_EXPORT() {
#ifdef OVERLAY_NULL_INFO
  return nullptr;
#else
  return &kInfo;
#endif
}

#ifndef OVERLAY_NO_REGISTER
extern "C" void OVERLAY_REGISTER_EXPORT(Runtime* runtime) {
  host_calls(runtime)->register_function(runtime, OVERLAY_FUNCTION, overlay_function, "overlay_function");
}
#endif
