/* A small 3D scene for frame interpolation: cubes in front of a camera that
 * turns half a degree every game frame (swinging back every 40 frames), drawn
 * with a perspective projection and depth test; the first two cubes are lit
 * by one directional light. Each game frame lasts three vblanks, as the
 * game's own frames do, and the program runs 150 of them. From frame 10 on
 * it draws two more cubes, so its draws per frame rise once. It prints
 * "frames N" when it ends. */
#include "ge_list.h"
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

int sceDisplaySetMode(int mode, int width, int height);
int sceDisplaySetFrameBuf(void* top, int buffer_width, int pixel_format, int sync);
int sceDisplayWaitVblankStart(void);
u32 sceGeEdramGetAddr(void);
int sceGeListEnQueue(const void* list, void* stall, int callback_id, void* options);
int sceGeListSync(int id, int mode);

#define FRAMES 150
#define VBLANKS_PER_FRAME 3
#define MORE_FROM 10 /* the frame from which two more cubes are drawn */
#define CUBES 6
#define LIT_CUBES 2
#define BUFFER_WIDTH 512
#define HEIGHT 272
#define FORMAT_8888 3

/* Colour 8888, normal and position as floats: 28 bytes a vertex. */
typedef struct {
  u32 colour;
  float nx, ny, nz;
  float x, y, z;
} Vertex;
#define VERTEX_TYPE ((7u << 2) | (3u << 5) | (3u << 7))

/* Through mode, 8888 colour, 16-bit positions: the clear. */
typedef struct {
  u32 colour;
  short x, y, z, pad;
} FlatVertex;

static Vertex cubes[CUBES][36] __attribute__((aligned(16)));
static FlatVertex clear_vertices[2] = {{0xFF302010u, 0, 0, 0, 0}, {0xFF302010u, 480, HEIGHT, 0, 0}};
static u32 list[1024] __attribute__((aligned(16)));
static const u32 colours[CUBES] = {0xFFFFFFFFu, 0xFF80C0FFu, 0xFF2040F0u, 0xFF20F040u, 0xFFF04020u, 0xFF40F0F0u};
static const float places[CUBES][3] = {{-2.5f, 0.0f, -7.0f}, {2.5f, 0.5f, -8.0f}, {0.0f, -1.0f, -6.0f},
                                       {-1.0f, 1.5f, -9.0f}, {3.5f, -1.5f, -10.0f}, {-3.5f, -0.5f, -9.5f}};

/* One face of the unit cube: two triangles whose normal is axis a with sign s. */
static void face(Vertex* out, int a, float s, u32 colour) {
  static const float corners[6][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, -1}, {1, 1}, {-1, 1}};
  const int b = (a + 1) % 3, c = (a + 2) % 3;
  for (int i = 0; i < 6; ++i) {
    float p[3], n[3] = {0, 0, 0};
    p[a] = s * 0.5f;
    p[b] = corners[i][0] * 0.5f;
    p[c] = corners[i][1] * 0.5f;
    n[a] = s;
    out[i].colour = colour;
    out[i].nx = n[0];
    out[i].ny = n[1];
    out[i].nz = n[2];
    out[i].x = p[0];
    out[i].y = p[1];
    out[i].z = p[2];
  }
}

static int build_list(u32 frame_buffer, float c, float s, int cubes_drawn) {
  int n = 0;
  list[n++] = GE(0x9C, frame_buffer);
  list[n++] = GE(0x9D, ((frame_buffer >> 8) & 0xFF0000) | BUFFER_WIDTH);
  list[n++] = GE(0xD2, FORMAT_8888);
  list[n++] = GE(0x9E, frame_buffer + 0x88000);                   /* depth buffer */
  list[n++] = GE(0x9F, (((frame_buffer + 0x88000) >> 8) & 0xFF0000) | BUFFER_WIDTH);
  list[n++] = GE(0xD4, 0);                                        /* scissor */
  list[n++] = GE(0xD5, 479 | (271 << 10));
  list[n++] = GE(0x1E, 0);                                        /* no texture */
  list[n++] = GE(0x17, 0);                                        /* no lighting */
  /* The clear: colour, alpha and depth. */
  list[n++] = GE(0xD3, 1 | (7 << 8));
  list[n++] = GE(0x12, (1u << 23) | (7 << 2) | (2 << 7));
  list[n++] = GE(0x10, (((u32)clear_vertices) >> 8) & 0x0F0000);
  list[n++] = GE(0x01, (u32)clear_vertices);
  list[n++] = GE(0x04, (6 << 16) | 2);
  list[n++] = GE(0xD3, 0);
  /* The viewport: 480x272 around the centre of the 4096 square, depth
   * 65535 near to 0 far. */
  n = ge_put_screen_viewport(list, n);
  list[n++] = GE(0x23, 1);                                        /* depth test */
  list[n++] = GE(0xDE, 6);                                        /* greater or equal */
  list[n++] = GE(0xE7, 0);                                        /* depth writes */
  list[n++] = GE(0x1D, 0);                                        /* no culling */
  /* Projection: 90 degrees high, 480:272, near 0.5, far 100. */
  n = ge_put_perspective(list, n);
  /* The view: turned by (c, s) about the vertical axis, a unit above the
   * ground. */
  {
    const float v[12] = {c, 0, s, 0, 1, 0, -s, 0, c, 0, -1.0f, 0};
    n = ge_put_4x3(list, n, 0x3C, 0x3D, v);
  }
  /* One white directional light from the upper left, a dim ambient. */
  list[n++] = GE(0x5C, 0x303030);
  list[n++] = GE(0x5D, 0xFF);
  list[n++] = GE(0x18, 1);
  list[n++] = GE(0x5F, 0);
  list[n++] = GE(0x63, ge_float(-0.5f));
  list[n++] = GE(0x64, ge_float(0.7f));
  list[n++] = GE(0x65, ge_float(0.5f));
  list[n++] = GE(0x8F, 0x000000);
  list[n++] = GE(0x90, 0xFFFFFF);
  list[n++] = GE(0x91, 0x000000);
  list[n++] = GE(0x53, 2);                                        /* diffuse from the vertices */
  list[n++] = GE(0x55, 0xFFFFFF);
  list[n++] = GE(0x58, 0xFF);
  list[n++] = GE(0x12, VERTEX_TYPE);
  for (int i = 0; i < cubes_drawn; ++i) {
    const float w[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, places[i][0], places[i][1], places[i][2]};
    n = ge_put_4x3(list, n, 0x3A, 0x3B, w);
    list[n++] = GE(0x17, i < LIT_CUBES ? 1 : 0);
    list[n++] = GE(0x10, (((u32)cubes[i]) >> 8) & 0x0F0000);
    list[n++] = GE(0x01, (u32)cubes[i]);
    list[n++] = GE(0x04, (3 << 16) | 36);                         /* 12 triangles */
  }
  list[n++] = GE(0x17, 0);
  list[n++] = GE(0x0F, 0);                                        /* finish */
  list[n++] = GE(0x0C, 0);                                        /* end */
  return n;
}

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  const u32 edram = sceGeEdramGetAddr();
  sceDisplaySetMode(0, 480, HEIGHT);
  for (int i = 0; i < CUBES; ++i) {
    for (int a = 0; a < 3; ++a) {
      face(&cubes[i][a * 12], a, 1.0f, colours[i]);
      face(&cubes[i][a * 12 + 6], a, -1.0f, colours[i]);
    }
  }
  /* Half a degree a frame. */
  const float step_c = 0.99996192f, step_s = 0.00872654f;
  float c = 1.0f, s = 0.0f, turn = 1.0f;
  int frame = 1;
  for (; frame <= FRAMES; ++frame) {
    build_list(edram, c, s, frame < MORE_FROM ? CUBES - 2 : CUBES);
    const int id = sceGeListEnQueue(list, 0, -1, 0);
    sceGeListSync(id, 0);
    sceDisplaySetFrameBuf((void*)edram, BUFFER_WIDTH, FORMAT_8888, 1);
    for (int v = 0; v < VBLANKS_PER_FRAME; ++v) sceDisplayWaitVblankStart();
    if (frame % 40 == 0) turn = -turn;
    const float next_c = c * step_c - s * step_s * turn;
    s = s * step_c + c * step_s * turn;
    c = next_c;
  }
  sceKernelPrintf("frames %d\n", frame - 1);
  return 0;
}
