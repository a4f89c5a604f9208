/* The SAS mixer from the guest's side: a VAG voice held in the program is
 * keyed on without an envelope at unit pitch and volume, and its grains of
 * 256 frames, mixed with __sceSasCore, are played with
 * sceAudioOutputBlocking at full volume until some grains after the voice
 * ended. The program prints the results of the set-up calls, the end-flag
 * mask whenever it changes (with the grain it was read after), and the
 * results of __sceSasSetADSR on another voice: a negative release rate is
 * refused only when its flag is set (the rates travel in t0-t2). The voice
 * setters refuse voices 32 and above with their code, and the sounding voice
 * plays on as if they had not been called. */
#include "psp.h"
#include "sastest_vag.h"

IMPORT_MODULE("sceSasCore");
IMPORT_FUNC("sceSasCore", __sceSasInit);
IMPORT_FUNC("sceSasCore", __sceSasSetPitch);
IMPORT_FUNC("sceSasCore", __sceSasSetVolume);
IMPORT_FUNC("sceSasCore", __sceSasSetKeyOn);
IMPORT_FUNC("sceSasCore", __sceSasSetKeyOff);
IMPORT_FUNC("sceSasCore", __sceSasSetNoise);
IMPORT_FUNC("sceSasCore", __sceSasSetSimpleADSR);
IMPORT_FUNC("sceSasCore", __sceSasGetEndFlag);
IMPORT_FUNC("sceSasCore", __sceSasCore);
IMPORT_MODULE("sceAudio");
IMPORT_FUNC("sceAudio", sceAudioChReserve);
IMPORT_FUNC("sceAudio", sceAudioOutputBlocking);
IMPORT_FUNC("sceAudio", sceAudioChRelease);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);

int __sceSasInit(void* core, int grain, int voices, int output_mode);
int __sceSasSetPitch(void* core, int voice, int pitch);
int __sceSasSetVolume(void* core, int voice, int left, int right);
int __sceSasSetKeyOn(void* core, int voice);
int __sceSasSetKeyOff(void* core, int voice);
int __sceSasSetNoise(void* core, int voice, int clock);
int __sceSasSetSimpleADSR(void* core, int voice, u32 word1, u32 word2);
u32 __sceSasGetEndFlag(void* core);
int __sceSasCore(void* core, void* buffer);
int sceAudioChReserve(int channel, int sample_count, int format);
int sceAudioOutputBlocking(int channel, int volume, void* buffer);
int sceAudioChRelease(int channel);

/* sas_calls.S */
int sas_set_voice(void* core, int voice, const void* data, int size, int loop);
int sas_set_adsr(void* core, int voice, int flags, int attack, int decay, int sustain, int release);

#define GRAIN 256
#define GRAINS 12

static u32 core[0x400] __attribute__((aligned(64)));
static short buffer[GRAIN * 2] __attribute__((aligned(64)));

static void show(const char* what, int result) {
  char hex[11];
  sceKernelPrintf("%s %s\n", what, format_hex_u32(hex, (u32)result));
}

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  char hex[11];
  const int channel = sceAudioChReserve(-1, GRAIN, 0);
  sceKernelPrintf("reserved %d\n", channel);
  sceKernelPrintf("init %d\n", __sceSasInit(core, GRAIN, 32, 0));
  sceKernelPrintf("voice %d\n", sas_set_voice(core, 0, sastest_vag, sizeof sastest_vag, 0));
  sceKernelPrintf("pitch %d\n", __sceSasSetPitch(core, 0, 4096));
  sceKernelPrintf("volume %d\n", __sceSasSetVolume(core, 0, 4096, 4096));
  sceKernelPrintf("adsr flagged %s\n", format_hex_u32(hex, (u32)sas_set_adsr(core, 1, 8, 1, 2, 3, -1)));
  sceKernelPrintf("adsr unflagged %s\n", format_hex_u32(hex, (u32)sas_set_adsr(core, 1, 7, 1, 2, 3, -1)));
  sceKernelPrintf("key on %d\n", __sceSasSetKeyOn(core, 0));
  show("voice 32", sas_set_voice(core, 32, sastest_vag, sizeof sastest_vag, 0));
  show("noise 32", __sceSasSetNoise(core, 32, 3));
  show("pitch 32", __sceSasSetPitch(core, 32, 2048));
  show("volume 40", __sceSasSetVolume(core, 40, 0, 0));
  show("simple adsr 32", __sceSasSetSimpleADSR(core, 32, 0x0A24, 0x1FC5));
  show("key on 32", __sceSasSetKeyOn(core, 32));
  show("key off -1", __sceSasSetKeyOff(core, -1));
  u32 last = __sceSasGetEndFlag(core);
  sceKernelPrintf("end flags %s\n", format_hex_u32(hex, last));
  for (int g = 0; g < GRAINS; ++g) {
    __sceSasCore(core, buffer);
    const int played = sceAudioOutputBlocking(channel, 0x8000, buffer);
    if (played != GRAIN) sceKernelPrintf("grain %d played %d\n", g, played);
    const u32 flags = __sceSasGetEndFlag(core);
    if (flags != last) sceKernelPrintf("end flags after grain %d %s\n", g, format_hex_u32(hex, flags));
    last = flags;
  }
  sceKernelPrintf("release %d\n", sceAudioChRelease(channel));
  return 0;
}
