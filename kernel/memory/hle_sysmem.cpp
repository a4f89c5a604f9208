/*
 * Guest-facing handlers for user memory, console output, the volatile area and DMA copies. They
 * take what arguments they need from a0 upward and leave their result through kernel().set_return;
 * the blocking lock hands over to a kernel wait instead. Allocation and freeing go to the kernel's
 * block table, with some error codes changed on the way back. The flag volatile_locked ties the
 * three volatile-memory handlers together, and registration clears it.
 */
#include "kernel/memory/hle_sysmem.h"

#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>

#include "base/env.h"
#include "base/switches.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/memory/guest_printf.h"
#include "kernel/memory/memory.h"
#include "kernel/system/hle_system_services.h"
#include "kernel/threads/kernel.h"

namespace tandril {

namespace {

constexpr u32 kBlockNameLimit = kKernelNameLength;
constexpr u32 kErrorUnknownUid = 0x800200CB;
constexpr u32 kErrorMemoryBlockAllocFailed = 0x800200D9;
constexpr u32 kErrorIllegalAlignment = 0x800200E4;
constexpr u32 kMemoryBlockOptionSize = 4;
constexpr u32 kPrintfFormatLimit = 1024;
constexpr u32 kFbTraceLineLimit = 400;

bool volatile_locked = false;
FbTextureRangeRecorder fb_texture_recorder = nullptr;
u32 dmac_lines_traced = 0;

// ---- Partition memory and memory blocks ----

// The guest's memory-block functions answer the PSP's codes where the
// allocator's own differ: a block that finds no room, or a size of 0, is
// 0x800200D9; an alignment that is 0 or not a power of two 0x800200E4.
u32 allocate_block(const std::string& name, u32 type, u32 size, u32 address_or_alignment) {
  // The type is judged before the size, so a bad type with size 0 answers kErrorIllegalMemoryType.
  if (type > kAllocHighAligned) return kErrorIllegalMemoryType;
  if (size == 0) return kErrorMemoryBlockAllocFailed;
  if (type == kAllocLowAligned || type == kAllocHighAligned) {
    const u32 alignment = address_or_alignment;
    // Zero needs its own test because it would pass the bit test. 0x1000 passes, as 0x1000 & 0xFFF
    // is 0; 0x1800 fails, as 0x1800 & 0x17FF leaves 0x1000.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) return kErrorIllegalAlignment;
  }
  const u32 result = kernel().allocate_memory(name, type, size, address_or_alignment);
  // On success the result is the new block's uid and passes through unchanged.
  return result == kErrorNoMemory ? kErrorMemoryBlockAllocFailed : result;
}

// Refusals come in a fixed order: partition, name pointer, then the type, size and alignment
// checks of allocate_block. The fifth argument, an address or an alignment, arrives in t0.
void alloc_partition_memory(Runtime& runtime, AllegrexContext& ctx) {
  if (const u32 refusal = check_partition(ctx.gpr[reg::a0], true); refusal != 0) {
    kernel().set_return(ctx, refusal);
    return;
  }
  if (ctx.gpr[reg::a1] == 0) {
    kernel().set_return(ctx, kErrorNoName);
    return;
  }
  const std::string name = read_guest_string(runtime.memory(), ctx.gpr[reg::a1], kBlockNameLimit);
  kernel().set_return(ctx, allocate_block(name, ctx.gpr[reg::a2], ctx.gpr[reg::a3], ctx.gpr[reg::t0]));
}

// Serves both free functions, since partition blocks and memory blocks share one uid table. The
// kernel's unknown-block code is turned into 0x800200CB here, while get_memory_block_addr answers
// it as it is.
void free_partition_memory(Runtime&, AllegrexContext& ctx) {
  const u32 result = kernel().free_memory(static_cast<i32>(ctx.gpr[reg::a0]));
  kernel().set_return(ctx, result == kErrorUnknownMemoryBlock ? kErrorUnknownUid : result);
}

// An unknown uid gives address 0 rather than an error code.
void get_block_head_addr(Runtime&, AllegrexContext& ctx) {
  const MemoryBlock* block = kernel().find_memory_block(static_cast<i32>(ctx.gpr[reg::a0]));
  kernel().set_return(ctx, block != nullptr ? block->address : 0);
}

void alloc_memory_block(Runtime& runtime, AllegrexContext& ctx) {
  if (ctx.gpr[reg::a0] == 0) {
    kernel().set_return(ctx, kErrorNoName);
    return;
  }
  const u32 type = ctx.gpr[reg::a1];
  if (type >= 2) {
    kernel().set_return(ctx, kErrorIllegalMemoryType);
    return;
  }
  // The option record, when given, is only its size word, which must be 4.
  const u32 option = ctx.gpr[reg::a3];
  if (option != 0 && runtime.memory().read32(option) != kMemoryBlockOptionSize) {
    kernel().set_return(ctx, kErrorIllegalArgument);
    return;
  }
  const std::string name = read_guest_string(runtime.memory(), ctx.gpr[reg::a0], kBlockNameLimit);
  // This call has no address or alignment argument, so 0 goes in that place.
  kernel().set_return(ctx, allocate_block(name, type, ctx.gpr[reg::a2], 0));
}

void get_memory_block_addr(Runtime& runtime, AllegrexContext& ctx) {
  const MemoryBlock* block = kernel().find_memory_block(static_cast<i32>(ctx.gpr[reg::a0]));
  if (block == nullptr) {
    kernel().set_return(ctx, kErrorUnknownMemoryBlock);
    return;
  }
  // With a null a1 the store is skipped and the call still succeeds for a known uid.
  if (ctx.gpr[reg::a1] != 0) runtime.memory().store32(ctx.gpr[reg::a1], block->address);
  kernel().set_return(ctx, 0);
}

void max_free_mem_size(Runtime&, AllegrexContext& ctx) { kernel().set_return(ctx, kernel().max_free_block()); }

void total_free_mem_size(Runtime&, AllegrexContext& ctx) { kernel().set_return(ctx, kernel().total_free_memory()); }

// ---- SDK version ----

// The kernel remembers the version: some records are longer for newer SDKs.
void set_compiled_sdk_version(Runtime&, AllegrexContext& ctx) {
  kernel().compiled_sdk_version = ctx.gpr[reg::a0];
  kernel().set_return(ctx, 0);
}

// ---- Console printf ----

void kernel_printf(Runtime& runtime, AllegrexContext& ctx) {
  const std::string format = read_guest_string(runtime.memory(), ctx.gpr[reg::a0], kPrintfFormatLimit);
  // The whole context goes along because the format's arguments start in a1, right after the
  // format pointer.
  const std::string text = format_guest_printf(runtime.memory(), format, ctx);
  // One write: a line another thread prints cannot land inside it.
  const std::string line = "[guest] " + text;
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size())).flush();
  kernel().set_return(ctx, 0);
}

// ---- Volatile memory ----

// Takes the lock when it is free and hands out the area; false when held.
bool try_take_volatile(GuestMemory& memory, u32 address_word, u32 size_word) {
  // While the lock is held, neither output word is written.
  if (volatile_locked) return false;
  volatile_locked = true;
  if (address_word != 0) memory.store32(address_word, kVolatileMemoryAddress);
  if (size_word != 0) memory.store32(size_word, kVolatileMemorySize);
  return true;
}

void volatile_mem_lock(Runtime& runtime, AllegrexContext& ctx) {
  if (kernel().refuse_wait(ctx)) return;
  // Copied out of the registers now, so the wait's callback does not depend on what ctx holds when
  // it runs.
  const u32 address_word = ctx.gpr[reg::a1];
  const u32 size_word = ctx.gpr[reg::a2];
  GuestMemory* memory = &runtime.memory();
  // The callback gives nothing while the lock is held, and 0 once it has taken it. Testing and
  // taking are one step: of two waiters, the first one asked gets the area and the next finds the
  // flag set.
  kernel().wait_host(ctx, std::nullopt, [memory, address_word, size_word](bool) -> std::optional<unsigned> {
    if (!try_take_volatile(*memory, address_word, size_word)) return std::nullopt;
    return 0u;
  });
}

void volatile_mem_try_lock(Runtime& runtime, AllegrexContext& ctx) {
  const bool taken = try_take_volatile(runtime.memory(), ctx.gpr[reg::a1], ctx.gpr[reg::a2]);
  kernel().set_return(ctx, taken ? 0 : kErrorVolatileMemoryLocked);
}

// Clears the flag without waking a thread itself; a waiter gets the area when its callback next
// runs and finds the lock free.
void volatile_mem_unlock(Runtime&, AllegrexContext& ctx) {
  volatile_locked = false;
  kernel().set_return(ctx, 0);
}

// ---- DMA copy ----

bool in_vram(u32 address) { return ((address >> 24) & 0x1F) == 4; }

void trace_dmac_copy(u32 dst, u32 src, u32 n) {
  static velmora::CachedFlag enabled_switch("TRACE_FB_TEXTURES");
  const bool enabled = enabled_switch.get();
  if (!enabled) return;
  // in_vram ignores the top three address bits, so 0x04000000 and its uncached mirror 0x44000000
  // both count.
  if (!in_vram(src) && !in_vram(dst)) return;
  // The limit covers the printed lines alone: after 400 of them, copies out of VRAM still reach
  // the recorder.
  if (dmac_lines_traced++ < kFbTraceLineLimit) {
    std::ostringstream line;
    line << "[fbtex] sceDmacMemcpy 0x" << std::hex << src << " -> 0x" << dst << std::dec << " (" << n << " bytes)\n";
    std::cout << line.str();
  }
  if (in_vram(src) && fb_texture_recorder != nullptr) fb_texture_recorder(dst, src, n);
}

// Copies like memmove by the guest addresses: forwards unless the destination
// starts inside the source (32-bit address arithmetic).
void dmac_copy(GuestMemory& memory, u32 dst, u32 src, u32 n) {
  // Copying 0x20 bytes from 0x1000 to 0x1010 must run backwards, or the bytes at 0x1010 would be
  // overwritten before they are read. Copies to 0x0FF0 or 0x1020 run forwards.
  const bool forwards = dst < src || dst >= src + n;
  // Host pointers bypass read8 and store8, so a set watch flag sends the copy through the
  // byte-wise loops at the end. A null host pointer for either range does the same.
  if (!memory.watch_flag()) {
    u8* to = memory.host_pointer(dst, n);
    const u8* from = memory.host_pointer_const(src, n);
    if (to != nullptr && from != nullptr) {
      const auto to_at = reinterpret_cast<std::uintptr_t>(to);
      const auto from_at = reinterpret_cast<std::uintptr_t>(from);
      // memcpy may not be given overlapping ranges, and that rule concerns host addresses, so
      // those are compared here. Overlapping ranges are copied byte by byte in the direction
      // chosen from the guest addresses.
      if (to_at + n <= from_at || from_at + n <= to_at) {
        std::memcpy(to, from, n);
      } else if (forwards) {
        for (u32 i = 0; i < n; ++i) to[i] = from[i];
      } else {
        // The index is tested before it is lowered, so the body runs from n - 1 down to 0 without
        // the unsigned value wrapping inside it.
        for (u32 i = n; i-- > 0;) to[i] = from[i];
      }
      return;
    }
  }
  if (forwards) {
    for (u32 i = 0; i < n; ++i) memory.store8(dst + i, memory.read8(src + i));
  } else {
    for (u32 i = n; i-- > 0;) memory.store8(dst + i, memory.read8(src + i));
  }
}

void dmac_memcpy(Runtime& runtime, AllegrexContext& ctx) {
  const u32 dst = ctx.gpr[reg::a0];
  const u32 src = ctx.gpr[reg::a1];
  const u32 n = ctx.gpr[reg::a2];
  // Tracing comes first, so the recorder is called while the destination still holds its old
  // bytes. A count of 0 is traced too, but copies nothing.
  trace_dmac_copy(dst, src, n);
  if (n != 0) dmac_copy(runtime.memory(), dst, src, n);
  kernel().set_return(ctx, 0);
}

}  // namespace

void set_fb_texture_range_recorder(FbTextureRangeRecorder recorder) { fb_texture_recorder = recorder; }

bool volatile_memory_locked() { return volatile_locked; }

void register_sysmem(HleRegistrar& registrar) {
  // Registration frees the lock but leaves the trace line count alone; reset_sysmem_state restarts
  // both.
  volatile_locked = false;
  registrar.bind("SysMemUserForUser", "sceKernelAllocPartitionMemory", alloc_partition_memory);
  registrar.bind("SysMemUserForUser", "sceKernelFreePartitionMemory", free_partition_memory);
  registrar.bind("SysMemUserForUser", "sceKernelGetBlockHeadAddr", get_block_head_addr);
  registrar.bind("SysMemUserForUser", "sceKernelAllocMemoryBlock", alloc_memory_block);
  registrar.bind("SysMemUserForUser", "sceKernelGetMemoryBlockAddr", get_memory_block_addr);
  registrar.bind("SysMemUserForUser", "sceKernelFreeMemoryBlock", free_partition_memory);
  registrar.bind("SysMemUserForUser", "sceKernelMaxFreeMemSize", max_free_mem_size);
  registrar.bind("SysMemUserForUser", "sceKernelTotalFreeMemSize", total_free_mem_size);
  registrar.bind("SysMemUserForUser", "sceKernelSetCompilerVersion", hle_return_zero);
  registrar.bind("SysMemUserForUser", "sceKernelSetCompiledSdkVersion603_605", set_compiled_sdk_version);
  registrar.bind("SysMemUserForUser", "sceKernelSetCompiledSdkVersion", set_compiled_sdk_version);
  registrar.bind("SysMemUserForUser", "sceKernelSetCompiledSdkVersion370", set_compiled_sdk_version);
  registrar.bind("SysMemUserForUser", "sceKernelPrintf", kernel_printf);
  registrar.bind("sceSuspendForUser", "sceKernelPowerTick", hle_return_zero);
  registrar.bind("sceSuspendForUser", "sceKernelVolatileMemLock", volatile_mem_lock);
  registrar.bind("sceSuspendForUser", "sceKernelVolatileMemTryLock", volatile_mem_try_lock);
  registrar.bind("sceSuspendForUser", "sceKernelVolatileMemUnlock", volatile_mem_unlock);
  registrar.bind("sceDmac", "sceDmacMemcpy", dmac_memcpy);
}

// The installed texture recorder survives this reset; set_fb_texture_range_recorder is what
// replaces it.
void reset_sysmem_state() {
  volatile_locked = false;
  dmac_lines_traced = 0;
}
}  // namespace tandril
