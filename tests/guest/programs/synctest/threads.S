/*
 * create_thread(name, entry, priority, stack_size): sceKernelCreateThread
 * with attributes 0 and no option record. The system takes its fifth and
 * sixth arguments in t0 and t1, where the C calling convention would put
 * them on the stack.
 */
#include "psp.h"

IMPORT_MODULE("ThreadManForUser")
IMPORT_FUNC("ThreadManForUser", sceKernelCreateThread)

	.set	noreorder

	.text
	.align	2
	.globl	create_thread
	.type	create_thread, @function
	.ent	create_thread
create_thread:
	move	$t0, $zero
	j	sceKernelCreateThread
	move	$t1, $zero
	.end	create_thread
	.size	create_thread, . - create_thread
