/* The memory stick as a careless or hostile user may leave it: ms0:/PIPE is
 * a FIFO (named pipe) and ms0:/note.txt a plain file. The program opens,
 * examines, lists and renames them and prints every result through
 * sceIoWrite on standard output, one line per step; a run that ends at all
 * shows that nothing waited on the FIFO. */
#include "psp.h"

IMPORT_MODULE("IoFileMgrForUser");
IMPORT_FUNC("IoFileMgrForUser", sceIoWrite);
IMPORT_FUNC("IoFileMgrForUser", sceIoOpen);
IMPORT_FUNC("IoFileMgrForUser", sceIoRead);
IMPORT_FUNC("IoFileMgrForUser", sceIoClose);
IMPORT_FUNC("IoFileMgrForUser", sceIoGetstat);
IMPORT_FUNC("IoFileMgrForUser", sceIoDopen);
IMPORT_FUNC("IoFileMgrForUser", sceIoDread);
IMPORT_FUNC("IoFileMgrForUser", sceIoDclose);
IMPORT_FUNC("IoFileMgrForUser", sceIoRename);

int sceIoOpen(const char* path, int flags, int mode);
int sceIoRead(int fd, void* data, u32 size);
int sceIoClose(int fd);
int sceIoGetstat(const char* path, void* stat);
int sceIoDopen(const char* path);
int sceIoDread(int fd, void* entry);
int sceIoDclose(int fd);
int sceIoRename(const char* old_name, const char* new_name);

typedef struct {
  u8 stat[88];
  char name[256];
  u32 private_data;
  u32 reserved;
} Dirent;

static u8 buffer[64];
static u8 status[88];
static Dirent entry;

static void print(const char* text) { sceIoWrite(1, text, strlen(text)); }

static void print_value(const char* label, u32 value) {
  char hex[11];
  print(label);
  print(format_hex_u32(hex, value));
  print("\n");
}

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  print_value("open pipe to read ", sceIoOpen("ms0:/PIPE", 0x0001, 0));
  print_value("open pipe to write ", sceIoOpen("ms0:/PIPE", 0x0602, 0777));
  print_value("getstat pipe ", sceIoGetstat("ms0:/PIPE", status));
  print_value("rename pipe ", sceIoRename("ms0:/PIPE", "ms0:/PIPE2"));

  int dir = sceIoDopen("ms0:/");
  print_value("dopen ", dir >= 0 ? 0 : (u32)dir);
  while (dir >= 0 && sceIoDread(dir, &entry) > 0) {
    print("entry ");
    print(entry.name);
    print("\n");
  }
  if (dir >= 0) sceIoDclose(dir);

  int fd = sceIoOpen("ms0:/note.txt", 0x0001, 0);
  int got = fd >= 0 ? sceIoRead(fd, buffer, sizeof buffer - 1) : fd;
  print_value("read note ", (u32)got);
  if (got > 0) {
    buffer[got] = 0;
    print((const char*)buffer);
  }
  if (fd >= 0) sceIoClose(fd);
  print("oddfiles done\n");
  return 0;
}
