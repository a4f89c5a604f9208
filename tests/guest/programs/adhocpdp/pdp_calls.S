/* Entries for the datagram functions that take more than four arguments (see
 * stack_args.h). */
#include "psp.h"
#include "stack_args.h"

IMPORT_MODULE("sceNetAdhoc")
IMPORT_FUNC("sceNetAdhoc", sceNetAdhocPdpSend)
IMPORT_FUNC("sceNetAdhoc", sceNetAdhocPdpRecv)

	.set	noreorder

	STACK_ARGS_TO_T pdp_send, sceNetAdhocPdpSend, 3
	STACK_ARGS_TO_T pdp_recv, sceNetAdhocPdpRecv, 3
