/* The display and the GE from the guest's side: the program asks for EDRAM,
 * sets the display mode and registers a finish callback; then, for three
 * frames, it clears the frame buffer with the CPU, draws a clear-mode sprite
 * through a display list, syncs, flips and waits for the vblank, printing
 * what it sees. */
#include "psp.h"

IMPORT_MODULE("sceDisplay");
IMPORT_FUNC("sceDisplay", sceDisplaySetMode);
IMPORT_FUNC("sceDisplay", sceDisplaySetFrameBuf);
IMPORT_FUNC("sceDisplay", sceDisplayWaitVblankStart);
IMPORT_FUNC("sceDisplay", sceDisplayGetVcount);
IMPORT_MODULE("sceGe_user");
IMPORT_FUNC("sceGe_user", sceGeEdramGetAddr);
IMPORT_FUNC("sceGe_user", sceGeEdramGetSize);
IMPORT_FUNC("sceGe_user", sceGeSetCallback);
IMPORT_FUNC("sceGe_user", sceGeListEnQueue);
IMPORT_FUNC("sceGe_user", sceGeListSync);
IMPORT_FUNC("sceGe_user", sceGeDrawSync);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);

int sceDisplaySetMode(int mode, int width, int height);
int sceDisplaySetFrameBuf(void* top, int buffer_width, int pixel_format, int sync);
int sceDisplayWaitVblankStart(void);
u32 sceDisplayGetVcount(void);
u32 sceGeEdramGetAddr(void);
u32 sceGeEdramGetSize(void);

typedef struct {
  void (*signal_function)(int id, void* argument);
  void* signal_argument;
  void (*finish_function)(int id, void* argument);
  void* finish_argument;
} GeCallbackData;

int sceGeSetCallback(const GeCallbackData* callbacks);
int sceGeListEnQueue(const void* list, void* stall, int callback_id, void* options);
int sceGeListSync(int id, int mode);
int sceGeDrawSync(int mode);

#define FRAMES 3
#define BUFFER_WIDTH 512
#define HEIGHT 272
#define FORMAT_8888 3
#define GE(command, data) (((u32)(command) << 24) | ((u32)(data) & 0xFFFFFF))

/* Through mode, 8888 colour, 16-bit positions: 12 bytes a vertex. */
typedef struct {
  u32 colour;
  short x, y, z, pad;
} Vertex;

static Vertex sprite[2] = {{0xFF336699, 0, 0, 0, 0}, {0xFF336699, 480, HEIGHT, 0, 0}};
static u32 list[16] __attribute__((aligned(16)));
static volatile int frames_done;
static volatile int finish_calls;

static void on_finish(int id, void* argument) {
  (void)id;
  (void)argument;
  ++finish_calls;
}

static void build_list(void) {
  const u32 vertices = (u32)sprite;
  int n = 0;
  list[n++] = GE(0x9C, 0);                                    /* frame buffer at the start of EDRAM */
  list[n++] = GE(0x9D, BUFFER_WIDTH);                         /* its width */
  list[n++] = GE(0xD2, FORMAT_8888);                          /* its format */
  list[n++] = GE(0xD3, 1 | (7 << 8));                         /* clear colour, alpha and depth */
  list[n++] = GE(0x12, (1 << 23) | (7 << 2) | (2 << 7));      /* vertex type */
  list[n++] = GE(0x10, (vertices >> 8) & 0x0F0000);           /* base */
  list[n++] = GE(0x01, vertices);                             /* vertex address */
  list[n++] = GE(0x04, (6 << 16) | 2);                        /* one sprite */
  list[n++] = GE(0xD3, 0);                                    /* clear mode off */
  list[n++] = GE(0x0F, 0);                                    /* finish */
  list[n++] = GE(0x0C, 0);                                    /* end */
}

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  const u32 edram = sceGeEdramGetAddr();
  sceKernelPrintf("edram %x size %x\n", edram, sceGeEdramGetSize());
  sceKernelPrintf("mode %d\n", sceDisplaySetMode(0, 480, HEIGHT));
  GeCallbackData callbacks = {0, 0, on_finish, 0};
  const int callback_id = sceGeSetCallback(&callbacks);
  build_list();

  volatile u32* pixels = (volatile u32*)edram;
  while (frames_done < FRAMES) {
    const u32 colour = 0xFF000000u | (u32)(frames_done + 1) * 0x00102030u;
    for (u32 i = 0; i < BUFFER_WIDTH * HEIGHT; ++i) pixels[i] = colour;
    u32 checksum = 0;
    for (u32 i = 0; i < BUFFER_WIDTH * HEIGHT; ++i) checksum = (checksum << 5) + checksum + pixels[i];

    const int id = sceGeListEnQueue(list, 0, callback_id, 0);
    const int list_sync = sceGeListSync(id, 0);
    const int draw_sync = sceGeDrawSync(0);
    sceDisplaySetFrameBuf((void*)edram, BUFFER_WIDTH, FORMAT_8888, 1);
    sceDisplayWaitVblankStart();
    ++frames_done;
    /* At most three arguments a call: the kit's compiler passes more on the stack. */
    sceKernelPrintf("frame %d fb %x checksum %x\n", frames_done, edram, checksum);
    sceKernelPrintf("sync %d %d vcount %u\n", list_sync, draw_sync, sceDisplayGetVcount());
  }
  sceKernelPrintf("finish callbacks %d\n", finish_calls);
  return 0;
}
