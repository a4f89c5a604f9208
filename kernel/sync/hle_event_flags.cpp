// Event flags: create, delete, set, clear, poll, wait (plain and with
// callbacks) and the status record. Attribute 0x200 lets several threads wait
// at once; 0x100 serves them by priority.

#include <algorithm>
#include <array>
#include <cstring>

#include "base/hex.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/sync/sync.h"
#include "kernel/threads/kernel.h"

namespace tandril {

namespace {

using velmora::hex_u32;

// Serves the guest's event-flag calls: arguments come from the a and t registers, the flag records
// live in the kernel's event_flags map, and results go back through set_return. Polls and waits
// share one path, in which flag_for_request refuses bad requests and finds the flag, then
// take_if_met tests the bits and consumes them. A wait that is not met fills a WaitRecord and
// parks the caller on the flag's waiter list. Setting bits hands over to the kernel's wake
// routine, while deleting the flag wakes the whole list with an error before the record goes away.
constexpr u32 kErrorUnknownEventFlag = 0x8002019A;
constexpr u32 kErrorPatternZero = 0x800201B1;
constexpr u32 kErrorPollFailed = 0x800201AF;
constexpr u32 kErrorMultipleWaiters = 0x800201B0;
constexpr u32 kAttrMultipleWaiters = 0x200;
constexpr u32 kModeOr = 0x01;
constexpr u32 kModeClearAll = 0x10;
constexpr u32 kModeClearPattern = 0x20;
constexpr u32 kKnownEventFlagAttributes = 0x2FF;
constexpr u32 kStatusSize = 52;

// The pointer leads into the kernel's map, so it holds only until that flag is erased. An unknown
// uid gives nullptr, which the callers turn into kErrorUnknownEventFlag.
EventFlag* find_event_flag(i32 uid) {
  auto it = kernel().event_flags.find(uid);
  return it == kernel().event_flags.end() ? nullptr : &it->second;
}

// The checks of a poll or wait request that do not depend on the bits; 0
// when the request is well formed.
u32 check_request(u32 pattern, u32 mode) {
  // The three known bits make 0x31, so mode 0x11 passes and mode 0x02 is refused. Mode 0 is valid
  // too.
  if ((mode & ~(kModeOr | kModeClearAll | kModeClearPattern)) != 0) return kErrorIllegalMode;
  // The two clear modes exclude each other: 0x30 consists of known bits and is still refused.
  if ((mode & kModeClearAll) != 0 && (mode & kModeClearPattern) != 0) return kErrorIllegalMode;
  if (pattern == 0) return kErrorPatternZero;
  return 0;
}

// When the flag's bits satisfy the request: stores the bits as they were,
// applies the clear mode and answers true.
bool take_if_met(GuestMemory& memory, EventFlag& flag, u32 pattern, u32 mode, u32 out_address) {
  // A request that is not met leaves the flag and guest memory untouched, so the caller can still
  // park or report the current bits.
  if (!event_flag_matches(flag.bits, pattern, mode)) return false;
  // The store has to come before the clear, or the guest would see the bits already consumed. With
  // bits 0x7, pattern 0x3 and mode 0x20, a match stores 0x7 and leaves 0x4 in the flag.
  if (out_address != 0) memory.store32(out_address, flag.bits);
  if ((mode & kModeClearAll) != 0) {
    flag.bits = 0;
  } else if ((mode & kModeClearPattern) != 0) {
    flag.bits &= ~pattern;
  }
  return true;
}

void create_event_flag(Runtime& runtime, AllegrexContext& ctx) {
  if (ctx.gpr[reg::a0] == 0) {
    kernel().set_return(ctx, kErrorNoName);
    return;
  }
  // One bit outside 0x2FF is enough to refuse the whole call, before a uid is used up.
  if ((ctx.gpr[reg::a1] & ~kKnownEventFlagAttributes) != 0) {
    kernel().set_return(ctx, kErrorIllegalAttribute);
    return;
  }
  EventFlag flag;
  flag.name = read_guest_string(runtime.memory(), ctx.gpr[reg::a0], kKernelNameLength);
  flag.attributes = ctx.gpr[reg::a1];
  flag.bits = ctx.gpr[reg::a2];
  // The starting bits are kept a second time because flag.bits changes with each set and clear,
  // while the status record reports both values.
  flag.initial_pattern = ctx.gpr[reg::a2];
  const i32 uid = kernel().next_uid++;
  if (trace_sync_enabled()) trace_sync("CreateEventFlag " + std::to_string(uid) + ' ' + flag.name);
  kernel().event_flags.emplace(uid, std::move(flag));
  kernel().set_return(ctx, static_cast<u32>(uid));
}

void delete_event_flag(Runtime&, AllegrexContext& ctx) {
  const i32 uid = arg_i32(ctx, reg::a0);
  EventFlag* flag = find_event_flag(uid);
  if (flag == nullptr) {
    kernel().set_return(ctx, kErrorUnknownEventFlag);
    return;
  }
  // A wait ended by the deletion reports no bits.
  for (const i32 waiter : flag->waiters) {
    // The waiter list holds uids, not pointers, so each thread is looked up again. The zero is
    // written only while the thread is still waiting, which is why this loop runs before wake_all.
    const ThreadRecord* thread = kernel().find_thread(waiter);
    if (thread != nullptr && thread->state == kThreadWaiting && thread->wait.result_address != 0) {
      kernel().runtime->memory().store32(thread->wait.result_address, 0);
    }
  }
  // The waiter list is part of the flag record, so the threads must be woken before the erase
  // destroys it.
  kernel().wake_all(flag->waiters, kErrorWaitDeleted);
  kernel().event_flags.erase(uid);
  kernel().set_return(ctx, 0);
}

void set_event_flag(Runtime&, AllegrexContext& ctx) {
  const i32 uid = arg_i32(ctx, reg::a0);
  const u32 bits = ctx.gpr[reg::a1];
  EventFlag* flag = find_event_flag(uid);
  if (flag == nullptr) {
    kernel().set_return(ctx, kErrorUnknownEventFlag);
    return;
  }
  flag->bits |= bits;
  if (trace_sync_enabled()) {
    trace_sync("SetEventFlag " + std::to_string(uid) + ' ' + flag->name + " bits=" + hex_u32(bits) + " -> " +
               hex_u32(flag->bits));
  }
  // The new bits must be in the flag before this call, since the waiters are matched against them.
  // The pointer to the flag is not used again afterwards.
  kernel().wake_event_flag_waiters(uid);
  kernel().set_return(ctx, 0);
}

void clear_event_flag(Runtime&, AllegrexContext& ctx) {
  EventFlag* flag = find_event_flag(arg_i32(ctx, reg::a0));
  if (flag == nullptr) {
    kernel().set_return(ctx, kErrorUnknownEventFlag);
    return;
  }
  // The argument is a mask of the bits to keep, not of those to clear: bits 0x0F with argument
  // 0xFFFFFFFC leave 0x0C. No waiter is examined here.
  flag->bits &= ctx.gpr[reg::a1];
  kernel().set_return(ctx, 0);
}

// The flag a poll or a wait for pattern in mode looks at; nullptr, with the
// error returned, when the request is refused (checked before the flag is
// looked up) or there is no such flag.
EventFlag* flag_for_request(AllegrexContext& ctx, i32 uid, u32 pattern, u32 mode) {
  if (const u32 refusal = check_request(pattern, mode); refusal != 0) {
    kernel().set_return(ctx, refusal);
    return nullptr;
  }
  EventFlag* flag = find_event_flag(uid);
  if (flag == nullptr) kernel().set_return(ctx, kErrorUnknownEventFlag);
  return flag;
}

void poll_event_flag(Runtime& runtime, AllegrexContext& ctx) {
  const i32 uid = arg_i32(ctx, reg::a0);
  const u32 pattern = ctx.gpr[reg::a1];
  const u32 mode = ctx.gpr[reg::a2];
  const u32 out_address = ctx.gpr[reg::a3];
  EventFlag* flag = flag_for_request(ctx, uid, pattern, mode);
  if (flag == nullptr) return;
  // A flag for one waiter that already has one cannot be polled either.
  if ((flag->attributes & kAttrMultipleWaiters) == 0 && !flag->waiters.empty()) {
    kernel().set_return(ctx, kErrorMultipleWaiters);
    return;
  }
  if (take_if_met(runtime.memory(), *flag, pattern, mode, out_address)) {
    kernel().set_return(ctx, 0);
    return;
  }
  // A failed poll still reports the current bits. Calls refused earlier, for a bad mode or a
  // second waiter, leave the output word as it was.
  if (out_address != 0) runtime.memory().store32(out_address, flag->bits);
  if (trace_sync_enabled()) {
    // The key joins uid and pattern, so a guest polling in a loop does not count as a new note on
    // each round.
    note_once("poll-evf:" + std::to_string(uid) + ':' + hex_u32(pattern),
              "[sync] PollEventFlag " + std::to_string(uid) + ' ' + flag->name + " bits=" + hex_u32(pattern) +
                  " pattern=" + hex_u32(flag->bits) + " (not met)");
  }
  kernel().set_return(ctx, kErrorPollFailed);
}

void wait_event_flag(Runtime& runtime, AllegrexContext& ctx, bool with_callbacks) {
  if (kernel().refuse_wait(ctx)) return;
  if (with_callbacks) kernel().begin_callback_wait();
  const i32 uid = arg_i32(ctx, reg::a0);
  const u32 pattern = ctx.gpr[reg::a1];
  const u32 mode = ctx.gpr[reg::a2];
  const u32 out_address = ctx.gpr[reg::a3];
  EventFlag* flag = flag_for_request(ctx, uid, pattern, mode);
  if (flag == nullptr) return;
  // A wait that is met at once consumes its bits and returns without parking.
  if (take_if_met(runtime.memory(), *flag, pattern, mode, out_address)) {
    kernel().set_return(ctx, 0);
    return;
  }
  // This check follows the match, unlike in poll_event_flag: a wait that is already satisfied
  // succeeds even when another thread is parked on a single-waiter flag, and only a caller that
  // would have to park is refused.
  if ((flag->attributes & kAttrMultipleWaiters) == 0 && !flag->waiters.empty()) {
    kernel().set_return(ctx, kErrorMultipleWaiters);
    return;
  }
  if (trace_sync_enabled()) {
    trace_sync("WaitEventFlag " + std::to_string(uid) + ' ' + flag->name + " bits=" + hex_u32(pattern) +
               " pattern=" + hex_u32(flag->bits));
  }
  // The record carries the whole request, because the registers are not consulted again here once
  // the thread is parked. delete_event_flag uses result_address to zero the guest's output word.
  WaitRecord wait;
  wait.kind = kWaitEventFlag;
  wait.object = uid;
  wait.count_or_pattern = pattern;
  wait.mode = mode;
  wait.result_address = out_address;
  // The fifth argument arrives in t0 and is the address of the time-out, not the time-out itself.
  wait.timeout_address = ctx.gpr[reg::t0];
  // A caller that cannot wait is refused by Kernel::block and is not queued.
  Kernel& k = kernel();
  if (k.can_wait()) k.enqueue_current(flag->waiters, (flag->attributes & kAttrPriorityWaiters) != 0);
  k.block(ctx, std::move(wait), 0);
}

void refer_event_flag_status(Runtime& runtime, AllegrexContext& ctx) {
  const EventFlag* flag = find_event_flag(arg_i32(ctx, reg::a0));
  if (flag == nullptr) {
    kernel().set_return(ctx, kErrorUnknownEventFlag);
    return;
  }
  const u32 address = ctx.gpr[reg::a1];
  if (address != 0) {
    // The record starts out zeroed, so the unused tail of the name field and the first word, which
    // is not filled in here, hold zeros.
    std::array<u8, kStatusSize> record{};
    // The name field covers bytes 4 to 35. Copying at most 31 bytes keeps byte 35 zero, so a long
    // name still ends in a terminator.
    std::memcpy(&record[4], flag->name.data(), std::min<std::size_t>(flag->name.size(), 31));
    put_le32(&record[36], flag->attributes);
    put_le32(&record[40], flag->initial_pattern);
    put_le32(&record[44], flag->bits);
    put_le32(&record[48], static_cast<u32>(flag->waiters.size()));
    write_status_record(runtime.memory(), address, record.data(), kStatusSize);
  }
  kernel().set_return(ctx, 0);
}

}  // namespace

void register_event_flags(HleRegistrar& registrar) {
  registrar.bind(kThreadManModule, "sceKernelCreateEventFlag", create_event_flag);
  registrar.bind(kThreadManModule, "sceKernelDeleteEventFlag", delete_event_flag);
  registrar.bind(kThreadManModule, "sceKernelSetEventFlag", set_event_flag);
  registrar.bind(kThreadManModule, "sceKernelClearEventFlag", clear_event_flag);
  registrar.bind(kThreadManModule, "sceKernelPollEventFlag", poll_event_flag);
  // Both wait functions run the same handler, and only the flag bound here decides whether a
  // callback wait is begun.
  registrar.bind(kThreadManModule, "sceKernelWaitEventFlag",
                 [](Runtime& runtime, AllegrexContext& ctx) { wait_event_flag(runtime, ctx, false); });
  registrar.bind(kThreadManModule, "sceKernelWaitEventFlagCB",
                 [](Runtime& runtime, AllegrexContext& ctx) { wait_event_flag(runtime, ctx, true); });
  registrar.bind(kThreadManModule, "sceKernelReferEventFlagStatus", refer_event_flag_status);
}

}  // namespace tandril
