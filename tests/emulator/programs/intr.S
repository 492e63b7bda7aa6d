/* Interrupt gating: SYSINT1 and SYSINT2 masks, the GPIO summary bit, and IE/EXL/ERL/IM in Status.
 * The lines are raised by the emulator's test hook.
 * @args: --raise-at 300000:sysint1:4:600000 --raise-at 1500000:sysint2:3:400000
 * @args: --raise-at 2500000:pin:3 --raise-at 2600000:pin:18
 */
#include "support.h"

/* PUT16 address, value */
	.macro	PUT16 address, value
	li	$t0, \address
	li	$t1, \value
	sh	$t1, 0($t0)
	.endm

/* IP2 want, "name": Cause IP2 as expected */
	.macro	IP2 want, name
	mfc0	$s1, C0_CAUSE
	CHECKM	$s1, CAUSE_IP(2), \want * CAUSE_IP(2), "\name"
	.endm

/* GATED status, "name": with this Status the pending IP2 is not taken */
	.macro	GATED status, name
	ARM_INT
	la	$t0, 8f
	SETC0	$t0, C0_ERROREPC		/* where a wrong interrupt with ERL set would return */
	SET_STATUS \status
	nop
	nop
8:	SET_STATUS 0
	REC	$s1, REC_TAKEN
	CHECK	$s1, 0, "\name"
	.endm

/* TAKEN "name": with IE and IM2 the pending IP2 is taken at once */
	.macro	TAKEN name
	ARM_INT
	SET_STATUS ST_IE | ST_IM(2)
	REC	$s1, REC_TAKEN
	CHECK	$s1, 1, "\name"
	REC	$s1, REC_CAUSE
	CHECKM	$s1, CAUSE_EXC_MASK | CAUSE_IP(2), EXC(EXC_INT) | CAUSE_IP(2), "\name: code 0, IP2"
	.endm

/* PIN n, status, enable, unitmask, bit: pin n (raised by the hook) through its registers */
	.macro	PIN n, status, enable, unitmask, bit
	WAIT	read16, \status, \bit, \bit
	CHECK	$s6, 1, "pin \n latched in the GPIO status"
	WAIT	read16, ICU1, 1 << 8, 0
	CHECK	$s6, 1, "pin \n not enabled: no GPIO summary"
	PUT16	\enable, \bit
	WAIT	read16, ICU1, 1 << 8, 0
	CHECK	$s6, 1, "pin \n enabled, its unit's pin mask clear: no GPIO summary"
	PUT16	\unitmask, \bit
	WAIT	read16, ICU1, 1 << 8, 1 << 8
	CHECK	$s6, 1, "pin \n enabled and unmasked: SYSINT1 bit 8"
	IP2	1, "pin \n: GPIO summary reaches IP2"
	PUT16	\status, \bit			/* write 1 to clear */
	WAIT	read16, ICU1, 1 << 8, 0
	CHECK	$s6, 1, "pin \n: clearing its status clears the summary"
	IP2	0, "pin \n cleared: IP2 clear"
	PUT16	\enable, 0
	PUT16	\unitmask, 0
	.endm

	.text
	.globl	test_main
test_main:
	move	$s7, $ra
	PUT16	ICU1 + 0x0C, 0
	PUT16	ICU2 + 0x06, 0

	/* SYSINT1 */
	WAIT	read16, ICU1, 1 << 4, 1 << 4
	CHECK	$s6, 1, "raised line shows in SYSINT1 status"
	IP2	0, "SYSINT1 line masked: IP2 clear"
	PUT16	ICU2 + 0x06, 1 << 4
	IP2	0, "the SYSINT2 mask does not pass a SYSINT1 line"
	PUT16	ICU2 + 0x06, 0
	PUT16	ICU1 + 0x0C, 1 << 4
	IP2	1, "SYSINT1 line unmasked: IP2 set"
	GATED	ST_IE | ST_IM(2) | ST_EXL, "EXL = 1 holds the interrupt off"
	GATED	ST_IE | ST_IM(2) | ST_ERL, "ERL = 1 holds the interrupt off"
	GATED	ST_IE, "IM2 = 0 holds the interrupt off"
	GATED	ST_IM(2), "IE = 0 holds the interrupt off"
	TAKEN	"SYSINT1 interrupt"
	PUT16	ICU1 + 0x0C, 0
	IP2	0, "SYSINT1 masked again: IP2 clear"
	WAIT	read16, ICU1, 1 << 4, 0
	CHECK	$s6, 1, "the raised level ends"

	/* SYSINT2 */
	WAIT	read16, ICU2, 1 << 3, 1 << 3
	CHECK	$s6, 1, "raised line shows in SYSINT2 status"
	PUT16	ICU1 + 0x0C, 1 << 3
	IP2	0, "the SYSINT1 mask does not pass a SYSINT2 line"
	PUT16	ICU1 + 0x0C, 0
	PUT16	ICU2 + 0x06, 1 << 3
	IP2	1, "SYSINT2 line unmasked: IP2 set"
	TAKEN	"SYSINT2 interrupt"
	PUT16	ICU2 + 0x06, 0
	IP2	0, "SYSINT2 masked again: IP2 clear"

	/* GPIO pins: status & enable & the unit's pin mask -> SYSINT1 bit 8 (unmasked) -> IP2 */
	PUT16	ICU1 + 0x0C, 1 << 8
	PIN	3, GPIO + 0x08, GPIO + 0x0C, ICU1 + 0x14, 1 << 3
	PIN	18, GPIO + 0x0A, GPIO + 0x0E, ICU2 + 0x08, 1 << 2
	PUT16	ICU1 + 0x0C, 0
	jr	$s7
	nop
