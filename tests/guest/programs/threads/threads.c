/* Two threads, a sleep and its wakeup, delays, a virtual timer, a stack
 * extension and a wait for a thread's end. Every step prints one line
 * through sceIoWrite. */
#include "psp.h"

IMPORT_MODULE("IoFileMgrForUser");
IMPORT_FUNC("IoFileMgrForUser", sceIoWrite);
IMPORT_MODULE("ThreadManForUser");
IMPORT_FUNC("ThreadManForUser", sceKernelCreateThread);
IMPORT_FUNC("ThreadManForUser", sceKernelStartThread);
IMPORT_FUNC("ThreadManForUser", sceKernelSleepThread);
IMPORT_FUNC("ThreadManForUser", sceKernelWakeupThread);
IMPORT_FUNC("ThreadManForUser", sceKernelDelayThread);
IMPORT_FUNC("ThreadManForUser", sceKernelWaitThreadEnd);
IMPORT_FUNC("ThreadManForUser", sceKernelReferThreadStatus);
IMPORT_FUNC("ThreadManForUser", sceKernelCreateVTimer);
IMPORT_FUNC("ThreadManForUser", sceKernelStartVTimer);
IMPORT_FUNC("ThreadManForUser", sceKernelSetVTimerHandlerWide);
IMPORT_FUNC("ThreadManForUser", sceKernelExtendThreadStack);

typedef unsigned long long u64;
typedef u32 (*TimerHandler)(int uid, u64* schedule, u64* time, void* argument);

/* eabi_calls.S: the imports with more than four arguments. */
int create_thread(const char* name, int (*entry)(u32, void*), int priority, int stack_size, u32 attributes,
                  void* options);
int sceKernelStartThread(int uid, u32 length, const void* argument);
int sceKernelSleepThread(void);
int sceKernelWakeupThread(int uid);
int sceKernelDelayThread(u32 microseconds);
int sceKernelWaitThreadEnd(int uid, u32* timeout);
int sceKernelReferThreadStatus(int uid, u32* record);
int sceKernelCreateVTimer(const char* name, void* options);
int sceKernelStartVTimer(int uid);
/* The schedule is 64 bits wide, and together with the uid, handler and argument it needs more
   argument registers than a plain four-argument import has. */
int set_vtimer_handler_wide(int uid, u64 schedule, TimerHandler handler, void* argument);
int sceKernelExtendThreadStack(u32 size, int (*function)(void*), void* argument);

/* These three are written by on_timer and read by main, which never calls on_timer itself;
   volatile makes main read them afresh after its delay. */
static volatile u32 timer_calls;
static volatile u32 timer_schedule;
static volatile u32 timer_argument;

static void print(const char* text) { sceIoWrite(1, text, strlen(text)); }

/* One line: label, the value as 0x%08X and a line end, in one write. */
static void print_value(const char* label, u32 value) {
  /* The label, 10 characters of hex and the line end share this buffer with no length check, so a
     label may have at most 85 characters. */
  char line[96];
  u32 n = strlen(label);
  memcpy(line, label, n);
  format_hex_u32(line + n, value);
  n += 10;
  line[n++] = '\n';
  sceIoWrite(1, line, n);
}

static u32 on_timer(int uid, u64* schedule, u64* time, void* argument) {
  (void)uid;
  (void)time;
  ++timer_calls;
  /* Only the low 32 bits are kept, enough for the schedule of 200 set in main. */
  timer_schedule = (u32)*schedule;
  timer_argument = (u32)argument;
  /* By the timer's convention, 0 asks for no further call. */
  return 0;
}

static int tripled(void* argument) { return (int)argument * 3; }

/* The length counts the string's closing NUL and must lie between 1 and 48 to fit the line. For
   "hello" it is 6: five letters are copied after the 16-byte label, the line end replaces the NUL
   at index 21, and 22 bytes are written. */
static int worker(u32 length, void* argument) {
  char line[64];
  memcpy(line, "worker argument ", 16);
  memcpy(line + 16, argument, length - 1);
  line[16 + length - 1] = '\n';
  sceIoWrite(1, line, 16 + length);
  /* Blocks here until main's wakeup call, so main can look at the thread while it sleeps. */
  print_value("worker sleep ", sceKernelSleepThread());
  print_value("worker delay ", sceKernelDelayThread(1000));
  print("worker done\n");
  /* Becomes the thread's exit status, which main's wait for the end hands back. */
  return 5;
}

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  u32 record[26];

  int uid = create_thread("worker", worker, 48, 0x2000, 0, 0);
  /* Prints 1 or 0 rather than the uid, so the output doesn't depend on how uids are numbered. */
  print_value("created ", uid > 0);
  int timer = sceKernelCreateVTimer("tick", 0);
  print_value("timer handler ", set_vtimer_handler_wide(timer, 200, on_timer, (void*)0x1234));
  print_value("timer start ", sceKernelStartVTimer(timer));
  print_value("start ", sceKernelStartThread(uid, 6, "hello"));
  /* Outlasts the timer's 200 microseconds, and lets the worker print its argument and fall asleep
     before its status is read. */
  print_value("main delay ", sceKernelDelayThread(500));

  /* The record's first word must hold its size, 26 words or 104 bytes, before the call. The name
     fills words 1 to 8 and the attributes word 9, which puts the status at 10 and the wait type at
     17. */
  record[0] = sizeof record;
  print_value("refer ", sceKernelReferThreadStatus(uid, record));
  print_value("worker status ", record[10]);
  print_value("worker wait type ", record[17]);
  print_value("timer calls ", timer_calls);
  print_value("timer schedule ", timer_schedule);
  print_value("timer argument ", timer_argument);

  print_value("wakeup ", sceKernelWakeupThread(uid));
  /* Runs tripled on a fresh 16 KiB stack and returns its result: 7 gives 21, printed as
     0x00000015. */
  print_value("extended ", sceKernelExtendThreadStack(0x4000, tripled, (void*)7));
  /* A null timeout means no limit. The wait also keeps "threads done" behind the worker's last
     line. */
  print_value("wait end ", sceKernelWaitThreadEnd(uid, 0));
  print("threads done\n");
  return 0;
}
