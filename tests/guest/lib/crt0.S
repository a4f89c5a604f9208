/*
 * Start code of every guest program.
 *
 * The kernel starts the main module's first thread at the ELF entry with
 * a0 = length of the argument block and a1 = its guest address, and with a
 * stack. _start hands both to main and ends the game when main returns.
 * _module_start is the entry of the relocatable (PRX) form: a module start
 * function, which returns main's result to whoever started the module.
 */
#include "psp.h"

IMPORT_MODULE("LoadExecForUser");
IMPORT_FUNC("LoadExecForUser", sceKernelExitGame);

	.set	noreorder
	.set	noat

	.section .text.start, "ax", @progbits
	.align	2
	.globl	_start
	.type	_start, @function
	.ent	_start
_start:
	addiu	$sp, $sp, -16
	jal	main
	nop
	jal	sceKernelExitGame
	nop
1:	b	1b
	nop
	.end	_start
	.size	_start, . - _start

	.align	2
	.globl	_module_start
	.type	_module_start, @function
	.ent	_module_start
_module_start:
	addiu	$sp, $sp, -16
	sw	$ra, 12($sp)
	jal	main
	nop
	lw	$ra, 12($sp)
	jr	$ra
	addiu	$sp, $sp, 16
	.end	_module_start
	.size	_module_start, . - _module_start
