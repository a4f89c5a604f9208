// The guest's thread functions: create, start, exit, delete, terminate,
// priorities and attributes, waiting for a thread's end, sleep and wakeup,
// delays, suspension, the thread information record, the callback check and
// the dispatch switch.

#include <array>
#include <string>

#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/threads/kernel.h"
#include "kernel/threads/threads.h"

namespace tandril {

namespace {

// Implements the guest's thread calls as thin handlers over the Kernel object. A handler takes its
// arguments from the guest registers, checks them, changes a ThreadRecord or calls a Kernel
// method, and hands its result to set_return. Since set_return may deliver an interrupt or switch
// to another thread, it comes last on a path, and the handler returns straight after it. Calls
// that end or block the caller go to exit_thread, block or delay instead, which take over the
// context. The CB forms announce a callback wait first and then run the plain form.
// register_threads ties the handlers to the names guests import.
constexpr u32 kThreadNameLimit = 32;
// Width of the name inside the information record: bytes 4 to 35, so the attributes word follows
// at offset 36. At most 31 characters are copied, which leaves a closing zero.
constexpr u32 kStatusNameField = 32;

// Status words of the thread information record.
constexpr u32 kStatusRunning = 1;
// The values are separate bits because suspension is added to another status: a waiting thread
// that is also suspended reports 4 + 8 = 12.
constexpr u32 kStatusReady = 2;
constexpr u32 kStatusWaiting = 4;
constexpr u32 kStatusSuspended = 8;
constexpr u32 kStatusDormant = 16;
constexpr u32 kStatusDead = 32;

i32 arg_uid(const AllegrexContext& ctx, unsigned r) { return static_cast<i32>(ctx.gpr[r]); }

// Whether uid names the thread that made the call.
bool is_caller(i32 uid) { return kernel().current_thread() != nullptr && uid == kernel().current_uid; }

// Returns before any string is built when tracing is off. It needs a record, so handlers call it
// after the lookup has succeeded.
void trace_target(const char* what, const ThreadRecord& thread) {
  if (!trace_sync_enabled()) return;
  trace_sync(std::string(what) + std::to_string(thread.uid) + ' ' + thread.name);
}

// The calling thread is reported as running whatever its state field holds. For other threads the
// state gives one bit, and the suspended flag, which is kept apart from the state, adds its own.
u32 status_word(const ThreadRecord& thread) {
  if (&thread == kernel().current_thread()) return kStatusRunning;
  u32 status = 0;
  switch (thread.state) {
    case kThreadDormant:
      status = kStatusDormant;
      break;
    case kThreadReady:
      status = kStatusReady;
      break;
    case kThreadRunning:
      status = kStatusRunning;
      break;
    case kThreadWaiting:
      status = kStatusWaiting;
      break;
    case kThreadDead:
      status = kStatusDead;
      break;
    default:
      break;
  }
  return thread.suspended ? status + kStatusSuspended : status;
}

// Translates the kernel's own wait kinds into the numbers the guest reads in the information
// record. A kind without a number here reads as 0, the same as not waiting.
u32 wait_type(u32 kind) {
  switch (kind) {
    case kWaitDelay:
      return 2;
    case kWaitSleep:
      return 1;
    case kWaitSema:
      return 3;
    case kWaitEventFlag:
      return 4;
    case kWaitMutex:
      return 12;
    case kWaitMailbox:
      return 5;
    case kWaitThreadEnd:
      return 9;
    case kWaitVpl:
      return 6;
    case kWaitFpl:
      return 7;
    case kWaitMsgPipe:
      return 8;
    default:
      return 0;
  }
}

// Stores the word lowest byte first, whatever the host's byte order: 0x1234 becomes 34 12 00 00.
// The offset must leave room for four bytes, as the array access is not range checked.
void put_record_word(std::array<u8, kThreadStatusRecordSizeLong>& record, u32 offset, u32 value) {
  for (u32 i = 0; i < 4; ++i) record[offset + i] = static_cast<u8>(value >> (8 * i));
}

// ---- Creation and ending ----

void create_thread(Runtime& runtime, AllegrexContext& ctx) {
  if (ctx.gpr[reg::a0] == 0) {
    kernel().set_return(ctx, kErrorNoName);
    return;
  }
  const std::string name = read_guest_string(runtime.memory(), ctx.gpr[reg::a0], kThreadNameLimit);
  // The new thread takes over the caller's gp, so it reaches the same global data. The result is
  // one word that holds either the new uid or an error code.
  kernel().set_return(ctx, kernel().create_thread(name, ctx.gpr[reg::a1], ctx.gpr[reg::a2], ctx.gpr[reg::a3],
                                                  ctx.gpr[reg::t0], ctx.gpr[reg::gp]));
}

// Uid 0 and the caller's own uid are refused where a function may not name
// the calling thread.
bool refuse_caller(AllegrexContext& ctx, i32 uid) {
  // On true the result has already been set, and with it a thread switch may have happened, so the
  // calling handler must return without touching the context again.
  if (uid != 0 && !is_caller(uid)) return false;
  kernel().set_return(ctx, kErrorIllegalThread);
  return true;
}

// Starting makes the thread ready and no more. If it is more urgent than the caller, the switch
// takes place inside set_return, after the caller's result is in place.
void start_thread(Runtime&, AllegrexContext& ctx) {
  kernel().set_return(ctx, kernel().start_thread(ctx, arg_uid(ctx, reg::a0), ctx.gpr[reg::a1], ctx.gpr[reg::a2]));
}

// There is no set_return here: the calling thread ends, and on return the context belongs to
// whatever runs next.
void exit_thread(Runtime&, AllegrexContext& ctx) { kernel().exit_thread(ctx, ctx.gpr[reg::a0], false); }

void exit_delete_thread(Runtime&, AllegrexContext& ctx) { kernel().exit_thread(ctx, ctx.gpr[reg::a0], true); }

void delete_thread(Runtime&, AllegrexContext& ctx) {
  const i32 uid = arg_uid(ctx, reg::a0);
  // Both ways of naming the caller get the not-dormant error here, since a thread that is making a
  // call cannot be dormant.
  kernel().set_return(ctx, uid == 0 || is_caller(uid) ? kErrorThreadNotDormant : kernel().delete_thread(uid));
}

void terminate_thread(Runtime&, AllegrexContext& ctx) {
  kernel().set_return(ctx, kernel().terminate_thread(ctx, arg_uid(ctx, reg::a0), false));
}

void terminate_delete_thread(Runtime&, AllegrexContext& ctx) {
  kernel().set_return(ctx, kernel().terminate_thread(ctx, arg_uid(ctx, reg::a0), true));
}

// ---- Identity, priority and attributes ----

void get_thread_id(Runtime&, AllegrexContext& ctx) { kernel().set_return(ctx, static_cast<u32>(kernel().current_uid)); }

// Without a current thread the answer is 0.
void get_thread_current_priority(Runtime&, AllegrexContext& ctx) {
  const ThreadRecord* current = kernel().current_thread();
  kernel().set_return(ctx, current != nullptr ? current->priority : 0);
}

void change_thread_priority(Runtime&, AllegrexContext& ctx) {
  // Uid 0 and priority 0 have meanings of their own, which Kernel::change_priority resolves. Even
  // an unchanged priority has an effect, as it puts the caller behind its equals.
  kernel().set_return(ctx, kernel().change_priority(ctx, arg_uid(ctx, reg::a0), ctx.gpr[reg::a1]));
}

// Only the VFPU bit may be cleared or set.
void change_current_thread_attr(Runtime&, AllegrexContext& ctx) {
  // Both masks are tested together before anything changes, so one foreign bit in either refuses
  // the whole call and leaves the attributes as they were.
  if (((ctx.gpr[reg::a0] | ctx.gpr[reg::a1]) & ~kThreadAttrVfpu) != 0) {
    kernel().set_return(ctx, kErrorIllegalAttribute);
    return;
  }
  if (ThreadRecord* current = kernel().current_thread()) {
    // Clearing comes before setting, so a bit named in both masks ends up set.
    current->attributes = (current->attributes & ~ctx.gpr[reg::a0]) | ctx.gpr[reg::a1];
  }
  kernel().set_return(ctx, 0);
}

void get_thread_exit_status(Runtime&, AllegrexContext& ctx) {
  const ThreadRecord* thread = kernel().find_thread(arg_uid(ctx, reg::a0));
  if (thread == nullptr) {
    kernel().set_return(ctx, kErrorUnknownThread);
    return;
  }
  // Status and error share the one result word. A thread that has not ended has no status to give,
  // and its state decides which of the two is returned.
  kernel().set_return(ctx, thread->state == kThreadDormant ? thread->exit_status : kErrorThreadNotDormant);
}

// ---- Waiting for a thread's end ----

// A call that could wait, made while no thread switch may happen, is refused
// before anything else is looked at.
bool refuse_wait(AllegrexContext& ctx) { return kernel().refuse_wait(ctx); }

// Waits until the thread ends: its exit, its termination (0x800201AC) or the
// time-out end the wait inside the call that causes them.
void wait_thread_end(Runtime& runtime, AllegrexContext& ctx) {
  if (refuse_wait(ctx)) return;
  const i32 uid = arg_uid(ctx, reg::a0);
  const ThreadRecord* thread = kernel().find_thread(uid);
  if (thread == nullptr) {
    kernel().set_return(ctx, kErrorUnknownThread);
    return;
  }
  if (is_caller(uid)) {
    kernel().set_return(ctx, kErrorIllegalThread);
    return;
  }
  // A thread that has already ended will not wake anybody again, so blocking on it would miss the
  // event. Its stored status is the answer at once.
  if (thread->state == kThreadDormant || thread->state == kThreadDead) {
    kernel().set_return(ctx, thread->exit_status);
    return;
  }
  const u32 timeout_address = ctx.gpr[reg::a1];
  // A time-out of zero turns the call into a poll: the thread has not ended, so the answer is the
  // time-out error without blocking. A null address skips this test.
  if (timeout_address != 0 && runtime.memory().read32(timeout_address) == 0) {
    kernel().set_return(ctx, kErrorWaitTimeout);
    return;
  }
  WaitRecord wait;
  wait.kind = kWaitThreadEnd;
  // The uid stored here is what exit_thread and terminate_thread compare with when they look for
  // threads to wake.
  wait.object = uid;
  wait.timeout_address = timeout_address;
  // The result is not set here. It arrives when the wait ends, as the status given to wake.
  kernel().block(ctx, std::move(wait), 0);
}

void wait_thread_end_cb(Runtime& runtime, AllegrexContext& ctx) {
  // The request must be made before the plain form runs. If that returns without waiting,
  // set_return finds the request and runs the callbacks already notified.
  kernel().begin_callback_wait();
  wait_thread_end(runtime, ctx);
}

// ---- Sleep, wakeup, release and delay ----

void sleep_thread(Runtime&, AllegrexContext& ctx) {
  if (refuse_wait(ctx)) return;
  Kernel& k = kernel();
  ThreadRecord* current = k.current_thread();
  // Wakeups that came early are used up one per call: with a count of 2, two sleeps return at once
  // and the third blocks.
  if (current != nullptr && !k.in_interrupt && current->wakeup_count > 0) {
    --current->wakeup_count;
    k.set_return(ctx, 0);
    return;
  }
  WaitRecord wait;
  wait.kind = kWaitSleep;
  k.block(ctx, std::move(wait), 0);
}

void sleep_thread_cb(Runtime& runtime, AllegrexContext& ctx) {
  kernel().begin_callback_wait();
  sleep_thread(runtime, ctx);
}

void wakeup_thread(Runtime&, AllegrexContext& ctx) {
  ThreadRecord* thread = kernel().find_thread(arg_uid(ctx, reg::a0));
  if (thread == nullptr) {
    kernel().set_return(ctx, kErrorUnknownThread);
    return;
  }
  trace_target("WakeupThread ", *thread);
  // The kind matters as well as the state: a thread waiting for a semaphore must not be released
  // by a wakeup. For it, as for a ready or dormant thread, the wakeup is counted and a later sleep
  // uses it.
  if (thread->state == kThreadWaiting && thread->wait.kind == kWaitSleep) {
    kernel().wake(*thread, 0);
  } else {
    ++thread->wakeup_count;
  }
  kernel().set_return(ctx, 0);
}

void release_wait_thread(Runtime&, AllegrexContext& ctx) {
  if (refuse_caller(ctx, arg_uid(ctx, reg::a0))) return;
  ThreadRecord* thread = kernel().find_thread(arg_uid(ctx, reg::a0));
  if (thread == nullptr) {
    kernel().set_return(ctx, kErrorUnknownThread);
    return;
  }
  trace_target("ReleaseWaitThread ", *thread);
  // Suspension is a separate flag, so a thread that is both suspended and waiting passes this test
  // and can be released.
  if (thread->state != kThreadWaiting) {
    kernel().set_return(ctx, kErrorThreadNotWaiting);
    return;
  }
  // The thread leaves the queue of its wait object first, while its wait record still says what it
  // was waiting for. Its own interrupted call then returns the released error, whereas the caller
  // of this function gets 0.
  kernel().remove_waiter(*thread);
  kernel().wake(*thread, kErrorWaitReleased);
  kernel().set_return(ctx, 0);
}

void delay_thread(Runtime&, AllegrexContext& ctx) {
  if (refuse_wait(ctx)) return;
  // As with block, the result is not set here; the Kernel's delay takes over the context.
  kernel().delay(ctx, ctx.gpr[reg::a0], 0);
}

void delay_thread_cb(Runtime& runtime, AllegrexContext& ctx) {
  kernel().begin_callback_wait();
  delay_thread(runtime, ctx);
}

// ---- Suspension ----

void suspend_thread(Runtime&, AllegrexContext& ctx) {
  const i32 uid = arg_uid(ctx, reg::a0);
  // The caller cannot suspend itself, under its own uid or as 0.
  if (uid == 0 || is_caller(uid)) {
    kernel().set_return(ctx, kErrorIllegalThread);
    return;
  }
  ThreadRecord* thread = kernel().find_thread(uid);
  if (thread == nullptr) {
    kernel().set_return(ctx, kErrorUnknownThread);
    return;
  }
  trace_target("SuspendThread ", *thread);
  if (thread->state == kThreadDormant || thread->state == kThreadDead) {
    kernel().set_return(ctx, kErrorThreadDormant);
    return;
  }
  // Suspension does not nest. A second request is refused, so one resume is enough to undo it.
  if (thread->suspended) {
    kernel().set_return(ctx, kErrorThreadSuspended);
    return;
  }
  // The state stays as it is. A suspended thread can still be woken and become ready, but
  // pick_ready passes over it until the flag is cleared.
  thread->suspended = true;
  kernel().set_return(ctx, 0);
}

void resume_thread(Runtime&, AllegrexContext& ctx) {
  if (refuse_caller(ctx, arg_uid(ctx, reg::a0))) return;
  ThreadRecord* thread = kernel().find_thread(arg_uid(ctx, reg::a0));
  if (thread == nullptr) {
    kernel().set_return(ctx, kErrorUnknownThread);
    return;
  }
  trace_target("ResumeThread ", *thread);
  if (!thread->suspended) {
    kernel().set_return(ctx, kErrorThreadNotSuspended);
    return;
  }
  // If the thread is ready, it competes again from here on, and set_return may switch to it before
  // the caller continues.
  thread->suspended = false;
  kernel().set_return(ctx, 0);
}

// ---- The thread information record ----

void refer_thread_status(Runtime& runtime, AllegrexContext& ctx) {
  const i32 uid = arg_uid(ctx, reg::a0);
  // Uid 0 means the caller. With no current thread the lookup gives null and ends in the
  // unknown-thread error.
  const ThreadRecord* thread = uid == 0 ? kernel().current_thread() : kernel().find_thread(uid);
  if (thread == nullptr) {
    kernel().set_return(ctx, kErrorUnknownThread);
    return;
  }
  const u32 address = ctx.gpr[reg::a1];
  if (address == 0) {
    kernel().set_return(ctx, 0);
    return;
  }
  GuestMemory& memory = runtime.memory();
  // The first word of the guest's buffer says how many bytes it can take. It must be read before
  // the copy below overwrites it.
  const u32 size = memory.read32(address);
  // Programs built with SDK 2.60 or later know the longer record, and a size
  // beyond it is refused.
  const bool long_record = kernel().compiled_sdk_version >= kSdkVersionLongThreadRecord;
  // Under an older SDK version a size that is too large is not refused; the copy below is merely
  // cut to the record's length.
  const u32 record_size = long_record ? kThreadStatusRecordSizeLong : kThreadStatusRecordSize;
  if (long_record && size > record_size) {
    kernel().set_return(ctx, kErrorIllegalSize);
    return;
  }

  // The array has the longer size, so both forms fit, and it starts as zeros, so fields not filled
  // in below read as 0.
  std::array<u8, kThreadStatusRecordSizeLong> record{};
  // The size word reports the full record, even when the guest asked for fewer bytes.
  put_record_word(record, 0, record_size);
  for (std::size_t i = 0; i < thread->name.size() && i < kStatusNameField - 1; ++i) {
    record[4 + i] = static_cast<u8>(thread->name[i]);
  }
  const bool waiting = thread->state == kThreadWaiting;
  put_record_word(record, 36, thread->attributes);
  put_record_word(record, 40, status_word(*thread));
  put_record_word(record, 44, thread->entry);
  // While sceKernelExtendThreadStack runs, the temporary stack.
  const bool extended = thread->extended_stack_address != 0;
  put_record_word(record, 48, extended ? thread->extended_stack_address : thread->stack_address);
  put_record_word(record, 52, extended ? thread->extended_stack_size : thread->stack_size);
  put_record_word(record, 56, thread->gp);
  put_record_word(record, 60, thread->initial_priority);
  put_record_word(record, 64, thread->priority);
  // Wait type and object are given only while the thread waits; in other states both read 0.
  put_record_word(record, 68, waiting ? wait_type(thread->wait.kind) : 0);
  put_record_word(record, 72, waiting ? static_cast<u32>(thread->wait.object) : 0);
  put_record_word(record, 76, thread->wakeup_count);
  put_record_word(record, 80, thread->exit_status);
  // Run clocks and the three counters stay 0.

  const u32 count = size < record_size ? size : record_size;
  // Copies the smaller of the two sizes. With a size of 40 the guest gets the size word, the name
  // and the attributes, and nothing from offset 40 on is touched.
  for (u32 i = 0; i < count; ++i) memory.store8(address + i, record[i]);
  kernel().set_return(ctx, 0);
}

// ---- Callbacks and dispatch ----

void check_callback(Runtime&, AllegrexContext& ctx) { kernel().set_return(ctx, kernel().check_callbacks() ? 1 : 0); }

// With interrupts disabled the dispatch switch cannot be used.
void suspend_dispatch_thread(Runtime&, AllegrexContext& ctx) {
  if (!kernel().interrupts_enabled) {
    kernel().set_return(ctx, kErrorIllegalContext);
    return;
  }
  // The former setting is returned so that the guest can pass it to the resume call. In a nested
  // pair the inner suspend returns 0, and resuming with 0 keeps dispatch off until the outer pair
  // ends.
  const bool previous = kernel().dispatch_enabled;
  kernel().dispatch_enabled = false;
  kernel().set_return(ctx, previous ? 1 : 0);
}

// Resuming dispatch lets a more urgent thread made ready meanwhile run at
// this call's return.
void resume_dispatch_thread(Runtime&, AllegrexContext& ctx) {
  if (!kernel().interrupts_enabled) {
    kernel().set_return(ctx, kErrorIllegalContext);
    return;
  }
  // This must come before set_return, which looks for a thread to switch to under the new setting.
  kernel().dispatch_enabled = ctx.gpr[reg::a0] != 0;
  kernel().set_return(ctx, 0);
}

}  // namespace

void register_threads(HleRegistrar& registrar) {
  constexpr const char* kModule = "ThreadManForUser";
  registrar.bind(kModule, "sceKernelCreateThread", create_thread);
  registrar.bind(kModule, "sceKernelStartThread", start_thread);
  registrar.bind(kModule, "sceKernelExitThread", exit_thread);
  registrar.bind(kModule, "sceKernelExitDeleteThread", exit_delete_thread);
  registrar.bind(kModule, "sceKernelDeleteThread", delete_thread);
  registrar.bind(kModule, "sceKernelTerminateThread", terminate_thread);
  registrar.bind(kModule, "sceKernelTerminateDeleteThread", terminate_delete_thread);
  registrar.bind(kModule, "sceKernelGetThreadId", get_thread_id);
  // The same handler is bound under a second library name, so an import from either library
  // reaches it.
  registrar.bind("Kernel_Library", "sceKernelGetThreadId", get_thread_id);
  registrar.bind(kModule, "sceKernelGetThreadCurrentPriority", get_thread_current_priority);
  registrar.bind(kModule, "sceKernelChangeThreadPriority", change_thread_priority);
  registrar.bind(kModule, "sceKernelChangeCurrentThreadAttr", change_current_thread_attr);
  registrar.bind(kModule, "sceKernelGetThreadExitStatus", get_thread_exit_status);
  registrar.bind(kModule, "sceKernelWaitThreadEnd", wait_thread_end);
  registrar.bind(kModule, "sceKernelWaitThreadEndCB", wait_thread_end_cb);
  registrar.bind(kModule, "sceKernelSleepThread", sleep_thread);
  registrar.bind(kModule, "sceKernelSleepThreadCB", sleep_thread_cb);
  registrar.bind(kModule, "sceKernelReleaseWaitThread", release_wait_thread);
  registrar.bind(kModule, "sceKernelWakeupThread", wakeup_thread);
  registrar.bind(kModule, "sceKernelDelayThread", delay_thread);
  registrar.bind(kModule, "sceKernelSuspendThread", suspend_thread);
  registrar.bind(kModule, "sceKernelResumeThread", resume_thread);
  registrar.bind(kModule, "sceKernelReferThreadStatus", refer_thread_status);
  registrar.bind(kModule, "sceKernelCheckCallback", check_callback);
  registrar.bind(kModule, "sceKernelDelayThreadCB", delay_thread_cb);
  registrar.bind(kModule, "sceKernelSuspendDispatchThread", suspend_dispatch_thread);
  registrar.bind(kModule, "sceKernelResumeDispatchThread", resume_dispatch_thread);
}

}  // namespace tandril
