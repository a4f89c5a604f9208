/* A game that shows a picture and then waits for ever without another frame,
 * as one waiting for a peer after its title screen does: three flips of a
 * frame the CPU wrote into main memory (the top half TOP; the bottom half
 * LEFT left of x = 240 and RIGHT right of it), each followed by a vblank
 * wait, then a loop of 10 ms delays. For the tests of what the window shows
 * while the game shows no frame. */
#include "psp.h"

IMPORT_MODULE("IoFileMgrForUser");
IMPORT_FUNC("IoFileMgrForUser", sceIoWrite);
IMPORT_MODULE("ThreadManForUser");
IMPORT_FUNC("ThreadManForUser", sceKernelDelayThread);
IMPORT_MODULE("sceDisplay");
IMPORT_FUNC("sceDisplay", sceDisplaySetFrameBuf);
IMPORT_FUNC("sceDisplay", sceDisplayWaitVblankStart);

int sceKernelDelayThread(u32 microseconds);
int sceDisplaySetFrameBuf(void* top, int buffer_width, int pixel_format, int sync);
int sceDisplayWaitVblankStart(void);

#define FRAMES 3
#define BUFFER_WIDTH 512
#define HEIGHT 272
#define FORMAT_8888 3

/* Colours as 8888 words, red in the low byte. */
#define TOP 0xFF3070D0u
#define LEFT 0xFFC06020u
#define RIGHT 0xFF40B060u

static u32 picture[BUFFER_WIDTH * HEIGHT] __attribute__((aligned(64)));
static const char started[] = "picturewait: waiting\n";

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < BUFFER_WIDTH; ++x) picture[y * BUFFER_WIDTH + x] = y < 136 ? TOP : x < 240 ? LEFT : RIGHT;
  }
  for (int frame = 0; frame < FRAMES; ++frame) {
    sceDisplaySetFrameBuf(picture, BUFFER_WIDTH, FORMAT_8888, 1);
    sceDisplayWaitVblankStart();
  }
  sceIoWrite(1, started, sizeof(started) - 1);
  for (;;) sceKernelDelayThread(10000);
  return 0;
}
