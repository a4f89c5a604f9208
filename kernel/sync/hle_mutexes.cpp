// Kernel mutexes and lightweight mutexes. Both are Mutex records of the
// kernel; a lightweight mutex is found through the guest address of the
// game's work area, and every change made through that address is mirrored
// into the work area. The record is the state: the work area is never read.

#include <climits>
#include <cstdint>
#include <map>
#include <optional>

#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/sync/sync.h"
#include "kernel/threads/kernel.h"

namespace tandril {

namespace {

constexpr u32 kErrorUnknownMutex = 0x800201C3;
constexpr u32 kErrorMutexLocked = 0x800201C4;
constexpr u32 kErrorMutexNotOwner = 0x800201C5;
constexpr u32 kErrorMutexUnlockUnderflow = 0x800201C7;
constexpr u32 kErrorMutexRecursive = 0x800201C8;

constexpr u32 kAttrRecursive = 0x200;
// Lightweight mutexes answer some refusals with codes of their own; an
// unlock count above the held count gets the ordinary mutex's code.
constexpr u32 kErrorUnknownLwMutex = 0x800201CA;
constexpr u32 kErrorLwMutexUnlocked = 0x800201CC;
constexpr u32 kErrorLwMutexRecursive = 0x800201CF;
constexpr u32 kWorkAreaSize = 32;
constexpr const char* kLibraryModule = "Kernel_Library";

// Work-area offsets.
constexpr u32 kAreaCount = 0;
constexpr u32 kAreaOwner = 4;
constexpr u32 kAreaAttributes = 8;
constexpr u32 kAreaWaiters = 12;
constexpr u32 kAreaUid = 16;

// The uid of the calling thread (0 when there is none).
i32 caller() {
  const ThreadRecord* thread = kernel().current_thread();
  return thread != nullptr ? thread->uid : 0;
}

Mutex* find_mutex(i32 uid) {
  auto it = kernel().mutexes.find(uid);
  return it == kernel().mutexes.end() ? nullptr : &it->second;
}

// Work-area address to the uid of its mutex, for the whole process.
std::map<u32, i32>& lw_mutex_addresses() {
  static std::map<u32, i32> addresses;
  return addresses;
}

struct FoundMutex {
  i32 uid = 0;
  Mutex* mutex = nullptr;
};

std::optional<FoundMutex> find_lw_mutex(u32 work_area) {
  auto it = lw_mutex_addresses().find(work_area);
  if (it == lw_mutex_addresses().end()) return std::nullopt;
  Mutex* mutex = find_mutex(it->second);
  if (mutex == nullptr) return std::nullopt;
  return FoundMutex{it->second, mutex};
}

void write_lw_mutex_work_area(GuestMemory& memory, u32 work_area, const Mutex& mutex) {
  memory.store32(work_area + kAreaCount, static_cast<u32>(mutex.lock_count));
  memory.store32(work_area + kAreaOwner, static_cast<u32>(mutex.owner));
  memory.store32(work_area + kAreaWaiters, static_cast<u32>(mutex.waiters.size()));
}

// Whether count is a lock count the mutex accepts: positive, and exactly 1
// unless the owner may lock again (attribute 0x200).
bool legal_lock_count(u32 attributes, i32 count) {
  return count > 0 && (count == 1 || (attributes & kAttrRecursive) != 0);
}

// Whether count may start a mutex: 0 (free) or a legal lock count.
bool legal_initial_count(u32 attributes, i32 count) { return count == 0 || legal_lock_count(attributes, count); }

// A new mutex; the caller owns it when the initial count is positive.
i32 create(const std::string& name, u32 attributes, i32 initial_count) {
  Mutex mutex;
  mutex.name = name;
  mutex.attributes = attributes;
  mutex.lock_count = initial_count;
  mutex.owner = initial_count > 0 ? caller() : 0;
  const i32 uid = kernel().next_uid++;
  kernel().mutexes.emplace(uid, std::move(mutex));
  return uid;
}

// The lock rules up to the wait: the result, or nothing when another thread
// holds the mutex. The count is already known to be legal.
std::optional<u32> try_lock(Mutex& mutex, i32 count) {
  if (mutex.lock_count == 0) {
    mutex.owner = caller();
    mutex.lock_count = count;
    return 0;
  }
  if (mutex.owner == caller()) {
    if ((mutex.attributes & kAttrRecursive) == 0) return kErrorMutexRecursive;
    // The count never wraps: a lock that would take it past the largest
    // count is refused.
    if (i64{mutex.lock_count} + count > INT32_MAX) return kErrorIllegalCount;
    mutex.lock_count += count;
    return 0;
  }
  return std::nullopt;
}

WaitRecord mutex_wait(i32 uid, i32 count, u32 timeout_address) {
  WaitRecord wait;
  wait.kind = kWaitMutex;
  wait.object = uid;
  wait.count_or_pattern = static_cast<u32>(count);
  wait.timeout_address = timeout_address;
  return wait;
}

// Queues the calling thread when it can wait: by priority with attribute
// 0x100.
void enqueue(Mutex& mutex) {
  if (kernel().can_wait()) kernel().enqueue_current(mutex.waiters, (mutex.attributes & kAttrPriorityWaiters) != 0);
}

// Takes count off the lock; the last unlock frees the mutex and hands it to
// the first waiting thread.
void release(i32 uid, Mutex& mutex, i32 count) {
  mutex.lock_count -= count;
  if (mutex.lock_count == 0) {
    mutex.owner = 0;
    kernel().hand_over_mutex(uid);
  }
}

// ---- Mutexes ----

void create_mutex(Runtime& runtime, AllegrexContext& ctx) {
  if (!legal_initial_count(ctx.gpr[reg::a1], arg_i32(ctx, reg::a2))) {
    kernel().set_return(ctx, kErrorIllegalCount);
    return;
  }
  const std::string name = read_guest_string(runtime.memory(), ctx.gpr[reg::a0], kKernelNameLength);
  const i32 uid = create(name, ctx.gpr[reg::a1], arg_i32(ctx, reg::a2));
  kernel().set_return(ctx, static_cast<u32>(uid));
}

void delete_mutex(Runtime&, AllegrexContext& ctx) {
  const i32 uid = arg_i32(ctx, reg::a0);
  Mutex* mutex = find_mutex(uid);
  if (mutex == nullptr) {
    kernel().set_return(ctx, kErrorUnknownMutex);
    return;
  }
  kernel().wake_all(mutex->waiters, kErrorWaitDeleted);
  kernel().mutexes.erase(uid);
  kernel().set_return(ctx, 0);
}

void lock_mutex(AllegrexContext& ctx, bool may_wait) {
  if (may_wait && kernel().refuse_wait(ctx)) return;
  const i32 uid = arg_i32(ctx, reg::a0);
  const i32 count = arg_i32(ctx, reg::a1);
  Mutex* mutex = find_mutex(uid);
  if (mutex == nullptr) {
    kernel().set_return(ctx, kErrorUnknownMutex);
    return;
  }
  if (!legal_lock_count(mutex->attributes, count)) {
    kernel().set_return(ctx, kErrorIllegalCount);
    return;
  }
  if (const std::optional<u32> result = try_lock(*mutex, count)) {
    kernel().set_return(ctx, *result);
    return;
  }
  if (!may_wait) {
    kernel().set_return(ctx, kErrorMutexLocked);
    return;
  }
  enqueue(*mutex);
  kernel().block(ctx, mutex_wait(uid, count, ctx.gpr[reg::a2]), 0);
}

void unlock_mutex(Runtime&, AllegrexContext& ctx) {
  const i32 uid = arg_i32(ctx, reg::a0);
  const i32 count = arg_i32(ctx, reg::a1);
  Mutex* mutex = find_mutex(uid);
  if (mutex == nullptr) {
    kernel().set_return(ctx, kErrorUnknownMutex);
    return;
  }
  if (count <= 0) {
    kernel().set_return(ctx, kErrorIllegalCount);
    return;
  }
  if (mutex->lock_count == 0 || mutex->owner != caller()) {
    kernel().set_return(ctx, kErrorMutexNotOwner);
    return;
  }
  if (mutex->lock_count < count) {
    kernel().set_return(ctx, kErrorMutexUnlockUnderflow);
    return;
  }
  release(uid, *mutex, count);
  kernel().set_return(ctx, 0);
}

// ---- Lightweight mutexes ----

// A work-area pointer outside guest memory is refused before anything else.
bool refuse_work_area(AllegrexContext& ctx, u32 work_area) {
  if (work_area != 0 && guest_range_valid(work_area, kWorkAreaSize)) return false;
  kernel().set_return(ctx, kErrorIllegalAddress);
  return true;
}

void create_lw_mutex(Runtime& runtime, AllegrexContext& ctx) {
  const u32 work_area = ctx.gpr[reg::a0];
  if (refuse_work_area(ctx, work_area)) return;
  const u32 attributes = ctx.gpr[reg::a2];
  if (!legal_initial_count(attributes, arg_i32(ctx, reg::a3))) {
    kernel().set_return(ctx, kErrorIllegalCount);
    return;
  }
  const std::string name = read_guest_string(runtime.memory(), ctx.gpr[reg::a1], kKernelNameLength);
  const i32 uid = create(name, attributes, arg_i32(ctx, reg::a3));
  lw_mutex_addresses()[work_area] = uid;
  GuestMemory& memory = runtime.memory();
  memory.store32(work_area + kAreaAttributes, attributes);
  memory.store32(work_area + kAreaUid, static_cast<u32>(uid));
  write_lw_mutex_work_area(memory, work_area, *find_mutex(uid));
  kernel().set_return(ctx, 0);
}

void delete_lw_mutex(Runtime&, AllegrexContext& ctx) {
  const u32 work_area = ctx.gpr[reg::a0];
  if (refuse_work_area(ctx, work_area)) return;
  const std::optional<FoundMutex> found = find_lw_mutex(work_area);
  if (!found) {
    kernel().set_return(ctx, kErrorUnknownLwMutex);
    return;
  }
  kernel().wake_all(found->mutex->waiters, kErrorWaitDeleted);
  kernel().mutexes.erase(found->uid);
  lw_mutex_addresses().erase(work_area);
  kernel().set_return(ctx, 0);
}

void lock_lw_mutex(Runtime& runtime, AllegrexContext& ctx) {
  if (kernel().refuse_wait(ctx)) return;
  const u32 work_area = ctx.gpr[reg::a0];
  const i32 count = arg_i32(ctx, reg::a1);
  if (refuse_work_area(ctx, work_area)) return;
  const std::optional<FoundMutex> found = find_lw_mutex(work_area);
  if (!found) {
    kernel().set_return(ctx, kErrorUnknownLwMutex);
    return;
  }
  if (!legal_lock_count(found->mutex->attributes, count)) {
    kernel().set_return(ctx, kErrorIllegalCount);
    return;
  }
  Mutex& mutex = *found->mutex;
  if (const std::optional<u32> result = try_lock(mutex, count)) {
    if (*result == 0) write_lw_mutex_work_area(runtime.memory(), work_area, mutex);
    kernel().set_return(ctx, *result == kErrorMutexRecursive ? kErrorLwMutexRecursive : *result);
    return;
  }
  enqueue(mutex);
  write_lw_mutex_work_area(runtime.memory(), work_area, mutex);
  kernel().block(ctx, mutex_wait(found->uid, count, ctx.gpr[reg::a2]), 0);
}

void unlock_lw_mutex(Runtime& runtime, AllegrexContext& ctx) {
  const u32 work_area = ctx.gpr[reg::a0];
  const i32 count = arg_i32(ctx, reg::a1);
  if (refuse_work_area(ctx, work_area)) return;
  const std::optional<FoundMutex> found = find_lw_mutex(work_area);
  if (!found) {
    kernel().set_return(ctx, kErrorUnknownLwMutex);
    return;
  }
  if (count <= 0) {
    kernel().set_return(ctx, kErrorIllegalCount);
    return;
  }
  Mutex& mutex = *found->mutex;
  // Unlike an ordinary mutex, the owner is not compared with the caller.
  if (mutex.lock_count == 0) {
    kernel().set_return(ctx, kErrorLwMutexUnlocked);
    return;
  }
  if (mutex.lock_count < count) {
    kernel().set_return(ctx, kErrorMutexUnlockUnderflow);
    return;
  }
  release(found->uid, mutex, count);
  write_lw_mutex_work_area(runtime.memory(), work_area, mutex);
  kernel().set_return(ctx, 0);
}

}  // namespace

void register_mutexes(HleRegistrar& registrar) {
  registrar.bind(kThreadManModule, "sceKernelCreateMutex", create_mutex);
  registrar.bind(kThreadManModule, "sceKernelDeleteMutex", delete_mutex);
  registrar.bind(kThreadManModule, "sceKernelLockMutex", [](Runtime&, AllegrexContext& ctx) { lock_mutex(ctx, true); });
  registrar.bind(kThreadManModule, "sceKernelTryLockMutex",
                 [](Runtime&, AllegrexContext& ctx) { lock_mutex(ctx, false); });
  registrar.bind(kThreadManModule, "sceKernelUnlockMutex", unlock_mutex);
}

void register_lightweight_mutexes(HleRegistrar& registrar) {
  registrar.bind(kThreadManModule, "sceKernelCreateLwMutex", create_lw_mutex);
  registrar.bind(kThreadManModule, "sceKernelDeleteLwMutex", delete_lw_mutex);
  registrar.bind(kLibraryModule, "sceKernelLockLwMutex", lock_lw_mutex);
  registrar.bind(kLibraryModule, "sceKernelLockLwMutexCB", [](Runtime& runtime, AllegrexContext& ctx) {
    if (kernel().refuse_wait(ctx)) return;
    kernel().begin_callback_wait();
    lock_lw_mutex(runtime, ctx);
  });
  registrar.bind(kLibraryModule, "sceKernelUnlockLwMutex", unlock_lw_mutex);
}

void reset_lightweight_mutexes() { lw_mutex_addresses().clear(); }
}  // namespace tandril
