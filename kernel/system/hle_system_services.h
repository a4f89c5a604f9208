#pragma once

// The small system families: cache and libc-time utilities, process
// functions, sub-interrupt handlers, power, impose, the console id and the
// system parameters, plus the two shared handlers that only answer 0.

#include <functional>

#include "core/context.h"

namespace tandril {

class HleRegistrar;
class Runtime;

// Answers 0; bound as a plain function pointer.
void hle_noop(Runtime& runtime, AllegrexContext& ctx);

// Answers 0; the handler-object form shared by several families.
struct HleReturnZero {
  void operator()(Runtime& runtime, AllegrexContext& ctx) const;
};
inline constexpr HleReturnZero hle_return_zero{};

// The registration steps of register_system_services, in its order.
void register_utils(HleRegistrar& registrar);
void register_process(HleRegistrar& registrar);
void register_interrupts(HleRegistrar& registrar);
void register_platform(HleRegistrar& registrar);

// The fixed module id every caller and address gets.
inline constexpr u32 kFixedModuleId = 0x01000001;
// Result of a sub-interrupt call for an entry that does not exist.
inline constexpr u32 kErrorNoSubInterrupt = 0x800200D2;
// Result of sceUtilityGetSystemParamString for an id or buffer it cannot serve.
inline constexpr u32 kErrorSystemParamUnsupported = 0x80110103;
// Argument handed to a power callback when it is registered.
inline constexpr u32 kPowerCallbackArgument = 0x00001084;

// What the instruction-cache functions run over [begin, end) after the guest
// wrote code: forget the reported overlay misses, re-check installed overlay
// libraries, re-check loaded module code. The overlay and module services
// install it; while it is empty the instruction-cache functions only answer 0.
using IcacheRecheck = std::function<void(Runtime& runtime, u32 begin, u32 end)>;
IcacheRecheck& icache_recheck_hook();

}  // namespace tandril
