/*
 * Page clear and copy of the cache families (kernel addresses, whole 4096-byte pages). Plain
 * 32-bit stores: 64-bit stores are reserved instructions on this processor. The data cache is
 * write-back and allocates on a store miss, so a store to a line that another address holds
 * modified writes that line back first: no per-line cache operation is needed for nothing to
 * be lost, and the page reads as zeros (or as the source) through the cache at once and in
 * memory once its lines are written back, as with any other kernel store.
 *
 * r4k_clear_page (page a0): 512 bytes a step. Clobbers t0, a0.
 * r4k_copy_page (destination a0, source a1): 512 bytes a step in blocks of eight words,
 * loads ahead of stores. Clobbers t0-t8, a0, a1.
 * No stack.
 */
#include <asm/asm.h>
#include <asm/regdef.h>

#define PAGE_BYTES 4096

	.text
	.set	noreorder

/* Sixteen zero words from off(a0). */
#define ZERO64(off)							\
	sw	zero, off+0(a0); sw	zero, off+4(a0);		\
	sw	zero, off+8(a0); sw	zero, off+12(a0);		\
	sw	zero, off+16(a0); sw	zero, off+20(a0);		\
	sw	zero, off+24(a0); sw	zero, off+28(a0);		\
	sw	zero, off+32(a0); sw	zero, off+36(a0);		\
	sw	zero, off+40(a0); sw	zero, off+44(a0);		\
	sw	zero, off+48(a0); sw	zero, off+52(a0);		\
	sw	zero, off+56(a0); sw	zero, off+60(a0)

LEAF(r4k_clear_page)
	addiu	t0, a0, PAGE_BYTES - 512	/* the last step's start */
1:	ZERO64(0)
	ZERO64(64)
	ZERO64(128)
	ZERO64(192)
	ZERO64(256)
	ZERO64(320)
	ZERO64(384)
	ZERO64(448)
	bne	a0, t0, 1b
	 addiu	a0, 512
	jr	ra
	 nop
	END(r4k_clear_page)

/* Eight words from off(a1) to off(a0). */
#define COPY32(off)							\
	lw	t0, off+0(a1); lw	t1, off+4(a1);			\
	lw	t2, off+8(a1); lw	t3, off+12(a1);			\
	lw	t4, off+16(a1); lw	t5, off+20(a1);			\
	lw	t6, off+24(a1); lw	t7, off+28(a1);			\
	sw	t0, off+0(a0); sw	t1, off+4(a0);			\
	sw	t2, off+8(a0); sw	t3, off+12(a0);			\
	sw	t4, off+16(a0); sw	t5, off+20(a0);			\
	sw	t6, off+24(a0); sw	t7, off+28(a0)

LEAF(r4k_copy_page)
	addiu	t8, a1, PAGE_BYTES		/* source end */
1:	COPY32(0)
	COPY32(32)
	COPY32(64)
	COPY32(96)
	COPY32(128)
	COPY32(160)
	COPY32(192)
	COPY32(224)
	COPY32(256)
	COPY32(288)
	COPY32(320)
	COPY32(352)
	COPY32(384)
	COPY32(416)
	COPY32(448)
	COPY32(480)
	addiu	a1, 512
	bne	a1, t8, 1b
	 addiu	a0, 512
	jr	ra
	 nop
	END(r4k_copy_page)
