# tavro_bare_program(OUT_ELF SOURCE [DEFINES...]): assembles one .S file with the cross
# toolchain into a bare-metal program for the emulator, linked at 0x80001000 and entered at
# `start`. With -DHOST_USER among the defines it becomes a static user program entered
# at `__start` instead (for qemu-mipsel). Include directories: the source's own.
# Sets TAVRO_BARE_OK to FALSE (and does nothing) when the toolchain is missing.
find_program(TAVRO_BARE_CC mipsel-linux-gnu-gcc)
find_program(TAVRO_BARE_LD mipsel-linux-gnu-ld)
find_program(TAVRO_BARE_OBJCOPY mipsel-linux-gnu-objcopy)
if(TAVRO_BARE_CC AND TAVRO_BARE_LD AND TAVRO_BARE_OBJCOPY)
  set(TAVRO_BARE_OK TRUE)
else()
  set(TAVRO_BARE_OK FALSE)
  message(STATUS "bare-metal test programs need mipsel-linux-gnu-gcc, -ld and -objcopy")
endif()

function(tavro_bare_program elf source)
  if(NOT TAVRO_BARE_OK)
    return()
  endif()
  get_filename_component(dir ${source} DIRECTORY)
  set(obj ${elf}.o)
  set(defs ${ARGN})
  if("-DHOST_USER" IN_LIST defs)
    set(link ${TAVRO_BARE_LD} -e __start -o ${elf} ${obj})
  else()
    # The assembler's ABI records would get a segment of their own outside RAM: drop them.
    set(link ${TAVRO_BARE_OBJCOPY} -R .MIPS.abiflags -R .reginfo -R .gnu.attributes -R .pdr
        ${obj} COMMAND ${TAVRO_BARE_LD} -N -Ttext=0x80001000 -e start -o ${elf} ${obj})
  endif()
  file(GLOB headers ${dir}/*.h)
  add_custom_command(OUTPUT ${elf}
    COMMAND ${TAVRO_BARE_CC} -march=mips2 -mabi=32 -EL -mno-abicalls -fno-pic -G0 -nostdlib
            -I${dir} ${defs} -c ${source} -o ${obj}
    COMMAND ${link}
    DEPENDS ${source} ${headers}
    VERBATIM)
endfunction()
