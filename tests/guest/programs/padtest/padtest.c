/* The controller from the guest's side: the program sets the sampling cycle
 * and mode, starts the latch, then for five frames reads one buffered sample
 * (the read waits for the next vblank) and the latch, printing what it saw. */
#include "psp.h"

IMPORT_MODULE("sceCtrl");
IMPORT_FUNC("sceCtrl", sceCtrlSetSamplingCycle);
IMPORT_FUNC("sceCtrl", sceCtrlSetSamplingMode);
IMPORT_FUNC("sceCtrl", sceCtrlReadBufferPositive);
IMPORT_FUNC("sceCtrl", sceCtrlReadLatch);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);

typedef struct {
  u32 time_stamp;
  u32 buttons;
  u8 left_x, left_y, right_x, right_y;
  u32 reserved;
} CtrlData;

typedef struct {
  u32 make;
  u32 release_edge;
  u32 press;
  u32 release;
} CtrlLatch;

int sceCtrlSetSamplingCycle(int cycle);
int sceCtrlSetSamplingMode(int mode);
int sceCtrlReadBufferPositive(CtrlData* data, int count);
int sceCtrlReadLatch(CtrlLatch* latch);

#define FRAMES 5

static void print_latch(int samples, const CtrlLatch* latch) {
  sceKernelPrintf("latch %d make %x break %x", samples, latch->make, latch->release_edge);
  sceKernelPrintf(" press %x release %x\n", latch->press, latch->release);
}

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  sceKernelPrintf("cycle %d\n", sceCtrlSetSamplingCycle(0));
  sceKernelPrintf("mode %d\n", sceCtrlSetSamplingMode(1));
  CtrlLatch latch;
  print_latch(sceCtrlReadLatch(&latch), &latch);
  for (int frame = 0; frame < FRAMES; ++frame) {
    CtrlData data;
    memset(&data, 0xEE, sizeof data);
    const int read = sceCtrlReadBufferPositive(&data, 1);
    /* At most three arguments a call: the kit's compiler passes more on the stack. */
    sceKernelPrintf("frame %d read %d buttons %x", frame, read, data.buttons);
    sceKernelPrintf(" sticks %x %x", data.left_x, data.left_y);
    sceKernelPrintf(" %x %x reserved %x\n", data.right_x, data.right_y, data.reserved);
    print_latch(sceCtrlReadLatch(&latch), &latch);
  }
  return 0;
}
