/* The physical address map: the edges of RAM and of each device, addresses that alias nothing,
 * and frames reached through the TLB. A data access outside the map is a bus error (DBE), a
 * fetch an instruction bus error (IBE).
 * @log: (?i)bus error
 */
#include "support.h"

/* LOAD op, address, code, "name": one load (see TRY) */
	.macro	LOAD op, address, code, name
	li	$s1, \address
	TRY	\code, "\name", \op $s2, 0($s1)
	.endm

/* FETCH address, "name": a jump there gives IBE with EPC = the address */
	.macro	FETCH address, name
	li	$s1, \address
	ARM_EXC	8f
	jr	$s1
	nop
8:	REC	$s6, REC_CAUSE
	CHECKM	$s6, CAUSE_EXC_MASK | CAUSE_BD, EXC(EXC_IBE), "\name: IBE"
	REC	$s6, REC_EPC
	CHECK	$s6, \address, "\name: EPC"
	.endm

	.text
	.globl	test_main
test_main:
	move	$s7, $ra
	LOAD	lw, 0xA0FFEFFC, -1, "last RAM word"
	LOAD	lw, 0xA0FFF000, EXC_DBE, "first word after RAM"
	LOAD	lw, 0x80FFF000, EXC_DBE, "first word after RAM through KSEG0"
	LOAD	lw, 0xA1000000, EXC_DBE, "16 MiB"
	LOAD	lbu, 0xAA008680 + 0x18, -1, "UART modem status"
	LOAD	lbu, 0xAA0086A0, EXC_DBE, "just after the UART"
	LOAD	lbu, 0xAA00867C, EXC_DBE, "just before the UART"
	LOAD	lbu, 0xAA00A043, -1, "button register B"
	LOAD	lbu, 0xAA00A044, EXC_DBE, "just after the buttons"
	LOAD	lbu, 0xAA00A041, EXC_DBE, "just before the buttons"
	LOAD	lw, 0xAA227FFC, -1, "last panel word"
	LOAD	lw, 0xAA228000, EXC_DBE, "just after the panel"
	LOAD	lw, 0xBA200000, EXC_DBE, "panel address + 0x10000000"
	LOAD	lhu, 0xAB000014, -1, "clock-speed register"
	LOAD	lw, 0xAC000000, EXC_DBE, "nothing at 0x0C000000"
	FETCH	0xA2000000, "fetch from 0x02000000"

	/* through the TLB: a frame beyond RAM, and the panel's KSEG1 address used as physical */
	li	$a0, 3
	li	$a1, 0x00600000
	li	$a2, PTE(0x02000000, PTE_V | PTE_D | PTE_CACHED | PTE_G)
	li	$a3, PTE(0xAA200000, PTE_V | PTE_D | PTE_G | 0x10)
	jal	tlb_set
	nop
	li	$a0, 4
	li	$a1, 0x00800000
	li	$a2, PTE(0x0A200000, PTE_V | PTE_D | PTE_G | 0x10)
	jal	tlb_set
	move	$a3, $zero
	LOAD	lw, 0x00600000, EXC_DBE, "mapped frame beyond RAM"
	LOAD	lw, 0x00601000, EXC_DBE, "mapped frame at physical 0xAA200000"
	LOAD	lw, 0x00800000, -1, "mapped frame at the panel"
	jr	$s7
	nop
