/* ATRAC3plus music from the guest's side: an AT3 file read from the disc is
 * played twice to its end with sceAtracDecodeData, first whole in memory
 * (sceAtracSetDataAndGetID), then streamed through a buffer that holds the
 * header and a few frames (sceAtracSetHalfwayBufferAndGetID), fed with
 * sceAtracGetStreamDataInfo, file reads and sceAtracAddStreamData before each
 * decode. Each pass prints the track's last sample, the samples decoded, the
 * finished flag and the result that ended it. */
#include "psp.h"

IMPORT_MODULE("IoFileMgrForUser");
IMPORT_FUNC("IoFileMgrForUser", sceIoOpen);
IMPORT_FUNC("IoFileMgrForUser", sceIoRead);
IMPORT_FUNC("IoFileMgrForUser", sceIoLseek32);
IMPORT_FUNC("IoFileMgrForUser", sceIoClose);
IMPORT_MODULE("sceAtrac3plus");
IMPORT_FUNC("sceAtrac3plus", sceAtracSetDataAndGetID);
IMPORT_FUNC("sceAtrac3plus", sceAtracSetHalfwayBufferAndGetID);
IMPORT_FUNC("sceAtrac3plus", sceAtracGetSoundSample);
IMPORT_FUNC("sceAtrac3plus", sceAtracGetStreamDataInfo);
IMPORT_FUNC("sceAtrac3plus", sceAtracAddStreamData);
IMPORT_FUNC("sceAtrac3plus", sceAtracReleaseAtracID);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);

int sceIoOpen(const char* path, int flags, int mode);
int sceIoRead(int fd, void* data, u32 size);
int sceIoLseek32(int fd, int offset, int whence);
int sceIoClose(int fd);
int sceAtracSetDataAndGetID(void* buffer, u32 size);
int sceAtracSetHalfwayBufferAndGetID(void* buffer, u32 loaded, u32 size);
int sceAtracGetSoundSample(int id, int* end, int* loop_start, int* loop_end);
int sceAtracGetStreamDataInfo(int id, u8** write, u32* bytes, u32* from);
int sceAtracAddStreamData(int id, u32 bytes);
int sceAtracReleaseAtracID(int id);

/* atrac_calls.S */
int atrac_decode_data(int id, short* output, int* count, int* finished, int* remain);

#define TRACK "disc0:/MUSIC/TRACK.AT3"

static u8 file[64 * 1024] __attribute__((aligned(64)));
static u8 ring[4096] __attribute__((aligned(64)));
static short samples[2048 * 2] __attribute__((aligned(64)));

static void report(const char* pass, int id, int total, int finished, int result) {
  char hex[11];
  int end = -1, loop_start = 0, loop_end = 0;
  sceAtracGetSoundSample(id, &end, &loop_start, &loop_end);
  /* At most three values per call: the kit passes no more in registers. */
  sceKernelPrintf("%s end %d samples %d\n", pass, end, total);
  sceKernelPrintf("%s finished %d result %s\n", pass, finished, format_hex_u32(hex, (u32)result));
}

static void play_whole(void) {
  const int fd = sceIoOpen(TRACK, 1, 0);
  const int size = sceIoRead(fd, file, sizeof file);
  sceIoClose(fd);
  const int id = sceAtracSetDataAndGetID(file, (u32)size);
  sceKernelPrintf("whole id %d\n", id);
  int total = 0, count = 0, finished = 0, remain = 0, result = 0;
  while ((result = atrac_decode_data(id, samples, &count, &finished, &remain)) == 0) total += count;
  report("whole", id, total, finished, result);
  sceKernelPrintf("whole release %d\n", sceAtracReleaseAtracID(id));
}

static void play_streamed(void) {
  const int fd = sceIoOpen(TRACK, 1, 0);
  const int loaded = sceIoRead(fd, ring, sizeof ring);
  const int id = sceAtracSetHalfwayBufferAndGetID(ring, (u32)loaded, sizeof ring);
  sceKernelPrintf("streamed id %d\n", id);
  int total = 0, count = 0, finished = 0, remain = 0, result = 0, added = 0, pieces = 0;
  for (;;) {
    u8* write = 0;
    u32 bytes = 0, from = 0;
    sceAtracGetStreamDataInfo(id, &write, &bytes, &from);
    if (bytes > 0) {
      sceIoLseek32(fd, (int)from, 0);
      const int read = sceIoRead(fd, write, bytes);
      if (sceAtracAddStreamData(id, (u32)read) != 0) ++added;
      ++pieces;
    }
    result = atrac_decode_data(id, samples, &count, &finished, &remain);
    if (result != 0) break;
    total += count;
  }
  sceIoClose(fd);
  report("streamed", id, total, finished, result);
  sceKernelPrintf("streamed pieces %s refused %d\n", pieces > 1 ? "several" : "few", added);
  sceKernelPrintf("streamed release %d\n", sceAtracReleaseAtracID(id));
}

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  play_whole();
  play_streamed();
  return 0;
}
