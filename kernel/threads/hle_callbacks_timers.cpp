// The guest's system clock and its conversions, its callbacks and its
// virtual timers. The kernel delivers notified callbacks and fires the
// timers; these handlers create and set them up.

#include <string>

#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/threads/kernel.h"
#include "kernel/threads/threads.h"

namespace tandril {

namespace {

constexpr u32 kObjectNameLimit = 32;
constexpr u64 kMicrosecondsPerSecond = 1000000;

// ---- System time ----

void get_system_time(Runtime& runtime, AllegrexContext& ctx) {
  write_guest64(runtime.memory(), ctx.gpr[reg::a0], kernel().clock);
  kernel().set_return(ctx, 0);
}

void get_system_time_wide(Runtime&, AllegrexContext& ctx) { kernel().set_return64(ctx, kernel().clock); }

// The low word wraps about every 71.6 minutes of virtual time (2^32 microseconds).
void get_system_time_low(Runtime&, AllegrexContext& ctx) { kernel().set_return(ctx, static_cast<u32>(kernel().clock)); }

void sys_clock_to_usec(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  const u32 source = ctx.gpr[reg::a0];
  // The guest stores the 64-bit value low word first.
  const u64 value = u64{memory.read32(source)} | (u64{memory.read32(source + 4)} << 32);
  // Either output pointer may be null and is then skipped. A value of 2,500,000 stores 2 seconds
  // here and 500,000 microseconds below.
  if (ctx.gpr[reg::a1] != 0) memory.store32(ctx.gpr[reg::a1], static_cast<u32>(value / kMicrosecondsPerSecond));
  if (ctx.gpr[reg::a2] != 0) memory.store32(ctx.gpr[reg::a2], static_cast<u32>(value % kMicrosecondsPerSecond));
  kernel().set_return(ctx, 0);
}

// The system clock already counts microseconds, so converting only widens the 32-bit argument to
// 64 bits.
void usec_to_sys_clock_wide(Runtime&, AllegrexContext& ctx) { kernel().set_return64(ctx, ctx.gpr[reg::a0]); }

// Takes the clock value itself in a0 and a1, where sys_clock_to_usec takes a pointer to it, so the
// output pointers move to a2 and a3.
void sys_clock_to_usec_wide(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  const u32 low = ctx.gpr[reg::a0];
  const u64 value = u64{low} | (u64{ctx.gpr[reg::a1]} << 32);
  const u32 seconds = static_cast<u32>(value / kMicrosecondsPerSecond);
  // In 32-bit arithmetic this equals value mod 1,000,000.
  const u32 microseconds = low - seconds * static_cast<u32>(kMicrosecondsPerSecond);
  if (ctx.gpr[reg::a2] != 0) memory.store32(ctx.gpr[reg::a2], seconds);
  if (ctx.gpr[reg::a3] != 0) memory.store32(ctx.gpr[reg::a3], microseconds);
  kernel().set_return(ctx, 0);
}

// ---- Callbacks ----

void create_callback(Runtime& runtime, AllegrexContext& ctx) {
  Kernel& k = kernel();
  CallbackRecord cb;
  // Callbacks and virtual timers draw from the same counter, so a uid handed out here is not also
  // given to a timer.
  cb.uid = k.next_uid++;
  cb.name = read_guest_string(runtime.memory(), ctx.gpr[reg::a0], kObjectNameLimit);
  cb.function = ctx.gpr[reg::a1];
  cb.argument = ctx.gpr[reg::a2];
  // The owner is the thread that makes the call, or 0 when no thread is current.
  cb.owner = k.current_thread() != nullptr ? k.current_uid : 0;
  // Copied out first, because the record is moved into the map before the uid is returned.
  const i32 uid = cb.uid;
  k.callbacks[uid] = std::move(cb);
  k.set_return(ctx, static_cast<u32>(uid));
}

void delete_callback(Runtime&, AllegrexContext& ctx) {
  // erase counts the removed records, so deleting the same uid twice gives the unknown-callback
  // error the second time.
  const bool erased = kernel().callbacks.erase(static_cast<i32>(ctx.gpr[reg::a0])) != 0;
  kernel().set_return(ctx, erased ? 0 : kErrorUnknownCallback);
}

// ---- Virtual timers ----

void create_vtimer(Runtime& runtime, AllegrexContext& ctx) {
  Kernel& k = kernel();
  VirtualTimer timer;
  timer.uid = k.next_uid++;
  timer.name = read_guest_string(runtime.memory(), ctx.gpr[reg::a0], kObjectNameLimit);
  const i32 uid = timer.uid;
  k.timers[uid] = std::move(timer);
  k.set_return(ctx, static_cast<u32>(uid));
}

void start_vtimer(Runtime&, AllegrexContext& ctx) {
  Kernel& k = kernel();
  // find is used because indexing the map would create a timer for an unknown uid.
  auto it = k.timers.find(static_cast<i32>(ctx.gpr[reg::a0]));
  if (it == k.timers.end()) {
    k.set_return(ctx, kErrorUnknownVirtualTimer);
    return;
  }
  VirtualTimer& timer = it->second;
  // Starting a running timer answers 1 and leaves start_clock alone, so the time it has already
  // counted from is not lost.
  if (timer.running) {
    k.set_return(ctx, 1);
    return;
  }
  timer.running = true;
  // Records the virtual time of the start, the point from which the timer's elapsed time can be
  // measured.
  timer.start_clock = k.clock;
  k.set_return(ctx, 0);
}

// The 64-bit schedule sits in the even register pair a2/a3; a1 is unused.
void set_vtimer_handler_wide(Runtime&, AllegrexContext& ctx) {
  Kernel& k = kernel();
  auto it = k.timers.find(static_cast<i32>(ctx.gpr[reg::a0]));
  if (it == k.timers.end()) {
    k.set_return(ctx, kErrorUnknownVirtualTimer);
    return;
  }
  VirtualTimer& timer = it->second;
  // The low word is in a2 and the high word in a3, so a2 = 5 with a3 = 1 gives 4,294,967,301.
  timer.schedule = u64{ctx.gpr[reg::a2]} | (u64{ctx.gpr[reg::a3]} << 32);
  // The schedule fills a2 and a3, which pushes the handler and its argument into the next argument
  // registers, t0 and t1. All three values replace the earlier ones, whether or not the timer is
  // running.
  timer.handler = ctx.gpr[reg::t0];
  timer.handler_argument = ctx.gpr[reg::t1];
  k.set_return(ctx, 0);
}

}  // namespace

// Binds the clock handlers by function name. They keep no state of their own and read the time
// from the kernel's clock.
void register_time(HleRegistrar& registrar) {
  constexpr const char* kModule = "ThreadManForUser";
  registrar.bind(kModule, "sceKernelGetSystemTime", get_system_time);
  registrar.bind(kModule, "sceKernelGetSystemTimeWide", get_system_time_wide);
  registrar.bind(kModule, "sceKernelGetSystemTimeLow", get_system_time_low);
  registrar.bind(kModule, "sceKernelSysClock2USec", sys_clock_to_usec);
  registrar.bind(kModule, "sceKernelUSec2SysClockWide", usec_to_sys_clock_wide);
  registrar.bind(kModule, "sceKernelSysClock2USecWide", sys_clock_to_usec_wide);
}

// Binds the handlers that fill the kernel's callbacks and timers maps, under the same guest
// library as the clock functions.
void register_callbacks_and_timers(HleRegistrar& registrar) {
  constexpr const char* kModule = "ThreadManForUser";
  registrar.bind(kModule, "sceKernelCreateCallback", create_callback);
  registrar.bind(kModule, "sceKernelDeleteCallback", delete_callback);
  registrar.bind(kModule, "sceKernelCreateVTimer", create_vtimer);
  registrar.bind(kModule, "sceKernelStartVTimer", start_vtimer);
  registrar.bind(kModule, "sceKernelSetVTimerHandlerWide", set_vtimer_handler_wide);
}

}  // namespace tandril
