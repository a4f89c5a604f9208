/* Sound from the guest's side: the program reserves a channel, plays twenty
 * buffers of 1024 stereo frames of a square wave with
 * sceAudioOutputPannedBlocking, reads the channel's rest length and releases
 * it, printing every result and the virtual time after the first and the
 * last output. The wave is continuous across buffers: frame s holds
 * AUDIOTEST_LEFT(s) and AUDIOTEST_RIGHT(s). */
#include "psp.h"

IMPORT_MODULE("sceAudio");
IMPORT_FUNC("sceAudio", sceAudioChReserve);
IMPORT_FUNC("sceAudio", sceAudioOutputPannedBlocking);
IMPORT_FUNC("sceAudio", sceAudioGetChannelRestLength);
IMPORT_FUNC("sceAudio", sceAudioChRelease);
IMPORT_MODULE("ThreadManForUser");
IMPORT_FUNC("ThreadManForUser", sceKernelGetSystemTimeLow);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);

int sceAudioChReserve(int channel, int sample_count, int format);
int sceAudioOutputPannedBlocking(int channel, int left_volume, int right_volume, void* buffer);
int sceAudioGetChannelRestLength(int channel);
int sceAudioChRelease(int channel);
u32 sceKernelGetSystemTimeLow(void);

#define FRAMES 1024
#define BUFFERS 20
/* A square wave of 100 frames a period (441 Hz), quieter on the right. */
#define AUDIOTEST_LEFT(s) ((((s) / 50) & 1) ? 6000 : -6000)
#define AUDIOTEST_RIGHT(s) ((((s) / 50) & 1) ? -3000 : 3000)

static short buffer[FRAMES * 2];

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  const int channel = sceAudioChReserve(-1, FRAMES, 0);
  sceKernelPrintf("reserved %d\n", channel);
  u32 first = 0;
  u32 last = 0;
  for (int b = 0; b < BUFFERS; ++b) {
    for (int i = 0; i < FRAMES; ++i) {
      const int s = b * FRAMES + i;
      buffer[i * 2] = (short)AUDIOTEST_LEFT(s);
      buffer[i * 2 + 1] = (short)AUDIOTEST_RIGHT(s);
    }
    const int played = sceAudioOutputPannedBlocking(channel, 0x8000, 0x8000, buffer);
    if (played != FRAMES) sceKernelPrintf("buffer %d played %d\n", b, played);
    if (b == 0) first = sceKernelGetSystemTimeLow();
    last = sceKernelGetSystemTimeLow();
  }
  sceKernelPrintf("played %d buffers\n", BUFFERS);
  sceKernelPrintf("rest %d\n", sceAudioGetChannelRestLength(channel));
  sceKernelPrintf("release %d\n", sceAudioChRelease(channel));
  sceKernelPrintf("span %u\n", last - first);
  return 0;
}
