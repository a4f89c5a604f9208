/* Pictures whose pixels can be worked out by hand, in two frames. It never
 * calls sceDisplaySetMode: the display starts at 480x272.
 *
 * Frame 1, drawn by the GE into the 512-wide 8888 frame buffer at the start
 * of VRAM, with the depth set-up most PSP games use (viewport depth reversed:
 * near 65535, far 0; depth cleared to 0; test "greater or equal"):
 * - a clear to CLEAR, depth 0;
 * - a cube at (0, 0, -3) seen through a 90-degree perspective: its front
 *   face (FRONT) first, then the other five (BACK), which the depth test must
 *   hide behind it; the front face covers about (213..267, 109..163);
 * - an untextured through-mode sprite at z = 1000 over (10,10)-(50,50);
 * - six 42x42 through-mode sprites at x = 20 + 75 i, y = 180, each showing
 *   a 2x2 texture (texel alpha on) under vertex colour VERTEX with one
 *   texture function: modulate, decal, blend (environment colour ENV),
 *   replace, add, modulate doubled; each texel covers 21x21, so pixels 10
 *   and 31 of a sprite sample texel centres, exact with either filter;
 * - alpha tests: function 0 ("never") over (300,20)-(340,60), and "equal"
 *   under the mask 0x0F (alpha 0x35 against reference 0x15) over
 *   (360,20)-(400,60);
 * - fixed-colour blending: over an UNDER sprite, an OVER sprite (alpha 0)
 *   blended with the fixed colours A 0x404040 and B 0xBFBFBF over
 *   (420,20)-(460,60), and with A 0 and B 0xFFFFFF over (420,80)-(460,120).
 *
 * Frame 2, written by the CPU into main memory and flipped from there: the
 * left half LEFT, the right half RIGHT.
 *
 * It prints "frames 2" when it ends. */
#include "ge_list.h"
#include "psp.h"

IMPORT_MODULE("sceDisplay");
IMPORT_FUNC("sceDisplay", sceDisplaySetFrameBuf);
IMPORT_FUNC("sceDisplay", sceDisplayWaitVblankStart);
IMPORT_MODULE("sceGe_user");
IMPORT_FUNC("sceGe_user", sceGeEdramGetAddr);
IMPORT_FUNC("sceGe_user", sceGeListEnQueue);
IMPORT_FUNC("sceGe_user", sceGeListSync);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);

int sceDisplaySetFrameBuf(void* top, int buffer_width, int pixel_format, int sync);
int sceDisplayWaitVblankStart(void);
u32 sceGeEdramGetAddr(void);
int sceGeListEnQueue(const void* list, void* stall, int callback_id, void* options);
int sceGeListSync(int id, int mode);

#define BUFFER_WIDTH 512
#define HEIGHT 272
#define FORMAT_8888 3

/* Colours as 8888 words, red in the low byte. */
#define CLEAR 0xFF302010u
#define FRONT 0xFF20C0E0u
#define BACK 0xFFE02040u
#define SPRITE 0xFF10F0F0u
#define VERTEX 0xFFFFA060u
#define ENV 0x80FF00u
#define NEVER 0xFF0000FFu
#define MASKED 0x35FF8000u
#define UNDER 0xFFFF8000u
#define OVER 0x000080FFu
#define LEFT 0xFF4080C0u
#define RIGHT 0xFFC08040u

/* Through mode, 8888 colour, 16-bit positions: 12 bytes a vertex. */
typedef struct {
  u32 colour;
  short x, y, z, pad;
} FlatVertex;
#define FLAT_TYPE ((1u << 23) | (7u << 2) | (2u << 7))

/* The same with 16-bit texture coordinates first: 16 bytes a vertex. */
typedef struct {
  short u, v;
  u32 colour;
  short x, y, z, pad;
} TexturedVertex;
#define TEXTURED_TYPE (FLAT_TYPE | 2u)

/* Transformed: 8888 colour and float positions: 16 bytes a vertex. */
typedef struct {
  u32 colour;
  float x, y, z;
} Vertex;
#define VERTEX_TYPE ((7u << 2) | (3u << 7))

static FlatVertex clear_vertices[2] = {{CLEAR, 0, 0, 0, 0}, {CLEAR, 480, HEIGHT, 0, 0}};
static FlatVertex sprite_vertices[2] = {{SPRITE, 10, 10, 1000, 0}, {SPRITE, 50, 50, 1000, 0}};
static FlatVertex never_vertices[2] = {{NEVER, 300, 20, 0, 0}, {NEVER, 340, 60, 0, 0}};
static FlatVertex masked_vertices[2] = {{MASKED, 360, 20, 0, 0}, {MASKED, 400, 60, 0, 0}};
static FlatVertex under_vertices[2][2] = {{{UNDER, 420, 20, 0, 0}, {UNDER, 460, 60, 0, 0}},
                                          {{UNDER, 420, 80, 0, 0}, {UNDER, 460, 120, 0, 0}}};
static FlatVertex over_vertices[2][2] = {{{OVER, 420, 20, 0, 0}, {OVER, 460, 60, 0, 0}},
                                         {{OVER, 420, 80, 0, 0}, {OVER, 460, 120, 0, 0}}};
/* The fixed colours A and B of the two blends. */
static const u32 fixed_colours[2][2] = {{0x404040u, 0xBFBFBFu}, {0u, 0xFFFFFFu}};
static TexturedVertex textured_vertices[6][2];
static Vertex cube[36] __attribute__((aligned(16)));
/* 2x2 texels in a 4-texel row: (0,0) (1,0) / (0,1) (1,1). */
static u32 texels[8] __attribute__((aligned(16))) = {0xFF8000FFu, 0x8040FF00u, 0, 0, 0x00808080u, 0xFFC06020u, 0, 0};
static u32 list[512] __attribute__((aligned(16)));
static u32 picture[BUFFER_WIDTH * HEIGHT] __attribute__((aligned(64)));

/* The texture function words: function, texel alpha on, doubling. */
static const u32 functions[6] = {0 | (1 << 8), 1 | (1 << 8), 2 | (1 << 8), 3 | (1 << 8), 4 | (1 << 8),
                                 0 | (1 << 8) | (1 << 16)};

/* One face of the cube at (0, 0, -3): two triangles whose normal is axis a
 * with sign s. */
static void face(Vertex* out, int a, float s, u32 colour) {
  static const float corners[6][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, -1}, {1, 1}, {-1, 1}};
  const int b = (a + 1) % 3, c = (a + 2) % 3;
  for (int i = 0; i < 6; ++i) {
    float p[3];
    p[a] = s * 0.5f;
    p[b] = corners[i][0] * 0.5f;
    p[c] = corners[i][1] * 0.5f;
    out[i].colour = colour;
    out[i].x = p[0];
    out[i].y = p[1];
    out[i].z = p[2] - 3.0f;
  }
}

static int put_vertices(int n, const void* vertices, u32 type, u32 primitive, u32 count) {
  const u32 address = (u32)vertices;
  list[n++] = GE(0x12, type);
  list[n++] = GE(0x10, (address >> 8) & 0x0F0000);
  list[n++] = GE(0x01, address);
  list[n++] = GE(0x04, (primitive << 16) | count);
  return n;
}

static int put_identity(int n, u32 select, u32 data) {
  static const float identity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  return ge_put_4x3(list, n, select, data, identity);
}

static void build_list(u32 frame_buffer) {
  const u32 texture = (u32)texels;
  int n = 0;
  list[n++] = GE(0x9C, frame_buffer);
  list[n++] = GE(0x9D, ((frame_buffer >> 8) & 0xFF0000) | BUFFER_WIDTH);
  list[n++] = GE(0xD2, FORMAT_8888);
  list[n++] = GE(0x9E, frame_buffer + 0x88000); /* depth buffer */
  list[n++] = GE(0x9F, (((frame_buffer + 0x88000) >> 8) & 0xFF0000) | BUFFER_WIDTH);
  list[n++] = GE(0xD4, 0);
  list[n++] = GE(0xD5, 479 | (271 << 10));
  list[n++] = GE(0x1E, 0);
  list[n++] = GE(0x17, 0);
  list[n++] = GE(0x1D, 0);
  /* The viewport: 480x272 around the centre of the 4096 square, depth
   * 65535 near to 0 far; depth test "greater or equal" with writes. */
  n = ge_put_screen_viewport(list, n);
  list[n++] = GE(0x23, 1);
  list[n++] = GE(0xDE, 6);
  list[n++] = GE(0xE7, 0);
  /* The clear: colour, alpha and depth 0. */
  list[n++] = GE(0xD3, 1 | (7 << 8));
  n = put_vertices(n, clear_vertices, FLAT_TYPE, 6, 2);
  list[n++] = GE(0xD3, 0);
  /* The cube: 90 degrees high, 480:272, near 0.5, far 100; identity world
   * and view. */
  n = ge_put_perspective(list, n);
  n = put_identity(n, 0x3C, 0x3D);
  n = put_identity(n, 0x3A, 0x3B);
  n = put_vertices(n, cube, VERTEX_TYPE, 3, 36);
  /* The through-mode sprite above depth 0. */
  n = put_vertices(n, sprite_vertices, FLAT_TYPE, 6, 2);
  /* The texture functions. */
  list[n++] = GE(0x1E, 1);
  list[n++] = GE(0xC3, FORMAT_8888);
  list[n++] = GE(0xC2, 0);
  list[n++] = GE(0xA0, texture);
  list[n++] = GE(0xA8, ((texture >> 8) & 0xFF0000) | 4);
  list[n++] = GE(0xB8, 1 | (1 << 8)); /* 2x2 */
  list[n++] = GE(0xC6, 0);            /* nearest */
  list[n++] = GE(0xCA, ENV);
  list[n++] = GE(0xCB, 0);
  for (int i = 0; i < 6; ++i) {
    list[n++] = GE(0xC9, functions[i]);
    n = put_vertices(n, textured_vertices[i], TEXTURED_TYPE, 6, 2);
  }
  list[n++] = GE(0xC9, 0);
  list[n++] = GE(0x1E, 0);
  /* The alpha tests. */
  list[n++] = GE(0x22, 1);
  list[n++] = GE(0xDB, 0 | (0 << 8) | (0xFF << 16)); /* never */
  n = put_vertices(n, never_vertices, FLAT_TYPE, 6, 2);
  list[n++] = GE(0xDB, 2 | (0x15 << 8) | (0x0F << 16)); /* equal under the mask 0x0F */
  n = put_vertices(n, masked_vertices, FLAT_TYPE, 6, 2);
  list[n++] = GE(0x22, 0);
  /* Fixed-colour blends: source and destination factor 10 (fixed colour A
   * and fixed colour B), equation 0 (add). */
  for (int i = 0; i < 2; ++i) {
    n = put_vertices(n, under_vertices[i], FLAT_TYPE, 6, 2);
    list[n++] = GE(0x21, 1);
    list[n++] = GE(0xDF, 10 | (10 << 4) | (0 << 8));
    list[n++] = GE(0xE0, fixed_colours[i][0]);
    list[n++] = GE(0xE1, fixed_colours[i][1]);
    n = put_vertices(n, over_vertices[i], FLAT_TYPE, 6, 2);
    list[n++] = GE(0x21, 0);
  }
  list[n++] = GE(0x0F, 0);
  list[n++] = GE(0x0C, 0);
}

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  const u32 edram = sceGeEdramGetAddr();
  face(&cube[0], 2, 1.0f, FRONT); /* facing the camera, drawn first */
  face(&cube[6], 2, -1.0f, BACK);
  face(&cube[12], 0, 1.0f, BACK);
  face(&cube[18], 0, -1.0f, BACK);
  face(&cube[24], 1, 1.0f, BACK);
  face(&cube[30], 1, -1.0f, BACK);
  for (int i = 0; i < 6; ++i) {
    const short x = (short)(20 + 75 * i);
    const TexturedVertex a = {0, 0, VERTEX, x, 180, 0, 0};
    const TexturedVertex b = {2, 2, VERTEX, (short)(x + 42), 222, 0, 0};
    textured_vertices[i][0] = a;
    textured_vertices[i][1] = b;
  }

  build_list(edram);
  const int id = sceGeListEnQueue(list, 0, -1, 0);
  sceGeListSync(id, 0);
  sceDisplaySetFrameBuf((void*)edram, BUFFER_WIDTH, FORMAT_8888, 1);
  sceDisplayWaitVblankStart();

  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < BUFFER_WIDTH; ++x) picture[y * BUFFER_WIDTH + x] = x < 240 ? LEFT : RIGHT;
  }
  sceDisplaySetFrameBuf(picture, BUFFER_WIDTH, FORMAT_8888, 1);
  sceDisplayWaitVblankStart();
  sceKernelPrintf("frames 2\n");
  return 0;
}
