/*
 * The system functions take their fifth to eighth arguments in t0-t3, while
 * the kit's C code (o32) passes them on the stack after the 16-byte home
 * area of a0-a3. These entries load t0 and t1 from there and go on to the
 * import stub, which returns straight to the C caller.
 */
#include "psp.h"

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
	STACK_ARGS_TO_T set_vtimer_handler_wide, sceKernelSetVTimerHandlerWide
