/* The three stat records, the statfs record and the file-type bits of st_mode, as the kernel
   defines them. */
#ifndef _SYS_STAT_H
#define _SYS_STAT_H

#include <abi/stat.h>
#include <sys/types.h>

#include <tavro/syscalls.h>

#endif
