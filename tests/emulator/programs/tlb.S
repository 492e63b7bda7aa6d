/* The TLB: probe, read, write, Random and Wired, translation of even and odd pages, ASIDs and the
 * global bit, and the TLB exceptions with their vectors, BadVAddr, Context and EntryHi. */
#include "support.h"

#define PTEBASE		0xA4000000
#define VA_MAPPED	0x00400000	/* entry 7: ASID 5, even page -> page_a, odd page -> page_b */
#define VA_GLOBAL	0x00600000	/* entry 8: global, even page clean (D = 0) -> page_c */
#define VA_INVALID	0x00800000	/* entry 9: global, both pages invalid */
#define VA_NONE		0x00A00000	/* no entry */

/* TLBEXC vector, code, badvaddr, "name": the exception just taken. */
	.macro	TLBEXC vector, code, badvaddr, name
	REC	$s6, REC_TAKEN
	CHECK	$s6, 1, "\name: taken once"
	REC	$s6, REC_VECTOR
	CHECK	$s6, \vector, "\name: vector"
	REC	$s6, REC_CAUSE
	CHECKM	$s6, CAUSE_EXC_MASK, EXC(\code), "\name: code"
	REC	$s6, REC_BADVADDR
	CHECK	$s6, \badvaddr, "\name: BadVAddr"
	REC	$s6, REC_CONTEXT
	CHECK	$s6, PTEBASE | (((\badvaddr) >> 11) << 4), "\name: Context"
	.endm

/* TLBTRY vector, code, base, offset, "name", op, first: `op first, offset(base)` takes that TLB
 * exception */
	.macro	TLBTRY vector, code, base, offset, name, op, first
	ARM_EXC	1f
	li	$t0, \base
	\op	\first, \offset($t0)
1:	TLBEXC	\vector, \code, (\base + \offset), "\name"
	.endm

	.text
	.globl	test_main
test_main:
	move	$s7, $ra

	/* --- Random and Wired --- */
	mfc0	$s0, C0_RANDOM
	CHECK_RANGE $s0, 0, 31, "Random within [0, 31] with Wired = 0"
	li	$s0, 0
1:	sll	$a1, $s0, 13			/* entries 0-11 carry a marker in EntryLo0 */
	li	$t0, 0x80000000
	or	$a1, $a1, $t0
	sll	$a2, $s0, 6
	move	$a0, $s0
	jal	tlb_set
	move	$a3, $zero
	addiu	$s0, $s0, 1
	sltiu	$t0, $s0, 12
	bnez	$t0, 1b
	nop
	li	$t0, 12
	mtc0	$t0, C0_WIRED
	mfc0	$s0, C0_RANDOM
	CHECK	$s0, 31, "a write to Wired sets Random to 31"
	li	$s0, 64				/* 64 x tlbwr, recording Random's range */
	li	$s1, 31				/* minimum */
	li	$s2, 0				/* maximum */
	li	$s3, 0x90000000
1:	mfc0	$t0, C0_RANDOM
	sltu	$t1, $t0, $s1
	beqz	$t1, 2f
	nop
	move	$s1, $t0
2:	sltu	$t1, $s2, $t0
	beqz	$t1, 3f
	nop
	move	$s2, $t0
3:	mtc0	$s3, C0_ENTRYHI
	mtc0	$zero, C0_ENTRYLO0
	mtc0	$zero, C0_ENTRYLO1
	nop
	tlbwr
	addiu	$s3, $s3, 0x2000
	addiu	$s0, $s0, -1
	bnez	$s0, 1b
	nop
	xor	$s3, $s1, $s2
	sltu	$s3, $zero, $s3
	CHECK	$s3, 1, "Random takes more than one value"
	CHECK_RANGE $s1, 12, 31, "Random never below Wired (its minimum)"
	CHECK_RANGE $s2, 12, 31, "Random never above 31 (its maximum)"
	li	$s0, 0				/* the wired entries kept their markers */
	li	$s1, 0
1:	mtc0	$s0, C0_INDEX
	nop
	tlbr
	nop
	mfc0	$t0, C0_ENTRYLO0
	sll	$t1, $s0, 6
	bne	$t0, $t1, 2f
	nop
	addiu	$s1, $s1, 1
2:	addiu	$s0, $s0, 1
	sltiu	$t0, $s0, 12
	bnez	$t0, 1b
	nop
	CHECK	$s1, 12, "tlbwr left the wired entries alone"
	jal	tlb_clear			/* also Wired = 0 */
	nop

	/* --- probe, write, read --- */
	li	$t0, PTEBASE
	SETC0	$t0, C0_CONTEXT
	li	$t0, VA_MAPPED | 5
	SETC0	$t0, C0_ENTRYHI
	tlbp
	nop
	mfc0	$s0, C0_INDEX
	CHECKM	$s0, 0x80000000, 0x80000000, "tlbp miss sets Index bit 31"
	li	$a0, 7
	li	$a1, VA_MAPPED | 5
	la	$t0, page_a
	li	$t1, 0x80000000
	subu	$s4, $t0, $t1			/* s4: physical address of page_a */
	srl	$a2, $s4, 4
	ori	$a2, $a2, PTE_V | PTE_D | PTE_CACHED | PTE_G
	addiu	$a3, $a2, 0x1000 >> 4		/* page_b follows page_a */
	jal	tlb_set
	xori	$a3, $a3, PTE_G			/* G only in EntryLo0: the entry is not global */
	li	$t0, VA_MAPPED | 5
	mtc0	$t0, C0_ENTRYHI
	nop
	tlbp
	nop
	mfc0	$s0, C0_INDEX
	CHECK	$s0, 7, "tlbp hit gives the index"
	li	$t0, 0xFFFFE0FF			/* scribble, then read entry 7 back */
	mtc0	$t0, C0_ENTRYHI
	mtc0	$t0, C0_ENTRYLO0
	mtc0	$t0, C0_ENTRYLO1
	mtc0	$zero, C0_PAGEMASK
	li	$t0, 7
	mtc0	$t0, C0_INDEX
	nop
	tlbr
	nop
	mfc0	$s0, C0_ENTRYHI
	CHECK	$s0, VA_MAPPED | 5, "tlbr EntryHi"
	mfc0	$s0, C0_PAGEMASK
	CHECK	$s0, PAGEMASK_4K, "tlbr PageMask 0x1800"
	srl	$s1, $s4, 4
	ori	$s1, $s1, PTE_V | PTE_D | PTE_CACHED
	mfc0	$s0, C0_ENTRYLO0
	CHECKR	$s0, $s1, "tlbr EntryLo0: G = G0 and G1 = 0"
	addiu	$s1, $s1, 0x1000 >> 4
	mfc0	$s0, C0_ENTRYLO1
	CHECKR	$s0, $s1, "tlbr EntryLo1"

	li	$a0, 8				/* entry 8: global, even page clean */
	li	$a1, VA_GLOBAL | 9
	addiu	$a2, $s4, 0x2000
	srl	$a2, $a2, 4
	ori	$a2, $a2, PTE_V | PTE_CACHED | PTE_G
	jal	tlb_set
	move	$a3, $a2
	li	$t0, 8
	mtc0	$t0, C0_INDEX
	nop
	tlbr
	nop
	mfc0	$s0, C0_ENTRYLO0
	mfc0	$s1, C0_ENTRYLO1
	and	$s0, $s0, $s1
	CHECKM	$s0, PTE_G, PTE_G, "tlbr returns G in both EntryLo of a global entry"
	li	$a0, 9				/* entry 9: global, invalid */
	li	$a1, VA_INVALID
	li	$a2, PTE_G
	jal	tlb_set
	li	$a3, PTE_G

	/* --- translation --- */
	li	$t0, 0x12345678
	la	$t1, page_a
	sw	$t0, 0x10($t1)
	li	$t0, 0xCAFEF00D
	sw	$t0, 0x1020($t1)		/* page_b */
	li	$t0, 0x600DF00D
	sw	$t0, 0x2030($t1)		/* page_c */
	li	$t0, 5
	SETC0	$t0, C0_ENTRYHI
	li	$t0, VA_MAPPED
	lw	$s0, 0x10($t0)
	CHECK	$s0, 0x12345678, "even page maps to its frame (frame numbers count 1 KiB)"
	li	$t0, VA_MAPPED
	lw	$s0, 0x1020($t0)
	CHECK	$s0, 0xCAFEF00D, "VA bit 12 selects the odd page"
	li	$t0, VA_MAPPED
	li	$t1, 0x55AA
	sw	$t1, 0x14($t0)
	la	$t1, page_a
	lw	$s0, 0x14($t1)
	CHECK	$s0, 0x55AA, "store through a dirty page"

	/* another ASID: the entry does not match -> refill vector, EntryHi keeps the ASID */
	li	$t0, 6
	SETC0	$t0, C0_ENTRYHI
	TLBTRY	0, EXC_TLBL, VA_MAPPED, 0x1abc, "load, ASID mismatch", lw, $s0
	REC	$s6, REC_ENTRYHI
	CHECK	$s6, VA_MAPPED | 6, "load, ASID mismatch: EntryHi = VPN2 and the ASID"
	li	$t0, VA_GLOBAL
	lw	$s0, 0x30($t0)
	CHECK	$s0, 0x600DF00D, "a global entry matches any ASID"

	TLBTRY	0x180, EXC_MOD, VA_GLOBAL, 0x34, "store to a clean page", sw, $zero
	REC	$s6, REC_ENTRYHI
	CHECK	$s6, VA_GLOBAL | 6, "store to a clean page: EntryHi"
	la	$t1, page_a
	lw	$s0, 0x2034($t1)
	CHECK	$s0, 0, "store to a clean page: memory unchanged"

	TLBTRY	0x180, EXC_TLBL, VA_INVALID, 0x40, "load from an invalid page", lw, $s0
	TLBTRY	0x180, EXC_TLBS, VA_INVALID, 0x1044, "store to an invalid page", sw, $zero
	TLBTRY	0, EXC_TLBS, VA_NONE, 0x7ff, "store, no entry", sb, $zero
	ARM_EXC	1f
	li	$t0, VA_NONE + 0x1000
	jr	$t0
	nop
1:	TLBEXC	0, EXC_TLBL, VA_NONE + 0x1000, "fetch, no entry"
	REC	$s6, REC_EPC
	CHECK	$s6, VA_NONE + 0x1000, "fetch, no entry: EPC"
	TLBTRY	0, EXC_TLBL, VA_NONE, 0x840, "hit cache operation, no entry", cache, HIT_INVALIDATE_D

	/* EXL = 1: a missing entry goes to the general vector */
	SET_STATUS ST_EXL
	TLBTRY	0x180, EXC_TLBL, VA_NONE, 0, "load, no entry, EXL = 1", lw, $s0
	jr	$s7
	nop

	.bss
	.align	12
page_a:	.space	4096
page_b:	.space	4096
page_c:	.space	4096
