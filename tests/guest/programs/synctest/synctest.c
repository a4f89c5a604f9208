/* Synchronisation objects from the guest's side: a producer and a consumer
 * thread pass eight values through a ring of four slots guarded by two
 * semaphores, then two pairs of threads take turns on a shared counter, once
 * under a mutex and once under a lightweight mutex, each holding the lock
 * across a delay. Every step is printed through sceKernelPrintf. */
#include "psp.h"

IMPORT_MODULE("ThreadManForUser");
IMPORT_FUNC("ThreadManForUser", sceKernelCreateThread);
IMPORT_FUNC("ThreadManForUser", sceKernelStartThread);
IMPORT_FUNC("ThreadManForUser", sceKernelDelayThread);
IMPORT_FUNC("ThreadManForUser", sceKernelCreateSema);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteSema);
IMPORT_FUNC("ThreadManForUser", sceKernelSignalSema);
IMPORT_FUNC("ThreadManForUser", sceKernelWaitSema);
IMPORT_FUNC("ThreadManForUser", sceKernelCreateMutex);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteMutex);
IMPORT_FUNC("ThreadManForUser", sceKernelLockMutex);
IMPORT_FUNC("ThreadManForUser", sceKernelUnlockMutex);
IMPORT_FUNC("ThreadManForUser", sceKernelCreateLwMutex);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteLwMutex);
IMPORT_MODULE("Kernel_Library");
/* Lightweight mutexes are locked and unlocked through this library, but created and deleted
   through ThreadManForUser. */
IMPORT_FUNC("Kernel_Library", sceKernelLockLwMutex);
IMPORT_FUNC("Kernel_Library", sceKernelUnlockLwMutex);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);

typedef int (*ThreadEntry)(u32 args_length, void* args);

/* sceKernelCreateThread with attributes 0 and no option record
 * (threads.S passes the fifth and sixth arguments in t0 and t1). */
int create_thread(const char* name, ThreadEntry entry, int priority, int stack_size);
int sceKernelStartThread(int uid, u32 args_length, const void* args);
int sceKernelDelayThread(u32 microseconds);
int sceKernelCreateSema(const char* name, u32 attributes, int initial, int maximum, void* option);
int sceKernelDeleteSema(int uid);
int sceKernelSignalSema(int uid, int count);
int sceKernelWaitSema(int uid, int count, u32* timeout);
int sceKernelCreateMutex(const char* name, u32 attributes, int initial, void* option);
int sceKernelDeleteMutex(int uid);
int sceKernelLockMutex(int uid, int count, u32* timeout);
int sceKernelUnlockMutex(int uid, int count);
int sceKernelCreateLwMutex(u32* work_area, const char* name, u32 attributes, int initial, void* option);
int sceKernelDeleteLwMutex(u32* work_area);
int sceKernelLockLwMutex(u32* work_area, int count, u32* timeout);
int sceKernelUnlockLwMutex(u32* work_area, int count);

#define RING_SLOTS 4
/* Twice the number of slots, so the producer cannot finish alone: its fifth wait on space_sema
   needs a slot the consumer has freed. */
#define ITEMS 8
#define ROUNDS 3
#define WORKER_PRIORITY 40
#define STACK_SIZE 0x4000

static int ring[RING_SLOTS];
/* items_sema counts filled slots and space_sema free ones; a thread takes from one and gives to
   the other. done_sema counts finished threads and is shared by the three tests in main. */
static int items_sema;
static int space_sema;
static int done_sema;

static int mutex_uid;
static u32 lw_area[8];
static int counter;

typedef struct {
  char name;
  int lightweight;
} WorkerArgs;

/* Waits for a free slot, fills it and only then signals items_sema, so the consumer cannot read a
   slot early. Printing before the signal puts each "produce" line ahead of its "consume" line. */
static int producer(u32 args_length, void* args) {
  (void)args_length;
  (void)args;
  for (int i = 0; i < ITEMS; ++i) {
    sceKernelWaitSema(space_sema, 1, 0);
    ring[i % RING_SLOTS] = (i + 1) * 10;
    sceKernelPrintf("produce %d\n", (i + 1) * 10);
    sceKernelSignalSema(items_sema, 1);
  }
  sceKernelSignalSema(done_sema, 1);
  return 0;
}

/* Walks the ring in the producer's order; with one thread on each side, the indices need no lock.
   The slot is read before space_sema is signalled, since the producer may then overwrite it. The
   values 10 to 80 add up to 360. */
static int consumer(u32 args_length, void* args) {
  (void)args_length;
  (void)args;
  int total = 0;
  for (int i = 0; i < ITEMS; ++i) {
    sceKernelWaitSema(items_sema, 1, 0);
    const int value = ring[i % RING_SLOTS];
    total += value;
    sceKernelPrintf("consume %d\n", value);
    sceKernelSignalSema(space_sema, 1);
  }
  sceKernelPrintf("consumer total %d\n", total);
  sceKernelSignalSema(done_sema, 1);
  return 0;
}

/* Adds 1 to the shared counter ROUNDS times under the lock its arguments select. A timeout pointer
   of 0 means waiting without limit for the lock. */
static int worker(u32 args_length, void* args) {
  (void)args_length;
  const WorkerArgs* self = (const WorkerArgs*)args;
  for (int i = 0; i < ROUNDS; ++i) {
    const int locked = self->lightweight ? sceKernelLockLwMutex(lw_area, 1, 0) : sceKernelLockMutex(mutex_uid, 1, 0);
    /* Read, give the other thread a chance, then write: without the lock
     * the other thread's increment would be lost. */
    const int seen = counter;
    sceKernelDelayThread(100);
    counter = seen + 1;
    /* Printed while the lock is still held, so counter is the value this thread has just written. */
    sceKernelPrintf("%c %d lock %d\n", self->name, counter, locked);
    if (self->lightweight) {
      sceKernelUnlockLwMutex(lw_area, 1);
    } else {
      sceKernelUnlockMutex(mutex_uid, 1);
    }
  }
  sceKernelSignalSema(done_sema, 1);
  return 0;
}

static void start_worker(const char* thread_name, char name, int lightweight) {
  WorkerArgs args;
  args.name = name;
  args.lightweight = lightweight;
  /* The start call copies sizeof args bytes to the new thread's stack, so the local args may go
     away when this function returns. */
  sceKernelStartThread(create_thread(thread_name, worker, WORKER_PRIORITY, STACK_SIZE), sizeof args, &args);
}

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  /* The maximum of 2 lets both threads of a pair signal before main waits. */
  done_sema = sceKernelCreateSema("done", 0, 0, 2, 0);
  items_sema = sceKernelCreateSema("items", 0, 0, RING_SLOTS, 0);
  space_sema = sceKernelCreateSema("space", 0, RING_SLOTS, RING_SLOTS, 0);
  sceKernelStartThread(create_thread("producer", producer, WORKER_PRIORITY, STACK_SIZE), 0, 0);
  sceKernelStartThread(create_thread("consumer", consumer, WORKER_PRIORITY, STACK_SIZE), 0, 0);
  /* Waiting for a count of 2 returns once both threads have signalled, and takes the count back to
     0, ready for the next pair. The ring semaphores must outlive both threads, so they are deleted
     after this. */
  sceKernelPrintf("main wait %d\n", sceKernelWaitSema(done_sema, 2, 0));
  /* With | both semaphores are deleted whatever the first call returns, and 0 is printed only if
     both calls returned 0. */
  sceKernelPrintf("delete %d\n", sceKernelDeleteSema(items_sema) | sceKernelDeleteSema(space_sema));

  counter = 0;
  mutex_uid = sceKernelCreateMutex("counter", 0, 0, 0);
  start_worker("worker A", 'A', 0);
  start_worker("worker B", 'B', 0);
  sceKernelWaitSema(done_sema, 2, 0);
  /* Both workers have finished with the mutex by now. Two workers of three rounds bring the
     counter to 6 if no increment was lost. */
  sceKernelPrintf("mutex counter %d delete %d\n", counter, sceKernelDeleteMutex(mutex_uid));

  /* Reset before the next pair starts, so that its total can be checked against 6 as well. */
  counter = 0;
  sceKernelPrintf("lw create %d\n", sceKernelCreateLwMutex(lw_area, "counter", 0, 0, 0));
  start_worker("worker C", 'C', 1);
  start_worker("worker D", 'D', 1);
  sceKernelWaitSema(done_sema, 2, 0);
  sceKernelPrintf("lw counter %d area %d %d delete %d\n", counter, (int)lw_area[0], (int)lw_area[3],
                  sceKernelDeleteLwMutex(lw_area));
  sceKernelPrintf("synctest done\n");
  return 0;
}
