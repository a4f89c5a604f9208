// The stall watchdog: a heartbeat fed at every frame, checked from the
// kernel's idle loop and from a host thread that wakes once a second.

#include "kernel/diagnostics/stall_watchdog.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "base/switches.h"
#include "kernel/threads/kernel.h"

namespace tandril {

namespace {

// A threshold far beyond any run; keeps "inf" and huge values finite.
constexpr double kMaximumThresholdMs = 1e15;

bool watchdog_on() { return stall_watchdog_ms() > 0; }

// Gives 0 while paused or before the first frame, when a missing frame is no stall. It reads only
// atomics, so either thread may call it.
i64 stalled_ms(const StallHeartbeat& h, i64 now) {
  if (h.paused.load() || h.frame_count.load() == 0) return 0;
  return now - h.last_frame_ms.load();
}

void write_stalled_seconds(std::ostream& out, i64 stalled) { out << static_cast<double>(stalled) / 1000.0; }

void write_now(const std::string& text) { std::cerr << text << std::flush; }

}  // namespace

StallHeartbeat& stall_heartbeat_record() {
  // Never destroyed: the watchdog thread may read it until it is stopped.
  static StallHeartbeat* record = new StallHeartbeat;
  return *record;
}

i64 parse_stall_threshold(const char* text) {
  if (text == nullptr || *text == '\0') return 5000;
  if (std::strcmp(text, "off") == 0) return 0;
  const double seconds = std::atof(text);
  // Written as a negation so that NaN, which fails every comparison, is caught here as well. "2.5"
  // passes and gives 2500; "-1" and "abc" give 0.
  if (!(seconds > 0)) return 0;
  // The cap comes before the cast, because converting an infinite or too large double to an
  // integer is undefined.
  return static_cast<i64>(std::min(seconds * 1000.0, kMaximumThresholdMs));
}

i64 stall_watchdog_ms() {
  static velmora::CachedSwitch<i64> threshold(
      [] { return parse_stall_threshold(velmora::env_value("STALL_WATCHDOG")); });
  return threshold.get();
}

i64 stall_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady_now().time_since_epoch()).count();
}

void stall_heartbeat() {
  if (!watchdog_on()) return;
  StallHeartbeat& h = stall_heartbeat_record();
  // The time is stored before the count leaves 0. In the other order an observer could see the
  // first frame with a time of 0 and take the whole clock value for a stall.
  h.last_frame_ms.store(stall_now_ms());
  // fetch_add returns the old count, so only the first frame takes the lock and later ones stay
  // cheap. After a reset the count is 0 again while the thread may still run; the joinable test
  // prevents assigning over it, which would end the program.
  if (h.frame_count.fetch_add(1) == 0) {
    const std::lock_guard lock(h.wake_mutex);
    if (!h.stopping && !h.thread.joinable()) h.thread = std::thread(stall_watchdog_main);
  }
}

void stall_set_state(bool paused) {
  if (!watchdog_on()) return;
  StallHeartbeat& h = stall_heartbeat_record();
  h.paused.store(paused);
  // Restarts the time on both pausing and resuming, so that a minute spent in the menu does not
  // count as a minute without frames.
  h.last_frame_ms.store(stall_now_ms());
}

void stall_record_pad(u32 word) {
  if (!watchdog_on()) return;
  StallHeartbeat& h = stall_heartbeat_record();
  // Stores the word and compares it with the previous one in a single step. The previous word
  // starts as 0, so a first word of 0 is not recorded.
  if (h.last_pad_word.exchange(word) == word) return;
  const i64 n = h.pad_count.load();
  // The count keeps growing and its remainder picks the slot: with 18 changes recorded, the next
  // goes to slot 2 and replaces the one 16 changes older.
  const std::size_t slot = static_cast<std::size_t>(n % static_cast<i64>(kStallPadRing));
  h.pad_words[slot].store(word);
  h.pad_times[slot].store(stall_now_ms());
  // Raised last, so that a reader who sees the new count finds the slot already filled.
  h.pad_count.fetch_add(1);
}

void stall_set_hook(std::function<void()> hook) { stall_heartbeat_record().hook = std::move(hook); }

std::string stall_pad_history(i64 now_ms) {
  const StallHeartbeat& h = stall_heartbeat_record();
  std::ostringstream out;
  out << "[stall] last pad words handed to the game (newest first; only changes are kept):";
  const i64 count = h.pad_count.load();
  const i64 shown = std::min<i64>(count, static_cast<i64>(kStallPadRing));
  for (i64 i = 0; i < shown; ++i) {
    // Walks back from the newest entry: with a count of 18 it starts at slot 1, passes slot 0 to
    // slot 15 and ends at slot 2, the oldest kept.
    const std::size_t slot = static_cast<std::size_t>((count - 1 - i) % static_cast<i64>(kStallPadRing));
    out << " 0x" << std::hex << h.pad_words[slot].load() << std::dec << "@-" << now_ms - h.pad_times[slot].load()
        << "ms";
  }
  return out.str();
}

std::string stall_idle_pass(Kernel& kernel, i64 now_ms) {
  StallHeartbeat& h = stall_heartbeat_record();
  // The window keeps answering while the game shows no frame, whether or not
  // a stall is reported: before the first frame, below the threshold and
  // with the watchdog off too.
  if (h.hook && now_ms - h.last_hook_ms >= kStallHookInterval) {
    // Recorded before the call, so that a hook leading back into this pass is not due again at
    // once.
    h.last_hook_ms = now_ms;
    h.hook();
  }
  if (!watchdog_on()) return {};
  // Also feeds the watchdog thread's report, which tells how long ago the scheduler went idle.
  h.last_idle_ms.store(now_ms);
  const i64 stalled = stalled_ms(h, now_ms);
  if (stalled < stall_watchdog_ms()) return {};
  const i64 frames = h.frame_count.load();
  // The same stall is reported again only after 30 seconds, while a changed frame count means a
  // new stall and reports at once. With a threshold of 5 s, one long stall is reported after about
  // 5, 35 and 65 s.
  if (frames == h.idle_report_frames && now_ms - h.idle_report_ms <= 29999) return {};
  h.idle_report_ms = now_ms;
  h.idle_report_frames = frames;
  std::ostringstream out;
  out << "[stall] no frame for ";
  write_stalled_seconds(out, stalled);
  out << " s after " << frames << " frames, and no guest thread can run. The emulated PSP:\n";
  kernel.dump_state(out);
  out << stall_pad_history(now_ms) << '\n';
  return out.str();
}

// Works from the heartbeat's atomics alone, since it runs beside the emulation thread. It keeps
// its own report time and frame count, so a report from the idle pass does not silence this one.
std::string stall_thread_pass(i64 now_ms) {
  if (!watchdog_on()) return {};
  StallHeartbeat& h = stall_heartbeat_record();
  const i64 stalled = stalled_ms(h, now_ms);
  if (stalled < stall_watchdog_ms()) return {};
  const i64 frames = h.frame_count.load();
  if (frames == h.thread_report_frames.load() && now_ms - h.thread_report_ms.load() < 30000) return {};
  h.thread_report_ms.store(now_ms);
  h.thread_report_frames.store(frames);
  std::ostringstream out;
  out << "[stall] no frame for ";
  write_stalled_seconds(out, stalled);
  out << " s after " << frames << " frames; the scheduler ";
  const i64 idle = h.last_idle_ms.load();
  if (idle == 0) {
    out << "never went idle";
  } else {
    out << "last went idle " << now_ms - idle << " ms ago";
  }
  out << '\n' << stall_pad_history(now_ms) << '\n';
  return out.str();
}

bool stall_in_progress() {
  if (!watchdog_on()) return false;
  return stalled_ms(stall_heartbeat_record(), stall_now_ms()) >= stall_watchdog_ms();
}

void stall_check_idle(Kernel& kernel) {
  const std::string report = stall_idle_pass(kernel, stall_now_ms());
  if (!report.empty()) write_now(report);
}

void stall_watchdog_main() {
  StallHeartbeat& h = stall_heartbeat_record();
  for (;;) {
    {
      std::unique_lock lock(h.wake_mutex);
      // Waits up to a second and returns true as soon as stopping is set, also when that happened
      // before the wait began. The inner block releases the lock before the pass, so writing a
      // report does not hold up a stop.
      if (h.wake.wait_for(lock, std::chrono::seconds(1), [&h] { return h.stopping; })) return;
    }
    const std::string report = stall_thread_pass(stall_now_ms());
    if (!report.empty()) write_now(report);
  }
}

void stop_stall_watchdog() {
  StallHeartbeat& h = stall_heartbeat_record();
  {
    const std::lock_guard lock(h.wake_mutex);
    // Set under the mutex, so the change cannot slip in between the thread's test of the flag and
    // its going to sleep, which would lose the wake-up.
    h.stopping = true;
  }
  h.wake.notify_all();
  // Joined after the lock is released, as the thread needs the mutex to wake and return; joining
  // with it held would deadlock. The id test keeps the thread from waiting for itself.
  if (h.thread.joinable() && h.thread.get_id() != std::this_thread::get_id()) h.thread.join();
}

void reset_stall_watchdog() {
  StallHeartbeat& h = stall_heartbeat_record();
  {
    // A stopped watchdog may start again at the next heartbeat.
    const std::lock_guard lock(h.wake_mutex);
    // A joinable thread may be on its way to stopping; clearing the flag then could leave it
    // running and the join waiting.
    if (!h.thread.joinable()) h.stopping = false;
  }
  h.last_frame_ms.store(0);
  h.frame_count.store(0);
  h.paused.store(false);
  h.last_idle_ms.store(0);
  for (std::size_t i = 0; i < kStallPadRing; ++i) {
    h.pad_words[i].store(0);
    h.pad_times[i].store(0);
  }
  h.pad_count.store(0);
  h.last_pad_word.store(0);
  h.hook = nullptr;
  h.last_hook_ms = 0;
  h.idle_report_ms = 0;
  h.idle_report_frames = 0;
  h.thread_report_ms.store(0);
  h.thread_report_frames.store(0);
}
}  // namespace tandril
