/* Memory-mapping protections and flags (the MIPS numbering). */
#ifndef _SYS_MMAN_H
#define _SYS_MMAN_H

#include <sys/types.h>

#define PROT_NONE 0
#define PROT_READ 1
#define PROT_WRITE 2
#define PROT_EXEC 4

#define MAP_SHARED 0x1
#define MAP_PRIVATE 0x2
#define MAP_FIXED 0x10
#define MAP_NORESERVE 0x400
#define MAP_ANONYMOUS 0x800
#define MAP_ANON MAP_ANONYMOUS
#define MAP_GROWSDOWN 0x1000

#define MAP_FAILED ((void *)-1)

#include <tavro/syscalls.h>

#endif
