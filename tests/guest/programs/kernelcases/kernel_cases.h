/*
 * Shared by the kernel case programs (schedtest, waittest, cbtest): the
 * system functions they call, the calls.S entries for those with more than
 * four arguments, and small helpers that print through sceKernelPrintf. Each
 * case begins with a line "== <case>" and prints one line per step, so the
 * test can compare each case on its own.
 */
#ifndef FARROW_KERNEL_CASES_H
#define FARROW_KERNEL_CASES_H

#include "psp.h"

typedef int (*ThreadEntry)(u32 args_length, void* args);
typedef int (*CallbackFunction)(int count, int argument, void* common);

/* calls.S */
/* sceKernelPrintf with up to five arguments after the format. */
int say(const char* format, ...);
int create_thread(const char* name, ThreadEntry entry, int priority, int stack_size, u32 attributes, void* options);
int create_sema(const char* name, u32 attributes, int initial, int maximum, void* options);
int wait_event_flag(int uid, u32 pattern, u32 mode, u32* out_bits, u32* timeout);
int wait_event_flag_cb(int uid, u32 pattern, u32 mode, u32* out_bits, u32* timeout);
int create_lw_mutex(u32* work_area, const char* name, u32 attributes, int initial, void* options);
int create_msg_pipe(const char* name, int partition, u32 attributes, u32 size, void* options);
int send_msg_pipe(int uid, const void* message, u32 size, int wait_mode, u32* result, u32* timeout);
int send_msg_pipe_cb(int uid, const void* message, u32 size, int wait_mode, u32* result, u32* timeout);
int try_send_msg_pipe(int uid, const void* message, u32 size, int wait_mode, u32* result);
int receive_msg_pipe(int uid, void* buffer, u32 size, int wait_mode, u32* result, u32* timeout);
int receive_msg_pipe_cb(int uid, void* buffer, u32 size, int wait_mode, u32* result, u32* timeout);
int create_fpl(const char* name, int partition, u32 attributes, u32 block_size, u32 blocks, void* options);
int create_vpl(const char* name, int partition, u32 attributes, u32 size, void* options);

/* ThreadManForUser and Kernel_Library */
int sceKernelStartThread(int uid, u32 args_length, const void* args);
int sceKernelDeleteThread(int uid);
int sceKernelExitThread(int status);
int sceKernelTerminateThread(int uid);
int sceKernelTerminateDeleteThread(int uid);
int sceKernelGetThreadId(void);
int sceKernelChangeThreadPriority(int uid, int priority);
int sceKernelWaitThreadEnd(int uid, u32* timeout);
int sceKernelWaitThreadEndCB(int uid, u32* timeout);
int sceKernelSleepThread(void);
int sceKernelSleepThreadCB(void);
int sceKernelWakeupThread(int uid);
int sceKernelDelayThread(u32 microseconds);
int sceKernelDelayThreadCB(u32 microseconds);
int sceKernelSuspendDispatchThread(void);
int sceKernelResumeDispatchThread(int state);
int sceKernelCheckCallback(void);
u32 sceKernelGetSystemTimeLow(void);
int sceKernelCpuSuspendIntr(void);
int sceKernelCpuResumeIntr(int state);
int sceKernelDeleteSema(int uid);
int sceKernelSignalSema(int uid, int count);
int sceKernelWaitSema(int uid, int count, u32* timeout);
int sceKernelWaitSemaCB(int uid, int count, u32* timeout);
int sceKernelPollSema(int uid, int count);
int sceKernelCancelSema(int uid, int count, int* waiting);
int sceKernelCreateEventFlag(const char* name, u32 attributes, u32 bits, void* options);
int sceKernelDeleteEventFlag(int uid);
int sceKernelSetEventFlag(int uid, u32 bits);
int sceKernelCreateMutex(const char* name, u32 attributes, int initial, void* options);
int sceKernelDeleteMutex(int uid);
int sceKernelLockMutex(int uid, int count, u32* timeout);
int sceKernelUnlockMutex(int uid, int count);
int sceKernelDeleteLwMutex(u32* work_area);
int sceKernelLockLwMutex(u32* work_area, int count, u32* timeout);
int sceKernelLockLwMutexCB(u32* work_area, int count, u32* timeout);
int sceKernelUnlockLwMutex(u32* work_area, int count);
int sceKernelCreateMbx(const char* name, u32 attributes, void* options);
int sceKernelDeleteMbx(int uid);
int sceKernelSendMbx(int uid, void* message);
int sceKernelReceiveMbxCB(int uid, void** message, u32* timeout);
int sceKernelDeleteMsgPipe(int uid);
int sceKernelCancelMsgPipe(int uid, int* senders, int* receivers);
int sceKernelDeleteFpl(int uid);
int sceKernelAllocateFpl(int uid, void** block, u32* timeout);
int sceKernelAllocateFplCB(int uid, void** block, u32* timeout);
int sceKernelTryAllocateFpl(int uid, void** block);
int sceKernelFreeFpl(int uid, void* block);
int sceKernelCancelFpl(int uid, int* waiting);
int sceKernelReferFplStatus(int uid, u32* record);
int sceKernelDeleteVpl(int uid);
int sceKernelAllocateVpl(int uid, u32 size, void** block, u32* timeout);
int sceKernelAllocateVplCB(int uid, u32 size, void** block, u32* timeout);
int sceKernelTryAllocateVpl(int uid, u32 size, void** block);
int sceKernelFreeVpl(int uid, void* block);
int sceKernelCancelVpl(int uid, int* waiting);
int sceKernelCreateCallback(const char* name, CallbackFunction function, void* argument);
int sceKernelDeleteCallback(int uid);

/* Error codes the programs print by name. */
#define CANNOT_WAIT 0x800201A7
#define WAIT_TIMEOUT 0x800201A8
#define WAIT_CANCELED 0x800201A9
#define WAIT_DELETED 0x800201B5

/* common.c */
/* "== <name>": the start of a case. */
void begin_case(const char* name);
/* "== <what> <kind>": the start of a case about one kind of wait. */
void begin_kind_case(const char* what, const char* kind);
/* Creates a thread with a 16 KiB stack and starts it without an argument. */
int spawn(const char* name, ThreadEntry entry, int priority);
/* Waits for the thread's end, then deletes it. */
void finish(int uid);
/* The virtual clock in microseconds since begin_case. */
u32 case_clock(void);

#endif
