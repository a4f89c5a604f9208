// The guest's small kernel library: the interrupt flag, memory copy and fill,
// thread-stack queries, the profiler queries, and running a guest function on
// a temporary stack.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/threads/kernel.h"
#include "kernel/threads/threads.h"

namespace tandril {

namespace {

// Each handler reads its arguments from the guest registers in ctx and ends the call through
// set_return. The interrupt functions share the kernel's interrupts_enabled flag, while the stack
// functions work from the ThreadRecord of the calling or named thread. Copy and fill use a host
// pointer where they can and fall back to single guest accesses. Only the stack extension spans
// two steps: it switches the stack, hands the guest function to call_guest, and restores
// everything in the completion lambda. The two register functions at the end bind the handlers to
// their guest names.
constexpr u32 kProfilerRecordSize = 80;
constexpr u32 kStackHeaderSize = 16;
constexpr u32 kMinimumExtendedStack = 512;

// The comparison keeps the unsigned subtraction from wrapping: sp 0x1000 over base 0x0F00 gives
// 0x100, while sp at or below base gives 0.
u32 free_below(u32 sp, u32 base) { return sp > base ? sp - base : 0; }

// ---- Interrupt flag ----

void cpu_suspend_intr(Runtime&, AllegrexContext& ctx) {
  // The old state is the answer so that suspends can nest: an inner suspend gets 0, and passing
  // that 0 to resume leaves interrupts off until the outer caller resumes with its 1.
  const bool previous = kernel().interrupts_enabled;
  kernel().interrupts_enabled = false;
  kernel().set_return(ctx, previous ? 1 : 0);
}

// Also serves sceKernelCpuResumeIntrWithSync.
void cpu_resume_intr(Runtime&, AllegrexContext& ctx) {
  kernel().interrupts_enabled = ctx.gpr[reg::a0] != 0;
  kernel().set_return(ctx, 0);
}

void is_cpu_intr_enable(Runtime&, AllegrexContext& ctx) {
  kernel().set_return(ctx, kernel().interrupts_enabled ? 1 : 0);
}

// ---- Copy and fill ----

// Byte by byte from the lowest address up, so a copy onto a higher,
// overlapping destination repeats the first bytes.
void memcpy_handler(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  const u32 destination = ctx.gpr[reg::a0];
  const u32 source = ctx.gpr[reg::a1];
  const u32 length = ctx.gpr[reg::a2];
  // The host pointer is used only while the watch flag is clear; with it set, every write goes
  // through store8. A zero length also takes the slow path, where the loop does nothing.
  u8* d = length != 0 && !memory.watch_flag() ? memory.host_pointer(destination, length) : nullptr;
  const u8* s = d != nullptr ? memory.host_pointer_const(source, length) : nullptr;
  if (d != nullptr && s != nullptr) {
    const auto dst = reinterpret_cast<std::uintptr_t>(d);
    const auto src = reinterpret_cast<std::uintptr_t>(s);
    // Here the destination starts inside the source, and memmove would preserve the source bytes
    // instead of repeating them. Copying 4 bytes of A B C D to source + 1 must leave A A A A A. In
    // the other cases an ascending byte copy and memmove give the same result.
    if (dst > src && dst - src < length) {
      for (u32 i = 0; i < length; ++i) d[i] = s[i];
    } else {
      std::memmove(d, s, length);
    }
  } else {
    for (u32 i = 0; i < length; ++i) memory.store8(destination + i, memory.read8(source + i));
  }
  kernel().set_return(ctx, destination);
}

void memset_handler(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  const u32 destination = ctx.gpr[reg::a0];
  // Only the low byte of the argument counts: 0x1234 fills with 0x34.
  const u8 value = static_cast<u8>(ctx.gpr[reg::a1]);
  const u32 length = ctx.gpr[reg::a2];
  u8* d = length != 0 && !memory.watch_flag() ? memory.host_pointer(destination, length) : nullptr;
  if (d != nullptr) {
    std::memset(d, value, length);
  } else {
    for (u32 i = 0; i < length; ++i) memory.store8(destination + i, value);
  }
  kernel().set_return(ctx, destination);
}

// ---- Stack queries ----

// Both modules' sceKernelCheckThreadStack.
void check_thread_stack(Runtime&, AllegrexContext& ctx) {
  const ThreadRecord* current = kernel().current_thread();
  kernel().set_return(ctx, current != nullptr ? free_below(ctx.gpr[reg::sp], current->stack_address) : 0);
}

// The stack's high-water mark: the bytes above its 16-byte header that
// still hold the fill byte 0xFF, counted from the bottom up. A thread created
// without stack filling has none.
void get_thread_stack_free_size(Runtime& runtime, AllegrexContext& ctx) {
  Kernel& k = kernel();
  const i32 uid = static_cast<i32>(ctx.gpr[reg::a0]);
  // Uid 0 stands for the calling thread.
  const ThreadRecord* thread = uid == 0 ? k.current_thread() : k.find_thread(uid);
  if (thread == nullptr) {
    k.set_return(ctx, kErrorUnknownThread);
    return;
  }
  // The size test also protects the subtraction below: a stack smaller than the header would put
  // end before begin and wrap the length.
  if ((thread->attributes & kThreadAttrNoFillStack) != 0 || thread->stack_size <= kStackHeaderSize) {
    k.set_return(ctx, 0);
    return;
  }
  GuestMemory& memory = runtime.memory();
  const u32 begin = thread->stack_address + kStackHeaderSize;
  const u32 end = thread->stack_address + thread->stack_size;
  u32 free = 0;
  // Both loops stop at the first byte that is not 0xFF. If the 1000 bytes above the header are
  // untouched and the next one was overwritten with another value, the answer is 1000.
  if (const u8* host = memory.host_pointer_const(begin, end - begin)) {
    while (begin + free < end && host[free] == 0xFF) ++free;
  } else {
    while (begin + free < end && memory.read8(begin + free) == 0xFF) ++free;
  }
  k.set_return(ctx, free);
}

// ---- Profiler ----

HleHandler profiler_handler(const std::string& name) {
  // The name is captured by value because the handler runs long after the registration call that
  // supplied it has returned.
  return [name](Runtime& runtime, AllegrexContext& ctx) {
    note_once("profiler-" + name, "[kernel] " + name + " (UNVERIFIED: no game traced yet)");
    const u32 address = ctx.gpr[reg::a0];
    if (address != 0) {
      for (u32 i = 0; i < kProfilerRecordSize; ++i) runtime.memory().store8(address + i, 0);
    }
    kernel().set_return(ctx, 0);
  };
}

// ---- Stack extension ----

// Runs the function on a temporary stack of the given size; while it runs,
// the thread's status record shows that stack.
void extend_thread_stack(Runtime&, AllegrexContext& ctx) {
  Kernel& k = kernel();
  const u32 size = ctx.gpr[reg::a0];
  const u32 function = ctx.gpr[reg::a1];
  if (size < kMinimumExtendedStack) {
    k.set_return(ctx, kErrorIllegalStackSize);
    return;
  }
  if (function == 0) {
    k.set_return(ctx, kErrorIllegalEntry);
    return;
  }
  // The result is read as signed, so an error code with its top bit set turns negative and skips
  // the lookup. Any failure here is answered as kErrorNoMemory, before the thread or its registers
  // have been touched.
  const i32 block_uid = static_cast<i32>(k.allocate_memory("ExtendStack", kAllocHigh, size, 0));
  const MemoryBlock* block = block_uid > 0 ? k.find_memory_block(block_uid) : nullptr;
  if (block == nullptr) {
    k.set_return(ctx, kErrorNoMemory);
    return;
  }
  const u32 caller_sp = ctx.gpr[reg::sp];
  // The stack grows downwards, so it starts at the block's end, rounded down to 16 bytes: an end
  // of 0x09FFFFF8 gives 0x09FFFFF0.
  ctx.gpr[reg::sp] = (block->address + block->size) & ~u32{15};
  ThreadRecord* current = k.current_thread();
  // The lambda keeps the uid rather than the record pointer and looks the thread up again, since
  // the record may be gone by the time the function finishes.
  const i32 thread_uid = current != nullptr ? current->uid : 0;
  u32 previous_address = 0;
  u32 previous_size = 0;
  if (current != nullptr) {
    // The earlier values are kept so that an extension made inside another one puts the outer
    // stack back when it ends.
    previous_address = current->extended_stack_address;
    previous_size = current->extended_stack_size;
    current->extended_stack_address = block->address;
    current->extended_stack_size = block->size;
  }
  const std::vector<u32> arguments{ctx.gpr[reg::a2], 0, 0, 0};
  k.call_guest(
      ctx, function, arguments,
      [caller_sp, block_uid, thread_uid, previous_address, previous_size](AllegrexContext& c, unsigned result) {
        Kernel& kk = Kernel::instance();
        // The stack pointer and the thread record leave the temporary block before it is freed, so
        // neither refers to released memory.
        c.gpr[reg::sp] = caller_sp;
        if (ThreadRecord* thread = kk.find_thread(thread_uid)) {
          thread->extended_stack_address = previous_address;
          thread->extended_stack_size = previous_size;
        }
        kk.free_memory(block_uid);
        // The caller receives the guest function's own result.
        kk.set_return(c, result);
      },
      4);
}

}  // namespace

// Kept apart from register_kernel_library because register_kernel calls it earlier, between the
// lightweight mutexes and the mailboxes.
void register_stack_extension(HleRegistrar& registrar) {
  registrar.bind("ThreadManForUser", "sceKernelExtendThreadStack", extend_thread_stack);
}

void register_kernel_library(HleRegistrar& registrar) {
  registrar.bind("ThreadManForUser", "sceKernelGetThreadStackFreeSize", get_thread_stack_free_size);
  registrar.bind("ThreadManForUser", "sceKernelReferThreadProfiler", profiler_handler("sceKernelReferThreadProfiler"));
  registrar.bind("ThreadManForUser", "sceKernelReferGlobalProfiler", profiler_handler("sceKernelReferGlobalProfiler"));
  registrar.bind("ThreadManForUser", "sceKernelCheckThreadStack", check_thread_stack);
  registrar.bind("Kernel_Library", "sceKernelCheckThreadStack", check_thread_stack);
  registrar.bind("Kernel_Library", "sceKernelMemcpy", memcpy_handler);
  registrar.bind("Kernel_Library", "sceKernelCpuSuspendIntr", cpu_suspend_intr);
  registrar.bind("Kernel_Library", "sceKernelCpuResumeIntr", cpu_resume_intr);
  registrar.bind("Kernel_Library", "sceKernelIsCpuIntrEnable", is_cpu_intr_enable);
  registrar.bind("Kernel_Library", "sceKernelCpuResumeIntrWithSync", cpu_resume_intr);
  registrar.bind("Kernel_Library", "sceKernelMemset", memset_handler);
}

}  // namespace tandril
