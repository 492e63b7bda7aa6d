/* Exception codes of syscall, break, the trap instructions, overflow, reserved instructions and
 * coprocessor-unusable in kernel mode. Every case runs one instruction with the handler armed. */
#include "support.h"

/* CASE code, "name", instruction...: TRY, and s5 (each case's destination) unchanged when the
 * instruction raised an exception. */
	.macro	CASE code, name, insn:vararg
	li	$s5, 0x5A5A5A5A
	TRY	\code, "\name", \insn
	.if	\code >= 0
	CHECK	$s5, 0x5A5A5A5A, "\name: destination unchanged"
	.endif
	.endm

/* CPU_CASE ce, "name", word: coprocessor unusable with CE = ce. */
	.macro	CPU_CASE ce, name, word
	ARM_EXC	8f
7:	.word	\word
8:	REC	$s6, REC_CAUSE
	CHECKM	$s6, CAUSE_BD | CAUSE_EXC_MASK | CAUSE_CE_MASK, EXC(EXC_CPU) | CAUSE_CE(\ce), "\name: CpU, CE=\ce"
	REC	$s6, REC_EPC
	CHECK	$s6, 7b, "\name: EPC"
	.endm

	.text
	.globl	test_main
test_main:
	move	$s7, $ra
	li	$s0, 5
	li	$s1, 1
	li	$s2, -1
	li	$s3, 0x7FFFFFFF
	li	$s4, 0x80000000
	la	$t8, scratch		/* a valid address for the memory cases */

	CASE	EXC_SYS, "syscall", syscall
	CASE	EXC_SYS, "syscall with a code", syscall 0x12345
	CASE	EXC_BP, "break", break
	CASE	EXC_BP, "break with codes", break 7, 9

	CASE	EXC_TR, "teq equal", teq $s0, $s0
	CASE	-1, "teq different", teq $s0, $s1
	CASE	EXC_TR, "tne different", tne $s0, $s1
	CASE	-1, "tne equal", tne $s0, $s0
	CASE	EXC_TR, "tge 1 >= -1", tge $s1, $s2
	CASE	-1, "tge -1 >= 1", tge $s2, $s1
	CASE	EXC_TR, "tgeu 0xffffffff >= 1", tgeu $s2, $s1
	CASE	-1, "tgeu 1 >= 0xffffffff", tgeu $s1, $s2
	CASE	EXC_TR, "tlt -1 < 1", tlt $s2, $s1
	CASE	-1, "tlt 1 < -1", tlt $s1, $s2
	CASE	EXC_TR, "tltu 1 < 0xffffffff", tltu $s1, $s2
	CASE	-1, "tltu 0xffffffff < 1", tltu $s2, $s1
	CASE	EXC_TR, "teqi 5", teqi $s0, 5
	CASE	-1, "teqi 4", teqi $s0, 4
	CASE	EXC_TR, "tnei 4", tnei $s0, 4
	CASE	-1, "tnei 5", tnei $s0, 5
	CASE	EXC_TR, "tgei -1 >= -1", tgei $s2, -1
	CASE	-1, "tgei -1 >= 0", tgei $s2, 0
	CASE	EXC_TR, "tgeiu 0xffffffff >= (unsigned)-1", tgeiu $s2, -1
	CASE	-1, "tgeiu 1 >= (unsigned)-1", tgeiu $s1, -1
	CASE	EXC_TR, "tlti -1 < 0", tlti $s2, 0
	CASE	-1, "tlti 1 < 0", tlti $s1, 0
	CASE	EXC_TR, "tltiu 1 < (unsigned)-1", tltiu $s1, -1
	CASE	-1, "tltiu 0xffffffff < (unsigned)-1", tltiu $s2, -1

	CASE	EXC_OV, "add 0x7fffffff + 1", add $s5, $s3, $s1
	CASE	EXC_OV, "add 0x80000000 + -1", add $s5, $s4, $s2
	CASE	EXC_OV, "addi 0x7fffffff + 1", addi $s5, $s3, 1
	CASE	EXC_OV, "addi 0x80000000 - 1", addi $s5, $s4, -1
	CASE	EXC_OV, "sub 0x80000000 - 1", sub $s5, $s4, $s1
	CASE	EXC_OV, "sub 0 - 0x80000000", sub $s5, $zero, $s4
	CASE	-1, "add 0x80000000 + 0x7fffffff", add $s5, $s4, $s3
	CASE	-1, "sub -1 - 0x7fffffff", sub $s5, $s2, $s3
	CASE	-1, "addu 0x7fffffff + 1", addu $s5, $s3, $s1
	CASE	-1, "subu 0x80000000 - 1", subu $s5, $s4, $s1
	CHECK	$s5, 0x7FFFFFFF, "subu wraps"

	/* reserved: ll/sc, MIPS III operations, unused opcodes; s5 is their destination (r21) */
	CASE	EXC_RI, "ll", .word 0xC3150000		/* ll s5, 0(t8) */
	CASE	EXC_RI, "sc", .word 0xE3150000		/* sc s5, 0(t8) */
	CASE	EXC_RI, "ld", .word 0xDF150000		/* ld s5, 0(t8) */
	CASE	EXC_RI, "sd", .word 0xFF150000		/* sd s5, 0(t8) */
	CASE	EXC_RI, "lwu", .word 0x9F150000		/* lwu s5, 0(t8) */
	CASE	EXC_RI, "daddiu", .word 0x66B50001	/* daddiu s5, s5, 1 */
	CASE	EXC_RI, "daddu", .word 0x02B5A82D	/* daddu s5, s5, s5 */
	CASE	EXC_RI, "dsll", .word 0x0015A878	/* dsll s5, s5, 1 */
	CASE	EXC_RI, "SPECIAL function 5", .word 0x02B5A805
	CASE	EXC_RI, "opcode 0x1c", .word 0x72B5A802
	CASE	EXC_RI, "opcode 0x1f", .word 0x7EB5A800
	CASE	-1, "sync", sync

	/* coprocessor unusable in kernel mode with CU1-CU3 clear */
	CPU_CASE 1, "mfc1", 0x44150000		/* mfc1 s5, $f0 */
	CPU_CASE 1, "lwc1", 0xC7000000		/* lwc1 $f0, 0(t8) */
	CPU_CASE 1, "ldc1", 0xD7000000
	CPU_CASE 1, "swc1", 0xE7000000
	CPU_CASE 1, "sdc1", 0xF7000000
	CPU_CASE 2, "COP2", 0x48150000
	CPU_CASE 3, "COP3", 0x4C150000
	jr	$s7
	nop

	.data
	.align	3
scratch:	.space	16
