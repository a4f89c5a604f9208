// The thread functions, called directly for their argument and error cases
// and from fake guest threads where the behaviour spans threads.

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "core/game_profile.h"
#include "core/psp_executable.h"
#include "guest_run.h"
#include "kernel/boot/hle_boot.h"
#include "kernel_hle_fixture.h"
#include "required_tools.h"

namespace tandril::test {
namespace {

// Entry addresses double as keys for scripted steps, which the tests attach to an entry and the
// addresses just after it. The ranges must therefore stay apart. The widest use is eleven workers
// 0x100 apart from kChild, whose last step is at 0x08A01A04, still below kKiller.
constexpr u32 kHleThreadsMain = 0x08A00000;
constexpr u32 kChild = 0x08A01000;
constexpr u32 kKiller = 0x08A02000;
constexpr u32 kHleThreadsName = 0x08A40000;
constexpr u32 kBlock = 0x08A40100;
// Keep the gap after the record: tests fill 120 bytes from here to catch overruns, and the timeout
// word starts 512 bytes further on.
constexpr u32 kHleThreadsRecord = 0x08A40200;
constexpr u32 kHleThreadsTimeoutWord = 0x08A40400;

using Strings = std::vector<std::string>;

class ThreadHleTest : public KernelHleTest {
 protected:
  // Returns the raw v0, which is either a uid or an error code with the top bit set. That is why
  // callers cast it to i32 before testing for a positive value. Each call overwrites the same
  // guest name buffer, and the final 0 passes no attribute bits.
  u32 create(const std::string& name, u32 entry, u32 priority, u32 stack_size) {
    put_string(kHleThreadsName, name);
    return call("ThreadManForUser", "sceKernelCreateThread", {kHleThreadsName, entry, priority, stack_size, 0});
  }
  u32 tm(const std::string& name, std::initializer_list<u32> args = {}) { return call("ThreadManForUser", name, args); }
  // The call takes the caller's buffer size from the record's first word, so the size is stored
  // there before the call. This overwrites the first four bytes of whatever filler a test has laid
  // down.
  u32 refer(i32 uid, u32 size) {
    memory().store32(kHleThreadsRecord, size);
    return tm("sceKernelReferThreadStatus", {static_cast<u32>(uid), kHleThreadsRecord});
  }
  // Offsets used below: 0 size, 4 name, 40 status, 44 entry, 48 stack address, 52 stack size, 60
  // and 64 priorities, 68 wait type, 72 wait object, 76 wakeup count.
  u32 record_word(u32 offset) { return memory().read32(kHleThreadsRecord + offset); }
};

TEST_F(ThreadHleTest, RegisterKernelBindsThreadTimeCallbackAndLibraryFunctions) {
  const char* thread_functions[] = {"sceKernelCreateThread",
                                    "sceKernelStartThread",
                                    "sceKernelExitThread",
                                    "sceKernelExitDeleteThread",
                                    "sceKernelDeleteThread",
                                    "sceKernelTerminateThread",
                                    "sceKernelTerminateDeleteThread",
                                    "sceKernelGetThreadId",
                                    "sceKernelGetThreadCurrentPriority",
                                    "sceKernelChangeThreadPriority",
                                    "sceKernelChangeCurrentThreadAttr",
                                    "sceKernelGetThreadExitStatus",
                                    "sceKernelWaitThreadEnd",
                                    "sceKernelWaitThreadEndCB",
                                    "sceKernelSleepThread",
                                    "sceKernelSleepThreadCB",
                                    "sceKernelReleaseWaitThread",
                                    "sceKernelWakeupThread",
                                    "sceKernelDelayThread",
                                    "sceKernelSuspendThread",
                                    "sceKernelResumeThread",
                                    "sceKernelReferThreadStatus",
                                    "sceKernelCheckCallback",
                                    "sceKernelDelayThreadCB",
                                    "sceKernelSuspendDispatchThread",
                                    "sceKernelResumeDispatchThread",
                                    "sceKernelGetSystemTime",
                                    "sceKernelGetSystemTimeWide",
                                    "sceKernelGetSystemTimeLow",
                                    "sceKernelSysClock2USec",
                                    "sceKernelUSec2SysClockWide",
                                    "sceKernelSysClock2USecWide",
                                    "sceKernelCreateCallback",
                                    "sceKernelDeleteCallback",
                                    "sceKernelCreateVTimer",
                                    "sceKernelStartVTimer",
                                    "sceKernelSetVTimerHandlerWide",
                                    "sceKernelExtendThreadStack",
                                    "sceKernelGetThreadStackFreeSize",
                                    "sceKernelReferThreadProfiler",
                                    "sceKernelReferGlobalProfiler",
                                    "sceKernelCheckThreadStack"};
  for (const char* name : thread_functions) {
    // Asks the registrar and not the runtime, so a function answered only by a logging stub counts
    // as missing here.
    EXPECT_TRUE(registrar->has("ThreadManForUser", nid_of("ThreadManForUser", name))) << name;
  }
  // Bindings are kept per module. The thread id and stack check functions appear in both lists and
  // need a registration under each module.
  const char* library_functions[] = {"sceKernelGetThreadId",
                                     "sceKernelCheckThreadStack",
                                     "sceKernelMemcpy",
                                     "sceKernelCpuSuspendIntr",
                                     "sceKernelCpuResumeIntr",
                                     "sceKernelIsCpuIntrEnable",
                                     "sceKernelCpuResumeIntrWithSync",
                                     "sceKernelMemset"};
  for (const char* name : library_functions) {
    EXPECT_TRUE(registrar->has("Kernel_Library", nid_of("Kernel_Library", name))) << name;
  }
}

TEST_F(ThreadHleTest, CreateThreadChecksItsArguments) {
  struct Case {
    u32 entry, priority, stack_size, expected;
  };
  // Each row spoils one argument and keeps the others valid, so the code shows which check fired.
  // For example, 0x08A00002 is not a multiple of four, and a stack of 511 bytes is refused while
  // 513 is accepted further down.
  const Case cases[] = {
      {0x08700000, 32, 0x1000, kErrorIllegalAddress},   {0x88A00000, 32, 0x1000, kErrorIllegalAddress},
      {0x08A00002, 32, 0x1000, kErrorIllegalEntry},     {0x08A00000, 0, 0x1000, kErrorIllegalPriority},
      {0x08A00000, 128, 0x1000, kErrorIllegalPriority}, {0x08A00000, 32, 511, kErrorIllegalStackSize},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(create("bad", c.entry, c.priority, c.stack_size)), hex(c.expected))
        << hex(c.entry) << ' ' << c.priority << ' ' << c.stack_size;
  }
  // A new thread takes over its creator's gp. An unusual value makes the inherited one easy to
  // recognise in the record.
  ctx().gpr[reg::gp] = 0x08912345;
  // The stack size is rounded up to a multiple of 256, so 513 becomes 3 * 256 = 768. Priority 0x77
  // is the highest one accepted.
  const i32 uid = static_cast<i32>(create("worker", kChild, 0x77, 513));
  ASSERT_GT(uid, 0);
  const ThreadRecord* t = kernel().find_thread(uid);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->name, "worker");
  EXPECT_EQ(t->stack_size, 768u);
  EXPECT_EQ(t->gp, 0x08912345u);
  EXPECT_EQ(t->state, kThreadDormant);
}

TEST_F(ThreadHleTest, StartThreadCopiesTheArgumentBlock) {
  const i32 uid = static_cast<i32>(create("worker", kChild, 40, 0x1000));
  for (u32 i = 0; i < 5; ++i) memory().store8(kBlock + i, static_cast<u8>('a' + i));
  EXPECT_EQ(tm("sceKernelStartThread", {static_cast<u32>(uid), 5, kBlock}), 0u);
  const ThreadRecord* t = kernel().find_thread(uid);
  const u32 a1 = t->registers.gpr[reg::a1];
  EXPECT_EQ(t->registers.gpr[reg::a0], 5u);
  // The argument block is copied to the top of the new thread's stack in a slot rounded up to 16
  // bytes. Five bytes therefore take 16, and a1 points at the copy, not at the caller's block.
  EXPECT_EQ(a1, t->stack_top - 16);
  EXPECT_EQ(a1 % 16, 0u);
  for (u32 i = 0; i < 5; ++i) EXPECT_EQ(memory().read8(a1 + i), 'a' + i);
  EXPECT_EQ(t->registers.pc, kChild);
  EXPECT_EQ(t->state, kThreadReady);
  // The first start made the thread ready, and only a dormant thread can be started, so repeating
  // the call fails.
  EXPECT_EQ(hex(tm("sceKernelStartThread", {static_cast<u32>(uid), 5, kBlock})), hex(kErrorThreadNotDormant));
  EXPECT_EQ(hex(tm("sceKernelStartThread", {0x7777, 0, 0})), hex(kErrorUnknownThread));

  const i32 other = static_cast<i32>(create("other", kChild, 40, 0x1000));
  EXPECT_EQ(tm("sceKernelStartThread", {static_cast<u32>(other), 9, 0}), 0u);
  EXPECT_EQ(kernel().find_thread(other)->registers.gpr[reg::a0], 0u);  // no block: a0 is 0 too
  EXPECT_EQ(kernel().find_thread(other)->registers.gpr[reg::a1], 0u);
}

TEST_F(ThreadHleTest, ReferThreadStatusWritesTheRecord) {
  // Longer than the name field on purpose: 31 characters are kept and a zero follows them.
  const std::string long_name(40, 'n');
  const i32 uid = static_cast<i32>(create(long_name, kChild, 45, 0x1000));
  // The filler shows afterwards which bytes the call has written and which it left alone.
  for (u32 i = 0; i < 120; ++i) memory().store8(kHleThreadsRecord + i, 0xEE);

  // A size larger than the record is accepted here. The call still writes 104 bytes and reports
  // its own size in the first word, not the 200 asked for.
  EXPECT_EQ(refer(uid, 200), 0u);
  const ThreadRecord* t = kernel().find_thread(uid);
  EXPECT_EQ(record_word(0), 104u);  // the record's own size
  // The name field starts at offset 4 and takes 32 bytes, so the terminator falls at 4 + 31 = 35.
  for (u32 i = 0; i < 31; ++i) EXPECT_EQ(memory().read8(kHleThreadsRecord + 4 + i), 'n');
  EXPECT_EQ(memory().read8(kHleThreadsRecord + 35), 0);
  EXPECT_EQ(record_word(40), 16u);  // dormant
  EXPECT_EQ(record_word(44), kChild);
  EXPECT_EQ(record_word(48), t->stack_address);
  EXPECT_EQ(record_word(52), 0x1000u);
  EXPECT_EQ(record_word(60), 45u);
  EXPECT_EQ(record_word(64), 45u);
  EXPECT_EQ(record_word(100), 0u);
  EXPECT_EQ(memory().read8(kHleThreadsRecord + 104), 0xEE);  // exactly 104 bytes

  // The filler is laid again because the previous call overwrote it, and the short sizes below
  // need untouched bytes to compare with.
  for (u32 i = 0; i < 120; ++i) memory().store8(kHleThreadsRecord + i, 0xEE);
  // With a size of 0 nothing is written, yet the call succeeds.
  EXPECT_EQ(refer(uid, 0), 0u);
  EXPECT_EQ(memory().read32(kHleThreadsRecord + 4), 0xEEEEEEEEu);
  // The copy is cut at the caller's size. Ten bytes hold the 4-byte size word and six characters
  // of the name, so offset 9 is the last byte changed.
  EXPECT_EQ(refer(uid, 10), 0u);
  EXPECT_EQ(memory().read8(kHleThreadsRecord + 9), 'n');
  EXPECT_EQ(memory().read8(kHleThreadsRecord + 10), 0xEE);

  // A record address of 0 also succeeds and writes nothing to check.
  EXPECT_EQ(tm("sceKernelReferThreadStatus", {static_cast<u32>(uid), 0}), 0u);
  EXPECT_EQ(hex(refer(0x7777, 104)), hex(kErrorUnknownThread));
}

TEST_F(ThreadHleTest, StatusOfTheCallerAndOfASuspendedThread) {
  start_main(kHleThreadsMain);
  const i32 main_uid = kernel().current_uid;
  const i32 other = spawn("other", kChild, 40);
  // Uid 0 stands for the calling thread, so this and the query by its real uid must both report
  // running, which is status 1.
  EXPECT_EQ(refer(0, 104), 0u);
  EXPECT_EQ(record_word(40), 1u);
  EXPECT_EQ(refer(main_uid, 104), 0u);
  EXPECT_EQ(record_word(40), 1u);

  // Here uid 0 is no shortcut for the caller: it gets the same error as the caller's own uid.
  EXPECT_EQ(hex(tm("sceKernelSuspendThread", {0})), hex(kErrorIllegalThread));
  EXPECT_EQ(hex(tm("sceKernelSuspendThread", {static_cast<u32>(main_uid)})), hex(kErrorIllegalThread));
  EXPECT_EQ(hex(tm("sceKernelSuspendThread", {0x7777})), hex(kErrorUnknownThread));
  EXPECT_EQ(tm("sceKernelSuspendThread", {static_cast<u32>(other)}), 0u);
  // Suspensions do not nest. A second one is refused, so a single resume is enough to undo the
  // first.
  EXPECT_EQ(hex(tm("sceKernelSuspendThread", {static_cast<u32>(other)})), hex(kErrorThreadSuspended));
  EXPECT_EQ(refer(other, 104), 0u);
  // The status is a set of bits: ready (2) and suspended (8) together give 10. The thread keeps
  // its underlying state while it is suspended.
  EXPECT_EQ(record_word(40), 10u);
  EXPECT_EQ(tm("sceKernelResumeThread", {static_cast<u32>(other)}), 0u);
  EXPECT_EQ(hex(tm("sceKernelResumeThread", {static_cast<u32>(other)})), hex(kErrorThreadNotSuspended));
  EXPECT_EQ(hex(tm("sceKernelResumeThread", {0x7777})), hex(kErrorUnknownThread));

  // A thread that has not been started cannot be suspended either, and it has an error of its own.
  const i32 dormant = static_cast<i32>(create("dormant", kChild, 40, 0x1000));
  EXPECT_EQ(hex(tm("sceKernelSuspendThread", {static_cast<u32>(dormant)})), hex(kErrorThreadDormant));
}

TEST_F(ThreadHleTest, WakeupsAreCountedForARunningThread) {
  start_main(kHleThreadsMain);
  const u32 self = static_cast<u32>(kernel().current_uid);
  // The target is running and not asleep, so each wakeup is stored for a later sleep instead of
  // being lost.
  EXPECT_EQ(tm("sceKernelWakeupThread", {self}), 0u);
  EXPECT_EQ(tm("sceKernelWakeupThread", {self}), 0u);
  EXPECT_EQ(refer(0, 104), 0u);
  EXPECT_EQ(record_word(76), 2u);
  // Each sleep uses up one stored wakeup and returns at once, so main does not park although
  // nothing else would wake it. The callback form draws on the same count, taking it from 2 to 1
  // to 0.
  EXPECT_EQ(tm("sceKernelSleepThread"), 0u);
  EXPECT_EQ(tm("sceKernelSleepThreadCB"), 0u);
  EXPECT_EQ(kernel().current_thread()->wakeup_count, 0u);
  EXPECT_EQ(hex(tm("sceKernelWakeupThread", {0x7777})), hex(kErrorUnknownThread));
}

TEST_F(ThreadHleTest, DeleteThreadAcceptsOnlyDormantOthers) {
  start_main(kHleThreadsMain);
  const i32 ready = spawn("ready", kChild, 40);
  const i32 dormant = static_cast<i32>(create("dormant", kChild, 40, 0x1000));
  // The stack block's uid has to be read before the deletion, because the thread record is gone
  // afterwards.
  const i32 block = kernel().find_thread(dormant)->stack_block_uid;
  EXPECT_EQ(hex(tm("sceKernelDeleteThread", {static_cast<u32>(kernel().current_uid)})), hex(kErrorThreadNotDormant));
  EXPECT_EQ(hex(tm("sceKernelDeleteThread", {static_cast<u32>(ready)})), hex(kErrorThreadNotDormant));
  EXPECT_EQ(hex(tm("sceKernelDeleteThread", {0x7777})), hex(kErrorUnknownThread));
  EXPECT_EQ(tm("sceKernelDeleteThread", {static_cast<u32>(dormant)}), 0u);
  EXPECT_EQ(kernel().find_thread(dormant), nullptr);
  // Deleting the thread also releases the memory block that held its stack.
  EXPECT_EQ(kernel().find_memory_block(block), nullptr);
}

TEST_F(ThreadHleTest, PrioritiesAttributesAndExitStatus) {
  start_main(kHleThreadsMain);
  ThreadRecord* self = kernel().current_thread();
  EXPECT_EQ(tm("sceKernelGetThreadId"), static_cast<u32>(self->uid));
  // The same query through the other module must agree, since games may import either one.
  EXPECT_EQ(call("Kernel_Library", "sceKernelGetThreadId"), static_cast<u32>(self->uid));
  EXPECT_EQ(tm("sceKernelGetThreadCurrentPriority"), 32u);
  // Priority 0 succeeds and leaves the thread at 32, unlike the out-of-range 128 below.
  EXPECT_EQ(tm("sceKernelChangeThreadPriority", {0, 0}), 0u);
  EXPECT_EQ(self->priority, 32u);
  EXPECT_EQ(hex(tm("sceKernelChangeThreadPriority", {0, 128})), hex(kErrorIllegalPriority));
  EXPECT_EQ(tm("sceKernelChangeThreadPriority", {0, 50}), 0u);
  EXPECT_EQ(tm("sceKernelGetThreadCurrentPriority"), 50u);

  const i32 dormant = static_cast<i32>(create("dormant", kChild, 40, 0x1000));
  // The priority is valid here, so the error comes from the thread's state alone.
  EXPECT_EQ(hex(tm("sceKernelChangeThreadPriority", {static_cast<u32>(dormant), 20})), hex(kErrorThreadDormant));
  EXPECT_EQ(hex(tm("sceKernelGetThreadExitStatus", {static_cast<u32>(dormant)})), hex(kErrorThreadDormant));
  EXPECT_EQ(hex(tm("sceKernelGetThreadExitStatus", {static_cast<u32>(self->uid)})), hex(kErrorThreadNotDormant));
  EXPECT_EQ(hex(tm("sceKernelGetThreadExitStatus", {0x7777})), hex(kErrorUnknownThread));

  // Set directly in the record to give the following calls known bits to clear and set.
  self->attributes = 0x000040F0;
  // The first argument lists bits to clear and the second bits to set: 0x40F0 without 0x4000
  // leaves 0xF0, and the next call puts 0x4000 back.
  EXPECT_EQ(tm("sceKernelChangeCurrentThreadAttr", {0x00004000, 0}), 0u);
  EXPECT_EQ(self->attributes, 0x000000F0u);
  EXPECT_EQ(tm("sceKernelChangeCurrentThreadAttr", {0, 0x00004000}), 0u);
  EXPECT_EQ(self->attributes, 0x000040F0u);
  EXPECT_EQ(hex(tm("sceKernelChangeCurrentThreadAttr", {0x00000030, 0x00800000})), hex(kErrorIllegalAttribute));
  EXPECT_EQ(hex(tm("sceKernelChangeCurrentThreadAttr", {0, 0x00800000})), hex(kErrorIllegalAttribute));
  // Both refused calls left the attributes whole, so the masks must be checked before either
  // change is applied. A partial change would show up here.
  EXPECT_EQ(self->attributes, 0x000040F0u);
}

TEST_F(ThreadHleTest, DispatchSwitchAndCallbackCheck) {
  start_main(kHleThreadsMain);
  // The call returns the previous state: 1 while dispatching was on, then 0 because the first call
  // had already switched it off.
  EXPECT_EQ(tm("sceKernelSuspendDispatchThread"), 1u);
  EXPECT_EQ(tm("sceKernelSuspendDispatchThread"), 0u);
  EXPECT_FALSE(kernel().dispatch_enabled);
  // Takes the state to restore, so passing back the 1 from the first suspend turns dispatching on
  // again.
  EXPECT_EQ(tm("sceKernelResumeDispatchThread", {1}), 0u);
  EXPECT_TRUE(kernel().dispatch_enabled);
  EXPECT_EQ(tm("sceKernelCheckCallback"), 0u);
}

TEST_F(ThreadHleTest, TerminateAndReleaseErrors) {
  start_main(kHleThreadsMain);
  const i32 ready = spawn("ready", kChild, 40);
  EXPECT_EQ(hex(tm("sceKernelTerminateThread", {static_cast<u32>(kernel().current_uid)})), hex(kErrorIllegalThread));
  EXPECT_EQ(hex(tm("sceKernelTerminateThread", {0x7777})), hex(kErrorUnknownThread));
  // Ready is not waiting: there is no wait to end, so the release is refused.
  EXPECT_EQ(hex(tm("sceKernelReleaseWaitThread", {static_cast<u32>(ready)})), hex(kErrorThreadNotWaiting));
  EXPECT_EQ(hex(tm("sceKernelReleaseWaitThread", {0x7777})), hex(kErrorUnknownThread));
  // Termination ends the thread but keeps its record, so the exit status can still be read
  // afterwards.
  EXPECT_EQ(tm("sceKernelTerminateThread", {static_cast<u32>(ready)}), 0u);
  EXPECT_EQ(tm("sceKernelGetThreadExitStatus", {static_cast<u32>(ready)}), kExitStatusTerminated);
  // The deleting form also accepts a thread that has already ended, and then removes its record.
  EXPECT_EQ(tm("sceKernelTerminateDeleteThread", {static_cast<u32>(ready)}), 0u);
  EXPECT_EQ(kernel().find_thread(ready), nullptr);
}

TEST_F(ThreadHleTest, SyncTraceNamesTheTarget) {
  setenv("FARROW_TRACE_SYNC", "1", 1);
  start_main(kHleThreadsMain);
  const u32 other = static_cast<u32>(spawn("other", kChild, 40));
  const std::string id = std::to_string(other);
  ::testing::internal::CaptureStderr();
  // The results are ignored because only the trace matters. A line is written even for a call that
  // fails, such as releasing a thread that is not waiting. Each line gives the caller, the
  // function without its prefix, and the target's uid and name.
  tm("sceKernelSuspendThread", {other});
  tm("sceKernelResumeThread", {other});
  tm("sceKernelWakeupThread", {other});
  tm("sceKernelReleaseWaitThread", {other});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[sync] module_start SuspendThread " + id + " other\n[sync] module_start ResumeThread " + id +
                " other\n[sync] module_start WakeupThread " + id + " other\n[sync] module_start ReleaseWaitThread " +
                id + " other\n");
}

// The PSP's argument checks, thread by thread: every row names a call and
// the code it answers.
TEST_F(ThreadHleTest, ArgumentChecksAnswerThePspCodes) {
  start_main(kHleThreadsMain);
  const u32 self = static_cast<u32>(kernel().current_uid);
  const u32 dormant = create("dormant", kChild, 32, 0x1000);
  const u32 ready = static_cast<u32>(spawn("ready", kChild, 40));
  // Rows that must get past the name check pass this buffer. The first row passes address 0
  // instead.
  put_string(kHleThreadsName, "named");
  struct Case {
    const char* function;
    std::vector<u32> args;
    u32 expected;
  };
  // All rows share the same three threads, so none may change a thread's state: a start that went
  // through would spoil the later rows that need a dormant thread. One start row breaks two rules,
  // an unknown uid and a negative length, and its address error shows that the arguments are
  // checked before the uid.
  const Case cases[] = {
      // Creation: name, entry, priority 8..0x77, attribute bits.
      {"sceKernelCreateThread", {0, kChild, 32, 0x1000, 0}, 0x80020001},
      {"sceKernelCreateThread", {kHleThreadsName, kChild, 7, 0x1000, 0}, kErrorIllegalPriority},
      {"sceKernelCreateThread", {kHleThreadsName, kChild, 0x78, 0x1000, 0}, kErrorIllegalPriority},
      {"sceKernelCreateThread", {kHleThreadsName, kChild, 32, 0x1000, 0x00000100}, kErrorIllegalAttribute},
      {"sceKernelCreateThread", {kHleThreadsName, kChild, 32, 0x1000, 0x00010000}, kErrorIllegalAttribute},
      {"sceKernelCreateThread", {kHleThreadsName, 0x0C000000, 32, 0x1000, 0}, kErrorIllegalAddress},
      // Priority changes keep to the same range.
      {"sceKernelChangeThreadPriority", {0, 7}, kErrorIllegalPriority},
      {"sceKernelChangeThreadPriority", {ready, 0x78}, kErrorIllegalPriority},
      // Arguments of a start: a block outside memory or a negative length.
      {"sceKernelStartThread", {dormant, 4, 0xDEADBEEF}, kErrorIllegalAddress},
      {"sceKernelStartThread", {dormant, 0x80000000, kBlock}, kErrorIllegalAddress},
      {"sceKernelStartThread", {0x7777, 0x80000000, 0}, kErrorIllegalAddress},
      // Uid 0 or the caller itself.
      {"sceKernelStartThread", {0, 0, 0}, kErrorIllegalThread},
      {"sceKernelStartThread", {self, 0, 0}, kErrorIllegalThread},
      {"sceKernelTerminateThread", {0}, kErrorIllegalThread},
      {"sceKernelTerminateThread", {self}, kErrorIllegalThread},
      {"sceKernelTerminateDeleteThread", {0}, kErrorIllegalThread},
      {"sceKernelReleaseWaitThread", {0}, kErrorIllegalThread},
      {"sceKernelReleaseWaitThread", {self}, kErrorIllegalThread},
      {"sceKernelSuspendThread", {0}, kErrorIllegalThread},
      {"sceKernelResumeThread", {0}, kErrorIllegalThread},
      {"sceKernelResumeThread", {self}, kErrorIllegalThread},
      {"sceKernelDeleteThread", {0}, kErrorThreadNotDormant},
      // Exit status: dormant before the first start, not dormant while alive.
      {"sceKernelGetThreadExitStatus", {dormant}, kErrorThreadDormant},
      {"sceKernelGetThreadExitStatus", {ready}, kErrorThreadNotDormant},
      {"sceKernelGetThreadExitStatus", {self}, kErrorThreadNotDormant},
      // An ended thread cannot be terminated.
      {"sceKernelTerminateThread", {dormant}, kErrorThreadDormant},
  };
  for (const Case& c : cases) {
    // Arguments fill consecutive registers from a0 upward, so the fifth argument of a create lands
    // in the register right after a3.
    unsigned r = reg::a0;
    for (const u32 value : c.args) ctx().gpr[r++] = value;
    // No row expects this value, so a handler that leaves v0 alone fails its row instead of
    // passing on an old result.
    ctx().gpr[reg::v0] = 0xDEADBEEF;
    // Goes through the runtime directly because the arguments are in a vector, while the fixture's
    // wrapper takes an initializer list.
    runtime->call_hle("ThreadManForUser", nid_of("ThreadManForUser", c.function), ctx());
    EXPECT_EQ(hex(ctx().gpr[reg::v0]), hex(c.expected)) << c.function << ' ' << hex(c.args[0]);
  }
  // Confirms that none of the refused starts took effect.
  EXPECT_EQ(kernel().find_thread(static_cast<i32>(dormant))->state, kThreadDormant);

  // Entry 0 is accepted, and so are the ends of the priority range.
  EXPECT_GE(static_cast<i32>(tm("sceKernelCreateThread", {kHleThreadsName, 0, 8, 0x1000, 0x80004000})), 256);
  // Error codes are negative when read as i32, so the lower bound of 256 separates a new uid from
  // a failure. Priority 0x77 passes where 0x78 was refused above.
  EXPECT_GE(static_cast<i32>(tm("sceKernelCreateThread", {kHleThreadsName, kChild, 0x77, 0x1000, 0})), 256);
  EXPECT_EQ(tm("sceKernelChangeThreadPriority", {ready, 8}), 0u);
  // A start without a block passes neither length nor address.
  EXPECT_EQ(tm("sceKernelStartThread", {dormant, 8, 0}), 0u);
  // The length of 8 was dropped together with the missing block, so the thread does not see a
  // length without data.
  EXPECT_EQ(kernel().find_thread(static_cast<i32>(dormant))->registers.gpr[reg::a0], 0u);
  // Before this start, asking for the exit status gave the dormant error. Starting sets the stored
  // value to 0.
  EXPECT_EQ(kernel().find_thread(static_cast<i32>(dormant))->exit_status, 0u);
}

// Termination and exit end a suspension too.
TEST_F(ThreadHleTest, EndingAThreadClearsItsSuspension) {
  start_main(kHleThreadsMain);
  const u32 other = static_cast<u32>(spawn("other", kChild, 40));
  EXPECT_EQ(tm("sceKernelSuspendThread", {other}), 0u);
  // The target is ended while still suspended. The flag has to go with it, or the record would
  // stay suspended after its end.
  EXPECT_EQ(tm("sceKernelTerminateThread", {other}), 0u);
  EXPECT_FALSE(kernel().find_thread(static_cast<i32>(other))->suspended);
  // The thread has ended, but resume complains about the missing suspension, which shows that the
  // flag was cleared.
  EXPECT_EQ(hex(tm("sceKernelResumeThread", {other})), hex(kErrorThreadNotSuspended));
  EXPECT_EQ(tm("sceKernelGetThreadExitStatus", {other}), kExitStatusTerminated);
  // The deleting form still deletes an ended thread.
  EXPECT_EQ(tm("sceKernelTerminateDeleteThread", {other}), 0u);
  EXPECT_EQ(kernel().find_thread(static_cast<i32>(other)), nullptr);

  // A suspended thread that exits comes back unsuspended.
  ThreadRecord* self = kernel().current_thread();
  // Set by hand, because the guest call refuses to suspend the caller.
  self->suspended = true;
  // The record is read after the exit, so this form of exit must leave it in place.
  kernel().exit_thread(ctx(), 5, false);
  EXPECT_FALSE(self->suspended);
  EXPECT_EQ(self->exit_status, 5u);
}

// Names keep 31 characters; a program built with SDK 2.60 or later gets the
// 108-byte record and may not ask for more.
TEST_F(ThreadHleTest, StatusRecordSizeFollowsTheSdkVersion) {
  const i32 uid = static_cast<i32>(create(std::string(40, 'n'), kChild, 45, 0x1000));
  EXPECT_EQ(kernel().find_thread(uid)->name, std::string(31, 'n'));
  for (u32 i = 0; i < 120; ++i) memory().store8(kHleThreadsRecord + i, 0xEE);
  // Only one byte may be written: the lowest of the size word. The helper stored 1 there and zeros
  // above it, so replacing that byte with 104 makes the whole word read 104.
  EXPECT_EQ(refer(uid, 1), 0u);
  EXPECT_EQ(record_word(0), 104u);  // its low byte written over the 1
  // Stands for a program built with SDK 2.60. Up to here the kernel used the older 104-byte
  // layout, which also accepts sizes larger than the record.
  kernel().compiled_sdk_version = 0x02060010;
  EXPECT_EQ(refer(uid, 108), 0u);
  EXPECT_EQ(record_word(0), 108u);
  EXPECT_EQ(memory().read8(kHleThreadsRecord + 108), 0xEE);
  // The size has to be compared as unsigned. Taken as signed, 0xFFFFFFFF would be -1 and would
  // slip under the limit of 108.
  EXPECT_EQ(hex(refer(uid, 0xFFFFFFFF)), hex(0x800201BC));
  EXPECT_EQ(hex(refer(uid, 109)), hex(0x800201BC));
  // Zero is still allowed with the newer layout. The word stays 0 because the helper stored it and
  // the call writes nothing.
  EXPECT_EQ(refer(uid, 0), 0u);
  EXPECT_EQ(record_word(0), 0u);
}

// ---- Behaviour across threads ----

TEST_F(ThreadHleTest, TwoWakeupsReleaseTwoSleeps) {
  start_main(kHleThreadsMain);
  // Priority 20 comes before main's 32, because a lower number runs first. The sleeper therefore
  // takes over as soon as it can run.
  const i32 sleeper = spawn("sleeper", kChild, 20);
  const u32 s = static_cast<u32>(sleeper);
  // Gives up the processor so that the sleeper reaches its first sleep before main inspects it.
  thread_call(kHleThreadsMain, "sceKernelDelayThread", {10}, kHleThreadsMain + 4);
  // A host step runs when a thread's pc reaches its address. It sets the pc itself to move the
  // thread on to the next step.
  on(kHleThreadsMain + 4, [this, s](AllegrexContext& c) {
    // The sleeper now sleeps: status waiting, wait type sleep.
    ThreadRecord* t = kernel().find_thread(static_cast<i32>(s));
    events().push_back(std::string("sleeper ") + thread_state_name(t->state) + " " + wait_kind_name(t->wait.kind));
    c.pc = kHleThreadsMain + 8;
  });
  thread_call(kHleThreadsMain + 8, "sceKernelReferThreadStatus", {s, kHleThreadsRecord}, kHleThreadsMain + 12);
  on(kHleThreadsMain + 12, [this](AllegrexContext& c) {
    events().push_back("status " + hex(record_word(40)) + " type " + hex(record_word(68)));
    c.pc = kHleThreadsMain + 16;
  });
  // The wakeup makes the sleeper ready, and it runs before this call returns to main. That is why
  // sleep1 is recorded ahead of wake1.
  thread_call(kHleThreadsMain + 16, "sceKernelWakeupThread", {s}, kHleThreadsMain + 20);
  record_v0(kHleThreadsMain + 20, "wake1", kHleThreadsMain + 24);
  thread_call(kHleThreadsMain + 24, "sceKernelWakeupThread", {s}, kHleThreadsMain + 28);
  record_v0(kHleThreadsMain + 28, "wake2", kHleThreadsMain + 32);
  stop_at(kHleThreadsMain + 32, "main end");

  thread_call(kChild, "sceKernelSleepThread", {}, kChild + 4);
  record_v0(kChild + 4, "sleep1", kChild + 8);
  thread_call(kChild + 8, "sceKernelSleepThread", {}, kChild + 12);
  record_v0(kChild + 12, "sleep2", kChild + 16);
  // Two wakeups pay for two sleeps, so the third has nothing to end it. A sleep3 entry in the
  // events would mean that a wakeup was counted twice.
  thread_call(kChild + 16, "sceKernelSleepThread", {}, kChild + 20);
  record_v0(kChild + 20, "sleep3", kChild + 24);

  // The status call is made by the scripted thread and not through the helper, so the buffer size
  // has to be stored here.
  memory().store32(kHleThreadsRecord, 104);
  run(200);
  // The clock stands at 10 from the single delay: sleeping, waking and switching threads add no
  // virtual time.
  EXPECT_EQ(events(), (Strings{"sleeper waiting sleep", "status 0x00000004 type 0x00000001", "sleep1=0x00000000",
                               "wake1=0x00000000", "sleep2=0x00000000", "wake2=0x00000000", "main end clock=10"}));
}

// A thread parked in each kind of wait reports the PSP's wait type and the
// object it waits on.
TEST_F(ThreadHleTest, ReferThreadStatusNamesEveryKindOfWait) {
  constexpr u32 kWorkArea = 0x08A40500, kBuffer = 0x08A40600;
  start_main(kHleThreadsMain);
  put_string(kHleThreadsName, "object");
  // Every object is prepared so that the worker's request cannot be met at once. The semaphore
  // starts at 0 with a maximum of 1, the event flag has no bits set and the mailbox is empty.
  const u32 sema = tm("sceKernelCreateSema", {0, 0, 0, 1, 0});
  const u32 flag = tm("sceKernelCreateEventFlag", {kHleThreadsName, 0, 0, 0});
  const u32 mailbox = tm("sceKernelCreateMbx", {0, 0, 0});
  const u32 vpl = tm("sceKernelCreateVpl", {kHleThreadsName, 2, 0, 96, 0});
  // Main's 40 bytes must leave too little for the worker's 40. Plain arithmetic would leave 56 of
  // the 96, so the test depends on the pool using part of its size for bookkeeping.
  EXPECT_EQ(tm("sceKernelTryAllocateVpl", {vpl, 40, 0}), 0u);
  const u32 fpl = tm("sceKernelCreateFpl", {kHleThreadsName, 2, 0, 16, 1, 0});
  // The pool has a single 16-byte block. Taking it here leaves none for the worker.
  EXPECT_EQ(tm("sceKernelTryAllocateFpl", {fpl, 0}), 0u);
  // The pipe has no buffer and there is no sender, so a receive has nothing to take.
  const u32 pipe = tm("sceKernelCreateMsgPipe", {kHleThreadsName, 2, 0, 0, 0});
  // An initial lock count of 1 makes main the owner, so a worker's lock attempt has to wait. The
  // lightweight mutex below is set up the same way.
  const u32 mutex = tm("sceKernelCreateMutex", {0, 0, 1, 0});
  EXPECT_EQ(tm("sceKernelCreateLwMutex", {kWorkArea, 0, 0, 1, 0}), 0u);
  // The lightweight mutex is addressed by its work area, but the status record reports its uid,
  // which is stored 16 bytes into that area.
  const u32 lw_mutex = memory().read32(kWorkArea + 16);

  struct Case {
    const char* name;
    const char* module;
    const char* function;
    std::vector<u32> args;
    u32 type;
    u32 id;  // 0xFFFFFFFF: the sleeping worker
  };
  // Sleep and delay wait on no object, so their id is 0. The sleep row must stay first, because
  // the thread-end row waits for the worker created from it.
  const Case cases[] = {
      {"sleep", "ThreadManForUser", "sceKernelSleepThread", {}, 1, 0},
      {"delay", "ThreadManForUser", "sceKernelDelayThreadCB", {1000}, 2, 0},
      {"sema", "ThreadManForUser", "sceKernelWaitSema", {sema, 1, 0}, 3, sema},
      {"eventflag", "ThreadManForUser", "sceKernelWaitEventFlag", {flag, 1, 0, 0, 0}, 4, flag},
      {"mailbox", "ThreadManForUser", "sceKernelReceiveMbxCB", {mailbox, 0, 0}, 5, mailbox},
      {"vpl", "ThreadManForUser", "sceKernelAllocateVpl", {vpl, 40, 0, 0}, 6, vpl},
      {"fpl", "ThreadManForUser", "sceKernelAllocateFplCB", {fpl, 0, 0}, 7, fpl},
      {"msgpipe", "ThreadManForUser", "sceKernelReceiveMsgPipe", {pipe, kBuffer, 8, 0, 0, 0}, 8, pipe},
      {"thread end", "ThreadManForUser", "sceKernelWaitThreadEnd", {0, 0}, 9, 0xFFFFFFFF},
      {"mutex", "ThreadManForUser", "sceKernelLockMutex", {mutex, 1, 0}, 12, mutex},
      {"lwmutex", "Kernel_Library", "sceKernelLockLwMutex", {kWorkArea, 1, 0}, 12, lw_mutex},
  };
  std::vector<u32> workers;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each worker gets its own entry and the address after it. Workers sharing an address would
    // overwrite each other's steps.
    const u32 entry = kChild + 0x100 * static_cast<u32>(i);
    workers.push_back(static_cast<u32>(spawn(cases[i].name, entry, 40)));
    std::vector<u32> args = cases[i].args;
    // The worker's uid does not exist yet when the table is built, so it is filled in here. The
    // sleeping worker is a suitable target because nothing wakes it.
    if (cases[i].id == 0xFFFFFFFF) args[0] = workers.front();
    call_at(entry, cases[i].module, cases[i].function, args, entry + 4);
    // Reached only if a wait ends. It would leave an event behind and so fail the check after the
    // run.
    stop_at(entry + 4, std::string(cases[i].name) + " resumed");
  }
  // The workers have a lower priority than main and get to run only while it is delayed. Main
  // comes back after 10 us, well before the delay worker's 1000 us are over, so all of them are
  // still parked.
  thread_call(kHleThreadsMain, "sceKernelDelayThread", {10}, kHleThreadsMain + 4);
  // Capturing locals by reference works because the step runs inside run(), before this function
  // returns.
  on(kHleThreadsMain + 4, [&](AllegrexContext&) {
    for (std::size_t i = 0; i < workers.size(); ++i) {
      const u32 id = cases[i].id == 0xFFFFFFFF ? workers.front() : cases[i].id;
      EXPECT_EQ(refer(static_cast<i32>(workers[i]), 104), 0u);
      EXPECT_EQ(record_word(40), 4u) << cases[i].name;  // waiting
      EXPECT_EQ(record_word(68), cases[i].type) << cases[i].name;
      EXPECT_EQ(record_word(72), id) << cases[i].name;
    }
    // Ends the run while the workers are still parked, before the delay of 1000 us can expire.
    runtime->stop("test done");
  });
  run(1000);
  // The message after the check is evaluated only when the check fails, so front() is not called
  // on an empty list.
  EXPECT_TRUE(events().empty()) << events().front();
  EXPECT_EQ(runtime->stop_message(), "test done");
}

TEST_F(ThreadHleTest, ReleaseWaitEndsASleepWithItsCode) {
  start_main(kHleThreadsMain);
  // With its better priority the sleeper is parked before main issues the release, and it takes
  // over again as soon as its wait ends.
  const u32 s = static_cast<u32>(spawn("sleeper", kChild, 20));
  // Even a delay of 0 gives up the processor, which is what lets the sleeper reach its sleep
  // first.
  thread_call(kHleThreadsMain, "sceKernelDelayThread", {0}, kHleThreadsMain + 4);
  thread_call(kHleThreadsMain + 4, "sceKernelReleaseWaitThread", {s}, kHleThreadsMain + 8);
  record_v0(kHleThreadsMain + 8, "release", kHleThreadsMain + 12);
  stop_at(kHleThreadsMain + 12, "main end");
  thread_call(kChild, "sceKernelSleepThreadCB", {}, kChild + 4);
  record_v0(kChild + 4, "sleep", kChild + 8);
  // The run stops here, before main gets the processor back to record its own result. That is why
  // the expected events hold no release entry.
  stop_at(kChild + 8, "sleeper end");
  run(100);
  // A delay of 0 still lets 1 us of virtual time pass.
  EXPECT_EQ(events(), (Strings{"sleep=0x800201AA", "sleeper end clock=1"}));
}

// One way for a wait on another thread to finish. The text expected combines the value returned,
// the timeout word if one was passed, and the virtual clock.
struct WaitEndCase {
  const char* name;
  const char* child_call;  // what the child does first
  u32 child_argument;
  bool killer;  // a third thread terminates the child
  u32 timeout;  // 0xFFFFFFFF: no timeout word
  std::string expected;
};

// GoogleTest finds this by argument type and shows the case name in its messages instead of the
// raw bytes of the struct.
void PrintTo(const WaitEndCase& c, std::ostream* os) { *os << c.name; }

class WaitThreadEndTest : public ThreadHleTest, public ::testing::WithParamInterface<WaitEndCase> {};

TEST_P(WaitThreadEndTest, AnswersAsTheTargetEnds) {
  const WaitEndCase& p = GetParam();
  start_main(kHleThreadsMain);
  const u32 child = static_cast<u32>(spawn("child", kChild, 40));
  // The all-ones marker becomes a null pointer, meaning no time limit. A timeout of 0 is a real
  // value and keeps its pointer, which is how the ZeroTimeout case differs from waiting for ever.
  const u32 word = p.timeout == 0xFFFFFFFF ? 0 : kHleThreadsTimeoutWord;
  if (word != 0) memory().store32(word, p.timeout);
  // Main blocks first and leaves the processor to the child at priority 40, whose first call
  // decides how the wait ends.
  thread_call(kHleThreadsMain, "sceKernelWaitThreadEnd", {child, word}, kHleThreadsMain + 4);
  on(kHleThreadsMain + 4, [this, word](AllegrexContext& c) {
    std::string text = "end=" + hex(c.gpr[reg::v0]);
    // The word is read after the wait, so it shows what the kernel stored there: 0 once the time
    // has run out.
    if (word != 0) text += " word=" + std::to_string(memory().read32(word));
    text += " clock=" + std::to_string(kernel().clock);
    events().push_back(text);
    runtime->stop("test done");
  });
  thread_call(kChild, p.child_call, {p.child_argument}, kChild + 4);
  stop_at(kChild + 4, "child resumed");
  if (p.killer) {
    // At priority 50 the killer gets its turn only when main is waiting and the child is asleep,
    // so the child is terminated in the middle of its sleep.
    spawn("killer", kKiller, 50);
    // The killer then sleeps, so the waiting main thread gets its answer.
    thread_call(kKiller, "sceKernelTerminateThread", {child}, kKiller + 4);
    thread_call(kKiller + 4, "sceKernelSleepThread", {}, kKiller + 8);
    stop_at(kKiller + 8, "killer resumed");
  }
  run(200);
  ASSERT_FALSE(events().empty());
  // Only the first event counts. If the child had resumed before main's wait ended, its entry
  // would stand here and the case would fail.
  EXPECT_EQ(events().front(), p.expected);
}

// A waiter receives the exit code 7 even when the child deletes itself on exit. Termination and
// timeout answer with codes of their own. Only the 500 us timeout moves the clock, since a timeout
// of 0 ends without any virtual time passing.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaitThreadEndTest,
    ::testing::Values(
        WaitEndCase{"Exited", "sceKernelExitThread", 7, false, 0xFFFFFFFF, "end=0x00000007 clock=0"},
        WaitEndCase{"Deleted", "sceKernelExitDeleteThread", 7, false, 0xFFFFFFFF, "end=0x00000007 clock=0"},
        WaitEndCase{"Terminated", "sceKernelSleepThread", 0, true, 0xFFFFFFFF, "end=0x800201AC clock=0"},
        WaitEndCase{"ZeroTimeout", "sceKernelSleepThread", 0, false, 0, "end=0x800201A8 word=0 clock=0"},
        WaitEndCase{"TimeoutPasses", "sceKernelSleepThread", 0, false, 500, "end=0x800201A8 word=0 clock=500"}),
    [](const ::testing::TestParamInfo<WaitEndCase>& info) { return std::string(info.param.name); });

// The running thread changes its own priority through the game's call, with
// Y (priority 25) and Z (30) ready: it goes behind every thread ready at its
// new priority, and runs on at once when nothing ready precedes it. Y and Z
// each note their name and sleep.
struct OwnPriorityCase {
  const char* name;
  u32 priority;  // main's new priority; 0 keeps it
  // Names in the order they ran, up to the moment main runs again and stops the test. A thread
  // that had no turn before that is absent.
  const char* order;
};

void PrintTo(const OwnPriorityCase& c, std::ostream* os) { *os << c.name; }

class ChangeOwnPriorityTest : public ThreadHleTest, public ::testing::WithParamInterface<OwnPriorityCase> {};

TEST_P(ChangeOwnPriorityTest, TheCallerGoesBehindItsNewEquals) {
  const OwnPriorityCase& p = GetParam();
  start_main(kHleThreadsMain);
  // Main moves ahead of both threads before they are created, so neither has run when the change
  // under test is made.
  ASSERT_EQ(tm("sceKernelChangeThreadPriority", {0, 20}), 0u);
  spawn("Y", kChild, 25);
  spawn("Z", kKiller, 30);
  thread_call(kHleThreadsMain, "sceKernelChangeThreadPriority", {0, p.priority}, kHleThreadsMain + 4);
  // Stops the run once main continues, which is what leaves later threads out of the recorded
  // order.
  stop_at(kHleThreadsMain + 4, "main");
  note(kChild, "Y", kChild + 4);
  thread_call(kChild + 4, "sceKernelSleepThread", {}, kChild + 8);
  stop_at(kChild + 8, "Y resumed");
  note(kKiller, "Z", kKiller + 4);
  thread_call(kKiller + 4, "sceKernelSleepThread", {}, kKiller + 8);
  stop_at(kKiller + 8, "Z resumed");
  run(200);
  std::string order;
  // Entries made by a stop carry the clock after a space, so each one is cut at its first space.
  // An entry without a space is kept whole, since find then returns npos.
  for (const std::string& event : events()) order += (order.empty() ? "" : " ") + event.substr(0, event.find(' '));
  EXPECT_EQ(order, p.order);
}

// At 30 main queues behind Z, which was already ready at 30, so Y and Z both run first. At 25 it
// queues behind Y only; once Y sleeps, main comes before Z and ends the run. At 24 nothing ready
// precedes it, so it continues at once.
INSTANTIATE_TEST_SUITE_P(Cases, ChangeOwnPriorityTest,
                         ::testing::Values(OwnPriorityCase{"LoweredToTheLastReady", 30, "Y Z main"},
                                           OwnPriorityCase{"LoweredBelowEveryone", 31, "Y Z main"},
                                           OwnPriorityCase{"LoweredToTheFirstReady", 25, "Y main"},
                                           OwnPriorityCase{"LoweredAboveEveryone", 24, "main"},
                                           OwnPriorityCase{"Unchanged", 20, "main"},
                                           OwnPriorityCase{"KeptByZero", 0, "main"}),
                         [](const ::testing::TestParamInfo<OwnPriorityCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ThreadHleTest, WaitThreadEndOnAnExitedThreadAnswersAtOnce) {
  start_main(kHleThreadsMain);
  const u32 child = static_cast<u32>(spawn("child", kChild, 40));
  // The delay lets the child run and exit before main asks about it.
  thread_call(kHleThreadsMain, "sceKernelDelayThread", {100}, kHleThreadsMain + 4);
  thread_call(kHleThreadsMain + 4, "sceKernelWaitThreadEndCB", {child, 0}, kHleThreadsMain + 8);
  record_v0(kHleThreadsMain + 8, "end", kHleThreadsMain + 12);
  stop_at(kHleThreadsMain + 12, "main");
  thread_call(kChild, "sceKernelExitThread", {9}, kChild + 4);
  run(100);
  // The clock still shows the 100 us of the delay, so the wait itself took no time. The exit code
  // 9 was kept in the ended thread's record.
  EXPECT_EQ(events(), (Strings{"end=0x00000009", "main clock=100"}));
  EXPECT_EQ(hex(tm("sceKernelWaitThreadEnd", {0x7777, 0})), hex(kErrorUnknownThread));
  // The run stopped while main was executing, so main is still the current thread here, and
  // waiting for its own end is refused.
  EXPECT_EQ(hex(tm("sceKernelWaitThreadEnd", {static_cast<u32>(kernel().current_uid), 0})), hex(kErrorIllegalThread));
}

// A thread waiting for another's end is parked like any other wait: with
// nothing left to run, the idle loop jumps from vblank to vblank and reports
// the deadlock without sleeping on the real clock once.
int real_sleeps = 0;

TEST_F(ThreadHleTest, ADeadlockWithAThreadEndWaiterIsReportedWithoutRealSleeps) {
  // The counter lives outside the test and would otherwise carry over when the tests are repeated
  // in one process.
  real_sleeps = 0;
  // Replaces the real sleep with a counter that returns at once. The lambda needs no capture
  // because the counter is at namespace scope.
  kernel_services().sleep_until = [](TimePoint) { ++real_sleeps; };
  start_main(kHleThreadsMain);
  const u32 child = static_cast<u32>(spawn("child", kChild, 40));
  memory().store32(kHleThreadsTimeoutWord, 0);
  thread_call(kHleThreadsMain, "sceKernelWaitThreadEndCB", {child, 0}, kHleThreadsMain + 4);
  stop_at(kHleThreadsMain + 4, "main resumed");
  thread_call(kChild, "sceKernelSleepThread", {}, kChild + 4);
  stop_at(kChild + 4, "child resumed");
  run(1000);
  EXPECT_TRUE(events().empty());
  const std::string& message = runtime->stop_message();
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(message.rfind("PSP scheduler deadlock: no runnable thread", 0), 0u) << message;
  // The report must name the thread being waited for, so that a reader can follow the chain from
  // main to the child.
  EXPECT_NE(message.find("name=module_start status=waiting wait=thread-end object=" + std::to_string(child)),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("name=child status=waiting wait=sleep"), std::string::npos) << message;
  // At roughly 60 vblanks a second, 18000 intervals are about five minutes of virtual time. The
  // idle loop goes through all of it before giving up, and the next check shows that none was
  // spent sleeping.
  EXPECT_GT(kernel().clock, 18000 * kVblankInterval);
  EXPECT_EQ(real_sleeps, 0);
}

// The guest test kit's threads program, booted as main boots the game and run
// under the interpreter.
TEST(ThreadsGuest, TwoThreadsSleepWakeDelayAndATimer) {
  namespace fs = std::filesystem;
  const fs::path program = fs::path(FARROW_GUEST_DIR) / "threads.elf";
  FARROW_REQUIRE_GUEST_PROGRAM(program);
  // The last argument of 0 keeps a value that is already set in the environment, so a run can be
  // started with its own choice.
  setenv("FARROW_NO_RENDER", "1", 0);
  const fs::path folder = fs::path(FARROW_TEST_BINARY_DIR) / "threads_guest_test";
  // Succeeds when the folders already exist, so the test can be repeated in the same build
  // directory.
  fs::create_directories(folder / "ms0");

  const velmora::testing_support::GuestRun outcome =
      velmora::testing_support::run_guest_program(program, {}, folder / "ms0", 3000000);
  const std::string& err = outcome.err;

  std::string guest = err;
  // Removes the 8-character prefix wherever it appears, searching again from the start each time
  // until none is left. The expected text can then be written as the guest printed it.
  for (std::size_t at; (at = guest.find("[guest] ")) != std::string::npos;) guest.erase(at, 8);
  // The main and worker lines must interleave exactly like this, which fixes the order of the
  // thread switches as well as the results. Status 4 with wait type 1 is the sleeping worker, and
  // 0xC8 is 200 in decimal.
  const std::string expected =
      "created 0x00000001\n"
      "timer handler 0x00000000\n"
      "timer start 0x00000000\n"
      "start 0x00000000\n"
      "worker argument hello\n"
      "main delay 0x00000000\n"
      "refer 0x00000000\n"
      "worker status 0x00000004\n"
      "worker wait type 0x00000001\n"
      "timer calls 0x00000001\n"
      "timer schedule 0x000000C8\n"
      "timer argument 0x00001234\n"
      "wakeup 0x00000000\n"
      "extended 0x00000015\n"
      "worker sleep 0x00000000\n"
      "worker delay 0x00000000\n"
      "worker done\n"
      "wait end 0x00000005\n"
      "threads done\n";
  // The block may have other output before and after it, but nothing in between. On failure the
  // untouched text is printed, with its prefixes.
  EXPECT_NE(guest.find(expected), std::string::npos) << err;
  // The run has to end by the guest's own exit call, not by an error or an exhausted budget.
  EXPECT_EQ(outcome.stop_message, "guest called sceKernelExitGame");
}

}  // namespace
}  // namespace tandril::test
