#pragma once

// The emulated PSP kernel: guest threads and their cooperative scheduling,
// waits, guest calls delivered like interrupts, the virtual clock with its
// vblank and timers, the idle loop, pacing against real time and the user
// memory allocator. Everything here belongs to the emulation thread.

#include <chrono>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/context.h"
#include "kernel/memory/user_memory.h"
#include "kernel/sync/kernel_objects.h"

namespace tandril {

class Runtime;
class GuestMemory;

// ---- Fixed guest addresses ----
inline constexpr u32 kUserMemoryStart = 0x08800000;         // the RAM the game's own code may use
inline constexpr u32 kThreadExitAddress = 0x08800000;       // initial ra of every thread
inline constexpr u32 kInterruptReturnAddress = 0x08800004;  // ra of delivered guest calls
inline constexpr u32 kIdleAddress = 0x08800008;             // pc left behind by the deadlock stop
inline constexpr u32 kGuestCallReturnAddress = 0x0880000C;  // ra of in-thread guest calls
inline constexpr u32 kInterruptStackPointer = 0x081FFFC0;   // sp of delivered guest calls
inline constexpr u32 kTimerScheduleWords = 0x08180000;      // 64-bit, low word first
inline constexpr u32 kTimerTimeWords = 0x08180008;

// ---- Time ----
inline constexpr u64 kVblankInterval = 16683;  // microseconds of virtual time
inline constexpr u64 kIdleVblankLimit = 18000;
inline constexpr u64 kDefaultStarvationInterval = 20000;  // dispatches

// ---- Result codes ----
inline constexpr u32 kErrorNoName = 0x80020001;          // a NULL name where one is needed
inline constexpr u32 kErrorIllegalAddress = 0x800200D3;  // a pointer or size outside guest memory
inline constexpr u32 kErrorIllegalAttribute = 0x80020191;
inline constexpr u32 kErrorIllegalEntry = 0x80020192;
inline constexpr u32 kErrorIllegalPriority = 0x80020193;
inline constexpr u32 kErrorIllegalStackSize = 0x80020194;
inline constexpr u32 kErrorIllegalMode = 0x80020195;
inline constexpr u32 kErrorIllegalThread = 0x80020197;
inline constexpr u32 kErrorUnknownThread = 0x80020198;
inline constexpr u32 kErrorThreadDormant = 0x800201A2;
inline constexpr u32 kErrorThreadNotDormant = 0x800201A4;
inline constexpr u32 kErrorCannotWait = 0x800201A7;
inline constexpr u32 kErrorWaitTimeout = 0x800201A8;
inline constexpr u32 kErrorWaitCanceled = 0x800201A9;
inline constexpr u32 kErrorWaitDeleted = 0x800201B5;
inline constexpr u32 kErrorIllegalCount = 0x800201BD;
inline constexpr u32 kErrorIllegalContext = 0x80020066;
inline constexpr u32 kErrorWaitReleased = 0x800201AA;
inline constexpr u32 kExitStatusTerminated = 0x800201AC;

// ---- Thread states ----
inline constexpr u32 kThreadDormant = 0;
inline constexpr u32 kThreadReady = 1;
inline constexpr u32 kThreadRunning = 2;
inline constexpr u32 kThreadWaiting = 3;
inline constexpr u32 kThreadDead = 4;

// "dormant", "ready", "running", "waiting", "dead"; "?" for anything else.
const char* thread_state_name(u32 state);

// ---- Wait kinds ----
inline constexpr u32 kWaitNone = 0;
inline constexpr u32 kWaitDelay = 1;
inline constexpr u32 kWaitSleep = 2;
inline constexpr u32 kWaitSema = 3;
inline constexpr u32 kWaitEventFlag = 4;
inline constexpr u32 kWaitMutex = 5;
inline constexpr u32 kWaitMailbox = 6;
inline constexpr u32 kWaitVblank = 7;
inline constexpr u32 kWaitThreadEnd = 8;
inline constexpr u32 kWaitHost = 9;
inline constexpr u32 kWaitMsgPipe = 10;
inline constexpr u32 kWaitFpl = 11;
inline constexpr u32 kWaitVpl = 12;
inline constexpr u32 kWaitUmd = 13;

// "none", "delay", "sleep", "sema", "eventflag", "mutex", "mailbox", "vblank",
// "thread-end", "host", "msgpipe", "fpl", "vpl", "umd"; "?" for anything else.
const char* wait_kind_name(u32 kind);

// Whether FARROW_TRACE_KERNEL is set (any value); read once.
bool trace_kernel_enabled();

// The poll of a host wait, asked with "timed out"; a value ends the wait.
using WakeCompletion = std::function<std::optional<unsigned>(bool timed_out)>;

// What a thread waits for. Copied into the thread's record by Kernel::block.
struct WaitRecord {
  u32 kind = kWaitNone;
  i32 object = 0;            // object uid; vblanks still to pass; ended thread's uid
  u32 count_or_pattern = 0;  // count wanted, or event-flag pattern
  u32 mode = 0;              // event-flag wait mode
  u32 result_address = 0;    // filled by the waker; 0 = none
  u32 timeout_address = 0;   // caller's 32-bit time-out word; 0 = none
  std::optional<u64> deadline;
  WakeCompletion wake_completion;
  // Run when the wait is abandoned (time-out, termination, release): the
  // object takes back whatever it queued for this thread and serves its
  // other waiters. Not run when the wait completes.
  std::function<void()> cancel;
  // A CB wait: callbacks notified meanwhile run on the waiting thread.
  bool callbacks = false;
};

// Waiter-queue attribute of semaphores, event flags, mutexes, mailboxes,
// pools and message pipes: the most urgent waiter is served first (first in,
// first out among equals). Without it the queue is first in, first out.
inline constexpr u32 kAttrPriorityWaiters = 0x100;

// Whether an event-flag wait for pattern in mode is satisfied by bits: mode
// bit 0 set asks for any pattern bit, clear for all of them.
bool event_flag_matches(u32 bits, u32 pattern, u32 mode);

// One guest thread.
struct ThreadRecord {
  i32 uid = 0;
  std::string name;
  u32 entry = 0;
  u32 priority = 0;  // 1 (most urgent) .. 127
  u32 initial_priority = 0;
  u32 attributes = 0;  // bit 0x00100000: do not fill the stack
  u32 stack_size = 0;
  u32 stack_address = 0;
  u32 stack_top = 0;  // the 256-byte top area k0 points to
  u32 gp = 0;
  i32 stack_block_uid = 0;
  u32 state = kThreadDormant;
  AllegrexContext registers{};
  WaitRecord wait;
  u32 exit_status = kErrorThreadDormant;  // until the first start
  u32 wakeup_count = 0;
  u64 ready_sequence = 0;
  bool suspended = false;
  // Waiting in a CB wait with a notified callback to run first.
  bool callback_due = false;
  // While sceKernelExtendThreadStack runs: the temporary stack (0 = none).
  u32 extended_stack_address = 0;
  u32 extended_stack_size = 0;
};

inline constexpr u32 kThreadAttrNoFillStack = 0x00100000;
inline constexpr u32 kThreadAttrVfpu = 0x00004000;
// Attribute bits a user thread may be created with.
inline constexpr u32 kThreadAttrKnown = 0xF8F060FF;
// Priorities a user thread may have.
inline constexpr u32 kUserPriorityLowest = 0x77;
inline constexpr u32 kUserPriorityHighest = 8;
// Thread names are kept to this many characters.
inline constexpr u32 kKernelNameLength = 31;

// Whether the guest range [address, address + length) lies in guest memory.
bool guest_range_valid(u32 address, u64 length);
// Whether address lies in the RAM above the kernel's own (0x08800000 up).
bool in_user_memory(u32 address);

// The memory partition a kernel object or memory block is placed in: the
// user partitions 2 and 6 (memory blocks also 5) are accepted; 0 when
// accepted, else 0x800200D1 for a kernel partition (1, 3, 4), 0x800200D2 for
// partition 5 where it is not accepted, 0x800200D6 for no partition at all.
u32 check_partition(u32 partition, bool memory_block);
inline constexpr u32 kErrorIllegalPermission = 0x800200D1;
inline constexpr u32 kErrorIllegalArgument = 0x800200D2;
inline constexpr u32 kErrorIllegalPartition = 0x800200D6;

// Writes an object's status record at address the way the PSP's Refer*Status
// functions do: the caller's size word (read first) says how many bytes to
// store, at most the record's; size 0 stores nothing; the stored size word
// reads back as the record's own size. record[0..3] is overwritten.
void write_status_record(GuestMemory& memory, u32 address, u8* record, u32 record_size);

// A pending guest call, delivered like an interrupt.
struct GuestCall {
  u32 pc = 0;
  u32 arguments[8] = {};  // a0-a3 then t0-t3
  u32 count = 0;
  std::function<void(unsigned)> continuation;  // receives v0; may be empty
};

// One frame of a thread's in-thread guest calls.
struct GuestCallFrame {
  u32 ra = 0;
  std::function<void(AllegrexContext&, unsigned)> continuation;
};

// Services of other parts of the program that the kernel reports to or asks.
// Each entry may be null: then the kernel does without it. The load trace,
// fast loading, the stall watchdog, the performance counters and the settings
// fill them in; tests replace the sleep (and the steady clock, base/clock.h).
struct KernelServices {
  void (*phase)(const std::string& activity) = nullptr;  // load trace: activity changed
  void (*vblank_report)(u64 clock_us) = nullptr;         // load trace: per-vblank report
  void (*fast_loading_vblank)() = nullptr;               // fast loading: per-vblank update
  bool (*fast_loading_active)() = nullptr;               // fast loading: active now
  void (*note_pace_ms)(double ms) = nullptr;             // load trace: time spent pacing
  void (*add_pacing_wait)(u64 ns) = nullptr;             // performance counters: one pacing sleep
  void (*stall_check_idle)() = nullptr;                  // stall watchdog: the scheduler idles
  bool (*unthrottled)() = nullptr;                       // settings: no pacing against real time
  void (*sleep_until)(TimePoint) = nullptr;              // real sleep (default this_thread)
};

// The process-wide services record.
KernelServices& kernel_services();

class Kernel {
 public:
  // The process-wide kernel, built on first use (and on the first use after
  // a reset).
  static Kernel& instance();

  // Discards the process-wide kernel (threads, kernel objects, timers,
  // callbacks, guest calls, its hooks and clocks); the next use builds a fresh
  // one, which reads its switches again. No reference to the old one may be
  // used afterwards.
  static void reset();

  Kernel();
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // ---- Start-up ----
  // Once, from the HLE boot: keeps the runtime and gp, resets user memory to
  // the RAM above image_end, registers the special guest functions and
  // installs the starvation tick.
  void start(Runtime& runtime, u32 gp, u32 image_end);
  // The first thread, "module_start", running at entry.
  void start_module(AllegrexContext& ctx, u32 entry);

  // ---- Threads ----
  u32 create_thread(const std::string& name, u32 entry, u32 priority, u32 stack_size, u32 attributes, u32 gp);
  u32 start_thread(AllegrexContext& ctx, i32 uid, u32 arg_length, u32 arg_address);
  // Never returns to the caller's guest code; the handler returns at once.
  void exit_thread(AllegrexContext& ctx, u32 status, bool delete_it);
  u32 terminate_thread(AllegrexContext& ctx, i32 uid, bool delete_it);
  u32 delete_thread(i32 uid);
  u32 change_priority(AllegrexContext& ctx, i32 uid, u32 priority);
  ThreadRecord* find_thread(i32 uid);
  ThreadRecord* current_thread() { return current_record_; }
  u32 init_thread_stack(ThreadRecord& thread);

  // ---- Scheduler primitives ----
  ThreadRecord* pick_ready();
  void make_ready(ThreadRecord& thread);
  void save_current(const AllegrexContext& block, u32 state);
  void switch_to(AllegrexContext& ctx, ThreadRecord& thread);
  // Makes uid the current thread (0: none) without publishing it.
  void set_current_uid(i32 uid);
  // Whether candidate runs before the running thread: more urgent, or as
  // urgent and ahead of it in the ready order (after it yielded).
  static bool precedes(const ThreadRecord& candidate, const ThreadRecord& running) {
    return candidate.priority < running.priority ||
           (candidate.priority == running.priority && candidate.ready_sequence < running.ready_sequence);
  }
  // Whether a thread switch may happen now: dispatch and interrupts enabled.
  bool switching_allowed() const { return dispatch_enabled && interrupts_enabled; }

  // ---- Return from a handler ----
  void set_return(AllegrexContext& ctx, u32 value);
  void set_return64(AllegrexContext& ctx, u64 value);
  // The dispatcher's periodic hook.
  void starvation_tick(AllegrexContext& ctx);

  // ---- Waits ----
  // Whether a call that could block must be refused with 0x800201A7 before
  // any other check: dispatch suspended or interrupts disabled.
  bool wait_refused() const { return !dispatch_enabled || !interrupts_enabled; }
  // When wait_refused: ends the handler with 0x800201A7 (a CB form's request
  // dropped) and answers true.
  bool refuse_wait(AllegrexContext& ctx);
  // Whether Kernel::block would park the caller rather than refuse it.
  bool can_wait() const { return current_record_ != nullptr && !in_interrupt && !wait_refused(); }
  // Marks the running HLE call as a CB form: a wait it parks in runs the
  // thread's callbacks notified meanwhile; when it returns without waiting,
  // the callbacks already notified are delivered at its return.
  void begin_callback_wait() { callback_wait_request = true; }
  // Places the current thread in an object's waiter queue: at the back, or
  // by_priority behind every waiter at least as urgent.
  void enqueue_current(std::deque<i32>& queue, bool by_priority);
  // Parks the current thread; the handler returns at once afterwards.
  void block(AllegrexContext& ctx, WaitRecord wait, u32 resume_v0);
  void delay(AllegrexContext& ctx, u64 microseconds, u32 resume_v0);
  // Ends the handler either way. cancel runs when the wait is abandoned.
  void wait_host(AllegrexContext& ctx, std::optional<u64> timeout, WakeCompletion poll,
                 std::function<void()> cancel = {});
  void wake(ThreadRecord& thread, u32 v0);
  void wake_all(std::deque<i32>& queue, u32 v0);
  void remove_waiter(ThreadRecord& thread);

  // ---- Object wake routines (unknown uids are ignored) ----
  void wake_semaphore_waiters(i32 uid);
  void wake_event_flag_waiters(i32 uid);
  void hand_over_mutex(i32 uid);
  void wake_mailbox_receivers(i32 uid);

  // ---- Callbacks ----
  void notify_callback(i32 uid, u32 argument);
  bool check_callbacks();

  // ---- Guest calls ----
  void queue_guest_call(GuestCall call);
  bool deliver_interrupt(AllegrexContext& ctx);
  void interrupt_return(AllegrexContext& ctx);
  void call_guest(AllegrexContext& ctx, u32 pc, const std::vector<u32>& arguments,
                  std::function<void(AllegrexContext&, unsigned)> continuation, u32 count);
  void guest_call_return(AllegrexContext& ctx);
  // Makes thread run next: switches to a ready thread, or runs the notified
  // callbacks of a thread waiting in a CB wait on it (it goes on waiting
  // afterwards). False when there was nothing to run after all; the caller
  // then idles.
  bool enter_thread(AllegrexContext& ctx, ThreadRecord& thread);

  // ---- Virtual time ----
  void advance_clock(u64 time);
  std::optional<u64> next_event();
  void process_timers();
  void vblank_tick();
  void idle(AllegrexContext& ctx);
  bool pace();
  void add_vblank_hook(std::function<void()> hook);

  // ---- User memory ----
  u32 allocate_memory(const std::string& name, u32 type, u32 size, u32 address_or_alignment);
  u32 free_memory(i32 uid);
  const MemoryBlock* find_memory_block(i32 uid) const;
  u32 total_free_memory() const;
  u32 max_free_block() const;

  // ---- Diagnostics (kernel_dump.cpp) ----
  // The thread list main prints after a run: a header and one line per thread.
  std::string dump_threads() const;
  // The detailed state the stall report writes: clock, pacing and one line per
  // thread with its wait.
  void dump_state(std::ostream& out) const;

  // ---- Fields ----
  std::map<i32, Semaphore> semaphores;
  std::map<i32, EventFlag> event_flags;
  std::map<i32, Mutex> mutexes;
  std::map<i32, Mailbox> mailboxes;
  std::map<i32, CallbackRecord> callbacks;
  std::map<i32, VirtualTimer> timers;
  std::map<u32, std::map<u32, SubInterruptHandler>> sub_interrupts;
  Runtime* runtime = nullptr;
  u32 gp = 0;
  AllegrexContext base_registers{};
  u64 idle_vblank_count = 0;
  i32 next_uid = 256;
  i32 current_uid = 0;  // change through set_current_uid
  static constexpr u64 kReadySequenceMiddle = u64{1} << 62;
  u64 ready_sequence_counter = kReadySequenceMiddle;
  std::map<i32, std::unique_ptr<ThreadRecord>> threads;
  u64 clock = 0;
  u64 block_count = 0;
  // Busy clock.
  i32 busy_uid = 0;
  u64 busy_block_count = 0;
  TimePoint busy_real{};
  // Pacing.
  bool pacing_anchored = false;
  bool pacing_fast_loading = false;
  bool pacing_hold = false;
  TimePoint pacing_real_base{};
  u64 pacing_virtual_base = 0;
  std::function<void(TimePoint)> pacing_hook;
  std::function<void(AllegrexContext&)> idle_hook;
  u64 next_vblank = kVblankInterval;
  u64 vblank_count = 0;
  bool dispatch_enabled = true;
  bool interrupts_enabled = true;
  UserMemory user_memory;
  std::map<i32, std::vector<GuestCallFrame>> guest_call_stacks;
  std::vector<std::function<void()>> vblank_hooks;
  std::deque<GuestCall> pending_calls;
  bool in_interrupt = false;
  bool interrupted_in_idle = false;
  AllegrexContext interrupted_registers{};
  std::function<void(unsigned)> running_continuation;
  // Set by begin_callback_wait until the call parks or returns.
  bool callback_wait_request = false;
  // The SDK version the game says it was built with (0 = not told).
  u32 compiled_sdk_version = 0;

  // Switches read once when the kernel is built.
  bool trace_kernel = false;
  bool no_busy_clock = false;
  bool no_render = false;

 private:
  void insert_thread(std::unique_ptr<ThreadRecord> thread);
  void erase_thread(i32 uid);
  TimePoint now() const;
  void sleep_until(TimePoint target) const;
  void note_phase(const std::string& activity) const;
  void stop_deadlock(AllegrexContext& ctx);
  // A ready record placed first among its priority (a preempted thread).
  void make_ready_front(ThreadRecord& thread);
  // Saves the running thread as ready with block, ahead of or behind its
  // equals, before successor takes over.
  void preempt(const AllegrexContext& block, const ThreadRecord& successor);
  // Forgets a guest call delivered for the thread that is leaving.
  void abandon_delivery();
  bool has_notified_callbacks(i32 owner) const;
  // Leaves the wait of a thread that ends: its object forgets it.
  void leave_wait(ThreadRecord& thread);

  ThreadRecord* current_record_ = nullptr;
  // Ready sequence numbers: threads placed at the front of their priority
  // count down from the middle of the range, those placed at the back up.
  u64 front_sequence_counter_ = kReadySequenceMiddle - 1;
  // The running thread changed its priority and goes behind its equals.
  bool current_yielded_ = false;
  // The thread records in uid order, for the ready scan.
  std::vector<ThreadRecord*> thread_list_;
};

// The process-wide kernel, as the HLE families reach it.
inline Kernel& kernel() { return Kernel::instance(); }

}  // namespace tandril
