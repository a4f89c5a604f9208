/* Every savedata request a game makes about one save, through the built-in
 * utility (LOAD, LISTLOAD, SIZES, LIST, SAVE, LISTSAVE, LISTDELETE, DELETE)
 * and the game layer's data modes (READDATA, WRITEDATA, MAKEDATA, ERASE):
 * each runs its dialog to the end and prints the result word (LIST also the
 * number of saves it listed). The order lets a run on a free memory stick
 * succeed at each step up to the last delete, which finds nothing left. */
#include "psp.h"
#include "savedata_block.h"

IMPORT_MODULE("LoadExecForUser");
IMPORT_FUNC("LoadExecForUser", sceKernelExitGame);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);
IMPORT_MODULE("sceUtility");
IMPORT_FUNC("sceUtility", sceUtilitySavedataInitStart);
IMPORT_FUNC("sceUtility", sceUtilitySavedataUpdate);
IMPORT_FUNC("sceUtility", sceUtilitySavedataGetStatus);
IMPORT_FUNC("sceUtility", sceUtilitySavedataShutdownStart);

/* The modes asked for. */
enum {
  LOAD = 2,
  SAVE_MODE = 3,
  LISTLOAD = 4,
  LISTSAVE = 5,
  LISTDELETE = 6,
  DELETE = 7,
  SIZES = 8,
  LIST = 11,
  MAKEDATA = 14,
  READDATA = 16,
  WRITEDATA = 18,
  ERASE = 20,
};

static u32 block_words[BLOCK_SIZE / 4];
static char names[2][20];
static u32 used_words[64 / 4];
static u32 listing_words[3];
static u32 entry_words[4 * 72 / 4];
static char buffer[64];
static const char text[] = "Twelve owls on the barn";

static u8* block(u32 offset) { return (u8*)block_words + offset; }
static u32* word(u32 offset) { return (u32*)block(offset); }
static void put(u8* at, const char* value) { memcpy(at, value, strlen(value) + 1); }

static void fill(u32 mode) {
  memset(block_words, 0, sizeof(block_words));
  *word(0) = BLOCK_SIZE;
  *word(MODE) = mode;
  put(block(GAME), "TQWZ73461");
  put(block(SAVE), "KIT");
  put(block(FILE_NAME), "DATA.BIN");
  put(block(TITLE), "Farrow");
  *word(BUF) = (u32)buffer;
  *word(BUF_SIZE) = sizeof(buffer);
  memcpy(buffer, text, sizeof(text));
  *word(DATA_SIZE) = sizeof(text) - 1;
  /* The list modes' list: the one save. */
  memset(names, 0, sizeof(names));
  put((u8*)names[0], "KIT");
  *word(LIST_NAMES) = (u32)names;
  /* SIZES: the space the save uses. */
  memset(used_words, 0, sizeof(used_words));
  put((u8*)used_words, "TQWZ73461");
  put((u8*)used_words + 16, "KIT");
  *word(USED_SPACE) = (u32)used_words;
  /* LIST: room for four entries. */
  listing_words[0] = 4;
  listing_words[1] = 0;
  listing_words[2] = (u32)entry_words;
  *word(LISTING) = (u32)listing_words;
}

/* Starts the request, polls until the dialog has finished, shuts it down
 * and polls it back to 0; prints the result word. */
static void run(const char* name, u32 mode) {
  fill(mode);
  sceUtilitySavedataInitStart(block_words);
  int status = -1;
  for (int polls = 0; polls < 20 && status != 3; ++polls) {
    sceUtilitySavedataUpdate(1);
    status = sceUtilitySavedataGetStatus();
  }
  sceUtilitySavedataShutdownStart();
  for (int polls = 0; polls < 20 && status != 0; ++polls) status = sceUtilitySavedataGetStatus();
  sceKernelPrintf("%s result %X\n", name, *word(RESULT));
}

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  run("load", LOAD);
  run("listload", LISTLOAD);
  run("sizes", SIZES);
  run("list", LIST);
  sceKernelPrintf("list count %d\n", listing_words[1]);
  run("readdata", READDATA);
  run("save", SAVE_MODE);
  run("listsave", LISTSAVE);
  run("writedata", WRITEDATA);
  run("makedata", MAKEDATA);
  run("erase", ERASE);
  run("listdelete", LISTDELETE);
  run("delete", DELETE);
  return 0;
}
