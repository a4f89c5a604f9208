/* A game that never ends by itself and never calls the system again once it
 * has said it started: a busy loop with no flip and no HLE call, for the
 * tests that stop a run from outside (SIGINT, SIGTERM). */
#include "psp.h"

IMPORT_MODULE("IoFileMgrForUser");
IMPORT_FUNC("IoFileMgrForUser", sceIoWrite);

static const char started[] = "endless: spinning\n";

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  sceIoWrite(1, started, sizeof(started) - 1);
  volatile u32 turns = 0;
  for (;;) turns = turns + 1;
  return 0;
}
