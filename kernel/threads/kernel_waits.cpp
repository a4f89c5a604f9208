// Waits, wakes and time-outs, the wake routines of the synchronisation
// objects, callbacks, and guest calls delivered like interrupts or run inside
// the calling thread.

#include <algorithm>
#include <iostream>

#include "base/hex.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/threads/kernel.h"

namespace tandril {

namespace {

// The first four arguments go to a0-a3, which are all written, with zero where none is available;
// up to four more go to t0-t3, but only as far as count. With count 6 and 5 available, t0 gets the
// fifth and t1 gets 0.
void load_arguments(AllegrexContext& ctx, const u32* arguments, std::size_t available, u32 count) {
  for (u32 i = 0; i < 4; ++i) ctx.gpr[reg::a0 + i] = i < available ? arguments[i] : 0;
  for (u32 i = 4; i < count && i < 8; ++i) ctx.gpr[reg::t0 + (i - 4)] = i < available ? arguments[i] : 0;
}

}  // namespace

// The names are indexed by wait kind, so their order must follow the kWait constants; a kind past
// the end gives "?".
const char* wait_kind_name(u32 kind) {
  static constexpr const char* kNames[] = {"none",      "delay", "sleep",   "sema",       "eventflag",
                                           "mutex",     "mailbox", "vblank", "thread-end", "host",
                                           "msgpipe",   "fpl",     "vpl",    "umd"};
  return kind < std::size(kNames) ? kNames[kind] : "?";
}

// ---- Waits ----

void Kernel::enqueue_current(std::deque<i32>& queue, bool by_priority) {
  // A smaller priority number is more urgent. By priority, the thread goes before the first waiter
  // with a larger number and so behind its equals: a thread of 30 joining 20, 30, 40 lands just
  // before 40.
  const ThreadRecord* current = current_record_;
  if (current == nullptr) return;
  auto at = queue.end();
  if (by_priority) {
    at = std::find_if(queue.begin(), queue.end(), [this, current](i32 uid) {
      const ThreadRecord* waiter = find_thread(uid);
      return waiter != nullptr && waiter->priority > current->priority;
    });
  }
  queue.insert(at, current->uid);
}

bool Kernel::refuse_wait(AllegrexContext& ctx) {
  if (!wait_refused()) return false;
  // The request is dropped along with the refused wait, or the thread's next ordinary wait would
  // run callbacks.
  callback_wait_request = false;
  set_return(ctx, kErrorCannotWait);
  return true;
}

bool Kernel::has_notified_callbacks(i32 owner) const {
  for (const auto& [uid, cb] : callbacks) {
    if (cb.notified && cb.owner == owner && cb.function != 0) return true;
  }
  return false;
}

// Parks the current thread and lets idle choose what runs next. After a successful park ctx may
// belong to another thread or a guest call, so a caller must not write its own results there
// afterwards. The parked thread sees resume_v0 unless its wake stores another value.
void Kernel::block(AllegrexContext& ctx, WaitRecord wait, u32 resume_v0) {
  const bool with_callbacks = callback_wait_request;
  callback_wait_request = false;
  ThreadRecord* current = current_record_;
  if (in_interrupt || current == nullptr || wait_refused()) {
    ctx.gpr[reg::v0] = kErrorCannotWait;
    return;
  }
  ++block_count;
  current->wait = std::move(wait);
  current->wait.callbacks = with_callbacks;
  if (current->wait.timeout_address != 0) {
    // The guest's timeout is relative and becomes an absolute deadline here, replacing one the
    // caller may have set. wake later writes the time left back to the same address.
    current->wait.deadline = clock + runtime->memory().read32(current->wait.timeout_address);
  }
  AllegrexContext saved = ctx;
  saved.gpr[reg::v0] = resume_v0;
  // The thread resumes at its return address, as if the kernel call had just returned.
  saved.pc = ctx.gpr[reg::ra];
  save_current(saved, kThreadWaiting);
  if (trace_kernel) {
    std::cerr << "[kernel] block uid=" << current->uid << " name=" << current->name
              << " wait=" << wait_kind_name(current->wait.kind) << " object=" << current->wait.object << '\n';
  }
  // Callbacks notified before a CB wait began run as soon as it parks.
  if (with_callbacks && has_notified_callbacks(current->uid)) {
    // A waiting thread marked this way can be handed to enter_thread, which runs the callbacks and
    // leaves the wait in place.
    current->callback_due = true;
    current->ready_sequence = ready_sequence_counter++;
  }
  set_current_uid(0);
  idle(ctx);
}

void Kernel::delay(AllegrexContext& ctx, u64 microseconds, u32 resume_v0) {
  WaitRecord wait;
  wait.kind = kWaitDelay;
  // A delay of zero becomes one microsecond, so the deadline lies ahead of the clock and the
  // thread really gives way. No timeout address is set, so nothing is written to guest memory when
  // it ends.
  wait.deadline = clock + (microseconds == 0 ? 1 : microseconds);
  block(ctx, std::move(wait), resume_v0);
}

void Kernel::wait_host(AllegrexContext& ctx, std::optional<u64> timeout, WakeCompletion poll,
                       std::function<void()> cancel) {
  // A condition that already holds answers at once without parking. A zero timeout gets one last
  // poll with true, as at a deadline. Otherwise the thread parks and process_timers repeats the
  // poll.
  if (std::optional<unsigned> r = poll(false)) {
    set_return(ctx, *r);
    return;
  }
  if (timeout && *timeout == 0) {
    const std::optional<unsigned> r = poll(true);
    set_return(ctx, r ? *r : kErrorWaitTimeout);
    return;
  }
  WaitRecord wait;
  wait.kind = kWaitHost;
  if (timeout) wait.deadline = clock + *timeout;
  wait.wake_completion = std::move(poll);
  // Called by remove_waiter when the wait is taken away from outside. An expiry seen by
  // process_timers reaches the owner through the poll's true argument instead.
  wait.cancel = std::move(cancel);
  block(ctx, std::move(wait), 0);
}

// Ends a wait with a result: stores the time left, so a deadline of 9000 at clock 6500 gives 2500,
// and replaces the saved v0. It does not touch the object's queue; taking the uid off is the
// caller's part.
void Kernel::wake(ThreadRecord& thread, u32 v0) {
  const WaitRecord& w = thread.wait;
  if (w.timeout_address != 0 && w.deadline) {
    const u64 remaining = *w.deadline > clock ? *w.deadline - clock : 0;
    runtime->memory().store32(w.timeout_address, static_cast<u32>(remaining));
  }
  thread.registers.gpr[reg::v0] = v0;
  make_ready(thread);
}

void Kernel::wake_all(std::deque<i32>& queue, u32 v0) {
  std::deque<i32> waiters;
  // The queue is emptied before the first wake, so the loop works on its own copy and the object
  // is left without waiters.
  waiters.swap(queue);
  for (const i32 uid : waiters) {
    ThreadRecord* thread = find_thread(uid);
    if (thread != nullptr && thread->state == kThreadWaiting) wake(*thread, v0);
  }
}

namespace {

void erase_uid(std::deque<i32>& queue, i32 uid) {
  for (auto it = queue.begin(); it != queue.end();) {
    it = *it == uid ? queue.erase(it) : it + 1;
  }
}

}  // namespace

// The thread leaves its object's queue, and the queue is served again at
// once: a waiter that held the others back may have been in front.
void Kernel::remove_waiter(ThreadRecord& thread) {
  const i32 object = thread.wait.object;
  // The caller makes the thread ready afterwards; until then its state is still waiting, which is
  // why each uid is erased before the queue is served. Otherwise the leaving thread could be
  // granted the object. With a count of 2, a front waiter wanting 3 that times out lets the next
  // one, wanting 2, go.
  switch (thread.wait.kind) {
    case kWaitSema:
      if (auto it = semaphores.find(object); it != semaphores.end()) {
        erase_uid(it->second.waiters, thread.uid);
        wake_semaphore_waiters(object);
      }
      break;
    case kWaitEventFlag:
      // Plain removal is enough here: flag waiters are tested one by one, and an unmatched one
      // does not hold back those behind it.
      if (auto it = event_flags.find(object); it != event_flags.end()) erase_uid(it->second.waiters, thread.uid);
      break;
    case kWaitMutex:
      if (auto it = mutexes.find(object); it != mutexes.end()) {
        erase_uid(it->second.waiters, thread.uid);
        hand_over_mutex(object);
      }
      break;
    case kWaitMailbox:
      if (auto it = mailboxes.find(object); it != mailboxes.end()) erase_uid(it->second.receivers, thread.uid);
      break;
    default:
      break;
  }
  if (thread.wait.cancel) {
    // Moved out and cleared before the call, so the cancel runs at most once even if it leads back
    // to this thread.
    auto cancel = std::move(thread.wait.cancel);
    thread.wait.cancel = nullptr;
    cancel();
  }
}

// ---- Object wake routines ----

void Kernel::wake_semaphore_waiters(i32 uid) {
  auto it = semaphores.find(uid);
  if (it == semaphores.end()) return;
  Semaphore& sema = it->second;
  while (!sema.waiters.empty()) {
    ThreadRecord* thread = find_thread(sema.waiters.front());
    // Uids that no longer name a waiting thread are dropped on the way, so a stale entry cannot
    // block the queue.
    if (thread == nullptr || thread->state != kThreadWaiting) {
      sema.waiters.pop_front();
      continue;
    }
    const i32 wanted = static_cast<i32>(thread->wait.count_or_pattern);
    // Units are granted strictly in queue order. With a count of 3 and waiters wanting 2, 2 and 1,
    // the first is served and the loop stops at the second, although the third could be satisfied
    // with the 1 left.
    if (sema.count < wanted) break;
    sema.count -= wanted;
    sema.waiters.pop_front();
    wake(*thread, 0);
  }
}

// Bit 0 of mode asks for any of the pattern's bits, otherwise all are needed: bits 0x2 against
// pattern 0x6 match only with bit 0 set.
bool event_flag_matches(u32 bits, u32 pattern, u32 mode) {
  return (mode & 1) != 0 ? (bits & pattern) != 0 : (bits & pattern) == pattern;
}

void Kernel::wake_event_flag_waiters(i32 uid) {
  auto it = event_flags.find(uid);
  if (it == event_flags.end()) return;
  EventFlag& flag = it->second;
  for (auto w = flag.waiters.begin(); w != flag.waiters.end();) {
    ThreadRecord* thread = find_thread(*w);
    if (thread == nullptr || thread->state != kThreadWaiting) {
      w = flag.waiters.erase(w);
      continue;
    }
    const u32 pattern = thread->wait.count_or_pattern;
    const u32 mode = thread->wait.mode;
    if (!event_flag_matches(flag.bits, pattern, mode)) {
      ++w;
      continue;
    }
    // Stored before the clearing below, so the thread sees the bits that released it.
    if (thread->wait.result_address != 0) runtime->memory().store32(thread->wait.result_address, flag.bits);
    // Mode 0x10 clears the whole flag and 0x20 only the pattern: bits 0x7 with pattern 0x3 leave
    // 0x4. Waiters further back are tested against what remains.
    if ((mode & 0x10) != 0) {
      flag.bits = 0;
    } else if ((mode & 0x20) != 0) {
      flag.bits &= ~pattern;
    }
    w = flag.waiters.erase(w);
    wake(*thread, 0);
  }
}

void Kernel::hand_over_mutex(i32 uid) {
  auto it = mutexes.find(uid);
  if (it == mutexes.end()) return;
  Mutex& mutex = it->second;
  while (mutex.lock_count == 0 && !mutex.waiters.empty()) {
    const i32 waiter = mutex.waiters.front();
    mutex.waiters.pop_front();
    ThreadRecord* thread = find_thread(waiter);
    if (thread == nullptr || thread->state != kThreadWaiting) continue;
    // The waiter becomes owner before it runs, so no other thread can take the mutex in between.
    // Its requested count becomes the lock count, and a nonzero one ends the loop.
    mutex.owner = waiter;
    mutex.lock_count = static_cast<i32>(thread->wait.count_or_pattern);
    wake(*thread, 0);
  }
}

void Kernel::wake_mailbox_receivers(i32 uid) {
  auto it = mailboxes.find(uid);
  if (it == mailboxes.end()) return;
  Mailbox& box = it->second;
  while (!box.receivers.empty() && !box.messages.empty()) {
    ThreadRecord* thread = find_thread(box.receivers.front());
    box.receivers.pop_front();
    // A stale receiver is dropped before a message is taken, so no message is lost on it.
    if (thread == nullptr || thread->state != kThreadWaiting) continue;
    const u32 message = box.messages.front();
    box.messages.pop_front();
    if (thread->wait.result_address != 0) runtime->memory().store32(thread->wait.result_address, message);
    wake(*thread, 0);
  }
}

// ---- Callbacks ----

void Kernel::notify_callback(i32 uid, u32 argument) {
  auto it = callbacks.find(uid);
  if (it == callbacks.end()) return;
  CallbackRecord& cb = it->second;
  // Notifications merge until delivery: three with arguments 1, 2 and 3 lead to one call with
  // count 3 and argument 3.
  ++cb.notification_count;
  cb.notification_argument = argument;
  cb.notified = true;
  if (trace_kernel) {
    std::cerr << "[kernel] notify callback " << uid << ' ' << cb.name << " arg=" << velmora::hex_u32(argument) << '\n';
  }
  // An owner parked in a CB wait runs it as soon as it is the most urgent.
  if (cb.function == 0) return;
  ThreadRecord* owner = find_thread(cb.owner);
  // A thread already marked keeps its earlier place in the ready order.
  if (owner != nullptr && owner->state == kThreadWaiting && owner->wait.callbacks && !owner->callback_due) {
    owner->callback_due = true;
    owner->ready_sequence = ready_sequence_counter++;
  }
}

// Queues the current thread's notified callbacks without running them; true tells the caller that
// there are calls to deliver. No continuation is attached, so what a callback returns goes unused.
bool Kernel::check_callbacks() {
  if (current_record_ == nullptr || in_interrupt) return false;
  bool queued = false;
  for (auto& [uid, cb] : callbacks) {
    if (!cb.notified || cb.owner != current_uid || cb.function == 0) continue;
    cb.notified = false;
    GuestCall call;
    call.pc = cb.function;
    call.arguments[0] = cb.notification_count;
    call.arguments[1] = cb.notification_argument;
    call.arguments[2] = cb.argument;
    call.arguments[3] = 0;
    call.count = 4;
    queue_guest_call(std::move(call));
    cb.notification_count = 0;
    if (trace_kernel) std::cerr << "[kernel] deliver callback " << uid << ' ' << cb.name << '\n';
    queued = true;
  }
  return queued;
}

// ---- Pending guest calls ----

void Kernel::queue_guest_call(GuestCall call) { pending_calls.push_back(std::move(call)); }

// Starts the oldest pending call and overwrites ctx entirely, so registers that must survive have
// to be saved beforehand. Only one call runs at a time; interrupt_return starts the next.
bool Kernel::deliver_interrupt(AllegrexContext& ctx) {
  if (pending_calls.empty()) return false;
  GuestCall call = std::move(pending_calls.front());
  pending_calls.pop_front();
  in_interrupt = true;
  running_continuation = std::move(call.continuation);
  ctx = base_registers;
  load_arguments(ctx, call.arguments, 8, call.count);
  ctx.gpr[reg::sp] = kInterruptStackPointer;
  ctx.gpr[reg::ra] = kInterruptReturnAddress;
  ctx.pc = call.pc;
  set_current_guest_thread(-2, "interrupt");
  note_phase("interrupt");
  return true;
}

void Kernel::interrupt_return(AllegrexContext& ctx) {
  const u32 r = ctx.gpr[reg::v0];
  in_interrupt = false;
  if (running_continuation) {
    // Runs before the next delivery, which overwrites running_continuation.
    auto continuation = std::move(running_continuation);
    running_continuation = nullptr;
    continuation(r);
  }
  // Remaining calls run back to back, and the interrupted thread's registers stay set aside until
  // the last has returned.
  if (interrupts_enabled && !pending_calls.empty()) {
    deliver_interrupt(ctx);
    return;
  }
  ThreadRecord* current = current_record_;
  if (!interrupted_in_idle && current != nullptr) {
    ctx = interrupted_registers;
    set_current_guest_thread(current->uid, current->name);
    note_phase(current->name);
    // The handler may have readied a more urgent thread, so the restored one can be preempted at
    // once. If the chosen thread then has nothing to run, no thread is current and idle takes
    // over.
    if (switching_allowed()) {
      ThreadRecord* best = pick_ready();
      if (best != nullptr && precedes(*best, *current)) {
        preempt(ctx, *best);
        if (!enter_thread(ctx, *best)) {
          set_current_uid(0);
          idle(ctx);
        }
        return;
      }
      current_yielded_ = false;
    }
    return;
  }
  // Delivered while nothing ran, or on a thread parked in a CB wait: that
  // thread goes on waiting, or runs when the callbacks ended its wait.
  interrupted_in_idle = false;
  set_current_uid(0);
  idle(ctx);
}

// Switches to a ready thread, or runs the due callbacks of a waiting one. False means ctx holds
// nothing new to run and the caller must look further.
bool Kernel::enter_thread(AllegrexContext& ctx, ThreadRecord& thread) {
  if (thread.state == kThreadReady) {
    switch_to(ctx, thread);
    return true;
  }
  thread.callback_due = false;
  // With interrupts disabled the callbacks stay notified, so they are not lost, only no longer
  // marked as due.
  if (thread.state != kThreadWaiting || !interrupts_enabled) return false;
  // The callbacks run on the thread: it is the current one while they run,
  // and its wait stays in place.
  set_current_uid(thread.uid);
  // Running callbacks counts as progress, so the deadlock count starts again.
  idle_vblank_count = 0;
  if (!check_callbacks()) {
    set_current_uid(0);
    return false;
  }
  interrupted_in_idle = true;
  return deliver_interrupt(ctx);
}

// ---- In-thread guest calls ----

void Kernel::call_guest(AllegrexContext& ctx, u32 pc, const std::vector<u32>& arguments,
                        std::function<void(AllegrexContext&, unsigned)> continuation, u32 count) {
  // Frames are stacked per thread, so guest calls can nest and other threads can make their own
  // meanwhile. Only ra is kept; other registers the guest function changes are not put back.
  guest_call_stacks[current_uid].push_back(GuestCallFrame{ctx.gpr[reg::ra], std::move(continuation)});
  load_arguments(ctx, arguments.data(), arguments.size(), count);
  ctx.gpr[reg::ra] = kGuestCallReturnAddress;
  ctx.pc = pc;
}

void Kernel::guest_call_return(AllegrexContext& ctx) {
  auto it = guest_call_stacks.find(current_uid);
  if (it == guest_call_stacks.end() || it->second.empty()) {
    if (it != guest_call_stacks.end()) guest_call_stacks.erase(it);
    runtime->stop("guest call returned in a thread that made none");
    return;
  }
  GuestCallFrame frame = std::move(it->second.back());
  // The frame is popped and ra and pc are restored before the continuation runs, so it may itself
  // use call_guest or set another return value.
  it->second.pop_back();
  if (it->second.empty()) guest_call_stacks.erase(it);
  ctx.gpr[reg::ra] = frame.ra;
  ctx.pc = frame.ra;
  if (frame.continuation) frame.continuation(ctx, ctx.gpr[reg::v0]);
}

}  // namespace tandril
