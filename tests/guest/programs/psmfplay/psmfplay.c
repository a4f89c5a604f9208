/* A movie played through scePsmfPlayer from the guest's side: the player is
 * created, given disc0:/movie.pmf and started; then, once a vblank, the
 * program updates it, takes the current picture into VRAM (RGBA 8888, frame
 * width 512) and a block of sound, until the player reports the movie
 * finished. It prints the set-up results, how many different picture time
 * stamps it saw, the last one, the sound blocks it got and the final
 * status. */
#include "psp.h"

IMPORT_MODULE("sceDisplay");
IMPORT_FUNC("sceDisplay", sceDisplayWaitVblankStart);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);
IMPORT_MODULE("scePsmfPlayer");
IMPORT_FUNC("scePsmfPlayer", scePsmfPlayerCreate);
IMPORT_FUNC("scePsmfPlayer", scePsmfPlayerDelete);
IMPORT_FUNC("scePsmfPlayer", scePsmfPlayerSetPsmf);
IMPORT_FUNC("scePsmfPlayer", scePsmfPlayerReleasePsmf);
IMPORT_FUNC("scePsmfPlayer", scePsmfPlayerStart);
IMPORT_FUNC("scePsmfPlayer", scePsmfPlayerStop);
IMPORT_FUNC("scePsmfPlayer", scePsmfPlayerUpdate);
IMPORT_FUNC("scePsmfPlayer", scePsmfPlayerGetVideoData);
IMPORT_FUNC("scePsmfPlayer", scePsmfPlayerGetAudioData);
IMPORT_FUNC("scePsmfPlayer", scePsmfPlayerGetCurrentStatus);
IMPORT_FUNC("scePsmfPlayer", scePsmfPlayerGetPsmfInfo);

int sceDisplayWaitVblankStart(void);
int scePsmfPlayerCreate(u32* handle, u32* record);
int scePsmfPlayerDelete(u32* handle);
int scePsmfPlayerSetPsmf(u32* handle, const char* path);
int scePsmfPlayerReleasePsmf(u32* handle);
int scePsmfPlayerStart(u32* handle, u32* record, int start_time);
int scePsmfPlayerStop(u32* handle);
int scePsmfPlayerUpdate(u32* handle);
int scePsmfPlayerGetVideoData(u32* handle, u32* record);
int scePsmfPlayerGetAudioData(u32* handle, void* buffer);
int scePsmfPlayerGetCurrentStatus(u32* handle);
int scePsmfPlayerGetPsmfInfo(u32* handle, u32* info, u32* width, u32* height);

#define PLAYER_BUFFER 0x285800
#define FRAME_WIDTH 512
#define VRAM 0x04000000u
#define MAX_PTS 64

static u8 player_buffer[PLAYER_BUFFER] __attribute__((aligned(64)));
static u32 handle;
static u32 create_record[3];
static u32 start_record[6];
static u32 video_record[3];
static u32 info[5];
static short samples[4096] __attribute__((aligned(64)));
static u32 seen[MAX_PTS];

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  char hex[11];
  create_record[0] = (u32)player_buffer;
  create_record[1] = PLAYER_BUFFER;
  sceKernelPrintf("create %d\n", scePsmfPlayerCreate(&handle, create_record));
  sceKernelPrintf("set %d\n", scePsmfPlayerSetPsmf(&handle, "disc0:/movie.pmf"));
  u32 width = 0;
  u32 height = 0;
  sceKernelPrintf("info %d %d %d\n", scePsmfPlayerGetPsmfInfo(&handle, info, &width, &height), info[1], info[2]);
  sceKernelPrintf("size %d %d\n", width, height);
  start_record[1] = 0; /* video stream 0 */
  start_record[4] = 0; /* play mode 0 */
  start_record[5] = 1;
  sceKernelPrintf("start %d\n", scePsmfPlayerStart(&handle, start_record, 0));

  int count = 0;
  u32 last = 0;
  int blocks = 0;
  int frames = 0;
  for (int vblank = 0; vblank < 2000; ++vblank) {
    sceDisplayWaitVblankStart();
    scePsmfPlayerUpdate(&handle);
    if (scePsmfPlayerGetCurrentStatus(&handle) == 0x200) break;
    video_record[0] = FRAME_WIDTH;
    video_record[1] = VRAM;
    if (scePsmfPlayerGetVideoData(&handle, video_record) == 0) {
      ++frames;
      last = video_record[2];
      int known = 0;
      for (int i = 0; i < count; ++i) known |= seen[i] == last;
      if (!known && count < MAX_PTS) seen[count++] = last;
    }
    if (scePsmfPlayerGetAudioData(&handle, samples) == 0) ++blocks;
  }
  sceKernelPrintf("pts %d last %d\n", count, last);
  sceKernelPrintf("frames %s blocks %d\n", frames > 0 ? "some" : "none", blocks);
  sceKernelPrintf("status %s\n", format_hex_u32(hex, (u32)scePsmfPlayerGetCurrentStatus(&handle)));
  sceKernelPrintf("stop %d\n", scePsmfPlayerStop(&handle));
  sceKernelPrintf("release %d\n", scePsmfPlayerReleasePsmf(&handle));
  sceKernelPrintf("delete %d %d\n", scePsmfPlayerDelete(&handle), handle);
  sceKernelPrintf("done\n");
  return 0;
}
