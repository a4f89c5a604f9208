// Virtual time: the clock and its events, the timer pass, the vblank, the
// idle loop with its deadlock stop, and pacing against real time.

#include <algorithm>
#include <sstream>

#include "base/hex.h"
#include "base/stop_request.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/threads/kernel.h"

namespace tandril {

namespace {

constexpr u32 kVblankInterrupt = 30;
constexpr u64 kHostPollInterval = 1000;  // us of virtual time between host-wait polls
// Microseconds of virtual lead over real time: below 1000 pace does not sleep, one sleep covers at
// most 100000, a hold ends above 150000, and a lag beyond 100000 moves the anchor.
constexpr i64 kPaceMinimumLead = 1000;
constexpr i64 kPaceMaximumSleep = 100000;
constexpr i64 kPaceHoldRelease = 150000;
constexpr i64 kPaceReanchorLag = -100000;
constexpr i64 kFastLoadingFactor = 16;

}  // namespace

void Kernel::add_vblank_hook(std::function<void()> hook) { vblank_hooks.push_back(std::move(hook)); }

void Kernel::advance_clock(u64 time) {
  // A signal's stop request ends the run here, where every wait, delay and
  // starvation tick moves time on: a game that neither flips nor calls the
  // system still gets here.
  if (velmora::stop_requested() && runtime != nullptr && !runtime->stopped()) {
    runtime->stop(velmora::stop_request_message());
  }
  // A time at or behind the clock is ignored, so the clock cannot run backwards here and the
  // unsigned delta cannot wrap.
  if (time <= clock) return;
  const u64 delta = time - clock;
  clock = time;
  // True means that real time is being paced, whether or not this call slept, so the host-wait
  // sleep below is left out.
  if (pace()) return;
  // Unpaced: while a host condition is polled, let real time pass too, so
  // the polls come about once a millisecond instead of spinning.
  for (const ThreadRecord* t : thread_list_) {
    if (t->state == kThreadWaiting && t->wait.kind == kWaitHost) {
      sleep_until(now() + std::chrono::microseconds(std::min<u64>(delta, kHostPollInterval)));
      break;
    }
  }
}

// Takes the earliest of the next vblank, the wait deadlines, the next host poll and the timer
// schedules. It only finds the time; process_timers acts on it once advance_clock has moved there.
std::optional<u64> Kernel::next_event() {
  u64 next = next_vblank;
  for (const ThreadRecord* t : thread_list_) {
    if (t->state != kThreadWaiting) continue;
    if (t->wait.deadline) next = std::min(next, *t->wait.deadline);
    if (t->wait.kind == kWaitHost) next = std::min(next, clock + kHostPollInterval);
  }
  for (const auto& [uid, timer] : timers) {
    if (!timer.running || timer.handler == 0 || timer.schedule == ~u64{0}) continue;
    const u64 time = timer.accumulated + (clock - timer.start_clock);
    // Skipping passed schedules also keeps the subtraction below from wrapping. With 300
    // accumulated, a start at 1000 and a schedule of 500, the event falls at clock 1200.
    if (timer.schedule < time) continue;
    next = std::min(next, timer.start_clock + (timer.schedule - timer.accumulated));
  }
  // Every event above lies ahead of the clock once the timer pass has run;
  // never hand the idle loop a time it cannot move to.
  return std::max(next, clock + 1);
}

void Kernel::process_timers() {
  // The clock may jump over several periods at once, and each of them still gets its own tick.
  while (clock >= next_vblank) {
    next_vblank += kVblankInterval;
    if (current_record_ == nullptr) ++idle_vblank_count;
    vblank_tick();
  }

  // Indexed: a host poll may, in principle, change the thread list.
  for (std::size_t i = 0; i < thread_list_.size(); ++i) {
    ThreadRecord& t = *thread_list_[i];
    if (t.state != kThreadWaiting) continue;
    const bool due = t.wait.deadline && *t.wait.deadline <= clock;
    if (t.wait.kind == kWaitHost) {
      std::optional<unsigned> r;
      // The poll learns whether the deadline has passed and has the last word: a result it gives
      // at the deadline wins over the time-out code.
      if (t.wait.wake_completion) r = t.wait.wake_completion(due);
      if (due && !r) r = kErrorWaitTimeout;
      if (r) {
        t.wait.wake_completion = nullptr;
        t.registers.gpr[reg::v0] = *r;
        make_ready(t);
      }
    } else if (due) {
      // A timed-out wait stores nothing at its result address (an event
      // flag's out-bits word keeps what the caller left there).
      if (t.wait.kind != kWaitDelay) {
        // remove_waiter reads the wait's kind and object, so it runs while the record is still in
        // place. A delay skips this branch: reaching its deadline is success, and v0 keeps the
        // value block saved.
        remove_waiter(t);
        if (t.wait.timeout_address != 0) runtime->memory().store32(t.wait.timeout_address, 0);
        t.registers.gpr[reg::v0] = kErrorWaitTimeout;
      }
      make_ready(t);
    }
  }

  for (auto& [uid, timer] : timers) {
    if (!timer.running || timer.handler == 0) continue;
    const u64 time = timer.accumulated + (clock - timer.start_clock);
    if (time < timer.schedule) continue;
    GuestMemory& memory = runtime->memory();
    memory.store32(kTimerScheduleWords, static_cast<u32>(timer.schedule));
    memory.store32(kTimerScheduleWords + 4, static_cast<u32>(timer.schedule >> 32));
    memory.store32(kTimerTimeWords, static_cast<u32>(time));
    memory.store32(kTimerTimeWords + 4, static_cast<u32>(time >> 32));
    GuestCall call;
    call.pc = timer.handler;
    call.arguments[0] = static_cast<u32>(uid);
    call.arguments[1] = kTimerScheduleWords;
    call.arguments[2] = kTimerTimeWords;
    call.arguments[3] = timer.handler_argument;
    call.count = 4;
    // The timer is looked up again by uid because it may be gone when the handler returns. A
    // nonzero result counts from the schedule that fired, not from the current time, so lateness
    // does not add up: fired at 5000 with result 1000 gives 6000, even if the handler ran at 5300.
    // Zero detaches the handler.
    call.continuation = [timer_uid = uid, fired = timer.schedule](unsigned r) {
      Kernel& k = Kernel::instance();
      auto it = k.timers.find(timer_uid);
      if (it == k.timers.end()) return;
      if (r != 0) {
        it->second.schedule = fired + r;
      } else {
        it->second.handler = 0;
      }
    };
    queue_guest_call(std::move(call));
    // All ones means no schedule: this pass and next_event both pass the timer over until the
    // continuation sets a new one, so a handler still pending is not queued twice.
    timer.schedule = ~u64{0};
  }
}

void Kernel::vblank_tick() {
  for (std::size_t i = 0; i < vblank_hooks.size(); ++i) vblank_hooks[i]();
  const KernelServices& services = kernel_services();
  if (services.vblank_report != nullptr) services.vblank_report(clock);
  if (services.fast_loading_vblank != nullptr) services.fast_loading_vblank();
  ++vblank_count;

  for (ThreadRecord* t : thread_list_) {
    if (t->state != kThreadWaiting || t->wait.kind != kWaitVblank) continue;
    // For this wait kind, object counts the vblanks left. Starting at 3 it drops to 2, then 1, and
    // the third vblank wakes the thread.
    if (t->wait.object < 2) {
      if (t->wait.timeout_address != 0 && t->wait.deadline) {
        const u64 remaining = *t->wait.deadline > clock ? *t->wait.deadline - clock : 0;
        runtime->memory().store32(t->wait.timeout_address, static_cast<u32>(remaining));
      }
      // Made ready directly rather than through wake, so v0 stays what block saved.
      make_ready(*t);
    } else {
      --t->wait.object;
    }
  }

  auto it = sub_interrupts.find(kVblankInterrupt);
  if (it == sub_interrupts.end()) return;
  for (const auto& [sub, entry] : it->second) {
    if (!entry.enabled || entry.handler == 0) continue;
    GuestCall call;
    call.pc = entry.handler;
    call.arguments[0] = sub;
    call.arguments[1] = entry.argument;
    call.count = 4;
    queue_guest_call(std::move(call));
  }
}

// Returns once ctx holds a guest call or thread to run, or the runtime has stopped. Due timers
// come first, then pending calls, then threads; time moves on only when none of these gave work.
void Kernel::idle(AllegrexContext& ctx) {
  if (idle_hook) idle_hook(ctx);
  note_phase("idle");
  for (;;) {
    if (runtime->stopped()) return;
    process_timers();
    if (interrupts_enabled && !pending_calls.empty()) {
      // Tells interrupt_return that no thread's registers were set aside, so it comes back to idle
      // instead of restoring some.
      interrupted_in_idle = true;
      if (deliver_interrupt(ctx)) return;
    }
    if (ThreadRecord* next = pick_ready()) {
      if (enter_thread(ctx, *next)) return;
      continue;
    }
    if (kernel_services().stall_check_idle != nullptr) kernel_services().stall_check_idle();
    const std::optional<u64> next = next_event();
    // Vblanks always supply a next event, so a deadlock shows only as too many of them passing
    // with no current thread.
    if (!next || idle_vblank_count > kIdleVblankLimit) break;
    advance_clock(*next);
  }
  stop_deadlock(ctx);
}

void Kernel::stop_deadlock(AllegrexContext& ctx) {
  std::ostringstream message;
  message << "PSP scheduler deadlock: no runnable thread";
  for (const ThreadRecord* t : thread_list_) {
    message << "\n  uid=" << t->uid << " name=" << t->name << " status=" << thread_state_name(t->state);
    if (t->state == kThreadWaiting) {
      message << " wait=" << wait_kind_name(t->wait.kind) << " object=" << t->wait.object
              << " resume=" << velmora::hex_u32(t->registers.pc);
    }
  }
  set_current_guest_thread(-3, "idle");
  ctx.pc = kIdleAddress;
  runtime->stop(message.str());
}

// Compares virtual and real time elapsed since a common anchor and sleeps off the lead. False
// means unpaced. Dropping the anchor there keeps time run without throttling out of later
// measurements.
bool Kernel::pace() {
  const KernelServices& services = kernel_services();
  if (no_render || (services.unthrottled != nullptr && services.unthrottled())) {
    pacing_anchored = false;
    return false;
  }
  const bool mode = services.fast_loading_active != nullptr && services.fast_loading_active();
  // The factor applies to all virtual time since the anchor, so a mode change needs a new anchor
  // or progress already made would be rescaled.
  if (mode != pacing_fast_loading) {
    pacing_fast_loading = mode;
    pacing_anchored = false;
  }
  const TimePoint start = now();
  if (!pacing_anchored) {
    pacing_anchored = true;
    pacing_real_base = start;
    pacing_virtual_base = clock;
    return true;
  }
  const i64 real = std::chrono::duration_cast<std::chrono::microseconds>(start - pacing_real_base).count();
  const i64 virt = static_cast<i64>(clock - pacing_virtual_base);
  const i64 lead = (mode ? virt / kFastLoadingFactor : virt) - real;

  bool sleep = false;
  // A hold lets the lead grow without sleeping; passing the release limit ends the hold and sleeps
  // in this same call.
  if (pacing_hold && lead > kPaceHoldRelease) {
    pacing_hold = false;
    sleep = true;
  }
  if (!sleep) {
    if (lead < kPaceMinimumLead) {
      // A small lag is kept and caught up by running without sleeps. A larger one is written off,
      // or the game would race until it had made up all the lost time.
      if (lead < kPaceReanchorLag) {
        pacing_real_base = start;
        pacing_virtual_base = clock;
      }
      return true;
    }
    if (pacing_hold) return true;
  }

  // The anchor stays put, so what the cap cuts off is not lost: a lead of 160000 sleeps 100000 now
  // and leaves about 60000 for later calls.
  const TimePoint target = start + std::chrono::microseconds(std::min(lead, kPaceMaximumSleep));
  if (pacing_hook) pacing_hook(target);
  // The hook may have used up part of the wait, so the time is read again and only the sleep
  // itself is reported as pacing wait.
  const TimePoint before_sleep = now();
  if (before_sleep < target) {
    sleep_until(target);
    const TimePoint after = now();
    if (services.add_pacing_wait != nullptr) {
      services.add_pacing_wait(
          static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(after - before_sleep).count()));
    }
  }
  if (services.note_pace_ms != nullptr) {
    services.note_pace_ms(std::chrono::duration<double, std::milli>(now() - start).count());
  }
  return true;
}

}  // namespace tandril
