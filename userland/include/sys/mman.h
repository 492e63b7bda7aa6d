/* Memory-mapping protections and flags, as the kernel defines them. */
#ifndef _SYS_MMAN_H
#define _SYS_MMAN_H

#include <abi/mman.h>
#include <sys/types.h>

#define MAP_ANON MAP_ANONYMOUS
#define MAP_FAILED ((void *)-1)

#include <tavro/syscalls.h>

#endif
