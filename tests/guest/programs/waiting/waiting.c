/* A game that waits for ever without showing a frame, as one waiting for a
 * peer does: a loop of 10 ms delays, for the tests that stop a run from
 * outside (SIGINT, SIGTERM). */
#include "psp.h"

IMPORT_MODULE("IoFileMgrForUser");
IMPORT_FUNC("IoFileMgrForUser", sceIoWrite);
IMPORT_MODULE("ThreadManForUser");
IMPORT_FUNC("ThreadManForUser", sceKernelDelayThread);

int sceKernelDelayThread(u32 microseconds);

static const char started[] = "waiting: delaying\n";

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  sceIoWrite(1, started, sizeof(started) - 1);
  for (;;) sceKernelDelayThread(10000);
  return 0;
}
