/* For the debugger's watchpoints: a word store, a load, a partial-word store and a store in a
 * delay slot to a record in .data, then a restart. Labels name each step. */
#include "support.h"
	.text
	.globl	kernel_entry
kernel_entry:	la	$s0, record
	li	$t0, 5
store:	sw	$t0, 0($s0)		/* record.a = 5 */
	nop
load:	lw	$t1, 4($s0)		/* reads record.b */
	nop
part:	swr	$t0, 9($s0)		/* the bytes 9-11 of record */
	nop
	li	$t2, 7
	b	1f
slot:	sw	$t2, 0($s0)		/* record.a = 7, in a delay slot */
	nop
1:
hw:	nop
	RESTART
	.data
	.balign	16
	.globl	record
record:	.word	0, 0x1234, 0
