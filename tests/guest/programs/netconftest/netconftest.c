/* The base network, WLAN, discovery and network-configuration functions from
 * the guest's side: the player's MAC as text, the wireless switch, the
 * discovery status, and the netconf dialog joining the group "GRP" (ad hoc
 * action 2) until it finishes, then shutting it down. Each status the
 * dialog reports is printed when it changes; only GetStatus moves the dialog
 * on while it runs, so every status shows. */
#include "psp.h"

IMPORT_MODULE("sceNet");
IMPORT_FUNC("sceNet", sceNetInit);
IMPORT_FUNC("sceNet", sceNetTerm);
IMPORT_FUNC("sceNet", sceNetGetLocalEtherAddr);
IMPORT_FUNC("sceNet", sceNetEtherNtostr);
IMPORT_MODULE("sceWlanDrv");
IMPORT_FUNC("sceWlanDrv", sceWlanGetEtherAddr);
IMPORT_FUNC("sceWlanDrv", sceWlanGetSwitchState);
IMPORT_MODULE("sceNetAdhocDiscover");
IMPORT_FUNC("sceNetAdhocDiscover", sceNetAdhocDiscoverInitStart);
IMPORT_FUNC("sceNetAdhocDiscover", sceNetAdhocDiscoverGetStatus);
IMPORT_FUNC("sceNetAdhocDiscover", sceNetAdhocDiscoverStop);
IMPORT_FUNC("sceNetAdhocDiscover", sceNetAdhocDiscoverRequestSuspend);
IMPORT_MODULE("sceUtility");
IMPORT_FUNC("sceUtility", sceUtilityNetconfInitStart);
IMPORT_FUNC("sceUtility", sceUtilityNetconfUpdate);
IMPORT_FUNC("sceUtility", sceUtilityNetconfGetStatus);
IMPORT_FUNC("sceUtility", sceUtilityNetconfShutdownStart);
IMPORT_MODULE("ThreadManForUser");
IMPORT_FUNC("ThreadManForUser", sceKernelDelayThread);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);
IMPORT_MODULE("LoadExecForUser");
IMPORT_FUNC("LoadExecForUser", sceKernelExitGame);

int sceNetInit(int pool_size, int calloc_priority, int calloc_stack, int priority, int stack);
int sceNetTerm(void);
int sceNetGetLocalEtherAddr(u8* mac);
int sceNetEtherNtostr(const u8* mac, char* text);
int sceWlanGetEtherAddr(u8* mac);
int sceWlanGetSwitchState(void);
int sceNetAdhocDiscoverInitStart(void* params);
int sceNetAdhocDiscoverGetStatus(void);
int sceNetAdhocDiscoverStop(void);
int sceNetAdhocDiscoverRequestSuspend(void);
int sceUtilityNetconfInitStart(void* params);
int sceUtilityNetconfUpdate(int speed);
int sceUtilityNetconfGetStatus(void);
int sceUtilityNetconfShutdownStart(void);
int sceKernelDelayThread(u32 microseconds);

/* Each wait is a loop of 1 ms delays; the test bounds the run in real time. */
#define WAIT_LIMIT 50000000

struct AdhocParams {
  char group[8];
  u32 timeout;
};

static u32 params[16];
static struct AdhocParams adhoc_params;
static u8 mac[6];
static char text[24];

static void print_result(const char* what, int result) {
  char hex[11];
  sceKernelPrintf("%s %s\n", what, format_hex_u32(hex, (u32)result));
}

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  print_result("init", sceNetInit(0x20000, 0x20, 0x1000, 0x20, 0x1000));
  sceNetGetLocalEtherAddr(mac);
  print_result("ntostr", sceNetEtherNtostr(mac, text));
  sceKernelPrintf("local %s\n", text);
  sceWlanGetEtherAddr(mac);
  sceNetEtherNtostr(mac, text);
  sceKernelPrintf("wlan %s\n", text);
  print_result("ntostr null", sceNetEtherNtostr(0, text));
  sceKernelPrintf("switch %d\n", sceWlanGetSwitchState());

  sceKernelPrintf("discover %d\n", sceNetAdhocDiscoverGetStatus());
  sceNetAdhocDiscoverInitStart(params);
  sceKernelPrintf("discover %d\n", sceNetAdhocDiscoverGetStatus());
  print_result("suspend", sceNetAdhocDiscoverRequestSuspend());
  sceNetAdhocDiscoverStop();
  sceKernelPrintf("discover %d\n", sceNetAdhocDiscoverGetStatus());

  adhoc_params.group[0] = 'G';
  adhoc_params.group[1] = 'R';
  adhoc_params.group[2] = 'P';
  adhoc_params.timeout = 10000000;
  params[7] = 0xDEADBEEF; /* the result word */
  params[12] = 2;         /* action: join an ad hoc group */
  params[13] = (u32)&adhoc_params;
  print_result("netconf null", sceUtilityNetconfInitStart(0));
  print_result("netconf", sceUtilityNetconfInitStart(params));
  print_result("netconf again", sceUtilityNetconfInitStart(params));

  int last = -1;
  int n = 0;
  while (n++ < WAIT_LIMIT) {
    const int status = sceUtilityNetconfGetStatus();
    if (status != last) sceKernelPrintf("status %d\n", status);
    last = status;
    if (status == 3) break;
    sceKernelDelayThread(1000);
  }
  print_result("result", (int)params[7]);
  print_result("update", sceUtilityNetconfUpdate(1));
  print_result("shutdown", sceUtilityNetconfShutdownStart());
  sceKernelPrintf("status %d\n", sceUtilityNetconfGetStatus());
  sceKernelPrintf("status %d\n", sceUtilityNetconfGetStatus());
  print_result("shutdown again", sceUtilityNetconfShutdownStart());
  print_result("term", sceNetTerm());
  sceKernelExitGame();
  return 0;
}
