/*
 * For assembly sources of the kit. The system functions take their fifth
 * and later arguments in t0-t3, while the kit's C code (o32) passes them on
 * the stack after the 16-byte home area of a0-a3. STACK_ARGS_TO_T name, stub
 * makes an entry `name` that loads t0 and t1 from there and goes on to the
 * import stub, which returns straight to the C caller.
 */
#ifndef GUEST_STACK_ARGS_H
#define GUEST_STACK_ARGS_H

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

#endif
