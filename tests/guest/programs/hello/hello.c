/* The demo guest program: greets through both output paths of the system
 * software, then returns, and the start code ends the game. */
#include "psp.h"

IMPORT_MODULE("IoFileMgrForUser");
IMPORT_FUNC("IoFileMgrForUser", sceIoWrite);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);

static const char greeting[] = "Hello from the guest\n";

int main(u32 args_length, const void* args) {
  (void)args;
  sceIoWrite(1, greeting, sizeof(greeting) - 1);
  sceKernelPrintf("Hello from the guest through sceKernelPrintf (%d bytes of arguments)\n", (int)args_length);
  return 0;
}
