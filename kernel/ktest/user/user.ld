/* The user programs of the in-kernel tests: one image at 0x00400000, entry _start first, data
   and zero-initialised data in the same loaded range (the loader maps it read-write-execute). */
ENTRY(_start)
SECTIONS
{
	. = 0x00400000;
	.image : {
		*(.text.entry)
		*(.text .text.*)
		*(.rodata .rodata.*)
		*(.data .data.* .sdata .sdata.*)
		*(.sbss .sbss.* .bss .bss.* COMMON)
	}
	/DISCARD/ : { *(.reginfo) *(.MIPS.*) *(.comment) *(.pdr) *(.gnu.attributes) *(.note.*) }
}
