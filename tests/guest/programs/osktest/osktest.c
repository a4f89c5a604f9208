/* The on-screen keyboard and the message dialog end to end: runs the
 * keyboard dialog on one field, prints the UTF-16 answer as text with the
 * field result, then shows a yes/no message and prints the button. */
#include "psp.h"

IMPORT_MODULE("LoadExecForUser");
IMPORT_FUNC("LoadExecForUser", sceKernelExitGame);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);
IMPORT_MODULE("sceUtility");
IMPORT_FUNC("sceUtility", sceUtilityOskInitStart);
IMPORT_FUNC("sceUtility", sceUtilityOskUpdate);
IMPORT_FUNC("sceUtility", sceUtilityOskGetStatus);
IMPORT_FUNC("sceUtility", sceUtilityOskShutdownStart);
IMPORT_FUNC("sceUtility", sceUtilityMsgDialogInitStart);
IMPORT_FUNC("sceUtility", sceUtilityMsgDialogGetStatus);
IMPORT_FUNC("sceUtility", sceUtilityMsgDialogShutdownStart);

int sceUtilityOskInitStart(void* params);
int sceUtilityOskUpdate(int frames);
int sceUtilityOskGetStatus(void);
int sceUtilityOskShutdownStart(void);
int sceUtilityMsgDialogInitStart(void* params);
int sceUtilityMsgDialogGetStatus(void);
int sceUtilityMsgDialogShutdownStart(void);

static u32 osk_block[17];
static u32 field[16];
static u16 description[] = {'N', 'a', 'm', 'e', 0};
static u16 initial[] = {0};
static u16 output[17];
static u32 message_block[580 / 4];
static char answer[64];

/* Polls a dialog's status until it reads want, at most 20 times. */
static int wait_status(int (*get_status)(void), int want) {
  int status = -1;
  for (int polls = 0; polls < 20 && status != want; ++polls) {
    if (get_status == sceUtilityOskGetStatus) sceUtilityOskUpdate(1);
    status = get_status();
  }
  return status;
}

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  osk_block[0] = sizeof(osk_block);
  osk_block[12] = 1;  /* one field */
  osk_block[13] = (u32)field;
  field[7] = (u32)description;
  field[8] = (u32)initial;
  field[9] = 17;  /* capacity in units */
  field[10] = (u32)output;
  int started = sceUtilityOskInitStart(osk_block);
  int finished = wait_status(sceUtilityOskGetStatus, 3);
  int shutdown = sceUtilityOskShutdownStart();
  wait_status(sceUtilityOskGetStatus, 0);
  int i = 0;
  for (; output[i] != 0 && i < 16; ++i) answer[i] = (char)output[i];
  answer[i] = 0;
  sceKernelPrintf("osk start %d finished %d shutdown %d\n", started, finished, shutdown);
  sceKernelPrintf("osk text %s result %d\n", answer, field[11]);

  message_block[0] = sizeof(message_block);
  message_block[13] = 1; /* text mode */
  memcpy((u8*)message_block + 60, "Save?", 6);
  message_block[572 / 4] = 0x10; /* yes/no */
  sceUtilityMsgDialogInitStart(message_block);
  wait_status(sceUtilityMsgDialogGetStatus, 3);
  sceUtilityMsgDialogShutdownStart();
  wait_status(sceUtilityMsgDialogGetStatus, 0);
  sceKernelPrintf("message button %d result %d\n", message_block[576 / 4], message_block[7]);
  return 0;
}
