/*
 * Stand-ins that let a guest program's objects run as a static MIPS Linux
 * program under qemu-mipsel, to compare its results with the host build of
 * the same source: start code, sceIoWrite as the write system call and
 * sceKernelExitGame as exit. Not part of any PSP program.
 */
	.set	noreorder

	.text
	.align	2
	.globl	__start
	.type	__start, @function
__start:
	move	$a0, $zero
	move	$a1, $zero
	jal	main
	addiu	$sp, $sp, -16
	move	$a0, $v0
	li	$v0, 4001	/* exit */
	syscall
1:	b	1b
	nop
	.size	__start, . - __start

	.globl	sceIoWrite
	.type	sceIoWrite, @function
sceIoWrite:
	li	$v0, 4004	/* write */
	syscall
	jr	$ra
	nop
	.size	sceIoWrite, . - sceIoWrite

	.globl	sceKernelExitGame
	.type	sceKernelExitGame, @function
sceKernelExitGame:
	move	$a0, $zero
	li	$v0, 4001	/* exit */
	syscall
	.size	sceKernelExitGame, . - sceKernelExitGame
