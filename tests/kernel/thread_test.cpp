/*
 * Checks the life of a guest thread in the kernel: creation, stack layout, start, priority,
 * termination, deletion and return from the entry. Most tests call the kernel directly and read
 * the thread record, its stack memory and its saved registers without running guest code. The
 * order of calls matters, since a new thread is dormant, starting makes it ready, and only a
 * dormant one can be started or deleted. The last test lets the scheduler run to see how threads
 * end by themselves.
 */
#include "kernel_fixture.h"

namespace tandril::test {
namespace {

using ThreadTest = KernelTest;

constexpr u32 kEntry = 0x08A00000;

TEST_F(ThreadTest, CreationRefusals) {
  struct Case {
    u32 entry, priority, stack, code;
  };
  // The bad entries are one at 0x08000000 and one that is not a multiple of 4. Priorities 7 and
  // 0x78 lie just outside the accepted range of 8 to 0x77. A stack of 511 is one byte under the
  // smallest size.
  const Case cases[] = {
      {0x08000000, 32, 0x1000, 0x800200D3}, {kEntry + 2, 32, 0x1000, 0x80020192},
      {kEntry, 0, 0x1000, 0x80020193},     {kEntry, 128, 0x1000, 0x80020193},
      {kEntry, 7, 0x1000, 0x80020193},     {kEntry, 0x78, 0x1000, 0x80020193},
      {kEntry, 32, 511, 0x80020194},   {kEntry, 32, 0xFFFFFFF0, 0x80020194},  // would wrap when rounded up to 256
  };
  const i32 uid_before = kernel().next_uid;
  for (const Case& c : cases) {
    EXPECT_EQ(kernel().create_thread("t", c.entry, c.priority, c.stack, 0, kMainGp), c.code);
  }
  // Arguments are checked before a uid is taken, so a refusal here leaves the counter alone. A
  // failed stack allocation, tested further down, behaves differently.
  EXPECT_EQ(kernel().next_uid, uid_before);
  EXPECT_TRUE(kernel().threads.empty());
}

TEST_F(ThreadTest, StackSizesRoundUpTo256) {
  // 512 is already a multiple of 256 and stays; 513 needs a third unit and becomes 768.
  for (const auto& [asked, reserved] : {std::pair<u32, u32>{512, 512}, {513, 768}, {0x1000, 0x1000}}) {
    const u32 uid = kernel().create_thread("t", kEntry, 32, asked, 0, kMainGp);
    const ThreadRecord* t = kernel().find_thread(static_cast<i32>(uid));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->stack_size, reserved);
    EXPECT_EQ(t->state, kThreadDormant);
    const MemoryBlock* block = kernel().find_memory_block(t->stack_block_uid);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, reserved);
    EXPECT_EQ(block->name, "stack:t");
    // A successful creation takes two uids in a row, the thread's and then that of its stack
    // block.
    EXPECT_EQ(t->stack_block_uid, t->uid + 1);
  }
}

TEST_F(ThreadTest, StackIsFilledAndTopAreaPrepared) {
  const u32 uid = kernel().create_thread("filled", kEntry, 32, 0x800, 0, kMainGp);
  const ThreadRecord* t = kernel().find_thread(static_cast<i32>(uid));
  ASSERT_NE(t, nullptr);
  const u32 base = t->stack_address;
  // The highest 256 bytes are set apart, so with 0x800 bytes the usable stack ends at base +
  // 0x700.
  const u32 top = base + 0x800 - 256;
  EXPECT_EQ(base, kRamEnd - 0x800);  // from the high end
  EXPECT_EQ(t->stack_top, top);
  EXPECT_EQ(memory().read32(base), uid);
  // Stops at the first wrong word; a missing fill would otherwise report all 447 of them.
  for (u32 a = base + 4; a < top; a += 4) ASSERT_EQ(memory().read32(a), 0xFFFFFFFFu) << a;
  // The top area is zeroed except for the thread uid at 192, the stack base at 200 and ones in the
  // last two words.
  for (u32 off = 0; off < 256; off += 4) {
    u32 expected = 0;
    if (off == 192) expected = uid;
    if (off == 200) expected = base;
    if (off == 248 || off == 252) expected = 0xFFFFFFFF;
    EXPECT_EQ(memory().read32(top + off), expected) << off;
  }

  const u32 plain = kernel().create_thread("plain", kEntry, 32, 0x800, kThreadAttrNoFillStack, kMainGp);
  const ThreadRecord* p = kernel().find_thread(static_cast<i32>(plain));
  // The first thread still holds its block, so this stack lies in other memory, and the 0 shows
  // that nothing filled it.
  EXPECT_EQ(memory().read32(p->stack_address + 4), 0u);
}

TEST_F(ThreadTest, FailedStackAllocationSpendsTheUid) {
  // 64 MB passes the argument checks but no free block is that large, so the failure comes after
  // the thread uid was taken.
  const u32 huge = kernel().create_thread("huge", kEntry, 32, 0x04000000, 0, kMainGp);
  EXPECT_EQ(huge, 0x80020190u);
  const u32 next = kernel().create_thread("next", kEntry, 32, 0x1000, 0, kMainGp);
  // Only one uid is lost, because the stack block that would have taken the second was never made.
  EXPECT_EQ(next, 257u);  // 256 went to the failed thread
}

TEST_F(ThreadTest, StartPassesTheArgumentBelowTheTopArea) {
  const u32 uid = kernel().create_thread("args", kEntry, 40, 0x1000, 0, 0x12345678);
  const u32 source = 0x08800100;
  for (u32 i = 0; i < 5; ++i) memory().store8(source + i, static_cast<u8>(0xA0 + i));
  ASSERT_EQ(kernel().start_thread(ctx(), static_cast<i32>(uid), 5, source), 0u);
  const ThreadRecord* t = kernel().find_thread(static_cast<i32>(uid));
  // Starting prepares the registers saved in the record. The thread is only ready and has not run.
  const AllegrexContext& r = t->registers;
  EXPECT_EQ(t->state, kThreadReady);
  EXPECT_EQ(r.gpr[reg::a0], 5u);
  // The 5 bytes are copied into the new thread's stack in a space rounded up to 16, and a1 points
  // at the copy. Another 64 bytes are kept free below it, which puts sp at stack_top - 80.
  EXPECT_EQ(r.gpr[reg::a1], t->stack_top - 16);
  EXPECT_EQ(r.gpr[reg::sp], t->stack_top - 16 - 64);
  EXPECT_EQ(r.gpr[reg::k0], t->stack_top);
  EXPECT_EQ(r.gpr[reg::ra], kThreadExitAddress);
  EXPECT_EQ(r.gpr[reg::gp], 0x12345678u);
  EXPECT_EQ(r.vfpu_ctrl[0], 0xE4u);
  EXPECT_EQ(r.pc, kEntry);
  for (u32 i = 0; i < 5; ++i) EXPECT_EQ(memory().read8(r.gpr[reg::a1] + i), 0xA0 + i);

  // The thread is already ready, and only a dormant one can be started.
  EXPECT_EQ(kernel().start_thread(ctx(), static_cast<i32>(uid), 0, 0), 0x800201A4u);
  EXPECT_EQ(kernel().start_thread(ctx(), 999, 0, 0), 0x80020198u);

  const u32 other = kernel().create_thread("noargs", kEntry, 40, 0x1000, 0, kMainGp);
  kernel().start_thread(ctx(), static_cast<i32>(other), 7, 0);
  const ThreadRecord* o = kernel().find_thread(static_cast<i32>(other));
  EXPECT_EQ(o->registers.gpr[reg::a0], 0u);  // no block: no length either
  EXPECT_EQ(o->registers.gpr[reg::a1], 0u);
  EXPECT_EQ(o->registers.gpr[reg::sp], o->stack_top - 64);
}

TEST_F(ThreadTest, StartRefusesAnArgumentTheStackCannotHold) {
  const u32 uid = kernel().create_thread("small", kEntry, 40, 512, 0, kMainGp);
  // The word just under the stack acts as a guard: a block copied too low would overwrite it.
  const u32 below = kernel().find_thread(static_cast<i32>(uid))->stack_address - 4;
  memory().store32(below, 0x5A5A5A5A);
  // 512-byte stack: 256 bytes below the top area, 64 of them for the first frame.
  EXPECT_EQ(kernel().start_thread(ctx(), static_cast<i32>(uid), 193, 0x08800000), 0x80020194u);
  // The refusal has to leave the thread dormant, or the second start could not succeed.
  EXPECT_EQ(kernel().find_thread(static_cast<i32>(uid))->state, kThreadDormant);
  EXPECT_EQ(memory().read32(below), 0x5A5A5A5Au);
  EXPECT_EQ(kernel().start_thread(ctx(), static_cast<i32>(uid), 192, 0x08800000), 0u);
}

TEST_F(ThreadTest, TerminateAndDelete) {
  start_main(kEntry);
  const i32 main_uid = kernel().current_uid;
  // The running thread cannot terminate itself through this call.
  EXPECT_EQ(kernel().terminate_thread(ctx(), main_uid, false), 0x80020197u);
  EXPECT_EQ(kernel().terminate_thread(ctx(), 4242, false), 0x80020198u);
  EXPECT_EQ(kernel().delete_thread(main_uid), 0x800201A4u);

  const i32 worker = spawn("worker", kEntry, 40);
  EXPECT_EQ(kernel().delete_thread(worker), 0x800201A4u);  // ready
  // Read before the deletion, as the record that holds it goes away with the thread.
  const i32 stack = kernel().find_thread(worker)->stack_block_uid;
  EXPECT_EQ(kernel().terminate_thread(ctx(), worker, false), 0u);
  EXPECT_EQ(kernel().find_thread(worker)->state, kThreadDormant);
  // A terminated thread gets this code as its exit status, since it never supplied one.
  EXPECT_EQ(kernel().find_thread(worker)->exit_status, 0x800201ACu);
  EXPECT_EQ(kernel().delete_thread(worker), 0u);
  EXPECT_EQ(kernel().find_thread(worker), nullptr);
  EXPECT_EQ(kernel().find_memory_block(stack), nullptr);

  const i32 second = spawn("second", kEntry, 40);
  // With the last argument true the thread is deleted in the same step.
  EXPECT_EQ(kernel().terminate_thread(ctx(), second, true), 0u);
  EXPECT_EQ(kernel().find_thread(second), nullptr);
}

TEST_F(ThreadTest, TerminatingAWaiterLeavesNothingQueued) {
  start_main(kEntry);
  const i32 waiter = spawn("waiter", kEntry, 40);
  const i32 sema = kernel().next_uid++;
  // The wait is built by hand on both sides: the semaphore queues the thread and the thread's wait
  // names the semaphore. Termination has to undo both, or a later signal would find a thread that
  // no longer waits.
  kernel().semaphores[sema].waiters.push_back(waiter);
  ThreadRecord* t = kernel().find_thread(waiter);
  t->state = kThreadWaiting;
  t->wait.kind = kWaitSema;
  t->wait.object = sema;
  bool cancelled = false;
  t->wait.cancel = [&] { cancelled = true; };
  EXPECT_EQ(kernel().terminate_thread(ctx(), waiter, false), 0u);
  EXPECT_TRUE(kernel().semaphores[sema].waiters.empty());
  EXPECT_TRUE(cancelled);
  // The pointer is still valid because the thread was terminated without being deleted.
  EXPECT_EQ(t->wait.kind, kWaitNone);
}

TEST_F(ThreadTest, ChangePriority) {
  start_main(kEntry);
  const i32 a = spawn("a", kEntry, 20);
  const i32 b = spawn("b", kEntry, 20);
  const i32 c = spawn("c", kEntry, 20);
  // Threads of equal priority are picked in the order they became ready.
  EXPECT_EQ(kernel().pick_ready()->uid, a);
  EXPECT_EQ(kernel().change_priority(ctx(), a, 20), 0u);  // behind its equals
  EXPECT_EQ(kernel().pick_ready()->uid, b);
  // A lower number is more urgent, so 10 goes ahead of the threads at 20.
  EXPECT_EQ(kernel().change_priority(ctx(), c, 10), 0u);
  EXPECT_EQ(kernel().pick_ready()->uid, c);

  // Uid 0 stands for the caller, and priority 0 for the caller's current priority.
  EXPECT_EQ(kernel().change_priority(ctx(), 0, 0), 0u);  // the caller keeps its priority
  EXPECT_EQ(kernel().current_thread()->priority, 32u);
  EXPECT_EQ(kernel().change_priority(ctx(), b, 0), 0u);  // takes the caller's priority
  EXPECT_EQ(kernel().find_thread(b)->priority, 32u);
  EXPECT_EQ(kernel().change_priority(ctx(), b, 128), 0x80020193u);
  EXPECT_EQ(kernel().change_priority(ctx(), 777, 5), 0x80020198u);
  const u32 dormant = kernel().create_thread("d", kEntry, 20, 0x1000, 0, kMainGp);
  EXPECT_EQ(kernel().change_priority(ctx(), static_cast<i32>(dormant), 5), 0x800201A2u);
}

TEST_F(ThreadTest, SuspendedThreadsAreNeverPicked) {
  start_main(kEntry);
  const i32 a = spawn("a", kEntry, 10);
  const i32 b = spawn("b", kEntry, 20);
  // Only the flag changes. The thread stays ready and is the more urgent one, so the picker itself
  // has to skip it.
  kernel().find_thread(a)->suspended = true;
  EXPECT_EQ(kernel().pick_ready()->uid, b);
}

// Threads returning from their entry exit with v0; "module_start" is also deleted.
TEST_F(ThreadTest, ReturningFromTheEntryExits) {
  constexpr u32 kMain = 0x08A00000, kWorker = 0x08A01000;
  on(kMain, [](AllegrexContext& c) {
    c.gpr[reg::v0] = 11;
    // A plain return: ra was set to the thread exit address at start, and v0 becomes the exit
    // status.
    c.pc = c.gpr[reg::ra];
  });
  on(kWorker, [](AllegrexContext& c) {
    events().push_back("worker");
    c.gpr[reg::v0] = 22;
    c.pc = c.gpr[reg::ra];
  });
  start_main(kMain);
  const i32 main_uid = kernel().current_uid;
  const i32 worker = spawn("worker", kWorker, 40);
  run(100);
  EXPECT_EQ(events(), std::vector<std::string>{"worker"});
  // The main thread is named module_start, so it is deleted on return, while the worker stays as a
  // dormant record.
  EXPECT_EQ(kernel().find_thread(main_uid), nullptr);
  ASSERT_NE(kernel().find_thread(worker), nullptr);
  EXPECT_EQ(kernel().find_thread(worker)->state, kThreadDormant);
  EXPECT_EQ(kernel().find_thread(worker)->exit_status, 22u);
  EXPECT_TRUE(runtime->stopped());
  // With main gone and the worker dormant nothing can run again, so the run ends with this
  // message. It lists the threads that still exist, hence only the worker.
  EXPECT_EQ(runtime->stop_message(), "PSP scheduler deadlock: no runnable thread\n  uid=" + std::to_string(worker) +
                                         " name=worker status=dormant");
}

}  // namespace
}  // namespace tandril::test
