/* Entries for the stream functions that take more than four arguments (see
 * stack_args.h). */
#include "psp.h"
#include "stack_args.h"

IMPORT_MODULE("sceNetAdhoc")
IMPORT_FUNC("sceNetAdhoc", sceNetAdhocPtpOpen)
IMPORT_FUNC("sceNetAdhoc", sceNetAdhocPtpListen)
IMPORT_FUNC("sceNetAdhoc", sceNetAdhocPtpAccept)
IMPORT_FUNC("sceNetAdhoc", sceNetAdhocPtpSend)
IMPORT_FUNC("sceNetAdhoc", sceNetAdhocPtpRecv)

	.set	noreorder

	STACK_ARGS_TO_T ptp_open, sceNetAdhocPtpOpen, 4
	STACK_ARGS_TO_T ptp_listen, sceNetAdhocPtpListen, 3
	STACK_ARGS_TO_T ptp_accept, sceNetAdhocPtpAccept, 1
	STACK_ARGS_TO_T ptp_send, sceNetAdhocPtpSend, 1
	STACK_ARGS_TO_T ptp_recv, sceNetAdhocPtpRecv, 1
