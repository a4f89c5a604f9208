// Descriptions of the emulated kernel's state: the thread list printed after
// every run and the detailed state written into stall reports.

#include <chrono>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>

#include "base/env.h"
#include "base/hex.h"
#include "base/switches.h"
#include "kernel/threads/kernel.h"

namespace tandril {

using velmora::hex_u32;

namespace {

// "0x%08X".
std::string word(u32 value) {
  // The text is 10 characters and a terminator, so 16 bytes are enough.
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", value);
  return text;
}

}  // namespace

bool trace_kernel_enabled() {
  static velmora::CachedFlag enabled("TRACE_KERNEL");
  return enabled.get();
}

// Builds one line per thread. Every thread line starts with a newline instead of ending with one,
// so the returned text has no line end of its own.
std::string Kernel::dump_threads() const {
  std::ostringstream out;
  // The virtual clock counts microseconds, and the integer division drops the rest: 16683 us
  // prints as 16 ms.
  out << "threads (virtual time " << clock / 1000 << " ms, vblanks " << vblank_count << "):";
  for (const auto& [uid, pointer] : threads) {
    const ThreadRecord& t = *pointer;
    out << "\n  uid=" << t.uid << ' ' << t.name << " prio=" << hex_u32(t.priority) << ' ' << thread_state_name(t.state);
    if (t.state == kThreadWaiting) {
      const WaitRecord& w = t.wait;
      out << " wait=" << wait_kind_name(w.kind) << " object=" << w.object;
      // The wait record shares count_or_pattern between the kinds of wait: it holds the wanted
      // bits for an event flag and the wanted count for a semaphore.
      if (w.kind == kWaitEventFlag) {
        out << " bits=" << hex_u32(w.count_or_pattern) << " mode=" << hex_u32(w.mode);
        // The wait record holds the object's number, not a pointer, so the object is looked up
        // again. If it is not in the table, the line simply ends without its details.
        const auto flag = event_flags.find(w.object);
        if (flag != event_flags.end()) out << " pattern=" << hex_u32(flag->second.bits);
      } else if (w.kind == kWaitSema) {
        out << " want=" << w.count_or_pattern;
        const auto sema = semaphores.find(w.object);
        if (sema != semaphores.end()) out << " count=" << sema->second.count << " name=" << sema->second.name;
      }
      if (w.deadline) out << " deadline=" << *w.deadline / 1000 << "ms";
    }
    if (t.state != kThreadDormant) out << " pc=" << hex_u32(t.registers.pc);
  }
  return out.str();
}

// Writes the kernel's scheduler state, its pacing and then its threads to out. It walks the
// kernel's tables without a lock, so it belongs on the emulation thread; the watchdog's own thread
// pass does not call it.
void Kernel::dump_state(std::ostream& out) const {
  out << "[stall] clock " << clock << " us, next vblank " << next_vblank << " us, vblanks " << vblank_count
      << ", idle vblanks " << idle_vblank_count << ", current thread " << current_uid << ", interrupts "
      << (interrupts_enabled ? "on" : "off") << " (" << pending_calls.size() << " pending"
      << (in_interrupt ? ", one running" : "") << "), dispatch " << (dispatch_enabled ? "on" : "off");
  out << "\n[stall] pacing " << (pacing_fast_loading ? "fast loading" : "normal");
  if (pacing_anchored) {
    // Both values become doubles before the subtraction, so a base ahead of the clock gives a
    // negative time instead of a wrapped one. When 500 ms emulated stand against 700 ms real,
    // emulation is 200 ms behind.
    const double emulated_ms = (static_cast<double>(clock) - static_cast<double>(pacing_virtual_base)) / 1000.0;
    const double real_ms = std::chrono::duration<double, std::milli>(now() - pacing_real_base).count();
    out << ", " << emulated_ms << " ms emulated against " << real_ms << " ms real since its base";
  } else {
    out << ", not started (unpaced, or just resynchronised)";
  }
  out << '\n';

  for (const auto& [uid, pointer] : threads) {
    const ThreadRecord& t = *pointer;
    out << "[stall] thread " << t.uid << " '" << t.name << "' " << thread_state_name(t.state) << " prio " << t.priority
        << " pc " << word(t.registers.pc) << " ra " << word(t.registers.gpr[reg::ra]) << " sp "
        << word(t.registers.gpr[reg::sp]);
    if (t.state == kThreadWaiting) {
      const WaitRecord& w = t.wait;
      out << " waits " << wait_kind_name(w.kind) << " object " << w.object << " value " << word(w.count_or_pattern)
          << " mode " << w.mode;
      if (w.deadline) {
        const u64 deadline = *w.deadline;
        // The smaller value is taken from the larger in both branches, as an unsigned difference
        // cannot go below zero. With the clock at 5000, a deadline of 3000 prints -2000 us and one
        // of 8000 prints +3000 us.
        if (deadline < clock) {
          out << " deadline -" << clock - deadline << " us";
        } else {
          out << " deadline +" << deadline - clock << " us";
        }
      }
      // Four kinds of wait also get the current state of their object, so that it can be compared
      // with the wanted value printed above. The other kinds keep the general text, and so does a
      // wait whose object is not in its table.
      switch (w.kind) {
        case kWaitSema: {
          const auto it = semaphores.find(w.object);
          if (it != semaphores.end()) {
            out << " (sema '" << it->second.name << "' count " << it->second.count << '/' << it->second.maximum << ", "
                << it->second.waiters.size() << " waiting)";
          }
          break;
        }
        case kWaitEventFlag: {
          const auto it = event_flags.find(w.object);
          if (it != event_flags.end()) {
            out << " (flag '" << it->second.name << "' pattern " << word(it->second.bits) << ", "
                << it->second.waiters.size() << " waiting)";
          }
          break;
        }
        case kWaitMutex: {
          const auto it = mutexes.find(w.object);
          if (it != mutexes.end()) {
            out << " (mutex '" << it->second.name << "' owner " << it->second.owner << " count "
                << it->second.lock_count << ')';
          }
          break;
        }
        case kWaitMailbox: {
          const auto it = mailboxes.find(w.object);
          if (it != mailboxes.end()) {
            out << " (mailbox '" << it->second.name << "' " << it->second.messages.size() << " messages)";
          }
          break;
        }
        default:
          break;
      }
    }
    out << '\n';
  }
}

}  // namespace tandril
