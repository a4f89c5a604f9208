/*
 * For assembly sources of the kit. The system functions take their fifth to
 * eighth arguments in t0-t3, while the kit's C code (o32) passes them on the
 * stack after the 16-byte home area of a0-a3.
 *
 *   STACK_ARGS_TO_T name, stub[, count]
 *
 * makes an entry `name` that loads the first count (1 to 4, default 2) of
 * those stack arguments into t0, t1, t2 and t3 and goes on to the import
 * stub, which returns straight to the C caller. Declare the entry in C with
 * the full argument list, e.g. for a seven-argument import:
 *
 *   STACK_ARGS_TO_T set_adsr, __sceSasSetADSR, 3
 *   int set_adsr(void* core, int voice, int flags, int a, int d, int s, int r);
 */
#ifndef GUEST_STACK_ARGS_H
#define GUEST_STACK_ARGS_H

	.macro	STACK_ARGS_TO_T name, stub, count=2
	.if	(\count < 1) || (\count > 4)
	.error	"STACK_ARGS_TO_T takes 1 to 4 stack arguments"
	.endif
	.text
	.align	2
	.globl	\name
	.type	\name, @function
	.ent	\name
\name:
	lw	$t0, 16($sp)
	.if	\count >= 2
	lw	$t1, 20($sp)
	.endif
	.if	\count >= 3
	lw	$t2, 24($sp)
	.endif
	.if	\count >= 4
	lw	$t3, 28($sp)
	.endif
	j	\stub
	nop
	.end	\name
	.size	\name, . - \name
	.endm

#endif
