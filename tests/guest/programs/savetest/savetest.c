/* The savedata utility end to end: saves a text (SAVE), polls the dialog to
 * its end and shuts it down, then loads the text back (LOAD) and prints it
 * with the result words and the statuses it saw. */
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

static u32 block_words[BLOCK_SIZE / 4];
static char buffer[64];
static const char text[] = "Nine acorns under the old oak";

static u8* block(u32 offset) { return (u8*)block_words + offset; }
static u32* word(u32 offset) { return (u32*)block(offset); }

static void put(u32 offset, const char* value) { memcpy(block(offset), value, strlen(value) + 1); }

static void fill(u32 mode) {
  memset(block_words, 0, sizeof(block_words));
  *word(0) = BLOCK_SIZE;
  *word(MODE) = mode;
  put(GAME, "TQWZ73461");
  put(SAVE, "KIT");
  put(FILE_NAME, "DATA.BIN");
  *word(BUF) = (u32)buffer;
  *word(BUF_SIZE) = sizeof(buffer);
}

/* Starts the request, updates and polls the status each frame until it reads
 * 3 (the update takes a step too), shuts the dialog down and polls it back to
 * 0. */
static void run(const char* name) {
  char statuses[64];
  u32 seen = 0;
  int started = sceUtilitySavedataInitStart(block_words);
  int status = -1;
  for (int polls = 0; polls < 20 && status != 3; ++polls) {
    sceUtilitySavedataUpdate(1);
    status = sceUtilitySavedataGetStatus();
    statuses[seen++] = (char)('0' + status);
  }
  int shutdown = sceUtilitySavedataShutdownStart();
  for (int polls = 0; polls < 20 && status != 0; ++polls) {
    status = sceUtilitySavedataGetStatus();
    statuses[seen++] = (char)('0' + status);
  }
  statuses[seen] = 0;
  /* Three arguments at most: the rest would go on the stack, where the
   * system's printf does not look. */
  sceKernelPrintf("%s start %d shutdown %d\n", name, started, shutdown);
  sceKernelPrintf("%s result %X statuses %s\n", name, *word(RESULT), statuses);
}

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  fill(3);
  memcpy(buffer, text, sizeof(text));
  *word(DATA_SIZE) = sizeof(text) - 1;
  put(TITLE, "Farrow");
  put(SAVEDATA_TITLE, "Save kit");
  put(DETAIL, "Acorns\nSecond line");
  run("save");

  fill(2);
  memset(buffer, 0, sizeof(buffer));
  run("load");
  sceKernelPrintf("loaded %d bytes: %s\n", *word(DATA_SIZE), buffer);
  sceKernelPrintf("title %s, savedata title %s\n", (const char*)block(TITLE), (const char*)block(SAVEDATA_TITLE));
  return 0;
}
