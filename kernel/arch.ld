/*
 * Link script of the kernel image: linked at 0x80001000 (physical 0x1000, where the boot
 * loader puts it), entered at kernel_entry. Order: text (the entry first), the exception
 * table right after it (the kernel-code resource and the profiler span both), boot-time
 * sections, read-only data, initialised data (the boot task's 8 KiB block first, the RAM-disk
 * image last), then the zero-initialised data that kernel_entry clears.
 */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(kernel_entry)

/* KSEG0 has no page protection: the segment flags only tell tools which part is code. */
PHDRS
{
	text PT_LOAD FLAGS(5);	/* r-x */
	data PT_LOAD FLAGS(6);	/* rw- */
}

SECTIONS
{
	. = 0x80001000;
	_ftext = .;
	_stext = .;
	.text : {
		KEEP(*(.text.entry))
		*(.text .text.* .fixup)
	} :text
	_etext = .;

	. = ALIGN(8);
	__ex_table : {
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
	} :text

	/* Boot-time code and data, given back to the page allocator after start-up. */
	. = ALIGN(4096);
	__init_begin = .;
	.init.text : { *(.init.text) } :text
	.init.data : { *(.init.data) } :text
	. = ALIGN(4096);
	__init_end = .;

	.rodata : {
		*(.rodata .rodata.*)
		/* The in-kernel tests of the test image; empty in the default image. */
		. = ALIGN(4);
		__ktest_start = .;
		KEEP(*(.ktest_cases))
		__ktest_end = .;
		/* The in-kernel benchmarks of the bench image; empty in the others. */
		__kbench_start = .;
		KEEP(*(.kbench_cases))
		__kbench_end = .;
	} :text

	.data : {
		_fdata = .;
		KEEP(*(.data.init_task))
		*(.data .data.*)
		/* The built-in RAM-disk image: page-aligned and page-padded by its own object. */
		. = ALIGN(4096);
		KEEP(*(.ramdisk))
	} :data
	/* Nothing runs constructors: every global must be constant-initialised. */
	.init_array : { *(.init_array .init_array.* .ctors .ctors.*) } :data
	_edata = .;

	. = ALIGN(16);
	.bss (NOLOAD) : {
		__bss_start = .;
		*(.sbss .sbss.* .bss .bss.* COMMON)
		. = ALIGN(16);
		__bss_stop = .;
	} :data
	_end = .;

	/DISCARD/ : {
		*(.comment .note .note.* .pdr .reginfo .MIPS.abiflags .MIPS.options .gnu.attributes)
		*(.eh_frame .eh_frame_hdr .gcc_except_table)
	}
}

ASSERT(kernel_entry == 0x80001000, "kernel_entry must be the first instruction of the image")
ASSERT((init_task_union & 0x1fff) == 0, "init_task_union must be aligned on 8 KiB")
ASSERT(SIZEOF(.init_array) == 0, "a global needs a constructor, which nothing runs: make it constant-initialised")
