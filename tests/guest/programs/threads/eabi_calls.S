/* Entries for the system functions that take more than four arguments
 * (see stack_args.h). */
#include "psp.h"
#include "stack_args.h"

	.set	noreorder

	STACK_ARGS_TO_T create_thread, sceKernelCreateThread
	STACK_ARGS_TO_T set_vtimer_handler_wide, sceKernelSetVTimerHandlerWide
