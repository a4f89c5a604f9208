/* Waits as the PSP does them, for every kind of wait object: the wait ends
 * inside the call that satisfies, cancels or deletes (a more urgent waiter has
 * run when that call returns); time-outs write the time left back; a waiter
 * that leaves the front of a queue lets the next one in at once; attribute
 * 0x100 serves the most urgent waiter first. The main thread runs at 0x20. */
#include "kernel_cases.h"

IMPORT_MODULE("ThreadManForUser");
IMPORT_FUNC("ThreadManForUser", sceKernelDelayThread);
IMPORT_FUNC("ThreadManForUser", sceKernelSleepThread);
IMPORT_FUNC("ThreadManForUser", sceKernelTerminateDeleteThread);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteSema);
IMPORT_FUNC("ThreadManForUser", sceKernelSignalSema);
IMPORT_FUNC("ThreadManForUser", sceKernelWaitSema);
IMPORT_FUNC("ThreadManForUser", sceKernelCancelSema);
IMPORT_FUNC("ThreadManForUser", sceKernelCreateEventFlag);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteEventFlag);
IMPORT_FUNC("ThreadManForUser", sceKernelSetEventFlag);
IMPORT_FUNC("ThreadManForUser", sceKernelCreateMutex);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteMutex);
IMPORT_FUNC("ThreadManForUser", sceKernelLockMutex);
IMPORT_FUNC("ThreadManForUser", sceKernelUnlockMutex);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteLwMutex);
IMPORT_FUNC("ThreadManForUser", sceKernelCreateMbx);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteMbx);
IMPORT_FUNC("ThreadManForUser", sceKernelSendMbx);
IMPORT_FUNC("ThreadManForUser", sceKernelReceiveMbxCB);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteMsgPipe);
IMPORT_FUNC("ThreadManForUser", sceKernelCancelMsgPipe);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteFpl);
IMPORT_FUNC("ThreadManForUser", sceKernelAllocateFpl);
IMPORT_FUNC("ThreadManForUser", sceKernelTryAllocateFpl);
IMPORT_FUNC("ThreadManForUser", sceKernelFreeFpl);
IMPORT_FUNC("ThreadManForUser", sceKernelCancelFpl);
IMPORT_FUNC("ThreadManForUser", sceKernelReferFplStatus);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteVpl);
IMPORT_FUNC("ThreadManForUser", sceKernelAllocateVpl);
IMPORT_FUNC("ThreadManForUser", sceKernelTryAllocateVpl);
IMPORT_FUNC("ThreadManForUser", sceKernelFreeVpl);
IMPORT_FUNC("ThreadManForUser", sceKernelCancelVpl);
IMPORT_MODULE("Kernel_Library");
IMPORT_FUNC("Kernel_Library", sceKernelLockLwMutex);
IMPORT_FUNC("Kernel_Library", sceKernelUnlockLwMutex);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);

/* Marks a wait without a limit. waiter_entry turns it into a null timeout pointer, so the value
   itself does not reach the kernel. */
#define NO_TIMEOUT 0xFFFFFFFF

/* ---- The wait kinds ----
 * create: an object with nothing to take (a mutex held by main, a pool whose
 * memory main holds); wait: one waiting request; satisfy: makes one request
 * succeed; release: what a served waiter gives back; hold: main takes back
 * what a released waiter returned; cancel (may be 0): ends every wait with
 * 0x800201A9; destroy: deletes the object. */
typedef struct {
  const char* name;
  int (*create)(u32 attributes);
  int (*wait)(int uid, u32* timeout);
  int (*satisfy)(int uid);
  void (*release)(int uid);
  void (*hold)(int uid);
  int (*cancel)(int uid);
  int (*destroy)(int uid);
} Kind;

/* The lightweight mutex is identified by this memory instead of by a uid, so the lw_ functions
   ignore the uid they are given. It has to outlive every thread that waits on the mutex. */
static u32 lw_area[8];
/* Address of the pool block taken last, by main or by a served waiter. The fpl and vpl functions
   share it, and both satisfy and release free whatever it names, so the cases let just one such
   block be in use at a time. */
static void* held_block;
/* A mailbox hands over the address of a message, not a copy of it, so this has static storage. */
static u32 message[4] = {0x1234};
static u32 pipe_words[16];

/* The count starts at 0, so the first wait for 1 parks. The maximum of 10 leaves room for every
   signal a case sends. */
static int sema_create(u32 a) { return create_sema("sema", a, 0, 10, 0); }
static int sema_wait(int uid, u32* t) { return sceKernelWaitSema(uid, 1, t); }
static int sema_satisfy(int uid) { return sceKernelSignalSema(uid, 1); }
static int sema_cancel(int uid) { return sceKernelCancelSema(uid, 0, 0); }

/* 0x200 is added to the queue attribute under test: queue_order's 0x100 becomes 0x300 here. */
static int flag_create(u32 a) { return sceKernelCreateEventFlag("flag", a | 0x200, 0, 0); }
static int flag_wait(int uid, u32* t) {
  u32 bits;
  return wait_event_flag(uid, 1, 0x20, &bits, t);
}
static int flag_satisfy(int uid) { return sceKernelSetEventFlag(uid, 1); }

/* The initial count of 1 makes the creating thread the owner. Main therefore has to be the one
   that calls satisfy, since a mutex is unlocked by its owner. */
static int mutex_create(u32 a) { return sceKernelCreateMutex("mutex", a, 1, 0); }
static int mutex_wait(int uid, u32* t) { return sceKernelLockMutex(uid, 1, t); }
static int mutex_satisfy(int uid) { return sceKernelUnlockMutex(uid, 1); }
/* Runs in the waiter's own thread, which owns the mutex after a successful wait. Unlocking there
   lets the next waiter in, or leaves the mutex free for main's hold. */
static void mutex_release(int uid) { sceKernelUnlockMutex(uid, 1); }
static void mutex_hold(int uid) { sceKernelLockMutex(uid, 1, 0); }

static int lw_create(u32 a) {
  create_lw_mutex(lw_area, "lw", a, 1, 0);
  /* Kind wants a uid from create; this 1 is passed around and ignored, as lw_area names the mutex. */
  return 1;
}
static int lw_wait(int uid, u32* t) {
  (void)uid;
  return sceKernelLockLwMutex(lw_area, 1, t);
}
static int lw_satisfy(int uid) {
  (void)uid;
  return sceKernelUnlockLwMutex(lw_area, 1);
}
static void lw_release(int uid) { lw_satisfy(uid); }
static void lw_hold(int uid) {
  (void)uid;
  sceKernelLockLwMutex(lw_area, 1, 0);
}
static int lw_destroy(int uid) {
  (void)uid;
  return sceKernelDeleteLwMutex(lw_area);
}

static int mbx_create(u32 a) { return sceKernelCreateMbx("mbx", a, 0); }
static int mbx_wait(int uid, u32* t) {
  void* received;
  /* The address received is dropped: the cases look at the result and the time left, not at the
     message. */
  return sceKernelReceiveMbxCB(uid, &received, t);
}
static int mbx_satisfy(int uid) { return sceKernelSendMbx(uid, message); }

static int pipe_create(u32 a) { return create_msg_pipe("pipe", 2, a, 16, 0); }
static int pipe_wait(int uid, u32* t) {
  u32 word;
  u32 count;
  /* Asks for 4 bytes, exactly what pipe_satisfy sends, so one send serves one waiter and leaves
     nothing over for the next. */
  return receive_msg_pipe(uid, &word, 4, 0, &count, t);
}
static int pipe_satisfy(int uid) {
  u32 count;
  return send_msg_pipe(uid, pipe_words, 4, 0, &count, 0);
}
static int pipe_cancel(int uid) { return sceKernelCancelMsgPipe(uid, 0, 0); }

static void fpl_hold(int uid);
static int fpl_create(u32 a) {
  /* A pool of a single 16-byte block. Main takes it straight away through fpl_hold, so the first
     waiter finds the pool empty and parks. */
  const int uid = create_fpl("fpl", 2, a, 16, 1, 0);
  fpl_hold(uid);
  return uid;
}
static int fpl_wait(int uid, u32* t) {
  void* block;
  const int r = sceKernelAllocateFpl(uid, &block, t);
  /* Only a successful allocation may replace held_block. After a time-out or a cancel, block has
     no usable value and main's own block is still the one to be freed later. */
  if (r == 0) held_block = block;
  return r;
}
static int fpl_satisfy(int uid) { return sceKernelFreeFpl(uid, held_block); }
static void fpl_release(int uid) { sceKernelFreeFpl(uid, held_block); }
static void fpl_hold(int uid) { sceKernelTryAllocateFpl(uid, &held_block); }
static int fpl_cancel(int uid) { return sceKernelCancelFpl(uid, 0); }

/* 64 bytes (of the 96 asked for, the pool keeps 0x20 for itself); main
 * holds 48 of them, a waiter asks for as much: only one of them fits at a
 * time. */
static void vpl_hold(int uid);
static int vpl_create(u32 a) {
  const int uid = create_vpl("vpl", 2, a, 96, 0);
  vpl_hold(uid);
  return uid;
}
static int vpl_wait(int uid, u32* t) {
  void* block;
  /* The request for 40 bytes takes 48 of the pool, as main's does. With 48 of 64 held, 16 remain,
     so the waiter parks until main frees its block. */
  const int r = sceKernelAllocateVpl(uid, 40, &block, t);
  /* As in fpl_wait, a failed request must leave the address of main's block in place. */
  if (r == 0) held_block = block;
  return r;
}
static int vpl_satisfy(int uid) { return sceKernelFreeVpl(uid, held_block); }
static void vpl_release(int uid) { sceKernelFreeVpl(uid, held_block); }
static void vpl_hold(int uid) { sceKernelTryAllocateVpl(uid, 40, &held_block); }
static int vpl_cancel(int uid) { return sceKernelCancelVpl(uid, 0); }

/* fpl_status_after_free picks the fpl row by its index 6, so a row inserted before it would change
   that case. Release and hold are null where a served waiter has nothing to give back, and cancel
   is null where the case is to be skipped. */
static const Kind kinds[] = {
    {"sema", sema_create, sema_wait, sema_satisfy, 0, 0, sema_cancel, sceKernelDeleteSema},
    {"eventflag", flag_create, flag_wait, flag_satisfy, 0, 0, 0, sceKernelDeleteEventFlag},
    {"mutex", mutex_create, mutex_wait, mutex_satisfy, mutex_release, mutex_hold, 0, sceKernelDeleteMutex},
    {"lwmutex", lw_create, lw_wait, lw_satisfy, lw_release, lw_hold, 0, lw_destroy},
    {"mailbox", mbx_create, mbx_wait, mbx_satisfy, 0, 0, 0, sceKernelDeleteMbx},
    {"msgpipe", pipe_create, pipe_wait, pipe_satisfy, 0, 0, pipe_cancel, sceKernelDeleteMsgPipe},
    {"fpl", fpl_create, fpl_wait, fpl_satisfy, fpl_release, fpl_hold, fpl_cancel, sceKernelDeleteFpl},
    {"vpl", vpl_create, vpl_wait, vpl_satisfy, vpl_release, vpl_hold, vpl_cancel, sceKernelDeleteVpl},
};
#define KIND_COUNT (sizeof(kinds) / sizeof(kinds[0]))

/* ---- A waiting thread ---- */

typedef struct {
  const Kind* kind;
  int uid;
  const char* name;
  u32 timeout;  /* NO_TIMEOUT: none */
} Waiter;

/* Static because a waiter reads its slot after start_waiter has returned, and again after its wait
   ends. A slot may be filled anew once its earlier thread has finished; cases with two waiters at
   once use slots 0 and 1. */
static Waiter waiter_args[4];

static int waiter_entry(u32 length, void* args) {
  (void)length;
  /* The argument block holds a pointer to the slot, not the slot itself, hence the double
     indirection. */
  Waiter* w = *(Waiter**)args;
  /* The wait writes the time left into this copy. w->timeout keeps the original request, which the
     test below needs: a wait of 1000 satisfied after 400 leaves about 600 here. */
  u32 timeout = w->timeout;
  const int r = w->kind->wait(w->uid, timeout == NO_TIMEOUT ? 0 : &timeout);
  if (w->timeout == NO_TIMEOUT) {
    say("%s %X\n", w->name, r);
  } else {
    say("%s %X left %d at %d\n", w->name, r, timeout, case_clock());
  }
  /* Only a successful wait owns something to give back. The release follows the print, so this
     waiter's line comes out before that of a waiter it lets in. */
  if (r == 0 && w->kind->release != 0) w->kind->release(w->uid);
  return 0;
}

static int start_waiter(int slot, const Kind* kind, int uid, const char* name, int priority, u32 timeout) {
  Waiter* w = &waiter_args[slot];
  w->kind = kind;
  w->uid = uid;
  w->name = name;
  w->timeout = timeout;
  const int thread = create_thread(name, waiter_entry, priority, 0x4000, 0, 0);
  /* Passes the pointer as a 4-byte argument block. A smaller number is more urgent: a waiter at
     0x10 preempts main and reaches its wait before this call returns, while one at 0x28 or 0x30
     runs only when main itself waits. */
  sceKernelStartThread(thread, sizeof(w), &w);
  return thread;
}

/* 5: a more urgent waiter has run when the satisfying (cancelling, deleting)
 * call returns. */
static void hold(const Kind* k, int uid) {
  if (k->hold != 0) k->hold(uid);
}

/* Uses one object for up to three rounds, each with a fresh waiter at 0x10. The kernel call is an
   argument of say, so it has returned before main's line is printed; the waiter's line must
   therefore come first if the wait really ended inside the call. */
static void ends_inside_the_call(const Kind* k) {
  begin_kind_case("ends inside the call", k->name);
  int uid = k->create(0);
  int w = start_waiter(0, k, uid, "waiter", 0x10, NO_TIMEOUT);
  say("satisfy %X\n", k->satisfy(uid));
  finish(w);
  if (k->cancel != 0) {
    /* The served waiter gave its mutex or block back, so main has to take it again or the next
       waiter would not park. */
    hold(k, uid);
    w = start_waiter(0, k, uid, "waiter", 0x10, NO_TIMEOUT);
    say("cancel %X\n", k->cancel(uid));
    finish(w);
  }
  /* For kinds without a cancel this takes back what the first waiter released. After a cancel main
     still holds its block, so the pool has no room and this attempt gets nothing, which leaves the
     next waiter parked just the same. */
  hold(k, uid);
  w = start_waiter(0, k, uid, "waiter", 0x10, NO_TIMEOUT);
  say("delete %X\n", k->destroy(uid));
  finish(w);
}

/* 6: the time left is written back, 0 after a time-out. */
static void time_written_back(const Kind* k) {
  begin_kind_case("time left", k->name);
  const int uid = k->create(0);
  int w = start_waiter(0, k, uid, "waiter", 0x10, 1000);
  /* The waiter is already parked when the delay begins. Satisfying it after 400 of its 1000
     microseconds should print about 600 left at about 400. */
  sceKernelDelayThread(400);
  say("satisfy %X\n", k->satisfy(uid));
  finish(w);
  hold(k, uid);
  /* Nobody satisfies this one, so it ends after 300 microseconds with 0 left. It fails and
     releases nothing; main still holds the object when it is destroyed. */
  w = start_waiter(0, k, uid, "waiter", 0x10, 300);
  finish(w);
  k->destroy(uid);
}

/* 8: A parks first, then the more urgent B; two satisfying calls serve them
 * in the queue's order (a served mutex or pool waiter hands on at once). */
static void queue_order(const Kind* k, u32 attributes) {
  begin_kind_case(attributes != 0 ? "priority order" : "arrival order", k->name);
  const int uid = k->create(attributes);
  const int a = start_waiter(0, k, uid, "A", 0x30, NO_TIMEOUT);
  /* Both waiters are less urgent than main and run only while it waits. Without this delay B, at
     0x28, would run before A, at 0x30, and would park first. */
  sceKernelDelayThread(100);
  const int b = start_waiter(1, k, uid, "B", 0x28, NO_TIMEOUT);
  sceKernelDelayThread(100);
  k->satisfy(uid);
  /* Lets the waiter just served print before the second call. If both were made ready together, B
     would print first by its thread priority, whatever the order of the queue. */
  sceKernelDelayThread(100);
  /* Serves the second waiter of a semaphore, event flag, mailbox or pipe. With mutexes and pools
     the first waiter's release has already passed the object on, so the result is not printed. */
  k->satisfy(uid);
  finish(a);
  finish(b);
  k->destroy(uid);
}

/* ---- Event flags: a timed-out wait leaves the out-bits word alone ---- */

static void event_flag_out_bits(void) {
  begin_case("eventflag bits");
  const int uid = sceKernelCreateEventFlag("bits", 0, 0x0000FFFF, 0);
  /* A recognisable value, so that a write by the timed-out wait would show in the output. */
  u32 out = 0xCAFEF00D;
  u32 timeout = 500;
  /* The flag holds the low 16 bits and the wait asks for all 32. Nobody sets the upper half, so
     the wait can end only by its time-out of 500. */
  const int r = wait_event_flag(uid, 0xFFFFFFFF, 0, &out, &timeout);
  say("wait %X out %X left %d\n", r, out, timeout);
  sceKernelDeleteEventFlag(uid);
}

/* ---- 7: the front waiter leaves, the next is served at once ---- */

static int big_sema;
static int leaver_entry(u32 length, void* args) {
  (void)length;
  (void)args;
  u32 timeout = 200;
  const int r = sceKernelWaitSema(big_sema, 5, &timeout);
  say("T1 %X at %d\n", r, case_clock());
  return 0;
}
static int follower_entry(u32 length, void* args) {
  (void)length;
  (void)args;
  u32 timeout = 1000;
  const int r = sceKernelWaitSema(big_sema, 1, &timeout);
  say("T2 %X left %d at %d\n", r, timeout, case_clock());
  return 0;
}

static void sema_leaver(void) {
  begin_case("sema leaver");
  /* A count of 1 would satisfy T2, but T1 is ahead of it and wants 5. T1 gives up after 200
     microseconds; T2 should then get its 1 at once, with about 800 of its 1000 left. */
  big_sema = create_sema("leaver", 0, 1, 10, 0);
  const int t1 = spawn("T1", leaver_entry, 0x10);
  const int t2 = spawn("T2", follower_entry, 0x11);
  /* Longer than both time-outs, so each wait is over, one way or the other, before main goes on. */
  sceKernelDelayThread(2000);
  finish(t1);
  finish(t2);
  sceKernelDeleteSema(big_sema);
}

static int leaving_pool;
static int vpl_leaver_entry(u32 length, void* args) {
  (void)length;
  (void)args;
  void* block;
  u32 timeout = 200;
  const int r = sceKernelAllocateVpl(leaving_pool, 24, &block, &timeout);
  say("T1 %X at %d\n", r, case_clock());
  return 0;
}
static int vpl_follower_entry(u32 length, void* args) {
  (void)length;
  (void)args;
  void* block;
  u32 timeout = 1000;
  const int r = sceKernelAllocateVpl(leaving_pool, 8, &block, &timeout);
  say("T2 %X left %d at %d\n", r, timeout, case_clock());
  return 0;
}

static void vpl_leaver(void) {
  begin_case("vpl leaver");
  /* Main holds 48 of the 64 bytes, leaving 16. T1's 24 bytes do not fit, while T2's 8 would but
     queue behind T1 until it times out at 200. */
  leaving_pool = vpl_create(0);
  const int t1 = spawn("T1", vpl_leaver_entry, 0x10);
  const int t2 = spawn("T2", vpl_follower_entry, 0x11);
  void* block;
  /* Main tries the same small size as T2 while both threads are queued, to show how a request that
     does not wait is answered then. */
  say("try %X\n", sceKernelTryAllocateVpl(leaving_pool, 8, &block));
  sceKernelDelayThread(2000);
  finish(t1);
  finish(t2);
  sceKernelDeleteVpl(leaving_pool);
}

static int leaving_pipe;
static int pipe_leaver_entry(u32 length, void* args) {
  (void)length;
  (void)args;
  u32 words[2];
  u32 count = 0;
  u32 timeout = 200;
  const int r = receive_msg_pipe(leaving_pipe, words, 8, 0, &count, &timeout);
  say("T1 %X count %d at %d\n", r, count, case_clock());
  return 0;
}
static int pipe_follower_entry(u32 length, void* args) {
  (void)length;
  (void)args;
  u32 word = 0;
  u32 count = 0;
  u32 timeout = 1000;
  const int r = receive_msg_pipe(leaving_pipe, &word, 4, 0, &count, &timeout);
  say("T2 %X word %X left %d at %d\n", r, word, timeout, case_clock());
  return 0;
}

static void pipe_leaver(void) {
  begin_case("msgpipe leaver");
  leaving_pipe = pipe_create(0);
  const int t1 = spawn("T1", pipe_leaver_entry, 0x10);
  const int t2 = spawn("T2", pipe_follower_entry, 0x11);
  u32 count;
  const u32 word = 0xCAFE;
  /* Both receivers are parked by now. The 4 bytes sent fall short of the 8 that T1 wants but match
     T2's request, so T2's line can show the word once T1 has left. */
  say("send %X\n", try_send_msg_pipe(leaving_pipe, &word, 4, 0, &count));
  sceKernelDelayThread(2000);
  finish(t1);
  finish(t2);
  sceKernelDeleteMsgPipe(leaving_pipe);
}

/* ---- The issue's own cases for pipes, pools and thread ends ---- */

static int receiver_pipe;
static int receiver_entry(u32 length, void* args) {
  (void)length;
  (void)args;
  u32 buffer[3];
  u32 count = 0;
  const int r = receive_msg_pipe(receiver_pipe, buffer, 12, 0, &count, 0);
  say("receiver %X got %d bytes\n", r, count);
  return 0;
}

static void pipe_receiver_runs_first(void) {
  begin_case("pipe receiver");
  receiver_pipe = pipe_create(0);
  /* At 0x12 the receiver preempts main and parks on the empty pipe before anything is sent. Its
     line is then expected between "main sends" and "send returned". */
  const int r = spawn("receiver", receiver_entry, 0x12);
  u32 count = 0;
  const u32 bytes[3] = {1, 2, 3};
  say("main sends\n");
  const int s = send_msg_pipe(receiver_pipe, bytes, 12, 0, &count, 0);
  say("send returned %X count %d\n", s, count);
  finish(r);
  sceKernelDeleteMsgPipe(receiver_pipe);
}

static void fpl_status_after_free(void) {
  begin_case("fpl free");
  const int uid = fpl_create(0);
  /* At 0x30 the waiter is less urgent than main: it parks during the delay below, and after the
     free it cannot run until main waits in finish. The second status thus shows the pool before
     the waiter releases its block. */
  const int w = start_waiter(0, &kinds[6], uid, "waiter", 0x30, NO_TIMEOUT);
  sceKernelDelayThread(100);
  u32 record[14];
  /* The kernel expects the size of the record in its first word before the call. Here that is 14
     words, 56 bytes, of which the last two are printed. */
  record[0] = sizeof(record);
  sceKernelReferFplStatus(uid, record);
  say("before: free %d waiting %d\n", record[12], record[13]);
  say("free %X\n", sceKernelFreeFpl(uid, held_block));
  sceKernelReferFplStatus(uid, record);
  say("after: free %d waiting %d\n", record[12], record[13]);
  finish(w);
  sceKernelDeleteFpl(uid);
}

static int sleeper_entry(u32 length, void* args) {
  (void)length;
  (void)args;
  sceKernelSleepThread();
  return 0;
}
static int end_target;
static int end_waiter_entry(u32 length, void* args) {
  (void)length;
  (void)args;
  say("end waiter %X\n", sceKernelWaitThreadEnd(end_target, 0));
  return 0;
}

static void thread_end_on_termination(void) {
  begin_case("thread end");
  end_target = spawn("target", sleeper_entry, 0x30);
  /* At 0x10 this thread is waiting for the target before main goes on to terminate it, so its line
     should precede the terminate line. */
  const int w = spawn("end waiter", end_waiter_entry, 0x10);
  say("terminate %X\n", sceKernelTerminateDeleteThread(end_target));
  finish(w);
  /* A time-out ends the wait too, writing 0. */
  end_target = spawn("target", sleeper_entry, 0x30);
  u32 timeout = 250;
  /* Main blocks here, which lets the target run as far as its sleep. Nothing wakes it, so the wait
     lasts the full 250 microseconds; the time printed also includes the first half of the case. */
  const int r = sceKernelWaitThreadEnd(end_target, &timeout);
  say("timed wait %X left %d at %d\n", r, timeout, case_clock());
  /* The target is still asleep, so finish would wait for it without end. */
  sceKernelTerminateDeleteThread(end_target);
}

int main(void) {
  for (u32 i = 0; i < KIND_COUNT; ++i) ends_inside_the_call(&kinds[i]);
  for (u32 i = 0; i < KIND_COUNT; ++i) time_written_back(&kinds[i]);
  event_flag_out_bits();
  /* Each kind runs with both attributes in turn, so its arrival order and priority order cases
     stand next to each other in the output. */
  for (u32 i = 0; i < KIND_COUNT; ++i) {
    queue_order(&kinds[i], 0);
    queue_order(&kinds[i], 0x100);
  }
  sema_leaver();
  vpl_leaver();
  pipe_leaver();
  pipe_receiver_runs_first();
  fpl_status_after_free();
  thread_end_on_termination();
  say("== end\n");
  return 0;
}
