/*
 * Leaf routines that exercise the VFPU, hand-encoded: the tool chain's
 * assembler has no VFPU. Each takes its operands through a0 (and an output
 * pointer in a1 where it has one) and returns its result in v0.
 *
 * The routines live in a read-only data section rather than in .text: they
 * run from guest memory all the same, and the kit's instruction check, which
 * knows only the integer and FPU set, never disassembles them.
 */

/* Size suffixes. */
#define S 0x0000
#define P 0x0080
#define T 0x8000
#define Q 0x8080

/* Three-register forms: opcodes 24, 25, 27 and 60, operation in bits 23-25. */
.macro vop3 opcode, op, size, vd, vs, vt
	.word (\opcode << 26) | (\op << 23) | (\vt << 16) | (\vs << 8) | \vd | \size
.endm
/* Opcode 52: group in bits 21-25, function in bits 16-20. */
.macro vop4 group, function, size, vd, vs
	.word (52 << 26) | (\group << 21) | (\function << 16) | (\vs << 8) | \vd | \size
.endm
.macro lv_q vt, offset, base
	.word (54 << 26) | (\base << 21) | ((\vt & 31) << 16) | (\offset & 0xFFFC) | ((\vt >> 5) & 1)
.endm
.macro lv_s vt, offset, base
	.word (50 << 26) | (\base << 21) | ((\vt & 31) << 16) | (\offset & 0xFFFC) | ((\vt >> 5) & 3)
.endm
.macro sv_s vt, offset, base
	.word (58 << 26) | (\base << 21) | ((\vt & 31) << 16) | (\offset & 0xFFFC) | ((\vt >> 5) & 3)
.endm
/* mfv rt, x: x 0-127 a VFPU register, 128-143 a control register. */
.macro mfv rt, x
	.word (18 << 26) | (3 << 21) | (\rt << 16) | \x
.endm
/* bvt cc, label */
.macro bvt cc, label
	.word (18 << 26) | (8 << 21) | (((\cc << 2) | 1) << 16) | ((((\label - .) >> 2) - 1) & 0xFFFF)
.endm
.macro vpfxt value
	.word (55 << 26) | (1 << 24) | \value
.endm

/* Register numbers (matrix 0 columns, singles of row 0). */
#define C000 0
#define C010 1
#define C020 2
#define C030 3
#define M000 0
#define M100 4
#define M200 8
#define M300 12

#define V0 2
#define V1 3
#define A0 4
#define A1 5

	.set	noreorder
	.set	noat
	.section .rodata.vfpu_code, "a", @progbits
	.align	4

	.globl	vfpu_add
vfpu_add:	/* lane 0 of vadd.q */
	lv_q	C000, 0, A0
	lv_q	C010, 16, A0
	vop3	24, 0, Q, C020, C000, C010	/* vadd.q C020, C000, C010 */
	mfv	V0, 2				/* S020 */
	jr	$ra
	nop

	.globl	vfpu_dot
vfpu_dot:
	lv_q	C000, 0, A0
	lv_q	C010, 16, A0
	vop3	25, 1, Q, 3, C000, C010		/* vdot.q S030, C000, C010 */
	mfv	V0, 3
	jr	$ra
	nop

	.globl	vfpu_hdp
vfpu_hdp:
	lv_q	C000, 0, A0
	lv_q	C010, 16, A0
	vop3	25, 4, Q, 3, C000, C010		/* vhdp.q S030, C000, C010 */
	mfv	V0, 3
	jr	$ra
	nop

	.globl	vfpu_avg
vfpu_avg:
	lv_q	C000, 0, A0
	vop4	2, 7, Q, 3, C000		/* vavg.q S030, C000 */
	mfv	V0, 3
	jr	$ra
	nop

	.globl	vfpu_cmp
vfpu_cmp:	/* the condition register after vcmp.q LT */
	lv_q	C000, 0, A0
	lv_q	C010, 16, A0
	vop3	27, 0, Q, 2, C000, C010		/* vcmp.q LT, C000, C010 */
	mfv	V0, 131				/* control register 3 */
	jr	$ra
	nop

	.globl	vfpu_branch
vfpu_branch:	/* 1 when bvt on condition bit 4 (any lane) branches */
	lv_q	C000, 0, A0
	lv_q	C010, 16, A0
	vop3	27, 0, Q, 2, C000, C010		/* vcmp.q LT, C000, C010 */
	bvt	4, 1f
	addiu	$v0, $zero, 0
	jr	$ra
	nop
1:	addiu	$v0, $zero, 1
	jr	$ra
	nop

	.globl	vfpu_f2in
vfpu_f2in:
	lv_s	0, 0, A0			/* S000 */
	vop4	16, 0, S, 1, 0			/* vf2in.s S010, S000, 0 */
	mfv	V0, 1
	jr	$ra
	nop

	.globl	vfpu_f2h
vfpu_f2h:
	lv_q	C000, 0, A0
	vop4	1, 18, P, 4, C000		/* vf2h.p S100, C000 */
	mfv	V0, 4
	jr	$ra
	nop

	.globl	vfpu_cst
vfpu_cst:
	vop4	3, 4, S, 0, 0			/* vcst.s S000, 2/sqrt(pi) */
	mfv	V0, 0
	jr	$ra
	nop

	.globl	vfpu_mmul
vfpu_mmul:	/* a1[0]: (identity x M000)[0][2]; a1[1]: (M000 x identity)[0][2] */
	lv_q	C000, 0, A0
	lv_q	C010, 16, A0
	lv_q	C020, 32, A0
	lv_q	C030, 48, A0
	.word	(60 << 26) | (7 << 23) | (3 << 16) | M100 | Q	/* vmidt.q M100 */
	vop3	60, 0, Q, M200, M100, M000	/* vmmul.q M200, M100, M000 */
	vop3	60, 0, Q, M300, M000, M100	/* vmmul.q M300, M000, M100 */
	sv_s	0x48, 0, A1			/* M200 vector 0, element 2 */
	sv_s	0x4C, 4, A1			/* M300 vector 0, element 2 */
	jr	$ra
	nop

	.globl	vfpu_i2c
vfpu_i2c:	/* an extra instruction, run by the same service as for recompiled code */
	lv_q	C000, 0, A0
	vop4	1, 29, Q, 1, C000		/* vi2c.q S010, C000 */
	mfv	V0, 1
	jr	$ra
	nop

	.globl	vfpu_prefix
vfpu_prefix:	/* 0 + the T prefix constant 3 */
	vop4	0, 6, S, 0, 0			/* vzero.s S000 */
	vpfxt	0x11E4				/* lane 0: constant, abs bank, swizzle 0 = 3 */
	vop3	24, 0, S, 1, 0, 0		/* vadd.s S010, S000, S000 */
	mfv	V0, 1
	jr	$ra
	nop

	.globl	vfpu_t5551
vfpu_t5551:	/* a colour packed to 5:5:5:1 */
	lv_s	0, 0, A0			/* S000 */
	vop4	2, 26, S, 1, 0			/* vt5551.s S010, S000 */
	mfv	V0, 1
	jr	$ra
	nop
