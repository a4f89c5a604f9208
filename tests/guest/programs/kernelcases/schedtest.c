/* Scheduling as the PSP does it: no time slicing between equal priorities, a
 * preempted thread stays first among its equals, no switch while dispatch is
 * suspended or interrupts are disabled, and a priority change yields. The
 * main thread runs at 0x20. */
#include "kernel_cases.h"

IMPORT_MODULE("ThreadManForUser");
IMPORT_FUNC("ThreadManForUser", sceKernelGetThreadId);
IMPORT_FUNC("ThreadManForUser", sceKernelSleepThread);
IMPORT_FUNC("ThreadManForUser", sceKernelWakeupThread);
IMPORT_FUNC("ThreadManForUser", sceKernelDelayThread);
IMPORT_FUNC("ThreadManForUser", sceKernelChangeThreadPriority);
IMPORT_FUNC("ThreadManForUser", sceKernelSuspendDispatchThread);
IMPORT_FUNC("ThreadManForUser", sceKernelResumeDispatchThread);
IMPORT_FUNC("ThreadManForUser", sceKernelCheckCallback);
IMPORT_FUNC("ThreadManForUser", sceKernelCreateCallback);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteCallback);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteSema);
IMPORT_FUNC("ThreadManForUser", sceKernelSignalSema);
IMPORT_FUNC("ThreadManForUser", sceKernelWaitSema);
IMPORT_FUNC("ThreadManForUser", sceKernelPollSema);
IMPORT_MODULE("Kernel_Library");
IMPORT_FUNC("Kernel_Library", sceKernelCpuSuspendIntr);
IMPORT_FUNC("Kernel_Library", sceKernelCpuResumeIntr);
IMPORT_MODULE("scePower");
IMPORT_FUNC("scePower", scePowerRegisterCallback);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);

int scePowerRegisterCallback(int slot, int callback);

#define LOOPS 1000000

static volatile int b_ran;
static volatile int h_ran;
static int h_uid;

static int b_entry(u32 length, void* args) {
  (void)length;
  (void)args;
  b_ran = 1;
  say("B runs\n");
  return 0;
}

static int h_flag_entry(u32 length, void* args) {
  (void)length;
  (void)args;
  h_ran = 1;
  say("H runs\n");
  return 0;
}

static int h_sleeper(u32 length, void* args) {
  (void)length;
  (void)args;
  say("H runs and sleeps\n");
  sceKernelSleepThread();
  say("H woken\n");
  return 0;
}

/* 1: a thread that never blocks keeps the processor. */
static void no_time_slicing(void) {
  begin_case("no time slicing");
  b_ran = 0;
  const int b = spawn("B", b_entry, 0x20);
  for (int i = 0; i < LOOPS; ++i) sceKernelGetThreadId();
  say("main made %d calls; B ran %d\n", LOOPS, b_ran);
  finish(b);
}

/* 2: preempted by H, main goes on before B, which was ready first. */
static void preempted_thread_stays_first(void) {
  begin_case("preempted thread stays first");
  const int b = spawn("B", b_entry, 0x20);
  say("main starts H\n");
  const int h = spawn("H", h_sleeper, 0x10);
  say("main continues\n");
  sceKernelDelayThread(1000);
  say("main after its delay\n");
  sceKernelWakeupThread(h);
  finish(h);
  finish(b);
}

static int start_h_callback(int count, int argument, void* common) {
  (void)count;
  (void)argument;
  (void)common;
  say("callback starts H\n");
  h_uid = spawn("H", h_sleeper, 0x10);
  return 0;
}

/* 2, after a callback: H, started by the callback, runs when it returns; then
 * main before B. */
static void preempted_after_a_callback(void) {
  begin_case("preempted after a callback");
  const int cb = sceKernelCreateCallback("starter", start_h_callback, 0);
  const int b = spawn("B", b_entry, 0x20);
  scePowerRegisterCallback(0, cb);
  sceKernelCheckCallback();
  say("main continues\n");
  sceKernelDelayThread(1000);
  sceKernelWakeupThread(h_uid);
  finish(h_uid);
  finish(b);
  sceKernelDeleteCallback(cb);
}

/* 3: no switch and no wait while dispatch is suspended. */
static void dispatch_suspended(void) {
  begin_case("dispatch suspended");
  const int sema = create_sema("s", 0, 1, 1, 0);
  say("suspend %X\n", sceKernelSuspendDispatchThread());
  h_ran = 0;
  const int h = spawn("H", h_flag_entry, 0x10);
  say("H ran %d\n", h_ran);
  say("wait sema %X\n", sceKernelWaitSema(sema, 1, 0));
  say("count kept %X\n", sceKernelPollSema(sema, 1));
  say("delay %X\n", sceKernelDelayThread(10));
  say("sleep %X\n", sceKernelSleepThread());
  say("suspend again %X\n", sceKernelSuspendDispatchThread());
  say("resume %X\n", sceKernelResumeDispatchThread(1));
  finish(h);
  sceKernelDeleteSema(sema);
}

/* 3: the same with interrupts disabled; the dispatch switch is refused too. */
static void interrupts_disabled(void) {
  begin_case("interrupts disabled");
  const int sema = create_sema("s", 0, 1, 1, 0);
  const int state = sceKernelCpuSuspendIntr();
  say("interrupts were %d\n", state);
  say("suspend dispatch %X\n", sceKernelSuspendDispatchThread());
  say("resume dispatch %X\n", sceKernelResumeDispatchThread(1));
  h_ran = 0;
  const int h = spawn("H", h_flag_entry, 0x10);
  say("H ran %d\n", h_ran);
  say("wait sema %X\n", sceKernelWaitSema(sema, 1, 0));
  say("count kept %X\n", sceKernelPollSema(sema, 1));
  say("delay %X\n", sceKernelDelayThread(10));
  say("enable %X\n", sceKernelCpuResumeIntr(state));
  finish(h);
  sceKernelDeleteSema(sema);
}

/* 4: a priority change, even to the same value, puts main behind B. */
static void priority_change_yields(void) {
  begin_case("priority change yields");
  int b = spawn("B", b_entry, 0x20);
  say("change to 0x20 %X\n", sceKernelChangeThreadPriority(0, 0x20));
  finish(b);
  b = spawn("B", b_entry, 0x20);
  say("change to its own %X\n", sceKernelChangeThreadPriority(0, 0));
  finish(b);
  b = spawn("B", b_entry, 0x20);
  say("change to 0x30 %X\n", sceKernelChangeThreadPriority(0, 0x30));
  say("back to 0x20 %X\n", sceKernelChangeThreadPriority(0, 0x20));
  finish(b);
}

int main(void) {
  no_time_slicing();
  preempted_thread_stays_first();
  preempted_after_a_callback();
  dispatch_suspended();
  interrupts_disabled();
  priority_change_yields();
  say("== end\n");
  return 0;
}
