/* Entries for the system functions that take more than four arguments
 * (see stack_args.h). */
#include "psp.h"
#include "stack_args.h"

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
