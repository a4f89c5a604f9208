/* File I/O from the guest's side: reads and lists a generated disc, reads
 * asynchronously, and writes a file onto the memory stick. Every result is
 * printed through sceIoWrite on standard output, one line per step. */
#include "psp.h"

/* Walks once through three stages: the data file, the folder listing and the memory stick file.
   The data file is read twice through one descriptor, first 16 bytes at once and then a full
   buffer asynchronously, with a seek back to the start between them. Values go out in hex, and a
   checksum represents the bytes read. */
IMPORT_MODULE("IoFileMgrForUser");
IMPORT_FUNC("IoFileMgrForUser", sceIoWrite);
IMPORT_FUNC("IoFileMgrForUser", sceIoOpen);
IMPORT_FUNC("IoFileMgrForUser", sceIoRead);
IMPORT_FUNC("IoFileMgrForUser", sceIoClose);
IMPORT_FUNC("IoFileMgrForUser", sceIoLseek32);
IMPORT_FUNC("IoFileMgrForUser", sceIoDopen);
IMPORT_FUNC("IoFileMgrForUser", sceIoDread);
IMPORT_FUNC("IoFileMgrForUser", sceIoDclose);
IMPORT_FUNC("IoFileMgrForUser", sceIoReadAsync);
IMPORT_FUNC("IoFileMgrForUser", sceIoWaitAsync);
IMPORT_FUNC("IoFileMgrForUser", sceIoMkdir);

int sceIoOpen(const char* path, int flags, int mode);
int sceIoRead(int fd, void* data, u32 size);
int sceIoClose(int fd);
int sceIoLseek32(int fd, int offset, int whence);
int sceIoDopen(const char* path);
int sceIoDread(int fd, void* entry);
int sceIoDclose(int fd);
int sceIoReadAsync(int fd, void* data, u32 size);
int sceIoWaitAsync(int fd, void* result);
int sceIoMkdir(const char* path, int mode);

typedef struct {
  /* Kept as raw bytes because only the name after them, at offset 88, is used here. */
  u8 stat[88];
  char name[256];
  u32 private_data;
  u32 reserved;
} Dirent;

static u8 buffer[4096];
static Dirent entry;

static void print(const char* text) { sceIoWrite(1, text, strlen(text)); }

static void print_value(const char* label, u32 value) {
  char hex[11];
  print(label);
  print(format_hex_u32(hex, value));
  print("\n");
}

/* Order counts as well as value: bytes 1, 2 give 1 * 31 + 2 = 33, while 2, 1 give 63. Overflow
   wraps modulo 2^32. */
static u32 sum(const u8* bytes, u32 n) {
  u32 s = 0;
  for (u32 i = 0; i < n; ++i) s = s * 31 + bytes[i];
  return s;
}

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  int fd = sceIoOpen("disc0:/PSP_GAME/USRDIR/DATA.BIN", 1, 0);
  print_value("open ", fd);
  print_value("read ", sceIoRead(fd, buffer, 16));
  print_value("sum ", sum(buffer, 16));
  print_value("size ", sceIoLseek32(fd, 0, 2));
  /* The size query left the position at the end of the file; without this the asynchronous read
     would start there and get nothing. */
  sceIoLseek32(fd, 0, 0);
  u32 result[2] = {0, 0};
  print_value("async ", sceIoReadAsync(fd, buffer, sizeof buffer));
  /* The buffer belongs to the read until this returns, so the sum has to come after it. The result
     is 64 bits wide, low word first. */
  print_value("wait ", sceIoWaitAsync(fd, result));
  print_value("async result ", result[0]);
  print_value("async sum ", sum(buffer, sizeof buffer));
  print_value("close ", sceIoClose(fd));

  int dir = sceIoDopen("disc0:/PSP_GAME");
  /* Zero means the end of the folder and a negative value an error; either stops the listing. */
  while (sceIoDread(dir, &entry) > 0) {
    print("entry ");
    print(entry.name);
    print("\n");
  }
  sceIoDclose(dir);

  static const char saved[] = "written by the guest\n";
  /* A new file needs its folder: opening makes none. */
  sceIoMkdir("ms0:/PSP", 0777);
  sceIoMkdir("ms0:/PSP/SAVEDATA", 0777);
  sceIoMkdir("ms0:/PSP/SAVEDATA/IOTEST", 0777);
  int out = sceIoOpen("ms0:/PSP/SAVEDATA/IOTEST/out.txt", 0x0602, 0777);
  print_value("ms0 open ", out);
  print_value("ms0 write ", sceIoWrite(out, saved, sizeof saved - 1));
  print_value("ms0 close ", sceIoClose(out));
  print("iotest done\n");
  return 0;
}
