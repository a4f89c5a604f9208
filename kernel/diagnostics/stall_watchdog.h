#pragma once

// The stall watchdog: tells the user on standard error when the game has
// stopped presenting frames. One observer runs in the kernel's idle loop and
// prints the kernel's state; a detached host thread catches stalls in which
// the emulation thread never goes idle and touches nothing but the atomics of
// the heartbeat record.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/context.h"

namespace tandril {

class Kernel;

inline constexpr std::size_t kStallPadRing = 16;
// The least time between two runs of the hook from the idle loop.
inline constexpr i64 kStallHookInterval = 100;

// Shared by the emulation thread and the watchdog thread. One process-wide
// record, never destroyed, so the detached thread can never outlive it.
struct StallHeartbeat {
  std::atomic<i64> last_frame_ms{0};
  std::atomic<i64> frame_count{0};
  std::atomic<bool> paused{false};
  std::atomic<i64> last_idle_ms{0};  // 0: the scheduler never went idle
  std::atomic<u32> pad_words[kStallPadRing] = {};
  std::atomic<i64> pad_times[kStallPadRing] = {};
  std::atomic<i64> pad_count{0};
  std::atomic<u32> last_pad_word{0};
  // Emulation thread only.
  std::function<void()> hook;
  i64 last_hook_ms = 0;
  i64 idle_report_ms = 0;
  i64 idle_report_frames = 0;
  // The watchdog thread's own (atomic so that a reset may clear them).
  std::atomic<i64> thread_report_ms{0};
  std::atomic<i64> thread_report_frames{0};
  // The watchdog thread itself, and what wakes it early to end.
  std::thread thread;
  std::mutex wake_mutex;
  std::condition_variable wake;
  bool stopping = false;  // guarded by wake_mutex
};

StallHeartbeat& stall_heartbeat_record();

// The threshold of a FARROW_STALL_WATCHDOG value (null: unset): 5000 when
// unset or empty, 0 for "off", else the leading number in seconds times 1000
// when positive, else 0. 0 switches the watchdog off.
i64 parse_stall_threshold(const char* text);
// The threshold of this process, read once.
i64 stall_watchdog_ms();

// Milliseconds on the program's steady clock (base/clock.h), the watchdog's
// time.
i64 stall_now_ms();

// Every presented frame; the first one starts the watchdog thread.
void stall_heartbeat();
// True while the paused menu halts the game.
void stall_set_state(bool paused);
// Every pad button word handed to the game; only changes are kept.
void stall_record_pad(u32 word);
// The hook that keeps the window answering while no frame comes (emulation
// thread): the idle loop runs it at most every kStallHookInterval ms,
// whatever the threshold, also before the first frame and with the watchdog
// off.
void stall_set_hook(std::function<void()> hook);
// Whether a stall is under way now: the watchdog is on and no frame came for
// at least the threshold (never before the first frame or while paused).
bool stall_in_progress();
// Clears the heartbeat record (frames, pad history, hook, reports made); a
// watchdog thread already started keeps running and sees no frames until the
// next heartbeat; one stopped may start again at the next heartbeat.
void reset_stall_watchdog();
// From the idle loop, when no guest thread can run: runs the hook when it
// is due and reports a stall.
void stall_check_idle(Kernel& kernel);
// The watchdog thread's body: a pass a second until stop_stall_watchdog.
void stall_watchdog_main();
// Ends the watchdog thread and waits for it, before the program's statics go
// at exit; no thread starts after it.
void stop_stall_watchdog();

// One pass of each observer at now_ms, for the thread body and tests: the
// report to print, or an empty text.
std::string stall_idle_pass(Kernel& kernel, i64 now_ms);
std::string stall_thread_pass(i64 now_ms);
// The pad history line (without a line end).
std::string stall_pad_history(i64 now_ms);

}  // namespace tandril
