/* Ad hoc streams from the guest's side: the group made with
 * sceNetAdhocctlCreate, the other player taken from the peer list, and one
 * stream between the two on port 888. The player with the lower MAC listens
 * and accepts; the other connects and sends 1 MiB in pieces of 1460 bytes,
 * then flushes. The receiver prints the byte count and a checksum of what it
 * read. The player's own MAC is read from ms0:/mac. Two copies run at once
 * against one server; each closes its stream once the file ms0:/done
 * appears. */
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
IMPORT_FUNC("sceNetAdhoc", sceNetAdhocPtpConnect);
IMPORT_FUNC("sceNetAdhoc", sceNetAdhocPtpFlush);
IMPORT_FUNC("sceNetAdhoc", sceNetAdhocPtpClose);
IMPORT_FUNC("sceNetAdhoc", sceNetAdhocGetPtpStat);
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
int sceNetAdhocPtpConnect(int id, u32 timeout, u32 non_blocking);
int sceNetAdhocPtpFlush(int id, u32 timeout, u32 non_blocking);
int sceNetAdhocPtpClose(int id, u32 flags);
int sceNetAdhocGetPtpStat(int* length, void* buffer);
/* The stream functions with more than four arguments, through the entries
 * of ptp_calls.S. */
int ptp_open(const u8* mac, u32 port, const u8* peer, u32 peer_port, u32 buffer_size, u32 interval, u32 count,
             u32 flags);
int ptp_listen(const u8* mac, u32 port, u32 buffer_size, u32 interval, u32 count, u32 backlog, u32 flags);
int ptp_accept(int id, u8* mac, u16* port, u32 timeout, u32 non_blocking);
int ptp_send(int id, const void* data, int* length, u32 timeout, u32 non_blocking);
int ptp_recv(int id, void* buffer, int* length, u32 timeout, u32 non_blocking);
int sceKernelDelayThread(u32 microseconds);
int sceIoOpen(const char* path, int flags, int mode);
int sceIoRead(int fd, void* buffer, u32 size);
int sceIoClose(int fd);

#define WAIT_LIMIT 50000000
#define PORT 888
#define TOTAL (1024 * 1024)
#define PIECE 1460
#define BUFFER_SIZE 8192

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
static u8 piece[PIECE];
static u8 incoming[4096];
static u8 stat_entries[36 * 4];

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

/* The byte at offset i of the stream. */
static u8 stream_byte(u32 i) { return (u8)(i * 7 + (i >> 11)); }

static int done(void) {
  const int fd = sceIoOpen("ms0:/done", 1, 0);
  if (fd < 0) return 0;
  sceIoClose(fd);
  return 1;
}

static int lower_mac(const u8* a, const u8* b) {
  for (int i = 0; i < 6; ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return 0;
}

/* The listening side: accept one stream and read it to its end. */
static int receive(const u8* own) {
  const int listener = ptp_listen(own, PORT, BUFFER_SIZE, 200000, 5, 1, 0);
  sceKernelPrintf("listen %s\n", listener > 0 ? "open" : "refused");
  u8 from[6];
  u16 from_port = 0;
  const int id = ptp_accept(listener, from, &from_port, 60000000, 0);
  char text[18];
  mac_text(text, from);
  sceKernelPrintf("accepted %s\n", id > 0 ? text : "nothing");
  if (id <= 0) return listener;

  u32 total = 0;
  u32 hash = 2166136261u;
  int n = 0;
  while (total < TOTAL && n++ < WAIT_LIMIT) {
    int length = sizeof incoming;
    const int result = ptp_recv(id, incoming, &length, 5000000, 0);
    if (result != 0) {
      print_result("recv", result);
      break;
    }
    for (int i = 0; i < length; ++i) {
      hash ^= incoming[i];
      hash *= 16777619u;
    }
    total += (u32)length;
  }
  char sum[11];
  sceKernelPrintf("received %d checksum %s\n", (int)total, format_hex_u32(sum, hash));

  /* The list: the listener and the accepted stream, established. */
  int length = sizeof stat_entries;
  sceNetAdhocGetPtpStat(&length, stat_entries);
  sceKernelPrintf("stat %d state %d\n", length / 36, (int)stat_entries[36 + 32]);

  n = 0;
  while (n++ < WAIT_LIMIT && !done()) sceKernelDelayThread(100000);
  print_result("close", sceNetAdhocPtpClose(id, 0));
  return listener;
}

/* The connecting side: send the whole stream in pieces and flush it. */
static int transmit(const u8* own, const u8* peer) {
  const int id = ptp_open(own, 0, peer, PORT, BUFFER_SIZE, 200000, 100, 0);
  sceKernelPrintf("open %s\n", id > 0 ? "ok" : "refused");
  print_result("connect", sceNetAdhocPtpConnect(id, 60000000, 0));
  u32 sent = 0;
  int n = 0;
  while (sent < TOTAL && n++ < WAIT_LIMIT) {
    int length = TOTAL - sent < PIECE ? (int)(TOTAL - sent) : PIECE;
    for (int i = 0; i < length; ++i) piece[i] = stream_byte(sent + (u32)i);
    const int result = ptp_send(id, piece, &length, 5000000, 0);
    if (result != 0) {
      print_result("send", result);
      break;
    }
    sent += (u32)length;
  }
  sceKernelPrintf("sent %d\n", (int)sent);
  print_result("flush", sceNetAdhocPtpFlush(id, 10000000, 0));
  n = 0;
  while (n++ < WAIT_LIMIT && !done()) sceKernelDelayThread(100000);
  print_result("close", sceNetAdhocPtpClose(id, 0));
  return 0;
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
  print_result("create", sceNetAdhocctlCreate("PTPGRP"));
  int length = 0;
  int n = 0;
  while (n++ < WAIT_LIMIT) {
    length = sizeof peers;
    if (sceNetAdhocctlGetPeerList(&length, peers) == 0 && length >= (int)sizeof(struct PeerEntry)) break;
    sceKernelDelayThread(1000);
  }
  sceKernelPrintf("peer %s\n", peers[0].nickname);
  print_result("init", sceNetAdhocInit());

  int listener = 0;
  if (lower_mac(own, peers[0].mac)) {
    listener = receive(own);
  } else {
    transmit(own, peers[0].mac);
  }
  if (listener > 0) print_result("close listener", sceNetAdhocPtpClose(listener, 0));
  print_result("term", sceNetAdhocTerm());
  print_result("disconnect", sceNetAdhocctlDisconnect());
  print_result("ctl term", sceNetAdhocctlTerm());
  sceKernelExitGame();
  return 0;
}
