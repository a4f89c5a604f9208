/* The font library end to end: creates the library, opens the font, reads
 * the character information of 'A', draws the glyph into an 8-bit buffer and
 * prints the buffer as rows of '#' (any ink) and '.'. */
#include "psp.h"

IMPORT_MODULE("LoadExecForUser");
IMPORT_FUNC("LoadExecForUser", sceKernelExitGame);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);
IMPORT_MODULE("sceLibFont");
IMPORT_FUNC("sceLibFont", sceFontNewLib);
IMPORT_FUNC("sceLibFont", sceFontOpen);
IMPORT_FUNC("sceLibFont", sceFontGetCharInfo);
IMPORT_FUNC("sceLibFont", sceFontGetCharGlyphImage);
IMPORT_FUNC("sceLibFont", sceFontClose);
IMPORT_FUNC("sceLibFont", sceFontDoneLib);

u32 sceFontNewLib(void* params, int* error);
u32 sceFontOpen(u32 library, int index, int mode, int* error);
int sceFontGetCharInfo(u32 font, u32 code, void* info);
int sceFontGetCharGlyphImage(u32 font, u32 code, void* image);
int sceFontClose(u32 font);
int sceFontDoneLib(u32 library);

enum { SIZE = 24, X = 2, Y = 2 };

/* The glyph-image record the library reads. */
struct GlyphImage {
  u32 format;
  int x64;
  int y64;
  u16 width;
  u16 height;
  u16 bytes_per_line;
  u16 pad;
  u8* buffer;
};

static u32 library_params[5];
static int info[15];
static u8 pixels[SIZE * SIZE];

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  int error = -1;
  u32 library = sceFontNewLib(library_params, &error);
  sceKernelPrintf("library %X error %d\n", library, error);
  error = -1;
  u32 font = sceFontOpen(library, 0, 0, &error);
  sceKernelPrintf("font %X error %d\n", font, error);

  sceFontGetCharInfo(font, 'A', info);
  sceKernelPrintf("A size %dx%d\n", info[0], info[1]);
  sceKernelPrintf("A left %d top %d\n", info[2], info[3]);
  sceKernelPrintf("A advance64 %d\n", info[12]);

  struct GlyphImage image = {2, X * 64, Y * 64, SIZE, SIZE, SIZE, 0, pixels};
  sceFontGetCharGlyphImage(font, 'A', &image);
  for (int y = 0; y < SIZE; ++y) {
    char row[SIZE + 1];
    for (int x = 0; x < SIZE; ++x) row[x] = pixels[y * SIZE + x] != 0 ? '#' : '.';
    row[SIZE] = 0;
    sceKernelPrintf("%s\n", row);
  }
  sceFontClose(font);
  sceFontDoneLib(library);
  return 0;
}
