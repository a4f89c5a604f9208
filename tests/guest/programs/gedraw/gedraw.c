/* A frame the GE draws, end to end: every frame the program builds a display
 * list in RAM (a clear of colour C0, an untextured sprite of colour C1 at
 * (100,50)-(200,150), and a 4x4 8888 texture drawn 1:1 with nearest
 * filtering at (300,100)), runs it, waits for it, flips the 512-wide 8888
 * frame buffer at the start of VRAM and waits a vblank. It keeps this up for
 * about two seconds. After its second flip it prints once the word of VRAM at
 * the sprite's centre: what the renderer wrote back of its first frame. Each
 * frame it also reads the pad and prints its buttons whenever they change. */
#include "psp.h"

IMPORT_MODULE("sceDisplay");
IMPORT_FUNC("sceDisplay", sceDisplaySetMode);
IMPORT_FUNC("sceDisplay", sceDisplaySetFrameBuf);
IMPORT_FUNC("sceDisplay", sceDisplayWaitVblankStart);
IMPORT_MODULE("sceGe_user");
IMPORT_FUNC("sceGe_user", sceGeEdramGetAddr);
IMPORT_FUNC("sceGe_user", sceGeListEnQueue);
IMPORT_FUNC("sceGe_user", sceGeListSync);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);
IMPORT_MODULE("sceCtrl");
IMPORT_FUNC("sceCtrl", sceCtrlPeekBufferPositive);

typedef struct {
  u32 time_stamp;
  u32 buttons;
  u8 left_x, left_y, right_x, right_y;
  u32 reserved;
} CtrlData;

int sceDisplaySetMode(int mode, int width, int height);
int sceDisplaySetFrameBuf(void* top, int buffer_width, int pixel_format, int sync);
int sceDisplayWaitVblankStart(void);
u32 sceGeEdramGetAddr(void);
int sceGeListEnQueue(const void* list, void* stall, int callback_id, void* options);
int sceGeListSync(int id, int mode);
int sceCtrlPeekBufferPositive(CtrlData* data, int count);

#define FRAMES 120 /* two seconds of vblanks */
#define BUFFER_WIDTH 512
#define HEIGHT 272
#define FORMAT_8888 3
#define C0 0xFF403020u /* red 0x20, green 0x30, blue 0x40 */
#define C1 0xFF2080F0u /* red 0xF0, green 0x80, blue 0x20 */
#define GE(command, data) (((u32)(command) << 24) | ((u32)(data) & 0xFFFFFF))

/* Through mode, 8888 colour, 16-bit positions: 12 bytes a vertex. */
typedef struct {
  u32 colour;
  short x, y, z, pad;
} Vertex;

/* The same with 16-bit texture coordinates first: 16 bytes a vertex. */
typedef struct {
  short u, v;
  u32 colour;
  short x, y, z, pad;
} TexturedVertex;

static Vertex clear_vertices[2] = {{C0, 0, 0, 0, 0}, {C0, 480, HEIGHT, 0, 0}};
static Vertex sprite_vertices[2] = {{C1, 100, 50, 0, 0}, {C1, 200, 150, 0, 0}};
static TexturedVertex texture_vertices[2] = {{0, 0, 0xFFFFFFFFu, 300, 100, 0, 0}, {4, 4, 0xFFFFFFFFu, 304, 104, 0, 0}};
static u32 texels[16] __attribute__((aligned(16)));
static u32 list[64] __attribute__((aligned(16)));

static int put_vertices(int n, const void* vertices, u32 type) {
  const u32 address = (u32)vertices;
  list[n++] = GE(0x12, type);                        /* vertex type */
  list[n++] = GE(0x10, (address >> 8) & 0x0F0000);   /* base */
  list[n++] = GE(0x01, address);                     /* vertex address */
  list[n++] = GE(0x04, (6 << 16) | 2);               /* one sprite */
  return n;
}

static void build_list(u32 frame_buffer) {
  const u32 plain = (1u << 23) | (7 << 2) | (2 << 7);
  const u32 textured = plain | 2;
  const u32 texture = (u32)texels;
  int n = 0;
  list[n++] = GE(0x9C, frame_buffer);                             /* frame buffer */
  list[n++] = GE(0x9D, ((frame_buffer >> 8) & 0xFF0000) | BUFFER_WIDTH);
  list[n++] = GE(0xD2, FORMAT_8888);
  list[n++] = GE(0xD4, 0);                                        /* scissor */
  list[n++] = GE(0xD5, 479 | (271 << 10));
  list[n++] = GE(0x1E, 0);                                        /* no texture */
  list[n++] = GE(0xD3, 1 | (7 << 8));                             /* clear colour, alpha and depth */
  n = put_vertices(n, clear_vertices, plain);
  list[n++] = GE(0xD3, 0);                                        /* clear mode off */
  n = put_vertices(n, sprite_vertices, plain);
  list[n++] = GE(0x1E, 1);                                        /* texture on */
  list[n++] = GE(0xC3, FORMAT_8888);                              /* 8888 texels */
  list[n++] = GE(0xC2, 0);                                        /* not swizzled */
  list[n++] = GE(0xA0, texture);                                  /* level 0 */
  list[n++] = GE(0xA8, ((texture >> 8) & 0xFF0000) | 4);          /* 4 texels a row */
  list[n++] = GE(0xB8, 2 | (2 << 8));                             /* 4x4 */
  list[n++] = GE(0xC6, 0);                                        /* nearest */
  list[n++] = GE(0xC9, 3 | (1 << 8));                             /* replace, with alpha */
  list[n++] = GE(0xCB, 0);                                        /* texture flush */
  n = put_vertices(n, texture_vertices, textured);
  list[n++] = GE(0x1E, 0);
  list[n++] = GE(0x0F, 0);                                        /* finish */
  list[n++] = GE(0x0C, 0);                                        /* end */
}

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  const u32 edram = sceGeEdramGetAddr();
  sceDisplaySetMode(0, 480, HEIGHT);
  for (u32 i = 0; i < 16; ++i) texels[i] = 0xFF000000u | (i * 0x00100F07u);
  u32 buttons = 0;
  for (int frame = 1; frame <= FRAMES; ++frame) {
    CtrlData pad;
    if (sceCtrlPeekBufferPositive(&pad, 1) == 1 && pad.buttons != buttons) {
      buttons = pad.buttons;
      sceKernelPrintf("pad %x\n", buttons);
    }
    build_list(edram);
    const int id = sceGeListEnQueue(list, 0, -1, 0);
    sceGeListSync(id, 0);
    sceDisplaySetFrameBuf((void*)edram, BUFFER_WIDTH, FORMAT_8888, 1);
    sceDisplayWaitVblankStart();
    if (frame == 2) {
      const volatile u32* vram = (const volatile u32*)edram;
      sceKernelPrintf("vram %x\n", vram[100 * BUFFER_WIDTH + 150]);
    }
  }
  return 0;
}
