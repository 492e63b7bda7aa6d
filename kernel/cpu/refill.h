/*
 * The TLB refill handler's body as assembler macros, shared by tlbex.S (this device's refill)
 * and other/r4600.S (the R4600's and the Nevada's). Include inside .set noreorder and noat.
 *
 * The generic refill (the VR41xx's): Context holds the virtual page-pair number from bit 4 in
 * 1 KiB units, so (Context >> 3) & 0xff8 is the byte offset of the even entry of the pair in
 * its page table. The R4600 and Nevada count in 4 KiB units (shift 1) and want more hazard
 * padding. The includer has <asm/pgtable-bits.h>.
 */
	/* k1 = the page table of BadVAddr's 4 MiB in pgd_current's directory. */
	.macro	table_of_badvaddr
	mfc0	k0, CP0_BADVADDR
	lui	k1, %hi(pgd_current)
	lw	k1, %lo(pgd_current)(k1)
	srl	k0, k0, 22
	sll	k0, k0, 2
	addu	k1, k1, k0
	lw	k1, 0(k1)
	.endm

	.macro	refill shift, pad
	table_of_badvaddr
	mfc0	k0, CP0_CONTEXT
	nop
	srl	k0, k0, \shift
	andi	k0, k0, 0xff8
	addu	k1, k1, k0
	lw	k0, 0(k1)			/* even entry */
	lw	k1, 4(k1)			/* odd entry */
	.rept	\pad
	nop
	.endr
	srl	k0, k0, _PTE_ENTRYLO_SHIFT
	mtc0	k0, CP0_ENTRYLO0
	srl	k1, k1, _PTE_ENTRYLO_SHIFT
	mtc0	k1, CP0_ENTRYLO1
	nop
	.rept	\pad
	nop
	.endr
	tlbwr
	nop
	nop
	nop
	.rept	\pad
	nop
	.endr
	ERET
	.endm
