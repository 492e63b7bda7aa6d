/* User mode: address errors on kernel addresses, coprocessor-unusable for CP0 and COP1
 * instructions (also in a delay slot), system calls. User code runs from a TLB-mapped page. */
#include "support.h"

#define UVA_CODE	0x00400000	/* the .user page */
#define UVA_DATA	0x00401000	/* a data page */
#define UVA(n)		(UVA_CODE + 16 * (n))

/* USER code, ce, bd, snippet, epc, "name": run snippet in user mode; one exception with this
 * code, BD and EPC (and CE for coprocessor unusable), taken from user mode. */
	.macro	USER code, ce, bd, snippet, epc, name
	ARM_EXC	8f
	la	$a0, UVA(\snippet)
	jal	enter_user
	nop
8:	REC	$s6, REC_CAUSE
	.if	\code == EXC_CPU
	CHECKM	$s6, CAUSE_BD | CAUSE_CE_MASK | CAUSE_EXC_MASK, (\bd << 31) | CAUSE_CE(\ce) | EXC(\code), "\name: code, CE, BD"
	.else
	CHECKM	$s6, CAUSE_BD | CAUSE_EXC_MASK, (\bd << 31) | EXC(\code), "\name: code, BD"
	.endif
	REC	$s6, REC_EPC
	CHECK	$s6, \epc, "\name: EPC"
	REC	$s6, REC_STATUS
	CHECKM	$s6, 0x18, ST_KSU_USER, "\name: taken from user mode"
	.endm

/* user snippets, 16 bytes apart in the .user page: snippet n at UVA_CODE + 16 n */
#define U_SYSCALL	0
#define U_LOAD_KERNEL	1
#define U_STORE_KSEG1	2
#define U_JUMP_KERNEL	3
#define U_MFC0		4
#define U_MTC0		5
#define U_ERET		6
#define U_TLBWI		7
#define U_CACHE		8
#define U_MFC1		9
#define U_LWC1		10
#define U_SWC1_SLOT	11
#define U_LWC1_JR_SLOT	12
	.section .user, "ax"
	.align	12
user_page:
	.org	U_SYSCALL * 16
	syscall
	.org	U_LOAD_KERNEL * 16
	lw	$t0, 0($s0)
	.org	U_STORE_KSEG1 * 16
	sw	$t0, 0($s1)
	.org	U_JUMP_KERNEL * 16
	jr	$s0
	nop
	.org	U_MFC0 * 16
	mfc0	$t0, C0_STATUS
	syscall
	.org	U_MTC0 * 16
	mtc0	$zero, C0_STATUS
	.org	U_ERET * 16
	eret
	.org	U_TLBWI * 16
	tlbwi
	.org	U_CACHE * 16
	cache	HIT_INVALIDATE_D, 0($s2)
	.org	U_MFC1 * 16
	.word	0x44080000		/* mfc1 t0, $f0 */
	.org	U_LWC1 * 16
	.word	0xC6400000		/* lwc1 $f0, 0(s2) */
	.org	U_SWC1_SLOT * 16
	beq	$zero, $zero, user_page
	.word	0xE6400000		/* swc1 $f0, 0(s2) */
	.org	U_LWC1_JR_SLOT * 16
	jr	$s0
	.word	0xC6400000

	.text
	.globl	test_main
test_main:
	move	$s7, $ra
	li	$a0, 0
	li	$a1, UVA_CODE
	la	$t0, user_page
	li	$t1, 0x80000000
	subu	$t0, $t0, $t1
	srl	$a2, $t0, 4
	ori	$a2, $a2, PTE_V | PTE_CACHED | PTE_G
	la	$t0, user_data
	subu	$t0, $t0, $t1
	srl	$a3, $t0, 4
	jal	tlb_set
	ori	$a3, $a3, PTE_V | PTE_D | PTE_CACHED | PTE_G
	li	$s0, 0x80001000
	li	$s1, 0xA0001000
	li	$s2, UVA_DATA

	USER	EXC_SYS, 0, 0, U_SYSCALL, UVA(U_SYSCALL), "syscall"
	USER	EXC_ADEL, 0, 0, U_LOAD_KERNEL, UVA(U_LOAD_KERNEL), "load from KSEG0"
	REC	$s6, REC_BADVADDR
	CHECK	$s6, 0x80001000, "load from KSEG0: BadVAddr"
	USER	EXC_ADES, 0, 0, U_STORE_KSEG1, UVA(U_STORE_KSEG1), "store to KSEG1"
	REC	$s6, REC_BADVADDR
	CHECK	$s6, 0xA0001000, "store to KSEG1: BadVAddr"
	USER	EXC_ADEL, 0, 0, U_JUMP_KERNEL, 0x80001000, "fetch from KSEG0"
	REC	$s6, REC_BADVADDR
	CHECK	$s6, 0x80001000, "fetch from KSEG0: BadVAddr = PC"
	USER	EXC_CPU, 0, 0, U_MFC0, UVA(U_MFC0), "mfc0"
	USER	EXC_CPU, 0, 0, U_MTC0, UVA(U_MTC0), "mtc0"
	USER	EXC_CPU, 0, 0, U_ERET, UVA(U_ERET), "eret"
	USER	EXC_CPU, 0, 0, U_TLBWI, UVA(U_TLBWI), "tlbwi"
	USER	EXC_CPU, 0, 0, U_CACHE, UVA(U_CACHE), "cache"
	USER	EXC_CPU, 1, 0, U_MFC1, UVA(U_MFC1), "mfc1"
	USER	EXC_CPU, 1, 0, U_LWC1, UVA(U_LWC1), "lwc1"
	USER	EXC_CPU, 1, 1, U_SWC1_SLOT, UVA(U_SWC1_SLOT), "swc1 in a delay slot"
	USER	EXC_CPU, 1, 1, U_LWC1_JR_SLOT, UVA(U_LWC1_JR_SLOT), "lwc1 in the slot of jr"

	/* with CU0 set, user mode may use CP0 */
	SET_STATUS ST_CU0
	USER	EXC_SYS, 0, 0, U_MFC0, UVA(U_MFC0) + 4, "mfc0 with CU0 set"
	SET_STATUS 0
	jr	$s7
	nop

	.bss
	.align	12
user_data:	.space	4096
