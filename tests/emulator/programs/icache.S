/* Instruction-cache staleness. A routine in RAM returns a number; its first instruction is then
 * rewritten. With --strict-icache the old instruction keeps running until an instruction-cache
 * invalidate covers its line (hit, or index with another address of the same index); without it,
 * memory is coherent.
 * @strict: no
 * @variant: strict -DSTRICT=1 -- --strict-icache
 * @variant: coherent -DSTRICT=0
 */
#include "support.h"

#define LI_V0(n)	(0x24020000 | (n))	/* addiu v0, zero, n */
#if STRICT
#define OLD(old, new)	old
#else
#define OLD(old, new)	new
#endif

/* PATCH n: store "li v0, n" over the routine's first instruction */
	.macro	PATCH n
	li	$t0, LI_V0(\n)
	sw	$t0, 0($s0)
	.endm

	.macro	CALL_CHECK want, name
	jalr	$s0
	li	$v0, 0
	CHECK	$v0, \want, "\name"
	.endm

	.text
	.globl	test_main
test_main:
	move	$s7, $ra
	la	$s0, routine
	CALL_CHECK 1, "the routine runs"
	PATCH	2
	CALL_CHECK OLD(1, 2), "rewritten, no invalidate"
	cache	HIT_INVALIDATE_I, 16($s0)
	CALL_CHECK OLD(1, 2), "rewritten, the next line invalidated"
	cache	HIT_WRITEBACK_INV_D, 0($s0)
	CALL_CHECK OLD(1, 2), "rewritten, data cache written back"
	cache	HIT_INVALIDATE_I, 0($s0)
	CALL_CHECK 2, "Hit_Invalidate_I takes the new instruction"
	PATCH	3
	CALL_CHECK OLD(2, 3), "rewritten again, no invalidate"
	li	$t0, 0x3FF0			/* same index, other tag: 16 KiB away */
	and	$t0, $s0, $t0
	li	$t1, 0x80004000
	or	$t0, $t0, $t1
	beq	$t0, $s0, 1f
	nop
	cache	INDEX_INVALIDATE_I, 0($t0)
	b	2f
	nop
1:	cache	INDEX_INVALIDATE_I, 0x4000($t0)
2:	CALL_CHECK 3, "Index_Invalidate_I of the same index takes the new instruction"
	jr	$s7
	nop

	.data
	.align	4
routine:
	li	$v0, 1
	jr	$ra
	nop
	nop
	.space	16				/* the next line */
