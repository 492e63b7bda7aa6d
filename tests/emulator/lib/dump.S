/* dump_record: prints one line for the sequence whose registers are in save_area:
 *   "S" seed, then r1..r25, r30, r31, HI, LO and the checksum of its data buffer, as hex words.
 * save_area: word r at 4*r, HI at 128, LO at 132, buffer address at 136, seed at 140.
 * The wrapper supplies putc (a0 = byte; clobbers t0-t2) and out_flush (clobbers a0-a3, v0,
 * t0-t9). Called with jal; free to use every register but k0/k1/gp/sp.
 */
	.set	noreorder
	.set	noat
	.text
	.globl	dump_record
dump_record:
	move	$s7, $ra
	lui	$s6, %hi(save_area)
	addiu	$s6, $s6, %lo(save_area)
	li	$a0, 'S'
	jal	putc
	nop
	jal	puthex
	lw	$a0, 140($s6)
	lui	$s1, %hi(dump_slots)
	addiu	$s1, $s1, %lo(dump_slots)
1:	lbu	$s0, 0($s1)
	beqz	$s0, 2f
	addiu	$s1, $s1, 1
	addu	$s0, $s0, $s6
	li	$a0, ' '
	jal	putc
	nop
	jal	puthex
	lw	$a0, 0($s0)
	b	1b
	nop
	/* checksum: s = rotl(s, 5) + word, over the 16 words of the buffer */
2:	lw	$s3, 136($s6)
	li	$s4, 16
	move	$s5, $zero
3:	lw	$t0, 0($s3)
	sll	$t1, $s5, 5
	srl	$t2, $s5, 27
	or	$t1, $t1, $t2
	addu	$s5, $t1, $t0
	addiu	$s4, $s4, -1
	bnez	$s4, 3b
	addiu	$s3, $s3, 4
	li	$a0, ' '
	jal	putc
	nop
	jal	puthex
	move	$a0, $s5
	jal	putc
	li	$a0, '\n'
	jal	out_flush
	nop
	jr	$s7
	nop

#include "puthex.S"

	.data
dump_slots:	/* byte offsets in save_area, in print order; 0 ends */
	.byte	4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 64, 68, 72, 76, 80
	.byte	84, 88, 92, 96, 100, 120, 124, 128, 132, 0
	.bss
	.align	4
	.globl	save_area
save_area:
	.space	144
