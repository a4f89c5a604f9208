/* Ad hoc control from the guest's side: one event handler, a group made with
 * sceNetAdhocctlCreate, the connected event, the other player found in the
 * peer list, and leaving again. Two copies run at once against one server;
 * each stays in the group until the file ms0:/done appears, so that both
 * see the other before either leaves. */
#include "psp.h"

IMPORT_MODULE("sceNetAdhocctl");
IMPORT_FUNC("sceNetAdhocctl", sceNetAdhocctlInit);
IMPORT_FUNC("sceNetAdhocctl", sceNetAdhocctlTerm);
IMPORT_FUNC("sceNetAdhocctl", sceNetAdhocctlAddHandler);
IMPORT_FUNC("sceNetAdhocctl", sceNetAdhocctlCreate);
IMPORT_FUNC("sceNetAdhocctl", sceNetAdhocctlDisconnect);
IMPORT_FUNC("sceNetAdhocctl", sceNetAdhocctlGetPeerList);
IMPORT_MODULE("ThreadManForUser");
IMPORT_FUNC("ThreadManForUser", sceKernelDelayThread);
IMPORT_MODULE("IoFileMgrForUser");
IMPORT_FUNC("IoFileMgrForUser", sceIoOpen);
IMPORT_FUNC("IoFileMgrForUser", sceIoClose);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);
IMPORT_MODULE("LoadExecForUser");
IMPORT_FUNC("LoadExecForUser", sceKernelExitGame);

int sceNetAdhocctlInit(int stack_size, int priority, const void* product);
int sceNetAdhocctlTerm(void);
int sceNetAdhocctlAddHandler(void* handler, void* argument);
int sceNetAdhocctlCreate(const char* group);
int sceNetAdhocctlDisconnect(void);
int sceNetAdhocctlGetPeerList(int* length, void* buffer);
int sceKernelDelayThread(u32 microseconds);
int sceIoOpen(const char* path, int flags, int mode);
int sceIoClose(int fd);

/* Each wait is a loop of 1 ms delays; the test bounds the run in real time. */
#define WAIT_LIMIT 50000000

struct PeerEntry {
  u32 next;
  char nickname[128];
  u8 mac[6];
  u8 padding[2];
  u32 flags;
  u32 last_receive_low;
  u32 last_receive_high;
};

static volatile int connected;
static struct PeerEntry peers[4];

static int handler(int event, int error, void* argument) {
  char error_text[11];
  char argument_text[11];
  sceKernelPrintf("event %d error %s arg %s\n", event, format_hex_u32(error_text, (u32)error),
                  format_hex_u32(argument_text, (u32)argument));
  if (event == 1) connected = 1;
  if (event == 0) connected = -1;
  return 0;
}

static void print_result(const char* what, int result) {
  char text[11];
  sceKernelPrintf("%s %s\n", what, format_hex_u32(text, (u32)result));
}

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  print_result("init", sceNetAdhocctlInit(0x2000, 0x30, 0));
  sceKernelPrintf("handler %d\n", sceNetAdhocctlAddHandler(handler, (void*)0x1234));
  print_result("create", sceNetAdhocctlCreate("GRP"));

  int n = 0;
  while (connected == 0 && n++ < WAIT_LIMIT) sceKernelDelayThread(1000);
  if (connected != 1) {
    sceKernelPrintf("not connected\n");
    sceKernelExitGame();
    return 0;
  }

  int length = 0;
  n = 0;
  while (n++ < WAIT_LIMIT) {
    length = 0;
    sceNetAdhocctlGetPeerList(&length, 0);
    if (length >= (int)sizeof(struct PeerEntry)) break;
    sceKernelDelayThread(1000);
  }
  length = sizeof peers;
  print_result("peer list", sceNetAdhocctlGetPeerList(&length, peers));
  const int count = length / (int)sizeof(struct PeerEntry);
  sceKernelPrintf("peers %d\n", count);
  for (int i = 0; i < count; ++i) sceKernelPrintf("peer %s\n", peers[i].nickname);

  n = 0;
  int fd = -1;
  while (n++ < WAIT_LIMIT) {
    fd = sceIoOpen("ms0:/done", 1, 0);
    if (fd >= 0) break;
    sceKernelDelayThread(1000);
  }
  if (fd >= 0) sceIoClose(fd);

  print_result("disconnect", sceNetAdhocctlDisconnect());
  print_result("term", sceNetAdhocctlTerm());
  sceKernelExitGame();
  return 0;
}
