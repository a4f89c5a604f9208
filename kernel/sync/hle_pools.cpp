// Fixed-size and variable-size pools: their bookkeeping and the
// ThreadManForUser functions over them. A thread that must wait for memory
// parks in the pool's waiter queue; a free serves the queue inside its own
// call, a cancel or delete ends every wait at once, and a waiter that times
// out, is released or terminated leaves the queue, which is served again.

#include "kernel/sync/hle_pools.h"

#include <algorithm>
#include <array>
#include <sstream>

#include "base/hex.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/sync/sync.h"
#include "kernel/threads/kernel.h"

namespace tandril {

// ---- Fixed pools ----

std::optional<u32> Fpl::take_block() {
  // The search starts at next rather than at block 0, so blocks are handed out in rotation. With 4
  // blocks, next = 2 and blocks 0 and 2 in use, it looks at 2, takes 3, sets next to 0 and answers
  // base + 3 * stride. A pool without blocks skips the loop, so the remainder is not taken by
  // zero.
  for (u32 i = 0; i < block_count; ++i) {
    const u32 k = (next + i) % block_count;
    if (!in_use[k]) {
      in_use[k] = true;
      next = (k + 1) % block_count;
      return base + k * stride;
    }
  }
  return std::nullopt;
}

// Takes the address a guest was given back to its block index and clears that block's flag. next
// stays where it is, so a freed block is reused only when the rotation in take_block reaches it
// again.
u32 Fpl::free_block(u32 address) {
  // Any address that is not the start of a block in use (null, a stack
  // address, another pool's block) gets the same answer.
  const u32 offset = address - base;
  // The order of these tests matters: the offset has wrapped when the address lies below base, the
  // stride must be known to be nonzero before the remainder, and the index must be in range before
  // in_use is read. With base 0x1000 and stride 0x20, address 0x1040 is block 2, while 0x1048
  // leaves a remainder of 8 and is refused. A second free of the same block fails on the in_use
  // test.
  if (address < base || stride == 0 || offset % stride != 0 || offset / stride >= block_count ||
      !in_use[offset / stride]) {
    return kErrorUnknownMemoryBlock;
  }
  const u32 k = offset / stride;
  in_use[k] = false;
  return 0;
}

// Counted afresh from the flags, so there is no separate counter to keep in step with take_block
// and free_block.
u32 Fpl::free_block_count() const { return static_cast<u32>(std::count(in_use.begin(), in_use.end(), false)); }

// Works out the spacing of the blocks and the bytes they need together, or answers nothing for a
// shape that cannot be built. An alignment of 0 means 4.
std::optional<FplLayout> fpl_layout(u32 block_size, u32 count, u32 alignment) {
  if (block_size == 0 || count == 0) return std::nullopt;
  if (alignment == 0) alignment = 4;
  // A power of two shares no bit with the number below it: 8 & 7 is 0 and passes, 12 & 11 is 8 and
  // is refused.
  if ((alignment & (alignment - 1)) != 0) return std::nullopt;
  // Rounds the block size up to the alignment: 10 bytes aligned to 8 give (10 + 7) / 8 * 8 = 16.
  // The sums are made in 64 bits so that a large size or count cannot wrap and pass the limit
  // check below as a small total.
  const u64 stride = (u64{block_size} + alignment - 1) / alignment * alignment;
  const u64 total = u64{count} * stride;
  if (total > 0xFFFFFFFFu) return std::nullopt;
  return FplLayout{alignment, static_cast<u32>(stride), static_cast<u32>(total)};
}

// ---- Variable pools ----

std::optional<u32> vpl_allocate(Vpl& pool, u32 size) {
  // The request is rounded up to 8 bytes and the header is added, so a size of 10 takes 16 bytes
  // plus the header. Using 64 bits keeps a size near the 32-bit limit from wrapping to a small
  // need.
  const u64 need = (u64{size} + 7) / 8 * 8 + kVplHeaderSize;
  // Gaps from the top of the pool down: below the previous extent (or the
  // pool's top) and above the next one (or the pool's bottom).
  u64 top = u64{pool.base} + pool.size;
  // The loop runs one step beyond the lowest extent, because rend stands for the gap between that
  // extent and the pool's base. Take a pool at 0x1000 of 0x100 bytes with one extent at 0x10C0 of
  // 0x40 bytes: the first step finds an empty gap at 0x1100, the second a gap of 0xC0 from 0x1000
  // to 0x10C0.
  for (auto it = pool.extents.rbegin();; ++it) {
    const u64 bottom = it == pool.extents.rend() ? u64{pool.base} : u64{it->first} + it->second;
    if (top >= bottom && top - bottom >= need) {
      // The extent is cut from the upper end of the first gap that is large enough, which leaves
      // the rest of that gap in one piece below it. The map key is the start of the header, while
      // the guest gets the address just after it; free_vpl relies on that distance.
      const u32 at = static_cast<u32>(top - need);
      pool.extents[at] = static_cast<u32>(need);
      return at + kVplHeaderSize;
    }
    // This must come before the next line, since rend has no extent to read.
    if (it == pool.extents.rend()) return std::nullopt;
    top = it->first;
  }
}

// Walks the extents upwards by address, which the map's order provides, and measures the room
// before each one and after the last. With base 0x1000, size 0x100 and an extent at 0x1080 of 0x20
// bytes, the gaps are 0x80 and 0x60, so the answer is 0x80. The result still includes the room a
// header would take.
u32 vpl_largest_gap(const Vpl& pool) {
  u32 cursor = pool.base;
  u32 largest = 0;
  for (const auto& [address, length] : pool.extents) {
    largest = std::max(largest, address - cursor);
    cursor = address + length;
  }
  return std::max(largest, pool.base + pool.size - cursor);
}

std::map<i32, Fpl>& fpl_registry() {
  // Built on the first call and kept for the life of the process. A map keeps its elements in
  // place when others are added or removed, so a pointer to a pool stays good until that pool
  // itself is erased.
  static std::map<i32, Fpl> registry;
  return registry;
}

std::map<i32, Vpl>& vpl_registry() {
  static std::map<i32, Vpl> registry;
  return registry;
}

// ---- The guest functions ----

namespace {

constexpr u32 kErrorUnknownFpl = 0x8002019D;
constexpr u32 kErrorUnknownVpl = 0x8002019C;
constexpr u32 kErrorIllegalAttributes = 0x80020191;
// Also the answer for a variable-pool request whose size is out of range.
constexpr u32 kErrorIllegalFplShape = 0x800201B7;
constexpr u32 kFplAttributeMask = 0x41FF;
// Accepts one bit more than the fixed-pool mask, 0x200.
constexpr u32 kVplAttributeMask = 0x43FF;
// Both status sizes end right after the last field that the refer functions fill in: 52 + 4 for a
// fixed pool, 48 + 4 for a variable one.
constexpr u32 kFplStatusSize = 56;
constexpr u32 kVplStatusSize = 52;

// The checks of a pool's creation before anything is read: the name, the
// partition and the attribute bits. 0 when they pass.
u32 check_creation(const AllegrexContext& ctx, u32 no_name_error, u32 attribute_mask) {
  // The first check that fails chooses the answer, so a null name together with illegal attributes
  // reports the name. The caller passes the code for a missing name because the two pool kinds use
  // different ones.
  if (ctx.gpr[reg::a0] == 0) return no_name_error;
  if (const u32 refusal = check_partition(ctx.gpr[reg::a1], false); refusal != 0) return refusal;
  if ((ctx.gpr[reg::a2] & ~attribute_mask) != 0) return kErrorIllegalAttributes;
  return 0;
}

template <typename Pool>
Pool* find_pool(std::map<i32, Pool>& registry, i32 uid) {
  auto it = registry.find(uid);
  return it == registry.end() ? nullptr : &it->second;
}

Fpl* find_fpl(i32 uid) { return find_pool(fpl_registry(), uid); }
Vpl* find_vpl(i32 uid) { return find_pool(vpl_registry(), uid); }

// Deleting a pool ends its waits with 0x800201B5, frees its memory block and
// forgets the uid.
template <typename Registry>
void delete_pool(Registry& registry, u32 unknown_error, AllegrexContext& ctx) {
  const i32 uid = static_cast<i32>(ctx.gpr[reg::a0]);
  auto* pool = find_pool(registry, uid);
  if (pool == nullptr) {
    kernel().set_return(ctx, unknown_error);
    return;
  }
  // The waiters are woken and the memory block is released before the erase, because both the
  // queue and the block's uid live in the pool record. The pool pointer must not be used after the
  // erase.
  kernel().wake_all(pool->waiters, kErrorWaitDeleted);
  kernel().free_memory(pool->memory_block);
  registry.erase(uid);
  kernel().set_return(ctx, 0);
}

// A cancel ends every wait with 0x800201A9 and reports how many there were.
template <typename Pool>
void cancel_pool(Pool* pool, u32 unknown_error, AllegrexContext& ctx) {
  if (pool == nullptr) {
    kernel().set_return(ctx, unknown_error);
    return;
  }
  // Counted before the wake, so the guest is told how many threads were queued when the cancel
  // came. Memory already handed out is not touched, and a null a1 just skips the report.
  const u32 count = static_cast<u32>(pool->waiters.size());
  kernel().wake_all(pool->waiters, kErrorWaitCanceled);
  if (ctx.gpr[reg::a1] != 0) kernel_memory().store32(ctx.gpr[reg::a1], count);
  kernel().set_return(ctx, 0);
}

// The callback that builds the text runs only when sync tracing is on, so the callers' formatting
// costs nothing otherwise. It must therefore not do work that the pool depends on.
void trace_pool(const std::function<void(std::ostringstream&)>& build) {
  if (!trace_sync_enabled()) return;
  std::ostringstream text;
  build(text);
  trace_sync(text.str());
}

// Serves the waiter queue from its front: every waiter whose allocation fits
// gets its memory and its wait ends; the first one that does not fit holds
// back the rest. take answers the address for a waiting thread, or nothing.
template <typename Pool, typename Take>
void serve_waiters(Pool& pool, Take take) {
  while (!pool.waiters.empty()) {
    ThreadRecord* thread = kernel().find_thread(pool.waiters.front());
    // A queue entry whose thread is gone or no longer waiting is dropped before take is called;
    // otherwise memory would be allocated that nobody receives.
    if (thread == nullptr || thread->state != kThreadWaiting) {
      pool.waiters.pop_front();
      continue;
    }
    const std::optional<u32> address = take(*thread);
    // The waiter stays at the front for the next attempt. This relies on take leaving the pool
    // unchanged when it answers nothing, as take_block and vpl_allocate do.
    if (!address) return;
    pool.waiters.pop_front();
    // The address goes to the place the thread named when it made its call, kept in its wait
    // record, and it is written before the thread is woken with result 0.
    store_if(thread->wait.result_address, *address);
    kernel().wake(*thread, 0);
  }
}

// Works from the uid and not from a pool pointer, because it is also run from a wait's cancel
// hook, by which time the pool may have been deleted; then nothing happens. The blocks of a fixed
// pool are all alike, so the thread is not consulted.
void serve_fpl(i32 uid) {
  if (Fpl* pool = find_fpl(uid)) serve_waiters(*pool, [pool](const ThreadRecord&) { return pool->take_block(); });
}

void serve_vpl(i32 uid) {
  if (Vpl* pool = find_vpl(uid)) {
    // The size each thread asked for was put in count_or_pattern by allocate_vpl.
    serve_waiters(*pool, [pool](const ThreadRecord& thread) { return vpl_allocate(*pool, thread.wait.count_or_pattern); });
  }
}

// A waiter that leaves without its memory (time-out, release, termination):
// the queue behind it is served again at once.
template <typename Pool>
void leave_queue(Pool* pool, i32 thread) {
  if (pool == nullptr) return;
  // Removing a thread that is not in the queue changes nothing.
  pool->waiters.erase(std::remove(pool->waiters.begin(), pool->waiters.end(), thread), pool->waiters.end());
}

// Parks the caller in the pool's queue, or answers at once: 0x800201A8 for a
// time-out word holding 0, 0x800201A7 when it cannot wait.
template <typename Pool>
void wait_for_memory(AllegrexContext& ctx, Pool& pool, WaitRecord wait, void (*serve)(i32)) {
  Kernel& k = kernel();
  // Checked before the thread is queued, so this early answer leaves no entry behind. A null
  // time-out address is not read.
  if (wait.timeout_address != 0 && kernel_memory().read32(wait.timeout_address) == 0) {
    k.set_return(ctx, kErrorWaitTimeout);
    return;
  }
  if (k.can_wait()) {
    k.enqueue_current(pool.waiters, (pool.attributes & kAttrPriorityWaiters) != 0);
    // The hook keeps uids and not references, since it runs later, when another thread may be
    // current and the pool may be gone. The kind is copied as well because wait is moved away
    // below.
    const i32 uid = wait.object;
    const i32 thread = k.current_uid;
    const bool fixed = wait.kind == kWaitFpl;
    wait.cancel = [uid, thread, fixed, serve] {
      if (fixed) {
        leave_queue(find_fpl(uid), thread);
      } else {
        leave_queue(find_vpl(uid), thread);
      }
      // Serving again matters because the front waiter holds back the rest: if it wanted 0x1000
      // bytes and times out, a request for 0x20 bytes behind it may fit straight away.
      serve(uid);
    };
  }
  // Also reached when the caller cannot wait. In that case it was not queued and no cancel hook
  // was set.
  k.block(ctx, std::move(wait), 0);
}

// ---- Fixed-pool functions ----

void create_fpl(Runtime& runtime, AllegrexContext& ctx) {
  if (const u32 refusal = check_creation(ctx, kErrorNoMemory, kFplAttributeMask); refusal != 0) {
    kernel().set_return(ctx, refusal);
    return;
  }
  GuestMemory& mem = runtime.memory();
  const std::string name = read_guest_string(mem, ctx.gpr[reg::a0], kKernelNameLength);
  const u32 partition = ctx.gpr[reg::a1];
  const u32 attributes = ctx.gpr[reg::a2];
  const u32 block_size = ctx.gpr[reg::a3];
  const u32 count = ctx.gpr[reg::t0];
  const u32 option = ctx.gpr[reg::t1];
  // The first word of the option block is its size, and the alignment at offset 4 is read only if
  // that size covers it, which takes at least 8 bytes. Otherwise 0 is passed on and fpl_layout
  // turns it into 4.
  const u32 alignment = option != 0 && mem.read32(option) > 7 ? mem.read32(option + 4) : 0;
  trace_pool([&](std::ostringstream& t) {
    t << "[kernel] CreateFpl \"" << name << "\" partition=" << partition << " attr=" << velmora::hex_u32(attributes)
      << " block=" << velmora::hex_u32(block_size) << " count=" << count << " option=" << velmora::hex_u32(option)
      << " align=" << alignment;
  });
  if ((attributes & ~kFplAttributeMask) != 0) {
    kernel().set_return(ctx, kErrorIllegalAttributes);
    return;
  }
  const std::optional<FplLayout> layout = fpl_layout(block_size, count, alignment);
  if (!layout) {
    // A zero block size or count has its own code; an alignment that is not a power of two and a
    // total beyond 32 bits share the other one.
    kernel().set_return(ctx, block_size == 0 || count == 0 ? kErrorIllegalFplShape : kErrorIllegalMemorySize);
    return;
  }
  const bool high = (attributes & kAttrHighMemory) != 0;
  u32 type = high ? kAllocHigh : kAllocLow;
  u32 align_argument = 0;
  // Only alignments above 4 are passed to the allocator, through the aligned allocation types.
  // Smaller ones use the plain types with an argument of 0.
  if (layout->alignment > 4) {
    type = high ? kAllocHighAligned : kAllocLowAligned;
    align_argument = layout->alignment;
  }
  const u32 block = kernel().allocate_memory("fpl:" + name, type, layout->total, align_argument);
  // The allocator answers a uid or an error code in the same word; codes with the top bit set are
  // negative when read as signed.
  if (static_cast<i32>(block) <= 0) {
    kernel().set_return(ctx, kErrorNoMemory);
    return;
  }
  Fpl pool;
  pool.name = name;
  pool.attributes = attributes;
  pool.memory_block = static_cast<i32>(block);
  pool.base = kernel().find_memory_block(pool.memory_block)->address;
  pool.block_size = block_size;
  pool.stride = layout->stride;
  pool.block_count = count;
  // One flag per block: take_block and free_block index this vector with numbers up to block_count
  // - 1.
  pool.in_use.assign(count, false);
  // Mutexes draw their uids from the same counter, so a pool and a mutex do not get the same one.
  const i32 uid = kernel().next_uid++;
  trace_pool([&](std::ostringstream& t) {
    t << "[kernel] fpl " << name << " uid=" << uid << " at " << velmora::hex_u32(pool.base)
      << " bytes=" << velmora::hex_u32(layout->total);
  });
  fpl_registry().emplace(uid, std::move(pool));
  kernel().set_return(ctx, static_cast<u32>(uid));
}

void delete_fpl(Runtime&, AllegrexContext& ctx) { delete_pool(fpl_registry(), kErrorUnknownFpl, ctx); }

void allocate_fpl(AllegrexContext& ctx, bool with_callbacks) {
  // Comes before the pool is looked at, so a caller that is refused waiting is turned away even if
  // a block is free.
  if (kernel().refuse_wait(ctx)) return;
  if (with_callbacks) kernel().begin_callback_wait();
  const i32 uid = static_cast<i32>(ctx.gpr[reg::a0]);
  Fpl* pool = find_fpl(uid);
  if (pool == nullptr) {
    kernel().set_return(ctx, kErrorUnknownFpl);
    return;
  }
  const u32 out = ctx.gpr[reg::a1];
  // A new allocation never overtakes a queued one, even when a block is free.
  if (pool->waiters.empty()) {
    if (std::optional<u32> address = pool->take_block()) {
      store_if(out, *address);
      trace_pool(
          [&](std::ostringstream& t) { t << "[kernel] AllocateFpl " << uid << " -> " << velmora::hex_u32(*address); });
      kernel().set_return(ctx, 0);
      return;
    }
  }
  trace_pool([&](std::ostringstream& t) { t << "[kernel] AllocateFpl " << uid << " waits"; });
  WaitRecord wait;
  wait.kind = kWaitFpl;
  wait.object = uid;
  // Kept for serve_waiters, which writes the block's address here if the wait ends with memory.
  wait.result_address = out;
  wait.timeout_address = ctx.gpr[reg::a2];
  wait_for_memory(ctx, *pool, std::move(wait), serve_fpl);
}

void try_allocate_fpl(Runtime&, AllegrexContext& ctx) {
  Fpl* pool = find_fpl(static_cast<i32>(ctx.gpr[reg::a0]));
  if (pool == nullptr) {
    kernel().set_return(ctx, kErrorUnknownFpl);
    return;
  }
  std::optional<u32> address;
  // While threads are queued, a poll is told there is no memory instead of taking a block ahead of
  // them.
  if (pool->waiters.empty()) address = pool->take_block();
  if (!address) {
    kernel().set_return(ctx, kErrorNoMemory);
    return;
  }
  store_if(ctx.gpr[reg::a1], *address);
  kernel().set_return(ctx, 0);
}

// The freed block goes to the first waiter at once.
void free_fpl(Runtime&, AllegrexContext& ctx) {
  const i32 uid = static_cast<i32>(ctx.gpr[reg::a0]);
  Fpl* pool = find_fpl(uid);
  if (pool == nullptr) {
    kernel().set_return(ctx, kErrorUnknownFpl);
    return;
  }
  const u32 result = pool->free_block(ctx.gpr[reg::a1]);
  // Only a successful free can help a waiter, so a refused address leaves the queue alone.
  if (result == 0) serve_fpl(uid);
  kernel().set_return(ctx, result);
}

void cancel_fpl(Runtime&, AllegrexContext& ctx) {
  cancel_pool(find_fpl(static_cast<i32>(ctx.gpr[reg::a0])), kErrorUnknownFpl, ctx);
}

void refer_fpl_status(Runtime& runtime, AllegrexContext& ctx) {
  Fpl* pool = find_fpl(static_cast<i32>(ctx.gpr[reg::a0]));
  if (pool == nullptr) {
    kernel().set_return(ctx, kErrorUnknownFpl);
    return;
  }
  const u32 address = ctx.gpr[reg::a1];
  // With a null address nothing is written, yet the call still succeeds for a known pool.
  if (address != 0) {
    // The record starts out as zeros, so a short name is padded with them. The name begins at byte
    // 4 and the next field at byte 36, so the copied name must stay within 32 bytes.
    std::array<u8, kFplStatusSize> record{};
    for (u32 i = 0; i < kKernelNameLength && i < pool->name.size(); ++i) record[4 + i] = static_cast<u8>(pool->name[i]);
    put_le32(&record[36], pool->attributes);
    put_le32(&record[40], pool->block_size);
    put_le32(&record[44], pool->block_count);
    put_le32(&record[48], pool->free_block_count());
    put_le32(&record[52], static_cast<u32>(pool->waiters.size()));
    write_status_record(runtime.memory(), address, record.data(), kFplStatusSize);
  }
  kernel().set_return(ctx, 0);
}

// ---- Variable-pool functions ----

void create_vpl(Runtime& runtime, AllegrexContext& ctx) {
  if (const u32 refusal = check_creation(ctx, kErrorNoName, kVplAttributeMask); refusal != 0) {
    kernel().set_return(ctx, refusal);
    return;
  }
  const u32 attributes = ctx.gpr[reg::a2];
  const u32 asked = ctx.gpr[reg::a3];
  // The pool's bookkeeping takes 0x20 bytes of the size asked for.
  const u32 rounded = static_cast<i32>(asked) > 0 ? ((asked + 7) & ~u32{7}) : 0;
  if (static_cast<i32>(asked) <= 0 || rounded <= kVplBookkeepingSize) {
    kernel().set_return(ctx, kErrorIllegalMemorySize);
    return;
  }
  const std::string name = read_guest_string(runtime.memory(), ctx.gpr[reg::a0], kKernelNameLength);
  const u32 type = (attributes & kAttrHighMemory) != 0 ? kAllocHigh : kAllocLow;
  const u32 block = kernel().allocate_memory("vpl:" + name, type, rounded, 0);
  if (static_cast<i32>(block) <= 0) {
    // The allocator's own code is passed on here, whereas create_fpl answers kErrorNoMemory for
    // any failure.
    kernel().set_return(ctx, block);
    return;
  }
  Vpl pool;
  pool.name = name;
  pool.attributes = attributes;
  pool.memory_block = static_cast<i32>(block);
  // The base skips the bookkeeping bytes and the size leaves them out, so vpl_allocate cannot hand
  // them to the guest.
  pool.base = kernel().find_memory_block(pool.memory_block)->address + kVplBookkeepingSize;
  pool.size = rounded - kVplBookkeepingSize;
  const i32 uid = kernel().next_uid++;
  trace_pool([&](std::ostringstream& t) {
    t << "[kernel] vpl " << name << " size=" << velmora::hex_u32(asked) << " at " << velmora::hex_u32(pool.base)
      << " uid=" << uid;
  });
  vpl_registry().emplace(uid, std::move(pool));
  kernel().set_return(ctx, static_cast<u32>(uid));
}

void delete_vpl(Runtime&, AllegrexContext& ctx) { delete_pool(vpl_registry(), kErrorUnknownVpl, ctx); }

// The pool, or nothing after setting the refusal for an unknown uid or a
// size outside 1 .. pool size - 1.
Vpl* vpl_for_allocation(AllegrexContext& ctx, i32 uid, u32 size) {
  Vpl* pool = find_vpl(uid);
  if (pool == nullptr) {
    kernel().set_return(ctx, kErrorUnknownVpl);
    return nullptr;
  }
  // The size is compared as the guest gave it, before vpl_allocate rounds it and adds the header.
  if (size == 0 || size >= pool->size) {
    kernel().set_return(ctx, kErrorIllegalFplShape);
    return nullptr;
  }
  return pool;
}

void allocate_vpl(AllegrexContext& ctx, bool with_callbacks) {
  if (kernel().refuse_wait(ctx)) return;
  if (with_callbacks) kernel().begin_callback_wait();
  const i32 uid = static_cast<i32>(ctx.gpr[reg::a0]);
  const u32 size = ctx.gpr[reg::a1];
  const u32 out = ctx.gpr[reg::a2];
  Vpl* pool = vpl_for_allocation(ctx, uid, size);
  if (pool == nullptr) return;
  // A fitting request never jumps ahead of an earlier waiter.
  if (pool->waiters.empty()) {
    if (std::optional<u32> address = vpl_allocate(*pool, size)) {
      store_if(out, *address);
      kernel().set_return(ctx, 0);
      return;
    }
  }
  WaitRecord wait;
  wait.kind = kWaitVpl;
  wait.object = uid;
  // serve_vpl reads the size from here when it retries the request, so it has to be set before the
  // thread is parked.
  wait.count_or_pattern = size;
  wait.result_address = out;
  wait.timeout_address = ctx.gpr[reg::a3];
  wait_for_memory(ctx, *pool, std::move(wait), serve_vpl);
}

void try_allocate_vpl(Runtime&, AllegrexContext& ctx) {
  const u32 size = ctx.gpr[reg::a1];
  Vpl* pool = vpl_for_allocation(ctx, static_cast<i32>(ctx.gpr[reg::a0]), size);
  if (pool == nullptr) return;
  std::optional<u32> address;
  // Both a queue with waiters and a lack of a large enough gap end in the same no-memory answer.
  if (pool->waiters.empty()) address = vpl_allocate(*pool, size);
  if (!address) {
    kernel().set_return(ctx, kErrorNoMemory);
    return;
  }
  store_if(ctx.gpr[reg::a2], *address);
  kernel().set_return(ctx, 0);
}

// The freed room goes to the waiters at once, in queue order.
void free_vpl(Runtime&, AllegrexContext& ctx) {
  const i32 uid = static_cast<i32>(ctx.gpr[reg::a0]);
  Vpl* pool = find_vpl(uid);
  if (pool == nullptr) {
    kernel().set_return(ctx, kErrorUnknownVpl);
    return;
  }
  // Any address that is not one handed out by this pool (null, a stack
  // address, another pool's extent) is refused alike.
  const u32 address = ctx.gpr[reg::a1];
  // Undoes the step over the header made by vpl_allocate. The lookup is exact, so an address
  // inside an allocation does not match.
  auto it = pool->extents.find(address - kVplHeaderSize);
  if (it == pool->extents.end()) {
    kernel().set_return(ctx, kErrorUnknownMemoryBlock);
    return;
  }
  // Erasing the extent is the whole free: gaps are worked out from the extents that remain, so
  // neighbouring free room joins up without a merge step.
  pool->extents.erase(it);
  serve_vpl(uid);
  kernel().set_return(ctx, 0);
}

void cancel_vpl(Runtime&, AllegrexContext& ctx) {
  cancel_pool(find_vpl(static_cast<i32>(ctx.gpr[reg::a0])), kErrorUnknownVpl, ctx);
}

void refer_vpl_status(Runtime& runtime, AllegrexContext& ctx) {
  Vpl* pool = find_vpl(static_cast<i32>(ctx.gpr[reg::a0]));
  if (pool == nullptr) {
    kernel().set_return(ctx, kErrorUnknownVpl);
    return;
  }
  const u32 address = ctx.gpr[reg::a1];
  if (address != 0) {
    std::array<u8, kVplStatusSize> record{};
    for (u32 i = 0; i < kKernelNameLength && i < pool->name.size(); ++i) record[4 + i] = static_cast<u8>(pool->name[i]);
    const u32 gap = vpl_largest_gap(*pool);
    put_le32(&record[36], pool->attributes);
    put_le32(&record[40], pool->size);
    // Reports the largest gap less the header that an allocation there would need. A gap no larger
    // than a header counts as 0, which also keeps the subtraction from wrapping.
    put_le32(&record[44], gap > kVplHeaderSize ? gap - kVplHeaderSize : 0);
    put_le32(&record[48], static_cast<u32>(pool->waiters.size()));
    write_status_record(runtime.memory(), address, record.data(), kVplStatusSize);
  }
  kernel().set_return(ctx, 0);
}

}  // namespace

void register_vpls(HleRegistrar& registrar) {
  registrar.bind(kThreadManModule, "sceKernelCreateVpl", create_vpl);
  registrar.bind(kThreadManModule, "sceKernelDeleteVpl", delete_vpl);
  // The plain and CB names share one function and differ only in the flag; the lambdas fit it to
  // the signature that bind is given elsewhere.
  registrar.bind(kThreadManModule, "sceKernelAllocateVpl",
                 [](Runtime&, AllegrexContext& ctx) { allocate_vpl(ctx, false); });
  registrar.bind(kThreadManModule, "sceKernelAllocateVplCB",
                 [](Runtime&, AllegrexContext& ctx) { allocate_vpl(ctx, true); });
  registrar.bind(kThreadManModule, "sceKernelTryAllocateVpl", try_allocate_vpl);
  registrar.bind(kThreadManModule, "sceKernelFreeVpl", free_vpl);
  registrar.bind(kThreadManModule, "sceKernelCancelVpl", cancel_vpl);
  registrar.bind(kThreadManModule, "sceKernelReferVplStatus", refer_vpl_status);
}

void register_fpls(HleRegistrar& registrar) {
  registrar.bind(kThreadManModule, "sceKernelCreateFpl", create_fpl);
  registrar.bind(kThreadManModule, "sceKernelDeleteFpl", delete_fpl);
  registrar.bind(kThreadManModule, "sceKernelAllocateFpl",
                 [](Runtime&, AllegrexContext& ctx) { allocate_fpl(ctx, false); });
  registrar.bind(kThreadManModule, "sceKernelAllocateFplCB",
                 [](Runtime&, AllegrexContext& ctx) { allocate_fpl(ctx, true); });
  registrar.bind(kThreadManModule, "sceKernelTryAllocateFpl", try_allocate_fpl);
  registrar.bind(kThreadManModule, "sceKernelFreeFpl", free_fpl);
  registrar.bind(kThreadManModule, "sceKernelCancelFpl", cancel_fpl);
  registrar.bind(kThreadManModule, "sceKernelReferFplStatus", refer_fpl_status);
}

}  // namespace tandril
