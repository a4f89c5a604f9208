/* The game layer end to end: writes a text with the data mode MAKEDATA,
 * reads it back with READDATA into a smaller buffer, asks for the battery
 * level, then runs the game-data install dialog until it has finished and
 * prints its result word with the statuses it saw. */
#include "psp.h"
#include "savedata_block.h"

IMPORT_MODULE("LoadExecForUser");
IMPORT_FUNC("LoadExecForUser", sceKernelExitGame);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);
IMPORT_MODULE("scePower");
IMPORT_FUNC("scePower", scePowerGetBatteryLifePercent);
IMPORT_MODULE("sceUtility");
IMPORT_FUNC("sceUtility", sceUtilitySavedataInitStart);
IMPORT_FUNC("sceUtility", sceUtilitySavedataUpdate);
IMPORT_FUNC("sceUtility", sceUtilitySavedataGetStatus);
IMPORT_FUNC("sceUtility", sceUtilitySavedataShutdownStart);
IMPORT_FUNC("sceUtility", sceUtilityGamedataInstallInitStart);
IMPORT_FUNC("sceUtility", sceUtilityGamedataInstallGetStatus);
IMPORT_FUNC("sceUtility", sceUtilityGamedataInstallShutdownStart);

int scePowerGetBatteryLifePercent(void);
int sceUtilityGamedataInstallInitStart(void* params);
int sceUtilityGamedataInstallGetStatus(void);
int sceUtilityGamedataInstallShutdownStart(void);

/* The data modes this program asks for. */
enum {
  MAKEDATA = 14,
  READDATA = 16,
};

static u32 block_words[BLOCK_SIZE / 4];
static u32 install_words[0x500 / 4];
static char buffer[64];
static const char text[] = "Seven pebbles by the mill";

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
  put(TITLE, "Farrow");
  *word(BUF) = (u32)buffer;
}

/* Appends status to the text unless it repeats the last one. */
static void note_status(char* statuses, u32* seen, int status) {
  const char c = (char)('0' + status);
  if (*seen == 0 || statuses[*seen - 1] != c) statuses[(*seen)++] = c;
  statuses[*seen] = 0;
}

/* Starts the request, updates and polls until the status reads 3, shuts the
 * dialog down and polls it back to 0. */
static void run_savedata(const char* name) {
  char statuses[32];
  u32 seen = 0;
  int started = sceUtilitySavedataInitStart(block_words);
  int status = -1;
  for (int polls = 0; polls < 20 && status != 3; ++polls) {
    sceUtilitySavedataUpdate(1);
    status = sceUtilitySavedataGetStatus();
    note_status(statuses, &seen, status);
  }
  sceUtilitySavedataShutdownStart();
  for (int polls = 0; polls < 20 && status != 0; ++polls) {
    status = sceUtilitySavedataGetStatus();
    note_status(statuses, &seen, status);
  }
  sceKernelPrintf("%s start %d result %X\n", name, started, *word(RESULT));
  sceKernelPrintf("%s statuses %s\n", name, statuses);
}

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  fill(MAKEDATA);
  memcpy(buffer, text, sizeof(text));
  *word(DATA_SIZE) = sizeof(text);
  run_savedata("makedata");

  fill(READDATA);
  memset(buffer, 0, sizeof(buffer));
  *word(BUF_SIZE) = 11;
  run_savedata("readdata");
  buffer[11] = 0;
  sceKernelPrintf("readdata size %d text %s\n", *word(DATA_SIZE), buffer);

  sceKernelPrintf("battery %d\n", scePowerGetBatteryLifePercent());

  char statuses[32];
  u32 seen = 0;
  install_words[0] = sizeof(install_words);
  install_words[7] = 0x12345678; /* the result word, cleared at the start */
  int started = sceUtilityGamedataInstallInitStart(install_words);
  int status = -1;
  /* The copy runs on a host thread: poll until it has finished, with a
   * generous bound. */
  for (int polls = 0; polls < 50000000 && status != 3; ++polls) {
    status = sceUtilityGamedataInstallGetStatus();
    note_status(statuses, &seen, status);
  }
  int shutdown = sceUtilityGamedataInstallShutdownStart();
  for (int polls = 0; polls < 20 && status != 0; ++polls) {
    status = sceUtilityGamedataInstallGetStatus();
    note_status(statuses, &seen, status);
  }
  sceKernelPrintf("install start %d shutdown %d result %X\n", started, shutdown, install_words[7]);
  sceKernelPrintf("install statuses %s\n", statuses);
  return 0;
}
