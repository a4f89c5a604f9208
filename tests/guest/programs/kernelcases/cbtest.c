/* Callbacks in every CB wait: a callback notified while its thread is parked
 * in a CB wait runs on that thread, then the wait goes on and ends as it
 * would have. A callback that ends its thread leaves later waits working.
 * The main thread (0x20) notifies through scePowerRegisterCallback; the
 * callback thread runs at 0x10. */
#include "kernel_cases.h"

/* Drives a table of waits through one routine: it prepares an object, lets a second thread park in
   the wait, notifies that thread's callback, ends the wait and cleans up. The threads have no
   handshake and rely on priority, as the callback thread outranks main and runs until it blocks
   before main goes on. They share the statics for the current table row, the object and the
   callback's uid, so only one case can be under way at a time. Two further cases let the callback
   end its thread, once from a wait and once from an explicit check, and then try ordinary waits
   again. */
IMPORT_MODULE("ThreadManForUser");
IMPORT_FUNC("ThreadManForUser", sceKernelGetThreadId);
IMPORT_FUNC("ThreadManForUser", sceKernelExitThread);
IMPORT_FUNC("ThreadManForUser", sceKernelSleepThread);
IMPORT_FUNC("ThreadManForUser", sceKernelSleepThreadCB);
IMPORT_FUNC("ThreadManForUser", sceKernelWakeupThread);
IMPORT_FUNC("ThreadManForUser", sceKernelDelayThread);
IMPORT_FUNC("ThreadManForUser", sceKernelDelayThreadCB);
IMPORT_FUNC("ThreadManForUser", sceKernelWaitThreadEndCB);
IMPORT_FUNC("ThreadManForUser", sceKernelCheckCallback);
IMPORT_FUNC("ThreadManForUser", sceKernelCreateCallback);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteCallback);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteSema);
IMPORT_FUNC("ThreadManForUser", sceKernelSignalSema);
IMPORT_FUNC("ThreadManForUser", sceKernelWaitSema);
IMPORT_FUNC("ThreadManForUser", sceKernelWaitSemaCB);
IMPORT_FUNC("ThreadManForUser", sceKernelCreateEventFlag);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteEventFlag);
IMPORT_FUNC("ThreadManForUser", sceKernelSetEventFlag);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteLwMutex);
IMPORT_FUNC("ThreadManForUser", sceKernelCreateMbx);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteMbx);
IMPORT_FUNC("ThreadManForUser", sceKernelSendMbx);
IMPORT_FUNC("ThreadManForUser", sceKernelReceiveMbxCB);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteMsgPipe);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteFpl);
IMPORT_FUNC("ThreadManForUser", sceKernelAllocateFplCB);
IMPORT_FUNC("ThreadManForUser", sceKernelTryAllocateFpl);
IMPORT_FUNC("ThreadManForUser", sceKernelFreeFpl);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteVpl);
IMPORT_FUNC("ThreadManForUser", sceKernelAllocateVplCB);
IMPORT_FUNC("ThreadManForUser", sceKernelTryAllocateVpl);
IMPORT_FUNC("ThreadManForUser", sceKernelFreeVpl);
IMPORT_MODULE("Kernel_Library");
IMPORT_FUNC("Kernel_Library", sceKernelLockLwMutex);
IMPORT_FUNC("Kernel_Library", sceKernelLockLwMutexCB);
IMPORT_FUNC("Kernel_Library", sceKernelUnlockLwMutex);
IMPORT_MODULE("IoFileMgrForUser");
IMPORT_FUNC("IoFileMgrForUser", sceIoOpen);
IMPORT_FUNC("IoFileMgrForUser", sceIoClose);
IMPORT_FUNC("IoFileMgrForUser", sceIoReadAsync);
IMPORT_FUNC("IoFileMgrForUser", sceIoWaitAsyncCB);
IMPORT_MODULE("sceUmdUser");
IMPORT_FUNC("sceUmdUser", sceUmdGetDriveStat);
IMPORT_FUNC("sceUmdUser", sceUmdWaitDriveStatCB);
IMPORT_FUNC("sceUmdUser", sceUmdCancelWaitDriveStat);
IMPORT_MODULE("scePower");
IMPORT_FUNC("scePower", scePowerRegisterCallback);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);

typedef unsigned long long u64;

int scePowerRegisterCallback(int slot, int callback);
int sceIoOpen(const char* path, int flags, int mode);
int sceIoClose(int fd);
int sceIoReadAsync(int fd, void* buffer, u32 size);
int sceIoWaitAsyncCB(int fd, u64* result);
int sceUmdGetDriveStat(void);
int sceUmdWaitDriveStatCB(int state, u32 timeout);
int sceUmdCancelWaitDriveStat(void);

/* ---- The CB waits ----
 * setup (may be 0): prepares the object the wait is for (main side);
 * wait: the CB wait, made by the callback thread; end: main ends it;
 * cleanup (may be 0). */
typedef struct {
  const char* name;
  void (*setup)(void);
  /* The result is printed by the callback thread, so it should be what the wait itself answered,
     even where more calls follow it. */
  int (*wait)(void);
  void (*end)(void);
  void (*cleanup)(void);
} Form;

/* Set only when spawn returns, by which time the thread is already in its wait. The thread's own
   code must not use it before then; the callback may, as it is notified later. */
static int cb_thread;
static int object;
static int helper;
static u32 lw_area[8];
static void* block;
static u32 pipe_word;
static u32 async_buffer[4096];
static int async_fd;

static int sleep_wait(void) { return sceKernelSleepThreadCB(); }
static void sleep_end(void) { sceKernelWakeupThread(cb_thread); }

static int delay_wait(void) { return sceKernelDelayThreadCB(3000); }
/* Nothing has to end a delay, so main just outlasts it: 5000 us against the thread's 3000. */
static void delay_end(void) { sceKernelDelayThread(5000); }

/* Starts at 0 with a maximum of 1, so the wait has to block. It has no timeout either, and only
   the signal from main ends it. */
static void sema_setup(void) { object = create_sema("cb", 0, 0, 1, 0); }
static int sema_wait(void) { return sceKernelWaitSemaCB(object, 1, 0); }
static void sema_end(void) { sceKernelSignalSema(object, 1); }
static void sema_cleanup(void) { sceKernelDeleteSema(object); }

static void flag_setup(void) { object = sceKernelCreateEventFlag("cb", 0, 0, 0); }
static int flag_wait(void) {
  u32 bits;
  return wait_event_flag_cb(object, 1, 0, &bits, 0);
}
static void flag_end(void) { sceKernelSetEventFlag(object, 1); }
static void flag_cleanup(void) { sceKernelDeleteEventFlag(object); }

/* Its return value of 7 is the exit status that the wait for its end should report. */
static int sleeper_entry(u32 length, void* args) {
  (void)length;
  (void)args;
  sceKernelSleepThread();
  return 7;
}
static void end_setup(void) { helper = spawn("helper", sleeper_entry, 0x30); }
static int end_wait(void) { return sceKernelWaitThreadEndCB(helper, 0); }
/* The helper at 0x30 ranks below main at 0x20 and gets the processor only while main waits, hence
   the delay. A wakeup that arrives before the helper has gone to sleep is counted, so its sleep
   then returns at once. */
static void end_end(void) {
  sceKernelWakeupThread(helper);
  sceKernelDelayThread(100);
}
static void end_cleanup(void) { sceKernelDeleteThread(helper); }

/* A mailbox links the message itself into its queue and copies nothing, so the packet has to
   outlive the send. These two words are its header, with no payload after them. */
static u32 mail[2];
static void mbx_setup(void) { object = sceKernelCreateMbx("cb", 0, 0); }
static int mbx_wait(void) {
  void* message;
  return sceKernelReceiveMbxCB(object, &message, 0);
}
static void mbx_end(void) { sceKernelSendMbx(object, mail); }
static void mbx_cleanup(void) { sceKernelDeleteMbx(object); }

/* Created with a count of 1, which makes main the owner from the start. The thread therefore has
   to wait, and only main can release it. */
static void lw_setup(void) { create_lw_mutex(lw_area, "cb", 0, 1, 0); }
static int lw_wait(void) {
  /* The result is kept before the unlock so that the wait's own answer is reported. The unlock
     leaves the mutex free for the cleanup. */
  const int r = sceKernelLockLwMutexCB(lw_area, 1, 0);
  sceKernelUnlockLwMutex(lw_area, 1);
  return r;
}
static void lw_end(void) { sceKernelUnlockLwMutex(lw_area, 1); }
static void lw_cleanup(void) { sceKernelDeleteLwMutex(lw_area); }

static void fpl_setup(void) {
  object = create_fpl("cb", 2, 0, 16, 1, 0);
  /* Takes the only block, so the thread's request finds the pool empty until main gives this one
     back. */
  sceKernelTryAllocateFpl(object, &block);
}
static int fpl_wait(void) {
  void* mine;
  return sceKernelAllocateFplCB(object, &mine, 0);
}
static void fpl_end(void) { sceKernelFreeFpl(object, block); }
static void fpl_cleanup(void) { sceKernelDeleteFpl(object); }

static void vpl_setup(void) {
  object = create_vpl("cb", 2, 0, 96, 0); /* a 64-byte pool */
  sceKernelTryAllocateVpl(object, 40, &block);
}
static int vpl_wait(void) {
  void* mine;
  /* 40 and 24 bytes add up to exactly 64, the size of the pool, so this waits only because each
     block also takes room for its header. Larger pools or smaller requests would let it through at
     once. */
  return sceKernelAllocateVplCB(object, 24, &mine, 0);
}
static void vpl_end(void) { sceKernelFreeVpl(object, block); }
static void vpl_cleanup(void) { sceKernelDeleteVpl(object); }

/* With a buffer of 0 bytes a message passes straight from sender to receiver, so either side has
   to wait for the other. That lets one setup serve both the send and the receive case. */
static void pipe_setup(void) { object = create_msg_pipe("cb", 2, 0, 0, 0); }
static int pipe_send_wait(void) {
  u32 count;
  /* A local is enough here, because the sender stays in its call until the receiver has taken the
     word. */
  const u32 word = 5;
  return send_msg_pipe_cb(object, &word, 4, 0, &count, 0);
}
static void pipe_send_end(void) {
  u32 count;
  receive_msg_pipe(object, &pipe_word, 4, 0, &count, 0);
}
static int pipe_receive_wait(void) {
  u32 count;
  return receive_msg_pipe_cb(object, &pipe_word, 4, 0, &count, 0);
}
static void pipe_receive_end(void) {
  u32 count;
  const u32 word = 6;
  send_msg_pipe(object, &word, 4, 0, &count, 0);
}
static void pipe_cleanup(void) { sceKernelDeleteMsgPipe(object); }

/* A disc read takes a quarter of a microsecond per byte: 16 KiB take 4096 us. */
static void async_setup(void) { async_fd = sceIoOpen("disc0:/PSP_GAME/USRDIR/DATA.BIN", 1, 0); }
static int async_wait(void) {
  u64 result = 0;
  sceIoReadAsync(async_fd, async_buffer, sizeof(async_buffer));
  const int r = sceIoWaitAsyncCB(async_fd, &result);
  /* An error code takes precedence; otherwise the byte count is returned, 0x4000 when the whole
     buffer was filled. */
  return r != 0 ? r : (int)result;
}
/* 5000 us outlast the 4096 us of the read, so the wait ends by itself while main is still delayed. */
static void async_end(void) { sceKernelDelayThread(5000); }
static void async_cleanup(void) { sceIoClose(async_fd); }

/* Waits for just those of the low eight state bits that are clear now, so that the present state
   cannot satisfy it: a state of 0x32 gives 0xCD. With no timeout, the cancel from main is what
   ends it. */
static int umd_wait(void) { return sceUmdWaitDriveStatCB(~sceUmdGetDriveStat() & 0xFF, 0); }
static void umd_end(void) { sceUmdCancelWaitDriveStat(); }

/* One row per wait. The loop in main takes its count from the table, so a new row is run without
   any other change. */
static const Form forms[] = {
    {"sceKernelSleepThreadCB", 0, sleep_wait, sleep_end, 0},
    {"sceKernelDelayThreadCB", 0, delay_wait, delay_end, 0},
    {"sceKernelWaitSemaCB", sema_setup, sema_wait, sema_end, sema_cleanup},
    {"sceKernelWaitEventFlagCB", flag_setup, flag_wait, flag_end, flag_cleanup},
    {"sceKernelWaitThreadEndCB", end_setup, end_wait, end_end, end_cleanup},
    {"sceKernelReceiveMbxCB", mbx_setup, mbx_wait, mbx_end, mbx_cleanup},
    {"sceKernelLockLwMutexCB", lw_setup, lw_wait, lw_end, lw_cleanup},
    {"sceKernelAllocateFplCB", fpl_setup, fpl_wait, fpl_end, fpl_cleanup},
    {"sceKernelAllocateVplCB", vpl_setup, vpl_wait, vpl_end, vpl_cleanup},
    {"sceKernelSendMsgPipeCB", pipe_setup, pipe_send_wait, pipe_send_end, pipe_cleanup},
    {"sceKernelReceiveMsgPipeCB", pipe_setup, pipe_receive_wait, pipe_receive_end, pipe_cleanup},
    {"sceIoWaitAsyncCB", async_setup, async_wait, async_end, async_cleanup},
    {"sceUmdWaitDriveStatCB", 0, umd_wait, umd_end, 0},
};
#define FORM_COUNT (sizeof(forms) / sizeof(forms[0]))

/* Set before the thread is spawned, since the thread reads it during its first run. */
static const Form* current_form;
static int callback_uid;

/* Returning 0 keeps the callback registered; any other value would make the kernel delete it. */
static int report_callback(int count, int argument, void* common) {
  (void)common;
  say("callback count %d arg %X on the waiting thread %d\n", count, argument,
                  sceKernelGetThreadId() == cb_thread);
  return 0;
}

static int callback_thread(u32 length, void* args) {
  (void)length;
  (void)args;
  /* Made by this thread and not by main because a callback runs on the thread that created it.
     Main reads the uid as soon as this thread has parked. */
  callback_uid = sceKernelCreateCallback("report", report_callback, 0);
  say("waiting\n");
  const int r = current_form->wait();
  say("wait returned %X\n", r);
  sceKernelDeleteCallback(callback_uid);
  return 0;
}

/* The order is fixed: the object must exist before the thread waits on it, and the notification
   must come before the wait is ended, or the callback would not run inside it. The thread is
   finished before cleanup deletes the object it was using. */
static void callback_in_wait(const Form* form) {
  begin_kind_case("callback in", form->name);
  current_form = form;
  if (form->setup != 0) form->setup();
  cb_thread = spawn("callback thread", callback_thread, 0x10);
  say("notify %X\n", scePowerRegisterCallback(0, callback_uid));
  form->end();
  finish(cb_thread);
  if (form->cleanup != 0) form->cleanup();
}

/* ---- 10: a callback that ends its thread ---- */

static int exiting_callback(int count, int argument, void* common) {
  (void)count;
  (void)argument;
  (void)common;
  say("callback exits its thread\n");
  /* Does not return, so the status 5 is what main sees as the thread's end. */
  sceKernelExitThread(5);
  return 0;
}

static int exiting_thread(u32 length, void* args) {
  (void)args;
  callback_uid = sceKernelCreateCallback("exit", exiting_callback, 0);
  /* Only the length of the argument block chooses the path; its contents are not read. */
  if (length != 0) {
    /* A callback notified before the thread asks for it. */
    scePowerRegisterCallback(0, callback_uid);
    /* A running thread is not interrupted by its own notification. The callback stays pending
       until this call, which runs it and so never comes back. */
    sceKernelCheckCallback();
  } else {
    sceKernelSleepThreadCB();
  }
  say("not reached\n");
  return 0;
}

static void callback_ends_its_thread(int through_check) {
  begin_case(through_check ? "callback exits from a check" : "callback exits from a wait");
  const u32 flag = 1;
  const int t = create_thread("exiting", exiting_thread, 0x10, 0x4000, 0, 0);
  /* Started directly so that the block length can be passed on: 4 bytes select the check, 0 the
     wait. */
  sceKernelStartThread(t, through_check ? sizeof(flag) : 0, &flag);
  /* In the check case the thread has notified itself and ended before the start returned, so only
     the sleeping thread needs this. */
  if (!through_check) scePowerRegisterCallback(0, callback_uid);
  say("thread ended %X\n", sceKernelWaitThreadEnd(t, 0));
  sceKernelDeleteThread(t);
  /* The thread was ended inside its callback and had no chance to delete it, so main does it here. */
  sceKernelDeleteCallback(callback_uid);
  /* Later waits still wait. */
  say("delay %X\n", sceKernelDelayThread(100));
  const int sema = create_sema("after", 0, 0, 1, 0);
  u32 timeout = 100;
  /* The count is 0 and no one signals, so a working wait can only end by running out its 100 us. */
  say("wait sema %X\n", sceKernelWaitSema(sema, 1, &timeout));
  sceKernelDeleteSema(sema);
}

int main(void) {
  for (u32 i = 0; i < FORM_COUNT; ++i) callback_in_wait(&forms[i]);
  callback_ends_its_thread(0);
  callback_ends_its_thread(1);
  say("== end\n");
  return 0;
}
