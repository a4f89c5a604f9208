/* The PSP's answers to bad arguments, its status records, pool layouts and
 * file-system rules, one case per group: every line prints what a call
 * answered. Nothing here ends the run; each refusal is a code. */
#include "kernel_cases.h"

/* Probes the kernel calls group by group, mostly by changing one argument of an otherwise good
   call and printing the code that comes back. Main runs the groups in a fixed order, and each
   makes the objects it needs, though they share the static record, work area and buffer. Within a
   group the order matters: refused calls come first and must leave the object as it was, since the
   good calls after them use the same object. The status queries read their results by word index
   out of the shared record. */
IMPORT_MODULE("ThreadManForUser");
IMPORT_FUNC("ThreadManForUser", sceKernelGetThreadExitStatus);
IMPORT_FUNC("ThreadManForUser", sceKernelGetThreadId);
IMPORT_FUNC("ThreadManForUser", sceKernelTerminateThread);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteLwMutex);
IMPORT_FUNC("ThreadManForUser", sceKernelChangeCurrentThreadAttr);
IMPORT_FUNC("ThreadManForUser", sceKernelReferThreadStatus);
IMPORT_FUNC("ThreadManForUser", sceKernelGetThreadStackFreeSize);
IMPORT_FUNC("ThreadManForUser", sceKernelExtendThreadStack);
IMPORT_FUNC("ThreadManForUser", sceKernelPollSema);
IMPORT_FUNC("ThreadManForUser", sceKernelCreateEventFlag);
IMPORT_FUNC("ThreadManForUser", sceKernelReferEventFlagStatus);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteEventFlag);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteMsgPipe);
IMPORT_FUNC("ThreadManForUser", sceKernelTryAllocateFpl);
IMPORT_FUNC("ThreadManForUser", sceKernelFreeFpl);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteFpl);
IMPORT_FUNC("ThreadManForUser", sceKernelReferFplStatus);
IMPORT_FUNC("ThreadManForUser", sceKernelTryAllocateVpl);
IMPORT_FUNC("ThreadManForUser", sceKernelFreeVpl);
IMPORT_FUNC("ThreadManForUser", sceKernelDeleteVpl);
IMPORT_FUNC("ThreadManForUser", sceKernelReferVplStatus);
IMPORT_MODULE("Kernel_Library");
IMPORT_FUNC("Kernel_Library", sceKernelLockLwMutex);
IMPORT_FUNC("Kernel_Library", sceKernelUnlockLwMutex);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelFreePartitionMemory);
IMPORT_FUNC("SysMemUserForUser", sceKernelGetBlockHeadAddr);
IMPORT_MODULE("IoFileMgrForUser");
IMPORT_FUNC("IoFileMgrForUser", sceIoOpen);
IMPORT_FUNC("IoFileMgrForUser", sceIoRead);
IMPORT_FUNC("IoFileMgrForUser", sceIoWrite);
IMPORT_FUNC("IoFileMgrForUser", sceIoClose);
IMPORT_FUNC("IoFileMgrForUser", sceIoRename);
IMPORT_MODULE("sceRtc");
IMPORT_FUNC("sceRtc", sceRtcCheckValid);
IMPORT_MODULE("InterruptManager");
IMPORT_FUNC("InterruptManager", sceKernelRegisterSubIntrHandler);
IMPORT_FUNC("InterruptManager", sceKernelReleaseSubIntrHandler);
IMPORT_MODULE("UtilsForUser");
IMPORT_FUNC("UtilsForUser", sceKernelDcacheInvalidateRange);
IMPORT_FUNC("UtilsForUser", sceKernelDcacheWritebackRange);
IMPORT_FUNC("UtilsForUser", sceKernelLibcTime);

int sceKernelGetThreadExitStatus(int uid);
int sceKernelChangeCurrentThreadAttr(u32 clear, u32 set);
int sceKernelReferThreadStatus(int uid, u32* record);
int sceKernelGetThreadStackFreeSize(int uid);
int sceKernelExtendThreadStack(u32 size, int (*function)(void* argument), void* argument);
int sceKernelReferEventFlagStatus(int uid, u32* record);
int sceKernelReferVplStatus(int uid, u32* record);
int sceKernelLockLwMutex(u32* work_area, int count, u32* timeout);
int sceKernelUnlockLwMutex(u32* work_area, int count);
int sceKernelFreePartitionMemory(int uid);
u32 sceKernelGetBlockHeadAddr(int uid);
int sceIoOpen(const char* path, int flags, int mode);
int sceIoRead(int fd, void* data, u32 size);
int sceIoClose(int fd);
int sceIoRename(const char* old_name, const char* new_name);
int sceRtcCheckValid(const void* date_time);
int sceKernelRegisterSubIntrHandler(int interrupt, int sub, void* handler, void* argument);
int sceKernelReleaseSubIntrHandler(int interrupt, int sub);
int sceKernelDcacheInvalidateRange(const void* address, u32 size);
int sceKernelDcacheWritebackRange(const void* address, u32 size);
u32 sceKernelLibcTime(u32* seconds);

/* argcalls.S */
int alloc_partition_memory(int partition, const char* name, int type, u32 size, u32 address_or_alignment);

#define NO_FILL_STACK 0x00100000

/* Word 0 is an input, the number of bytes the caller offers, so it is set before a query; the
   other words are the answer. The next query overwrites them, so a value needed later has to be
   copied out first. */
static u32 record[32];
/* The lightweight mutex lives in this memory: word 0 is read below as its lock count and word 1 as
   the owning thread's id. */
static u32 work_area[8];
static u8 buffer[64];

/* A body that ends at once with a recognisable status. Its address also serves as the handler in
   the interrupt cases, where it is registered but never enabled. */
static int idle_entry(u32 length, void* args) {
  (void)length;
  (void)args;
  return 7;
}

static int temporary_stack_size;
/* Runs on the stack that sceKernelExtendThreadStack supplies and asks for the status of its own
   thread, uid 0, while that stack is in place. Word 13, the stack size, leaves through a static
   because the return value is used to show that the argument and result pass through: 41 comes
   back as 42, printed as 2A. */
static int on_temporary_stack(void* argument) {
  record[0] = 104;
  sceKernelReferThreadStatus(0, record);
  temporary_stack_size = (int)record[13];
  return (int)(u32)argument + 1;
}

/* The first four creations each change one argument of the good creation that follows them: the
   name, the priority on either side, or the attribute. Thread t then stays dormant until the last
   start. */
static void threads(void) {
  begin_case("threads");
  say("no name %X\n", create_thread(0, idle_entry, 0x20, 0x1000, 0, 0));
  say("priority 7 %X\n", create_thread("t", idle_entry, 7, 0x1000, 0, 0));
  say("priority 0x78 %X\n", create_thread("t", idle_entry, 0x78, 0x1000, 0, 0));
  say("attribute 0x100 %X\n", create_thread("t", idle_entry, 0x20, 0x1000, 0x100, 0));
  const int t = create_thread("t", idle_entry, 0x20, 0x1000, 0, 0);
  say("exit status before start %X\n", sceKernelGetThreadExitStatus(t));
  say("start with a bad block %X\n", sceKernelStartThread(t, 4, (void*)0xDEADBEEF));
  /* 0x80000000 is the lowest negative number when taken as a signed length. */
  say("start with a negative length %X\n", sceKernelStartThread(t, 0x80000000, buffer));
  say("start 0 %X\n", sceKernelStartThread(0, 0, 0));
  say("terminate 0 %X\n", sceKernelTerminateThread(0));
  /* Asks about a thread that has never run, so it relies on both bad starts above having been
     refused. */
  say("terminate dormant %X\n", sceKernelTerminateThread(t));
  say("delete 0 %X\n", sceKernelDeleteThread(0));
  /* This and the next call act on the main thread itself, so any attribute they manage to set
     stays on for the groups that follow. */
  say("attribute change %X\n", sceKernelChangeCurrentThreadAttr(0, 0x100));
  say("vfpu attribute %X\n", sceKernelChangeCurrentThreadAttr(0, 0x4000));
  /* A length of 8 with no block to copy from. It comes last because t runs from here on, and the
     cases above need it dormant. */
  say("start %X\n", sceKernelStartThread(t, 8, 0));
  finish(t);
}

static void status_records(void) {
  begin_case("status records");
  const int flag = sceKernelCreateEventFlag("flag", 0, 0, 0);
  /* One byte is less than the size word itself, and the next case offers none at all. */
  record[0] = 1;
  say("event flag %X size %d\n", sceKernelReferEventFlagStatus(flag, record), record[0]);
  record[0] = 0;
  say("event flag size 0 %X size %d\n", sceKernelReferEventFlagStatus(flag, record), record[0]);
  record[0] = 200;
  say("thread %X size %d\n", sceKernelReferThreadStatus(0, record), record[0]);
  sceKernelDeleteEventFlag(flag);
  /* One byte under 512, to ask about the smallest stack the call takes. */
  say("extend small %X\n", sceKernelExtendThreadStack(511, on_temporary_stack, 0));
  say("extend %X on a stack of %X\n", sceKernelExtendThreadStack(0x2000, on_temporary_stack, (void*)41),
      temporary_stack_size);
  /* Never started, so it can be deleted without waiting for it. The free size is normally found
     from the pattern a stack is filled with, which this attribute leaves out. */
  const int plain = create_thread("plain", idle_entry, 0x20, 0x1000, NO_FILL_STACK, 0);
  say("free stack without filling %X\n", sceKernelGetThreadStackFreeSize(plain));
  sceKernelDeleteThread(plain);
}

static void objects(void) {
  begin_case("objects");
  say("poll sema 0 0 %X\n", sceKernelPollSema(0, 0));
  say("flag attribute 0x100 %X\n", sceKernelCreateEventFlag("flag", 0x100, 0, 0));
  say("flag without a name %X\n", sceKernelCreateEventFlag(0, 0, 0, 0));
  /* Has to come before the creation below: the work area is still all zero here and names no
     mutex. */
  say("lw lock unknown %X\n", sceKernelLockLwMutex(work_area, 1, 0));
  say("lw lock bad pointer %X\n", sceKernelLockLwMutex((u32*)0xDEADBEEF, 1, 0));
  create_lw_mutex(work_area, "lw", 0, 0, 0);
  say("lw unlock free %X\n", sceKernelUnlockLwMutex(work_area, 1));
  say("lw lock %X\n", sceKernelLockLwMutex(work_area, 1, 0));
  /* The mutex was made with attribute 0, so it is not recursive and its own owner may not take it
     twice. */
  say("lw lock again %X\n", sceKernelLockLwMutex(work_area, 1, 0));
  /* The result is stored first so that the count and owner printed below are read after the call.
     One lock is held and two are given back; a refusal should leave count 1 and the same owner. */
  const int above = sceKernelUnlockLwMutex(work_area, 2);
  say("lw unlock above the held count %X count %d owner kept %d\n", above, work_area[0],
      work_area[1] == (u32)sceKernelGetThreadId());
  say("lw unlock %X\n", sceKernelUnlockLwMutex(work_area, 1));
  sceKernelDeleteLwMutex(work_area);
  const int pipe = create_msg_pipe("pipe", 2, 0, 0x1000, 0);
  u32 moved;
  /* 0x2000 bytes are twice the pipe's 0x1000-byte buffer, so they could not fit even when it is
     empty. The try form is used so that no case can park the main thread. */
  say("pipe too large %X\n", try_send_msg_pipe(pipe, buffer, 0x2000, 0, &moved));
  say("pipe size -1 %X\n", try_send_msg_pipe(pipe, buffer, 0xFFFFFFFF, 0, &moved));
  say("pipe mode 2 %X\n", try_send_msg_pipe(pipe, buffer, 8, 2, &moved));
  say("pipe without a name %X\n", create_msg_pipe(0, 2, 0, 0x100, 0));
  say("pipe partition 1 %X\n", create_msg_pipe("pipe", 1, 0, 0x100, 0));
  sceKernelDeleteMsgPipe(pipe);
}

static void pools(void) {
  begin_case("pools");
  const int fpl = create_fpl("fpl", 2, 0, 16, 4, 0);
  void* a;
  void* b;
  void* c;
  sceKernelTryAllocateFpl(fpl, &a);
  sceKernelTryAllocateFpl(fpl, &b);
  sceKernelFreeFpl(fpl, a);
  sceKernelTryAllocateFpl(fpl, &c);
  /* Shows where the search for a free block begins. With a in block 0 and b in block 1, a search
     that goes on from the last block handed out gives c block 2, 32 bytes on, so 2 is printed; one
     that starts from the front would reuse a's block and print 0. */
  say("next fit block %d\n", ((u8*)c - (u8*)a) / 16);
  /* A free of anything but one of the pool's own blocks in use is refused
   * and changes nothing: the counts stay, and the blocks still free. */
  const int other_fpl = create_fpl("other", 2, 0, 16, 2, 0);
  /* Three kinds of wrong address are tried: a real block of another pool, readable memory outside
     both pools, and an address that is not memory at all. */
  void* foreign;
  sceKernelTryAllocateFpl(other_fpl, &foreign);
  u32 on_stack = 0;
  say("free null %X\n", sceKernelFreeFpl(fpl, 0));
  say("free a stack address %X\n", sceKernelFreeFpl(fpl, &on_stack));
  say("free another pool's block %X\n", sceKernelFreeFpl(fpl, foreign));
  say("free bad pointer %X\n", sceKernelFreeFpl(fpl, (void*)0xDEADBEEF));
  /* 56 bytes are 14 words, enough to take in words 11 and 12, the total and the free count. With b
     and c still held, 2 of 4 blocks should be free. */
  record[0] = 56;
  sceKernelReferFplStatus(fpl, record);
  say("free blocks %d of %d\n", record[12], record[11]);
  /* Word 0 is not set again, so this query offers the size that the one before left in the record. */
  sceKernelReferFplStatus(other_fpl, record);
  say("other free blocks %d of %d\n", record[12], record[11]);
  say("free b %X c %X\n", sceKernelFreeFpl(fpl, b), sceKernelFreeFpl(fpl, c));
  say("free the other's block %X\n", sceKernelFreeFpl(other_fpl, foreign));
  sceKernelDeleteFpl(other_fpl);
  sceKernelDeleteFpl(fpl);
  const int vpl = create_vpl("vpl", 2, 0, 0x100, 0);
  say("vpl try 0 %X\n", sceKernelTryAllocateVpl(vpl, 0, &a));
  /* 0xE0 is the pool's 0x100 bytes less 32. It asks for that whole remainder, with nothing left
     over for the block's own header. */
  say("vpl try 0xE0 %X\n", sceKernelTryAllocateVpl(vpl, 0xE0, &a));
  sceKernelTryAllocateVpl(vpl, 1, &a);
  sceKernelTryAllocateVpl(vpl, 20, &b);
  /* A positive number means the pool hands out memory from the top down. The distance covers b's
     20 bytes together with its rounding and header. */
  say("vpl second below the first by %d\n", (u8*)a - (u8*)b);
  const int other_vpl = create_vpl("other", 2, 0, 0x100, 0);
  sceKernelTryAllocateVpl(other_vpl, 8, &foreign);
  record[0] = 52;
  sceKernelReferVplStatus(vpl, record);
  /* Copied out because the query after the refused frees writes over the record; the two are
     compared to show that nothing was released. */
  const u32 free_size = record[11];
  say("vpl free null %X\n", sceKernelFreeVpl(vpl, 0));
  say("vpl free a stack address %X\n", sceKernelFreeVpl(vpl, &on_stack));
  say("vpl free another pool's block %X\n", sceKernelFreeVpl(vpl, foreign));
  say("vpl free bad pointer %X\n", sceKernelFreeVpl(vpl, (void*)0xDEADBEEF));
  sceKernelReferVplStatus(vpl, record);
  say("vpl free size kept %d\n", record[11] == free_size);
  say("vpl free a %X b %X\n", sceKernelFreeVpl(vpl, a), sceKernelFreeVpl(vpl, b));
  say("vpl free the other's block %X\n", sceKernelFreeVpl(other_vpl, foreign));
  sceKernelDeleteVpl(other_vpl);
  sceKernelDeleteVpl(vpl);
}

/* The last argument of the allocation is an alignment for types 3 and 4. The refused cases keep no
   uid, so only the one good block has to be freed. */
static void memory_blocks(void) {
  begin_case("memory blocks");
  say("size 0 %X\n", alloc_partition_memory(2, "block", 0, 0, 0));
  say("type 5 %X\n", alloc_partition_memory(2, "block", 5, 0x100, 0));
  say("alignment 3 %X\n", alloc_partition_memory(2, "block", 3, 0x100, 3));
  /* 0x7FFFFF00 is still positive as a signed number, so this asks about room and not about the
     sign. */
  say("no room %X\n", alloc_partition_memory(2, "block", 0, 0x7FFFFF00, 0));
  say("partition 1 %X\n", alloc_partition_memory(1, "block", 0, 0x100, 0));
  const int block = alloc_partition_memory(2, "block", 4, 0x100, 0x1000);
  /* The remainder is 0 when the block starts on a 4096-byte boundary. */
  say("aligned %d\n", sceKernelGetBlockHeadAddr(block) % 0x1000);
  say("free %X\n", sceKernelFreePartitionMemory(block));
  say("free again %X\n", sceKernelFreePartitionMemory(block));
}

static void files(void) {
  begin_case("files");
  say("open in a missing folder %X\n", sceIoOpen("ms0:/noexist/a.txt", 0x0202, 0777));
  /* The folder has to be there already, as no call here makes it and opening does not either. */
  const int out = sceIoOpen("ms0:/PSP/SAVEDATA/arg.txt", 0x0602, 0777);
  say("write %X\n", sceIoWrite(out, "abcd", 4));
  say("read write-only %X\n", sceIoRead(out, buffer, 4));
  sceIoClose(out);
  const int in = sceIoOpen("ms0:/PSP/SAVEDATA/arg.txt", 1, 0);
  say("write read-only %X\n", sceIoWrite(in, "abcd", 4));
  sceIoClose(in);
  /* The next three renames must leave the file under its old name, because the good rename after
     them starts from that name. */
  say("rename wildcard %X\n", sceIoRename("ms0:/PSP/SAVEDATA/arg.txt", "ms0:/PSP/SAVEDATA/a*"));
  say("rename onto itself %X\n", sceIoRename("ms0:/PSP/SAVEDATA/arg.txt", "ms0:/PSP/SAVEDATA/arg.txt"));
  say("rename across devices %X\n", sceIoRename("ms0:/PSP/SAVEDATA/arg.txt", "disc0:/arg.txt"));
  say("rename %X\n", sceIoRename("ms0:/PSP/SAVEDATA/arg.txt", "ms0:/moved.txt"));
  /* The new name above pointed at the root, yet the file is looked for in its old folder. A 1 here
     shows that rename takes only the last part of the new path and does not move the file. */
  say("renamed stays %X\n", sceIoOpen("ms0:/PSP/SAVEDATA/moved.txt", 1, 0) >= 0);
  const int tty = sceIoOpen("tty0:", 2, 0);
  say("tty0 %d\n", tty >= 0);
  sceIoClose(tty);
}

static void clock_and_interrupts(void) {
  begin_case("clock and interrupts");
  /* Year, month, day, hour, minute and second, then the microseconds over the last two halfwords.
     The month is put right before the second is spoiled, so each check sees a single bad field. */
  u16 date[8] = {2023, 13, 1, 0, 0, 0, 0, 0};
  say("month 13 %d\n", sceRtcCheckValid(date));
  date[1] = 1;
  date[5] = 60;
  say("second 60 %d\n", sceRtcCheckValid(date));
  /* The order makes the states: the slot is free, then taken, then released, then empty for the
     second release. */
  say("register %X\n", sceKernelRegisterSubIntrHandler(30, 2, (void*)idle_entry, 0));
  say("register again %X\n", sceKernelRegisterSubIntrHandler(30, 2, (void*)idle_entry, 0));
  say("release %X\n", sceKernelReleaseSubIntrHandler(30, 2));
  say("release empty %X\n", sceKernelReleaseSubIntrHandler(30, 2));
  say("sub 16 %X\n", sceKernelRegisterSubIntrHandler(30, 16, (void*)idle_entry, 0));
  say("writeback negative %X\n", sceKernelDcacheWritebackRange(buffer, 0x80000000));
  /* 0x08900004 lies 4 bytes past a 64-byte cache line boundary while the length is one whole line,
     so only the address is at fault. */
  say("invalidate unaligned %X\n", sceKernelDcacheInvalidateRange((void*)0x08900004, 64));
  /* Aligned this time, but 0x7FFFFFC0 + 64 is exactly 0x80000000, so the range ends right at the
     top of the lower half of the address space. */
  say("invalidate to the top %X\n", sceKernelDcacheInvalidateRange((void*)0x7FFFFFC0, 64));
  say("time into a bad pointer %X\n", sceKernelLibcTime((u32*)0xDEADBEEF));
}

int main(void) {
  threads();
  status_records();
  objects();
  pools();
  memory_blocks();
  files();
  clock_and_interrupts();
  say("== end\n");
  return 0;
}
