/*
 * The system functions take their fifth and sixth arguments in t0 and t1,
 * while the kit's C code (o32) passes them on the stack after the 16-byte
 * home area of a0-a3. These entries load t0 and t1 from there and go on to
 * the import stub, which returns straight to the C caller.
 */
#include "psp.h"

IMPORT_MODULE("ThreadManForUser")
IMPORT_FUNC("ThreadManForUser", sceKernelCreateThread)
IMPORT_FUNC("ThreadManForUser", sceKernelCreateSema)
IMPORT_FUNC("ThreadManForUser", sceKernelWaitEventFlag)
IMPORT_FUNC("ThreadManForUser", sceKernelWaitEventFlagCB)
IMPORT_FUNC("ThreadManForUser", sceKernelCreateLwMutex)
IMPORT_FUNC("ThreadManForUser", sceKernelCreateMsgPipe)
IMPORT_FUNC("ThreadManForUser", sceKernelSendMsgPipe)
IMPORT_FUNC("ThreadManForUser", sceKernelSendMsgPipeCB)
IMPORT_FUNC("ThreadManForUser", sceKernelTrySendMsgPipe)
IMPORT_FUNC("ThreadManForUser", sceKernelReceiveMsgPipe)
IMPORT_FUNC("ThreadManForUser", sceKernelReceiveMsgPipeCB)
IMPORT_FUNC("ThreadManForUser", sceKernelCreateFpl)
IMPORT_FUNC("ThreadManForUser", sceKernelCreateVpl)
IMPORT_MODULE("SysMemUserForUser")
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf)

	.set	noreorder

	.macro	STACK_ARGS_TO_T name, stub
	.text
	.align	2
	.globl	\name
	.type	\name, @function
	.ent	\name
\name:
	lw	$t0, 16($sp)
	lw	$t1, 20($sp)
	j	\stub
	nop
	.end	\name
	.size	\name, . - \name
	.endm

	STACK_ARGS_TO_T create_thread, sceKernelCreateThread
	STACK_ARGS_TO_T create_sema, sceKernelCreateSema
	STACK_ARGS_TO_T wait_event_flag, sceKernelWaitEventFlag
	STACK_ARGS_TO_T wait_event_flag_cb, sceKernelWaitEventFlagCB
	STACK_ARGS_TO_T create_lw_mutex, sceKernelCreateLwMutex
	STACK_ARGS_TO_T create_msg_pipe, sceKernelCreateMsgPipe
	STACK_ARGS_TO_T send_msg_pipe, sceKernelSendMsgPipe
	STACK_ARGS_TO_T send_msg_pipe_cb, sceKernelSendMsgPipeCB
	STACK_ARGS_TO_T try_send_msg_pipe, sceKernelTrySendMsgPipe
	STACK_ARGS_TO_T receive_msg_pipe, sceKernelReceiveMsgPipe
	STACK_ARGS_TO_T receive_msg_pipe_cb, sceKernelReceiveMsgPipeCB
	STACK_ARGS_TO_T create_fpl, sceKernelCreateFpl
	STACK_ARGS_TO_T create_vpl, sceKernelCreateVpl
	STACK_ARGS_TO_T say, sceKernelPrintf
