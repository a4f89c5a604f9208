// The Kernel object, thread records, creation, start, exit, termination,
// deletion, priorities, the ready order, switching, the return point of every
// handler and the starvation tick.

#include "kernel/threads/kernel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>

#include "base/env.h"
#include "base/error.h"
#include "base/hex.h"
#include "base/switches.h"
#include "core/dispatcher.h"
#include "core/guest_memory.h"
#include "core/runtime.h"

namespace tandril {

namespace {

// Keeps the thread records and decides which thread's registers are in the live context. Threads
// are created dormant, made ready by start_thread, chosen by pick_ready by priority and then
// sequence number, and copied into the context by switch_to. Handlers end in set_return, which
// advances the clock for busy callers, runs due callbacks, delivers pending interrupts and
// switches to a thread that precedes the caller. starvation_tick does similar work for guest code
// that makes no calls. current_uid and current_record_ describe the running thread and change
// together; uid 0 means idle. start must run before start_module and before threads are created.
constexpr u32 kStackTopAreaSize = 256;
constexpr u32 kMinimumStackSize = 512;
constexpr u32 kModuleStartStackSize = 0x40000;
constexpr u32 kModuleStartPriority = 32;

// FARROW_STARVATION_INTERVAL: unsigned with "0x" hex and leading-0 octal
// accepted; absent or unreadable gives the default.
u64 read_starvation_interval() {
  u64 value = 0;
  // An explicit 0 is a valid setting and is passed on; start takes it as the wish for no tick at
  // all. An absent or unreadable value gives the default instead.
  if (!velmora::parse_switch_number(velmora::env_value("STARVATION_INTERVAL"), value)) {
    return kDefaultStarvationInterval;
  }
  return value;
}

// Reached when a thread's entry function returns, because the threads' initial ra points to this
// address. The function's result in v0 becomes the exit status, and a thread named module_start is
// deleted as well as ended.
void special_thread_exit(Runtime*, AllegrexContext* ctx) {
  Kernel& k = Kernel::instance();
  const ThreadRecord* current = k.current_thread();
  const bool delete_it = current != nullptr && current->name == "module_start";
  k.exit_thread(*ctx, ctx->gpr[reg::v0], delete_it);
}

void special_interrupt_return(Runtime*, AllegrexContext* ctx) { Kernel::instance().interrupt_return(*ctx); }

void special_idle(Runtime*, AllegrexContext* ctx) {
  Kernel& k = Kernel::instance();
  // The current thread is cleared before idling, so that nothing is saved into, or charged to, a
  // thread that no longer runs.
  k.set_current_uid(0);
  k.idle(*ctx);
}

void special_guest_call_return(Runtime*, AllegrexContext* ctx) { Kernel::instance().guest_call_return(*ctx); }

}  // namespace

const char* thread_state_name(u32 state) {
  switch (state) {
    case kThreadDormant:
      return "dormant";
    case kThreadReady:
      return "ready";
    case kThreadRunning:
      return "running";
    case kThreadWaiting:
      return "waiting";
    case kThreadDead:
      return "dead";
    default:
      return "?";
  }
}

bool guest_range_valid(u32 address, u64 length) {
  const Kernel& k = Kernel::instance();
  // Before start has set the runtime there is no guest memory, and the answer is false for every
  // range.
  return k.runtime != nullptr && k.runtime->memory().valid(address, length);
}

bool in_user_memory(u32 address) {
  const Kernel& k = Kernel::instance();
  if (k.runtime == nullptr) return false;
  // The end is computed in 64 bits, so the sum cannot wrap however large the RAM is.
  const u64 end = u64{kRamStart} + k.runtime->memory().ram_size();
  return address >= kUserMemoryStart && address < end;
}

// Returns 0 for a partition the guest may use, or else the error to hand back. Partition 5 is
// accepted for memory blocks alone; 1, 3 and 4 exist but are forbidden, which is a different error
// from an unknown number.
u32 check_partition(u32 partition, bool memory_block) {
  switch (partition) {
    case 2:
    case 6:
      return 0;
    case 5:
      return memory_block ? 0 : kErrorIllegalArgument;
    case 1:
    case 3:
    case 4:
      return kErrorIllegalPermission;
    default:
      return kErrorIllegalPartition;
  }
}

void write_status_record(GuestMemory& memory, u32 address, u8* record, u32 record_size) {
  // The guest's size is read first because the copy overwrites that word. The size word written
  // back is the full record size, while the copy stops at the smaller one: a guest size of 8 with
  // a 52-byte record stores 8 bytes, the first four saying 52. A size of 0 stores nothing.
  const u32 size = memory.read32(address);
  for (u32 i = 0; i < 4; ++i) record[i] = static_cast<u8>(record_size >> (8 * i));
  const u32 count = std::min(size, record_size);
  for (u32 i = 0; i < count; ++i) memory.store8(address + i, record[i]);
}

KernelServices& kernel_services() {
  static KernelServices services;
  return services;
}

namespace {

// The optional lets reset destroy the kernel and instance build a fresh one later. References and
// record pointers obtained before a reset are invalid after it.
std::optional<Kernel>& kernel_storage() {
  static std::optional<Kernel> kernel;
  return kernel;
}

}  // namespace

Kernel& Kernel::instance() {
  std::optional<Kernel>& kernel = kernel_storage();
  // Built on first use, so the environment switches read in the constructor are read again after a
  // reset.
  if (!kernel) kernel.emplace();
  return *kernel;
}

void Kernel::reset() { kernel_storage().reset(); }

Kernel::Kernel() {
  trace_kernel = velmora::env_is_set("TRACE_KERNEL");
  no_busy_clock = velmora::env_is_set("NO_BUSY_CLOCK");
  no_render = velmora::env_is_set("NO_RENDER");
}

Kernel::~Kernel() = default;

TimePoint Kernel::now() const { return steady_now(); }

void Kernel::sleep_until(TimePoint target) const {
  // A host hook, when set, replaces the real sleep.
  const auto fn = kernel_services().sleep_until;
  if (fn != nullptr) {
    fn(target);
  } else {
    std::this_thread::sleep_until(target);
  }
}

void Kernel::note_phase(const std::string& activity) const {
  const auto fn = kernel_services().phase;
  if (fn != nullptr) fn(activity);
}

// ---- Start-up ----

void Kernel::start(Runtime& rt, u32 main_gp, u32 image_end) {
  runtime = &rt;
  gp = main_gp;
  // The template from which new threads get their registers. start_module and start_thread copy
  // it, so a change here reaches every thread started later.
  base_registers = AllegrexContext{};
  base_registers.gpr[reg::gp] = gp;
  base_registers.vfpu_ctrl[0] = 0xE4;
  base_registers.vfpu_ctrl[1] = 0xE4;

  // User memory begins at the first 4 KiB boundary at or after the image: an end of 0x08912345
  // gives 0x08913000. The sums are done in 64 bits, and an image that reaches past the end of RAM
  // leaves an empty range instead of a negative one.
  const u64 begin = (u64{image_end} + 0xFFF) & ~u64{0xFFF};
  const u64 end = u64{kRamStart} + rt.memory().ram_size();
  user_memory_reset(user_memory, static_cast<u32>(std::min(begin, end)), static_cast<u32>(end));

  // These addresses hold host functions, not guest code. Guest code arrives at them by an ordinary
  // jump, for instance a return through ra, and control passes to the kernel.
  rt.register_function(kThreadExitAddress, special_thread_exit, "velmora_thread_exit");
  rt.register_function(kInterruptReturnAddress, special_interrupt_return, "velmora_interrupt_return");
  rt.register_function(kIdleAddress, special_idle, "velmora_idle");
  rt.register_function(kGuestCallReturnAddress, special_guest_call_return, "velmora_guest_call_return");

  const u64 interval = read_starvation_interval();
  if (interval == 0) {
    set_periodic_hook(nullptr, 0);
  } else {
    // The hook fires by interval while guest code runs, so a loop that makes no kernel calls still
    // sees time pass.
    set_periodic_hook([](Runtime*, AllegrexContext* ctx, u64) { Kernel::instance().starvation_tick(*ctx); }, interval);
  }
}

void Kernel::start_module(AllegrexContext& ctx, u32 entry) {
  auto thread = std::make_unique<ThreadRecord>();
  thread->uid = next_uid++;
  thread->name = "module_start";
  thread->entry = entry;
  thread->priority = kModuleStartPriority;
  thread->initial_priority = kModuleStartPriority;
  thread->gp = gp;
  thread->stack_size = kModuleStartStackSize;
  // The allocator returns a uid or an error in one word. Read as signed, errors and 0 are not
  // positive, which is what the next test uses.
  const u32 block = allocate_memory("module_start stack", kAllocHigh, kModuleStartStackSize, 0);
  if (static_cast<i32>(block) <= 0) throw Error("There is no room in user memory for the main thread's stack.");
  thread->stack_block_uid = static_cast<i32>(block);
  thread->stack_address = find_memory_block(thread->stack_block_uid)->address;
  // This thread is running from the start: its registers are put straight into the live context,
  // without passing through the ready order.
  thread->state = kThreadRunning;
  const u32 top = init_thread_stack(*thread);

  // The arguments prepared by the caller sit in the context that is about to be overwritten, so
  // they are kept aside and put back.
  const u32 a0 = ctx.gpr[reg::a0];
  const u32 a1 = ctx.gpr[reg::a1];
  ctx = base_registers;
  ctx.gpr[reg::a0] = a0;
  ctx.gpr[reg::a1] = a1;
  ctx.gpr[reg::k0] = top;
  ctx.gpr[reg::sp] = top - 64;
  ctx.gpr[reg::ra] = kThreadExitAddress;
  ctx.pc = entry;

  const i32 uid = thread->uid;
  // The record goes in before the current uid is set, because set_current_uid looks it up to cache
  // the pointer.
  insert_thread(std::move(thread));
  set_current_uid(uid);
  set_current_guest_thread(uid, "module_start");
}

// ---- Thread records ----

void Kernel::insert_thread(std::unique_ptr<ThreadRecord> thread) {
  ThreadRecord* raw = thread.get();
  threads[raw->uid] = std::move(thread);
  // The map owns the record; the list holds plain pointers sorted by uid, so that scans over all
  // threads run in a fixed order.
  auto at = std::lower_bound(thread_list_.begin(), thread_list_.end(), raw,
                             [](const ThreadRecord* a, const ThreadRecord* b) { return a->uid < b->uid; });
  thread_list_.insert(at, raw);
}

void Kernel::erase_thread(i32 uid) {
  auto it = threads.find(uid);
  if (it == threads.end()) return;
  ThreadRecord* raw = it->second.get();
  // The list entry and the cached current pointer must go before the map entry, whose removal
  // destroys the record. current_uid is left alone, so a thread that deletes itself needs
  // set_current_uid(0) afterwards, as exit_thread does.
  thread_list_.erase(std::remove(thread_list_.begin(), thread_list_.end(), raw), thread_list_.end());
  if (current_record_ == raw) current_record_ = nullptr;
  guest_call_stacks.erase(uid);
  threads.erase(it);
}

ThreadRecord* Kernel::find_thread(i32 uid) {
  auto it = threads.find(uid);
  return it == threads.end() ? nullptr : it->second.get();
}

void Kernel::set_current_uid(i32 uid) {
  current_uid = uid;
  // Uid 0 stands for no thread. An unknown uid also gives a null record while current_uid keeps
  // the number.
  current_record_ = uid == 0 ? nullptr : find_thread(uid);
}

u32 Kernel::init_thread_stack(ThreadRecord& thread) {
  GuestMemory& memory = runtime->memory();
  // Fills the stack with 0xFF bytes unless the attributes forbid it. The quick way writes through
  // a host pointer; when the watch flag is set or no pointer is available, the same words go
  // through store32 one at a time.
  if ((thread.attributes & kThreadAttrNoFillStack) == 0 && thread.stack_size != 0) {
    u8* host = memory.watch_flag() ? nullptr : memory.host_pointer(thread.stack_address, thread.stack_size);
    if (host != nullptr) {
      std::memset(host, 0xFF, thread.stack_size);
    } else {
      for (u32 offset = 0; offset < thread.stack_size; offset += 4) memory.store32(thread.stack_address + offset, ~0u);
    }
  }
  // The top 256 bytes are set apart, after the fill because it covers them too. For a stack of
  // 0x1000 bytes at 0x09000000 the area starts at 0x09000F00, with the uid at 0x09000FC0 and the
  // stack address at 0x09000FC8. The uid is also written to the lowest word of the stack.
  const u32 top = thread.stack_address + thread.stack_size - kStackTopAreaSize;
  memory.zero(top, kStackTopAreaSize);
  memory.store32(top + 192, static_cast<u32>(thread.uid));
  memory.store32(top + 200, thread.stack_address);
  memory.store32(top + 248, 0xFFFFFFFF);
  memory.store32(top + 252, 0xFFFFFFFF);
  memory.store32(thread.stack_address, static_cast<u32>(thread.uid));
  thread.stack_top = top;
  return top;
}

// ---- Creation, start, exit, termination, deletion ----

u32 Kernel::create_thread(const std::string& name, u32 entry, u32 priority, u32 stack_size, u32 attributes,
                          u32 thread_gp) {
  // Entry 0 is accepted (the thread faults only when it runs).
  if (entry != 0 && !in_user_memory(entry)) return kErrorIllegalAddress;
  // The checks run in a fixed order, which decides the error when several arguments are wrong.
  // They precede the uid and the allocation, so a refused call leaves nothing behind.
  if ((entry & 3) != 0) return kErrorIllegalEntry;
  if (priority < kUserPriorityHighest || priority > kUserPriorityLowest) return kErrorIllegalPriority;
  if ((attributes & ~kThreadAttrKnown) != 0) return kErrorIllegalAttribute;
  // A size that would wrap when rounded up to 256 is as unusable as a tiny one.
  if (stack_size < kMinimumStackSize || stack_size > 0xFFFFFF00u) return kErrorIllegalStackSize;

  auto thread = std::make_unique<ThreadRecord>();
  thread->uid = next_uid++;
  thread->name = name.substr(0, kKernelNameLength);
  thread->entry = entry;
  thread->priority = priority;
  thread->initial_priority = priority;
  thread->attributes = attributes;
  thread->gp = thread_gp;
  // Rounds up to a multiple of 256: 1000 becomes 1024. The limit above keeps the addition within
  // 32 bits.
  thread->stack_size = (stack_size + 255) & ~u32{255};

  const u32 block = allocate_memory("stack:" + name, kAllocHigh, thread->stack_size, 0);
  // The record is still owned by the local pointer and not yet in the map, so returning here
  // discards it.
  if (static_cast<i32>(block) <= 0) return kErrorNoMemory;
  thread->stack_block_uid = static_cast<i32>(block);
  thread->stack_address = find_memory_block(thread->stack_block_uid)->address;
  init_thread_stack(*thread);
  thread->state = kThreadDormant;

  const i32 uid = thread->uid;
  if (trace_kernel) {
    std::cerr << "[kernel] create thread uid=" << uid << " name=" << name << " entry=" << velmora::hex_u32(entry)
              << " prio=" << velmora::hex_u32(priority) << '\n';
  }
  insert_thread(std::move(thread));
  return static_cast<u32>(uid);
}

u32 Kernel::start_thread(AllegrexContext&, i32 uid, u32 arg_length, u32 arg_address) {
  // The argument block is checked before the thread: a negative length or a
  // block outside guest memory is refused.
  if (static_cast<i32>(arg_length) < 0) return kErrorIllegalAddress;
  // A null address or a length of 0 skips the range check, since nothing will be copied.
  if (arg_address != 0 && arg_length != 0 && !runtime->memory().valid(arg_address, arg_length)) {
    return kErrorIllegalAddress;
  }
  if (uid == 0 || (current_record_ != nullptr && uid == current_uid)) return kErrorIllegalThread;
  ThreadRecord* thread = find_thread(uid);
  if (thread == nullptr) return kErrorUnknownThread;
  // A thread can be started again after it has ended, but not while it is ready, running or
  // waiting.
  if (thread->state != kThreadDormant) return kErrorThreadNotDormant;

  // Without a block the entry gets neither a length nor an address.
  if (arg_address == 0) arg_length = 0;
  const bool has_argument = arg_address != 0 && arg_length != 0;
  // Computed ahead of init_thread_stack, so that an argument that is too large is refused before
  // the stack or the registers change.
  const u64 top_guess = u64{thread->stack_address} + thread->stack_size - kStackTopAreaSize;
  if (has_argument) {
    // The argument block and the first frame below it must fit in the stack.
    const u64 reserved = (u64{arg_length} + 15) & ~u64{15};
    // In the smallest stack, 512 bytes, 256 lie below the top area. After the 64 for the first
    // frame 192 remain, so a 192-byte argument fits and a 193-byte one, rounded to 208, does not.
    if (reserved + 64 > top_guess - thread->stack_address) return kErrorIllegalStackSize;
  }

  thread->registers = base_registers;
  thread->registers.gpr[reg::gp] = thread->gp;
  // Must run before the argument is copied, as it refills the whole stack and would wipe the copy
  // out.
  const u32 top = init_thread_stack(*thread);
  u32 frame_base = top;
  u32 block = 0;
  if (has_argument) {
    // The copy sits just below the top area on a 16-byte boundary relative to it. A 20-byte
    // argument takes 32 bytes, so the block is at top - 32 and sp starts at top - 96.
    block = top - ((arg_length + 15) & ~u32{15});
    GuestMemory& memory = runtime->memory();
    for (u32 i = 0; i < arg_length; ++i) memory.store8(block + i, memory.read8(arg_address + i));
    frame_base = block;
  }
  AllegrexContext& r = thread->registers;
  r.gpr[reg::a0] = arg_length;
  r.gpr[reg::a1] = block;
  r.gpr[reg::k0] = top;
  r.gpr[reg::sp] = frame_base - 64;
  // When the entry function returns, it lands in special_thread_exit.
  r.gpr[reg::ra] = kThreadExitAddress;
  r.pc = thread->entry;
  // Priority changes from an earlier run do not carry over to the new one.
  thread->priority = thread->initial_priority;
  thread->exit_status = 0;
  // The thread is only queued here; the switch, if it is due, happens when the handler sets its
  // result.
  make_ready(*thread);
  if (trace_kernel) std::cerr << "[kernel] start thread uid=" << uid << " name=" << thread->name << '\n';
  return 0;
}

void Kernel::exit_thread(AllegrexContext& ctx, u32 status, bool delete_it) {
  ThreadRecord* current = current_record_;
  if (trace_kernel) {
    std::cerr << "[kernel] exit thread uid=" << current_uid << " name=" << (current ? current->name : "?")
              << " status=" << static_cast<i32>(status) << '\n';
  }
  // A delivered callback or handler that ends its thread ends the delivery.
  if (in_interrupt) abandon_delivery();
  if (current != nullptr) {
    // The uid is copied because the record may be destroyed further down, while the loop and the
    // delete still need the number.
    const i32 uid = current->uid;
    // A callback run while its thread waited ends that wait too.
    leave_wait(*current);
    current->exit_status = status;
    // The state must be dormant before delete_thread is called, which refuses other living states.
    // Clearing the suspended flag lets a restarted thread be picked again.
    current->state = kThreadDormant;
    current->suspended = false;
    guest_call_stacks.erase(uid);
    // The exit status becomes the result of the waiters' own calls. This precedes the delete, so
    // they get the status even when the record goes away.
    for (ThreadRecord* t : thread_list_) {
      if (t->state == kThreadWaiting && t->wait.kind == kWaitThreadEnd && t->wait.object == uid) wake(*t, status);
    }
    if (delete_it) delete_thread(uid);
  }
  set_current_uid(0);
  // The ended thread's registers are not saved. Its context is free to be replaced by whatever the
  // idle step finds to run.
  idle(ctx);
}

u32 Kernel::terminate_thread(AllegrexContext&, i32 uid, bool delete_it) {
  // The running thread cannot be terminated by uid; it has to use exit_thread, which also replaces
  // the live context.
  if (uid == 0 || uid == current_uid) return kErrorIllegalThread;
  ThreadRecord* thread = find_thread(uid);
  if (thread == nullptr) return kErrorUnknownThread;
  if (thread->state == kThreadDormant || thread->state == kThreadDead) {
    // An ended thread cannot be ended again; the deleting form still deletes it.
    return delete_it ? delete_thread(uid) : kErrorThreadDormant;
  }
  // Nothing of the abandoned wait, of callbacks due or of unfinished guest
  // calls stays behind.
  leave_wait(*thread);
  guest_call_stacks.erase(uid);
  thread->state = kThreadDormant;
  thread->suspended = false;
  thread->exit_status = kExitStatusTerminated;
  // Threads waiting for its end learn it now.
  for (ThreadRecord* t : thread_list_) {
    if (t->state == kThreadWaiting && t->wait.kind == kWaitThreadEnd && t->wait.object == uid) {
      wake(*t, kExitStatusTerminated);
    }
  }
  return delete_it ? delete_thread(uid) : 0;
}

void Kernel::leave_wait(ThreadRecord& thread) {
  // The queue entry is removed first, while the wait record still names the object; the record is
  // cleared afterwards. Left behind, the entry would refer to a thread that no longer waits.
  if (thread.state == kThreadWaiting) remove_waiter(thread);
  thread.wait = WaitRecord{};
  thread.callback_due = false;
}

void Kernel::abandon_delivery() {
  in_interrupt = false;
  interrupted_in_idle = false;
  running_continuation = nullptr;
}

u32 Kernel::delete_thread(i32 uid) {
  ThreadRecord* thread = find_thread(uid);
  if (thread == nullptr) return kErrorUnknownThread;
  if (thread->state != kThreadDormant && thread->state != kThreadDead) return kErrorThreadNotDormant;
  // The block uid is stored in the record, so the stack is freed before the record is erased. A
  // value of 0 means there is no block to free.
  if (thread->stack_block_uid != 0) free_memory(thread->stack_block_uid);
  erase_thread(uid);
  return 0;
}

u32 Kernel::change_priority(AllegrexContext&, i32 uid, u32 priority) {
  ThreadRecord* thread = uid == 0 ? current_record_ : find_thread(uid);
  if (thread == nullptr) return kErrorUnknownThread;
  if (thread->state == kThreadDormant) return kErrorThreadDormant;
  // Priority 0 stands for the calling thread's priority, or the target's own when nothing is
  // running. The range check follows, so it sees the resolved value.
  if (priority == 0) priority = current_record_ != nullptr ? current_record_->priority : thread->priority;
  if (priority < kUserPriorityHighest || priority > kUserPriorityLowest) return kErrorIllegalPriority;
  thread->priority = priority;
  if (thread->state == kThreadReady) {
    // A fresh number places a ready thread last among those of its new priority.
    thread->ready_sequence = ready_sequence_counter++;
  } else if (thread == current_record_ && !in_interrupt) {
    // The running thread goes behind its equals, even at the same priority:
    // the handler's return lets the first of them run.
    thread->ready_sequence = ready_sequence_counter++;
    current_yielded_ = true;
  }
  return 0;
}

// ---- Scheduler primitives ----

ThreadRecord* Kernel::pick_ready() {
  // Finds the most urgent candidate; a lower number is more urgent, and the earlier sequence
  // number wins among equals. With priority 32 at sequence 5, 32 at 3 and 40 at 1, the second is
  // chosen. Null means nobody can run.
  ThreadRecord* best = nullptr;
  for (ThreadRecord* t : thread_list_) {
    if (t->state != kThreadReady) {
      // A thread waiting in a CB wait competes to run its callbacks.
      if (t->state != kThreadWaiting || !t->callback_due || !interrupts_enabled) continue;
    }
    // Tested for callback candidates as well, so a suspended thread does not run its callbacks
    // either.
    if (t->suspended) continue;
    if (best == nullptr || t->priority < best->priority ||
        (t->priority == best->priority && t->ready_sequence < best->ready_sequence)) {
      best = t;
    }
  }
  return best;
}

void Kernel::make_ready(ThreadRecord& thread) {
  // Ends any wait the record still describes and joins the end of the order. The object's queue is
  // not touched here, so a thread that is queued must be taken off it separately.
  thread.state = kThreadReady;
  WaitRecord& w = thread.wait;
  w.kind = kWaitNone;
  w.object = 0;
  w.count_or_pattern = 0;
  w.mode = 0;
  w.result_address = 0;
  w.timeout_address = 0;
  w.deadline.reset();
  w.wake_completion = nullptr;
  w.cancel = nullptr;
  w.callbacks = false;
  thread.callback_due = false;
  thread.ready_sequence = ready_sequence_counter++;
}

void Kernel::make_ready_front(ThreadRecord& thread) {
  make_ready(thread);
  // Replaces the number make_ready has just given, so the order of the two lines matters. The
  // front counter runs downwards, which puts the latest arrival ahead of earlier ones.
  thread.ready_sequence = front_sequence_counter_--;
}

void Kernel::save_current(const AllegrexContext& block, u32 state) {
  ThreadRecord* current = current_record_;
  if (current == nullptr) return;
  current->registers = block;
  // Going to ready clears the wait record; another state keeps it, so a waiting thread retains
  // what it waits for.
  if (state == kThreadReady) {
    make_ready(*current);
  } else {
    current->state = state;
  }
}

// The outgoing thread is not saved here. The caller must have stored its registers already,
// because the context is overwritten.
void Kernel::switch_to(AllegrexContext& ctx, ThreadRecord& thread) {
  thread.state = kThreadRunning;
  // A yield belongs to the thread that made it and must not make the incoming one step behind its
  // equals.
  current_yielded_ = false;
  current_uid = thread.uid;
  current_record_ = &thread;
  ctx = thread.registers;
  set_current_guest_thread(thread.uid, thread.name);
  note_phase(thread.name);
  idle_vblank_count = 0;
}

// ---- Return from a handler ----

void Kernel::set_return(AllegrexContext& ctx, u32 value) {
  // The result goes in before anything else, so every copy of the context made below, for an
  // interrupt or a switch, already carries it.
  ctx.gpr[reg::v0] = value;
  ThreadRecord* current = current_record_;
  // Inside a delivery, or with nobody running, no switch or callback may start here. The request
  // is dropped so that it does not cling to a later call.
  if (in_interrupt || current == nullptr) [[unlikely]] {
    callback_wait_request = false;
    return;
  }

  if (!no_busy_clock) {
    const TimePoint t = now();
    // Detects a thread that keeps calling without blocking, such as a polling loop, and lets guest
    // time follow real time for it. Below 100 ms nothing is added and busy_real stays, so short
    // calls add up. 120 ms of real time advances the clock by 120000; 400 ms is capped at 250000
    // and the rest is dropped.
    if (busy_uid == current_uid && busy_block_count == block_count) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(t - busy_real).count();
      if (elapsed >= 100000) {
        busy_real = t;
        advance_clock(clock + std::min<u64>(static_cast<u64>(elapsed), 250000));
        // Timers run ahead of the steps below, so an interrupt or a woken thread they produce is
        // taken up in this same call.
        process_timers();
      }
    } else {
      busy_uid = current_uid;
      busy_block_count = block_count;
      busy_real = t;
    }
  }

  if (callback_wait_request) [[unlikely]] {
    // A CB form that did not wait: the callbacks already notified run now.
    callback_wait_request = false;
    check_callbacks();
  }
  if (interrupts_enabled && !pending_calls.empty()) {
    interrupted_registers = ctx;
    // The guest called the handler as a function, so after the interrupt it continues at the
    // return address, not at the pc of the call.
    interrupted_registers.pc = ctx.gpr[reg::ra];
    interrupted_in_idle = false;
    deliver_interrupt(ctx);
    return;
  }
  if (switching_allowed()) {
    ThreadRecord* best = pick_ready();
    if (best != nullptr && precedes(*best, *current)) {
      // Works on a copy, as the live context is still needed and the saved pc differs from it.
      AllegrexContext saved = ctx;
      saved.pc = ctx.gpr[reg::ra];
      preempt(saved, *best);
      // The caller has been queued by preempt, so the context may now be replaced. If the chosen
      // thread could not be entered, nobody is current and the idle step looks for the next one.
      if (!enter_thread(ctx, *best)) {
        set_current_uid(0);
        idle(ctx);
      }
      return;
    }
    // A yield with nobody to yield to is over.
    current_yielded_ = false;
  }
}

void Kernel::preempt(const AllegrexContext& block, const ThreadRecord& successor) {
  ThreadRecord* current = current_record_;
  if (current == nullptr) return;
  current->registers = block;
  // Preempted by a more urgent thread it stays first among its equals; after
  // yielding it goes behind them.
  if (successor.priority < current->priority && !current_yielded_) {
    make_ready_front(*current);
  } else {
    make_ready(*current);
  }
}

void Kernel::set_return64(AllegrexContext& ctx, u64 value) {
  // The high half must be stored first: set_return may switch threads, and a later write to v1
  // would land in another thread's registers.
  ctx.gpr[reg::v1] = static_cast<u32>(value >> 32);
  set_return(ctx, static_cast<u32>(value));
}

void Kernel::starvation_tick(AllegrexContext& ctx) {
  // A tick inside a delivery or while idle does nothing, so that neither the clock nor the saved
  // interrupt registers are disturbed.
  if (in_interrupt || current_record_ == nullptr) return;
  advance_clock(clock + 1000);
  process_timers();
  if (interrupts_enabled && !pending_calls.empty()) {
    // Unlike in set_return the pc is kept, because the tick interrupts running code and not a
    // finished call.
    interrupted_registers = ctx;
    interrupted_in_idle = false;
    deliver_interrupt(ctx);
    return;
  }
  // No time slicing: only a thread that now precedes the running one (made
  // ready by the timer pass) takes over.
  ThreadRecord* current = current_record_;
  if (switching_allowed() && current != nullptr) {
    ThreadRecord* best = pick_ready();
    if (best != nullptr && precedes(*best, *current)) {
      // Saves the context as it stands, so the thread later resumes exactly where the tick met it.
      preempt(ctx, *best);
      if (!enter_thread(ctx, *best)) {
        set_current_uid(0);
        idle(ctx);
      }
    }
  }
}

}  // namespace tandril
