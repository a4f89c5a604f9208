/* A game that shows a few frames and then waits for ever without another
 * one, as one waiting for a peer after its title screen does: three flips of
 * a frame buffer filled by the CPU, each followed by a vblank wait, then a
 * loop of 10 ms delays. For the tests that close its window while it waits. */
#include "psp.h"

IMPORT_MODULE("IoFileMgrForUser");
IMPORT_FUNC("IoFileMgrForUser", sceIoWrite);
IMPORT_MODULE("ThreadManForUser");
IMPORT_FUNC("ThreadManForUser", sceKernelDelayThread);
IMPORT_MODULE("sceDisplay");
IMPORT_FUNC("sceDisplay", sceDisplaySetFrameBuf);
IMPORT_FUNC("sceDisplay", sceDisplayWaitVblankStart);
IMPORT_MODULE("sceGe_user");
IMPORT_FUNC("sceGe_user", sceGeEdramGetAddr);

int sceKernelDelayThread(u32 microseconds);
int sceDisplaySetFrameBuf(void* top, int buffer_width, int pixel_format, int sync);
int sceDisplayWaitVblankStart(void);
u32 sceGeEdramGetAddr(void);

#define FRAMES 3
#define BUFFER_WIDTH 512
#define HEIGHT 272
#define FORMAT_8888 3

static const char started[] = "flipwait: waiting\n";

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  volatile u32* pixels = (volatile u32*)sceGeEdramGetAddr();
  for (int frame = 0; frame < FRAMES; ++frame) {
    for (u32 i = 0; i < BUFFER_WIDTH * HEIGHT; ++i) pixels[i] = 0xFF204060u;
    sceDisplaySetFrameBuf((void*)pixels, BUFFER_WIDTH, FORMAT_8888, 1);
    sceDisplayWaitVblankStart();
  }
  sceIoWrite(1, started, sizeof(started) - 1);
  for (;;) sceKernelDelayThread(10000);
  return 0;
}
