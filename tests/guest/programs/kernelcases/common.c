/* Helpers shared by the kernel case programs. */
#include "kernel_cases.h"

IMPORT_MODULE("ThreadManForUser");
IMPORT_FUNC("ThreadManForUser", sceKernelStartThread);
IMPORT_FUNC("ThreadManForUser", sceKernelWaitThreadEnd);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteThread);
IMPORT_FUNC("ThreadManForUser", sceKernelGetSystemTimeLow);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);

/* Low word of the system clock, in microseconds, at the start of the current case. Both kinds of
   case heading reset it. */
static u32 case_start;

void begin_case(const char* name) {
  case_start = sceKernelGetSystemTimeLow();
  say("== %s\n", name);
}

void begin_kind_case(const char* what, const char* kind) {
  case_start = sceKernelGetSystemTimeLow();
  say("== %s %s\n", what, kind);
}

int spawn(const char* name, ThreadEntry entry, int priority) {
  const int uid = create_thread(name, entry, priority, 0x4000, 0, 0);
  sceKernelStartThread(uid, 0, 0);
  return uid;
}

void finish(int uid) {
  sceKernelWaitThreadEnd(uid, 0);
  /* The wait comes first because a thread that has not ended cannot be deleted. */
  sceKernelDeleteThread(uid);
}

/* Unsigned subtraction survives one wrap of the low word: from 0xFFFFFF00 to 0x100 gives 0x200. */
u32 case_clock(void) { return sceKernelGetSystemTimeLow() - case_start; }
