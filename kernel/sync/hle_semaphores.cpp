// Counting semaphores: create, delete, signal, wait (plain and with
// callbacks), poll and cancel. Waiters are served strictly in queue order:
// arrival order, or by priority with attribute 0x100.

#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/sync/sync.h"
#include "kernel/threads/kernel.h"

namespace tandril {

namespace {

constexpr u32 kErrorUnknownSemaphore = 0x80020199;
constexpr u32 kErrorSemaphoreOverflow = 0x800201AE;
constexpr u32 kErrorSemaphoreZero = 0x800201AD;

Semaphore* find_semaphore(i32 uid) {
  auto it = kernel().semaphores.find(uid);
  return it == kernel().semaphores.end() ? nullptr : &it->second;
}

// Queues the calling thread and parks it. A caller that cannot wait (no
// current thread, or inside a delivered guest call) is refused by
// Kernel::block and stays out of the queue.
void park(AllegrexContext& ctx, Semaphore& sema, WaitRecord wait) {
  Kernel& k = kernel();
  if (k.can_wait()) k.enqueue_current(sema.waiters, (sema.attributes & kAttrPriorityWaiters) != 0);
  k.block(ctx, std::move(wait), 0);
}

void create_sema(Runtime& runtime, AllegrexContext& ctx) {
  const i32 initial = arg_i32(ctx, reg::a2);
  const i32 maximum = arg_i32(ctx, reg::a3);
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    kernel().set_return(ctx, kErrorIllegalCount);
    return;
  }
  Semaphore sema;
  sema.name = read_guest_string(runtime.memory(), ctx.gpr[reg::a0], kKernelNameLength);
  sema.attributes = ctx.gpr[reg::a1];
  sema.count = initial;
  sema.maximum = maximum;
  sema.initial = initial;
  const i32 uid = kernel().next_uid++;
  kernel().semaphores.emplace(uid, std::move(sema));
  kernel().set_return(ctx, static_cast<u32>(uid));
}

void delete_sema(Runtime&, AllegrexContext& ctx) {
  const i32 uid = arg_i32(ctx, reg::a0);
  Semaphore* sema = find_semaphore(uid);
  if (sema == nullptr) {
    kernel().set_return(ctx, kErrorUnknownSemaphore);
    return;
  }
  kernel().wake_all(sema->waiters, kErrorWaitDeleted);
  kernel().semaphores.erase(uid);
  kernel().set_return(ctx, 0);
}

void signal_sema(Runtime&, AllegrexContext& ctx) {
  const i32 uid = arg_i32(ctx, reg::a0);
  const i32 signal = arg_i32(ctx, reg::a1);
  Semaphore* sema = find_semaphore(uid);
  if (sema == nullptr) {
    kernel().set_return(ctx, kErrorUnknownSemaphore);
    return;
  }
  // Queued waiters will take at least one each, so they count against the
  // maximum.
  const i64 projected = i64{sema->count} + signal - static_cast<i64>(sema->waiters.size());
  if (projected > sema->maximum) {
    kernel().set_return(ctx, kErrorSemaphoreOverflow);
    return;
  }
  sema->count = static_cast<i32>(i64{sema->count} + signal);
  kernel().wake_semaphore_waiters(uid);
  kernel().set_return(ctx, 0);
}

// The semaphore a wait or a poll for wanted units takes from; nullptr, with
// the error returned, when the count is not positive (checked before the
// semaphore is looked up) or there is no such semaphore.
Semaphore* semaphore_to_take(AllegrexContext& ctx, i32 uid, i32 wanted) {
  if (wanted <= 0) {
    kernel().set_return(ctx, kErrorIllegalCount);
    return nullptr;
  }
  Semaphore* sema = find_semaphore(uid);
  if (sema == nullptr) kernel().set_return(ctx, kErrorUnknownSemaphore);
  return sema;
}

void wait_sema(AllegrexContext& ctx, bool with_callbacks) {
  if (kernel().refuse_wait(ctx)) return;
  if (with_callbacks) kernel().begin_callback_wait();
  const i32 uid = arg_i32(ctx, reg::a0);
  const i32 wanted = arg_i32(ctx, reg::a1);
  Semaphore* sema = semaphore_to_take(ctx, uid, wanted);
  if (sema == nullptr) return;
  if (wanted > sema->maximum) {
    kernel().set_return(ctx, kErrorIllegalCount);
    return;
  }
  if (sema->waiters.empty() && sema->count >= wanted) {
    sema->count -= wanted;
    kernel().set_return(ctx, 0);
    return;
  }
  WaitRecord wait;
  wait.kind = kWaitSema;
  wait.object = uid;
  wait.count_or_pattern = static_cast<u32>(wanted);
  wait.timeout_address = ctx.gpr[reg::a2];
  park(ctx, *sema, std::move(wait));
}

void poll_sema(Runtime&, AllegrexContext& ctx) {
  const i32 uid = arg_i32(ctx, reg::a0);
  const i32 wanted = arg_i32(ctx, reg::a1);
  Semaphore* sema = semaphore_to_take(ctx, uid, wanted);
  if (sema == nullptr) return;
  if (!sema->waiters.empty() || sema->count < wanted) {
    kernel().set_return(ctx, kErrorSemaphoreZero);
    return;
  }
  sema->count -= wanted;
  kernel().set_return(ctx, 0);
}

// Ends every wait with 0x800201A9 and sets the count: a2 receives how many
// threads waited; a new count of -1 (any negative one) restores the count
// given at creation.
void cancel_sema(Runtime& runtime, AllegrexContext& ctx) {
  const i32 uid = arg_i32(ctx, reg::a0);
  const i32 count = arg_i32(ctx, reg::a1);
  Semaphore* sema = find_semaphore(uid);
  if (sema == nullptr) {
    kernel().set_return(ctx, kErrorUnknownSemaphore);
    return;
  }
  if (count > sema->maximum) {
    kernel().set_return(ctx, kErrorIllegalCount);
    return;
  }
  if (ctx.gpr[reg::a2] != 0) runtime.memory().store32(ctx.gpr[reg::a2], static_cast<u32>(sema->waiters.size()));
  kernel().wake_all(sema->waiters, kErrorWaitCanceled);
  sema->count = count < 0 ? sema->initial : count;
  kernel().set_return(ctx, 0);
}

}  // namespace

void register_semaphores(HleRegistrar& registrar) {
  registrar.bind(kThreadManModule, "sceKernelCreateSema", create_sema);
  registrar.bind(kThreadManModule, "sceKernelDeleteSema", delete_sema);
  registrar.bind(kThreadManModule, "sceKernelSignalSema", signal_sema);
  registrar.bind(kThreadManModule, "sceKernelWaitSema", [](Runtime&, AllegrexContext& ctx) { wait_sema(ctx, false); });
  registrar.bind(kThreadManModule, "sceKernelWaitSemaCB", [](Runtime&, AllegrexContext& ctx) { wait_sema(ctx, true); });
  registrar.bind(kThreadManModule, "sceKernelPollSema", poll_sema);
  registrar.bind(kThreadManModule, "sceKernelCancelSema", cancel_sema);
}

}  // namespace tandril
