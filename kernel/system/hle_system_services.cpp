/*
 * Each handler takes its arguments from the guest's a0 to a3 registers, works on the Kernel
 * singleton or on guest memory, and normally answers through set_return. The four registration
 * steps bind these handlers to library and function names, and register_system_services runs them
 * in turn. State is kept in two places: the three clock values below, which register_platform
 * resets, and the kernel's sub_interrupts table, whose entries must be registered before they can
 * be enabled or released. The instruction-cache handlers reach overlay and module code only
 * through the function stored in icache_recheck_hook, so they work with or without one installed.
 */
#include "kernel/system/hle_system_services.h"

#include <bit>
#include <iostream>
#include <sstream>

#include "core/game_profile.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/system/hle_rtc.h"
#include "kernel/system/module_manager.h"
#include "kernel/system/rtc.h"
#include "kernel/system/system.h"
#include "kernel/threads/kernel.h"

namespace tandril {

namespace {

constexpr u32 kVblankSubInterrupt = 30;
constexpr u32 kInterruptCount = 67;
constexpr u32 kSubInterruptCount = 16;
constexpr u32 kErrorIllegalInterrupt = 0x80020065;
constexpr u32 kErrorHandlerRegistered = 0x80020067;
constexpr u32 kErrorHandlerNotRegistered = 0x80020068;
constexpr u32 kErrorCacheNegativeSize = 0x80000104;
constexpr u32 kErrorCacheAlignment = 0x8002044C;
constexpr u32 kCacheLine = 64;
// The clocks a guest reads until it sets its own.
constexpr u32 kInitialPllClock = 222;
constexpr u32 kInitialCpuClock = 222;
constexpr u32 kInitialBusClock = 111;
constexpr char kSystemNickname[] = "Velmora";
constexpr u32 kParamNickname = 1;
constexpr u32 kParamAdhocChannel = 2;
constexpr u32 kParamLanguage = 8;
constexpr u32 kParamConfirmButton = 9;

// Written by power_set_clock_frequency and read by the getters. They are plain globals shared by
// the whole process, so register_platform has to restore them or a second registration would start
// with the previous values.
u32 pll_clock = kInitialPllClock;
u32 cpu_clock = kInitialCpuClock;
u32 bus_clock = kInitialBusClock;

// A handler that answers a fixed value.
HleHandler answer_with(u32 value) {
  // The value is captured by copy, so the handler stays valid after this function has returned.
  return [value](Runtime&, AllegrexContext& ctx) { Kernel::instance().set_return(ctx, value); };
}

// ---- Utilities ----

void run_icache_recheck(Runtime& runtime, u32 begin, u32 end) {
  // The hook is tested first because calling an empty std::function throws.
  const IcacheRecheck& recheck = icache_recheck_hook();
  if (recheck) recheck(runtime, begin, end);
}

// The recheck gets the widest range 32 bits can express, which makes it cover the code of loaded
// modules wherever they lie.
void icache_invalidate_all(Runtime& runtime, AllegrexContext& ctx) {
  runtime.memory().invalidate_all_code();
  run_icache_recheck(runtime, 0, 0xFFFFFFFF);
  kernel().set_return(ctx, 0);
}

void icache_invalidate_range(Runtime& runtime, AllegrexContext& ctx) {
  const u32 begin = ctx.gpr[reg::a0];
  // The sum needs 64 bits: 0xFFFFFF00 plus 0x200 is 0x100000100, which is cut to 0xFFFFFFFF below.
  // A 32-bit sum would wrap to 0x100, and the recheck would take the range for an empty one
  // because its end lies before its begin.
  const u64 end = static_cast<u64>(begin) + ctx.gpr[reg::a1];
  runtime.memory().invalidate_code(begin, ctx.gpr[reg::a1]);
  run_icache_recheck(runtime, begin, end > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<u32>(end));
  kernel().set_return(ctx, 0);
}

// A result pointer outside guest memory gets nothing, and the answer is 0.
void libc_time(Runtime& runtime, AllegrexContext& ctx) {
  const u32 seconds = static_cast<u32>(rtc_current_time_us() / kRtcTicksPerSecond);
  const u32 out = ctx.gpr[reg::a0];
  // A null pointer is legal and means that the guest wants the time only as the return value.
  if (out != 0 && !runtime.memory().valid(out, 4)) {
    kernel().set_return(ctx, 0);
    return;
  }
  if (out != 0) runtime.memory().store32(out, seconds);
  kernel().set_return(ctx, seconds);
}

// ---- Data cache ----

// The data cache needs no work here; only the arguments are checked.
void dcache_writeback_range(Runtime&, AllegrexContext& ctx) {
  // The size is read as signed, so 0x80000000 and above count as negative. The address is not
  // looked at.
  kernel().set_return(ctx, static_cast<i32>(ctx.gpr[reg::a1]) < 0 ? kErrorCacheNegativeSize : 0);
}

// Invalidation works on whole 64-byte lines below 0x80000000.
void dcache_invalidate_range(Runtime&, AllegrexContext& ctx) {
  const u32 address = ctx.gpr[reg::a0];
  const u32 size = ctx.gpr[reg::a1];
  // The first failing check decides the error: sign, then alignment, then address range. Address
  // 0x08800020 with size 64 passes the first and gets the alignment error, since 0x20 is not a
  // multiple of 64.
  if (static_cast<i32>(size) < 0) {
    kernel().set_return(ctx, kErrorCacheNegativeSize);
    return;
  }
  if ((address % kCacheLine) != 0 || (size % kCacheLine) != 0) {
    kernel().set_return(ctx, kErrorCacheAlignment);
    return;
  }
  // The end itself must stay below the limit, so 0x7FFFFFC0 with size 64 is refused. Adding in 64
  // bits matters for high addresses: 0xFFFFFFC0 plus 64 would wrap to 0 in 32 bits and pass.
  if (u64{address} + size >= 0x80000000u) {
    kernel().set_return(ctx, kErrorIllegalAddress);
    return;
  }
  kernel().set_return(ctx, 0);
}

void libc_gettimeofday(Runtime& runtime, AllegrexContext& ctx) {
  // The clock is read once and then split into whole seconds and the remainder, so the two words
  // cannot come from different sides of a second boundary.
  const u64 now_us = rtc_current_time_us();
  GuestMemory& memory = runtime.memory();
  if (const u32 tv = ctx.gpr[reg::a0]; tv != 0) {
    memory.store32(tv, static_cast<u32>(now_us / kRtcTicksPerSecond));
    memory.store32(tv + 4, static_cast<u32>(now_us % kRtcTicksPerSecond));
  }
  // The time zone is answered as two zero words: no offset and no daylight saving.
  if (const u32 tz = ctx.gpr[reg::a1]; tz != 0) {
    memory.store32(tz, 0);
    memory.store32(tz + 4, 0);
  }
  kernel().set_return(ctx, 0);
}

// Answers the low 32 bits of the kernel's own clock, not the real-time clock that the two
// functions above use.
void libc_clock(Runtime&, AllegrexContext& ctx) { kernel().set_return(ctx, static_cast<u32>(kernel().clock)); }

// ---- Process ----

void exit_game(Runtime& runtime, AllegrexContext&) { runtime.stop("guest called sceKernelExitGame"); }

// Handled as a thread exit: the second argument goes to exit_thread, and no return value is set
// for the call.
void stop_unload_self_module_with_status(Runtime&, AllegrexContext& ctx) {
  kernel().exit_thread(ctx, ctx.gpr[reg::a1], true);
}

// ---- Sub-interrupts ----

SubInterruptHandler* find_sub_interrupt(u32 interrupt, u32 sub) {
  // Both levels are searched with find, because operator[] would create empty entries for numbers
  // that were only asked about. The pointer leads to the kernel's own entry, which lets
  // enable_sub_intr change it in place.
  auto table = kernel().sub_interrupts.find(interrupt);
  if (table == kernel().sub_interrupts.end()) return nullptr;
  auto entry = table->second.find(sub);
  return entry == table->second.end() ? nullptr : &entry->second;
}

// Interrupt numbers run below 67, sub-interrupt numbers below 16.
bool refuse_interrupt_number(AllegrexContext& ctx) {
  // On refusal the error is already set, so a caller must return at once without setting another
  // answer. Interrupt 66 with sub-interrupt 15 passes; 67 with 0 does not.
  if (ctx.gpr[reg::a0] < kInterruptCount && ctx.gpr[reg::a1] < kSubInterruptCount) return false;
  kernel().set_return(ctx, kErrorIllegalInterrupt);
  return true;
}

void register_sub_intr_handler(Runtime&, AllegrexContext& ctx) {
  if (refuse_interrupt_number(ctx)) return;
  // A second registration does not replace the first; the guest must release the handler before it
  // can set a new one.
  if (find_sub_interrupt(ctx.gpr[reg::a0], ctx.gpr[reg::a1]) != nullptr) {
    kernel().set_return(ctx, kErrorHandlerRegistered);
    return;
  }
  // operator[] creates the interrupt's table and the entry as needed. Registration does not set
  // the enabled flag; that is left to enable_sub_intr.
  SubInterruptHandler& entry = kernel().sub_interrupts[ctx.gpr[reg::a0]][ctx.gpr[reg::a1]];
  entry.handler = ctx.gpr[reg::a2];
  entry.argument = ctx.gpr[reg::a3];
  kernel().set_return(ctx, 0);
}

void release_sub_intr_handler(Runtime&, AllegrexContext& ctx) {
  if (refuse_interrupt_number(ctx)) return;
  auto table = kernel().sub_interrupts.find(ctx.gpr[reg::a0]);
  // erase answers how many entries it removed, so a missing table and a missing entry give the
  // same error.
  if (table == kernel().sub_interrupts.end() || table->second.erase(ctx.gpr[reg::a1]) == 0) {
    kernel().set_return(ctx, kErrorHandlerNotRegistered);
    return;
  }
  // Removing the table with its last handler keeps empty tables from piling up in the kernel's
  // map.
  if (table->second.empty()) kernel().sub_interrupts.erase(table);
  kernel().set_return(ctx, 0);
}

void enable_sub_intr(Runtime&, AllegrexContext& ctx) {
  if (refuse_interrupt_number(ctx)) return;
  SubInterruptHandler* entry = find_sub_interrupt(ctx.gpr[reg::a0], ctx.gpr[reg::a1]);
  // A missing entry has its own error code here, different from the one that release answers.
  if (entry == nullptr) {
    kernel().set_return(ctx, kErrorNoSubInterrupt);
    return;
  }
  entry->enabled = true;
  kernel().set_return(ctx, 0);
}

// ---- Power ----

void power_register_callback(Runtime&, AllegrexContext& ctx) {
  // The callback whose id is in a1 is notified during registration itself, so the guest need not
  // wait for a later power event. The slot number in a0 is not used.
  kernel().notify_callback(static_cast<i32>(ctx.gpr[reg::a1]), kPowerCallbackArgument);
  kernel().set_return(ctx, 0);
}

void power_set_clock_frequency(Runtime&, AllegrexContext& ctx) {
  // The three values are only remembered for the getters below.
  pll_clock = ctx.gpr[reg::a0];
  cpu_clock = ctx.gpr[reg::a1];
  bus_clock = ctx.gpr[reg::a2];
  kernel().set_return(ctx, 0);
}

void power_get_cpu_clock(Runtime&, AllegrexContext& ctx) { kernel().set_return(ctx, cpu_clock); }
void power_get_bus_clock(Runtime&, AllegrexContext& ctx) { kernel().set_return(ctx, bus_clock); }
void power_get_pll_clock(Runtime&, AllegrexContext& ctx) { kernel().set_return(ctx, pll_clock); }

void power_get_pll_clock_float(Runtime&, AllegrexContext& ctx) {
  // A float result is returned in f0, and fpr holds raw bits. 222 therefore has to be stored as
  // 0x435E0000; the plain integer would read back as a tiny fraction.
  ctx.fpr[0] = std::bit_cast<u32>(static_cast<float>(pll_clock));
  kernel().set_return(ctx, 0);
}

// ---- Impose, console id, system parameters ----

void impose_set_language_mode(Runtime&, AllegrexContext& ctx) {
  // The guest's choice is traced but not stored: impose_get_language_mode keeps answering from the
  // game profile.
  if (kernel().trace_kernel) {
    std::ostringstream line;
    line << "[sysparam] sceImposeSetLanguageMode language=" << ctx.gpr[reg::a0] << " button=" << ctx.gpr[reg::a1]
         << '\n';
    std::cout << line.str();
  }
  kernel().set_return(ctx, 0);
}

void impose_get_language_mode(Runtime& runtime, AllegrexContext& ctx) {
  const velmora::GameProfile& profile = velmora::game_profile();
  // Either pointer may be null, and then that value is skipped. Both come from the same profile
  // fields that system_param_int uses, so the two interfaces agree.
  if (ctx.gpr[reg::a0] != 0) runtime.memory().store32(ctx.gpr[reg::a0], profile.system_language);
  if (ctx.gpr[reg::a1] != 0) runtime.memory().store32(ctx.gpr[reg::a1], profile.confirm_button);
  kernel().set_return(ctx, 0);
}

void open_psid_get(Runtime& runtime, AllegrexContext& ctx) {
  // The console id is fixed, the bytes 0x10 to 0x1F, so it is the same on every run. Byte stores
  // put no alignment demand on the guest's buffer.
  for (u32 i = 0; i < 16; ++i) runtime.memory().store8(ctx.gpr[reg::a0] + i, static_cast<u8>(0x10 + i));
  kernel().set_return(ctx, 0);
}

void get_system_param_string(Runtime& runtime, AllegrexContext& ctx) {
  note_once("utility-param-string", "[utility] sceUtilityGetSystemParamString (UNVERIFIED: no game traced yet)");
  const u32 id = ctx.gpr[reg::a0];
  const u32 buffer = ctx.gpr[reg::a1];
  const u32 size = ctx.gpr[reg::a2];
  // Only the nickname exists as a string. The check comes before any write, so a refused call
  // leaves the buffer as it was.
  if (id != kParamNickname || buffer == 0 || size == 0) {
    kernel().set_return(ctx, kErrorSystemParamUnsupported);
    return;
  }
  write_guest_string(runtime.memory(), buffer, kSystemNickname, size);
  kernel().set_return(ctx, 0);
}

// An id that is not listed reads as 0.
u32 system_param_int(u32 id) {
  switch (id) {
    case kParamAdhocChannel:
      return 1;
    case kParamLanguage:
      return velmora::game_profile().system_language;
    case kParamConfirmButton:
      return velmora::game_profile().confirm_button;
    default:
      return 0;
  }
}

void get_system_param_int(Runtime& runtime, AllegrexContext& ctx) {
  const u32 id = ctx.gpr[reg::a0];
  const u32 value = system_param_int(id);
  runtime.memory().store32(ctx.gpr[reg::a1], value);
  if (kernel().trace_kernel) {
    std::ostringstream line;
    line << "[sysparam] sceUtilityGetSystemParamInt id=" << id << " -> " << value << '\n';
    std::cout << line.str();
  }
  kernel().set_return(ctx, 0);
}

}  // namespace

void hle_noop(Runtime&, AllegrexContext& ctx) { Kernel::instance().set_return(ctx, 0); }

void HleReturnZero::operator()(Runtime&, AllegrexContext& ctx) const { Kernel::instance().set_return(ctx, 0); }

IcacheRecheck& icache_recheck_hook() {
  // A local static is built on first use, so the hook can be installed at any point of start-up.
  // Callers get a reference and install a function by assigning to it.
  static IcacheRecheck hook;
  return hook;
}

void register_utils(HleRegistrar& registrar) {
  // These calls have no range to check and nothing to do here, so the shared handler that answers
  // 0 is enough.
  for (const char* name : {"sceKernelDcacheWritebackAll", "sceKernelDcacheWritebackInvalidateAll",
                           "sceKernelSetGPO", "sceKernelGetGPI"}) {
    registrar.bind("UtilsForUser", name, hle_noop);
  }
  registrar.bind("UtilsForUser", "sceKernelDcacheInvalidateRange", dcache_invalidate_range);
  registrar.bind("UtilsForUser", "sceKernelDcacheWritebackRange", dcache_writeback_range);
  // Shares the plain writeback handler, so it refuses a negative size but not an unaligned range,
  // unlike sceKernelDcacheInvalidateRange.
  registrar.bind("UtilsForUser", "sceKernelDcacheWritebackInvalidateRange", dcache_writeback_range);
  registrar.bind("UtilsForUser", "sceKernelIcacheInvalidateAll", icache_invalidate_all);
  registrar.bind("UtilsForUser", "sceKernelIcacheInvalidateRange", icache_invalidate_range);
  registrar.bind("UtilsForUser", "sceKernelLibcTime", libc_time);
  registrar.bind("UtilsForUser", "sceKernelLibcGettimeofday", libc_gettimeofday);
  registrar.bind("UtilsForUser", "sceKernelLibcClock", libc_clock);
}

void register_process(HleRegistrar& registrar) {
  registrar.bind("LoadExecForUser", "sceKernelRegisterExitCallback", hle_noop);
  registrar.bind("LoadExecForUser", "sceKernelExitGame", exit_game);
  // The standard streams get the customary descriptors 0, 1 and 2.
  registrar.bind("StdioForUser", "sceKernelStdin", hle_return_zero);
  registrar.bind("StdioForUser", "sceKernelStdout", answer_with(1));
  registrar.bind("StdioForUser", "sceKernelStderr", answer_with(2));
  registrar.bind("ModuleMgrForUser", "sceKernelGetModuleId", answer_with(kFixedModuleId));
  registrar.bind("ModuleMgrForUser", "sceKernelGetModuleIdByAddress", answer_with(kFixedModuleId));
  registrar.bind("ModuleMgrForUser", "sceKernelLoadModuleByID", hle_load_module_by_id);
  registrar.bind("ModuleMgrForUser", "sceKernelLoadModule", hle_load_module);
  registrar.bind("ModuleMgrForUser", "sceKernelStartModule", hle_start_module);
  registrar.bind("ModuleMgrForUser", "sceKernelUnloadModule", hle_unload_module);
  registrar.bind("ModuleMgrForUser", "sceKernelStopModule", hle_stop_module);
  registrar.bind("ModuleMgrForUser", "sceKernelStopUnloadSelfModuleWithStatus", stop_unload_self_module_with_status);
}

void register_interrupts(HleRegistrar& registrar) {
  registrar.bind("InterruptManager", "sceKernelRegisterSubIntrHandler", register_sub_intr_handler);
  registrar.bind("InterruptManager", "sceKernelReleaseSubIntrHandler", release_sub_intr_handler);
  registrar.bind("InterruptManager", "sceKernelEnableSubIntr", enable_sub_intr);
}

void register_platform(HleRegistrar& registrar) {
  // Resetting here gives each registration the initial clocks, whatever an earlier guest had set.
  pll_clock = kInitialPllClock;
  cpu_clock = kInitialCpuClock;
  bus_clock = kInitialBusClock;
  registrar.bind("scePower", "scePowerRegisterCallback", power_register_callback);
  registrar.bind("scePower", "scePowerUnregisterCallback", hle_noop);
  // Three names lead to one handler, since all of them pass the three clocks in the same order.
  registrar.bind("scePower", "scePowerSetClockFrequency630", power_set_clock_frequency);
  registrar.bind("scePower", "scePowerSetClockFrequency", power_set_clock_frequency);
  registrar.bind("scePower", "scePower_EBD177D6", power_set_clock_frequency);
  registrar.bind("scePower", "scePowerGetCpuClockFrequencyInt", power_get_cpu_clock);
  registrar.bind("scePower", "scePowerGetBusClockFrequencyInt", power_get_bus_clock);
  registrar.bind("scePower", "scePowerGetPllClockFrequencyInt", power_get_pll_clock);
  registrar.bind("scePower", "scePowerGetPllClockFrequencyFloat", power_get_pll_clock_float);
  registrar.bind("scePower", "scePowerCheckWlanCoexistenceClock", hle_noop);
  registrar.bind("sceRtc", "sceRtcGetCurrentClockLocalTime", rtc_get_current_clock_local_time);
  registrar.bind("sceRtc", "sceRtcGetCurrentTick", rtc_get_current_tick);
  register_rtc_calendar(registrar);
  registrar.bind("sceSuspendForUser", "sceKernelPowerLock", hle_noop);
  registrar.bind("sceSuspendForUser", "sceKernelPowerUnlock", hle_noop);
  registrar.bind("sceImpose", "sceImposeSetLanguageMode", impose_set_language_mode);
  registrar.bind("sceImpose", "sceImposeGetLanguageMode", impose_get_language_mode);
  registrar.bind("sceRtc", "sceRtcGetAccumulativeTime", rtc_get_accumulative_time);
  registrar.bind("sceImpose", "sceImposeSetUMDPopup", hle_noop);
  registrar.bind("sceOpenPSID", "sceOpenPSIDGetOpenPSID", open_psid_get);
  registrar.bind("sceUtility", "sceUtilityGetSystemParamString", get_system_param_string);
  registrar.bind("sceUtility", "sceUtilityGetSystemParamInt", get_system_param_int);
  // Loading and unloading utility modules answers 0 without touching the module registry.
  for (const char* name :
       {"sceUtilityLoadModule", "sceUtilityUnloadModule", "sceUtilityLoadAvModule", "sceUtilityUnloadAvModule"}) {
    registrar.bind("sceUtility", name, hle_noop);
  }
}

void register_system_services(HleRegistrar& registrar) {
  register_utils(registrar);
  register_process(registrar);
  register_interrupts(registrar);
  register_platform(registrar);
}

}  // namespace tandril
