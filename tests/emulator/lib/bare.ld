/* Bare-metal programs for the emulator: one loadable segment at 0x80001000 (physical 0x1000),
 * entered at kernel_entry in kernel mode. */
OUTPUT_ARCH(mips)
ENTRY(kernel_entry)
PHDRS
{
  image PT_LOAD;
}
SECTIONS
{
  . = 0x80001000;
  .text : { *(.text.entry) *(.text .text.*) . = ALIGN(4096); *(.user) } :image
  .rodata : { *(.rodata .rodata.*) } :image
  .data : { *(.data .data.*) } :image
  .bss : { *(.bss .bss.*) *(COMMON) } :image
  /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) }
}
