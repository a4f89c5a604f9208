/* The savedata utility's four functions and the fields of the request block
 * the kit's save programs fill or read (offsets from the block's start). A
 * program still declares each import it uses with IMPORT_FUNC (psp.h). */
#ifndef FARROW_GUEST_SAVEDATA_BLOCK_H
#define FARROW_GUEST_SAVEDATA_BLOCK_H

int sceUtilitySavedataInitStart(void* params);
int sceUtilitySavedataUpdate(int frames);
int sceUtilitySavedataGetStatus(void);
int sceUtilitySavedataShutdownStart(void);

enum {
  BLOCK_SIZE = 0x600,
  RESULT = 0x01C,
  MODE = 0x030,
  GAME = 0x03C,
  SAVE = 0x04C,
  LIST_NAMES = 0x060,
  FILE_NAME = 0x064,
  BUF = 0x074,
  BUF_SIZE = 0x078,
  DATA_SIZE = 0x07C,
  TITLE = 0x080,
  SAVEDATA_TITLE = 0x100,
  DETAIL = 0x180,
  USED_SPACE = 0x5D4,
  LISTING = 0x5F4,
};

#endif
