/* Ad hoc datagrams from the guest's side: the group made with
 * sceNetAdhocctlCreate, the other player taken from the peer list, one
 * datagram socket on port 777 and a 10240-byte datagram sent to the other
 * player until one comes back from it. The program prints the length, the
 * sender and a checksum of what it received. The player's own MAC is read
 * from ms0:/mac. Two copies run at once against one server; each keeps
 * sending until the file ms0:/done appears, so that both receive before
 * either leaves. */
#include "psp.h"

IMPORT_MODULE("sceNetAdhocctl");
IMPORT_FUNC("sceNetAdhocctl", sceNetAdhocctlInit);
IMPORT_FUNC("sceNetAdhocctl", sceNetAdhocctlTerm);
IMPORT_FUNC("sceNetAdhocctl", sceNetAdhocctlCreate);
IMPORT_FUNC("sceNetAdhocctl", sceNetAdhocctlDisconnect);
IMPORT_FUNC("sceNetAdhocctl", sceNetAdhocctlGetPeerList);
IMPORT_MODULE("sceNetAdhoc");
IMPORT_FUNC("sceNetAdhoc", sceNetAdhocInit);
IMPORT_FUNC("sceNetAdhoc", sceNetAdhocTerm);
IMPORT_FUNC("sceNetAdhoc", sceNetAdhocPdpCreate);
IMPORT_FUNC("sceNetAdhoc", sceNetAdhocPdpDelete);
IMPORT_MODULE("ThreadManForUser");
IMPORT_FUNC("ThreadManForUser", sceKernelDelayThread);
IMPORT_MODULE("IoFileMgrForUser");
IMPORT_FUNC("IoFileMgrForUser", sceIoOpen);
IMPORT_FUNC("IoFileMgrForUser", sceIoRead);
IMPORT_FUNC("IoFileMgrForUser", sceIoClose);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);
IMPORT_MODULE("LoadExecForUser");
IMPORT_FUNC("LoadExecForUser", sceKernelExitGame);

int sceNetAdhocctlInit(int stack_size, int priority, const void* product);
int sceNetAdhocctlTerm(void);
int sceNetAdhocctlCreate(const char* group);
int sceNetAdhocctlDisconnect(void);
int sceNetAdhocctlGetPeerList(int* length, void* buffer);
int sceNetAdhocInit(void);
int sceNetAdhocTerm(void);
int sceNetAdhocPdpCreate(const u8* mac, u32 port, u32 buffer_size, u32 flags);
int sceNetAdhocPdpDelete(int id, u32 flags);
/* sceNetAdhocPdpSend and sceNetAdhocPdpRecv take seven arguments: called
 * through the entries of pdp_calls.S. */
int pdp_send(int id, const u8* mac, u32 port, const void* data, u32 length, u32 timeout, u32 non_blocking);
int pdp_recv(int id, u8* mac, u16* port, void* buffer, int* length, u32 timeout, u32 non_blocking);
int sceKernelDelayThread(u32 microseconds);
int sceIoOpen(const char* path, int flags, int mode);
int sceIoRead(int fd, void* buffer, u32 size);
int sceIoClose(int fd);

#define WAIT_LIMIT 50000000
#define PORT 777
#define SIZE 10240

struct PeerEntry {
  u32 next;
  char nickname[128];
  u8 mac[6];
  u8 padding[2];
  u32 flags;
  u32 last_receive_low;
  u32 last_receive_high;
};

static struct PeerEntry peers[4];
static u8 outgoing[SIZE];
static u8 incoming[SIZE + 64];

static void print_result(const char* what, int result) {
  char text[11];
  sceKernelPrintf("%s %s\n", what, format_hex_u32(text, (u32)result));
}

static void mac_text(char* text, const u8* mac) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 6; ++i) {
    text[i * 3] = digits[mac[i] >> 4];
    text[i * 3 + 1] = digits[mac[i] & 15];
    text[i * 3 + 2] = i < 5 ? ':' : 0;
  }
}

/* FNV-1a over the bytes. */
static u32 checksum(const u8* bytes, int length) {
  u32 hash = 2166136261u;
  for (int i = 0; i < length; ++i) {
    hash ^= bytes[i];
    hash *= 16777619u;
  }
  return hash;
}

static int done(void) {
  const int fd = sceIoOpen("ms0:/done", 1, 0);
  if (fd < 0) return 0;
  sceIoClose(fd);
  return 1;
}

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  u8 own[6];
  const int fd = sceIoOpen("ms0:/mac", 1, 0);
  if (fd < 0 || sceIoRead(fd, own, 6) != 6) {
    sceKernelPrintf("no mac\n");
    sceKernelExitGame();
    return 0;
  }
  sceIoClose(fd);

  print_result("ctl init", sceNetAdhocctlInit(0x2000, 0x30, 0));
  print_result("create", sceNetAdhocctlCreate("PDPGRP"));
  int length = 0;
  int n = 0;
  while (n++ < WAIT_LIMIT) {
    length = sizeof peers;
    if (sceNetAdhocctlGetPeerList(&length, peers) == 0 && length >= (int)sizeof(struct PeerEntry)) break;
    sceKernelDelayThread(1000);
  }
  sceKernelPrintf("peer %s\n", peers[0].nickname);

  print_result("init", sceNetAdhocInit());
  const int id = sceNetAdhocPdpCreate(own, PORT, 0x8000, 0);
  sceKernelPrintf("socket %s\n", id > 0 ? "open" : "refused");

  for (int i = 0; i < SIZE; ++i) outgoing[i] = (u8)(i * 31 + own[5]);
  int received = 0;
  n = 0;
  while (n++ < 100000 && !received) {
    pdp_send(id, peers[0].mac, PORT, outgoing, SIZE, 0, 0);
    u8 from[6];
    u16 port = 0;
    length = sizeof incoming;
    const int result = pdp_recv(id, from, &port, incoming, &length, 100000, 0);
    if (result == 0) {
      char text[18];
      char sum[11];
      mac_text(text, from);
      /* Four arguments at most: the rest would be on the stack. */
      sceKernelPrintf("received %d from %s\n", length, text);
      sceKernelPrintf("port %d checksum %s\n", port, format_hex_u32(sum, checksum(incoming, length)));
      received = 1;
    }
  }

  /* The other player may still be waiting for one. */
  n = 0;
  while (n++ < WAIT_LIMIT && !done()) {
    pdp_send(id, peers[0].mac, PORT, outgoing, SIZE, 0, 0);
    length = sizeof incoming;
    pdp_recv(id, 0, 0, incoming, &length, 0, 1);
    sceKernelDelayThread(100000);
  }

  print_result("delete", sceNetAdhocPdpDelete(id, 0));
  print_result("term", sceNetAdhocTerm());
  print_result("disconnect", sceNetAdhocctlDisconnect());
  print_result("ctl term", sceNetAdhocctlTerm());
  sceKernelExitGame();
  return 0;
}
