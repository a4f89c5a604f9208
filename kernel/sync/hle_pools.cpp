// Fixed-size and variable-size pools: their bookkeeping and the
// ThreadManForUser functions over them. A thread that must wait for memory
// waits through a host wait whose poll retries the allocation at every timer
// pass; a waiter that is released or terminated leaves the pool's waiters.

#include "kernel/sync/hle_pools.h"

#include <algorithm>
#include <memory>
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
  for (u32 k = 0; k < block_count; ++k) {
    if (!in_use[k]) {
      in_use[k] = true;
      return base + k * stride;
    }
  }
  return std::nullopt;
}

u32 Fpl::free_block(u32 address) {
  const u32 offset = address - base;
  if (address < base || stride == 0 || offset % stride != 0) return kErrorUnknownMemoryBlock;
  const u32 k = offset / stride;
  if (k >= block_count || !in_use[k]) return kErrorUnknownMemoryBlock;
  in_use[k] = false;
  return 0;
}

u32 Fpl::free_block_count() const { return static_cast<u32>(std::count(in_use.begin(), in_use.end(), false)); }

u64 Fpl::enqueue_ticket() {
  const u64 ticket = next_ticket++;
  tickets.push_back(ticket);
  return ticket;
}

bool Fpl::is_first_ticket(u64 ticket) const { return !tickets.empty() && tickets.front() == ticket; }

void Fpl::drop_ticket(u64 ticket) {
  auto it = std::find(tickets.begin(), tickets.end(), ticket);
  if (it != tickets.end()) tickets.erase(it);
}

u32 Fpl::cancel_waiters() {
  const u32 count = static_cast<u32>(tickets.size());
  tickets.clear();
  ++generation;
  return count;
}

std::optional<FplLayout> fpl_layout(u32 block_size, u32 count, u32 alignment) {
  if (block_size == 0 || count == 0) return std::nullopt;
  if (alignment == 0) alignment = 4;
  if ((alignment & (alignment - 1)) != 0) return std::nullopt;
  const u64 stride = (u64{block_size} + alignment - 1) / alignment * alignment;
  const u64 total = u64{count} * stride;
  if (total > 0xFFFFFFFFu) return std::nullopt;
  return FplLayout{alignment, static_cast<u32>(stride), static_cast<u32>(total)};
}

// ---- Variable pools ----

std::optional<u32> vpl_allocate(Vpl& pool, u32 size) {
  const u64 need = (u64{size} + 7) / 8 * 8 + kVplHeaderSize;
  u32 cursor = pool.base;
  bool found = false;
  for (const auto& [address, length] : pool.extents) {
    if (u64{static_cast<u32>(address - cursor)} >= need) {
      found = true;
      break;
    }
    cursor = address + length;
  }
  if (!found && u64{static_cast<u32>(pool.base + pool.size - cursor)} < need) return std::nullopt;
  pool.extents[cursor] = static_cast<u32>(need);
  return cursor + kVplHeaderSize;
}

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
constexpr u32 kErrorIllegalFplShape = 0x800201B7;
constexpr u32 kErrorWaitCanceled = 0x800201A9;
constexpr u32 kErrorWaitDeleted = 0x800201B5;
constexpr u32 kAttrHighMemory = 0x4000;
constexpr u32 kAttrPriorityWaiters = 0x100;
constexpr u32 kFplAttributeMask = kAttrHighMemory | kAttrPriorityWaiters;
constexpr u32 kNameLimit = 32;
constexpr const char* kModule = "ThreadManForUser";

Kernel& kernel() { return Kernel::instance(); }
GuestMemory& memory() { return kernel().runtime->memory(); }

template <typename Pool>
Pool* find_pool(std::map<i32, Pool>& registry, i32 uid) {
  auto it = registry.find(uid);
  return it == registry.end() ? nullptr : &it->second;
}

Fpl* find_fpl(i32 uid) { return find_pool(fpl_registry(), uid); }
Vpl* find_vpl(i32 uid) { return find_pool(vpl_registry(), uid); }

// Deleting a pool frees its memory block and forgets the uid.
template <typename Registry>
void delete_pool(Registry& registry, u32 unknown_error, AllegrexContext& ctx) {
  const i32 uid = static_cast<i32>(ctx.gpr[reg::a0]);
  auto* pool = find_pool(registry, uid);
  if (pool == nullptr) {
    kernel().set_return(ctx, unknown_error);
    return;
  }
  kernel().free_memory(pool->memory_block);
  registry.erase(uid);
  kernel().set_return(ctx, 0);
}

void store_if(u32 address, u32 value) {
  if (address != 0) memory().store32(address, value);
}

void trace(const std::function<void(std::ostringstream&)>& build) {
  if (!trace_sync_enabled()) return;
  std::ostringstream text;
  build(text);
  trace_sync(text.str());
}

// One waiting allocation. open is cleared once the wait has settled; until
// then the pool counts the waiter (an Fpl by its ticket, a Vpl in its waiting
// count).
struct PoolWait {
  i32 uid = 0;
  u64 ticket = 0;  // fixed pools only
  u64 generation = 0;
  bool open = true;
};

// Takes a waiter out of the pool when its wait ends without an answer
// (released, terminated) or never parked. A cancel or a delete has already
// let go of it.
void withdraw_fpl(PoolWait& wait) {
  if (!wait.open) return;
  wait.open = false;
  Fpl* pool = find_fpl(wait.uid);
  if (pool != nullptr && pool->generation == wait.generation) pool->drop_ticket(wait.ticket);
}

void withdraw_vpl(PoolWait& wait) {
  if (!wait.open) return;
  wait.open = false;
  Vpl* pool = find_vpl(wait.uid);
  if (pool != nullptr && pool->generation == wait.generation && pool->waiting > 0) --pool->waiting;
}

void wait_for_memory(AllegrexContext& ctx, const std::shared_ptr<PoolWait>& state, u32 timeout_address,
                     WakeCompletion completion, void (*withdraw)(PoolWait&)) {
  Kernel& k = kernel();
  const bool can_park = k.current_thread() != nullptr && !k.in_interrupt;
  std::optional<u64> timeout;
  if (timeout_address != 0) timeout = memory().read32(timeout_address);
  k.wait_host(ctx, timeout, std::move(completion), [state, withdraw] { withdraw(*state); });
  if (!can_park) withdraw(*state);
}

// ---- Fixed-pool functions ----

void create_fpl(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& mem = runtime.memory();
  const std::string name = read_guest_string(mem, ctx.gpr[reg::a0], kNameLimit);
  const u32 partition = ctx.gpr[reg::a1];
  const u32 attributes = ctx.gpr[reg::a2];
  const u32 block_size = ctx.gpr[reg::a3];
  const u32 count = ctx.gpr[reg::t0];
  const u32 option = ctx.gpr[reg::t1];
  const u32 alignment = option != 0 && mem.read32(option) > 7 ? mem.read32(option + 4) : 0;
  trace([&](std::ostringstream& t) {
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
    kernel().set_return(ctx, block_size == 0 || count == 0 ? kErrorIllegalFplShape : kErrorIllegalMemorySize);
    return;
  }
  if ((attributes & kAttrPriorityWaiters) != 0) {
    note_once("fpl-priority", "[kernel] an Fpl asks for waiters by priority; they are served in order");
  }
  const bool high = (attributes & kAttrHighMemory) != 0;
  u32 type = high ? kAllocHigh : kAllocLow;
  u32 align_argument = 0;
  if (layout->alignment > 4) {
    type = high ? kAllocHighAligned : kAllocLowAligned;
    align_argument = layout->alignment;
  }
  const u32 block = kernel().allocate_memory("fpl:" + name, type, layout->total, align_argument);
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
  pool.in_use.assign(count, false);
  const i32 uid = kernel().next_uid++;
  trace([&](std::ostringstream& t) {
    t << "[kernel] fpl " << name << " uid=" << uid << " at " << velmora::hex_u32(pool.base)
      << " bytes=" << velmora::hex_u32(layout->total);
  });
  fpl_registry().emplace(uid, std::move(pool));
  kernel().set_return(ctx, static_cast<u32>(uid));
}

void delete_fpl(Runtime&, AllegrexContext& ctx) { delete_pool(fpl_registry(), kErrorUnknownFpl, ctx); }

void allocate_fpl(Runtime&, AllegrexContext& ctx) {
  const i32 uid = static_cast<i32>(ctx.gpr[reg::a0]);
  Fpl* pool = find_fpl(uid);
  if (pool == nullptr) {
    kernel().set_return(ctx, kErrorUnknownFpl);
    return;
  }
  const u32 out = ctx.gpr[reg::a1];
  const u32 timeout_address = ctx.gpr[reg::a2];
  if (pool->tickets.empty()) {
    if (std::optional<u32> address = pool->take_block()) {
      store_if(out, *address);
      trace(
          [&](std::ostringstream& t) { t << "[kernel] AllocateFpl " << uid << " -> " << velmora::hex_u32(*address); });
      kernel().set_return(ctx, 0);
      return;
    }
  }
  auto state = std::make_shared<PoolWait>();
  state->uid = uid;
  state->ticket = pool->enqueue_ticket();
  state->generation = pool->generation;
  trace([&](std::ostringstream& t) { t << "[kernel] AllocateFpl " << uid << " waits"; });
  auto completion = [state, out, timeout_address](bool timed_out) -> std::optional<unsigned> {
    Fpl* p = find_fpl(state->uid);
    if (p == nullptr) {
      state->open = false;
      return kErrorWaitDeleted;
    }
    if (p->generation != state->generation) {
      state->open = false;
      return kErrorWaitCanceled;
    }
    if (p->is_first_ticket(state->ticket)) {
      if (std::optional<u32> address = p->take_block()) {
        state->open = false;
        p->drop_ticket(state->ticket);
        store_if(out, *address);
        return 0u;
      }
    }
    if (!timed_out) return std::nullopt;
    state->open = false;
    p->drop_ticket(state->ticket);
    store_if(timeout_address, 0);
    return kErrorWaitTimeout;
  };
  wait_for_memory(ctx, state, timeout_address, std::move(completion), withdraw_fpl);
}

void try_allocate_fpl(Runtime&, AllegrexContext& ctx) {
  Fpl* pool = find_fpl(static_cast<i32>(ctx.gpr[reg::a0]));
  if (pool == nullptr) {
    kernel().set_return(ctx, kErrorUnknownFpl);
    return;
  }
  std::optional<u32> address;
  if (pool->tickets.empty()) address = pool->take_block();
  if (!address) {
    kernel().set_return(ctx, kErrorNoMemory);
    return;
  }
  store_if(ctx.gpr[reg::a1], *address);
  kernel().set_return(ctx, 0);
}

void free_fpl(Runtime&, AllegrexContext& ctx) {
  Fpl* pool = find_fpl(static_cast<i32>(ctx.gpr[reg::a0]));
  if (pool == nullptr) {
    kernel().set_return(ctx, kErrorUnknownFpl);
    return;
  }
  kernel().set_return(ctx, pool->free_block(ctx.gpr[reg::a1]));
}

void cancel_fpl(Runtime&, AllegrexContext& ctx) {
  Fpl* pool = find_fpl(static_cast<i32>(ctx.gpr[reg::a0]));
  if (pool == nullptr) {
    kernel().set_return(ctx, kErrorUnknownFpl);
    return;
  }
  store_if(ctx.gpr[reg::a1], pool->cancel_waiters());
  kernel().set_return(ctx, 0);
}

void refer_fpl_status(Runtime& runtime, AllegrexContext& ctx) {
  Fpl* pool = find_fpl(static_cast<i32>(ctx.gpr[reg::a0]));
  if (pool == nullptr) {
    kernel().set_return(ctx, kErrorUnknownFpl);
    return;
  }
  GuestMemory& mem = runtime.memory();
  const u32 record = ctx.gpr[reg::a1];
  const u32 size = mem.read32(record);
  for (u32 offset = 4; offset < 36 && offset < size; ++offset) {
    const u32 i = offset - 4;
    mem.store8(record + offset, i < pool->name.size() ? static_cast<u8>(pool->name[i]) : 0);
  }
  const u32 fields[] = {pool->attributes, pool->block_size, pool->block_count, pool->free_block_count(),
                        static_cast<u32>(pool->tickets.size())};
  for (u32 f = 0; f < std::size(fields); ++f) {
    const u32 offset = 36 + 4 * f;
    if (size >= offset + 4) mem.store32(record + offset, fields[f]);
  }
  kernel().set_return(ctx, 0);
}

// ---- Variable-pool functions ----

void create_vpl(Runtime& runtime, AllegrexContext& ctx) {
  const u32 attributes = ctx.gpr[reg::a2];
  const u32 size = ctx.gpr[reg::a3];
  if (static_cast<i32>(size) <= 0) {
    kernel().set_return(ctx, kErrorIllegalMemorySize);
    return;
  }
  const std::string name = read_guest_string(runtime.memory(), ctx.gpr[reg::a0], kNameLimit);
  const u32 type = (attributes & kAttrHighMemory) != 0 ? kAllocHigh : kAllocLow;
  const u32 block = kernel().allocate_memory("vpl:" + name, type, size, 0);
  if (static_cast<i32>(block) <= 0) {
    kernel().set_return(ctx, block);
    return;
  }
  Vpl pool;
  pool.name = name;
  pool.attributes = attributes;
  pool.memory_block = static_cast<i32>(block);
  pool.base = kernel().find_memory_block(pool.memory_block)->address;
  pool.size = size;
  const i32 uid = kernel().next_uid++;
  trace([&](std::ostringstream& t) {
    t << "[kernel] vpl " << name << " size=" << velmora::hex_u32(size) << " at " << velmora::hex_u32(pool.base)
      << " uid=" << uid;
  });
  vpl_registry().emplace(uid, std::move(pool));
  kernel().set_return(ctx, static_cast<u32>(uid));
}

void delete_vpl(Runtime&, AllegrexContext& ctx) { delete_pool(vpl_registry(), kErrorUnknownVpl, ctx); }

// The pool, or nothing after setting the refusal for an unknown uid or a
// size outside 1 .. pool size.
Vpl* vpl_for_allocation(AllegrexContext& ctx, i32 uid, u32 size) {
  Vpl* pool = find_vpl(uid);
  if (pool == nullptr) {
    kernel().set_return(ctx, kErrorUnknownVpl);
    return nullptr;
  }
  if (size == 0 || size > pool->size) {
    kernel().set_return(ctx, kErrorIllegalMemorySize);
    return nullptr;
  }
  return pool;
}

void allocate_vpl(Runtime&, AllegrexContext& ctx) {
  const i32 uid = static_cast<i32>(ctx.gpr[reg::a0]);
  const u32 size = ctx.gpr[reg::a1];
  const u32 out = ctx.gpr[reg::a2];
  const u32 timeout_address = ctx.gpr[reg::a3];
  Vpl* pool = vpl_for_allocation(ctx, uid, size);
  if (pool == nullptr) return;
  if (std::optional<u32> address = vpl_allocate(*pool, size)) {
    store_if(out, *address);
    kernel().set_return(ctx, 0);
    return;
  }
  ++pool->waiting;
  auto state = std::make_shared<PoolWait>();
  state->uid = uid;
  state->generation = pool->generation;
  auto completion = [state, size, out, timeout_address](bool timed_out) -> std::optional<unsigned> {
    Vpl* p = find_vpl(state->uid);
    if (p == nullptr) {
      state->open = false;
      return kErrorWaitDeleted;
    }
    if (p->generation != state->generation) {
      state->open = false;
      return kErrorWaitCanceled;
    }
    if (std::optional<u32> address = vpl_allocate(*p, size)) {
      state->open = false;
      store_if(out, *address);
      --p->waiting;
      return 0u;
    }
    if (!timed_out) return std::nullopt;
    state->open = false;
    store_if(timeout_address, 0);
    --p->waiting;
    return kErrorWaitTimeout;
  };
  wait_for_memory(ctx, state, timeout_address, std::move(completion), withdraw_vpl);
}

void try_allocate_vpl(Runtime&, AllegrexContext& ctx) {
  const u32 size = ctx.gpr[reg::a1];
  Vpl* pool = vpl_for_allocation(ctx, static_cast<i32>(ctx.gpr[reg::a0]), size);
  if (pool == nullptr) return;
  const std::optional<u32> address = vpl_allocate(*pool, size);
  if (!address) {
    kernel().set_return(ctx, kErrorNoMemory);
    return;
  }
  store_if(ctx.gpr[reg::a2], *address);
  kernel().set_return(ctx, 0);
}

void free_vpl(Runtime&, AllegrexContext& ctx) {
  Vpl* pool = find_vpl(static_cast<i32>(ctx.gpr[reg::a0]));
  if (pool == nullptr) {
    kernel().set_return(ctx, kErrorUnknownVpl);
    return;
  }
  auto it = pool->extents.find(ctx.gpr[reg::a1] - kVplHeaderSize);
  if (it == pool->extents.end()) {
    kernel().set_return(ctx, kErrorUnknownMemoryBlock);
    return;
  }
  pool->extents.erase(it);
  kernel().set_return(ctx, 0);
}

void cancel_vpl(Runtime&, AllegrexContext& ctx) {
  Vpl* pool = find_vpl(static_cast<i32>(ctx.gpr[reg::a0]));
  if (pool == nullptr) {
    kernel().set_return(ctx, kErrorUnknownVpl);
    return;
  }
  store_if(ctx.gpr[reg::a1], static_cast<u32>(pool->waiting));
  pool->waiting = 0;
  ++pool->generation;
  kernel().set_return(ctx, 0);
}

void refer_vpl_status(Runtime& runtime, AllegrexContext& ctx) {
  Vpl* pool = find_vpl(static_cast<i32>(ctx.gpr[reg::a0]));
  if (pool == nullptr) {
    kernel().set_return(ctx, kErrorUnknownVpl);
    return;
  }
  GuestMemory& mem = runtime.memory();
  const u32 record = ctx.gpr[reg::a1];
  if (mem.read32(record) != 0) {
    for (u32 i = 0; i < kNameLimit; ++i) {
      mem.store8(record + 4 + i, i < pool->name.size() ? static_cast<u8>(pool->name[i]) : 0);
    }
    const u32 gap = vpl_largest_gap(*pool);
    mem.store32(record + 36, pool->attributes);
    mem.store32(record + 40, pool->size);
    mem.store32(record + 44, gap > kVplHeaderSize ? gap - kVplHeaderSize : 0);
    mem.store32(record + 48, static_cast<u32>(pool->waiting));
  }
  kernel().set_return(ctx, 0);
}

}  // namespace

void register_vpls(HleRegistrar& registrar) {
  registrar.bind(kModule, "sceKernelCreateVpl", create_vpl);
  registrar.bind(kModule, "sceKernelDeleteVpl", delete_vpl);
  registrar.bind(kModule, "sceKernelAllocateVpl", allocate_vpl);
  registrar.bind(kModule, "sceKernelAllocateVplCB", allocate_vpl);
  registrar.bind(kModule, "sceKernelTryAllocateVpl", try_allocate_vpl);
  registrar.bind(kModule, "sceKernelFreeVpl", free_vpl);
  registrar.bind(kModule, "sceKernelCancelVpl", cancel_vpl);
  registrar.bind(kModule, "sceKernelReferVplStatus", refer_vpl_status);
}

void register_fpls(HleRegistrar& registrar) {
  registrar.bind(kModule, "sceKernelCreateFpl", create_fpl);
  registrar.bind(kModule, "sceKernelDeleteFpl", delete_fpl);
  registrar.bind(kModule, "sceKernelAllocateFpl", allocate_fpl);
  registrar.bind(kModule, "sceKernelAllocateFplCB", allocate_fpl);
  registrar.bind(kModule, "sceKernelTryAllocateFpl", try_allocate_fpl);
  registrar.bind(kModule, "sceKernelFreeFpl", free_fpl);
  registrar.bind(kModule, "sceKernelCancelFpl", cancel_fpl);
  registrar.bind(kModule, "sceKernelReferFplStatus", refer_fpl_status);
}

}  // namespace tandril
