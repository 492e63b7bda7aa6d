/* The UART: line status, interrupt identification, the divisor latch, received bytes from the
 * host queue and the receive interrupt through SYSINT1 bit 11, enabled by IER only.
 * @serial-in: 78 79 7a
 * @serial-lacks: ~
 */
#include "support.h"

#define UART_RBR	0
#define UART_IER	4
#define UART_IIR	8
#define UART_LCR	0x0C
#define UART_LSR	0x14

	.macro	UREAD reg, offset
	li	\reg, UART
	lbu	\reg, \offset(\reg)
	.endm

	.macro	UWRITE offset, value
	li	$t0, UART
	li	$t1, \value
	sb	$t1, \offset($t0)
	.endm

	.macro	SYSINT1_UART reg
	li	\reg, ICU1
	lhu	\reg, 0(\reg)
	andi	\reg, \reg, 1 << 11
	.endm

/* STATE lsr, iir0, line, "name": LSR bits 0 and 5, IIR bit 0 and SYSINT1 bit 11 */
	.macro	STATE lsr, iir0, line, name
	UREAD	$s0, UART_LSR
	CHECKM	$s0, 0x21, \lsr, "\name: LSR"
	UREAD	$s0, UART_IIR
	CHECKM	$s0, 1, \iir0, "\name: IIR bit 0"
	SYSINT1_UART $s0
	CHECK	$s0, \line << 11, "\name: SYSINT1 bit 11"
	.endm

	.text
	.globl	test_main
test_main:
	move	$s7, $ra
	STATE	0x21, 1, 0, "bytes queued, IER = 0"

	/* the divisor latch hides RBR/THR while LCR bit 7 is set */
	UWRITE	UART_LCR, 0x83
	UWRITE	UART_RBR, '~'			/* DLL: must not be transmitted */
	UWRITE	UART_IER, 0			/* DLM */
	UREAD	$s0, UART_RBR
	UWRITE	UART_LCR, 0x03			/* (output needs LCR bit 7 clear) */
	CHECK	$s0, '~', "DLL reads back with LCR bit 7"
	UREAD	$s0, UART_LSR
	CHECKM	$s0, 1, 1, "reading DLL consumed no received byte"

	/* the receive interrupt */
	UWRITE	UART_IER, 1
	STATE	0x21, 0, 1, "bytes queued, IER = 1"
	li	$t0, ICU1
	li	$t1, 1 << 11
	sh	$t1, 0xC($t0)
	ARM_INT
	SET_STATUS ST_IE | ST_IM(2)
	REC	$s0, REC_TAKEN
	CHECK	$s0, 1, "receive interrupt taken"
	REC	$s0, REC_CAUSE
	CHECKM	$s0, CAUSE_EXC_MASK | CAUSE_IP(2), EXC(EXC_INT) | CAUSE_IP(2), "receive interrupt: code 0, IP2"

	/* the bytes, in order */
	UREAD	$s0, UART_RBR
	CHECK	$s0, 'x', "first byte"
	UREAD	$s0, UART_LSR
	CHECKM	$s0, 1, 1, "data ready after the first byte"
	UREAD	$s0, UART_RBR
	CHECK	$s0, 'y', "second byte"
	UREAD	$s0, UART_RBR
	CHECK	$s0, 'z', "third byte"
	STATE	0x20, 1, 0, "queue empty, IER = 1"
	mfc0	$s0, C0_CAUSE
	CHECKM	$s0, CAUSE_IP(2), 0, "queue empty: IP2 clear"
	UWRITE	UART_IER, 0
	li	$t0, ICU1
	sh	$zero, 0xC($t0)
	jr	$s7
	nop
